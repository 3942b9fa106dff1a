// The controller's event pipeline: the gates every event passes on the worker queue, the daily limits, and
// the raw-event storage bundling reads from. Three transactions per event (lifetime value, daily counts,
// storage), each all-or-nothing.

#include "measurement/audiences/DMSConditionalUserPropertyController.hpp"
#include "measurement/engine/DMSIdentity.hpp"
#include "measurement/engine/DMSLifetimeValueRecorder.hpp"
#include "measurement/engine/DMSMeasurement.hpp"
#include "measurement/engine/DMSMonitor.hpp"
#include "measurement/engine/DMSPersistedConfig.hpp"
#include "measurement/engine/DMSRemoteConfig.hpp"
#include "measurement/engine/DMSScheduler.hpp"
#include "measurement/engine/DMSSessionReporter.hpp"
#include "measurement/messages/DMSError.hpp"
#include "measurement/messages/DMSPBMessages.hpp"
#include "measurement/messages/DMSParameterChecks.hpp"
#include "measurement/storage/DMSAEU.hpp"
#include "measurement/storage/DMSCategories.hpp"
#include "measurement/storage/DMSDatabase.hpp"
#include "platform/dispatch/Clock.hpp"
#include "platform/foundation/Bundle.hpp"
#include "platform/uikit/UIApplication.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace {

// Wraps the name as a DMSObject so the log lines show its readable event name rather than the
// stored one.
plat::Value pipelineReadableName(const std::string& name) {
    return plat::Value(DMSReadableEventName(DMSObject(plat::Value(name))));
}

plat::Value pipelineReadableParameters(const DMSEvent& event) {
    return plat::Value(DMSReadableParametersDescription(event.parameters()));
}

// An empty error domain means no failure. A lookup that returns nothing with such an error means
// "not found", and the callers below treat that case as a new entry rather than an error.
bool pipelineFailed(const plat::Error& error) { return !error.domain.empty(); }

// No shared application counts as not active, so the background branches below then run.
bool pipelineAppIsActive() {
    auto application = DMSAEU::sharedApplication();
    return application && application->applicationState() == plat::UIApplicationState::active;
}

} // namespace

// ---- hand-over and the controller-wide gates ---------------------------------------------------------------

void DMSMeasurement::logEvent(const std::optional<DMSEvent>& event) {
    // A missing event is logged and dropped here. A present one is copied into the block and
    // handled later on the worker queue, so the caller never learns whether it was written.
    if (!event) {
        monitor().logWithLevel(4, 23048, "Attempted to log nil event");
        return;
    }
    scheduleBlock(__LINE__, [this, event = *event]() mutable { handleEventOnWorkerQueue(std::move(event)); });
}

