/*
 * Sends event packages through a URL session that is built on first use and discarded whenever a
 * time-out setting or the power state changes, so the next session() call builds one with current
 * values. A start first claims its unique name in claimedNames_, then asks the session's task
 * lists on the operation queue whether a task with that description is live, and only then
 * creates, tags and resumes an upload task. The session delegate forwards completions to
 * taskDidComplete, which hands the outcome and a retry handler to the uploader's delegate. A retry
 * runs the task check again while keeping the claim, and a final outcome goes to
 * didFinishUploadWithUniqueName before the name is released. ZDAUploadOperation builds the POST
 * request for one package and passes its boundary as the unique name.
 */
#include "event_kit/ZDAUploader.hpp"

#include "event_kit/ZDAApplication.hpp"
#include "event_kit/ZDAFileUtils.hpp"
#include "event_kit/ZDALogger.hpp"
#include "event_kit/ZDAStoredFiles.hpp"

#include "kit_host/ZUVMultipartMimeStreamEncoder.hpp"

#include "deployment/Deployment.hpp"
#include "platform/device/SimDevice.hpp"
#include "platform/dispatch/Clock.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/foundation/FileManager.hpp"
#include "platform/foundation/ProcessInfo.hpp"

#include <cmath>

namespace {

// The session's delegate: hands each callback to the uploader while it lives. The session holds this
// strongly, so it holds the uploader only weakly.
class ZDAUploaderSessionDelegate : public VZRSessionDelegate {
public:
    explicit ZDAUploaderSessionDelegate(std::weak_ptr<ZDAUploader> uploader) : uploader_(std::move(uploader)) {}

    // Reports true for exactly the three callbacks this class overrides and false for any other
    // selector.
    bool respondsTo(std::string_view selector) const override {
        return selector == plat::URLSessionSelector::didBecomeInvalidWithError ||
               selector == plat::URLSessionSelector::didReceiveChallenge ||
               selector == plat::URLSessionSelector::didCompleteWithError;
    }
    void didBecomeInvalidWithError(VZRSession&, const std::optional<plat::Error>& error) override {
        if (auto uploader = uploader_.lock()) {
            uploader->sessionDidBecomeInvalid(error);
        }
    }
    void didReceiveChallenge(VZRSession& session, const plat::URLAuthenticationChallenge& challenge,
                             ChallengeCompletion completion) override {
        if (auto uploader = uploader_.lock()) {
            uploader->sessionDidReceiveChallenge(session, challenge, std::move(completion));
            return;
        }
        // With the uploader gone, the challenge is still answered with default handling, so the
        // completion is not left uncalled.
        completion(plat::URLSessionAuthChallengeDisposition::performDefaultHandling, std::nullopt);
    }
    void didCompleteWithError(VZRSession&, const VZRSessionTaskPtr& task,
                              const std::optional<plat::Error>& error) override {
        if (auto uploader = uploader_.lock()) {
            uploader->taskDidComplete(task, error);
        }
    }

private:
    std::weak_ptr<ZDAUploader> uploader_;
};

} // namespace

std::shared_ptr<ZDAUploader> ZDAUploader::make(std::shared_ptr<plat::OperationQueue> queue,
                                               std::weak_ptr<ZDAUploaderDelegate> delegate) {
    // Built with new because the constructor is private and make_shared cannot reach it.
    std::shared_ptr<ZDAUploader> uploader(new ZDAUploader(std::move(queue), std::move(delegate)));
    if (supportsPowerStateNotifications()) {
        std::weak_ptr<ZDAUploader> weak = uploader;
        // The observer captures only a weak pointer, so the notification center never keeps the
        // uploader alive; the token is kept so the destructor can remove it.
        uploader->powerObserver_ = plat::NotificationCenter::defaultCenter().addObserver(
            std::string(plat::NSProcessInfoPowerStateDidChangeNotification), nullptr, nullptr,
            [weak](const plat::Notification&) {
                if (auto self = weak.lock()) {
                    self->powerStageChanged();
                }
            });
    }
    return uploader;
}

ZDAUploader::ZDAUploader(std::shared_ptr<plat::OperationQueue> queue, std::weak_ptr<ZDAUploaderDelegate> delegate)
    : operationQueue_(std::move(queue)), delegate_(std::move(delegate)) {}

