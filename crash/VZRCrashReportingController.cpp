/*
 * Starts crash reporting at launch and moves reports through submission. startWithProfilingMark
 * checks the bundle identifier and the settings, prepares the directories and the launch marker,
 * and starts the crash context for this run's report. It then hands the reports, processing
 * entries and prepared packages left by earlier runs to the delegate and to the prompt, and the
 * lazily made VZRReportsController packages and uploads them. Nearly all of that work runs as
 * blocks on one operation queue limited to one operation at a time, which the network client also
 * gets. Settings cache, prompt state, shown alerts and notification tokens are shared under
 * mutex_, and a process-wide list of weak pointers lets hasReportsInFlight ask every live
 * controller.
 */
#include "crash/VZRCrashReportingController.hpp"

#include "crash/VZRDCRAnalytics.hpp"
#include "crash/VZRPackageReportOperation.hpp"

#include "crash/capture/VZRApplication.hpp"
#include "crash/capture/VZRContext.hpp"
#include "crash/capture/VZRException.hpp"
#include "crash/capture/VZRFile.hpp"
#include "crash/capture/VZRSDKLog.hpp"
#include "crash/capture/VZRSignal.hpp"
#include "crash/capture/VZRUserLogging.hpp"
#include "crash/capture/VZRUtilities.hpp"

#include "kit_host/ZUVSettingsOnboardingManager.hpp"
#include "kit_host/ZUVUtilities.hpp"
#include "kit_host/Zuvadu.hpp"

#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/foundation/Console.hpp"
#include "platform/foundation/DamagedFile.hpp"
#include "platform/foundation/Json.hpp"
#include "platform/foundation/String.hpp"
#include "platform/runtime/Messaging.hpp"
#include "platform/runtime/Runtime.hpp"
#include "platform/uikit/UIAlert.hpp"
#include "platform/uikit/UIApplication.hpp"
#include "platform/uikit/UIDevice.hpp"
#include "platform/uikit/UIKitTypes.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

namespace rt = plat::rt;

namespace {

bool controllerDebug() {
    return Zuvadu::sharedSDK().debug();
}

// Writes the line only while the shared SDK is in debug mode.
void controllerDebugLog(const std::string& text) {
    if (controllerDebug())
        plat::NSLogText(text);
}

// The Mach exception types whose signal a delegate may want delivered to the Unix handler instead.
uint32_t machMaskForSignal(int signal) {
    // Any signal not listed adds nothing to the mask; SIGABRT and SIGSYS share one value, as do
    // SIGBUS and SIGSEGV.
    switch (signal) {
    case SIGILL:
        return 0x4;
    case SIGTRAP:
        return 0x40;
    case SIGABRT:
    case SIGSYS:
        return 0x400;
    case SIGFPE:
        return 0x8;
    case SIGBUS:
    case SIGSEGV:
        return 0x2;
    default:
        return 0;
    }
}

// Ends the profiling interval begun at `mark` and renders it with plat::Value's description, the
// form stored under the timing keys.
std::string profilingDescription(uint64_t mark) {
    return plat::Value(VZRProfileEnd(mark)).description();
}

// Written straight into the internal store on the crash-time logging queue.
void writeInternalKeyOnLoggingQueue(std::string key, std::function<std::string()> value) {
    plat::DispatchQueuePtr queue = VZRContextLoggingQueue();
    // With no logging queue the key is dropped without a line.
    if (!queue)
        return;
    // value() is called inside the block, so it runs on the logging queue when the block runs, not
    // at the call.
    queue->async([key = std::move(key), value = std::move(value)] { VZRUserLoggingWriteInternalKeyValue(key, value()); });
}

int64_t interfaceOrientation() {
    auto application = VZRApplicationSharedApplication();
    // 0 when there is no shared application.
    return application ? static_cast<int64_t>(application->statusBarOrientation()) : 0;
}

int64_t deviceOrientation() {
    return static_cast<int64_t>(plat::UIDevice::currentDevice().orientation());
}

} // namespace

rt::Class* VZRCrashReportingController::runtimeClass() {
    // A function-local static, so the class is registered and its three selectors are bound once,
    // even with concurrent callers; the cancel selector takes no action.
    static rt::Class* const cls = [] {
        rt::Class* c = rt::registerClass<VZRCrashReportingController>("VZRCrashReportingController", rt::rootClass());
        rt::replaceMethod(c, "deliverCrashDelegateCallback",
                          [](VZRCrashReportingController& self) { self.deliverCrashDelegateCallback(); });
        rt::replaceMethod(c, "alertView:clickedButtonAtIndex:",
                          [](VZRCrashReportingController& self, rt::ObjectPtr alert, int64_t index) {
                              self.alertViewClickedButtonAtIndex(alert, index);
                          });
        rt::replaceMethod(c, "alertViewCancel:", [](VZRCrashReportingController&, rt::ObjectPtr) {});
        return c;
    }();
    return cls;
}

namespace {

std::mutex& liveControllersMutex() {
    static std::mutex mutex;
    return mutex;
}

// Filled by initWithFileManager; weak pointers so the list never keeps a controller alive, pruned
// in hasReportsInFlight, guarded by liveControllersMutex.
std::vector<std::weak_ptr<VZRCrashReportingController>>& liveControllers() {
    static std::vector<std::weak_ptr<VZRCrashReportingController>> controllers;
    return controllers;
}

} // namespace

