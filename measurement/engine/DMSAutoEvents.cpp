// Events the controller generates itself: the first open of an install ("_f" with an "_e"), app and OS
// updates, and campaign events from deep links; with them the first-install and first-open properties.

#include "measurement/engine/DMSAnalytics.hpp"
#include "measurement/engine/DMSIdentity.hpp"
#include "measurement/engine/DMSMeasurement.hpp"
#include "measurement/engine/DMSMonitor.hpp"
#include "measurement/engine/DMSPersistedConfig.hpp"
#include "measurement/engine/DMSRemoteConfig.hpp"
#include "measurement/engine/DMSScheduler.hpp"
#include "measurement/engine/DMSScreenViewReporter.hpp"
#include "measurement/storage/DMSAEU.hpp"
#include "measurement/storage/DMSCategories.hpp"
#include "measurement/storage/DMSDatabase.hpp"
#include "measurement/storage/DMSUserDefaults.hpp"
#include "platform/dispatch/Clock.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/foundation/Bundle.hpp"
#include "platform/foundation/DamagedFile.hpp"
#include "platform/uikit/NSUserActivity.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <utility>

namespace {

// URL query key, event parameter.
const std::pair<const char*, const char*> kAutoCampaignMap[] = {
    {"aclid", "aclid"}, {"anid", "anid"},     {"utm_campaign", "campaign"}, {"utm_content", "content"},
    {"cp1", "cp1"},     {"gclid", "gclid"},   {"utm_medium", "medium"},     {"utm_source", "source"},
    {"utm_term", "term"},
};

std::string autoMainBundleIdentifier() {
    auto bundle = plat::Bundle::main();
    return bundle ? bundle->bundleIdentifier().value_or("") : std::string();
}

std::string autoQueryValue(const plat::Dictionary& query, const char* key) {
    const plat::Value* value = query.find(key);
    return value && value->isString() ? value->asString() : std::string();
}

} // namespace

int64_t DMSMeasurement::timestampMillisRoundedUpToNextHour(int64_t millis) {
    return millis / 3600000 * 3600000 + 3600000;
}

int DMSMeasurement::systemMajorVersion() { return std::atoi(DMSAEU::systemVersion().c_str()); }

bool DMSMeasurement::isAppUpdateWithAnalytics() {
    // An install whose persisted app version predates the first open was running before measurement came.
    return persistedConfig_ && persistedConfig_->firstOpenTimestampMilliseconds() == 0 &&
           persistedConfig_->appVersion().has_value() && !persistedConfig_->appVersion()->empty() &&
           identity_.load() && identity_.load()->appVersion() != persistedConfig_->appVersion();
}

