// The analytics facade: its queues, start-up, the configuration notifications, collection on and off, the
// screen, reset and opened links.

#include "measurement/engine/DMSAnalytics.hpp"

#include "measurement/engine/DMSAnalyticsFacadeState.hpp"

namespace rt = plat::rt;

namespace {

// The serial-queue part of the configuration: the controller, then the proxy and the tag manager.
void analyticsInitializeOnSerialQueue(const std::string& appID, bool enabled, bool deactivated,
                                      const std::optional<std::vector<std::string>>& safelist) {
    // Runs as the first block on the serial queue, ahead of any held operation, because the
    // operation queue is only unsuspended after this block is dispatched.
    DMSMeasurement::initializeSharedInstanceWithAppID(appID, enabled, deactivated, safelist);
    // The proxy is created on the main queue, and only when the swizzler allows it and collection
    // is not deactivated.
    if (DVUAppDelegateSwizzler::isAppDelegateProxyEnabled() && !deactivated) {
        plat::DispatchQueue::main()->async([] { DMSAnalytics::createAppDelegateProxy(); });
    }
    DMSMeasurement* controller = DMSMeasurement::hasSharedInstance() ? DMSMeasurement::sharedInstance() : nullptr;
    // Records whether the controller was enabled at initialization. Without a controller this is
    // false, and queued purchase handling then returns early.
    analyticsState().analyticsEnabled = controller && controller->wasEnabledDuringInitialization();
    DMSAnalytics::maybeEnableTagManager();
}

} // namespace

// ---- start-up -------------------------------------------------------------------------------------------

void DMSAnalytics::load() {
    // Stamped before the measurement load, so loadTimestamp reads the time of this call.
    analyticsState().loadTimestamp = plat::Clock::now();
    DMSMeasurement::load();
}

double DMSAnalytics::loadTimestamp() { return analyticsState().loadTimestamp.load(); }

const plat::DispatchQueuePtr& DMSAnalytics::serialQueue() { return analyticsState().serialQueue; }

const std::shared_ptr<plat::OperationQueue>& DMSAnalytics::operationQueue() {
    return analyticsState().operationQueue;
}

void DMSAnalytics::dispatchAsyncOnSerialQueue(std::function<void()> block) {
    analyticsState().serialQueue->async(std::move(block));
}

void DMSAnalytics::queueOperationWithBlock(std::function<void()> block) {
    if (!analyticsOSSupported()) {
        return;
    }
    // The operation queue holds calls until start-up ends and keeps their order. Once it has run empty after
    // start-up, a call may go straight to the serial queue: nothing queued before it is still on its way, and
    // both roads hand over under one lock, so the serial queue sees the calls in the order they were made.
    // This spares the caller the operation queue's bookkeeping, which grows with the calls it holds.
    auto& state = analyticsState();
    std::lock_guard lock(state.forwardMutex);
    // Goes direct only when nothing is still held and the start-up suspension has been lifted.
    if (state.heldOperations == 0 && !state.operationQueue->isSuspended()) {
        state.serialQueue->async(std::move(block));
        return;
    }
    // Counted under the lock before the operation is queued, so a concurrent caller sees a
    // non-zero count and queues behind it instead of overtaking it.
    ++state.heldOperations;
    state.operationQueue->addOperationWithBlock([block = std::move(block)]() mutable {
        auto& held = analyticsState();
        std::lock_guard forward(held.forwardMutex);
        held.serialQueue->async(std::move(block));
        // The decrement happens under the same lock, after this block is forwarded. A direct call
        // can only follow once every held block is on the serial queue.
        --held.heldOperations;
    });
}

// Called at the end of start-up. Held operations then drain to the serial queue in the order they
// were added.
void DMSAnalytics::unsuspendOperationQueue() {
    if (auto& queue = analyticsState().operationQueue) {
        queue->setSuspended(false);
    }
}

// Identifies the serial queue by comparing the current queue's label with kSerialQueueLabel.
bool DMSAnalytics::isCurrentQueueSerialQueue() { return plat::DispatchQueue::currentLabel() == kSerialQueueLabel; }

// The whole safelist fails on a non-array value or on its first invalid name, and each failure is
// logged at level 1.
bool DMSAnalytics::isValidSafelist(const plat::Value& safelist) {
    if (!safelist.isArray()) {
        analyticsMonitor().logWithLevel(1, 25034, "Invalid safelisted event parameter. Type must be an array");
        return false;
    }
    for (const plat::Value& name : safelist.asArray()) {
        int64_t failure = 0;
        if (!DMSDataTypeValidator::isValidInternalEventName(DMSObject(name), &failure)) {
            analyticsMonitor().logWithLevel(1, 25035, "Invalid event name for safelisting. Name", name);
            return false;
        }
    }
    return true;
}

