// The event pipeline in virtual time: the safelist, the remote blacklist, the daily limits by the install's
// day, the limit on public names, real-time marking in debug mode, and the first-open count in the keychain.

#include "measurement/engine/DMSMonitor.hpp"
#include "measurement/engine/DMSPersistedConfig.hpp"
#include "measurement/tests/MeasurementEngineFixture.hpp"
#include "platform/dispatch/Clock.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

using dms::test::EngineFixture;

// Each test starts from a fresh bundle and starts the engine itself, after any settings or remote
// config it needs, so the first launch's "_f" and "_e" are already stored before the test logs
// anything.
class DMSMeasurementPipelineTest : public EngineFixture {
protected:
    void SetUp() override { makeBundle(); }

    // A failed read fails the test through EXPECT_TRUE and yields all zeros, so the caller's own
    // checks still run and report.
    DMSDailyCounts dailyCounts() {
        plat::Error error;
        auto counts = DMSMeasurement::sharedInstance()->database()->dailyCounts(&error);
        EXPECT_TRUE(counts);
        return counts.value_or(DMSDailyCounts(0, 0, 0, 0, 0, 0));
    }
    // Collects the "_err" parameter of each stored "_err" event in stored order; an event without
    // it adds -1, so the event still shows up in the comparison.
    std::vector<int64_t> storedErrorCodes() const {
        std::vector<int64_t> codes;
        for (const auto& event : storedRawEvents()) {
            if (event.name == "_err") {
                codes.push_back(event.intParameter("_err").value_or(-1));
            }
        }
        return codes;
    }
    // Logs with no parameters through the public API, which is where the safelist, the blacklist
    // and the public limits are checked.
    static void logPublic(const std::string& name) { DMSAnalytics::logEventWithName(name, {}); }
};

TEST_F(DMSMeasurementPipelineTest, OnlySafelistedEventsAreStoredAndTheyAreMarked) {
    // Only "a" is safelisted, so "b" is dropped. "a" is stored with ga_safelisted set to 1, and
    // the drop is reported under 23174 at level 3.
    startEngine({{DMSAnalytics::kOptionSafelistedEvents, plat::Value(plat::Array{plat::Value("a")})}});
    logPublic("b");
    logPublic("a");
    settle();
    const auto stored = storedRawEvents();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].name, "a");
    EXPECT_EQ(stored[0].intParameter("ga_safelisted"), 1);
    auto dropped = firstCall(23174);
    ASSERT_TRUE(dropped);
    EXPECT_EQ(dropped->level, 3);
}

TEST_F(DMSMeasurementPipelineTest, BlacklistedEventsAreDroppedBeforeCountingWithAnErrorEventUnlessTheyAreOne) {
    std::shared_ptr<DMSRemoteConfig> config = DMSRemoteConfig::initWithAppID(dms::test::kEngineAppID, &configStorage);
    DMSMeasurementConfigFields fields;
    fields.appID = dms::test::kEngineAppID;
    fields.settings.emplace();
    // The second field is set for both "shop" and "_err", and that is what drops them in this
    // test.
    fields.eventConfigs = {DMSEventConfigFields{"shop", true, std::nullopt, std::nullopt},
                           DMSEventConfigFields{"_err", true, std::nullopt, std::nullopt}};
    config->parseRemoteConfigFromMeasurementConfig(fields);
    // It is set before startEngine so the engine starts with it in place.
    DMSMeasurement::setRemoteConfigForTesting(config);
    startEngine();
    logPublic("shop");
    logPublic("fine");
    settle();
    // The first launch stored its first-open events before.
    EXPECT_EQ(storedNames(), (std::vector<std::string>{"_f", "_e", "fine"}));
    // "shop" gave an error event, which is blacklisted itself and gives none.
    EXPECT_EQ(countOf(23052), 2u);
    // The three counted events are "_f", "_e" and "fine"; neither "shop" nor an error event for it
    // reached the counters.
    EXPECT_EQ(dailyCounts().allEventsCount(), 3);
}

TEST_F(DMSMeasurementPipelineTest, ThePublicDailyLimitDropsWithAnErrorEventAndStillCounts) {
    // With a public limit of two, "p3" is replaced by an "_err" of code 16 and reported once under
    // 23057. It is still counted as a public event.
    useSettings({{"measurement.upload.max_public_events_per_day", std::string("2")}});
    startEngine();
    for (const char* name : {"p1", "p2", "p3"}) {
        logPublic(name);
    }
    settle();
    EXPECT_EQ(storedNames(), (std::vector<std::string>{"_f", "_e", "p1", "p2", "_err"}));
    EXPECT_EQ(storedErrorCodes(), std::vector<int64_t>{16});
    EXPECT_EQ(countOf(23057), 1u);
    const auto counts = dailyCounts();
    EXPECT_EQ(counts.publicEventsCount(), 3);
    // The dropped "p3" is not among all events; the error event and the first-open events are.
    EXPECT_EQ(counts.allEventsCount(), 5);
    EXPECT_EQ(counts.errorEventsCount(), 1);
}

