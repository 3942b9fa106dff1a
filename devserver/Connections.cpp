#include "devserver/Connections.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace devserver {
namespace {

bool waitFor(int fd, short events, std::chrono::milliseconds timeout) {
    pollfd p{fd, events, 0};
    int n = 0;
    do {
        n = ::poll(&p, 1, static_cast<int>(timeout.count()));
    } while (n < 0 && errno == EINTR);
    return n > 0;
}

void addressOf(bool local, int fd, std::string& ip, int& port) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    const int rc = local ? getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length)
                         : getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length);
    if (rc != 0) {
        return;
    }
    char text[INET6_ADDRSTRLEN] = "";
    if (address.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(address);
        inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
        port = ntohs(in.sin_port);
    } else if (address.ss_family == AF_INET6) {
        const auto& in = reinterpret_cast<const sockaddr_in6&>(address);
        inet_ntop(AF_INET6, &in.sin6_addr, text, sizeof text);
        port = ntohs(in.sin6_port);
    }
    ip = text;
}

} // namespace

void lingerThenClose(int fd) {
    // Closing with unread bytes in the receive buffer sends a reset, which can reach the client before it
    // has read the answer. So the sending side is closed first, and what the client still sends is read and
    // thrown away for a short while, or until it hangs up or stop() shuts the socket down.
    ::shutdown(fd, SHUT_WR);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    char discard[16384];
    for (auto now = std::chrono::steady_clock::now(); now < until; now = std::chrono::steady_clock::now()) {
        if (!waitFor(fd, POLLIN, std::chrono::ceil<std::chrono::milliseconds>(until - now))) {
            break;
        }
        const ssize_t n = ::recv(fd, discard, sizeof discard, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
            break;
        }
    }
    ::shutdown(fd, SHUT_RDWR);
}

namespace {

// Stands in the library's header for a line it would refuse as too long; the value counts the lines from 1.
constexpr const char* kLongHeaderLine = "X-Devserver-Long-Header-Line";

// A connection as the library reads and writes it. Reads wait up to the read timeout;
// a shutdown from stop() or a drop ends the wait at once.
class ConnectionStream final : public httplib::Stream {
public:
    ConnectionStream(int fd, SSL* ssl, std::chrono::milliseconds readTimeout,
                     std::chrono::milliseconds writeTimeout, HeaderLimits limits)
        : fd_(fd), ssl_(ssl), readTimeout_(readTimeout), writeTimeout_(writeTimeout), limits_(limits) {}

    bool is_readable() const override {
        if (buffered() || waitFor(fd_, POLLIN, readWait())) {
            return true;
        }
        dropIfHeaderOverdue();
        return false;
    }

    // Until the header's blank line has been read, reads wait no later than `timeout` from now.
    void expectHeader(std::chrono::milliseconds timeout) {
        headerDeadline_ = std::chrono::steady_clock::now() + timeout;
        headerBytes_ = 0;
        headerLines_ = 0;
        longLines_.clear();
    }

    // Whether this request's header outgrew its bounds and was answered 431; the connection is then done.
    bool headerRefused() const { return headerRefused_; }

    bool is_writable() const override { return waitFor(fd_, POLLOUT, writeTimeout_); }

    ssize_t read(char* ptr, size_t size) override {
        if (headerRefused_ || dropIfHeaderOverdue()) {
            return -1; // however fast the bytes still come
        }
        if (lineStart_ == line_.size() && headerDeadline_) {
            if (const ssize_t n = takeHeaderLine(); n <= 0) {
                return n;
            }
        }
        if (lineStart_ < line_.size()) {
            const size_t n = std::min(size, line_.size() - lineStart_);
            std::copy_n(line_.data() + lineStart_, n, ptr);
            lineStart_ += n;
            return static_cast<ssize_t>(n);
        }
        return readSome(ptr, size);
    }