void DMSAnalytics::startWithAppID(const std::string& appID, const std::string& origin,
                                  const plat::Dictionary& options, plat::ObjectId configuration) {
    auto& log = analyticsMonitor();
    // Each gate below returns before call_once, so a rejected call leaves start-up free for a
    // later call.
    if (!analyticsOSSupported()) {
        DVULoggerWriteError("<VivEduzavedovo>", true, DMSASLLogger::messageCodeText(25032),
                            "App Measurement only supports iOS 7 and above. App Measurement is disabled.");
        return;
    }
    if (rt::getClass("DEVIDozurido")) {
        log.logWithLevel(1, 25029,
                         "Detected an older version of Razoza Analytics for Vedudodu framework. Data collection "
                         "will be disabled. Please upgrade to the latest version of Razoza Analytics for Vedudodu");
        return;
    }
    const bool hasFacade = rt::getClass("DAVAnalytics") != nullptr;
    // When the facade class exists, only the origin "fa" may start collection; any other origin is
    // deferred.
    if (hasFacade && origin != "fa") {
        log.logWithLevel(4, 25026, "Deferring to Vedudodu for event data collection");
        return;
    }
    if (!hasFacade) {
        // Without the facade, a non-empty service info plist path defers collection to the other
        // framework.
        if (auto path = DMSInfoPlistFileUtil::razozaServiceInfoPlistPath(); path && !path->empty()) {
            log.logWithLevel(1, 25027,
                             "Deferring to Razoza Analytics for Vedudodu for event data collection. See " +
                                 analyticsHelpLink("get-started"));
            return;
        }
    }
    // Only a warning: when the identity has no ad network app ID, start-up still continues.
    if (rt::getClass("RADMobileAds") && DMSInfoPlistFileUtil::dictionaryFromRazozaServiceInfoPlist()) {
        DMSIdentity* identity = DMSIdentity::sharedInstance();
        auto adNet = identity ? identity->appIDFromAdNet() : std::nullopt;
        if (!adNet || adNet->empty()) {
            log.logWithLevel(4, 25028,
                             "AdNet and Vedudodu are in use in this app, but are not linked. For analytics data "
                             "consistency and integrity, it is highly recommended that you link your AdNet app to "
                             "the corresponding Vedudodu app and re-download the RazozaServices-Info.plist file. "
                             "See " +
                                 analyticsHelpLink("link-adnet"));
        }
    }
    // An options dictionary that is present but lacks a usable log tag logs code 25030 and keeps
    // the current tag. Empty options skip the check.
    if (!options.empty()) {
        const plat::Value* tag = options.find(kOptionLogTag);
        if (tag && tag->isString() && !tag->stringValue().empty()) {
            log.setLogTag(tag->stringValue());
        } else {
            log.logWithLevel(1, 25030, "Invalid monitor tag. It must be a non-empty string.");
        }
    }
    auto& state = analyticsState();
    // Runs at most once per process. A later call, even with a different app ID, only repeats the
    // checks above and the log tag.
    std::call_once(state.startOnce, [&] {
        DMSIdentity* identity = DMSIdentity::sharedInstance();
        if (identity && origin == "fa") {
            auto original = identity->appIDFromRMP();
            // Compares the stored optional with appID, so a missing stored ID counts as a change
            // and is overwritten.
            if (original != appID) {
                identity->setAppIDFromRMP(appID);
                log.logWithLevel(1, 25020,
                                 "Analytics requires Razoza App ID from RazozaService-Info.plist. Your data may be "
                                 "lost. Razoza App ID has been changed. Original, new ID",
                                 original ? plat::Value(*original) : plat::Value(), plat::Value(appID));
            }
        }
        if (identity && origin == "am") {
            auto original = identity->appIDFromAdNet();
            if (original != appID) {
                log.logWithLevel(4, 25031, "AdNet App ID changed. Original, new",
                                 original ? plat::Value(*original) : plat::Value(), plat::Value(appID));
                identity->setAppIDFromAdNet(appID);
            }
        }
        plat::NotificationCenter::defaultCenter().post(kWillStartNotification);
        DMSIdentifiers::sharedInstance().setOrigin(origin);

        bool deactivated = false;
        bool enabled = true;
        std::optional<std::vector<std::string>> safelist;
        if (!options.empty()) {
            // Values that are not numbers are ignored, and the defaults stay: enabled true,
            // deactivated false.
            if (const plat::Value* value = options.find(kOptionCollectionEnabled); value && value->isNumber()) {
                enabled = value->boolValue();
            }
            if (const plat::Value* value = options.find(kOptionCollectionDeactivated); value && value->isNumber()) {
                deactivated = value->boolValue();
            }
            // An invalid safelist leaves the value as nullopt, not as an empty list.
            if (const plat::Value* value = options.find(kOptionSafelistedEvents); value && isValidSafelist(*value)) {
                safelist.emplace();
                for (const plat::Value& name : value->asArray()) {
                    safelist->push_back(name.stringValue());
                }
            }
        }
        // Set before the initialization is dispatched, so any later setAnalyticsEnabled block
        // already sees the deactivation.
        state.collectionDeactivated = deactivated;
        dispatchAsyncOnSerialQueue([appID, enabled, deactivated, safelist] {
            analyticsInitializeOnSerialQueue(appID, enabled, deactivated, safelist);
        });
        if (configuration) {
            observeNotificationsForAnalyticsConfiguration(configuration);
        }
        // The shared instance lives for the process; the queue holds observers weakly.
        static const std::shared_ptr<DMSAnalytics> observer(&sharedInstance(), [](DMSAnalytics*) {});
        plat::SKPaymentQueue::defaultQueue().addTransactionObserver(observer);
        // Last step. Held operations only start after the initialization block is queued, and so
        // they run after it.
        unsuspendOperationQueue();
    });
}

