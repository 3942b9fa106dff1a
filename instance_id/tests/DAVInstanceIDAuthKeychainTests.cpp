// The generic-password wrapper: match-any values, argument checks, delete-then-add writes and the records
// of found items.

#include "instance_id/DAVInstanceIDAuthKeychain.hpp"
#include "instance_id/tests/InstanceIDTestSupport.hpp"
#include "platform/dispatch/Clock.hpp"
#include "platform/foundation/Faults.hpp"
#include "platform/security/Keychain.hpp"

#include <cerrno>
#include <functional>

namespace {

// Copies a string's characters into raw bytes, the form that setData takes and that found items
// hand back.
plat::Data authBytes(std::string_view s) {
    return plat::Data(s.begin(), s.end());
}

// The two wrappers use different generic values over one simulated keychain, so tests can check
// that queries and removals in one family leave the other family's items alone.
class DAVInstanceIDAuthKeychainTest : public iid_test::InstanceIDDeviceTest {
protected:
    DAVInstanceIDAuthKeychain keychain{"com.razoza.iid"};
    DAVInstanceIDAuthKeychain tokens{"com.razoza.iid.tokens"};

    // ASSERT_TRUE inside a void helper returns only from the helper, so a failed write is reported
    // but does not stop the calling test.
    void put(const DAVInstanceIDAuthKeychain& k, const char* service, const char* account, const char* value) {
        ASSERT_TRUE(k.setData(authBytes(value), service, std::nullopt, account, nullptr));
    }
    // Turns found items into their values as strings, in the order the wrapper returned them.
    std::vector<std::string> values(const std::vector<DAVInstanceIDAuthKeychainItem>& items) {
        std::vector<std::string> out;
        for (const auto& item : items) {
            out.emplace_back(item.data.begin(), item.data.end());
        }
        return out;
    }
};

TEST_F(DAVInstanceIDAuthKeychainTest, QueriesLeaveOutMatchAnyAndEmptyValues) {
    using Q = plat::Dictionary;
    // Each argument that is not a wildcard becomes one attribute of a generic-password query; the
    // static form takes the generic value as its third argument.
    EXPECT_EQ(DAVInstanceIDAuthKeychain::keychainQueryForService("s", "a", "g"),
              (Q{{plat::kSecClass, plat::kSecClassGenericPassword},
                 {plat::kSecAttrGeneric, "g"},
                 {plat::kSecAttrAccount, "a"},
                 {plat::kSecAttrService, "s"}}));
    // A "*" service, a "*" generic value and an empty account are all left out, leaving only the
    // class, so the query matches any generic password.
    EXPECT_EQ(DAVInstanceIDAuthKeychain::keychainQueryForService("*", "", "*"),
              (Q{{plat::kSecClass, plat::kSecClassGenericPassword}}));
    // Called on an instance without a third argument, the query uses the wrapper's own generic
    // value.
    EXPECT_EQ(keychain.keychainQueryForService("*", "a"),
              (Q{{plat::kSecClass, plat::kSecClassGenericPassword},
                 {plat::kSecAttrGeneric, "com.razoza.iid"},
                 {plat::kSecAttrAccount, "a"}}));
}

TEST_F(DAVInstanceIDAuthKeychainTest, FindWriteAndDeleteByServiceAndAccount) {
    put(keychain, "svc1", "acct", "one");
    put(keychain, "svc2", "acct", "two");
    put(keychain, "svc1", "other", "three");
    put(tokens, "svc1", "acct2", "foreign");

    DAVInstanceIDErrorSlot error;
    EXPECT_EQ(values(keychain.itemsMatchingService("*", "acct", &error)), (std::vector<std::string>{"one", "two"}));
    // The tokens wrapper's svc1 item matches this service and any account; only its different
    // generic value keeps it out.
    EXPECT_EQ(values(keychain.itemsMatchingService("svc1", "*", &error)),
              (std::vector<std::string>{"one", "three"}));
    EXPECT_FALSE(error);
    // Nothing found: empty and no error.
    EXPECT_TRUE(keychain.itemsMatchingService("svc1", "acct2", &error).empty());
    EXPECT_FALSE(keychain.itemForService("none", "none", &error));
    EXPECT_FALSE(error);

    // A write replaces the item and stamps its modification date.
    plat::Virtual::advanceBy(100);
    // Rewriting svc1/acct after 100 virtual seconds shows that the modification date follows the
    // virtual clock at the latest write.
    put(keychain, "svc1", "acct", "uno");
    const auto item = keychain.itemForService("svc1", "acct", &error);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->service, "svc1");
    EXPECT_EQ(item->account, "acct");
    EXPECT_EQ(item->data, authBytes("uno"));
    ASSERT_TRUE(item->modificationDate);
    EXPECT_DOUBLE_EQ(item->modificationDate->timeIntervalSince1970(), plat::Clock::now());
    const auto stored = plat::sim::Keychain::items();
    // Still four items, so the rewrite replaced svc1/acct instead of adding one. The replacement
    // sits last because the write deletes the old item and then adds the new one.
    ASSERT_EQ(stored.size(), 4u);
    EXPECT_EQ(stored.back().find(plat::kSecAttrAccessible)->asString(), plat::kSecAttrAccessibleAlwaysThisDeviceOnly);
    // An explicit accessibility string overrides the default for this one item.
    ASSERT_TRUE(keychain.setData(authBytes("x"), "svc9", std::string(plat::kSecAttrAccessibleAfterFirstUnlock),
                                 "acct", nullptr));
    EXPECT_EQ(plat::sim::Keychain::items().back().find(plat::kSecAttrAccessible)->asString(),
              plat::kSecAttrAccessibleAfterFirstUnlock);

