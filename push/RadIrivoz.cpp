/*
 * Implements the push client's static facade: start-up, the application identifier checks, the
 * privacy consent gate, the download of per-app parameters from the server, and logging. All
 * shared values live in one RadIrivozClassState, and each access to it is a short lambda passed
 * through locked. Calls that may reenter the facade, such as logging, notifying states or sending
 * requests, are made outside those lambdas. The consent gate runs before any real start-up: if
 * consent is required and missing, the start-up arguments are parked and consentGranted replays
 * them. Choices are persisted in the standard user defaults, a file that cannot be read now counts
 * as unknown rather than empty, and readStoredStateAgain finishes the postponed checks once the
 * file reads.
 */
#include "push/RadIrivoz.hpp"

#include "push/RadIrivozClient.hpp"
#include "push/RadIrivozDialogController.hpp"
#include "push/RadIrivozHelper.hpp"
#include "push/RadIrivozLocation.hpp"
#include "push/RadIrivozTrackIAP.hpp"
#include "push/RadIrivozTrackVedudoduAnalytics.hpp"
#include "push/RadIrivozRequests.hpp"
#include "push/RadIrivozState.hpp"
#include "push/RadIrivozKeys.hpp"
#include "deployment/Deployment.hpp"
#include "platform/device/DeviceProfile.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/foundation/Bundle.hpp"
#include "platform/foundation/Console.hpp"
#include "platform/foundation/Date.hpp"
#include "platform/foundation/NeverDestroyed.hpp"
#include "platform/foundation/UUID.hpp"
#include "platform/runtime/Runtime.hpp"
#include "platform/uikit/UIApplication.hpp"
#include "platform/uikit/UIKitTypes.hpp"
#include "platform/usernotifications/UNUserNotificationCenter.hpp"

#include <mutex>

// A function-local static, built on first call; C++11 and later make that first construction
// thread-safe.
RadIrivozClassState& radIrivozClassState() {
    static plat::NeverDestroyed<RadIrivozClassState> s;
    return *s;
}