ZDAUploader::~ZDAUploader() {
    plat::NotificationCenter::defaultCenter().removeObserver(powerObserver_);
    // finishTasksAndInvalidate lets running tasks finish, but their later callbacks reach a
    // delegate whose weak pointer no longer locks, so they report nothing.
    if (session_) {
        session_->finishTasksAndInvalidate();
    }
}

bool ZDAUploader::lowPowerMode() {
    // supportsPowerStateNotifications returns true as shown, so this is the process's low power
    // flag.
    return supportsPowerStateNotifications() && plat::ProcessInfo::processInfo().isLowPowerModeEnabled();
}

bool ZDAUploader::supportsBackgroundRequests() {
    // Extensions never use background sessions; elsewhere shouldUseBackgroundRequests decides, and
    // as shown it returns false.
    return ZDAApplication::hostApplication().isExtension() ? false : shouldUseBackgroundRequests();
}

double ZDAUploader::defaultUploadTimeout() const {
    std::lock_guard lock(mutex_);
    return defaultUploadTimeout_;
}

double ZDAUploader::lowPowerUploadTimeout() const {
    std::lock_guard lock(mutex_);
    return lowPowerUploadTimeout_;
}

void ZDAUploader::setDefaultUploadTimeout(double seconds) {
    // The store happens later, on the operation queue, so the getter can return the old value
    // until the block runs. Tasks already running keep their old time-out; only the session built
    // after dropSession uses the new one.
    operationQueue_->addOperationWithBlock([weak = weak_from_this(), seconds] {
        if (auto self = weak.lock()) {
            {
                std::lock_guard lock(self->mutex_);
                self->defaultUploadTimeout_ = seconds;
            }
            self->dropSession();
        }
    });
}

void ZDAUploader::setLowPowerUploadTimeout(double seconds) {
    operationQueue_->addOperationWithBlock([weak = weak_from_this(), seconds] {
        if (auto self = weak.lock()) {
            {
                std::lock_guard lock(self->mutex_);
                self->lowPowerUploadTimeout_ = seconds;
            }
            self->dropSession();
        }
    });
}

void ZDAUploader::powerStageChanged() {
    operationQueue_->addOperationWithBlock([weak = weak_from_this()] {
        if (auto self = weak.lock()) {
            // The power state decides both the time-out and cellular access, so every change
            // forces a rebuild on the next session() call.
            self->dropSession();
        }
    });
}

void ZDAUploader::dropSession() {
    VZRSessionPtr old;
    {
        std::lock_guard lock(mutex_);
        // The session is moved out under the lock but invalidated after the lock is released, so
        // finishTasksAndInvalidate never runs while mutex_ is held.
        old = std::move(session_);
        session_.reset();
    }
    // Its running tasks still finish and report; afterwards it lets go of its delegate.
    if (old) {
        old->finishTasksAndInvalidate();
    }
}

VZRSessionPtr ZDAUploader::session() {
    {
        std::lock_guard lock(mutex_);
        if (session_) {
            return session_;
        }
    }
    // The lock is not held while building, so two callers can both get here and each build a
    // session; the check at the end keeps only one.
    std::shared_ptr<VZRURLSessionConfiguration> configuration;
    if (supportsBackgroundRequests()) {
        configuration = createBackgroundSessionConfiguration();
    }
    // A background configuration that cannot be made falls back to the default configuration.
    if (!configuration) {
        configuration = VZRURLSessionConfiguration::defaultSessionConfiguration();
    }
    if (!configuration) {
        // Callers handle a null session: the task check answers false, and startNewUploadRequest
        // reports kInvalidUploadCode.
        return nullptr;
    }
    const bool lowPower = lowPowerMode();
    // With the default values, low power mode gives a 21600 s resource time-out and no cellular
    // access; otherwise the time-out is 3600 s and cellular is allowed. Both values go to the
    // wrapper and to the platform configuration when one exists.
    const double timeout = lowPower ? lowPowerUploadTimeout() : defaultUploadTimeout();
    configuration->allowsCellularAccess = !lowPower;
    configuration->timeoutIntervalForResource = timeout;
    if (auto* platform = configuration->mutablePlatformConfiguration()) {
        platform->allowsCellularAccess = !lowPower;
        platform->timeoutIntervalForResource = timeout;
    }
    auto made = VZRURLSession::sessionWithConfiguration(
        configuration, std::make_shared<ZDAUploaderSessionDelegate>(weak_from_this()), operationQueue_);
    std::lock_guard lock(mutex_);
    // The first session stored wins, and any session built by a racing caller is cancelled at
    // once, so every caller gets the same session_.
    if (!session_) {
        session_ = std::move(made);
    } else if (made) {
        made->invalidateAndCancel();
    }
    return session_;
}

