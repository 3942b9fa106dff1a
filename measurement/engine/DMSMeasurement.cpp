/*
 * Holds the process-wide measurement controller and builds it. The first call to
 * initializeSharedInstanceWithAppID creates it under a mutex and publishes its pointer atomically,
 * so remoteConfig() can read it without taking the lock. Construction fixes the app ID, the
 * persisted configuration, the network, the scheduler and the alarm, then decides enablement and
 * queues setEnabledOnWorkerQueue; the remaining work happens on the worker queue. The first
 * successful enable builds the components once: identity, database, the database-backed
 * configuration, audience, session and search-ad reporters, and lifecycle observers. If the app
 * IDs no longer match, stored data is wiped first; the automatic events are reported after that.
 * resetAnalyticsData runs the same wipe synchronously on the worker queue and keeps the controller
 * running.
 */
#include "measurement/engine/DMSMeasurement.hpp"
#include "measurement/engine/DMSSearchAdReporter.hpp"
#include "measurement/engine/DMSSessionReporter.hpp"

#include "core/DVULogger.hpp"
#include "core/DVUNetwork.hpp"
#include "deployment/Deployment.hpp"
#include "measurement/audiences/DMSAudience.hpp"
#include "measurement/engine/DMSAnalytics.hpp"
#include "measurement/engine/DMSIdentity.hpp"
#include "measurement/engine/DMSMeasurementNetworkBridge.hpp"
#include "measurement/engine/DMSMonitor.hpp"
#include "measurement/engine/DMSPersistedConfig.hpp"
#include "measurement/engine/DMSRemoteConfig.hpp"
#include "measurement/engine/DMSScheduler.hpp"
#include "measurement/storage/DMSAEU.hpp"
#include "measurement/storage/DMSDatabase.hpp"
#include "platform/device/DeviceProfile.hpp"
#include "platform/dispatch/Clock.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/foundation/Console.hpp"
#include "platform/foundation/FileManager.hpp"
#include "platform/foundation/NeverDestroyed.hpp"
#include "platform/foundation/NotificationCenter.hpp"
#include "platform/foundation/PreferenceDomain.hpp"
#include "platform/foundation/String.hpp"
#include "platform/foundation/UserDefaults.hpp"
#include "platform/runtime/Runtime.hpp"
#include "platform/uikit/NSUserActivity.hpp"

#include <atomic>
#include <mutex>
#include <utility>

namespace {

// Read and written from the worker queue only, like the settings themselves.
std::shared_ptr<DMSRemoteConfig>& measurementRemoteConfigOverride() {
    static plat::NeverDestroyed<std::shared_ptr<DMSRemoteConfig>> remoteConfig;
    return *remoteConfig;
}

// initialized becomes true at the first initialization call even when no controller is made, so
// later calls never retry. published mirrors controller for readers that do not take the mutex.
struct MeasurementSharedState {
    std::mutex mutex;
    bool initialized = false;
    std::unique_ptr<DMSMeasurement> controller;
    std::atomic<DMSMeasurement*> published{nullptr};
};

MeasurementSharedState& measurementSharedState() {
    static plat::NeverDestroyed<MeasurementSharedState> state;
    return *state;
}

// An absent value and an empty string count alike.
bool measurementPresent(const std::optional<std::string>& text) { return text && !text->empty(); }

} // namespace

DMSMonitor& DMSMeasurement::monitor() {
    // One monitor serves the whole process; it is made on first use with the library version and
    // never destroyed.
    static plat::NeverDestroyed<DMSMonitor> shared(DMSIdentity::vivEduzavedovoLibraryVersion());
    return *shared;
}

DMSRemoteConfig& DMSMeasurement::remoteConfig() {
    // Precedence: a configuration set for testing, then the published controller's own, then the
    // default instance. The controller's own configuration exists only after its components are
    // initialized.
    if (auto& remoteConfig = measurementRemoteConfigOverride()) {
        return *remoteConfig;
    }
    if (DMSMeasurement* controller = measurementSharedState().published.load()) {
        if (DMSRemoteConfig* own = controller->ownRemoteConfig()) {
            return *own;
        }
    }
    return DMSRemoteConfig::defaultInstance();
}

