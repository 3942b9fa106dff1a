// The persisted configuration: fresh values, every property under its key, typed reads of stored values of
// another kind, the midnight offset across a relaunch, and the flushed suite as another reader sees it.

#include "core/DAVConfiguration.hpp"
#include "measurement/engine/DMSPersistedConfig.hpp"
#include "measurement/storage/DMSAEU.hpp"
#include "measurement/storage/DMSUserDefaults.hpp"
#include "platform/dispatch/Backend.hpp"
#include "platform/dispatch/Clock.hpp"
#include "platform/foundation/PreferenceStore.hpp"
#include "platform/foundation/Random.hpp"
#include "platform/foundation/UserDefaults.hpp"
#include "testing/TempAppHome.hpp"

#include <gtest/gtest.h>
#include <plist/plist.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr const char* kDMSConfigTestSuite = "com.razoza.rmp.measurement";

// gtest builds a new fixture for each test, and with it a new TempAppHome. suiteFile() composes
// its path from that home, so each test reads the file in its own home.
class DMSPersistedConfigTest : public ::testing::Test {
protected:
    plat::test::TempAppHome home;

    // Dereferences the shared instance with no null check, so sharedInstance() must return a live
    // object. Every test goes through this one instance rather than constructing its own.
    DMSPersistedConfig& config() { return *DMSPersistedConfig::sharedInstance(); }
    // For a home of "/tmp/h" this gives "/tmp/h/Library/Preferences/" followed by the suite name
    // and ".plist". This is the file the tests parse with libplist, a reader separate from the
    // config.
    std::string suiteFile() const { return home.home() + "/Library/Preferences/" + kDMSConfigTestSuite + ".plist"; }
};

// The file's dictionary as libplist reads it, to check the suite with a reader of its own.
struct DMSPlistFreer {
    // Lets a parsed root be owned by a unique_ptr, so plist_free runs when the pointer leaves
    // scope. That includes the early return an ASSERT makes on failure.
    void operator()(plist_t node) const { plist_free(node); }
};
using DMSPlistPtr = std::unique_ptr<void, DMSPlistFreer>;

// Reads the whole file into memory and hands the bytes to the parser. If nothing can be parsed,
// root is left as nullptr and the returned pointer is empty, which is why callers ASSERT_TRUE on
// it before use.
DMSPlistPtr dmsReadPlistFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    plist_t root = nullptr;
    // The length is narrowed to uint32_t because that is the type the parser takes.
    plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
    return DMSPlistPtr(root);
}

// Returns "(absent)" for a missing key or a node that is not a string. A mismatch then shows up as
// a readable difference in the EXPECT_EQ message instead of a null dereference.
std::string dmsPlistString(plist_t dictionary, const char* key) {
    plist_t node = plist_dict_get_item(dictionary, key);
    if (!node || plist_get_node_type(node) != PLIST_STRING) {
        return "(absent)";
    }
    char* text = nullptr;
    plist_get_string_val(node, &text);
    // The text libplist hands back belongs to the caller. It is copied into a std::string first
    // and then released with std::free.
    std::string result = text ? text : "";
    std::free(text);
    return result;
}

// Turns reals, integers and booleans into one double so a single table can check keys of mixed
// kinds. A missing key or any other node type gives NAN, and since NAN never compares equal, an
// absent key fails its check.
double dmsPlistNumber(plist_t dictionary, const char* key) {
    plist_t node = plist_dict_get_item(dictionary, key);
    if (!node) {
        return NAN;
    }
    if (plist_get_node_type(node) == PLIST_REAL) {
        double value = 0;
        plist_get_real_val(node, &value);
        return value;
    }
    if (plist_get_node_type(node) == PLIST_UINT) {
        uint64_t value = 0;
        plist_get_uint_val(node, &value);
        // The unsigned value is reinterpreted as signed before widening. A stored -1 therefore
        // reads as -1 rather than about 1.8e19.
        return static_cast<double>(static_cast<int64_t>(value));
    }
    if (plist_get_node_type(node) == PLIST_BOOLEAN) {
        uint8_t value = 0;
        plist_get_bool_val(node, &value);
        // A boolean comes back as 0 or 1. This is why the tables below expect 1 for the flag-like
        // keys, whether they were written as booleans or as integers.
        return value;
    }
    return NAN;
}

} // namespace

// With nothing stored, every numeric getter reads 0, every optional getter reads nullopt, and
// startNewSession reads false.
TEST_F(DMSPersistedConfigTest, FreshInstallReadsZeroAndNothing) {
    auto& c = config();
    EXPECT_EQ(c.name(), kDMSConfigTestSuite);
    // Getters with different return types are wrapped as functions returning double, so one loop
    // can compare them all against 0.0.
    const std::function<double()> numbers[] = {
        [&] { return c.lastDeleteStaleBundlesTimestamp(); },
        [&] { return c.lastSearchAdLookUpTimestamp(); },
        [&] { return static_cast<double>(c.searchAdRetryCount()); },
        [&] { return static_cast<double>(c.measurementEnabledState()); },
        [&] { return c.lastBackoffTimestamp(); },
        [&] { return c.lastSuccessfulUploadTimestamp(); },
        [&] { return c.lastFailedUploadTimestamp(); },
        [&] { return c.lastMonitorDataSampledTimestamp(); },
        [&] { return static_cast<double>(c.firstOpenTimestampMilliseconds()); },
        [&] { return c.lastSessionActivityClockTime(); },
        [&] { return c.engagementTimeBeforeSessionStart(); },
        [&] { return static_cast<double>(c.sessionNumber()); },
    };
    for (const auto& read : numbers) {
        EXPECT_EQ(read(), 0.0);
    }
    EXPECT_EQ(c.appInstanceID(), std::nullopt);
    EXPECT_EQ(c.appIDFromRMP(), std::nullopt);
    EXPECT_EQ(c.appIDFromAdNet(), std::nullopt);
    EXPECT_EQ(c.hashedIDFA(), std::nullopt);
    EXPECT_EQ(c.appVersion(), std::nullopt);
    EXPECT_EQ(c.osVersion(), std::nullopt);
    EXPECT_EQ(c.configServerLastModifiedString(), std::nullopt);
    EXPECT_EQ(c.deferredAnalyticsCollection(), std::nullopt);
    EXPECT_EQ(c.loadTimestampValue(), std::nullopt);
    EXPECT_EQ(c.searchAdCampaignValue(), std::nullopt);
    EXPECT_FALSE(c.startNewSession());
}

