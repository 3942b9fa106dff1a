// The push client's facade: the application identifier and the subscriber id it owns, the in-focus display
// type, the permission prompt per OS version, and delivery of opened and received notifications.

#include "push/RadIrivoz.hpp"

#include "push/RadIrivozAppDelegate.hpp"
#include "push/RadIrivozHelper.hpp"
#include "platform/runtime/Runtime.hpp"
#include "platform/uikit/UIApplication.hpp"
#include "platform/device/Boot.hpp"
#include "platform/device/SimDevice.hpp"
#include "platform/dispatch/Backend.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/foundation/Console.hpp"
#include "platform/foundation/UserDefaults.hpp"
#include "platform/net/ScriptedTransport.hpp"
#include "platform/net/SimNetwork.hpp"
#include "platform/uikit/SimApp.hpp"
#include "platform/usernotifications/SimNotifications.hpp"
#include "testing/TempAppHome.hpp"
#include "deployment/Deployment.hpp"
#include "platform/uikit/UIKitTypes.hpp"

#include <strings.h>

#include "push/tests/TestAppId.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using plat::Virtual;

using radirivoz_test::kAppId;

// The fixture gives each test its own application home, which holds the user defaults these tests
// read and write. It also switches the simulated network to scripted replies and keeps a reference
// to it for routing and inspecting requests. Members are initialised in declaration order, so home
// is set up before the network.
class RadIrivozTest : public ::testing::Test {
protected:
    // boot starts the simulated device on the given OS version inside the temporary home. The
    // tests that depend on the OS version or the main queue call it first.
    void boot(const std::string& os) {
        plat::DeviceConfig config;
        config.appHome = home.home();
        config.osVersion = os;
        ASSERT_TRUE(plat::boot(config).ok());
    }
    static plat::UserDefaults& defaults() { return plat::UserDefaults::standardUserDefaults(); }
    // message builds a push payload with an "Hello" alert. Under custom it carries the message id
    // as i and the additional data as a; the opened and received paths deduplicate on that id.
    static plat::Dictionary message(const std::string& id, plat::Dictionary additional = {}) {
        return plat::Dictionary{{"aps", plat::Value(plat::Dictionary{{"alert", "Hello"}})},
                                {"custom", plat::Value(plat::Dictionary{{"i", plat::Value(id)},
                                                                        {"a", plat::Value(additional)}})}};
    }

    plat::test::TempAppHome home;
    plat::ScriptedTransport& net = plat::sim::Network::useScripted();
};

// The stored RV_APP_ID differs from kAppId. initAppId therefore replaces it and deletes
// RV_PLAYER_ID, so the old app's player is not carried over.
TEST_F(RadIrivozTest, ANewApplicationIdForgetsTheSubscriberIdOfTheOldOne) {
    defaults().set("RV_APP_ID", plat::Value("9d3f0a12-4c7e-11e6-8b21-3e5a7c9d1f40"));
    defaults().set("RV_PLAYER_ID", plat::Value("old-player"));

    EXPECT_TRUE(RadIrivoz::initAppId(std::string(kAppId), defaults(), {}));

    EXPECT_EQ(defaults().string("RV_APP_ID"), kAppId);
    EXPECT_FALSE(defaults().string("RV_PLAYER_ID"));
    EXPECT_EQ(RadIrivoz::app_id(), kAppId);
}

// When the stored id equals the given one, RV_PLAYER_ID survives. The live subscription state then
// reports it as its userId.
TEST_F(RadIrivozTest, TheSameApplicationIdKeepsTheSubscriberId) {
    defaults().set("RV_APP_ID", plat::Value(kAppId));
    defaults().set("RV_PLAYER_ID", plat::Value("player-1"));

    EXPECT_TRUE(RadIrivoz::initAppId(std::string(kAppId), defaults(), {}));

    auto state = RadIrivoz::getPermissionSubscriptionState();
    ASSERT_TRUE(state && state->subscriptionStatus());
    EXPECT_EQ(state->subscriptionStatus()->userId(), "player-1");
}

