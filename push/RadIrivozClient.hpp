#pragma once
// The push client's one way to the push service: sends RadIrivozRequests over the platform's URL
// sessions, parses the JSON replies, turns failures into errors of two fixed domains, re-attempts sends
// that got no answer or a server error, refuses requests without an application identifier and, while
// the user's privacy consent is missing, every request that is not a GET.

#include "platform/dispatch/WorkInFlight.hpp"
#include "platform/foundation/Error.hpp"
#include "platform/foundation/NeverDestroyed.hpp"
#include "platform/foundation/Value.hpp"
#include "platform/net/HTTPURLResponse.hpp"
#include "platform/net/URLSession.hpp"
#include "push/RadIrivozRequest.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

inline constexpr const char* kRadIrivozErrorDomain = "RadIrivozError";
// The domain of replies that are not JSON, of missing consent and of a keyed batch that ran out of time.
inline constexpr const char* kRadIrivozGenericErrorDomain = "RadIrivoz Error";

// The parsed reply; none when the reply had no body.
using RIResultSuccessBlock = std::function<void(const std::optional<plat::Value>& reply)>;
using RIFailureBlock = std::function<void(const plat::Error& error)>;
// Keyed like the batch: each request's reply (null when it had no body), or each request's error.
using RIMultipleSuccessBlock = std::function<void(const plat::Dictionary& results)>;
using RIMultipleFailureBlock = std::function<void(const std::map<std::string, plat::Error>& errors)>;
// Every answer of a keyed batch at once: the replies of the keys that succeeded and the errors of the others.
using RIMultipleCompletionBlock =
    std::function<void(const plat::Dictionary& results, const std::map<std::string, plat::Error>& errors)>;

using RadIrivozRequestPtr = std::shared_ptr<RadIrivozRequest>;

// A request waiting for its next send, with the blocks of its first one.
struct ReattemptRequest {
    RadIrivozRequestPtr request;
    RIResultSuccessBlock successBlock;
    RIFailureBlock failureBlock;

    static std::shared_ptr<ReattemptRequest> withRequest(RadIrivozRequestPtr request,
                                                         RIResultSuccessBlock successBlock,
                                                         RIFailureBlock failureBlock);
};

class RadIrivozClient {
public:
    // The seconds between a failed send and its re-attempt; a request is sent at most three times.
    static constexpr double kReattemptDelay = 30.0;
    static constexpr int32_t kMaxReattempts = 2;
    // How long a keyed batch waits for all of its answers.
    static constexpr double kBatchTimeout = 450.0;
    // Replies larger than this are refused: the service's answers are small, and a runaway body must not
    // take the process's memory.
    static constexpr int64_t kMaxReplyBytes = 4 * 1024 * 1024;

    static RadIrivozClient& sharedClient();

    std::shared_ptr<plat::URLSession> sharedSession() const;
    std::shared_ptr<plat::URLSession> noCacheSession() const;
    // Request and resource time-outs both `timeoutSeconds` (120 unless changed below).
    static plat::URLSessionConfiguration configurationWithCachingPolicy(plat::URLRequestCachePolicy policy,
                                                                        double timeoutSeconds);
    // Replaces both sessions with ones of this time-out; the synchronous send waits as long. Requests in flight
    // finish on the old sessions. Start-up sets 120 s through it. The suites that run against a real loopback
    // back end on real threads have no virtual clock to move past two minutes, so they shorten the wait here;
    // and a batch that outlasts its own time limit needs sessions that wait longer than the batch.
    void setRequestTimeout(double seconds);
    double requestTimeout() const;

    // Returns at once. The blocks run on the main queue, except the refusals (consent, application
    // identifier, empty path identifier, a process that is terminating), which run on the calling thread
    // before this returns.
    void executeRequest(RadIrivozRequestPtr request, RIResultSuccessBlock successBlock,
                        RIFailureBlock failureBlock);
    // Blocks the calling thread (never the main thread: the reply is handed over there) until the reply or
    // the time-out, after which the task is cancelled; the blocks run on the calling thread before it
    // returns, unless a re-attempt takes the request over.
    void executeSynchronousRequest(RadIrivozRequestPtr request, RIResultSuccessBlock successBlock,
                                   RIFailureBlock failureBlock);
    // Sends every request at once and reports once, on the main queue: the success block when all of them
    // succeeded, else the failure block with the errors. An empty batch reports nothing. Once the process is
    // terminating, a batch is refused at once: it reports every key failed on the calling thread before this
    // returns.
    void executeSimultaneousRequests(const std::map<std::string, RadIrivozRequestPtr>& requests,
                                     RIMultipleSuccessBlock successBlock, RIMultipleFailureBlock failureBlock);
    // The same batch for a caller that needs the replies of the keys that succeeded also when another key
    // failed; the errors follow the same rules, so a time-out counts every key as timed out.
    void executeSimultaneousRequests(const std::map<std::string, RadIrivozRequestPtr>& requests,
                                     RIMultipleCompletionBlock completion);

