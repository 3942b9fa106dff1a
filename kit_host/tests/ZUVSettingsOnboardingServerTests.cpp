// The settings download and the onboarding against devserver's kit host back ends, in virtual time with the
// debug argument set (devserver's CA is no pinned root): the decision paths with their requests, lines and
// notification, the saved file, the onboarding form as the server parsed it, and the faults a back end can
// answer with.

#include "kit_host/ZUVSettingsOnboardingManager.hpp"
#include "kit_host/ZUVUtilities.hpp"
#include "kit_host/tests/ShimTestSupport.hpp"

#include "devserver/KitHostRoutes.hpp"
#include "devserver/Server.hpp"
#include "platform/foundation/AppHome.hpp"
#include "platform/foundation/Console.hpp"
#include "platform/foundation/Faults.hpp"
#include "platform/foundation/FileManager.hpp"
#include "platform/foundation/NotificationCenter.hpp"
#include "platform/foundation/ProcessInfo.hpp"
#include "testing/FixtureBundle.hpp"
#include "testing/PngFixture.hpp"

#include <gtest/gtest.h>

#include "kit_host/Zuvadu.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>

namespace {

using plat::Dictionary;
using plat::Value;
using plat::Virtual;

// The identifier the fixture bundle declares and registerThisApp registers, so the back end finds
// the app under the same name the client sends.
constexpr const char* kOnboardingBundleID = "com.example.portal";
constexpr const char* kOnboardingAPIKey = "kit-api-key";

// Each test starts from a fresh app home and a main bundle. Devserver's kit host routes run on a
// local server whose CA the simulated network trusts, with both kit hosts resolving to it. Each
// settings reply is recorded, and the settings notification is counted.
class SettingsOnboardingServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The debug argument is set before the device boots; without it, the last test shows that
        // no request reaches this server.
        plat::sim::Process::setArguments({"portal-app", "-DAVDebugEnabled"});
        shim_test::bootDevice(home);
        // The default bundle has an icon; a test that needs none calls makeBundle(false) again,
        // which makes a second main bundle in its own folder.
        makeBundle(true);
        // The returned service is the back end's state that tests query, such as onboardings and
        // registerApp. The settings route below calls its settings handler rather than replacing
        // it.
        service = devserver::installKitHostRoutes(server);
        // Every settings reply passes through here, so tests compare the saved file with what was sent.
        devserver::Route settings;
        settings.method = "GET";
        settings.host = devserver::kKitSettingsHost;
        settings.path = devserver::kKitSettingsPathPrefix;
        settings.match = devserver::PathMatch::Prefix;
        // The handler may run on the server's thread while the test thread reads settingsReplies,
        // hence the mutex.
        settings.handler = [this](const devserver::RecordedRequest& request) {
            auto reply = service->settings(request);
            std::lock_guard lock(repliesMutex);
            settingsReplies.push_back(reply.body);
            return reply;
        };
        server.route(std::move(settings));
        ASSERT_TRUE(server.start()) << server.error();
        const std::string ca = home.root() + "/devserver-ca.pem";
        ASSERT_TRUE(server.writeCa(ca));
        plat::sim::Network::setCAFile(ca);
        // One comma-separated entry list points both the settings host and the API host at the
        // same local server.
        plat::sim::Network::setResolve(server.resolveEntry(devserver::kKitSettingsHost) + "," +
                                       server.resolveEntry(devserver::kKitApiHost));
        // A notification with neither an object nor userInfo counts as expected; any other counts
        // as odd, so tests can require the bare form.
        observer = plat::NotificationCenter::defaultCenter().addObserver(
            std::optional<std::string>(ZUVSettingsOnboardingManager::kSettingsAvailableNotification), nullptr,
            std::shared_ptr<plat::OperationQueue>(),
            [this](const plat::Notification& n) {
                if (n.object == nullptr && n.userInfo.empty())
                    notifications.fetch_add(1);
                else
                    oddNotifications.fetch_add(1);
            });
    }
    void TearDown() override {
        // The observer goes first, so nothing posted while the server shuts down can reach
        // counters that are being destroyed.
        plat::NotificationCenter::defaultCenter().removeObserver(observer);
        server.stop();
    }

    void makeBundle(bool withIcon, std::string identifier = kOnboardingBundleID) {
        Dictionary info{{"CFBundleIdentifier", Value(identifier)},
                        {"CFBundleVersion", Value("41")},
                        {"CFBundleShortVersionString", Value("2.3.0")},
                        {"CFBundleDisplayName", Value("Portal")}};
        if (withIcon)
            info.set("CFBundleIcons",
                     Value(Dictionary{{"CFBundlePrimaryIcon",
                                       Value(Dictionary{{"CFBundleIconFiles", Value(plat::Array{Value("Icon")})}})}}));
        plat::test::FixtureBundle bundle(home.root() + (withIcon ? "/App.app" : "/Plain.app"), info);
        if (withIcon) {
            iconBytes = plat::test::encodePng(120, 120);
            bundle.add("Icon@2x.png", std::string(iconBytes.begin(), iconBytes.end()));
        }
        bundle.makeMain();
    }

    // Each call makes a new model with install ID "INSTALL-ID-1" and keeps it in the fixture, so
    // later expectations read its instance identifier. The two library versions reappear as the
    // form's libraries.
    std::shared_ptr<ZUVSettingsOnboardingManager> begin() {
        model = ZUVApplicationIdentiferModel::initWithInstallID("INSTALL-ID-1");
        auto manager = ZUVSettingsOnboardingManager::initWithApplicationIdentifierModel(model);
        manager->beginSettingsAndOnboardingOperationsWithAPIKey(
            kOnboardingAPIKey, {{"ro.darazo.rev.ara", Value("1.8.0")}, {"com.example.crash", Value("3.1.0")}});
        return manager;
    }

    // Lets real I/O in; when nothing happens for a while, moves virtual time to the next timer (a retry).
    static bool runUntilSessionEnds(const ZUVSettingsOnboardingManager& manager) {
        // This allows at most 120 rounds; a session that never ends gives false instead of hanging
        // the test.
        for (int step = 0; step < 120; ++step) {
            if (Virtual::runUntil([&] { return manager.networkClient()->isInvalidated(); }, 1.0)) {
                // Draining remaining work after invalidation lets anything queued behind it finish
                // before the test checks it.
                Virtual::runUntilIdle();
                return true;
            }
            auto pending = Virtual::pendingTimers();
            if (!pending.empty())
                Virtual::advanceTo(pending.front().deadline);
        }
        return false;
    }

    // Each line joins method, host and path without the query, in the order the server recorded
    // the requests.
    std::vector<std::string> requestLines() const {
        std::vector<std::string> lines;
        for (const auto& r : server.requests())
            lines.push_back(r.method + " " + r.host + r.path);
        return lines;
    }
    std::string settingsFileText() const {
        auto path = ZUVSettingsOnboardingManager::settingsDirectoryPath();
        auto bytes = plat::readData(*path + "/settings.json");
        return bytes.ok() ? std::string(bytes->begin(), bytes->end()) : std::string("<none>");
    }
    // The app is registered with the given build, so the back end treats it as already onboarded.
    // Before any begin() the model is null, and the instance identifier then comes from a
    // throwaway model.
    void registerThisApp(std::string build = "41") {
        service->registerApp({kOnboardingAPIKey, kOnboardingBundleID, model ? model->instanceIdentifier() : instance(),
                              std::move(build), "2.3.0"});
    }
    static std::string instance() { return ZUVApplicationIdentiferModel::initWithInstallID("x")->instanceIdentifier(); }
    // Returns the body of the last settings reply that went through the recording route, or an
    // empty string if there was none.
    std::string lastSettingsReply() {
        std::lock_guard lock(repliesMutex);
        return settingsReplies.empty() ? std::string() : settingsReplies.back();
    }

    plat::test::TempAppHome home;
    plat::sim::ConsoleCapture console;
    devserver::Server server;
    std::shared_ptr<devserver::KitHostService> service;
    std::shared_ptr<ZUVApplicationIdentiferModel> model;
    plat::Data iconBytes;
    std::mutex repliesMutex;
    std::vector<std::string> settingsReplies;
    plat::NotificationCenter::Token observer;
    std::atomic<int> notifications{0};
    std::atomic<int> oddNotifications{0};
};

