// The task engine's completion: metrics, resume data and partial files, the download file, caching, and
// the final delegate events.

#include "platform/net/URLSessionTaskEngine.hpp"
#include "platform/net/URLSessionTaskEngineSupport.hpp"

#include "platform/dispatch/Clock.hpp"
#include "platform/foundation/ProcessInfo.hpp"
#include "platform/foundation/Stream.hpp"
#include "platform/foundation/String.hpp"
#include "platform/net/ConnectTo.hpp"
#include "platform/net/Reachability.hpp"
#include "platform/net/URLCredentialStorage.hpp"
#include "platform/net/URLError.hpp"
#include "platform/net/URLSessionSupport.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace plat {

using namespace task_engine_support;

void URLSessionTaskEngine::recordMetrics(const WireResult& result) {
    if (metrics_.transactionMetrics.empty())
        return;
    auto& t = metrics_.transactionMetrics.back();
    const auto& m = result.metrics;
    t.domainLookupDuration = static_cast<double>(m.nameLookupMicros) / 1e6;
    t.connectDuration = static_cast<double>(std::max<int64_t>(0, m.connectMicros - m.nameLookupMicros)) / 1e6;
    t.secureConnectionDuration =
        m.tlsMicros > 0 ? static_cast<double>(std::max<int64_t>(0, m.tlsMicros - m.connectMicros)) / 1e6 : 0;
    t.requestToResponseDuration = static_cast<double>(m.startTransferMicros) / 1e6;
    t.responseEndDate = Clock::now();
    t.networkProtocolName = m.httpVersion;
    t.reusedConnection = m.reusedConnection;
    t.remoteAddress = m.remoteAddress;
    t.remotePort = m.remotePort;
}

std::optional<Data> URLSessionTaskEngine::makeResumeData() const {
    auto task = task_.lock();
    if (!task || task->kind() != URLSessionTaskKind::download || downloadPath_.empty() || downloadFd_ < 0)
        return std::nullopt;
    if (etag_.empty() && lastModified_.empty())
        return std::nullopt; // without a validator the server cannot promise the same bytes
    if (resumedRangeBroken_)
        return std::nullopt;
    nlohmann::json j;
    j["url"] = current_.url() ? current_.url()->absoluteString() : "";
    j["path"] = downloadPath_;
    j["bytes"] = task->bytesReceived_.load();
    j["etag"] = etag_;
    j["lastModified"] = lastModified_;
    const std::string text = j.dump();
    return Data(text.begin(), text.end());
}

void URLSessionTaskEngine::closeOpenedUploadFile() {
    if (openedUploadFd_ >= 0) {
        ::close(openedUploadFd_);
        openedUploadFd_ = -1;
    }
}

void URLSessionTaskEngine::handOverPartialFile(URLSession& session) {
    // The partial file now belongs to the resume data, not to the task.
    session.keepPartialDownload(downloadPath_, downloadFd_);
    if (auto task = task_.lock()) {
        std::lock_guard lock(task->mutex_);
        task->downloadFile_.clear();
    }
}

void URLSessionTaskEngine::dropPartialFile() {
    if (resumeFd_ < 0)
        return;
    ::close(resumeFd_);
    resumeFd_ = -1;
    ::unlink(resumePath_.c_str());
    resumePath_.clear();
}

void URLSessionTaskEngine::failResumedRange() {
    resumedRangeBroken_ = true;
    fail(NSURLErrorBadServerResponse);
}

void URLSessionTaskEngine::closeDownloadFile() {
    if (downloadFd_ >= 0) {
        ::close(downloadFd_);
        downloadFd_ = -1;
    }
}

void URLSessionTaskEngine::finishSuccess() {
    auto s = session_.lock();
    auto task = task_.lock();
    if (!s || !task || finished_)
        return;
    if (task->kind() == URLSessionTaskKind::download) {
        if (resumedRangeLength_ >= 0) {
            // The partial file and the body that continued it make the resource only when the body filled
            // the range it announced and the file ends where the resource does.
            struct stat st {};
            const int64_t fileLength = ::fstat(downloadFd_, &st) == 0 ? static_cast<int64_t>(st.st_size)
                                                                      : task->bytesReceived_.load();
            if (resumedRangeReceived_ != resumedRangeLength_ ||
                (resumedTotal_ >= 0 && fileLength != resumedTotal_)) {
                failResumedRange();
                return;
            }
        }
        closeDownloadFile();
        if (!setup_.downloadCompletion &&
            s->delegateResponds(URLSessionSelector::didFinishDownloadingToURL)) {
            const URL location = URL::file(downloadPath_);
            s->deliver([s, task, location] {
                if (auto d = s->delegate())
                    d->didFinishDownloadingToURL(*s, task, location);
            });
        }
    } else if (caching_) {
        offerToCache(*s, task);
    }
    complete(std::nullopt);
}

void URLSessionTaskEngine::offerToCache(URLSession& session, const std::shared_ptr<URLSessionTask>& task) {
    CachedURLResponse proposed;
    proposed.response = task->response();
    proposed.data = hasCompletionHandler() ? received_ : std::move(cacheData_);
    auto cache = session.configuration().urlCache;
    if (hasCompletionHandler() || !session.delegateResponds(URLSessionSelector::willCacheResponse)) {
        cache->storeCachedResponse(std::move(proposed), current_);
        return;
    }
    // Whatever the delegate answers, whenever it answers, is what the cache keeps; it ends nothing else.
    auto store = once<std::optional<CachedURLResponse>>(
        [cache, request = current_](std::optional<CachedURLResponse> answer) {
            if (answer)
                cache->storeCachedResponse(std::move(*answer), request);
        });
    auto s = session_.lock();
    s->deliver([s, task, proposed = std::move(proposed), store]() mutable {
        if (auto d = s->delegate())
            d->willCacheResponse(*s, task, std::move(proposed), store);
    });
}

