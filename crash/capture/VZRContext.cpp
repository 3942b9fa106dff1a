/*
 * Builds the process-wide crash-time context that crash-time code later only reads.
 * VZRContextInitialize makes three serial queues, carves the read-only context, two handler stacks
 * and the writable context from one allocator, and fills in every record path and setting. It then
 * queues the built-in set-up, the registered tasks and the metadata record on one dispatch group.
 * Once that group drains, the context is marked initialised and the allocator is write-protected.
 * Services holds the heap-side state behind one mutex. Tasks and the executable writer are read
 * only while an initialisation runs, so they must be set before VZRContextInitialize to take part.
 */
#include "crash/capture/VZRContext.hpp"

#include "crash/capture/VZRApplication.hpp"
#include "crash/capture/VZRFile.hpp"
#include "crash/capture/VZRHost.hpp"
#include "crash/capture/VZRSDKLog.hpp"
#include "crash/capture/VZRSignal.hpp"
#include "crash/capture/VZRUtilities.hpp"
#include "crash/capture/VZRVersion.hpp"

#include "kit_host/ZUVUtilities.hpp"
#include "platform/dispatch/Clock.hpp"
#include "platform/dispatch/DispatchGroup.hpp"
#include "platform/foundation/Console.hpp"
#include "platform/foundation/NeverDestroyed.hpp"

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace {

// Sizes of the writable and read-only regions handed to VZRAllocatorCreate. The writable region
// carries both handler stacks, 2 × 0x40000 = 524288 bytes, which leaves 20584 bytes for
// VZRWritableContext.
constexpr size_t kWritableSize = 544872;
constexpr size_t kReadOnlySize = 17056;
// Seconds VZRContextInitialize blocks on its set-up group. Past this it only logs a warning and
// still returns true, while the tasks keep running.
constexpr double kInitializationWait = 5.0;

// The parts of the context that live on the ordinary heap: the queues, the objects whose raw pointers the
// read-only context holds (kept alive here), and the set-up tasks of the other crash-time parts.
struct Services {
    std::mutex mutex;
    plat::DispatchQueuePtr logging;
    plat::DispatchQueuePtr binaryImages;
    plat::DispatchQueuePtr exception;
    plat::rt::ObjectPtr delegate;
    std::shared_ptr<void> crashCallbackContext;
    std::map<VZRContextTask, std::function<void(const VZRContextInitData&)>> tasks;
    std::function<bool(VZRFile*)> executableWriter;
};

// Kept in NeverDestroyed so its destructor never runs. The queues and the objects behind the
// read-only context's raw pointers therefore stay alive through exit-time destruction.
Services& services() {
    static plat::NeverDestroyed<Services> instance;
    return instance.get();
}

// The configuration with its own copies of the strings: set-up tasks may still run after initialisation
// returned (it waits five seconds at most), when the caller's strings are gone.
struct OwnedConfig {
    // Copies the whole struct first so the non-string fields (delegate, callback, masks, limits)
    // carry over. It then points each string field at this object's own copy. A pointer below 4096
    // becomes nullptr.
    explicit OwnedConfig(const VZRContextInitData& in) : data(in) {
        data.apiKey = keep(apiKey, in.apiKey);
        data.customBundleId = keep(customBundleId, in.customBundleId);
        data.activeDirectory = keep(activeDirectory, in.activeDirectory);
        data.sessionId = keep(sessionId, in.sessionId);
        data.installId = keep(installId, in.installId);
        data.betaToken = keep(betaToken, in.betaToken);
    }
    // Copying is deleted because data's string pointers point into this object's own optionals; a
    // copy would keep pointing at the original's strings.
    OwnedConfig(const OwnedConfig&) = delete;
    OwnedConfig& operator=(const OwnedConfig&) = delete;

    // The returned pointer lives as long as this object and the slot is not reassigned. Null and
    // any other value below 4096 yield nullptr and leave the slot empty.
    static const char* keep(std::optional<std::string>& slot, const char* text) {
        if (!VZRIsValidPointer(text))
            return nullptr;
        slot = text;
        return slot->c_str();
    }

    VZRContextInitData data;
    std::optional<std::string> apiKey, customBundleId, activeDirectory, sessionId, installId, betaToken;
};

// The allocator's memory comes zeroed (a fresh anonymous mapping, or zeroed heap memory when it falls
// back), so nothing is cleared here: clearing the two handler stacks would touch their 128 pages, most of
// the context's start-up, for bytes that are zero already.
void* allocate(VZRAllocator* allocator, size_t size, int type) {
    return VZRAllocatorSafeAllocate(allocator, size, type);
}

// `directory` + "/" + `name`, copied into the read-only region.
const char* recordPath(const char* directory, const char* name) {
    // For example, "/x/run" and "log_a.vzrrecord" give "/x/run/log_a.vzrrecord", and "/x/run/"
    // adds no second slash. An empty directory gives the bare name.
    std::string path(directory);
    if (!path.empty() && path.back() != '/')
        path += '/';
    path += name;
    return VZRDuplicateString(path.c_str());
}

// Builds every record path once, so crash-time code opens files by ready-made pointers and never
// builds strings. It also copies the limits the user-logging set-up reads from the read-only
// context.
void buildRecordPaths(VZRReadOnlyContext* readonly, const VZRContextInitData& config) {
    const char* dir = config.activeDirectory;
    readonly->metadataPath = recordPath(dir, "metadata.vzrrecord");
    readonly->binaryImagesPath = recordPath(dir, "binary_images.vzrrecord");
    readonly->exception.path = recordPath(dir, "exception.vzrrecord");
    readonly->signal.path = recordPath(dir, "signal.vzrrecord");
    readonly->machException.path = recordPath(dir, "mach_exception.vzrrecord");
    readonly->machException.maskToLeaveOut = config.machExceptionMask;
    VZRUserLoggingReadOnlyContext& logs = readonly->userLogging;
    logs.customExceptionPathA = recordPath(dir, "custom_exception_a.vzrrecord");
    logs.customExceptionPathB = recordPath(dir, "custom_exception_b.vzrrecord");
    logs.errorsPathA = recordPath(dir, "errors_a.vzrrecord");
    logs.errorsPathB = recordPath(dir, "errors_b.vzrrecord");
    logs.logPathA = recordPath(dir, "log_a.vzrrecord");
    logs.logPathB = recordPath(dir, "log_b.vzrrecord");
    logs.internalIncrementalKVPath = recordPath(dir, "internal_incremental_kv.vzrrecord");
    logs.internalCompactedKVPath = recordPath(dir, "internal_compacted_kv.vzrrecord");
    logs.userIncrementalKVPath = recordPath(dir, "user_incremental_kv.vzrrecord");
    logs.userCompactedKVPath = recordPath(dir, "user_compacted_kv.vzrrecord");
    logs.errorReportingEnabled = config.errorReportingEnabled;
    logs.customExceptionsEnabled = config.customExceptionsEnabled;
    logs.maxCustomExceptions = config.maxCustomExceptions;
    logs.logBufferSize = config.logBufferSize;
    logs.maxCustomKeys = config.maxCustomKeys;
}

// The body is copied under the lock and queued after the lock is released, so the task never runs
// holding the mutex and a later VZRContextSetTask cannot change it mid-run. A task that is absent
// or empty queues nothing. The lambda's shared_ptr keeps the configured strings alive until the
// task ends, even after initialisation has returned.
void addTask(plat::DispatchGroup& group, VZRContextTask task, const std::shared_ptr<OwnedConfig>& config) {
    std::function<void(const VZRContextInitData&)> body;
    {
        Services& s = services();
        std::lock_guard lock(s.mutex);
        auto found = s.tasks.find(task);
        if (found == s.tasks.end() || !found->second)
            return;
        body = found->second;
    }
    group.async(plat::DispatchQueue::global(plat::QueuePriority::defaultPriority),
                [body = std::move(body), config] { body(config->data); });
}

// Uses the same lookup as addTask. Initialisation uses it to decide whether this thread needs an
// alternate stack before the signal task is queued.
bool hasTask(VZRContextTask task) {
    Services& s = services();
    std::lock_guard lock(s.mutex);
    auto found = s.tasks.find(task);
    return found != s.tasks.end() && found->second;
}

// An absent value is passed on as nullptr.
void writeOptional(VZRFile* file, const char* key, const std::optional<std::string>& value) {
    VZRFileWriteStringField(file, key, value ? value->c_str() : nullptr);
}

} // namespace

