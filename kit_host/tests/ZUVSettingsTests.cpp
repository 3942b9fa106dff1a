// The settings model over hostile documents, the settings URL and request, the settings folder's name, and
// where the endpoints come from.

#include "kit_host/ZUVDownloadAndSaveSettingsOperation.hpp"
#include "kit_host/ZUVOnboardingOperation.hpp"
#include "kit_host/ZUVSettings.hpp"
#include "kit_host/ZUVSettingsOnboardingManager.hpp"
#include "kit_host/ZUVUtilities.hpp"

#include "platform/foundation/Console.hpp"
#include "platform/foundation/Faults.hpp"
#include "platform/foundation/FileManager.hpp"
#include "platform/foundation/ProcessInfo.hpp"
#include "testing/FixtureBundle.hpp"
#include "testing/TempAppHome.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace {

using plat::Dictionary;
using plat::Value;

// Each test gets a fresh TempAppHome, so the settings file lives under a root no other test shares
// and starts out absent.
struct ZUVSettingsTest : ::testing::Test {
    plat::test::TempAppHome home;
    std::string path() const { return home.root() + "/settings.json"; }
    // Replaces the whole file with the given text, so each case in a loop reads only its own
    // document.
    void write(const std::string& text) const {
        ASSERT_TRUE(plat::writeData(path(), plat::Data(text.begin(), text.end())).ok());
    }
};

// A member of the wrong type reads as if absent. A status that is not a string gives no status and
// no onboarding, and only "new" asks for onboarding. update_required is true for true, 1 and
// "YES", and false for "0", an object, an array or null.
TEST_F(ZUVSettingsTest, MembersOfTheWrongTypeCountAsAbsent) {
    struct Case {
        std::string document;
        std::optional<std::string> status;
        bool needsOnboarding;
        bool updateRequired;
    };
    const std::vector<Case> cases = {
        {R"({"app":{"status":"new","update_required":false}})", "new", true, false},
        {R"({"app":{"status":"activated","update_required":true}})", "activated", false, true},
        {R"({"app":{"status":"activated","update_required":1}})", "activated", false, true},
        {R"({"app":{"status":"activated","update_required":"YES"}})", "activated", false, true},
        {R"({"app":{"status":"activated","update_required":"0"}})", "activated", false, false},
        {R"({"app":{"status":"activated","update_required":{"x":1}}})", "activated", false, false},
        {R"({"app":{"status":"activated","update_required":[1]}})", "activated", false, false},
        {R"({"app":{"status":"activated","update_required":null}})", "activated", false, false},
        {R"({"app":{"status":7,"update_required":true}})", std::nullopt, false, true},
        {R"({"app":{"status":["new"]}})", std::nullopt, false, false},
        {R"({"app":{"status":null}})", std::nullopt, false, false},
        {R"({"app":"new"})", std::nullopt, false, false},
        {R"({"app":["new"]})", std::nullopt, false, false},
        {R"({"app":null})", std::nullopt, false, false},
        {R"({})", std::nullopt, false, false},
    };
    // A fresh ZUVSettings per case keeps a cached dictionary from an earlier document out of the
    // result.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.document);
        write(c.document);
        ZUVSettings settings(path());
        EXPECT_EQ(settings.appStatus(), c.status);
        EXPECT_EQ(settings.appNeedsOnboarding(), c.needsOnboarding);
        EXPECT_EQ(settings.appUpdateRequired(), c.updateRequired);
        // Any JSON object, even {} or one whose "app" is malformed, still yields a settings
        // dictionary.
        EXPECT_TRUE(settings.settingsDictionary());
    }
}

// Malformed JSON, a top-level array, a bare string and an empty file all give no dictionary. Each
// such file is deleted on the first read, with a log line that ends naming the removed path.
TEST_F(ZUVSettingsTest, AFileThatIsNoSettingsIsRemovedOnTheFirstRead) {
    for (const std::string document : {"not json", "[1,2]", "\"text\"", ""}) {
        SCOPED_TRACE(document);
        write(document);
        plat::sim::ConsoleCapture console;
        // Clearing the captured output before the read lets the finds below match only this case's
        // lines.
        plat::sim::Console::clearCaptured();
        ZUVSettings settings(path());
        EXPECT_FALSE(settings.settingsDictionary());
        EXPECT_FALSE(plat::FileManager::defaultManager().fileExists(path()));
        EXPECT_NE(console.nslog().find("[Zuvadu] Could not load settings with error: "), std::string::npos);
        EXPECT_NE(console.nslog().find(" (" + path() + " removed)\n"), std::string::npos)
            << "the line names it";
        EXPECT_FALSE(settings.appStatus());
    }
    // The file is gone after the loop, so this checks that a missing file also yields no
    // dictionary.
    ZUVSettings missing(path());
    EXPECT_FALSE(missing.settingsDictionary());
}

