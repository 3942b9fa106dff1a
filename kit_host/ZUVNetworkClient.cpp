/*
 * Runs each data or download request as a chain of session tasks. A public start method hands
 * runTask a factory that makes the task on the session, and runTask wraps the caller's completion.
 * The wrapper passes each outcome to ZUVNetworkResponseHandler. A retryable outcome under the
 * limit is rescheduled through runAfterRetryValueFromResponse, whose delay comes from
 * computeDelayForResponse, and then enters runTask again with tries raised by one. The invalidated
 * flag, the session and the waiting-retry counter are shared by all chains of one client, and
 * setUp must have run first or every request ends at once with the no-task error.
 */
#include "kit_host/ZUVNetworkClient.hpp"

#include "kit_host/Zuvadu.hpp"

#include "platform/foundation/Random.hpp"

#include <algorithm>
#include <cmath>

namespace {

// The client's session delegate. It holds the pinner only, so the session (which holds its delegate until
// it is invalidated) does not keep the client alive, and the client's release can invalidate it.
class ZUVNetworkClientSessionDelegate : public VZRSessionDelegate {
public:
    explicit ZUVNetworkClientSessionDelegate(std::shared_ptr<ZUVCertificatePinner> pinner) : pinner_(std::move(pinner)) {}

    // Reports only the invalidation and challenge callbacks as implemented; any other selector
    // answers false.
    bool respondsTo(std::string_view selector) const override {
        return selector == plat::URLSessionSelector::didBecomeInvalidWithError ||
               selector == plat::URLSessionSelector::didReceiveChallenge;
    }
    void didBecomeInvalidWithError(VZRSession&, const std::optional<plat::Error>&) override {}
    void didReceiveChallenge(VZRSession&, const plat::URLAuthenticationChallenge& challenge,
                             ChallengeCompletion completion) override {
        // In debug mode, or for a client made without pinned certificates, the challenge gets the
        // platform's default handling; otherwise the pinner is handed the challenge and the
        // completion.
        if (Zuvadu::sharedSDK().debug() || !pinner_) {
            completion(plat::URLSessionAuthChallengeDisposition::performDefaultHandling, std::nullopt);
            return;
        }
        pinner_->handleChallenge(challenge, completion);
    }

private:
    const std::shared_ptr<ZUVCertificatePinner> pinner_;
};

} // namespace

std::shared_ptr<ZUVNetworkClient> ZUVNetworkClient::init() {
    return initWithQueue(nullptr);
}

std::shared_ptr<ZUVNetworkClient> ZUVNetworkClient::initWithQueue(std::shared_ptr<plat::OperationQueue> queue) {
    return initWithQueue(std::move(queue), {});
}

std::shared_ptr<ZUVNetworkClient> ZUVNetworkClient::initWithQueue(std::shared_ptr<plat::OperationQueue> queue,
                                                                  ZUVCertificateList pinnedCertificates) {
    return initWithSessionConfiguration(VZRURLSessionConfiguration::defaultSessionConfiguration(), std::move(queue),
                                        std::move(pinnedCertificates));
}

std::shared_ptr<ZUVNetworkClient>
ZUVNetworkClient::initWithSessionConfiguration(const std::shared_ptr<VZRURLSessionConfiguration>& configuration,
                                               std::shared_ptr<plat::OperationQueue> queue,
                                               ZUVCertificateList pinnedCertificates) {
    // make_shared is needed so that shared_from_this and weak_from_this work in the task and retry
    // code below.
    auto client = std::make_shared<ZUVNetworkClient>();
    if (!client->setUp(configuration, std::move(queue), std::move(pinnedCertificates)))
        return nullptr;
    return client;
}

bool ZUVNetworkClient::setUp(const std::shared_ptr<VZRURLSessionConfiguration>& configuration,
                             std::shared_ptr<plat::OperationQueue> queue, ZUVCertificateList pinnedCertificates) {
    // Without certificates certPinner_ stays null, and the delegate made next falls back to
    // default trust handling for every challenge.
    if (!pinnedCertificates.empty())
        certPinner_ = std::make_shared<ZUVCertificatePinner>(std::move(pinnedCertificates));
    session_ = VZRURLSession::sessionWithConfiguration(
        configuration, std::make_shared<ZUVNetworkClientSessionDelegate>(certPinner_), std::move(queue));
    return session_ != nullptr;
}