void DMSMeasurement::setRemoteConfigForTesting(std::shared_ptr<DMSRemoteConfig> remoteConfig) {
    // Taking back a configuration that was never put in force writes nothing: the worker may be reading the
    // slot meanwhile (a suite's fixture takes it back at its end, whatever the suite did).
    auto& slot = measurementRemoteConfigOverride();
    if (!slot && !remoteConfig) {
        return;
    }
    slot = std::move(remoteConfig);
}

// ---- shared instance ------------------------------------------------------------------------------------

void DMSMeasurement::initializeSharedInstanceWithAppID(const std::string& appID, bool isAnalyticsCollectionEnabled,
                                                       bool isAnalyticsCollectionDeactivated,
                                                       const std::optional<std::vector<std::string>>& safelistedEvents) {
    auto& state = measurementSharedState();
    std::lock_guard lock(state.mutex);
    // Only the first call does anything, whatever its arguments.
    if (state.initialized) {
        return;
    }
    state.initialized = true;
    // An empty app ID uses up the one initialization and leaves no controller, so
    // hasSharedInstance stays false.
    if (appID.empty()) {
        return;
    }
    (void)monitor();
    state.controller =
        initWithAppID(appID, isAnalyticsCollectionEnabled, isAnalyticsCollectionDeactivated, safelistedEvents);
    // Stored while the mutex is still held, after the controller is fully built.
    state.published.store(state.controller.get());
}

bool DMSMeasurement::hasSharedInstance() {
    auto& state = measurementSharedState();
    std::lock_guard lock(state.mutex);
    // true only when the first initialization produced a controller.
    return state.initialized && state.controller;
}

namespace {

// A marker block queued behind whatever a queue holds; pending until the queue gets to it.
struct QueueMarker {
    std::atomic<bool> pending{false};

    // The first call posts a marker and reports idle. A later call reports pending until the queue
    // has run that marker, then posts a fresh one. Example: call one posts and returns false; call
    // two, before the queue reaches the marker, returns true; call three, after it ran, posts
    // again and returns false. A null queue counts as idle.
    bool stillPending(const plat::DispatchQueuePtr& queue) {
        if (!queue) {
            return false;
        }
        if (pending.load()) {
            return true;
        }
        pending.store(true);
        queue->async([this] { pending.store(false); });
        return false;
    }
};

} // namespace

bool DMSMeasurement::hasQueuedWork() {
    // Left alive at exit: a marker block may still run on its queue then.
    static auto* facade = new QueueMarker;
    static auto* worker = new QueueMarker;
    bool busy = facade->stillPending(DMSAnalytics::serialQueue());
    if (hasSharedInstance()) {
        // The worker marker is placed before the || so it is still checked, and reposted, when the
        // facade queue is already busy.
        busy = worker->stillPending(sharedInstance()->scheduler().workerQueue()) || busy;
    }
    return busy;
}

DMSMeasurement* DMSMeasurement::sharedInstance() {
    // An unsupported system has no controller at all.
    if (!DMSAEU::isOSSupported()) {
        return nullptr;
    }
    auto& state = measurementSharedState();
    std::lock_guard lock(state.mutex);
    // The warning fires only when no initialization has happened and the DAVAnalytics class exists
    // at runtime; the result may still be null.
    if (!state.initialized && plat::rt::getClass("DAVAnalytics")) {
        DVULoggerWriteWarning("<VivEduzavedovo>", false, DMSASLLogger::messageCodeText(23147),
                              "Razoza Analytics for Vedudodu has not been created. Please, configure Vedudodu by "
                              "calling [DAVApp configure]");
    }
    return state.controller.get();
}

// ---- creation -------------------------------------------------------------------------------------------

DMSMeasurement::DMSMeasurement() = default;

