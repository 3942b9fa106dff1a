// Check-in against the instance-ID back end: what the first and a later request carry, how replies of every
// shape end, one request for many waiting callers, the save rules and the retry timer.

#include "instance_id/DAVInstanceIDAuthService.hpp"
#include "instance_id/DAVInstanceIDCheckinService.hpp"
#include "instance_id/DAVInstanceIDStore.hpp"
#include "instance_id/DAVInstanceIDUtilities.hpp"
#include "instance_id/tests/InstanceIDServerSupport.hpp"
#include "platform/device/DeviceProfile.hpp"
#include "platform/foundation/Faults.hpp"
#include "platform/foundation/NotificationCenter.hpp"
#include "platform/foundation/TimeZone.hpp"
#include "platform/net/URLSession.hpp"
#include "platform/security/Keychain.hpp"

#include <cerrno>
#include <chrono>
#include <limits>
#include <mutex>

namespace {

using devserver::Reply;
using iid_test::InstanceIDServerTest;
using nlohmann::json;

// What a check-in handed to its caller; filled on whatever thread the reply arrives.
struct CheckinOutcome {
    // Guards every field below, because handlers may run on a network thread while the test reads
    // the fields on its own thread.
    std::mutex mutex;
    int calls = 0;
    std::shared_ptr<DAVInstanceIDCheckinPreferences> checkin;
    std::optional<plat::Error> error;
    // Records handler tags in the order the handlers ran, so tests can check the order in which
    // callers were answered.
    std::vector<int> order;

    // Each call overwrites checkin and error, so after several answers these fields hold only the
    // last one, while calls and order accumulate.
    DAVInstanceIDAuthService::Handler handler(int tag = 0) {
        return [this, tag](std::shared_ptr<DAVInstanceIDCheckinPreferences> c, std::optional<plat::Error> e) {
            std::lock_guard lock(mutex);
            ++calls;
            checkin = std::move(c);
            error = std::move(e);
            order.push_back(tag);
        };
    }
    int count() {
        std::lock_guard lock(mutex);
        return calls;
    }
};

class DAVInstanceIDAuthServiceTest : public InstanceIDServerTest {
protected:
    // Counts each check-in-fetched notification while the fixture lives. The destructor removes
    // the observer so that notifications posted later do not reach a destroyed fixture.
    DAVInstanceIDAuthServiceTest() {
        plat::NotificationCenter::defaultCenter().addObserver(
            this, std::string(kDAVInstanceIDCheckinFetchedNotification), nullptr,
            [this](const plat::Notification&) { ++fetchedNotifications; });
    }
    ~DAVInstanceIDAuthServiceTest() override {
        plat::NotificationCenter::defaultCenter().removeObserver(this);
    }

    // Makes a new store with no delegate on each call. A service made later reads whatever the
    // simulated keychain and files still hold, which the load tests rely on.
    std::shared_ptr<DAVInstanceIDAuthService> newAuthService() {
        store = std::make_shared<DAVInstanceIDStore>(std::weak_ptr<DAVInstanceIDStoreDelegate>());
        return std::make_shared<DAVInstanceIDAuthService>(store);
    }
    // Runs one fetch to its answer.
    void fetch(DAVInstanceIDAuthService& auth, CheckinOutcome& outcome) {
        // Waiting relative to the calls already counted lets one outcome be reused across fetches.
        // runUntilIdle then drains any work left queued on the virtual clock.
        const int before = outcome.count();
        auth.fetchCheckinInfoWithHandler(outcome.handler());
        ASSERT_TRUE(waitFor([&] { return outcome.count() > before; }));
        plat::Virtual::runUntilIdle();
    }
    // The answer of the check-in service alone to a scripted reply.
    std::pair<std::shared_ptr<DAVInstanceIDCheckinPreferences>, std::optional<plat::Error>>
    checkinWithReply(Reply reply) {
        // Routes /checkin to the scripted reply and checks in with no existing record, exercising
        // only the reply parsing, without a store or auth service.
        server.route("POST", "/checkin", std::move(reply));
        DAVInstanceIDCheckinService checkinService;
        CheckinOutcome outcome;
        auto handler = outcome.handler();
        // The generic lambda forwards to the outcome's handler, adapting to the callback type the
        // check-in service expects.
        checkinService.checkinWithExistingCheckin(nullptr, [handler](auto c, auto e) { handler(c, e); });
        EXPECT_TRUE(waitFor([&] { return outcome.count() == 1; }));
        // Taking the lock makes the handler's writes visible before the fields are copied out.
        std::lock_guard lock(outcome.mutex);
        return {outcome.checkin, outcome.error};
    }

