/*
 * Keeps the server's measurement configuration for one app ID, stored through a database and
 * parsed into two caches: setting values by key and event configurations by event name. A new
 * instance either stores the configuration it is given (after checking its app IDs) or loads the
 * stored one, and both paths end in parseRemoteConfigFromMeasurementConfig, which refills the
 * caches. The setting accessors generated from DMS_REMOTE_SETTINGS read the settings cache through
 * numberFromCacheWithKey. That call turns a text into a number, bounds it, falls back to the
 * default and writes the result back, so later reads find a number directly. The instance made
 * with an empty app ID and no database has empty caches, so every setting reads as its default and
 * each database operation is refused.
 */
#include "measurement/engine/DMSRemoteConfig.hpp"

#include "measurement/engine/DMSIdentity.hpp"
#include "measurement/engine/DMSMeasurement.hpp"
#include "measurement/engine/DMSMonitor.hpp"
#include "measurement/engine/DMSScheduler.hpp"
#include "measurement/messages/DMSParameterChecks.hpp"
#include "measurement/storage/DMSDataTypeValidator.hpp"
#include "platform/dispatch/Clock.hpp"
#include "platform/foundation/NeverDestroyed.hpp"

#include <charconv>
#include <cmath>

namespace {

DMSMonitor& remoteConfigMonitor() {
    return DMSMeasurement::monitor();
}

// Longer texts are no setting the server means; they read as unreadable.
constexpr size_t kRemoteConfigMaxNumberText = 64;

// Builds the dictionary form kept in cachedEventConfigByEventName_. An absent optional field gets
// no key, so remoteConfigEventFields reads it back as absent, not as false or zero.
plat::Value remoteConfigEventValue(const DMSEventConfigFields& config) {
    plat::Value value = plat::Value::emptyDictionary();
    value["name"] = config.name;
    if (config.blacklisted) {
        value["blacklisted"] = *config.blacklisted;
    }
    if (config.customConversion) {
        value["custom_conversion"] = *config.customConversion;
    }
    if (config.samplingRate) {
        value["sampling_rate"] = *config.samplingRate;
    }
    return value;
}

// The inverse of remoteConfigEventValue. A name that is not a string is left empty, and the other
// fields are converted with boolValue and integerValue whatever kind they were stored as.
DMSEventConfigFields remoteConfigEventFields(const plat::Value& value) {
    DMSEventConfigFields fields;
    if (const plat::Value* name = value.find("name"); name && name->isString()) {
        fields.name = name->asString();
    }
    if (const plat::Value* v = value.find("blacklisted")) {
        fields.blacklisted = v->boolValue();
    }
    if (const plat::Value* v = value.find("custom_conversion")) {
        fields.customConversion = v->boolValue();
    }
    if (const plat::Value* v = value.find("sampling_rate")) {
        fields.samplingRate = v->integerValue();
    }
    return fields;
}

} // namespace

// An instance is the default one only when the app ID is empty and the database is null at once;
// the two-argument initWithAppID refuses either, so only defaultInstance makes such an instance.
DMSRemoteConfig::DMSRemoteConfig(std::string appID, DMSMeasurementConfigStorage* database)
    : isDefaultInstance_(appID.empty() && database == nullptr), appID_(std::move(appID)), database_(database) {}

// Made on the first call, as a function-local static, through the three-argument initWithAppID,
// which returns a default instance at once without touching a database.
DMSRemoteConfig& DMSRemoteConfig::defaultInstance() {
    static plat::NeverDestroyed<std::unique_ptr<DMSRemoteConfig>> shared(initWithAppID("", nullptr, std::nullopt));
    return **shared;
}

// The public path: it logs and returns none for a missing app ID or database, so an instance it
// returns is never the default one.
std::unique_ptr<DMSRemoteConfig> DMSRemoteConfig::initWithAppID(std::string_view appID,
                                                                DMSMeasurementConfigStorage* database) {
    if (appID.empty()) {
        remoteConfigMonitor().logWithLevel(1, 29000, "Cannot init remote configuration without valid Razoza App ID");
        return nullptr;
    }
    if (!database) {
        remoteConfigMonitor().logWithLevel(1, 29001, "Cannot init remote configuration without valid database");
        return nullptr;
    }
    return initWithAppID(appID, database, std::nullopt);
}

