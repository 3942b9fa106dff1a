#pragma once
// A benchmark's app home in a temporary folder, and what a paired network benchmark does once its servers
// run (they are forked first, while the process has no thread): the header probe `bench/run-paired` asks for
// (--print-headers=SIDE), or the benchmarks.

#include "bench/common/Checks.hpp"
#include "platform/foundation/AppHome.hpp"

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace bench {

// A fresh app home in a temporary folder, removed with the object.
class TemporaryAppHome {
public:
    TemporaryAppHome() {
        if (::mkdtemp(folder_)) {
            made_ = true;
            plat::AppHome::configure(std::string(folder_) + "/home");
            (void)plat::AppHome::createFolders();
        }
    }
    ~TemporaryAppHome() {
        if (made_) {
            std::error_code ignored;
            std::filesystem::remove_all(folder_, ignored);
        }
    }
    TemporaryAppHome(const TemporaryAppHome&) = delete;
    TemporaryAppHome& operator=(const TemporaryAppHome&) = delete;

    bool ok() const { return made_; }

private:
    char folder_[32] = "/tmp/portal-bench-XXXXXX";
    bool made_ = false;
};

inline int runPaired(int argc, char** argv, int (*printHeaders)(const std::string& side)) {
    const TemporaryAppHome home;
    if (!home.ok()) {
        return 1;
    }
    curl_global_init(CURL_GLOBAL_DEFAULT);
    if (const auto side = headerProbeSide(argc, argv); !side.empty()) {
        return printHeaders(side);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

} // namespace bench
