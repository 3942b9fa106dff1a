// The facade's receive and open handling: what every interception layer hands over becomes a duplicate
// check, the in-focus presentation, the app's received block and, for an open, the opened report, the launch
// URL, badge clearing and the app's opened block.

#include "push/RINotificationPayload.hpp"
#include "push/RadIrivoz.hpp"
#include "push/RadIrivozAlertView.hpp"
#include "push/RadIrivozHelper.hpp"
#include "push/RadIrivozNotificationServiceExtensionHandler.hpp"
#include "push/RadIrivozNotificationSettings.hpp"
#include "push/RadIrivozRequests.hpp"
#include "push/RadIrivozState.hpp"
#include "platform/device/DeviceProfile.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/foundation/Bundle.hpp"
#include "platform/foundation/String.hpp"
#include "platform/foundation/UserDefaults.hpp"
#include "platform/net/URL.hpp"
#include "platform/uikit/UIApplication.hpp"

namespace {

// Stores the id of the last opened message in the standard user defaults, so each message id is
// reported as opened at most once.
constexpr const char* kLastMessageOpenedKey = "RV_LAST_MESSAGE_OPENED_";

// Passes the level and text unchanged to the facade's logger.
void receiveLog(ONE_S_LOG_LEVEL level, const std::string& message) {
    RadIrivoz::radirivoz_Log(level, message);
}

// Runs fn on the shared class state through withRadIrivozClassState and returns what fn returns,
// so each read or write of the last message ids happens in one call.
template <class F> auto withReceiveState(F&& fn) {
    return withRadIrivozClassState(std::forward<F>(fn));
}

// A null application counts as not active, so callers need no null check of their own.
bool applicationActive(const std::shared_ptr<plat::UIApplication>& application) {
    return application && application->applicationState() == plat::UIApplicationState::active;
}

// Only a string value gives text. A number or any other type under "i" or "u" gives nullopt, so no
// opened report is sent and no URL is launched for it.
std::optional<std::string> textAt(const plat::Value& value) {
    if (const std::string* text = value.ifString()) {
        return *text;
    }
    return std::nullopt;
}

// The chosen button, as the normalisation and the in-app alert record it.
std::optional<plat::Value> actionSelected(const plat::Dictionary& userInfo) {
    const plat::Value info(userInfo);
    // A choice under custom.a comes before one at the top level; if neither key is present, the
    // notification was opened by its body.
    if (const plat::Value* inCustom = info["custom"]["a"].find("actionSelected")) {
        return *inCustom;
    }
    if (const plat::Value* topLevel = userInfo.find("actionSelected")) {
        return *topLevel;
    }
    return std::nullopt;
}

// The duplicate check of the branch (active or not): a repeat of the branch's last id directly after itself;
// any other id becomes the branch's last one.
bool isRepeat(const plat::Value& data, bool isActive) {
    // A pointer to member picks which of the two last-id fields is read and written, so active and
    // non-active arrivals are checked against separate histories. For example, with a last active
    // id of "a", an active "a" counts as a repeat, while a non-active "a" does not.
    auto member = isActive ? &RadIrivozClassState::lastAppActiveMessageId : &RadIrivozClassState::lastNonActiveMessageId;
    const auto last = withReceiveState([&](RadIrivozClassState& s) { return s.*member; });
    // A data dictionary with no "i" gives nullopt: it is never a repeat and leaves the stored id
    // as it was.
    const auto id = RadIrivoz::checkForProcessedDups(data, last);
    if (id == "dup") {
        return true;
    }
    if (id) {
        withReceiveState([&](RadIrivozClassState& s) { s.*member = id; });
    }
    return false;
}

} // namespace

