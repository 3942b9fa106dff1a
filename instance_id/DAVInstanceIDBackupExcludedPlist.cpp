#include "instance_id/DAVInstanceIDBackupExcludedPlist.hpp"

#include "instance_id/DAVInstanceIDLogger.hpp"
#include "platform/foundation/AppHome.hpp"
#include "platform/foundation/Console.hpp"
#include "platform/foundation/DamagedFile.hpp"
#include "platform/foundation/FileManager.hpp"
#include "platform/foundation/Format.hpp"
#include "platform/foundation/PropertyList.hpp"
#include "platform/foundation/String.hpp"

#include <algorithm>

namespace {

std::string userDirectory(plat::SearchPathDirectory directory) {
    const auto urls = plat::FileManager::defaultManager().urls(directory, plat::UserDomainMask);
    return urls.empty() ? std::string() : urls.back();
}

// Whether a folder the file lies in, inside the app home, was set aside (a file, a pipe or a link to no
// folder stood in its place): what the folder held went with that damage. A reinstall takes the whole home,
// these set-aside copies with it, so the file's absence then says nothing of a reinstall.
bool folderAboveWasSetAside(const std::string& path) {
    const std::string home = plat::AppHome::path();
    for (std::string folder = plat::String::deletingLastPathComponent(path);
         folder.size() > home.size() && folder.starts_with(home + "/");
         folder = plat::String::deletingLastPathComponent(folder)) {
        if (plat::wasSetAside(folder)) {
            return true;
        }
    }
    return false;
}

} // namespace

DAVInstanceIDBackupExcludedPlist::DAVInstanceIDBackupExcludedPlist(std::string fileName,
                                                                   std::string applicationSupportSubDirectory,
                                                                   DAVInstanceIDDamagedPlist damaged)
    : damaged_(std::move(damaged)), fileName_(std::move(fileName)),
      applicationSupportSubDirectory_(std::move(applicationSupportSubDirectory)) {
    fileInApplicationSupport_ = moveToApplicationSupportSubDirectory(applicationSupportSubDirectory_);
}

bool DAVInstanceIDBackupExcludedPlist::moveToApplicationSupportSubDirectory() {
    return moveToApplicationSupportSubDirectory(applicationSupportSubDirectory_);
}

bool DAVInstanceIDBackupExcludedPlist::moveToApplicationSupportSubDirectory(const std::string& subDirectoryName) {
    auto& files = plat::FileManager::defaultManager();
    const std::string subDirectory =
        userDirectory(plat::SearchPathDirectory::ApplicationSupport) + "/" + subDirectoryName;
    if (!files.fileExists(subDirectory)) {
        return false;
    }
    if (!doesFileExistInDirectory(DAVInstanceIDPlistDirectoryDocuments)) {
        return true;
    }
    // Both copies present: the one in Documents stays in use, nothing is overwritten.
    if (doesFileExistInDirectory(DAVInstanceIDPlistDirectoryApplicationSupport)) {
        return false;
    }
    const std::string oldPath = plistPathInDirectory(DAVInstanceIDPlistDirectoryDocuments);
    const std::string newPath = plistPathInDirectory(DAVInstanceIDPlistDirectoryApplicationSupport);
    const auto moved = files.moveItem(oldPath, newPath);
    if (!moved) {
        DAVInstanceIDLoggerError(6002, "Failed to move file %@ from %@ to %@. Error: %@", fileName_, oldPath,
                                 newPath, moved.error().description());
        return false;
    }
    return true;
}

DAVInstanceIDPlistDirectory DAVInstanceIDBackupExcludedPlist::plistDirectory() const {
    return fileInApplicationSupport_ ? DAVInstanceIDPlistDirectoryApplicationSupport
                                     : DAVInstanceIDPlistDirectoryDocuments;
}

std::string DAVInstanceIDBackupExcludedPlist::plistPathInDirectory(long directory) const {
    return pathWithName(fileName_, directory);
}

std::string DAVInstanceIDBackupExcludedPlist::pathWithName(const std::string& fileName, long directory) const {
    const std::string plistName = plat::format("%@.plist", fileName);
    switch (directory) {
    case DAVInstanceIDPlistDirectoryDocuments:
        return userDirectory(plat::SearchPathDirectory::Document) + "/" + plistName;
    case DAVInstanceIDPlistDirectoryApplicationSupport:
        return userDirectory(plat::SearchPathDirectory::ApplicationSupport) + "/" +
               applicationSupportSubDirectory_ + "/" + plistName;
    default:
        DAVInstanceIDLoggerError(6003, "Invalid plist directory type: %zd", directory);
        return {};
    }
}

bool DAVInstanceIDBackupExcludedPlist::doesFileExistInDirectory(long directory) const {
    const std::string path = plistPathInDirectory(directory);
    return !path.empty() && plat::stateFileKind(path) != plat::StateFileKind::missing;
}

bool DAVInstanceIDBackupExcludedPlist::doesFileExist() const {
    return doesFileExistInDirectory(plistDirectory());
}

