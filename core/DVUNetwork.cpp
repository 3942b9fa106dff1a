/*
 * Sends gzip-compressed POST uploads and GET downloads, each through its own fetcher object, and
 * reports every outcome back on the caller's queue. DVUNetwork builds the request, creates a
 * DVUNetworkURLSession fetcher and records it in requests_. The fetcher then runs the request on a
 * background session (for uploads, the body is first written to a temp file), on its own
 * foreground session, or on the DVUNetworkSharedSession, which routes delegate callbacks to the
 * fetcher by task. Fetchers are also kept in a process-wide weak map keyed by session ID, so
 * background events can find or rebuild a fetcher and hold the system completion handler until the
 * session reports its events finished. Completion flows from didCompleteWithError through
 * callCompletionHandler on the main queue, then through the front end's closure to the caller's
 * queue, which removes the record.
 */
#include "core/DVUNetwork.hpp"

#include "core/DAVLogger.hpp"
#include "core/DVUGzip.hpp"
#include "core/DVULogger.hpp"
#include "deployment/Deployment.hpp"
#include "platform/dispatch/Backend.hpp"
#include "platform/dispatch/Clock.hpp"
#include "platform/dispatch/OperationQueue.hpp"
#include "platform/foundation/AppHome.hpp"
#include "platform/foundation/Console.hpp"
#include "platform/foundation/DamagedFile.hpp"
#include "platform/foundation/FileManager.hpp"
#include "platform/foundation/NeverDestroyed.hpp"
#include "platform/foundation/UUID.hpp"
#include "platform/net/Reachability.hpp"
#include "platform/net/URL.hpp"
#include "platform/net/URLCredential.hpp"
#include "platform/runtime/Runtime.hpp"
#include "platform/security/SecTrust.hpp"

#include <cmath>
#include <cstdio>
#include <map>

namespace {

constexpr const char* kNetworkService = "[DVUNetwork]";
// Age in seconds, one hour, beyond which files in the temp directory are pruned by
// maybeRemoveTempFilesAtURL.
constexpr double kNetworkTempFileExpiry = 3600;
// Error codes matched against file manager failures (listing, then removal) that mean the item is
// simply absent; matching failures are not logged.
constexpr long kNetworkNoSuchFileReadError = 260;
constexpr long kNetworkNoSuchFileError = 4;

// Formats a message code under the NET prefix for DVULogger calls.
std::string netCode(long code) {
    return DVULoggerMessageCode("NET", code);
}

// Tag used in console lines; an unknown level yields an empty tag rather than failing.
const char* netLevelName(long level) {
    switch (level) {
    case kDVUNetworkLogLevelError:
        return "ERROR";
    case kDVUNetworkLogLevelWarning:
        return "WARNING";
    case kDVUNetworkLogLevelInfo:
        return "INFO";
    case kDVUNetworkLogLevelDebug:
        return "DEBUG";
    default:
        return "";
    }
}

// Codes used in this file are 1 to 5: code 2 and code 5 get their own Context text, and every
// other code (1, 3, 4) shares the request-creation text.
plat::Error netError(long code) {
    const char* context = code == 2   ? "Cannot create network session"
                          : code == 5 ? "Network Error: Empty network response"
                                      : "Failed to create network request";
    return plat::Error(kDVUNetworkErrorDomain, code, plat::Dictionary{{"Context", plat::Value(context)}});
}

// Wraps an error's description as a log context value.
plat::Value netErrorContext(const plat::Error& error) {
    return plat::Value(error.description());
}

// Session ID to fetcher, held weakly, under one lock.
struct NetFetcherMap {
    // Guards fetchers; every read and write of the map below takes this lock.
    std::mutex mutex;
    // Weak entries: the map never keeps a fetcher alive, and a lookup of a freed fetcher yields
    // null rather than a dangling pointer.
    std::map<std::string, std::weak_ptr<DVUNetworkURLSession>> fetchers;
};

// Function-local static, created on first use; the NeverDestroyed wrapper keeps it usable by
// callbacks that run late in shutdown.
NetFetcherMap& netFetcherMap() {
    static plat::NeverDestroyed<NetFetcherMap> map;
    return map.get();
}

// One trust evaluation at a time.
std::mutex& netTrustMonitor() {
    // Shared by all trust-evaluation blocks on the global queue, so at most one evaluate() runs at
    // once.
    static plat::NeverDestroyed<std::mutex> monitor;
    return monitor.get();
}

plat::rt::Class* netFetcherClass() {
    // Registered once, on the first call, because function-local static initialisation is
    // thread-safe; every fetcher from initWithNetworkLoggerDelegate is made with this class.
    static plat::rt::Class* cls = plat::rt::registerClass<DVUNetworkURLSession>("DVUNetworkURLSession");
    return cls;
}

} // namespace

// ---- fetcher ---------------------------------------------------------------------------------------------

DVUNetworkURLSession::DVUNetworkURLSession(plat::rt::Class* cls) : plat::rt::Object(cls) {}

// Each fetcher gets a new session ID of the form prefix-UUID, so two requests never share a
// background session identifier or temp file name. Background mode is off and no shared session is
// set until the caller sets them.
std::shared_ptr<DVUNetworkURLSession> DVUNetworkURLSession::initWithNetworkLoggerDelegate(
    std::weak_ptr<DVUNetworkLoggerDelegate> loggerDelegate) {
    auto fetcher = plat::rt::make<DVUNetworkURLSession>(netFetcherClass());
    fetcher->networkDirectoryURL_ = plat::AppHome::applicationSupport() + "/DVU/Network/DVUNetworkTemporaryDirectory";
    fetcher->sessionID_ = std::string(kDVUNetworkBackgroundSessionPrefix) + "-" + plat::UUID::random().uuidString();
    fetcher->loggerDelegate_ = std::move(loggerDelegate);
    return fetcher;
}

// Logging depends on a live delegate; fetchers rebuilt by fetcherWithSessionIdentifier have an
// empty delegate, so their messages are dropped.
void DVUNetworkURLSession::log(long level, long code, const std::string& message, std::vector<plat::Value> contexts) {
    if (auto delegate = loggerDelegate_.lock()) {
        delegate->DVUNetwork_logWithLevel(level, code, message, contexts);
    }
}

