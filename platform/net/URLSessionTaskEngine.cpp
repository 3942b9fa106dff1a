// The task engine's construction, its entry points (any thread), and the start of a task: the request as
// sent, its body, and each hop handed to the transport. The wire events, redirects, HTTP authentication and
// completion are in the files beside it.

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

namespace {

// Fields a response has room for before the I/O thread takes more: most carry fewer.
constexpr std::size_t kResponseFieldsRoom = 8;

// A body in memory, shared with the request or upload it came from, and how far the transport has read it.
struct MemoryBody {
    std::shared_ptr<const Data> bytes;
    std::size_t offset = 0;
};

struct FileHandle {
    explicit FileHandle(int f) : fd(f) {}
    ~FileHandle() { ::close(fd); }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    int fd;
};

} // namespace

URLSessionTaskEngine::URLSessionTaskEngine(std::weak_ptr<URLSession> session,
                                           std::weak_ptr<URLSessionTask> task, Setup setup)
    : session_(std::move(session)), task_(std::move(task)), setup_(std::move(setup)) {}

URLSessionTaskEngine::~URLSessionTaskEngine() {
    if (downloadFd_ >= 0)
        ::close(downloadFd_);
    if (resumeFd_ >= 0)
        ::close(resumeFd_);
    closeOpenedUploadFile();
}

// ---- entry points (any thread) ----

void URLSessionTaskEngine::requestStart() {
    auto s = session_.lock();
    if (!s)
        return;
    // The request with the session's header fields is put together here, on the thread that resumed the
    // task: the I/O thread carries every transfer of the session and has the least time to spare. Nothing
    // else touches it before start() runs there, after the post below.
    // Transaction metrics are recorded only for a delegate that takes them: nobody else ever reads them.
    collectsMetrics_ = s->delegateResponds(URLSessionSelector::didFinishCollectingMetrics);
    if (auto task = task_.lock(); task && task->kind() != URLSessionTaskKind::stream &&
                                  task->originalRequest() && task->originalRequest()->url()) {
        current_ = withSessionFields(*task->originalRequest(), *s);
        // Room for what the first hop reports, taken here too: the metrics and the response end with the
        // delegate's work, most often on this thread, and blocks the I/O thread took would go back to its
        // heap under that heap's lock, which the I/O thread wants for its own work meanwhile.
        if (collectsMetrics_)
            metrics_.transactionMetrics.reserve(1);
        responseRoom_ = std::make_shared<std::optional<HTTPURLResponse>>();
        responseURL_ = current_.url();
        responseFields_.reserve(kResponseFieldsRoom);
    }
    // A transport that has no thread to carry the transfer (none could be started) fails the task, with the
    // error delivered as any other: the app goes on.
    s->transport().postOrElse([self = shared_from_this()] { self->start(); },
                              [this] {
                                  started_ = true;
                                  fail(NSURLErrorUnknown);
                              });
}

URLRequest URLSessionTaskEngine::withSessionFields(const URLRequest& original, const URLSession& session) {
    URLRequest request = original;
    // Fields the request sets itself win. The request's fields are copied once, with room for all.
    request.addCheckedFieldsNotSet(session.additionalHeaderFields());
    const URLSessionConfiguration& config = session.configuration();
    if (request.timeoutInterval() == 60 && config.timeoutIntervalForRequest != 60)
        request.setTimeoutInterval(config.timeoutIntervalForRequest);
    return request;
}

void URLSessionTaskEngine::requestSuspend() {
    if (auto s = session_.lock())
        s->transport().post([self = shared_from_this(), s] {
            self->userSuspended_ = true;
            if (self->hopActive_)
                s->transport().pause(self->hop_);
        });
}

void URLSessionTaskEngine::requestResume() {
    if (auto s = session_.lock())
        s->transport().post([self = shared_from_this(), s] {
            self->userSuspended_ = false;
            if (self->hopActive_ && !self->awaitingResponseAnswer_)
                s->transport().resume(self->hop_);
        });
}

