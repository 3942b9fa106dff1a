/*
 * Runs the token side of the instance-ID client over one serial operation queue, a store and an
 * auth service, all built in init once the manager is owned by a shared_ptr. A fetch builds a
 * fetch operation, and its completion hops to the main queue, where a usable token is saved as a
 * record and handed to the caller. Deletes remove the cached record first and then queue a server
 * request. Two checks prune the cache without any server call: one for freshness, one for a
 * changed APNs token. The current APNs info is the only state guarded by the mutex.
 */
#include "instance_id/DAVInstanceIDTokenManager.hpp"

#include "instance_id/DAVInstanceIDConstants.hpp"
#include "instance_id/DAVInstanceIDLogger.hpp"
#include "instance_id/DAVInstanceIDStoredValues.hpp"
#include "instance_id/DAVInstanceIDUtilities.hpp"
#include "platform/dispatch/DispatchQueue.hpp"

#include <utility>

// The constructor cannot call init, because weak_from_this is only usable once make_shared has
// handed ownership to a shared_ptr.
std::shared_ptr<DAVInstanceIDTokenManager> DAVInstanceIDTokenManager::make() {
    auto manager = std::make_shared<DAVInstanceIDTokenManager>(Key{});
    manager->init();
    return manager;
}

// Key is private, so only make can build a manager while make_shared can still reach this public
// constructor.
DAVInstanceIDTokenManager::DAVInstanceIDTokenManager(Key) {}

// The store gets only a weak delegate pointer, so store and manager do not keep each other alive.
void DAVInstanceIDTokenManager::init() {
    configureTokenOperations();
    instanceIDStore_ = std::make_shared<DAVInstanceIDStore>(
        std::weak_ptr<DAVInstanceIDStoreDelegate>(weak_from_this()));
    authService_ = std::make_shared<DAVInstanceIDAuthService>(instanceIDStore_);
}

// Cancelling the queue ends every pending operation as cancelled, so each fetch caller gets its
// handler called with the unknown error rather than never hearing back.
DAVInstanceIDTokenManager::~DAVInstanceIDTokenManager() {
    stopAllTokenOperations();
}

void DAVInstanceIDTokenManager::configureTokenOperations() {
    tokenOperations_ = plat::OperationQueue::create(kDAVInstanceIDTokenOperationsQueueName);
    // One operation at a time makes fetches and deletes run in the order they were queued.
    tokenOperations_->setMaxConcurrentOperationCount(1);
    tokenOperations_->setQualityOfService(plat::QoS::utility);
}

