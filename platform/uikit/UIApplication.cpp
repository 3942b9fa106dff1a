/*
 * Implements the shared application object: its delegate, badge, notification registration, URL
 * opening, background tasks and key-window tracking. Public setters go through rt::msgSend so
 * runtime hooks run, and the main-thread-checked ...Direct methods hold the work. Answers that
 * arrive later, from the registrar, the notification prompt or a URL opened into this app, are
 * posted to the main queue. They then reach the app through sendToDelegate, which calls only the
 * methods recorded as responding when the delegate was set. Side effects are logged to
 * sim::UIRecorder's shared instance, which also hands out background-task identifiers under
 * tasksMutex_.
 */
#include "platform/uikit/UIApplication.hpp"

#include <algorithm>
#include <mutex>

#include "platform/uikit/UIApplicationDelegateMessages.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/foundation/Bundle.hpp"
#include "platform/foundation/Console.hpp"
#include "platform/foundation/NeverDestroyed.hpp"
#include "platform/foundation/String.hpp"
#include "platform/runtime/Runtime.hpp"
#include "platform/uikit/MainThread.hpp"
#include "platform/uikit/SimApp.hpp"
#include "platform/uikit/UIKitClasses.hpp"
#include "platform/uikit/UIRecorder.hpp"
#include "platform/uikit/UIWindow.hpp"

