// The key pair and its store: tags, identity, generation with its creation time, lookups and deletions,
// migration from the legacy tags, reinstalls and a keychain without entitlements.

#include "instance_id/DAVInstanceIDConstants.hpp"
#include "instance_id/DAVInstanceIDKeyPair.hpp"
#include "instance_id/DAVInstanceIDKeyPairStore.hpp"
#include "instance_id/DAVInstanceIDStore.hpp"
#include "instance_id/DAVInstanceIDUtilities.hpp"
#include "instance_id/tests/InstanceIDTestSupport.hpp"
#include "platform/dispatch/Clock.hpp"
#include "platform/foundation/AppHome.hpp"
#include "platform/foundation/Faults.hpp"
#include "platform/foundation/FileManager.hpp"
#include "platform/foundation/PropertyList.hpp"
#include "platform/security/Keychain.hpp"
#include "platform/security/SecKeyGeneratePair.hpp"

#include "platform/foundation/Console.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <limits>

namespace {

// Tags of the current scheme for the private and public halves. Tests compare keychain application
// tags with these byte for byte, and TagsAndNames expects the same value for every subtype it
// passes.
const std::string kPublicTag = "com.razoza.iid.keypair.public-com.example.portal";
const std::string kPrivateTag = "com.razoza.iid.keypair.private-com.example.portal";

// Delegate that only counts deletions. Tests compare the count with 0 or 1 to tell whether a
// launch dropped the stored pair.
struct RecordingKeyPairDelegate : DAVInstanceIDKeyPairStoreDelegate {
    int deletions = 0;
    // Counts once per call, so a launch that deleted twice would show 2 and fail the equality
    // checks.
    void keyPairStoreDidDeleteKeyPair(DAVInstanceIDKeyPairStore&) override { ++deletions; }
};

// Fixture that reads the creation-time plist and the simulated keychain directly, without going
// through the store. Tests can then check what is actually on disk after each launch.
class DAVInstanceIDKeyPairStoreTest : public iid_test::InstanceIDDeviceTest {
protected:
    DAVInstanceIDKeyPairStoreTest() {
        // The folder is made recursively before each test because the creation-time plist lives
        // inside it. Some tests remove the folder or put something else in its place.
        EXPECT_TRUE(plat::FileManager::defaultManager().createDirectory(subDirectory(), true));
    }
    std::string subDirectory() const {
        return plat::AppHome::applicationSupport() + "/" + kDAVInstanceIDSubDirectoryName;
    }
    // The file name is the key store file name that TagsAndNames pins, with a .plist extension.
    std::string creationTimePlistPath() const { return subDirectory() + "/com.razoza.iid-keypair.plist"; }
    // Returns nullopt both when the file cannot be read and when its bytes are no dictionary.
    // Callers of this helper cannot tell a missing file from a damaged one; tests that must tell
    // them apart look at the path themselves.
    std::optional<plat::Dictionary> creationTimes() {
        auto data = plat::readData(creationTimePlistPath());
        if (!data) {
            return std::nullopt;
        }
        auto dict = plat::PropertyListSerialization::dictionary(std::span<const std::uint8_t>(*data));
        return dict ? std::optional<plat::Dictionary>(*dict) : std::nullopt;
    }
    // Collects the application tag of every keychain item, in keychain order, and skips items
    // without a tag. Tests compare the result with exact vectors, so order and duplicates both
    // count.
    std::vector<std::string> storedTags() {
        std::vector<std::string> tags;
        for (const auto& item : plat::sim::Keychain::items()) {
            if (const auto* tag = item.find(plat::kSecAttrApplicationTag)) {
                tags.emplace_back(tag->asData().begin(), tag->asData().end());
            }
        }
        return tags;
    }
    // A pair stored under the given tags as an older client left it: plain permanent key items.
    void storeKeyPair(const std::string& privateTag, const std::string& publicTag) {
        // A 1024-bit RSA pair with both halves permanent and tagged, but without the label or
        // accessibility attributes that the store's own generation sets.
        const auto result = plat::SecKeyGeneratePair(plat::Dictionary{
            {plat::kSecAttrKeyType, plat::kSecAttrKeyTypeRSA},
            {plat::kSecAttrKeySizeInBits, 1024},
            {plat::kSecPrivateKeyAttrs,
             plat::Dictionary{{plat::kSecAttrIsPermanent, true},
                              {plat::kSecAttrApplicationTag, plat::Data(privateTag.begin(), privateTag.end())}}},
            {plat::kSecPublicKeyAttrs,
             plat::Dictionary{{plat::kSecAttrIsPermanent, true},
                              {plat::kSecAttrApplicationTag, plat::Data(publicTag.begin(), publicTag.end())}}}});
        // ASSERT inside a void helper returns only from the helper; the calling test then goes on.
        ASSERT_EQ(result.status, plat::errSecSuccess);
    }
    // The identity of a first launch, which generates the pair.
    static std::string firstIdentity() {
        // A fresh store over an empty keychain generates on the first ask. An empty string stands
        // for failure, and callers catch it with ASSERT_FALSE(identity.empty()).
        DAVInstanceIDKeyPairStore store;
        return store.appIdentityWithError(nullptr).value_or("");
    }
    // The identity a later launch finds, the delegate told of any pair it deletes.
    static std::optional<std::string> launchAgain(const std::shared_ptr<RecordingKeyPairDelegate>& delegate) {
        // The delegate is set before invalidateKeyPairsIfNeeded, so a deletion made during
        // invalidation is counted. The identity is asked for afterwards, as a launch would.
        DAVInstanceIDKeyPairStore store;
        store.setDelegate(delegate);
        store.invalidateKeyPairsIfNeeded();
        // Returned as an optional so callers can tell a failed lookup from an identity.
        return store.appIdentityWithError(nullptr);
    }
    // Counts non-overlapping matches, because the search resumes past the end of each match. For
    // example, "aa" in "aaaa" counts 2 and "aa" in "aaa" counts 1.
    static std::size_t occurrences(const std::string& text, const std::string& part) {
        std::size_t n = 0;
        for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
            ++n;
        }
        return n;
    }
    // Wraps the public key data stored under the tag in a pair, with a freshly generated RSA key
    // in the second slot, and asks that pair for its identity. Tests compare the result with the
    // store's answer to show that the identity follows the stored data.
    std::string identityOfStoredKey(const std::string& publicTag) {
        const auto data = DAVInstanceIDKeyPair::keyDataWithTag(publicTag);
        // EXPECT rather than ASSERT: missing data goes on as an empty Data, and the identity
        // comparison that follows then fails visibly.
        EXPECT_TRUE(data);
        DAVInstanceIDKeyPair pair(nullptr, plat::SecKey::generateRSA(1024), data.value_or(plat::Data{}), {});
        return DAVInstanceIDKeyPair::appIdentityWithKeyPair(pair).value_or("");
    }
};

