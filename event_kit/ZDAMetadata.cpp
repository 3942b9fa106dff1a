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
// The identifiers the kit host hands out are short; 128 bytes leaves room for every form it has had.
constexpr std::size_t kMaxCrashMetadataIdentifier = 128;
// The processor counts a device can have.
constexpr int64_t kMaxCrashMetadataCores = 4096;

enum class CrashMetadataType { text, identifier, token, startTime, cores, platformCode, flag };

std::optional<CrashMetadataType> crashMetadataType(std::string_view key) {
    static constexpr std::pair<std::string_view, CrashMetadataType> kTypes[] = {
        {"generator", CrashMetadataType::text},
        {"api_key", CrashMetadataType::token},
        {"session_id", CrashMetadataType::identifier},
        {"started_at", CrashMetadataType::startTime},
        {"beta_tester_token", CrashMetadataType::token},
        {"install_id", CrashMetadataType::token},
        {"model", CrashMetadataType::text},
        {"machine", CrashMetadataType::text},
        {"locale", CrashMetadataType::text},
        {"os_build", CrashMetadataType::text},
        {"os_version", CrashMetadataType::text},
        {"platform", CrashMetadataType::text},
        {"platform_code", CrashMetadataType::platformCode},
        {"cores", CrashMetadataType::cores},
        {"jailbroken", CrashMetadataType::flag},
        {"bundle_id", CrashMetadataType::text},
        {"bundle_version", CrashMetadataType::text},
        {"bundle_short_version", CrashMetadataType::text},
        {"instance_id", CrashMetadataType::identifier}};
    for (const auto& [name, type] : kTypes) {
        if (name == key) {
            return type;
        }
    }
    return std::nullopt;
}

// A stored whole number as a signed one; none for another kind or one past 2^63 - 1.
std::optional<int64_t> crashMetadataInteger(const plat::Value& value) {
    if (!value.isInteger()) {
        return std::nullopt;
    }
    if (value.kind() == plat::Value::Kind::UInt && value.asUInt64() > uint64_t(INT64_MAX)) {
        return std::nullopt;
    }
    return value.kind() == plat::Value::Kind::UInt ? static_cast<int64_t>(value.asUInt64()) : value.asInt64();
}

// Why an entry cannot be one the crash-metadata file holds (a foreign key, a value of another type or out of
// its range); none when it can be. The one rule for both sides: the rotation leaves out of what it writes
// what this refuses, and the next execution reads back the rest unchanged. Texts may be empty (an app without
// a short version, a beta token "2:"), and a start time may lie ahead of the next execution's clock (the
// clock may have been set back since): the kit writes both.
std::optional<std::string> crashMetadataEntryFault(std::string_view key, const plat::Value& value) {
    const auto type = crashMetadataType(key);
    if (!type) {
        return "foreign";
    }
    const auto integer = crashMetadataInteger(value);
    switch (*type) {
    case CrashMetadataType::text:
        if (!value.isString()) {
            return "no text";
        }
        return value.asString().size() > kMaxCrashMetadataText
                   ? std::optional<std::string>("longer than " + std::to_string(kMaxCrashMetadataText) +
                                                " bytes")
                   : std::nullopt;
    case CrashMetadataType::identifier:
    case CrashMetadataType::token:
        if (!value.isString()) {
            return "no text";
        }
        if (value.asString().empty()) {
            return std::nullopt;
        }
        return plat::storedIdentifierFault(value.asString(), kMaxCrashMetadataIdentifier,
                                           *type == CrashMetadataType::identifier
                                               ? plat::IdentifierBytes::alphanumericOrDash
                                               : plat::IdentifierBytes::printable);
    case CrashMetadataType::startTime:
        if (!integer) {
            return value.isInteger() ? "past 2^63 - 1" : "no whole number";
        }
        return plat::storedIntegerFault(*integer, 0,
                                        static_cast<int64_t>(ZDACrashMetadata::kLatestStartTime));
    case CrashMetadataType::cores:
        if (!integer) {
            return value.isInteger() ? "past 2^63 - 1" : "no whole number";
        }
        return plat::storedIntegerFault(*integer, 1, kMaxCrashMetadataCores);
    case CrashMetadataType::platformCode:
        if (!integer) {
            return value.isInteger() ? "past 2^63 - 1" : "no whole number";
        }
        return plat::storedIntegerFault(*integer, 1, 1);
    case CrashMetadataType::flag:
        return value.isBool() ? std::nullopt : std::optional<std::string>("no bool");
    }
    return "foreign";
}

} // namespace

