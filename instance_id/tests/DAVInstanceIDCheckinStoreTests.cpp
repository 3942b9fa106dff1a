// Check-in records and their store: the keychain content, validity in virtual time, save, load with the
// older layouts, migration, removal and a reinstall that keeps the keychain.

#include "core/DVUUserDefaults.hpp"
#include "instance_id/DAVInstanceIDCheckinPreferences.hpp"
#include "instance_id/DAVInstanceIDCheckinService.hpp"
#include "instance_id/DAVInstanceIDCheckinStore.hpp"
#include "instance_id/DAVInstanceIDConstants.hpp"
#include "instance_id/DAVInstanceIDUtilities.hpp"
#include "instance_id/tests/InstanceIDTestSupport.hpp"
#include "platform/dispatch/Clock.hpp"
#include "platform/foundation/AppHome.hpp"
#include "platform/foundation/Faults.hpp"
#include "platform/foundation/FileManager.hpp"
#include "platform/foundation/Locale.hpp"
#include "platform/foundation/PreferenceStore.hpp"
#include "platform/security/Keychain.hpp"

#include "platform/foundation/Console.hpp"
#include "platform/foundation/Json.hpp"
#include "platform/foundation/PropertyList.hpp"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <limits>

namespace {

class DAVInstanceIDCheckinStoreTest : public iid_test::InstanceIDDeviceTest {
protected:
    DAVInstanceIDCheckinStoreTest() {
        makeSubDirectory();
        plat::sim::LocaleSettings::setPreferredLanguages({"en-GB"});
    }
    ~DAVInstanceIDCheckinStoreTest() override { plat::sim::LocaleSettings::reset(); }

