/*
 * Tests ProcessInfo, Locale and Mime against the simulated process layer. sim::Process overrides
 * arguments, environment variables and the OS version, and records activities. Virtual::advanceBy
 * moves the clock that systemUptime reads. ProcessInfo::processInfo() returns one shared instance,
 * and Locale results follow the environment values set through sim::Process.
 */
#include "platform/dispatch/Backend.hpp"
#include "platform/dispatch/Clock.hpp"
#include "platform/foundation/Locale.hpp"
#include "platform/foundation/Mime.hpp"
#include "platform/foundation/ProcessInfo.hpp"

#include <gtest/gtest.h>

#include <set>
#include <unistd.h>

using namespace plat;

namespace {

TEST(ProcessInfoTest, ArgumentsAndEnvironmentCanBeInjected) {
    auto& info = ProcessInfo::processInfo();
    EXPECT_FALSE(info.arguments().empty()); // the real command line by default
    // setArguments replaces what arguments() returns. hasArgument matches whole entries only, so
    // "--ho" is not found.
    sim::Process::setArguments({"portal-app", "--home", "/h"});
    EXPECT_EQ(info.arguments(), (std::vector<std::string>{"portal-app", "--home", "/h"}));
    EXPECT_TRUE(info.hasArgument("--home"));
    EXPECT_FALSE(info.hasArgument("--ho"));
    // The program's path is not one of its launch arguments.
    sim::Process::setArguments({"-DAVDebugEnabled"});
    EXPECT_FALSE(info.hasArgument("-DAVDebugEnabled"));

    ::setenv("PLAT_TEST_REAL", "real", 1);
    EXPECT_EQ(info.environmentValue("PLAT_TEST_REAL"), "real");
    // A nullopt overlay entry hides the real variable from both environmentValue and
    // environment(), and a variable may exist only in the overlay. clearEnvironmentOverlay brings
    // the real value back.
    sim::Process::setEnvironment("PLAT_TEST_REAL", std::nullopt);
    sim::Process::setEnvironment("PLAT_TEST_ONLY_OVERLAY", "o");
    EXPECT_EQ(info.environmentValue("PLAT_TEST_REAL"), std::nullopt);
    auto env = info.environment();
    EXPECT_EQ(env.count("PLAT_TEST_REAL"), 0u);
    EXPECT_EQ(env.at("PLAT_TEST_ONLY_OVERLAY"), "o");
    sim::Process::clearEnvironmentOverlay();
    EXPECT_EQ(info.environmentValue("PLAT_TEST_REAL"), "real");
}

TEST(ProcessInfoTest, IdentityAndMachineFacts) {
    auto& info = ProcessInfo::processInfo();
    EXPECT_EQ(info.processIdentifier(), ::getpid());
    info.setProcessName("portal-app");
    EXPECT_EQ(info.processName(), "portal-app");
    std::set<std::string> seen;
    for (int i = 0; i < 20; ++i)
        seen.insert(info.globallyUniqueString());
    // Twenty calls give twenty distinct strings, each containing the process id between hyphens.
    EXPECT_EQ(seen.size(), 20u);
    EXPECT_NE(seen.begin()->find("-" + std::to_string(::getpid()) + "-"), std::string::npos);
    EXPECT_GE(info.processorCount(), 1u);
    EXPECT_GT(info.physicalMemory(), 0u);
    double before = info.systemUptime();
    Virtual::advanceBy(5);
    // systemUptime follows the virtual clock exactly: advancing 5 seconds adds exactly 5.
    EXPECT_DOUBLE_EQ(info.systemUptime(), before + 5);
}

TEST(ProcessInfoTest, OperatingSystemVersionDefaultsTo124AndIsConfigurable) {
    auto& info = ProcessInfo::processInfo();
    EXPECT_EQ(info.operatingSystemVersion(), (OperatingSystemVersion{12, 4, 0}));
    EXPECT_TRUE(info.isOperatingSystemAtLeast({10, 0, 0}));
    EXPECT_TRUE(info.isOperatingSystemAtLeast({12, 4, 0}));
    // The check holds for an equal version and fails when a later component is greater, as 12.4.1
    // is against 12.4.0.
    EXPECT_FALSE(info.isOperatingSystemAtLeast({12, 4, 1}));
    sim::Process::setOperatingSystemVersion(*OperatingSystemVersion::parse("9.3.5"));
    EXPECT_FALSE(info.isOperatingSystemAtLeast({10, 0, 0}));
    EXPECT_EQ(info.operatingSystemVersionString(), "Version 9.3.5");
    // A lone major number parses, with minor and patch set to 0. Empty parts, more than three
    // parts, letters and signs all fail.
    EXPECT_EQ(OperatingSystemVersion::parse("10"), (OperatingSystemVersion{10, 0, 0}));
    for (const char* bad : {"", "1.", ".1", "1.2.3.4", "a.b", "1.-2"})
        EXPECT_FALSE(OperatingSystemVersion::parse(bad)) << bad;
}

TEST(ProcessInfoTest, ActivitiesAreRecorded) {
    auto& info = ProcessInfo::processInfo();
    // The options value is recorded exactly as passed, and endActivity marks the record ended
    // rather than removing it.
    auto token = info.beginActivity(0x00FFFFFF, "upload");
    info.endActivity(token);
    auto activities = sim::Process::activities();
    ASSERT_EQ(activities.size(), 1u);
    EXPECT_EQ(activities[0].options, 0x00FFFFFFu);
    EXPECT_EQ(activities[0].reason, "upload");
    EXPECT_TRUE(activities[0].ended);
}

// Every logged event begins and ends an activity: what is kept is what still runs and a bounded history of
// ended ones, however long the process runs.
TEST(ProcessInfoTest, OnlyRunningActivitiesAndABoundedHistoryAreKept) {
    auto& info = ProcessInfo::processInfo();
    const auto longRunning = info.beginActivity(1, "long");
    for (int i = 0; i < 5000; ++i)
        info.endActivity(info.beginActivity(2, "event"));
    const auto open = info.beginActivity(3, "open");
    auto activities = sim::Process::activities();
    constexpr auto kHistory = sim::Process::kEndedActivityHistory;
    // One long-running activity, 5000 ended events and one open activity leave: the running long
    // one, the last kHistory ended events, and the open one. Tokens are consecutive, so the oldest
    // kept event's token is open - kHistory.
    ASSERT_EQ(activities.size(), kHistory + 2);
    EXPECT_EQ(activities.front().token, longRunning);
    EXPECT_FALSE(activities.front().ended) << "a running activity is kept however many ended after it";
    EXPECT_EQ(activities.back().token, open);
    EXPECT_FALSE(activities.back().ended);
    EXPECT_EQ(activities[1].token, open - kHistory) << "the latest ended ones, in the order they began";
    EXPECT_TRUE(activities[1].ended);
    EXPECT_EQ(activities[1].reason, "event");

    info.endActivity(longRunning);
    info.endActivity(longRunning); // ending twice changes nothing
    info.endActivity(open + 1000); // nor does ending one never begun
    activities = sim::Process::activities();
    // Ending longRunning makes it the newest ended entry and pushes the oldest event out, leaving
    // kHistory ended plus open. The list stays in begin order, so longRunning is still first.
    ASSERT_EQ(activities.size(), kHistory + 1);
    EXPECT_EQ(activities.front().token, longRunning) << "kept as the most recently ended";
    EXPECT_TRUE(activities.front().ended);
    EXPECT_EQ(activities.back().token, open);
}

// LC_ALL overrides LANG, and LANGUAGE adds colon-separated fallbacks. The encoding and the
// @modifier are dropped, and underscore becomes hyphen. Unset, C and POSIX all give en-US, and an
// explicit setPreferredLanguages wins over the environment.
TEST(LocaleTest, PreferredLanguagesFromTheEnvironment) {
    struct Case {
        std::optional<std::string> language, lcAll, lang;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, "de_DE.UTF-8", {"de-DE"}},
        {std::nullopt, "fr_CA.UTF-8@euro", "de_DE.UTF-8", {"fr-CA"}},
        {"pt_BR:en", std::nullopt, "pt_BR.UTF-8", {"pt-BR", "en"}},
        {"pt_BR:en", std::nullopt, "C", {"en-US"}}, // LANGUAGE does not apply under the C locale
        {std::nullopt, std::nullopt, std::nullopt, {"en-US"}},
        {std::nullopt, std::nullopt, "POSIX", {"en-US"}},
    };
    for (const auto& c : cases) {
        sim::Process::setEnvironment("LANGUAGE", c.language);
        sim::Process::setEnvironment("LC_ALL", c.lcAll);
        sim::Process::setEnvironment("LANG", c.lang);
        EXPECT_EQ(Locale::preferredLanguages(), c.expected) << c.lang.value_or("-");
    }
    sim::LocaleSettings::setPreferredLanguages({"ja-JP"});
    EXPECT_EQ(Locale::preferredLanguages(), std::vector<std::string>{"ja-JP"});
}