std::optional<plat::Dictionary> ZDACrashMetadata::readSerializedDictionaryFromURL(const plat::URL& url) {
    const std::string path = url.path();
    // What is no regular file or is larger than a metadata dictionary can be is set aside; a read that fails
    // now gives none this time.
    const auto bytes = ZDAStoredFiles::readStored(path, kMaxCrashMetadataBytes, "read as none");
    if (!bytes) {
        return std::nullopt;
    }
    auto object = plat::JSONSerialization::jsonObject(*bytes);
    if (!object || !object->isDictionary()) {
        (void)plat::setAsideDamagedFileReporting(
            ZDAStoredFiles::kOwner, path, object ? "holds JSON that is no dictionary" : "holds no JSON");
        return std::nullopt;
    }
    const Storable sound = storableEntries(object->asDictionary());
    if (sound.droppedCount > 0) {
        plat::printStandardError(std::string(ZDAStoredFiles::kOwner) + ": " + path + " held " +
                                 std::to_string(sound.droppedCount) + " damaged or foreign entries (" +
                                 sound.dropped + "); left them out of the previous execution's metadata");
    }
    return sound.entries;
}

ZDACrashMetadata::Storable ZDACrashMetadata::storableEntries(const plat::Dictionary& dictionary) {
    Storable storable;
    for (const auto& [key, value] : dictionary) {
        if (const auto fault = crashMetadataEntryFault(key, value)) {
            storable.dropped +=
                (storable.dropped.empty() ? "" : ", ") + plat::String::printable(key) + ": " + *fault;
            ++storable.droppedCount;
        } else {
            storable.entries.set(key, value);
        }
    }
    return storable;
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
    // A clock before 1970 starts at 0 and one past the latest start the file holds at that start, rather than
    // a time the next execution would refuse (or a conversion past 2^64).
    const double now = plat::Date::now().timeIntervalSince1970();
    const uint64_t start = !(now > 0) ? 0
                           : now >= static_cast<double>(ZDACrashMetadata::kLatestStartTime)
                               ? ZDACrashMetadata::kLatestStartTime
                               : static_cast<uint64_t>(now);
    if (!current_) {
        return;
    }
    // What the file cannot hold (an API key or beta token of another alphabet or over 128 bytes, a text over
    // 4096) is left out of it here, not found damaged at the next start.
    ZDACrashMetadata::Storable storable = ZDACrashMetadata::storableEntries(
        current_->dictionaryRepresentationWithStartTime(start).value_or(plat::Dictionary()));
    if (storable.droppedCount > 0) {
        plat::printStandardError(std::string(ZDAStoredFiles::kOwner) + ": " + url_.path() + " cannot hold " +
                                 std::to_string(storable.droppedCount) + " entries of this execution (" +
                                 storable.dropped + "); left them out of it");
    }
    currentDictionary_ = std::move(storable.entries);
}

void ZDARotateCrashMetadataOperation::main() {
    const std::string path = url_.path();
    if (plat::stateFileKind(path) == plat::StateFileKind::missing) {
        crashMetadata_ = std::make_shared<ZDACrashMetadata>(plat::Dictionary());
    } else {
        crashMetadata_ =
            std::make_shared<ZDACrashMetadata>(ZDACrashMetadata::readSerializedDictionaryFromURL(url_));
        (void)plat::FileManager::defaultManager().removeItem(path);
    }
    (void)ZDACrashMetadata::writeSerializedDictionary(currentDictionary_, url_);
}