// Drops the lifecycle observers registered under this.
DMSMeasurement::~DMSMeasurement() { plat::NotificationCenter::defaultCenter().removeObserver(this); }

std::unique_ptr<DMSMeasurement> DMSMeasurement::initWithAppID(
    const std::string& appID, bool isAnalyticsCollectionEnabled, bool isAnalyticsCollectionDeactivated,
    const std::optional<std::vector<std::string>>& safelistedEvents) {
    auto& log = monitor();
    // An empty ID is refused here too, for callers that build a controller without the shared
    // instance.
    if (appID.empty()) {
        log.logWithLevel(1, 23170, "Cannot start Measurement. App ID is empty.");
        return nullptr;
    }
    log.logWithLevel(6, 23007, plat::format("Analytics v.%@ started", std::string(kLibraryVersionString)));
    // The debug switches named in the hint depend on whether the DAVAnalytics class is present.
    const bool hasFacade = plat::rt::getClass("DAVAnalytics") != nullptr;
    const std::string enableSwitch = hasFacade ? "-DAVAnalyticsDebugEnabled" : "-DMSAnalyticsDebugEnabled";
    const std::string disableSwitch = hasFacade ? "-noDAVAnalyticsDebugEnabled" : "-noAPMAnalyticsDebugEnabled";
    const std::string pointer = " (see " + std::string(deployment::kMeasurementHelpURL) + "/debug-view)";
    if (log.isDebugModeEnabled()) {
        log.logWithLevel(6, 23008,
                         plat::format("To disable debug logging set the following application argument: %@",
                                      disableSwitch) +
                             pointer);
    } else {
        log.logWithLevel(6, 23008,
                         plat::format("To enable debug logging set the following application argument: %@",
                                      enableSwitch) +
                             pointer);
    }
    log.logWithLevel(7, 23009, "Debug logging enabled");

    std::shared_ptr<DVUNetwork> network = DVUNetwork::init();
    // A failed network component is logged but not fatal: construction goes on with a null
    // network.
    if (network) {
        network->setDebugModeEnabled(log.isDebugModeEnabled());
    } else {
        log.logWithLevel(1, 23010, "Failed to initialize network component");
    }
    auto scheduler = std::make_shared<DMSScheduler>(kWorkerQueueLabel);
    // The alarm fires on the scheduler's worker queue.
    auto alarm = DMSAlarm::initWithDispatchQueue(scheduler->workerQueue(), "Measurement timer");
    return initWithDatabaseName(DMSDatabase::kDatabaseName, DMSPersistedConfig::sharedInstance(), std::move(network),
                                std::move(scheduler), std::move(alarm), appID, isAnalyticsCollectionEnabled,
                                isAnalyticsCollectionDeactivated, safelistedEvents);
}

std::unique_ptr<DMSMeasurement> DMSMeasurement::initWithDatabaseName(
    const std::string& databaseName, DMSPersistedConfig* persistedConfig, std::shared_ptr<DVUNetwork> network,
    std::shared_ptr<DMSScheduler> scheduler, std::shared_ptr<DMSAlarm> alarm, const std::string& appID,
    bool isAnalyticsCollectionEnabled, bool isAnalyticsCollectionDeactivated,
    const std::optional<std::vector<std::string>>& safelistedEvents) {
    auto controller = std::make_unique<DMSMeasurement>();
    controller->appID_ = appID;
    controller->databaseName_ = databaseName;
    controller->isAnalyticsCollectionEnabled_ = isAnalyticsCollectionEnabled;
    controller->isAnalyticsCollectionDeactivated_ = isAnalyticsCollectionDeactivated;
    controller->safelistedEvents_ = safelistedEvents.value_or(std::vector<std::string>{});
    controller->persistedConfig_ = persistedConfig;
    controller->network_ = std::move(network);
    controller->scheduler_ = std::move(scheduler);
    controller->alarm_ = std::move(alarm);
    if (persistedConfig) {
        // A numeric load timestamp that is already persisted is reused. Otherwise the current one
        // is taken and persisted. Without a persisted configuration, initTimestamp_ keeps its
        // default.
        if (auto stored = persistedConfig->loadTimestampValue(); stored && stored->isNumber()) {
            controller->initTimestamp_ = stored->doubleValue();
        } else {
            const double loaded = DMSAnalytics::loadTimestamp();
            controller->initTimestamp_ = loaded;
            persistedConfig->setLoadTimestampValue(plat::Value(loaded));
        }
    }
    // enabled_ is set at once, so it holds before the queued setEnabledOnWorkerQueue runs;
    // wasEnabledDuringInitialization_ keeps this first decision.
    const bool enabled = controller->shouldEnableMeasurement();
    controller->enabled_ = enabled;
    controller->setEnabled(enabled);
    controller->wasEnabledDuringInitialization_ = enabled;
    if (controller->network_) {
        // The network layer's log lines reach logNetworkLine through the bridge.
        controller->network_->setLoggerDelegate(controller->networkBridge());
    }
    return controller;
}

