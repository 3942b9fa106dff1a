// The gtest main of every test program, built twice: on the virtual dispatch backend (the default)
// and on the threaded one (REAL_THREADS programs). Either way the test body runs on the main thread.

#include "platform/dispatch/Backend.hpp"
#include "platform/runtime/Contract.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#ifndef PORTAL_TEST_BACKEND_VIRTUAL
#error "PORTAL_TEST_BACKEND_VIRTUAL must be 1 or 0"
#endif

namespace {

// No test may touch the user's own app home: unless a test configures a home of its own, the default app
// home of a test process (and of the programs it starts) is a private temporary folder, removed at the end.
// A death test's process runs this program again and dies without removing anything: it keeps the home its
// parent made, which it finds in its environment, instead of leaving one of its own behind.
class ScratchHome {
public:
    explicit ScratchHome(bool inherited) {
        if (inherited && std::getenv("PORTAL_APP_HOME")) {
            return;
        }
        const char* tmp = std::getenv("TMPDIR");
        std::string base = (tmp && *tmp ? std::string(tmp) : std::string("/tmp")) + "/portal-test-home-XXXXXX";
        if (::mkdtemp(base.data())) {
            root_ = base;
            ::setenv("PORTAL_APP_HOME", (root_ + "/home").c_str(), 1);
        }
    }
    ~ScratchHome() {
        std::error_code ec;
        if (!root_.empty())
            std::filesystem::remove_all(root_, ec);
    }
    ScratchHome(const ScratchHome&) = delete;
    ScratchHome& operator=(const ScratchHome&) = delete;

private:
    std::string root_;
};

bool isDeathTestProcess(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]).starts_with("--gtest_internal_run_death_test")) {
            return true;
        }
    }
    return false;
}

} // namespace

int main(int argc, char** argv) {
    ScratchHome home(isDeathTestProcess(argc, argv));
    // A UI call off the main thread ends the test (and any program the test starts) instead of a warning.
    ::setenv("PORTAL_MAIN_THREAD_CHECKER", "fatal", 1);
    plat::Backend::select(PORTAL_TEST_BACKEND_VIRTUAL ? plat::BackendKind::virtualTime
                                                      : plat::BackendKind::threaded);
    // Death tests re-run the program rather than fork it, since queues may own threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ::testing::InitGoogleTest(&argc, argv);
    // A client that finds a method of another under the right name but with another signature is a porting
    // fault that would otherwise pass as "not there": it fails the running test.
    plat::rt::setSignatureMismatchHandler([](const std::string& report) { ADD_FAILURE() << report; });
    return RUN_ALL_TESTS();
}