// Tries the background path first: write the body to a file and upload from that file. If any step
// fails, it falls back to a foreground upload from memory. Returns the session ID, or nullopt
// after reporting error 2 through the completion.
std::optional<std::string> DVUNetworkURLSession::sessionIDFromAsyncPOSTRequest(const plat::URLRequest& request,
                                                                              DVUNetworkFetcherCompletion completion) {
    // The path depends only on the session ID, so didCompleteWithError can rebuild it even when
    // this member is empty.
    uploadingFileURL_ = temporaryFilePathWithSessionID(sessionID_);
    // Clears stale files left by earlier requests or launches before adding a new one.
    maybeRemoveTempFilesAtURL(networkDirectoryURL_, kNetworkTempFileExpiry);

    // The fetcher passes itself as the session delegate, so the session's callbacks reach this
    // object.
    auto self = std::static_pointer_cast<DVUNetworkURLSession>(shared_from_this());
    const plat::Data body = request.httpBody().value_or(plat::Data());
    std::shared_ptr<plat::URLSession> session;
    std::shared_ptr<plat::URLSessionTask> task;
    // Short-circuit: the directory is only checked or created when background mode is on.
    if (backgroundNetworkEnabled_ && ensureTemporaryDirectoryExists()) {
        plat::WriteOptions options;
        // Atomic write so a crash never leaves a half-written body for the upload; 0600 keeps the
        // file readable by the owner only.
        options.atomic = true;
        options.permissions = 0600;
        auto written = plat::writeData(uploadingFileURL_, body, options);
        if (!written) {
            log(kDVUNetworkLogLevelError, 901000, "Failed to write request data to file",
                {netErrorContext(written.error())});
        } else {
            excludeFromBackupForURL(uploadingFileURL_);
            auto config = backgroundSessionConfigWithSessionID(sessionID_);
            populateSessionConfig(config, request);
            // Background-session callbacks are delivered on the main operation queue.
            session = plat::URLSession::make(config, self, plat::OperationQueue::main());
            task = session ? session->uploadTask(request, plat::URL::file(uploadingFileURL_)) : nullptr;
        }
    }
    if (!task) {
        // Foreground, or the background set-up failed.
        if (session) {
            // A background session whose upload task could not be made is cancelled, so it does
            // not linger under this fetcher's ID.
            session->invalidateAndCancel();
        }
        session = foregroundSessionForRequest(request);
        // The foreground upload sends the body from memory; any temp file already written is
        // removed at completion or by a later prune.
        task = session ? session->uploadTask(request, body) : nullptr;
    }
    return startTask(session, task, request, std::move(completion));
}

// Downloads need no temp file. With background mode on there is no foreground fallback: if the
// background session fails, startTask reports error 2.
std::optional<std::string> DVUNetworkURLSession::sessionIDFromAsyncGETRequest(const plat::URLRequest& request,
                                                                             DVUNetworkFetcherCompletion completion) {
    std::shared_ptr<plat::URLSession> session;
    if (backgroundNetworkEnabled_) {
        auto config = backgroundSessionConfigWithSessionID(sessionID_);
        populateSessionConfig(config, request);
        session = plat::URLSession::make(config, std::static_pointer_cast<DVUNetworkURLSession>(shared_from_this()),
                                         plat::OperationQueue::main());
    } else {
        session = foregroundSessionForRequest(request);
    }
    auto task = session ? session->downloadTask(request) : nullptr;
    return startTask(session, task, request, std::move(completion));
}

// Prefers the shared session and records that choice in onSharedSession_, which startTask and
// didCompleteWithError read so they never invalidate a session other fetchers use. Otherwise it
// builds a private default session with this fetcher as delegate.
std::shared_ptr<plat::URLSession> DVUNetworkURLSession::foregroundSessionForRequest(const plat::URLRequest& request) {
    if (sharedSession_) {
        onSharedSession_ = true;
        return sharedSession_->sessionForRequest(request);
    }
    onSharedSession_ = false;
    auto config = plat::URLSessionConfiguration::defaultConfiguration();
    populateSessionConfig(config, request);
    return plat::URLSession::make(config, std::static_pointer_cast<DVUNetworkURLSession>(shared_from_this()),
                                  plat::OperationQueue::main());
}

// On failure it cancels only a session this fetcher owns, reports error 2 asynchronously on the
// main queue and returns nullopt. On success it stores the session, request and completion before
// resume, so no callback can arrive before the completion is in place.
std::optional<std::string> DVUNetworkURLSession::startTask(const std::shared_ptr<plat::URLSession>& session,
                                                           const std::shared_ptr<plat::URLSessionTask>& task,
                                                           const plat::URLRequest& request,
                                                           DVUNetworkFetcherCompletion completion) {
    if (!session || !task) {
        // A shared session serves other fetchers' tasks, so it is left running.
        if (session && !onSharedSession_) {
            session->invalidateAndCancel();
        }
        callCompletionHandler(std::move(completion), nullptr, std::nullopt, netError(2));
        return std::nullopt;
    }
    {
        std::lock_guard lock(mutex_);
        URLSession_ = session;
        request_ = request;
        completionHandler_ = std::move(completion);
    }
    auto self = std::static_pointer_cast<DVUNetworkURLSession>(shared_from_this());
    if (onSharedSession_) {
        // Routing is set up before resume; otherwise the shared session would handle this task's
        // early callbacks as unknown, using default challenge handling and refusing redirects.
        sharedSession_->attach(task, self);
    }
    // Registering may displace and finish another fetcher that already holds this ID; see
    // setSessionInFetcherMap.
    setSessionInFetcherMap(self, sessionID_);
    task->resume();
    return sessionID_;
}

