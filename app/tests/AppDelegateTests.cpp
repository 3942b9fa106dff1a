// The application delegate on the simulated device: what launch starts, and which screens opened
// notifications and universal links leave in the window.

#include "app/AppDelegate.hpp"

#include "push/RadIrivoz.hpp"
#include "event_kit/Zuvidir.hpp"
#include "app/AppLoadHooks.hpp"
#include "app/ViewController.hpp"
#include "core/DAVApp.hpp"
#include "core/DVUAppDelegateSwizzler.hpp"
#include "crash/Vuzidorazav.hpp"
#include "deployment/Deployment.hpp"
#include "kit_host/Zuvadu.hpp"
#include "platform/device/Boot.hpp"
#include "platform/device/SimDevice.hpp"
#include "platform/dispatch/Backend.hpp"
#include "platform/foundation/Console.hpp"
#include "platform/foundation/UserDefaults.hpp"
#include "platform/runtime/Messaging.hpp"
#include "platform/runtime/Runtime.hpp"
#include "platform/uikit/SimApp.hpp"
#include "platform/uikit/UIApplication.hpp"
#include "platform/usernotifications/SimNotifications.hpp"
#include "platform/webkit/SimWeb.hpp"
#include "platform/webkit/WebRecorder.hpp"
#include "testing/FixtureBundle.hpp"
#include "testing/TempAppHome.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using plat::Virtual;

// Portal root used in two places: the default Config.json in launch() sets base_url to it, and a
// page is served for it. Tests compare the config service's base URL against it to show that an
// event left the base URL alone.
constexpr const char* kPortal = "https://portal.example.test";
// Property list added to every booted bundle as RazozaService-Info.plist. No assertion in these
// tests compares its values directly.
constexpr const char* kOptionsFile = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>RAZOZA_APP_ID</key><string>1:123456789012:ios:0123456789abcdef</string>
<key>RCM_SENDER_ID</key><string>123456789012</string>
<key>BUNDLE_ID</key><string>test.example.portal</string>
</dict></plist>
)";

// Wraps text in double quotes and ends it with a newline, the form most delegate log lines take in
// the captured console. For example, quoted("Notification tapped") gives "\"Notification
// tapped\"\n".
std::string quoted(const std::string& text) {
    return "\"" + text + "\"\n";
}

// Holds a temporary app home, the fixture bundle built inside it and the delegate found after
// launch. Members are destroyed in reverse order (delegate, bundle, home), so the bundle under
// home.root() goes before the home that contains it.
class AppDelegateTest : public ::testing::Test {
protected:
    // Boots the device with a bundle holding the options file and, when given, a Config.json.
    void boot(std::optional<std::string> config) {
        // The info dictionary gives the bundle identifier, names the Main storyboard that supplies
        // the first screen checked after launch, and carries an APIKey entry under Zuvadu.
        bundle.emplace(home.root() + "/Portal.app",
                       plat::Dictionary{{"CFBundleIdentifier", "test.example.portal"},
                                        {"UIMainStoryboardFile", "Main"},
                                        {"Zuvadu", plat::Dictionary{{"APIKey", "demo-key"}}}});
        bundle->add("RazozaService-Info.plist", kOptionsFile);
        // With std::nullopt there is no Config.json in the bundle at all. The first test boots
        // this way and launch still reports success.
        if (config) {
            bundle->add("Config.json", *config);
        }
        plat::DeviceConfig device;
        device.appHome = home.home();
        device.bundlePath = bundle->path();
        // ASSERT_TRUE inside this void helper returns only from boot(), not from the calling test,
        // so the caller keeps running after a failed boot.
        ASSERT_TRUE(plat::boot(device, appLoadHooks()).ok());
        // Pages are registered only after the device is booted, so later loads of the portal root
        // and the news page find titled documents instead of failing.
        plat::sim::Web::pages().enable();
        plat::sim::Web::pages().set(kPortal, plat::sim::WebPage::html("<title>Portal</title>"));
        plat::sim::Web::pages().set(std::string(kPortal) + "/intranet/news",
                                    plat::sim::WebPage::html("<title>News</title>"));
    }
    // The default config points base_url at kPortal. Launch goes through the simulated app so the
    // delegate is created the way the runtime creates it. The queue is drained so asynchronous
    // launch work ends before the delegate is fetched.
    void launch(std::optional<std::string> config = R"({"base_url": "https://portal.example.test"})") {
        boot(std::move(config));
        plat::sim::App::launch(AppDelegate::kClassName);
        Virtual::runUntilIdle();
        // The cast yields null when the application's delegate is not an AppDelegate, and the
        // assertion then ends launch() early.
        delegate =
            std::dynamic_pointer_cast<AppDelegate>(plat::UIApplication::sharedApplication()->delegate());
        ASSERT_TRUE(delegate);
        ASSERT_TRUE(delegate->window());
    }
    // Tests keep this pointer before an event and compare it afterwards; an unequal pointer means
    // a new root screen was installed.
    std::shared_ptr<plat::UIViewController> root() const { return delegate->window()->rootViewController(); }
    // Returns nullopt when the root is not a ViewController, as with the storyboard's
    // UINavigationController right after launch, or when its request has no URL.
    std::optional<std::string> rootRequestURL() const {
        auto screen = std::dynamic_pointer_cast<ViewController>(root());
        if (!screen || !screen->request().url()) {
            return std::nullopt;
        }
        return screen->request().url()->absoluteString();
    }
    // Accepts url and url + "/" alike, so a recorded load of a path-less address matches either
    // spelling.
    static bool loaded(const std::string& url) {
        for (const auto& load : plat::sim::WebRecorder::shared().loads()) {
            if (load.url == url || load.url == url + "/") {
                return true;
            }
        }
        return false;
    }
    // Reads the shared config service's base URL as text; nullopt when none is set.
    std::optional<std::string> baseURL() const {
        auto url = ASConfigService::shared().baseURL();
        return url ? std::optional(url->absoluteString()) : std::nullopt;
    }