TEST_F(DMSPersistedConfigTest, EveryPropertyIsFlushedUnderItsKey) {
    auto& c = config();
    c.setLastDeleteStaleBundlesTimestamp(1.5);
    c.setSearchAdCampaignValue(plat::Value(1));
    c.setLastSearchAdLookUpTimestamp(2.5);
    c.setSearchAdRetryCount(3);
    c.setAppInstanceID(std::string("instance"));
    c.setAppIDFromRMP(std::string("1:123:ios:abc"));
    c.setAppIDFromAdNet(std::string("adnet"));
    c.setHashedIDFA(std::string("hash"));
    c.setLastBackoffTimestamp(4.5);
    // The second argument is the time the stamp was first met, 3.5, which is earlier than the 4.5
    // stamp; the array check further down reads both back.
    c.setBackoffFirstMetAhead(4.5, 3.5);
    c.setLastSuccessfulUploadTimestamp(5.5);
    c.setLastFailedUploadTimestamp(6.5);
    c.setAppVersion(std::string("1.2"));
    c.setOSVersion(std::string("12.4"));
    c.setLastMonitorDataSampledTimestamp(7.5);
    c.setFirstOpenTimestampMilliseconds(1700000000123);
    c.setConfigServerLastModifiedString(std::string("Tue, 01 Dec 2026 10:00:00 GMT"));
    c.setDeferredAnalyticsCollection(plat::Value(true));
    c.setLoadTimestampValue(plat::Value(8.5));
    c.setStartNewSession(true);
    c.setLastSessionActivityClockTime(9.5);
    c.setEngagementTimeBeforeSessionStart(10.5);
    c.setSessionNumber(11);
    // The offset is read, not set: the first read draws it and stores it under midnight_offset.
    // Its value is kept here to compare against the file.
    double offset = c.midnightOffset();

    EXPECT_EQ(c.appIDFromRMP(), std::optional<std::string>("1:123:ios:abc"));
    EXPECT_EQ(c.sessionNumber(), 11);
    // The dereference assumes the load timestamp was stored by the setter above; an empty optional
    // here would be undefined behaviour, not a clean test failure.
    EXPECT_EQ(c.loadTimestampValue()->doubleValue(), 8.5);
    EXPECT_TRUE(c.startNewSession());

    // The values whose loss would change what is sent or when (the identity, the app IDs that decide a wipe,
    // the back-off, the upload's last failure and success, the search-ad lookups and answer, the first open,
    // the session number, the versions the update events compare, the day's boundary) reached the file as
    // they were set (with whatever was pending); the others wait for the coalesced flush a second after the
    // last write (below).
    {
        // The file is read before the virtual clock moves, so only the write-through keys are
        // expected yet. The loop checks that each key is present, not its value.
        auto early = dmsReadPlistFile(suiteFile());
        ASSERT_TRUE(early);
        for (const char* key :
             {"/razoza/measurement/app_instance_id", "/razoza/measurement/rmp_app_id",
              "/razoza/measurement/adnet_app_id", "/razoza/measurement/hashed_idfa",
              "/razoza/measurement/last_backoff", "/razoza/measurement/last_backoff_first_met",
              "/razoza/measurement/last_failed_upload", "/razoza/measurement/last_successful_upload",
              "/razoza/measurement/is_search_ad_campaign",
              "/razoza/measurement/search_ad_last_attempt_timestamp",
              "/razoza/measurement/search_ad_number_of_retries",
              "/razoza/measurement/first_open_timestamp_ms", "/razoza/measurement/session_number",
              "/razoza/measurement/app_version", "/razoza/measurement/os_version",
              "/razoza/measurement/midnight_offset"}) {
            EXPECT_TRUE(plist_dict_get_item(early.get(), key)) << key << " is on disk at once";
        }
    }
    // synchronizeCount counts flushes of this suite. Advancing the virtual clock by one second
    // must fire exactly one coalesced flush covering every deferred write above.
    const int before = plat::sim::Preferences::synchronizeCount(kDMSConfigTestSuite);
    plat::Virtual::advanceBy(1.0);
    EXPECT_EQ(plat::sim::Preferences::synchronizeCount(kDMSConfigTestSuite), before + 1);

    // After the flush, every key written above must be in the file with the value that was set.
    auto root = dmsReadPlistFile(suiteFile());
    ASSERT_TRUE(root);
    ASSERT_EQ(plist_get_node_type(root.get()), PLIST_DICT);
    plist_t d = root.get();
    struct NumberKey {
        const char* key;
        double value;
    };
    // Values as dmsPlistNumber reports them. Integers and booleans compare as whole numbers.
    // 1700000000123 is below 2^53, so the double holds it exactly and EXPECT_EQ can compare it
    // without rounding.
    const NumberKey numbers[] = {
        {"/razoza/measurement/last_delete_stale", 1.5},
        {"/razoza/measurement/is_search_ad_campaign", 1},
        {"/razoza/measurement/search_ad_last_attempt_timestamp", 2.5},
        {"/razoza/measurement/search_ad_number_of_retries", 3},
        {"/razoza/measurement/last_backoff", 4.5},
        {"/razoza/measurement/last_successful_upload", 5.5},
        {"/razoza/measurement/last_failed_upload", 6.5},
        {"/razoza/measurement/midnight_offset", offset},
        {"/razoza/measurement/last_monitor_data_sampled_timestamp", 7.5},
        {"/razoza/measurement/first_open_timestamp_ms", 1700000000123.0},
        {"/razoza/measurement/deferred_analytics_collection", 1},
        {"/razoza/measurement/load_timestamp", 8.5},
        {"/razoza/measurement/start_new_session", 1},
        {"/razoza/measurement/last_engagement_end", 9.5},
        {"/razoza/measurement/et_before_session_start", 10.5},
        {"/razoza/measurement/session_number", 11},
    };
    for (const auto& n : numbers) {
        EXPECT_EQ(dmsPlistNumber(d, n.key), n.value) << n.key;
    }
    struct StringKey {
        const char* key;
        const char* value;
    };
    const StringKey strings[] = {
        {"/razoza/measurement/app_instance_id", "instance"},
        {"/razoza/measurement/rmp_app_id", "1:123:ios:abc"},
        {"/razoza/measurement/adnet_app_id", "adnet"},
        {"/razoza/measurement/hashed_idfa", "hash"},
        {"/razoza/measurement/app_version", "1.2"},
        {"/razoza/measurement/os_version", "12.4"},
        {"/razoza/measurement/last_modified_since_key", "Tue, 01 Dec 2026 10:00:00 GMT"},
    };
    for (const auto& s : strings) {
        EXPECT_EQ(dmsPlistString(d, s.key), s.value) << s.key;
    }
    // The back-off pair is stored as a two-element array of reals: the stamp at index 0 and the
    // time it was first met at index 1.
    plist_t met = plist_dict_get_item(d, "/razoza/measurement/last_backoff_first_met");
    ASSERT_TRUE(met && plist_get_node_type(met) == PLIST_ARRAY && plist_array_get_size(met) == 2);
    double stamp = 0;
    double first = 0;
    plist_get_real_val(plist_array_get_item(met, 0), &stamp);
    plist_get_real_val(plist_array_get_item(met, 1), &first);
    EXPECT_EQ(std::make_pair(stamp, first), std::make_pair(4.5, 3.5));
    // The dictionary must hold exactly these keys: 16 numbers, 7 strings and the back-off array,
    // 24 in all. Any extra key written to the suite fails this count. measurement_enabled_state
    // does not count, as it lives in the standard suite.
    EXPECT_EQ(plist_dict_get_size(d), std::size(numbers) + std::size(strings) + 1);

    // last_delete_stale is one of the deferred keys. Right after the set, the file still holds the
    // 1.5 written by the earlier flush.
    c.setLastDeleteStaleBundlesTimestamp(12.5);
    EXPECT_EQ(dmsPlistNumber(dmsReadPlistFile(suiteFile()).get(), "/razoza/measurement/last_delete_stale"),
              1.5)
        << "waits for the coalesced flush";
    // session_number is written through, so the file shows 12 without the clock moving.
    c.setSessionNumber(12);
    auto now = dmsReadPlistFile(suiteFile());
    EXPECT_EQ(dmsPlistNumber(now.get(), "/razoza/measurement/session_number"), 12) << "on disk at once";

    // A nil string removes its key.
    c.setAppInstanceID(std::nullopt);
    EXPECT_EQ(c.appInstanceID(), std::nullopt);
}

