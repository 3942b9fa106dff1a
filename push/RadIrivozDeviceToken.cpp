// The device token: what the platform's registration answer (a token or a failure) turns into, the token
// update sent to the push player, and the token that is usable for the ids-available block.

#include "push/RadIrivoz.hpp"

#include "push/RadIrivozRequests.hpp"
#include "push/RadIrivozState.hpp"
#include "platform/foundation/Base64.hpp"

// Turns the platform's answer to a push registration into the client's state. A token goes through
// updateDeviceToken: a new token makes the next registration high priority and is stored. Before
// any user id exists, the token and its blocks wait in the class state while a registration is
// started. After that, a changed token goes to the service as a PUT, and an unchanged one just
// reports success. A failure sets a negative subscription error status, and getUsableDeviceToken
// offers no token while that status or missing permission stands.
void RadIrivoz::updateDeviceToken(const std::string& deviceToken, RIResultSuccessBlock successBlock,
                                  RIFailureBlock failureBlock) {
    if (shouldLogMissingPrivacyConsentErrorWithMethodName("updateDeviceToken:onSuccess:onFailure:")) {
        return;
    }
    radirivoz_Log(ONE_S_LOG_LEVEL::ONE_S_LL_VERBOSE, "updateDeviceToken:onSuccess:onFailure:");
    osNotificationSettings()->onAPNsResponse(true);
    auto subscription = currentSubscriptionState();
    const bool tokenChanged = subscription->pushToken() != deviceToken;
    if (tokenChanged) {
        setNextRegistrationHighPriority(true);
    } else {
        // With the same token, priority is raised only when the notification types are known and
        // differ from the last ones recorded.
        const int32_t types = getNotificationTypes();
        setNextRegistrationHighPriority(
            types != kNotificationTypesNotKnown &&
            withRadIrivozClassState([](RadIrivozClassState& s) { return s.lastNotificationTypes; }) != types);
    }

    const std::optional<std::string> userId = subscription->userId();
    // No user id yet: nothing is sent here and the blocks are not called; they are stored for
    // later. Registration runs at once when the prompt was answered or permission is provisional,
    // otherwise after a delay.
    if (!userId) {
        subscription->setPushToken(deviceToken);
        withRadIrivozClassState([&](RadIrivozClassState& s) {
            s.tokenUpdateSuccessBlock = std::move(successBlock);
            s.tokenUpdateFailureBlock = std::move(failureBlock);
        });
        osNotificationSettings()->getNotificationPermissionState(
            [](const std::shared_ptr<RIPermissionState>& p) {
                if (p->answeredPrompt() || p->provisional()) {
                    registerUser();
                } else {
                    registerUserAfterDelay();
                }
            });
        return;
    }
    // Nothing changed, so success is reported on the calling thread with no reply.
    if (!tokenChanged) {
        if (successBlock) {
            successBlock(std::nullopt);
        }
        return;
    }
    // The token is stored before the send, so it stays stored even if the send fails.
    subscription->setPushToken(deviceToken);
    radirivoz_Log(ONE_S_LOG_LEVEL::ONE_S_LL_VERBOSE, "Calling RadIrivoz PUT updated pushToken!");
    auto request = RIRequestUpdateDeviceToken::withUserId(
        userId, app_id(), deviceToken, notificationTypesToSend(), std::nullopt, std::nullopt, std::nullopt);
    RadIrivozClient::sharedClient().executeRequest(request, std::move(successBlock), std::move(failureBlock));
    // Runs as soon as the request is handed off, since executeRequest returns at once, not after
    // its answer.
    fireIdsAvailableCallback();
}

void RadIrivoz::handleDidFailRegisterForRemoteNotification(const plat::Error& error) {
    setWaitingForApnsResponse(false);
    const std::string text = error.localizedDescription();
    // This check must come before the plain 3000 branch, which would otherwise catch this case
    // too.
    if (error.code == 3000 && text.find("no valid 'aps-environment'") != std::string::npos) {
        setSubscriptionErrorStatus(-13);
        radirivoz_Log(ONE_S_LOG_LEVEL::ONE_S_LL_ERROR,
                      "ERROR! 'Push Notification' capability not turned on! Enable it "
                      "in Xcode under 'Project Target' -> Capability.");
    } else if (error.code == 3000) {
        setSubscriptionErrorStatus(-17);
        radirivoz_Log(ONE_S_LOG_LEVEL::ONE_S_LL_ERROR,
                      "ERROR! Unknown 3000 error returned from APNs when getting a push token: " +
                          error.description());
    } else if (error.code == 3010) {
        setSubscriptionErrorStatus(-15);
        radirivoz_Log(
            ONE_S_LOG_LEVEL::ONE_S_LL_ERROR,
            "Error! iOS Simulator does not support push! Please test on a real iOS device. Error: " +
                error.description());
    } else {
        setSubscriptionErrorStatus(-16);
        radirivoz_Log(ONE_S_LOG_LEVEL::ONE_S_LL_ERROR,
                      "Error registering for Apple push notifications! Error: " + error.description());
    }
    // Runs after every branch, pairing with the true passed in updateDeviceToken.
    osNotificationSettings()->onAPNsResponse(false);
}

std::optional<std::string> RadIrivoz::getUsableDeviceToken() {
    // Every status set by the failure handler (-13 to -17) is at or below -2, so any registration
    // failure hides the token.
    if (subscriptionErrorStatus() <= -2 || !currentPermissionState()->accepted()) {
        return std::nullopt;
    }
    return currentSubscriptionState()->pushToken();
}

void RadIrivoz::didRegisterForRemoteNotifications(const std::shared_ptr<plat::UIApplication>&,
                                                  const plat::Data& deviceToken) {
    if (shouldLogMissingPrivacyConsentErrorWithMethodName(std::nullopt)) {
        return;
    }
    // The raw token bytes become a lowercase hex string; for example, bytes 0x0A 0xFF become
    // "0aff".
    const std::string token = plat::hexLower(deviceToken);
    radirivoz_Log(ONE_S_LOG_LEVEL::ONE_S_LL_INFO, "Device Registered with Apple: " + token);
    setWaitingForApnsResponse(false);
    // Without an application identifier the token is neither stored nor sent, though the waiting
    // flag is already cleared.
    if (!app_id()) {
        return;
    }
    updateDeviceToken(
        token,
        [](const std::optional<plat::Value>&) {
            radirivoz_Log(ONE_S_LOG_LEVEL::ONE_S_LL_INFO,
                          "Device Registered with RadIrivoz: " +
                              currentSubscriptionState()->userId().value_or("(null)"));
        },
        [](const plat::Error& error) {
            radirivoz_Log(ONE_S_LOG_LEVEL::ONE_S_LL_ERROR,
                          "Error in RadIrivoz Registration: " + error.description());
        });
}