namespace {

// Keys in the standard user defaults for the consent answer, the choice to prompt before opening a
// push URL, and the provisional flag taken from the server parameters.
constexpr const char* kConsentGranted = "GDPR_CONSENT_GRANTED";
constexpr const char* kPromptBeforeOpeningPushURL = "PROMPT_BEFORE_OPENING_PUSH_URL";
constexpr const char* kUsesProvisionalAuthorization = "RADIRIVOZ_USES_PROVISIONAL_PUSH_AUTHORIZATION";

template <class F> auto locked(F&& fn) {
    return withRadIrivozClassState(std::forward<F>(fn));
}

// NONE, and any value outside the listed enumerators, gets an empty prefix.
const char* prefix(ONE_S_LOG_LEVEL level) {
    switch (level) {
    case ONE_S_LOG_LEVEL::ONE_S_LL_FATAL:
        return "FATAL: ";
    case ONE_S_LOG_LEVEL::ONE_S_LL_ERROR:
        return "ERROR: ";
    case ONE_S_LOG_LEVEL::ONE_S_LL_WARN:
        return "WARNING: ";
    case ONE_S_LOG_LEVEL::ONE_S_LL_INFO:
        return "INFO: ";
    case ONE_S_LOG_LEVEL::ONE_S_LL_DEBUG:
        return "DEBUG: ";
    case ONE_S_LOG_LEVEL::ONE_S_LL_VERBOSE:
        return "VERBOSE: ";
    case ONE_S_LOG_LEVEL::ONE_S_LL_NONE:
        break;
    }
    return "";
}

// Goes through radirivoz_Log, so every message from this file obeys both the console level and the
// dialog level.
void facadeLog(ONE_S_LOG_LEVEL level, const std::string& message) {
    RadIrivoz::radirivoz_Log(level, message);
}

// An Info.plist value that is not a string counts as absent.
std::optional<std::string> infoString(std::string_view key) {
    auto value = plat::Bundle::main()->objectForInfoDictionaryKey(key);
    if (value && value->isString()) {
        return value->asString();
    }
    return std::nullopt;
}

// The identifier start-up works with: the argument, else the Info.plist keys, newer first.
std::optional<std::string> configuredAppId(const std::optional<std::string>& appId) {
    // An explicit argument wins even when it is malformed, because validity is checked by the
    // callers.
    if (appId) {
        return appId;
    }
    if (auto id = infoString(RadIrivozKeys::infoAppId)) {
        return id;
    }
    return infoString(RadIrivozKeys::infoAppIdLegacy);
}

// Valid means text that plat::UUID::parse accepts; none is invalid.
bool isValidAppId(const std::optional<std::string>& appId) {
    return appId && plat::UUID::parse(*appId).has_value();
}

// Returns the value only when it is numeric, so text or any other type counts as not given. The
// pointer refers into settings and is valid only as long as settings is.
const plat::Value* number(const plat::Dictionary& settings, std::string_view key) {
    const plat::Value* value = settings.find(key);
    return value && value->isNumber() ? value : nullptr;
}

// Stores the configured identifier over another one, or over none, and forgets a player registered under
// another application's identifier.
void keepConfiguredAppId(const std::string& resolved, plat::UserDefaults& defaults) {
    const std::optional<plat::Value> storedAppId = defaults.object(RadIrivozKeys::appId);
    // When the same identifier is already stored, nothing is written, not even a synchronize.
    if (storedAppId && *storedAppId == plat::Value(resolved)) {
        return;
    }
    // The new identifier is written first in every branch, so the next start-up with it takes the
    // early return above.
    defaults.set(RadIrivozKeys::appId, plat::Value(resolved));
    const bool hadPlayer = defaults.object(RadIrivozKeys::playerId).has_value();
    const bool storedIsAppId =
        storedAppId && storedAppId->isString() && isValidAppId(storedAppId->asString());
    if (storedIsAppId) {
        // The subscriber id belongs to the application identifier it was registered under.
        defaults.remove(RadIrivozKeys::playerId);
        // The live subscription state, if one exists, is cleared as well so its observers hear of
        // the lost player id. The class state is read inside locked, but setUserId is called
        // outside it.
        auto subscription = locked([](RadIrivozClassState& s) { return s.currentSubscriptionState; });
        if (subscription) {
            subscription->setUserId(std::nullopt);
        }
        // The warning is logged only when a player id was actually stored.
        if (hadPlayer) {
            facadeLog(ONE_S_LOG_LEVEL::ONE_S_LL_WARN,
                      "RadIrivoz dropped the stored player id (" + std::string(RadIrivozKeys::playerId) +
                          " in " + defaults.filePath() +
                          "): it was registered under the application identifier " + storedAppId->asString() +
                          ", not " + resolved);
        }
    } else if (hadPlayer) {
        // No application identifier (a key gone, text that is none, another type) says nothing about the
        // player's: a damaged file is far likelier than a changed identifier, and the player is kept.
        facadeLog(ONE_S_LOG_LEVEL::ONE_S_LL_WARN,
                  "RadIrivoz set aside a damaged stored application identifier (" +
                      std::string(RadIrivozKeys::appId) + " in " + defaults.filePath() + "): " +
                      (storedAppId ? "no application identifier" : "missing beside a stored player id") +
                      "; the player is kept under " + resolved);
    }
    defaults.synchronize();
}

// These are the settings the shorter overloads pass. A key not listed here, such as the in-focus
// display option, is simply not set.
plat::Dictionary defaultSettings() {
    return plat::Dictionary{{"kOSSettingsKeyAutoPrompt", plat::Value(true)},
                            {"kOSSettingsKeyInAppAlerts", plat::Value(true)},
                            {"kOSSettingsKeyInAppLaunchURL", plat::Value(true)},
                            {"kOSSSettingsKeyPromptBeforeOpeningPushURL", plat::Value(false)}};
}

} // namespace

// Each shorter overload forwards with no received block, and with the default settings unless
// settings are given.
void RadIrivoz::initWithLaunchOptions(const plat::Value& launchOptions, std::optional<std::string> appId) {
    initWithLaunchOptions(launchOptions, std::move(appId), nullptr, nullptr, defaultSettings());
}

void RadIrivoz::initWithLaunchOptions(const plat::Value& launchOptions, std::optional<std::string> appId,
                                      RIHandleNotificationActionBlock action) {
    initWithLaunchOptions(launchOptions, std::move(appId), nullptr, std::move(action), defaultSettings());
}

void RadIrivoz::initWithLaunchOptions(const plat::Value& launchOptions, std::optional<std::string> appId,
                                      RIHandleNotificationActionBlock action, const plat::Dictionary& settings) {
    initWithLaunchOptions(launchOptions, std::move(appId), nullptr, std::move(action), settings);
}

