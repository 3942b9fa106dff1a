/*
 * Sends the push client's HTTP requests through two URL sessions whose replies run on the main
 * queue, and reports each outcome to success and failure blocks. A request is first admitted
 * (consent, path and app-id checks). Its task is then listed in an in-flight map by identifier
 * before it resumes. On completion, the task settles that entry, parses the JSON body, re-attempts
 * any status the service did not take, and calls the blocks. Batches run their requests from a
 * global queue and wait on a group. Once termination starts, new sends are refused with a
 * terminating error, running tasks are cancelled and late answers are dropped, while WorkInFlight
 * tokens mark work still to finish.
 */
#include "push/RadIrivozClient.hpp"

#include <algorithm>
#include <atomic>

namespace {
// Mirrors the size of the shared client's in-flight map, so it can be read without making the client.
std::atomic<size_t> pushRequestsInFlight{0};
} // namespace

#include "push/RadIrivoz.hpp"
#include "platform/dispatch/DispatchGroup.hpp"
#include "platform/dispatch/OperationQueue.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/dispatch/DispatchSemaphore.hpp"
#include "platform/foundation/Format.hpp"
#include "platform/foundation/Json.hpp"
#include "platform/foundation/NeverDestroyed.hpp"
#include "platform/foundation/NotificationCenter.hpp"
#include "platform/uikit/UIKitTypes.hpp"

namespace {

// The platform error travels whole as the underlying error; its description stands under the key, so the
// user information stays a plain dictionary.
plat::Error errorWithCause(std::string domain, int64_t code, const char* key, const plat::Error& cause) {
    return plat::Error(std::move(domain), code, plat::Dictionary{{key, plat::Value(cause.description())}},
                       std::make_shared<const plat::Error>(cause));
}

plat::Error requestError(std::string_view format, std::string_view className, int64_t code,
                         const char* domain) {
    std::string text(format);
    // Replaces the first %@ with the class name. For a request class Foo this gives "HTTP Request
    // (Foo) must contain app_id parameter".
    text.replace(text.find("%@"), 2, className);
    return plat::Error(domain, code, plat::Dictionary{{"error", plat::Value(text)}});
}

constexpr std::string_view kMissingAppId = "HTTP Request (%@) must contain app_id parameter";
constexpr std::string_view kEmptyPathIdentifier = "HTTP Request (%@) has an empty identifier in its path";

} // namespace

std::shared_ptr<ReattemptRequest> ReattemptRequest::withRequest(RadIrivozRequestPtr request,
                                                                RIResultSuccessBlock successBlock,
                                                                RIFailureBlock failureBlock) {
    auto reattempt = std::make_shared<ReattemptRequest>();
    reattempt->request = std::move(request);
    reattempt->successBlock = std::move(successBlock);
    reattempt->failureBlock = std::move(failureBlock);
    return reattempt;
}

RadIrivozClient& RadIrivozClient::sharedClient() {
    // The client is made on first use and never destroyed, so the terminate observer's captured
    // this stays valid until process exit.
    static plat::NeverDestroyed<RadIrivozClient> client;
    return *client;
}

RadIrivozClient::RadIrivozClient() {
    // Both sessions get a 120-second request and resource timeout, and the synchronous wait uses
    // the same value.
    setRequestTimeout(120.0);
    // Termination is also reported through the delegate hook. A second run of
    // cancelAllForTermination sets the flag again and cancels whatever is still listed.
    plat::NotificationCenter::defaultCenter().addObserver(
        this, std::string(plat::UIApplicationWillTerminateNotification), nullptr,
        [this](const plat::Notification&) { cancelAllForTermination(); });
}

bool RadIrivozClient::start(const std::shared_ptr<plat::URLSessionTask>& task) {
    {
        std::lock_guard lock(mutex_);
        // The check and the listing happen under one lock, so a task is either refused or listed
        // where cancelAllForTermination will find it.
        if (terminating_) {
            return false;
        }
        inFlight_.emplace(task->taskIdentifier(), task);
        pushRequestsInFlight = inFlight_.size();
    }
    // The task is resumed outside the lock, because its completion takes the same mutex in settle.
    task->resume();
    return true;
}

