/*
 * Runs the start-up check that deletes keychain credentials left by an earlier installation of the
 * app, and manages the client's Application Support folder. Construction gives the store ownership
 * of a check-in store and a token store, then runs resetCredentialsIfNeeded. A library version
 * saved in user defaults marks the check as done, so later constructions skip it. When the check
 * runs, it reads the cached check-in preferences, removes them, and passes them to the weak
 * delegate so the server registrations can be deleted. The token and check-in methods forward to
 * the two owned stores, and the token ones refuse an empty entity or scope.
 */
#include "instance_id/DAVInstanceIDStore.hpp"

#include "core/DVUUserDefaults.hpp"
#include "instance_id/DAVInstanceIDConstants.hpp"
#include "instance_id/DAVInstanceIDLogger.hpp"
#include "instance_id/DAVInstanceIDUtilities.hpp"
#include "platform/foundation/DamagedFile.hpp"
#include "platform/foundation/FileManager.hpp"

// The default setup pairs a check-in store built from the file and subdirectory name constants
// with the token store's default instance.
DAVInstanceIDStore::DAVInstanceIDStore(std::weak_ptr<DAVInstanceIDStoreDelegate> delegate)
    : DAVInstanceIDStore(std::make_unique<DAVInstanceIDCheckinStore>(kDAVInstanceIDCheckinFileName,
                                                                     kDAVInstanceIDSubDirectoryName),
                         DAVInstanceIDTokenStore::defaultStore(), std::move(delegate)) {}

DAVInstanceIDStore::DAVInstanceIDStore(std::unique_ptr<DAVInstanceIDCheckinStore> checkinStore,
                                       std::unique_ptr<DAVInstanceIDTokenStore> tokenStore,
                                       std::weak_ptr<DAVInstanceIDStoreDelegate> delegate)
    : delegate_(std::move(delegate)), checkinStore_(std::move(checkinStore)),
      tokenStore_(std::move(tokenStore)) {
    // The version marks the check as done: one that could not read the keychain runs again at the next start.
    if (resetCredentialsIfNeeded()) {
        // Saving the version here makes hasSavedLibraryVersion true, so every later construction
        // returns from the check without touching the keychain.
        saveLibraryVersion();
    }
}

std::string DAVInstanceIDStore::pathForApplicationSupportSubDirectory(const std::string& subDirectoryName) {
    const auto urls = plat::FileManager::defaultManager().urls(plat::SearchPathDirectory::ApplicationSupport,
                                                               plat::UserDomainMask);
    // The last URL returned is used. With no URLs the base is empty, so a name "X" gives the path
    // "/X".
    const std::string base = urls.empty() ? std::string() : urls.back();
    return base + "/" + subDirectoryName;
}

bool DAVInstanceIDStore::hasApplicationSupportSubDirectory(const std::string& subDirectoryName) {
    // isDirectory is only read after fileExists has succeeded, so a regular file at the path
    // yields false.
    bool isDirectory = false;
    return plat::FileManager::defaultManager().fileExists(
               pathForApplicationSupportSubDirectory(subDirectoryName), &isDirectory) &&
           isDirectory;
}

bool DAVInstanceIDStore::createApplicationSupportSubDirectory(const std::string& subDirectoryName) {
    const std::string path = pathForApplicationSupportSubDirectory(subDirectoryName);
    auto& files = plat::FileManager::defaultManager();
    bool isDirectory = false;
    // An existing folder counts as success, so repeated calls are harmless.
    if (files.fileExists(path, &isDirectory) && isDirectory) {
        return true;
    }
    // Anything other than a missing entry means a non-folder occupies the path. It is logged here
    // before makeStateFolder deals with it.
    if (plat::stateFileKind(path) != plat::StateFileKind::missing) {
        DAVInstanceIDLoggerError(13001, "Found file instead of directory at %@", path);
    }
    // What stands in the folder's place, or a folder's above it, would fail every write of the client's plists,
    // and with them every key pair, for good: it is set aside (one line), and the folder is made.
    if (auto created = plat::makeStateFolder(DAVInstanceIDLogger::kService, path, "making the folder again"); !created) {
        // Failure is logged and reported as false. No error slot is filled here.
        DAVInstanceIDLoggerError(13000, "Cannot create directory %@, error: %@", path,
                                 created.error().description());
        return false;
    }
    return true;
}

bool DAVInstanceIDStore::removeApplicationSupportSubDirectory(const std::string& subDirectoryName,
                                                              DAVInstanceIDErrorSlot* error) {
    // A folder that is already absent counts as removed. The error slot is only written when
    // removeItem fails.
    if (!hasApplicationSupportSubDirectory(subDirectoryName)) {
        return true;
    }
    auto removed = plat::FileManager::defaultManager().removeItem(
        pathForApplicationSupportSubDirectory(subDirectoryName));
    if (!removed) {
        DAVInstanceIDSetError(error, removed.error());
        return false;
    }
    return true;
}

