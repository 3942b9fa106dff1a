// Location: capture started once (2 s after the first request), permission as the Info.plist allows, one fix
// per start sent at once and then on one timer (300 s in front, 585 s otherwise), handed to the registration,
// and nothing more once the app stops sharing it.

#include "push/RadIrivozLocation.hpp"
#include "push/tests/PushDeviceSupport.hpp"
#include "platform/location/CLLocationManager.hpp"
#include "platform/uikit/SimApp.hpp"

namespace {

using namespace push::test;
using plat::CLAuthorizationStatus;
using plat::Virtual;

// The fix every test delivers: 52.52 / 13.405, with 65.0 read back as "loc_acc" and 10.0 as
// "loc_acc_vert" in the PUT checks below.
const plat::CLLocation kBerlinFix{{52.52, 13.405}, 65.0, 10.0, {}};

class LocationTest : public PushDeviceTest {
protected:
    // The simulated location service and its authorization status are set before boot, so the app
    // starts with them in place. The default Info.plist holds only the when-in-use usage text.
    // With withPlayer false no user id is set, so there is no player to send a fix to.
    void launch(plat::Dictionary info = {{"NSLocationWhenInUseUsageDescription", plat::Value("To find you")}},
                CLAuthorizationStatus status = CLAuthorizationStatus::authorizedWhenInUse, bool withPlayer = true) {
        plat::sim::Location::install();
        plat::sim::Location::setAuthorization(status);
        boot("12.4", std::move(info));
        setDelegate(makeDelegateClass("LocationAppDelegate", {}));
        plat::sim::App::becomeActive();
        ASSERT_TRUE(RadIrivoz::initAppId(std::string(radirivoz_test::kAppId), defaults(), {}));
        if (withPlayer) {
            RadIrivoz::currentSubscriptionState()->setUserId(std::string("player-1"));
        }
        net->route("", apiURL(""), plat::ScriptedReply::text(200, R"({"success":true,"id":"player-1"})"));
        // Launch traffic is drained and then cleared, so the sent() counts in each test start from
        // zero.
        Virtual::runUntilIdle();
        net->clearRequests();
    }

    // Capture started and one fix delivered.
    static void startWithFix() {
        // The 2 s advance covers the delay of the first request, shown in the first test below, so
        // capture has started by the time the single fix arrives.
        RadIrivozLocation::getLocation(false);
        Virtual::advanceBy(2);
        plat::sim::Location::deliverLocations({kBerlinFix});
        Virtual::runUntilIdle();
    }

    // Only PUTs on the player's path whose body has "lat" count, so other updates to the same
    // player are left out of every count.
    std::vector<plat::Dictionary> locationPuts(const std::string& player = "player-1") const {
        std::vector<plat::Dictionary> out;
        for (const auto& request : sent("PUT", "players/" + player)) {
            if (plat::Dictionary put = body(request); put.contains("lat")) {
                out.push_back(std::move(put));
            }
        }
        return out;
    }
};

// All cases share one process and run in order. The first two must not start capture, so the
// third, not determined with a prompt, makes the one start and the one authorization request
// checked after the loop. Only the first request of the process gets the 2 s timing check.
TEST_F(LocationTest, CaptureStartsTwoSecondsAfterTheFirstRequestOnlyWhereItMay) {
    struct Case {
        const char* name;
        bool servicesEnabled;
        CLAuthorizationStatus status;
        bool prompt;
        bool starts;
    };
    const Case cases[] = {
        {"not determined, no prompt", true, CLAuthorizationStatus::notDetermined, false, false},
        {"services off", false, CLAuthorizationStatus::authorizedAlways, true, false},
        {"not determined, prompt", true, CLAuthorizationStatus::notDetermined, true, true},
    };
    // launch sets when-in-use, but each case sets its own services flag and status before its
    // request.
    launch();
    bool first = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        plat::sim::Location::setServicesEnabled(c.servicesEnabled);
        plat::sim::Location::setAuthorization(c.status);
        const int before = plat::sim::Location::startCount();
        RadIrivozLocation::getLocation(c.prompt);
        if (first) {
            // 1.9 s and then 0.2 s straddle the 2 s delay: nothing at 1.9 s, and the start is
            // checked at 2.1 s.
            Virtual::advanceBy(1.9);
            EXPECT_EQ(plat::sim::Location::startCount(), before) << "the first request waits 2 s";
            Virtual::advanceBy(0.2);
            first = false;
        }
        // Later requests start at once.
        EXPECT_EQ(plat::sim::Location::startCount(), before + (c.starts ? 1 : 0));
    }
    // Only the prompting case asked. The status ends as when-in-use, the only kind the Info.plist
    // has a usage text for.
    EXPECT_EQ(plat::sim::Location::authorizationRequests(), 1);
    EXPECT_EQ(plat::CLLocationManager::authorizationStatus(), CLAuthorizationStatus::authorizedWhenInUse);
    // Once started, capture never starts again in this process.
    RadIrivoz::promptLocation();
    // 3 s is past any 2 s delay, yet the count is still the single start from the loop.
    Virtual::advanceBy(3);
    EXPECT_EQ(plat::sim::Location::startCount(), 1);
}

