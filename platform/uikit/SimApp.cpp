/*
 * Drives a simulated application from outside: launch, lifecycle transitions, URL and notification
 * delivery, rotation, and taps on alerts, bar items and refresh controls. Shared state lives in
 * one SimState guarded by its mutex. The application object is created lazily by sharedInstance,
 * and the other methods reach it through UIApplication::sharedApplication. The transition methods
 * keep the order state change, delegate message, notification post, and return early when there is
 * no app or it is already in the target state. The UI classes report alert views, refresh controls
 * and held notification registrations here, and the tap, pull and state methods read them back.
 */
#include "platform/uikit/SimApp.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/dispatch/MainLoop.hpp"
#include "platform/foundation/Error.hpp"
#include "platform/foundation/NeverDestroyed.hpp"
#include "platform/foundation/NotificationCenter.hpp"
#include "platform/foundation/UserDefaults.hpp"
#include "platform/net/URLSession.hpp"
#include "platform/runtime/Messaging.hpp"
#include "platform/runtime/Runtime.hpp"
#include "platform/uikit/CompletionCheck.hpp"
#include "platform/uikit/NSUserActivity.hpp"
#include "platform/uikit/UIAlert.hpp"
#include "platform/uikit/UIApplication.hpp"
#include "platform/uikit/UIApplicationDelegateMessages.hpp"
#include "platform/uikit/UIBarButtonItem.hpp"
#include "platform/uikit/UIControls.hpp"
#include "platform/uikit/UIDevice.hpp"
#include "platform/uikit/UIStoryboard.hpp"
#include "platform/uikit/UIWindow.hpp"

