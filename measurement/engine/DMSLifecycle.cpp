// The controller's reactions to the application's life: an upload kept alive in the background on resign,
// the one background task it holds, the weekly configuration check on activation, the launch deep link;
// beside them the first-open time query and the network layer's log lines.

#include "core/DVUNetwork.hpp"
#include "measurement/engine/DMSAnalytics.hpp"
#include "measurement/engine/DMSMeasurement.hpp"
#include "measurement/engine/DMSMonitor.hpp"
#include "measurement/engine/DMSPersistedConfig.hpp"
#include "measurement/engine/DMSRemoteConfig.hpp"
#include "measurement/engine/DMSScheduler.hpp"
#include "measurement/storage/DMSAEU.hpp"
#include "measurement/storage/DMSDatabase.hpp"
#include "measurement/storage/DMSUserDefaults.hpp"
#include "platform/dispatch/Clock.hpp"
#include "platform/foundation/NotificationCenter.hpp"
#include "platform/uikit/UIApplication.hpp"
#include "platform/uikit/UIKitTypes.hpp"

#include <cmath>
#include <limits>

namespace {

// Keeps the link and the time it was stored side by side in the standard user defaults, under the
// two deep-link keys.
void lifecycleStoreDeepLink(const std::string& link) {
    auto& defaults = DMSUserDefaults::standardUserDefaults();
    defaults.setObject(plat::Value(link), plat::Value(DMSMeasurement::kDeepLinkKey));
    defaults.setDouble(plat::Clock::now(), plat::Value(DMSMeasurement::kDeepLinkTimestampKey));
}

const plat::Value* lifecycleFind(const plat::Dictionary& dictionary, const char* key) {
    return dictionary.find(key);
}

} // namespace

void DMSMeasurement::load() {
    // The address of this function-local static is the observer token. Removing whatever is
    // registered under it before adding keeps repeated calls to load from stacking launch
    // observers.
    static const int owner = 0;
    auto& center = plat::NotificationCenter::defaultCenter();
    center.removeObserver(&owner);
    // The handler captures nothing, so launch options are handled without any controller instance.
    center.addObserver(&owner, std::string(plat::UIApplicationDidFinishLaunchingNotification), nullptr,
                       [](const plat::Notification& notification) {
                           handleAppDidFinishLaunching(notification.userInfo);
                       });
}

// Observers are registered under this, the same token the destructor removes. Called only at the
// end of a successful component initialization.
void DMSMeasurement::registerLifecycleObservers() {
    auto& center = plat::NotificationCenter::defaultCenter();
    center.addObserver(this, std::string(plat::UIApplicationDidBecomeActiveNotification), nullptr,
                       [this](const plat::Notification&) { handleAppDidBecomeActiveEvent(); });
    center.addObserver(this, std::string(plat::UIApplicationWillResignActiveNotification), nullptr,
                       [this](const plat::Notification&) { handleAppWillResignActiveEvent(); });
    center.addObserver(this, std::string(plat::UIApplicationWillEnterForegroundNotification), nullptr,
                       [this](const plat::Notification&) { handleAppWillEnterForegroundNotification(); });
}

void DMSMeasurement::handleAppDidFinishLaunching(const plat::Dictionary& launchOptions) {
    // A launch with no options stores nothing.
    if (launchOptions.empty()) {
        return;
    }
    bool written = false;
    // A link from the launching user activity is looked for only on system major version 9 or
    // later, and it wins over the launch URL. Example: an activity whose link is "x" plus a URL
    // "y" stores "x"; if the activity yields an empty link, "y" is stored.
    if (systemMajorVersion() >= 9) {
        const plat::Value* activities =
            lifecycleFind(launchOptions, plat::UIApplicationLaunchOptionsUserActivityDictionaryKey);
        if (activities && activities->isDictionary() && !activities->asDictionary().empty()) {
            // The activity sits one level down, inside the user-activity dictionary, under its own
            // key; a value there that is not an object is skipped.
            const plat::Value* activity = activities->asDictionary().find("UIApplicationLaunchOptionsUserActivityKey");
            if (activity && activity->isObject()) {
                if (auto link = deepLinkFromUserActivity(activity->asObject()); link && !link->empty()) {
                    lifecycleStoreDeepLink(*link);
                    written = true;
                }
            }
        }
    }
    // A URL counts only when it is a non-empty string.
    const plat::Value* url = lifecycleFind(launchOptions, plat::UIApplicationLaunchOptionsURLKey);
    if (!written && url && url->isString() && !url->asString().empty()) {
        lifecycleStoreDeepLink(url->asString());
    }
}

