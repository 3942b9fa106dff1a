/*
 * Exercises the file layer against the fixture's test::TempAppHome: FileManager operations, the
 * free writeData and readData functions, the AppHome folder layout and the Faults injector.
 * Results are checked both through the API and directly with stat, getxattr, mkfifo and symlink,
 * so the mode, attribute and file-type rules hold on disk and not just in memory. Faults::fail
 * arms an errno for a named operation, for subjects matching a pattern, for a number of firings,
 * and must be armed before the call it targets. Failures are expected to map onto
 * NSCocoaErrorDomain codes that wrap the POSIX errno, and to leave existing files intact.
 */
#include "platform/dispatch/Backend.hpp"
#include "platform/dispatch/Clock.hpp"
#include "platform/foundation/AppHome.hpp"
#include "platform/foundation/Console.hpp"
#include "platform/foundation/Faults.hpp"
#include "platform/foundation/FileManager.hpp"
#include "platform/foundation/Stream.hpp"
#include "testing/TempAppHome.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>

using namespace plat;
using plat::sim::Faults;

namespace {

// Copies the characters of s into a Data with no terminator, so "one" becomes three bytes.
Data bytes(std::string_view s) {
    return Data(s.begin(), s.end());
}

// A failed read becomes "<error>", so an EXPECT_EQ against the expected contents fails with a
// readable value instead of dereferencing an error.
std::string text(const Result<Data>& r) {
    return r ? std::string(r->begin(), r->end()) : std::string("<error>");
}

// Masks to permission, setuid, setgid and sticky bits, so a regular file written 0644 compares
// equal to 0644u without its type bits; if stat fails the path is reported and the zeroed struct
// gives 0.
mode_t modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Gives -1 when no underlying error is attached, so a case that expects a real errno fails rather
// than crashing.
int64_t underlyingErrno(const Error& e) {
    return e.underlyingError ? e.underlyingError->code : -1;
}

// Members are built in declaration order: home comes first, so it exists before docs is read from
// AppHome::documents().
class FileManagerTest : public ::testing::Test {
protected:
    test::TempAppHome home;
    FileManager& fm = FileManager::defaultManager();
    std::string docs = AppHome::documents();
};

TEST_F(FileManagerTest, AppHomeHasTheSandboxFoldersAndPrivateTmp) {
    for (const auto& folder :
         {AppHome::documents(), AppHome::applicationSupport(), AppHome::caches(), AppHome::preferences(),
          AppHome::cookies(), AppHome::tmp(), AppHome::deviceFolder()}) {
        bool isDir = false;
        EXPECT_TRUE(fm.fileExists(folder, &isDir)) << folder;
        EXPECT_TRUE(isDir) << folder;
    }
    // Only tmp and the device folder are required to be owner-only; the other folders are only
    // checked for existence.
    EXPECT_EQ(modeOf(AppHome::tmp()), 0700u);
    EXPECT_EQ(modeOf(AppHome::deviceFolder()), 0700u);
    // The device folder is a sibling of the home, named by appending ".device" to the home path,
    // not a folder inside it.
    EXPECT_EQ(AppHome::deviceFolder(), home.home() + ".device");
    // temporaryDirectory keeps a trailing slash, while the urls results below have none.
    EXPECT_EQ(fm.temporaryDirectory(), home.home() + "/tmp/");
    EXPECT_EQ(fm.urls(SearchPathDirectory::ApplicationSupport),
              std::vector<std::string>{home.home() + "/Library/Application Support"});
    EXPECT_EQ(fm.urls(SearchPathDirectory::Document), std::vector<std::string>{docs});
    EXPECT_TRUE(fm.urls(SearchPathDirectory::Caches, 8).empty()); // only the user domain exists
}

// What an earlier launch may leave in the place of one of the home's own folders: a file there would fail
// every boot. It is set aside with one line and the folder made again with its mode.
TEST_F(FileManagerTest, WhatStandsInAHomeFoldersPlaceIsSetAsideAndTheFolderMade) {
    // Each pass turns one folder into a regular file. For library() the removal also takes
    // Preferences, which sits under Library, so createFolders has to rebuild nested folders too,
    // which the check on preferences and tmp below covers.
    for (const auto& folder :
         {AppHome::library(), AppHome::preferences(), AppHome::caches(), AppHome::applicationSupport(),
          AppHome::cookies(), AppHome::documents(), AppHome::tmp()}) {
        SCOPED_TRACE(folder);
        ASSERT_TRUE(fm.removeItem(folder));
        ASSERT_TRUE(writeData(folder, bytes("in the way")));
        sim::ConsoleCapture console;
        // Clearing before createFolders leaves only this pass's line in the capture, so the
        // exact-match check sees one message.
        sim::Console::clearCaptured();
        ASSERT_TRUE(AppHome::createFolders());
        EXPECT_EQ(console.err(), "[device] app home: " + folder + " is a file, not a folder; set aside as " +
                                     folder + ".damaged, making the folder\n");
        EXPECT_EQ(text(readData(folder + ".damaged")), "in the way");
        for (const auto& made : {folder, AppHome::preferences(), AppHome::tmp()}) {
            bool isDir = false;
            EXPECT_TRUE(fm.fileExists(made, &isDir) && isDir) << made;
        }
        EXPECT_EQ(modeOf(AppHome::tmp()), 0700u);
        // The set-aside file is removed so the next pass starts with only its own folder out of
        // place.
        ASSERT_TRUE(fm.removeItem(folder + ".damaged"));
    }
}

TEST_F(FileManagerTest, WriteModesCreateReplaceOrRefuse) {
    std::string path = docs + "/a.bin";
    ASSERT_TRUE(writeData(path, bytes("one")));
    // A plain write that names no permissions produces 0644.
    EXPECT_EQ(modeOf(path), 0644u);
    ASSERT_TRUE(writeData(path, bytes("two"), WriteOptions().setAtomic()));
    EXPECT_EQ(text(readData(path)), "two");

    // Without-overwriting refuses an existing path whether or not it is atomic, and the check
    // below shows the contents stay "two".
    auto exclusive = writeData(path, bytes("three"), WriteOptions().setWithoutOverwriting());
    ASSERT_FALSE(exclusive);
    EXPECT_TRUE(exclusive.error().is(NSCocoaErrorDomain, NSFileWriteFileExistsError));
    auto exclusiveAtomic =
        writeData(path, bytes("three"), WriteOptions().setAtomic().setWithoutOverwriting());
    ASSERT_FALSE(exclusiveAtomic);
    EXPECT_EQ(exclusiveAtomic.error().code, NSFileWriteFileExistsError);
    EXPECT_EQ(text(readData(path)), "two");

    // The same combination still creates a path that does not exist yet.
    EXPECT_TRUE(writeData(docs + "/fresh", bytes("x"), WriteOptions().setAtomic().setWithoutOverwriting()));
    EXPECT_EQ(text(readData(docs + "/fresh")), "x");
}

TEST_F(FileManagerTest, SecretsStay0600AcrossAtomicRewrites) {
    std::string path = docs + "/secret";
    ASSERT_TRUE(writeData(path, bytes("s1"), WriteOptions().setAtomic().setPermissions(0600)));
    EXPECT_EQ(modeOf(path), 0600u);
    // A rewrite that names no mode must not widen an existing secret.
    ASSERT_TRUE(writeData(path, bytes("s2"), WriteOptions().setAtomic()));
    // The atomic rewrite keeps the existing 0600 rather than falling back to the 0644 a fresh file
    // gets.
    EXPECT_EQ(modeOf(path), 0600u);
    // createFile takes its mode from NSFilePosixPermissions in the attributes dictionary.
    ASSERT_TRUE(
        fm.createFile(docs + "/created", bytes("c"), Dictionary{{NSFilePosixPermissions, Value(0600)}}));
    EXPECT_EQ(modeOf(docs + "/created"), 0600u);
}

TEST_F(FileManagerTest, InjectedFaultsOnEveryWriteStepKeepTheOldFileAndLeaveNoTemporaries) {
    std::string path = docs + "/state.plist";
    ASSERT_TRUE(writeData(path, bytes("old")));
    // Each step of an atomic write fails once with ENOSPC. Every time, the error must be
    // NSFileWriteOutOfSpaceError carrying the path and the POSIX errno, the old contents must
    // survive, and the listing must hold only state.plist, with no temporary file left behind.
    for (const char* op : {"file.open", "file.write", "file.rename"}) {
        SCOPED_TRACE(op);
        // With no count given the fault fires once, which is why the write after the loop
        // succeeds.
        Faults::fail(op, "state.plist", ENOSPC);
        auto r = writeData(path, bytes("new"), WriteOptions().setAtomic());
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().is(NSCocoaErrorDomain, NSFileWriteOutOfSpaceError));
        EXPECT_EQ(r.error().userInfoValue(NSFilePathErrorKey)->asString(), path);
        ASSERT_TRUE(r.error().underlyingError);
        EXPECT_TRUE(r.error().underlyingError->is(NSPOSIXErrorDomain, ENOSPC));
        EXPECT_EQ(text(readData(path)), "old");
        EXPECT_EQ(*fm.contentsOfDirectory(docs), std::vector<std::string>{"state.plist"});
    }
    // The rename fault fired exactly once, so the third pass really reached the rename step.
    EXPECT_EQ(Faults::firedCount("file.rename"), 1);
    // The fault was used up: the next write goes through.
    EXPECT_TRUE(writeData(path, bytes("new"), WriteOptions().setAtomic()));
    EXPECT_EQ(text(readData(path)), "new");
}