// The text must end a line; other text may come before it on the same line.
bool hasLine(const std::string& log, const std::string& line) {
    return log.find(line + "\n") != std::string::npos;
}

// An unknown app goes through GET settings, POST create, then GET settings again. It ends with one
// bare notification and the app status "activated".
TEST_F(SettingsOnboardingServerTest, ANewAppIsCreatedThenItsSettingsDownloadedAgain) {
    auto manager = begin();
    ASSERT_TRUE(runUntilSessionEnds(*manager));
    const std::string settings = std::string("settings.example.test/spi/v2/platforms/ios/apps/") + kOnboardingBundleID +
                                 "/settings";
    EXPECT_EQ(requestLines(), (std::vector<std::string>{"GET " + settings, "POST api.example.test/spi/v1/platforms/ios/apps",
                                                        "GET " + settings}));
    EXPECT_EQ(notifications.load(), 1);
    EXPECT_EQ(oddNotifications.load(), 0);
    EXPECT_TRUE(manager->hasAttemptedAppConfigure());
    EXPECT_EQ(manager->settingsModel()->appStatus(), "activated");

    // The file holds the second reply as it was sent, and the settings read from it.
    EXPECT_EQ(settingsFileText(), lastSettingsReply());
    ASSERT_TRUE(manager->settings());
    EXPECT_EQ((*manager->settings())["app"]["status"].stringValue(), "activated");

    const auto requests = server.requests();
    // The first request carries the build, display version, instance and source in the query, plus
    // the install ID, accept and version headers.
    EXPECT_EQ(requests[0].query, "build_version=41&display_version=2.3.0&instance=" + model->instanceIdentifier() +
                                     "&source=1");
    EXPECT_EQ(requests[0].header("x-vuzidorazav-installation-id"), "INSTALL-ID-1");
    EXPECT_EQ(requests[0].header("accept"), "application/json");
    EXPECT_EQ(requests[0].header("x-vuzidorazav-api-client-version"), "1.8.0");
    EXPECT_EQ(requests[0].header("x-vuzidorazav-os-display-version"), ZUVOSDisplayVersion());
    EXPECT_EQ(requests[0].header("x-vuzidorazav-device-model"), ZUVHardwareMachine().value_or(""));
    EXPECT_EQ(requests[0].header("x-vuzidorazav-os-build-version"), ZUVOSBuildVersion().value_or(""));

    const std::string log = console.nslog();
    size_t at = 0;
    for (const char* line : {"[Zuvadu] settings downloaded successfully", "[Zuvadu] Starting onboarding with app create",
                             "[Zuvadu] completed configure", "[Zuvadu] settings downloaded successfully",
                             "[Zuvadu] App already onboarded in this run of the app",
                             "[Zuvadu] Settings are available for consumption"}) {
        // Each search starts just past the previous match, so the lines must appear in this order.
        // The repeated "settings downloaded successfully" has to occur twice.
        at = log.find(std::string(line) + "\n", at);
        ASSERT_NE(at, std::string::npos) << line << " in order in\n" << log;
        ++at;
    }
}