bool VZRCrashReportingController::hasReportsInFlight() {
    std::vector<std::shared_ptr<VZRCrashReportingController>> live;
    {
        std::lock_guard lock(liveControllersMutex());
        auto& all = liveControllers();
        // Expired entries are removed first, then the live ones are locked into strong pointers so
        // they cannot go away before they are asked.
        all.erase(std::remove_if(all.begin(), all.end(), [](const auto& weak) { return weak.expired(); }), all.end());
        for (const auto& weak : all)
            if (auto controller = weak.lock())
                live.push_back(std::move(controller));
    }
    // The controllers are asked after the registry lock is released, so reportsInFlight's queue
    // and client calls never run under it.
    return std::any_of(live.begin(), live.end(), [](const auto& controller) { return controller->reportsInFlight(); });
}

// Keeps only paths that VZRPackageReportOperation accepts as package names; with logOthers each
// other entry is logged and skipped.
std::vector<std::string> VZRCrashReportingController::preparedPackages(bool logOthers) {
    std::vector<std::string> packages;
    for (auto& path : fileMananger_->preparedPathContents()) {
        if (VZRPackageReportOperation::isPackagePath(path))
            packages.push_back(std::move(path));
        else if (logOthers)
            plat::NSLogText("[Vuzidorazav:Crash] Ignoring an entry not named as a package: " + path);
    }
    return packages;
}

bool VZRCrashReportingController::reportsInFlight() {
    // Any queued or running operation counts, whatever it does.
    if (operationQueue_->operationCount() > 0)
        return true;
    // Only what the network client carries is on its way. A package in "prepared" may lie there with nobody
    // to take it up in this launch (submission switched off, an upload that failed, a request that could not
    // be made, one that only waits out the server's Retry-After): the app may quit, and a later launch sends
    // it.
    return networkClient_ && networkClient_->hasUploadsOnTheirWay();
}

std::shared_ptr<VZRCrashReportingController> VZRCrashReportingController::initWithFileManager(
    std::shared_ptr<VZRFileManager> fileManager, std::weak_ptr<VZRCrashReportingControllerDelegate> delegate) {
    // The controller is built through the runtime class so the alert and crash-delivery selectors
    // reach it.
    auto controller = rt::make<VZRCrashReportingController>(runtimeClass());
    controller->fileMananger_ = std::move(fileManager);
    controller->delegate_ = std::move(delegate);
    controller->operationQueue_ = plat::OperationQueue::create(kVZRWorkQueueName);
    // One operation at a time: the blocks that the methods below add run in the order they are
    // added and never overlap.
    controller->operationQueue_->setMaxConcurrentOperationCount(1);
    // The network client works on the same queue and file manager and reports back to the
    // controller as its delegate.
    controller->networkClient_ = VZRNetworkClient::initWithQueue(
        controller->operationQueue_, controller->fileMananger_,
        std::static_pointer_cast<VZRNetworkClientDelegate>(controller));
    // Registered only once fully set up, so hasReportsInFlight never sees a controller without a
    // queue.
    std::lock_guard lock(liveControllersMutex());
    liveControllers().push_back(controller);
    return controller;
}

VZRCrashReportingController::~VZRCrashReportingController() {
    auto& center = plat::NotificationCenter::defaultCenter();
    // The state observers capture no controller, so without these removals they would go on
    // recording after it is gone.
    center.removeObserver(settingsToken_);
    for (const auto& token : stateTokens_)
        center.removeObserver(token);
}

std::shared_ptr<VZRCrashReportingController> VZRCrashReportingController::self() {
    // Requires the controller to be owned by a shared_ptr, as initWithFileManager's result is.
    return std::static_pointer_cast<VZRCrashReportingController>(shared_from_this());
}

std::shared_ptr<VZRReportsController> VZRCrashReportingController::reportsController() {
    std::lock_guard lock(mutex_);
    // Made on first use and reset by reportsControllerDidCompleteAllSubmissions, after which the
    // next call makes a fresh one.
    if (!reportsController_)
        reportsController_ = std::make_shared<VZRReportsController>(
            operationQueue_, std::static_pointer_cast<VZRReportsControllerDelegate>(self()), networkClient_,
            fileMananger_);
    return reportsController_;
}

bool VZRCrashReportingController::hasReportsController() const {
    std::lock_guard lock(mutex_);
    return reportsController_ != nullptr;
}

bool VZRCrashReportingController::firstInstall() {
    auto d = delegate();
    // Without a delegate the run never counts as a first install.
    return d && d->isFirstInstallForCrashReportingController(*this);
}

std::string VZRCrashReportingController::installIdentifier() {
    auto d = delegate();
    return d ? d->installIDForCrashReportingController(*this) : std::string();
}

std::string VZRCrashReportingController::APIKey() {
    auto d = delegate();
    // Empty both without a delegate and when the delegate has no key.
    return d ? d->APIKeyForCrashReportingController(*this).value_or("") : std::string();
}

