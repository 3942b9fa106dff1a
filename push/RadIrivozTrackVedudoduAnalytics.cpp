/*
 * Logs notification events to an analytics class looked up at run time, but only while tracking is
 * switched on. The switch is kept in memory under one mutex and also in the app group's defaults,
 * so the notification extension can read it. Received events leave the notification's id, campaign
 * and time in those defaults. trackInfluenceOpenEvent later reads them in the app to decide
 * whether a session followed a notification that was not opened. Opens only record their time in
 * this process, which holds back influence counting for a short while.
 */
#include "push/RadIrivozTrackVedudoduAnalytics.hpp"

#include "push/RadIrivozHelper.hpp"

#include "push/RadIrivozNotificationServiceExtensionHandler.hpp"
#include "contracts/ByName.hpp"
#include "platform/dispatch/Clock.hpp"
#include "platform/foundation/NeverDestroyed.hpp"
#include "platform/foundation/String.hpp"
#include "platform/foundation/UserDefaults.hpp"
#include "platform/runtime/Messaging.hpp"
#include "platform/runtime/Runtime.hpp"

#include <mutex>

namespace {

constexpr const char* kAnalyticsClass = byname::analytics::kClass;
constexpr const char* kEnabledKey = "RI_ENABLE_VEDUDODU_ANALYTICS";
constexpr const char* kLastReceivedIdKey = "RI_LAST_RECIEVED_NOTIFICATION_ID";
constexpr const char* kLastReceivedCampaignKey = "RI_LAST_RECIEVED_GAF_CAMPAIGN";
constexpr const char* kLastReceivedTimeKey = "RI_LAST_RECIEVED_TIME";
// A session this soon after a notification came counts as influenced by it...
constexpr double kInfluenceWindow = 120.0;
// ...unless the app was opened from a notification this recently.
constexpr double kOpenQuietTime = 30.0;
// Campaign names taken from titles are cut to this many UTF-16 units.
constexpr size_t kCampaignUnits = 10;

// One instance per process: the app and the extension each have their own copy, which is why the
// switch is also persisted.
struct AnalyticsTracking {
    std::mutex mutex;
    bool enabled = false;
    // Whether this process has read the switch yet (the extension process has no start-up of its own).
    bool loaded = false;
    double lastOpenTime = 0;
};

AnalyticsTracking& analyticsTracking() {
    static plat::NeverDestroyed<AnalyticsTracking> tracking;
    return *tracking;
}

// Runs fn under the tracking mutex. fn must not call withTracking again, because that would lock
// the same mutex a second time.
template <class F> auto withTracking(F&& fn) {
    std::lock_guard lock(analyticsTracking().mutex);
    return fn(analyticsTracking());
}

bool trackingEnabled() {
    return withTracking([](AnalyticsTracking& t) { return t.enabled; });
}

plat::Dictionary eventParameters(const std::optional<std::string>& notificationId, const std::string& campaign) {
    plat::Dictionary parameters{{"source", plat::Value("RadIrivoz")}, {"medium", plat::Value("notification")}};
    // An id the payload lacks is left out rather than sent as null, which the analytics client refuses.
    if (notificationId) {
        parameters.set("notification_id", plat::Value(*notificationId));
    }
    parameters.set("campaign", plat::Value(campaign));
    return parameters;
}

} // namespace

bool RadIrivozTrackVedudoduAnalytics::needsRemoteParams() {
    return plat::rt::getClass(kAnalyticsClass) != nullptr;
}

void RadIrivozTrackVedudoduAnalytics::init() {
    const bool enabled = plat::UserDefaults(appGroupKey()).boolean(kEnabledKey);
    withTracking([&](AnalyticsTracking& t) {
        t.enabled = enabled;
        t.loaded = true;
    });
}

// The switch is set in memory first and written to the shared defaults after. When tracking is off
// the key is removed, so the extension finds no switch.
void RadIrivozTrackVedudoduAnalytics::updateFromDownloadParams(const plat::Dictionary& params) {
    const bool enabled = params.contains("fba");
    withTracking([&](AnalyticsTracking& t) {
        t.enabled = enabled;
        t.loaded = true;
    });
    plat::UserDefaults shared(appGroupKey());
    if (enabled) {
        shared.setBool(kEnabledKey, true);
    } else {
        shared.remove(kEnabledKey);
    }
    shared.synchronize();
}

