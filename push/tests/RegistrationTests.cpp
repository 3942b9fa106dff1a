// Player registration on the simulated device: the first launch from the prompt to the stored player id,
// the session window, failures of the service and of the device's push registrar, and the token and
// notification-types updates between sessions.

#include "push/tests/PushDeviceSupport.hpp"

#include "push/RadIrivozNotificationSettings.hpp"

namespace {

using namespace push::test;
using plat::Virtual;
using radirivoz_test::kAppId;

const plat::Data kToken{0xDE, 0xAD, 0xBE, 0xEF};

// Fixture for every test below. firstLaunch() leaves the session running with the prompt already
// answered, so a test only has to route the player replies it expects before calling it.
class RegistrationTest : public PushDeviceTest {
protected:
    // A first launch as the shell runs it: start-up without prompting, then the prompt, which the user
    // answers after a second; the registrar hands out the token at once.
    void firstLaunch(bool granted = true, const plat::Dictionary& stored = {}) {
        // The device runs the OS version "12.4". The first registration reports it as device_os.
        boot("12.4");
        // Seeds stored values after boot and before start(), so the launch reads them as state
        // left by an earlier run.
        for (const auto& [key, value] : stored) {
            defaults().set(key, value);
        }
        setDelegate(makeDelegateClass("RegistrationAppDelegate", {"applicationDidBecomeActive:"}));
        // Because the token is handed out at once, registration never has to wait for the
        // registrar in these launches.
        plat::sim::Device::autoRegister(kToken);
        // The user's answer comes 1 s after the prompt; the advanceBy(2) below covers that delay.
        plat::sim::Notifications::answerAuthorization(granted, std::nullopt, 1.0);
        // The app-level GET gets an empty object, so start-up never stalls on it.
        net->route("GET", apiURL("apps/"), plat::ScriptedReply::text(200, "{}"));
        start();
        // The callback only records the answer; `answer` stays empty if the prompt is never
        // answered.
        RadIrivoz::promptForPushNotificationsWithUserResponse([this](bool accepted) { answer = accepted; });
        // Runs everything start() queued before virtual time moves, then 2 s pass: the 1 s answer
        // delay plus margin.
        Virtual::runUntilIdle();
        Virtual::advanceBy(2);
    }

