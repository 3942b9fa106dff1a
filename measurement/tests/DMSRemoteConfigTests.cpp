// Remote settings: readings with their defaults and ranges, parsing a configuration, event configurations,
// and the configuration object's life over its storage.

#include "measurement/engine/DMSRemoteConfig.hpp"
#include "measurement/engine/DMSIdentity.hpp"
#include "measurement/tests/MeasurementTestSupport.hpp"
#include "platform/dispatch/Clock.hpp"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <functional>

namespace {

// Keeps the configuration in memory. A query returns `stored` unless `failQuery` is set. An update
// replaces `stored` unless `failUpdate` is set. The update timestamp comes straight from
// `updatedAt`. Errors carry codes 5 and 6, so a failing path can be told apart from a
// configuration that is simply absent.
class FakeConfigStorage : public DMSMeasurementConfigStorage {
public:
    // When `failQuery` is set, the error is written only if a pointer was passed, and the result
    // is empty either way. Otherwise `stored` is returned, which stays empty until a test sets it
    // or an update succeeds.
    std::optional<DMSMeasurementConfigFields> queryMeasurementConfig(plat::Error* error) override {
        if (failQuery && error) {
            *error = plat::Error("test", 5);
        }
        return failQuery ? std::nullopt : stored;
    }
    // A refused update returns false and leaves `stored` untouched, so the earlier configuration
    // is still what the storage holds.
    bool updateRemoteConfig(const DMSMeasurementConfigFields& config, plat::Error* error) override {
        if (failUpdate) {
            if (error) {
                *error = plat::Error("test", 6);
            }
            return false;
        }
        stored = config;
        return true;
    }
    // Ignores the error pointer. Tests set `updatedAt` relative to `Clock::now()` to drive
    // `isExpired`.
    std::optional<double> lastRemoteConfigUpdateTimestamp(plat::Error*) override { return updatedAt; }