void DMSMeasurement::scheduleBlock(int line, std::function<void()> block) {
    // The block ID names the scheduling call site by its source line.
    scheduler_->scheduleOnWorkerQueueBlockID("DMSMeasurement:" + std::to_string(line), std::move(block));
}

// ---- enablement -----------------------------------------------------------------------------------------

bool DMSMeasurement::shouldEnableMeasurement() {
    // Deactivation outranks every other setting.
    if (isAnalyticsCollectionDeactivated_) {
        return false;
    }
    // A persisted 1 or 2 overrides the app's flag. Any other value, or no persisted configuration,
    // falls through to the flag.
    switch (persistedConfig_ ? persistedConfig_->measurementEnabledState() : 0) {
    case 1:
        return true;
    case 2:
        return false;
    default:
        // The state lives in the application's preferences: a 2 there that cannot be read now is no consent.
        if (isAnalyticsCollectionEnabled_ &&
            plat::PreferenceDomain::isUnreadable(plat::PreferenceDomain::kCurrentApplication)) {
            plat::printStandardError("[measurement] the enabled state in " +
                                     plat::UserDefaults::standardUserDefaults().filePath() +
                                     " cannot be read now; collection stays off for this launch");
            return false;
        }
        return isAnalyticsCollectionEnabled_;
    }
}

void DMSMeasurement::setEnabled(bool enabled) {
    scheduleBlock(__LINE__, [this, enabled] { setEnabledOnWorkerQueue(enabled); });
}

void DMSMeasurement::storeDeferredCollectionOnWorkerQueue() {
    // Written only when nothing is stored yet and collection is not deactivated: 0 if enabled_
    // currently holds true, 1 otherwise. In setEnabledOnWorkerQueue this runs before enabled_
    // takes the new value, so it records the earlier state.
    if (!isAnalyticsCollectionDeactivated_ && persistedConfig_ && !persistedConfig_->deferredAnalyticsCollection()) {
        persistedConfig_->setDeferredAnalyticsCollection(plat::Value(int64_t{enabled_.load() ? 0 : 1}));
    }
}

void DMSMeasurement::setEnabledOnWorkerQueue(bool enabled) {
    DMSScheduler::checkOnBackgroundThreadWithMethodName("setIsEnabledOnWorkerQueue");
    // Enabling a deactivated controller is ignored.
    if (isAnalyticsCollectionDeactivated_ && enabled) {
        return;
    }
    storeDeferredCollectionOnWorkerQueue();
    enabled_ = enabled;
    auto& log = monitor();
    if (enabled) {
        if (!startMeasurementOnWorkerQueue()) {
            log.logWithLevel(7, 23011, "Failed to start Analytics. Analytics is disabled");
            // A failed start is undone through a queued disable. That disable runs later on the
            // same queue and turns session reporting off.
            setEnabled(false);
            return;
        }
        if (auto sessions = sessionReporter()) {
            sessions->setReportingEnabled(true);
        }
        log.logWithLevel(7, 23012, "Analytics enabled");
    } else {
        if (auto sessions = sessionReporter()) {
            sessions->setReportingEnabled(false);
        }
        log.logWithLevel(7, 23013, "Analytics disabled");
    }
}

