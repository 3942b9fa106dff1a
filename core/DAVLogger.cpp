/*
 * Sets up the core logger once per process: its version, an optional copy to standard error, and
 * debug mode, which launch arguments and a persisted user-defaults flag decide.
 */
#include "core/DAVLogger.hpp"

#include "platform/foundation/ProcessInfo.hpp"
#include "platform/foundation/UserDefaults.hpp"

#include <mutex>

namespace {

constexpr const char* kCoreVersion = "5.12.0";
constexpr std::string_view kDebugModeKey = "/razoza/vedudodu/debug_mode";

void setUp() {
    DVULoggerSetVersion(kCoreVersion);
    const auto& process = plat::ProcessInfo::processInfo();
    auto given = [&process](std::string_view a) { return process.hasArgument(a); };
    const bool forceStandardError = given("-DAVLoggerForceSTDERR");

    auto& defaults = plat::UserDefaults::standardUserDefaults();
    const bool stored = defaults.boolean(kDebugModeKey);
    bool debugMode = false;
    // -DAVDebugDisabled wins and clears the stored flag. Otherwise, a stored flag or
    // -DAVDebugEnabled turns debug mode on and persists it for later launches.
    if (given("-DAVDebugDisabled")) {
        defaults.remove(kDebugModeKey);
    } else if (stored || given("-DAVDebugEnabled")) {
        defaults.setBool(kDebugModeKey, true);
        debugMode = true;
    }

    DVULoggerSetUpOnce();
    if (forceStandardError) {
        DVULoggerCopyToStandardError();
    }
    if (debugMode) {
        DVULoggerEnableDebugMode();
    }
}

} // namespace

void DAVLoggerSetUpOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        setUp();
        // Release order publishes ready only after setUp has finished.
        dav_detail::coreLoggerFlag().ready.store(true, std::memory_order_release);
    });
}

void DAVLoggerChangeLevel(long level) {
    // Setup always happens before the first level change.
    DAVLoggerSetUpOnce();
    DVULoggerChangeLevel(level);
}