// Values of the wrong kind, written under a property's key through the raw typed writers, read as
// that property's empty value.
TEST_F(DMSPersistedConfigTest, StoredValuesOfAnotherKindReadAsNothing) {
    auto& c = config();
    // setString, setDouble and setInt64 write a raw value under any key and skip the checks the
    // property setters make. That lets the test plant values no setter would store.
    c.setString(std::string("not a number"), "/razoza/measurement/session_number");
    EXPECT_EQ(c.sessionNumber(), 0);
    c.setDouble(3.0, "/razoza/measurement/app_version");
    EXPECT_EQ(c.appVersion(), std::nullopt);

    // After an integer answer of 1 is stored, neither the string nor the nullopt that follow
    // replaces it: the getter still reads 1.
    c.setSearchAdCampaignValue(plat::Value(1));
    c.setSearchAdCampaignValue(plat::Value("yes"));
    c.setSearchAdCampaignValue(std::nullopt);
    EXPECT_EQ(c.searchAdCampaignValue()->integerValue(), 1);
    // A read under the empty key returns the empty value of each kind: 0 for int64ForKey and
    // nullopt for stringForKey.
    EXPECT_EQ(c.int64ForKey(""), 0);
    EXPECT_EQ(c.stringForKey(""), std::nullopt);
}