ZUVNetworkClient::~ZUVNetworkClient() {
    // Unlike invalidateAndCancel, this lets tasks already running finish; invalidated_ is not set
    // here.
    if (session_)
        session_->finishTasksAndInvalidate();
}

void ZUVNetworkClient::invalidateAndCancel() {
    // The flag is set before the session is cancelled, so a retry whose delay ends later sees it
    // in runTask and completes with the no-task error instead of asking the invalidated session
    // for a task.
    invalidated_.store(true);
    if (session_)
        session_->invalidateAndCancel();
}

template <class Result, class Completion, class MakeTask>
void ZUVNetworkClient::runTask(const plat::URLRequest& request, uint64_t retryLimit, uint64_t tries,
                               Completion completion, MakeTask makeTask) {
    // An empty completion is replaced by a no-op so the wrapper and the failure path below can
    // call it without checks.
    if (!completion)
        completion = [](std::optional<Result>, std::shared_ptr<const plat::HTTPURLResponse>, std::optional<plat::Error>) {};
    VZRSessionTaskPtr task;
    if (!invalidated_.load() && session_) {
        // The wrapper holds the client strongly, so the client outlives each task it started and
        // can still start the retry; only the factory holds it weakly.
        auto self = shared_from_this();
        task = makeTask(request, [self, request, retryLimit, tries, completion, makeTask](
                                     std::optional<Result> result, std::shared_ptr<const plat::HTTPURLResponse> response,
                                     std::optional<plat::Error> error) {
            // handleCompletedResponse calls the block before it returns, which is why the block
            // may capture result and response by reference.
            ZUVNetworkResponseHandler::handleCompletedResponse(
                response.get(), request, error, [&](bool retry, const std::optional<plat::Error>& classified) {
                    if (!retry) {
                        completion(std::move(result), response, classified);
                        return;
                    }
                    // tries counts retries already made, so with a limit of 2 the chain runs with
                    // tries 0, 1 and 2, three attempts in all; the current tries is the delay's
                    // exponent input.
                    if (tries < retryLimit) {
                        self->runAfterRetryValueFromResponse(response.get(), tries,
                                                             [self, request, retryLimit, tries, completion, makeTask] {
                                                                 self->runTask<Result>(request, retryLimit, tries + 1,
                                                                                       completion, makeTask);
                                                             });
                        return;
                    }
                    // Out of retries: the last result and response are dropped, and the caller
                    // gets the retry-limit error carrying the limit and, when known, the failing
                    // URL.
                    plat::Dictionary info{{"retryLimit", plat::Value(retryLimit)}};
                    if (request.url())
                        info.set(plat::NSURLErrorFailingURLErrorKey, plat::Value(request.url()->absoluteString()));
                    completion(std::nullopt, nullptr,
                               ZUVNetworkResponseHandler::errorForCode(ZUVNetworkResponseHandler::kRetryLimitErrorCode,
                                                                       std::move(info)));
                });
        });
    }
    // There is no task when the client is invalidated, has no session, or the factory returned
    // none; the completion then runs at once on the calling thread.
    if (!task) {
        completion(std::nullopt, nullptr, ZUVNetworkResponseHandler::errorForCode(ZUVNetworkResponseHandler::kNoTaskErrorCode));
        return;
    }
    task->resume();
}

void ZUVNetworkClient::startDataTaskWithRequest(const plat::URLRequest& request, DataCompletion completion) {
    startDataTaskWithRequest(request, kDefaultRetryLimit, std::move(completion));
}

void ZUVNetworkClient::startDataTaskWithRequest(const plat::URLRequest& request, uint64_t retryLimit,
                                                DataCompletion completion) {
    startDataTaskWithRequest(request, retryLimit, 0, std::move(completion));
}

void ZUVNetworkClient::startDataTaskWithRequest(const plat::URLRequest& request, uint64_t retryLimit, uint64_t tries,
                                                DataCompletion completion) {
    // The factory holds the client only weakly and makes no task once the client is gone or has no
    // session.
    std::weak_ptr<ZUVNetworkClient> weak = weak_from_this();
    runTask<plat::Data>(request, retryLimit, tries, std::move(completion),
                        [weak](const plat::URLRequest& r, DataCompletion c) -> VZRSessionTaskPtr {
                            auto self = weak.lock();
                            return self && self->session_ ? self->session_->dataTask(r, std::move(c)) : nullptr;
                        });
}

