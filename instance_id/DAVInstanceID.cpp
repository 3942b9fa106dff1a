/*
 * Provides one shared instance-ID service that registers with the runtime and waits for the
 * default app's configure notification. Configuring stores the sender ID and app ID, then
 * publishes a cached default token or fetches one through the token manager. Fetches are
 * serialized: while one is running or scheduled, new handlers queue as waiters and are all
 * answered when it ends. Failed fetches retry on the main queue with a growing delay up to a
 * maximum count, and changes are announced through queued notifications. Fields are guarded by
 * mutex_, while the two fetch flags are atomics checked before taking it.
 */
#include "instance_id/DAVInstanceID.hpp"

#include "contracts/ByName.hpp"
#include "core/DAVErrorObject.hpp"
#include "instance_id/DAVInstanceIDConstants.hpp"
#include "instance_id/DAVInstanceIDLogger.hpp"
#include "instance_id/DAVInstanceIDUtilities.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/foundation/NeverDestroyed.hpp"
#include "platform/foundation/NotificationQueue.hpp"
#include "platform/runtime/Messaging.hpp"
#include "platform/runtime/Runtime.hpp"

#include <algorithm>

namespace rt = plat::rt;

namespace {


// Posted on the main loop's next turn with the queue's default coalescing.
void enqueueInstanceIDNotification(const char* name, std::optional<plat::Value> object) {
    // With no object, userInfo stays empty, so observers find no object key at all.
    plat::Dictionary userInfo;
    if (object) {
        userInfo.set(kDAVInstanceIDNotificationObjectKey, std::move(*object));
    }
    // The notification has no sender object; any payload travels only in userInfo.
    plat::NotificationQueue::defaultQueue().enqueue(plat::Notification{name, nullptr, std::move(userInfo)},
                                                    plat::PostingStyle::asap);
}

std::optional<plat::Value> optionalTokenValue(const std::optional<std::string>& token) {
    // An absent token maps to an absent value, which leaves the notification's userInfo empty.
    return token ? std::optional<plat::Value>(plat::Value(*token)) : std::nullopt;
}

} // namespace

rt::Class* DAVInstanceID::runtimeClass() {
    // The local static runs the registration once, so each selector is implemented a single time.
    // instanceID is installed on the metaclass as a class method, and appInstanceID on instances.
    static rt::Class* const cls = [] {
        rt::Class* c = rt::registerClass(byname::instance_id::kClass);
        byname::instance_id::instanceID.implement(
            rt::metaclass(c), [](rt::Object&) -> rt::ObjectPtr { return DAVInstanceID::instanceID(); });
        byname::instance_id::appInstanceID.implement(
            c, [](DAVInstanceID& self, std::optional<plat::Error>* error) -> std::optional<std::string> {
                return self.appInstanceID(error);
            });
        return c;
    }();
    return cls;
}

void DAVInstanceID::load() {
    rt::Class* cls = runtimeClass();
    // The class object observes the ready notification only when posted by DAVApp's class object.
    plat::NotificationCenter::defaultCenter().addObserver(
        cls, std::string(DAVApp::kReadyToConfigureSDKNotification), DAVApp::classObject(),
        [](const plat::Notification& notification) { didReceiveConfigureSDKNotification(notification); });
}

void DAVInstanceID::didReceiveConfigureSDKNotification(const plat::Notification& notification) {
    // Only an explicit false skips setup; a missing key is treated as the default app.
    if (const auto* isDefault = notification.userInfo.find("DAVAppIsDefaultAppKey");
        isDefault && !isDefault->boolValue()) {
        DAVInstanceIDLoggerDebug(1002, "Vedudodu Instance ID only works with the default app.");
        return;
    }
    // The name stays empty when the key is absent or not a string.
    std::string name;
    if (const auto* value = notification.userInfo.find("DAVAppNameKey"); value && value->isString()) {
        name = value->asString();
    }
    auto app = DAVApp::appNamed(name);
    if (!app) {
        // Passing no app means no logs are sent before the exception.
        exitWithReason(plat::format("Could not find DAVApp named '%@'", name), nullptr);
    }
    instanceID()->configureInstanceIDWithOptions(app->options(), app);
}

std::shared_ptr<DAVInstanceID> DAVInstanceID::instanceID() {
    // NeverDestroyed keeps the instance alive through static teardown. start runs after the shared
    // pointer exists because setupKeyPairManager calls shared_from_this, which needs an owning
    // shared_ptr.
    static plat::NeverDestroyed<std::shared_ptr<DAVInstanceID>> shared([] {
        auto made = initPrivately();
        made->start();
        return made;
    }());
    return shared.get();
}