    plat::test::TempAppHome home;
    std::optional<plat::test::FixtureBundle> bundle;
    std::shared_ptr<AppDelegate> delegate;
};

// Calls the delegate's launch method directly through runtime messaging, with no Config.json and a
// null launch-options value, so only the delegate's own start-up work is measured.
TEST_F(AppDelegateTest, LaunchWithoutConfigFileStartsAllThreeClientsAndAsksOnce) {
    boot(std::nullopt);
    // Capture begins before the launch call so the line printed for the permission answer is
    // caught.
    plat::sim::ConsoleCapture console;
    auto application = plat::UIApplication::sharedApplication();
    // The instance is made from the delegate's runtime class and set on the application before the
    // message is sent, so the delegate is already in place when its launch work runs.
    auto instance = plat::rt::createInstance(AppDelegate::runtimeClass());
    application->setDelegate(instance);

    const bool launched = plat::rt::msgSend<bool>(instance, "application:didFinishLaunchingWithOptions:",
                                                  plat::rt::ObjectPtr(application), plat::Value());
    Virtual::runUntilIdle();

    EXPECT_TRUE(launched);
    // The kit host adds the event kit after the crash reporter.
    EXPECT_EQ(Zuvadu::sharedSDK().kitClasses(),
              (std::vector<plat::rt::Class*>{Vuzidorazav::runtimeClass(), Zuvidir::runtimeClass()}));
    EXPECT_TRUE(Vuzidorazav::sharedInstance()->hasStarted());
    // The default app counts as configured even though there is no Config.json.
    EXPECT_TRUE(DAVApp::isDefaultAppConfigured());
    // The user defaults entry RV_APP_ID must equal the deployment's push app id.
    EXPECT_EQ(plat::UserDefaults::standardUserDefaults().string("RV_APP_ID"),
              std::string(deployment::kPushAppId));
    // Start-up itself does not prompt; the one prompt is the delegate's own.
    EXPECT_EQ(plat::sim::Notifications::authorizationRequests().size(), 1u);
    EXPECT_EQ(RadIrivoz::inFocusDisplayType(), RIInFocusDisplayType::RIInFocusDisplayNotification);
    // Exactly one line and unquoted, unlike the quoted lines the notification and link handlers
    // print.
    EXPECT_EQ(console.out(), "User accepted notifications: true\n");
}

// After a plain launch the root is the storyboard's navigation controller, not a ViewController.
TEST_F(AppDelegateTest, LaunchLeavesTheStoryboardsFirstScreenInTheWindow) {
    launch();
    EXPECT_EQ(plat::rt::className(*root()), "UINavigationController");
    // The lifecycle methods exist and do nothing.
    plat::sim::App::enterBackground();
    plat::sim::App::enterForeground();
    // Entering background and foreground keeps the same root object.
    EXPECT_EQ(root(), delegate->window()->rootViewController());
}

