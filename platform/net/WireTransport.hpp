#pragma once
// The seam between URLSession's task machinery and whatever moves bytes: one request/response exchange
// ("hop") at a time, with ordered events on the transport's own serial context. CurlTransport is the real
// one; ScriptedTransport answers from test scripts.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace plat {

using WireHeaders = std::vector<std::pair<std::string, std::string>>;

// A request body the transport pulls while sending. `read` returns the bytes copied, 0 at the end, -1 on a
// failure; `rewind` (optional) restarts from the beginning and returns false when the source cannot.
struct WireBody {
    int64_t size = -1; // -1: unknown length, sent chunked
    std::function<long(uint8_t* buffer, std::size_t capacity)> read;
    std::function<bool()> rewind;
    // The whole body, when it is in memory: a transport may then send it with the request head, in one
    // write, instead of pulling it through `read`. It may also own what `read` and `rewind` use: keep it
    // as long as those are called.
    std::shared_ptr<const std::vector<uint8_t>> bytes;
};

struct WireRequest {
    std::string url;
    std::string method = "GET";
    // In wire order; Accept-Encoding travels separately. Shared: a request that sends the same fields as the
    // last one sent on its transport sends that list (see WireTransport::lastHeaders). Null: none.
    std::shared_ptr<const WireHeaders> headers;
    // Sent as given; gzip and deflate bodies are decoded. Shared as the header list is (see
    // lastAcceptEncoding).
    std::shared_ptr<const std::string> acceptEncoding;
    std::optional<WireBody> body;
    double idleTimeout = 60;            // seconds without progress before the hop times out
    double resourceTimeout = 0;         // seconds for the whole hop; 0 means none
    int64_t maxResponseBytes = -1;      // decoded body bytes; -1 means no cap
    std::vector<std::string> connectTo; // "host:port:address:port"
    std::optional<std::pair<std::string, std::string>> credential; // user, password
    bool digest = false;              // the credential answers a Digest challenge, else Basic
    std::optional<std::string> proxy; // "http://host:port"; none: direct
    std::optional<std::pair<std::string, std::string>> proxyCredential; // user, password
    bool proxyDigest = false;
    bool ownConnection = false; // a new connection, closed after the hop: reused neither way
    // The hop's timings, protocol and reuse are read back into its result only for a task whose metrics
    // someone keeps; the remote address always is.
    bool wantsMetrics = true;
};

struct WireResponseHead {
    long statusCode = 0;
    WireHeaders headers; // as received, in order, repeated names kept
    std::string httpVersion;
};

struct WireMetrics {
    int64_t nameLookupMicros = 0;
    int64_t connectMicros = 0;
    int64_t tlsMicros = 0;
    int64_t startTransferMicros = 0;
    int64_t totalMicros = 0;
    std::string httpVersion;
    bool reusedConnection = false;
    std::string remoteAddress;
    long remotePort = 0;
};

// Outcome codes the transport reports; the session maps them to URL errors.
enum class WireFailure {
    none,
    cancelled,
    badURL,
    unsupportedScheme,
    cannotFindHost,
    cannotConnect,
    timedOut,
    connectionLost,
    badServerResponse,
    badContentEncoding,
    sslConnect,
    serverCertificateUntrusted,
    sendFailed,   // the body source failed
    tooLarge,     // response over the cap
    notConnected, // no route to the network
    other,
};

struct WireResult {
    WireFailure failure = WireFailure::none;
    int transportCode = 0; // the library's own code (curl's CURLcode), kept for diagnostics
    std::string message;
    WireMetrics metrics;
};

struct ServerTrustQuery {
    std::vector<std::vector<uint8_t>> chain; // DER, leaf first
    std::string host;
    int port = 0;
};

// The verdict on a server's certificate: accept, or fail the hop with `failure`.
struct ServerTrustVerdict {
    bool accept = false;
    WireFailure failure = WireFailure::serverCertificateUntrusted;
};

enum class WireAction { proceed, pause, abort };

// Events of one hop, in order, on the transport's serial context: (trust)* head? body* done. `onDone` comes
// exactly once unless the hop was stopped first.
class WireObserver {
public:
    virtual ~WireObserver() = default;
    // The final (non-1xx) response head. `pause` holds the body until `resume`.
    virtual WireAction onHead(const WireResponseHead& head) = 0;
    virtual WireAction onBody(const uint8_t* bytes, std::size_t length) = 0;
    virtual void onBodySent(int64_t totalSent, int64_t totalExpected) = 0;
    // Called in a TLS handshake for a chain the hop has no answer about yet; `answer` may be called from any
    // thread, at most once. The handshake goes on at once with an answer given before this returns. A later
    // one it may wait for; or it gives the handshake up, connects again once the answer comes, and applies
    // it to the new handshake.
    virtual void onServerTrust(const ServerTrustQuery& query,
                               std::function<void(ServerTrustVerdict)> answer) = 0;
    virtual void onDone(const WireResult& result) = 0;
};

using HopId = uint64_t;

class WireTransport {
public:
    virtual ~WireTransport() = default;
    // Runs `fn` on the transport's serial context (never inline). Every other call below is made from there.
    virtual void post(std::function<void()> fn) = 0;
    // As post(), for work that begins a transfer: when the transport has no context to run it on and none
    // can be had now (its thread could not be started), `fn` is dropped and `otherwise` runs on the calling
    // thread instead, before any context can start, for the caller to fail what it began.
    virtual void postOrElse(std::function<void()> fn, const std::function<void()>& otherwise) {
        (void)otherwise;
        post(std::move(fn));
    }
    virtual HopId start(WireRequest request, std::shared_ptr<WireObserver> observer) = 0;
    // Drops the hop without a further event.
    virtual void stop(HopId hop) = 0;
    virtual void pause(HopId hop) = 0;
    virtual void resume(HopId hop) = 0;
    // Stops every hop and the context; safe from any thread except the context itself.
    virtual void shutdown() = 0;
    // True on the transport's own thread, where delegate work may run at once, between the transfer work
    // of the loop's turns, instead of waking another thread for it.
    virtual bool isTransportThread() const { return false; }
    // On the transport's own thread: runs delegate work (`work(context)`) there and then. A transport that
    // can lets another thread of its own carry on the transfers meanwhile, should the work run long while
    // they need the loop; the caller may then no longer be the transport's thread when this returns.
    virtual void runDelegateWork(void (*work)(void*), void* context) { work(context); }
    // On the transport's own thread: keeps `fn` to run once the events of the loop's current turn are all
    // handled, before the thread waits again, and returns true. Elsewhere, or on a transport without
    // turns, returns false. Shared, so that a caller may hand the same one over turn after turn.
    virtual bool atEndOfTurn(std::shared_ptr<const std::function<void()>> fn) {
        (void)fn;
        return false;
    }

    // Transport context only: the header list of the last request started here. Most requests of a session
    // send the same fields, which then go as that list, without a copy of their own.
    std::shared_ptr<const WireHeaders> lastHeaders;
    std::shared_ptr<const std::string> lastAcceptEncoding;
};

} // namespace plat