// A settings file larger than any reply is never read whole (hundreds of megabytes would be): it is set aside
// by its size, with one line, and the kits go without settings until the next download.
TEST_F(ZUVSettingsTest, AFileLargerThanAnyReplyIsSetAsideWithoutBeingRead) {
    // Writing "{}" and then growing the file to 300 << 20 = 314572800 bytes puts it far over the
    // 1048576-byte cap the error line names.
    write("{}");
    std::filesystem::resize_file(path(), 300 << 20);
    plat::sim::ConsoleCapture console;
    plat::sim::Console::clearCaptured();
    // Every read of the file is armed to fail with EIO. A fired count of zero below then shows
    // that the size alone decided, before any read.
    plat::sim::Faults::fail("file.read", path(), EIO, plat::sim::Faults::kAlways);
    ZUVSettings settings(path());
    EXPECT_FALSE(settings.settingsDictionary());
    EXPECT_EQ(plat::sim::Faults::firedCount("file.read"), 0) << "never read";
    EXPECT_EQ(console.err(), "[Zuvadu]: " + path() + " is 314572800 bytes, more than the 1048576 it can hold; set "
                                                     "aside as " + path() + ".damaged, without settings until the next download\n");
    // The oversized file is renamed to path + ".damaged", so the original path no longer exists.
    EXPECT_FALSE(std::filesystem::exists(path()));
    EXPECT_FALSE(settings.settingsDictionary());
    // The first newline being the last character shows that the second ask above added no second
    // line.
    EXPECT_EQ(console.err().find('\n'), console.err().size() - 1) << "said once";
}

// A settings file that cannot be opened or read right now (no access, an I/O error) is kept as it is and
// named once, however often the kits ask for the settings while it stays so; once it reads, the settings are
// there.
TEST_F(ZUVSettingsTest, AFileThatCannotBeReadNowIsKeptAndNamedOnce) {
    write(R"({"app":{"status":"activated"}})");
    // Both a failing open and a failing read must keep the file and name it once.
    for (const char* op : {"file.open", "file.read"}) {
        SCOPED_TRACE(op);
        plat::sim::ConsoleCapture console;
        plat::sim::Console::clearCaptured();
        plat::sim::Faults::fail(op, path(), EACCES, plat::sim::Faults::kAlways);
        ZUVSettings settings(path());
        // Four asks while the fault holds still produce a single error line, checked next.
        for (int ask = 0; ask < 4; ++ask)
            EXPECT_FALSE(settings.settingsDictionary());
        EXPECT_EQ(console.err(),
                  "[Zuvadu]: " + path() + " cannot be read (" + std::strerror(EACCES) + "); kept as it is\n");
        // With the fault lifted, the same object reads the file. The failed reads left no empty
        // result cached.
        plat::sim::Faults::reset();
        EXPECT_EQ(settings.appStatus(), "activated");
        // Unlike an oversized file, an unreadable one is never moved aside.
        EXPECT_FALSE(std::filesystem::exists(path() + ".damaged"));
    }
}

// The first read is cached. Rewriting the file changes nothing until clearSettingsDictionary drops
// the cache and the next call reads the disk again.
TEST_F(ZUVSettingsTest, TheCacheHoldsUntilCleared) {
    write(R"({"app":{"status":"new"}})");
    ZUVSettings settings(path());
    EXPECT_EQ(settings.appStatus(), "new");
    write(R"({"app":{"status":"activated"}})");
    EXPECT_EQ(settings.appStatus(), "new");
    settings.clearSettingsDictionary();
    EXPECT_EQ(settings.appStatus(), "activated");
}