// In a fresh home there is no RV_PLAYER_ID, so the subscription state has no userId.
TEST_F(RadIrivozTest, NoSubscriberIdUntilTheDeviceIsRegistered) {
    auto state = RadIrivoz::getPermissionSubscriptionState();
    ASSERT_TRUE(state && state->subscriptionStatus());
    EXPECT_FALSE(state->subscriptionStatus()->userId());
}

struct AppIdCase {
    const char* name;
    std::optional<std::string> appId;
    bool accepted;
    const char* logged; // a fragment of the system log, or "" for none expected
};

void PrintTo(const AppIdCase& c, std::ostream* os) {
    *os << c.name;
}

class RadIrivozAppIdTest : public RadIrivozTest, public ::testing::WithParamInterface<AppIdCase> {};

// ConsoleCapture collects everything logged while it lives. An accepted id must leave the console
// completely empty, and a rejected one must log its fragment.
TEST_P(RadIrivozAppIdTest, ChecksTheIdentifiersForm) {
    const AppIdCase& c = GetParam();
    plat::sim::ConsoleCapture console;
    EXPECT_EQ(RadIrivoz::initAppId(c.appId, defaults(), {}), c.accepted);
    // *c.logged looks at the first character, so an empty fragment selects the branch that expects
    // silence.
    if (*c.logged) {
        EXPECT_NE(console.nslog().find(c.logged), std::string::npos) << console.nslog();
    } else {
        EXPECT_EQ(console.nslog(), "");
    }
}

// Upper- and lower-case UUIDs are both accepted. A malformed string and a missing id are both
// refused, but with different fatal messages.
INSTANTIATE_TEST_SUITE_P(
    Cases, RadIrivozAppIdTest,
    ::testing::Values(
        AppIdCase{"LowerCaseUUID", std::string(kAppId), true, ""},
        AppIdCase{"UpperCaseUUID", std::string("4E1B7C2A-9D3F-4A6E-B5C8-2F7A0D9E3B61"), true, ""},
        AppIdCase{"NotAUUID", std::string("not-an-id"), false, "FATAL: RadIrivoz AppId format is invalid."},
        AppIdCase{"NoneAnywhere", std::nullopt, false, "FATAL: RadIrivoz AppId never set!"}),
    [](const auto& info) { return std::string(info.param.name); });

// On 9.3 a request for the system notification display is turned into the in-app alert. After the
// OS version is raised to 10.0, the same call is kept as asked.
TEST_F(RadIrivozTest, TheSystemNotificationDisplayNeedsOS10) {
    boot("9.3");
    RadIrivoz::setInFocusDisplayType(RIInFocusDisplayType::RIInFocusDisplayNotification);
    EXPECT_EQ(RadIrivoz::inFocusDisplayType(), RIInFocusDisplayType::RIInFocusDisplayInAppAlert);

    ASSERT_TRUE(plat::sim::Device::setOsVersion("10.0").ok());
    RadIrivoz::setInFocusDisplayType(RIInFocusDisplayType::RIInFocusDisplayNotification);
    EXPECT_EQ(RadIrivoz::inFocusDisplayType(), RIInFocusDisplayType::RIInFocusDisplayNotification);
}

// answerAuthorization(false) scripts the user's denial in advance. runUntilIdle drains the virtual
// queues so the asynchronous answer arrives before the checks. The test then expects exactly one
// authorisation request, recorded with the value 7, an answer of false, and a callback run on the
// main queue.
TEST_F(RadIrivozTest, ThePromptAsksTheNotificationCentreAndAnswersOnMain) {
    boot("12.4");
    plat::sim::Notifications::answerAuthorization(false);
    std::optional<bool> answer;
    bool onMain = false;

    RadIrivoz::promptForPushNotificationsWithUserResponse([&](bool accepted) {
        onMain = plat::DispatchQueue::main()->isCurrent();
        answer = accepted;
    });
    Virtual::runUntilIdle();

    EXPECT_EQ(plat::sim::Notifications::authorizationRequests(), std::vector<uint64_t>{7});
    EXPECT_EQ(answer, false);
    EXPECT_TRUE(onMain);
}