// The manager's debug lines follow the kit host's one switch, not a scan of the launch arguments of its own:
// switched on in code (as the crash reporter does) without the argument, the run writes them.
TEST_F(SettingsOnboardingServerTest, DebugLinesFollowTheKitHostsSwitch) {
    // The launch arguments lack the debug flag; only the switch set in code can make the line
    // below appear.
    plat::sim::Process::setArguments({"portal-app"});
    Zuvadu::sharedSDK().setDebug(true);
    auto manager = begin();
    ASSERT_TRUE(runUntilSessionEnds(*manager));
    EXPECT_NE(console.nslog().find("[Zuvadu] settings downloaded successfully\n"), std::string::npos)
        << console.nslog();
}

// Exactly one onboarding POST reaches the back end and is answered 201. Its parts come in this
// order: the app fields, then the libraries, then one arch/uuid pair per slice, then the icon
// fields. The libraries list com.example.crash first although begin passes it second.
TEST_F(SettingsOnboardingServerTest, TheOnboardingFormAsTheServerParsedIt) {
    auto manager = begin();
    ASSERT_TRUE(runUntilSessionEnds(*manager));
    const auto onboardings = service->onboardings();
    ASSERT_EQ(onboardings.size(), 1u);
    // On a parse failure, the back end's problem text is printed.
    ASSERT_TRUE(onboardings[0].form) << onboardings[0].problem;
    EXPECT_EQ(onboardings[0].status, 201);
    const auto& parts = onboardings[0].form->parts;

    std::vector<std::pair<std::string, std::string>> expected = {
        {"app[identifier]", kOnboardingBundleID},
        {"app[instance_identifier]", model->instanceIdentifier()},
        {"app[name]", "Portal"},
        {"app[build_version]", "41"},
        {"app[display_version]", "2.3.0"},
        {"app[source]", "1"},
        {"app[minimum_sdk_version]", "0.0.0"},
        {"app[built_sdk_version]", "0.0.0"},
        {"app[build][libraries][com.example.crash]", "3.1.0"},
        {"app[build][libraries][ro.darazo.rev.ara]", "1.8.0"},
    };
    ASSERT_EQ(model->architectureUUIDMap().size(), 1u) << "the test executable is one slice";
    for (const auto& [architecture, uuid] : model->architectureUUIDMap()) {
        expected.emplace_back("app[slices][][arch]", architecture);
        expected.emplace_back("app[slices][][uuid]", uuid);
    }
    // The icon is sent as the SHA-1 hex of its bytes, then its flags and size, and last the raw
    // PNG bytes as a file part.
    expected.emplace_back("app[icon][hash]", ZUVSHA1HexOfData(iconBytes));
    expected.emplace_back("app[icon][prerendered]", "false");
    expected.emplace_back("app[icon][width]", "120");
    expected.emplace_back("app[icon][height]", "120");
    expected.emplace_back("app[icon][data]", std::string(iconBytes.begin(), iconBytes.end()));
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& part : parts)
        got.emplace_back(part.name, part.body);
    EXPECT_EQ(got, expected);
    EXPECT_EQ(parts.back().fileName, "icon.png");
    EXPECT_EQ(parts.back().header("Content-Type"), "image/png");
    EXPECT_EQ(parts.front().header("Content-Type"), "text/plain");
}