// A stored value the client can never have written (a value of another kind, a time before 1970 or past the
// latest time a clock can stamp; a count outside its range; an identifier of megabytes or the wrong alphabet)
// is damage: one line names the file and the key, the key is removed, and the value reads as a missing one,
// so it starts over. Sound values (0 for none among them, and times ahead of the clock, which may have been
// set back) are read as they are.
TEST_F(DMSPersistedConfigTest, ImpossibleStoredValuesReadAsDamageWithALineAndStartOver) {
    auto& c = config();
    // now is taken once, so each back-off case plants and queries against the same instant.
    const double now = plat::Clock::now();
    // As a double this literal rounds up to 2^63, which is one past the largest int64 and far past
    // any time a clock can stamp.
    const double i64max = 9223372036854775807.0;
    // Each case names a key, the value to plant under it, and a check that the matching getter
    // reads it as missing.
    struct Case {
        const char* key;
        plat::Value stored;
        std::function<bool()> readsAsNone;
    };
    // Time cases include a negative time, 1e-300 (above none but under the one-second floor), NaN,
    // 2^63 and one second past DMSLatestStoredTime. Count cases include 2^32 and 2.5 as session
    // numbers, the most negative int64 as retries, and 2^31 for the deferred flag. Text cases
    // include about two megabytes, one megabyte, 300 characters, and strings with a space or a
    // newline. Back-off meetings include a bare number, one element, a meeting equal to its stamp,
    // a negative meeting and a string.
    const std::vector<Case> damaged = {
        {"/razoza/measurement/last_backoff", plat::Value(-5.0),
         [&] { return c.lastBackoffTimestamp() == 0; }},
        {"/razoza/measurement/last_backoff", plat::Value(1e-300),
         [&] { return c.lastBackoffTimestamp() == 0; }},
        {"/razoza/measurement/last_successful_upload", plat::Value(i64max),
         [&] { return c.lastSuccessfulUploadTimestamp() == 0; }},
        {"/razoza/measurement/last_failed_upload", plat::Value(5e9),
         [&] { return c.lastFailedUploadTimestamp() == 0; }},
        {"/razoza/measurement/last_failed_upload", plat::Value(std::nan("")),
         [&] { return c.lastFailedUploadTimestamp() == 0; }},
        {"/razoza/measurement/last_engagement_end", plat::Value(-9.2e18),
         [&] { return c.lastSessionActivityClockTime() == 0; }},
        {"/razoza/measurement/first_open_timestamp_ms", plat::Value(int64_t{9223372036854775807}),
         [&] { return c.firstOpenTimestampMilliseconds() == 0; }},
        {"/razoza/measurement/first_open_timestamp_ms",
         plat::Value(static_cast<int64_t>((DMSLatestStoredTime() + 1) * 1000)),
         [&] { return c.firstOpenTimestampMilliseconds() == 0; }},
        {"/razoza/measurement/first_open_timestamp_ms", plat::Value(int64_t{-1}),
         [&] { return c.firstOpenTimestampMilliseconds() == 0; }},
        {"/razoza/measurement/load_timestamp", plat::Value(DMSLatestStoredTime() + 1),
         [&] { return !c.loadTimestampValue(); }},
        {"/razoza/measurement/load_timestamp", plat::Value("yesterday"),
         [&] { return !c.loadTimestampValue(); }},
        {"/razoza/measurement/last_backoff", plat::Value("soon"),
         [&] { return c.lastBackoffTimestamp() == 0; }},
        {"/razoza/measurement/session_number", plat::Value("7"), [&] { return c.sessionNumber() == 0; }},
        {"/razoza/measurement/app_version", plat::Value(3.0), [&] { return !c.appVersion(); }},
        {"/razoza/measurement/last_modified_since_key", plat::Value(int64_t{1}),
         [&] { return !c.configServerLastModifiedString(); }},
        {"/razoza/measurement/session_number", plat::Value(int64_t{-1}),
         [&] { return c.sessionNumber() == 0; }},
        {"/razoza/measurement/session_number", plat::Value(int64_t{1} << 32),
         [&] { return c.sessionNumber() == 0; }},
        {"/razoza/measurement/session_number", plat::Value(2.5), [&] { return c.sessionNumber() == 0; }},
        {"/razoza/measurement/search_ad_number_of_retries", plat::Value(int64_t{-9223372036854775807 - 1}),
         [&] { return c.searchAdRetryCount() == 0; }},
        {"/razoza/measurement/et_before_session_start", plat::Value(-3.0),
         [&] { return c.engagementTimeBeforeSessionStart() == 0; }},
        {"/razoza/measurement/deferred_analytics_collection", plat::Value(int64_t{2147483648}),
         [&] { return !c.deferredAnalyticsCollection(); }},
        {"/razoza/measurement/rmp_app_id", plat::Value(std::string(2 << 20, 'x')),
         [&] { return !c.appIDFromRMP(); }},
        {"/razoza/measurement/adnet_app_id", plat::Value("ca app\n"), [&] { return !c.appIDFromAdNet(); }},
        {"/razoza/measurement/hashed_idfa", plat::Value("d41d8cd9 8f00b204"),
         [&] { return !c.hashedIDFA(); }},
        {"/razoza/measurement/app_version", plat::Value(std::string(1 << 20, '1')),
         [&] { return !c.appVersion(); }},
        {"/razoza/measurement/last_modified_since_key", plat::Value(std::string(300, 'd')),
         [&] { return !c.configServerLastModifiedString(); }},
        {"/razoza/measurement/last_backoff_first_met", plat::Value(now),
         [&] { return !c.backoffFirstMetAhead(now); }},
        {"/razoza/measurement/last_backoff_first_met", plat::Value(plat::Array{plat::Value(now)}),
         [&] { return !c.backoffFirstMetAhead(now); }},
        {"/razoza/measurement/last_backoff_first_met",
         plat::Value(plat::Array{plat::Value(now), plat::Value(now)}),
         [&] { return !c.backoffFirstMetAhead(now); }},
        {"/razoza/measurement/last_backoff_first_met",
         plat::Value(plat::Array{plat::Value(now), plat::Value(-5.0)}),
         [&] { return !c.backoffFirstMetAhead(now); }},
        {"/razoza/measurement/last_backoff_first_met",
         plat::Value(plat::Array{plat::Value(now), plat::Value("yesterday")}),
         [&] { return !c.backoffFirstMetAhead(now); }},
        // A search-ad answer of any other kind stopped the lookup for good, as one already reported.
        {"/razoza/measurement/is_search_ad_campaign", plat::Value("no"),
         [&] { return !c.searchAdCampaignValue(); }},
        {"/razoza/measurement/is_search_ad_campaign", plat::Value(int64_t{7}),
         [&] { return !c.searchAdCampaignValue(); }},
        {"/razoza/measurement/is_search_ad_campaign", plat::Value(0.5),
         [&] { return !c.searchAdCampaignValue(); }},
        {"/razoza/measurement/start_new_session", plat::Value("yes"), [&] { return !c.startNewSession(); }},
        {"/razoza/measurement/start_new_session", plat::Value(int64_t{2}),
         [&] { return !c.startNewSession(); }},
    };
    // A second handle on the same suite name, used only to plant arrays, since the config's raw
    // writers take strings and numbers.
    DMSUserDefaults suite(kDMSConfigTestSuite);
    // Picks the raw writer by the value's kind, so each planted value lands in the suite with its
    // own type. An integer goes through setInt64, so 2^31 stays an integer rather than becoming a
    // double.
    auto store = [&](const plat::Value& value, const std::string& key) {
        if (value.isArray()) {
            suite.setObject(value, key);
        } else if (value.isString()) {
            c.setString(value.asString(), key);
        } else if (value.isInteger()) {
            c.setInt64(value.integerValue(), key);
        } else {
            c.setDouble(value.doubleValue(), key);
        }
    };
    for (const auto& d : damaged) {
        // Only the first 40 characters of the value are traced, since some planted values are
        // megabytes long.
        SCOPED_TRACE(std::string(d.key) + " = " + d.stored.description().substr(0, 40));
        store(d.stored, d.key);
        ::testing::internal::CaptureStderr();
        // The first read must print one line naming both the key and the suite's file path, in the
        // exact form searched for below.
        EXPECT_TRUE(d.readsAsNone());
        const std::string said = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(said.find(std::string("[measurement] ") + d.key + " in " + suiteFile() + " is damaged ("),
                  std::string::npos)
            << said;
        ::testing::internal::CaptureStderr();
        // The second read must print nothing. The first read removed the key, so the value now
        // reads as never written rather than as damage again.
        EXPECT_TRUE(d.readsAsNone());
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "said once: the value started over";
    }

    // The midnight offset is drawn anew.
    store(plat::Value(86400.0), "/razoza/measurement/midnight_offset");
    ::testing::internal::CaptureStderr();
    // 86400.0 is a whole day, outside the accepted range [0, 86400). The read reports it as damage
    // and draws a fresh offset inside the range.
    const double offset = c.midnightOffset();
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("midnight_offset"), std::string::npos);
    EXPECT_GE(offset, 0);
    EXPECT_LT(offset, 86400);

    // Sound values, none among them, pass without a word.
    ::testing::internal::CaptureStderr();
    // Everything from here to the end of the test runs under one capture, which must stay empty.
    // Zero, times ahead of the clock, the largest session number and a non-ASCII version are all
    // sound values.
    c.setLastBackoffTimestamp(0);
    EXPECT_EQ(c.lastBackoffTimestamp(), 0);
    // An hour ahead of the clock is kept as written, not treated as damage.
    c.setLastFailedUploadTimestamp(now + 3600);
    EXPECT_EQ(c.lastFailedUploadTimestamp(), now + 3600) << "ahead of the clock is read by the schedule";
    c.setFirstOpenTimestampMilliseconds(static_cast<int64_t>(now * 1000));
    EXPECT_EQ(c.firstOpenTimestampMilliseconds(), static_cast<int64_t>(now * 1000));
    c.setFirstOpenTimestampMilliseconds(static_cast<int64_t>((now + 1) * 1000));
    EXPECT_EQ(c.firstOpenTimestampMilliseconds(), static_cast<int64_t>((now + 1) * 1000))
        << "ahead of the clock";
    c.setSessionNumber(2147483647);
    EXPECT_EQ(c.sessionNumber(), 2147483647);
    c.setAppIDFromRMP(std::string("1:1234567890:ios:0123456789abcdef"));
    EXPECT_EQ(c.appIDFromRMP(), "1:1234567890:ios:0123456789abcdef");
    c.setAppVersion(std::string("2.0 \xce\xb2"));
    EXPECT_EQ(c.appVersion(), "2.0 \xce\xb2") << "a version in any script";
    c.setAppVersion(std::string(""));
    // value_or("") accepts either an empty string or nullopt for an empty version.
    EXPECT_EQ(c.appVersion().value_or(""), "") << "an empty version is none, as it always was";
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// Every value a setter takes reads back unchanged, and without a word: the edges of each definition among
// them (a second past 1970, a time ahead of the clock, the latest time a clock can stamp, the largest count,
// a text of the longest length). What a setter is given outside its definition is stored as none, which is
// what its getter would read it as, so no later read finds damage the client wrote itself.
TEST_F(DMSPersistedConfigTest, EveryValueASetterTakesReadsBackUnchanged) {
    auto& c = config();
    const double now = plat::Clock::now();
    // latest is the upper edge of every time definition. It is used as an accepted value here, and
    // with one added, as a refused one below.
    const double latest = DMSLatestStoredTime();
    // Pointers to member functions let each property run through the same list of values. The set
    // and get signatures must match the config's methods exactly for the table to compile.
    struct TimeProperty {
        const char* name;
        void (DMSPersistedConfig::*set)(double);
        double (DMSPersistedConfig::*get)();
    };
    const TimeProperty times[] = {
        {"last delete stale", &DMSPersistedConfig::setLastDeleteStaleBundlesTimestamp,
         &DMSPersistedConfig::lastDeleteStaleBundlesTimestamp},
        {"search ad lookup", &DMSPersistedConfig::setLastSearchAdLookUpTimestamp,
         &DMSPersistedConfig::lastSearchAdLookUpTimestamp},
        {"back-off", &DMSPersistedConfig::setLastBackoffTimestamp, &DMSPersistedConfig::lastBackoffTimestamp},
        {"last success", &DMSPersistedConfig::setLastSuccessfulUploadTimestamp,
         &DMSPersistedConfig::lastSuccessfulUploadTimestamp},
        {"last failure", &DMSPersistedConfig::setLastFailedUploadTimestamp,
         &DMSPersistedConfig::lastFailedUploadTimestamp},
        {"monitor sample", &DMSPersistedConfig::setLastMonitorDataSampledTimestamp,
         &DMSPersistedConfig::lastMonitorDataSampledTimestamp},
        {"session activity", &DMSPersistedConfig::setLastSessionActivityClockTime,
         &DMSPersistedConfig::lastSessionActivityClockTime},
    };
    struct IntegerProperty {
        const char* name;
        void (DMSPersistedConfig::*set)(int64_t);
        int64_t (DMSPersistedConfig::*get)();
        std::vector<int64_t> values;
    };
    // Milliseconds since 1970: 0 means none, 1000 is one second past 1970, and latest * 1000 is
    // the largest accepted value.
    const IntegerProperty integers[] = {
        {"first open",
         &DMSPersistedConfig::setFirstOpenTimestampMilliseconds,
         &DMSPersistedConfig::firstOpenTimestampMilliseconds,
         {0, 1000, static_cast<int64_t>(now * 1000), static_cast<int64_t>((now + 1) * 1000),
          static_cast<int64_t>(latest * 1000)}},
        {"session number",
         &DMSPersistedConfig::setSessionNumber,
         &DMSPersistedConfig::sessionNumber,
         {0, 1, 2147483647}},
        {"search ad retries",
         &DMSPersistedConfig::setSearchAdRetryCount,
         &DMSPersistedConfig::searchAdRetryCount,
         {0, 2147483647}},
        {"failed opens",
         &DMSPersistedConfig::setDatabaseFailedOpenCount,
         &DMSPersistedConfig::databaseFailedOpenCount,
         {0, 1000}},
    };
    struct TextProperty {
        const char* name;
        void (DMSPersistedConfig::*set)(const std::optional<std::string>&);
        std::optional<std::string> (DMSPersistedConfig::*get)();
        std::vector<std::string> values;
    };
    // A 256-character text is the longest accepted; the app version is refused at 257 further
    // down. Fillers of '~', '!', '-' and '9' pass, while a hashed IDFA containing a space is
    // refused.
    const TextProperty texts[] = {
        {"RMP app ID",
         &DMSPersistedConfig::setAppIDFromRMP,
         &DMSPersistedConfig::appIDFromRMP,
         {"1:1234567890:ios:0123456789abcdef", std::string(256, '~')}},
        {"ad network app ID",
         &DMSPersistedConfig::setAppIDFromAdNet,
         &DMSPersistedConfig::appIDFromAdNet,
         {"ca-app-pub-1", std::string(256, '!')}},
        {"hashed IDFA",
         &DMSPersistedConfig::setHashedIDFA,
         &DMSPersistedConfig::hashedIDFA,
         {"d41d8cd98f00b204e9800998ecf8427e", std::string(256, '-')}},
        {"app version",
         &DMSPersistedConfig::setAppVersion,
         &DMSPersistedConfig::appVersion,
         {"2.0 \xce\xb2", std::string(256, '9')}},
        {"OS version", &DMSPersistedConfig::setOSVersion, &DMSPersistedConfig::osVersion, {"17.4.1"}},
    };

    ::testing::internal::CaptureStderr();
    // stderr is captured for the whole test and checked once at the end. No accepted value and no
    // refused setter input may print a damage line.
    for (const auto& p : times) {
        // The edges of each time property: 0 for none, 1 second past 1970, one second either side
        // of now, a year ahead, and latest.
        for (const double value : {0.0, 1.0, now - 1, now, now + 1, now + 365 * 86400.0, latest}) {
            (c.*p.set)(value);
            EXPECT_EQ((c.*p.get)(), value) << p.name << " " << value;
        }
    }
    for (const auto& p : integers) {
        for (const int64_t value : p.values) {
            (c.*p.set)(value);
            EXPECT_EQ((c.*p.get)(), value) << p.name << " " << value;
        }
    }
    for (const auto& p : texts) {
        for (const auto& value : p.values) {
            (c.*p.set)(value);
            EXPECT_EQ((c.*p.get)(), value) << p.name << " " << value.substr(0, 20);
        }
    }
    // Engagement time accepts zero, a fraction and a full day.
    for (const double value : {0.0, 0.5, 86400.0}) {
        c.setEngagementTimeBeforeSessionStart(value);
        EXPECT_EQ(c.engagementTimeBeforeSessionStart(), value);
    }
    // The load timestamp is checked from the one-second floor up to latest. A negative value is
    // refused at the end of the test.
    for (const double value : {1.0, now + 86400, latest}) {
        c.setLoadTimestampValue(plat::Value(value));
        ASSERT_TRUE(c.loadTimestampValue());
        EXPECT_EQ(c.loadTimestampValue()->doubleValue(), value);
    }
    // The deferred-collection flag is checked as the integers 0 and 1.
    for (const int64_t value : {0, 1}) {
        c.setDeferredAnalyticsCollection(plat::Value(value));
        ASSERT_TRUE(c.deferredAnalyticsCollection());
        EXPECT_EQ(c.deferredAnalyticsCollection()->integerValue(), value);
    }
    // Both booleans are checked for the search-ad answer and for the new-session flag.
    for (const bool value : {false, true}) {
        c.setSearchAdCampaignValue(plat::Value(value));
        ASSERT_TRUE(c.searchAdCampaignValue());
        EXPECT_EQ(c.searchAdCampaignValue()->boolValue(), value);
        c.setStartNewSession(value);
        EXPECT_EQ(c.startNewSession(), value);
    }
    for (const std::string& value : {std::string("Tue, 01 Dec 2026 10:00:00 GMT"), std::string(256, 'x')}) {
        c.setConfigServerLastModifiedString(value);
        ASSERT_TRUE(c.configServerLastModifiedString());
        EXPECT_EQ(c.configServerLastModifiedString()->asString(), value);
    }

    // A back-off stamp and the clock's time when a launch first met it ahead of the clock, both any time a
    // clock can stamp, the meeting before the stamp; the meeting answers for its own stamp only.
    for (const auto& [stamp, met] : std::vector<std::pair<double, double>>{
             {2.0, 1.0}, {now + 3600, now}, {now + 365 * 86400.0, now - 86400}, {latest, latest - 0.001}}) {
        // The stamp is set first so the meeting recorded next belongs to it. For example, with
        // stamp 2.0 and met 1.0, a query for 2.0 gives 1.0 and a query for 3.0 gives nullopt.
        c.setLastBackoffTimestamp(stamp);
        c.setBackoffFirstMetAhead(stamp, met);
        EXPECT_EQ(c.backoffFirstMetAhead(stamp), met) << stamp;
        EXPECT_EQ(c.backoffFirstMetAhead(stamp + 1), std::nullopt) << stamp;
        EXPECT_EQ(c.lastBackoffTimestamp(), stamp);
    }
    // Setting the stamp to 0 also drops the recorded meeting, so no stamp, not even latest, finds
    // one.
    c.setLastBackoffTimestamp(0);
    EXPECT_EQ(c.backoffFirstMetAhead(latest), std::nullopt) << "cleared with its stamp";

    // Given what its definition refuses: stored as none.
    c.setBackoffFirstMetAhead(now, now + 1);
    // A meeting after its stamp (now+1 against now) is refused and stored as none, as is a
    // negative meeting.
    EXPECT_EQ(c.backoffFirstMetAhead(now), std::nullopt);
    c.setBackoffFirstMetAhead(now, -1);
    EXPECT_EQ(c.backoffFirstMetAhead(now), std::nullopt);
    for (const auto& p : times) {
        for (const double value : {-1.0, 0.5, latest + 1, std::nan("")}) {
            (c.*p.set)(now);
            (c.*p.set)(value);
            // Each property is set to now before the refused value. A refusal therefore shows as 0
            // replacing a nonzero value, not as the old value left in place.
            EXPECT_EQ((c.*p.get)(), 0) << p.name << " " << value;
        }
    }
    // 1 << 31 is 2147483648, one past the largest accepted session number, 2147483647.
    c.setSessionNumber(int64_t{1} << 31);
    EXPECT_EQ(c.sessionNumber(), 0);
    // The largest int64 in milliseconds lies far past latest, so it is stored as none.
    c.setFirstOpenTimestampMilliseconds(std::numeric_limits<int64_t>::max());
    EXPECT_EQ(c.firstOpenTimestampMilliseconds(), 0);
    c.setAppVersion(std::string(257, '9'));
    EXPECT_EQ(c.appVersion(), std::nullopt);
    c.setHashedIDFA(std::string("d41d8cd9 8f00b204"));
    EXPECT_EQ(c.hashedIDFA(), std::nullopt);
    c.setLoadTimestampValue(plat::Value(-3.0));
    EXPECT_FALSE(c.loadTimestampValue());
    // A newline makes the last-modified text unacceptable, so it is stored as none.
    c.setConfigServerLastModifiedString(std::string("a\nb"));
    EXPECT_FALSE(c.configServerLastModifiedString());
    // Refused inputs were stored as none without a word, so no later read in this test reported
    // damage.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// The enabled state reads 0 before anything is written, 2 after collection is turned off, and 1
// after it is turned on, all set through DAVAnalyticsConfiguration.
TEST_F(DMSPersistedConfigTest, MeasurementEnabledStateComesFromTheStandardSuite) {
    EXPECT_EQ(config().measurementEnabledState(), 0);
    DAVAnalyticsConfiguration::sharedInstance()->setAnalyticsCollectionEnabled(false, true);
    EXPECT_EQ(config().measurementEnabledState(), 2);
    DAVAnalyticsConfiguration::sharedInstance()->setAnalyticsCollectionEnabled(true, true);
    EXPECT_EQ(config().measurementEnabledState(), 1);
    // Not the suite's own value.
    config().setInt64(2, "/razoza/measurement/measurement_enabled_state");
    // Writing under the same key in the measurement suite changes nothing: the state is read from
    // the standard suite only.
    EXPECT_EQ(config().measurementEnabledState(), 1);
}

// What the core never stores there (1 or 2) reads as never written, said once naming the application's
// preferences, and the value starts over.
TEST_F(DMSPersistedConfigTest, ADamagedMeasurementEnabledStateIsSaidOnceAndReadsAsNeverWritten) {
    // The standard defaults are read under the same key name used in the previous test's
    // measurement-suite write.
    const std::string key = "/razoza/measurement/measurement_enabled_state";
    // A numeral string, an integer past 2, a non-integer, a negative number, and an array holding
    // a valid 2.
    const plat::Value damaged[] = {plat::Value("2"), plat::Value(int64_t{3}), plat::Value(1.5),
                                   plat::Value(int64_t{-1}), plat::Value(plat::Array{plat::Value(2)})};
    for (const auto& value : damaged) {
        SCOPED_TRACE(value.description());
        // Planted straight into the standard defaults, skipping the core's setter.
        DMSUserDefaults::standardUserDefaults().setObject(value, key);
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(config().measurementEnabledState(), 0);
        const std::string said = ::testing::internal::GetCapturedStderr();
        // The damage line names the standard defaults' file, not the measurement suite's.
        EXPECT_NE(said.find("[measurement] the measurement enabled state in " +
                            plat::UserDefaults::standardUserDefaults().filePath() + " is damaged ("),
                  std::string::npos)
            << said;
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(config().measurementEnabledState(), 0);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "said once: the value started over";
    }
    ::testing::internal::CaptureStderr();
    // After the damaged values are removed, the core's own writes read back as 1 or 2 without any
    // output.
    for (const bool enabled : {false, true}) {
        DAVAnalyticsConfiguration::sharedInstance()->setAnalyticsCollectionEnabled(enabled, true);
        EXPECT_EQ(config().measurementEnabledState(), enabled ? 1 : 2);
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(DMSPersistedConfigTest, MidnightOffsetIsDrawnOnceAndDrawnAgainAfterClearing) {
    // Seeds the random generator so the drawn offset does not change from run to run.
    plat::Random::seed(99);
    double offset = config().midnightOffset();
    EXPECT_GE(offset, 0.0);
    EXPECT_LT(offset, 86400.0);
    // The offset carries at most millisecond precision: 12345.678 passes this check, while
    // 12345.6789 would fail it.
    EXPECT_DOUBLE_EQ(std::round(offset * 1000) / 1000, offset);
    // A second read returns the stored value and does not draw again.
    EXPECT_EQ(config().midnightOffset(), offset);

    // clearValues removes the stored offset, so the next read draws a new one from the advanced
    // random sequence.
    config().clearValues();
    double redrawn = config().midnightOffset();
    EXPECT_NE(redrawn, offset);
    EXPECT_EQ(config().midnightOffset(), redrawn);
}

TEST_F(DMSPersistedConfigTest, MidnightOffsetSurvivesARelaunch) {
    auto launch = [this] {
        // PORTAL_MEASUREMENT_LAUNCH_HELPER is supplied at build time. The helper runs against the
        // same home, passed in single quotes for the shell, so a home path containing a quote
        // would break the command.
        std::string command = std::string(PORTAL_MEASUREMENT_LAUNCH_HELPER) + " '" + home.home() + "'";
        FILE* pipe = ::popen(command.c_str(), "r");
        std::string output;
        char buffer[256];
        // Output is gathered in chunks of up to 255 characters until end of file. A failed popen
        // leaves the loop at once.
        while (pipe && std::fgets(buffer, sizeof buffer, pipe)) {
            output += buffer;
        }
        // pclose gives the helper's exit status. -1 stands in when popen failed, so that failure
        // also breaks the EXPECT.
        int status = pipe ? ::pclose(pipe) : -1;
        EXPECT_EQ(status, 0) << output;
        return output;
    };
    std::string first = launch();
    // rfind with position 0 acts as a starts-with check for "midnight_offset=".
    ASSERT_EQ(first.rfind("midnight_offset=", 0), 0u) << first;
    // A second launch must print exactly the same line, so the offset was persisted rather than
    // drawn again.
    EXPECT_EQ(launch(), first);
    // This process reads the same offset from the flushed suite.
    EXPECT_EQ(first, "midnight_offset=" + [&] {
        char text[64];
        std::snprintf(text, sizeof text, "%.3f\n", config().midnightOffset());
        return std::string(text);
    }());
}