    // Set only by the prompt callback in firstLaunch.
    std::optional<bool> answer;
};

TEST_F(RegistrationTest, AFirstLaunchCreatesOnePlayerWithTheTokenAndStoresItsId) {
    net->route("POST", apiURL("players"), plat::ScriptedReply::text(200, R"({"id":"player-1"})"));
    firstLaunch();
    // A minute of virtual time gives any follow-up or repeated request the chance to appear before
    // the check below.
    Virtual::advanceBy(60);

    EXPECT_EQ(answer, true);
    EXPECT_NE(console.nslog().find("INFO: Device Registered with Apple: deadbeef"), std::string::npos);
    EXPECT_NE(console.nslog().find("INFO: Device Registered with RadIrivoz: player-1"), std::string::npos);
    // Exactly one request: the create. No on_session and no repeat within the 60 s.
    ASSERT_EQ(playerRequests(), std::vector<std::string>{"POST players"}) << "nothing more within 60 s";
    const plat::Dictionary record = body(sent("POST", "players").at(0));
    // The comparison is between vectors, so both the set of keys and the order keys() yields them
    // in must match.
    EXPECT_EQ(record.keys(),
              (std::vector<std::string>{"app_id", "device_os", "timezone", "device_type", "ad_id", "sdk",
                                        "device_model", "game_version", "net_type", "sdk_type", "ios_bundle",
                                        "language", "notification_types", "identifier"}));
    EXPECT_EQ(*record.find("app_id"), plat::Value(kAppId));
    EXPECT_EQ(*record.find("device_type"), plat::Value(0));
    // The test expects the SDK version text "020809" exactly, leading zero included.
    EXPECT_EQ(*record.find("sdk"), plat::Value("020809"));
    EXPECT_EQ(*record.find("sdk_type"), plat::Value("native"));
    EXPECT_EQ(*record.find("ios_bundle"), plat::Value("test.example.portal"));
    EXPECT_EQ(*record.find("game_version"), plat::Value("7"));
    EXPECT_EQ(*record.find("device_os"), plat::Value("12.4"));
    EXPECT_EQ(*record.find("identifier"), plat::Value("deadbeef"));
    // With permission granted the test expects 15 here. Compare -2 after setSubscription(false)
    // below.
    EXPECT_EQ(*record.find("notification_types"), plat::Value(15));
    EXPECT_EQ(defaults().string("RV_PLAYER_ID"), "player-1");
    EXPECT_EQ(defaults().string("RV_DEVICE_TOKEN"), "deadbeef");
    EXPECT_EQ(RadIrivoz::getPermissionSubscriptionState()->subscriptionStatus()->userId(), "player-1");
    // A session end time is written during the launch. Later tests rewind it to step in and out of
    // the session window.
    EXPECT_GT(defaults().doubleValue("RV_LAST_CLOSED_TIME"), 0);
}

TEST_F(RegistrationTest, AWrapperNamesItsSdkTypeForTheFirstRegistration) {
    net->route("POST", apiURL("players"), plat::ScriptedReply::text(200, R"({"id":"player-1"})"));
    // The wrapper type is static state. It is put back to "native" right after the launch so that
    // later tests see the default; the record was already sent by then.
    RadIrivoz::setMSDKType("unity");
    firstLaunch();
    RadIrivoz::setMSDKType("native");
    const plat::Dictionary record = body(sent("POST", "players").at(0));
    EXPECT_EQ(*record.find("sdk_type"), plat::Value("unity"));
    EXPECT_FALSE(record.contains("carrier")) << "the simulated device has no telephony";
}

TEST_F(RegistrationTest, AReplyWithoutAStringIdStoresNothing) {
    // Four replies with no usable id: a numeric id, no id at all, an array, and an empty string.
    for (const char* reply : {R"({"id":17})", R"({"success":true})", R"([])", R"({"id":""})"}) {
        SCOPED_TRACE(reply);
        // Each pass starts with no player. Removing the close time matters too: a recent close
        // would put registerUser inside the session window, nothing would be sent, and the checks
        // would pass without the reply ever being read.
        RadIrivoz::clearStatics();
        defaults().remove("RV_PLAYER_ID");
        defaults().remove("RV_LAST_CLOSED_TIME");
        net->route("POST", apiURL("players"), plat::ScriptedReply::text(200, reply));
        // The first pass runs the whole launch. Once the delegate is set, later passes only
        // re-register.
        if (!delegate) {
            firstLaunch();
        } else {
            RadIrivoz::registerUser();
            Virtual::runUntilIdle();
        }
        EXPECT_FALSE(defaults().object("RV_PLAYER_ID"));
        EXPECT_FALSE(RadIrivoz::currentSubscriptionState()->userId());
    }
}

// An empty stored id is no player: every request would be refused for it, so the launch creates one instead.
TEST_F(RegistrationTest, AnEmptyStoredPlayerIdIsNoneAndTheLaunchCreatesAPlayer) {
    net->route("POST", apiURL("players"), plat::ScriptedReply::text(200, R"({"id":"player-1"})"));
    // Both the push id and the e-mail player id are stored as empty text. Both must be read as
    // absent.
    firstLaunch(true, {{"RV_PLAYER_ID", plat::Value("")}, {"RV_EMAIL_PLAYER_ID", plat::Value("")}});
    EXPECT_EQ(playerRequests(), std::vector<std::string>{"POST players"});
    EXPECT_EQ(defaults().string("RV_PLAYER_ID"), "player-1");
    EXPECT_EQ(RadIrivoz::currentSubscriptionState()->userId(), "player-1");
    // The empty e-mail id is set aside as well, so no e-mail player exists after the launch.
    EXPECT_FALSE(RadIrivoz::currentEmailSubscriptionState()->emailUserId());
    EXPECT_NE(console.nslog().find("set aside an empty stored player id (RV_PLAYER_ID in " +
                                   defaults().filePath() + ")"),
              std::string::npos)
        << console.nslog();
}

// A stored id no push service gives (megabytes of text) is no player either.
TEST_F(RegistrationTest, ADamagedStoredPlayerIdIsNoneAndTheLaunchCreatesAPlayer) {
    net->route("POST", apiURL("players"), plat::ScriptedReply::text(200, R"({"id":"player-1"})"));
    // 2 << 20 is 2,097,152 bytes of 'x', far beyond the 128-byte limit enforced on replies below.
    firstLaunch(true, {{"RV_PLAYER_ID", plat::Value(std::string(2 << 20, 'x'))}});
    // The line names the file that holds the id, so whoever reads it can find what was lost.
    EXPECT_TRUE(defaults().filePath().ends_with("/Library/Preferences/" + defaults().domainName() + ".plist"))
        << defaults().filePath();
    EXPECT_EQ(playerRequests(), std::vector<std::string>{"POST players"});
    EXPECT_EQ(defaults().string("RV_PLAYER_ID"), "player-1");
    EXPECT_NE(console.nslog().find("set aside a damaged stored player id (RV_PLAYER_ID in " +
                                   defaults().filePath() + ")"),
              std::string::npos)
        << console.nslog();
}

// A stored id of another type (a number, a list) is no player either: read as its text it would name a player
// the service does not know, and every request about it would be refused for good. The e-mail player id too.
TEST_F(RegistrationTest, APlayerIdStoredAsAnotherTypeIsDamageAndTheLaunchCreatesAPlayer) {
    net->route("POST", apiURL("players"), plat::ScriptedReply::text(200, R"({"id":"player-1"})"));
    // The stored app id matches, so the player cannot be dropped for belonging to another
    // application. Only the wrong value types are under test here.
    firstLaunch(true, {{"RV_APP_ID", plat::Value(std::string(kAppId))},
                       {"RV_PLAYER_ID", plat::Value(123)},
                       {"RV_EMAIL_PLAYER_ID", plat::Value(plat::Array{plat::Value("email-1")})}});
    EXPECT_EQ(playerRequests(), std::vector<std::string>{"POST players"});
    EXPECT_EQ(defaults().string("RV_PLAYER_ID"), "player-1");
    EXPECT_FALSE(RadIrivoz::currentEmailSubscriptionState()->emailUserId());
    // Each wrongly typed id gets its own log line, ending in "no text".
    for (const char* key : {"RV_PLAYER_ID", "RV_EMAIL_PLAYER_ID"}) {
        EXPECT_NE(console.nslog().find("set aside a damaged stored player id (" + std::string(key) + " in " +
                                       defaults().filePath() + "): no text"),
                  std::string::npos)
            << key << "\n"
            << console.nslog();
    }
}

// The service's answer is checked as a stored id is: an id no stored player may have (longer than 128 bytes,
// control bytes) is a failed registration, not a player that every later launch would refuse and make anew.
TEST_F(RegistrationTest, AReplyWithAnIdNoStoredPlayerMayHaveIsAFailedRegistration) {
    // 129 bytes, one past the 128-byte limit named in the expected error.
    const std::string tooLong(129, 'p');
    // Raw strings assemble the JSON reply {"id":"ppp…"} around the 129-byte id.
    net->route("POST", apiURL("players"), plat::ScriptedReply::text(200, R"({"id":")" + tooLong + R"("})"));
    firstLaunch();
    EXPECT_EQ(playerRequests(), std::vector<std::string>{"POST players"});
    EXPECT_FALSE(defaults().object("RV_PLAYER_ID"));
    EXPECT_FALSE(RadIrivoz::currentSubscriptionState()->userId());
    EXPECT_NE(console.nslog().find("ERROR: Encountered error during push registration with RadIrivoz: "),
              std::string::npos)
        << console.nslog();
    EXPECT_NE(console.nslog().find("longer than 128 bytes"), std::string::npos) << console.nslog();

    // A control byte in it is no id either; the next registration runs at once and stores a sound one.
    net->route("POST", apiURL("players"), plat::ScriptedReply::text(200, R"({"id":"pla\u0001yer"})"));
    // Clearing the log makes playerRequests() show only what the next registration sends.
    net->clearRequests();
    // Called without rewinding the close time. The failed registration left no player, so this one
    // is sent at once anyway.
    RadIrivoz::registerUser();
    Virtual::runUntilIdle();
    EXPECT_EQ(playerRequests(), std::vector<std::string>{"POST players"});
    EXPECT_FALSE(defaults().object("RV_PLAYER_ID"));

    net->route("POST", apiURL("players"), plat::ScriptedReply::text(200, R"({"id":"player-1"})"));
    net->clearRequests();
    RadIrivoz::registerUser();
    Virtual::runUntilIdle();
    EXPECT_EQ(playerRequests(), std::vector<std::string>{"POST players"});
    EXPECT_EQ(defaults().string("RV_PLAYER_ID"), "player-1");
}

// The application identifier stored beside the player says which application the player belongs to. One
// that is gone or damaged says nothing of the kind: the player is kept with a line, and the identifier written
// anew. A sound one of another application drops the player, with a line too.
TEST_F(RegistrationTest, ADamagedStoredAppIdKeepsThePlayerAndAnotherOneDropsIt) {
    // storedAppId is absent to mean the key is removed. kept is whether RV_PLAYER_ID must survive
    // initAppId. line is the start of the expected log line, completed with the defaults file path
    // and ")".
    struct Case {
        std::optional<plat::Value> storedAppId;
        bool kept;
        const char* line;
    };
    // Three damaged cases (missing, text with control bytes, a number) keep the player. The one
    // well-formed id of another application drops it.
    const Case cases[] = {
        {std::nullopt, true, "set aside a damaged stored application identifier (RV_APP_ID in "},
        {plat::Value("c4a1e2d3-0b5f-11e7-9a3c-\x01\x02"), true,
         "set aside a damaged stored application identifier (RV_APP_ID in "},
        {plat::Value(17), true, "set aside a damaged stored application identifier (RV_APP_ID in "},
        {plat::Value("9d3f0a12-4c7e-11e6-8b21-3e5a7c9d1f40"), false,
         "dropped the stored player id (RV_PLAYER_ID in "},
    };
    // One boot serves every case. Each pass rewrites the stored values and calls initAppId again
    // instead of launching.
    boot("12.4");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.storedAppId ? c.storedAppId->description() : "none");
        defaults().set("RV_PLAYER_ID", plat::Value("player-1"));
        if (c.storedAppId) {
            defaults().set("RV_APP_ID", *c.storedAppId);
        } else {
            defaults().remove("RV_APP_ID");
        }
        // The log only grows, so the search starts at this offset; a line from an earlier case
        // cannot satisfy a later one.
        const size_t before = console.nslog().size();
        ASSERT_TRUE(RadIrivoz::initAppId(std::string(kAppId), defaults(), {}));
        // In every case, kept or dropped, the current app id is written back.
        EXPECT_EQ(defaults().string("RV_APP_ID"), std::string(kAppId));
        EXPECT_EQ(defaults().object("RV_PLAYER_ID").has_value(), c.kept);
        EXPECT_NE(console.nslog().find(std::string(c.line) + defaults().filePath() + ")", before), std::string::npos)
            << console.nslog().substr(before);
    }
}