void RadIrivoz::notificationReceived(const plat::Dictionary& userInfo, bool isActive, bool wasOpened) {
    // Does nothing without privacy consent or an app id, or when the payload was not sent by this
    // service. Nothing is logged, recorded or checked for duplicates in these cases.
    if (shouldLogMissingPrivacyConsentErrorWithMethodName(std::nullopt) || !app_id() ||
        !RadIrivozHelper::isRadIrivozPayload(userInfo)) {
        return;
    }
    receiveLog(ONE_S_LOG_LEVEL::ONE_S_LL_VERBOSE, "notificationOpened:isActive called!");
    const plat::Value info(userInfo);
    // The id and the rest of the data come from "os_data" when it is present, and from "custom"
    // otherwise.
    const plat::Value& data = userInfo.contains("os_data") ? info["os_data"] : info["custom"];
    // Records the payload as the last one received before the repeat check, so a repeat still
    // updates it.
    RadIrivozHelper::lastMessageReceived(userInfo);

    if (isRepeat(data, isActive)) {
        return;
    }
    if (isActive) {
        // The display type is read once here, and read again for the open further down.
        const RIInFocusDisplayType displayType = inFocusDisplayType();
        if (displayType == RIInFocusDisplayType::RIInFocusDisplayInAppAlert &&
            !RadIrivozHelper::isRemoteSilentNotification(userInfo)) {
            // The open, if any, comes from the alert's buttons.
            RadIrivozAlertView::showInAppAlert(userInfo);
            return;
        }
        // The received block hears only of notifications that arrive while the app is active.
        RadIrivozHelper::handleNotificationReceived(displayType);
    }

    if (wasOpened) {
        // Button or body is decided only by whether actionSelected is found, not by how the
        // notification was opened.
        const RIOpenedActionType type = actionSelected(userInfo) ? RIOpenedActionType::RIOpenedActionButton
                                                                 : RIOpenedActionType::RIOpenedActionBody;
        handleNotificationOpened(userInfo, isActive, type, inFocusDisplayType());
    }
}

std::optional<std::string> RadIrivoz::checkForProcessedDups(const plat::Value& data,
                                                            const std::optional<std::string>& lastMessageId) {
    // Data without an "i" key gives nullopt, which the caller treats as an id that is neither a
    // repeat nor worth storing.
    const plat::Value* id = data.find("i");
    if (!id) {
        return std::nullopt;
    }
    // An id of another type is no id the service sends: it is described, as the log of it would be.
    const std::string text = id->isString() ? id->asString() : id->stringValue();
    // Matches only the single id passed in, so an older id that comes back after a different one
    // is not treated as a repeat.
    if (lastMessageId && text == *lastMessageId) {
        return std::string("dup");
    }
    return text;
}

void RadIrivoz::handleNotificationOpened(const plat::Dictionary& userInfo, bool isActive,
                                         RIOpenedActionType actionType, RIInFocusDisplayType displayType) {
    // Unlike the receive path, this one names itself in the consent check, so the missing-consent
    // error can mention this method.
    if (shouldLogMissingPrivacyConsentErrorWithMethodName(
            std::string("handleNotificationOpened:isActive:actionType:displayType:"))) {
        return;
    }
    const plat::Value info(userInfo);
    // Here "custom" is preferred and "os_data" is the fallback: the id for the opened report and
    // the launch URL "u" come from whichever dictionary is chosen.
    const plat::Value& data = userInfo.contains("custom") ? info["custom"] : info["os_data"];
    submitNotificationOpened(textAt(data["i"]));
    launchWebURL(textAt(data["u"]));
    // The return value is ignored; clearing can be turned off through the Info.plist key read in
    // clearBadgeCount.
    clearBadgeCount(true);

    std::optional<std::string> actionID;
    if (actionType == RIOpenedActionType::RIOpenedActionButton) {
        if (const std::optional<plat::Value> selected = actionSelected(userInfo)) {
            // A choice that is not a string is turned into text with stringValue, the same way
            // checkForProcessedDups handles the id.
            actionID = selected->isString() ? selected->asString() : selected->stringValue();
        }
    }
    RadIrivozHelper::lastMessageReceived(userInfo);
    // When the app is active and the display type is None, the app's opened block is skipped, even
    // though the report, the URL and the badge clearing above have already run.
    if (!(isActive && displayType == RIInFocusDisplayType::RIInFocusDisplayNone)) {
        RadIrivozHelper::handleNotificationAction(actionType, std::move(actionID), displayType);
    }
}

void RadIrivoz::launchWebURL(const std::optional<std::string>& text) {
    // The text is trimmed first and then checked with verifyURL. A missing, blank or rejected URL
    // does nothing.
    const std::optional<std::string> trimmed = RadIrivozHelper::trimURLSpacing(text);
    if (!trimmed || !RadIrivozHelper::verifyURL(trimmed)) {
        return;
    }
    auto url = plat::URL::parse(*trimmed);
    if (!url) {
        return;
    }
    // Shows the web view on the main queue after half a second. The parsed URL is copied into the
    // closure.
    plat::DispatchQueue::main()->asyncAfter(0.5, [url = *url] { RadIrivozHelper::displayWebView(url); });
}

