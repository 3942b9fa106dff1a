// The permission, subscription and e-mail states: derived values, when a change is a change, what the
// app's observers are told and when the last state moves on.

#include "push/tests/PushDeviceSupport.hpp"

namespace {

using namespace push::test;
using plat::Virtual;

// Counts the synchronous notices of a state's internal table.
struct PermissionNotices final : RIPermissionStateObserver {
    // Read straight after each setter, so a rise of exactly one means that call produced one
    // notice before returning.
    int count = 0;
    void onChanged(const std::shared_ptr<RIPermissionState>&) override { ++count; }
};

// Keeps every change object it is handed, in order, so a test can index them and compare one
// delivery's snapshot with a later one.
struct AppSubscriptionObserver final : RISubscriptionObserver {
    std::vector<std::shared_ptr<RISubscriptionStateChanges>> changes;
    // Latches to false for good the first time a call arrives off the main queue, so one stray
    // delivery fails the check even if later ones are on main.
    bool onMain = true;
    void onOSSubscriptionChanged(const std::shared_ptr<RISubscriptionStateChanges>& c) override {
        onMain = onMain && plat::DispatchQueue::main()->isCurrent();
        changes.push_back(c);
    }
};

// Records permission changes as the app would see them, with no thread check.
struct AppPermissionObserver final : RIPermissionObserver {
    std::vector<std::shared_ptr<RIPermissionStateChanges>> changes;
    void onOSPermissionChanged(const std::shared_ptr<RIPermissionStateChanges>& c) override { changes.push_back(c); }
};

// One table row: the four raw flags set on a fresh state, then the status, description and
// reachability expected from them alone.
struct PermissionCase {
    const char* name;
    bool accepted, answered, provisional, prompted;
    int64_t status;
    const char* description;
};

// Each row starts from a fresh state, so no flag carries over; the "granted" row sets only
// accepted yet expects hasPrompted 1, which shows that an answer implies a prompt.
TEST(PermissionStateTest, StatusAndDescriptionFollowTheDerivedValues) {
    plat::test::TempAppHome home;
    const PermissionCase cases[] = {
        {"nothing", false, false, false, false, 0, "<RIPermissionState: hasPrompted: 0, status: NotDetermined, provisional: 0>"},
        {"prompted", false, false, false, true, 0, "<RIPermissionState: hasPrompted: 1, status: NotDetermined, provisional: 0>"},
        {"granted", true, false, false, false, 2, "<RIPermissionState: hasPrompted: 1, status: Authorized, provisional: 0>"},
        {"refused", false, true, false, false, 1, "<RIPermissionState: hasPrompted: 1, status: Denied, provisional: 0>"},
        {"quiet", false, false, true, false, 3, "<RIPermissionState: hasPrompted: 0, status: Provisional, provisional: 1>"},
        // The answer is tested before the provisional flag.
        {"refusedButQuiet", false, true, true, false, 1, "<RIPermissionState: hasPrompted: 1, status: Denied, provisional: 1>"},
    };
    for (const PermissionCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto state = RIPermissionState::initAsTo();
        state->setAccepted(c.accepted);
        state->setAnsweredPrompt(c.answered);
        state->setProvisional(c.provisional);
        state->setHasPrompted(c.prompted);
        EXPECT_EQ(state->status(), c.status);
        EXPECT_EQ(state->description(), c.description);
        // Reachability ignores the answer: in "refusedButQuiet" the status reads Denied while
        // reachable is still true because provisional is set.
        EXPECT_EQ(state->reachable(), c.accepted || c.provisional);
    }
}

// Observers hear of a set only when it changes status, description or reachability, and not merely
// because a raw flag was written.
TEST(PermissionStateTest, ObserversAreToldOnlyWhenADerivedValueChanges) {
    plat::test::TempAppHome home;
    auto state = RIPermissionState::initAsTo();
    // As the device told it: a state not known yet tells nobody of its changes.
    state->setKnown();
    auto notices = std::make_shared<PermissionNotices>();
    state->observable().addObserver(notices);

    // accepted false to true moves status from 0 to 2 and reachable to true, giving the first
    // notice.
    state->setAccepted(true);
    EXPECT_EQ(notices->count, 1);
    // After accepting, answered already reads true, so writing it changes no derived value and the
    // count stays at 1.
    state->setAnsweredPrompt(true);
    EXPECT_EQ(notices->count, 1) << "answered was already derived from accepted";
    state->setHasPrompted(true);
    EXPECT_EQ(notices->count, 1) << "prompted was already derived";
    // The prompt flag is in the user defaults by now, though no observer was told, so storing and
    // notifying do not depend on each other.
    EXPECT_EQ(plat::UserDefaults::standardUserDefaults().object("RI_HAS_PROMPTED_FOR_NOTIFICATIONS"),
              plat::Value(true));
    // provisional shows in the description, so turning it on is a change and the count goes to 2;
    // it is also stored in the user defaults.
    state->setProvisional(true);
    EXPECT_EQ(notices->count, 2);
    EXPECT_EQ(plat::UserDefaults::standardUserDefaults().object("RADIRIVOZ_PROVISIONAL_AUTHORIZATION"),
              plat::Value(true));
    // Notification types are not among the compared values, so a new value tells nobody.
    state->setNotificationTypes(15);
    EXPECT_EQ(notices->count, 2);

    // The copy lacks the types, yet compare still returns false: compare answers "is this a
    // change", so false means no difference in the compared values.
    auto copy = state->copy();
    EXPECT_EQ(copy->notificationTypes(), 0) << "a copy does not carry the types";
    EXPECT_FALSE(copy->compare(*state));
    // Flipping accepted on the copy makes compare report a difference, while the original's
    // observer count stays at 2.
    copy->setAccepted(false);
    EXPECT_TRUE(copy->compare(*state));
    EXPECT_EQ(notices->count, 2) << "a copy has no observers";
}

TEST(SubscriptionStateTest, ChangesAreTextChangesAndATokenIsStored) {
    plat::test::TempAppHome home;
    auto& defaults = plat::UserDefaults::standardUserDefaults();
    // Stored before the state is built; the state starts with this id, which is why the equal
    // setUserId below sends no notice.
    defaults.set("RV_PLAYER_ID", plat::Value("player-1"));
    auto state = RISubscriptionState::initAsToWithPermision(true);
    int notices = 0;
    struct Counter final : RISubscriptionStateObserver {
        int* n;
        explicit Counter(int* count) : n(count) {}
        void onChanged(const std::shared_ptr<RISubscriptionState>&) override { ++*n; }
    };
    state->observable().addObserver(std::make_shared<Counter>(&notices));

    // The id is built at run time, so only its text can match the stored one: equal text, no
    // notice.
    state->setUserId(std::string("player-") + "1");
    EXPECT_EQ(notices, 0);
    // A permission of true is not enough; subscribed also needs a push token.
    EXPECT_FALSE(state->subscribed()) << "no token";
    // A new token is a change (one notice) and is also written to the user defaults under
    // RV_DEVICE_TOKEN.
    state->setPushToken("abcd");
    EXPECT_EQ(notices, 1);
    EXPECT_EQ(defaults.string("RV_DEVICE_TOKEN"), "abcd");
    EXPECT_TRUE(state->subscribed());
    EXPECT_EQ(state->description(),
              "<RISubscriptionState: userId: player-1, pushToken: abcd, userSubscriptionSetting: 1, subscribed: 1>");

    auto other = state->copy();
    other->setUserId(std::nullopt);
    state->setUserId("");
    EXPECT_FALSE(state->compare(*other)) << "a missing id and an empty one are equal";
}

// The e-mail state counts only its player id as a change and reads back what persist wrote.
TEST(EmailSubscriptionStateTest, AnEqualIdMadeAgainIsNoChange) {
    plat::test::TempAppHome home;
    auto state = RIEmailSubscriptionState::init();
    int notices = 0;
    struct Counter final : RIEmailSubscriptionStateObserver {
        int* n;
        explicit Counter(int* count) : n(count) {}
        void onChanged(const std::shared_ptr<RIEmailSubscriptionState>&) override { ++*n; }
    };
    state->observable().addObserver(std::make_shared<Counter>(&notices));
    state->setEmailUserId(std::string("email-1"));
    // Same text built differently counts as no change, so the count stays at 1.
    state->setEmailUserId(std::string("email-") + "1");
    EXPECT_EQ(notices, 1);
    state->setEmailAddress("a@example.test");
    EXPECT_EQ(notices, 1) << "the address alone tells nobody";
    // A fresh init reads the persisted values back, as both fields in its description show.
    state->persist();
    EXPECT_EQ(RIEmailSubscriptionState::init()->description(),
              "<RIEmailSubscriptionState: emailAddress: a@example.test, emailUserId: email-1>");
}

class StateDeliveryTest : public PushDeviceTest {};

// Without an app observer the last state does not move; the first observer added later gets the
// pending difference as a single queued delivery.
TEST_F(StateDeliveryTest, WithoutAnAppObserverNothingMovesAndALaterObserverIsToldAtOnce) {
    boot("12.4");
    auto subscription = RadIrivoz::currentSubscriptionState();
    subscription->setUserId("player-1");
    Virtual::runUntilIdle();
    // Neither the stored last id nor lastSubscriptionState has moved, because the last state only
    // advances once an app observer has been told.
    EXPECT_FALSE(defaults().object("RV_PLAYER_ID_LAST")) << "nobody was told";
    EXPECT_FALSE(RadIrivoz::lastSubscriptionState()->userId());

    auto observer = std::make_shared<AppSubscriptionObserver>();
    // Adding the observer queues the pending difference on the main queue instead of calling it
    // from inside addSubscriptionObserver.
    RadIrivoz::addSubscriptionObserver(observer);
    EXPECT_TRUE(observer->changes.empty()) << "told on the main queue, later";
    Virtual::runUntilIdle();
    ASSERT_EQ(observer->changes.size(), 1u);
    EXPECT_TRUE(observer->onMain);
    // from is the last state the app saw (no id) and to is the current one; after delivery the
    // last state becomes player-1 and is stored.
    EXPECT_FALSE(observer->changes[0]->from()->userId());
    EXPECT_EQ(observer->changes[0]->to()->userId(), "player-1");
    EXPECT_EQ(defaults().string("RV_PLAYER_ID_LAST"), "player-1");

    // The change is a snapshot: later changes do not alter it.
    subscription->setPushToken("abcd");
    Virtual::runUntilIdle();
    ASSERT_EQ(observer->changes.size(), 2u);
    // The first change's to side still has no token, so it was copied when the change was made and
    // is not a live view.
    EXPECT_FALSE(observer->changes[0]->to()->pushToken());
    // subscribed is 0 on both sides even though a token is present; the permission test below
    // shows it turns true only once the permission is accepted.
    EXPECT_EQ(observer->changes[1]->description(),
              "<RISubscriptionStateChanges:\nfrom: <RISubscriptionState: userId: player-1, pushToken: (null), "
              "userSubscriptionSetting: 1, subscribed: 0>,\nto:   <RISubscriptionState: userId: player-1, "
              "pushToken: abcd, userSubscriptionSetting: 1, subscribed: 0>\n>");
}

TEST_F(StateDeliveryTest, ADestroyedObserverIsNotCalledAndDoesNotCountAsTold) {
    boot("12.4");
    auto observer = std::make_shared<AppSubscriptionObserver>();
    RadIrivoz::addSubscriptionObserver(observer);
    // This drops the only reference the test holds; since the last id is not stored afterwards, a
    // dead observer does not count as having been told.
    observer.reset();
    RadIrivoz::currentSubscriptionState()->setUserId("player-1");
    Virtual::runUntilIdle();
    EXPECT_FALSE(defaults().object("RV_PLAYER_ID_LAST"));
}

TEST_F(StateDeliveryTest, APermissionChangeReachesBothKindsOfObserver) {
    boot("12.4");
    auto permissionObserver = std::make_shared<AppPermissionObserver>();
    auto subscriptionObserver = std::make_shared<AppSubscriptionObserver>();
    RadIrivoz::addPermissionObserver(permissionObserver);
    RadIrivoz::addSubscriptionObserver(subscriptionObserver);
    auto subscription = RadIrivoz::currentSubscriptionState();
    subscription->setUserId("player-1");
    subscription->setPushToken("abcd");
    Virtual::runUntilIdle();
    // Drops the changes caused by the id and token so that only the permission's effect is
    // counted.
    subscriptionObserver->changes.clear();

    // One setter gives two deliveries: the permission change itself, and a subscription change
    // because subscribed depends on the permission.
    RadIrivoz::currentPermissionState()->setAccepted(true);
    Virtual::runUntilIdle();
    ASSERT_EQ(permissionObserver->changes.size(), 1u);
    // In the first table, 2 is Authorized.
    EXPECT_EQ(permissionObserver->changes[0]->to()->status(), 2);
    EXPECT_EQ(defaults().object("RADIRIVOZ_ACCEPTED_NOTIFICATION_LAST"), plat::Value(true));
    ASSERT_EQ(subscriptionObserver->changes.size(), 1u) << "subscribed moved with the permission";
    EXPECT_TRUE(subscriptionObserver->changes[0]->to()->subscribed());
    // Each kind of state keeps its own last-state key; both are written by this one change.
    EXPECT_EQ(defaults().object("RADIRIVOZ_PERMISSION_ACCEPTED_LAST"), plat::Value(true));
}

TEST_F(StateDeliveryTest, TheSwitchIsPersistedAsNoOrNotAtAll) {
    boot("12.4");
    auto observer = std::make_shared<AppSubscriptionObserver>();
    RadIrivoz::addSubscriptionObserver(observer);
    RadIrivoz::currentSubscriptionState()->setUserSubscriptionSetting(false);
    Virtual::runUntilIdle();
    // Turning the switch off is stored as the text "no"; turning it on removes the key instead of
    // storing a value.
    EXPECT_EQ(defaults().string("RADIRIVOZ_SUBSCRIPTION_LAST"), "no");
    RadIrivoz::currentSubscriptionState()->setUserSubscriptionSetting(true);
    Virtual::runUntilIdle();
    EXPECT_FALSE(defaults().object("RADIRIVOZ_SUBSCRIPTION_LAST"));
    // Both switches were delivered, one change each.
    EXPECT_EQ(observer->changes.size(), 2u);
}

} // namespace
