// The report store on disk over a fresh app home.

#include "crash/VZRFileManager.hpp"

#include "platform/foundation/Console.hpp"
#include "platform/foundation/DamagedFile.hpp"
#include "platform/foundation/Faults.hpp"
#include "platform/foundation/FileManager.hpp"
#include "platform/foundation/String.hpp"
#include "platform/runtime/Runtime.hpp"
#include "platform/uikit/UIAlert.hpp"
#include "testing/FixtureBundle.hpp"
#include "testing/TempAppHome.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace {

plat::FileManager& disk() {
    return plat::FileManager::defaultManager();
}

// Writes a one-byte file. Because ASSERT_TRUE sits in a void helper, a failed write ends only this
// helper and not the test that called it; the test's later checks still run and fail on their own.
void touchFile(const std::string& path) {
    ASSERT_TRUE(disk().createFile(path, std::vector<uint8_t>{'x'}));
}

// Members are built in declaration order, so the temporary home exists before the bundle is laid
// out under its root, and the console capture starts last. SetUp makes that bundle the main one
// before the store is constructed, and the store's namespace follows the bundle's identifier.
class ReportStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        bundle.makeMain();
        store = std::make_unique<VZRFileManager>();
    }
    // Gives the entry names of a folder, or an empty list when the listing fails, so a folder that
    // is not there compares the same as an empty one.
    std::vector<std::string> names(const std::string& dir) {
        auto all = disk().contentsOfDirectory(dir);
        return all ? all.value() : std::vector<std::string>{};
    }

    plat::test::TempAppHome home;
    // The identifier holds slashes on purpose: the first test expects each one to become an
    // underscore in the store's namespace.
    plat::test::FixtureBundle bundle{home.root() + "/App.app",
                                     plat::Dictionary{{"CFBundleIdentifier", plat::Value("com.example/portal/x")}}};
    std::unique_ptr<VZRFileManager> store;
    plat::sim::ConsoleCapture console;
};

// The Caches folder is the last URL given for that search path. The layout traced here is caches,
// then a fixed folder, then the namespace as root, then "v3" and a stage. After
// prepareForNewLaunch the structure path holds exactly the three stages, and a new execution
// identifier gets its own folder under active, which exists on disk at once.
TEST_F(ReportStoreTest, TheRootIsPerApplicationUnderCachesAndTheStagesAreVersioned) {
    const std::string caches = disk().urls(plat::SearchPathDirectory::Caches).back();
    EXPECT_EQ(store->pathNamespace(), "com.example_portal_x");
    EXPECT_EQ(store->rootPath(), caches + "/com.vuzidorazav.data/com.example_portal_x");
    EXPECT_EQ(store->processingPath(), store->rootPath() + "/v3/processing");
    ASSERT_TRUE(store->prepareForNewLaunch());
    EXPECT_EQ(names(store->structurePath()), (std::vector<std::string>{"active", "prepared", "processing"}));
    const auto report = store->setupNewPathForExecutionIdentifier("E1");
    ASSERT_TRUE(report);
    EXPECT_EQ(*report, store->activePath() + "/E1");
    EXPECT_TRUE(disk().fileExists(*report));
}

// A file where the store's root, "v3", a stage folder or this launch's report folder belongs would fail every
// launch's start-up: it is set aside with one line, and the folders are made.
TEST_F(ReportStoreTest, AFileWhereAFolderOfTheStoreBelongsIsSetAsideAndTheFolderMade) {
    // Ordered from the parent of the root down to this launch's report folder; each round puts a
    // plain file at one of these places.
    const std::string places[] = {plat::String::deletingLastPathComponent(store->rootPath()),
                                  store->rootPath(),
                                  store->structurePath(),
                                  store->activePath(),
                                  store->processingPath(),
                                  store->preparedPath(),
                                  store->activePath() + "/E1"};
    for (const std::string& place : places) {
        SCOPED_TRACE(place);
        // The parent of the place is made first so that a plain file can be written where the
        // folder belongs.
        ASSERT_TRUE(disk().createDirectory(plat::String::deletingLastPathComponent(place), true));
        touchFile(place);
        // Clears earlier output so the later search for the set-aside line sees only this round.
        plat::sim::Console::clearCaptured();
        ASSERT_TRUE(store->prepareForNewLaunch());
        ASSERT_TRUE(store->setupNewPathForExecutionIdentifier("E1"));
        // Every stage and the report folder must be real folders afterwards, whichever level was
        // blocked.
        for (const std::string& folder :
             {store->activePath() + "/E1", store->processingPath(), store->preparedPath()})
            EXPECT_EQ(plat::stateFileKind(folder), plat::StateFileKind::folder) << folder;
        EXPECT_EQ(plat::stateFileKind(place + ".damaged"), plat::StateFileKind::file);
        EXPECT_NE(console.err().find("Vuzidorazav: " + place + " is a file, not a folder; set aside as " +
                                     place + ".damaged"),
                  std::string::npos)
            << console.err();
        // Removing the parent of the root wipes the whole tree, so the next place starts from
        // nothing on disk.
        ASSERT_TRUE(disk().removeItem(plat::String::deletingLastPathComponent(store->rootPath())));
    }
}

