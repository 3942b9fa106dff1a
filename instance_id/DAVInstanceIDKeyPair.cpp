/*
 * Creates, looks up, replaces and deletes an RSA key pair held as two keychain key items, which
 * are told apart by their application tags, and derives a short identity from the public key's
 * bytes. Every keychain query is built from the same class, tag-as-bytes and RSA-type attributes,
 * so any item these calls add can be found again by its tag. Loading fetches both key references,
 * checks that they form a pair, and then takes each key's stored bytes, falling back to the key's
 * own export. Generation hands back the exported bytes directly instead of reading the new items
 * again.
 */
#include "instance_id/DAVInstanceIDKeyPair.hpp"

#include "instance_id/DAVInstanceIDLogger.hpp"
#include "instance_id/DAVInstanceIDUtilities.hpp"
#include "platform/security/Keychain.hpp"
#include "platform/security/SecKeyGeneratePair.hpp"

namespace {

// Labels attached to the generated items.
constexpr const char* kKeyPairPrivateKeyLabel = "Vedudodu InstanceID Key Pair Private Key";
constexpr const char* kKeyPairPublicKeyLabel = "Vedudodu InstanceID Key Pair Public Key";
constexpr const char* kKeyPairLabel = "Vedudodu InstanceID Key Pair";

// Tags are stored and matched as raw bytes, so every query must encode them the same way.
plat::Value tagBytes(const std::string& tag) {
    return plat::Value(plat::Data(tag.begin(), tag.end()));
}

plat::Dictionary keyTagQuery(const std::string& tag) {
    return plat::Dictionary{{plat::kSecClass, plat::kSecClassKey},
                            {plat::kSecAttrApplicationTag, tagBytes(tag)},
                            {plat::kSecAttrKeyType, plat::kSecAttrKeyTypeRSA}};
}

// The key's bytes as the keychain holds them; the key's own export (the same DER) when the keychain does not
// answer, so an identity is never derived from empty bytes.
plat::Data keyDataOrExport(const std::string& tag, const plat::SecKey& key) {
    // The stored bytes are preferred; the key's export is used only when the keychain returns no
    // data for the tag.
    if (auto data = DAVInstanceIDKeyPair::keyDataWithTag(tag)) {
        return std::move(*data);
    }
    // When the export fails too, the bytes are empty.
    return key.copyExternalRepresentation().value_or(plat::Data{});
}

// The delete matches on class, tag and type, so it removes every key item carrying this tag.
plat::OSStatus deleteKeyWithTag(const std::string& tag) {
    plat::Dictionary query = keyTagQuery(tag);
    query.set(plat::kSecReturnRef, true);
    return plat::SecItemDelete(query);
}

} // namespace

// The bytes are held next to the references, so appIdentityWithKeyPair needs no further keychain
// read.
DAVInstanceIDKeyPair::DAVInstanceIDKeyPair(std::shared_ptr<plat::SecKey> privateKey,
                                           std::shared_ptr<plat::SecKey> publicKey, plat::Data publicKeyData,
                                           plat::Data privateKeyData)
    : privateKey_(std::move(privateKey)), publicKey_(std::move(publicKey)),
      publicKeyData_(std::move(publicKeyData)), privateKeyData_(std::move(privateKeyData)) {}

