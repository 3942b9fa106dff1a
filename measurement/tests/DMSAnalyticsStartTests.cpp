// Start-up from the core: the analytics class found by name, the decision to start, the start block once per
// process, events held until the controller exists, and the configuration notifications.

#include "core/DAVConfiguration.hpp"
#include "measurement/engine/DMSIdentity.hpp"
#include "measurement/engine/DMSPersistedConfig.hpp"
#include "measurement/tests/MeasurementEngineFixture.hpp"
#include "platform/foundation/FileManager.hpp"
#include "platform/foundation/NotificationCenter.hpp"
#include "platform/runtime/Messaging.hpp"
#include "platform/runtime/Runtime.hpp"
#include "measurement/engine/DMSScheduler.hpp"
#include "platform/device/SimDevice.hpp"
#include "platform/uikit/NSUserActivity.hpp"
#include "platform/uikit/SimApp.hpp"

#include <gtest/gtest.h>

namespace {

namespace rt = plat::rt;
using dms::test::EngineFixture;

// Fixture that counts the will-start notifications the start posts. Its observer block captures
// this, so it is removed in the destructor and cannot run after the fixture is gone.
class DMSAnalyticsStartTest : public EngineFixture {
protected:
    DMSAnalyticsStartTest() {
        token = plat::NotificationCenter::defaultCenter().addObserver(
            std::string(DMSAnalytics::kWillStartNotification), nullptr, nullptr,
            [this](const plat::Notification&) { ++willStart; });
    }
    ~DMSAnalyticsStartTest() override { plat::NotificationCenter::defaultCenter().removeObserver(token); }