TEST_F(FileManagerTest, FaultMatchersSelectTheirSubjects) {
    // "*.log" matches only the two .log names, and kAlways keeps the fault armed across both
    // writes, while a.txt is untouched.
    Faults::fail("file.write", "*.log", EIO, Faults::kAlways);
    EXPECT_FALSE(writeData(docs + "/a.log", bytes("x")));
    EXPECT_FALSE(writeData(docs + "/b.log", bytes("x")));
    EXPECT_TRUE(writeData(docs + "/a.txt", bytes("x")));
    // An empty pattern matches any subject; a count of 2 fails exactly two reads and lets the
    // third through.
    Faults::fail("file.read", "", EIO, 2);
    EXPECT_FALSE(readData(docs + "/a.txt"));
    EXPECT_FALSE(readData(docs + "/a.txt"));
    EXPECT_TRUE(readData(docs + "/a.txt"));
}

TEST_F(FileManagerTest, ErrorsMapErrnoOntoFileCodes) {
    ASSERT_TRUE(writeData(docs + "/file", bytes("x")));
    // Each result is computed when the array is built, in array order, before any check runs.
    struct Case {
        const char* what;
        Result<void> result;
        int64_t code;
        int err;
    };
    // ENOTDIR maps to the same NSFileNoSuchFileError as ENOENT, and EEXIST maps to
    // NSFileWriteFileExistsError.
    Case cases[] = {
        {"write into a missing folder", writeData(docs + "/missing/x", bytes("x")), NSFileNoSuchFileError,
         ENOENT},
        {"write below a file", writeData(docs + "/file/x", bytes("x")), NSFileNoSuchFileError, ENOTDIR},
        {"remove a missing path", fm.removeItem(docs + "/nothing"), NSFileNoSuchFileError, ENOENT},
        {"move a missing path", fm.moveItem(docs + "/nothing", docs + "/x"), NSFileNoSuchFileError, ENOENT},
        {"folder without its parent", fm.createDirectory(docs + "/p/q", false), NSFileNoSuchFileError,
         ENOENT},
        {"folder where a file is", fm.createDirectory(docs + "/file", true), NSFileWriteFileExistsError,
         EEXIST},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_FALSE(c.result);
        EXPECT_EQ(c.result.error().domain, NSCocoaErrorDomain);
        EXPECT_EQ(c.result.error().code, c.code);
        EXPECT_EQ(underlyingErrno(c.result.error()), c.err);
    }
    // Reads use their own codes: a missing file gives NSFileReadNoSuchFileError, while reading a
    // folder or listing a file gives NSFileReadUnknownError.
    auto missing = readData(docs + "/nothing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, NSFileReadNoSuchFileError);
    auto folder = readData(docs);
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().code, NSFileReadUnknownError);
    auto listing = fm.contentsOfDirectory(docs + "/file");
    ASSERT_FALSE(listing);
    EXPECT_EQ(listing.error().code, NSFileReadUnknownError);
    EXPECT_FALSE(fm.attributesOfItem(docs + "/nothing"));
    EXPECT_EQ(fm.attributesOfItem(docs + "/nothing").error().code, NSFileNoSuchFileError);
}