void RadIrivoz::submitNotificationOpened(const std::optional<std::string>& messageId) {
    // Without consent or without an id, nothing is sent and nothing is stored.
    if (shouldLogMissingPrivacyConsentErrorWithMethodName(std::nullopt) || !messageId) {
        return;
    }
    auto& defaults = plat::UserDefaults::standardUserDefaults();
    // Stops when the stored id equals this one; a missing stored value never equals an id that is
    // present.
    if (defaults.string(kLastMessageOpenedKey) == messageId) {
        return;
    }
    RadIrivozClient::sharedClient().executeRequest(
        RIRequestSubmitNotificationOpened::withUserId(currentSubscriptionState()->userId(), app_id(), true, messageId),
        nullptr, nullptr);
    // Stored whether or not the report gets through: each message is reported at most once.
    defaults.set(kLastMessageOpenedKey, plat::Value(*messageId));
    defaults.synchronize();
}

// The flag is ignored. The result is true only when a positive badge number was found and reset.
bool RadIrivoz::clearBadgeCount(bool) {
    auto disable = plat::Bundle::main()->objectForInfoDictionaryKey("RadIrivoz_disable_badge_clearing");
    const bool disabled = disable && disable->boolValue();
    // The disabled flag is written into the state on every call, before anything else is checked.
    withReceiveState([&](RadIrivozClassState& s) { s.badgeClearingDisabled = disabled; });
    if (disabled) {
        return false;
    }
    if (plat::DeviceProfile::floatVersion() < 8.0f ||
        (osNotificationSettings()->getNotificationPermissionState()->notificationTypes() & 1) == 0) {
        return false;
    }
    auto application = plat::UIApplication::sharedApplication();
    const bool wasSet = application && application->applicationIconBadgeNumber() > 0;
    if (wasSet) {
        // The badge is set to 1 before 0, and both steps run only when the badge was above zero.
        application->setApplicationIconBadgeNumber(1);
        application->setApplicationIconBadgeNumber(0);
    }
    return wasSet;
}

bool RadIrivoz::remoteSilentNotification(const std::shared_ptr<plat::UIApplication>& application,
                                         const plat::Dictionary& userInfo,
                                         std::function<void(plat::UIBackgroundFetchResult)> completionHandler) {
    const plat::Value info(userInfo);
    // The payload counts as one to display when os_data holds a buttons dictionary or the top
    // level has an "at" or "o" key.
    const bool hasContent =
        info["os_data"]["buttons"].isDictionary() || userInfo.contains("at") || userInfo.contains("o");
    if (hasContent) {
        auto payload = RINotificationPayload::parseWithApns(userInfo);
        // On 10.0 and later, the completion handler is handed on with the request and true is
        // returned. Every other path returns false and leaves the handler with the caller.
        if (plat::DeviceProfile::floatVersion() >= 10.0f) {
            RadIrivozHelper::addNotificationRequest(payload, std::move(completionHandler));
            return true;
        }
        // On older systems a local notification is scheduled instead; if there is no application,
        // it is prepared but never scheduled.
        const plat::UILocalNotification local = RadIrivozHelper::prepareUILocalNotification(*payload);
        if (application) {
            application->scheduleLocalNotification(local);
        }
        return false;
    }
    const bool silent = RadIrivozHelper::isRemoteSilentNotification(userInfo);
    // In the background the payload is recorded and the received block runs, with display type
    // None for a silent payload and Notification otherwise; no open happens here.
    if (application && application->applicationState() == plat::UIApplicationState::background) {
        RadIrivozHelper::lastMessageReceived(userInfo);
        RadIrivozHelper::handleNotificationReceived(silent ? RIInFocusDisplayType::RIInFocusDisplayNone
                                                           : RIInFocusDisplayType::RIInFocusDisplayNotification);
        return false;
    }
    RadIrivozHelper::lastMessageReceived(userInfo);
    // Any other state records the payload, runs the received block only when the app is active,
    // and sends a non-silent payload through the receive path as an open that arrived while the
    // app was not active.
    if (applicationActive(application)) {
        RadIrivozHelper::handleNotificationReceived(RIInFocusDisplayType::RIInFocusDisplayNotification);
    }
    if (!silent) {
        notificationReceived(userInfo, false, true);
    }
    return false;
}