// Names starting with a dot are skipped by listing, enumeration, moving and removal alike.
TEST_F(ReportStoreTest, HiddenEntriesAreNeverListedMovedOrRemoved) {
    ASSERT_TRUE(store->prepareForNewLaunch());
    touchFile(store->activePath() + "/.hidden");
    touchFile(store->activePath() + "/b.multipartmime");
    ASSERT_TRUE(store->createDirectoryAtPath(store->activePath() + "/A"));
    // The store's listing gives full paths and leaves out ".hidden".
    EXPECT_EQ(store->activePathContents(),
              (std::vector<std::string>{store->activePath() + "/A", store->activePath() + "/b.multipartmime"}));
    std::vector<std::string> extensions;
    EXPECT_TRUE(store
                    ->enumerateFilesInActiveDirectory([&](const std::string&, const std::string& extension) {
                        extensions.push_back(extension);
                    })
                    .ok());
    // A folder reports an empty extension, and a file reports the part after its last dot.
    EXPECT_EQ(extensions, (std::vector<std::string>{"", "multipartmime"}));
    EXPECT_TRUE(store->moveItemsFromDirectory(store->activePath(), store->processingPath()));
    EXPECT_EQ(names(store->activePath()), std::vector<std::string>{".hidden"});
    EXPECT_EQ(names(store->processingPath()), (std::vector<std::string>{"A", "b.multipartmime"}));
    // Added after the move so that removal is checked against a hidden entry in a second stage.
    touchFile(store->processingPath() + "/.keep");
    // No "pending" folder: nothing to remove there, and the other stages are still emptied.
    EXPECT_TRUE(store->removeContentsOfPendingPath());
    EXPECT_TRUE(store->removeContentsOfAllPaths());
    EXPECT_EQ(names(store->processingPath()), std::vector<std::string>{".keep"});
    EXPECT_EQ(names(store->activePath()), std::vector<std::string>{".hidden"});
    // The pending folder was never made, and emptying it did not create it.
    EXPECT_FALSE(disk().fileExists(store->pendingPath()));
}

// With "a", "b" and "c" in active and a "b" already in processing, "a" moves, the clash on "b"
// makes the call return false, and "c" is not tried, so active keeps "b" and "c".
TEST_F(ReportStoreTest, ANameClashStopsTheMoveAndLeavesTheRest) {
    ASSERT_TRUE(store->prepareForNewLaunch());
    for (const char* name : {"a", "b", "c"})
        touchFile(store->activePath() + "/" + name);
    touchFile(store->processingPath() + "/b");
    EXPECT_FALSE(store->moveItemsFromDirectory(store->activePath(), store->processingPath()));
    EXPECT_EQ(names(store->activePath()), (std::vector<std::string>{"b", "c"}));
    EXPECT_NE(console.nslog().find("[FileManager] Failed to move file: "), std::string::npos);
    // A source folder that does not exist has nothing to move, so the move counts as success.
    EXPECT_TRUE(store->moveItemsFromDirectory(store->pendingPath(), store->processingPath())); // empty source
}

