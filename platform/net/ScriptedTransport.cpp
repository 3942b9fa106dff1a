/*
 * Answers HTTP requests from a table of routes instead of the wire. Tests register fixed replies
 * or handlers by method and URL prefix, and every request is recorded with a sequence number. Each
 * session transport plays the chosen reply to a WireObserver on its own serial queue. A hop runs
 * begin (drain body, ask the script, optional trust query), then schedule (delay or idle timeout),
 * then respond (head), then deliverBody (chunks), then finish (erase hop, onDone). A process-wide
 * mode in sim::Network decides whether new transports are scripted or curl-based.
 */
#include "platform/net/ScriptedTransport.hpp"

#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/foundation/NeverDestroyed.hpp"
#include "platform/net/CurlTransport.hpp"
#include "platform/net/SimNetwork.hpp"

#include <map>

namespace plat {

// Content-Length is derived from the body, so text(200, "hi") yields "2" and one chunk. An empty
// body adds no chunk, so deliverBody finishes right after the head.
ScriptedReply ScriptedReply::text(int status, std::string body, std::string contentType) {
    ScriptedReply r;
    r.status = status;
    r.headers.emplace_back("Content-Type", std::move(contentType));
    r.headers.emplace_back("Content-Length", std::to_string(body.size()));
    if (!body.empty())
        r.chunks.push_back(std::move(body));
    return r;
}

// Carries no chunks, so the observer sees only the head and then a clean finish.
ScriptedReply ScriptedReply::redirect(int status, std::string location) {
    ScriptedReply r;
    r.status = status;
    r.headers.emplace_back("Location", std::move(location));
    r.headers.emplace_back("Content-Length", "0");
    return r;
}

// Only failure is set: respond reports it through finish before any head is built.
ScriptedReply ScriptedReply::error(WireFailure failure) {
    ScriptedReply r;
    r.failure = failure;
    return r;
}

// With noAnswer set, schedule never responds; it arms the request's idle timeout, or 60 seconds
// when none is set, and then ends with timedOut.
ScriptedReply ScriptedReply::silence() {
    ScriptedReply r;
    r.noAnswer = true;
    return r;
}

// Builder methods return *this so calls chain, e.g. text(...).withHeader(...).after(0.5).
ScriptedReply& ScriptedReply::withHeader(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
}

// The delay in seconds becomes a queue timer in schedule, so it passes in virtual time.
ScriptedReply& ScriptedReply::after(double seconds) {
    delay = seconds;
    return *this;
}

void ScriptedTransport::route(std::string method, std::string urlPrefix, ScriptedReply reply) {
    // The reply is captured by value and copied out on each call, so every matching request gets
    // the same reply.
    route(std::move(method), std::move(urlPrefix), [reply](const ScriptedRequest&) { return reply; });
}

void ScriptedTransport::route(std::string method, std::string urlPrefix, Handler handler) {
    std::lock_guard lock(mutex_);
    // Routes are only appended; answer searches newest first, so a later route overrides an
    // earlier one whose prefix also matches.
    routes_.push_back(Route{std::move(method), std::move(urlPrefix), std::move(handler)});
}

void ScriptedTransport::clearRoutes() {
    std::lock_guard lock(mutex_);
    routes_.clear();
}

std::vector<ScriptedRequest> ScriptedTransport::requests() const {
    std::lock_guard lock(mutex_);
    // Returns a copy taken under the lock, so a test can inspect it while sessions keep recording.
    return requests_;
}

void ScriptedTransport::clearRequests() {
    std::lock_guard lock(mutex_);
    requests_.clear();
}

ScriptedReply ScriptedTransport::answer(ScriptedRequest& request) {
    Handler handler;
    {
        std::lock_guard lock(mutex_);
        request.seq = ++seq_;
        requests_.push_back(request);
        for (auto it = routes_.rbegin(); it != routes_.rend(); ++it) {
            if ((it->method.empty() || it->method == request.method) &&
                request.url.rfind(it->prefix, 0) == 0) {
                handler = it->handler;
                break;
            }
        }
    }
    return handler ? handler(request) : ScriptedReply::text(404, "not found");
}

namespace {

// One session's view of the script: hops run as work items on a serial queue, delays are queue timers, so
// virtual time decides when anything happens.
class ScriptedSessionTransport final : public WireTransport {
public:
    // alive_ is shared only so queued work and timers can hold weak copies and tell whether this
    // session has shut down.
    explicit ScriptedSessionTransport(ScriptedTransport& script)
        : script_(script), queue_(DispatchQueue::makeSerial("plat.scripted-transport")),
          alive_(std::make_shared<bool>(true)) {}
    // Cancels timers and drops alive_, so work still queued for this session does nothing.
    ~ScriptedSessionTransport() override { shutdown(); }

    // Queued work captures this; the weak alive check skips it once shutdown has reset alive_.
    void post(std::function<void()> fn) override {
        std::weak_ptr<bool> alive = alive_;
        queue_->async([alive, fn = std::move(fn)] {
            if (alive.lock())
                fn();
        });
    }

