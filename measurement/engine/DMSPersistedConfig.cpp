#include "measurement/engine/DMSPersistedConfig.hpp"

#include "contracts/MeasurementPreferences.hpp"
#include "measurement/engine/DMSMeasurement.hpp"
#include "measurement/engine/DMSMonitor.hpp"
#include "measurement/storage/DMSAEU.hpp"
#include "measurement/storage/DMSUserDefaults.hpp"
#include "platform/dispatch/Clock.hpp"
#include "platform/foundation/DamagedFile.hpp"
#include "platform/foundation/NeverDestroyed.hpp"
#include "platform/foundation/Random.hpp"

#include <algorithm>
#include <iterator>
#include <limits>
#include <string_view>
#include <utility>

namespace {

constexpr const char* kDMSConfigLastDeleteStale = "/razoza/measurement/last_delete_stale";
constexpr const char* kDMSConfigSearchAdCampaign = "/razoza/measurement/is_search_ad_campaign";
constexpr const char* kDMSConfigSearchAdLastAttempt = "/razoza/measurement/search_ad_last_attempt_timestamp";
constexpr const char* kDMSConfigSearchAdRetries = "/razoza/measurement/search_ad_number_of_retries";
constexpr const char* kDMSConfigAppInstanceID = "/razoza/measurement/app_instance_id";
constexpr const char* kDMSConfigRMPAppID = "/razoza/measurement/rmp_app_id";
constexpr const char* kDMSConfigAdNetAppID = "/razoza/measurement/adnet_app_id";
constexpr const char* kDMSConfigHashedIDFA = "/razoza/measurement/hashed_idfa";
constexpr const char* kDMSConfigMeasurementEnabledState = preferences::kMeasurementEnabledStateKey;
constexpr const char* kDMSConfigLastBackoff = "/razoza/measurement/last_backoff";
constexpr const char* kDMSConfigLastSuccessfulUpload = "/razoza/measurement/last_successful_upload";
constexpr const char* kDMSConfigLastFailedUpload = "/razoza/measurement/last_failed_upload";
constexpr const char* kDMSConfigAppVersion = "/razoza/measurement/app_version";
constexpr const char* kDMSConfigOSVersion = "/razoza/measurement/os_version";
constexpr const char* kDMSConfigMidnightOffset = "/razoza/measurement/midnight_offset";
constexpr const char* kDMSConfigLastMonitorSampled = "/razoza/measurement/last_monitor_data_sampled_timestamp";
constexpr const char* kDMSConfigFirstOpenMs = "/razoza/measurement/first_open_timestamp_ms";
constexpr const char* kDMSConfigLastModified = "/razoza/measurement/last_modified_since_key";
constexpr const char* kDMSConfigDeferredCollection = "/razoza/measurement/deferred_analytics_collection";
constexpr const char* kDMSConfigLoadTimestamp = "/razoza/measurement/load_timestamp";
constexpr const char* kDMSConfigStartNewSession = "/razoza/measurement/start_new_session";
constexpr const char* kDMSConfigLastEngagementEnd = "/razoza/measurement/last_engagement_end";
constexpr const char* kDMSConfigEngagementBeforeSession = "/razoza/measurement/et_before_session_start";
constexpr const char* kDMSConfigSessionNumber = "/razoza/measurement/session_number";
constexpr const char* kDMSConfigDatabaseFailedOpens = "/razoza/measurement/database_failed_opens";

// Values whose loss would change what is sent (the identity, the app IDs that decide a wipe, the back-off,
// the first open, the session number, the versions that an update event compares): each write reaches the
// disk before the call returns, so nothing stamped with it can be committed while the value could still be
// lost with the process. Everything else is flushed together a second after the last write.
bool persistedConfigIsDurableKey(std::string_view key) {
    static constexpr const char* kDurable[] = {kDMSConfigAppInstanceID, kDMSConfigHashedIDFA, kDMSConfigRMPAppID,
                                               kDMSConfigAdNetAppID,    kDMSConfigLastBackoff, kDMSConfigFirstOpenMs,
                                               kDMSConfigSessionNumber, kDMSConfigAppVersion, kDMSConfigOSVersion,
                                               kDMSConfigMidnightOffset};
    return std::find(std::begin(kDurable), std::end(kDurable), key) != std::end(kDurable);
}

// The longest identifier (an app ID, a hashed advertising ID) and version text the client stores.
constexpr std::size_t kDMSConfigLongestText = 256;
// The longest a pending session's foreground time can grow (the minimum session interval is far shorter).
constexpr double kDMSConfigLongestEngagementBeforeSession = 86400;

} // namespace