    std::shared_ptr<DAVInstanceIDStore> store;
    int fetchedNotifications = 0;
};

TEST_F(DAVInstanceIDAuthServiceTest,
       TheFirstCheckinIsStoredAndAWeekLaterTheNextCarriesItsCredentialsExactly) {
    auto auth = newAuthService();
    CheckinOutcome outcome;
    fetch(*auth, outcome);
    ASSERT_TRUE(outcome.checkin) << (outcome.error ? outcome.error->description() : "");

    // logging_id is random, so it is only checked to be unsigned and to fit in 32 bits; it is then
    // erased and the rest of the body is compared exactly.
    auto first = requestsTo("/checkin");
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].header("content-type"), "application/json");
    json sent = json::parse(first[0].body);
    ASSERT_TRUE(sent["logging_id"].is_number_unsigned());
    EXPECT_LE(sent["logging_id"].get<std::uint64_t>(), 0xFFFFFFFFull);
    sent.erase("logging_id");
    // The first check-in sends zeros for id, security token and times, and an empty digest,
    // because no credentials exist yet.
    const json expected{{"checkin",
                         {{"iosbuild",
                           {{"model", plat::DeviceProfile::machine()},
                            {"os_version", "IOS_" + DAVInstanceIDSystemVersion()}}},
                          {"type", 2},
                          {"user_number", 0},
                          {"last_checkin_msec", 0}}},
                        {"fragment", 0},
                        {"locale", DAVInstanceIDCurrentLocale()},
                        {"version", 2},
                        {"digest", ""},
                        {"timezone", plat::TimeZone::local().name()},
                        {"user_serial_number", 0},
                        {"id", 0},
                        {"security_token", 0}};
    EXPECT_EQ(sent, expected);

    // Stored as the back end issued it: credentials above 2^53 survive, the rest in the plist.
    ASSERT_EQ(service->devices().size(), 1u);
    const auto device = service->devices()[0];
    // A separate store instance reads back what the service saved, showing that the record was
    // persisted and not just kept in memory.
    const auto stored =
        DAVInstanceIDStore(std::weak_ptr<DAVInstanceIDStoreDelegate>()).cachedCheckinPreferences();
    ASSERT_TRUE(stored);
    // IDs are compared as decimal strings, which keeps 64-bit values exact.
    EXPECT_EQ(stored->deviceID(), std::to_string(device.id));
    EXPECT_EQ(stored->secretToken(), std::to_string(device.securityToken));
    EXPECT_EQ(stored->digest(), device.digest);
    EXPECT_EQ(stored->versionInfo(), "devserver-iid-1");
    EXPECT_EQ(stored->deviceDataVersion(), "devserver-data-1");
    EXPECT_EQ(stored->gServicesData()->size(), 3u);
    EXPECT_LE(stored->lastCheckinTimestampMillis(), DAVInstanceIDNowMilliseconds());
    EXPECT_EQ(fetchedNotifications, 1);

    // A valid record is answered at once, on the caller's thread, without a request.
    CheckinOutcome again;
    // The count is checked right after the call, without waiting, so a count of 1 proves the
    // handler ran synchronously.
    auth->fetchCheckinInfoWithHandler(again.handler());
    EXPECT_EQ(again.count(), 1);
    EXPECT_EQ(requestsTo("/checkin").size(), 1u);

    // 604800 seconds is seven days, which ages the record enough that the next fetch checks in
    // again.
    plat::Virtual::advanceBy(604800);
    CheckinOutcome later;
    fetch(*auth, later);
    auto second = requestsTo("/checkin");
    ASSERT_EQ(second.size(), 2u);
    const json next = json::parse(second[1].body);
    EXPECT_EQ(next["id"].get<std::int64_t>(), device.id);
    EXPECT_EQ(next["security_token"].get<std::int64_t>(), device.securityToken);
    EXPECT_EQ(next["digest"], device.digest);
    // The second request echoes the stored check-in time in last_checkin_msec.
    EXPECT_EQ(next["checkin"]["last_checkin_msec"].get<std::int64_t>(), stored->lastCheckinTimestampMillis());
    EXPECT_EQ(service->device(device.id)->checkins, 2);
    // The same credentials came back: nothing new to announce.
    EXPECT_EQ(fetchedNotifications, 1);
}

