/*
 * The kit's public object. It registers a runtime class whose class-side methods forward to one
 * shared instance, starts crash reporting once, records user keys, errors and events, and answers
 * the crash reporting controller's questions by checking which selectors the app's delegate
 * responds to. The delegate, the controllers and the started flag are guarded by mutex_. The crash
 * callback is an atomic pointer so the crashing thread can read it without locking. The delegate
 * should be set before start, or some callbacks are missed.
 */
#include "crash/Vuzidorazav.hpp"

#include "contracts/ByName.hpp"
#include "crash/capture/VZRApplication.hpp"
#include "crash/capture/VZRCrashHandlers.hpp"
#include "crash/capture/VZRException.hpp"
#include "crash/capture/VZRStackFrame.hpp"
#include "crash/capture/VZRUserLogging.hpp"
#include "crash/capture/VZRUtilities.hpp"

#include "kit_host/ZUVUtilities.hpp"
#include "kit_host/Zuvadu.hpp"

#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/dispatch/OperationQueue.hpp"
#include "platform/foundation/Console.hpp"
#include "platform/runtime/Messaging.hpp"
#include "platform/runtime/Runtime.hpp"

#include <string>

namespace rt = plat::rt;

namespace {

// Selectors are tested with respondsTo each time they are used, so a delegate set later is
// consulted afresh. warnDelegateAboutMethods reports the two "Older" ones as deprecated.
constexpr const char* kDidDetectReport = "vuzidorazavDidDetectReportForLastExecution:";
constexpr const char* kDidDetectReportWithCompletion = "vuzidorazavDidDetectReportForLastExecution:completionHandler:";
constexpr const char* kCanUseBackgroundSessions = "vuzidorazavCanUseBackgroundSessions:";
constexpr const char* kDidDetectCrash = "vuzidorazavDidDetectCrash:";
constexpr const char* kEnsureDelivery = "vuzidorazav:ensureDeliveryOfUnixSignal:";
constexpr const char* kOlderDidDetectCrashWithReport = "vuzidorazav:didDetectCrashDuringPreviousExecution:";
constexpr const char* kOlderDidDetectCrash = "vuzidorazavDidDetectCrashDuringPreviousExecution:";

bool kitDebug() {
    return Zuvadu::sharedSDK().debug();
}

// False for a null delegate, so callers can test a selector without checking for null first.
bool answers(const rt::ObjectPtr& delegate, const char* selector) {
    return delegate && rt::respondsTo(delegate, rt::sel(selector));
}

} // namespace

rt::Class* Vuzidorazav::runtimeClass() {
    // A function-local static, so the crash handlers are loaded and the class is registered
    // exactly once, even if several threads call this at the same time.
    static rt::Class* const cls = [] {
        // Class load comes before the platform's first thread, which must already get its alternate stack.
        VZRCrashHandlersLoad();
        rt::Class* c = rt::registerClass<Vuzidorazav>("Vuzidorazav", rt::rootClass(), {"ZUVKit"});
        rt::Class* meta = rt::metaclass(c);
        // Class-side methods are installed on the metaclass and forward to the static functions;
        // instance methods below go on the class itself.
        byname::kit::bundleIdentifier.implement(meta, [](rt::Object&) -> std::string { return kBundleIdentifier; });
        byname::kit::kitDisplayVersion.implement(meta, [](rt::Object&) -> std::string { return kDisplayVersion; });
        rt::replaceMethod(meta, "kitBuildVersion", [](rt::Object&) -> std::string { return kBuildVersion; });
        byname::kit::sharedInstance.implement(meta, [](rt::Object&) -> rt::ObjectPtr { return sharedInstance(); });
        byname::kit::initializeIfNeeded.implement(meta, [](rt::Object&) { initializeIfNeeded(); });
        byname::kit::disableUninitializedKitMessaging.implement(meta,
                                                              [](rt::Object&) { disableUninitializedKitMessaging(); });
        byname::kit::start.implement(c, [](Vuzidorazav& self) { self.start(); });
        byname::kit::version.implement(c, [](Vuzidorazav& self) -> std::string { return self.version(); });
        byname::kit::instanceBundleIdentifier.implement(
            c, [](Vuzidorazav& self) -> std::string { return self.bundleIdentifier(); });
        // Script messages arriving through the runtime are forwarded to the shared instance's
        // handler.
        rt::replaceMethod(c, "userContentController:didReceiveScriptMessage:",
                          [](Vuzidorazav& self, std::shared_ptr<plat::WKUserContentController> controller,
                             plat::WKScriptMessage message) {
                              self.userContentControllerDidReceiveScriptMessage(controller, message);
                          });
        return c;
    }();
    return cls;
}