// One opened-notification scenario. A null targetUrl leaves out the "a" key entirely. printed
// holds the expected lines before quoting. newScreenURL is nullopt when the root must stay the
// same.
struct OpenedCase {
    const char* name;
    plat::Value targetUrl; // null: no additional data at all
    std::vector<std::string> printed;
    std::optional<std::string> newScreenURL;
};

// Lets gtest print the case name in failure messages instead of the struct's raw bytes.
void PrintTo(const OpenedCase& c, std::ostream* os) {
    *os << c.name;
}

class AppDelegateOpenedTest : public AppDelegateTest, public ::testing::WithParamInterface<OpenedCase> {};

TEST_P(AppDelegateOpenedTest, OpensTheTargetOrKeepsTheScreen) {
    const OpenedCase& c = GetParam();
    launch();
    const auto before = root();
    // The "i" entry is present in every case; only the "a" dictionary holding targetUrl depends on
    // the case.
    plat::Dictionary custom{{"i", plat::Value("msg-1")}};
    if (!c.targetUrl.isNull()) {
        custom.set("a", plat::Value(plat::Dictionary{{"targetUrl", c.targetUrl}}));
    }
    // The payload nests the alert under "aps" and the custom data under "custom".
    const plat::Dictionary userInfo{{"aps", plat::Value(plat::Dictionary{{"alert", "Hi"}})},
                                    {"custom", plat::Value(custom)}};
    plat::sim::ConsoleCapture console;

    // Simulates a tap on the notification body while the app is in the foreground; the delegate's
    // handler runs during the queue drain that follows.
    RadIrivoz::handleNotificationOpened(userInfo, false, RIOpenedActionType::RIOpenedActionBody,
                                        RIInFocusDisplayType::RIInFocusDisplayNotification);
    Virtual::runUntilIdle();

    // Builds the exact expected output; for TargetText it is two quoted lines, the tap line and
    // the target line.
    std::string expected;
    for (const auto& line : c.printed) {
        expected += quoted(line);
    }
    // When a screen is installed, its page load prints further lines, so only the prefix is
    // compared there; otherwise the whole output must match.
    if (c.newScreenURL) {
        // The new screen's navigation policy prints its own lines after these.
        EXPECT_EQ(console.out().substr(0, expected.size()), expected);
        EXPECT_NE(root(), before);
        EXPECT_EQ(rootRequestURL(), c.newScreenURL);
        // The installed screen's request uses a 60 second timeout.
        EXPECT_EQ(std::dynamic_pointer_cast<ViewController>(root())->request().timeoutInterval(), 60);
    } else {
        EXPECT_EQ(console.out(), expected);
        EXPECT_EQ(root(), before);
    }
    EXPECT_EQ(baseURL(), std::string(kPortal)) << "an opened notification never moves the base URL";
}

