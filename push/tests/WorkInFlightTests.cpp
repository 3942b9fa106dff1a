// The client's work as a driver that waits for the app to settle sees it: busy from a piece's start to its
// outcome, across every hop between its queues and from one request's answer to the next request; idle while
// it waits for a timer, the user's consent or preferences it cannot read now, so the wait can end.

#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/uikit/UIApplication.hpp"
#include "push/RadIrivozClient.hpp"
#include "push/RadIrivozTracker.hpp"
#include "push/tests/PushDeviceSupport.hpp"

#include <algorithm>
#include <functional>
#include <memory>
#include <ostream>

// Named, not anonymous: the suites of a program are built together.
namespace push_work {

using namespace push::test;
using plat::Virtual;
using radirivoz_test::kAppId;

const plat::Data kToken{0xDE, 0xAD, 0xBE, 0xEF};

// What one look between two pieces of the device's work found.
struct Look {
    bool busy = false;
    double uptime = 0;
    size_t sent = 0;
    std::string done; // what the client had done by then, as the test can see it
};

class WorkInFlightTest;

struct WorkCase {
    const char* name;
    std::function<void(WorkInFlightTest&)> setUp;
    // Starts the work; the looks begin once it returns.
    std::function<void(WorkInFlightTest&)> trigger;
    // The requests sent when the client first said it was idle.
    size_t sentAtFirstIdle;
    // What the work had come to by the end.
    std::function<void(WorkInFlightTest&)> check;
};

void PrintTo(const WorkCase& c, std::ostream* os) {
    *os << c.name;
}

class WorkInFlightTest : public PushDeviceTest, public ::testing::WithParamInterface<WorkCase> {
public:
    using PushDeviceTest::boot;
    using PushDeviceTest::console;
    using PushDeviceTest::defaults;
    using PushDeviceTest::net;
    using PushDeviceTest::playerRequests;
    using PushDeviceTest::preferencesPath;
    using PushDeviceTest::sent;
    using PushDeviceTest::setDelegate;
    using PushDeviceTest::start;

    // A launch that made player-1 with the device's token, a minute ago; the requests so far are forgotten.
    void launchWithPlayer() {
        boot("12.4");
        setDelegate(makeDelegateClass("WorkAppDelegate", {}));
        plat::sim::Device::autoRegister(kToken);
        plat::sim::Notifications::answerAuthorization(true, std::nullopt, 1.0);
        net->route("GET", apiURL("apps/"), plat::ScriptedReply::text(200, "{}"));
        net->route("POST", apiURL("players"), plat::ScriptedReply::text(200, R"({"id":"player-1"})"));
        net->route("PUT", apiURL("players/player-1"), plat::ScriptedReply::text(200, R"({"success":true})"));
        net->route("POST", apiURL("players/player-1/on_session"),
                   plat::ScriptedReply::text(200, R"({"id":"player-1"})"));
        start();
        RadIrivoz::promptForPushNotificationsWithUserResponse(nullptr);
        Virtual::runUntilIdle();
        Virtual::advanceBy(60);
        ASSERT_EQ(RadIrivoz::currentSubscriptionState()->userId(), "player-1");
        net->clearRequests();
    }
    // The session the launch registered ended long ago: the next registration starts a new one.
    static void sessionEndedLongAgo() {
        defaults().setDouble("RV_LAST_CLOSED_TIME", plat::Clock::now() - 3600);
    }

    int appBlocks = 0;
    std::function<std::string()> stored = [] { return std::string(); };

    // Runs the work queued so far and looks at the client between any two pieces of it: a main-queue block
    // that queues itself again behind whatever was queued meanwhile, which the virtual device runs in the
    // order it was queued. It stops once the client stayed idle, unchanged, for a while (then a wait of the
    // client's may move the clock), or after too many looks.
    std::vector<Look> runLooking() {
        constexpr size_t kQuietLooks = 20;
        constexpr size_t kMaxLooks = 100000;
        auto looks = std::make_shared<std::vector<Look>>();
        auto quiet = std::make_shared<size_t>(0);
        auto step = std::make_shared<std::function<void()>>();
        *step = [this, looks, quiet, weak = std::weak_ptr<std::function<void()>>(step)] {
            Look now = lookNow();
            const bool unchanged = !looks->empty() && !now.busy && !looks->back().busy &&
                                   looks->back().uptime == now.uptime && looks->back().done == now.done;
            *quiet = unchanged ? *quiet + 1 : 0;
            looks->push_back(std::move(now));
            if (*quiet < kQuietLooks && looks->size() < kMaxLooks) {
                if (auto again = weak.lock()) {
                    plat::DispatchQueue::main()->async([again] { (*again)(); });
                }
            }
        };
        plat::DispatchQueue::main()->async([step] { (*step)(); });
        Virtual::runUntilIdle();
        looks->push_back(lookNow());
        return *looks;
    }