    // Returns the id at once and runs begin as a later queue item, so no observer callback happens
    // inside start.
    HopId start(WireRequest request, std::shared_ptr<WireObserver> observer) override {
        const HopId id = next_++;
        Hop& hop = hops_[id];
        hop.request = std::move(request);
        hop.observer = std::move(observer);
        post([this, id] { begin(id); });
        return id;
    }

    // No onDone is reported for a stopped hop; steps already queued for it find no hop and return.
    void stop(HopId id) override {
        auto it = hops_.find(id);
        if (it == hops_.end())
            return;
        if (it->second.timer)
            it->second.timer.cancel();
        hops_.erase(it);
    }

    // Only sets the flag; deliverBody checks it before each chunk.
    void pause(HopId id) override {
        if (auto it = hops_.find(id); it != hops_.end())
            it->second.paused = true;
    }

    // Before the head is delivered, nothing is reposted, because respond calls deliverBody itself.
    void resume(HopId id) override {
        auto it = hops_.find(id);
        if (it == hops_.end())
            return;
        it->second.paused = false;
        if (it->second.headDone)
            post([this, id] { deliverBody(id); });
    }

    // Remaining hops are dropped without onDone.
    void shutdown() override {
        for (auto& [id, hop] : hops_)
            if (hop.timer)
                hop.timer.cancel();
        hops_.clear();
        alive_.reset();
    }

private:
    // nextChunk indexes reply.chunks; received sums delivered chunk bytes for the maxResponseBytes
    // check; timer holds a pending delay or timeout so it can be cancelled.
    struct Hop {
        WireRequest request;
        std::shared_ptr<WireObserver> observer;
        ScriptedReply reply;
        bool paused = false;
        bool headDone = false;
        std::size_t nextChunk = 0;
        int64_t received = 0;
        Timer timer;
    };

    Hop* find(HopId id) {
        auto it = hops_.find(id);
        return it == hops_.end() ? nullptr : &it->second;
    }

    // The observer is copied before the erase destroys the hop, and onDone runs after it, so a
    // callback that calls stop or start sees the hop already gone.
    void finish(HopId id, WireFailure failure) {
        Hop* hop = find(id);
        if (!hop)
            return;
        auto observer = hop->observer;
        hops_.erase(id);
        WireResult result;
        result.failure = failure;
        observer->onDone(result);
    }

    // The timer is stored in the hop so stop and shutdown can cancel it; the alive check guards
    // firings that outlive the session.
    void after(HopId id, double seconds, std::function<void()> fn) {
        Hop* hop = find(id);
        if (!hop)
            return;
        std::weak_ptr<bool> alive = alive_;
        hop->timer = queue_->asyncAfter(seconds, [alive, fn = std::move(fn)] {
            if (alive.lock())
                fn();
        });
    }

    // Drains the request body in 16384-byte reads until a read returns 0; a negative read ends the
    // hop with sendFailed. onBodySent reports the declared size as the total when it is not
    // negative, else the bytes read: a 20000-byte body of size -1 gives (20000, 20000).
    void begin(HopId id) {
        Hop* hop = find(id);
        if (!hop)
            return;
        ScriptedRequest recorded;
        recorded.method = hop->request.method;
        recorded.url = hop->request.url;
        if (hop->request.headers)
            recorded.headers = *hop->request.headers;
        if (hop->request.acceptEncoding)
            recorded.headers.emplace_back("Accept-Encoding", *hop->request.acceptEncoding);
        if (hop->request.body && hop->request.body->read) {
            uint8_t buffer[16384];
            for (;;) {
                const long n = hop->request.body->read(buffer, sizeof buffer);
                if (n < 0) {
                    finish(id, WireFailure::sendFailed);
                    return;
                }
                if (n == 0)
                    break;
                recorded.body.insert(recorded.body.end(), buffer, buffer + n);
            }
            hop->observer->onBodySent(static_cast<int64_t>(recorded.body.size()),
                                      hop->request.body->size >= 0
                                          ? hop->request.body->size
                                          : static_cast<int64_t>(recorded.body.size()));
            // The observer may have stopped the hop during onBodySent, which erases it and
            // invalidates the pointer.
            hop = find(id);
            if (!hop)
                return;
        }
        hop->reply = script_.answer(recorded);
        // Trust is asked only when the reply carries a certificate chain and the URL is https,
        // always with port 443. The verdict may arrive at any time, so it checks alive and posts
        // back onto the queue; a refusal finishes with the verdict's failure.
        if (!hop->reply.certificateChain.empty() && hop->request.url.rfind("https:", 0) == 0) {
            ServerTrustQuery query;
            for (const auto& der : hop->reply.certificateChain)
                query.chain.push_back(der);
            query.host = hostOf(hop->request.url);
            query.port = 443;
            std::weak_ptr<bool> alive = alive_;
            hop->observer->onServerTrust(query, [this, alive, id](ServerTrustVerdict verdict) {
                if (!alive.lock())
                    return;
                post([this, id, verdict] {
                    if (!verdict.accept)
                        finish(id, verdict.failure);
                    else
                        schedule(id);
                });
            });
            return;
        }
        schedule(id);
    }

