/*
 * Holds the process-wide facts behind ProcessInfo and the sim::Process controls that tests use to
 * change them, all in one lazily created State guarded by one mutex. Arguments are read from
 * /proc/self/cmdline once and cached until setArguments replaces them; the environment is the real
 * environ with an overlay of set or removed variables on top, and each overlay change bumps an
 * atomic generation readers can poll without locking. The operating system version and low-power
 * flag are simulated values. Activities move from a running map to a bounded history when ended,
 * and Process::end drains pending writes before exiting without destructors.
 */
#include "platform/foundation/ProcessInfo.hpp"

#include "platform/dispatch/Clock.hpp"
#include "platform/foundation/NeverDestroyed.hpp"
#include "platform/foundation/PendingWrites.hpp"
#include "platform/foundation/Sanitizers.hpp"
#include "platform/foundation/UUID.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>
#if defined(PLAT_ADDRESS_SANITIZER)
#include <sanitizer/lsan_interface.h>
#endif

extern char** environ;

namespace plat {
namespace {

struct State {
    std::mutex mutex;
    std::optional<std::vector<std::string>> arguments;
    // A value of none hides the variable even when the real environment has it. std::less<> lets
    // lookups take a string_view without building a string.
    std::map<std::string, std::optional<std::string>, std::less<>> overlay;
    // Bumped with release order after each overlay change, read without the mutex.
    std::atomic<std::uint64_t> overlayGeneration{0};
    std::optional<std::string> processName;
    OperatingSystemVersion osVersion{12, 4, 0};
    bool lowPower = false;
    // Starts at 1, so no activity token is 0.
    std::uint64_t nextActivity = 1;
    // Every logged event begins and ends activities: only the running ones and a short history of ended
    // ones are kept, so the bookkeeping stays the same size however long the process runs.
    std::map<std::uint64_t, sim::Process::Activity> runningActivities;
    std::deque<sim::Process::Activity> endedActivities; // oldest first
    std::uint64_t uniqueCounter = 0;
};

State& state() {
    static NeverDestroyed<State> s;
    return *s;
}

// Entries in /proc/self/cmdline are separated by NUL bytes, each ending in one: "a\0\0b\0" gives
// "a", "" and "b". A last entry without its NUL is still kept, and an unreadable file gives no
// arguments.
std::vector<std::string> readCommandLine() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < all.size()) {
        std::size_t end = all.find('\0', start);
        if (end == std::string::npos)
            end = all.size();
        out.emplace_back(all.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

} // namespace

// 12.4.0 prints as "12.4" and 12.4.1 as "12.4.1": a zero patch is left out, a zero minor is not.
std::string OperatingSystemVersion::text() const {
    std::string s = std::to_string(majorVersion) + "." + std::to_string(minorVersion);
    if (patchVersion != 0)
        s += "." + std::to_string(patchVersion);
    return s;
}

std::optional<OperatingSystemVersion> OperatingSystemVersion::parse(std::string_view text) {
    std::int64_t parts[3] = {0, 0, 0};
    int count = 0;
    const char* p = text.data();
    const char* end = text.data() + text.size();
    while (true) {
        if (count == 3 || p == end || *p < '0' || *p > '9')
            return std::nullopt;
        auto [next, ec] = std::from_chars(p, end, parts[count]);
        if (ec != std::errc())
            return std::nullopt;
        ++count;
        p = next;
        if (p == end)
            break;
        if (*p != '.')
            return std::nullopt;
        ++p;
    }
    return OperatingSystemVersion{parts[0], parts[1], parts[2]};
}

ProcessInfo& ProcessInfo::processInfo() {
    static NeverDestroyed<ProcessInfo> info;
    return *info;
}

std::vector<std::string> ProcessInfo::arguments() const {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    // Read on first use under the lock, so concurrent first calls read the file once.
    if (!s.arguments)
        s.arguments = readCommandLine();
    return *s.arguments;
}

bool ProcessInfo::hasArgument(std::string_view argument) const {
    const auto all = arguments();
    // argv[0] is skipped: with only it present the answer is false.
    return all.size() > 1 && std::find(all.begin() + 1, all.end(), argument) != all.end();
}

std::map<std::string, std::string> ProcessInfo::environment() const {
    std::map<std::string, std::string> env;
    // environ is walked without the lock; an entry with no '=' is dropped.
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        auto eq = entry.find('=');
        if (eq != std::string_view::npos)
            env.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
    auto& s = state();
    std::lock_guard lock(s.mutex);
    // Applied after the real variables so the overlay wins; a none entry removes the variable.
    for (const auto& [name, value] : s.overlay) {
        if (value)
            env[name] = *value;
        else
            env.erase(name);
    }
    return env;
}

std::optional<std::string> ProcessInfo::environmentValue(std::string_view name) const {
    auto& s = state();
    {
        std::lock_guard lock(s.mutex);
        auto it = s.overlay.find(name);
        // An overlay entry answers even when it is none, so a variable the overlay removed reads
        // as unset without consulting getenv.
        if (it != s.overlay.end())
            return it->second;
    }
    // getenv needs a NUL-terminated name, hence the copy.
    const char* v = ::getenv(std::string(name).c_str());
    return v ? std::optional<std::string>(v) : std::nullopt;
}

std::uint64_t ProcessInfo::environmentOverlayGeneration() const {
    // Acquire pairs with the release increments in setEnvironment and clearEnvironmentOverlay, so
    // a changed number tells a caller that environment answers may have changed.
    return state().overlayGeneration.load(std::memory_order_acquire);
}

std::string ProcessInfo::processName() const {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    // program_invocation_short_name is glibc's base name of argv[0]; setProcessName overrides it.
    return s.processName ? *s.processName : std::string(program_invocation_short_name);
}

void ProcessInfo::setProcessName(std::string name) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.processName = std::move(name);
}

int ProcessInfo::processIdentifier() const {
    return static_cast<int>(::getpid());
}

std::string ProcessInfo::globallyUniqueString() const {
    auto& s = state();
    std::uint64_t n;
    {
        std::lock_guard lock(s.mutex);
        // The counter is bumped under the lock, so two calls in one process never get the same
        // tail.
        n = ++s.uniqueCounter;
    }
    char tail[64];
    // The tail is the pid in decimal and the counter as 16 uppercase hex digits: pid 4242 and the
    // first call give "-4242-0000000000000001".
    std::snprintf(tail, sizeof tail, "-%d-%016llX", processIdentifier(), static_cast<unsigned long long>(n));
    return UUID::random().uuidString() + tail;
}

OperatingSystemVersion ProcessInfo::operatingSystemVersion() const {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    return s.osVersion;
}

std::string ProcessInfo::operatingSystemVersionString() const {
    return "Version " + operatingSystemVersion().text();
}

bool ProcessInfo::isOperatingSystemAtLeast(const OperatingSystemVersion& version) const {
    return operatingSystemVersion() >= version;
}

unsigned ProcessInfo::processorCount() const {
    unsigned n = std::thread::hardware_concurrency();
    // hardware_concurrency answers 0 when it cannot tell; at least 1 is reported.
    return n == 0 ? 1 : n;
}

std::uint64_t ProcessInfo::physicalMemory() const {
    long pages = ::sysconf(_SC_PHYS_PAGES);
    long size = ::sysconf(_SC_PAGE_SIZE);
    // Either sysconf query failing gives 0 rather than a product of failed values.
    if (pages <= 0 || size <= 0)
        return 0;
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(size);
}

double ProcessInfo::systemUptime() const {
    return Clock::uptime();
}

bool ProcessInfo::isLowPowerModeEnabled() const {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    return s.lowPower;
}

std::uint64_t ProcessInfo::beginActivity(std::uint64_t options, std::string reason) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    std::uint64_t token = s.nextActivity++;
    // Stored with ended false; the token is handed back for endActivity.
    s.runningActivities.emplace(token, sim::Process::Activity{token, options, std::move(reason), false});
    return token;
}

