// The notification service extension as the device runs it: the radirivoz-service-extension program, booted
// with an ".appex" bundle inside the app bundle, in processes of its own. This test process plays the app: it
// shares the app group's preferences (and so the badge count) with every extension process.

#include "devserver/MediaRoutes.hpp"
#include "devserver/Server.hpp"
#include "platform/device/DeviceConfig.hpp"
#include "platform/foundation/AppHome.hpp"
#include "platform/foundation/FileManager.hpp"
#include "platform/foundation/Json.hpp"
#include "platform/foundation/PreferenceStore.hpp"
#include "platform/foundation/UserDefaults.hpp"
#include "push/RadIrivozNotificationServiceExtensionHandler.hpp"
#include "testing/FixtureBundle.hpp"
#include "testing/TempAppHome.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace {

const std::string kExtensionGroup = "group.test.example.portal.radirivoz";

// One run of the program: its exit status and the JSON lines it printed.
struct ExtensionRun {
    pid_t pid = -1;
    std::string outFile;
    int status = -1;
    std::vector<plat::Value> lines;
    std::string errFile;
    std::string err;
};

class ServiceExtensionProcess : public ::testing::Test {
protected:
    void SetUp() override {
        const plat::Value groups(plat::Array{plat::Value(kExtensionGroup)});
        app_.emplace(home_.root() + "/Portal.app",
                     plat::Dictionary{{"CFBundleIdentifier", plat::Value("test.example.portal")},
                                      {plat::kAppGroupsInfoKey, groups}});
        // The extension's own identifier differs; the group name comes from the app that contains it.
        plat::test::FixtureBundle(
            app_->path() + "/PlugIns/Service.appex",
            plat::Dictionary{{"CFBundleIdentifier", plat::Value("test.example.portal.service")},
                             {plat::kAppGroupsInfoKey, groups},
                             {"NSExtension",
                              plat::Value(plat::Dictionary{{"NSExtensionPrincipalClass", plat::Value("NotificationService")}})}});
        app_->makeMain();
        plat::sim::Preferences::setAppGroups({kExtensionGroup});
    }

    std::string extensionBundle() const { return app_->path() + "/PlugIns/Service.appex"; }