VZRContext& VZRSharedContext() {
    // constinit forces static initialisation, so there is no lazy guard for a signal handler to
    // run into.
    static constinit VZRContext context;
    return context;
}

bool VZRContextInitialize(const VZRContextInitData* config) {
    if (!config)
        return false;
    VZRSafeReadPrepare();
    Services& s = services();
    {
        std::lock_guard lock(s.mutex);
        // Stored under the lock because the queue getters read these from any thread.
        s.logging = plat::DispatchQueue::makeSerial("com.ruzovid.vuzidorazav.ios.logging");
        s.binaryImages = plat::DispatchQueue::makeSerial("com.ruzovid.vuzidorazav.ios.binary-images");
        s.exception = plat::DispatchQueue::makeSerial("com.ruzovid.vuzidorazav.ios.exception");
    }

    VZRContext& context = VZRSharedContext();
    VZRAllocator* allocator = VZRAllocatorCreate(kWritableSize, kReadOnlySize);
    // Published before any allocation, so the notify block can protect this same allocator.
    context.allocator.store(allocator);
    auto* readonlyBytes = allocate(allocator, sizeof(VZRReadOnlyContext), VZRAllocationTypeReadOnly);
    void* signalStack = allocate(allocator, kVZRHandlerStackSize, VZRAllocationTypeWritable);
    void* machStack = allocate(allocator, kVZRHandlerStackSize, VZRAllocationTypeWritable);
    auto* writableBytes = allocate(allocator, sizeof(VZRWritableContext), VZRAllocationTypeWritable);
    // Returning here leaves both context pointers null, so VZRContextIsInitialized and
    // VZRContextMarkAndCheckIfCrashed answer false.
    if (!readonlyBytes || !writableBytes)
        return false;
    // construct_at runs the default member initialisers on the zeroed bytes. Zero alone would be
    // wrong for logFd (-1) and logThreshold (1).
    VZRReadOnlyContext* readonly = std::construct_at(static_cast<VZRReadOnlyContext*>(readonlyBytes));
    VZRWritableContext* writable = std::construct_at(static_cast<VZRWritableContext*>(writableBytes));
    readonly->signalStack = signalStack;
    readonly->machStack = machStack;
    readonly->initialized.store(false);
    context.readonly.store(readonly);
    context.writable.store(writable);
    // The context is published before the directory check. On a false return below it exists but
    // never becomes initialised.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (!VZRIsValidPointer(config->activeDirectory))
        return false;

    // Shared because the queued tasks, the metadata record and the group may outlive this call
    // when the wait times out.
    auto owned = std::make_shared<OwnedConfig>(*config);
    const VZRContextInitData& data = owned->data;

    const char* logPath = recordPath(data.activeDirectory, "sdk.log");
    readonly->logPath.store(logPath);
    // A failed unlink is only reported on the console with errno's text; initialisation continues.
    if (!VZRUnlinkIfExists(logPath))
        plat::NSLogText(std::string("[Vuzidorazav:Crash] Unable to write initialize SDK write paths ") +
                        std::strerror(errno));
    buildRecordPaths(readonly, data);

    readonly->debuggerAttached = VZRProcessDebuggerAttached();
    {
        // The owner references go into Services so the raw pointers stored next in the read-only
        // context stay valid.
        std::lock_guard lock(s.mutex);
        s.delegate = data.delegate;
        s.crashCallbackContext = data.crashCallback.context;
    }
    readonly->delegate = data.delegate.get();
    readonly->crashCallback = data.crashCallback.function;
    readonly->crashCallbackContext = data.crashCallback.context.get();
    readonly->firstInstall = data.firstInstall;

    const auto global = plat::DispatchQueue::global(plat::QueuePriority::defaultPriority);
    plat::DispatchGroup group;
    // These three built-in steps are queued on every initialisation, whether or not a debugger is
    // attached.
    group.async(global, [] { VZRHostSetup(); });
    group.async(global, [] { VZRUserLoggingInitialize(); });
    group.async(global, [] { VZRBinaryImageInit(); });
    addTask(group, VZRContextTask::binaryImages, owned);
    if (readonly->debuggerAttached) {
        VZRSDKLog(VZRLogLevelWarn, "WARN  [%s:%d] Debugger present - not installing handlers\n", VZR_HERE);
    } else {
        // Alternate stacks are per thread: this one is the initialising thread's; the platform's threads map
        // their own as they start.
        if (hasTask(VZRContextTask::signalHandlers))
            VZRSignalInstallAltStack(&readonly->signal, readonly->signalStack, kVZRHandlerStackSize);
        // The handler tasks go to a concurrent global queue, so nothing orders them against each
        // other or against the steps above.
        addTask(group, VZRContextTask::signalHandlers, owned);
        addTask(group, VZRContextTask::machExceptionHandlers, owned);
        addTask(group, VZRContextTask::exceptionHandlers, owned);
    }
    // The metadata record runs in the same group, so the read-only region is still writable while
    // it runs.
    group.async(global, [owned] { VZRContextRecordMetadata(&owned->data); });
    // notify fires after every queued block has ended, also when the wait below has already timed
    // out. Initialised is set first because protection makes the region read-only. A failed
    // protection is only logged, and the context still counts as initialised.
    group.notify(global, [readonly, allocator] {
        readonly->initialized.store(true);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (!VZRAllocatorProtect(allocator))
            VZRSDKLog(VZRLogLevelWarn, "WARN  [%s:%d] Error: Memory protection failed\n", VZR_HERE);
    });

    // A wait that only ends after its deadline counts as a time-out too: under virtual time a task that
    // itself waits moves the clock past the deadline before this wait sees the group empty.
    const int64_t start = plat::Clock::monotonicNanos();
    const bool finished = group.wait(kInitializationWait);
    const double waited = static_cast<double>(plat::Clock::monotonicNanos() - start) / 1e9;
    // For example, finished true after 5.3 s still warns, while finished true after 4.9 s does
    // not.
    if (!finished || waited > kInitializationWait)
        VZRSDKLog(VZRLogLevelWarn, "WARN  [%s:%d] Error: Delayed initialization\n", VZR_HERE);
    return true;
}

