#include "instance_id/DAVInstanceIDKeyPairStore.hpp"

#include "instance_id/DAVInstanceIDConstants.hpp"
#include "instance_id/DAVInstanceIDLogger.hpp"
#include "instance_id/DAVInstanceIDStoredValues.hpp"
#include "instance_id/DAVInstanceIDUtilities.hpp"
#include "platform/foundation/Console.hpp"
#include "platform/security/SecBase.hpp"

namespace {

constexpr const char* kKeyPairPublicTagPrefix = "com.razoza.iid.keypair.public-";
constexpr const char* kKeyPairPrivateTagPrefix = "com.razoza.iid.keypair.private-";
constexpr const char* kLegacyKeyPairTagPrefix = "com.razoza.iid-";

bool isMissingEntitlement(const plat::Error& error) {
    return error.code == plat::errSecMissingEntitlement ||
           (error.underlyingError && error.underlyingError->code == plat::errSecMissingEntitlement);
}

// The look-up had the keychain's answer for both tags and found no whole pair there: keys missing, damaged or
// not belonging together. Any other failure (the keychain not answering) says nothing about the pair.
bool isIncompleteKeyPair(const DAVInstanceIDErrorSlot& error) {
    return error && error->code == kDAVInstanceIDErrorCodeMissingKeyPair && !error->underlyingError;
}

// The look-up could not read the keychain now: the pair may well be there, so nothing may be made or removed
// in its place.
bool isUnansweredLookUp(const DAVInstanceIDErrorSlot& error) {
    return error && error->code == kDAVInstanceIDErrorCodeMissingKeyPair && error->underlyingError;
}

// The creation time a sound file holds: whole seconds since 1970 that a generation could have stored. One
// ahead of the clock is such a time (the clock may have been set back since).
std::optional<std::string> creationTimeFault(const plat::Value& value) {
    if (!value.isInteger()) {
        return std::string("no whole number");
    }
    return DAVInstanceIDKeyPairCreationTimeFault(value.integerValue());
}

} // namespace

DAVInstanceIDKeyPairStore::DAVInstanceIDKeyPairStore()
    : plist_(std::make_unique<DAVInstanceIDBackupExcludedPlist>(
          keyStoreFileName(), kDAVInstanceIDSubDirectoryName,
          // The first load writes it again at once: the pair a damaged file dated is kept and dated anew.
          DAVInstanceIDDamagedPlist{"keeping the key pair it dated, dated afresh", true})) {}

// The subtype is not part of the current tags; the app identifier is fixed for the process.
const std::string& DAVInstanceIDKeyPairStore::publicTagWithSubtype(const std::string&) {
    static const std::string tag = kKeyPairPublicTagPrefix + DAVInstanceIDAppIdentifier();
    return tag;
}

const std::string& DAVInstanceIDKeyPairStore::privateTagWithSubtype(const std::string&) {
    static const std::string tag = kKeyPairPrivateTagPrefix + DAVInstanceIDAppIdentifier();
    return tag;
}

std::string DAVInstanceIDKeyPairStore::legacyPublicTagWithSubtype(const std::string& subtype) {
    return kLegacyKeyPairTagPrefix + subtype + "|P|";
}

std::string DAVInstanceIDKeyPairStore::legacyPrivateTagWithSubtype(const std::string& subtype) {
    return kLegacyKeyPairTagPrefix + subtype + "|K|";
}

std::string DAVInstanceIDKeyPairStore::creationTimeKeyWithSubtype(const std::string& subtype) {
    return subtype + "|S|" + "cre";
}

std::string DAVInstanceIDKeyPairStore::keyStoreFileName() {
    return "com.razoza.iid-keypair";
}

void DAVInstanceIDKeyPairStore::setDelegate(std::weak_ptr<DAVInstanceIDKeyPairStoreDelegate> delegate) {
    std::lock_guard guard(lock_);
    delegate_ = std::move(delegate);
}

int DAVInstanceIDKeyPairStore::keychainEntitlementsErrorCount() const {
    std::lock_guard guard(lock_);
    return keychainEntitlementsErrorCount_;
}

void DAVInstanceIDKeyPairStore::countMissingEntitlement(const DAVInstanceIDErrorSlot& error) {
    if (error && isMissingEntitlement(*error)) {
        ++keychainEntitlementsErrorCount_;
    }
}