    static void makeSubDirectory() {
        ASSERT_TRUE(plat::FileManager::defaultManager().createDirectory(
            plat::AppHome::applicationSupport() + "/" + kDAVInstanceIDSubDirectoryName, true));
    }
    std::unique_ptr<DAVInstanceIDCheckinStore> newStore() {
        return std::make_unique<DAVInstanceIDCheckinStore>(kDAVInstanceIDCheckinFileName,
                                                           kDAVInstanceIDSubDirectoryName);
    }
    DAVInstanceIDCheckinPreferences checkin(const char* deviceID, const char* secret) {
        DAVInstanceIDCheckinPreferences preferences(deviceID, secret);
        preferences.setDigest("digest-1");
        preferences.setVersionInfo("version-1");
        preferences.setGServicesData(plat::Dictionary{{"gcm_secure", "1"}});
        preferences.setLastCheckinTimestampMillis(DAVInstanceIDNowMillisForTest());
        return preferences;
    }
    static std::int64_t DAVInstanceIDNowMillisForTest() {
        return static_cast<std::int64_t>(plat::Clock::now()) * 1000;
    }
    void putCheckinItem(const char* service, const char* account, std::string_view content) {
        DAVInstanceIDAuthKeychain keychain(kDAVInstanceIDCheckinKeychainGeneric);
        ASSERT_TRUE(keychain.setData(plat::Data(content.begin(), content.end()), service, std::nullopt, account,
                                     nullptr));
    }
    void writeCheckinPlist(const plat::Dictionary& contents) {
        DAVInstanceIDBackupExcludedPlist plist(kDAVInstanceIDCheckinFileName, kDAVInstanceIDSubDirectoryName);
        ASSERT_TRUE(plist.writeDictionary(contents, nullptr));
    }
    std::vector<std::string> checkinItems() {
        std::vector<std::string> out;
        for (const auto& item : plat::sim::Keychain::items()) {
            const auto& data = item.find(plat::kSecValueData)->asData();
            out.push_back(item.find(plat::kSecAttrService)->asString() + "/" +
                          item.find(plat::kSecAttrAccount)->asString() + "=" +
                          std::string(data.begin(), data.end()));
        }
        return out;
    }
};

TEST_F(DAVInstanceIDCheckinStoreTest, KeychainContentIsExactlyTwoNonEmptyParts) {
    struct Case {
        const char* content;
        std::optional<std::string> deviceID, secret;
        bool record;
    };
    const Case cases[] = {
        {"123|456", "123", "456", true},   {"123", std::nullopt, std::nullopt, false},
        {"1|2|3", std::nullopt, std::nullopt, false}, {"|456", "", "456", false},
        {"123|", "123", "", false},        {"", std::nullopt, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        EXPECT_EQ(DAVInstanceIDCheckinPreferences::checkinDeviceIDFromKeychainContent(c.content), c.deviceID);
        EXPECT_EQ(DAVInstanceIDCheckinPreferences::checkinSecretFromKeychainContent(c.content), c.secret);
        const auto record = DAVInstanceIDCheckinPreferences::preferencesFromKeychainContents(c.content);
        EXPECT_EQ(record != nullptr, c.record);
        if (record) {
            EXPECT_EQ(record->checkinKeychainContent(), c.content);
        }
    }
    EXPECT_FALSE(DAVInstanceIDCheckinPreferences::checkinKeychainContent("1|2", 2));
    EXPECT_FALSE(DAVInstanceIDCheckinPreferences::checkinKeychainContent("1|2", -1));
}

TEST_F(DAVInstanceIDCheckinStoreTest, PlistContentsAndTheirUpdateTakeOnlyValuesOfTheRightType) {
    DAVInstanceIDCheckinPreferences bare("1", "2");
    EXPECT_EQ(bare.checkinPlistContents(),
              (plat::Dictionary{{kDAVInstanceIDCheckinLastCheckinTimestampKey, std::int64_t{0}},
                                {kDAVInstanceIDCheckinGServicesDataKey, plat::Dictionary{}}}));

    DAVInstanceIDCheckinPreferences preferences("1", "2");
    preferences.updateWithCheckinPlistContents({{kDAVInstanceIDCheckinDigestKey, "d"},
                                                {kDAVInstanceIDCheckinVersionInfoKey, "v"},
                                                {kDAVInstanceIDCheckinDeviceDataVersionKey, "dv"},
                                                {kDAVInstanceIDCheckinLastCheckinTimestampKey, std::int64_t{77}},
                                                {kDAVInstanceIDCheckinGServicesDataKey, plat::Dictionary{{"a", "b"}}},
                                                {kDAVInstanceIDCheckinOldDeviceIDKey, "9"}});
    EXPECT_EQ(preferences.deviceID(), "1");
    EXPECT_EQ(preferences.checkinPlistContents(),
              (plat::Dictionary{{kDAVInstanceIDCheckinDigestKey, "d"},
                                {kDAVInstanceIDCheckinVersionInfoKey, "v"},
                                {kDAVInstanceIDCheckinDeviceDataVersionKey, "dv"},
                                {kDAVInstanceIDCheckinLastCheckinTimestampKey, std::int64_t{77}},
                                {kDAVInstanceIDCheckinGServicesDataKey, plat::Dictionary{{"a", "b"}}}}));

    preferences.updateWithCheckinPlistContents({{kDAVInstanceIDCheckinDigestKey, 5},
                                                {kDAVInstanceIDCheckinLastCheckinTimestampKey, "77"},
                                                {kDAVInstanceIDCheckinGServicesDataKey, "x"}});
    EXPECT_EQ(preferences.digest(), "d");
    EXPECT_EQ(preferences.lastCheckinTimestampMillis(), 0);
    EXPECT_EQ(preferences.gServicesData(), plat::Dictionary{});

    preferences.setHasPreCachedAuthCredentials(true);
    preferences.reset();
    EXPECT_FALSE(preferences.hasCheckinInfo());
    EXPECT_FALSE(preferences.digest());
    EXPECT_EQ(preferences.lastCheckinTimestampMillis(), 0);
    EXPECT_TRUE(preferences.hasPreCachedAuthCredentials());
}

TEST_F(DAVInstanceIDCheckinStoreTest, ValidityFollowsAgeAndLocale) {
    plat::Virtual::advanceBy(400 * 86400.0);
    auto& defaults = DVUUserDefaults::standardUserDefaults();
    DAVInstanceIDCheckinPreferences preferences = checkin("1", "2");
    preferences.setLastCheckinTimestampMillis(DAVInstanceIDNowMillisForTest() - 365 * 86400 * std::int64_t{1000});
    // No stored locale yet: valid whatever its age, and the locale is stored.
    EXPECT_TRUE(preferences.hasValidCheckinInfo());
    EXPECT_EQ(DAVInstanceIDUserDefaultsString(kDAVInstanceIDUserDefaultsKeyLocale), "en-GB");
    EXPECT_FALSE(preferences.hasValidCheckinInfo());

    struct Case {
        std::int64_t ageSeconds;
        bool valid;
    };
    for (const Case c : {Case{0, true}, Case{604799, true}, Case{604800, false}, Case{604801, false}}) {
        preferences.setLastCheckinTimestampMillis(DAVInstanceIDNowMillisForTest() - c.ageSeconds * 1000);
        EXPECT_EQ(preferences.hasValidCheckinInfo(), c.valid) << c.ageSeconds;
    }
    // Time moving on ages a fresh check-in past the limit.
    preferences.setLastCheckinTimestampMillis(DAVInstanceIDNowMillisForTest());
    plat::Virtual::advanceBy(604799.5);
    EXPECT_TRUE(preferences.hasValidCheckinInfo());
    plat::Virtual::advanceBy(0.5);
    EXPECT_FALSE(preferences.hasValidCheckinInfo());

    // A changed locale answers NO once, then the age decides again.
    preferences.setLastCheckinTimestampMillis(DAVInstanceIDNowMillisForTest());
    plat::sim::LocaleSettings::setPreferredLanguages({"de-DE"});
    EXPECT_FALSE(preferences.hasValidCheckinInfo());
    EXPECT_EQ(DAVInstanceIDUserDefaultsString(kDAVInstanceIDUserDefaultsKeyLocale), "de-DE");
    EXPECT_TRUE(preferences.hasValidCheckinInfo());

    // Without credentials nothing is valid; with no locale stored it is stored and the answer is NO.
    defaults.removeObjectForKey(kDAVInstanceIDUserDefaultsKeyLocale);
    DAVInstanceIDCheckinPreferences empty("1", "");
    EXPECT_FALSE(empty.hasValidCheckinInfo());
    EXPECT_EQ(DAVInstanceIDUserDefaultsString(kDAVInstanceIDUserDefaultsKeyLocale), "de-DE");
    EXPECT_FALSE(empty.hasValidCheckinInfo());
}

// A last check-in time read back may be any 64-bit number. Its age is taken in floating point (-2^63 would
// overflow the difference), and a time ahead of the clock is none a check-in was made at: stale, not fresh for
// as long as it stays ahead.
TEST_F(DAVInstanceIDCheckinStoreTest, ImpossibleCheckinTimesAreStale) {
    plat::Virtual::advanceBy(400 * 86400.0);
    DAVInstanceIDUserDefaultsSetString(kDAVInstanceIDUserDefaultsKeyLocale, "en-GB");
    const std::int64_t now = DAVInstanceIDNowMillisForTest();
    for (const std::int64_t time : {std::numeric_limits<std::int64_t>::min(), std::int64_t{-1}, std::int64_t{0},
                                    now + 1000, now + 86400 * std::int64_t{1000},
                                    std::numeric_limits<std::int64_t>::max()}) {
        DAVInstanceIDCheckinPreferences preferences = checkin("1", "2");
        preferences.setLastCheckinTimestampMillis(time);
        EXPECT_FALSE(preferences.hasValidCheckinInfo()) << time;
    }
}

// Check-in details read back with a value no save wrote (a time before 1970 or past any a writer could store,
// a text longer than any a reply can leave, a value of another type) are set aside with one line naming the
// file; the credentials stand and the check-in counts as stale, so it is made again and its save writes a
// sound file.
TEST_F(DAVInstanceIDCheckinStoreTest, CheckinDetailsThatNoSaveWroteAreSetAsideWithALine) {
    plat::Virtual::advanceBy(400 * 86400.0);
    // The locale of the last check-in is stored: the age decides.
    DAVInstanceIDUserDefaultsSetString(kDAVInstanceIDUserDefaultsKeyLocale, "en-GB");
    const std::int64_t now = DAVInstanceIDNowMillisForTest();
    const std::string path = plat::AppHome::applicationSupport() + "/" + kDAVInstanceIDSubDirectoryName + "/" +
                             kDAVInstanceIDCheckinFileName + ".plist";
    const struct {
        const char* name;
        const char* key;
        plat::Value value;
        const char* reason;
    } cases[] = {
        {"time -2^63", kDAVInstanceIDCheckinLastCheckinTimestampKey,
         plat::Value(std::numeric_limits<std::int64_t>::min()), "holds a last check-in time out of range ("},
        {"time -1", kDAVInstanceIDCheckinLastCheckinTimestampKey, plat::Value(std::int64_t{-1}),
         "holds a last check-in time out of range ("},
        {"time 2^63-1", kDAVInstanceIDCheckinLastCheckinTimestampKey,
         plat::Value(std::numeric_limits<std::int64_t>::max()), "holds a last check-in time out of range ("},
        {"time past 2100 and a day past the clock", kDAVInstanceIDCheckinLastCheckinTimestampKey,
         plat::Value(std::max(now + 2 * 86400 * std::int64_t{1000}, std::int64_t{4102444801000})),
         "holds a last check-in time out of range ("},
        {"time as text", kDAVInstanceIDCheckinLastCheckinTimestampKey, plat::Value("12"),
         "holds a last check-in time that is no whole number"},
        {"version info of 128 KiB", kDAVInstanceIDCheckinVersionInfoKey,
         plat::Value(std::string(128 << 10, 'v')),
         "holds VUREzodevevUDVersionInfo that is longer than 65536 bytes"},
        {"digest of 1 MiB", kDAVInstanceIDCheckinDigestKey, plat::Value(std::string(1 << 20, 'd')),
         "is 1049067 bytes, more than the 1048576 it can hold"},
        {"device data version as a number", kDAVInstanceIDCheckinDeviceDataVersionKey,
         plat::Value(std::int64_t{4}), "holds VUREzodevevUDDeviceDataVersion that is no text"},
        {"settings as a list", kDAVInstanceIDCheckinGServicesDataKey, plat::Value(plat::Array{}),
         "holds settings that are no dictionary"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(path + ".damaged");
        ASSERT_TRUE(newStore()->saveCheckinPreferences(checkin("111", "222"), nullptr));
        plat::Dictionary contents = checkin("111", "222").checkinPlistContents();
        contents.set(c.key, c.value);
        const auto bytes = plat::PropertyListSerialization::data(plat::Value(contents),
                                                                 plat::PropertyListSerialization::Format::XML);
        ASSERT_TRUE(plat::writeData(path, *bytes));

        plat::sim::ConsoleCapture console;
        plat::sim::Console::clearCaptured();
        const auto loaded = newStore()->cachedCheckinPreferences();
        ASSERT_TRUE(loaded);
        EXPECT_EQ(loaded->deviceID(), "111");
        EXPECT_EQ(loaded->lastCheckinTimestampMillis(), 0);
        EXPECT_FALSE(loaded->digest());
        EXPECT_FALSE(loaded->hasValidCheckinInfo());
        const std::string err = console.err();
        EXPECT_EQ(err.rfind("[Vedudodu/InstanceID]: " + path + " " + c.reason, 0), 0u) << err;
        EXPECT_NE(err.find("; set aside as " + path + ".damaged, starting empty\n"), std::string::npos) << err;
        EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line";
        EXPECT_TRUE(std::filesystem::exists(path + ".damaged"));

        // Read again: nothing more to say.
        plat::sim::Console::clearCaptured();
        EXPECT_TRUE(newStore()->cachedCheckinPreferences());
        EXPECT_EQ(console.err(), "");
    }
}

// Every value a save takes is read back as it was saved, without a line: the edges of each included (a time
// of 0, which a reply without one leaves, or ahead of the clock, which a clock set back since leaves; texts
// empty, of every byte a reply can give or of the longest length; settings of every kind, control bytes in
// them).
TEST_F(DAVInstanceIDCheckinStoreTest, EveryValueASaveTakesIsReadBackUnchanged) {
    plat::Virtual::advanceBy(400 * 86400.0);
    const std::int64_t now = DAVInstanceIDNowMillisForTest();
    std::string everyByte;
    for (int c = 1; c < 0x80; ++c) {
        everyByte += static_cast<char>(c);
    }
    everyByte += "\xc3\xa9\xe2\x82\xac\xf0\x9f\x94\x91";
    const auto texts = [](std::optional<std::string> text) {
        return [text](DAVInstanceIDCheckinPreferences& p) {
            p.setDigest(text);
            p.setVersionInfo(text);
            p.setDeviceDataVersion(text);
        };
    };
    const auto time = [](std::int64_t millis) {
        return [millis](DAVInstanceIDCheckinPreferences& p) { p.setLastCheckinTimestampMillis(millis); };
    };
    const struct {
        const char* name;
        std::function<void(DAVInstanceIDCheckinPreferences&)> set;
    } cases[] = {
        {"time 0", time(0)},
        {"time 1 ms", time(1)},
        {"time now", time(now)},
        {"time a week ahead of the clock", time(now + 7 * 86400 * std::int64_t{1000})},
        {"time in 2100", time(std::int64_t{4102444800000})},
        {"no texts", texts(std::nullopt)},
        {"empty texts", texts("")},
        {"every byte a reply can give", texts(everyByte)},
        {"texts of 64 KiB", texts(std::string(64 << 10, 'v'))},
        {"no settings", [](DAVInstanceIDCheckinPreferences& p) { p.setGServicesData(std::nullopt); }},
        {"settings of every kind",
         [](DAVInstanceIDCheckinPreferences& p) {
             p.setGServicesData(plat::Dictionary{{"text", "a\x01\r\nb\tc"},
                                                 {"\xc3\xa9t\xc3\xa9", "\xc3\xbc"},
                                                 {"number", std::int64_t{-5}},
                                                 {"real", 0.1},
                                                 {"flag", true},
                                                 {"list", plat::Array{plat::Value(1), plat::Value("x")}},
                                                 {"inner", plat::Dictionary{{"k", plat::Dictionary{}}}},
                                                 {"", ""}});
         }},
    };
    const std::string path = plat::AppHome::applicationSupport() + "/" + kDAVInstanceIDSubDirectoryName +
                             "/" + kDAVInstanceIDCheckinFileName + ".plist";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DAVInstanceIDCheckinPreferences saved = checkin("111", "222");
        c.set(saved);
        ASSERT_TRUE(newStore()->saveCheckinPreferences(saved, nullptr));

        plat::sim::ConsoleCapture console;
        plat::sim::Console::clearCaptured();
        const auto loaded = newStore()->cachedCheckinPreferences();
        ASSERT_TRUE(loaded);
        EXPECT_EQ(loaded->deviceID(), "111");
        EXPECT_EQ(loaded->secretToken(), "222");
        EXPECT_EQ(loaded->checkinPlistContents(), saved.checkinPlistContents());
        EXPECT_EQ(console.err(), "");
        EXPECT_FALSE(std::filesystem::exists(path + ".damaged"));
    }
}

// A clock set back after a check-in leaves its time ahead of the clock. That is no damage: the file stays and
// nothing is said; the check-in only counts as stale, so it is made once more.
TEST_F(DAVInstanceIDCheckinStoreTest, ACheckinAheadOfAClockSetBackIsKeptAndCountsAsStale) {
    plat::Virtual::advanceBy(400 * 86400.0);
    DAVInstanceIDUserDefaultsSetString(kDAVInstanceIDUserDefaultsKeyLocale, "en-GB");
    const DAVInstanceIDCheckinPreferences saved = checkin("111", "222");
    ASSERT_TRUE(newStore()->saveCheckinPreferences(saved, nullptr));
    for (const double back : {60.0, 2 * 86400.0, 30 * 86400.0}) {
        SCOPED_TRACE(back);
        plat::Virtual::setWall(static_cast<double>(saved.lastCheckinTimestampMillis()) / 1000 - back);
        plat::sim::ConsoleCapture console;
        plat::sim::Console::clearCaptured();
        const auto loaded = newStore()->cachedCheckinPreferences();
        ASSERT_TRUE(loaded);
        EXPECT_EQ(loaded->checkinPlistContents(), saved.checkinPlistContents());
        EXPECT_FALSE(loaded->hasValidCheckinInfo());
        EXPECT_EQ(console.err(), "");
        EXPECT_TRUE(newStore()->hasCheckinPlist());
    }
}

// What a check-in reply gives is stored so that the next launch reads it back whole, as the reply gave it:
// texts of any script, with spaces or control bytes, up to 64 KiB; a time written as a number with a fraction
// or an exponent. Only what the stored check-in cannot hold is left out on receipt, as if the reply had none:
// a text with a NUL byte or past 64 KiB, a setting with a NUL byte, settings that would take the file past
// what a read takes. Before, texts other than printable ASCII or past 4096 bytes were left out, and a time
// with a fraction was stored as 0, which made every token request check in again.
TEST_F(DAVInstanceIDCheckinStoreTest, WhatACheckinReplyGivesIsReadBackWholeAtTheNextLaunch) {
    plat::Virtual::advanceBy(400 * 86400.0);
    DAVInstanceIDUserDefaultsSetString(kDAVInstanceIDUserDefaultsKeyLocale, "en-GB");
    const std::string path = plat::AppHome::applicationSupport() + "/" + kDAVInstanceIDSubDirectoryName +
                             "/" + kDAVInstanceIDCheckinFileName + ".plist";
    const struct {
        const char* name;
        std::string text;
        std::string stored;
    } texts[] = {
        {"plain", "v1", "v1"},
        {"with spaces", "a b ~", "a b ~"},
        {"4097 bytes", std::string(4097, 'x'), std::string(4097, 'x')},
        {"64 KiB", std::string(64 << 10, 'x'), std::string(64 << 10, 'x')},
        {"64 KiB and one byte", std::string((64 << 10) + 1, 'x'), ""},
        {"not ASCII", "vi-\xc3\xa9\xf0\x9f\x94\x91", "vi-\xc3\xa9\xf0\x9f\x94\x91"},
        {"ending in CRLF", "v1\r\n", "v1\r\n"},
        {"a tab, a lone CR and DEL", "a\tb\rc\x7f", "a\tb\rc\x7f"},
        {"control bytes", "\x01\x02\x1b[0m", "\x01\x02\x1b[0m"},
        {"a NUL byte", std::string("a\0b", 3), ""},
    };
    // The reply received and saved, then read back as the next launch reads it: whole, without a line, and
    // valid, so that launch makes no new check-in.
    const auto nextLaunchAfter =
        [&](plat::Dictionary reply) -> std::shared_ptr<DAVInstanceIDCheckinPreferences> {
        reply.set("android_id", std::int64_t{111});
        reply.set("security_token", std::int64_t{222});
        reply.set("time_msec", DAVInstanceIDNowMillisForTest());
        const auto received = DAVInstanceIDCheckinService::checkinFromReply(
            *plat::JSONSerialization::data(plat::Value(reply)), std::nullopt);
        EXPECT_TRUE(received);
        if (!received || !newStore()->saveCheckinPreferences(**received, nullptr)) {
            ADD_FAILURE() << "not saved";
            return nullptr;
        }
        plat::sim::ConsoleCapture console;
        plat::sim::Console::clearCaptured();
        auto loaded = newStore()->cachedCheckinPreferences();
        EXPECT_TRUE(loaded && loaded->hasValidCheckinInfo()) << "no new check-in at the next launch";
        EXPECT_EQ(console.err(), "");
        EXPECT_FALSE(std::filesystem::exists(path + ".damaged"));
        return loaded;
    };
    for (const char* member : {"digest", "version_info", "device_data_version_info"}) {
        for (const auto& c : texts) {
            SCOPED_TRACE(std::string(member) + ": " + c.name);
            const auto loaded = nextLaunchAfter(plat::Dictionary{{member, c.text}});
            ASSERT_TRUE(loaded);
            const std::string stored = std::string(member) == "digest" ? loaded->digest().value_or("-")
                                       : std::string(member) == "version_info"
                                           ? loaded->versionInfo().value_or("-")
                                           : loaded->deviceDataVersion().value_or("-");
            EXPECT_EQ(stored, c.stored);
        }
    }

    // A time written with a fraction or an exponent is the time, in whole milliseconds.
    const std::int64_t seconds = DAVInstanceIDNowMillisForTest() / 1000 - 2;
    for (const auto& [written, millis] : {std::pair{std::to_string(seconds) + "999.5", seconds * 1000 + 999},
                                          std::pair{std::to_string(seconds) + "e3", seconds * 1000}}) {
        SCOPED_TRACE(written);
        const std::string reply = "{\"android_id\":111,\"security_token\":222,\"time_msec\":" + written + "}";
        const auto received = DAVInstanceIDCheckinService::checkinFromReply(
            plat::Data(reply.begin(), reply.end()), std::nullopt);
        ASSERT_TRUE(received);
        EXPECT_EQ((*received)->lastCheckinTimestampMillis(), millis);
        EXPECT_TRUE((*received)->hasValidCheckinInfo());
    }

    // A setting the file cannot hold (a NUL byte in its name or value) is left out; the others stay.
    const auto withSettings = nextLaunchAfter(plat::Dictionary{
        {"setting",
         plat::Array{plat::Value(plat::Dictionary{{"name", std::string("a\0b", 3)}, {"value", "1"}}),
                     plat::Value(plat::Dictionary{{"name", "c"}, {"value", std::string("d\0", 2)}}),
                     plat::Value(plat::Dictionary{{"name", "e"}, {"value", "f"}})}}});
    ASSERT_TRUE(withSettings);
    EXPECT_EQ(withSettings->gServicesData(), (plat::Dictionary{{"e", "f"}}));

    // Settings of 2 MiB: the check-in is kept, its settings are not.
    const auto loaded = nextLaunchAfter(plat::Dictionary{
        {"digest", "d1"},
        {"setting",
         plat::Array{plat::Value(plat::Dictionary{{"name", "big"}, {"value", std::string(2 << 20, 's')}}),
                     plat::Value(plat::Dictionary{{"name", "small"}, {"value", "1"}})}}});
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->digest(), "d1");
    EXPECT_EQ(loaded->gServicesData(), plat::Dictionary{});
}

// A check-in file that cannot be opened or read right now (no descriptor left, no access, an I/O error) is no
// damage: this load answers the credentials without the details (so the check-in counts as stale), says
// nothing of damage and leaves the file as it is; the next load reads it whole.
TEST_F(DAVInstanceIDCheckinStoreTest, ACheckinFileThatCannotBeReadNowIsKept) {
    ASSERT_TRUE(newStore()->saveCheckinPreferences(checkin("111", "222"), nullptr));
    const std::string path = plat::AppHome::applicationSupport() + "/" + kDAVInstanceIDSubDirectoryName +
                             "/" + kDAVInstanceIDCheckinFileName + ".plist";
    const auto before = plat::readData(path);
    ASSERT_TRUE(before);
    for (const char* op : {"file.open", "file.read"}) {
        for (const int error : {EMFILE, EACCES, EIO}) {
            SCOPED_TRACE(std::string(op) + " " + std::to_string(error));
            plat::sim::ConsoleCapture console;
            plat::sim::Console::clearCaptured();
            plat::sim::Faults::fail(op, "*/" + std::string(kDAVInstanceIDCheckinFileName) + ".plist", error);
            const auto loaded = newStore()->cachedCheckinPreferences();
            plat::sim::Faults::reset();
            ASSERT_TRUE(loaded);
            EXPECT_EQ(loaded->deviceID(), "111");
            EXPECT_FALSE(loaded->digest());
            EXPECT_EQ(console.err(), "");
            EXPECT_EQ(*plat::readData(path), *before);
            EXPECT_FALSE(std::filesystem::exists(path + ".damaged"));

            EXPECT_EQ(newStore()->cachedCheckinPreferences()->digest(), "digest-1");
        }
    }

    // The store loads again and again while the file stays unreadable: it is named once.
    auto store = newStore();
    logged();
    plat::sim::Faults::fail("file.open", "*/" + std::string(kDAVInstanceIDCheckinFileName) + ".plist", EIO,
                            plat::sim::Faults::kAlways);
    for (int load = 0; load < 3; ++load) {
        EXPECT_FALSE(store->cachedCheckinPreferences()->digest());
    }
    plat::sim::Faults::reset();
    const auto lines = logged();
    EXPECT_EQ(std::count_if(
                  lines.begin(), lines.end(),
                  [](const std::string& line) { return line.find("[I-IID006004]") != std::string::npos; }),
              1);
    EXPECT_EQ(store->cachedCheckinPreferences()->digest(), "digest-1");
}

TEST_F(DAVInstanceIDCheckinStoreTest, SaveAndLoadRoundTrip) {
    auto store = newStore();
    EXPECT_FALSE(store->cachedCheckinPreferences());
    EXPECT_FALSE(store->hasCheckinPlist());
    DAVInstanceIDErrorSlot error;
    ASSERT_TRUE(store->saveCheckinPreferences(checkin("111", "222"), &error));
    EXPECT_TRUE(store->hasCheckinPlist());
    EXPECT_EQ(checkinItems(), (std::vector<std::string>{"com.razoza.iid.checkin/com.example.portal=111|222"}));
    const auto items = plat::sim::Keychain::items();
    EXPECT_EQ(items[0].find(plat::kSecAttrGeneric)->asString(), "com.razoza.iid");
    EXPECT_EQ(items[0].find(plat::kSecAttrAccessible)->asString(), plat::kSecAttrAccessibleAlwaysThisDeviceOnly);

    const auto loaded = newStore()->cachedCheckinPreferences();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->deviceID(), "111");
    EXPECT_EQ(loaded->secretToken(), "222");
    EXPECT_EQ(loaded->digest(), "digest-1");
    EXPECT_EQ(loaded->versionInfo(), "version-1");
    EXPECT_EQ(loaded->gServicesData(), (plat::Dictionary{{"gcm_secure", "1"}}));
    EXPECT_EQ(loaded->lastCheckinTimestampMillis(), DAVInstanceIDNowMillisForTest());
    EXPECT_FALSE(loaded->hasPreCachedAuthCredentials());

