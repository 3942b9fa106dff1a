// The app's preferences, where the push client keeps its player, the user's consent and its counts, there but
// not readable at first in a launch (no permission, too many open files): what they hold is unknown, not
// absent. Nothing is made anew over it or written over it, and once the file reads, what it holds decides.

#include "platform/foundation/PreferenceStore.hpp"
#include "platform/net/URL.hpp"
#include "platform/uikit/SimApp.hpp"
#include "push/RadIrivozHelper.hpp"
#include "push/tests/PushDeviceSupport.hpp"

#include <set>

namespace {

using namespace push::test;
using plat::Virtual;
using radirivoz_test::kAppId;

const plat::Data kToken{0xDE, 0xAD, 0xBE, 0xEF};

class UnreadablePreferencesTest : public PushDeviceTest {
protected:
    // A launch as the shell runs it: start-up without prompting, then the prompt, which the user answers; the
    // registrar hands out the token at once.
    void launch(plat::Dictionary info = {}) {
        boot("12.4", std::move(info));
        setDelegate(makeDelegateClass("UnreadableAppDelegate", {"applicationDidBecomeActive:"}));
        plat::sim::Device::autoRegister(kToken);
        plat::sim::Notifications::answerAuthorization(true, std::nullopt, 1.0);
        net->route("GET", apiURL("apps/"), plat::ScriptedReply::text(200, "{}"));
        start();
        RadIrivoz::promptForPushNotificationsWithUserResponse(nullptr);
        Virtual::runUntilIdle();
        Virtual::advanceBy(60);
    }

    // The app goes to the background for a while and comes back.
    static void awayAndBack(double seconds) {
        plat::sim::App::resignActive();
        Virtual::runUntilIdle();
        Virtual::advanceBy(seconds);
        plat::sim::App::becomeActive();
        Virtual::runUntilIdle();
        Virtual::advanceBy(1);
    }

    // Whether the file holds these values (beside whatever else this launch wrote since).
    static ::testing::AssertionResult holds(const plat::Dictionary& onDisk, const plat::Dictionary& values) {
        for (const auto& [key, value] : values) {
            const plat::Value* found = onDisk.find(key);
            if (!found || *found != value) {
                return ::testing::AssertionFailure()
                       << key << " is " << (found ? found->description() : "missing") << " in "
                       << plat::Value(onDisk).description();
            }
        }
        return ::testing::AssertionSuccess();
    }

