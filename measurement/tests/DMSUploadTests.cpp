// The upload on the scripted network in virtual time: a first launch reaches the measurement host with its
// first-open events, the replies move the persisted times and the retry counts, the schedule follows the
// retry ladder and the back-off, a batch holds one compatible run of bundles, and a whole first launch
// (screen and session included) is stored under one header and split into bundles only where a clock hour
// ends.

#include "measurement/storage/DMSAEU.hpp"
#include "measurement/tests/MeasurementUploadFixture.hpp"
#include "platform/foundation/Console.hpp"
#include "platform/foundation/Faults.hpp"
#include "platform/foundation/FileManager.hpp"
#include "platform/foundation/PropertyList.hpp"
#include "platform/runtime/Runtime.hpp"
#include "platform/uikit/SimApp.hpp"
#include "platform/uikit/UIViewController.hpp"
#include "platform/uikit/UIWindow.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>

namespace {

using dms::test::kUploadT0;
using dms::test::UploadFixture;
using B = DMSPBMeasurementBundle;

class DMSUploadTest : public UploadFixture {};

TEST_F(DMSUploadTest, AFirstLaunchFetchesTheConfigurationThenUploadsItsFirstOpen) {
    batchReplies.push_back(plat::ScriptedReply::text(204, ""));
    start();
    auto raw = storedRawEvents();
    ASSERT_EQ(raw.size(), 2u);
    EXPECT_EQ(raw[0].name, "_f");
    EXPECT_TRUE(raw[0].realtime);
    EXPECT_EQ(raw[0].stringParameter("_o"), "auto");
    EXPECT_EQ(raw[0].intParameter("_pfo"), 0);
    EXPECT_EQ(raw[0].intParameter("_uwa"), 0);
    EXPECT_EQ(raw[0].intParameter("_c"), 1);
    EXPECT_EQ(raw[1].name, "_e");
    EXPECT_EQ(raw[1].intParameter("_et"), 1);
    EXPECT_DOUBLE_EQ(alarmTime(), kUploadT0 + 15);

    advance(14);
    EXPECT_TRUE(net->requests().empty());
    advance(1);
    const auto all = net->requests();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].method, "GET");
    EXPECT_EQ(all[0].url, std::string(dms::test::kUploadConfigPrefix) + "1:1111:ios:0123456789abcdef?app_instance_id=" +
                              *persisted().appInstanceID() + "&platform=ios&rmp_version=50300");
    EXPECT_FALSE(header(all[0], "If-Modified-Since"));
    EXPECT_EQ(all[1].method, "POST");
    EXPECT_EQ(header(all[1], "Content-Encoding"), "gzip");

    const auto batches = uploads();
    ASSERT_EQ(batches.size(), 1u);
    ASSERT_EQ(batches[0].size(), 1u);
    const auto& bundle = batches[0][0];
    EXPECT_EQ(bundle.tag32(B::kProtocolVersion), 1);
    EXPECT_EQ(bundle.text(B::kPlatform), "ios");
    EXPECT_EQ(bundle.text(B::kAppID), "com.example.portal");
    EXPECT_EQ(bundle.text(B::kAppVersion), "1.0");
    EXPECT_EQ(bundle.tag(B::kRmpVersion), 50300);
    EXPECT_EQ(bundle.tag(B::kUploadingRmpVersion), 50300);
    EXPECT_EQ(bundle.tag(B::kUploadTimestampMillis), 1704103215000);
    EXPECT_EQ(bundle.tag(B::kStartTimestampMillis), 1704103200000);
    EXPECT_EQ(bundle.tag(B::kEndTimestampMillis), 1704103200000);
    EXPECT_EQ(bundle.text(B::kAppInstanceID), persisted().appInstanceID());
    EXPECT_EQ(bundle.text(B::kRmpAppID), dms::test::kEngineAppID);
    EXPECT_EQ(bundle.tag32(B::kBundleSequentialIndex), 1);
    EXPECT_EQ(bundle.tag(B::kConfigVersion), 7);
    EXPECT_EQ(bundle.tag32(B::kAppVersionMajor), 1);
    EXPECT_EQ(bundle.tag32(B::kAppVersionMinor), 0);
    EXPECT_EQ(bundle.tag32(B::kAppVersionRelease), 3);
    for (int32_t absent : {B::kPreviousBundleEndTimestampMillis, B::kPreviousBundleStartTimestampMillis,
                           B::kResettableDeviceID, B::kLimitedAdTracking}) {
        EXPECT_FALSE(bundle.has(absent)) << absent;
    }
    EXPECT_EQ(bundle.eventNames(), (std::vector<std::string>{"_f", "_e"}));
    EXPECT_EQ(bundle.attribute("_fi"), 1);
    EXPECT_EQ(bundle.attribute("_fot"), 1704106800000);
    EXPECT_EQ(bundle.attribute("_lte"), 1);

    EXPECT_TRUE(queued().empty());
    EXPECT_TRUE(storedRawEvents().empty());
    EXPECT_DOUBLE_EQ(persisted().lastSuccessfulUploadTimestamp(), kUploadT0 + 15);
    EXPECT_DOUBLE_EQ(persisted().lastFailedUploadTimestamp(), 0);
    EXPECT_EQ(persisted().configServerLastModifiedString(), plat::Value("Mon, 01 Jan 2024 10:00:00 GMT"));
    EXPECT_FALSE(onWorker([] { return controller().hasDataToUpload(); }));
}

