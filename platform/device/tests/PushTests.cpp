// Remote notifications and taps as the device routes them per OS version and app state, and the prompts and
// device facts that boot hands to uikit and the notification centre.

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "platform/device/Boot.hpp"
#include "platform/device/DeviceProfile.hpp"
#include "platform/device/SimDevice.hpp"
#include "platform/dispatch/Backend.hpp"
#include "platform/foundation/Console.hpp"
#include "platform/foundation/Faults.hpp"
#include "platform/runtime/Messaging.hpp"
#include "platform/runtime/Runtime.hpp"
#include "platform/uikit/CompletionCheck.hpp"
#include "platform/uikit/SimApp.hpp"
#include "platform/uikit/UIApplication.hpp"
#include "platform/uikit/UIDevice.hpp"
#include "platform/usernotifications/SimNotifications.hpp"
#include "platform/usernotifications/UNUserNotificationCenter.hpp"
#include "testing/TempAppHome.hpp"

namespace plat {
namespace {

// A function-local static, so the capture-free delegate methods and the tests share one log; it
// outlives each test, so bootAs clears it.
std::vector<std::string>& events() {
    static std::vector<std::string> list;
    return list;
}

// The application state as its integer; the cases expect state=0 in front, state=2 in background,
// and state=1 while an OS 9 tap is handled.
std::string stateText() {
    return std::to_string(static_cast<int>(UIApplication::sharedApplication()->applicationState()));
}

// Reads the top-level "id" that payload and badgedPayload put beside "aps".
std::string idOf(const Value& userInfo) {
    return userInfo["id"].stringValue();
}

// For the notification objects the centre's delegate receives: the id is read from their user
// info.
std::string idOf(const rt::ObjectPtr& notification) {
    return idOf(std::dynamic_pointer_cast<UNNotification>(notification)->userInfo());
}

// Example: payload("p", true) gives {aps: {alert: "hello p", content-available: 1}, id: "p"}; with
// alert false and content-available set it is a push with nothing to show.
Value payload(const std::string& id, bool contentAvailable, bool alert = true) {
    Dictionary aps;
    if (alert)
        aps.set("alert", Value("hello " + id));
    if (contentAvailable)
        aps.set("content-available", Value(1));
    return Value(Dictionary{{"aps", Value(std::move(aps))}, {"id", Value(id)}});
}

// An app delegate that is also the centre's delegate (as apps make it in their launch), logging what reaches
// it with the application state at that moment.
void registerDelegateClass() {
    // One class conforms to both protocols, so the object UIKit launches can itself be set as the
    // centre's delegate.
    rt::Class* cls = rt::registerClass("PushAppDelegate", rt::rootClass(),
                                       {"UIApplicationDelegate", UNUserNotificationCenterDelegateProtocol});
    rt::addMethod(
        cls,
        "application:didFinishLaunchingWithOptions:", [](rt::Object& self, rt::ObjectPtr, Value options) {
            // When a tap launched the app, the launch options carry the push under this key; it is
            // logged as "launch <id>".
            if (const Value* push = options.find(UIApplicationLaunchOptionsRemoteNotificationKey))
                events().push_back("launch " + idOf(*push));
            // Set during launch, so a tap that launched the app can still reach the centre's
            // delegate afterwards ("launch cold" then "response open cold").
            UNUserNotificationCenter::currentNotificationCenter()->setDelegate(self.shared_from_this());
            return true;
        });
    rt::addMethod(cls, "application:didReceiveRemoteNotification:fetchCompletionHandler:",
                  [](rt::Object&, rt::ObjectPtr, Value userInfo, FetchCompletionHandler done) {
                      events().push_back("fetch " + idOf(userInfo) + " state=" + stateText());
                      // Every fetch is completed with newData; the recorder's count of these
                      // results is checked at the end of the delivery test.
                      done(UIBackgroundFetchResult::newData);
                  });
    rt::addMethod(
        cls,
        "application:handleActionWithIdentifier:forRemoteNotification:withResponseInfo:completionHandler:",
        [](rt::Object&, rt::ObjectPtr, std::string action, Value userInfo, Value info,
           std::function<void()> done) {
            // The typed text comes from the response info under the typed-text key; it is empty
            // when no text was given.
            events().push_back("action " + action + " " + idOf(userInfo) +
                               " text=" + info[UIUserNotificationActionResponseTypedTextKey].stringValue() +
                               " state=" + stateText());
            done();
        });
    rt::addMethod(cls, kWillPresentNotificationSelector,
                  [](rt::Object&, rt::ObjectPtr, rt::ObjectPtr n, UNPresentationHandler done) {
                      events().push_back("present " + idOf(n));
                      // The presentation options handed back here are what the badge test's
                      // in-front cases depend on.
                      done(7);
                  });
    rt::addMethod(cls, kDidReceiveNotificationResponseSelector,
                  [](rt::Object&, rt::ObjectPtr, rt::ObjectPtr r, std::function<void()> done) {
                      // Format "response <action> <id>", with " text=<typed>" added only when the
                      // response is a text-input one.
                      std::string line = "response " + r->valueForKey("actionIdentifier").stringValue() +
                                         " " + idOf(r->valueForKey("notification").asObject());
                      if (rt::isKindOf(*r, rt::getClass("UNTextInputNotificationResponse")))
                          line += " text=" + r->valueForKey("userText").stringValue();
                      events().push_back(line);
                      done();
                  });
}

class DevicePush : public ::testing::Test {
protected:
    // Each test gets a fresh device on its own temporary home at the given OS version, then the
    // delegate class and an empty log.
    void bootAs(const std::string& os) {
        DeviceConfig config;
        config.appHome = temp.home();
        config.osVersion = os;
        ASSERT_TRUE(boot(config).ok());
        registerDelegateClass();
        events().clear();
    }
    void launch() {
        // Running until idle lets didFinishLaunching and the work it queues finish, so the
        // centre's delegate is set before any push.
        sim::App::launch("PushAppDelegate", sim::App::launchOptions());
        Virtual::runUntilIdle();
    }
    test::TempAppHome temp;
};

TEST_F(DevicePush, DeliveryFollowsTheOsVersionAndTheAppState) {
    // One boot and one launch serve all cases; each case then changes only the OS version and the
    // app's state on the same running app.
    bootAs("12.4");
    launch();
    enum class In { front, background };
    struct Case {
        const char* os;
        In state;
        bool contentAvailable;
        bool alert;
        std::vector<std::string> expected;
        bool listed; // OS 10 and later: in the centre's delivered list afterwards
    };
    // At 12.4, a push with content-available and no alert only fetches and is not listed, since
    // nothing is shown; at 9.3 a plain alert push in front reaches the app delegate as a fetch
    // rather than being presented, and nothing is ever listed below OS 10.
    const Case cases[] = {
        {"12.4", In::front, false, true, {"present p"}, true},
        {"12.4", In::front, true, true, {"present p", "fetch p state=0"}, true},
        {"12.4", In::background, false, true, {}, true},
        {"12.4", In::background, true, false, {"fetch p state=2"}, false},
        {"12.4", In::background, true, true, {"fetch p state=2"}, true},
        {"10.0", In::front, false, true, {"present p"}, true},
        {"9.3", In::front, false, true, {"fetch p state=0"}, false},
        {"9.3", In::background, false, true, {}, false},
        {"9.3", In::background, true, false, {"fetch p state=2"}, false},
        {"8.0", In::front, true, true, {"fetch p state=0"}, false},
    };
    // Counts the fetches the cases expect, to compare with every fetch result the recorder kept
    // over the whole loop.
    size_t fetches = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.os) + (c.state == In::front ? " front" : " background") +
                     (c.contentAvailable ? " content-available" : "") + (c.alert ? " alert" : ""));
        ASSERT_TRUE(sim::Device::setOsVersion(c.os).ok());
        if (c.state == In::front)
            sim::App::enterForeground();
        else
            sim::App::enterBackground();
        // Clearing the log and the delivered list per case keeps each case's expectations to its
        // own push.
        events().clear();
        UNUserNotificationCenter::currentNotificationCenter()->removeAllDeliveredNotifications();
        // The returned id is the key under which the delivered list is checked.
        const std::string id = sim::Device::receivePush(payload("p", c.contentAvailable, c.alert));
        Virtual::runUntilIdle();
        EXPECT_EQ(events(), c.expected);
        EXPECT_EQ(sim::Notifications::deliveredNotification(id) != nullptr, c.listed);
        // rfind with position 0 is a prefix test: it adds one for each expected line starting with
        // "fetch".
        for (const auto& e : c.expected)
            fetches += e.rfind("fetch", 0) == 0;
    }
    EXPECT_EQ(sim::App::recorder().fetchResults().size(), fetches) << "every fetch result is recorded";
}

