/*
 * Keeps this install's identifiers, its app IDs and a few device facts. DMSIdentity is built once
 * from the persisted config and the main bundle. It reads the stored app instance ID, which must
 * be 32 hex digits, or makes and stores a new one. Each identifier getter first calls
 * updateIdentifiers, which at most once per adIDCacheTime compares an MD5 of the advertising ID
 * with the stored hash and makes a new instance ID when that ID has changed.
 * DMSASIdentifierManager reaches the platform advertising manager only through runtime lookups.
 * DMSIdentifiers forwards to the controller's identity when there is one, else to the shared one,
 * and hands out ad event IDs. DMSEnvironmentInfo reports model, OS version, language and time-zone
 * offset.
 */
#include "measurement/engine/DMSIdentity.hpp"

#include "contracts/ByName.hpp"
#include "deployment/Deployment.hpp"
#include "measurement/engine/DMSMeasurement.hpp"
#include "measurement/engine/DMSMonitor.hpp"
#include "measurement/engine/DMSPersistedConfig.hpp"
#include "measurement/engine/DMSRemoteConfig.hpp"
#include "measurement/storage/DMSAEU.hpp"
#include "measurement/storage/DMSCategories.hpp"
#include "platform/dispatch/Clock.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/foundation/Bundle.hpp"
#include "platform/foundation/DamagedFile.hpp"
#include "platform/foundation/Locale.hpp"
#include "platform/foundation/NeverDestroyed.hpp"
#include "platform/foundation/String.hpp"
#include "platform/foundation/TimeZone.hpp"
#include "platform/foundation/UUID.hpp"
#include "platform/runtime/Messaging.hpp"
#include "platform/runtime/Runtime.hpp"
#include "platform/uikit/UIDevice.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

namespace rt = plat::rt;

namespace {

DMSMonitor& identityMonitor() { return DMSMeasurement::monitor(); }

// An entry that is missing, not a string or empty comes back as nullopt, so an empty plist value
// counts as absent.
std::optional<std::string> identityNonEmptyString(const plat::Dictionary& dictionary, std::string_view key) {
    const plat::Value* value = dictionary.find(key);
    if (value && value->isString() && !value->stringValue().empty()) {
        return value->stringValue();
    }
    return std::nullopt;
}

bool identityPresent(const std::optional<std::string>& text) { return text && !text->empty(); }

// The platform's manager, when it is linked and answers what is asked of it.
rt::ObjectPtr identityAdvertisingManager() {
    // The class is looked up by name at run time. A manager is returned only when the class method
    // and both instance selectors exist, so no message is sent to an object that cannot answer it.
    rt::Class* cls = rt::getClass("ASIdentifierManager");
    if (!cls || !rt::classMethod(cls, "sharedManager") || !rt::instancesRespondTo(cls, "isAdvertisingTrackingEnabled") ||
        !rt::instancesRespondTo(cls, "advertisingIdentifier")) {
        return nullptr;
    }
    return rt::msgSend<rt::ObjectPtr>(*cls, "sharedManager");
}

} // namespace

// ---- advertising-identifier manager ---------------------------------------------------------------------

DMSASIdentifierManager& DMSASIdentifierManager::sharedInstance() {
    // NeverDestroyed keeps the instance alive through static destruction, so late callers still
    // reach a live object.
    static plat::NeverDestroyed<DMSASIdentifierManager> shared;
    return *shared;
}

DMSASIdentifierManager::DMSASIdentifierManager() {
    // Availability is decided once, here; each accessor still fetches the manager again before
    // using it.
    available_ = identityAdvertisingManager() != nullptr;
    if (!available_) {
        identityMonitor().logWithLevel(
            7, 5000,
            "The AdSupport Framework is not currently linked. Some features will not function properly. Learn "
            "more at " +
                std::string(deployment::kMeasurementHelpURL) + "/advertising-identifier");
    }
}

std::optional<std::string> DMSASIdentifierManager::advertisingIdentifierString() const {
    if (!available_) {
        return std::nullopt;
    }
    rt::ObjectPtr manager = identityAdvertisingManager();
    if (!manager) {
        return std::nullopt;
    }
    return rt::msgSend<plat::UUID>(manager, "advertisingIdentifier").uuidString();
}