TEST_F(DAVInstanceIDKeyPairStoreTest, TagsAndNames) {
    // The current tags ignore the subtype, so "" and "any" give the same tag. The legacy tags
    // place the subtype before their marker, as "x" before |K| shows.
    EXPECT_EQ(DAVInstanceIDKeyPairStore::publicTagWithSubtype(""), kPublicTag);
    EXPECT_EQ(DAVInstanceIDKeyPairStore::publicTagWithSubtype("any"), kPublicTag);
    EXPECT_EQ(DAVInstanceIDKeyPairStore::privateTagWithSubtype("any"), kPrivateTag);
    EXPECT_EQ(DAVInstanceIDKeyPairStore::legacyPublicTagWithSubtype(""), "com.razoza.iid-|P|");
    EXPECT_EQ(DAVInstanceIDKeyPairStore::legacyPrivateTagWithSubtype("x"), "com.razoza.iid-x|K|");
    EXPECT_EQ(DAVInstanceIDKeyPairStore::creationTimeKeyWithSubtype(""), "|S|cre");
    EXPECT_EQ(DAVInstanceIDKeyPairStore::keyStoreFileName(), "com.razoza.iid-keypair");
    // With arguments ("t", true, false), the query holds the key class, the tag as raw bytes, the
    // RSA type and only kSecReturnRef as a return key.
    EXPECT_EQ(DAVInstanceIDKeyPair::queryDictWithTag("t", true, false),
              (plat::Dictionary{{plat::kSecClass, plat::kSecClassKey},
                                {plat::kSecAttrApplicationTag, plat::Data{'t'}},
                                {plat::kSecAttrKeyType, plat::kSecAttrKeyTypeRSA},
                                {plat::kSecReturnRef, true}}));
}

TEST_F(DAVInstanceIDKeyPairStoreTest, IdentityIsTheMarkedHeadOfTheDigestOfThePublicKey) {
    const auto key = plat::SecKey::generateRSA(1024);
    // Fixed public data {'a','b','c'} must give this exact 11-character identity. Any change in
    // how the identity is derived from the data breaks this check.
    EXPECT_EQ(DAVInstanceIDKeyPair::appIdentityWithKeyPair(DAVInstanceIDKeyPair(key, key, {'a', 'b', 'c'}, {})),
              "eZk-NkcGgWo");
    logged();
    // A null key in the second slot gives no identity and logs code 9002.
    EXPECT_FALSE(DAVInstanceIDKeyPair::appIdentityWithKeyPair(DAVInstanceIDKeyPair(key, nullptr, {'a'}, {})));
    EXPECT_TRUE(loggedCode(9002));
    // Empty data with a null second key makes an invalid pair.
    EXPECT_FALSE(DAVInstanceIDKeyPair(key, nullptr, {}, {}).isValid());
}

TEST_F(DAVInstanceIDKeyPairStoreTest, AGeneratedPairIsStoredWithItsCreationTimeAndFoundAgain) {
    // Moves the virtual clock by a fractional amount, so the check below shows the stored creation
    // time is Clock::now() cut to whole seconds.
    plat::Virtual::advanceBy(12.5);
    DAVInstanceIDKeyPairStore store;
    // Nothing is cached in a fresh keychain before the first load.
    EXPECT_FALSE(store.hasCachedKeyPairs());
    DAVInstanceIDErrorSlot error;
    const auto identity = store.appIdentityWithError(&error);
    ASSERT_TRUE(identity) << error->description();
    EXPECT_FALSE(error);
    ASSERT_EQ(identity->size(), 11u);
    // The first character must be one of c, d, e or f, and all 11 must come from the URL-safe
    // base64 alphabet. The random key makes the rest unpredictable, so only these properties are
    // checked.
    EXPECT_NE(std::string("cdef").find(identity->front()), std::string::npos) << *identity;
    EXPECT_EQ(identity->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    // Two loads compare equal, so the second load returns the stored pair and does not generate
    // another.
    EXPECT_EQ(store.loadKeyPairWithError(&error), store.loadKeyPairWithError(&error));

    const auto items = plat::sim::Keychain::items();
    // Exactly two items, one per half: generation adds nothing else.
    ASSERT_EQ(items.size(), 2u);
    // The private item comes before the public one in keychain order.
    EXPECT_EQ(storedTags(), (std::vector<std::string>{kPrivateTag, kPublicTag}));
    EXPECT_EQ(items[0].find(plat::kSecAttrLabel)->asString(), "Vedudodu InstanceID Key Pair Private Key");
    EXPECT_EQ(items[1].find(plat::kSecAttrLabel)->asString(), "Vedudodu InstanceID Key Pair Public Key");
    for (const auto& item : items) {
        // Every generated item carries the accessibility value that keeps it on this device and
        // available at all times.
        EXPECT_EQ(item.find(plat::kSecAttrAccessible)->asString(), plat::kSecAttrAccessibleAlwaysThisDeviceOnly);
    }
    const auto times = creationTimes();
    ASSERT_TRUE(times);
    // The plist holds a single entry, the creation-time key of the empty subtype, valued at the
    // clock truncated to an int64.
    EXPECT_EQ(*times, (plat::Dictionary{{"|S|cre", static_cast<std::int64_t>(plat::Clock::now())}}));
    EXPECT_EQ(*identity, identityOfStoredKey(kPublicTag));

    // Another store over the same keychain and files, as at the next launch.
    DAVInstanceIDKeyPairStore next;
    // A separate store object reports the pair as cached, so here the cached state reflects the
    // keychain, not a member of the first store.
    EXPECT_TRUE(next.hasCachedKeyPairs());
    // With a valid creation time, invalidation deletes nothing; the item count stays 2 after the
    // lookup.
    next.invalidateKeyPairsIfNeeded();
    EXPECT_EQ(next.appIdentityWithError(&error), identity);
    EXPECT_EQ(plat::sim::Keychain::items().size(), 2u);
}

TEST_F(DAVInstanceIDKeyPairStoreTest, AReinstallThatKeptTheKeychainGetsANewIdentity) {
    std::string first;
    {
        DAVInstanceIDKeyPairStore store;
        first = store.appIdentityWithError(nullptr).value_or("");
        ASSERT_FALSE(first.empty());
    }
    // Keeping the keychain but removing the creation-time plist stands for a reinstall in these
    // tests.
    ASSERT_TRUE(plat::FileManager::defaultManager().removeItem(creationTimePlistPath()));
    DAVInstanceIDKeyPairStore store;
    auto delegate = std::make_shared<RecordingKeyPairDelegate>();
    store.setDelegate(delegate);
    // With no creation-time file, invalidation removes both keychain items and tells the delegate
    // once.
    store.invalidateKeyPairsIfNeeded();
    EXPECT_TRUE(plat::sim::Keychain::items().empty());
    EXPECT_EQ(delegate->deletions, 1);
    const auto second = store.appIdentityWithError(nullptr);
    ASSERT_TRUE(second);
    // After the deletion, the identity comes from a freshly generated pair, so it differs from the
    // first one.
    EXPECT_NE(*second, first);
    EXPECT_EQ(plat::sim::Keychain::items().size(), 2u);
}

TEST_F(DAVInstanceIDKeyPairStoreTest, APairWithoutCreationTimeIsReplaced) {
    // A pair stored the way an older client did it, with no creation-time plist.
    storeKeyPair(kPrivateTag, kPublicTag);
    const std::string old = identityOfStoredKey(kPublicTag);
    DAVInstanceIDKeyPairStore store;
    auto delegate = std::make_shared<RecordingKeyPairDelegate>();
    store.setDelegate(delegate);
    DAVInstanceIDErrorSlot error;
    // Validating the cached pair fails with domain code 2005, and as a side effect it removes both
    // items and notifies the delegate once.
    EXPECT_FALSE(store.validCachedKeyPairWithSubtype("", &error));
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->is(kDAVInstanceIDDomain, 2005));
    EXPECT_TRUE(plat::sim::Keychain::items().empty());
    EXPECT_EQ(delegate->deletions, 1);

    // A second undated pair under the same tags. Asking the same store object for an identity now
    // succeeds with an identity other than the first pair's, and writes the creation-time entry.
    storeKeyPair(kPrivateTag, kPublicTag);
    const auto identity = store.appIdentityWithError(&error);
    ASSERT_TRUE(identity);
    EXPECT_NE(*identity, old);
    EXPECT_TRUE(creationTimes()->contains("|S|cre"));
}