TEST(LocaleTest, CurrentLocaleAndItsParts) {
    sim::Process::setEnvironment("LC_ALL", std::nullopt);
    sim::Process::setEnvironment("LANG", "de_DE.UTF-8");
    Locale de = Locale::current();
    // identifier keeps the underscore form and drops the encoding, while currencyCode is derived
    // from the country.
    EXPECT_EQ(de.identifier(), "de_DE");
    EXPECT_EQ(de.languageCode(), "de");
    EXPECT_EQ(de.countryCode(), "DE");
    EXPECT_EQ(de.currencyCode(), "EUR");
    sim::Process::setEnvironment("LANG", "C");
    // C maps to en_US_POSIX and an unset LANG to en_US. A language-only locale has no country or
    // currency, and setCurrentIdentifier overrides the environment.
    EXPECT_EQ(Locale::current().identifier(), "en_US_POSIX");
    sim::Process::setEnvironment("LANG", std::nullopt);
    EXPECT_EQ(Locale::current().identifier(), "en_US");
    EXPECT_EQ(Locale("zh_Hans_CN").countryCode(), "CN");
    EXPECT_EQ(Locale("en").countryCode(), std::nullopt);
    EXPECT_EQ(Locale("en").currencyCode(), std::nullopt);
    sim::LocaleSettings::setCurrentIdentifier("ja_JP");
    EXPECT_EQ(Locale::current().currencyCode(), "JPY");
}