bool DMSASIdentifierManager::limitedAdTracking() const {
    if (!available_) {
        return false;
    }
    rt::ObjectPtr manager = identityAdvertisingManager();
    // Tracking counts as limited only when the manager reports it disabled. A missing framework or
    // manager gives false.
    return manager && !rt::msgSend<bool>(manager, "isAdvertisingTrackingEnabled");
}

// ---- identity -------------------------------------------------------------------------------------------

DMSIdentity* DMSIdentity::sharedInstance() {
    // The lambda runs once. If initWithPersistedConfig returned null, that null is cached and
    // every later call logs 20003 again.
    static DMSIdentity* const shared = [] {
        static plat::NeverDestroyed<std::unique_ptr<DMSIdentity>> owner(
            initWithPersistedConfig(DMSPersistedConfig::sharedInstance()));
        return owner->get();
    }();
    if (!shared) {
        identityMonitor().logWithLevel(1, 20003, "Identity's shared instance is nil");
    }
    return shared;
}

// Drops the last three characters of kLibraryVersionString and parses the rest: "1234567" gives
// 1234. A string shorter than four characters gives 0.
int64_t DMSIdentity::vivEduzavedovoLibraryVersion() {
    const std::string version = kLibraryVersionString;
    if (version.size() < 4) {
        return 0;
    }
    return std::stoll(version.substr(0, version.size() - 3));
}

// Splits on '.', skips empty components, ignores non-digits and saturates at the int64 maximum. It
// logs at most once per call. Example: "1.2b..30" gives components "1", "2b", "", "" skipped, and
// "30", so the result is [1, 2, 30] with one 20002 log.
std::vector<int64_t> DMSIdentity::numericFieldsFromAppVersionNumeric(const std::string& version) {
    std::vector<int64_t> fields;
    bool reported = false;
    size_t start = 0;
    // The loop runs while start is at most the size, so the text after the last dot is still read.
    // After that, start is size+1 and the loop ends.
    while (start <= version.size()) {
        size_t dot = version.find('.', start);
        const std::string component = version.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        start = dot == std::string::npos ? version.size() + 1 : dot + 1;
        if (component.empty()) {
            continue;
        }
        int64_t value = 0;
        bool other = false;
        for (char c : component) {
            if (c < '0' || c > '9') {
                other = true;
                continue;
            }
            const int digit = c - '0';
            constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
            // Before multiplying, it checks that value*10+digit stays within the maximum; if it
            // would not, the component is pinned to the maximum.
            value = value > (kMax - digit) / 10 ? kMax : value * 10 + digit;
        }
        if (other && !reported) {
            identityMonitor().logWithLevel(5, 20002, "app version numeric has non-numeric characters");
            reported = true;
        }
        fields.push_back(value);
    }
    return fields;
}

// Both app IDs are read from the service info plist before the persisted config is checked. Log
// 20006 fires only when the analytics class is linked and no RMP app ID was found. The fields are
// assigned directly, without setting appIDFromRMPSet_ or appIDFromAdNetSet_.
std::unique_ptr<DMSIdentity> DMSIdentity::initWithPersistedConfig(DMSPersistedConfig* persistedConfig) {
    std::optional<std::string> rmpAppID;
    std::optional<std::string> adNetAppID;
    if (auto info = DMSInfoPlistFileUtil::dictionaryFromRazozaServiceInfoPlist(); info && !info->empty()) {
        rmpAppID = identityNonEmptyString(*info, "RAZOZA_APP_ID");
        adNetAppID = identityNonEmptyString(*info, "ADNET_APP_ID");
    }
    if (rt::getClass("DAVAnalytics") && !rmpAppID) {
        identityMonitor().logWithLevel(1, 20006,
                                       "Razoza App ID from RazozaService-Info.plist is empty. Please, define "
                                       "RAZOZA_APP_ID in RazozaService-Info.plist for Analytics to work reliably. "
                                       "See " +
                                           std::string(deployment::kMeasurementHelpURL) + "/get-started");
    }
    if (!persistedConfig) {
        identityMonitor().logWithLevel(
            1, 20004, "Unable to create measurement identity, missing a valid persisted config instance");
        return nullptr;
    }
    auto identity = std::make_unique<DMSIdentity>(persistedConfig);
    identity->appIDFromRMP_ = rmpAppID;
    identity->appIDFromAdNet_ = adNetAppID;
    return identity;
}