    // Deleting what is not there succeeds without an error.
    EXPECT_TRUE(keychain.removeItemsMatchingService("gone", "gone", &error));
    EXPECT_FALSE(error);
    // Removing all touches only this wrapper's family.
    EXPECT_TRUE(keychain.removeAllItemsWithError(&error));
    // After removing everything in the first family, only the item written through the tokens
    // wrapper remains.
    EXPECT_EQ(values(tokens.itemsMatchingService("*", "*", &error)), (std::vector<std::string>{"foreign"}));
}

// The item written here is what the empty-data case removes before it fails, as the final check
// shows.
TEST_F(DAVInstanceIDAuthKeychainTest, EmptyArgumentsFailWithParamError) {
    put(keychain, "svc", "acct", "kept");
    struct Case {
        const char* name;
        std::function<bool(DAVInstanceIDErrorSlot*)> call;
    };
    const Case cases[] = {
        {"find empty service", [&](auto* e) { return !keychain.itemsMatchingService("", "acct", e).empty(); }},
        {"find empty account", [&](auto* e) { return !keychain.itemsMatchingService("svc", "", e).empty(); }},
        {"write empty account", [&](auto* e) { return keychain.setData(authBytes("v"), "svc", std::nullopt, "", e); }},
        {"delete empty service", [&](auto* e) { return keychain.removeItemsMatchingService("", "acct", e); }},
        {"write empty data", [&](auto* e) { return keychain.setData({}, "svc", std::nullopt, "acct", e); }},
    };
    // Each case gets a fresh slot, and every case, whether it finds, writes or deletes, must fail
    // with the same domain and code -1301.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DAVInstanceIDErrorSlot error;
        EXPECT_FALSE(c.call(&error));
        ASSERT_TRUE(error);
        EXPECT_TRUE(error->is("com.razoza.iid", -1301));
    }
    // Writing empty data removed the existing item before failing.
    EXPECT_TRUE(plat::sim::Keychain::items().empty());
}

TEST_F(DAVInstanceIDAuthKeychainTest, AFailedAddAfterTheDeleteLosesTheOldItem) {
    put(keychain, "svc", "acct", "old");
    // The fault on the add step fires after the wrapper has already deleted the old item, so the
    // keychain ends up empty.
    plat::sim::Faults::fail("keychain.add", "svc", plat::errSecMissingEntitlement);
    DAVInstanceIDErrorSlot error;
    EXPECT_FALSE(keychain.setData(authBytes("new"), "svc", std::nullopt, "acct", &error));
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->is("com.razoza.iid", plat::errSecMissingEntitlement));
    EXPECT_TRUE(plat::sim::Keychain::items().empty());

    put(keychain, "svc", "acct", "again");
    // A fault on the delete step surfaces its status unchanged under the wrapper's error domain.
    plat::sim::Faults::fail("keychain.delete", "svc", plat::errSecInteractionNotAllowed);
    EXPECT_FALSE(keychain.removeItemsMatchingService("svc", "acct", &error));
    EXPECT_TRUE(error->is("com.razoza.iid", plat::errSecInteractionNotAllowed));
    EXPECT_TRUE(keychain.removeItemsMatchingService("svc", "acct", nullptr)); // the fault fired once
}

// A keychain that cannot be read now (the file fails with EIO, the keychain answers another status) is no
// keychain without the item: the find answers nothing with the status in the error slot, so that no caller
// takes it for absence and writes over what is stored. Before, it answered nothing and no error.
TEST_F(DAVInstanceIDAuthKeychainTest, AFindThatCannotReadTheKeychainSaysSo) {
    // The item stays stored throughout the test; only reads are made to fail.
    put(keychain, "svc", "acct", "stored");
    const struct {
        const char* name;
        std::function<void()> arm;
        plat::OSStatus status;
    } cases[] = {
        {"keychain file fails with EIO",
         [] { plat::sim::Faults::fail("file.open", "*/keychain.plist", EIO); },
         plat::errSecInteractionNotAllowed},
        {"keychain answers an I/O error",
         [] { plat::sim::Faults::fail("keychain.copy", "svc", plat::errSecIO); }, plat::errSecIO},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each fault fires once, so the second read in the same case succeeds without a reset.
        c.arm();
        DAVInstanceIDErrorSlot error;
        EXPECT_FALSE(keychain.itemForService("svc", "acct", &error));
        ASSERT_TRUE(error);
        // An EIO from the keychain file reaches the caller as errSecInteractionNotAllowed, while a
        // status from the keychain copy passes through as it is.
        EXPECT_TRUE(error->is("com.razoza.iid", c.status)) << error->description();
        // Read again, it is there, unchanged.
        const auto item = keychain.itemForService("svc", "acct", &error);
        ASSERT_TRUE(item);
        EXPECT_EQ(item->data, authBytes("stored"));
    }
}

} // namespace