TEST_F(DAVInstanceIDAuthServiceTest, RepliesOfEveryShape) {
    // One day ahead, in milliseconds; used below to show that a server time in the future is
    // replaced by the present.
    const std::int64_t farFuture = (DAVInstanceIDNowSeconds() + 86400) * 1000;
    struct Case {
        const char* name;
        Reply reply;
        std::optional<std::string> deviceID; // none: the check-in fails
        std::string errorDomain;
        std::int64_t errorCode = 0;
    };
    // Replies without a usable whole-number device ID fail with code 7 in the instance-ID domain.
    // The HTML body instead fails with the property-list corrupt-data error.
    const Case cases[] = {
        {"secret without device", Reply::json(200, R"({"security_token":5})"), std::nullopt,
         kDAVInstanceIDDomain, 7},
        {"400 with JSON", Reply::json(400, R"({"error":"bad"})"), std::nullopt, kDAVInstanceIDDomain, 7},
        {"not an object", Reply::json(200, "[1,2]"), std::nullopt, kDAVInstanceIDDomain, 7},
        {"device as a real", Reply::json(200, R"({"android_id":1.5,"security_token":2})"), std::nullopt,
         kDAVInstanceIDDomain, 7},
        {"device as a bool", Reply::json(200, R"({"android_id":true})"), std::nullopt, kDAVInstanceIDDomain,
         7},
        {"device as letters", Reply::json(200, R"({"android_id":"12ab"})"), std::nullopt,
         kDAVInstanceIDDomain, 7},
        {"500 with HTML", Reply::text(500, "<html>down</html>", "text/html"), std::nullopt,
         plat::NSCocoaErrorDomain, plat::NSPropertyListReadCorruptError},
        {"exact 64-bit",
         Reply::json(200, R"({"android_id":4242424242424242424,"security_token":"9007199254740993"})"),
         "4242424242424242424", "", 0},
        {"digits as text", Reply::json(200, R"({"android_id":"12","security_token":34})"), "12", "", 0},
    };
    // Each case scripts the /checkin route anew through checkinWithReply, using a fresh check-in
    // service.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [checkin, error] = checkinWithReply(c.reply);
        if (!c.deviceID) {
            EXPECT_FALSE(checkin);
            ASSERT_TRUE(error);
            EXPECT_EQ(error->domain, c.errorDomain);
            EXPECT_EQ(error->code, c.errorCode);
            continue;
        }
        ASSERT_TRUE(checkin) << (error ? error->description() : "");
        EXPECT_EQ(checkin->deviceID(), c.deviceID);
    }
    {
        SCOPED_TRACE("exact secret");
        // The secret, given as a decimal string above 2^53, is kept digit for digit, which a
        // double could not do.
        auto [checkin, error] = checkinWithReply(
            Reply::json(200, R"({"android_id":4242424242424242424,"security_token":"9007199254740993"})"));
        ASSERT_TRUE(checkin);
        EXPECT_EQ(checkin->secretToken(), "9007199254740993");
    }
    {
        SCOPED_TRACE("future time, missing strings, settings with gaps and a repeat");
        // Settings without a name or without a value are dropped, and a repeated name keeps its
        // last value, so "a" ends as "2" and "b" is absent.
        auto [checkin, error] = checkinWithReply(Reply::json(
            200, json{{"android_id", 77},
                      {"time_msec", farFuture},
                      {"setting", json::array({json{{"name", "a"}, {"value", "1"}}, json{{"name", "b"}},
                                               json{{"value", "x"}}, json{{"name", "a"}, {"value", "2"}}})}}
                     .dump()));
        ASSERT_TRUE(checkin);
        // A server time ahead of now is replaced by the present and logged with code 7002; strings
        // missing from the reply become empty.
        EXPECT_EQ(checkin->lastCheckinTimestampMillis(), DAVInstanceIDNowMilliseconds());
        EXPECT_TRUE(loggedCode(7002));
        EXPECT_EQ(checkin->secretToken(), "");
        EXPECT_EQ(checkin->digest(), "");
        EXPECT_EQ(checkin->versionInfo(), "");
        EXPECT_EQ(checkin->deviceDataVersion(), "");
        EXPECT_EQ(checkin->gServicesData(), (plat::Dictionary{{"a", plat::Value("2")}}));
    }
    // A time before 1970 is no time a check-in was made at either: the present is stored, as for one ahead.
    for (const std::int64_t before1970 : {std::int64_t{-1}, std::numeric_limits<std::int64_t>::min()}) {
        SCOPED_TRACE(before1970);
        logged();
        auto [checkin, error] = checkinWithReply(
            Reply::json(200, json{{"android_id", 77}, {"security_token", 5}, {"time_msec", before1970}}.dump()));
        ASSERT_TRUE(checkin);
        EXPECT_EQ(checkin->lastCheckinTimestampMillis(), DAVInstanceIDNowMilliseconds());
        EXPECT_TRUE(loggedCode(7008));
    }
    {
        SCOPED_TRACE("dropped connection");
        // A dropped connection fails in the URL error domain, not the instance-ID domain.
        auto [checkin, error] = checkinWithReply(Reply::dropped());
        EXPECT_FALSE(checkin);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->domain, plat::NSURLErrorDomain);
    }
}