VZRSettings VZRCrashReportingController::settings() {
    {
        std::lock_guard lock(mutex_);
        if (settings_)
            return *settings_;
    }
    // The delegate is asked with the lock released; if two threads fetch at once, the first value
    // stored wins and both return it.
    auto d = delegate();
    VZRSettings fetched = d ? d->settingsForCrashReportingController(*this) : VZRSettings(std::nullopt);
    std::lock_guard lock(mutex_);
    if (!settings_)
        settings_ = fetched;
    return *settings_;
}

std::string VZRCrashReportingController::bundleIdentifier() {
    return ZUVAppEscapedBundleIdentifier();
}

VZRCrashReportingController::PromptChoice VZRCrashReportingController::promptChoice() const {
    std::lock_guard lock(mutex_);
    return promptChoice_;
}

int64_t VZRCrashReportingController::alwaysSendButtonIndex() const {
    std::lock_guard lock(mutex_);
    return alwaysSendButtonIndex_;
}

rt::ObjectPtr VZRCrashReportingController::crashReportSubmissionAlert() const {
    std::lock_guard lock(mutex_);
    return crashReportSubmissionAlert_;
}

bool VZRCrashReportingController::registeredAnalyticsEventListener() const {
    std::lock_guard lock(mutex_);
    return registeredAnalyticsEventListener_;
}

std::string VZRCrashReportingController::launchMarkerPath() const {
    // The marker is the file "launchmarker" under the file manager's structure path.
    return plat::String::appendingPathComponent(fileMananger_->structurePath(), "launchmarker");
}

// Start-up.

bool VZRCrashReportingController::startWithProfilingMark(uint64_t mark, const std::optional<std::string>& betaToken) {
    // Without a bundle identifier nothing is set up and nothing is removed.
    if (!checkPreconditions())
        return false;
    if (!settings().crashReportingEnabled()) {
        plat::NSLogText("[Vuzidorazav:Crash] Reporting is disabled");
        // Disabled reporting also deletes everything earlier runs left, so none of it is ever
        // sent.
        fileMananger_->removeContentsOfAllPaths();
        return false;
    }
    if (!prepareForNewLaunch())
        return false;
    // True when the marker survived the last run, which means that run ended before its first
    // main-queue turn removed it.
    const bool lastLaunchFailed = checkForAndCreateLaunchMarker();
    // This run's own directory does not exist yet: everything listed was left by earlier runs. What stands in
    // its place is no earlier run's report (the execution identifier is new); it is set aside when the
    // directory is made, and taken for a report it would have this run's directory removed.
    std::vector<std::string> earlierReports = fileMananger_->activePathContents();
    const std::string own = plat::String::appendingPathComponent(fileMananger_->activePath(),
                                                                 Zuvadu::sharedSDK().executionIdentifier());
    earlierReports.erase(std::remove(earlierReports.begin(), earlierReports.end(), own),
                         earlierReports.end());
    // Listed before this launch moves its own reports into processing: one that fails there is not tried a
    // second time by the sweep.
    const std::vector<std::string> earlierProcessing = fileMananger_->processingPathContents();
    // Likewise the packages earlier runs left prepared: listed later, the sweep would also find those that
    // this launch's handling of reports places meanwhile, and send each of them a second time.
    const std::vector<std::string> earlierPrepared = preparedPackages(true);
    // After the lists are taken: this run's report directory is made here and must not appear
    // among earlier reports.
    std::shared_ptr<VZRInternalReport> current = setupCurrentReport();
    if (!startCrashReporterWithAPIKey(APIKey(), betaToken, mark, current)) {
        plat::NSLogText("[Vuzidorazav:Crash] Unable to start crash reporter");
        // On a failed start the earlier runs are still handled below; only the return value
        // reports the failure.
        current.reset();
    }
    // What earlier runs left stays where it is until then: a later launch finds it again.
    const auto handleEarlierRuns = [weak = std::weak_ptr<VZRCrashReportingController>(self()), earlierReports,
                                    lastLaunchFailed, earlierProcessing, earlierPrepared] {
        if (auto controller = weak.lock()) {
            controller->processExistingReportPaths(earlierReports, lastLaunchFailed);
            controller->handleContentsInOtherReportingDirectories(earlierProcessing, earlierPrepared);
        }
    };
    // The delegate decides when earlier runs are handled, once the install ID is known; without a
    // delegate they are handled at once.
    if (auto d = delegate())
        d->reportingControllerWhenInstallIDKnown(*this, handleEarlierRuns);
    else
        handleEarlierRuns();
    if (!current)
        return false;
    // Measured now, on the calling thread; only the write waits for the logging queue.
    const std::string elapsed = profilingDescription(mark);
    writeInternalKeyOnLoggingQueue(kVZRKitStartTimeKey, [elapsed] { return elapsed; });
    return true;
}

bool VZRCrashReportingController::checkPreconditions() {
    if (bundleIdentifier().empty()) {
        plat::NSLogText("[Vuzidorazav] An application must have a valid bundle idenifier in its Info.plist");
        return false;
    }
    return true;
}

// The legacy layout goes before this launch's folders exist: removing it takes the whole root, so removed
// later it would take this launch's report directory (and the crash it may record) with it.
bool VZRCrashReportingController::prepareForNewLaunch() {
    fileMananger_->removeLegacyDirectories();
    // Runs after the legacy removal; its result decides whether startup continues.
    return fileMananger_->prepareForNewLaunch();
}