// A FIFO or a device where a file belongs (left by a crash, a tool or a hostile hand) is an error for every
// reader and writer, at once: no open that waits for a peer, no read that never ends, no write into nothing.
TEST_F(FileManagerTest, AFifoOrADeviceInAFilesPlaceIsAnErrorNotAHang) {
    const std::string fifo = docs + "/fifo", device = docs + "/device";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The link leads to a character device, so the type check has to follow the link rather than
    // look at the link itself.
    ASSERT_EQ(::symlink("/dev/zero", device.c_str()), 0);
    for (const std::string& path : {fifo, device}) {
        SCOPED_TRACE(path);
        auto read = readData(path);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().code, NSFileReadUnknownError);
        // A non-atomic write into the item is refused, and opening a stream on it ends in Error
        // status instead of blocking.
        EXPECT_FALSE(writeData(path, bytes("kept"), WriteOptions{}));
        auto stream = InputStream::withFile(path);
        stream->open();
        EXPECT_EQ(stream->streamStatus(), StreamStatus::Error);
        // An atomic write replaces the odd item with a file.
        WriteOptions atomic;
        atomic.atomic = true;
        // This succeeds because an atomic write renames a new regular file over the item instead
        // of opening the item itself.
        ASSERT_TRUE(writeData(path, bytes("replaced"), atomic));
        EXPECT_EQ(text(readData(path)), "replaced");
    }
}

