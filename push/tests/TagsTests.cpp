// Tags: merged writes sent once 5 s after the last, deletions, reads, validation; notification posting.

#include "push/RadIrivozHelper.hpp"
#include "push/tests/PushDeviceSupport.hpp"

namespace {

using namespace push::test;
using plat::Virtual;

// Boots the device in the Europe/Berlin zone with an app delegate, sets the app id, and scripts
// replies for player updates, the player read and notification posts.
class TagsTest : public PushDeviceTest {
protected:
    // withPlayer false leaves no push player id, so a test can check what waits for registration.
    void launch(bool withPlayer = true) {
        boot("12.1", {}, {}, std::string("Europe/Berlin"));
        setDelegate(makeDelegateClass("TagsAppDelegate", {}));
        // A fatal assertion in this void helper returns from launch only, so the calling test goes
        // on after a failed init.
        ASSERT_TRUE(RadIrivoz::initAppId(std::string(radirivoz_test::kAppId), defaults(), {}));
        if (withPlayer) {
            RadIrivoz::currentSubscriptionState()->setUserId(std::string("player-1"));
        }
        net->route("PUT", apiURL("players/"), plat::ScriptedReply::text(200, R"({"success":true})"));
        net->route("GET", apiURL("players/player-1"), plat::ScriptedReply::text(200, R"({"tags":{"a":"1"}})"));
        net->route("POST", apiURL("notifications"), plat::ScriptedReply::text(200, R"({"id":"n-1"})"));
        // Runs the work that launch queued before clearing, so launch's own requests never show up
        // in a test's assertions.
        Virtual::runUntilIdle();
        net->clearRequests();
    }

