/*
 * Declares what a session calls back into, along with the types those callbacks carry: challenge
 * and response dispositions, per-hop and per-task metrics, and the selector strings. A delegate
 * must answer true from respondsTo for a selector before the matching virtual is used, so
 * overriding a method while respondsTo still answers false has no effect. Each method that takes a
 * completion has a base body that calls it at once, inside the call, with a pass-through answer. A
 * subclass can therefore forward to the base for the ordinary outcome.
 */
#pragma once
// The callbacks a URLSession makes on its delegate queue. A delegate overrides the methods it wants and
// answers true from respondsTo() for their selectors (platform spelling); the session calls nothing else
// and applies the platform's default for the rest.

#include "platform/foundation/Error.hpp"
#include "platform/net/HTTPURLResponse.hpp"
#include "platform/net/URLCache.hpp"
#include "platform/net/URLCredential.hpp"
#include "platform/net/URLRequest.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plat {

class URLSession;
class URLSessionTask;
class InputStream;
class OutputStream;

// Values are explicit, so each disposition converts to a fixed int; a value-initialised
// disposition is useCredential (0), not performDefaultHandling.
enum class URLSessionAuthChallengeDisposition : int {
    useCredential = 0,
    performDefaultHandling = 1,
    cancelAuthenticationChallenge = 2,
    rejectProtectionSpace = 3,
};

// Because cancel is 0, a value-initialised response disposition means cancel, not allow.
enum class URLSessionResponseDisposition : int {
    cancel = 0,
    allow = 1,
    becomeDownload = 2,
    becomeStream = 3
};

// One request/response exchange of a task (each redirect hop is one).
struct URLSessionTaskTransactionMetrics {
    // An optional request and a shared response pointer, so either may be absent for a hop.
    std::optional<URLRequest> request;
    std::shared_ptr<const HTTPURLResponse> response;
    double fetchStartDate = 0; // seconds since 1970
    double domainLookupDuration = 0;
    double connectDuration = 0;
    double secureConnectionDuration = 0;
    double requestToResponseDuration = 0;
    double responseEndDate = 0;
    std::string networkProtocolName; // "http/1.1", "h2"
    bool reusedConnection = false;
    std::string remoteAddress;
    long remotePort = 0;
};

// The session makes a finished task's metrics once, shared, and no longer changes them: a delegate that keeps
// the object it is handed may share it (weak_from_this().lock()) instead of copying it.
struct URLSessionTaskMetrics : std::enable_shared_from_this<URLSessionTaskMetrics> {
    // One entry per exchange, counting the first request and each redirect hop, so two redirects
    // give three entries.
    std::vector<URLSessionTaskTransactionMetrics> transactionMetrics;
    double taskIntervalStart = 0; // seconds since 1970
    double taskIntervalDuration = 0;
    int64_t redirectCount = 0;
};

// Selectors a delegate may answer true for in respondsTo().
namespace URLSessionSelector {
// respondsTo is handed one of these exact strings, so a delegate should compare against these
// constants rather than retyped text; one slipped character would silently turn the callback off.
inline constexpr std::string_view didBecomeInvalidWithError = "URLSession:didBecomeInvalidWithError:";
inline constexpr std::string_view didReceiveChallenge = "URLSession:didReceiveChallenge:completionHandler:";
inline constexpr std::string_view didFinishEventsForBackgroundURLSession =
    "URLSessionDidFinishEventsForBackgroundURLSession:";
inline constexpr std::string_view willPerformHTTPRedirection =
    "URLSession:task:willPerformHTTPRedirection:newRequest:completionHandler:";
inline constexpr std::string_view taskDidReceiveChallenge =
    "URLSession:task:didReceiveChallenge:completionHandler:";
inline constexpr std::string_view needNewBodyStream = "URLSession:task:needNewBodyStream:";
inline constexpr std::string_view didSendBodyData =
    "URLSession:task:didSendBodyData:totalBytesSent:totalBytesExpectedToSend:";
inline constexpr std::string_view didFinishCollectingMetrics = "URLSession:task:didFinishCollectingMetrics:";
inline constexpr std::string_view didCompleteWithError = "URLSession:task:didCompleteWithError:";
inline constexpr std::string_view didReceiveResponse =
    "URLSession:dataTask:didReceiveResponse:completionHandler:";
inline constexpr std::string_view didBecomeDownloadTask = "URLSession:dataTask:didBecomeDownloadTask:";
inline constexpr std::string_view didBecomeStreamTask = "URLSession:dataTask:didBecomeStreamTask:";
inline constexpr std::string_view didReceiveData = "URLSession:dataTask:didReceiveData:";
inline constexpr std::string_view willCacheResponse =
    "URLSession:dataTask:willCacheResponse:completionHandler:";
inline constexpr std::string_view didFinishDownloadingToURL =
    "URLSession:downloadTask:didFinishDownloadingToURL:";
inline constexpr std::string_view didWriteData =
    "URLSession:downloadTask:didWriteData:totalBytesWritten:totalBytesExpectedToWrite:";
inline constexpr std::string_view didResumeAtOffset =
    "URLSession:downloadTask:didResumeAtOffset:expectedTotalBytes:";
inline constexpr std::string_view readClosedForStreamTask = "URLSession:readClosedForStreamTask:";
inline constexpr std::string_view writeClosedForStreamTask = "URLSession:writeClosedForStreamTask:";
inline constexpr std::string_view betterRouteDiscoveredForStreamTask =
    "URLSession:betterRouteDiscoveredForStreamTask:";
inline constexpr std::string_view didBecomeInputStream =
    "URLSession:streamTask:didBecomeInputStream:outputStream:";
} // namespace URLSessionSelector