bool RadIrivozClient::startOrFail(const std::shared_ptr<plat::URLSessionTask>& task,
                                          const RIFailureBlock& failureBlock) {
    if (start(task)) {
        return true;
    }
    refusedForTermination(failureBlock);
    return false;
}

// ---- the one rule for sends once the process is terminating ----

void RadIrivozClient::refusedForTermination(const RIFailureBlock& failureBlock) {
    // Never started, so surely not received: a failure like any other, told before the send returns (the main
    // queue runs no more), so its caller keeps what it has not reported.
    if (failureBlock) {
        failureBlock(terminatingError());
    }
}

bool RadIrivozClient::refuseBatchForTermination(const std::map<std::string, RadIrivozRequestPtr>& requests,
                                                const RIMultipleCompletionBlock& completion) {
    if (!isTerminating()) {
        return false;
    }
    std::map<std::string, plat::Error> errors;
    for (const auto& entry : requests) {
        // Each key gets the same terminating error and results stay empty. Example: keys a and b
        // both get the terminating error, and the completion runs before this returns.
        refusedForTermination([&](const plat::Error& error) { errors.insert_or_assign(entry.first, error); });
    }
    if (completion) {
        completion(plat::Dictionary{}, errors);
    }
    return true;
}

void RadIrivozClient::deliverBatch(const RIMultipleCompletionBlock& completion, plat::Dictionary results,
                                   std::map<std::string, plat::Error> errors,
                                   plat::WorkInFlight::Token reporting) {
    if (!completion) {
        return;
    }
    if (!isTerminating()) {
        // The report is the batch's outcome: what the caller does with it (store an id, send the next
        // request) is still the batch's work.
        plat::DispatchQueue::main()->async(
            [completion, results = std::move(results), errors = std::move(errors),
             reporting = std::move(reporting)] { completion(results, errors); });
        return;
    }
    // The process began to end while the batch was under way. When none of its requests had started, each was
    // refused: the batch failed and says so here, as the main queue runs no more. Otherwise a request may have
    // reached the service, and its answer was dropped: so is the batch's.
    const bool noneStarted =
        results.empty() && !errors.empty() &&
        std::all_of(errors.begin(), errors.end(), [](const auto& entry) { return isTerminatingError(entry.second); });
    if (noneStarted) {
        completion(results, errors);
    }
}

bool RadIrivozClient::isTerminatingError(const plat::Error& error) {
    const plat::Value* text = error.userInfo.find("error");
    // Matches terminatingError field by field: the domain, code 0 and the exact text.
    return error.domain == kRadIrivozGenericErrorDomain && error.code == 0 && text &&
           *text == plat::Value("The app is terminating");
}

bool RadIrivozClient::isTerminating() const {
    std::lock_guard lock(mutex_);
    return terminating_;
}

bool RadIrivozClient::settle(uint64_t taskIdentifier) {
    std::lock_guard lock(mutex_);
    // Erasing an identifier that is not listed does nothing. The mirror count is updated under the
    // same lock.
    inFlight_.erase(taskIdentifier);
    pushRequestsInFlight = inFlight_.size();
    // false tells the caller that termination has begun and the answer is to be dropped.
    return !terminating_;
}

namespace {

plat::WorkInFlight& pushWorkInFlight() {
    static plat::NeverDestroyed<plat::WorkInFlight> work;
    return *work;
}

} // namespace

bool RadIrivozClient::hasRequestsInFlight() {
    // True while any task is listed or any work token is held.
    return pushRequestsInFlight.load() > 0 || pushWorkInFlight().any();
}

plat::WorkInFlight::Token RadIrivozClient::beginWork() {
    return pushWorkInFlight().take();
}

