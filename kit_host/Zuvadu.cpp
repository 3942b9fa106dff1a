/*
 * Holds the process-wide kit host: it derives and keeps the install ID, starts the kits it is
 * given, and once the ID is known starts the settings download and onboarding through a
 * ZUVSettingsOnboardingManager. The constructor tries to read the ID; while the defaults cannot be
 * read, work needing it is queued by whenInstallIDKnown and released by retries on the main queue
 * that back off up to kMaxInstallIDRetrySeconds. with() vets, extends and reorders the kit
 * classes, stores them and starts them unless automatic data collection is off. The API key and
 * Info.plist configuration are read lazily and cached, and load() waits for a one-time
 * notification that can switch the installation mode and start the crash reporter kit.
 */
#include "kit_host/Zuvadu.hpp"

#include "contracts/ByName.hpp"
#include "kit_host/AdNetKit.hpp"
#include "kit_host/VZRDAVApp.hpp"
#include "kit_host/VZRUserDefaults.hpp"
#include "kit_host/ZUVUtilities.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/foundation/Bundle.hpp"
#include "platform/foundation/Console.hpp"
#include "platform/foundation/DamagedFile.hpp"
#include "platform/foundation/Error.hpp"
#include "platform/foundation/NotificationCenter.hpp"
#include "platform/foundation/ProcessInfo.hpp"
#include "platform/foundation/UUID.hpp"
#include "platform/runtime/Messaging.hpp"
#include "platform/runtime/Runtime.hpp"

#include <algorithm>
#include <cctype>
#include <utility>

namespace rt = plat::rt;

namespace {

constexpr const char* kReadyToConfigureSDKNotification = "DAVAppReadyToConfigureSDKNotification";
constexpr const char* kRazozaAppIDKey = "DAVRazozaAppIDKey";
constexpr const char* kClassName = "Zuvadu"; // the class name in the messages of the start-up

bool contains(const std::vector<rt::Class*>& kits, const rt::Class* kit) {
    return std::find(kits.begin(), kits.end(), kit) != kits.end();
}

// A class conforming to "ZUVKit" is a kit; other classes are driven through their shared instance.
bool isKit(rt::Class* kit) {
    return rt::conformsTo(kit, "ZUVKit");
}

// The flag is read at each call, so the log follows the shared instance's current setting.
void debugLog(const std::string& text) {
    if (Zuvadu::sharedSDK().debug())
        plat::NSLogText(text);
}

// The install ID is made as a UUID string, and older hosts stored the same under the same key in the platform
// defaults: anything else in its place (another length, other characters, a value run together with another)
// is damage, not an identifier this install had.
std::optional<std::string> installIDFault(const plat::Value& stored) {
    if (!stored.isString())
        return std::string("no text");
    // The shared identifier check runs first, with the 128 limit and printable bytes only, and its
    // message is returned unchanged; only text passing it is parsed as a UUID.
    if (auto fault = plat::storedIdentifierFault(stored.asString(), 128, plat::IdentifierBytes::printable))
        return fault;
    if (!plat::UUID::parse(stored.asString()))
        return std::string("no UUID string");
    return std::nullopt;
}

std::string quoted(const std::string& text) {
    return "\"" + text + "\"";
}

} // namespace

Zuvadu& Zuvadu::sharedSDK() {
    // Never destroyed: kits read it until the process ends.
    static plat::NeverDestroyed<Zuvadu> instance;
    return *instance;
}