// Also public: it returns quietly before the read-only context exists or without a configuration.
void VZRContextRecordMetadata(const VZRContextInitData* config) {
    VZRReadOnlyContext* readonly = VZRSharedContext().readonly.load();
    if (!config || !VZRIsValidPointer(readonly))
        return;
    const char* path = readonly->metadataPath;
    // An old file is removed before the new one is opened. A failed open abandons the whole
    // record, but a failed unlink does not.
    if (!VZRUnlinkIfExists(path))
        VZRSDKLog(VZRLogLevelWarn, "WARN  [%s:%d] Unable to unlink existing metadata file %s\n", VZR_HERE, path);
    VZRFile file;
    if (!VZRFileInitWithPath(&file, path, false)) {
        VZRSDKLog(VZRLogLevelWarn, "WARN  [%s:%d] Unable to open metadata file %s\n", VZR_HERE, path);
        VZRSDKLog(VZRLogLevelWarn, "WARN  [%s:%d] Unable to record context metadata\n", VZR_HERE);
        return;
    }

    VZRFileBeginSection(&file, "identity");
    VZRFileBeginObject(&file);
    VZRFileWriteStringField(&file, "generator", kVZRGenerator);
    VZRFileWriteStringField(&file, "build_version", kVZRBuildVersion);
    VZRFileWriteStringField(&file, "display_version", kVZRDisplayVersion);
    VZRFileWriteStringField(&file, "api_key", config->apiKey);
    // Time of this record, written through VZRFileTime.
    VZRFileWriteUnsignedField(&file, "started_at", VZRFileTime(plat::Clock::now()));
    VZRFileWriteStringField(&file, "session_id", config->sessionId);
    VZRFileWriteStringField(&file, "install_id", config->installId);
    VZRFileWriteStringField(&file, "beta_token", config->betaToken);
    VZRFileWriteBoolField(&file, "absolute_log_timestamps", true);
    VZRFileEndObject(&file);
    VZRFileEndSection(&file);

    // A failed host section is logged, and the application and executable sections are still
    // written.
    if (!VZRHostWriteHost(&file))
        VZRSDKLog(VZRLogLevelWarn, "WARN  [%s:%d] Unable to write out host metadata\n", VZR_HERE);

    const std::string bundleId = ZUVAppEscapedBundleIdentifier();
    VZRFileBeginSection(&file, "application");
    VZRFileBeginObject(&file);
    // An empty bundle identifier is written as nullptr.
    VZRFileWriteStringField(&file, "bundle_id", bundleId.empty() ? nullptr : bundleId.c_str());
    VZRFileWriteStringField(&file, "custom_bundle_id", config->customBundleId);
    writeOptional(&file, "build_version", ZUVAppBundleVersion());
    writeOptional(&file, "display_version", ZUVAppShortVersion());
    writeOptional(&file, "extension_id", VZRApplicationExtensionPointIdentifier());
    VZRFileEndObject(&file);
    VZRFileEndSection(&file);

    // The writer is copied under the lock and called outside it, so a slow writer does not block
    // the queue getters.
    std::function<bool(VZRFile*)> executable;
    {
        Services& s = services();
        std::lock_guard lock(s.mutex);
        executable = s.executableWriter;
    }
    if (!executable)
        executable = VZRBinaryImageRecordExecutable;
    if (!executable(&file))
        VZRSDKLog(VZRLogLevelWarn, "WARN  [%s:%d] Unable to write out executable metadata\n", VZR_HERE);
    VZRFileClose(&file);
}