void RadIrivozClient::cancelAllForTermination() {
    std::vector<std::shared_ptr<plat::URLSessionTask>> running;
    {
        std::lock_guard lock(mutex_);
        // The flag is set before the tasks are collected, so a concurrent start is either listed
        // here or refused.
        terminating_ = true;
        for (const auto& entry : inFlight_) {
            // Entries hold weak pointers, and a task already gone is skipped.
            if (auto task = entry.second.lock()) {
                running.push_back(std::move(task));
            }
        }
    }
    for (const auto& task : running) {
        // Tasks are cancelled outside the lock, because a cancelled task's completion may call
        // settle, which takes the mutex.
        task->cancel();
    }
}

plat::URLSessionConfiguration RadIrivozClient::configurationWithCachingPolicy(plat::URLRequestCachePolicy policy,
                                                                              double timeoutSeconds) {
    auto configuration = plat::URLSessionConfiguration::defaultConfiguration();
    // The same limit bounds each request and the whole resource. The configuration also caps reply
    // bodies at kMaxReplyBytes.
    configuration.timeoutIntervalForRequest = timeoutSeconds;
    configuration.timeoutIntervalForResource = timeoutSeconds;
    configuration.requestCachePolicy = policy;
    configuration.maximumResponseBodyBytes = kMaxReplyBytes;
    return configuration;
}

void RadIrivozClient::setRequestTimeout(double seconds) {
    // Replies are handled on the main queue: a session with a delegate queue of its own keeps a thread that
    // outlives the main loop and may still run while the process exits.
    auto shared = plat::URLSession::make(
        configurationWithCachingPolicy(plat::URLRequestCachePolicy::useProtocolCachePolicy, seconds), nullptr,
        plat::OperationQueue::main());
    auto noCache = plat::URLSession::make(
        configurationWithCachingPolicy(plat::URLRequestCachePolicy::reloadIgnoringLocalCacheData, seconds), nullptr,
        plat::OperationQueue::main());
    // Both sessions are built before the lock is taken and swapped in together, so a reader sees a
    // timeout and a session pair that match.
    std::lock_guard lock(mutex_);
    timeout_ = seconds;
    sharedSession_ = std::move(shared);
    noCacheSession_ = std::move(noCache);
}

double RadIrivozClient::requestTimeout() const {
    std::lock_guard lock(mutex_);
    return timeout_;
}

std::shared_ptr<plat::URLSession> RadIrivozClient::sharedSession() const {
    std::lock_guard lock(mutex_);
    return sharedSession_;
}

std::shared_ptr<plat::URLSession> RadIrivozClient::noCacheSession() const {
    std::lock_guard lock(mutex_);
    return noCacheSession_;
}

plat::Error RadIrivozClient::privacyConsentErrorWithRequestType(std::string_view className) {
    return requestError("Attempted to perform an HTTP request (%@) before the user provided privacy consent.",
                        className, 0, kRadIrivozGenericErrorDomain);
}

plat::Error RadIrivozClient::terminatingError() {
    // isTerminatingError compares against this exact domain, code and text, so they must change
    // together.
    return plat::Error(kRadIrivozGenericErrorDomain, 0,
                       plat::Dictionary{{"error", plat::Value("The app is terminating")}});
}

plat::Error RadIrivozClient::genericTimedOutError() {
    // Used for every key of a batch that runs out of time before any error arrived.
    return plat::Error(kRadIrivozGenericErrorDomain, 0,
                       plat::Dictionary{{"error", plat::Value("The request timed out")}});
}

void RadIrivozClient::prettyPrintDebugStatementWithRequest(const RadIrivozRequest& request) const {
    // Logs only requests that have parameters, only when verbose logging is on, and only when the
    // parameters form valid JSON.
    if (!request.parameters() || !RadIrivoz::isLogged(ONE_S_LOG_LEVEL::ONE_S_LL_VERBOSE)) {
        return;
    }
    const plat::Value parameters(*request.parameters());
    if (!plat::JSONSerialization::isValidJSONObject(parameters)) {
        return;
    }
    auto text = plat::JSONSerialization::string(parameters, plat::JSONSerialization::WritingPrettyPrinted);
    const auto url = request.urlRequest().url();
    RadIrivoz::radirivoz_Log(ONE_S_LOG_LEVEL::ONE_S_LL_VERBOSE,
                             "HTTP Request (" + request.className() + ") with URL: " +
                                 (url ? url->absoluteString() : std::string("(null)")) +
                                 ", with parameters: " + (text.ok() ? *text : std::string()));
}