bool VZRCrashReportingController::launchMarkerExists() const {
    struct stat st {};
    // lstat, so a link at the marker path counts as present without following it.
    return ::lstat(launchMarkerPath().c_str(), &st) == 0;
}

bool VZRCrashReportingController::createLaunchMarker() {
    // Never through a link, and never waiting for a FIFO's reader.
    const int fd = ::open(launchMarkerPath().c_str(),
                          O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

bool VZRCrashReportingController::removeLaunchMarker() {
    return VZRUnlinkIfExists(launchMarkerPath().c_str());
}

bool VZRCrashReportingController::checkForAndCreateLaunchMarker() {
    // Only its being there counts, but something else in its place (a folder, a FIFO, a link) could be
    // neither made again nor removed, and every later launch would count as failed: it goes, and this launch
    // still counts the last one as failed, as the marker was there.
    const std::string path = launchMarkerPath();
    // Read before any damaged item is removed, so a marker that was there but damaged still marks
    // the last launch as failed.
    const bool exists = launchMarkerExists();
    // When stateFileFault reports damage, the item is removed; the return value of
    // removeDamagedItem is not checked.
    if (const auto damage = plat::stateFileFault(path))
        VZRFileManager::removeDamagedItem(path, "launch marker", *damage);
    if (exists) {
        controllerDebugLog("[Vuzidorazav:Crash] Last launch failed: this may indicate a crash shortly after app launch.");
        return true;
    }
    // A failed create is ignored; setupCurrentReport tries again.
    createLaunchMarker();
    return false;
}

std::shared_ptr<VZRInternalReport> VZRCrashReportingController::setupCurrentReport() {
    // Makes the marker whichever branch ran before, including after a damaged item was removed;
    // O_TRUNC makes a second create harmless.
    createLaunchMarker();
    const std::string& execution = Zuvadu::sharedSDK().executionIdentifier();
    // The optional path is passed on as is; the report constructor decides what an absent path
    // gives.
    std::optional<std::string> path = fileMananger_->setupNewPathForExecutionIdentifier(execution);
    auto report = VZRInternalReport::initWithPathExecutionIdentifier(path, execution);
    if (!report)
        plat::NSLogText("[Vuzidorazav:Crash] Unable to setup a new report");
    return report;
}

// Example: a delegate that wants only SIGSEGV and SIGABRT delivered gives 0x2 | 0x400 = 0x402;
// without a delegate the mask is 0.
uint32_t VZRCrashReportingController::machExceptionMask() {
    uint32_t mask = 0;
    auto d = delegate();
    if (!d)
        return 0;
    for (const int signal : kVZRHandledSignals)
        if (d->reportingControllerEnsureDeliveryOfUnixSignal(*this, signal))
            mask |= machMaskForSignal(signal);
    return mask;
}

bool VZRCrashReportingController::startCrashReporterWithAPIKey(const std::string& apiKey,
                                                                const std::optional<std::string>& betaToken,
                                                                uint64_t mark,
                                                                const std::shared_ptr<VZRInternalReport>& report) {
    // No report for this run means no crash context at all.
    if (!report)
        return false;
    // One snapshot of the settings feeds the context config and the analytics check below.
    const VZRSettings current = settings();
    auto d = delegate();
    // The record holds pointers: the strings live until VZRContextInitialize has copied them.
    const std::string path = report->path();
    const std::string identifier = report->identifier();
    // Unknown while the kit host cannot read it: the record says none, and its report is packaged under the
    // install ID once it is known.
    const std::string install = installIdentifier();
    VZRContextInitData config;
    config.apiKey = apiKey.c_str();
    config.firstInstall = firstInstall();
    if (d && d->shouldInstallCrashCallback())
        config.crashCallback = {&VZRCrashReportingController::crashCallbackEntry, shared_from_this()};
    config.activeDirectory = path.c_str();
    config.sessionId = identifier.c_str();
    // An unknown install ID goes in as a null pointer, not an empty string.
    config.installId = install.empty() ? nullptr : install.c_str();
    config.betaToken = betaToken ? betaToken->c_str() : nullptr;
    config.machExceptionMask = machExceptionMask();
    config.errorReportingEnabled = current.errorReportingEnabled();
    config.customExceptionsEnabled = current.customExceptionsEnabled();
    config.maxCustomExceptions = current.maxCustomExceptions();
    config.errorLogBufferSize = current.errorLogBufferSize();
    config.logBufferSize = current.logBufferSize();
    config.maxCustomKeys = current.maxCustomKeys();
    // On failure nothing below runs: no state observers, no analytics listener, no settings
    // observer and no start-up checks.
    if (!VZRContextInitialize(&config))
        return false;
    setupStateNotifications();
    // When the cached settings say no, vizezeSettingsDownloaded may still register the listener
    // after a download.
    if (current.vedudoduVuzidorazavEnabled())
        registerAnalyticsEventListener();
    {
        std::weak_ptr<VZRCrashReportingController> weak = self();
        // The observer captures weak and the token is stored under mutex_ with observingSettings_,
        // which vizezeSettingsDownloaded uses to act only once.
        auto token = plat::NotificationCenter::defaultCenter().addObserver(
            std::string(ZUVSettingsOnboardingManager::kSettingsAvailableNotification), nullptr, nullptr,
            [weak](const plat::Notification&) {
                if (auto controller = weak.lock())
                    controller->vizezeSettingsDownloaded();
            });
        std::lock_guard lock(mutex_);
        settingsToken_ = token;
        observingSettings_ = true;
    }
    crashReportingSetupCompleted(mark);
    return true;
}

void VZRCrashReportingController::crashReportingSetupCompleted(uint64_t mark) {
    std::weak_ptr<VZRCrashReportingController> weak = self();
    // Two seconds after setup on the main queue; the handler checks run even if the controller is
    // gone, the prompt-setting warning only while it lives.
    plat::DispatchQueue::main()->asyncAfter(2.0, [weak] {
        VZRExceptionCheckHandlers();
        VZRSignalCheckHandlers();
        if (auto controller = weak.lock())
            controller->checkForUserPromptSetting();
    });
    // A launch counts as failed when the process ends before the main queue gets here.
    plat::DispatchQueue::main()->async([weak, mark] {
        if (auto controller = weak.lock())
            controller->removeLaunchMarker();
        // The first-run-loop time is written whether or not the controller still lives.
        writeInternalKeyOnLoggingQueue(kVZRFirstRunLoopTimeKey, [mark] { return profilingDescription(mark); });
    });
}

void VZRCrashReportingController::checkForUserPromptSetting() {
    auto d = delegate();
    // Warns only when the prompt is on and the delegate is not required to be told of reports.
    if (settings().userPromptEnabled() && !(d && d->reportingControllerMustInformDelegateOfReports(*this)))
        plat::NSLogText("[Vuzidorazav:Crash] WARNING: the user prompt feature is enabled. As of Vuzidorazav 3.0.0, "
                        "implementing a user prompt is the application's responsibility. See Vuzidorazav.h's notes "
                        "about -vuzidorazavDidDetectReportForLastExecution:completionHandler:");
}

// Reports of earlier runs.

void VZRCrashReportingController::processExistingReportPaths(const std::vector<std::string>& paths, bool urgent) {
    // `urgent` is the last-launch-failed flag from startup, applied to every earlier report alike.
    for (const auto& path : paths)
        processExistingActiveReportPath(path, urgent);
}

void VZRCrashReportingController::processExistingActiveReportPath(const std::string& path, bool urgent) {
    auto report = VZRInternalReport::reportWithPath(path);
    // An unreadable report, or one that needs no submission, is removed on the serial queue,
    // behind any earlier operations.
    if (!report || !report->needsToBeSubmitted()) {
        auto files = fileMananger_;
        operationQueue_->addOperationWithBlock([files, path] { files->removeItemAtPath(path); });
        return;
    }
    auto d = delegate();
    // The internal notice reaches the delegate even when the report is then sent urgently.
    if (d)
        d->reportingControllerInternalDidDetectReportForLastExecution(*this, report);
    // Urgent reports skip the delegate's completion and the prompt and are submitted at once.
    if (urgent && canProcessUrgentReports()) {
        reportsController()->prepareAndSubmitReport(report, true, true);
        return;
    }
    std::weak_ptr<VZRCrashReportingController> weak = self();
    // A delegate may call the completion more than once: only the first call is acted on.
    auto called = std::make_shared<std::atomic<bool>>(false);
    std::function<void(bool)> completion = [weak, report, called](bool submit) {
        if (called->exchange(true))
            return;
        if (auto controller = weak.lock())
            controller->handleDelegateCompletionForReport(report, submit);
    };
    // Without a delegate the completion runs at once with true, so the report follows the submit
    // path.
    if (d)
        d->reportingControllerDidDetectReportForLastExecution(*this, report, std::move(completion));
    else
        completion(true);
}

bool VZRCrashReportingController::needsToPrompt() {
    const PromptChoice choice = promptChoice();
    // A recorded send choice means no prompt, whatever the settings say.
    if (choice == kPromptSend || choice == kPromptAlwaysSend)
        return false;
    return settings().userPromptEnabled();
}

bool VZRCrashReportingController::canProcessUrgentReports() {
    // All three must hold: the settings allow urgent reports, no prompt is needed, and the
    // delegate does not have to be told.
    auto d = delegate();
    return settings().canProcessUrgentReports() && !needsToPrompt() &&
           !(d && d->reportingControllerMustInformDelegateOfReports(*this));
}

void VZRCrashReportingController::handleDelegateCompletionForReport(const std::shared_ptr<VZRInternalReport>& report,
                                                                    bool submit) {
    std::weak_ptr<VZRCrashReportingController> weak = self();
    // Runs on the serial queue, so it is ordered with the other report work.
    operationQueue_->addOperationWithBlock([weak, report, submit] {
        auto controller = weak.lock();
        if (!controller)
            return;
        // Three outcomes: declined reports are removed, a needed prompt shows the alert, otherwise
        // the report is submitted.
        if (!submit) {
            controllerDebugLog("[Vuzidorazav:Crash] Removing report at request of delegate");
            controller->removeReport(report);
        } else if (controller->needsToPrompt()) {
            controller->displayPermissionAlertForReport(report);
        } else {
            controller->reportsController()->prepareAndSubmitReport(report, false, true);
        }
    });
}

void VZRCrashReportingController::removeReport(const std::shared_ptr<VZRInternalReport>& report) {
    // A null report is ignored.
    if (report)
        fileMananger_->removeItemAtPath(report->path());
}

void VZRCrashReportingController::handleContentsInOtherReportingDirectories(
    const std::vector<std::string>& processingPaths, const std::vector<std::string>& preparedPaths) {
    // Processing entries are queued before the prepared uploads.
    handleExistingFilesInProcessing(processingPaths);
    handleExistingFilesInPrepared(preparedPaths);
}

void VZRCrashReportingController::handleExistingFilesInProcessing(const std::vector<std::string>& paths) {
    std::weak_ptr<VZRCrashReportingController> weak = self();
    operationQueue_->addOperationWithBlock([weak, paths] {
        auto controller = weak.lock();
        if (!controller)
            return;
        // Paths that no longer read as a report are skipped.
        for (const auto& path : paths)
            if (auto report = VZRInternalReport::reportWithPath(path))
                controller->reportsController()->prepareAndSubmitReport(report, false, false);
        // Every packaged report found at launch is finished now: what is still hidden is left over.
        controller->reportsController()->sweepLeftovers();
    });
}

void VZRCrashReportingController::handleExistingFilesInPrepared(const std::vector<std::string>& paths) {
    std::weak_ptr<VZRCrashReportingController> weak = self();
    // Reconnects the background session first, so uploads that one may already carry are known
    // before the queued ones are added.
    networkClient_->attemptToReconnectBackgroundSessionWithCompletionBlock([weak, paths] {
        auto controller = weak.lock();
        if (!controller)
            return;
        // The controller is checked before queuing and again when the operation runs, since it may
        // go away in between.
        controller->operationQueue_->addOperationWithBlock([weak, paths] {
            if (auto c = weak.lock())
                c->uploadPreexistingFiles(paths);
        });
    });
}

void VZRCrashReportingController::uploadPreexistingFiles(const std::vector<std::string>& paths) {
    for (const auto& path : paths) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0)
            continue; // sent or removed since it was listed
        // Left by an earlier launch: a package that is no longer whole would only be refused by the service.
        // One that cannot be read now is no damage, and stays for a later launch.
        bool unreadable = false;
        // Three outcomes: a damaged package is removed, an unreadable one stays for a later
        // launch, a whole one is uploaded.
        if (const auto damage = VZRPackageReportOperation::damageOfPackageAtPath(path, &unreadable))
            VZRFileManager::removeDamagedItem(path, "package", *damage);
        else if (unreadable)
            plat::NSLogText("[Vuzidorazav:Crash] Unable to read the package " + path + " now; keeping it");
        else
            reportsController()->uploadPackagedReportAtPath(path, false);
    }
}