// The session holds its delegate strongly until invalidation, so a delegate that keeps a
// shared_ptr to its session forms a cycle that lasts until then.
class URLSessionDelegate {
public:
    using TaskPtr = std::shared_ptr<URLSessionTask>;
    using ChallengeCompletion =
        std::function<void(URLSessionAuthChallengeDisposition, std::optional<URLCredential>)>;
    using RedirectCompletion = std::function<void(std::optional<URLRequest>)>;
    using BodyStreamCompletion = std::function<void(std::shared_ptr<InputStream>)>;
    using ResponseCompletion = std::function<void(URLSessionResponseDisposition)>;
    using CacheCompletion = std::function<void(std::optional<CachedURLResponse>)>;

    virtual ~URLSessionDelegate() = default;
    // False for every selector by default, so a bare delegate gets no callback and the session
    // applies its own handling throughout.
    virtual bool respondsTo(std::string_view selector) const {
        (void)selector;
        return false;
    }

    // Session.
    virtual void didBecomeInvalidWithError(URLSession&, const std::optional<Error>&) {}
    // A server-trust challenge asked inside the transfer may have the session's I/O thread waiting
    // on this answer (see URLSession::deliverAwaited), so every transfer of the session is held
    // until completion runs.
    virtual void didReceiveChallenge(URLSession&, const URLAuthenticationChallenge&,
                                     ChallengeCompletion completion) {
        completion(URLSessionAuthChallengeDisposition::performDefaultHandling, std::nullopt);
    }
    virtual void didFinishEventsForBackgroundURLSession(URLSession&) {}

    // Task.
    virtual void willPerformHTTPRedirection(URLSession&, const TaskPtr&, const HTTPURLResponse&,
                                            URLRequest newRequest, RedirectCompletion completion) {
        // Passing newRequest back follows the redirect unchanged; since it arrives by value, an
        // override can edit it first or answer std::nullopt to offer no request.
        completion(std::move(newRequest));
    }
    virtual void taskDidReceiveChallenge(URLSession&, const TaskPtr&, const URLAuthenticationChallenge&,
                                         ChallengeCompletion completion) {
        completion(URLSessionAuthChallengeDisposition::performDefaultHandling, std::nullopt);
    }
    virtual void needNewBodyStream(URLSession&, const TaskPtr&, BodyStreamCompletion completion) {
        // A null stream gives the task no body, so a task from uploadTaskWithStreamedRequest gets
        // its body only from an override here.
        completion(nullptr);
    }
    virtual void didSendBodyData(URLSession&, const TaskPtr&, int64_t bytesSent, int64_t totalBytesSent,
                                 int64_t totalBytesExpectedToSend) {
        (void)bytesSent, (void)totalBytesSent, (void)totalBytesExpectedToSend;
    }
    virtual void didFinishCollectingMetrics(URLSession&, const TaskPtr&, const URLSessionTaskMetrics&) {}
    virtual void didCompleteWithError(URLSession&, const TaskPtr&, const std::optional<Error>&) {}

    // Data.
    virtual void didReceiveResponse(URLSession&, const TaskPtr&, const HTTPURLResponse&,
                                    ResponseCompletion completion) {
        // Allow lets the task go on as a data task; cancel, becomeDownload and becomeStream come
        // only from overrides.
        completion(URLSessionResponseDisposition::allow);
    }
    virtual void didBecomeDownloadTask(URLSession&, const TaskPtr& dataTask, const TaskPtr& downloadTask) {
        (void)dataTask, (void)downloadTask;
    }
    virtual void didBecomeStreamTask(URLSession&, const TaskPtr& dataTask, const TaskPtr& streamTask) {
        (void)dataTask, (void)streamTask;
    }
    virtual void didReceiveData(URLSession&, const TaskPtr&, const Data&) {}
    // Asked before a response goes into the session's cache: the answer is stored, none stores nothing.
    virtual void willCacheResponse(URLSession&, const TaskPtr&, CachedURLResponse proposed,
                                   CacheCompletion completion) {
        // Handing proposed back stores it unchanged; taken by value, it can be edited first, or an
        // override can answer std::nullopt to store nothing.
        completion(std::move(proposed));
    }

    // Download.
    virtual void didFinishDownloadingToURL(URLSession&, const TaskPtr&, const URL& location) {
        (void)location;
    }
    virtual void didWriteData(URLSession&, const TaskPtr&, int64_t bytesWritten, int64_t totalBytesWritten,
                              int64_t totalBytesExpectedToWrite) {
        (void)bytesWritten, (void)totalBytesWritten, (void)totalBytesExpectedToWrite;
    }
    virtual void didResumeAtOffset(URLSession&, const TaskPtr&, int64_t fileOffset,
                                   int64_t expectedTotalBytes) {
        (void)fileOffset, (void)expectedTotalBytes;
    }

    // Stream.
    virtual void readClosedForStreamTask(URLSession&, const TaskPtr&) {}
    virtual void writeClosedForStreamTask(URLSession&, const TaskPtr&) {}
    virtual void betterRouteDiscoveredForStreamTask(URLSession&, const TaskPtr&) {}
    virtual void didBecomeInputStream(URLSession&, const TaskPtr&, std::shared_ptr<InputStream>,
                                      std::shared_ptr<OutputStream>) {}
};

} // namespace plat