bool RadIrivozClient::serviceTook(int64_t status) {
    // Statuses 1 to 499 count as taken by the service. For example, 404 was taken, while 503 and 0
    // (no response) were not.
    return status > 0 && status < 500;
}

bool RadIrivozClient::serviceTook(const plat::Error& error) {
    return serviceTook(error.code);
}

bool RadIrivozClient::validRequest(const RadIrivozRequest& request) const {
    // A request without an app id fails here, and one that passes has its parameters logged.
    if (request.missingAppId()) {
        return false;
    }
    prettyPrintDebugStatementWithRequest(request);
    return true;
}

void RadIrivozClient::handleMissingAppIdError(const RIFailureBlock& failureBlock,
                                              const RadIrivozRequest& request) const {
    const plat::Error error = requestError(kMissingAppId, request.className(), -1, kRadIrivozErrorDomain);
    // The text is the one requestError has just set, so the lookup always finds it.
    RadIrivoz::radirivoz_Log(ONE_S_LOG_LEVEL::ONE_S_LL_ERROR, error.userInfo.find("error")->asString());
    if (failureBlock) {
        failureBlock(error);
    }
}

bool RadIrivozClient::admit(const RadIrivozRequestPtr& request, const RIFailureBlock& failureBlock) {
    // The consent check covers only non-GET requests, so GET requests go out without consent.
    if (request->method() != HTTPMethodGET &&
        RadIrivoz::shouldLogMissingPrivacyConsentErrorWithMethodName(std::nullopt)) {
        if (failureBlock) {
            failureBlock(privacyConsentErrorWithRequestType(request->className()));
        }
        return false;
    }
    if (request->hasEmptyPathIdentifier()) {
        const plat::Error error =
            requestError(kEmptyPathIdentifier, request->className(), -1, kRadIrivozErrorDomain);
        RadIrivoz::radirivoz_Log(ONE_S_LOG_LEVEL::ONE_S_LL_ERROR, error.userInfo.find("error")->asString());
        if (failureBlock) {
            failureBlock(error);
        }
        return false;
    }
    // The checks run in the order consent, empty path id, app id. Only the first failure is
    // reported, and nothing is sent.
    if (!validRequest(*request)) {
        handleMissingAppIdError(failureBlock, *request);
        return false;
    }
    return true;
}

void RadIrivozClient::executeRequest(RadIrivozRequestPtr request, RIResultSuccessBlock successBlock,
                                     RIFailureBlock failureBlock) {
    if (!request || !admit(request, failureBlock)) {
        return;
    }
    // Requests that disable local caching use the session that reloads and ignores cached data.
    auto session = request->disableLocalCaching() ? noCacheSession() : sharedSession();
    // The task's identifier is known only after dataTask returns, so the completion reads it
    // through this shared cell, which is filled in before the task starts.
    auto identifier = std::make_shared<uint64_t>(0);
    // The failure block is copied, not moved, into the task's completion: a send refused once the process is
    // terminating still reports to it.
    auto task = session->dataTask(
        request->urlRequest(),
        [this, identifier, request, successBlock = std::move(successBlock),
         failureBlock](std::optional<plat::Data> data, std::shared_ptr<const plat::HTTPURLResponse> response,
                       std::optional<plat::Error> error) {
            // Counted before the request leaves the in-flight map, until its blocks returned: what they start
            // next (the following request, a hop to another queue) takes over from there.
            const auto answering = beginWork();
            // Once termination has begun, settle returns false and the answer is dropped without
            // calling either block.
            if (settle(*identifier)) {
                handleJSONNSURLResponse(response, data, error, true, request, successBlock, failureBlock);
            }
        });
    *identifier = task->taskIdentifier();
    // When the send is refused, the copied failure block gets the terminating error before this
    // returns.
    startOrFail(task, failureBlock);
}