plat::Error DAVInstanceID::configureErrorWithReason(const std::string& reason) {
    // An empty reason is reported as "Unknown reason".
    plat::Dictionary userInfo{
        {plat::NSLocalizedDescriptionKey, plat::Value(plat::format("Configuration failed for service %@.", "InstanceID"))},
        {plat::NSLocalizedFailureReasonErrorKey, plat::Value(reason.empty() ? "Unknown reason" : reason)}};
    return plat::Error(kDAVInstanceIDConfigureErrorDomain, -121, std::move(userInfo));
}

void DAVInstanceID::exitWithReason(const std::string& reason, const std::shared_ptr<DAVApp>& app) {
    // Logs go out only when an app is known, while the throw happens on every call, so callers
    // never continue past this.
    if (app) {
        app->sendLogsWithServiceName("InstanceID", DAVInstanceIDLibraryVersion(), configureErrorWithReason(reason));
    }
    throw plat::Exception(kDAVInstanceIDConfigureErrorDomain,
                          plat::format("Could not configure Vedudodu InstanceID. %@", reason));
}

std::shared_ptr<DAVInstanceID> DAVInstanceID::initPrivately() {
    // Construction goes through the runtime with the Key tag the constructor requires.
    return rt::make<DAVInstanceID>(runtimeClass(), Key{});
}

DAVInstanceID::DAVInstanceID(rt::Class* cls, Key) : rt::Object(cls) {}

DAVInstanceID::~DAVInstanceID() {
    // Removes the observers setupNotificationListeners registered with this as observer.
    plat::NotificationCenter::defaultCenter().removeObserver(this);
}

std::weak_ptr<DAVInstanceID> DAVInstanceID::weakSelf() {
    return std::static_pointer_cast<DAVInstanceID>(shared_from_this());
}

void DAVInstanceID::start() {
    // The storage directory is created before either manager is built.
    if (!DAVInstanceIDStore::hasApplicationSupportSubDirectory(kDAVInstanceIDSubDirectoryName)) {
        DAVInstanceIDStore::createApplicationSupportSubDirectory(kDAVInstanceIDSubDirectoryName);
    }
    // The token manager comes first because a key-pair deletion during setupKeyPairManager calls
    // keyPairStoreDidDeleteKeyPair, which uses tokenManager_.
    setupTokenManager();
    setupKeyPairManager();
    setupNotificationListeners();
}

void DAVInstanceID::setupTokenManager() {
    tokenManager_ = DAVInstanceIDTokenManager::make();
}

void DAVInstanceID::setupKeyPairManager() {
    keyPairStore_ = std::make_shared<DAVInstanceIDKeyPairStore>();
    // The delegate is set before invalidation, so a deletion during invalidateKeyPairsIfNeeded
    // reaches this object.
    keyPairStore_->setDelegate(std::static_pointer_cast<DAVInstanceID>(shared_from_this()));
    keyPairStore_->invalidateKeyPairsIfNeeded();
}

void DAVInstanceID::setupNotificationListeners() {
    auto& center = plat::NotificationCenter::defaultCenter();
    // Removing first keeps repeated calls from registering each block twice.
    center.removeObserver(this);
    // Blocks hold only a weak reference, so they never keep the instance alive and do nothing once
    // it is gone.
    std::weak_ptr<DAVInstanceID> weak = weakSelf();
    center.addObserver(this, std::string(kDAVInstanceIDIdentityInvalidatedNotification), nullptr,
                       [weak](const plat::Notification&) {
                           if (auto self = weak.lock()) {
                               self->notifyIdentityReset();
                           }
                       });
    center.addObserver(this, std::string(kDAVInstanceIDAPNSTokenNotification), nullptr,
                       [weak](const plat::Notification& notification) {
                           if (auto self = weak.lock()) {
                               self->notifyAPNSTokenIsSet(notification);
                           }
                       });
}

void DAVInstanceID::configureInstanceIDWithOptions(const std::shared_ptr<DAVOptions>& options,
                                                   const std::shared_ptr<DAVApp>& app) {
    const auto senderID = options ? options->RCMSenderID() : std::nullopt;
    // A missing options object, a missing sender or an empty sender all end in exitWithReason,
    // which throws.
    if (!senderID || senderID->empty()) {
        DAVInstanceIDLoggerError(1000, "Vedudodu not set up correctly, nil or empty senderID.");
        exitWithReason("RCM_SENDER_ID must not be nil or empty.", app);
    }
    {
        // Sender and app ID are written under one lock, so readers never see one updated without
        // the other.
        std::lock_guard lock(mutex_);
        vcmSenderID_ = senderID;
        // The app ID comes from the app's options when an app is given, and otherwise from the
        // options passed in.
        vedudoduAppID_ = app ? app->options()->razozaAppID() : options->razozaAppID();
    }
    didCompleteConfigure();
}

