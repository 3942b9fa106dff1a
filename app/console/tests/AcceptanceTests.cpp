// The portal-app program end to end: the built binary runs scripts against the devserver; standard output
// must be exactly what the shell prints, and the portal must have received exactly the requests the shell
// makes (login page, registration POSTs with their body, type and session cookie).

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app/console/tests/AppProcess.hpp"
#include "core/DVUGzip.hpp"
#include "deployment/Deployment.hpp"
#include "devserver/CrashReportRoutes.hpp"
#include "devserver/EventRoutes.hpp"
#include "devserver/InstanceIdRoutes.hpp"
#include "devserver/KitHostRoutes.hpp"
#include "devserver/LogRoutes.hpp"
#include "devserver/MeasurementRoutes.hpp"
#include "devserver/PortalRoutes.hpp"
#include "devserver/PushRoutes.hpp"
#include "measurement/messages/DMSPBMessages.hpp"
#include "platform/dispatch/Clock.hpp"
#include "platform/foundation/FileManager.hpp"
#include "platform/foundation/Json.hpp"
#include "platform/foundation/PropertyList.hpp"
#include "platform/foundation/Sanitizers.hpp"
#include "platform/security/Keychain.hpp"
#include "testing/FileModes.hpp"

#include "crash/VZRPackageReportOperation.hpp"

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <fcntl.h>
#include <sstream>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace console::test {
namespace {

const std::string kPortal = "portal.example.test";
const std::string kLoginURL = "https://portal.example.test/login?ignore_ntlm=1/";
const std::string kPlayerId = "5f1c2b3a-acce-4ba7-8c11-0a1b2c3d4e5f";
const std::string kPermissionLine = "User accepted notifications: ";

// The four lines the navigation policy prints for a navigation it keeps in the app or sends to the trace.
std::string trace(const std::string& url, const std::string& host, bool clicked) {
    return "\"URL: " + url + "\"\n\"HOST: " + host + "\"\n\"USER CLICKED: " + (clicked ? "true" : "false") +
           "\"\n\"" + std::string(73, '-') + "\"\n";
}

// The install identifier the kit host sent with each settings download, in order.
std::vector<std::string> kitInstallIdentifiers(Backend& backend);

class PortalApp : public ::testing::Test {
protected:
    struct Launch {
        std::vector<std::string> script;
        std::string osVersion = "12.4";
        std::string bundle = PORTAL_DEMO_BUNDLE_DIR;
        std::vector<std::string> extraArgs;
        std::optional<std::string> stdinText;                 // none: the script goes through --script
        std::optional<std::string> home;                      // none: the test's own
        bool passHome = true;                                 // false: no --home, the variable or default decides
        std::vector<std::pair<std::string, std::string>> env; // replaces the variable of that name
        std::chrono::seconds limit{60};                       // the child is killed after it

        static Launch of(std::vector<std::string> lines) {
            Launch l;
            l.script = std::move(lines);
            return l;
        }
        static Launch typed(std::string text) {
            Launch l;
            l.stdinText = std::move(text);
            return l;
        }
        static Launch withArgs(std::vector<std::string> args) {
            Launch l;
            l.extraArgs = std::move(args);
            return l;
        }
        Launch os(std::string version) && {
            osVersion = std::move(version);
            return std::move(*this);
        }
        Launch inBundle(std::string folder) && {
            bundle = std::move(folder);
            return std::move(*this);
        }
        Launch inHome(std::string folder) && {
            home = std::move(folder);
            return std::move(*this);
        }
        Launch withoutHomeOption() && {
            passHome = false;
            return std::move(*this);
        }
        Launch withEnv(std::string name, std::string value) && {
            env.emplace_back(std::move(name), std::move(value));
            return std::move(*this);
        }
        Launch withoutEnv(std::string name) && {
            unset.push_back(std::move(name));
            return std::move(*this);
        }
        std::vector<std::string> unset; // variables taken out of the environment
    };

    AppRun run(const Launch& launch) {
        std::vector<std::string> argv = {PORTAL_APP_PROGRAM, "--bundle", launch.bundle, "--os-version",
                                         launch.osVersion};
        if (launch.passHome) {
            argv.insert(argv.end(), {"--home", launch.home.value_or(home())});
        }
        std::string input;
        if (launch.stdinText) {
            input = *launch.stdinText;
        } else {
            std::string text;
            for (const auto& line : launch.script)
                text += line + "\n";
            const std::string path = backend.folder() + "/script.txt";
            writeFile(path, text);
            argv.push_back("--script");
            argv.push_back(path);
        }
        argv.insert(argv.end(), launch.extraArgs.begin(), launch.extraArgs.end());
        auto env = backend.environment();
        for (const auto& name : launch.unset) {
            std::erase_if(env, [&](const std::string& e) { return e.rfind(name + "=", 0) == 0; });
        }
        for (const auto& [name, value] : launch.env) {
            std::erase_if(env,
                          [&, &name = name](const std::string& e) { return e.rfind(name + "=", 0) == 0; });
            env.push_back(name + "=" + value);
        }
        return spawnAndCollect(argv, env, input, launch.limit);
    }

    std::string home() const { return backend.folder() + "/home"; }

    // A launch that crashes (SIGSEGV) after its start-up: the name of the report folder it leaves in the
    // crash reporter's store, its execution identifier, which is also the report's identifier.
    std::string crashedLaunchReport() {
        auto crashing = Launch::of({"state", "crash segv"});
        crashing.extraArgs = {"--", "-DAVDebugEnabled"};
        EXPECT_NE(run(crashing).status, 0);
        const auto crashed = crashReportFolders(crashStore() + "/active");
        EXPECT_EQ(crashed.size(), 1u);
        return crashed.empty() ? std::string() : crashed[0];
    }
    // A launch that quits right after its start-up, in the kit host's debug mode (devserver's CA is no pinned
    // root).
    static Launch quitAtOnce() {
        auto quitting = Launch::of({"quit"});
        quitting.extraArgs = {"--", "-DAVDebugEnabled"};
        return quitting;
    }
    // The crash reporter's store in the app home.
    std::string crashStore() const {
        return home() + "/Library/Caches/com.vuzidorazav.data/test.example.portal/v3";
    }
    // The entries of one folder of the crash reporter's store, by name.
    static std::vector<std::string> crashReportFolders(const std::string& stage) {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(stage, ec))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    std::string kitDefaultsFile() const {
        return home() + "/Library/Application Support/com.vuzidorazav/VZRUserDefaults.plist";
    }
    // A first launch that settles (in the kit host's debug mode), then the copy of the kit host's defaults'
    // last good write removed: the install IDs the launch's settings downloads carried.
    std::vector<std::string> firstLaunchWithoutALastGoodKitDefaultsCopy() {
        auto settled = Launch::of({"wait 5", "quit"});
        settled.extraArgs = {"--", "-DAVDebugEnabled"};
        const auto first = run(settled);
        EXPECT_EQ(first.status, 0) << first.err;
        auto ids = kitInstallIdentifiers(backend);
        EXPECT_FALSE(ids.empty()) << first.err;
        std::filesystem::remove(kitDefaultsFile() + ".previous");
        return ids.empty() ? std::vector<std::string>{""} : ids;
    }
    // The folders of the crash reporter's active reports that hold a crash record, by name.
    std::vector<std::string> crashedReportFolders() const {
        std::vector<std::string> crashed;
        for (const auto& name : crashReportFolders(crashStore() + "/active"))
            if (std::filesystem::exists(crashStore() + "/active/" + name + "/signal.vzrrecord"))
                crashed.push_back(name);
        return crashed;
    }

    // The push client's subscriber identifier, as the push client keeps it in the app's standard defaults.
    void seedPlayerId() {
        writeFile(home() + "/Library/Preferences/test.example.portal.plist",
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                  "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                  "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
                  "<plist version=\"1.0\">\n<dict>\n"
                  "\t<key>RV_APP_ID</key>\n\t<string>" +
                      std::string(deployment::kPushAppId) +
                      "</string>\n"
                      "\t<key>RV_PLAYER_ID</key>\n\t<string>" +
                      kPlayerId + "</string>\n</dict>\n</plist>\n");
    }

    // A copy of the demo bundle with another configuration file.
    std::string bundleWithConfig(const std::string& config) {
        const std::string bundle = backend.folder() + "/Bundle";
        std::filesystem::copy(PORTAL_DEMO_BUNDLE_DIR, bundle, std::filesystem::copy_options::recursive);
        writeFile(bundle + "/Config.json", config);
        return bundle;
    }

    // Standard output with the permission answer taken out, so that the tests compare the page's lines alone.
    // It must be there exactly once (where it stands is compared in full by the test of repeated runs).
    static std::string shellLines(const AppRun& r) {
        std::string rest;
        int answers = 0;
        size_t start = 0;
        while (start < r.out.size()) {
            size_t end = r.out.find('\n', start);
            end = end == std::string::npos ? r.out.size() : end + 1;
            const std::string line = r.out.substr(start, end - start);
            if (line.rfind(kPermissionLine, 0) == 0)
                ++answers;
            else
                rest += line;
            start = end;
        }
        EXPECT_EQ(answers, 1) << r.out;
        return rest;
    }

    std::vector<std::string> portalRequests() {
        std::vector<std::string> lines;
        for (const auto& r : backend.requestsTo(kPortal))
            lines.push_back(r.method + " " + r.path + (r.query.empty() ? "" : "?" + r.query));
        return lines;
    }

    // The state report's lines of the last `state` command.
    static std::vector<std::string> lastState(const AppRun& r) {
        const size_t at = r.err.rfind("[device] > state\n");
        std::vector<std::string> lines;
        if (at == std::string::npos)
            return lines;
        size_t start = at + std::string("[device] > state\n").size();
        while (start < r.err.size()) {
            size_t end = r.err.find('\n', start);
            if (end == std::string::npos)
                break;
            const std::string line = r.err.substr(start, end - start);
            if (line.rfind("[device] >", 0) == 0)
                break;
            lines.push_back(line);
            start = end + 1;
        }
        return lines;
    }

    static size_t count(const std::vector<std::string>& lines, const std::string& part) {
        return static_cast<size_t>(std::count_if(
            lines.begin(), lines.end(), [&](const auto& l) { return l.find(part) != std::string::npos; }));
    }

    static size_t occurrences(const std::string& text, const std::string& part) {
        size_t n = 0;
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
            ++n;
        return n;
    }

