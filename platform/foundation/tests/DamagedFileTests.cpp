// Reading back state an earlier launch stored: what stands in a file's or a folder's place, bounded reads, and
// numbers and times of the right type that are still no value their owner could have written.

#include "platform/foundation/DamagedFile.hpp"

#include "platform/foundation/Console.hpp"
#include "platform/foundation/Faults.hpp"
#include "platform/foundation/FileManager.hpp"
#include "testing/TempAppHome.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>

namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr int64_t i64max = std::numeric_limits<int64_t>::max();
constexpr int64_t i64min = std::numeric_limits<int64_t>::min();

TEST(StoredNumberTest, EveryValueOutsideItsRangeOrNotFiniteIsAFaultThatNamesIt) {
    struct Case {
        double value;
        const char* fault; // nullptr: sound
    };
    const Case cases[] = {
        {0, nullptr},
        {2147483647, nullptr},
        {-7, "-7 is outside 0..2147483647"},
        {2147483648.0, "2147483648 is outside 0..2147483647"},
        {3000000000.0, "3000000000 is outside 0..2147483647"},
        {1e300, "1.0000000000000001e+300 is outside 0..2147483647"},
        {std::nan(""), "not a finite number"},
        {inf, "not a finite number"},
        {-inf, "not a finite number"},
    };
    for (const auto& c : cases) {
        const auto fault = plat::storedNumberFault(c.value, 0, 2147483647);
        if (c.fault == nullptr) {
            EXPECT_FALSE(fault) << c.value << ": " << *fault;
        } else {
            ASSERT_TRUE(fault) << c.value;
            EXPECT_EQ(*fault, c.fault);
        }
    }
}

TEST(StoredNumberTest, IntegersKeepTheirFullRange) {
    EXPECT_FALSE(plat::storedIntegerFault(i64max, i64min, i64max));
    EXPECT_FALSE(plat::storedIntegerFault(i64min, i64min, i64max));
    EXPECT_EQ(*plat::storedIntegerFault(i64min, 0, i64max), "-9223372036854775808 is outside 0..9223372036854775807");
    EXPECT_EQ(*plat::storedIntegerFault(4294967296, 0, 4294967295), "4294967296 is outside 0..4294967295");
}

TEST(StoredTimeTest, ATimeAtOrBefore1970OrBeyondTheLatestIsAFault) {
    const double now = 1.8e9;
    struct Case {
        double value;
        double latest;
        const char* fault;
    };
    const Case cases[] = {
        {now, now, nullptr},
        {1e-300, now, "at or before 1970"},
        {0, now, "at or before 1970"},
        {-5, now, "at or before 1970"},
        {-9.2e18, now, "at or before 1970"},
        {now + 1, now, "after 1800000000"},
        {9.2e18, inf, nullptr},
        {std::nan(""), inf, "not a finite number"},
        {inf, inf, "not a finite number"},
    };
    for (const auto& c : cases) {
        const auto fault = plat::storedTimeFault(c.value, c.latest);
        if (c.fault == nullptr) {
            EXPECT_FALSE(fault) << c.value << ": " << *fault;
        } else {
            ASSERT_TRUE(fault) << c.value;
            EXPECT_EQ(*fault, c.fault);
        }
    }
}

// What stands where a state file belongs: each kind that is no file, and a file past its bound, gives the
// same words to the check, to the bounded read (which sets nothing aside) and to the line of readStateFile.
TEST(StateFileTest, EveryKindThatIsNoFileAndAFileTooLargeIsNamedTheSameWayByEveryReader) {
    plat::test::TempAppHome home;
    namespace fs = std::filesystem;
    const std::string dir = home.root() + "/state";
    fs::create_directories(dir + "/folder");
    std::ofstream(dir + "/large") << std::string(33, 'x');
    std::ofstream(dir + "/sound") << "1234";
    ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0600), 0);
    fs::create_symlink(dir + "/sound", dir + "/link");
    struct Case {
        const char* name;
        const char* fault; // nullptr: read as it is
    };
    const Case cases[] = {
        {"folder", "is a folder, not a file"},
        {"fifo", "is a pipe, socket or device, not a file"},
        {"link", "is a symbolic link, not a file"},
        {"large", "is 33 bytes, more than the 32 it can hold"},
        {"sound", nullptr},
        {"missing", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir + "/" + c.name;
        const auto fault = plat::stateFileFault(path, 32);
        std::string why;
        const auto bytes = plat::readRegularFile(path, 32, &why);
        if (c.fault) {
            ASSERT_TRUE(fault);
            EXPECT_EQ(*fault, c.fault);
            EXPECT_FALSE(bytes);
            EXPECT_EQ(why, c.fault);
            EXPECT_EQ(plat::stateFileKind(path) == plat::StateFileKind::missing, false) << "nothing set aside";
            plat::sim::ConsoleCapture console;
            EXPECT_FALSE(plat::readStateFile("owner", path, 32));
            EXPECT_NE(plat::sim::Console::capturedStderr().find("owner: " + path + " " + c.fault + "; set aside as " +
                                                                path + ".damaged"),
                      std::string::npos)
                << plat::sim::Console::capturedStderr();
        } else {
            EXPECT_FALSE(fault);
            EXPECT_TRUE(why.empty());
            EXPECT_EQ(bytes.has_value(), std::string(c.name) == "sound");
        }
    }
}

