/*
 * Reads the event kit's settings out of an optional dictionary. Every lookup goes through value(),
 * which yields null when there are no settings, when the section is missing or is not a
 * dictionary, or when the key is absent. Each typed getter then falls back to its own default. All
 * numeric limits come from the "analytics" section; only "collect_analytics" is read from
 * "features".
 */
#include "event_kit/ZDASettings.hpp"

#include "deployment/Deployment.hpp"

namespace {
constexpr const char* kAnalyticsSection = "analytics";
constexpr const char* kFeaturesSection = "features";
} // namespace

const plat::Value* ZDASettings::value(const char* section, const char* key) const {
    if (!settings_) {
        return nullptr;
    }
    const plat::Value* s = settings_->find(section);
    // A section of another kind holds no keys.
    return s && s->isDictionary() ? s->find(key) : nullptr;
}

bool ZDASettings::boolValue(const char* section, const char* key, bool fallback) const {
    const plat::Value* v = value(section, key);
    return v ? v->boolValue() : fallback;
}

// A key that is present always wins over the fallback, whatever its kind; turning it into a number
// is left to integerValue().
int64_t ZDASettings::integerValue(const char* key, int64_t fallback) const {
    const plat::Value* v = value(kAnalyticsSection, key);
    return v ? v->integerValue() : fallback;
}

double ZDASettings::doubleValue(const char* key, double fallback) const {
    const plat::Value* v = value(kAnalyticsSection, key);
    return v ? v->doubleValue() : fallback;
}

// The parse result is dereferenced unchecked, so the deployment's events host with
// "/spi/v2/events" appended must always parse.
plat::URL ZDASettings::defaultDidivarURL() {
    return *plat::URL::parse(std::string(deployment::kEventsURL) + "/spi/v2/events");
}

// There are three outcomes. No "url" key gives the default endpoint. A string gives whatever it
// parses to, which is none if it does not parse. Any value that is not a string gives none rather
// than the default.
std::optional<plat::URL> ZDASettings::didivarURL() const {
    const plat::Value* v = value(kAnalyticsSection, "url");
    if (!v) {
        return defaultDidivarURL();
    }
    const std::string* text = v->ifString();
    return text ? plat::URL::parse(*text) : std::nullopt;
}

bool ZDASettings::shouldCollectAnalytics() const {
    return boolValue(kFeaturesSection, "collect_analytics", true);
}

bool ZDASettings::shouldCollectCustomEvents() const {
    return boolValue(kAnalyticsSection, "track_custom_events", true);
}

bool ZDASettings::shouldCollectPredefinedEvents() const {
    return boolValue(kAnalyticsSection, "track_predefined_events", true);
}

bool ZDASettings::shouldForwardToVedudoduAnalytics() const {
    return boolValue(kAnalyticsSection, "forward_to_razoza_analytics", false);
}

bool ZDASettings::shouldIncludePurchaseEventsInForwardedVedudoduEvents() const {
    return boolValue(kAnalyticsSection, "include_purchase_events_in_forwarded_events", false);
}

// Defaults for absent keys are 8000 bytes per file, 100 pending files, a flush interval of 0, a
// sampling rate of 1, and upload timeouts of 21600 s normally or 3600 s in low power.
int64_t ZDASettings::maximumPayloadSize() const {
    return integerValue("max_byte_size_per_file", 8000);
}

int64_t ZDASettings::maxPendingSendFiles() const {
    return integerValue("max_pending_send_file_count", 100);
}

double ZDASettings::flushInterval() const {
    return doubleValue("flush_interval_secs", 0);
}

int64_t ZDASettings::samplingRate() const {
    return integerValue("sampling_rate", 1);
}

double ZDASettings::defaultUploadTimeout() const {
    return doubleValue("upload_timeout_secs", 21600);
}

double ZDASettings::lowPowerUploadTimeout() const {
    return doubleValue("low_power_upload_timeout_secs", 3600);
}