// The order matters: parameters first, then the consent gate, then the identifier, and only with a
// usable identifier the rest. An early return leaves the remaining steps to a replay after consent
// or to a later launch.
void RadIrivoz::initWithLaunchOptions(const plat::Value& launchOptions, std::optional<std::string> appId,
                                      RIHandleNotificationReceivedBlock received,
                                      RIHandleNotificationActionBlock action,
                                      const plat::Dictionary& settings) {
    facadeLog(ONE_S_LOG_LEVEL::ONE_S_LL_VERBOSE, "Called init with app ID: " + appId.value_or("(null)"));
    // Set on every call, including one that is then deferred for consent and the replay that
    // follows.
    locked([](RadIrivozClassState& s) { s.initializationTime = plat::Date::now(); });

    // The parameters are asked for with the identifier start-up resolves to, once per process, and before
    // the consent gate: a GET passes it.
    if (!locked([](RadIrivozClassState& s) { return s.iosParamsRequested; })) {
        // Falling back to the stored identifier lets a launch with nothing configured still ask
        // for the parameters.
        std::optional<std::string> resolved = configuredAppId(appId);
        if (!resolved) {
            resolved = plat::UserDefaults::standardUserDefaults().string(RadIrivozKeys::appId);
        }
        // A missing or invalid identifier sends no request and leaves iosParamsRequested false, so
        // a later start-up may try again.
        if (isValidAppId(resolved)) {
            downloadIOSParamsWithAppId(*resolved);
        }
    }

    if (requiresUserPrivacyConsent()) {
        // The arguments are kept whole, blocks included, for consentGranted to replay; a second
        // call made while waiting replaces them.
        locked([&](RadIrivozClassState& s) {
            s.delayedForConsent = true;
            s.delayedParameters = DelayedInitializationParameters{launchOptions, appId, received, action, settings};
        });
        facadeLog(ONE_S_LOG_LEVEL::ONE_S_LL_VERBOSE, "Delayed initialization of the RadIrivoz SDK until the user "
                                               "provides privacy consent using the consentGranted() method");
        return;
    }

    auto& defaults = plat::UserDefaults::standardUserDefaults();
    // Returns false for an invalid identifier, or for an unreadable store when nothing is
    // configured; nothing after this runs in that case.
    if (!initAppId(appId, defaults, settings)) {
        return;
    }
    // Location is fetched only for an identifier passed as an argument, not for one found in
    // Info.plist or in storage.
    if (appId && locked([](RadIrivozClassState& s) { return s.locationShared; })) {
        RadIrivozLocation::getLocation(false);
    }
    checkIfApplicationImplementsDeprecatedMethods();
    RadIrivozHelper::notificationBlocks(std::move(received), std::move(action));

    bool registered = false;
    // From version 8 on, being registered follows the permission state; before that, a stored
    // token or a true registeredWithApple flag counts.
    if (plat::DeviceProfile::floatVersion() >= 8.0f) {
        registered = currentPermissionState()->accepted();
    } else {
        registered = currentSubscriptionState()->pushToken().has_value() ||
                     (defaults.object(RadIrivozKeys::registeredWithApple) &&
                      defaults.object(RadIrivozKeys::registeredWithApple)->boolValue());
    }

    // A numeric setting is applied and stored. Without one, the default true is stored only when
    // no choice was stored before.
    if (const plat::Value* launchURL = number(settings, "kOSSettingsKeyInAppLaunchURL")) {
        enableInAppLaunchURL(launchURL->boolValue());
    } else if (!defaults.object(RadIrivozKeys::inAppLaunchURL) && !defaults.isUnreadable()) {
        // A choice kept in preferences that cannot be read now is not replaced by the default.
        enableInAppLaunchURL(true);
    }

    std::optional<bool> promptToShowURL;
    // A given setting is also stored for later launches. Without one, any stored choice is used,
    // and with neither, promptToShowURL keeps its value in the class state.
    if (const plat::Value* prompt = number(settings, "kOSSSettingsKeyPromptBeforeOpeningPushURL")) {
        promptToShowURL = prompt->boolValue();
        defaults.set(kPromptBeforeOpeningPushURL, *prompt);
        defaults.synchronize();
    } else if (auto stored = defaults.object(kPromptBeforeOpeningPushURL)) {
        promptToShowURL = stored->boolValue();
    }

    bool autoPrompt = true;
    if (const plat::Value* value = number(settings, "kOSSettingsKeyAutoPrompt")) {
        autoPrompt = value->boolValue();
    }
    std::optional<bool> providesSettings;
    // Honoured only from version 12 on; below that the setting is ignored and the class state is
    // left unchanged.
    if (const plat::Value* value = number(settings, "kOSSettingsKeyProvidesAppNotificationSettings");
        value && plat::DeviceProfile::floatVersion() >= 12.0f) {
        providesSettings = value->boolValue();
    }
    // All derived flags are written in a single locked call, so a reader never sees only some of
    // them.
    locked([&](RadIrivozClassState& s) {
        s.registeredWithApns = registered;
        if (promptToShowURL) {
            s.promptToShowURL = *promptToShowURL;
        }
        s.autoPrompt = autoPrompt;
        if (providesSettings) {
            s.providesAppNotificationSettings = *providesSettings;
        }
    });

    // Either prompts now, when auto prompt is on or the device is already registered, or checks
    // provisional authorization and only fetches a token without prompting.
    if (autoPrompt || registered) {
        registerForPushNotifications();
    } else {
        checkProvisionalAuthorizationStatus();
        registerForAPNsToken();
    }

    const plat::Value* inAppAlerts = settings.find("kOSSettingsKeyInAppAlerts");
    const plat::Value* displayOption = settings.find("kOSSettingsKeyInFocusDisplayOption");
    // Values outside 0..1 and 0..2 are ignored, and a valid display option wins over in-app
    // alerts. For example, display option 5 with in-app alerts 1 sets type 1.
    const bool alertsValid = inAppAlerts && inAppAlerts->integerValue() >= 0 && inAppAlerts->integerValue() <= 1;
    const bool optionValid =
        displayOption && displayOption->integerValue() >= 0 && displayOption->integerValue() <= 2;
    if (optionValid) {
        setInFocusDisplayType(static_cast<RIInFocusDisplayType>(displayOption->integerValue()));
    } else if (alertsValid) {
        setInFocusDisplayType(static_cast<RIInFocusDisplayType>(inAppAlerts->integerValue()));
    }

    // A known player registers at once. Otherwise registration waits for the permission answer,
    // and is delayed while the user has not answered the prompt.
    if (currentSubscriptionState()->userId()) {
        registerUser();
    } else {
        osNotificationSettings()->getNotificationPermissionState([](const std::shared_ptr<RIPermissionState>& p) {
            if (p->answeredPrompt()) {
                registerUser();
            } else {
                registerUserAfterDelay();
            }
        });
    }

    // A launch caused by a remote notification sets the cold-start mark, which
    // coldStartFromTapOnNotification reads and clears.
    if (const plat::Dictionary* options = launchOptions.ifDictionary();
        options && options->contains(plat::UIApplicationLaunchOptionsRemoteNotificationKey)) {
        locked([](RadIrivozClassState& s) { s.coldStartFromTap = true; });
    }
    clearBadgeCount(false);
    // A purchase tracker is made only when none exists and tracking is possible; the check and the
    // store are separate locked calls.
    if (!locked([](RadIrivozClassState& s) { return s.purchaseTracker != nullptr; }) && RadIrivozTrackIAP::canTrack()) {
        auto tracker = RadIrivozTrackIAP::init();
        locked([&](RadIrivozClassState& s) { s.purchaseTracker = std::move(tracker); });
    }
    if (plat::rt::getClass("UNUserNotificationCenter")) {
        RadIrivozHelper::clearCachedMedia();
    }
    if (RadIrivozTrackVedudoduAnalytics::needsRemoteParams()) {
        RadIrivozTrackVedudoduAnalytics::init();
    }
}

