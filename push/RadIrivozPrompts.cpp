// The facade's permission side: the settings object of the OS version, the current and last states with
// their observers, the permission prompt and the device-token request, and the ids-available block.

#include "push/RadIrivoz.hpp"

#include "push/RadIrivozDialogController.hpp"
#include "push/RadIrivozState.hpp"
#include "platform/device/DeviceProfile.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/foundation/Bundle.hpp"
#include "platform/uikit/UIApplication.hpp"

namespace {

// Routes this file's log lines through the facade's log at the level passed in.
void promptLog(ONE_S_LOG_LEVEL level, const std::string& message) {
    RadIrivoz::radirivoz_Log(level, message);
}

// Reads the main bundle's UIBackgroundModes entry. A missing key or a value that is not an array
// gives false, and entries that are not strings are skipped, so only an exact
// "remote-notification" string counts.
bool declaresRemoteNotificationBackgroundMode() {
    auto modes = plat::Bundle::main()->objectForInfoDictionaryKey("UIBackgroundModes");
    const plat::Array* list = modes ? modes->ifArray() : nullptr;
    if (!list) {
        return false;
    }
    for (const plat::Value& mode : *list) {
        if (mode.isString() && mode.asString() == "remote-notification") {
            return true;
        }
    }
    return false;
}

} // namespace

// Chooses the settings class once, from the OS version at the first call, and caches it in the
// class state; every later call returns that same object. Example: version 9.3 fails the 10.0 test
// and passes 8.0, so it gets the IOS8 class; 7.1 falls through to the IOS7 class.
std::shared_ptr<RadIrivozNotificationSettings> RadIrivoz::osNotificationSettings() {
    return withRadIrivozClassState([](RadIrivozClassState& s) {
        if (!s.osNotificationSettings) {
            const float version = plat::DeviceProfile::floatVersion();
            if (version >= 10.0f) {
                s.osNotificationSettings = std::make_shared<RadIrivozNotificationSettingsIOS10>();
            } else if (version >= 8.0f) {
                s.osNotificationSettings = std::make_shared<RadIrivozNotificationSettingsIOS8>();
            } else {
                s.osNotificationSettings = std::make_shared<RadIrivozNotificationSettingsIOS7>();
            }
        }
        return s.osNotificationSettings;
    });
}

// Only the call that creates the state, the one where made is set, goes on to fill it and attach
// the internal observer, so the observer is added once however many calls arrive here. The filling
// runs after the class-state block returns, because osNotificationSettings and lastPermissionState
// go through withRadIrivozClassState themselves.
std::shared_ptr<RIPermissionState> RadIrivoz::currentPermissionState() {
    std::shared_ptr<RIPermissionState> made;
    auto current = withRadIrivozClassState([&](RadIrivozClassState& s) {
        if (!s.currentPermissionState) {
            // Published before it is filled: the settings read fills this very object.
            made = RIPermissionState::initAsTo();
            s.currentPermissionState = made;
        }
        return s.currentPermissionState;
    });
    if (made) {
        // The result is dropped: per the comment above, this read writes into the state that was
        // just published.
        osNotificationSettings()->getNotificationPermissionState();
        // Makes sure the last state exists before any change can be compared against it.
        lastPermissionState();
        made->observable().addObserver(std::make_shared<RIPermissionChangedInternalObserver>());
    }
    return current;
}

