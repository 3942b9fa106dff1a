#pragma once
// The crash reporter's report store on disk: one root per application under Caches, and beneath it "v3" with
// the stage folders "active", "pending", "processing" and "prepared". Each launch gets a report folder in
// "active"; reports move through the stages to upload. Entries whose names begin with "." are never seen.
// Failures are false or none with a console line; nothing raises.

#include "platform/foundation/FileManager.hpp"
#include "platform/runtime/Object.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class VZRInternalReport;

class VZRFileManager {
public:
    VZRFileManager();

    const std::string& rootPath() const { return rootPath_; }
    plat::FileManager& underlyingFileManager() const { return plat::FileManager::defaultManager(); }

    // Derived on every call.
    std::string pathNamespace() const;
    std::string structurePath() const;
    std::string activePath() const;
    std::string pendingPath() const;
    std::string processingPath() const;
    std::string preparedPath() const;

    // "active", "processing" and "prepared" (not "pending"), stopping at the first failure.
    bool prepareForNewLaunch();
    std::optional<std::string> setupNewPathForExecutionIdentifier(const std::string& identifier);
    // Earlier versions kept "sendable" under the root: when it is there, every entry of the root goes but
    // "v3" and the event kit's folder (kEventKitFolderName), which share the root with it.
    void removeLegacyDirectories();
    static constexpr const char* kEventKitFolderName = "analytics";

    // Makes the folder and those above it that are missing, setting aside (with one line) what stands where
    // one of them belongs inside the app home and is no folder.
    bool createDirectoryAtPath(const std::string& path);
    // The owner named in the lines of what the store sets aside.
    static constexpr const char* kStateOwner = "Vuzidorazav";
    bool removeItemAtPath(const std::optional<std::string>& path);
    // Removes what an earlier launch left damaged in the place of a `role` ("report file", "package", ...)
    // with one console line naming it and why it goes ("...: it " + reason, in the words of the platform's
    // stateFileFault: "is a folder, not a file").
    static bool removeDamagedItem(const std::string& path, const std::string& role,
                                  const std::string& reason);
    bool moveItemAtPath(const std::optional<std::string>& path, const std::string& directory);
    std::optional<uint64_t> fileSizeAtPath(const std::string& path);

    // The block gets each visible entry's full path and its extension, in listing order. The listing's error
    // when the folder could not be listed (nothing there, no folder, or a listing that fails now: too many
    // open files, an I/O error): the block was then never called, which says nothing of what the folder
    // holds.
    plat::Result<void>
    enumerateFilesInDirectory(const std::string& directory,
                              const std::function<void(const std::string&, const std::string&)>& block);
    // Empty when the folder could not be listed, with `*listed` false unless nothing was there.
    std::vector<std::string> contentsOfDirectory(const std::string& directory, bool* listed = nullptr);
    std::vector<std::string> activePathContents() { return contentsOfDirectory(activePath()); }
    std::vector<std::string> processingPathContents() { return contentsOfDirectory(processingPath()); }
    std::vector<std::string> preparedPathContents() { return contentsOfDirectory(preparedPath()); }
    plat::Result<void> enumerateFilesInActiveDirectory(
        const std::function<void(const std::string&, const std::string&)>& block) {
        return enumerateFilesInDirectory(activePath(), block);
    }
    plat::Result<void> enumerateFilesInPreparedDirectory(
        const std::function<void(const std::string&, const std::string&)>& block) {
        return enumerateFilesInDirectory(preparedPath(), block);
    }
    // A report object for each entry of "processing" (none for one that cannot be read).
    void enumerateReportsInProcessingDirectory(
        const std::function<void(const std::shared_ptr<VZRInternalReport>&, const std::string&)>& block);

    // Stops at the first failed move, leaving the rest where they are; false when the source could not be
    // listed (a missing one is empty).
    bool moveItemsFromDirectory(const std::string& source, const std::string& destination);
    bool movePendingToProcessing() { return moveItemsFromDirectory(pendingPath(), processingPath()); }
    bool moveProcessingContentsToPrepared() { return moveItemsFromDirectory(processingPath(), preparedPath()); }

    // Goes on after failures; true when every removal succeeded, false when the folder could not be listed (a
    // missing one is empty).
    bool removeContentsOfDirectoryAtPath(const std::string& directory);
    bool removeContentsOfProcessingPath() { return removeContentsOfDirectoryAtPath(processingPath()); }
    bool removeContentsOfPendingPath() { return removeContentsOfDirectoryAtPath(pendingPath()); }
    bool removeContentsOfAllPaths();

private:
    std::string rootPath_;
};

// Makes the platform's alert view, found by class name, unshown; none when the class is absent.
struct VZRAlert {
    static plat::rt::ObjectPtr alertWithTitle(const std::optional<std::string>& title,
                                              const std::optional<std::string>& message,
                                              const plat::rt::ObjectPtr& delegate,
                                              const std::optional<std::string>& cancelButtonTitle,
                                              const std::optional<std::string>& otherButtonTitle);
};