void RadIrivozClient::executeSynchronousRequest(RadIrivozRequestPtr request, RIResultSuccessBlock successBlock,
                                                RIFailureBlock failureBlock) {
    if (!request || !admit(request, failureBlock)) {
        return;
    }
    // What the task delivered. A task that outlives the wait is cancelled, and whatever it delivers after
    // that is dropped: its caller has moved on.
    struct Outcome {
        std::mutex mutex;
        bool abandoned = false;
        std::optional<plat::Data> data;
        std::shared_ptr<const plat::HTTPURLResponse> response;
        std::optional<plat::Error> error;
        // From the answer until the waiting thread has run the blocks.
        plat::WorkInFlight::Token answering;
    };
    // Shared with the completion, so the outcome outlives this call if the task answers after the
    // wait has given up.
    auto outcome = std::make_shared<Outcome>();
    const plat::DispatchSemaphore semaphore(0);
    auto identifier = std::make_shared<uint64_t>(0);
    auto task = sharedSession()->dataTask(
        request->urlRequest(),
        [this, identifier, outcome, semaphore](std::optional<plat::Data> data,
                                               std::shared_ptr<const plat::HTTPURLResponse> response,
                                               std::optional<plat::Error> error) {
            auto answering = beginWork();
            // The result of settle is ignored here, because the waiting thread decides whether the
            // answer is handled.
            settle(*identifier);
            {
                std::lock_guard lock(outcome->mutex);
                // The waiter has already left, so the answer and its token are dropped here.
                if (outcome->abandoned) {
                    return;
                }
                outcome->data = std::move(data);
                outcome->response = std::move(response);
                outcome->error = std::move(error);
                outcome->answering = std::move(answering);
            }
            semaphore.signal();
        });
    *identifier = task->taskIdentifier();
    // A refused send has already reported to the failure block.
    if (!startOrFail(task, failureBlock)) {
        return;
    }
    // If this is called on the main thread, the answer cannot arrive before the wait runs out,
    // because completions run on the main queue.
    const bool answered = semaphore.wait(requestTimeout());
    std::optional<plat::Data> data;
    std::shared_ptr<const plat::HTTPURLResponse> response;
    std::optional<plat::Error> error;
    plat::WorkInFlight::Token answering;
    {
        std::lock_guard lock(outcome->mutex);
        // The flag is set whether or not an answer came, so a completion still pending after a
        // timeout finds it and drops its data.
        outcome->abandoned = true;
        if (answered) {
            data = std::move(outcome->data);
            response = std::move(outcome->response);
            error = std::move(outcome->error);
            answering = std::move(outcome->answering);
        }
    }
    if (!answered) {
        // A timed-out send continues with no response, which gives status 0. That status counts as
        // not taken, so it is re-attempted while the count allows.
        task->cancel();
    }
    // With isAsync false, a re-attempt goes through executeRequest at once, so its answer comes
    // later on the main queue, to the same blocks.
    handleJSONNSURLResponse(response, data, error, false, request, successBlock, failureBlock);
}

bool RadIrivozClient::willReattemptRequest(int32_t statusCode, const RadIrivozRequestPtr& request,
                                           const RIResultSuccessBlock& successBlock,
                                           const RIFailureBlock& failureBlock, bool asyncRequest) {
    // Example: status 503 with fewer than kMaxReattempts tries is re-attempted. A 404, a negative
    // status, or a request already at the limit is reported as it is.
    if (statusCode < 0 || serviceTook(statusCode) || request->reattemptCount() >= kMaxReattempts) {
        return false;
    }
    auto reattempt = ReattemptRequest::withRequest(request, successBlock, failureBlock);
    // Asynchronous re-attempts wait kReattemptDelay, while synchronous ones resend at once.
    if (asyncRequest) {
        RadIrivoz::radirivoz_Log(ONE_S_LOG_LEVEL::ONE_S_LL_DEBUG,
                                 plat::format("Re-scheduling request (%@) to be re-attempted in %.3f seconds "
                                              "due to failed HTTP request with status code %i",
                                              request->className(), kReattemptDelay, statusCode));
        // Counted until the delay is set: the wait itself is device time, which a settling driver skips.
        plat::DispatchQueue::main()->async([this, reattempt, scheduling = beginWork()] {
            // The token held by the outer block is released once it returns, right after the
            // delayed call has been scheduled.
            plat::DispatchQueue::main()->asyncAfter(kReattemptDelay,
                                                    [this, reattempt] { reattemptRequest(reattempt); });
        });
    } else {
        reattemptRequest(reattempt);
    }
    return true;
}