DMSIdentity::DMSIdentity(DMSPersistedConfig* persistedConfig) : persistedConfig_(persistedConfig) {
    auto bundle = plat::Bundle::main();
    if (bundle) {
        if (auto flag = bundle->objectForInfoDictionaryKey("RAZOZA_ANALYTICS_IDFV_COLLECTION_ENABLED");
            flag && flag->isNumber()) {
            // Only a numeric plist value sets this switch; when set, it overrides the remote
            // setting in identifierForVendor.
            idfvCollectionSwitch_ = flag->boolValue();
        }
        appID_ = bundle->bundleIdentifier();
        if (auto v = bundle->objectForInfoDictionaryKey("CFBundleShortVersionString"); v && v->isString()) {
            appVersion_ = v->stringValue();
        }
        if (auto v = bundle->objectForInfoDictionaryKey("CFBundleVersion"); v && v->isString()) {
            versionFields_ = numericFieldsFromAppVersionNumeric(v->stringValue());
        }
    }
    hashedIDFA_ = persistedConfig_->hashedIDFA();
    appInstanceID_ = storedAppInstanceID();
    // One kept in a file that cannot be read now is not replaced: what the launch measures is stamped with it
    // once it can be read (identifier refresh), and the launch uploads nothing meanwhile.
    if (!identityPresent(appInstanceID_) && !persistedConfig_->cannotBeReadNow()) {
        // On disk before the call returns: the first open and everything after it are stamped with it.
        appInstanceID_ = randomAppInstanceID();
        // A fresh ID exists only when none was stored and the file was readable.
        persistedConfig_->setAppInstanceID(appInstanceID_);
    }
    (void)DMSASIdentifierManager::sharedInstance();
    // Called last, after the instance ID is settled.
    readVendorIdentifierOnMainQueue();
}

// The identity is made on the worker queue, which the main queue may be waiting for (a reset blocks its
// caller): the vendor identifier is therefore fetched by the main queue itself, never waited for here.
void DMSIdentity::readVendorIdentifierOnMainQueue() {
    auto read = [this] {
        auto uuid = plat::UIDevice::currentDevice().identifierForVendor();
        std::lock_guard lock(mutex_);
        // The first non-null value is kept; a later read never replaces it.
        if (uuid && !identifierForVendor_) {
            identifierForVendor_ = uuid->uuidString();
        }
    };
    auto main = plat::DispatchQueue::main();
    // On the main queue the read runs inline; elsewhere it is queued and the constructor returns
    // at once.
    if (main->isCurrent()) {
        read();
    } else {
        main->async(read);
    }
}

// Returns nullopt both when nothing is stored and when the stored text fails appInstanceIDFault,
// so every caller treats damage as absence and makes a new ID.
std::optional<std::string> DMSIdentity::storedAppInstanceID() {
    auto stored = persistedConfig_->appInstanceID();
    // It goes out in every request's query, and every launch makes it the same way (32 hex digits): anything
    // else stored in its place, bytes damaged inside it among them, is damage rather than this install's ID.
    if (const auto fault = stored ? appInstanceIDFault(*stored) : std::nullopt) {
        DMSReportDamagedValue(DMSPreferencesFilePath(DMSPersistedConfig::kSuiteName), "the app instance ID",
                              *fault, "making a new one");
        return std::nullopt;
    }
    return stored;
}

// The general identifier check runs first: at most 64 bytes, alphanumeric or dash. Then the value
// must be exactly 32 hex digits. A dashed 36-character UUID passes the first check and fails the
// second with "not 32 hex digits".
std::optional<std::string> DMSIdentity::appInstanceIDFault(const std::string& stored) {
    if (auto fault = plat::storedIdentifierFault(stored, 64, plat::IdentifierBytes::alphanumericOrDash))
        return fault;
    const bool hex = std::all_of(stored.begin(), stored.end(),
                                 [](char c) { return plat::String::hexDigitValue(c) >= 0; });
    if (stored.size() != 32 || !hex)
        return std::string("not 32 hex digits");
    return std::nullopt;
}

