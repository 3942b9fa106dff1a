/*
 * Implements the shared logger. One process-wide state holds the system-log client, its serial
 * queue, the version text and the distribution flag, and DVULoggerOpenClient fills it once through
 * DVULoggerSetUpOnce. Writers check the header's atomic flags on their own thread. writeLine
 * builds the line and hands it to the queue, which also applies filter changes and the
 * standard-error copy in the order they were made. A level change updates the atomic level at once
 * and the client's filter later, on the queue.
 */
#include "core/DVULogger.hpp"

#include "core/DVUAppEnvironmentUtil.hpp"
#include "deployment/Deployment.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/foundation/NeverDestroyed.hpp"
#include "platform/foundation/SystemLog.hpp"

#include <unistd.h>

#include <cstdlib>
#include <mutex>

namespace {

constexpr std::string_view kLoggerService = "[DVULogger]";

struct LoggerClient {
    std::once_flag once;
    // Written once by DVULoggerOpenClient; read only after `ready` was seen.
    std::shared_ptr<plat::SystemLogClient> client;
    plat::DispatchQueuePtr queue;
    // Points at the constant text given to DVULoggerSetVersion; empty until then.
    std::atomic<const char*> version{""};
    // Starts from the build setting; tests can change it.
    std::atomic<bool> distribution{deployment::kDistributionBuild};
};

LoggerClient& state() {
    static plat::NeverDestroyed<LoggerClient> s;
    return *s;
}

int filterUpTo(long level) {
    // A mask with one bit for each level from 0 up to level. Notice (5) gives (1<<6)-1 = 63, bits
    // 0 to 5.
    return static_cast<int>((1L << (level + 1)) - 1);
}

} // namespace

namespace dvu_detail {

void setUpOnceSlow() {
    DVULoggerSetUpOnce();
}

void writeLine(long level, std::string_view service, std::string_view code, const std::string& message) {
    auto& s = state();
    // The version is read for each line, so a later DVULoggerSetVersion affects only lines built
    // after it.
    std::string line = s.version.load(std::memory_order_relaxed);
    line += " - ";
    line += service;
    line += '[';
    line += code;
    line += "] ";
    line += message;
    // The task captures the client by value, which keeps it alive until the write runs in queue
    // order.
    s.queue->async([client = s.client, level, line = std::move(line)] {
        client->log(static_cast<int>(level), line);
    });
}

} // namespace dvu_detail

void DVULoggerSetUpOnce() {
    std::call_once(state().once, DVULoggerOpenClient);
}

void DVULoggerOpenClient() {
    auto& s = state();
    // strtol reads the leading major number, so "9.3.5" gives 9; a text without digits gives 0,
    // which counts as before 10.
    const long major = std::strtol(DVUAppEnvironmentUtil::systemVersion().c_str(), nullptr, 10);
    // Before system version 10 the device copied the logger's lines to standard error by itself.
    const std::uint32_t options = major < 10 ? plat::SystemLogClient::kOptionStandardError : 0;
    s.client = plat::SystemLogClient::open(std::nullopt, "com.razoza.utilities.logger", options);
    // Starts at Notice, so the client filters Info and Debug lines as well as the flags do.
    s.client->setFilter(filterUpTo(DVULoggerLevelNotice));
    s.queue = plat::DispatchQueue::makeSerial(
        "DVULoggingClientQueue", {.target = plat::DispatchQueue::global(plat::QueuePriority::background)});
    auto& flags = dvu_detail::loggerFlags();
    flags.level.store(DVULoggerLevelNotice, std::memory_order_relaxed);
    // ready is stored last with release ordering, so a thread that sees it with acquire in
    // shouldWrite also sees the client and queue.
    flags.ready.store(true, std::memory_order_release);
}

void DVULoggerCopyToStandardError() {
    DVULoggerSetUpOnce();
    // Queued like every other system-log call, so lines already on their way keep their place.
    state().queue->async([client = state().client] { client->addLogFile(STDERR_FILENO); });
}

void DVULoggerEnableDebugMode() {
    // Refused in a distribution build without any log line.
    if (DVULoggerIsDistributionBuild()) {
        return;
    }
    DVULoggerSetUpOnce();
    dvu_detail::loggerFlags().debugMode.store(true, std::memory_order_relaxed);
    DVULoggerChangeLevel(DVULoggerLevelDebug);
}

void DVULoggerChangeLevel(long level) {
    // The valid range is Error (3) to Debug (7); for example, 8 is logged as I-COR000023 and
    // ignored.
    if (level < DVULoggerLevelError || level > DVULoggerLevelDebug) {
        DVULoggerWriteError(kLoggerService, false, "I-COR000023", "Invalid logger level, %ld", level);
        return;
    }
    DVULoggerSetUpOnce();
    // In a distribution build, Notice and higher are refused without a log line, while Error and
    // Warning still apply.
    if (level >= DVULoggerLevelNotice && DVULoggerIsDistributionBuild()) {
        return;
    }
    auto& s = state();
    dvu_detail::loggerFlags().level.store(level, std::memory_order_relaxed);
    // The client's filter changes on the queue, after the lines already queued.
    s.queue->async([client = s.client, mask = filterUpTo(level)] { client->setFilter(mask); });
}

bool DVULoggerIsLoggable(long level) {
    DVULoggerSetUpOnce();
    auto& flags = dvu_detail::loggerFlags();
    return level <= flags.level.load(std::memory_order_relaxed) ||
           flags.debugMode.load(std::memory_order_relaxed);
}

void DVULoggerSetVersion(const char* version) {
    // A null pointer becomes empty text.
    state().version.store(version ? version : "", std::memory_order_relaxed);
}

bool DVULoggerIsDistributionBuild() {
    return state().distribution.load(std::memory_order_relaxed);
}

namespace dvu::sim {

void setDistributionBuild(bool distribution) {
    state().distribution.store(distribution, std::memory_order_relaxed);
}

} // namespace dvu::sim

std::string DVULoggerMessageCode(std::string_view area, long number) {
    // %06ld pads the number to six digits; a number above 999999 prints all its digits.
    return plat::format("I-%@%06ld", std::string(area), number);
}
