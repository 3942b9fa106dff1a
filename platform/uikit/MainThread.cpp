/*
 * Reports UI calls made off the main thread. On the main thread it returns at once; elsewhere it
 * builds a message naming the API and either writes it to stderr and aborts, or sends it to the
 * device console.
 */
#include "platform/uikit/MainThread.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/dispatch/Backend.hpp"
#include "platform/dispatch/Thread.hpp"
#include "platform/foundation/Console.hpp"

namespace plat {

namespace {

bool mainThreadViolationsAreFatal() {
    // The variable is read once per process, so later changes to it have no effect; the virtual
    // backend makes violations fatal whatever it says.
    static const bool fatal = [] {
        const char* setting = std::getenv("PORTAL_MAIN_THREAD_CHECKER");
        return setting && std::strcmp(setting, "fatal") == 0;
    }();
    return fatal || Backend::isVirtual();
}

} // namespace

void requireMainThread(const char* api) {
    if (Thread::isMainThread()) {
        return;
    }
    const std::string message =
        std::string("Main Thread Checker: UI API called on a background thread: ") + api;
    if (mainThreadViolationsAreFatal()) {
        std::fprintf(stderr, "%s\n", message.c_str());
        std::abort();
    }
    printDevice(message);
}

} // namespace plat