    Look lookNow() {
        Look look{RadIrivozClient::hasRequestsInFlight(), Virtual::uptime(), net->requests().size(), {}};
        look.done = std::to_string(look.sent) + " sent, " + std::to_string(console.nslog().size()) +
                    " log bytes, " + std::to_string(appBlocks) + " app blocks" + stored();
        return look;
    }
};

std::string describe(const Look& look) {
    return std::string(look.busy ? "busy" : "idle") + " at " + std::to_string(look.uptime) + " s, " +
           look.done;
}

// Once a look finds the client idle, it does nothing more until the clock moves: a driver that skipped device
// time there, or ended the app, would cut its work short.
::testing::AssertionResult idleOnlyWhenNothingFollows(const std::vector<Look>& looks) {
    const Look* idle = nullptr;
    for (const Look& look : looks) {
        if (idle && look.uptime != idle->uptime) {
            idle = nullptr;
        }
        if (idle && (look.busy || look.done != idle->done)) {
            return ::testing::AssertionFailure()
                   << "said idle (" << describe(*idle)
                   << "), then went on without the clock moving: " << describe(look);
        }
        if (!look.busy) {
            idle = &look;
        }
    }
    if (looks.size() > 1 && looks[looks.size() - 2].busy) {
        return ::testing::AssertionFailure()
               << "never idle after " << looks.size() << " looks: " << describe(looks.back());
    }
    return ::testing::AssertionSuccess();
}

TEST_P(WorkInFlightTest, BusyFromTheStartOfItsWorkToItsOutcomeIdleOnlyWhileItWaits) {
    const WorkCase& c = GetParam();
    c.setUp(*this);
    if (HasFatalFailure()) {
        return;
    }
    c.trigger(*this);
    const std::vector<Look> looks = runLooking();

    EXPECT_TRUE(idleOnlyWhenNothingFollows(looks));
    const auto firstIdle =
        std::find_if(looks.begin(), looks.end(), [](const Look& look) { return !look.busy; });
    ASSERT_NE(firstIdle, looks.end());
    EXPECT_EQ(firstIdle->sent, c.sentAtFirstIdle) << describe(*firstIdle);
    c.check(*this);
}

const std::string kSession = "players/player-1/on_session";

INSTANTIATE_TEST_SUITE_P(
    Pieces, WorkInFlightTest,
    ::testing::Values(
        // The registration hops to its own queue, builds the player and hands its batch to another queue; the
        // batch's answer is reported on the main queue, where it stores the session and sends what waited.
        WorkCase{"ANewSession",
                 [](WorkInFlightTest& t) {
                     t.launchWithPlayer();
                     t.net->route("POST", apiURL(kSession),
                                  plat::ScriptedReply::text(200, R"({"id":"player-1"})"));
                     WorkInFlightTest::sessionEndedLongAgo();
                     t.stored = [] {
                         return ", session ended " + std::to_string(WorkInFlightTest::defaults().doubleValue(
                                                         "RV_LAST_CLOSED_TIME"));
                     };
                 },
                 [](WorkInFlightTest&) { RadIrivoz::registerUser(); }, 1,
                 [](WorkInFlightTest& t) {
                     EXPECT_EQ(t.sent("POST", kSession).size(), 1u);
                     EXPECT_NEAR(t.defaults().doubleValue("RV_LAST_CLOSED_TIME"), plat::Clock::now(), 1.0);
                 }},
        WorkCase{"ASessionTheServiceRefuses",
                 [](WorkInFlightTest& t) {
                     t.launchWithPlayer();
                     t.net->route("POST", apiURL(kSession),
                                  plat::ScriptedReply::text(400, R"({"errors":[]})"));
                     WorkInFlightTest::sessionEndedLongAgo();
                 },
                 [](WorkInFlightTest&) { RadIrivoz::registerUser(); }, 1,
                 [](WorkInFlightTest& t) {
                     EXPECT_NE(t.console.nslog().find("ERROR: Encountered error during push registration"),
                               std::string::npos);
                 }},
        // The report's answer comes back through the batch, which only then lets the stored time go.
        WorkCase{"AFocusReport",
                 [](WorkInFlightTest& t) {
                     t.launchWithPlayer();
                     t.net->route("POST", apiURL("players/player-1/on_focus"),
                                  plat::ScriptedReply::text(200, R"({"success":true})"));
                     RadIrivozTracker::onFocus(false);
                     Virtual::runUntilIdle();
                     t.net->clearRequests();
                     RadIrivozTracker::setLastOpenedTime(plat::Clock::now() - 40);
                     t.stored = [] {
                         return ", unsent " + std::to_string(RadIrivozTracker::getUnsentActiveTime());
                     };
                 },
                 [](WorkInFlightTest&) { RadIrivozTracker::onFocus(true); }, 1,
                 [](WorkInFlightTest& t) {
                     EXPECT_EQ(t.sent("POST", "players/player-1/on_focus").size(), 1u);
                     EXPECT_DOUBLE_EQ(RadIrivozTracker::getUnsentActiveTime(), 0);
                 }},
        // The e-mail player's answer sends the link to the push player, whose answer reaches the app's block
        // on the main queue.
        WorkCase{"AnEmailSetAfterThePlayer",
                 [](WorkInFlightTest& t) {
                     t.launchWithPlayer();
                     t.net->route("POST", apiURL("players"),
                                  plat::ScriptedReply::text(200, R"({"id":"email-1"})"));
                 },
                 [](WorkInFlightTest& t) {
                     RadIrivoz::setEmail(
                         "ada@example.test", std::nullopt, [&t] { ++t.appBlocks; }, nullptr);
                 },
                 2,
                 [](WorkInFlightTest& t) {
                     EXPECT_EQ(t.sent("PUT", "players/player-1").size(), 1u);
                     EXPECT_EQ(t.appBlocks, 1);
                 }},
        // Waits that no work of the client's ends: the next send is due on the clock, the user's consent is
        // missing, or the player is kept in preferences the launch cannot read.
        WorkCase{"ASessionWaitingForItsReattempt",
                 [](WorkInFlightTest& t) {
                     t.launchWithPlayer();
                     t.net->route("POST", apiURL(kSession), plat::ScriptedReply::text(503, "{}"));
                     WorkInFlightTest::sessionEndedLongAgo();
                 },
                 [](WorkInFlightTest&) { RadIrivoz::registerUser(); }, 1,
                 [](WorkInFlightTest& t) {
                     EXPECT_EQ(t.sent("POST", kSession).size(), 3u) << "sent again as the clock moved on";
                 }},
        WorkCase{"ARegistrationWithoutConsent",
                 [](WorkInFlightTest& t) {
                     t.boot("12.4", {{"RadIrivoz_require_privacy_consent", plat::Value(true)}});
                     t.setDelegate(makeDelegateClass("ConsentAppDelegate", {}));
                     t.net->route("GET", apiURL("apps/"), plat::ScriptedReply::text(200, "{}"));
                     WorkInFlightTest::start();
                     Virtual::runUntilIdle();
                     t.net->clearRequests();
                 },
                 [](WorkInFlightTest&) { RadIrivoz::registerUser(); }, 0,
                 [](WorkInFlightTest& t) { EXPECT_TRUE(t.playerRequests().empty()); }},
        WorkCase{
            "ARegistrationOfAPlayerThatCannotBeRead",
            [](WorkInFlightTest& t) {
                keepUnreadablePreferences(t.preferencesPath(), {{"RV_APP_ID", plat::Value(kAppId)},
                                                                {"RV_PLAYER_ID", plat::Value("player-1")}});
                t.boot("12.4");
                t.setDelegate(makeDelegateClass("UnreadableAppDelegate", {}));
                plat::sim::Notifications::setAuthorizationStatus(plat::UNAuthorizationStatus::authorized);
                t.net->route("GET", apiURL("apps/"), plat::ScriptedReply::text(200, "{}"));
                WorkInFlightTest::start();
                Virtual::runUntilIdle();
                Virtual::advanceBy(60);
                t.net->clearRequests();
            },
            [](WorkInFlightTest&) { RadIrivoz::registerUser(); }, 0,
            [](WorkInFlightTest& t) {
                EXPECT_TRUE(t.playerRequests().empty());
                EXPECT_TRUE(RadIrivoz::registrationHeld());
            }}),
    [](const ::testing::TestParamInfo<WorkCase>& info) { return std::string(info.param.name); });

} // namespace push_work