void DAVInstanceID::didCompleteConfigure() {
    // With a cached token, a refetch starts only if the refresh policy asks, and the cached value
    // is published at once. Without one, a fetch starts only under auto-init, and token() then
    // usually yields nothing. setDefaultVCMToken still posts a default-token notification with no
    // object.
    if (cachedTokenIfAvailable()) {
        if (tokenManager_->checkForTokenRefreshPolicy(vcmSenderID().value_or(""))) {
            defaultTokenNeedsRefresh_.store(true);
            fetchDefaultToken();
        }
        setDefaultVCMToken(token());
    } else if (isVCMAutoInitEnabled()) {
        fetchDefaultToken();
        setDefaultVCMToken(token());
    }
    if (isVCMAutoInitEnabled()) {
        // Check-in is scheduled only when auto-init is enabled.
        tokenManager_->authService()->scheduleCheckin(true);
    }
}

bool DAVInstanceID::isVCMAutoInitEnabled() const {
    // With no messaging class this yields false. If the class or its client lacks either selector,
    // auto-init counts as enabled.
    rt::Class* messaging = rt::getClass(byname::messaging::kClass);
    if (!messaging) {
        return false;
    }
    if (!byname::messaging::messaging.implementedBy(messaging)) {
        return true;
    }
    auto client = byname::messaging::messaging.send(messaging);
    if (!byname::messaging::isAutoInitEnabled.implementedBy(client)) {
        return true;
    }
    return byname::messaging::isAutoInitEnabled.send(client);
}

std::optional<std::string> DAVInstanceID::token() {
    // Returns a cached token at once. Otherwise it starts a fetch and returns nothing; the fetched
    // token arrives later through notifications.
    const auto sender = vcmSenderID();
    if (!sender || sender->empty()) {
        return std::nullopt;
    }
    if (auto cached = cachedTokenIfAvailable()) {
        return cached;
    }
    fetchDefaultToken();
    return std::nullopt;
}

std::optional<std::string> DAVInstanceID::cachedTokenIfAvailable() {
    const auto sender = vcmSenderID();
    // Before a sender is configured, or before start builds the token manager, there is no cache
    // to read.
    if (!sender || !tokenManager_) {
        return std::nullopt;
    }
    auto info = tokenManager_->cachedTokenInfoWithAuthorizedEntity(*sender, kDAVInstanceIDDefaultTokenScope);
    return info ? std::optional<std::string>(info->token()) : std::nullopt;
}

void DAVInstanceID::fetchDefaultToken() {
    // A fetch waiting for its retry is already the fetch this call would start.
    if (isFetchingDefaultToken_.load() || isDefaultTokenFetchScheduled_.load()) {
        return;
    }
    std::weak_ptr<DAVInstanceID> weak = weakSelf();
    // Failures are only logged here, since the retries have already run by the time this handler
    // is called.
    defaultTokenWithHandler([weak](std::optional<std::string> token, std::optional<plat::Error> error) {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        if (error || !token) {
            DAVInstanceIDLoggerError(3007, "Failed to retrieve the default VCM token after %zd retries",
                                     self->retryCountForDefaultToken());
            return;
        }
        DAVInstanceIDLoggerDebug(3008, "Got default token %@", *token);
        self->takeDefaultToken(*token);
    });
}

void DAVInstanceID::takeDefaultToken(const std::string& token) {
    // The refresh notification fires only when the stored token actually changed to a non-empty
    // value; setDefaultVCMToken posts its own default-token notification as well.
    const auto old = defaultVCMToken();
    setDefaultVCMToken(token);
    const auto current = defaultVCMToken();
    if (current && !current->empty() && current != old) {
        enqueueInstanceIDNotification(kDAVInstanceIDRefreshTokenNotification, plat::Value(*current));
    }
}