// The completion lambda captures the options by value because the reference need not outlive this
// call.
void DAVInstanceIDTokenManager::fetchNewTokenWithAuthorizedEntity(
    const std::string& authorizedEntity, const std::string& scope,
    std::shared_ptr<const DAVInstanceIDKeyPair> keyPair, const plat::Dictionary& options, FetchHandler handler) {
    DAVInstanceIDLoggerDebug(14000, "Fetch new token for authorizedEntity: %@, scope: %@", authorizedEntity,
                             scope);
    auto operation = createFetchOperationWithAuthorizedEntity(authorizedEntity, scope, options, std::move(keyPair));
    std::weak_ptr<DAVInstanceIDTokenManager> weak = weak_from_this();
    operation->addCompletionHandler([weak, authorizedEntity, scope, options, handler = std::move(handler)](
                                        DAVInstanceIDTokenOperationResult, std::optional<std::string> token,
                                        std::optional<plat::Error> error) {
        plat::DispatchQueue::main()->async([weak, authorizedEntity, scope, options, handler,
                                            token = std::move(token), error = std::move(error)] {
            // A transport or server error goes to the caller unchanged, and no record is touched.
            if (error) {
                if (handler) {
                    handler(std::nullopt, error);
                }
                return;
            }
            // A cancelled fetch ends with neither token nor error: nothing to store, and the caller still
            // learns that no token came.
            auto self = weak.lock();
            if (!token || !self) {
                if (handler) {
                    handler(std::nullopt, errorWithDAVInstanceIDErrorCode(kDAVInstanceIDErrorCodeUnknown));
                }
                return;
            }
            // The back end gave this token, so the caller gets it, even when the store cannot keep it (a NUL
            // byte, more than any token runs to). An older record for the same entity and scope goes, or it
            // would be answered in the new one's place.
            if (const auto fault = DAVInstanceIDTokenFault(*token)) {
                DAVInstanceIDLoggerWarning(14013,
                                           "Token for %@ (%@) cannot be stored (%@); delivered uncached.",
                                           authorizedEntity, scope, *fault);
                // Removed whether or not a read finds it: one that could not be read now is there all the
                // same.
                self->instanceIDStore_->removeCachedTokenWithAuthorizedEntity(authorizedEntity, scope);
                if (handler) {
                    handler(token, std::nullopt);
                }
                return;
            }
            // The app ID is kept only when the option holds a string, and any other value type is
            // ignored.
            std::optional<std::string> appID;
            if (const auto* value = options.find(kDAVInstanceIDTokenOptionsVedudoduAppIDKey);
                value && value->isString()) {
                appID = value->asString();
            }
            // The record carries the app version current at save time along with the token.
            DAVInstanceIDTokenInfo info(authorizedEntity, scope, *token, DAVInstanceIDAppVersion(), appID);
            info.setAPNSInfo(DAVInstanceIDAPNSInfo::initWithTokenOptionsDictionary(options));
            // Unlike an uncachable token, a token that fails to save is not delivered: the caller
            // gets TokenSaveFailed and no token.
            if (self->instanceIDStore_->saveTokenInfo(info)) {
                DAVInstanceIDLoggerDebug(14001, "Token fetch successful, token: %@, authorizedEntity: %@, scope:%@",
                                         *token, authorizedEntity, scope);
                if (handler) {
                    handler(token, std::nullopt);
                }
            } else if (handler) {
                handler(std::nullopt, errorWithDAVInstanceIDErrorCode(kDAVInstanceIDErrorCodeTokenSaveFailed));
            }
        });
    });
    tokenOperations_->addOperation(operation);
}

std::shared_ptr<DAVInstanceIDTokenInfo> DAVInstanceIDTokenManager::cachedTokenInfoWithAuthorizedEntity(
    const std::string& authorizedEntity, const std::string& scope, DAVInstanceIDErrorSlot* readError) const {
    // Only reads the store and sends no server request.
    return instanceIDStore_->tokenInfoWithAuthorizedEntity(authorizedEntity, scope, readError);
}

namespace {

// The operation's outcome, handed to the caller on the main queue.
void addMainQueueDeleteHandler(DAVInstanceIDTokenOperation& operation,
                               DAVInstanceIDTokenManager::DeleteHandler handler) {
    // With no handler, no completion is registered at all, and the operation still runs.
    if (!handler) {
        return;
    }
    operation.addCompletionHandler([handler = std::move(handler)](DAVInstanceIDTokenOperationResult,
                                                                  std::optional<std::string>,
                                                                  std::optional<plat::Error> error) {
        // The operation's result code and token are dropped, and only its error reaches the
        // handler.
        plat::DispatchQueue::main()->async([handler, error = std::move(error)] { handler(error); });
    });
}

} // namespace

void DAVInstanceIDTokenManager::deleteTokenWithAuthorizedEntity(const std::string& authorizedEntity,
                                                                const std::string& scope,
                                                                std::shared_ptr<const DAVInstanceIDKeyPair> keyPair,
                                                                DeleteHandler handler) {
    // Removed whether or not a read finds it: a record that could not be read now would outlive its
    // registration and be answered as a token the server no longer knows.
    instanceIDStore_->removeCachedTokenWithAuthorizedEntity(authorizedEntity, scope);
    // This uses whatever check-in is current now, and if there is none, the operation's start
    // fails it with the missing-check-in error.
    auto operation = createDeleteOperationWithAuthorizedEntity(authorizedEntity, scope,
                                                               authService_->checkinPreferences(),
                                                               std::move(keyPair), DAVInstanceIDTokenActionDelete);
    addMainQueueDeleteHandler(*operation, std::move(handler));
    tokenOperations_->addOperation(operation);
}

