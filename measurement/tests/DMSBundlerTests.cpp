// Bundling against the real database: which raw events one bundle takes (hour bucket, contiguous rows,
// count and size budgets), the raw events that could stall the queue for good, the blacklist, "_lte", and
// sampling with a seeded random source.

#include "measurement/messages/DMSError.hpp"
#include "measurement/storage/DMSCategories.hpp"
#include "measurement/tests/MeasurementUploadFixture.hpp"
#include "platform/foundation/Random.hpp"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>

namespace {

using dms::test::kUploadT0;
using dms::test::UploadFixture;
using B = DMSPBMeasurementBundle;

class DMSBundlerTest : public UploadFixture {
protected:
    // A launch without network (nothing is uploaded), its first-open raw events bundled out of the way.
    void startOffline(std::vector<DMSConfigSetting> settings = {}) {
        if (!settings.empty()) {
            useSettings(std::move(settings));
        }
        start({}, false);
        onWorker([] {
            while (controller().bundleRawEvents()) {
            }
        });
        firstBundles = queued().size();
    }
    // A header of its own: headers differ by their app version.
    static std::shared_ptr<B> header(const std::string& version) {
        auto bundle = controller().createRawEventMetadataWithUserAttributes({});
        NANOSetString(bundle, B::kAppVersion, plat::Value(version));
        return bundle;
    }
    static void storeRaw(const std::shared_ptr<B>& metadata, const std::string& name, double timestamp,
                         plat::Dictionary parameters = {}) {
        onWorker([&] {
            plat::Error error;
            ASSERT_TRUE(controller().database()->insertIfNotExistsRawEventMetadata(metadata, &error));
            const bool internal = name.front() == '_';
            auto event = DMSEvent::initWithOrigin(internal ? "auto" : "app", !internal, name, timestamp, 0, parameters);
            ASSERT_TRUE(event);
            const int64_t fingerprint = dms_64LSBMD5(metadata->protoBuffer().value_or(plat::Data()));
            ASSERT_TRUE(controller().database()->insertRawEvent(&*event, fingerprint, false, &error));
        });
    }
    // Bundles until nothing is left; the event names of each new bundle.
    std::vector<std::vector<std::string>> bundleAll() {
        onWorker([] {
            for (int i = 0; i < 50 && controller().bundleRawEvents(); ++i) {
            }
        });
        std::vector<std::vector<std::string>> names;
        auto all = queued();
        for (size_t i = firstBundles; i < all.size(); ++i) {
            std::vector<std::string> bundle;
            auto events = NANOGetArray(all[i].bundle, B::kEvents, &DMSPBEvent::messageClass());
            for (const auto& event : events.value_or(plat::Array{})) {
                bundle.push_back(NANOGetString(std::static_pointer_cast<NANOMessage>(event.asObject()),
                                               DMSPBEvent::kName)
                                     .value_or(""));
            }
            names.push_back(bundle);
        }
        return names;
    }
    size_t firstBundles = 0;
};

using Names = std::vector<std::vector<std::string>>;

TEST_F(DMSBundlerTest, AnHourBoundaryEndsABundle) {
    startOffline();
    auto h = header("a");
    storeRaw(h, "a", kUploadT0 + 3599.5);
    storeRaw(h, "b", kUploadT0 + 3599.9);
    storeRaw(h, "c", kUploadT0 + 3600);
    EXPECT_EQ(bundleAll(), (Names{{"a", "b"}, {"c"}}));
    EXPECT_TRUE(storedRawEvents().empty());
}

TEST_F(DMSBundlerTest, ARowOfAnotherHeaderInBetweenEndsTheRun) {
    startOffline();
    auto first = header("a");
    auto second = header("b");
    storeRaw(first, "a1", kUploadT0);
    storeRaw(second, "b1", kUploadT0);
    storeRaw(first, "a2", kUploadT0);
    EXPECT_EQ(bundleAll(), (Names{{"a1"}, {"b1"}, {"a2"}}));
    const auto bundles = queued();
    EXPECT_EQ(NANOGetString(bundles[firstBundles + 1].bundle, B::kAppVersion), "b");
}

TEST_F(DMSBundlerTest, TheCountLimitSplitsARun) {
    startOffline({{"measurement.upload.max_events_per_bundle", std::string("2")}});
    auto h = header("a");
    for (const char* name : {"a", "b", "c"}) {
        storeRaw(h, name, kUploadT0);
    }
    EXPECT_EQ(bundleAll(), (Names{{"a", "b"}, {"c"}}));
}

// The oldest event is taken whatever its size: with the budget as low as the server may set it, every event
// still leaves in a bundle of its own instead of stalling all behind it.
TEST_F(DMSBundlerTest, AnOversizedFirstEventIsStillTakenAlone) {
    startOffline({{"measurement.upload.max_batch_size", std::string("0")}});
    auto h = header("a");
    storeRaw(h, "a", kUploadT0, {{"text", plat::Value(dms::test::repeated("x", 90))}});
    storeRaw(h, "b", kUploadT0);
    EXPECT_EQ(bundleAll(), (Names{{"a"}, {"b"}}));
    EXPECT_TRUE(storedRawEvents().empty());
}

// A first row that cannot be read is deleted in the same transaction (with a data-loss line), so the rows
// behind it are bundled; before, every call failed on it and nothing was ever uploaded again.
TEST_F(DMSBundlerTest, AnUnreadableFirstRowIsDroppedNotStalledOn) {
    startOffline();
    auto h = header("a");
    storeRaw(h, "a", kUploadT0);
    storeRaw(h, "b", kUploadT0);
    onWorker([] {
        plat::Error error;
        ASSERT_TRUE(controller().database()->sqliteStore()->executeSQL(
            "UPDATE raw_events SET data = x'ffffffff' WHERE rowid = (SELECT MIN(rowid) FROM raw_events)", &error));
    });
    EXPECT_EQ(bundleAll(), (Names{{"b"}}));
    EXPECT_EQ(countOf(23109), 1u);
    EXPECT_TRUE(storedRawEvents().empty());
}

struct DamagedRowCase {
    const char* label;
    std::string sql; // "?" stands for the damaged row's key
};

void PrintTo(const DamagedRowCase& c, std::ostream* out) { *out << c.label; }

std::string withKey(std::string sql, const std::string& key) {
    sql.replace(sql.find('?'), 1, key);
    return sql;
}

class DMSBundlerDamagedHeaderTest : public DMSBundlerTest, public ::testing::WithParamInterface<DamagedRowCase> {};

// A stored header that is gone or does not decode takes its raw events with it (one data-loss line) instead
// of standing in front of every later event; the same header stored again later is bundled as usual.
TEST_P(DMSBundlerDamagedHeaderTest, RawEventsOfAnUnreadableHeaderAreDeletedAndTheRestBundled) {
    startOffline();
    auto damaged = header("a");
    storeRaw(damaged, "a", kUploadT0);
    storeRaw(damaged, "b", kUploadT0);
    storeRaw(header("b"), "c", kUploadT0);
    const std::string key = std::to_string(dms_64LSBMD5(damaged->protoBuffer().value_or(plat::Data())));
    onWorker([&] {
        plat::Error error;
        ASSERT_TRUE(controller().database()->sqliteStore()->executeSQL(withKey(GetParam().sql, key), &error))
            << error.description();
    });
    EXPECT_EQ(bundleAll(), (Names{{"c"}}));
    EXPECT_EQ(countOf(23180), 1u);
    EXPECT_TRUE(storedRawEvents().empty());

    storeRaw(damaged, "d", kUploadT0 + 10);
    EXPECT_EQ(bundleAll(), (Names{{"c"}, {"d"}}));
    EXPECT_EQ(countOf(23180), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Damage, DMSBundlerDamagedHeaderTest,
    ::testing::Values(
        DamagedRowCase{"Undecodable", "UPDATE raw_events_metadata SET metadata = x'ffffffff' WHERE metadata_fingerprint = ?"},
        DamagedRowCase{"Empty", "UPDATE raw_events_metadata SET metadata = x'' WHERE metadata_fingerprint = ?"},
        DamagedRowCase{"OfAnotherType", "UPDATE raw_events_metadata SET metadata = 12 WHERE metadata_fingerprint = ?"},
        DamagedRowCase{"Missing", "DELETE FROM raw_events_metadata WHERE metadata_fingerprint = ?"}),
    [](const auto& info) { return std::string(info.param.label); });

class DMSBundlerDamagedRawEventTest : public DMSBundlerTest,
                                      public ::testing::WithParamInterface<DamagedRowCase> {};

// A raw event whose time is no number, or no time any event is logged at (at or before 1970, past 2100: a
// damaged file, a row of another writer), cannot be placed in any hour's bundle, or makes one the queue
// refuses: it is dropped with the data-loss line like any unreadable row, and the rest is bundled.
TEST_P(DMSBundlerDamagedRawEventTest, IsDroppedAndTheRowsBehindItAreBundled) {
    startOffline();
    auto h = header("a");
    storeRaw(h, "a", kUploadT0);
    storeRaw(h, "b", kUploadT0);
    onWorker([&] {
        plat::Error error;
        ASSERT_TRUE(controller().database()->sqliteStore()->executeSQL(
            withKey(GetParam().sql, "(SELECT MIN(rowid) FROM raw_events)"), &error))
            << error.description();
    });
    EXPECT_EQ(bundleAll(), (Names{{"b"}}));
    EXPECT_EQ(countOf(23109), 1u);
    EXPECT_TRUE(storedRawEvents().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Damage, DMSBundlerDamagedRawEventTest,
    ::testing::Values(
        DamagedRowCase{"TimestampABlob", "UPDATE raw_events SET timestamp = x'ff00' WHERE rowid = ?"},
        DamagedRowCase{"TimestampText", "UPDATE raw_events SET timestamp = 'soon' WHERE rowid = ?"},
        DamagedRowCase{"TimestampNotFinite", "UPDATE raw_events SET timestamp = 9e999 WHERE rowid = ?"},
        DamagedRowCase{"TimestampNegative", "UPDATE raw_events SET timestamp = -5 WHERE rowid = ?"},
        DamagedRowCase{"TimestampZero", "UPDATE raw_events SET timestamp = 0 WHERE rowid = ?"},
        DamagedRowCase{"TimestampTiny", "UPDATE raw_events SET timestamp = 1e-300 WHERE rowid = ?"},
        DamagedRowCase{"TimestampLowestInteger", "UPDATE raw_events SET timestamp = -9223372036854775808 WHERE rowid = ?"},
        DamagedRowCase{"TimestampPast2100", "UPDATE raw_events SET timestamp = 1e300 WHERE rowid = ?"}),
    [](const auto& info) { return std::string(info.param.label); });

class DMSBundlerDamagedAggregatesTest : public DMSBundlerTest, public ::testing::WithParamInterface<DamagedRowCase> {};

// An event-aggregates row that cannot be read counts as none: the bundler and the write of a new event of the
// name both start its counts over and replace it, instead of failing on it until a reset.
TEST_P(DMSBundlerDamagedAggregatesTest, AnUnreadableAggregatesRowIsReplaced) {
    startOffline();
    auto damage = [&] {
        onWorker([&] {
            plat::Error error;
            ASSERT_TRUE(controller().database()->sqliteStore()->executeSQL(
                "INSERT OR REPLACE INTO events (name, lifetime_count, current_bundle_count, last_fire_timestamp) "
                "VALUES ('x', 3, 3, 0)",
                &error));
            ASSERT_TRUE(controller().database()->sqliteStore()->executeSQL(withKey(GetParam().sql, "'x'"), &error))
                << error.description();
        });
    };
    damage();
    storeRaw(header("a"), "x", kUploadT0);
    EXPECT_EQ(bundleAll(), (Names{{"x"}}));
    EXPECT_EQ(countOf(23107), 0u);
    auto aggregates = onWorker([] {
        plat::Error error;
        return controller().database()->eventAggregatesWithName("x", &error);
    });
    ASSERT_TRUE(aggregates);
    EXPECT_EQ(aggregates->lifetimeCount(), 1);

    damage();
    onWorker([] {
        auto event = DMSEvent::initWithOrigin("app", true, "x", kUploadT0 + 1, 0, plat::Dictionary{});
        ASSERT_TRUE(event);
        EXPECT_TRUE(controller().handleEventOnWorkerQueue(*event));
    });
    EXPECT_EQ(countOf(23063), 0u);
    EXPECT_EQ(bundleAll(), (Names{{"x"}, {"x"}}));
    EXPECT_GE(countOf(12056), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Damage, DMSBundlerDamagedAggregatesTest,
    ::testing::Values(DamagedRowCase{"NegativeCount", "UPDATE events SET lifetime_count = -5 WHERE name = ?"},
                      DamagedRowCase{"TextCount", "UPDATE events SET current_bundle_count = 'many' WHERE name = ?"},
                      DamagedRowCase{"BlobTimestamp", "UPDATE events SET last_fire_timestamp = x'00' WHERE name = ?"},
                      // Numbers the client never writes: counts past 32 bits, a time past 2100, no rate.
                      DamagedRowCase{"CountPast32Bits", "UPDATE events SET lifetime_count = 4294967301 WHERE name = ?"},
                      DamagedRowCase{"TimestampPast2100", "UPDATE events SET last_fire_timestamp = 1e300 WHERE name = ?"},
                      DamagedRowCase{"SamplingRateZero", "UPDATE events SET last_sampling_rate = 0 WHERE name = ?"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(DMSBundlerTest, BlacklistedEventsAreRemovedAndAllRejectedConsumesTheRows) {
    useSettings({});
    std::shared_ptr<DMSRemoteConfig> config = DMSRemoteConfig::initWithAppID(dms::test::kEngineAppID, &configStorage);
    DMSMeasurementConfigFields fields;
    fields.appID = dms::test::kEngineAppID;
    fields.settings.emplace();
    fields.eventConfigs = {DMSEventConfigFields{"gone", true, std::nullopt, std::nullopt}};
    config->parseRemoteConfigFromMeasurementConfig(fields);
    DMSMeasurement::setRemoteConfigForTesting(config);
    startOffline();
    auto h = header("a");
    storeRaw(h, "gone", kUploadT0);
    storeRaw(h, "kept", kUploadT0);
    storeRaw(h, "gone", kUploadT0 + 3600);
    EXPECT_EQ(bundleAll(), (Names{{"kept"}}));
    EXPECT_EQ(countOf(23099), 2u);
    EXPECT_EQ(countOf(23100), 1u);
    EXPECT_TRUE(storedRawEvents().empty());
}

TEST_F(DMSBundlerTest, EngagementAddsUpInLifetimeEngagementAcrossBundles) {
    startOffline();
    auto h = header("a");
    storeRaw(h, "_e", kUploadT0, {{"_et", plat::Value(int64_t{250})}});
    storeRaw(h, "_e", kUploadT0, {{"_et", plat::Value(int64_t{0})}});
    bundleAll();
    storeRaw(h, "_e", kUploadT0 + 3600, {{"_et", plat::Value(int64_t{50})}});
    storeRaw(h, "_e", kUploadT0 + 3600);
    bundleAll();
    auto lte = onWorker([] {
        plat::Error error;
        return controller().database()->userAttributeWithName("_lte", &error);
    });
    ASSERT_TRUE(lte);
    // 1 from the first open, then 250, then 50; the event without "_et" adds nothing.
    EXPECT_EQ(lte->value().int64Value(), 301);
    EXPECT_EQ(countOf(23165), 1u);
    const auto bundles = queued();
    bool found = false;
    const auto attributes =
        NANOGetArray(bundles.back().bundle, B::kUserAttributes, &DMSPBUserAttribute::messageClass()).value_or(plat::Array{});
    for (const auto& attribute : attributes) {
        auto fields = DMSUserAttributeFieldsFromMessage(std::static_pointer_cast<NANOMessage>(attribute.asObject()));
        if (fields.name == "_lte") {
            EXPECT_EQ(fields.intValue, 301);
            found = true;
        }
    }
    EXPECT_TRUE(found);
}

// A stored "_lte" that cannot be read (its time and value text, as in a damaged file) failed every bundle
// with engagement in it, so nothing was uploaded again. It reads as none and the bundle's sum replaces it; so
// does one set at a time no clock gave (past 2100, before 1970), which would go out as the property's time.
TEST_F(DMSBundlerTest, AnUnreadableLifetimeEngagementIsReplacedAndTheBundleStillMade) {
    startOffline();
    auto h = header("a");
    int round = 0;
    for (const std::string damage :
         {"set_timestamp = 'text', value = 'text'", "set_timestamp = 1e300", "set_timestamp = -5"}) {
        SCOPED_TRACE(damage);
        ++round;
        const size_t before = queued().size();
        ASSERT_EQ(onWorker([&] {
                      return sqlite3_exec(controller().database()->sqliteStore()->sqliteHandle(),
                                          ("UPDATE user_attributes SET " + damage + " WHERE name = '_lte'").c_str(),
                                          nullptr, nullptr, nullptr);
                  }),
                  SQLITE_OK);
        storeRaw(h, "_e", kUploadT0 + 3600 * round, {{"_et", plat::Value(int64_t{40})}});
        bundleAll();
        EXPECT_EQ(queued().size(), before + 1);
        EXPECT_TRUE(storedRawEvents().empty());
        EXPECT_EQ(countOf(12058), static_cast<size_t>(round));
        auto lte = onWorker([] {
            plat::Error error;
            return controller().database()->userAttributeWithName("_lte", &error);
        });
        ASSERT_TRUE(lte);
        EXPECT_EQ(lte->value().int64Value(), 40);
    }
}

// The "_lte" entry of a bundle's user attributes, none when it has none.
std::optional<DMSUserAttributeFields> lifetimeEngagementIn(const std::shared_ptr<B>& bundle) {
    const auto attributes =
        NANOGetArray(bundle, B::kUserAttributes, &DMSPBUserAttribute::messageClass()).value_or(plat::Array{});
    for (const auto& attribute : attributes) {
        auto fields =
            DMSUserAttributeFieldsFromMessage(std::static_pointer_cast<NANOMessage>(attribute.asObject()));
        if (fields.name == "_lte") {
            return fields;
        }
    }
    return std::nullopt;
}

constexpr int64_t kLongest = std::numeric_limits<int64_t>::max();

struct EngagementCase {
    const char* label;
    const char* storedLifetime;     // the "_lte" value the file holds before (empty: the first open's 1)
    std::vector<plat::Value> times; // the "_et" of each engagement event of the first bundle
    int64_t lifetime;               // "_lte" after it, then 40 ms more in a second bundle
    size_t withoutTime;             // engagement events said to hold no engagement time
};

void PrintTo(const EngagementCase& c, std::ostream* out) {
    *out << c.label;
}

class DMSBundlerEngagementTest : public DMSBundlerTest,
                                 public ::testing::WithParamInterface<EngagementCase> {};

// Engagement times and the lifetime sum read back from the file may hold anything a damaged file does. A sum
// past 64 bits (undefined, and a negative lifetime once wrapped) stays at the top, as the sum it is kept as
// is read back by the next bundle; a time below 0, or none at all, adds nothing; a lifetime the bundler never
// writes is replaced by the bundle's sum with the unreadable-property line.
TEST_P(DMSBundlerEngagementTest, TheLifetimeSumStaysAWholeNumberFromZeroToTheTop) {
    const EngagementCase& c = GetParam();
    startOffline();
    if (*c.storedLifetime) {
        onWorker([&] {
            plat::Error error;
            ASSERT_TRUE(controller().database()->sqliteStore()->executeSQL(
                std::string("UPDATE user_attributes SET value = ") + c.storedLifetime +
                    " WHERE name = '_lte'",
                &error))
                << error.description();
        });
    }
    auto h = header("a");
    for (const plat::Value& time : c.times) {
        storeRaw(h, "_e", kUploadT0, {{"_et", time}});
    }
    bundleAll();
    storeRaw(h, "_e", kUploadT0 + 3600, {{"_et", plat::Value(int64_t{40})}});
    bundleAll();

    const auto bundles = queued();
    ASSERT_EQ(bundles.size(), firstBundles + 2);
    const int64_t second = c.lifetime > kLongest - 40 ? kLongest : c.lifetime + 40;
    const int64_t expected[] = {c.lifetime, second};
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE("bundle " + std::to_string(i + 1));
        auto sent = lifetimeEngagementIn(bundles[firstBundles + i].bundle);
        // A bundle whose engagement adds up to nothing leaves "_lte" alone.
        if (i == 0 && c.withoutTime == c.times.size()) {
            EXPECT_FALSE(sent);
            continue;
        }
        ASSERT_TRUE(sent);
        EXPECT_EQ(sent->intValue, expected[i]);
    }
    auto kept = onWorker([] {
        plat::Error error;
        return controller().database()->userAttributeWithName("_lte", &error);
    });
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->value().int64Value(), second);
    EXPECT_EQ(countOf(23165), c.withoutTime);
    const bool replaced = *c.storedLifetime && std::string(c.storedLifetime) != "9223372036854775807";
    EXPECT_EQ(countOf(12058), replaced ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Sums, DMSBundlerEngagementTest,
    ::testing::Values(
        EngagementCase{"NearTheTop", "", {plat::Value(kLongest - 10), plat::Value(int64_t{20})}, kLongest, 0},
        EngagementCase{"ARealPast64Bits", "", {plat::Value(1e19), plat::Value(int64_t{5})}, kLongest, 0},
        EngagementCase{"ARealIsTakenWhole", "", {plat::Value(250.9)}, 251, 0},
        EngagementCase{"NegativeTimes",
                       "",
                       {plat::Value(int64_t{-5}), plat::Value(std::numeric_limits<int64_t>::min()),
                        plat::Value(int64_t{-1}), plat::Value(-1e19), plat::Value(int64_t{40})},
                       41,
                       4},
        EngagementCase{"NoTimeAtAll", "", {plat::Value("soon"), plat::Value(std::nan(""))}, 1, 2},
        EngagementCase{"ALifetimeAtTheTop", "9223372036854775807", {plat::Value(int64_t{40})}, kLongest, 0},
        EngagementCase{"ANegativeLifetime", "-100", {plat::Value(int64_t{40})}, 40, 0},
        EngagementCase{"TheLowestLifetime", "-9223372036854775808", {plat::Value(int64_t{40})}, 40, 0},
        EngagementCase{"ARealLifetime", "5.5", {plat::Value(int64_t{40})}, 40, 0},
        EngagementCase{"ATextLifetime", "'long'", {plat::Value(int64_t{40})}, 40, 0}),
    [](const auto& info) { return std::string(info.param.label); });

// A bundle without engagement carries the user properties stored when its events were logged: a lifetime
// engagement the bundler never writes went out in it as it stood in the file.
TEST_F(DMSBundlerTest, ALifetimeEngagementNoBundlerWroteGoesOutInNoBundle) {
    startOffline();
    for (const std::string damage : {"-100", "'long'", "5.5"}) {
        SCOPED_TRACE(damage);
        onWorker([&] {
            plat::Error error;
            ASSERT_TRUE(controller().database()->sqliteStore()->executeSQL(
                "UPDATE user_attributes SET value = " + damage + " WHERE name = '_lte'", &error))
                << error.description();
            auto event =
                DMSEvent::initWithOrigin("app", true, "x", plat::Clock::now(), 0, plat::Dictionary{});
            ASSERT_TRUE(event);
            EXPECT_TRUE(controller().handleEventOnWorkerQueue(*event));
        });
        const size_t before = queued().size();
        const auto names = bundleAll();
        const auto bundles = queued();
        ASSERT_EQ(bundles.size(), before + 1);
        EXPECT_EQ(names.back(), std::vector<std::string>{"x"});
        EXPECT_FALSE(lifetimeEngagementIn(bundles.back().bundle));
    }
}

TEST_F(DMSBundlerTest, BundlesCarryTheSequenceAndThePreviousBundlesTimes) {
    startOffline();
    auto h = header("a");
    storeRaw(h, "a", kUploadT0 + 10);
    storeRaw(h, "b", kUploadT0 + 3600 + 20);
    bundleAll();
    const auto bundles = queued();
    ASSERT_EQ(bundles.size(), firstBundles + 2);
    const auto& last = bundles.back().bundle;
    EXPECT_EQ(NANOGetInt32(last, B::kBundleSequentialIndex), static_cast<int32_t>(firstBundles + 2));
    EXPECT_EQ(NANOGetInt64(last, B::kPreviousBundleStartTimestampMillis), (kUploadT0 + 10) * 1000);
    EXPECT_EQ(NANOGetInt64(last, B::kPreviousBundleEndTimestampMillis), (kUploadT0 + 10) * 1000);
    EXPECT_EQ(NANOGetInt64(last, B::kStartTimestampMillis), (kUploadT0 + 3620) * 1000);
}

// A previous bundle's time that no clock stamped (1e300 went out once as 2^63-1 ms, without a word) is damage
// to the bundle sequence: said in one line, the next bundle goes without previous times and starts the
// sequence over. One a day ahead of the clock (a clock set back since) is a time like any other.
TEST_F(DMSBundlerTest, APreviousBundleTimeNoClockStampedStartsTheSequenceOverWithALine) {
    startOffline();
    auto h = header("a");
    const struct {
        const char* set;
        bool damaged;
    } cases[] = {
        {"last_bundle_end_timestamp = 1e300", true},
        {"last_bundle_start_timestamp = 4102444801 + 86400 * 365", true},
        {"last_bundle_end_timestamp = 0.5", true},
        {"last_bundle_start_timestamp = 1704189600, last_bundle_end_timestamp = 1704189600", false},
    };
    double at = kUploadT0 + 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.set);
        onWorker([&] {
            plat::Error error;
            ASSERT_TRUE(controller().database()->sqliteStore()->executeSQL(
                std::string("UPDATE app_metadata SET ") + c.set + " WHERE rowid = 1", &error))
                << error.description();
        });
        storeRaw(h, "a", at);
        at += 3600;
        ::testing::internal::CaptureStderr();
        bundleAll();
        const std::string said = ::testing::internal::GetCapturedStderr();
        const auto bundles = queued();
        ASSERT_FALSE(bundles.empty());
        const auto& last = bundles.back().bundle;
        if (c.damaged) {
            EXPECT_NE(said.find("the app metadata in "), std::string::npos) << said;
            EXPECT_FALSE(NANOHasField(last, B::kPreviousBundleEndTimestampMillis));
            EXPECT_FALSE(NANOHasField(last, B::kPreviousBundleStartTimestampMillis));
            EXPECT_EQ(NANOGetInt32(last, B::kBundleSequentialIndex), 1);
        } else {
            EXPECT_EQ(said.find("[measurement]"), std::string::npos) << said;
            EXPECT_EQ(NANOGetInt64(last, B::kPreviousBundleEndTimestampMillis), int64_t{1704189600} * 1000);
        }
    }
}

// The parameters each bundled event carries, by event in bundle order: name -> integer value (other kinds
// as -1), so a flag that bundling adds or drops shows.
static std::vector<std::pair<std::string, std::map<std::string, int64_t>>> bundledParameters(
    const std::shared_ptr<B>& bundle) {
    std::vector<std::pair<std::string, std::map<std::string, int64_t>>> result;
    auto events = NANOGetArray(bundle, B::kEvents, &DMSPBEvent::messageClass()).value_or(plat::Array{});
    for (const auto& element : events) {
        auto fields = DMSEventFieldsFromMessage(std::static_pointer_cast<NANOMessage>(element.asObject()));
        std::map<std::string, int64_t> parameters;
        for (const auto& param : fields.params) {
            parameters[param.name.value_or("")] = param.intValue.value_or(-1);
        }
        result.emplace_back(fields.name.value_or(""), parameters);
    }
    return result;
}

TEST_F(DMSBundlerTest, OnlyAConversionOverTheDailyLimitCarriesTheLimitError) {
    std::shared_ptr<DMSRemoteConfig> config = DMSRemoteConfig::initWithAppID(dms::test::kEngineAppID, &configStorage);
    DMSMeasurementConfigFields fields;
    fields.appID = dms::test::kEngineAppID;
    fields.settings = std::vector<DMSConfigSetting>{{"measurement.upload.max_conversions_per_day", std::string("1")}};
    fields.eventConfigs = {DMSEventConfigFields{"buy", std::nullopt, true, std::nullopt}};
    config->parseRemoteConfigFromMeasurementConfig(fields);
    DMSMeasurement::setRemoteConfigForTesting(config);
    startOffline();
    auto h = header("a");
    // "a" twice and "_e" twice: the second of each is rebuilt with its previous time from the aggregates.
    storeRaw(h, "a", kUploadT0 + 1);
    storeRaw(h, "a", kUploadT0 + 2);
    storeRaw(h, "_e", kUploadT0 + 3, {{"_et", plat::Value(int64_t{10})}});
    storeRaw(h, "_e", kUploadT0 + 4, {{"_et", plat::Value(int64_t{20})}});
    storeRaw(h, "buy", kUploadT0 + 5);
    storeRaw(h, "buy", kUploadT0 + 6);
    ASSERT_EQ(bundleAll().size(), 1u);
    const auto events = bundledParameters(queued().back().bundle);
    ASSERT_EQ(events.size(), 6u);
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(events[i].first + " #" + std::to_string(i));
        EXPECT_FALSE(events[i].second.count("_err"));
        EXPECT_FALSE(events[i].second.count("_c"));
    }
    EXPECT_EQ(events[2].second.at("_et"), 10);
    EXPECT_EQ(events[3].second.at("_et"), 20);
    // The first conversion of the day is marked as one; the second is over the limit of 1.
    EXPECT_EQ(events[4].second.at("_c"), 1);
    EXPECT_FALSE(events[4].second.count("_err"));
    EXPECT_FALSE(events[5].second.count("_c"));
    EXPECT_EQ(events[5].second.at("_err"), DMSErrorCodeConversionEventLimitReached);
}

// ---- sampling ---------------------------------------------------------------------------------------------

class DMSSamplingTest : public DMSBundlerTest {
protected:
    void startSampling(const std::string& name, int rate, bool calendarDays = true) {
        std::shared_ptr<DMSRemoteConfig> config =
            DMSRemoteConfig::initWithAppID(dms::test::kEngineAppID, &configStorage);
        DMSMeasurementConfigFields fields;
        fields.appID = dms::test::kEngineAppID;
        fields.settings = std::vector<DMSConfigSetting>{
            {"measurement.event_sampling_enabled", std::string("1")},
            {"measurement.sampling.time_zone_offset_enabled", std::string(calendarDays ? "1" : "0")}};
        fields.eventConfigs = {DMSEventConfigFields{name, std::nullopt, std::nullopt, rate}};
        config->parseRemoteConfigFromMeasurementConfig(fields);
        DMSMeasurement::setRemoteConfigForTesting(config);
        plat::Random::seed(7);
        startOffline();
    }
    static DMSEventFields sampled(const std::string& name, double seconds, std::optional<int64_t> eid = {},
                                  std::optional<std::string> mainName = {}) {
        DMSEventFields event;
        event.name = name;
        event.timestampMillis = DMSMillisecondsFromSeconds(seconds);
        if (eid) {
            event.params.push_back(DMSEventParamFields{"_eid", std::nullopt, *eid, std::nullopt});
        }
        if (mainName) {
            event.params.push_back(DMSEventParamFields{"_en", *mainName, std::nullopt, std::nullopt});
        }
        return event;
    }
    static std::vector<DMSEventFields> sample(const std::vector<DMSEventFields>& events) {
        return onWorker([&] {
            plat::Error error;
            auto kept = controller().sampleEvents(events, &error);
            EXPECT_TRUE(kept);
            return kept.value_or(std::vector<DMSEventFields>{});
        });
    }
    // Makes the aggregates of a name exist, as bundling an earlier occurrence would.
    static void seen(const std::string& name) {
        onWorker([&] {
            plat::Error error;
            auto aggregates = DMSEventAggregates::initWithName(name, 1, 1, kUploadT0);
            controller().database()->updateEventAggregates(&*aggregates, &error);
        });
    }
};

TEST_F(DMSSamplingTest, AboutOneInNIsKeptMarkedWithItsRateAndTheFirstOfADayIsExempt) {
    startSampling("tap", 4);
    seen("tap");
    std::vector<DMSEventFields> events;
    for (int i = 0; i < 400; ++i) {
        events.push_back(sampled("tap", kUploadT0 + i));
    }
    events.push_back(sampled("other", kUploadT0));
    const auto kept = sample(events);
    ASSERT_FALSE(kept.empty());
    EXPECT_EQ(kept.back().name, "other");
    EXPECT_FALSE(dms::test::uploadEventInt(kept.back(), "_sr"));
    size_t taps = 0;
    size_t exempt = 0;
    for (const auto& event : kept) {
        if (event.name == "tap") {
            ++taps;
            EXPECT_EQ(dms::test::uploadEventInt(event, "_sr"), 4);
            exempt += dms::test::uploadEventInt(event, "_efs").has_value();
        }
    }
    // 1/4 of 400 with a seeded source: well inside 60..140.
    EXPECT_GT(taps, 60u);
    EXPECT_LT(taps, 140u);
    // The first event of the day stays even if the roll failed; later ones are not exempt.
    EXPECT_LE(exempt, 1u);
    // The memory survives in the aggregates: the next bundle on the same day gets no exemption.
    const auto later = sample({sampled("tap", kUploadT0 + 500)});
    for (const auto& event : later) {
        EXPECT_FALSE(dms::test::uploadEventInt(event, "_efs"));
    }
}

// A rate no roll passes (seeded) shows the exemption alone: the first occurrence of each account day stays.
TEST_F(DMSSamplingTest, CalendarDaysExemptTheFirstOccurrenceOfEachDay) {
    startSampling("tap", 65535, true);
    seen("tap");
    auto first = sample({sampled("tap", kUploadT0)});
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(dms::test::uploadEventInt(first[0], "_efs"), 1);
    EXPECT_EQ(dms::test::uploadEventInt(first[0], "_sr"), 65535);
    EXPECT_TRUE(sample({sampled("tap", kUploadT0 + 3600)}).empty());
    // 14 h later is the next UTC day.
    auto nextDay = sample({sampled("tap", kUploadT0 + 14 * 3600 + 1)});
    ASSERT_EQ(nextDay.size(), 1u);
    EXPECT_EQ(dms::test::uploadEventInt(nextDay[0], "_efs"), 1);
}

TEST_F(DMSSamplingTest, RollingWindowExemptsOnlyAfterAFullDay) {
    startSampling("tap", 65535, false);
    seen("tap");
    EXPECT_EQ(sample({sampled("tap", kUploadT0)}).size(), 1u);
    EXPECT_TRUE(sample({sampled("tap", kUploadT0 + 14 * 3600 + 1)}).empty());
    EXPECT_EQ(sample({sampled("tap", kUploadT0 + 86400)}).size(), 1u);
}

TEST_F(DMSSamplingTest, AComplexEventSharesItsMainEventsFate) {
    startSampling("buy", 65535);
    seen("buy");
    // The first "buy" of the day is exempt; the second one is dropped, and so is its extra-parameter part.
    const auto kept = sample({
        sampled("buy", kUploadT0, 6),
        sampled("_ep", kUploadT0, 6, std::string("buy")),
        sampled("buy", kUploadT0 + 1, 7),
        sampled("_ep", kUploadT0 + 1, 7, std::string("buy")),
        sampled("_ep", kUploadT0 + 1, 8, std::string("buy")),
        sampled("_ep", kUploadT0 + 1, 9),
    });
    ASSERT_EQ(kept.size(), 3u);
    EXPECT_EQ(kept[0].name, "buy");
    EXPECT_EQ(dms::test::uploadEventInt(kept[1], "_eid"), 6);
    EXPECT_EQ(dms::test::uploadEventInt(kept[1], "_sr"), 65535);
    EXPECT_EQ(dms::test::uploadEventInt(kept[1], "_efs"), 1);
    // "_eid" 8 belongs to another complex event: it stays.
    EXPECT_EQ(dms::test::uploadEventInt(kept[2], "_eid"), 8);
    // "_eid" 9 names no main event.
    EXPECT_EQ(countOf(23160), 1u);
}

TEST_F(DMSSamplingTest, ARateOfOneNeverDropsAndIsReportedInvalid) {
    startSampling("tap", 1);
    seen("tap");
    EXPECT_EQ(sample({sampled("tap", kUploadT0), sampled("tap", kUploadT0 + 1)}).size(), 2u);
    EXPECT_GE(countOf(23154), 1u);
}

TEST_F(DMSSamplingTest, ABundleWhoseEventsAreAllDroppedIsNotQueued) {
    startSampling("tap", 65535);
    auto h = header("a");
    storeRaw(h, "tap", kUploadT0 + 10);
    bundleAll();
    storeRaw(h, "tap", kUploadT0 + 20);
    const auto before = queued().size();
    onWorker([] { EXPECT_TRUE(controller().bundleRawEvents()); });
    EXPECT_EQ(queued().size(), before);
    EXPECT_EQ(countOf(23159), 1u);
    EXPECT_TRUE(storedRawEvents().empty());
}

} // namespace