    static std::string hostOf(const std::string& url) {
        const auto start = url.find("://");
        if (start == std::string::npos)
            return {};
        const auto hostStart = start + 3;
        const auto end = url.find_first_of(":/?#", hostStart);
        return url.substr(hostStart, end == std::string::npos ? std::string::npos : end - hostStart);
    }

    // With no delay, respond runs inside the current queue item.
    void schedule(HopId id) {
        Hop* hop = find(id);
        if (!hop)
            return;
        if (hop->reply.noAnswer) {
            const double limit = hop->request.idleTimeout > 0 ? hop->request.idleTimeout : 60;
            after(id, limit, [this, id] { finish(id, WireFailure::timedOut); });
            return;
        }
        if (hop->reply.delay > 0)
            after(id, hop->reply.delay, [this, id] { respond(id); });
        else
            respond(id);
    }

    // headDone is set before onHead, so a resume from then on reposts delivery. The hop is looked
    // up again because onHead may stop it. abort ends the hop with cancelled; pause leaves
    // deliverBody returning until resume.
    void respond(HopId id) {
        Hop* hop = find(id);
        if (!hop)
            return;
        if (hop->reply.failure) {
            finish(id, *hop->reply.failure);
            return;
        }
        WireResponseHead head;
        head.statusCode = hop->reply.status;
        head.httpVersion = "HTTP/1.1";
        head.headers = hop->reply.headers;
        hop->headDone = true;
        const WireAction action = hop->observer->onHead(head);
        hop = find(id);
        if (!hop)
            return;
        if (action == WireAction::abort) {
            finish(id, WireFailure::cancelled);
            return;
        }
        if (action == WireAction::pause)
            hop->paused = true;
        deliverBody(id);
    }

    // The hop is looked up on every pass because onBody may stop or pause it. The chunk and
    // observer are copied since the hop may be erased during onBody. A negative maxResponseBytes
    // means no limit. With a limit of 10 and chunks of 6 and 6, the first is delivered and the
    // second makes 12, so the hop ends with tooLarge without delivering it.
    void deliverBody(HopId id) {
        for (;;) {
            Hop* hop = find(id);
            if (!hop || hop->paused)
                return;
            if (hop->nextChunk >= hop->reply.chunks.size()) {
                finish(id, WireFailure::none);
                return;
            }
            const std::string chunk = hop->reply.chunks[hop->nextChunk++];
            hop->received += static_cast<int64_t>(chunk.size());
            if (hop->request.maxResponseBytes >= 0 && hop->received > hop->request.maxResponseBytes) {
                finish(id, WireFailure::tooLarge);
                return;
            }
            auto observer = hop->observer;
            if (observer->onBody(reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size()) ==
                WireAction::abort) {
                finish(id, WireFailure::cancelled);
                return;
            }
        }
    }

    ScriptedTransport& script_;
    DispatchQueuePtr queue_;
    std::shared_ptr<bool> alive_;
    std::map<HopId, Hop> hops_; // queue only
    HopId next_ = 1;
};

// mutex guards both fields. The scripted transport is created once and kept after useCurl, so
// references returned by useScripted stay valid.
struct NetworkMode {
    std::mutex mutex;
    std::unique_ptr<ScriptedTransport> scripted; // kept for the process once made
    bool useScripted = false;
};

// A function-local static, created on first call.
NetworkMode& networkMode() {
    static NeverDestroyed<NetworkMode> instance;
    return instance.get();
}

} // namespace

std::unique_ptr<WireTransport> ScriptedTransport::makeSessionTransport() {
    return std::make_unique<ScriptedSessionTransport>(*this);
}

namespace sim {

// The first call creates the transport; later calls return the same one, with its routes and
// recorded requests.
ScriptedTransport& Network::useScripted() {
    auto& mode = networkMode();
    std::lock_guard lock(mode.mutex);
    if (!mode.scripted)
        mode.scripted = std::make_unique<ScriptedTransport>();
    mode.useScripted = true;
    return *mode.scripted;
}

// Only flips the flag: transports made earlier keep their kind.
void Network::useCurl() {
    auto& mode = networkMode();
    std::lock_guard lock(mode.mutex);
    mode.useScripted = false;
}

// The mode is read once when a transport is made. label and maxConnectionsPerHost are used only by
// the curl path.
std::unique_ptr<WireTransport> Network::makeTransport(const std::string& label, long maxConnectionsPerHost) {
    auto& mode = networkMode();
    {
        std::lock_guard lock(mode.mutex);
        if (mode.useScripted)
            return mode.scripted->makeSessionTransport();
    }
    return std::make_unique<CurlTransport>(label, maxConnectionsPerHost);
}

} // namespace sim

} // namespace plat