// Upload outcomes.

void VZRCrashReportingController::reportsControllerDidCompletePackageSubmission(VZRReportsController&,
                                                                                const std::string& path,
                                                                                const std::optional<plat::Error>& error) {
    // Success is logged only in debug mode; nothing else changes here.
    if (!error) {
        controllerDebugLog("[Vuzidorazav:Crash] report submission successful");
        return;
    }
    controllerDebugLog("[Vuzidorazav:Crash] report submission failed with error " + error->description());
    VZRSDKLog(VZRLogLevelWarn, "WARN  [%s:%d] Error: failed to submit report '%s'\n", VZR_HERE,
              error->description().c_str());
    // Every failure is retried after kVZRUploadRetryDelay.
    retryUploadForReportAtPath(path);
}

void VZRCrashReportingController::retryUploadForReportAtPath(const std::string& path) {
    std::weak_ptr<VZRCrashReportingController> weak = self();
    // If the controller is gone when the delay ends, the retry does nothing.
    VZRAddOperationAfterDelay(
        operationQueue_,
        [weak, path] {
            auto controller = weak.lock();
            if (!controller)
                return;
            controllerDebugLog("[Vuzidorazav:Crash] re-attempting report submission");
            controller->reportsController()->uploadPackagedReportAtPath(path, false);
        },
        kVZRUploadRetryDelay);
}