    std::set<std::string> playerRequestSet() const {
        const auto requests = playerRequests();
        return {requests.begin(), requests.end()};
    }
};

struct StoredPlayerCase {
    const char* name;
    const char* storedAppId;
    std::set<std::string> registeredOnceReadable;
    const char* playerAfter;
};

void PrintTo(const StoredPlayerCase& c, std::ostream* os) {
    *os << c.name;
}

class StoredPlayerTest : public UnreadablePreferencesTest,
                         public ::testing::WithParamInterface<StoredPlayerCase> {};

// The launch knows of no player while the file cannot be read, but one is stored: it makes none (one line
// names the file) and writes nothing over the file. Once the file reads, the return to the foreground
// registers the stored players, push and e-mail; or, where the push player was registered under another
// application identifier, it is dropped with its line and a new one made.
TEST_P(StoredPlayerTest, NoPlayerIsMadeWhileTheStoredOneCannotBeReadAndItIsUsedOnceItCan) {
    const StoredPlayerCase& c = GetParam();
    const plat::Dictionary stored{{"RV_APP_ID", plat::Value(c.storedAppId)},
                                  {"RV_PLAYER_ID", plat::Value("player-1")},
                                  {"RV_EMAIL_PLAYER_ID", plat::Value("email-1")},
                                  {"EMAIL_ADDRESS", plat::Value("ada@example.test")}};
    keepUnreadablePreferences(preferencesPath(), stored);
    net->route("POST", apiURL("players"), plat::ScriptedReply::text(200, R"({"id":"player-2"})"));
    net->route("POST", apiURL("players/player-1/on_session"),
               plat::ScriptedReply::text(200, R"({"id":"player-1"})"));
    net->route("POST", apiURL("players/email-1/on_session"),
               plat::ScriptedReply::text(200, R"({"id":"email-1"})"));
    net->route("PUT", apiURL("players/"), plat::ScriptedReply::text(200, R"({"success":true})"));
    launch();
    awayAndBack(40);

    EXPECT_TRUE(playerRequests().empty()) << ::testing::PrintToString(playerRequests());
    const std::string line =
        "WARNING: RadIrivoz cannot read " + preferencesPath() +
        " now: the player kept there is not registered again, and the registration waits "
        "until the file can be read\n";
    EXPECT_NE(console.nslog().find(line), std::string::npos) << console.nslog();
    EXPECT_EQ(console.nslog().find(line), console.nslog().rfind(line)) << "said once";
    EXPECT_FALSE(plat::sim::Preferences::flushAll());
    plat::sim::Faults::reset();
    EXPECT_EQ(preferencesOnDisk(preferencesPath()), stored) << "nothing was written over the file";

    awayAndBack(40);
    EXPECT_EQ(playerRequestSet(), c.registeredOnceReadable);
    for (const auto& request : net->requests()) {
        if (request.method == "POST" && request.url.starts_with(apiURL("players"))) {
            const plat::Dictionary record = body(request);
            const plat::Value* appId = record.find("app_id");
            EXPECT_TRUE(appId && *appId == plat::Value(std::string(kAppId))) << request.url;
        }
    }
    EXPECT_EQ(RadIrivoz::currentSubscriptionState()->userId(), c.playerAfter);
    EXPECT_TRUE(plat::sim::Preferences::flushAll());
    EXPECT_TRUE(
        holds(preferencesOnDisk(preferencesPath()), {{"RV_PLAYER_ID", plat::Value(c.playerAfter)},
                                                     {"RV_EMAIL_PLAYER_ID", plat::Value("email-1")}}));
    EXPECT_EQ(console.nslog().find(line), console.nslog().rfind(line)) << "said once";
}

INSTANTIATE_TEST_SUITE_P(
    AppIds, StoredPlayerTest,
    ::testing::Values(StoredPlayerCase{"same",
                                       kAppId,
                                       {"POST players/player-1/on_session",
                                        "POST players/email-1/on_session"},
                                       "player-1"},
                      StoredPlayerCase{"another",
                                       RadIrivoz::kExampleAppId2,
                                       {"POST players", "POST players/email-1/on_session"},
                                       "player-2"}),
    [](const ::testing::TestParamInfo<StoredPlayerCase>& info) { return std::string(info.param.name); });

// The user's consent kept in the file: while it cannot be read it is no consent, and no default is written
// that would replace it once the file reads. The launch keeps to that (its start-up waited for consent), and
// the file still holds the consent for the next one; the user's own answer in this launch decides.
TEST_F(UnreadablePreferencesTest, ConsentThatCannotBeReadIsNotGivenForTheLaunchAndStaysStored) {
    const plat::Dictionary stored{{"GDPR_CONSENT_GRANTED", plat::Value(1)},
                                  {"RV_APP_ID", plat::Value(std::string(kAppId))},
                                  {"RV_PLAYER_ID", plat::Value("player-1")}};
    keepUnreadablePreferences(preferencesPath(), stored);
    net->route("POST", apiURL("players"), plat::ScriptedReply::text(200, R"({"id":"player-2"})"));
    net->route("POST", apiURL("players/player-1/on_session"),
               plat::ScriptedReply::text(200, R"({"id":"player-1"})"));
    launch({{"RadIrivoz_require_privacy_consent", plat::Value(true)}});

    EXPECT_TRUE(RadIrivoz::requiresUserPrivacyConsent());
    EXPECT_TRUE(playerRequests().empty()) << ::testing::PrintToString(playerRequests());
    const std::string line = "WARNING: RadIrivoz cannot read the privacy consent (GDPR_CONSENT_GRANTED in " +
                             preferencesPath() + ") now; it is taken as not given for this launch\n";
    EXPECT_NE(console.nslog().find(line), std::string::npos) << console.nslog();

    plat::sim::Faults::reset();
    EXPECT_TRUE(RadIrivoz::requiresUserPrivacyConsent()) << "for the rest of the launch";
    awayAndBack(40);
    EXPECT_TRUE(playerRequests().empty()) << ::testing::PrintToString(playerRequests());
    EXPECT_TRUE(plat::sim::Preferences::flushAll());
    EXPECT_TRUE(holds(preferencesOnDisk(preferencesPath()), stored));
    EXPECT_EQ(console.nslog().find(line), console.nslog().rfind(line)) << "said once";

    RadIrivoz::consentGranted(true);
    EXPECT_FALSE(RadIrivoz::requiresUserPrivacyConsent());
}

// A launch that leaves the application identifier to the stored one (none given, none in the Info.plist)
// cannot know it while the file cannot be read: it says so, naming the file, instead of calling it never set,
// and the client does not start. The identifier stays stored for the next launch.
TEST_F(UnreadablePreferencesTest, AStoredIdentifierThatCannotBeReadIsNotCalledNeverSet) {
    const plat::Dictionary stored{{"RV_APP_ID", plat::Value(std::string(kAppId))}};
    keepUnreadablePreferences(preferencesPath(), stored);
    boot("12.4");
    RadIrivoz::initWithLaunchOptions(plat::Value(), std::nullopt, nullptr, nullptr, {});
    Virtual::runUntilIdle();

    EXPECT_EQ(console.nslog().find("AppId never set"), std::string::npos) << console.nslog();
    EXPECT_NE(console.nslog().find(
                  "WARNING: RadIrivoz cannot read the stored application identifier (RV_APP_ID in " +
                  preferencesPath() + ") now; the client does not start in this launch\n"),
              std::string::npos)
        << console.nslog();
    EXPECT_FALSE(RadIrivoz::app_id());
    EXPECT_TRUE(plat::sim::Notifications::authorizationRequests().empty());
    plat::sim::Faults::reset();
    EXPECT_TRUE(plat::sim::Preferences::flushAll());
    EXPECT_TRUE(holds(preferencesOnDisk(preferencesPath()), stored));
}

// Foreground time measured while the file cannot be read is kept apart, not written over the stored time:
// once the file reads, the two add up.
TEST_F(UnreadablePreferencesTest, FocusTimeMeasuredMeanwhileIsAddedToTheStoredTime) {
    keepUnreadablePreferences(preferencesPath(), {{"RV_UNSENT_ACTIVE_TIME", plat::Value(12.0)}});
    boot("12.4");
    setDelegate(makeDelegateClass("UnreadableFocusDelegate", {}));
    ASSERT_TRUE(RadIrivoz::initAppId(std::string(kAppId), defaults(), {}));
    plat::sim::App::becomeActive();
    Virtual::advanceBy(10);
    plat::sim::App::resignActive();
    Virtual::runUntilIdle();
    EXPECT_FALSE(plat::sim::Preferences::flushAll());

    plat::sim::Faults::reset();
    EXPECT_TRUE(plat::sim::Preferences::flushAll());
    EXPECT_TRUE(holds(preferencesOnDisk(preferencesPath()), {{"RV_UNSENT_ACTIVE_TIME", plat::Value(12.0)}}))
        << "nothing was written over the stored time";
    plat::sim::App::becomeActive();
    Virtual::advanceBy(5);
    plat::sim::App::resignActive();
    Virtual::runUntilIdle();
    const plat::Dictionary after = preferencesOnDisk(preferencesPath());
    const plat::Value* unsent = after.find("RV_UNSENT_ACTIVE_TIME");
    ASSERT_TRUE(unsent) << plat::Value(after).description();
    EXPECT_DOUBLE_EQ(unsent->doubleValue(), 12.0 + 10.5 + 5.5);
}

// The choice of where launch URLs open, kept in the file: start-up and the first launch URL keep the default
// only where no choice is stored, not over one that cannot be read now.
TEST_F(UnreadablePreferencesTest, ALaunchURLChoiceThatCannotBeReadIsNotReplacedByTheDefault) {
    const plat::Dictionary stored{{"RADIRIVOZ_INAPP_LAUNCH_URL", plat::Value(false)}};
    keepUnreadablePreferences(preferencesPath(), stored);
    boot("12.4");
    start({{kOSSettingsKeyAutoPrompt, plat::Value(false)}});
    RadIrivozHelper::displayWebView(*plat::URL::parse("https://www.example.test/news"));
    Virtual::runUntilIdle();

    plat::sim::Faults::reset();
    EXPECT_TRUE(plat::sim::Preferences::flushAll());
    EXPECT_TRUE(holds(preferencesOnDisk(preferencesPath()), stored));
}

// The list of downloaded media kept in the file: a download while it cannot be read does not replace the list
// with its one name, and once the file reads, the next one is added to the list.
TEST_F(UnreadablePreferencesTest, AMediaDownloadDoesNotReplaceAListThatCannotBeRead) {
    const plat::Dictionary stored{{"CACHED_MEDIA", plat::Value(plat::Array{plat::Value("earlier.png")})}};
    keepUnreadablePreferences(preferencesPath(), stored);
    boot("12.4");
    const std::string url = "https://www.example.test/media/img.png";
    net->route("GET", url, plat::ScriptedReply::text(200, "png", "image/png"));
    const auto meanwhile = RadIrivozHelper::downloadMediaAndSaveInBundle(url);
    Virtual::runUntilIdle();
    ASSERT_TRUE(meanwhile);

    plat::sim::Faults::reset();
    EXPECT_TRUE(plat::sim::Preferences::flushAll());
    EXPECT_TRUE(holds(preferencesOnDisk(preferencesPath()), stored));
    const auto after = RadIrivozHelper::downloadMediaAndSaveInBundle(url);
    Virtual::runUntilIdle();
    ASSERT_TRUE(after);
    EXPECT_TRUE(
        holds(preferencesOnDisk(preferencesPath()),
              {{"CACHED_MEDIA", plat::Value(plat::Array{plat::Value("earlier.png"), plat::Value(*after)})}}));
}

// Start-up run again in the launch, once the file reads, with another identifier: the player kept under the
// stored one is dropped, and the identifier the first run could not compare does not come back over the
// second's to be stored with the new player.
TEST_F(UnreadablePreferencesTest, AStartUpOnceTheFileReadsDecidesTheIdentifierOverAnEarlierUncheckedOne) {
    keepUnreadablePreferences(preferencesPath(), {{"RV_APP_ID", plat::Value(std::string(kAppId))},
                                                  {"RV_PLAYER_ID", plat::Value("player-1")}});
    boot("12.4");
    ASSERT_TRUE(RadIrivoz::initAppId(std::string(kAppId), defaults(), {}));
    plat::sim::Faults::reset();
    ASSERT_TRUE(RadIrivoz::initAppId(std::string(RadIrivoz::kExampleAppId2), defaults(), {}));
    net->route("POST", apiURL("players"), plat::ScriptedReply::text(200, R"({"id":"player-2"})"));
    RadIrivoz::registerUser();
    Virtual::runUntilIdle();

    EXPECT_EQ(playerRequests(), std::vector<std::string>{"POST players"});
    EXPECT_TRUE(plat::sim::Preferences::flushAll());
    EXPECT_TRUE(holds(preferencesOnDisk(preferencesPath()),
                      {{"RV_APP_ID", plat::Value(std::string(RadIrivoz::kExampleAppId2))},
                       {"RV_PLAYER_ID", plat::Value("player-2")}}));
}

} // namespace