TEST_F(RegistrationTest, WithinTheSessionWindowNothingIsSentAfterItANewSession) {
    net->route("POST", apiURL("players"), plat::ScriptedReply::text(200, R"({"id":"player-1"})"));
    firstLaunch();
    net->route("POST", apiURL("players/player-1/on_session"), plat::ScriptedReply::text(200, R"({"id":"player-1"})"));
    net->clearRequests();

    // A close 10 s ago lies inside the session window, so registerUser sends nothing.
    defaults().setDouble("RV_LAST_CLOSED_TIME", plat::Clock::now() - 10);
    RadIrivoz::registerUser();
    Virtual::runUntilIdle();
    EXPECT_TRUE(playerRequests().empty()) << "10 s since the last close";

    // A close 31 s ago lies outside it, so exactly one on_session request follows.
    defaults().setDouble("RV_LAST_CLOSED_TIME", plat::Clock::now() - 31);
    RadIrivoz::registerUser();
    Virtual::runUntilIdle();
    ASSERT_EQ(playerRequests(), std::vector<std::string>{"POST players/player-1/on_session"});
    const plat::Dictionary record = body(sent("POST", "players/player-1/on_session").at(0));
    // Unlike the creating record, on_session carries neither sdk_type nor ios_bundle; the token
    // identifier is still sent.
    EXPECT_FALSE(record.contains("sdk_type"));
    EXPECT_FALSE(record.contains("ios_bundle"));
    EXPECT_EQ(*record.find("identifier"), plat::Value("deadbeef"));
}

