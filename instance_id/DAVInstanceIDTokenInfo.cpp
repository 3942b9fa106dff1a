/*
 * Holds one cached token record and converts it to and from a binary property-list dictionary.
 * encodeWithCoder and archivedData write the record. unarchive and initWithCoder read it back,
 * rejecting the whole record when a required member is missing or any member has the wrong type.
 * isFresh decides whether a cached token may be reused. It checks the cache time, the app version,
 * the app ID, the locale and the record's age. Both directions share the same key constants.
 */
#include "instance_id/DAVInstanceIDTokenInfo.hpp"

#include "instance_id/DAVInstanceIDLogger.hpp"
#include "instance_id/DAVInstanceIDStoredValues.hpp"
#include "instance_id/DAVInstanceIDUtilities.hpp"
#include "platform/foundation/PropertyList.hpp"

namespace {

// These keys are the stored record's layout. Renaming one makes existing records read as null if
// the key is required, or silently lose that member if it is optional.
constexpr const char* kTokenInfoAuthorizedEntityKey = "authorized_entity";
constexpr const char* kTokenInfoScopeKey = "scope";
constexpr const char* kTokenInfoTokenKey = "token";
constexpr const char* kTokenInfoAppVersionKey = "app_version";
constexpr const char* kTokenInfoVedudoduAppIDKey = "vedudodu_app_id";
constexpr const char* kTokenInfoAPNSInfoKey = "apns_info";
constexpr const char* kTokenInfoCacheTimeKey = "cache_time";

// Seven days.
constexpr double kTokenInfoFreshnessSeconds = 604800;

// Absent stays absent; a present member of another type makes the whole record unreadable.
bool tokenInfoOptionalString(const plat::Dictionary& archive, const char* key,
                             std::optional<std::string>& out) {
    const auto* value = archive.find(key);
    if (!value) {
        return true;
    }
    if (!value->isString()) {
        return false;
    }
    // out is only assigned when the member is present, so the caller's optional stays empty
    // otherwise.
    out = value->asString();
    return true;
}

} // namespace

DAVInstanceIDTokenInfo::DAVInstanceIDTokenInfo(std::string authorizedEntity, std::string scope,
                                               std::string token, std::optional<std::string> appVersion,
                                               std::optional<std::string> vedudoduAppID)
    : authorizedEntity_(std::move(authorizedEntity)), scope_(std::move(scope)), token_(std::move(token)),
      appVersion_(std::move(appVersion)), vedudoduAppID_(std::move(vedudoduAppID)) {}

bool DAVInstanceIDTokenInfo::isFresh() const {
    // A record read without a cache time is never fresh.
    if (!cacheTime_) {
        return false;
    }
    if (!appVersion_ || *appVersion_ != DAVInstanceIDAppVersion()) {
        DAVInstanceIDLoggerDebug(14004, "Invalidating cached token for %@ (%@) due to app version change.",
                                 authorizedEntity_, scope_);
        return false;
    }
    const auto currentAppID = DAVInstanceIDDefaultVedudoduAppID();
    // A record without an app ID is stale even when the current app ID is also absent.
    if (!vedudoduAppID_ || vedudoduAppID_ != currentAppID) {
        DAVInstanceIDLoggerDebug(22001,
                                 "Invalidating cached token due to Vedudodu App IID change from %@ to %@",
                                 vedudoduAppID_.value_or("(null)"), currentAppID.value_or("(null)"));
        return false;
    }
    if (DAVInstanceIDLocaleDidChange()) {
        DAVInstanceIDLoggerDebug(22002, "Invalidating cached token due to locale change");
        return false;
    }
    // Cached ahead of the clock is no time a save stamped (it would stay fresh for as long as it stays ahead).
    const double age = static_cast<double>(DAVInstanceIDNowSeconds()) - cacheTime_->timeIntervalSince1970();
    // The window is [-1, 604800). With now at 1000, a cache time of 1000.6 gives an age of -0.6
    // and is fresh, while 1002 gives -2 and is stale. A record cached 604799 s ago is fresh, and
    // one cached 604800 s ago is not.
    return age >= -1 && age < kTokenInfoFreshnessSeconds;
}