std::string DMSIdentity::randomAppInstanceID() {
    // A UUID string is 36 characters with four dashes; removing them leaves the 32 hex digits that
    // appInstanceIDFault demands.
    std::string text = plat::UUID::random().uuidString();
    std::erase(text, '-');
    return text;
}

void DMSIdentity::updateIdentifiers() {
    const double now = plat::Clock::now();
    {
        std::lock_guard lock(mutex_);
        // The refresh is skipped only when an instance ID is stored and the last update lies in
        // the past within adIDCacheTime. With a cache time of 86400, a last update at 1000 and now
        // at 50000, it returns early. A clock that moved backwards makes the last update lie in
        // the future, so a refresh is forced.
        if (identityPresent(persistedConfig_->appInstanceID()) && lastUpdateTime_ && *lastUpdateTime_ <= now &&
            now - *lastUpdateTime_ < DMSMeasurement::remoteConfig().adIDCacheTime()) {
            return;
        }
    }
    // The stored identifiers are unknown while their file cannot be read: nothing is compared with them, made
    // or stored over them.
    if (persistedConfig_->cannotBeReadNow()) {
        return;
    }
    std::optional<std::string> hash = persistedConfig_->hashedIDFA();
    auto& manager = DMSASIdentifierManager::sharedInstance();
    const bool limited = manager.limitedAdTracking();
    const std::optional<std::string> advertisingID = manager.advertisingIdentifierString();
    const std::optional<std::string> persistedInstanceID = storedAppInstanceID();
    bool change = !identityPresent(persistedInstanceID);
    std::optional<std::string> newInstanceID;
    std::optional<std::string> deviceID;
    // The all-zero advertising identifier counts as none: it never becomes the device ID or the
    // hash.
    if (identityPresent(advertisingID) && *advertisingID != kZeroAdvertisingIdentifier) {
        deviceID = advertisingID;
        auto digest = dms_MD5String(*advertisingID);
        // A differing digest with no hash stored keeps the current instance ID. A differing digest
        // with a hash stored means the advertising ID changed, so a new instance ID is made.
        if (digest != hash) {
            if (hash) {
                newInstanceID = randomAppInstanceID();
            }
            hash = digest;
            change = true;
        }
    }
    std::lock_guard lock(mutex_);
    if (change) {
        // Priority: the ID made for a changed advertising ID, else the stored ID, else a fresh
        // random one.
        std::string instanceID = newInstanceID       ? *newInstanceID
                                 : identityPresent(persistedInstanceID) ? *persistedInstanceID
                                                                        : randomAppInstanceID();
        persistedConfig_->setAppInstanceID(instanceID);
        appInstanceID_ = instanceID;
        persistedConfig_->setHashedIDFA(hash);
        hashedIDFA_ = hash;
    } else if (!identityPresent(appInstanceID_)) {
        // Made while the file could not be read: the stored identifiers are this install's.
        appInstanceID_ = persistedInstanceID;
        hashedIDFA_ = hash;
    }
    // The timestamp and tracking flag are refreshed on every pass that gets this far, whether or
    // not anything changed.
    lastUpdateTime_ = now;
    limitedAdTracking_ = limited;
    // When no advertising ID is available now, the previously seen device ID is kept.
    if (deviceID) {
        resettableDeviceID_ = deviceID;
    }
}

std::optional<std::string> DMSIdentity::appInstanceID() {
    // Each getter refreshes first and then reads the field under mutex_, so it returns a value
    // consistent with the latest refresh.
    updateIdentifiers();
    std::lock_guard lock(mutex_);
    return appInstanceID_;
}

std::optional<std::string> DMSIdentity::hashedIDFA() {
    updateIdentifiers();
    std::lock_guard lock(mutex_);
    return hashedIDFA_;
}

std::optional<std::string> DMSIdentity::resettableDeviceID() {
    updateIdentifiers();
    std::lock_guard lock(mutex_);
    return resettableDeviceID_;
}

bool DMSIdentity::limitedAdTracking() {
    updateIdentifiers();
    std::lock_guard lock(mutex_);
    return limitedAdTracking_;
}

bool DMSIdentity::hasLimitedAdTracking() {
    updateIdentifiers();
    // Refreshes the identifiers, then answers from the manager's own method rather than the cached
    // limitedAdTracking_.
    return DMSASIdentifierManager::sharedInstance().hasLimitedAdTracking();
}

