/*
 * Decides after each completed request whether to try again, and waits with exponential backoff
 * before retrying. One ZDABackoffTimer is kept per request identifier in a map guarded by mutex_,
 * so retries under the same identifier share one growing count. The completion gets (retry,
 * error): true runs later on the main queue, after the timer's delay. Certificate challenges go to
 * the pinner unless the kit host is in debug mode.
 */
#include "event_kit/ZDANetworkRetryHandler.hpp"

#include "kit_host/ZUVNetworkResponseHandler.hpp"
#include "kit_host/Zuvadu.hpp"

#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/foundation/Random.hpp"

#include <cmath>

ZDABackoffTimer::ZDABackoffTimer(double initialValue, double jitterCoefficient)
    : initialValue_(initialValue), jitterCoefficient_(jitterCoefficient) {
    // An invalid coefficient raises here, so generateRandomJitter's fallback to the default only
    // matters if the stored value changes later.
    if (!jitterCoefficientIsValid(jitterCoefficient)) {
        plat::Exception::raise("NSInternalInconsistencyException",
                               "Invalid parameter not satisfying: [ZDABackoffTimer jitterCoefficientIsValid:jitterCoefficient]");
    }
}

double ZDABackoffTimer::randomDoubleWithMin(double min, double max) {
    return min + (max - min) * plat::Random::unit();
}

double ZDABackoffTimer::generateRandomJitter() const {
    const double c = jitterCoefficientIsValid(jitterCoefficient_) ? jitterCoefficient_ : kDefaultJitterCoefficient;
    // The multiplier lies between 1 - c and 1 + c; for c = 0.5 that is 0.5 to 1.5.
    return randomDoubleWithMin(1 - c, 1 + c);
}

double ZDABackoffTimer::computeDelayForInitialValue(double initialValue, uint64_t retryCount) const {
    // NaN compares false, so a NaN initial value falls to the base of 2.
    const double base = initialValue > 2.0 ? initialValue : 2.0;
    // A count of 0 is treated as 1. For example, initial value 3 and count 2 give 9 × jitter,
    // while initial value 1 and count 3 give 2^3 = 8 × jitter.
    const double exponent = retryCount == 0 ? 1.0 : static_cast<double>(retryCount);
    const double delay = std::pow(base, exponent) * generateRandomJitter();
    // Written as a negated less-than so that a NaN delay also gets the cap.
    if (!(delay < kMaximumDelay)) {
        return kMaximumDelay; // also infinity
    }
    return delay;
}

void ZDABackoffTimer::executeBlockAfterNextInterval(std::function<void()> block) {
    // The count rises before the delay is computed, so the first retry uses exponent 1.
    ++retryCount_;
    const double delay = computeDelayForInitialValue(initialValue_, retryCount_);
    plat::DispatchQueue::main()->asyncAfter(delay, std::move(block));
}

ZDANetworkRetryHandler::ZDANetworkRetryHandler()
    : certPinner_(std::make_shared<ZUVCertificatePinner>(ZUVPinnedCertificates())) {}

Zuvadu& ZDANetworkRetryHandler::sharedVizezeSDK() {
    return Zuvadu::sharedSDK();
}

void ZDANetworkRetryHandler::handleChallenge(const plat::URLAuthenticationChallenge& challenge, VZRSession&,
                                             const VZRSessionDelegate::ChallengeCompletion& completion) const {
    // In debug mode, or without a pinner, pinning is skipped and the system's default handling
    // applies.
    if (sharedVizezeSDK().debug() || !certPinner_) {
        completion(plat::URLSessionAuthChallengeDisposition::performDefaultHandling, std::nullopt);
        return;
    }
    certPinner_->handleChallenge(challenge, completion);
}

double ZDANetworkRetryHandler::retryValueForResponse(const plat::HTTPURLResponse* response) {
    return ZUVNetworkResponseHandler::retryValueForResponse(response);
}

void ZDANetworkRetryHandler::handleCompletedRequest(const plat::URLRequest& request,
                                                    const plat::HTTPURLResponse* response,
                                                    const std::string& identifier, uint64_t maxRetries,
                                                    const std::optional<plat::Error>& error, Completion completion) {
    bool retry = false;
    std::optional<plat::Error> handlerError;
    // The locals are read right after this call, so the result only counts if the handler calls
    // back before returning. Otherwise retry stays false.
    ZUVNetworkResponseHandler::handleCompletedResponse(response, request, error,
                                                       [&](bool r, const std::optional<plat::Error>& e) {
                                                           retry = r;
                                                           handlerError = e;
                                                       });
    if (!retry) {
        completion(false, handlerError);
        return;
    }
    // The initial value comes from the response that first asked for a retry under this
    // identifier. Later responses reuse that timer and its value.
    auto timer = timerForIdentifier(identifier, retryValueForResponse(response));
    if (!timer) {
        completion(false, errorWithCode(kNoTimerCode, identifier, request, handlerError));
        return;
    }
    // The count is checked before it rises. With maxRetries 2, counts 0, 1 and 2 each schedule a
    // retry, and count 3 refuses, so maxRetries + 1 retries run.
    if (timer->retryCount() > maxRetries) {
        completion(false, errorWithCode(kRetryBudgetSpentCode, identifier, request, handlerError));
        return;
    }
    timer->executeBlockAfterNextInterval(
        [completion = std::move(completion), handlerError] { completion(true, handlerError); });
}

std::shared_ptr<ZDABackoffTimer> ZDANetworkRetryHandler::timerForIdentifier(const std::string& identifier,
                                                                            double initialRetryValue) {
    if (identifier.empty()) {
        return nullptr;
    }
    std::lock_guard lock(mutex_);
    auto& timer = retryTimerMap_[identifier];
    if (!timer) {
        timer = std::make_shared<ZDABackoffTimer>(initialRetryValue);
    }
    return timer;
}

plat::Error ZDANetworkRetryHandler::errorWithCode(int64_t code, const std::string& identifier,
                                                  const plat::URLRequest& request,
                                                  const std::optional<plat::Error>& handlerError) {
    // An error from the response handler wins over the code built here.
    if (handlerError) {
        return *handlerError;
    }
    plat::Dictionary userInfo;
    // An empty identifier is recorded as "(null)".
    userInfo.set(kIdentifierKey, plat::Value(identifier.empty() ? std::string("(null)") : identifier));
    if (request.url()) {
        userInfo.set(plat::NSURLErrorFailingURLErrorKey, plat::Value(request.url()->absoluteString()));
    }
    return plat::Error(kErrorDomain, code, std::move(userInfo));
}

std::size_t ZDANetworkRetryHandler::timerCount() const {
    std::lock_guard lock(mutex_);
    return retryTimerMap_.size();
}
