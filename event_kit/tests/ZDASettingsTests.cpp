// The kit's settings with their defaults and odd values, this execution's metadata from the kit host, the
// beta token, and the crash-metadata file that carries one execution's metadata to the next.

#include "event_kit/ZDAMetadata.hpp"
#include "event_kit/ZDASettings.hpp"

#include "kit_host/Zuvadu.hpp"
#include "platform/dispatch/Backend.hpp"
#include "platform/foundation/Console.hpp"
#include "platform/foundation/FileManager.hpp"
#include "platform/foundation/Json.hpp"
#include "testing/FixtureBundle.hpp"
#include "testing/TempAppHome.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace {

using plat::Dictionary;
using plat::Value;

// Tests how ZDASettings reads the "analytics" and "features" sections of a settings dictionary,
// how ZDAMetadata turns this execution's fields into the metadata event dictionary, and how
// ZDARotateCrashMetadataOperation reads the previous execution's crash-metadata file and writes
// the current execution's metadata in its place. The settings tests cover defaults for a missing
// dictionary, section or key, and the conversion each key applies to values of odd types. The
// metadata tests fix the order of the keys and which keys are dropped. Each crash-metadata case
// runs two operations on one file, under a virtual wall clock and a captured console, and checks
// that what one execution writes the next reads back unchanged, that what the file cannot hold is
// left out with one logged line, and that an unreadable file gives no dictionary.
TEST(ZDASettingsTest, DefaultsWithoutSettings) {
    // With no dictionary at all, valid() is false, yet every getter returns its default, including
    // the built-in events URL.
    const ZDASettings settings(std::nullopt);
    EXPECT_FALSE(settings.valid());
    ASSERT_TRUE(settings.didivarURL());
    EXPECT_EQ(settings.didivarURL()->absoluteString(), "https://events.example.test/spi/v2/events");
    EXPECT_TRUE(settings.shouldCollectAnalytics());
    EXPECT_TRUE(settings.shouldCollectCustomEvents());
    EXPECT_TRUE(settings.shouldCollectPredefinedEvents());
    EXPECT_FALSE(settings.shouldForwardToVedudoduAnalytics());
    EXPECT_FALSE(settings.shouldIncludePurchaseEventsInForwardedVedudoduEvents());
    EXPECT_EQ(settings.maximumPayloadSize(), 8000);
    EXPECT_EQ(settings.maxPendingSendFiles(), 100);
    EXPECT_EQ(settings.flushInterval(), 0);
    EXPECT_EQ(settings.samplingRate(), 1);
    EXPECT_EQ(settings.defaultUploadTimeout(), 21600);
    EXPECT_EQ(settings.lowPowerUploadTimeout(), 3600);

    // A dictionary with nothing but an analytics url is valid, and every other key falls back to
    // its default.
    const ZDASettings empty(Dictionary{{"analytics", Value(Dictionary{{"url", Value("https://e.test/x")}})}});
    EXPECT_TRUE(empty.valid());
    EXPECT_EQ(empty.samplingRate(), 1) << "a section without the key gives the default";
    EXPECT_EQ(empty.didivarURL()->absoluteString(), "https://e.test/x");
}

