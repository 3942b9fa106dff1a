#pragma once
// A loopback devserver in a child process, as a real back end is: in the benchmark's own process, the
// server's allocator (which returns memory to the system after every compressed reply) sent TLB-shootdown
// interrupts to every CPU running a thread of the process, the client's threads under test included, and
// charged the client for the server's housekeeping. Start it before any thread exists.

#include "devserver/Server.hpp"
#include "testing/ServerHost.hpp"

#include <csignal>
#include <cstdlib>
#include <functional>
#include <malloc.h>
#include <string>
#include <unistd.h>

namespace bench {

class ForkedServer {
public:
    // Forks; the child serves plain HTTP with the routes `setUp` adds until the parent ends. Returns false
    // when the child could not start.
    bool start(const std::function<void(devserver::Server&)>& setUp) {
        return host_.startInChild([&setUp](int portOut, int lifeIn) { serve(setUp, portOut, lifeIn); });
    }

    int port() const { return host_.port(); }

private:
    static void serve(const std::function<void(devserver::Server&)>& setUp, int portOut, int lifeIn) {
        keepHeapMemory();
        int port = 0;
        {
            devserver::Server server;
            devserver::Options options;
            options.tls = false;
            if (server.start(options)) {
                setUp(server);
                port = server.port();
            }
            (void)::write(portOut, &port, sizeof port);
            ::close(portOut);
            char byte;
            while (port > 0 && ::read(lifeIn, &byte, 1) > 0) {
            }
        }
    }

    // The server's allocator would hand freed memory back to the system between requests, and a server
    // that has served one side longer would have stopped doing so: the server costs every side the same
    // when it keeps what it took from the start.
    static void keepHeapMemory() {
        ::mallopt(M_TRIM_THRESHOLD, 1 << 30);
        ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
        ::mallopt(M_TOP_PAD, 64 << 20);
    }

    plat::test::ServerHost host_;
};

} // namespace bench
