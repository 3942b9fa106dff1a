/*
 * Installs handlers for the crash signals. When one fires, the first thread to claim the
 * `signalRecorder` word writes a "signal" section and the process record into the signal file,
 * restores the actions and alternate stack found at initialisation, and lets the signal reach
 * them. Threads that fault meanwhile wait in `VZRProcessEndAfterRecording`. `VZRSignalInitialize`
 * fills the saved actions that `VZRSignalSafeInstallPreexistingHandlers` puts back. Each thread
 * needs its own alternate stack for `SA_ONSTACK`; `VZRSignalEnsureAltStack` maps one behind a
 * guard page, and the thread-local holder unmaps it when that thread ends.
 */
#include "crash/capture/VZRSignal.hpp"

#include "crash/capture/VZRContext.hpp"
#include "crash/capture/VZRFile.hpp"
#include "crash/capture/VZRProcess.hpp"
#include "crash/capture/VZRSDKLog.hpp"
#include "crash/capture/VZRUtilities.hpp"

#include "platform/dispatch/Clock.hpp"
#include "platform/dispatch/Thread.hpp"

#include <dlfcn.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// The size before rounding: the larger of this and `_SC_SIGSTKSZ`, rounded up to whole pages; with
// 4096-byte pages, 256 KiB is already 64 whole pages.
constexpr size_t kAltStackSize = 256 * 1024;

// Unknown error numbers give null here; the fallback keeps the `%s` argument of the log lines a
// valid string.
const char* signalErrorText(int error) {
    const char* text = ::strerrordesc_np(error); // no locale, no allocation
    return text ? text : "Unknown error";
}

// The calling thread's own alternate stack, unmapped when the thread ends.
struct ThreadAltStack {
    // `mapping` and `mappingSize` span the guard page too; `stack` is one page above `mapping`,
    // the address given to `sigaltstack` and compared with the current one at thread end.
    void* mapping = nullptr;
    size_t mappingSize = 0;
    void* stack = nullptr;

    // Disables the alternate stack only while it is still this one and not running, then unmaps.
    // If another stack replaced it, it just unmaps. If this one is in use, it keeps the mapping.
    ~ThreadAltStack() {
        if (!mapping)
            return;
        stack_t current{};
        if (::sigaltstack(nullptr, &current) == 0 && current.ss_sp == stack && !(current.ss_flags & SS_ONSTACK)) {
            stack_t disable{};
            disable.ss_flags = SS_DISABLE;
            ::sigaltstack(&disable, nullptr);
        } else if (current.ss_sp == stack) {
            return; // still in use: left mapped
        }
        ::munmap(mapping, mappingSize);
    }
};

// Thread-local, so each thread's destructor runs at that thread's exit and unmaps only the stack
// that thread mapped.
thread_local ThreadAltStack threadAltStack;

// Null unless a test set a slot; the handler then writes the monotonic time into it once the
// signal file is closed.
std::atomic<volatile int64_t*> recordStamp{nullptr};

// Only the `SA_SIGINFO` form counts, which is how `VZRSignalInitialize` installs it.
bool isOurHandler(const struct sigaction& action) {
    return (action.sa_flags & SA_SIGINFO) && action.sa_sigaction == &VZRSignalHandler;
}

// `SIG_IGN` and any real handler count as non-empty, so they are saved and restored.
bool isEmptyAction(const struct sigaction& action) {
    return !(action.sa_flags & SA_SIGINFO) && action.sa_handler == SIG_DFL;
}

// A signal the kernel does not raise again by itself: one sent by a process (si_code <= 0), SIGTRAP (the pc
// is already past the trap instruction) and SIGSYS from the system-call filter. Returning would consume it.
bool wouldBeLost(int signal, const siginfo_t* info) {
    // `SIGTRAP` counts as lost even without a `siginfo`.
    if (signal == SIGTRAP)
        return true;
    // Without `siginfo` the sender cannot be told, so the signal is taken as one the kernel raises
    // again.
    if (!VZRIsValidPointer(info))
        return false;
    // `kill` gives `SI_USER` (0) and `tgkill` gives `SI_TKILL` (negative); both are <= 0.
    return info->si_code <= 0 || (signal == SIGSYS && info->si_code == 1 /* SYS_SECCOMP */);
}

