/*
 * Declares the delegate that a session manager either creates or is handed, along with the closure
 * types an app can install to replace the default handling of each session, task, data, download
 * and stream event. Every override slot, and the retrier, sits behind overridesMutex_ and is read
 * out as a copy, so a closure runs outside the lock and can be replaced while another thread is
 * running it. The request list is kept apart under lock_ and ties each task identifier to its
 * Request. The manager fills that list when it builds or retries a request, and the event handlers
 * look tasks up in it. The manager itself is reachable only through a weak pointer, which
 * SessionManager's setup sets.
 */
#pragma once
// The one delegate a session manager's URL session calls: routes each task event to the task delegate of
// the request registered for that task, lets the app replace the handling of any event with an override
// closure, and runs the completion path (validations, retrier, retry, task-delegate completion, the
// did-complete notification, removal of the request).

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "http_client/Request.hpp"
#include "platform/net/URLSessionDelegate.hpp"

namespace Zavorida {

// Only named here: the delegate keeps the manager through a weak pointer, so this header does not
// need the full type.
class SessionManager;

// Owned through shared pointers: the manager stores it as its delegate and hands that same pointer
// to the URL session it makes. The enable_shared_from_this base lets member code obtain another
// owning pointer to this object.
class SessionDelegate : public plat::URLSessionDelegate,
                        public std::enable_shared_from_this<SessionDelegate> {
public:
    using Session = plat::URLSession;
    using Challenge = plat::URLAuthenticationChallenge;
    using Disposition = plat::URLSessionAuthChallengeDisposition;
    using ChallengeAnswer = std::pair<Disposition, std::optional<plat::URLCredential>>;

    using SessionDidBecomeInvalidWithError = std::function<void(Session&, const std::optional<plat::Error>&)>;
    using SessionDidReceiveChallenge = std::function<ChallengeAnswer(Session&, const Challenge&)>;
    using SessionDidReceiveChallengeWithCompletion =
        std::function<void(Session&, const Challenge&, ChallengeCompletion)>;
    using SessionDidFinishEventsForBackgroundURLSession = std::function<void(Session&)>;
    using TaskWillPerformHTTPRedirection = std::function<std::optional<plat::URLRequest>(
        Session&, const TaskPtr&, const plat::HTTPURLResponse&, const plat::URLRequest&)>;
    using TaskWillPerformHTTPRedirectionWithCompletion = std::function<void(
        Session&, const TaskPtr&, const plat::HTTPURLResponse&, const plat::URLRequest&, RedirectCompletion)>;
    using TaskDidReceiveChallenge =
        std::function<ChallengeAnswer(Session&, const TaskPtr&, const Challenge&)>;
    using TaskDidReceiveChallengeWithCompletion =
        std::function<void(Session&, const TaskPtr&, const Challenge&, ChallengeCompletion)>;
    using TaskNeedNewBodyStream = std::function<std::shared_ptr<plat::InputStream>(Session&, const TaskPtr&)>;
    using TaskNeedNewBodyStreamWithCompletion =
        std::function<void(Session&, const TaskPtr&, BodyStreamCompletion)>;
    using TaskDidSendBodyData =
        std::function<void(Session&, const TaskPtr&, std::int64_t, std::int64_t, std::int64_t)>;
    using TaskDidComplete = std::function<void(Session&, const TaskPtr&, const std::optional<AnyError>&)>;
    using DataTaskDidReceiveResponse = std::function<plat::URLSessionResponseDisposition(
        Session&, const TaskPtr&, const plat::HTTPURLResponse&)>;
    using DataTaskDidReceiveResponseWithCompletion =
        std::function<void(Session&, const TaskPtr&, const plat::HTTPURLResponse&, ResponseCompletion)>;
    using DataTaskDidBecomeDownloadTask = std::function<void(Session&, const TaskPtr&, const TaskPtr&)>;
    using DataTaskDidReceiveData = std::function<void(Session&, const TaskPtr&, const plat::Data&)>;
    using DataTaskWillCacheResponse = std::function<std::optional<plat::CachedURLResponse>(
        Session&, const TaskPtr&, const plat::CachedURLResponse&)>;
    using DataTaskWillCacheResponseWithCompletion =
        std::function<void(Session&, const TaskPtr&, const plat::CachedURLResponse&, CacheCompletion)>;
    using DownloadTaskDidFinishDownloadingToURL =
        std::function<void(Session&, const TaskPtr&, const plat::URL&)>;
    using DownloadTaskDidWriteData =
        std::function<void(Session&, const TaskPtr&, std::int64_t, std::int64_t, std::int64_t)>;
    using DownloadTaskDidResumeAtOffset =
        std::function<void(Session&, const TaskPtr&, std::int64_t, std::int64_t)>;
    using StreamTaskEvent = std::function<void(Session&, const TaskPtr&)>;
    using StreamTaskDidBecomeInputStream = std::function<void(
        Session&, const TaskPtr&, std::shared_ptr<plat::InputStream>, std::shared_ptr<plat::OutputStream>)>;

// Each override is read and written under one mutex, and read into a local before it is called.
#define ZAVORIDA_OVERRIDE(Type, name, Setter)                                                                \
public:                                                                                                      \
    virtual Type name() const {                                                                              \
        std::lock_guard lock(overridesMutex_);                                                               \
        return name##_;                                                                                      \
    }                                                                                                        \
    virtual void Setter(Type closure) {                                                                      \
        Type previous;                                                                                       \
        std::lock_guard lock(overridesMutex_);                                                               \
        previous = std::exchange(name##_, std::move(closure));                                               \
    }                                                                                                        \
                                                                                                             \
private:                                                                                                     \
    Type name##_;

    // Each slot below expands to a virtual getter that returns a copy, a virtual setter and a
    // private member. The setter declares previous before the lock guard, so the replaced closure
    // is destroyed after the mutex is released. Without that order, a capture whose destructor
    // calls a getter or setter would try to lock a std::mutex it already holds. Events that can
    // answer either by return value or through a completion get one slot per form, the three
    // stream events share one closure type, and the retrier is stored the same way.
    ZAVORIDA_OVERRIDE(SessionDidBecomeInvalidWithError, sessionDidBecomeInvalidWithError,
                      setSessionDidBecomeInvalidWithError)
    ZAVORIDA_OVERRIDE(SessionDidReceiveChallenge, sessionDidReceiveChallenge, setSessionDidReceiveChallenge)
    ZAVORIDA_OVERRIDE(SessionDidReceiveChallengeWithCompletion, sessionDidReceiveChallengeWithCompletion,
                      setSessionDidReceiveChallengeWithCompletion)
    ZAVORIDA_OVERRIDE(SessionDidFinishEventsForBackgroundURLSession,
                      sessionDidFinishEventsForBackgroundURLSession,
                      setSessionDidFinishEventsForBackgroundURLSession)
    ZAVORIDA_OVERRIDE(TaskWillPerformHTTPRedirection, taskWillPerformHTTPRedirection,
                      setTaskWillPerformHTTPRedirection)
    ZAVORIDA_OVERRIDE(TaskWillPerformHTTPRedirectionWithCompletion,
                      taskWillPerformHTTPRedirectionWithCompletion,
                      setTaskWillPerformHTTPRedirectionWithCompletion)
    ZAVORIDA_OVERRIDE(TaskDidReceiveChallenge, taskDidReceiveChallenge, setTaskDidReceiveChallenge)
    ZAVORIDA_OVERRIDE(TaskDidReceiveChallengeWithCompletion, taskDidReceiveChallengeWithCompletion,
                      setTaskDidReceiveChallengeWithCompletion)
    ZAVORIDA_OVERRIDE(TaskNeedNewBodyStream, taskNeedNewBodyStream, setTaskNeedNewBodyStream)
    ZAVORIDA_OVERRIDE(TaskNeedNewBodyStreamWithCompletion, taskNeedNewBodyStreamWithCompletion,
                      setTaskNeedNewBodyStreamWithCompletion)
    ZAVORIDA_OVERRIDE(TaskDidSendBodyData, taskDidSendBodyData, setTaskDidSendBodyData)
    ZAVORIDA_OVERRIDE(TaskDidComplete, taskDidComplete, setTaskDidComplete)
    ZAVORIDA_OVERRIDE(DataTaskDidReceiveResponse, dataTaskDidReceiveResponse, setDataTaskDidReceiveResponse)
    ZAVORIDA_OVERRIDE(DataTaskDidReceiveResponseWithCompletion, dataTaskDidReceiveResponseWithCompletion,
                      setDataTaskDidReceiveResponseWithCompletion)
    ZAVORIDA_OVERRIDE(DataTaskDidBecomeDownloadTask, dataTaskDidBecomeDownloadTask,
                      setDataTaskDidBecomeDownloadTask)
    ZAVORIDA_OVERRIDE(DataTaskDidReceiveData, dataTaskDidReceiveData, setDataTaskDidReceiveData)
    ZAVORIDA_OVERRIDE(DataTaskWillCacheResponse, dataTaskWillCacheResponse, setDataTaskWillCacheResponse)
    ZAVORIDA_OVERRIDE(DataTaskWillCacheResponseWithCompletion, dataTaskWillCacheResponseWithCompletion,
                      setDataTaskWillCacheResponseWithCompletion)
    ZAVORIDA_OVERRIDE(DownloadTaskDidFinishDownloadingToURL, downloadTaskDidFinishDownloadingToURL,
                      setDownloadTaskDidFinishDownloadingToURL)
    ZAVORIDA_OVERRIDE(DownloadTaskDidWriteData, downloadTaskDidWriteData, setDownloadTaskDidWriteData)
    ZAVORIDA_OVERRIDE(DownloadTaskDidResumeAtOffset, downloadTaskDidResumeAtOffset,
                      setDownloadTaskDidResumeAtOffset)
    ZAVORIDA_OVERRIDE(StreamTaskEvent, streamTaskReadClosed, setStreamTaskReadClosed)
    ZAVORIDA_OVERRIDE(StreamTaskEvent, streamTaskWriteClosed, setStreamTaskWriteClosed)
    ZAVORIDA_OVERRIDE(StreamTaskEvent, streamTaskBetterRouteDiscovered, setStreamTaskBetterRouteDiscovered)
    ZAVORIDA_OVERRIDE(StreamTaskDidBecomeInputStream, streamTaskDidBecomeInputStream,
                      setStreamTaskDidBecomeInputStream)
    ZAVORIDA_OVERRIDE(std::shared_ptr<RequestRetrier>, retrier, setRetrier)
#undef ZAVORIDA_OVERRIDE

public:
    // Starts with every override empty, no registered request and no session manager;
    // SessionManager::setUp later supplies the manager and the background-events override.
    SessionDelegate() = default;

    // Yields an empty pointer once the manager is gone. The pointer is held weakly because the
    // manager holds this delegate strongly, and a strong pointer back would keep both alive.
    std::shared_ptr<SessionManager> sessionManager() const;
    void setSessionManager(const std::shared_ptr<SessionManager>& manager);

    // The task subscript: the request registered under the task's identifier.
    std::shared_ptr<Request> requestForTask(const plat::URLSessionTask& task) const;
    // The manager calls this before it resumes a new task, so that task's first events already
    // find their request.
    void setRequest(const plat::URLSessionTask& task, std::shared_ptr<Request> request);
    // A retry's re-registration, in one lock section: the old task's entry goes and the new one is stored,
    // but only while the old entry still holds this request; false (and no change) when it was already
    // removed.
    bool moveRequest(const plat::URLSessionTask& oldTask, const plat::URLSessionTask& newTask,
                     const std::shared_ptr<Request>& request);
    // The number of entries in requests_, which falls as the completion path removes finished
    // requests.
    std::size_t requestCount() const;

    bool respondsTo(std::string_view selector) const override;

    // These carry no task, so there is no registered request to route them to.
    void didBecomeInvalidWithError(Session&, const std::optional<plat::Error>&) override;
    // The returning override yields the disposition and optional credential as a ChallengeAnswer;
    // the completion-taking form passes its answer on through ChallengeCompletion instead.
    void didReceiveChallenge(Session&, const Challenge&, ChallengeCompletion completion) override;
    // SessionManager::setUp installs an override for this event that runs the manager's background
    // completion handler on the main queue.
    void didFinishEventsForBackgroundURLSession(Session&) override;
    // The answer goes back through completion; the returning override type produces it as an
    // optional URLRequest.
    void willPerformHTTPRedirection(Session&, const TaskPtr&, const plat::HTTPURLResponse&,
                                    plat::URLRequest newRequest, RedirectCompletion completion) override;
    void taskDidReceiveChallenge(Session&, const TaskPtr&, const Challenge&,
                                 ChallengeCompletion completion) override;
    // For a stream upload, SessionManager sets a closure of this kind on the request's task
    // delegate, not on this object.
    void needNewBodyStream(Session&, const TaskPtr&, BodyStreamCompletion completion) override;
    void didSendBodyData(Session&, const TaskPtr&, std::int64_t bytesSent, std::int64_t totalBytesSent,
                         std::int64_t totalBytesExpectedToSend) override;
    void didFinishCollectingMetrics(Session&, const TaskPtr&, const plat::URLSessionTaskMetrics&) override;
    // Entry to the completion path described in the header comment. The platform error arrives
    // here as plat::Error, while the TaskDidComplete override and the private helpers take
    // AnyError.
    void didCompleteWithError(Session&, const TaskPtr&, const std::optional<plat::Error>&) override;
    void didReceiveResponse(Session&, const TaskPtr&, const plat::HTTPURLResponse&,
                            ResponseCompletion completion) override;
    void didBecomeDownloadTask(Session&, const TaskPtr& dataTask, const TaskPtr& downloadTask) override;
    void didReceiveData(Session&, const TaskPtr&, const plat::Data&) override;
    void willCacheResponse(Session&, const TaskPtr&, plat::CachedURLResponse proposed,
                           CacheCompletion completion) override;
    void didFinishDownloadingToURL(Session&, const TaskPtr&, const plat::URL& location) override;
    void didWriteData(Session&, const TaskPtr&, std::int64_t bytesWritten, std::int64_t totalBytesWritten,
                      std::int64_t totalBytesExpectedToWrite) override;
    void didResumeAtOffset(Session&, const TaskPtr&, std::int64_t fileOffset,
                           std::int64_t expectedTotalBytes) override;
    void readClosedForStreamTask(Session&, const TaskPtr&) override;
    void writeClosedForStreamTask(Session&, const TaskPtr&) override;
    void betterRouteDiscoveredForStreamTask(Session&, const TaskPtr&) override;
    void didBecomeInputStream(Session&, const TaskPtr&, std::shared_ptr<plat::InputStream>,
                              std::shared_ptr<plat::OutputStream>) override;

private:
    // Looks the task's identifier up in requests_ and yields the task delegate of the request
    // registered there.
    std::shared_ptr<TaskDelegate> taskDelegateFor(const TaskPtr& task) const;
    // Takes its pointers and error by value so they outlive the caller's frame. The retry and
    // delay parameters match the arguments a RequestRetrier's decision callback receives, as seen
    // in SessionManager::offerFailedRequestToRetrier.
    void handleRetrierDecision(std::shared_ptr<Session> session, TaskPtr task, std::optional<AnyError> error,
                               std::shared_ptr<Request> request, bool retry, double delay);
    void retryTaskAfterDelay(const std::shared_ptr<Session>& session, const TaskPtr& task,
                             const std::optional<AnyError>& error, const std::shared_ptr<Request>& request);
    void finishTask(Session& session, const TaskPtr& task, const std::optional<AnyError>& error);

    // Guards only the override slots; it is mutable so the const getters the macro writes can lock
    // it.
    mutable std::mutex overridesMutex_;
    // Held weakly so that the manager's ownership of this delegate forms no cycle; empty until
    // setSessionManager is called.
    std::weak_ptr<SessionManager> sessionManager_;
    // Guards requests_ separately from the override mutex, so registering or looking up a request
    // never waits on an override getter or setter.
    mutable std::mutex lock_;
    // The registered requests by task identifier, in identifier order. A session's identifiers only grow, so
    // a request is registered at the end, and the list keeps its room from one request to the next where a
    // map would allocate a node for each.
    std::vector<std::pair<std::uint64_t, std::shared_ptr<Request>>> requests_;
};

} // namespace Zavorida