// The bundle's identifier and build version come from the main bundle's Info.plist, so odd
// characters there show how the URL escapes them.
TEST_F(ZUVSettingsTest, SettingsURLLeavesOutMissingValuesAndEscapes) {
    plat::test::FixtureBundle(home.root() + "/A.app", {{"CFBundleIdentifier", Value("a/b c")},
                                                        {"CFBundleVersion", Value("1&x=2")}})
        .makeMain();
    auto url = ZUVSettings::settingsURLForEndpoint("https://settings.example.test", "abc");
    ASSERT_TRUE(url);
    // Traced: "a/b c" becomes the path segment a_b%20c, with '/' replaced and the space
    // percent-encoded. "1&x=2" becomes 1%26x%3D2, so it cannot add its own query parameter.
    // source=1 is always present.
    EXPECT_EQ(url->absoluteString(),
              "https://settings.example.test/spi/v2/platforms/ios/apps/a_b%20c/settings?build_version=1%26x%3D2&"
              "instance=abc&source=1");
    // With no instance value, the instance parameter is left out entirely, not sent empty.
    url = ZUVSettings::settingsURLForEndpoint("https://settings.example.test", std::nullopt);
    EXPECT_EQ(url->absoluteString(),
              "https://settings.example.test/spi/v2/platforms/ios/apps/a_b%20c/settings?build_version=1%26x%3D2&source=1");
}

// The header order is checked as a list, not as a set, so reordering the default headers fails
// this test.
TEST_F(ZUVSettingsTest, TheSettingsRequestHeadersFollowTheDefaultsInOrder) {
    auto operation = ZUVDownloadAndSaveSettingsOperation::initWithAPIKey(
        "key", {}, plat::URL::parse("https://settings.example.test/x"), "/d", "/d/settings.json", "INSTALL", {});
    ASSERT_TRUE(operation);
    const auto request = operation->settingsRequest();
    EXPECT_EQ(request.httpMethod(), "GET");
    EXPECT_EQ(request.timeoutInterval(), 10);
    std::vector<std::string> names;
    for (const auto& [name, value] : request.allHTTPHeaderFields())
        names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{
                         "User-Agent", "Accept-Charset", "Accept-Language", "Content-Language",
                         "X-Vuzidorazav-Developer-Token", "X-Vuzidorazav-API-Client-Id",
                         "X-Vuzidorazav-API-Client-Display-Version", "X-Vuzidorazav-API-Client-Build-Version",
                         "X-Vuzidorazav-API-Key", "Accept", "X-Vuzidorazav-Installation-ID",
                         "X-Vuzidorazav-Device-Model", "X-Vuzidorazav-OS-Build-Version",
                         "X-Vuzidorazav-OS-Display-Version", "X-Vuzidorazav-API-Client-Version"}));
    EXPECT_EQ(request.value("X-Vuzidorazav-Installation-ID"), "INSTALL");
    EXPECT_EQ(request.value("X-Vuzidorazav-API-Client-Version"), "1.8.0");
    // With every argument absent, initWithAPIKey yields nothing.
    EXPECT_FALSE(ZUVDownloadAndSaveSettingsOperation::initWithAPIKey(std::nullopt, {}, std::nullopt, std::nullopt,
                                                                     std::nullopt, std::nullopt, {}));
}

// The folder is the bundle identifier, used verbatim as a child of ro.darazo.rev.ara.data in
// Caches.
TEST_F(ZUVSettingsTest, TheSettingsFolderIsNamedByTheBundleIdentifierAsItIs) {
    const std::string caches = plat::FileManager::defaultManager().urls(plat::SearchPathDirectory::Caches).front();
    // A space is kept as it is. ".", "..", an empty name and one containing '/' would name the
    // data folder itself, its parent, or a nested path, so each gives no folder.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"com.example.app", caches + "/ro.darazo.rev.ara.data/com.example.app"},
        {"a b", caches + "/ro.darazo.rev.ara.data/a b"},
        {"..", std::nullopt},
        {".", std::nullopt},
        {"", std::nullopt},
        {"a/b", std::nullopt},
    };
    for (const auto& [identifier, expected] : cases) {
        plat::test::FixtureBundle(home.root() + "/F.app", {{"CFBundleIdentifier", Value(identifier)}}).makeMain();
        EXPECT_EQ(ZUVSettingsOnboardingManager::settingsDirectoryPath(), expected) << identifier;
    }
}

