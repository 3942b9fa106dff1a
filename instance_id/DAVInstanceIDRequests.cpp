// The token and identity requests of the instance-ID facade. Each request is a chain of asynchronous steps
// (check-in, key pair on a global queue, token manager operation); each step below is one function that the
// previous step's completion calls with the facade, held weakly in between (null once it is gone). Every
// answer to the caller runs on the main queue.

#include "instance_id/DAVInstanceID.hpp"
#include "instance_id/DAVInstanceIDConstants.hpp"
#include "instance_id/DAVInstanceIDLogger.hpp"
#include "instance_id/DAVInstanceIDUtilities.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/dispatch/WorkInFlight.hpp"
#include "platform/foundation/NeverDestroyed.hpp"

#include <utility>

namespace {

// Seconds to wait after an identity is deleted before the default token is fetched again.
constexpr double kDeleteIdentityRefetchDelaySeconds = 0.5;

using Facade = std::shared_ptr<DAVInstanceID>;

// Calls `answer` with `args` on the main queue, where the caller is answered.
template <class Answer, class... Args> void answerOnMain(Answer answer, Args... args) {
    // The arguments are moved into the block, so each value is owned by the main-queue work and
    // handed to `answer` once, moved again.
    plat::DispatchQueue::main()->async(
        [answer = std::move(answer), ... args = std::move(args)]() mutable { answer(std::move(args)...); });
}

// Checks run in a fixed order and the first failure wins. The APNs checks apply only when options
// are given and the scope is a messaging one: a missing token is reported before a token that is
// not data, so the dereference below never sees null. Token deletion passes null options, so for
// it only entity, scope and store are checked.
std::optional<plat::Error> requestsValidationError(const std::string& authorizedEntity,
                                                   const std::string& scope, const plat::Dictionary* options,
                                                   bool hasKeyPairStore) {
    if (options) {
        const auto* apnsToken = options->find(kDAVInstanceIDTokenOptionsAPNSKey);
        if (DAVInstanceIDIsMessagingScope(scope) && !apnsToken) {
            return errorWithDAVInstanceIDErrorCode(kDAVInstanceIDErrorCodeMissingAPNSToken);
        }
        if (DAVInstanceIDIsMessagingScope(scope) && !apnsToken->isData()) {
            return errorWithDAVInstanceIDErrorCode(kDAVInstanceIDErrorCodeInvalidAPNSToken);
        }
    }
    if (authorizedEntity.empty()) {
        return errorWithDAVInstanceIDErrorCode(kDAVInstanceIDErrorCodeInvalidAuthorizedEntity);
    }
    if (scope.empty()) {
        return errorWithDAVInstanceIDErrorCode(kDAVInstanceIDErrorCodeInvalidScope);
    }
    if (!hasKeyPairStore) {
        return errorWithDAVInstanceIDErrorCode(kDAVInstanceIDErrorCodeMissingKeyPairStore);
    }
    return std::nullopt;
}

// Every failed key-pair step answers with this one code, whatever error the load itself gave.
plat::Error requestsKeyPairLoadError() {
    return errorWithDAVInstanceIDErrorCode(kDAVInstanceIDErrorCodeKeyPairLoadFailed);
}

// A check-in answer without credentials and without an error still means there are none to use.
plat::Error requestsCheckinError(const std::optional<plat::Error>& error) {
    return error ? *error : DAVInstanceIDErrorMissingCheckin();
}

// Copied into each step's closure; the facade is weak, so a pending request does not keep it
// alive.
struct TokenRequest {
    std::weak_ptr<DAVInstanceID> facade;
    std::string authorizedEntity;
    std::string scope;
    plat::Dictionary options;
    DAVInstanceID::TokenHandler handler;
};

struct DeleteTokenRequest {
    std::weak_ptr<DAVInstanceID> facade;
    std::string authorizedEntity;
    std::string scope;
    DAVInstanceID::DeleteHandler handler;
};

// Process-wide count of counted handlers that have not yet answered; never destroyed, so it
// outlives static teardown.
plat::WorkInFlight& requestsInFlight() {
    static plat::NeverDestroyed<plat::WorkInFlight> requests;
    return *requests;
}

// The handler, counted in flight from now until it has answered (or is dropped unanswered).
template <class Handler> Handler countedInFlight(Handler handler) {
    // The token is taken when the handler is wrapped and shared by every copy of the wrapper; it
    // is released only after the handler returns, so hasRequestsInFlight stays true while the
    // handler runs.
    auto inFlight = std::make_shared<plat::WorkInFlight::Token>(requestsInFlight().take());
    return [inFlight, handler = std::move(handler)](auto... answer) {
        handler(std::move(answer)...);
        inFlight->release();
    };
}

} // namespace