    // Header lines longer than the library reads (it would answer 400 to a header well within the bounds)
    // were handed to it as placeholders; this puts them back into the parsed header, read as the library
    // reads a line: the name up to the colon, the value without the spaces and tabs around it,
    // percent-escapes decoded.
    void restoreLongHeaderLines(httplib::Headers& headers) {
        headers.erase(kLongHeaderLine);
        for (const std::string& line : longLines_) {
            const auto colon = line.find(':');
            if (colon == std::string::npos) {
                continue;
            }
            const auto first = line.find_first_not_of(" \t", colon + 1);
            const auto last = line.find_last_not_of(" \t");
            if (first == std::string::npos || last < first) {
                continue;
            }
            headers.emplace(line.substr(0, colon),
                            httplib::detail::decode_url(line.substr(first, last - first + 1), false));
        }
        longLines_.clear();
    }

    ssize_t readSome(char* ptr, size_t size) {
        if (ssl_) {
            if (SSL_pending(ssl_) <= 0 && !waitFor(fd_, POLLIN, readWait())) {
                return -1;
            }
            const int n = SSL_read(ssl_, ptr, static_cast<int>(std::min<size_t>(size, INT32_MAX)));
            return n > 0 ? n : (SSL_get_error(ssl_, n) == SSL_ERROR_ZERO_RETURN ? 0 : -1);
        }
        // The library reads request lines a byte at a time; serve those from a buffer.
        if (bufferStart_ == bufferEnd_) {
            if (!waitFor(fd_, POLLIN, readWait())) {
                return -1;
            }
            ssize_t n = 0;
            do {
                n = ::recv(fd_, buffer_, sizeof buffer_, 0);
            } while (n < 0 && errno == EINTR);
            if (n <= 0) {
                return n;
            }
            bufferStart_ = 0;
            bufferEnd_ = static_cast<size_t>(n);
        }
        const size_t n = std::min(size, bufferEnd_ - bufferStart_);
        std::copy_n(buffer_ + bufferStart_, n, ptr);
        bufferStart_ += n;
        return static_cast<ssize_t>(n);
    }

    ssize_t write(const char* ptr, size_t size) override {
        if (!waitFor(fd_, POLLOUT, writeTimeout_)) {
            return -1;
        }
        if (ssl_) {
            const int n = SSL_write(ssl_, ptr, static_cast<int>(std::min<size_t>(size, INT32_MAX)));
            return n > 0 ? n : -1;
        }
        ssize_t n = 0;
        do {
            n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
        } while (n < 0 && errno == EINTR);
        return n;
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        addressOf(false, fd_, ip, port);
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override { addressOf(true, fd_, ip, port); }
    socket_t socket() const override { return fd_; }

    // Whether a request is already waiting in a buffer, so no wait on the socket is needed.
    bool buffered() const {
        return lineStart_ < line_.size() || (ssl_ ? SSL_pending(ssl_) > 0 : bufferStart_ < bufferEnd_);
    }

private:
    // A client whose header is overdue is dropped without the library's "400", which would keep the
    // connection open for the rest of the trickle.
    bool dropIfHeaderOverdue() const {
        if (!headerDeadline_ || std::chrono::steady_clock::now() < *headerDeadline_) {
            return false;
        }
        ::shutdown(fd_, SHUT_RDWR);
        return true;
    }

    // The read timeout; while a header is due, the time left until it is due (zero once it is overdue), so
    // that a client pausing within its header is held to the header's deadline alone, not to the shorter wait
    // a body's next bytes get.
    std::chrono::milliseconds readWait() const {
        if (!headerDeadline_) {
            return readTimeout_;
        }
        // Rounded up, so that a wait that ends finds the deadline passed, not a fraction of a millisecond away.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*headerDeadline_ -
                                                                       std::chrono::steady_clock::now());
        return std::max(left, std::chrono::milliseconds(0));
    }