// Session-level settings mirror the request. For example, a request with a 60 s timeout gives both
// the per-request and whole-resource limits 60 s, and every header field becomes an additional
// header on the session.
void DVUNetworkURLSession::populateSessionConfig(plat::URLSessionConfiguration& config,
                                                 const plat::URLRequest& request) const {
    plat::Dictionary headers;
    for (const auto& [name, value] : request.allHTTPHeaderFields()) {
        headers.set(name, plat::Value(value));
    }
    config.httpAdditionalHeaders = std::move(headers);
    config.timeoutIntervalForRequest = request.timeoutInterval();
    config.timeoutIntervalForResource = request.timeoutInterval();
    config.requestCachePolicy = request.cachePolicy();
}

// The identifier is the session ID; didCompleteWithError and the fetcher map use it to find the
// owning fetcher again.
plat::URLSessionConfiguration DVUNetworkURLSession::backgroundSessionConfigWithSessionID(
    const std::string& sessionID) const {
    return plat::URLSessionConfiguration::background(sessionID);
}

// For example, a session ID S gives <networkDirectoryURL_>/DVUUpload_temp_S.
std::string DVUNetworkURLSession::temporaryFilePathWithSessionID(const std::string& sessionID) const {
    return networkDirectoryURL_ + "/DVUUpload_temp_" + sessionID;
}

// A successful listing proves the directory exists. Otherwise it logs unexpected errors, creates
// the folder with mode 0700 and excludes it from backup. Returns false only when creation fails,
// which sends the POST down the foreground path.
bool DVUNetworkURLSession::ensureTemporaryDirectoryExists() {
    auto& fm = plat::FileManager::defaultManager();
    auto reachable = fm.contentsOfDirectory(networkDirectoryURL_);
    if (reachable) {
        return true;
    }
    // A missing directory is expected on first use and is created without a warning.
    if (reachable.error().code != kNetworkNoSuchFileReadError) {
        log(kDVUNetworkLogLevelWarning, 901014, "Error while trying to access Network temp folder. Error",
            {netErrorContext(reachable.error())});
    }
    // A file where the folder (or one above it) belongs would send every later upload of every launch the
    // foreground way: it is set aside with one line.
    auto created =
        plat::makeStateFolder(kDAVLoggerCore, networkDirectoryURL_, "making the folder",
                              plat::Dictionary{{plat::NSFilePosixPermissions, plat::Value(int64_t(0700))}});
    if (!created) {
        log(kDVUNetworkLogLevelError, 901015, "Cannot create temporary directory. Error",
            {netErrorContext(created.error())});
        return false;
    }
    // Only a newly created folder is excluded here; the upload file itself is excluded separately
    // after it is written.
    excludeFromBackupForURL(networkDirectoryURL_);
    return true;
}

// An empty path is ignored, and a failure is only logged; the caller goes on regardless.
void DVUNetworkURLSession::excludeFromBackupForURL(const std::string& path) {
    if (path.empty()) {
        return;
    }
    if (!plat::FileManager::defaultManager().setExcludedFromBackup(path, true)) {
        log(kDVUNetworkLogLevelError, 901016, "Cannot exclude temporary folder from iTunes backup");
    }
}

// Removes entries whose creation date is more than expiringTime seconds from now in either
// direction. With now = 10000 and an expiry of 3600, a file created at 6000 (4000 s old) is
// removed and one created at 7000 is kept. Entries whose attributes or creation date cannot be
// read are kept.
void DVUNetworkURLSession::maybeRemoveTempFilesAtURL(const std::string& directory, double expiringTime) {
    auto& fm = plat::FileManager::defaultManager();
    auto names = fm.contentsOfDirectory(directory);
    // A missing directory means there is nothing to prune; other listing failures are only logged
    // at debug level.
    if (!names) {
        if (names.error().code != kNetworkNoSuchFileReadError) {
            log(kDVUNetworkLogLevelDebug, 901012, "Cannot get files from the temporary network folder. Error",
                {netErrorContext(names.error())});
        }
        return;
    }
    // The file manager dates files on the device's clock, as this one reads it.
    const double now = plat::Clock::now();
    for (const auto& name : *names) {
        const std::string path = directory + "/" + name;
        auto attributes = fm.attributesOfItem(path);
        if (!attributes) {
            continue;
        }
        const plat::Value* created = attributes->find(plat::NSFileCreationDate);
        auto date = created ? created->ifDate() : std::nullopt;
        // Because the comparison uses fabs, a file dated more than an hour in the future is
        // removed too.
        if (date && std::fabs(now - date->timeIntervalSince1970()) > expiringTime) {
            removeTempItemAtURL(path);
        }
    }
}

// Removing a file that is already gone is silent, so this can be called for paths that were never
// written, such as the derived path of a GET fetcher.
void DVUNetworkURLSession::removeTempItemAtURL(const std::string& path) {
    auto removed = plat::FileManager::defaultManager().removeItem(path);
    if (!removed && removed.error().code != kNetworkNoSuchFileError) {
        log(kDVUNetworkLogLevelError, 901013, "Failed to remove temporary uploading data file. Error",
            {plat::Value(removed.error().description())});
    }
}

// Any error is logged first. The handler is then posted to the main queue with the session ID
// copied at this moment; a null handler means the call only logs.
void DVUNetworkURLSession::callCompletionHandler(DVUNetworkFetcherCompletion handler,
                                                 std::shared_ptr<const plat::HTTPURLResponse> response,
                                                 std::optional<plat::Data> data, std::optional<plat::Error> error) {
    if (error) {
        log(kDVUNetworkLogLevelError, 901017, "Encounter network error. Code, error",
            {plat::Value(error->code), netErrorContext(*error)});
    }
    if (handler) {
        plat::DispatchQueue::main()->async([handler = std::move(handler), response = std::move(response),
                                            data = std::move(data), sessionID = sessionID_,
                                            error = std::move(error)] { handler(response, data, sessionID, error); });
    }
}

// Declares which delegate callbacks this fetcher answers, including the background-events callback
// that the shared session does not claim.
bool DVUNetworkURLSession::respondsTo(std::string_view selector) const {
    return selector == plat::URLSessionSelector::didCompleteWithError ||
           selector == plat::URLSessionSelector::didFinishDownloadingToURL ||
           selector == plat::URLSessionSelector::didFinishEventsForBackgroundURLSession ||
           selector == plat::URLSessionSelector::taskDidReceiveChallenge ||
           selector == plat::URLSessionSelector::willPerformHTTPRedirection;
}