// The first overflowing event of a day is reported, then every thousandth; the next day starts over.
TEST_F(DMSMeasurementPipelineTest, TheDailyLimitReportsEveryThousandthDropAndResetsAtTheInstallsMidnight) {
    useSettings({{"measurement.upload.max_events_per_day", std::string("5")}});
    startEngine();
    // With "_f" and "_e" counted, "e1" to "e3" fill the five. "e4" is the first drop and is
    // reported; "e5" to "e7" are drops two to four and are not.
    for (int i = 1; i <= 7; ++i) {
        logPublic("e" + std::to_string(i));
    }
    settle();
    EXPECT_EQ(storedNames().size(), 5u);
    EXPECT_EQ(countOf(23055), 1u);
    // The first-open events "_f" and "_e" took two of the five.
    for (int i = 8; i <= 1003; ++i) {
        // This adds 996 more drops, 1000 in all, and none is reported. i % 7 reuses seven names,
        // far below the 500-name limit.
        logPublic("e" + std::to_string(i % 7));
    }
    settle();
    EXPECT_EQ(countOf(23055), 1u);
    // This is drop 1001, the second one reported.
    logPublic("e1004");
    settle();
    EXPECT_EQ(countOf(23055), 2u);
    EXPECT_EQ(storedNames().size(), 5u);

    const double offset = DMSPersistedConfig::sharedInstance()->midnightOffset();
    const double now = plat::Clock::now();
    // Days begin at the offset plus a multiple of 86400 s. With offset 3600 and now 90000,
    // floor(86400 / 86400) is 1, so the next midnight is 2 * 86400 + 3600 = 176400.
    const double nextMidnight = (std::floor((now - offset) / 86400) + 1) * 86400 + offset;
    // This stops one second short of midnight, so "still_today" is still over the day's limit and
    // is dropped.
    plat::Virtual::advanceBy(nextMidnight - now - 1);
    logPublic("still_today");
    settle();
    EXPECT_EQ(storedNames().size(), 5u);
    // This crosses midnight, so "tomorrow" is stored and the day's count starts again at 1.
    plat::Virtual::advanceBy(2);
    logPublic("tomorrow");
    settle();
    EXPECT_EQ(storedNames().back(), "tomorrow");
    EXPECT_EQ(dailyCounts().allEventsCount(), 1);
}

// Events over the daily limit still count, so a day's count read back at the top of its 32 bits (a damaged
// file) went past it: undefined, and once wrapped negative it let every later event of the day through.
TEST_F(DMSMeasurementPipelineTest, DailyCountsAtTheTopOfTheirRangeStayThereAndKeepDropping) {
    startEngine();
    const size_t stored = storedNames().size();
    plat::Error error;
    // Sets all three daily counters of the metadata row to the largest int32.
    ASSERT_TRUE(DMSMeasurement::sharedInstance()->database()->sqliteStore()->executeSQL(
        "UPDATE app_metadata SET daily_events_count = 2147483647, daily_public_events_count = 2147483647, "
        "daily_error_events_count = 2147483647 WHERE rowid = 1",
        &error))
        << error.description();
    // Logs three public and three internal "_err" events; each must be dropped, with its counter
    // held at the top rather than wrapping.
    for (int i = 0; i < 3; ++i) {
        logPublic("p" + std::to_string(i));
        DMSAnalytics::logInternalEventWithOrigin("auto", "_err", {});
    }
    settle();
    EXPECT_EQ(storedNames().size(), stored);
    const auto counts = dailyCounts();
    EXPECT_EQ(counts.allEventsCount(), std::numeric_limits<int32_t>::max());
    EXPECT_EQ(counts.publicEventsCount(), std::numeric_limits<int32_t>::max());
    EXPECT_EQ(counts.errorEventsCount(), std::numeric_limits<int32_t>::max());
}

