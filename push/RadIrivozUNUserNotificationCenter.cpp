/*
 * Hooks the platform notification centre and its delegate through runtime method injection, so the
 * push client sees authorization requests, settings reads, foreground presentations and taps.
 * swizzleSelectors injects the centre-level hooks from the class that runtimeClass builds.
 * setDelegateHook then injects the will-present and did-receive hooks into the delegate's class,
 * once per class and selector pair. Each hook messages its own selector name, which reaches the
 * implementation it was exchanged with. Mutable state shared by all hooks sits in one
 * never-destroyed struct behind its mutex. Notifications from other senders, or any notification
 * while privacy consent is missing, go to the app's handler or are completed directly.
 */
#include "push/RadIrivozUNUserNotificationCenter.hpp"

#include "push/RadIrivoz.hpp"
#include "push/RadIrivozHelper.hpp"
#include "push/RadIrivozSelectorHelpers.hpp"
#include "platform/foundation/NeverDestroyed.hpp"
#include "platform/runtime/Messaging.hpp"
#include "platform/runtime/Runtime.hpp"
#include "platform/uikit/UIApplication.hpp"
#include "platform/uikit/UILegacyNotifications.hpp"
#include "platform/usernotifications/UNConstants.hpp"
#include "platform/usernotifications/UNNotification.hpp"
#include "platform/usernotifications/UNNotificationContent.hpp"
#include "platform/usernotifications/UNNotificationTrigger.hpp"

#include <mutex>
#include <set>
#include <utility>
#include <vector>

namespace rt = plat::rt;

