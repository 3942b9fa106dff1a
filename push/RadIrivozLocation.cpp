/*
 * Finds the device's position for the push player and sends it to the server, once right away and
 * then on a repeating timer. getLocation starts a single capture per process, waiting 2 s on the
 * main queue the first time. internalGetLocation then asks for whatever permission the Info.plist
 * allows and starts the manager. The delegate keeps only the newest fix, under its own mutex, and
 * stops updates. It starts the send timer and does the first send. Each later send re-arms the
 * timer through resetSendTimer, and onfocus moves that timer between the active and background
 * intervals.
 */
#include "push/RadIrivozLocation.hpp"

#include "push/RadIrivoz.hpp"
#include "push/RadIrivozHelper.hpp"
#include "push/RadIrivozState.hpp"
#include "platform/device/DeviceProfile.hpp"
#include "platform/dispatch/Clock.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/foundation/Bundle.hpp"
#include "platform/foundation/NeverDestroyed.hpp"
#include "platform/runtime/Runtime.hpp"
#include "platform/uikit/UIApplication.hpp"

namespace {

constexpr double kFirstRequestDelay = 2.0;

// Process-wide capture and timer state; each field is read or written only inside withLocation.
struct LocationTracking {
    std::mutex mutex;
    std::shared_ptr<plat::CLLocationManager> manager;
    bool captureStarted = false;
    bool firstRequestDone = false;
    plat::Timer sendTimer;
    // Absolute clock time at which the send timer is due; onfocus uses it to keep the time
    // remaining instead of restarting the wait.
    double sendTimerFireTime = 0;
    // Set by the first send that gets past its checks; until then the delegate sends each new fix
    // at once.
    bool initialSendDone = false;
    // The one background task currently held, or UIBackgroundTaskInvalid when none is.
    plat::UIBackgroundTaskIdentifier backgroundTask = plat::UIBackgroundTaskInvalid;
};

LocationTracking& locationTracking() {
    static plat::NeverDestroyed<LocationTracking> tracking;
    return *tracking;
}

// Runs fn under the tracking mutex and returns its result; the mutex is not recursive, so fn must
// not call withLocation itself.
template <class F> auto withLocation(F&& fn) {
    std::lock_guard lock(locationTracking().mutex);
    return fn(locationTracking());
}

// Guarded by mutexObjectForLastLocation().
std::optional<os_last_location>& storedLastLocation() {
    static plat::NeverDestroyed<std::optional<os_last_location>> location;
    return *location;
}

void locationLog(ONE_S_LOG_LEVEL level, const std::string& message) {
    RadIrivoz::radirivoz_Log(level, message);
}

bool locationShared() {
    return withRadIrivozClassState([](RadIrivozClassState& s) { return s.locationShared; });
}

// A missing application counts as inactive, so the background interval is chosen.
bool applicationActive() {
    auto application = plat::UIApplication::sharedApplication();
    return application && application->applicationState() == plat::UIApplicationState::active;
}

bool infoHas(const char* key) {
    return plat::Bundle::main()->objectForInfoDictionaryKey(key).has_value();
}

// True only when UIBackgroundModes is an array holding the string "location"; a missing key or
// another type gives false.
bool backgroundModesIncludeLocation() {
    auto modes = plat::Bundle::main()->objectForInfoDictionaryKey("UIBackgroundModes");
    if (const plat::Array* list = modes ? modes->ifArray() : nullptr) {
        for (const plat::Value& mode : *list) {
            if (mode.isString() && mode.asString() == "location") {
                return true;
            }
        }
    }
    return false;
}

// Replaces the send timer: the old one is stopped, so a session can never leave a second chain running.
void scheduleSendTimer(LocationTracking& t, double interval) {
    t.sendTimer.cancel();
    // The closure calls sendLocation, and a send after the initial one calls resetSendTimer, so
    // each firing schedules the next.
    t.sendTimer = plat::DispatchQueue::main()->asyncAfter(interval, [] { RadIrivozLocation::sendLocation(); });
    t.sendTimerFireTime = plat::Clock::now() + interval;
}

} // namespace

void RadIrivozLocation::getLocation(bool prompt) {
    // Once the first request has run, later calls start capture at once.
    if (withLocation([](LocationTracking& t) { return t.firstRequestDone; })) {
        internalGetLocation(prompt);
        return;
    }
    // The flag is set only when the delayed block runs, so calls made within the first 2 s each
    // queue their own delayed request; those after the first return at the captureStarted check.
    plat::DispatchQueue::main()->asyncAfter(kFirstRequestDelay, [prompt] {
        withLocation([](LocationTracking& t) { t.firstRequestDone = true; });
        internalGetLocation(prompt);
    });
}

