/*
 * Logs leveled messages with context values for the monitor, writing console lines and keeping one
 * sampled warning or error per period in a separate user-defaults suite. For each call,
 * logWithLevel_contexts may first hand the call to a process-wide test observer. A loggable level
 * renders a line and queues it to the logger. A monitorable level builds a key and a coarse
 * context string and queues an update of DMSMonitoringSampledData, which keeps a count and one
 * randomly chosen message and is saved after every change. Every use of the sampler runs on one
 * serial queue; the constructor queues migration and loading there first, and the destructor
 * drains it.
 */
#include "measurement/engine/DMSMonitor.hpp"

#include "core/DVULogger.hpp"
#include "measurement/messages/DMSError.hpp"
#include "measurement/storage/DMSAEU.hpp"
#include "measurement/storage/DMSUserDefaults.hpp"
#include "platform/dispatch/Clock.hpp"
#include "platform/foundation/DamagedFile.hpp"
#include "platform/foundation/Date.hpp"
#include "platform/foundation/NeverDestroyed.hpp"
#include "platform/foundation/ProcessInfo.hpp"
#include "platform/foundation/Random.hpp"

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <limits>
#include <sstream>

namespace {

// One slot for the whole process, shared by every monitor; the mutex guards the observer.
struct DMSMonitorObserverSlot {
    std::mutex mutex;
    DMSMonitor::Observer observer;
};

DMSMonitorObserverSlot& dmsMonitorObserverSlot() {
    static plat::NeverDestroyed<DMSMonitorObserverSlot> slot;
    return *slot;
}

// For example, 1000 and 9999 give "1000...9999".
std::string dmsMonitorFormatRange(int64_t low, int64_t high) {
    char text[64];
    std::snprintf(text, sizeof text, "%" PRId64 "...%" PRId64, low, high);
    return text;
}

// The decimal magnitude of a number as "low...high", computed in unsigned arithmetic so that neither 10^18
// and above nor the most negative integer overflows; the ends are capped at the 64-bit limits.
std::string dmsMonitorEncodedNumber(const plat::Value& number) {
    constexpr uint64_t kMaxPositive = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    bool negative = false;
    uint64_t magnitude = 0;
    // Unsigned values keep their full magnitude, even above the largest signed integer.
    if (number.kind() == plat::Value::Kind::UInt) {
        magnitude = number.asUInt64();
    } else {
        int64_t v = number.integerValue();
        // Small numbers are shown exactly, e.g. 42 gives "42".
        if (v >= -99 && v <= 99) {
            return std::to_string(v);
        }
        negative = v < 0;
        // Negating -(v + 1) cannot overflow: for v = -2^63 it gives 2^63 - 1, and adding one
        // yields 2^63.
        magnitude = negative ? static_cast<uint64_t>(-(v + 1)) + 1 : static_cast<uint64_t>(v);
    }
    // d becomes the largest power of ten not above the magnitude: 4567 gives d = 1000.
    uint64_t d = 1;
    while (magnitude / d >= 10) {
        d *= 10;
    }
    // 10d - 1, or none when 10d leaves the unsigned range.
    bool tenDFits = d <= std::numeric_limits<uint64_t>::max() / 10;
    uint64_t tenDMinusOne = tenDFits ? d * 10 - 1 : std::numeric_limits<uint64_t>::max();
    // 4567 gives "1000...9999". The largest unsigned value gives d = 10^19, where 10d no longer
    // fits, so both ends are capped at the 64-bit signed maximum.
    if (!negative) {
        int64_t low = static_cast<int64_t>(std::min(d, kMaxPositive));
        int64_t high = static_cast<int64_t>(std::min(tenDMinusOne, kMaxPositive));
        return dmsMonitorFormatRange(low, high);
    }
    // 1 - 10d = -(10d - 1); its most negative representable value is -(2^63).
    int64_t low = tenDMinusOne > kMaxPositive ? std::numeric_limits<int64_t>::min()
                                              : -static_cast<int64_t>(tenDMinusOne);
    // -4567 gives "-9999...-1000". -2^63 gives d = 10^18 and 10d - 1 above the signed maximum, so
    // the result is "-9223372036854775808...-1000000000000000000".
    int64_t high = d > kMaxPositive ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(d);
    return dmsMonitorFormatRange(low, high);
}

std::optional<std::string> dmsMonitorInnermostSymbol(const DMSExceptionInfo& exception) {
    const auto& lines = exception.callStackSymbols;
    // The first two lines are never searched, so a stack of two lines or fewer has no symbol.
    if (lines.size() <= 2) {
        return std::nullopt;
    }
    for (size_t i = 2; i < lines.size(); ++i) {
        std::istringstream words(lines[i]);
        std::vector<std::string> pieces;
        for (std::string piece; words >> piece;) {
            pieces.push_back(piece);
        }
        if (pieces.size() <= 4) {
            continue;
        }
        // The line is split on whitespace and needs at least five words. "3 Lib 0x1 DMSFoo + 12"
        // yields "DMSFoo"; when word five is not "+", words four and five are joined with a space.
        std::string candidate = pieces[4] == "+" ? pieces[3] : pieces[3] + " " + pieces[4];
        std::string folded = candidate;
        std::transform(folded.begin(), folded.end(), folded.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        // The first candidate containing "dms", in any case, is returned.
        if (folded.find("dms") != std::string::npos) {
            return candidate;
        }
    }
    return std::nullopt;
}

// Full text of one context for a console line: an exception as "symbol: description" when a symbol
// is found, otherwise its description; an error's description; a null value as "(nil)".
std::string dmsMonitorRenderedContext(const DMSLogContext& context) {
    if (const auto* exception = std::get_if<DMSExceptionInfo>(&context)) {
        if (auto symbol = dmsMonitorInnermostSymbol(*exception)) {
            return *symbol + ": " + exception->description();
        }
        return exception->description();
    }
    if (const auto* error = std::get_if<plat::Error>(&context)) {
        return error->description();
    }
    const auto& value = std::get<plat::Value>(context);
    return value.isNull() ? std::string("(nil)") : value.description();
}

} // namespace

// Written together with the slot's observer and under its mutex, so it tells whether an observer
// is set without taking the lock.
std::atomic<bool> DMSMonitor::observerInstalled_{false};

// MARK: - Console lines

void DMSASLLogger::logMessage(const std::string& message, const std::string& logTag, int64_t messageCode,
                              int64_t logLevel) {
    // The message is used as a format: a "%" of its own must come out as it is.
    std::string escaped;
    escaped.reserve(message.size());
    for (char c : message) {
        escaped += c;
        if (c == '%') {
            escaped += '%';
        }
    }
    DVULoggerWriteMessage(DVULoggerLevelFromLogLevel(logLevel), logTag, logLevel == 7, messageCodeText(messageCode),
                          escaped);
}

std::string DMSASLLogger::messageCodeText(int64_t messageCode) {
    // The code is formatted by the console logger under the "ACS" prefix.
    return DVULoggerMessageCode("ACS", static_cast<long>(messageCode));
}

// MARK: - Sampled data

DMSMonitoringSampledData::DMSMonitoringSampledData(const std::optional<plat::Value>& entry) {
    // A missing or invalid entry leaves the sampler empty, so the next message starts a new one.
    if (entry && isValidUserDefaultsArrayEntry(*entry)) {
        entry_ = entry->asArray();
    }
}

bool DMSMonitoringSampledData::isValidUserDefaultsArrayEntry(const plat::Value& entry) {
    const plat::Array* array = entry.ifArray();
    // The layout is that of sampledDataEntryWithKey: context, population, key and start time.
    if (!array || array->size() != 4 || !(*array)[0].isString() || !(*array)[2].isString() ||
        !(*array)[3].isDate()) {
        return false;
    }
    // A population is a count of messages, at least the one that made the entry. Anything else (0, negative,
    // NaN, the largest integer a damaged file can hold) is no count this monitor stored: the next message
    // would overflow it or sample from an empty population.
    const plat::Value& population = (*array)[1];
    if (!population.isNumber() || population.kind() == plat::Value::Kind::UInt) {
        return false;
    }
    const double asReal = population.doubleValue();
    // The entry's time is when its first message was counted: no clock wrote one at 1970 or past 2100, and
    // one there would never, or at once, fall due.
    return asReal >= 1 && asReal < 9.0e15 && population.integerValue() >= 1 &&
           !plat::storedTimeFault((*array)[3].asDate().timeIntervalSince1970(), DMSLatestStoredTime());
}

std::string DMSMonitoringSampledData::monitoringURLParamWithKey(const std::string& key, int64_t population,
                                                                const std::string& context) {
    // Population 3, key "1W_5:boom" and context "-,12" give "3:1W_5:boom:-,12"; an empty context
    // adds no trailing part.
    std::string param = std::to_string(population) + ":" + key;
    if (!context.empty()) {
        param += ":" + context;
    }
    return param;
}

plat::Array DMSMonitoringSampledData::sampledDataEntryWithKey(const std::string& key, plat::Date timestamp,
                                                              const std::string& context, int64_t population) {
    return plat::Array{plat::Value(context), plat::Value(population), plat::Value(key), plat::Value(timestamp)};
}

void DMSMonitoringSampledData::insertOrUpdateSampledDataWithKey(const std::string& key,
                                                                const std::string& encodedContext) {
    // The first message opens an entry dated now, with a population of one.
    if (!entry_) {
        entry_ = sampledDataEntryWithKey(key, plat::Date::now(), encodedContext, 1);
        return;
    }
    // With a population of n, the new message replaces the kept one when the draw is zero; the
    // third message replaces it with a chance of one in three. The bound is capped at UINT32_MAX.
    int64_t population = (*entry_)[1].integerValue() + 1;
    (*entry_)[1] = plat::Value(population);
    // Reservoir sampling of one: every counted message is equally likely to be the one kept.
    if (plat::Random::uniform(static_cast<uint32_t>(std::min<int64_t>(population, UINT32_MAX))) == 0) {
        (*entry_)[0] = plat::Value(encodedContext);
        (*entry_)[2] = plat::Value(key);
    }
}

std::optional<std::string> DMSMonitoringSampledData::monitoringDataForDispatchWithSamplePeriod(
    double samplePeriod, double lastSampledTimestamp) {
    double now = plat::Clock::now();
    if (entry_) {
        double start = (*entry_)[3].asDate().timeIntervalSince1970();
        // An entry is held until its start lies more than one sample period in the past. With a
        // period of 86400 and a start 3600 seconds ago, nothing is returned.
        if (!(start < now - samplePeriod)) {
            return std::nullopt;
        }
        std::string param = monitoringURLParamWithKey((*entry_)[2].asString(), (*entry_)[1].integerValue(),
                                                      (*entry_)[0].asString());
        // The drained entry is dropped, so the next message opens a new period.
        entry_.reset();
        return param;
    }
    // With nothing counted, "0:" reports an empty period. This happens only when a previous sample
    // time is given (above zero) and it differs from now by more than the period, in either
    // direction.
    if (lastSampledTimestamp > 0 && std::fabs(lastSampledTimestamp - now) > samplePeriod) {
        return std::string("0:");
    }
    return std::nullopt;
}

// MARK: - Monitor

DMSMonitor::DMSMonitor(int64_t libraryVersion) : DMSMonitor(6, std::make_shared<DMSASLLogger>(), libraryVersion) {}

DMSMonitor::DMSMonitor(int64_t logLevel, std::shared_ptr<DMSLogging> logger, int64_t libraryVersion)
    : logLevel_(logLevel), logger_(std::move(logger)), libraryVersion_(libraryVersion),
      queue_(plat::DispatchQueue::makeSerial(
          "DMSMonitorQueue", plat::QueueOptions{.target = plat::DispatchQueue::global(plat::QueuePriority::background)})),
      monitorDefaults_(std::make_unique<DMSUserDefaults>(std::string(kMonitorSuiteName))),
      sampledData_(std::make_unique<DMSMonitoringSampledData>(std::nullopt)) {
    // The queue is serial and this block is queued first, so every sample update queued by later
    // logging sees the loaded entry and never the empty placeholder.
    queue_->async([this] {
        migrateMonitoringData();
        loadSampledData();
    });
    // This runs on the calling thread and may log, which queues work behind the load.
    applyDebugModeFromLaunch();
}

DMSMonitor::~DMSMonitor() {
    // Queued console writes and sample updates still refer to this monitor.
    queue_->sync([] {});
}

void DMSMonitor::migrateMonitoringData() {
    auto& standard = DMSUserDefaults::standardUserDefaults();
    int64_t state = monitorDefaults_->integerForKey(kMigrationStateKey);
    // State 2 means done. State 1 is saved before the old entry is removed, so an interrupted run
    // resumes at the removal without copying again.
    if (state == 2) {
        return;
    }
    if (state == 0) {
        // An entry already in the suite is never overwritten by the old copy.
        if (!monitorDefaults_->objectForKey(kHealthMonitorKey)) {
            if (auto old = standard.arrayForKey(kHealthMonitorKey)) {
                monitorDefaults_->setObject(plat::Value(*old), kHealthMonitorKey);
            }
        }
        monitorDefaults_->setInteger(1, kMigrationStateKey);
        monitorDefaults_->synchronize();
    }
    standard.removeObjectForKey(kHealthMonitorKey);
    standard.synchronize();
    monitorDefaults_->setInteger(2, kMigrationStateKey);
    monitorDefaults_->synchronize();
}

void DMSMonitor::loadSampledData() {
    auto stored = monitorDefaults_->objectForKey(kHealthMonitorKey);
    if (stored && !DMSMonitoringSampledData::isValidUserDefaultsArrayEntry(*stored)) {
        // No entry this monitor stores: said, and sampling starts over.
        DMSReportDamagedValue(DMSPreferencesFilePath(kMonitorSuiteName), kHealthMonitorKey,
                              "no sampled message the monitor stores", "it starts over");
        monitorDefaults_->setObject(std::nullopt, kHealthMonitorKey);
        stored.reset();
    }
    // With nothing stored, the sampler starts empty.
    sampledData_ = std::make_unique<DMSMonitoringSampledData>(stored);
}

void DMSMonitor::saveSampledData() {
    auto entry = sampledData_->sampledData();
    // An empty sampler leaves no value under the key.
    monitorDefaults_->setObject(entry ? std::optional<plat::Value>(plat::Value(*entry)) : std::nullopt,
                                kHealthMonitorKey);
    monitorDefaults_->synchronize();
}

void DMSMonitor::applyDebugModeFromLaunch() {
    const auto& process = plat::ProcessInfo::processInfo();
    auto given = [&process](std::string_view argument) { return process.hasArgument(argument); };
    // Disabling arguments win over the stored flag, and the stored flag wins over enabling
    // arguments. With none of them, the level set by the constructor stays.
    if (given("-noAPMAnalyticsDebugEnabled") || given("-noDAVAnalyticsDebugEnabled") || given("-DAVDebugDisabled")) {
        setDebugModeEnabled(false);
    } else if (DMSUserDefaults::standardUserDefaults().boolForKey(kDebugModeKey)) {
        setDebugModeEnabled(true);
    } else if (given("-DMSAnalyticsDebugEnabled") || given("-DAVAnalyticsDebugEnabled") || given("-DAVDebugEnabled")) {
        setDebugModeEnabled(true);
    }
}

void DMSMonitor::setDebugModeEnabled(bool enabled) {
    auto& standard = DMSUserDefaults::standardUserDefaults();
    if (enabled) {
        // The flag is set before the message and cleared after it, so both messages are logged
        // while debug mode still reads as on.
        logLevel_.store(7);
        DVULoggerChangeLevel(DVULoggerLevelDebug);
        standard.setBool(true, kDebugModeKey);
        debugModeEnabled_.store(true);
        logWithLevel(7, 24000, "Debug mode is on");
    } else {
        logLevel_.store(6);
        DVULoggerChangeLevel(DVULoggerLevelNotice);
        standard.removeObjectForKey(kDebugModeKey);
        logWithLevel(7, 24001, "Debug mode is off");
        debugModeEnabled_.store(false);
    }
}

std::string DMSMonitor::logTag() const {
    // The tag is read by logging on any thread and can be replaced at any time.
    std::lock_guard lock(tagMutex_);
    return logTag_;
}

void DMSMonitor::setLogTag(std::string tag) {
    std::lock_guard lock(tagMutex_);
    logTag_ = std::move(tag);
}

void DMSMonitor::setObserverForTesting(Observer observer) {
    auto& slot = dmsMonitorObserverSlot();
    std::lock_guard lock(slot.mutex);
    // An empty observer clears the flag, so logging stops looking in the slot.
    observerInstalled_.store(static_cast<bool>(observer));
    slot.observer = std::move(observer);
}

void DMSMonitor::logWithLevel_contexts(int64_t level, int64_t code, std::optional<std::string_view> message,
                                       const DMSLogContexts& contexts) {
    if (observed()) {
        Observer observer;
        {
            auto& slot = dmsMonitorObserverSlot();
            std::lock_guard lock(slot.mutex);
            // The observer is copied and called outside the lock; an observer that logs or calls
            // setObserverForTesting would otherwise lock the non-recursive mutex twice.
            observer = slot.observer;
        }
        if (observer) {
            observer(level, code, message ? std::optional<std::string>(*message) : std::nullopt, contexts);
        }
    }
    bool loggable = isLoggableLevel(level);
    bool monitorable = isMonitorableLevel(level);
    if (loggable) {
        std::string text = stringWithLogMessage(message, level, contexts, encodeContexts());
        // The logger and the current tag are captured by value, so a later setLogTag does not
        // change lines already queued.
        queue_->async([logger = logger_, text = std::move(text), tag = logTag(), code, level] {
            logger->logMessage(text, tag, code, level);
        });
    }
    if (monitorable) {
        // Monitoring contexts are joined without spaces, and any text from
        // DMSMonitorContextFromErrors is appended after a comma.
        std::string encoded = encodedStringWithContextArray(contexts, false);
        std::string fromErrors = DMSMonitorContextFromErrors(contexts);
        if (!fromErrors.empty()) {
            encoded += "," + fromErrors;
        }
        // A nil message gives the same key as an empty one.
        std::string key = monitoringDataKeyWithMessage(message.value_or(""), level, libraryVersion_);
        // The block captures this; the destructor's drain keeps the monitor alive until it has
        // run.
        queue_->async([this, key = std::move(key), encoded = std::move(encoded)] {
            sampledData_->insertOrUpdateSampledDataWithKey(key, encoded);
            saveSampledData();
        });
    }
}

std::optional<std::string> DMSMonitor::monitoringDataForDispatchWithSamplePeriod(double samplePeriod,
                                                                                  double lastSampledTimestamp) {
    return queue_->sync([&]() -> std::optional<std::string> {
        auto result = sampledData_->monitoringDataForDispatchWithSamplePeriod(samplePeriod, lastSampledTimestamp);
        // The store is rewritten only when a result was returned and the sampler is now empty,
        // including the "0:" case.
        if (result && !sampledData_->sampledData()) {
            saveSampledData();
        }
        return result;
    });
}

void DMSMonitor::clearMonitoringData() {
    // Removes the debug flag and both copies of the entry, then reloads into an empty sampler. The
    // current level and debug flag in memory stay as they are.
    queue_->sync([this] {
        auto& standard = DMSUserDefaults::standardUserDefaults();
        standard.removeObjectForKey(kDebugModeKey);
        standard.removeObjectForKey(kHealthMonitorKey);
        monitorDefaults_->removeObjectForKey(kHealthMonitorKey);
        loadSampledData();
    });
}

std::optional<plat::Array> DMSMonitor::sampledData() {
    return queue_->sync([this] { return sampledData_->sampledData(); });
}

std::string DMSMonitor::logLevelDescriptionFromLogLevel(int64_t level) {
    // Levels 0–2 are errors, 3–5 warnings, 6 notice and 7 debug; any other level gives an empty
    // string.
    if (level >= 0 && level <= 2) {
        return "ERROR";
    }
    if (level >= 3 && level <= 5) {
        return "WARNING";
    }
    if (level == 6) {
        return "NOTICE";
    }
    if (level == 7) {
        return "DEBUG";
    }
    return {};
}

std::string DMSMonitor::encodedStringWithContextObject(const DMSLogContext& context) {
    // Monitoring text keeps no string content. An error domain "Net", the number 4567 and a string
    // give "Net,1000...9999,-". A null gives nothing and any other kind gives "?".
    if (const auto* exception = std::get_if<DMSExceptionInfo>(&context)) {
        return dmsMonitorInnermostSymbol(*exception).value_or("-");
    }
    if (const auto* error = std::get_if<plat::Error>(&context)) {
        return error->domain.empty() ? std::string("-") : error->domain;
    }
    const auto& value = std::get<plat::Value>(context);
    if (value.isNull()) {
        return {};
    }
    if (value.isString()) {
        return "-";
    }
    if (value.isNumber()) {
        return dmsMonitorEncodedNumber(value);
    }
    return "?";
}

std::string DMSMonitor::encodedStringWithContextArray(const DMSLogContexts& contexts, bool insertSpaces) {
    std::string joined;
    for (size_t i = 0; i < contexts.size(); ++i) {
        if (i > 0) {
            joined += insertSpaces ? ", " : ",";
        }
        joined += encodedStringWithContextObject(contexts[i]);
    }
    return joined;
}

std::string DMSMonitor::stringWithLogMessage(std::optional<std::string_view> message, int64_t /*level*/,
                                             const DMSLogContexts& contexts, bool encodeContexts) {
    // A nil message and an empty one are told apart in the line. The level is ignored.
    std::string text = !message ? std::string("(Message was nil)")
                       : message->empty() ? std::string("(Message was empty)")
                                          : std::string(*message);
    if (contexts.empty()) {
        return text;
    }
    text += ": ";
    if (encodeContexts) {
        return text + encodedStringWithContextArray(contexts, true);
    }
    for (size_t i = 0; i < contexts.size(); ++i) {
        if (i > 0) {
            text += ", ";
        }
        text += dmsMonitorRenderedContext(contexts[i]);
    }
    return text;
}

std::string DMSMonitor::lastAPMSymbolFromException(const DMSExceptionInfo& exception) {
    // With no "dms" symbol in the stack, the exception's name is used.
    return dmsMonitorInnermostSymbol(exception).value_or(exception.name);
}

std::string DMSMonitor::monitoringDataKeyWithMessage(std::string_view message, int64_t level,
                                                     int64_t libraryVersion) {
    // Level 3, version 5 and the message "boom" give "1W_5:boom"; levels outside 0–5 get '?'.
    char letter = level >= 0 && level <= 2 ? 'E' : level >= 3 && level <= 5 ? 'W' : '?';
    return std::string("1") + letter + "_" + std::to_string(libraryVersion) + ":" + std::string(message);
}