TEST_F(DAVInstanceIDKeyPairStoreTest, LookupsAndDeletions) {
    DAVInstanceIDErrorSlot error;
    // An empty private tag fails with code 2002.
    EXPECT_FALSE(DAVInstanceIDKeyPair::keyPairForPrivateKeyTag("", kPublicTag, &error));
    EXPECT_TRUE(error->is(kDAVInstanceIDDomain, 2002));
    logged();
    // With neither tag in the keychain, the lookup fails with code 2001 and logs 9000.
    EXPECT_FALSE(DAVInstanceIDKeyPair::keyPairForPrivateKeyTag(kPrivateTag, kPublicTag, &error));
    EXPECT_TRUE(error->is(kDAVInstanceIDDomain, 2001));
    EXPECT_TRUE(loggedCode(9000));
    // An empty tag yields no key data.
    EXPECT_FALSE(DAVInstanceIDKeyPair::keyDataWithTag(""));

    // Key data the keychain cannot turn into a key count as missing. The keychain refuses to store such data,
    // so they are left in its file the way damage would leave them.
    storeKeyPair(kPrivateTag, kPublicTag);
    // Copies every keychain item, replaces the public item's data with three bytes, and writes the
    // list straight into the simulated keychain's file as a binary plist.
    plat::Array items;
    for (auto item : plat::sim::Keychain::items()) {
        if (const auto* tag = item.find(plat::kSecAttrApplicationTag);
            tag && std::string(tag->asData().begin(), tag->asData().end()) == kPublicTag) {
            item.set(plat::kSecValueData, plat::Data{1, 2, 3});
        }
        items.emplace_back(std::move(item));
    }
    ASSERT_TRUE(plat::writeData(plat::sim::Keychain::path(),
                                *plat::PropertyListSerialization::data(
                                    plat::Value(items), plat::PropertyListSerialization::Format::Binary)));
    {
        // Captures the console for this block only, so the output from loading the unusable data
        // stays out of the test log.
        plat::sim::ConsoleCapture quiet;
        // Data that cannot become a key gives the same 2001 as a missing item.
        EXPECT_FALSE(DAVInstanceIDKeyPair::keyPairForPrivateKeyTag(kPrivateTag, kPublicTag, &error));
    }
    EXPECT_TRUE(error->is(kDAVInstanceIDDomain, 2001));

    // Deleting fails only when both halves fail with something other than not-found.
    plat::sim::Faults::fail("keychain.delete", kPrivateTag, plat::errSecInteractionNotAllowed);
    // Only the private half's delete fails, with interaction-not-allowed, while the public half is
    // deleted. The call still succeeds, and only the private item remains.
    EXPECT_TRUE(DAVInstanceIDKeyPair::deleteKeyPairWithPrivateTag(kPrivateTag, kPublicTag, &error));
    EXPECT_EQ(storedTags(), (std::vector<std::string>{kPrivateTag}));
    // With a count of 2, this fault covers the deletes of both halves, so neither half succeeds
    // and the call reports failure.
    plat::sim::Faults::fail("keychain.delete", "com.razoza.iid.keypair", plat::errSecInteractionNotAllowed, 2);
    error.reset();
    // Both halves failing with something other than not-found gives 2001 and logs 9001.
    EXPECT_FALSE(DAVInstanceIDKeyPair::deleteKeyPairWithPrivateTag(kPrivateTag, kPublicTag, &error));
    EXPECT_TRUE(error->is(kDAVInstanceIDDomain, 2001));
    EXPECT_TRUE(loggedCode(9001));
    // Once the faults are spent, the delete succeeds. The repeat below finds nothing and still
    // succeeds, so not-found counts as success.
    EXPECT_TRUE(DAVInstanceIDKeyPair::deleteKeyPairWithPrivateTag(kPrivateTag, kPublicTag, &error));
    EXPECT_TRUE(DAVInstanceIDKeyPair::deleteKeyPairWithPrivateTag(kPrivateTag, kPublicTag, &error));
    EXPECT_TRUE(plat::sim::Keychain::items().empty());
}