// The gates run in a fixed order: enablement, safelist, background session handling,
// expired-session cleanup, the conditional user property pass, then the writes. The answer
// reflects only the main event's write; the writes of triggered events are not checked.
bool DMSMeasurement::handleEventOnWorkerQueue(DMSEvent event) {
    DMSScheduler::checkOnBackgroundThreadWithMethodName("handleEventOnWorkerQueue");
    auto& log = monitor();
    if (!isEnabled()) {
        log.logWithLevel(7, 23049, "Analytics is disabled. Event not logged");
        return true;
    }
    // An empty safelist lets every event through. A non-empty one drops every other name and tags
    // each kept event with "ga_safelisted" = 1.
    if (!safelistedEvents_.empty()) {
        if (std::find(safelistedEvents_.begin(), safelistedEvents_.end(), event.name()) == safelistedEvents_.end()) {
            log.logWithLevel(3, 23174, "Event dropped. Reason: not whitelisted. Event name, origin",
                             plat::Value(event.name()), plat::Value(event.origin()));
            return true;
        }
        event.mutableParameters().set("ga_safelisted", DMSValue::initWithInt64(1));
    }
    // This applies only with session background on and the app not active. An "extend_session"
    // value of exactly integer 1 starts a new session when the current one has expired and extends
    // it otherwise. Any other value, such as 2 or a string, only logs the warning.
    if (remoteConfig().sessionBackgroundEnabled() && !pipelineAppIsActive()) {
        if (const DMSValue* extend = event.parameters().find("extend_session")) {
            if (!(extend->isInt64() && extend->int64Value() == 1)) {
                log.logWithLevel(3, 23179,
                                 "extend_session is a reserved parameter. To extend or start a session in the "
                                 "background, set an event parameter {@'extend_session': @1}");
            } else if (auto sessions = sessionReporter(); sessions && sessions->isSessionExpired()) {
                reportSessionStartOnWorkerQueueWithTimestamp(plat::Clock::now());
            } else if (sessions) {
                sessions->extendSession();
            }
        }
    }
    // This runs whenever the app is not active and the session has expired, whether or not the
    // event carried "extend_session".
    if (auto sessions = sessionReporter(); sessions && database_ && !pipelineAppIsActive() &&
                                           sessions->isSessionExpired()) {
        removeExpiredSessionPropertiesOnWorkerQueue();
    }
    // Time-out and expiry events are written by the pass, before the event; triggered ones come after it.
    auto passed = DMSConditionalUserPropertyController::sharedInstance().processEventOnWorkerQueue(&event);
    if (!passed) {
        log.logWithLevel(4, 23050, "Unable to process conditional user property. Event name, origin",
                         pipelineReadableName(event.name()), plat::Value(event.origin()));
    }
    // When the pass fails, no triggered events are written, but the event itself still is.
    std::vector<DMSEvent> triggered = passed ? std::move(*passed) : std::vector<DMSEvent>();
    // The main event is stored before any event the pass triggered, so triggered events follow it
    // in storage order.
    const bool written = writeEventOnWorkerQueue(std::move(event));
    for (DMSEvent& next : triggered) {
        writeEventOnWorkerQueue(std::move(next));
    }
    // The upload schedule is refreshed even when the write failed.
    updateSchedule();
    return written;
}

// ---- the write ---------------------------------------------------------------------------------------------

bool DMSMeasurement::DMSIsEventSubjectToRealtimeLimit(const DMSEvent& event) {
    // In debug mode no event counts against the real-time cap. Otherwise every event does except
    // "_iap" and "_f".
    if (monitor().isDebugModeEnabled()) {
        return false;
    }
    return event.name() != "_iap" && event.name() != "_f";
}

void DMSMeasurement::maybeAddDebugAndRealtimeParameters(DMSEvent& event) {
    // Outside debug mode the event is left untouched. In debug mode every event is flagged both
    // real-time and debug.
    if (!monitor().isDebugModeEnabled()) {
        return;
    }
    event.setRealtime(true);
    event.setDebug(true);
    monitor().logWithLevel(7, 23073, "Debug mode is enabled. Marking event as debug and real-time. Event name, parameters",
                           pipelineReadableName(event.name()), pipelineReadableParameters(event));
}

int32_t DMSMeasurement::currentDayOnWorkerQueue() const {
    const double offset = persistedConfig_ ? persistedConfig_->midnightOffset() : 0;
    // Example: with an offset of 3600 and now = 864000 + 1800, (865800 - 3600) / 86400 = 9.97,
    // which floors to day 9. The day therefore turns only once the offset has passed. Without
    // persisted config the offset is 0 and the day is the UTC day.
    return static_cast<int32_t>(std::floor((plat::Clock::now() - offset) / 86400.0));
}