bool DAVInstanceIDStore::resetCredentialsIfNeeded() {
    // A saved version of any type means the check ran at an earlier start.
    if (hasSavedLibraryVersion()) {
        return true;
    }
    std::shared_ptr<DAVInstanceIDCheckinPreferences> preferences;
    // A check-in plist that is still present means the app's files survived, so nothing is read or
    // removed. preferences stays null, and the method ends in the branch that skips server
    // deletion.
    if (!checkinStore_->hasCheckinPlist()) {
        DAVInstanceIDErrorSlot readError;
        // The preferences are read before they are removed so they can still be handed to the
        // delegate once they are gone from the keychain.
        preferences = checkinStore_->cachedCheckinPreferences(&readError);
        // Credentials that could not be read now would go without their registrations being deleted, and
        // the removal might well succeed a moment later: both wait for a start that can read them.
        if (readError) {
            return false;
        }
        DAVInstanceIDErrorSlot error;
        // A failed removal is only logged. The check still counts as done and the delegate is
        // still told.
        if (checkinStore_->removeCheckinPreferencesWithError(&error)) {
            DAVInstanceIDLoggerDebug(13002, "Removed cached checkin preferences from Keychain.");
        } else {
            DAVInstanceIDLoggerError(13003, "Couldn't remove cached checkin preferences. Error: %@",
                                     DAVInstanceIDErrorDescription(error, "(null)"));
        }
    }
    // value_or("") treats an absent device ID or secret token the same as an empty one. Both must
    // be non-empty for the delegate to be called.
    if (preferences && !preferences->deviceID().value_or("").empty() &&
        !preferences->secretToken().value_or("").empty()) {
        DAVInstanceIDLoggerDebug(13006, "App reset detected. Will delete server registrations.");
        // If the delegate has already been destroyed, the notification is dropped and the check
        // still returns true.
        if (auto delegate = delegate_.lock()) {
            // This runs inside the constructor. The delegate gets a store whose members are all
            // set but whose library version is not saved yet.
            delegate->storeDidDeleteVCMScopedTokensForCheckin(*this, *preferences);
        }
    } else {
        DAVInstanceIDLoggerDebug(13009,
                                 "App reset detected but no valid checkin auth preferences found. Will not "
                                 "delete server registrations.");
    }
    return true;
}

void DAVInstanceIDStore::saveLibraryVersion() {
    DVUUserDefaults::standardUserDefaults().setObject(plat::Value(DAVInstanceIDLibraryVersion()),
                                                      kDAVInstanceIDLibraryVersionKey);
    DAVInstanceIDLoggerInfo(13010, "InstanceID library version %@", DAVInstanceIDLibraryVersion());
}

std::optional<plat::Value> DAVInstanceIDStore::currentSavedLibraryVersion() const {
    return DVUUserDefaults::standardUserDefaults().objectForKey(kDAVInstanceIDLibraryVersionKey);
}

bool DAVInstanceIDStore::hasSavedLibraryVersion() const {
    return currentSavedLibraryVersion().has_value();
}

std::shared_ptr<DAVInstanceIDTokenInfo> DAVInstanceIDStore::tokenInfoWithAuthorizedEntity(
    const std::string& authorizedEntity, const std::string& scope, DAVInstanceIDErrorSlot* readError) const {
    DAVInstanceIDClearError(readError);
    // Empty arguments return null with readError cleared, without consulting the token store.
    if (authorizedEntity.empty() || scope.empty()) {
        return nullptr;
    }
    return tokenStore_->tokenInfoWithAuthorizedEntity(authorizedEntity, scope, readError);
}

std::vector<std::shared_ptr<DAVInstanceIDTokenInfo>>
DAVInstanceIDStore::cachedTokenInfos(DAVInstanceIDErrorSlot* readError) const {
    return tokenStore_->cachedTokenInfos(readError);
}

bool DAVInstanceIDStore::saveTokenInfo(DAVInstanceIDTokenInfo& tokenInfo) const {
    return tokenStore_->saveTokenInfo(tokenInfo);
}

void DAVInstanceIDStore::removeCachedTokenWithAuthorizedEntity(const std::string& authorizedEntity,
                                                               const std::string& scope) const {
    if (authorizedEntity.empty() || scope.empty()) {
        // An empty entity or scope is only logged. Nothing is removed and the caller gets no
        // result.
        DAVInstanceIDLoggerError(13012, "Will not delete token with invalid entity: %@, scope: %@",
                                 authorizedEntity, scope);
        return;
    }
    DAVInstanceIDErrorSlot ignored;
    // The removal's error is discarded.
    tokenStore_->removeTokenWithAuthorizedEntity(authorizedEntity, scope, &ignored);
}

bool DAVInstanceIDStore::removeAllCachedTokensWithError(DAVInstanceIDErrorSlot* error) const {
    return tokenStore_->removeAllTokensWithError(error);
}

bool DAVInstanceIDStore::saveCheckinPreferences(const DAVInstanceIDCheckinPreferences& preferences,
                                                DAVInstanceIDErrorSlot* error) {
    // The check-in methods forward directly to the owned check-in store.
    return checkinStore_->saveCheckinPreferences(preferences, error);
}

std::shared_ptr<DAVInstanceIDCheckinPreferences>
DAVInstanceIDStore::cachedCheckinPreferences(DAVInstanceIDErrorSlot* readError) {
    return checkinStore_->cachedCheckinPreferences(readError);
}

bool DAVInstanceIDStore::removeCheckinPreferences(DAVInstanceIDErrorSlot* error) {
    return checkinStore_->removeCheckinPreferencesWithError(error);
}