// The cases are a text URL that opens a new screen; a number and missing data, which both print
// the default-URL line; and text that is not a URL, which prints the string and then a failure
// line and keeps the screen.
INSTANTIATE_TEST_SUITE_P(
    Cases, AppDelegateOpenedTest,
    ::testing::Values(OpenedCase{"TargetText",
                                 plat::Value("https://portal.example.test/intranet/news"),
                                 {"Notification tapped",
                                  "Target url string: https://portal.example.test/intranet/news"},
                                 "https://portal.example.test/intranet/news"},
                      OpenedCase{"TargetNumber",
                                 plat::Value(42),
                                 {"Notification tapped", "Target url not found. Default URL will be used."},
                                 std::nullopt},
                      OpenedCase{"TargetTextThatIsNoURL",
                                 plat::Value("not a url"),
                                 {"Notification tapped", "Target url string: not a url",
                                  "The url parameter is not valid. Open url failed."},
                                 std::nullopt},
                      OpenedCase{"NoAdditionalData",
                                 plat::Value(),
                                 {"Notification tapped", "Target url not found. Default URL will be used."},
                                 std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// A universal link, unlike a notification, also replaces the base URL, installs a screen for the
// link, keeps the window key and loads the page.
TEST_F(AppDelegateTest, AUniversalLinkMovesTheBaseURLAndInstallsANewRootScreen) {
    launch();
    const auto before = root();
    plat::sim::ConsoleCapture console;

    // Returns whether the delegate took the link activity.
    EXPECT_TRUE(plat::sim::App::openUniversalLink("https://portal.example.test/intranet/news"));
    Virtual::runUntilIdle();

    // rfind(…, 0) == 0 is a prefix check; the new screen's navigation lines may follow the tapped
    // line.
    EXPECT_EQ(console.out().rfind(quoted("universal link tapped"), 0), 0u) << console.out();
    // The delegate keeps the link URL it received.
    ASSERT_TRUE(delegate->universalLinkURL());
    EXPECT_EQ(delegate->universalLinkURL()->absoluteString(), "https://portal.example.test/intranet/news");
    EXPECT_EQ(baseURL(), "https://portal.example.test/intranet/news");
    EXPECT_NE(root(), before);
    EXPECT_EQ(rootRequestURL(), "https://portal.example.test/intranet/news");
    EXPECT_TRUE(delegate->window()->isKeyWindow());
    EXPECT_TRUE(loaded("https://portal.example.test/intranet/news"));
}

// After proxying, the delegate object's runtime class is replaced with one whose name starts with
// "DVU_AppDelegate-", but the same object keeps handling the remote-notification token and links.
TEST_F(AppDelegateTest, TheProxiedShellDelegateStillHandsTheTokenToThePushClientAndTakesLinks) {
    launch();
    DVUAppDelegateSwizzler::proxyOriginalDelegate();
    Virtual::runUntilIdle();
    ASSERT_EQ(plat::rt::className(*delegate).rfind("DVU_AppDelegate-", 0), 0u) << plat::rt::className(*delegate);

    // The token bytes become lowercase hex in order: 01 02 0A FF gives "01020aff".
    plat::sim::Device::autoRegister(plat::Data{0x01, 0x02, 0x0A, 0xFF});
    plat::UIApplication::sharedApplication()->registerForRemoteNotifications();
    Virtual::runUntilIdle();
    EXPECT_EQ(RadIrivoz::currentSubscriptionState()->pushToken(), "01020aff");

    EXPECT_TRUE(plat::sim::App::openUniversalLink("https://portal.example.test/intranet/news"));
    Virtual::runUntilIdle();
    EXPECT_EQ(rootRequestURL(), "https://portal.example.test/intranet/news");
}

// A universal link the delegate accepts but ignores; type is the user-activity type.
struct IgnoredLinkCase {
    const char* name;
    const char* url;
    const char* type;
};

void PrintTo(const IgnoredLinkCase& c, std::ostream* os) {
    *os << c.name;
}

class AppDelegateIgnoredLinkTest : public AppDelegateTest,
                                   public ::testing::WithParamInterface<IgnoredLinkCase> {};

// The link is still reported as taken, yet only the tapped line is printed and the URL, base URL
// and root stay as they were.
TEST_P(AppDelegateIgnoredLinkTest, IsTakenButChangesNothing) {
    launch();
    const auto before = root();
    plat::sim::ConsoleCapture console;

    EXPECT_TRUE(plat::sim::App::openUniversalLink(GetParam().url, GetParam().type));
    Virtual::runUntilIdle();

    EXPECT_EQ(console.out(), quoted("universal link tapped"));
    EXPECT_FALSE(delegate->universalLinkURL());
    EXPECT_EQ(baseURL(), std::string(kPortal));
    EXPECT_EQ(root(), before);
}

// An empty activity type, an empty web address and text that does not parse as a URL each lead to
// the ignore path.
INSTANTIATE_TEST_SUITE_P(
    Cases, AppDelegateIgnoredLinkTest,
    ::testing::Values(IgnoredLinkCase{"EmptyType", "https://portal.example.test/intranet/news", ""},
                      IgnoredLinkCase{"NoWebAddress", "", "NSUserActivityTypeBrowsingWeb"},
                      IgnoredLinkCase{"WebAddressThatIsNoURL", "not a url", "NSUserActivityTypeBrowsingWeb"}),
    [](const auto& info) { return std::string(info.param.name); });

// An activity type other than the browsing-web type is handled like a web link as long as it is
// not empty.
TEST_F(AppDelegateTest, AnyNonEmptyActivityTypeIsTaken) {
    launch();
    EXPECT_TRUE(plat::sim::App::openUniversalLink("https://portal.example.test/intranet/news",
                                                  "com.example.handoff"));
    Virtual::runUntilIdle();
    EXPECT_EQ(baseURL(), "https://portal.example.test/intranet/news");
}

} // namespace