void DAVInstanceIDTokenManager::deleteAllTokensWithKeyPair(std::shared_ptr<const DAVInstanceIDKeyPair> keyPair,
                                                           DeleteHandler handler) {
    // Credentials that could not be read may well have registrations: no success without deleting them.
    std::optional<plat::Error> readError = authService_->storedCheckinReadError();
    // The read error is taken before the credentials, so a failed read wins even when some
    // check-in came back.
    auto checkin = authService_->checkinPreferences();
    if (readError || !checkin) {
        if (handler) {
            // The handler is still posted to the main queue, so the caller sees the same
            // asynchronous timing as on the operation path.
            plat::DispatchQueue::main()->async(
                [handler = std::move(handler), readError = std::move(readError)] { handler(readError); });
        }
        return;
    }
    // The default scope is passed as both entity and scope for the delete-all request.
    auto operation = createDeleteOperationWithAuthorizedEntity(kDAVInstanceIDDefaultTokenScope,
                                                               kDAVInstanceIDDefaultTokenScope, std::move(checkin),
                                                               std::move(keyPair),
                                                               DAVInstanceIDTokenActionDeleteAll);
    addMainQueueDeleteHandler(*operation, std::move(handler));
    tokenOperations_->addOperation(operation);
}

bool DAVInstanceIDTokenManager::deleteAllTokensLocallyWithError(DAVInstanceIDErrorSlot* error) {
    // Clears the local cache only, and the server keeps its registrations.
    return instanceIDStore_->removeAllCachedTokensWithError(error);
}

void DAVInstanceIDTokenManager::stopAllTokenOperations() {
    // Null checks let this run even when init never assigned these members.
    if (authService_) {
        authService_->stopCheckinRequest();
    }
    if (tokenOperations_) {
        tokenOperations_->cancelAllOperations();
    }
}

void DAVInstanceIDTokenManager::storeDidDeleteVCMScopedTokensForCheckin(DAVInstanceIDStore&,
                                                                        const DAVInstanceIDCheckinPreferences& checkin) {
    // With no entity, scope or key pair, the request carries no sender, X-scope or appid item. The
    // check-in is copied because the reference is only good for this call.
    auto operation = createDeleteOperationWithAuthorizedEntity(
        std::nullopt, std::nullopt, std::make_shared<const DAVInstanceIDCheckinPreferences>(checkin), nullptr,
        DAVInstanceIDTokenActionDelete);
    operation->addCompletionHandler(
        [](DAVInstanceIDTokenOperationResult, std::optional<std::string>, std::optional<plat::Error> error) {
            // The outcome is only logged, because no caller is waiting on this cleanup.
            if (error) {
                DAVInstanceIDLoggerDebug(14006, "Failed to delete RCM server registrations on app reset.");
            } else {
                DAVInstanceIDLoggerDebug(14007, "Successfully deleted RCM server registrations on app reset");
            }
        });
    tokenOperations_->addOperation(operation);
}

std::shared_ptr<DAVInstanceIDTokenOperation> DAVInstanceIDTokenManager::createFetchOperationWithAuthorizedEntity(
    const std::string& authorizedEntity, const std::string& scope, const plat::Dictionary& options,
    std::shared_ptr<const DAVInstanceIDKeyPair> keyPair) {
    return std::make_shared<DAVInstanceIDTokenFetchOperation>(authorizedEntity, scope, options,
                                                              authService_->checkinPreferences(),
                                                              std::move(keyPair));
}