TEST_F(FileManagerTest, DirectoriesListRemoveMoveAndCopy) {
    ASSERT_TRUE(fm.createDirectory(docs + "/a/b/c", true));
    // With intermediates, an existing directory counts as success; without them, the same call
    // fails with NSFileWriteFileExistsError.
    EXPECT_TRUE(fm.createDirectory(docs + "/a/b/c", true)); // already there: fine with intermediates
    auto again = fm.createDirectory(docs + "/a/b/c", false);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code, NSFileWriteFileExistsError);
    // Intermediate folders are made 0755 when no mode is given.
    EXPECT_EQ(modeOf(docs + "/a/b"), 0755u);
    ASSERT_TRUE(
        fm.createDirectory(docs + "/private", false, Dictionary{{NSFilePosixPermissions, Value(0700)}}));
    EXPECT_EQ(modeOf(docs + "/private"), 0700u);

    ASSERT_TRUE(writeData(docs + "/a/b/c/f", bytes("deep")));
    ASSERT_TRUE(writeData(docs + "/a/top", bytes("top")));
    // The listing holds bare names one level deep, not paths and not c or f from below.
    EXPECT_EQ(*fm.contentsOfDirectory(docs + "/a"), (std::vector<std::string>{"b", "top"}));

    ASSERT_TRUE(fm.copyItem(docs + "/a", docs + "/copy"));
    EXPECT_EQ(text(readData(docs + "/copy/b/c/f")), "deep");
    // Copying onto an existing destination fails instead of merging into it.
    auto copyOver = fm.copyItem(docs + "/a", docs + "/copy");
    ASSERT_FALSE(copyOver);
    EXPECT_EQ(copyOver.error().code, NSFileWriteFileExistsError);

    auto moveOver = fm.moveItem(docs + "/a", docs + "/copy");
    ASSERT_FALSE(moveOver);
    EXPECT_EQ(moveOver.error().code, NSFileWriteFileExistsError);
    EXPECT_EQ(text(readData(docs + "/a/top")), "top"); // both sides untouched
    ASSERT_TRUE(fm.moveItem(docs + "/a", docs + "/moved"));
    EXPECT_FALSE(fm.fileExists(docs + "/a"));
    EXPECT_EQ(text(readData(docs + "/moved/b/c/f")), "deep");

    // Removing a tree with a symlink to outside removes the link, not what it points at.
    ASSERT_TRUE(writeData(home.root() + "/outside", bytes("keep")));
    // The link points outside the home root, so following it during removal would delete a file
    // the test still reads.
    ASSERT_EQ(::symlink((home.root() + "/outside").c_str(), (docs + "/moved/link").c_str()), 0);
    ASSERT_TRUE(fm.removeItem(docs + "/moved"));
    EXPECT_FALSE(fm.fileExists(docs + "/moved"));
    EXPECT_EQ(text(readData(home.root() + "/outside")), "keep");

    // The pattern "copy" matches the folder's name; EACCES maps to NSFileWriteNoPermissionError
    // and the tree stays whole, as copy/top shows.
    Faults::fail("file.remove", "copy", EACCES);
    auto refused = fm.removeItem(docs + "/copy");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, NSFileWriteNoPermissionError);
    EXPECT_TRUE(fm.fileExists(docs + "/copy/top"));
}