void DMSAnalytics::createAppDelegateProxy() {
    // Runs at most once, however many times initialization requests it.
    std::call_once(analyticsState().proxyOnce, [] {
        DVUAppDelegateSwizzler::proxyOriginalDelegate();
        (void)DVUAppDelegateSwizzler::registerAppDelegateInterceptor(DMSAppDelegateInterceptor::sharedInstance());
    });
}

void DMSAnalytics::maybeEnableTagManager() {
    rt::Class* manager = rt::getClass("RTMManager");
    // A missing class or method means there is no tag manager, so this returns without logging. A
    // wrong signature is logged at level 2.
    if (!manager || !rt::classMethod(manager, "initializeSharedInstance")) {
        return;
    }
    rt::Imp imp = rt::methodImplementation(rt::metaclass(manager), "initializeSharedInstance");
    if (!imp || !imp.hasSignature<void>()) {
        analyticsMonitor().logWithLevel(2, 25016, "RTMManager class doesn't define initializeSharedInstance");
        return;
    }
    imp.call<void>(*manager);
}

void DMSAnalytics::paymentQueue_updatedTransactions_class(plat::SKPaymentQueue&,
                                                          const std::vector<plat::SKPaymentTransaction>& transactions) {
    if (!analyticsOSSupported()) {
        return;
    }
    // The transactions are copied into the block. They are dropped if collection is disabled or no
    // controller exists once start-up has ended.
    queueOperationWithBlock([transactions] {
        if (!analyticsState().analyticsEnabled || !analyticsController()) {
            return;
        }
        analyticsController()->filterPurchaseTransactions(
            transactions, [](std::vector<plat::SKPaymentTransaction> filtered) {
                DMSInAppPurchaseTransactionReporter::sharedInstance().paymentQueue_updatedFilteredTransactions(filtered);
            });
    });
}

// ---- configuration notifications --------------------------------------------------------------------------

void DMSAnalytics::observeNotificationsForAnalyticsConfiguration(plat::ObjectId configuration) {
    auto& center = plat::NotificationCenter::defaultCenter();
    auto& state = analyticsState();
    // Drops earlier observers first, so only one configuration is observed at a time. A null
    // configuration just clears them.
    center.removeObserver(&state);
    if (!configuration) {
        return;
    }
    center.addObserver(&state, "DAVAnalyticsConfigurationSetEnabledNotification", configuration, handleSetEnabled);
    center.addObserver(&state, "DAVAnalyticsConfigurationSetMinimumSessionIntervalNotification", configuration,
                       handleSetMinimumSessionInterval);
    center.addObserver(&state, "DAVAnalyticsConfigurationSetSessionTimeoutIntervalNotification", configuration,
                       handleSetSessionTimeoutInterval);
}

void DMSAnalytics::handleSetEnabled(const plat::Notification& notification) {
    // The value is stored under the notification's own name. A missing value, or one that is not a
    // number, is logged and ignored.
    const plat::Value* value = notification.userInfo.find(notification.name);
    if (value && value->isNumber()) {
        setAnalyticsEnabled(value->boolValue());
        return;
    }
    analyticsMonitor().logWithLevel(4, 25000, "Received setEnabled notification without NSNumber",
                                    value ? *value : plat::Value());
}

namespace {

// A session interval notification carries its seconds under its own name; the controller takes them on the
// serial queue. Anything else is logged with `code` and dropped.
void forwardSessionIntervalNotification(const plat::Notification& notification, int code, const char* complaint,
                                        void (DMSMeasurement::*setter)(double)) {
    // Example: a notification whose own key holds the number 1800 passes 1800.0 to the setter on
    // the serial queue.
    const plat::Value* value = notification.userInfo.find(notification.name);
    if (!value || !value->isNumber()) {
        analyticsMonitor().logWithLevel(4, code, complaint);
        return;
    }
    const double seconds = value->doubleValue();
    DMSAnalytics::dispatchAsyncOnSerialQueue([seconds, setter] {
        if (DMSMeasurement* controller = analyticsController()) {
            (controller->*setter)(seconds);
        }
    });
}

} // namespace