// True while any handler wrapped by countedInFlight has not yet answered.
bool DAVInstanceID::hasRequestsInFlight() {
    return requestsInFlight().any();
}

// The steps of the requests; a friend of the facade for the default-token state the steps read and set.
struct DAVInstanceIDRequestSteps {
    // Token request, after the check-in: the cached token when it still fits the options, else the key pair.
    static void tokenWithCheckin(const TokenRequest& request,
                                 const std::shared_ptr<DAVInstanceIDCheckinPreferences>& checkin,
                                 const std::optional<plat::Error>& error) {
        // A failed check-in is answered before the facade is looked at, so the caller hears of it
        // even if the facade is gone.
        if (error || !checkin) {
            answerOnMain(request.handler, std::optional<std::string>(), requestsCheckinError(error));
            return;
        }
        const Facade self = request.facade.lock();
        // With the facade gone and the check-in sound, the request ends here without an answer.
        if (!self) {
            return;
        }
        DAVInstanceIDErrorSlot readError;
        if (auto cached = reusableCachedToken(*self, request, &readError)) {
            answerOnMain(request.handler, cached->token(), std::optional<plat::Error>());
            return;
        }
        // A record that could not be read now is still cached: a fetch would register again and write over
        // it.
        if (readError) {
            answerOnMain(request.handler, std::optional<std::string>(),
                         std::optional<plat::Error>(readError));
            return;
        }
        // The pair is loaded on a global queue; keyPairLoaded answers on the main queue and
        // tokenWithKeyPair continues from there.
        self->asyncLoadKeyPairWithHandler(
            [request](std::shared_ptr<DAVInstanceIDKeyPair> keyPair, std::optional<plat::Error> loadError) {
                tokenWithKeyPair(request, keyPair, loadError);
            });
    }

    // The cached record that answers a token request without a fetch: its APNs info equals the options' (or
    // neither has one). The default token that the refresh policy found stale stays cached only until it is
    // fetched again: answering it from the cache would never refresh it.
    static std::shared_ptr<DAVInstanceIDTokenInfo>
    reusableCachedToken(DAVInstanceID& self, const TokenRequest& request, DAVInstanceIDErrorSlot* readError) {
        // Example: with the refresh flag set, a request for the default scope whose entity equals
        // vcmSenderID skips the cache and fetches; any other entity or scope still reads the
        // cache.
        const bool refreshing = self.defaultTokenNeedsRefresh_.load() &&
                                request.scope == kDAVInstanceIDDefaultTokenScope &&
                                self.vcmSenderID() == request.authorizedEntity;
        if (refreshing) {
            return nullptr;
        }
        // A record that exists but cannot be read leaves readError set and returns null, which the
        // caller answers as an error rather than fetching.
        auto cached = self.tokenManager()->cachedTokenInfoWithAuthorizedEntity(request.authorizedEntity,
                                                                               request.scope, readError);
        if (!cached) {
            return nullptr;
        }
        const auto optionsInfo = DAVInstanceIDAPNSInfo::initWithTokenOptionsDictionary(request.options);
        const auto& recordInfo = cached->APNSInfo();
        // Reused when neither side has APNs info or when the record's info equals the options';
        // options with APNs info and a record without it always give null, so the token is fetched
        // again.
        if ((!optionsInfo && !recordInfo) ||
            (recordInfo && recordInfo->isEqualToAPNSInfo(optionsInfo.get()))) {
            return cached;
        }
        return nullptr;
    }