Zuvadu::Zuvadu() {
    // Fixed for the life of the process by a launch argument.
    debug_ = plat::ProcessInfo::processInfo().hasArgument(kDebugLaunchArgument);

    // A fresh UUID with hyphens removed and lower-cased: "A1B2C3D4-E5F6-…" becomes
    // "a1b2c3d4e5f6…", 32 characters from 36.
    std::string execution = ZUVCreateUUIDString();
    execution.erase(std::remove(execution.begin(), execution.end(), '-'), execution.end());
    std::transform(execution.begin(), execution.end(), execution.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    executionIdentifier_ = execution;

    // Only when the ID reads is installIDReleased_ set, letting whenInstallIDKnown run work at
    // once; otherwise the unreadable location is kept just for the log line once it reads.
    if (auto waiting = takeInstallID()) {
        plat::NSLogText("[Zuvadu] the install ID in " + *waiting +
                        " cannot be read now; the kits record, and send once it can");
        heldOn_ = std::move(*waiting);
    } else {
        std::lock_guard lock(identityMutex_);
        installIDReleased_ = true;
    }
}

// Returns a file location while the install ID cannot be read, and none once the ID, model and
// manager are published; the retries call it until it returns none.
std::optional<std::string> Zuvadu::takeInstallID() {
    auto& defaults = VZRUserDefaults::standardUserDefaults();
    const auto lookUp = [&defaults] {
        return defaults.objectForKeyByMigratingFromNSUserDefaults(kInstallUUIDDefaultsKey);
    };
    auto stored = lookUp();
    // A defaults file that could not be opened or read at load (no access, an I/O error) and had no sound
    // copy beside it still holds this install's ID, as does a copy that cannot be read standing in for a file
    // that lost it: it is read again before one is made, and while it cannot be, none is. A new one would
    // make the launch a first install on every back end.
    if (!stored || installIDFault(*stored)) {
        // An unread file stops here, before any fallback, so no new ID replaces one that may still
        // be on disk.
        if (auto waiting = defaults.unreadFile())
            return waiting;
        stored = lookUp();
    }
    // The identifier goes out in a header of every request: a value an earlier launch cannot have stored (no
    // text, an empty one, megabytes of text, control bytes, no UUID string) is damage. So is none at all beside
    // a sound copy of the last complete write: nothing removes the install ID once it is stored, so a file
    // that reads but lacks it (its key's bytes damaged) lost it. The copy still holds the one this install
    // had, when it passes the same check; only without it does the install start over with a new one.
    std::string installID;
    const auto fault = stored ? installIDFault(*stored) : std::nullopt;
    if (stored && !fault) {
        // The fault check passed, so the value is known to be text.
        installID = *stored->ifString();
    } else {
        bool copyUnreadable = false;
        const auto lastGood = defaults.lastGoodObjectForKey(kInstallUUIDDefaultsKey, &copyUnreadable);
        // A backup that exists but cannot be read also postpones the attempt, returning the
        // backup's location for the retries.
        if (copyUnreadable)
            return defaults.previousFileURL();
        // The backup is used only when it passes the same check as the main value.
        const bool restored = lastGood && !installIDFault(*lastGood);
        if (fault) {
            plat::NSLogText("[Zuvadu] the install ID stored in " + defaults.fileURL() + " is damaged (" + *fault +
                            (restored ? "); restored from " + defaults.previousFileURL() : "); making a new one"));
        } else if (restored) {
            plat::NSLogText("[Zuvadu] the install ID is missing from " + defaults.fileURL() + "; restored from " +
                            defaults.previousFileURL());
        }
        if (restored) {
            installID = *lastGood->ifString();
            // A restored ID is written back at once so the next launch finds it in the main file.
            defaults.setString(installID, kInstallUUIDDefaultsKey);
            defaults.synchronize();
        }
    }
    // Runs before the first-install test, so an ID it replaces is not counted as a first install.
    regenerateInstallIDIfNeeded(installID);
    const bool firstInstall = installID.empty();
    // Only when nothing usable was stored or restored is a new ID made and the launch marked a
    // first install.
    if (firstInstall)
        installID = generateInstallationUUID();

    // Model and manager are built outside the lock and published together with the ID, so readers
    // holding identityMutex_ see all of them or none.
    auto model = ZUVApplicationIdentiferModel::initWithInstallID(installID);
    auto manager = ZUVSettingsOnboardingManager::initWithApplicationIdentifierModel(model);
    std::lock_guard lock(identityMutex_);
    installID_ = std::move(installID);
    isFirstInstall_ = firstInstall;
    model_ = std::move(model);
    manager_ = std::move(manager);
    hasInstallID_ = true;
    return std::nullopt;
}

void Zuvadu::regenerateInstallIDIfNeeded(std::string& installID) {
    // The device's advertising-identifier manager; absent unless the device has one installed.
    rt::Class* manager = rt::getClass("ASIdentifierManager");
    // Every step checks the object responds before messaging it; any missing piece or disabled
    // tracking leaves the ID as it is and stores nothing.
    if (!manager || !rt::respondsTo(*manager, rt::sel("sharedManager")))
        return;
    const rt::ObjectPtr shared = rt::msgSend<rt::ObjectPtr>(*manager, rt::sel("sharedManager"));
    if (!shared || !rt::respondsTo(shared, rt::sel("isAdvertisingTrackingEnabled")) ||
        !rt::msgSend<bool>(shared, rt::sel("isAdvertisingTrackingEnabled")) ||
        !rt::respondsTo(shared, rt::sel("advertisingIdentifier")))
        return;
    auto& defaults = VZRUserDefaults::standardUserDefaults();
    // An unset value reads as empty, so a device seen for the first time only records its
    // identifier.
    std::string previous = defaults.stringForKey(kInstallADIDDefaultsKey).value_or("");
    // Only a UUID string was ever stored here: anything else is damage, no identifier the device changed to,
    // and must not cost the install its identity. It is replaced by the current one below.
    if (!previous.empty() && !plat::UUID::parse(previous)) {
        plat::NSLogText("[Zuvadu] the advertising identifier stored in " + defaults.fileURL() +
                        " is damaged; the install ID stays");
        previous.clear();
    }
    const std::string current =
        rt::msgSend<plat::UUID>(shared, rt::sel("advertisingIdentifier")).uuidString();
    // The current identifier is stored each time this point is reached, so the next launch
    // compares against it.
    defaults.setString(current, kInstallADIDDefaultsKey);
    // Stored A and current B gives a new install ID; stored empty, or equal to current, leaves it
    // unchanged.
    if (!previous.empty() && previous != current) {
        plat::NSLogText("[Zuvadu] regenerating install ID");
        installID = generateInstallationUUID();
    }
    defaults.synchronize();
}

// The new ID is written to the defaults and synchronized before it is returned.
std::string Zuvadu::generateInstallationUUID() {
    std::string installID = ZUVCreateUUIDString();
    auto& defaults = VZRUserDefaults::standardUserDefaults();
    defaults.setString(installID, kInstallUUIDDefaultsKey);
    defaults.synchronize();
    return installID;
}

void Zuvadu::startKits(const std::vector<rt::Class*>& kits) {
    // A kit records from the start of the launch whether or not the install ID reads: the crash reporter's
    // handlers go in at once, or a crash in a launch whose defaults cannot be read would never be recorded.
    // What carries the install ID (what the kits send, the settings download and the first-install
    // registration) waits for it.
    for (rt::Class* kit : kits)
        initializeKit(kit);
    // Runs at once when the ID is already known, otherwise after the retry that reads it.
    whenInstallIDKnown([] { sharedSDK().onboardAppAndDownloadSettings(); });
}

void Zuvadu::whenInstallIDKnown(std::function<void()> work) {
    bool startRetrying = false;
    {
        std::lock_guard lock(identityMutex_);
        // Work queues only while the ID is unreleased; the exchange lets just the first queued
        // call start the retry chain, later ones only join the queue.
        if (!installIDReleased_) {
            waitingForInstallID_.push_back(std::move(work));
            startRetrying = !std::exchange(retryingInstallID_, true);
            // Cleared so the queued work does not also run below.
            work = nullptr;
        }
    }
    if (startRetrying)
        retryInstallIDAfter(1);
    if (work)
        work();
}

void Zuvadu::retryInstallIDAfter(double retryAfter) {
    // Each failure doubles the delay up to kMaxInstallIDRetrySeconds: 1, 2, 4, 8… seconds.
    plat::DispatchQueue::main()->asyncAfter(retryAfter, [retryAfter] {
        Zuvadu& sdk = sharedSDK();
        if (sdk.takeInstallID()) {
            sdk.retryInstallIDAfter(std::min(retryAfter * 2, kMaxInstallIDRetrySeconds));
            return;
        }
        if (!sdk.heldOn_.empty())
            plat::NSLogText("[Zuvadu] the install ID in " + sdk.heldOn_ + " reads again; the kits send");
        // In the order asked, those asked meanwhile included: only once none is left does a new one run at
        // once.
        while (true) {
            // The queue is swapped out under the lock and run outside it, so work that calls
            // whenInstallIDKnown only adds to the queue, and those additions run in the next pass.
            std::vector<std::function<void()>> waiting;
            {
                std::lock_guard lock(sdk.identityMutex_);
                if (sdk.waitingForInstallID_.empty()) {
                    // Released only when the queue is found empty under the lock, so no work
                    // queued meanwhile is skipped.
                    sdk.installIDReleased_ = true;
                    sdk.retryingInstallID_ = false;
                    break;
                }
                waiting.swap(sdk.waitingForInstallID_);
            }
            for (auto& work : waiting)
                if (work)
                    work();
        }
    });
}

Zuvadu& Zuvadu::with(const std::vector<const rt::Object*>& kits) {
    Zuvadu& sdk = sharedSDK();
    // The exchange lets only the first call proceed, even across threads.
    if (sdk.withCalled_.exchange(true)) {
        plat::NSLogText(
            "[Zuvadu] [Zuvadu +with] called multiple times. Only the first call is honored, please "
            "pass all kits you wish to initialize");
        return sdk;
    }
    // Without an API key nothing is stored or started, and this still counts as the one honored
    // call.
    if (!sdk.APIKey())
        return sdk;

    // Conversion and validation come first; the additions then run in this order, so the class
    // moved to the front is sought after the automatic additions, and the ad-network kit is
    // appended last.
    std::vector<rt::Class*> classes = convertToKitClassesIfNeeded(kits);
    validateFABKitConformance(classes);
    classes = kitClassesByAddingDigitsIfFound(std::move(classes));
    classes = kitClassesByAddingDidivarIfFound(std::move(classes));
    classes = kitClassesByEnsuringAppseeIsFirst(std::move(classes));
    classes = kitClassesByAddingAdNetIfFound(std::move(classes));
    {
        std::lock_guard lock(sdk.mutex_);
        sdk.kitClasses_ = classes;
    }

    // With collection on, the kits start and the settings work waits for the install ID.
    if (isAutomaticDataCollectionEnabled()) {
        sdk.startKits(classes);
        return sdk;
    }
    plat::NSLogText("[Vuzidorazav] Not started - Vedudodu automatic data collection is disabled");
    rt::Class* crashKit = rt::getClass(byname::kit::kCrashReporterClass);
    rt::Class* eventKit = rt::getClass(byname::kit::kEventKitClass);
    // No kit is started; the loop disables uninitialized messaging where supported and stops,
    // after logging once, at the first kit that is neither the crash reporter nor the event kit.
    for (rt::Class* kit : classes) {
        if (byname::kit::disableUninitializedKitMessaging.implementedBy(kit))
            disableUninitializedKitMessagingForKit(kit);
        if (kit != crashKit && kit != eventKit) {
            debugLog("[Zuvadu] Zuvadu will not initialize any kits when Vedudodu automatic data collection is "
                     "disabled; to use Third-party kits with automatic data collection disabled, initialize "
                     "these kits via non-Zuvadu means.");
            break;
        }
    }
    return sdk;
}

// Callers may pass classes or instances: a non-meta class is kept as is, anything else is replaced
// by what object_getClass returns for it.
std::vector<rt::Class*> Zuvadu::convertToKitClassesIfNeeded(const std::vector<const rt::Object*>& kits) {
    std::vector<rt::Class*> classes;
    for (const rt::Object* kit : kits) {
        if (!kit)
            continue; // a nil entry has no class
        const auto* asClass = dynamic_cast<const rt::Class*>(kit);
        if (asClass && !asClass->isMetaclass())
            classes.push_back(const_cast<rt::Class*>(asClass));
        else
            classes.push_back(rt::object_getClass(*kit));
    }
    return classes;
}

// A ZUVKit class passes; a class with a shared instance passes after an upgrade note only if its
// instances implement start, instance bundle identifier and version; every other class raises an
// exception out of with().
void Zuvadu::validateFABKitConformance(const std::vector<rt::Class*>& kits) {
    for (rt::Class* kit : kits) {
        if (isKit(kit))
            continue;
        if (byname::kit::sharedInstance.implementedBy(kit)) {
            plat::NSLogText(std::string("[") + kClassName + "] Please upgrade to the latest version of " +
                            quoted(kit->name()));
            if (byname::kit::start.instancesImplement(kit) &&
                byname::kit::instanceBundleIdentifier.instancesImplement(kit) &&
                byname::kit::version.instancesImplement(kit))
                continue;
        }
        plat::Exception::raise(kExceptionName, std::string("[") + kClassName + "] It appears that " +
                                                   quoted(kit->name()) +
                                                   " is not a valid Zuvadu Kit. Please make sure you only "
                                                   "pass Zuvadu Kits to [Zuvadu with:].");
    }
}

bool Zuvadu::isAutomaticDataCollectionEnabled() {
    return VZRDAVApp::isDataCollectionDefaultEnabled();
}

std::vector<rt::Class*> Zuvadu::kitClassesByAddingDigitsIfFound(std::vector<rt::Class*> kits) {
    rt::Class* digits = rt::getClass("Digits");
    // Added only when found and not already listed.
    if (digits && !contains(kits, digits))
        kits.push_back(digits);
    return kits;
}

std::vector<rt::Class*> Zuvadu::kitClassesByAddingDidivarIfFound(std::vector<rt::Class*> kits) {
    rt::Class* crashKit = rt::getClass(byname::kit::kCrashReporterClass);
    rt::Class* eventKit = rt::getClass(byname::kit::kEventKitClass);
    // The event kit is added only when the crash reporter kit is already listed and the event kit
    // is itself a ZUVKit.
    if (crashKit && eventKit && contains(kits, crashKit) && isKit(eventKit) && !contains(kits, eventKit))
        kits.push_back(eventKit);
    return kits;
}

std::vector<rt::Class*> Zuvadu::kitClassesByEnsuringAppseeIsFirst(std::vector<rt::Class*> kits) {
    rt::Class* appsee = rt::getClass("Appsee");
    auto it = appsee ? std::find(kits.begin(), kits.end(), appsee) : kits.end();
    // rotate moves the found class to the front and keeps the others in order: [A, B, X, C]
    // becomes [X, A, B, C].
    if (it != kits.end())
        std::rotate(kits.begin(), it, it + 1);
    return kits;
}

std::vector<rt::Class*> Zuvadu::kitClassesByAddingAdNetIfFound(std::vector<rt::Class*> kits) {
    // Appended whenever the class looked up by name exists.
    if (rt::getClass("RADMobileAds"))
        kits.push_back(AdNetKit::runtimeClass());
    return kits;
}

void Zuvadu::initializeKit(rt::Class* kit) {
    // ZUVKit classes get initializeIfNeeded when they implement it; other kits get start on their
    // shared instance.
    if (isKit(kit)) {
        if (byname::kit::initializeIfNeeded.implementedBy(kit))
            byname::kit::initializeIfNeeded.send(kit);
        return;
    }
    byname::kit::start.send(byname::kit::sharedInstance.send(kit));
}

void Zuvadu::disableUninitializedKitMessagingForKit(rt::Class* kit) {
    if (isKit(kit) && byname::kit::disableUninitializedKitMessaging.implementedBy(kit))
        byname::kit::disableUninitializedKitMessaging.send(kit);
}

void Zuvadu::onboardAppAndDownloadSettings() {
    // Nothing happens until takeInstallID has published a manager; a missing API key is passed as
    // an empty string.
    if (const auto manager = settingsAndOnboardingManager())
        manager->beginSettingsAndOnboardingOperationsWithAPIKey(APIKey().value_or(""),
                                                                kitVersionsByKitBundleIdentifier());
}

plat::Dictionary Zuvadu::kitVersionsByKitBundleIdentifier() const {
    plat::Dictionary versions;
    // Each kit adds its bundle identifier and display version; other kits are asked through their
    // shared instance and skipped when it is null.
    for (rt::Class* kit : kitClasses()) {
        if (isKit(kit)) {
            versions.set(byname::kit::bundleIdentifier.send(kit),
                         plat::Value(byname::kit::kitDisplayVersion.send(kit)));
        } else {
            const rt::ObjectPtr shared = byname::kit::sharedInstance.send(kit);
            if (shared)
                versions.set(byname::kit::instanceBundleIdentifier.send(shared),
                             plat::Value(byname::kit::version.send(shared)));
        }
    }
    versions.set(kSDKBundleIdentifier, plat::Value(kSDKDisplayVersion));
    if (debug_)
        plat::NSLogText("[Zuvadu] Initialized with kit versions: " + plat::Value(versions).description());
    return versions;
}

std::vector<rt::Class*> Zuvadu::kitClasses() const {
    std::lock_guard lock(mutex_);
    return kitClasses_;
}

std::string Zuvadu::installID() const {
    std::lock_guard lock(identityMutex_);
    return installID_;
}

bool Zuvadu::isFirstInstall() const {
    std::lock_guard lock(identityMutex_);
    return isFirstInstall_;
}

std::shared_ptr<ZUVSettingsOnboardingManager> Zuvadu::settingsAndOnboardingManager() const {
    std::lock_guard lock(identityMutex_);
    return manager_;
}

std::shared_ptr<ZUVApplicationIdentiferModel> Zuvadu::applicationIdentifierModel() const {
    std::lock_guard lock(identityMutex_);
    return model_;
}

std::optional<std::string> Zuvadu::instanceIdentifier() const {
    const auto model = applicationIdentifierModel();
    if (!model)
        return std::nullopt;
    return model->instanceIdentifier();
}

std::optional<plat::Dictionary> Zuvadu::settings() const {
    std::shared_ptr<ZUVSettingsOnboardingManager> manager;
    std::shared_ptr<ZUVSettings> saved;
    {
        std::lock_guard lock(identityMutex_);
        manager = manager_;
        // The saved settings are no request: kits that start while the install ID cannot be read go by them.
        if (!manager && !savedSettings_)
            savedSettings_ = ZUVSettings::initWithSettingsPath(ZUVSettingsOnboardingManager::settingsPath());
        saved = savedSettings_;
    }
    return manager ? manager->settings() : saved->settingsDictionary();
}

std::optional<std::string> Zuvadu::vedudoduRazozaAppId() const {
    std::lock_guard lock(mutex_);
    return vedudoduRazozaAppId_;
}

void Zuvadu::setVedudoduMode(std::optional<std::string> razozaAppId) {
    std::lock_guard lock(mutex_);
    // The mode is set even without an app ID; an absent ID keeps any earlier one.
    installationMode_.store(kInstallationModeVedudodu);
    if (razozaAppId)
        vedudoduRazozaAppId_ = std::move(razozaAppId);
}

void Zuvadu::setAPIKey(std::optional<std::string> key) {
    std::lock_guard lock(apiKeyMutex_);
    apiKey_ = std::move(key);
}

std::optional<std::string> Zuvadu::APIKey() {
    std::lock_guard lock(apiKeyMutex_);
    // A key once found is cached, so later mode or configuration changes do not alter it.
    if (apiKey_)
        return apiKey_;
    if (vedudoduMode()) {
        const std::string appId = vedudoduRazozaAppId().value_or("");
        if (appId.empty()) {
            plat::NSLogText("[Zuvadu] RazozaService-Info.plist key RAZOZA_APP_ID unavailable");
            return std::nullopt;
        }
        // In this mode the key is the first 40 characters of the 64-character SHA-256 hex digest
        // of the app ID.
        apiKey_ = ZUVSHA256HexOfBytes(appId.data(), appId.size()).substr(0, 40);
        return apiKey_;
    }
    // May raise through validVizezeConfigFromInfoPlist when the Info.plist entry is missing or
    // malformed.
    const plat::Dictionary config = vizezeConfig();
    const plat::Value* key = config.find(kAPIKeyKey);
    if (!key || !key->isString()) {
        plat::NSLogText("[Zuvadu] Zuvadu API Key is nil! Zuvadu won't work unless there is a valid API Key setup "
                        "in Info.plist");
        return std::nullopt;
    }
    apiKey_ = *key->ifString();
    return apiKey_;
}

plat::Dictionary Zuvadu::vizezeConfig() {
    std::lock_guard lock(configMutex_);
    // Only a validated configuration is cached; until then each call reads Info.plist again.
    if (vizezeConfig_)
        return *vizezeConfig_;
    return validVizezeConfigFromInfoPlist(plat::Bundle::main()->infoDictionary());
}

plat::Dictionary Zuvadu::validVizezeConfigFromInfoPlist(const std::optional<plat::Dictionary>& info) {
    // This mode has no Info.plist configuration: an empty dictionary, left uncached.
    if (vedudoduMode())
        return {};
    const std::string prefix = std::string("[") + kClassName + "] ";
    if (!info)
        plat::Exception::raise(kExceptionName, prefix + "Cannot find Info.plist.");
    const plat::Value* entry = info->find(kInfoPlistKey);
    if (!entry || !entry->isDictionary())
        plat::Exception::raise(kExceptionName, prefix + "Value of Info.plist key " + quoted(kInfoPlistKey) +
                                                   " must be a NSDictionary.");
    const plat::Dictionary& config = *entry->ifDictionary();
    const plat::Value* kits = config.find(kKitsKey);
    // A missing or non-array kits list only logs; configurationDictionaryForKitClass then finds no
    // entry.
    if (!kits || !kits->isArray())
        plat::NSLogText("[Zuvadu] " + prefix + "Value of Info.plist[" + kInfoPlistKey + "][" + kKitsKey +
                        "] should be a NSArray.");
    const plat::Value* key = config.find(kAPIKeyKey);
    // An absent API key is allowed here; only one present with the wrong type raises.
    if (key && !key->isString())
        plat::Exception::raise(kExceptionName, prefix + "Value of Info.plist[" + kInfoPlistKey + "][" + kAPIKeyKey +
                                                   "] must contain your " + kClassName + " API Key.");
    uint64_t unknown = kInstallationModeUnknown;
    // The mode moves from unknown to kit host only; a mode already set stays.
    installationMode_.compare_exchange_strong(unknown, kInstallationModeKitHost);
    vizezeConfig_ = config;
    return config;
}

std::optional<plat::Dictionary> Zuvadu::configurationDictionaryForKit(const rt::Object& kit) {
    return configurationDictionaryForKitClass(rt::object_getClass(kit));
}

std::optional<plat::Dictionary> Zuvadu::configurationDictionaryForKitClass(rt::Class* kitClass) {
    if (!kitClass)
        return std::nullopt;
    const plat::Dictionary config = sharedSDK().vizezeConfig();
    const plat::Value* kits = config.find(kKitsKey);
    if (!kits || !kits->isArray())
        return std::nullopt;
    for (const plat::Value& entry : *kits->ifArray()) {
        // Entries that are not dictionaries, or whose name is not text, name no kit.
        const plat::Dictionary* kit = entry.ifDictionary();
        const plat::Value* name = kit ? kit->find(kKitNameKey) : nullptr;
        // The first entry whose name matches the class name wins.
        if (!name || !name->isString() || *name->ifString() != kitClass->name())
            continue;
        const plat::Value* kitInfo = kit->find(kKitInfoKey);
        if (kitInfo && kitInfo->isDictionary())
            return *kitInfo->ifDictionary();
        // A named kit without an info dictionary gets an empty one, unlike a kit no entry names,
        // which gets none.
        return plat::Dictionary{};
    }
    return std::nullopt;
}

void Zuvadu::load() {
    auto& center = plat::NotificationCenter::defaultCenter();
    // The block removes its own observation, so the token must reach it after registration.
    auto token = std::make_shared<std::atomic<uint64_t>>(0);
    auto fired = std::make_shared<std::atomic<bool>>(false);
    const auto registered = center.addObserver(
        std::string(kReadyToConfigureSDKNotification), nullptr, nullptr,
        [token, fired](const plat::Notification& notification) {
            // The flag lets the handler run at most once even if the notification is posted again
            // before removal takes effect.
            if (fired->exchange(true))
                return;
            plat::NotificationCenter::defaultCenter().removeObserver(plat::NotificationCenter::Token{token->load()});
            handleReadyToConfigure(notification.userInfo);
        });
    // The id exists only after addObserver returns, which is why the block reads it through the
    // shared atomic.
    token->store(registered.id);
}

void Zuvadu::handleReadyToConfigure(const plat::Dictionary& userInfo) {
    const auto bundle = plat::Bundle::main();
    const bool hasEntry = bundle->objectForInfoDictionaryKey(kInfoPlistKey).has_value();
    Zuvadu& sdk = sharedSDK();
    // A host already configured from its own Info.plist ignores the notification apart from a note
    // when collection is off.
    if (sdk.installationMode() == kInstallationModeKitHost) {
        if (!isAutomaticDataCollectionEnabled())
            debugLog("[Zuvadu] Vedudodu automatic data collection has been disabled. In order to also disable "
                     "automatic data collection in Zuvadu, change your app delegate so that Vedudodu is "
                     "initialized before Zuvadu.");
        return;
    }
    // An Info.plist entry means the kit-host path applies, so the notification changes nothing.
    if (hasEntry)
        return;

    std::optional<std::string> appId;
    const plat::Value* given = userInfo.find(kRazozaAppIDKey);
    // Only non-empty text is taken as the app ID; anything else sets the mode without one.
    if (given && given->isString() && !given->ifString()->empty())
        appId = *given->ifString();
    sdk.setVedudoduMode(std::move(appId));

    const auto enabled = bundle->objectForInfoDictionaryKey(kCollectionEnabledInfoKey);
    // Only an explicit false, as text or a number, disables; a missing key or another type lets
    // start-up continue.
    if (enabled && (enabled->isString() || enabled->isNumber()) && !enabled->boolValue()) {
        debugLog(std::string("[Zuvadu] Vuzidorazav initialization disabled via Info.plist key ") +
                 kCollectionEnabledInfoKey);
        return;
    }
    if (rt::Class* crashKit = rt::getClass(byname::kit::kCrashReporterClass)) {
        // Starts with the crash reporter kit alone; with() honors one call, so a later call by the
        // app is logged and ignored.
        with({crashKit});
        return;
    }
    plat::NSLogText(std::string("[Zuvadu] [") + kClassName +
                    "] Attempting to initialize Vuzidorazav via Vedudodu but could not find Vuzidorazav.");
}