// The completion is moved out and cleared under the lock, so a repeated completion for this
// fetcher finds an empty handler and only logs.
void DVUNetworkURLSession::didCompleteWithError(plat::URLSession& session, const TaskPtr& task,
                                                const std::optional<plat::Error>& error) {
    DVUNetworkFetcherCompletion handler;
    std::optional<plat::Data> data;
    {
        std::lock_guard lock(mutex_);
        handler = std::move(completionHandler_);
        completionHandler_ = nullptr;
        // Set by didFinishDownloadingToURL; uploads leave it empty, so their completion carries no
        // data.
        data = downloadedData_;
    }
    auto response = task ? task->response() : nullptr;
    // A task that failed reports its error even when a response arrived: a body cut off after the headers is
    // no success.
    std::optional<plat::Error> result = error;
    // A task with neither a response nor an error is reported as error 5 (empty network response).
    if (!response && !result) {
        result = netError(5);
    }
    callCompletionHandler(std::move(handler), response, std::move(data), std::move(result));

    // GET fetchers and rebuilt fetchers have no stored upload path, so the path is derived from
    // the session ID; a missing file is ignored.
    removeTempItemAtURL(uploadingFileURL_.empty() ? temporaryFilePathWithSessionID(sessionID_) : uploadingFileURL_);
    maybeRemoveTempFilesAtURL(networkDirectoryURL_, kNetworkTempFileExpiry);
    // The shared session stays open for other requests. This fetcher's map entry is left in place
    // and lapses once the fetcher is freed.
    if (onSharedSession_) {
        return;
    }
    // The private session is finished. Its map entry is erased only if it still points at this
    // fetcher, so a newer fetcher registered under the same ID keeps its entry.
    session.finishTasksAndInvalidate();
    if (const auto& identifier = session.configuration().identifier()) {
        std::lock_guard lock(netFetcherMap().mutex);
        auto& map = netFetcherMap().fetchers;
        auto it = map.find(*identifier);
        if (it != map.end() && it->second.lock().get() == this) {
            map.erase(it);
        }
    }
}

// The downloaded file is read fully into memory during this callback and kept for
// didCompleteWithError. An empty path or a read failure is logged and stores nullopt, replacing
// any earlier data.
void DVUNetworkURLSession::didFinishDownloadingToURL(plat::URLSession&, const TaskPtr&, const plat::URL& location) {
    const std::string path = location.path();
    std::optional<plat::Data> data;
    if (path.empty()) {
        log(kDVUNetworkLogLevelError, 901001, "Unable to read downloaded data from empty temp path");
    } else if (auto read = plat::readData(path)) {
        data = std::move(*read);
    } else {
        log(kDVUNetworkLogLevelError, 901002, "Cannot read the content of downloaded data",
            {netErrorContext(read.error())});
    }
    std::lock_guard lock(mutex_);
    downloadedData_ = std::move(data);
}

// Runs the system completion handler stored for this session ID, if any; a session without an
// identifier looks up the empty key, for which addSystemCompletionHandler never stores a handler.
void DVUNetworkURLSession::didFinishEventsForBackgroundURLSession(plat::URLSession& session) {
    const std::string identifier = session.configuration().identifier().value_or("");
    log(kDVUNetworkLogLevelDebug, 901003, "Background session finished", {plat::Value(identifier)});
    callSystemCompletionHandler(identifier);
}

// Only server-trust challenges are decided here; every other kind gets default handling. The URL
// is used for log lines only.
void DVUNetworkURLSession::taskDidReceiveChallenge(plat::URLSession&, const TaskPtr& task,
                                                   const plat::URLAuthenticationChallenge& challenge,
                                                   ChallengeCompletion completion) {
    if (challenge.protectionSpace.authenticationMethod != plat::NSURLAuthenticationMethodServerTrust) {
        completion(plat::URLSessionAuthChallengeDisposition::performDefaultHandling, std::nullopt);
        return;
    }
    std::string url;
    if (task && task->originalRequest() && task->originalRequest()->url()) {
        url = task->originalRequest()->url()->absoluteString();
    }
    auto trust = challenge.protectionSpace.serverTrust;
    if (!trust) {
        log(kDVUNetworkLogLevelDebug, 901004, "Received empty server trust for host. Host", {plat::Value(url)});
        completion(plat::URLSessionAuthChallengeDisposition::performDefaultHandling, std::nullopt);
        return;
    }
    plat::URLCredential credential(trust);
    log(kDVUNetworkLogLevelDebug, 901006, "Received SSL challenge for host. Host", {plat::Value(url)});
    auto self = std::static_pointer_cast<DVUNetworkURLSession>(shared_from_this());
    // Evaluation runs off the delegate queue. The block captures self, so the fetcher stays alive
    // until the completion is called; the completion is called exactly once on every branch.
    plat::DispatchQueue::global(plat::QueuePriority::defaultPriority)
        ->async([self, trust, credential, url, completion = std::move(completion)] {
            plat::SecTrustEvaluation evaluation;
            {
                std::lock_guard lock(netTrustMonitor());
                evaluation = trust->evaluate();
            }
            bool accepted = false;
            // An evaluation that cannot run is treated as a rejection.
            if (evaluation.status != plat::errSecSuccess) {
                self->log(kDVUNetworkLogLevelError, 901008, "Cannot evaluate server trust. Error, host",
                          {plat::Value(int64_t(evaluation.status)), plat::Value(url)});
            } else {
                // Accepts only the proceed and unspecified results; any other result, such as a
                // deny, cancels the challenge.
                accepted = evaluation.result == plat::SecTrustResultType::proceed ||
                           evaluation.result == plat::SecTrustResultType::unspecified;
            }
            if (accepted) {
                completion(plat::URLSessionAuthChallengeDisposition::useCredential, credential);
            } else {
                self->log(kDVUNetworkLogLevelDebug, 901007, "Cancelling authentication challenge for host. Host",
                          {plat::Value(url)});
                completion(plat::URLSessionAuthChallengeDisposition::cancelAuthenticationChallenge, std::nullopt);
            }
        });
}

