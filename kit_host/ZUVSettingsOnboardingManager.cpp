/*
 * Runs the start-up sequence for settings: a download, then, depending on what the saved settings
 * say, at most one app-create or app-update onboarding, ending in finishNetworkingSession.
 * Callbacks from the download and onboarding operations drive each step: a successful create
 * triggers a second download, and hasAttemptedAppConfigure_ limits onboarding to one attempt per
 * manager. A process-wide list of weak client pointers records which managers have an open
 * session, so hasSessionsInFlight can report traffic across all of them. Endpoints come from the
 * environment, then the Info.plist entry, then built-in defaults.
 */
#include "kit_host/ZUVSettingsOnboardingManager.hpp"

#include "kit_host/Zuvadu.hpp"

#include "deployment/Deployment.hpp"
#include "platform/foundation/Bundle.hpp"
#include "platform/foundation/Console.hpp"
#include "platform/foundation/FileManager.hpp"
#include "platform/foundation/NeverDestroyed.hpp"
#include "platform/foundation/NotificationCenter.hpp"
#include "platform/foundation/ProcessInfo.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

namespace {

// The clients of the managers whose networking session is open, each once.
struct OpenSettingsSessions {
    // Guards clients; begin and finish take it while already holding a manager's mutex_, in that
    // order.
    std::mutex mutex;
    // Weak, so the list keeps no client alive; an expired entry counts as not in flight.
    std::vector<std::weak_ptr<ZUVNetworkClient>> clients;
};

OpenSettingsSessions& openSettingsSessions() {
    // Never destroyed, so code running late in process exit still finds the list.
    static plat::NeverDestroyed<OpenSettingsSessions> sessions;
    return *sessions;
}

} // namespace

// One client, made with a null queue argument and the pinned certificates, is shared by every
// download and onboarding operation this manager starts.
ZUVSettingsOnboardingManager::ZUVSettingsOnboardingManager(std::shared_ptr<ZUVApplicationIdentiferModel> model)
    : model_(std::move(model)), networkClient_(ZUVNetworkClient::initWithQueue(nullptr, ZUVPinnedCertificates())) {}

std::shared_ptr<ZUVSettingsOnboardingManager> ZUVSettingsOnboardingManager::initWithApplicationIdentifierModel(
    std::shared_ptr<ZUVApplicationIdentiferModel> model) {
    return std::make_shared<ZUVSettingsOnboardingManager>(std::move(model));
}

// The kit host's one debug switch, read at each line: a later switch (the crash reporter's) counts.
void ZUVSettingsOnboardingManager::debugLog(const std::string& text) const {
    if (Zuvadu::sharedSDK().debug())
        plat::NSLogText(text);
}

void ZUVSettingsOnboardingManager::beginSettingsAndOnboardingOperationsWithAPIKey(
    const std::string& apiKey, const plat::Dictionary& kitVersionsByKitBundleIdentifier) {
    {
        std::lock_guard lock(mutex_);
        // The session is registered once per manager and only while its client is usable; a
        // repeated begin just refreshes the key and kit versions and downloads again.
        if (!sessionOpen_ && networkClient_ && !networkClient_->isInvalidated()) {
            sessionOpen_ = true;
            auto& open = openSettingsSessions();
            std::lock_guard openLock(open.mutex);
            open.clients.push_back(networkClient_);
        }
        // Stored before the download starts, because onboarding, begun later from the download
        // callback, reads them under the same lock.
        APIKey_ = apiKey;
        kitVersionsByKitBundleIdentifier_ = kitVersionsByKitBundleIdentifier;
    }
    beginSettingsDownload();
}

void ZUVSettingsOnboardingManager::beginSettingsDownload() {
    std::optional<std::string> apiKey;
    {
        std::lock_guard lock(mutex_);
        // Only the key is copied under the lock; the operation is built and started with mutex_
        // released.
        apiKey = APIKey_;
    }
    // The operation holds this manager only weakly as its delegate; paths and install ID may be
    // none, and a null operation means nothing starts.
    auto operation = ZUVDownloadAndSaveSettingsOperation::initWithAPIKey(
        apiKey, weak_from_this(), settingsURL(), settingsDirectoryPath(), settingsPath(),
        model_ ? model_->installID() : std::nullopt, networkClient_);
    if (operation)
        operation->start();
}

