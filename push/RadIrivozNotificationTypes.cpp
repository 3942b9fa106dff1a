// The notification types sent to the server (the permission's bits, or a negative status), the
// subscription error status behind them, the user's subscription setting, and the types update.

#include "push/RadIrivoz.hpp"

#include "push/RadIrivozRequests.hpp"
#include "push/RadIrivozState.hpp"
#include "push/RadIrivozKeys.hpp"
#include "platform/device/DeviceProfile.hpp"
#include "platform/foundation/UserDefaults.hpp"

#include <utility>

int32_t RadIrivoz::getNotificationTypes() {
    const int32_t status = subscriptionErrorStatus();
    radirivoz_Log(ONE_S_LOG_LEVEL::ONE_S_LL_VERBOSE,
                  "getNotificationTypes:mSubscriptionStatus: " + std::to_string(status));
    // Statuses below -9 are subscription errors and go out as they are, ahead of any permission
    // check; -2 is not one of them and comes only from the user's subscription setting further
    // down.
    if (status < -9) {
        return status;
    }
    auto subscription = currentSubscriptionState();
    // A registration is on its way but no token has come yet, so -14 is sent in place of the
    // permission's bits.
    if (waitingForApnsResponse() && !subscription->pushToken()) {
        return -14;
    }
    auto permission = osNotificationSettings()->getNotificationPermissionState();
    // Not "never asked", nor "asked, not answered": the device has not said. The user may well have answered.
    if (!permission->known()) {
        return kNotificationTypesNotKnown;
    }
    // Neither prompted nor provisional gives -18; prompted but with no answer falls through all
    // checks to -19.
    if (!permission->provisional() && !permission->hasPrompted()) {
        return -18;
    }
    // A provisional grant counts like an answer: with the user's setting off, -2 replaces the
    // bits, e.g. types 7 with the setting off sends -2.
    if (permission->provisional() || permission->answeredPrompt()) {
        return subscription->userSubscriptionSetting() ? permission->notificationTypes() : -2;
    }
    return -19;
}

plat::Value RadIrivoz::notificationTypesToSend() {
    const int32_t types = getNotificationTypes();
    // The not-known value never reaches the server as a number: it becomes an empty value.
    return types == kNotificationTypesNotKnown ? plat::Value() : plat::Value(static_cast<int64_t>(types));
}

void RadIrivoz::notificationPermissionBecameKnown(std::optional<int32_t> readTypes) {
    withRadIrivozClassState([&](RadIrivozClassState& s) {
        // Acts once per pending read, clearing the flag; a later call finds it false and leaves
        // lastNotificationTypes alone.
        if (!std::exchange(s.lastNotificationTypesPending, false)) {
            return;
        }
        // Read types become the last sent, so the next sendNotificationTypesUpdate finds no change
        // and sends nothing; a prompt answer passes none and only clears the flag.
        if (readTypes) {
            s.lastNotificationTypes = *readTypes;
        }
    });
}

void RadIrivoz::setSubscriptionErrorStatus(int32_t status) {
    radirivoz_Log(ONE_S_LOG_LEVEL::ONE_S_LL_VERBOSE, "setSubscriptionErrorStatus: " + std::to_string(status));
    withRadIrivozClassState([&](RadIrivozClassState& s) { s.subscriptionErrorStatus = status; });
    // Without a user id there is no user to update, so a registration is started instead.
    if (currentSubscriptionState()->userId()) {
        sendNotificationTypesUpdate();
    } else {
        registerUser();
    }
}

int32_t RadIrivoz::subscriptionErrorStatus() {
    return withRadIrivozClassState([](RadIrivozClassState& s) { return s.subscriptionErrorStatus; });
}

