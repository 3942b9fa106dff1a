// Foreground time: periods added up on the device until 30 s are there, then one report for each player,
// kept stored until the service answered it and never handed to a second report while it is on its way; the
// badge report and the player refresh on return.

#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/foundation/PreferenceStore.hpp"
#include "platform/uikit/SimApp.hpp"
#include "push/RadIrivozClient.hpp"
#include "push/RadIrivozTracker.hpp"
#include "push/tests/PushDeviceSupport.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

using namespace push::test;
using plat::Virtual;

class FocusTrackerTest : public PushDeviceTest {
protected:
    void launch(bool withPlayer = true) {
        boot("12.4");
        setDelegate(makeDelegateClass("FocusAppDelegate", {}));
        ASSERT_TRUE(RadIrivoz::initAppId(std::string(radirivoz_test::kAppId), defaults(), {}));
        if (withPlayer) {
            RadIrivoz::currentSubscriptionState()->setUserId(std::string("player-1"));
        }
        net->route("", apiURL(""), plat::ScriptedReply::text(200, R"({"success":true})"));
        Virtual::runUntilIdle();
        net->clearRequests();
    }

    // The app is in front for this many seconds, then resigns active.
    static void inFront(double seconds) {
        plat::sim::App::becomeActive();
        Virtual::advanceBy(seconds);
        plat::sim::App::resignActive();
        Virtual::runUntilIdle();
    }

    std::vector<plat::ScriptedRequest> reports(const std::string& player = "player-1") const {
        return sent("POST", "players/" + player + "/on_focus");
    }
    std::vector<plat::Value> badgeReports(const std::string& player) const {
        std::vector<plat::Value> out;
        for (const auto& request : sent("PUT", "players/" + player)) {
            if (plat::Value put(body(request)); put.contains("badgeCount")) {
                out.push_back(put);
            }
        }
        return out;
    }
    static std::optional<plat::Value> unsent() { return defaults().object("RV_UNSENT_ACTIVE_TIME"); }
};

TEST_F(FocusTrackerTest, ShortPeriodsAddUpOnTheDeviceUntilOneReportCarriesThemAll) {
    launch();
    inFront(10);
    EXPECT_TRUE(reports().empty());
    ASSERT_TRUE(unsent());
    EXPECT_DOUBLE_EQ(unsent()->doubleValue(), 10.5);
    EXPECT_GT(defaults().doubleValue("RV_LAST_CLOSED_TIME"), 0);

    // A second resign in a row is no new period.
    plat::sim::App::resignActive();
    RadIrivozTracker::onFocus(true);
    EXPECT_DOUBLE_EQ(unsent()->doubleValue(), 10.5);

    inFront(25);
    ASSERT_EQ(reports().size(), 1u);
    const plat::Value report(body(reports().front()));
    EXPECT_EQ(report["state"], plat::Value("ping"));
    EXPECT_EQ(report["type"], plat::Value(1));
    EXPECT_DOUBLE_EQ(report["active_time"].doubleValue(), 36.0);
    EXPECT_EQ(report["app_id"], plat::Value(std::string(radirivoz_test::kAppId)));
    EXPECT_DOUBLE_EQ(unsent()->doubleValue(), 0);
    const auto tasks = plat::sim::App::recorder().backgroundTasks();
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_TRUE(tasks.front().ended) << "the focus task ends once the batch is queued";
}

TEST_F(FocusTrackerTest, TimeIsKeptUntilAReportReachesTheService) {
    launch(false);
    inFront(40);
    EXPECT_TRUE(reports().empty());
    EXPECT_DOUBLE_EQ(unsent()->doubleValue(), 40.5) << "without a player the time waits for one";

    // With a player, the time that waited goes out as soon as the app is in front again.
    RadIrivoz::currentSubscriptionState()->setUserId(std::string("player-1"));
    plat::sim::App::becomeActive();
    Virtual::runUntilIdle();
    ASSERT_EQ(reports().size(), 1u);
    EXPECT_DOUBLE_EQ(plat::Value(body(reports().front()))["active_time"].doubleValue(), 40.5);
    EXPECT_DOUBLE_EQ(unsent()->doubleValue(), 0);

    net->route("POST", apiURL("players/player-1/on_focus"), plat::ScriptedReply::text(500, "{}"));
    net->clearRequests();
    Virtual::advanceBy(31);
    plat::sim::App::resignActive();
    Virtual::runUntilIdle();
    ASSERT_FALSE(reports().empty());
    EXPECT_DOUBLE_EQ(plat::Value(body(reports().back()))["active_time"].doubleValue(), 31.5);
    EXPECT_DOUBLE_EQ(unsent()->doubleValue(), 31.5) << "a failed report loses nothing";

    // The time put back goes out as soon as the app is in front again, before the next period is measured.
    net->route("POST", apiURL("players/player-1/on_focus"), plat::ScriptedReply::text(200, "{}"));
    net->clearRequests();
    inFront(2);
    ASSERT_EQ(reports().size(), 1u);
    EXPECT_DOUBLE_EQ(plat::Value(body(reports().front()))["active_time"].doubleValue(), 31.5);
    EXPECT_DOUBLE_EQ(unsent()->doubleValue(), 2.5);
}