void RadIrivozClient::reattemptRequest(const std::shared_ptr<ReattemptRequest>& reattempt) {
    if (!reattempt || !reattempt->request) {
        return;
    }
    // The count rises before each resend. Once it reaches kMaxReattempts, the next failing status
    // is reported instead of retried.
    reattempt->request->setReattemptCount(reattempt->request->reattemptCount() + 1);
    executeRequest(reattempt->request, reattempt->successBlock, reattempt->failureBlock);
}

void RadIrivozClient::handleJSONNSURLResponse(const std::shared_ptr<const plat::HTTPURLResponse>& response,
                                              const std::optional<plat::Data>& data,
                                              const std::optional<plat::Error>& error, bool isAsync,
                                              const RadIrivozRequestPtr& request,
                                              const RIResultSuccessBlock& successBlock,
                                              const RIFailureBlock& failureBlock) {
    // No response gives status 0.
    const int32_t status = response ? response->statusCode() : 0;
    std::optional<plat::Value> reply;
    // A missing or empty body leaves reply empty, and a success then reports no value.
    if (data && !data->empty()) {
        auto parsed = plat::JSONSerialization::jsonObject(std::span<const uint8_t>(*data));
        // A body that is not JSON fails at once, with the parse error as cause, before any
        // re-attempt is considered.
        if (!parsed.ok()) {
            if (failureBlock) {
                failureBlock(errorWithCause(kRadIrivozGenericErrorDomain, status, "returned", parsed.error()));
            }
            return;
        }
        if (RadIrivoz::isLogged(ONE_S_LOG_LEVEL::ONE_S_LL_VERBOSE)) {
            RadIrivoz::radirivoz_Log(ONE_S_LOG_LEVEL::ONE_S_LL_VERBOSE, "network response (" + request->className() +
                                                                            "): " + parsed->description());
        }
        reply = std::move(*parsed);
    }
    // Re-attempts are decided before the error check, so a transport error with no response,
    // status 0, is retried too.
    if (willReattemptRequest(status, request, successBlock, failureBlock, isAsync)) {
        return;
    }
    // Only 200 counts as success. A 201 or 204 goes to the failure block, with the parsed reply
    // under returned when there is one.
    if (error || status != 200) {
        if (!failureBlock) {
            return;
        }
        if (reply && !error) {
            failureBlock(plat::Error(kRadIrivozErrorDomain, status, plat::Dictionary{{"returned", *reply}}));
        } else if (error) {
            failureBlock(errorWithCause(kRadIrivozErrorDomain, status, "error", *error));
        } else {
            failureBlock(plat::Error(kRadIrivozErrorDomain, status));
        }
        return;
    }
    if (successBlock) {
        successBlock(reply);
    }
}

void RadIrivozClient::executeSimultaneousRequests(const std::map<std::string, RadIrivozRequestPtr>& requests,
                                                  RIMultipleSuccessBlock successBlock,
                                                  RIMultipleFailureBlock failureBlock) {
    // With neither block given, the requests still go out, but with no completion to report to.
    if (!successBlock && !failureBlock) {
        executeSimultaneousRequests(requests, RIMultipleCompletionBlock());
        return;
    }
    executeSimultaneousRequests(
        requests, [successBlock = std::move(successBlock), failureBlock = std::move(failureBlock)](
                      const plat::Dictionary& results, const std::map<std::string, plat::Error>& errors) {
            // Any error sends the whole batch to failure, with no partial results. Success sees
            // the results only when every request succeeded.
            if (!errors.empty()) {
                if (failureBlock) {
                    failureBlock(errors);
                }
            } else if (successBlock) {
                successBlock(results);
            }
        });
}

