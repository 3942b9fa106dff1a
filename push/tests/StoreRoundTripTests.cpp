// What the push client stores reads back unchanged at the next launch: for each store, every value its writer
// accepts, the edge values included, comes back as it was written, and no line calls it damage.

#include "push/RIEmailSubscriptionState.hpp"
#include "push/RISubscriptionState.hpp"
#include "push/RadIrivozHelper.hpp"
#include "push/RadIrivozKeys.hpp"
#include "push/RadIrivozTracker.hpp"
#include "push/tests/PushDeviceSupport.hpp"

#include <cmath>
#include <functional>
#include <limits>

namespace {

using namespace push::test;
using plat::Virtual;

class StoreRoundTripTest : public PushDeviceTest {
protected:
    void SetUp() override {
        PushDeviceTest::SetUp();
        boot("12.4");
    }
    // The lines of the log since `from` that call a stored value damaged or empty.
    std::string damageLines(size_t from) {
        Virtual::runUntilIdle();
        const std::string log = console.nslog().substr(from);
        return log.find("set aside") == std::string::npos ? std::string() : log;
    }
    // Printable ASCII with spaces, `n` bytes of it.
    static std::string printable(size_t n) {
        std::string text;
        for (size_t i = 0; i < n; ++i) {
            text += static_cast<char>(0x20 + i % 95);
        }
        return text;
    }
};

// The e-mail player: its address (as setEmail takes it), its auth hash (an empty one is none, as in every
// request) and its id (as a reply gives it).
TEST_F(StoreRoundTripTest, TheEmailStateReadsBackAsWritten) {
    const std::string longest = std::string(64, 'a') + "@" + std::string(184, 'b') + ".test";
    ASSERT_EQ(longest.size(), 254u);
    ASSERT_TRUE(RadIrivozHelper::isValidEmail(longest));
    struct Case {
        std::string address;
        std::optional<std::string> hash;
        std::optional<std::string> readHash;
        std::string id;
    };
    const Case cases[] = {
        {"a@b.cd", std::nullopt, std::nullopt, "e"},
        {"a@[10.0.0.1]", std::string(""), std::nullopt, printable(RadIrivozHelper::kMaxPlayerIdBytes)},
        {longest, std::string("h"), std::string("h"), "email-1"},
        {"user@example.test", printable(RadIrivozHelper::kMaxEmailAuthHashBytes),
         printable(RadIrivozHelper::kMaxEmailAuthHashBytes), " "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        const size_t before = console.nslog().size();
        auto state = RIEmailSubscriptionState::init();
        state->setEmailAddress(c.address);
        state->setEmailAuthCode(c.hash);
        state->setEmailUserId(c.id);
        state->persist();
        auto read = RIEmailSubscriptionState::init();
        EXPECT_EQ(read->emailAddress(), c.address);
        EXPECT_EQ(read->emailAuthCode(), c.readHash);
        EXPECT_EQ(read->emailUserId(), c.id);
        EXPECT_EQ(damageLines(before), "");
    }
}

// setEmail with an empty hash stores none: the next launch reads no damage, and the same call then is
// answered at once without a request.
TEST_F(StoreRoundTripTest, AnEmptyHashFromSetEmailSendsNothingAgainAtTheNextLaunch) {
    ASSERT_TRUE(RadIrivoz::initAppId(std::string(radirivoz_test::kAppId), defaults(), {}));
    RadIrivoz::currentSubscriptionState()->setUserId(std::string("player-1"));
    auto email = RadIrivoz::currentEmailSubscriptionState();
    email->setEmailAddress(std::string("user@example.test"));
    email->setEmailAuthCode(std::string(""));
    email->setEmailUserId(std::string("email-1"));
    email->persist();
    // The next launch.
    RadIrivoz::clearStatics();
    RadIrivoz::currentSubscriptionState()->setUserId(std::string("player-1"));
    net->route("", apiURL(""), plat::ScriptedReply::text(200, R"({"success":true})"));
    net->clearRequests();
    const size_t before = console.nslog().size();
    int successes = 0;
    RadIrivoz::setEmail(
        "user@example.test", std::string(""), [&] { ++successes; }, nullptr);
    EXPECT_EQ(successes, 1);
    EXPECT_EQ(damageLines(before), "");
    EXPECT_TRUE(net->requests().empty());

    // A hash the store could not give back is refused at once, before it is sent or stored.
    plat::Error refused("", 0);
    RadIrivoz::setEmail("user@example.test", std::string("a\nb"), nullptr,
                        [&](const plat::Error& error) { refused = error; });
    EXPECT_EQ(refused.domain, "com.radirivoz.email");
    RadIrivoz::setEmail("user@example.test", printable(RadIrivozHelper::kMaxEmailAuthHashBytes + 1), nullptr,
                        [&](const plat::Error& error) { refused = error; });
    EXPECT_EQ(refused.domain, "com.radirivoz.email");
    Virtual::runUntilIdle();
    EXPECT_TRUE(net->requests().empty());
}

// The push player and its device token, as the last state the app's observers saw and as the current one.
TEST_F(StoreRoundTripTest, ThePlayerAndItsTokenReadBackAsWritten) {
    for (const std::string& id : {std::string("p"), printable(RadIrivozHelper::kMaxPlayerIdBytes)}) {
        for (const std::string& token :
             {std::string("0"), std::string(RadIrivozHelper::kMaxDeviceTokenBytes, 'f')}) {
            SCOPED_TRACE(id + " " + token);
            const size_t before = console.nslog().size();
            auto last = RISubscriptionState::initAsTo();
            last->setUserId(id);
            last->setPushToken(token);
            last->persistAsFrom();
            defaults().set(RadIrivozKeys::playerId, plat::Value(id));
            auto from = RISubscriptionState::initAsFrom();
            EXPECT_EQ(from->userId(), id);
            EXPECT_EQ(from->pushToken(), token);
            auto to = RISubscriptionState::initAsTo();
            EXPECT_EQ(to->userId(), id);
            EXPECT_EQ(to->pushToken(), token);
            EXPECT_EQ(damageLines(before), "");
        }
    }
}

// The foreground time not yet reported: whatever the tracker is handed is kept as the read back takes it.
TEST_F(StoreRoundTripTest, TheUnreportedActiveTimeReadsBackAsKept) {
    constexpr double kMax = 30.0 + 86400.0 + 0.5;
    const struct {
        double saved;
        double read;
    } cases[] = {{0, 0},
                 {30, 30},
                 {kMax, kMax},
                 {kMax + 1, kMax},
                 {-1, 0},
                 {-0.0, 0},
                 {std::numeric_limits<double>::quiet_NaN(), 0},
                 {std::numeric_limits<double>::infinity(), 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.saved);
        const size_t before = console.nslog().size();
        RadIrivozTracker::saveUnsentActiveTime(c.saved);
        RadIrivozTracker::resetLocals();
        EXPECT_EQ(RadIrivozTracker::getUnsentActiveTime(), c.read);
        EXPECT_EQ(damageLines(before), "");
    }
}

// A stored value that is none of what this client stores is set aside: out of the store with its one line,
// so the next launch neither reads it nor says so again.
TEST_F(StoreRoundTripTest, ADamagedStoredValueIsSaidOnceAndGone) {
    const struct {
        const char* key;
        plat::Value stored;
        std::function<void()> read;
    } cases[] = {
        {"RV_EMAIL_PLAYER_ID", plat::Value(123), [] { (void)RIEmailSubscriptionState::init(); }},
        {"EMAIL_ADDRESS", plat::Value("a\x01@b.cd"), [] { (void)RIEmailSubscriptionState::init(); }},
        {"RV_EMAIL_AUTH_CODE", plat::Value(std::string(513, 'h')),
         [] { (void)RIEmailSubscriptionState::init(); }},
        {"RV_PLAYER_ID", plat::Value(""), [] { (void)RISubscriptionState::initAsTo(); }},
        {"RV_UNSENT_ACTIVE_TIME", plat::Value("5"),
         [] {
             RadIrivozTracker::resetLocals();
             (void)RadIrivozTracker::getUnsentActiveTime();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        defaults().set(c.key, c.stored);
        defaults().synchronize();
        size_t before = console.nslog().size();
        c.read();
        EXPECT_NE(damageLines(before).find(std::string("(") + c.key + " in "), std::string::npos)
            << console.nslog().substr(before);
        const auto left = defaults().object(c.key);
        EXPECT_FALSE(left && left->isEqual(c.stored));
        before = console.nslog().size();
        c.read();
        EXPECT_EQ(damageLines(before), "") << "said again";
    }
}

} // namespace