// A configuration that is given takes precedence and goes through updateMeasurementConfig; if that
// refuses it, the instance is still returned with empty caches and reads defaults. Without one,
// the stored configuration is adopted, and parsing then ignores it if its app ID differs.
std::unique_ptr<DMSRemoteConfig> DMSRemoteConfig::initWithAppID(
    std::string_view appID, DMSMeasurementConfigStorage* database,
    const std::optional<DMSMeasurementConfigFields>& config) {
    std::unique_ptr<DMSRemoteConfig> remoteConfig(new DMSRemoteConfig(std::string(appID), database));
    if (remoteConfig->isDefaultInstance_) {
        return remoteConfig;
    }
    if (config) {
        remoteConfig->updateMeasurementConfig(config);
    } else if (auto stored = remoteConfig->measurementConfigFromDatabase()) {
        remoteConfig->remoteConfigProto_ = stored;
        remoteConfig->parseRemoteConfigFromMeasurementConfig(*stored);
    }
    return remoteConfig;
}

// A missing configuration with error code 0 means none is stored and is only logged at level 7;
// with a nonzero code it is logged as a failure. Both cases return none.
std::optional<DMSMeasurementConfigFields> DMSRemoteConfig::measurementConfigFromDatabase() {
    DMSScheduler::checkOnBackgroundThreadWithMethodName("measurementConfigFromDatabase");
    if (isDefaultInstance_ || !database_) {
        remoteConfigMonitor().logWithLevel(
            1, 29015, "Cannot retrieve a measurement configuration from the database for the default instance");
        return std::nullopt;
    }
    plat::Error error;
    auto config = database_->queryMeasurementConfig(&error);
    if (!config) {
        if (error.code != 0) {
            remoteConfigMonitor().logWithLevel(1, 29016, "Cannot retrieve configuration data from database. Error",
                                               error);
        } else {
            remoteConfigMonitor().logWithLevel(7, 29017,
                                               "Configuration was not found in database. The configuration will be "
                                               "fetched from the network when necessary");
        }
    }
    return config;
}

// When the ad client started the engine, the ad-network app ID must also equal this app ID. The
// database write comes before the configuration is adopted, so memory never holds a configuration
// the database refused; true only when every step passed.
bool DMSRemoteConfig::updateMeasurementConfig(const std::optional<DMSMeasurementConfigFields>& config) {
    DMSScheduler::checkOnBackgroundThreadWithMethodName("updateMeasurementConfig:");
    if (isDefaultInstance_ || !database_) {
        remoteConfigMonitor().logWithLevel(1, 29002, "Cannot update the default measurement configuration");
        return false;
    }
    if (!config) {
        remoteConfigMonitor().logWithLevel(4, 29003, "Cannot set empty measurement config to database");
        return false;
    }
    // Started by the ad client, the configuration must name this app in its ad-network app ID as well.
    if (DMSIdentifiers::sharedInstance().origin() == "am" && config->adnetAppID.value_or("") != appID_) {
        remoteConfigMonitor().logWithLevel(1, 29022, "Cannot set measurement config when AdNet App ID does not match");
        return false;
    }
    if (config->appID.value_or("") != appID_) {
        remoteConfigMonitor().logWithLevel(1, 29004, "Cannot set measurement config when Razoza App ID does not match");
        return false;
    }
    plat::Error error;
    if (!database_->updateRemoteConfig(*config, &error)) {
        remoteConfigMonitor().logWithLevel(1, 29005, "Cannot store config into the database", error);
        return false;
    }
    remoteConfigProto_ = config;
    parseRemoteConfigFromMeasurementConfig(*config);
    return true;
}

// Emptying both caches makes every setting read as its default and no event have a configuration
// until the next parse; the default instance keeps its proto.
void DMSRemoteConfig::reset() {
    cachedValueByRemoteConfigKeys_.removeAllObjects();
    cachedEventConfigByEventName_.removeAllObjects();
    if (!isDefaultInstance_) {
        remoteConfigProto_.reset();
    }
}

// -1 when there is no configuration or it carries no version.
int64_t DMSRemoteConfig::version() const {
    return remoteConfigProto_ && remoteConfigProto_->version ? *remoteConfigProto_->version : -1;
}