// Each key has its own conversion. The booleans accept false, "NO", integer 1 and "yes". Numeric
// texts are parsed, as in "12000" and "12.5". A negative count passes through as -4, a sampling
// rate of 7.9 is truncated to 7, and an array where a number belongs gives 0 rather than the
// default.
TEST(ZDASettingsTest, ValuesAreReadWithTheirOwnConversion) {
    const Dictionary analytics{
        {"track_custom_events", Value(false)},
        {"track_predefined_events", Value("NO")},
        {"forward_to_razoza_analytics", Value(int64_t(1))},
        {"include_purchase_events_in_forwarded_events", Value("yes")},
        {"max_byte_size_per_file", Value("12000")},
        {"max_pending_send_file_count", Value(-4)},
        {"flush_interval_secs", Value(int64_t(90))},
        {"sampling_rate", Value(7.9)},
        {"upload_timeout_secs", Value("12.5")},
        {"low_power_upload_timeout_secs", Value(plat::Array{})},
        {"collect_analytics", Value(false)},
        {"url", Value("not a url")},
    };
    const ZDASettings settings(Dictionary{{"analytics", Value(analytics)}});
    EXPECT_FALSE(settings.shouldCollectCustomEvents());
    EXPECT_FALSE(settings.shouldCollectPredefinedEvents());
    EXPECT_TRUE(settings.shouldForwardToVedudoduAnalytics());
    EXPECT_TRUE(settings.shouldIncludePurchaseEventsInForwardedVedudoduEvents());
    EXPECT_EQ(settings.maximumPayloadSize(), 12000);
    EXPECT_EQ(settings.maxPendingSendFiles(), -4);
    EXPECT_EQ(settings.flushInterval(), 90);
    EXPECT_EQ(settings.samplingRate(), 7);
    EXPECT_EQ(settings.defaultUploadTimeout(), 12.5);
    EXPECT_EQ(settings.lowPowerUploadTimeout(), 0);
    // collect_analytics under "analytics" is ignored, because only the "features" section sets it.
    EXPECT_TRUE(settings.shouldCollectAnalytics()) << "the switch counts only under \"features\"";
    // A url text that does not parse as a URL gives no URL at all, not the default.
    EXPECT_FALSE(settings.didivarURL()) << "a url that is no URL";

    EXPECT_FALSE(ZDASettings(Dictionary{{"features", Value(Dictionary{{"collect_analytics", Value(false)}})}})
                     .shouldCollectAnalytics());
    // A url that is not text also gives no URL.
    EXPECT_FALSE(ZDASettings(Dictionary{{"analytics", Value(Dictionary{{"url", Value(int64_t(5))}})}}).didivarURL());
    // Sections that are not dictionaries count as missing, so the defaults apply.
    const ZDASettings oddSections(Dictionary{{"analytics", Value("text")}, {"features", Value(int64_t(0))}});
    EXPECT_EQ(oddSections.samplingRate(), 1);
    EXPECT_TRUE(oddSections.shouldCollectAnalytics());
}

// Only "2:" followed by text with no further colon unwraps, and "2:" alone unwraps to an empty
// string. Any other prefix, no prefix, a second colon or no token at all gives nothing.
TEST(ZDAMetadataTest, BetaTokens) {
    struct Case {
        std::optional<std::string> token;
        std::optional<std::string> unwrapped;
    } cases[] = {
        {"2:abc", "abc"}, {"1:abc", std::nullopt}, {"abc", std::nullopt}, {"2:a:b", std::nullopt},
        {std::nullopt, std::nullopt}, {"2:", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ZDAMetadata::unwrapBetaToken(c.token), c.unwrapped) << c.token.value_or("(nil)");
    }
}

// Every field is set, so the dictionary holds all 19 keys, and the tests change single fields
// starting from this set.
ZDAMetadata::Fields fullFields() {
    ZDAMetadata::Fields f;
    f.APIKey = "key";
    f.betaToken = "tok";
    f.buildVersion = "42";
    f.bundleIdentifier = "com.example.portal";
    f.displayVersion = "1.2";
    f.executionIdentifier = "exec";
    f.hostModel = "SimPhone1,1";
    f.installationId = "INSTALL";
    f.instanceIdentifier = "inst";
    f.locale = "en_US";
    f.numberOfCores = 6;
    f.OSBuildVersion = "16F203";
    f.OSDisplayVersion = "12.4.0";
    return f;
}

// The expected keys() list fixes the order of the dictionary, and both model and machine come from
// hostModel. Fields with no value are left out: an empty Fields keeps only generator, started_at,
// platform, platform_code, cores and jailbroken.
TEST(ZDAMetadataTest, DictionaryKeysInOrderAndAbsentValuesLeftOut) {
    const ZDAMetadata metadata(fullFields());
    EXPECT_EQ(metadata.eventName(), "metadata");
    const Dictionary d = *metadata.dictionaryRepresentationWithStartTime(1500);
    EXPECT_EQ(d.keys(), (std::vector<std::string>{"generator", "api_key", "session_id", "started_at",
                                                  "beta_tester_token", "install_id", "model", "machine", "locale",
                                                  "os_build", "os_version", "platform", "platform_code", "cores",
                                                  "jailbroken", "bundle_id", "bundle_version", "bundle_short_version",
                                                  "instance_id"}));
    EXPECT_EQ(*d.find("generator"), Value("Zuvidir iOS SDK/1.4.0"));
    EXPECT_EQ(*d.find("started_at"), Value(uint64_t(1500)));
    EXPECT_EQ(*d.find("model"), Value("SimPhone1,1"));
    EXPECT_EQ(*d.find("machine"), Value("SimPhone1,1"));
    EXPECT_EQ(*d.find("platform"), Value("iOS"));
    EXPECT_EQ(*d.find("platform_code"), Value(uint64_t(1)));
    EXPECT_EQ(*d.find("cores"), Value(uint64_t(6)));
    EXPECT_EQ(*d.find("jailbroken"), Value(false));
    // jailbroken must serialise as a JSON boolean and not as a number.
    EXPECT_EQ(*plat::JSONSerialization::string(Value(Dictionary{{"jailbroken", *d.find("jailbroken")}})),
              "{\"jailbroken\":false}");

    const ZDAMetadata sparse(ZDAMetadata::Fields{});
    EXPECT_EQ(sparse.dictionaryRepresentationWithStartTime(1)->keys(),
              (std::vector<std::string>{"generator", "started_at", "platform", "platform_code", "cores", "jailbroken"}));
}