// A push carrying a badge number, with an optional alert, under the fixed id "badged".
Value badgedPayload(int64_t badge, bool alert) {
    Dictionary aps{{"badge", Value(badge)}};
    if (alert)
        aps.set("alert", Value("you have mail"));
    return Value(Dictionary{{"aps", Value(std::move(aps))}, {"id", Value("badged")}});
}

// A push's badge goes on the icon when the user allows badges: at OS 10 and later by the centre's settings (in
// front only when the delegate presents it with the badge option), before that by the registered types.
TEST_F(DevicePush, APushsBadgeGoesOnTheIconWhenBadgesAreAllowed) {
    bootAs("12.4");
    launch();
    auto app = UIApplication::sharedApplication();
    struct Case {
        bool front;
        // The options mask given as the user's answer; the cases expect 7 to let the badge through
        // and 4 to keep it off.
        uint64_t granted;
        bool alert;
        int64_t expected;
    };
    // A badge-only push (no alert) still sets the badge in background when granted 7; with 4 the
    // icon stays at 0 in front and in background.
    const Case cases[] = {
        {false, 7, true, 3},  {false, 7, false, 3}, {false, 4, true, 0},
        {true, 7, true, 3},   {true, 4, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.front ? "front" : "background") + " granted " + std::to_string(c.granted) +
                     (c.alert ? " alert" : " badge only"));
        sim::Notifications::setAuthorizationStatus(UNAuthorizationStatus::authorized, c.granted);
        if (c.front)
            sim::App::enterForeground();
        else
            sim::App::enterBackground();
        // Resetting to 0 before each push makes the expectation read only that push; 0 is also the
        // expected value when badges are blocked.
        app->setApplicationIconBadgeNumber(0);
        sim::Device::receivePush(badgedPayload(3, c.alert));
        Virtual::runUntilIdle();
        EXPECT_EQ(app->applicationIconBadgeNumber(), c.expected);
    }

    // Below OS 10 badges follow the registered types: the device answers the legacy prompt with
    // alert and badge, so a request for 7 leaves the badge allowed.
    ASSERT_TRUE(sim::Device::setOsVersion("9.3").ok());
    sim::Device::answerLegacyTypes(UIUserNotificationTypeAlert | UIUserNotificationTypeBadge);
    app->registerUserNotificationSettings(UIUserNotificationSettings::settingsForTypes(7, {}));
    Virtual::runUntilIdle();
    sim::App::enterBackground();
    app->setApplicationIconBadgeNumber(0);
    sim::Device::receivePush(badgedPayload(5, true));
    // Read without running until idle: in background the badge is expected on the icon as soon as
    // receivePush returns.
    EXPECT_EQ(app->applicationIconBadgeNumber(), 5);
    sim::App::enterForeground();
    app->setApplicationIconBadgeNumber(0);
    sim::Device::receivePush(badgedPayload(6, true));
    Virtual::runUntilIdle();
    // In front at 9.3 the badge is expected to stay 0 even after running until idle.
    EXPECT_EQ(app->applicationIconBadgeNumber(), 0) << "in front the app handles the push itself";
}