// The app quits right after the report left: its reply never comes, so whether the service took it is not
// known. The time stays stored, and the next launch reports it.
TEST_F(FocusTrackerTest, AReportWhoseReplyNeverComesIsReportedByTheNextLaunch) {
    launch();
    // The process starts to end as the report reaches the service.
    net->route("POST", apiURL("players/player-1/on_focus"), [](const plat::ScriptedRequest&) {
        RadIrivozClient::sharedClient().cancelAllForTermination();
        return plat::ScriptedReply::silence();
    });
    inFront(31);
    ASSERT_EQ(reports().size(), 1u) << "the report left";
    EXPECT_DOUBLE_EQ(plat::Value(body(reports().front()))["active_time"].doubleValue(), 31.5);
    EXPECT_DOUBLE_EQ(unsent()->doubleValue(), 31.5) << "kept until an answer says the service has it";

    Virtual::advanceBy(RadIrivozClient::kBatchTimeout + 1);
    Virtual::runUntilIdle();
    EXPECT_DOUBLE_EQ(unsent()->doubleValue(), 31.5);
    EXPECT_EQ(reports().size(), 1u);
}

// The report was handed over, and the app began to quit before the client started its requests: none of
// them leaves, so the batch fails (on the client's own thread, as the main queue runs no more) and the time
// stays stored for the next launch, as it does for a report asked for once the app is quitting.
TEST_F(FocusTrackerTest, AReportStillQueuedWhenTheAppQuitsKeepsItsTime) {
    launch();
    plat::sim::App::becomeActive();
    Virtual::advanceBy(31);
    plat::sim::App::resignActive();
    EXPECT_DOUBLE_EQ(unsent()->doubleValue(), 31.5) << "handed over, not answered";
    RadIrivozClient::sharedClient().cancelAllForTermination();
    Virtual::runUntilIdle();
    EXPECT_TRUE(reports().empty());
    ASSERT_TRUE(unsent());
    EXPECT_DOUBLE_EQ(unsent()->doubleValue(), 31.5);
}

// Quitting in front ends the process before a report could be answered: the report is refused, no half of
// it leaves, and the whole time stays stored for the next launch.
TEST_F(FocusTrackerTest, QuittingInFrontKeepsTheTimeForTheNextLaunch) {
    launch();
    defaults().set("RV_UNSENT_ACTIVE_TIME", plat::Value(12.0));
    RadIrivozTracker::resetLocals();
    plat::sim::App::becomeActive();
    Virtual::advanceBy(40);
    plat::sim::App::terminate();
    EXPECT_DOUBLE_EQ(unsent()->doubleValue(), 52.5) << "kept before the process could end";
    Virtual::runUntilIdle();
    EXPECT_TRUE(reports().empty());
    EXPECT_DOUBLE_EQ(unsent()->doubleValue(), 52.5);
    EXPECT_FALSE(plat::PreferenceStore::standardDomain()->hasPendingChanges()) << "written out";
}