bool RadIrivoz::initAppId(std::optional<std::string> appId, plat::UserDefaults& defaults,
                          const plat::Dictionary& settings) {
    std::optional<std::string> resolved = configuredAppId(appId);
    const bool configured = resolved.has_value();
    // With nothing configured, the stored identifier is used. The omit setting accepts it, even
    // when it is none, and returns true without logging or validation.
    if (!configured) {
        resolved = defaults.string(RadIrivozKeys::appId);
        const plat::Value* omit = settings.find("kOSSettingsKeyInOmitNoAppIdLogging");
        if (omit && omit->boolValue()) {
            locked([&](RadIrivozClassState& s) { s.appId = resolved; });
            return true;
        }
        // An unreadable store with nothing configured stops start-up for this launch with a
        // warning instead of the fatal missing-identifier message.
        if (!resolved && defaults.isUnreadable()) {
            facadeLog(ONE_S_LOG_LEVEL::ONE_S_LL_WARN,
                      "RadIrivoz cannot read the stored application identifier (" +
                          std::string(RadIrivozKeys::appId) + " in " + defaults.filePath() +
                          ") now; the client does not start in this launch");
            return false;
        }
        facadeLog(ONE_S_LOG_LEVEL::ONE_S_LL_FATAL, "RadIrivoz AppId never set!");
    }
    // Checked before anything is stored: an invalid identifier must not cost the device its subscriber id.
    if (!isValidAppId(resolved)) {
        facadeLog(ONE_S_LOG_LEVEL::ONE_S_LL_FATAL,
            std::string("RadIrivoz AppId format is invalid.\nExample: '") + kExampleAppId + "'\n");
        return false;
    }
    if (configured && defaults.isUnreadable()) {
        // The stored identifier, and the player registered under it, are unknown, not absent: they are
        // compared once the file can be read (readStoredStateAgain), and nothing is written over them
        // meanwhile.
        locked([&](RadIrivozClassState& s) { s.appIdUnchecked = resolved; });
    } else if (configured) {
        // An identifier an earlier start-up left for the comparison is older than this one.
        locked([](RadIrivozClassState& s) { s.appIdUnchecked.reset(); });
        keepConfiguredAppId(*resolved, defaults);
    }
    // The identifier in use is recorded even when its comparison with the stored one is postponed.
    locked([&](RadIrivozClassState& s) { s.appId = resolved; });
    // The example-identifier warning checks only the argument, not identifiers from Info.plist or
    // storage.
    if (appId && (*appId == kExampleAppId || *appId == kExampleAppId2)) {
        facadeLog(ONE_S_LOG_LEVEL::ONE_S_LL_WARN,
            "RadIrivoz Example AppID detected, please update to your app's id found on " +
                std::string(deployment::kPushServiceSite));
    }
    return true;
}

