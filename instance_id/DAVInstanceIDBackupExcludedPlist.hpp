#pragma once
// One small dictionary in an XML property list that device backups leave out, kept in a sub-directory of
// Application Support; a copy an earlier layout left in Documents is moved there on first use.

#include "instance_id/DAVInstanceIDErrors.hpp"
#include "platform/foundation/Value.hpp"

#include <cstdint>
#include <optional>
#include <string>

enum DAVInstanceIDPlistDirectory : long {
    DAVInstanceIDPlistDirectoryDocuments = 1,
    DAVInstanceIDPlistDirectoryApplicationSupport = 2,
};

// What a damaged file means to the plist's owner.
struct DAVInstanceIDDamagedPlist {
    // Said after the line that names the damage: what the owner does without the file's content.
    std::string aftermath = "starting empty";
    // The owner writes the file again at once. Its damaged bytes are then copied aside and the file left where
    // it is for that write, so that a process stopped in between still finds a file there: for some owners no
    // file at all means a reinstall.
    bool writtenAgainAtOnce = false;
};

class DAVInstanceIDBackupExcludedPlist {
public:
    // No plist of the client holds more than a few kilobytes; past this one is damage, never read whole.
    static constexpr std::uint64_t kMaxFileBytes = 1 << 20;

    DAVInstanceIDBackupExcludedPlist(std::string fileName, std::string applicationSupportSubDirectory,
                                     DAVInstanceIDDamagedPlist damaged = {});

    bool moveToApplicationSupportSubDirectory();
    bool moveToApplicationSupportSubDirectory(const std::string& subDirectoryName);

    DAVInstanceIDPlistDirectory plistDirectory() const;
    std::string plistPathInDirectory(long directory) const;
    // An invalid kind logs 6003 and gives the empty path.
    std::string pathWithName(const std::string& fileName, long directory) const;
    // Anything standing at the path counts (a link to nothing, a folder): it is this installation's file,
    // however damaged.
    bool doesFileExistInDirectory(long directory) const;
    bool doesFileExist() const;

    // The file and the cache hold the dictionary even when excluding it from backup fails (NO then). A
    // dictionary whose file would be larger than kMaxFileBytes is not written (NO, 6000).
    bool writeDictionary(const plat::Dictionary& dict, DAVInstanceIDErrorSlot* error);
    bool deleteFile(DAVInstanceIDErrorSlot* error);
    // The cached dictionary, read from the file on first use; none when the file is missing, damaged or
    // cannot be read this time (couldNotReadFile; nothing is cached then, so the next call tries again). What
    // can never be read as the file (a folder, a link or a pipe in its place, more than kMaxFileBytes, bytes
    // that are no property-list dictionary) is set aside with one line, or its bytes copied aside for an
    // owner that writes the file again at once, so that the next write starts a sound file.
    std::optional<plat::Dictionary> contentAsDictionary();
    // Whether the last read found the file there but could not open or read it (it may read later); the file
    // was left as it is. Cleared by a read or a write that succeeds.
    bool couldNotReadFile() const { return unreadable_; }
    // Whether the file was there but damaged (set aside, or left to be written again), or was set aside by an
    // earlier launch and not written since, or is missing from a folder that was set aside (a file stood in
    // its place): either way not the same as never written. Cleared by a write or a delete.
    bool foundDamagedFile() const;
    // Sets the file aside as damage its content shows (a value no launch can have written), with one line:
    // "<path> <reason>; set aside as <path>.damaged, <aftermath>". The cache is emptied.
    void setAsideAsDamaged(const std::string& reason);
    std::string path() const { return plistPathInDirectory(plistDirectory()); }

    bool fileInApplicationSupport() const { return fileInApplicationSupport_; }
    const std::string& fileName() const { return fileName_; }

private:
    DAVInstanceIDDamagedPlist damaged_;
    bool fileInApplicationSupport_ = false;
    bool foundDamagedFile_ = false;
    bool unreadable_ = false;
    std::optional<plat::Dictionary> cachedPlistContents_;
    std::string fileName_;
    std::string applicationSupportSubDirectory_;
};