// The stored end of the last session is read back as a time this device's clock wrote: one in 1970 or no
// number at all is damage, said in one line, and a new session starts. One ahead of the clock was written
// before the clock was set back: no damage, but how long ago the session ended is unknown, and waiting for
// the clock to pass it would hold back every new session until then, so a new one starts too.
TEST_F(RegistrationTest, ADamagedOrAheadSessionEndTimeStartsANewSession) {
    net->route("POST", apiURL("players"), plat::ScriptedReply::text(200, R"({"id":"player-1"})"));
    firstLaunch();
    net->route("POST", apiURL("players/player-1/on_session"), plat::ScriptedReply::text(200, R"({"id":"player-1"})"));
    const double now = plat::Clock::now();
    // Three ahead-of-clock values (about ten years ahead, a large fixed time, one second ahead)
    // count as no damage. Four others are damage: a negative time, half a second, a number stored
    // as text, and a boolean.
    const struct {
        plat::Value stored;
        bool damaged;
    } cases[] = {{plat::Value(now + 10 * 366 * 86400.0), false},
                 {plat::Value(4102444800.0), false},
                 {plat::Value(now + 1), false},
                 {plat::Value(-5.0), true},
                 {plat::Value(0.5), true},
                 {plat::Value("1e300"), true},
                 {plat::Value(true), true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored.description());
        defaults().set("RV_LAST_CLOSED_TIME", c.stored);
        net->clearRequests();
        const size_t before = console.nslog().size();
        RadIrivoz::registerUser();
        Virtual::runUntilIdle();
        // Every case, damaged or not, starts a new session with one on_session request.
        EXPECT_EQ(playerRequests(), std::vector<std::string>{"POST players/player-1/on_session"});
        EXPECT_EQ(
            console.nslog().find("set aside a damaged stored session end time (RV_LAST_CLOSED_TIME in " +
                                     defaults().filePath() + "): ",
                                 before) != std::string::npos,
            c.damaged)
            << console.nslog().substr(before);
        // After each pass the stored end is close to now again, so the next case starts from a
        // sound value.
        EXPECT_NEAR(defaults().doubleValue("RV_LAST_CLOSED_TIME"), plat::Clock::now(), 1.0);
    }
}

