#include "measurement/engine/DMSPersistedConfig.hpp"

#include "contracts/MeasurementPreferences.hpp"
#include "measurement/engine/DMSMeasurement.hpp"
#include "measurement/engine/DMSMonitor.hpp"
#include "measurement/storage/DMSAEU.hpp"
#include "measurement/storage/DMSUserDefaults.hpp"
#include "platform/foundation/Console.hpp"
#include "platform/foundation/DamagedFile.hpp"
#include "platform/foundation/NeverDestroyed.hpp"
#include "platform/foundation/Random.hpp"
#include "platform/foundation/UserDefaults.hpp"

#include <algorithm>
#include <cmath>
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
constexpr const char* kDMSConfigLastBackoffFirstMet = "/razoza/measurement/last_backoff_first_met";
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

// Values whose loss would change what is sent or when (the identity, the app IDs that decide a wipe, the
// back-off and the launch that first met it ahead of the clock, the upload's last failure and success that
// the retry schedule counts from, the search-ad lookups made and their answer, the first open, the session
// number, the versions that an update event compares): each write reaches the disk before the call returns,
// so nothing stamped with it can be committed, nor a launch killed right after a failed upload or a lookup
// ask again early or report the campaign twice, while the value could still be lost with the process.
// Everything else is flushed together a second after the last write.
bool persistedConfigIsDurableKey(std::string_view key) {
    static constexpr const char* kDurable[] = {
        kDMSConfigAppInstanceID,       kDMSConfigHashedIDFA,           kDMSConfigRMPAppID,
        kDMSConfigAdNetAppID,          kDMSConfigLastBackoff,          kDMSConfigLastBackoffFirstMet,
        kDMSConfigLastFailedUpload,    kDMSConfigLastSuccessfulUpload, kDMSConfigSearchAdCampaign,
        kDMSConfigSearchAdLastAttempt, kDMSConfigSearchAdRetries,      kDMSConfigFirstOpenMs,
        kDMSConfigSessionNumber,       kDMSConfigAppVersion,           kDMSConfigOSVersion,
        kDMSConfigMidnightOffset};
    return std::find(std::begin(kDurable), std::end(kDurable), key) != std::end(kDurable);
}

// The longest identifier (an app ID, a hashed advertising ID) and version text the client stores.
constexpr std::size_t kDMSConfigLongestText = 256;
// The longest a pending session's foreground time can grow (the minimum session interval is far shorter).
constexpr double kDMSConfigLongestEngagementBeforeSession = 86400;

// What a stored value of another kind is, for the line that says so.
std::string persistedConfigKindOf(const plat::Value& value) {
    if (value.isString()) {
        return "a text";
    }
    if (value.isNumber()) {
        return "a number";
    }
    if (value.isData()) {
        return "data";
    }
    if (value.isDate()) {
        return "a date";
    }
    if (value.isArray()) {
        return "an array";
    }
    if (value.isDictionary()) {
        return "a dictionary";
    }
    return "no value";
}

// One definition per kind of stored value, which the setters apply to what they are given and the getters to
// what they read back, so that nothing a setter stores is read as damage. Each answers why the value cannot
// be one the client stores, or none.

// A time in seconds since 1970, 0 standing for none. A time ahead of the clock is sound (the clock may have
// been set back since): only what no clock wrote is damage.
std::optional<std::string> persistedConfigTimeFault(const plat::Value& value) {
    if (!value.isNumber()) {
        return persistedConfigKindOf(value) + ", not a number";
    }
    if (value.doubleValue() == 0) {
        return std::nullopt;
    }
    return plat::storedTimeFault(value.doubleValue(), DMSLatestStoredTime());
}

// The same time in whole milliseconds.
std::optional<std::string> persistedConfigMillisecondsFault(const plat::Value& value) {
    if (!value.isNumber()) {
        return persistedConfigKindOf(value) + ", not a number";
    }
    if (value.doubleValue() == 0) {
        return std::nullopt;
    }
    if (auto fault = plat::storedTimeFault(value.doubleValue() / 1000, DMSLatestStoredTime())) {
        return "milliseconds " + *fault;
    }
    return std::nullopt;
}

std::optional<std::string> persistedConfigNumberFault(const plat::Value& value, double min, double max) {
    if (!value.isNumber()) {
        return persistedConfigKindOf(value) + ", not a number";
    }
    return plat::storedNumberFault(value.doubleValue(), min, max);
}

