// Report objects over fixture report folders, and keys recorded into an earlier report's own files.

#include "crash/VZRReport.hpp"

#include "crash/capture/VZRFile.hpp"
#include "crash/capture/tests/CrashContextFixture.hpp"

#include "platform/dispatch/Backend.hpp"
#include "platform/dispatch/Clock.hpp"
#include "platform/foundation/Console.hpp"
#include "platform/foundation/FileManager.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

// One record file: sections of string or unsigned fields, one line each.
struct FixtureSection {
    std::string name;
    std::vector<std::pair<std::string, std::string>> strings;
    std::vector<std::pair<std::string, uint64_t>> numbers;
};

void writeRecordFile(const std::string& path, const std::vector<FixtureSection>& sections) {
    VZRFile f;
    ASSERT_TRUE(VZRFileInitWithPath(&f, path.c_str(), false));
    for (const FixtureSection& s : sections) {
        VZRFileBeginSection(&f, s.name.c_str());
        VZRFileBeginObject(&f);
        for (const auto& [k, v] : s.strings)
            VZRFileWriteStringField(&f, k.c_str(), v.c_str());
        for (const auto& [k, v] : s.numbers)
            VZRFileWriteUnsignedField(&f, k.c_str(), v);
        VZRFileEndObject(&f);
        VZRFileEndSection(&f);
    }
    VZRFileClose(&f);
}

void writeMetadata(const std::string& dir) {
    writeRecordFile(dir + "/metadata.vzrrecord",
                    {{"identity", {{"api_key", "K"}, {"session_id", "S1"}}, {{"started_at", 1700000000}}},
                     {"host", {{"os_build_version", "19F77"}, {"os_display_version", "12.4.0"}}, {}},
                     {"application", {{"build_version", "77"}, {"display_version", "2.1"}}, {}}});
}

struct ReportCase {
    const char* name;
    bool metadata;
    std::vector<const char*> crashFiles; // each with its section named after the file and "time"
    bool errors;
    bool exists;
    bool submit;
    bool crash;
    std::optional<double> crashedOn;
    const char* identifier;
};

TEST(InternalReportTest, FixtureFoldersAnswerAsTheirFilesSay) {
    plat::test::TempAppHome home;
    plat::sim::ConsoleCapture console;
    const std::vector<ReportCase> cases{
        {"metadata-only", true, {}, false, true, false, false, std::nullopt, "S1"},
        {"errors", true, {}, true, true, true, false, std::nullopt, "S1"},
        {"mach-and-signal", true, {"mach_exception", "signal"}, false, true, true, true, 1001, "S1"},
        {"signal-only", true, {"signal"}, false, true, true, true, 1002, "S1"},
        // Only the terminate handler's record: its time is the crash date.
        {"exception-only", true, {"exception"}, false, true, true, true, 1000, "S1"},
        // The crash came before the metadata was written: the folder's name stands in.
        {"E-no-metadata", false, {"signal"}, false, true, true, true, 1002, "E-no-metadata"},
        {"nothing", false, {}, false, false, false, false, std::nullopt, nullptr},
    };
    for (const ReportCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = home.root() + "/" + c.name;
        ASSERT_TRUE(plat::FileManager::defaultManager().createDirectory(dir, true));
        if (c.metadata)
            writeMetadata(dir);
        uint64_t time = 1000;
        for (const char* section : {"exception", "mach_exception", "signal"}) {
            for (const char* wanted : c.crashFiles) {
                if (std::strcmp(section, wanted) == 0)
                    writeRecordFile(dir + "/" + section + ".vzrrecord", {{section, {}, {{"time", time}}}});
            }
            ++time;
        }
        if (c.errors)
            writeRecordFile(dir + "/errors_a.vzrrecord", {{"error", {}, {{"time", 5}}}});
        plat::sim::Console::clearCaptured();
        const auto report = VZRInternalReport::reportWithPath(dir);
        ASSERT_EQ(report != nullptr, c.exists);
        EXPECT_EQ(console.nslog().find("[Vuzidorazav:Crash] Unable to read identifier at path " + dir) !=
                      std::string::npos,
                  !c.metadata);
        if (!report)
            continue;
        EXPECT_EQ(report->identifier(), c.identifier);
        EXPECT_EQ(report->needsToBeSubmitted(), c.submit);
        EXPECT_EQ(report->isCrash(), c.crash);
        const auto date = report->crashedOnDate();
        EXPECT_EQ(date.has_value(), c.crashedOn.has_value());
        if (date && c.crashedOn) {
            EXPECT_EQ(date->timeIntervalSince1970(), *c.crashedOn);
        }
        if (c.metadata) {
            EXPECT_EQ(report->APIKey(), "K");
            EXPECT_EQ(report->OSVersion(), "12.4.0");
            EXPECT_EQ(report->OSBuildVersion(), "19F77");
            EXPECT_EQ(report->bundleVersion(), "77");
            EXPECT_EQ(report->bundleShortVersionString(), "2.1");
            EXPECT_EQ(report->dateCreated()->timeIntervalSince1970(), 1700000000.0);
        }
        VZRReport view(report, true);
        EXPECT_EQ(view.identifier(), c.identifier);
        EXPECT_EQ(view.isCrash(), c.crash);
    }
}