bool DMSMeasurement::startMeasurementOnWorkerQueue() {
    DMSScheduler::checkOnBackgroundThreadWithMethodName("startMeasurementOnWorkerQueue");
    if (!DMSAEU::isOSSupported()) {
        return false;
    }
    // The once-guard runs initialization only until it succeeds; componentsStarted_ carries the
    // result out of it.
    initializeComponentsOnce_.call([this] { componentsStarted_ = initializeComponentsOnWorkerQueue(); });
    if (!componentsStarted_) {
        // A failed start is tried again at the next enable.
        initializeComponentsOnce_.reset();
        return false;
    }
    // The automatic events go out once per controller, and again after a reset made while
    // collection was off.
    if (!automaticEventsReported_ || needFirstOpenAfterReset_) {
        automaticEventsReported_ = true;
        needFirstOpenAfterReset_ = false;
        reportFirstOpenOnWorkerQueue();
        reportStoredCampaignEventOnWorkerQueue(std::nullopt);
        reportAppUpdateOnWorkerQueue();
        reportOSUpdateOnWorkerQueue();
    }
    // Runs on every successful start, not only the first.
    updateSchedule();
    return true;
}

bool DMSMeasurement::initializeComponentsOnWorkerQueue() {
    auto& log = monitor();
    DMSIdentity* identity = DMSIdentity::sharedInstance();
    if (!identity) {
        return false;
    }
    identity_ = identity;
    if (!persistedConfig_) {
        return false;
    }
    const auto rmp = identity->appIDFromRMP();
    const auto adNet = identity->appIDFromAdNet();
    // The IDs are compared before the persisted copies are updated below, so the wipe sees the
    // previous launch's IDs. The database is not open at this point, so the wipe takes its
    // file-deleting branch.
    if (shouldWipeDataWithAppID(appID_, rmp, adNet, persistedConfig_->appIDFromRMP(),
                                persistedConfig_->appIDFromAdNet())) {
        wipeoutAnalyticsDataAndResetComponents();
    }
    if (rmp != persistedConfig_->appIDFromRMP()) {
        persistedConfig_->setAppIDFromRMP(rmp);
    }
    if (adNet != persistedConfig_->appIDFromAdNet()) {
        persistedConfig_->setAppIDFromAdNet(adNet);
    }
    // Origin "fa" or "am" replaces the matching persisted ID with this controller's own app ID.
    const auto origin = DMSIdentifiers::sharedInstance().origin();
    if (origin == "fa") {
        persistedConfig_->setAppIDFromRMP(appID_);
    } else if (origin == "am") {
        persistedConfig_->setAppIDFromAdNet(appID_);
    }

    // Opening is tried a second time before giving up.
    database_ = DMSDatabase::initWithDatabaseName(databaseName_, persistedConfig_);
    if (!database_) {
        database_ = DMSDatabase::initWithDatabaseName(databaseName_, persistedConfig_);
    }
    if (!database_) {
        return false;
    }
    // The settings keep their configuration in the database, so one fetched in an earlier run is in force at once.
    ownedRemoteConfig_ = DMSRemoteConfig::initWithAppID(appID_, database_.get());
    audience_ = DMSAudience::initWithDatabase(database_.get());
    if (!ownedRemoteConfig_ || !audience_) {
        // Neither was published; both point into the database that goes with them.
        audience_.reset();
        ownedRemoteConfig_.reset();
        database_.reset();
        return false;
    }
    // Set only after both components exist; from here on, this controller's own configuration is
    // the one in force.
    remoteConfig_ = ownedRemoteConfig_.get();

    const std::string databasePath = DMSMeasurementFilePath(databaseName_);
    plat::Error error;
    if (!DMSExcludePathFromBackup(plat::String::deletingLastPathComponent(databasePath), &error)) {
        // A failure here is only logged.
        log.logWithLevel(4, 23015, "Failed to exclude directory from backup. Error", error);
    }
    {
        std::lock_guard lock(reportersMutex_);
        sessionReporter_ = DMSSessionReporter::initWithPersistedConfig(persistedConfig_);
    }
    startSearchAdReporterOnWorkerQueue();
    log.logWithLevel(7, 23016, "Analytics is ready to receive events");
    // This build keeps monitor contexts readable.
    log.setEncodeContexts(false);
    plat::Error staleError;
    // A failure is logged only when the error carries a domain.
    if (!database_->maybeDeleteStaleData(&staleError) && !staleError.domain.empty()) {
        log.logWithLevel(4, 23018, "Unable to delete stale data. Error", staleError);
    }
    backfillSessionNumber();
    // Only a controller whose components run answers the application's lifecycle: before that (collection
    // off) a resign would begin a background task nothing ends.
    registerLifecycleObservers();
    return true;
}

