/*
 * Keeps instance-ID token records in a keychain wrapper, one item per authorized entity and scope,
 * stored under the app identifier as account. Reads decode each item's bytes through
 * tokenInfoFromKeychainItem. Writes stamp the record's cache time and then store its archive. The
 * lookup and removal calls copy the keychain's error into the caller's slot on failure and clear
 * the slot otherwise, so a caller can tell an absent record from a keychain that could not be
 * read. The store owns its wrapper, and defaultStore builds one for the token family constant.
 */
#include "instance_id/DAVInstanceIDTokenStore.hpp"

#include "instance_id/DAVInstanceIDLogger.hpp"
#include "instance_id/DAVInstanceIDUtilities.hpp"

// Takes ownership of the wrapper. Every method dereferences keychain_ without a check, so the
// pointer passed here has to be non-null.
DAVInstanceIDTokenStore::DAVInstanceIDTokenStore(std::unique_ptr<DAVInstanceIDAuthKeychain> keychain)
    : keychain_(std::move(keychain)) {}

// Each call makes a fresh wrapper bound to the token family and a fresh store over it.
std::unique_ptr<DAVInstanceIDTokenStore> DAVInstanceIDTokenStore::defaultStore() {
    return std::make_unique<DAVInstanceIDTokenStore>(
        std::make_unique<DAVInstanceIDAuthKeychain>(kDAVInstanceIDTokenKeychainGeneric));
}

std::string DAVInstanceIDTokenStore::serviceKeyForAuthorizedEntity(const std::string& authorizedEntity,
                                                                   const std::string& scope) {
    // Joins the two parts with a single colon and no escaping; for example, entity "abc" and scope
    // "push" give the service key "abc:push".
    return authorizedEntity + ":" + scope;
}

std::shared_ptr<DAVInstanceIDTokenInfo>
DAVInstanceIDTokenStore::tokenInfoFromKeychainItem(const DAVInstanceIDAuthKeychainItem& item) {
    // An item with no bytes yields no record and logs nothing, unlike an item whose bytes fail to
    // decode.
    if (item.data.empty()) {
        return nullptr;
    }
    // unarchive gives null for bytes it cannot decode, and that null goes back to the caller after
    // the debug log. To callers, an undecodable item therefore looks like a missing one.
    auto info = DAVInstanceIDTokenInfo::unarchive(item.data);
    if (!info) {
        DAVInstanceIDLoggerDebug(
            15015, "Unable to parse token info from Keychain item; item was in an invalid format");
    }
    return info;
}

std::shared_ptr<DAVInstanceIDTokenInfo> DAVInstanceIDTokenStore::tokenInfoWithAuthorizedEntity(
    const std::string& authorizedEntity, const std::string& scope, DAVInstanceIDErrorSlot* readError) const {
    // The keychain reports into this local slot first, so the caller's slot can be cleared before
    // anything is copied into it; a reused slot never keeps a stale error.
    DAVInstanceIDErrorSlot error;
    const auto item = keychain_->itemForService(serviceKeyForAuthorizedEntity(authorizedEntity, scope),
                                                DAVInstanceIDAppIdentifier(), &error);
    DAVInstanceIDClearError(readError);
    // A found item wins over any reported error: its record, or null if it does not decode, is
    // returned with readError left cleared.
    if (item) {
        return tokenInfoFromKeychainItem(*item);
    }
    // No item and no error means the record is absent. Only a reported error is logged and copied,
    // which lets callers tell an unreadable keychain from a missing entry.
    if (error) {
        DAVInstanceIDLoggerInfo(15000, "Couldn't retrieve token from Keychain: %@",
                                DAVInstanceIDErrorDescription(error, "(null)"));
        DAVInstanceIDSetError(readError, *error);
    }
    return nullptr;
}