void ZUVSettingsOnboardingManager::beginOnboarding(bool create, const std::string& endpointString) {
    std::shared_ptr<ZUVOnboardingOperation> previous;
    std::shared_ptr<ZUVOnboardingOperation> operation;
    {
        std::lock_guard lock(mutex_);
        // The earlier onboarding is swapped out under the lock and cancelled after unlocking, so
        // cancel runs without mutex_ held.
        previous = std::move(onboardingOperation_);
        operation = ZUVOnboardingOperation::initWithDelegate(weak_from_this(), create, APIKey_,
                                                             kitVersionsByKitBundleIdentifier_, model_,
                                                             endpointString, networkClient_);
        onboardingOperation_ = operation;
    }
    if (previous)
        previous->cancel();
    if (operation)
        operation->start();
}

// Created on first use and then shared, so the cache that clearSettingsDictionary empties is the
// one settings() reads.
std::shared_ptr<ZUVSettings> ZUVSettingsOnboardingManager::settingsModel() {
    std::lock_guard lock(mutex_);
    if (!settingsModel_)
        settingsModel_ = ZUVSettings::initWithSettingsPath(settingsPath());
    return settingsModel_;
}

std::optional<plat::URL> ZUVSettingsOnboardingManager::settingsURL() {
    const auto endpoint = valueForConfigurationKey(kSettingsEndpointKey);
    if (!endpoint)
        return std::nullopt;
    // A null model sends no instance parameter.
    return ZUVSettings::settingsURLForEndpoint(*endpoint, model_ ? std::optional(model_->instanceIdentifier())
                                                                 : std::nullopt);
}

std::optional<std::string> ZUVSettingsOnboardingManager::settingsPath() {
    auto directory = settingsDirectoryPath();
    if (!directory)
        return std::nullopt;
    // For a directory D the file is D/settings.json.
    return *directory + "/settings.json";
}

std::optional<std::string> ZUVSettingsOnboardingManager::settingsDirectoryPath() {
    // A missing bundle identifier becomes empty and is rejected below.
    const std::string identifier = plat::Bundle::main()->bundleIdentifier().value_or("");
    // The identifier is a folder name as it is: one that could leave the caches folder names none.
    if (identifier.empty() || identifier == "." || identifier == ".." ||
        identifier.find('/') != std::string::npos || identifier.find('\0') != std::string::npos)
        return std::nullopt;
    // Only the first caches URL is used.
    const auto caches = plat::FileManager::defaultManager().urls(plat::SearchPathDirectory::Caches);
    if (caches.empty())
        return std::nullopt;
    return caches.front() + "/" + Zuvadu::kSDKBundleIdentifier + ".data/" + identifier;
}

std::optional<std::string> ZUVSettingsOnboardingManager::valueForConfigurationKey(const std::string& key) const {
    // A non-string Info.plist value falls through to the defaults instead of ending the lookup.
    if (auto fromEnvironment = plat::ProcessInfo::processInfo().environmentValue(key))
        return fromEnvironment;
    if (const auto info = configuration())
        if (const plat::Value* value = info->find(key); value && value->isString())
            return value->asString();
    // Both endpoint keys have string defaults, so lookups of those two always yield a value; other
    // keys can give none.
    const plat::Dictionary defaults = defaultConfiguration();
    if (const plat::Value* value = defaults.find(key); value && value->isString())
        return value->asString();
    return std::nullopt;
}

std::optional<plat::Dictionary> ZUVSettingsOnboardingManager::configuration() const {
    // A missing entry or one that is not a dictionary gives none.
    auto value = plat::Bundle::main()->objectForInfoDictionaryKey(kConfigurationInfoKey);
    if (!value || !value->isDictionary())
        return std::nullopt;
    return value->asDictionary();
}

plat::Dictionary ZUVSettingsOnboardingManager::defaultConfiguration() {
    return {{kSettingsEndpointKey, plat::Value(std::string(deployment::kSettingsURL))},
            {kConfigureEndpointKey, plat::Value(std::string(deployment::kApiURL))}};
}

void ZUVSettingsOnboardingManager::finishNetworkingSession() {
    // The client is invalidated before the lock is taken and on every call, whether or not the
    // session was ever registered.
    if (networkClient_)
        networkClient_->invalidateAndCancel();
    std::lock_guard lock(mutex_);
    if (sessionOpen_) {
        sessionOpen_ = false;
        auto& open = openSettingsSessions();
        std::lock_guard openLock(open.mutex);
        // Removes the entries whose client is this manager's; expired entries of other managers
        // lock to null, do not match a non-null client, and stay.
        std::erase_if(open.clients, [this](const std::weak_ptr<ZUVNetworkClient>& client) {
            return client.lock() == networkClient_;
        });
    }
}