// A file where a state folder belongs inside the app home is set aside with one line and the folder made; the
// same file outside the home is the device's, and left alone.
TEST(StateFileTest, AFileWhereAFolderBelongsInsideTheHomeIsSetAsideAndTheFolderMade) {
    plat::test::TempAppHome home;
    namespace fs = std::filesystem;
    const std::string caches = plat::AppHome::caches();
    std::ofstream(caches + "/Owner") << "in the way";
    plat::sim::ConsoleCapture console;
    ASSERT_TRUE(plat::makeStateFolder("owner", caches + "/Owner/a/b"));
    EXPECT_TRUE(fs::is_directory(caches + "/Owner/a/b"));
    EXPECT_TRUE(fs::is_regular_file(caches + "/Owner.damaged"));
    EXPECT_NE(plat::sim::Console::capturedStderr().find("owner: " + caches + "/Owner is a file, not a folder; set aside as " +
                                                        caches + "/Owner.damaged, making the folder"),
              std::string::npos)
        << plat::sim::Console::capturedStderr();
    // A link to a folder leads to it, as the device's own folders may.
    fs::create_directories(home.root() + "/elsewhere");
    fs::create_symlink(home.root() + "/elsewhere", caches + "/Linked");
    EXPECT_TRUE(plat::makeStateFolder("owner", caches + "/Linked/c"));
    EXPECT_TRUE(fs::is_directory(home.root() + "/elsewhere/c"));

    const std::string outside = home.root() + "/outside";
    std::ofstream(outside) << "not the app's";
    EXPECT_FALSE(plat::makeStateFolder("owner", outside + "/d"));
    EXPECT_TRUE(fs::is_regular_file(outside));

    // The device folder's own folders are the device's state as much, and are made with the mode asked for.
    const std::string registrar = home.deviceFolder() + "/Registrar";
    std::ofstream(registrar) << "in the way";
    ASSERT_TRUE(plat::makeStateFolder("owner", registrar + "/inner", "making it again",
                                      plat::Dictionary{{plat::NSFilePosixPermissions, plat::Value(0700)}}));
    EXPECT_TRUE(fs::is_regular_file(registrar + ".damaged"));
    for (const std::string& made : {registrar, registrar + "/inner"}) {
        EXPECT_EQ(fs::status(made).permissions() & fs::perms::all, fs::perms::owner_all) << made;
    }
}