// Without an icon, the form ends with the slice uuid, and the client logs one line instead.
TEST_F(SettingsOnboardingServerTest, AnAppWithoutAnIconSendsNoIconParts) {
    makeBundle(false);
    auto manager = begin();
    ASSERT_TRUE(runUntilSessionEnds(*manager));
    const auto onboardings = service->onboardings();
    ASSERT_EQ(onboardings.size(), 1u);
    ASSERT_TRUE(onboardings[0].form);
    for (const auto& part : onboardings[0].form->parts)
        EXPECT_FALSE(part.name.starts_with("app[icon]")) << part.name;
    EXPECT_EQ(onboardings[0].form->parts.back().name, "app[slices][][uuid]");
    EXPECT_TRUE(hasLine(console.nslog(), "[Zuvadu] Unable to locate application icon"));
}

// For an app already registered, the same build gives only the settings GET. A different build (40
// registered, 41 in the bundle) adds a PUT to the app's path. A PUT answered 503 is tried twice
// and logged. Every case still posts one notification.
TEST_F(SettingsOnboardingServerTest, AnActivatedAppIsOnlyDownloadedOrUpdatedWhenRequired) {
    struct Case {
        std::string what;
        std::string registeredBuild;
        std::optional<devserver::Reply> updateReply;
        std::vector<std::string> methods;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"unchanged", "41", std::nullopt, {"GET"}, ""},
        {"changed build: one update", "40", std::nullopt, {"GET", "PUT"}, "[Zuvadu] completed application update"},
        {"changed build, update failing: tried twice", "40", devserver::Reply::json(503, "{}"), {"GET", "PUT", "PUT"},
         "[Zuvadu] unable to complete application update: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Requests, console and the counter are cleared, so each case sees only its own run.
        server.clearRequests();
        plat::sim::Console::clearCaptured();
        notifications = 0;
        // Only the last case installs the failing PUT reply.
        if (c.updateReply)
            server.route("PUT", std::string(devserver::kKitAppsPath) + "/" + kOnboardingBundleID, *c.updateReply);
        model = ZUVApplicationIdentiferModel::initWithInstallID("INSTALL-ID-1");
        registerThisApp(c.registeredBuild);
        auto manager = begin();
        ASSERT_TRUE(runUntilSessionEnds(*manager));
        std::vector<std::string> methods;
        for (const auto& r : server.requests())
            methods.push_back(r.method);
        EXPECT_EQ(methods, c.methods);
        EXPECT_EQ(notifications.load(), 1);
        if (!c.line.empty()) {
            EXPECT_NE(console.nslog().find(c.line), std::string::npos) << console.nslog();
        }
        if (methods.size() > 1) {
            EXPECT_EQ(server.requests()[1].path, std::string(devserver::kKitAppsPath) + "/" + kOnboardingBundleID);
        }
    }
}

