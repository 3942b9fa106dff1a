/*
 * Turns C++ type information into readable names for error text, and raises std::logic_error when
 * a method body is called while null, with another signature, or on a receiver of another C++
 * type. It also keeps one process-wide handler for signature mismatches, which
 * reportSignatureMismatch calls after logging the report to the console.
 */
#include "platform/runtime/Imp.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <mutex>
#include <stdexcept>

#include "platform/foundation/Console.hpp"
#include "platform/foundation/NeverDestroyed.hpp"
#include "platform/runtime/Contract.hpp"
#include "platform/runtime/Runtime.hpp"

namespace plat::rt::detail {

// __cxa_demangle returns a malloc'd buffer, so std::free releases it. If demangling fails (nonzero
// status or null), the mangled name is returned unchanged.
std::string demangle(const std::type_info& type) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                &std::free);
    return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

void throwNullImplementation() {
    throw std::logic_error("call of a null method implementation (a marker)");
}

void throwSignatureMismatch(const std::type_info& have, const std::type_info& want) {
    throw std::logic_error("method signature mismatch: the implementation is " + demangle(have) +
                           ", the call is " + demangle(want));
}

void throwReceiverMismatch(const Object& receiver, const std::type_info& expected) {
    throw std::logic_error("method implementation expects a receiver of C++ type " + demangle(expected) +
                           ", got an instance of " + className(receiver));
}

} // namespace plat::rt::detail

namespace plat::rt {

// A null Imp has no signature to name, so its name is the word "null".
std::string Imp::signatureName() const {
    return p_ ? detail::demangle(p_->signature) : "null";
}

} // namespace plat::rt

namespace plat::rt {

namespace {

std::mutex& mismatchMutex() {
    static NeverDestroyed<std::mutex> mutex;
    return *mutex;
}

SignatureMismatchHandler& mismatchHandler() {
    static NeverDestroyed<SignatureMismatchHandler> handler;
    return *handler;
}

} // namespace

void setSignatureMismatchHandler(SignatureMismatchHandler handler) {
    std::lock_guard lock(mismatchMutex());
    mismatchHandler() = std::move(handler);
}

void reportSignatureMismatch(std::string_view selector, const std::string& implemented, const std::string& expected) {
    const std::string report = "runtime: \"" + std::string(selector) + "\" is implemented as " + implemented +
                               " but its caller sends it as " + expected + "; the call is not made";
    NSLogText(report);
    // The handler is copied under the lock and called after the lock is released. A handler that
    // itself calls setSignatureMismatchHandler therefore does not deadlock on the non-recursive
    // mutex.
    SignatureMismatchHandler handler;
    {
        std::lock_guard lock(mismatchMutex());
        handler = mismatchHandler();
    }
    if (handler) {
        handler(report);
    }
}

} // namespace plat::rt
