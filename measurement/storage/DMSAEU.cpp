/*
 * Answers the measurement client's questions about the platform: the device model and OS version,
 * whether the main bundle is an extension, the receipt location, where its files live, and
 * keychain, random and clock helpers. The device model and the parsed major version are computed
 * on the first call and kept in function statics for the life of the process. The path helpers
 * return an empty string instead of failing, so callers must check for one. Every keychain method
 * builds its query through searchDirectoryForIdentifier, so an item is found, updated and deleted
 * by the same service and account attributes.
 */
#include "measurement/storage/DMSAEU.hpp"

#include "measurement/engine/DMSMeasurement.hpp"
#include "measurement/engine/DMSMonitor.hpp"
#include "measurement/messages/DMSError.hpp"
#include "platform/device/DeviceProfile.hpp"
#include "platform/dispatch/Clock.hpp"
#include "platform/foundation/AppHome.hpp"
#include "platform/foundation/Bundle.hpp"
#include "platform/foundation/Console.hpp"
#include "platform/foundation/FileManager.hpp"
#include "platform/foundation/PropertyList.hpp"
#include "platform/foundation/Random.hpp"
#include "platform/foundation/String.hpp"
#include "platform/runtime/Runtime.hpp"
#include "platform/security/Keychain.hpp"
#include "platform/uikit/UIApplication.hpp"

#include <sys/utsname.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

std::optional<std::string> DMSAEU::deviceModel() {
    // The lambda runs once, on the first call, as a thread-safe static initialiser; a uname
    // failure is cached too, so later calls return none without retrying.
    static const std::optional<std::string> model = []() -> std::optional<std::string> {
        struct utsname name {};
        if (::uname(&name) != 0) {
            return std::nullopt;
        }
        return std::string(name.machine);
    }();
    return model;
}

std::string DMSAEU::systemVersion() {
    return plat::DeviceProfile::systemVersion();
}

bool DMSAEU::isOSSupported() {
    // strtol reads only the leading digits, so "17.4.1" gives 17 and passes; a string with no
    // leading digits gives 0 and fails.
    static const long major = std::strtol(systemVersion().c_str(), nullptr, 10);
    return major > 6;
}

bool DMSAEU::isAEX() {
    return plat::String::hasSuffix(plat::Bundle::main()->bundlePath(), ".appex");
}

std::shared_ptr<plat::UIApplication> DMSAEU::sharedApplication() {
    // The runtime class lookup covers a process without the application class; there, as in an
    // extension, callers get null and sharedApplication is never reached.
    if (isAEX() || !plat::rt::getClass("UIApplication")) {
        return nullptr;
    }
    return plat::UIApplication::sharedApplication();
}

std::optional<std::string> DMSAEU::appStoreRURL() {
    // When the OS check fails, the bundle is not asked for a receipt URL at all.
    if (!isOSSupported()) {
        return std::nullopt;
    }
    return plat::Bundle::main()->storeReceiptURL();
}

bool DMSAEU::isASRS() {
    auto url = appStoreRURL();
    // Only the last path component is compared, so ".../sandboxReceipt" matches and no URL at all
    // counts as not sandbox.
    return url && plat::String::lastPathComponent(*url) == "sandboxReceipt";
}

std::string DMSMeasurementFilePath(std::string_view name) {
    if (name.empty()) {
        return {};
    }
    auto folders = plat::FileManager::defaultManager().urls(plat::SearchPathDirectory::ApplicationSupport);
    // Only the first listed folder is used. A missing one is logged as 19001 and gives an empty
    // path, the same result an empty name gives.
    if (folders.empty() || folders.front().empty()) {
        DMSMeasurement::monitor().logWithLevel(1, 19001, "NSSearchPath for ApplicationSupport directory is empty");
        return {};
    }
    return plat::String::appendingPathComponent(
        plat::String::appendingPathComponent(folders.front(), "Razoza/Measurement"), name);
}

std::string DMSPreferencesFilePath(std::string_view name) {
    if (name.empty()) {
        return {};
    }
    auto folders = plat::FileManager::defaultManager().urls(plat::SearchPathDirectory::Library);
    // Same rule as the measurement path, logged as 19000.
    if (folders.empty() || folders.front().empty()) {
        DMSMeasurement::monitor().logWithLevel(1, 19000, "NSSearchPath for Library directory is empty");
        return {};
    }
    // The extension goes after the name, so "settings" becomes
    // <Library>/Preferences/settings.plist.
    return plat::String::appendingPathExtension(
        plat::String::appendingPathComponent(plat::String::appendingPathComponent(folders.front(), "Preferences"),
                                             name),
        "plist");
}

bool DMSExcludePathFromBackup(std::string_view path, plat::Error* error) {
    auto result = plat::FileManager::defaultManager().setExcludedFromBackup(path, true);
    // The error is copied out only on failure and only when the caller passed somewhere to put it;
    // the bool is returned either way.
    if (!result && error) {
        *error = result.error();
    }
    return result.ok();
}

bool DMSDeleteFileAtPath(std::string_view path, plat::Error* error) {
    // An empty path is refused with code 1 before the file manager is called.
    if (path.empty()) {
        DMSSetError(error, 1, "Received empty path for deleting file");
        return false;
    }
    auto result = plat::FileManager::defaultManager().removeItem(path);
    if (!result && error) {
        *error = result.error();
    }
    return result.ok();
}