TEST_F(DevicePush, TapsAtOs12ReachTheCentresDelegate) {
    bootAs("12.4");
    launch();
    sim::App::enterBackground();
    events().clear();
    // Pushes with an alert and no content-available reach no delegate while in background, so the
    // log stays empty until the taps.
    const std::string first = sim::Device::receivePush(payload("a", false));
    const std::string second = sim::Device::receivePush(payload("b", false));
    EXPECT_TRUE(events().empty());
    // A tap with no action gives a response with the default action identifier; the return reports
    // that the notification was found.
    EXPECT_TRUE(sim::Device::tapNotification(first));
    // An action with text yields a text-input response, logged with "text=see you".
    EXPECT_TRUE(sim::Device::tapNotification(second, "reply", std::string("see you")));
    EXPECT_FALSE(sim::Device::tapNotification(first)) << "a tapped notification is gone";
    EXPECT_FALSE(sim::Device::tapNotification("unknown"));
    EXPECT_EQ(events(), (std::vector<std::string>{std::string("response ") +
                                                      UNNotificationDefaultActionIdentifier + " a",
                                                  "response reply b text=see you"}));
    // tapPush delivers and taps in one call; the response names the default action and the id "c".
    auto tapped = sim::Device::tapPush(payload("c", false));
    EXPECT_TRUE(tapped);
    EXPECT_EQ(events().back(), std::string("response ") + UNNotificationDefaultActionIdentifier + " c");
}

