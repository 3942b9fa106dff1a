// One launch that downloads into its session's folder in the app home's tmp and then waits to be killed, for
// tests of what a later launch does with what this one left: prints `folder=<its download folder>` once the
// first bytes are written, then blocks.
//
// download-helper --home DIR --url URL

#include "platform/dispatch/Backend.hpp"
#include "platform/dispatch/DispatchSemaphore.hpp"
#include "platform/foundation/AppHome.hpp"
#include "platform/net/URLSession.hpp"

#include <cstdio>
#include <memory>
#include <string>

namespace {

class FirstBytes : public plat::URLSessionDelegate {
public:
    bool respondsTo(std::string_view selector) const override {
        return selector == plat::URLSessionSelector::didWriteData;
    }
    void didWriteData(plat::URLSession&, const TaskPtr&, int64_t, int64_t, int64_t) override {
        written.signal();
    }
    plat::DispatchSemaphore written{0};
};

} // namespace

int main(int argc, char** argv) {
    std::string home;
    std::string url;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        if (arg == "--home") {
            home = argv[i + 1];
        } else if (arg == "--url") {
            url = argv[i + 1];
        } else {
            std::fprintf(stderr, "download-helper: unknown argument %s\n", arg.c_str());
            return 2;
        }
    }
    const auto parsed = plat::URL::parse(url);
    if (home.empty() || !parsed) {
        std::fprintf(stderr, "download-helper: --home DIR --url URL\n");
        return 2;
    }
    plat::Backend::select(plat::BackendKind::threaded);
    plat::AppHome::configure(home);
    auto delegate = std::make_shared<FirstBytes>();
    auto session = plat::URLSession::make(plat::URLSessionConfiguration::ephemeral(), delegate);
    session->downloadTask(plat::URLRequest(*parsed))->resume();
    if (!delegate->written.wait(20)) {
        std::fprintf(stderr, "download-helper: nothing was written\n");
        return 1;
    }
    std::printf("folder=%s\n", session->downloadFolder().c_str());
    std::fflush(stdout);
    plat::DispatchSemaphore(0).wait();
    return 0;
}