TEST_F(RegistrationTest, WhileTheTokenIsAwaitedRegistrationWaitsTheRegistrationDelay) {
    boot("12.4");
    setDelegate(makeDelegateClass("WaitingAppDelegate", {}));
    // Token requests stay unanswered, so the SDK stays waiting for the registrar for the whole
    // test.
    plat::sim::Device::holdRegistrations();
    // Permission is already granted, so start() asks for a token without prompting.
    plat::sim::Notifications::setAuthorizationStatus(plat::UNAuthorizationStatus::authorized);
    net->route("POST", apiURL("players"), plat::ScriptedReply::text(200, R"({"id":"player-1"})"));
    start();
    Virtual::runUntilIdle();
    ASSERT_TRUE(RadIrivoz::waitingForApnsResponse());
    // Whatever start() itself sent is cleared; only the delayed registration is checked below.
    net->clearRequests();

    // Worked timeline: registerUser runs at t=10 s. Nothing has been sent by t=39 s; the create
    // has been sent by t=40.5 s, about 30 s after the call.
    Virtual::advanceBy(10);
    RadIrivoz::registerUser();
    Virtual::runUntilIdle();
    EXPECT_TRUE(playerRequests().empty());
    Virtual::advanceBy(29);
    EXPECT_TRUE(playerRequests().empty());
    Virtual::advanceBy(1.5);
    EXPECT_EQ(playerRequests(), std::vector<std::string>{"POST players"}) << "retried 30 s later";
}

TEST_F(RegistrationTest, AFailedRegistrationKeepsTheIdAndTheNextOneRunsAtOnce) {
    net->route("POST", apiURL("players"), plat::ScriptedReply::text(200, R"({"id":"player-1"})"));
    firstLaunch();
    // Every on_session attempt is answered with 503.
    net->route("POST", apiURL("players/player-1/on_session"), plat::ScriptedReply::text(503, "{}"));
    net->clearRequests();

    // Rewinding the close past the window makes this registerUser send at once.
    defaults().setDouble("RV_LAST_CLOSED_TIME", plat::Clock::now() - 31);
    RadIrivoz::registerUser();
    Virtual::runUntilIdle();
    // The 61 s of virtual time let the transport retry after the first attempt.
    Virtual::advanceBy(61); // the transport's two re-attempts
    // Three sends: the first attempt plus two re-attempts. After that the registration counts as
    // failed.
    EXPECT_EQ(sent("POST", "players/player-1/on_session").size(), 3u);
    EXPECT_NE(console.nslog().find("ERROR: Encountered error during push registration with RadIrivoz: "),
              std::string::npos);
    // A failed session update must not cost the stored player.
    EXPECT_EQ(defaults().string("RV_PLAYER_ID"), "player-1");

    net->route("POST", apiURL("players/player-1/on_session"), plat::ScriptedReply::text(200, R"({"id":"player-1"})"));
    net->clearRequests();
    // The close time was not rewound and this call is inside the window. The failure marked the
    // next registration high priority, so it is sent anyway.
    RadIrivoz::registerUser();
    Virtual::runUntilIdle();
    EXPECT_EQ(playerRequests(), std::vector<std::string>{"POST players/player-1/on_session"})
        << "high priority: inside the session window all the same";
}

TEST_F(RegistrationTest, AFailingEmailRequestDoesNotCostTheCreatedPushPlayer) {
    // An e-mail player exists before the launch, so the launch also sends an on_session for it.
    // That request is refused with 400.
    defaults().set("RV_EMAIL_PLAYER_ID", plat::Value("email-1"));
    net->route("POST", apiURL("players"), plat::ScriptedReply::text(200, R"({"id":"player-1"})"));
    net->route("POST", apiURL("players/email-1/on_session"), plat::ScriptedReply::text(400, R"({"errors":["no"]})"));
    firstLaunch();

    const auto emailRecords = sent("POST", "players/email-1/on_session");
    ASSERT_EQ(emailRecords.size(), 1u);
    const plat::Dictionary emailRecord = body(emailRecords[0]);
    // The e-mail record carries its own device type and no push token.
    EXPECT_EQ(*emailRecord.find("device_type"), plat::Value(11));
    EXPECT_FALSE(emailRecord.contains("identifier"));
    EXPECT_EQ(defaults().string("RV_PLAYER_ID"), "player-1");
    EXPECT_EQ(RadIrivoz::currentSubscriptionState()->userId(), "player-1");
    EXPECT_NE(console.nslog().find("ERROR: Encountered error during email registration with RadIrivoz: "),
              std::string::npos);

    // The next launch does not create another player.
    net->clearRequests();
    RadIrivoz::registerUser();
    Virtual::runUntilIdle();
    // The push id survived, so this registration updates the existing player instead of creating a
    // second one.
    EXPECT_TRUE(sent("POST", "players").empty());
}