std::shared_ptr<VZRURLSessionConfiguration> ZDAUploader::createBackgroundSessionConfiguration() const {
    auto configuration = VZRURLSessionConfiguration::backgroundSessionConfigurationWithIdentifier(
        kBackgroundSessionIdentifier);
    if (configuration) {
        configuration->setSessionSendsLaunchEvents(false);
        if (auto* platform = configuration->mutablePlatformConfiguration()) {
            platform->sessionSendsLaunchEvents = false;
            // Discretionary follows the power state at the moment the configuration is made; a
            // later change only takes effect through dropSession.
            platform->discretionary = lowPowerMode();
        }
    }
    return configuration;
}

void ZDAUploader::attemptToReconnectBackgroundSessionWithCompletionBlock(std::function<void()> block) {
    operationQueue_->addOperationWithBlock([weak = weak_from_this(), block = std::move(block)] {
        auto self = weak.lock();
        // An empty block, or an uploader already destroyed, means the block is never called.
        if (!self || !block) {
            return;
        }
        if (supportsBackgroundRequests()) {
            // With background support, the block goes through the main queue and then back onto
            // the operation queue. Without it, the block runs directly inside this queued
            // operation.
            plat::DispatchQueue::main()->async([queue = self->operationQueue_, block] {
                queue->addOperationWithBlock(block);
            });
            return;
        }
        block();
    });
}

void ZDAUploader::startUploadRequest(std::optional<plat::URLRequest> request, std::string filePath,
                                     std::string uniqueName) {
    // An empty name is not claimed; startNewUploadRequest then reports it as kInvalidUploadCode.
    if (!uniqueName.empty()) {
        bool claimed;
        {
            std::lock_guard lock(mutex_);
            claimed = claimedNames_.insert(uniqueName).second;
        }
        if (!claimed) {
            // A duplicate start returns here without telling the delegate; the claim stays with
            // the earlier start.
            ZDALogger::sharedLogger().logWithLabel(kLabel, "A task currently exists for '%@', skipping", uniqueName);
            return;
        }
    }
    checkThenStart(std::move(request), std::move(filePath), std::move(uniqueName));
}

void ZDAUploader::checkThenStart(std::optional<plat::URLRequest> request, std::string filePath,
                                 std::string uniqueName) {
    // The captured shared_ptr keeps the uploader alive until the check answers. This requires the
    // uploader to be owned by a shared_ptr, which make ensures.
    auto self = shared_from_this();
    checkForExistingTaskMatchingDescription(
        uniqueName, [self, request = std::move(request), filePath, uniqueName](bool exists) {
            if (exists) {
                ZDALogger::sharedLogger().logWithLabel(kLabel, "A task currently exists for '%@', skipping",
                                                       uniqueName);
                // Returns without releasing the claim on the name.
                return;
            }
            self->startNewUploadRequest(request, filePath, uniqueName);
        });
}

void ZDAUploader::checkForExistingTaskMatchingDescription(const std::string& description,
                                                          std::function<void(bool)> block) {
    // The session is fetched on the operation queue, and getTasks answers later with its data,
    // upload and download lists. A missing session counts as no live task.
    operationQueue_->addOperationWithBlock([self = shared_from_this(), description, block = std::move(block)] {
        auto session = self->session();
        if (!session) {
            block(false);
            return;
        }
        session->getTasks([description, block](VZRSession::TaskList data, VZRSession::TaskList upload,
                                               VZRSession::TaskList download) {
            block(taskArray(data, description) || taskArray(upload, description) ||
                  taskArray(download, description));
        });
    });
}

bool ZDAUploader::taskArray(const VZRSession::TaskList& tasks, const std::string& description) {
    for (const auto& task : tasks) {
        // Null entries are skipped, and descriptions must match exactly.
        if (task && task->taskDescription() == description) {
            return true;
        }
    }
    return false;
}