// With every create answered 503, there are 11 POSTs and one settings GET, 12 requests in all.
// There is no second download and no notification, and the configure failure is logged with code
// -6.
TEST_F(SettingsOnboardingServerTest, ACreateThatNeverSucceedsIsTriedElevenTimes) {
    server.route("POST", devserver::kKitAppsPath, devserver::Reply::json(503, "{}").withHeader("Retry-After", "1"));
    auto manager = begin();
    ASSERT_TRUE(runUntilSessionEnds(*manager));
    size_t posts = 0;
    for (const auto& r : server.requests())
        posts += r.method == "POST";
    EXPECT_EQ(posts, 11u);
    EXPECT_EQ(server.requestCount(), 12u) << "one download, no second one";
    EXPECT_EQ(notifications.load(), 0);
    EXPECT_NE(console.nslog().find("[Zuvadu] unable to complete application configure: Error Domain=ZUVNetworkError Code=-6"),
              std::string::npos)
        << console.nslog();
}

// 503, 429, 500, dropped connections and a stalled body are each tried twice. A 401 is sent once
// with code -5, and a text/html 200 once with code -4, matching the status and content-type
// tables. A body that is not a JSON object is sent once and logged as an incomplete download. No
// case attempts configure.
TEST_F(SettingsOnboardingServerTest, FaultsOfTheSettingsServiceEndInALineAndAClosedSession) {
    using devserver::Reply;
    struct Case {
        std::string what;
        Reply reply;
        size_t requests;        // settings requests sent
        bool downloads;         // the reply is taken as settings
        std::string line;       // expected in the log
    };
    const std::string failed = "[Zuvadu] failed to download settings Error Domain=ZUVNetworkError Code=";
    const std::vector<Case> cases = {
        {"503 with Retry-After", Reply::json(503, "{}").withHeader("Retry-After", "3"), 2, false, failed + "-6"},
        {"429", Reply::json(429, "{}"), 2, false, failed + "-6"},
        {"500", Reply::json(500, "{}"), 2, false, failed + "-6"},
        {"401", Reply::json(401, "{}"), 1, false, failed + "-5"},
        {"200 text/html", Reply::text(200, "<html></html>", "text/html"), 1, false, failed + "-4"},
        {"dropped connections", Reply::dropped(), 2, false, "[Zuvadu] failed to download settings "},
        {"a stalled body", Reply::stalled(100, "{\"app\""), 2, false, "[Zuvadu] failed to download settings "},
        {"200 with a charset", Reply::text(200, R"({"app":{"status":"activated"}})", "application/json;charset=utf-8"),
         1, true, "[Zuvadu] Settings are available for consumption"},
        {"a delayed answer", Reply::json(200, R"({"app":{"status":"activated"}})").after(std::chrono::milliseconds(300)),
         1, true, "[Zuvadu] Settings are available for consumption"},
        {"a body that is no JSON", Reply::json(200, "not json"), 1, false,
         "[Zuvadu] Unable to complete settings download "},
        {"a JSON array", Reply::json(200, "[1, 2]"), 1, false, "[Zuvadu] Unable to complete settings download "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        server.clearRequests();
        plat::sim::Console::clearCaptured();
        notifications = 0;
        server.route("GET", std::string(devserver::kKitSettingsPathPrefix) + kOnboardingBundleID + "/settings", c.reply);
        (void)plat::FileManager::defaultManager().removeItem(*ZUVSettingsOnboardingManager::settingsDirectoryPath());
        auto manager = begin();
        ASSERT_TRUE(runUntilSessionEnds(*manager));
        EXPECT_EQ(server.requestCount(), c.requests);
        EXPECT_NE(console.nslog().find(c.line), std::string::npos) << console.nslog();
        EXPECT_EQ(notifications.load(), c.downloads ? 1 : 0);
        EXPECT_FALSE(manager->hasAttemptedAppConfigure());
        if (c.downloads) {
            // An accepted reply is saved exactly as the server sent it.
            EXPECT_EQ(settingsFileText(), c.reply.body);
        } else {
            EXPECT_EQ(settingsFileText(), "<none>");
        }
    }
}

// The first run saves settings for a registered app. The second run's rename of
// "settings.json.download" fails, so the saved file stays as it was and the manager still offers
// settings, while both failure lines are logged.
TEST_F(SettingsOnboardingServerTest, AFailedSaveKeepsTheLastSettings) {
    registerThisApp();
    auto first = begin();
    ASSERT_TRUE(runUntilSessionEnds(*first));
    const std::string saved = settingsFileText();
    ASSERT_NE(saved, "<none>");

    plat::sim::Faults::fail("file.rename", "settings.json.download", EIO);
    plat::sim::Console::clearCaptured();
    auto second = begin();
    ASSERT_TRUE(runUntilSessionEnds(*second));
    EXPECT_EQ(settingsFileText(), saved);
    EXPECT_TRUE(second->settings()) << "the kits still have settings";
    EXPECT_NE(console.nslog().find("[Zuvadu] Unable to complete settings download Error Domain="), std::string::npos);
    EXPECT_NE(console.nslog().find("[Zuvadu] failed to download settings "), std::string::npos);
}

// A folder, link or pipe where the settings file belongs would refuse every later save: it is set aside with
// one line, and the download saves the settings the kits then read.
TEST_F(SettingsOnboardingServerTest, SomethingOtherThanAFileInTheSettingsPlaceIsSetAsideAndReplaced) {
    registerThisApp();
    const std::string folder = *ZUVSettingsOnboardingManager::settingsDirectoryPath();
    const std::string path = folder + "/settings.json";
    const struct {
        const char* what;
        std::function<void()> make;
    } cases[] = {
        {"a folder", [&] { std::filesystem::create_directories(path + "/inner"); }},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
        {"a link to /dev/zero", [&] { ASSERT_EQ(::symlink("/dev/zero", path.c_str()), 0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Clearing any ".damaged" copy left by an earlier case means each case starts with nothing
        // set aside.
        std::filesystem::create_directories(folder);
        std::filesystem::remove_all(path);
        std::filesystem::remove_all(path + ".damaged");
        c.make();
        plat::sim::Console::clearCaptured();
        auto manager = begin();
        ASSERT_TRUE(runUntilSessionEnds(*manager));
        EXPECT_EQ(settingsFileText(), lastSettingsReply());
        EXPECT_TRUE(manager->settings()) << console.nslog();
        const std::string err = console.err();
        // rfind at position 0 checks that stderr begins with this line.
        EXPECT_EQ(err.rfind("[Zuvadu]: " + path + " is a ", 0), 0u) << err;
        EXPECT_NE(err.find("; set aside as " + path + ".damaged"), std::string::npos) << err;
        // Searching for the path only after the first newline checks that no later line names it.
        EXPECT_EQ(err.find(path, err.find('\n')), std::string::npos) << "one line names it\n" << err;
    }
}

// A file where the settings folder belongs would fail every save for good: it is set aside with one line, the
// folder made, and the settings saved.
TEST_F(SettingsOnboardingServerTest, AFileInTheSettingsFolderPlaceIsSetAsideAndTheSettingsSaved) {
    registerThisApp();
    const std::string folder = *ZUVSettingsOnboardingManager::settingsDirectoryPath();
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(std::filesystem::path(folder).parent_path());
    // A regular file now sits where the settings folder belongs.
    std::ofstream(folder) << "not a folder";
    plat::sim::Console::clearCaptured();
    auto manager = begin();
    ASSERT_TRUE(runUntilSessionEnds(*manager));
    EXPECT_EQ(settingsFileText(), lastSettingsReply());
    EXPECT_TRUE(manager->settings()) << console.nslog();
    const std::string err = console.err();
    EXPECT_EQ(err.rfind("[Zuvadu]: " + folder + " is a file, not a folder; set aside as " + folder +
                            ".damaged, making the folder again\n",
                        0),
              0u)
        << err;
    EXPECT_EQ(err.find(folder, err.find('\n')), std::string::npos) << "one line names it\n" << err;
}

// A reply that holds no settings is a failed download: it never replaces the last good ones, and nothing is
// announced.
TEST_F(SettingsOnboardingServerTest, AReplyThatHoldsNoSettingsKeepsTheLastGoodOnes) {
    using devserver::Reply;
    registerThisApp();
    auto first = begin();
    ASSERT_TRUE(runUntilSessionEnds(*first));
    const std::string saved = settingsFileText();
    ASSERT_NE(saved, "<none>");
    // huge holds 1<<20 = 1048576 padding characters plus the JSON around them, so it is a valid
    // object just over the size limit. "\"text\"" is valid JSON but not an object. All four bodies
    // log the same NSCocoaErrorDomain error.
    const std::string huge = "{\"app\":{\"status\":\"activated\"},\"pad\":\"" + std::string(1 << 20, 'x') + "\"}";
    for (const std::string& body : {std::string("not json"), std::string("[1, 2]"), std::string("\"text\""), huge}) {
        SCOPED_TRACE(body.substr(0, 20));
        server.route("GET", std::string(devserver::kKitSettingsPathPrefix) + kOnboardingBundleID + "/settings",
                     Reply::json(200, body));
        plat::sim::Console::clearCaptured();
        notifications = 0;
        auto again = begin();
        ASSERT_TRUE(runUntilSessionEnds(*again));
        EXPECT_EQ(settingsFileText(), saved);
        EXPECT_TRUE(again->settings()) << "the kits still have settings";
        EXPECT_EQ(notifications.load(), 0);
        EXPECT_NE(console.nslog().find("[Zuvadu] Unable to complete settings download Error Domain=NSCocoaErrorDomain "
                                       "Code=3840"),
                  std::string::npos)
            << console.nslog();
        EXPECT_NE(console.nslog().find("[Zuvadu] failed to download settings "), std::string::npos);
    }
}

// A reply larger than any settings is refused by its size, before it is read: hundreds of megabytes would
// otherwise be taken into memory first. (The read of the downloaded file would fail here: it never happens.)
TEST_F(SettingsOnboardingServerTest, AReplyLargerThanAnySettingsIsRefusedBeforeItIsRead) {
    using devserver::Reply;
    registerThisApp();
    auto first = begin();
    ASSERT_TRUE(runUntilSessionEnds(*first));
    const std::string saved = settingsFileText();
    // 2<<20 = 2097152 padding characters put the body at over two megabytes.
    const std::string huge = "{\"app\":{\"status\":\"activated\"},\"pad\":\"" + std::string(2 << 20, 'x') + "\"}";
    server.route("GET", std::string(devserver::kKitSettingsPathPrefix) + kOnboardingBundleID + "/settings",
                 Reply::json(200, huge));
    plat::sim::Console::clearCaptured();
    // Every read under tmp is made to fail, so a fired count of 0 afterwards shows that no read of
    // the download was ever attempted.
    plat::sim::Faults::fail("file.read", plat::AppHome::tmp() + "/*", EIO, plat::sim::Faults::kAlways);
    auto again = begin();
    ASSERT_TRUE(runUntilSessionEnds(*again));
    EXPECT_EQ(plat::sim::Faults::firedCount("file.read"), 0);
    EXPECT_EQ(settingsFileText(), saved);
    EXPECT_NE(console.nslog().find("[Zuvadu] Unable to complete settings download Error Domain=NSCocoaErrorDomain "
                                   "Code=3840"),
              std::string::npos)
        << console.nslog();
    // The log states the limit of 1048576 bytes that the reply exceeded.
    EXPECT_NE(console.nslog().find("larger than 1048576 bytes"), std::string::npos) << console.nslog();
}

// While the session only waits out the server's Retry-After, nothing is in flight: a driver waiting for the
// app to settle does not sit through the back-off.
TEST_F(SettingsOnboardingServerTest, ABackOffWaitIsNoWorkInFlight) {
    using devserver::Reply;
    // The retry's answer waits until the test has seen the retry in flight: answered at once, it could
    // already have put the session back into its wait on the session's own thread.
    std::promise<void> retrySeen;
    // A shared_future can be copied into the route's handler, which outlives this scope by value.
    const std::shared_future<void> seen = retrySeen.get_future().share();
    // Release sets the promise at most once. Its destructor also sets it, so an ASSERT that leaves
    // the test early does not leave the second reply blocked in seen.wait().
    struct Release {
        std::promise<void>& promise;
        bool done = false;
        void operator()() {
            if (!std::exchange(done, true))
                promise.set_value();
        }
        ~Release() { (*this)(); }
    } release{retrySeen};
    auto answered = std::make_shared<std::atomic<int>>(0);
    server.route("GET", std::string(devserver::kKitSettingsPathPrefix) + kOnboardingBundleID + "/settings",
                 [answered, seen](const devserver::RecordedRequest&) {
                     // The first request is answered at once; every later one waits until the test
                     // has seen it in flight.
                     if (answered->fetch_add(1) > 0)
                         seen.wait();
                     return Reply::json(503, "{}").withHeader("Retry-After", "30");
                 });
    auto manager = begin();
    // Right after begin, the first download already counts as in flight.
    EXPECT_TRUE(ZUVSettingsOnboardingManager::hasSessionsInFlight());
    ASSERT_TRUE(Virtual::runUntil([&] { return manager->networkClient()->isWaitingToRetry(); }, 10));
    EXPECT_EQ(server.requestCount(), 1u);
    EXPECT_FALSE(ZUVSettingsOnboardingManager::hasSessionsInFlight());
    ASSERT_FALSE(Virtual::pendingTimers().empty());
    // Jumping to the Retry-After timer starts the retry, which must count as in flight again until
    // release lets its reply return.
    Virtual::advanceTo(Virtual::pendingTimers().front().deadline);
    ASSERT_TRUE(Virtual::runUntil([&] { return !manager->networkClient()->isWaitingToRetry(); }, 10));
    EXPECT_TRUE(ZUVSettingsOnboardingManager::hasSessionsInFlight()) << "the retry runs";
    release();
    ASSERT_TRUE(runUntilSessionEnds(*manager));
    // Both attempts are answered 503, so the session ends after two requests, as the settings
    // fault cases also show.
    EXPECT_EQ(server.requestCount(), 2u);
    EXPECT_FALSE(ZUVSettingsOnboardingManager::hasSessionsInFlight());
}

// "..", ".", "" and "a/b" name no settings folder. The run then uses the last of them, "a/b", and
// must write nothing into Caches beyond the file placed there first.
TEST_F(SettingsOnboardingServerTest, ABundleIdentifierThatNamesNoFolderSavesNothing) {
    const std::string caches = plat::FileManager::defaultManager().urls(plat::SearchPathDirectory::Caches).front();
    ASSERT_TRUE(plat::writeData(caches + "/keep.txt", plat::Data{'k'}).ok());
    // Each identifier is copied, since the loop runs over a list of string literals.
    for (const std::string identifier : {"..", ".", "", "a/b"}) {
        SCOPED_TRACE(identifier);
        makeBundle(false, identifier);
        EXPECT_FALSE(ZUVSettingsOnboardingManager::settingsDirectoryPath());
    }
    // "a/b" reaches the back end as "a_b"; its reply has nowhere to go.
    plat::sim::Console::clearCaptured();
    auto manager = begin();
    ASSERT_TRUE(runUntilSessionEnds(*manager));
    ASSERT_EQ(server.requestCount(), 1u);
    // The back end receives the slash replaced by an underscore.
    EXPECT_EQ(server.requests()[0].path, std::string(devserver::kKitSettingsPathPrefix) + "a_b/settings");
    EXPECT_NE(console.nslog().find("[Zuvadu] Unable to complete settings download "), std::string::npos);
    EXPECT_NE(console.nslog().find("[Zuvadu] failed to download settings "), std::string::npos);
    EXPECT_FALSE(manager->settings());
    EXPECT_EQ(notifications.load(), 0);
    EXPECT_TRUE(plat::FileManager::defaultManager().fileExists(caches + "/keep.txt"));
    auto left = plat::FileManager::defaultManager().contentsOfDirectory(caches);
    ASSERT_TRUE(left.ok());
    EXPECT_EQ(*left, std::vector<std::string>{"keep.txt"});
}

// Without the debug argument no request reaches the local server, and only the failure is logged.
TEST_F(SettingsOnboardingServerTest, WithoutTheDebugArgumentThePinnedRootsRefuseTheBackEnd) {
    plat::sim::Process::setArguments({"portal-app"});
    auto manager = begin();
    ASSERT_TRUE(runUntilSessionEnds(*manager));
    EXPECT_EQ(server.requestCount(), 0u);
    EXPECT_NE(console.nslog().find("[Zuvadu] failed to download settings "), std::string::npos);
    EXPECT_EQ(console.nslog().find("[Zuvadu] settings downloaded successfully"), std::string::npos);
}

} // namespace