void DAVInstanceIDKeyPairStore::invalidateKeyPairsIfNeeded() {
    std::lock_guard guard(lock_);
    // A file set aside as damaged and not yet written again was this installation's: no reinstall.
    if (!plist_->doesFileExist() && !plist_->foundDamagedFile()) {
        (void)deleteSavedKeyPairWithSubtype("", nullptr);
    }
}

bool DAVInstanceIDKeyPairStore::hasCachedKeyPairs() {
    DAVInstanceIDErrorSlot error;
    if (cachedKeyPairWithSubtype("", &error)) {
        return true;
    }
    if (error) {
        DAVInstanceIDLoggerDebug(10000, "Failed to get cached keyPair %@", error->description());
    }
    // Without its creation time the next start would take the pair for one an earlier installation left.
    if (isUnansweredLookUp(error)) {
        return false;
    }
    DAVInstanceIDErrorSlot removeError;
    if (!removeKeyPairCreationTimePlistWithError(&removeError)) {
        DAVInstanceIDLoggerDebug(10001, "Failed to remove keyPair creationTime plist %@",
                                 DAVInstanceIDErrorDescription(removeError));
    }
    return false;
}

std::optional<std::string> DAVInstanceIDKeyPairStore::appIdentityWithError(DAVInstanceIDErrorSlot* error) {
    DAVInstanceIDErrorSlot loadError;
    const auto keyPair = loadKeyPairWithError(&loadError);
    if (!keyPair) {
        DAVInstanceIDLoggerError(10009, "Keypair could not be loaded from Keychain. Error: %@",
                                 DAVInstanceIDErrorDescription(loadError));
        DAVInstanceIDSetError(error, loadError ? *loadError
                                               : errorWithDAVInstanceIDErrorCode(kDAVInstanceIDErrorCodeUnknown));
        return std::nullopt;
    }
    DAVInstanceIDClearError(error);
    auto identity = DAVInstanceIDKeyPair::appIdentityWithKeyPair(*keyPair);
    if (!identity || identity->empty()) {
        DAVInstanceIDSetError(error, errorWithDAVInstanceIDErrorCode(kDAVInstanceIDErrorCodeUnknown));
    }
    return identity;
}

std::shared_ptr<DAVInstanceIDKeyPair> DAVInstanceIDKeyPairStore::loadKeyPairWithError(DAVInstanceIDErrorSlot* error) {
    std::lock_guard guard(lock_);
    if (keyPair_ && keyPair_->isValid()) {
        return keyPair_;
    }
    if (keychainEntitlementsErrorCount_ >= kMaxMissingEntitlementErrorCount) {
        DAVInstanceIDLoggerDebug(10002, "Keychain not accessible, Entitlements missing error (-34018). Will not "
                                        "check token in cache.");
        return nullptr;
    }
    DAVInstanceIDErrorSlot localError;
    DAVInstanceIDErrorSlot* slot = error ? error : &localError;
    if (!keyPair_) {
        migrateKeyPairCacheIfNeeded();
        keyPair_ = validCachedKeyPairWithSubtype("", slot);
        countMissingEntitlement(*slot);
        // A pair the keychain could not be asked for now is answered as an error this time; a new one would
        // be a new identity for as long as the keychain holds both.
        if (!keyPair_ && isUnansweredLookUp(*slot)) {
            return nullptr;
        }
    }
    if (!keyPair_) {
        keyPair_ = generateAndSaveKeyWithSubtype("", DAVInstanceIDNowSeconds(), slot);
        countMissingEntitlement(*slot);
    }
    return keyPair_;
}