// With no valid `info` only errno and time are written. A negative `si_code` is sign-extended, so
// -6 is stored as 2^64 - 6.
void writeSignalSection(VZRFile* file, int signal, const siginfo_t* info, int savedErrno) {
    VZRFileBeginSection(file, "signal");
    VZRFileBeginObject(file);
    if (VZRIsValidPointer(info)) {
        VZRFileWriteUnsignedField(file, "number", static_cast<uint64_t>(signal));
        VZRFileWriteUnsignedField(file, "code", static_cast<uint64_t>(static_cast<int64_t>(info->si_code)));
        // For a signal sent by a process, si_addr holds the sender's pid, not an address.
        const uint64_t address = info->si_code > 0 ? reinterpret_cast<uint64_t>(info->si_addr) : 0;
        VZRFileWriteUnsignedField(file, "address", address);
        VZRFileWriteStringField(file, "name", VZRSignalNameForSignal(signal));
        VZRFileWriteStringField(file, "code_name", VZRSignalCodeNameForSignal(signal));
    }
    VZRFileWriteUnsignedField(file, "errno", static_cast<uint64_t>(static_cast<int64_t>(savedErrno)));
    VZRFileWriteUnsignedField(file, "time", VZRFileTime(plat::Clock::now()));
    VZRFileEndObject(file);
    VZRFileEndSection(file);
}

} // namespace

const char* VZRSignalNameForSignal(int signal) {
    switch (signal) {
    case SIGILL:
        return "SIGILL";
    case SIGTRAP:
        return "SIGTRAP";
    case SIGABRT:
        return "SIGABRT";
    case SIGFPE:
        return "SIGFPE";
    case SIGBUS:
        return "SIGBUS";
    case SIGSEGV:
        return "SIGSEGV";
    case SIGSYS:
        return "SIGSYS";
    default:
        return "UNKNOWN";
    }
}

// A code name exists only for `SIGABRT`; every other signal gets null.
const char* VZRSignalCodeNameForSignal(int signal) {
    return signal == SIGABRT ? "ABORT" : nullptr;
}

// The previous stack is saved only when it was enabled and differs from `stack`, so installing the
// same stack twice keeps the first saved original.
bool VZRSignalInstallAltStack(VZRSignalReadOnlyContext* signalContext, void* stack, size_t size) {
    stack_t next{};
    next.ss_sp = stack;
    next.ss_size = size;
    next.ss_flags = 0;
    stack_t previous{};
    if (!VZRIsValidPointer(stack) || ::sigaltstack(&next, &previous) != 0) {
        VZRSDKLog(VZRLogLevelWarn, "WARN  [%s:%d] Unable to setup stack %s\n", VZR_HERE, signalErrorText(errno));
        return false;
    }
    if (signalContext && !(previous.ss_flags & SS_DISABLE) && previous.ss_sp != stack)
        signalContext->originalStack = previous;
    return true;
}

void VZRSignalInitialize(VZRSignalReadOnlyContext* signalContext) {
    if (!VZRIsValidPointer(signalContext))
        return;
    // A signal file left from before is removed at start; a failure is only logged, and set-up
    // goes on.
    if (!VZRUnlinkIfExists(signalContext->path))
        VZRSDKLog(VZRLogLevelWarn, "WARN  [%s:%d] Unable to reset the signal log file %s\n", VZR_HERE,
                  signalErrorText(errno));
    // The capture handler goes in first, so that any of the handlers below can have `VZRHandler`
    // stop the other threads.
    VZRProcessInstallCaptureHandler();
    for (int slot = 0; slot < kVZRSignalCount; ++slot) {
        const int signal = kVZRHandledSignals[slot];
        struct sigaction action {};
        action.sa_sigaction = &VZRSignalHandler;
        sigemptyset(&action.sa_mask);
        // `SA_ONSTACK` runs the handler on the thread's alternate stack, so a `SIGSEGV` from an
        // exhausted stack can still be recorded.
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        struct sigaction previous {};
        if (::sigaction(signal, &action, &previous) != 0) {
            VZRSDKLog(VZRLogLevelWarn, "WARN  [%s:%d] Unable to install handler for %d (%s)\n", VZR_HERE, signal,
                      signalErrorText(errno));
            continue;
        }
        // Our own handler from an earlier initialisation is not a previous handler: chaining to it would
        // record again.
        if (!isEmptyAction(previous) && !isOurHandler(previous))
            signalContext->originalActions[slot] = previous;
    }
}