// Responses with status 300, 301, 302 or 307 are not followed: passing nullopt delivers the
// redirect response itself as the result. Any other redirect, such as 303 or 308, goes on to
// newRequest.
void DVUNetworkURLSession::willPerformHTTPRedirection(plat::URLSession&, const TaskPtr&,
                                                      const plat::HTTPURLResponse& response,
                                                      plat::URLRequest newRequest, RedirectCompletion completion) {
    const int status = response.statusCode();
    if (status == 302 || status == 301 || status == 307 || status == 300) {
        completion(std::nullopt);
        return;
    }
    completion(std::move(newRequest));
}

// A null fetcher erases the entry. Otherwise the entry now points at fetcher. A different live
// fetcher that held the ID is logged (only when it is being replaced) and has its private session
// finished.
void DVUNetworkURLSession::setSessionInFetcherMap(const std::shared_ptr<DVUNetworkURLSession>& fetcher,
                                                  const std::string& sessionID) {
    std::shared_ptr<DVUNetworkURLSession> old;
    {
        std::lock_guard lock(netFetcherMap().mutex);
        auto& map = netFetcherMap().fetchers;
        if (auto it = map.find(sessionID); it != map.end()) {
            // Locked while still inside the map lock, so the displaced fetcher cannot be freed
            // before it is handled below.
            old = it->second.lock();
        }
        if (fetcher) {
            map[sessionID] = fetcher;
        } else {
            map.erase(sessionID);
        }
    }
    // Outside the lock: the old fetcher's session and logger may call back into the map.
    if (old && old != fetcher) {
        if (fetcher) {
            // Logged through the displaced fetcher, so the message reaches that fetcher's own
            // logger delegate.
            old->log(kDVUNetworkLogLevelInfo, 901019, plat::format("Discarding session: %@", old->sessionID()));
        }
        std::shared_ptr<plat::URLSession> oldSession;
        // A shared session is never finished here, because other fetchers may still be using it.
        if (!old->onSharedSession_) {
            std::lock_guard lock(old->mutex_);
            oldSession = old->URLSession_.lock();
        }
        if (oldSession) {
            oldSession->finishTasksAndInvalidate();
        }
    }
}

// Returns null both when the ID was never registered and when its fetcher has already been freed.
std::shared_ptr<DVUNetworkURLSession> DVUNetworkURLSession::sessionFromFetcherMapForSessionID(
    const std::string& sessionID) {
    std::lock_guard lock(netFetcherMap().mutex);
    auto& map = netFetcherMap().fetchers;
    auto it = map.find(sessionID);
    return it == map.end() ? nullptr : it->second.lock();
}

// Falls back to building a new fetcher only for IDs carrying the background prefix. The new
// fetcher has no logger delegate, takes the given ID in place of its random one and is registered
// under it. Any other unknown ID yields null.
std::shared_ptr<DVUNetworkURLSession> DVUNetworkURLSession::fetcherWithSessionIdentifier(const std::string& sessionID) {
    if (auto fetcher = sessionFromFetcherMapForSessionID(sessionID)) {
        return fetcher;
    }
    if (sessionID.rfind(kDVUNetworkBackgroundSessionPrefix, 0) != 0) {
        return nullptr;
    }
    auto fetcher = initWithNetworkLoggerDelegate({});
    fetcher->setSessionID(sessionID);
    setSessionInFetcherMap(fetcher, sessionID);
    return fetcher;
}

void DVUNetworkURLSession::handleEventsForBackgroundURLSessionID(const std::string& sessionID,
                                                                 DVUNetworkSystemCompletionHandler completionHandler) {
    // IDs without the background prefix are ignored completely: the handler is neither stored nor
    // called.
    if (sessionID.rfind(kDVUNetworkBackgroundSessionPrefix, 0) != 0) {
        return;
    }
    auto fetcher = fetcherWithSessionIdentifier(sessionID);
    if (!fetcher) {
        DVULoggerWriteError(kNetworkService, false, netCode(900003),
                            "Failed to retrieve background session with ID %@ after app is relaunched.", sessionID);
        return;
    }
    fetcher->addSystemCompletionHandler(std::move(completionHandler), sessionID);
}

// A null handler or an empty ID is rejected with a log line. A second handler for the same ID
// replaces the first, which is then dropped without being called.
void DVUNetworkURLSession::addSystemCompletionHandler(DVUNetworkSystemCompletionHandler handler,
                                                      const std::string& sessionID) {
    if (!handler) {
        log(kDVUNetworkLogLevelError, 901009, "Cannot store nil system completion handler in network");
        return;
    }
    if (sessionID.empty()) {
        log(kDVUNetworkLogLevelError, 901010,
            "Cannot store system completion handler with empty network session identifier");
        return;
    }
    std::lock_guard lock(systemHandlersMutex_);
    if (systemCompletionHandlers_.count(sessionID)) {
        log(kDVUNetworkLogLevelWarning, 901011, "Got multiple system handlers for a single session ID",
            {plat::Value(sessionID)});
    }
    systemCompletionHandlers_[sessionID] = std::move(handler);
}

// The handler is removed under the lock and run on the main queue after the lock is released, so
// each stored handler runs at most once and never while systemHandlersMutex_ is held.
void DVUNetworkURLSession::callSystemCompletionHandler(const std::string& sessionID) {
    DVUNetworkSystemCompletionHandler handler;
    {
        std::lock_guard lock(systemHandlersMutex_);
        auto it = systemCompletionHandlers_.find(sessionID);
        if (it == systemCompletionHandlers_.end()) {
            return;
        }
        handler = std::move(it->second);
        systemCompletionHandlers_.erase(it);
    }
    plat::DispatchQueue::main()->async(std::move(handler));
}

// ---- shared foreground session --------------------------------------------------------------------------