    std::optional<DMSMeasurementConfigFields> stored;
    double updatedAt = 0;
    bool failQuery = false;
    bool failUpdate = false;
};

// Defaults to `"1:app"`, the ID every test creates its configuration with. Passing another ID
// builds a configuration meant for a different app.
DMSMeasurementConfigFields remoteTestConfig(std::vector<DMSConfigSetting> settings, std::string appID = "1:app") {
    DMSMeasurementConfigFields config;
    config.appID = std::move(appID);
    config.settings = std::move(settings);
    return config;
}

// Keeps the recorded order, so tests compare exact code sequences rather than sets.
std::vector<int64_t> remoteTestCodes(const dms::test::MonitorRecorder& monitor) {
    std::vector<int64_t> codes;
    for (auto code : monitor.codes()) {
        if (code != 30001) { // the worker-queue assertion: these tests run on the main thread
            codes.push_back(code);
        }
    }
    return codes;
}

// Each test gets a fresh storage and monitor. `withSettings` binds a new configuration to that
// storage and then parses the given settings into it.
class DMSRemoteConfigTest : public ::testing::Test {
protected:
    // Uses `EXPECT_TRUE` rather than `ASSERT_TRUE` because gtest's `ASSERT_*` macros only compile
    // in functions returning void.
    std::unique_ptr<DMSRemoteConfig> withSettings(std::vector<DMSConfigSetting> settings) {
        auto config = DMSRemoteConfig::initWithAppID("1:app", &storage);
        EXPECT_TRUE(config);
        config->parseRemoteConfigFromMeasurementConfig(remoteTestConfig(std::move(settings)));
        return config;
    }
    FakeConfigStorage storage;
    dms::test::MonitorRecorder monitor;
};

// `read` turns whichever getter is under test into a double, so integer, boolean and seconds
// readings share one table.
struct RemoteSettingCase {
    const char* key;
    const char* text;
    std::function<double(DMSRemoteConfig&)> read;
    double expected;
};

// Builds a new configuration for every case, so a setting from one row cannot leak into the next.
// The key and raw text are streamed into any failure message.
void checkRemoteSettingCases(DMSRemoteConfigTest* test, const std::vector<RemoteSettingCase>& cases,
                             const std::function<std::unique_ptr<DMSRemoteConfig>(std::vector<DMSConfigSetting>)>& make) {
    (void)test;
    for (const auto& c : cases) {
        auto config = make({{c.key, std::string(c.text)}});
        EXPECT_EQ(c.read(*config), c.expected) << c.key << " = " << c.text;
        // The number read stays the answer.
        EXPECT_EQ(c.read(*config), c.expected) << c.key << " = " << c.text;
    }
}

TEST_F(DMSRemoteConfigTest, SettingsAreReadWithTheirUnitsRangesAndDefaults) {
    // Worked readings from the rows below. An interval of `"60000"` ms reads as 60 s. `"500"`
    // falls back to 3600, and `"60999.9"` reads as 60.999, which keeps whole milliseconds. A debug
    // interval of `"999"` reads as 1. Bundles per iteration `"50"` gives 100, while `"5000"` and
    // `"5900"` give 5. Realtime events `"20"` gives 10 but `"7"` stays 7. Offsets of -900 and 900
    // are kept and -901 gives 0. A comma decimal, a word or an overflowing number all give the
    // default.
    const std::vector<RemoteSettingCase> cases = {
        {"measurement.upload.interval", "60000", [](DMSRemoteConfig& c) { return c.uploadingInterval(); }, 60},
        {"measurement.upload.interval", "500", [](DMSRemoteConfig& c) { return c.uploadingInterval(); }, 3600},
        // Whole milliseconds count, fractions of a second among them.
        {"measurement.upload.interval", "60999.9", [](DMSRemoteConfig& c) { return c.uploadingInterval(); }, 60.999},
        {"measurement.session.default_minimum_interval", "1500",
         [](DMSRemoteConfig& c) { return c.sessionDefaultMinimumInterval(); }, 1.5},
        {"measurement.upload.debug_upload_interval", "1999",
         [](DMSRemoteConfig& c) { return c.uploadingDebugModeInterval(); }, 1.999},
        {"measurement.upload.debug_upload_interval", "999",
         [](DMSRemoteConfig& c) { return c.uploadingDebugModeInterval(); }, 1},
        {"measurement.upload.interval", "1,5", [](DMSRemoteConfig& c) { return c.uploadingInterval(); }, 3600},
        {"measurement.upload.interval", "soon", [](DMSRemoteConfig& c) { return c.uploadingInterval(); }, 3600},
        {"measurement.upload.interval", "600000000000000000000000000000000000000000000000000000000000000000000",
         [](DMSRemoteConfig& c) { return c.uploadingInterval(); }, 3600},
        {"measurement.upload.max_bundles_created_per_iteration", "50",
         [](DMSRemoteConfig& c) { return double(c.maxBundlesCreatedPerIteration()); }, 100},
        {"measurement.upload.max_bundles_created_per_iteration", "5000",
         [](DMSRemoteConfig& c) { return double(c.maxBundlesCreatedPerIteration()); }, 5},
        {"measurement.upload.max_bundles_created_per_iteration", "5900",
         [](DMSRemoteConfig& c) { return double(c.maxBundlesCreatedPerIteration()); }, 5},
        {"measurement.upload.max_realtime_events_per_day", "20",
         [](DMSRemoteConfig& c) { return double(c.maxRealtimeEventCountPerDay()); }, 10},
        {"measurement.upload.max_realtime_events_per_day", "7",
         [](DMSRemoteConfig& c) { return double(c.maxRealtimeEventCountPerDay()); }, 7},
        {"measurement.search_ad_enabled", "2", [](DMSRemoteConfig& c) { return double(c.isSearchAdReporterEnabled()); },
         1},
        {"measurement.search_ad_enabled", "0", [](DMSRemoteConfig& c) { return double(c.isSearchAdReporterEnabled()); },
         0},
        {"measurement.account.time_zone_offset_minutes", "-900",
         [](DMSRemoteConfig& c) { return double(c.analyticsAccountTimeZoneOffsetMinutes()); }, -900},
        {"measurement.account.time_zone_offset_minutes", "900",
         [](DMSRemoteConfig& c) { return double(c.analyticsAccountTimeZoneOffsetMinutes()); }, 900},
        {"measurement.account.time_zone_offset_minutes", "-901",
         [](DMSRemoteConfig& c) { return double(c.analyticsAccountTimeZoneOffsetMinutes()); }, 0},
        {"measurement.upload.max_batch_size", "10485760",
         [](DMSRemoteConfig& c) { return double(c.uploadMaxSizeLimitBytes()); }, 10485760},
        {"measurement.other", "1", [](DMSRemoteConfig& c) { return double(c.uploadMaxBundlesLimit()); }, 100},
    };
    // Captures the fixture so both passes below build their configurations through the same
    // storage.
    auto make = [this](std::vector<DMSConfigSetting> settings) { return withSettings(std::move(settings)); };
    checkRemoteSettingCases(this, cases, make);

    // A device whose language writes decimals with a comma reads the same numbers.
    const char* previous = std::getenv("LANG");
    // Copies the value because a later `setenv` may overwrite the string `getenv` returned.
    std::string saved = previous ? previous : "";
    setenv("LANG", "de_DE.UTF-8", 1);
    // An empty locale name makes `setlocale` read `LANG` from the environment. If that locale is
    // not installed, the call fails and the second pass runs under the current locale.
    std::setlocale(LC_ALL, "");
    checkRemoteSettingCases(this, cases, make);
    // Goes back to the C locale before `LANG` is restored, so later tests parse numbers with a
    // dot.
    std::setlocale(LC_ALL, "C");
    if (previous) {
        setenv("LANG", saved.c_str(), 1);
    } else {
        unsetenv("LANG");
    }

    // Defaults without any configuration, from the default instance too.
    EXPECT_EQ(DMSRemoteConfig::defaultInstance().maxEventsStored(), 100000);
    EXPECT_EQ(DMSRemoteConfig::defaultInstance().networkTimeout(), 60);
    EXPECT_FALSE(DMSRemoteConfig::defaultInstance().isNetworkBackgroundSessionEnabled());
}

TEST_F(DMSRemoteConfigTest, ParsingReplacesSettingsOnlyForThisAppWithTheLastDuplicateWinning) {
    // Both entries use the same key, and the later `"9"` is the one read back.
    auto config = withSettings({{"measurement.upload.retry_count", std::string("3")},
                                {"measurement.upload.retry_count", std::string("9")}});
    EXPECT_EQ(config->uploadingRetryCount(), 9);

    // Leaves `settings` default-constructed, unlike `remoteTestConfig({})`, which assigns an empty
    // list. The first keeps earlier values and logs 29012; the second, at the end of this test,
    // restores the default retry count of 6.
    DMSMeasurementConfigFields noSettings;
    noSettings.appID = "1:app";
    // Clears the monitor so only codes from this parse are compared.
    monitor.clear();
    config->parseRemoteConfigFromMeasurementConfig(noSettings);
    EXPECT_EQ(remoteTestCodes(monitor), std::vector<int64_t>{29012});
    EXPECT_EQ(config->uploadingRetryCount(), 9);

    // A configuration naming another app changes nothing, so the retry count stays 9.
    config->parseRemoteConfigFromMeasurementConfig(
        remoteTestConfig({{"measurement.upload.retry_count", std::string("2")}}, "1:other"));
    EXPECT_EQ(config->uploadingRetryCount(), 9);

    config->parseRemoteConfigFromMeasurementConfig(remoteTestConfig({}));
    EXPECT_EQ(config->uploadingRetryCount(), 6);
}

TEST_F(DMSRemoteConfigTest, EventConfigurationsAnswerUnderTheirInternalNames) {
    auto config = DMSRemoteConfig::initWithAppID("1:app", &storage);
    ASSERT_TRUE(config);
    auto fields = remoteTestConfig({{"measurement.upload.blacklist_internal", std::string("1")}});
    // `ad_click` is blacklisted with rate 10. `purchase_done` is a custom conversion whose rate of
    // 70000 reads back as 1, the same value an unknown event gets. The nameless entry is what
    // produces 29013 during parsing.
    fields.eventConfigs = {{"ad_click", true, std::nullopt, 10},
                           {"purchase_done", false, true, 70000},
                           {"", true, std::nullopt, std::nullopt}};
    monitor.clear();
    config->parseRemoteConfigFromMeasurementConfig(fields);
    EXPECT_EQ(remoteTestCodes(monitor), std::vector<int64_t>{29013});

    // The configuration is found only under the internal name `_ac`, not under the name it was
    // sent with.
    EXPECT_TRUE(config->eventConfigWithName("_ac"));
    EXPECT_FALSE(config->eventConfigWithName("ad_click"));
    EXPECT_TRUE(config->isEventBlacklisted("_ac"));
    EXPECT_EQ(config->samplingRateForEvent("_ac"), 10);
    // false in a configuration does not lift the global switch; public names follow the public switch.
    EXPECT_FALSE(config->isEventBlacklisted("purchase_done"));
    // Blacklisted through the `blacklist_internal` setting of `"1"`, since no event configuration
    // names it.
    EXPECT_TRUE(config->isEventBlacklisted("_internal"));
    EXPECT_TRUE(config->isEventCustomConversion("purchase_done"));
    EXPECT_TRUE(config->eventHasSamplingRate("purchase_done"));
    EXPECT_EQ(config->samplingRateForEvent("purchase_done"), 1);
    EXPECT_FALSE(config->eventHasSamplingRate("unknown"));
    EXPECT_EQ(config->samplingRateForEvent("unknown"), 1);
    monitor.clear();
    // Looking up an empty name fails and logs 29006 on its own.
    EXPECT_FALSE(config->eventConfigWithName(""));
    EXPECT_EQ(remoteTestCodes(monitor), std::vector<int64_t>{29006});
}

TEST_F(DMSRemoteConfigTest, TheObjectLoadsStoresExpiresAndResets) {
    // An empty app ID logs 29000 and a null storage logs 29001, in that order.
    EXPECT_FALSE(DMSRemoteConfig::initWithAppID("", &storage));
    EXPECT_FALSE(DMSRemoteConfig::initWithAppID("1:app", nullptr));
    EXPECT_EQ(remoteTestCodes(monitor), (std::vector<int64_t>{29000, 29001}));

    // The cache time is given in milliseconds: 120000 reads back as 120 seconds.
    auto stored = remoteTestConfig({{"measurement.config.cache_time", std::string("120000")}});
    stored.version = 7;
    storage.stored = stored;
    auto config = DMSRemoteConfig::initWithAppID("1:app", &storage);
    ASSERT_TRUE(config);
    EXPECT_EQ(config->version(), 7);
    EXPECT_EQ(config->remoteConfigCacheTimeInterval(), 120);

    // 119 seconds ago is still inside the 120-second cache time.
    storage.updatedAt = plat::Clock::now() - 119;
    EXPECT_FALSE(config->isExpired());
    // A timestamp 120 seconds in the future also expires the configuration.
    storage.updatedAt = plat::Clock::now() + 120; // a clock set back counts as well
    EXPECT_TRUE(config->isExpired());

    monitor.clear();
    // The three rejections log 29004 for another app, 29003 for an absent configuration and 29005
    // for a storage failure. None of them moves the version off 7.
    EXPECT_FALSE(config->updateMeasurementConfig(remoteTestConfig({}, "1:other")));
    EXPECT_FALSE(config->updateMeasurementConfig(std::nullopt));
    storage.failUpdate = true;
    EXPECT_FALSE(config->updateMeasurementConfig(remoteTestConfig({})));
    EXPECT_EQ(remoteTestCodes(monitor), (std::vector<int64_t>{29004, 29003, 29005}));
    EXPECT_EQ(config->version(), 7);
    storage.failUpdate = false;
    auto next = remoteTestConfig({{"measurement.upload.retry_count", std::string("4")}});
    next.version = 8;
    // Success both writes version 8 to storage and applies the new retry count.
    EXPECT_TRUE(config->updateMeasurementConfig(next));
    EXPECT_EQ(storage.stored->version, 8);
    EXPECT_EQ(config->uploadingRetryCount(), 4);

    config->reset();
    // After `reset`, the version reads -1 and settings are back at their defaults.
    EXPECT_EQ(config->version(), -1);
    EXPECT_EQ(config->uploadingRetryCount(), 6);

    monitor.clear();
    // Empties storage so the new instance starts with nothing loaded, then makes later queries
    // fail.
    storage.stored.reset();
    auto empty = DMSRemoteConfig::initWithAppID("1:app", &storage);
    storage.failQuery = true;
    EXPECT_FALSE(empty->measurementConfigFromDatabase());
    // The shared default instance refuses updates, never reports expiry, and returns a timestamp
    // of 0. The expected list pins the logged codes to the order in which these calls run.
    auto& shared = DMSRemoteConfig::defaultInstance();
    EXPECT_FALSE(shared.updateMeasurementConfig(next));
    EXPECT_FALSE(shared.isExpired());
    EXPECT_EQ(shared.lastRemoteConfigUpdateTimestamp(), 0);
    EXPECT_FALSE(shared.measurementConfigFromDatabase());
    EXPECT_EQ(remoteTestCodes(monitor), (std::vector<int64_t>{29017, 29016, 29002, 29007, 29008, 29015}));
}

// Started by the ad client, a configuration is applied only when both of its app IDs name this app.
TEST_F(DMSRemoteConfigTest, UnderTheAdClientsOriginBothAppIDsMustMatch) {
    // Sets the origin to `"am"` on the shared identifiers before the configuration is created.
    DMSIdentifiers::sharedInstance().setOrigin("am");
    auto config = DMSRemoteConfig::initWithAppID("1:app", &storage);
    ASSERT_TRUE(config);
    // Missing or mismatched `adnet` IDs log 29022. A matching `adnet` with a wrong `rmp` ID gets
    // the same 29004 as any other-app rejection. Only a match on both applies the configuration
    // with no codes.
    struct Case {
        std::optional<std::string> adnet;
        std::string rmp;
        bool applied;
        std::vector<int64_t> codes;
    } cases[] = {
        {std::nullopt, "1:app", false, {29022}},
        {std::string("1:other"), "1:app", false, {29022}},
        {std::string("1:app"), "1:other", false, {29004}},
        {std::string("1:app"), "1:app", true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.adnet.value_or("<none>") + " / " + c.rmp);
        monitor.clear();
        auto next = remoteTestConfig({}, c.rmp);
        next.adnetAppID = c.adnet;
        EXPECT_EQ(config->updateMeasurementConfig(next), c.applied);
        EXPECT_EQ(remoteTestCodes(monitor), c.codes);
    }
}

} // namespace