// Only the handled signals go back to `SIG_DFL`; the capture signal keeps its handler.
bool VZRSignalSafeRemoveHandlers() {
    bool ok = true;
    for (int slot = 0; slot < kVZRSignalCount; ++slot) {
        struct sigaction action {};
        action.sa_handler = SIG_DFL;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        if (::sigaction(kVZRHandledSignals[slot], &action, nullptr) != 0) {
            VZRSDKLog(VZRLogLevelWarn, "WARN  [%s:%d] Unable to set default handler for %d (%s)\n", VZR_HERE, slot,
                      signalErrorText(errno));
            ok = false;
        }
    }
    return ok;
}

bool VZRSignalSafeInstallPreexistingHandlers(VZRSignalReadOnlyContext* signalContext) {
    // Defaults come first, so a slot with no saved action ends at `SIG_DFL`.
    bool ok = VZRSignalSafeRemoveHandlers();
    if (!VZRIsValidPointer(signalContext))
        return false;
    // A handler running on the alternate stack cannot replace it (the kernel refuses); the stack it runs on
    // is its own thread's anyway, and the saved one belonged to the initialising thread.
    stack_t current{};
    const bool onAltStack = ::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_ONSTACK);
    // The saved stack is put back only when one was saved, was enabled, and this thread is not
    // running on its alternate stack.
    if (signalContext->originalStack.ss_sp && !(signalContext->originalStack.ss_flags & SS_DISABLE) && !onAltStack) {
        if (::sigaltstack(&signalContext->originalStack, nullptr) != 0) {
            VZRSDKLog(VZRLogLevelWarn, "WARN  [%s:%d] Unable to setup stack %s\n", VZR_HERE, signalErrorText(errno));
            ok = false;
        }
    }
    for (int slot = 0; slot < kVZRSignalCount; ++slot) {
        const struct sigaction& saved = signalContext->originalActions[slot];
        if (isEmptyAction(saved))
            continue;
        if (::sigaction(kVZRHandledSignals[slot], &saved, nullptr) != 0) {
            VZRSDKLog(VZRLogLevelWarn, "WARN  [%s:%d] Unable to install handler for %d (%s)\n", VZR_HERE, slot,
                      signalErrorText(errno));
            ok = false;
        }
    }
    return ok;
}

void VZRSignalHandler(int signal, siginfo_t* info, void* userContext) {
    // errno is saved before anything can change it; every return path restores it for the
    // interrupted code.
    const int savedErrno = errno;
    errno = 0;
    VZRSDKLog(VZRLogLevelWarn, "WARN  [%s:%d] Signal: %d\n", VZR_HERE, signal);
    VZRContext& context = VZRSharedContext();
    VZRReadOnlyContext* readonly = context.readonly.load();
    VZRWritableContext* writable = context.writable.load();
    const bool haveContext = VZRIsValidPointer(readonly) && VZRIsValidPointer(writable);
    const pid_t self = VZRCurrentTid();

    // The handlers stay ours while the record is written, so a second thread that faults meanwhile waits for
    // the record instead of ending the process half-way through it. A fault inside this handler, on the
    // recording thread itself, goes to the default action.
    if (!haveContext || writable->signalRecorder.load() == self) {
        VZRSignalSafeRemoveHandlers();
        errno = savedErrno;
        return;
    }
    sigset_t none;
    sigemptyset(&none);
    // Unmasks every signal, the handled one included, so a nested fault on this thread re-enters
    // the handler and takes the branch above.
    if (::pthread_sigmask(SIG_SETMASK, &none, nullptr) != 0)
        VZRSDKLog(VZRLogLevelWarn, "WARN  [%s:%d] Unable to unmask signals - we risk infinite recursion here\n",
                  VZR_HERE);

    pid_t expected = 0;
    // A losing thread, or a crash another path already marked, waits for that record and exits
    // with status 1; `VZRProcessEndAfterRecording` never returns.
    if (!writable->signalRecorder.compare_exchange_strong(expected, self) || VZRContextMarkAndCheckIfCrashed()) {
        VZRSDKLog(VZRLogLevelWarn,
                  "WARN  [%s:%d] Error: aborting signal handler because crash has already occurred", VZR_HERE);
        VZRProcessEndAfterRecording();
    }

    VZRFile file;
    // If the file cannot be opened, no record is written, but the handlers are still restored and
    // the waiting threads released.
    if (!VZRFileInitWithPath(&file, readonly->signal.path, false)) {
        VZRSDKLog(VZRLogLevelWarn, "WARN  [%s:%d] Unable to open signal file\n", VZR_HERE);
    } else {
        writeSignalSection(&file, signal, info, savedErrno);
        VZRHandler(&file, self, static_cast<const ucontext_t*>(VZRIsValidPointer(userContext) ? userContext : nullptr));
        VZRFileClose(&file);
        if (volatile int64_t* stamp = recordStamp.load())
            *stamp = plat::Clock::monotonicNanos();
    }

    // The previous actions go back before returning, so a fault the kernel raises again when the
    // instruction re-runs reaches them.
    VZRSignalSafeInstallPreexistingHandlers(&readonly->signal);
    VZRProcessMarkRecordDone();

    // Blocking the signal makes `tgkill` leave it pending. Removing it from `uc_sigmask` unblocks
    // it when the handler returns, and it goes to the restored action.
    if (wouldBeLost(signal, info)) {
        // Pending until this handler returns, then delivered to the previous action.
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, signal);
        ::pthread_sigmask(SIG_BLOCK, &only, nullptr);
        if (VZRIsValidPointer(userContext))
            sigdelset(&static_cast<ucontext_t*>(userContext)->uc_sigmask, signal);
        ::syscall(SYS_tgkill, ::getpid(), self, signal);
    }
    errno = savedErrno;
}