namespace plat::sim {
namespace {

// Every member is read and written only under mutex. registeredTypesKnown starts true, so
// registrations are answered directly until setRegisteredNotificationTypesNotKnown is called.
struct SimState {
    std::mutex mutex;
    std::shared_ptr<UIApplication> app;
    Value launchOptions;
    std::map<std::string, bool> canOpen;
    std::shared_ptr<RemoteNotificationRegistrar> registrar;
    LegacyNotificationPrompt legacyPrompt;
    uint64_t registeredNotificationTypes = 0;
    bool registeredTypesKnown = true;
    std::vector<UIUserNotificationSettings> heldRegistrations; // made while the types were not known
    std::vector<std::shared_ptr<UIAlertView>> alertViews; // on screen, oldest first
    // Weak references leave each refresh control's lifetime to its owner; expired entries are
    // pruned when a new control is recorded.
    std::vector<std::weak_ptr<UIRefreshControl>> refreshControls;
};

SimState& simState() {
    static NeverDestroyed<SimState> instance;
    return *instance;
}

std::shared_ptr<UIApplication> app() {
    return UIApplication::sharedApplication();
}

// The shared application is the posting object; before a launch it is null and the notification is
// posted with no object.
void post(const char* name, const Dictionary& userInfo = {}) {
    auto a = app();
    NotificationCenter::defaultCenter().post(name, a.get(), userInfo);
}

// Depth-first: the chain presented by vc is searched first, so the innermost alert wins. Then the
// presented controller itself is checked, then the children in order. vc itself is never returned.
// Example: root presents a navigation controller that presents an alert; the recursive call on the
// navigation controller returns that alert.
std::shared_ptr<UIAlertController> topAlert(const std::shared_ptr<UIViewController>& vc) {
    if (!vc) {
        return nullptr;
    }
    if (auto presented = vc->presentedViewController()) {
        if (auto deeper = topAlert(presented)) {
            return deeper;
        }
        if (auto alert = std::dynamic_pointer_cast<UIAlertController>(presented)) {
            return alert;
        }
    }
    for (const auto& child : vc->childViewControllers()) {
        if (auto alert = topAlert(child)) {
            return alert;
        }
    }
    return nullptr;
}

std::shared_ptr<UIAlertController> alertOnScreen() {
    auto a = app();
    if (!a) {
        return nullptr;
    }
    // The key window goes to the front so its alert is found first. If it is also in the list it
    // is searched twice, which only repeats a miss.
    auto windows = a->windows();
    if (auto key = a->keyWindow()) {
        windows.insert(windows.begin(), key);
    }
    for (const auto& w : windows) {
        if (auto alert = topAlert(w->rootViewController())) {
            return alert;
        }
    }
    return nullptr;
}

void tap(const std::shared_ptr<UIAlertController>& alert, const std::shared_ptr<UIAlertAction>& action) {
    // Dismissed without animation before the handler runs, so the handler sees the alert gone and
    // may present another.
    alert->dismissViewControllerAnimated(false);
    if (action->handler()) {
        action->handler()(*action);
    }
}

// Two spaces per level. Children come before the presented controller, which sits two levels
// deeper under a "presents:" line one level in. Example: a root at depth 1 that is shown and
// presents B gives "  Root (shown)", "    presents:" and "      B".
void describeTree(const std::shared_ptr<UIViewController>& vc, int depth, std::string& out) {
    if (!vc) {
        return;
    }
    out += std::string(static_cast<size_t>(depth) * 2, ' ') + rt::className(*vc);
    if (!vc->title().empty()) {
        out += " \"" + vc->title() + "\"";
    }
    out += vc->isAppeared() ? " (shown)\n" : "\n";
    for (const auto& child : vc->childViewControllers()) {
        describeTree(child, depth + 1, out);
    }
    if (auto presented = vc->presentedViewController()) {
        out += std::string(static_cast<size_t>(depth + 1) * 2, ' ') + "presents:\n";
        describeTree(presented, depth + 2, out);
    }
}

} // namespace

std::shared_ptr<UIApplication> App::sharedInstance(std::string_view principalClassName) {
    rt::Class* fallback = UIApplication::runtimeClass(); // registers the UI classes first
    auto& s = simState();
    std::lock_guard lock(s.mutex);
    // Created only once; a principal class name passed on later calls is ignored.
    if (!s.app) {
        rt::Class* cls = rt::getClass(principalClassName);
        // An unknown class name falls back to UIApplication. If the instance made is not a
        // UIApplication, a plain one is built from the fallback class.
        s.app = std::dynamic_pointer_cast<UIApplication>(rt::createInstance(cls ? cls : fallback));
        if (!s.app) {
            s.app = std::make_shared<UIApplication>(fallback);
        }
        // Types recorded before the app existed become its starting notification settings.
        s.app->currentSettings_.types = s.registeredNotificationTypes;
        s.app->currentSettings_.typesKnown = s.registeredTypesKnown;
    }
    return s.app;
}

void App::setLaunchOptions(Value options) {
    auto& s = simState();
    std::lock_guard lock(s.mutex);
    s.launchOptions = std::move(options);
}

Value App::launchOptions() {
    auto& s = simState();
    std::lock_guard lock(s.mutex);
    return s.launchOptions;
}

std::shared_ptr<UIApplication> App::launch(std::string_view delegateClassName, Value launchOptions,
                                           std::span<const rt::LoadHook> loadHooks,
                                           std::string_view principalClassName) {
    // Hooks run before any class lookup, so the principal and delegate classes they register can
    // be found.
    rt::runLoadHooks(loadHooks);
    auto application = sharedInstance(principalClassName);
    rt::Class* delegateClass = rt::getClass(delegateClassName);
    if (!delegateClass) {
        throw Exception(NSInternalInconsistencyException,
                        "Unable to instantiate the UIApplication delegate instance. No class named " +
                            std::string(delegateClassName) + " is loaded.");
    }
    rt::ObjectPtr delegate = rt::createInstance(delegateClass);
    application->setDelegate(delegate);
    // The app is inactive during didFinishLaunching and becomes active only at the end, through
    // becomeActive.
    application->setState(UIApplicationState::inactive);

    // The delegate's boolean answer is not used.
    application->sendToDelegate<bool>("application:didFinishLaunchingWithOptions:", launchOptions);
    // Options that are not a dictionary are posted as an empty userInfo.
    post(UIApplicationDidFinishLaunchingNotification,
         launchOptions.isDictionary() ? launchOptions.asDictionary() : Dictionary{});

    // The storyboard is used only when the delegate did not make a key window itself.
    if (!application->keyWindow()) {
        if (auto name = UIStoryboard::mainStoryboardName()) {
            auto root = UIStoryboard::storyboardWithName(*name)->instantiateInitialViewController();
            auto window = UIWindow::make();
            // The delegate is given the window only when it responds to setWindow:, and before the
            // root controller is set.
            if (rt::respondsTo(delegate, "setWindow:")) {
                rt::msgSend(delegate, "setWindow:", rt::ObjectPtr(window));
            }
            window->setRootViewController(root);
            window->makeKeyAndVisible();
        }
    }
    becomeActive();
    return application;
}

void App::becomeActive() {
    auto a = app();
    // Returning when already active makes repeated calls send the delegate message and
    // notification once.
    if (!a || a->applicationState() == UIApplicationState::active) {
        return;
    }
    a->setState(UIApplicationState::active);
    a->sendToDelegate("applicationDidBecomeActive:");
    post(UIApplicationDidBecomeActiveNotification);
}

void App::resignActive() {
    auto a = app();
    if (!a || a->applicationState() != UIApplicationState::active) {
        return;
    }
    a->setState(UIApplicationState::inactive);
    a->sendToDelegate("applicationWillResignActive:");
    post(UIApplicationWillResignActiveNotification);
}

void App::enterBackground() {
    auto a = app();
    if (!a || a->applicationState() == UIApplicationState::background) {
        return;
    }
    // An active app first passes through inactive, so willResignActive comes before
    // didEnterBackground; from inactive this call does nothing.
    resignActive();
    a->setState(UIApplicationState::background);
    a->sendToDelegate("applicationDidEnterBackground:");
    post(UIApplicationDidEnterBackgroundNotification);
    // Defaults are synchronized after delegate and observers ran, so values they write on entering
    // the background are saved too.
    UserDefaults::standardUserDefaults().synchronize();
}

void App::enterForeground() {
    enterForeground(std::function<void()>());
}

void App::enterForeground(const std::function<void()>& whileInactive) {
    auto a = app();
    // Only a backgrounded app enters the foreground; from active or inactive nothing is sent.
    if (!a || a->applicationState() != UIApplicationState::background) {
        return;
    }
    a->setState(UIApplicationState::inactive);
    a->sendToDelegate("applicationWillEnterForeground:");
    post(UIApplicationWillEnterForegroundNotification);
    if (whileInactive) {
        whileInactive();
    }
    becomeActive();
}

// No state check: the will-terminate message and notification are sent from any state, and
// defaults are synchronized and the loop stopped even without an app.
void App::terminate() {
    if (auto a = app()) {
        a->sendToDelegate("applicationWillTerminate:");
        post(UIApplicationWillTerminateNotification);
    }
    UserDefaults::standardUserDefaults().synchronize();
    MainLoop::stop();
}

void App::memoryWarning() {
    if (auto a = app()) {
        a->sendToDelegate("applicationDidReceiveMemoryWarning:");
    }
    // Posted even before a launch, then with no object.
    post(UIApplicationDidReceiveMemoryWarningNotification);
}

void App::openURL(const std::string& url, const std::string& sourceApplication) {
    auto a = app();
    if (!a) {
        return;
    }
    Dictionary options;
    // An empty source application leaves the key out of the options.
    if (!sourceApplication.empty()) {
        options.set(UIApplicationOpenURLOptionsSourceApplicationKey, Value(sourceApplication));
    }
    a->deliverOpenURL(url, std::move(options));
}

bool App::openUniversalLink(const std::string& url, const std::string& activityType) {
    auto a = app();
    if (!a) {
        return false;
    }
    auto activity = NSUserActivity::make(activityType);
    activity->setWebpageURL(url);
    // The restoration handler passed to the delegate ignores what it is given. value_or(false)
    // turns a delegate without the method into false.
    auto handled = a->sendToDelegate<bool>(app_delegate::continueUserActivity.sel(), rt::ObjectPtr(activity),
                                           RestorationHandler([](Array) {}));
    return handled.value_or(false);
}

void App::backgroundURLSessionEvents(const std::string& identifier, std::function<void()> completion) {
    auto a = app();
    if (!a) {
        return;
    }
    const auto& message = app_delegate::handleEventsForBackgroundURLSession;
    // Without the delegate method no handler is made, so `completion` never runs; the session is
    // still looked up.
    if (a->delegateResponds(message.sel())) {
        a->sendToDelegate(message.sel(), identifier, CompletionHandlers::wrap(message.selector(), std::move(completion)));
    }
    // The app re-creates its session in the call above; the session then reports that the events are done.
    auto session = URLSession::forBackgroundIdentifier(identifier);
    // No session with this identifier, or a delegate without the method, ends the call with
    // nothing queued.
    if (!session) {
        return;
    }
    auto delegate = session->delegate();
    if (!delegate || !delegate->respondsTo(URLSessionSelector::didFinishEventsForBackgroundURLSession)) {
        return;
    }
    // The message is queued on the session's delegate queue, not sent here. The captured pointers
    // keep session and delegate alive until it runs.
    session->delegateQueue()->addOperationWithBlock(
        [session, delegate] { delegate->didFinishEventsForBackgroundURLSession(*session); });
}

bool App::receiveRemoteNotification(const Value& userInfo,
                                    std::function<void(UIBackgroundFetchResult)> onResult) {
    auto a = app();
    if (!a) {
        return false;
    }
    const char* fetch = "application:didReceiveRemoteNotification:fetchCompletionHandler:";
    // The fetch method is preferred. The result is recorded first and then passed to onResult,
    // which may be empty.
    if (a->delegateResponds(fetch)) {
        FetchCompletionHandler record = [onResult = std::move(onResult)](UIBackgroundFetchResult result) {
            UIRecorder::shared().fetchCompleted(result);
            if (onResult) {
                onResult(result);
            }
        };
        a->sendToDelegate(fetch, userInfo, CompletionHandlers::wrap(fetch, std::move(record)));
        return true;
    }
    // Reached only without the fetch method; the header's rule, false when the delegate has
    // neither, rests on this result.
    return a->sendToDelegate("application:didReceiveRemoteNotification:", userInfo).has_value();
}

bool App::receiveLocalNotification(const UILocalNotification& notification) {
    auto a = app();
    return a && a->sendToDelegate("application:didReceiveLocalNotification:", notification).has_value();
}

namespace {

template <class Subject>
bool handleAction(const char* withInfo, const char* plain, const std::string& identifier,
                  const Subject& subject, const Value& responseInfo, std::function<void()> done) {
    auto a = UIApplication::sharedApplication();
    if (!a) {
        return false;
    }
    // The response-info form wins over the plain one. A null responseInfo is sent as an empty
    // dictionary, and `done` is wrapped with the selector actually sent.
    if (a->delegateResponds(withInfo)) {
        a->sendToDelegate(withInfo, identifier, subject,
                          responseInfo.isNull() ? Value(Dictionary{}) : responseInfo,
                          CompletionHandlers::wrap(withInfo, std::move(done)));
        return true;
    }
    if (a->delegateResponds(plain)) {
        a->sendToDelegate(plain, identifier, subject, CompletionHandlers::wrap(plain, std::move(done)));
        return true;
    }
    return false;
}

} // namespace

bool App::handleActionForRemoteNotification(const std::string& identifier, const Value& userInfo,
                                            const Value& responseInfo, std::function<void()> done) {
    return handleAction(
        "application:handleActionWithIdentifier:forRemoteNotification:withResponseInfo:completionHandler:",
        "application:handleActionWithIdentifier:forRemoteNotification:completionHandler:", identifier,
        userInfo, responseInfo, std::move(done));
}

bool App::handleActionForLocalNotification(const std::string& identifier,
                                           const UILocalNotification& notification, const Value& responseInfo,
                                           std::function<void()> done) {
    return handleAction(
        "application:handleActionWithIdentifier:forLocalNotification:withResponseInfo:completionHandler:",
        "application:handleActionWithIdentifier:forLocalNotification:completionHandler:", identifier,
        notification, responseInfo, std::move(done));
}

void App::rotate(UIInterfaceOrientation orientation) {
    auto a = app();
    if (!a) {
        return;
    }
    // Set before the device notification, so its observers read the new orientation.
    a->orientation_ = orientation;
    NotificationCenter::defaultCenter().post(UIDeviceOrientationDidChangeNotification, nullptr);
    // The interface turns with the device: the screen's bounds change, the windows take them and the
    // screens they show are laid out again, before the status bar reports its new orientation.
    setInterfaceOrientation(orientation);
    auto windows = a->windows();
    // A key window missing from the window list is appended, so it is resized too and never twice.
    if (auto key = a->keyWindow(); key && std::find(windows.begin(), windows.end(), key) == windows.end()) {
        windows.push_back(key);
    }
    for (const auto& w : windows) {
        w->resizeToScreen();
    }
    post(UIApplicationDidChangeStatusBarOrientationNotification);
}

void App::expireBackgroundTasks() {
    auto a = app();
    if (!a) {
        return;
    }
    std::map<UIBackgroundTaskIdentifier, std::function<void()>> handlers;
    {
        std::lock_guard lock(a->tasksMutex_);
        // Swapping under the lock empties the map, so each handler fires at most once even if this
        // is called again.
        handlers.swap(a->expirationHandlers_);
    }
    // Handlers run on the main queue after this returns, in ascending identifier order. Every
    // identifier is recorded as expired, including those with an empty handler.
    for (auto& [id, handler] : handlers) {
        UIRecorder::shared().expiredTask(id);
        if (handler) {
            DispatchQueue::main()->async(std::move(handler));
        }
    }
}

void App::showNotificationBadge(int64_t value) {
    auto a = app();
    if (!a || value < 0) {
        return;
    }
    // Passes the setter by, so hooks on the app's badge setter do not run.
    a->setBadgeDirect(value);
}

bool App::tapAlertAction(std::string_view title) {
    // An alert controller on screen takes precedence: if none of its enabled actions has the
    // title, the result is false and legacy alert views are not searched.
    if (auto alert = alertOnScreen()) {
        for (const auto& action : alert->actions()) {
            if (action->title() == title && action->isEnabled()) {
                tap(alert, action);
                return true;
            }
        }
        return false;
    }
    std::shared_ptr<UIAlertView> legacy;
    {
        auto& s = simState();
        std::lock_guard lock(s.mutex);
        if (!s.alertViews.empty()) {
            // The newest legacy alert view is the one on screen.
            legacy = s.alertViews.back();
        }
    }
    if (!legacy) {
        return false;
    }
    for (int64_t i = 0; i < legacy->numberOfButtons(); ++i) {
        if (legacy->buttonTitleAtIndex(i) == title) {
            legacy->dismissWithClickedButtonIndex(i, true);
            return true;
        }
    }
    return false;
}

bool App::tapBarButtonItem(const std::shared_ptr<UIBarButtonItem>& item) {
    rt::ObjectPtr target = item ? item->target() : nullptr;
    // A null item, a missing target or an empty action name all give false with nothing sent.
    if (!target || item->action().empty()) {
        return false;
    }
    rt::msgSend<void>(target, rt::Sel(item->action()), rt::ObjectPtr(item));
    return true;
}

bool App::tapAlertButton(int64_t index) {
    std::shared_ptr<UIAlertView> legacy;
    {
        auto& s = simState();
        std::lock_guard lock(s.mutex);
        if (!s.alertViews.empty()) {
            legacy = s.alertViews.back();
        }
    }
    // The reverse precedence of tapAlertAction: a legacy alert view is tried first, and an
    // out-of-range index gives false without trying the alert controller.
    if (legacy) {
        if (index < 0 || index >= legacy->numberOfButtons()) {
            return false;
        }
        legacy->dismissWithClickedButtonIndex(index, true);
        return true;
    }
    auto alert = alertOnScreen();
    if (!alert || index < 0 || static_cast<size_t>(index) >= alert->actions().size()) {
        return false;
    }
    tap(alert, alert->actions()[static_cast<size_t>(index)]);
    return true;
}

bool App::pullToRefresh() {
    std::shared_ptr<UIRefreshControl> control;
    {
        auto& s = simState();
        std::lock_guard lock(s.mutex);
        // Scanned from the newest entry back, skipping expired ones, until one is alive.
        for (auto it = s.refreshControls.rbegin(); it != s.refreshControls.rend() && !control; ++it) {
            control = it->lock();
        }
    }
    if (!control) {
        return false;
    }
    // A control already refreshing is left as is and sends no action, but the pull still counts as
    // true.
    if (!control->isRefreshing()) {
        control->beginRefreshing();
        control->sendActionsForControlEvents(UIControlEventValueChanged);
    }
    return true;
}

void App::setCanOpenURL(const std::string& scheme, bool answer) {
    auto& s = simState();
    std::lock_guard lock(s.mutex);
    s.canOpen[scheme] = answer;
}

std::optional<bool> App::canOpenAnswer(const std::string& scheme) {
    auto& s = simState();
    std::lock_guard lock(s.mutex);
    auto it = s.canOpen.find(scheme);
    // nullopt means no answer was set for this scheme.
    return it == s.canOpen.end() ? std::nullopt : std::optional<bool>(it->second);
}

void App::setRemoteNotificationRegistrar(std::shared_ptr<RemoteNotificationRegistrar> registrar) {
    auto& s = simState();
    std::lock_guard lock(s.mutex);
    s.registrar = std::move(registrar);
}

std::shared_ptr<RemoteNotificationRegistrar> App::remoteNotificationRegistrar() {
    auto& s = simState();
    std::lock_guard lock(s.mutex);
    return s.registrar;
}

void App::setLegacyNotificationPrompt(LegacyNotificationPrompt prompt) {
    auto& s = simState();
    std::lock_guard lock(s.mutex);
    s.legacyPrompt = std::move(prompt);
}

void App::setRegisteredNotificationTypes(uint64_t types) {
    auto& s = simState();
    std::shared_ptr<UIApplication> application;
    std::vector<UIUserNotificationSettings> held;
    {
        std::lock_guard lock(s.mutex);
        s.registeredNotificationTypes = types;
        s.registeredTypesKnown = true;
        // The held registrations are taken out under the lock and the list left empty, so each is
        // answered once.
        held = std::exchange(s.heldRegistrations, {});
        application = s.app;
        if (s.app) {
            s.app->currentSettings_.types = types;
            s.app->currentSettings_.typesKnown = true;
        }
    }
    // Made again now that the answer is known: an answered prompt answers them without asking.
    for (auto& settings : held) {
        // Queued on the main queue after the lock is released. If no app exists yet, the captured
        // pointer is null and the registration is dropped.
        DispatchQueue::main()->async([application, settings = std::move(settings)]() mutable {
            if (application) {
                application->answerUserNotificationSettings(std::move(settings));
            }
        });
    }
}

// Registrations already held stay held; only setRegisteredNotificationTypes answers them.
void App::setRegisteredNotificationTypesNotKnown() {
    auto& s = simState();
    std::lock_guard lock(s.mutex);
    s.registeredNotificationTypes = UIUserNotificationTypeNone;
    s.registeredTypesKnown = false;
    if (s.app) {
        s.app->currentSettings_.types = UIUserNotificationTypeNone;
        s.app->currentSettings_.typesKnown = false;
    }
}

// False tells the caller to go on with the registration itself; true means it is kept for later.
bool App::holdWhileTypesNotKnown(const UIUserNotificationSettings& settings) {
    auto& s = simState();
    std::lock_guard lock(s.mutex);
    if (s.registeredTypesKnown) {
        return false;
    }
    s.heldRegistrations.push_back(settings);
    return true;
}

LegacyNotificationPrompt App::legacyNotificationPrompt() {
    auto& s = simState();
    std::lock_guard lock(s.mutex);
    return s.legacyPrompt;
}

std::string App::state() {
    std::string out;
    auto a = app();
    if (!a) {
        return "no application\n";
    }
    // Windows are listed in the app's order with the key window marked, then the titles of legacy
    // alert views, oldest first.
    for (const auto& w : a->windows()) {
        out += std::string(w->isKeyWindow() ? "key window" : "window") + ":\n";
        describeTree(w->rootViewController(), 1, out);
    }
    {
        auto& s = simState();
        std::lock_guard lock(s.mutex);
        for (const auto& alert : s.alertViews) {
            out += "alert view: " + alert->title() + "\n";
        }
    }
    return out;
}

void App::alertViewShown(std::shared_ptr<UIAlertView> alert) {
    auto& s = simState();
    std::lock_guard lock(s.mutex);
    s.alertViews.push_back(std::move(alert));
}

void App::alertViewHidden(const UIAlertView& alert) {
    std::shared_ptr<UIAlertView> released; // released outside the lock
    auto& s = simState();
    std::lock_guard lock(s.mutex);
    // Matched by address, so only this exact view is removed; an unknown view changes nothing.
    auto it =
        std::find_if(s.alertViews.begin(), s.alertViews.end(), [&](auto& a) { return a.get() == &alert; });
    if (it != s.alertViews.end()) {
        released = std::move(*it);
        s.alertViews.erase(it);
    }
}

void App::refreshControlCreated(const std::shared_ptr<UIRefreshControl>& control) {
    auto& s = simState();
    std::lock_guard lock(s.mutex);
    // Expired entries are removed before each addition, so the list holds no dead entries from
    // earlier additions.
    std::erase_if(s.refreshControls, [](auto& w) { return w.expired(); });
    s.refreshControls.push_back(control);
}

} // namespace plat::sim