std::vector<std::shared_ptr<DAVInstanceIDTokenInfo>>
DAVInstanceIDTokenStore::cachedTokenInfos(DAVInstanceIDErrorSlot* readError) const {
    DAVInstanceIDErrorSlot error;
    // The wildcard service with the app identifier as account fetches every token item of this app
    // in one query.
    const auto items = keychain_->itemsMatchingService(kDAVInstanceIDKeychainWildcardIdentifier,
                                                       DAVInstanceIDAppIdentifier(), &error);
    DAVInstanceIDClearError(readError);
    // The error is reported, yet any items that did come back are still decoded below rather than
    // discarded.
    if (error) {
        DAVInstanceIDLoggerWarning(15014, "Couldn't retrieve cached tokens from Keychain: %@",
                                   DAVInstanceIDErrorDescription(error, "(null)"));
        DAVInstanceIDSetError(readError, *error);
    }
    std::vector<std::shared_ptr<DAVInstanceIDTokenInfo>> infos;
    // Keeps the keychain's order and drops the null records that come from empty or undecodable
    // items.
    for (const auto& item : items) {
        if (auto info = tokenInfoFromKeychainItem(item)) {
            infos.push_back(std::move(info));
        }
    }
    return infos;
}

bool DAVInstanceIDTokenStore::saveTokenInfo(DAVInstanceIDTokenInfo& tokenInfo) const {
    // The time is stamped before archiving so that the stored bytes carry it. The caller's object
    // keeps the new time even when the write fails.
    tokenInfo.setCacheTime(plat::Date::now());
    DAVInstanceIDErrorSlot error;
    const auto archive = tokenInfo.archivedData();
    bool saved = false;
    // If archiving yields nothing, no write is tried. The call then logs and returns false with an
    // empty error slot, which is why the description falls back to "(null)".
    if (archive) {
        // std::nullopt leaves accessibility to the wrapper; its tests show the default stored as
        // always-this-device-only.
        saved = keychain_->setData(
            *archive, serviceKeyForAuthorizedEntity(tokenInfo.authorizedEntity(), tokenInfo.scope()),
            std::nullopt, DAVInstanceIDAppIdentifier(), &error);
    }
    if (!saved) {
        DAVInstanceIDLoggerError(15006, "Error unable to save token info to keychain %@",
                                 DAVInstanceIDErrorDescription(error, "(null)"));
    } else {
        DAVInstanceIDLoggerInfo(15007, "Cached new token info for authorizedEntity: %@, scope: %@",
                                tokenInfo.authorizedEntity(), tokenInfo.scope());
    }
    return saved;
}

bool DAVInstanceIDTokenStore::removeTokenWithAuthorizedEntity(const std::string& authorizedEntity,
                                                              const std::string& scope,
                                                              DAVInstanceIDErrorSlot* error) const {
    DAVInstanceIDErrorSlot local;
    // Removes by the exact service key. The wrapper's tests show that deleting an item that is not
    // there also succeeds, so true does not prove anything was deleted.
    if (keychain_->removeItemsMatchingService(serviceKeyForAuthorizedEntity(authorizedEntity, scope),
                                              DAVInstanceIDAppIdentifier(), &local)) {
        DAVInstanceIDLoggerInfo(15009,
                                "Successfully removed token from keychain for auth entity: %@ scope: %@",
                                authorizedEntity, scope);
        DAVInstanceIDClearError(error);
        return true;
    }
    DAVInstanceIDLoggerError(15008, "Error failed to delete token from Keychain %@",
                             DAVInstanceIDErrorDescription(local, "(null)"));
    // The slot is set only when the keychain reported an error; a false return without one leaves
    // the caller's slot as it was.
    if (local) {
        DAVInstanceIDSetError(error, *local);
    }
    return false;
}

bool DAVInstanceIDTokenStore::removeAllTokensWithError(DAVInstanceIDErrorSlot* error) const {
    DAVInstanceIDErrorSlot local;
    // The wildcard service with this app's identifier removes every token item of this app; items
    // under other accounts are untouched.
    if (keychain_->removeItemsMatchingService(kDAVInstanceIDKeychainWildcardIdentifier,
                                              DAVInstanceIDAppIdentifier(), &local)) {
        DAVInstanceIDLoggerInfo(15013, "Successfully removed all IID tokens");
        DAVInstanceIDClearError(error);
        return true;
    }
    DAVInstanceIDLoggerError(15012, "Error failed to remove all tokens from keychain %@",
                             DAVInstanceIDErrorDescription(local, "(null)"));
    if (local) {
        DAVInstanceIDSetError(error, *local);
    }
    return false;
}