std::shared_ptr<DAVInstanceIDKeyPair> DAVInstanceIDKeyPair::generateRSA2048KeyPairWithPrivateTag(
    const std::string& privateTag, const std::string& publicTag, DAVInstanceIDErrorSlot* error) {
    // Both keys are permanent, meaning stored in the keychain, under their own tag and label.
    const plat::Dictionary privateAttributes{{plat::kSecAttrIsPermanent, true},
                                             {plat::kSecAttrApplicationTag, tagBytes(privateTag)},
                                             {plat::kSecAttrLabel, kKeyPairPrivateKeyLabel}};
    const plat::Dictionary publicAttributes{{plat::kSecAttrIsPermanent, true},
                                            {plat::kSecAttrApplicationTag, tagBytes(publicTag)},
                                            {plat::kSecAttrLabel, kKeyPairPublicKeyLabel}};
    const plat::Dictionary parameters{{plat::kSecAttrKeyType, plat::kSecAttrKeyTypeRSA},
                                      {plat::kSecAttrLabel, kKeyPairLabel},
                                      {plat::kSecAttrKeySizeInBits, 2048},
                                      {plat::kSecPrivateKeyAttrs, privateAttributes},
                                      {plat::kSecPublicKeyAttrs, publicAttributes}};
    auto generated = plat::SecKeyGeneratePair(parameters);
    // A success status that still lacks either key also fails; the status is used as the error
    // code.
    if (generated.status != plat::errSecSuccess || !generated.privateKey || !generated.publicKey) {
        DAVInstanceIDSetError(error, errorWithDAVInstanceIDErrorCode(generated.status));
        return nullptr;
    }
    // Accessibility is set afterwards through tag queries. A failure is only logged, and the pair
    // is returned anyway.
    const plat::Dictionary accessible{{plat::kSecAttrAccessible, plat::kSecAttrAccessibleAlwaysThisDeviceOnly}};
    const plat::OSStatus publicStatus = plat::SecItemUpdate(keyTagQuery(publicTag), accessible);
    const plat::OSStatus privateStatus = plat::SecItemUpdate(keyTagQuery(privateTag), accessible);
    if (publicStatus != plat::errSecSuccess || privateStatus != plat::errSecSuccess) {
        DAVInstanceIDLoggerWarning(9003,
                                   "Could not update attributes of the key pair to be accessible after first unlock. "
                                   "Public Key update status: %d, Private Keyupdate status: %d",
                                   publicStatus, privateStatus);
    }
    // The keychain stores exactly the keys' own export, so reading the new items back would only cost two
    // more passes over the keychain file on the first launch's critical path.
    plat::Data publicData = generated.publicKey->copyExternalRepresentation().value_or(plat::Data{});
    plat::Data privateData = generated.privateKey->copyExternalRepresentation().value_or(plat::Data{});
    return std::make_shared<DAVInstanceIDKeyPair>(std::move(generated.privateKey), std::move(generated.publicKey),
                                                  std::move(publicData), std::move(privateData));
}

std::shared_ptr<DAVInstanceIDKeyPair> DAVInstanceIDKeyPair::keyPairForPrivateKeyTag(const std::string& privateTag,
                                                                                    const std::string& publicTag,
                                                                                    DAVInstanceIDErrorSlot* error) {
    // Both tags are required; an empty one gives error 2002 before any keychain access.
    if (privateTag.empty() || publicTag.empty()) {
        DAVInstanceIDSetError(error, errorWithDAVInstanceIDErrorCode(kDAVInstanceIDErrorCodeInvalidKeyPairTags));
        return nullptr;
    }
    // These start as success, so a look-up that finds nothing without reporting a status adds no
    // underlying error.
    plat::OSStatus privateStatus = plat::errSecSuccess;
    plat::OSStatus publicStatus = plat::errSecSuccess;
    auto privateKey = cachedKeyRefWithTag(privateTag, &privateStatus);
    auto publicKey = cachedKeyRefWithTag(publicTag, &publicStatus);
    // Two keys that are no pair (one of them changed since it was stored) would sign under another identity
    // than the one derived from the public key: not a pair to use.
    if (privateKey && publicKey && keysBelongTogether(*privateKey, *publicKey)) {
        // Bytes are read only after the pair is confirmed, which saves two keychain reads for a
        // pair that would be refused.
        plat::Data publicData = keyDataOrExport(publicTag, *publicKey);
        plat::Data privateData = keyDataOrExport(privateTag, *privateKey);
        return std::make_shared<DAVInstanceIDKeyPair>(std::move(privateKey), std::move(publicKey),
                                                      std::move(publicData), std::move(privateData));
    }
    plat::Error missing = errorWithDAVInstanceIDErrorCode(kDAVInstanceIDErrorCodeMissingKeyPair);
    // The keychain's own reason (a missing entitlement, say) stays visible to the store.
    for (plat::OSStatus status : {privateStatus, publicStatus}) {
        if (status != plat::errSecSuccess && status != plat::errSecItemNotFound) {
            missing.underlyingError = std::make_shared<const plat::Error>(errorWithDAVInstanceIDErrorCode(status));
            break;
        }
    }
    DAVInstanceIDSetError(error, std::move(missing));
    DAVInstanceIDLoggerDebug(9000, "Cannot retrieve keypair with tag %@", privateTag);
    return nullptr;
}

// The public half is derived from the private key and compared with the stored public key; a
// private key whose half cannot be derived never matches.
bool DAVInstanceIDKeyPair::keysBelongTogether(const plat::SecKey& privateKey, const plat::SecKey& publicKey) {
    const auto half = privateKey.copyPublicKey();
    return half && *half == publicKey;
}