// Returns the cached state without touching permission. Otherwise the permission state and its
// accepted value are read outside the class-state block, since both calls enter that block
// themselves.
std::shared_ptr<RISubscriptionState> RadIrivoz::currentSubscriptionState() {
    if (auto existing = withRadIrivozClassState([](RadIrivozClassState& s) { return s.currentSubscriptionState; })) {
        return existing;
    }
    auto permission = currentPermissionState();
    // A permission the device has not told is taken as the app was last told it: no change to report, and
    // the telling brings the real one.
    const bool accepted = permission->known() ? permission->accepted() : lastSubscriptionState()->accpeted();
    // If two callers get here together, both compute accepted, but only the one that finds the
    // slot empty stores its state. The other returns the stored state, its made stays empty, and
    // it attaches nothing.
    std::shared_ptr<RISubscriptionState> made;
    auto current = withRadIrivozClassState([&](RadIrivozClassState& s) {
        if (!s.currentSubscriptionState) {
            made = RISubscriptionState::initAsToWithPermision(accepted);
            s.currentSubscriptionState = made;
            // What the service has is taken to be what the device says at start; a state it said nothing of
            // yet (its read came too late, or it cannot say) is no such value, and an answer arriving later
            // no change to send.
            if (permission->known()) {
                s.lastNotificationTypes = permission->notificationTypes();
            } else {
                s.lastNotificationTypesPending = true;
            }
        }
        return s.currentSubscriptionState;
    });
    if (made) {
        // The subscription state is added as an observer of the permission state, so permission
        // changes reach it; its own internal observer then carries subscription changes on.
        permission->observable().addObserver(made);
        made->observable().addObserver(std::make_shared<RISubscriptionChangedInternalObserver>());
    }
    return current;
}

// Uses the same create-once pattern as the permission state: only the creating call attaches the
// internal observer.
std::shared_ptr<RIEmailSubscriptionState> RadIrivoz::currentEmailSubscriptionState() {
    std::shared_ptr<RIEmailSubscriptionState> made;
    auto current = withRadIrivozClassState([&](RadIrivozClassState& s) {
        if (!s.currentEmailSubscriptionState) {
            made = RIEmailSubscriptionState::init();
            s.currentEmailSubscriptionState = made;
        }
        return s.currentEmailSubscriptionState;
    });
    if (made) {
        made->observable().addObserver(std::make_shared<RIEmailSubscriptionChangedInternalObserver>());
    }
    return current;
}

// The last states start in the "from" form and are made lazily. The setters replace them outright,
// so setting null makes the next getter build a fresh one.
std::shared_ptr<RIPermissionState> RadIrivoz::lastPermissionState() {
    return withRadIrivozClassState([](RadIrivozClassState& s) {
        if (!s.lastPermissionState) {
            s.lastPermissionState = RIPermissionState::initAsFrom();
        }
        return s.lastPermissionState;
    });
}

void RadIrivoz::setLastPermissionState(std::shared_ptr<RIPermissionState> state) {
    withRadIrivozClassState([&](RadIrivozClassState& s) { s.lastPermissionState = std::move(state); });
}

std::shared_ptr<RISubscriptionState> RadIrivoz::lastSubscriptionState() {
    return withRadIrivozClassState([](RadIrivozClassState& s) {
        if (!s.lastSubscriptionState) {
            s.lastSubscriptionState = RISubscriptionState::initAsFrom();
        }
        return s.lastSubscriptionState;
    });
}

void RadIrivoz::setLastSubscriptionState(std::shared_ptr<RISubscriptionState> state) {
    withRadIrivozClassState([&](RadIrivozClassState& s) { s.lastSubscriptionState = std::move(state); });
}

// Unlike the other two, the last e-mail state is built with the same init as the current one.
std::shared_ptr<RIEmailSubscriptionState> RadIrivoz::lastEmailSubscriptionState() {
    return withRadIrivozClassState([](RadIrivozClassState& s) {
        if (!s.lastEmailSubscriptionState) {
            s.lastEmailSubscriptionState = RIEmailSubscriptionState::init();
        }
        return s.lastEmailSubscriptionState;
    });
}

void RadIrivoz::setLastEmailSubscriptionState(std::shared_ptr<RIEmailSubscriptionState> state) {
    withRadIrivozClassState([&](RadIrivozClassState& s) { s.lastEmailSubscriptionState = std::move(state); });
}