TEST_F(FileManagerTest, AttributesDescribeTheItem) {
    ASSERT_TRUE(writeData(docs + "/f", bytes("12345"), WriteOptions().setPermissions(0600)));
    auto attrs = fm.attributesOfItem(docs + "/f");
    ASSERT_TRUE(attrs);
    EXPECT_EQ(attrs->find(NSFileSize)->integerValue(), 5);
    EXPECT_EQ(attrs->find(NSFileType)->asString(), NSFileTypeRegular);
    EXPECT_EQ(attrs->find(NSFilePosixPermissions)->integerValue(), 0600);
    EXPECT_FALSE(attrs->find(NSFileImmutable)->boolValue());
    ASSERT_TRUE(attrs->find(NSFileCreationDate)->isDate());
    ASSERT_TRUE(attrs->find(NSFileModificationDate)->isDate());
    // The creation date is never later than the modification date.
    EXPECT_LE(attrs->find(NSFileCreationDate)->asDate(), attrs->find(NSFileModificationDate)->asDate());
    EXPECT_EQ(fm.attributesOfItem(docs)->find(NSFileType)->asString(), NSFileTypeDirectory);

    ASSERT_TRUE(
        fm.setAttributes(Dictionary{{NSFileModificationDate, Value(Date(1000000000.5))}}, docs + "/f"));
    // The half second survives, so the modification date is stored with sub-second precision:
    // 1000000000.5 reads back as 1000000000.5.
    EXPECT_DOUBLE_EQ(
        fm.attributesOfItem(docs + "/f")->find(NSFileModificationDate)->asDate().timeIntervalSince1970(),
        1000000000.5);
}

// File dates read on the device's clock, however far it was moved from the real one (an advance, a jump of
// the wall clock either way): a file written now is dated now, and a date set on a file reads back as set.
TEST_F(FileManagerTest, FileDatesReadOnTheDevicesClock) {
    // The moves are not undone between passes, so each one starts from the clock the previous pass
    // left behind.
    const std::pair<const char*, std::function<void()>> moves[] = {
        {"two hours on", [] { Virtual::advanceBy(2 * 3600); }},
        {"the wall clock a day on", [] { Virtual::setWall(Clock::now() + 86400); }},
        {"the wall clock set back to 2001", [] { Virtual::setWall(1000000000); }},
    };
    for (const auto& [name, move] : moves) {
        SCOPED_TRACE(name);
        move();
        const std::string path = docs + "/dated";
        ASSERT_TRUE(writeData(path, bytes("x")));
        const auto attrs = fm.attributesOfItem(path);
        ASSERT_TRUE(attrs);
        const double now = Clock::now();
        // The real time this test has taken so far is all they may differ by.
        EXPECT_NEAR(attrs->find(NSFileCreationDate)->asDate().timeIntervalSince1970(), now, 60);
        EXPECT_NEAR(attrs->find(NSFileModificationDate)->asDate().timeIntervalSince1970(), now, 60);

        // Setting a date two hours back must read back within a microsecond, even with the device
        // clock moved.
        ASSERT_TRUE(fm.setAttributes(Dictionary{{NSFileModificationDate, Value(Date(now - 7200))}}, path));
        EXPECT_NEAR(fm.attributesOfItem(path)->find(NSFileModificationDate)->asDate().timeIntervalSince1970(),
                    now - 7200, 1e-6);
        ASSERT_TRUE(fm.removeItem(path));
    }
}

TEST_F(FileManagerTest, BackupExclusionImmutabilityAndProtectionReadBack) {
    std::string path = docs + "/prefs.plist";
    ASSERT_TRUE(writeData(path, bytes("x")));
    EXPECT_FALSE(fm.isExcludedFromBackup(path));
    ASSERT_TRUE(fm.setExcludedFromBackup(path, true));
    EXPECT_TRUE(fm.isExcludedFromBackup(path));
    ASSERT_TRUE(fm.setExcludedFromBackup(path, false));
    EXPECT_FALSE(fm.isExcludedFromBackup(path));
    // Excluding a path that does not exist fails with NSFileNoSuchFileError.
    auto missing = fm.setExcludedFromBackup(docs + "/none", true);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, NSFileNoSuchFileError);
    // When the attribute write fails with ENOTSUP the call fails and the flag is not recorded, so
    // the read below stays false.
    Faults::fail("file.xattr", "prefs", ENOTSUP);
    EXPECT_FALSE(fm.setExcludedFromBackup(path, true));
    EXPECT_FALSE(fm.isExcludedFromBackup(path));

    ASSERT_TRUE(fm.setImmutable(path, true));
    EXPECT_TRUE(fm.isImmutable(path));
    // Immutability also shows up in the NSFileImmutable attribute.
    EXPECT_TRUE(fm.attributesOfItem(path)->find(NSFileImmutable)->boolValue());
    ASSERT_TRUE(fm.setImmutable(path, false));
    EXPECT_FALSE(fm.isImmutable(path));

    ASSERT_TRUE(fm.setFileProtection(path, NSFileProtectionNone));
    EXPECT_EQ(fm.fileProtection(path), std::optional<std::string>(NSFileProtectionNone));
}