TEST(MimeTest, BothDirections) {
    const std::pair<const char*, const char*> table[] = {
        {"json", "application/json"},
        {"png", "image/png"},
        {"JPG", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},
        {"txt", "text/plain"},
        {"html", "text/html"},
        {"xml", "application/xml"},
        {"pdf", "application/pdf"},
        {"zip", "application/zip"},
        {"mp4", "video/mp4"},
        {"mp3", "audio/mpeg"},
        {"wav", "audio/vnd.wave"},
        {"m4a", "audio/x-m4a"},
        {"aiff", "audio/aiff"},
        {"xyz", "application/octet-stream"},
        {"", "application/octet-stream"},
    };
    // typeForExtension ignores case, as "JPG" shows; unknown and empty extensions give
    // application/octet-stream.
    for (const auto& [ext, type] : table)
        EXPECT_EQ(Mime::typeForExtension(ext), type) << ext;
    EXPECT_EQ(Mime::extensionForType("image/jpeg"), "jpeg");
    // extensionForType ignores case and parameters, maps image/jpeg to "jpeg" and audio/x-wav to
    // "wav", and gives nullopt for octet-stream.
    EXPECT_EQ(Mime::extensionForType("Application/JSON; charset=utf-8"), "json");
    EXPECT_EQ(Mime::extensionForType("audio/x-wav"), "wav");
    EXPECT_EQ(Mime::extensionForType("application/octet-stream"), std::nullopt);
}

} // namespace
