// The backup-excluded plist: where it lives, the move out of Documents, writes with backup exclusion, the
// read cache and deletion.

#include "instance_id/DAVInstanceIDBackupExcludedPlist.hpp"
#include "instance_id/tests/InstanceIDTestSupport.hpp"
#include "platform/foundation/AppHome.hpp"
#include "platform/foundation/Faults.hpp"
#include "platform/foundation/Console.hpp"
#include "platform/foundation/FileManager.hpp"
#include "platform/foundation/PropertyList.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>

namespace {

constexpr const char* kPlistSubDirectory = "Razoza/VedudoduInstanceID";

class DAVInstanceIDBackupExcludedPlistTest : public iid_test::InstanceIDDeviceTest {
protected:
    std::string subDirectory() const { return plat::AppHome::applicationSupport() + "/" + kPlistSubDirectory; }
    std::string supportPath() const { return subDirectory() + "/g-checkin.plist"; }
    std::string documentsPath() const { return plat::AppHome::documents() + "/g-checkin.plist"; }
    void makeSubDirectory() {
        ASSERT_TRUE(plat::FileManager::defaultManager().createDirectory(subDirectory(), true));
    }
    void writePlistFile(const std::string& path, const plat::Dictionary& dict) {
        auto bytes = plat::PropertyListSerialization::data(plat::Value(dict),
                                                          plat::PropertyListSerialization::Format::XML);
        ASSERT_TRUE(bytes && plat::writeData(path, *bytes));
    }
    std::optional<plat::Dictionary> readPlistFile(const std::string& path) {
        auto data = plat::readData(path);
        if (!data) {
            return std::nullopt;
        }
        auto dict = plat::PropertyListSerialization::dictionary(std::span<const std::uint8_t>(*data));
        return dict ? std::optional<plat::Dictionary>(*dict) : std::nullopt;
    }
    bool exists(const std::string& path) { return plat::FileManager::defaultManager().fileExists(path); }
};

// The sub-directory does not exist when this object is built, so it addresses Documents. Index 1
// maps to the Documents path, 2 to the sub-directory path, and any other index gives an empty
// path.
TEST_F(DAVInstanceIDBackupExcludedPlistTest, WithoutTheSubDirectoryTheFileIsAddressedInDocuments) {
    DAVInstanceIDBackupExcludedPlist plist("g-checkin", kPlistSubDirectory);
    EXPECT_FALSE(plist.fileInApplicationSupport());
    EXPECT_EQ(plist.plistDirectory(), DAVInstanceIDPlistDirectoryDocuments);
    EXPECT_EQ(plist.plistPathInDirectory(1), documentsPath());
    EXPECT_EQ(plist.plistPathInDirectory(2), supportPath());
    // logged() is called before the call under test, as in the other tests, so that the loggedCode
    // check below concerns what pathWithName logs.
    logged();
    EXPECT_EQ(plist.pathWithName("x", 3), "");
    EXPECT_TRUE(loggedCode(6003));
    // A null error slot is accepted. The write lands in Documents because that is the location
    // this object chose.
    ASSERT_TRUE(plist.writeDictionary({{"a", 1}}, nullptr));
    EXPECT_TRUE(exists(documentsPath()));
    // Even once the sub-directory appears the object keeps its location.
    makeSubDirectory();
    // The location is chosen once, when the object is built, and later changes on disk do not
    // alter it.
    EXPECT_EQ(plist.plistDirectory(), DAVInstanceIDPlistDirectoryDocuments);
}

// The file moves into the sub-directory only when it exists in Documents alone, and that move
// happens in the constructor. When both copies exist, nothing moves and the Documents copy is the
// one that is read.
TEST_F(DAVInstanceIDBackupExcludedPlistTest, AFileOnlyInDocumentsMovesAndBothCopiesStayPut) {
    makeSubDirectory();
    writePlistFile(documentsPath(), {{"from", "documents"}});
    {
        // The block ends this object's life before the Documents copy is written again, so the
        // next object is built against the new state of the disk.
        DAVInstanceIDBackupExcludedPlist plist("g-checkin", kPlistSubDirectory);
        EXPECT_TRUE(plist.fileInApplicationSupport());
        EXPECT_FALSE(exists(documentsPath()));
        EXPECT_EQ(plist.contentAsDictionary(), (plat::Dictionary{{"from", "documents"}}));
    }
    writePlistFile(documentsPath(), {{"from", "documents again"}});
    DAVInstanceIDBackupExcludedPlist both("g-checkin", kPlistSubDirectory);
    EXPECT_FALSE(both.fileInApplicationSupport());
    EXPECT_TRUE(exists(documentsPath()));
    EXPECT_TRUE(exists(supportPath()));
    EXPECT_EQ(both.contentAsDictionary(), (plat::Dictionary{{"from", "documents again"}}));
}

// The rename fault matches paths containing "g-checkin", so the move in the constructor fails. The
// object falls back to Documents and still reads the content there.
TEST_F(DAVInstanceIDBackupExcludedPlistTest, AFailedMoveIsLoggedAndKeepsDocuments) {
    makeSubDirectory();
    writePlistFile(documentsPath(), {{"k", "v"}});
    logged();
    plat::sim::Faults::fail("file.rename", "g-checkin", EIO);
    DAVInstanceIDBackupExcludedPlist plist("g-checkin", kPlistSubDirectory);
    EXPECT_TRUE(loggedCode(6002));
    EXPECT_FALSE(plist.fileInApplicationSupport());
    EXPECT_TRUE(exists(documentsPath()));
    EXPECT_EQ(plist.contentAsDictionary(), (plat::Dictionary{{"k", "v"}}));
}

TEST_F(DAVInstanceIDBackupExcludedPlistTest, WritesAreXMLExcludedFromBackupAndCached) {
    makeSubDirectory();
    DAVInstanceIDBackupExcludedPlist plist("g-checkin", kPlistSubDirectory);
    EXPECT_FALSE(plist.doesFileExist());
    EXPECT_FALSE(plist.contentAsDictionary());
    const plat::Dictionary dict{{"VUREzodevevUDLastCheckinTimestampKey", std::int64_t{1234}},
                                {"VUREzodevevUDGServicesData", plat::Dictionary{}}};
    // The slot starts out holding an error, which shows that a successful write clears it rather
    // than leaving it as it was.
    DAVInstanceIDErrorSlot error = plat::Error("stale", 1);
    ASSERT_TRUE(plist.writeDictionary(dict, &error));
    EXPECT_FALSE(error);
    EXPECT_TRUE(plist.doesFileExist());
    EXPECT_TRUE(plat::FileManager::defaultManager().isExcludedFromBackup(supportPath()));
    const auto text = plat::readData(supportPath());
    ASSERT_TRUE(text);
    // The first five bytes are "<?xml", which confirms the XML format rather than the binary one.
    EXPECT_EQ(std::string(text->begin(), text->begin() + 5), "<?xml");
    EXPECT_EQ(readPlistFile(supportPath()), dict);

    // The cache hides changes others make to the file until it is emptied by a delete.
    writePlistFile(supportPath(), {{"other", 1}});
    // The write filled this object's cache, so the change made on disk is not seen. The fresh
    // object below has no cache and reads the disk.
    EXPECT_EQ(plist.contentAsDictionary(), dict);
    DAVInstanceIDBackupExcludedPlist fresh("g-checkin", kPlistSubDirectory);
    EXPECT_EQ(fresh.contentAsDictionary(), (plat::Dictionary{{"other", 1}}));

    // Deleting also empties the cache, so the read that follows goes to the disk and finds no
    // file.
    EXPECT_TRUE(plist.deleteFile(&error));
    EXPECT_FALSE(plist.doesFileExist());
    EXPECT_FALSE(plist.contentAsDictionary());
    // Deleting what is not there succeeds.
    EXPECT_TRUE(plist.deleteFile(&error));
}

TEST_F(DAVInstanceIDBackupExcludedPlistTest, FailuresOfWriteExclusionAndDelete) {
    makeSubDirectory();
    DAVInstanceIDBackupExcludedPlist plist("g-checkin", kPlistSubDirectory);
    logged();
    plat::sim::Faults::fail("file.write", "g-checkin", ENOSPC);
    // One slot serves all three steps; it is reset before the delete so that the check sees the
    // delete's error alone.
    DAVInstanceIDErrorSlot error;
    EXPECT_FALSE(plist.writeDictionary({{"a", 1}}, &error));
    EXPECT_TRUE(loggedCode(6000));
    EXPECT_FALSE(plist.doesFileExist());
    EXPECT_FALSE(plist.contentAsDictionary());

    // The backup-exclusion attribute fails after the bytes are already written. The write reports
    // failure, yet both the file and the cache hold the new dictionary.
    plat::sim::Faults::fail("file.xattr", "g-checkin", EIO);
    EXPECT_FALSE(plist.writeDictionary({{"b", 2}}, &error));
    EXPECT_TRUE(error);
    EXPECT_TRUE(loggedCode(6001));
    EXPECT_EQ(readPlistFile(supportPath()), (plat::Dictionary{{"b", 2}}));
    EXPECT_EQ(plist.contentAsDictionary(), (plat::Dictionary{{"b", 2}}));

    plat::sim::Faults::fail("file.remove", "g-checkin", EACCES);
    error.reset();
    EXPECT_FALSE(plist.deleteFile(&error));
    EXPECT_TRUE(error);
    // The remove failed, so the file is still on disk and the emptied cache is filled again by
    // reading it.
    EXPECT_FALSE(plist.contentAsDictionary() == std::nullopt); // the file is still there and read again
}

// A file that is no property-list dictionary reads as absent and is set aside with one line on standard
// error, so the check-in is written afresh instead of failing to read at every launch.
TEST_F(DAVInstanceIDBackupExcludedPlistTest, ADamagedFileReadsAsAbsentAndIsSetAside) {
    // Two kinds of damage are tried: bytes that are no plist at all, and a well-formed plist whose
    // root is an array instead of a dictionary.
    makeSubDirectory();
    for (std::string_view content : {std::string_view("not a plist"),
                                     std::string_view("<?xml version=\"1.0\"?><plist><array/></plist>")}) {
        ASSERT_TRUE(plat::writeData(supportPath(), plat::Data(content.begin(), content.end())));
        (void)plat::FileManager::defaultManager().removeItem(supportPath() + ".damaged");
        DAVInstanceIDBackupExcludedPlist plist("g-checkin", kPlistSubDirectory);
        // The file exists before the read because existence does not depend on the content.
        EXPECT_TRUE(plist.doesFileExist());
        plat::sim::ConsoleCapture console;
        // Captured text is cleared after the capture starts, so only what the read prints is
        // compared.
        plat::sim::Console::clearCaptured();
        EXPECT_FALSE(plist.contentAsDictionary()) << content;
        EXPECT_FALSE(plist.doesFileExist());
        EXPECT_EQ(plat::readData(supportPath() + ".damaged").value(), plat::Data(content.begin(), content.end()));
        const std::string err = console.err();
        EXPECT_EQ(err.rfind("[Vedudodu/InstanceID]: " + supportPath() + " is not a property list dictionary (", 0),
                  0u) << err;
        EXPECT_NE(err.find("; set aside as " + supportPath() + ".damaged, starting empty\n"), std::string::npos);
        // Exactly one newline means the read printed a single line.
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);

        // After the set-aside the path is free, and the write creates a sound file there.
        ASSERT_TRUE(plist.writeDictionary({{"k", "v"}}, nullptr));
        EXPECT_EQ(readPlistFile(supportPath()), (plat::Dictionary{{"k", "v"}}));
    }
}