    // A record without a secret has no keychain content and is not saved.
    logged();
    EXPECT_FALSE(store->saveCheckinPreferences(DAVInstanceIDCheckinPreferences("333", ""), &error));
    EXPECT_TRUE(loggedCode(8000));

    EXPECT_TRUE(store->removeCheckinPreferencesWithError(&error));
    EXPECT_TRUE(checkinItems().empty());
    EXPECT_FALSE(store->hasCheckinPlist());
    EXPECT_FALSE(store->cachedCheckinPreferences());
    EXPECT_TRUE(store->removeCheckinPreferencesWithError(&error)); // nothing left counts as removed
}

TEST_F(DAVInstanceIDCheckinStoreTest, AFailedPlistWriteRemovesOnlyCredentialsThisSaveWrote) {
    auto store = newStore();
    DAVInstanceIDErrorSlot error;
    plat::sim::Faults::fail("file.write", kDAVInstanceIDCheckinFileName, ENOSPC);
    logged();
    EXPECT_FALSE(store->saveCheckinPreferences(checkin("111", "222"), &error));
    EXPECT_TRUE(loggedCode(8003));
    EXPECT_TRUE(checkinItems().empty());

    ASSERT_TRUE(store->saveCheckinPreferences(checkin("111", "222"), &error));
    auto again = checkin("111", "222");
    again.setHasPreCachedAuthCredentials(true);
    again.setDigest("digest-2");
    // The first save kept the plist out of backups and rewrites keep it so; taken off here, so that this save
    // has to set it again and meets the fault.
    ASSERT_TRUE(plat::FileManager::defaultManager().setExcludedFromBackup(
        plat::AppHome::applicationSupport() + "/" + kDAVInstanceIDSubDirectoryName + "/" +
            kDAVInstanceIDCheckinFileName + ".plist",
        false));
    plat::sim::Faults::fail("file.xattr", kDAVInstanceIDCheckinFileName, EIO);
    EXPECT_FALSE(store->saveCheckinPreferences(again, &error));
    EXPECT_EQ(checkinItems(), (std::vector<std::string>{"com.razoza.iid.checkin/com.example.portal=111|222"}));

    // A failed keychain write stops the save before the plist.
    plat::sim::Faults::fail("keychain.add", kDAVInstanceIDCheckinKeychainService, plat::errSecInteractionNotAllowed);
    EXPECT_FALSE(store->saveCheckinPreferences(checkin("444", "555"), &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, plat::errSecInteractionNotAllowed);
    EXPECT_TRUE(loggedCode(8002));
}

TEST_F(DAVInstanceIDCheckinStoreTest, LoadAcceptsTheOlderPlistLayout) {
    const plat::Dictionary five{{kDAVInstanceIDCheckinOldDeviceIDKey, "old-id"},
                                {kDAVInstanceIDCheckinOldSecretTokenKey, "old-secret"},
                                {kDAVInstanceIDCheckinDigestKey, "d"},
                                {kDAVInstanceIDCheckinLastCheckinTimestampKey, std::int64_t{5}},
                                {kDAVInstanceIDCheckinGServicesDataKey, plat::Dictionary{{"k", "v"}}}};
    plat::Dictionary six = five;
    six.set(kDAVInstanceIDCheckinVersionInfoKey, "v");
    plat::Dictionary seven = six;
    seven.set(kDAVInstanceIDCheckinDeviceDataVersionKey, "dv");

    // Without a keychain item the plist's credentials make the record.
    writeCheckinPlist(five);
    auto fromPlist = newStore()->cachedCheckinPreferences();
    ASSERT_TRUE(fromPlist);
    EXPECT_EQ(fromPlist->deviceID(), "old-id");
    EXPECT_EQ(fromPlist->digest(), "d");
    EXPECT_EQ(fromPlist->gServicesData(), (plat::Dictionary{{"k", "v"}}));

    putCheckinItem(kDAVInstanceIDCheckinKeychainService, iid_test::kBundleID, "kc-id|kc-secret");
    struct Case {
        const plat::Dictionary* plist;
        const char* deviceID;
    };
    for (const Case c : {Case{&five, "kc-id"}, Case{&six, "old-id"}, Case{&seven, "kc-id"}}) {
        writeCheckinPlist(*c.plist);
        const auto loaded = newStore()->cachedCheckinPreferences();
        ASSERT_TRUE(loaded);
        EXPECT_EQ(loaded->deviceID(), c.deviceID) << c.plist->size();
        EXPECT_EQ(loaded->lastCheckinTimestampMillis(), 5);
    }

    // Malformed keychain content counts as missing; without plist credentials there is no record.
    putCheckinItem(kDAVInstanceIDCheckinKeychainService, iid_test::kBundleID, "a|b|c");
    writeCheckinPlist({{kDAVInstanceIDCheckinDigestKey, "d"}});
    EXPECT_FALSE(newStore()->cachedCheckinPreferences());
}

TEST_F(DAVInstanceIDCheckinStoreTest, CredentialsMoveFromTheOlderKeychainItem) {
    putCheckinItem(kDAVInstanceIDLegacyCheckinKeychainService, kDAVInstanceIDLegacyCheckinKeychainAccount, "7|8");
    auto store = newStore();
    // The write under the new name fails: the older item must stay so nothing is lost.
    plat::sim::Faults::fail("keychain.add", kDAVInstanceIDCheckinKeychainService, plat::errSecInteractionNotAllowed);
    logged();
    EXPECT_FALSE(store->migrateCheckinItemIfNeeded());
    EXPECT_TRUE(loggedCode(8008));
    EXPECT_EQ(checkinItems(),
              (std::vector<std::string>{"com.razoza.iid.checkin-service/com.razoza.iid.checkin-account=7|8"}));

    const auto loaded = store->cachedCheckinPreferences();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->deviceID(), "7");
    EXPECT_EQ(loaded->secretToken(), "8");
    EXPECT_TRUE(loggedCode(8007));
    EXPECT_EQ(checkinItems(), (std::vector<std::string>{"com.razoza.iid.checkin/com.example.portal=7|8"}));
    EXPECT_FALSE(store->migrateCheckinItemIfNeeded());
}