// The lifetime value, the daily counts and the storage each run in their own transaction and
// commit separately. If a later step fails, the earlier ones stay committed: for example, the
// counts are already bumped but the event is not stored.
bool DMSMeasurement::writeEventOnWorkerQueue(DMSEvent event) {
    DMSScheduler::checkOnBackgroundThreadWithMethodName("writeEventOnWorkerQueue");
    auto& log = monitor();
    auto& config = remoteConfig();
    log.logWithLevel(7, 23051, "Logging event: origin, name, params", plat::Value(event.origin()),
                     pipelineReadableName(event.name()), pipelineReadableParameters(event));
    // With no database the event counts as a write failure rather than a deliberate drop.
    if (!database_) {
        return false;
    }
    const std::string& name = event.name();
    const bool isError = DMSIsErrorEventName(event);
    // A blocked event answers true. The error event about it is logged only when neither blacklist
    // flag is set and the event is not itself an error event, so an error event never produces
    // another.
    if (config.isEventBlacklisted(name)) {
        log.logWithLevel(4, 23052, "Rejected event. Event name", pipelineReadableName(name));
        if (!config.blacklistInternal() && !config.blacklistPublic() && !isError) {
            DMSLogErrorEventWithValue(DMSErrorCodeEventIsBlacklisted, plat::Value(name), 40, std::nullopt);
        }
        return true;
    }
    if (name == "ecommerce_purchase" || name == "_f" || name == "_iap") {
        event.setConversion(true);
    }
    // Only purchase events take this step. Its failure stops the write before the daily counts are
    // touched.
    if (DMSLifetimeValueRecorder::isPurchaseEvent(event) &&
        !database_->performTransaction(
            [&] { return DMSLifetimeValueRecorder::recordLifetimeValueToDatabase(database_.get(), event); })) {
        const DMSValue* currency = event.parameters().find("currency");
        const DMSValue* value = event.parameters().find("value");
        log.logWithLevel(1, 23053, "Cannot record lifetime value of event. Name, currency code, transaction value",
                         pipelineReadableName(name), currency ? currency->object() : plat::Value(),
                         value ? value->object() : plat::Value());
        return false;
    }

    bool dropped = false;
    bool realtime = false;
    if (!database_->performTransaction([&] { return applyDailyLimitsOnWorkerQueue(event, dropped, realtime); })) {
        return false;
    }
    // A dropped event has already been counted, because the limits transaction committed, and it
    // answers true.
    if (dropped) {
        log.logWithLevel(7, 23062, "Event dropped. Event name, event params", pipelineReadableName(name),
                         pipelineReadableParameters(event));
        return true;
    }
    return database_->performTransaction([&] { return storeEventOnWorkerQueue(event, realtime); });
}