// A folder where the file belongs could never be read or replaced: reading or writing moves it aside with one
// line, and the file is written afresh.
TEST_F(DAVInstanceIDBackupExcludedPlistTest, AFolderWhereTheFileBelongsIsSetAsideOnReadAndOnWrite) {
    makeSubDirectory();
    auto& fm = plat::FileManager::defaultManager();
    // Both orders are run: a read that finds the folder before the write, and a write that meets
    // the folder on its own.
    for (const bool readFirst : {true, false}) {
        (void)fm.removeItem(supportPath() + ".damaged");
        (void)fm.removeItem(supportPath());
        ASSERT_TRUE(fm.createDirectory(supportPath() + "/inner", true));
        DAVInstanceIDBackupExcludedPlist plist("g-checkin", kPlistSubDirectory);
        plat::sim::ConsoleCapture console;
        plat::sim::Console::clearCaptured();
        if (readFirst) {
            EXPECT_FALSE(plist.contentAsDictionary());
            EXPECT_TRUE(plist.foundDamagedFile());
        }
        ASSERT_TRUE(plist.writeDictionary({{"k", "v"}}, nullptr)) << readFirst;
        // A successful write clears the damaged flag that the read set.
        EXPECT_FALSE(plist.foundDamagedFile());
        EXPECT_EQ(readPlistFile(supportPath()), (plat::Dictionary{{"k", "v"}}));
        // The folder moved whole, with its inner entry, to the set-aside name.
        EXPECT_TRUE(fm.fileExists(supportPath() + ".damaged/inner"));
        const std::string err = console.err();
        EXPECT_EQ(err, "[Vedudodu/InstanceID]: " + supportPath() + " is a folder, not a file; set aside as " +
                           supportPath() + ".damaged, starting empty\n");
    }
}

