/*
 * Keeps a device check-in split across two stores: the credentials go in one keychain item, whose
 * service is the check-in service and whose account is the app identifier, and every other detail
 * goes in a plist file. A save writes the keychain item before the file, and undoes its own
 * keychain write when the file write fails. A read first moves any item left at the older keychain
 * location, then reads the keychain and checks the file. It can also take credentials from the
 * file when the keychain holds none, or when the file still has the older layout. Removal clears
 * the keychain first and deletes the file only after that succeeds.
 */
#include "instance_id/DAVInstanceIDCheckinStore.hpp"

#include "instance_id/DAVInstanceIDLogger.hpp"
#include "instance_id/DAVInstanceIDStoredValues.hpp"
#include "instance_id/DAVInstanceIDUtilities.hpp"

namespace {

// A missing key and a non-string value both give the empty string, so callers treat empty as
// absent.
std::string plistString(const plat::Dictionary& dict, const char* key) {
    const plat::Value* value = dict.find(key);
    return value && value->isString() ? value->asString() : std::string();
}

// The older plist layout that still held the credentials had exactly this many entries.
constexpr std::size_t kOldLayoutPlistEntryCount = 6;

// Why the check-in details read back cannot be what a save wrote, or none: a value of the wrong type, or one
// the rules every check-in reply is held to before it is stored refuse. A time ahead of the clock is no such
// value (the clock may have been set back since): the check-in then only counts as stale.
std::optional<std::string> checkinPlistFault(const plat::Dictionary& contents) {
    // The time is optional: only a present value is checked, first for its type and then for its
    // range.
    if (const plat::Value* time = contents.find(kDAVInstanceIDCheckinLastCheckinTimestampKey)) {
        if (!time->isInteger()) {
            return std::string("holds a last check-in time that is no whole number");
        }
        if (auto fault = DAVInstanceIDCheckinTimestampFault(time->integerValue())) {
            return "holds a last check-in time out of range (" + *fault + ")";
        }
    }
    // Each text key is checked only when present, and the first fault found is returned, so the
    // message names a single key.
    for (const char* key : {kDAVInstanceIDCheckinDigestKey, kDAVInstanceIDCheckinVersionInfoKey,
                            kDAVInstanceIDCheckinDeviceDataVersionKey}) {
        const plat::Value* text = contents.find(key);
        if (!text) {
            continue;
        }
        if (!text->isString()) {
            return std::string("holds ") + key + " that is no text";
        }
        if (auto fault = DAVInstanceIDCheckinTextFault(text->asString())) {
            return std::string("holds ") + key + " that is " + *fault;
        }
    }
    // The settings are checked only for being a dictionary; their entries are not looked at here.
    if (const plat::Value* settings = contents.find(kDAVInstanceIDCheckinGServicesDataKey);
        settings && !settings->isDictionary()) {
        return std::string("holds settings that are no dictionary");
    }
    // An empty dictionary, such as a missing file read as one, has no fault.
    return std::nullopt;
}

} // namespace

// Wires the real plist file and keychain; the other constructor takes both from outside so they
// can be swapped.
DAVInstanceIDCheckinStore::DAVInstanceIDCheckinStore(const std::string& checkinFileName,
                                                     const std::string& applicationSupportSubDirectory)
    : DAVInstanceIDCheckinStore(
          std::make_unique<DAVInstanceIDBackupExcludedPlist>(checkinFileName, applicationSupportSubDirectory),
          std::make_unique<DAVInstanceIDAuthKeychain>(kDAVInstanceIDCheckinKeychainGeneric)) {}

DAVInstanceIDCheckinStore::DAVInstanceIDCheckinStore(std::unique_ptr<DAVInstanceIDBackupExcludedPlist> plist,
                                                     std::unique_ptr<DAVInstanceIDAuthKeychain> keychain)
    : plist_(std::move(plist)), keychain_(std::move(keychain)) {}

// A function-local static is initialised once, on first call, even when the first calls come from
// several threads.
const std::string& DAVInstanceIDCheckinStore::bundleIdentifierForKeychainAccount() {
    static const std::string identifier = DAVInstanceIDAppIdentifier();
    return identifier;
}

// This reports only that the file exists; its contents may still fail the checks in
// cachedCheckinPreferences.
bool DAVInstanceIDCheckinStore::hasCheckinPlist() const {
    return plist_->doesFileExist();
}

bool DAVInstanceIDCheckinStore::saveCheckinPreferences(const DAVInstanceIDCheckinPreferences& preferences,
                                                       DAVInstanceIDErrorSlot* error) {
    const auto keychainContent = preferences.checkinKeychainContent();
    const plat::Dictionary plistContents = preferences.checkinPlistContents();
    // Both parts must be present before anything is written, so an empty side never replaces
    // stored data.
    if (!keychainContent || keychainContent->empty()) {
        DAVInstanceIDLoggerDebug(8000, "Failed to get checkin keychain content from memory.");
        return false;
    }
    if (plistContents.empty()) {
        DAVInstanceIDLoggerDebug(8001, "Failed to get checkin plist contents from memory.");
        return false;
    }
    // When the credentials were already held before this save, the keychain is left untouched and
    // only the plist is rewritten.
    const bool writesCredentials = !preferences.hasPreCachedAuthCredentials();
    if (writesCredentials) {
        const plat::Data data(keychainContent->begin(), keychainContent->end());
        if (!keychain_->setData(data, kDAVInstanceIDCheckinKeychainService, std::nullopt,
                                bundleIdentifierForKeychainAccount(), error)) {
            DAVInstanceIDLoggerDebug(8002, "Failed to save checkin auth credentials to Keychain %@",
                                     error ? DAVInstanceIDErrorDescription(*error) : std::string());
            return false;
        }
    }
    if (plist_->writeDictionary(plistContents, error)) {
        return true;
    }
    // Credentials this save did not write were stored by an earlier, successful save: deleting them would
    // make the device check in as a new one and orphan its registrations.
    if (!writesCredentials) {
        return false;
    }
    // Only credentials written by this very call are removed. A failure of that removal is only
    // logged, and the call returns false either way.
    DAVInstanceIDLoggerDebug(8003, "Failed to save checkin plist contents.Will delete auth credentials");
    // A separate slot keeps the caller's error as the plist write's error rather than the
    // removal's.
    DAVInstanceIDErrorSlot removeError;
    if (!keychain_->removeItemsMatchingService(kDAVInstanceIDCheckinKeychainService,
                                               bundleIdentifierForKeychainAccount(), &removeError)) {
        DAVInstanceIDLoggerDebug(8004, "Failed to remove checkin auth credentials from Keychain %@.",
                                 DAVInstanceIDErrorDescription(removeError));
    }
    return false;
}