// Returns 0 both when nothing was ever stored and when the query failed; a failure is logged only
// when the query reports a nonzero error code.
double DMSRemoteConfig::lastRemoteConfigUpdateTimestamp() {
    if (isDefaultInstance_ || !database_) {
        remoteConfigMonitor().logWithLevel(1, 29008,
                                           "Cannot fetch the last configuration update timestamp from the default "
                                           "instance");
        return 0;
    }
    plat::Error error;
    auto timestamp = database_->lastRemoteConfigUpdateTimestamp(&error);
    if (!timestamp) {
        if (error.code != 0) {
            remoteConfigMonitor().logWithLevel(4, 29009, "Failed to query last configuration update timestamp. Error",
                                               error);
        }
        return 0;
    }
    return *timestamp;
}

bool DMSRemoteConfig::isExpired() {
    if (isDefaultInstance_ || !database_) {
        remoteConfigMonitor().logWithLevel(1, 29007, "Cannot fetch the last update timestamp from the default "
                                                     "configuration");
        return false;
    }
    // fabs makes a clock set back count as elapsed time too: with a cache interval of 86400, an
    // update stamped 1000 s ahead of now is not expired, while a never-updated configuration
    // (timestamp 0) always is.
    return remoteConfigCacheTimeInterval() <= std::fabs(plat::Clock::now() - lastRemoteConfigUpdateTimestamp());
}

// Settings.

std::optional<plat::Value> DMSRemoteConfig::numberFromString(const plat::Value& text) {
    // Anything but a string is logged and unreadable; only spaces and tabs are trimmed from either
    // end.
    const std::string* string = text.ifString();
    if (!string) {
        remoteConfigMonitor().logWithLevel(1, 29018, "Cannot parse number from non-string");
        return std::nullopt;
    }
    std::string_view digits(*string);
    while (!digits.empty() && (digits.front() == ' ' || digits.front() == '\t')) {
        digits.remove_prefix(1);
    }
    while (!digits.empty() && (digits.back() == ' ' || digits.back() == '\t')) {
        digits.remove_suffix(1);
    }
    // An empty text, or one longer than 64 characters after trimming, reads as unreadable.
    if (digits.empty() || digits.size() > kRemoteConfigMaxNumberText) {
        return std::nullopt;
    }
    // from_chars does not accept a leading '+', so one is dropped; a '-' is kept and parsed.
    if (digits.front() == '+') {
        digits.remove_prefix(1);
    }
    const char* end = digits.data() + digits.size();
    int64_t integer = 0;
    // An integer is tried first and must use up the whole text: "42" gives integer 42, while "4.5"
    // stops at '.' and falls through to the double parse, giving 4.5. "1e3" fails both parses
    // because the fixed format allows no exponent.
    auto [intEnd, intError] = std::from_chars(digits.data(), end, integer);
    if (intError == std::errc() && intEnd == end) {
        return plat::Value(integer);
    }
    double real = 0;
    auto [realEnd, realError] = std::from_chars(digits.data(), end, real, std::chars_format::fixed);
    // isfinite turns away "inf" and "nan", which the floating-point from_chars accepts.
    if (realError == std::errc() && realEnd == end && std::isfinite(real)) {
        return plat::Value(real);
    }
    return std::nullopt;
}

// Returns what it stored, so callers can return its result directly; an absent value or an empty
// key is logged and nothing is cached.
std::optional<plat::Value> DMSRemoteConfig::cacheValue(const std::optional<plat::Value>& value,
                                                       std::string_view key) {
    if (!value || key.empty()) {
        remoteConfigMonitor().logWithLevel(4, 29019, "Cannot cache empty configuration value");
        return std::nullopt;
    }
    cachedValueByRemoteConfigKeys_.setObject(*value, std::string(key));
    return value;
}

