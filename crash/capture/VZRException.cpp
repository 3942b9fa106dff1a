/*
 * Records exceptions and chains the C++ terminate handler. Objective-C and C++ exceptions count as
 * fatal and go to the exception record with the crashed thread's capture, written on the exception
 * queue. Every other type goes to the custom-exceptions A/B log. VZRExceptionInitialize saves the
 * earlier terminate handler in the read-only context and installs VZRTerminateHandler. That
 * handler rethrows the active exception to classify and record it, then calls the saved handler
 * and aborts.
 */
#include "crash/capture/VZRException.hpp"

#include "crash/capture/VZRContext.hpp"
#include "crash/capture/VZRFile.hpp"
#include "crash/capture/VZRProcess.hpp"
#include "crash/capture/VZRSDKLog.hpp"
#include "crash/capture/VZRUtilities.hpp"

#include "platform/dispatch/Clock.hpp"
#include "platform/foundation/Console.hpp"
#include "platform/foundation/Error.hpp"
#include "platform/runtime/Messaging.hpp"
#include "platform/runtime/Runtime.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <typeinfo>

namespace {

// The text written to the "type" field; any value not listed is written as "unknown".
const char* exceptionTypeName(uint32_t type) {
    switch (type) {
    case VZRExceptionTypeObjectiveC:
        return "objective-c";
    case VZRExceptionTypeCpp:
        return "c++";
    case VZRExceptionTypeJavascript:
        return "javascript";
    case VZRExceptionTypeCustom:
        return "custom";
    default:
        return "unknown";
    }
}

// An absent value omits the key entirely instead of writing a null.
void writeOptionalHex(VZRFile* file, const char* key, const std::optional<std::string>& value) {
    if (value)
        VZRFileWriteHexField(file, key, value->data(), value->size());
}

// Name and reason are hex-encoded with their strlen length; null gives length 0. The frames array
// is left out when there are no frames.
void writeExceptionSection(VZRFile* file, uint32_t type, const char* name, const char* reason, uint64_t time,
                           const std::vector<VZRStackFrame>& frames) {
    VZRFileBeginSection(file, "exception");
    VZRFileBeginObject(file);
    VZRFileWriteStringField(file, "type", exceptionTypeName(type));
    VZRFileWriteHexField(file, "name", name, name ? std::strlen(name) : 0);
    VZRFileWriteHexField(file, "reason", reason, reason ? std::strlen(reason) : 0);
    VZRFileWriteUnsignedField(file, "time", time);
    if (!frames.empty()) {
        VZRFileWriteKey(file, "frames");
        VZRFileBeginArray(file);
        for (const VZRStackFrame& frame : frames) {
            VZRFileBeginObject(file);
            VZRFileWriteUnsignedField(file, "pc", frame.address);
            writeOptionalHex(file, "symbol", frame.symbol);
            VZRFileWriteUnsignedField(file, "offset", frame.offset);
            writeOptionalHex(file, "library", frame.library);
            writeOptionalHex(file, "file", frame.fileName);
            VZRFileWriteUnsignedField(file, "line", frame.lineNumber);
            VZRFileEndObject(file);
        }
        VZRFileEndArray(file);
    }
    VZRFileEndObject(file);
    VZRFileEndSection(file);
}

// Sends a message at crash time only when the delegate answers respondsTo, so a delegate without
// the method is never messaged.
void notifyPotentiallySubmittableCrash() {
    VZRReadOnlyContext* readonly = VZRSharedContext().readonly.load();
    if (!VZRIsValidPointer(readonly) || !VZRIsValidPointer(readonly->delegate))
        return;
    static constexpr const char* kNotice = "potentiallySubmittableCrashOccurred";
    if (plat::rt::respondsTo(*readonly->delegate, kNotice))
        plat::rt::msgSend<void>(*readonly->delegate, kNotice);
}

// When demangling fails, the mangled text itself is used, and null becomes "".
std::string demangledTypeName(const char* mangled) {
    return VZRDemangleOperation::demangleCppSymbol(mangled).value_or(mangled ? mangled : "");
}

// C++ records carry no frames and always notify the delegate.
void recordCpp(const std::string& name, const char* reason) {
    VZRExceptionRecord(VZRExceptionTypeCpp, name.c_str(), reason, {}, true);
}

// Must run while an exception is active, as inside a terminate handler. `throw;` rethrows it so
// the catch clauses can see its real type. Without one, it returns before the rethrow. For
// example, std::runtime_error("bad") matches the std::exception clause, and typeid on the
// reference yields the dynamic type, so the demangled runtime_error name and "bad" are recorded.
void catchAndRecordActiveException() {
    std::type_info* type = abi::__cxa_current_exception_type();
    if (!type) {
        VZRSDKLog(VZRLogLevelWarn, "WARN  [%s:%d] no active exception\n", VZR_HERE);
        return;
    }
    const char* mangled = type->name();
    if (!VZRIsValidPointer(mangled)) {
        VZRSDKLog(VZRLogLevelWarn, "WARN  [%s:%d] Error: invalid parameter\n", VZR_HERE);
        return;
    }
    VZRSDKLog(VZRLogLevelWarn, "WARN  [%s:%d] Recording exception of type '%s'\n", VZR_HERE, mangled);
    try {
        throw;
    } catch (const plat::Exception& exception) {
        VZRExceptionRecordNSException(exception);
    } catch (const char* text) {
        recordCpp("const char *", text);
    } catch (const std::string& text) {
        recordCpp("std::string", text.c_str());
    } catch (const std::exception& exception) {
        recordCpp(demangledTypeName(typeid(exception).name()), exception.what());
    } catch (const std::exception* exception) {
        // A thrown null pointer falls back to the type_info name and an empty reason.
        recordCpp(exception ? demangledTypeName(typeid(*exception).name()) : demangledTypeName(mangled),
                  exception ? exception->what() : "");
    } catch (...) {
        recordCpp(demangledTypeName(mangled), "");
    }
}

} // namespace