void RadIrivozLocation::internalGetLocation(bool prompt) {
    if (withLocation([](LocationTracking& t) { return t.captureStarted; })) {
        return;
    }
    // The manager class is looked up by name, so an app without the location framework just gets
    // no capture.
    if (!plat::rt::getClass("CLLocationManager") || !plat::CLLocationManager::locationServicesEnabled()) {
        return;
    }
    // Without prompt, an undecided permission is left alone; no manager is created, so a later
    // prompted call can still start capture.
    if (plat::CLLocationManager::authorizationStatus() == plat::CLAuthorizationStatus::notDetermined && !prompt) {
        return;
    }
    auto manager = plat::CLLocationManager::create();
    manager->setDelegate(sharedInstance());
    // Held in the shared state, which keeps the manager alive after this call returns.
    withLocation([&](LocationTracking& t) { t.manager = manager; });
    const float os = plat::DeviceProfile::floatVersion();
    // Below OS 8 no authorization request is made, and updates start directly.
    if (os >= 8.0f) {
        // "Always" is requested only if the app both declares location as a background mode and
        // carries an always-usage description.
        if (backgroundModesIncludeLocation() &&
            (infoHas("NSLocationAlwaysUsageDescription") || infoHas("NSLocationAlwaysAndWhenInUseUsageDescription"))) {
            manager->requestAlwaysAuthorization();
            if (os >= 9.0f) {
                manager->setAllowsBackgroundLocationUpdates(true);
            }
        } else if (infoHas("NSLocationWhenInUseUsageDescription")) {
            manager->requestWhenInUseAuthorization();
        } else {
            locationLog(ONE_S_LOG_LEVEL::ONE_S_LL_ERROR,
                        "Include a privacy NSLocationAlwaysUsageDescription or NSLocationWhenInUseUsageDescription "
                        "in your info.plist to request location permissions.");
        }
    }
    manager->startUpdatingLocation();
    withLocation([](LocationTracking& t) { t.captureStarted = true; });
}

void RadIrivozLocation::locationManager_didUpdateLocations(plat::CLLocationManager& manager,
                                                           const std::vector<plat::CLLocation>& locations) {
    if (RadIrivoz::requiresUserPrivacyConsent()) {
        return;
    }
    // One fix per start: updates stop at the first delivery, and captureStarted stays set, so
    // internalGetLocation does not start another capture.
    manager.stopUpdatingLocation();
    if (locations.empty()) {
        return;
    }
    // The newest fix is the last element; earlier ones are dropped.
    const plat::CLLocation& fix = locations.back();
    {
        std::lock_guard lock(mutexObjectForLastLocation());
        storedLastLocation() = os_last_location{{fix.coordinate.latitude, fix.coordinate.longitude},
                                                fix.verticalAccuracy, fix.horizontalAccuracy};
    }
    // Holding a timer, even a fired one, means the chain already exists; only after
    // cancelSendTimer empties it does a new fix start one again.
    const auto [hasTimer, initialSendDone] =
        withLocation([](LocationTracking& t) { return std::pair(static_cast<bool>(t.sendTimer), t.initialSendDone); });
    if (!hasTimer) {
        resetSendTimer();
    }
    if (!initialSendDone) {
        sendLocation();
    }
}

void RadIrivozLocation::locationManager_didFailWithError(plat::CLLocationManager&, const plat::Error& error) {
    locationLog(ONE_S_LOG_LEVEL::ONE_S_LL_ERROR, "CLLocationManager did fail with error: " + error.description());
}

void RadIrivozLocation::sendLocation() {
    if (RadIrivoz::requiresUserPrivacyConsent() || !locationShared()) {
        return;
    }
    std::optional<os_last_location> location;
    std::optional<std::string> playerId;
    {
        std::lock_guard lock(mutexObjectForLastLocation());
        location = storedLastLocation();
        playerId = RadIrivoz::mUserId();
    }
    if (!location || !playerId) {
        return;
    }
    // The exchange marks the initial send done and returns the old value: the first send leaves
    // the timer the delegate just set, and each later, timer-driven send re-arms it. A return
    // before this point schedules nothing.
    if (withLocation([](LocationTracking& t) { return std::exchange(t.initialSendDone, true); })) {
        resetSendTimer();
    }
    const auto appId = RadIrivoz::app_id();
    const plat::Value netType = RadIrivozHelper::getNetType();
    const bool background = !applicationActive();
    // The push record always gets a request; an email record gets one only when an email user id
    // exists, along with its auth code.
    std::map<std::string, RadIrivozRequestPtr> requests;
    auto email = RadIrivoz::currentEmailSubscriptionState();
    if (auto emailUserId = email->emailUserId()) {
        requests["email"] = RIRequestSendLocation::withUserId(*emailUserId, appId, *location, netType, background,
                                                              email->emailAuthCode());
    }
    requests["push"] = RIRequestSendLocation::withUserId(*playerId, appId, *location, netType, background, std::nullopt);
    RadIrivozClient::sharedClient().executeSimultaneousRequests(requests, nullptr, nullptr);
}

