#pragma once
// A loopback HTTP(S) server that plays the back ends for tests and the demo: it
// records every request and answers from a per-route script.
//
// Routes and recordings may be used from any thread, also while serving; start() and
// stop() belong to the owning thread (never call stop() from a route handler).

#include "devserver/Certificates.hpp"
#include "devserver/Faults.hpp"
#include "devserver/Route.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace devserver {

struct Options {
    int port = 0; // 0 picks a free port
    bool tls = true;
    CertificateMode certificateMode = CertificateMode::Trusted;
    // Served names besides "*.example.test" and "example.test" (DNS names or IP addresses).
    std::vector<std::string> extraNames;
    std::string wrongHostName = "unrelated.invalid"; // the leaf's only name in WrongHost mode
    std::string logFile;                             // appends one JSON line per request when set
    // How long an idle kept-alive connection stays open (stop() ends it at once).
    std::chrono::seconds keepAliveTimeout{5};
    // How long a client has to send a request's whole header once its first byte arrived, pauses included; a
    // client that trickles it slower is dropped, so it cannot hold a connection forever.
    std::chrono::milliseconds headerTimeout{10000};
    // How long a read of a request's body waits for its next bytes before the connection is dropped.
    std::chrono::milliseconds readTimeout{5000};
    // Connections open at once; one more is closed as soon as it is accepted.
    size_t maxConnections = 256;
    // The largest body a route that records bodies takes (no back end needs more); a larger one is answered
    // 413 before it is read: at once when its Content-Length says so, else as soon as it grows past this.
    // Routes that only count or hash a body take any size, since they hold none of it.
    uint64_t maxRecordedBody = 16ull << 20;
    // The bodies of recorded requests are kept for requests() up to this many bytes in all; past it the
    // oldest recorded requests let go of theirs (RecordedRequest::bodyReleased), so a long run of uploads
    // holds no more than this. The route that answers a request always gets its whole body.
    uint64_t keptBodyBytes = 64ull << 20;
    // What the recordings hold besides their bodies (headers, path, query, the record itself), up to this
    // many bytes in all; past it the oldest recordings are forgotten whole, so a long run of requests does
    // not make the server grow whatever they carry. requests() holds the latest; requestCount() counts them
    // all.
    uint64_t keptRecordBytes = 64ull << 20;
    // A request's header (request line, fields and blank line) past either bound is answered 431 and its
    // connection closed, so no client can make the server hold or parse an endless header.
    size_t maxHeaderBytes = 64 * 1024;
    size_t maxHeaderLines = 100;
    // Bodies up to this size are written to the log whole; a larger one as its size and SHA-256.
    uint64_t logBodyLimit = 4096;
};

class Server {
public:
    Server();
    ~Server(); // stops
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds 127.0.0.1 and serves on background threads. Returns false with error() set when
    // the port is taken, the log cannot be opened or the server is already running.
    // Recordings and routes survive a stop and a new start.
    [[nodiscard]] bool start(const Options& options = {});
    // Closes the listener and every connection (waking stalled and delayed answers) and
    // joins all threads. Safe to call twice.
    void stop();
    bool running() const;
    const std::string& error() const;

    int port() const;
    bool tls() const;
    // The PEM of the CA that signs the served certificate (empty before the first TLS start).
    std::string caPem() const;
    bool writeCa(const std::string& path) const;
    // "host:443:127.0.0.1:<port>" (":80:" for plain HTTP): one PORTAL_APP_RESOLVE entry,
    // also the form of libcurl's CURLOPT_CONNECT_TO.
    std::string resolveEntry(const std::string& host) const;

    // The most recently added matching route answers; without one the answer is 404.
    void route(Route route);
    void route(std::string method, std::string path, Reply reply);
    void route(std::string method, std::string path, Handler handler);
    void clearRoutes();

    // Sheds load by `faults` (none: answers every request by its route); the faults may be ended any time.
    void setFaults(std::shared_ptr<Faults> faults);

    // The latest recordings, oldest first (Options::keptRecordBytes).
    std::vector<RecordedRequest> requests() const;
    // Every request recorded since the start or the last clearRequests(), forgotten ones included.
    size_t requestCount() const;
    // Waits (in real time) until at least `count` requests have been recorded.
    bool waitForRequests(size_t count, std::chrono::milliseconds timeout) const;
    void clearRequests();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace devserver