void DMSMeasurement::handleAppWillResignActiveEvent() {
    // Preferences are flushed on every resign, whether or not a background upload follows.
    if (persistedConfig_) {
        persistedConfig_->synchronizeToDisk();
    }
    if (!remoteConfig().uploadWhenAppInBackgroundEnabled()) {
        return;
    }
    auto& log = monitor();
    log.logWithLevel(7, 23144, "App will resign active state. Scheduling data upload");
    // With no application object there is no background task and no upload.
    auto application = DMSAEU::sharedApplication();
    if (!application) {
        return;
    }
    // Each deferred block below proceeds only while this bridge can still be locked.
    std::weak_ptr<DMSMeasurementNetworkBridge> bridge = networkBridge();
    // The expiration handler ends the task through terminateBackgroundTask, which also flushes
    // preferences again.
    const uint64_t task = application->beginBackgroundTaskWithName(
        "DMSAnalyticsMeasurementBackgroundTask", [this, bridge] {
            if (bridge.lock()) {
                terminateBackgroundTask();
            }
        });
    // Storing the new ID ends any task begun at an earlier resign that was still open, so at most
    // one is held.
    swapBackgroundTaskWithNewTaskID(task);
    log.logWithLevel(7, 23145, "Background task started. Task ID", plat::Value(static_cast<int64_t>(task)));
    // Through the facade's serial queue, behind the events the resign itself logged (the engagement "_e"),
    // so the upload cannot overtake them.
    DMSAnalytics::dispatchAsyncOnSerialQueue([this, bridge] {
        if (!bridge.lock()) {
            return;
        }
        scheduler_->scheduleOnWorkerQueueBlockID("DMSMeasurement:4128", [this, bridge] {
            if (bridge.lock()) {
                uploadData();
            }
        });
    });
}

void DMSMeasurement::swapBackgroundTaskWithNewTaskID(uint64_t taskID) {
    // The atomic exchange hands each old ID to exactly one caller, so a task is ended once even if
    // the expiration handler and the foreground notification run at the same time.
    const uint64_t old = backgroundUpdateTask_.exchange(taskID);
    // The invalid ID came back, so nothing was held and there is nothing to end or log.
    if (old == plat::UIBackgroundTaskInvalid) {
        return;
    }
    monitor().logWithLevel(7, 23142, "Cancelling background upload task. Task ID ", plat::Value(static_cast<int64_t>(old)));
    if (auto application = DMSAEU::sharedApplication()) {
        application->endBackgroundTask(old);
    }
}

void DMSMeasurement::terminateBackgroundTask() {
    if (persistedConfig_) {
        persistedConfig_->synchronizeToDisk();
    }
    // Passing the invalid ID ends the held task and leaves none.
    swapBackgroundTaskWithNewTaskID(plat::UIBackgroundTaskInvalid);
}

// Coming back to the foreground ends any background task the resign began.
void DMSMeasurement::handleAppWillEnterForegroundNotification() { terminateBackgroundTask(); }

void DMSMeasurement::handleAppDidBecomeActiveEvent() {
    // The configuration check runs only while blacklistInternal() is true; otherwise activation
    // does nothing here.
    if (!remoteConfig().blacklistInternal()) {
        return;
    }
    std::weak_ptr<DMSMeasurementNetworkBridge> bridge = networkBridge();
    scheduler_->scheduleOnWorkerQueueBlockID("DMSMeasurement:4088", [this, bridge] {
        if (!bridge.lock()) {
            return;
        }
        DMSRemoteConfig* own = ownRemoteConfig();
        // With no own configuration, last is 0, so the age test passes and only the other gates
        // decide.
        const double last = own ? own->lastRemoteConfigUpdateTimestamp() : 0;
        // Nothing goes to the measurement host while its preferences cannot be read, nor within a back-off the
        // server asked for, whatever asks.
        if (std::fabs(plat::Clock::now() - last) < 604800 || uploadsHeldForUnreadableConfig() ||
            backOffEnd()) {
            return;
        }
        // While a network operation is pending, this activation skips the fetch; a later
        // activation tries again.
        if (isNetworkReadyForRequest()) {
            fetchRemoteConfig();
        } else {
            monitor().logWithLevel(7, 23143, "Network operation is pending. Ignoring request to fetch configuration");
        }
    });
}

double DMSMeasurement::firstOpenTimestamp() {
    auto& log = monitor();
    // Zero means no answer: no database, a failed query, or no user properties.
    if (!database_) {
        return 0;
    }
    plat::Error error;
    auto attributes = database_->userAttributesIncludingInternal(true, &error);
    if (!attributes) {
        log.logWithLevel(1, 23123, "Unable to query current user properties. Error", error);
        return 0;
    }
    if (attributes->empty()) {
        log.logWithLevel(1, 23124, "Unable to extract first open timestamp. Empty user properties");
        return 0;
    }
    double smallest = std::numeric_limits<double>::max();
    // "_fot" ends the search at once with its own set time; otherwise the earliest set time of any
    // property is returned. Example: properties set at 300 and 500 with no "_fot" give 300; a
    // "_fot" set at 400 anywhere in the list gives 400.
    for (const DMSUserAttribute& attribute : *attributes) {
        if (attribute.name() == "_fot") {
            return attribute.lastSetTimestamp();
        }
        smallest = std::min(smallest, attribute.lastSetTimestamp());
    }
    return smallest;
}

void DMSMeasurement::logNetworkLine(long level, long messageCode, const std::optional<std::string>& message,
                                    const std::vector<plat::Value>& contexts) {
    // Network-layer levels map onto monitor levels: 3 to 1, 4 to 4, 6 to 6, 7 to 7, and 5 or any
    // other value to 3.
    int64_t mapped = 3;
    switch (level) {
    case 3:
        mapped = 1;
        break;
    case 4:
        mapped = 4;
        break;
    case 5:
        mapped = 3;
        break;
    case 6:
        mapped = 6;
        break;
    case 7:
        mapped = 7;
        break;
    default:
        mapped = 3;
        break;
    }
    DMSLogContexts logContexts;
    // Each raw value becomes one log context, in the same order.
    for (const plat::Value& context : contexts) {
        logContexts.push_back(DMSLogContext(context));
    }
    monitor().logWithLevel_contexts(mapped, messageCode, message, logContexts);
}