TEST_F(DevicePush, TapsAtOs9ReachTheAppDelegateWhileInactive) {
    bootAs("9.3");
    launch();
    sim::App::enterBackground();
    events().clear();
    const std::string plain = sim::Device::receivePush(payload("a", false));
    const std::string action = sim::Device::receivePush(payload("b", false));
    EXPECT_TRUE(events().empty());
    // At OS 9 a plain tap reaches the fetch method with the app inactive (state=1) and leaves it
    // active.
    EXPECT_TRUE(sim::Device::tapNotification(plain));
    EXPECT_EQ(UIApplication::sharedApplication()->applicationState(), UIApplicationState::active)
        << "the tap brought the app to the front";
    // Sent back to background so the action tap also arrives while the app is inactive.
    sim::App::enterBackground();
    EXPECT_TRUE(sim::Device::tapNotification(action, "reply", std::string("typed")));
    EXPECT_FALSE(sim::Device::tapNotification(plain));
    // Tapped in the notification list while the app was in front: it resigns for the tap.
    EXPECT_TRUE(sim::Device::tapPush(payload("c", false)));
    EXPECT_EQ(events(), (std::vector<std::string>{"fetch a state=1", "action reply b text=typed state=1",
                                                  "fetch c state=1"}));
    EXPECT_EQ(UIApplication::sharedApplication()->applicationState(), UIApplicationState::active);
}

// Before launch there is no app delegate, so the tap logs nothing; the launch then finds the
// tapped push in its options.
TEST_F(DevicePush, ATapAtOs9LaunchesAnAppThatIsNotRunningWithTheNotification) {
    bootAs("9.3");
    const std::string id = sim::Device::receivePush(payload("cold", false));
    EXPECT_TRUE(sim::Device::tapNotification(id));
    EXPECT_TRUE(events().empty());
    launch();
    EXPECT_EQ(events(), (std::vector<std::string>{"launch cold"}));
}

TEST_F(DevicePush, ATapAtOs12LaunchesTheAppAndThenTellsTheCentresDelegate) {
    bootAs("12.4");
    const std::string id = sim::Device::receivePush(payload("cold", false));
    // Tapped with the action "open"; it reaches the centre's delegate only after launch sets it,
    // and not again on later state changes.
    EXPECT_TRUE(sim::Device::tapNotification(id, "open"));
    EXPECT_TRUE(events().empty());
    launch();
    EXPECT_EQ(events(), (std::vector<std::string>{"launch cold", "response open cold"}));
    sim::App::enterBackground();
    sim::App::enterForeground();
    Virtual::runUntilIdle();
    EXPECT_EQ(events().size(), 2u) << "told once";
}

TEST_F(DevicePush, BootAnswersTheLegacyPromptFromTheDevicesAnswers) {
    bootAs("9.3");
    // The device's answer is set before the request; a request for 7 then yields only the alert
    // type.
    sim::Device::answerLegacyTypes(UIUserNotificationTypeAlert);
    auto app = UIApplication::sharedApplication();
    app->registerUserNotificationSettings(UIUserNotificationSettings::settingsForTypes(7, {}));
    Virtual::runUntilIdle();
    EXPECT_EQ(app->currentUserNotificationSettings().types, UIUserNotificationTypeAlert);
    // A second registration does not prompt again: one prompt is recorded, holding the requested
    // types 7.
    app->registerUserNotificationSettings(UIUserNotificationSettings::settingsForTypes(7, {}));
    Virtual::runUntilIdle();
    auto prompts = sim::Device::prompts();
    ASSERT_EQ(prompts.size(), 1u) << "the user is asked once";
    EXPECT_EQ(prompts[0].kind, PromptKind::legacyNotifications);
    EXPECT_EQ(prompts[0].options, 7u);
}

TEST_F(DevicePush, TheCentresPromptIsAnsweredFromTheDevicesAnswersAndRecorded) {
    bootAs("12.4");
    // The prompt is answered with a refusal and this error; the callback has not run after 1
    // virtual second and has after 2.5.
    sim::Device::answerNotifications(false, Error(UNErrorDomain, UNErrorCodeNotificationsNotAllowed), 2);
    std::optional<bool> granted;
    std::optional<Error> error;
    UNUserNotificationCenter::currentNotificationCenter()->requestAuthorizationWithOptions(
        7 | 32, [&](bool g, std::optional<Error> e) {
            granted = g;
            error = e;
        });
    Virtual::advanceBy(1);
    // EXPECT_FALSE on the optional checks that the callback has not yet run, while the next check
    // requires it to hold false.
    EXPECT_FALSE(granted);
    Virtual::advanceBy(1.5);
    EXPECT_EQ(granted, false);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, UNErrorCodeNotificationsNotAllowed);
    auto prompts = sim::Device::prompts();
    ASSERT_EQ(prompts.size(), 1u);
    EXPECT_EQ(prompts[0].kind, PromptKind::notifications);
    EXPECT_EQ(prompts[0].options, 39u);
}

