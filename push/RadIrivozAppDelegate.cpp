/*
 * Hooks the push client into whichever application delegate the app sets, with no code needed in
 * the app. load adds a tag method to the application class and swaps setDelegate: and
 * setApplicationIconBadgeNumber: for the versions registered on RadIrivozAppDelegate's runtime
 * class. The swapped setDelegate: injects the callback hooks into the delegate's class and then
 * passes the delegate on. The class chosen for injection is recorded once, under a mutex, so later
 * delegates are left as they are. Most hooks report to the push client only once an app id is set,
 * and every hook forwards to the app's own implementation when the class answers to it.
 */
#include "push/RadIrivozAppDelegate.hpp"

#include "push/RadIrivoz.hpp"
#include "push/RadIrivozClient.hpp"
#include "push/RadIrivozHelper.hpp"
#include "push/RadIrivozLocation.hpp"
#include "push/RadIrivozTracker.hpp"
#include "push/RadIrivozNotificationServiceExtensionHandler.hpp"
#include "push/RadIrivozSelectorHelpers.hpp"
#include "push/RadIrivozUNUserNotificationCenter.hpp"
#include "platform/device/DeviceProfile.hpp"
#include "platform/foundation/NeverDestroyed.hpp"
#include "platform/foundation/ProcessInfo.hpp"
#include "platform/runtime/Messaging.hpp"
#include "platform/uikit/UIApplication.hpp"

#include <mutex>

namespace rt = plat::rt;