// The counts are read and rolled over to today, then checked against caps in order: all events,
// then error events (errors only), then public events (public names only). The first cap hit drops
// the event. The real-time choice is made next, and the counts are written back last.
bool DMSMeasurement::applyDailyLimitsOnWorkerQueue(DMSEvent& event, bool& dropped, bool& realtime) {
    auto& log = monitor();
    auto& config = remoteConfig();
    const std::string& name = event.name();
    const bool isPublic = DMSIsPublicName(DMSObject(plat::Value(name)));
    const bool isError = DMSIsErrorEventName(event);
    plat::Error error;
    auto counts = database_->dailyCounts(&error);
    if (!counts) {
        log.logWithLevel(1, 23054, "Data loss. Unable to query daily event counts. Error", error);
        return false;
    }
    const int32_t today = currentDayOnWorkerQueue();
    if (counts->day() != today) {
        counts->resetWithNewDay(today);
    }
    // The first overflowing event of a day and every thousandth after it are reported.
    const int64_t allOver = int64_t{counts->allEventsCount()} - config.maxEventsPerDay();
    bool droppedByAll = false;
    if (allOver >= 0) {
        dropped = droppedByAll = true;
        if (allOver % 1000 == 0) {
            log.logWithLevel(1, 23055, "Data loss. Too many events logged. Name, limit", pipelineReadableName(name),
                             plat::Value(int64_t{config.maxEventsPerDay()}));
        }
    }
    if (!dropped && isError) {
        const int64_t over = int64_t{counts->errorEventsCount()} - config.maxErrorEventsPerDay();
        if (over >= 0) {
            dropped = true;
            if (over % 1000 == 0) {
                const DMSValue* code = event.parameters().find(kDMSErrorParameterCode);
                log.logWithLevel(1, 23056, "Too many error events logged. Error code, limit",
                                 code ? code->object() : plat::Value(),
                                 plat::Value(int64_t{config.maxErrorEventsPerDay()}));
            }
        }
    }
    // Unlike the log line, the error event for the public limit is logged for every public event
    // over the cap, not only every thousandth.
    if (!dropped && isPublic) {
        const int64_t over = int64_t{counts->publicEventsCount()} - config.maxPublicEventsPerDay();
        if (over >= 0) {
            dropped = true;
            if (over % 1000 == 0) {
                log.logWithLevel(1, 23057, "Data loss. Too many public events logged. Name, limit",
                                 pipelineReadableName(name), plat::Value(int64_t{config.maxPublicEventsPerDay()}));
            }
            DMSLogErrorEvent(DMSErrorCodePublicEventLimitReached);
        }
    }
    // Counts grow even for dropped events, so the overflow figure above keeps advancing from one
    // event to the next.
    if (isError) {
        counts->incrementErrorEventsCountForCurrentDay(today);
    } else {
        counts->incrementCountsForCurrentDay(today, isPublic, false);
    }
    // An event dropped by the error or public cap gives back one from the all-events count, so it
    // does not use up the overall quota. One dropped by the overall cap stays counted.
    if (dropped && !droppedByAll) {
        counts->decrementAllEventsCount();
    }
    // A conversion, built in or custom, becomes real-time when the day's real-time count is under
    // the cap. It also becomes real-time when it is exempt from the cap ("_iap", "_f", or any
    // event in debug mode).
    const int32_t maxRealtime = config.maxRealtimeEventCountPerDay();
    if (event.isConversion() || config.isEventCustomConversion(name)) {
        if (counts->realtimeCount() < maxRealtime) {
            realtime = true;
            log.logWithLevel(7, 23058,
                             "Conversion event is under real-time daily limit. Marking the event as real-time. Event "
                             "name, parameters",
                             pipelineReadableName(name), pipelineReadableParameters(event));
        }
        if (!DMSIsEventSubjectToRealtimeLimit(event)) {
            realtime = true;
            log.logWithLevel(7, 23059,
                             "Conversion event is not subject to real-time daily limit. Marking the event as "
                             "real-time. Event name, parameters",
                             pipelineReadableName(name), pipelineReadableParameters(event));
        }
    }
    // An event that asked for real-time itself loses that flag once the cap is reached, unless it
    // is exempt. The local flag set for conversions above is not undone here.
    if (event.isRealtime() && DMSIsEventSubjectToRealtimeLimit(event) && counts->realtimeCount() >= maxRealtime) {
        event.setRealtime(false);
        log.logWithLevel(4, 23060, "Too many real-time events. Event is no longer real-time. Event name, parameters",
                         pipelineReadableName(name), pipelineReadableParameters(event));
    }
    // This runs after the cap check. In debug mode nothing is subject to the cap, so every event
    // ends up stored as real-time.
    maybeAddDebugAndRealtimeParameters(event);
    realtime = realtime || event.isRealtime();
    // The counts are written back even for a dropped event, so its count persists.
    if (!database_->updateDailyCounts(*counts, &error)) {
        log.logWithLevel(1, 23061, "Data loss. Unable to update daily event counts. Name, error",
                         pipelineReadableName(name), error);
        return false;
    }
    return true;
}