DMSPersistedConfig* DMSPersistedConfig::sharedInstance() {
    static plat::NeverDestroyed<std::unique_ptr<DMSPersistedConfig>> shared(initWithSuiteName(kSuiteName));
    if (!*shared) {
        DMSMeasurement::monitor().logWithLevel(1, 27001, "PersistedConfig's shared instance is nil");
    }
    return shared->get();
}

std::unique_ptr<DMSPersistedConfig> DMSPersistedConfig::initWithSuiteName(const std::string& suiteName) {
    if (suiteName.empty()) {
        return nullptr;
    }
    return std::make_unique<DMSPersistedConfig>(suiteName);
}

DMSPersistedConfig::DMSPersistedConfig(const std::string& suiteName)
    : name_(suiteName), userDefaults_(std::make_unique<DMSUserDefaults>(suiteName)),
      serialQueue_(plat::DispatchQueue::makeSerial("DMSPersistedConfig")) {}

// The store flushes what is still pending when it goes away.
DMSPersistedConfig::~DMSPersistedConfig() = default;

std::optional<plat::Value> DMSPersistedConfig::objectForKey(const std::string& key) {
    return serialQueue_->sync([&] { return userDefaults_->objectForKey(key); });
}

std::optional<plat::Value> DMSPersistedConfig::soundObjectForKey(const std::string& key, const FaultOf& faultOf) {
    auto [value, fault] = serialQueue_->sync([&] {
        auto stored = userDefaults_->objectForKey(key);
        std::optional<std::string> found = stored ? faultOf(*stored) : std::nullopt;
        if (found) {
            // Said once: the value starts over, as a missing one does.
            userDefaults_->setObject(std::nullopt, key);
            stored.reset();
        }
        return std::pair(std::move(stored), std::move(found));
    });
    if (fault) {
        DMSReportDamagedValue(DMSPreferencesFilePath(name_), key, *fault, "it starts over");
    }
    return value;
}

double DMSPersistedConfig::storedTime(const std::string& key, double latest) {
    auto value = soundObjectForKey(key, [latest](const plat::Value& stored) -> std::optional<std::string> {
        // 0 stands for none; a non-number reads as 0, as it always did.
        if (!stored.isNumber() || stored.doubleValue() == 0) {
            return std::nullopt;
        }
        return plat::storedTimeFault(stored.doubleValue(), latest);
    });
    return value && value->isNumber() ? value->doubleValue() : 0;
}

double DMSPersistedConfig::storedNumber(const std::string& key, double min, double max) {
    auto value = soundObjectForKey(key, [min, max](const plat::Value& stored) -> std::optional<std::string> {
        return stored.isNumber() ? plat::storedNumberFault(stored.doubleValue(), min, max) : std::nullopt;
    });
    return value && value->isNumber() ? value->doubleValue() : 0;
}

int64_t DMSPersistedConfig::storedInteger(const std::string& key, int64_t min, int64_t max) {
    auto value = soundObjectForKey(key, [min, max](const plat::Value& stored) -> std::optional<std::string> {
        if (!stored.isNumber()) {
            return std::nullopt;
        }
        if (!stored.isInteger()) {
            return plat::storedNumberFault(stored.doubleValue(), static_cast<double>(min), static_cast<double>(max));
        }
        return plat::storedIntegerFault(stored.integerValue(), min, max);
    });
    return value && value->isNumber() ? value->integerValue() : 0;
}

