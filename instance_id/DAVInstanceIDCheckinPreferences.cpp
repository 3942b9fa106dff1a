/*
 * Holds a device's check-in credentials and the metadata saved with them, converting between three
 * forms: one "deviceID|secret" keychain string, a plist dictionary of the remaining fields, and
 * this object. preferencesFromKeychainContents builds the object from the keychain string, and
 * updateWithCheckinPlistContents then fills in digest, version strings, timestamp and services
 * data from the plist. checkinKeychainContent and checkinPlistContents write the two forms back
 * out. hasValidCheckinInfo decides whether the credentials may be reused, judging by the locale
 * kept in user defaults and the age of the last check-in, and it updates that stored locale as a
 * side effect.
 */
#include "instance_id/DAVInstanceIDCheckinPreferences.hpp"

#include "instance_id/DAVInstanceIDConstants.hpp"
#include "instance_id/DAVInstanceIDUtilities.hpp"
#include "platform/foundation/Format.hpp"

#include <vector>

namespace {

bool isNonEmpty(const std::optional<std::string>& s) {
    return s && !s->empty();
}

std::optional<std::string> stringValueOf(const plat::Value& value) {
    return value.isString() ? std::optional<std::string>(value.asString()) : std::nullopt;
}

} // namespace

DAVInstanceIDCheckinPreferences::DAVInstanceIDCheckinPreferences(std::optional<std::string> deviceID,
                                                                 std::optional<std::string> secretToken)
    : deviceID_(std::move(deviceID)), secretToken_(std::move(secretToken)) {}

std::shared_ptr<DAVInstanceIDCheckinPreferences> DAVInstanceIDCheckinPreferences::preferencesFromKeychainContents(
    const std::string& content) {
    auto deviceID = checkinDeviceIDFromKeychainContent(content);
    auto secret = checkinSecretFromKeychainContent(content);
    // A missing or empty part gives no object, so "|abc" or "123|" yields null rather than half a
    // credential pair.
    if (!isNonEmpty(deviceID) || !isNonEmpty(secret)) {
        return nullptr;
    }
    return std::make_shared<DAVInstanceIDCheckinPreferences>(std::move(deviceID), std::move(secret));
}

std::optional<std::string> DAVInstanceIDCheckinPreferences::checkinDeviceIDFromKeychainContent(
    const std::string& content) {
    return checkinKeychainContent(content, 0);
}

std::optional<std::string> DAVInstanceIDCheckinPreferences::checkinSecretFromKeychainContent(
    const std::string& content) {
    return checkinKeychainContent(content, 1);
}

std::optional<std::string> DAVInstanceIDCheckinPreferences::checkinKeychainContent(const std::string& content,
                                                                                  std::int32_t index) {
    const auto bar = content.find('|');
    // Exactly one bar is accepted. For example, "123|abc" gives "123" for index 0 and "abc" for
    // index 1, while "123" or "1|2|3" gives nothing for either index.
    if (bar == std::string::npos || content.find('|', bar + 1) != std::string::npos) {
        return std::nullopt;
    }
    if (index == 0) {
        return content.substr(0, bar);
    }
    if (index == 1) {
        return content.substr(bar + 1);
    }
    // Only indexes 0 and 1 name a part; any other index gives no value.
    return std::nullopt;
}

std::optional<std::string> DAVInstanceIDCheckinPreferences::checkinKeychainContent() const {
    // Both credentials must be non-empty, otherwise there is no keychain string to store.
    if (!isNonEmpty(deviceID_) || !isNonEmpty(secretToken_)) {
        return std::nullopt;
    }
    return plat::format("%@%@%@", *deviceID_, "|", *secretToken_);
}

plat::Dictionary DAVInstanceIDCheckinPreferences::checkinPlistContents() const {
    plat::Dictionary contents;
    if (digest_) {
        contents.set(kDAVInstanceIDCheckinDigestKey, *digest_);
    }
    if (versionInfo_) {
        contents.set(kDAVInstanceIDCheckinVersionInfoKey, *versionInfo_);
    }
    if (deviceDataVersion_) {
        contents.set(kDAVInstanceIDCheckinDeviceDataVersionKey, *deviceDataVersion_);
    }
    // The timestamp and the services data are always written, the latter as an empty dictionary
    // when unset. The three strings are written only when present.
    contents.set(kDAVInstanceIDCheckinLastCheckinTimestampKey, lastCheckinTimestampMillis_);
    contents.set(kDAVInstanceIDCheckinGServicesDataKey, gServicesData_.value_or(plat::Dictionary{}));
    return contents;
}