// Values of the right type that no launch of this device wrote: a crash time that is negative, a fraction,
// text, or past the latest time a record holds is no crash time (the run's start stands in), and a session id
// that is empty, too long, of another alphabet or no text leaves the folder's own name as the report's
// identifier. A time ahead of this launch's clock is the crash's all the same: the clock may have been set
// back.
TEST(InternalReportTest, ImpossibleTimesAndIdentifiersAreReadAsNone) {
    plat::test::TempAppHome home;
    plat::sim::ConsoleCapture console;
    const double now = plat::Clock::now();
    const std::string latest = std::to_string(kVZRFileLatestTime);
    const std::string pastLatest = std::to_string(kVZRFileLatestTime + 1);
    const std::string yearsAhead = std::to_string(static_cast<long long>(now) + 2 * 366 * 86400);
    struct TimeCase {
        std::string time; // the JSON text of the "time" field
        std::optional<double> read;
    };
    const TimeCase times[] = {
        {"1700000100", 1700000100.0},
        {"0", std::nullopt},
        {"-5", std::nullopt},
        {"2147483648", 2147483648.0},
        {"4102444800", 4102444800.0}, // 2100
        {yearsAhead, std::stod(yearsAhead)},
        {latest, static_cast<double>(kVZRFileLatestTime)},
        {pastLatest, std::nullopt},
        {"9223372036854775807", std::nullopt},
        {"18446744073709551615", std::nullopt},
        {"1700000100.5", std::nullopt},
        {"\"1700000100\"", std::nullopt},
    };
    int index = 0;
    for (const TimeCase& c : times) {
        SCOPED_TRACE(c.time);
        const std::string dir = home.root() + "/time-" + std::to_string(index++);
        ASSERT_TRUE(plat::FileManager::defaultManager().createDirectory(dir, true));
        writeMetadata(dir);
        std::ofstream(dir + "/signal.vzrrecord") << "{\"signal\":{\"number\":11,\"time\":" << c.time << "}}\n";
        const auto report = VZRInternalReport::reportWithPath(dir);
        ASSERT_TRUE(report);
        const auto date = report->crashedOnDate();
        ASSERT_EQ(date.has_value(), c.read.has_value());
        if (date) {
            EXPECT_EQ(date->timeIntervalSince1970(), *c.read);
        }
        const std::string started = dir + "/started";
        ASSERT_TRUE(plat::FileManager::defaultManager().createDirectory(started, true));
        std::ofstream(started + "/metadata.vzrrecord")
            << "{\"identity\":{\"session_id\":\"S1\",\"started_at\":" << c.time << "}}\n";
        const auto startedReport = VZRInternalReport::reportWithPath(started);
        ASSERT_TRUE(startedReport);
        EXPECT_EQ(startedReport->dateCreated().has_value(), c.read.has_value());
    }

    struct IdCase {
        const char* sessionId; // the JSON text of "session_id"
        const char* identifier;
    };
    const std::string longId = "\"" + std::string(129, 'a') + "\"";
    const std::string longestId = std::string(128, 'a');
    const IdCase ids[] = {
        {"\"E-1_a.b\"", "E-1_a.b"}, {"\"\"", "F"}, {longId.c_str(), "F"}, {"\"a/b\"", "F"},
        {"\".hidden\"", "F"},     {"\"a b\"", "F"}, {"123", "F"},       {"\"\\u00e9\"", "F"},
    };
    index = 0;
    for (const IdCase& c : ids) {
        SCOPED_TRACE(c.sessionId);
        const std::string dir = home.root() + "/id-" + std::to_string(index++) + "/F";
        ASSERT_TRUE(plat::FileManager::defaultManager().createDirectory(dir, true));
        std::ofstream(dir + "/metadata.vzrrecord") << "{\"identity\":{\"session_id\":" << c.sessionId << "}}\n";
        std::ofstream(dir + "/signal.vzrrecord") << "{\"signal\":{\"number\":11,\"time\":1700000100}}\n";
        const auto read = VZRInternalReport::reportWithPath(dir);
        ASSERT_TRUE(read);
        EXPECT_EQ(read->identifier(), c.identifier);
    }
    const std::string longest = home.root() + "/id-longest/F";
    ASSERT_TRUE(plat::FileManager::defaultManager().createDirectory(longest, true));
    std::ofstream(longest + "/metadata.vzrrecord") << "{\"identity\":{\"session_id\":\"" << longestId << "\"}}\n";
    ASSERT_TRUE(VZRInternalReport::reportWithPath(longest));
    EXPECT_EQ(VZRInternalReport::reportWithPath(longest)->identifier(), longestId);
}