TEST_F(DMSMeasurementPipelineTest, AtMostFiveHundredPublicNamesAreEverStored) {
    startEngine();
    for (int i = 0; i < 500; ++i) {
        logPublic("name_" + std::to_string(i));
    }
    settle();
    EXPECT_EQ(countOf(23065), 0u);
    // "name_500" is the 501st distinct name, so it is dropped with one report and an "_err" of
    // code 8. "name_7" is already known and is stored again. The internal "_internal" is not held
    // to the limit.
    logPublic("name_500");
    logPublic("name_7");
    DMSAnalytics::logInternalEventWithOrigin("vzx", "_internal", {});
    settle();
    EXPECT_EQ(countOf(23065), 1u);
    const auto names = storedNames();
    EXPECT_EQ(std::count(names.begin(), names.end(), "name_500"), 0);
    EXPECT_EQ(std::count(names.begin(), names.end(), "name_7"), 2);
    EXPECT_EQ(std::count(names.begin(), names.end(), "_internal"), 1);
    EXPECT_EQ(storedErrorCodes(), std::vector<int64_t>{8});
}

TEST_F(DMSMeasurementPipelineTest, InDebugModeEveryEventIsStoredAsRealTime) {
    startEngine();
    logPublic("plain");
    settle();
    DMSMeasurement::monitor().setDebugModeEnabled(true);
    logPublic("debugged");
    DMSAnalytics::logInternalEventWithOrigin("auto", "_f", {});
    settle();
    // Debug mode is switched off before any ASSERT can end the test, so it is not left on.
    DMSMeasurement::monitor().setDebugModeEnabled(false);
    auto stored = storedRawEvents();
    // After the first launch's "_f" and "_e".
    ASSERT_EQ(stored.size(), 5u);
    // Removes the first launch's two events, leaving "plain", "debugged" and the internal "_f".
    // Both events logged in debug mode are real-time, the internal one too.
    stored.erase(stored.begin(), stored.begin() + 2);
    EXPECT_FALSE(stored[0].realtime);
    EXPECT_TRUE(stored[1].realtime);
    EXPECT_TRUE(stored[2].realtime);
    EXPECT_EQ(stored[1].intParameter("_dbg"), 1);
}

// The keychain outlives a reinstall, so the count goes on from what an earlier install left.
TEST_F(DMSMeasurementPipelineTest, FirstOpensAreCountedInTheKeychainAndSaturate) {
    startEngine();
    // Each pair is the keychain's "_pfo" value before an "_f" event and the value expected after
    // it. No value counts from 0, a negative or unreadable value restarts at 1, and the int64
    // maximum stays where it is.
    const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
        {std::nullopt, "1"}, {"2", "3"}, {"-4", "1"}, {"junk", "1"}, {"9223372036854775807", "9223372036854775807"}};
    for (const auto& [before, after] : cases) {
        if (before) {
            DMSKeychainWrapper::upsertKeychainValue(*before, "_pfo", "test.measurement");
        } else {
            DMSKeychainWrapper::deleteKeychainValueWithIdentifier("_pfo", "test.measurement");
        }
        DMSAnalytics::logInternalEventWithOrigin("auto", "_f", {});
        settle();
        EXPECT_EQ(DMSKeychainWrapper::keychainValueWithIdentifier("_pfo", "test.measurement"), after)
            << before.value_or("none");
    }
    // An internal event of another name leaves the count alone.
    DMSAnalytics::logInternalEventWithOrigin("auto", "_notfirst", {});
    settle();
    EXPECT_EQ(DMSKeychainWrapper::keychainValueWithIdentifier("_pfo", "test.measurement"), "9223372036854775807");
}

} // namespace

namespace {

TEST_F(DMSMeasurementPipelineTest, APurchaseWhoseLifetimeValueCannotBeRecordedIsNotStored) {
    startEngine();
    // 9.99 adds 9990000 to "_ltv_USD", an amount in millionths, with the currency upper-cased in
    // the name. 1e13 would be 1e19 millionths, past the int64 maximum of about 9.22e18, so that
    // purchase is dropped and reported once under 23053.
    DMSAnalytics::logEventWithName("ecommerce_purchase",
                                   {{"currency", plat::Value("usd")}, {"value", plat::Value(9.99)}});
    DMSAnalytics::logEventWithName("ecommerce_purchase",
                                   {{"currency", plat::Value("usd")}, {"value", plat::Value(1e13)}});
    settle();
    const auto names = storedNames();
    EXPECT_EQ(std::count(names.begin(), names.end(), "ecommerce_purchase"), 1);
    EXPECT_EQ(countOf(23053), 1u);
    plat::Error error;
    auto total = DMSMeasurement::sharedInstance()->database()->userAttributeWithName("_ltv_USD", &error);
    ASSERT_TRUE(total);
    EXPECT_EQ(total->value().int64Value(), 9990000);
}

} // namespace