TEST_F(DAVInstanceIDKeyPairStoreTest, AFailedCreationTimeWriteLeavesNoKeyBehind) {
    // The creation-time write fails with ENOSPC during the first generation.
    plat::sim::Faults::fail("file.write", "com.razoza.iid-keypair", ENOSPC);
    DAVInstanceIDKeyPairStore store;
    logged();
    DAVInstanceIDErrorSlot error;
    // The load fails and logs 10004. The keychain is left empty, so the keys generated before the
    // failed write do not remain without a date.
    EXPECT_FALSE(store.loadKeyPairWithError(&error));
    EXPECT_TRUE(loggedCode(10004));
    EXPECT_TRUE(plat::sim::Keychain::items().empty());
    // No plist exists after the failed write.
    EXPECT_FALSE(creationTimes());
    EXPECT_FALSE(store.appIdentityWithError(&error) == std::nullopt); // the next attempt succeeds
}

TEST_F(DAVInstanceIDKeyPairStoreTest, MissingEntitlementsStopLoadsAfterThreeFailures) {
    // Three adds in a row fail with a missing entitlement.
    plat::sim::Faults::fail("keychain.add", "com.razoza.iid.keypair", plat::errSecMissingEntitlement, 3);
    DAVInstanceIDKeyPairStore store;
    // Each failure reports the keychain status itself as the error code, not a domain code, and
    // the store's counter reads 1, 2, then 3.
    for (int i = 1; i <= 3; ++i) {
        DAVInstanceIDErrorSlot error;
        EXPECT_FALSE(store.loadKeyPairWithError(&error));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code, plat::errSecMissingEntitlement);
        EXPECT_EQ(store.keychainEntitlementsErrorCount(), i);
    }
    logged();
    DAVInstanceIDErrorSlot error;
    // The fourth load fails without reaching the keychain: the add fault still shows 3 firings,
    // and code 10002 is logged.
    EXPECT_FALSE(store.loadKeyPairWithError(&error));
    EXPECT_TRUE(loggedCode(10002));
    EXPECT_EQ(plat::sim::Faults::firedCount("keychain.add"), 3);
    EXPECT_TRUE(plat::sim::Keychain::items().empty());
    // Asking for the identity fails as well after the limit, and logs 10009.
    EXPECT_FALSE(store.appIdentityWithError(&error));
    EXPECT_TRUE(loggedCode(10009));
}

TEST_F(DAVInstanceIDKeyPairStoreTest, LegacyPairsMigrateWithTheirCreationTimeAndAreReplacedWithout) {
    // A pair under the legacy tags of the empty subtype.
    storeKeyPair("com.razoza.iid-|K|", "com.razoza.iid-|P|");
    const std::string legacyIdentity = identityOfStoredKey("com.razoza.iid-|P|");
    {
        DAVInstanceIDKeyPairStore store;
        DAVInstanceIDBackupExcludedPlist plist("com.razoza.iid-keypair", kDAVInstanceIDSubDirectoryName);
        // Writes creation time 1000 under the creation-time key with the store's plist class, so
        // the legacy pair counts as dated when it is migrated.
        ASSERT_TRUE(plist.writeDictionary({{"|S|cre", std::int64_t{1000}}}, nullptr));
        logged();
        // The migrated pair keeps the legacy identity and logs 9005.
        EXPECT_EQ(store.appIdentityWithError(nullptr), legacyIdentity);
        EXPECT_TRUE(loggedCode(9005));
        EXPECT_EQ(storedTags().size(), 4u); // the legacy keys stay
        // The check takes the legacy public tag and the current public tag and finds the pair
        // migrated.
        EXPECT_TRUE(DAVInstanceIDKeyPair::hasMigratedKeyPairWithLegacyPublicKeyTag("com.razoza.iid-|P|", kPublicTag));
    }
    // Removes the plist and both current-tag items, leaving only the legacy pair, now with no
    // creation time.
    ASSERT_TRUE(plat::FileManager::defaultManager().removeItem(creationTimePlistPath()));
    for (const auto& tag : {kPrivateTag, kPublicTag}) {
        // A query with both flags false must match the item for the delete to succeed.
        ASSERT_EQ(plat::SecItemDelete(DAVInstanceIDKeyPair::queryDictWithTag(tag, false, false)), plat::errSecSuccess);
    }
    // Without a creation time the migrated pair counts as stale: both generations go and a new pair comes.
    DAVInstanceIDKeyPairStore store;
    const auto identity = store.appIdentityWithError(nullptr);
    ASSERT_TRUE(identity);
    EXPECT_NE(*identity, legacyIdentity);
    // Only the current tags remain, so the legacy items were deleted along with the stale
    // migration.
    EXPECT_EQ(storedTags(), (std::vector<std::string>{kPrivateTag, kPublicTag}));
}

TEST_F(DAVInstanceIDKeyPairStoreTest, KeychainReadFailuresNeitherEmptyTheIdentityNorGoUncounted) {
    // A keychain that cannot be read right after generation changes nothing: the pair's bytes are the keys'
    // own export, never read back.
    plat::sim::Faults::fail("keychain.copy", kPublicTag, plat::errSecInteractionNotAllowed);
    // The look-up of the legacy pair meets a missing entitlement, which the store counts.
    plat::sim::Faults::fail("keychain.copy", "com.razoza.iid-|", plat::errSecMissingEntitlement);
    // Both copy faults are armed before the store exists, so its first generation meets them.
    DAVInstanceIDKeyPairStore store;
    const auto identity = store.appIdentityWithError(nullptr);
    ASSERT_TRUE(identity);
    // The two copy faults fired once in total. The legacy lookup took the one firing, shown by the
    // entitlement count of 1 below, and the public-tag read never happened.
    EXPECT_EQ(plat::sim::Faults::firedCount("keychain.copy"), 1);
    // The faults are cleared before identityOfStoredKey reads the public key, since that helper's
    // own keychain read would otherwise fail.
    plat::sim::Faults::reset();
    EXPECT_EQ(*identity, identityOfStoredKey(kPublicTag));
    // The store counts missing entitlements met on a legacy lookup as well.
    EXPECT_EQ(store.keychainEntitlementsErrorCount(), 1);
}