std::optional<std::string> DMSPersistedConfig::storedText(const std::string& key,
                                                          std::optional<plat::IdentifierBytes> bytes) {
    auto value = soundObjectForKey(key, [bytes](const plat::Value& stored) -> std::optional<std::string> {
        // An empty text is none, as specified for each of them.
        if (!stored.isString() || stored.asString().empty()) {
            return std::nullopt;
        }
        // A version is the app's or the system's own text, in any script: only its length is bounded.
        if (!bytes) {
            return stored.asString().size() > kDMSConfigLongestText
                       ? std::optional<std::string>("longer than " + std::to_string(kDMSConfigLongestText) + " bytes")
                       : std::nullopt;
        }
        return plat::storedIdentifierFault(stored.asString(), kDMSConfigLongestText, *bytes);
    });
    return value && value->isString() ? std::optional<std::string>(value->asString()) : std::nullopt;
}

void DMSPersistedConfig::setObject(const std::optional<plat::Value>& value, const std::string& key) {
    serialQueue_->sync([&] { userDefaults_->setObject(value, key); });
}

int64_t DMSPersistedConfig::int64ForKey(const std::string& key) {
    return int64ForKey(key, *userDefaults_);
}

int64_t DMSPersistedConfig::int64ForKey(const std::string& key, DMSUserDefaults& userDefault) {
    if (key.empty()) {
        return 0;
    }
    return serialQueue_->sync([&]() -> int64_t {
        auto value = userDefault.objectForKey(key);
        return value && value->isNumber() ? value->integerValue() : 0;
    });
}

double DMSPersistedConfig::doubleForKey(const std::string& key) {
    if (key.empty()) {
        return 0;
    }
    return serialQueue_->sync([&] { return userDefaults_->doubleForKey(key); });
}

std::optional<std::string> DMSPersistedConfig::stringForKey(const std::string& key) {
    if (key.empty()) {
        return std::nullopt;
    }
    return serialQueue_->sync([&] { return userDefaults_->stringForKey(key); });
}

void DMSPersistedConfig::setInt64(int64_t value, const std::string& key) {
    serialQueue_->sync([&] { userDefaults_->setObject(plat::Value(value), key); });
    synchronizeAfterWriteOf(key);
}

void DMSPersistedConfig::setDouble(double value, const std::string& key) {
    serialQueue_->sync([&] { userDefaults_->setDouble(value, key); });
    synchronizeAfterWriteOf(key);
}

void DMSPersistedConfig::setString(const std::optional<std::string>& value, const std::string& key) {
    serialQueue_->sync([&] {
        userDefaults_->setObject(value ? std::optional<plat::Value>(plat::Value(*value)) : std::nullopt, key);
    });
    synchronizeAfterWriteOf(key);
}

void DMSPersistedConfig::synchronizeAfterWriteOf(const std::string& key) {
    if (persistedConfigIsDurableKey(key)) {
        synchronizeToDisk();
    } else {
        scheduleSynchronizeToDisk();
    }
}

void DMSPersistedConfig::clearValues() {
    // A wipe lost with the process would wipe again at the next launch, and report the first open again.
    serialQueue_->sync([this] {
        userDefaults_->clearAllData();
        userDefaults_->synchronize();
    });
}

void DMSPersistedConfig::scheduleSynchronizeToDisk() {
    // The store's own coalesced flush runs on a timer independent of the calling thread.
    serialQueue_->sync([this] { userDefaults_->scheduleSynchronize(); });
}

void DMSPersistedConfig::synchronizeToDisk() {
    serialQueue_->sync([this] { userDefaults_->synchronize(); });
}

double DMSPersistedConfig::midnightOffset() {
    auto stored = soundObjectForKey(kDMSConfigMidnightOffset, [](const plat::Value& value) -> std::optional<std::string> {
        return value.isNumber() ? plat::storedNumberFault(value.doubleValue(), 0, 86399.999) : std::nullopt;
    });
    if (stored && stored->isNumber()) {
        return stored->doubleValue();
    }
    // Drawn once: a caller on another thread that came first has stored its draw meanwhile.
    const double offset = serialQueue_->sync([this] {
        auto again = userDefaults_->objectForKey(kDMSConfigMidnightOffset);
        if (again && again->isNumber()) {
            return again->doubleValue();
        }
        const double drawn = plat::Random::uniform(86400000) / 1000.0;
        userDefaults_->setDouble(drawn, kDMSConfigMidnightOffset);
        return drawn;
    });
    synchronizeAfterWriteOf(kDMSConfigMidnightOffset);
    return offset;
}