std::optional<plat::Value> DMSRemoteConfig::numberFromCacheWithKey(std::string_view key,
                                                                   const plat::Value& defaultValue,
                                                                   const std::optional<plat::Value>& maxValue,
                                                                   const std::optional<plat::Value>& minValue,
                                                                   const NumberBlock& block) {
    // A key never cached stores its default. A cached number is returned as is without bounds, as
    // only this function writes numbers back, already bounded. A text is parsed, passed through
    // `block`, and checked against the bounds in the units `block` returns; an unreadable or
    // out-of-range value becomes the default, whose own bounds are not checked. The result is
    // cached, so the work runs once per key.
    if (key.empty()) {
        remoteConfigMonitor().logWithLevel(7, 29020, "Cannot get setting with empty key from cache");
        return std::nullopt;
    }
    auto cached = cachedValueByRemoteConfigKeys_.objectForKey(key);
    if (!cached) {
        return cacheValue(defaultValue, key);
    }
    if (cached->isNumber()) {
        return cached;
    }
    auto number = cached->isString() ? numberFromString(*cached) : std::nullopt;
    if (number && block) {
        number = block(*number);
    }
    if (!number || (minValue && number->doubleValue() < minValue->doubleValue()) ||
        (maxValue && number->doubleValue() > maxValue->doubleValue())) {
        number = defaultValue;
    }
    return cacheValue(number, key);
}

double DMSRemoteConfig::timeIntervalInSecondsFromCacheWithKey(std::string_view key, double defaultValue,
                                                              double maxValue, double minValue) {
    // Settings are sent in milliseconds and come back in seconds: "1500" reads 1500, and the block
    // gives 1.5. longLongValue drops fractions first, so "1500.7" also gives 1.5. Bounds and
    // default are in seconds.
    auto number = numberFromCacheWithKey(key, plat::Value(defaultValue), plat::Value(maxValue), plat::Value(minValue),
                                         [](const plat::Value& millis) {
                                             return std::optional<plat::Value>(
                                                 plat::Value(static_cast<double>(millis.longLongValue()) / 1000.0));
                                         });
    return number ? number->doubleValue() : defaultValue;
}

int32_t DMSRemoteConfig::intValueFromCacheWithKey(std::string_view key, int32_t defaultValue, int32_t maxValue,
                                                  int32_t minValue) {
    // Bounds and default are 32-bit; the value is converted with intValue.
    auto number = numberFromCacheWithKey(key, plat::Value(defaultValue), plat::Value(maxValue), plat::Value(minValue));
    return number ? number->intValue() : defaultValue;
}

int64_t DMSRemoteConfig::int64ValueFromCacheWithKey(std::string_view key, int64_t defaultValue, int64_t maxValue,
                                                    int64_t minValue) {
    auto number = numberFromCacheWithKey(key, plat::Value(defaultValue), plat::Value(maxValue), plat::Value(minValue));
    return number ? number->longLongValue() : defaultValue;
}

int64_t DMSRemoteConfig::int64ValueFromCacheWithKey(std::string_view key, int64_t defaultValue) {
    // No bounds: any readable number is kept, and only an unreadable text falls back to the
    // default.
    auto number = numberFromCacheWithKey(key, plat::Value(defaultValue), std::nullopt, std::nullopt);
    return number ? number->longLongValue() : defaultValue;
}

// The reading of each kind of setting, for the accessors below.
#define DMS_REMOTE_READ_Time(key, def, max, min) timeIntervalInSecondsFromCacheWithKey(key, def, max, min)
// A flag is on only when the integer reads exactly 1; 0, 2 or any other value is off.
#define DMS_REMOTE_READ_Flag(key, def, max, min) (intValueFromCacheWithKey(key, def, max, min) == 1)
#define DMS_REMOTE_READ_Int(key, def, max, min) intValueFromCacheWithKey(key, def, max, min)
#define DMS_REMOTE_READ_Int64(key, def, max, min) int64ValueFromCacheWithKey(key, def, max, min)
// The seconds are truncated toward zero, so 1.9 s reads as 1.
#define DMS_REMOTE_READ_TimeTruncated(key, def, max, min)                                                          \
    static_cast<int64_t>(timeIntervalInSecondsFromCacheWithKey(key, def, max, min))