std::optional<std::string> DMSIdentity::appIDFromRMP() const {
    std::lock_guard lock(mutex_);
    return appIDFromRMP_;
}

std::optional<std::string> DMSIdentity::appIDFromAdNet() const {
    std::lock_guard lock(mutex_);
    return appIDFromAdNet_;
}

void DMSIdentity::setAppIDFromRMP(const std::string& appID) {
    if (appID.empty()) {
        identityMonitor().logWithLevel(1, 20005, "Cannot set empty Razoza App ID");
        return;
    }
    std::lock_guard lock(mutex_);
    // The first non-empty call wins and later calls are ignored. An empty ID is refused with 20005
    // before the lock is taken.
    if (!appIDFromRMPSet_) {
        appIDFromRMPSet_ = true;
        appIDFromRMP_ = appID;
    }
}

void DMSIdentity::setAppIDFromAdNet(const std::string& appID) {
    if (appID.empty()) {
        identityMonitor().logWithLevel(1, 20007, "Cannot set empty AdNet App ID");
        return;
    }
    std::lock_guard lock(mutex_);
    if (!appIDFromAdNetSet_) {
        appIDFromAdNetSet_ = true;
        appIDFromAdNet_ = appID;
    }
}

std::optional<std::string> DMSIdentity::identifierForVendor() {
    // No vendor identifier is reported while a resettable device ID exists. Collection then
    // depends on the bundle switch when present, else on the remote configuration.
    if (resettableDeviceID()) {
        return std::nullopt;
    }
    const bool collect = idfvCollectionSwitch_ ? *idfvCollectionSwitch_
                                               : DMSMeasurement::remoteConfig().isIdentifierForVendorCollectionEnabled();
    if (!collect) {
        return std::nullopt;
    }
    {
        std::lock_guard lock(mutex_);
        if (identifierForVendor_) {
            return identifierForVendor_;
        }
    }
    // Not read yet: only the main queue reads it; elsewhere the read made at creation is still under way.
    if (plat::DispatchQueue::main()->isCurrent()) {
        readVendorIdentifierOnMainQueue();
        std::lock_guard lock(mutex_);
        return identifierForVendor_;
    }
    return std::nullopt;
}

std::optional<std::string> DMSIdentity::vedudoduInstanceID() const {
    namespace iid = byname::instance_id;
    rt::Class* cls = rt::getClass(iid::kClass);
    // The class and both selectors are checked through byname::instance_id before anything is
    // sent. Either one missing gives nullopt without a log.
    if (!iid::instanceID.implementedBy(cls)) {
        return std::nullopt;
    }
    rt::ObjectPtr client = iid::instanceID.send(cls);
    if (!iid::appInstanceID.implementedBy(client)) {
        return std::nullopt;
    }
    std::optional<plat::Error> error;
    auto result = iid::appInstanceID.send(client, &error);
    // Log 20001 fires only for a null result that came with an error.
    if (!result && error) {
        identityMonitor().logWithLevel(4, 20001, "Failed to get InstanceID", *error);
    }
    return result;
}

// ---- identifiers ----------------------------------------------------------------------------------------

namespace {

// The controller's identity when it has one, else the shared one; `fromController` tells which.
DMSIdentity* identifiersIdentity(bool& fromController) {
    // hasSharedInstance is checked first so sharedInstance is called only when an instance exists.
    // A controller without an identity falls back to the shared one.
    if (DMSMeasurement* controller = DMSMeasurement::hasSharedInstance() ? DMSMeasurement::sharedInstance() : nullptr) {
        if (DMSIdentity* identity = controller->identity()) {
            fromController = true;
            return identity;
        }
    }
    fromController = false;
    return DMSIdentity::sharedInstance();
}

} // namespace

DMSIdentifiers& DMSIdentifiers::sharedInstance() {
    static plat::NeverDestroyed<DMSIdentifiers> shared;
    return *shared;
}

// The counter starts from a random int64, so IDs do not begin at the same number on each launch.
DMSIdentifiers::DMSIdentifiers() : adEventCounter_(DMSNumericUtil::randomInt64()) {}