// Whatever clock a launch had, the time its records hold reads back at the next launch as written, whatever
// that launch's clock: a clock before 1970 is held at 0 (no time), one past the latest time a record holds at
// that time.
// Only an identity that names no install ID, as a launch records it while the kit host cannot read the ID
// yet, is given one, and only one that can stand in the record's text as it is; every other byte stays.
TEST(InternalReportTest, OnlyAMetadataIdentityWithoutAnInstallIDIsGivenOne) {
    const std::string id = "0F2C3A4B-5D6E-4F70-8192-A3B4C5D6E7F8";
    const std::string rest = "{\"host\":{\"install_id\":null}}\n";
    const struct {
        const char* name;
        std::string identity;
        std::string installID;
        bool filled;
    } cases[] = {
        {"null", "{\"identity\":{\"session_id\":\"S\",\"install_id\":null,\"beta_token\":null}}\n", id, true},
        {"empty", "{\"identity\":{\"install_id\":\"\"}}\n", id, true},
        {"its own", "{\"identity\":{\"install_id\":\"X-1\"}}\n", id, false},
        {"no such key", "{\"identity\":{\"session_id\":\"S\"}}\n", id, false},
        {"another section first", "{\"host\":{\"install_id\":null}}\n", id, false},
        {"cut short", "{\"identity\":{\"install_id\":null,\"b\n", id, false},
        {"the key inside a value", "{\"identity\":{\"api_key\":\"\\\"install_id\\\":null\"}}\n", id, false},
        {"an ID that would need escaping", "{\"identity\":{\"install_id\":null}}\n", "A\"B", false},
        {"no ID", "{\"identity\":{\"install_id\":null}}\n", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = c.identity + rest;
        const plat::Data out =
            VZRInternalReport::metadataWithInstallID(plat::Data(text.begin(), text.end()), c.installID);
        std::string expected = text;
        if (c.filled) {
            const size_t at = expected.find("\"install_id\":");
            const size_t end = expected.find_first_of(",}", at);
            expected.replace(at, end - at, "\"install_id\":\"" + c.installID + "\"");
        }
        EXPECT_EQ(std::string(out.begin(), out.end()), expected);
    }
}

TEST(InternalReportTest, EveryTimeARecordWriterHoldsReadsBackAsWritten) {
    plat::test::TempAppHome home;
    const double latest = static_cast<double>(kVZRFileLatestTime);
    struct Case {
        double clock; // when the launch crashed
        std::optional<double> read;
    };
    const Case cases[] = {
        {-5, std::nullopt},         {0.5, std::nullopt},      {1, 1.0},
        {1700000100.9, 1700000100}, {4102444800, 4102444800}, {latest, latest},
        {latest + 10, latest},      {1e300, latest},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.clock);
        const std::string dir = home.root() + "/written-" + std::to_string(index++);
        ASSERT_TRUE(plat::FileManager::defaultManager().createDirectory(dir, true));
        writeMetadata(dir);
        writeRecordFile(dir + "/signal.vzrrecord", {{"signal", {}, {{"time", VZRFileTime(c.clock)}}}});
        for (const double readAt : {1700000000.0, 1000.0}) {
            plat::Virtual::setWall(readAt); // the next launch's clock, set back or not
            const auto report = VZRInternalReport::reportWithPath(dir);
            ASSERT_TRUE(report);
            const auto date = report->crashedOnDate();
            ASSERT_EQ(date.has_value(), c.read.has_value()) << readAt;
            if (date) {
                EXPECT_EQ(date->timeIntervalSince1970(), *c.read) << readAt;
            }
        }
    }
}

class ReportKeysTest : public crashtest::CrashContextTest {};

TEST_F(ReportKeysTest, KeysLandInTheEarlierReportsOwnFilesUnlessPrefetched) {
    ASSERT_TRUE(initialize());
    const std::string earlier = home.root() + "/earlier";
    ASSERT_TRUE(plat::FileManager::defaultManager().createDirectory(earlier, true));
    writeMetadata(earlier);
    auto internal = VZRInternalReport::reportWithPath(earlier);
    ASSERT_TRUE(internal);

    VZRReport prefetched(internal, true);
    EXPECT_FALSE(prefetched.canRecordNewValues());
    prefetched.setObjectValue(plat::Value("v"), "k");
    EXPECT_FALSE(crashtest::exists(earlier + "/user_incremental_kv.vzrrecord"));

    VZRReport open(internal);
    ASSERT_TRUE(open.canRecordNewValues());
    open.setObjectValue(plat::Value("v"), "k");
    open.setObjectValue(plat::Value("w"), "other");
    open.setUserEmail("a@example.test");
    EXPECT_EQ(VZRReport(internal).customKeys(), (plat::Dictionary{{"k", plat::Value("v")}, {"other", plat::Value("w")}}));
    EXPECT_TRUE(crashtest::exists(earlier + "/internal_incremental_kv.vzrrecord"));
    EXPECT_FALSE(crashtest::exists(path("user_incremental_kv.vzrrecord"))); // not the running report's
    open.setObjectValue(std::nullopt, "k");
    EXPECT_EQ(VZRReport(internal).customKeys(), (plat::Dictionary{{"other", plat::Value("w")}}));
    EXPECT_EQ(open.userEmail(), std::nullopt);
}

} // namespace