void URLSessionTaskEngine::requestCancel(std::function<void(std::optional<Data>)> resumeDataCompletion) {
    // A hop waiting for a trust answer ends with this one, as cancelled.
    std::function<void(ServerTrustVerdict)> trust;
    {
        std::lock_guard lock(trustMutex_);
        trust = std::move(pendingTrust_);
        pendingTrust_ = nullptr;
    }
    if (trust)
        trust(ServerTrustVerdict{false, WireFailure::cancelled});
    auto s = session_.lock();
    if (!s)
        return;
    s->transport().post([self = shared_from_this(), s, cb = std::move(resumeDataCompletion)] {
        std::optional<Data> resumeData;
        if (cb && !self->finished_)
            resumeData = self->makeResumeData();
        if (cb) {
            if (resumeData)
                self->handOverPartialFile(*s);
            s->deliver([cb, resumeData] { cb(resumeData); });
        }
        Dictionary extra;
        if (resumeData)
            extra.set(NSURLSessionDownloadTaskResumeData, Value(*resumeData));
        if (!self->finished_) {
            if (self->hopActive_) {
                s->transport().stop(self->hop_);
                self->hopActive_ = false;
            }
            self->complete(
                URLError::make(NSURLErrorCancelled, self->current_.url(), std::nullopt, std::move(extra)));
        }
    });
}

// ---- starting and sending ----

void URLSessionTaskEngine::start() {
    if (started_ || finished_)
        return;
    started_ = true;
    auto task = task_.lock();
    auto s = session_.lock();
    if (!task || !s)
        return;
    metrics_.taskIntervalStart = Clock::now();
    if (task->kind() == URLSessionTaskKind::stream)
        return; // stream tasks only live and die; they move no bytes here

    if (!task->originalRequest() || !task->originalRequest()->url()) {
        fail(NSURLErrorBadURL);
        return;
    }
    // current_ holds the request with the session's header fields, put together by requestStart().

    if (setup_.resumeData) {
        try {
            const auto j = nlohmann::json::parse(setup_.resumeData->begin(), setup_.resumeData->end());
            const auto path = j.at("path").get<std::string>();
            const auto bytes = j.at("bytes").get<int64_t>();
            const auto etag = j.value("etag", "");
            const auto lastModified = j.value("lastModified", "");
            // Resume data is bytes the app kept and handed back: only a partial file this session wrote,
            // still as long as the data says, is continued. Anything else starts the download over.
            resumeFd_ = s->takePartialDownload(path, bytes);
            if (resumeFd_ >= 0) {
                resumePath_ = path;
                resumeOffset_ = bytes;
                etag_ = etag;
                lastModified_ = lastModified;
                current_.setValue("bytes=" + std::to_string(resumeOffset_) + "-", "Range");
                if (!etag_.empty())
                    current_.setValue(etag_, "If-Range");
                else if (!lastModified_.empty())
                    current_.setValue(lastModified_, "If-Range");
            }
        } catch (const std::exception&) {
            fail(NSURLErrorCannotCreateFile);
            return;
        }
    }

    {
        std::lock_guard lock(task->mutex_);
        task->currentRequest_ = current_;
    }
    const URL& url = *current_.url();
    const std::string_view scheme = url.schemeText();
    const bool web =
        String::equalsIgnoringASCIICase(scheme, "http") || String::equalsIgnoringASCIICase(scheme, "https");
    if (scheme.empty() || !url.hasHost()) {
        fail(scheme.empty() || web ? NSURLErrorBadURL : NSURLErrorUnsupportedURL);
        return;
    }
    if (!web) {
        fail(NSURLErrorUnsupportedURL);
        return;
    }
    if (setup_.uploadFile) {
        // Opened once here, where a missing file fails the task, and read by the first send: checking it
        // first and opening it again would walk the path twice on the I/O thread of every upload.
        openedUploadFd_ = ::open(setup_.uploadFile->c_str(), O_RDONLY | O_CLOEXEC);
        if (openedUploadFd_ < 0) {
            fail(NSURLErrorFileDoesNotExist);
            return;
        }
    }
    if (!setup_.streamedUpload)
        bodyStream_ = current_.httpBodyStream();
    if (setup_.streamedUpload)
        prepareBodyThenSend();
    else
        sendHop();
}

// Streamed bodies are asked for afresh before every send: the first one of a streamed upload, and every
// resend after a redirect or an authentication challenge.
void URLSessionTaskEngine::prepareBodyThenSend() {
    auto s = session_.lock();
    auto task = task_.lock();
    if (!s || !task)
        return;
    if (!s->delegateResponds(URLSessionSelector::needNewBodyStream)) {
        fail(NSURLErrorRequestBodyStreamExhausted);
        return;
    }
    auto self = shared_from_this();
    auto answer = once<std::shared_ptr<InputStream>>([self, s](std::shared_ptr<InputStream> stream) {
        s->transport().post([self, stream] {
            if (self->finished_)
                return;
            self->bodyStream_ = stream;
            if (!stream) {
                self->fail(NSURLErrorRequestBodyStreamExhausted);
                return;
            }
            self->sendHop();
        });
    });
    s->deliver([s, task, answer] {
        if (auto d = s->delegate())
            d->needNewBodyStream(*s, task, answer);
        else
            answer(nullptr);
    });
}