// Does nothing while the store is unreadable. Once it reads, the postponed identifier comparison
// runs at most once, because the pending value is taken out with exchange, and then the
// subscription and email states reread their keys. The identifier goes first, so a player id it
// drops is already gone from the store when the subscription state rereads it.
void RadIrivoz::readStoredStateAgain() {
    auto& defaults = plat::UserDefaults::standardUserDefaults();
    if (defaults.isUnreadable()) {
        return;
    }
    if (auto appId =
            locked([](RadIrivozClassState& s) { return std::exchange(s.appIdUnchecked, std::nullopt); })) {
        keepConfiguredAppId(*appId, defaults);
    }
    auto [subscription, email] = locked([](RadIrivozClassState& s) {
        return std::pair(s.currentSubscriptionState, s.currentEmailSubscriptionState);
    });
    if (subscription) {
        subscription->readStoredAgain();
    }
    if (email) {
        email->readStoredAgain();
    }
}

std::optional<std::string> RadIrivoz::app_id() {
    return locked([](RadIrivozClassState& s) { return s.appId; });
}

// Resets the start-up values listed here. Others, such as appIdUnchecked, the consent flags,
// delayedParameters, iosParams, iosParamsDownloaded and the log levels, keep their values.
void RadIrivoz::clearStatics() {
    locked([](RadIrivozClassState& s) {
        s.appId.reset();
        s.currentPermissionState.reset();
        s.currentSubscriptionState.reset();
        s.currentEmailSubscriptionState.reset();
        s.osNotificationSettings.reset();
        s.lastPermissionState.reset();
        s.lastSubscriptionState.reset();
        s.lastEmailSubscriptionState.reset();
        s.permissionStateChangesObserver.reset();
        s.lastNotificationTypes = -1;
        s.lastNotificationTypesPending = false;
        s.waitingForApnsResponse = false;
        s.iosParamsRequested = false;
        s.iosParamsFailed = false;
        s.autoPrompt = false;
        s.provisionalRequested = false;
        s.apnsWait = 25.0;
        s.registrationDelay = 30.0;
    });
}

// Below version 10, notification-style display falls back to an in-app alert.
void RadIrivoz::setInFocusDisplayType(RIInFocusDisplayType type) {
    if (type == RIInFocusDisplayType::RIInFocusDisplayNotification &&
        plat::DeviceProfile::floatVersion() < 10.0f) {
        type = RIInFocusDisplayType::RIInFocusDisplayInAppAlert;
    }
    locked([&](RadIrivozClassState& s) { s.inFocusDisplayType = type; });
}

RIInFocusDisplayType RadIrivoz::inFocusDisplayType() {
    return locked([](RadIrivozClassState& s) { return s.inFocusDisplayType; });
}

void RadIrivoz::setRequiresUserPrivacyConsent(bool required) {
    locked([&](RadIrivozClassState& s) { s.requiresConsent = required; });
}