    // Returns the tags of the index-th PUT to player-1, or an empty Value when fewer were sent, so
    // callers can compare without checking the size first.
    plat::Value tagsSent(size_t index = 0) const {
        auto puts = sent("PUT", "players/player-1");
        return puts.size() > index ? plat::Value(body(puts[index]))["tags"] : plat::Value();
    }
};

// The delay restarts with each write: writes at 0, 1 and 2 s, nothing at 6.9 s, one PUT by 7.1 s.
TEST_F(TagsTest, WritesWithinTheDelayGoOutAsOnePutFiveSecondsAfterTheLast) {
    launch();
    int answered = 0;
    RadIrivoz::sendTag("a", plat::Value("1"), [&](const std::optional<plat::Value>&) { ++answered; });
    Virtual::advanceBy(1);
    RadIrivoz::sendTag("b", plat::Value(2));
    Virtual::advanceBy(1);
    RadIrivoz::sendTags(plat::Value(plat::Dictionary{{"a", plat::Value("3")}, {"c", plat::Value(plat::Array{})}}),
                        [&](const std::optional<plat::Value>&) { ++answered; });
    // This is 6.9 s after the first write but only 4.9 s after the last, so nothing may have gone
    // out yet.
    Virtual::advanceBy(4.9);
    EXPECT_TRUE(sent("PUT", "players/player-1").empty());
    Virtual::advanceBy(0.2);
    Virtual::runUntilIdle();
    ASSERT_EQ(sent("PUT", "players/player-1").size(), 1u);
    const plat::Dictionary put = body(sent("PUT", "players/player-1").front());
    // Merged by key: the later "a" of "3" replaces "1", and an empty array is kept as a value.
    EXPECT_EQ(plat::Value(put)["tags"],
              plat::Value(plat::Dictionary{{"a", plat::Value("3")}, {"b", plat::Value(2)}, {"c", plat::Value(plat::Array{})}}));
    EXPECT_EQ(plat::Value(put)["app_id"], plat::Value(std::string(radirivoz_test::kAppId)));
    EXPECT_TRUE(put.contains("net_type"));
    // sendTag for "b" had no block, so only two answers are expected.
    EXPECT_EQ(answered, 2) << "each write with a block is answered once, from the one reply";
    // Sending emptied the queue, so no second PUT follows.
    Virtual::advanceBy(10);
    EXPECT_EQ(sent("PUT", "players/player-1").size(), 1u);
}

// A tag without a value writes nothing: no empty "tags" goes out, alone or beside real writes, and its block
// is still answered.
TEST_F(TagsTest, ATagWithoutAValueSendsNothingAndIsStillAnswered) {
    launch();
    int answered = 0;
    RadIrivoz::sendTag("none", std::nullopt, [&](const std::optional<plat::Value>&) { ++answered; });
    // Well past the 5 s delay; the block must already have been answered even though nothing is
    // sent.
    Virtual::advanceBy(5.1);
    Virtual::runUntilIdle();
    EXPECT_TRUE(sent("PUT", "players/player-1").empty());
    EXPECT_EQ(answered, 1);

    RadIrivoz::sendTag("a", plat::Value("1"));
    // Mixed with a real write, the valueless tag adds no key, and its block is answered once the
    // PUT has gone.
    RadIrivoz::sendTag("none", std::nullopt, [&](const std::optional<plat::Value>&) { ++answered; });
    Virtual::advanceBy(5.1);
    Virtual::runUntilIdle();
    ASSERT_EQ(sent("PUT", "players/player-1").size(), 1u);
    EXPECT_EQ(tagsSent(), plat::Value(plat::Dictionary{{"a", plat::Value("1")}}));
    EXPECT_EQ(answered, 2);
}

TEST_F(TagsTest, DeletionsAreSentAsEmptyTextsEvenForTagsOnlyWaitingLocally) {
    launch();
    RadIrivoz::sendTag("waiting", plat::Value("new"));
    // The deletion replaces the waiting value "new" with an empty text, so the service gets a
    // delete rather than nothing.
    RadIrivoz::deleteTag("waiting");
    // A JSON array lists names to delete.
    RadIrivoz::deleteTagsWithJsonString(R"(["other"])");
    // With a JSON object, its keys are deleted and its values ignored: "third":1 goes out as "".
    RadIrivoz::deleteTagsWithJsonString(R"({"third":1})");
    Virtual::advanceBy(5.1);
    Virtual::runUntilIdle();
    EXPECT_EQ(tagsSent(), plat::Value(plat::Dictionary{
                              {"waiting", plat::Value("")}, {"other", plat::Value("")}, {"third", plat::Value("")}}));
}

TEST_F(TagsTest, InvalidTagsAreDroppedWholeWithTheirWarnings) {
    launch();
    struct Case {
        std::function<void()> call;
        std::vector<const char*> warnings;
    };
    const Case cases[] = {
        {[] { RadIrivoz::sendTags(plat::Value(plat::Dictionary{{"n", plat::Value(plat::Dictionary{{"x", plat::Value(1)}})}})); },
         {"sendTags Tags JSON must not contain nested objects"}},
        {[] { RadIrivoz::sendTagsWithJsonString("{not json"); },
         {"sendTags JSON Parse Error: ", "sendTags JSON Parse Error, JSON: {not json"}},
        {[] { RadIrivoz::deleteTagsWithJsonString("[oops"); },
         {"deleteTags JSON Parse Error: ", "deleteTags JSON Parse Error, JSON: [oops"}},
        {[] { RadIrivoz::postNotificationWithJsonString("nope", nullptr, nullptr); },
         {"postNotification JSON Parse Error: ", "postNotification JSON Parse Error, JSON: nope"}},
    };
    for (const Case& c : cases) {
        c.call();
        for (const char* warning : c.warnings) {
            EXPECT_NE(console.nslog().find(warning), std::string::npos) << warning;
        }
    }
    // Past the delay, still no request: every invalid call, the notification post included, was
    // dropped before queuing.
    Virtual::advanceBy(6);
    Virtual::runUntilIdle();
    EXPECT_TRUE(net->requests().empty());

    // Arrays are accepted whatever they hold.
    RadIrivoz::sendTags(plat::Value(plat::Dictionary{{"list", plat::Value(plat::Array{plat::Value(plat::Dictionary{})})}}));
    Virtual::advanceBy(5.1);
    Virtual::runUntilIdle();
    EXPECT_TRUE(tagsSent()["list"].isArray());
}

TEST_F(TagsTest, WithoutAPlayerNothingIsSentAndAnEmailPlayerWithoutItsHashIsLeftOut) {
    launch(false);
    RadIrivoz::sendTag("a", plat::Value("1"));
    Virtual::advanceBy(10);
    // The write waits and is not dropped; once the id is set, "a" goes out with "b".
    EXPECT_TRUE(net->requests().empty()) << "the tags wait for the registration";

    RadIrivoz::currentSubscriptionState()->setUserId(std::string("player-1"));
    auto email = RadIrivoz::currentEmailSubscriptionState();
    email->setEmailUserId(std::string("email-1"));
    // The e-mail player needs a hash here and has none, so its PUT is left out while the push
    // player's still goes.
    email->setRequiresEmailAuth(true);
    RadIrivoz::sendTag("b", plat::Value("2"));
    Virtual::advanceBy(5.1);
    Virtual::runUntilIdle();
    EXPECT_EQ(tagsSent(), plat::Value(plat::Dictionary{{"a", plat::Value("1")}, {"b", plat::Value("2")}}));
    EXPECT_TRUE(sent("PUT", "players/email-1").empty());

    // With the hash set, the next write reaches the e-mail player too, carrying the hash in its
    // body.
    email->setEmailAuthCode(std::string("hash-1"));
    RadIrivoz::sendTag("c", plat::Value("3"));
    Virtual::advanceBy(5.1);
    Virtual::runUntilIdle();
    ASSERT_EQ(sent("PUT", "players/email-1").size(), 1u);
    EXPECT_EQ(plat::Value(body(sent("PUT", "players/email-1").front()))["email_auth_hash"], plat::Value("hash-1"));
}

TEST_F(TagsTest, RegistrationCarriesWaitingTagsAndThenAnswersTheLastWaitingRead) {
    launch(false);
    net->route("POST", apiURL("players"), plat::ScriptedReply::text(200, R"({"id":"player-1"})"));
    int writeAnswers = 0;
    // What a write's block sees of the player it was sent with: its id, already stored.
    std::optional<std::string> idSeen;
    std::optional<std::string> storedIdSeen;
    // The block reads the id from the state and from the user defaults; both must already hold
    // player-1, so the id is stored before write blocks run.
    RadIrivoz::sendTag("a", plat::Value("1"), [&](const std::optional<plat::Value>&) {
        ++writeAnswers;
        idSeen = RadIrivoz::getPermissionSubscriptionState()->subscriptionStatus()->userId();
        storedIdSeen = defaults().string("RV_PLAYER_ID");
    });
    std::vector<std::string> reads;
    RadIrivoz::getTags([&](const std::optional<plat::Value>&) { reads.push_back("first"); });
    // Only the last waiting read is answered after registration; the first never hears back.
    RadIrivoz::getTags([&](const std::optional<plat::Value>& tags) {
        reads.push_back("second " + (tags ? tags->description() : std::string("none")));
    });
    RadIrivoz::registerUser();
    Virtual::runUntilIdle();
    ASSERT_EQ(sent("POST", "players").size(), 1u);
    EXPECT_EQ(plat::Value(body(sent("POST", "players").front()))["tags"],
              plat::Value(plat::Dictionary{{"a", plat::Value("1")}}));
    EXPECT_EQ(writeAnswers, 1);
    EXPECT_EQ(idSeen, "player-1");
    EXPECT_EQ(storedIdSeen, "player-1");
    ASSERT_EQ(reads.size(), 1u);
    // rfind at position 0 checks the answer starts with "second ".
    EXPECT_EQ(reads.front().rfind("second ", 0), 0u) << reads.front();
    Virtual::advanceBy(10);
    // The waiting tags went inside the registration POST, so no separate PUT follows.
    EXPECT_TRUE(sent("PUT", "players/player-1").empty()) << "the tags went with the registration";
}

TEST_F(TagsTest, RegistrationGivesWaitingTagsToBothPlayersAndTheirBlocksTheTagsSent) {
    launch(false);
    RadIrivoz::currentEmailSubscriptionState()->setEmailUserId(std::string("email-1"));
    net->route("POST", apiURL("players"), plat::ScriptedReply::text(200, R"({"id":"player-1"})"));
    // The e-mail player is sent its on_session POST during registration, carrying the same tags.
    net->route("POST", apiURL("players/email-1/on_session"),
               plat::ScriptedReply::text(200, R"({"id":"email-1","success":true})"));
    std::vector<plat::Value> answers;
    RadIrivoz::sendTags(plat::Value(plat::Dictionary{{"a", plat::Value("1")}, {"b", plat::Value("2")}}),
                        [&](const std::optional<plat::Value>& reply) { answers.push_back(reply.value_or(plat::Value())); });
    RadIrivoz::sendTag("c", plat::Value("3"),
                       [&](const std::optional<plat::Value>& reply) { answers.push_back(reply.value_or(plat::Value())); });
    RadIrivoz::registerUser();
    Virtual::runUntilIdle();

    const plat::Value sentTags(
        plat::Dictionary{{"a", plat::Value("1")}, {"b", plat::Value("2")}, {"c", plat::Value("3")}});
    ASSERT_EQ(sent("POST", "players").size(), 1u);
    ASSERT_EQ(sent("POST", "players/email-1/on_session").size(), 1u);
    EXPECT_EQ(plat::Value(body(sent("POST", "players").front()))["tags"], sentTags);
    EXPECT_EQ(plat::Value(body(sent("POST", "players/email-1/on_session").front()))["tags"], sentTags);
    // One answer each for the sendTags block and the sendTag block, though both went in one merged
    // send.
    ASSERT_EQ(answers.size(), 2u);
    for (const auto& answer : answers) {
        EXPECT_EQ(answer, sentTags) << "not the service's reply";
    }
}

TEST_F(TagsTest, ReadsAnswerTheTagsAndPostingSendsDatesAsText) {
    launch();
    std::optional<plat::Value> tags;
    RadIrivoz::getTags([&](const std::optional<plat::Value>& reply) { tags = reply; });
    Virtual::runUntilIdle();
    // getTags answers with the "tags" object of the scripted GET reply.
    EXPECT_EQ(tags, plat::Value(plat::Dictionary{{"a", plat::Value("1")}}));

    std::optional<plat::Value> posted;
    // 2019-05-01 12:03:09 UTC.
    RadIrivoz::postNotification(plat::Dictionary{{"contents", plat::Value(plat::Dictionary{{"en", plat::Value("x")}})},
                                                 {"send_after", plat::Value(plat::Date(1556712189))}},
                                [&](const std::optional<plat::Value>& reply) { posted = reply; });
    Virtual::runUntilIdle();
    ASSERT_EQ(sent("POST", "notifications").size(), 1u);
    const plat::Value post(body(sent("POST", "notifications").front()));
    // The date goes out as text with an offset from the Europe/Berlin zone set in launch, two
    // hours ahead of UTC at that instant.
    EXPECT_EQ(post["send_after"], plat::Value("2019-05-01T14:03:09+02:00"));
    EXPECT_EQ(post["app_id"], plat::Value(std::string(radirivoz_test::kAppId)));
    // The post's block gets the parsed reply body.
    EXPECT_EQ(posted, plat::Value(plat::Dictionary{{"id", plat::Value("n-1")}}));
}

TEST(RadIrivozTagErrors, ErrorsRenderAsJsonText) {
    // An error without user info gives a fixed JSON text.
    EXPECT_EQ(RadIrivoz::parseNSErrorAsJsonString(plat::Error("RadIrivozError", 400)),
              R"({"error": "HTTP no response error"})");
    // With a "returned" entry, that value is what gets serialized, in compact form.
    EXPECT_EQ(RadIrivoz::parseNSErrorAsJsonString(plat::Error(
                  "RadIrivozError", 400, plat::Dictionary{{"returned", plat::Value(plat::Dictionary{{"errors", plat::Value(1)}})}})),
              R"({"errors":1})");
}

} // namespace