std::optional<std::string> DMSInfoPlistFileUtil::razozaServiceInfoPlistPath() {
    // The main bundle is tried first so the app's own copy wins; the bundle that holds
    // DMSInfoPlistFileUtil is the fallback.
    if (auto path = plat::Bundle::main()->pathForResource("RazozaService-Info", "plist")) {
        return path;
    }
    return plat::Bundle::forClass("DMSInfoPlistFileUtil")->pathForResource("RazozaService-Info", "plist");
}

std::optional<plat::Dictionary> DMSInfoPlistFileUtil::dictionaryFromRazozaServiceInfoPlist() {
    auto path = razozaServiceInfoPlistPath();
    if (!path) {
        return std::nullopt;
    }
    auto bytes = plat::FileManager::defaultManager().contentsAtPath(*path);
    if (!bytes) {
        return std::nullopt;
    }
    // A missing path, unreadable bytes, or bytes that do not parse as a dictionary each give none,
    // with no error and no log.
    auto dictionary = plat::PropertyListSerialization::dictionary(*bytes);
    if (!dictionary) {
        return std::nullopt;
    }
    return *dictionary;
}

std::optional<plat::Dictionary> DMSKeychainWrapper::searchDirectoryForIdentifier(std::string_view identifier,
                                                                                 std::string_view appID) {
    if (identifier.empty() || appID.empty()) {
        return std::nullopt;
    }
    // The identifier's bytes serve as both the account and the generic attribute, and the app ID
    // as the service, so each identifier and app pair names one item.
    plat::Data identifierBytes(identifier.begin(), identifier.end());
    return plat::Dictionary{
        {plat::kSecClass, plat::Value(plat::kSecClassGenericPassword)},
        {plat::kSecAttrService, plat::Value(appID)},
        {plat::kSecAttrGeneric, plat::Value(identifierBytes)},
        {plat::kSecAttrAccount, plat::Value(identifierBytes)},
    };
}

std::optional<plat::Data> DMSKeychainWrapper::keychainDataWithIdentifier(std::string_view identifier,
                                                                         std::string_view appID) {
    auto query = searchDirectoryForIdentifier(identifier, appID);
    if (!query) {
        return std::nullopt;
    }
    // Only one match and its data are requested; any status other than success, or a result that
    // is not data, counts as absent.
    query->set(plat::kSecMatchLimit, plat::Value(plat::kSecMatchLimitOne));
    query->set(plat::kSecReturnData, plat::Value(true));
    auto found = plat::SecItemCopyMatching(*query);
    if (found.status != plat::errSecSuccess || !found.result || !found.result->isData()) {
        return std::nullopt;
    }
    return found.result->asData();
}

std::optional<std::string> DMSKeychainWrapper::keychainValueWithIdentifier(std::string_view identifier,
                                                                           std::string_view appID) {
    auto data = keychainDataWithIdentifier(identifier, appID);
    // Empty data and bytes that fromUTF8 rejects both read as no value.
    if (!data || data->empty()) {
        return std::nullopt;
    }
    auto text = plat::String::fromUTF8(*data);
    if (!text || text->empty()) {
        return std::nullopt;
    }
    return text;
}

bool DMSKeychainWrapper::upsertKeychainValue(std::string_view value, std::string_view identifier,
                                             std::string_view appID) {
    auto query = searchDirectoryForIdentifier(identifier, appID);
    if (value.empty() || !query) {
        return false;
    }
    plat::Data valueBytes(value.begin(), value.end());
    // A readable existing value picks update, which changes only the data of the matched item;
    // otherwise a new item is added with the accessibility class that ties it to this device.
    if (keychainValueWithIdentifier(identifier, appID)) {
        return plat::SecItemUpdate(*query, plat::Dictionary{{plat::kSecValueData, plat::Value(valueBytes)}}) ==
               plat::errSecSuccess;
    }
    query->set(plat::kSecValueData, plat::Value(valueBytes));
    query->set(plat::kSecAttrAccessible, plat::Value(plat::kSecAttrAccessibleAlwaysThisDeviceOnly));
    return plat::SecItemAdd(*query) == plat::errSecSuccess;
}

void DMSKeychainWrapper::deleteKeychainValueWithIdentifier(std::string_view identifier, std::string_view appID) {
    if (auto query = searchDirectoryForIdentifier(identifier, appID)) {
        (void)plat::SecItemDelete(*query);
    }
}

int64_t DMSNumericUtil::randomInt64() {
    // Eight bytes from the random source are copied into the integer, so any int64 can result,
    // negative values included.
    auto bytes = plat::Random::bytes(sizeof(int64_t));
    if (!bytes || bytes->size() != sizeof(int64_t)) {
        std::string reason = bytes ? std::string("short read") : bytes.error().localizedDescription();
        DMSMeasurement::monitor().logWithLevel(4, 26004, "Unable to generate random integer", reason);
        return 0;
    }
    int64_t value = 0;
    std::memcpy(&value, bytes->data(), sizeof value);
    return value;
}

void DMSReportDamagedValue(std::string_view file, std::string_view what, std::string_view fault,
                           std::string_view aftermath) {
    plat::printStandardError("[measurement] " + std::string(what) + " in " + std::string(file) + " is damaged (" +
                             std::string(fault) + "); " + std::string(aftermath));
}

double DMSLatestStoredTime() {
    // kYear2100 is counted in the same seconds as plat::Clock::now(). While the clock is more than
    // a day short of it, the fixed value wins; past that, now plus 86400 wins. For example, 1,000
    // seconds after kYear2100 the bound is kYear2100 + 87,400.
    constexpr double kYear2100 = 4102444800.0;
    return std::max(kYear2100, plat::Clock::now() + 86400);
}