// A folder that cannot be listed now (too many open files, an I/O error) is not an empty one: the listing
// says so, and a batch move or removal over it is no success. A missing folder is empty.
TEST_F(ReportStoreTest, AFolderThatCannotBeListedNowIsNoEmptyFolder) {
    ASSERT_TRUE(store->prepareForNewLaunch());
    touchFile(store->activePath() + "/a");
    for (const int error : {EMFILE, EIO}) {
        SCOPED_TRACE(error);
        // Each open of a path matching the pattern fails with this errno until the faults are
        // reset.
        plat::sim::Faults::fail("file.open", "*/v3/active", error, plat::sim::Faults::kAlways);
        int seen = 0;
        const auto listed = store->enumerateFilesInDirectory(
            store->activePath(), [&](const std::string&, const std::string&) { ++seen; });
        ASSERT_FALSE(listed.ok());
        // The errno is carried as the code of the underlying error; when there is none, 0 is
        // compared, so the check fails.
        EXPECT_EQ(listed.error().underlyingError ? listed.error().underlyingError->code : 0, error);
        EXPECT_EQ(seen, 0);
        // Starts true so the call itself has to report the failed listing by setting it false.
        bool wasListed = true;
        EXPECT_EQ(store->contentsOfDirectory(store->activePath(), &wasListed), std::vector<std::string>{});
        EXPECT_FALSE(wasListed);
        EXPECT_FALSE(store->moveItemsFromDirectory(store->activePath(), store->processingPath()));
        EXPECT_FALSE(store->removeContentsOfDirectoryAtPath(store->activePath()));
        // Emptying every stage includes active, so that call fails as well.
        EXPECT_FALSE(store->removeContentsOfAllPaths());
        plat::sim::Faults::reset();
        // After the reset the file is still there: none of the failed calls removed it.
        EXPECT_EQ(names(store->activePath()), std::vector<std::string>{"a"});
    }
    // Starts false so the call has to set it true for a folder that is not there.
    bool wasListed = false;
    EXPECT_EQ(store->contentsOfDirectory(store->pendingPath(), &wasListed), std::vector<std::string>{});
    EXPECT_TRUE(wasListed) << "nothing is there";
}

// A "sendable" folder under the root marks the legacy layout; here every entry of the root goes
// with it, the marker file included, and one line is logged.
TEST_F(ReportStoreTest, TheLegacyLayoutIsRemovedWithBothLines) {
    ASSERT_TRUE(store->createDirectoryAtPath(store->rootPath() + "/sendable"));
    touchFile(store->rootPath() + "/sendable/r");
    touchFile(store->rootPath() + "/legacy-marker");
    store->removeLegacyDirectories();
    EXPECT_EQ(names(store->rootPath()), std::vector<std::string>{});
    EXPECT_NE(console.nslog().find("[Vuzidorazav:FileManager] Removed legacy structure at " + store->rootPath()),
              std::string::npos);
    // Without "sendable" nothing happens.
    ASSERT_TRUE(store->prepareForNewLaunch());
    // Only the current layout is present now, so the call must touch nothing and log nothing.
    plat::sim::Console::clearCaptured();
    store->removeLegacyDirectories();
    EXPECT_TRUE(disk().fileExists(store->activePath()));
    EXPECT_EQ(console.nslog(), "");

    ASSERT_TRUE(store->createDirectoryAtPath(store->rootPath() + "/sendable"));
    // Only removing the "sendable" folder itself is made to fail, with EACCES.
    plat::sim::Faults::fail("file.remove", store->rootPath() + "/sendable", EACCES);
    store->removeLegacyDirectories();
    const std::string log = console.nslog();
    // Both lines must appear: the failure message with its error description, then the "Removed"
    // line.
    const size_t failed = log.find("[Vuzidorazav:FileManager] Unable to remove legacy directory structure Error Domain=");
    ASSERT_NE(failed, std::string::npos);
    // The search starts where the failure line was found, so the "Removed" line has to come after
    // it.
    EXPECT_NE(log.find("[Vuzidorazav:FileManager] Removed legacy structure at ", failed), std::string::npos);
}

// A legacy entry beside the current layout: earlier launches' reports in every stage, and the launch marker,
// outlive the clean-up.
TEST_F(ReportStoreTest, TheLegacyCleanUpKeepsTheCurrentLayout) {
    ASSERT_TRUE(store->prepareForNewLaunch());
    // One entry in each stage plus the marker in the structure folder, all made before the legacy
    // folders are added beside them.
    const std::vector<std::string> kept{store->activePath() + "/earlier", store->processingPath() + "/older",
                                        store->preparedPath() + "/B.multipartmime", store->structurePath() + "/launchmarker"};
    ASSERT_TRUE(store->createDirectoryAtPath(kept[0]));
    ASSERT_TRUE(store->createDirectoryAtPath(kept[1]));
    touchFile(kept[2]);
    touchFile(kept[3]);
    ASSERT_TRUE(store->createDirectoryAtPath(store->rootPath() + "/sendable"));
    ASSERT_TRUE(store->createDirectoryAtPath(store->rootPath() + "/v2/active"));
    store->removeLegacyDirectories();
    // Both "sendable" and "v2" go, and "v3" alone is left at the root.
    EXPECT_EQ(names(store->rootPath()), std::vector<std::string>{"v3"});
    for (const auto& path : kept)
        EXPECT_TRUE(disk().fileExists(path)) << path;
}