// Runs as a set-up task, before the read-only region is protected, so it can still store the
// earlier handler there.
void VZRExceptionInitialize(VZRExceptionReadOnlyContext* context, std::atomic<uint32_t>* customExceptionCounter) {
    if (!VZRIsValidPointer(context))
        return;
    if (!VZRUnlinkIfExists(context->path))
        VZRSDKLog(VZRLogLevelWarn, "WARN  [%s:%d] Unable to reset the exception file %s\n", VZR_HERE,
                  std::strerror(errno));
    // The capture handler lets the record show every thread also when no signal handler is installed.
    VZRProcessInstallCaptureHandler();
    // set_terminate returns the handler it replaced; VZRTerminateHandler chains to this saved one.
    context->originalTerminateHandler = std::set_terminate(&VZRTerminateHandler);
    if (customExceptionCounter)
        customExceptionCounter->store(0);
}

// Does nothing before the context is initialised. The time is taken once so the written record
// carries the moment of the call.
void VZRExceptionRecord(uint32_t type, const char* name, const char* reason, const std::vector<VZRStackFrame>& frames,
                        bool notifyDelegate) {
    if (!VZRContextIsInitialized())
        return;
    VZRReadOnlyContext* readonly = VZRSharedContext().readonly.load();
    VZRWritableContext* writable = VZRSharedContext().writable.load();
    const bool fatal = type == VZRExceptionTypeObjectiveC || type == VZRExceptionTypeCpp;
    VZRSDKLog(VZRLogLevelWarn, "WARN  [%s:%d] Recording an exception structure (%d, %d)\n", VZR_HERE,
              notifyDelegate ? 1 : 0, fatal ? 1 : 0);
    const uint64_t time = VZRFileTime(plat::Clock::now());
    if (fatal) {
        // The thread that raised it is the crashed thread, whichever thread the queue runs the record on.
        const pid_t crashed = VZRCurrentTid();
        // Captures by reference, which holds because both paths below run the record before this
        // function returns.
        auto record = [&] {
            VZRFile file;
            if (!VZRFileInitWithPath(&file, readonly->exception.path, false)) {
                VZRSDKLog(VZRLogLevelWarn, "WARN  [%s:%d] Unable to open exception file\n", VZR_HERE);
                return;
            }
            writeExceptionSection(&file, type, name, reason, time, frames);
            VZRHandler(&file, crashed, nullptr);
            VZRFileClose(&file);
            if (notifyDelegate)
                notifyPotentiallySubmittableCrash();
        };
        // A sync onto the serial queue from that same queue would never start, so the record runs
        // directly there. It also runs directly when there is no queue yet.
        const plat::DispatchQueuePtr queue = VZRContextExceptionQueue();
        if (queue && !queue->isCurrent())
            queue->sync(record);
        else
            record();
    } else {
        // Non-fatal types are appended to the custom-exceptions A/B files;
        // writable->userLogging.customExceptionsCurrent tracks which file is current.
        VZRUserLoggingWriteAndCheckABFiles(&readonly->userLogging.customExceptions,
                                           &writable->userLogging.customExceptionsCurrent, [&](VZRFile* file) {
                                               writeExceptionSection(file, type, name, reason, time, frames);
                                           });
    }
    VZRSDKLog(VZRLogLevelWarn, "WARN  [%s:%d] Finished recording an exception structure\n", VZR_HERE);
}