// A yes or no, stored as a bool (or as 0 or 1).
std::optional<std::string> persistedConfigFlagFault(const plat::Value& value) {
    if (!value.isNumber()) {
        return persistedConfigKindOf(value) + ", not a yes or no";
    }
    const double number = value.doubleValue();
    if (number != 0 && number != 1) {
        return std::string("a number other than 0 or 1");
    }
    return std::nullopt;
}

std::optional<std::string> persistedConfigIntegerFault(const plat::Value& value, int64_t min, int64_t max) {
    if (!value.isNumber()) {
        return persistedConfigKindOf(value) + ", not a number";
    }
    if (!value.isInteger()) {
        // A count written as a real by another tool is taken when it is whole; read as one, 1.5 would be cut.
        if (auto fault = plat::storedNumberFault(value.doubleValue(), static_cast<double>(min),
                                                 static_cast<double>(max))) {
            return fault;
        }
        return value.doubleValue() == std::floor(value.doubleValue())
                   ? std::nullopt
                   : std::optional<std::string>("not a whole number");
    }
    return plat::storedIntegerFault(value.integerValue(), min, max);
}

// A back-off stamp and the clock's time when a launch first met it ahead of the clock: two times a clock can
// have stamped, the meeting before the stamp (it was met ahead).
std::optional<std::string> persistedConfigBackoffMeetingFault(const plat::Value& value) {
    if (!value.isArray() || value.asArray().size() != 2) {
        return value.isArray() ? std::string("an array of ") + std::to_string(value.asArray().size()) +
                                     " values, not a stamp and a time"
                               : persistedConfigKindOf(value) + ", not a stamp and a time";
    }
    const plat::Value& stamp = value.asArray()[0];
    const plat::Value& met = value.asArray()[1];
    for (const plat::Value* time : {&stamp, &met}) {
        if (auto fault = persistedConfigTimeFault(*time)) {
            return fault;
        }
        if (time->doubleValue() == 0) {
            return std::string("a time of 0");
        }
    }
    if (!(met.doubleValue() < stamp.doubleValue())) {
        return std::string("met at or after the stamp, not ahead of it");
    }
    return std::nullopt;
}

// An identifier of at most kDMSConfigLongestText bytes of the given kind, or (no kind) a version text of at
// most that length in any script. An empty text is none, as it is for each of them.
std::optional<std::string> persistedConfigTextFault(const plat::Value& value,
                                                    std::optional<plat::IdentifierBytes> bytes) {
    if (!value.isString()) {
        return persistedConfigKindOf(value) + ", not a text";
    }
    if (value.asString().empty()) {
        return std::nullopt;
    }
    if (!bytes) {
        return value.asString().size() > kDMSConfigLongestText
                   ? std::optional<std::string>("longer than " + std::to_string(kDMSConfigLongestText) +
                                                " bytes")
                   : std::nullopt;
    }
    return plat::storedIdentifierFault(value.asString(), kDMSConfigLongestText, *bytes);
}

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

std::optional<plat::Value> DMSPersistedConfig::soundObjectForKey(const std::string& key,
                                                                 const FaultOf& faultOf,
                                                                 std::string_view aftermath,
                                                                 std::string_view what) {
    return soundObjectIn(*userDefaults_, DMSPreferencesFilePath(name_), key, faultOf, aftermath, what);
}

std::optional<plat::Value> DMSPersistedConfig::soundObjectIn(DMSUserDefaults& store, const std::string& file,
                                                             const std::string& key, const FaultOf& faultOf,
                                                             std::string_view aftermath,
                                                             std::string_view what) {
    auto [value, fault] = serialQueue_->sync([&] {
        auto stored = store.objectForKey(key);
        std::optional<std::string> found = stored ? faultOf(*stored) : std::nullopt;
        if (found) {
            // Said once: the value starts over, as a missing one does.
            store.setObject(std::nullopt, key);
            stored.reset();
        }
        return std::pair(std::move(stored), std::move(found));
    });
    if (fault) {
        DMSReportDamagedValue(file, what.empty() ? std::string_view(key) : what, *fault, aftermath);
    }
    return value;
}

double DMSPersistedConfig::storedTime(const std::string& key) {
    auto value = soundObjectForKey(key, persistedConfigTimeFault);
    return value && value->isNumber() ? value->doubleValue() : 0;
}

double DMSPersistedConfig::storedNumber(const std::string& key, double min, double max) {
    auto value = soundObjectForKey(
        key, [min, max](const plat::Value& stored) { return persistedConfigNumberFault(stored, min, max); });
    return value && value->isNumber() ? value->doubleValue() : 0;
}