namespace {

// Records which delegate class received the hooks and the classes between it and the object's own
// class. Once delegateClass is set, no further delegate is injected.
struct DelegateHooks {
    std::mutex mutex;
    rt::Class* delegateClass = nullptr;
    std::vector<rt::Class*> subclasses;
};

DelegateHooks& delegateHooks() {
    static plat::NeverDestroyed<DelegateHooks> hooks;
    return *hooks;
}

void hookLog(ONE_S_LOG_LEVEL level, const std::string& message) {
    RadIrivoz::radirivoz_Log(level, message);
}

void verbose(const char* text) {
    hookLog(ONE_S_LOG_LEVEL::ONE_S_LL_VERBOSE, text);
}

// An app id is taken as the sign that the push client was set up. Until then, most hooks only
// forward.
bool configured() {
    return RadIrivoz::app_id().has_value();
}

// An application object that is not a UIApplication counts as not active.
bool applicationIsActive(const rt::ObjectPtr& application) {
    auto app = std::dynamic_pointer_cast<plat::UIApplication>(application);
    return app && app->applicationState() == plat::UIApplicationState::active;
}

// Calls the app's own implementation, kept under the push client's selector, when there is one.
template <class... A> void callOriginal(rt::Object& self, const char* selector, A&&... args) {
    // When the class has no implementation of its own, it does not answer to the selector, and the
    // hook just returns.
    if (rt::respondsTo(self, rt::Sel(selector))) {
        rt::msgSend<void>(self, rt::Sel(selector), std::forward<A>(args)...);
    }
}

using LocalActionCompletion = std::function<void()>;

void addDelegateHooks(rt::Class* cls) {
    using Application = rt::ObjectPtr;
    rt::addMethod(cls, "radIrivozDidRegisterForRemoteNotifications:deviceToken:",
                  [](rt::Object& self, Application app, const plat::Data& token) {
                      verbose("radIrivozDidRegisterForRemoteNotifications:deviceToken:");
                      // Unlike the other hooks, the token reaches the push client even before an
                      // app id is set.
                      RadIrivoz::didRegisterForRemoteNotifications(
                          std::dynamic_pointer_cast<plat::UIApplication>(app), token);
                      callOriginal(self, "radIrivozDidRegisterForRemoteNotifications:deviceToken:", app, token);
                  });
    rt::addMethod(cls, "radIrivozDidFailRegisterForRemoteNotification:error:",
                  [](rt::Object& self, Application app, const plat::Error& error) {
                      verbose("radIrivozDidFailRegisterForRemoteNotification:error:");
                      if (configured()) {
                          RadIrivoz::handleDidFailRegisterForRemoteNotification(error);
                      }
                      callOriginal(self, "radIrivozDidFailRegisterForRemoteNotification:error:", app, error);
                  });
    rt::addMethod(cls, "radIrivozDidRegisterUserNotifications:settings:",
                  [](rt::Object& self, Application app, const plat::UIUserNotificationSettings& settings) {
                      verbose("radIrivozDidRegisterUserNotifications:settings:");
                      if (configured()) {
                          RadIrivoz::updateNotificationTypes(static_cast<int32_t>(settings.types));
                      }
                      callOriginal(self, "radIrivozDidRegisterUserNotifications:settings:", app, settings);
                  });
    rt::addMethod(cls, "radIrivozReceivedRemoteNotification:userInfo:",
                  [](rt::Object& self, Application app, const plat::Value& userInfo) {
                      verbose("radIrivozReceivedRemoteNotification:userInfo:");
                      // A userInfo that is not a dictionary, or one arriving before an app id is
                      // set, is only forwarded.
                      if (const plat::Dictionary* info = userInfo.ifDictionary(); info && configured()) {
                          RadIrivoz::notificationReceived(*info, applicationIsActive(app), true);
                      }
                      callOriginal(self, "radIrivozReceivedRemoteNotification:userInfo:", app, userInfo);
                  });
    rt::addMethod(cls, "radIrivozLocalNotificationOpened:handleActionWithIdentifier:forLocalNotification:"
                       "completionHandler:",
                  [](rt::Object& self, Application app, const std::string& identifier,
                     const plat::UILocalNotification& notification, const LocalActionCompletion& completion) {
                      verbose("radIrivozLocalNotificationOpened:handleActionWithIdentifier:forLocalNotification:"
                              "completionHandler:");
                      if (configured()) {
                          RadIrivoz::processLocalActionBasedNotification(notification, identifier);
                      }
                      // The app gets an empty completion, so the handler passed in is called
                      // exactly once, here, whatever the app does with its own.
                      callOriginal(self,
                                   "radIrivozLocalNotificationOpened:handleActionWithIdentifier:"
                                   "forLocalNotification:completionHandler:",
                                   app, identifier, notification, LocalActionCompletion([] {}));
                      if (completion) {
                          completion();
                      }
                  });
    rt::addMethod(cls, "radIrivozLocalNotificationOpened:notification:",
                  [](rt::Object& self, Application app, const plat::UILocalNotification& notification) {
                      verbose("radIrivozLocalNotificationOpened:notification:");
                      if (configured()) {
                          // A plain open of a local notification is processed as if its action
                          // identifier were __DEFAULT__.
                          RadIrivoz::processLocalActionBasedNotification(notification, "__DEFAULT__");
                      }
                      callOriginal(self, "radIrivozLocalNotificationOpened:notification:", app, notification);
                  });
    rt::addMethod(cls, "radIrivozApplicationWillResignActive:", [](rt::Object& self, Application app) {
        verbose("radIrivozApplicationWillResignActive");
        if (configured()) {
            RadIrivozTracker::onFocus(true);
        }
        callOriginal(self, "radIrivozApplicationWillResignActive:", app);
    });
    rt::addMethod(cls, "radIrivozApplicationDidEnterBackground:", [](rt::Object& self, Application app) {
        verbose("radIrivozApplicationDidEnterBackground");
        if (configured()) {
            RadIrivozLocation::onfocus(false);
        }
        callOriginal(self, "radIrivozApplicationDidEnterBackground:", app);
    });
    // Becoming active reverses the flags passed by the resign and background hooks: the tracker
    // gets false and location gets true.
    rt::addMethod(cls, "radIrivozApplicationDidBecomeActive:", [](rt::Object& self, Application app) {
        verbose("radIrivozApplicationDidBecomeActive");
        if (configured()) {
            RadIrivozTracker::onFocus(false);
            RadIrivozLocation::onfocus(true);
        }
        callOriginal(self, "radIrivozApplicationDidBecomeActive:", app);
    });
    rt::addMethod(cls, "radIrivozApplicationWillTerminate:", [](rt::Object& self, Application app) {
        if (configured()) {
            // The process ends right after these calls, before a report could be answered: the client closes
            // first, so the foreground report is refused at once and its time kept for the next launch instead
            // of being cut off half-sent.
            RadIrivozClient::sharedClient().cancelAllForTermination();
            RadIrivozTracker::onFocus(true);
        }
        callOriginal(self, "radIrivozApplicationWillTerminate:", app);
    });
    rt::addMethod(
        cls, "radIrivozRemoteSilentNotification:UserInfo:fetchCompletionHandler:",
        [](rt::Object& self, Application app, const plat::Value& userInfo,
           const plat::FetchCompletionHandler& completion) {
            verbose("radIrivozRemoteSilentNotification:UserInfo:fetchCompletionHandler:");
            // appHandles is true when the delegate class had its own fetch handler, which is then
            // reached under this selector.
            const rt::Sel own = "radIrivozRemoteSilentNotification:UserInfo:fetchCompletionHandler:";
            const bool appHandles = rt::respondsTo(self, own);
            const plat::Dictionary* info = userInfo.ifDictionary();
            bool handled = false;
            if (configured() && info) {
                // A visible notification in the foreground is treated as received rather than
                // silent, and the push client is not given the completion handler.
                if (applicationIsActive(app) && userInfo["aps"].contains("alert")) {
                    // A visible notification arriving in the foreground.
                    RadIrivoz::notificationReceived(*info, true, false);
                } else {
                    // When the app handles the fetch, the push client gets a null handler, so only
                    // the app calls it. Otherwise, a true result means the push client took over
                    // calling the handler.
                    handled = RadIrivoz::remoteSilentNotification(std::dynamic_pointer_cast<plat::UIApplication>(app),
                                                                  *info, appHandles ? nullptr : completion);
                }
            }
            if (appHandles) {
                // The app calls the handler.
                rt::msgSend<void>(self, own, app, userInfo, completion);
                return;
            }
            // The plain receive hook also runs, unless the launch came from a tap on a
            // notification.
            if (rt::respondsTo(self, rt::Sel("radIrivozReceivedRemoteNotification:userInfo:")) &&
                !RadIrivoz::coldStartFromTapOnNotification()) {
                rt::msgSend<void>(self, rt::Sel("radIrivozReceivedRemoteNotification:userInfo:"), app, userInfo);
            }
            // Example: an active app with an alert payload leaves handled false, so the handler is
            // called here with newData. The same happens before an app id is set.
            if (!handled && completion) {
                completion(plat::UIBackgroundFetchResult::newData);
            }
        });
}

void injectDelegateHooks(rt::Class* objectClass) {
    rt::Class* source = RadIrivozAppDelegate::runtimeClass();
    rt::Class* delegateClass = nullptr;
    std::vector<rt::Class*> chain;
    {
        std::lock_guard lock(delegateHooks().mutex);
        // An earlier delegate was already injected, so any later delegate's class is left
        // untouched.
        if (delegateHooks().delegateClass) {
            return;
        }
        // If no class in the hierarchy conforms to UIApplicationDelegate, nothing is recorded, so
        // a later delegate can still be tried.
        delegateClass = classConformingInHierarchy(objectClass, "UIApplicationDelegate");
        if (!delegateClass) {
            return;
        }
        // The class and chain are recorded while the lock is held, and the injections below run
        // outside it.
        chain = delegateClassChain(objectClass, delegateClass);
        delegateHooks().delegateClass = delegateClass;
        delegateHooks().subclasses = chain;
    }
    auto inject = [&](const char* newSel, const char* hookedSel) {
        injectIntoOverridingClass(newSel, hookedSel, chain, source, delegateClass);
    };
    // The registration-settings, local-action, plain-receive and local-notification hooks are
    // injected only below OS 10.
    const bool belowTen = plat::DeviceProfile::floatVersion() < 10.0f;
    inject("radIrivozRemoteSilentNotification:UserInfo:fetchCompletionHandler:",
           "application:didReceiveRemoteNotification:fetchCompletionHandler:");
    if (belowTen) {
        inject("radIrivozLocalNotificationOpened:handleActionWithIdentifier:forLocalNotification:completionHandler:",
               "application:handleActionWithIdentifier:forLocalNotification:completionHandler:");
        inject("radIrivozDidRegisterUserNotifications:settings:", "application:didRegisterUserNotificationSettings:");
    }
    inject("radIrivozDidFailRegisterForRemoteNotification:error:",
           "application:didFailToRegisterForRemoteNotificationsWithError:");
    // When the runtime has a class under this name, only the silent-fetch hook, the
    // registration-failure hook and the below-10 hooks above are injected. The token, receive,
    // local-notification and focus hooks are skipped.
    if (rt::getClass("CoronaAppDelegate")) {
        return;
    }
    inject("radIrivozDidRegisterForRemoteNotifications:deviceToken:",
           "application:didRegisterForRemoteNotificationsWithDeviceToken:");
    if (belowTen) {
        inject("radIrivozReceivedRemoteNotification:userInfo:", "application:didReceiveRemoteNotification:");
        inject("radIrivozLocalNotificationOpened:notification:", "application:didReceiveLocalNotification:");
    }
    inject("radIrivozApplicationWillResignActive:", "applicationWillResignActive:");
    inject("radIrivozApplicationDidEnterBackground:", "applicationDidEnterBackground:");
    inject("radIrivozApplicationDidBecomeActive:", "applicationDidBecomeActive:");
    inject("radIrivozApplicationWillTerminate:", "applicationWillTerminate:");
}

bool laterThanSeven() {
    const plat::OperatingSystemVersion v = plat::DeviceProfile::osVersion();
    // True for any version after 7.0.0: 7.0.1 and 7.1 pass, while 7.0.0 and every 6.x do not.
    return v.majorVersion > 7 || (v.majorVersion == 7 && (v.minorVersion > 0 || v.patchVersion > 0));
}

} // namespace