    Backend backend;
};

TEST_F(PortalApp, LaunchLoadsTheLoginPageAndPrintsOnlyItsTrace) {
    auto r = run(Launch::of({"quit"}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(shellLines(r), trace(kLoginURL, kPortal, false));
    EXPECT_EQ(portalRequests(), (std::vector<std::string>{"GET /login?ignore_ntlm=1/"}));
    EXPECT_NE(r.err.find("[device] web page loaded (200): " + kLoginURL), std::string::npos) << r.err;
}

TEST_F(PortalApp, LaunchArgumentsReachTheCoreWhoseLinesGoToStandardErrorOnly) {
    auto launch = Launch::of({"quit"});
    launch.extraArgs = {"--", "-DAVDebugEnabled", "-DAVLoggerForceSTDERR"};
    auto r = run(std::move(launch));
    ASSERT_EQ(r.status, 0) << r.err;
    // Debug mode shows the core's debug line, then the analytics client the core starts, in its own service.
    EXPECT_NE(r.err.find("[Vedudodu/Core][I-COR000001] Configuring the default app."), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("[Vedudodu/Core][I-COR000022]"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("[Vedudodu/Analytics][I-ACS023007] Analytics v.50300000 started"), std::string::npos)
        << r.err;
    EXPECT_EQ(shellLines(r), trace(kLoginURL, kPortal, false));
}

TEST_F(PortalApp, AConfigurationWithANonStringValueCountsAsEmptyAndNothingLoads) {
    const std::string bundle = bundleWithConfig(
        R"({"base_url": "https://portal.example.test", "base_url_home_host": "portal.example.test",)"
        R"( "push_notifications_enabled": true})");
    auto r = run(Launch::of({"state", "quit"}).inBundle(bundle));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(shellLines(r), "");
    EXPECT_EQ(portalRequests(), std::vector<std::string>{});
    EXPECT_EQ(count(lastState(r), "WKWebView: (nothing loaded)"), 1u) << r.err;
}

TEST_F(PortalApp, PortalLinksStayInTheAppWithTheirTrace) {
    auto r = run(
        Launch::of({"click https://portal.example.test/help", "click https://docs.portal.example.test/"}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(shellLines(r),
              trace(kLoginURL, kPortal, false) + trace("https://portal.example.test/help", kPortal, true) +
                  trace("https://docs.portal.example.test/", "docs.portal.example.test", true));
    EXPECT_EQ(portalRequests(), (std::vector<std::string>{"GET /login?ignore_ntlm=1/", "GET /help"}));
    EXPECT_EQ(backend.requestsTo("docs.portal.example.test").size(), 1u);
}

TEST_F(PortalApp, ExternalLinksOpenOutsideTheAppAndAreCancelled) {
    auto r = run(Launch::of({"click https://www.example.test/", "go https://www.example.test/"}));
    ASSERT_EQ(r.status, 0) << r.err;
    // A followed link away from the portal is decided before the trace; a script navigation is traced and
    // then caught by the external-links list.
    EXPECT_EQ(shellLines(r), trace(kLoginURL, kPortal, false) +
                                 trace("https://www.example.test/", "www.example.test", false));
    EXPECT_EQ(occurrences(r.err, "[device] open URL https://www.example.test/\n"), 2u) << r.err;
    EXPECT_EQ(backend.requestsTo("www.example.test").size(), 0u) << "the web view never loads it";
}

TEST_F(PortalApp, AJavaScriptAlertShowsWithThePortalHostAndIsAnswered) {
    auto r = run(Launch::of({"alert Saved!", "state", "answer OK", "state"}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("[device] alert shown: portal.example.test - Saved! [OK]\n"), std::string::npos)
        << r.err;
    EXPECT_EQ(count(lastState(r), "alert:"), 0u) << r.err;
    EXPECT_EQ(shellLines(r), trace(kLoginURL, kPortal, false));
}

TEST_F(PortalApp, RegistrationIsPostedAtEachNavigationDecisionOnceLoggedIn) {
    seedPlayerId();
    auto r = run(Launch::of({"submit /login?ignore_ntlm=1/ user=ada password=secret",
                             "click https://portal.example.test/intranet/news"}));
    ASSERT_EQ(r.status, 0) << r.err;
    const auto registrations = devserver::portalRegistrations(backend.server());
    // Decisions with the session cookie present: the redirect after the login and the click on the news.
    // The last one is answered before the app quits: the console waits for the HTTP client's requests.
    // Each decision reads the cookie jar when that answer runs on the main queue; on a loaded machine the
    // login's own decision may read it only after the login's answer set the cookie, and posts as well.
    ASSERT_GE(registrations.size(), 2u) << ::testing::PrintToString(portalRequests()) << "\n" << r.err;
    ASSERT_LE(registrations.size(), 3u) << ::testing::PrintToString(portalRequests()) << "\n" << r.err;
    for (const auto& reg : registrations) {
        EXPECT_EQ(reg.body, "{\"player-id\":\"" + kPlayerId + "\"}");
        EXPECT_EQ(reg.contentType, "application/json");
        EXPECT_EQ(reg.sessionId, "portalsession0000000000001") << reg.cookieHeader;
    }
    // Nothing was posted before the login answered with the session cookie.
    const auto requests = portalRequests();
    const auto login = std::find(requests.begin(), requests.end(), "POST /login?ignore_ntlm=1/");
    const auto first = std::find(requests.begin(), requests.end(), "POST /api/radirivoz/register");
    EXPECT_LT(login - requests.begin(), first - requests.begin());
    // The shell prints nothing for a successful registration.
    EXPECT_EQ(shellLines(r), trace(kLoginURL, kPortal, false) +
                                 trace("https://portal.example.test/login?ignore_ntlm=1/", kPortal, false) +
                                 trace("https://portal.example.test/intranet/", kPortal, false) +
                                 trace("https://portal.example.test/intranet/news", kPortal, true));
}

TEST_F(PortalApp, ThePlayerCreatedAtLaunchIsThePlayerTheShellRegistersWithThePortal) {
    // A store of this test's own for the push service, so its players can be read back.
    const auto push = devserver::installPushRoutes(backend.server());
    // The first launch creates the player; the next one, where the user logs in, reads it back.
    // Long enough for the prompt's answer (1 s) and the token, short of the 25 s after which the client
    // would register without a token.
    auto first = run(Launch::of({"wait 5"}));
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_NE(first.out.find(kPermissionLine + "true\n"), std::string::npos) << first.out;
    auto r = run(Launch::of({"submit /login?ignore_ntlm=1/ user=ada password=secret"}));
    ASSERT_EQ(r.status, 0) << r.err;

    size_t created = 0;
    for (const auto& request : backend.requestsTo(devserver::kPushHost))
        created += request.method == "POST" && request.path == std::string(devserver::kPushApiPrefix) + "players";
    EXPECT_EQ(created, 1u) << "one player per installation\n-- first launch:\n" << first.err << "\n-- second launch:\n"
                           << r.err;
    const auto players = push->playerIds();
    ASSERT_EQ(players.size(), 1u);
    const auto record = push->player(players[0]);
    ASSERT_TRUE(record);
    // The device's token reached the push client through its hook on the shell's delegate.
    EXPECT_NE(record->find("\"identifier\":\""), std::string::npos) << *record;

    const auto registrations = devserver::portalRegistrations(backend.server());
    ASSERT_FALSE(registrations.empty()) << r.err;
    for (const auto& reg : registrations)
        EXPECT_EQ(reg.body, "{\"player-id\":\"" + players[0] + "\"}");
}

// The user answers the notification prompt once: the device keeps the answer beside the app home, so a second
// launch on the same home shows no prompt and the push client has no changed notification types to send.
TEST_F(PortalApp, ASecondLaunchShowsNoPromptAndSendsNoNotificationTypesUpdate) {
    const auto push = devserver::installPushRoutes(backend.server());
    for (const std::string os : {"12.4", "9.3"}) {
        SCOPED_TRACE(os);
        const std::string folder = backend.folder() + "/home-" + os;
        auto first = run(Launch::of({"wait 5"}).os(os).inHome(folder));
        ASSERT_EQ(first.status, 0) << first.err;
        EXPECT_NE(first.out.find(kPermissionLine + "true\n"), std::string::npos) << first.out;
        const size_t before = backend.requestsTo(devserver::kPushHost).size();

        auto second = run(Launch::of({"wait 5"}).os(os).inHome(folder));
        ASSERT_EQ(second.status, 0) << second.err;
        EXPECT_EQ(second.err.find("permission prompt shown"), std::string::npos) << second.err;
        const auto requests = backend.requestsTo(devserver::kPushHost);
        for (size_t i = before; i < requests.size(); ++i) {
            EXPECT_FALSE(requests[i].method == "PUT" && requests[i].body.find("notification_types") != std::string::npos)
                << requests[i].path << " " << requests[i].body << "\n" << second.err;
            EXPECT_NE(requests[i].method + " " + requests[i].path,
                      "POST " + std::string(devserver::kPushApiPrefix) + "players")
                << "the player of the first launch stays";
        }
    }
    EXPECT_EQ(push->playerIds().size(), 2u) << "one player per home";
}

// A notification reaches the shell's blocks: one arriving in front its received block, a tap its opened block
// (once per message), whose "targetUrl" the shell loads; the push service hears of each open once.
TEST_F(PortalApp, APushAndATapReachTheShellsHandlersAndEachOpenIsReportedOnce) {
    const std::string tap =
        R"(tap {"aps":{"alert":"News"},"custom":{"i":"m-2","a":{"targetUrl":"https://portal.example.test/intranet/news"}}})";
    auto r = run(Launch::of({"wait 2", R"(push {"aps":{"alert":"Hi"},"custom":{"i":"m-1"}})", tap, "wait 1", tap}));
    ASSERT_EQ(r.status, 0) << r.err;
    // The push in front reaches the received block (the tap, handed on to the delegate's older fetch method
    // while the app is in front, may too).
    EXPECT_NE(r.out.find("\"New notification received\"\n"), std::string::npos) << r.out;
    EXPECT_EQ(occurrences(r.out, "\"Notification tapped\"\n"), 1u) << r.out;
    EXPECT_NE(r.out.find("\"Target url string: https://portal.example.test/intranet/news\"\n"), std::string::npos)
        << r.out;
    EXPECT_EQ(count(portalRequests(), "GET /intranet/news"), 1u);
    size_t opened = 0;
    for (const auto& request : backend.requestsTo(devserver::kPushHost)) {
        opened += request.method == "PUT" &&
                  request.path == std::string(devserver::kPushApiPrefix) + "notifications/m-2";
        EXPECT_NE(request.path, std::string(devserver::kPushApiPrefix) + "notifications/m-1")
            << "a notification only received is not reported";
    }
    EXPECT_EQ(opened, 1u) << r.err;
}

// Hundreds of trips to the background and back with the core's debug mode on, pushes, taps and universal links in
// between: the clients begin and end their background activities on their own queues while the main thread does
// too. The program ends normally, without a sanitizer's report, and each tapped notification is reported opened once.
TEST_F(PortalApp, HundredsOfBackgroundTripsWithPushesTapsAndLinksEndCleanly) {
    seedPlayerId();
    constexpr int kCycles = 300;
    std::vector<std::string> script;
    std::vector<std::string> tapped;
    for (int i = 0; i < kCycles; ++i) {
        script.push_back("background");
        if (i % 3 == 0)
            script.push_back(R"(push {"aps":{"alert":"In the background"},"custom":{"i":"b-)" + std::to_string(i) +
                             "\"}}");
        if (i % 10 == 5) {
            tapped.push_back("t-" + std::to_string(i));
            script.push_back(R"(tap {"aps":{"alert":"Open"},"custom":{"i":")" + tapped.back() + "\"}}");
        }
        script.push_back("foreground");
        if (i % 7 == 0)
            script.push_back("link https://portal.example.test/help");
        if (i % 11 == 0)
            script.push_back(R"(push {"aps":{"alert":"In front"},"custom":{"i":"f-)" + std::to_string(i) + "\"}}");
        if (i % 50 == 0)
            script.push_back("wait 40");
    }
    auto launch = Launch::of(script);
    launch.extraArgs = {"--", "-DAVDebugEnabled"};
    launch.limit = std::chrono::seconds(600);
    auto r = run(launch);
    ASSERT_EQ(r.status, 0) << r.err.substr(r.err.size() > 20000 ? r.err.size() - 20000 : 0);
    EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
    std::map<std::string, int> opened;
    for (const auto& request : backend.requestsTo(devserver::kPushHost)) {
        const std::string prefix = std::string(devserver::kPushApiPrefix) + "notifications/";
        if (request.method == "PUT" && request.path.rfind(prefix, 0) == 0)
            ++opened[request.path.substr(prefix.size())];
    }
    for (const auto& id : tapped)
        EXPECT_EQ(opened[id], 1) << id;
    EXPECT_EQ(opened.size(), tapped.size()) << "only tapped notifications are reported opened";
}

// Half a minute in front is reported to the push service when the app goes to the background.
TEST_F(PortalApp, GoingToTheBackgroundAfter31SecondsInFrontReportsTheForegroundTime) {
    const auto push = devserver::installPushRoutes(backend.server());
    auto r = run(Launch::of({"wait 31", "background"}));
    ASSERT_EQ(r.status, 0) << r.err;
    const auto players = push->playerIds();
    ASSERT_EQ(players.size(), 1u) << r.err;
    const auto events = push->playerEvents(players[0]);
    EXPECT_EQ(std::count(events.begin(), events.end(), "on_focus"), 1) << r.err;
    for (const auto& request : backend.requestsTo(devserver::kPushHost)) {
        if (request.path.ends_with("/on_focus")) {
            EXPECT_TRUE(std::regex_search(request.body, std::regex(R"("state" *: *"ping")"))) << request.body;
            EXPECT_TRUE(std::regex_search(request.body, std::regex(R"("active_time" *: *3[1-9]\.)"))) << request.body;
        }
    }
}

// Launches that each end with quit while the app is in front: the process ends before a report could be
// answered, so each launch keeps its foreground time and the next one reports it as soon as the app is in front.
// Every period reaches the push service once; the last one waits in the app's preferences.
TEST_F(PortalApp, LaunchesThatQuitInFrontReportEachForegroundPeriodOnce) {
    const auto push = devserver::installPushRoutes(backend.server());
    for (int launch = 0; launch < 3; ++launch) {
        auto r = run(Launch::of({"wait 40", "quit"}));
        ASSERT_EQ(r.status, 0) << r.err;
    }
    const auto players = push->playerIds();
    ASSERT_EQ(players.size(), 1u);
    std::vector<double> reported;
    for (const auto& request : backend.requestsTo(devserver::kPushHost)) {
        if (!request.path.ends_with("/on_focus"))
            continue;
        std::smatch time;
        ASSERT_TRUE(std::regex_search(request.body, time, std::regex(R"("active_time" *: *([0-9.]+))"))) << request.body;
        reported.push_back(std::stod(time[1]));
    }
    // Each launch is some 40 s in front, plus its own start-up on a busy machine; two periods are 80.
    ASSERT_EQ(reported.size(), 2u) << "the first two launches' periods, once each";
    for (double seconds : reported) {
        EXPECT_GE(seconds, 40.0);
        EXPECT_LT(seconds, 60.0);
    }
    std::ifstream file(home() + "/Library/Preferences/test.example.portal.plist", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    auto stored = plat::PropertyListSerialization::dictionary(
        std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    ASSERT_TRUE(stored.ok());
    const plat::Value* unsent = stored->find("RV_UNSENT_ACTIVE_TIME");
    ASSERT_TRUE(unsent);
    EXPECT_GE(unsent->doubleValue(), 40.0) << "the last launch's period, kept for the next";
    EXPECT_LT(unsent->doubleValue(), 60.0);
}

// A push that arrives in the background puts its badge on the icon; coming back to the front clears it and tells
// the push service once. Coming back without a badge tells it nothing.
TEST_F(PortalApp, ForegroundWithABadgeShowingSendsTheBadgeUpdate) {
    const auto push = devserver::installPushRoutes(backend.server());
    auto r = run(Launch::of({"wait 2", "background", "foreground", "wait 1", "background",
                             R"(push {"aps":{"alert":"News","badge":3},"custom":{"i":"m-7"}})", "wait 1", "foreground",
                             "wait 1"}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("[device] badge 3\n"), std::string::npos) << r.err;
    const auto players = push->playerIds();
    ASSERT_EQ(players.size(), 1u) << r.err;
    size_t badgeUpdates = 0;
    for (const auto& request : backend.requestsTo(devserver::kPushHost)) {
        if (request.body.find("badgeCount") == std::string::npos)
            continue;
        ++badgeUpdates;
        EXPECT_EQ(request.method, "PUT");
        EXPECT_EQ(request.path, std::string(devserver::kPushApiPrefix) + "players/" + players[0]);
        EXPECT_TRUE(std::regex_search(request.body, std::regex(R"("badgeCount" *: *0\b)"))) << request.body;
    }
    EXPECT_EQ(badgeUpdates, 1u) << r.err;
}

// A background push with buttons and media: the push client fetches the media from the web and schedules a
// notification of its own with the file attached.
TEST_F(PortalApp, ABackgroundPushWithButtonsAndMediaSchedulesANotificationWithTheDownloadedFile) {
    auto r = run(Launch::of(
        {"wait 2", "background",
         R"(push {"aps":{"content-available":1},"os_data":{"i":"m-9","buttons":{"m":"Pick one","o":[{"i":"yes","n":"Yes"},{"i":"no","n":"No"}],"at":{"pic":"https://www.example.test/media/img.png"}}}})",
         "wait 1"}));
    ASSERT_EQ(r.status, 0) << r.err;
    const auto media = backend.requestsTo("www.example.test");
    ASSERT_EQ(media.size(), 1u) << r.err;
    EXPECT_EQ(media.front().path, "/media/img.png");
    EXPECT_TRUE(std::regex_search(r.err, std::regex(R"(\[device\] notification request \S+ scheduled)"))) << r.err;
    size_t saved = 0;
    for (const auto& entry : std::filesystem::directory_iterator(home() + "/Library/Caches")) {
        saved += std::regex_match(entry.path().filename().string(), std::regex("[A-Za-z0-9]{10}\\.png"));
    }
    EXPECT_EQ(saved, 1u) << "the attachment's file";
}

TEST_F(PortalApp, ALaunchURLOpensInTheInAppWebView) {
    auto r = run(Launch::of(
        {"wait 2", R"(tap {"aps":{"alert":"Web"},"custom":{"i":"m-3","u":"https://www.example.test/"}})", "wait 1", "state"}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("[device] web page loaded (200): https://www.example.test/"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("[device] open URL https://www.example.test/"), std::string::npos) << r.err;
    EXPECT_EQ(backend.requestsTo("www.example.test").size(), 1u);
}

TEST_F(PortalApp, BelowIOS10ANotificationInFrontShowsTheInAppAlertWhoseButtonOpensIt) {
    auto r = run(Launch::of({"wait 2",
                             R"(push {"aps":{"alert":"Hi"},"custom":{"i":"m-4","a":{"targetUrl":"https://portal.example.test/help"}},"buttons":[{"n":"Read","i":"read"}]})",
                             "answer Close", "wait 1"})
                     .os("9.3"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("[device] alert shown:  - Hi [Close] [Read]\n"), std::string::npos) << r.err;
    EXPECT_EQ(occurrences(r.out, "\"New notification received\"\n"), 1u) << r.out;
    EXPECT_EQ(occurrences(r.out, "\"Notification tapped\"\n"), 1u) << r.out;
    EXPECT_EQ(count(portalRequests(), "GET /help"), 1u) << r.err;
}

// The core reports its configuration at every launch: one log file of source 137 posted to the log service,
// carrying the installation's identifier, which stays the same from one launch to the next.
// The app crashes as its user would see it; the next launch, which only quits, still delivers the report.
TEST_F(PortalApp, ACrashIsReportedByTheNextLaunchEvenIfItOnlyQuits) {
    const auto reports = devserver::installCrashReportRoutes(backend.server());
    auto crashing = Launch::of({"state", "crash segv"});
    crashing.extraArgs = {"--", "-DAVDebugEnabled"};
    const auto crashed = run(crashing);
    // Ended by SIGSEGV (-1 here); a sanitizer build reports the fault after the crash reporter and exits with 1.
    EXPECT_NE(crashed.status, 0) << crashed.err;
    EXPECT_NE(crashed.err.find("[device] > crash segv"), std::string::npos);
    EXPECT_TRUE(reports->reports().empty());

    auto relaunch = Launch::of({"quit"});
    relaunch.extraArgs = {"--", "-DAVDebugEnabled"};
    const auto next = run(relaunch);
    ASSERT_EQ(next.status, 0) << next.err;
    ASSERT_EQ(reports->reports().size(), 1u) << next.err;
    const auto report = reports->reports()[0];
    EXPECT_EQ(report.status, 200);
    ASSERT_TRUE(report.part("signal.vzrrecord"));
    EXPECT_NE(report.part("signal.vzrrecord")->bytes.find("\"name\":\"SIGSEGV\""), std::string::npos);
    ASSERT_TRUE(report.part("signal.vzrrecord.symbolicated"));
    EXPECT_NE(report.part("signal.vzrrecord.symbolicated")->bytes.find("console::"), std::string::npos);
}

// A report service that sheds load and asks for its retry far in the future (or in a few seconds): the launch
// that quits does not wait it out, and the report stays for the next launch, which delivers it.
TEST_F(PortalApp, AQuitDoesNotWaitOutTheReportServicesRetryAfter) {
    const auto reports = devserver::installCrashReportRoutes(backend.server());
    auto crashing = Launch::of({"state", "crash segv"});
    crashing.extraArgs = {"--", "-DAVDebugEnabled"};
    EXPECT_NE(run(crashing).status, 0);

    for (const char* retryAfter : {"100000000", "30"}) {
        SCOPED_TRACE(retryAfter);
        devserver::Reply unavailable;
        unavailable.status = 503;
        unavailable.headers = {{"Retry-After", retryAfter}};
        reports->scriptNext(unavailable);
        const size_t before = reports->reports().size();
        auto refused = Launch::of({"quit"});
        refused.extraArgs = {"--", "-DAVDebugEnabled"};
        const auto quitting = run(refused);
        ASSERT_EQ(quitting.status, 0) << quitting.err;
        EXPECT_EQ((quitting.out + quitting.err).find("still busy after"), std::string::npos) << quitting.err;
        ASSERT_EQ(reports->reports().size(), before + 1) << quitting.err;
        EXPECT_EQ(reports->reports().back().status, 503);
    }

    auto relaunch = Launch::of({"quit"});
    relaunch.extraArgs = {"--", "-DAVDebugEnabled"};
    const auto next = run(relaunch);
    ASSERT_EQ(next.status, 0) << next.err;
    ASSERT_EQ(reports->reports().size(), 3u) << next.err;
    EXPECT_EQ(reports->reports().back().status, 200);
    EXPECT_TRUE(reports->reports().back().part("signal.vzrrecord"));
}

// A launch that ended before its main loop first ran (a crash during start-up) leaves its launch marker,
// which makes the next launch send the earlier reports as urgent, through its background session, before its
// start returns. The report service answers slowly: a quit right after start-up waits for the answer, so the
// report is POSTed once, whole, and no later launch sends it again.
TEST_F(PortalApp, AnUrgentReportIsPostedOnceWhenTheReportServiceAnswersSlowly) {
    const auto reports = devserver::installCrashReportRoutes(backend.server());
    const std::string crashed = crashedLaunchReport();
    ASSERT_FALSE(crashed.empty());
    const std::string store = crashStore();
    // What a launch that ended during its start-up leaves beside its report.
    writeFile(store + "/launchmarker", "");

    reports->scriptNext(devserver::Reply::json(200, "{}").after(std::chrono::milliseconds(1500)));
    const auto urgent = run(quitAtOnce());
    ASSERT_EQ(urgent.status, 0) << urgent.err;
    EXPECT_NE(urgent.err.find("[Vuzidorazav:Crash:Reports] Submitting report as urgent"), std::string::npos)
        << urgent.err;
    ASSERT_EQ(reports->reports().size(), 1u) << urgent.err;
    EXPECT_EQ(crashReportFolders(store + "/prepared"), std::vector<std::string>{})
        << "its answer was in before the quit, and the package removed";

    const auto next = run(quitAtOnce());
    ASSERT_EQ(next.status, 0) << next.err;
    ASSERT_EQ(reports->reports().size(), 1u) << "not sent again" << next.err;
    const auto report = reports->reports()[0];
    EXPECT_EQ(report.status, 200);
    EXPECT_EQ(report.bundle, "test.example.portal");
    EXPECT_EQ(report.reportId, crashed);
    ASSERT_TRUE(report.apiKey);
    const auto apiKeyHeader = std::find_if(report.headers.begin(), report.headers.end(),
                                           [](const auto& h) { return h.first == "x-vuzidorazav-api-key"; });
    ASSERT_NE(apiKeyHeader, report.headers.end());
    EXPECT_EQ(apiKeyHeader->second, *report.apiKey);
    ASSERT_TRUE(report.part("signal.vzrrecord"));
    EXPECT_NE(report.part("signal.vzrrecord")->bytes.find("\"name\":\"SIGSEGV\""), std::string::npos);
    ASSERT_TRUE(report.part("metadata.vzrrecord"));
    EXPECT_NE(report.part("metadata.vzrrecord")->bytes.find("\"session_id\":\"" + crashed + "\""),
              std::string::npos);
}

// A report folder that cannot be listed now (no read permission on it, for this launch) is not sent without
// its records and not removed: the launch keeps it, and the next launch, which can list it, sends it once,
// whole.
TEST_F(PortalApp, AReportFolderThatCannotBeListedIsKeptAndLaterSentWhole) {
    if (!plat::test::programsStartedFromHereObeyFileModes())
        GTEST_SKIP() << "root without the capability to drop its file overrides";
    const auto reports = devserver::installCrashReportRoutes(backend.server());
    const std::string crashed = crashedLaunchReport();
    ASSERT_FALSE(crashed.empty());
    ASSERT_EQ(::chmod((crashStore() + "/active/" + crashed).c_str(), 0300), 0);

    const auto unlisted = run(quitAtOnce());
    ASSERT_EQ(unlisted.status, 0) << unlisted.err;
    EXPECT_NE(unlisted.err.find("[Vuzidorazav:Crash:Reports] Unable to package report"), std::string::npos)
        << unlisted.err;
    EXPECT_TRUE(reports->reports().empty()) << unlisted.err;
    const std::string kept = crashStore() + "/processing/" + crashed;
    EXPECT_TRUE(std::filesystem::exists(kept + "/signal.vzrrecord"));

    ASSERT_EQ(::chmod(kept.c_str(), 0755), 0);
    const auto next = run(quitAtOnce());
    ASSERT_EQ(next.status, 0) << next.err;
    ASSERT_EQ(reports->reports().size(), 1u) << next.err;
    EXPECT_EQ(reports->reports()[0].reportId, crashed);
    ASSERT_TRUE(reports->reports()[0].part("signal.vzrrecord"));
    EXPECT_NE(reports->reports()[0].part("signal.vzrrecord")->bytes.find("\"name\":\"SIGSEGV\""),
              std::string::npos);
}

// A report file that can never be read (no read permission on it, at every launch) holds its report back for
// a few launches, each saying so; then the report goes once, without that file and with the rest, and the
// launch that sends it notes the file it left out.
TEST_F(PortalApp, AReportFileThatCanNeverBeReadHoldsItsReportBackAFewLaunchesOnly) {
    if (!plat::test::programsStartedFromHereObeyFileModes())
        GTEST_SKIP() << "root without the capability to drop its file overrides";
    const auto reports = devserver::installCrashReportRoutes(backend.server());
    const std::string crashed = crashedLaunchReport();
    ASSERT_FALSE(crashed.empty());
    const std::string store = crashStore();
    const std::string unreadable = "internal_incremental_kv.vzrrecord";
    ASSERT_EQ(::chmod((store + "/active/" + crashed + "/" + unreadable).c_str(), 0), 0);

    for (int launch = 1; launch <= VZRPackageReportOperation::kMaxAttemptsHeldBack; ++launch) {
        SCOPED_TRACE(launch);
        const auto held = run(quitAtOnce());
        ASSERT_EQ(held.status, 0) << held.err;
        EXPECT_NE(held.err.find("[Vuzidorazav:Crash:Reports] Unable to package report"), std::string::npos)
            << held.err;
        ASSERT_TRUE(reports->reports().empty()) << held.err;
    }
    const auto sending = run(quitAtOnce());
    ASSERT_EQ(sending.status, 0) << sending.err;
    ASSERT_EQ(reports->reports().size(), 1u) << sending.err;
    const auto report = reports->reports()[0];
    EXPECT_EQ(report.reportId, crashed);
    EXPECT_FALSE(report.part(unreadable));
    for (const char* part : {"metadata.vzrrecord", "signal.vzrrecord", "binary_images.vzrrecord", "sdk.log",
                             "signal.vzrrecord.symbolicated"})
        EXPECT_TRUE(report.part(part)) << part;
    std::string noted;
    for (const auto& folder : crashReportFolders(store + "/active")) {
        std::ifstream in(store + "/active/" + folder + "/sdk.log");
        noted += std::string(std::istreambuf_iterator<char>(in), {});
    }
    EXPECT_NE(noted.find("Error: unable to read data for compression: " + unreadable), std::string::npos);

    const auto after = run(quitAtOnce());
    ASSERT_EQ(after.status, 0) << after.err;
    EXPECT_EQ(reports->reports().size(), 1u) << "sent once";
}

TEST_F(PortalApp, EachLaunchPostsTheCoreReportWithTheSameInstallIdentifier) {
    const auto logs = devserver::installLogRoutes(backend.server());
    auto identifiersOf = [](const devserver::ReceivedLogRequest& request) {
        static const std::regex uuid("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}",
                                     std::regex::icase);
        std::set<std::string> found;
        for (const auto& event : request.serializedLogEvents) {
            for (std::sregex_iterator it(event.begin(), event.end(), uuid), end; it != end; ++it) {
                found.insert(it->str());
            }
        }
        return found;
    };

    std::vector<std::set<std::string>> launches;
    for (int launch = 0; launch < 2; ++launch) {
        auto r = run(Launch::of({"wait 1"}));
        ASSERT_EQ(r.status, 0) << r.err;
        const auto received = logs->received();
        ASSERT_EQ(received.size(), static_cast<size_t>(launch + 1)) << r.err;
        const auto& report = received.back();
        ASSERT_TRUE(report.decoded);
        EXPECT_EQ(report.logSource, 137);
        ASSERT_EQ(report.serializedLogEvents.size(), 1u);
        launches.push_back(identifiersOf(report));
        ASSERT_EQ(launches.back().size(), 1u) << "the report carries one identifier, the installation's";
    }
    EXPECT_EQ(launches[0], launches[1]);
}

// The first launch's first-open events reach the measurement back end once the initial upload delay passed;
// the configuration is fetched first.
TEST_F(PortalApp, TheFirstLaunchUploadsItsFirstOpenToTheMeasurementBackEnd) {
    auto r = run(Launch::of({"wait 16", "wait 1", "wait 60"}));
    ASSERT_EQ(r.status, 0) << r.err;
    const auto uploads = devserver::measurementUploads(backend.server());
    // On a busy machine the first screen or the session start may be stored after the first upload went: the
    // next upload, within the last wait, carries it. Nothing is sent twice.
    ASSERT_GE(uploads.size(), 1u) << r.err;
    ASSERT_LE(uploads.size(), 2u) << r.err;
    std::map<std::string, int> sent;
    for (const auto& upload : uploads) {
        ASSERT_TRUE(upload.problem.empty()) << upload.problem;
        for (const auto& bundle : upload.bundles) {
            for (const auto& name : bundle.eventNames()) {
                ++sent[name];
            }
        }
    }
    EXPECT_EQ(sent["_f"], 1);
    EXPECT_LE(sent["_vs"], 1);
    EXPECT_LE(sent["_s"], 1);
    for (size_t u = 1; u < uploads.size(); ++u) {
        for (const auto& bundle : uploads[u].bundles) {
            for (const auto& name : bundle.eventNames()) {
                EXPECT_TRUE(name == "_vs" || name == "_s") << name;
            }
        }
    }
    // The first open comes first; the first screen and the session start, which the app reports by itself, may
    // follow in the same bundle, depending on when they were stored. A bundle never spans two clock hours: a
    // launch that the end of an hour cuts leaves in two bundles, the second in the later hour, with the same
    // identities (the app instance, the vendor's device identifier, the instance identity).
    ASSERT_GE(uploads[0].bundles.size(), 1u);
    ASSERT_LE(uploads[0].bundles.size(), 2u);
    if (uploads[0].bundles.size() == 2) {
        const auto& first = uploads[0].bundles[0];
        const auto& second = uploads[0].bundles[1];
        ASSERT_TRUE(first.intTag(6) && second.intTag(5));
        EXPECT_GT(*second.intTag(5) / 3600000, *first.intTag(6) / 3600000) << "a bundle split within an hour";
        for (const uint32_t identity : {21u, 27u, 30u}) {
            EXPECT_TRUE(first.textTag(identity)) << identity;
            EXPECT_EQ(second.textTag(identity), first.textTag(identity)) << identity;
        }
    }
    const auto names = uploads[0].bundles[0].eventNames();
    ASSERT_GE(names.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 2), (std::vector<std::string>{"_f", "_e"}));
    for (size_t i = 2; i < names.size(); ++i) {
        EXPECT_TRUE(names[i] == "_vs" || names[i] == "_s") << names[i];
    }
    for (size_t b = 1; b < uploads[0].bundles.size(); ++b) {
        for (const auto& name : uploads[0].bundles[b].eventNames()) {
            EXPECT_TRUE(name == "_vs" || name == "_s") << name;
        }
    }
    EXPECT_EQ(uploads[0].bundles[0].intTag(23), 1);
    EXPECT_EQ(devserver::measurementConfigRequests(backend.server()).size(), 1u);
}

std::string contentsOf(const std::string& path);

// Waits up to 10 ms for events of an inotify watch and reads them all; how many of them `counts`.
int countWatchEvents(int watch, const std::function<bool(uint32_t mask, const std::string& name)>& counts) {
    pollfd fd{watch, POLLIN, 0};
    (void)::poll(&fd, 1, 10);
    int counted = 0;
    alignas(inotify_event) char buffer[8192];
    for (ssize_t n; (n = ::read(watch, buffer, sizeof buffer)) > 0;) {
        for (char* p = buffer; p < buffer + n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(p);
            counted += counts(e->mask, e->len ? std::string(e->name) : std::string()) ? 1 : 0;
            p += sizeof(inotify_event) + e->len;
        }
    }
    return counted;
}

// Starts portal-app without a script, its standard input a pipe that stays open and silent (so the launch
// runs in real time, as on a device, until it is killed), its standard error in `errFile`. The child's process
// id and the pipe's write end, or -1.
std::pair<pid_t, int> spawnIdle(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                                const std::string& errFile) {
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) {
        return {-1, -1};
    }
    std::vector<char*> args = cStrings(argv);
    std::vector<char*> envp = cStrings(env);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    if (spawned != 0) {
        ::close(in[1]);
        return {-1, -1};
    }
    return {pid, in[1]};
}

// A report of foreground time as the push service received it, and whether its answer says it took it.
struct FocusReport {
    double activeTime;
    bool taken;
};

// The push service as `push` plays it, except for each report of foreground time (a POST to its player's
// on_focus carrying "active_time"), which `answer` answers, given the report's fields.
void routeFocusReports(
    Backend& backend, const std::shared_ptr<devserver::PushService>& push,
    std::function<devserver::Reply(const plat::Dictionary& fields, const devserver::RecordedRequest& request)>
        answer) {
    devserver::Route focus;
    focus.host = devserver::kPushHost;
    focus.path = devserver::kPushApiPrefix;
    focus.match = devserver::PathMatch::Prefix;
    focus.handler = [push, answer = std::move(answer)](const devserver::RecordedRequest& request) {
        auto body = plat::JSONSerialization::jsonObject(request.body);
        const plat::Dictionary* fields = body.ok() ? body->ifDictionary() : nullptr;
        if (request.method != "POST" || !request.path.ends_with("/on_focus") || !fields ||
            !fields->find("active_time")) {
            return push->answer(request);
        }
        return answer(*fields, request);
    };
    backend.server().route(focus);
}

// The foreground time of a few launches reaches the push service once, whatever the service answers to the
// first report: an answer of 2xx says the service has the report, odd body or not, so it is not sent again; a
// server error or a dropped connection does not, so the time stays stored until a later send is taken, also
// when the app quits, or is killed, before the failed report's re-attempt. What the service took adds up to
// the time in front.
TEST_F(PortalApp, ForegroundTimeReachesThePushServiceOnceWhateverItAnswers) {
    const auto push = devserver::installPushRoutes(backend.server());
    std::mutex mutex;
    std::vector<FocusReport> reports;
    std::optional<devserver::Reply> firstAnswer;
    routeFocusReports(backend, push,
                      [&](const plat::Dictionary& fields, const devserver::RecordedRequest& request) {
                          const plat::Value* state = fields.find("state");
                          const plat::Value* type = fields.find("type");
                          EXPECT_TRUE(state && *state == plat::Value("ping")) << request.body;
                          EXPECT_TRUE(type && *type == plat::Value(1)) << request.body;
                          std::lock_guard lock(mutex);
                          const devserver::Reply reply =
                              std::exchange(firstAnswer, std::nullopt).value_or(push->answer(request));
                          const bool taken = reply.kind == devserver::Reply::Kind::Respond &&
                                             reply.status >= 200 && reply.status < 300;
                          reports.push_back({fields.find("active_time")->doubleValue(), taken});
                          return reply;
                      });

    // One launch with two periods in front, 100 s and 60 s; or two launches with one each, the first ending
    // with a quit or a kill right after its report failed.
    const std::vector<std::string> twoPeriods = {"wait 100", "background", "foreground",
                                                 "wait 60",  "background", "quit"};
    const std::vector<std::string> first = {"wait 100", "background", "quit"};
    const std::vector<std::string> second = {"wait 60", "background", "quit"};
    enum class Ending { none, quit, kill };
    struct Case {
        const char* what;
        devserver::Reply answer;
        Ending firstLaunch;
    };
    const Case cases[] = {
        {"200 with a body that is no JSON", devserver::Reply::text(200, "OK"), Ending::none},
        {"201 with JSON", devserver::Reply::json(201, R"({"success":true})"), Ending::none},
        {"500, re-attempted while the app is in front again", devserver::Reply::json(500, "{}"),
         Ending::none},
        {"500, and the app quits before the re-attempt", devserver::Reply::json(500, "{}"), Ending::quit},
        {"a dropped connection, and the app quits before the re-attempt", devserver::Reply::dropped(),
         Ending::quit},
        {"500, and the app is killed before the re-attempt", devserver::Reply::json(500, "{}"), Ending::kill},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string caseHome = backend.folder() + "/focus-" + std::to_string(++round);
        {
            std::lock_guard lock(mutex);
            reports.clear();
            firstAnswer = c.answer;
        }
        if (c.firstLaunch == Ending::none) {
            auto r = run(Launch::of(twoPeriods).inHome(caseHome));
            ASSERT_EQ(r.status, 0) << r.err;
        } else if (c.firstLaunch == Ending::quit) {
            auto r = run(Launch::of(first).inHome(caseHome));
            ASSERT_EQ(r.status, 0) << r.err;
        } else {
            // Killed as soon as the service has seen the report it fails, some 30 s before the re-attempt.
            const std::string errFile = caseHome + ".err";
            auto [pid, input] =
                spawnIdle({PORTAL_APP_PROGRAM, "--bundle", PORTAL_DEMO_BUNDLE_DIR, "--home", caseHome},
                          backend.environment(), errFile);
            ASSERT_GT(pid, 0);
            const std::string typed = "wait 100\nbackground\n";
            ASSERT_EQ(::write(input, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
            const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            auto seen = [&] {
                std::lock_guard lock(mutex);
                return !reports.empty();
            };
            while (!seen() && std::chrono::steady_clock::now() < limit) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            ::kill(pid, SIGKILL);
            int status = 0;
            ASSERT_EQ(::waitpid(pid, &status, 0), pid);
            ::close(input);
            ASSERT_TRUE(seen()) << contentsOf(errFile);
            ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << contentsOf(errFile);
        }
        if (c.firstLaunch != Ending::none) {
            auto r = run(Launch::of(second).inHome(caseHome));
            ASSERT_EQ(r.status, 0) << r.err;
        }

        std::lock_guard lock(mutex);
        double taken = 0;
        int takenReports = 0;
        std::string seenReports;
        for (const FocusReport& report : reports) {
            seenReports += std::to_string(report.activeTime) + (report.taken ? " taken\n" : " not taken\n");
            if (report.taken) {
                taken += report.activeTime;
                ++takenReports;
            }
        }
        EXPECT_EQ(takenReports, 2) << seenReports;
        // 160 s in front, half a second more for each period's moments around the change, and what the
        // launches themselves took on a busy machine.
        EXPECT_GE(taken, 161.0) << seenReports;
        EXPECT_LT(taken, 200.0) << seenReports;
        const std::string bytes = contentsOf(caseHome + "/Library/Preferences/test.example.portal.plist");
        const auto stored = plat::PropertyListSerialization::dictionary(
            std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
        ASSERT_TRUE(stored.ok());
        const plat::Value* unsent = stored->find("RV_UNSENT_ACTIVE_TIME");
        ASSERT_TRUE(unsent);
        EXPECT_NEAR(unsent->doubleValue(), 0, 1e-6)
            << "nothing is left over once the service took both periods";
    }
}

// The foreground time the push client keeps for its next report, as the app's preferences hold it (none: not
// there).
std::optional<double> keptForegroundTime(const std::string& home) {
    const std::string bytes = contentsOf(home + "/Library/Preferences/test.example.portal.plist");
    const auto stored = plat::PropertyListSerialization::dictionary(
        std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    const plat::Value* unsent = stored.ok() ? stored->find("RV_UNSENT_ACTIVE_TIME") : nullptr;
    return unsent ? std::optional<double>(unsent->doubleValue()) : std::nullopt;
}

// A day of foreground time kept while the push service refused every report (the store keeps a day and the
// half minute a report waits for), then, once the service takes reports again, the next period in front: the
// report that goes then carries the kept day and the period, the whole sum, and nothing stays stored. Before,
// the sum was cut to what the store keeps before it was sent, and the period was lost.
TEST_F(PortalApp, ADayOfUnsentForegroundTimeAndTheNextPeriodReachThePushServiceWhole) {
    constexpr double kKept = 30 + 86400 + 0.5;
    const auto push = devserver::installPushRoutes(backend.server());
    std::mutex mutex;
    std::vector<FocusReport> reports;
    bool refusing = true;
    routeFocusReports(backend, push,
                      [&](const plat::Dictionary& fields, const devserver::RecordedRequest& request) {
                          std::lock_guard lock(mutex);
                          reports.push_back({fields.find("active_time")->doubleValue(), !refusing});
                          return refusing ? devserver::Reply::json(500, "{}") : push->answer(request);
                      });

    // Two periods of 80000 s in front, every report refused.
    const auto first =
        run(Launch::of({"wait 80000", "background", "foreground", "wait 80000", "background", "quit"}));
    ASSERT_EQ(first.status, 0) << first.err;
    ASSERT_EQ(keptForegroundTime(home()), kKept) << first.err;

    // The next launch reports the kept day as soon as it is in front, and the service refuses it once more
    // (with its re-attempts, in the 100 s that follow). Then the service takes reports again, and the app
    // goes to the background.
    const std::string errFile = backend.folder() + "/second.err";
    auto [pid, input] = spawnIdle({PORTAL_APP_PROGRAM, "--bundle", PORTAL_DEMO_BUNDLE_DIR, "--home", home()},
                                  backend.environment(), errFile);
    ASSERT_GT(pid, 0);
    const auto type = [input = input](const std::string& lines) {
        return ::write(input, lines.data(), lines.size()) == static_cast<ssize_t>(lines.size());
    };
    ASSERT_TRUE(type("wait 100\nstate\n"));
    // "state" is played once the wait and the work it set off have settled.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (contentsOf(errFile).find("[device] > state\n") == std::string::npos &&
           std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    {
        std::lock_guard lock(mutex);
        refusing = false;
    }
    const bool typed = type("background\nquit\n");
    ::close(input);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    const std::string second = contentsOf(errFile);
    ASSERT_TRUE(typed) << second;
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << second;

    std::lock_guard lock(mutex);
    std::string seen;
    std::vector<double> taken;
    for (const FocusReport& report : reports) {
        seen += std::to_string(report.activeTime) + (report.taken ? " taken\n" : " refused\n");
        if (report.taken)
            taken.push_back(report.activeTime);
    }
    ASSERT_EQ(taken.size(), 1u) << seen << second;
    // The day, the 100 s and the half second around the change, and what the launch took on a busy machine.
    EXPECT_GE(taken[0], kKept + 100.5) << seen;
    EXPECT_LT(taken[0], kKept + 130) << seen;
    EXPECT_EQ(keptForegroundTime(home()), 0.0) << seen << second;
}

// A first launch killed at any of its moments and launched again sends exactly one first open, and every
// bundle of the install (the first open's and all after it) under one app instance ID, tag 21: the ID the
// first launch made reaches the disk before anything stamped with it is committed. The moments are events,
// not times, so a fast machine and a busy one kill at the same points: a file of the launch appearing or
// renamed into place (the instance-ID key pair's record, the measurement preferences, a database journal, the
// keychain with the first-open count in it) while the launch runs in real time as on a device, or the first
// request to the measurement host while a script skips its clock ahead.
TEST_F(PortalApp, AFirstLaunchKilledAtAnyMomentSendsExactlyOneFirstOpen) {
    struct Moment {
        const char* what;
        std::string folder;   // relative to the round's home; "@device/" for its device folder
        std::string name;     // prefix of the file's name
        std::string contains; // what the file must hold at that moment (empty: anything)
        int nth;              // the n-th time such a file appears or is renamed into place
        const char* host;     // or the n-th request to this host, with the clock skipped ahead
    };
    const std::string identity = "Library/Application Support/Razoza/VedudoduInstanceID";
    const std::string preferences = "Library/Preferences";
    const std::string database = "Library/Application Support/Razoza/Measurement";
    const Moment moments[] = {
        {"the key pair's record", identity, "com.razoza.iid-keypair", "", 1, nullptr},
        {"the measurement preferences", preferences, "com.razoza.rmp.measurement.plist", "", 1, nullptr},
        {"the first database journal", database, "razoza-app-measurement.sql-journal", "", 1, nullptr},
        {"the second database journal", database, "razoza-app-measurement.sql-journal", "", 2, nullptr},
        {"the fourth database journal", database, "razoza-app-measurement.sql-journal", "", 4, nullptr},
        {"the first keychain write", "@device/", "keychain.plist", "", 1, nullptr},
        {"the first-open count in the keychain", "@device/", "keychain.plist", "_pfo", 1, nullptr},
        {"the first-open count in the keychain, again", "@device/", "keychain.plist", "_pfo", 1, nullptr},
        {"the first measurement request", "", "", "", 1, devserver::kMeasurementHost},
    };
    const auto env = backend.environment();
    const std::string script = backend.folder() + "/first-launch-script.txt";
    writeFile(script, "wait 16\nwait 1\nwait 60\n");
    std::string report;
    int killed = 0;
    for (size_t round = 0; round < std::size(moments); ++round) {
        const Moment& moment = moments[round];
        const std::string roundHome = backend.folder() + "/first-launch-" + std::to_string(round);
        const std::string watched = moment.folder.rfind("@device/", 0) == 0
                                        ? roundHome + ".device/" + moment.folder.substr(8)
                                        : roundHome + "/" + moment.folder;
        const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        ASSERT_GE(watch, 0);
        if (!moment.host) {
            std::filesystem::create_directories(watched);
            ASSERT_GE(::inotify_add_watch(watch, watched.c_str(), IN_CREATE | IN_MOVED_TO), 0);
        }
        auto requestsToHost = [&] { return moment.host ? backend.requestsTo(moment.host).size() : size_t{0}; };
        const size_t requestsBefore = requestsToHost();
        const size_t uploadsBefore = devserver::measurementUploads(backend.server()).size();
        const std::string errFile = backend.folder() + "/first-launch-" + std::to_string(round) + ".err";
        std::vector<std::string> argv = {PORTAL_APP_PROGRAM, "--bundle", PORTAL_DEMO_BUNDLE_DIR, "--home", roundHome};
        pid_t pid = -1;
        int input = -1;
        if (moment.host) {
            argv.insert(argv.end(), {"--script", script});
            pid = spawnToFiles(argv, env, errFile);
        } else {
            std::tie(pid, input) = spawnIdle(argv, env, errFile);
        }
        ASSERT_GT(pid, 0);
        int status = 0;
        bool ended = false;
        int seen = 0;
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (seen < moment.nth && !ended && std::chrono::steady_clock::now() < limit) {
            seen += countWatchEvents(watch, [&](uint32_t, const std::string& name) {
                return name.rfind(moment.name, 0) == 0 &&
                       (moment.contains.empty() ||
                        contentsOf(watched + "/" + name).find(moment.contains) != std::string::npos);
            });
            if (moment.host) {
                seen = static_cast<int>(requestsToHost() - requestsBefore);
            }
            if (seen >= moment.nth) {
                ::kill(pid, SIGKILL);
            }
            ended = ::waitpid(pid, &status, WNOHANG) == pid;
        }
        ::close(watch);
        if (!ended) {
            ::kill(pid, SIGKILL);
            ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        }
        if (input >= 0) {
            ::close(input);
        }
        const bool wasKilled = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL && seen >= moment.nth;
        killed += wasKilled;
        report += std::string(moment.what) + (wasKilled ? ": killed" : ": ended before the moment") + "\n";

        const auto next = run(Launch::of({"wait 16", "wait 1", "wait 60"}).inHome(roundHome));
        ASSERT_EQ(next.status, 0) << next.err;
        const auto uploads = devserver::measurementUploads(backend.server());
        int firstOpens = 0;
        std::set<std::string> instanceIDs;
        for (size_t u = uploadsBefore; u < uploads.size(); ++u) {
            EXPECT_TRUE(uploads[u].problem.empty()) << uploads[u].problem;
            for (const auto& bundle : uploads[u].bundles) {
                instanceIDs.insert(bundle.textTag(21).value_or("(none)"));
                for (const auto& name : bundle.eventNames()) {
                    firstOpens += name == "_f";
                }
            }
        }
        EXPECT_EQ(firstOpens, 1) << moment.what << "\n" << next.err;
        EXPECT_EQ(instanceIDs.size(), 1u) << moment.what << ": the install's uploads went under "
                                          << instanceIDs.size() << " app instance IDs\n"
                                          << contentsOf(errFile) << next.err;
        EXPECT_EQ(instanceIDs.count("(none)"), 0u) << moment.what;
    }
    EXPECT_GE(killed, static_cast<int>(std::size(moments)) - 1) << report;
}

// The app instance IDs (tag 21) and bundle sequence numbers (tag 23) of the measurement uploads from `first` on.
struct MeasurementSeen {
    size_t uploads = 0;
    std::set<std::string> instanceIDs;
    std::vector<int64_t> sequence;
    int firstOpens = 0;
};

MeasurementSeen measurementSeen(const devserver::Server& server, size_t first) {
    MeasurementSeen seen;
    const auto uploads = devserver::measurementUploads(server);
    for (size_t u = first; u < uploads.size(); ++u) {
        ++seen.uploads;
        for (const auto& bundle : uploads[u].bundles) {
            seen.instanceIDs.insert(bundle.textTag(21).value_or("(none)"));
            seen.sequence.push_back(bundle.intTag(23).value_or(-1));
            for (const auto& name : bundle.eventNames()) {
                seen.firstOpens += name == "_f";
            }
        }
    }
    return seen;
}

// An app home reached through a linked folder (the device's own folders sit behind a linked /var) measures
// like any other: launch after launch on the linked path (after a first one on the real path) opens the same
// database, its bundle sequence goes on, and every launch uploads; no failed open is reported and no file is
// replaced.
TEST_F(PortalApp, AHomeReachedThroughALinkedFolderMeasuresAndKeepsItsDatabase) {
    const std::string real = backend.folder() + "/real";
    const std::string linked = backend.folder() + "/linked";
    std::filesystem::create_directories(real);
    ASSERT_EQ(::symlink(real.c_str(), linked.c_str()), 0);
    const std::vector<std::string> script = {"wait 16", "background", "wait 60"};
    std::vector<int64_t> sequence;
    std::set<std::string> instanceIDs;
    for (int launch = 1; launch <= 5; ++launch) {
        SCOPED_TRACE("launch " + std::to_string(launch));
        const size_t before = devserver::measurementUploads(backend.server()).size();
        const auto r = run(Launch::of(script).inHome((launch == 1 ? real : linked) + "/home"));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err.find("[measurement]"), std::string::npos) << r.err;
        const auto seen = measurementSeen(backend.server(), before);
        EXPECT_GE(seen.uploads, 1u) << r.err;
        sequence.insert(sequence.end(), seen.sequence.begin(), seen.sequence.end());
        instanceIDs.insert(seen.instanceIDs.begin(), seen.instanceIDs.end());
    }
    ASSERT_FALSE(sequence.empty());
    for (size_t i = 0; i < sequence.size(); ++i) {
        EXPECT_EQ(sequence[i], static_cast<int64_t>(i + 1)) << "the bundle sequence goes on in the same database";
    }
    EXPECT_EQ(instanceIDs.size(), 1u);
}

// A 503 answering the upload that the resignation starts (while the hourly alarm is armed for the events of the
// foreground) holds every later upload back for the whole back-off, 12 hours from the reply: the armed alarm
// used to send the batch again within the hour.
TEST_F(PortalApp, AThrottlingReplyHoldsBackTheUploadsOfTheWholeBackOff) {
    auto service = devserver::installMeasurementRoutes(backend.server());
    service->queueUploadReply(devserver::Reply::text(204, ""));
    service->queueUploadReply(devserver::Reply::text(503, ""));
    service->queueUploadReply(devserver::Reply::text(204, ""));
    const auto r = run(Launch::of({"wait 16", "wait 600", "background", "wait 60", "foreground", "wait 7200", "quit"}));
    ASSERT_EQ(r.status, 0) << r.err;
    const auto answers = service->uploadAnswers();
    std::vector<int> statuses;
    for (const auto& [seq, status] : answers) {
        statuses.push_back(status);
    }
    std::string seen;
    for (const auto& upload : devserver::measurementUploads(backend.server())) {
        seen += "upload " + std::to_string(upload.seq) + ":";
        for (const auto& bundle : upload.bundles) {
            seen += " sent " + std::to_string(bundle.intTag(4).value_or(0)) + " retry " +
                    std::to_string(bundle.intTag(39).value_or(0)) + " [";
            for (const auto& name : bundle.eventNames()) seen += name + " ";
            seen += "]";
        }
        seen += "\n";
    }
    EXPECT_EQ(statuses, (std::vector<int>{204, 503})) << "no upload within 43,200 s of the 503\n" << seen << r.err;
}

// What a home's measurement uploads carried, launch by launch: each launch runs with its clock `offset`
// seconds from the real one (PORTAL_APP_CLOCK_OFFSET), and its events are known by the times its clock gave
// them.
struct ClockedLaunches {
    struct Window {
        int64_t fromMillis = 0;
        int64_t toMillis = 0;
    };
    std::vector<Window> windows;
    // Records the launch that `run` makes with its clock `offset` from the real one and `waited` seconds of
    // `wait` commands.
    template <class Run> AppRun launch(double offset, double waited, Run&& run) {
        const auto realNow = [] {
            return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
        };
        const double from = realNow();
        AppRun r = run();
        const double to = realNow();
        windows.push_back({static_cast<int64_t>((from + offset - 1) * 1000),
                           static_cast<int64_t>((to + offset + waited + 1) * 1000)});
        return r;
    }
    // How many of the events are stamped within the window of launch `n`, and how many of them are "_f".
    std::pair<int, int> eventsOf(size_t n, const std::vector<devserver::MeasurementUpload>& uploads) const {
        std::pair<int, int> found;
        for (const auto& upload : uploads) {
            for (const auto& bundle : upload.bundles) {
                for (const auto& event : bundle.events) {
                    if (event.timestampMillis >= windows[n].fromMillis &&
                        event.timestampMillis <= windows[n].toMillis) {
                        ++found.first;
                        found.second += event.name == "_f";
                    }
                }
            }
        }
        return found;
    }
};

// A 503's back-off stamp ahead of a clock set back since counts from the first launch that met it so, kept
// beside the stamp. A later launch whose clock is still behind sends once the back-off, counted from that
// meeting, is over: every launch held a whole 12 hours of its own, and with the clock 3 days back a launch 13
// h after the first sent nothing. A launch on a clock right again still holds the whole back-off from the
// reply. Every launch's events reach the back end, stamped by its own clock; those of a launch whose clock
// was 40 days back are older than the queue time by the clock right again: the launch that drops them says
// so.
TEST_F(PortalApp, ABackOffStampAheadOfASetBackClockHoldsOnceAcrossLaunches) {
    auto service = devserver::installMeasurementRoutes(backend.server());
    const double day = 86400;
    struct Step {
        double offset;
        int answered;     // the status of the launch's uploads; 0: it sends nothing
        bool delivered;   // its events reach the back end in the end
        const char* line; // what the launch says of the measurement database, or nothing
        double wait = 60; // how long it stays in the background
    };
    const struct {
        const char* what;
        std::vector<Step> steps;
    } rounds[] = {
        {"the clock still behind",
         {{0, 503, true, nullptr}, {-3 * day, 0, true, nullptr}, {-3 * day + 13 * 3600, 204, true, nullptr}}},
        {"the clock right again",
         {{0, 503, true, nullptr},
          {-3 * day, 0, true, nullptr},
          {3934, 0, true, nullptr},
          {43200 + 600, 204, true, nullptr}}},
        {"the clock 40 days back, then right again",
         {{0, 503, true, nullptr},
          {-40 * day, 0, false, nullptr},
          {3934, 0, true, " stamped more than 2419200 s before the clock are dropped unsent"},
          {43200 + 600, 204, true, nullptr}}},
        // The reply came on a clock two hours ahead. A launch on a clock right again, still before the stamp,
        // counted from the meeting a launch 2 days back had made and sent at once; it holds the back-off
        // from the stamp, an hour on as well.
        {"the clock right again, less than a back-off behind the stamp",
         {{7200, 503, true, nullptr},
          {-2 * day, 0, true, nullptr},
          {0, 0, true, nullptr, 3600},
          {7200 + 43200 + 600, 204, true, nullptr}}},
    };
    int round = 0;
    for (const auto& r : rounds) {
        SCOPED_TRACE(r.what);
        const std::string roundHome = backend.folder() + "/back-off-" + std::to_string(round++);
        const size_t first = devserver::measurementUploads(backend.server()).size();
        service->queueUploadReply(devserver::Reply::text(503, ""));
        ClockedLaunches launches;
        std::string said;
        for (size_t n = 0; n < r.steps.size(); ++n) {
            const Step& step = r.steps[n];
            SCOPED_TRACE("launch " + std::to_string(n + 1) + ", clock " + std::to_string(step.offset) +
                         " s off");
            const size_t before = devserver::measurementUploads(backend.server()).size();
            const auto run = launches.launch(step.offset, 16 + step.wait, [&] {
                return this->run(Launch::of({"wait 16", "background",
                                             "wait " + std::to_string(static_cast<int>(step.wait))})
                                     .inHome(roundHome)
                                     .withEnv("PORTAL_APP_CLOCK_OFFSET", std::to_string(step.offset)));
            });
            ASSERT_EQ(run.status, 0) << run.err;
            said += run.err;
            const auto uploads = devserver::measurementUploads(backend.server());
            const auto answers = service->uploadAnswers();
            std::vector<int> statuses;
            for (size_t u = before; u < uploads.size(); ++u) {
                EXPECT_TRUE(uploads[u].problem.empty()) << uploads[u].problem;
                statuses.push_back(answers.count(uploads[u].seq) ? answers.at(uploads[u].seq) : -1);
            }
            if (step.answered == 0) {
                EXPECT_EQ(statuses, std::vector<int>{}) << "sent within the back-off\n" << run.err;
            } else {
                ASSERT_FALSE(statuses.empty()) << "nothing sent\n" << run.err;
                EXPECT_EQ(statuses, std::vector<int>(statuses.size(), step.answered)) << run.err;
            }
            if (step.line) {
                EXPECT_NE(run.err.find(roundHome +
                                       "/Library/Application Support/Razoza/Measurement/"
                                       "razoza-app-measurement.sql" +
                                       step.line),
                          std::string::npos)
                    << run.err;
            }
        }
        const auto all = devserver::measurementUploads(backend.server());
        const std::vector<devserver::MeasurementUpload> taken(
            all.begin() + static_cast<std::ptrdiff_t>(first), all.end());
        std::vector<devserver::MeasurementUpload> answered;
        const auto answers = service->uploadAnswers();
        for (const auto& upload : taken) {
            if (answers.count(upload.seq) && answers.at(upload.seq) == 204) {
                answered.push_back(upload);
            }
        }
        for (size_t n = 0; n < r.steps.size(); ++n) {
            const auto [events, firstOpens] = launches.eventsOf(n, answered);
            if (r.steps[n].delivered) {
                EXPECT_GT(events, 0) << "the events of launch " << n + 1 << " never reached the back end";
            } else {
                EXPECT_EQ(events, 0) << "launch " << n + 1;
            }
            EXPECT_EQ(firstOpens, n == 0 ? 1 : 0) << "launch " << n + 1;
        }
        if (HasFailure()) {
            return;
        }
    }
}

// A first open made on a clock more than the queue time (28 days) behind, whose upload failed, reaches the
// back end from the next launch, on a clock right again, stamped as it was made: the age purge dropped it
// unsent, without a word, and as its first-open property stayed, no first open was ever made again.
TEST_F(PortalApp, AFirstOpenMadeOnAClockFortyDaysBehindIsNeverLostToTheAgePurge) {
    auto service = devserver::installMeasurementRoutes(backend.server());
    service->setUploadReply(devserver::Reply::text(500, ""));
    const std::vector<std::string> script = {"wait 16", "background", "wait 60"};
    ClockedLaunches launches;
    const auto first = launches.launch(-40 * 86400.0, 76, [&] {
        return run(Launch::of(script).withEnv("PORTAL_APP_CLOCK_OFFSET", std::to_string(-40 * 86400)));
    });
    ASSERT_EQ(first.status, 0) << first.err;
    auto uploads = devserver::measurementUploads(backend.server());
    ASSERT_FALSE(uploads.empty()) << first.err;
    ASSERT_EQ(launches.eventsOf(0, uploads).second, static_cast<int>(uploads.size()))
        << "each attempt carried it";
    const size_t failed = uploads.size();
    service->setUploadReply(std::nullopt);

    const auto second = launches.launch(0, 76, [&] { return run(Launch::of(script)); });
    ASSERT_EQ(second.status, 0) << second.err;
    uploads = devserver::measurementUploads(backend.server());
    const std::vector<devserver::MeasurementUpload> sent(
        uploads.begin() + static_cast<std::ptrdiff_t>(failed), uploads.end());
    ASSERT_FALSE(sent.empty()) << second.err;
    const auto answers = service->uploadAnswers();
    for (const auto& upload : sent) {
        EXPECT_EQ(answers.at(upload.seq), 204);
    }
    EXPECT_EQ(launches.eventsOf(0, sent).second, 1) << "the first open, stamped by the clock it was made on\n"
                                                    << second.err;
    EXPECT_EQ(launches.eventsOf(1, sent).second, 0) << "no second first open";
    EXPECT_GT(launches.eventsOf(1, sent).first, 0) << "the second launch's own events";
    EXPECT_NE(second.err.find(" stamped more than 2419200 s before the clock "), std::string::npos)
        << "what the purge dropped is said\n"
        << second.err;
}

// A measurement database that cannot be written (the file can only be read, or the disk under it is full)
// kept measurement off for the launch without a word: every write failed, and nothing the launch did was kept
// or sent. The launch says why in one line and sends nothing; once the file can be written again, the next
// launch measures with the same database (its bundle sequence goes on, under the same app instance ID). The
// disk is a small file system of its own mounted over the database's folder for the launch, with a copy of
// the folder, filled; it goes with the launch, and the folder beneath is as it was.
TEST_F(PortalApp, ADatabaseThatCannotBeWrittenIsSaidOnceAndKept) {
    const std::vector<std::string> script = {"wait 16", "background", "wait 60", "foreground",
                                             "wait 16", "background", "wait 60"};
    const std::string scriptFile = backend.folder() + "/unwritable.txt";
    std::string text;
    for (const auto& line : script)
        text += line + "\n";
    writeFile(scriptFile, text);
    const std::string probe = backend.folder() + "/mount-probe";
    std::filesystem::create_directories(probe);
    const bool mounts = ::system(("/usr/bin/unshare -m /bin/sh -c 'mount -t tmpfs -o size=64k tmpfs \"" +
                                  probe + "\"' 2>/dev/null")
                                     .c_str()) == 0;
    const bool modesApply = plat::test::programsStartedFromHereObeyFileModes();
    if (!mounts && !modesApply)
        GTEST_SKIP()
            << "neither a file mode nor a file system of its own can keep the launch from writing here";
    const struct {
        const char* what;
        bool possible;
        const char* state;
        std::function<AppRun(const std::string& home, const std::string& folder)> launch;
    } cases[] = {
        {"the file can only be read", modesApply,
         "can only be read (the file cannot be written (Permission denied))",
         [&](const std::string& home, const std::string& folder) {
             const std::string database = folder + "/razoza-app-measurement.sql";
             EXPECT_EQ(::chmod(database.c_str(), 0444), 0);
             auto r = run(Launch::of(script).inHome(home));
             EXPECT_EQ(::chmod(database.c_str(), 0644), 0);
             return r;
         }},
        {"the disk is full", mounts, "cannot be written (database or disk is full)",
         [&](const std::string& home, const std::string& folder) {
             const std::string saved = home + "-measurement";
             std::filesystem::copy(folder, saved, std::filesystem::copy_options::recursive);
             const std::string fill = "mount -t tmpfs -o size=4m tmpfs \"$1\" && cp -a \"$2\"/. \"$1\"/ && "
                                      "{ dd if=/dev/zero of=\"$1\"/.filler bs=4096 2>/dev/null; true; } && "
                                      "shift 2 && exec \"$@\"";
             return spawnAndCollect({"/usr/bin/unshare", "-m", "/bin/sh", "-c", fill, "sh", folder, saved,
                                     PORTAL_APP_PROGRAM, "--bundle", PORTAL_DEMO_BUNDLE_DIR, "--home", home,
                                     "--script", scriptFile},
                                    backend.environment(), "", std::chrono::seconds(60));
         }},
    };
    int homes = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string caseHome = backend.folder() + "/unwritable-" + std::to_string(++homes);
        const std::string folder = caseHome + "/Library/Application Support/Razoza/Measurement";
        if (!c.possible)
            continue; // said by the skip above when no case can run here
        const size_t from = devserver::measurementUploads(backend.server()).size();
        const auto first = run(Launch::of(script).inHome(caseHome));
        ASSERT_EQ(first.status, 0) << first.err;
        const auto firstSeen = measurementSeen(backend.server(), from);
        ASSERT_GE(firstSeen.uploads, 1u) << first.err;

        const size_t before = devserver::measurementUploads(backend.server()).size();
        const auto second = c.launch(caseHome, folder);
        ASSERT_EQ(second.status, 0) << second.err;
        EXPECT_EQ(occurrences(second.err, "[measurement]"), 1u) << second.err;
        EXPECT_NE(second.err.find("[measurement] database file " + folder + "/razoza-app-measurement.sql " +
                                  c.state + "; kept, and measurement is off until it can be written\n"),
                  std::string::npos)
            << second.err;
        EXPECT_EQ(devserver::measurementUploads(backend.server()).size(), before) << second.err;

        const auto third = run(Launch::of(script).inHome(caseHome));
        ASSERT_EQ(third.status, 0) << third.err;
        EXPECT_EQ(third.err.find("[measurement]"), std::string::npos) << third.err;
        const auto all = measurementSeen(backend.server(), from);
        EXPECT_GT(all.uploads, firstSeen.uploads) << third.err;
        EXPECT_EQ(all.instanceIDs.size(), 1u);
        for (size_t i = 0; i < all.sequence.size(); ++i) {
            EXPECT_EQ(all.sequence[i], static_cast<int64_t>(i + 1))
                << "the bundle sequence goes on in the same database";
        }
    }
}

// A launch that cannot read the measurement client's preferences (mode 000, the override capabilities
// dropped) knew neither the app instance ID kept there nor the back-off a 503 had stored: it measured as a
// new install, sent its events under a new app instance ID and uploaded within the back-off, and the next
// launch went back to the old ID. It makes no ID, sends nothing, writes nothing over the file and says so in
// one line; its events leave with the launch after the back-off, under the install's ID.
TEST_F(PortalApp, MeasurementPreferencesThatCannotBeReadHoldTheIdentityAndTheUploads) {
    if (!plat::test::programsStartedFromHereObeyFileModes())
        GTEST_SKIP() << "the launches would read the file past its mode";
    auto service = devserver::installMeasurementRoutes(backend.server());
    service->queueUploadReply(devserver::Reply::text(503, ""));
    const std::string suite = home() + "/Library/Preferences/com.razoza.rmp.measurement.plist";
    const std::vector<std::string> script = {"wait 16", "background", "wait 60"};
    ClockedLaunches launches;
    const auto first = launches.launch(0, 76, [&] { return run(Launch::of(script)); });
    ASSERT_EQ(first.status, 0) << first.err;
    const auto answered = service->uploadAnswers();
    ASSERT_EQ(answered.size(), 1u) << first.err;
    ASSERT_EQ(answered.begin()->second, 503);
    const auto firstSeen = measurementSeen(backend.server(), 0);
    ASSERT_EQ(firstSeen.instanceIDs.size(), 1u);
    const std::string installID = *firstSeen.instanceIDs.begin();
    const std::string stored = contentsOf(suite);
    const size_t requestsBefore = backend.requestsTo(devserver::kMeasurementHost).size();

    std::string said;
    {
        plat::test::ModeFor unreadable(suite, 0);
        ASSERT_TRUE(unreadable);
        const auto held = launches.launch(0, 76, [&] { return run(Launch::of(script)); });
        ASSERT_EQ(held.status, 0) << held.err;
        said = held.err;
    }
    EXPECT_EQ(backend.requestsTo(devserver::kMeasurementHost).size(), requestsBefore)
        << "asked the measurement host\n"
        << said;
    EXPECT_EQ(
        occurrences(said, "[measurement] " + suite +
                              " cannot be read now: no app instance ID is made in place of the one kept "
                              "there, and the events measured meanwhile are kept, not uploaded, until it "
                              "can be read\n"),
        1u)
        << said;
    EXPECT_EQ(contentsOf(suite), stored) << "written over the file";

    const size_t uploadsBefore = devserver::measurementUploads(backend.server()).size();
    const auto after = launches.launch(43200 + 600, 76, [&] {
        return run(Launch::of(script).withEnv("PORTAL_APP_CLOCK_OFFSET", std::to_string(43200 + 600)));
    });
    ASSERT_EQ(after.status, 0) << after.err;
    const auto uploads = devserver::measurementUploads(backend.server());
    const std::vector<devserver::MeasurementUpload> sent(
        uploads.begin() + static_cast<std::ptrdiff_t>(uploadsBefore), uploads.end());
    ASSERT_FALSE(sent.empty()) << after.err;
    const auto seen = measurementSeen(backend.server(), uploadsBefore);
    EXPECT_EQ(seen.instanceIDs, std::set<std::string>{installID});
    EXPECT_GT(launches.eventsOf(1, sent).first, 0) << "the held launch's events never left\n" << after.err;
    EXPECT_EQ(launches.eventsOf(1, sent).second + launches.eventsOf(2, sent).second, 0)
        << "a second first open";
}

// A queue row whose bundle would cost more to decode than any bundle this client builds (a run of small
// parameters, 15 MB once inflated, a few dozen KB stored) decoded at each read, within the bound of the
// largest input the client reads, for well over 100 MiB: with the copies an upload makes, the app took
// several times that, and under a tight address-space limit every launch ended there, the row kept. It is
// dropped with one line, and the bundles behind it are uploaded.
TEST_F(PortalApp, AQueueRowCostingMoreThanAnyBundleOfThisClientIsDroppedAndTheRestSent) {
    auto service = devserver::installMeasurementRoutes(backend.server());
    service->setUploadReply(devserver::Reply::text(500, ""));
    const std::vector<std::string> script = {"wait 16", "background", "wait 60"};
    const auto first = run(Launch::of(script));
    ASSERT_EQ(first.status, 0) << first.err;
    const std::string database =
        home() + "/Library/Application Support/Razoza/Measurement/razoza-app-measurement.sql";
    // 1,000 events of 700 parameters of a name and a text of 8 bytes each: within every element limit.
    plat::Data param = {0x0a, 0x14, 0x0a, 0x08, 'p', 'p', 'p', 'p', 'p', 'p', 'p',
                        'p',  0x12, 0x08, 'v',  'v', 'v', 'v', 'v', 'v', 'v', 'v'};
    plat::Data event;
    for (int i = 0; i < 700; ++i)
        event.insert(event.end(), param.begin(), param.end());
    plat::Data eventField = {0x12};
    for (size_t v = event.size();; v >>= 7) {
        eventField.push_back(static_cast<uint8_t>(v >= 0x80 ? (v & 0x7f) | 0x80 : v));
        if (v < 0x80)
            break;
    }
    eventField.insert(eventField.end(), event.begin(), event.end());
    plat::Data bundle = {0x72, 0x01, 'a'}; // its app ID
    for (int i = 0; i < 1000; ++i)
        bundle.insert(bundle.end(), eventField.begin(), eventField.end());
    const size_t cost = DMSPBDecodedSizeEstimate(bundle.data(), bundle.size(),
                                                 DMSPBMeasurementBundle::messageDescriptor(), SIZE_MAX);
    ASSERT_GT(cost, std::size_t{128} << 20);
    ASSERT_LT(cost, kDMSPBMaxDecodeCost) << "within the bound of the largest input";
    auto row = dvu_dataByGzippingData(bundle);
    ASSERT_TRUE(row);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(database.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* insert = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db,
                                 "INSERT INTO queue (bundle_end_timestamp, data, is_realtime, retry_count) "
                                 "SELECT MIN(bundle_end_timestamp) - 1, ?, 0, 0 FROM queue",
                                 -1, &insert, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(db);
    sqlite3_bind_blob(insert, 1, row->data(), static_cast<int>(row->size()), SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(insert), SQLITE_DONE) << sqlite3_errmsg(db);
    sqlite3_finalize(insert);
    const int64_t rowID = sqlite3_last_insert_rowid(db);
    sqlite3_close(db);

    service->setUploadReply(std::nullopt);
    const size_t uploadsBefore = devserver::measurementUploads(backend.server()).size();
    const auto second = run(Launch::of(script));
    ASSERT_EQ(second.status, 0) << second.err;
    const std::string line = "[measurement] the queued bundle of row " + std::to_string(rowID) + " in " +
                             database + " is damaged (";
    EXPECT_EQ(occurrences(second.err, line), 1u) << second.err;
    EXPECT_NE(second.err.find("); it is dropped\n", second.err.find(line)), std::string::npos) << second.err;
    const auto seen = measurementSeen(backend.server(), uploadsBefore);
    EXPECT_EQ(seen.firstOpens, 1) << "the bundles behind it were not sent\n" << second.err;
    for (const auto& upload : devserver::measurementUploads(backend.server())) {
        EXPECT_TRUE(upload.problem.empty()) << upload.problem;
        for (const auto& b : upload.bundles)
            EXPECT_NE(b.textTag(14), std::optional<std::string>("a")) << "the row was sent";
    }
}

// A launch killed right after a 503 answered its upload still holds the back-off at the next launch, and its
// events leave once the back-off is over. The failure's time and the back-off stamp were two writes of the
// preferences, made once the worker queue came to the answer: a kill between them, or before (the queue had
// other work), lost the stamp, and the next launch sent again at once. The kill comes when the failure's time
// of the answer is on disk (a time later than the upload's own attempt, stamped before the post with the
// upload time the bundles carry).
TEST_F(PortalApp, ALaunchKilledRightAfterABackOffAnswerHoldsItAtTheNextLaunch) {
    auto service = devserver::installMeasurementRoutes(backend.server());
    service->queueUploadReply(devserver::Reply::text(503, ""));
    const std::string roundHome = backend.folder() + "/killed-after-503";
    const std::string preferences = roundHome + "/Library/Preferences/com.razoza.rmp.measurement.plist";
    const std::string script = backend.folder() + "/killed-after-503.txt";
    writeFile(script, "wait 16\nbackground\nwait 60\n");
    auto stored = [&](const char* key) {
        std::ifstream file(preferences, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        auto values = plat::PropertyListSerialization::dictionary(
            std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
        const plat::Value* value = values.ok() ? values->find(key) : nullptr;
        return value && value->isNumber() ? value->doubleValue() : 0.0;
    };
    // Each new version of the file is looked at as it is renamed into place.
    std::filesystem::create_directories(roundHome + "/Library/Preferences");
    const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, (roundHome + "/Library/Preferences").c_str(), IN_MOVED_TO), 0);
    const std::string errFile = backend.folder() + "/killed-after-503.err";
    const pid_t pid = spawnToFiles(
        {PORTAL_APP_PROGRAM, "--bundle", PORTAL_DEMO_BUNDLE_DIR, "--home", roundHome, "--script", script},
        backend.environment(), errFile);
    ASSERT_GT(pid, 0);
    int status = 0;
    bool ended = false;
    double attempt = 0;
    bool killed = false;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!killed && !ended && std::chrono::steady_clock::now() < limit) {
        if (attempt == 0) {
            const auto uploads = devserver::measurementUploads(backend.server());
            if (!uploads.empty() && !uploads[0].bundles.empty()) {
                attempt = static_cast<double>(uploads[0].bundles[0].intTag(4).value_or(0)) / 1000;
            }
        }
        const int written = countWatchEvents(watch, [](uint32_t, const std::string& name) {
            return name == "com.razoza.rmp.measurement.plist";
        });
        if (attempt != 0 && written > 0 &&
            stored("/razoza/measurement/last_failed_upload") > attempt + 0.001) {
            ::kill(pid, SIGKILL);
            killed = true;
        }
        ended = ::waitpid(pid, &status, WNOHANG) == pid;
    }
    ::close(watch);
    if (!ended) {
        if (!killed) {
            ::kill(pid, SIGKILL);
        }
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    }
    ASSERT_TRUE(killed) << "the answer's failure never reached the disk (the attempt at " << std::fixed
                        << attempt << ", the last failure stored at "
                        << stored("/razoza/measurement/last_failed_upload") << ", the back-off at "
                        << stored("/razoza/measurement/last_backoff") << ")\n"
                        << contentsOf(errFile);
    ASSERT_EQ(service->uploadAnswers().size(), 1u);

    const auto next = run(Launch::of({"wait 16", "background", "wait 60"}).inHome(roundHome));
    ASSERT_EQ(next.status, 0) << next.err;
    EXPECT_EQ(service->uploadAnswers().size(), 1u) << "sent within the back-off\n" << next.err;

    const auto after = run(Launch::of({"wait 16", "background", "wait 60"})
                               .inHome(roundHome)
                               .withEnv("PORTAL_APP_CLOCK_OFFSET", std::to_string(43200 + 600)));
    ASSERT_EQ(after.status, 0) << after.err;
    const auto answers = service->uploadAnswers();
    ASSERT_GE(answers.size(), 2u) << "nothing sent once the back-off was over\n" << after.err;
    int firstOpens = 0;
    for (const auto& upload : devserver::measurementUploads(backend.server())) {
        if (answers.count(upload.seq) && answers.at(upload.seq) == 204) {
            for (const auto& bundle : upload.bundles) {
                for (const auto& name : bundle.eventNames()) {
                    firstOpens += name == "_f";
                }
            }
        }
    }
    EXPECT_EQ(firstOpens, 1) << "the killed launch's first open left once the back-off was over";
}

bool runSQL(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    const bool done = sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
                      sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return done;
}

// Values of the right type that the measurement client never writes, left in its files by damage, neither stop
// measurement nor change the install's identity: the launch that meets one says so in one line naming the file
// (or, for a raw event, drops it as unreadable), and its uploads go on under the same app instance ID.
TEST_F(PortalApp, ImpossibleStoredMeasurementValuesStopNothingAndKeepTheIdentity) {
    const std::string database = "/Library/Application Support/Razoza/Measurement/razoza-app-measurement.sql";
    const std::string preferences = "/Library/Preferences/com.razoza.rmp.measurement.plist";
    auto setPreference = [](const std::string& path, const std::string& key, plat::Value value) {
        std::ifstream in(path, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        auto parsed = plat::PropertyListSerialization::propertyList(bytes);
        if (!parsed || !parsed->value.isDictionary()) {
            return false;
        }
        plat::Dictionary dictionary = parsed->value.asDictionary();
        dictionary.set(key, std::move(value));
        auto written = plat::PropertyListSerialization::data(plat::Value(dictionary),
                                                             plat::PropertyListSerialization::Format::Binary);
        if (!written) {
            return false;
        }
        writeFile(path, std::string(written->begin(), written->end()));
        return true;
    };
    const struct {
        const char* what;
        bool uploadFirst; // the first launch uploads (else its events wait in the database)
        std::function<bool(const std::string& home)> damage;
        const char* line; // what the second launch says; empty: nothing of the measurement client
    } cases[] = {
        {"a negative bundle index", true,
         [&](const std::string& h) { return runSQL(h + database, "UPDATE app_metadata SET last_bundle_index = -7"); },
         "[measurement] the app metadata in "},
        {"a bundle index past 32 bits", true,
         [&](const std::string& h) {
             return runSQL(h + database, "UPDATE app_metadata SET last_bundle_index = 3000000000");
         },
         "[measurement] the app metadata in "},
        {"app metadata under another row", true,
         [&](const std::string& h) { return runSQL(h + database, "UPDATE app_metadata SET rowid = 2"); },
         "[measurement] the app metadata in "},
        {"a raw event before 1970", false,
         [&](const std::string& h) {
             return runSQL(h + database,
                           "UPDATE raw_events SET timestamp = -5 WHERE rowid = (SELECT min(rowid) FROM raw_events)");
         },
         ""},
        {"a 2 MB RMP app ID", true,
         [&](const std::string& h) {
             return setPreference(h + preferences, "/razoza/measurement/rmp_app_id",
                                  plat::Value(std::string(2 << 20, 'x')));
         },
         "[measurement] /razoza/measurement/rmp_app_id in "},
        {"a back-off past 2100", true,
         [&](const std::string& h) {
             return setPreference(h + preferences, "/razoza/measurement/last_backoff", plat::Value(9.2e18));
         },
         "[measurement] /razoza/measurement/last_backoff in "},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string roundHome = backend.folder() + "/impossible-" + std::to_string(round++);
        const size_t before = devserver::measurementUploads(backend.server()).size();
        const auto first = run(Launch::of(c.uploadFirst ? std::vector<std::string>{"wait 16", "background", "wait 60"}
                                                         : std::vector<std::string>{"wait 1"})
                                   .inHome(roundHome));
        ASSERT_EQ(first.status, 0) << first.err;
        const auto firstSeen = measurementSeen(backend.server(), before);
        ASSERT_EQ(firstSeen.uploads > 0, c.uploadFirst) << first.err;
        ASSERT_TRUE(c.damage(roundHome));
        const size_t between = devserver::measurementUploads(backend.server()).size();
        const auto second = run(Launch::of({"wait 16", "background", "wait 60"}).inHome(roundHome));
        ASSERT_EQ(second.status, 0) << second.err;
        if (*c.line) {
            EXPECT_NE(second.err.find(std::string(c.line) + roundHome), std::string::npos) << second.err;
        } else {
            EXPECT_EQ(second.err.find("[measurement]"), std::string::npos) << second.err;
        }
        const auto secondSeen = measurementSeen(backend.server(), between);
        EXPECT_GE(secondSeen.uploads, 1u) << second.err;
        auto all = measurementSeen(backend.server(), before);
        EXPECT_EQ(all.instanceIDs.size(), 1u) << second.err;
        EXPECT_LE(all.firstOpens, 1);
    }
}

// The lifetime engagement the back end receives after a launch whose database held one no launch could have
// summed: at the top of 64 bits, the foreground time of the launch stays at the top (it wrapped negative, an
// undefined sum); below 0, the launch's foreground time starts it over instead of being lowered by it.
TEST_F(PortalApp, TheLifetimeEngagementSentIsAWholeNumberFromZeroWhateverTheDatabaseHeld) {
    const std::string database = "/Library/Application Support/Razoza/Measurement/razoza-app-measurement.sql";
    const struct {
        const char* stored;
        bool startsOver; // else it stays at the top
    } cases[] = {{"9223372036854775807", false}, {"-100", true}, {"-9223372036854775808", true}};
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        const std::string roundHome = backend.folder() + "/lifetime-" + std::to_string(round++);
        const auto first = run(Launch::of({"wait 16", "background", "wait 60"}).inHome(roundHome));
        ASSERT_EQ(first.status, 0) << first.err;
        ASSERT_TRUE(runSQL(roundHome + database, std::string("UPDATE user_attributes SET value = ") +
                                                     c.stored + " WHERE name = '_lte'"));
        const size_t between = devserver::measurementUploads(backend.server()).size();
        const auto second = run(Launch::of({"wait 16", "background", "wait 60"}).inHome(roundHome));
        ASSERT_EQ(second.status, 0) << second.err;

        const auto uploads = devserver::measurementUploads(backend.server());
        int64_t engaged = 0;
        std::vector<int64_t> lifetimes;
        for (size_t u = between; u < uploads.size(); ++u) {
            ASSERT_TRUE(uploads[u].problem.empty()) << uploads[u].problem;
            for (const auto& bundle : uploads[u].bundles) {
                for (const auto& event : bundle.events) {
                    const auto* time = event.name == "_e" ? event.param("_et") : nullptr;
                    engaged += time && time->intValue ? *time->intValue : 0;
                }
                if (const auto* lifetime = bundle.attribute("_lte")) {
                    ASSERT_TRUE(lifetime->intValue) << "a whole number";
                    lifetimes.push_back(*lifetime->intValue);
                }
            }
        }
        ASSERT_GE(engaged, 16000) << second.err;
        ASSERT_FALSE(lifetimes.empty()) << second.err;
        for (const int64_t lifetime : lifetimes) {
            if (c.startsOver) {
                EXPECT_GE(lifetime, 0);
                EXPECT_LE(lifetime, engaged);
            } else {
                EXPECT_EQ(lifetime, std::numeric_limits<int64_t>::max());
            }
        }
        if (c.startsOver) {
            EXPECT_EQ(*std::max_element(lifetimes.begin(), lifetimes.end()), engaged);
        }
    }
}

// The measurement client asks the instance-ID client for the app-instance identity when it makes a bundle:
// the first ask makes the key pair (its creation record in the app home), and every bundle carries the identity.
TEST_F(PortalApp, TheUploadedBundlesCarryTheInstanceIdentityWhoseKeyPairTheFirstAskMade) {
    auto r = run(Launch::of({"wait 16", "wait 1", "wait 60"}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("is implemented as"), std::string::npos) << r.err;
    const auto uploads = devserver::measurementUploads(backend.server());
    ASSERT_FALSE(uploads.empty()) << r.err;
    for (const auto& upload : uploads) {
        ASSERT_TRUE(upload.problem.empty()) << upload.problem;
        for (const auto& bundle : upload.bundles) {
            const auto identity = bundle.textTag(30);
            ASSERT_TRUE(identity) << r.err;
            EXPECT_GE(identity->size(), 11u) << *identity;
        }
    }
    std::ifstream record(home() + "/Library/Application Support/Razoza/VedudoduInstanceID/com.razoza.iid-keypair.plist");
    EXPECT_TRUE(record) << r.err;
}

// What the client reports by itself reaches the back end: the session started after 10 s in the foreground,
// the shell's screen and the engagement measured on it up to the moment the app went to the background.
TEST_F(PortalApp, SessionScreenViewAndEngagementOfTheShellReachTheMeasurementBackEnd) {
    auto r = run(Launch::of({"wait 12", "background", "wait 5", "foreground", "wait 16"}));
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<devserver::MeasurementEvent> events;
    for (const auto& upload : devserver::measurementUploads(backend.server())) {
        ASSERT_TRUE(upload.problem.empty()) << upload.problem;
        for (const auto& bundle : upload.bundles)
            events.insert(events.end(), bundle.events.begin(), bundle.events.end());
    }
    auto named = [&](const std::string& name) {
        std::vector<const devserver::MeasurementEvent*> found;
        for (const auto& e : events)
            if (e.name == name)
                found.push_back(&e);
        return found;
    };
    auto screenClass = [](const devserver::MeasurementEvent& e) {
        const auto* p = e.param("_sc");
        return p && p->stringValue ? *p->stringValue : std::string("<none>");
    };
    EXPECT_EQ(named("_s").size(), 1u) << r.err;
    const auto views = named("_vs");
    ASSERT_EQ(views.size(), 1u) << r.err;
    EXPECT_EQ(screenClass(*views[0]), "ViewController");
    // The engagement of the first open comes before any screen; the one cut by the background carries it,
    // with the 12 s in the foreground.
    const auto engagements = named("_e");
    ASSERT_EQ(engagements.size(), 2u) << r.err;
    EXPECT_EQ(screenClass(*engagements[1]), "ViewController");
    const auto* engaged = engagements[1]->param("_et");
    ASSERT_TRUE(engaged && engaged->intValue);
    EXPECT_GE(*engaged->intValue, 12000);
    EXPECT_LT(*engaged->intValue, 20000);
}

// Two launches of one install, as the back end receives them: every event the client reports by itself, with
// each parameter it carries. The first launch opens the app, stays 12 s in the foreground (session start and
// the shell's screen), follows a campaign link and goes to the background; the second runs a newer version.
TEST_F(PortalApp, EveryEventOfTwoLaunchesReachesTheBackEndWithItsOwnParameters) {
    const std::string bundle = backend.folder() + "/Bundle";
    std::filesystem::copy(PORTAL_DEMO_BUNDLE_DIR, bundle, std::filesystem::copy_options::recursive);
    auto r = run(Launch::of({"wait 12", "link https://portal.example.test/news?utm_source=mail&utm_campaign=spring",
                             "wait 2", "background", "wait 5", "foreground", "wait 80"})
                     .inBundle(bundle));
    ASSERT_EQ(r.status, 0) << r.err;
    {
        std::ifstream in(bundle + "/Info.plist");
        std::string info((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const std::string from = "<key>CFBundleShortVersionString</key>\n\t<string>1.0</string>";
        const size_t at = info.find(from);
        ASSERT_NE(at, std::string::npos);
        info.replace(at, from.size(), "<key>CFBundleShortVersionString</key>\n\t<string>1.1</string>");
        writeFile(bundle + "/Info.plist", info);
    }
    auto second = run(Launch::of({"wait 12", "background", "wait 80"}).inBundle(bundle));
    ASSERT_EQ(second.status, 0) << second.err;

    using Params = std::map<std::string, std::string>;
    std::vector<std::pair<std::string, Params>> events;
    std::string all;
    for (const auto& upload : devserver::measurementUploads(backend.server())) {
        ASSERT_TRUE(upload.problem.empty()) << upload.problem;
        for (const auto& bundleSent : upload.bundles) {
            for (const auto& event : bundleSent.events) {
                Params params;
                all += event.name + ":";
                for (const auto& p : event.params) {
                    std::string value = p.stringValue  ? "'" + *p.stringValue + "'"
                                        : p.intValue   ? std::to_string(*p.intValue)
                                        : p.doubleValue ? std::to_string(*p.doubleValue)
                                                        : std::string("?");
                    params[p.name] = value;
                    all += " " + p.name + "=" + value;
                }
                all += "\n";
                events.emplace_back(event.name, params);
            }
        }
    }
    SCOPED_TRACE(all);
    auto named = [&](const std::string& name) {
        std::vector<Params> found;
        for (const auto& [n, params] : events)
            if (n == name)
                found.push_back(params);
        return found;
    };
    auto keys = [](const Params& params) {
        std::set<std::string> found;
        for (const auto& [key, value] : params)
            found.insert(key);
        return found;
    };
    const std::set<std::string> screen = {"_o", "_sc", "_si"};
    auto with = [](std::set<std::string> base, std::initializer_list<const char*> more) {
        base.insert(more.begin(), more.end());
        return base;
    };
    // What each event carries by itself: the parameters it must hold, and the most it may hold.
    struct Shape {
        std::string name;
        size_t count; // 0: at least one
        std::set<std::string> required;
        std::set<std::string> allowed;
    };
    const std::vector<Shape> shapes = {
        {"_f", 1, with(screen, {"_pfo", "_uwa", "_c", "_r"}), with(screen, {"_pfo", "_uwa", "_c", "_r"})},
        {"_e", 0, {"_o", "_et"}, with(screen, {"_et"})},
        {"_vs", 0, screen, with(screen, {"_pc", "_pi"})},
        {"_s", 1, {"_o"}, screen},
        {"_cmp", 1, {"_o", "campaign", "source"}, {"_o", "campaign", "source"}},
        // Logged at start-up, possibly before the first screen is shown.
        {"_au", 1, {"_o", "_pv"}, with(screen, {"_pv"})},
    };
    for (const auto& shape : shapes) {
        SCOPED_TRACE(shape.name);
        const auto found = named(shape.name);
        if (shape.count) {
            EXPECT_EQ(found.size(), shape.count);
        } else {
            EXPECT_FALSE(found.empty());
        }
        for (const auto& params : found) {
            const auto present = keys(params);
            EXPECT_TRUE(std::includes(present.begin(), present.end(), shape.required.begin(), shape.required.end()));
            EXPECT_TRUE(std::includes(shape.allowed.begin(), shape.allowed.end(), present.begin(), present.end()));
        }
    }
    // Every event is the client's own, none carries an error, only the first open is a real-time conversion,
    // and every screen named is the shell's.
    for (const auto& [name, params] : events) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(std::any_of(shapes.begin(), shapes.end(),
                                [&, &name = name](const Shape& s) { return s.name == name; }));
        EXPECT_EQ(params.count("_o") ? params.at("_o") : "", "'auto'");
        EXPECT_EQ(params.count("_err"), 0u);
        if (name != "_f") {
            EXPECT_EQ(params.count("_c") + params.count("_r"), 0u);
        }
        if (params.count("_sc")) {
            EXPECT_EQ(params.at("_sc"), "'ViewController'");
        }
    }
    const auto firstOpen = named("_f").at(0);
    EXPECT_EQ(firstOpen.at("_c"), "1");
    EXPECT_EQ(firstOpen.at("_r"), "1");
    EXPECT_EQ(firstOpen.at("_pfo"), "0");
    EXPECT_EQ(firstOpen.at("_uwa"), "0");
    const auto engagements = named("_e");
    EXPECT_EQ(engagements.at(0).at("_et"), "1");
    // The 14 s of the first launch's foreground (less the moment before the first screen), split where the link
    // put up a new screen, and cut by the background.
    const std::string firstScreen = named("_vs").at(0).at("_si");
    std::set<std::string> firstLaunchScreens = {firstScreen};
    for (const auto& view : named("_vs")) {
        if (view.count("_pi") && view.at("_pi") == firstScreen) {
            firstLaunchScreens.insert(view.at("_si"));
        }
    }
    long long firstLaunchMs = 0;
    for (const auto& engagement : engagements) {
        if (engagement.count("_si") && firstLaunchScreens.count(engagement.at("_si"))) {
            firstLaunchMs += std::stoll(engagement.at("_et"));
        }
    }
    EXPECT_GE(firstLaunchMs, 13000);
    EXPECT_LT(firstLaunchMs, 20000);
    const auto campaign = named("_cmp").at(0);
    EXPECT_EQ(campaign.at("source"), "'mail'");
    EXPECT_EQ(campaign.at("campaign"), "'spring'");
    EXPECT_EQ(named("_au").at(0).at("_pv"), "'1.0'");
}

// The launch starts the measurement client from the bundle's service options: its database is made in the app
// home at once, and its lines go to standard error only.
TEST_F(PortalApp, TheLaunchStartsTheMeasurementClientWithItsDatabaseInTheAppHome) {
    auto r = run(Launch::withArgs({"--", "-DAVDebugEnabled", "-DAVLoggerForceSTDERR"}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("Analytics v.50300000 started"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("Analytics"), std::string::npos) << r.out;
    std::ifstream file(home() + "/Library/Application Support/Razoza/Measurement/razoza-app-measurement.sql",
                       std::ios::binary);
    ASSERT_TRUE(file) << r.err;
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes.rfind("SQLite format 3", 0), 0u);
    // The schema, kept as text in the file, holds the raw events' table.
    EXPECT_NE(bytes.find("raw_events"), std::string::npos);
}

// The launch configures the instance-ID client for the default app; nothing in the app asks it for a token,
// so it sends nothing, at the first launch and the next.
TEST_F(PortalApp, EachLaunchConfiguresTheInstanceIDClientWithoutARequest) {
    for (int launch = 0; launch < 2; ++launch) {
        auto r = run(Launch::withArgs({"--", "-DAVDebugEnabled", "-DAVLoggerForceSTDERR"}));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("[Vedudodu/InstanceID][I-IID013010] InstanceID library version 3.3.0"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(r.err.find("[I-IID001002]"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("uncaught exception"), std::string::npos) << r.err;
        EXPECT_TRUE(backend.requestsTo(std::string(devserver::kInstanceIdHost)).empty());
    }
}

TEST_F(PortalApp, OnIOS10NoRegistrationIsSent) {
    seedPlayerId();
    auto r = run(Launch::of({"submit /login?ignore_ntlm=1/ user=ada password=secret",
                             "click https://portal.example.test/intranet/news", "wait 0.2"})
                     .os("10.3"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(devserver::portalRegistrations(backend.server()).size(), 0u);
    EXPECT_EQ(count(portalRequests(), "GET /intranet/news"), 1u) << "the login itself works";
}

TEST_F(PortalApp, TheOfflineViewShowsOnlyWhenTheNetworkIsUnreachable) {
    const std::string loginShown = "WKWebView: " + kLoginURL + " \"Portal\"";
    // A load that fails while the network is reachable leaves the page as it was.
    auto online = run(Launch::of({"go https://offline.example.test/", "state"}));
    ASSERT_EQ(online.status, 0) << online.err;
    EXPECT_NE(
        online.err.find("[device] web page failed (-1004): https://offline.example.test/: Could not connect "
                        "to the server. (NSURLErrorDomain -1004)\n"),
        std::string::npos)
        << online.err;
    auto page = lastState(online);
    EXPECT_EQ(count(page, "(connection-lost view) (hidden)"), 1u) << online.err;
    EXPECT_EQ(count(page, loginShown + " (hidden)"), 0u) << online.err;
    EXPECT_EQ(count(page, loginShown), 1u) << online.err;

    // Unreachable: the connection-lost view replaces the page; its reload button does nothing until the
    // network is back, and then reloads the page.
    auto offline = run(Launch::of({"reachability off", "go https://offline.example.test/", "state",
                                   "reload-button", "reachability on", "reload-button", "state"}));
    ASSERT_EQ(offline.status, 0) << offline.err;
    const size_t firstState = offline.err.find("[device] > state\n");
    const size_t firstReload = offline.err.find("[device] > reload-button\n");
    const size_t secondReload = offline.err.find("[device] > reload-button\n", firstReload + 1);
    ASSERT_NE(secondReload, std::string::npos) << offline.err;
    const std::string shown = offline.err.substr(firstState, firstReload - firstState);
    EXPECT_NE(shown.find("(connection-lost view)\n"), std::string::npos) << shown;
    EXPECT_NE(shown.find(loginShown + " (hidden)\n"), std::string::npos) << shown;
    const std::string whileDown = offline.err.substr(firstReload, secondReload - firstReload);
    EXPECT_EQ(whileDown.find("web navigation"), std::string::npos) << whileDown;
    auto back = lastState(offline);
    EXPECT_EQ(count(back, "(connection-lost view) (hidden)"), 1u) << offline.err;
    EXPECT_EQ(count(back, loginShown + " (hidden)"), 0u) << offline.err;
    EXPECT_EQ(portalRequests(), std::vector<std::string>(3, "GET /login?ignore_ntlm=1/"))
        << "two launches, and the reload once the network was back";
}

TEST_F(PortalApp, PullToRefreshAtTheStartOfTheHistoryLoadsTheLoginPageAgain) {
    auto r = run(Launch::of({"refresh", "click https://portal.example.test/help", "refresh"}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(portalRequests(),
              (std::vector<std::string>{"GET /login?ignore_ntlm=1/", "GET /login?ignore_ntlm=1/", "GET /help",
                                        "GET /help"}));
}

TEST_F(PortalApp, ANewWindowIsPushedAndItsCloseReturnsToTheFirstScreen) {
    auto r =
        run(Launch::of({"window-open https://portal.example.test/help", "state", "window-close", "state"}));
    ASSERT_EQ(r.status, 0) << r.err;
    const size_t first = r.err.find("[device] > state\n");
    const size_t second = r.err.rfind("[device] > state\n");
    ASSERT_NE(first, second);
    const std::string opened = r.err.substr(first, second - first);
    EXPECT_NE(opened.find("WKWebView: https://portal.example.test/help \"Help\""), std::string::npos)
        << opened;
    auto closed = lastState(r);
    EXPECT_EQ(count(closed, "ViewController"), 1u) << r.err;
    EXPECT_EQ(count(closed, "WKWebView: " + kLoginURL), 1u) << r.err;
}

TEST_F(PortalApp, AUniversalLinkShowsItsAddressInANewRootScreen) {
    auto r = run(Launch::of({"link https://portal.example.test/help", "state"}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(shellLines(r), trace(kLoginURL, kPortal, false) + "\"universal link tapped\"\n" +
                                 trace("https://portal.example.test/help", kPortal, false));
    EXPECT_EQ(count(lastState(r), "WKWebView: https://portal.example.test/help"), 1u) << r.err;
}

TEST_F(PortalApp, UnknownCommandsAndBadArgumentsExitWithStatusTwo) {
    struct Case {
        const char* what;
        Launch launch;
        const char* message;
    };
    const Case cases[] = {
        {"unknown command in a script", Launch::of({"click https://portal.example.test/help", "jump"}),
         "script.txt:2: unknown command 'jump'"},
        {"unknown command typed in", Launch::typed("state\nfly away\nquit\n"),
         "line 2: unknown command 'fly'"},
        {"unknown option", Launch::withArgs({"--fast"}), "unknown argument --fast"},
        {"option without its value", Launch::withArgs({"--script"}), "--script needs a value"},
        {"script that cannot be read", Launch::withArgs({"--script", "/nonexistent/script"}),
         "cannot read the script"},
    };
    for (const auto& c : cases) {
        auto r = run(c.launch);
        EXPECT_EQ(r.status, 2) << c.what << "\n" << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << "\n" << r.err;
    }
    // A script with an unknown command fails before the app starts: nothing reached the portal.
    EXPECT_EQ(count(portalRequests(), "GET /help"), 0u);
}

TEST_F(PortalApp, VersionNeedsNoDevice) {
    auto r = spawnAndCollect({PORTAL_APP_PROGRAM, "--version"}, backend.environment(), "",
                             std::chrono::seconds(20));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "portal-app 1.0\n");
    EXPECT_EQ(r.err, "");
}

TEST_F(PortalApp, HelpPrintsTheUsageAndNeedsNoDevice) {
    auto r =
        spawnAndCollect({PORTAL_APP_PROGRAM, "--help"}, backend.environment(), "", std::chrono::seconds(20));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("usage: portal-app ", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("PORTAL_APP_RESOLVE"), std::string::npos) << r.out;
    // Every step of the default home, as the platform takes them.
    EXPECT_NE(r.out.find("(default: $PORTAL_APP_HOME, else $XDG_DATA_HOME/portal-app/home, else\n"
                         "                     ~/.local/share/portal-app/home)"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.err, "");
}

// A reader that went away before --help or --version wrote: said as a write error with status 1, as the
// standard tools do, not an end by SIGPIPE that the shell reports as a crash of its own.
TEST_F(PortalApp, HelpAndVersionIntoAClosedPipeAreAWriteErrorNotASignal) {
    for (const char* option : {"--help", "--version"}) {
        int out[2];
        ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
        ::close(out[0]);
        const std::string errFile = backend.folder() + "/closed-pipe.err";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // As a shell starts it: SIGPIPE at its default and unblocked, whatever this test process does with it.
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t pipeSignal;
        sigemptyset(&pipeSignal);
        sigaddset(&pipeSignal, SIGPIPE);
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigdefault(&attributes, &pipeSignal);
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
        std::vector<std::string> args = {PORTAL_APP_PROGRAM, option};
        auto argv = cStrings(args);
        auto envStrings = backend.environment();
        auto envp = cStrings(envStrings);
        pid_t pid = 0;
        ASSERT_EQ(::posix_spawn(&pid, PORTAL_APP_PROGRAM, &actions, &attributes, argv.data(), envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        ::close(out[1]);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        std::ifstream in(errFile);
        const std::string err((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ASSERT_TRUE(WIFEXITED(status)) << option << ": ended by signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 1) << option;
        EXPECT_EQ(err, "portal-app: cannot write to standard output: Broken pipe\n") << option;
    }
}

// A newcomer's wrong paths and settings: each is named with what is wrong, before the device boots.
TEST_F(PortalApp, BadPathsAndSettingsAreNamedBeforeTheDeviceBoots) {
    const std::string folder = backend.folder();
    writeFile(folder + "/a-file", "not a folder\n");
    writeFile(folder + "/not-a-ca.pem",
              "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n");
    std::filesystem::create_directories(folder + "/empty");
    std::filesystem::create_directories(folder + "/no-info/Base.lproj");
    writeFile(folder + "/no-info/Config.json", "{}");
    // What stands where a home's device folder goes: the boot would meet it only after making the home.
    writeFile(folder + "/filed.device", "not a folder\n");
    ASSERT_EQ(::mkfifo((folder + "/piped.device").c_str(), 0600), 0);
    std::filesystem::create_symlink(folder + "/a-file", folder + "/linked.device");
    struct Case {
        Launch launch;
        std::string message;
    };
    const Case cases[] = {
        {Launch::of({"quit"}).inBundle(folder + "/missing"),
         "the bundle " + folder + "/missing does not exist"},
        {Launch::of({"quit"}).inBundle(folder + "/a-file"),
         "the bundle " + folder + "/a-file is not a folder"},
        {Launch::of({"quit"}).inBundle(folder + "/empty"),
         "the bundle " + folder + "/empty is an empty folder"},
        {Launch::of({"quit"}).inBundle(folder + "/no-info"),
         "the bundle " + folder + "/no-info has no Info.plist"},
        {Launch::of({"quit"}).inHome(folder + "/a-file"),
         "the app home " + folder + "/a-file is not a folder"},
        {Launch::of({"quit"}).inHome(folder + "/a-file/home"), folder + "/a-file is not a folder"},
        {Launch::of({"quit"}).inHome(folder + "/filed"),
         "the device folder " + folder + "/filed.device beside the app home is a file, not a folder"},
        {Launch::of({"quit"}).inHome(folder + "/piped/"),
         "the device folder " + folder + "/piped.device beside the app home is a pipe, not a folder"},
        {Launch::of({"quit"}).inHome(folder + "/linked"),
         "the device folder " + folder + "/linked.device beside the app home is a symbolic link to " +
             folder + "/a-file, which is no folder"},
        {Launch::withArgs({"--script", folder + "/none.txt"}),
         "cannot read the script " + folder +
             "/none.txt: The file \u201cnone.txt\u201d couldn\u2019t be opened "
             "because there is no such file. (NSCocoaErrorDomain 260, " +
             folder + "/none.txt)"},
        {Launch::of({"quit"}).withEnv("PORTAL_APP_RESOLVE", "portal.example.test:443:127.0.0.1"),
         "PORTAL_APP_RESOLVE: the entry \"portal.example.test:443:127.0.0.1\" is not host:port:address:port"},
        {Launch::of({"quit"}).withEnv("PORTAL_APP_RESOLVE", "a.test:443:127.0.0.1:99999"),
         "the entry \"a.test:443:127.0.0.1:99999\""},
        {Launch::of({"quit"}).withEnv("PORTAL_APP_CA_FILE", folder + "/missing.pem"),
         "PORTAL_APP_CA_FILE: " + folder + "/missing.pem cannot be read: The file \u201cmissing.pem\u201d "
         "couldn\u2019t be opened because there is no such file. (NSCocoaErrorDomain 260, " +
             folder + "/missing.pem)"},
        {Launch::of({"quit"}).withEnv("PORTAL_APP_CA_FILE", folder + "/a-file"),
         "PORTAL_APP_CA_FILE: " + folder + "/a-file holds no PEM certificate"},
        {Launch::of({"quit"}).withEnv("PORTAL_APP_CA_FILE", folder + "/not-a-ca.pem"),
         "PORTAL_APP_CA_FILE: " + folder + "/not-a-ca.pem holds no PEM certificate"},
        {Launch::of({"wait 1e9"}), "script.txt:1: 'wait' takes a number of seconds from 0 to a year"},
        {Launch::of({"state", "wait -5"}), "script.txt:2: 'wait' takes a number of seconds from 0 to a year"},
        {Launch::of({"wait nan"}), "script.txt:1: 'wait' takes a number of seconds from 0 to a year"},
    };
    for (const auto& c : cases) {
        auto r = run(c.launch);
        EXPECT_EQ(r.status, 2) << c.message << "\n" << r.err;
        EXPECT_EQ(r.err.rfind("portal-app: ", 0), 0u) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << "one line says it all:\n" << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("[device]"), std::string::npos) << "the device never booted:\n" << r.err;
    }
    for (const std::string home : {"filed", "piped", "linked"}) {
        EXPECT_FALSE(std::filesystem::exists(folder + "/" + home)) << home << ": the home is not made";
    }
    EXPECT_EQ(portalRequests(), std::vector<std::string>{});
}

TEST_F(PortalApp, ABundleWithoutItsServicesFileEndsTheAppWithTheCoresException) {
    const std::string bundle = bundleWithConfig(
        R"({"base_url": "https://portal.example.test", "base_url_home_host": "portal.example.test",)"
        R"( "push_notifications_enabled": "true"})");
    std::filesystem::remove(bundle + "/RazozaService-Info.plist");
    auto r = run(Launch::of({"quit"}).inBundle(bundle));
    EXPECT_EQ(r.status, -1) << "the process aborts, as the device ends the app\n" << r.err;
    EXPECT_NE(r.err.find("[device] the app terminated: uncaught exception com.vedudodu.core: "),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("RazozaService-Info.plist"), std::string::npos) << r.err;
}

TEST_F(PortalApp, TextThatIsNoURLOrNoJSONObjectIsSaidAndTheScriptGoesOn) {
    auto r = run(Launch::of({"click http://[bad", std::string("go https://portal.example.test/") + '\0' + "x",
                             "window-open http://[bad", "link not-a-link", "push {\"aps\": {", "tap [1]",
                             "click https://portal.example.test/help"}));
    ASSERT_EQ(r.status, 0) << r.err;
    for (const std::string line : {
             "[device] 'click' ignored: \"http://[bad\" is no URL\n",
             "[device] > go https://portal.example.test/\\x00x\n",
             "[device] 'go' ignored: \"https://portal.example.test/\\x00x\" is no URL\n",
             "[device] 'window-open' ignored: \"http://[bad\" is no URL\n",
             "[device] 'link' ignored: \"not-a-link\" is no absolute URL\n",
             "[device] 'push' ignored: the JSON does not parse: The data couldn\u2019t be read because it "
             "isn\u2019t "
             "in the correct format. (NSCocoaErrorDomain 3840; ",
             "[device] 'tap' ignored: the JSON is no object: [1]\n",
         }) {
        EXPECT_NE(r.err.find(line), std::string::npos) << line << "\n" << r.err;
    }
    EXPECT_EQ(r.err.find("error 3840"), std::string::npos) << r.err;
    EXPECT_EQ(portalRequests(), (std::vector<std::string>{"GET /login?ignore_ntlm=1/", "GET /help"}));
}

TEST_F(PortalApp, ABadTypedLineIsSaidEscapedAndTheSessionGoesOnToStatusTwo) {
    auto r = run(
        Launch::typed("fly\x1b[2J away\nclick https://portal.example.test/help\ncaf\xc3\xa9 \xff\nquit\n"));
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("portal-app: line 1: unknown command 'fly\\x1b[2J'\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("portal-app: line 3: unknown command 'caf\xc3\xa9'\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("[device] > quit\n"), std::string::npos) << r.err;
    EXPECT_EQ(portalRequests(), (std::vector<std::string>{"GET /login?ignore_ntlm=1/", "GET /help"}));
}

// The simulated device decides where the permission answer arrives, so a script's output is the same bytes
// in every run.
TEST_F(PortalApp, TheSameScriptGivesTheSameStandardOutputEveryRun) {
    seedPlayerId();
    const auto script = Launch::of({"submit /login?ignore_ntlm=1/ user=ada password=secret",
                                    "click https://portal.example.test/intranet/news", "alert Saved!",
                                    "answer OK", "link https://portal.example.test/help"});
    std::string first;
    for (int i = 0; i < 20; ++i) {
        std::filesystem::remove_all(home());
        seedPlayerId();
        auto r = run(script);
        ASSERT_EQ(r.status, 0) << r.err;
        if (i == 0) {
            first = r.out;
            EXPECT_EQ(first.substr(0, trace(kLoginURL, kPortal, false).size() + kPermissionLine.size()),
                      trace(kLoginURL, kPortal, false) + kPermissionLine)
                << "the answer comes right after the first page's trace\n"
                << first;
        } else {
            ASSERT_EQ(r.out, first) << "run " << i + 1;
        }
    }
}

// A year of device time passes in seconds, although the clients' repeating timers (the measurement client's
// hourly engagement report, the crash reporter's image checks) keep coming due all along; the bound is loose
// enough for a busy two-core machine and still far below any real wait.
TEST_F(PortalApp, WaitSkipsTimeInsteadOfWaitingForIt) {
    const auto began = std::chrono::steady_clock::now();
    auto r =
        run(Launch::of({"wait 3600", "click https://portal.example.test/help", "wait 31536000", "state"}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(60));
    EXPECT_EQ(portalRequests(), (std::vector<std::string>{"GET /login?ignore_ntlm=1/", "GET /help"}));
    EXPECT_NE(r.err.find("[device] > state\n"), std::string::npos) << r.err;
}

// What the kit host's back ends received, in order: method, host and path.
std::vector<std::string> kitHostRequests(Backend& backend) {
    std::vector<std::string> lines;
    for (const auto& r : backend.server().requests())
        if (r.host == devserver::kKitSettingsHost || r.host == devserver::kKitApiHost)
            lines.push_back(r.method + " " + r.host + r.path);
    return lines;
}


// The event names of each events upload the events service received, oldest first (the metadata line left
// out), each upload's names in the order of its log.
std::vector<std::vector<std::string>> kitEventUploads(Backend& backend) {
    std::vector<std::vector<std::string>> uploads;
    for (const auto& request : backend.requestsTo(devserver::kEventsHost)) {
        if (request.method != "POST" || request.path != devserver::kEventsPath)
            continue;
        const auto upload = devserver::EventService::decode(request);
        EXPECT_TRUE(upload.decoded);
        std::vector<std::string> names;
        for (const auto& record : upload.records)
            if (record.name != "metadata")
                names.push_back(record.name);
        uploads.push_back(std::move(names));
    }
    return uploads;
}

std::string describeUploads(const std::vector<std::vector<std::string>>& uploads) {
    std::string text;
    for (const auto& names : uploads) {
        text += "[";
        for (const auto& name : names)
            text += (text.back() == '[' ? "" : " ") + name;
        text += "]\n";
    }
    return text;
}

// A launch with the kit host's debug flag, so the kit host and the event kit reach the devserver, after the
// kit host's settings were given these "analytics" members.

// Launches, each in a home of its own with the kit host's debug flag (so the kit host and the event kit reach
// the devserver), after the kit host's settings were given "analytics" members; the uploads each made.
class PortalAppEvents : public PortalApp {
protected:
    std::vector<std::vector<std::string>> uploadsOfLaunch(const std::string& analytics,
                                                          std::vector<std::string> script) {
        backend.server().clearRequests();
        EXPECT_TRUE(devserver::kitHostService(backend.server())->chooseAnalytics(analytics));
        auto launch = Launch::of(std::move(script));
        launch.extraArgs = {"--", "-DAVDebugEnabled"};
        launch.home = backend.folder() + "/home-" + std::to_string(++launches_);
        last_ = run(launch);
        return kitEventUploads(backend);
    }
    bool uploaded(const std::vector<std::vector<std::string>>& uploads, const std::vector<std::string>& names) {
        return std::find(uploads.begin(), uploads.end(), names) != uploads.end();
    }
    AppRun last_;
    int launches_ = 0;
};

// A log goes once it outgrew the settings' size: with a limit of one byte the events of a return to the
// foreground leave in two uploads, the one that passed the limit and the flushing one after it.
TEST_F(PortalAppEvents, ALogThatOutgrowsTheSettingsSizeIsUploadedOnItsOwn) {
    const std::vector<std::string> script{"wait 5", "background", "wait 5", "foreground", "wait 5", "quit"};
    auto whole = uploadsOfLaunch("{}", script);
    EXPECT_TRUE(uploaded(whole, {"app_entered_background", "app_entered_foreground", "app_became_active"}))
        << describeUploads(whole) << last_.err;
    auto rotated = uploadsOfLaunch(R"({"max_byte_size_per_file":1})", script);
    EXPECT_TRUE(uploaded(rotated, {"app_entered_background", "app_entered_foreground"})) << describeUploads(rotated);
    EXPECT_TRUE(uploaded(rotated, {"app_became_active"})) << describeUploads(rotated);
}

// A sampling rate that no installation's hash divides drops every lifecycle event recorded under it, while
// the install event stays. Each log leaves as soon as it holds an event (a size limit of one byte): the
// install event's log is otherwise sent by the first activation's flush, and where the settings arrive
// before that activation is recorded (a launch slowed by a busy machine) the activation is sampled away and
// the log waits on disk past the launch.
TEST_F(PortalAppEvents, SampledAwayLifecycleEventsNeverReachTheEventsService) {
    const std::vector<std::string> script{"wait 5", "background", "wait 5", "foreground", "wait 5", "quit"};
    for (const bool sampled : {false, true}) {
        auto uploads = uploadsOfLaunch(sampled ? R"({"sampling_rate":4294967296,"max_byte_size_per_file":1})"
                                               : R"({"sampling_rate":1,"max_byte_size_per_file":1})",
                                       script);
        std::vector<std::string> names;
        for (const auto& upload : uploads)
            names.insert(names.end(), upload.begin(), upload.end());
        EXPECT_EQ(std::count(names.begin(), names.end(), "app_installed"), 1) << describeUploads(uploads);
        for (const char* lifecycle : {"app_entered_background", "app_entered_foreground", "app_became_inactive"})
            EXPECT_EQ(std::count(names.begin(), names.end(), lifecycle), sampled ? 0 : 1)
                << lifecycle << (sampled ? " sampled" : "") << "\n" << describeUploads(uploads);
    }
}

// The flush timer sends a log that outgrew the settings' size while no further event came: the event of the
// move to the background arrives before the app crashes, where without the timer it would wait on disk.
TEST_F(PortalAppEvents, TheFlushTimerSendsALogThatOutgrewItsSizeWithoutAnotherEvent) {
    const std::vector<std::string> script{"wait 5", "background", "wait 65", "crash segv"};
    auto waiting = uploadsOfLaunch(R"({"max_byte_size_per_file":1})", script);
    EXPECT_FALSE(uploaded(waiting, {"app_entered_background"})) << describeUploads(waiting);
    auto flushed = uploadsOfLaunch(R"({"max_byte_size_per_file":1,"flush_interval_secs":30})", script);
    EXPECT_TRUE(uploaded(flushed, {"app_entered_background"})) << describeUploads(flushed) << last_.err;
}

std::string contentsOf(const std::string& path) {
    std::ifstream f(path);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Killing the app while the event kit packages its logs never sends a partial package or an event in two
// packages. Each round launches the app on one home with a log rotation per event, watches the event folder and kills the
// app (SIGKILL) at a moment chosen from the round's number: when a package's temporary file appears or is
// written, when a package takes its name or a compressed log appears, some microseconds later. The next round
// is the relaunch that finds what the killed one left. At the end every upload the events service received
// decodes whole and each event came in one package.
TEST_F(PortalAppEvents, KillingTheAppWhileItPackagesNeverUploadsAPartialPackageOrAnEventTwice) {
    EXPECT_TRUE(devserver::kitHostService(backend.server())->chooseAnalytics(R"({"max_byte_size_per_file":1})"));
    const std::string events = home() + "/Library/Caches/com.vuzidorazav.data/test.example.portal/analytics/v2/events";
    std::filesystem::create_directories(events);
    const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, events.c_str(), IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_TO), 0);

    std::vector<std::string> script{"wait 1"};
    for (int i = 0; i < 6; ++i)
        script.insert(script.end(), {"background", "wait 1", "foreground", "wait 1"});
    script.push_back("quit");
    std::string text;
    for (const auto& line : script)
        text += line + "\n";
    const std::string scriptPath = backend.folder() + "/kill-script.txt";
    writeFile(scriptPath, text);
    const std::vector<std::string> args = {PORTAL_APP_PROGRAM, "--bundle", PORTAL_DEMO_BUNDLE_DIR, "--home", home(),
                                           "--script", scriptPath, "--", "-DAVDebugEnabled"};
    const auto env = backend.environment();

    // The moment of each round: the file event that triggers the kill, which of them, and a delay after it.
    struct Trigger {
        uint32_t mask;
        std::string suffix;
        const char* what;
    };
    const Trigger triggers[] = {{IN_CREATE, ".partial", "a package's temporary file appears"},
                                {IN_CLOSE_WRITE, ".partial", "a package's temporary file is written"},
                                {IN_MOVED_TO, ".multipartmime", "a package takes its name"},
                                {IN_CREATE, ".gz", "a compressed log appears"}};
    constexpr int kRounds = 20;
    int killed = 0;
    std::string rounds;
    for (int round = 0; round < kRounds; ++round) {
        std::mt19937 draw(static_cast<uint32_t>(round));
        const Trigger& trigger = triggers[round % 4];
        const int nth = 1 + static_cast<int>(draw() % 3);
        const auto delay = std::chrono::microseconds(round < 4 ? 0 : draw() % 3000);
        const std::string errFile = backend.folder() + "/kill-" + std::to_string(round) + ".err";
        const pid_t pid = spawnToFiles(args, env, errFile);
        ASSERT_GT(pid, 0);
        int seen = 0;
        bool ended = false;
        int status = 0;
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!ended && seen < nth && std::chrono::steady_clock::now() < limit) {
            seen += countWatchEvents(watch, [&](uint32_t mask, const std::string& name) {
                return (mask & trigger.mask) && name.size() > trigger.suffix.size() &&
                       name.compare(name.size() - trigger.suffix.size(), trigger.suffix.size(), trigger.suffix) == 0;
            });
            ended = ::waitpid(pid, &status, WNOHANG) == pid;
        }
        if (!ended) {
            std::this_thread::sleep_for(delay);
            ::kill(pid, SIGKILL);
            ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        }
        const bool wasKilled = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
        killed += wasKilled;
        rounds += "round " + std::to_string(round) + ": " + (wasKilled ? "killed when " : "ended before ") +
                  trigger.what + " (" + std::to_string(nth) + "), " + std::to_string(delay.count()) + " us\n";
        const std::string err = contentsOf(errFile);
        if (!wasKilled) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << round << "\n" << err;
        }
        for (const char* mark : {"Sanitizer", "runtime error:"})
            EXPECT_EQ(err.find(mark), std::string::npos) << "round " << round << "\n" << err;
    }
    ::close(watch);
    // A last launch that ends on its own sends what the killed ones left.
    auto finish = Launch::of({"wait 5", "quit"});
    finish.extraArgs = {"--", "-DAVDebugEnabled"};
    const auto last = run(finish);
    EXPECT_EQ(last.status, 0) << last.err;
    EXPECT_GE(killed, kRounds / 2) << rounds;

    // Each event in one package only. A package whose upload the kill cut after the service had it is sent
    // again at the next launch (transfers end with the process here, where the device's background session
    // would finish them): it arrives as the same bytes under the same boundary, which names the package.
    std::map<std::string, std::set<std::string>> packagesOfEvent;
    std::map<std::string, std::string> bodyOfPackage;
    size_t uploads = 0, resent = 0;
    for (const auto& request : backend.requestsTo(devserver::kEventsHost)) {
        if (request.method != "POST" || request.path != devserver::kEventsPath)
            continue;
        ++uploads;
        const auto upload = devserver::EventService::decode(request);
        EXPECT_TRUE(upload.decoded) << "upload " << uploads << " is not a whole package\n" << rounds;
        const auto type = std::find_if(upload.headers.begin(), upload.headers.end(),
                                       [](const auto& h) { return h.first == "content-type"; });
        ASSERT_NE(type, upload.headers.end());
        const auto boundary = devserver::EventService::boundaryFromContentType(type->second);
        ASSERT_TRUE(boundary) << type->second;
        if (auto [known, first] = bodyOfPackage.emplace(*boundary, request.body); !first) {
            EXPECT_EQ(known->second, request.body) << "package " << *boundary << " changed between its uploads";
            ++resent;
            continue;
        }
        for (const auto& record : upload.records) {
            EXPECT_TRUE(record.lengthMatches) << record.name << " in upload " << uploads;
            if (record.name == "metadata")
                continue;
            std::smatch id;
            ASSERT_TRUE(std::regex_search(record.json, id, std::regex("\"eventId\":\"([^\"]+)\""))) << record.json;
            packagesOfEvent[id[1].str()].insert(*boundary);
        }
    }
    EXPECT_GT(packagesOfEvent.size(), size_t(kRounds)) << rounds;
    for (const auto& [id, packages] : packagesOfEvent)
        EXPECT_EQ(packages.size(), 1u) << "event " << id << " sent in " << packages.size() << " packages\n" << rounds;
    std::cout << uploads << " uploads of " << bodyOfPackage.size() << " packages (" << resent
              << " sent again after their upload was cut), " << packagesOfEvent.size() << " events, " << killed
              << " of " << kRounds << " launches killed\n";
    for (const auto& entry : std::filesystem::directory_iterator(events))
        EXPECT_EQ(entry.path().extension(), ".log") << entry.path() << " left behind";
}

TEST_F(PortalApp, TheKitHostRegistersTheAppOnTheFirstLaunchAndOnlyDownloadsOnTheNext) {
    const std::string settings = "GET settings.example.test/spi/v2/platforms/ios/apps/test.example.portal/settings";
    auto launch = Launch::of({"quit"});
    launch.extraArgs = {"--", "-DAVDebugEnabled"};
    auto first = run(launch);
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(kitHostRequests(backend),
              (std::vector<std::string>{settings, "POST api.example.test/spi/v1/platforms/ios/apps", settings}))
        << first.err;
    EXPECT_NE(first.err.find("[Zuvadu] Settings are available for consumption"), std::string::npos) << first.err;

    backend.server().clearRequests();
    auto second = run(launch);
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(kitHostRequests(backend), std::vector<std::string>{settings}) << second.err;
    EXPECT_EQ(shellLines(second), trace(kLoginURL, kPortal, false));
}

TEST_F(PortalApp, WithoutTheDebugArgumentThePinnedKitHostReachesNoBackEnd) {
    // The refused attempt is retried after its back-off, a timer the console does not wait for by itself.
    auto r = run(Launch::of({"wait 30", "quit"}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(kitHostRequests(backend), std::vector<std::string>{});
    EXPECT_NE(r.err.find("[Zuvadu] failed to download settings"), std::string::npos) << r.err;
}

// The install identifier the kit host sent with each settings download, in order.
std::vector<std::string> kitInstallIdentifiers(Backend& backend) {
    std::vector<std::string> ids;
    for (const auto& r : backend.requestsTo(devserver::kKitSettingsHost))
        ids.push_back(r.header("x-vuzidorazav-installation-id"));
    return ids;
}

// Damaged state files on one app home: each is set aside with one line on standard error naming it, its client
// goes on, and the kit host keeps its install identifier (no new install, no second registration).
TEST_F(PortalApp, DamagedStateFilesAreSetAsideWithOneLineEachAndTheInstallStands) {
    const std::string settings = "GET settings.example.test/spi/v2/platforms/ios/apps/test.example.portal/settings";
    const std::string support = home() + "/Library/Application Support";
    const std::string kitDefaults = support + "/com.vuzidorazav/VZRUserDefaults.plist";
    const std::string keychain = home() + ".device/keychain.plist";
    const std::string checkin = support + "/Razoza/VedudoduInstanceID/g-checkin.plist";
    auto launch = Launch::of({"quit"});
    launch.extraArgs = {"--", "-DAVDebugEnabled"};

    const auto first = run(launch);
    ASSERT_EQ(first.status, 0) << first.err;
    ASSERT_TRUE(std::filesystem::exists(kitDefaults));
    const auto firstIDs = kitInstallIdentifiers(backend);
    ASSERT_FALSE(firstIDs.empty());
    ASSERT_FALSE(firstIDs.front().empty());

    writeFile(kitDefaults, "<?xml version=\"1.0\"?><plist><dict><key>cut");
    writeFile(keychain, "not a keychain");
    backend.server().clearRequests();
    const auto second = run(launch);
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(occurrences(second.err, "keychain: " + keychain + " is not a property list; set aside as " + keychain +
                                          ".damaged, starting empty\n"),
              1u)
        << second.err;
    EXPECT_EQ(occurrences(second.err, "[Zuvadu:UserDefaults] failed to read existing UserDefaults file " + kitDefaults),
              1u)
        << second.err;
    EXPECT_NE(second.err.find("; set aside as " + kitDefaults + ".damaged; values restored from " + kitDefaults +
                              ".previous\n"),
              std::string::npos)
        << second.err;
    EXPECT_EQ(kitHostRequests(backend), std::vector<std::string>{settings}) << second.err;
    const auto secondIDs = kitInstallIdentifiers(backend);
    ASSERT_FALSE(secondIDs.empty());
    EXPECT_EQ(secondIDs.front(), firstIDs.front()) << "the same install";

    // A stored check-in whose plist is damaged: its credentials stand in the keychain, the plist is set aside.
    plat::Dictionary item{{plat::kSecClass, plat::Value(plat::kSecClassGenericPassword)},
                          {plat::kSecAttrGeneric, plat::Value("com.razoza.iid")},
                          {plat::kSecAttrService, plat::Value("com.razoza.iid.checkin")},
                          {plat::kSecAttrAccount, plat::Value("test.example.portal")},
                          {plat::kSecValueData, plat::Value(plat::Data{'1', '2', '|', '3', '4'})}};
    const auto keychainBytes = plat::PropertyListSerialization::data(plat::Value(plat::Array{plat::Value(item)}),
                                                                     plat::PropertyListSerialization::Format::Binary);
    ASSERT_TRUE(keychainBytes);
    writeFile(keychain, std::string(keychainBytes->begin(), keychainBytes->end()));
    writeFile(checkin, "not a property list");
    const auto third = run(launch);
    ASSERT_EQ(third.status, 0) << third.err;
    EXPECT_EQ(occurrences(third.err, "[Vedudodu/InstanceID]: " + checkin + " is not a property list dictionary ("),
              1u)
        << third.err;
    EXPECT_NE(third.err.find("; set aside as " + checkin + ".damaged, starting empty\n"), std::string::npos)
        << third.err;
    EXPECT_TRUE(std::filesystem::exists(checkin + ".damaged"));
    EXPECT_EQ(third.err.find("keychain: "), std::string::npos) << "the keychain written here is sound";
    EXPECT_EQ(third.err.find("uncaught exception"), std::string::npos) << third.err;
}

// The instance identities the measurement uploads received carry (one per bundle).
std::set<std::string> uploadedInstanceIdentities(Backend& backend) {
    std::set<std::string> identities;
    for (const auto& upload : devserver::measurementUploads(backend.server())) {
        EXPECT_TRUE(upload.problem.empty()) << upload.problem;
        for (const auto& bundle : upload.bundles)
            identities.insert(bundle.textTag(30).value_or("(none)"));
    }
    return identities;
}

// The key pair of the instance identity damaged in the keychain between launches (its items' data replaced, or
// bytes changed inside the private key): the launch that meets it names the keychain file and the lost pair
// once, and makes a new identity, which the measurement uploads carry, instead of failing to load or make
// one for good; the launch after keeps the new one and says nothing.
TEST_F(PortalApp, AKeyPairWhoseBytesNoLongerLoadGivesWayToANewIdentityOnce) {
    const struct {
        const char* name;
        std::function<void(plat::Dictionary&)> damage;
    } cases[] = {
        {"both keys' data replaced by random bytes",
         [](plat::Dictionary& item) {
             std::mt19937 random(7);
             plat::Data noise(64);
             for (auto& byte : noise)
                 byte = static_cast<uint8_t>(random());
             item.set(plat::kSecValueData, plat::Value(std::move(noise)));
         }},
        {"random bytes inside the private key",
         [](plat::Dictionary& item) {
             if (item.find(plat::kSecAttrKeyClass)->stringValue() != plat::kSecAttrKeyClassPrivate)
                 return;
             plat::Data data = item.find(plat::kSecValueData)->asData();
             std::mt19937 random(11);
             for (size_t i = 0; i < 8; ++i)
                 data[data.size() / 2 + i] = static_cast<uint8_t>(random());
             item.set(plat::kSecValueData, plat::Value(std::move(data)));
         }},
    };
    int homes = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each launch's events reach the measurement back end, carrying the identity.
        auto launch = Launch::of({"wait 12", "background", "wait 80"});
        launch.home = backend.folder() + "/identity-" + std::to_string(++homes);
        const std::string keychain = *launch.home + ".device/keychain.plist";
        backend.server().clearRequests();
        const auto first = run(launch);
        ASSERT_EQ(first.status, 0) << first.err;
        const auto firstIdentities = uploadedInstanceIdentities(backend);
        ASSERT_EQ(firstIdentities.size(), 1u) << first.err;

        const auto stored = plat::readData(keychain);
        ASSERT_TRUE(stored);
        auto items = plat::PropertyListSerialization::propertyList(std::span<const uint8_t>(*stored))->value.asArray();
        for (auto& element : items) {
            plat::Dictionary item = element.asDictionary();
            if (item.find(plat::kSecClass)->stringValue() == plat::kSecClassKey)
                c.damage(item);
            element = plat::Value(std::move(item));
        }
        const auto damaged =
            plat::PropertyListSerialization::data(plat::Value(items), plat::PropertyListSerialization::Format::Binary);
        writeFile(keychain, std::string(damaged->begin(), damaged->end()));

        backend.server().clearRequests();
        const auto second = run(launch);
        ASSERT_EQ(second.status, 0) << second.err;
        const auto secondIdentities = uploadedInstanceIdentities(backend);
        ASSERT_EQ(secondIdentities.size(), 1u) << second.err;
        EXPECT_NE(*secondIdentities.begin(), *firstIdentities.begin());
        EXPECT_EQ(secondIdentities.begin()->size(), 11u) << *secondIdentities.begin();
        EXPECT_EQ(occurrences(second.err, "keychain: " + keychain + " item "), 1u) << second.err;
        EXPECT_EQ(occurrences(second.err, "[Vedudodu/InstanceID]: the key pair "), 1u) << second.err;
        EXPECT_NE(second.err.find(" is no longer whole in the keychain ("), std::string::npos) << second.err;
        EXPECT_NE(second.err.find("); making a new one, a new identity\n"), std::string::npos) << second.err;
        EXPECT_EQ(second.err.find("-25299"), std::string::npos) << second.err;
        EXPECT_EQ(second.err.find("Keypair could not be loaded"), std::string::npos) << second.err;

        backend.server().clearRequests();
        const auto third = run(launch);
        ASSERT_EQ(third.status, 0) << third.err;
        EXPECT_EQ(uploadedInstanceIdentities(backend), secondIdentities) << third.err;
        EXPECT_EQ(third.err.find("keychain: "), std::string::npos) << third.err;
        EXPECT_EQ(third.err.find("[Vedudodu/InstanceID]: "), std::string::npos) << third.err;
    }
}

// A file or a pipe put between launches where the instance-ID client's folder, or the folder above it,
// belongs: the launch that meets it sets it aside with one line and makes the folder again, and the instance
// identity the measurement uploads carry stays the same, in that launch and the next, which says nothing.
// Before, the key pair was replaced as after a reinstall, without a word, and the installation had a new
// identity.
TEST_F(PortalApp, AFileWhereTheInstanceIDFolderBelongsCostsNoIdentity) {
    const struct {
        const char* folder;
        bool pipe;
    } cases[] = {{"Razoza/VedudoduInstanceID", false}, {"Razoza", false}, {"Razoza", true}};
    int homes = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.folder) + (c.pipe ? " (pipe)" : " (file)"));
        // Each launch's events reach the measurement back end, carrying the identity.
        auto launch = Launch::of({"wait 12", "background", "wait 80"});
        launch.home = backend.folder() + "/iid-folder-" + std::to_string(++homes);
        const std::string where = *launch.home + "/Library/Application Support/" + c.folder;
        backend.server().clearRequests();
        const auto first = run(launch);
        ASSERT_EQ(first.status, 0) << first.err;
        const auto identities = uploadedInstanceIdentities(backend);
        ASSERT_EQ(identities.size(), 1u) << first.err;
        ASSERT_EQ(identities.begin()->size(), 11u) << *identities.begin();

        std::filesystem::remove_all(where);
        if (c.pipe)
            ASSERT_EQ(::mkfifo(where.c_str(), 0600), 0);
        else
            writeFile(where, "not a folder");
        backend.server().clearRequests();
        const auto second = run(launch);
        ASSERT_EQ(second.status, 0) << second.err;
        EXPECT_EQ(uploadedInstanceIdentities(backend), identities) << second.err;
        // Whichever client meets it first (the core keeps files below "Razoza" too) names it, once.
        EXPECT_EQ(occurrences(second.err,
                              ": " + where + " is a " + (c.pipe ? "pipe, socket or device" : "file") +
                                  ", not a folder; set aside as " + where + ".damaged, making the folder"),
                  1u)
            << second.err;
        EXPECT_LE(occurrences(second.err, "[Vedudodu/InstanceID]: "), 1u) << second.err;

        backend.server().clearRequests();
        const auto third = run(launch);
        ASSERT_EQ(third.status, 0) << third.err;
        EXPECT_EQ(uploadedInstanceIdentities(backend), identities) << third.err;
        EXPECT_EQ(third.err.find("[Vedudodu/InstanceID]: "), std::string::npos) << third.err;
    }
}

// The check-in item of the keychain at `keychain`: "<device ID>|<secret>", or empty without one.
std::string storedCheckinCredentials(const std::string& keychain) {
    const auto bytes = plat::readData(keychain);
    if (!bytes)
        return {};
    const auto list = plat::PropertyListSerialization::propertyList(std::span<const uint8_t>(*bytes));
    if (!list || !list->value.isArray())
        return {};
    for (const auto& element : list->value.asArray()) {
        const auto& item = element.asDictionary();
        const auto* service = item.find(plat::kSecAttrService);
        const auto* data = item.find(plat::kSecValueData);
        if (service && service->stringValue() == "com.razoza.iid.checkin" && data && data->isData())
            return std::string(data->asData().begin(), data->asData().end());
    }
    return {};
}

// The keychain's check-in credentials cannot be read while a launch loads them (the keychain file fails with
// EIO just then, and opens for everything else): that launch neither checks in as a new device nor changes
// the stored credentials, and the next launch checks in with them. Before, it checked in without credentials,
// and the new device's took the place of the stored ones. A default token that an earlier build cached (one
// with a messaging client) and that has gone stale is what makes each launch fetch it again, checking in
// first.
TEST_F(PortalApp, ACheckinThatCannotBeReadAtTheLoadCostsNoDeviceAndNoCredentials) {
    const auto iid = devserver::installInstanceIdRoutes(backend.server());
    const std::string keychain = home() + ".device/keychain.plist";
    const plat::Dictionary record{{"authorized_entity", plat::Value("123456789012")},
                                  {"scope", plat::Value("*")},
                                  {"token", plat::Value("cached-by-an-earlier-build")}};
    const auto archive = plat::PropertyListSerialization::data(
        plat::Value(record), plat::PropertyListSerialization::Format::Binary);
    ASSERT_TRUE(archive);
    const plat::Dictionary item{{plat::kSecClass, plat::Value(plat::kSecClassGenericPassword)},
                                {plat::kSecAttrGeneric, plat::Value("com.razoza.iid-tokens")},
                                {plat::kSecAttrService, plat::Value("123456789012:*")},
                                {plat::kSecAttrAccount, plat::Value("test.example.portal")},
                                {plat::kSecValueData, plat::Value(*archive)}};
    // Put beside what an installed app's launch left in the keychain (on a first launch the client takes
    // records it finds for leftovers of an earlier installation, and drops them).
    const auto installed = run(Launch::of({"quit"}));
    ASSERT_EQ(installed.status, 0) << installed.err;
    const auto stored = plat::readData(keychain);
    ASSERT_TRUE(stored);
    auto items =
        plat::PropertyListSerialization::propertyList(std::span<const uint8_t>(*stored))->value.asArray();
    items.emplace_back(item);
    const auto seeded = plat::PropertyListSerialization::data(
        plat::Value(items), plat::PropertyListSerialization::Format::Binary);
    ASSERT_TRUE(seeded);
    writeFile(keychain, std::string(seeded->begin(), seeded->end()));
    const std::string shimLog = backend.folder() + "/open-failures.txt";
    const auto launchOnDay = [&](int day, bool checkinUnreadable) {
        auto launch =
            Launch::of({"wait 1", "quit"}).withEnv("PORTAL_APP_CLOCK_OFFSET", std::to_string(day * 86400));
        launch.extraArgs = {"--", "-DAVDebugEnabled", "-DAVLoggerForceSTDERR"};
        if (checkinUnreadable) {
            launch = std::move(launch)
                         .withEnv("LD_PRELOAD", PORTAL_OPEN_FAIL_SHIM)
                         .withEnv("PORTAL_TEST_FAIL_OPEN_PATH", keychain)
                         .withEnv("PORTAL_TEST_FAIL_OPEN_WITHIN", "cachedCheckinPreferences")
                         .withEnv("PORTAL_TEST_FAIL_OPEN_LOG", shimLog);
        }
        backend.server().clearRequests();
        return run(launch);
    };
    const auto checkins = [&] {
        std::vector<nlohmann::json> sent;
        for (const auto& r : backend.requestsTo(devserver::kInstanceIdHost))
            if (r.path == "/checkin")
                sent.push_back(nlohmann::json::parse(r.body));
        return sent;
    };

    const auto first = launchOnDay(0, false);
    ASSERT_EQ(first.status, 0) << first.err;
    ASSERT_EQ(checkins().size(), 1u) << first.err;
    ASSERT_EQ(iid->devices().size(), 1u);
    const auto device = iid->devices()[0];
    const std::string credentials = std::to_string(device.id) + "|" + std::to_string(device.securityToken);
    ASSERT_EQ(storedCheckinCredentials(keychain), credentials);

    // A week and a day on, the cached token is stale again: the launch fetches it, and its check-in cannot be
    // read.
    const auto second = launchOnDay(8, true);
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_NE(contentsOf(shimLog).find("failed an open of " + keychain), std::string::npos)
        << "the launch met the fault\n"
        << second.err;
    EXPECT_TRUE(checkins().empty()) << second.err;
    EXPECT_EQ(iid->devices().size(), 1u) << second.err;
    EXPECT_EQ(storedCheckinCredentials(keychain), credentials) << second.err;

    // The next launch, a week later again, registers with the stored credentials (its first look at the
    // check-in takes it as valid, whatever its age, and notes the locale), and the one after checks in with
    // them.
    const auto registeredWith = [&] {
        std::vector<std::string> authorizations;
        for (const auto& r : backend.requestsTo(devserver::kInstanceIdHost))
            if (r.path == "/iid/register")
                authorizations.push_back(r.header("authorization"));
        return authorizations;
    };
    const std::string login =
        "AidLogin " + std::to_string(device.id) + ":" + std::to_string(device.securityToken);
    for (const int day : {16, 24}) {
        SCOPED_TRACE("day " + std::to_string(day));
        const auto later = launchOnDay(day, false);
        ASSERT_EQ(later.status, 0) << later.err;
        const auto sent = checkins();
        if (day == 24) {
            ASSERT_EQ(sent.size(), 1u) << later.err;
        }
        for (const auto& checkin : sent) {
            EXPECT_EQ(checkin["id"], device.id);
            EXPECT_EQ(checkin["security_token"], device.securityToken);
        }
        EXPECT_EQ(registeredWith(), std::vector<std::string>{login}) << later.err;
        EXPECT_EQ(iid->devices().size(), 1u);
        EXPECT_EQ(storedCheckinCredentials(keychain), credentials);
    }
}

// The kit host's install ID damaged inside a defaults file that still reads (emptied, or megabytes of text): the
// next launch takes it from the copy of the last good write and says so, so the install stays the same one
// (the same ID in every request, no second install event); the launch after says nothing.
TEST_F(PortalApp, ADamagedInstallIDComesBackFromTheLastGoodCopyOfTheKitDefaults) {
    for (const std::string& damaged : {std::string(), std::string(1000, 'x') + "\r\n"}) {
        SCOPED_TRACE(damaged.size());
        auto launch = Launch::of({"wait 5", "quit"});
        launch.extraArgs = {"--", "-DAVDebugEnabled"};
        launch.home = backend.folder() + "/install-" + std::to_string(damaged.size());
        const std::string defaults = *launch.home + "/Library/Application Support/com.vuzidorazav/VZRUserDefaults.plist";
        backend.server().clearRequests();
        const auto first = run(launch);
        ASSERT_EQ(first.status, 0) << first.err;
        const auto firstIDs = kitInstallIdentifiers(backend);
        ASSERT_FALSE(firstIDs.empty()) << first.err;
        // An event reaches the back end in its own launch or a later one: the install events of all three.
        size_t installEvents = 0;
        const auto countInstallEvents = [&] {
            for (const auto& upload : kitEventUploads(backend))
                installEvents += static_cast<size_t>(std::count(upload.begin(), upload.end(), "app_installed"));
        };
        countInstallEvents();

        const auto bytes = plat::readData(defaults);
        ASSERT_TRUE(bytes);
        auto values = plat::PropertyListSerialization::dictionary(std::span<const uint8_t>(*bytes)).value();
        ASSERT_TRUE(values.find("com.vuzidorazav.iuuid"));
        values.set("com.vuzidorazav.iuuid", plat::Value(damaged));
        const auto written =
            plat::PropertyListSerialization::data(plat::Value(values), plat::PropertyListSerialization::Format::XML);
        writeFile(defaults, std::string(written->begin(), written->end()));

        for (int next = 0; next < 2; ++next) {
            SCOPED_TRACE(next);
            backend.server().clearRequests();
            const auto later = run(launch);
            ASSERT_EQ(later.status, 0) << later.err;
            const auto ids = kitInstallIdentifiers(backend);
            ASSERT_FALSE(ids.empty()) << later.err;
            EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()), std::set<std::string>{firstIDs.front()});
            EXPECT_EQ(occurrences(later.err, "[Zuvadu] the install ID stored in " + defaults + " is damaged ("),
                      next == 0 ? 1u : 0u)
                << later.err;
            if (next == 0) {
                EXPECT_NE(later.err.find("; restored from " + defaults + ".previous\n"), std::string::npos) << later.err;
            }
            countInstallEvents();
        }
        EXPECT_LE(installEvents, 1u) << "one install";
    }
}

// The install IDs the event kit's uploads carried in their metadata, in order.
std::vector<std::string> kitEventInstallIdentifiers(Backend& backend) {
    std::vector<std::string> ids;
    for (const auto& request : backend.requestsTo(devserver::kEventsHost)) {
        if (request.method != "POST" || request.path != devserver::kEventsPath)
            continue;
        for (const auto& record : devserver::EventService::decode(request).records) {
            if (record.name != "metadata")
                continue;
            const auto json = plat::JSONSerialization::jsonObject(std::span<const uint8_t>(
                reinterpret_cast<const uint8_t*>(record.json.data()), record.json.size()));
            const auto* id = json ? json->find("install_id") : nullptr;
            ids.push_back(id && id->isString() ? id->asString() : "(none)");
        }
    }
    return ids;
}

// The kit host's defaults cannot be read at a launch (mode 000, the app without the capabilities that
// override it): the file itself, with the copy of its last good write gone, or that copy where it stands in
// for a file found damaged. That launch says so once and sends nothing under another install ID: no settings
// download, no install event. The launch after, with the file readable again, goes on under
// the first launch's ID, and no back end saw a second install. Before, that launch made a new ID and sent its
// requests as a first install.
TEST_F(PortalApp, AKitDefaultsFileThatCannotBeReadCostsNoInstallID) {
    if (!plat::test::programsStartedFromHereObeyFileModes())
        GTEST_SKIP() << "the capabilities that override file modes cannot be dropped here";
    const struct {
        const char* name;
        bool copy; // the copy cannot be read, the file is damaged; else the file cannot be read, the copy is
                   // gone
    } cases[] = {{"the file, its copy gone", false}, {"the copy, the file damaged", true}};
    int homes = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto launch = Launch::of({"wait 5", "background", "wait 60", "foreground", "wait 5", "quit"});
        launch.extraArgs = {"--", "-DAVDebugEnabled"};
        launch.home = backend.folder() + "/kit-defaults-" + std::to_string(++homes);
        const std::string defaults =
            *launch.home + "/Library/Application Support/com.vuzidorazav/VZRUserDefaults.plist";
        const std::string unread = c.copy ? defaults + ".previous" : defaults;
        // What the events service received in every launch: the install events, and the install IDs their
        // metadata carried. An event may reach it in its own launch or a later one.
        size_t installEvents = 0;
        std::set<std::string> eventInstallIDs;
        const auto collectEvents = [&] {
            for (const auto& upload : kitEventUploads(backend))
                installEvents +=
                    static_cast<size_t>(std::count(upload.begin(), upload.end(), "app_installed"));
            for (const auto& id : kitEventInstallIdentifiers(backend))
                eventInstallIDs.insert(id);
        };
        backend.server().clearRequests();
        const auto first = run(launch);
        ASSERT_EQ(first.status, 0) << first.err;
        const auto firstIDs = kitInstallIdentifiers(backend);
        ASSERT_FALSE(firstIDs.empty()) << first.err;
        collectEvents();

        if (c.copy)
            writeFile(defaults, "<plist");
        else
            std::filesystem::remove(defaults + ".previous");
        backend.server().clearRequests();
        const auto second = [&] {
            plat::test::ModeFor unreadable(unread, 0);
            EXPECT_TRUE(unreadable);
            return run(launch);
        }();
        ASSERT_EQ(second.status, 0) << second.err;
        EXPECT_EQ(kitHostRequests(backend), std::vector<std::string>{}) << second.err;
        // Packages an earlier launch made carry the install ID they were made under and may go; nothing of
        // this launch goes under another.
        collectEvents();
        EXPECT_EQ(occurrences(second.err, "[Zuvadu:UserDefaults]: " + unread + " cannot be read ("), 1u)
            << second.err;
        EXPECT_EQ(occurrences(second.err, "[Zuvadu] the install ID in " + unread +
                                              " cannot be read now; the kits record, and send once it can\n"),
                  1u)
            << second.err;

        backend.server().clearRequests();
        const auto third = run(launch);
        ASSERT_EQ(third.status, 0) << third.err;
        const auto thirdIDs = kitInstallIdentifiers(backend);
        ASSERT_FALSE(thirdIDs.empty()) << third.err;
        EXPECT_EQ(std::set<std::string>(thirdIDs.begin(), thirdIDs.end()),
                  std::set<std::string>{firstIDs.front()});
        collectEvents();
        EXPECT_LE(installEvents, 1u) << "one install";
        EXPECT_LE(eventInstallIDs.size(), 1u) << third.err;
        if (!eventInstallIDs.empty()) {
            EXPECT_EQ(*eventInstallIDs.begin(), firstIDs.front());
        }
    }
}

// A launch whose kit-host defaults cannot be read (mode 000, the copy of their last good write gone) still
// records a crash from its start; a launch that still cannot read them sends nothing, for the report would go
// without its install ID; the first launch that reads them sends the report once, whole, its metadata under
// the install ID the first launch made, and no launch after sends it again. Before, that launch held the
// crash reporter's start with the rest, and its crash was never recorded.
TEST_F(PortalApp, ACrashWhileTheKitDefaultsCannotBeReadIsReportedOnceTheyReadAgain) {
    if (!plat::test::programsStartedFromHereObeyFileModes())
        GTEST_SKIP() << "the capabilities that override file modes cannot be dropped here";
    const auto reports = devserver::installCrashReportRoutes(backend.server());
    const std::string defaults = kitDefaultsFile();
    std::vector<std::string> ids;
    ASSERT_NO_FATAL_FAILURE(ids = firstLaunchWithoutALastGoodKitDefaultsCopy());

    std::string crashed;
    {
        plat::test::ModeFor unreadable(defaults, 0);
        ASSERT_TRUE(unreadable);
        auto crashing = Launch::of({"state", "crash segv"});
        crashing.extraArgs = {"--", "-DAVDebugEnabled"};
        const auto held = run(crashing);
        EXPECT_NE(held.status, 0) << held.err;
        EXPECT_NE(held.err.find("[Zuvadu] the install ID in " + defaults +
                                " cannot be read now; the kits record, and send once it can\n"),
                  std::string::npos)
            << held.err;
        const auto recorded = crashedReportFolders();
        ASSERT_EQ(recorded.size(), 1u) << held.err;
        crashed = recorded[0];

        const auto stillHeld = run(quitAtOnce());
        ASSERT_EQ(stillHeld.status, 0) << stillHeld.err;
        EXPECT_TRUE(reports->reports().empty()) << stillHeld.err;
        EXPECT_EQ(crashedReportFolders(), std::vector<std::string>{crashed})
            << "kept for a launch that knows the ID";
    }

    const auto readsAgain = run(quitAtOnce());
    ASSERT_EQ(readsAgain.status, 0) << readsAgain.err;
    ASSERT_EQ(reports->reports().size(), 1u) << readsAgain.err;
    const auto report = reports->reports()[0];
    EXPECT_EQ(report.status, 200);
    EXPECT_EQ(report.reportId, crashed);
    ASSERT_TRUE(report.part("signal.vzrrecord"));
    EXPECT_NE(report.part("signal.vzrrecord")->bytes.find("\"name\":\"SIGSEGV\""), std::string::npos);
    ASSERT_TRUE(report.part("metadata.vzrrecord"));
    EXPECT_NE(report.part("metadata.vzrrecord")->bytes.find("\"install_id\":\"" + ids.front() + "\""),
              std::string::npos)
        << report.part("metadata.vzrrecord")->bytes;

    const auto after = run(quitAtOnce());
    ASSERT_EQ(after.status, 0) << after.err;
    EXPECT_EQ(reports->reports().size(), 1u) << "sent once" << after.err;
}

// The events a launch logs while its kit-host defaults cannot be read (mode 000, the copy of their last good
// write gone) are recorded and kept on disk, naming no install ID, and the launch that reads the defaults
// again sends them, under the install ID the first launch made and with the held launch's session; the held
// launch's crash reaches the events service as that launch's crash, under its session. No event ever goes
// out naming no install ID or another one. Before, the held launch did not start the event kit: its events
// were dropped, and its crash went out with the session of the launch before it.
TEST_F(PortalApp, EventsWhileTheKitDefaultsCannotBeReadAreSentOnceTheyReadAgain) {
    if (!plat::test::programsStartedFromHereObeyFileModes())
        GTEST_SKIP() << "the capabilities that override file modes cannot be dropped here";
    const std::string defaults = kitDefaultsFile();
    std::vector<std::string> ids;
    ASSERT_NO_FATAL_FAILURE(ids = firstLaunchWithoutALastGoodKitDefaultsCopy());

    // Each record the events service received, with the metadata line of its upload.
    struct Sent {
        std::string name;
        nlohmann::json payload;
        nlohmann::json metadata;
    };
    const auto sentEvents = [&] {
        std::vector<Sent> sent;
        for (const auto& request : backend.requestsTo(devserver::kEventsHost)) {
            if (request.method != "POST" || request.path != devserver::kEventsPath)
                continue;
            const auto upload = devserver::EventService::decode(request);
            EXPECT_TRUE(upload.decoded);
            nlohmann::json metadata;
            for (const auto& record : upload.records) {
                EXPECT_TRUE(record.lengthMatches) << record.name;
                const auto payload = nlohmann::json::parse(record.json, nullptr, false);
                EXPECT_FALSE(payload.is_discarded()) << record.json;
                if (record.name == "metadata")
                    metadata = payload;
                else
                    sent.push_back({record.name, payload, metadata});
            }
        }
        return sent;
    };

    std::string held;
    {
        plat::test::ModeFor unreadable(defaults, 0);
        ASSERT_TRUE(unreadable);
        backend.server().clearRequests();
        auto crashing = Launch::of({"background", "foreground", "state", "crash segv"});
        crashing.extraArgs = {"--", "-DAVDebugEnabled"};
        const auto run1 = run(crashing);
        EXPECT_NE(run1.status, 0) << run1.err;
        // The crash report's folder is named by the launch's execution identifier, its session.
        const auto reports = crashedReportFolders();
        ASSERT_EQ(reports.size(), 1u) << run1.err;
        held = reports[0];
        for (const auto& event : sentEvents())
            EXPECT_NE(event.metadata.value("session_id", ""), held) << "sent while held: " << event.name;
    }

    backend.server().clearRequests();
    const auto readsAgain = run(quitAtOnce());
    ASSERT_EQ(readsAgain.status, 0) << readsAgain.err;
    const auto sent = sentEvents();
    std::map<std::string, std::vector<std::string>> namesOfSession;
    std::set<std::string> eventIds;
    for (const auto& event : sent) {
        EXPECT_EQ(event.metadata.value("install_id", "none"), ids.front())
            << event.name << " " << event.metadata;
        namesOfSession[event.metadata.value("session_id", "")].push_back(event.name);
        EXPECT_TRUE(eventIds.insert(event.payload.value("eventId", "")).second)
            << "sent twice: " << event.payload;
    }
    std::string described;
    for (const auto& [session, names] : namesOfSession) {
        described += session + ":";
        for (const auto& name : names)
            described += " " + name;
        described += "\n";
    }
    const auto& ofHeld = namesOfSession[held];
    for (const char* name :
         {"app_launched", "app_entered_background", "app_entered_foreground", "app_crashed"})
        EXPECT_EQ(std::count(ofHeld.begin(), ofHeld.end(), name), 1) << name << "\n"
                                                                     << described << readsAgain.err;
    for (const auto& event : sent) {
        if (event.name == "app_crashed") {
            EXPECT_EQ(event.metadata.value("session_id", ""), held) << event.metadata;
            EXPECT_EQ(event.payload.value("crash_state", ""), "unknown");
        }
    }
}

// The app's preferences file, where the push client keeps its player, replaced by a folder between launches:
// the launch that meets it sets it aside with one line and makes a new player, and the launch after keeps
// that player instead of making one more at every launch.
TEST_F(PortalApp, APreferencesFileReplacedByAFolderCostsOnePlayerNotOnePerLaunch) {
    const auto push = devserver::installPushRoutes(backend.server());
    const std::string preferences = home() + "/Library/Preferences/test.example.portal.plist";
    const auto launch = Launch::of({"wait 5"});
    const auto first = run(launch);
    ASSERT_EQ(first.status, 0) << first.err;
    ASSERT_EQ(push->playerIds().size(), 1u) << first.err;

    std::filesystem::remove(preferences);
    std::filesystem::create_directories(preferences + "/inner");
    const auto second = run(launch);
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(occurrences(second.err,
                          preferences + " is a folder, not a file; set aside as " + preferences + ".damaged"),
              1u)
        << second.err;
    EXPECT_EQ(push->playerIds().size(), 2u) << "the player was lost with the file\n" << second.err;

    const auto third = run(launch);
    ASSERT_EQ(third.status, 0) << third.err;
    EXPECT_EQ(push->playerIds().size(), 2u) << "the third launch keeps the second's player\n" << third.err;
    EXPECT_EQ(third.err.find(preferences), std::string::npos) << third.err;
}

// What the push service heard of the device at each request: the token and the vendor identifier its body
// carries ("-" when it carries none).
std::vector<std::pair<std::string, std::string>> pushIdentities(Backend& backend, size_t from = 0) {
    static const std::regex identifier("\"identifier\"\\s*:\\s*\"([^\"]*)\"");
    static const std::regex vendor("\"ad_id\"\\s*:\\s*\"([^\"]*)\"");
    std::vector<std::pair<std::string, std::string>> seen;
    const auto requests = backend.requestsTo(devserver::kPushHost);
    for (size_t i = from; i < requests.size(); ++i) {
        std::smatch token, ad;
        const bool hasToken = std::regex_search(requests[i].body, token, identifier);
        const bool hasVendor = std::regex_search(requests[i].body, ad, vendor);
        if (hasToken || hasVendor)
            seen.emplace_back(hasToken ? token[1].str() : "-", hasVendor ? ad[1].str() : "-");
    }
    return seen;
}

// A launch that cannot read the user's answer: it shows no prompt, and the push service hears no notification
// types from it (the requests from `mark` on).
void expectNotAskedNorSent(Backend& backend, size_t mark, const AppRun& launch) {
    EXPECT_EQ(launch.err.find("permission prompt shown"), std::string::npos) << launch.err;
    const auto requests = backend.requestsTo(devserver::kPushHost);
    for (size_t i = mark; i < requests.size(); ++i)
        EXPECT_EQ(requests[i].body.find("notification_types"), std::string::npos)
            << requests[i].method << " " << requests[i].path << " " << requests[i].body << "\n"
            << launch.err;
}

// The device's identity and the user's answer kept in files it cannot read for one launch (mode 000, the
// override capabilities dropped): that launch says so once and makes none of them anew, so the push service
// hears no other token or vendor identifier; it asks the user nothing (the answer stands, though it cannot be
// read), and the push service hears no notification types from it. The launch after has everything as before,
// asks nothing again and sends nothing new. Before, the launch that could not read the answer asked again,
// and the push service heard "asked, not answered" (-19), then the answer given again.
TEST_F(PortalApp, DeviceStateThatCannotBeReadForALaunchChangesNoIdentityAndAsksNothingAgain) {
    if (!plat::test::programsStartedFromHereObeyFileModes())
        GTEST_SKIP() << "the override capabilities cannot be dropped here";
    const auto push = devserver::installPushRoutes(backend.server());
    const struct {
        const char* name;
        const char* file; // below the home's folder
    } cases[] = {
        {"vendor identifier", ".device/identifierForVendor"},
        {"device token", ".device/PushRegistrar/deviceToken"},
        {"installation", "/Library/.installation"},
        {"notification permission", ".device/notificationPermission.json"},
    };
    int homes = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto launch = Launch::of({"wait 5"});
        launch.home = backend.folder() + "/device-" + std::to_string(++homes);
        const std::string path = *launch.home + c.file;
        const std::vector<std::string> kept = {
            *launch.home + ".device/identifierForVendor", *launch.home + ".device/PushRegistrar/deviceToken",
            *launch.home + "/Library/.installation", *launch.home + ".device/notificationPermission.json"};
        const size_t players = push->playerIds().size();
        const size_t before = backend.requestsTo(devserver::kPushHost).size();
        const auto first = run(launch);
        ASSERT_EQ(first.status, 0) << first.err;
        const auto firstSeen = pushIdentities(backend, before);
        ASSERT_FALSE(firstSeen.empty()) << first.err;
        const auto identity = firstSeen.back();
        ASSERT_NE(identity.first, "-") << first.err;
        ASSERT_NE(identity.second, "-") << first.err;
        std::map<std::string, std::string> bytes;
        for (const auto& k : kept)
            bytes[k] = contentsOf(k);

        size_t mark = backend.requestsTo(devserver::kPushHost).size();
        {
            plat::test::ModeFor unreadable(path, 0);
            ASSERT_TRUE(unreadable);
            const auto second = run(launch);
            ASSERT_EQ(second.status, 0) << second.err;
            EXPECT_EQ(occurrences(second.err, path), 1u) << second.err;
            EXPECT_NE(second.err.find(path + " cannot be read (Permission denied); kept as it is\n"),
                      std::string::npos)
                << second.err;
            for (const auto& [token, vendor] : pushIdentities(backend, mark)) {
                EXPECT_TRUE(token == identity.first || token == "-") << token;
                EXPECT_TRUE(vendor == identity.second || vendor == "-") << vendor;
            }
            expectNotAskedNorSent(backend, mark, second);
        }
        for (const auto& k : kept) {
            EXPECT_EQ(contentsOf(k), bytes[k]) << k;
            EXPECT_FALSE(std::filesystem::exists(k + ".damaged")) << k;
        }

        mark = backend.requestsTo(devserver::kPushHost).size();
        const auto third = run(launch);
        ASSERT_EQ(third.status, 0) << third.err;
        EXPECT_EQ(third.err.find(path), std::string::npos) << third.err;
        EXPECT_EQ(third.err.find("permission prompt shown"), std::string::npos) << third.err;
        for (const auto& seen : pushIdentities(backend, mark))
            EXPECT_EQ(seen, identity);
        const auto requests = backend.requestsTo(devserver::kPushHost);
        for (size_t i = mark; i < requests.size(); ++i)
            EXPECT_NE(requests[i].method, "PUT") << requests[i].path << " " << requests[i].body << "\n"
                                                 << third.err;
        EXPECT_EQ(push->playerIds().size(), players + 1) << "one player for the home";
    }
}

// The user's answer to the notification prompt that the device cannot read for one launch (mode 000), on the
// current OS and on OS 8-9, where the app's user-notification settings carry it: that launch asks nothing,
// the push service hears no notification types from it, and the permission the push client keeps in the app's
// preferences (what it was asked and answered, what its observers were last told) stays as it is. The launch
// after reads the answer again, asks nothing and has no change to send. Before, on OS 8-9 the launch that
// could not read the answer showed the prompt again, and the push service heard that no types were allowed
// (0) and then the answer anew.
TEST_F(PortalApp, APermissionThatCannotBeReadForALaunchIsNeitherAskedNorSentOnEitherOS) {
    if (!plat::test::programsStartedFromHereObeyFileModes())
        GTEST_SKIP() << "the override capabilities cannot be dropped here";
    const auto push = devserver::installPushRoutes(backend.server());
    // The push client's permission keys in the app's preferences file, with their values (what its observers
    // were last told ends in "_LAST"; the time the app last closed changes at every launch).
    const auto permissionKept = [](const std::string& folder) {
        const auto bytes = plat::readData(folder + "/Library/Preferences/test.example.portal.plist");
        std::map<std::string, std::string> kept;
        if (!bytes)
            return kept;
        const auto values = plat::PropertyListSerialization::dictionary(*bytes);
        if (!values.ok())
            return kept;
        for (const auto& [key, value] : *values)
            if (key.find("NOTIFICATION") != std::string::npos || key.ends_with("_LAST") ||
                key.find("PERMISSION") != std::string::npos || key.find("PROVISIONAL") != std::string::npos)
                kept[key] = value.description();
        return kept;
    };
    for (const std::string os : {"12.4", "9.3"}) {
        SCOPED_TRACE(os);
        const std::string folder = backend.folder() + "/permission-" + os;
        const std::string permission = folder + ".device/notificationPermission.json";
        const auto launch =
            Launch::of({"wait 5", "background", "wait 2", "foreground", "wait 3"}).os(os).inHome(folder);
        const auto first = run(launch);
        ASSERT_EQ(first.status, 0) << first.err;
        ASSERT_NE(first.err.find("permission prompt shown"), std::string::npos) << first.err;
        ASSERT_NE(first.out.find(kPermissionLine + "true\n"), std::string::npos) << first.out;
        const std::string answer = contentsOf(permission);
        const auto kept = permissionKept(folder);
        ASSERT_FALSE(kept.empty());

        size_t mark = backend.requestsTo(devserver::kPushHost).size();
        {
            plat::test::ModeFor unreadable(permission, 0);
            ASSERT_TRUE(unreadable);
            const auto second = run(launch);
            ASSERT_EQ(second.status, 0) << second.err;
            EXPECT_NE(second.err.find(permission + " cannot be read (Permission denied); kept as it is\n"),
                      std::string::npos)
                << second.err;
            expectNotAskedNorSent(backend, mark, second);
        }
        EXPECT_EQ(contentsOf(permission), answer);
        EXPECT_EQ(permissionKept(folder), kept);

        mark = backend.requestsTo(devserver::kPushHost).size();
        const auto third = run(launch);
        ASSERT_EQ(third.status, 0) << third.err;
        EXPECT_EQ(third.err.find("permission prompt shown"), std::string::npos) << third.err;
        const auto requests = backend.requestsTo(devserver::kPushHost);
        for (size_t i = mark; i < requests.size(); ++i)
            EXPECT_NE(requests[i].method, "PUT") << requests[i].path << " " << requests[i].body << "\n"
                                                 << third.err;
        EXPECT_EQ(permissionKept(folder), kept);
        EXPECT_EQ(push->playerIds().size(), os == "12.4" ? 1u : 2u) << "one player for each home";
    }
}

// A file where the folder of the device's token belongs: the launch that meets it sets it aside with one
// line and registers the token it then keeps, and the launch after sends no other one.
TEST_F(PortalApp, AFileWhereTheDeviceTokensFolderBelongsCostsOneTokenNotOnePerLaunch) {
    const auto push = devserver::installPushRoutes(backend.server());
    const std::string folder = home() + ".device/PushRegistrar";
    const auto launch = Launch::of({"wait 5"});
    const auto first = run(launch);
    ASSERT_EQ(first.status, 0) << first.err;

    std::filesystem::remove_all(folder);
    writeFile(folder, "in the way");
    size_t mark = backend.requestsTo(devserver::kPushHost).size();
    const auto second = run(launch);
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(
        occurrences(second.err, folder + " is a file, not a folder; set aside as " + folder + ".damaged"), 1u)
        << second.err;
    std::set<std::string> tokens;
    for (const auto& seen : pushIdentities(backend, mark))
        tokens.insert(seen.first);
    ASSERT_EQ(tokens.size(), 1u) << second.err;

    for (int later = 0; later < 2; ++later) {
        mark = backend.requestsTo(devserver::kPushHost).size();
        const auto next = run(launch);
        ASSERT_EQ(next.status, 0) << next.err;
        EXPECT_EQ(next.err.find(folder), std::string::npos) << next.err;
        for (const auto& seen : pushIdentities(backend, mark))
            EXPECT_EQ(seen.first, *tokens.begin());
        const auto requests = backend.requestsTo(devserver::kPushHost);
        for (size_t i = mark; i < requests.size(); ++i)
            EXPECT_NE(requests[i].method, "PUT") << requests[i].path << " " << requests[i].body;
    }
    EXPECT_EQ(push->playerIds().size(), 1u);
}

// The user opted out of data collection, and at the next launch the app's preferences cannot be read (mode
// 000, the override capabilities dropped): the refusal that cannot be read is no consent, so that launch
// sends no report and no measurement upload, and the file stays as it is, the refusal in it for the launch
// after.
TEST_F(PortalApp, AnOptOutThatCannotBeReadForALaunchStillSendsNothing) {
    if (!plat::test::programsStartedFromHereObeyFileModes())
        GTEST_SKIP() << "the override capabilities cannot be dropped here";
    const auto logs = devserver::installLogRoutes(backend.server());
    const std::string preferences = home() + "/Library/Preferences/test.example.portal.plist";
    const auto optOut = plat::PropertyListSerialization::data(
        plat::Value(plat::Dictionary{
            {"/razoza/vedudodu/global_data_collection_enabled:__DAVAPP_DEFAULT", plat::Value(false)},
            {"/razoza/measurement/measurement_enabled_state", plat::Value(2)}}),
        plat::PropertyListSerialization::Format::Binary);
    ASSERT_TRUE(optOut);
    writeFile(preferences, std::string(optOut->begin(), optOut->end()));
    // Long enough for the first open's upload and the report, as a first launch that collects sends them.
    const auto launch = Launch::of({"wait 16", "wait 1", "wait 60", "background", "wait 80"});
    const auto sent = [&] {
        return devserver::measurementUploads(backend.server()).size() + logs->received().size();
    };

    const auto first = run(launch);
    ASSERT_EQ(first.status, 0) << first.err;
    ASSERT_EQ(sent(), 0u) << "the opt-out holds while it can be read\n" << first.err;
    const std::string stored = contentsOf(preferences);
    struct stat before {};
    ASSERT_EQ(::stat(preferences.c_str(), &before), 0);
    {
        plat::test::ModeFor unreadable(preferences, 0);
        ASSERT_TRUE(unreadable);
        const auto second = run(launch);
        ASSERT_EQ(second.status, 0) << second.err;
        EXPECT_EQ(sent(), 0u) << second.err;
        EXPECT_NE(second.err.find(preferences + " cannot be read (Permission denied)"), std::string::npos)
            << second.err;
        EXPECT_NE(second.err.find("data collection stays off for this launch"), std::string::npos)
            << second.err;
    }
    struct stat after {};
    ASSERT_EQ(::stat(preferences.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "the file was replaced";
    EXPECT_EQ(contentsOf(preferences), stored);

    const auto third = run(launch);
    ASSERT_EQ(third.status, 0) << third.err;
    EXPECT_EQ(sent(), 0u) << third.err;
    const std::string now = contentsOf(preferences);
    const auto values = plat::PropertyListSerialization::dictionary(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(now.data()), now.size()));
    ASSERT_TRUE(values) << third.err;
    const plat::Value* optedOut =
        values->find("/razoza/vedudodu/global_data_collection_enabled:__DAVAPP_DEFAULT");
    const plat::Value* state = values->find("/razoza/measurement/measurement_enabled_state");
    ASSERT_TRUE(optedOut && state) << now;
    EXPECT_FALSE(optedOut->boolValue());
    EXPECT_EQ(state->integerValue(), 2);
}

// A file in the place of one of the home's own folders would stop every launch at the boot: the launch sets
// it aside with one line naming it, makes the folder and shows the portal, and the launch after says nothing.
TEST_F(PortalApp, AFileWhereOneOfTheHomesFoldersBelongsIsSetAsideAndTheLaunchGoesOn) {
    const auto launch = Launch::of({"quit"});
    const auto first = run(launch);
    ASSERT_EQ(first.status, 0) << first.err;
    // The library with everything in it, then every other folder at once.
    const std::vector<std::vector<std::string>> rounds = {
        {"/Library"},
        {"/Library/Preferences", "/Library/Caches", "/Library/Application Support", "/Library/Cookies",
         "/Documents", "/tmp"},
    };
    for (const auto& folders : rounds) {
        SCOPED_TRACE(folders.front());
        for (const auto& folder : folders) {
            std::filesystem::remove_all(home() + folder);
            writeFile(home() + folder, "in the way");
        }
        const auto r = run(launch);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("web page loaded (200): " + kLoginURL), std::string::npos) << r.err;
        for (const auto& folder : folders) {
            const std::string path = home() + folder;
            EXPECT_EQ(occurrences(r.err, "[device] app home: " + path +
                                             " is a file, not a folder; set aside as " + path +
                                             ".damaged, making the folder\n"),
                      1u)
                << r.err;
            EXPECT_TRUE(std::filesystem::is_directory(path)) << path;
            EXPECT_EQ(contentsOf(path + ".damaged"), "in the way");
        }
        const auto next = run(launch);
        ASSERT_EQ(next.status, 0) << next.err;
        EXPECT_EQ(next.err.find("[device] app home: "), std::string::npos) << next.err;
    }
}

// A copy of the demo bundle with its Info.plist replaced, or its identifier changed.
std::string bundleWithInfo(const std::string& folder, const std::string& name, const std::string& info) {
    const std::string bundle = folder + "/" + name;
    std::filesystem::copy(PORTAL_DEMO_BUNDLE_DIR, bundle, std::filesystem::copy_options::recursive);
    writeFile(bundle + "/Info.plist", info);
    return bundle;
}

std::string demoInfoWithIdentifier(const std::string& identifier) {
    std::ifstream in(std::string(PORTAL_DEMO_BUNDLE_DIR) + "/Info.plist");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string old = "<string>test.example.portal</string>";
    text.replace(text.find(old), old.size(), "<string>" + identifier + "</string>");
    return text;
}

// A copy of the demo bundle whose push client waits for the user's privacy consent before it starts.
std::string bundleAskingForConsent(const std::string& folder) {
    std::ifstream in(std::string(PORTAL_DEMO_BUNDLE_DIR) + "/Info.plist");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    text.insert(text.rfind("</dict>"), "\t<key>RadIrivoz_require_privacy_consent</key>\n\t<true/>\n");
    return bundleWithInfo(folder, "Consent", text);
}

// Sets these values in a preferences file that the app has written.
void setPreferences(const std::string& path, const plat::Dictionary& values) {
    const std::string bytes = contentsOf(path);
    auto stored = plat::PropertyListSerialization::dictionary(
        std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    ASSERT_TRUE(stored.ok()) << path;
    for (const auto& [key, value] : values)
        stored->set(key, value);
    auto written = plat::PropertyListSerialization::data(plat::Value(*stored),
                                                         plat::PropertyListSerialization::Format::Binary);
    ASSERT_TRUE(written.ok());
    writeFile(path, std::string(written->begin(), written->end()));
}

// One stored value of a preferences file, as its description ("-" when it is not there).
std::string storedPreference(const std::string& path, const std::string& key) {
    const std::string bytes = contentsOf(path);
    auto stored = plat::PropertyListSerialization::dictionary(
        std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    const plat::Value* value = stored.ok() ? stored->find(key) : nullptr;
    return value ? value->description() : "-";
}

// A file where a folder of the app group belongs, the group the app shares with its notification service
// extension (`<home>.device/AppGroups`, the group's own folder, its Library, its Library/Preferences): the
// launch that meets it sets it aside with one line naming it, makes the folder and keeps the group's values
// there (the badge count, which the app stores as it clears its badge); the launch after says nothing.
// Before, a file in the place of either of the first two ended every launch at the boot (exit status 2), and
// one in the place of either of the last two had every launch say that the group's preferences could not be
// read, and keep nothing.
TEST_F(PortalApp, AFileWhereAFolderOfTheAppGroupBelongsIsSetAsideAndTheGroupKeepsItsValues) {
    const std::string group = "group.test.example.portal.radirivoz";
    const std::string groups = home() + ".device/AppGroups";
    const std::string preferences = groups + "/" + group + "/Library/Preferences/" + group + ".plist";
    const auto launch =
        Launch::of({"background", R"(push {"aps":{"alert":"News","badge":3},"custom":{"i":"m-7"}})",
                    "foreground", "quit"});
    const auto first = run(launch);
    ASSERT_EQ(first.status, 0) << first.err;
    ASSERT_EQ(storedPreference(preferences, "radirivozBadgeCount"), "0") << first.err;
    for (const std::string& folder : {groups, groups + "/" + group, groups + "/" + group + "/Library",
                                      groups + "/" + group + "/Library/Preferences"}) {
        SCOPED_TRACE(folder);
        std::filesystem::remove_all(folder);
        writeFile(folder, "in the way");
        const auto r = run(launch);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(
            occurrences(r.err, folder + " is a file, not a folder; set aside as " + folder + ".damaged"), 1u)
            << r.err;
        EXPECT_EQ(r.err.find("cannot be read"), std::string::npos) << r.err;
        EXPECT_EQ(contentsOf(folder + ".damaged"), "in the way");
        EXPECT_EQ(storedPreference(preferences, "radirivozBadgeCount"), "0") << r.err;

        const auto next = run(launch);
        ASSERT_EQ(next.status, 0) << next.err;
        EXPECT_EQ(next.err.find(groups), std::string::npos) << next.err;
    }
}

// The push client's player, and the user's consent where the bundle asks for it, kept in the app's
// preferences, which one launch cannot read at first (mode 000, the override capabilities dropped): for the
// whole launch, or until the file is made readable again while it runs. Nothing goes to the push service that
// would make a second player or that needs the consent, one line names the file, and nothing is written over
// it: the launch after registers the same player, under the consent it had.
class PortalAppUnreadablePreferences : public PortalApp {
protected:
    struct Case {
        const char* name;
        bool consent;       // the bundle asks for it, and it was given
        bool readableAgain; // the file is made readable while the launch runs
    };

    // What the push service received from `from` on, as "METHOD path", and the requests themselves.
    std::vector<std::string> pushCalls(size_t from) {
        std::vector<std::string> calls;
        const auto requests = backend.requestsTo(devserver::kPushHost);
        for (size_t i = from; i < requests.size(); ++i)
            calls.push_back(requests[i].method + " " + requests[i].path);
        return calls;
    }

    // Runs portal-app on `home` with typed commands, `between` called once the first ones have run; its
    // standard error.
    std::string runTyped(const std::string& bundle, const std::string& home, const std::string& first,
                         const std::function<void()>& between, const std::string& rest) {
        const std::string errFile = home + ".err";
        auto [pid, input] = spawnIdle({PORTAL_APP_PROGRAM, "--bundle", bundle, "--home", home},
                                      backend.environment(), errFile);
        EXPECT_GT(pid, 0);
        if (pid <= 0)
            return {};
        const std::string typed = first + "state\n";
        EXPECT_EQ(::write(input, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (contentsOf(errFile).find("[device] > state\n") == std::string::npos &&
               std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        between();
        const std::string after = rest + "quit\n";
        EXPECT_EQ(::write(input, after.data(), after.size()), static_cast<ssize_t>(after.size()));
        ::close(input);
        int status = 0;
        while (::waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > limit + std::chrono::seconds(60)) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << contentsOf(errFile);
        return contentsOf(errFile);
    }
};

TEST_F(PortalAppUnreadablePreferences, NoSecondPlayerAndNoDataWithoutConsentAndTheFileKeepsBoth) {
    if (!plat::test::programsStartedFromHereObeyFileModes())
        GTEST_SKIP() << "the override capabilities cannot be dropped here";
    const auto push = devserver::installPushRoutes(backend.server());
    const std::string consentBundle = bundleAskingForConsent(backend.folder());
    const Case cases[] = {
        {"for the launch", false, false},
        {"for the launch, consent asked", true, false},
        {"until it is made readable", false, true},
        {"until it is made readable, consent asked", true, true},
    };
    int homes = 0;
    // A case that fails an assertion ends there; the others still run.
    const auto check = [&](const Case& c) {
        const std::string caseHome = backend.folder() + "/unreadable-" + std::to_string(++homes);
        const std::string preferences = caseHome + "/Library/Preferences/test.example.portal.plist";
        const std::string bundle = c.consent ? consentBundle : std::string(PORTAL_DEMO_BUNDLE_DIR);
        const size_t players = push->playerIds().size();
        size_t mark = backend.requestsTo(devserver::kPushHost).size();
        const auto first = run(Launch::of({"wait 5"}).inHome(caseHome));
        ASSERT_EQ(first.status, 0) << first.err;
        ASSERT_EQ(push->playerIds().size(), players + 1) << first.err;
        const auto identities = pushIdentities(backend, mark);
        ASSERT_FALSE(identities.empty()) << first.err;
        const std::string token = identities.back().first;
        const std::string player = storedPreference(preferences, "RV_PLAYER_ID");
        ASSERT_NE(player, "-") << first.err;
        // The session the first launch registered ended long ago, so a launch that can read the player starts
        // a new one; where the bundle asks for consent, the user gave it.
        plat::Dictionary values{{"RV_LAST_CLOSED_TIME", plat::Value(1.0e9)}};
        if (c.consent)
            values.set("GDPR_CONSENT_GRANTED", plat::Value(1));
        setPreferences(preferences, values);
        const std::string stored = contentsOf(preferences);

        mark = backend.requestsTo(devserver::kPushHost).size();
        std::string err;
        {
            std::optional<plat::test::ModeFor> unreadable;
            unreadable.emplace(preferences, 0);
            ASSERT_TRUE(*unreadable);
            if (c.readableAgain) {
                err = runTyped(
                    bundle, caseHome, "wait 40\n", [&] { unreadable.reset(); },
                    "background\nwait 40\nforeground\nwait 40\n");
            } else {
                const auto second = run(Launch::of({"wait 40"}).inBundle(bundle).inHome(caseHome));
                EXPECT_EQ(second.status, 0) << second.err;
                err = second.err;
            }
        }
        const std::string line =
            c.consent
                ? "RadIrivoz cannot read the privacy consent (GDPR_CONSENT_GRANTED in " + preferences +
                      ") now; it is taken as not given for this launch\n"
                : "RadIrivoz cannot read " + preferences +
                      " now: the player kept there is not registered again, and the registration waits until "
                      "the file can be read\n";
        EXPECT_EQ(occurrences(err, line), 1u) << err;
        const auto calls = pushCalls(mark);
        for (const auto& call : calls) {
            EXPECT_NE(call, "POST " + std::string(devserver::kPushApiPrefix) + "players")
                << "a second player\n"
                << err;
            if (c.consent) {
                EXPECT_EQ(call.rfind("GET ", 0), 0u) << call << " without consent\n" << err;
            }
        }
        if (c.readableAgain && !c.consent) {
            EXPECT_EQ(std::count(calls.begin(), calls.end(),
                                 "POST " + std::string(devserver::kPushApiPrefix) + "players/" + player +
                                     "/on_session"),
                      1)
                << "the stored player, once it could be read\n"
                << ::testing::PrintToString(calls) << "\n"
                << err;
        }
        if (c.readableAgain) {
            EXPECT_EQ(storedPreference(preferences, "RV_PLAYER_ID"), player);
        } else {
            EXPECT_EQ(contentsOf(preferences), stored) << "nothing was written over the file";
        }
        if (c.consent) {
            EXPECT_EQ(storedPreference(preferences, "GDPR_CONSENT_GRANTED"), plat::Value(1).description());
        }

        // The launch after: the same player, for a new session, with the token it had, under the consent it
        // had.
        setPreferences(preferences, {{"RV_LAST_CLOSED_TIME", plat::Value(1.0e9)}});
        mark = backend.requestsTo(devserver::kPushHost).size();
        const auto third = run(Launch::of({"wait 40"}).inBundle(bundle).inHome(caseHome));
        ASSERT_EQ(third.status, 0) << third.err;
        EXPECT_EQ(third.err.find("RadIrivoz cannot read"), std::string::npos) << third.err;
        const auto requests = backend.requestsTo(devserver::kPushHost);
        std::vector<plat::Dictionary> sessions;
        for (size_t i = mark; i < requests.size(); ++i) {
            EXPECT_NE(requests[i].path, std::string(devserver::kPushApiPrefix) + "players") << third.err;
            if (requests[i].method == "POST" && requests[i].path == std::string(devserver::kPushApiPrefix) +
                                                                        "players/" + player + "/on_session") {
                auto body = plat::JSONSerialization::jsonObject(requests[i].body);
                ASSERT_TRUE(body.ok() && body->isDictionary()) << requests[i].body;
                sessions.push_back(body->asDictionary());
            }
        }
        ASSERT_EQ(sessions.size(), 1u) << ::testing::PrintToString(pushCalls(mark)) << "\n" << third.err;
        const plat::Dictionary& session = sessions.front();
        EXPECT_EQ(session.find("app_id") ? *session.find("app_id") : plat::Value(),
                  plat::Value(std::string(deployment::kPushAppId)));
        EXPECT_EQ(session.find("identifier") ? *session.find("identifier") : plat::Value(),
                  plat::Value(token));
        EXPECT_EQ(session.find("device_type") ? *session.find("device_type") : plat::Value(), plat::Value(0));
        EXPECT_FALSE(session.contains("sdk_type")) << "a known player";
        EXPECT_EQ(push->playerIds().size(), players + 1) << "one player for the home";
        EXPECT_EQ(storedPreference(preferences, "RV_PLAYER_ID"), player);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        check(c);
    }
}

// The largest resident set a refused launch may reach, sanitizers included: reading what it was given whole
// would take gigabytes.
constexpr long kModestPeakKiB = 400 * 1024;

// Careless or hostile input: each gets one line naming the input and what is wrong, exit status 2, and
// memory stays modest however large the input is (a device without end, a line without end).
TEST_F(PortalApp, HostileInputIsRefusedByNameWithoutGrowing) {
    const std::string folder = backend.folder();
    const std::string longLine = "alert " + std::string(70000, 'x');
    const std::string garbled = bundleWithInfo(folder, "Garbled", "<?xml version=\"1.0\"?><plist><dict><key>a");
    const std::string escaping = bundleWithInfo(folder, "Escaping", demoInfoWithIdentifier("../../../tmp/evil"));
    struct Case {
        Launch launch;
        std::string message;
    };
    const Case cases[] = {
        {Launch::of({"quit"}).withEnv("PORTAL_APP_CA_FILE", "/dev/zero"),
         "portal-app: PORTAL_APP_CA_FILE: /dev/zero is a device, not a regular file"},
        {Launch::withArgs({"--script", "/dev/zero"}),
         "portal-app: the script /dev/zero is larger than 1048576 bytes"},
        {Launch::of({"state", longLine}), "script.txt:2: the line is longer than 65536 bytes"},
        {Launch::of({"quit"}).inBundle(garbled),
         "portal-app: the bundle's Info.plist " + garbled + "/Info.plist does not parse: "},
        {Launch::of({"quit"}).inBundle(escaping),
         "has the CFBundleIdentifier \"../../../tmp/evil\", which holds a '/': the identifier names the app's "
         "preference files"},
        {Launch::of({"quit"}).withEnv("PORTAL_APP_RESOLVE", "a.example.test:443:notanip:1"),
         "PORTAL_APP_RESOLVE: the entry \"a.example.test:443:notanip:1\" has the address \"notanip\", which is "
         "no IP address"},
        {Launch::of({"wait 0x10"}), "script.txt:1: 'wait' takes a number of seconds"},
        {Launch::of({"quit"}).inHome("/proc/portal-app-home"), "the app home /proc/portal-app-home cannot be made: "},
        // A folder that exists but takes no file, even from root (sysfs makes none).
        {Launch::of({"quit"}).inHome("/sys/kernel"), "the app home /sys/kernel cannot be written: "},
    };
    for (const auto& c : cases) {
        auto r = run(c.launch);
        EXPECT_EQ(r.status, 2) << c.message << "\n" << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_LT(r.peakKiB, kModestPeakKiB) << c.message;
    }
    EXPECT_FALSE(std::filesystem::exists(folder + "/tmp/evil.plist"));
    EXPECT_EQ(portalRequests(), std::vector<std::string>{});

    // Typed input without a newline: the session plays what came before, says why it stops, and ends with 2.
    auto typed = run(Launch::typed("click https://portal.example.test/help\n" + std::string(10 << 20, 'y')));
    EXPECT_EQ(typed.status, 2) << typed.err;
    EXPECT_NE(typed.err.find("portal-app: line 2: the line is longer than 65536 bytes, the most a line may hold; "
                             "standard input is not read further\n"),
              std::string::npos)
        << typed.err.substr(0, 2000);
    EXPECT_LT(typed.peakKiB, kModestPeakKiB);
    EXPECT_EQ(portalRequests(), (std::vector<std::string>{"GET /login?ignore_ntlm=1/", "GET /help"}));
}

// Two portal-apps on one home would delete each other's database and report each other's launches as failed:
// the second is turned away before it touches anything, naming the process that has the home.
TEST_F(PortalApp, ASecondProcessOnTheSameHomeIsTurnedAway) {
    const std::string errFile = backend.folder() + "/first.err";
    const auto [first, input] = spawnIdle({PORTAL_APP_PROGRAM, "--home", home()}, backend.environment(), errFile);
    ASSERT_GT(first, 0);
    auto firstErr = [&] {
        std::ifstream f(errFile);
        return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    };
    // The first one is up once its page has loaded; it then waits for typed commands.
    for (int i = 0; i < 600 && firstErr().find("web page loaded") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));

    auto second = run(Launch::of({"quit"}));
    EXPECT_EQ(second.status, 2) << second.err;
    EXPECT_EQ(second.err, "portal-app: the app home " + home() + " is in use by process " + std::to_string(first) + "\n");

    ASSERT_EQ(::write(input, "quit\n", 5), 5);
    ::close(input);
    int status = 0;
    ASSERT_EQ(::waitpid(first, &status, 0), first);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << firstErr();
    EXPECT_EQ(portalRequests(), std::vector<std::string>{"GET /login?ignore_ntlm=1/"}) << "the second never launched";

    // Once the first has ended, the home is free again.
    EXPECT_EQ(run(Launch::of({"quit"})).status, 0);
}

// The app writes in its home and the device folder beside it, nowhere else (not in the temporary folder, not in
// the user's home), and a home it did not make keeps its mode.
TEST_F(PortalApp, NothingIsWrittenOutsideTheAppHomeAndAnExistingHomeKeepsItsMode) {
    namespace fs = std::filesystem;
    const std::string folder = backend.folder();
    fs::create_directories(folder + "/tmp");
    fs::create_directories(folder + "/user");
    fs::create_directories(home());
    fs::permissions(home(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    auto outside = [&] {
        std::vector<std::string> paths;
        for (const auto& entry : fs::recursive_directory_iterator(folder)) {
            const std::string path = entry.path().string();
            if (path.rfind(home() + "/", 0) != 0 && path.rfind(home() + ".device", 0) != 0)
                paths.push_back(path);
        }
        std::sort(paths.begin(), paths.end());
        return paths;
    };
    writeFile(folder + "/script.txt", "");
    const auto before = outside();

    auto launch = Launch::of({"submit /login?ignore_ntlm=1/ user=ada password=secret",
                              "click https://portal.example.test/intranet/news", "wait 16", "background",
                              "foreground", "quit"})
                      .withEnv("TMPDIR", folder + "/tmp")
                      .withEnv("HOME", folder + "/user")
                      .withEnv("XDG_DATA_HOME", folder + "/user/.local/share");
    launch.extraArgs = {"--", "-DAVDebugEnabled"};
    auto r = run(std::move(launch));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(outside(), before);
    EXPECT_EQ(fs::status(home()).permissions() & fs::perms::all,
              fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                  fs::perms::others_exec);
    EXPECT_EQ(fs::status(home() + "/tmp").permissions() & fs::perms::all, fs::perms::owner_all)
        << "folders it makes are its own";
    EXPECT_LT(r.peakKiB, kModestPeakKiB);
}

// A configuration that does not parse leaves the shell without one, as on the device, but no longer in silence.
TEST_F(PortalApp, AConfigurationThatDoesNotParseIsSaid) {
    const std::string bundle = bundleWithConfig(R"({"base_url": "https://portal.example.test",)");
    auto r = run(Launch::of({"quit"}).inBundle(bundle));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("[device] the app's configuration " + bundle + "/Config.json does not parse: "),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("; the app starts without a configuration\n"), std::string::npos) << r.err;
    EXPECT_EQ(portalRequests(), std::vector<std::string>{});
}

// What a page or a user puts on the device's lines shows escaped, and a very long command is cut with its length.
TEST_F(PortalApp, AlertTextIsEscapedAndLongEchoesAreCut) {
    const std::string longAlert = "alert " + std::string(1000, 'z');
    auto r = run(Launch::of({"alert Hi\x1b[2J there\tnow", "answer OK", longAlert, "answer OK"}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << "no raw control byte reaches the terminal";
    EXPECT_NE(r.err.find("Hi\\x1b[2J there\\tnow"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("[device] > alert " + std::string(200 - 6, 'z') + "... (1006 bytes)\n"),
              std::string::npos)
        << r.err.substr(0, 3000);
}

// Files of the bundle that the launch reads and that are no regular files, or are huge: named with the reason
// before anything is made or locked, instead of a launch that hangs for good on a pipe or reads gigabytes.
TEST_F(PortalApp, BundleFilesThatArePipesOrHugeAreNamedBeforeTheLaunch) {
    const std::string folder = backend.folder();
    struct Case {
        std::string file; // in a copy of the demo bundle
        bool pipe;        // else a sparse file past the bound
        std::string message;
    };
    const Case cases[] = {
        {"Config.json", true, "the bundle's configuration {b}/Config.json is a pipe, not a regular file"},
        {"RazozaService-Info.plist", true, "the bundle's services file {b}/RazozaService-Info.plist is a pipe"},
        {"PlugIns/NotificationService.appex/Info.plist", true,
         "the bundle's extension's Info.plist {b}/PlugIns/NotificationService.appex/Info.plist is a pipe"},
        {"Info.plist", true, "the bundle's Info.plist {b}/Info.plist is a pipe, not a regular file"},
        {"RazozaService-Info.plist", false,
         "the bundle's services file {b}/RazozaService-Info.plist is larger than 4194304 bytes"},
        {"PlugIns/NotificationService.appex/Info.plist", false,
         "the bundle's extension's Info.plist {b}/PlugIns/NotificationService.appex/Info.plist is larger than"},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string bundle = folder + "/Bundle" + std::to_string(++n);
        std::filesystem::copy(PORTAL_DEMO_BUNDLE_DIR, bundle, std::filesystem::copy_options::recursive);
        const std::string file = bundle + "/" + c.file;
        std::filesystem::remove(file);
        if (c.pipe) {
            ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0) << file;
        } else {
            writeFile(file, "");
            std::filesystem::resize_file(file, 1536ull << 20);
        }
        std::string message = c.message;
        message.replace(message.find("{b}"), 3, bundle);
        Launch launch = Launch::of({"quit"}).inBundle(bundle);
        launch.limit = std::chrono::seconds(30);
        auto r = run(launch);
        EXPECT_EQ(r.status, 2) << message << "\n" << r.err;
        EXPECT_NE(r.err.find("portal-app: " + message), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_LT(r.peakKiB, kModestPeakKiB) << message;
        EXPECT_FALSE(std::filesystem::exists(home())) << "nothing made before the checks:\n" << message;
    }
}

// Options and the home's variable: both spellings of an option, an empty --home, a home variable that is no
// full path, a bad OS version and an identifier too long to name a file are refused before the home is made.
TEST_F(PortalApp, OptionsAndHomesAreCheckedBeforeAnythingIsMade) {
    const std::string folder = backend.folder();
    const std::string longId = bundleWithInfo(folder, "LongId", demoInfoWithIdentifier("test.example." + std::string(289, 'p')));
    struct Case {
        Launch launch;
        std::string message;
    };
    const Case cases[] = {
        {Launch::withArgs({"--home", ""}), "portal-app: --home needs a folder, not an empty text"},
        {Launch::withArgs({"--home="}), "portal-app: --home needs a folder, not an empty text"},
        {Launch::of({"quit"}).withoutHomeOption().withEnv("PORTAL_APP_HOME", "relative/home"),
         "portal-app: PORTAL_APP_HOME \"relative/home\" is a relative path"},
        {Launch::of({"quit"}).withoutHomeOption().withEnv("PORTAL_APP_HOME", "~/x"),
         "portal-app: PORTAL_APP_HOME \"~/x\" starts with '~'"},
        {Launch::of({"quit"}).withoutHomeOption().withEnv("PORTAL_APP_HOME", " "),
         "portal-app: PORTAL_APP_HOME \" \" is blank"},
        {Launch::of({"quit"}).os("12.x"), "portal-app: bad OS version \"12.x\": --os-version takes X.Y or X.Y.Z"},
        {Launch::of({"quit"}).inBundle(longId), "has a CFBundleIdentifier of 302 bytes"},
        {Launch::of({"quit"}).os("13"), "portal-app: bad OS version \"13\": --os-version takes X.Y or X.Y.Z"},
        {Launch::of({"quit"}).os("13.4.1.2"), "portal-app: bad OS version \"13.4.1.2\""},
        {Launch::withArgs({"-xh"}), "portal-app: unknown argument -x (in -xh)"},
        {Launch::withArgs({"-x"}), "portal-app: unknown argument -x\n"},
        {Launch::withArgs({"--help=yes"}), "portal-app: --help takes no value"},
        // Without --home and PORTAL_APP_HOME, the default home is made under XDG_DATA_HOME or else HOME: a HOME
        // that is empty, unset or relative would put it at /.local, under /tmp or under the working folder.
        {Launch::of({"quit"}).withoutHomeOption().withoutEnv("XDG_DATA_HOME").withEnv("HOME", ""),
         "portal-app: HOME is empty, and the default app home belongs under it"},
        {Launch::of({"quit"}).withoutHomeOption().withoutEnv("XDG_DATA_HOME").withoutEnv("HOME"),
         "portal-app: HOME is not set, and the default app home belongs under it"},
        {Launch::of({"quit"}).withoutHomeOption().withEnv("XDG_DATA_HOME", "relative").withEnv("HOME", "relative"),
         "portal-app: HOME \"relative\" is a relative path"},
        {Launch::withArgs({"stray"}), "portal-app: unknown argument stray"},
        // A device clock the app's stores hold no date of: every write of a time would fail, again and again.
        {Launch::of({"quit"}).withEnv("PORTAL_APP_CLOCK_OFFSET", "-3000000000"),
         "portal-app: PORTAL_APP_CLOCK_OFFSET=-3000000000 sets the device's clock before 1970-01-02"},
        {Launch::of({"quit"}).withEnv("PORTAL_APP_CLOCK_OFFSET", "3000000000"),
         "portal-app: PORTAL_APP_CLOCK_OFFSET=3000000000 sets the device's clock after 2069-01-18"},
        {Launch::of({"quit"}).withEnv("PORTAL_APP_CLOCK_OFFSET", "0x10"),
         "portal-app: PORTAL_APP_CLOCK_OFFSET=0x10 is no number of seconds"},
        {Launch::of({"quit"}).withEnv("PORTAL_APP_CLOCK_OFFSET", "1e3"),
         "portal-app: PORTAL_APP_CLOCK_OFFSET=1e3 is no number of seconds"},
    };
    for (const auto& c : cases) {
        auto r = run(c.launch);
        EXPECT_EQ(r.status, 2) << c.message << "\n" << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("[device]"), std::string::npos) << "the device never booted:\n" << r.err;
        EXPECT_FALSE(std::filesystem::exists(home())) << c.message;
        EXPECT_FALSE(std::filesystem::exists("relative")) << c.message;
    }

    // "--name=value" is read as "--name value"; what follows "--" is the app's.
    auto joined = run(Launch::withArgs({"--home=" + home(), "--", "-DAVDebugEnabled"}));
    EXPECT_EQ(joined.status, 0) << joined.err;
    EXPECT_TRUE(std::filesystem::is_directory(home()));

    // A full XDG_DATA_HOME needs no HOME.
    auto underXdg = run(Launch::of({"quit"}).withoutHomeOption().withEnv("XDG_DATA_HOME", folder + "/data")
                            .withoutEnv("HOME"));
    EXPECT_EQ(underXdg.status, 0) << underXdg.err;
    EXPECT_TRUE(std::filesystem::is_directory(folder + "/data/portal-app/home"));
}

// The device's clock starts anywhere within the dates the app's stores hold, and what the app writes with a
// time in it is written: a day into 1970, and a day before the last date a property list holds (a start past
// either is refused, above). The measurement client's monitor writes a time in its preferences at each
// launch.
TEST_F(PortalApp, AClockStartedAtEitherEndOfTheDatesTheStoresHoldWritesItsTimes) {
    const double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    for (const double start : {plat::kEarliestDeviceClockStart + 600, plat::kLatestDeviceClockStart - 600}) {
        const std::string offset = std::to_string(static_cast<long long>(start - now));
        SCOPED_TRACE("PORTAL_APP_CLOCK_OFFSET=" + offset);
        auto r = run(Launch::of({"wait 16", "background", "foreground", "quit"})
                         .withEnv("PORTAL_APP_CLOCK_OFFSET", offset));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err.find("cannot be written"), std::string::npos) << r.err;
        EXPECT_TRUE(std::filesystem::exists(home() +
                                            "/Library/Preferences/com.razoza.rmp.measurement.monitor.plist"));
        std::filesystem::remove_all(home());
        std::filesystem::remove_all(home() + ".device");
    }
}

// The bundle identifier names the app's preference files and the app at the kit host: a bundle without one, or
// with one that is no string or cannot name a file, is refused by the key's name, saying what is wrong.
TEST_F(PortalApp, ABundleIdentifierThatCannotNameTheAppsFilesIsRefusedByItsKey) {
    const std::string folder = backend.folder();
    std::string withoutIdentifier = demoInfoWithIdentifier("x");
    const std::string entry = "<key>CFBundleIdentifier</key>\n\t<string>x</string>\n\t";
    ASSERT_NE(withoutIdentifier.find(entry), std::string::npos);
    withoutIdentifier.erase(withoutIdentifier.find(entry), entry.size());
    std::string numbered = demoInfoWithIdentifier("x");
    numbered.replace(numbered.find("<string>x</string>"), 18, "<integer>123</integer>");
    struct Case {
        std::string name;
        std::string info;
        std::string message; // after "the bundle's Info.plist <bundle>/Info.plist "
    };
    const Case cases[] = {
        {"Missing", withoutIdentifier,
         "has no CFBundleIdentifier, the bundle identifier that names the app's files"},
        {"Number", numbered, "gives CFBundleIdentifier a number, not a string"},
        {"Empty", demoInfoWithIdentifier(""),
         "has an empty CFBundleIdentifier: the identifier names the app's preference files"},
        {"Blank", demoInfoWithIdentifier(" "),
         "has an empty CFBundleIdentifier: the identifier names the app's preference files"},
        {"Dot", demoInfoWithIdentifier("."),
         "has the CFBundleIdentifier \".\", which as a file name stands for the folder itself"},
    };
    for (const auto& c : cases) {
        const std::string bundle = bundleWithInfo(folder, c.name, c.info);
        auto r = run(Launch::of({"quit"}).inBundle(bundle));
        const std::string message = "portal-app: the bundle's Info.plist " + bundle + "/Info.plist " + c.message;
        EXPECT_EQ(r.status, 2) << c.name << "\n" << r.err;
        EXPECT_EQ(r.err.rfind(message, 0), 0u) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_FALSE(std::filesystem::exists(home())) << c.name;
    }
    EXPECT_EQ(backend.requestsTo("settings.example.test").size(), 0u);
}

// The extra CA file is read whole at the launch and by every connection after: a pipe there, which nobody
// writes, would hang the launch without a word, and could be read once at best. A script may come from a pipe
// that has a writer, as from the shell's own standard input.
TEST_F(PortalApp, ACaFileThatIsAPipeIsRefusedAndAScriptFromAPipeStillPlays) {
    const std::string fifo = backend.folder() + "/ca.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    Launch launch = Launch::of({"quit"}).withEnv("PORTAL_APP_CA_FILE", fifo);
    launch.limit = std::chrono::seconds(30);
    auto r = run(launch);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(r.err, "portal-app: PORTAL_APP_CA_FILE: " + fifo + " is a pipe, not a regular file\n");
    EXPECT_FALSE(std::filesystem::exists(home()));

    Launch piped = Launch::typed("click https://portal.example.test/help\nquit\n");
    piped.extraArgs = {"--script", "/dev/stdin"};
    auto played = run(piped);
    EXPECT_EQ(played.status, 0) << played.err;
    EXPECT_EQ(portalRequests(), (std::vector<std::string>{"GET /login?ignore_ntlm=1/", "GET /help"}));
}

// What the app prints must reach standard output: a full disk or a reader that left is said, and the exit is
// not 0, as with the standard tools.
TEST_F(PortalApp, AnOutputThatCannotBeWrittenIsSaidAndTheExitIsNotZero) {
    const std::string script = backend.folder() + "/quit.txt";
    writeFile(script, "quit\n");
    const std::string program = PORTAL_APP_PROGRAM;
    const std::vector<std::string> commands = {
        "exec \"$0\" --version > /dev/full",
        "exec \"$0\" --help > /dev/full",
        "exec \"$0\" --home '" + home() + "' --script '" + script + "' > /dev/full",
    };
    for (const auto& command : commands) {
        auto r = spawnAndCollect({"/bin/sh", "-c", command, program}, backend.environment(), "",
                                 std::chrono::seconds(60));
        EXPECT_EQ(r.err.find("standard output: No such file"), std::string::npos) << "no stale reason:\n" << r.err;
        EXPECT_EQ(r.status, 1) << command << "\n" << r.err;
        EXPECT_NE(r.err.find("portal-app: cannot write to standard output"), std::string::npos)
            << command << "\n" << r.err;
    }
}

// The app's thirty-odd threads share a few allocation arenas, so a whole session fits in 1 GiB of address
// space. Sanitizers reserve terabytes of shadow memory and bring their own allocator, so a sanitizer build
// runs a plain build's portal-app here (PORTAL_PLAIN_APP_PROGRAM, which scripts/test builds); a plain build
// runs its own.
TEST_F(PortalApp, ASessionRunsWithin1GiBOfAddressSpace) {
#if defined(PORTAL_PLAIN_APP_PROGRAM)
    const std::string program = PORTAL_PLAIN_APP_PROGRAM;
    ASSERT_TRUE(std::filesystem::is_regular_file(program))
        << "the plain build's portal-app is missing: " << program;
#elif defined(PLAT_ADDRESS_SANITIZER) || defined(PLAT_THREAD_SANITIZER)
    const std::string program;
    GTEST_SKIP() << "a sanitizer's shadow memory takes more address space than any limit tested here, and no "
                    "plain portal-app was configured (PORTAL_PLAIN_APP_PROGRAM)";
#else
    const std::string program = PORTAL_APP_PROGRAM;
#endif
    const std::string script = backend.folder() + "/session.txt";
    writeFile(script, "click https://portal.example.test/help\npush {\"aps\":{\"alert\":\"hi\"}}\nwait 3600\n"
                      "background\nforeground\nquit\n");
    auto r = spawnAndCollect({"/bin/sh", "-c", "ulimit -v 1048576 && exec \"$0\" \"$@\"", program, "--home",
                              home(), "--script", script},
                             backend.environment(), "", std::chrono::seconds(60));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(count(portalRequests(), "GET /help"), 1u) << r.err;
}

// The devserver's certificate outlives the longest waits: pages still load after two years of device time.
TEST_F(PortalApp, PagesStillLoadAfterTheLongestWaits) {
    auto launch = Launch::of({"wait 31536000", "wait 31536000", "click https://portal.example.test/help"});
    // Two years of device time run every client's timers, retries and uploads: about half a minute of
    // processor time in a sanitizer build, more than a minute on a busy machine.
    launch.limit = std::chrono::seconds(240);
    auto r = run(launch);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(portalRequests(), (std::vector<std::string>{"GET /login?ignore_ntlm=1/", "GET /help"}));
    EXPECT_NE(r.out.find(trace("https://portal.example.test/help", kPortal, true)), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find("-1202"), std::string::npos) << r.err;
}

// Every device line that carries a page's or a push's text is cut and escaped as the echo is: a 60 KB alert and
// a link with a right-to-left override do not reach the terminal whole or raw.
TEST_F(PortalApp, DeviceLinesWithOutsideTextAreCutAndEscapedAsTheEchoIs) {
    const std::string override = "\xe2\x80\xae";
    auto r = run(Launch::of({"alert " + override + std::string(60000, 'w'), "answer OK",
                             "click https://www.example.test/" + std::string(3000, 'p')}));
    ASSERT_EQ(r.status, 0) << r.err.substr(0, 3000);
    EXPECT_EQ(r.err.find(override), std::string::npos) << "no raw direction override";
    std::istringstream lines(r.err);
    for (std::string line; std::getline(lines, line);) {
        for (const char* kind : {"[device] web alert panel: ", "[device] alert shown: ", "[device] open URL "}) {
            if (line.rfind(kind, 0) == 0) {
                EXPECT_LT(line.size(), 300u) << line.substr(0, 300);
            }
        }
    }
    for (const std::string part : {"[device] web alert panel: \\u202e", "[device] alert shown: ",
                                   "[device] open URL https://www.example.test/ppp"}) {
        EXPECT_NE(r.err.find(part), std::string::npos) << part << "\n" << r.err.substr(0, 3000);
    }
    EXPECT_NE(r.err.find(" bytes)\n"), std::string::npos) << r.err.substr(0, 3000);
}

} // namespace
} // namespace console::test