void VZRCrashReportingController::reportsControllerDidCompleteAllSubmissions(VZRReportsController&) {
    std::weak_ptr<VZRCrashReportingController> weak = self();
    // Reset on the serial queue, so it follows any operations already queued by the finished
    // controller.
    operationQueue_->addOperationWithBlock([weak] {
        auto controller = weak.lock();
        if (!controller)
            return;
        {
            std::lock_guard lock(controller->mutex_);
            // After this hasReportsController is false, and the next reportsController call builds
            // a new one.
            controller->reportsController_.reset();
        }
        controllerDebugLog("[Vuzidorazav:Crash] report submission complete");
    });
}

bool VZRCrashReportingController::networkClientCanUseBackgroundSessions(VZRNetworkClient&) {
    auto d = delegate();
    // Without a delegate, background sessions are used unless the app is an extension.
    return d ? d->reportingControllerCanUseBackgroundSessions(*this) : !VZRApplicationIsExtension();
}

void VZRCrashReportingController::networkClientDidFinishUploadWithPath(VZRNetworkClient&, const std::string& path,
                                                                       const std::optional<plat::Error>& error) {
    // Calls reportsController(), so a finished upload makes a new reports controller if the old
    // one was reset.
    reportsController()->reportUploadAtPathCompletedWithError(path, error);
}