bool DAVInstanceIDBackupExcludedPlist::writeDictionary(const plat::Dictionary& dict, DAVInstanceIDErrorSlot* error) {
    const std::string path = plistPathInDirectory(plistDirectory());
    // A folder in the file's place would refuse the write for good (a link or a pipe would only be replaced):
    // out of the way with any of them, with one line.
    (void)plat::setAsideUnlessFile(DAVInstanceIDLogger::kService, path, damaged_.aftermath);
    const auto bytes =
        plat::PropertyListSerialization::data(plat::Value(dict), plat::PropertyListSerialization::Format::XML);
    // What the read refuses as too large is not written either: it would be found damaged at the next launch.
    if (!bytes || bytes->size() > kMaxFileBytes ||
        !plat::writeData(path, *bytes, plat::WriteOptions().setAtomic())) {
        DAVInstanceIDLoggerError(6000, "Failed to write to %@.plist", fileName_);
        return false;
    }
    cachedPlistContents_ = dict;
    foundDamagedFile_ = false;
    unreadable_ = false;
    DAVInstanceIDClearError(error);
    auto& files = plat::FileManager::defaultManager();
    if (!files.isExcludedFromBackup(path)) {
        const auto excluded = files.setExcludedFromBackup(path, true);
        if (!excluded) {
            DAVInstanceIDSetError(error, excluded.error());
            DAVInstanceIDLoggerError(6001, "Error excluding %@ from backup, %@", plat::String::lastPathComponent(path),
                                     error ? excluded.error().description() : std::string());
            return false;
        }
    }
    return true;
}

bool DAVInstanceIDBackupExcludedPlist::deleteFile(DAVInstanceIDErrorSlot* error) {
    cachedPlistContents_.reset();
    unreadable_ = false;
    foundDamagedFile_ = false;
    if (!doesFileExist()) {
        return true;
    }
    const auto removed = plat::FileManager::defaultManager().removeItem(plistPathInDirectory(plistDirectory()));
    if (!removed) {
        DAVInstanceIDSetError(error, removed.error());
        return false;
    }
    return true;
}

std::optional<plat::Dictionary> DAVInstanceIDBackupExcludedPlist::contentAsDictionary() {
    // A damaged file left in place for the owner's next write has been named and its bytes kept once: it is
    // not read, named and copied again at every read until that write.
    if (cachedPlistContents_ || foundDamagedFile_ || !doesFileExist()) {
        return cachedPlistContents_;
    }
    const std::string path = plistPathInDirectory(plistDirectory());
    std::string why;
    const auto bytes = plat::readRegularFile(path, kMaxFileBytes, &why);
    if (!bytes) {
        if (why.empty()) {
            return std::nullopt; // gone since it was seen
        }
        // A file that fails to open or read now (no descriptor left, no access, an I/O error) may read at the
        // next attempt: none for this time, and the file stays as it is. Only what stands there and can never
        // be read as the file is damage.
        if (!plat::stateFileFault(path, kMaxFileBytes)) {
            // Said once: the owner may read again and again while the file stays unreadable.
            if (plat::firstReadFailureOf(path)) {
                DAVInstanceIDLoggerWarning(6004, "Could not read %@ this time: %@", path, why);
            }
            unreadable_ = true;
            return std::nullopt;
        }
        (void)plat::setAsideDamagedFileReporting(DAVInstanceIDLogger::kService, path, why,
                                                 damaged_.aftermath);
        foundDamagedFile_ = true;
        return std::nullopt;
    }
    unreadable_ = false;
    plat::forgetReadFailureOf(path);
    auto dict = plat::PropertyListSerialization::dictionary(std::span<const std::uint8_t>(*bytes));
    if (dict) {
        cachedPlistContents_ = std::move(*dict);
        return cachedPlistContents_;
    }
    foundDamagedFile_ = true;
    const std::string reason = "is not a property list dictionary (" + dict.error().description() + ")";
    if (!damaged_.writtenAgainAtOnce) {
        // Moved out of the way, so the owner's next write starts a sound file and this read is not failed
        // again at every launch until then.
        (void)plat::setAsideDamagedFileReporting(DAVInstanceIDLogger::kService, path, reason, damaged_.aftermath);
        return std::nullopt;
    }
    std::string line = std::string(DAVInstanceIDLogger::kService) + ": " + path + " " + reason;
    if (const auto kept = plat::keepDamagedPart(path, *bytes)) {
        line += "; its bytes kept as " + *kept + ", " + damaged_.aftermath;
    } else {
        line += "; its bytes could not be kept (" + kept.error().description() + "), " + damaged_.aftermath;
    }
    std::replace(line.begin(), line.end(), '\n', ' ');
    plat::printStandardError(line);
    return std::nullopt;
}

bool DAVInstanceIDBackupExcludedPlist::foundDamagedFile() const {
    return foundDamagedFile_ ||
           (!doesFileExist() && (plat::wasSetAside(path()) || folderAboveWasSetAside(path())));
}

void DAVInstanceIDBackupExcludedPlist::setAsideAsDamaged(const std::string& reason) {
    cachedPlistContents_.reset();
    foundDamagedFile_ = true;
    (void)plat::setAsideDamagedFileReporting(DAVInstanceIDLogger::kService, path(), reason, damaged_.aftermath);
}