int64_t DMSPersistedConfig::measurementEnabledState() {
    return int64ForKey(kDMSConfigMeasurementEnabledState, DMSUserDefaults::standardUserDefaults());
}

std::optional<plat::Value> DMSPersistedConfig::searchAdCampaignValue() {
    return userDefaults_->objectForKey(kDMSConfigSearchAdCampaign);
}

void DMSPersistedConfig::setSearchAdCampaignValue(const std::optional<plat::Value>& value) {
    if (value && value->isNumber()) {
        userDefaults_->setObject(value, kDMSConfigSearchAdCampaign);
    }
}

std::optional<plat::Value> DMSPersistedConfig::configServerLastModifiedString() {
    // Sent back as a request header: only a short line of printable text can be one the server gave.
    return soundObjectForKey(kDMSConfigLastModified, [](const plat::Value& value) -> std::optional<std::string> {
        return value.isString() && !value.asString().empty()
                   ? plat::storedIdentifierFault(value.asString(), kDMSConfigLongestText,
                                                 plat::IdentifierBytes::printableOrSpace)
                   : std::nullopt;
    });
}

void DMSPersistedConfig::setConfigServerLastModifiedString(const std::optional<std::string>& value) {
    setObject(value ? std::optional<plat::Value>(plat::Value(*value)) : std::nullopt, kDMSConfigLastModified);
}

std::optional<plat::Value> DMSPersistedConfig::deferredAnalyticsCollection() {
    // Stored as 0 or 1.
    return soundObjectForKey(kDMSConfigDeferredCollection, [](const plat::Value& value) -> std::optional<std::string> {
        return value.isNumber() ? plat::storedNumberFault(value.doubleValue(), 0, 1) : std::nullopt;
    });
}

void DMSPersistedConfig::setDeferredAnalyticsCollection(const std::optional<plat::Value>& value) {
    setObject(value, kDMSConfigDeferredCollection);
}

std::optional<plat::Value> DMSPersistedConfig::loadTimestampValue() {
    // A launch that has been: no time after now (it becomes the first open's time).
    return soundObjectForKey(kDMSConfigLoadTimestamp, [](const plat::Value& value) -> std::optional<std::string> {
        return value.isNumber() ? plat::storedTimeFault(value.doubleValue(), plat::Clock::now()) : std::nullopt;
    });
}

void DMSPersistedConfig::setLoadTimestampValue(const std::optional<plat::Value>& value) {
    setObject(value, kDMSConfigLoadTimestamp);
}

bool DMSPersistedConfig::startNewSession() {
    return serialQueue_->sync([this] { return userDefaults_->boolForKey(kDMSConfigStartNewSession); });
}

void DMSPersistedConfig::setStartNewSession(bool value) {
    serialQueue_->sync([&] { userDefaults_->setBool(value, kDMSConfigStartNewSession); });
}

#define DMS_CONFIG_TIME(getter, setter, key, latest)                                                             \
    double DMSPersistedConfig::getter() { return storedTime(key, latest); }                                       \
    void DMSPersistedConfig::setter(double value) { setDouble(value, key); }
#define DMS_CONFIG_INT64(getter, setter, key, min, max)                                                          \
    int64_t DMSPersistedConfig::getter() { return storedInteger(key, min, max); }                                 \
    void DMSPersistedConfig::setter(int64_t value) { setInt64(value, key); }
#define DMS_CONFIG_STRING(getter, setter, key, bytes)                                                            \
    std::optional<std::string> DMSPersistedConfig::getter() { return storedText(key, bytes); }                    \
    void DMSPersistedConfig::setter(const std::optional<std::string>& value) { setString(value, key); }

// Times the client stamps with the clock and reads as a distance from now (or, ahead of the clock, as now).
DMS_CONFIG_TIME(lastDeleteStaleBundlesTimestamp, setLastDeleteStaleBundlesTimestamp, kDMSConfigLastDeleteStale,
                DMSLatestStoredTime())
