#pragma once
// The devserver's side of each accepted connection: a listener that runs every
// connection on its own thread, over plain TCP or TLS, and keeps track of the open
// sockets so one can be dropped without an answer and all can be ended at stop.

#include <httplib.h>
#include <openssl/ssl.h>

#include <chrono>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

namespace devserver {

// The most a request's header may hold, in bytes and in lines.
struct HeaderLimits {
    size_t bytes = 64 * 1024;
    size_t lines = 100;
};

// Closes the sending side, reads and discards what the peer still sends for a short while, then shuts the
// socket down, so an answer sent before the request was read reaches the peer instead of a reset.
void lingerThenClose(int fd);

// The open connections by the thread serving them. Closing goes through here too, so
// a descriptor is never shut down after it was closed and perhaps reused.
class ConnectionRegistry {
public:
    // False once stopping, or when `limit` connections are open: the connection is closed at once.
    bool add(int fd);
    void setLimit(size_t limit);
    void close(int fd);
    // Shuts down the connection served by the calling thread, if any.
    void shutdownCurrent();
    // Asks that the calling thread's connection be closed once its current answer is sent.
    void closeAfterAnswer();
    bool takeCloseAfterAnswer();
    // Shuts down every connection and refuses new ones until reset().
    void shutdownAll();
    void reset();

private:
    std::mutex mutex_;
    std::map<std::thread::id, int> open_;
    std::set<std::thread::id> closing_;
    bool stopping_ = false;
    size_t limit_ = 256;
};

// One thread per connection, so slow, stalled or kept-alive connections never keep a
// new one waiting for a slot, as they could in the library's fixed pool.
class ConnectionThreads final : public httplib::TaskQueue {
public:
    void enqueue(std::function<void()> work) override;
    void shutdown() override;

private:
    struct Entry {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    void reapFinished();

    std::mutex mutex_;
    std::list<Entry> threads_;
};

// The library's request parsing and answering, over connections this class accepts,
// encrypts (when given a TLS context) and closes itself.
class Listener final : public httplib::Server {
public:
    Listener(SSL_CTX* tls, ConnectionRegistry& registry, std::chrono::seconds keepAliveTimeout,
             std::chrono::milliseconds headerTimeout, HeaderLimits headerLimits);

private:
    bool process_and_close_socket(socket_t sock) override;

    SSL_CTX* tls_;
    ConnectionRegistry& registry_;
    std::chrono::seconds keepAliveTimeout_;
    std::chrono::milliseconds headerTimeout_;
    HeaderLimits headerLimits_;
};

} // namespace devserver