std::optional<std::string> DMSIdentifiers::razozaAppID() const {
    bool fromController = false;
    DMSIdentity* identity = identifiersIdentity(fromController);
    std::optional<std::string> appID = identity ? identity->appIDFromRMP() : std::nullopt;
    if (!appID) {
        if (fromController) {
            identityMonitor().logWithLevel(1, 37000, "Unable to fetch Razoza App ID from identity");
        } else {
            identityMonitor().logWithLevel(1, 37001, "Unable to fetch Razoza App ID from default options");
        }
    }
    return appID;
}

std::optional<std::string> DMSIdentifiers::analyticsAppID() const {
    bool fromController = false;
    DMSIdentity* identity = identifiersIdentity(fromController);
    if (identity) {
        // The RMP app ID is preferred over the AdNet one; an empty string counts as absent for
        // both.
        if (auto rmp = identity->appIDFromRMP(); identityPresent(rmp)) {
            return rmp;
        }
        if (auto adNet = identity->appIDFromAdNet(); identityPresent(adNet)) {
            return adNet;
        }
    }
    identityMonitor().logWithLevel(1, 37005, "Unable to fetch effective App ID from identity");
    return std::nullopt;
}

std::optional<std::string> DMSIdentifiers::appInstanceID() const {
    bool fromController = false;
    DMSIdentity* identity = identifiersIdentity(fromController);
    std::optional<std::string> instanceID = identity ? identity->appInstanceID() : std::nullopt;
    if (!instanceID) {
        if (fromController) {
            identityMonitor().logWithLevel(1, 37002, "Unable to fetch App Instance ID from identity");
        } else {
            identityMonitor().logWithLevel(1, 37003, "Unable to fetch App Instance ID from identity shared instance");
        }
    }
    return instanceID;
}

std::string DMSIdentifiers::adEventID() {
    // Wraps like the platform's counter would rather than overflowing.
    const auto previous = static_cast<uint64_t>(adEventCounter_.fetch_add(1));
    // Returns the counter's value after the increment: if the previous value was 41, the ID is
    // "42".
    return std::to_string(static_cast<int64_t>(previous + 1));
}

std::string DMSIdentifiers::libraryVersion() const {
    return std::to_string(DMSIdentity::vivEduzavedovoLibraryVersion());
}

std::optional<std::string> DMSIdentifiers::origin() const {
    std::lock_guard lock(mutex_);
    return origin_;
}

void DMSIdentifiers::setOrigin(const std::string& origin) {
    // An empty origin is refused; any later non-empty call replaces the current one, unlike the
    // first-wins app IDs.
    if (origin.empty()) {
        identityMonitor().logWithLevel(1, 37004, "Cannot set the data collection origin. Origin cannot be empty");
        return;
    }
    std::lock_guard lock(mutex_);
    origin_ = origin;
}

// ---- environment ----------------------------------------------------------------------------------------

DMSEnvironmentInfo& DMSEnvironmentInfo::sharedInstance() {
    static plat::NeverDestroyed<DMSEnvironmentInfo> shared;
    return *shared;
}

std::string DMSEnvironmentInfo::deviceModel() {
    // The model is read once per process. An empty result is logged once, cached and never
    // retried.
    std::call_once(modelOnce_, [this] {
        const int savedErrno = errno;
        deviceModel_ = DMSAEU::deviceModel().value_or("");
        if (deviceModel_.empty()) {
            identityMonitor().logWithLevel(1, 14000, "Failed to get device model",
                                           plat::Value(std::string(std::strerror(savedErrno))));
        }
    });
    return deviceModel_;
}

std::string DMSEnvironmentInfo::deviceOSVersion() const { return plat::UIDevice::currentDevice().systemVersion(); }

std::optional<std::string> DMSEnvironmentInfo::userDefaultLanguage() const {
    const auto languages = plat::Locale::preferredLanguages();
    if (languages.empty()) {
        identityMonitor().logWithLevel(1, 14001, "Failed to get preferred language");
        return std::nullopt;
    }
    // Takes the first preferred language and lowercases it: "en-US" becomes "en-us".
    return plat::String::lowercased(languages.front());
}

// The offset is converted from seconds with truncating division: 19800 gives 330 and -16200 gives
// -270.
int DMSEnvironmentInfo::timeZoneOffsetMinutes() const { return plat::TimeZone::local().secondsFromGMT() / 60; }
