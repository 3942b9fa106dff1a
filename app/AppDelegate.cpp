/*
 * Binds the delegate's runtime selectors to member functions once, in runtimeClass. Launch then
 * starts the kit host, the core and the push client, in that order. Notification callbacks keep a
 * strong reference to the delegate. An opened notification and a universal link both end in
 * installScreen, which makes the storyboard's screen the window's root with a request that has a
 * 60-second timeout. A universal link also becomes the shared configuration's base URL, so later
 * addresses built from that base start from the link.
 */
#include "app/AppDelegate.hpp"
#include "contracts/ByName.hpp"

#include "push/RadIrivoz.hpp"
#include "app/Strings.hpp"
#include "app/ViewController.hpp"
#include "core/DAVApp.hpp"
#include "crash/Vuzidorazav.hpp"
#include "kit_host/Zuvadu.hpp"
#include "platform/foundation/Console.hpp"
#include "platform/runtime/Runtime.hpp"
#include "platform/uikit/UIApplication.hpp"
#include "platform/uikit/UIResponder.hpp"
#include "platform/uikit/UIStoryboard.hpp"

#include <string>

namespace rt = plat::rt;

namespace {

constexpr double kRequestTimeout = 60;

plat::URLRequest screenRequest(const std::optional<plat::URL>& url) {
    // The request uses the protocol's own cache policy and times out after kRequestTimeout
    // seconds, here 60.
    return plat::URLRequest(url, plat::URLRequestCachePolicy::useProtocolCachePolicy, kRequestTimeout);
}

} // namespace

// The configuration is the process-wide shared instance; the delegate keeps only a pointer and
// never owns it.
AppDelegate::AppDelegate(rt::Class* cls) : rt::Object(cls), configService_(&ASConfigService::shared()) {}

rt::Class* AppDelegate::runtimeClass() {
    // Being a function-local static, the class is registered and its methods replaced only on the
    // first call; later calls return the same class.
    static rt::Class* const cls = [] {
        rt::Class* c = rt::registerClass<AppDelegate>(kClassName, plat::UIResponder::runtimeClass(),
                                                      {"UIApplicationDelegate"});
        rt::replaceMethod(c, "application:didFinishLaunchingWithOptions:",
                          [](AppDelegate& self, rt::ObjectPtr, const plat::Value& options) -> bool {
                              return self.application_didFinishLaunchingWithOptions(options);
                          });
        byname::app_delegate::continueUserActivity.implement(c,
                          [](AppDelegate& self, rt::ObjectPtr, rt::ObjectPtr activity,
                             const plat::RestorationHandler&) -> bool {
                              // An activity object of another class is not handled, yet the
                              // selector still answers true.
                              auto userActivity = std::dynamic_pointer_cast<plat::NSUserActivity>(activity);
                              if (!userActivity) {
                                  return true;
                              }
                              return self.application_continueUserActivity(*userActivity);
                          });
        for (const char* lifecycle : {"applicationWillResignActive:", "applicationDidEnterBackground:",
                                      "applicationWillEnterForeground:", "applicationDidBecomeActive:",
                                      "applicationWillTerminate:"}) {
            // Each lifecycle selector is answered with an empty body, so these events do nothing
            // here.
            rt::replaceMethod(c, lifecycle, [](AppDelegate&, rt::ObjectPtr) {});
        }
        rt::replaceMethod(c, "window", [](AppDelegate& self) -> rt::ObjectPtr { return self.window(); });
        rt::replaceMethod(c, "setWindow:", [](AppDelegate& self, rt::ObjectPtr window) {
            // An object that is not a UIWindow leaves the window null, so installScreen then
            // changes nothing.
            self.setWindow(std::dynamic_pointer_cast<plat::UIWindow>(window));
        });
        return c;
    }();
    return cls;
}

bool AppDelegate::application_didFinishLaunchingWithOptions(const plat::Value& launchOptions) {
    // The kit host gets the crash reporter class before the core is configured, and push setup
    // comes only after both.
    Zuvadu::with({Vuzidorazav::runtimeClass()});
    DAVApp::configure();
    setUpPushNotifications(launchOptions);
    return true;
}