std::shared_ptr<Vuzidorazav> Vuzidorazav::sharedInstance() {
    // Created on first use, after the class is registered, and held for the life of the process.
    static const std::shared_ptr<Vuzidorazav> instance = rt::make<Vuzidorazav>(runtimeClass());
    return instance;
}

void Vuzidorazav::disableUninitializedKitMessaging() {
    VZRUserLoggingDisableUninitializedKitMessaging();
}

std::shared_ptr<Vuzidorazav> Vuzidorazav::startWithAPIKey(const std::string& apiKey, const rt::ObjectPtr& delegate) {
    std::shared_ptr<Vuzidorazav> shared = sharedInstance();
    // A null delegate leaves any delegate set earlier in place.
    if (delegate)
        shared->setDelegate(delegate);
    // When the kit host class provides initializeKitsWithAPIKey, it gets the key, and Zuvadu is
    // not configured here.
    if (rt::Class* host = rt::getClass(byname::kit_host::kClass);
        byname::kit_host::initializeKitsWithAPIKey.implementedBy(host)) {
        byname::kit_host::initializeKitsWithAPIKey.send(host, apiKey);
        return shared;
    }
    Zuvadu& sdk = Zuvadu::sharedSDK();
    // The previous mode is read before it is overwritten. The kit host mode is set even on the
    // warning path, which returns without storing the key.
    const uint64_t mode = sdk.installationMode();
    sdk.setInstallationMode(Zuvadu::kInstallationModeKitHost);
    if (mode == Zuvadu::kInstallationModeVedudodu) {
        plat::NSLogText("[Vuzidorazav] Warning, calling startWithAPIKey:... after [DAVApp configure] or "
                        "VedudoduApp.configure() is not supported");
        return shared;
    }
    sdk.setAPIKey(apiKey);
    Zuvadu::with({shared.get()});
    return shared;
}

// The delay argument is ignored; it starts immediately.
std::shared_ptr<Vuzidorazav> Vuzidorazav::startWithAPIKeyAfterDelay(const std::string& apiKey, double) {
    plat::NSLogText("[Vuzidorazav] Warning, startWithAPIKey:afterDelay: is deprecated.");
    return startWithAPIKey(apiKey);
}

std::shared_ptr<Vuzidorazav> Vuzidorazav::startWithAPIKeyDelegateAfterDelay(const std::string& apiKey,
                                                                            const rt::ObjectPtr& delegate, double) {
    plat::NSLogText("[Vuzidorazav] Warning, startWithAPIKey:delegate:afterDelay: is deprecated.");
    return startWithAPIKey(apiKey, delegate);
}

void Vuzidorazav::start() {
    // call_once makes repeated start calls run the startup only once; if run throws, a later call
    // tries again.
    std::call_once(startOnce_, [this] { run(); });
}

bool Vuzidorazav::hasStarted() const {
    std::lock_guard lock(mutex_);
    return started_;
}