void ProcessInfo::endActivity(std::uint64_t token) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    const auto it = s.runningActivities.find(token);
    // An unknown token, or one already ended, is ignored, so ending twice has no effect.
    if (it == s.runningActivities.end())
        return;
    it->second.ended = true;
    s.endedActivities.push_back(std::move(it->second));
    s.runningActivities.erase(it);
    // Bounds the history to kEndedActivityHistory by dropping the oldest: with a limit of N, the
    // N+1st ended activity pushes out the first.
    if (s.endedActivities.size() > sim::Process::kEndedActivityHistory)
        s.endedActivities.pop_front();
}

namespace sim {

void Process::setArguments(std::vector<std::string> arguments) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.arguments = std::move(arguments);
}

void Process::setEnvironment(std::string name, std::optional<std::string> value) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.overlay[std::move(name)] = std::move(value);
    s.overlayGeneration.fetch_add(1, std::memory_order_release);
}

void Process::clearEnvironmentOverlay() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.overlay.clear();
    s.overlayGeneration.fetch_add(1, std::memory_order_release);
}

void Process::setOperatingSystemVersion(OperatingSystemVersion version) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.osVersion = version;
}

void Process::setLowPowerMode(bool enabled) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.lowPower = enabled;
}

std::vector<Process::Activity> Process::activities() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    std::vector<Activity> all(s.endedActivities.begin(), s.endedActivities.end());
    for (const auto& [token, activity] : s.runningActivities)
        all.push_back(activity);
    // Ended and running activities come from separate containers; sorting by token puts them back
    // in the order they began.
    std::sort(all.begin(), all.end(), [](const Activity& a, const Activity& b) { return a.token < b.token; });
    return all;
}

void Process::end(int status) {
    // std::_Exit below runs no atexit handlers, static destructors or stdio flushing, so pending
    // writes are drained (bounded by kPendingWritesTimeout) and stdout and stderr flushed first.
    PendingWrites::writeAll(kPendingWritesTimeout);
    std::fflush(stdout);
    std::fflush(stderr);
#if defined(PLAT_ADDRESS_SANITIZER)
    // The leak check LeakSanitizer would run at normal exit is run here by hand, since _Exit skips
    // it.
    __lsan_do_leak_check();
#endif
    std::_Exit(status);
}

} // namespace sim
} // namespace plat
