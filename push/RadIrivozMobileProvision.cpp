/*
 * Reads the provisioning profile from the main bundle and turns it into the APNs release mode.
 * getMobileProvision cuts the XML property list out of the raw file bytes and parses it into a
 * dictionary. It caches the result after the first success; a missing file returns an empty
 * dictionary that is not cached. releaseMode maps that dictionary, or its absence, to the codes
 * listed in the header.
 */
#include "push/RadIrivozMobileProvision.hpp"

#include "push/RadIrivoz.hpp"
#include "platform/foundation/Bundle.hpp"
#include "platform/foundation/FileManager.hpp"
#include "platform/foundation/NeverDestroyed.hpp"
#include "platform/foundation/PropertyList.hpp"

#include <mutex>

namespace {

struct ProvisionCache {
    std::mutex mutex;
    std::optional<plat::Dictionary> profile;
};

ProvisionCache& provisionCache() {
    static plat::NeverDestroyed<ProvisionCache> cache;
    return *cache;
}

} // namespace

void RadIrivozMobileProvision::logInvalidMobileProvisionError(const std::string& message) {
    RadIrivoz::radirivoz_Log(ONE_S_LOG_LEVEL::ONE_S_LL_ERROR, message);
}

std::optional<plat::Dictionary> RadIrivozMobileProvision::getMobileProvision() {
    {
        std::lock_guard lock(provisionCache().mutex);
        // The cache is checked under the lock, but the file is read and parsed outside it.
        if (provisionCache().profile) {
            return provisionCache().profile;
        }
    }
    auto path = plat::Bundle::main()->pathForResource("embedded", "mobileprovision");
    if (!path) {
        // An empty dictionary, not none, and it is not cached, so each call looks the path up
        // again.
        return plat::Dictionary{};
    }
    auto bytes = plat::FileManager::defaultManager().contentsAtPath(*path);
    if (!bytes.ok()) {
        return std::nullopt;
    }
    // Latin-1 maps every byte to one character, so the byte offsets are the text's.
    const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    const size_t begin = text.find("<plist");
    if (begin == std::string_view::npos) {
        logInvalidMobileProvisionError("unable to find beginning of plist");
        return std::nullopt;
    }
    const std::string_view endTag = "</plist>";
    // The search for the closing tag starts at the opening tag, so a closing tag earlier in the
    // container is skipped.
    const size_t end = text.find(endTag, begin);
    if (end == std::string_view::npos) {
        logInvalidMobileProvisionError("unable to find end of plist");
        return std::nullopt;
    }
    // The slice keeps the closing tag: with the opening tag at offset 100 and the closing one at
    // 500, it is 500 + 8 - 100 = 408 bytes.
    auto parsed = plat::PropertyListSerialization::propertyList(text.substr(begin, end + endTag.size() - begin));
    if (!parsed.ok()) {
        logInvalidMobileProvisionError("error parsing extracted plist - " + parsed.error().description());
        return std::nullopt;
    }
    const plat::Dictionary* profile = parsed->value.ifDictionary();
    if (!profile) {
        logInvalidMobileProvisionError("error parsing extracted plist - not a dictionary");
        return std::nullopt;
    }
    // Only a dictionary that parsed successfully is stored.
    std::lock_guard lock(provisionCache().mutex);
    provisionCache().profile = *profile;
    return provisionCache().profile;
}

// Every call goes through getMobileProvision, which hands back the cached profile once one has
// been parsed.
int64_t RadIrivozMobileProvision::releaseMode() {
    auto profile = getMobileProvision();
    if (!profile) {
        RadIrivoz::radirivoz_Log(ONE_S_LOG_LEVEL::ONE_S_LL_DEBUG, "mobileProvision not found");
        return 0;
    }
    if (RadIrivoz::isLogged(ONE_S_LOG_LEVEL::ONE_S_LL_DEBUG)) {
        RadIrivoz::radirivoz_Log(ONE_S_LOG_LEVEL::ONE_S_LL_DEBUG,
                                 "mobileProvision: " + plat::Value(*profile).description());
    }
    // An empty dictionary means the bundle carried no profile file.
    if (profile->empty()) {
        return 4;
    }
    // A profile for all devices is reported before its APNs environment is looked at.
    if (const plat::Value* all = profile->find("ProvisionsAllDevices"); all && all->boolValue()) {
        return 6;
    }
    const plat::Value* entitlements = profile->find("Entitlements");
    const plat::Value* environment = entitlements ? entitlements->find("aps-environment") : nullptr;
    // Any other aps-environment value, or a missing or non-string one, falls through to 4.
    if (environment && environment->isString() && environment->asString() == "development") {
        return 1;
    }
    return 4;
}