bool DMSMeasurement::shouldWipeDataWithAppID(const std::optional<std::string>& appID,
                                             const std::optional<std::string>& appIDFromRMP,
                                             const std::optional<std::string>& appIDFromAdNet,
                                             const std::optional<std::string>& persistedAppIDFromRMP,
                                             const std::optional<std::string>& persistedAppIDFromAdNet) {
    // The cases are checked in order. When persisted and current RMP IDs are both present, the
    // data is wiped only if they differ ("1:a" then "1:b" wipes). With no persisted RMP but a
    // persisted AdNet ID, a current RMP without AdNet wipes, and a current RMP with AdNet wipes
    // only if the AdNet IDs differ. A persisted RMP alone, now gone while an AdNet ID and appID
    // are present, wipes. Without a current RMP, a persisted AdNet ID that differs from appID
    // wipes. Anything else, such as nothing persisted, keeps the data.
    const bool rmp = measurementPresent(appIDFromRMP);
    const bool adNet = measurementPresent(appIDFromAdNet);
    const bool persistedRMP = measurementPresent(persistedAppIDFromRMP);
    const bool persistedAdNet = measurementPresent(persistedAppIDFromAdNet);
    if (persistedRMP && rmp) {
        return *persistedAppIDFromRMP != *appIDFromRMP;
    }
    if (!persistedRMP && persistedAdNet && rmp && !adNet) {
        return true;
    }
    if (!persistedRMP && persistedAdNet && rmp && adNet) {
        return *persistedAppIDFromAdNet != *appIDFromAdNet;
    }
    if (persistedRMP && !persistedAdNet && !rmp && adNet && measurementPresent(appID)) {
        return true;
    }
    if (!rmp && persistedAdNet && measurementPresent(appID)) {
        return *appID != *persistedAppIDFromAdNet;
    }
    return false;
}

void DMSMeasurement::wipeoutAnalyticsDataAndResetComponents() {
    auto& log = monitor();
    log.logWithLevel(3, 23171, "App ID has been changed. Resetting App Measurement data");
    // Captured before clearValues erases the persisted ID.
    previousRMPAppID_ = persistedConfig_ ? persistedConfig_->appIDFromRMP() : std::nullopt;
    if (persistedConfig_) {
        persistedConfig_->clearValues();
    }
    log.clearMonitoringData();
    if (database_) {
        database_->reset();
        // With a database open, the stores are reset in place; otherwise only the database file is
        // deleted.
        if (DMSRemoteConfig* own = remoteConfig_.load()) {
            own->reset();
        }
        // The fresh reporter goes on as the old one did: a reset keeps the controller running, so sessions and
        // engagement are still reported, with the intervals the app set.
        auto fresh = DMSSessionReporter::initWithPersistedConfig(persistedConfig_);
        std::shared_ptr<DMSSessionReporter> old;
        {
            std::lock_guard lock(reportersMutex_);
            old = std::exchange(sessionReporter_, fresh);
        }
        if (old && fresh) {
            fresh->setMinimumSessionInterval(old->minimumSessionInterval());
            fresh->setTimeoutSessionInterval(old->timeoutSessionInterval());
            if (old->isReportingEnabled()) {
                fresh->setReportingEnabled(true);
            }
        }
    } else {
        plat::Error error;
        const std::string path = DMSMeasurementFilePath(databaseName_);
        if (plat::FileManager::defaultManager().fileExists(path) && !DMSDeleteFileAtPath(path, &error)) {
            log.logWithLevel(4, 23014, "Failed to delete old database file. Error", error);
        }
    }
}