// Folders that hold state files: whatever stands in a folder's place and is none (a file, a pipe, a link to
// no folder) is set aside with one line and the folder made; a folder or a link to one stays.
TEST(StateFolderTest, WhatIsNoFolderWhereAFolderBelongsIsSetAsideWithOneLine) {
    plat::test::TempAppHome home;
    const std::string path = plat::AppHome::caches() + "/state";
    const struct {
        const char* name;
        std::function<void()> make;
        const char* reason; // none: it stays
    } cases[] = {
        {"nothing", [] {}, nullptr},
        {"a folder", [&] { std::filesystem::create_directory(path); }, nullptr},
        {"a link to a folder",
         [&] {
             std::filesystem::create_directory(path + "-target");
             std::filesystem::create_directory_symlink(path + "-target", path);
         },
         nullptr},
        {"a file", [&] { std::ofstream(path) << "x"; }, "is a file, not a folder"},
        {"a pipe", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, "is a pipe, socket or device, not a folder"},
        {"a link to nothing", [&] { std::filesystem::create_symlink(path + "-nowhere", path); },
         "is a symbolic link to no folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(path);
        std::filesystem::remove_all(path + "-target");
        std::filesystem::remove_all(path + ".damaged");
        c.make();
        plat::sim::ConsoleCapture console;
        plat::sim::Console::clearCaptured();
        EXPECT_TRUE(plat::makeStateFolder("owner", path, "making it again"));
        EXPECT_TRUE(std::filesystem::is_directory(path));
        if (!c.reason) {
            EXPECT_EQ(console.err(), "");
            EXPECT_FALSE(plat::wasSetAside(path));
            continue;
        }
        EXPECT_EQ(console.err(), "owner: " + path + " " + c.reason + "; set aside as " + path +
                                     ".damaged, making it again\n");
        EXPECT_TRUE(plat::wasSetAside(path));
    }
}

// Opening or reading a state file may fail for a while (too many open files, an I/O error, a permission):
// that says nothing of what it holds. It is kept where it is with one line, the read answers none and says
// why, and the next read, once the failure passed, gets the bytes.
TEST(StateFileTest, AFileThatCannotBeOpenedOrReadNowIsKeptAndReadLater) {
    plat::test::TempAppHome home;
    const std::string path = home.root() + "/state";
    std::ofstream(path) << "1234";
    const struct {
        const char* op;
        int error;
    } cases[] = {{"file.open", EMFILE}, {"file.open", EACCES}, {"file.read", EIO}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.op) + " " + std::strerror(c.error));
        plat::sim::ConsoleCapture console;
        plat::sim::Console::clearCaptured();
        plat::sim::Faults::fail(c.op, path, c.error, 3);
        plat::StateFileRead read = plat::StateFileRead::read;
        std::string why;
        EXPECT_FALSE(plat::readRegularFile(path, 32, &why, &read));
        EXPECT_EQ(read, plat::StateFileRead::unreadable);
        EXPECT_EQ(why, std::string("cannot be read (") + std::strerror(c.error) + ")");
        // The owner tries again at every use: the file is said once, not at every try, until it reads again.
        for (int tries = 0; tries < 2; ++tries) {
            EXPECT_FALSE(plat::readStateFile("owner", path, 32, "starting empty", &read));
            EXPECT_EQ(read, plat::StateFileRead::unreadable);
        }
        EXPECT_EQ(console.err(), "owner: " + path + " " + why + "; kept as it is\n");
        EXPECT_FALSE(plat::wasSetAside(path));
        const auto bytes = plat::readStateFile("owner", path, 32, "starting empty", &read);
        ASSERT_TRUE(bytes);
        EXPECT_EQ(std::string(bytes->begin(), bytes->end()), "1234");
        EXPECT_EQ(read, plat::StateFileRead::read);
    }
    plat::StateFileRead read = plat::StateFileRead::read;
    EXPECT_FALSE(plat::readStateFile("owner", path + "-missing", 32, "starting empty", &read));
    EXPECT_EQ(read, plat::StateFileRead::missing);
}

// A file where a folder on a state file's way belongs leaves no place for the state file: nothing is there,
// as when the folder is missing, and no line says it cannot be read. The file stays until the owner makes the
// folder to write its state, which sets it aside. Before, the read was "cannot be read (Not a directory);
// kept as it is" at every launch, and the owner never wrote its state.
TEST(StateFileTest, AFileWhereAFolderOnTheWayBelongsLeavesNothingToRead) {
    plat::test::TempAppHome home;
    plat::sim::ConsoleCapture console;
    const std::string folder = home.deviceFolder() + "/Owner";
    std::ofstream(folder) << "in the way";
    for (const std::string& path : {folder + "/state", folder + "/inner/state"}) {
        SCOPED_TRACE(path);
        plat::StateFileRead read = plat::StateFileRead::read;
        std::string why = "unchanged";
        EXPECT_FALSE(plat::readRegularFile(path, 32, &why, &read));
        EXPECT_EQ(read, plat::StateFileRead::missing);
        EXPECT_EQ(why, "unchanged");
        EXPECT_FALSE(plat::readStateFile("owner", path, 32, "starting empty", &read));
        EXPECT_EQ(read, plat::StateFileRead::missing);
    }
    EXPECT_EQ(console.err(), "");
    ASSERT_TRUE(plat::makeStateFolder("owner", folder));
    EXPECT_EQ(console.err(), "owner: " + folder + " is a file, not a folder; set aside as " + folder +
                                 ".damaged, making the folder\n");
}

// A file larger than its owner ever writes is set aside by its size, without being opened; one within the
// bound, or anything that is no file, is left to the other checks.
TEST(StateFileTest, AFileLargerThanItsBoundIsSetAsideBySizeAlone) {
    plat::test::TempAppHome home;
    const std::string path = home.root() + "/state.plist";
    std::ofstream(path) << "x";
    std::filesystem::resize_file(path, 4096);
    plat::sim::ConsoleCapture console;
    plat::sim::Console::clearCaptured();
    plat::sim::Faults::fail("file.open", path, EIO, plat::sim::Faults::kAlways);
    EXPECT_FALSE(plat::setAsideIfLargerThan("owner", path, 4096));
    EXPECT_TRUE(plat::setAsideIfLargerThan("owner", path, 4095));
    EXPECT_EQ(plat::sim::Faults::firedCount("file.open"), 0);
    EXPECT_EQ(console.err(), "owner: " + path + " is 4096 bytes, more than the 4095 it can hold; set aside as " + path +
                                 ".damaged, starting empty\n");
    std::filesystem::create_directory(path);
    EXPECT_FALSE(plat::setAsideIfLargerThan("owner", path, 0));
}

} // namespace