// What a launch finds stored: a full report kept back goes out as soon as the app is in front; a value no use
// adds up to is dropped with one line and measuring starts over.
TEST_F(FocusTrackerTest, TheStoredTimeIsReportedOnReturnWhenFullAndDroppedWhenImpossible) {
    launch();
    struct Case {
        plat::Value stored;
        std::optional<double> reported; // at becoming active
        double unsentAfter;             // after 5 s in front
        bool dropped;
    };
    const Case cases[] = {
        {plat::Value(52.5), 52.5, 5.5, false},
        {plat::Value(20.0), std::nullopt, 25.5, false},
        {plat::Value(1e12), std::nullopt, 5.5, true},
        {plat::Value(-1e6), std::nullopt, 5.5, true},
        {plat::Value("40"), std::nullopt, 5.5, true},
        {plat::Value(true), std::nullopt, 5.5, true},
        {plat::Value(std::numeric_limits<int64_t>::max()), std::nullopt, 5.5, true},
        {plat::Value(std::nan("")), std::nullopt, 5.5, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored.description());
        defaults().set("RV_UNSENT_ACTIVE_TIME", c.stored);
        RadIrivozTracker::resetLocals();
        net->clearRequests();
        const size_t logBefore = console.nslog().size();
        plat::sim::App::becomeActive();
        Virtual::runUntilIdle();
        if (c.reported) {
            ASSERT_EQ(reports().size(), 1u);
            EXPECT_DOUBLE_EQ(plat::Value(body(reports().front()))["active_time"].doubleValue(), *c.reported);
        } else {
            EXPECT_TRUE(reports().empty());
        }
        Virtual::advanceBy(5);
        plat::sim::App::resignActive();
        Virtual::runUntilIdle();
        EXPECT_EQ(reports().size(), c.reported ? 1u : 0u);
        EXPECT_DOUBLE_EQ(unsent()->doubleValue(), c.unsentAfter);
        const std::string log = console.nslog().substr(logBefore);
        EXPECT_EQ(log.find("set aside a damaged stored unreported active time (RV_UNSENT_ACTIVE_TIME in " +
                           defaults().filePath() + "): ") != std::string::npos,
                  c.dropped)
            << log;
    }
}

// One bound for what is kept and what is read back: time kept while there is no player, or put back after a
// failed report, stops at it with a line saying how much was dropped, and the next launch reads it as sound.
TEST_F(FocusTrackerTest, UnsentTimeStopsAtTheBoundItIsReadBackAgainstAndTheCutIsSaid) {
    constexpr double kBound = 30 + 86400 + 0.5;
    launch(false);
    inFront(80000);
    inFront(80000);
    ASSERT_TRUE(unsent());
    EXPECT_DOUBLE_EQ(unsent()->doubleValue(), kBound);
    EXPECT_NE(console.nslog().find("RadIrivoz keeps at most 86430.5 s of unreported active time: 73570.5 s of "
                                   "160001.0 s are dropped"),
              std::string::npos)
        << console.nslog();
    // The next launch reads it back as it was kept.
    RadIrivozTracker::resetLocals();
    const size_t before = console.nslog().size();
    EXPECT_DOUBLE_EQ(RadIrivozTracker::getUnsentActiveTime(), kBound);
    EXPECT_EQ(console.nslog().find("set aside", before), std::string::npos) << console.nslog().substr(before);

    // With a player, a report that fails keeps its time stored beside what comes meanwhile, up to the same
    // bound.
    RadIrivoz::currentSubscriptionState()->setUserId(std::string("player-1"));
    net->route("POST", apiURL("players/player-1/on_focus"), plat::ScriptedReply::text(500, "{}"));
    net->clearRequests();
    plat::sim::App::becomeActive();
    Virtual::runUntilIdle();
    ASSERT_EQ(reports().size(), 3u) << "the kept time goes on return, and is re-attempted twice";
    EXPECT_DOUBLE_EQ(unsent()->doubleValue(), kBound) << "kept after the failure";
    const size_t beforeCut = console.nslog().size();
    Virtual::advanceBy(100);
    plat::sim::App::resignActive();
    Virtual::runUntilIdle();
    ASSERT_EQ(reports().size(), 6u);
    EXPECT_DOUBLE_EQ(unsent()->doubleValue(), kBound);
    EXPECT_NE(console.nslog().find("RadIrivoz keeps at most 86430.5 s of unreported active time: ", beforeCut),
              std::string::npos)
        << console.nslog().substr(beforeCut);
}