TEST_F(RegistrationTest, AnEmailPlayerDueForAuthWaitsForItsCode) {
    defaults().set("RV_EMAIL_PLAYER_ID", plat::Value("email-1"));
    // Requires e-mail auth. The e-mail player's on_session is held back until an auth code is set.
    defaults().set("RV_REQUIRE_EMAIL_AUTH", plat::Value(true));
    net->route("POST", apiURL("players"), plat::ScriptedReply::text(200, R"({"id":"player-1"})"));
    firstLaunch();
    EXPECT_TRUE(sent("POST", "players/email-1/on_session").empty());

    RadIrivoz::currentEmailSubscriptionState()->setEmailAuthCode("hash-1");
    net->route("POST", apiURL("players/"), plat::ScriptedReply::text(200, R"({"id":"email-2"})"));
    // High priority lets this registration bypass the session window, which the first launch has
    // just opened.
    RadIrivoz::setNextRegistrationHighPriority(true);
    RadIrivoz::registerUser();
    Virtual::runUntilIdle();
    const auto emailRecords = sent("POST", "players/email-1/on_session");
    ASSERT_EQ(emailRecords.size(), 1u);
    EXPECT_EQ(*body(emailRecords[0]).find("email_auth_hash"), plat::Value("hash-1"));
    // The id in the e-mail reply replaces the stored e-mail player id.
    EXPECT_EQ(defaults().string("RV_EMAIL_PLAYER_ID"), "email-2");
}

TEST_F(RegistrationTest, AnotherEmailPlayerInTheReplyIsLinkedToThePushPlayerOnlyWithAHash) {
    struct Case {
        std::optional<std::string> hash;
        bool linked;
    };
    boot("12.4");
    // No launch here. Ids are set directly on the subscription states, and only registerUser's
    // effect is checked.
    ASSERT_TRUE(RadIrivoz::initAppId(std::string(radirivoz_test::kAppId), defaults(), {}));
    for (const Case& c : {Case{std::string("hash-1"), true}, Case{std::nullopt, false}}) {
        SCOPED_TRACE(c.hash.value_or("no hash"));
        RadIrivoz::currentSubscriptionState()->setUserId(std::string("player-1"));
        auto email = RadIrivoz::currentEmailSubscriptionState();
        email->setEmailUserId(std::string("email-1"));
        email->setEmailAddress(std::string("user@example.test"));
        email->setEmailAuthCode(c.hash);
        // The empty method and path give every request a default success reply, so unmatched
        // requests such as the PUT linking the players get an answer.
        net->route("", apiURL(""), plat::ScriptedReply::text(200, R"({"success":true})"));
        net->route("POST", apiURL("players/player-1/on_session"), plat::ScriptedReply::text(200, R"({"id":"player-1"})"));
        net->route("POST", apiURL("players/email-1/on_session"), plat::ScriptedReply::text(200, R"({"id":"email-2"})"));
        net->clearRequests();
        // Forces each pass past the session window the previous pass opened.
        RadIrivoz::setNextRegistrationHighPriority(true);
        RadIrivoz::registerUser();
        Virtual::runUntilIdle();
        // In both cases the reply's id replaces the e-mail user id.
        EXPECT_EQ(email->emailUserId(), "email-2");
        std::vector<plat::Dictionary> links;
        // Only PUTs that carry parent_player_id count as links; other updates to the push player
        // are ignored.
        for (const auto& request : sent("PUT", "players/player-1")) {
            if (plat::Dictionary put = body(request); put.contains("parent_player_id")) {
                links.push_back(std::move(put));
            }
        }
        ASSERT_EQ(links.size(), c.linked ? 1u : 0u);
        if (c.linked) {
            const plat::Value link(links.front());
            EXPECT_EQ(link["parent_player_id"], plat::Value("email-2"));
            EXPECT_EQ(link["email_auth_hash"], plat::Value("hash-1"));
            EXPECT_EQ(link["email"], plat::Value("user@example.test"));
        }
    }
}

// One registrar failure. name names the instance, code and description make up the injected error,
// status is the expected notification types, and line is the expected log text.
struct ApnsFailureCase {
    const char* name;
    int64_t code;
    const char* description;
    int32_t status;
    const char* line;
};

// Reuses the registration fixture and adds the parameter.
class ApnsFailureTest : public RegistrationTest, public ::testing::WithParamInterface<ApnsFailureCase> {};

TEST_P(ApnsFailureTest, ARegistrarErrorBecomesTheNotificationTypesOfThePlayer) {
    const ApnsFailureCase& c = GetParam();
    // A stored app id and player let start() use the existing player; the failure then reaches the
    // service as a PUT to that player.
    defaults().set("RV_APP_ID", plat::Value(kAppId));
    defaults().set("RV_PLAYER_ID", plat::Value("player-1"));
    boot("12.4");
    setDelegate(makeDelegateClass("FailingAppDelegate", {}));
    plat::sim::Notifications::setAuthorizationStatus(plat::UNAuthorizationStatus::authorized);
    // Every token request fails with this error.
    plat::sim::Device::failRegistration("NSCocoaErrorDomain", c.code, c.description);
    // The catch-all route answers each request to the service with the same player id.
    net->route("", apiURL(""), plat::ScriptedReply::text(200, R"({"id":"player-1"})"));
    start();
    Virtual::runUntilIdle();

    EXPECT_EQ(RadIrivoz::getNotificationTypes(), c.status);
    EXPECT_NE(console.nslog().find(c.line), std::string::npos) << console.nslog();
    const auto updates = sent("PUT", "players/player-1");
    ASSERT_FALSE(updates.empty());
    // The last update holds exactly two keys, app_id and notification_types, with the failure
    // status.
    EXPECT_EQ(body(updates.back()),
              (plat::Dictionary{{"app_id", plat::Value(kAppId)}, {"notification_types", plat::Value(c.status)}}));
    // A failure ends the wait for the registrar just as a token would.
    EXPECT_FALSE(RadIrivoz::waitingForApnsResponse());
    // All four instances use statuses from -13 to -17, so this check runs for each of them.
    if (c.status < -9) {
        EXPECT_FALSE(RadIrivoz::registerForAPNsToken()) << "a fatal registration error is not retried";
    }
}

