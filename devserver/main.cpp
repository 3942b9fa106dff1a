// devserver [--port N] [--ca-out FILE] [--log FILE] [--log-body-limit BYTES] [--kit-analytics JSON]
// [--faults SEED:RATE]: serves the back ends on 127.0.0.1 until SIGINT or SIGTERM (SIGUSR1 ends the faults).
// --help and --version answer without serving.

#include "devserver/DefaultRoutes.hpp"
#include "devserver/Faults.hpp"
#include "devserver/KitHostRoutes.hpp"
#include "devserver/Server.hpp"

#include <fcntl.h>
#include <getopt.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr const char* kUsage =
    "usage: devserver [--port N] [--ca-out FILE] [--log FILE] [--log-body-limit BYTES] [--kit-analytics JSON]\n"
    "                 [--faults SEED:RATE]\n"
    "       devserver --help | --version\n"
    "Serves the portal and the services' back ends over HTTPS on 127.0.0.1 until SIGINT or SIGTERM.\n"
    "  --port N        the port (default 8443; 0 picks a free one); prints \"listening on 127.0.0.1:N\"\n"
    "  --ca-out FILE   writes the CA certificate (PEM) that signs the *.example.test certificate\n"
    "  --log FILE      appends one JSON object per request received\n"
    "  --log-body-limit BYTES\n"
    "                  bodies up to BYTES are logged whole, larger ones as their size and SHA-256 (default 4096)\n"
    "  --kit-analytics JSON\n"
    "                  members put over the \"analytics\" section of the kit host's settings, for example\n"
    "                  '{\"sampling_rate\":10,\"flush_interval_secs\":60,\"max_byte_size_per_file\":2000}'\n"
    "  --faults SEED:RATE\n"
    "                  sheds load: a share RATE (0 to 1) of each route's requests, drawn from SEED, is answered\n"
    "                  503 or 429 (Retry-After none, seconds, an HTTP date, negative or huge), dropped or slowly;\n"
    "                  the log names each one under \"fault\". SIGUSR1 ends the faults and prints \"faults ended\"\n"
    "Request bodies of more than 16 MiB are answered 413, headers of more than 64 KiB or 100 lines 431.\n";

int usage(const std::string& problem) {
    std::cerr << "devserver: " << problem << "\n" << kUsage;
    return 2;
}

bool parseNumber(const std::string& text, size_t maxDigits, uint64_t& number) {
    if (text.empty() || text.size() > maxDigits || text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    number = std::stoull(text);
    return true;
}

bool parsePort(const std::string& text, int& port) {
    uint64_t number = 0;
    if (!parseNumber(text, 5, number) || number > 65535) {
        return false;
    }
    port = static_cast<int>(number);
    return true;
}

// What was written to standard output reached it; else says so, as the standard tools do.
int finishOutput(int status) {
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        const int err = errno;
        std::fprintf(stderr, "devserver: cannot write to standard output: %s\n", std::strerror(err));
        return status == 0 ? 1 : status;
    }
    return status;
}

// Writes the CA certificate; the reason when it cannot. As with the log, the open does not wait for a pipe's
// reader, which would hold the start up for good.
std::optional<std::string> writeCaFile(const std::string& path, const std::string& pem) {
    if (pem.empty()) {
        return "no CA certificate was made";
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0644);
    if (fd < 0) {
        return errno == ENXIO ? std::string("it is a pipe that nobody reads") : std::string(std::strerror(errno));
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    std::optional<std::string> problem;
    for (size_t written = 0; written < pem.size() && !problem;) {
        const ssize_t n = ::write(fd, pem.data() + written, pem.size() - written);
        if (n > 0) {
            written += static_cast<size_t>(n);
        } else if (n == 0 || errno != EINTR) {
            problem = n == 0 ? std::string("the write took nothing") : std::string(std::strerror(errno));
        }
    }
    if (::close(fd) != 0 && !problem) {
        problem = std::strerror(errno);
    }
    return problem;
}

} // namespace