std::shared_ptr<DAVInstanceIDKeyPair> DAVInstanceIDKeyPairStore::generateAndSaveKeyWithSubtype(
    const std::string& subtype, std::int64_t creationTime, DAVInstanceIDErrorSlot* error) {
    const std::string& privateTag = privateTagWithSubtype(subtype);
    const std::string& publicTag = publicTagWithSubtype(subtype);
    auto keyPair = DAVInstanceIDKeyPair::generateRSA2048KeyPairWithPrivateTag(privateTag, publicTag, error);
    if (!keyPair || !keyPair->isValid()) {
        DAVInstanceIDLoggerError(10003, "Unable to generate keypair.");
        return nullptr;
    }
    DAVInstanceIDClearError(error);
    plat::Dictionary times = plist_->contentAsDictionary().value_or(plat::Dictionary{});
    times.set(creationTimeKeyWithSubtype(subtype), creationTime);
    if (plist_->writeDictionary(times, error)) {
        return keyPair;
    }
    // A pair without its creation time would count as stale at the next load: keep none rather than that.
    (void)DAVInstanceIDKeyPair::deleteKeyPairWithPrivateTag(privateTag, publicTag, nullptr);
    DAVInstanceIDLoggerError(10004, "Failed to save keypair data to plist %@",
                             error ? DAVInstanceIDErrorDescription(*error) : std::string());
    return nullptr;
}

std::shared_ptr<DAVInstanceIDKeyPair> DAVInstanceIDKeyPairStore::validCachedKeyPairWithSubtype(
    const std::string& subtype, DAVInstanceIDErrorSlot* error) {
    const std::string creationTimeKey = creationTimeKeyWithSubtype(subtype);
    const auto times = plist_->contentAsDictionary();
    const plat::Value* creationTime = times ? times->find(creationTimeKey) : nullptr;
    // Only a missing file marks a pair an earlier installation left; a damaged one was written by this
    // installation, so its pair stays and is dated afresh instead of every token being registered again. One
    // that cannot be read this time says nothing either way: the pair stays, and the file as it is.
    const bool damaged = !creationTime && plist_->foundDamagedFile();
    if (!creationTime && !damaged && !plist_->couldNotReadFile()) {
        DAVInstanceIDErrorSlot deleteError;
        if (!deleteSavedKeyPairWithSubtype(subtype, &deleteError)) {
            DAVInstanceIDLoggerDebug(10005, "Failed to delete keyPair for subtype %@, error %@", subtype,
                                     DAVInstanceIDErrorDescription(deleteError));
        }
        DAVInstanceIDSetError(error,
                              errorWithDAVInstanceIDErrorCode(kDAVInstanceIDErrorCodeInvalidKeyPairCreationTime));
        return nullptr;
    }
    auto keyPair = cachedKeyPairWithSubtype(subtype, error);
    if (!keyPair) {
        if (isIncompleteKeyPair(error ? *error : DAVInstanceIDErrorSlot())) {
            replaceIncompleteKeyPair(subtype);
        }
        return nullptr;
    }
    std::optional<std::string> valueFault;
    if (creationTime) {
        valueFault = creationTimeFault(*creationTime);
    }
    if (damaged || valueFault) {
        if (valueFault) {
            plat::printStandardError(std::string(DAVInstanceIDLogger::kService) + ": " + plist_->path() +
                                     " holds a creation time that is " + *valueFault +
                                     "; keeping the key pair it dated, dated afresh");
        }
        plat::Dictionary fresh = times.value_or(plat::Dictionary{});
        fresh.set(creationTimeKey, DAVInstanceIDNowSeconds());
        DAVInstanceIDErrorSlot writeError;
        if (!plist_->writeDictionary(fresh, &writeError)) {
            DAVInstanceIDLoggerError(10004, "Failed to save keypair data to plist %@",
                                     DAVInstanceIDErrorDescription(writeError));
        }
    }
    return keyPair;
}

// A pair this installation dated that the keychain no longer holds whole is lost, and with it the identity:
// said in one line. What is left of it goes, or it would refuse the new pair under the same tags for good.
void DAVInstanceIDKeyPairStore::replaceIncompleteKeyPair(const std::string& subtype) {
    const bool hasPrivate = DAVInstanceIDKeyPair::cachedKeyRefWithTag(privateTagWithSubtype(subtype)) != nullptr;
    const bool hasPublic = DAVInstanceIDKeyPair::cachedKeyRefWithTag(publicTagWithSubtype(subtype)) != nullptr;
    const char* what = hasPrivate && hasPublic ? "its two keys are no pair"
                       : hasPrivate            ? "its public key is missing or damaged"
                       : hasPublic             ? "its private key is missing or damaged"
                                               : "neither key is there";
    plat::printStandardError(std::string(DAVInstanceIDLogger::kService) + ": the key pair " +
                             privateTagWithSubtype(subtype) + " dated in " + plist_->path() +
                             " is no longer whole in the keychain (" + what + "); making a new one, a new identity");
    DAVInstanceIDErrorSlot deleteError;
    if (!deleteSavedKeyPairWithSubtype(subtype, &deleteError)) {
        DAVInstanceIDLoggerDebug(10005, "Failed to delete keyPair for subtype %@, error %@", subtype,
                                 DAVInstanceIDErrorDescription(deleteError));
    }
}