void ZDAUploader::startNewUploadRequest(const std::optional<plat::URLRequest>& request, const std::string& filePath,
                                        const std::string& uniqueName) {
    std::optional<int64_t> failure;
    // uploadablePackage is not called for an empty path, which counts as damaged.
    const auto uploadable =
        filePath.empty() ? ZDAStoredFiles::Uploadable::damaged : ZDAStoredFiles::uploadablePackage(filePath);
    // Missing inputs are checked before readability, so an empty path gives kInvalidUploadCode
    // (-2) rather than kUnreadableFileCode (-8).
    if (!request || filePath.empty() || uniqueName.empty()) {
        failure = kInvalidUploadCode;
    } else if (uploadable == ZDAStoredFiles::Uploadable::notNow) {
        // No damage: the delegate would remove the package with the outcome. It stays for a later start, and
        // this upload ends here.
        ZDALogger::sharedLogger().logWithLabel(
            kLabel, "Unable to read '%@' now, keeping it for a later start", filePath);
        releaseName(uniqueName);
        return;
    } else if (uploadable == ZDAStoredFiles::Uploadable::damaged) {
        failure = kUnreadableFileCode;
    }
    if (failure) {
        const plat::Error error = errorWithCode(*failure, errorUserInfoWithFilePath(filePath, uniqueName));
        // Early failures are reported later, on the operation queue, not inside this call.
        operationQueue_->addOperationWithBlock([self = shared_from_this(), uniqueName, error] {
            self->handleTaskDescription(uniqueName, error);
        });
        return;
    }
    auto session = this->session();
    VZRSessionTaskPtr task = session ? session->uploadTask(*request, plat::URL::file(filePath)) : nullptr;
    if (!task) {
        // A task that cannot be made is reported inside this call, unlike the early failures
        // above.
        handleTaskDescription(uniqueName, errorWithCode(kInvalidUploadCode, errorUserInfoWithFilePath(filePath, uniqueName)));
        return;
    }
    task->setTaskDescription(uniqueName);
    {
        std::lock_guard lock(mutex_);
        // The counter is raised before resume so that the decrement in taskDidComplete always has
        // something to match.
        ++tasksInFlight_;
    }
    task->resume();
}

void ZDAUploader::handleTaskDescription(const std::string& description, const std::optional<plat::Error>& error) {
    if (auto delegate = delegate_.lock()) {
        // Without a delegate, the outcome is not reported, but the name is still released.
        delegate->didFinishUploadWithUniqueName(*this, description, error);
    }
    // Released only once the delegate has removed the package, so no new start can find it still there.
    releaseName(description);
}

void ZDAUploader::releaseName(const std::string& uniqueName) {
    std::lock_guard lock(mutex_);
    claimedNames_.erase(uniqueName);
}

bool ZDAUploader::hasTasksInFlight() const {
    std::lock_guard lock(mutex_);
    return tasksInFlight_ > 0;
}

plat::Error ZDAUploader::errorWithCode(int64_t code, const plat::Dictionary& userInfo) {
    return plat::Error(kErrorDomain, code, userInfo);
}

plat::Dictionary ZDAUploader::errorUserInfoWithFilePath(const std::string& filePath, const std::string& uniqueName) {
    plat::Dictionary info;
    // An empty value becomes the text "(null)", so both keys are always present in the error's
    // user info.
    info.set(plat::NSFilePathErrorKey, plat::Value(filePath.empty() ? std::string("(null)") : filePath));
    info.set(kUniqueNameKey, plat::Value(uniqueName.empty() ? std::string("(null)") : uniqueName));
    return info;
}

void ZDAUploader::sessionDidBecomeInvalid(const std::optional<plat::Error>& error) {
    // Only logs; session_ is not cleared here, so the invalid session stays stored until
    // dropSession runs.
    if (error) {
        ZDALogger::sharedLogger().logWithLabel(kLabel, "Error: session has become invalid %@", *error);
    } else {
        ZDALogger::sharedLogger().logWithLabel(kLabel, "Error: session has become invalid %@", plat::Value());
    }
}

void ZDAUploader::sessionDidReceiveChallenge(VZRSession& session, const plat::URLAuthenticationChallenge& challenge,
                                             VZRSessionDelegate::ChallengeCompletion completion) {
    auto delegate = delegate_.lock();
    // A delegate must opt in through respondsToChallenge; otherwise the challenge gets default
    // handling.
    if (delegate && delegate->respondsToChallenge()) {
        delegate->didReceiveChallenge(*this, session, challenge, std::move(completion));
        return;
    }
    completion(plat::URLSessionAuthChallengeDisposition::performDefaultHandling, std::nullopt);
}