TEST_F(DAVInstanceIDAuthServiceTest, ThreeCallersWhileOneCheckinIsOutstandingShareOneRequestInOrder) {
    // Copying the backend pointer into the route lets the handler answer with the real check-in
    // after 200 ms, keeping the request outstanding while the other callers queue.
    auto backend = service;
    server.route(devserver::Route{"POST", "/checkin", devserver::PathMatch::Exact, devserver::kInstanceIdHost,
                                  devserver::BodyCapture::Record,
                                  [backend](const devserver::RecordedRequest& r) {
                                      return backend->checkin(r).after(std::chrono::milliseconds(200));
                                  }});
    auto auth = newAuthService();
    CheckinOutcome outcome;
    auth->fetchCheckinInfoWithHandler(outcome.handler(1));
    // A caller that asks again from its handler is answered in turn, the walk of the waiting list unharmed.
    DAVInstanceIDAuthService* raw = auth.get();
    auth->fetchCheckinInfoWithHandler([&outcome, raw](auto checkin, auto error) {
        outcome.handler(2)(checkin, error);
        raw->fetchCheckinInfoWithHandler(outcome.handler(4));
    });
    auth->fetchCheckinInfoWithHandler(outcome.handler(3));
    EXPECT_TRUE(auth->isCheckinInProgress());
    ASSERT_TRUE(waitFor([&] { return outcome.count() == 4; }));
    // The order is 1, 2, 4, 3: the fetch made from handler 2 finds a valid record and is answered
    // at once, before caller 3 is reached.
    EXPECT_EQ(outcome.order, (std::vector<int>{1, 2, 4, 3}));
    EXPECT_TRUE(outcome.checkin);
    // One request served all four callers, and the in-progress flag drops once they have all been
    // answered.
    EXPECT_EQ(requestsTo("/checkin").size(), 1u);
    EXPECT_FALSE(auth->isCheckinInProgress());
}