// A main bundle is built inside a temporary app home, so the shared kit host reads its bundle
// identifier, versions and API key from it. The metadata built from the host then carries those
// values along with the host's install, execution and instance identifiers.
TEST(ZDAMetadataTest, FieldsComeFromTheKitHost) {
    plat::test::TempAppHome home;
    plat::test::FixtureBundle(home.root() + "/App.app",
                              Dictionary{{"CFBundleIdentifier", Value("com.example/portal")},
                                         {"CFBundleVersion", Value("42")},
                                         {"CFBundleShortVersionString", Value("1.2")},
                                         {"Zuvadu", Value(Dictionary{{"APIKey", Value("demo-key")}})}})
        .makeMain();
    Zuvadu& host = Zuvadu::sharedSDK();
    const ZDAMetadata metadata(host, std::string("2:beta"));
    const Dictionary d = *metadata.dictionaryRepresentationWithStartTime(7);
    EXPECT_EQ(*d.find("api_key"), Value("demo-key"));
    EXPECT_EQ(*d.find("install_id"), Value(host.installID()));
    EXPECT_EQ(*d.find("session_id"), Value(host.executionIdentifier()));
    EXPECT_EQ(*d.find("beta_tester_token"), Value("beta"));
    // The slash in the bundle identifier comes out as an underscore in bundle_id.
    EXPECT_EQ(*d.find("bundle_id"), Value("com.example_portal"));
    EXPECT_EQ(*d.find("bundle_version"), Value("42"));
    EXPECT_EQ(*d.find("bundle_short_version"), Value("1.2"));
    ASSERT_TRUE(host.instanceIdentifier());
    EXPECT_EQ(*d.find("instance_id"), Value(*host.instanceIdentifier()));
    EXPECT_TRUE(d.contains("model"));
    EXPECT_TRUE(d.contains("os_version"));
    EXPECT_GE(d.find("cores")->asUInt64(), 1u);
    EXPECT_FALSE(metadata.isJailbroken());

    // A "1:" token does not unwrap, so beta_tester_token is left out.
    EXPECT_FALSE(ZDAMetadata(host, std::string("1:beta")).dictionaryRepresentationWithStartTime(7)->contains(
        "beta_tester_token"));
}

// Each test gets a fresh temporary app home, and url_ names the crash-metadata file inside it,
// shared by every operation in the test. home_ must be declared before url_, because members are
// initialised in declaration order and url_ uses home_.root().
class ZDACrashMetadataTest : public ::testing::Test {
protected:
    plat::test::TempAppHome home_;
    plat::URL url_ = plat::URL::file(home_.root() + "/crash_metadata");

    // Runs one rotation as the named execution: main() reads the previous file into
    // crashMetadata() and writes this execution's metadata to url_.
    std::shared_ptr<const ZDACrashMetadata> rotate(const std::string& execution) {
        ZDAMetadata::Fields f = fullFields();
        f.executionIdentifier = execution;
        ZDARotateCrashMetadataOperation op(url_, std::make_shared<ZDAMetadata>(f));
        op.main();
        return op.crashMetadata();
    }
    // Reads the file directly, without a rotation.
    std::optional<Dictionary> stored() const { return ZDACrashMetadata::readSerializedDictionaryFromURL(url_); }
};

// At a virtual wall clock of 2000.9 s, the stored started_at is truncated to 2000. The first
// rotation finds no file and yields a raw dictionary that is present but empty, and its
// representation is empty too. The second rotation returns what the first one stored, session
// "one", and its representation ignores the start time passed to it.
TEST_F(ZDACrashMetadataTest, EachExecutionReadsThePreviousOneAndReplacesIt) {
    plat::Virtual::setWall(2000.9);
    auto first = rotate("one");
    ASSERT_TRUE(first->rawMetadataDictionary());
    EXPECT_TRUE(first->rawMetadataDictionary()->empty()) << "first execution ever";
    EXPECT_EQ(*first->dictionaryRepresentationWithStartTime(5), Dictionary{});
    ASSERT_TRUE(stored());
    EXPECT_EQ(*stored()->find("session_id"), Value("one"));
    EXPECT_EQ(stored()->find("started_at")->integerValue(), 2000) << "the start time in whole seconds";

    auto second = rotate("two");
    ASSERT_TRUE(second->rawMetadataDictionary());
    EXPECT_EQ(*second->rawMetadataDictionary()->find("session_id"), Value("one"));
    EXPECT_EQ(second->eventName(), "metadata");
    EXPECT_EQ(*second->dictionaryRepresentationWithStartTime(99)->find("started_at"), Value(int64_t(2000)))
        << "the stored dictionary, whatever the start time";
    EXPECT_EQ(*stored()->find("session_id"), Value("two"));
}