// The stored pair cannot be asked for now (the keychain answers an I/O error for its private key): the load
// answers the error this time and makes no pair in its place, the look-up keeps the creation-time file, and
// the next load finds the same identity. Before, the load went on to generate a pair under the same tags.
TEST_F(DAVInstanceIDKeyPairStoreTest, APairTheKeychainCannotBeAskedForNowIsNoMissingPair) {
    std::string identity;
    {
        DAVInstanceIDKeyPairStore store;
        identity = store.appIdentityWithError(nullptr).value_or("");
        ASSERT_EQ(identity.size(), 11u);
    }
    // A snapshot of the plist bytes, compared after the failed load.
    const auto plistBefore = plat::readData(creationTimePlistPath());
    ASSERT_TRUE(plistBefore);
    // Any add would be a pair made in the stored one's place.
    plat::sim::Faults::fail("keychain.add", "com.razoza.iid.keypair", plat::errSecParam,
                            plat::sim::Faults::kAlways);
    // Add failures are armed with kAlways, so any attempt to generate a pair in place of the
    // stored one would fail; both later checks expect no add was tried.
    DAVInstanceIDKeyPairStore store;
    // Two failing reads of the private key. The fault is spent before the later
    // appIdentityWithError, which then finds the stored pair.
    plat::sim::Faults::fail("keychain.copy", kPrivateTag, plat::errSecIO, 2);
    DAVInstanceIDErrorSlot error;
    EXPECT_FALSE(store.loadKeyPairWithError(&error));
    ASSERT_TRUE(error);
    EXPECT_EQ(plat::sim::Faults::firedCount("keychain.add"), 0);
    // A failed load leaves nothing cached.
    EXPECT_FALSE(store.hasCachedKeyPairs());
    const auto plistAfter = plat::readData(creationTimePlistPath());
    ASSERT_TRUE(plistAfter);
    // The plist is unchanged byte for byte: the failed read neither rewrote it nor set it aside.
    EXPECT_EQ(*plistAfter, *plistBefore);
    EXPECT_EQ(store.appIdentityWithError(nullptr), identity);
    EXPECT_EQ(plat::sim::Faults::firedCount("keychain.add"), 0);
}

// Only a missing creation-time file marks a pair left by an earlier installation. One that is there but cannot
// be read (or holds a creation time no generation wrote) keeps the identity, and so every registered token, and
// is written afresh; the line that names it says so.
TEST_F(DAVInstanceIDKeyPairStoreTest, ADamagedCreationTimeFileKeepsTheIdentityAndIsDatedAfresh) {
    auto& fm = plat::FileManager::defaultManager();
    const std::string path = creationTimePlistPath();
    // ASSERT inside a lambda returns only from the lambda; a failed write shows up in the checks
    // that follow.
    const auto writeText = [&](const std::string& text) {
        ASSERT_TRUE(plat::writeData(path, plat::Data(text.begin(), text.end())));
    };
    // Writes an XML plist whose creation-time entry has the given value, which need not be an
    // integer.
    const auto withTime = [&](plat::Value time) {
        const auto bytes = plat::PropertyListSerialization::data(plat::Value(plat::Dictionary{{"|S|cre", time}}),
                                                                 plat::PropertyListSerialization::Format::XML);
        ASSERT_TRUE(plat::writeData(path, *bytes));
    };
    // Clears the path so that a folder, link or pipe can be made there.
    const auto replaced = [&] { ASSERT_TRUE(fm.removeItem(path)); };
    const std::string kept = "keeping the key pair it dated, dated afresh";
    // One row per kind of damage. The 2 MiB row is 2 << 20 = 2097152 bytes, over the 1048576 named
    // in its line. The time rows (negative, zero, int64 min, int64 max, past the bound, text)
    // produce no copy aside.
    const struct {
        const char* name;
        std::function<void()> damage;
        std::string line; // what the line says after the path
        bool copyAside;   // a copy of what stood there is kept beside it
    } cases[] = {
        {"garbage",
         [&] {
             // Bytes that start like XML but do not parse as a property list.
             ASSERT_TRUE(plat::writeData(path, plat::Data{'<', '?', 'x', 0xff, 0x00}));
         },
         " is not a property list dictionary (", true},
        {"no dictionary", [&] { writeText("<?xml version=\"1.0\"?><plist><array/></plist>"); },
         " is not a property list dictionary (", true},
        {"a folder",
         [&] {
             replaced();
             // A folder with contents where the plist belongs, so removing it takes a recursive
             // delete or a move.
             ASSERT_TRUE(fm.createDirectory(path + "/inner", true));
         },
         " is a folder, not a file; set aside as " + path + ".damaged, " + kept, true},
        {"a link to an endless device",
         [&] {
             replaced();
             // A link to an endless device; following it and reading until the end would never
             // stop.
             std::filesystem::create_symlink("/dev/zero", path);
         },
         " is a symbolic link, not a file; set aside as " + path + ".damaged, " + kept, true},
        {"a pipe",
         [&] {
             replaced();
             // A named pipe, created with mode 0600.
             ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
         },
         " is a pipe, socket or device, not a file; set aside as " + path + ".damaged, " + kept, true},
        {"2 MiB", [&] { writeText(std::string(2 << 20, 'x')); }, " is 2097152 bytes, more than the 1048576",
         true},
        {"negative", [&] { withTime(plat::Value(std::int64_t{-1})); },
         " holds a creation time that is at or before 1970", false},
        {"zero", [&] { withTime(plat::Value(std::int64_t{0})); },
         " holds a creation time that is at or before 1970", false},
        {"-2^63", [&] { withTime(plat::Value(std::numeric_limits<std::int64_t>::min())); },
         " holds a creation time that is at or before 1970", false},
        {"2^63-1", [&] { withTime(plat::Value(std::numeric_limits<std::int64_t>::max())); },
         " holds a creation time that is after ", false},
        {"past 2100 and a day past the clock",
         [&] {
             // Takes the later of two days past the clock and one second past the largest time the
             // next test keeps, so this value passes both bounds whatever the clock reads.
             withTime(plat::Value(std::max(DAVInstanceIDNowSeconds() + 2 * 86400, std::int64_t{4102444801})));
         },
         " holds a creation time that is after ", false},
        {"text", [&] { withTime(plat::Value(std::string(1 << 10, 'x'))); },
         " holds a creation time that is no whole number", false},
    };
    // Each case starts from a dated pair made by a fresh launch, damages the plist, then runs one
    // more launch and checks what it kept, wrote and printed.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both the plist path and its set-aside copy are removed recursively, because the previous
        // case may have left a folder, link or pipe at either.
        for (const auto& leftover : {path, path + ".damaged"}) {
            std::filesystem::remove_all(leftover);
        }
        std::string identity;
        {
            DAVInstanceIDKeyPairStore store;
            store.invalidateKeyPairsIfNeeded();
            identity = store.appIdentityWithError(nullptr).value_or("");
            ASSERT_FALSE(identity.empty());
        }
        // A readable dated plist exists before the damage, so every case starts from the same
        // state.
        ASSERT_TRUE(creationTimes());
        c.damage();

        // The next launch.
        plat::sim::ConsoleCapture console;
        plat::sim::Console::clearCaptured();
        auto delegate = std::make_shared<RecordingKeyPairDelegate>();
        DAVInstanceIDKeyPairStore store;
        store.setDelegate(delegate);
        // Invalidation runs before the identity request, as in a launch; this is where a missing
        // file would count as a reinstall.
        store.invalidateKeyPairsIfNeeded();
        const auto relaunched = store.appIdentityWithError(nullptr);
        ASSERT_TRUE(relaunched);
        EXPECT_EQ(*relaunched, identity);
        // No deletion: damage to the file is not taken for a reinstall.
        EXPECT_EQ(delegate->deletions, 0);
        EXPECT_EQ(storedTags(), (std::vector<std::string>{kPrivateTag, kPublicTag}));
        const auto times = creationTimes();
        ASSERT_TRUE(times);
        ASSERT_TRUE(times->contains("|S|cre"));
        // The creation time is rewritten to the current clock in whole seconds, whatever the
        // damage was.
        EXPECT_EQ(times->find("|S|cre")->integerValue(), DAVInstanceIDNowSeconds());
        // symlink_status does not follow links, so a copy set aside as a link counts as present
        // even when its target is a device.
        EXPECT_EQ(std::filesystem::symlink_status(path + ".damaged").type() != std::filesystem::file_type::not_found,
                  c.copyAside);
        const std::string err = console.err();
        // rfind with position 0 works as a starts-with check: the line must begin with the prefix,
        // the path and the case's text.
        EXPECT_EQ(err.rfind("[Vedudodu/InstanceID]: " + path + c.line, 0), 0u) << err;
        EXPECT_NE(err.find(kept + "\n"), std::string::npos) << err;
        // The first newline is the last character, so exactly one line was written.
        EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line\n" << err;
    }
}