    // Starts the program without waiting for it; its standard output goes to a file of its own.
    // Standard input is empty unless a file is named.
    // Standard output goes to the file named, else to a file of the run's own; a descriptor of the test
    // (standardOutputFd >= 0) takes its place when given.
    ExtensionRun start(std::vector<std::string> args, const std::vector<std::string>& extraEnv = {},
                       const std::string& standardInput = "/dev/null", bool withLocation = true,
                       const std::string& standardOutput = {}, int standardOutputFd = -1) {
        ExtensionRun run;
        run.outFile = standardOutput.empty() ? home_.root() + "/extension-" + std::to_string(runs_++) + ".out"
                                             : standardOutput;
        std::vector<std::string> argv = {PORTAL_SERVICE_EXTENSION_PROGRAM};
        if (withLocation) {
            argv.insert(argv.end(), {"--bundle", extensionBundle(), "--home", home_.home()});
        }
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> cargs;
        for (auto& a : argv)
            cargs.push_back(a.data());
        cargs.push_back(nullptr);
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e)
            env.emplace_back(*e);
        env.insert(env.end(), extraEnv.begin(), extraEnv.end());
        std::vector<char*> cenv;
        for (auto& e : env)
            cenv.push_back(e.data());
        cenv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (standardOutputFd >= 0) {
            posix_spawn_file_actions_adddup2(&actions, standardOutputFd, 1);
        } else {
            posix_spawn_file_actions_addopen(&actions, 1, run.outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        }
        run.errFile = home_.root() + "/extension-" + std::to_string(runs_++) + ".err";
        if (oneOutput_) {
            posix_spawn_file_actions_adddup2(&actions, 1, 2);
        } else {
            posix_spawn_file_actions_addopen(&actions, 2, run.errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                             0600);
        }
        posix_spawn_file_actions_addopen(&actions, 0, standardInput.c_str(), O_RDONLY, 0);
        if (!workingFolder_.empty()) {
            posix_spawn_file_actions_addchdir_np(&actions, workingFolder_.c_str());
        }
        EXPECT_EQ(::posix_spawn(&run.pid, cargs[0], &actions, nullptr, cargs.data(), cenv.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
        return run;
    }

    static void finish(ExtensionRun& run) {
        int status = 0;
        ASSERT_EQ(::waitpid(run.pid, &status, 0), run.pid);
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::ifstream err(run.errFile);
        run.err.assign(std::istreambuf_iterator<char>(err), std::istreambuf_iterator<char>());
        if (run.outFile.rfind("/dev/", 0) == 0) {
            return;
        }
        std::ifstream in(run.outFile);
        std::string line;
        while (std::getline(in, line)) {
            auto parsed = plat::JSONSerialization::jsonObject(line);
            ASSERT_TRUE(parsed) << "not a JSON line: " << line;
            run.lines.push_back(*parsed);
        }
    }

    ExtensionRun runToEnd(std::vector<std::string> args, const std::vector<std::string>& extraEnv = {},
                          const std::string& standardInput = "/dev/null", bool withLocation = true) {
        ExtensionRun run = start(std::move(args), extraEnv, standardInput, withLocation);
        finish(run);
        return run;
    }

    plat::test::TempAppHome home_;
    std::optional<plat::test::FixtureBundle> app_;
    int runs_ = 0;
    std::string workingFolder_; // the program's current folder; empty: the test's
    bool oneOutput_ = false;    // standard error goes where standard output goes, in the order written
};

// Two extension processes add to the shared count at the same time as each other; every increment sees the
// count the one before left, so the badges they hand back are 1..2N, each once, and the app reads 2N.
TEST_F(ServiceExtensionProcess, TwoProcessesIncrementingTheSharedBadgeEndAtTheSumOfBoth) {
    constexpr int kEach = 25;
    RadIrivozExtensionBadgeHandler::updateCachedBadgeValue(0);
    const std::string push = R"({"aps":{"alert":"x","mutable-content":1},"custom":{"i":"m-1","badge_inc":1}})";
    ExtensionRun a = start({"--repeat", std::to_string(kEach), push});
    ExtensionRun b = start({"--repeat", std::to_string(kEach), push});
    finish(a);
    finish(b);
    ASSERT_EQ(a.status, 0);
    ASSERT_EQ(b.status, 0);
    ASSERT_EQ(a.lines.size(), static_cast<size_t>(kEach));
    ASSERT_EQ(b.lines.size(), static_cast<size_t>(kEach));
    std::multiset<int64_t> badges;
    for (const auto* run : {&a, &b}) {
        for (const auto& line : run->lines) {
            EXPECT_TRUE(line["handled"].boolValue());
            badges.insert(line["badge"].integerValue());
        }
    }
    std::multiset<int64_t> expected;
    for (int n = 1; n <= 2 * kEach; ++n)
        expected.insert(n);
    EXPECT_EQ(badges, expected);
    EXPECT_EQ(RadIrivozExtensionBadgeHandler::currentCachedBadgeValue(), 2 * kEach);
}

// The device may start the extension from inside the app with a bundle path relative to that folder: the
// extension still finds the app around it, so its badge count goes to the group the app reads.
TEST_F(ServiceExtensionProcess, ARelativeBundlePathReachesTheAppsGroup) {
    RadIrivozExtensionBadgeHandler::updateCachedBadgeValue(3);
    const std::string push =
        R"({"aps":{"alert":"x","mutable-content":1},"custom":{"i":"m-r","badge_inc":1}})";
    const std::pair<std::string, std::string> places[] = {
        {app_->path(), "PlugIns/Service.appex"},
        {app_->path() + "/PlugIns", "./Service.appex/"},
        {extensionBundle(), "."},
    };
    int64_t badge = 3;
    for (const auto& [folder, bundle] : places) {
        SCOPED_TRACE(folder + ": " + bundle);
        workingFolder_ = folder;
        ExtensionRun run =
            runToEnd({"--bundle", bundle, "--home", home_.home(), push}, {}, "/dev/null", false);
        ASSERT_EQ(run.status, 0) << run.err;
        ASSERT_EQ(run.lines.size(), 1u);
        EXPECT_EQ(run.lines[0]["badge"].integerValue(), ++badge);
        EXPECT_EQ(RadIrivozExtensionBadgeHandler::currentCachedBadgeValue(), badge);
    }
}

// A damaged count in the group counts as 0, and the extension says so in its log before the push's count
// replaces it, so before it answers: the process ends as soon as the push is answered, and a line left for
// later may come after the answer, or go with the process.
TEST_F(ServiceExtensionProcess, ADamagedStoredBadgeIsSaidBeforeTheExtensionAnswers) {
    plat::UserDefaults group(kExtensionGroup);
    const std::string push =
        R"({"aps":{"alert":"x","mutable-content":1},"custom":{"i":"m-d","badge_inc":2}})";
    const std::string said = "RadIrivoz set aside a damaged stored badge count (radirivozBadgeCount in " +
                             group.filePath() + "): no whole number\n";
    oneOutput_ = true;
    for (int n = 0; n < 10; ++n) {
        SCOPED_TRACE(n);
        group.set("radirivozBadgeCount", plat::Value("five"));
        ASSERT_TRUE(group.synchronize());
        ExtensionRun run = start({push});
        int status = 0;
        ASSERT_EQ(::waitpid(run.pid, &status, 0), run.pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        std::ifstream in(run.outFile);
        const std::string output((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const size_t line = output.find(said);
        const size_t answer = output.find(R"({"identifier")");
        ASSERT_NE(answer, std::string::npos) << output;
        EXPECT_LT(line, answer) << output;
        EXPECT_EQ(output.find(said, line + 1), std::string::npos) << "said once: " << output;
        EXPECT_NE(output.find(R"("badge":2)", answer), std::string::npos) << output;
        EXPECT_EQ(RadIrivozExtensionBadgeHandler::currentCachedBadgeValue(), 2);
    }
}

// A file where a folder of the app group belongs (the folder of all groups, the group's own, its Library, its
// Library/Preferences), the group the extension shares with the app: the extension that meets it sets it
// aside with one line naming it, counts the badge from nothing and keeps its count there, where the next
// extension and the app read it; that next one says nothing. Before, a file in the place of either of the
// first two ended every extension at the boot (exit status 2), and one in the place of either of the last two
// had each say the group's preferences could not be read and hand the push back without its badge.
TEST_F(ServiceExtensionProcess, AFileWhereAFolderOfTheAppGroupBelongsIsSetAsideAndTheBadgeIsKept) {
    const std::string container = plat::AppHome::appGroupContainer(kExtensionGroup);
    const std::string groups = container.substr(0, container.rfind('/'));
    const std::string push =
        R"({"aps":{"alert":"x","mutable-content":1},"custom":{"i":"m-f","badge_inc":2}})";
    for (const std::string& folder :
         {groups, container, container + "/Library", container + "/Library/Preferences"}) {
        SCOPED_TRACE(folder);
        std::filesystem::remove_all(groups);
        std::filesystem::create_directories(std::filesystem::path(folder).parent_path());
        std::ofstream(folder) << "in the way";
        ExtensionRun first = runToEnd({push});
        ASSERT_EQ(first.status, 0) << first.err;
        EXPECT_NE(first.err.find(folder + " is a file, not a folder; set aside as " + folder + ".damaged"),
                  std::string::npos)
            << first.err;
        EXPECT_EQ(first.err.find("cannot be read"), std::string::npos) << first.err;
        ASSERT_EQ(first.lines.size(), 1u) << first.err;
        EXPECT_EQ(first.lines[0]["badge"].integerValue(), 2) << first.err;

        ExtensionRun next = runToEnd({push});
        ASSERT_EQ(next.status, 0) << next.err;
        EXPECT_EQ(next.err.find(groups), std::string::npos) << next.err;
        ASSERT_EQ(next.lines.size(), 1u) << next.err;
        EXPECT_EQ(next.lines[0]["badge"].integerValue(), 4) << next.err;
        EXPECT_EQ(RadIrivozExtensionBadgeHandler::currentCachedBadgeValue(), 4);
        std::filesystem::remove_all(folder + ".damaged");
    }
}

// The extension starts from the count the app stored, adds the buttons and fetches the media from the network;
// when its time runs out first, it hands back the buttons only, and the increment it started still lands.
TEST_F(ServiceExtensionProcess, TheExtensionAddsButtonsAndMediaOnTheAppsCountOrButtonsOnlyWhenTimeRunsOut) {
    devserver::Server server;
    devserver::installMediaRoutes(server);
    ASSERT_TRUE(server.start()) << server.error();
    const std::string ca = home_.root() + "/media-ca.pem";
    ASSERT_TRUE(server.writeCa(ca));
    const std::vector<std::string> network = {"PORTAL_APP_RESOLVE=" + server.resolveEntry(devserver::kMediaHost),
                                              "PORTAL_APP_CA_FILE=" + ca};
    auto push = [](const std::string& media) {
        return R"({"aps":{"alert":"News","mutable-content":1},"custom":{"i":"m-2","badge_inc":2},)"
               R"("buttons":[{"n":"Yes","i":"y"},{"n":"No","i":"n"}],"att":{"pic":"https://www.example.test/media/)" +
               media + R"("}})";
    };
    RadIrivozExtensionBadgeHandler::updateCachedBadgeValue(4);

    ExtensionRun full = runToEnd({push("img.png")}, network);
    ASSERT_EQ(full.status, 0);
    ASSERT_EQ(full.lines.size(), 1u);
    const plat::Value& shown = full.lines[0];
    EXPECT_EQ(shown["title"].stringValue(), "");
    EXPECT_EQ(shown["body"].stringValue(), "News");
    EXPECT_EQ(shown["badge"].integerValue(), 6);
    EXPECT_EQ(shown["category"].stringValue(), "__dynamic__");
    ASSERT_EQ(shown["attachments"].asArray().size(), 1u);
    const std::string file = shown["attachments"].asArray()[0]["file"].stringValue();
    EXPECT_TRUE(std::regex_search(file, std::regex(R"(/Library/Caches/[A-Za-z0-9]{10}\.png$)"))) << file;
    EXPECT_TRUE(plat::FileManager::defaultManager().fileExists(file));
    EXPECT_EQ(RadIrivozExtensionBadgeHandler::currentCachedBadgeValue(), 6);

    ExtensionRun late = runToEnd({"--expire", push("slow/img.png?delay=1500")}, network);
    ASSERT_EQ(late.status, 0);
    ASSERT_EQ(late.lines.size(), 1u);
    EXPECT_EQ(late.lines[0]["category"].stringValue(), "__dynamic__");
    EXPECT_TRUE(late.lines[0]["attachments"].asArray().empty());
    EXPECT_TRUE(late.lines[0]["badge"].isNull()) << "the content keeps the badge the push carried";
    EXPECT_EQ(RadIrivozExtensionBadgeHandler::currentCachedBadgeValue(), 8);
    server.stop();
}

TEST_F(ServiceExtensionProcess, BadArgumentsAndBundlesAreRefusedBeforeTheDeviceBoots) {
    struct Case {
        std::vector<std::string> args;
        int status;
    };
    const std::string push = R"({"aps":{"alert":"x"}})";
    plat::test::FixtureBundle(home_.root() + "/Other.app",
                              plat::Dictionary{{"CFBundleIdentifier", plat::Value("test.example.other")}});
    plat::test::FixtureBundle(
        home_.root() + "/Other.app/PlugIns/Other.appex",
        plat::Dictionary{{"CFBundleIdentifier", plat::Value("test.example.other.service")}});
    const Case cases[] = {
        {{"[1, 2]"}, 2},
        {{"{not json"}, 2},
        {{"--repeat", "0", push}, 2},
        {{"--bundle", home_.root() + "/Portal.app", push}, 2},
        {{"--unknown", push}, 2},
        {{push, "--repeat"}, 2},
        {{"--repeat=0", push}, 2},
        {{"--expire=yes", push}, 2},
        {{push, push}, 2},
        // A payload is a few KiB on the device: one past 64 KiB is refused, not read on and on.
        {{std::string(70000, ' ') + push}, 2},
        // An extension bundle that names no service class: nothing to run the push.
        {{"--bundle", home_.root() + "/Other.app/PlugIns/Other.appex", push}, 1},
    };
    for (const Case& c : cases) {
        std::string joined;
        for (const auto& a : c.args)
            joined += a + " ";
        SCOPED_TRACE(joined);
        ExtensionRun run = runToEnd(c.args);
        EXPECT_EQ(run.status, c.status);
        EXPECT_TRUE(run.lines.empty());
    }
    // The same bound holds for a payload read from standard input, and an endless one ends the read too.
    const std::string oversized = home_.root() + "/oversized-push.json";
    std::ofstream(oversized) << std::string(70000, ' ') << push;
    for (const std::string& input : {oversized, std::string("/dev/zero")}) {
        SCOPED_TRACE(input);
        ExtensionRun run = runToEnd({}, {}, input);
        EXPECT_EQ(run.status, 2);
        EXPECT_TRUE(run.lines.empty());
    }
}

// Options take their values either way, "--home DIR" or "--home=DIR".
TEST_F(ServiceExtensionProcess, OptionsTakeTheirValuesAfterAnEqualsSign) {
    RadIrivozExtensionBadgeHandler::updateCachedBadgeValue(0);
    ExtensionRun run = runToEnd({"--bundle=" + extensionBundle(), "--home=" + home_.home(), "--repeat=2",
                                 "--os-version=12.1",
                                 R"({"aps":{"alert":"x","mutable-content":1},"custom":{"i":"m-3","badge_inc":1}})"},
                                {}, "/dev/null", false);
    ASSERT_EQ(run.status, 0) << run.err;
    ASSERT_EQ(run.lines.size(), 2u);
    EXPECT_EQ(run.lines[1]["badge"].integerValue(), 2);
    EXPECT_EQ(RadIrivozExtensionBadgeHandler::currentCachedBadgeValue(), 2) << "the app's home was used";
}

// Each answer is printed as it comes: while the second push still waits for its media, the first one's line
// is already out.
TEST_F(ServiceExtensionProcess, EachAnswerIsPrintedAsItComes) {
    devserver::Server server;
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        int requests = 0;
        bool open = false;
    };
    auto gate = std::make_shared<Gate>();
    devserver::Route held;
    held.method = "GET";
    held.host = devserver::kMediaHost;
    held.path = "/media/held.png";
    held.handler = [gate](const devserver::RecordedRequest&) {
        std::unique_lock lock(gate->mutex);
        // The first push's media comes at once; the second one's waits until the test opens the gate.
        if (++gate->requests > 1) {
            gate->changed.wait_for(lock, std::chrono::seconds(20), [&] { return gate->open; });
        }
        return devserver::Reply::text(200, "png", "image/png");
    };
    server.route(std::move(held));
    ASSERT_TRUE(server.start()) << server.error();
    const std::string ca = home_.root() + "/media-ca.pem";
    ASSERT_TRUE(server.writeCa(ca));
    const std::vector<std::string> network = {"PORTAL_APP_RESOLVE=" + server.resolveEntry(devserver::kMediaHost),
                                              "PORTAL_APP_CA_FILE=" + ca};
    ExtensionRun run = start({"--repeat", "2",
                              R"({"aps":{"alert":"x","mutable-content":1},"custom":{"i":"m-4"},)"
                              R"("att":{"pic":"https://www.example.test/media/held.png"}})"},
                             network);
    // Waits for the first line while the program still runs.
    size_t linesSeen = 0;
    bool running = true;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (linesSeen == 0 && running && std::chrono::steady_clock::now() < until) {
        std::ifstream in(run.outFile);
        std::string line;
        while (std::getline(in, line)) {
            ++linesSeen;
        }
        int status = 0;
        running = ::waitpid(run.pid, &status, WNOHANG) == 0;
        if (!running) {
            run.pid = -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    {
        std::lock_guard lock(gate->mutex);
        gate->open = true;
    }
    gate->changed.notify_all();
    EXPECT_TRUE(running) << "the program ended before its first answer was out";
    EXPECT_EQ(linesSeen, 1u);
    if (run.pid > 0) {
        finish(run);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.lines.size(), 2u);
    }
    server.stop();
}

// An answer that cannot be written is reported and the program fails, for a full disk and for a reader that
// went away alike.
TEST_F(ServiceExtensionProcess, AnAnswerThatCannotBeWrittenFailsTheProgram) {
    const std::string push = R"({"aps":{"alert":"x"},"custom":{"i":"m-5"}})";
    ExtensionRun full = start({push}, {}, "/dev/null", true, "/dev/full");
    finish(full);
    EXPECT_EQ(full.status, 1);
    EXPECT_NE(full.err.find("cannot write to standard output"), std::string::npos) << full.err;

    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    ::close(pipeEnds[0]);
    ExtensionRun closed = start({push}, {}, "/dev/null", true, "/dev/null", pipeEnds[1]);
    ::close(pipeEnds[1]);
    finish(closed);
    EXPECT_EQ(closed.status, 1) << "not ended by the signal";
    EXPECT_NE(closed.err.find("cannot write to standard output"), std::string::npos) << closed.err;

    ExtensionRun help = start({"--help"}, {}, "/dev/null", true, "/dev/full");
    finish(help);
    EXPECT_EQ(help.status, 1);
}

// The program answers like the other programs of the project, whatever else is on its command line.
TEST_F(ServiceExtensionProcess, HelpAndVersionAnswerWithoutStarting) {
    for (const auto& [arg, start] : {std::pair<std::string, std::string>{"--help", "usage: radirivoz-service-extension "},
                                     {"--version", "radirivoz-service-extension 1.0\n"}}) {
        ExtensionRun run = this->start({arg});
        int status = 0;
        ASSERT_EQ(::waitpid(run.pid, &status, 0), run.pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << arg;
        std::ifstream in(run.outFile);
        const std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(out.rfind(start, 0), 0u) << out;
    }
}

// What the device would not start the extension with is named before it boots, with the file and what is wrong:
// an Info.plist (the extension's, or the app's around it, whose identifier names the shared app group) that is
// huge, a pipe, no property list or without its bundle identifier; an extra CA file that is a pipe; a version
// the options do not take; a letter within a group of options that is unknown.
TEST_F(ServiceExtensionProcess, WhatTheDeviceWouldNotStartIsNamedBeforeItBoots) {
    const std::string push = R"({"aps":{"alert":"x"}})";
    const plat::Value groups(plat::Array{plat::Value(kExtensionGroup)});
    const plat::Dictionary extensionInfo{
        {"CFBundleIdentifier", plat::Value("test.example.portal.service")},
        {plat::kAppGroupsInfoKey, groups},
        {"NSExtension", plat::Value(plat::Dictionary{{"NSExtensionPrincipalClass", plat::Value("NotificationService")}})}};
    int made = 0;
    // An app bundle with its extension, the extension's Info.plist given as text when `info` is set.
    auto appWith = [&](std::optional<std::string> info) {
        const std::string app = home_.root() + "/Case" + std::to_string(++made) + ".app";
        plat::test::FixtureBundle(app, plat::Dictionary{{"CFBundleIdentifier", plat::Value("test.example.portal")}});
        plat::test::FixtureBundle(app + "/PlugIns/Service.appex", extensionInfo);
        if (info) {
            std::ofstream(app + "/PlugIns/Service.appex/Info.plist", std::ios::trunc) << *info;
        }
        return app;
    };
    plat::Dictionary withoutIdentifier = extensionInfo;
    withoutIdentifier.erase("CFBundleIdentifier");
    const auto noIdentifierText =
        plat::PropertyListSerialization::data(plat::Value(withoutIdentifier), plat::PropertyListSerialization::Format::XML);
    ASSERT_TRUE(noIdentifierText);

    const std::string huge = appWith(std::nullopt);
    std::filesystem::resize_file(huge + "/PlugIns/Service.appex/Info.plist", 300ull << 20);
    const std::string piped = appWith(std::nullopt);
    std::filesystem::remove(piped + "/PlugIns/Service.appex/Info.plist");
    ASSERT_EQ(::mkfifo((piped + "/PlugIns/Service.appex/Info.plist").c_str(), 0600), 0);
    const std::string garbled = appWith("<?xml version=\"1.0\"?><plist><dict><key>a");
    const std::string unnamed = appWith(std::string(noIdentifierText->begin(), noIdentifierText->end()));
    const std::string hugeApp = appWith(std::nullopt);
    std::filesystem::resize_file(hugeApp + "/Info.plist", 300ull << 20);
    const std::string fifo = home_.root() + "/ca.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    struct Case {
        std::string app; // whose extension runs
        std::vector<std::string> args;
        std::string message;
        std::vector<std::string> env;
    };
    const std::string appex = "/PlugIns/Service.appex/Info.plist";
    const Case cases[] = {
        {huge, {}, "the extension bundle's Info.plist " + huge + appex + " is larger than 4194304 bytes", {}},
        {piped, {}, "the extension bundle's Info.plist " + piped + appex + " is a pipe, not a regular file", {}},
        {garbled, {}, "the extension bundle's Info.plist " + garbled + appex + " does not parse: ", {}},
        {unnamed, {}, "the extension bundle's Info.plist " + unnamed + appex + " has no CFBundleIdentifier", {}},
        {hugeApp, {}, "the app bundle's Info.plist " + hugeApp + "/Info.plist is larger than 4194304 bytes", {}},
        {appWith(std::nullopt), {}, "PORTAL_APP_CA_FILE: " + fifo + " is a pipe, not a regular file",
         {"PORTAL_APP_CA_FILE=" + fifo}},
        {appWith(std::nullopt), {"--os-version", "13"}, "bad OS version \"13\": --os-version takes X.Y or X.Y.Z", {}},
        {appWith(std::nullopt),
         {},
         "PORTAL_APP_CLOCK_OFFSET=-3000000000 sets the device's clock before 1970-01-02",
         {"PORTAL_APP_CLOCK_OFFSET=-3000000000"}},
        {appWith(std::nullopt), {"-xy"}, "unknown argument -x\n", {}},
        {appWith(std::nullopt), {"--expire=yes"}, "--expire takes no value", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        std::vector<std::string> args = {"--bundle", c.app + "/PlugIns/Service.appex", "--home", home_.home()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back(push);
        ExtensionRun run = runToEnd(args, c.env, "/dev/null", false);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.err.rfind("radirivoz-service-extension: " + c.message, 0), 0u) << run.err;
        EXPECT_TRUE(run.lines.empty());
    }

    // An extension that sits in no app bundle has no app group to share with the app, and what stands in the
    // place of the device folder beside the home (a file, a pipe, a link to nothing) or of the home itself
    // would fail the boot once the home was made: each is named before anything is made.
    plat::test::FixtureBundle(home_.root() + "/Loose.appex", extensionInfo);
    plat::test::FixtureBundle(home_.root() + "/Folder/Loose.appex", extensionInfo);
    const std::string homes = home_.root() + "/homes";
    std::filesystem::create_directories(homes);
    std::ofstream(homes + "/filed.device") << "not a folder\n";
    ASSERT_EQ(::mkfifo((homes + "/piped.device").c_str(), 0600), 0);
    std::filesystem::create_symlink(homes + "/nowhere", homes + "/linked.device");
    std::ofstream(homes + "/plain") << "a file where the home belongs\n";
    const std::string service = appWith(std::nullopt) + "/PlugIns/Service.appex";
    const std::string loose =
        " sits in no app bundle: the device runs an extension from the PlugIns folder of its app";
    const std::string device = " beside the app home is ";
    const Case placed[] = {
        {home_.root() + "/Loose.appex",
         {home_.home()},
         "the extension bundle " + home_.root() + "/Loose.appex" + loose,
         {}},
        {home_.root() + "/Folder/Loose.appex",
         {home_.home()},
         "the extension bundle " + home_.root() + "/Folder/Loose.appex" + loose,
         {}},
        {service,
         {homes + "/filed"},
         "the device folder " + homes + "/filed.device" + device + "a file, not a folder",
         {}},
        {service,
         {homes + "/piped/"},
         "the device folder " + homes + "/piped.device" + device + "a pipe, not a folder",
         {}},
        {service,
         {homes + "/linked"},
         "the device folder " + homes + "/linked.device" + device + "a symbolic link to " + homes +
             "/nowhere, which leads nowhere",
         {}},
        {service, {homes + "/plain"}, "the app home " + homes + "/plain is not a folder", {}},
        {service,
         {homes + "/plain/inner"},
         "the app home " + homes + "/plain/inner cannot be made: " + homes + "/plain is not a folder",
         {}},
    };
    for (const Case& c : placed) {
        SCOPED_TRACE(c.message);
        ExtensionRun run = runToEnd({"--bundle", c.app, "--home", c.args[0], push}, {}, "/dev/null", false);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.err.rfind("radirivoz-service-extension: " + c.message, 0), 0u) << run.err;
    }
    for (const std::string name : {"filed", "piped", "linked"}) {
        EXPECT_FALSE(std::filesystem::exists(homes + "/" + name)) << name << ": the home is not made";
    }
}

} // namespace
