// The controller on its event queue: start-up order, recording before and after the settings, rotation by
// size, flush and crash, the compress -> package -> upload chain, the settings that turn the kit off, the
// flush timer, lifecycle notifications, sampling and forwarding.

#include "event_kit/ZDADidivarController.hpp"
#include "event_kit/ZDAEventFilter.hpp"
#include "event_kit/ZDALogFileOperations.hpp"
#include "event_kit/tests/ZDAKitTestSupport.hpp"

#include "kit_host/VZRUserDefaults.hpp"
#include "kit_host/Zuvadu.hpp"
#include "platform/foundation/DamagedFile.hpp"
#include "platform/foundation/Faults.hpp"
#include "platform/foundation/Json.hpp"
#include "platform/foundation/PropertyList.hpp"
#include "platform/foundation/String.hpp"
#include "platform/runtime/Runtime.hpp"
#include "platform/runtime/SimRuntime.hpp"
#include "platform/uikit/UIKitTypes.hpp"

#include <cerrno>
#include <cmath>
#include <limits>

namespace {

using plat::Dictionary;
using plat::Value;
using zda_test::kitFilesWithExtension;
using zda_test::kitReadPackage;
using zda_test::logRecordNames;
using zda_test::recordNames;

// Builds the settings shape the controller reads: the analytics block under "analytics" and the
// collection switch under features.collect_analytics, which defaults to on.
Dictionary controllerSettings(Dictionary analytics, bool collect = true) {
    return Dictionary{{"analytics", Value(std::move(analytics))},
                      {"features", Value(Dictionary{{"collect_analytics", Value(collect)}})}};
}

// Each test gets a fresh temporary app home, and the console is captured from the fixture's
// construction to its end.
class ZDAControllerTest : public ::testing::Test {
protected:
    void SetUp() override { zda_test::bootKitDevice(home_, true); }