void AppDelegate::setUpPushNotifications(const plat::Value& launchOptions) {
    // Start-up itself must not prompt: the prompt below comes with the answer handler.
    const plat::Dictionary settings{{kOSSettingsKeyAutoPrompt, plat::Value(false)}};
    // shared_from_this needs the delegate to be owned by a shared_ptr; the captured pointer keeps
    // it alive while the push client holds the callbacks.
    auto self = std::static_pointer_cast<AppDelegate>(shared_from_this());
    RadIrivoz::initWithLaunchOptions(
        launchOptions.isDictionary() ? launchOptions : plat::Value(), std::string(Strings::RadIrivoz::appId),
        [self](std::shared_ptr<const RINotification> notification) {
            self->handleNotificationReceived(notification);
        },
        [self](std::shared_ptr<const RINotificationOpenedResult> result) {
            self->handleNotificationOpened(result);
        },
        settings);
    RadIrivoz::setInFocusDisplayType(RIInFocusDisplayType::RIInFocusDisplayNotification);
    RadIrivoz::promptForPushNotificationsWithUserResponse(&AppDelegate::handlePermissionAnswer);
}

void AppDelegate::handleNotificationReceived(const std::shared_ptr<const RINotification>& notification) {
    // A null notification prints nothing.
    if (notification) {
        plat::debugPrint("New notification received");
    }
}

void AppDelegate::handlePermissionAnswer(bool accepted) {
    plat::print(std::string("User accepted notifications: ") + (accepted ? "true" : "false"));
}

void AppDelegate::handleNotificationOpened(const std::shared_ptr<const RINotificationOpenedResult>& result) {
    plat::debugPrint("Notification tapped");
    std::optional<plat::Dictionary> additionalData;
    // Each step of the chain is checked; a missing result, notification or payload leaves the data
    // empty and leads to the not-found message.
    if (result && result->notification() && result->notification()->payload()) {
        additionalData = result->notification()->payload()->additionalData();
    }
    // The "targetUrl" entry must be a string; a missing key or any other type only prints a
    // message, and the current screen stays.
    const plat::Value* target = additionalData ? additionalData->find("targetUrl") : nullptr;
    if (target && target->isString()) {
        plat::debugPrint("Target url string: " + target->asString());
        // A string that does not parse reaches openTargetURL as an empty optional, which only
        // prints its failure.
        openTargetURL(plat::URL::parse(target->asString()));
        return;
    }
    plat::debugPrint("Target url not found. Default URL will be used.");
}

void AppDelegate::openTargetURL(const std::optional<plat::URL>& url) {
    if (!url) {
        plat::debugPrint("The url parameter is not valid. Open url failed.");
        return;
    }
    installScreen(screenRequest(url));
}

bool AppDelegate::application_continueUserActivity(const plat::NSUserActivity& activity) {
    handleUniversalLink(activity);
    return true;
}

void AppDelegate::handleUniversalLink(const plat::NSUserActivity& activity) {
    plat::debugPrint("universal link tapped");
    // Any non-empty type is taken, not only the browsing-web type.
    if (activity.activityType().empty()) {
        return;
    }
    auto address = plat::URL::parse(activity.webpageURL());
    // An empty address or one that does not parse changes neither the stored link nor the base
    // URL.
    if (activity.webpageURL().empty() || !address) {
        // Nothing to show; clearing the base URL here would leave every screen blank until a restart.
        return;
    }
    // Stored first, because showUniversalLinkScreen reads the request address from this field.
    universalLinkURL_ = address;
    configService_->setBaseURL(address);
    showUniversalLinkScreen();
}

void AppDelegate::showUniversalLinkScreen() {
    installScreen(screenRequest(universalLinkURL_));
}

void AppDelegate::installScreen(plat::URLRequest request) {
    auto screen =
        plat::UIStoryboard::storyboardWithName(std::string(Strings::Storyboard::main))
            ->instantiateViewControllerWithIdentifier(std::string(Strings::ViewController::identifier));
    // The screen gets the request and the hidden navigation bar only when it is a ViewController.
    auto viewController = std::dynamic_pointer_cast<ViewController>(screen);
    if (viewController) {
        viewController->setRequest(std::move(request));
        viewController->setShouldHideNavBar(true);
    }
    // Without a window the screen is built and then dropped, and nothing on screen changes.
    if (!window_) {
        return;
    }
    // A scene of another class gets no request, and the window is left without a root.
    window_->setRootViewController(viewController);
    window_->makeKeyAndVisible();
}