// The prompt.

void VZRCrashReportingController::displayPermissionAlertForReport(const std::shared_ptr<VZRInternalReport>& report) {
    // Extensions show no alert: the report is submitted on the queue as if sent.
    if (VZRApplicationIsExtension()) {
        std::weak_ptr<VZRCrashReportingController> weak = self();
        operationQueue_->addOperationWithBlock([weak, report] {
            if (auto controller = weak.lock())
                controller->reportsController()->prepareAndSubmitReport(report, false, true);
        });
        return;
    }
    // The strings are read here and copied into the main-queue block, so the alert uses the
    // settings as they were now.
    const VZRSettings current = settings();
    std::string title = current.interactivePromptTitle();
    std::string message = current.interactivePromptMessage();
    std::string cancel = current.interactivePromptCancelTitle();
    std::string send = current.interactivePromptSendTitle();
    std::optional<std::string> always = current.interactivePromptAlwaysSendTitle();
    controllerDebugLog("[Vuzidorazav:Crash] Displaying permission alert");
    std::weak_ptr<VZRCrashReportingController> weak = self();
    plat::DispatchQueue::main()->async([weak, title, message, cancel, send, always, report] {
        if (auto controller = weak.lock())
            controller->setupAndDisplayAlert(title, message, cancel, send, always, report);
    });
}

void VZRCrashReportingController::setupAndDisplayAlert(const std::string& title, const std::string& message,
                                                       const std::string& cancel, const std::string& send,
                                                       const std::optional<std::string>& alwaysSend,
                                                       const std::shared_ptr<VZRInternalReport>& report) {
    const PromptChoice choice = promptChoice();
    // A choice already recorded skips the alert: every choice except Declined submits, without
    // marking Always Send again.
    if (choice != kPromptNone) {
        handlePromptCompleteForReport(report, choice != kPromptDeclined, false);
        return;
    }
    // The controller itself is the alert's delegate, reached through the selectors bound in
    // runtimeClass.
    rt::ObjectPtr alert = VZRAlert::alertWithTitle(title, message, shared_from_this(), cancel, std::nullopt);
    auto view = std::dynamic_pointer_cast<plat::UIAlertView>(alert);
    if (!view) {
        // No alert class on this system: nobody can be asked, so the report waits for a later launch.
        return;
    }
    view->addButtonWithTitle(send);
    // kVZRNoAlwaysSendButton stands when the settings give no always-send title.
    int64_t alwaysIndex = kVZRNoAlwaysSendButton;
    if (alwaysSend)
        alwaysIndex = view->addButtonWithTitle(*alwaysSend);
    {
        // Several alerts can be up at once; shownAlerts_ keeps each one's report and
        // crashReportSubmissionAlert_ the latest.
        std::lock_guard lock(mutex_);
        promptedReport_ = report;
        crashReportSubmissionAlert_ = alert;
        alwaysSendButtonIndex_ = alwaysIndex;
        shownAlerts_.emplace_back(alert, report);
    }
    // Shown after the lock is released.
    view->show();
}

void VZRCrashReportingController::alertViewClickedButtonAtIndex(const rt::ObjectPtr& alert, int64_t index) {
    std::shared_ptr<VZRInternalReport> report;
    bool always = false;
    {
        std::lock_guard lock(mutex_);
        // A null alert never matches, and an alert already handled or never shown is ignored.
        auto shown = std::find_if(shownAlerts_.begin(), shownAlerts_.end(),
                                  [&](const auto& entry) { return alert && entry.first == alert; });
        if (shown == shownAlerts_.end())
            return;
        report = shown->second;
        shownAlerts_.erase(shown);
        // The always-send button sits at the same index on every alert (after cancel and send).
        always = alwaysSendButtonIndex_ != kVZRNoAlwaysSendButton && index == alwaysSendButtonIndex_;
        // When the clicked alert was the current one, the last still shown becomes current, or
        // none.
        if (crashReportSubmissionAlert_ == alert)
            crashReportSubmissionAlert_ = shownAlerts_.empty() ? nullptr : shownAlerts_.back().first;
    }
    auto view = std::dynamic_pointer_cast<plat::UIAlertView>(alert);
    // Only the cancel index counts as cancel. Example: cancel 0, send 1, always send 2, so 1
    // submits and 2 submits and marks Always Send.
    const bool cancel = view && index == view->cancelButtonIndex();
    handlePromptCompleteForReport(report, !cancel, always);
}