// Every creation time a generation can have stored is read back as it is, without a line and without dating
// the pair afresh: one ahead of the clock (the clock set back since) included.
TEST_F(DAVInstanceIDKeyPairStoreTest, EveryCreationTimeAGenerationCanStoreIsKept) {
    const std::string identity = firstIdentity();
    ASSERT_FALSE(identity.empty());
    const std::int64_t now = DAVInstanceIDNowSeconds();
    // Times from 1 up to the highest kept value, including some ahead of the clock. All are read
    // back unchanged, with no output.
    for (const std::int64_t time :
         {std::int64_t{1}, now - 86400, now, now + 2 * 86400, now + 365 * 86400, std::int64_t{4102444800}}) {
        SCOPED_TRACE(time);
        const auto bytes = plat::PropertyListSerialization::data(
            plat::Value(plat::Dictionary{{"|S|cre", plat::Value(time)}}),
            plat::PropertyListSerialization::Format::XML);
        // The plist is written directly, standing for a file left by an earlier generation.
        ASSERT_TRUE(plat::writeData(creationTimePlistPath(), *bytes));

        plat::sim::ConsoleCapture console;
        plat::sim::Console::clearCaptured();
        auto delegate = std::make_shared<RecordingKeyPairDelegate>();
        EXPECT_EQ(launchAgain(delegate), identity);
        EXPECT_EQ(delegate->deletions, 0);
        // The value is the written time, not now: a valid file is not rewritten on launch.
        EXPECT_EQ(creationTimes(), (plat::Dictionary{{"|S|cre", plat::Value(time)}}));
        EXPECT_EQ(console.err(), "");
    }
}

// A creation-time file that cannot be opened or read right now (no descriptor left, no access, an I/O error)
// says nothing about the pair: the identity stays, nothing is said of damage, and the file stays as it is.
TEST_F(DAVInstanceIDKeyPairStoreTest, ACreationTimeFileThatCannotBeReadNowKeepsTheIdentityAndTheFile) {
    const std::string identity = firstIdentity();
    ASSERT_FALSE(identity.empty());
    const auto before = plat::readData(creationTimePlistPath());
    ASSERT_TRUE(before);
    // Six combinations: open or read failing with a descriptor shortage, a denied access or an I/O
    // error.
    for (const char* op : {"file.open", "file.read"}) {
        for (const int error : {EMFILE, EACCES, EIO}) {
            SCOPED_TRACE(std::string(op) + " " + std::to_string(error));
            // The clock moves 60 s each round, so a rewrite would show as a new time and break the
            // byte comparison below.
            plat::Virtual::advanceBy(60);
            plat::sim::ConsoleCapture console;
            plat::sim::Console::clearCaptured();
            auto delegate = std::make_shared<RecordingKeyPairDelegate>();
            // Armed with kAlways against a pattern for the plist's path, so every open or read of
            // that file fails during this launch.
            plat::sim::Faults::fail(op, "*com.razoza.iid-keypair.plist", error, plat::sim::Faults::kAlways);
            EXPECT_EQ(launchAgain(delegate), identity);
            // Faults are reset before the checks below, which read the same file.
            plat::sim::Faults::reset();
            EXPECT_EQ(delegate->deletions, 0);
            EXPECT_EQ(storedTags(), (std::vector<std::string>{kPrivateTag, kPublicTag}));
            EXPECT_EQ(*plat::readData(creationTimePlistPath()), *before);
            // No copy was set aside: a read failure is not treated as damage.
            EXPECT_FALSE(std::filesystem::exists(creationTimePlistPath() + ".damaged"));
            EXPECT_EQ(console.err(), "");
        }
    }
}