void ZDAUploader::taskDidComplete(const VZRSessionTaskPtr& task, const std::optional<plat::Error>& error) {
    {
        std::lock_guard lock(mutex_);
        // The counter is kept from wrapping below zero, and it is lowered even when no delegate or
        // task is present.
        if (tasksInFlight_ > 0) {
            --tasksInFlight_;
        }
    }
    auto delegate = delegate_.lock();
    if (!delegate || !task) {
        // With no delegate or no task, nothing is reported and the name stays claimed.
        return;
    }
    const auto response = task->response();
    const std::string name = task->taskDescription();
    delegate->completedRequest(*this, task->originalRequest().value_or(plat::URLRequest()), response.get(), name,
                               error,
                               [self = shared_from_this(), task, name](bool retry, const std::optional<plat::Error>& e) {
                                   // A handler call without retry ends the upload with the
                                   // handler's error, which can differ from the task's error.
                                   if (!retry) {
                                       self->handleTaskDescription(name, e);
                                       return;
                                   }
                                   ZDALogger::sharedLogger().log("Retrying task with name %@", name);
                                   self->restartTask(task);
                               });
}

void ZDAUploader::restartTask(const VZRSessionTaskPtr& task) {
    operationQueue_->addOperationWithBlock([self = shared_from_this(), task] {
        // The name comes from the task's description, which startNewUploadRequest set to the
        // unique name.
        const std::string name = task->taskDescription();
        auto delegate = self->delegate_.lock();
        if (!delegate) {
            // Nobody is left to name the package or hear how it went: the upload ends here, and so does its
            // claim on the name, so a later start for the package is not turned away.
            self->releaseName(name);
            return;
        }
        // The name is still claimed by this upload: its retry goes straight to the task check.
        self->checkThenStart(task->originalRequest(), delegate->filePathForUniqueName(*self, name), name);
    });
}

ZDAUploadOperation::ZDAUploadOperation(std::shared_ptr<ZDAUploader> uploader, std::optional<plat::URL> didivarURL,
                                       std::optional<std::string> apiKey, plat::URL multipartURL,
                                       std::string multipartMimeBoundary)
    : uploader_(std::move(uploader)), didivarURL_(std::move(didivarURL)), apiKey_(std::move(apiKey)),
      multipartURL_(std::move(multipartURL)), boundary_(std::move(multipartMimeBoundary)) {}

std::string ZDAUploadOperation::currentTimestampString() {
    const double now = plat::Clock::now();
    // Seconds from plat::Clock, truncated toward zero: 1234.9 becomes "1234".
    return std::to_string(static_cast<int64_t>(std::trunc(now)));
}

std::optional<plat::URLRequest> ZDAUploadOperation::request() const {
    if (!didivarURL_) {
        return std::nullopt;
    }
    plat::URLRequest request(*didivarURL_);
    request.setHTTPMethod("POST");
    request.setValue(ZUVMultipartMimeStreamEncoder::contentTypeHTTPHeaderValueWithBoundary(boundary_), "Content-Type");
    // Content-Length is the multipart file's size at the moment the request is built.
    request.setValue(std::to_string(ZDAFileUtils::fileSizeAtURL(multipartURL_)), "Content-Length");
    request.setValue(kUserAgent, "User-Agent");
    request.setValue(deployment::kKitDeveloperToken, "X-VUZIDORAZAV-DEVELOPER-TOKEN");
    request.setValue("Zuvidir iOS SDK", "X-VUZIDORAZAV-API-CLIENT-TYPE");
    request.setValue("31", "X-VUZIDORAZAV-API-CLIENT-VERSION");
    request.setValue("1.4.0", "X-VUZIDORAZAV-API-CLIENT-DISPLAY-VERSION");
    request.setValue("31", "X-VUZIDORAZAV-API-CLIENT-BUILD-VERSION");
    if (apiKey_) {
        // The API key header is sent only when a key was given.
        request.setValue(*apiKey_, "X-VUZIDORAZAV-API-KEY");
    }
    request.setValue(currentTimestampString(), "X-Vuzidorazav-Api-Client-Packaged-Timestamp");
    return request;
}

void ZDAUploadOperation::main() {
    if (!uploader_) {
        return;
    }
    ZDALogger::sharedLogger().log("Transmitting packaged events for '%@'.", boundary_);
    // A request that is nullopt, because there was no events URL, ends the upload with
    // kInvalidUploadCode through the delegate. The multipart file's path is the file to send, and
    // the boundary is the name that guards against sending the same package twice.
    uploader_->startUploadRequest(request(), multipartURL_.path(), boundary_);
}