TEST_F(RadIrivozTest, BelowOS10ThePromptIsTheLegacySettingsRegistration) {
    boot("9.3");
    // The answer reaches the configured push client through its hook on the delegate.
    ASSERT_TRUE(RadIrivoz::initAppId(std::string(kAppId), defaults(), {}));
    // A class registered at runtime, with no methods of its own and adopting
    // UIApplicationDelegate, becomes the application delegate. This gives the legacy registration
    // a delegate to answer through.
    RadIrivozAppDelegate::load();
    plat::UIApplication::sharedApplication()->setDelegate(plat::rt::createInstance(
        plat::rt::registerClass("LegacyPromptDelegate", plat::rt::rootClass(), {"UIApplicationDelegate"})));
    // The scripted legacy prompt returns 0 whatever it is asked for, and the client reports that
    // as not accepted.
    plat::sim::App::setLegacyNotificationPrompt([](uint64_t) -> uint64_t { return 0; });
    std::optional<bool> answer;

    RadIrivoz::promptForPushNotificationsWithUserResponse([&](bool accepted) { answer = accepted; });
    Virtual::runUntilIdle();

    EXPECT_EQ(answer, false);
}

// Auto-prompt set to false produces no authorisation request. A second start with empty settings
// produces exactly one, because an absent key means the client asks.
TEST_F(RadIrivozTest, StartUpWithoutAutoPromptDoesNotAsk) {
    boot("12.4");
    RadIrivoz::initWithLaunchOptions(plat::Value(), std::string(kAppId), nullptr, nullptr,
                                     plat::Dictionary{{kOSSettingsKeyAutoPrompt, plat::Value(false)}});
    Virtual::runUntilIdle();
    EXPECT_TRUE(plat::sim::Notifications::authorizationRequests().empty());

    RadIrivoz::initWithLaunchOptions(plat::Value(), std::string(kAppId), nullptr, nullptr, {});
    Virtual::runUntilIdle();
    EXPECT_EQ(plat::sim::Notifications::authorizationRequests().size(), 1u) << "absent means ask";
}

// Only an id equal to the last one opened is dropped. So m1, m1, m2, m1 reports m1, m2, m1. The
// fifth payload has no custom block, so it never reaches the block.
TEST_F(RadIrivozTest, TheOpenedBlockRunsOncePerMessageId) {
    boot("12.4");
    ASSERT_TRUE(RadIrivoz::initAppId(std::string(kAppId), defaults(), {}));
    std::vector<std::string> opened;
    RadIrivozHelper::notificationBlocks(
        nullptr, [&](std::shared_ptr<const RINotificationOpenedResult> result) {
            ASSERT_TRUE(result && result->notification() && result->notification()->payload());
            opened.push_back(*result->notification()->payload()->notificationID());
            EXPECT_EQ(result->action()->type(), RIOpenedActionType::RIOpenedActionButton);
            EXPECT_EQ(result->action()->actionID(), "b1");
        });
    // open adds actionSelected "b1" to each payload. The handler must see it as the action id of a
    // button action.
    auto open = [](plat::Dictionary userInfo) {
        userInfo.set("actionSelected", plat::Value("b1"));
        RadIrivoz::handleNotificationOpened(userInfo, false, RIOpenedActionType::RIOpenedActionButton,
                                            RIInFocusDisplayType::RIInFocusDisplayNotification);
    };

    open(message("m1"));
    open(message("m1"));
    open(message("m2"));
    open(message("m1"));
    open(plat::Dictionary{{"aps", plat::Value(plat::Dictionary{{"alert", "not ours"}})}});

    EXPECT_EQ(opened, (std::vector<std::string>{"m1", "m2", "m1"}));
}