// ---- the e-mail player, on the same device set-up ----
namespace {

using EmailTest = TagsTest;

// Its lambdas capture this, so an EmailAnswers must outlive any pending call; the tests run the
// queues before it goes out of scope.
struct EmailAnswers {
    int successes = 0;
    std::vector<plat::Error> failures;
    std::function<void()> success() {
        return [this] { ++successes; };
    }
    RIFailureBlock failure() {
        return [this](const plat::Error& error) { failures.push_back(error); };
    }
};

TEST_F(EmailTest, SettingAnAddressCreatesTheEmailPlayerThenLinksThePushPlayer) {
    launch();
    // The scripted id makes the new e-mail player email-1.
    net->route("POST", apiURL("players"), plat::ScriptedReply::text(200, R"({"id":"email-1"})"));
    EmailAnswers answers;
    RadIrivoz::setEmail("user@example.test", std::nullopt, answers.success(), answers.failure());
    Virtual::runUntilIdle();
    ASSERT_EQ(sent("POST", "players").size(), 1u);
    const plat::Value create(body(sent("POST", "players").front()));
    EXPECT_EQ(create["device_type"], plat::Value(11));
    EXPECT_EQ(create["identifier"], plat::Value("user@example.test"));
    // The create carries the push player's id.
    EXPECT_EQ(create["device_player_id"], plat::Value("player-1"));
    // After the create, the push player is updated to name the e-mail player as its parent.
    ASSERT_EQ(sent("PUT", "players/player-1").size(), 1u);
    const plat::Value link(body(sent("PUT", "players/player-1").front()));
    EXPECT_EQ(link["parent_player_id"], plat::Value("email-1"));
    EXPECT_EQ(link["email"], plat::Value("user@example.test"));
    EXPECT_EQ(answers.successes, 1);
    EXPECT_EQ(RadIrivoz::currentEmailSubscriptionState()->emailUserId(), "email-1");

    // The same address again: answered at once, nothing sent. Another one: an update of the e-mail player,
    // after which that one counts as set.
    net->clearRequests();
    // The same address is answered inside the call, with no run of the queues and no request.
    RadIrivoz::setEmail("user@example.test", std::nullopt, answers.success(), answers.failure());
    EXPECT_EQ(answers.successes, 2);
    // A different address updates the existing e-mail player with a PUT; it does not create
    // another one.
    RadIrivoz::setEmail("other@example.test", std::nullopt, answers.success(), answers.failure());
    Virtual::runUntilIdle();
    ASSERT_EQ(sent("PUT", "players/email-1").size(), 1u);
    EXPECT_EQ(plat::Value(body(sent("PUT", "players/email-1").front()))["identifier"], plat::Value("other@example.test"));
    EXPECT_EQ(answers.successes, 3);
    // The updated address now counts as set: an immediate answer and no further PUT.
    RadIrivoz::setEmail("other@example.test", std::nullopt, answers.success(), answers.failure());
    EXPECT_EQ(answers.successes, 4);
    EXPECT_EQ(sent("PUT", "players/email-1").size(), 1u);
    EXPECT_TRUE(answers.failures.empty());
}

TEST_F(EmailTest, BadInputIsAnsweredAtOnceAndAReplyWithoutIdIsAFailure) {
    launch();
    struct Case {
        const char* email;
        std::optional<std::string> hash;
        bool requiresAuth;
        const char* domain; // empty: accepted
    };
    const Case cases[] = {
        {"user@localhost", std::nullopt, false, "com.radirivoz"},
        {"no-at.example.test", std::nullopt, false, "com.radirivoz"},
        {"user@example.test", std::string(""), true, "com.radirivoz.email"},
        {"user@example.test", std::nullopt, true, "com.radirivoz.email"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.email);
        RadIrivoz::currentEmailSubscriptionState()->setRequiresEmailAuth(c.requiresAuth);
        EmailAnswers answers;
        RadIrivoz::setEmail(c.email, c.hash, answers.success(), answers.failure());
        ASSERT_EQ(answers.failures.size(), 1u);
        EXPECT_EQ(answers.failures.front().domain, c.domain);
    }
    EXPECT_NE(console.nslog().find("Invalid email (user@localhost) passed to setEmail"), std::string::npos);
    // An IP literal in brackets is valid even though localhost was refused.
    EXPECT_TRUE(RadIrivozHelper::isValidEmail("a@[10.0.0.1]"));
    EXPECT_TRUE(net->requests().empty());

    RadIrivoz::currentEmailSubscriptionState()->setRequiresEmailAuth(false);
    // A reply without an id is a failure, with its log line, even though the HTTP status is 200.
    net->route("POST", apiURL("players"), plat::ScriptedReply::text(200, R"({"success":true})"));
    EmailAnswers answers;
    RadIrivoz::setEmail("user@example.test", std::nullopt, answers.success(), answers.failure());
    Virtual::runUntilIdle();
    EXPECT_EQ(answers.failures.size(), 1u);
    EXPECT_EQ(answers.successes, 0);
    EXPECT_NE(console.nslog().find("Missing RadIrivoz Email Player ID"), std::string::npos);
}

TEST_F(EmailTest, AParkedAddressIsSetAfterRegistrationAndLogoutWorksOnce) {
    launch(false);
    // One route answers both creates, choosing the id by device_type in the body.
    net->route("POST", apiURL("players"), [](const plat::ScriptedRequest& request) {
        const bool email = plat::Value(body(request))["device_type"] == plat::Value(11);
        return plat::ScriptedReply::text(200, email ? R"({"id":"email-1"})" : R"({"id":"player-1"})");
    });
    net->route("POST", apiURL("players/player-1/email_logout"), plat::ScriptedReply::text(200, "{}"));
    EmailAnswers answers;
    RadIrivoz::setEmail("user@example.test", std::nullopt, answers.success(), answers.failure());
    Virtual::runUntilIdle();
    // With no push player, setEmail sends nothing and waits.
    EXPECT_TRUE(net->requests().empty()) << "parked until there is a push player";
    RadIrivoz::registerUser();
    Virtual::runUntilIdle();
    // Registration sends the push player's create and then the e-mail player's create that was
    // waiting.
    EXPECT_EQ(sent("POST", "players").size(), 2u);
    EXPECT_EQ(answers.successes, 1);
    EXPECT_EQ(defaults().string("RV_EMAIL_PLAYER_ID"), "email-1");

    RadIrivoz::logoutEmail(answers.success(), answers.failure());
    Virtual::runUntilIdle();
    ASSERT_EQ(sent("POST", "players/player-1/email_logout").size(), 1u);
    // Logout names the e-mail player as parent_player_id in the push player's request.
    EXPECT_EQ(plat::Value(body(sent("POST", "players/player-1/email_logout").front()))["parent_player_id"],
              plat::Value("email-1"));
    EXPECT_EQ(answers.successes, 2);
    // After logout the stored e-mail id and the state's id are both cleared.
    EXPECT_FALSE(defaults().object("RV_EMAIL_PLAYER_ID"));
    EXPECT_FALSE(RadIrivoz::currentEmailSubscriptionState()->emailUserId());

    // With no e-mail id, the second logout fails inside the call and sends no request.
    RadIrivoz::logoutEmail(answers.success(), answers.failure());
    ASSERT_EQ(answers.failures.size(), 1u);
    EXPECT_NE(console.nslog().find("Email Player ID does not exist, cannot logout"), std::string::npos);
    EXPECT_EQ(sent("POST", "players/player-1/email_logout").size(), 1u);
}

} // namespace
