/*
 * Installs a terminate handler that first flushes queued writes within a time bound. For a
 * platform exception it prints the exception's name and reason to stderr and aborts; any other
 * cause goes to the handler it replaced.
 */
#include "app/console/UncaughtException.hpp"

#include "platform/foundation/Error.hpp"
#include "platform/foundation/PendingWrites.hpp"
#include "platform/foundation/ProcessInfo.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>

namespace console {

namespace {

// The handler in place before installation; when none was set, abort alone ends the process.
std::terminate_handler gDefaultTerminate = nullptr;

[[noreturn]] void endOnUncaughtException() {
    // Bounded: the exception may have come from the very queue a writer waits for.
    plat::PendingWrites::writeAll(plat::sim::Process::kPendingWritesTimeout);
    if (auto current = std::current_exception()) {
        try {
            std::rethrow_exception(current);
        } catch (const plat::Exception& e) {
            // Flushes stdout first, so the app's printed lines come before the ending line.
            std::fflush(stdout);
            std::fprintf(stderr, "[device] the app terminated: uncaught exception %s: %s\n", e.name().c_str(),
                         e.reason().c_str());
            std::abort();
        } catch (...) {
        }
    }
    if (gDefaultTerminate) {
        gDefaultTerminate();
    }
    std::abort();
}

} // namespace

void installUncaughtExceptionEnd() {
    gDefaultTerminate = std::set_terminate(endOnUncaughtException);
}

} // namespace console