TEST_F(LocationTest, WithoutUsageTextsTheErrorIsLoggedAndUpdatesStartAllTheSame) {
    // Background location mode but neither usage text: the error is logged and no authorization is
    // asked for, yet updates start once.
    launch({{"UIBackgroundModes", plat::Value(plat::Array{plat::Value("location")})}});
    RadIrivoz::promptLocation();
    Virtual::advanceBy(2);
    EXPECT_NE(console.nslog().find("ERROR: Include a privacy NSLocationAlwaysUsageDescription or "
                                   "NSLocationWhenInUseUsageDescription in your info.plist to request location "
                                   "permissions."),
              std::string::npos);
    EXPECT_EQ(plat::sim::Location::authorizationRequests(), 0);
    EXPECT_EQ(plat::sim::Location::startCount(), 1);
}

TEST_F(LocationTest, TheFirstFixIsSentAtOnceThenEveryIntervalOnOneTimer) {
    launch();
    startWithFix();
    ASSERT_EQ(locationPuts().size(), 1u);
    const plat::Value put(locationPuts().front());
    EXPECT_DOUBLE_EQ(put["lat"].doubleValue(), 52.52);
    EXPECT_DOUBLE_EQ(put["long"].doubleValue(), 13.405);
    EXPECT_DOUBLE_EQ(put["loc_acc_vert"].doubleValue(), 10.0);
    EXPECT_DOUBLE_EQ(put["loc_acc"].doubleValue(), 65.0);
    EXPECT_EQ(put["loc_bg"], plat::Value(false));
    // The manager is stopped after its first fix, so later sends reuse that fix rather than keep
    // updates running.
    EXPECT_EQ(plat::sim::Location::stopCount(), 1) << "one fix per start";

    // Sessions coming and going add no second chain of sends.
    for (int i = 0; i < 3; ++i) {
        plat::sim::App::resignActive();
        plat::sim::App::becomeActive();
    }
    // The activation cycles take no virtual time. The tick lands 300 s after the first send:
    // nothing at 299 s, the second PUT by 300.5 s, and no extra PUTs that a second chain would
    // add.
    Virtual::advanceBy(299);
    EXPECT_EQ(locationPuts().size(), 1u);
    Virtual::advanceBy(1.5);
    EXPECT_EQ(locationPuts().size(), 2u);

    // A send between timer ticks (as after a registration) moves the next tick instead of adding one.
    Virtual::advanceBy(100);
    // Made 100 s after the tick, this send restarts the 300 s count from itself. Nothing arrives
    // 299 s later, the fourth PUT comes at 300.5 s, and the next 600 s bring two more, for 6.
    RadIrivozLocation::sendLocation();
    Virtual::runUntilIdle();
    EXPECT_EQ(locationPuts().size(), 3u);
    Virtual::advanceBy(299);
    EXPECT_EQ(locationPuts().size(), 3u);
    Virtual::advanceBy(1.5);
    EXPECT_EQ(locationPuts().size(), 4u);
    Virtual::advanceBy(600);
    EXPECT_EQ(locationPuts().size(), 6u);
}

TEST_F(LocationTest, OutOfFrontTheIntervalIs585Seconds) {
    launch();
    // Resigning before the fix makes the first PUT carry loc_bg true and sets the 585 s interval:
    // nothing at 584 s, the second PUT by 585.5 s.
    plat::sim::App::resignActive();
    startWithFix();
    ASSERT_EQ(locationPuts().size(), 1u);
    EXPECT_EQ(plat::Value(locationPuts().front())["loc_bg"], plat::Value(true));
    Virtual::advanceBy(584);
    EXPECT_EQ(locationPuts().size(), 1u);
    Virtual::advanceBy(1.5);
    EXPECT_EQ(locationPuts().size(), 2u);
}