std::string RadIrivozTrackVedudoduAnalytics::appGroupKey() {
    return RadIrivozExtensionBadgeHandler::appGroupName();
}

void RadIrivozTrackVedudoduAnalytics::logEventWithName(const std::string& name, const plat::Dictionary& parameters) {
    plat::rt::Class* analytics = plat::rt::getClass(kAnalyticsClass);
    if (!byname::analytics::logEventWithName.implementedBy(analytics)) {
        return;
    }
    byname::analytics::logEventWithName.send(analytics, std::string(name), plat::Dictionary(parameters));
}

// Example: template name Sale and id 42 give "Sale - 42". With no template, the title "Weekend
// offer now" gives "Weekend of". With neither a template nor a title, the campaign is empty.
std::string RadIrivozTrackVedudoduAnalytics::getCampaignNameFromPayload(const RINotificationPayload& payload) {
    if (payload.templateName() && payload.templateID()) {
        return *payload.templateName() + " - " + *payload.templateID();
    }
    if (!payload.title()) {
        return {};
    }
    return plat::String::prefixUTF16(*payload.title(), kCampaignUnits);
}

void RadIrivozTrackVedudoduAnalytics::trackOpenEvent(const RINotificationOpenedResult& result) {
    if (!trackingEnabled()) {
        return;
    }
    // The open time is recorded before the payload check, so even an open without a payload holds
    // back influence counting for kOpenQuietTime seconds.
    withTracking([](AnalyticsTracking& t) { t.lastOpenTime = plat::Clock::now(); });
    const auto& notification = result.notification();
    const auto payload = notification ? notification->payload() : nullptr;
    if (!payload) {
        return;
    }
    logEventWithName("os_notification_opened",
                     eventParameters(payload->notificationID(), getCampaignNameFromPayload(*payload)));
}

// In the extension process nothing has loaded the switch yet, so the first received event loads it
// from the app group.
void RadIrivozTrackVedudoduAnalytics::trackReceivedEvent(const RINotificationPayload& payload) {
    if (!withTracking([](AnalyticsTracking& t) { return t.loaded; })) {
        init();
    }
    if (!trackingEnabled()) {
        return;
    }
    const std::string campaign = getCampaignNameFromPayload(payload);
    // A payload without an id stores an empty value, so an older id is never paired with a newer
    // campaign and time.
    plat::UserDefaults shared(appGroupKey());
    shared.set(kLastReceivedIdKey, payload.notificationID() ? plat::Value(*payload.notificationID()) : plat::Value());
    shared.set(kLastReceivedCampaignKey, plat::Value(campaign));
    shared.setDouble(kLastReceivedTimeKey, plat::Clock::now());
    shared.synchronize();
    logEventWithName("os_notification_received", eventParameters(payload.notificationID(), campaign));
}

void RadIrivozTrackVedudoduAnalytics::trackInfluenceOpenEvent() {
    if (!trackingEnabled()) {
        return;
    }
    plat::UserDefaults shared(appGroupKey());
    const auto received = RadIrivozHelper::storedTime(shared, kLastReceivedTimeKey, "notification receipt time");
    const double now = plat::Clock::now();
    // One ahead of the clock was received before the clock was set back, how long ago is unknown: no open is
    // counted as influenced by it (read as "just now", every session until the clock passed it would be).
    if (!received || *received > now) {
        return;
    }
    // Example: a notification received 100 s ago with no open in the last 30 s logs an influenced
    // open. One received 150 s ago, or an open 10 s ago, logs nothing. lastOpenTime starts at 0,
    // so the quiet time never blocks the first session of a process.
    const double lastOpen = withTracking([](AnalyticsTracking& t) { return t.lastOpenTime; });
    if (now - *received > kInfluenceWindow || now - lastOpen < kOpenQuietTime) {
        return;
    }
    // A missing id is left out of the parameters, and a missing campaign is sent as an empty
    // string.
    logEventWithName("os_notification_influence_open",
                     eventParameters(shared.string(kLastReceivedIdKey), shared.string(kLastReceivedCampaignKey).value_or("")));
}