// Tracing the calls gives shown == {true, false}. The first m1 while active is shown. The second
// m1 while active and the third m1 while inactive are both dropped. The silent m2 is delivered,
// but with wasShown false.
TEST_F(RadIrivozTest, TheReceivedBlockRunsOncePerMessageIdAndKnowsWhetherItWasShown) {
    boot("12.4");
    ASSERT_TRUE(RadIrivoz::initAppId(std::string(kAppId), defaults(), {}));
    RadIrivoz::setInFocusDisplayType(RIInFocusDisplayType::RIInFocusDisplayNotification);
    std::vector<bool> shown;
    RadIrivozHelper::notificationBlocks(
        [&](std::shared_ptr<const RINotification> notification) {
            shown.push_back(notification->wasShown());
        },
        nullptr);

    RadIrivoz::notificationReceived(message("m1"), true, false);
    // The same id again while active, then after another one: the facade drops the first repeat, the
    // delivery the second.
    RadIrivoz::notificationReceived(message("m1"), true, false);
    RadIrivoz::notificationReceived(message("m1"), false, false);
    // Nothing to show: a silent notification is never shown.
    RadIrivoz::notificationReceived(
        plat::Dictionary{{"aps", plat::Value(plat::Dictionary{{"content-available", 1}})},
                         {"custom", plat::Value(plat::Dictionary{{"i", "m2"}})}},
        true, false);

    EXPECT_EQ(shown, (std::vector<bool>{true, false}));
}

// Start-up as the shell runs it: what goes out, what is stored, what is logged.
class RadIrivozStartUpTest : public RadIrivozTest {
protected:
    // Each start-up test boots on 12.4 and raises the first log level to verbose, so the VERBOSE
    // lines reach ConsoleCapture. The second level is set to none.
    void SetUp() override {
        boot("12.4");
        RadIrivoz::setLogLevel(ONE_S_LOG_LEVEL::ONE_S_LL_VERBOSE, ONE_S_LOG_LEVEL::ONE_S_LL_NONE);
    }
    static std::string paramsURL(const std::string& appId) {
        return std::string(deployment::kPushRestRoot) + "api/v1/apps/" + appId + "/ios_params.js";
    }
    // start drains the queues after init, so parameter requests, registration and prompts have
    // finished before anything is checked.
    static void start(std::optional<std::string> appId, plat::Dictionary settings = {}) {
        RadIrivoz::initWithLaunchOptions(plat::Value(), std::move(appId), nullptr, nullptr, settings);
        Virtual::runUntilIdle();
    }
    // The parameters requests only: start-up also registers the player, which other suites look at.
    std::vector<plat::ScriptedRequest> paramsRequests() const {
        std::vector<plat::ScriptedRequest> sent;
        for (const auto& request : net.requests()) {
            if (request.url.find("/ios_params.js") != std::string::npos) {
                sent.push_back(request);
            }
        }
        return sent;
    }
    // sentURLs reduces each parameters request to "METHOD URL", so a whole sequence can be
    // compared in a single expectation.
    std::vector<std::string> sentURLs() const {
        std::vector<std::string> urls;
        for (const auto& request : paramsRequests()) {
            urls.push_back(request.method + " " + request.url);
        }
        return urls;
    }
};

// Two starts send only one parameters request: the fetch happens once per process.
TEST_F(RadIrivozStartUpTest, TheFirstStartAsksForTheParametersOnceAndStoresTheSettings) {
    net.route("GET", paramsURL(kAppId), plat::ScriptedReply::text(200, "{}"));
    start(std::string(kAppId));
    start(std::string(kAppId));

    auto sent = paramsRequests();
    ASSERT_EQ(sent.size(), 1u) << "once per process";
    EXPECT_EQ(sent[0].method, "GET");
    EXPECT_EQ(sent[0].url, paramsURL(kAppId)) << "no query without a player id";
    // HTTP header names are case-insensitive, so the lookup uses strcasecmp. It returns an empty
    // string when the header is absent, which makes the equality checks below fail.
    auto header = [&](std::string_view name) {
        for (const auto& [key, value] : sent[0].headers) {
            if (strcasecmp(key.c_str(), std::string(name).c_str()) == 0) {
                return value;
            }
        }
        return std::string();
    };
    EXPECT_EQ(header("Content-Type"), "application/json");
    EXPECT_EQ(header("Accept"), "application/json");
    EXPECT_EQ(defaults().string("RV_APP_ID"), kAppId);
    // With nothing stored and no setting given, the in-app launch URL flag is written as true.
    // TheSettingsArePersistedOrKept shows that a stored false is kept instead.
    EXPECT_EQ(defaults().object("RADIRIVOZ_INAPP_LAUNCH_URL"), plat::Value(true));
    EXPECT_TRUE(RadIrivoz::iosParamsDownloaded());
}