// Either the Info.plist flag or the runtime setting makes consent required; the result says
// whether that consent is still missing.
bool RadIrivoz::requiresUserPrivacyConsent() {
    auto info = plat::Bundle::main()->objectForInfoDictionaryKey("RadIrivoz_require_privacy_consent");
    const bool required =
        (info && info->boolValue()) || locked([](RadIrivozClassState& s) { return s.requiresConsent; });
    if (!required) {
        return false;
    }
    // Once taken as not given, it stays so for the launch: start-up waited for it, and a gate that opened
    // later would let the client act half started.
    if (locked([](RadIrivozClassState& s) { return s.consentUnread; })) {
        return true;
    }
    auto& defaults = plat::UserDefaults::standardUserDefaults();
    // A stored answer decides: consent is missing when its boolValue is false.
    auto granted = defaults.object(kConsentGranted);
    if (granted) {
        return !granted->boolValue();
    }
    if (defaults.isUnreadable()) {
        // The user's answer may stand in the file: one that cannot be read is no consent, and the default
        // written now would replace the answer once the file reads.
        if (!locked([](RadIrivozClassState& s) { return std::exchange(s.consentUnread, true); })) {
            facadeLog(ONE_S_LOG_LEVEL::ONE_S_LL_WARN,
                      "RadIrivoz cannot read the privacy consent (" + std::string(kConsentGranted) + " in " +
                          defaults.filePath() + ") now; it is taken as not given for this launch");
        }
        return true;
    }
    // With no answer stored and a readable file, an explicit 0 is written, so the file records
    // consent as not given.
    defaults.set(kConsentGranted, plat::Value(0));
    defaults.synchronize();
    return true;
}

void RadIrivoz::consentGranted(bool granted) {
    auto& defaults = plat::UserDefaults::standardUserDefaults();
    // The answer is stored even when consent is not required.
    defaults.set(kConsentGranted, plat::Value(granted ? 1 : 0));
    defaults.synchronize();
    // The user's answer of this launch decides, whatever the file holds.
    locked([](RadIrivozClassState& s) { s.consentUnread = false; });
    if (!granted) {
        return;
    }
    // Taken out before the replay, so a consent given again from inside start-up cannot run it twice.
    auto delayed = locked([](RadIrivozClassState& s) {
        std::optional<DelayedInitializationParameters> taken;
        if (s.delayedForConsent && s.delayedParameters) {
            taken = std::move(s.delayedParameters);
        }
        // The parked parameters are dropped even when delayedForConsent was not set, so a stale
        // copy can never be replayed later.
        s.delayedParameters.reset();
        if (taken) {
            s.delayedForConsent = false;
        }
        return taken;
    });
    // The replay runs outside locked and passes the consent gate again, which the 1 stored above
    // now lets through.
    if (delayed) {
        initWithLaunchOptions(delayed->launchOptions, delayed->appId, std::move(delayed->receivedBlock),
                              std::move(delayed->actionBlock), delayed->settings);
    }
}

// Returns whether consent is missing; the warning is logged only when a method name is given, so
// checks passing none stay silent.
bool RadIrivoz::shouldLogMissingPrivacyConsentErrorWithMethodName(std::optional<std::string> methodName) {
    if (!requiresUserPrivacyConsent()) {
        return false;
    }
    if (methodName) {
        facadeLog(ONE_S_LOG_LEVEL::ONE_S_LL_WARN,
            "Your application has called " + *methodName +
                " before the user granted privacy permission. Please call `consentGranted(bool)` in order to "
                "provide user privacy consent");
    }
    return true;
}