// Without addReturnAttr the query asks for nothing back, which suits deletes and updates.
// withTypeData picks the key's bytes over a reference.
plat::Dictionary DAVInstanceIDKeyPair::queryDictWithTag(const std::string& tag, bool addReturnAttr,
                                                        bool withTypeData) {
    plat::Dictionary query = keyTagQuery(tag);
    if (addReturnAttr) {
        query.set(withTypeData ? plat::kSecReturnData : plat::kSecReturnRef, true);
    }
    return query;
}

// An empty tag, a failed look-up or a result that is not bytes all give none.
std::optional<plat::Data> DAVInstanceIDKeyPair::keyDataWithTag(const std::string& tag) {
    if (tag.empty()) {
        return std::nullopt;
    }
    const auto found = plat::SecItemCopyMatching(queryDictWithTag(tag, true, true));
    if (found.status != plat::errSecSuccess || !found.result || !found.result->isData()) {
        return std::nullopt;
    }
    return found.result->asData();
}

// The status is written even when the look-up fails; only the first of several matching references
// is returned.
std::shared_ptr<plat::SecKey> DAVInstanceIDKeyPair::cachedKeyRefWithTag(const std::string& tag,
                                                                        plat::OSStatus* status) {
    if (tag.empty()) {
        return nullptr;
    }
    const auto found = plat::SecItemCopyMatching(queryDictWithTag(tag, true, false));
    if (status) {
        *status = found.status;
    }
    if (found.status != plat::errSecSuccess || found.refs.empty()) {
        return nullptr;
    }
    return found.refs.front();
}

// The old item's delete status is ignored, so a tag with no item still gets the new one. Only the
// add decides the result.
bool DAVInstanceIDKeyPair::updateKeyRef(const std::shared_ptr<plat::SecKey>& key, const std::string& tag) {
    if (!key) {
        return false;
    }
    (void)deleteKeyWithTag(tag);
    const plat::Dictionary attributes{{plat::kSecClass, plat::kSecClassKey},
                                      {plat::kSecAttrApplicationTag, tagBytes(tag)}};
    return plat::SecItemAdd(attributes, key) == plat::errSecSuccess;
}

// Both deletions are always attempted, even when the first one fails.
bool DAVInstanceIDKeyPair::deleteKeyPairWithPrivateTag(const std::string& privateTag, const std::string& publicTag,
                                                      DAVInstanceIDErrorSlot* error) {
    const plat::OSStatus privateStatus = deleteKeyWithTag(privateTag);
    const plat::OSStatus publicStatus = deleteKeyWithTag(publicTag);
    const auto failed = [](plat::OSStatus status) {
        return status != plat::errSecSuccess && status != plat::errSecItemNotFound;
    };
    // A single failing deletion, or a key that was already missing, still counts as success.
    if (failed(privateStatus) && failed(publicStatus)) {
        DAVInstanceIDSetError(error, errorWithDAVInstanceIDErrorCode(kDAVInstanceIDErrorCodeMissingKeyPair));
        DAVInstanceIDLoggerError(9001, "Error removing keypair status: %d", privateStatus);
        return false;
    }
    return true;
}

// True only when both tags have stored bytes and those bytes are identical; an empty or unknown
// tag gives false.
bool DAVInstanceIDKeyPair::hasMigratedKeyPairWithLegacyPublicKeyTag(const std::string& legacyPublicTag,
                                                                    const std::string& newPublicTag) {
    const auto legacyData = keyDataWithTag(legacyPublicTag);
    const auto newData = keyDataWithTag(newPublicTag);
    return legacyData && newData && *legacyData == *newData;
}

std::optional<std::string> DAVInstanceIDKeyPair::appIdentityWithKeyPair(const DAVInstanceIDKeyPair& keyPair) {
    if (!keyPair.publicKey()) {
        DAVInstanceIDLoggerError(9002, "Unable to create a valid asymmetric crypto key");
        return std::nullopt;
    }
    // The SHA-1 digest of the public key bytes is 20 bytes, so the code below always has a first
    // byte to rewrite and eight bytes to keep.
    plat::Data digest = DAVInstanceIDSHA1(keyPair.publicKeyData());
    // The top four bits become 0111 and the low four are kept. For a first byte of 0xA3 this gives
    // 0x73, whose top six bits 011100 equal 28, the base64 character c.
    digest[0] = static_cast<std::uint8_t>(0x70 | (digest[0] & 0x0F));
    // Keeping 8 bytes gives 64 bits, which is what yields the 11 characters.
    digest.resize(8);
    return DAVInstanceIDWebSafeBase64(digest);
}