void VZRExceptionRecordNSException(const plat::Exception& exception) {
    VZRSDKLog(VZRLogLevelWarn, "WARN  [%s:%d] Recording an NSException\n", VZR_HERE);
    std::vector<VZRStackFrame> frames;
    // Only return addresses are recorded; each frame is built from its address alone.
    for (void* address : exception.callStackReturnAddresses())
        frames.push_back(VZRStackFrame::stackFrameWithAddress(reinterpret_cast<uint64_t>(address)));
    VZRExceptionRecord(VZRExceptionTypeObjectiveC, exception.name().c_str(), exception.reason().c_str(), frames, true);
}

void VZRExceptionRaiseTestException() {
    plat::Exception::raise("VuzidorazavTestException", "This is an Objective-C exception using for testing.");
}

// Skipped under a debugger, because handlers are not installed then. It warns when another
// terminate handler has replaced this one, or when any uncaught-exception handler is set, naming
// the symbol and image that dladdr finds.
void VZRExceptionCheckHandlers() {
    VZRReadOnlyContext* readonly = VZRSharedContext().readonly.load();
    if (VZRIsValidPointer(readonly) && readonly->debuggerAttached)
        return;
    auto warn = [](const char* what, const void* handler) {
        VZRDladdrNames(reinterpret_cast<uintptr_t>(handler), [what](const char* symbol, const char* path) {
            plat::NSLogText(std::string("[Vuzidorazav:Crash] Warning: ") + what + " is '" +
                            (symbol ? symbol : "unknown") + "' in '" + (path ? path : "unknown") + "'");
        });
    };
    const std::terminate_handler terminate = std::get_terminate();
    if (terminate != &VZRTerminateHandler)
        warn("std::get_terminate", reinterpret_cast<const void*>(terminate));
    if (const plat::UncaughtExceptionHandler uncaught = plat::uncaughtExceptionHandler())
        warn("NSUncaughtExceptionHandler", reinterpret_cast<const void*>(uncaught));
}

// Entered by std::terminate. It records the active exception, calls the saved handler, and aborts
// if that handler returns.
void VZRTerminateHandler() {
    VZRSDKLog(VZRLogLevelWarn, "WARN  [%s:%d] C++ terminate handler invoked\n", VZR_HERE);
    VZRReadOnlyContext* readonly = VZRSharedContext().readonly.load();
    std::terminate_handler previous = VZRIsValidPointer(readonly) ? readonly->exception.originalTerminateHandler
                                                                  : nullptr;
    // A saved handler that is this function would call itself forever, so it is treated as none.
    if (previous == &VZRTerminateHandler) {
        VZRSDKLog(VZRLogLevelWarn, "WARN  [%s:%d] Error: original handler was set recursively\n", VZR_HERE);
        previous = nullptr;
    }
    if (previous) {
        VZRSDKLog(VZRLogLevelWarn, "WARN  [%s:%d] restoring pre-existing handler\n", VZR_HERE);
        // The earlier handler is put back before recording. If it was already the installed one,
        // this handler aborts at once without recording.
        if (std::set_terminate(previous) == previous) {
            VZRSDKLog(VZRLogLevelWarn, "WARN  [%s:%d] handler has already been restored, aborting\n", VZR_HERE);
            std::abort();
        }
    }
    catchAndRecordActiveException();
    if (previous) {
        VZRSDKLog(VZRLogLevelWarn, "WARN  [%s:%d] invoking pre-existing handler\n", VZR_HERE);
        previous();
    }
    VZRSDKLog(VZRLogLevelWarn, "WARN  [%s:%d] aborting\n", VZR_HERE);
    std::abort();
}