void DAVInstanceIDCheckinPreferences::updateWithCheckinPlistContents(const plat::Dictionary& contents) {
    // Unknown keys are ignored. A non-string value for one of the string keys keeps the previous
    // value, while a non-integer timestamp becomes 0 and a non-dictionary services value becomes
    // an empty dictionary.
    for (const auto& [key, value] : contents) {
        if (key == kDAVInstanceIDCheckinDigestKey) {
            if (auto s = stringValueOf(value)) {
                digest_ = std::move(s);
            }
        } else if (key == kDAVInstanceIDCheckinVersionInfoKey) {
            if (auto s = stringValueOf(value)) {
                versionInfo_ = std::move(s);
            }
        } else if (key == kDAVInstanceIDCheckinDeviceDataVersionKey) {
            if (auto s = stringValueOf(value)) {
                deviceDataVersion_ = std::move(s);
            }
        } else if (key == kDAVInstanceIDCheckinLastCheckinTimestampKey) {
            lastCheckinTimestampMillis_ = value.isInteger() ? value.integerValue() : 0;
        } else if (key == kDAVInstanceIDCheckinGServicesDataKey) {
            gServicesData_ = value.isDictionary() ? value.asDictionary() : plat::Dictionary{};
        }
    }
}

bool DAVInstanceIDCheckinPreferences::hasCheckinInfo() const {
    return isNonEmpty(deviceID_) && isNonEmpty(secretToken_);
}

bool DAVInstanceIDCheckinPreferences::hasValidCheckinInfo() const {
    const auto storedLocale = DAVInstanceIDUserDefaultsString(kDAVInstanceIDUserDefaultsKeyLocale);
    // When no locale has been stored yet, credentials count as valid whatever their age. The
    // current locale is recorded, so later calls compare against it.
    if (!storedLocale && hasCheckinInfo()) {
        DAVInstanceIDUserDefaultsSetString(kDAVInstanceIDUserDefaultsKeyLocale, DAVInstanceIDCurrentLocale());
        return true;
    }
    // The stored locale read above decides: a second read of the defaults would cost a second file check on
    // every token request.
    if (const std::string current = DAVInstanceIDCurrentLocale(); !storedLocale || *storedLocale != current) {
        // A changed locale invalidates the check-in. So does a missing locale when there are no
        // credentials. The new locale is stored either way, so a later call with the same locale
        // can pass this check.
        DAVInstanceIDUserDefaultsSetString(kDAVInstanceIDUserDefaultsKeyLocale, current);
        return false;
    }
    // In floating point: the difference of two 64-bit times (one of them read back, -2^63 say) may not fit in
    // 64 bits. A check-in ahead of the clock is none the device can have made (replies ahead of it are stored
    // as now): it counts as stale, not as fresh for as long as it stays ahead.
    const double ageSeconds = (static_cast<double>(DAVInstanceIDNowMilliseconds()) -
                               static_cast<double>(lastCheckinTimestampMillis_)) /
                              1000.0;
    // The age must lie in the range from zero up to, but not including, the validity interval.
    // After reset the timestamp is 0, so the age is the whole time since 1970, which is stale
    // unless the interval is that long.
    return hasCheckinInfo() && ageSeconds >= 0 && ageSeconds < kDAVInstanceIDCheckinValidityIntervalSeconds;
}

void DAVInstanceIDCheckinPreferences::reset() {
    deviceID_.reset();
    secretToken_.reset();
    digest_.reset();
    versionInfo_.reset();
    gServicesData_.reset();
    deviceDataVersion_.reset();
    // Afterwards hasCheckinInfo is false and checkinKeychainContent gives no value.
    lastCheckinTimestampMillis_ = 0;
}