// A failed first upload keeps the bundle with one retry and times the next try from the failure; 429 and 503
// also back off; a dropped connection counts as status 0 without back-off. A later success clears both times.
struct UploadFailureCase {
    const char* name;
    int status;
    bool dropped;
    double nextAlarm;
    bool backoff;
};

class DMSUploadFailureTest : public UploadFixture, public ::testing::WithParamInterface<UploadFailureCase> {};

TEST_P(DMSUploadFailureTest, AFailedReplyCountsARetryAndTimesTheNextTry) {
    const auto& c = GetParam();
    batchReplies.push_back(c.dropped ? plat::ScriptedReply::error(plat::WireFailure::connectionLost)
                                     : plat::ScriptedReply::text(c.status, ""));
    start();
    advance(15);
    ASSERT_EQ(requests("POST").size(), 1u);
    const auto bundles = queued();
    ASSERT_EQ(bundles.size(), 1u);
    EXPECT_EQ(NANOGetInt32(bundles[0].bundle, B::kRetryCount), 1);
    EXPECT_DOUBLE_EQ(persisted().lastFailedUploadTimestamp(), kUploadT0 + 15);
    EXPECT_DOUBLE_EQ(persisted().lastBackoffTimestamp(), c.backoff ? kUploadT0 + 15 : 0);
    EXPECT_DOUBLE_EQ(alarmTime(), c.nextAlarm);
    EXPECT_FALSE(controller().isNetworkRequestPending());

    batchReplies.clear();
    batchReplies.push_back(plat::ScriptedReply::text(200, "ok"));
    advance(c.nextAlarm - plat::Clock::now());
    ASSERT_EQ(requests("POST").size(), 2u);
    EXPECT_TRUE(queued().empty());
    EXPECT_DOUBLE_EQ(persisted().lastFailedUploadTimestamp(), 0);
    EXPECT_DOUBLE_EQ(persisted().lastBackoffTimestamp(), 0);
    EXPECT_DOUBLE_EQ(persisted().lastSuccessfulUploadTimestamp(), c.nextAlarm);
}