    // Token request, with the key pair (on the main queue): the token manager fetches and answers.
    static void tokenWithKeyPair(const TokenRequest& request,
                                 const std::shared_ptr<DAVInstanceIDKeyPair>& keyPair,
                                 const std::optional<plat::Error>& loadError) {
        const Facade self = request.facade.lock();
        // A missing pair, a load error and a vanished facade all answer with the same load-failed
        // error; the handler is called directly because this step already runs on the main queue.
        if (!keyPair || loadError || !self) {
            request.handler(std::nullopt, requestsKeyPairLoadError());
            return;
        }
        // The counted handler goes to the token manager, which answers it and so releases its
        // in-flight count.
        self->tokenManager()->fetchNewTokenWithAuthorizedEntity(request.authorizedEntity, request.scope,
                                                                keyPair, request.options, request.handler);
    }

    // Token deletion, after the check-in.
    static void deleteTokenWithCheckin(const DeleteTokenRequest& request,
                                       const std::shared_ptr<DAVInstanceIDCheckinPreferences>& checkin,
                                       const std::optional<plat::Error>& error) {
        const Facade self = request.facade.lock();
        // Unlike the token request, a vanished facade still answers here; with no check-in error
        // it answers with the missing-checkin error.
        if (error || !checkin || !self) {
            deleteTokenDone(request, requestsCheckinError(error));
            return;
        }
        self->asyncLoadKeyPairWithHandler(
            [request](std::shared_ptr<DAVInstanceIDKeyPair> keyPair, std::optional<plat::Error> loadError) {
                deleteTokenWithKeyPair(request, keyPair, loadError);
            });
    }

    // Token deletion, with the key pair (on the main queue).
    static void deleteTokenWithKeyPair(const DeleteTokenRequest& request,
                                       const std::shared_ptr<DAVInstanceIDKeyPair>& keyPair,
                                       const std::optional<plat::Error>& loadError) {
        const Facade self = request.facade.lock();
        if (!keyPair || loadError || !self) {
            deleteTokenDone(request, requestsKeyPairLoadError());
            return;
        }
        // Whatever the token manager reports, success or error, is passed through deleteTokenDone.
        self->tokenManager()->deleteTokenWithAuthorizedEntity(
            request.authorizedEntity, request.scope, keyPair,
            [request](std::optional<plat::Error> error) { deleteTokenDone(request, std::move(error)); });
    }

    // Every outcome of a token deletion passes here and answers on the main queue: a deleted default token is
    // forgotten first.
    static void deleteTokenDone(const DeleteTokenRequest& request, std::optional<plat::Error> error) {
        // The closure captures nothing; request and error are copied in as arguments, so the
        // answer does not depend on the caller's objects still existing.
        answerOnMain(
            [](const DeleteTokenRequest& request, const std::optional<plat::Error>& error) {
                const Facade self = request.facade.lock();
                // The default token is forgotten only on success, and only for the default scope
                // of the facade's own sender ID.
                if (self && !error && self->vcmSenderID() == request.authorizedEntity &&
                    request.scope == kDAVInstanceIDDefaultTokenScope) {
                    self->setDefaultVCMToken(std::nullopt);
                }
                request.handler(error);
            },
            request, std::move(error));
    }

    // Identity, on a global queue: the identity may need a key pair generated. The default-token flags and
    // the handler belong to the main queue.
    static void loadIdentity(const std::weak_ptr<DAVInstanceID>& facade,
                             const std::shared_ptr<DAVInstanceIDKeyPairStore>& store,
                             const DAVInstanceID::TokenHandler& handler) {
        DAVInstanceIDErrorSlot error;
        // Runs off the main queue because it may wait on the key-pair store's lock and generate a
        // new pair.
        auto identity = store->appIdentityWithError(&error);
        answerOnMain(
            [](const std::weak_ptr<DAVInstanceID>& facade, const DAVInstanceID::TokenHandler& handler,
               const std::optional<std::string>& identity, const DAVInstanceIDErrorSlot& error) {
                // token() is called only for its effect and its value is dropped; this happens
                // only when the facade is alive and an identity was found.
                if (auto self = facade.lock(); self && identity) {
                    (void)self->token();
                }
                handler(identity, error);
            },
            facade, handler, std::move(identity), std::move(error));
    }

