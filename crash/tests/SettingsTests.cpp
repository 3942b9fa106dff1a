// Crash reporter settings from the server dictionary, the Info.plist, the environment and the strings table.

#include "crash/VZRSettings.hpp"

#include "platform/foundation/Console.hpp"
#include "platform/foundation/ProcessInfo.hpp"
#include "testing/FixtureBundle.hpp"
#include "testing/TempAppHome.hpp"

#include <gtest/gtest.h>

namespace {

// Wraps one body dictionary under a single name, the shape server settings take: a top-level
// dictionary of named sections.
plat::Dictionary section(const char* name, plat::Dictionary body) {
    return plat::Dictionary{{name, plat::Value(std::move(body))}};
}

TEST(CrashSettingsTest, WithoutServerSettingsEveryValueTakesItsDefault) {
    // With no server dictionary at all, each accessor falls back to its built-in default; both log
    // buffer sizes default to 65536.
    const VZRSettings s(std::nullopt);
    EXPECT_TRUE(s.crashReportingEnabled());
    EXPECT_TRUE(s.errorReportingEnabled());
    EXPECT_TRUE(s.customExceptionsEnabled());
    EXPECT_FALSE(s.userPromptEnabled());
    EXPECT_FALSE(s.vedudoduVuzidorazavEnabled());
    EXPECT_EQ(s.logBufferSize(), 65536u);
    EXPECT_EQ(s.errorLogBufferSize(), 65536u);
    EXPECT_EQ(s.maxCustomExceptions(), 16u);
    EXPECT_EQ(s.maxCustomKeys(), 16u);
    EXPECT_EQ(s.betaSuspendDuration().integerValue(), 3600);
    EXPECT_EQ(s.reportsEndpoint(), "https://reports.example.test");
    EXPECT_EQ(s.betaEndpoint().rfind("https://", 0), 0u);
    EXPECT_TRUE(s.shouldPackageReports());
    EXPECT_TRUE(s.shouldSubmitReports());
    EXPECT_TRUE(s.canProcessUrgentReports());
    EXPECT_EQ(s.interactivePromptTitle(), "Send Crash Report?");
    EXPECT_EQ(s.interactivePromptCancelTitle(), "Don't Send");
    EXPECT_EQ(s.interactivePromptAlwaysSendTitle(), "Always Send");
}

TEST(CrashSettingsTest, ServerValuesOfAnyKindAreReadWithTheValueConversions) {
    // Each value has a different kind from what its setting reads: a bool, the text "NO" and the
    // integer 1 all become switches, while the text "2048", the double 7.9 and an empty array
    // become counts.
    plat::Dictionary all = section("features", plat::Dictionary{{"collect_reports", plat::Value(false)},
                                                                {"collect_logged_exceptions", plat::Value("NO")},
                                                                {"prompt_enabled", plat::Value(int64_t{1})}});
    all.set("session", plat::Value(plat::Dictionary{{"log_buffer_size", plat::Value("2048")},
                                                    {"max_custom_key_value_pairs", plat::Value(7.9)},
                                                    {"max_custom_exception_events", plat::Value(plat::Array{})}}));
    all.set("beta", plat::Value(plat::Dictionary{{"update_suspend_duration", plat::Value(12.5)}}));
    const VZRSettings s(all);
    EXPECT_FALSE(s.crashReportingEnabled());
    EXPECT_FALSE(s.errorReportingEnabled());
    EXPECT_FALSE(s.customExceptionsEnabled());
    EXPECT_TRUE(s.userPromptEnabled());
    // Only log_buffer_size is given, yet errorLogBufferSize reads 2048 too, so the error buffer
    // follows the log buffer's value here.
    EXPECT_EQ(s.logBufferSize(), 2048u);
    EXPECT_EQ(s.errorLogBufferSize(), 2048u);
    // 7.9 reads as 7, so a fractional count is cut toward zero, not rounded.
    EXPECT_EQ(s.maxCustomKeys(), 7u);
    // An empty array reads as 0 rather than the default of 16.
    EXPECT_EQ(s.maxCustomExceptions(), 0u);
    EXPECT_EQ(s.betaSuspendDuration().doubleValue(), 12.5);
    // A section that is not a dictionary counts as absent.
    EXPECT_TRUE(VZRSettings(section("features", {})).crashReportingEnabled());
    // A section given as text ("x") instead of a dictionary is ignored, so the size stays at its
    // default.
    EXPECT_EQ(VZRSettings(plat::Dictionary{{"session", plat::Value("x")}}).logBufferSize(), 65536u);
}

// A size or count out of the 32-bit unsigned range (a damaged settings file, a server's mistake) takes the
// default instead of wrapping to billions or to its low bits.
TEST(CrashSettingsTest, ACountOutOfRangeTakesItsDefault) {
    // Each case sets only log_buffer_size. Negative values and values above 2^32-1 (as integer,
    // text or unsigned) take 65536. -0.5 reads as 0 because it is cut toward zero before the range
    // check. 2^32-1 and 0 are the two edges that are kept.
    const struct {
        const char* name;
        plat::Value value;
        uint32_t expected;
    } cases[] = {
        {"-1", plat::Value(int64_t{-1}), 65536u},
        {"-1 as text", plat::Value("-1"), 65536u},
        {"-2^63", plat::Value(INT64_MIN), 65536u},
        {"-0.5", plat::Value(-0.5), 0u},
        {"2^32", plat::Value(int64_t{1} << 32), 65536u},
        {"2^64-1", plat::Value(UINT64_MAX), 65536u},
        {"2^32-1", plat::Value(int64_t{UINT32_MAX}), UINT32_MAX},
        {"0", plat::Value(int64_t{0}), 0u},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const VZRSettings s(plat::Dictionary{{"session", plat::Value(plat::Dictionary{{"log_buffer_size", c.value}})}});
        EXPECT_EQ(s.logBufferSize(), c.expected);
    }
}

TEST(CrashSettingsTest, TheEnvironmentOverridesTheInfoPlistWithItsLine) {
    plat::test::TempAppHome home;
    plat::test::FixtureBundle bundle(
        home.root() + "/App.app",
        plat::Dictionary{{"Vuzidorazav", plat::Value(plat::Dictionary{{"UrgentReports", plat::Value(true)},
                                                                        {"SubmitReports", plat::Value(false)},
                                                                        {"ReportsEndpoint",
                                                                         plat::Value("https://own.example.test")}})}});
    bundle.makeMain();
    plat::sim::ConsoleCapture console;
    // The settings are built before any environment variable is set, yet the later checks see the
    // overrides, so each accessor reads the environment when it is called.
    const VZRSettings s(std::nullopt);
    EXPECT_TRUE(s.canProcessUrgentReports());
    EXPECT_FALSE(s.shouldSubmitReports());
    EXPECT_EQ(s.reportsEndpoint(), "https://own.example.test");
    // Values read from the Info.plist alone log nothing; only an environment override writes an
    // "override:" line.
    EXPECT_EQ(console.nslog(), "");

    plat::sim::Process::setEnvironment("VuzidorazavUrgentReports", "NO");
    plat::sim::Process::setEnvironment("VuzidorazavBetaEndpoint", "");
    EXPECT_FALSE(s.canProcessUrgentReports());
    EXPECT_NE(console.nslog().find("[Vuzidorazav:Crash] override: 'UrgentReports' => 'NO'"), std::string::npos);
    // An empty override is still an override.
    EXPECT_EQ(s.betaEndpoint(), "");
    EXPECT_NE(console.nslog().find("[Vuzidorazav:Crash] override: 'BetaEndpoint' => ''"), std::string::npos);
    // Clearing both variables stops the process-wide environment from carrying these overrides
    // into later tests.
    plat::sim::Process::setEnvironment("VuzidorazavUrgentReports", std::nullopt);
    plat::sim::Process::setEnvironment("VuzidorazavBetaEndpoint", std::nullopt);
}

TEST(CrashSettingsTest, TheBundlesStringsTableWinsOverServerAndBuiltInPromptTexts) {
    plat::test::TempAppHome home;
    plat::test::FixtureBundle bundle(home.root() + "/App.app", plat::Dictionary{});
    bundle.add("Vuzidorazav.strings", R"({"VuzidorazavCrashSubmissionPromptTitle":"Absturzbericht senden?"})");
    bundle.makeMain();
    // Shows the order of lookup for prompt texts. The title is in the strings table and wins over
    // the server's title. The message appears only on the server, so the server's text is used.
    // The send title appears in neither place, so the built-in "Send" remains.
    const VZRSettings server(section("prompt", plat::Dictionary{{"title", plat::Value("Server title")},
                                                                {"message", plat::Value("Server message")}}));
    EXPECT_EQ(server.interactivePromptTitle(), "Absturzbericht senden?");
    EXPECT_EQ(server.interactivePromptMessage(), "Server message");
    EXPECT_EQ(server.interactivePromptSendTitle(), "Send");
}

} // namespace