// Made once. The lambda is how the observable hands each change to an observer, by calling its
// onOSPermissionChanged.
std::shared_ptr<RIPermissionObservable> RadIrivoz::permissionStateChangesObserver() {
    return withRadIrivozClassState([](RadIrivozClassState& s) {
        if (!s.permissionStateChangesObserver) {
            s.permissionStateChangesObserver = std::make_shared<RIPermissionObservable>(
                [](RIPermissionObserver& o, const std::shared_ptr<RIPermissionStateChanges>& c) {
                    o.onOSPermissionChanged(c);
                });
        }
        return s.permissionStateChangesObserver;
    });
}

// Works the same way as the permission observable, but delivers through onOSSubscriptionChanged.
std::shared_ptr<RISubscriptionObservable> RadIrivoz::subscriptionStateChangesObserver() {
    return withRadIrivozClassState([](RadIrivozClassState& s) {
        if (!s.subscriptionStateChangesObserver) {
            s.subscriptionStateChangesObserver = std::make_shared<RISubscriptionObservable>(
                [](RISubscriptionObserver& o, const std::shared_ptr<RISubscriptionStateChanges>& c) {
                    o.onOSSubscriptionChanged(c);
                });
        }
        return s.subscriptionStateChangesObserver;
    });
}

std::shared_ptr<RIEmailSubscriptionObservable> RadIrivoz::emailSubscriptionStateChangesObserver() {
    return withRadIrivozClassState([](RadIrivozClassState& s) {
        if (!s.emailSubscriptionStateChangesObserver) {
            s.emailSubscriptionStateChangesObserver = std::make_shared<RIEmailSubscriptionObservable>(
                [](RIEmailSubscriptionObserver& o, const std::shared_ptr<RIEmailSubscriptionStateChanges>& c) {
                    o.onOSEmailSubscriptionChanged(c);
                });
        }
        return s.emailSubscriptionStateChangesObserver;
    });
}

bool RadIrivoz::shouldDelaySubscriptionSettingsUpdate() {
    return withRadIrivozClassState([](RadIrivozClassState& s) { return s.shouldDelaySubscriptionSettingsUpdate; });
}

void RadIrivoz::setShouldDelaySubscriptionSettingsUpdate(bool value) {
    withRadIrivozClassState([&](RadIrivozClassState& s) { s.shouldDelaySubscriptionSettingsUpdate = value; });
}

// The observer is registered before the comparison, so it is already in place when the fire that
// follows runs. A state the device has not reported yet, where known() is false, never fires here.
void RadIrivoz::addPermissionObserver(const std::shared_ptr<RIPermissionObserver>& observer) {
    permissionStateChangesObserver()->addObserver(observer);
    auto current = currentPermissionState();
    if (current->known() && current->compare(*lastPermissionState())) {
        RIPermissionChangedInternalObserver::fireChangesObserver(current);
    }
}

void RadIrivoz::removePermissionObserver(const RIPermissionObserver* observer) {
    permissionStateChangesObserver()->removeObserver(observer);
}

// Unlike permission, there is no known() test: the subscription state is compared as it stands.
void RadIrivoz::addSubscriptionObserver(const std::shared_ptr<RISubscriptionObserver>& observer) {
    subscriptionStateChangesObserver()->addObserver(observer);
    auto current = currentSubscriptionState();
    if (current->compare(*lastSubscriptionState())) {
        RISubscriptionChangedInternalObserver::fireChangesObserver(current);
    }
}

void RadIrivoz::removeSubscriptionObserver(const RISubscriptionObserver* observer) {
    subscriptionStateChangesObserver()->removeObserver(observer);
}

void RadIrivoz::addEmailSubscriptionObserver(const std::shared_ptr<RIEmailSubscriptionObserver>& observer) {
    emailSubscriptionStateChangesObserver()->addObserver(observer);
    auto current = currentEmailSubscriptionState();
    if (current->compare(*lastEmailSubscriptionState())) {
        RIEmailSubscriptionChangedInternalObserver::fireChangesObserver(current);
    }
}