void RadIrivoz::downloadIOSParamsWithAppId(const std::string& appId) {
    facadeLog(ONE_S_LOG_LEVEL::ONE_S_LL_DEBUG, "Downloading iOS parameters for this application");
    // The failure flag is cleared at the start, so only a failure of this request sets it again.
    locked([](RadIrivozClassState& s) {
        s.iosParamsRequested = true;
        s.iosParamsFailed = false;
    });
    // A player id registered under another application identifier is not this app's player.
    std::optional<std::string> playerId = currentSubscriptionState()->userId();
    // When the stored identifier is not this one, or there is none, the request is sent without a
    // player id.
    if (plat::UserDefaults::standardUserDefaults().string(RadIrivozKeys::appId) != appId) {
        playerId.reset();
    }
    auto request = RIRequestGetIosParams::withUserId(playerId, appId);
    RadIrivozClient::sharedClient().executeRequest(
        request,
        [](const std::optional<plat::Value>& reply) {
            const plat::Dictionary* params = reply ? reply->ifDictionary() : nullptr;
            if (!params) {
                // Not the object the parameters come in: as good as a failed request.
                locked([](RadIrivozClassState& s) { s.iosParamsFailed = true; });
                return;
            }
            if (const plat::Value* emailAuth = params->find("require_email_auth")) {
                currentEmailSubscriptionState()->setRequiresEmailAuth(emailAuth->boolValue());
            }
            const bool autoPrompt = locked([](RadIrivozClassState& s) { return s.autoPrompt; });
            const plat::Value* provisional = params->find("uses_provisional_auth");
            // Provisional authorization is used only without auto prompt and with a true, non-null
            // server value. The flag is stored so checkProvisionalAuthorizationStatus finds it in
            // later launches too.
            if (!autoPrompt && provisional && !provisional->isNull() && provisional->boolValue()) {
                auto& defaults = plat::UserDefaults::standardUserDefaults();
                defaults.set(kUsesProvisionalAuthorization, plat::Value(1));
                defaults.synchronize();
                checkProvisionalAuthorizationStatus();
            }
            RadIrivozTrackVedudoduAnalytics::updateFromDownloadParams(*params);
            // The whole reply is kept; readers get a copy through iosParams().
            locked([&](RadIrivozClassState& s) {
                s.iosParams = *params;
                s.iosParamsDownloaded = true;
            });
            // After the flag: a replay that found it unset would park itself again.
            if (params->contains("require_email_auth") && currentSubscriptionState()->userId()) {
                replayPendingEmail();
            }
        },
        [](const plat::Error&) { locked([](RadIrivozClassState& s) { s.iosParamsFailed = true; }); });
}

// Retries the download only when the last one failed and none has succeeded. The failure flag is
// cleared in the same locked call, so two successes in a row start only one retry.
void RadIrivoz::onRegistrationSucceeded() {
    const bool retry = locked([](RadIrivozClassState& s) {
        const bool again = s.iosParamsFailed && !s.iosParamsDownloaded;
        s.iosParamsFailed = false;
        return again;
    });
    if (!retry) {
        return;
    }
    if (auto appId = app_id(); isValidAppId(appId)) {
        downloadIOSParamsWithAppId(*appId);
    }
}

bool RadIrivoz::iosParamsDownloaded() {
    return locked([](RadIrivozClassState& s) { return s.iosParamsDownloaded; });
}

std::optional<plat::Dictionary> RadIrivoz::iosParams() {
    return locked([](RadIrivozClassState& s) { return s.iosParams; });
}

// Returns silently while consent is missing. With the stored flag set, it asks for provisional
// authorization once per process, guarded by provisionalRequested, which clearStatics resets.
void RadIrivoz::checkProvisionalAuthorizationStatus() {
    if (shouldLogMissingPrivacyConsentErrorWithMethodName(std::nullopt)) {
        return;
    }
    auto stored = plat::UserDefaults::standardUserDefaults().object(kUsesProvisionalAuthorization);
    if (!stored || !stored->boolValue()) {
        return;
    }
    const bool first = locked([](RadIrivozClassState& s) { return !std::exchange(s.provisionalRequested, true); });
    if (first) {
        registerForProvisionalAuthorization(nullptr);
    }
}

// Below version 12 it logs a warning and returns without calling completion.
void RadIrivoz::registerForProvisionalAuthorization(std::function<void(bool accepted)> completion) {
    if (plat::DeviceProfile::floatVersion() < 12.0f) {
        facadeLog(ONE_S_LOG_LEVEL::ONE_S_LL_WARN, "registerForProvisionalAuthorization is only available in iOS 12+.");
        return;
    }
    osNotificationSettings()->registerForProvisionalAuthorization(std::move(completion));
}

// Runs on the main queue, where the application delegate is read, and logs one warning for each
// listed selector the delegate answers.
void RadIrivoz::checkIfApplicationImplementsDeprecatedMethods() {
    plat::DispatchQueue::main()->async([] {
        auto application = plat::UIApplication::sharedApplication();
        auto delegate = application ? application->delegate() : nullptr;
        if (!delegate) {
            return;
        }
        for (const char* selector :
             {"application:didReceiveLocalNotification:",
              "application:handleActionWithIdentifier:forLocalNotification:completionHandler:",
              "application:handleActionWithIdentifier:forLocalNotification:withResponseInfo:completionHandler:"}) {
            if (plat::rt::respondsTo(delegate, plat::rt::Sel(selector))) {
                facadeLog(ONE_S_LOG_LEVEL::ONE_S_LL_WARN,
                    std::string("RadIrivoz has detected that your application delegate implements a deprecated "
                                "method (") +
                        selector +
                        "). Please note that this method has been officially deprecated and the RadIrivoz SDK "
                        "will no longer call it. You should use UNUserNotificationCenter instead");
            }
        }
    });
}