// The event kit keeps its logs and unsent packages under the same root ("analytics/v2/events"): the legacy
// clean-up takes none of them.
TEST_F(ReportStoreTest, TheLegacyCleanUpKeepsTheEventKitsUnsentPackages) {
    // The event folder sits under the same root that the legacy clean-up empties.
    const std::string events = store->rootPath() + "/analytics/v2/events";
    ASSERT_TRUE(store->createDirectoryAtPath(events));
    std::vector<std::string> packages;
    for (const char* name : {"A.multipartmime", "B.multipartmime", "C.multipartmime", "D.multipartmime",
                             "E.log"}) {
        packages.push_back(events + "/" + name);
        touchFile(packages.back());
    }
    touchFile(store->rootPath() + "/analytics/v2/crash_metadata");
    ASSERT_TRUE(store->createDirectoryAtPath(store->rootPath() + "/sendable"));
    store->removeLegacyDirectories();
    // Only "sendable" was removed; the "analytics" tree stays whole.
    EXPECT_EQ(names(store->rootPath()), std::vector<std::string>{"analytics"});
    for (const auto& path : packages)
        EXPECT_TRUE(disk().fileExists(path)) << path;
    // A plain file directly in "analytics/v2" is kept too, not only the packages.
    EXPECT_TRUE(disk().fileExists(store->rootPath() + "/analytics/v2/crash_metadata"));
}

// Each case arms a fault with EIO on one filesystem operation, or none, runs one store call, and
// expects false plus that call's own console line. The cases with no fault fail on their own: an
// absent source path, and the size of a file that does not exist.
TEST_F(ReportStoreTest, FailuresGiveFalseAndTheirConsoleLine) {
    struct Case {
        const char* fault;
        std::function<bool()> call;
        const char* line;
    };
    ASSERT_TRUE(store->prepareForNewLaunch());
    touchFile(store->activePath() + "/r");
    const std::vector<Case> cases{
        {"file.mkdir", [&] { return store->createDirectoryAtPath(store->rootPath() + "/new"); },
         "[FileManager] Unable to create directory Error Domain="},
        {"file.remove", [&] { return store->removeItemAtPath(store->activePath() + "/r"); },
         "[FileManager] Failed to remove file '"},
        {"file.rename", [&] { return store->moveItemAtPath(store->activePath() + "/r", store->processingPath()); },
         "[FileManager] Failed to move file: Error Domain="},
        {nullptr, [&] { return store->moveItemAtPath(std::nullopt, store->processingPath()); },
         "[FileManager] Failed to move file, inputs invalid"},
        {nullptr, [&] { return store->fileSizeAtPath(store->rootPath() + "/missing").has_value(); },
         "[Client] Unable to read file size: Error Domain="},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // Clears the log so each case's line is searched for in its own output only.
        plat::sim::Console::clearCaptured();
        if (c.fault)
            plat::sim::Faults::fail(c.fault, "", EIO);
        EXPECT_FALSE(c.call());
        // The line is matched right after "] ", so it has to start the message text that follows a
        // bracketed prefix.
        EXPECT_NE(console.nslog().find(std::string("] ") + c.line), std::string::npos) << console.nslog();
        plat::sim::Faults::reset();
    }
    // With the faults reset, the one-byte file "r" is still in active, since the faulted remove
    // and move both failed, and its size reads as 1.
    EXPECT_EQ(store->fileSizeAtPath(store->activePath() + "/r"), std::optional<uint64_t>(1));
}

TEST(VZRAlertTest, MakesAnUnshownAlertViewWithOneOtherButton) {
    plat::UIAlertView::runtimeClass();
    auto alert = std::dynamic_pointer_cast<plat::UIAlertView>(
        VZRAlert::alertWithTitle("T", "M", nullptr, std::string("Cancel"), std::string("Send")));
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->title(), "T");
    // The cancel button and the one other button make two, and the other button sits at index 1.
    EXPECT_EQ(alert->numberOfButtons(), 2);
    EXPECT_EQ(alert->buttonTitleAtIndex(1), "Send");
    // Building the alert does not show it.
    EXPECT_FALSE(alert->isVisible());
}

} // namespace
