// The task engine's wire events: server trust, the response head and body, the body sent, and the end of a
// hop.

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
#include <charconv>
#include <cstdlib>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace plat {

using namespace task_engine_support;

namespace {

// The most room taken up front for a body by its declared length: a server may announce any length, and
// one past this grows as it arrives.
constexpr int64_t kLargestBodyReservation = 64ll * 1024 * 1024;

bool isRedirectStatus(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// What a cache may keep without being told more: a GET whose answer has a status cacheable by default and
// neither side said "no-store".
bool isCacheable(const URLRequest& request, const HTTPURLResponse& response) {
    static constexpr int kCacheableStatuses[] = {200, 203, 204, 206, 300, 301, 404, 405, 410, 414, 501};
    if (request.httpMethod() != "GET" ||
        std::find(std::begin(kCacheableStatuses), std::end(kCacheableStatuses), response.statusCode()) ==
            std::end(kCacheableStatuses))
        return false;
    for (const auto& control : {request.value("Cache-Control"), response.value("Cache-Control")}) {
        if (control && String::lowercasedASCII(*control).find("no-store") != std::string::npos)
            return false;
    }
    return true;
}

// The part of a resource a 206 carries, by its Content-Range.
struct ContinuingRange {
    int64_t length = 0; // bytes of body it announces
    int64_t total = -1; // the whole resource's length; -1 when the server gave "*"
};

// The range of a 206 with this Content-Range when it continues a file of `offset` bytes: "bytes
// <first>-<last>/<total or *>" with first at the offset, last not before it, and a known total past last.
std::optional<ContinuingRange> continuingAt(const std::optional<std::string>& contentRange, int64_t offset) {
    if (!contentRange)
        return std::nullopt;
    std::string_view text = *contentRange;
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    constexpr std::string_view unit = "bytes ";
    if (text.size() < unit.size() || String::lowercasedASCII(text.substr(0, unit.size())) != unit)
        return std::nullopt;
    text.remove_prefix(unit.size());
    auto number = [&text](int64_t& value) {
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (error != std::errc() || end == text.data() || value < 0)
            return false;
        text.remove_prefix(static_cast<std::size_t>(end - text.data()));
        return true;
    };
    int64_t first = 0;
    int64_t last = 0;
    if (!number(first) || text.empty() || text.front() != '-')
        return std::nullopt;
    text.remove_prefix(1);
    if (!number(last) || text.empty() || text.front() != '/')
        return std::nullopt;
    text.remove_prefix(1);
    if (first != offset || last < first || last == std::numeric_limits<int64_t>::max())
        return std::nullopt;
    if (text == "*")
        return ContinuingRange{last - first + 1, -1};
    int64_t total = 0;
    if (!number(total) || !text.empty() || total <= last)
        return std::nullopt;
    return ContinuingRange{last - first + 1, total};
}

} // namespace

void URLSessionTaskEngine::onServerTrust(const ServerTrustQuery& query,
                                         std::function<void(ServerTrustVerdict)> answer) {
    auto s = session_.lock();
    auto task = task_.lock();
    if (!s || !task || finished_) {
        answer(ServerTrustVerdict{false, WireFailure::cancelled});
        return;
    }
    auto trust = session_support::makeServerTrust(query);
    {
        std::lock_guard lock(trustMutex_);
        pendingTrust_ = answer;
    }
    auto self = shared_from_this();
    auto decide = once<URLSessionAuthChallengeDisposition, std::optional<URLCredential>>(
        [self, trust, answer](URLSessionAuthChallengeDisposition disposition,
                              std::optional<URLCredential> credential) {
            {
                std::lock_guard lock(self->trustMutex_);
                self->pendingTrust_ = nullptr;
            }
            switch (disposition) {
            case URLSessionAuthChallengeDisposition::useCredential:
                if (credential && credential->serverTrust()) {
                    answer(ServerTrustVerdict{true, WireFailure::none});
                    return;
                }
                break;
            case URLSessionAuthChallengeDisposition::cancelAuthenticationChallenge:
                answer(ServerTrustVerdict{false, WireFailure::cancelled});
                return;
            case URLSessionAuthChallengeDisposition::performDefaultHandling:
            case URLSessionAuthChallengeDisposition::rejectProtectionSpace:
                break;
            }
            const bool ok = session_support::evaluateServerTrust(trust);
            answer(ServerTrustVerdict{ok, WireFailure::serverCertificateUntrusted});
        });

    URLAuthenticationChallenge challenge;
    challenge.protectionSpace.host = query.host;
    challenge.protectionSpace.port = query.port;
    challenge.protectionSpace.protocol = NSURLProtectionSpaceHTTPS;
    challenge.protectionSpace.authenticationMethod = NSURLAuthenticationMethodServerTrust;
    challenge.protectionSpace.serverTrust = trust;

    if (s->delegateResponds(URLSessionSelector::didReceiveChallenge)) {
        s->deliverAwaited([s, challenge, decide] {
            if (auto d = s->delegate())
                d->didReceiveChallenge(*s, challenge, decide);
            else
                decide(URLSessionAuthChallengeDisposition::performDefaultHandling, std::nullopt);
        });
    } else if (s->delegateResponds(URLSessionSelector::taskDidReceiveChallenge)) {
        s->deliverAwaited([s, task, challenge, decide] {
            if (auto d = s->delegate())
                d->taskDidReceiveChallenge(*s, task, challenge, decide);
            else
                decide(URLSessionAuthChallengeDisposition::performDefaultHandling, std::nullopt);
        });
    } else {
        decide(URLSessionAuthChallengeDisposition::performDefaultHandling, std::nullopt);
    }
}

WireAction URLSessionTaskEngine::onHead(const WireResponseHead& head) {
    auto s = session_.lock();
    if (!s || finished_)
        return WireAction::abort;
    headStatus_ = head.statusCode;
    // In the room requestStart() made, while it fits.
    HTTPHeaderFields fields = std::move(responseFields_);
    fields.add(head.headers);
    URL url = responseURL_ && *responseURL_ == *current_.url() ? std::move(*responseURL_) : *current_.url();
    responseURL_.reset();
    std::shared_ptr<const HTTPURLResponse> response;
    if (auto room = std::move(responseRoom_)) {
        const HTTPURLResponse* made = &room->emplace(std::move(url), static_cast<int>(head.statusCode),
                                                     head.httpVersion, std::move(fields));
        response = std::shared_ptr<const HTTPURLResponse>(std::move(room), made);
    } else {
        response = std::make_shared<const HTTPURLResponse>(std::move(url), static_cast<int>(head.statusCode),
                                                           head.httpVersion, std::move(fields));
    }
    hopResponse_ = response;
    if (!metrics_.transactionMetrics.empty())
        metrics_.transactionMetrics.back().response = response;
    session_support::storeCookies(s->configuration(), current_, head.headers);

    if (isRedirectStatus(head.statusCode) && response->value("Location")) {
        role_ = Role::redirect;
        return WireAction::proceed;
    }
    if (head.statusCode == 401 && response->value("WWW-Authenticate") &&
        parseAuthOffer(*response->value("WWW-Authenticate"))) {
        role_ = Role::authentication;
        return WireAction::proceed;
    }
    // Only a proxy this hop went through may ask for proxy credentials; a server's own 407 is an answer.
    if (head.statusCode == 407 && proxy_ && response->value("Proxy-Authenticate") &&
        parseAuthOffer(*response->value("Proxy-Authenticate"))) {
        role_ = Role::proxyAuthentication;
        return WireAction::proceed;
    }
    if (resumeFd_ >= 0 && head.statusCode == 206) {
        const auto range = continuingAt(response->value("Content-Range"), resumeOffset_);
        if (!range) {
            // The server sent other bytes than those after the partial file's end: appended, they would make
            // a file that is not the resource. The partial file goes, and the download starts over, asking
            // for the whole resource; the task's delegate hears of none of this answer.
            dropPartialFile();
            resumeOffset_ = 0;
            current_.setValue(std::nullopt, "Range");
            current_.setValue(std::nullopt, "If-Range");
            role_ = Role::startOver;
            return WireAction::abort;
        }
        resumedRangeLength_ = range->length;
        resumedTotal_ = range->total;
        resumedRangeReceived_ = 0;
    }
    role_ = Role::final;
    return deliverResponse(response);
}

WireAction URLSessionTaskEngine::deliverResponse(std::shared_ptr<const HTTPURLResponse> response) {
    auto s = session_.lock();
    auto task = task_.lock();
    if (!s || !task)
        return WireAction::abort;
    responseDelivered_ = true;
    {
        // Set before the event is queued, so a delegate that reads task.response sees it.
        std::lock_guard lock(task->mutex_);
        task->response_ = response;
    }
    int64_t expected = response->expectedContentLength();
    if (task->kind() == URLSessionTaskKind::download) {
        const bool resumed = resumeFd_ >= 0 && response->statusCode() == 206;
        if (expected >= 0 && resumed)
            expected += resumeOffset_;
        task->bytesExpectedToReceive_ = expected;
        if (resumed) {
            downloadFd_ = std::exchange(resumeFd_, -1);
            downloadPath_ = std::move(resumePath_);
            task->bytesReceived_ = resumeOffset_;
        } else {
            dropPartialFile(); // the server sends the whole body again
            resumeOffset_ = 0;
            const std::string folder = s->downloadFolder();
            std::string templ = folder + "/URLSessionDownload_XXXXXX.tmp";
            downloadFd_ = ::mkostemps(templ.data(), 4, O_CLOEXEC); // mode 0600
            if (downloadFd_ >= 0)
                downloadPath_ = templ;
        }
        if (downloadFd_ < 0) {
            fail(NSURLErrorCannotCreateFile);
            return WireAction::abort;
        }
        {
            std::lock_guard lock(task->mutex_);
            task->downloadFile_ = downloadPath_;
        }
        if (resumed && !hasCompletionHandler() &&
            s->delegateResponds(URLSessionSelector::didResumeAtOffset)) {
            const int64_t offset = resumeOffset_;
            s->deliver([s, task, offset, expected] {
                if (auto d = s->delegate())
                    d->didResumeAtOffset(*s, task, offset, expected);
            });
        }
        etag_ = response->value("ETag").value_or("");
        lastModified_ = response->value("Last-Modified").value_or("");
        return WireAction::proceed;
    }
    task->bytesExpectedToReceive_ = expected;
    caching_ = s->configuration().urlCache && isCacheable(current_, *response);
    cacheData_.clear();
    if (expected > 0) {
        // Growing a body of megabytes chunk by chunk would copy it over and over into fresh memory.
        int64_t room = std::min(expected, kLargestBodyReservation);
        if (const int64_t cap = s->configuration().maximumResponseBodyBytes; cap >= 0)
            room = std::min(room, cap);
        if (hasCompletionHandler())
            received_.reserve(static_cast<std::size_t>(room));
        else if (caching_)
            cacheData_.reserve(static_cast<std::size_t>(room));
    }
    if (hasCompletionHandler() || !s->delegateResponds(URLSessionSelector::didReceiveResponse))
        return WireAction::proceed;

    awaitingResponseAnswer_ = true;
    auto self = shared_from_this();
    auto answer = once<URLSessionResponseDisposition>([self, s](URLSessionResponseDisposition disposition) {
        s->transport().post([self, disposition] { self->responseAnswered(disposition); });
    });
    s->deliver([s, task, response, answer] {
        if (auto d = s->delegate())
            d->didReceiveResponse(*s, task, *response, answer);
        else
            answer(URLSessionResponseDisposition::allow);
    });
    return WireAction::pause;
}

void URLSessionTaskEngine::responseAnswered(URLSessionResponseDisposition disposition) {
    auto s = session_.lock();
    if (!s || finished_ || !awaitingResponseAnswer_)
        return;
    awaitingResponseAnswer_ = false;
    if (disposition != URLSessionResponseDisposition::allow) {
        // Becoming a download or stream task is not offered; those answers cancel like the device's cancel.
        fail(NSURLErrorCancelled);
        return;
    }
    if (!held_.empty()) {
        Data held;
        held.swap(held_);
        deliverBody(held.data(), held.size());
        if (finished_)
            return;
    }
    if (pendingDone_) {
        pendingDone_.reset();
        finishSuccess();
        return;
    }
    if (hopActive_ && !userSuspended_)
        s->transport().resume(hop_); // may deliver the held body right away
}

WireAction URLSessionTaskEngine::onBody(const uint8_t* bytes, std::size_t length) {
    if (finished_)
        return WireAction::abort;
    if (role_ != Role::final) {
        auto s = session_.lock();
        const int64_t cap = s ? s->configuration().maximumResponseBodyBytes : -1;
        if (cap >= 0 && static_cast<int64_t>(held_.size() + length) > cap) {
            fail(NSURLErrorDataLengthExceedsMaximum);
            return WireAction::abort;
        }
        held_.insert(held_.end(), bytes, bytes + length);
        return WireAction::proceed;
    }
    deliverBody(bytes, length);
    return finished_ ? WireAction::abort : WireAction::proceed;
}

void URLSessionTaskEngine::deliverBody(const uint8_t* bytes, std::size_t length) {
    auto s = session_.lock();
    auto task = task_.lock();
    if (!s || !task || length == 0)
        return;
    if (resumedRangeLength_ >= 0) {
        // Bytes past the range the answer announced would not be the resource's next bytes: none of them is
        // written.
        resumedRangeReceived_ += static_cast<int64_t>(length);
        if (resumedRangeReceived_ > resumedRangeLength_) {
            failResumedRange();
            return;
        }
    }
    const int64_t total = task->bytesReceived_ += static_cast<int64_t>(length);
    if (task->kind() == URLSessionTaskKind::download) {
        std::size_t done = 0;
        while (done < length) {
            const ssize_t n = ::write(downloadFd_, bytes + done, length - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                fail(NSURLErrorCannotWriteToFile);
                return;
            }
            done += static_cast<std::size_t>(n);
        }
        if (!hasCompletionHandler() && s->delegateResponds(URLSessionSelector::didWriteData)) {
            const int64_t written = static_cast<int64_t>(length);
            const int64_t expected = task->bytesExpectedToReceive_.load();
            s->deliver([s, task, written, total, expected] {
                if (auto d = s->delegate())
                    d->didWriteData(*s, task, written, total, expected);
            });
        }
        return;
    }
    if (hasCompletionHandler()) {
        received_.insert(received_.end(), bytes, bytes + length);
        return;
    }
    if (caching_)
        cacheData_.insert(cacheData_.end(), bytes, bytes + length);
    if (s->delegateResponds(URLSessionSelector::didReceiveData)) {
        // Held by the closure itself: the delivery moves it along and never copies it, and a chunk is at most
        // one read of the transport's.
        s->deliver([s, task, chunk = Data(bytes, bytes + length)] {
            if (auto d = s->delegate())
                d->didReceiveData(*s, task, chunk);
        });
    }
}

void URLSessionTaskEngine::onBodySent(int64_t totalSent, int64_t totalExpected) {
    auto s = session_.lock();
    auto task = task_.lock();
    if (!s || !task || finished_)
        return;
    const int64_t delta = totalSent - lastSent_;
    lastSent_ = totalSent;
    task->bytesSent_ = totalSent;
    if (delta <= 0 || !s->delegateResponds(URLSessionSelector::didSendBodyData))
        return;
    s->deliver([s, task, delta, totalSent, totalExpected] {
        if (auto d = s->delegate())
            d->didSendBodyData(*s, task, delta, totalSent, totalExpected);
    });
}

void URLSessionTaskEngine::onDone(const WireResult& result) {
    hopActive_ = false;
    if (finished_)
        return;
    recordMetrics(result);
    if (role_ == Role::startOver) {
        role_ = Role::final;
        sendHop();
        return;
    }
    if (result.failure != WireFailure::none) {
        WireFailure failure = result.failure;
        // Neither a name nor a server can be reached without a network: say that, not what it caused.
        // A loopback target (named, or where the connect-to map sent it) needs no network, though.
        if ((failure == WireFailure::cannotFindHost || failure == WireFailure::cannotConnect) &&
            !isLoopbackHost(current_.url()->host().value_or("")) &&
            !isLoopbackHost(result.metrics.remoteAddress) && networkIsDown())
            failure = WireFailure::notConnected;
        fail(URLError::codeFor(failure), result.transportCode);
        return;
    }
    switch (role_) {
    case Role::redirect:
        handleRedirect();
        return;
    case Role::authentication:
        handleAuthentication(false);
        return;
    case Role::proxyAuthentication:
        handleAuthentication(true);
        return;
    case Role::final:
    case Role::startOver:
        break;
    }
    if (!responseDelivered_) {
        fail(NSURLErrorBadServerResponse, result.transportCode);
        return;
    }
    if (awaitingResponseAnswer_) {
        pendingDone_ = result;
        return;
    }
    finishSuccess();
}

} // namespace plat
