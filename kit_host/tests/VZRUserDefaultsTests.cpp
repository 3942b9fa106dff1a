// The kit host's file-backed defaults: what reaches the file and when, the load rules for a missing,
// corrupt or misplaced file, write failures, and taking values over from the platform's user defaults.
// Each test runs in its own process, so each one meets a fresh shared store.

#include "kit_host/VZRUserDefaults.hpp"

#include "platform/foundation/Console.hpp"
#include "platform/foundation/Faults.hpp"
#include "platform/foundation/FileManager.hpp"
#include "platform/foundation/NotificationCenter.hpp"
#include "platform/foundation/PropertyList.hpp"
#include "platform/foundation/UserDefaults.hpp"
#include "platform/dispatch/Backend.hpp"
#include "platform/uikit/UIKitTypes.hpp"
#include "testing/TempAppHome.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>

namespace {

using plat::Value;

struct VZRUserDefaultsTest : ::testing::Test {
    plat::test::TempAppHome home;
    plat::sim::ConsoleCapture console;

    std::string file() const { return home.home() + "/Library/Application Support/com.vuzidorazav/VZRUserDefaults.plist"; }
    std::optional<plat::Dictionary> onDisk() const {
        auto bytes = plat::readData(file());
        if (!bytes)
            return std::nullopt;
        auto parsed = plat::PropertyListSerialization::propertyList(*bytes);
        EXPECT_TRUE(parsed && parsed->format == plat::PropertyListSerialization::Format::XML);
        auto dict = plat::PropertyListSerialization::dictionary(*bytes);
        return dict ? std::optional(*dict) : std::nullopt;
    }
};

TEST_F(VZRUserDefaultsTest, ValuesReachTheFileOnlyWhenSynchronised) {
    auto& d = VZRUserDefaults::standardUserDefaults();
    EXPECT_EQ(d.fileURL(), file());
    EXPECT_TRUE(d.dictionaryRepresentation().empty());

    d.synchronize();
    EXPECT_FALSE(d.synchronizeWroteToDisk());
    EXPECT_FALSE(plat::FileManager::defaultManager().fileExists(file())) << "nothing set: nothing written";

    d.setString("ABC", "id");
    d.setBool(true, "flag");
    d.setObject(Value(int64_t{7}), "n");
    EXPECT_FALSE(onDisk()) << "set alone writes nothing";
    d.synchronize();
    EXPECT_TRUE(d.synchronizeWroteToDisk());
    EXPECT_EQ(onDisk(), d.dictionaryRepresentation());
    EXPECT_EQ(plat::FileManager::defaultManager().fileProtection(file()), plat::NSFileProtectionNone);

    d.synchronize();
    EXPECT_FALSE(d.synchronizeWroteToDisk()) << "no change since the last write";

    // Typed readers.
    EXPECT_EQ(d.stringForKey("id"), "ABC");
    EXPECT_FALSE(d.stringForKey("n")) << "a number is not a string";
    EXPECT_TRUE(d.boolForKey("flag"));
    EXPECT_FALSE(d.boolForKey("id")) << "a string is not read as a bool";
    d.setObject(std::nullopt, "n");
    EXPECT_FALSE(d.objectForKey("n"));
    d.removeObjectForKey("flag");
    d.synchronize();
    EXPECT_EQ(onDisk(), (plat::Dictionary{{"id", Value("ABC")}}));
    d.removeAllObjects();
    d.synchronize();
    EXPECT_EQ(onDisk(), plat::Dictionary{});
}

TEST_F(VZRUserDefaultsTest, AFailedWriteIsTriedAgainAtTheNextSynchronise) {
    auto& d = VZRUserDefaults::standardUserDefaults();
    d.setString("A-B", "com.vuzidorazav.iuuid");
    plat::sim::Faults::fail("file.write", "VZRUserDefaults.plist", EIO);
    d.synchronize();
    EXPECT_NE(console.nslog().find("[Zuvadu:UserDefaults] Unable to open file for writing at path " + file()),
              std::string::npos)
        << console.nslog();
    EXPECT_FALSE(onDisk());
    EXPECT_TRUE(d.persistedDataDictionary().empty()) << "nothing was persisted";

    d.synchronize(); // no further change, yet the value is still unwritten
    EXPECT_TRUE(d.synchronizeWroteToDisk());
    ASSERT_TRUE(onDisk());
    EXPECT_EQ(onDisk()->find("com.vuzidorazav.iuuid")->stringValue(), "A-B");
}

// The install ID whose first write failed reaches the file in the same launch: going to the background and
// terminating write what is still unwritten.
TEST_F(VZRUserDefaultsTest, AnUnwrittenValueIsWrittenWhenTheAppLeavesTheForegroundOrEnds) {
    auto& d = VZRUserDefaults::standardUserDefaults();
    int round = 0;
    for (const char* notification : {plat::UIApplicationDidEnterBackgroundNotification,
                                     plat::UIApplicationWillTerminateNotification}) {
        SCOPED_TRACE(notification);
        const std::string id = "ID-" + std::to_string(++round);
        d.setString(id, "com.vuzidorazav.iuuid");
        plat::sim::Faults::fail("file.write", "VZRUserDefaults.plist", EIO);
        EXPECT_FALSE(d.synchronize());
        plat::sim::Faults::reset();
        ASSERT_NE(d.persistedDataDictionary(), d.dictionaryRepresentation());

        plat::NotificationCenter::defaultCenter().post(notification);
        plat::Virtual::runUntilIdle();
        ASSERT_TRUE(onDisk());
        EXPECT_EQ(onDisk()->find("com.vuzidorazav.iuuid")->stringValue(), id);
    }
}

TEST_F(VZRUserDefaultsTest, AValueThatIsNoPropertyListFailsTheWriteAndStaysInMemory) {
    auto& d = VZRUserDefaults::standardUserDefaults();
    d.setObject(Value(), "null");
    d.synchronize();
    EXPECT_NE(console.nslog().find("Unable to open file for writing"), std::string::npos);
    EXPECT_TRUE(d.objectForKey("null"));
    EXPECT_FALSE(onDisk());
}

TEST_F(VZRUserDefaultsTest, AnExistingFileIsLoaded) {
    ASSERT_TRUE(plat::FileManager::defaultManager().createDirectory(home.home() + "/Library/Application Support/com.vuzidorazav", true));
    auto bytes = plat::PropertyListSerialization::data(Value(plat::Dictionary{{"k", Value("v")}}),
                                                       plat::PropertyListSerialization::Format::Binary);
    ASSERT_TRUE(bytes && plat::writeData(file(), *bytes));
    auto& d = VZRUserDefaults::standardUserDefaults();
    EXPECT_EQ(d.stringForKey("k"), "v");
    d.synchronize();
    EXPECT_FALSE(d.synchronizeWroteToDisk());
}

TEST_F(VZRUserDefaultsTest, ACorruptFileIsSetAsideAndReadsAsEmpty) {
    ASSERT_TRUE(plat::FileManager::defaultManager().createDirectory(home.home() + "/Library/Application Support/com.vuzidorazav", true));
    ASSERT_TRUE(plat::writeData(file(), plat::Data{'<', 'p', 'l', 'i'}));
    auto& d = VZRUserDefaults::standardUserDefaults();
    EXPECT_TRUE(d.dictionaryRepresentation().empty());
    const std::string log = console.nslog();
    EXPECT_NE(log.find("[Zuvadu:UserDefaults] failed to read existing UserDefaults file " + file() + " ("),
              std::string::npos) << log;
    EXPECT_NE(log.find("; set aside as " + file() + ".damaged; starting empty\n"), std::string::npos) << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << "one line";
    EXPECT_EQ(plat::readData(file() + ".damaged").value(), (plat::Data{'<', 'p', 'l', 'i'})) << "bytes kept";
    d.setString("x", "k");
    d.synchronize();
    EXPECT_EQ(onDisk(), (plat::Dictionary{{"k", Value("x")}}));
}

TEST_F(VZRUserDefaultsTest, ADirectoryInPlaceOfTheFileIsRemoved) {
    ASSERT_TRUE(plat::FileManager::defaultManager().createDirectory(file() + "/inner", true));
    auto& d = VZRUserDefaults::standardUserDefaults();
    EXPECT_TRUE(d.dictionaryRepresentation().empty());
    EXPECT_NE(console.nslog().find("[Zuvadu:UserDefaults] found directory where file expected. Removing "
                                   "conflicting directory"),
              std::string::npos);
    EXPECT_FALSE(plat::FileManager::defaultManager().fileExists(file()));
}

// A directory where the file belongs takes no more than a damaged file does: the last good write's copy
// gives the values back (the install identifier among them), and a line names the file.
TEST_F(VZRUserDefaultsTest, ADirectoryInPlaceOfTheFileGivesWayToTheLastGoodCopy) {
    const plat::Dictionary values{{"com.vuzidorazav.iuuid", Value("A-B")}};
    auto bytes =
        plat::PropertyListSerialization::data(Value(values), plat::PropertyListSerialization::Format::XML);
    ASSERT_TRUE(plat::FileManager::defaultManager().createDirectory(file() + "/inner", true));
    ASSERT_TRUE(plat::writeData(file() + ".previous", *bytes));
    auto& d = VZRUserDefaults::standardUserDefaults();
    EXPECT_EQ(d.dictionaryRepresentation(), values);
    EXPECT_NE(console.nslog().find(file() + " was a directory; values restored from " + file() + ".previous"),
              std::string::npos)
        << console.nslog();
    EXPECT_EQ(onDisk(), values) << "in place again at once";
}

TEST_F(VZRUserDefaultsTest, ValuesMoveOverFromThePlatformDefaults) {
    auto& platform = plat::UserDefaults::standardUserDefaults();
    auto& d = VZRUserDefaults::standardUserDefaults();

    d.migrateFromNSUserDefaults({"absent", "also-absent"});
    EXPECT_FALSE(onDisk()) << "nothing to move: nothing written";

    platform.set("old", Value("value"));
    platform.set("older", Value(int64_t{3}));
    EXPECT_EQ(d.objectForKeyByMigratingFromNSUserDefaults("old"), Value("value"));
    EXPECT_FALSE(platform.object("old")) << "removed from the platform defaults";
    EXPECT_EQ(onDisk()->find("old")->stringValue(), "value");
    EXPECT_FALSE(d.objectForKeyByMigratingFromNSUserDefaults("never"));

    d.migrateFromNSUserDefaults({"older", "absent"});
    EXPECT_FALSE(platform.object("older"));
    EXPECT_EQ(onDisk()->find("older")->integerValue(), 3);

    // A value already here wins over the platform's.
    platform.set("old", Value("stale"));
    EXPECT_EQ(d.objectForKeyByMigratingFromNSUserDefaults("old"), Value("value"));
    EXPECT_TRUE(platform.object("old"));
}

// A file that cannot be opened or read at launch (too many open files, an I/O error) still holds the install
// identifier: nothing is written over it while it cannot be read, and once it reads, what it holds comes back
// (over a value made meanwhile for want of it) beside the other values set meanwhile. That it cannot be read
// is said once, at the load, not again at every synchronise that tries it again.
TEST_F(VZRUserDefaultsTest, AFileThatCannotBeReadAtLaunchIsNotWrittenOverAndReadLater) {
    const plat::Dictionary values{{"com.vuzidorazav.iuuid", Value("A-B")}, {"other", Value(1)}};
    auto bytes =
        plat::PropertyListSerialization::data(Value(values), plat::PropertyListSerialization::Format::XML);
    ASSERT_TRUE(plat::FileManager::defaultManager().createDirectory(
        home.home() + "/Library/Application Support/com.vuzidorazav", true));
    ASSERT_TRUE(plat::writeData(file(), *bytes));
    // Only the file itself, not its copy or the files written beside it.
    plat::sim::Faults::fail("file.open", file().substr(0, file().size() - 6) + "[.]plist", EMFILE,
                            plat::sim::Faults::kAlways);
    auto& d = VZRUserDefaults::standardUserDefaults();
    EXPECT_EQ(d.stringForKey("com.vuzidorazav.iuuid"), std::nullopt);
    // Made anew for want of the file's: the file's own comes back once it reads.
    d.setString("C-D", "com.vuzidorazav.iuuid");
    d.setString("x", "k");
    for (int attempt = 0; attempt < 3; ++attempt)
        EXPECT_FALSE(d.synchronize());
    EXPECT_EQ(d.unreadFile(), file());
    const std::string said = console.err();
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    EXPECT_NE(said.find("[Zuvadu:UserDefaults]: " + file() + " cannot be read ("), std::string::npos) << said;
    plat::sim::Faults::reset();
    EXPECT_EQ(onDisk(), values);
    EXPECT_FALSE(std::filesystem::exists(file() + ".damaged"));

    EXPECT_TRUE(d.synchronize());
    plat::Dictionary expected = values;
    expected.set("k", Value("x"));
    EXPECT_EQ(onDisk(), expected);
    EXPECT_EQ(d.stringForKey("com.vuzidorazav.iuuid"), "A-B");
}

// The file lost its values (bytes that do not read, a folder in its place, a key gone from a file that reads)
// and the copy of the last good write, which holds them, cannot be opened or read now: that copy is no
// "none". Nothing is written while it cannot be read, so a value made meanwhile for want of it never replaces
// it; it is named once however often a synchronise tries it again, and once it reads, what the file did not
// hold comes from it (over the value made meanwhile) and the next synchronise writes it to the file.
struct LostValues {
    const char* name;
    std::function<void(const std::string&)> make;
    bool fileReads; // the file still reads, without the key: the copy is looked at for that key alone
};

void PrintTo(const LostValues& c, std::ostream* os) {
    *os << c.name;
}

struct VZRUserDefaultsUnreadableCopyTest : VZRUserDefaultsTest, ::testing::WithParamInterface<LostValues> {};

TEST_P(VZRUserDefaultsUnreadableCopyTest, IsWaitedForAndNeverWrittenOver) {
    const LostValues& c = GetParam();
    const std::string copy = file() + ".previous";
    const plat::Dictionary values{{"com.vuzidorazav.iuuid", Value("A-B")}, {"other", Value(1)}};
    const auto asDictionary = [](const std::string& path) -> std::optional<plat::Dictionary> {
        auto bytes = plat::readData(path);
        if (!bytes)
            return std::nullopt;
        auto dictionary = plat::PropertyListSerialization::dictionary(*bytes);
        return dictionary ? std::optional(*dictionary) : std::nullopt;
    };
    ASSERT_TRUE(plat::FileManager::defaultManager().createDirectory(
        home.home() + "/Library/Application Support/com.vuzidorazav", true));
    ASSERT_TRUE(plat::writeData(copy, *plat::PropertyListSerialization::data(
                                          Value(values), plat::PropertyListSerialization::Format::XML)));
    c.make(file());
    // The copy alone, not the files an atomic write of it goes through.
    plat::sim::Faults::fail("file.open", file() + "[.]previous", EACCES, plat::sim::Faults::kAlways);

    auto& d = VZRUserDefaults::standardUserDefaults();
    EXPECT_FALSE(d.objectForKey("com.vuzidorazav.iuuid"));
    if (c.fileReads) {
        bool unreadable = false;
        EXPECT_FALSE(d.lastGoodObjectForKey("com.vuzidorazav.iuuid", &unreadable));
        EXPECT_TRUE(unreadable);
    }
    EXPECT_EQ(d.unreadFile(), copy);
    d.setString("C-D", "com.vuzidorazav.iuuid");
    d.setString("x", "k");
    for (int attempt = 0; attempt < 3; ++attempt)
        EXPECT_FALSE(d.synchronize());
    EXPECT_EQ(d.unreadFile(), copy);
    const std::string err = console.err();
    size_t named = 0;
    for (size_t at = 0; (at = err.find(copy + " cannot be read (", at)) != std::string::npos; ++at)
        ++named;
    EXPECT_EQ(named, 1u) << err;

    plat::sim::Faults::reset();
    EXPECT_EQ(asDictionary(copy), values) << "nothing written over the copy";
    EXPECT_EQ(d.unreadFile(), std::nullopt);
    EXPECT_EQ(d.stringForKey("com.vuzidorazav.iuuid"), "A-B");
    EXPECT_TRUE(d.synchronize());
    plat::Dictionary expected = values;
    expected.set("k", Value("x"));
    EXPECT_EQ(onDisk(), expected);
    EXPECT_EQ(asDictionary(copy), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Lost, VZRUserDefaultsUnreadableCopyTest,
    ::testing::Values(
        LostValues{"DamagedBytes",
                   [](const std::string& path) {
                       ASSERT_TRUE(plat::writeData(path, plat::Data{'<', 'p'}));
                   },
                   false},
        LostValues{"Folder",
                   [](const std::string& path) { ASSERT_TRUE(std::filesystem::create_directory(path)); },
                   false},
        LostValues{"KeyGone",
                   [](const std::string& path) {
                       ASSERT_TRUE(plat::writeData(path, *plat::PropertyListSerialization::data(
                                                             Value(plat::Dictionary{{"other", Value(1)}}),
                                                             plat::PropertyListSerialization::Format::XML)));
                   },
                   true}),
    [](const auto& info) { return std::string(info.param.name); });

// A damaged file is set aside and the values come back from the copy of the last good write, in the file
// again at once: the install identifier survives.
TEST_F(VZRUserDefaultsTest, ADamagedFileIsRestoredFromTheLastGoodWrite) {
    const plat::Dictionary values{{"com.vuzidorazav.iuuid", Value("A-B")}};
    {
        auto bytes = plat::PropertyListSerialization::data(Value(values), plat::PropertyListSerialization::Format::XML);
        ASSERT_TRUE(plat::FileManager::defaultManager().createDirectory(home.home() + "/Library/Application Support/com.vuzidorazav", true));
        ASSERT_TRUE(plat::writeData(file() + ".previous", *bytes));
        ASSERT_TRUE(plat::writeData(file(), plat::Data{'<', 'p', 'l', 'i'}));
    }
    auto& d = VZRUserDefaults::standardUserDefaults();
    EXPECT_EQ(d.dictionaryRepresentation(), values);
    EXPECT_EQ(onDisk(), values);
    const std::string log = console.nslog();
    EXPECT_NE(log.find("; set aside as " + file() + ".damaged; values restored from " + file() + ".previous\n"),
              std::string::npos) << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << "one line";

    // Each write keeps the copy up to date.
    d.setString("C-D", "com.vuzidorazav.iuuid");
    d.synchronize();
    auto previous = plat::readData(file() + ".previous");
    ASSERT_TRUE(previous);
    EXPECT_EQ(plat::PropertyListSerialization::dictionary(*previous).value(), d.dictionaryRepresentation());
}

// Whatever stands where the file belongs and can never be it (a link, to an endless device too, a pipe that
// would block the read, more bytes than the store ever holds) is set aside with one line and never read
// whole or waited on; the values come back from the last good copy, as for a damaged file.
struct NoFileInPlace {
    const char* name;
    std::function<void(const std::string&)> make;
    std::string reason;
};

void PrintTo(const NoFileInPlace& c, std::ostream* os) {
    *os << c.name;
}

struct VZRUserDefaultsNoFileTest : VZRUserDefaultsTest, ::testing::WithParamInterface<NoFileInPlace> {};

TEST_P(VZRUserDefaultsNoFileTest, IsSetAsideAndTheLastGoodCopyRestored) {
    const NoFileInPlace& c = GetParam();
    const plat::Dictionary values{{"com.vuzidorazav.iuuid", Value("A-B")}};
    auto bytes = plat::PropertyListSerialization::data(Value(values), plat::PropertyListSerialization::Format::XML);
    ASSERT_TRUE(plat::FileManager::defaultManager().createDirectory(
        home.home() + "/Library/Application Support/com.vuzidorazav", true));
    ASSERT_TRUE(plat::writeData(file() + ".previous", *bytes));
    c.make(file());

    auto& d = VZRUserDefaults::standardUserDefaults();
    EXPECT_EQ(d.dictionaryRepresentation(), values);
    EXPECT_EQ(onDisk(), values) << "in place again at once";
    const std::string err = console.err();
    EXPECT_EQ(err, "[Zuvadu:UserDefaults]: " + file() + " " + c.reason + "; set aside as " + file() +
                       ".damaged, values restored from " + file() + ".previous\n");
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, VZRUserDefaultsNoFileTest,
    ::testing::Values(
        NoFileInPlace{"LinkToAnEndlessDevice",
                      [](const std::string& path) { std::filesystem::create_symlink("/dev/zero", path); },
                      "is a symbolic link, not a file"},
        NoFileInPlace{"Pipe", [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
                      "is a pipe, socket or device, not a file"},
        NoFileInPlace{"TwoMiB",
                      [](const std::string& path) {
                          std::ofstream(path).put('<');
                          std::filesystem::resize_file(path, 2 << 20);
                      },
                      "is 2097152 bytes, more than the 1048576 it can hold"}),
    [](const auto& info) { return std::string(info.param.name); });

// A file where the store's folder belongs would fail every write for good (a new install ID at every launch):
// the first write sets it aside with one line and makes the folder.
TEST_F(VZRUserDefaultsTest, AFileWhereTheFolderBelongsIsSetAsideByTheFirstWrite) {
    const std::string folder = home.home() + "/Library/Application Support/com.vuzidorazav";
    std::filesystem::create_directories(home.home() + "/Library/Application Support");
    std::ofstream(folder) << "x";
    auto& d = VZRUserDefaults::standardUserDefaults();
    EXPECT_TRUE(d.dictionaryRepresentation().empty());
    d.setString("A-B", "com.vuzidorazav.iuuid");
    EXPECT_TRUE(d.synchronize());
    EXPECT_EQ(onDisk(), (plat::Dictionary{{"com.vuzidorazav.iuuid", Value("A-B")}}));
    EXPECT_EQ(console.err(), "[Zuvadu:UserDefaults]: " + folder + " is a file, not a folder; set aside as " + folder +
                                 ".damaged, making the folder again\n");
}

// The same holds for a file where a folder above it belongs: it is set aside, and the whole path made.
TEST_F(VZRUserDefaultsTest, AFileWhereAFolderAboveItBelongsIsSetAsideByTheFirstWrite) {
    const std::string parent = home.home() + "/Library/Application Support";
    std::filesystem::remove_all(parent);
    std::filesystem::create_directories(home.home() + "/Library");
    std::ofstream(parent) << "x";
    auto& d = VZRUserDefaults::standardUserDefaults();
    d.setString("A-B", "com.vuzidorazav.iuuid");
    EXPECT_TRUE(d.synchronize());
    EXPECT_EQ(onDisk(), (plat::Dictionary{{"com.vuzidorazav.iuuid", Value("A-B")}}));
    EXPECT_EQ(console.err(), "[Zuvadu:UserDefaults]: " + parent + " is a file, not a folder; set aside as " + parent +
                                 ".damaged, making the folder again\n");
}

// A value leaves the platform's defaults only once it is in this store's file: after a failed write it is
// still there to be taken over at the next launch.
TEST_F(VZRUserDefaultsTest, AFailedWriteKeepsTheValueInThePlatformDefaults) {
    auto& platform = plat::UserDefaults::standardUserDefaults();
    auto& d = VZRUserDefaults::standardUserDefaults();
    platform.set("install", Value("ID-1"));
    platform.set("device", Value("D-1"));

    plat::sim::Faults::fail("file.write", "VZRUserDefaults.plist", EIO);
    EXPECT_EQ(d.objectForKeyByMigratingFromNSUserDefaults("install"), Value("ID-1"));
    EXPECT_FALSE(onDisk());
    EXPECT_EQ(platform.object("install"), Value("ID-1"));

    d.removeObjectForKey("install");
    plat::sim::Faults::fail("file.write", "VZRUserDefaults.plist", EIO);
    d.migrateFromNSUserDefaults({"install", "device"});
    EXPECT_FALSE(onDisk());
    EXPECT_EQ(platform.object("install"), Value("ID-1"));
    EXPECT_EQ(platform.object("device"), Value("D-1"));

    d.migrateFromNSUserDefaults({"install", "device"});
    ASSERT_TRUE(onDisk());
    EXPECT_EQ(onDisk()->find("install")->stringValue(), "ID-1");
    EXPECT_FALSE(platform.object("install"));
    EXPECT_FALSE(platform.object("device"));
}

} // namespace