void DMSMeasurement::reportFirstOpenOnWorkerQueue() {
    auto& log = monitor();
    if (!database_ || !persistedConfig_) {
        return;
    }
    plat::Error error;
    auto hadFirstOpen = database_->containsUserAttributeWithName("_fot", &error);
    if (!hadFirstOpen) {
        log.logWithLevel(1, 23019, "Failed to query first open property. Error", error);
        return;
    }
    if (*hadFirstOpen && persistedConfig_->firstOpenTimestampMilliseconds() == 0) {
        // The first open's time reaches the preferences file up to a second after "_fot" is committed; a
        // process that died in between left only "_fot", set at that same time. Without it every later launch
        // would take the install for an update and set "_fi" to 0.
        plat::Error readError;
        // Only a time a clock can have stamped (one ahead of the clock is: it may have been set back since).
        if (auto fot = database_->userAttributeWithName("_fot", &readError);
            fot && !plat::storedTimeFault(fot->lastSetTimestamp(), DMSLatestStoredTime())) {
            persistedConfig_->setFirstOpenTimestampMilliseconds(
                DMSMillisecondsFromSeconds(fot->lastSetTimestamp()));
        }
    }
    const bool update = isAppUpdateWithAnalytics();
    const int64_t storedMillis = persistedConfig_->firstOpenTimestampMilliseconds();
    // The first open and the launch time may lie ahead of a clock set back since: what they stamp is stamped
    // no later than now.
    const double now = plat::Clock::now();
    const double initTime = std::min(initTimestamp(), now);
    const double setTime =
        storedMillis != 0 ? std::min(static_cast<double>(storedMillis) / 1000.0, now) : initTime;
    if (auto fi = DMSUserAttribute::initWithOrigin("auto", "_fi", DMSValue::initWithInt64(update ? 0 : 1), setTime)) {
        setUserAttributeOnWorkerQueue(*fi);
    }
    auto hasFi = database_->containsUserAttributeWithName("_fi", &error);
    if (!hasFi) {
        log.logWithLevel(1, 23161, "Failed to query first open after install property  after setting it. Error", error);
        return;
    }
    if (!*hasFi) {
        log.logWithLevel(1, 23162, "Failed to set first open after install property");
        return;
    }
    const std::string bundleID = autoMainBundleIdentifier();
    const int64_t keychainCount = keychainFirstOpenCount(bundleID);
    if (*hadFirstOpen) {
        if (keychainCount < 1) {
            DMSKeychainWrapper::upsertKeychainValue("1", "_pfo", bundleID);
        }
        persistedConfig_->setDeferredAnalyticsCollection(std::nullopt);
        persistedConfig_->setLoadTimestampValue(std::nullopt);
        if (remoteConfig().sessionImmediateStartEnabled()) {
            reportSessionStartOnWorkerQueueWithTimestamp(plat::Clock::now());
        }
        return;
    }
    const int64_t millis = DMSMillisecondsFromSeconds(initTime);
    // "_fot" and the first-open events are one transaction: a process that ends anywhere before it commits
    // leaves no "_fot", so the next launch makes the first open again, and never a "_fot" without its "_f".
    std::vector<DMSEvent> stored;
    const bool committed = database_->performTransaction([&] {
        stored.clear();
        if (auto fot = DMSUserAttribute::initWithOrigin(
                "auto", "_fot", DMSValue::initWithInt64(timestampMillisRoundedUpToNextHour(millis)), initTime)) {
            setUserAttributeOnWorkerQueue(*fot);
        }
        auto hasFot = database_->containsUserAttributeWithName("_fot", &error);
        if (!hasFot) {
            log.logWithLevel(1, 23020, "Failed to query first open property after setting it. Error", error);
            return false;
        }
        // The first session starts with the install, ahead of the first-open events.
        if (remoteConfig().sessionImmediateStartEnabled()) {
            reportSessionStartOnWorkerQueueWithTimestamp(initTime);
        }
        if (!*hasFot) {
            log.logWithLevel(1, 23021, "Failed to set first open property");
            return false;
        }
        plat::Dictionary parameters;
        if (previousRMPAppID_ && !previousRMPAppID_->empty()) {
            parameters.set("_prmp", plat::Value(*previousRMPAppID_));
        }
        parameters.set("_pfo", plat::Value(std::max<int64_t>(keychainCount, 0)));
        parameters.set("_uwa", plat::Value(int64_t{update ? 1 : 0}));
        auto deferred = persistedConfig_->deferredAnalyticsCollection();
        if (deferred && deferred->isNumber() && deferred->integerValue() != 0) {
            parameters.set("_dac", plat::Value(int64_t{1}));
        }
        const plat::Dictionary screen = DMSScreenViewReporter::sharedInstance().screenParameters();
        auto first = DMSEvent::initWithOrigin("auto", false, "_f", initTime, 0, parameters);
        if (!first) {
            return false;
        }
        first->addScreenParameters(screen);
        if (!handleEventOnWorkerQueue(*first)) {
            return false;
        }
        stored.push_back(*first);
        if (auto engagement = DMSEvent::initWithOrigin("auto", false, "_e", initTime, 0,
                                                       plat::Dictionary{{"_et", plat::Value(int64_t{1})}})) {
            engagement->addScreenParameters(screen);
            handleEventOnWorkerQueue(*engagement);
            stored.push_back(*engagement);
        }
        return true;
    });
    if (!committed) {
        return;
    }
    persistedConfig_->setDeferredAnalyticsCollection(std::nullopt);
    persistedConfig_->setLoadTimestampValue(std::nullopt);
    for (const DMSEvent& event : stored) {
        DMSAnalytics::notifyEventListeners(event);
    }
    persistedConfig_->setFirstOpenTimestampMilliseconds(millis);
    reportStoredCampaignEventOnWorkerQueue(millis - 1);
}

void DMSMeasurement::reportAppUpdateOnWorkerQueue() {
    DMSIdentity* identity = identity_.load();
    if (!identity || !persistedConfig_) {
        return;
    }
    const std::string current = identity->appVersion().value_or("");
    const std::string previous = persistedConfig_->appVersion().value_or("");
    if (current == previous) {
        return;
    }
    persistedConfig_->setAppVersion(current);
    if (!previous.empty()) {
        DMSAnalytics::logInternalEventWithOrigin("auto", "_au", plat::Dictionary{{"_pv", plat::Value(previous)}});
    }
}

void DMSMeasurement::reportOSUpdateOnWorkerQueue() {
    if (!persistedConfig_) {
        return;
    }
    const std::string current = DMSEnvironmentInfo::sharedInstance().deviceOSVersion();
    const std::string previous = persistedConfig_->osVersion().value_or("");
    if (current == previous) {
        return;
    }
    persistedConfig_->setOSVersion(current);
    if (!previous.empty()) {
        DMSAnalytics::logInternalEventWithOrigin("auto", "_ou", plat::Dictionary{{"_po", plat::Value(previous)}});
    }
}