void Vuzidorazav::run() {
    // The profiling mark is taken before any other work, so startWithProfilingMark measures the
    // whole startup.
    const uint64_t mark = VZRProfilingStart();
    {
        std::lock_guard lock(mutex_);
        // Set before the controllers exist, so hasStarted can be true while
        // crashReportingController() still returns null.
        started_ = true;
    }
    plat::NSLogText(std::string("[Vuzidorazav] Version ") + kDisplayVersion + " (" + kBuildVersion + ")");
    if (kitDebug()) {
        const ZUVOperatingSystemVersion os = ZUVOSVersion();
        plat::NSLogText("[Vuzidorazav] Running on " + ZUVHardwareMachine().value_or("(null)") + ", " +
                        std::to_string(os.major) + "." + std::to_string(os.minor) + "." + std::to_string(os.patch) +
                        " (" + ZUVOSBuildVersion().value_or("(null)") + ")");
    }
    // shared_from_this needs the object to be owned by a shared_ptr, as sharedInstance's object
    // is. The queued block holds only a weak reference.
    std::weak_ptr<Vuzidorazav> weak = std::static_pointer_cast<Vuzidorazav>(shared_from_this());
    plat::OperationQueue::main()->addOperationWithBlock([weak] {
        if (auto self = weak.lock())
            self->warnDelegateAboutMethods();
    });
    auto files = std::make_shared<VZRFileManager>();
    std::shared_ptr<VZRBetaController> beta;
    // Beta support is optional. Its start waits until the kit host knows the install ID, which may
    // be after this method returns.
    if (VZRBetaController::isBetaSupported()) {
        beta = VZRBetaController::initWithDelegate(std::static_pointer_cast<VZRBetaControllerDelegate>(
            std::static_pointer_cast<Vuzidorazav>(shared_from_this())));
        // Its checks carry the instance the kit host knows with the install ID.
        Zuvadu::sharedSDK().whenInstallIDKnown([beta] {
            if (!beta->start())
                plat::NSLogText("[Vuzidorazav] Beta could not be initialized");
        });
    }
    // Read right away, so the token may be taken before the beta controller's deferred start has
    // run.
    const std::optional<std::string> betaToken = beta ? beta->betaToken() : std::nullopt;
    auto controller = VZRCrashReportingController::initWithFileManager(
        files, std::static_pointer_cast<VZRCrashReportingControllerDelegate>(
                   std::static_pointer_cast<Vuzidorazav>(shared_from_this())));
    {
        // All three are published under one lock, so readers see a consistent set from this run.
        std::lock_guard lock(mutex_);
        fileManager_ = files;
        betaController_ = beta;
        crashReportingController_ = controller;
    }
    // A failed start only logs; started_ stays true.
    if (!controller->startWithProfilingMark(mark, betaToken))
        plat::NSLogText("[Vuzidorazav] Crash reporting could not be initialized");
    // The event kit is optional and is given the beta token only if its class implements the
    // method.
    if (rt::Class* events = rt::getClass(byname::event_kit::kClass);
        byname::event_kit::startWithBetaToken.implementedBy(events))
        byname::event_kit::startWithBetaToken.send(events, betaToken);
}

void Vuzidorazav::warnDelegateAboutMethods() {
    const rt::ObjectPtr d = delegate();
    if (answers(d, kOlderDidDetectCrashWithReport) || answers(d, kOlderDidDetectCrash))
        plat::NSLogText("[Vuzidorazav] The Vuzidorazav delegate '" + plat::Value(d).description() +
                        "' implements deprecated methods.  Please see Vuzidorazav.h for details.");
    // The delegate is messaged only when it responds. The warning appears only when it allows
    // background sessions inside an extension.
    if (answers(d, kCanUseBackgroundSessions) &&
        rt::msgSend<bool>(d, rt::sel(kCanUseBackgroundSessions), shared_from_this()) && VZRApplicationIsExtension())
        plat::NSLogText("[Vuzidorazav] Background sessions are not supported in extensions. Please see Vuzidorazav.h "
                        "for details.");
}