    // Identity deletion, with the key pair (on the main queue): every token first.
    static void deleteIDWithKeyPair(const std::weak_ptr<DAVInstanceID>& facade,
                                    const DAVInstanceID::DeleteHandler& handler,
                                    const std::shared_ptr<DAVInstanceIDKeyPair>& keyPair,
                                    const std::optional<plat::Error>& loadError) {
        const Facade self = facade.lock();
        // Same three failure cases and error as in the token steps.
        if (!keyPair || loadError || !self) {
            handler(requestsKeyPairLoadError());
            return;
        }
        // Tokens are deleted with the pair first; the identity is deleted locally only after that
        // succeeds.
        self->tokenManager()->deleteAllTokensWithKeyPair(
            keyPair, [facade, handler](std::optional<plat::Error> error) {
                deleteIDWithTokensDeleted(facade, handler, std::move(error));
            });
    }

    // Identity deletion, the tokens gone: then the identity itself.
    static void deleteIDWithTokensDeleted(const std::weak_ptr<DAVInstanceID>& facade,
                                          const DAVInstanceID::DeleteHandler& handler,
                                          std::optional<plat::Error> error) {
        const Facade self = facade.lock();
        // A token-deletion error is passed on and the identity is kept. With the facade gone and
        // no error, deleteIdentity is not run and the handler hears no error.
        if (!error && self) {
            DAVInstanceIDErrorSlot slot;
            self->deleteIdentity(&slot);
            // deleteIdentity clears the slot on success, so an empty slot here means the whole
            // deletion went through.
            error = std::move(slot);
        }
        handler(error);
    }

    // Combined request, with the identity: the cached default token, else the default token's fetch.
    static void instanceIDWithIdentity(const std::weak_ptr<DAVInstanceID>& facade,
                                       const DAVInstanceID::ResultHandler& handler,
                                       const std::optional<std::string>& identity,
                                       const std::optional<plat::Error>& error) {
        const Facade self = facade.lock();
        // The handler may be null on this path and is checked before every call; an identity
        // missing without an error is answered with the Unknown code.
        if (error || !identity || !self) {
            if (handler) {
                handler(std::nullopt,
                        error ? error : errorWithDAVInstanceIDErrorCode(kDAVInstanceIDErrorCodeUnknown));
            }
            return;
        }
        DAVInstanceIDResult result{*identity, std::nullopt};
        // A cached default token answers at once with no fetch.
        if (auto cached = self->cachedTokenIfAvailable()) {
            result.token = cached;
            if (handler) {
                handler(result, std::nullopt);
            }
            return;
        }
        // Otherwise the default token is fetched, and the identity already found rides along in
        // `result`.
        self->defaultTokenWithHandler(
            [facade, handler, result](std::optional<std::string> token, std::optional<plat::Error> error) {
                instanceIDWithDefaultToken(facade, handler, result, token, error);
            });
    }

    // Combined request, with the default token's outcome.
    static void instanceIDWithDefaultToken(const std::weak_ptr<DAVInstanceID>& facade,
                                           const DAVInstanceID::ResultHandler& handler,
                                           DAVInstanceIDResult result,
                                           const std::optional<std::string>& token,
                                           const std::optional<plat::Error>& error) {
        const Facade self = facade.lock();
        // The retry count is logged as zero when the facade is gone; the caller gets the fetch
        // error, which may be empty when only the token is missing.
        if (error || !token) {
            DAVInstanceIDLoggerError(3007, "Failed to retrieve the default VCM token after %zd retries",
                                     self ? self->retryCountForDefaultToken() : std::int64_t{0});
            if (handler) {
                handler(std::nullopt, error);
            }
            return;
        }
        DAVInstanceIDLoggerDebug(3008, "Got default token %@", *token);
        // The token is kept by the facade only if it still exists, but the caller receives it
        // either way.
        if (self) {
            self->takeDefaultToken(*token);
        }
        result.token = token;
        if (handler) {
            handler(result, std::nullopt);
        }
    }

    // Key-pair loading, back on the main queue.
    static void keyPairLoaded(const DAVInstanceID::KeyPairHandler& handler,
                              const std::shared_ptr<DAVInstanceIDKeyPair>& keyPair,
                              const DAVInstanceIDErrorSlot& error) {
        // Example: when the store has seen three missing-entitlement statuses,
        // loadKeyPairWithError returns null and leaves the error empty, so the third branch
        // answers with the load-failed code.
        if (keyPair) {
            handler(keyPair, std::nullopt);
        } else if (error) {
            DAVInstanceIDLoggerDebug(3002, "Failed to retreieve keyPair %@", error->description());
            handler(nullptr, error);
        } else {
            handler(nullptr, requestsKeyPairLoadError());
        }
    }
};