void DMSMeasurement::reportStoredCampaignEventOnWorkerQueue(std::optional<int64_t> clickTimestampMillis) {
    auto& defaults = DMSUserDefaults::standardUserDefaults();
    auto link = defaults.stringForKey(plat::Value(kDeepLinkKey));
    double seconds = defaults.doubleForKey(plat::Value(kDeepLinkTimestampKey));
    if (!link || link->empty()) {
        return;
    }
    // The launch that stored the link stamped it with its clock: a time no clock had (not finite, at 1970,
    // past the latest a clock can stamp) would become the campaign's event time. It is read as now, and so is
    // a time ahead of a clock set back since, which is no damage.
    if (auto fault = plat::storedTimeFault(seconds, DMSLatestStoredTime())) {
        auto bundle = plat::Bundle::main();
        DMSReportDamagedValue(DMSPreferencesFilePath(bundle ? bundle->bundleIdentifier().value_or("") : ""),
                              kDeepLinkTimestampKey, *fault, "the link is stamped with the time now");
        seconds = plat::Clock::now();
    }
    seconds = std::min(seconds, plat::Clock::now());
    defaults.removeObjectForKey(plat::Value(kDeepLinkKey));
    defaults.removeObjectForKey(plat::Value(kDeepLinkTimestampKey));
    handleOpenURLOnWorkerQueue(*link, clickTimestampMillis, seconds);
}

void DMSMeasurement::handleOpenURL(const std::string& url, std::optional<int64_t> clickTimestampMillis,
                                   double eventTimestampSeconds) {
    if (url.empty()) {
        return;
    }
    scheduleBlock(__LINE__, [this, url, clickTimestampMillis, eventTimestampSeconds] {
        handleOpenURLOnWorkerQueue(url, clickTimestampMillis, eventTimestampSeconds);
    });
}

void DMSMeasurement::handleNonFirstOpenEventURL(const std::string& url, double eventTimestampSeconds) {
    if (plat::DispatchQueue::currentLabel() == kWorkerQueueLabel) {
        monitor().logWithLevel(1, 23163, "Do not call handleNonFirstOpenOpenURL on the measurement worker queue");
        return;
    }
    handleOpenURL(url, std::nullopt, eventTimestampSeconds);
}

void DMSMeasurement::handleOpenURLOnWorkerQueue(const std::string& url, std::optional<int64_t> clickTimestampMillis,
                                                double eventTimestampSeconds) {
    auto& log = monitor();
    // The query is cut out of the text itself: a link with one bad escape is no URL to the parser, yet only
    // that piece of its query is lost.
    std::string_view rest(url);
    rest = rest.substr(0, rest.find('#'));
    const auto mark = rest.find('?');
    const plat::Dictionary query =
        dms_dictionaryWithHttpArgumentsString(mark == std::string_view::npos ? std::string_view() : rest.substr(mark + 1));
    if (query.empty()) {
        log.logWithLevel(7, 23000, "Deep Link Web URL query is empty");
        return;
    }
    bool campaign = false;
    for (const char* key : {"utm_campaign", "gclid", "utm_medium", "utm_source"}) {
        campaign = campaign || !autoQueryValue(query, key).empty();
    }
    if (!campaign) {
        log.logWithLevel(7, 23001, "Deep Link does not contain valid required params. URL params", plat::Value(query));
        return;
    }
    plat::Dictionary parameters;
    for (const auto& [key, parameter] : kAutoCampaignMap) {
        const std::string value = autoQueryValue(query, key);
        if (!value.empty()) {
            parameters.set(parameter, plat::Value(value));
        }
    }
    if (clickTimestampMillis) {
        parameters.set("click_timestamp", plat::Value(*clickTimestampMillis));
    }
    // A first open ahead of a clock set back since stamps the campaign no later than now.
    const double firstOpen =
        persistedConfig_
            ? std::min(static_cast<double>(persistedConfig_->firstOpenTimestampMilliseconds()) / 1000.0,
                       plat::Clock::now())
            : 0;
    if (auto event = DMSEvent::initWithOrigin("auto", false, "_cmp", std::max(eventTimestampSeconds, firstOpen), 0,
                                              parameters)) {
        handleEventOnWorkerQueue(*event);
        DMSAnalytics::notifyEventListeners(*event);
    }
}

std::optional<std::string> DMSMeasurement::deepLinkFromUserActivity(const plat::rt::ObjectPtr& activity) {
    auto& log = monitor();
    if (!activity) {
        log.logWithLevel(7, 23003, "User Activity is empty. User Activity", plat::Value());
        return std::nullopt;
    }
    if (systemMajorVersion() <= 8) {
        log.logWithLevel(7, 23004, "Deep Link is only supported on iOS 9 and above");
        return std::nullopt;
    }
    auto userActivity = std::dynamic_pointer_cast<plat::NSUserActivity>(activity);
    if (!userActivity) {
        log.logWithLevel(7, 23005, "NSUserActivity is not supported");
        return std::nullopt;
    }
    if (userActivity->activityType() == plat::NSUserActivityTypeBrowsingWeb && !userActivity->webpageURL().empty()) {
        return userActivity->webpageURL();
    }
    log.logWithLevel(7, 23006, "User Activity does not have Deep Link. User Activity",
                     plat::Value(userActivity->activityType()));
    return std::nullopt;
}
