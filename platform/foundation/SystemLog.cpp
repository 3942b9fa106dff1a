/*
 * Sends syslog-style lines from clients to one shared log file or, while a capture is on, to an
 * in-memory list instead. A SystemLogClient keeps an identity, a facility, a level mask and
 * whether to copy lines to standard error. log checks the level against the mask, then either
 * records the line in the process-wide capture or tags it, gives it a time prefix through
 * nslogLine and appends it to the file. The sim::SystemLog calls start, stop, read and clear that
 * capture under its mutex.
 */
#include "platform/foundation/SystemLog.hpp"

#include "platform/dispatch/Clock.hpp"
#include "platform/foundation/AppHome.hpp"
#include "platform/foundation/Console.hpp"
#include "platform/foundation/DamagedFile.hpp"
#include "platform/foundation/NeverDestroyed.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace plat {
namespace {

// Process-wide capture state: while capturing is set, every client's lines go into records and not
// to the file; the mutex guards both fields.
struct Capture {
    std::mutex mutex;
    bool capturing = false;
    std::vector<sim::SystemLogRecord> records;
};

// The function-local static is built on first use, so clients that log during static
// initialization still find it ready.
Capture& capture() {
    static NeverDestroyed<Capture> c;
    return *c;
}

// Indexed by the clamped level 0-7, so level 0 reads "Emergency" and level 7 reads "Debug".
constexpr std::string_view kLevelNames[] = {"Emergency", "Alert",  "Critical", "Error",
                                            "Warning",   "Notice", "Info",     "Debug"};

// One write with O_APPEND per line, so lines of several clients (and processes) never interleave.
void appendToFile(const std::string& line) {
    // Keeps writers in this process apart; the single O_APPEND write keeps lines from other
    // processes apart.
    static std::mutex fileMutex;
    std::lock_guard lock(fileMutex);
    // The path is worked out again for each line, and the file is opened and closed for each line.
    const std::string path = systemLogFilePath();
    const auto openLog = [&path] {
        return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    };
    int fd = openLog();
    // The folder is made with the first line. A file in its place (damage between launches) would lose every
    // line for good: it is set aside with one line.
    if (fd < 0 && (errno == ENOENT || errno == ENOTDIR) &&
        makeStateFolder("[device] system log", path.substr(0, path.rfind('/'))).ok()) {
        // Retried once, and only after the folder was made; any other open error, or a folder that
        // could not be made, drops the line.
        fd = openLog();
    }
    if (fd < 0) {
        return; // the log never fails its callers
    }
    const char* p = line.data();
    size_t left = line.size();
    // A short write goes on from where it stopped; an error or a zero-byte write gives up the rest
    // of the line instead of looping.
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n <= 0) {
            break;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    ::close(fd);
}

} // namespace

std::string systemLogFilePath() {
    return AppHome::deviceFolder() + "/SystemLog/system.log";
}

std::shared_ptr<SystemLogClient> SystemLogClient::open(std::optional<std::string> ident, std::string facility,
                                                       std::uint32_t options) {
    return std::make_shared<SystemLogClient>(std::move(ident), std::move(facility), options);
}

SystemLogClient::SystemLogClient(std::optional<std::string> ident, std::string facility, std::uint32_t options)
    : ident_(std::move(ident)), facility_(std::move(facility)),
      standardError_((options & kOptionStandardError) != 0) {}

int SystemLogClient::setFilter(int mask) {
    std::lock_guard lock(mutex_);
    return std::exchange(filter_, mask);
}

int SystemLogClient::filter() const {
    std::lock_guard lock(mutex_);
    return filter_;
}

bool SystemLogClient::addLogFile(int descriptor) {
    if (descriptor != STDERR_FILENO) {
        return false;
    }
    std::lock_guard lock(mutex_);
    standardError_ = true;
    return true;
}

bool SystemLogClient::copiesToStandardError() const {
    std::lock_guard lock(mutex_);
    return standardError_;
}

void SystemLogClient::log(int level, std::string_view text) {
    // Out-of-range levels are clamped, so 9 logs as Debug and -1 as Emergency. Bit `level` of the
    // mask must be set: mask 0x18 passes only Error (3) and Warning (4).
    level = std::clamp(level, 0, 7);
    if ((filter() & (1 << level)) == 0) {
        return;
    }
    // Read before the capture lock is taken, so the client's mutex and the capture mutex are never
    // held together.
    const bool toStandardError = copiesToStandardError();
    {
        auto& c = capture();
        std::lock_guard lock(c.mutex);
        if (c.capturing) {
            // A captured line keeps the bare text with its level and facility; no file line and no
            // standard-error copy are made.
            c.records.push_back({level, facility_, std::string(text), toStandardError});
            return;
        }
    }
    // Level 3, ident "app", facility "net" and text "down" give "<Error> app net: down"; without
    // an ident the facility follows the tag directly.
    std::string tagged = "<" + std::string(kLevelNames[level]) + "> " + (ident_ ? *ident_ + " " : "") +
                         facility_ + ": " + std::string(text);
    appendToFile(nslogLine(tagged, Clock::now()) + "\n");
    if (toStandardError) {
        // Standard error gets only the bare text, without the tag or the time.
        printStandardError(text);
    }
}

namespace sim {

void SystemLog::startCapture() {
    auto& c = capture();
    std::lock_guard lock(c.mutex);
    c.capturing = true;
    // Starting drops earlier records, so each capture begins empty.
    c.records.clear();
}

void SystemLog::stopCapture() {
    auto& c = capture();
    std::lock_guard lock(c.mutex);
    // Stopping keeps the records so records() and texts() can read them afterwards.
    c.capturing = false;
}

std::vector<SystemLogRecord> SystemLog::records() {
    auto& c = capture();
    std::lock_guard lock(c.mutex);
    // Returns a copy, so callers can go through it while clients keep logging.
    return c.records;
}

std::vector<std::string> SystemLog::texts() {
    std::vector<std::string> out;
    for (auto& r : records()) {
        out.push_back(r.text);
    }
    return out;
}

void SystemLog::clearCaptured() {
    auto& c = capture();
    std::lock_guard lock(c.mutex);
    c.records.clear();
}

} // namespace sim
} // namespace plat
