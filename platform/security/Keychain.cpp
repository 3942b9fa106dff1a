#include "platform/security/Keychain.hpp"

#include "platform/foundation/AppHome.hpp"
#include "platform/foundation/Console.hpp"
#include "platform/foundation/DamagedFile.hpp"
#include "platform/foundation/Date.hpp"
#include "platform/foundation/Digest.hpp"
#include "platform/foundation/Faults.hpp"
#include "platform/foundation/FileManager.hpp"
#include "platform/foundation/NeverDestroyed.hpp"
#include "platform/foundation/PropertyList.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>

namespace plat {
namespace {

using Items = std::vector<Dictionary>;

// Serialises the read-modify-write of the keychain file within this process; flock does the same
// between the app and its extensions.
std::mutex& keychainMutex() {
    static NeverDestroyed<std::mutex> mutex;
    return *mutex;
}

class FileLock {
public:
    explicit FileLock(const std::string& path)
        : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
        if (fd_ >= 0) {
            ::flock(fd_, LOCK_EX);
        }
    }
    ~FileLock() {
        if (fd_ >= 0) {
            ::flock(fd_, LOCK_UN);
            ::close(fd_);
        }
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    int fd_;
};

std::string keychainPath() {
    return AppHome::deviceFolder() + "/keychain.plist";
}

// Holds the keychain for one read or read-modify-write, against this process and the others.
class KeychainLock {
public:
    KeychainLock() = default;
    KeychainLock(const KeychainLock&) = delete;
    KeychainLock& operator=(const KeychainLock&) = delete;

private:
    std::lock_guard<std::mutex> lock_{keychainMutex()};
    FileLock file_{keychainPath() + ".lock"};
};

// The last file content this process read or wrote, with its parsed items. Turning the property list into
// values is most of a lookup's cost, and the file changes far less often than it is read; comparing the
// bytes (rather than a modification time) also sees a write of another process within one clock tick.
// Guarded by the keychain mutex, which every caller holds.
struct ParsedKeychain {
    std::vector<uint8_t> bytes;
    std::shared_ptr<const Items> items;
};

ParsedKeychain& parsedKeychain() {
    static NeverDestroyed<ParsedKeychain> parsed;
    return *parsed;
}

std::shared_ptr<const Items> noItems() {
    return std::make_shared<const Items>();
}

// A file that cannot be read is reported (nullptr): it may be readable again later. One that reads but does
// not parse as a list of items never will be; it is set aside (one line on standard error names it) and the
// keychain starts empty, rather than refusing every call from now on.
std::shared_ptr<const Items> startAfresh(const char* reason) {
    if (!setAsideDamagedFileReporting("keychain", keychainPath(), reason)) {
        return nullptr;
    }
    parsedKeychain() = {};
    return noItems();
}

OSStatus save(Items items);
std::shared_ptr<SecKey> keyOf(const Dictionary& item);

// On the device every item is sealed on its own, so an item with a byte changed anywhere no longer opens and
// the others stay readable. Here each item carries, in the file only, the SHA-256 of its other attributes and
// data under this key; an item stored before that has none and is taken as it is.
constexpr const char* kItemDigestKey = "sha2";

// What the seal covers: every value of the item, in a form that a rewrite of the file by a property-list tool
// leaves alone. Dictionary keys in byte order (a tool may sort them, or keep them in another order), dates to
// the whole second (the XML form holds no fraction), and each value tagged with its kind and, where it has
// one, its length, so that no two different items share a form.
void appendCanonical(std::string& out, const Value& value) {
    const auto counted = [&out](char tag, std::string_view bytes) {
        out += tag;
        out += std::to_string(bytes.size());
        out += ':';
        out += bytes;
    };
    switch (value.kind()) {
    case Value::Kind::Null:
    case Value::Kind::Object:
        out += 'n';
        return;
    case Value::Kind::Bool:
        out += value.asBool() ? "b1" : "b0";
        return;
    case Value::Kind::Int:
        out += 'i' + std::to_string(value.asInt64()) + ';';
        return;
    case Value::Kind::UInt:
        out += 'u' + std::to_string(value.asUInt64()) + ';';
        return;
    case Value::Kind::Double: {
        char text[32];
        std::snprintf(text, sizeof text, "r%.17g;", value.asDouble());
        out += text;
        return;
    }
    case Value::Kind::String:
        counted('s', value.asString());
        return;
    case Value::Kind::Data: {
        const Data& data = value.asData();
        counted('d', std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
        return;
    }
    case Value::Kind::Date: {
        const double seconds = std::floor(value.asDate().timeIntervalSince1970());
        out += 't' + std::to_string(static_cast<long long>(std::clamp(seconds, -9.2e18, 9.2e18))) + ';';
        return;
    }
    case Value::Kind::Array:
        out += 'a' + std::to_string(value.asArray().size()) + ':';
        for (const Value& element : value.asArray()) {
            appendCanonical(out, element);
        }
        return;
    case Value::Kind::Dictionary: {
        std::vector<const Dictionary::Entry*> entries;
        for (const auto& entry : value.asDictionary()) {
            entries.push_back(&entry);
        }
        std::sort(entries.begin(), entries.end(),
                  [](const auto* a, const auto* b) { return a->first < b->first; });
        out += 'D' + std::to_string(entries.size()) + ':';
        for (const auto* entry : entries) {
            counted('s', entry->first);
            appendCanonical(out, entry->second);
        }
        return;
    }
    }
}

Data canonicalDigest(const Dictionary& item) {
    std::string form;
    appendCanonical(form, Value(item));
    return Digest::sha256(std::string_view(form));
}

// The seal files written before it covered the item's binary property list, keys in the file's order. Still
// taken, so that an upgrade loses none of them; the next write seals every item anew.
std::optional<Data> legacyDigest(const Dictionary& item) {
    const auto bytes = PropertyListSerialization::data(Value(item), PropertyListSerialization::Format::Binary);
    if (!bytes) {
        return std::nullopt;
    }
    return Digest::sha256(std::span<const uint8_t>(*bytes));
}

// The digest of the item as a later read of the file sees it: the file keeps dates to the microsecond.
std::optional<Data> sealOf(const Dictionary& item) {
    const auto bytes = PropertyListSerialization::data(Value(item), PropertyListSerialization::Format::Binary);
    if (!bytes) {
        return std::nullopt;
    }
    const auto stored = PropertyListSerialization::dictionary(std::span<const uint8_t>(*bytes));
    return stored ? std::optional<Data>(canonicalDigest(*stored)) : std::nullopt;
}

enum class Seal { sound, earlier, broken };

// Takes the digest off the item and tells whether it matches what it seals, and in which form. An item
// without one is taken as it is.
Seal unsealed(Dictionary& item) {
    const Value* sealed = item.find(kItemDigestKey);
    if (!sealed) {
        return Seal::sound;
    }
    const Value stored = *sealed;
    item.erase(kItemDigestKey);
    if (!stored.isData()) {
        return Seal::broken;
    }
    if (canonicalDigest(item) == stored.asData()) {
        return Seal::sound;
    }
    return legacyDigest(item) == stored.asData() ? Seal::earlier : Seal::broken;
}

// An element the keychain could never have stored: not a dictionary, or one without a class the keychain
// holds, or whose data is no bytes (a query for it would hand callers something else than data), or a key
// whose data load as no key (a query for its reference would find the item and hand back no key, and the
// item would refuse a new key under its tag for good).
const char* foreignItem(const Value& element) {
    if (!element.isDictionary()) {
        return "is not a dictionary";
    }
    const Dictionary& item = element.asDictionary();
    const Value* itemClass = item.find(kSecClass);
    if (!itemClass || !itemClass->isString() ||
        (itemClass->asString() != kSecClassGenericPassword && itemClass->asString() != kSecClassKey)) {
        return "has no class the keychain holds";
    }
    if (const Value* data = item.find(kSecValueData); data && !data->isData()) {
        return "holds data that are not bytes";
    }
    if (itemClass->asString() == kSecClassKey && item.contains(kSecValueData) && !keyOf(item)) {
        return "is a key whose data load as no key";
    }
    return nullptr;
}

// One foreign element costs only itself: the sound items stay, the foreign ones are kept in a file of their
// own beside the keychain (one line names them), and the keychain is written again without them.
void setAsideForeignItems(const Array& foreign, const std::string& described, std::size_t kept) {
    std::string line = "keychain: " + keychainPath() + " " + described;
    const auto bytes =
        PropertyListSerialization::data(Value(foreign), PropertyListSerialization::Format::Binary);
    const auto part = bytes ? keepDamagedPart(keychainPath(), *bytes) : Result<std::string>(bytes.error());
    if (part) {
        line += "; set aside as " + *part;
    } else {
        line += "; could not set it aside (" + part.error().description() + ")";
    }
    line += ", keeping the other " + std::to_string(kept);
    std::replace(line.begin(), line.end(), '\n', ' ');
    printStandardError(line);
}

std::shared_ptr<const Items> load() {
    // Whatever stands where the file belongs and is no file (a folder, a link, a pipe) can never be read or
    // replaced: out of the way with it, or the keychain would refuse every call for good.
    if (setAsideUnlessFile("keychain", keychainPath())) {
        parsedKeychain() = {};
        return noItems();
    }
    // Past what the property-list reader takes it can never be read as a list of items either; out of the way
    // with it too, or no identity would be kept launch after launch. A file that fails to open or read is
    // another matter: it may read again later.
    if (setAsideIfLargerThan("keychain", keychainPath(), PropertyListSerialization::kMaxInputBytes)) {
        parsedKeychain() = {};
        return stateFileKind(keychainPath()) == StateFileKind::missing ? noItems() : nullptr;
    }
    const auto data = readData(keychainPath());
    if (!data) {
        if (data.error().code == NSFileReadNoSuchFileError) {
            return noItems();
        }
        return nullptr;
    }
    if (data->empty()) {
        return noItems();
    }
    ParsedKeychain& cache = parsedKeychain();
    if (cache.items && cache.bytes == *data) {
        return cache.items;
    }
    const auto parsed = PropertyListSerialization::propertyList(std::span<const uint8_t>(*data));
    if (!parsed) {
        return startAfresh("is not a property list");
    }
    if (!parsed->value.isArray()) {
        return startAfresh("does not hold a list of items");
    }
    const Array& elements = parsed->value.asArray();
    auto items = std::make_shared<Items>();
    Array foreign;
    std::string described;
    bool sealedEarlier = false;
    for (std::size_t i = 0; i < elements.size(); ++i) {
        Dictionary item;
        const char* why = nullptr;
        if (elements[i].isDictionary()) {
            item = elements[i].asDictionary();
            const Seal seal = unsealed(item);
            sealedEarlier = sealedEarlier || seal == Seal::earlier;
            if (seal == Seal::broken) {
                why = "no longer matches what was stored";
            }
        }
        if (!why) {
            why = foreignItem(elements[i].isDictionary() ? Value(item) : elements[i]);
        }
        if (why) {
            described += (foreign.empty() ? "item " : ", item ") + std::to_string(i + 1) + " of " +
                         std::to_string(elements.size()) + " " + why;
            foreign.push_back(elements[i]);
        } else {
            items->push_back(std::move(item));
        }
    }
    if (!foreign.empty()) {
        setAsideForeignItems(foreign, described, items->size());
    }
    // Written without the foreign items, or sealed anew, at once: a seal of the earlier form would not
    // survive a tool's rewrite of the file. Should that fail, the cache below still keeps this process from
    // setting the same items aside again on every call.
    if ((!foreign.empty() || sealedEarlier) && save(*items) == errSecSuccess) {
        return parsedKeychain().items;
    }
    cache.bytes = *data;
    cache.items = items;
    return items;
}

OSStatus save(Items items) {
    Array list;
    for (const auto& item : items) {
        Dictionary sealed = item;
        if (auto digest = sealOf(item)) {
            sealed.set(kItemDigestKey, Value(std::move(*digest)));
        }
        list.emplace_back(std::move(sealed));
    }
    const auto bytes =
        PropertyListSerialization::data(Value(std::move(list)), PropertyListSerialization::Format::Binary);
    // A file past what a read takes would be set aside whole, every item with it: the change that would make
    // it so is refused instead.
    if (!bytes || bytes->size() > PropertyListSerialization::kMaxInputBytes) {
        return errSecParam;
    }
    (void)FileManager::defaultManager().createDirectory(AppHome::deviceFolder(), true,
                                                        Dictionary{{NSFilePosixPermissions, Value(0700)}});
    const auto written = writeData(keychainPath(), *bytes, WriteOptions().setAtomic().setPermissions(0600));
    if (!written) {
        return errSecIO;
    }
    ParsedKeychain& cache = parsedKeychain();
    cache.bytes.assign(bytes->begin(), bytes->end());
    cache.items = std::make_shared<const Items>(std::move(items));
    return errSecSuccess;
}

bool isControlKey(std::string_view key) {
    return key == kSecClass || key == kSecValueData || key == kSecValueRef || key.starts_with("m_") ||
           key.starts_with("r_") || key.starts_with("u_");
}

std::string bytesOf(const Value& v) {
    if (v.isString()) {
        return v.asString();
    }
    if (v.isData()) {
        return std::string(v.asData().begin(), v.asData().end());
    }
    return {};
}

// Tags and other byte strings may be given as text or as data; both name the same bytes.
bool sameValue(const Value& a, const Value& b) {
    if ((a.isString() && b.isData()) || (a.isData() && b.isString())) {
        return bytesOf(a) == bytesOf(b);
    }
    return a == b;
}

std::string classOf(const Dictionary& d) {
    const Value* c = d.find(kSecClass);
    return c && c->isString() ? c->asString() : std::string();
}

bool supportedClass(const std::string& c) {
    return c == kSecClassGenericPassword || c == kSecClassKey;
}

bool matches(const Dictionary& item, const Dictionary& query) {
    if (classOf(item) != classOf(query)) {
        return false;
    }
    for (const auto& [key, value] : query) {
        if (isControlKey(key)) {
            continue;
        }
        const Value* stored = item.find(key);
        if (!stored || !sameValue(*stored, value)) {
            return false;
        }
    }
    return true;
}

// An absent attribute and an empty one name the same item.
std::string primaryPart(const Dictionary& item, const char* key) {
    const Value* v = item.find(key);
    if (!v) {
        return {};
    }
    if (v->isString() || v->isData()) {
        return bytesOf(*v);
    }
    return v->description();
}

bool samePrimaryKey(const Dictionary& a, const Dictionary& b) {
    if (classOf(a) != classOf(b)) {
        return false;
    }
    const auto keys =
        classOf(a) == kSecClassKey
            ? std::vector<const char*>{kSecAttrApplicationTag, kSecAttrKeyType, kSecAttrKeyClass}
            : std::vector<const char*>{kSecAttrService, kSecAttrAccount, kSecAttrAccessGroup};
    for (const char* key : keys) {
        if (primaryPart(a, key) != primaryPart(b, key)) {
            return false;
        }
    }
    return true;
}

bool storable(const Value& v) {
    return !v.isNull() && !v.isObject();
}

// The subject of a keychain fault: the application tag of a key item, the service of a password, so a test
// can fail one item family alone.
std::optional<int> fault(std::string_view op, const Dictionary& d) {
    if (classOf(d) == kSecClassKey) {
        const Value* tag = d.find(kSecAttrApplicationTag);
        return sim::Faults::check(op, tag ? bytesOf(*tag) : std::string());
    }
    const Value* service = d.find(kSecAttrService);
    return sim::Faults::check(op, service && service->isString() ? service->asString() : std::string());
}

std::shared_ptr<SecKey> keyOf(const Dictionary& item) {
    const Value* data = item.find(kSecValueData);
    if (!data || !data->isData()) {
        return nullptr;
    }
    const SecKeyType type = primaryPart(item, kSecAttrKeyType) == kSecAttrKeyTypeECSECPrimeRandom
                                ? SecKeyType::ec
                                : SecKeyType::rsa;
    const SecKeyClass keyClass = primaryPart(item, kSecAttrKeyClass) == kSecAttrKeyClassPrivate
                                     ? SecKeyClass::privateKey
                                     : SecKeyClass::publicKey;
    return SecKey::createWithData(data->asData(), type, keyClass);
}

bool asks(const Dictionary& query, const char* key) {
    const Value* v = query.find(key);
    return v && v->boolValue();
}

} // namespace

SecItemResult SecItemCopyMatching(const Dictionary& query) {
    if (!supportedClass(classOf(query))) {
        return {errSecParam, std::nullopt, {}};
    }
    if (const auto status = fault("keychain.copy", query)) {
        return {static_cast<OSStatus>(*status), std::nullopt, {}};
    }
    KeychainLock held;
    const auto items = load();
    if (!items) {
        return {errSecInteractionNotAllowed, std::nullopt, {}};
    }
    const Value* limit = query.find(kSecMatchLimit);
    const bool all = limit && limit->isString() && limit->asString() == kSecMatchLimitAll;
    const bool wantData = asks(query, kSecReturnData);
    const bool wantAttributes = asks(query, kSecReturnAttributes);
    const bool wantRef = asks(query, kSecReturnRef);

    SecItemResult out;
    Array results;
    std::size_t matched = 0;
    for (const auto& item : *items) {
        if (!matches(item, query)) {
            continue;
        }
        ++matched;
        if (wantRef && classOf(item) == kSecClassKey) {
            out.refs.push_back(keyOf(item));
        }
        if (wantAttributes) {
            Dictionary attributes;
            for (const auto& [key, value] : item) {
                if (key != kSecValueData || wantData) {
                    attributes.set(key, value);
                }
            }
            results.emplace_back(std::move(attributes));
        } else if (wantData) {
            const Value* data = item.find(kSecValueData);
            results.push_back(data ? *data : Value(Data{}));
        }
        if (!all) {
            break;
        }
    }
    if (matched == 0) {
        return {errSecItemNotFound, std::nullopt, {}};
    }
    if (!results.empty()) {
        out.result = all ? Value(std::move(results)) : results.front();
    }
    return out;
}

OSStatus SecItemAdd(const Dictionary& attributes, const std::shared_ptr<SecKey>& valueRef) {
    const std::string itemClass = classOf(attributes);
    if (!supportedClass(itemClass)) {
        return errSecParam;
    }
    Dictionary item;
    for (const auto& [key, value] : attributes) {
        if (key.starts_with("m_") || key.starts_with("r_") || key.starts_with("u_") || key == kSecValueRef) {
            continue;
        }
        if (!storable(value) || (key == kSecValueData && !value.isData())) {
            return errSecParam;
        }
        item.set(key, value);
    }
    if (valueRef) {
        if (itemClass != kSecClassKey) {
            return errSecParam;
        }
        const auto der = valueRef->copyExternalRepresentation();
        if (!der) {
            return errSecParam;
        }
        item.set(kSecValueData, Value(*der));
        if (!item.contains(kSecAttrKeyType)) {
            item.set(kSecAttrKeyType, valueRef->keyType() == SecKeyType::rsa
                                          ? kSecAttrKeyTypeRSA
                                          : kSecAttrKeyTypeECSECPrimeRandom);
        }
        if (!item.contains(kSecAttrKeyClass)) {
            item.set(kSecAttrKeyClass, valueRef->keyClass() == SecKeyClass::privateKey
                                           ? kSecAttrKeyClassPrivate
                                           : kSecAttrKeyClassPublic);
        }
    }
    // What a read would set aside is refused here: stored, it would cost itself at the next read.
    if (foreignItem(Value(item))) {
        return errSecParam;
    }
    if (const auto status = fault("keychain.add", attributes)) {
        return static_cast<OSStatus>(*status);
    }
    KeychainLock held;
    const auto stored = load();
    if (!stored) {
        return errSecInteractionNotAllowed;
    }
    for (const auto& existing : *stored) {
        if (samePrimaryKey(existing, item)) {
            return errSecDuplicateItem;
        }
    }
    Items items = *stored;
    const Value now(Date::now());
    if (!item.contains(kSecAttrCreationDate)) {
        item.set(kSecAttrCreationDate, now);
    }
    item.set(kSecAttrModificationDate, now);
    items.push_back(std::move(item));
    return save(std::move(items));
}

OSStatus SecItemUpdate(const Dictionary& query, const Dictionary& attributesToUpdate) {
    if (!supportedClass(classOf(query)) || attributesToUpdate.contains(kSecClass)) {
        return errSecParam;
    }
    for (const auto& [key, value] : attributesToUpdate) {
        if ((isControlKey(key) && key != kSecValueData) || !storable(value) ||
            (key == kSecValueData && !value.isData())) {
            return errSecParam;
        }
    }
    if (const auto status = fault("keychain.update", query)) {
        return static_cast<OSStatus>(*status);
    }
    KeychainLock held;
    auto items = load();
    if (!items) {
        return errSecInteractionNotAllowed;
    }
    Items updated = *items;
    bool any = false;
    const Value now(Date::now());
    for (auto& item : updated) {
        if (!matches(item, query)) {
            continue;
        }
        any = true;
        for (const auto& [key, value] : attributesToUpdate) {
            item.set(key, value);
        }
        if (foreignItem(Value(item))) {
            return errSecParam;
        }
        item.set(kSecAttrModificationDate, now);
    }
    if (!any) {
        return errSecItemNotFound;
    }
    for (std::size_t i = 0; i < updated.size(); ++i) {
        for (std::size_t j = i + 1; j < updated.size(); ++j) {
            if (samePrimaryKey(updated[i], updated[j])) {
                return errSecDuplicateItem;
            }
        }
    }
    return save(std::move(updated));
}

OSStatus SecItemDelete(const Dictionary& query) {
    if (!supportedClass(classOf(query))) {
        return errSecParam;
    }
    if (const auto status = fault("keychain.delete", query)) {
        return static_cast<OSStatus>(*status);
    }
    KeychainLock held;
    const auto stored = load();
    if (!stored) {
        return errSecInteractionNotAllowed;
    }
    Items items = *stored;
    std::erase_if(items, [&](const Dictionary& item) { return matches(item, query); });
    if (items.size() == stored->size()) {
        return errSecItemNotFound;
    }
    return save(std::move(items));
}

namespace sim {

void Keychain::wipe() {
    KeychainLock held;
    (void)save({});
}

std::vector<Dictionary> Keychain::items() {
    KeychainLock held;
    const auto items = load();
    return items ? *items : Items{};
}

std::string Keychain::path() {
    return keychainPath();
}

} // namespace sim

} // namespace plat