namespace {

// Selector names under which the delegate hooks are added to the source class and injected into
// the delegate's class; the hooks also use them to reach the app's own implementation.
constexpr const char* kWillPresentHook = "radirivozUserNotificationCenter:willPresentNotification:withCompletionHandler:";
constexpr const char* kDidReceiveHook =
    "radirivozUserNotificationCenter:didReceiveNotificationResponse:withCompletionHandler:";
// Identifier the platform reports as the action when the user dismisses a notification;
// isDismissEvent compares against it exactly.
constexpr const char* kDismissAction = "com.apple.UNNotificationDismissActionIdentifier";

// Every field is read or written only while holding mutex, including from completion handlers that
// may run on other threads.
struct CenterHookState {
    std::mutex mutex;
    bool authorizationInProgress = false;
    std::optional<plat::UNNotificationSettings> cachedSettings;
    bool useWorkaround = true;
    // Held weakly so the hook does not keep the delegate alive; it only lets a repeated
    // setDelegate: with the same object skip injection.
    rt::WeakObjectPtr lastDelegate;
    // Exchanging a pair a second time would swap the app's implementation back in place of the hook.
    std::set<std::pair<rt::Class*, std::string>> hooked;
};

// Created on first use and never destroyed at exit, so a hook or completion handler running during
// shutdown still finds valid state.
CenterHookState& centerHookState() {
    static plat::NeverDestroyed<CenterHookState> s;
    return *s;
}

void centerLog(const std::string& text) {
    RadIrivoz::radirivoz_Log(ONE_S_LOG_LEVEL::ONE_S_LL_VERBOSE, text);
}

// Yields an empty dictionary when the notification is null or its userInfo is not a dictionary, so
// callers can test the payload without null checks.
plat::Dictionary userInfoOf(const plat::UNNotification* notification) {
    plat::Value info = notification ? notification->userInfo() : plat::Value();
    const plat::Dictionary* d = info.ifDictionary();
    return d ? *d : plat::Dictionary{};
}

bool isPushClientNotification(const plat::UNNotification* notification) {
    return RadIrivozHelper::isRadIrivozPayload(userInfoOf(notification));
}

bool consentMissing() {
    return RadIrivoz::shouldLogMissingPrivacyConsentErrorWithMethodName(std::nullopt);
}

// The class injectIntoOverridingClass would pick.
rt::Class* injectionTarget(rt::Sel hookedSel, const std::vector<rt::Class*>& candidates, rt::Class* delegateClass) {
    // The first candidate in chain order that overrides the selector wins; if none does, the class
    // declaring conformance is used. Example: for chain [Sub, Base] where only Base overrides
    // will-present, Base is the target.
    for (rt::Class* candidate : candidates) {
        if (overridesSelector(candidate, hookedSel)) {
            return candidate;
        }
    }
    return delegateClass;
}

// Resolves the target itself so the pair can be recorded before injecting. A second delegate of
// the same class, or one resolving to the same overriding class, is skipped. The lock is released
// before the injection call.
void injectOnce(const char* newSel, const char* hookedSel, const std::vector<rt::Class*>& candidates,
                rt::Class* delegateClass) {
    rt::Class* target = injectionTarget(hookedSel, candidates, delegateClass);
    {
        std::lock_guard lock(centerHookState().mutex);
        // emplace reports false when the pair is already recorded, which means this target was
        // hooked earlier.
        if (!centerHookState().hooked.emplace(target, hookedSel).second) {
            return;
        }
    }
    injectIntoOverridingClass(newSel, hookedSel, candidates, RadIrivozUNUserNotificationCenter::runtimeClass(),
                              delegateClass);
}

// Maps the foreground display type to the presentation options passed to the platform's handler.
// Any value outside the switch falls through to 0, as with none.
uint64_t presentationOptions(RIInFocusDisplayType type) {
    switch (type) {
    case RIInFocusDisplayType::RIInFocusDisplayNone:
        return 0;
    case RIInFocusDisplayType::RIInFocusDisplayInAppAlert:
        return 3;
    case RIInFocusDisplayType::RIInFocusDisplayNotification:
        return 7;
    }
    return 0;
}

// The platform holds the app to calling a presentation handler once; the push client calls it after the
// app's own will-present, which may have called it already. The first call counts.
plat::UNPresentationHandler onceOnly(plat::UNPresentationHandler handler) {
    // The flag is shared by every copy of the returned function. The atomic exchange lets exactly
    // one call through, even if two threads race. If the app's will-present calls the handler
    // synchronously, its options win; if it calls later, asynchronously, its call is the one
    // dropped.
    auto called = std::make_shared<std::atomic<bool>>(false);
    return [called, handler = std::move(handler)](uint64_t options) {
        if (!called->exchange(true) && handler) {
            handler(options);
        }
    };
}

// Whether the delegate changed is decided under the lock, but injection runs outside it. A null
// delegate is remembered and forwarded, but nothing is injected.
void setDelegateHook(rt::Object& center, rt::ObjectPtr delegate) {
    bool changed = false;
    {
        std::lock_guard lock(centerHookState().mutex);
        rt::ObjectPtr last = centerHookState().lastDelegate.lock();
        changed = last != delegate;
        if (changed) {
            centerHookState().lastDelegate = delegate;
        }
    }
    if (changed && delegate) {
        centerLog("RadIrivozUNUserNotificationCenter setRadIrivozUNDelegate Fired!");
        rt::Class* objectClass = rt::object_getClass(*delegate);
        // Injection happens only when some class in the object's hierarchy conforms to the
        // delegate protocol; the final forward happens in every case.
        rt::Class* delegateClass = classConformingInHierarchy(objectClass, "UNUserNotificationCenterDelegate");
        if (delegateClass) {
            const std::vector<rt::Class*> chain = delegateClassChain(objectClass, delegateClass);
            injectOnce(kWillPresentHook, plat::kWillPresentNotificationSelector, chain, delegateClass);
            injectOnce(kDidReceiveHook, plat::kDidReceiveNotificationResponseSelector, chain, delegateClass);
        }
    }
    // After exchange, this selector reaches the centre's original setDelegate:, so the platform
    // still receives the delegate.
    rt::msgSend<void>(center, rt::Sel("setRadIrivozUNDelegate:"), delegate);
}

void requestAuthorizationHook(rt::Object& center, uint64_t options, plat::UNAuthorizationHandler handler) {
    // The provisional option alone asks nobody.
    const bool notProvisional = options != 64;
    if (notProvisional) {
        RadIrivoz::currentPermissionState()->setHasPrompted(true);
    }
    {
        std::lock_guard lock(centerHookState().mutex);
        // Set before forwarding so settings reads made while the request is pending see it. The
        // wrapped handler clears it before anything else runs.
        centerHookState().authorizationInProgress = true;
    }
    plat::UNAuthorizationHandler wrapped = [notProvisional, handler = std::move(handler)](
                                               bool granted, std::optional<plat::Error> error) {
        {
            std::lock_guard lock(centerHookState().mutex);
            centerHookState().authorizationInProgress = false;
        }
        // Permission state is recorded before the app's handler runs, and only for requests that
        // prompt.
        if (notProvisional) {
            auto permission = RadIrivoz::currentPermissionState();
            permission->setAccepted(granted);
            permission->setAnsweredPrompt(true);
            permission->setKnown();
        }
        if (handler) {
            handler(granted, std::move(error));
        }
    };
    rt::msgSend<void>(center, rt::Sel("radirivozRequestAuthorizationWithOptions:completionHandler:"), options,
                      std::move(wrapped));
}

void getSettingsHook(rt::Object& center, plat::UNSettingsHandler handler) {
    std::optional<plat::UNNotificationSettings> cached;
    {
        std::lock_guard lock(centerHookState().mutex);
        const CenterHookState& s = centerHookState();
        // The cached answer is used only when all three hold: a request is pending, a read has
        // already succeeded, and the workaround is on. Otherwise a real read runs and its result
        // refreshes the cache.
        if (s.authorizationInProgress && s.cachedSettings && s.useWorkaround) {
            cached = s.cachedSettings;
        }
    }
    if (cached) {
        if (handler) {
            handler(*cached);
        }
        return;
    }
    plat::UNSettingsHandler wrapped = [handler = std::move(handler)](plat::UNNotificationSettings settings) {
        {
            std::lock_guard lock(centerHookState().mutex);
            centerHookState().cachedSettings = settings;
        }
        if (handler) {
            handler(std::move(settings));
        }
    };
    rt::msgSend<void>(center, rt::Sel("radirivozGetNotificationSettingsWithCompletionHandler:"), std::move(wrapped));
}

void willPresentHook(rt::Object& self, rt::ObjectPtr center, rt::ObjectPtr notificationObject,
                     plat::UNPresentationHandler handler) {
    auto notification = std::dynamic_pointer_cast<plat::UNNotification>(notificationObject);
    const bool appImplements = rt::respondsTo(self, rt::Sel(kWillPresentHook));
    // Not handled by the push client: forwarded unchanged, or, without an app implementation,
    // completed with the same options as the notification display type.
    if (consentMissing() || !isPushClientNotification(notification.get())) {
        if (appImplements) {
            rt::msgSend<void>(self, rt::Sel(kWillPresentHook), center, notificationObject, std::move(handler));
        } else if (handler) {
            handler(7);
        }
        return;
    }
    centerLog("radirivozUserNotificationCenter:willPresentNotification:withCompletionHandler: Fired!");
    const RIInFocusDisplayType displayType = RadIrivoz::inFocusDisplayType();
    const uint64_t options = presentationOptions(displayType);
    // content is null when the notification has no request, which keeps wasOpened false.
    const auto& content = notification->request() ? notification->request()->content() : nullptr;
    // Counted as opened only when nothing is shown in the foreground and the notification has a
    // non-empty body.
    const bool wasOpened =
        displayType == RIInFocusDisplayType::RIInFocusDisplayNone && content && !content->body().empty();
    // Receipt is reported only once an app id is set; presentation proceeds either way.
    if (RadIrivoz::app_id()) {
        RadIrivoz::notificationReceived(userInfoOf(notification.get()), true, wasOpened);
    }
    // The app's implementation, or the legacy callbacks, run before the push client's options are
    // applied. The final call is ignored if the app's implementation already called the handler.
    plat::UNPresentationHandler once = onceOnly(std::move(handler));
    if (appImplements) {
        rt::msgSend<void>(self, rt::Sel(kWillPresentHook), center, notificationObject, once);
    } else {
        // Without an app implementation, the older application-delegate callbacks run with
        // fromPresentNotification set and an empty completion, since the presentation handler is
        // completed below.
        RadIrivozUNUserNotificationCenter::callLegacyAppDeletegateSelector(notification, false, std::nullopt,
                                                                           std::nullopt, true, [] {});
    }
    once(options);
}

void didReceiveHook(rt::Object& self, rt::ObjectPtr center, rt::ObjectPtr responseObject,
                    std::function<void()> handler) {
    auto response = std::dynamic_pointer_cast<plat::UNNotificationResponse>(responseObject);
    const bool appImplements = rt::respondsTo(self, rt::Sel(kDidReceiveHook));
    // A response that is not a notification response, such as a failed cast, is also forwarded
    // untouched.
    if (consentMissing() || !response || !isPushClientNotification(response->notification().get())) {
        if (appImplements) {
            rt::msgSend<void>(self, rt::Sel(kDidReceiveHook), center, responseObject, std::move(handler));
        } else if (handler) {
            handler();
        }
        return;
    }
    centerLog("radirivozUserNotificationCenter:didReceiveNotificationResponse:withCompletionHandler: Fired!");
    // The open is reported before the app's handler, whichever path follows.
    RadIrivozUNUserNotificationCenter::processiOS10Open(*response);
    if (appImplements) {
        // When the app implements the callback it owns the completion handler, so the legacy path
        // is skipped.
        rt::msgSend<void>(self, rt::Sel(kDidReceiveHook), center, responseObject, std::move(handler));
        return;
    }
    // A dismissal with no app implementation completes without calling the older callbacks.
    if (RadIrivozUNUserNotificationCenter::isDismissEvent(*response)) {
        if (handler) {
            handler();
        }
        return;
    }
    // Text replies are detected by runtime class lookup. userText stays empty unless the response
    // holds a string value.
    rt::Class* textClass = rt::getClass("UNTextInputNotificationResponse");
    const bool isTextReply = textClass && rt::isKindOf(*response, textClass);
    std::optional<std::string> userText;
    if (isTextReply) {
        plat::Value text = response->valueForKey("userText");
        if (text.isString()) {
            userText = text.asString();
        }
    }
    RadIrivozUNUserNotificationCenter::callLegacyAppDeletegateSelector(
        response->notification(), isTextReply, response->actionIdentifier(), userText, false, std::move(handler));
}

} // namespace