    // Reads the header's next line whole before the library sees any of it, so that its bounds hold however
    // the bytes come (an endless line is refused once past the bytes bound, never held) and a line longer
    // than the library takes can go to it as a placeholder (restoreLongHeaderLines). The header ends at a
    // line that is only "\r\n", as the library reads it. Answers the line's length, or the failed read's
    // result.
    ssize_t takeHeaderLine() {
        line_.clear();
        lineStart_ = 0;
        for (;;) {
            char c = 0;
            const ssize_t n = readSome(&c, 1);
            if (n <= 0) {
                if (n < 0) {
                    dropIfHeaderOverdue(); // the wait for the header's next byte ran into its deadline
                }
                line_.clear();
                return n;
            }
            line_ += c;
            if (++headerBytes_ > limits_.bytes) {
                return refuseHeader();
            }
            if (c == '\n') {
                break;
            }
        }
        const bool requestLine = headerLines_ == 0;
        if (!requestLine && line_ == "\r\n") {
            headerDeadline_.reset();
            return static_cast<ssize_t>(line_.size());
        }
        if (++headerLines_ > limits_.lines) {
            return refuseHeader();
        }
        if (!requestLine && line_.size() > CPPHTTPLIB_HEADER_MAX_LENGTH && line_.ends_with("\r\n")) {
            longLines_.push_back(line_.substr(0, line_.size() - 2));
            line_ = std::string(kLongHeaderLine) + ": " + std::to_string(longLines_.size()) + "\r\n";
        }
        return static_cast<ssize_t>(line_.size());
    }

    // Answers 431 on the library's behalf, which would go on reading the header, and ends the connection.
    // Answers -1, the read's result for the library.
    ssize_t refuseHeader() {
        headerRefused_ = true;
        headerDeadline_.reset();
        line_.clear();
        lineStart_ = 0;
        static constexpr std::string_view body = "devserver: the request header is too large\n";
        const std::string answer = "HTTP/1.1 431 Request Header Fields Too Large\r\n"
                                   "Content-Type: text/plain; charset=utf-8\r\n"
                                   "Content-Length: " +
                                   std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + std::string(body);
        for (size_t sent = 0; sent < answer.size();) {
            const ssize_t n = write(answer.data() + sent, answer.size() - sent);
            if (n <= 0) {
                return -1;
            }
            sent += static_cast<size_t>(n);
        }
        lingerThenClose(fd_);
        return -1;
    }

    int fd_;
    SSL* ssl_;
    std::chrono::milliseconds readTimeout_;
    std::chrono::milliseconds writeTimeout_;
    char buffer_[4096];
    size_t bufferStart_ = 0;
    size_t bufferEnd_ = 0;
    HeaderLimits limits_;
    std::optional<std::chrono::steady_clock::time_point> headerDeadline_;
    size_t headerBytes_ = 0;
    size_t headerLines_ = 0;
    bool headerRefused_ = false;
    std::string line_; // the header line the library is reading, from lineStart_ on
    size_t lineStart_ = 0;
    std::vector<std::string> longLines_; // header lines too long for the library, without their "\r\n"
};

struct SslFree {
    void operator()(SSL* s) const { SSL_free(s); }
};

} // namespace

bool ConnectionRegistry::add(int fd) {
    std::lock_guard lock(mutex_);
    if (stopping_ || open_.size() >= limit_) {
        return false;
    }
    open_[std::this_thread::get_id()] = fd;
    return true;
}

void ConnectionRegistry::close(int fd) {
    std::lock_guard lock(mutex_);
    if (auto it = open_.find(std::this_thread::get_id()); it != open_.end() && it->second == fd) {
        open_.erase(it);
    }
    closing_.erase(std::this_thread::get_id());
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
}

void ConnectionRegistry::shutdownCurrent() {
    std::lock_guard lock(mutex_);
    if (auto it = open_.find(std::this_thread::get_id()); it != open_.end()) {
        ::shutdown(it->second, SHUT_RDWR);
    }
}

void ConnectionRegistry::closeAfterAnswer() {
    std::lock_guard lock(mutex_);
    closing_.insert(std::this_thread::get_id());
}

bool ConnectionRegistry::takeCloseAfterAnswer() {
    std::lock_guard lock(mutex_);
    return closing_.erase(std::this_thread::get_id()) > 0;
}

void ConnectionRegistry::shutdownAll() {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (const auto& [thread, fd] : open_) {
        ::shutdown(fd, SHUT_RDWR);
    }
}

void ConnectionRegistry::setLimit(size_t limit) {
    std::lock_guard lock(mutex_);
    limit_ = limit;
}

void ConnectionRegistry::reset() {
    std::lock_guard lock(mutex_);
    stopping_ = false;
}