void VZRCrashReportingController::handlePromptCompleteForReport(const std::shared_ptr<VZRInternalReport>& report,
                                                                bool submit, bool markAlwaysSubmit) {
    std::weak_ptr<VZRCrashReportingController> weak = self();
    operationQueue_->addOperationWithBlock([weak, report, submit, markAlwaysSubmit] {
        auto controller = weak.lock();
        if (!controller)
            return;
        {
            std::lock_guard lock(controller->mutex_);
            // promptedReport_ is cleared only when it is this report, so a later prompt's report
            // stays.
            if (controller->promptedReport_ == report)
                controller->promptedReport_.reset();
            // Only "Always Send" stands for the rest of the process; the other answers are for their report.
            if (submit && markAlwaysSubmit)
                controller->promptChoice_ = kPromptAlwaysSend;
        }
        if (!submit) {
            controllerDebugLog("[Vuzidorazav:Crash] Removing report at request of user");
            controller->removeReport(report);
            return;
        }
        // A null report that is to be sent submits nothing.
        if (report)
            controller->reportsController()->prepareAndSubmitReport(report, false, true);
    });
}

// Application state.

void VZRCrashReportingController::setupStateNotifications() {
    // The initial values are queued before any observer can record a change.
    captureInitialNotificationStates();
    auto& center = plat::NotificationCenter::defaultCenter();
    // Each observer records its key through VZRUserLoggingRecordInternalKeyValue with a value
    // computed when the notification arrives.
    auto record = [](const char* key, std::function<plat::Value()> value) {
        return [key, value](const plat::Notification&) { VZRUserLoggingRecordInternalKeyValue(key, value()); };
    };
    std::vector<plat::NotificationCenter::Token> tokens;
    tokens.push_back(center.addObserver(std::string(plat::UIApplicationWillEnterForegroundNotification), nullptr,
                                        nullptr, record(kVZRInBackgroundKey, [] { return plat::Value(false); })));
    tokens.push_back(center.addObserver(std::string(plat::UIApplicationDidEnterBackgroundNotification), nullptr,
                                        nullptr, record(kVZRInBackgroundKey, [] { return plat::Value(true); })));
    tokens.push_back(center.addObserver(std::string(plat::UIDeviceOrientationDidChangeNotification), nullptr, nullptr,
                                        record(kVZRDeviceOrientationKey, [] { return plat::Value(deviceOrientation()); })));
    tokens.push_back(center.addObserver(std::string(plat::UIApplicationDidChangeStatusBarOrientationNotification),
                                        nullptr, nullptr, record(kVZRUIOrientationKey, [] {
                                            return plat::Value(interfaceOrientation());
                                        })));
    // The new tokens replace the old ones under the lock, so a second call leaves one set of
    // observers, not two.
    std::lock_guard lock(mutex_);
    for (const auto& token : stateTokens_)
        center.removeObserver(token);
    stateTokens_ = std::move(tokens);
}

void VZRCrashReportingController::captureInitialNotificationStates() {
    // Read on the calling thread; only the writes wait for the logging queue.
    const std::string device = std::to_string(deviceOrientation());
    const std::string interface = std::to_string(interfaceOrientation());
    plat::DispatchQueuePtr queue = VZRContextLoggingQueue();
    if (!queue)
        return;
    queue->async([device, interface] {
        // The app is recorded as in the foreground at start.
        VZRUserLoggingWriteInternalKeyValue(kVZRInBackgroundKey, "0");
        VZRUserLoggingWriteInternalKeyValue(kVZRDeviceOrientationKey, device);
        VZRUserLoggingWriteInternalKeyValue(kVZRUIOrientationKey, interface);
    });
}

void VZRCrashReportingController::vizezeSettingsDownloaded() {
    plat::NotificationCenter::Token token;
    {
        std::lock_guard lock(mutex_);
        // Acts only for the first notification after setup; the flag and token are taken under the
        // lock, the observer is removed outside it.
        if (!observingSettings_)
            return;
        observingSettings_ = false;
        token = settingsToken_;
        settingsToken_ = {};
    }
    plat::NotificationCenter::defaultCenter().removeObserver(token);
    auto d = delegate();
    // Fresh settings: the cached ones predate the download.
    if (d && d->settingsForCrashReportingController(*this).vedudoduVuzidorazavEnabled())
        registerAnalyticsEventListener();
}

void VZRCrashReportingController::registerAnalyticsEventListener() {
    {
        std::lock_guard lock(mutex_);
        // The flag is set under the lock before registering, so concurrent callers register one
        // listener.
        if (registeredAnalyticsEventListener_)
            return;
        registeredAnalyticsEventListener_ = true;
    }
    // Events that give no dictionary or no JSON are dropped; the rest are logged with the "$A$:"
    // prefix.
    VZRDCRAnalytics::registerAnalyticsEventListener([](rt::ObjectPtr event) {
        std::optional<plat::Dictionary> dictionary = VZRDAVAEventToDictionary(event);
        if (!dictionary)
            return;
        auto json = plat::JSONSerialization::string(plat::Value(std::move(*dictionary)));
        if (!json) {
            VZRSDKLog(VZRLogLevelWarn, "WARN  [%s:%d] Unable to convert event to json\n", VZR_HERE);
            return;
        }
        VZRLog("$A$:%@", *json);
    });
}

void VZRCrashReportingController::crashCallbackEntry(void* context) {
    // `context` must point to a live VZRCrashReportingController.
    static_cast<VZRCrashReportingController*>(context)->deliverCrashDelegateCallback();
}

void VZRCrashReportingController::deliverCrashDelegateCallback() {
    // delegate_ is weak: with no delegate left nothing is delivered.
    if (auto d = delegate_.lock())
        d->detectedCrash();
}
