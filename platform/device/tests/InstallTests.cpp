// Installs across launches: each launch is its own process (the launch helper) on the same app home, as on
// the device, where a reinstall drops the app's files and vendor identifier but keeps its keychain items.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/device/SimDevice.hpp"
#include "platform/foundation/AppHome.hpp"
#include "platform/foundation/FileManager.hpp"
#include "testing/FileModes.hpp"
#include "testing/KeyValueProgram.hpp"
#include "testing/TempAppHome.hpp"

#ifndef PORTAL_DEVICE_LAUNCH_HELPER
#error "the build names the launch helper program"
#endif

namespace plat {
namespace {

// Runs one launch and returns what it printed, by key.
std::map<std::string, std::string> launch(const std::string& home) {
    return test::runKeyValueProgram(std::string(PORTAL_DEVICE_LAUNCH_HELPER) + " --home '" + home + "' 2>&1");
}

// A launch that asks for the notification permission; the device's line about the prompt goes to standard
// error, which is left out.
std::map<std::string, std::string> launchAsking(const std::string& home, const std::string& os) {
    return test::runKeyValueProgram(std::string(PORTAL_DEVICE_LAUNCH_HELPER) + " --home '" + home +
                                    "' --os-version " + os + " --ask-notifications yes 2>/dev/null");
}

TEST(DeviceInstall, ReinstallDropsTheAppHomeAndVendorIdentifierButKeepsTheKeychain) {
    test::TempAppHome temp;
    auto first = launch(temp.home());
    EXPECT_EQ(first["marker"], "0");
    EXPECT_EQ(first["keychain"], "-");
    ASSERT_EQ(first["token"].size(), 64u);

    auto second = launch(temp.home());
    EXPECT_EQ(second["marker"], "1") << "the app's files survive a relaunch";
    EXPECT_EQ(second["keychain"], "secret");
    EXPECT_EQ(second["vendor"], first["vendor"]);
    EXPECT_EQ(second["token"], first["token"]) << "the device token is stable across launches";

    ASSERT_TRUE(sim::Device::reinstall().ok());
    EXPECT_FALSE(FileManager::defaultManager().fileExists(temp.home()));
    auto third = launch(temp.home());
    EXPECT_EQ(third["marker"], "0") << "the app home went with the app";
    EXPECT_EQ(third["keychain"], "secret") << "keychain items outlive the app";
    EXPECT_NE(third["vendor"], first["vendor"]);
    EXPECT_EQ(third["token"], first["token"]);

    ASSERT_TRUE(sim::Device::installFresh().ok());
    auto fresh = launch(temp.home());
    EXPECT_EQ(fresh["marker"], "0");
    EXPECT_EQ(fresh["keychain"], "-") << "a device that never had the app has no items for it";
    EXPECT_NE(fresh["token"], first["token"]);
}

TEST(DeviceInstall, TheNotificationPermissionOutlivesARelaunchButNotAReinstall) {
    struct Case {
        const char* os;
        const char* unanswered;
        const char* granted; // the authorization status, below OS 10 the allowed types
    };
    for (const Case& c : {Case{"12.4", "0", "2"}, Case{"9.3", "0", "7"}}) {
        SCOPED_TRACE(c.os);
        test::TempAppHome temp;
        auto first = launchAsking(temp.home(), c.os);
        EXPECT_EQ(first["notifications"], c.unanswered);
        EXPECT_EQ(first["prompts"], "1");

        auto second = launchAsking(temp.home(), c.os);
        EXPECT_EQ(second["notifications"], c.granted) << "answered at the first launch";
        EXPECT_EQ(second["prompts"], "0");

        ASSERT_TRUE(sim::Device::reinstall().ok());
        auto third = launchAsking(temp.home(), c.os);
        EXPECT_EQ(third["notifications"], c.unanswered);
        EXPECT_EQ(third["prompts"], "1");
    }
}

// What the damage soak leaves where one of the device's state files was: each kind in turn.
enum class Damage { folder, fifo, linkToZero, empty, randomBytes };

void damage(const std::string& path, Damage kind) {
    std::filesystem::remove_all(path);
    switch (kind) {
    case Damage::folder:
        std::filesystem::create_directories(path + "/inner");
        break;
    case Damage::fifo:
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
        break;
    case Damage::linkToZero:
        ASSERT_EQ(::symlink("/dev/zero", path.c_str()), 0) << path;
        break;
    case Damage::empty:
    case Damage::randomBytes:
        std::ofstream(path, std::ios::binary) << (kind == Damage::empty ? "" : "\xff\xfe\x01z\x80\x91\x07");
        break;
    }
}

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

size_t linesNaming(const std::string& text, const std::string& path) {
    size_t n = 0;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        n += line.find(path) != std::string::npos;
    return n;
}

// A state file of the device that an earlier launch left damaged: the launch that meets it sets it aside with
// one line naming it and makes that state again, and the launch after keeps what it made (no new vendor
// identifier or token, no second permission prompt) without another word.
TEST(DeviceInstall, ADamagedStateFileIsSetAsideOnceAndTheNextLaunchKeepsWhatReplacedIt) {
    const struct {
        const char* name;
        std::string (*path)(const test::TempAppHome&);
    } files[] = {
        {"vendor identifier",
         [](const test::TempAppHome& t) { return t.deviceFolder() + "/identifierForVendor"; }},
        {"device token",
         [](const test::TempAppHome& t) { return t.deviceFolder() + "/PushRegistrar/deviceToken"; }},
        {"installation", [](const test::TempAppHome& t) { return t.home() + "/Library/.installation"; }},
        {"notification permission",
         [](const test::TempAppHome& t) { return t.deviceFolder() + "/notificationPermission.json"; }},
    };
    const struct {
        Damage kind;
        const char* name;
    } damages[] = {{Damage::folder, "folder"},
                   {Damage::fifo, "FIFO"},
                   {Damage::linkToZero, "link to /dev/zero"},
                   {Damage::empty, "0 bytes"},
                   {Damage::randomBytes, "random bytes"}};
    for (const auto& file : files) {
        for (const auto& d : damages) {
            SCOPED_TRACE(std::string(file.name) + ", " + d.name);
            test::TempAppHome temp;
            const std::string path = file.path(temp);
            const std::string err = temp.root() + "/err";
            auto run = [&] {
                auto out = test::runKeyValueProgram(
                    std::string(PORTAL_DEVICE_LAUNCH_HELPER) + " --home '" + temp.home() +
                    "' --os-version 12.4 --ask-notifications yes 2>'" + err + "'");
                return std::pair(out, readAll(err));
            };
            const auto [first, firstErr] = run();
            ASSERT_EQ(first.at("prompts"), "1");
            ASSERT_EQ(linesNaming(firstErr, path), 0u) << firstErr;
            ASSERT_TRUE(std::filesystem::is_regular_file(path));

            damage(path, d.kind);
            const auto [second, secondErr] = run();
            EXPECT_EQ(linesNaming(secondErr, path), 1u) << secondErr;
            EXPECT_NE(secondErr.find(path + ".damaged"), std::string::npos) << secondErr;
            EXPECT_TRUE(std::filesystem::is_regular_file(path)) << "made again";

            const auto [third, thirdErr] = run();
            EXPECT_EQ(linesNaming(thirdErr, path), 0u) << thirdErr;
            EXPECT_EQ(third.at("vendor"), second.at("vendor"));
            EXPECT_EQ(third.at("token"), second.at("token"));
            EXPECT_EQ(third.at("notifications"), "2") << "the answer given in the second launch";
            EXPECT_EQ(third.at("prompts"), "0") << thirdErr;
        }
    }
}

// One launch that asks for the notification permission, with what it printed and its standard error.
std::pair<std::map<std::string, std::string>, std::string>
launchAskingWithErr(const test::TempAppHome& temp) {
    const std::string err = temp.root() + "/err";
    auto out = test::runKeyValueProgram(std::string(PORTAL_DEVICE_LAUNCH_HELPER) + " --home '" + temp.home() +
                                        "' --os-version 12.4 --ask-notifications yes 2>'" + err + "'");
    return {out, readAll(err)};
}

// A state file of the device that cannot be read for one launch (here: mode 000, the override capabilities
// dropped) still holds the device's identity and the user's answer: that launch says so once, goes without
// the identity (no vendor identifier, no token, an answer not known, which asks the user nothing) and writes
// none of the files; the launch after finds everything as the first one left it.
TEST(DeviceInstall, AStateFileThatCannotBeReadForALaunchIsNeitherMadeAnewNorReplaced) {
    if (!test::programsStartedFromHereObeyFileModes())
        GTEST_SKIP() << "the override capabilities cannot be dropped here";
    const struct {
        const char* name;
        std::string (*path)(const test::TempAppHome&);
        const char* vendor; // what the unreadable launch answers: "first" for the first launch's
        const char* token;
        const char* notifications;
        const char* prompts;
    } files[] = {
        {"vendor identifier",
         [](const test::TempAppHome& t) { return t.deviceFolder() + "/identifierForVendor"; }, "-", "first",
         "2", "0"},
        {"device token",
         [](const test::TempAppHome& t) { return t.deviceFolder() + "/PushRegistrar/deviceToken"; }, "first",
         "-", "2", "0"},
        // The answer stands: only a reinstall, which takes the home, gives a new installation.
        {"installation", [](const test::TempAppHome& t) { return t.home() + "/Library/.installation"; },
         "first", "first", "2", "0"},
        {"notification permission",
         [](const test::TempAppHome& t) { return t.deviceFolder() + "/notificationPermission.json"; },
         "first", "first", "0", "0"},
    };
    for (const auto& file : files) {
        SCOPED_TRACE(file.name);
        test::TempAppHome temp;
        const std::string path = file.path(temp);
        const std::vector<std::string> kept = {
            temp.deviceFolder() + "/identifierForVendor", temp.deviceFolder() + "/PushRegistrar/deviceToken",
            temp.home() + "/Library/.installation", temp.deviceFolder() + "/notificationPermission.json"};
        const auto [first, firstErr] = launchAskingWithErr(temp);
        ASSERT_EQ(first.at("prompts"), "1") << firstErr;
        std::map<std::string, std::string> bytes;
        for (const auto& k : kept) {
            ASSERT_TRUE(std::filesystem::is_regular_file(k)) << k;
            bytes[k] = readAll(k);
        }
        const auto expect = [&, &first = first](const char* answer, const std::string& key) {
            return std::string(answer) == "first" ? first.at(key) : std::string(answer);
        };
        {
            test::ModeFor unreadable(path, 0);
            ASSERT_TRUE(unreadable);
            const auto [second, secondErr] = launchAskingWithErr(temp);
            EXPECT_EQ(linesNaming(secondErr, path), 1u) << secondErr;
            EXPECT_NE(secondErr.find(path + " cannot be read (Permission denied); kept as it is"),
                      std::string::npos)
                << secondErr;
            EXPECT_EQ(second.at("vendor"), expect(file.vendor, "vendor"));
            EXPECT_EQ(second.at("token"), expect(file.token, "token"));
            EXPECT_EQ(second.at("notifications"), file.notifications);
            EXPECT_EQ(second.at("prompts"), file.prompts);
        }
        for (const auto& k : kept) {
            EXPECT_EQ(readAll(k), bytes[k]) << k;
            EXPECT_FALSE(std::filesystem::exists(k + ".damaged")) << k;
        }
        const auto [third, thirdErr] = launchAskingWithErr(temp);
        EXPECT_EQ(linesNaming(thirdErr, path), 0u) << thirdErr;
        EXPECT_EQ(third.at("vendor"), first.at("vendor"));
        EXPECT_EQ(third.at("token"), first.at("token"));
        EXPECT_EQ(third.at("notifications"), "2");
        EXPECT_EQ(third.at("prompts"), "0") << thirdErr;
    }
}

// A file where the folder of the device's token belongs: the launch that meets it sets it aside with one line
// and keeps a new token in the folder it makes; the launch after keeps that token and says nothing.
TEST(DeviceInstall, AFileWhereTheTokensFolderBelongsCostsOneTokenNotOnePerLaunch) {
    test::TempAppHome temp;
    const std::string folder = temp.deviceFolder() + "/PushRegistrar";
    std::filesystem::remove_all(folder);
    std::ofstream(folder) << "in the way";
    const auto [first, firstErr] = launchAskingWithErr(temp);
    EXPECT_EQ(linesNaming(firstErr, folder), 1u) << firstErr;
    EXPECT_NE(firstErr.find(folder + " is a file, not a folder; set aside as " + folder + ".damaged"),
              std::string::npos)
        << firstErr;
    ASSERT_EQ(first.at("token").size(), 64u);
    EXPECT_TRUE(std::filesystem::is_regular_file(folder + "/deviceToken"));
    EXPECT_EQ(std::filesystem::status(folder).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);

    const auto [second, secondErr] = launchAskingWithErr(temp);
    EXPECT_EQ(linesNaming(secondErr, folder), 0u) << secondErr;
    EXPECT_EQ(second.at("token"), first.at("token"));
}

} // namespace
} // namespace plat