// A day kept after the service refused its reports, then the next period in front: the report at the end of
// the period carries all the service does not have, beyond what the store keeps, whether the kept day's own
// report failed again or is still on its way. Nothing is dropped, and nothing stays stored once the service
// took it all. Before, the sum was cut to the bound before it was sent, and the period was lost.
TEST_F(FocusTrackerTest, ADayKeptAndTheNextPeriodAreReportedWhole) {
    constexpr double kBound = 30 + 86400 + 0.5;
    launch();
    struct Case {
        const char* what;
        plat::ScriptedReply keptDaysAnswer;
        std::vector<double> taken; // in the order they reached the service
    };
    const Case cases[] = {
        {"the kept day's report fails again", plat::ScriptedReply::text(500, "{}"), {kBound + 100.5}},
        {"the kept day's report is answered after the period",
         plat::ScriptedReply::text(200, "{}").after(150),
         {kBound, 100.5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RadIrivozTracker::saveUnsentActiveTime(kBound);
        RadIrivozTracker::resetLocals();
        net->clearRequests();
        std::vector<double> taken;
        net->route("POST", apiURL("players/player-1/on_focus"), [&](const plat::ScriptedRequest& request) {
            const double activeTime = plat::Value(body(request))["active_time"].doubleValue();
            if (activeTime == kBound) {
                if (c.keptDaysAnswer.status < 500) {
                    taken.push_back(activeTime);
                }
                return c.keptDaysAnswer;
            }
            taken.push_back(activeTime);
            return plat::ScriptedReply::text(200, "{}");
        });
        const size_t logBefore = console.nslog().size();
        // The kept day goes as the app comes to the front; the period ends 100 s later, whether or not its
        // report is still on its way then.
        plat::sim::App::becomeActive();
        plat::DispatchQueue::main()->asyncAfter(100, [] { plat::sim::App::resignActive(); });
        Virtual::advanceBy(100);
        Virtual::runUntilIdle();
        EXPECT_EQ(taken, c.taken) << console.nslog().substr(logBefore);
        EXPECT_DOUBLE_EQ(unsent()->doubleValue(), 0);
        EXPECT_EQ(console.nslog().find("are dropped", logBefore), std::string::npos)
            << console.nslog().substr(logBefore);
    }

    // A report of more than the store keeps that fails leaves the bound stored for the next one, and says
    // what it drops.
    RadIrivozTracker::saveUnsentActiveTime(kBound);
    RadIrivozTracker::resetLocals();
    net->route("POST", apiURL("players/player-1/on_focus"), plat::ScriptedReply::text(500, "{}"));
    net->clearRequests();
    const size_t logBefore = console.nslog().size();
    inFront(100);
    ASSERT_FALSE(reports().empty());
    EXPECT_DOUBLE_EQ(plat::Value(body(reports().back()))["active_time"].doubleValue(), kBound + 100.5);
    EXPECT_DOUBLE_EQ(unsent()->doubleValue(), kBound);
    EXPECT_NE(console.nslog().find("RadIrivoz keeps at most 86430.5 s of unreported active time: 100.5 s of "
                                   "86531.0 s are dropped",
                                   logBefore),
              std::string::npos)
        << console.nslog().substr(logBefore);
}

// One batch reports to the push player and the e-mail player, and either request may fail while the other is
// taken: each player is owed its own time, kept until its own request is taken, also across a launch. The
// player whose request was taken does not get the time again, and the other does, once. Before, the e-mail
// player's share followed the push player's answer: it got the time twice, or never.
TEST_F(FocusTrackerTest, EachPlayerIsOwedItsOwnTimeWhenOnlyOneRequestOfTheBatchFails) {
    launch();
    auto email = RadIrivoz::currentEmailSubscriptionState();
    email->setEmailUserId(std::string("email-1"));
    email->setEmailAuthCode(std::string("hash-1"));
    const auto ok = plat::ScriptedReply::text(200, "{}");
    const auto failing = plat::ScriptedReply::text(500, "{}");
    const auto stored = [](const char* key) {
        const auto value = defaults().object(key);
        return value ? value->doubleValue() : -1;
    };
    struct Case {
        const char* what;
        bool pushTaken;
        bool emailTaken;
    };
    const Case cases[] = {
        {"the e-mail player's request fails", true, false},
        {"the push player's request fails", false, true},
        {"both fail", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RadIrivozTracker::saveUnsentActiveTime(0);
        defaults().remove("RV_UNSENT_EMAIL_ACTIVE_TIME");
        RadIrivozTracker::resetLocals();
        net->route("POST", apiURL("players/player-1/on_focus"), c.pushTaken ? ok : failing);
        net->route("POST", apiURL("players/email-1/on_focus"), c.emailTaken ? ok : failing);
        net->clearRequests();
        inFront(31);
        ASSERT_FALSE(reports().empty());
        ASSERT_FALSE(reports("email-1").empty());
        EXPECT_DOUBLE_EQ(stored("RV_UNSENT_ACTIVE_TIME"), c.pushTaken ? 0 : 31.5);
        EXPECT_DOUBLE_EQ(stored("RV_UNSENT_EMAIL_ACTIVE_TIME"), c.emailTaken ? 0 : 31.5);

        // The next launch, with the service taking every report: each player gets what it is owed, once.
        RadIrivozTracker::resetLocals();
        net->route("POST", apiURL("players/player-1/on_focus"), ok);
        net->route("POST", apiURL("players/email-1/on_focus"), ok);
        net->clearRequests();
        plat::sim::App::becomeActive();
        Virtual::runUntilIdle();
        for (const auto& [player, taken] :
             {std::pair("player-1", c.pushTaken), std::pair("email-1", c.emailTaken)}) {
            SCOPED_TRACE(player);
            ASSERT_EQ(reports(player).size(), taken ? 0u : 1u);
            if (!taken) {
                const plat::Value report(body(reports(player).front()));
                EXPECT_DOUBLE_EQ(report["active_time"].doubleValue(), 31.5);
                EXPECT_EQ(report.contains("email_auth_hash"), player == std::string("email-1"));
            }
        }
        Virtual::advanceBy(5);
        plat::sim::App::resignActive();
        Virtual::runUntilIdle();
        EXPECT_DOUBLE_EQ(stored("RV_UNSENT_ACTIVE_TIME"), 5.5);
        EXPECT_DOUBLE_EQ(stored("RV_UNSENT_EMAIL_ACTIVE_TIME"), 5.5);
    }
}

// An answer from the service says it has the report, whatever the answer's body: such a report is never sent
// again, or its time would be counted once more at every return to the front. Only what the transport takes
// for not taken (a server error, no answer at all) stays stored, and goes again once the app is in front.
TEST_F(FocusTrackerTest, OnlyAReportTheServiceDidNotTakeIsSentAgain) {
    launch();
    const auto json = [](int status, std::string text) {
        return plat::ScriptedReply::text(status, std::move(text), "application/json");
    };
    struct Case {
        const char* what;
        plat::ScriptedReply reply;
        bool taken;
    };
    const Case cases[] = {
        {"200 with a body that is no JSON", plat::ScriptedReply::text(200, "OK"), true},
        {"201 with JSON", json(201, R"({"success":true})"), true},
        {"201 with a body that is no JSON", plat::ScriptedReply::text(201, "created"), true},
        {"204 without a body", plat::ScriptedReply::text(204, ""), true},
        // Refused: the same report would be refused again.
        {"400", json(400, R"({"errors":["bad"]})"), true},
        {"500 with JSON, re-attempted", json(500, "{}"), false},
        {"503 with a page that is no JSON", plat::ScriptedReply::text(503, "<html>busy</html>", "text/html"),
         false},
        {"a dropped connection, re-attempted", plat::ScriptedReply::error(plat::WireFailure::connectionLost),
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RadIrivozTracker::saveUnsentActiveTime(0);
        net->route("POST", apiURL("players/player-1/on_focus"), c.reply);
        net->clearRequests();
        inFront(31);
        ASSERT_FALSE(reports().empty());
        EXPECT_DOUBLE_EQ(unsent()->doubleValue(), c.taken ? 0 : 31.5);

        net->route("POST", apiURL("players/player-1/on_focus"), json(200, R"({"success":true})"));
        net->clearRequests();
        plat::sim::App::becomeActive();
        Virtual::runUntilIdle();
        ASSERT_EQ(reports().size(), c.taken ? 0u : 1u);
        if (!c.taken) {
            EXPECT_DOUBLE_EQ(plat::Value(body(reports().front()))["active_time"].doubleValue(), 31.5);
        }
        EXPECT_DOUBLE_EQ(unsent()->doubleValue(), 0);
        plat::sim::App::resignActive();
        Virtual::runUntilIdle();
    }
}

// A report on its way keeps its time stored, so a process killed before the answer sends it again at the next
// launch; but no second report carries it meanwhile. Here the first report's answer comes 100 s late; in
// between the app comes back to the front and leaves again 40 s later, and that report carries only the
// new 40.5 s. What is stored at each moment (what a kill would leave) is the time the service has not
// confirmed.
TEST_F(FocusTrackerTest, TimeOnItsWayStaysStoredAndIsNotReportedTwice) {
    launch();
    struct Case {
        const char* what;
        int firstStatus;
        size_t firstSends; // the first report with its re-attempts
        double storedAfter;
    };
    const Case cases[] = {
        {"the first report is taken", 200, 1, 0},
        {"the first report fails", 500, 3, 31.5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RadIrivozTracker::saveUnsentActiveTime(0);
        net->clearRequests();
        size_t firstSends = 0;
        net->route("POST", apiURL("players/player-1/on_focus"), [&](const plat::ScriptedRequest& request) {
            if (plat::Value(body(request))["active_time"].doubleValue() == 31.5 &&
                firstSends < c.firstSends) {
                ++firstSends;
                return plat::ScriptedReply::text(c.firstStatus, "{}").after(100);
            }
            return plat::ScriptedReply::text(200, "{}");
        });
        std::vector<double> stored;
        const auto probe = [&stored] { stored.push_back(unsent() ? unsent()->doubleValue() : -1); };
        plat::sim::App::becomeActive();
        Virtual::advanceBy(31);
        auto main = plat::DispatchQueue::main();
        main->asyncAfter(5, probe);
        main->asyncAfter(10, [] { plat::sim::App::becomeActive(); });
        main->asyncAfter(50, [] { plat::sim::App::resignActive(); });
        main->asyncAfter(55, probe);
        plat::sim::App::resignActive();
        Virtual::runUntilIdle();
        probe();

        std::vector<double> reported;
        for (const auto& request : reports()) {
            reported.push_back(plat::Value(body(request))["active_time"].doubleValue());
        }
        std::vector<double> expected(c.firstSends, 31.5);
        expected.push_back(40.5);
        std::sort(reported.begin(), reported.end());
        EXPECT_EQ(reported, expected);
        EXPECT_EQ(stored, (std::vector<double>{31.5, 31.5, c.storedAfter}))
            << "on its way; the second report answered, the first still on its way; both answered";

        // What was not taken goes once more when the app is in front.
        net->clearRequests();
        plat::sim::App::becomeActive();
        Virtual::runUntilIdle();
        EXPECT_EQ(reports().size(), c.storedAfter > 0 ? 1u : 0u);
        EXPECT_DOUBLE_EQ(unsent()->doubleValue(), 0);
        plat::sim::App::resignActive();
        Virtual::runUntilIdle();
    }
}

TEST_F(FocusTrackerTest, TheEmailPlayerGetsTheSameReportWithItsHash) {
    launch();
    auto email = RadIrivoz::currentEmailSubscriptionState();
    email->setEmailUserId(std::string("email-1"));
    email->setEmailAuthCode(std::string("hash-1"));
    inFront(31);
    ASSERT_EQ(reports().size(), 1u);
    ASSERT_EQ(reports("email-1").size(), 1u);
    const plat::Value emailReport(body(reports("email-1").front()));
    EXPECT_EQ(emailReport["email_auth_hash"], plat::Value("hash-1"));
    EXPECT_DOUBLE_EQ(emailReport["active_time"].doubleValue(), 31.5);
    EXPECT_FALSE(plat::Value(body(reports().front())).contains("email_auth_hash"));
}

TEST_F(FocusTrackerTest, ReturningWithABadgeTellsBothPlayersItIsZero) {
    launch();
    plat::sim::Notifications::setAuthorizationStatus(plat::UNAuthorizationStatus::authorized, 7);
    RadIrivoz::currentEmailSubscriptionState()->setEmailUserId(std::string("email-1"));
    inFront(1);
    net->clearRequests();
    plat::UIApplication::sharedApplication()->setApplicationIconBadgeNumber(4);
    plat::sim::App::becomeActive();
    Virtual::runUntilIdle();
    for (const char* player : {"player-1", "email-1"}) {
        auto puts = badgeReports(player);
        ASSERT_EQ(puts.size(), 1u) << player;
        EXPECT_EQ(puts.front()["badgeCount"], plat::Value(0)) << player;
    }
    EXPECT_EQ(plat::UIApplication::sharedApplication()->applicationIconBadgeNumber(), 0);

    // Without a badge showing, coming back sends no badge report.
    plat::sim::App::resignActive();
    net->clearRequests();
    plat::sim::App::becomeActive();
    Virtual::runUntilIdle();
    EXPECT_TRUE(badgeReports("player-1").empty());
}

TEST_F(FocusTrackerTest, WhileConsentIsMissingNothingIsMeasuredOrWritten) {
    launch();
    RadIrivoz::setRequiresUserPrivacyConsent(true);
    inFront(45);
    EXPECT_FALSE(unsent());
    EXPECT_FALSE(defaults().object("RV_LAST_CLOSED_TIME"));
    EXPECT_TRUE(net->requests().empty());
}

} // namespace