// Each DMS_REMOTE_SETTINGS entry gives a property, its type, its reading kind, its key, default,
// maximum and minimum; token pasting picks the DMS_REMOTE_READ_ macro for the kind, and the entry
// becomes one accessor.
#define DMS_REMOTE_SETTING_DEFINITION(property, type, reading, key, def, max, min)                                  \
    type DMSRemoteConfig::property() { return DMS_REMOTE_READ_##reading(key, def, max, min); }
DMS_REMOTE_SETTINGS(DMS_REMOTE_SETTING_DEFINITION)
#undef DMS_REMOTE_SETTING_DEFINITION
#undef DMS_REMOTE_READ_Time
#undef DMS_REMOTE_READ_Flag
#undef DMS_REMOTE_READ_Int
#undef DMS_REMOTE_READ_Int64
#undef DMS_REMOTE_READ_TimeTruncated

// Parsing.

void DMSRemoteConfig::parseRemoteConfigFromMeasurementConfig(const DMSMeasurementConfigFields& config) {
    // A configuration without settings, or one naming another app, leaves both caches as they
    // were.
    if (!config.settings) {
        remoteConfigMonitor().logWithLevel(1, 29012, "Cannot parse empty measurement config. Using default values");
        return;
    }
    if (config.appID.value_or("") != appID_) {
        return;
    }
    // The settings cache is emptied before the refill, so a key the new configuration drops reads
    // its default again; a setting without a value is logged by cacheValue and is not cached.
    cachedValueByRemoteConfigKeys_.removeAllObjects();
    for (const auto& setting : *config.settings) {
        cacheValue(setting.value ? std::optional<plat::Value>(plat::Value(*setting.value)) : std::nullopt,
                   setting.name);
    }
    cachedEventConfigByEventName_.removeAllObjects();
    // Event names found in DMSEventNameTable are cached under the name it maps them to, and other
    // names stay as sent; eventConfigWithName must be asked with the same form.
    const auto& names = DMSEventNameTable();
    for (const auto& eventConfig : config.eventConfigs) {
        if (eventConfig.name.empty()) {
            remoteConfigMonitor().logWithLevel(4, 29013,
                                               "Cannot cache event configuration with an empty configuration name");
            continue;
        }
        auto internal = names.find(eventConfig.name);
        cachedEventConfigByEventName_.setObject(remoteConfigEventValue(eventConfig),
                                                internal == names.end() ? eventConfig.name : internal->second);
    }
    // The version is logged only when the configuration carries one.
    if (config.version) {
        remoteConfigMonitor().logWithLevel(7, 29014, "Successfully parsed a configuration. Version",
                                           plat::Value(*config.version));
    }
}

// Event questions.

std::optional<DMSEventConfigFields> DMSRemoteConfig::eventConfigWithName(std::string_view name) {
    if (name.empty()) {
        remoteConfigMonitor().logWithLevel(4, 29006, "Cannot find event config with empty event name");
        return std::nullopt;
    }
    auto value = cachedEventConfigByEventName_.objectForKey(name);
    if (!value || !value->isDictionary()) {
        return std::nullopt;
    }
    return remoteConfigEventFields(*value);
}

// A configuration that blacklists the event wins. One that says false does not override the global
// blacklistPublic or blacklistInternal flag, chosen by whether the name is public.
bool DMSRemoteConfig::isEventBlacklisted(std::string_view name) {
    auto config = eventConfigWithName(name);
    if (config && config->blacklisted.value_or(false)) {
        return true;
    }
    return DMSIsPublicName(DMSObject(plat::Value(std::string(name)))) ? blacklistPublic() : blacklistInternal();
}

bool DMSRemoteConfig::isEventCustomConversion(std::string_view name) {
    auto config = eventConfigWithName(name);
    return config && config->customConversion.value_or(false);
}

// Only presence counts; a rate that samplingRateForEvent turns away still makes this true.
bool DMSRemoteConfig::eventHasSamplingRate(std::string_view name) {
    auto config = eventConfigWithName(name);
    return config && config->samplingRate.has_value();
}

// Only rates from 2 to 65535 are returned as stored. Anything else, such as 0, 1, a negative rate,
// 70000 or no configuration at all, gives 1.
int64_t DMSRemoteConfig::samplingRateForEvent(std::string_view name) {
    auto config = eventConfigWithName(name);
    if (config && config->samplingRate && *config->samplingRate >= 2 && *config->samplingRate <= 65535) {
        return *config->samplingRate;
    }
    return 1;
}