void RadIrivoz::updateNotificationTypes(int32_t notificationTypes) {
    radirivoz_Log(ONE_S_LOG_LEVEL::ONE_S_LL_VERBOSE,
                  "updateNotificationTypes called: " + std::to_string(notificationTypes));
    if (plat::DeviceProfile::floatVersion() < 10.0f) {
        // Below OS 10 this is the mark promptAnswered reads back when filling the legacy
        // permission state.
        plat::UserDefaults::standardUserDefaults().set(RadIrivozKeys::promptAnswered, plat::Value(true));
        plat::UserDefaults::standardUserDefaults().synchronize();
    }
    const bool started = registerForAPNsToken();
    radirivoz_Log(ONE_S_LOG_LEVEL::ONE_S_LL_VERBOSE, "startedRegister: " + std::to_string(started ? 1 : 0));
    // On OS 8 and 9 this settles the waiting prompt block; the other settings objects ignore it.
    osNotificationSettings()->onNotificationPromptResponse(notificationTypes);
    if (subscriptionErrorStatus() == -2) {
        return;
    }
    auto subscription = currentSubscriptionState();
    // No user yet and no token registration started: registering the user now is the only way the
    // types go out.
    if (!subscription->userId() && !started) {
        registerUser();
    } else if (subscription->pushToken()) {
        sendNotificationTypesUpdate();
    }
    if (getUsableDeviceToken()) {
        fireIdsAvailableCallback();
    }
}

bool RadIrivoz::sendNotificationTypesUpdate() {
    if (shouldLogMissingPrivacyConsentErrorWithMethodName(std::nullopt)) {
        return false;
    }
    const int32_t types = getNotificationTypes();
    auto subscription = currentSubscriptionState();
    const std::optional<std::string> userId = subscription->userId();
    const int32_t last =
        withRadIrivozClassState([](RadIrivozClassState& s) { return s.lastNotificationTypes; });
    // Unknown types, no user or no change since the last send all skip the request and answer
    // false.
    if (types == kNotificationTypesNotKnown || !userId || types == last) {
        return false;
    }
    // With no token, a started token registration takes over and nothing is sent yet.
    if (!subscription->pushToken() && registerForAPNsToken()) {
        return true;
    }
    withRadIrivozClassState([&](RadIrivozClassState& s) {
        // Set before the request, so a second call made while it is on its way sees no change and
        // sends nothing twice.
        s.lastNotificationTypes = types;
        s.shouldDelaySubscriptionSettingsUpdate = true;
    });
    // Permission changes held back meanwhile are applied once the server has the types, whatever its answer:
    // a failed update must not keep the subscription observers from hearing of them for the process's life.
    auto release = [](auto&&...) {
        setShouldDelaySubscriptionSettingsUpdate(false);
        auto current = currentSubscriptionState();
        if (current->delayedObserverUpdate()) {
            current->setAccepted(getNotificationTypes() > 0);
        }
    };
    RadIrivozClient::sharedClient().executeRequest(
        RIRequestUpdateNotificationTypes::withUserId(userId, app_id(),
                                                     plat::Value(static_cast<int64_t>(types))),
        [release](const std::optional<plat::Value>&) { release(); },
        [release](const plat::Error&) { release(); });
    if (getUsableDeviceToken()) {
        fireIdsAvailableCallback();
    }
    return true;
}

void RadIrivoz::setSubscription(bool enable) {
    if (shouldLogMissingPrivacyConsentErrorWithMethodName("setSubscription:")) {
        return;
    }
    auto& defaults = plat::UserDefaults::standardUserDefaults();
    if (enable) {
        // A missing key stands for subscribed; only a refusal is stored.
        defaults.remove(RadIrivozKeys::subscription);
    } else {
        defaults.set(RadIrivozKeys::subscription, plat::Value("no"));
    }
    defaults.synchronize();
    // Delaying is switched on before the setting changes, so subscription observers hear of it
    // only after the types are sent.
    setShouldDelaySubscriptionSettingsUpdate(true);
    currentSubscriptionState()->setUserSubscriptionSetting(enable);
    if (app_id()) {
        sendNotificationTypesUpdate();
    }
}