TEST_F(LocationTest, InTheBackgroundWithAlwaysAuthorisationTheTimerKeepsItsTimeLeft) {
    launch({{"UIBackgroundModes", plat::Value(plat::Array{plat::Value("location")})},
            {"NSLocationAlwaysUsageDescription", plat::Value("Always")}},
           CLAuthorizationStatus::authorizedAlways);
    startWithFix();
    // No manager is still updating after the fix, so the later send runs on the timer and not on
    // location updates.
    auto managers = plat::sim::Location::updatingManagers();
    EXPECT_TRUE(managers.empty());
    Virtual::advanceBy(200);
    // Entering the background 200 s in keeps the 300 s front interval rather than restarting at
    // 585 s: nothing 99 s later, and a PUT with loc_bg true at 300.5 s after the first send.
    plat::sim::App::enterBackground();
    const auto tasks = plat::sim::App::recorder().backgroundTasks();
    EXPECT_TRUE(std::any_of(tasks.begin(), tasks.end(), [](const auto& t) { return !t.ended; }))
        << "a background task keeps the app running for the send";
    Virtual::advanceBy(99);
    EXPECT_EQ(locationPuts().size(), 1u);
    Virtual::advanceBy(1.5);
    ASSERT_EQ(locationPuts().size(), 2u);
    EXPECT_EQ(plat::Value(locationPuts().back())["loc_bg"], plat::Value(true));
}

TEST_F(LocationTest, WithoutAPlayerNothingIsSentOrScheduled) {
    launch({{"NSLocationWhenInUseUsageDescription", plat::Value("x")}}, CLAuthorizationStatus::authorizedWhenInUse,
           false);
    startWithFix();
    // Over 1000 s no request goes out at all, since there is no user id.
    Virtual::advanceBy(1000);
    EXPECT_TRUE(net->requests().empty());
    EXPECT_TRUE(RadIrivozLocation::lastLocation().has_value()) << "kept for the registration";
}

TEST_F(LocationTest, TheEmailPlayerGetsItsOwnPutWithItsHash) {
    launch();
    auto email = RadIrivoz::currentEmailSubscriptionState();
    // With an e-mail player set, each fix goes out twice: once to the e-mail player's path with
    // its auth code as "email_auth_hash", and once to player-1 without that field.
    email->setEmailUserId(std::string("email-1"));
    email->setEmailAuthCode(std::string("hash-1"));
    startWithFix();
    ASSERT_EQ(locationPuts("email-1").size(), 1u);
    EXPECT_EQ(plat::Value(locationPuts("email-1").front())["email_auth_hash"], plat::Value("hash-1"));
    ASSERT_EQ(locationPuts().size(), 1u);
    EXPECT_FALSE(locationPuts().front().contains("email_auth_hash"));
}

TEST_F(LocationTest, TheRegistrationCarriesTheFixOnceAndSharingOffStopsEverything) {
    launch();
    RadIrivozLocation::getLocation(false);
    Virtual::advanceBy(2);
    // Sharing is turned off after capture starts but before the fix arrives. The fix is still
    // kept, but over 1200 s no PUT goes out, and the first on_session carries no "lat".
    RadIrivoz::setLocationShared(false);
    plat::sim::Location::deliverLocations({kBerlinFix});
    Virtual::runUntilIdle();
    Virtual::advanceBy(1200);
    EXPECT_TRUE(locationPuts().empty()) << "not shared: no sends, no timer";
    RadIrivoz::registerUser();
    Virtual::runUntilIdle();
    auto sessions = sent("POST", "players/player-1/on_session");
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_FALSE(body(sessions.front()).contains("lat"));

    // With sharing on again, the next on_session carries the kept fix and clears lastLocation. No
    // timer was left running: 1200 s later there are still no location PUTs.
    RadIrivoz::setLocationShared(true);
    RadIrivoz::setNextRegistrationHighPriority(true);
    RadIrivoz::registerUser();
    Virtual::runUntilIdle();
    sessions = sent("POST", "players/player-1/on_session");
    ASSERT_EQ(sessions.size(), 2u);
    const plat::Value record(body(sessions.back()));
    EXPECT_DOUBLE_EQ(record["lat"].doubleValue(), 52.52);
    EXPECT_DOUBLE_EQ(record["loc_acc"].doubleValue(), 65.0);
    EXPECT_FALSE(RadIrivozLocation::lastLocation()) << "used up by the registration";
    Virtual::advanceBy(1200);
    EXPECT_TRUE(locationPuts().empty());
}

} // namespace