// Only entries whose client still exists and is not waiting to retry count.
bool ZUVSettingsOnboardingManager::hasSessionsInFlight() {
    auto& open = openSettingsSessions();
    std::lock_guard lock(open.mutex);
    // A session that only waits out a server's back-off has nothing running: the wait is a timer, and a
    // driver waiting for the app to settle would otherwise sit through all of it.
    return std::any_of(open.clients.begin(), open.clients.end(), [](const std::weak_ptr<ZUVNetworkClient>& weak) {
        auto client = weak.lock();
        return client && !client->isWaitingToRetry();
    });
}

void ZUVSettingsOnboardingManager::postSettingsDownloadCompletedNotification() {
    debugLog("[Zuvadu] Settings are available for consumption");
    // Posted by name alone; observers then read the settings themselves.
    plat::NotificationCenter::defaultCenter().post(kSettingsAvailableNotification);
}

void ZUVSettingsOnboardingManager::operationDidDownloadAndSaveSettingsWithError(
    ZUVDownloadAndSaveSettingsOperation&, const std::optional<plat::Error>& error) {
    // A failed download closes the session; the cache is left as it was and no onboarding starts.
    if (error) {
        plat::NSLogText("[Zuvadu] failed to download settings " + error->description());
        finishNetworkingSession();
        return;
    }
    debugLog("[Zuvadu] settings downloaded successfully");
    auto model = settingsModel();
    // A new file has just been written, so the cache is dropped and the reads below load that
    // file.
    model->clearSettingsDictionary();

    bool alreadyAttempted;
    {
        std::lock_guard lock(mutex_);
        // The flag is set before onboarding begins, so the download that follows a successful
        // create lands here and only announces the settings.
        alreadyAttempted = hasAttemptedAppConfigure_;
    }
    if (alreadyAttempted) {
        debugLog("[Zuvadu] App already onboarded in this run of the app");
        postSettingsDownloadCompletedNotification();
        finishNetworkingSession();
        return;
    }
    // Status "new" chooses create and holds the notification back until the download after the
    // create; any other status posts it at once, and update_required alone decides whether an
    // update follows or the session closes.
    bool create = false;
    if (model->appNeedsOnboarding()) {
        debugLog("[Zuvadu] Starting onboarding with app create");
        create = true;
    } else {
        postSettingsDownloadCompletedNotification();
        if (!model->appUpdateRequired()) {
            finishNetworkingSession();
            return;
        }
        debugLog("[Zuvadu] Starting onboarding with app update");
    }
    {
        std::lock_guard lock(mutex_);
        // Set before beginOnboarding, so any callback arriving meanwhile already sees it.
        hasAttemptedAppConfigure_ = true;
    }
    beginOnboarding(create, valueForConfigurationKey(kConfigureEndpointKey).value_or(""));
}

void ZUVSettingsOnboardingManager::onboardingOperationDidCompleteAppCreationWithError(
    ZUVOnboardingOperation&, const std::optional<plat::Error>& error) {
    // A failed create closes the session with no further download.
    if (error) {
        plat::NSLogText("[Zuvadu] unable to complete application configure: " + error->description());
        finishNetworkingSession();
        return;
    }
    {
        std::lock_guard lock(mutex_);
        // A successful create drops the operation and downloads again; that download finds
        // hasAttemptedAppConfigure_ set and closes the session.
        onboardingOperation_.reset();
    }
    debugLog("[Zuvadu] completed configure");
    beginSettingsDownload();
}

void ZUVSettingsOnboardingManager::onboardingOperationDidCompleteAppUpdateWithError(
    ZUVOnboardingOperation&, const std::optional<plat::Error>& error) {
    // The update is the last step either way, so the session is closed before the error is looked
    // at.
    finishNetworkingSession();
    if (error) {
        plat::NSLogText("[Zuvadu] unable to complete application update: " + error->description());
        return;
    }
    {
        std::lock_guard lock(mutex_);
        onboardingOperation_.reset();
    }
    debugLog("[Zuvadu] completed application update");
}

bool ZUVSettingsOnboardingManager::hasAttemptedAppConfigure() const {
    std::lock_guard lock(mutex_);
    return hasAttemptedAppConfigure_;
}

std::shared_ptr<ZUVOnboardingOperation> ZUVSettingsOnboardingManager::onboardingOperation() const {
    std::lock_guard lock(mutex_);
    return onboardingOperation_;
}

std::optional<std::string> ZUVSettingsOnboardingManager::APIKey() const {
    std::lock_guard lock(mutex_);
    return APIKey_;
}

plat::Dictionary ZUVSettingsOnboardingManager::kitVersionsByKitBundleIdentifier() const {
    std::lock_guard lock(mutex_);
    return kitVersionsByKitBundleIdentifier_;
}