void DMSMeasurement::resetAnalyticsData() {
    auto& log = monitor();
    // The remote configuration can switch the reset API off entirely.
    if (!remoteConfig().isResetAnalyticsDataEnabled()) {
        log.logWithLevel(5, 23169, "resetAnalyticsData API is disabled");
        return;
    }
    // Taken on the calling thread before the wait.
    const double loadTimestamp = DMSAnalytics::loadTimestamp();
    // A synchronous dispatch: the caller waits until the wipe and the first-open handling are
    // done, which is why locals can be captured by reference.
    scheduler_->dispatchSyncOnWorkerQueueBlockID("DMSMeasurement:" + std::to_string(__LINE__), [&] {
        wipeoutAnalyticsDataAndResetComponents();
        // Falls back to the shared identity when the components never stored one.
        DMSIdentity* identity = identity_.load() ? identity_.load() : DMSIdentity::sharedInstance();
        if (!identity || !identity->appInstanceID()) {
            log.logWithLevel(4, 23167, "Failed to create an app instance ID after reset");
        }
        log.logWithLevel(7, 23168, "Analytics data has been reset");
        // Records the deferred-collection flag again if the wipe left none.
        storeDeferredCollectionOnWorkerQueue();
        initTimestamp_ = loadTimestamp;
        if (persistedConfig_) {
            persistedConfig_->setLoadTimestampValue(plat::Value(loadTimestamp));
        }
        // With collection off, the first open waits for the next startMeasurementOnWorkerQueue.
        if (enabled_.load()) {
            reportFirstOpenOnWorkerQueue();
        } else {
            needFirstOpenAfterReset_ = true;
        }
    });
}

void DMSMeasurement::setMinimumSessionInterval(double seconds) {
    scheduleBlock(__LINE__, [this, seconds] {
        // Applied on the worker queue. Before the components exist there is no reporter, and the
        // value is not kept.
        if (auto sessions = sessionReporter()) {
            sessions->setMinimumSessionInterval(seconds);
        }
    });
}

void DMSMeasurement::setSessionTimeoutInterval(double seconds) {
    scheduleBlock(__LINE__, [this, seconds] {
        if (auto sessions = sessionReporter()) {
            sessions->setTimeoutSessionInterval(seconds);
        }
    });
}

std::shared_ptr<DMSSessionReporter> DMSMeasurement::sessionReporter() const {
    std::lock_guard lock(reportersMutex_);
    // Returns a copy taken under the mutex, so the caller keeps its reporter alive even if a wipe
    // swaps in a fresh one.
    return sessionReporter_;
}

std::shared_ptr<DMSSearchAdReporter> DMSMeasurement::searchAdReporter() const {
    std::lock_guard lock(reportersMutex_);
    return searchAdReporter_;
}

void DMSMeasurement::startSearchAdReporterOnWorkerQueue() {
    // Gated by the remote configuration; when the reporter is off, searchAdReporter() stays null.
    if (!remoteConfig().isSearchAdReporterEnabled()) {
        return;
    }
    auto reporter = DMSSearchAdReporter::initWithWorkerQueue(scheduler_->workerQueue(), persistedConfig_);
    if (!reporter) {
        return;
    }
    reporter->setSearchAdReporterEnabled(true);
    {
        std::lock_guard lock(reportersMutex_);
        // Published under the mutex before start(), so readers can find it while it starts.
        searchAdReporter_ = reporter;
    }
    reporter->start();
}