std::optional<WireBody> URLSessionTaskEngine::makeBody(int64_t* size) {
    *size = 0;
    if (setup_.uploadData || (!setup_.uploadFile && !bodyStream_ && current_.httpBody())) {
        auto owner = std::make_shared<MemoryBody>();
        owner->bytes = setup_.uploadData ? setup_.uploadData : current_.sharedHTTPBody();
        // `bytes` owns the source for the body's readers, which hold it by pointer: closures that held a
        // reference each would be allocated each, for every request with a body.
        MemoryBody* source = owner.get();
        WireBody body;
        body.size = static_cast<int64_t>(source->bytes->size());
        body.read = [source](uint8_t* out, std::size_t capacity) -> long {
            const std::size_t n = std::min(capacity, source->bytes->size() - source->offset);
            std::copy_n(source->bytes->data() + source->offset, n, out);
            source->offset += n;
            return static_cast<long>(n);
        };
        body.rewind = [source] {
            source->offset = 0;
            return true;
        };
        body.bytes = std::shared_ptr<const Data>(std::move(owner), source->bytes.get());
        *size = body.size;
        return body;
    }
    if (setup_.uploadFile) {
        // Every later send (after a redirect or a challenge) reads the file from its start again.
        const int fd = openedUploadFd_ >= 0 ? std::exchange(openedUploadFd_, -1)
                                            : ::open(setup_.uploadFile->c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return std::nullopt;
        struct stat st {};
        ::fstat(fd, &st);
        auto owned = std::make_shared<FileHandle>(fd);
        WireBody body;
        body.size = st.st_size;
        body.read = [owned](uint8_t* out, std::size_t capacity) -> long {
            const ssize_t n = ::read(owned->fd, out, capacity);
            return n < 0 ? -1 : static_cast<long>(n);
        };
        body.rewind = [owned] { return ::lseek(owned->fd, 0, SEEK_SET) == 0; };
        *size = body.size;
        return body;
    }
    if (bodyStream_) {
        auto stream = bodyStream_;
        WireBody body;
        body.size = -1;
        if (auto length = current_.value("Content-Length")) {
            char* end = nullptr;
            const long long n = std::strtoll(length->c_str(), &end, 10);
            if (end && *end == '\0' && n >= 0)
                body.size = n;
        }
        body.read = [stream](uint8_t* out, std::size_t capacity) -> long {
            const ssize_t n = stream->read(out, capacity);
            return n < 0 ? -1 : static_cast<long>(n);
        };
        *size = body.size;
        return body;
    }
    return std::nullopt;
}

void URLSessionTaskEngine::sendHop() {
    auto s = session_.lock();
    auto task = task_.lock();
    if (!s || !task || finished_)
        return;
    const auto& config = s->configuration();
    const URL& url = *current_.url();
    if (simulatedNetworkIsDown() && !isLoopbackHost(url.host().value_or(""))) {
        fail(NSURLErrorNotConnectedToInternet);
        return;
    }

    WireRequest wire;
    wire.url = url.absoluteString();
    if (const auto hash = wire.url.find('#'); hash != std::string::npos)
        wire.url.resize(hash);
    wire.method = current_.httpMethod();

    std::optional<WireBody> body;
    int64_t bodySize = 0;
    if (bodyStream_) {
        // A stream that was opened or read before cannot give its bytes again.
        if (bodyStream_->streamStatus() != StreamStatus::NotOpen) {
            fail(NSURLErrorRequestBodyStreamExhausted);
            return;
        }
        bodyStream_->open();
        if (bodyStream_->streamStatus() == StreamStatus::Error) {
            fail(NSURLErrorRequestBodyStreamExhausted);
            return;
        }
    }
    body = makeBody(&bodySize);
    if (setup_.uploadFile && !body) {
        fail(NSURLErrorFileDoesNotExist);
        return;
    }
    const bool bodyKnown = body.has_value();
    const HTTPHeaderFields& fields = current_.allHTTPHeaderFields();
    std::optional<std::string> cookie;
    if (!fields.contains("Cookie"))
        cookie = session_support::cookieHeader(config, current_);
    // Calls `take(name, value)` for each field in wire order, while it returns true.
    const auto eachWireField = [&](auto take) {
        for (const auto& [name, value] : fields) {
            if (HTTPHeaderFields::namesEqual(name, "Accept-Encoding"))
                continue;
            if (bodyKnown && HTTPHeaderFields::namesEqual(name, "Content-Length"))
                continue; // libcurl states the length it actually sends
            if (!take(name, value))
                return;
        }
        if (cookie && !take("Cookie", *cookie))
            return;
        if (!fields.contains("Accept"))
            take("Accept", "*/*");
    };
    std::shared_ptr<const WireHeaders>& last = s->transport().lastHeaders;
    bool sameAsLast = last != nullptr;
    std::size_t at = 0;
    eachWireField([&](std::string_view name, std::string_view value) {
        sameAsLast =
            sameAsLast && at < last->size() && (*last)[at].first == name && (*last)[at].second == value;
        ++at;
        return sameAsLast;
    });
    if (!sameAsLast || at != last->size()) {
        auto headers = std::make_shared<WireHeaders>();
        headers->reserve(fields.size() + 2); // and Cookie, Accept
        eachWireField([&](std::string_view name, std::string_view value) {
            headers->emplace_back(name, value);
            return true;
        });
        last = std::move(headers);
    }
    wire.headers = last;
    const std::string* encoding = fields.valuePointer("Accept-Encoding");
    const std::string_view acceptEncoding = encoding ? std::string_view(*encoding) : "gzip, deflate";
    std::shared_ptr<const std::string>& lastEncoding = s->transport().lastAcceptEncoding;
    if (!lastEncoding || *lastEncoding != acceptEncoding)
        lastEncoding = std::make_shared<const std::string>(acceptEncoding);
    wire.acceptEncoding = lastEncoding;
    wire.body = std::move(body);
    task->bytesExpectedToSend_ = bodyKnown ? bodySize : 0;
    lastSent_ = 0;

    wire.idleTimeout =
        current_.timeoutInterval() > 0 ? current_.timeoutInterval() : config.timeoutIntervalForRequest;
    const double elapsed = Clock::now() - metrics_.taskIntervalStart;
    wire.resourceTimeout = std::max(0.001, config.timeoutIntervalForResource - elapsed);
    wire.maxResponseBytes = task->kind() == URLSessionTaskKind::download ? config.maximumDownloadBytes
                                                                         : config.maximumResponseBodyBytes;
    wire.connectTo = ConnectTo::entries();
    wire.ownConnection = task->needsOwnConnection();
    wire.wantsMetrics = collectsMetrics_;
    if (const auto& c = serverAuth_.credential; c && c->user() && c->password()) {
        wire.credential = std::make_pair(*c->user(), *c->password());
        wire.digest = serverAuth_.digest;
    }
    proxy_.reset();
    if (auto proxy = session_support::proxyFor(config, url)) {
        const bool literalV6 = proxy->host.find(':') != std::string::npos;
        wire.proxy = "http://" + (literalV6 ? "[" + proxy->host + "]" : proxy->host) + ":" +
                     std::to_string(proxy->port);
        proxy_ =
            ProxyHop{proxy->host, proxy->port, String::lowercasedASCII(url.scheme().value_or("")) == "https"};
        // A redirect between http and https may change proxies; credentials stay with the one they were for.
        const auto& c = proxyAuth_.credential;
        if (c && c->user() && c->password() && proxyAuthFor_ == proxy_) {
            wire.proxyCredential = std::make_pair(*c->user(), *c->password());
            wire.proxyDigest = proxyAuth_.digest;
        }
    }

    role_ = Role::final;
    held_.clear();
    headStatus_ = 0;
    hopResponse_.reset();
    if (collectsMetrics_) {
        URLSessionTaskTransactionMetrics transaction;
        transaction.request = current_;
        transaction.fetchStartDate = Clock::now();
        metrics_.transactionMetrics.push_back(std::move(transaction));
    }

    hop_ = s->transport().start(std::move(wire), shared_from_this());
    hopActive_ = true;
    if (userSuspended_)
        s->transport().pause(hop_);
}

} // namespace plat