void DAVInstanceID::tokenWithAuthorizedEntity(const std::string& authorizedEntity, const std::string& scope,
                                              const std::optional<plat::Dictionary>& options,
                                              TokenHandler handler) {
    // A null handler is only logged; no answer is ever given.
    if (!handler) {
        DAVInstanceIDLoggerError(3000, "Invalid nil handler.");
        return;
    }
    // The sandbox flag is added only when an APNs token is present and the caller has not set the
    // flag, so a value the caller supplies wins.
    plat::Dictionary tokenOptions = options.value_or(plat::Dictionary{});
    if (tokenOptions.contains(kDAVInstanceIDTokenOptionsAPNSKey) &&
        !tokenOptions.contains(kDAVInstanceIDTokenOptionsAPNSIsSandboxKey)) {
        tokenOptions.set(kDAVInstanceIDTokenOptionsAPNSIsSandboxKey, plat::Value(isSandboxApp()));
    }
    // Invalid requests are answered on the main queue before the handler is wrapped, so they are
    // never counted in flight.
    if (auto invalid =
            requestsValidationError(authorizedEntity, scope, &tokenOptions, keyPairStore_ != nullptr)) {
        answerOnMain(handler, std::optional<std::string>(), std::move(invalid));
        return;
    }
    // The app ID goes in only after validation, so it never affects which error is reported.
    if (const auto appID = vedudoduAppID()) {
        tokenOptions.set(kDAVInstanceIDTokenOptionsVedudoduAppIDKey, plat::Value(*appID));
    }
    // From here on, the handler counts as in flight until it answers.
    TokenRequest request{weakSelf(), authorizedEntity, scope, std::move(tokenOptions),
                         countedInFlight(std::move(handler))};
    fetchCheckinInfoWithHandler([request](std::shared_ptr<DAVInstanceIDCheckinPreferences> checkin,
                                          std::optional<plat::Error> error) {
        DAVInstanceIDRequestSteps::tokenWithCheckin(request, checkin, error);
    });
}

void DAVInstanceID::deleteTokenWithAuthorizedEntity(const std::string& authorizedEntity,
                                                    const std::string& scope, DeleteHandler handler) {
    if (!handler) {
        DAVInstanceIDLoggerError(3001, "Invalid nil handler.");
        return;
    }
    // Here the handler is counted before validation, so even an invalid deletion is in flight
    // until its answer has run.
    DeleteTokenRequest request{weakSelf(), authorizedEntity, scope, countedInFlight(std::move(handler))};
    if (auto invalid = requestsValidationError(authorizedEntity, scope, nullptr, keyPairStore_ != nullptr)) {
        // Going through deleteTokenDone answers on the main queue; because the error is set, no
        // default token is forgotten.
        DAVInstanceIDRequestSteps::deleteTokenDone(request, std::move(invalid));
        return;
    }
    fetchCheckinInfoWithHandler([request](std::shared_ptr<DAVInstanceIDCheckinPreferences> checkin,
                                          std::optional<plat::Error> error) {
        DAVInstanceIDRequestSteps::deleteTokenWithCheckin(request, checkin, error);
    });
}

void DAVInstanceID::getIDWithHandler(TokenHandler handler) {
    if (!handler) {
        DAVInstanceIDLoggerError(3003, "Invalid nil handler.");
        return;
    }
    // A missing store is answered on the main queue, like every other answer to the caller.
    if (!keyPairStore_) {
        answerOnMain(handler, std::optional<std::string>(),
                     std::optional<plat::Error>(
                         errorWithDAVInstanceIDErrorCode(kDAVInstanceIDErrorCodeMissingKeyPairStore)));
        return;
    }
    // The store's shared pointer is copied, so it stays alive for the load even if the facade goes
    // away meanwhile.
    plat::DispatchQueue::global()->async([facade = weakSelf(), store = keyPairStore_, handler] {
        DAVInstanceIDRequestSteps::loadIdentity(facade, store, handler);
    });
}