TEST_F(DAVInstanceIDAuthServiceTest, AFailedSaveFailsNewCredentialsButNotTheStoredOnes) {
    auto auth = newAuthService();
    CheckinOutcome first;
    // New credentials whose plist cannot be excluded from backup: code 6 over the save error, an emptied
    // record.
    plat::sim::Faults::fail("file.xattr", kDAVInstanceIDCheckinFileName, EIO);
    fetch(*auth, first);
    EXPECT_FALSE(first.checkin);
    ASSERT_TRUE(first.error);
    EXPECT_EQ(first.error->domain, kDAVInstanceIDDomain);
    EXPECT_EQ(first.error->code, 6);
    EXPECT_TRUE(first.error->underlyingError);
    // The service keeps a preferences object, but its check-in info is emptied, so the next fetch
    // has to check in.
    ASSERT_TRUE(auth->checkinPreferences());
    EXPECT_FALSE(auth->checkinPreferences()->hasCheckinInfo());
    EXPECT_TRUE(loggedCode(7004));
    EXPECT_EQ(fetchedNotifications, 0);

    // The next fetch checks in again and stores the device.
    CheckinOutcome second;
    // With the fault spent, this fetch checks in, saves, and posts the first notification.
    fetch(*auth, second);
    ASSERT_TRUE(second.checkin);
    EXPECT_EQ(fetchedNotifications, 1);

    // A week on the same device checks in again; its plist write fails, yet the stored credentials stand.
    plat::Virtual::advanceBy(604800);
    // The ENOSPC fault fires once, on this fetch's write of the plist, as firedCount confirms
    // below.
    plat::sim::Faults::fail("file.write", kDAVInstanceIDCheckinFileName, ENOSPC);
    CheckinOutcome third;
    fetch(*auth, third);
    ASSERT_TRUE(third.checkin);
    EXPECT_FALSE(third.error);
    // The answer reports that credentials were already cached, and no notification is posted
    // because they did not change.
    EXPECT_TRUE(third.checkin->hasPreCachedAuthCredentials());
    EXPECT_EQ(fetchedNotifications, 1);
    EXPECT_EQ(plat::sim::Faults::firedCount("file.write"), 1);
    // The store still holds the device saved by the second fetch.
    const auto stored = store->cachedCheckinPreferences();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->deviceID(), second.checkin->deviceID());
}

// The stored check-in cannot be read when the service is made (its keychain file fails with EIO): that is no
// device without credentials. Readable again by the time a caller asks, the check-in carries the stored
// credentials; still unreadable then, the caller gets the keychain's reason and nothing is sent. Either way
// the back end knows one device and the keychain keeps its credentials. Before, the service checked in as a
// new device and its save wrote the new credentials over the stored ones.
TEST_F(DAVInstanceIDAuthServiceTest, ACheckinThatCannotBeReadAtTheLoadIsNoDeviceWithoutCredentials) {
    CheckinOutcome first;
    {
        auto auth = newAuthService();
        fetch(*auth, first);
        ASSERT_TRUE(first.checkin);
        // Answered from the check-in just made; the validity test stores the locale, after which a check-in's
        // age counts.
        CheckinOutcome valid;
        fetch(*auth, valid);
        ASSERT_TRUE(valid.checkin);
    }
    ASSERT_EQ(service->devices().size(), 1u);
    const auto device = service->devices()[0];
    // A snapshot of the keychain after the first check-in, compared item by item at the end of
    // each case.
    const auto storedItems = plat::sim::Keychain::items();
    for (const bool readableWhenAsked : {true, false}) {
        SCOPED_TRACE(readableWhenAsked ? "readable again when asked" : "still unreadable when asked");
        server.clearRequests();
        // kAlways keeps opening the keychain file failing until reset, so the load at construction
        // cannot read the stored check-in.
        plat::sim::Faults::fail("file.open", "*/keychain.plist", EIO, plat::sim::Faults::kAlways);
        auto auth = newAuthService();
        // Resetting right after construction makes only the load fail; the other case leaves the
        // fault in place for the fetch as well.
        if (readableWhenAsked) {
            plat::sim::Faults::reset();
        }
        // A week on: the stored check-in is stale, so a fetch checks in.
        plat::Virtual::advanceBy(604800);
        CheckinOutcome outcome;
        fetch(*auth, outcome);
        if (readableWhenAsked) {
            ASSERT_TRUE(outcome.checkin) << (outcome.error ? outcome.error->description() : "");
            const auto sent = requestsTo("/checkin");
            ASSERT_EQ(sent.size(), 1u);
            const json body = json::parse(sent[0].body);
            // The id and token sent equal the back end's record of the first device.
            EXPECT_EQ(body["id"], device.id);
            EXPECT_EQ(body["security_token"], device.securityToken);
        } else {
            EXPECT_FALSE(outcome.checkin);
            ASSERT_TRUE(outcome.error);
            EXPECT_TRUE(outcome.error->is("com.razoza.iid", plat::errSecInteractionNotAllowed))
                << outcome.error->description();
            EXPECT_TRUE(requestsTo("/checkin").empty());
            // The reset here means the next case and later tests start without the fault.
            plat::sim::Faults::reset();
        }
        EXPECT_EQ(service->devices().size(), 1u);
        const auto items = plat::sim::Keychain::items();
        // Same number of items and the same data in each, so the stored credentials are untouched
        // in both cases.
        ASSERT_EQ(items.size(), storedItems.size());
        for (size_t i = 0; i < items.size(); ++i) {
            EXPECT_EQ(*items[i].find(plat::kSecValueData), *storedItems[i].find(plat::kSecValueData)) << i;
        }
    }
}