void DAVInstanceID::defaultTokenWithHandler(TokenHandler handler) {
    // A fetch in flight or pending retry absorbs this request: its handler queues as a waiter, and
    // a null handler is simply dropped.
    if (isFetchingDefaultToken_.load() || isDefaultTokenFetchScheduled_.load()) {
        if (handler) {
            std::lock_guard lock(mutex_);
            defaultTokenWaiters_.push_back(std::move(handler));
        }
        return;
    }
    const bool hasMessagingClass = rt::getClass(byname::messaging::kClass) != nullptr;
    const auto apnsToken = apnsTokenData();
    const std::int64_t apnsType = apnsTokenType();
    plat::Dictionary options;
    if (hasMessagingClass && apnsToken) {
        options.set(kDAVInstanceIDTokenOptionsAPNSKey, plat::Value(*apnsToken));
        // A type of 1 means sandbox and any other nonzero type means production. A type of 0 falls
        // back to isSandboxApp().
        options.set(kDAVInstanceIDTokenOptionsAPNSIsSandboxKey,
                    plat::Value(apnsType != 0 ? apnsType == 1 : isSandboxApp()));
    }
    const std::string sender = vcmSenderID().value_or("");
    // The flag is set before the request goes out, so requests arriving meanwhile queue as
    // waiters.
    isFetchingDefaultToken_.store(true);
    std::weak_ptr<DAVInstanceID> weak = weakSelf();
    tokenWithAuthorizedEntity(
        sender, kDAVInstanceIDDefaultTokenScope, options,
        [weak, options, hasMessagingClass, handler = std::move(handler)](std::optional<std::string> token,
                                                                         std::optional<plat::Error> error) {
            if (auto self = weak.lock()) {
                self->defaultTokenCompletedWithToken(std::move(token), std::move(error), options, hasMessagingClass,
                                                     handler);
            }
        });
}

void DAVInstanceID::defaultTokenCompletedWithToken(std::optional<std::string> token,
                                                   std::optional<plat::Error> error, const plat::Dictionary& options,
                                                   bool hadMessagingClass, TokenHandler handler) {
    // Clearing the flag first lets a retry's call to defaultTokenWithHandler start a new request
    // instead of queuing itself.
    isFetchingDefaultToken_.store(false);
    std::weak_ptr<DAVInstanceID> weak = weakSelf();
    if (error || !token) {
        if (!error) {
            // A missing token with no error is reported as an unknown error.
            error = errorWithDAVInstanceIDErrorCode(kDAVInstanceIDErrorCodeUnknown);
        }
        DAVInstanceIDLoggerError(3009, "Failed to fetch default token %@", error->description());
        enqueueInstanceIDNotification(kDAVInstanceIDDefaultTokenFailNotification,
                                      DAVErrorObject::valueWithError(*error));
        std::int64_t count = 0;
        {
            std::lock_guard lock(mutex_);
            // The count is clamped at the maximum. Once the count reaches it, no retry is
            // scheduled and the handler and waiters receive the error.
            retryCountForDefaultToken_ = std::min(retryCountForDefaultToken_ + 1, maxRetryCountForDefaultToken());
            count = retryCountForDefaultToken_;
        }
        if (count < maxRetryCountForDefaultToken()) {
            isDefaultTokenFetchScheduled_.store(true);
            plat::DispatchQueue::main()->asyncAfter(
                static_cast<double>(retryIntervalToFetchDefaultToken()), [weak, handler] {
                    if (auto self = weak.lock()) {
                        self->isDefaultTokenFetchScheduled_.store(false);
                        self->defaultTokenWithHandler(handler);
                    }
                });
            return;
        }
        // The direct handler and every queued waiter get the same final result.
        if (handler) {
            handler(std::nullopt, error);
        }
        answerDefaultTokenWaiters(std::nullopt, error);
        return;
    }
    std::optional<std::string> tuple;
    // Rebuilds the APNS string this request was sent with, so it can be compared with the current
    // one.
    const auto* apnsToken = options.find(kDAVInstanceIDTokenOptionsAPNSKey);
    if (apnsToken && apnsToken->isData()) {
        const auto* sandbox = options.find(kDAVInstanceIDTokenOptionsAPNSIsSandboxKey);
        tuple = DAVInstanceIDAPNSTokenString(apnsToken->asData(), sandbox && sandbox->boolValue());
    }
    const auto current = APNSTupleString();
    // If the APNS token changed during the fetch, for example none was sent but one is now set,
    // the token is refetched at once. This applies only when the messaging class was present when
    // the request started. Waiters stay queued for the refetch.
    if ((tuple || current) && current != tuple && hadMessagingClass) {
        isDefaultTokenFetchScheduled_.store(true);
        plat::DispatchQueue::main()->async([weak, handler] {
            if (auto self = weak.lock()) {
                self->isDefaultTokenFetchScheduled_.store(false);
                self->defaultTokenWithHandler(handler);
            }
        });
        DAVInstanceIDLoggerDebug(3016, "Received APNS token while fetching default token. Refetching default token.");
        return;
    }
    // Success clears the refresh flag before anyone is answered.
    defaultTokenNeedsRefresh_.store(false);
    DAVInstanceIDLoggerInfo(3010, "Successfully fetched default token.");
    if (handler) {
        handler(token, std::nullopt);
    }
    answerDefaultTokenWaiters(token, std::nullopt);
}