INSTANTIATE_TEST_SUITE_P(Statuses, DMSUploadFailureTest,
                         ::testing::Values(UploadFailureCase{"s503", 503, false, kUploadT0 + 43215, true},
                                           UploadFailureCase{"s429", 429, false, kUploadT0 + 43215, true},
                                           UploadFailureCase{"s500", 500, false, kUploadT0 + 1815, false},
                                           UploadFailureCase{"s404", 404, false, kUploadT0 + 1815, false},
                                           UploadFailureCase{"s302", 302, false, kUploadT0 + 1815, false},
                                           UploadFailureCase{"dropped", 0, true, kUploadT0 + 1815, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// r is the latest data time plus the initial delay; after a failure the tries fall at r + 1800, r + 5400, ...
// until the first one after the failure; six steps that never pass it give no upload at all.
TEST_F(DMSUploadTest, TheNextUploadTimeFollowsSuccessFailureAndDebugMode) {
    start();
    const double latest = kUploadT0;
    const double r = latest + 15;
    struct Case {
        const char* what;
        double success;
        double failure;
        double expected;
    };
    const Case cases[] = {
        {"fresh data", 0, 0, r},
        // Real-time data: the interval is 10 s, so a success 5 s ago waits for success + 10.
        {"success 5 s ago", kUploadT0 - 5, 0, kUploadT0 + 5},
        {"success two hours ago", kUploadT0 - 7200, 0, r},
        {"failure at the data", 0, latest, r + 1800},
        {"failure after the first step", 0, r + 1800, r + 1800 + 3600},
        {"failure after three steps", 0, r + 1800 + 3600 + 7200 + 1, r + 1800 + 3600 + 7200 + 14400},
        {"failure beyond six steps", 0, r + 1800 * 63, 0},
    };
    // The retry ladder is read from a failure in the past (one ahead of the clock counts as now): the clock
    // stands past every failure of the table, the data still at its time.
    controller().alarm()->cancel();
    for (const bool later : {false, true}) {
        if (later) {
            plat::Virtual::setWall(r + 1800 * 64);
        }
        for (const auto& c : cases) {
            if ((c.failure > kUploadT0) != later) {
                continue;
            }
            SCOPED_TRACE(c.what);
            persisted().setLastSuccessfulUploadTimestamp(c.success);
            persisted().setLastFailedUploadTimestamp(c.failure);
            EXPECT_DOUBLE_EQ(onWorker([] { return controller().nextUploadingTime(); }), c.expected);
        }
    }
}

TEST_F(DMSUploadTest, DebugModeUploadsWithinASecond) {
    DMSMeasurement::monitor().setDebugModeEnabled(true);
    start();
    advance(1);
    EXPECT_EQ(requests("GET").size(), 1u);
    EXPECT_EQ(requests("POST").size(), 1u);
}

TEST_F(DMSUploadTest, AnArmedAlarmIsNeverMovedLater) {
    start();
    ASSERT_DOUBLE_EQ(alarmTime(), kUploadT0 + 15);
    persisted().setLastBackoffTimestamp(kUploadT0);
    monitor.clear();
    onWorker([] { controller().updateSchedule(); });
    EXPECT_DOUBLE_EQ(alarmTime(), kUploadT0 + 15);
    EXPECT_EQ(countOf(23027), 1u);
}

// The back-off runs for its interval from the moment it was stamped. A stamp ahead of the clock by less than
// the interval (the clock set back by an hour or by a second, or right again after a reply made on a clock
// that ran ahead) counts from the stamp; one further ahead (the clock set back for days) from when it is
// first met. Either way the end stays where it is as the clock moves on, and the alarm armed for it uploads
// when it fires. Measured from the stamp as it stood, the end moved away twice as fast as the clock, and
// every firing of the alarm was refused and armed again later, for whole launches. The stamp itself is kept:
// rewritten to the set-back clock's now, it let the next launch, on the right clock again, send seconds after
// the reply (the first case, a stamp behind the clock, is that launch).
TEST_F(DMSUploadTest, TheBackOffEndsOnceFromAStampOnEitherSideOfTheClock) {
    start();
    controller().alarm()->cancel();
    persisted().setLastBackoffTimestamp(plat::Clock::now() - 3600);
    onWorker([] { controller().updateSchedule(); });
    EXPECT_DOUBLE_EQ(alarmTime(), plat::Clock::now() + 43200 - 3600);

    const struct {
        double ahead;
        double endsIn;
    } cases[] = {{3600, 3600 + 43200}, {1, 1 + 43200}, {43200, 43200}, {3 * 86400, 43200}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ahead);
        const double now = plat::Clock::now();
        controller().alarm()->cancel();
        persisted().setLastBackoffTimestamp(now + c.ahead);
        // Something to upload, which schedules the upload.
        DMSAnalytics::logEventWithName("during_the_back_off", {});
        settle();
        EXPECT_DOUBLE_EQ(persisted().lastBackoffTimestamp(), now + c.ahead) << "the stamp was rewritten";
        EXPECT_DOUBLE_EQ(alarmTime(), now + c.endsIn);
        const size_t before = requests("POST").size();
        advance(c.endsIn - 1);
        EXPECT_EQ(requests("POST").size(), before) << "sent within the back-off";
        EXPECT_DOUBLE_EQ(alarmTime(), now + c.endsIn) << "the end moved";
        advance(1);
        EXPECT_GT(requests("POST").size(), before) << "not sent when the back-off ended";
    }
}

// A back-off stamp a whole back-off or more ahead of the clock counts from the first launch that met it so,
// and that meeting is kept beside the stamp: a later launch whose clock is still that far behind counts from
// it instead of holding a whole back-off of its own (with the clock set back for days, every launch held 12
// hours and sent nothing). A meeting ahead of the clock (set back further since) is made again. A launch
// whose clock is past the stamp, or behind it by less than a back-off, holds the whole back-off from the
// stamp, whatever was met before: a clock right again, an hour behind a stamp that a clock running ahead
// made, counted from a meeting 2 days back and sent at once.
TEST_F(DMSUploadTest, ABackOffAheadOfTheClockCountsFromTheMeetingKeptBesideItsStamp) {
    start();
    const double now = plat::Clock::now();
    const double days = 86400;
    const struct {
        const char* what;
        double stamp;
        std::optional<double> metBefore; // what an earlier launch kept
        std::optional<double> end;       // none: no back-off
        double metAfter;
    } cases[] = {
        {"met by a launch 13 h ago, the clock still behind", now + 3 * days, now - 13 * 3600, std::nullopt,
         now - 13 * 3600},
        {"met by a launch an hour ago", now + 3 * days + 1, now - 3600, now - 3600 + 43200, now - 3600},
        {"met by no launch yet", now + 3 * days + 2, std::nullopt, now + 43200, now},
        {"met ahead of a clock set back further since", now + 5 * days, now + 2 * days, now + 43200, now},
        {"the clock past the stamp again", now - 3934, now - 3 * days, now - 3934 + 43200, now - 3 * days},
        {"the clock less than a back-off behind the stamp", now + 3700, now - 2 * days, now + 3700 + 43200,
         now - 2 * days},
        {"the clock a back-off behind the stamp", now + 43200, now - 2 * days, std::nullopt, now - 2 * days},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        persisted().setLastBackoffTimestamp(c.stamp);
        if (c.metBefore) {
            persisted().setBackoffFirstMetAhead(c.stamp, *c.metBefore);
        }
        EXPECT_EQ(onWorker([] { return controller().backOffEnd(); }), c.end);
        EXPECT_EQ(persisted().backoffFirstMetAhead(c.stamp), c.metAfter);
        EXPECT_EQ(persisted().lastBackoffTimestamp(), c.stamp) << "the stamp was rewritten";
    }
    // The launch keeps counting from its meeting as its clock comes within a back-off of the stamp and passes
    // it: the end does not move.
    persisted().setLastBackoffTimestamp(now + 43200 + 60);
    EXPECT_EQ(onWorker([] { return controller().backOffEnd(); }), now + 43200);
    for (const double step : {120.0, 43200.0 - 120 - 1}) {
        advance(step);
        EXPECT_EQ(onWorker([] { return controller().backOffEnd(); }), now + 43200);
    }
    // A new stamp drops the meeting of the one before.
    persisted().setLastBackoffTimestamp(plat::Clock::now());
    EXPECT_EQ(persisted().backoffFirstMetAhead(now + 43200 + 60), std::nullopt);
}

// A 503 or 429 answering an upload during whose flight the alarm was armed (here by an event logged
// meanwhile) still holds the next upload back for the whole back-off: the reply's back-off wins over the armed
// alarm, which used to send the batch again half an hour later, and over an upload started directly.
class DMSUploadBackOffTest : public UploadFixture, public ::testing::WithParamInterface<int> {};

TEST_P(DMSUploadBackOffTest, WinsOverTheAlarmArmedWhileItsUploadWasInFlight) {
    batchReplies.push_back(plat::ScriptedReply::text(204, ""));
    batchReplies.push_back(plat::ScriptedReply::text(GetParam(), "").after(5));
    batchReplies.push_back(plat::ScriptedReply::text(204, ""));
    start();
    advance(15);
    ASSERT_EQ(requests("POST").size(), 1u);
    DMSAnalytics::logEventWithName("second", {});
    settle();
    advance(3600);
    ASSERT_EQ(requests("POST").size(), 2u);
    ASSERT_TRUE(controller().isNetworkRequestPending());
    DMSAnalytics::logEventWithName("during_the_flight", {});
    settle();
    ASSERT_GT(alarmTime(), 0) << "armed while the request is in flight";
    advance(5);
    const double answered = plat::Clock::now();
    ASSERT_DOUBLE_EQ(persisted().lastBackoffTimestamp(), answered);
    EXPECT_DOUBLE_EQ(alarmTime(), answered + 43200);
    // An upload started directly (the resignation starts one) waits for the back-off's end as well.
    advance(600);
    onWorker([] { controller().uploadData(); });
    EXPECT_EQ(requests("POST").size(), 2u) << "sent within the back-off by a direct upload";
    EXPECT_DOUBLE_EQ(alarmTime(), answered + 43200);
    advance(43200 - 600 - 1);
    EXPECT_EQ(requests("POST").size(), 2u) << "sent again within the back-off";
    advance(1);
    EXPECT_GE(requests("POST").size(), 3u) << "sent once the back-off is over";
}

INSTANTIATE_TEST_SUITE_P(Replies, DMSUploadBackOffTest, ::testing::Values(503, 429));

// The time of a failed upload is on disk as soon as it is recorded (as the batch goes, and again with the
// failure's reply), as a launch killed right then finds it: waiting for the coalesced flush, it was lost with
// the process, and the next launch retried at once instead of on the retry schedule.
TEST_F(DMSUploadTest, AFailedUploadsTimeIsOnDiskAsSoonAsItIsRecorded) {
    batchReplies.push_back(plat::ScriptedReply::text(500, "").after(5));
    auto onDisk = [] {
        auto bytes = plat::readData(DMSPreferencesFilePath(DMSPersistedConfig::kSuiteName));
        if (!bytes) {
            return 0.0;
        }
        auto dictionary = plat::PropertyListSerialization::dictionary(*bytes);
        const plat::Value* failed =
            dictionary ? dictionary->find("/razoza/measurement/last_failed_upload") : nullptr;
        return failed && failed->isNumber() ? failed->doubleValue() : 0.0;
    };
    start();
    advance(15);
    ASSERT_EQ(requests("POST").size(), 1u);
    ASSERT_TRUE(controller().isNetworkRequestPending());
    EXPECT_DOUBLE_EQ(onDisk(), kUploadT0 + 15) << "as the batch went";
    advance(5);
    ASSERT_EQ(countOf(23043), 1u);
    EXPECT_DOUBLE_EQ(onDisk(), kUploadT0 + 20) << "with the failure's reply";
}

// A failed upload stamped ahead of the clock (the clock was set back since, or the file was damaged) counts as
// now, as the last success does: taken as it stands, no retry step would pass it and nothing would be
// scheduled until the next launch.
TEST_F(DMSUploadTest, AFailedUploadAheadOfTheClockCountsAsNow) {
    start();
    const double now = plat::Clock::now();
    persisted().setLastSuccessfulUploadTimestamp(0);
    persisted().setLastFailedUploadTimestamp(now + 30 * 86400);
    const double next = onWorker([] { return controller().nextUploadingTime(); });
    EXPECT_DOUBLE_EQ(next, kUploadT0 + 15 + 1800) << "the first retry step after now";
}

// Data stamped ahead of the clock, and a failure since (the clock was set back days after the data was logged
// and a success stamped): the data counts as now, so the upload comes after the initial delay. Read as lying
// as far in the past, the failure would be later than every retry step and no upload scheduled for days.
TEST_F(DMSUploadTest, DataStampedAheadOfTheClockIsStillUploadedAfterAFailure) {
    start();
    advance(15);
    ASSERT_EQ(requests("POST").size(), 1u);
    const double now = plat::Clock::now();
    plat::Virtual::setWall(now + 4 * 86400);
    DMSAnalytics::logEventWithName("ahead", {});
    settle();
    plat::Virtual::setWall(now);
    persisted().setLastSuccessfulUploadTimestamp(now + 4 * 86400);
    persisted().setLastFailedUploadTimestamp(now - 60);
    EXPECT_DOUBLE_EQ(onWorker([] { return controller().nextUploadingTime(); }), now + 15);
}

// A stored time that is no number (a damaged queue row or raw event) sorts after every number in SQLite: as
// the "latest" data time it left no upload time at all, and queued bundles waited for the next launch.
TEST_F(DMSUploadTest, ADamagedStoredTimeDoesNotHideTheLatestData) {
    start();
    advance(15);
    ASSERT_EQ(requests("POST").size(), 1u);
    DMSAnalytics::logEventWithName("later", {});
    settle();
    onWorker([] {
        while (controller().bundleRawEvents()) {
        }
        plat::Error error;
        ASSERT_TRUE(controller().database()->sqliteStore()->executeSQL(
            "INSERT INTO queue (data, bundle_end_timestamp, is_realtime, retry_count) "
            "SELECT data, 'soon', 0, 0 FROM queue LIMIT 1",
            &error))
            << error.description();
    });
    controller().alarm()->cancel();
    onWorker([] { controller().updateSchedule(); });
    EXPECT_GT(alarmTime(), 0);
    EXPECT_EQ(countOf(23030), 0u);
}

// A launch that cannot read the persisted configuration (its file is there, but refused now) knows neither
// the app instance ID kept there nor the back-off: it measured as a new install, under a new app instance ID,
// and uploaded within the stored back-off, and the next launch went back to the old ID. It makes no ID, asks
// the measurement host nothing and writes nothing over the file, said in one line; once the file reads, what
// it measured meanwhile leaves under the stored ID when the stored back-off is over.
TEST_F(DMSUploadTest, APersistedConfigurationThatCannotBeReadNowHoldsTheIdentityAndEveryRequest) {
    const std::string kept = "0123456789abcdef0123456789abcdef";
    const std::string path = DMSPreferencesFilePath(DMSPersistedConfig::kSuiteName);
    ASSERT_TRUE(
        plat::FileManager::defaultManager().createDirectory(path.substr(0, path.rfind('/')), true).ok());
    const auto bytes = plat::PropertyListSerialization::data(
        plat::Value(plat::Dictionary{{"/razoza/measurement/app_instance_id", plat::Value(kept)},
                                     {"/razoza/measurement/rmp_app_id", plat::Value(dms::test::kEngineAppID)},
                                     {"/razoza/measurement/last_backoff", plat::Value(kUploadT0 - 3600)},
                                     {"/razoza/measurement/midnight_offset", plat::Value(600.0)}}),
        plat::PropertyListSerialization::Format::Binary);
    ASSERT_TRUE(bytes.ok());
    ASSERT_TRUE(plat::writeData(path, *bytes).ok());
    plat::sim::Faults::fail("file.open", path.substr(0, path.size() - 6) + "[.]plist", EACCES,
                            plat::sim::Faults::kAlways);
    plat::sim::ConsoleCapture console;
    start();
    DMSAnalytics::logEventWithName("held", {});
    settle();
    advance(3600);
    EXPECT_TRUE(net->requests().empty()) << "asked the measurement host";
    std::ifstream file(path, std::ios::binary);
    EXPECT_EQ(plat::Data(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()), *bytes)
        << "written over the file";
    const std::string line =
        "[measurement] " + path +
        " cannot be read now: no app instance ID is made in place of the one kept there, and "
        "the events measured meanwhile are kept, not uploaded, until it can be read\n";
    const std::string said = console.err();
    EXPECT_NE(said.find(line), std::string::npos) << said;
    EXPECT_EQ(said.find(line), said.rfind(line)) << "said more than once\n" << said;
    const auto held = storedNames();
    EXPECT_NE(std::find(held.begin(), held.end(), "held"), held.end()) << "the launch's events are kept";

    plat::sim::Faults::reset();
    DMSAnalytics::logEventWithName("readable", {});
    settle();
    EXPECT_DOUBLE_EQ(alarmTime(), kUploadT0 - 3600 + 43200) << "the stored back-off";
    advance(kUploadT0 - 3600 + 43200 - plat::Clock::now());
    const auto batches = uploads();
    ASSERT_FALSE(batches.empty());
    std::vector<std::string> names;
    for (const auto& batch : batches) {
        for (const auto& bundle : batch) {
            EXPECT_EQ(bundle.text(B::kAppInstanceID), kept);
            for (const auto& name : bundle.eventNames()) {
                names.push_back(name);
            }
        }
    }
    for (const char* name : {"_f", "held", "readable"}) {
        EXPECT_EQ(std::count(names.begin(), names.end(), name), 1) << name;
    }
    EXPECT_EQ(persisted().appInstanceID(), kept);
    EXPECT_DOUBLE_EQ(persisted().midnightOffset(), 600) << "the install's day boundary";
}

TEST_F(DMSUploadTest, WithoutNetworkNothingIsArmedUntilReachabilityReturns) {
    start({}, false);
    EXPECT_DOUBLE_EQ(alarmTime(), 0);
    EXPECT_GE(countOf(23026), 1u);
    plat::sim::Network::setReachability(plat::kReachabilityFlagsReachable);
    settle();
    EXPECT_DOUBLE_EQ(alarmTime(), kUploadT0 + 15);
}

TEST_F(DMSUploadTest, ASecondUploadWhileOneIsInFlightIsIgnored) {
    batchReplies.push_back(plat::ScriptedReply::text(204, "").after(5));
    start();
    advance(15);
    ASSERT_EQ(requests("POST").size(), 1u);
    ASSERT_TRUE(controller().isNetworkRequestPending());
    onWorker([] { controller().uploadData(); });
    EXPECT_EQ(countOf(23034), 1u);
    EXPECT_EQ(requests("POST").size(), 1u);
    advance(5);
    EXPECT_FALSE(controller().isNetworkRequestPending());
    EXPECT_TRUE(queued().empty());
}

// A batch whose record is refused is not posted: its success would delete another batch's rows.
TEST_F(DMSUploadTest, ARefusedInFlightRecordDoesNotPost) {
    start();
    advance(15);
    const auto posted = requests("POST").size();
    onWorker([] {
        EXPECT_TRUE(controller().setUploadInProgressWithBundleIDs({999}));
        controller().database()->performTransaction([] { return controller().bundleRawEvents(); });
    });
    DMSAnalytics::logEventWithName("later", {});
    settle();
    onWorker([] {
        controller().bundleRawEvents();
        controller().uploadData();
    });
    EXPECT_EQ(countOf(23047), 1u);
    EXPECT_EQ(requests("POST").size(), posted);
    EXPECT_FALSE(controller().isNetworkRequestPending());
}

// The batch is the leading run of bundles with the first one's app ID and device key.
TEST_F(DMSUploadTest, ABatchHoldsOneCompatibleRun) {
    auto make = [](const std::string& appID, const std::string& resettable, const std::string& vendor) {
        auto bundle = B::init();
        NANOSetString(bundle, B::kAppID, plat::Value(appID));
        if (!resettable.empty()) {
            NANOSetString(bundle, B::kResettableDeviceID, plat::Value(resettable));
        }
        if (!vendor.empty()) {
            NANOSetString(bundle, B::kVendorDeviceID, plat::Value(vendor));
        }
        return bundle;
    };
    struct Case {
        const char* what;
        std::vector<std::shared_ptr<B>> bundles;
        std::optional<std::string> resettable;
        std::optional<std::string> vendor;
        size_t expected;
    };
    const Case cases[] = {
        {"two app IDs", {make("a", "", ""), make("a", "", ""), make("b", "", ""), make("a", "", "")}, {}, {}, 2},
        {"devices X, X, Y", {make("a", "X", ""), make("a", "X", ""), make("a", "Y", "")}, "X", {}, 2},
        {"an empty device ID fits", {make("a", "X", ""), make("a", "", ""), make("a", "X", "")}, "X", {}, 3},
        {"vendor IDs", {make("a", "", "V"), make("a", "", "W")}, {}, "V", 1},
        {"both keys refused", {make("a", "X", "V")}, "X", "V", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(DMSMeasurement::filteredBundlesWithCompatibleAppID("a", c.resettable, c.vendor, c.bundles).size(),
                  c.expected);
    }
    EXPECT_EQ(countOf(23042), 1u);
}

// A success whose deletion fails suspends uploads for an hour of uptime, but never with the uptime unknown.
TEST_F(DMSUploadTest, AFailedDeletionSuspendsUploadsForAnHourOfUptime) {
    batchReplies.push_back(plat::ScriptedReply::text(204, ""));
    start();
    advance(15);
    // The reply arrived for bundles that are already gone: deleting row IDs that are absent succeeds, so the
    // failure is made by removing the table under the connection.
    onWorker([] {
        plat::Error error;
        controller().database()->sqliteStore()->executeSQL("DROP TABLE queue", &error);
        EXPECT_TRUE(controller().setUploadInProgressWithBundleIDs({1}));
        controller().networkUploadCompletionHandlerWithResponse(
            std::make_shared<plat::HTTPURLResponse>(*plat::URL::parse("https://x.test/a"), 204, "HTTP/1.1",
                                                    plat::HTTPHeaderFields{}),
            std::nullopt);
    });
    EXPECT_EQ(countOf(23045), 1u);
    EXPECT_GT(controller().suspendedUploadTimestamp(), 0);
}

// A first launch as the app makes it: the first open and its engagement at the launch, the first screen a
// second later, the session start 10 s in, the upload 15 s after the launch. The identity the header carries
// is known before the first open is stored, so all four events share one stored header; a bundle never spans
// two clock hours, so a launch that the hour's end cuts leaves in two bundles of one batch, alike but for
// their own times and sequence.
struct FirstLaunchHourCase {
    const char* name;
    double secondsBeforeTheHour; // at the launch
    std::vector<std::vector<std::string>> bundles;
};

void PrintTo(const FirstLaunchHourCase& c, std::ostream* out) {
    *out << c.name;
}

class DMSFirstLaunchTest : public UploadFixture, public ::testing::WithParamInterface<FirstLaunchHourCase> {
protected:
    DMSFirstLaunchTest() { launchWall = kUploadT0 + 3600 - GetParam().secondsBeforeTheHour; }
    // The number of stored headers and of the raw events' distinct fingerprints.
    std::pair<int64_t, int64_t> storedHeaders() {
        return onWorker([] {
            plat::Error error;
            auto* store = controller().database()->sqliteStore();
            auto headers = store->numberForQuery("SELECT COUNT(*) FROM raw_events_metadata", {}, &error);
            auto used = store->numberForQuery("SELECT COUNT(DISTINCT metadata_fingerprint) FROM raw_events",
                                              {}, &error);
            return std::pair<int64_t, int64_t>(headers ? headers->integerValue() : -1,
                                               used ? used->integerValue() : -1);
        });
    }
};

TEST_P(DMSFirstLaunchTest, IsStoredUnderOneHeaderAndSplitOnlyWhereAClockHourEnds) {
    const auto& c = GetParam();
    const double launch = launchWall;
    batchReplies.push_back(plat::ScriptedReply::text(204, ""));
    start();
    if (!plat::rt::getClass("FirstLaunchAppDelegate")) {
        plat::rt::registerClass("FirstLaunchAppDelegate", plat::rt::rootClass(), {"UIApplicationDelegate"});
    }
    auto app = plat::sim::App::launch("FirstLaunchAppDelegate");
    settle();
    advance(1);
    auto* screen = plat::rt::registerClass<plat::UIViewController>("Portal.FirstLaunchViewController",
                                                                   plat::UIViewController::runtimeClass());
    auto window = plat::UIWindow::make();
    window->setRootViewController(
        std::dynamic_pointer_cast<plat::UIViewController>(plat::rt::createInstance(screen)));
    window->makeKeyAndVisible();
    settle();
    advance(12);
    ASSERT_EQ(storedNames(), (std::vector<std::string>{"_f", "_e", "_vs", "_s"}));
    EXPECT_EQ(storedHeaders(), (std::pair<int64_t, int64_t>(1, 1)));
    ASSERT_TRUE(requests("POST").empty());

    advance(launch + 15 - plat::Clock::now());
    const auto batches = uploads();
    ASSERT_EQ(batches.size(), 1u);
    const auto& bundles = batches[0];
    std::vector<std::vector<std::string>> names;
    for (const auto& bundle : bundles) {
        names.push_back(bundle.eventNames());
    }
    EXPECT_EQ(names, c.bundles);
    const auto& first = bundles.front();
    ASSERT_TRUE(first.text(B::kAppInstanceID));
    ASSERT_TRUE(first.text(B::kVendorDeviceID));
    for (size_t i = 0; i < bundles.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& bundle = bundles[i];
        EXPECT_EQ(bundle.tag32(B::kBundleSequentialIndex), static_cast<int32_t>(i + 1));
        for (int32_t slot : {B::kAppID, B::kAppVersion, B::kAppInstanceID, B::kVendorDeviceID, B::kRmpAppID,
                             B::kOSVersion, B::kDeviceModel}) {
            EXPECT_EQ(bundle.text(slot), first.text(slot)) << slot;
        }
        EXPECT_EQ(bundle.attribute("_fi"), 1);
        EXPECT_EQ(bundle.attribute("_fot"), first.attribute("_fot"));
        // Each bundle lies within one clock hour.
        EXPECT_EQ(bundle.tag(B::kStartTimestampMillis) / 3600000,
                  bundle.tag(B::kEndTimestampMillis) / 3600000);
    }
    if (bundles.size() == 2) {
        EXPECT_EQ(bundles[1].tag(B::kPreviousBundleStartTimestampMillis),
                  bundles[0].tag(B::kStartTimestampMillis));
        EXPECT_EQ(bundles[1].tag(B::kPreviousBundleEndTimestampMillis),
                  bundles[0].tag(B::kEndTimestampMillis));
    }
    EXPECT_TRUE(storedRawEvents().empty());
    EXPECT_TRUE(queued().empty());
}

INSTANTIATE_TEST_SUITE_P(
    LaunchTimes, DMSFirstLaunchTest,
    ::testing::Values(FirstLaunchHourCase{"midHour", 1800, {{"_f", "_e", "_vs", "_s"}}},
                      FirstLaunchHourCase{"onTheHour", 3600, {{"_f", "_e", "_vs", "_s"}}},
                      FirstLaunchHourCase{"hourEndsBeforeTheSession", 5, {{"_f", "_e", "_vs"}, {"_s"}}},
                      FirstLaunchHourCase{"hourEndsBeforeTheScreen", 0.5, {{"_f", "_e"}, {"_vs", "_s"}}}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