// The file is deleted only after the keychain removal succeeds; when the removal fails, the file
// is left in place.
bool DAVInstanceIDCheckinStore::removeCheckinPreferencesWithError(DAVInstanceIDErrorSlot* error) {
    if (keychain_->removeItemsMatchingService(kDAVInstanceIDCheckinKeychainService,
                                              bundleIdentifierForKeychainAccount(), error)) {
        return plist_->deleteFile(error);
    }
    // The keychain's error exists only in the caller's slot, so without a slot there is nothing to
    // log.
    if (error) {
        DAVInstanceIDLoggerError(8005, "Failed to remove checkin auth credentials from Keychain %@",
                                 DAVInstanceIDErrorDescription(*error));
    }
    return false;
}

std::shared_ptr<DAVInstanceIDCheckinPreferences>
DAVInstanceIDCheckinStore::cachedCheckinPreferences(DAVInstanceIDErrorSlot* readError) {
    // Migration runs first so that an item still at the older location is found under the new name
    // by the read below, in this same call.
    DAVInstanceIDClearError(readError);
    (void)migrateCheckinItemIfNeeded();

    DAVInstanceIDErrorSlot error;
    const auto item = keychain_->itemForService(kDAVInstanceIDCheckinKeychainService,
                                                bundleIdentifierForKeychainAccount(), &error);
    // A read error is kept apart from a missing item: the missing item comes back empty with no
    // error and goes on to the file.
    if (error) {
        DAVInstanceIDLoggerError(8006, "Failed to read checkin auth credentials from keychain %@",
                                 error->description());
        DAVInstanceIDSetError(readError, *error);
        return nullptr;
    }
    std::shared_ptr<DAVInstanceIDCheckinPreferences> preferences;
    if (item) {
        preferences = DAVInstanceIDCheckinPreferences::preferencesFromKeychainContents(
            std::string(item->data.begin(), item->data.end()));
    }
    // A missing or unreadable file becomes an empty dictionary, which passes the checks and
    // supplies no old credentials.
    plat::Dictionary contents = plist_->contentAsDictionary().value_or(plat::Dictionary{});
    if (auto fault = checkinPlistFault(contents)) {
        // Details no save wrote are none to trust: without them the check-in counts as stale and is made again,
        // and its save writes a sound file.
        plist_->setAsideAsDamaged(*fault);
        // Clearing also discards the old credentials in the damaged file, so they are not used
        // below either.
        contents.clear();
    }
    const std::string oldDeviceID = plistString(contents, kDAVInstanceIDCheckinOldDeviceIDKey);
    const std::string oldSecret = plistString(contents, kDAVInstanceIDCheckinOldSecretTokenKey);
    // Both values must be non-empty; a device ID without its secret counts as no credentials.
    const bool hasOldCredentials = !oldDeviceID.empty() && !oldSecret.empty();
    // This also covers keychain contents that could not be parsed, since preferences is then still
    // empty.
    if (!preferences) {
        if (!hasOldCredentials) {
            return nullptr;
        }
        preferences = std::make_shared<DAVInstanceIDCheckinPreferences>(oldDeviceID, oldSecret);
    } else if (contents.size() == kOldLayoutPlistEntryCount && hasOldCredentials) {
        preferences = std::make_shared<DAVInstanceIDCheckinPreferences>(oldDeviceID, oldSecret);
    }
    // Every path that returns preferences applies the file's details, and after clearing that is
    // an empty dictionary.
    preferences->updateWithCheckinPlistContents(contents);
    return preferences;
}

bool DAVInstanceIDCheckinStore::migrateCheckinItemIfNeeded() {
    DAVInstanceIDErrorSlot error;
    const auto old = keychain_->itemForService(kDAVInstanceIDLegacyCheckinKeychainService,
                                               kDAVInstanceIDLegacyCheckinKeychainAccount, &error);
    // Either there is no older item or it could not be read; in both cases nothing is moved.
    if (!old) {
        return false;
    }
    // The older item goes only once its credentials are safely stored under the new name.
    if (keychain_->setData(old->data, kDAVInstanceIDCheckinKeychainService, std::nullopt,
                           bundleIdentifierForKeychainAccount(), &error)) {
        (void)keychain_->removeItemsMatchingService(kDAVInstanceIDLegacyCheckinKeychainService,
                                                    kDAVInstanceIDLegacyCheckinKeychainAccount, &error);
    }
    // The error may come from the copy or from the removal. After a failed removal the credentials
    // already sit under the new name, and the older item remains for a later call to find.
    if (error) {
        DAVInstanceIDLoggerDebug(8008, "Unable to migrate checkin. Error: %@", error->description());
        return false;
    }
    DAVInstanceIDLoggerDebug(8007, "Migrated checkin to new Keychain service/account");
    return true;
}