// Settings whose values a property list cannot hold are left out, so the check-in is still saved; before,
// the failed save answered code 6 and every later fetch checked in, and failed, again.
TEST_F(DAVInstanceIDAuthServiceTest, SettingsThatCannotBeStoredAreSkippedAndTheCheckinIsSaved) {
    // A null value and an array holding null are the settings expected to be dropped; "kept" and
    // "list" are expected to survive.
    server.route("POST", "/checkin",
                 Reply::json(200, json{{"android_id", 77},
                                       {"security_token", 88},
                                       {"setting", json::array({json{{"name", "kept"}, {"value", "1"}},
                                                                json{{"name", "null"}, {"value", nullptr}},
                                                                json{{"name", "inner"}, {"value", json::array({1, nullptr})}},
                                                                json{{"name", "list"}, {"value", json::array({1, 2})}}})}}
                                      .dump()));
    auto auth = newAuthService();
    CheckinOutcome first;
    fetch(*auth, first);
    ASSERT_TRUE(first.checkin) << (first.error ? first.error->description() : "");
    EXPECT_TRUE(loggedCode(7007));
    const auto stored = store->cachedCheckinPreferences();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->deviceID(), "77");
    EXPECT_EQ(stored->gServicesData(),
              (plat::Dictionary{{"kept", plat::Value("1")},
                                {"list", plat::Value(plat::Array{plat::Value(1), plat::Value(2)})}}));

    CheckinOutcome second;
    fetch(*auth, second);
    ASSERT_TRUE(second.checkin);
    // Only one request went out across both fetches.
    EXPECT_EQ(requestsTo("/checkin").size(), 1u) << "the saved check-in serves the next fetch";
}

TEST_F(DAVInstanceIDAuthServiceTest, AfterTheRequestWasStoppedEveryFetchIsAnsweredAsCancelled) {
    auto auth = newAuthService();
    // Stopping before any fetch is enough: each later fetch is answered with the cancelled code
    // -999, and nothing is sent.
    auth->stopCheckinRequest();
    for (int attempt = 0; attempt < 2; ++attempt) {
        CheckinOutcome outcome;
        fetch(*auth, outcome);
        ASSERT_TRUE(outcome.error);
        EXPECT_EQ(outcome.error->domain, plat::NSURLErrorDomain);
        EXPECT_EQ(outcome.error->code, -999);
        EXPECT_FALSE(auth->isCheckinInProgress());
    }
    EXPECT_TRUE(requestsTo("/checkin").empty());
}