void URLSessionTaskEngine::fail(int64_t code, std::optional<int> transportCode) {
    auto s = session_.lock();
    if (finished_)
        return;
    Dictionary extra;
    // A body over the cap would only be refused again on resuming.
    const bool networkFailure = code != NSURLErrorCancelled && code != NSURLErrorCannotWriteToFile &&
                                code != NSURLErrorCannotCreateFile &&
                                code != NSURLErrorDataLengthExceedsMaximum;
    if (networkFailure) {
        if (auto resumeData = makeResumeData()) {
            extra.set(NSURLSessionDownloadTaskResumeData, Value(*resumeData));
            if (s)
                handOverPartialFile(*s);
        }
    }
    if (hopActive_ && s) {
        s->transport().stop(hop_);
        hopActive_ = false;
    }
    std::optional<URL> failing = current_.url();
    if (!failing) {
        if (auto task = task_.lock(); task && task->originalRequest())
            failing = task->originalRequest()->url();
    }
    complete(URLError::make(code, failing, transportCode, std::move(extra)));
}

void URLSessionTaskEngine::complete(std::optional<Error> error) {
    if (finished_)
        return;
    finished_ = true;
    closeDownloadFile();
    closeOpenedUploadFile(); // a task that ended before its first send
    auto s = session_.lock();
    if (resumeFd_ >= 0) {
        // Ended before an answer came: the resume data it was given still holds for the file.
        if (s)
            s->keepPartialDownload(resumePath_, resumeFd_);
        ::close(resumeFd_);
        resumeFd_ = -1;
    }
    auto task = task_.lock();
    if (!task)
        return;
    std::shared_ptr<const HTTPURLResponse> response;
    {
        std::lock_guard lock(task->mutex_);
        task->state_ = URLSessionTaskState::completed;
        task->error_ = error;
        response = task->response_;
    }
    if (!s)
        return;
    metrics_.taskIntervalDuration = Clock::now() - metrics_.taskIntervalStart;
    // Metrics, the completion and the session's bookkeeping run as one operation on the delegate queue:
    // one hand-off per finished task instead of three, in the same order, and one block for what they need,
    // let go once it has run. The metrics have a block of their own: a delegate that keeps them shares it
    // (see URLSessionTaskMetrics), and most often lets it go on another thread than this one, which made it.
    // glibc takes the lock of this thread's heap for such a free unless the block is small (a fast bin's):
    // the metrics alone are, the metrics with all the rest were not, and the I/O thread then contended with
    // the main thread for its heap's lock about once per request. The body is moved in and out, never copied,
    // though the queue may copy the closure that holds the block: the body may be hundreds of megabytes.
    struct Ending {
        uint64_t id = 0;
        std::shared_ptr<const URLSessionTaskMetrics> metrics; // none: the delegate does not take them
        std::shared_ptr<const HTTPURLResponse> response;
        std::optional<Error> error;
        URLSession::DataCompletion dataCompletion;
        std::optional<Data> data;
        URLSession::DownloadCompletion downloadCompletion;
        std::optional<URL> location;
        bool tellsDelegate = false;

        void run(URLSession& s, const std::shared_ptr<URLSessionTask>& task) {
            if (metrics) {
                if (auto d = s.delegate())
                    d->didFinishCollectingMetrics(s, task, *metrics);
            }
            if (dataCompletion) {
                dataCompletion(std::move(data), response, error);
            } else if (downloadCompletion) {
                downloadCompletion(location, response, error);
            } else if (tellsDelegate) {
                if (auto d = s.delegate())
                    d->didCompleteWithError(s, task, error);
            }
            s.taskCompleted(id);
            metrics.reset();
            response.reset();
            error.reset();
            dataCompletion = nullptr;
            data.reset();
            downloadCompletion = nullptr;
            location.reset();
        }
    };
    auto ending = std::make_shared<Ending>();
    ending->id = task->taskIdentifier();
    // Most sessions have no delegate that takes metrics: asked first, it spares reading the OS version.
    if (s->delegateResponds(URLSessionSelector::didFinishCollectingMetrics) &&
        ProcessInfo::processInfo().isOperatingSystemAtLeast({10, 0, 0}))
        ending->metrics = std::make_shared<const URLSessionTaskMetrics>(std::move(metrics_));
    ending->response = std::move(response);
    ending->error = std::move(error);
    if (setup_.dataCompletion) {
        ending->dataCompletion = std::move(setup_.dataCompletion);
        if (!ending->error)
            ending->data = std::move(received_);
    } else if (setup_.downloadCompletion) {
        ending->downloadCompletion = std::move(setup_.downloadCompletion);
        if (!ending->error && !downloadPath_.empty())
            ending->location = URL::file(downloadPath_);
    } else {
        ending->tellsDelegate = s->delegateResponds(URLSessionSelector::didCompleteWithError);
    }
    s->deliver([ending, s, task] { ending->run(*s, task); });
}

} // namespace plat