void RadIrivozLocation::resetSendTimer() {
    if (!locationShared()) {
        cancelSendTimer();
        return;
    }
    // 300 s while the app is active, 585 s otherwise.
    const double interval = applicationActive() ? kForegroundSendInterval : kBackgroundSendInterval;
    withLocation([&](LocationTracking& t) { scheduleSendTimer(t, interval); });
}

void RadIrivozLocation::cancelSendTimer() {
    withLocation([](LocationTracking& t) {
        t.sendTimer.cancel();
        // An empty timer tests false, so the delegate's next fix starts a new chain.
        t.sendTimer = plat::Timer();
    });
}

void RadIrivozLocation::onfocus(bool active) {
    if (RadIrivoz::requiresUserPrivacyConsent()) {
        return;
    }
    // A timer counts only while it is still pending; one that already fired is treated as none.
    const auto [ready, hasTimer, initialSendDone, fireTime] = withLocation([](LocationTracking& t) {
        return std::tuple(t.manager && t.captureStarted, static_cast<bool>(t.sendTimer) && t.sendTimer.isPending(),
                          t.initialSendDone, t.sendTimerFireTime);
    });
    if (!ready || !locationShared()) {
        return;
    }
    // Keeps the time left on a pending timer; for example, due 120 s from now, the new timer fires
    // in 120 s. With no timer, or one overdue, the full interval for the new state is used.
    double interval = fireTime - plat::Clock::now();
    if (!hasTimer || interval <= 0) {
        interval = active ? kForegroundSendInterval : kBackgroundSendInterval;
    }
    if (active) {
        // Coming to the foreground re-arms only an existing chain that has already made its
        // initial send.
        if (hasTimer && initialSendDone) {
            withLocation([&](LocationTracking& t) { scheduleSendTimer(t, interval); });
        }
        return;
    }
    // Background sends are set up only with always-permission; a background task is taken before
    // scheduling.
    if (plat::CLLocationManager::authorizationStatus() == plat::CLAuthorizationStatus::authorizedAlways) {
        beginTask();
        withLocation([&](LocationTracking& t) { scheduleSendTimer(t, interval); });
    }
    // Otherwise the timer stays as it is: it fires when due, whenever the app runs again.
}

std::optional<os_last_location> RadIrivozLocation::lastLocation() {
    std::lock_guard lock(mutexObjectForLastLocation());
    return storedLastLocation();
}

void RadIrivozLocation::clearLastLocation() {
    std::lock_guard lock(mutexObjectForLastLocation());
    storedLastLocation().reset();
}

// Never destroyed, so it stays usable during process exit.
std::mutex& RadIrivozLocation::mutexObjectForLastLocation() {
    static plat::NeverDestroyed<std::mutex> mutex;
    return *mutex;
}

std::shared_ptr<RadIrivozLocation> RadIrivozLocation::sharedInstance() {
    // Created on first use and kept for the process; it is the location manager's delegate.
    static plat::NeverDestroyed<std::shared_ptr<RadIrivozLocation>> instance(std::make_shared<RadIrivozLocation>());
    return *instance;
}

void RadIrivozLocation::beginTask() {
    auto application = plat::UIApplication::sharedApplication();
    if (!application) {
        return;
    }
    // The expiration handler ends the task, so it is released when the system's time runs out.
    const auto task = application->beginBackgroundTaskWithExpirationHandler([] { endTask(); });
    const auto previous = withLocation([&](LocationTracking& t) { return std::exchange(t.backgroundTask, task); });
    // One task at a time: a second background entry must not leave the first one running until it expires.
    if (previous != plat::UIBackgroundTaskInvalid) {
        application->endBackgroundTask(previous);
    }
}

void RadIrivozLocation::endTask() {
    // The slot is emptied before ending, so the expiration handler and a later call cannot end the
    // same task twice.
    const auto task = withLocation([](LocationTracking& t) { return std::exchange(t.backgroundTask, plat::UIBackgroundTaskInvalid); });
    auto application = plat::UIApplication::sharedApplication();
    if (application && task != plat::UIBackgroundTaskInvalid) {
        application->endBackgroundTask(task);
    }
}