// Only SettingsEndpoint is set in the environment here, so ConfigureEndpoint shows the
// Info.plist-then-default order on its own.
TEST_F(ZUVSettingsTest, EndpointsComeFromTheEnvironmentThenInfoPlistThenTheDefaults) {
    struct Case {
        std::optional<std::string> environment;
        std::optional<Value> plist; // the "Vuzidorazav" entry
        std::string settings;
        std::string configure;
    };
    // A non-string SettingsEndpoint (5) or a non-dictionary "Vuzidorazav" entry is ignored, and
    // the default is used.
    const std::vector<Case> cases = {
        {"https://env.test", Value(Dictionary{{"SettingsEndpoint", Value("https://plist.test")}}), "https://env.test",
         "https://api.example.test"},
        {std::nullopt, Value(Dictionary{{"SettingsEndpoint", Value("https://plist.test")},
                                        {"ConfigureEndpoint", Value("https://cfg.test")}}),
         "https://plist.test", "https://cfg.test"},
        {std::nullopt, Value(Dictionary{{"SettingsEndpoint", Value(5)}}), "https://settings.example.test",
         "https://api.example.test"},
        {std::nullopt, Value("not a dictionary"), "https://settings.example.test", "https://api.example.test"},
        {std::nullopt, std::nullopt, "https://settings.example.test", "https://api.example.test"},
    };
    // One manager serves every case. Because the answers change with each new main bundle and
    // environment, the values are looked up on each call, not cached.
    auto manager = ZUVSettingsOnboardingManager::initWithApplicationIdentifierModel(nullptr);
    for (const auto& c : cases) {
        Dictionary info{{"CFBundleIdentifier", Value("com.example.app")}};
        if (c.plist)
            info.set("Vuzidorazav", *c.plist);
        plat::test::FixtureBundle(home.root() + "/C.app", info).makeMain();
        // Passing nullopt unsets the variable, which lets the Info.plist and default cases below
        // the first one take effect.
        plat::sim::Process::setEnvironment("SettingsEndpoint", c.environment);
        EXPECT_EQ(manager->valueForConfigurationKey("SettingsEndpoint"), c.settings);
        EXPECT_EQ(manager->valueForConfigurationKey("ConfigureEndpoint"), c.configure);
    }
    // Unsets the variable after the last case, which already had none set.
    plat::sim::Process::setEnvironment("SettingsEndpoint", std::nullopt);
}

// Records the onboarding callbacks it hears.
struct OnboardingCallsRecorder : ZUVOnboardingOperationDelegate {
    // Holds one entry per delegate callback, in the order the callbacks arrive.
    std::vector<std::string> calls;
    void onboardingOperationDidCompleteAppCreationWithError(ZUVOnboardingOperation&,
                                                           const std::optional<plat::Error>&) override {
        calls.push_back("create");
    }
    void onboardingOperationDidCompleteAppUpdateWithError(ZUVOnboardingOperation&,
                                                         const std::optional<plat::Error>&) override {
        calls.push_back("update");
    }
};

TEST_F(ZUVSettingsTest, OnboardingURLsAndAnOperationThatCannotEncode) {
    plat::test::FixtureBundle(home.root() + "/O.app", {{"CFBundleIdentifier", Value("a/b c")}}).makeMain();
    auto recorder = std::make_shared<OnboardingCallsRecorder>();
    // The null argument is the identity model whose absence leaves nothing to encode when the
    // operation starts below.
    auto create = ZUVOnboardingOperation::initWithDelegate(recorder, true, "key", {}, nullptr, "https://api.example.test", {});
    ASSERT_TRUE(create);
    // The create URL ends at the apps collection. The update URL appends the escaped identifier,
    // a_b%20c, as for settings.
    EXPECT_EQ(create->appCreateURL()->absoluteString(), "https://api.example.test/spi/v1/platforms/ios/apps");
    EXPECT_EQ(create->appUpdateURL()->absoluteString(), "https://api.example.test/spi/v1/platforms/ios/apps/a_b%20c");
    // true selects creation (POST) and false an update (PUT) of the same onboarding request.
    EXPECT_EQ(create->onboardingRequestForAppCreate(true).httpMethod(), "POST");
    EXPECT_EQ(create->onboardingRequestForAppCreate(false).httpMethod(), "PUT");
    // A missing API key with an empty endpoint gives no operation.
    EXPECT_FALSE(ZUVOnboardingOperation::initWithDelegate(recorder, true, std::nullopt, {}, nullptr, "", {}));

    // Without the identity model there is no form to write: the operation ends with the encoder error and
    // the delegate hears nothing.
    plat::sim::ConsoleCapture console;
    std::optional<plat::Error> ended;
    // The completion records whatever error the operation ends with, so an unset optional would
    // mean it never completed.
    create->setAsyncCompletion([&](const std::optional<plat::Error>& e) { ended = e; });
    create->start();
    // start() ran to completion synchronously, so the result can be checked right after the call.
    EXPECT_TRUE(create->isFinished());
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->domain, "ZUVSDKOnboardingErrorDomain");
    EXPECT_EQ(ended->code, 0);
    EXPECT_EQ(ended->localizedDescription(), "Multipart mime encoder was nil");
    EXPECT_TRUE(recorder->calls.empty());
    EXPECT_NE(console.nslog().find("[Zuvadu] configure failed during onboarding\n"), std::string::npos);
}

} // namespace