void RadIrivoz::processLocalActionBasedNotification(const plat::UILocalNotification& notification,
                                                    const std::string& identifier) {
    // A notification whose userInfo is not a dictionary, or a call made without consent, does
    // nothing.
    const plat::Dictionary* userInfo = notification.userInfo.ifDictionary();
    if (shouldLogMissingPrivacyConsentErrorWithMethodName(std::nullopt) || !userInfo) {
        return;
    }
    // The action identifier is folded into the normalised payload; if normalisation fails, nothing
    // happens.
    auto normalised = RadIrivozHelper::formatApsPayloadIntoStandard(*userInfo, identifier);
    if (!normalised) {
        return;
    }
    const bool isActive = applicationActive(plat::UIApplication::sharedApplication());
    if (isActive) {
        // While active, the receive path does everything, including the open and, for an in-app
        // alert, showing the alert instead.
        notificationReceived(*normalised, true, true);
        return;
    }
    // Not active: the receive path only checks for a repeat here, and the open runs once, below; opening it in
    // both would open the launch URL twice.
    notificationReceived(*normalised, false, false);
    handleNotificationOpened(*normalised, false, RIOpenedActionType::RIOpenedActionButton,
                             RIInFocusDisplayType::RIInFocusDisplayNotification);
}

void RadIrivoz::syncHashedEmail(const std::optional<std::string>& email) {
    if (shouldLogMissingPrivacyConsentErrorWithMethodName(std::string("syncHashedEmail:"))) {
        return;
    }
    if (!email) {
        receiveLog(ONE_S_LOG_LEVEL::ONE_S_LL_WARN, "RadIrivoz syncHashedEmail: The provided email is nil");
        return;
    }
    // Only ASCII whitespace is trimmed before validation; the trimmed form is the one sent.
    const std::string trimmed(plat::String::trimmingASCIIWhitespace(*email));
    if (!RadIrivozHelper::isValidEmail(trimmed)) {
        receiveLog(ONE_S_LOG_LEVEL::ONE_S_LL_WARN, "RadIrivoz syncHashedEmail: The provided email is invalid");
        return;
    }
    auto userId = currentSubscriptionState()->userId();
    if (!userId) {
        // Without a player id, the email as given, untrimmed, is kept; registrationSucceeded takes
        // it and passes it through this method again once an id is stored.
        withReceiveState([&](RadIrivozClassState& s) { s.pendingHashedEmail = email; });
        return;
    }
    RadIrivozClient::sharedClient().executeRequest(
        RIRequestSyncHashedEmail::withUserId(userId, app_id(), trimmed, RadIrivozHelper::getNetType()), nullptr,
        nullptr);
}

std::shared_ptr<plat::UNMutableNotificationContent> RadIrivoz::didReceiveNotificationExtensionRequest(
    const std::shared_ptr<plat::UNNotificationRequest>& request,
    const std::shared_ptr<plat::UNMutableNotificationContent>& content) {
    // Forwards both arguments to the service-extension handler and returns its content unchanged.
    return RadIrivozNotificationServiceExtensionHandler::didReceiveNotificationExtensionRequest(request, content);
}

std::shared_ptr<plat::UNMutableNotificationContent> RadIrivoz::serviceExtensionTimeWillExpireRequest(
    const std::shared_ptr<plat::UNNotificationRequest>& request,
    const std::shared_ptr<plat::UNMutableNotificationContent>& content) {
    // Forwards to the extension handler's expiry path and returns its content unchanged.
    return RadIrivozNotificationServiceExtensionHandler::serviceExtensionTimeWillExpireRequest(request, content);
}

// The app's block is the end of the client's work that answers it: counted until it returned, as what it
// asks of the client next continues that work.
void RadIrivoz::callFailureBlockOnMainThread(const RIFailureBlock& block, const plat::Error& error) {
    // A null block schedules nothing; otherwise the block and the error are captured by value for
    // the main-queue call.
    if (block) {
        plat::DispatchQueue::main()->async(
            [block, error, answering = RadIrivozClient::beginWork()] { block(error); });
    }
}

void RadIrivoz::callSuccessBlockOnMainThread(const std::function<void()>& block) {
    if (block) {
        // Same as the failure variant, without an argument: a null block is skipped, and the work
        // count is held until the block returns.
        plat::DispatchQueue::main()->async([block, answering = RadIrivozClient::beginWork()] { block(); });
    }
}

void RadIrivoz::setLastAppActiveMessageId(std::optional<std::string> messageId) {
    // Replaces the active branch's last id; nullopt clears it, so the next arrival with any id is
    // not a repeat.
    withReceiveState([&](RadIrivozClassState& s) { s.lastAppActiveMessageId = std::move(messageId); });
}

void RadIrivoz::setLastnonActiveMessageId(std::optional<std::string> messageId) {
    // The non-active counterpart: it sets the id that isRepeat compares against for arrivals while
    // the app is not active.
    withReceiveState([&](RadIrivozClassState& s) { s.lastNonActiveMessageId = std::move(messageId); });
}