DMS_CONFIG_TIME(lastSearchAdLookUpTimestamp, setLastSearchAdLookUpTimestamp, kDMSConfigSearchAdLastAttempt,
                DMSLatestStoredTime())
DMS_CONFIG_TIME(lastBackoffTimestamp, setLastBackoffTimestamp, kDMSConfigLastBackoff, DMSLatestStoredTime())
DMS_CONFIG_TIME(lastSuccessfulUploadTimestamp, setLastSuccessfulUploadTimestamp, kDMSConfigLastSuccessfulUpload,
                DMSLatestStoredTime())
DMS_CONFIG_TIME(lastFailedUploadTimestamp, setLastFailedUploadTimestamp, kDMSConfigLastFailedUpload,
                DMSLatestStoredTime())
DMS_CONFIG_TIME(lastMonitorDataSampledTimestamp, setLastMonitorDataSampledTimestamp, kDMSConfigLastMonitorSampled,
                DMSLatestStoredTime())
DMS_CONFIG_TIME(lastSessionActivityClockTime, setLastSessionActivityClockTime, kDMSConfigLastEngagementEnd,
                DMSLatestStoredTime())
DMS_CONFIG_INT64(searchAdRetryCount, setSearchAdRetryCount, kDMSConfigSearchAdRetries, 0,
                 std::numeric_limits<int32_t>::max())
DMS_CONFIG_INT64(sessionNumber, setSessionNumber, kDMSConfigSessionNumber, 0, std::numeric_limits<int32_t>::max())
DMS_CONFIG_INT64(databaseFailedOpenCount, setDatabaseFailedOpenCount, kDMSConfigDatabaseFailedOpens, 0, 1000)
// The app instance ID is checked by the identity, which makes a new one (and says so) for one it cannot use.
DMS_CONFIG_STRING(appIDFromRMP, setAppIDFromRMP, kDMSConfigRMPAppID, plat::IdentifierBytes::printable)
DMS_CONFIG_STRING(appIDFromAdNet, setAppIDFromAdNet, kDMSConfigAdNetAppID, plat::IdentifierBytes::printable)
DMS_CONFIG_STRING(hashedIDFA, setHashedIDFA, kDMSConfigHashedIDFA, plat::IdentifierBytes::alphanumericOrDash)
DMS_CONFIG_STRING(appVersion, setAppVersion, kDMSConfigAppVersion, std::nullopt)
DMS_CONFIG_STRING(osVersion, setOSVersion, kDMSConfigOSVersion, std::nullopt)

std::optional<std::string> DMSPersistedConfig::appInstanceID() {
    return stringForKey(kDMSConfigAppInstanceID);
}

void DMSPersistedConfig::setAppInstanceID(const std::optional<std::string>& value) {
    setString(value, kDMSConfigAppInstanceID);
}

double DMSPersistedConfig::engagementTimeBeforeSessionStart() {
    return storedNumber(kDMSConfigEngagementBeforeSession, 0, kDMSConfigLongestEngagementBeforeSession);
}

void DMSPersistedConfig::setEngagementTimeBeforeSessionStart(double value) {
    setDouble(value, kDMSConfigEngagementBeforeSession);
}

int64_t DMSPersistedConfig::firstOpenTimestampMilliseconds() {
    // A first open that has been: after 1970 and not after now (0 stands for none).
    auto value = soundObjectForKey(kDMSConfigFirstOpenMs, [](const plat::Value& stored) -> std::optional<std::string> {
        if (!stored.isNumber() || stored.doubleValue() == 0) {
            return std::nullopt;
        }
        if (auto fault = plat::storedTimeFault(stored.doubleValue() / 1000, plat::Clock::now())) {
            return "milliseconds " + *fault;
        }
        return std::nullopt;
    });
    return value && value->isNumber() ? value->integerValue() : 0;
}

void DMSPersistedConfig::setFirstOpenTimestampMilliseconds(int64_t value) {
    setInt64(value, kDMSConfigFirstOpenMs);
}