int64_t DMSPersistedConfig::storedInteger(const std::string& key, int64_t min, int64_t max) {
    auto value = soundObjectForKey(
        key, [min, max](const plat::Value& stored) { return persistedConfigIntegerFault(stored, min, max); });
    return value && value->isNumber() ? value->integerValue() : 0;
}

std::optional<std::string> DMSPersistedConfig::storedText(const std::string& key,
                                                          std::optional<plat::IdentifierBytes> bytes) {
    auto value = soundObjectForKey(
        key, [bytes](const plat::Value& stored) { return persistedConfigTextFault(stored, bytes); });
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

bool DMSPersistedConfig::cannotBeReadNow() {
    const std::string path = DMSPreferencesFilePath(name_);
    if (!serialQueue_->sync([this] { return userDefaults_->isUnreadable(); })) {
        plat::forgetReadFailureOf(path);
        return false;
    }
    if (plat::firstReadFailureOf(path)) {
        plat::printStandardError(
            "[measurement] " + path +
            " cannot be read now: no app instance ID is made in place of the one kept there, "
            "and the events measured meanwhile are kept, not uploaded, until it can be read");
    }
    return true;
}

void DMSPersistedConfig::scheduleSynchronizeToDisk() {
    // The store's own coalesced flush runs on a timer independent of the calling thread.
    serialQueue_->sync([this] { userDefaults_->scheduleSynchronize(); });
}

void DMSPersistedConfig::synchronizeToDisk() {
    serialQueue_->sync([this] { userDefaults_->synchronize(); });
}

double DMSPersistedConfig::midnightOffset() {
    auto stored = soundObjectForKey(kDMSConfigMidnightOffset, [](const plat::Value& value) {
        return persistedConfigNumberFault(value, 0, 86399.999);
    });
    if (stored && stored->isNumber()) {
        return stored->doubleValue();
    }
    // The install's own may stand in a file that cannot be read now: stored, a new draw would replace it once
    // the file reads again.
    if (cannotBeReadNow()) {
        return serialQueue_->sync([this] {
            if (!launchMidnightOffset_) {
                launchMidnightOffset_ = plat::Random::uniform(86400000) / 1000.0;
            }
            return *launchMidnightOffset_;
        });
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
    // The core stores 1 (enabled) or 2 (disabled) there; anything else read back is damage, and reads as
    // never written.
    auto value = soundObjectIn(
        DMSUserDefaults::standardUserDefaults(), plat::UserDefaults::standardUserDefaults().filePath(),
        kDMSConfigMeasurementEnabledState,
        [](const plat::Value& stored) { return persistedConfigIntegerFault(stored, 0, 2); },
        "read as never written", "the measurement enabled state");
    return value && value->isNumber() ? value->integerValue() : 0;
}

std::optional<plat::Value> DMSPersistedConfig::searchAdCampaignValue() {
    // Anything else in its place would stop the lookup for good, as an answer already reported.
    return soundObjectForKey(kDMSConfigSearchAdCampaign, persistedConfigFlagFault, "the lookup starts over");
}

void DMSPersistedConfig::setSearchAdCampaignValue(const std::optional<plat::Value>& value) {
    if (value && !persistedConfigFlagFault(*value)) {
        userDefaults_->setObject(value, kDMSConfigSearchAdCampaign);
        synchronizeAfterWriteOf(kDMSConfigSearchAdCampaign);
    }
}

namespace {

// Sent back as a request header: only a short line of printable text can be one the server gave.
std::optional<std::string> persistedConfigLastModifiedFault(const plat::Value& value) {
    return persistedConfigTextFault(value, plat::IdentifierBytes::printableOrSpace);
}

// Stored as 0 or 1.
std::optional<std::string> persistedConfigDeferredFault(const plat::Value& value) {
    return persistedConfigNumberFault(value, 0, 1);
}

} // namespace

std::optional<plat::Value> DMSPersistedConfig::configServerLastModifiedString() {
    return soundObjectForKey(kDMSConfigLastModified, persistedConfigLastModifiedFault);
}

void DMSPersistedConfig::setConfigServerLastModifiedString(const std::optional<std::string>& value) {
    setObject(value && !persistedConfigLastModifiedFault(plat::Value(*value))
                  ? std::optional<plat::Value>(*value)
                  : std::nullopt,
              kDMSConfigLastModified);
}

std::optional<plat::Value> DMSPersistedConfig::deferredAnalyticsCollection() {
    return soundObjectForKey(kDMSConfigDeferredCollection, persistedConfigDeferredFault);
}

void DMSPersistedConfig::setDeferredAnalyticsCollection(const std::optional<plat::Value>& value) {
    setObject(value && !persistedConfigDeferredFault(*value) ? value : std::nullopt,
              kDMSConfigDeferredCollection);
}

std::optional<plat::Value> DMSPersistedConfig::loadTimestampValue() {
    // A launch that has been; one ahead of the clock is read as now where it stamps the first open.
    return soundObjectForKey(kDMSConfigLoadTimestamp, persistedConfigTimeFault);
}

void DMSPersistedConfig::setLoadTimestampValue(const std::optional<plat::Value>& value) {
    setObject(value && !persistedConfigTimeFault(*value) ? value : std::nullopt, kDMSConfigLoadTimestamp);
}

bool DMSPersistedConfig::startNewSession() {
    auto value = soundObjectForKey(kDMSConfigStartNewSession, persistedConfigFlagFault);
    return value && value->isNumber() && value->boolValue();
}

void DMSPersistedConfig::setStartNewSession(bool value) {
    serialQueue_->sync([&] { userDefaults_->setBool(value, kDMSConfigStartNewSession); });
}

// A value its definition refuses is stored as none, which is what its getter would read it as.
#define DMS_CONFIG_TIME(getter, setter, key)                                                                 \
    double DMSPersistedConfig::getter() {                                                                    \
        return storedTime(key);                                                                              \
    }                                                                                                        \
    void DMSPersistedConfig::setter(double value) {                                                          \
        setDouble(persistedConfigTimeFault(plat::Value(value)) ? 0 : value, key);                            \
    }
#define DMS_CONFIG_INT64(getter, setter, key, min, max)                                                      \
    int64_t DMSPersistedConfig::getter() {                                                                   \
        return storedInteger(key, min, max);                                                                 \
    }                                                                                                        \
    void DMSPersistedConfig::setter(int64_t value) {                                                         \
        setInt64(persistedConfigIntegerFault(plat::Value(value), min, max) ? 0 : value, key);                \
    }
#define DMS_CONFIG_STRING(getter, setter, key, bytes)                                                        \
    std::optional<std::string> DMSPersistedConfig::getter() {                                                \
        return storedText(key, bytes);                                                                       \
    }                                                                                                        \
    void DMSPersistedConfig::setter(const std::optional<std::string>& value) {                               \
        setString(value && !persistedConfigTextFault(plat::Value(*value), bytes) ? value : std::nullopt,     \
                  key);                                                                                      \
    }

// Times the client stamps with the clock and reads as a distance from now (or, ahead of the clock, as now).
DMS_CONFIG_TIME(lastDeleteStaleBundlesTimestamp, setLastDeleteStaleBundlesTimestamp,
                kDMSConfigLastDeleteStale)
DMS_CONFIG_TIME(lastSearchAdLookUpTimestamp, setLastSearchAdLookUpTimestamp, kDMSConfigSearchAdLastAttempt)
DMS_CONFIG_TIME(lastSuccessfulUploadTimestamp, setLastSuccessfulUploadTimestamp,
                kDMSConfigLastSuccessfulUpload)
DMS_CONFIG_TIME(lastFailedUploadTimestamp, setLastFailedUploadTimestamp, kDMSConfigLastFailedUpload)
DMS_CONFIG_TIME(lastMonitorDataSampledTimestamp, setLastMonitorDataSampledTimestamp,
                kDMSConfigLastMonitorSampled)
DMS_CONFIG_TIME(lastSessionActivityClockTime, setLastSessionActivityClockTime, kDMSConfigLastEngagementEnd)
DMS_CONFIG_INT64(searchAdRetryCount, setSearchAdRetryCount, kDMSConfigSearchAdRetries, 0,
                 std::numeric_limits<int32_t>::max())
DMS_CONFIG_INT64(sessionNumber, setSessionNumber, kDMSConfigSessionNumber, 0, std::numeric_limits<int32_t>::max())
DMS_CONFIG_INT64(databaseFailedOpenCount, setDatabaseFailedOpenCount, kDMSConfigDatabaseFailedOpens, 0, 1000)
DMS_CONFIG_STRING(appIDFromRMP, setAppIDFromRMP, kDMSConfigRMPAppID, plat::IdentifierBytes::printable)
DMS_CONFIG_STRING(appIDFromAdNet, setAppIDFromAdNet, kDMSConfigAdNetAppID, plat::IdentifierBytes::printable)
DMS_CONFIG_STRING(hashedIDFA, setHashedIDFA, kDMSConfigHashedIDFA, plat::IdentifierBytes::alphanumericOrDash)
DMS_CONFIG_STRING(appVersion, setAppVersion, kDMSConfigAppVersion, std::nullopt)
DMS_CONFIG_STRING(osVersion, setOSVersion, kDMSConfigOSVersion, std::nullopt)

std::optional<std::string> DMSPersistedConfig::appInstanceID() {
    // The identity checks the text (and makes a new one, saying so, for one it cannot use); anything but a
    // text in its place is said here, in the same words, once.
    auto value = soundObjectForKey(
        kDMSConfigAppInstanceID,
        [](const plat::Value& stored) -> std::optional<std::string> {
            return stored.isString()
                       ? std::nullopt
                       : std::optional<std::string>(persistedConfigKindOf(stored) + ", not a text");
        },
        "making a new one", "the app instance ID");
    return value && value->isString() ? std::optional<std::string>(value->asString()) : std::nullopt;
}

void DMSPersistedConfig::setAppInstanceID(const std::optional<std::string>& value) {
    setString(value, kDMSConfigAppInstanceID);
}

double DMSPersistedConfig::lastBackoffTimestamp() {
    return storedTime(kDMSConfigLastBackoff);
}

void DMSPersistedConfig::setLastBackoffTimestamp(double value) {
    // The meeting belongs to the stamp it was made for: it goes in the same write, so that no later stamp is
    // ever counted from it.
    serialQueue_->sync([&] {
        userDefaults_->setDouble(persistedConfigTimeFault(plat::Value(value)) ? 0 : value,
                                 kDMSConfigLastBackoff);
        userDefaults_->setObject(std::nullopt, kDMSConfigLastBackoffFirstMet);
    });
    synchronizeAfterWriteOf(kDMSConfigLastBackoff);
}

void DMSPersistedConfig::setFailedAnswerTimestamp(double value, bool backOff) {
    const double stored = persistedConfigTimeFault(plat::Value(value)) ? 0 : value;
    serialQueue_->sync([&] {
        userDefaults_->setDouble(stored, kDMSConfigLastFailedUpload);
        if (backOff) {
            userDefaults_->setDouble(stored, kDMSConfigLastBackoff);
            userDefaults_->setObject(std::nullopt, kDMSConfigLastBackoffFirstMet);
        }
    });
    synchronizeToDisk();
}

std::optional<double> DMSPersistedConfig::backoffFirstMetAhead(double stamp) {
    // A sound value is a stamp and its meeting (persistedConfigBackoffMeetingFault).
    auto value = soundObjectForKey(kDMSConfigLastBackoffFirstMet, persistedConfigBackoffMeetingFault);
    if (!value || value->asArray()[0].doubleValue() != stamp) {
        return std::nullopt;
    }
    return value->asArray()[1].doubleValue();
}

void DMSPersistedConfig::setBackoffFirstMetAhead(double stamp, double met) {
    const plat::Value pair(plat::Array{plat::Value(stamp), plat::Value(met)});
    setObject(persistedConfigBackoffMeetingFault(pair) ? std::nullopt : std::optional<plat::Value>(pair),
              kDMSConfigLastBackoffFirstMet);
    synchronizeAfterWriteOf(kDMSConfigLastBackoffFirstMet);
}

double DMSPersistedConfig::engagementTimeBeforeSessionStart() {
    return storedNumber(kDMSConfigEngagementBeforeSession, 0, kDMSConfigLongestEngagementBeforeSession);
}

void DMSPersistedConfig::setEngagementTimeBeforeSessionStart(double value) {
    setDouble(persistedConfigNumberFault(plat::Value(value), 0, kDMSConfigLongestEngagementBeforeSession)
                  ? 0
                  : value,
              kDMSConfigEngagementBeforeSession);
}

int64_t DMSPersistedConfig::firstOpenTimestampMilliseconds() {
    // A first open ahead of the clock is sound (the clock was set back since): where it stamps an event, the
    // reader takes the earlier of it and now.
    auto value = soundObjectForKey(kDMSConfigFirstOpenMs, persistedConfigMillisecondsFault);
    return value && value->isNumber() ? value->integerValue() : 0;
}

void DMSPersistedConfig::setFirstOpenTimestampMilliseconds(int64_t value) {
    setInt64(persistedConfigMillisecondsFault(plat::Value(value)) ? 0 : value, kDMSConfigFirstOpenMs);
}