void ConnectionThreads::enqueue(std::function<void()> work) {
    std::lock_guard lock(mutex_);
    reapFinished();
    auto done = std::make_shared<std::atomic<bool>>(false);
    try {
        threads_.push_back({std::thread([work, done] {
                                work();
                                done->store(true);
                            }),
                            done});
    } catch (const std::system_error&) {
        // Out of threads: serve this connection on the accepting thread rather than lose it.
        work();
    }
}

void ConnectionThreads::shutdown() {
    std::list<Entry> all;
    {
        std::lock_guard lock(mutex_);
        all.swap(threads_);
    }
    for (auto& entry : all) {
        entry.thread.join();
    }
}

void ConnectionThreads::reapFinished() {
    for (auto it = threads_.begin(); it != threads_.end();) {
        if (it->done->load()) {
            it->thread.join();
            it = threads_.erase(it);
        } else {
            ++it;
        }
    }
}

Listener::Listener(SSL_CTX* tls, ConnectionRegistry& registry, std::chrono::seconds keepAliveTimeout,
                   std::chrono::milliseconds headerTimeout, HeaderLimits headerLimits)
    : tls_(tls), registry_(registry), keepAliveTimeout_(keepAliveTimeout), headerTimeout_(headerTimeout),
      headerLimits_(headerLimits) {}

bool Listener::process_and_close_socket(socket_t sock) {
    if (!registry_.add(sock)) {
        registry_.close(sock);
        return false;
    }
    const std::chrono::milliseconds readTimeout(read_timeout_sec_ * 1000 + read_timeout_usec_ / 1000);
    const std::chrono::milliseconds writeTimeout(write_timeout_sec_ * 1000 + write_timeout_usec_ / 1000);

    // The socket blocks; these bound a TLS handshake or a large write to a peer that went quiet.
    const timeval readLimit{static_cast<time_t>(readTimeout.count() / 1000),
                            static_cast<suseconds_t>(readTimeout.count() % 1000 * 1000)};
    const timeval writeLimit{static_cast<time_t>(writeTimeout.count() / 1000),
                             static_cast<suseconds_t>(writeTimeout.count() % 1000 * 1000)};
    setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &readLimit, sizeof readLimit);
    setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &writeLimit, sizeof writeLimit);
    // Headers and body go out in separate writes; without this the body can wait for a delayed ACK.
    const int yes = 1;
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);

    std::unique_ptr<SSL, SslFree> ssl;
    if (tls_) {
        ssl.reset(SSL_new(tls_));
        if (!ssl || SSL_set_fd(ssl.get(), sock) != 1 || SSL_accept(ssl.get()) != 1) {
            registry_.close(sock);
            return false;
        }
    }

    ConnectionStream stream(sock, ssl.get(), readTimeout, writeTimeout, headerLimits_);
    bool ok = true;
    size_t remaining = keep_alive_max_count_;
    // Between requests a connection waits up to the keep-alive timeout; stop() shuts the socket
    // down, which ends that wait at once.
    while (remaining > 0 && svr_sock_ != INVALID_SOCKET &&
           (stream.buffered() || waitFor(sock, POLLIN, keepAliveTimeout_))) {
        --remaining;
        // From the first byte of the request on, its header must arrive whole within the header timeout.
        stream.expectHeader(headerTimeout_);
        bool closed = false;
        ok = process_request(stream, remaining == 0, closed, [&](httplib::Request& req) {
            req.ssl = ssl.get();
            stream.restoreLongHeaderLines(req.headers);
            // The library would cut a scripted answer down to the requested Range a second time;
            // the script alone decides what a ranged request gets.
            req.ranges.clear();
        });
        if (registry_.takeCloseAfterAnswer()) {
            // The answer went out before the request's body was read (it was refused): what follows on the
            // connection is that body, not a next request.
            lingerThenClose(sock);
            ok = false;
            break;
        }
        if (!ok || closed || stream.headerRefused()) {
            break;
        }
    }
    if (ssl && ok) {
        SSL_shutdown(ssl.get());
    }
    ssl.reset();
    registry_.close(sock);
    return ok;
}

} // namespace devserver