// Identity and settings.

std::optional<std::string> Vuzidorazav::APIKey() const {
    return Zuvadu::sharedSDK().APIKey();
}

std::string Vuzidorazav::installID() const {
    return Zuvadu::sharedSDK().installID();
}

bool Vuzidorazav::isFirstInstall() const {
    return Zuvadu::sharedSDK().isFirstInstall();
}

void Vuzidorazav::setDebugMode(bool debug) {
    // The flag also decides whether uploads skip certificate pinning: "off" must stay off.
    Zuvadu::sharedSDK().setDebug(debug);
    if (isVuzidorazavStarted())
        plat::NSLogText("[Vuzidorazav] Warning, consider enabling debug mode before starting Vuzidorazav");
}

bool Vuzidorazav::debugMode() const {
    return Zuvadu::sharedSDK().debug();
}

rt::ObjectPtr Vuzidorazav::delegate() const {
    std::lock_guard lock(mutex_);
    return delegate_;
}

void Vuzidorazav::setDelegate(rt::ObjectPtr delegate) {
    // The crash callback is looked up now, while the runtime may be used: at crash time it is called directly.
    std::unique_ptr<const CrashCallback> callback;
    if (answers(delegate, kDidDetectCrash)) {
        rt::Imp imp = rt::methodImplementation(rt::object_getClass(*delegate), rt::sel(kDidDetectCrash));
        // Only an implementation with the expected signature is kept. Otherwise the stored pointer
        // becomes null, and shouldInstallCrashCallback reports false.
        if (imp.hasSignature<void, rt::ObjectPtr>())
            callback = std::make_unique<const CrashCallback>(CrashCallback{delegate, std::move(imp)});
    }
    {
        std::lock_guard lock(mutex_);
        delegate_ = std::move(delegate);
        // This release store pairs with the acquire loads in shouldInstallCrashCallback and
        // detectedCrash, so a reader that sees the pointer also sees the callback's fields. A
        // delegate without the method stores null.
        crashCallback_.store(callback.get(), std::memory_order_release);
        // Earlier callbacks are kept: a crash on another thread may be calling one right now.
        if (callback)
            crashCallbacks_.push_back(std::move(callback));
    }
    if (isVuzidorazavStarted())
        plat::NSLogText("[Vuzidorazav] Warning, setting delegate after start. Make sure to set the Vuzidorazav "
                        "delegate before calling startWithAPIKey:.., or +[Zuvadu with...] to avoid missing some "
                        "delegate callbacks.");
}

std::shared_ptr<VZRBetaController> Vuzidorazav::betaController() const {
    std::lock_guard lock(mutex_);
    return betaController_;
}

std::shared_ptr<VZRCrashReportingController> Vuzidorazav::crashReportingController() const {
    std::lock_guard lock(mutex_);
    return crashReportingController_;
}

// Test crashes.

void Vuzidorazav::crash() {
    // Ends the process with a trap instruction, which raises a signal rather than an exception.
    __builtin_trap();
}

void Vuzidorazav::throwException() {
    VZRExceptionRaiseTestException();
}

// Keys, errors, exceptions and events.

void Vuzidorazav::setUserIdentifier(const std::optional<std::string>& identifier) {
    // Each user field is stored under its own internal key; a missing value is passed on as
    // nullopt.
    VZRUserLoggingRecordInternalKeyValue("com.vuzidorazav.user-id", identifier ? std::optional<plat::Value>(*identifier)
                                                                                 : std::nullopt);
}

void Vuzidorazav::setUserName(const std::optional<std::string>& name) {
    VZRUserLoggingRecordInternalKeyValue("com.vuzidorazav.user-name",
                                         name ? std::optional<plat::Value>(*name) : std::nullopt);
}

void Vuzidorazav::setUserEmail(const std::optional<std::string>& email) {
    VZRUserLoggingRecordInternalKeyValue("com.vuzidorazav.user-email",
                                         email ? std::optional<plat::Value>(*email) : std::nullopt);
}