    // Whether the service answered the request with this status and so has it, whatever the answer's body:
    // every status from 1 to 499. A server error (500 and above) or no answer at all (0) is not taken, and
    // only such a send is re-attempted. A caller that keeps what it sent until the service has it asks this
    // of the error its send failed with: the code of every error the sends report is the answer's status, or
    // 0 or below for a send that had none (refused before it started, or cut off).
    static bool serviceTook(int64_t status);
    static bool serviceTook(const plat::Error& error);

    bool validRequest(const RadIrivozRequest& request) const;
    void handleMissingAppIdError(const RIFailureBlock& failureBlock, const RadIrivozRequest& request) const;
    bool willReattemptRequest(int32_t statusCode, const RadIrivozRequestPtr& request,
                              const RIResultSuccessBlock& successBlock, const RIFailureBlock& failureBlock,
                              bool asyncRequest);
    void reattemptRequest(const std::shared_ptr<ReattemptRequest>& reattempt);
    void handleJSONNSURLResponse(const std::shared_ptr<const plat::HTTPURLResponse>& response,
                                 const std::optional<plat::Data>& data, const std::optional<plat::Error>& error,
                                 bool isAsync, const RadIrivozRequestPtr& request,
                                 const RIResultSuccessBlock& successBlock, const RIFailureBlock& failureBlock);
    void prettyPrintDebugStatementWithRequest(const RadIrivozRequest& request) const;

    // Whether a request was started and its answer has not come yet, or work of the client is on its way from
    // one step to the next (tools that wait for the app to settle); asks nothing of a client that was never
    // made.
    static bool hasRequestsInFlight();
    // Counts a piece of the client's work in hasRequestsInFlight from here to its outcome: a registration
    // from its ask to its batch, a batch from its last answer to its report, an answer until its blocks
    // returned. Each hop to another queue carries the token; a wait for a timer, the user or a file that
    // cannot be read now drops it (skipping device time is what ends such a wait).
    static plat::WorkInFlight::Token beginWork();
    // The process is ending: every request in flight is cancelled, none starts any more, and answers still on
    // their way are dropped. Runs on the app's will-terminate notification. The rule for sends from then on
    // lives in refusedForTermination, refuseBatchForTermination and deliverBatch: a send that never started
    // fails with terminatingError on the thread that asked, before the ask returns (the main queue runs no
    // more), so its caller keeps what it has not reported; the answer of one that had started is dropped, as
    // whether it reached the service is not known; a batch reports its failure when none of its requests had
    // started, and is dropped otherwise.
    void cancelAllForTermination();
    bool isTerminating() const;
    static bool isTerminatingError(const plat::Error& error);

    static plat::Error privacyConsentErrorWithRequestType(std::string_view className);
    static plat::Error genericTimedOutError();
    static plat::Error terminatingError();

    RadIrivozClient(const RadIrivozClient&) = delete;
    RadIrivozClient& operator=(const RadIrivozClient&) = delete;

private:
    friend class plat::NeverDestroyed<RadIrivozClient>;
    RadIrivozClient();
    // Consent, application identifier and path checks shared by both sends; false when refused (the
    // failure block has run then).
    bool admit(const RadIrivozRequestPtr& request, const RIFailureBlock& failureBlock);
    // Starts the task, counted as in flight until `settle` runs for it; false (task not started) once the
    // process is terminating.
    bool start(const std::shared_ptr<plat::URLSessionTask>& task);
    // start, and when the process is terminating the failure block instead; false then.
    bool startOrFail(const std::shared_ptr<plat::URLSessionTask>& task, const RIFailureBlock& failureBlock);
    // A send refused because the process is terminating: its failure block gets terminatingError at once.
    static void refusedForTermination(const RIFailureBlock& failureBlock);
    // A batch asked for once the process is terminating: every key refused, reported before this returns.
    // False (nothing done) while the process runs.
    bool refuseBatchForTermination(const std::map<std::string, RadIrivozRequestPtr>& requests,
                                   const RIMultipleCompletionBlock& completion);
    // A batch's answers: on the main queue while the process runs; once it is terminating, here when none of
    // its requests had started, else dropped.
    void deliverBatch(const RIMultipleCompletionBlock& completion, plat::Dictionary results,
                      std::map<std::string, plat::Error> errors, plat::WorkInFlight::Token reporting);
    // The task's completion began; false when its answer must be dropped.
    bool settle(uint64_t taskIdentifier);

    mutable std::mutex mutex_;
    double timeout_ = 120.0;
    std::shared_ptr<plat::URLSession> sharedSession_;
    std::shared_ptr<plat::URLSession> noCacheSession_;
    std::map<uint64_t, std::weak_ptr<plat::URLSessionTask>> inFlight_;
    bool terminating_ = false;
};