TEST_F(DAVInstanceIDAuthServiceTest, RetryIntervalsDoubleUpToThirtyTwoSeconds) {
    auto auth = newAuthService();
    // The interval is 2 raised to the retry count, capped at 32 from count 5 on; for example,
    // count 3 gives 8 and count 7 still gives 32.
    const std::int64_t expected[] = {1, 2, 4, 8, 16, 32, 32, 32, 32, 32, 32, 32};
    for (int count = 0; count < 12; ++count) {
        auth->setCheckinRetryCount(count);
        EXPECT_EQ(auth->calculateNextCheckinRetryIntervalInSeconds(), expected[count]) << count;
    }
}

TEST_F(DAVInstanceIDAuthServiceTest, ASecondScheduleWhileOneIsPendingOnlyLogs) {
    auto auth = newAuthService();
    // Scheduling arms a timer with 0.5 s tolerance and sends nothing yet.
    auth->scheduleCheckin(false);
    const auto timer = auth->scheduledCheckinTimer();
    ASSERT_TRUE(timer && timer->isValid());
    EXPECT_DOUBLE_EQ(timer->tolerance(), 0.5);
    EXPECT_FALSE(loggedCode(5000));
    // The second call logs 5000 and keeps the same timer object instead of replacing it.
    auth->scheduleCheckin(false);
    EXPECT_TRUE(loggedCode(5000));
    EXPECT_EQ(auth->scheduledCheckinTimer(), timer);
    EXPECT_TRUE(requestsTo("/checkin").empty());
}

TEST_F(DAVInstanceIDAuthServiceTest, AScheduledCheckinRetriesAfterTwoFourAndEightSecondsUntilItSucceeds) {
    auto backend = service;
    // The first three requests get a 500 HTML page; the fourth reaches the real back end.
    auto failures = std::make_shared<std::atomic<int>>(0);
    server.route(devserver::Route{"POST", "/checkin", devserver::PathMatch::Exact, devserver::kInstanceIdHost,
                                  devserver::BodyCapture::Record,
                                  [backend, failures](const devserver::RecordedRequest& r) {
                                      if (failures->fetch_add(1) < 3) {
                                          return Reply::text(500, "<html>busy</html>", "text/html");
                                      }
                                      return backend->checkin(r);
                                  }});
    // Each attempt's virtual time, taken where the request leaves; the request then goes out for real.
    auto attempts = std::make_shared<std::vector<double>>();
    // The test block sees each request as it leaves, records the virtual uptime and then sends the
    // request for real.
    DAVInstanceIDCheckinService::setCheckinTestBlock(
        [attempts](const plat::URLRequest& request, plat::URLSession::DataCompletion reply) {
            attempts->push_back(plat::Virtual::uptime());
            plat::URLSession::shared()->dataTask(request, std::move(reply))->resume();
        });
    auto auth = newAuthService();
    const double start = plat::Virtual::uptime();
    // With true, the first attempt leaves at once, at offset 0 below.
    auth->scheduleCheckin(true);
    // For each of three failures, the loop waits until a retry timer is armed and then advances
    // virtual time by its interval: 2, 4 and 8 seconds for retry counts 1 to 3.
    for (double wait : {2.0, 4.0, 8.0}) {
        ASSERT_TRUE(waitFor([&] {
            const auto timer = auth->scheduledCheckinTimer();
            return timer && timer->isValid();
        }));
        plat::Virtual::advanceBy(wait);
    }
    ASSERT_TRUE(waitFor([&] { return auth->hasValidCheckinInfo() && auth->checkinRetryCount() == 4; }))
        << attempts->size() << " attempts, count " << auth->checkinRetryCount();
    std::vector<double> offsets;
    for (double at : *attempts) {
        offsets.push_back(at - start);
    }
    // The offsets accumulate as 0, then 0+2, 2+4 and 6+8.
    EXPECT_EQ(offsets, (std::vector<double>{0, 2, 6, 14}));
    // After the successful fourth attempt no timer remains, and the retry count stays at 4.
    EXPECT_FALSE(auth->scheduledCheckinTimer());
    EXPECT_TRUE(loggedCode(5002));
}

} // namespace