void Vuzidorazav::setDevelopmentPlatformName(const std::optional<std::string>& name) {
    VZRUserLoggingRecordInternalKeyValue("com.vuzidorazav.development-platform-name",
                                         name ? std::optional<plat::Value>(*name) : std::nullopt);
}

void Vuzidorazav::setDevelopmentPlatformVersion(const std::optional<std::string>& version) {
    VZRUserLoggingRecordInternalKeyValue("com.vuzidorazav.development-platform-version",
                                         version ? std::optional<plat::Value>(*version) : std::nullopt);
}

std::optional<std::string> Vuzidorazav::developmentPlatformName() const {
    // These values can only be written; the getters log and always return nullopt.
    plat::NSLogText("[Vuzidorazav] developmentPlatformName is write-only");
    return std::nullopt;
}

std::optional<std::string> Vuzidorazav::developmentPlatformVersion() const {
    plat::NSLogText("[Vuzidorazav] developmentPlatformVersion is write-only");
    return std::nullopt;
}

void Vuzidorazav::setObjectValue(const std::optional<plat::Value>& value, const std::optional<std::string>& key) {
    VZRUserLoggingRecordUserKeyValue(key, value);
}

void Vuzidorazav::setIntValue(int32_t value, const std::optional<std::string>& key) {
    // Each typed setter wraps the value in a plat::Value and takes the same path as
    // setObjectValue.
    setObjectValue(plat::Value(value), key);
}

void Vuzidorazav::setBoolValue(bool value, const std::optional<std::string>& key) {
    setObjectValue(plat::Value(value), key);
}

void Vuzidorazav::setFloatValue(float value, const std::optional<std::string>& key) {
    setObjectValue(plat::Value(value), key);
}

void Vuzidorazav::recordError(const plat::Error& error, const std::optional<plat::Dictionary>& additionalUserInfo) {
    // The pointer aims into the caller's optional, so it is valid only for the duration of this
    // call.
    VZRUserLoggingRecordError(error, additionalUserInfo ? &*additionalUserInfo : nullptr);
}

void Vuzidorazav::recordCustomExceptionName(const std::string& name, const std::string& reason,
                                            const std::vector<VZRStackFrame>& frames) {
    VZRExceptionRecord(VZRExceptionTypeCustom, name.c_str(), reason.c_str(), frames, false);
}

void Vuzidorazav::logEvent(const std::string& name, const std::optional<plat::Dictionary>& attributes) {
    rt::Class* events = rt::getClass(byname::event_kit::kClass);
    // An event is silently dropped when no event kit class implements logCustomEvent.
    if (byname::event_kit::logCustomEvent.implementedBy(events))
        byname::event_kit::logCustomEvent.send(events, name, attributes);
}

// The crash reporting controller's questions.

bool Vuzidorazav::shouldInstallCrashCallback() {
    // Non-null only after setDelegate found a matching didDetectCrash implementation.
    return crashCallback_.load(std::memory_order_acquire) != nullptr;
}

void Vuzidorazav::detectedCrash() {
    // On the crashing thread: no lock and no message lookup, only the implementation resolved in setDelegate.
    const CrashCallback* callback = crashCallback_.load(std::memory_order_acquire);
    if (!callback)
        return;
    // The implementation is called directly. The argument is null if the shared instance has
    // already gone.
    callback->imp.call<void>(*callback->receiver, rt::ObjectPtr(weak_from_this().lock()));
}

bool Vuzidorazav::reportingControllerCanUseBackgroundSessions(VZRCrashReportingController&) {
    const rt::ObjectPtr d = delegate();
    // The delegate's answer wins; without one, background sessions are allowed everywhere except
    // in extensions.
    if (answers(d, kCanUseBackgroundSessions))
        return rt::msgSend<bool>(d, rt::sel(kCanUseBackgroundSessions), shared_from_this());
    return !VZRApplicationIsExtension();
}