std::shared_ptr<DVUNetworkSharedSession> DVUNetworkSharedSession::make() {
    // Sessions made later get this object as their delegate through weakSelf_, so a shared session
    // built any other way would hand a null delegate to its URL sessions.
    auto shared = std::make_shared<DVUNetworkSharedSession>();
    shared->weakSelf_ = shared;
    return shared;
}

// Reuses the current session while it is valid and was built for the same timeout; otherwise it
// builds a replacement. For example, a session made for 60 s is replaced by a request asking for
// 30 s, and again when the next request asks for 60 s. The cache policy comes only from the
// request that caused the build.
std::shared_ptr<plat::URLSession> DVUNetworkSharedSession::sessionForRequest(const plat::URLRequest& request) {
    const double timeout = request.timeoutInterval();
    std::shared_ptr<plat::URLSession> retired;
    std::shared_ptr<plat::URLSession> current;
    {
        std::lock_guard lock(mutex_);
        if (session_ && (session_->isInvalidated() || sessionTimeout_ != timeout)) {
            retired = std::move(session_);
        }
        if (!session_) {
            auto config = plat::URLSessionConfiguration::defaultConfiguration();
            config.timeoutIntervalForRequest = timeout;
            config.timeoutIntervalForResource = timeout;
            config.requestCachePolicy = request.cachePolicy();
            session_ = plat::URLSession::make(config, weakSelf_.lock(), plat::OperationQueue::main());
            sessionTimeout_ = timeout;
        }
        current = session_;
    }
    // Outside the lock: invalidation may call back into this delegate.
    if (retired) {
        // The retired session finishes the tasks it already has; the fetchers of those tasks stay
        // attached until their completions arrive.
        retired->finishTasksAndInvalidate();
    }
    return current;
}

// Keyed by the raw task pointer, and holds the fetcher strongly until detach, so the fetcher
// outlives its start call.
void DVUNetworkSharedSession::attach(const std::shared_ptr<plat::URLSessionTask>& task,
                                     std::shared_ptr<DVUNetworkURLSession> fetcher) {
    std::lock_guard lock(mutex_);
    fetchers_[task.get()] = std::move(fetcher);
}

void DVUNetworkSharedSession::detach(const plat::URLSessionTask* task) {
    // Declared before the lock guard, so the fetcher is released after mutex_ is unlocked and its
    // destructor never runs under this lock.
    std::shared_ptr<DVUNetworkURLSession> fetcher;
    std::lock_guard lock(mutex_);
    if (auto it = fetchers_.find(task); it != fetchers_.end()) {
        fetcher = std::move(it->second);
        fetchers_.erase(it);
    }
}

// Clears the session, so the next sessionForRequest builds a new one; finishing happens outside
// the lock.
void DVUNetworkSharedSession::invalidate() {
    std::shared_ptr<plat::URLSession> session;
    {
        std::lock_guard lock(mutex_);
        session = std::move(session_);
    }
    if (session) {
        session->finishTasksAndInvalidate();
    }
}

std::shared_ptr<DVUNetworkURLSession> DVUNetworkSharedSession::fetcherFor(const TaskPtr& task) {
    std::lock_guard lock(mutex_);
    auto it = fetchers_.find(task.get());
    return it == fetchers_.end() ? nullptr : it->second;
}

// Claims no background-events callback, because this delegate serves only foreground sessions.
bool DVUNetworkSharedSession::respondsTo(std::string_view selector) const {
    return selector == plat::URLSessionSelector::didCompleteWithError ||
           selector == plat::URLSessionSelector::didFinishDownloadingToURL ||
           selector == plat::URLSessionSelector::taskDidReceiveChallenge ||
           selector == plat::URLSessionSelector::willPerformHTTPRedirection;
}

void DVUNetworkSharedSession::didCompleteWithError(plat::URLSession& session, const TaskPtr& task,
                                                   const std::optional<plat::Error>& error) {
    // The entry is detached before forwarding, so the table does not grow; the local shared
    // pointer keeps the fetcher alive for the call.
    if (auto fetcher = fetcherFor(task)) {
        detach(task.get());
        fetcher->didCompleteWithError(session, task, error);
    }
}

void DVUNetworkSharedSession::didFinishDownloadingToURL(plat::URLSession& session, const TaskPtr& task,
                                                        const plat::URL& location) {
    if (auto fetcher = fetcherFor(task)) {
        fetcher->didFinishDownloadingToURL(session, task, location);
    }
}

void DVUNetworkSharedSession::taskDidReceiveChallenge(plat::URLSession& session, const TaskPtr& task,
                                                      const plat::URLAuthenticationChallenge& challenge,
                                                      ChallengeCompletion completion) {
    // A task with no attached fetcher gets default challenge handling.
    if (auto fetcher = fetcherFor(task)) {
        fetcher->taskDidReceiveChallenge(session, task, challenge, std::move(completion));
        return;
    }
    completion(plat::URLSessionAuthChallengeDisposition::performDefaultHandling, std::nullopt);
}

void DVUNetworkSharedSession::willPerformHTTPRedirection(plat::URLSession& session, const TaskPtr& task,
                                                         const plat::HTTPURLResponse& response,
                                                         plat::URLRequest newRequest, RedirectCompletion completion) {
    if (auto fetcher = fetcherFor(task)) {
        fetcher->willPerformHTTPRedirection(session, task, response, std::move(newRequest), std::move(completion));
        return;
    }
    // A task nobody started here follows no redirect.
    completion(std::nullopt);
}

// ---- front end -------------------------------------------------------------------------------------------

DVUNetwork::DVUNetwork(Private) {}

// Uses the host of the deployment's measurement URL; an unparsable URL or one with no host gives
// an empty host name.
std::shared_ptr<DVUNetwork> DVUNetwork::init() {
    auto host = plat::URL::parse(deployment::kMeasurementURL);
    return initWithReachabilityHost(host ? host->host().value_or("") : std::string());
}