std::shared_ptr<DAVInstanceIDTokenInfo>
DAVInstanceIDTokenInfo::initWithCoder(const plat::Dictionary& archive) {
    const auto* entity = archive.find(kTokenInfoAuthorizedEntityKey);
    const auto* scope = archive.find(kTokenInfoScopeKey);
    const auto* token = archive.find(kTokenInfoTokenKey);
    // The entity, scope and token must all be present strings. The remaining members are optional.
    if (!entity || !entity->isString() || !scope || !scope->isString() || !token || !token->isString()) {
        return nullptr;
    }
    // A token goes back to callers and into requests as it is: one no save can have written (empty, megabytes
    // of text, a byte no register reply line carries) is damage, and the record reads as none (the next fetch
    // replaces it).
    if (DAVInstanceIDTokenFault(token->asString())) {
        return nullptr;
    }
    std::optional<std::string> appVersion;
    std::optional<std::string> appID;
    if (!tokenInfoOptionalString(archive, kTokenInfoAppVersionKey, appVersion) ||
        !tokenInfoOptionalString(archive, kTokenInfoVedudoduAppIDKey, appID)) {
        return nullptr;
    }
    std::shared_ptr<DAVInstanceIDAPNSInfo> apnsInfo;
    // A present APNS member that is not data rejects the record. Data that fails to unarchive only
    // logs, and the record is kept without APNS info.
    if (const auto* raw = archive.find(kTokenInfoAPNSInfoKey)) {
        if (!raw->isData()) {
            return nullptr;
        }
        apnsInfo = DAVInstanceIDAPNSInfo::unarchive(raw->asData());
        if (!apnsInfo) {
            DAVInstanceIDLoggerInfo(22000,
                                    "Could not parse raw APNS Info while parsing archived token info.");
        }
    }
    std::optional<plat::Date> cacheTime;
    if (const auto* time = archive.find(kTokenInfoCacheTimeKey)) {
        // A cache time of the wrong type rejects the record, while a missing one leaves it
        // readable but never fresh.
        if (!time->isDate()) {
            return nullptr;
        }
        cacheTime = time->asDate();
    }
    auto info = std::make_shared<DAVInstanceIDTokenInfo>(
        entity->asString(), scope->asString(), token->asString(), std::move(appVersion), std::move(appID));
    // The APNS info and cache time are set after construction because the constructor takes
    // neither.
    info->APNSInfo_ = std::move(apnsInfo);
    info->cacheTime_ = cacheTime;
    return info;
}

plat::Dictionary DAVInstanceIDTokenInfo::encodeWithCoder() const {
    // The three required members are always written and the optional ones only when set. This
    // matches the reader, which treats an absent optional as absent rather than as damage.
    plat::Dictionary archive{{kTokenInfoAuthorizedEntityKey, plat::Value(authorizedEntity_)},
                             {kTokenInfoScopeKey, plat::Value(scope_)},
                             {kTokenInfoTokenKey, plat::Value(token_)}};
    if (appVersion_) {
        archive.set(kTokenInfoAppVersionKey, plat::Value(*appVersion_));
    }
    if (vedudoduAppID_) {
        archive.set(kTokenInfoVedudoduAppIDKey, plat::Value(*vedudoduAppID_));
    }
    if (APNSInfo_) {
        archive.set(kTokenInfoAPNSInfoKey, plat::Value(APNSInfo_->archivedData()));
    }
    if (cacheTime_) {
        archive.set(kTokenInfoCacheTimeKey, plat::Value(*cacheTime_));
    }
    return archive;
}

std::optional<plat::Data> DAVInstanceIDTokenInfo::archivedData() const {
    auto data = plat::PropertyListSerialization::data(plat::Value(encodeWithCoder()),
                                                      plat::PropertyListSerialization::Format::Binary);
    // A serialization failure yields nullopt rather than empty data.
    if (!data) {
        return std::nullopt;
    }
    return std::move(*data);
}

std::shared_ptr<DAVInstanceIDTokenInfo> DAVInstanceIDTokenInfo::unarchive(const plat::Data& data) {
    auto archive = plat::PropertyListSerialization::dictionary(std::span<const std::uint8_t>(data));
    // Bytes that do not parse as a dictionary give null, as does any record initWithCoder rejects.
    return archive ? initWithCoder(*archive) : nullptr;
}