// With no id given and none stored, both the "never set" and the "format invalid" messages are
// logged. No request goes out and no prompt is made.
TEST_F(RadIrivozStartUpTest, WithoutAnIdentifierAnywhereNothingStartsOrGoesOut) {
    plat::sim::ConsoleCapture console;
    start(std::nullopt);

    EXPECT_NE(console.nslog().find("FATAL: RadIrivoz AppId never set!"), std::string::npos) << console.nslog();
    EXPECT_NE(console.nslog().find("FATAL: RadIrivoz AppId format is invalid.\nExample: "
                                   "'c4a1e2d3-0b5f-11e7-9a3c-7f2e1d0c4b6a'\n"),
              std::string::npos)
        << console.nslog();
    EXPECT_TRUE(net.requests().empty());
    EXPECT_TRUE(plat::sim::Notifications::authorizationRequests().empty());
}

// A stored RV_APP_ID fills in for a missing argument. Since no player is stored, the parameters
// URL carries no query.
TEST_F(RadIrivozStartUpTest, TheStoredIdentifierServesWhenNoneIsGiven) {
    defaults().set("RV_APP_ID", plat::Value(kAppId));
    start(std::nullopt);
    EXPECT_EQ(sentURLs(), std::vector<std::string>{"GET " + paramsURL(kAppId)});
    EXPECT_EQ(RadIrivoz::app_id(), kAppId);
}

// The example id only produces a warning. Start-up still proceeds, sets the id and makes one
// authorisation request.
TEST_F(RadIrivozStartUpTest, AnExampleIdentifierWarnsAndStarts) {
    plat::sim::ConsoleCapture console;
    start(std::string(RadIrivoz::kExampleAppId));

    EXPECT_NE(console.nslog().find(std::string("WARNING: RadIrivoz Example AppID detected, please update to your "
                                               "app's id found on ") +
                                   std::string(deployment::kPushServiceSite)),
              std::string::npos)
        << console.nslog();
    EXPECT_EQ(RadIrivoz::app_id(), RadIrivoz::kExampleAppId);
    EXPECT_EQ(plat::sim::Notifications::authorizationRequests().size(), 1u);
}

// A rejected id leaves both the stored app id and the stored player untouched, and sends nothing.
TEST_F(RadIrivozStartUpTest, AnInvalidIdentifierChangesNothingStored) {
    defaults().set("RV_APP_ID", plat::Value(kAppId));
    defaults().set("RV_PLAYER_ID", plat::Value("player-1"));
    start(std::string("not-a-uuid"));

    EXPECT_EQ(defaults().string("RV_APP_ID"), kAppId);
    EXPECT_EQ(defaults().string("RV_PLAYER_ID"), "player-1");
    EXPECT_TRUE(net.requests().empty());
    EXPECT_TRUE(plat::sim::Notifications::authorizationRequests().empty());
}

// Without consent, only the parameters request goes out. GDPR_CONSENT_GRANTED is stored as 0, the
// app id is not stored, and no prompt is made. Granting false starts nothing. Granting true twice
// replays start-up once, which stores the app id and prompts once, but does not fetch the
// parameters again.
TEST_F(RadIrivozStartUpTest, WithoutConsentOnlyTheParametersGoOutUntilConsentReplaysStartUpOnce) {
    RadIrivoz::setRequiresUserPrivacyConsent(true);
    plat::sim::ConsoleCapture console;
    start(std::string(kAppId));

    EXPECT_EQ(sentURLs(), std::vector<std::string>{"GET " + paramsURL(kAppId)});
    EXPECT_EQ(defaults().object("GDPR_CONSENT_GRANTED"), plat::Value(0));
    EXPECT_FALSE(defaults().string("RV_APP_ID"));
    EXPECT_TRUE(plat::sim::Notifications::authorizationRequests().empty());
    EXPECT_NE(console.nslog().find("VERBOSE: Delayed initialization of the RadIrivoz SDK until the user provides "
                                   "privacy consent using the consentGranted() method"),
              std::string::npos);
    // While consent is missing, this returns true and logs a warning that names the method it was
    // given.
    EXPECT_TRUE(RadIrivoz::shouldLogMissingPrivacyConsentErrorWithMethodName(std::string("sendTags")));
    EXPECT_NE(console.nslog().find("WARNING: Your application has called sendTags before the user granted privacy "
                                   "permission."),
              std::string::npos);

    RadIrivoz::consentGranted(false);
    Virtual::runUntilIdle();
    EXPECT_TRUE(plat::sim::Notifications::authorizationRequests().empty()) << "revoking starts nothing";

    RadIrivoz::consentGranted(true);
    Virtual::runUntilIdle();
    RadIrivoz::consentGranted(true);
    Virtual::runUntilIdle();
    EXPECT_EQ(plat::sim::Notifications::authorizationRequests().size(), 1u) << "replayed once";
    EXPECT_EQ(defaults().string("RV_APP_ID"), kAppId);
    EXPECT_EQ(paramsRequests().size(), 1u) << "the parameters are not asked again";
    EXPECT_FALSE(RadIrivoz::requiresUserPrivacyConsent());
}