// What a backup reads: the attribute on the file itself, not this process's memory of it.
bool excludedOnDisk(const std::string& path) {
    // getxattr returns the value's length, so only a value that is exactly the one byte '1' counts
    // as excluded.
    char value[8] = {};
    return ::getxattr(path.c_str(), "user.plat.exclude_from_backup", value, sizeof value) == 1 &&
           value[0] == '1';
}

// A rewrite is a new file renamed over the old one; the exclusion, asked for once when the file was first
// written, goes with it, or every rewrite would bring the file back into backups.
TEST_F(FileManagerTest, AnAtomicRewriteKeepsTheFileOutOfBackups) {
    const std::string path = docs + "/suite.plist";
    const std::pair<const char*, std::function<bool()>> rewrites[] = {
        {"atomic write", [&] { return bool(writeData(path, bytes("new"), WriteOptions().setAtomic())); }},
        {"createFile", [&] { return bool(fm.createFile(path, bytes("newer"))); }},
    };
    for (const auto& [name, rewrite] : rewrites) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(writeData(path, bytes("old")));
        ASSERT_TRUE(fm.setExcludedFromBackup(path, true));
        // This records whether the file system stored the attribute. After the rewrite the disk
        // must match that, while isExcludedFromBackup must report true either way.
        const bool attributes = excludedOnDisk(path); // false where the file system keeps no user attributes
        ASSERT_TRUE(rewrite());
        EXPECT_TRUE(fm.isExcludedFromBackup(path));
        EXPECT_EQ(excludedOnDisk(path), attributes);

        // Only what was excluded stays so.
        ASSERT_TRUE(fm.setExcludedFromBackup(path, false));
        ASSERT_TRUE(rewrite());
        EXPECT_FALSE(fm.isExcludedFromBackup(path));
        // Once cleared, a rewrite must leave no attribute on disk either.
        EXPECT_FALSE(excludedOnDisk(path));
        ASSERT_TRUE(fm.removeItem(path));
    }
}

TEST_F(FileManagerTest, VolumeCapacityComesFromTheFileSystem) {
    auto total = fm.volumeTotalCapacity(docs);
    auto available = fm.volumeAvailableCapacity(docs);
    ASSERT_TRUE(total);
    ASSERT_TRUE(available);
    EXPECT_GT(*total, 0u);
    EXPECT_LE(*available, *total);
    // An empty pattern matches the documents path; the capacity query then fails instead of
    // reporting a size.
    Faults::fail("file.statvfs", "", EIO);
    EXPECT_FALSE(fm.volumeAvailableCapacity(docs));
}

TEST(AppHomeDefaults, ComeFromTheEnvironmentWhenNotConfigured) {
    // Each test runs in its own process, so nothing configured the home yet.
    ::setenv("PORTAL_APP_HOME", "/somewhere/home/", 1);
    // The trailing slash of the variable is dropped.
    EXPECT_EQ(AppHome::path(), "/somewhere/home");
    EXPECT_EQ(AppHome::deviceFolder(), "/somewhere/home.device");
    EXPECT_EQ(AppHome::appGroupContainer("group.x"), "/somewhere/home.device/AppGroups/group.x");
    ::unsetenv("PORTAL_APP_HOME");
    ::setenv("XDG_DATA_HOME", "/data", 1);
    // Without PORTAL_APP_HOME the home falls under XDG_DATA_HOME as "/portal-app/home".
    EXPECT_EQ(AppHome::path(), "/data/portal-app/home");
    // configure overrides both variables and also drops the trailing slash.
    AppHome::configure("/given/");
    EXPECT_EQ(AppHome::preferences(), "/given/Library/Preferences");
}

} // namespace