int main(int argc, char** argv) {
    devserver::Options options;
    options.port = 8443;
    // The wildcard covers one label under example.test; naming every served host also covers deeper ones
    // such as the portal's sub-domain.
    options.extraNames = devserver::servedHosts();
    std::string caOut;
    std::vector<std::string> kitAnalytics;
    std::shared_ptr<devserver::Faults> faults;
    enum : int { kPort = 1000, kCaOut, kLog, kLogBodyLimit, kKitAnalytics, kVersion, kFaults };
    static const option longOptions[] = {
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, kVersion},
        {"port", required_argument, nullptr, kPort},
        {"ca-out", required_argument, nullptr, kCaOut},
        {"log", required_argument, nullptr, kLog},
        {"log-body-limit", required_argument, nullptr, kLogBodyLimit},
        {"kit-analytics", required_argument, nullptr, kKitAnalytics},
        {"faults", required_argument, nullptr, kFaults},
        {nullptr, 0, nullptr, 0},
    };
    opterr = 0;
    bool help = false;
    bool version = false;
    for (int at = optind, choice; (choice = getopt_long(argc, argv, ":h", longOptions, nullptr)) != -1;
         at = optind) {
        const std::string value = optarg ? optarg : "";
        switch (choice) {
        case 'h':
            help = true;
            break;
        case kVersion:
            version = true;
            break;
        case kPort:
            if (!parsePort(value, options.port)) {
                return usage("invalid port " + value);
            }
            break;
        case kCaOut:
            caOut = value;
            break;
        case kLog:
            options.logFile = value;
            break;
        case kLogBodyLimit:
            if (!parseNumber(value, 19, options.logBodyLimit)) {
                return usage("invalid --log-body-limit " + value + ": a number of bytes");
            }
            break;
        case kKitAnalytics:
            kitAnalytics.push_back(value);
            break;
        case kFaults: {
            std::string problem;
            const auto plan = devserver::parseFaultPlan(value, problem);
            if (!plan) {
                return usage(problem);
            }
            faults = std::make_shared<devserver::Faults>(*plan);
            break;
        }
        case ':':
            return usage(std::string(argv[optind - 1]) + " needs a value");
        default: {
            // Within a group of letters ("-xh") getopt has not moved past the element yet: argv[optind - 1]
            // would be the one before it, the program's own path for the first.
            const std::string element = argv[at];
            if (element.starts_with("--") || optopt <= 0 || optopt > 0x7f) {
                return usage("unknown argument " + element);
            }
            const std::string letter = {'-', static_cast<char>(optopt)};
            return usage("unknown argument " + letter + (element == letter ? "" : " (in " + element + ")"));
        }
        }
    }
    if (optind < argc) {
        return usage("unknown argument " + std::string(argv[optind]));
    }
    if (help) {
        std::fputs(kUsage, stdout);
        return finishOutput(0);
    }
    if (version) {
        std::fputs("devserver 1.0\n", stdout);
        return finishOutput(0);
    }

    // Blocked before any server thread exists, so every thread inherits the mask and the
    // signals wait for sigwait below.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    devserver::Server server;
    devserver::installDefaultRoutes(server);
    server.setFaults(faults);
    for (const auto& choices : kitAnalytics) {
        if (!devserver::kitHostService(server)->chooseAnalytics(choices)) {
            return usage("--kit-analytics needs a JSON object, not " + choices);
        }
    }
    if (!server.start(options)) {
        std::cerr << "devserver: " << server.error() << "\n";
        return 1;
    }
    if (!caOut.empty()) {
        if (auto problem = writeCaFile(caOut, server.caPem())) {
            std::cerr << "devserver: cannot write the CA certificate to " << caOut << ": " << *problem << "\n";
            return 1;
        }
    }
    std::printf("listening on 127.0.0.1:%d\n", server.port());
    if (finishOutput(0) != 0) {
        return 1; // whoever started it cannot learn the port
    }

    int received = 0;
    while (sigwait(&signals, &received) == 0 && received == SIGUSR1) {
        // The back end is sound again: whoever sent the signal learns so from the line.
        if (faults) {
            faults->end();
        }
        std::puts("faults ended");
        std::fflush(stdout);
    }
    // A signal ends the server within a second, whatever its connections are doing: stop() wakes and joins
    // them, and should one still hold out, the process ends without it. The log is written line by line
    // with no buffer of its own, so nothing logged is lost either way.
    std::mutex stopMutex;
    std::condition_variable stopped;
    bool done = false;
    std::thread stopper([&] {
        server.stop();
        {
            std::lock_guard lock(stopMutex);
            done = true;
        }
        stopped.notify_all();
    });
    std::unique_lock lock(stopMutex);
    if (!stopped.wait_for(lock, std::chrono::milliseconds(900), [&] { return done; })) {
        std::fprintf(stderr, "devserver: connections still busy at the signal were cut off\n");
        std::_Exit(0);
    }
    lock.unlock();
    stopper.join();
    return 0;
}