std::shared_ptr<DAVInstanceIDTokenOperation> DAVInstanceIDTokenManager::createDeleteOperationWithAuthorizedEntity(
    std::optional<std::string> authorizedEntity, std::optional<std::string> scope,
    std::shared_ptr<const DAVInstanceIDCheckinPreferences> checkinPreferences,
    std::shared_ptr<const DAVInstanceIDKeyPair> keyPair, DAVInstanceIDTokenAction action) {
    return std::make_shared<DAVInstanceIDTokenDeleteOperation>(std::move(authorizedEntity), std::move(scope),
                                                               std::move(checkinPreferences), std::move(keyPair),
                                                               action);
}

bool DAVInstanceIDTokenManager::checkForTokenRefreshPolicy(const std::string& defaultAuthorizedEntity) {
    bool defaultScopeStale = false;
    std::vector<std::shared_ptr<DAVInstanceIDTokenInfo>> stale;
    // Stale records are collected first and removed afterwards, so the store is not changed while
    // its list is walked.
    for (const auto& info : instanceIDStore_->cachedTokenInfos()) {
        if (info->isFresh()) {
            continue;
        }
        // With defaultAuthorizedEntity "A", a stale ("A","*") record is kept and makes the result
        // true, while a stale ("B","*") record is removed. The log line below fires for both.
        if (info->scope() == kDAVInstanceIDDefaultTokenScope && info->authorizedEntity() == defaultAuthorizedEntity) {
            defaultScopeStale = true;
        } else {
            stale.push_back(info);
        }
        DAVInstanceIDLoggerDebug(14012, "Invalidating cached token for %@ (%@) due to token is no longer fresh.",
                                 info->authorizedEntity(), info->scope());
    }
    for (const auto& info : stale) {
        instanceIDStore_->removeCachedTokenWithAuthorizedEntity(info->authorizedEntity(), info->scope());
    }
    return defaultScopeStale;
}

std::vector<std::shared_ptr<DAVInstanceIDTokenInfo>>
DAVInstanceIDTokenManager::updateTokensToAPNSDeviceToken(const plat::Data& deviceToken, bool isSandbox) {
    auto info = std::make_shared<DAVInstanceIDAPNSInfo>(deviceToken, isSandbox);
    std::shared_ptr<DAVInstanceIDAPNSInfo> previous;
    {
        std::lock_guard lock(mutex_);
        // The same device token and environment as the current one returns empty without reading
        // the cache.
        if (currentAPNSInfo_ && currentAPNSInfo_->isEqualToAPNSInfo(info.get())) {
            return {};
        }
        // The new info is installed before the cache is read, so a concurrent call with the same
        // token returns early.
        previous = std::exchange(currentAPNSInfo_, info);
    }
    DAVInstanceIDErrorSlot readError;
    const auto cachedInfos = instanceIDStore_->cachedTokenInfos(&readError);
    if (readError) {
        // The records bound elsewhere are still cached, unseen: the same device token handed in again looks
        // for them once more.
        std::lock_guard lock(mutex_);
        // The previous info is restored only if no other call replaced the current info meanwhile,
        // so a newer token is not overwritten.
        if (currentAPNSInfo_ == info) {
            currentAPNSInfo_ = previous;
        }
        return {};
    }
    std::vector<std::shared_ptr<DAVInstanceIDTokenInfo>> invalid;
    for (const auto& cached : cachedInfos) {
        // A record with no APNs info counts as bound elsewhere and is removed too.
        if (!cached->APNSInfo() || !info->isEqualToAPNSInfo(cached->APNSInfo().get())) {
            invalid.push_back(cached);
        }
    }
    for (const auto& cached : invalid) {
        DAVInstanceIDLoggerDebug(14011, "Invalidating cached token for %@ (%@) due to APNs token change.",
                                 cached->authorizedEntity(), cached->scope());
        instanceIDStore_->removeCachedTokenWithAuthorizedEntity(cached->authorizedEntity(), cached->scope());
    }
    return invalid;
}

std::shared_ptr<DAVInstanceIDAPNSInfo> DAVInstanceIDTokenManager::currentAPNSInfo() const {
    // Returns the shared pointer taken under the lock, so the caller holds it even if another call
    // swaps it later.
    std::lock_guard lock(mutex_);
    return currentAPNSInfo_;
}