void RadIrivoz::removeEmailSubscriptionObserver(const RIEmailSubscriptionObserver* observer) {
    emailSubscriptionStateChangesObserver()->removeObserver(observer);
}

// Subscription is fetched first. Building it also builds the permission state, so the next call
// returns that same object.
std::shared_ptr<RIPermissionSubscriptionState> RadIrivoz::getPermissionSubscriptionState() {
    auto subscription = currentSubscriptionState();
    auto permission = currentPermissionState();
    auto email = currentEmailSubscriptionState();
    return std::make_shared<RIPermissionSubscriptionState>(permission, subscription, email);
}

void RadIrivoz::setWaitingForApnsResponse(bool waiting) {
    withRadIrivozClassState([&](RadIrivozClassState& s) { s.waitingForApnsResponse = waiting; });
}

bool RadIrivoz::waitingForApnsResponse() {
    return withRadIrivozClassState([](RadIrivozClassState& s) { return s.waitingForApnsResponse; });
}

// Returns true when a registration is fired now or one is already awaited. It returns false when
// the OS is below 8.0, when the user has not accepted and the app lacks the background mode, or
// when the subscription error status is below -9. The background-mode result is stored in the
// class state on every call that gets past the first two tests.
bool RadIrivoz::registerForAPNsToken() {
    if (plat::DeviceProfile::floatVersion() < 8.0f) {
        return false;
    }
    if (waitingForApnsResponse()) {
        return true;
    }
    const bool backgroundMode = declaresRemoteNotificationBackgroundMode();
    withRadIrivozClassState([&](RadIrivozClassState& s) { s.remoteNotificationBackgroundMode = backgroundMode; });
    // An app that may be woken for remote notifications registers before the user accepts.
    if (!osNotificationSettings()->getNotificationPermissionState()->accepted() && !backgroundMode) {
        return false;
    }
    if (subscriptionErrorStatus() < -9) {
        return false;
    }
    promptLog(ONE_S_LOG_LEVEL::ONE_S_LL_VERBOSE, "Firing registerForRemoteNotifications");
    // Set before the system call, so any call that comes in meanwhile returns true at the waiting
    // test instead of registering twice. Nothing in this method clears it.
    setWaitingForApnsResponse(true);
    if (auto application = plat::UIApplication::sharedApplication()) {
        application->registerForRemoteNotifications();
    }
    return true;
}

// Sets hasPrompted before asking, so the fallback overload can tell a first prompt from a repeat.
// The completion is handed to the OS settings object, which reports the user's answer.
void RadIrivoz::promptForPushNotificationsWithUserResponse(std::function<void(bool accepted)> completion) {
    if (shouldLogMissingPrivacyConsentErrorWithMethodName("promptForPushNotificationsWithUserResponse:")) {
        return;
    }
    promptLog(ONE_S_LOG_LEVEL::ONE_S_LL_VERBOSE,
              "registerForPushNotifications Called:waitingForApnsResponse: " +
                  std::to_string(waitingForApnsResponse() ? 1 : 0));
    currentPermissionState()->setHasPrompted(true);
    osNotificationSettings()->promptForNotifications(std::move(completion));
}