struct FocusCase {
    const char* name;
    plat::Dictionary settings;
    RIInFocusDisplayType expected;
};

void PrintTo(const FocusCase& c, std::ostream* os) {
    *os << c.name;
}

class InFocusSettingTest : public RadIrivozStartUpTest, public ::testing::WithParamInterface<FocusCase> {};

// Each row starts the client with its settings and reads back the in-focus display type it ended
// up with.
TEST_P(InFocusSettingTest, TheSettingsChooseTheInFocusDisplay) {
    start(std::string(kAppId), GetParam().settings);
    EXPECT_EQ(RadIrivoz::inFocusDisplayType(), GetParam().expected);
}

using T = RIInFocusDisplayType;
// Tracing the rows: alerts set to 0 gives none, and alerts set to 2 is ignored, leaving the in-app
// alert. The display option 2 wins over alerts set to 0 and gives the system notification, while
// option 3 is ignored.
INSTANTIATE_TEST_SUITE_P(
    Settings, InFocusSettingTest,
    ::testing::Values(
        FocusCase{"AlertsOff", {{"kOSSettingsKeyInAppAlerts", 0}}, T::RIInFocusDisplayNone},
        FocusCase{"AlertsTwoIgnored", {{"kOSSettingsKeyInAppAlerts", 2}}, T::RIInFocusDisplayInAppAlert},
        FocusCase{"OptionWins",
                  {{"kOSSettingsKeyInFocusDisplayOption", 2}, {"kOSSettingsKeyInAppAlerts", 0}},
                  T::RIInFocusDisplayNotification},
        FocusCase{"OptionThreeIgnored", {{"kOSSettingsKeyInFocusDisplayOption", 3}}, T::RIInFocusDisplayInAppAlert}),
    [](const auto& info) { return std::string(info.param.name); });

// The first start gives only the prompt-before-opening key. That key is stored as true and read
// back through shouldPromptToShowURL, while the stored launch-URL false is kept. The second start
// gives the launch-URL key, which overwrites the stored value with true.
TEST_F(RadIrivozStartUpTest, TheSettingsArePersistedOrKept) {
    defaults().set("RADIRIVOZ_INAPP_LAUNCH_URL", plat::Value(false));
    start(std::string(kAppId), {{"kOSSSettingsKeyPromptBeforeOpeningPushURL", true}});
    EXPECT_EQ(defaults().object("RADIRIVOZ_INAPP_LAUNCH_URL"), plat::Value(false)) << "kept when not given";
    EXPECT_EQ(defaults().object("PROMPT_BEFORE_OPENING_PUSH_URL"), plat::Value(true));
    EXPECT_TRUE(RadIrivoz::shouldPromptToShowURL());

    start(std::string(kAppId), {{"kOSSettingsKeyInAppLaunchURL", true}});
    EXPECT_EQ(defaults().object("RADIRIVOZ_INAPP_LAUNCH_URL"), plat::Value(true));
}

