#include "event_kit/ZDAMetadata.hpp"

#include "event_kit/ZDAStoredFiles.hpp"

#include "kit_host/ZUVUtilities.hpp"
#include "kit_host/Zuvadu.hpp"
#include "platform/foundation/Console.hpp"
#include "platform/foundation/DamagedFile.hpp"
#include "platform/foundation/Date.hpp"
#include "platform/foundation/FileManager.hpp"
#include "platform/foundation/Json.hpp"
#include "platform/foundation/Locale.hpp"
#include "platform/foundation/ProcessInfo.hpp"
#include "platform/foundation/String.hpp"

ZDAMetadata::ZDAMetadata(Zuvadu& vizeze, const std::optional<std::string>& betaToken) {
    fields_.APIKey = vizeze.APIKey();
    fields_.betaToken = unwrapBetaToken(betaToken);
    fields_.buildVersion = ZUVAppBundleVersion();
    fields_.bundleIdentifier = ZUVAppEscapedBundleIdentifier();
    fields_.displayVersion = ZUVAppShortVersion();
    fields_.executionIdentifier = vizeze.executionIdentifier();
    fields_.hostModel = ZUVHardwareMachine();
    fields_.installationId = vizeze.installID();
    fields_.instanceIdentifier = vizeze.instanceIdentifier();
    // The simulated device offers no way out of its sandbox.
    fields_.isJailbroken = false;
    fields_.locale = plat::Locale::current().identifier();
    fields_.numberOfCores = plat::ProcessInfo::processInfo().processorCount();
    fields_.OSBuildVersion = ZUVOSBuildVersion();
    fields_.OSDisplayVersion = ZUVOSDisplayVersion();
}

std::optional<std::string> ZDAMetadata::unwrapBetaToken(const std::optional<std::string>& token) {
    if (!token) {
        return std::nullopt;
    }
    const auto parts = plat::String::componentsSeparatedBy(*token, ":");
    if (parts.size() == 2 && parts[0] == "2") {
        return parts[1];
    }
    return std::nullopt;
}

void ZDAMetadata::setValueInDictionary(plat::Dictionary& dictionary, const char* key,
                                       const std::optional<plat::Value>& object) {
    if (object) {
        dictionary.set(key, *object);
    }
}

namespace {
std::optional<plat::Value> optionalText(const std::optional<std::string>& text) {
    return text ? std::optional<plat::Value>(plat::Value(*text)) : std::nullopt;
}
} // namespace

std::optional<plat::Dictionary> ZDAMetadata::dictionaryRepresentationWithStartTime(uint64_t startTime) const {
    plat::Dictionary d;
    setValueInDictionary(d, "generator", plat::Value(kGenerator));
    setValueInDictionary(d, "api_key", optionalText(fields_.APIKey));
    setValueInDictionary(d, "session_id", optionalText(fields_.executionIdentifier));
    setValueInDictionary(d, "started_at", plat::Value(startTime));
    setValueInDictionary(d, "beta_tester_token", optionalText(fields_.betaToken));
    setValueInDictionary(d, "install_id", optionalText(fields_.installationId));
    setValueInDictionary(d, "model", optionalText(fields_.hostModel));
    setValueInDictionary(d, "machine", optionalText(fields_.hostModel));
    setValueInDictionary(d, "locale", optionalText(fields_.locale));
    setValueInDictionary(d, "os_build", optionalText(fields_.OSBuildVersion));
    setValueInDictionary(d, "os_version", optionalText(fields_.OSDisplayVersion));
    setValueInDictionary(d, "platform", plat::Value(platform()));
    setValueInDictionary(d, "platform_code", plat::Value(uint64_t(platformCode())));
    setValueInDictionary(d, "cores", plat::Value(uint64_t(fields_.numberOfCores)));
    setValueInDictionary(d, "jailbroken", plat::Value(fields_.isJailbroken));
    setValueInDictionary(d, "bundle_id", optionalText(fields_.bundleIdentifier));
    setValueInDictionary(d, "bundle_version", optionalText(fields_.buildVersion));
    setValueInDictionary(d, "bundle_short_version", optionalText(fields_.displayVersion));
    setValueInDictionary(d, "instance_id", optionalText(fields_.instanceIdentifier));
    return d;
}