// Example: on the first call hasPrompted is false, so the normal prompt runs even with
// fallbackToSettings set. After a refusal the device has reported, the types are 0 and the state
// is known, so the settings dialog is shown instead.
void RadIrivoz::promptForPushNotificationsWithUserResponse(std::function<void(bool accepted)> completion,
                                                           bool fallbackToSettings) {
    // Notifications are off only where the device said so.
    const bool takeFallback = fallbackToSettings && currentPermissionState()->hasPrompted() &&
                              osNotificationSettings()->getNotificationTypes() == 0 &&
                              currentPermissionState()->known();
    if (!takeFallback) {
        promptForPushNotificationsWithUserResponse(std::move(completion));
        return;
    }
    // The user's choice in the settings dialog is not reported to the block.
    if (completion) {
        completion(false);
    }
    auto bundle = plat::Bundle::main();
    auto localized = [&bundle](std::string_view key) { return bundle->localizedString(key, "", ""); };
    std::string message;
    // A string under this Info.plist key replaces the built-in message; a value of any other type
    // is ignored.
    if (auto custom = bundle->objectForInfoDictionaryKey("Radirivoz_settings_fallback_message");
        custom && custom->isString()) {
        message = custom->asString();
    } else {
        message = localized("You currently have notifications turned off for this application. You can open "
                            "Settings to re-enable them");
    }
    // The title and button labels go through the bundle's localized strings. Only the confirming
    // button opens the app settings; cancel does nothing.
    RadIrivozDialogController::sharedInstance()->presentDialogWithTitle(
        localized("Open Settings"), message, localized("Open Settings"), localized("Cancel"), [](bool open) {
            if (open) {
                presentAppSettings();
            }
        });
}

// Consent is checked here, and the one-argument prompt runs with no completion, so no answer comes
// back to the caller.
void RadIrivoz::registerForPushNotifications() {
    if (shouldLogMissingPrivacyConsentErrorWithMethodName("registerForPushNotifications:")) {
        return;
    }
    promptForPushNotificationsWithUserResponse(nullptr);
}

// Below OS 10.0 it returns without logging. Otherwise it opens the system settings URL for the app
// when the application exists and can open it, and logs an error when it cannot.
void RadIrivoz::presentAppSettings() {
    if (plat::DeviceProfile::floatVersion() < 10.0f) {
        return;
    }
    auto application = plat::UIApplication::sharedApplication();
    const std::string url = plat::UIApplicationOpenSettingsURLString;
    if (application && application->canOpenURL(url)) {
        application->openURL(url, {}, nullptr);
    } else {
        promptLog(ONE_S_LOG_LEVEL::ONE_S_LL_ERROR, "Unable to open settings for this application");
    }
}

// The new block replaces any stored one, then a fire is tried at once, so a caller whose user id
// already exists gets its answer without waiting.
void RadIrivoz::IdsAvailable(RIIdsAvailableBlock block) {
    if (shouldLogMissingPrivacyConsentErrorWithMethodName("IdsAvailable:")) {
        return;
    }
    withRadIrivozClassState([&](RadIrivozClassState& s) { s.idsAvailableBlock = std::move(block); });
    fireIdsAvailableCallback();
}

// Returns without calling anything when consent is missing, no block is stored, or the
// subscription state has no user id; otherwise the call is queued on the main queue. The value
// from beginWork is captured by the queued task and lives as long as that task does.
void RadIrivoz::fireIdsAvailableCallback() {
    if (shouldLogMissingPrivacyConsentErrorWithMethodName(std::nullopt)) {
        return;
    }
    if (!withRadIrivozClassState([](RadIrivozClassState& s) { return static_cast<bool>(s.idsAvailableBlock); })) {
        return;
    }
    if (!currentSubscriptionState()->userId()) {
        return;
    }
    plat::DispatchQueue::main()->async([answering = RadIrivozClient::beginWork()] {
        const std::optional<std::string> token = getUsableDeviceToken();
        // The block is read and, if a token exists, cleared in one class-state step, so two queued
        // tasks cannot both deliver the token. Example: with no token yet, the block is called
        // with an empty token and kept; a later fire with the token calls it again and drops it.
        auto block = withRadIrivozClassState([&](RadIrivozClassState& s) {
            auto taken = s.idsAvailableBlock;
            // Forgotten once a call carries the token.
            if (token) {
                s.idsAvailableBlock = nullptr;
            }
            return taken;
        });
        // The user id is read again when the task runs; the value checked before queuing is not
        // reused.
        auto userId = currentSubscriptionState()->userId();
        if (block && userId) {
            block(*userId, token);
        }
    });
}