// Whatever can never be read as the file (a link, even to an endless device or to nothing, a pipe, more bytes
// than any plist of the client holds) is set aside with one line naming it, without being read whole or
// waited on, and the file is written afresh.
TEST_F(DAVInstanceIDBackupExcludedPlistTest, WhatCanNeverBeReadAsTheFileIsSetAsideWithOneLine) {
    // Each case puts something at the plist path that must be recognised without reading it
    // through. A link to /dev/zero would never end, and a pipe would block.
    makeSubDirectory();
    const std::string path = supportPath();
    const struct {
        const char* name;
        std::function<void()> make;
        std::string reason;
    } cases[] = {
        {"a link to an endless device", [&] { std::filesystem::create_symlink("/dev/zero", path); },
         "is a symbolic link, not a file"},
        {"a link to nothing", [&] { std::filesystem::create_symlink(path + ".nowhere", path); },
         "is a symbolic link, not a file"},
        {"a pipe", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, "is a pipe, socket or device, not a file"},
        {"2 MiB",
         [&] {
             // One byte is written, then the size is raised to 2 << 20 = 2097152 bytes. That is
             // the size named in the reason text, twice the 1048576 limit.
             std::ofstream(path).put('x');
             std::filesystem::resize_file(path, 2 << 20);
         },
         "is 2097152 bytes, more than the 1048576 it can hold"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clearing both paths first keeps each case from seeing what the one before it left
        // behind.
        std::filesystem::remove_all(path);
        std::filesystem::remove_all(path + ".damaged");
        c.make();
        DAVInstanceIDBackupExcludedPlist plist("g-checkin", kPlistSubDirectory);
        // A dangling link still counts as present, so existence here is judged on the entry
        // itself.
        EXPECT_TRUE(plist.doesFileExist()) << "what stands there is this installation's";
        plat::sim::ConsoleCapture console;
        plat::sim::Console::clearCaptured();
        EXPECT_FALSE(plist.contentAsDictionary());
        EXPECT_TRUE(plist.foundDamagedFile());
        EXPECT_EQ(console.err(), "[Vedudodu/InstanceID]: " + path + " " + c.reason + "; set aside as " + path +
                                     ".damaged, starting empty\n");
        ASSERT_TRUE(plist.writeDictionary({{"k", "v"}}, nullptr));
        EXPECT_EQ(readPlistFile(path), (plat::Dictionary{{"k", "v"}}));
    }
}

// An owner that writes the file again at once gets the damaged bytes copied aside and the file left in place
// for that write: a process stopped before it still finds a file, where no file could mean a reinstall. The
// line says what the owner does.
TEST_F(DAVInstanceIDBackupExcludedPlistTest, AnOwnerThatWritesAtOnceKeepsTheDamagedBytesAsACopy) {
    makeSubDirectory();
    const std::string path = subDirectory() + "/times.plist";
    const std::string content = "not a plist";
    ASSERT_TRUE(plat::writeData(path, plat::Data(content.begin(), content.end())));
    // The owner's option carries the closing words of the printed line, and a true flag asks for
    // the damaged bytes to be copied rather than moved.
    DAVInstanceIDBackupExcludedPlist plist("times", kPlistSubDirectory,
                                           DAVInstanceIDDamagedPlist{"writing it again", true});
    plat::sim::ConsoleCapture console;
    plat::sim::Console::clearCaptured();
    EXPECT_FALSE(plist.contentAsDictionary());
    EXPECT_TRUE(plist.foundDamagedFile());
    // Because the bytes were copied, the file is still in place and unchanged, while the same
    // bytes also sit at ".damaged".
    EXPECT_TRUE(plist.doesFileExist());
    EXPECT_EQ(plat::readData(path).value(), plat::Data(content.begin(), content.end()));
    EXPECT_EQ(plat::readData(path + ".damaged").value(), plat::Data(content.begin(), content.end()));
    const std::string err = console.err();
    EXPECT_EQ(err.rfind("[Vedudodu/InstanceID]: " + path + " is not a property list dictionary (", 0), 0u) << err;
    EXPECT_NE(err.find("; its bytes kept as " + path + ".damaged, writing it again\n"), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);

    // Never written again (the process stopped): the file there is read as damaged once more, and the first
    // copy stays.
    DAVInstanceIDBackupExcludedPlist again("times", kPlistSubDirectory,
                                           DAVInstanceIDDamagedPlist{"writing it again", true});
    EXPECT_FALSE(again.contentAsDictionary());
    // ".damaged" is already taken by the first copy, so this second copy goes to ".damaged-2".
    EXPECT_TRUE(std::filesystem::exists(path + ".damaged-2"));
    ASSERT_TRUE(again.writeDictionary({{"k", "v"}}, nullptr));
    // The write replaces the damaged file and clears the flag.
    EXPECT_FALSE(again.foundDamagedFile());
    EXPECT_EQ(readPlistFile(path), (plat::Dictionary{{"k", "v"}}));
}

} // namespace