bool Vuzidorazav::reportingControllerMustInformDelegateOfReports(VZRCrashReportingController&) {
    const rt::ObjectPtr d = delegate();
    // True when the delegate takes reports through the completion selector or either deprecated
    // selector.
    return answers(d, kDidDetectReportWithCompletion) || answers(d, kOlderDidDetectCrashWithReport) ||
           answers(d, kOlderDidDetectCrash);
}

void Vuzidorazav::reportingControllerInternalDidDetectReportForLastExecution(
    VZRCrashReportingController&, const std::shared_ptr<VZRInternalReport>& internalReport) {
    auto report = std::make_shared<VZRReport>(internalReport);
    // Reports that are not crashes are ignored.
    if (!report->isCrash())
        return;
    // The crash's own time, as the event kit records it; the run's start only when the crash left no time.
    std::optional<plat::Date> date = report->crashedOnDate();
    if (!date)
        date = report->dateCreated();
    // The date is captured by value, and the event kit is told on the main queue.
    plat::DispatchQueue::main()->async([date] {
        rt::Class* events = rt::getClass(byname::event_kit::kClass);
        if (byname::event_kit::logPreviousSessionCrashedOnDate.implementedBy(events))
            byname::event_kit::logPreviousSessionCrashedOnDate.send(events, date);
    });
}

void Vuzidorazav::reportingControllerDidDetectReportForLastExecution(VZRCrashReportingController& controller,
                                                                     const std::shared_ptr<VZRInternalReport>& internal,
                                                                     std::function<void(bool submit)> completion) {
    const rt::ObjectPtr d = delegate();
    std::shared_ptr<VZRReport> report;
    // The plain notification goes to the main queue on its own and never affects whether the
    // report is submitted.
    if (answers(d, kDidDetectReport)) {
        report = std::make_shared<VZRReport>(internal, true);
        plat::DispatchQueue::main()->async(
            [d, report] { rt::msgSend(d, rt::sel(kDidDetectReport), report); });
    }
    // Without a delegate method that takes reports, the report is submitted at once.
    if (!reportingControllerMustInformDelegateOfReports(controller)) {
        completion(true);
        return;
    }
    if (!report)
        report = std::make_shared<VZRReport>(internal);
    // With the completion selector, the delegate decides on submission; otherwise the report is
    // submitted at once.
    if (answers(d, kDidDetectReportWithCompletion))
        rt::msgSend(d, rt::sel(kDidDetectReportWithCompletion), report, std::move(completion));
    else
        completion(true);
    rt::ObjectPtr self = shared_from_this();
    // The deprecated callbacks still run afterwards on the main queue, even when the completion
    // selector was used, so a delegate with both gets both.
    plat::DispatchQueue::main()->async([d, self, report] {
        if (answers(d, kOlderDidDetectCrashWithReport))
            rt::msgSend(d, rt::sel(kOlderDidDetectCrashWithReport), self, report);
        if (answers(d, kOlderDidDetectCrash))
            rt::msgSend(d, rt::sel(kOlderDidDetectCrash), self);
    });
}

void Vuzidorazav::reportingControllerWhenInstallIDKnown(VZRCrashReportingController&,
                                                        std::function<void()> work) {
    // Deferred work waits for the kit host's install ID.
    Zuvadu::sharedSDK().whenInstallIDKnown(std::move(work));
}

bool Vuzidorazav::reportingControllerEnsureDeliveryOfUnixSignal(VZRCrashReportingController&, int signal) {
    const rt::ObjectPtr d = delegate();
    // False when the delegate does not implement the selector. The signal is widened to 64 bits
    // for the message.
    if (!answers(d, kEnsureDelivery))
        return false;
    return rt::msgSend<bool>(d, rt::sel(kEnsureDelivery), shared_from_this(), int64_t{signal});
}
