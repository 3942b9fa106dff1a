// Reading and asking for the notification permission per OS generation.

#include "push/tests/PushDeviceSupport.hpp"

#include "platform/dispatch/Clock.hpp"
#include "platform/uikit/SimApp.hpp"
#include "platform/uikit/UIRecorder.hpp"
#include "push/RadIrivozNotificationSettings.hpp"

#include <functional>
#include <string>
#include <vector>

namespace {

using namespace push::test;
using plat::Virtual;
using plat::UNAuthorizationStatus;
using plat::UNNotificationSetting;

constexpr auto kOn = UNNotificationSetting::enabled;
constexpr auto kOff = UNNotificationSetting::disabled;

struct SettingsCase {
    const char* name;
    const char* os;
    UNAuthorizationStatus status;
    UNNotificationSetting badge, sound, alert, lockScreen;
    int32_t types;
    bool accepted, answered, provisional;
};

class CentreReadTest : public PushDeviceTest, public ::testing::WithParamInterface<SettingsCase> {};

TEST_P(CentreReadTest, TheCentresSettingsBecomeTheCurrentState) {
    const SettingsCase& c = GetParam();
    boot(c.os);
    plat::UNNotificationSettings settings;
    settings.authorizationStatus = c.status;
    settings.badgeSetting = c.badge;
    settings.soundSetting = c.sound;
    settings.alertSetting = c.alert;
    settings.lockScreenSetting = c.lockScreen;
    plat::sim::Notifications::setSettings(settings);

    auto state = RadIrivoz::osNotificationSettings()->getNotificationPermissionState();
    EXPECT_EQ(state, RadIrivoz::currentPermissionState());
    EXPECT_EQ(state->notificationTypes(), c.types);
    EXPECT_EQ(state->accepted(), c.accepted);
    EXPECT_EQ(state->answeredPrompt(), c.answered);
    EXPECT_EQ(state->provisional(), c.provisional);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, CentreReadTest,
    ::testing::Values(
        SettingsCase{"AlertAndLockScreen", "12.4", UNAuthorizationStatus::authorized, kOff, kOff, kOn, kOn, 12, true,
                     true, false},
        SettingsCase{"Everything", "12.4", UNAuthorizationStatus::authorized, kOn, kOn, kOn, kOn, 15, true, true,
                     false},
        SettingsCase{"QuietOn12", "12.4", UNAuthorizationStatus::provisional, kOff, kOff, kOff, kOff, 64, false,
                     false, true},
        SettingsCase{"QuietOn11", "11.4", UNAuthorizationStatus::provisional, kOff, kOff, kOff, kOff, 0, false, false,
                     true},
        SettingsCase{"Refused", "12.4", UNAuthorizationStatus::denied, kOff, kOff, kOff, kOff, 0, false, true, false},
        SettingsCase{"NotAsked", "10.3", UNAuthorizationStatus::notDetermined, UNNotificationSetting::notSupported,
                     UNNotificationSetting::notSupported, UNNotificationSetting::notSupported,
                     UNNotificationSetting::notSupported, 0, false, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PushDeviceTest, ASlowCentreGivesTheOldStateWithin100msAndTheAnswerLater) {
    boot("12.4");
    auto settings = RadIrivoz::osNotificationSettings();
    RadIrivoz::currentPermissionState();
    plat::sim::Notifications::setAuthorizationStatus(UNAuthorizationStatus::authorized);
    plat::sim::Notifications::setSettingsDelay(0.3);

    const double before = Virtual::uptime();
    auto state = settings->getNotificationPermissionState();
    EXPECT_LE(Virtual::uptime() - before, 0.1 + 1e-9);
    EXPECT_FALSE(state->accepted()) << "the state as it stood";
    Virtual::advanceBy(0.5);
    EXPECT_TRUE(state->accepted()) << "the late answer updates the same object";
    EXPECT_EQ(state, RadIrivoz::currentPermissionState());
}

// A later launch of a player whose permission the service has: the launch's first requests of the service,
// as they would carry the notification types, at each return to the front.
class LaterLaunchTest : public PushDeviceTest {
protected:
    void launch(const plat::Dictionary& settings, const std::string& os = "12.4") {
        boot(os);
        defaults().set("RV_APP_ID", plat::Value(std::string(radirivoz_test::kAppId)));
        defaults().set("RV_PLAYER_ID", plat::Value("player-1"));
        defaults().set("RV_DEVICE_TOKEN", plat::Value("00aa"));
        // The session goes on: no registration is due.
        defaults().setDouble("RV_LAST_CLOSED_TIME", plat::Clock::now());
        setDelegate(makeDelegateClass("LaterLaunchDelegate", {}));
        net->route("", apiURL(""), plat::ScriptedReply::text(200, R"({"success":true})"));
        if (beforeStart) {
            beforeStart();
        }
        start(settings);
        for (int trip = 0; trip < 2; ++trip) {
            Virtual::advanceBy(1);
            plat::sim::App::becomeActive();
            Virtual::advanceBy(1);
            plat::sim::App::resignActive();
        }
        Virtual::runUntilIdle();
    }
    // The notification types of every request that carried them.
    std::vector<plat::Value> sentTypes() const {
        std::vector<plat::Value> types;
        for (const auto& request : net->requests()) {
            if (const plat::Dictionary fields = body(request);
                const plat::Value* t = fields.find("notification_types")) {
                types.push_back(*t);
            }
        }
        return types;
    }

    std::function<void()> beforeStart;
};

// A busy device whose centre answers every settings read after the client stopped waiting for it: the late
// answer is what the launch knew from the start, not a change the service must hear, and the state before it
// is no permission at all. Before, that state (nothing granted, nothing asked) was taken for what the service
// had, and the launch sent "never asked" (-18), then the granted types as a change.
TEST_F(LaterLaunchTest, ALateSettingsAnswerIsNoChangeToSend) {
    plat::sim::Notifications::setAuthorizationStatus(UNAuthorizationStatus::authorized, 7);
    plat::sim::Notifications::setSettingsDelay(0.3);
    launch({{kOSSettingsKeyAutoPrompt, plat::Value(false)}});
    EXPECT_EQ(sentTypes(), std::vector<plat::Value>{}) << console.nslog();
    EXPECT_EQ(RadIrivoz::getNotificationTypes(), 15);
}

// A launch whose device cannot say what the user answered (the answer it keeps cannot be read now): start-up
// asks for the permission, and the user is not asked again, nor does the service hear "asked, not answered"
// (-19) or any other types. Before, the prompt showed, the service heard -19 and then the answer given again.
TEST_F(LaterLaunchTest, APermissionTheDeviceCannotSayIsNeitherAskedNorSent) {
    plat::sim::Notifications::setAuthorizationStatusNotKnown();
    defaults().set("RI_HAS_PROMPTED_FOR_NOTIFICATIONS", plat::Value(true));
    launch({{kOSSettingsKeyAutoPrompt, plat::Value(true)}});
    EXPECT_EQ(plat::sim::Notifications::promptsShown(), 0u);
    EXPECT_EQ(plat::sim::Notifications::authorizationRequests().size(), 1u);
    EXPECT_EQ(sentTypes(), std::vector<plat::Value>{}) << console.nslog();
    EXPECT_EQ(RadIrivoz::getNotificationTypes(), RadIrivoz::kNotificationTypesNotKnown);
}

// The same on OS 8-9, where the application's user-notification settings carry the answer: the device cannot
// say the types allowed, so the registration shows no prompt, and the service hears no types. Before, the
// settings read no types, and the client took them for the user's answer: the types it sends read 0 (nothing
// allowed), and the permission was known.
TEST_F(LaterLaunchTest, APermissionTheOlderOSCannotSayIsNeitherAskedNorSent) {
    plat::sim::App::setRegisteredNotificationTypesNotKnown();
    defaults().set("RI_HAS_PROMPTED_FOR_NOTIFICATIONS", plat::Value(true));
    defaults().set("RI_NOTIFICATION_PROMPT_ANSWERED", plat::Value(true));
    launch({{kOSSettingsKeyAutoPrompt, plat::Value(true)}}, "9.3");
    EXPECT_EQ(plat::sim::App::recorder().settingsRegistrations().size(), 0u) << "no prompt answered";
    EXPECT_EQ(sentTypes(), std::vector<plat::Value>{}) << console.nslog();
    EXPECT_EQ(RadIrivoz::getNotificationTypes(), RadIrivoz::kNotificationTypesNotKnown);
    EXPECT_FALSE(RadIrivoz::currentPermissionState()->known());

    // The device learns the answer again (a reinstall in the same process: never asked): the registration
    // that waited is answered, and the service hears the answer.
    plat::sim::App::setRegisteredNotificationTypes(0);
    Virtual::runUntilIdle();
    ASSERT_EQ(plat::sim::App::recorder().settingsRegistrations().size(), 1u);
    EXPECT_TRUE(RadIrivoz::currentPermissionState()->known());
    const auto sent = sentTypes();
    EXPECT_FALSE(sent.empty()) << console.nslog();
    for (const auto& types : sent) {
        EXPECT_EQ(types, plat::Value(7)) << console.nslog();
    }
}

// The app's observers of the permission and of the subscription in a launch whose device cannot say what the
// user answered (on either OS generation): they hear of no change, and what they were last told ("_LAST")
// stays as it is, while the start-up prompt is asked for. Once the device tells the answer, a real change is
// told and kept. Before, the unread state (nothing asked, nothing granted) was told as "not accepted" and
// kept as the last state, so the launch after told "accepted" again as a change.
class LaterLaunchOnEitherOSTest : public LaterLaunchTest,
                                  public ::testing::WithParamInterface<const char*> {};

TEST_P(LaterLaunchOnEitherOSTest, APermissionNotKnownTellsTheObserversNothingAndKeepsWhatTheyWereTold) {
    struct PermissionHeard : RIPermissionObserver {
        std::vector<std::string> heard;
        void onOSPermissionChanged(const std::shared_ptr<RIPermissionStateChanges>& c) override {
            heard.push_back(c->from()->statusAsString() + " -> " + c->to()->statusAsString());
        }
    };
    struct SubscriptionHeard : RISubscriptionObserver {
        std::vector<bool> heard;
        void onOSSubscriptionChanged(const std::shared_ptr<RISubscriptionStateChanges>& c) override {
            heard.push_back(c->to()->subscribed());
        }
    };
    const std::vector<std::string> lastKeys = {
        "RI_HAS_PROMPTED_FOR_NOTIFICATIONS_LAST", "RI_NOTIFICATION_PROMPT_ANSWERED_LAST",
        "RADIRIVOZ_ACCEPTED_NOTIFICATION_LAST", "RADIRIVOZ_PERMISSION_ACCEPTED_LAST"};
    const std::string os = GetParam();
    {
        auto permission = std::make_shared<PermissionHeard>();
        auto subscription = std::make_shared<SubscriptionHeard>();
        beforeStart = [&] {
            for (const auto& key : lastKeys) {
                defaults().set(key, plat::Value(true));
            }
            defaults().set("RV_PLAYER_ID_LAST", plat::Value("player-1"));
            defaults().set("RV_DEVICE_TOKEN_LAST", plat::Value("00aa"));
            defaults().set("RI_HAS_PROMPTED_FOR_NOTIFICATIONS", plat::Value(true));
            defaults().set("RI_NOTIFICATION_PROMPT_ANSWERED", plat::Value(true));
            RadIrivoz::addPermissionObserver(permission);
            RadIrivoz::addSubscriptionObserver(subscription);
        };
        plat::sim::Notifications::setAuthorizationStatusNotKnown();
        plat::sim::App::setRegisteredNotificationTypesNotKnown();
        launch({{kOSSettingsKeyAutoPrompt, plat::Value(true)}}, os);
        EXPECT_EQ(permission->heard, std::vector<std::string>{});
        EXPECT_EQ(subscription->heard, std::vector<bool>{});
        for (const auto& key : lastKeys) {
            EXPECT_EQ(defaults().object(key), plat::Value(true)) << key;
        }
        EXPECT_EQ(sentTypes(), std::vector<plat::Value>{}) << console.nslog();

        // The device tells the answer: refused, a real change, told once and kept.
        if (os == "9.3") {
            plat::sim::App::setLegacyNotificationPrompt([](uint64_t) -> uint64_t { return 0; });
            plat::sim::App::setRegisteredNotificationTypes(0);
        } else {
            plat::sim::Notifications::setAuthorizationStatus(UNAuthorizationStatus::denied, 0);
        }
        Virtual::runUntilIdle();
        EXPECT_EQ(permission->heard, std::vector<std::string>{"Authorized -> Denied"});
        EXPECT_EQ(subscription->heard, std::vector<bool>{false});
        EXPECT_EQ(defaults().object("RADIRIVOZ_ACCEPTED_NOTIFICATION_LAST"), plat::Value(false));
        EXPECT_EQ(defaults().object("RADIRIVOZ_PERMISSION_ACCEPTED_LAST"), plat::Value(false));
    }
}

INSTANTIATE_TEST_SUITE_P(OS, LaterLaunchOnEitherOSTest, ::testing::Values("12.4", "9.3"),
                         [](const auto& info) {
                             return std::string(info.param[0] == '1' ? "Current" : "Older");
                         });

TEST_F(PushDeviceTest, AReadFromInsideAReadsBlockAnswersAtOnce) {
    boot("12.4");
    auto settings = RadIrivoz::osNotificationSettings();
    RadIrivoz::currentPermissionState();
    const size_t requests = plat::sim::Notifications::settingsRequestCount();
    bool nested = false;
    settings->getNotificationPermissionState([&](const std::shared_ptr<RIPermissionState>&) {
        settings->getNotificationPermissionState([&](const std::shared_ptr<RIPermissionState>&) { nested = true; });
        EXPECT_TRUE(nested);
    });
    Virtual::runUntilIdle();
    EXPECT_TRUE(nested);
    EXPECT_EQ(plat::sim::Notifications::settingsRequestCount(), requests + 1);
}

TEST_F(PushDeviceTest, ARefusedPromptAnswersNoOnMainAndTellsTheTypes) {
    boot("12.4");
    plat::sim::Notifications::answerAuthorization(false);
    std::optional<bool> answer;
    bool onMain = false;
    RadIrivoz::promptForPushNotificationsWithUserResponse([&](bool accepted) {
        onMain = plat::DispatchQueue::main()->isCurrent();
        answer = accepted;
    });
    Virtual::runUntilIdle();
    EXPECT_EQ(answer, false);
    EXPECT_TRUE(onMain);
    EXPECT_NE(console.nslog().find("VERBOSE: updateNotificationTypes called: 0"), std::string::npos);
    auto state = RadIrivoz::currentPermissionState();
    EXPECT_TRUE(state->answeredPrompt());
    EXPECT_TRUE(state->hasPrompted());
    EXPECT_FALSE(state->accepted());
    EXPECT_EQ(defaults().object("RI_HAS_PROMPTED_FOR_NOTIFICATIONS"), plat::Value(true));
}

TEST_F(PushDeviceTest, ThePromptAsksForTheAppsOwnSettingsScreenOnlyWhenItHasOne) {
    boot("12.4");
    RadIrivoz::promptForPushNotificationsWithUserResponse(nullptr);
    Virtual::runUntilIdle();
    RadIrivoz::initWithLaunchOptions(plat::Value(), std::string(radirivoz_test::kAppId), nullptr, nullptr,
                                     {{kOSSettingsKeyAutoPrompt, plat::Value(false)},
                                      {"kOSSettingsKeyProvidesAppNotificationSettings", plat::Value(true)}});
    RadIrivoz::promptForPushNotificationsWithUserResponse(nullptr);
    Virtual::runUntilIdle();
    // Start-up of a granted app asks again itself.
    const auto asked = plat::sim::Notifications::authorizationRequests();
    ASSERT_GE(asked.size(), 2u);
    EXPECT_EQ(asked.front(), 7u);
    EXPECT_EQ(asked.back(), 7u | 32u);
}

TEST_F(PushDeviceTest, TheSettingsFallbackIsTakenOnlyOnceTheUserWasAskedAndNotificationsAreOff) {
    boot("12.4");
    plat::sim::Notifications::answerAuthorization(false);
    std::vector<bool> answers;
    auto record = [&](bool accepted) { answers.push_back(accepted); };
    RadIrivoz::promptForPushNotificationsWithUserResponse(record, true);
    Virtual::runUntilIdle();
    EXPECT_EQ(plat::sim::Notifications::authorizationRequests().size(), 1u) << "nothing was prompted yet";
    EXPECT_EQ(answers, std::vector<bool>{false});

    RadIrivoz::promptForPushNotificationsWithUserResponse(record, true);
    EXPECT_EQ(answers, (std::vector<bool>{false, false})) << "at once, on the caller's thread";
    Virtual::runUntilIdle();
    EXPECT_EQ(plat::sim::Notifications::authorizationRequests().size(), 1u);

    RadIrivoz::promptForPushNotificationsWithUserResponse(record, false);
    Virtual::runUntilIdle();
    EXPECT_EQ(plat::sim::Notifications::authorizationRequests().size(), 2u) << "without the fallback: the prompt";
}

TEST_F(PushDeviceTest, QuietAuthorisationAfterAnAnsweredPromptAsksNothing) {
    boot("12.4");
    plat::sim::Notifications::setAuthorizationStatus(UNAuthorizationStatus::denied);
    std::optional<bool> answer;
    RadIrivoz::registerForProvisionalAuthorization([&](bool accepted) { answer = accepted; });
    EXPECT_EQ(answer, true);
    EXPECT_TRUE(plat::sim::Notifications::authorizationRequests().empty());
}

TEST_F(PushDeviceTest, BelowOS10ALegacyAnswerGoesToTheWaitingBlockOnce) {
    boot("9.3");
    auto settings = RadIrivoz::osNotificationSettings();
    std::vector<bool> answers;
    settings->promptForNotifications([&](bool accepted) { answers.push_back(accepted); });
    settings->onNotificationPromptResponse(0);
    settings->onNotificationPromptResponse(7);
    EXPECT_EQ(answers, std::vector<bool>{false}) << "the block is called once";
    EXPECT_TRUE(RadIrivoz::currentPermissionState()->accepted()) << "every answer sets the state";
    EXPECT_TRUE(RadIrivoz::currentPermissionState()->answeredPrompt());
    bool provisional = false;
    settings->registerForProvisionalAuthorization([&](bool) { provisional = true; });
    EXPECT_FALSE(provisional);
}

TEST_F(PushDeviceTest, BelowOS8AStoredTokenIsThePermission) {
    boot("7.1");
    auto settings = RadIrivoz::osNotificationSettings();
    EXPECT_FALSE(settings->getNotificationPermissionState()->accepted());
    defaults().set("RV_DEVICE_TOKEN", plat::Value("abcd"));
    auto state = settings->getNotificationPermissionState();
    EXPECT_EQ(state->notificationTypes(), 7);
    EXPECT_TRUE(state->accepted());
}

} // namespace
