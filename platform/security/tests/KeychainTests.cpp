#include "platform/security/Keychain.hpp"

#include "platform/dispatch/Backend.hpp"
#include "platform/foundation/Console.hpp"
#include "platform/foundation/Digest.hpp"
#include "platform/foundation/Faults.hpp"
#include "platform/foundation/FileManager.hpp"
#include "platform/foundation/PropertyList.hpp"
#include "testing/TempAppHome.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>

namespace plat {
namespace {

Data bytes(std::string_view s) {
    return Data(s.begin(), s.end());
}

Dictionary password(const char* service, const char* account) {
    return Dictionary{
        {kSecClass, kSecClassGenericPassword}, {kSecAttrService, service}, {kSecAttrAccount, account}};
}

Dictionary with(Dictionary d, std::initializer_list<Dictionary::Entry> extra) {
    for (const auto& [k, v] : extra) {
        d.set(k, v);
    }
    return d;
}

// A permanent key item under the tag "pair", as a key-pair generation leaves one (without its key class).
const Dictionary kPairKeyItem{{kSecClass, kSecClassKey},
                              {kSecAttrApplicationTag, bytes("pair")},
                              {kSecAttrIsPermanent, true},
                              {kSecAttrLabel, "label"}};

class KeychainTest : public ::testing::Test {
protected:
    test::TempAppHome home;
};

TEST_F(KeychainTest, AddFindUpdateDeleteGenericPasswords) {
    ASSERT_EQ(SecItemAdd(
                  with(password("svc", "alice"), {{kSecValueData, bytes("one")},
                                                  {kSecAttrAccessible, kSecAttrAccessibleAfterFirstUnlock}})),
              errSecSuccess);
    ASSERT_EQ(SecItemAdd(with(password("svc", "bob"), {{kSecValueData, bytes("two")}})), errSecSuccess);
    EXPECT_EQ(SecItemAdd(with(password("svc", "alice"), {{kSecValueData, bytes("again")}})),
              errSecDuplicateItem);

    auto found = SecItemCopyMatching(with(password("svc", "alice"), {{kSecReturnData, true}}));
    ASSERT_EQ(found.status, errSecSuccess);
    EXPECT_EQ(found.result->asData(), bytes("one"));

    auto all = SecItemCopyMatching(Dictionary{{kSecClass, kSecClassGenericPassword},
                                              {kSecAttrService, "svc"},
                                              {kSecMatchLimit, kSecMatchLimitAll},
                                              {kSecReturnAttributes, true}});
    ASSERT_EQ(all.status, errSecSuccess);
    ASSERT_EQ(all.result->asArray().size(), 2u);
    const auto& first = all.result->asArray()[0].asDictionary();
    EXPECT_EQ(first.find(kSecAttrAccount)->asString(), "alice");
    EXPECT_TRUE(first.find(kSecAttrModificationDate)->isDate());
    EXPECT_FALSE(first.contains(kSecValueData));

    const double before = first.find(kSecAttrModificationDate)->asDate().timeIntervalSince1970();
    Virtual::advanceBy(5);
    ASSERT_EQ(SecItemUpdate(password("svc", "alice"), Dictionary{{kSecValueData, bytes("new")}}),
              errSecSuccess);
    found = SecItemCopyMatching(
        with(password("svc", "alice"), {{kSecReturnData, true}, {kSecReturnAttributes, true}}));
    EXPECT_EQ(found.result->asDictionary().find(kSecValueData)->asData(), bytes("new"));
    EXPECT_EQ(found.result->asDictionary().find(kSecAttrModificationDate)->asDate().timeIntervalSince1970(),
              before + 5);
    EXPECT_EQ(SecItemUpdate(password("svc", "bob"), Dictionary{{kSecAttrAccount, "alice"}}),
              errSecDuplicateItem);
    EXPECT_EQ(SecItemUpdate(password("svc", "carol"), Dictionary{{kSecValueData, bytes("x")}}),
              errSecItemNotFound);

    EXPECT_EQ(SecItemDelete(Dictionary{{kSecClass, kSecClassGenericPassword}, {kSecAttrService, "svc"}}),
              errSecSuccess);
    EXPECT_EQ(SecItemCopyMatching(password("svc", "alice")).status, errSecItemNotFound);
    EXPECT_EQ(SecItemDelete(password("svc", "alice")), errSecItemNotFound);
}

TEST_F(KeychainTest, RefusesBadInput) {
    EXPECT_EQ(SecItemAdd(Dictionary{{kSecAttrService, "svc"}}), errSecParam);
    EXPECT_EQ(SecItemAdd(Dictionary{{kSecClass, "nope"}}), errSecParam);
    EXPECT_EQ(SecItemAdd(with(password("s", "a"), {{kSecValueData, "not data"}})), errSecParam);
    EXPECT_EQ(SecItemAdd(with(password("s", "a"), {{kSecAttrGeneric, Value()}})), errSecParam);
    EXPECT_EQ(SecItemAdd(password("s", "a"), SecKey::generateRSA(1024)), errSecParam);
    EXPECT_EQ(SecItemCopyMatching(Dictionary{}).status, errSecParam);
    EXPECT_EQ(SecItemUpdate(password("s", "a"), Dictionary{{kSecClass, kSecClassKey}}), errSecParam);
    EXPECT_TRUE(sim::Keychain::items().empty());
}

TEST_F(KeychainTest, KeysComeBackAsReferences) {
    const auto priv = SecKey::generateRSA(1024);
    const auto pub = priv->copyPublicKey();
    const Data tag = bytes("com.example.keypair");
    const auto keyQuery = [&](const char* keyClass) {
        return Dictionary{{kSecClass, kSecClassKey},
                          {kSecAttrApplicationTag, tag},
                          {kSecAttrKeyType, kSecAttrKeyTypeRSA},
                          {kSecAttrKeyClass, keyClass}};
    };
    ASSERT_EQ(SecItemAdd(Dictionary{{kSecClass, kSecClassKey}, {kSecAttrApplicationTag, tag}}, priv),
              errSecSuccess);
    ASSERT_EQ(SecItemAdd(Dictionary{{kSecClass, kSecClassKey}, {kSecAttrApplicationTag, tag}}, pub),
              errSecSuccess);
    EXPECT_EQ(SecItemAdd(keyQuery(kSecAttrKeyClassPublic), pub), errSecDuplicateItem);

    auto found = SecItemCopyMatching(with(keyQuery(kSecAttrKeyClassPrivate), {{kSecReturnRef, true}}));
    ASSERT_EQ(found.status, errSecSuccess);
    ASSERT_EQ(found.refs.size(), 1u);
    ASSERT_TRUE(found.refs[0]);
    EXPECT_EQ(*found.refs[0], *priv);
    EXPECT_FALSE(found.result);

    // A tag given as text names the same bytes.
    found = SecItemCopyMatching(Dictionary{{kSecClass, kSecClassKey},
                                           {kSecAttrApplicationTag, "com.example.keypair"},
                                           {kSecAttrKeyClass, kSecAttrKeyClassPublic},
                                           {kSecReturnData, true}});
    ASSERT_EQ(found.status, errSecSuccess);
    EXPECT_EQ(found.result->asData(), *pub->copyExternalRepresentation());
}

TEST_F(KeychainTest, SurvivesReinstallIsPrivateAndAtomic) {
    ASSERT_EQ(SecItemAdd(with(password("svc", "a"), {{kSecValueData, bytes("secret")}})), errSecSuccess);
    struct stat st {};
    ASSERT_EQ(::stat(sim::Keychain::path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(sim::Keychain::path(), home.deviceFolder() + "/keychain.plist");

    // Deleting the app home is a reinstall; the keychain lives beside it.
    std::filesystem::remove_all(home.home());
    EXPECT_EQ(SecItemCopyMatching(password("svc", "a")).status, errSecSuccess);

    sim::Keychain::wipe();
    EXPECT_EQ(SecItemCopyMatching(password("svc", "a")).status, errSecItemNotFound);
}

// A file that does not parse is moved aside with its bytes intact, one line on standard error names it, and
// the keychain works again from empty instead of refusing every call for good.
TEST_F(KeychainTest, ADamagedFileIsSetAsideAndTheKeychainStartsEmpty) {
    const auto plistOf = [](const Value& root) {
        const auto data = PropertyListSerialization::data(root, PropertyListSerialization::Format::Binary);
        return std::string(data->begin(), data->end());
    };
    const struct {
        const char* name;
        std::string content;
        const char* reason;
    } cases[] = {
        {"not a property list", "garbage", "is not a property list"},
        {"a dictionary at the top", plistOf(Value(Dictionary{{"a", "b"}})), "does not hold a list of items"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim::Keychain::wipe();
        std::filesystem::remove(sim::Keychain::path() + ".damaged");
        ASSERT_EQ(SecItemAdd(password("svc", "a")), errSecSuccess);
        std::ofstream(sim::Keychain::path(), std::ios::trunc | std::ios::binary) << c.content;

        sim::ConsoleCapture console;
        sim::Console::clearCaptured();
        EXPECT_EQ(SecItemCopyMatching(password("svc", "a")).status, errSecItemNotFound);
        EXPECT_EQ(SecItemAdd(password("svc", "b")), errSecSuccess);
        EXPECT_EQ(SecItemCopyMatching(password("svc", "b")).status, errSecSuccess);
        EXPECT_EQ(console.err(), "keychain: " + sim::Keychain::path() + " " + c.reason + "; set aside as " +
                                     sim::Keychain::path() + ".damaged, starting empty\n");

        std::ifstream in(sim::Keychain::path() + ".damaged", std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.content);
    }
}

// One foreign element of the list costs only itself: the identity, the check-in and the tokens beside it
// stay. The foreign ones are kept in a file of their own, named in one line, and the keychain is written
// without them.
TEST_F(KeychainTest, ForeignItemsAreSetAsideAndTheSoundOnesKept) {
    const Value foreign[] = {
        Value("x"),
        Value(Dictionary{{kSecAttrService, "svc"}, {kSecAttrAccount, "no class"}}),
        Value(with(password("svc", "text"), {{kSecValueData, "not bytes"}})),
    };
    const Array list{Value(with(password("svc", "a"), {{kSecValueData, bytes("one")}})), foreign[0],
                     foreign[1], Value(with(password("svc", "b"), {{kSecValueData, bytes("two")}})),
                     foreign[2]};
    const auto written =
        PropertyListSerialization::data(Value(list), PropertyListSerialization::Format::Binary);
    std::ofstream(sim::Keychain::path(), std::ios::binary) << std::string(written->begin(), written->end());

    sim::ConsoleCapture console;
    sim::Console::clearCaptured();
    for (const auto& [account, data] : {std::pair{"a", "one"}, std::pair{"b", "two"}}) {
        const auto found = SecItemCopyMatching(with(password("svc", account), {{kSecReturnData, true}}));
        ASSERT_EQ(found.status, errSecSuccess) << account;
        EXPECT_EQ(found.result->asData(), bytes(data));
    }
    EXPECT_EQ(SecItemCopyMatching(password("svc", "text")).status, errSecItemNotFound);
    const std::string path = sim::Keychain::path();
    EXPECT_EQ(console.err(), "keychain: " + path +
                                 " item 2 of 5 is not a dictionary, item 3 of 5 has no class the " +
                                 "keychain holds, item 5 of 5 holds data that are not bytes; set aside as " +
                                 path + ".damaged, keeping the other 2\n");

    const auto kept = readData(path + ".damaged");
    ASSERT_TRUE(kept);
    const auto parsed = PropertyListSerialization::propertyList(std::span<const uint8_t>(*kept));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->value, Value(Array(std::begin(foreign), std::end(foreign))));
    struct stat st {};
    ASSERT_EQ(::stat((path + ".damaged").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The file now holds the sound items only: nothing more to set aside, and a change keeps both.
    ASSERT_EQ(SecItemAdd(password("svc", "c")), errSecSuccess);
    EXPECT_EQ(sim::Keychain::items().size(), 3u);
    EXPECT_EQ(console.err().find('\n'), console.err().size() - 1) << console.err();
}

// A key item whose data no longer load as a key (random bytes over it, or inside it) is as foreign as data that
// are no bytes: a query would find the item and hand back no key, and a new key under its tag would be refused
// as a duplicate for good. It is set aside with one line; its partner and the other items stay.
TEST_F(KeychainTest, AKeyItemWhoseDataLoadAsNoKeyIsSetAside) {
    const auto priv = SecKey::generateRSA(1024);
    const Data privateDer = *priv->copyExternalRepresentation();
    Data inside = privateDer;
    for (std::size_t i = 0; i < 8; ++i) {
        inside[privateDer.size() / 2 + i] ^= 0xa5;
    }
    const struct {
        const char* name;
        Data data;
    } cases[] = {{"random bytes in place of the key", Data(64, 0x37)},
                 {"bytes changed inside the key", inside},
                 {"no bytes at all", Data{}}};
    const auto key = [](const char* tag, const char* keyClass) {
        return Dictionary{{kSecClass, kSecClassKey},
                          {kSecAttrApplicationTag, bytes(tag)},
                          {kSecAttrKeyType, kSecAttrKeyTypeRSA},
                          {kSecAttrKeyClass, keyClass}};
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim::Keychain::wipe();
        std::filesystem::remove(sim::Keychain::path() + ".damaged");
        ASSERT_EQ(SecItemAdd(key("pair", kSecAttrKeyClassPrivate), priv), errSecSuccess);
        ASSERT_EQ(SecItemAdd(key("pair", kSecAttrKeyClassPublic), priv->copyPublicKey()), errSecSuccess);
        ASSERT_EQ(SecItemAdd(with(password("svc", "a"), {{kSecValueData, bytes("one")}})), errSecSuccess);
        // Another process (the damage) rewrites the file with the private key's data changed.
        Array list;
        for (auto item : sim::Keychain::items()) {
            if (item.find(kSecAttrKeyClass) && item.find(kSecAttrKeyClass)->stringValue() == kSecAttrKeyClassPrivate) {
                item.set(kSecValueData, c.data);
            }
            list.emplace_back(std::move(item));
        }
        const auto written = PropertyListSerialization::data(Value(list), PropertyListSerialization::Format::Binary);
        std::ofstream(sim::Keychain::path(), std::ios::binary | std::ios::trunc)
            << std::string(written->begin(), written->end());

        sim::ConsoleCapture console;
        sim::Console::clearCaptured();
        const auto privateRef =
            SecItemCopyMatching(with(key("pair", kSecAttrKeyClassPrivate), {{kSecReturnRef, true}}));
        EXPECT_EQ(privateRef.status, errSecItemNotFound);
        EXPECT_EQ(SecItemCopyMatching(with(key("pair", kSecAttrKeyClassPublic), {{kSecReturnRef, true}})).status,
                  errSecSuccess);
        EXPECT_EQ(SecItemCopyMatching(password("svc", "a")).status, errSecSuccess);
        EXPECT_EQ(console.err(), "keychain: " + sim::Keychain::path() + " item 1 of 3 is a key whose data load as " +
                                     "no key; set aside as " + sim::Keychain::path() + ".damaged, keeping the other 2\n");
        // A new private key under the tag is no duplicate now.
        EXPECT_EQ(SecItemAdd(key("pair", kSecAttrKeyClassPrivate), SecKey::generateRSA(1024)), errSecSuccess);
        EXPECT_EQ(console.err().find('\n'), console.err().size() - 1) << "said once";
    }
}

// What the file holds, read again as another process would (the bytes this process last wrote are otherwise
// taken from memory).
Array storedList() {
    const auto data = readData(sim::Keychain::path());
    const auto parsed = PropertyListSerialization::propertyList(std::span<const uint8_t>(*data));
    return parsed->value.asArray();
}

void writeList(const Array& list,
               PropertyListSerialization::Format format = PropertyListSerialization::Format::Binary) {
    const auto written = PropertyListSerialization::data(Value(list), format);
    sim::Keychain::wipe();
    std::ofstream(sim::Keychain::path(), std::ios::binary | std::ios::trunc)
        << std::string(written->begin(), written->end());
}

// On the device each item is sealed on its own: a byte changed inside one (a key's modulus, a password, an
// attribute) leaves that item unreadable and the others as they were. A key whose modulus changed still loads,
// as another key, and would give another identity without a word: it is set aside with one line instead.
TEST_F(KeychainTest, AnItemChangedInTheFileIsSetAsideAndTheOthersStay) {
    const auto priv = SecKey::generateRSA(1024);
    const Dictionary& keyItem = kPairKeyItem;
    ASSERT_EQ(SecItemAdd(with(keyItem, {{kSecAttrKeyClass, kSecAttrKeyClassPrivate}}), priv), errSecSuccess);
    ASSERT_EQ(SecItemAdd(with(keyItem, {{kSecAttrKeyClass, kSecAttrKeyClassPublic}}), priv->copyPublicKey()),
              errSecSuccess);
    ASSERT_EQ(SecItemAdd(with(password("svc", "a"), {{kSecValueData, bytes("12345|67890")}})), errSecSuccess);
    const Array sound = storedList();
    ASSERT_EQ(sound.size(), 3u);

    // Read back by another process as written: nothing is set aside, dates and all.
    {
        sim::ConsoleCapture console;
        sim::Console::clearCaptured();
        writeList(sound);
        EXPECT_EQ(sim::Keychain::items().size(), 3u);
        EXPECT_EQ(console.err(), "");
    }

    const auto changedData = [](Dictionary item, std::size_t at) {
        Data data = item.find(kSecValueData)->asData();
        data[at] ^= 0x10;
        item.set(kSecValueData, Value(std::move(data)));
        return item;
    };
    const struct {
        const char* name;
        std::size_t index;
        std::function<Dictionary(Dictionary)> change;
    } cases[] = {
        {"a byte inside the public key's modulus", 1, [&](Dictionary item) { return changedData(item, 40); }},
        {"a digit of the password", 2, [&](Dictionary item) { return changedData(item, 3); }},
        {"the account", 2, [](Dictionary item) { item.set(kSecAttrAccount, "b"); return item; }},
        {"the modification date", 0,
         [](Dictionary item) { item.set(kSecAttrModificationDate, Value(Date(-1e9))); return item; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Array list = sound;
        list[c.index] = Value(c.change(list[c.index].asDictionary()));
        writeList(list);
        std::filesystem::remove(sim::Keychain::path() + ".damaged");

        sim::ConsoleCapture console;
        sim::Console::clearCaptured();
        EXPECT_EQ(sim::Keychain::items().size(), 2u);
        EXPECT_EQ(console.err(), "keychain: " + sim::Keychain::path() + " item " + std::to_string(c.index + 1) +
                                     " of 3 no longer matches what was stored; set aside as " +
                                     sim::Keychain::path() + ".damaged, keeping the other 2\n");
        EXPECT_EQ(storedList().size(), 2u) << "written again without it";
    }
}

// A property-list tool may rewrite the file (keys sorted or in another order, XML for binary, dates to the
// second) without changing a value: every item stays, without a line.
TEST_F(KeychainTest, AFileRewrittenByAPropertyListToolKeepsEveryItem) {
    const auto priv = SecKey::generateRSA(1024);
    const Dictionary& keyItem = kPairKeyItem;
    ASSERT_EQ(SecItemAdd(with(keyItem, {{kSecAttrKeyClass, kSecAttrKeyClassPrivate}}), priv), errSecSuccess);
    ASSERT_EQ(SecItemAdd(
                  with(password("svc", "a"), {{kSecValueData, bytes("12345|67890")},
                                              {kSecAttrGeneric, "com.razoza.iid"},
                                              {kSecAttrAccessible, kSecAttrAccessibleAlwaysThisDeviceOnly}})),
              errSecSuccess);
    const Array sound = storedList();
    ASSERT_EQ(sound.size(), 2u);

    const auto eachItem = [&sound](const std::function<Dictionary(const Dictionary&)>& change) {
        Array list;
        for (const auto& item : sound) {
            list.emplace_back(change(item.asDictionary()));
        }
        return list;
    };
    const auto reordered = [](const Dictionary& item, bool sorted) {
        std::vector<Dictionary::Entry> entries(item.begin(), item.end());
        if (sorted) {
            std::sort(entries.begin(), entries.end(),
                      [](const auto& a, const auto& b) { return a.first < b.first; });
        } else {
            std::reverse(entries.begin(), entries.end());
        }
        Dictionary out;
        for (auto& [key, value] : entries) {
            out.set(key, std::move(value));
        }
        return out;
    };
    const struct {
        const char* name;
        Array list;
        PropertyListSerialization::Format format;
    } cases[] = {
        {"keys sorted", eachItem([&](const Dictionary& item) { return reordered(item, true); }),
         PropertyListSerialization::Format::Binary},
        {"keys reversed", eachItem([&](const Dictionary& item) { return reordered(item, false); }),
         PropertyListSerialization::Format::Binary},
        {"as XML", sound, PropertyListSerialization::Format::XML},
        {"keys sorted, as XML", eachItem([&](const Dictionary& item) { return reordered(item, true); }),
         PropertyListSerialization::Format::XML},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeList(c.list, c.format);
        sim::ConsoleCapture console;
        sim::Console::clearCaptured();
        EXPECT_EQ(sim::Keychain::items().size(), 2u);
        const auto found = SecItemCopyMatching(with(password("svc", "a"), {{kSecReturnData, true}}));
        ASSERT_EQ(found.status, errSecSuccess);
        EXPECT_EQ(found.result->asData(), bytes("12345|67890"));
        EXPECT_EQ(SecItemCopyMatching(with(keyItem, {{kSecReturnRef, true}})).refs.size(), 1u);
        EXPECT_EQ(console.err(), "");
        EXPECT_FALSE(std::filesystem::exists(sim::Keychain::path() + ".damaged"));
    }
}

// A keychain written before the seal covered a form no rewrite changes (each item's binary property list, in
// the file's key order) is taken whole on upgrade, and sealed the new way at once.
TEST_F(KeychainTest, ItemsSealedTheEarlierWayAreTakenAndSealedAnew) {
    ASSERT_EQ(SecItemAdd(with(password("svc", "a"), {{kSecValueData, bytes("one")}})), errSecSuccess);
    ASSERT_EQ(SecItemAdd(with(password("svc", "b"), {{kSecValueData, bytes("two")}})), errSecSuccess);
    Array earlier;
    for (const auto& element : storedList()) {
        Dictionary item = element.asDictionary();
        item.erase("sha2");
        const auto form =
            PropertyListSerialization::data(Value(item), PropertyListSerialization::Format::Binary);
        item.set("sha2", Value(Digest::sha256(std::span<const uint8_t>(*form))));
        earlier.emplace_back(std::move(item));
    }
    writeList(earlier);
    {
        sim::ConsoleCapture console;
        sim::Console::clearCaptured();
        EXPECT_EQ(sim::Keychain::items().size(), 2u);
        EXPECT_EQ(console.err(), "");
    }
    // Sealed anew: a tool's reordering no longer costs the items that were sealed the earlier way.
    Array sorted;
    for (const auto& element : storedList()) {
        Dictionary item;
        std::vector<Dictionary::Entry> entries(element.asDictionary().begin(), element.asDictionary().end());
        std::sort(entries.begin(), entries.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        for (auto& [key, value] : entries) {
            item.set(key, std::move(value));
        }
        sorted.emplace_back(std::move(item));
    }
    writeList(sorted, PropertyListSerialization::Format::XML);
    sim::ConsoleCapture console;
    sim::Console::clearCaptured();
    EXPECT_EQ(sim::Keychain::items().size(), 2u);
    EXPECT_EQ(console.err(), "");
}

// What a read would set aside is refused when it is written: stored, it would cost itself (a key whose data
// load as no key) or every item (a file past what a read takes) at the next read.
TEST_F(KeychainTest, WhatAReadWouldSetAsideIsRefusedOnTheWayIn) {
    const auto priv = SecKey::generateRSA(1024);
    const Dictionary privateKey = with(
        kPairKeyItem, {{kSecAttrKeyClass, kSecAttrKeyClassPrivate}, {kSecAttrKeyType, kSecAttrKeyTypeRSA}});
    ASSERT_EQ(SecItemAdd(privateKey, priv), errSecSuccess);
    ASSERT_EQ(SecItemAdd(with(password("svc", "a"), {{kSecValueData, bytes("one")}})), errSecSuccess);
    const auto before = readData(sim::Keychain::path());

    const struct {
        const char* name;
        std::function<OSStatus()> write;
    } cases[] = {
        {"a key of random bytes",
         [] {
             return SecItemAdd(with(kPairKeyItem, {{kSecAttrKeyClass, kSecAttrKeyClassPublic},
                                                   {kSecValueData, Data(64, 0x37)}}));
         }},
        {"a key of no bytes",
         [] {
             return SecItemAdd(
                 with(kPairKeyItem, {{kSecAttrKeyClass, kSecAttrKeyClassPublic}, {kSecValueData, Data{}}}));
         }},
        {"a key's data changed to random bytes",
         [&] {
             return SecItemUpdate(privateKey, Dictionary{{kSecValueData, Data(64, 0x37)}});
         }},
        {"a password past what a read of the file takes",
         [] {
             return SecItemAdd(
                 with(password("svc", "big"),
                      {{kSecValueData, Data(PropertyListSerialization::kMaxInputBytes, 0x61)}}));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim::ConsoleCapture console;
        sim::Console::clearCaptured();
        EXPECT_EQ(c.write(), errSecParam);
        EXPECT_TRUE(*readData(sim::Keychain::path()) == *before) << "the file is as it was";
        EXPECT_EQ(sim::Keychain::items().size(), 2u);
        EXPECT_EQ(SecItemCopyMatching(with(kPairKeyItem, {{kSecReturnRef, true}})).refs.size(), 1u);
        EXPECT_EQ(console.err(), "");
    }
}

// A keychain file that cannot be opened or read right now (no descriptor left, no access, an I/O error) is no
// damage: the call fails this time, the file stays as it is, and the next call finds every item.
TEST_F(KeychainTest, AFileThatCannotBeReadNowIsKept) {
    ASSERT_EQ(SecItemAdd(with(password("svc", "a"), {{kSecValueData, bytes("one")}})), errSecSuccess);
    const auto before = readData(sim::Keychain::path());
    ASSERT_TRUE(before);
    for (const char* op : {"file.open", "file.read"}) {
        for (const int error : {EMFILE, EACCES, EIO}) {
            SCOPED_TRACE(std::string(op) + " " + std::to_string(error));
            sim::ConsoleCapture console;
            sim::Console::clearCaptured();
            sim::Faults::fail(op, "*keychain.plist", error, sim::Faults::kAlways);
            EXPECT_EQ(SecItemCopyMatching(password("svc", "a")).status, errSecInteractionNotAllowed);
            EXPECT_EQ(SecItemAdd(password("svc", "b")), errSecInteractionNotAllowed)
                << "nothing written over it";
            sim::Faults::reset();
            EXPECT_TRUE(*readData(sim::Keychain::path()) == *before) << "the file is as it was";
            EXPECT_EQ(SecItemCopyMatching(password("svc", "a")).status, errSecSuccess);
            EXPECT_EQ(console.err(), "");
            EXPECT_FALSE(std::filesystem::exists(sim::Keychain::path() + ".damaged"));
        }
    }
}

// A file past what the property-list reader takes can never be read as the keychain: set aside with one line,
// as other damage is, rather than failing every call launch after launch without a word.
TEST_F(KeychainTest, AFileTooLargeToReadIsSetAsideWithALine) {
    ASSERT_EQ(SecItemAdd(password("svc", "a")), errSecSuccess);
    std::filesystem::resize_file(sim::Keychain::path(), PropertyListSerialization::kMaxInputBytes + 1);

    sim::ConsoleCapture console;
    sim::Console::clearCaptured();
    EXPECT_EQ(SecItemCopyMatching(password("svc", "a")).status, errSecItemNotFound);
    EXPECT_EQ(SecItemAdd(password("svc", "b")), errSecSuccess);
    EXPECT_EQ(SecItemCopyMatching(password("svc", "b")).status, errSecSuccess);
    EXPECT_EQ(console.err(), "keychain: " + sim::Keychain::path() + " is " +
                                 std::to_string(PropertyListSerialization::kMaxInputBytes + 1) + " bytes, more than the " +
                                 std::to_string(PropertyListSerialization::kMaxInputBytes) + " it can hold; set aside as " +
                                 sim::Keychain::path() + ".damaged, starting empty\n");
    EXPECT_EQ(std::filesystem::file_size(sim::Keychain::path() + ".damaged"),
              PropertyListSerialization::kMaxInputBytes + 1);
}

// A folder, a link or a pipe where the file belongs can never be read nor replaced by a rename: it is set
// aside with one line and the keychain starts again, instead of refusing every call (or, for a pipe or a link
// to a device, blocking or reading without end).
TEST_F(KeychainTest, SomethingOtherThanAFileWhereTheKeychainBelongsIsSetAside) {
    const std::string path = sim::Keychain::path();
    const struct {
        const char* name;
        std::function<void()> make;
        const char* reason;
        std::filesystem::file_type kept;
    } cases[] = {
        {"a folder",
         [&] {
             std::filesystem::create_directories(path + "/inner");
             std::ofstream(path + "/inner/file") << "x";
         },
         "is a folder, not a file", std::filesystem::file_type::directory},
        {"a link to an endless device", [&] { std::filesystem::create_symlink("/dev/zero", path); },
         "is a symbolic link, not a file", std::filesystem::file_type::symlink},
        {"a named pipe", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
         "is a pipe, socket or device, not a file", std::filesystem::file_type::fifo},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(path);
        std::filesystem::remove_all(path + ".damaged");
        c.make();

        sim::ConsoleCapture console;
        sim::Console::clearCaptured();
        EXPECT_EQ(SecItemCopyMatching(password("svc", "a")).status, errSecItemNotFound);
        ASSERT_EQ(SecItemAdd(with(password("svc", "a"), {{kSecValueData, bytes("one")}})), errSecSuccess);
        EXPECT_EQ(SecItemCopyMatching(password("svc", "a")).status, errSecSuccess);
        EXPECT_EQ(console.err(), "keychain: " + path + " " + c.reason + "; set aside as " + path +
                                     ".damaged, starting empty\n");
        EXPECT_EQ(std::filesystem::symlink_status(path + ".damaged").type(), c.kept);
        EXPECT_EQ(std::filesystem::symlink_status(path).type(), std::filesystem::file_type::regular);
    }
}

// A second damaged file does not replace the first one set aside.
TEST_F(KeychainTest, EachDamagedFileKeepsItsOwnName) {
    for (const char* content : {"first", "second"}) {
        std::ofstream(sim::Keychain::path(), std::ios::trunc) << content;
        sim::ConsoleCapture quiet;
        EXPECT_EQ(SecItemCopyMatching(password("svc", "a")).status, errSecItemNotFound);
    }
    std::ifstream first(sim::Keychain::path() + ".damaged");
    std::ifstream second(sim::Keychain::path() + ".damaged-2");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(first), {}), "first");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(second), {}), "second");
}

// Another process (an extension) may write the file between two calls of this one, even within one tick of
// the file clock and at the same size: what a call reads is always the file's present content.
TEST_F(KeychainTest, ReadsSeeWhatAnotherWriterLeftInTheFile) {
    ASSERT_EQ(SecItemAdd(with(password("svc", "a"), {{kSecValueData, bytes("one")}})), errSecSuccess);
    std::ifstream first(sim::Keychain::path(), std::ios::binary);
    const std::string withOne(std::istreambuf_iterator<char>(first), {});

    ASSERT_EQ(SecItemUpdate(password("svc", "a"), Dictionary{{kSecValueData, bytes("two")}}), errSecSuccess);
    auto read = [] {
        const auto found = SecItemCopyMatching(with(password("svc", "a"), {{kSecReturnData, true}}));
        return found.result ? std::string(found.result->asData().begin(), found.result->asData().end()) : "";
    };
    EXPECT_EQ(read(), "two");

    std::ofstream(sim::Keychain::path(), std::ios::binary | std::ios::trunc) << withOne;
    EXPECT_EQ(read(), "one");
    // A change of this process starts from the file as it now is.
    ASSERT_EQ(SecItemAdd(password("svc", "b")), errSecSuccess);
    EXPECT_EQ(read(), "one");
    EXPECT_EQ(sim::Keychain::items().size(), 2u);
}

TEST_F(KeychainTest, FaultsFailEachOperationWithTheGivenStatus) {
    ASSERT_EQ(SecItemAdd(password("svc", "a")), errSecSuccess);
    const std::pair<const char*, std::function<OSStatus()>> ops[] = {
        {"keychain.add", [] { return SecItemAdd(password("svc", "b")); }},
        {"keychain.copy", [] { return SecItemCopyMatching(password("svc", "a")).status; }},
        {"keychain.update",
         [] {
             return SecItemUpdate(password("svc", "a"), Dictionary{{kSecAttrGeneric, 1}});
         }},
        {"keychain.delete", [] { return SecItemDelete(password("svc", "a")); }},
    };
    for (const auto& [op, call] : ops) {
        sim::Faults::fail(op, "svc", errSecMissingEntitlement);
        EXPECT_EQ(call(), errSecMissingEntitlement) << op;
    }
    EXPECT_EQ(sim::Keychain::items().size(), 1u);
    EXPECT_EQ(SecItemDelete(password("svc", "a")), errSecSuccess);
}

} // namespace
} // namespace plat