rt::Class* RadIrivozAppDelegate::runtimeClass() {
    static rt::Class* const cls = [] {
        rt::Class* c = rt::registerClass("RadIrivozAppDelegate");
        addDelegateHooks(c);
        rt::addMethod(c, "setRadIrivozDelegate:", [](rt::Object& self, rt::ObjectPtr delegate) {
            hookLog(ONE_S_LOG_LEVEL::ONE_S_LL_VERBOSE,
                    "RADIRIVOZ setRadIrivozDelegate CALLED: " + (delegate ? rt::describe(*delegate) : "(null)"));
            if (delegate) {
                // The hooks go in before the application's own setDelegate: runs, so the
                // delegate's class already has them when it is set.
                injectDelegateHooks(rt::object_getClass(*delegate));
            }
            // Now the application's own setDelegate:, which caches what the delegate answers to.
            rt::msgSend<void>(self, rt::Sel("setRadIrivozDelegate:"), delegate);
        });
        rt::addMethod(c, "radirivozSetApplicationIconBadgeNumber:", [](rt::Object& self, int64_t number) {
            // The service extension adds its increments to what the app shows.
            RadIrivozExtensionBadgeHandler::updateCachedBadgeValue(number);
            // The cache is updated before the application's own setter runs under the swapped
            // selector.
            rt::msgSend<void>(self, rt::Sel("radirivozSetApplicationIconBadgeNumber:"), number);
        });
        return c;
    }();
    return cls;
}