// Answers false before initialisation, after a failed allocation and while set-up tasks are still
// running.
bool VZRContextIsInitialized() {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    VZRReadOnlyContext* readonly = VZRSharedContext().readonly.load();
    return VZRIsValidPointer(readonly) && readonly->initialized.load();
}

bool VZRContextMarkAndCheckIfCrashed() {
    VZRWritableContext* writable = VZRSharedContext().writable.load();
    if (!VZRContextIsInitialized() || !VZRIsValidPointer(writable))
        return false;
    // exchange returns the old flag. The first crash sees false and sets it, and every later one
    // sees true. Before initialisation nothing is marked, so each call answers false.
    if (writable->crashOnce.exchange(true))
        return true;
    std::atomic_thread_fence(std::memory_order_seq_cst);
    return false;
}

// Answers an empty pointer until VZRContextInitialize has made the queues; the next two getters do
// the same.
plat::DispatchQueuePtr VZRContextLoggingQueue() {
    Services& s = services();
    std::lock_guard lock(s.mutex);
    return s.logging;
}

plat::DispatchQueuePtr VZRContextBinaryImagesQueue() {
    Services& s = services();
    std::lock_guard lock(s.mutex);
    return s.binaryImages;
}

plat::DispatchQueuePtr VZRContextExceptionQueue() {
    Services& s = services();
    std::lock_guard lock(s.mutex);
    return s.exception;
}

// Replaces any earlier body for this task. It affects only initialisations that start after this
// call, since addTask reads the map then.
void VZRContextSetTask(VZRContextTask task, std::function<void(const VZRContextInitData&)> body) {
    Services& s = services();
    std::lock_guard lock(s.mutex);
    s.tasks[task] = std::move(body);
}

// Read each time the metadata is recorded; an empty writer falls back to
// VZRBinaryImageRecordExecutable.
void VZRContextSetExecutableMetadataWriter(std::function<bool(VZRFile*)> writer) {
    Services& s = services();
    std::lock_guard lock(s.mutex);
    s.executableWriter = std::move(writer);
}