std::shared_ptr<DAVInstanceIDKeyPair> DAVInstanceIDKeyPairStore::cachedKeyPairWithSubtype(
    const std::string& subtype, DAVInstanceIDErrorSlot* error) {
    return DAVInstanceIDKeyPair::keyPairForPrivateKeyTag(privateTagWithSubtype(subtype),
                                                         publicTagWithSubtype(subtype), error);
}

void DAVInstanceIDKeyPairStore::migrateKeyPairCacheIfNeeded() {
    const std::string legacyPublicTag = legacyPublicTagWithSubtype("");
    DAVInstanceIDErrorSlot legacyError;
    const auto legacy =
        DAVInstanceIDKeyPair::keyPairForPrivateKeyTag(legacyPrivateTagWithSubtype(""), legacyPublicTag, &legacyError);
    {
        std::lock_guard guard(lock_);
        countMissingEntitlement(legacyError);
    }
    if (!legacy || !legacy->isValid() ||
        DAVInstanceIDKeyPair::hasMigratedKeyPairWithLegacyPublicKeyTag(legacyPublicTag, publicTagWithSubtype(""))) {
        return;
    }
    const bool publicStored = DAVInstanceIDKeyPair::updateKeyRef(legacy->publicKey(), publicTagWithSubtype(""));
    const bool privateStored = DAVInstanceIDKeyPair::updateKeyRef(legacy->privateKey(), privateTagWithSubtype(""));
    if (publicStored && privateStored) {
        DAVInstanceIDLoggerDebug(9005, "Successfully migrated the keypair from legacy ones.");
    } else {
        DAVInstanceIDLoggerError(9004, "Unable to migrate key pair from legacy ones.");
    }
}

bool DAVInstanceIDKeyPairStore::deleteSavedKeyPairWithSubtype(const std::string& subtype,
                                                              DAVInstanceIDErrorSlot* error) {
    std::shared_ptr<DAVInstanceIDKeyPairStoreDelegate> delegate;
    {
        std::lock_guard guard(lock_);
        const std::string creationTimeKey = creationTimeKeyWithSubtype(subtype);
        if (auto times = plist_->contentAsDictionary(); times && times->contains(creationTimeKey)) {
            times->erase(creationTimeKey);
            if (!plist_->writeDictionary(*times, error)) {
                DAVInstanceIDLoggerError(10006, "Unable to remove keypair creation time from plist %@",
                                         error ? DAVInstanceIDErrorDescription(*error) : std::string());
            }
        }
        DAVInstanceIDClearError(error);
        if (!DAVInstanceIDKeyPair::deleteKeyPairWithPrivateTag(privateTagWithSubtype(subtype),
                                                               publicTagWithSubtype(subtype), error)) {
            DAVInstanceIDLoggerError(10007, "Unable to remove RSA keypair");
            return false;
        }
        (void)DAVInstanceIDKeyPair::deleteKeyPairWithPrivateTag(legacyPrivateTagWithSubtype(subtype),
                                                               legacyPublicTagWithSubtype(subtype), nullptr);
        keyPair_.reset();
        delegate = delegate_.lock();
    }
    if (delegate) {
        delegate->keyPairStoreDidDeleteKeyPair(*this);
    }
    return true;
}

bool DAVInstanceIDKeyPairStore::removeKeyPairCreationTimePlistWithError(DAVInstanceIDErrorSlot* error) {
    // The plist is shared with loads on other queues (an identity asked for while the identity is deleted).
    std::lock_guard guard(lock_);
    if (!plist_->deleteFile(error)) {
        DAVInstanceIDLoggerError(10008, "Unable to delete keypair creation times plist");
        return false;
    }
    return true;
}