rt::Class* RadIrivozAppDelegate::delegateClass() {
    std::lock_guard lock(delegateHooks().mutex);
    return delegateHooks().delegateClass;
}

void RadIrivozAppDelegate::load() {
    hookLog(ONE_S_LOG_LEVEL::ONE_S_LL_VERBOSE, "UIApplication(RadIrivoz) LOADED!");
    const std::string process = plat::ProcessInfo::processInfo().processName();
    // Interface Builder's rendering agents load the library too, and they get no hooks.
    if (process == "IBDesignablesAgentCocoaTouch" || process == "IBDesignablesAgent-iOS") {
        return;
    }
    if (!laterThanSeven()) {
        return;
    }
    rt::Class* source = runtimeClass();
    rt::Class* application = plat::UIApplication::runtimeClass();
    // A true result is taken to mean the tag was already on UIApplication, that is, a second load,
    // so nothing more is swapped.
    if (injectMethod(source, "radIrivozLoadedTagSelector:", application, "radIrivozLoadedTagSelector:")) {
        hookLog(ONE_S_LOG_LEVEL::ONE_S_LL_WARN, "Already swizzled UIApplication.setDelegate. Make sure the RadIrivoz "
                                                "library wasn't loaded into the runtime twice!");
        return;
    }
    // Both swaps target UIApplication itself, with no subclass chain.
    injectIntoOverridingClass("setRadIrivozDelegate:", "setDelegate:", {}, source, application);
    injectIntoOverridingClass("radirivozSetApplicationIconBadgeNumber:", "setApplicationIconBadgeNumber:", {}, source,
                              application);
    // From OS 10 notifications arrive through the notification centre instead of the delegate.
    if (rt::getClass("UNUserNotificationCenter")) {
        // The notification centre's selectors are swapped before the push client registers as its
        // delegate.
        RadIrivozUNUserNotificationCenter::swizzleSelectors();
        RadIrivozHelper::registerAsUNNotificationCenterDelegate();
    }
}