namespace plat {
namespace {

// The delegate methods the stand-in may call; their respond-to answers are cached at set time.
const std::vector<rt::Sel>& delegateSelectors() {
    // Built once on first call. A delegate method missing from this list is never cached, so
    // delegateResponds answers false for it and sendToDelegate skips it even when the delegate
    // implements it.
    static const std::vector<rt::Sel> selectors = {
        "application:didFinishLaunchingWithOptions:",
        "applicationDidBecomeActive:",
        "applicationWillResignActive:",
        "applicationDidEnterBackground:",
        "applicationWillEnterForeground:",
        "applicationWillTerminate:",
        "applicationDidReceiveMemoryWarning:",
        "application:openURL:options:",
        "application:openURL:sourceApplication:annotation:",
        "application:continueUserActivity:restorationHandler:",
        "application:handleEventsForBackgroundURLSession:completionHandler:",
        "application:didRegisterForRemoteNotificationsWithDeviceToken:",
        "application:didFailToRegisterForRemoteNotificationsWithError:",
        "application:didRegisterUserNotificationSettings:",
        "application:didReceiveRemoteNotification:fetchCompletionHandler:",
        "application:didReceiveRemoteNotification:",
        "application:didReceiveLocalNotification:",
        "application:handleActionWithIdentifier:forRemoteNotification:completionHandler:",
        "application:handleActionWithIdentifier:forRemoteNotification:withResponseInfo:completionHandler:",
        "application:handleActionWithIdentifier:forLocalNotification:completionHandler:",
        "application:handleActionWithIdentifier:forLocalNotification:withResponseInfo:completionHandler:",
    };
    return selectors;
}

std::string schemeOf(const std::string& url) {
    auto colon = url.find(':');
    if (colon == std::string::npos || colon == 0) {
        return {};
    }
    return String::lowercasedASCII(url.substr(0, colon));
}

// The URL schemes the app declares in its Info.plist (CFBundleURLTypes / CFBundleURLSchemes).
bool isOwnScheme(const std::string& scheme) {
    // Read from the bundle on every call; a missing key or a non-array value means no scheme is
    // the app's own.
    auto types = Bundle::main()->objectForInfoDictionaryKey("CFBundleURLTypes");
    if (!types || !types->isArray()) {
        return false;
    }
    for (const Value& type : types->asArray()) {
        // Entries without a scheme array are skipped rather than ending the search.
        const Value& schemes = type["CFBundleURLSchemes"];
        if (!schemes.isArray()) {
            continue;
        }
        for (const Value& s : schemes.asArray()) {
            if (s.isString() && schemeOf(s.asString() + ":") == scheme) {
                return true;
            }
        }
    }
    return false;
}

} // namespace

UIApplication::UIApplication(rt::Class* cls) : UIResponder(cls) {}

rt::Class* UIApplication::runtimeClass() {
    return uikitClasses().application;
}

std::shared_ptr<UIApplication> UIApplication::sharedApplication() {
    // An app extension gets null, so callers there must handle a missing application.
    if (Bundle::main()->isAppExtension()) {
        return nullptr;
    }
    return sim::App::sharedInstance("UIApplication");
}

rt::ObjectPtr UIApplication::delegate() const {
    return delegate_;
}

void UIApplication::setDelegate(const rt::ObjectPtr& delegate) {
    rt::msgSend(*this, "setDelegate:", delegate);
}

void UIApplication::setDelegateDirect(rt::ObjectPtr delegate) {
    // The cache is cleared and rebuilt on each set, so a method added to the delegate object later
    // stays unseen until the delegate is set again; a null delegate leaves the cache empty.
    requireMainThread("-[UIApplication setDelegate:]");
    willChange("delegate");
    delegate_ = std::move(delegate);
    responds_.clear();
    if (delegate_) {
        for (rt::Sel sel : delegateSelectors()) {
            if (rt::respondsTo(*delegate_, sel)) {
                responds_.insert(sel);
            }
        }
    }
    didChange("delegate");
}

// True only for selectors from delegateSelectors that the delegate answered to at set time.
bool UIApplication::delegateResponds(rt::Sel sel) const {
    return responds_.count(sel) > 0;
}

// These three keys are answered from the fields, the state as its integer value; every other key
// falls through to rt::Object.
Value UIApplication::valueForKey(std::string_view key) {
    if (key == "delegate") {
        return Value(delegate_);
    }
    if (key == "applicationState") {
        return Value(static_cast<int64_t>(applicationState()));
    }
    if (key == "applicationIconBadgeNumber") {
        return Value(badge_);
    }
    return rt::Object::valueForKey(key);
}

void UIApplication::setApplicationIconBadgeNumber(int64_t value) {
    rt::msgSend(*this, "setApplicationIconBadgeNumber:", value);
}

void UIApplication::setBadgeDirect(int64_t value) {
    requireMainThread("-[UIApplication setApplicationIconBadgeNumber:]");
    // Stored before recording, so the recorder's history and applicationIconBadgeNumber agree once
    // this returns.
    badge_ = value;
    sim::UIRecorder::shared().badge(value);
}

// ---- remote notifications --------------------------------------------------------------------------

void UIApplication::registerForRemoteNotifications() {
    requireMainThread("-[UIApplication registerForRemoteNotifications]");
    // The shared_ptr copy keeps the application alive until the registrar answers and the queued
    // block has run.
    auto self = std::static_pointer_cast<UIApplication>(shared_from_this());
    // The registrar may answer on any thread, so the answer hops to the main queue before touching
    // registered_ or the delegate.
    auto answer = [self](Result<Data> result) {
        DispatchQueue::main()->async([self, result = std::move(result)] {
            if (result.ok()) {
                // Set only on success; a later failure does not clear an earlier registration.
                self->registered_ = true;
                self->sendToDelegate("application:didRegisterForRemoteNotificationsWithDeviceToken:",
                                     *result);
            } else {
                self->sendToDelegate("application:didFailToRegisterForRemoteNotificationsWithError:",
                                     result.error());
            }
        });
    };
    // Without a registrar the failure is produced at once, yet it still goes through the main
    // queue, so the delegate never hears it inside this call.
    if (auto registrar = sim::App::remoteNotificationRegistrar()) {
        registrar->registerForRemoteNotifications(std::move(answer));
    } else {
        answer(
            Error(NSCocoaErrorDomain, 3010,
                  Dictionary{{NSLocalizedDescriptionKey, Value("remote notifications are not supported")}}));
    }
}

// The types are ignored; this registers as the modern call does.
void UIApplication::registerForRemoteNotificationTypes(uint64_t) {
    registerForRemoteNotifications();
}

// ---- legacy user notifications ---------------------------------------------------------------------

void UIApplication::registerUserNotificationSettings(const UIUserNotificationSettings& settings) {
    rt::msgSend(*this, "registerUserNotificationSettings:", settings);
}

void UIApplication::registerUserNotificationSettingsDirect(UIUserNotificationSettings settings) {
    requireMainThread("-[UIApplication registerUserNotificationSettings:]");
    auto self = std::static_pointer_cast<UIApplication>(shared_from_this());
    // Deferred to the main queue, so the delegate hears the answer only after this call has
    // returned.
    DispatchQueue::main()->async([self, settings = std::move(settings)]() mutable {
        // Asking without knowing the earlier answer would ask the user again.
        if (!sim::App::holdWhileTypesNotKnown(settings)) {
            // Skipped when holdWhileTypesNotKnown returns true; this block then gives no answer.
            self->answerUserNotificationSettings(std::move(settings));
        }
    });
}

void UIApplication::answerUserNotificationSettings(UIUserNotificationSettings settings) {
    const uint64_t requested = settings.types;
    LegacyNotificationPrompt prompt = sim::App::legacyNotificationPrompt();
    // The prompt's answer is masked by the request, so it cannot grant more than was asked:
    // request Badge|Alert = 5, prompt returns 7, types become 5; a prompt returning 0 refuses all.
    // With no prompt every requested type is granted.
    settings.types = prompt ? (prompt(requested) & requested) : requested;
    settings.typesKnown = true;
    // The recorder sees both the requested and the granted types before the delegate runs.
    sim::UIRecorder::shared().settingsRegistered(requested, settings);
    // Stored before the delegate call, so a delegate reading currentUserNotificationSettings sees
    // the new answer.
    currentSettings_ = settings;
    sendToDelegate("application:didRegisterUserNotificationSettings:", std::move(settings));
}

void UIApplication::scheduleLocalNotification(const UILocalNotification& notification) {
    requireMainThread("-[UIApplication scheduleLocalNotification:]");
    // Appended without checking for duplicates; nothing here fires the notification.
    scheduled_.push_back(notification);
    sim::UIRecorder::shared().localNotificationScheduled(notification);
}

void UIApplication::cancelAllLocalNotifications() {
    requireMainThread("-[UIApplication cancelAllLocalNotifications]");
    scheduled_.clear();
    sim::UIRecorder::shared().localNotificationsCancelled();
}

// ---- URLs ------------------------------------------------------------------------------------------

bool UIApplication::canOpenURL(const std::string& url) {
    // Every question is recorded, even when the answer is overridden below.
    sim::UIRecorder::shared().canOpenURLAsked(url);
    const std::string scheme = schemeOf(url);
    // An answer configured through sim::App for this scheme replaces the built-in rule entirely,
    // whether true or false.
    if (auto answer = sim::App::canOpenAnswer(scheme)) {
        return *answer;
    }
    return scheme == "http" || scheme == "https" || scheme == "mailto" || isOwnScheme(scheme);
}

bool UIApplication::openURL(const std::string& url) {
    requireMainThread("-[UIApplication openURL:]");
    // Recorded as opened before the check, so the recorder lists URLs that then return false.
    sim::UIRecorder::shared().openedURL(url, true);
    const bool ok = canOpenURL(url);
    // Only URLs in the app's own schemes come back to it, and asynchronously, so the delegate is
    // not re-entered inside openURL.
    if (ok && isOwnScheme(schemeOf(url))) {
        auto self = std::static_pointer_cast<UIApplication>(shared_from_this());
        DispatchQueue::main()->async([self, url] { self->deliverOpenURL(url, {}); });
    }
    return ok;
}

void UIApplication::openURL(const std::string& url, Dictionary, std::function<void(bool)> completion) {
    requireMainThread("-[UIApplication openURL:options:completionHandler:]");
    sim::UIRecorder::shared().openedURL(url, false);
    const bool ok = canOpenURL(url);
    auto self = std::static_pointer_cast<UIApplication>(shared_from_this());
    // The options argument is not used; delivery carries an empty dictionary.
    const bool own = ok && isOwnScheme(schemeOf(url));
    // The completion always runs later on the main queue, after any own-scheme delivery, never
    // inside this call.
    DispatchQueue::main()->async([self, url, ok, own, completion = std::move(completion)] {
        if (own) {
            self->deliverOpenURL(url, {});
        }
        if (completion) {
            completion(ok);
        }
    });
}

void UIApplication::deliverOpenURL(const std::string& url, Dictionary options) {
    // The options form wins when the delegate answered to it; otherwise the older form is tried,
    // and sendToDelegate does nothing when neither was cached. The delegate's bool result is
    // discarded.
    if (delegateResponds(app_delegate::openURLOptions.sel())) {
        sendToDelegate<bool>(app_delegate::openURLOptions.sel(), url, Value(std::move(options)));
        return;
    }
    // A missing or non-string source becomes an empty string, and a missing annotation an empty
    // Value.
    const Value* source = options.find(UIApplicationOpenURLOptionsSourceApplicationKey);
    const Value* annotation = options.find(UIApplicationOpenURLOptionsAnnotationKey);
    sendToDelegate<bool>(app_delegate::openURLSourceApplication.sel(), url,
                         source && source->isString() ? source->asString() : std::string(),
                         annotation ? *annotation : Value());
}

// ---- background tasks ------------------------------------------------------------------------------

UIBackgroundTaskIdentifier
UIApplication::beginBackgroundTaskWithName(const std::string& name, std::function<void()> expirationHandler) {
    // The identifier and its handler are made under one lock, so an expiry running at the same time either
    // takes the new task with it or does not see it at all.
    std::lock_guard lock(tasksMutex_);
    // Identifiers come from the recorder's counter, which starts at 1 and counts up.
    const UIBackgroundTaskIdentifier id = sim::UIRecorder::shared().beginTask(name);
    // The handler is stored even when empty; an identifier begun twice cannot happen since each
    // call takes a new one.
    expirationHandlers_[id] = std::move(expirationHandler);
    return id;
}

UIBackgroundTaskIdentifier
UIApplication::beginBackgroundTaskWithExpirationHandler(std::function<void()> handler) {
    // Begins the task with an empty name.
    return beginBackgroundTaskWithName("", std::move(handler));
}

void UIApplication::endBackgroundTask(UIBackgroundTaskIdentifier identifier) {
    bool ended = false;
    {
        std::lock_guard lock(tasksMutex_);
        // Erased under the same lock as begin, so a concurrent expiry sees the handler and the
        // running record change together.
        expirationHandlers_.erase(identifier);
        ended = sim::UIRecorder::shared().endTask(identifier);
    }
    // An unknown or already-ended identifier only prints to the device console; erasing its absent
    // handler changes nothing.
    if (!ended) {
        printDevice("Can't end BackgroundTask: no background task exists with identifier " +
                    std::to_string(identifier) + ", or it may have already been ended.");
    }
}

// ---- windows ---------------------------------------------------------------------------------------

void UIApplication::windowBecameKey(const std::shared_ptr<UIWindow>& window) {
    // keyWindow_ is weak, so a previous key window already destroyed reads as null and is not
    // resigned.
    auto previous = keyWindow_.lock();
    // Becoming key again does nothing, in particular no resign of the same window.
    if (previous == window) {
        return;
    }
    // windows_ holds strong references and lists each window once; a window stays listed after
    // losing key status.
    if (std::find(windows_.begin(), windows_.end(), window) == windows_.end()) {
        windows_.push_back(window);
    }
    keyWindow_ = window;
    // The new key window is stored first, so during resignKeyWindow keyWindow() already returns
    // the new one.
    if (previous) {
        previous->resignKeyWindow();
    }
}

} // namespace plat
