#pragma once
// One small dictionary in an XML property list that device backups leave out, kept in a sub-directory of
// Application Support; a copy an earlier layout left in Documents is moved there on first use.

#include "instance_id/DAVInstanceIDErrors.hpp"
#include "platform/foundation/Value.hpp"

#include <optional>
#include <string>

enum DAVInstanceIDPlistDirectory : long {
    DAVInstanceIDPlistDirectoryDocuments = 1,
    DAVInstanceIDPlistDirectoryApplicationSupport = 2,
};

class DAVInstanceIDBackupExcludedPlist {
public:
    DAVInstanceIDBackupExcludedPlist(std::string fileName, std::string applicationSupportSubDirectory);

    bool moveToApplicationSupportSubDirectory();
    bool moveToApplicationSupportSubDirectory(const std::string& subDirectoryName);

    DAVInstanceIDPlistDirectory plistDirectory() const;
    std::string plistPathInDirectory(long directory) const;
    // An invalid kind logs 6003 and gives the empty path.
    std::string pathWithName(const std::string& fileName, long directory) const;
    bool doesFileExistInDirectory(long directory) const;
    bool doesFileExist() const;

    // The file and the cache hold the dictionary even when excluding it from backup fails (NO then).
    bool writeDictionary(const plat::Dictionary& dict, DAVInstanceIDErrorSlot* error);
    bool deleteFile(DAVInstanceIDErrorSlot* error);
    // The cached dictionary, read from the file on first use; none when the file is missing or unreadable.
    // A file that is no property-list dictionary, or a folder where the file belongs, is set aside with one
    // line so the next write starts a sound file.
    std::optional<plat::Dictionary> contentAsDictionary();
    // Whether the file was there but could not be read as a dictionary (set aside or unreadable), which is
    // not the same as never written; cleared by the next write.
    bool foundDamagedFile() const { return foundDamagedFile_; }

    bool fileInApplicationSupport() const { return fileInApplicationSupport_; }
    const std::string& fileName() const { return fileName_; }

private:
    bool fileInApplicationSupport_ = false;
    bool foundDamagedFile_ = false;
    std::optional<plat::Dictionary> cachedPlistContents_;
    std::string fileName_;
    std::string applicationSupportSubDirectory_;
};