TEST_F(DAVInstanceIDCheckinStoreTest, AFailedKeychainRemovalKeepsThePlistAndReportsTheStatus) {
    ASSERT_TRUE(newStore()->saveCheckinPreferences(checkin("1", "2"), nullptr));
    auto store = newStore();
    plat::sim::Faults::fail("keychain.delete", kDAVInstanceIDCheckinKeychainService,
                            plat::errSecInteractionNotAllowed);
    logged();
    DAVInstanceIDErrorSlot error;
    EXPECT_FALSE(store->removeCheckinPreferencesWithError(&error));
    EXPECT_TRUE(loggedCode(8005));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, plat::errSecInteractionNotAllowed);
    EXPECT_TRUE(store->hasCheckinPlist());
    EXPECT_EQ(checkinItems().size(), 1u);
}

TEST_F(DAVInstanceIDCheckinStoreTest, AReinstallFindsTheCredentialsInTheKeychainWithoutThePlist) {
    ASSERT_TRUE(newStore()->saveCheckinPreferences(checkin("111", "222"), nullptr));
    EXPECT_TRUE(checkin("111", "222").hasValidCheckinInfo()); // stores the locale

    std::filesystem::remove_all(plat::AppHome::path());
    ASSERT_TRUE(plat::AppHome::createFolders());
    plat::sim::Preferences::wipe();
    makeSubDirectory();

    auto store = newStore();
    EXPECT_FALSE(store->hasCheckinPlist());
    EXPECT_FALSE(DVUUserDefaults::standardUserDefaults().objectForKey(kDAVInstanceIDUserDefaultsKeyLocale));
    const auto loaded = store->cachedCheckinPreferences();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->deviceID(), "111");
    EXPECT_EQ(loaded->secretToken(), "222");
    EXPECT_EQ(loaded->lastCheckinTimestampMillis(), 0);
    EXPECT_FALSE(loaded->digest());
}

} // namespace