// A full disk fails every write of the device's state files: each is said once in a launch, however often the
// launch tries (two permission answers, two reads of the identifiers).
TEST_F(DevicePush, StateFilesThatCannotBeWrittenAreSaidOncePerFile) {
    sim::ConsoleCapture capture;
    // Every write under the temporary root fails with ENOSPC from before boot, so boot's own
    // writes fail too.
    sim::Faults::fail("file.write", temp.root(), ENOSPC, sim::Faults::kAlways);
    bootAs("12.4");
    // Each identifier is read twice; the second failing write must not print its message again.
    for (int i = 0; i < 2; ++i) {
        (void)DeviceProfile::identifierForVendor();
        (void)sim::Device::deviceToken();
    }
    auto centre = UNUserNotificationCenter::currentNotificationCenter();
    // Two permission answers, provisional and then alert, each trying to keep the permission
    // state.
    centre->requestAuthorizationWithOptions(UNAuthorizationOptionProvisional, nullptr);
    Virtual::runUntilIdle();
    centre->requestAuthorizationWithOptions(UNAuthorizationOptionAlert, nullptr);
    Virtual::advanceBy(5);
    // The status still reads authorized although it could not be written.
    EXPECT_EQ(sim::Notifications::authorizationStatus(), UNAuthorizationStatus::authorized);
    const std::string err = capture.err();
    for (const char* what :
         {"vendor identifier", "device token", "app's installation", "notification permission"}) {
        const std::string line = std::string("[device] cannot keep the ") + what + ": ";
        size_t said = 0;
        // Counts each occurrence of the line's prefix in standard error; searching again from one
        // past the last hit counts each once.
        for (size_t at = err.find(line); at != std::string::npos; at = err.find(line, at + 1))
            ++said;
        EXPECT_EQ(said, 1u) << what << "\n" << err;
    }
}

TEST(DeviceFacts, ABootedDeviceAnswersUIDeviceAndUIScreen) {
    test::TempAppHome temp;
    DeviceConfig config;
    config.appHome = temp.home();
    config.osVersion = "11.2.5";
    config.systemName = "TestOS";
    config.model = "TestPad";
    config.name = "Lab device";
    config.idiom = UIUserInterfaceIdiom::pad;
    // The bounds expected below swap these two sizes, following the landscape interface the device
    // boots in, at scale 2.
    config.screen = ScreenInfo{768, 1024, 2};
    config.orientation = UIInterfaceOrientation::landscapeLeft;
    ASSERT_TRUE(boot(config).ok());
    const UIDevice& device = UIDevice::currentDevice();
    EXPECT_EQ(device.systemName(), "TestOS");
    EXPECT_EQ(device.systemVersion(), "11.2.5");
    EXPECT_EQ(device.model(), "TestPad");
    EXPECT_EQ(device.name(), "Lab device");
    EXPECT_EQ(device.userInterfaceIdiom(), UIUserInterfaceIdiomPad);
    // UIDevice's vendor identifier must be the one DeviceProfile hands out.
    EXPECT_EQ(device.identifierForVendor(), DeviceProfile::identifierForVendor());
    EXPECT_EQ(device.orientation(), UIDeviceOrientation::landscapeRight)
        << "the interface turned left means the device turned right";
    EXPECT_EQ(UIScreen::mainScreen().bounds(), (CGRect{{0, 0}, {1024, 768}}))
        << "the screen's bounds follow the interface orientation it boots in";
    EXPECT_EQ(UIScreen::mainScreen().scale(), 2);

    // The same UIDevice reference then reads the new orientation and OS version, so its answers
    // follow the device's current state.
    sim::Device::rotate(UIInterfaceOrientation::portrait);
    ASSERT_TRUE(sim::Device::setOsVersion("12.1").ok());
    EXPECT_EQ(device.orientation(), UIDeviceOrientation::portrait);
    EXPECT_EQ(device.systemVersion(), "12.1");
}

} // namespace
} // namespace plat
