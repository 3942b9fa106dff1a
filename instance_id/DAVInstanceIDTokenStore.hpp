#pragma once
// Token records in the keychain, one item per authorized entity and scope, under the app identifier.

#include "instance_id/DAVInstanceIDAuthKeychain.hpp"
#include "instance_id/DAVInstanceIDTokenInfo.hpp"

#include <memory>
#include <string>
#include <vector>

inline constexpr const char* kDAVInstanceIDTokenKeychainGeneric = "com.razoza.iid-tokens";

class DAVInstanceIDTokenStore {
public:
    explicit DAVInstanceIDTokenStore(std::unique_ptr<DAVInstanceIDAuthKeychain> keychain);
    static std::unique_ptr<DAVInstanceIDTokenStore> defaultStore();

    static std::string serviceKeyForAuthorizedEntity(const std::string& authorizedEntity,
                                                     const std::string& scope);
    static std::shared_ptr<DAVInstanceIDTokenInfo>
    tokenInfoFromKeychainItem(const DAVInstanceIDAuthKeychainItem& item);

    // None for a missing record and for one that does not decode; none with the keychain's error in
    // `readError` when the keychain could not be read now (the record may well be there).
    std::shared_ptr<DAVInstanceIDTokenInfo>
    tokenInfoWithAuthorizedEntity(const std::string& authorizedEntity, const std::string& scope,
                                  DAVInstanceIDErrorSlot* readError = nullptr) const;
    // Records that do not decode are left out; none at all, with the keychain's error in `readError`, when
    // the keychain could not be read now.
    std::vector<std::shared_ptr<DAVInstanceIDTokenInfo>>
    cachedTokenInfos(DAVInstanceIDErrorSlot* readError = nullptr) const;
    // Stamps the record's cache time, also when the write then fails.
    bool saveTokenInfo(DAVInstanceIDTokenInfo& tokenInfo) const;
    bool removeTokenWithAuthorizedEntity(const std::string& authorizedEntity, const std::string& scope,
                                         DAVInstanceIDErrorSlot* error) const;
    bool removeAllTokensWithError(DAVInstanceIDErrorSlot* error) const;

private:
    std::unique_ptr<DAVInstanceIDAuthKeychain> keychain_;
};