rt::Class* RadIrivozUNUserNotificationCenter::runtimeClass() {
    // Registered once on the first call. It carries all five hook implementations and serves as
    // the injection source for both the centre and the delegate.
    static rt::Class* const cls = [] {
        rt::Class* c = rt::registerClass("RadIrivozUNUserNotificationCenter");
        rt::addMethod(c, "setRadIrivozUNDelegate:", &setDelegateHook);
        rt::addMethod(c, "radirivozRequestAuthorizationWithOptions:completionHandler:", &requestAuthorizationHook);
        rt::addMethod(c, "radirivozGetNotificationSettingsWithCompletionHandler:", &getSettingsHook);
        rt::addMethod(c, kWillPresentHook, &willPresentHook);
        rt::addMethod(c, kDidReceiveHook, &didReceiveHook);
        return c;
    }();
    return cls;
}

void RadIrivozUNUserNotificationCenter::swizzleSelectors() {
    rt::Class* center = rt::getClass("UNUserNotificationCenter");
    // When the centre class does not exist at runtime, nothing is hooked and the delegate hooks
    // are never installed.
    if (!center) {
        return;
    }
    rt::Class* source = runtimeClass();
    injectIntoOverridingClass("setRadIrivozUNDelegate:", "setDelegate:", {}, source, center);
    injectIntoOverridingClass("radirivozRequestAuthorizationWithOptions:completionHandler:",
                              "requestAuthorizationWithOptions:completionHandler:", {}, source, center);
    injectIntoOverridingClass("radirivozGetNotificationSettingsWithCompletionHandler:",
                              "getNotificationSettingsWithCompletionHandler:", {}, source, center);
}