// Returns nullptr when the reachability checker cannot be created or started. The front end is
// passed as the checker's delegate.
std::shared_ptr<DVUNetwork> DVUNetwork::initWithReachabilityHost(const std::string& host) {
    auto network = std::make_shared<DVUNetwork>(Private{});
    network->reachability_ = DVUReachabilityChecker::initWithReachabilityDelegate(network, host);
    if (!network->reachability_ || !network->reachability_->start()) {
        return nullptr;
    }
    // Changes are reported from now on; the state the device is in already is read once, or a front end made
    // while connected would count as offline until the network next changed.
    if (auto probe = plat::Reachability::withName(host)) {
        if (auto flags = probe->flags()) {
            network->reachability_->reachabilityFlagsChanged(*flags);
        }
    }
    return network;
}

// Unfinished shared-session tasks are allowed to finish. The reachability delegate is cleared
// before stopping, so no status change reaches this object while it is being destroyed.
DVUNetwork::~DVUNetwork() {
    if (sharedSession_) {
        sharedSession_->invalidate();
    }
    if (reachability_) {
        reachability_->setReachabilityDelegate(std::weak_ptr<DVUReachabilityDelegate>());
        reachability_->stop();
    }
}

// The timeout and both delegates are read and written under mutex_ because callbacks may arrive on
// other queues.
double DVUNetwork::timeoutInterval() const {
    std::lock_guard lock(mutex_);
    return timeoutInterval_;
}

void DVUNetwork::setTimeoutInterval(double seconds) {
    std::lock_guard lock(mutex_);
    timeoutInterval_ = seconds;
}

void DVUNetwork::setReachabilityDelegate(std::weak_ptr<DVUNetworkReachabilityDelegate> delegate) {
    std::lock_guard lock(mutex_);
    reachabilityDelegate_ = std::move(delegate);
}

std::shared_ptr<DVUNetworkLoggerDelegate> DVUNetwork::currentLoggerDelegate() const {
    std::lock_guard lock(mutex_);
    return loggerDelegate_.lock();
}

// Only logs the refusal; the current delegate is left unchanged.
void DVUNetwork::refuseLoggerDelegate() {
    DVULoggerWriteError(kNetworkService, false, netCode(900002),
                        "Cannot set the network logger delegate: delegate does not conform to the network logger "
                        "protocol.");
}

// The local cache is always bypassed. A timeout of 0 means 60 s: setTimeoutInterval(0) gives 60,
// and 15 gives 15.
plat::URLRequest DVUNetwork::freshRequest(const plat::URL& url) const {
    const double timeout = timeoutInterval();
    return plat::URLRequest(url, plat::URLRequestCachePolicy::reloadIgnoringLocalCacheData,
                            timeout == 0 ? 60 : timeout);
}

// A missing or empty URL reports error 1, and a gzip failure reports error 3, both through
// handleErrorWithCode. An empty payload is sent as an empty body with Content-Length 0.
std::optional<std::string> DVUNetwork::postURL(const std::optional<plat::URL>& url, const plat::Data& payload,
                                               plat::DispatchQueuePtr queue, bool usingBackgroundSession,
                                               DVUNetworkRequestCompletion completionHandler) {
    if (!url || url->absoluteString().empty()) {
        handleErrorWithCode(1, std::move(queue), std::move(completionHandler));
        return std::nullopt;
    }
    plat::URLRequest request = freshRequest(*url);
    plat::Data body;
    if (!payload.empty()) {
        plat::Error error;
        auto zipped = dvu_dataByGzippingData(payload, &error);
        if (!zipped) {
            handleErrorWithCode(3, std::move(queue), std::move(completionHandler));
            return std::nullopt;
        }
        body = std::move(*zipped);
    }
    // The length is that of the compressed body sent on the wire, not of the payload.
    request.setValue(std::to_string(body.size()), "Content-Length");
    request.setHTTPBody(std::move(body));
    request.setHTTPMethod("POST");
    request.setValue("application/x-www-form-urlencoded", "Content-Type");
    request.setValue("gzip", "Content-Encoding");
    return startFetcher(true, *url, request, std::move(queue), usingBackgroundSession, std::move(completionHandler));
}

// Every header value is converted with stringValue, and the resulting set replaces the request's
// header fields.
std::optional<std::string> DVUNetwork::getURL(const std::optional<plat::URL>& url, const plat::Dictionary& headers,
                                              plat::DispatchQueuePtr queue, bool usingBackgroundSession,
                                              DVUNetworkRequestCompletion completionHandler) {
    if (!url || url->absoluteString().empty()) {
        handleErrorWithCode(1, std::move(queue), std::move(completionHandler));
        return std::nullopt;
    }
    plat::URLRequest request = freshRequest(*url);
    request.setHTTPMethod("GET");
    plat::HTTPHeaderFields fields;
    for (const auto& [name, value] : headers) {
        fields.set(name, value.stringValue());
    }
    request.setAllHTTPHeaderFields(fields);
    return startFetcher(false, *url, request, std::move(queue), usingBackgroundSession, std::move(completionHandler));
}