// A launch stopped between setting a damaged creation-time file aside and writing it again (here: the write
// fails) leaves no file. The next launch must not take that for a reinstall and delete the pair.
TEST_F(DAVInstanceIDKeyPairStoreTest, ALaunchStoppedBeforeTheDamagedFileIsWrittenAgainIsNoReinstall) {
    auto& fm = plat::FileManager::defaultManager();
    const std::string path = creationTimePlistPath();
    // Two kinds of damage: unreadable bytes, and a folder where the file belongs.
    for (const char* damage : {"bytes", "folder"}) {
        SCOPED_TRACE(damage);
        for (const auto& leftover : {path, path + ".damaged"}) {
            std::filesystem::remove_all(leftover);
        }
        std::string identity;
        {
            DAVInstanceIDKeyPairStore store;
            identity = store.appIdentityWithError(nullptr).value_or("");
            ASSERT_FALSE(identity.empty());
        }
        if (std::string(damage) == "bytes") {
            ASSERT_TRUE(plat::writeData(path, plat::Data{'x'}));
        } else {
            // The plist is replaced by an empty folder of the same name.
            ASSERT_TRUE(fm.removeItem(path));
            ASSERT_TRUE(fm.createDirectory(path, true));
        }
        {
            plat::sim::ConsoleCapture quiet;
            // Every write of the plist fails with EIO during this launch, so the damaged file is
            // never written again.
            plat::sim::Faults::fail("file.write", "*com.razoza.iid-keypair.plist", EIO, plat::sim::Faults::kAlways);
            DAVInstanceIDKeyPairStore stopped;
            stopped.invalidateKeyPairsIfNeeded();
            // The interrupted launch still returns the original identity.
            EXPECT_EQ(stopped.appIdentityWithError(nullptr), identity);
            plat::sim::Faults::reset();
        }
        if (std::string(damage) == "bytes") {
            // For the bytes case the path is still a regular file after the interrupted launch, so
            // the next launch finds a file there and not a missing one.
            EXPECT_EQ(std::filesystem::symlink_status(path).type(), std::filesystem::file_type::regular)
                << "damaged bytes are copied aside and the file left for the write that replaces them";
        }
        auto delegate = std::make_shared<RecordingKeyPairDelegate>();
        DAVInstanceIDKeyPairStore next;
        next.setDelegate(delegate);
        // Without faults, this launch must not read the leftover state as a reinstall; the
        // delegate count stays 0.
        next.invalidateKeyPairsIfNeeded();
        EXPECT_EQ(next.appIdentityWithError(nullptr), identity);
        EXPECT_EQ(delegate->deletions, 0);
        // The next launch gives the pair a fresh creation time.
        EXPECT_EQ(creationTimes()->find("|S|cre")->integerValue(), DAVInstanceIDNowSeconds());
    }
}