void RadIrivozUNUserNotificationCenter::setUseiOS10_2_workaround(bool enable) {
    std::lock_guard lock(centerHookState().mutex);
    centerHookState().useWorkaround = enable;
}

bool RadIrivozUNUserNotificationCenter::isDismissEvent(const plat::UNNotificationResponse& response) {
    return response.actionIdentifier() == kDismissAction;
}

void RadIrivozUNUserNotificationCenter::processiOS10Open(const plat::UNNotificationResponse& response) {
    // Skipped when no app id is set, when the user dismissed the notification, or when the
    // notification is not from the push client.
    if (!RadIrivoz::app_id() || isDismissEvent(response) || !isPushClientNotification(response.notification().get())) {
        return;
    }
    auto application = plat::UIApplication::sharedApplication();
    // Example: in an active app with in-app alert display, this is true; with notification
    // display, or with the app in the background, it is false.
    const bool isActive = application && application->applicationState() == plat::UIApplicationState::active &&
                          RadIrivoz::inFocusDisplayType() != RIInFocusDisplayType::RIInFocusDisplayNotification;
    auto formatted = RadIrivozHelper::formatApsPayloadIntoStandard(userInfoOf(response.notification().get()),
                                                                   response.actionIdentifier());
    // When formatting yields nothing, no event is reported.
    if (formatted) {
        RadIrivoz::notificationReceived(*formatted, isActive, true);
    }
}