// Each request gets a new fetcher that logs through this front end. The shared session is created
// on the first request, under mutex_, and handed to every later fetcher.
std::optional<std::string> DVUNetwork::startFetcher(bool post, const plat::URL& url, const plat::URLRequest& request,
                                                    plat::DispatchQueuePtr queue, bool usingBackgroundSession,
                                                    DVUNetworkRequestCompletion completionHandler) {
    auto fetcher = DVUNetworkURLSession::initWithNetworkLoggerDelegate(
        std::weak_ptr<DVUNetworkLoggerDelegate>(shared_from_this()));
    fetcher->setBackgroundNetworkEnabled(usingBackgroundSession);
    {
        std::lock_guard lock(mutex_);
        if (!sharedSession_) {
            sharedSession_ = DVUNetworkSharedSession::make();
        }
        fetcher->setSharedSession(sharedSession_);
    }
    std::weak_ptr<DVUNetwork> weakSelf = weak_from_this();
    auto callerQueue = queue ? queue : plat::DispatchQueue::main();
    // The fetcher calls this on the main queue. It hops to the caller's queue (main when none was
    // given), removes the request record and then calls the caller's handler. The front end is
    // checked both before and after the hop.
    DVUNetworkFetcherCompletion done = [weakSelf, callerQueue, completionHandler](
                                           std::shared_ptr<const plat::HTTPURLResponse> response,
                                           std::optional<plat::Data> data, const std::string& sessionID,
                                           std::optional<plat::Error> error) {
        // A front end that is gone has no caller left to tell.
        if (!weakSelf.lock()) {
            return;
        }
        callerQueue->async([weakSelf, completionHandler, response, data, sessionID, error] {
            auto self = weakSelf.lock();
            if (!self) {
                return;
            }
            if (!sessionID.empty()) {
                self->requests_.removeObjectForKey(sessionID);
            }
            if (completionHandler) {
                completionHandler(response, data, error);
            }
        });
    };
    // Recorded before it starts: a request that fails at once completes on the caller's queue, maybe before
    // the start call returns here, and its completion must find the record to remove it. Recorded after,
    // the finished request would stay in the table for good and count as an upload in progress.
    const std::string recordedID = fetcher->sessionID();
    requests_.setObject(plat::Value(plat::rt::ObjectPtr(fetcher)), recordedID);
    auto sessionID = post ? fetcher->sessionIDFromAsyncPOSTRequest(request, std::move(done))
                          : fetcher->sessionIDFromAsyncGETRequest(request, std::move(done));
    // Nullopt means the fetcher already called done with error 2, so the record is removed here
    // and code 4 is only logged, with no handler.
    if (!sessionID) {
        requests_.removeObjectForKey(recordedID);
        // The fetcher has already reported its failure through the completion: one report per request.
        handleErrorWithCode(4, std::move(queue), nullptr);
        return std::nullopt;
    }
    // Logs at debug level with the URL as its single context value.
    DVUNetwork_logWithLevel(kDVUNetworkLogLevelDebug, post ? 900000 : 900001,
                            post ? "Uploading data. Host" : "Downloading data. Host",
                            plat::Value(url.absoluteString()));
    return sessionID;
}

// Logs the failure as a warning. If a handler is given, it is called asynchronously with no
// response, no data and the built error, on the given queue or else on main.
void DVUNetwork::handleErrorWithCode(long code, plat::DispatchQueuePtr queue, DVUNetworkRequestCompletion handler) {
    plat::Error error = netError(code);
    DVUNetwork_logWithLevel(kDVUNetworkLogLevelWarning, 900002, "Failed to create network request. Code, error",
                            std::vector<plat::Value>{plat::Value(int64_t(code)), netErrorContext(error)});
    if (handler) {
        (queue ? queue : plat::DispatchQueue::main())->async([handler, error] { handler(nullptr, std::nullopt, error); });
    }
}

void DVUNetwork::handleEventsForBackgroundURLSessionID(const std::string& sessionID,
                                                       DVUNetworkSystemCompletionHandler completionHandler) {
    DVUNetworkURLSession::handleEventsForBackgroundURLSessionID(sessionID, std::move(completionHandler));
}

void DVUNetwork::reachabilityStatusChanged(DVUReachabilityChecker&, DVUReachabilityStatus status) {
    // Connected means reached over Wi-Fi or cellular; any other status counts as offline. Stored
    // atomically, so readers need no lock.
    networkConnected_.store(status == kDVUReachabilityViaWifi || status == kDVUReachabilityViaCellular);
    std::shared_ptr<DVUNetworkReachabilityDelegate> delegate;
    {
        std::lock_guard lock(mutex_);
        delegate = reachabilityDelegate_.lock();
    }
    // The delegate is read under mutex_ but called outside it.
    if (delegate) {
        delegate->reachabilityDidChange();
    }
}

// A live logger delegate takes every message. Otherwise error, warning and info lines are always
// written, and debug lines only in debug mode. Each line goes both to the console and to
// DVULogger.
void DVUNetwork::DVUNetwork_logWithLevel(long level, long messageCode, const std::optional<std::string>& message,
                                         const std::vector<plat::Value>& contexts) {
    if (auto delegate = currentLoggerDelegate()) {
        delegate->DVUNetwork_logWithLevel(level, messageCode, message, contexts);
        return;
    }
    const bool write = level == kDVUNetworkLogLevelError || level == kDVUNetworkLogLevelWarning ||
                       level == kDVUNetworkLogLevelInfo || (level == kDVUNetworkLogLevelDebug && isDebugModeEnabled());
    if (!write) {
        return;
    }
    // For example, level error with a nil message and no contexts gives
    // "<Razoza/Utilities/Network/ERROR> (Message was nil)".
    std::string text = !message ? "(Message was nil)" : message->empty() ? "(Message was empty)" : *message;
    std::string line = std::string("<Razoza/Utilities/Network/") + netLevelName(level) + "> " + text;
    if (!contexts.empty()) {
        line += ": ";
        for (size_t i = 0; i < contexts.size(); ++i) {
            // Contexts are appended after a colon and joined by commas; a null context prints as
            // "(nil)".
            line += (i ? ", " : "") + (contexts[i].isNull() ? std::string("(nil)") : contexts[i].description());
        }
    }
    plat::NSLog("%@", line);
    DVULoggerWriteMessage(level, kNetworkService, false, netCode(messageCode), "%@", line);
}

// The delegate receives the same single-context overload; without a delegate the context is folded
// into the vector form.
void DVUNetwork::DVUNetwork_logWithLevel(long level, long messageCode, const std::optional<std::string>& message,
                                         const plat::Value& context) {
    if (auto delegate = currentLoggerDelegate()) {
        delegate->DVUNetwork_logWithLevel(level, messageCode, message, context);
        return;
    }
    DVUNetwork_logWithLevel(level, messageCode, message, std::vector<plat::Value>{context});
}

// Without a delegate, this becomes the vector form with no contexts, so no colon is appended.
void DVUNetwork::DVUNetwork_logWithLevel(long level, long messageCode, const std::optional<std::string>& message) {
    if (auto delegate = currentLoggerDelegate()) {
        delegate->DVUNetwork_logWithLevel(level, messageCode, message);
        return;
    }
    DVUNetwork_logWithLevel(level, messageCode, message, std::vector<plat::Value>{});
}