void ZUVNetworkClient::startDownloadTaskWithRequest(const plat::URLRequest& request, DownloadCompletion completion) {
    startDownloadTaskWithRequest(request, kDefaultRetryLimit, std::move(completion));
}

void ZUVNetworkClient::startDownloadTaskWithRequest(const plat::URLRequest& request, uint64_t retryLimit,
                                                    DownloadCompletion completion) {
    startDownloadTaskWithRequest(request, retryLimit, 0, std::move(completion));
}

void ZUVNetworkClient::startDownloadTaskWithRequest(const plat::URLRequest& request, uint64_t retryLimit,
                                                    uint64_t tries, DownloadCompletion completion) {
    std::weak_ptr<ZUVNetworkClient> weak = weak_from_this();
    // The same chain as for data tasks, with the downloaded file's URL as the result.
    runTask<plat::URL>(request, retryLimit, tries, std::move(completion),
                       [weak](const plat::URLRequest& r, DownloadCompletion c) -> VZRSessionTaskPtr {
                           auto self = weak.lock();
                           return self && self->session_ ? self->session_->downloadTask(r, std::move(c)) : nullptr;
                       });
}

double ZUVNetworkClient::randomUnit() const {
    return plat::Random::unit();
}

double ZUVNetworkClient::randomDoubleWithMin(double min, double max) const {
    // Maps the unit draw linearly: with min 0.9, max 1.1 and a draw of 0.5 the result is 1.0; a
    // draw in [0, 1) keeps it below max.
    return min + (max - min) * randomUnit();
}

double ZUVNetworkClient::generateRandomJitter() const {
    return randomDoubleWithMin(kJitterMin, kJitterMax);
}

double ZUVNetworkClient::computeDelayForResponse(const plat::HTTPURLResponse* response, uint64_t retryCount) const {
    // A Retry-After below 2 seconds, or none, still gives base 2; retryCount 0 counts as 1, so the
    // first retry waits about base seconds. For example, Retry-After 3 with retryCount 2 and
    // jitter 1.0 gives 9 s.
    const double base = std::max(ZUVNetworkResponseHandler::retryValueForResponse(response), 2.0);
    const double exponent = static_cast<double>(std::max<uint64_t>(retryCount, 1));
    // Past the cap the power is not needed (and may be infinite): compare in logarithms first.
    const double jitter = generateRandomJitter();
    // Example: base 2, retryCount 12, jitter 0.9 gives 12·ln 2 + ln 0.9 ≈ 8.213, above ln 3600 ≈
    // 8.189, so the cap is returned without computing 4096 × 0.9.
    if (exponent * std::log(base) + std::log(jitter) >= std::log(kMaximumRetryDelay))
        return kMaximumRetryDelay;
    // Below the cap, for example base 2, retryCount 3 and jitter 1.05 give 8.4 s; the min keeps a
    // result that rounds past the cap at the cap.
    return std::min(jitter * std::pow(base, exponent), kMaximumRetryDelay);
}

void ZUVNetworkClient::runAfterRetryValueFromResponse(const plat::HTTPURLResponse* response, uint64_t attempts,
                                                      std::function<void()> block) const {
    runAfterRetryValueFromResponse(response, attempts, plat::DispatchQueue::global(), std::move(block));
}

void ZUVNetworkClient::runAfterRetryValueFromResponse(const plat::HTTPURLResponse* response, uint64_t attempts,
                                                      const plat::DispatchQueuePtr& queue,
                                                      std::function<void()> block) const {
    std::weak_ptr<const ZUVNetworkClient> weak = weak_from_this();
    // A client not owned by a shared_ptr, or already being destroyed, has no weak reference; the
    // block is still scheduled but not counted in retriesWaiting_.
    if (weak.expired()) {
        (void)queue->asyncAfter(computeDelayForResponse(response, attempts), std::move(block));
        return;
    }
    // The retry is counted before scheduling and uncounted just before the block runs, so
    // isWaitingToRetry is true only during the delay; the timer's own capture of the client is
    // weak.
    retriesWaiting_.fetch_add(1);
    (void)queue->asyncAfter(computeDelayForResponse(response, attempts), [weak, block = std::move(block)] {
        if (auto self = weak.lock())
            self->retriesWaiting_.fetch_sub(1);
        block();
    });
}