void RadIrivozUNUserNotificationCenter::callLegacyAppDeletegateSelector(
    const std::shared_ptr<plat::UNNotification>& notification, bool isTextReply,
    const std::optional<std::string>& actionIdentifier, const std::optional<std::string>& userText,
    bool fromPresentNotification, std::function<void()> completionHandler) {
    centerLog("callLegacyAppDeletegateSelector:withCompletionHandler: Fired!");
    // Every path below ends by calling done or passing it to a delegate callback, so the
    // completion runs once unless that delegate skips it.
    auto done = [completionHandler] {
        if (completionHandler) {
            completionHandler();
        }
    };
    // A custom action has an identifier that differs from the default tap identifier; an absent
    // identifier is never custom.
    const bool customAction = actionIdentifier && *actionIdentifier != plat::UNNotificationDefaultActionIdentifier;
    const auto& trigger = notification && notification->request() ? notification->request()->trigger() : nullptr;
    rt::Class* pushTrigger = rt::getClass("UNPushNotificationTrigger");
    // Only notifications delivered by push reach the older callbacks; local notifications, or a
    // platform without the trigger class, complete at once.
    if (!trigger || !pushTrigger || !rt::isKindOf(*trigger, pushTrigger)) {
        done();
        return;
    }
    const plat::Value userInfo = notification->userInfo();
    auto application = plat::UIApplication::sharedApplication();
    rt::ObjectPtr delegate = application ? application->delegate() : nullptr;
    if (!delegate) {
        done();
        return;
    }
    const rt::ObjectPtr app = application;
    constexpr const char* kWithResponseInfo =
        "application:handleActionWithIdentifier:forRemoteNotification:withResponseInfo:completionHandler:";
    constexpr const char* kWithIdentifier = "application:handleActionWithIdentifier:forRemoteNotification:completionHandler:";
    constexpr const char* kFetch = "application:didReceiveRemoteNotification:fetchCompletionHandler:";
    // Checked in order: the text reply with response info, then a custom action with the
    // identifier callback, then the background-fetch callback. A text reply whose delegate lacks
    // the first method can still match the second.
    if (isTextReply && rt::respondsTo(delegate, rt::Sel(kWithResponseInfo))) {
        const plat::Value responseInfo(
            plat::Dictionary{{plat::UIUserNotificationActionResponseTypedTextKey, plat::Value(userText.value_or(""))}});
        rt::msgSend<void>(delegate, rt::Sel(kWithResponseInfo), app, *actionIdentifier, userInfo, responseInfo,
                          std::function<void()>(done));
        return;
    }
    if (customAction && rt::respondsTo(delegate, rt::Sel(kWithIdentifier))) {
        rt::msgSend<void>(delegate, rt::Sel(kWithIdentifier), app, *actionIdentifier, userInfo,
                          std::function<void()>(done));
        return;
    }
    const bool contentAvailable = trigger->valueForKey("_isContentAvailable").boolValue();
    // The fetch callback is skipped only for a content-available notification arriving through
    // will-present. Taps always reach it when the delegate implements it.
    if (rt::respondsTo(delegate, rt::Sel(kFetch)) && (!fromPresentNotification || !contentAvailable)) {
        rt::msgSend<void>(delegate, rt::Sel(kFetch), app, userInfo,
                          plat::FetchCompletionHandler([done](plat::UIBackgroundFetchResult) { done(); }));
        return;
    }
    done();
}
