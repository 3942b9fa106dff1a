/*
 * Holds the one process-wide state that the analytics facade files share, plus small wrappers for
 * the monitor, the OS check, validator objects, error events and the controller lookup. The state
 * is built on the first `analyticsState()` call and is never destroyed. Its constructor creates
 * all the queues. The operation queue is created only on a supported OS and starts suspended, so
 * work handed to it waits until something resumes it. The test listener is the one field with its
 * own mutex, so it can be read and set from any thread.
 */
#pragma once
// What the files of the analytics facade share: its process-wide state (queues, collection switch,
// interceptor, listeners) and the small helpers every entry point uses.

#include "measurement/engine/DMSAnalytics.hpp"
#include "measurement/engine/DMSInAppPurchase.hpp"
#include "measurement/engine/DMSScreenViewReporter.hpp"

#include "core/DVUAppDelegateSwizzler.hpp"
#include "core/DVULogger.hpp"
#include "core/DVUNetwork.hpp"
#include "deployment/Deployment.hpp"
#include "measurement/engine/DMSIdentity.hpp"
#include "measurement/engine/DMSMeasurement.hpp"
#include "measurement/engine/DMSMonitor.hpp"
#include "measurement/messages/DMSError.hpp"
#include "measurement/messages/DMSParameterChecks.hpp"
#include "measurement/storage/DMSAEU.hpp"
#include "measurement/storage/DMSDataTypeValidator.hpp"
#include "platform/dispatch/Clock.hpp"
#include "platform/dispatch/OperationQueue.hpp"
#include "platform/dispatch/Thread.hpp"
#include "platform/foundation/Format.hpp"
#include "platform/foundation/NeverDestroyed.hpp"
#include "platform/foundation/String.hpp"
#include "platform/runtime/Messaging.hpp"
#include "platform/runtime/Runtime.hpp"
#include "platform/uikit/UIApplication.hpp"

#include <atomic>
#include <map>
#include <mutex>

// Holds the token alongside the listener because the table is keyed by the token's raw pointer.
// Keeping the token alive while it is registered stops that address from being reused as the key
// of another entry.
struct AnalyticsListenerEntry {
    plat::rt::ObjectPtr token;
    DMSAnalytics::Listener listener;
};

struct AnalyticsFacadeState {
    // The load time is taken when the state is first built, that is, on the first
    // `analyticsState()` call, not at process start.
    AnalyticsFacadeState() : loadTimestamp(plat::Clock::now()) {
        if (DMSAEU::isOSSupported()) {
            operationQueue = plat::OperationQueue::create(DMSAnalytics::kOperationQueueName);
            // One operation at a time gives the operation queue serial order. It starts suspended,
            // so queued blocks pile up until it is resumed.
            operationQueue->setMaxConcurrentOperationCount(1);
            operationQueue->setSuspended(true);
        }
        // The serial queue targets the global background queue and also runs at background QoS.
        serialQueue = plat::DispatchQueue::makeSerial(
            DMSAnalytics::kSerialQueueLabel, plat::QueueOptions{false, plat::DispatchQueue::global(plat::QoS::background),
                                                                plat::QoS::background});
        // Serial, so blocks run on it one after another; see `logEventWithOrigin`.
        timestampQueue = plat::DispatchQueue::makeSerial(DMSAnalytics::kTimestampQueueLabel);
    }

    std::atomic<double> loadTimestamp;
    std::shared_ptr<plat::OperationQueue> operationQueue;
    plat::DispatchQueuePtr serialQueue;
    plat::DispatchQueuePtr timestampQueue;
    // Written once by the start block before the serial queue reads it.
    std::atomic<bool> collectionDeactivated{false};
    std::once_flag startOnce;
    // Calls handed to the operation queue that have not reached the serial queue yet; see
    // queueOperationWithBlock.
    std::mutex forwardMutex;
    int64_t heldOperations = 0;
    std::once_flag proxyOnce;

    // Serial queue only.
    bool analyticsEnabled = false;
    DMSAnalytics::Interceptor interceptor;
    // An empty optional means no listener was ever added. Removal then logs 25014, while a table
    // without the token logs 25015.
    std::optional<std::map<const plat::rt::Object*, AnalyticsListenerEntry>> listeners;
    std::function<void(const std::string&)> openURLListener;

    std::mutex testListenerMutex;
    DMSAnalytics::InternalEventListener testListener;
};

inline AnalyticsFacadeState& analyticsState() {
    // `NeverDestroyed` skips the destructor at exit, so calls that arrive late still find live
    // queues and fields.
    static plat::NeverDestroyed<AnalyticsFacadeState> state;
    return *state;
}

inline DMSMonitor& analyticsMonitor() { return DMSMeasurement::monitor(); }

inline bool analyticsOSSupported() { return DMSAEU::isOSSupported(); }

// Wraps a string so the `DMSDataTypeValidator` checks, which take a `DMSObject`, can test it.
inline DMSObject analyticsObject(const std::string& text) { return DMSObject(plat::Value(text)); }

// The fourth argument is always `std::nullopt` here; `limit` is the count the caller passes, such
// as 40 for event names and 24 for user properties.
inline void analyticsErrorEvent(int64_t code, const plat::Value& text, int64_t limit) {
    DMSLogErrorEventWithValue(code, text, limit, std::nullopt);
}

// Joins the deployment help URL and the page with one '/'; for example, page "x" gives "<help
// URL>/x".
inline std::string analyticsHelpLink(const char* page) { return std::string(deployment::kMeasurementHelpURL) + "/" + page; }

// Returns nullptr when no shared controller exists yet, and every caller then skips the controller
// step.
inline DMSMeasurement* analyticsController() {
    return DMSMeasurement::hasSharedInstance() ? DMSMeasurement::sharedInstance() : nullptr;
}