// Uses stdio, so it is for normal code, not a handler. It is skipped under a debugger and reports
// each handled signal whose action is not ours, naming the `dladdr` symbol when found.
void VZRSignalCheckHandlers() {
    VZRReadOnlyContext* readonly = VZRSharedContext().readonly.load();
    if (VZRIsValidPointer(readonly) && readonly->debuggerAttached)
        return;
    for (const int signal : kVZRHandledSignals) {
        struct sigaction current {};
        if (::sigaction(signal, nullptr, &current) != 0) {
            std::fprintf(stderr, "Unable to read signal handler\n");
            continue;
        }
        if (isOurHandler(current))
            continue;
        const void* handler = (current.sa_flags & SA_SIGINFO) ? reinterpret_cast<const void*>(current.sa_sigaction)
                                                               : reinterpret_cast<const void*>(current.sa_handler);
        Dl_info info{};
        const char* symbol = ::dladdr(handler, &info) != 0 ? info.dli_sname : nullptr;
        std::fprintf(stderr,
                     "[Vuzidorazav] The signal %s has a non-Vuzidorazav handler (%s).  This will interfere with "
                     "reporting.\n",
                     VZRSignalNameForSignal(signal), symbol ? symbol : "(null)");
    }
}

bool VZRSignalEnsureAltStack() {
    stack_t current{};
    // Any enabled alternate stack is kept, even one this file did not map.
    if (::sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE))
        return true;
    const long pageSize = std::max(::sysconf(_SC_PAGESIZE), 4096L);
    const long minimum = ::sysconf(_SC_SIGSTKSZ);
    size_t size = std::max(kAltStackSize, minimum > 0 ? static_cast<size_t>(minimum) : size_t{0});
    // Rounds up to whole pages: a 300000-byte minimum with 4096-byte pages gives 304095 / 4096 =
    // 74 pages, 303104 bytes.
    size = (size + static_cast<size_t>(pageSize) - 1) / static_cast<size_t>(pageSize) * static_cast<size_t>(pageSize);
    // One more page below the stack for the guard.
    const size_t mappingSize = size + static_cast<size_t>(pageSize);
    void* mapping = ::mmap(nullptr, mappingSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (mapping == MAP_FAILED)
        return false;
    // The guard page below: a handler that overruns its stack faults instead of writing into other memory.
    ::mprotect(mapping, static_cast<size_t>(pageSize), PROT_NONE);
    void* stack = static_cast<char*>(mapping) + pageSize;
    stack_t next{};
    next.ss_sp = stack;
    next.ss_size = size;
    if (::sigaltstack(&next, nullptr) != 0) {
        ::munmap(mapping, mappingSize);
        return false;
    }
    // Recorded only after `sigaltstack` succeeded, so the destructor handles only a mapping that
    // was installed.
    threadAltStack.mapping = mapping;
    threadAltStack.mappingSize = mappingSize;
    threadAltStack.stack = stack;
    return true;
}

void VZRSignalSetRecordStampForTesting(volatile int64_t* slot) {
    recordStamp.store(slot);
}

// Gives each thread started through the platform's thread-start hook its own alternate stack.
void VZRSignalInstallThreadStartHook() {
    plat::setThreadStartHook([] { VZRSignalEnsureAltStack(); });
}
