#pragma once
// Where a loopback server for a test or a benchmark runs: in a child process (forked before any thread
// exists, so that neither its allocator nor its threads share the client's process), or on a thread of this
// process. Either way the server writes its port to `portOut` (0 when it could not start) and closes it,
// then serves until `lifeIn` reads end of file, which comes when the host is destroyed.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <thread>

namespace plat::test {

class ServerHost {
public:
    using Serve = std::function<void(int portOut, int lifeIn)>;

    ServerHost() = default;
    ServerHost(const ServerHost&) = delete;
    ServerHost& operator=(const ServerHost&) = delete;

    // Forks; the child runs `serve` and ends. Returns false when the server did not start.
    bool startInChild(const Serve& serve) {
        if (!openPipes()) {
            return false;
        }
        child_ = ::fork();
        if (child_ < 0) {
            ::close(portPipe_[0]);
            ::close(portPipe_[1]);
            return false; // the life line's two ends close with the host
        }
        if (child_ == 0) {
            ::close(portPipe_[0]);
            ::close(lifeLine_);
            serve(portPipe_[1], lifeIn_);
            // The parent's exit handlers and buffers are not the child's to run.
            std::_Exit(0);
        }
        ::close(lifeIn_);
        lifeIn_ = -1;
        return readPort();
    }

    bool startOnThread(Serve serve) {
        if (!openPipes()) {
            return false;
        }
        thread_ = std::thread(
            [serve = std::move(serve), portOut = portPipe_[1], lifeIn = lifeIn_] { serve(portOut, lifeIn); });
        return readPort();
    }

    ~ServerHost() {
        if (lifeLine_ >= 0) {
            ::close(lifeLine_); // the server reads end of file and leaves
        }
        if (thread_.joinable()) {
            thread_.join();
        }
        if (lifeIn_ >= 0) {
            ::close(lifeIn_);
        }
        if (child_ > 0) {
            ::waitpid(child_, nullptr, 0);
        }
    }

    int port() const { return port_; }

private:
    bool openPipes() {
        int life[2];
        if (::pipe(portPipe_) != 0) {
            return false;
        }
        if (::pipe(life) != 0) {
            ::close(portPipe_[0]);
            ::close(portPipe_[1]);
            return false;
        }
        lifeIn_ = life[0];
        lifeLine_ = life[1];
        return true;
    }

    bool readPort() {
        int port = 0;
        if (child_ > 0) {
            ::close(portPipe_[1]); // the child's own copy: a child that ends without writing reads as 0
        }
        const bool got = ::read(portPipe_[0], &port, sizeof port) == static_cast<ssize_t>(sizeof port);
        ::close(portPipe_[0]);
        port_ = got ? port : 0;
        return port_ > 0;
    }

    int portPipe_[2] = {-1, -1};
    int lifeIn_ = -1;
    int lifeLine_ = -1;
    std::thread thread_;
    pid_t child_ = -1;
    int port_ = 0;
};

} // namespace plat::test