// Each event name keeps one aggregate row. A name without a row is checked against the cap on
// distinct public names before its row is made with zero counts.
bool DMSMeasurement::storeEventOnWorkerQueue(const DMSEvent& event, bool realtime) {
    auto& log = monitor();
    const std::string& name = event.name();
    plat::Error error;
    auto aggregates = database_->eventAggregatesWithName(name, &error);
    if (!aggregates && pipelineFailed(error)) {
        log.logWithLevel(1, 23063, "Unable to query event aggregates. Name, error", pipelineReadableName(name), error);
        return false;
    }
    if (!aggregates) {
        if (DMSIsPublicName(DMSObject(plat::Value(name)))) {
            auto count = database_->publicEventCount(&error);
            if (!count) {
                log.logWithLevel(1, 23064, "Unable to query event count. Error", error);
                return false;
            }
            // Example: with 500 public names already stored, a 501st new public name is refused.
            // That answers false, although the daily counts were already committed.
            if (*count >= kMaxPublicEventNames) {
                log.logWithLevel(1, 23065, "Unable to set event. Reached limit on set events. Name",
                                 pipelineReadableName(name));
                DMSLogErrorEvent(DMSErrorCodeEventLimitReached);
                return false;
            }
        }
        auto fresh = DMSEventAggregates::initWithName(name, 0, 0, 0);
        if (!fresh || !database_->updateEventAggregates(&*fresh, &error)) {
            log.logWithLevel(1, 23066, "Data loss. Cannot record event aggregates. Error", error);
            return false;
        }
    }
    // A lookup that finds no user properties without an error gives a header with none.
    auto attributes = database_->userAttributesIncludingInternal(true, &error);
    if (!attributes && pipelineFailed(error)) {
        log.logWithLevel(1, 23067, "Data loss. Cannot query user properties. Error", error);
        return false;
    }
    auto metadata = createRawEventMetadataWithUserAttributes(attributes.value_or(std::vector<DMSUserAttribute>{}));
    // Events taken with an identical header share one stored header. The insert keeps an existing
    // one.
    if (!database_->insertIfNotExistsRawEventMetadata(metadata, &error)) {
        log.logWithLevel(1, 23068, "Data loss. Cannot record event metadata. Error", error);
        return false;
    }
    // Old raw events are trimmed to the storage cap before this one is added, so the insert below
    // cannot overflow it.
    auto deleted = database_->deleteRawEventsOverAbsoluteLimit(&error);
    if (!deleted) {
        log.logWithLevel(1, 23069, "Data loss. Unable to check raw event storage limit. Error", error);
        return false;
    }
    if (*deleted != 0) {
        log.logWithLevel(4, 23070, "Data loss. Too many events stored on disk. Deleted count", plat::Value(*deleted));
    }
    // The fingerprint is the low 64 bits of the MD5 of the header encoding. It ties the raw event
    // to its header; a missing encoding is hashed as empty data.
    const auto encoding = metadata ? metadata->protoBuffer() : std::nullopt;
    const int64_t fingerprint = dms_64LSBMD5(encoding.value_or(plat::Data()));
    if (!database_->insertRawEvent(&event, fingerprint, realtime, &error)) {
        log.logWithLevel(1, 23071, "Data loss. Cannot record raw event. Error", error);
        return false;
    }
    if (name == "_f") {
        // Counted once the event is on disk: a first open rolled back is made again and counted then.
        database_->sqliteStore()->runAfterCommit([this] { bumpFirstOpenCountInKeychain(); });
    }
    log.logWithLevel(7, 23072, "Event logged. Event name, event params", pipelineReadableName(name),
                     pipelineReadableParameters(event));
    return true;
}

// The count outlives the app's own data: the keychain is kept when the app is deleted.
void DMSMeasurement::bumpFirstOpenCountInKeychain() {
    // With no main bundle or no identifier, the count is kept under an empty bundle ID.
    auto bundle = plat::Bundle::main();
    const std::string appID = bundle ? bundle->bundleIdentifier().value_or("") : std::string();
    const int64_t count = keychainFirstOpenCount(appID);
    // The count saturates rather than wrapping: at the int64 maximum it stays there.
    const int64_t next = count == std::numeric_limits<int64_t>::max() ? count : count + 1;
    DMSKeychainWrapper::upsertKeychainValue(std::to_string(next), "_pfo", appID);
}

int64_t DMSMeasurement::keychainFirstOpenCount(const std::string& bundleID) {
    const auto text = DMSKeychainWrapper::keychainValueWithIdentifier("_pfo", bundleID);
    if (!text || text->empty()) {
        return 0;
    }
    char* end = nullptr;
    const long long value = std::strtoll(text->c_str(), &end, 10);
    // strtoll reads the leading digits. Examples: "3" gives 3, "7x" gives 7, "abc" gives 0 because
    // no digit was read, and "-2" gives 0 because it is not positive.
    return end == text->c_str() || value <= 0 ? 0 : value;
}

// ---- the header raw events are stored under ------------------------------------------------------------------