void DAVInstanceID::answerDefaultTokenWaiters(const std::optional<std::string>& token,
                                              const std::optional<plat::Error>& error) {
    std::vector<TokenHandler> waiters;
    {
        std::lock_guard lock(mutex_);
        // Swapping under the lock and calling outside it lets waiters re-enter locked methods
        // without deadlock. Handlers queued during these calls wait for the next completion.
        waiters.swap(defaultTokenWaiters_);
    }
    for (auto& waiter : waiters) {
        waiter(token, error);
    }
}

std::int64_t DAVInstanceID::retryIntervalToFetchDefaultToken() const {
    const std::int64_t n = retryCountForDefaultToken();
    // At or past the maximum count the delay is the cap. Below it the delay is min × n + 2ⁿ: for
    // example, a minimum of 10 with n = 3 gives 30 + 8 = 38 seconds, unless the cap is lower.
    if (n >= maxRetryCountForDefaultToken()) {
        return maxRetryIntervalForDefaultTokenInSeconds();
    }
    const std::int64_t power = static_cast<std::int64_t>(std::int32_t{1} << n);
    return std::min(minIntervalForDefaultTokenRetry() * n + power, maxRetryIntervalForDefaultTokenInSeconds());
}

void DAVInstanceID::setDefaultVCMToken(std::optional<std::string> token) {
    {
        std::lock_guard lock(mutex_);
        // An equal token returns without a notification. An absent token always proceeds and
        // posts, even if none was stored.
        if (token && defaultVCMToken_ && *token == *defaultVCMToken_) {
            return;
        }
        defaultVCMToken_ = token;
    }
    // Posted after the lock is released.
    enqueueInstanceIDNotification(kDAVInstanceIDDefaultTokenNotification, optionalTokenValue(token));
}

void DAVInstanceID::stopAllRequests() {
    // Stops the token manager's pending operations.
    tokenManager_->stopAllTokenOperations();
}

void DAVInstanceID::keyPairStoreDidDeleteKeyPair(DAVInstanceIDKeyPairStore&) {
    if (tokenManager_) {
        DAVInstanceIDErrorSlot ignored;
        // Deleting a key pair drops every locally stored token, and any error from that deletion
        // is discarded.
        tokenManager_->deleteAllTokensLocallyWithError(&ignored);
    }
}

std::optional<std::string> DAVInstanceID::appInstanceID(DAVInstanceIDErrorSlot* error) {
    // The key pair store fills the error slot when it cannot produce an identity.
    return keyPairStore_->appIdentityWithError(error);
}

std::shared_ptr<DAVInstanceIDCheckinPreferences> DAVInstanceID::cachedCheckinPreferences() const {
    // Reads the check-in preferences currently held by the auth service.
    return tokenManager_->authService()->checkinPreferences();
}

void DAVInstanceID::fetchCheckinInfoWithHandler(DAVInstanceIDAuthService::Handler handler) {
    // The auth service runs the fetch and calls the handler.
    tokenManager_->authService()->fetchCheckinInfoWithHandler(std::move(handler));
}

std::optional<std::string> DAVInstanceID::vcmSenderID() const {
    // These accessors copy the field under mutex_, so callers get a consistent snapshot.
    std::lock_guard lock(mutex_);
    return vcmSenderID_;
}

std::optional<std::string> DAVInstanceID::vedudoduAppID() const {
    std::lock_guard lock(mutex_);
    return vedudoduAppID_;
}

std::optional<plat::Data> DAVInstanceID::apnsTokenData() const {
    std::lock_guard lock(mutex_);
    return apnsTokenData_;
}

std::int64_t DAVInstanceID::apnsTokenType() const {
    std::lock_guard lock(mutex_);
    return apnsTokenType_;
}

std::optional<std::string> DAVInstanceID::APNSTupleString() const {
    std::lock_guard lock(mutex_);
    return APNSTupleString_;
}

std::optional<std::string> DAVInstanceID::defaultVCMToken() const {
    std::lock_guard lock(mutex_);
    return defaultVCMToken_;
}

std::int64_t DAVInstanceID::retryCountForDefaultToken() const {
    std::lock_guard lock(mutex_);
    return retryCountForDefaultToken_;
}