namespace {

// The file holds one small dictionary; anything much larger was not written by the kit.
constexpr uint64_t kMaxCrashMetadataBytes = 64 << 10;
constexpr std::size_t kMaxCrashMetadataText = 4096;
// Counts are whole numbers no larger than a double holds exactly, as the back end reads them.
constexpr uint64_t kMaxCrashMetadataCount = uint64_t(1) << 53;

enum class CrashMetadataType { text, count, flag };

std::optional<CrashMetadataType> crashMetadataType(std::string_view key) {
    static constexpr std::pair<std::string_view, CrashMetadataType> kTypes[] = {
        {"generator", CrashMetadataType::text},
        {"api_key", CrashMetadataType::text},
        {"session_id", CrashMetadataType::text},
        {"started_at", CrashMetadataType::count},
        {"beta_tester_token", CrashMetadataType::text},
        {"install_id", CrashMetadataType::text},
        {"model", CrashMetadataType::text},
        {"machine", CrashMetadataType::text},
        {"locale", CrashMetadataType::text},
        {"os_build", CrashMetadataType::text},
        {"os_version", CrashMetadataType::text},
        {"platform", CrashMetadataType::text},
        {"platform_code", CrashMetadataType::count},
        {"cores", CrashMetadataType::count},
        {"jailbroken", CrashMetadataType::flag},
        {"bundle_id", CrashMetadataType::text},
        {"bundle_version", CrashMetadataType::text},
        {"bundle_short_version", CrashMetadataType::text},
        {"instance_id", CrashMetadataType::text}};
    for (const auto& [name, type] : kTypes) {
        if (name == key) {
            return type;
        }
    }
    return std::nullopt;
}

// Whether a stored entry is one the kit writes, with a value of its type and range.
bool isSoundCrashMetadataEntry(std::string_view key, const plat::Value& value) {
    const auto type = crashMetadataType(key);
    if (!type) {
        return false;
    }
    switch (*type) {
    case CrashMetadataType::text:
        return value.isString() && !value.asString().empty() &&
               value.asString().size() <= kMaxCrashMetadataText;
    case CrashMetadataType::count:
        return value.isInteger() && (value.kind() == plat::Value::Kind::UInt || value.asInt64() >= 0) &&
               value.asUInt64() <= kMaxCrashMetadataCount;
    case CrashMetadataType::flag:
        return value.isBool();
    }
    return false;
}

} // namespace

ZDACrashMetadata::Screened ZDACrashMetadata::screenSerializedDictionaryAtURL(const plat::URL& url) {
    Screened screened;
    const auto read = ZDAStoredFiles::readRegularFile(url.path(), kMaxCrashMetadataBytes);
    if (!read.bytes) {
        screened.problem = read.problem;
        return screened;
    }
    auto object = plat::JSONSerialization::jsonObject(*read.bytes);
    if (!object || !object->isDictionary()) {
        screened.problem = object ? "holds JSON that is no dictionary" : "holds no JSON";
        return screened;
    }
    plat::Dictionary sound;
    for (const auto& [key, value] : object->asDictionary()) {
        if (isSoundCrashMetadataEntry(key, value)) {
            sound.set(key, value);
        } else {
            screened.dropped.push_back(key);
        }
    }
    screened.dictionary = std::move(sound);
    return screened;
}

std::optional<plat::Dictionary> ZDACrashMetadata::readSerializedDictionaryFromURL(const plat::URL& url) {
    return screenSerializedDictionaryAtURL(url).dictionary;
}

bool ZDACrashMetadata::writeSerializedDictionary(const plat::Dictionary& dictionary, const plat::URL& url) {
    auto bytes = plat::JSONSerialization::data(plat::Value(dictionary));
    if (!bytes) {
        return false;
    }
    return plat::writeData(url.path(), *bytes, plat::WriteOptions().setAtomic()).ok();
}

ZDARotateCrashMetadataOperation::ZDARotateCrashMetadataOperation(plat::URL crashMetadataURL,
                                                                 std::shared_ptr<const ZDAMetadata> currentMetadata)
    : url_(std::move(crashMetadataURL)), current_(std::move(currentMetadata)) {
    const auto now = static_cast<uint64_t>(plat::Date::now().timeIntervalSince1970());
    if (current_) {
        currentDictionary_ = current_->dictionaryRepresentationWithStartTime(now).value_or(plat::Dictionary());
    }
}

void ZDARotateCrashMetadataOperation::main() {
    const std::string path = url_.path();
    if (plat::stateFileKind(path) == plat::StateFileKind::missing) {
        crashMetadata_ = std::make_shared<ZDACrashMetadata>(plat::Dictionary());
    } else {
        auto screened = ZDACrashMetadata::screenSerializedDictionaryAtURL(url_);
        if (!screened.dictionary) {
            (void)plat::setAsideDamagedFileReporting(ZDAStoredFiles::kOwner, path, screened.problem);
        } else if (!screened.dropped.empty()) {
            std::string keys;
            for (const auto& key : screened.dropped) {
                keys += (keys.empty() ? "" : ", ") + key;
            }
            plat::printStandardError(std::string(ZDAStoredFiles::kOwner) + ": " + path + " held " +
                                     std::to_string(screened.dropped.size()) +
                                     " damaged or foreign entries (" + keys +
                                     "); left them out of the previous execution's metadata");
        }
        crashMetadata_ = std::make_shared<ZDACrashMetadata>(std::move(screened.dictionary));
        (void)plat::FileManager::defaultManager().removeItem(path);
    }
    (void)ZDACrashMetadata::writeSerializedDictionary(currentDictionary_, url_);
}