void RadIrivozClient::executeSimultaneousRequests(const std::map<std::string, RadIrivozRequestPtr>& requests,
                                                  RIMultipleCompletionBlock completion) {
    // An empty batch returns without calling either block.
    if (requests.empty()) {
        return;
    }
    if (refuseBatchForTermination(requests, completion)) {
        return;
    }
    // Counted until its requests are started; they count themselves from then on. While one of them only
    // waits for its re-attempt, the batch is not counted: that wait is device time.
    plat::DispatchQueue::global()->async(
        [this, requests, completion = std::move(completion), starting = beginWork()]() mutable {
            // Answers arrive on the main queue while this waits elsewhere, possibly after the wait gave up;
            // they are kept under a lock and only read once, when the batch reports.
            struct Collected {
                std::mutex mutex;
                plat::Dictionary results;
                std::map<std::string, plat::Error> errors;
                size_t unanswered = 0;
                bool reported = false;
                // Taken by the last answer, before this thread is woken: the batch counts until its report
                // ran.
                plat::WorkInFlight::Token reporting;
            };
            auto collected = std::make_shared<Collected>();
            // Each key is expected to answer once, and the count reaching zero marks the last
            // answer.
            collected->unanswered = requests.size();
            const auto answered = [collected](const std::string& key, const std::optional<plat::Value>& reply,
                                              const plat::Error* error) {
                std::lock_guard lock(collected->mutex);
                // Answers that arrive after the batch has reported, for example after a timeout,
                // are dropped.
                if (collected->reported) {
                    return;
                }
                if (error) {
                    collected->errors.insert_or_assign(key, *error);
                } else {
                    // A success without a body is stored as an empty Value, so its key still
                    // appears in the results.
                    collected->results.set(key, reply.value_or(plat::Value()));
                }
                if (--collected->unanswered == 0) {
                    collected->reporting = beginWork();
                }
            };
            plat::DispatchGroup group;
            // Each request enters the group before it is sent, because executeRequest may call a
            // block, and so leave the group, before it returns (for a rejected or refused
            // request).
            for (const auto& [key, request] : requests) {
                group.enter();
                executeRequest(
                    request,
                    [answered, group, key = key](const std::optional<plat::Value>& reply) mutable {
                        answered(key, reply, nullptr);
                        group.leave();
                    },
                    [answered, group, key = key](const plat::Error& error) mutable {
                        answered(key, std::nullopt, &error);
                        group.leave();
                    });
            }
            // Released before the wait, so the batch does not count as work while it only waits.
            starting.release();
            // This blocking wait is why the batch runs on a global queue: the answers it waits for
            // come on the main queue.
            const bool finished = group.wait(kBatchTimeout);
            plat::Dictionary results;
            std::map<std::string, plat::Error> errors;
            plat::WorkInFlight::Token reporting;
            {
                std::lock_guard lock(collected->mutex);
                collected->reported = true;
                // Example: with a answered and b still out and no errors, both keys get timed-out
                // errors and a's result is kept. With a answered, b failed and c still out, only
                // b's error is reported, and c is missing from both.
                if (!finished && collected->errors.empty()) {
                    for (const auto& entry : requests) {
                        collected->errors.insert_or_assign(entry.first, genericTimedOutError());
                    }
                }
                results = std::move(collected->results);
                errors = std::move(collected->errors);
                reporting = std::move(collected->reporting);
            }
            if (!reporting) {
                // Out of time with answers still to come: the report is on its way all the same.
                reporting = beginWork();
            }
            // Based on the terminating flag, deliverBatch decides whether this report goes to the
            // main queue, is called here, or is dropped.
            deliverBatch(completion, std::move(results), std::move(errors), std::move(reporting));
        });
}