// A file, a pipe or a link to no folder where the client's folder, or the one above it, belongs takes the
// creation-time file with it: the start sets it aside (one line) and makes the folder again. That folder was
// this installation's, as a set-aside file is: the pair stays, dated afresh, and the launch after keeps it
// without a word. Before, the missing file read as a reinstall, and the pair was replaced silently.
TEST_F(DAVInstanceIDKeyPairStoreTest, AFolderSetAsideOnTheWayInIsNoReinstall) {
    // The parent of the client folder, which tests replace along with the client folder itself.
    const std::string razoza = plat::AppHome::applicationSupport() + "/Razoza";
    const struct {
        const char* name;
        std::string where;
        std::function<void(const std::string&)> put;
    } cases[] = {
        {"a file where the client's folder belongs", subDirectory(),
         [](const std::string& at) { ASSERT_TRUE(plat::writeData(at, plat::Data{'x'})); }},
        {"a file where the folder above belongs", razoza,
         [](const std::string& at) { ASSERT_TRUE(plat::writeData(at, plat::Data{'x'})); }},
        {"a pipe where the folder above belongs", razoza,
         [](const std::string& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
        {"a link to no folder where the client's folder belongs", subDirectory(),
         [](const std::string& at) { std::filesystem::create_symlink("/nonexistent", at); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The parent folder and any set-aside copies are removed so each case starts clean. The
        // client folder is then made again below for the first launch.
        std::filesystem::remove_all(razoza);
        for (const auto& leftover : {razoza + ".damaged", subDirectory() + ".damaged"}) {
            std::filesystem::remove_all(leftover);
        }
        ASSERT_TRUE(plat::FileManager::defaultManager().createDirectory(subDirectory(), true));
        const std::string identity = firstIdentity();
        ASSERT_FALSE(identity.empty());
        // Removes the folder the case targets, with its plist, and puts a file, pipe or link to
        // nowhere in its place.
        std::filesystem::remove_all(c.where);
        c.put(c.where);

        plat::sim::ConsoleCapture console;
        plat::sim::Console::clearCaptured();
        // This call sets aside what stands in the folder's way and makes the folder again; it must
        // succeed before the launch.
        ASSERT_TRUE(DAVInstanceIDStore::createApplicationSupportSubDirectory(kDAVInstanceIDSubDirectoryName));
        auto delegate = std::make_shared<RecordingKeyPairDelegate>();
        EXPECT_EQ(launchAgain(delegate), identity);
        EXPECT_EQ(delegate->deletions, 0);
        EXPECT_EQ(storedTags(), (std::vector<std::string>{kPrivateTag, kPublicTag}));
        ASSERT_TRUE(creationTimes());
        EXPECT_EQ(creationTimes()->find("|S|cre")->integerValue(), DAVInstanceIDNowSeconds());
        const std::string err = console.err();
        // The line names the blocked path first and ends with the set-aside path and "making the
        // folder again".
        EXPECT_EQ(err.rfind("[Vedudodu/InstanceID]: " + c.where + " is ", 0), 0u) << err;
        EXPECT_NE(err.find("; set aside as " + c.where + ".damaged, making the folder again\n"),
                  std::string::npos)
            << err;
        // Exactly one line for the whole launch.
        EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line\n" << err;

        // A later launch that finds a freshly dated file keeps the pair with no output and no
        // deletion.
        plat::Virtual::advanceBy(60);
        plat::sim::Console::clearCaptured();
        // Calling this again when the folder already exists succeeds and prints nothing.
        ASSERT_TRUE(DAVInstanceIDStore::createApplicationSupportSubDirectory(kDAVInstanceIDSubDirectoryName));
        EXPECT_EQ(launchAgain(delegate), identity);
        EXPECT_EQ(delegate->deletions, 0);
        EXPECT_EQ(console.err(), "");
    }
}

// A creation-time file that does not read as one, found when the pair it dated is lost from the keychain too:
// the file is named once and its bytes kept once, however often the store looks at it before its next write
// (the load, the removal of what is left of the pair, the new pair's dating). Before, each look named it
// again and kept another copy, three in all.
TEST_F(DAVInstanceIDKeyPairStoreTest, ADamagedCreationTimeFileBesideALostPairIsNamedOnce) {
    const std::string identity = firstIdentity();
    ASSERT_FALSE(identity.empty());
    const std::string path = creationTimePlistPath();
    // Bytes that are no property list, written over the dated plist.
    ASSERT_TRUE(plat::writeData(path, plat::Data{'<', '?', 'x', 0xff}));
    // The keychain is emptied too, so the launch must both name the damaged file and make a new
    // pair.
    plat::sim::Keychain::wipe();

    plat::sim::ConsoleCapture console;
    plat::sim::Console::clearCaptured();
    auto delegate = std::make_shared<RecordingKeyPairDelegate>();
    const auto replacement = launchAgain(delegate);
    ASSERT_TRUE(replacement);
    // With the keychain empty, the identity comes from a new pair.
    EXPECT_NE(*replacement, identity);
    const std::string err = console.err();
    EXPECT_EQ(occurrences(err, "[Vedudodu/InstanceID]: " + path + " is not a property list dictionary ("), 1u)
        << err;
    // One line about the lost pair, in addition to the one naming the file.
    EXPECT_EQ(occurrences(err, "[Vedudodu/InstanceID]: the key pair "), 1u) << err;
    // Two newlines in all, so exactly those two lines were printed.
    EXPECT_EQ(occurrences(err, "\n"), 2u) << err;
    EXPECT_TRUE(std::filesystem::exists(path + ".damaged"));
    // A single copy set aside: no second copy under a numbered name.
    EXPECT_FALSE(std::filesystem::exists(path + ".damaged-2"));
    ASSERT_TRUE(creationTimes());
    // The new pair's creation time is the current clock.
    EXPECT_EQ(creationTimes()->find("|S|cre")->integerValue(), DAVInstanceIDNowSeconds());
}

// A pair this installation dated that the keychain no longer holds whole (key data that no longer load, a key
// missing, two keys that are no pair) is lost: the next load says so in one line and makes a new identity,
// instead of failing for good on the part still standing under the tags; the load after keeps the new one.
TEST_F(DAVInstanceIDKeyPairStoreTest, APairNoLongerWholeInTheKeychainIsReplacedOnceWithALine) {
    // Edits each keychain item in place with the change function, keeps only the items for which
    // it returns true, and writes the list straight into the simulated keychain's file.
    const auto rewrite = [](const std::function<bool(plat::Dictionary&)>& change) {
        plat::Array list;
        for (auto item : plat::sim::Keychain::items()) {
            if (change(item)) {
                list.emplace_back(std::move(item));
            }
        }
        const auto bytes =
            plat::PropertyListSerialization::data(plat::Value(list), plat::PropertyListSerialization::Format::Binary);
        ASSERT_TRUE(plat::writeData(plat::sim::Keychain::path(), *bytes));
    };
    // Matches an item whose application tag equals the given tag byte for byte; items without a
    // tag never match.
    const auto isKey = [](const plat::Dictionary& item, const std::string& tag) {
        const auto* stored = item.find(plat::kSecAttrApplicationTag);
        return stored && plat::Data(tag.begin(), tag.end()) == stored->asData();
    };
    // The private key of an unrelated pair, in external form, put in place of the stored private
    // key so the two keys no longer belong together.
    const auto otherPrivateKey = *plat::SecKey::generateRSA(1024)->copyExternalRepresentation();
    const struct {
        const char* name;
        std::function<bool(plat::Dictionary&)> change;
        const char* what;
    } cases[] = {
        {"both keys' data replaced by random bytes",
         [&](plat::Dictionary& item) {
             // Every item gets 64 bytes of 0x5c, so neither key loads.
             item.set(plat::kSecValueData, plat::Value(plat::Data(64, 0x5c)));
             return true;
         },
         "neither key is there"},
        {"bytes changed inside the private key",
         [&](plat::Dictionary& item) {
             // Only the private item is changed. The change function returns true for every item,
             // so nothing is dropped in this case.
             if (isKey(item, kPrivateTag)) {
                 plat::Data data = item.find(plat::kSecValueData)->asData();
                 for (std::size_t i = 0; i < 8; ++i) {
                     // Overwrites 8 bytes starting a third of the way in, with value 0x3b times (i
                     // + 1) cut to a byte. For i = 0 that is 0x3b; for i = 4 it is 295, which
                     // becomes 39 (0x27).
                     data[data.size() / 3 + i] = static_cast<std::uint8_t>(0x3b * (i + 1));
                 }
                 item.set(plat::kSecValueData, plat::Value(std::move(data)));
             }
             return true;
         },
         "its private key is missing or damaged"},
        {"the public key gone", [&](plat::Dictionary& item) { return !isKey(item, kPublicTag); },
         "its public key is missing or damaged"},
        {"another private key",
         [&](plat::Dictionary& item) {
             if (isKey(item, kPrivateTag)) {
                 // The data is replaced while the tag is kept, so a private key still stands under
                 // the private tag but does not match the public one.
                 item.set(plat::kSecValueData, plat::Value(otherPrivateKey));
             }
             return true;
         },
         "its two keys are no pair"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The keychain, the plist and any set-aside keychain file are cleared so each case starts
        // from a fresh generation.
        plat::sim::Keychain::wipe();
        std::filesystem::remove_all(creationTimePlistPath());
        std::filesystem::remove_all(plat::sim::Keychain::path() + ".damaged");
        std::string identity;
        {
            DAVInstanceIDKeyPairStore store;
            identity = store.appIdentityWithError(nullptr).value_or("");
            ASSERT_FALSE(identity.empty());
        }
        // Damages the keychain after the first launch dated the pair, so the pair is dated but no
        // longer whole.
        rewrite(c.change);

        plat::sim::ConsoleCapture console;
        plat::sim::Console::clearCaptured();
        std::string replacement;
        {
            auto delegate = std::make_shared<RecordingKeyPairDelegate>();
            DAVInstanceIDKeyPairStore store;
            store.setDelegate(delegate);
            store.invalidateKeyPairsIfNeeded();
            DAVInstanceIDErrorSlot error;
            replacement = store.appIdentityWithError(&error).value_or("");
            ASSERT_FALSE(replacement.empty()) << (error ? error->description() : "");
            EXPECT_NE(replacement, identity);
            EXPECT_EQ(delegate->deletions, 1) << "the old identity's tokens go with it";
        }
        const std::string err = console.err();
        // The exact line: the private tag, the plist path, the case's reason, and that a new
        // identity is being made.
        const std::string line = "[Vedudodu/InstanceID]: the key pair " + kPrivateTag + " dated in " +
                                 creationTimePlistPath() + " is no longer whole in the keychain (" + c.what +
                                 "); making a new one, a new identity\n";
        EXPECT_EQ(occurrences(err, line), 1u) << err;
        // After the replacement, only the two current-tag items remain.
        EXPECT_EQ(storedTags(), (std::vector<std::string>{kPrivateTag, kPublicTag}));

        // The capture is cleared, so the check below sees only the next launch's output.
        plat::sim::Console::clearCaptured();
        DAVInstanceIDKeyPairStore next;
        next.invalidateKeyPairsIfNeeded();
        // The following launch keeps the replacement identity, and the empty output shows the loss
        // is reported only once.
        EXPECT_EQ(next.appIdentityWithError(nullptr), replacement);
        EXPECT_EQ(console.err(), "") << "said once";
    }
}

} // namespace