    plat::NotificationCenter::Token token;
    // Tests read this to tell whether the start block ran, and how often.
    int willStart = 0;
};

TEST_F(DMSAnalyticsStartTest, TheCoreStartsTheClientAndEventsLoggedBeforeStartAreStoredInTheirOrder) {
    makeBundle();
    // Held by the operation queue until the start block ends.
    DMSAnalytics::logEventWithName("before_one", {});
    DMSAnalytics::logEventWithName("before_two", {{"n", plat::Value(int64_t{2})}});
    settle();
    // Events logged before any start leave no controller behind; the shared instance appears only
    // once the core configures.
    EXPECT_FALSE(DMSMeasurement::hasSharedInstance());

    // Configuring runs the start block once and creates an enabled controller. The checks below
    // cover its 23007 start line, its log tag, the single payment-queue observer and the database
    // file under the measurement directory.
    DAVApp::configure();
    settle();
    EXPECT_EQ(willStart, 1);
    ASSERT_TRUE(DMSMeasurement::hasSharedInstance());
    EXPECT_TRUE(DMSMeasurement::sharedInstance()->isEnabled());
    auto started = firstCall(23007);
    ASSERT_TRUE(started);
    EXPECT_EQ(started->message, "Analytics v.50300000 started");
    EXPECT_EQ(DMSMeasurement::monitor().logTag(), "[Vedudodu/Analytics]");
    EXPECT_EQ(plat::SKPaymentQueue::defaultQueue().observerCount(), 1u);
    EXPECT_TRUE(plat::FileManager::defaultManager().fileExists(DMSMeasurementFilePath(DMSDatabase::kDatabaseName)));
    EXPECT_NE(DMSMeasurementFilePath(DMSDatabase::kDatabaseName).find("Razoza/Measurement/"), std::string::npos);

    // Logged through DAVAnalytics instead of DMSAnalytics, this event still lands behind the two
    // held ones.
    DAVAnalytics::logEventWithName("after", {});
    settle();
    // The first open of the install comes first.
    EXPECT_EQ(storedNames(), (std::vector<std::string>{"_f", "_e", "before_one", "before_two", "after"}));

    // A second start runs the checks again (another origin defers) but never the start block.
    DMSAnalytics::startWithAppID(dms::test::kEngineAppID, "am", {});
    DMSAnalytics::startWithAppID(dms::test::kEngineAppID, "fa", {});
    settle();
    // The two further starts add exactly one 25026 line between them. The will-start count and the
    // 23007 line stay at one.
    EXPECT_EQ(countOf(25026), 1u);
    EXPECT_EQ(willStart, 1);
    EXPECT_EQ(countOf(23007), 1u);
}

// The push client reaches the class by name only; its notification events are stored like the app's.
TEST_F(DMSAnalyticsStartTest, ThePushClientsEventSentByClassNameIsStored) {
    makeBundle();
    DAVApp::configure();
    settle();
    // The class is looked up through the runtime by name, as the push client does. The assertion
    // stops the test before any message is sent to a null class.
    rt::Class* analytics = rt::getClass("DAVAnalytics");
    ASSERT_TRUE(analytics);
    // The selector takes the event name and a dictionary of three string parameters; the stored
    // copy is checked by its name and one of them.
    rt::msgSend<void>(*analytics, "logEventWithName:parameters:", std::string("os_notification_opened"),
                      plat::Dictionary{{"source", plat::Value("RadIrivoz")},
                                       {"medium", plat::Value("notification")},
                                       {"notification_id", plat::Value("n-1")}});
    settle();
    const auto stored = storedRawEvents();
    // After the first launch's "_f" and "_e".
    ASSERT_EQ(stored.size(), 3u);
    EXPECT_EQ(stored[2].name, "os_notification_opened");
    EXPECT_EQ(stored[2].stringParameter("notification_id"), "n-1");
}

// Once the held calls have drained, calls go straight to the serial queue; until then they queue behind them.
TEST_F(DMSAnalyticsStartTest, CallsMadeWhileHeldCallsDrainKeepTheirPlace) {
    makeBundle();
    // Logged before any start, so it waits among the held calls.
    DMSAnalytics::logEventWithName("held", {});
    DMSAnalytics::startWithAppID(dms::test::kEngineAppID, "fa", {});
    // Logged right after the start without settling, while the held calls may not have drained: it
    // must still land behind "held".
    DMSAnalytics::logEventWithName("right_after_start", {});
    settle();
    // After settling, this call goes straight to the serial queue and lands last.
    DMSAnalytics::logEventWithName("later", {});
    settle();
    EXPECT_EQ(storedNames(), (std::vector<std::string>{"_f", "_e", "held", "right_after_start", "later"}));
}

TEST_F(DMSAnalyticsStartTest, TheStartDecisionRefusesOlderAndForeignSetUps) {
    makeBundle();
    // A class of this name exists before the engine starts. The test expects one 25029 line, no
    // will-start notification and no controller.
    rt::registerClass("DEVIDozurido");
    startEngine();
    EXPECT_EQ(countOf(25029), 1u);
    EXPECT_EQ(willStart, 0);
    EXPECT_FALSE(DMSMeasurement::hasSharedInstance());
}

TEST_F(DMSAnalyticsStartTest, AnUnlinkedAdClientIsReportedAndTheTagManagerStarted) {
    makeBundle();
    // Only the class is registered, with no methods. The test expects one line each of 25028 and
    // 25030, and no 25016 line.
    rt::registerClass("RADMobileAds");
    int tagManagerStarts = 0;
    rt::Class* tagManager = rt::registerClass("RTMManager");
    // The class method is replaced on the metaclass, so the tag manager's start is counted instead
    // of run; it must happen exactly once.
    rt::replaceMethod(rt::metaclass(tagManager), "initializeSharedInstance",
                      [&](rt::Object&) { ++tagManagerStarts; });
    startEngine({{DMSAnalytics::kOptionLogTag, plat::Value(int64_t{3})}});
    EXPECT_EQ(countOf(25028), 1u);
    EXPECT_EQ(countOf(25030), 1u);
    EXPECT_EQ(tagManagerStarts, 1);
    EXPECT_EQ(countOf(25016), 0u);
}

TEST_F(DMSAnalyticsStartTest, OptionsOfTheWrongTypeKeepTheDefaultsAndABadSafelistIsDroppedWhole) {
    makeBundle();
    // Strings are given for the two switches, and the safelist contains a name with a space and
    // "!". Collection must stay enabled, the safelist must end up entirely empty (not just "_a"
    // kept), and one 25035 line must be logged.
    startEngine({{DMSAnalytics::kOptionCollectionEnabled, plat::Value("NO")},
                 {DMSAnalytics::kOptionCollectionDeactivated, plat::Value("YES")},
                 {DMSAnalytics::kOptionSafelistedEvents, plat::Value(plat::Array{plat::Value("_a"), plat::Value("bad name!")})}});
    ASSERT_TRUE(DMSMeasurement::hasSharedInstance());
    EXPECT_TRUE(DMSMeasurement::sharedInstance()->isEnabled());
    EXPECT_TRUE(DMSMeasurement::sharedInstance()->safelistedEvents().empty());
    EXPECT_EQ(countOf(25035), 1u);
}

TEST_F(DMSAnalyticsStartTest, AnEmptyAppIDStartsNoController) {
    makeBundle();
    // An empty app ID still runs the start block (one will-start notification) but creates no
    // controller and leaves the remote configuration at its default instance.
    DMSAnalytics::startWithAppID("", "fa", {});
    settle();
    EXPECT_EQ(willStart, 1);
    EXPECT_FALSE(DMSMeasurement::hasSharedInstance());
    EXPECT_TRUE(DMSMeasurement::remoteConfig().isDefaultInstance());
}

TEST_F(DMSAnalyticsStartTest, AnotherAppIDReplacesThePlistsAndIsReported) {
    makeBundle();
    // An app ID other than the fixture's. The test expects a 25020 line at level 1 and the
    // identity to hold the new ID.
    DMSAnalytics::startWithAppID("1:2222:ios:other", "fa", {});
    settle();
    auto replaced = firstCall(25020);
    ASSERT_TRUE(replaced);
    EXPECT_EQ(replaced->level, 1);
    EXPECT_EQ(DMSIdentity::sharedInstance()->appIDFromRMP(), "1:2222:ios:other");
}

// The core's configuration reaches the controller through its notifications; deactivation wins over enabling.
TEST_F(DMSAnalyticsStartTest, TheCoresCollectionSwitchReachesTheController) {
    makeBundle();
    auto configuration = DAVAnalyticsConfiguration::sharedInstance();
    DMSAnalytics::startWithAppID(dms::test::kEngineAppID, "fa", {}, configuration.get());
    settle();
    // Switching collection off and then on through the core's configuration shows in the
    // controller after each settle.
    configuration->setAnalyticsCollectionEnabled(false, false);
    settle();
    EXPECT_FALSE(DMSMeasurement::sharedInstance()->isEnabled());
    configuration->setAnalyticsCollectionEnabled(true, false);
    settle();
    EXPECT_TRUE(DMSMeasurement::sharedInstance()->isEnabled());
    // Posting the enabled notification with a string payload must add exactly one 25000 line.
    configuration->postNotificationName(DAVAnalyticsConfiguration::kSetEnabledNotification, plat::Value("yes"));
    settle();
    EXPECT_EQ(countOf(25000), 1u);
}

TEST_F(DMSAnalyticsStartTest, ADeactivatedRunNeverEnables) {
    makeBundle();
    startEngine({{DMSAnalytics::kOptionCollectionDeactivated, plat::Value(true)}});
    // Enabling after a start with the deactivation option set must leave the controller disabled,
    // and its should-enable answer false.
    DMSAnalytics::setAnalyticsEnabled(true);
    settle();
    ASSERT_TRUE(DMSMeasurement::hasSharedInstance());
    EXPECT_FALSE(DMSMeasurement::sharedInstance()->isEnabled());
    EXPECT_FALSE(DMSMeasurement::sharedInstance()->shouldEnableMeasurement());
}

// Links that open the app come through the app-delegate proxy: an opened URL and a browsing-web activity reach
// the open-URL listener; an activity of another kind carries no link.
TEST_F(DMSAnalyticsStartTest, OpenedLinksReachTheListenerThroughTheAppDelegate) {
    makeBundle();
    // A delegate class adopting the app-delegate protocol, with only a launch method returning
    // true, so the simulated app can launch with it.
    rt::Class* delegate = rt::registerClass("MeasurementLinkDelegate", rt::rootClass(), {"UIApplicationDelegate"});
    rt::addMethod(delegate, "application:didFinishLaunchingWithOptions:",
                  [](rt::Object&, rt::ObjectPtr, plat::Value) { return true; });
    auto app = plat::sim::App::launch("MeasurementLinkDelegate");
    startEngine();
    std::vector<std::string> opened;
    // The listener is set after the engine starts and records each URL in arrival order.
    DMSAnalytics::setOpenURLListener([&](const std::string& url) { opened.push_back(url); });
    settle();

    plat::sim::App::openURL("portal://open?utm_source=mail");
    plat::sim::App::openUniversalLink("https://www.example.test/offer");
    // This universal link carries an activity type other than browsing-web. Only the first two
    // URLs may reach the listener, and one 23006 line is expected.
    plat::sim::App::openUniversalLink("https://www.example.test/handoff", "com.example.handoff");
    settle();
    EXPECT_EQ(opened, (std::vector<std::string>{"portal://open?utm_source=mail", "https://www.example.test/offer"}));
    EXPECT_EQ(countOf(23006), 1u);

    // The facade's own activity path hands the link to the controller only, not to the listener.
    auto activity = plat::NSUserActivity::make(plat::NSUserActivityTypeBrowsingWeb);
    activity->setWebpageURL("https://www.example.test/other");
    DMSAnalytics::handleUserActivity(activity);
    settle();
    EXPECT_EQ(opened.size(), 2u);

    // The controller takes links from other queues only: on its own worker queue it refuses.
    DMSMeasurement* controller = DMSMeasurement::sharedInstance();
    controller->handleNonFirstOpenEventURL("portal://here", 1);
    EXPECT_EQ(countOf(23163), 0u);
    // The dispatch is synchronous, so the count is checked right after it without settling.
    controller->scheduler().dispatchSyncOnWorkerQueueBlockID(
        "DMSAnalyticsStartTest:1", [&] { controller->handleNonFirstOpenEventURL("portal://here", 1); });
    EXPECT_EQ(countOf(23163), 1u);
}

// Other libraries reach the facade's calls by name only.
// An event a listener received by name can be handed back to every listener by name.
TEST_F(DMSAnalyticsStartTest, AnEventPassedBackByNameReachesTheListenersAgain) {
    makeBundle();
    DAVApp::configure();
    settle();
    rt::Class* analytics = rt::getClass("DAVAnalytics");
    ASSERT_TRUE(analytics);
    std::vector<rt::ObjectPtr> heard;
    // The listener is added by selector as a std::function taking the runtime event object; each
    // event it hears is kept so it can be sent back.
    rt::msgSend<rt::ObjectPtr>(*analytics, "addLogEventListener:",
                               std::function<void(rt::ObjectPtr)>([&](rt::ObjectPtr event) { heard.push_back(event); }));
    settle();
    // An internal "_ae" event with origin "vzx"; the listener must hear it exactly once after
    // settling.
    rt::msgSend<void>(*analytics, "logInternalEventWithOrigin:name:parameters:", std::string("vzx"),
                      std::string("_ae"), plat::Dictionary{{"_o", plat::Value("vzx")}});
    settle();
    ASSERT_EQ(heard.size(), 1u);
    // The heard object, passed back by selector, reaches the same listener again. The second copy
    // must have the same name and the same number of parameters.
    rt::msgSend<void>(*analytics, "notifyEventListeners:", heard[0]);
    settle();
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_EQ(rt::msgSend<plat::Value>(*heard[1], "name").stringValue(), "_ae");
    EXPECT_EQ(rt::msgSend<plat::Dictionary>(*heard[1], "parameters").size(),
              rt::msgSend<plat::Dictionary>(*heard[0], "parameters").size());
}

TEST_F(DMSAnalyticsStartTest, TheFacadesCallsAnswerByName) {
    makeBundle();
    DAVApp::configure();
    settle();
    rt::Class* analytics = rt::getClass("DAVAnalytics");
    ASSERT_TRUE(analytics);
    std::vector<std::string> opened;
    std::vector<std::string> intercepted;
    rt::msgSend<void>(*analytics, "setOpenURLListener:",
                      std::function<void(std::string)>([&](std::string url) { opened.push_back(url); }));
    // The interceptor records "origin name". The last logging call below passes true for
    // ignoreInterceptor, so only "app shown" may be recorded.
    rt::msgSend<void>(*analytics, "setLogEventInterceptor:",
                      std::function<void(std::string, std::string, plat::Dictionary, double)>(
                          [&](std::string origin, std::string name, plat::Dictionary, double) {
                              intercepted.push_back(origin + " " + name);
                          }));
    rt::msgSend<void>(*analytics, "handleOpenURL:", std::string("portal://by-name"));
    rt::msgSend<void>(*analytics, "logEventWithName:parameters:", std::string("shown"), plat::Dictionary{});
    rt::msgSend<void>(*analytics,
                      "logEventWithOrigin:isPublicEvent:name:parameters:timestamp:ignoreEnabled:ignoreInterceptor:",
                      std::string("fcm"), true, std::string("forwarded"), plat::Dictionary{}, 1.5e9, false, true);
    std::optional<plat::Dictionary> properties;
    // Properties are requested without internal ones and answered on the main queue; the test
    // checks only that the callback ran.
    rt::msgSend<void>(*analytics, "userPropertiesIncludingInternal:queue:callback:", false,
                      plat::DispatchQueue::main(),
                      std::function<void(plat::Dictionary)>([&](plat::Dictionary d) { properties = d; }));
    settle();
    EXPECT_EQ(opened, std::vector<std::string>{"portal://by-name"});
    EXPECT_EQ(intercepted, std::vector<std::string>{"app shown"});
    // "shown", taken by the interceptor, is not stored; "forwarded", which skipped the
    // interceptor, is.
    EXPECT_EQ(storedNames(), (std::vector<std::string>{"_f", "_e", "forwarded"}));
    EXPECT_TRUE(properties);
}

TEST_F(DMSAnalyticsStartTest, OnlyABrowsingWebActivityWithAnAddressCarriesALink) {
    makeBundle();
    // One row per case: the OS version set on the simulated device, the activity's type and web
    // address, the link expected back, and the single line code expected.
    struct Case {
        const char* osVersion;
        const char* type; // none: no activity
        const char* url;
        std::optional<std::string> link;
        int64_t code; // 0: none logged
    };
    // On 12.4, a browsing-web activity with an address gives that address and no line. No activity
    // gives 23003; browsing-web without an address, or another type, gives 23006. On 8.4 even a
    // full browsing-web activity gives no link, with 23004.
    const Case cases[] = {
        {"12.4", plat::NSUserActivityTypeBrowsingWeb, "https://www.example.test/a", "https://www.example.test/a", 0},
        {"12.4", nullptr, "", std::nullopt, 23003},
        {"12.4", plat::NSUserActivityTypeBrowsingWeb, "", std::nullopt, 23006},
        {"12.4", "com.example.handoff", "https://www.example.test/a", std::nullopt, 23006},
        {"8.4", plat::NSUserActivityTypeBrowsingWeb, "https://www.example.test/a", std::nullopt, 23004},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.osVersion) + " " + (c.type ? c.type : "none"));
        ASSERT_TRUE(plat::sim::Device::setOsVersion(c.osVersion).ok());
        // Cleared per case, so each case's expected codes are checked on their own.
        monitor.clear();
        rt::ObjectPtr activity;
        if (c.type) {
            auto made = plat::NSUserActivity::make(c.type);
            made->setWebpageURL(c.url);
            activity = made;
        }
        EXPECT_EQ(DMSMeasurement::deepLinkFromUserActivity(activity), c.link);
        // Exactly the case's code, or no code at all when it is 0.
        EXPECT_EQ(monitor.codes(), c.code ? std::vector<int64_t>{c.code} : std::vector<int64_t>{});
    }
}

} // namespace