// Code 3000 is split by its description. The missing-entitlement text gives -13 and any other 3000
// gives -17; the simulator code 3010 gives -15 and any other code -16.
INSTANTIATE_TEST_SUITE_P(
    Registrar, ApnsFailureTest,
    ::testing::Values(
        ApnsFailureCase{"Simulator", 3010, "remote notifications are not supported", -15,
                        "ERROR: Error! iOS Simulator does not support push!"},
        ApnsFailureCase{"NoEntitlement", 3000, "no valid 'aps-environment' entitlement string found for application",
                        -13, "ERROR: ERROR! 'Push Notification' capability not turned on!"},
        ApnsFailureCase{"Other3000", 3000, "something else", -17,
                        "ERROR: ERROR! Unknown 3000 error returned from APNs when getting a push token: "},
        ApnsFailureCase{"Other", 42, "offline", -16, "ERROR: Error registering for Apple push notifications!"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RegistrationTest, ANewTokenOfAKnownPlayerIsPutOnceAndTheSameTokenNotAgain) {
    net->route("POST", apiURL("players"), plat::ScriptedReply::text(200, R"({"id":"player-1"})"));
    net->route("PUT", apiURL("players/player-1"), plat::ScriptedReply::text(200, R"({"success":true})"));
    firstLaunch();
    net->clearRequests();

    int successes = 0;
    // Passing the token already stored counts as success at once, with no reply value and no
    // request.
    RadIrivoz::updateDeviceToken("deadbeef", [&](const std::optional<plat::Value>& reply) {
        EXPECT_FALSE(reply);
        ++successes;
    }, nullptr);
    EXPECT_EQ(successes, 1);
    EXPECT_TRUE(playerRequests().empty());

    RadIrivoz::didRegisterForRemoteNotifications(plat::UIApplication::sharedApplication(),
                                                 plat::Data{0x00, 0x0A, 0xFF});
    Virtual::runUntilIdle();
    // Exactly one PUT carries the new token. It is stored as well.
    ASSERT_EQ(playerRequests(), std::vector<std::string>{"PUT players/player-1"});
    EXPECT_EQ(*body(sent("PUT", "players/player-1")[0]).find("identifier"), plat::Value("000aff"));
    EXPECT_EQ(defaults().string("RV_DEVICE_TOKEN"), "000aff");
}

TEST_F(RegistrationTest, TheSubscriptionSwitchSendsTheTypesAndHoldsPermissionChangesBackUntilAnswered) {
    net->route("POST", apiURL("players"), plat::ScriptedReply::text(200, R"({"id":"player-1"})"));
    // Each PUT is answered only after 5 s, so the update stays in flight for the checks that
    // follow.
    net->route("PUT", apiURL("players/player-1"), plat::ScriptedReply::text(200, "{}").after(5));
    firstLaunch();
    net->clearRequests();

    // Switching off stores "no" and yields -2 at once, before the request is answered.
    RadIrivoz::setSubscription(false);
    EXPECT_EQ(defaults().string("RADIRIVOZ_SUBSCRIPTION"), "no");
    EXPECT_EQ(RadIrivoz::getNotificationTypes(), -2);
    Virtual::runUntilIdle();
    ASSERT_EQ(sent("PUT", "players/player-1").size(), 1u);
    EXPECT_EQ(*body(sent("PUT", "players/player-1")[0]).find("notification_types"), plat::Value(-2));

    // A permission change while the update is on its way reaches the subscription state after the answer.
    RadIrivoz::currentPermissionState()->setAccepted(false);
    // While the update is in flight the permission change is held back. The subscription state
    // still reports accepted and marks an observer update as delayed.
    EXPECT_TRUE(RadIrivoz::currentSubscriptionState()->accpeted());
    EXPECT_TRUE(RadIrivoz::currentSubscriptionState()->delayedObserverUpdate());
    // Six seconds pass the 5 s reply, which ends the hold.
    Virtual::advanceBy(6);
    EXPECT_FALSE(RadIrivoz::shouldDelaySubscriptionSettingsUpdate());

    RadIrivoz::setSubscription(true);
    // Switching back on removes the stored key instead of storing "yes".
    EXPECT_FALSE(defaults().object("RADIRIVOZ_SUBSCRIPTION"));
}

TEST_F(RegistrationTest, PurchasesGoToThePushPlayerAndTheEmailPlayerWithItsHash) {
    boot("12.4");
    const plat::Array purchases{plat::Value(plat::Dictionary{{"sku", "gold"}, {"amount", 1.99}, {"iso", "EUR"}})};
    // Without a player the purchases are not sent.
    RadIrivoz::sendPurchases(purchases);
    Virtual::runUntilIdle();
    EXPECT_TRUE(playerRequests().empty()) << "no player yet";

    ASSERT_TRUE(RadIrivoz::initAppId(std::string(kAppId), defaults(), {}));
    RadIrivoz::currentSubscriptionState()->setUserId("player-1");
    RadIrivoz::currentEmailSubscriptionState()->setEmailUserId("email-1");
    RadIrivoz::currentEmailSubscriptionState()->setEmailAuthCode("hash-1");
    // One route answers both on_purchase paths.
    net->route("POST", apiURL("players/"), plat::ScriptedReply::text(200, R"({"success":true})"));
    RadIrivoz::sendPurchases(purchases);
    Virtual::runUntilIdle();
    const auto push = sent("POST", "players/player-1/on_purchase");
    const auto email = sent("POST", "players/email-1/on_purchase");
    ASSERT_EQ(push.size(), 1u);
    ASSERT_EQ(email.size(), 1u);
    EXPECT_EQ(*body(push[0]).find("purchases"), plat::Value(purchases));
    // The e-mail purchase carries the auth hash set on the e-mail state.
    EXPECT_EQ(*body(email[0]).find("email_auth_hash"), plat::Value("hash-1"));
}

TEST_F(RegistrationTest, IdsAvailableWaitsForThePlayerAndIsForgottenOnceATokenCameWithIt) {
    std::vector<std::pair<std::string, std::optional<std::string>>> calls;
    boot("12.4");
    RadIrivoz::IdsAvailable([&](const std::string& userId, const std::optional<std::string>& token) {
        // Every callback must arrive on the main queue.
        EXPECT_TRUE(plat::DispatchQueue::main()->isCurrent());
        calls.emplace_back(userId, token);
    });
    Virtual::runUntilIdle();
    // The callback is held back until a player exists; registering it alone calls nothing.
    EXPECT_TRUE(calls.empty()) << "no player yet";

    RadIrivoz::currentSubscriptionState()->setUserId("player-1");
    RadIrivoz::fireIdsAvailableCallback();
    Virtual::runUntilIdle();
    ASSERT_EQ(calls.size(), 1u);
    // A token cannot be passed on yet: none is set and permission is not accepted.
    EXPECT_EQ(calls[0].second, std::nullopt) << "no usable token: the permission is not granted";

    RadIrivoz::currentSubscriptionState()->setPushToken("abcd");
    RadIrivoz::currentPermissionState()->setAccepted(true);
    // Two fires, but only the first one after the token and permission are set reaches the
    // callback. It is dropped after that call.
    RadIrivoz::fireIdsAvailableCallback();
    RadIrivoz::fireIdsAvailableCallback();
    Virtual::runUntilIdle();
    ASSERT_EQ(calls.size(), 2u) << "dropped after the call that carried the token";
    EXPECT_EQ(calls[1], (std::pair<std::string, std::optional<std::string>>{"player-1", "abcd"}));
}

TEST_F(RegistrationTest, TheBackgroundModeRegistersForATokenBeforeTheUserAcceptsAndOnlyOnce) {
    // The Info dictionary declares the remote-notification background mode, which allows a token
    // request before any prompt.
    boot("12.4", plat::Dictionary{{"UIBackgroundModes", plat::Value(plat::Array{plat::Value("remote-notification")})}});
    plat::sim::Device::holdRegistrations();
    // Both calls report true. With registrations held, the second one finds a request already
    // pending.
    EXPECT_TRUE(RadIrivoz::registerForAPNsToken());
    EXPECT_TRUE(RadIrivoz::registerForAPNsToken());
    Virtual::runUntilIdle();
    // The registrar saw only one request while the first was unanswered.
    EXPECT_EQ(plat::sim::Device::registrar()->requestCount(), 1u) << "fired once while the answer is awaited";
}

TEST_F(RegistrationTest, WithoutTheBackgroundModeOrPermissionNoTokenIsAskedFor) {
    boot("12.4");
    plat::sim::Device::holdRegistrations();
    // Neither the background mode nor permission is present, so no token is requested and the call
    // reports false.
    EXPECT_FALSE(RadIrivoz::registerForAPNsToken());
    Virtual::runUntilIdle();
    EXPECT_EQ(plat::sim::Device::registrar()->requestCount(), 0u);
}

} // namespace