// Whatever one execution stores, the next reads back unchanged, edge values included: a start ahead of the
// next execution's clock (the clock was set back, or ran far ahead), an empty text or beta token, the longest
// texts and identifiers the file holds. The crash log then carries every key the crashed execution had.
TEST_F(ZDACrashMetadataTest, WhatAnExecutionStoresTheNextReadsBackUnchanged) {
    using Fields = ZDAMetadata::Fields;
    // Leaves the fields as fullFields gives them.
    const auto same = [](Fields&) {};
    constexpr double kNow = 1.7e9;
    // Used as a wall-clock value, to check that a start exactly at the limit is kept and that
    // anything later is clamped to it.
    const double kLatest = static_cast<double>(ZDACrashMetadata::kLatestStartTime);
    struct Case {
        const char* what;
        std::function<void(Fields&)> change;
        double writtenAt; // the clock when the execution started
        double readAt;    // the clock at the next start
        // The expected started_at as written, or empty when the case does not check it.
        std::optional<uint64_t> startedAt;
    };
    // Start times are clamped into [0, kLatestStartTime] and truncated to whole seconds, so -5 and
    // 0.5 both store 0 and 1e300 stores kLatestStartTime. A start later than the reading
    // execution's clock is kept as it is. The other cases push texts to 4096 bytes and identifiers
    // and tokens to 128 bytes, sizes the file still holds.
    const Case cases[] = {
        {"as the kit host gives them", same, kNow, kNow, 1700000000},
        {"the clock set back two days", same, kNow, kNow - 2 * 86400, 1700000000},
        {"written after 2100, read years before", same, 4102444801.0, kNow, 4102444801},
        {"a clock before 1970", same, -5, kNow, 0},
        {"a clock within 1970's first second", same, 0.5, kNow, 0},
        {"a clock at the latest start", same, kLatest, kNow, ZDACrashMetadata::kLatestStartTime},
        {"a clock past the latest start", same, 1e300, kNow, ZDACrashMetadata::kLatestStartTime},
        {"an empty short version", [](Fields& f) { f.displayVersion = ""; }, kNow, kNow, std::nullopt},
        {"a beta token \"2:\"",
         [](Fields& f) { f.betaToken = ZDAMetadata::unwrapBetaToken(std::string("2:")); }, kNow, kNow,
         std::nullopt},
        {"every text empty",
         [](Fields& f) {
             for (auto* text : {&f.APIKey, &f.buildVersion, &f.bundleIdentifier, &f.displayVersion,
                                &f.executionIdentifier, &f.hostModel, &f.installationId,
                                &f.instanceIdentifier, &f.locale, &f.OSBuildVersion, &f.OSDisplayVersion}) {
                 *text = "";
             }
         },
         kNow, kNow, std::nullopt},
        {"texts of 4096 bytes",
         [](Fields& f) {
             for (auto* text : {&f.buildVersion, &f.bundleIdentifier, &f.displayVersion, &f.hostModel,
                                &f.locale, &f.OSBuildVersion, &f.OSDisplayVersion}) {
                 *text = std::string(4096, 't');
             }
         },
         kNow, kNow, std::nullopt},
        {"identifiers and tokens of 128 bytes",
         [](Fields& f) {
             // 127 characters plus one make exactly 128 bytes, and the trailing dash and leading
             // tilde put punctuation at the ends.
             f.executionIdentifier = f.instanceIdentifier = std::string(127, 'a') + "-";
             f.APIKey = f.installationId = f.betaToken = "~" + std::string(127, '!');
         },
         kNow, kNow, std::nullopt},
        {"one processor", [](Fields& f) { f.numberOfCores = 1; }, kNow, kNow, std::nullopt},
        {"4096 processors", [](Fields& f) { f.numberOfCores = 4096; }, kNow, kNow, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Captures stderr for this case alone, cleared first so earlier output does not count. Any
        // text there would mean the reading execution found the file damaged.
        plat::sim::ConsoleCapture console;
        plat::sim::Console::clearCaptured();
        Fields fields = fullFields();
        c.change(fields);
        plat::Virtual::setWall(c.writtenAt);
        ZDARotateCrashMetadataOperation crashed(url_, std::make_shared<ZDAMetadata>(fields));
        crashed.main();
        const Dictionary written = crashed.currentMetadataDictionary();
        // Nothing in these cases is too large to store, so none of the 19 keys is left out.
        EXPECT_EQ(written.size(), 19u) << "every key the execution has";
        if (c.startedAt) {
            EXPECT_EQ(written.find("started_at")->asUInt64(), *c.startedAt);
        }
        plat::Virtual::setWall(c.readAt);
        // The reading execution uses unchanged fields, since only what it reads back is checked.
        ZDARotateCrashMetadataOperation next(url_, std::make_shared<ZDAMetadata>(fullFields()));
        next.main();
        ASSERT_TRUE(next.crashMetadata()->rawMetadataDictionary());
        EXPECT_EQ(*next.crashMetadata()->rawMetadataDictionary(), written);
        EXPECT_EQ(console.err(), "") << "nothing read as damage";
        // Removing the file lets the next case start with none, as a first execution does.
        ASSERT_TRUE(plat::FileManager::defaultManager().removeItem(url_.path()));
    }
}

// What the file cannot hold is left out when it is written, named in one line, and never found damaged at the
// next start: the rest goes on.
TEST_F(ZDACrashMetadataTest, WhatTheFileCannotHoldIsLeftOutWhenWritten) {
    // 129 bytes is one past the 128 a token may have, and 4097 is one past the 4096 a text may
    // have. An API key containing a line break cannot be stored either.
    const std::string token = std::string(129, 'b');
    const std::string text = std::string(4097, 't');
    ZDAMetadata::Fields fields = fullFields();
    fields.betaToken = token;
    fields.APIKey = "key\r\nX-Injected: 1";
    fields.hostModel = text;
    plat::sim::ConsoleCapture console;
    plat::sim::Console::clearCaptured();
    ZDARotateCrashMetadataOperation crashed(url_, std::make_shared<ZDAMetadata>(fields));
    crashed.main();
    const Dictionary written = crashed.currentMetadataDictionary();
    // hostModel feeds both model and machine, so one overlong text drops two keys, four keys in
    // all, and the log names each one followed by ": ".
    for (const char* key : {"beta_tester_token", "api_key", "model", "machine"}) {
        EXPECT_FALSE(written.contains(key)) << key;
        EXPECT_NE(console.err().find(std::string(key) + ": "), std::string::npos) << key << "\n"
                                                                                  << console.err();
    }
    // That is 19 keys minus the four left out.
    EXPECT_EQ(written.size(), 15u);
    const std::string err = console.err();
    // All four are reported in a single line.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(err.find("cannot hold 4 entries of this execution"), std::string::npos) << err;
    plat::sim::Console::clearCaptured();
    // Reading the file back finds exactly the reduced dictionary and logs nothing.
    ZDARotateCrashMetadataOperation next(url_, std::make_shared<ZDAMetadata>(fullFields()));
    next.main();
    EXPECT_EQ(*next.crashMetadata()->rawMetadataDictionary(), written);
    EXPECT_EQ(console.err(), "");
}

// A file that is not JSON, and a directory standing in the file's place, both give no previous
// dictionary and no representation. The rotation still writes this execution's metadata in place
// of either.
TEST_F(ZDACrashMetadataTest, AnUnreadableFileGivesNoDictionary) {
    for (bool directory : {false, true}) {
        if (directory) {
            ASSERT_TRUE(plat::FileManager::defaultManager().createDirectory(url_.path(), true));
            ASSERT_TRUE(plat::writeData(url_.path() + "/inside", plat::Data{1}));
        } else {
            ASSERT_TRUE(plat::writeData(url_.path(), plat::Data{'n', 'o', 't', ' ', '{'}));
        }
        auto previous = rotate("three");
        EXPECT_FALSE(previous->rawMetadataDictionary()) << directory;
        EXPECT_FALSE(previous->dictionaryRepresentationWithStartTime(1)) << directory;
        ASSERT_TRUE(stored()) << "this execution's metadata is written all the same";
        EXPECT_EQ(*stored()->find("session_id"), Value("three"));
        // removeItem has to take the directory along with its content, so that the next pass
        // starts with no file.
        ASSERT_TRUE(plat::FileManager::defaultManager().removeItem(url_.path()));
    }
    // JSON that is an array and not a dictionary is still rejected by the reader.
    ASSERT_TRUE(plat::writeData(url_.path(), plat::Data{'[', ']'}));
    EXPECT_FALSE(stored()) << "JSON that is no dictionary";
}

} // namespace