// Launch options holding a remote notification mark a cold start from a tap. Reading the flag
// clears it, so it is true once and false after that.
TEST_F(RadIrivozStartUpTest, AColdStartFromATapIsReportedOnce) {
    RadIrivoz::initWithLaunchOptions(
        plat::Value(plat::Dictionary{{plat::UIApplicationLaunchOptionsRemoteNotificationKey, plat::Dictionary{}}}),
        std::string(kAppId), nullptr, nullptr, {});
    EXPECT_TRUE(RadIrivoz::coldStartFromTapOnNotification());
    EXPECT_FALSE(RadIrivoz::coldStartFromTapOnNotification());
}

// Auto-prompt is off, so the single authorisation request must come from the reply's
// uses_provisional_auth; it has bit 6 set. The reply also turns on email auth and stores 1 under
// the provisional-authorisation key. It is also kept whole as iosParams.
TEST_F(RadIrivozStartUpTest, TheParametersReplySetsEmailAuthProvisionalAuthorisationAndAnalytics) {
    net.route("GET", paramsURL(kAppId),
              plat::ScriptedReply::text(
                  200, R"({"require_email_auth":true,"uses_provisional_auth":true,"fba":true})"));
    start(std::string(kAppId), {{kOSSettingsKeyAutoPrompt, false}});

    EXPECT_TRUE(RadIrivoz::currentEmailSubscriptionState()->requiresEmailAuth());
    EXPECT_EQ(defaults().object("RADIRIVOZ_USES_PROVISIONAL_PUSH_AUTHORIZATION"), plat::Value(1));
    ASSERT_TRUE(RadIrivoz::iosParams());
    EXPECT_EQ(*RadIrivoz::iosParams()->find("fba"), plat::Value(true));
    const auto asked = plat::sim::Notifications::authorizationRequests();
    ASSERT_EQ(asked.size(), 1u) << "only the quiet authorisation, no prompt";
    EXPECT_NE(asked[0] & (1u << 6), 0u);
}

// A 404 leaves the parameters not downloaded. The first successful registration fetches them again
// and the second does not, so there are two requests in total.
TEST_F(RadIrivozStartUpTest, FailedParametersAreAskedOnceMoreAfterTheNextRegistration) {
    net.route("GET", paramsURL(kAppId), plat::ScriptedReply::text(404, "{}"));
    start(std::string(kAppId));
    EXPECT_FALSE(RadIrivoz::iosParamsDownloaded());

    net.route("GET", paramsURL(kAppId), plat::ScriptedReply::text(200, R"({"fba":false})"));
    RadIrivoz::onRegistrationSucceeded();
    Virtual::runUntilIdle();
    RadIrivoz::onRegistrationSucceeded();
    Virtual::runUntilIdle();

    EXPECT_EQ(paramsRequests().size(), 2u);
    EXPECT_TRUE(RadIrivoz::iosParamsDownloaded());
}

// The stored player goes into the query percent-encoded: "p 1&x" becomes p%201%26x, with space as
// %20 and & as %26.
TEST_F(RadIrivozStartUpTest, TheKnownPlayerGoesWithTheParametersRequestEncoded) {
    defaults().set("RV_APP_ID", plat::Value(kAppId));
    defaults().set("RV_PLAYER_ID", plat::Value("p 1&x"));
    start(std::string(kAppId));
    EXPECT_EQ(sentURLs(), std::vector<std::string>{"GET " + paramsURL(kAppId) + "?player_id=p%201%26x"});
}

// The stored player belongs to a different stored app id. It is therefore dropped: no query is
// sent and mUserId is empty.
TEST_F(RadIrivozStartUpTest, APlayerOfAnotherAppIdentifierIsNotSentWithTheParametersRequest) {
    defaults().set("RV_APP_ID", plat::Value(RadIrivoz::kExampleAppId2));
    defaults().set("RV_PLAYER_ID", plat::Value("old-player"));
    start(std::string(kAppId));
    EXPECT_EQ(sentURLs(), std::vector<std::string>{"GET " + paramsURL(kAppId)});
    EXPECT_FALSE(RadIrivoz::mUserId());
}