    // Running the virtual loop until idle lets the start-up events and their file stages finish
    // before a test looks at the disk; the controller is both kept and returned.
    std::shared_ptr<ZDADidivarController> start(std::optional<std::string> betaToken = std::nullopt) {
        controller_ = ZDADidivarController::initWithBetaToken(std::move(betaToken), root());
        plat::Virtual::runUntilIdle();
        return controller_;
    }
    std::string root() const { return home_.root() + "/kit"; }
    std::string events() const { return root() + "/events"; }
    std::vector<plat::URL> packages() const { return kitFilesWithExtension(events(), "multipartmime"); }
    // Dereferences currentLogURL, so this is only called while the controller has a current log
    // URL.
    std::vector<std::string> currentLogNames() const {
        return logRecordNames(controller_->currentLogURL()->path());
    }
    // The names in every package, in no particular order of packages.
    std::vector<std::vector<std::string>> packagedNames() const {
        // Every package must decode; its record names are collected, and the list is sorted so
        // comparisons don't depend on the order in which the packages were listed.
        std::vector<std::vector<std::string>> out;
        for (const auto& package : packages()) {
            const auto read = kitReadPackage(package);
            EXPECT_TRUE(read.decoded) << package.path();
            out.push_back(recordNames(read.records));
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    plat::test::TempAppHome home_;
    plat::sim::ConsoleCapture console_;
    std::shared_ptr<ZDADidivarController> controller_;
};

TEST_F(ZDAControllerTest, FirstInstallRecordsInstallThenLaunchAndRotatesTheInstallLog) {
    ASSERT_TRUE(Zuvadu::sharedSDK().isFirstInstall());
    start();
    // The event queue runs one operation at a time, which is what keeps writes, rotations and file
    // stages in the order these tests expect.
    EXPECT_EQ(controller_->eventQueue()->name(), "di.duduzed.UzuroDizer");
    EXPECT_EQ(controller_->eventQueue()->maxConcurrentOperationCount(), 1);
    EXPECT_EQ(controller_->rootEventDirectory(), events());
    // The crash metadata file exists right after start, before any settings arrive.
    EXPECT_TRUE(plat::FileManager::defaultManager().fileExists(root() + "/crash_metadata"));
    EXPECT_FALSE(controller_->settings()->valid());
    // The boundary is the file name without its extension, but only for .multipartmime files;
    // other extensions and an absent URL give nullopt.
    EXPECT_EQ(ZDADidivarController::boundaryFromURL(plat::URL::file("/x/B-1.multipartmime")), "B-1");
    EXPECT_EQ(ZDADidivarController::boundaryFromURL(plat::URL::file("/x/B.gz")), std::nullopt);
    EXPECT_EQ(ZDADidivarController::boundaryFromURL(std::nullopt), std::nullopt);
    // The inverse of boundaryFromURL: the boundary plus .multipartmime, inside the event folder.
    EXPECT_EQ(controller_->multipartMimeURLWithBoundary("B").path(), events() + "/B.multipartmime");

    // The install event asks for a flush: its log went through compression and packaging at once; the
    // upload waits for valid settings, so the package stays.
    EXPECT_EQ(packagedNames(), (std::vector<std::vector<std::string>>{{"metadata", "app_installed"}}));
    // After the install log was rotated, a new current log starts again with metadata, followed by
    // the launch.
    EXPECT_EQ(currentLogNames(), (std::vector<std::string>{"metadata", "app_launched"}));
    EXPECT_EQ(kitFilesWithExtension(events(), "gz").size(), 0u) << "the compressed log goes once packaged";
    EXPECT_EQ(kitFilesWithExtension(events(), "log").size(), 1u) << "the rotated log goes once compressed";
}

// A file where a folder of the kit belongs (the store shared with the crash reporter, the kit's root, its
// event folder) would fail every log and the crash metadata for good: it is set aside with one line, the
// folder is made, and the kit starts as usual.
TEST_F(ZDAControllerTest, AFileWhereAFolderOfTheKitBelongsIsSetAsideAndTheFolderMade) {
    // Uses the kit's real root directory rather than the fixture's root. The store is three path
    // components above it.
    const std::string kitRoot = ZDADidivarController::rootDirectory();
    const std::string store = plat::String::deletingLastPathComponent(
        plat::String::deletingLastPathComponent(plat::String::deletingLastPathComponent(kitRoot)));
    // Each pass puts a one-byte file in one of three places where a folder belongs, after making
    // its parent folders.
    for (const std::string& place : {store, kitRoot, kitRoot + "/events"}) {
        SCOPED_TRACE(place);
        ASSERT_TRUE(plat::FileManager::defaultManager().createDirectory(
            plat::String::deletingLastPathComponent(place), true));
        ASSERT_TRUE(plat::FileManager::defaultManager().createFile(place, std::vector<uint8_t>{'x'}));
        // Clearing the captured console means the check below sees only this start's lines.
        plat::sim::Console::clearCaptured();
        controller_ = ZDADidivarController::initWithBetaToken(std::nullopt, kitRoot);
        plat::Virtual::runUntilIdle();
        // The file is kept, under the place's path plus .damaged, rather than deleted.
        EXPECT_EQ(plat::stateFileKind(place + ".damaged"), plat::StateFileKind::file);
        EXPECT_NE(console_.err().find("Zuvidir: " + place + " is a file, not a folder; set aside as " +
                                      place + ".damaged"),
                  std::string::npos)
            << console_.err();
        EXPECT_TRUE(plat::FileManager::defaultManager().fileExists(kitRoot + "/crash_metadata"));
        EXPECT_FALSE(currentLogNames().empty()) << "the launch event is in the log";
        // Dropping the controller and removing the store, which holds the other two places beneath
        // it, gives the next pass an empty tree.
        controller_.reset();
        ASSERT_TRUE(plat::FileManager::defaultManager().removeItem(store));
    }
}

TEST_F(ZDAControllerTest, CollectionOffEmptiesTheFolderAndDropsLaterEvents) {
    start();
    // Start must have left files, or the emptying checked below would prove nothing.
    ASSERT_FALSE(zda_test::kitFileNames(events()).empty());
    controller_->initializeSettingsIfNeededWithVizezeSettings(controllerSettings({}, false));
    plat::Virtual::runUntilIdle();
    EXPECT_NE(console_.nslog().find("[Zuvidir] Zuvidir is disabled. Cleaning up."), std::string::npos);
    EXPECT_TRUE(zda_test::kitFileNames(events()).empty());
    // Once collection is off, an event logged later leaves no file behind.
    controller_->logEvent(std::make_shared<ZDACustomEvent>(std::string("late"), std::nullopt));
    plat::Virtual::runUntilIdle();
    EXPECT_TRUE(zda_test::kitFileNames(events()).empty());
    EXPECT_FALSE(controller_->shouldLogEvent());

    // Settings are taken once: later ones change nothing.
    controller_->initializeSettingsIfNeededWithVizezeSettings(controllerSettings({}, true));
    plat::Virtual::runUntilIdle();
    EXPECT_FALSE(controller_->shouldLogEvent());
}

// With the maximum before any settings, a log is due for submission only when strictly over 8000
// bytes. A log of exactly 8000, an empty one and a missing one are not.
TEST_F(ZDAControllerTest, ALogIsSubmittedOnlyOncePastTheMaximumSize) {
    start();
    struct Case {
        std::size_t size;
        bool submit;
    };
    for (const Case& c : {Case{7999, false}, Case{8000, false}, Case{8001, true}, Case{0, false}}) {
        const std::string path = home_.root() + "/sized.log";
        const std::string bytes(c.size, 'x');
        // The same path is rewritten at each size, so only the current size counts.
        ASSERT_TRUE(plat::FileManager::defaultManager().createFile(
            path, std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())));
        EXPECT_EQ(controller_->shouldSubmitLogAtURL(plat::URL::file(path)), c.submit) << c.size;
    }
    EXPECT_FALSE(controller_->shouldSubmitLogAtURL(plat::URL::file(home_.root() + "/missing.log")));

    // Through events: with a maximum just under the current log, the next event rotates it.
    controller_->initializeSettingsIfNeededWithVizezeSettings(controllerSettings(
        {{"url", Value("not a url")},
         {"max_byte_size_per_file",
          Value(static_cast<int64_t>(ZDAFileUtils::fileSizeAtURL(*controller_->currentLogURL())))}}));
    plat::Virtual::runUntilIdle();
    controller_->logEvent(std::make_shared<ZDACustomEvent>(std::string("a"), std::nullopt));
    plat::Virtual::runUntilIdle();
    EXPECT_EQ(packages().size(), 1u) << "a log of exactly the maximum stays";
    controller_->logEvent(std::make_shared<ZDACustomEvent>(std::string("b"), std::nullopt));
    plat::Virtual::runUntilIdle();
    EXPECT_EQ(packagedNames(), (std::vector<std::vector<std::string>>{{"metadata", "app_installed"},
                                                                     {"metadata", "app_launched", "custom", "custom"}}))
        << "one byte over: rotated on the next event, which still lands in the rotated log";
}

// A positive interval starts the timer; one under a second fires it once a second, so a nanosecond (or a
// value too small to move the clock) neither floods the event queue nor stalls the timer.
TEST_F(ZDAControllerTest, FlushTimerOnlyForAPositiveInterval) {
    struct Case {
        const char* what;
        std::optional<Value> interval;
        std::optional<double> timer; // the timer's interval; none: no timer
    };
    const Case cases[] = {{"absent", std::nullopt, std::nullopt},
                          {"zero", Value(int64_t(0)), std::nullopt},
                          {"negative", Value(int64_t(-30)), std::nullopt},
                          {"-2^63", Value(std::numeric_limits<int64_t>::min()), std::nullopt},
                          {"NaN", Value(std::nan("")), std::nullopt},
                          {"infinity", Value(std::numeric_limits<double>::infinity()), std::nullopt},
                          {"a nanosecond", Value(1e-9), 1.0},
                          {"1e-300", Value(1e-300), 1.0},
                          {"2^63 - 1", Value(std::numeric_limits<int64_t>::max()), 9.223372036854775807e18},
                          {"thirty", Value(int64_t(30)), 30.0}};
    for (const auto& c : cases) {
        // The previous controller is dropped before a fresh start, so its timer can't fire in a
        // later case.
        controller_.reset();
        start();
        // With a 10-byte maximum the launch log is already over, which the end of the test relies
        // on.
        Dictionary analytics{{"url", Value("not a url")}, {"max_byte_size_per_file", Value(int64_t(10))}};
        if (c.interval) {
            // The interval key is set only when the case has one, so "absent" really lacks the
            // key.
            analytics.set("flush_interval_secs", *c.interval);
        }
        controller_->initializeSettingsIfNeededWithVizezeSettings(controllerSettings(analytics));
        plat::Virtual::runUntilIdle();
        const auto timer = controller_->flushTimer();
        ASSERT_EQ(timer != nullptr, c.timer.has_value()) << c.what;
        if (!timer) {
            continue;
        }
        ASSERT_EQ(timer->timeInterval(), *c.timer) << c.what;
        if (*c.timer == 1.0) {
            // Firing is checked to terminate: runUntilIdle must return after one-second fires.
            plat::Virtual::advanceBy(2.5); // two fires, each in its second
            plat::Virtual::runUntilIdle();
        }
    }
    // The last controller checks its log every 30 s: its launch log is over 10 bytes, so it is rotated
    // when the timer fires, not before.
    const auto before = packages().size();
    // The last case's timer is 30 s. At 29 s nothing is packaged, and one more second packages the
    // over-size launch log.
    plat::Virtual::advanceBy(29);
    plat::Virtual::runUntilIdle();
    EXPECT_EQ(packages().size(), before);
    plat::Virtual::advanceBy(1);
    plat::Virtual::runUntilIdle();
    EXPECT_EQ(packages().size(), before + 1);
    // This message must not be printed by anything the timers queued.
    EXPECT_EQ(console_.nslog().find("queuing bug"), std::string::npos) << console_.nslog();
}

// Before settings, the normal timeout is 3600. Given values are used as they are. Non-positive or
// non-finite ones fall back to 21600 for normal and 3600 for low power.
TEST_F(ZDAControllerTest, UploadTimeOutsFromTheSettingsOrTheirDefaults) {
    struct Case {
        const char* what;
        Value normal;
        Value lowPower;
        double expectedNormal;
        double expectedLowPower;
    };
    const Case cases[] = {
        {"given", Value(int64_t(120)), Value(60.5), 120, 60.5},
        {"negative and NaN", Value(int64_t(-5)), Value(std::nan("")), 21600, 3600},
        {"zero and infinite", Value(int64_t(0)), Value(std::numeric_limits<double>::infinity()), 21600, 3600},
    };
    for (const auto& c : cases) {
        // A fresh controller for each case, so settings taken once by an earlier one don't carry
        // over.
        controller_.reset();
        start();
        EXPECT_EQ(controller_->uploader()->defaultUploadTimeout(), 3600) << "until the settings arrive";
        controller_->initializeSettingsIfNeededWithVizezeSettings(
            controllerSettings({{"url", Value("not a url")},
                                {"upload_timeout_secs", c.normal},
                                {"low_power_upload_timeout_secs", c.lowPower}}));
        plat::Virtual::runUntilIdle();
        EXPECT_EQ(controller_->uploader()->defaultUploadTimeout(), c.expectedNormal) << c.what;
        EXPECT_EQ(controller_->uploader()->lowPowerUploadTimeout(), c.expectedLowPower) << c.what;
    }
}

TEST_F(ZDAControllerTest, ApplicationNotificationsBecomeTheirEvents) {
    start();
    for (const char* name :
         {plat::UIApplicationWillTerminateNotification, plat::UIApplicationDidReceiveMemoryWarningNotification,
          plat::UIApplicationDidEnterBackgroundNotification, plat::UIApplicationWillEnterForegroundNotification,
          plat::UIApplicationWillResignActiveNotification, plat::UIApplicationDidBecomeActiveNotification}) {
        // All six notifications are posted before the queue runs.
        plat::NotificationCenter::defaultCenter().post(name);
    }
    plat::Virtual::runUntilIdle();
    // Some of them flush, so they are spread over the packages and the current log.
    std::vector<std::string> names;
    // Metadata heads every log and package, so it is left out of the collected names.
    auto add = [&names](const std::vector<std::string>& more) {
        for (const auto& name : more) {
            if (name != "metadata") {
                names.push_back(name);
            }
        }
    };
    for (const auto& package : packagedNames()) {
        add(package);
    }
    // The last notification may have flushed the current log away, so it is read only if its file
    // exists.
    if (plat::FileManager::defaultManager().fileExists(controller_->currentLogURL()->path())) {
        add(currentLogNames());
    }
    std::sort(names.begin(), names.end());
    // The install and launch events from start appear alongside one event per notification.
    EXPECT_EQ(names, (std::vector<std::string>{"app_became_active", "app_became_inactive", "app_entered_background",
                                               "app_entered_foreground", "app_installed", "app_launched",
                                               "app_memory_warning", "app_terminated"}));
}

TEST_F(ZDAControllerTest, ACrashEventGetsALogOfItsOwnWithThePreviousExecutionsMetadata) {
    // What the previous execution left behind.
    ASSERT_TRUE(plat::FileManager::defaultManager().createDirectory(root(), true));
    // The crash metadata a previous execution would have stored.
    ASSERT_TRUE(ZDACrashMetadata::writeSerializedDictionary(Dictionary{{"session_id", Value("previous")}},
                                                            plat::URL::file(root() + "/crash_metadata")));
    start();
    const auto launchLog = *controller_->currentLogURL();
    // The crash time is 1234.5 s after 1970, and the package below records it as 1234500, in
    // milliseconds.
    controller_->logCrashEvent(std::make_shared<const ZDACrashEvent>(plat::Date::fromTimeIntervalSince1970(1234.5), 0));
    plat::Virtual::runUntilIdle();
    EXPECT_NE(console_.nslog().find("[Zuvidir] Attempting to log app_crashed"), std::string::npos);

    bool found = false;
    for (const auto& package : packages()) {
        const auto read = kitReadPackage(package);
        if (recordNames(read.records) != std::vector<std::string>{"metadata", "app_crashed"}) {
            continue;
        }
        found = true;
        // The crash package's metadata is the previous execution's, read from crash_metadata, not
        // this execution's.
        EXPECT_EQ(read.records[0].json, "{\"session_id\":\"previous\"}");
        EXPECT_EQ(read.records[1].time, "1234500");
        // This crash event's payload carries the crash state unknown.
        EXPECT_NE(read.records[1].json.find("\"crash_state\":\"unknown\""), std::string::npos);
    }
    EXPECT_TRUE(found) << "the crash event in a package of its own";
    EXPECT_EQ(packagedNames(), (std::vector<std::vector<std::string>>{{"metadata", "app_crashed"},
                                                                     {"metadata", "app_installed"},
                                                                     {"metadata", "app_launched"}}))
        << "the launch log was rotated first";
    // The launch log was rotated away before the crash got a log of its own.
    EXPECT_FALSE(plat::FileManager::defaultManager().fileExists(launchLog.path()));

    // Without a current log the crash event is written to it and that log rotated.
    controller_->logCrashEvent(std::make_shared<const ZDACrashEvent>(plat::Date::fromTimeIntervalSince1970(7), 0));
    plat::Virtual::runUntilIdle();
    // The second crash adds a fourth package.
    EXPECT_EQ(packages().size(), 4u);
    // A current log URL is still set, but no file exists at it after the rotation.
    EXPECT_FALSE(plat::FileManager::defaultManager().fileExists(controller_->currentLogURL()->path()));
}

// The crash reporter hands the crash over right after start, while the launch event's write into the current
// log is still queued behind it: that log must still be closed first, not receive the crash event.
TEST_F(ZDAControllerTest, ACrashHandedOverAtStartDoesNotJoinTheLaunchLog) {
    ASSERT_TRUE(plat::FileManager::defaultManager().createDirectory(root(), true));
    ASSERT_TRUE(ZDACrashMetadata::writeSerializedDictionary(Dictionary{{"session_id", Value("previous")}},
                                                            plat::URL::file(root() + "/crash_metadata")));
    // No run until idle here, so the crash is queued right behind start's queued work, including
    // the launch event's write.
    controller_ = ZDADidivarController::initWithBetaToken(std::nullopt, root());
    controller_->logCrashEvent(std::make_shared<const ZDACrashEvent>(plat::Date::fromTimeIntervalSince1970(99), 0));
    plat::Virtual::runUntilIdle();
    // Still three separate packages, so the crash event did not end up in the launch log.
    EXPECT_EQ(packagedNames(), (std::vector<std::vector<std::string>>{{"metadata", "app_crashed"},
                                                                     {"metadata", "app_installed"},
                                                                     {"metadata", "app_launched"}}));
    for (const auto& package : packages()) {
        const auto read = kitReadPackage(package);
        if (recordNames(read.records) == std::vector<std::string>{"metadata", "app_crashed"}) {
            EXPECT_EQ(read.records[0].json, "{\"session_id\":\"previous\"}");
        }
    }
}

// While the kit host cannot read its defaults (they hold the install ID) the kit records all the same: every
// log, the launch's and a flushed one, stays on disk naming no install ID, and nothing is compressed,
// packaged or sent. Once the defaults read again the kept logs go out, compressed under the stored ID and
// this execution's session, and the crash metadata the next execution reads is stored again with the ID.
TEST_F(ZDAControllerTest, WhileTheInstallIDCannotBeReadEventsAreKeptAndGoOutUnderItOnceItReads) {
    const std::string installID = "0F2C3A4B-5D6E-4F70-8192-A3B4C5D6E7F8";
    // The kit host's defaults file, which holds the install ID.
    const std::string folder = home_.home() + "/Library/Application Support/com.vuzidorazav";
    const std::string file = folder + "/VZRUserDefaults.plist";
    ASSERT_TRUE(plat::FileManager::defaultManager().createDirectory(folder, true));
    ASSERT_TRUE(plat::writeData(file, *plat::PropertyListSerialization::data(
                                          Value(Dictionary{{"com.vuzidorazav.iuuid", Value(installID)}}),
                                          plat::PropertyListSerialization::Format::XML)));
    // Cuts ".plist" (6 characters) off the path and appends "[.]plist" so the pattern matches the
    // literal dot. Every open of that file then fails with EACCES.
    plat::sim::Faults::fail("file.open", file.substr(0, file.size() - 6) + "[.]plist", EACCES,
                            plat::sim::Faults::kAlways);
    start();
    // With the defaults unreadable, the install ID reads as empty.
    ASSERT_EQ(Zuvadu::sharedSDK().installID(), "");
    controller_->logEvent(std::make_shared<const ZDACustomEvent>("held", std::nullopt));
    // Becoming active flushes, so held and after the flush end up in two different logs.
    plat::NotificationCenter::defaultCenter().post(plat::UIApplicationDidBecomeActiveNotification);
    controller_->logEvent(std::make_shared<const ZDACustomEvent>("after the flush", std::nullopt));
    plat::Virtual::runUntilIdle();
    const std::string session = Zuvadu::sharedSDK().executionIdentifier();
    // Parses a record's JSON, failing the expectation and returning an empty Value if it does not
    // parse.
    const auto metadataOf = [](const std::string& json) {
        const auto parsed = plat::JSONSerialization::jsonObject(json);
        EXPECT_TRUE(parsed.ok()) << json;
        return parsed.ok() ? *parsed : Value();
    };
    EXPECT_TRUE(packages().empty());
    EXPECT_TRUE(kitFilesWithExtension(events(), "gz").empty());
    const auto kept = kitFilesWithExtension(events(), "log");
    // The flushed log and the current one both stay uncompressed on disk.
    ASSERT_EQ(kept.size(), 2u);
    for (const auto& log : kept) {
        const auto records = devserver::EventService::splitLog(zda_test::kitReadFile(log.path()));
        ASSERT_FALSE(records.empty());
        const Value metadata = metadataOf(records[0].json);
        // Their metadata names an empty install ID but this execution's session.
        EXPECT_EQ(metadata["install_id"], Value("")) << records[0].json;
        EXPECT_EQ(metadata["session_id"], Value(session));
    }
    EXPECT_EQ(metadataOf(zda_test::kitReadFile(root() + "/crash_metadata"))["install_id"], Value(""));

    plat::sim::Faults::reset();
    // After 60 virtual seconds the install ID reads again, as asserted next.
    plat::Virtual::advanceBy(60);
    plat::Virtual::runUntilIdle();
    ASSERT_EQ(Zuvadu::sharedSDK().installID(), installID);
    controller_->logEvent(std::make_shared<const ZDACustomEvent>("known", std::nullopt));
    plat::NotificationCenter::defaultCenter().post(plat::UIApplicationDidBecomeActiveNotification);
    plat::Virtual::runUntilIdle();
    std::vector<std::string> names;
    for (const auto& package : packages()) {
        const auto read = kitReadPackage(package);
        ASSERT_TRUE(read.decoded);
        ASSERT_FALSE(read.records.empty());
        EXPECT_TRUE(read.records[0].lengthMatches);
        const Value metadata = metadataOf(read.records[0].json);
        EXPECT_EQ(metadata["install_id"], Value(installID)) << read.records[0].json;
        EXPECT_EQ(metadata["session_id"], Value(session));
        // Record 0 is metadata; the rest are named, with the custom type appended for custom
        // records.
        for (size_t i = 1; i < read.records.size(); ++i) {
            const Value payload = metadataOf(read.records[i].json);
            const std::string* type = payload["custom_type"].ifString();
            names.push_back(read.records[i].name + (type ? " " + *type : std::string()));
        }
    }
    std::sort(names.begin(), names.end());
    // The kept events went out too, all under the stored ID and this session.
    EXPECT_EQ(names, (std::vector<std::string>{"app_became_active", "app_became_active", "app_launched",
                                               "custom after the flush", "custom held", "custom known"}));
    EXPECT_TRUE(kitFilesWithExtension(events(), "log").empty());
    // Crash metadata is rewritten with the install ID and the session.
    EXPECT_EQ(metadataOf(zda_test::kitReadFile(root() + "/crash_metadata"))["install_id"], Value(installID));
    EXPECT_EQ(metadataOf(zda_test::kitReadFile(root() + "/crash_metadata"))["session_id"], Value(session));
}

// The process ends right after the terminate notification returns, so its event must be in the log by then;
// other notifications only queue their event, and the kit reports that work until it is done.
TEST_F(ZDAControllerTest, TheTerminateEventIsWrittenBeforeItsNotificationReturns) {
    start();
    // Nothing is in flight once start has run until idle.
    EXPECT_FALSE(controller_->hasWorkInFlight());
    plat::NotificationCenter::defaultCenter().post(plat::UIApplicationDidReceiveMemoryWarningNotification);
    // The memory warning only queues its event, so work is reported as in flight.
    EXPECT_TRUE(controller_->hasWorkInFlight());
    plat::NotificationCenter::defaultCenter().post(plat::UIApplicationWillTerminateNotification);
    // Before any loop run, the log already holds the queued memory warning ahead of terminate, so
    // queued events are written first, in order.
    EXPECT_EQ(currentLogNames(), (std::vector<std::string>{"metadata", "app_launched", "app_memory_warning",
                                                          "app_terminated"}));
    plat::Virtual::runUntilIdle();
    EXPECT_FALSE(controller_->hasWorkInFlight());
}

TEST_F(ZDAControllerTest, SamplingDropsLifecycleEventsOfASampledOutInstallation) {
    // An installation ID whose hash is no multiple of 10.
    const std::string installID = "0F2C3A4B-5D6E-4F70-8192-A3B4C5D6E7F8";
    // Stores the install ID in the kit host's defaults and synchronizes, so the kit reads it at
    // start.
    VZRUserDefaults::standardUserDefaults().setObject(Value(installID), Zuvadu::kInstallUUIDDefaultsKey);
    VZRUserDefaults::standardUserDefaults().synchronize();
    ASSERT_EQ(Zuvadu::sharedSDK().installID(), installID);
    ASSERT_NE(ZDAEventFilter::javaHashCodeForString(installID) % 10, 0);
    start();
    // A sampling rate of 10 with an ID whose hash is not divisible by 10 makes this installation
    // sampled out.
    controller_->initializeSettingsIfNeededWithVizezeSettings(
        controllerSettings({{"url", Value("not a url")}, {"sampling_rate", Value(int64_t(10))}}));
    plat::Virtual::runUntilIdle();
    plat::NotificationCenter::defaultCenter().post(plat::UIApplicationDidBecomeActiveNotification);
    controller_->logEvent(std::make_shared<ZDACustomEvent>(std::string("kept"), std::nullopt));
    plat::Virtual::runUntilIdle();
    // Only lifecycle events after the settings are dropped; the launch came before them.
    EXPECT_EQ(currentLogNames(), (std::vector<std::string>{"metadata", "app_launched", "custom"}))
        << "settings arrived after the launch; the lifecycle event after them is dropped, the custom one kept";
    EXPECT_NE(console_.nslog().find("Application is enabled for sampling, skipping"), std::string::npos);
}

struct ForwardedEvent {
    std::string name;
};
// A shared static list, cleared at the start of each case.
std::vector<ForwardedEvent>& controllerForwarded() {
    static std::vector<ForwardedEvent> sent;
    return sent;
}

TEST_F(ZDAControllerTest, ForwardingFollowsItsSwitches) {
    // The registered class records only the sent name.
    plat::rt::Class* cls = plat::sim::Runtime::registerClass("DAVAnalytics");
    plat::rt::replaceMethod(plat::rt::metaclass(cls), plat::rt::sel("logInternalEventWithOrigin:name:parameters:"),
                            [](plat::rt::Object&, const std::string&, const std::string& name, const Dictionary&) {
                                controllerForwarded().push_back({name});
                            });
    struct Case {
        bool forward;
        bool purchases;
        std::vector<std::string> sent;
    };
    // Forwarding off sends nothing. On without purchases sends only cart. Both on send the
    // purchase, then cart, in logging order.
    const Case cases[] = {{false, true, {}}, {true, false, {"cart"}}, {true, true, {"ecommerce_purchase", "cart"}}};
    for (const auto& c : cases) {
        // A fresh controller and an empty list for each case.
        controller_.reset();
        controllerForwarded().clear();
        start();
        controller_->initializeSettingsIfNeededWithVizezeSettings(controllerSettings(
            {{"url", Value("not a url")},
             {"forward_to_razoza_analytics", Value(c.forward)},
             {"include_purchase_events_in_forwarded_events", Value(c.purchases)}}));
        plat::Virtual::runUntilIdle();
        // A purchase with no fields is sent as ecommerce_purchase when it is forwarded.
        controller_->logEvent(ZDAPredefinedEvent::purchaseEventWithPrice(std::nullopt, std::nullopt, std::nullopt,
                                                                         std::nullopt, std::nullopt, std::nullopt,
                                                                         std::nullopt));
        controller_->logEvent(std::make_shared<ZDACustomEvent>(std::string("cart"), std::nullopt));
        plat::Virtual::runUntilIdle();
        std::vector<std::string> names;
        for (const auto& e : controllerForwarded()) {
            names.push_back(e.name);
        }
        EXPECT_EQ(names, c.sent) << c.forward << c.purchases;
    }
}

TEST_F(ZDAControllerTest, LeftoversOfAnEarlierExecutionAreSortedAtStart) {
    ASSERT_TRUE(plat::FileManager::defaultManager().createDirectory(events(), true));
    // A log left over from an earlier execution, holding one record line.
    const std::string leftLog = events() + "/11111111-1111-1111-1111-111111111111.log";
    const std::string line = "1000\tcustom\t2\t{}\n";
    ASSERT_TRUE(plat::FileManager::defaultManager().createFile(
        leftLog, std::span(reinterpret_cast<const uint8_t*>(line.data()), line.size())));
    // A stray file that start removes.
    ASSERT_TRUE(plat::FileManager::defaultManager().createFile(events() + "/stray.tmp", {}));
    start();
    EXPECT_FALSE(plat::FileManager::defaultManager().fileExists(leftLog)) << "compressed and packaged";
    EXPECT_FALSE(plat::FileManager::defaultManager().fileExists(events() + "/stray.tmp"));
    bool found = false;
    for (const auto& package : packages()) {
        // The leftover log is packaged byte for byte as it was written.
        found = found || kitReadPackage(package).log == line;
    }
    EXPECT_TRUE(found);
}

} // namespace

namespace {

// The order of the file stages is in their dependencies: a package is made only after its log was compressed,
// and an upload starts only after its package is whole, under the package's boundary. Before valid settings
// the upload is cancelled, so the package waits on disk.
TEST_F(ZDAControllerTest, EachFileStageWaitsForTheOneBefore) {
    start();
    const plat::URL log = plat::URL::file(events() + "/L.log");
    // An uncompressed log yields three operations in order: compress, package, upload.
    const auto fromLog = controller_->operationsForUncompressedLog(log);
    ASSERT_EQ(fromLog.size(), 3u);
    auto compress = std::dynamic_pointer_cast<ZDACompressLogOperation>(fromLog[0]);
    auto package = std::dynamic_pointer_cast<ZDAPackageLogOperation>(fromLog[1]);
    auto upload = std::dynamic_pointer_cast<ZDAUploadOperation>(fromLog[2]);
    ASSERT_TRUE(compress && package && upload);
    EXPECT_TRUE(compress->dependencies().empty());
    // Each stage depends on exactly the one before it.
    EXPECT_EQ(package->dependencies(), std::vector<plat::OperationPtr>{compress});
    EXPECT_EQ(upload->dependencies(), std::vector<plat::OperationPtr>{package});
    // The stages share file locations: the compressed log between compress and package, and the
    // package file between package and upload, named by the shared boundary.
    EXPECT_EQ(compress->compressedLogURL(), package->compressedLogURL());
    EXPECT_EQ(package->packagedLogURL(), upload->multipartURL());
    EXPECT_EQ(package->packagedLogURL(), controller_->multipartMimeURLWithBoundary(upload->multipartMimeBoundary()));
    EXPECT_EQ(package->multipartMimeBoundary(), upload->multipartMimeBoundary());
    // The upload is created already cancelled, so the package stays on disk.
    EXPECT_TRUE(upload->isCancelled()) << "no valid settings yet";

    // A log that is already compressed skips compression: package and upload only, with the
    // package depending on nothing.
    const auto fromCompressed = controller_->operationsForCompressedLog(plat::URL::file(events() + "/G.gz"));
    ASSERT_EQ(fromCompressed.size(), 2u);
    auto repackage = std::dynamic_pointer_cast<ZDAPackageLogOperation>(fromCompressed[0]);
    ASSERT_TRUE(repackage);
    EXPECT_TRUE(repackage->dependencies().empty());
    EXPECT_EQ(fromCompressed[1]->dependencies(), std::vector<plat::OperationPtr>{fromCompressed[0]});
    // Each call makes a new boundary, so no two packages share a file.
    EXPECT_NE(repackage->multipartMimeBoundary(), package->multipartMimeBoundary()) << "a package per log";
}

} // namespace