void DAVInstanceID::deleteIDWithHandler(DeleteHandler handler) {
    if (!handler) {
        DAVInstanceIDLoggerError(3004, "Invalid nil handler.");
        return;
    }
    if (!keyPairStore_) {
        answerOnMain(handler, std::optional<plat::Error>(errorWithDAVInstanceIDErrorCode(
                                  kDAVInstanceIDErrorCodeMissingKeyPairStore)));
        return;
    }
    // Deletion needs the pair first, because the tokens are deleted with it.
    asyncLoadKeyPairWithHandler([facade = weakSelf(), handler](std::shared_ptr<DAVInstanceIDKeyPair> keyPair,
                                                               std::optional<plat::Error> loadError) {
        DAVInstanceIDRequestSteps::deleteIDWithKeyPair(facade, handler, keyPair, loadError);
    });
}

void DAVInstanceID::instanceIDWithHandler(ResultHandler handler) {
    // getIDWithHandler always receives this non-null lambda; the caller's handler may be null and
    // is checked later in the chain.
    getIDWithHandler([facade = weakSelf(), handler](std::optional<std::string> identity,
                                                    std::optional<plat::Error> error) {
        DAVInstanceIDRequestSteps::instanceIDWithIdentity(facade, handler, identity, error);
    });
}

void DAVInstanceID::asyncLoadKeyPairWithHandler(KeyPairHandler handler) {
    plat::DispatchQueue::global()->async([store = keyPairStore_, handler] {
        DAVInstanceIDErrorSlot error;
        // A null store gives no pair and no error, which keyPairLoaded turns into the load-failed
        // error.
        auto keyPair = store ? store->loadKeyPairWithError(&error) : nullptr;
        answerOnMain(&DAVInstanceIDRequestSteps::keyPairLoaded, handler, std::move(keyPair),
                     std::move(error));
    });
}

bool DAVInstanceID::deleteIdentity(DAVInstanceIDErrorSlot* error) {
    // The default token is forgotten even when removing the cached tokens fails.
    const bool tokensRemoved = tokenManager_->deleteAllTokensLocallyWithError(error);
    setDefaultVCMToken(std::nullopt);
    if (!tokensRemoved) {
        DAVInstanceIDLoggerDebug(2000, "Failed to delete tokens from the cache %@",
                                 error ? DAVInstanceIDErrorDescription(*error, "(null)")
                                       : std::string("(null)"));
        return false;
    }
    // Both removals are attempted even if the first fails. The reported underlying error is the
    // key-pair one when that deletion failed with an error, otherwise the plist one; for example,
    // a deleted pair with a failed plist removal reports the plist error.
    DAVInstanceIDErrorSlot keyPairError;
    DAVInstanceIDErrorSlot plistError;
    const bool keyPairDeleted = keyPairStore_->deleteSavedKeyPairWithSubtype("", &keyPairError);
    const bool plistRemoved = keyPairStore_->removeKeyPairCreationTimePlistWithError(&plistError);
    if (!keyPairDeleted || !plistRemoved) {
        const auto& underlying = !keyPairDeleted && keyPairError ? keyPairError : plistError;
        DAVInstanceIDSetError(
            error, plat::Error(kDAVInstanceIDDomain, kDAVInstanceIDErrorCodeUnknown, plat::Dictionary{},
                               underlying ? std::make_shared<const plat::Error>(*underlying) : nullptr));
        return false;
    }
    // The check-in is reset only after pair and plist are gone; on failure the auth service's
    // error is left in `error`.
    if (!tokenManager_->authService()->resetCheckin(error)) {
        return false;
    }
    DAVInstanceIDClearError(error);
    // With auto-init on, the default token is fetched again after half a second; the pointer is
    // weak, so the delay does not keep the facade alive.
    if (isVCMAutoInitEnabled()) {
        std::weak_ptr<DAVInstanceID> weak = weakSelf();
        plat::DispatchQueue::main()->asyncAfter(kDeleteIdentityRefetchDelaySeconds, [weak] {
            if (auto self = weak.lock()) {
                self->fetchDefaultToken();
            }
        });
    }
    return true;
}

void DAVInstanceID::notifyIdentityReset() {
    // Both the error and the result are dropped; the reset is best effort.
    DAVInstanceIDErrorSlot ignored;
    deleteIdentity(&ignored);
}
