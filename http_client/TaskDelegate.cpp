/*
 * Implements the per-task delegates that receive the URL session's task events. Most events go to
 * a user-set override closure when one is set, and that closure replaces the built-in handling.
 * Otherwise the event records the task's first error, first-response time, body bytes, progress,
 * metrics or downloaded file. Mutable state sits behind stateMutex_ and the task pointer behind
 * its own taskLock_; closures and progress objects are copied out under the lock and called only
 * after it is released. Completion, or releaseQueue() for a request with no task, stamps the
 * request's end time and then unsuspends the serial queue on which response handlers wait.
 */
#include "http_client/TaskDelegate.hpp"

#include "http_client/Request.hpp"
#include "http_client/ServerTrustPolicy.hpp"
#include "platform/dispatch/Clock.hpp"
#include "platform/foundation/Date.hpp"
#include "platform/foundation/FileManager.hpp"
#include "platform/net/URLSession.hpp"

namespace Zavorida {

namespace {

// The platform's "length unknown" for transfer sizes.
constexpr std::int64_t kTransferSizeUnknown = -1;

// Posts the progress to the handler's queue, so the closure runs there and never on the calling
// thread.
void report(const std::optional<ProgressHandler>& handler, ProgressPtr progress) {
    // An absent handler, an empty closure or a null queue makes the report a no-op rather than a
    // call through an empty function or null pointer.
    if (!handler || !handler->closure || !handler->queue) {
        return;
    }
    // The closure and the shared progress pointer are captured by value, so the post does not
    // depend on the handler object outliving this call.
    handler->queue->async(
        [closure = handler->closure, progress = std::move(progress)] { closure(progress); });
}

} // namespace

double absoluteTimeNow() {
    // The platform clock's reading shifted by the reference-date offset, so every recorded time
    // shares the epoch named in the header.
    return plat::Clock::now() - plat::Date::kReferenceDateOffset;
}

double Progress::fractionCompleted() const {
    const auto total = totalUnitCount();
    // Dividing only when total is positive covers both the unknown total (-1) and zero: 250 of
    // 1000 gives 0.25, while 250 of -1 gives 0.
    return total > 0 ? static_cast<double>(completedUnitCount()) / static_cast<double>(total) : 0.0;
}

// MARK: TaskDelegate

// The queue is made serial from the start: narrowing a new queue afterwards looks through its (empty) line
// for work to launch, once for every request.
TaskDelegate::TaskDelegate(TaskPtr task)
    : queue_(std::make_shared<plat::OperationQueue>(std::string(), nullptr, 1)), task_(std::move(task)) {
    // Suspended until the task completes (or releaseQueue), so the response handlers queued on it
    // wait for the result.
    queue_->setSuspended(true);
    queue_->setQualityOfService(plat::QoS::utility);
}

void TaskDelegate::setEndTimeRequest(std::weak_ptr<Request> request) {
    std::lock_guard lock(stateMutex_);
    endTimeRequest_ = std::move(request);
}

// Once: the queue is let run once. Weak: a request that is never resumed must not keep itself alive through
// its own task delegate.
void TaskDelegate::stampEndTime() {
    // Taken out under the lock but locked and used after it is released, so setEndTime never runs
    // with the state mutex held.
    std::weak_ptr<Request> request;
    {
        std::lock_guard lock(stateMutex_);
        // The exchange leaves an empty weak pointer behind, so a second stamp (completion after
        // releaseQueue, or a repeated completion) finds nothing and keeps the first end time.
        request = std::exchange(endTimeRequest_, {});
    }
    // A request already destroyed simply gets no end time.
    if (const auto owner = request.lock()) {
        owner->setEndTime(absoluteTimeNow());
    }
}

void TaskDelegate::releaseQueue() {
    // The stamp comes before unsuspending so the first operation to start already sees the end
    // time.
    stampEndTime();
    queue_->setSuspended(false);
}

std::optional<AnyError> TaskDelegate::error() const {
    std::lock_guard lock(stateMutex_);
    return error_;
}

void TaskDelegate::setError(std::optional<AnyError> error) {
    std::lock_guard lock(stateMutex_);
    error_ = std::move(error);
}

std::optional<double> TaskDelegate::initialResponseTime() const {
    std::lock_guard lock(stateMutex_);
    return initialResponseTime_;
}

void TaskDelegate::setInitialResponseTime(std::optional<double> time) {
    std::lock_guard lock(stateMutex_);
    initialResponseTime_ = time;
}

void TaskDelegate::markFirstResponse() {
    std::lock_guard lock(stateMutex_);
    if (!initialResponseTime_) {
        initialResponseTime_ = absoluteTimeNow();
    }
}

std::optional<plat::URLCredential> TaskDelegate::credential() const {
    std::lock_guard lock(stateMutex_);
    return credential_;
}

void TaskDelegate::setCredential(std::optional<plat::URLCredential> credential) {
    std::lock_guard lock(stateMutex_);
    credential_ = std::move(credential);
}

std::any TaskDelegate::metrics() const {
    std::lock_guard lock(stateMutex_);
    if (taskMetrics_) {
        // The shared task-metrics pointer is returned boxed in the std::any; with neither kind
        // stored the result is the empty any.
        return taskMetrics_;
    }
    return metrics_;
}

void TaskDelegate::setMetrics(std::any metrics) {
    std::lock_guard lock(stateMutex_);
    // Each setter clears the other field, so at most one kind of metrics is stored and metrics()
    // returns the latest one set.
    taskMetrics_.reset();
    metrics_ = std::move(metrics);
}

void TaskDelegate::setTaskMetrics(std::shared_ptr<const plat::URLSessionTaskMetrics> metrics) {
    std::lock_guard lock(stateMutex_);
    metrics_.reset();
    taskMetrics_ = std::move(metrics);
}

void TaskDelegate::attachMetricsTo(Response& record) const {
    std::unique_lock lock(stateMutex_);
    // The pointer is copied under the lock and the lock dropped before calling into the record, so
    // Response code never runs while stateMutex_ is held.
    if (auto metrics = taskMetrics_) {
        lock.unlock();
        record.attachTaskMetrics(std::move(metrics));
        return;
    }
    // The any is copied before unlocking, because metrics_ may be replaced once the lock is gone.
    std::any object = metrics_;
    lock.unlock();
    record.attachMetrics(std::move(object));
}

TaskDelegate::TaskPtr TaskDelegate::task() const {
    std::lock_guard lock(taskLock_);
    return task_;
}

void TaskDelegate::setTask(TaskPtr task) {
    // Declared before the lock so the old task is released only after taskLock_ is unlocked.
    TaskPtr previous;
    std::lock_guard lock(taskLock_);
    previous = std::exchange(task_, std::move(task));
    // Virtual, so a retry also clears the subclass's body, progress and resume data under the task
    // lock.
    reset();
}

void TaskDelegate::reset() {
    std::lock_guard lock(stateMutex_);
    error_.reset();
    initialResponseTime_.reset();
}

// Expands into a getter that copies the closure out under stateMutex_ and a setter that moves one
// in; callers invoke the copy without holding the lock.
#define ZAVORIDA_CLOSURE_ACCESSORS(Class, Type, getter, setter, field)                                       \
    Class::Type Class::getter() const {                                                                      \
        std::lock_guard lock(stateMutex_);                                                                   \
        return field;                                                                                        \
    }                                                                                                        \
    void Class::setter(Type closure) {                                                                       \
        std::lock_guard lock(stateMutex_);                                                                   \
        field = std::move(closure);                                                                          \
    }

// The last expansion targets DownloadTaskDelegate, which reaches the base class's protected
// stateMutex_.
ZAVORIDA_CLOSURE_ACCESSORS(TaskDelegate, WillPerformHTTPRedirection, taskWillPerformHTTPRedirection,
                           setTaskWillPerformHTTPRedirection, willPerformHTTPRedirection_)
ZAVORIDA_CLOSURE_ACCESSORS(TaskDelegate, DidReceiveChallenge, taskDidReceiveChallenge,
                           setTaskDidReceiveChallenge, didReceiveChallenge_)
ZAVORIDA_CLOSURE_ACCESSORS(TaskDelegate, NeedNewBodyStream, taskNeedNewBodyStream, setTaskNeedNewBodyStream,
                           needNewBodyStream_)
ZAVORIDA_CLOSURE_ACCESSORS(TaskDelegate, DidCompleteWithError, taskDidCompleteWithError,
                           setTaskDidCompleteWithError, didCompleteWithError_)
ZAVORIDA_CLOSURE_ACCESSORS(DownloadTaskDelegate, DidResumeAtOffset, downloadTaskDidResumeAtOffset,
                           setDownloadTaskDidResumeAtOffset, didResumeAtOffset_)

void TaskDelegate::willPerformHTTPRedirection(
    plat::URLSession& session, const TaskPtr& task, const plat::HTTPURLResponse& response,
    plat::URLRequest newRequest, const plat::URLSessionDelegate::RedirectCompletion& completion) {
    // Without an override the redirect is followed unchanged; with one, whatever it returns,
    // including an empty optional, is passed on as is.
    std::optional<plat::URLRequest> redirect = std::move(newRequest);
    if (const auto override = taskWillPerformHTTPRedirection()) {
        redirect = override(session, task, response, *redirect);
    }
    if (completion) {
        completion(std::move(redirect));
    }
}

void TaskDelegate::didReceiveChallenge(plat::URLSession& session, const TaskPtr& task,
                                       const plat::URLAuthenticationChallenge& challenge,
                                       const plat::URLSessionDelegate::ChallengeCompletion& completion) {
    using Disposition = plat::URLSessionAuthChallengeDisposition;
    // The answer when no branch below picks another, such as a server-trust challenge for a host
    // with no policy.
    DidReceiveChallengeResult answer{Disposition::performDefaultHandling, std::nullopt};
    const auto& space = challenge.protectionSpace;
    // A set override decides every challenge alone; none of the branches below runs.
    if (const auto override = taskDidReceiveChallenge()) {
        answer = override(session, task, challenge);
    } else if (space.authenticationMethod == plat::NSURLAuthenticationMethodServerTrust) {
        // Server trust is settled only by the session's policy manager and never falls through to
        // the credential branches below.
        const auto manager = ServerTrustPolicyManager::forSession(session);
        const auto policy = manager ? manager->policyForHost(space.host) : std::nullopt;
        // With a policy and a trust object, a passing evaluation answers with a credential built
        // from that trust and a failing one cancels the challenge.
        if (policy && space.serverTrust) {
            answer =
                policy->evaluateTrust(space.serverTrust, space.host)
                    ? DidReceiveChallengeResult{Disposition::useCredential,
                                                plat::URLCredential(space.serverTrust)}
                    : DidReceiveChallengeResult{Disposition::cancelAuthenticationChallenge, std::nullopt};
        }
    } else if (challenge.previousFailureCount > 0) {
        answer = {Disposition::rejectProtectionSpace, std::nullopt};
    } else if (auto stored = credential()) {
        answer = {Disposition::useCredential, std::move(stored)};
    } else if (const auto& storage = session.configuration().urlCredentialStorage) {
        // Without a default credential in the storage, the answer stays default handling.
        if (auto found = storage->defaultCredential(space)) {
            answer = {Disposition::useCredential, std::move(found)};
        }
    }
    if (completion) {
        completion(answer.first, std::move(answer.second));
    }
}

void TaskDelegate::needNewBodyStream(plat::URLSession& session, const TaskPtr& task,
                                     const plat::URLSessionDelegate::BodyStreamCompletion& completion) {
    // Stays null when no override is set, so the completion then receives a null stream.
    std::shared_ptr<plat::InputStream> stream;
    if (const auto override = taskNeedNewBodyStream()) {
        stream = override(session, task);
    }
    if (completion) {
        completion(std::move(stream));
    }
}

void TaskDelegate::didCompleteWithError(plat::URLSession& session, const TaskPtr& task,
                                        const std::optional<plat::Error>& error) {
    // A set override alone handles completion: no error is recorded, no end time is stamped and
    // the queue is not unsuspended here.
    if (const auto override = taskDidCompleteWithError()) {
        override(session, task, error);
        return;
    }
    if (error) {
        {
            std::lock_guard lock(stateMutex_);
            // The first error wins, so one stored earlier (for example a failed move of the
            // downloaded file) is not replaced by the session's error.
            if (!error_) {
                error_ = AnyError(*error);
            }
        }
        // Lets a subclass keep more of the error; the download delegate keeps its resume data.
        recordCompletionError(*error);
    }
    stampEndTime();
    // The end-time stamp and the response handlers run on this queue's own threads, whichever thread
    // delivered the completion: never on a thread of the session's transport, where a slow serializer
    // would hold up the session's transfers, and never on the session's delegate queue, where it would hold
    // up every other request's events.
    queue_->setSuspended(false);
}

// MARK: DataTaskDelegate

DataTaskDelegate::DataTaskDelegate(TaskPtr task) : TaskDelegate(std::move(task)) {}

std::optional<plat::Data> DataTaskDelegate::data() const {
    std::lock_guard lock(stateMutex_);
    // A stream took the chunks and they were never kept, so there is no body to return.
    if (dataStream_) {
        return std::nullopt;
    }
    return mutableData_;
}

ProgressPtr DataTaskDelegate::progress() const {
    std::lock_guard lock(stateMutex_);
    return madeProgress();
}

const ProgressPtr& DataTaskDelegate::madeProgress() const {
    // Made lazily from the running totals, so a Progress created mid-transfer starts with the
    // bytes already counted; the caller must hold stateMutex_.
    if (!progress_) {
        progress_ = std::make_shared<Progress>(progressTotal_);
        progress_->setCompletedUnitCount(totalBytesReceived_);
    }
    return progress_;
}

std::optional<ProgressHandler> DataTaskDelegate::progressHandler() const {
    std::lock_guard lock(stateMutex_);
    return progressHandler_;
}

void DataTaskDelegate::setProgressHandler(std::optional<ProgressHandler> handler) {
    std::lock_guard lock(stateMutex_);
    progressHandler_ = std::move(handler);
}

std::function<void(const plat::Data&)> DataTaskDelegate::dataStream() const {
    std::lock_guard lock(stateMutex_);
    return dataStream_;
}

void DataTaskDelegate::setDataStream(std::function<void(const plat::Data&)> stream) {
    std::lock_guard lock(stateMutex_);
    dataStream_ = std::move(stream);
}

std::int64_t DataTaskDelegate::totalBytesReceived() const {
    std::lock_guard lock(stateMutex_);
    return totalBytesReceived_;
}

std::optional<std::int64_t> DataTaskDelegate::expectedContentLength() const {
    std::lock_guard lock(stateMutex_);
    return expectedContentLength_;
}

void DataTaskDelegate::setDataTaskDidReceiveResponse(DidReceiveResponse closure) {
    std::lock_guard lock(stateMutex_);
    didReceiveResponse_ = std::move(closure);
}

void DataTaskDelegate::setDataTaskDidBecomeDownloadTask(DidBecomeDownloadTask closure) {
    std::lock_guard lock(stateMutex_);
    didBecomeDownloadTask_ = std::move(closure);
}

void DataTaskDelegate::setDataTaskDidReceiveData(DidReceiveData closure) {
    std::lock_guard lock(stateMutex_);
    didReceiveData_ = std::move(closure);
}

void DataTaskDelegate::reset() {
    // The base reset takes and releases stateMutex_ itself, so the lock here is taken only after
    // it returns.
    TaskDelegate::reset();
    std::lock_guard lock(stateMutex_);
    // Dropping the progress means the next one is rebuilt from zero; closures, the data stream and
    // the progress handler are kept across a retry.
    progress_.reset();
    progressTotal_ = 0;
    totalBytesReceived_ = 0;
    mutableData_.clear();
    expectedContentLength_.reset();
}

void DataTaskDelegate::didReceiveResponse(plat::URLSession& session, const TaskPtr& task,
                                          const plat::HTTPURLResponse& response,
                                          const plat::URLSessionDelegate::ResponseCompletion& completion) {
    DidReceiveResponse override;
    {
        std::lock_guard lock(stateMutex_);
        // Recorded whether or not an override is set.
        expectedContentLength_ = response.expectedContentLength();
        override = didReceiveResponse_;
    }
    const auto disposition =
        override ? override(session, task, response) : plat::URLSessionResponseDisposition::allow;
    if (completion) {
        completion(disposition);
    }
}

void DataTaskDelegate::didBecomeDownloadTask(plat::URLSession& session, const TaskPtr& dataTask,
                                             const TaskPtr& downloadTask) {
    DidBecomeDownloadTask override;
    {
        std::lock_guard lock(stateMutex_);
        override = didBecomeDownloadTask_;
    }
    if (override) {
        override(session, dataTask, downloadTask);
    }
}

DataTaskDelegate::WillCacheResponse DataTaskDelegate::dataTaskWillCacheResponse() const {
    std::lock_guard lock(stateMutex_);
    return willCacheResponse_;
}

void DataTaskDelegate::setDataTaskWillCacheResponse(WillCacheResponse closure) {
    // Declared before the lock so the replaced closure, and anything it captured, is destroyed
    // after the lock is released.
    WillCacheResponse previous;
    std::lock_guard lock(stateMutex_);
    previous = std::exchange(willCacheResponse_, std::move(closure));
}

void DataTaskDelegate::willCacheResponse(plat::URLSession& session, const TaskPtr& task,
                                         plat::CachedURLResponse proposed,
                                         const plat::URLSessionDelegate::CacheCompletion& completion) {
    const auto override = dataTaskWillCacheResponse();
    if (override) {
        // The override's result is passed on as is, so an empty optional reaches the completion in
        // place of the proposed response.
        completion(override(session, task, proposed));
        return;
    }
    // Without an override the proposed response is cached unchanged.
    completion(std::move(proposed));
}

void DataTaskDelegate::didReceiveData(plat::URLSession& session, const TaskPtr& task,
                                      const plat::Data& data) {
    // Any received chunk counts as the first response, whichever branch handles it below.
    markFirstResponse();
    DidReceiveData override;
    std::function<void(const plat::Data&)> stream;
    {
        std::lock_guard lock(stateMutex_);
        override = didReceiveData_;
        stream = dataStream_;
    }
    // A set override takes the chunk alone: nothing is buffered, counted or reported as progress.
    if (override) {
        override(session, task, data);
        return;
    }
    if (stream) {
        // The stream is called outside the lock, so it may call back into this delegate.
        stream(data);
    }
    const auto response = task ? task->response() : nullptr;
    // Read from the task's response on each chunk; without a task or response it is -1, which
    // fractionCompleted treats as unknown.
    const std::int64_t expected = response ? response->expectedContentLength() : kTransferSizeUnknown;
    ProgressPtr progress;
    std::optional<ProgressHandler> handler;
    {
        std::lock_guard lock(stateMutex_);
        if (!stream) {
            // Bytes are buffered only when no stream took them; the count below grows either way.
            mutableData_.insert(mutableData_.end(), data.begin(), data.end());
        }
        totalBytesReceived_ += static_cast<std::int64_t>(data.size());
        // Kept even when no Progress exists yet, so a later lazy one starts with the right total.
        progressTotal_ = expected;
        handler = progressHandler_;
        // A Progress is updated only if one already exists or a handler needs one: chunks of 400
        // and 600 with 1000 expected end at 1000 of 1000, a fraction of 1.
        if (progress_ || handler) {
            progress = madeProgress();
            progress->setTotalUnitCount(expected);
            progress->setCompletedUnitCount(totalBytesReceived_);
        }
    }
    report(handler, progress);
}

// MARK: UploadTaskDelegate

ProgressPtr UploadTaskDelegate::uploadProgress() const {
    std::lock_guard lock(stateMutex_);
    return uploadProgress_;
}

std::optional<ProgressHandler> UploadTaskDelegate::uploadProgressHandler() const {
    std::lock_guard lock(stateMutex_);
    return uploadProgressHandler_;
}

void UploadTaskDelegate::setUploadProgressHandler(std::optional<ProgressHandler> handler) {
    std::lock_guard lock(stateMutex_);
    uploadProgressHandler_ = std::move(handler);
}

void UploadTaskDelegate::setTaskDidSendBodyData(DidSendBodyData closure) {
    std::lock_guard lock(stateMutex_);
    didSendBodyData_ = std::move(closure);
}

void UploadTaskDelegate::reset() {
    DataTaskDelegate::reset();
    std::lock_guard lock(stateMutex_);
    // A fresh object, so a caller still holding the previous upload progress keeps the old counts.
    uploadProgress_ = std::make_shared<Progress>();
}

void UploadTaskDelegate::didSendBodyData(plat::URLSession& session, const TaskPtr& task,
                                         std::int64_t bytesSent, std::int64_t totalBytesSent,
                                         std::int64_t totalBytesExpectedToSend) {
    // Sending body bytes also marks the first response time.
    markFirstResponse();
    DidSendBodyData override;
    ProgressPtr progress;
    std::optional<ProgressHandler> handler;
    {
        std::lock_guard lock(stateMutex_);
        override = didSendBodyData_;
        // With an override the upload progress is left as it was and no report is made.
        if (!override) {
            // The platform's running totals are copied straight in; nothing is accumulated here.
            uploadProgress_->setTotalUnitCount(totalBytesExpectedToSend);
            uploadProgress_->setCompletedUnitCount(totalBytesSent);
            progress = uploadProgress_;
            handler = uploadProgressHandler_;
        }
    }
    if (override) {
        override(session, task, bytesSent, totalBytesSent, totalBytesExpectedToSend);
        return;
    }
    report(handler, progress);
}

// MARK: DownloadTaskDelegate

ProgressPtr DownloadTaskDelegate::progress() const {
    std::lock_guard lock(stateMutex_);
    return progress_;
}

std::optional<ProgressHandler> DownloadTaskDelegate::progressHandler() const {
    std::lock_guard lock(stateMutex_);
    return progressHandler_;
}

void DownloadTaskDelegate::setProgressHandler(std::optional<ProgressHandler> handler) {
    std::lock_guard lock(stateMutex_);
    progressHandler_ = std::move(handler);
}

std::optional<plat::Data> DownloadTaskDelegate::resumeData() const {
    std::lock_guard lock(stateMutex_);
    return resumeData_;
}

void DownloadTaskDelegate::setResumeData(std::optional<plat::Data> data) {
    std::lock_guard lock(stateMutex_);
    resumeData_ = std::move(data);
}

DownloadDestination DownloadTaskDelegate::destination() const {
    std::lock_guard lock(stateMutex_);
    return destination_;
}

void DownloadTaskDelegate::setDestination(DownloadDestination destination) {
    std::lock_guard lock(stateMutex_);
    destination_ = std::move(destination);
}

std::optional<plat::URL> DownloadTaskDelegate::temporaryURL() const {
    std::lock_guard lock(stateMutex_);
    return temporaryURL_;
}

std::optional<plat::URL> DownloadTaskDelegate::destinationURL() const {
    std::lock_guard lock(stateMutex_);
    return destinationURL_;
}

void DownloadTaskDelegate::setDownloadTaskDidWriteData(DidWriteData closure) {
    std::lock_guard lock(stateMutex_);
    didWriteData_ = std::move(closure);
}

void DownloadTaskDelegate::reset() {
    TaskDelegate::reset();
    std::lock_guard lock(stateMutex_);
    // Replaced rather than zeroed, as with the upload progress; the temporary and destination URLs
    // are kept.
    progress_ = std::make_shared<Progress>();
    resumeData_.reset();
}

void DownloadTaskDelegate::recordCompletionError(const plat::Error& error) {
    // Only a value of data type under the resume-data key is kept; any other error leaves the
    // resume data as it was.
    const auto* resume = error.userInfo.find(plat::NSURLSessionDownloadTaskResumeData);
    if (resume && resume->isData()) {
        setResumeData(resume->asData());
    }
}

void DownloadTaskDelegate::didFinishDownloadingToURL(plat::URLSession&, const TaskPtr& task,
                                                     const plat::URL& location) {
    DownloadDestination destination;
    {
        std::lock_guard lock(stateMutex_);
        // Recorded before the checks below, so it is set even when no move happens.
        temporaryURL_ = location;
        destination = destination_;
    }
    const auto response = task ? task->response() : nullptr;
    // Without a destination closure or a response the file stays at the temporary location and
    // destinationURL_ is not set.
    if (!destination || !response) {
        return;
    }
    // The destination closure runs outside the lock.
    const auto [target, options] = destination(location, *response);
    {
        std::lock_guard lock(stateMutex_);
        destinationURL_ = target;
    }
    auto& files = plat::FileManager::defaultManager();
    // Begins default-constructed; each step below runs only while outcome.ok() holds, so the first
    // failing step stops the rest.
    plat::Result<void> outcome;
    // The existing file is removed only when that option is set and a file is there.
    if (options.contains(DownloadOptions::removeExistingFile()) && files.fileExists(target.path())) {
        outcome = files.removeItem(target.path());
    }
    if (outcome.ok() && options.contains(DownloadOptions::createIntermediateDirectories())) {
        // Creates the target's parent directory, the true argument asking for any missing
        // intermediate directories too.
        outcome = files.createDirectory(target.deletingLastPathComponent().path(), true);
    }
    if (outcome.ok()) {
        outcome = files.moveItem(location.path(), target.path());
    }
    if (!outcome.ok()) {
        // Stored with setError, so it takes the place of any earlier error and, as the first
        // error, is not replaced at completion.
        setError(AnyError(outcome.error()));
    }
}

void DownloadTaskDelegate::didWriteData(plat::URLSession& session, const TaskPtr& task,
                                        std::int64_t bytesWritten, std::int64_t totalBytesWritten,
                                        std::int64_t totalBytesExpectedToWrite) {
    markFirstResponse();
    DidWriteData override;
    ProgressPtr progress;
    std::optional<ProgressHandler> handler;
    {
        std::lock_guard lock(stateMutex_);
        override = didWriteData_;
        // With an override the download progress is left as it was and no report is made.
        if (!override) {
            // The platform's running totals are copied straight in; nothing is accumulated here.
            progress_->setTotalUnitCount(totalBytesExpectedToWrite);
            progress_->setCompletedUnitCount(totalBytesWritten);
            progress = progress_;
            handler = progressHandler_;
        }
    }
    if (override) {
        override(session, task, bytesWritten, totalBytesWritten, totalBytesExpectedToWrite);
        return;
    }
    report(handler, progress);
}

void DownloadTaskDelegate::didResumeAtOffset(plat::URLSession& session, const TaskPtr& task,
                                             std::int64_t fileOffset, std::int64_t expectedTotalBytes) {
    if (const auto override = downloadTaskDidResumeAtOffset()) {
        override(session, task, fileOffset, expectedTotalBytes);
        return;
    }
    // Updated outside the lock, which the atomic counts allow: resuming at offset 300 of 1000
    // gives a fraction of 0.3. No progress handler is called for a resume.
    const auto current = progress();
    current->setTotalUnitCount(expectedTotalBytes);
    current->setCompletedUnitCount(fileOffset);
}

} // namespace Zavorida