std::shared_ptr<DMSPBMeasurementBundle> DMSMeasurement::createRawEventMetadataWithUserAttributes(
    const std::vector<DMSUserAttribute>& attributes) {
    using B = DMSPBMeasurementBundle;
    // Device fields are always set. Identity fields are added only once an identity exists; before
    // that the header carries the device alone.
    auto bundle = B::init();
    auto& environment = DMSEnvironmentInfo::sharedInstance();
    NANOSetInt32(bundle, B::kProtocolVersion, 1);
    if (!attributes.empty()) {
        plat::Array list;
        for (const DMSUserAttribute& attribute : attributes) {
            list.push_back(plat::Value(plat::rt::ObjectPtr(attribute.protoUserAttribute())));
        }
        NANOSetArray(bundle, B::kUserAttributes, list);
    }
    NANOSetString(bundle, B::kPlatform, plat::Value("ios"));
    NANOSetString(bundle, B::kOSVersion, plat::Value(environment.deviceOSVersion()));
    NANOSetString(bundle, B::kDeviceModel, plat::Value(environment.deviceModel()));
    if (auto language = environment.userDefaultLanguage()) {
        NANOSetString(bundle, B::kUserDefaultLanguage, plat::Value(*language));
    }
    NANOSetInt32(bundle, B::kTimeZoneOffsetMinutes, environment.timeZoneOffsetMinutes());
    NANOSetInt64(bundle, B::kRmpVersion, DMSIdentity::vivEduzavedovoLibraryVersion());
    DMSIdentity* identity = identity_.load();
    if (!identity) {
        return bundle;
    }
    if (identity->appID()) {
        NANOSetString(bundle, B::kAppID, plat::Value(*identity->appID()));
    }
    if (identity->appVersion()) {
        NANOSetString(bundle, B::kAppVersion, plat::Value(*identity->appVersion()));
    }
    // Exactly one device ID is stored. The resettable one is used only when the limited-tracking
    // state is known and the ID is present; otherwise the vendor ID is used, when there is one.
    const auto deviceID = identity->resettableDeviceID();
    if (identity->hasLimitedAdTracking() && deviceID) {
        NANOSetBool(bundle, B::kLimitedAdTracking, identity->limitedAdTracking());
        NANOSetString(bundle, B::kResettableDeviceID, plat::Value(*deviceID));
    } else if (auto vendorID = identity->identifierForVendor()) {
        NANOSetString(bundle, B::kVendorDeviceID, plat::Value(*vendorID));
    }
    if (auto instanceID = identity->appInstanceID()) {
        NANOSetString(bundle, B::kAppInstanceID, plat::Value(*instanceID));
    }
    // The RMP app ID wins over the AdNet one. Either is written only when it is non-empty.
    const auto rmp = identity->appIDFromRMP();
    if (rmp && !rmp->empty()) {
        NANOSetString(bundle, B::kRmpAppID, plat::Value(*rmp));
    } else if (auto adNet = identity->appIDFromAdNet(); adNet && !adNet->empty()) {
        NANOSetString(bundle, B::kAdnetAppID, plat::Value(*adNet));
    }
    if (auto instanceID = identity->vedudoduInstanceID()) {
        NANOSetString(bundle, B::kVedudoduInstanceID, plat::Value(*instanceID));
    }
    // Version parts are capped at the int32 maximum: 3000000000 becomes 2147483647.
    auto clampToInt32 = [](int64_t value) {
        return static_cast<int32_t>(std::min<int64_t>(value, std::numeric_limits<int32_t>::max()));
    };
    if (auto major = identity->appVersionMajor()) {
        NANOSetInt32(bundle, B::kAppVersionMajor, clampToInt32(*major));
    }
    if (auto minor = identity->appVersionMinor()) {
        NANOSetInt32(bundle, B::kAppVersionMinor, clampToInt32(*minor));
    }
    if (auto release = identity->appVersionRelease()) {
        NANOSetInt32(bundle, B::kAppVersionRelease, clampToInt32(*release));
    }
    return bundle;
}