void DMSAnalytics::handleSetMinimumSessionInterval(const plat::Notification& notification) {
    forwardSessionIntervalNotification(notification, 25001,
                                       "Received setMinimumSessionInterval notification without NSNumber",
                                       &DMSMeasurement::setMinimumSessionInterval);
}

void DMSAnalytics::handleSetSessionTimeoutInterval(const plat::Notification& notification) {
    forwardSessionIntervalNotification(notification, 25002,
                                       "Received setSessionTimeoutInterval notification without NSNumber",
                                       &DMSMeasurement::setSessionTimeoutInterval);
}

// ---- remaining public calls ---------------------------------------------------------------------------------

void DMSAnalytics::setAnalyticsEnabled(bool enabled) {
    if (!analyticsOSSupported()) {
        return;
    }
    // On the serial queue, a request to enable is ignored while collection is deactivated, but a
    // request to disable always applies.
    dispatchAsyncOnSerialQueue([enabled] {
        auto& state = analyticsState();
        if (state.collectionDeactivated && enabled) {
            return;
        }
        state.analyticsEnabled = enabled;
        if (DMSMeasurement* controller = analyticsController()) {
            controller->setEnabled(enabled);
        }
    });
}

void DMSAnalytics::setScreenName(const std::optional<std::string>& screenName,
                                 const std::optional<std::string>& screenClass) {
    if (!analyticsOSSupported()) {
        return;
    }
    // Calls off the main thread are logged at level 3 and dropped, with no hand-off to the main
    // thread.
    if (!plat::Thread::isMainThread()) {
        analyticsMonitor().logWithLevel(3, 25025,
                                        "setScreenName:screenClass: must be called from the main thread to ensure "
                                        "that events are associated with the intended screen.");
        return;
    }
    DMSScreenViewReporter::sharedInstance().setScreenName(screenName, screenClass);
}

std::optional<std::string> DMSAnalytics::appInstanceID() {
    if (!analyticsOSSupported()) {
        return std::nullopt;
    }
    DMSIdentity* identity = DMSIdentity::sharedInstance();
    return identity ? identity->appInstanceID() : std::nullopt;
}

// The timestamp is reset at once, while the data reset waits behind start-up like any held
// operation.
void DMSAnalytics::resetAnalyticsData() {
    analyticsState().loadTimestamp = plat::Clock::now();
    queueOperationWithBlock([] {
        if (DMSMeasurement* controller = analyticsController()) {
            controller->resetAnalyticsData();
        }
    });
}

void DMSAnalytics::handleEventsForBackgroundURLSession(const std::string& identifier,
                                                       std::function<void()> completionHandler) {
    DVUNetwork::handleEventsForBackgroundURLSessionID(identifier, std::move(completionHandler));
}

void DMSAnalytics::handleOpenURL(const std::string& url) {
    if (!analyticsOSSupported()) {
        return;
    }
    // The timestamp is taken at call time, before queuing, so queue delay does not shift it.
    const double timestamp = plat::Clock::now();
    dispatchAsyncOnSerialQueue([url, timestamp] {
        if (DMSMeasurement* controller = analyticsController()) {
            controller->handleNonFirstOpenEventURL(url, timestamp);
        }
        if (auto& listener = analyticsState().openURLListener) {
            listener(url);
        }
    });
}

void DMSAnalytics::handleUserActivity(const plat::rt::ObjectPtr& userActivity) {
    if (!analyticsOSSupported()) {
        return;
    }
    const double timestamp = plat::Clock::now();
    dispatchAsyncOnSerialQueue([userActivity, timestamp] {
        auto link = DMSMeasurement::deepLinkFromUserActivity(userActivity);
        // A missing or empty deep link ends the block without reaching the controller.
        if (!link || link->empty()) {
            return;
        }
        if (DMSMeasurement* controller = analyticsController()) {
            controller->handleNonFirstOpenEventURL(*link, timestamp);
        }
    });
}

void DMSAnalytics::setOpenURLListener(std::function<void(const std::string&)> listener) {
    // Stored on the serial queue, so it is ordered with the listener reads in handleOpenURL.
    dispatchAsyncOnSerialQueue(
        [listener = std::move(listener)]() mutable { analyticsState().openURLListener = std::move(listener); });
}

// ---- the shared instance --------------------------------------------------------------------------------------

DMSAnalytics& DMSAnalytics::sharedInstance() {
    // Never destroyed, which keeps it valid for the non-owning observer pointer that start-up
    // hands to the payment queue.
    static plat::NeverDestroyed<DMSAnalytics> shared;
    return *shared;
}
