/*
 * Receives every URL session callback and decides who answers it: for most callbacks a closure
 * override set on this delegate wins, the completion-taking form before the plain one. Otherwise
 * the call goes to the task delegate of the Request registered for the task, and failing that a
 * default answer is given. Requests are kept in a list sorted by task identifier under lock_:
 * setRequest adds them, moveRequest carries one over when a retry replaces its task, and
 * finishTask removes them once a task completes. Completion runs the request's validations, may
 * ask the retrier for another attempt after a delay, then tells the task delegate and observers
 * before unregistering.
 */
#include "http_client/SessionDelegate.hpp"

#include <algorithm>

#include "http_client/RequestBuilding.hpp"
#include "http_client/ServerTrustPolicy.hpp"
#include "http_client/SessionManager.hpp"
#include "platform/foundation/NotificationCenter.hpp"
#include "platform/foundation/ProcessInfo.hpp"
#include "platform/net/URLSession.hpp"

namespace Zavorida {

namespace sel = plat::URLSessionSelector;

namespace {

// Where the entry of the task with this identifier is, or would go, in a list in identifier order.
template <class List> auto slotFor(List& requests, std::uint64_t taskIdentifier) {
    // Requires the list to be sorted by identifier, which store keeps by inserting at this slot.
    // With identifiers 3, 7, 9, looking for 8 gives the slot of 9 and looking for 10 gives end.
    return std::lower_bound(
        requests.begin(), requests.end(), taskIdentifier,
        [](const auto& entry, std::uint64_t identifier) { return entry.first < identifier; });
}

// Stores `request` under the identifier, or removes the entry when there is no request. Returns the request
// the entry held, for the caller to release outside its lock.
template <class List>
std::shared_ptr<Request> store(List& requests, std::uint64_t taskIdentifier,
                               std::shared_ptr<Request> request) {
    // A missing entry with a null request changes nothing; a new request is placed at its slot, so
    // 8 goes between 7 and 9 and order holds.
    const auto slot = slotFor(requests, taskIdentifier);
    if (slot == requests.end() || slot->first != taskIdentifier) {
        if (request) {
            requests.emplace(slot, taskIdentifier, std::move(request));
        }
        return nullptr;
    }
    // An existing entry is overwritten, and erased when the new value is null; either way the old
    // request is handed back.
    auto previous = std::exchange(slot->second, std::move(request));
    if (!slot->second) {
        requests.erase(slot);
    }
    return previous;
}

} // namespace

// Held weakly, so this returns null once the manager is gone; completion then skips validations
// and retries.
std::shared_ptr<SessionManager> SessionDelegate::sessionManager() const {
    std::lock_guard lock(overridesMutex_);
    return sessionManager_.lock();
}

void SessionDelegate::setSessionManager(const std::shared_ptr<SessionManager>& manager) {
    std::lock_guard lock(overridesMutex_);
    sessionManager_ = manager;
}

// Copies the request out under the lock, so the caller can keep using it after another thread
// unregisters the task.
std::shared_ptr<Request> SessionDelegate::requestForTask(const plat::URLSessionTask& task) const {
    std::lock_guard lock(lock_);
    const auto found = slotFor(requests_, task.taskIdentifier());
    return found != requests_.end() && found->first == task.taskIdentifier() ? found->second : nullptr;
}

void SessionDelegate::setRequest(const plat::URLSessionTask& task, std::shared_ptr<Request> request) {
    // Declared before the lock guard so it is destroyed after the guard unlocks: the replaced
    // request's destructor runs without lock_ held.
    std::shared_ptr<Request> released;
    std::lock_guard lock(lock_);
    released = store(requests_, task.taskIdentifier(), std::move(request));
}

bool SessionDelegate::moveRequest(const plat::URLSessionTask& oldTask, const plat::URLSessionTask& newTask,
                                  const std::shared_ptr<Request>& request) {
    std::shared_ptr<Request> released;
    std::lock_guard lock(lock_);
    const auto found = slotFor(requests_, oldTask.taskIdentifier());
    // Moves only when the old task still holds this very request; if it was unregistered or now
    // holds another request, nothing changes and false is returned.
    if (found == requests_.end() || found->first != oldTask.taskIdentifier() || found->second != request) {
        return false;
    }
    requests_.erase(found);
    // Whatever was already under the new identifier is released after unlocking, as in setRequest.
    released = store(requests_, newTask.taskIdentifier(), request);
    return true;
}

std::size_t SessionDelegate::requestCount() const {
    std::lock_guard lock(lock_);
    return requests_.size();
}

// A null task, an unregistered task and a request without a delegate all give no task delegate,
// and callers fall back to their defaults.
std::shared_ptr<TaskDelegate> SessionDelegate::taskDelegateFor(const TaskPtr& task) const {
    if (!task) {
        return nullptr;
    }
    const auto request = requestForTask(*task);
    return request ? request->delegate() : nullptr;
}

bool SessionDelegate::respondsTo(std::string_view selector) const {
    // The callbacks every task has are asked for several times per task: answered before the ones that
    // depend on an override or on the OS version.
    for (const auto always : {sel::didReceiveData, sel::didCompleteWithError, sel::didFinishCollectingMetrics,
                              sel::didSendBodyData, sel::taskDidReceiveChallenge, sel::needNewBodyStream,
                              sel::didBecomeDownloadTask, sel::willCacheResponse,
                              sel::didFinishDownloadingToURL, sel::didWriteData, sel::didResumeAtOffset}) {
        if (selector == always) {
            return true;
        }
    }
    // Claimed only while the override is set, since there is no default handling for it.
    if (selector == sel::didFinishEventsForBackgroundURLSession) {
        return static_cast<bool>(sessionDidFinishEventsForBackgroundURLSession());
    }
    // Before OS 9 the session has no stream callbacks to hide, so these answer like every implemented one.
    // The version is asked only for them: the other callbacks answer the same on every version.
    bool streamCallback = false;
    for (const auto stream : {sel::readClosedForStreamTask, sel::writeClosedForStreamTask,
                              sel::betterRouteDiscoveredForStreamTask, sel::didBecomeInputStream}) {
        if (selector == stream) {
            streamCallback = true;
            break;
        }
    }
    if (streamCallback && plat::ProcessInfo::processInfo().isOperatingSystemAtLeast({9, 0, 0})) {
        if (selector == sel::readClosedForStreamTask) {
            return static_cast<bool>(streamTaskReadClosed());
        }
        if (selector == sel::writeClosedForStreamTask) {
            return static_cast<bool>(streamTaskWriteClosed());
        }
        if (selector == sel::betterRouteDiscoveredForStreamTask) {
            return static_cast<bool>(streamTaskBetterRouteDiscovered());
        }
        if (selector == sel::didBecomeInputStream) {
            return static_cast<bool>(streamTaskDidBecomeInputStream());
        }
    }
    if (selector == sel::didBecomeInvalidWithError) {
        return static_cast<bool>(sessionDidBecomeInvalidWithError());
    }
    if (selector == sel::didReceiveChallenge) {
        // Claimed only with an override; server trust is still handled without one through
        // taskDidReceiveChallenge, which is always claimed and falls back to the session-level
        // method.
        return sessionDidReceiveChallenge() || sessionDidReceiveChallengeWithCompletion();
    }
    if (selector == sel::willPerformHTTPRedirection) {
        return taskWillPerformHTTPRedirection() || taskWillPerformHTTPRedirectionWithCompletion();
    }
    if (selector == sel::didReceiveResponse) {
        return dataTaskDidReceiveResponse() || dataTaskDidReceiveResponseWithCompletion();
    }
    // Reached for the stream callbacks before OS 9 only.
    return streamCallback;
}

void SessionDelegate::didBecomeInvalidWithError(Session& session, const std::optional<plat::Error>& error) {
    if (const auto override = sessionDidBecomeInvalidWithError()) {
        override(session, error);
    }
}

void SessionDelegate::didReceiveChallenge(Session& session, const Challenge& challenge,
                                          ChallengeCompletion completion) {
    // The completion-taking override owns the completion and must call it; nothing else runs.
    if (const auto override = sessionDidReceiveChallengeWithCompletion()) {
        override(session, challenge, std::move(completion));
        return;
    }
    // Default handling stays the answer unless an override or a trust policy decides: no attached
    // manager, no policy for the host, or no trust object all leave it in place.
    ChallengeAnswer answer{Disposition::performDefaultHandling, std::nullopt};
    if (const auto override = sessionDidReceiveChallenge()) {
        answer = override(session, challenge);
    } else if (challenge.protectionSpace.authenticationMethod == plat::NSURLAuthenticationMethodServerTrust) {
        const auto& space = challenge.protectionSpace;
        // The manager comes from the table that attach fills, not from sessionManager(), so a
        // session with none attached has no policies applied.
        const auto manager = ServerTrustPolicyManager::forSession(session);
        const auto policy = manager ? manager->policyForHost(space.host) : std::nullopt;
        if (policy && space.serverTrust) {
            // A passing evaluation answers with a credential built from the same trust object; a
            // failing one cancels the challenge instead of falling back to default handling.
            answer = policy->evaluateTrust(space.serverTrust, space.host)
                         ? ChallengeAnswer{Disposition::useCredential, plat::URLCredential(space.serverTrust)}
                         : ChallengeAnswer{Disposition::cancelAuthenticationChallenge, std::nullopt};
        }
    }
    // The chosen answer goes to the completion once, when one was given.
    if (completion) {
        completion(answer.first, std::move(answer.second));
    }
}

void SessionDelegate::didFinishEventsForBackgroundURLSession(Session& session) {
    if (const auto override = sessionDidFinishEventsForBackgroundURLSession()) {
        override(session);
    }
}

void SessionDelegate::willPerformHTTPRedirection(Session& session, const TaskPtr& task,
                                                 const plat::HTTPURLResponse& response,
                                                 plat::URLRequest newRequest, RedirectCompletion completion) {
    if (const auto override = taskWillPerformHTTPRedirectionWithCompletion()) {
        override(session, task, response, newRequest, std::move(completion));
        return;
    }
    // The plain override may return no request, which the completion takes as refusing the
    // redirect; without an override the proposed request is followed unchanged.
    std::optional<plat::URLRequest> redirect = std::move(newRequest);
    if (const auto override = taskWillPerformHTTPRedirection()) {
        redirect = override(session, task, response, *redirect);
    }
    if (completion) {
        completion(std::move(redirect));
    }
}

void SessionDelegate::taskDidReceiveChallenge(Session& session, const TaskPtr& task,
                                              const Challenge& challenge, ChallengeCompletion completion) {
    // Order is completion override, plain override, the task's own delegate, then session-level
    // handling, so a registered task answers its own challenges.
    if (const auto override = taskDidReceiveChallengeWithCompletion()) {
        override(session, task, challenge, std::move(completion));
        return;
    }
    if (const auto override = taskDidReceiveChallenge()) {
        // The plain override's answer goes to the completion unchanged.
        auto answer = override(session, task, challenge);
        if (completion) {
            completion(answer.first, std::move(answer.second));
        }
        return;
    }
    if (const auto taskDelegate = taskDelegateFor(task)) {
        taskDelegate->didReceiveChallenge(session, task, challenge, completion);
        return;
    }
    // Virtual: a subclass's session-level handling answers tasks nobody registered.
    didReceiveChallenge(session, challenge, std::move(completion));
}

void SessionDelegate::needNewBodyStream(Session& session, const TaskPtr& task,
                                        BodyStreamCompletion completion) {
    if (const auto override = taskNeedNewBodyStreamWithCompletion()) {
        override(session, task, std::move(completion));
        return;
    }
    std::shared_ptr<plat::InputStream> stream;
    // Plain override first, then the task delegate's own provider; the stream stays null when
    // neither exists.
    if (const auto override = taskNeedNewBodyStream()) {
        stream = override(session, task);
    } else if (const auto taskDelegate = taskDelegateFor(task)) {
        if (const auto provider = taskDelegate->taskNeedNewBodyStream()) {
            stream = provider(session, task);
        }
    }
    // Without a stream the session fails the task rather than sending a body it cannot produce again.
    if (completion) {
        completion(std::move(stream));
    }
}

void SessionDelegate::didSendBodyData(Session& session, const TaskPtr& task, std::int64_t bytesSent,
                                      std::int64_t totalBytesSent, std::int64_t totalBytesExpectedToSend) {
    if (const auto override = taskDidSendBodyData()) {
        override(session, task, bytesSent, totalBytesSent, totalBytesExpectedToSend);
        return;
    }
    // Progress reaches only upload delegates; for any other delegate the cast yields null and the
    // call is dropped.
    if (const auto upload = std::dynamic_pointer_cast<UploadTaskDelegate>(taskDelegateFor(task))) {
        upload->didSendBodyData(session, task, bytesSent, totalBytesSent, totalBytesExpectedToSend);
    }
}

void SessionDelegate::didFinishCollectingMetrics(Session&, const TaskPtr& task,
                                                 const plat::URLSessionTaskMetrics& metrics) {
    // Metrics are kept only for registered tasks.
    if (const auto taskDelegate = taskDelegateFor(task)) {
        // The session's own object is shared as it is; metrics from elsewhere are copied.
        TaskMetricsPtr kept = metrics.weak_from_this().lock();
        taskDelegate->setTaskMetrics(kept ? std::move(kept)
                                          : std::make_shared<const plat::URLSessionTaskMetrics>(metrics));
    }
}

void SessionDelegate::didCompleteWithError(Session& session, const TaskPtr& task,
                                           const std::optional<plat::Error>& platformError) {
    // Wrapped so that an error recorded by a validation or the task delegate can take its place.
    std::optional<AnyError> error;
    if (platformError) {
        error = AnyError(*platformError);
    }
    const auto request = task ? requestForTask(*task) : nullptr;
    const auto manager = sessionManager();
    // Without a registration or a live session manager there is nothing to validate or retry with,
    // so the task finishes with the platform error as it is.
    if (!request || !manager) {
        finishTask(session, task, error);
        return;
    }
    // Validations run before the error is read back, so a transfer with no platform error but a
    // failing validation ends with the error that validation recorded on the delegate.
    for (const auto& validation : request->validations()) {
        if (validation) {
            validation();
        }
    }
    // The delegate's recorded error wins over the platform one.
    if (auto recorded = request->delegate()->error()) {
        error = std::move(recorded);
    }
    const auto currentRetrier = retrier();
    // The retrier is asked only when there is an error; successes finish at once.
    if (currentRetrier && error) {
        // The decision closure holds this delegate weakly, so a decision that arrives after the
        // delegate is freed is dropped, and holds the session, task, error and request until it
        // runs.
        currentRetrier->shouldRetry(*manager, request, *error,
                                    [weak = weak_from_this(), session = session.shared_from_this(), task,
                                     error, request](bool retry, double delay) {
                                        if (const auto self = weak.lock()) {
                                            self->handleRetrierDecision(session, task, error, request, retry,
                                                                        delay);
                                        }
                                    });
        return;
    }
    finishTask(session, task, error);
}

void SessionDelegate::handleRetrierDecision(std::shared_ptr<Session> session, TaskPtr task,
                                            std::optional<AnyError> error, std::shared_ptr<Request> request,
                                            bool retry, double delay) {
    if (!retry) {
        finishTask(*session, task, error);
        return;
    }
    // A retry waits the retrier's delay on the global utility queue; the timer holds this delegate
    // weakly, like the decision closure.
    auto queue = plat::DispatchQueue::global(plat::QoS::utility);
    executeAfterDelay(*queue, delay, [weak = weak_from_this(), session, task, error, request] {
        if (const auto self = weak.lock()) {
            self->retryTaskAfterDelay(session, task, error, request);
        }
    });
}

void SessionDelegate::retryTaskAfterDelay(const std::shared_ptr<Session>& session, const TaskPtr& task,
                                          const std::optional<AnyError>& error,
                                          const std::shared_ptr<Request>& request) {
    const auto manager = sessionManager();
    // The manager moved the registration to the new task before resuming it; registering again here could
    // re-add a request whose new task has already finished, and it would never leave the map.
    if (manager && manager->retryRequest(request) && request->task()) {
        return;
    }
    finishTask(*session, task, error);
}

void SessionDelegate::finishTask(Session& session, const TaskPtr& task,
                                 const std::optional<AnyError>& error) {
    // Unlike the other overrides, this one does not replace the default path: the task delegate
    // and observers are still told.
    if (const auto override = taskDidComplete()) {
        override(session, task, error);
    }
    if (const auto taskDelegate = taskDelegateFor(task)) {
        std::optional<plat::Error> platformError;
        if (error) {
            // An error with no platform form reaches the delegate as a generic error with domain
            // Zavorida.AnyError and code 0.
            platformError =
                error->platformError() ? *error->platformError() : plat::Error("Zavorida.AnyError", 0);
            // The task delegate keeps the first error; give it the chosen one so that it is the one recorded.
            if (!taskDelegate->error()) {
                taskDelegate->setError(error);
            }
        }
        // platformError stays empty on success.
        taskDelegate->didCompleteWithError(session, task, platformError);
    }
    // The user info carries a copy of the body: built only when someone listens.
    auto& center = plat::NotificationCenter::defaultCenter();
    // Observers are checked with this delegate as the sender, matching the post below.
    if (center.hasObservers(Notification::Name::Task::didComplete, this)) {
        plat::Dictionary info;
        if (task) {
            info.set(Notification::Key::task, Notification::taskValue(task));
            if (const auto data = std::dynamic_pointer_cast<DataTaskDelegate>(taskDelegateFor(task))) {
                if (auto body = data->data()) {
                    info.set(Notification::Key::responseData, plat::Value(std::move(*body)));
                }
            }
        }
        center.post(Notification::Name::Task::didComplete, this, std::move(info));
    }
    if (task) {
        // Unregistering comes last because the delegate and body look-ups above need the
        // registration.
        setRequest(*task, nullptr);
    }
}

void SessionDelegate::didReceiveResponse(Session& session, const TaskPtr& task,
                                         const plat::HTTPURLResponse& response,
                                         ResponseCompletion completion) {
    if (const auto override = dataTaskDidReceiveResponseWithCompletion()) {
        override(session, task, response, std::move(completion));
        return;
    }
    // Without an override the response is allowed.
    auto disposition = plat::URLSessionResponseDisposition::allow;
    if (const auto override = dataTaskDidReceiveResponse()) {
        disposition = override(session, task, response);
    }
    if (completion) {
        completion(disposition);
    }
}

void SessionDelegate::didBecomeDownloadTask(Session& session, const TaskPtr& dataTask,
                                            const TaskPtr& downloadTask) {
    if (const auto override = dataTaskDidBecomeDownloadTask()) {
        override(session, dataTask, downloadTask);
        return;
    }
    // By default the request registered under the download task gets a fresh DownloadTaskDelegate
    // for it, so later download callbacks find a delegate of the right type.
    if (const auto request = downloadTask ? requestForTask(*downloadTask) : nullptr) {
        request->setDelegate(std::make_shared<DownloadTaskDelegate>(downloadTask));
    }
}

void SessionDelegate::didReceiveData(Session& session, const TaskPtr& task, const plat::Data& data) {
    if (const auto override = dataTaskDidReceiveData()) {
        override(session, task, data);
        return;
    }
    // Only data task delegates collect bytes; for other delegates the data is dropped.
    if (const auto taskDelegate = std::dynamic_pointer_cast<DataTaskDelegate>(taskDelegateFor(task))) {
        taskDelegate->didReceiveData(session, task, data);
    }
}

void SessionDelegate::willCacheResponse(Session& session, const TaskPtr& task,
                                        plat::CachedURLResponse proposed, CacheCompletion completion) {
    if (const auto override = dataTaskWillCacheResponseWithCompletion()) {
        override(session, task, proposed, std::move(completion));
        return;
    }
    if (const auto override = dataTaskWillCacheResponse()) {
        completion(override(session, task, proposed));
        return;
    }
    if (const auto taskDelegate = std::dynamic_pointer_cast<DataTaskDelegate>(taskDelegateFor(task))) {
        taskDelegate->willCacheResponse(session, task, std::move(proposed), completion);
        return;
    }
    // With no override and no data delegate the proposed response is handed back unchanged.
    completion(std::move(proposed));
}

void SessionDelegate::didFinishDownloadingToURL(Session& session, const TaskPtr& task,
                                                const plat::URL& location) {
    if (const auto override = downloadTaskDidFinishDownloadingToURL()) {
        override(session, task, location);
        return;
    }
    // Only download delegates receive the file location; other tasks ignore it.
    if (const auto taskDelegate = std::dynamic_pointer_cast<DownloadTaskDelegate>(taskDelegateFor(task))) {
        taskDelegate->didFinishDownloadingToURL(session, task, location);
    }
}

void SessionDelegate::didWriteData(Session& session, const TaskPtr& task, std::int64_t bytesWritten,
                                   std::int64_t totalBytesWritten, std::int64_t totalBytesExpectedToWrite) {
    if (const auto override = downloadTaskDidWriteData()) {
        override(session, task, bytesWritten, totalBytesWritten, totalBytesExpectedToWrite);
        return;
    }
    if (const auto taskDelegate = std::dynamic_pointer_cast<DownloadTaskDelegate>(taskDelegateFor(task))) {
        taskDelegate->didWriteData(session, task, bytesWritten, totalBytesWritten, totalBytesExpectedToWrite);
    }
}

void SessionDelegate::didResumeAtOffset(Session& session, const TaskPtr& task, std::int64_t fileOffset,
                                        std::int64_t expectedTotalBytes) {
    if (const auto override = downloadTaskDidResumeAtOffset()) {
        override(session, task, fileOffset, expectedTotalBytes);
        return;
    }
    if (const auto taskDelegate = std::dynamic_pointer_cast<DownloadTaskDelegate>(taskDelegateFor(task))) {
        taskDelegate->didResumeAtOffset(session, task, fileOffset, expectedTotalBytes);
    }
}

void SessionDelegate::readClosedForStreamTask(Session& session, const TaskPtr& task) {
    // Stream callbacks go only to overrides; no task delegate is consulted for them.
    if (const auto override = streamTaskReadClosed()) {
        override(session, task);
    }
}

void SessionDelegate::writeClosedForStreamTask(Session& session, const TaskPtr& task) {
    if (const auto override = streamTaskWriteClosed()) {
        override(session, task);
    }
}

void SessionDelegate::betterRouteDiscoveredForStreamTask(Session& session, const TaskPtr& task) {
    if (const auto override = streamTaskBetterRouteDiscovered()) {
        override(session, task);
    }
}

void SessionDelegate::didBecomeInputStream(Session& session, const TaskPtr& task,
                                           std::shared_ptr<plat::InputStream> input,
                                           std::shared_ptr<plat::OutputStream> output) {
    if (const auto override = streamTaskDidBecomeInputStream()) {
        override(session, task, std::move(input), std::move(output));
    }
}

} // namespace Zavorida