// At the default level, only the first three lines (FATAL, ERROR and WARNING) are written, which
// is what i < 3 checks. After the level is raised to verbose, a VERBOSE line appears.
TEST_F(RadIrivozTest, LogLinesCarryTheirLevelsPrefixAndOnlyThoseWithinTheLevelAreWritten) {
    plat::sim::ConsoleCapture console;
    const std::pair<ONE_S_LOG_LEVEL, const char*> levels[] = {
        {ONE_S_LOG_LEVEL::ONE_S_LL_FATAL, "FATAL: one"},  {ONE_S_LOG_LEVEL::ONE_S_LL_ERROR, "ERROR: two"},
        {ONE_S_LOG_LEVEL::ONE_S_LL_WARN, "WARNING: three"}, {ONE_S_LOG_LEVEL::ONE_S_LL_INFO, "INFO: four"},
        {ONE_S_LOG_LEVEL::ONE_S_LL_DEBUG, "DEBUG: five"},  {ONE_S_LOG_LEVEL::ONE_S_LL_VERBOSE, "VERBOSE: six"}};
    const char* words[] = {"one", "two", "three", "four", "five", "six"};
    for (size_t i = 0; i < 6; ++i) {
        RadIrivoz::radirivoz_Log(levels[i].first, words[i]);
    }
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(console.nslog().find(levels[i].second) != std::string::npos, i < 3)
            << "default level 3: " << levels[i].second;
    }
    RadIrivoz::setLogLevel(ONE_S_LOG_LEVEL::ONE_S_LL_VERBOSE, ONE_S_LOG_LEVEL::ONE_S_LL_NONE);
    RadIrivoz::radirivoz_Log(ONE_S_LOG_LEVEL::ONE_S_LL_VERBOSE, "six");
    EXPECT_NE(console.nslog().find("VERBOSE: six"), std::string::npos);
}

// The email id and auth hash written through the email subscription state are read back through
// the facade. A subscription status of -13 is read back as the error status, and the test then
// sets -1 again.
TEST_F(RadIrivozTest, TheFacadeAccessorsReadAndWriteItsState) {
    EXPECT_EQ(RadIrivoz::sdk_semantic_version(), "2.8.9");
    EXPECT_FALSE(RadIrivoz::mEmailUserId());
    EXPECT_FALSE(RadIrivoz::mEmailAuthToken());
    auto email = RadIrivoz::currentEmailSubscriptionState();
    email->setEmailUserId(std::string("email-1"));
    email->setEmailAuthCode(std::string("hash-1"));
    EXPECT_EQ(RadIrivoz::mEmailUserId(), "email-1");
    EXPECT_EQ(RadIrivoz::mEmailAuthToken(), "hash-1");
    RadIrivoz::setMSubscriptionStatus(plat::Value(-13));
    EXPECT_EQ(RadIrivoz::subscriptionErrorStatus(), -13);
    RadIrivoz::setMSubscriptionStatus(plat::Value(-1));
}

// The snapshot holds the same live states the facade returns, not copies of them. toDictionary has
// three keys, but description prints only the permission and subscription states, in a fixed text.
TEST_F(RadIrivozTest, TheSnapshotSharesTheLiveStatesAndDescribesTwoOfThem) {
    defaults().set("RV_PLAYER_ID", plat::Value("player-1"));
    auto snapshot = RadIrivoz::getPermissionSubscriptionState();
    EXPECT_EQ(snapshot->subscriptionStatus(), RadIrivoz::currentSubscriptionState());
    EXPECT_EQ(snapshot->emailSubscriptionStatus(), RadIrivoz::currentEmailSubscriptionState());
    EXPECT_EQ(snapshot->toDictionary().keys(),
              (std::vector<std::string>{"permissionStatus", "subscriptionStatus", "emailSubscriptionStatus"}));
    EXPECT_EQ(snapshot->description(),
              "<RIPermissionSubscriptionState:\npermissionStatus: <RIPermissionState: hasPrompted: 0, status: "
              "NotDetermined, provisional: 0>,\nsubscriptionStatus: <RISubscriptionState: userId: player-1, "
              "pushToken: (null), userSubscriptionSetting: 1, subscribed: 0>\n>");
}

} // namespace