// Only stores the choice for later launches; the class state does not change.
void RadIrivoz::enableInAppLaunchURL(bool enable) {
    auto& defaults = plat::UserDefaults::standardUserDefaults();
    defaults.set(RadIrivozKeys::inAppLaunchURL, plat::Value(enable));
    defaults.synchronize();
}

// Each call reads from the live state objects; nothing is cached here.
std::optional<std::string> RadIrivoz::mUserId() {
    return currentSubscriptionState()->userId();
}

std::optional<std::string> RadIrivoz::mEmailUserId() {
    return currentEmailSubscriptionState()->emailUserId();
}

std::optional<std::string> RadIrivoz::mEmailAuthToken() {
    return currentEmailSubscriptionState()->emailAuthCode();
}

void RadIrivoz::setMSDKType(const std::string& type) {
    locked([&](RadIrivozClassState& s) { s.sdkType = type; });
}

// The value is narrowed to int32_t before it is stored.
void RadIrivoz::setMSubscriptionStatus(const plat::Value& status) {
    const auto value = static_cast<int32_t>(status.integerValue());
    locked([&](RadIrivozClassState& s) { s.subscriptionErrorStatus = value; });
}

// Returns the cold-start mark and clears it, so only the first caller after start-up sees true.
bool RadIrivoz::coldStartFromTapOnNotification() {
    return locked([](RadIrivozClassState& s) { return std::exchange(s.coldStartFromTap, false); });
}

bool RadIrivoz::shouldPromptToShowURL() {
    return locked([](RadIrivozClassState& s) { return s.promptToShowURL; });
}

bool RadIrivoz::providesAppNotificationSettings() {
    return locked([](RadIrivozClassState& s) { return s.providesAppNotificationSettings; });
}

// Both intervals are set in one locked call; clearStatics later restores its own values.
void RadIrivoz::setDelayIntervals(double apnsWait, double registrationDelay) {
    locked([&](RadIrivozClassState& s) {
        s.apnsWait = apnsWait;
        s.registrationDelay = registrationDelay;
    });
}

std::string RadIrivoz::sdk_version_raw() {
    return "020809";
}

// The semantic form is derived from the raw version text by one_getSemanticVersion.
std::string RadIrivoz::sdk_semantic_version() {
    return one_getSemanticVersion(sdk_version_raw());
}

void RadIrivoz::setLogLevel(ONE_S_LOG_LEVEL logLevel, ONE_S_LOG_LEVEL visualLevel) {
    locked([&](RadIrivozClassState& s) {
        s.logLevel = logLevel;
        s.visualLogLevel = visualLevel;
    });
}

// Logs to the console when the level's number is at most logLevel, and shows a dialog when it is
// at most visualLevel, but never for NONE. Both levels are read in one locked call, and the dialog
// is shown outside it.
void RadIrivoz::radirivoz_Log(ONE_S_LOG_LEVEL level, const std::string& message) {
    const auto [logLevel, visualLevel] =
        locked([](RadIrivozClassState& s) { return std::pair(s.logLevel, s.visualLogLevel); });
    if (static_cast<uint64_t>(level) <= static_cast<uint64_t>(logLevel)) {
        plat::NSLogText(std::string(prefix(level)) + message);
    }
    if (level != ONE_S_LOG_LEVEL::ONE_S_LL_NONE &&
        static_cast<uint64_t>(level) <= static_cast<uint64_t>(visualLevel)) {
        RadIrivozDialogController::sharedInstance()->presentDialogWithTitle(
            prefix(level), message, std::nullopt, plat::Bundle::main()->localizedString("Close", "", ""), nullptr);
    }
}

// Uses the same comparison as the console check in radirivoz_Log.
bool RadIrivoz::isLogged(ONE_S_LOG_LEVEL level) {
    const ONE_S_LOG_LEVEL logLevel = locked([](RadIrivozClassState& s) { return s.logLevel; });
    return static_cast<uint64_t>(level) <= static_cast<uint64_t>(logLevel);
}
