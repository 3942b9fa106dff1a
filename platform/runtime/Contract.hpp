#pragma once
// Message<R(P...)> is one message that a part of the system sends another by name through the runtime: its
// selector and the one signature both sides use, declared once. The receiver installs it with `implement`,
// which refuses at compile time a body of another signature; the sender asks `implementedBy` and sends it
// with `send`. A method found under the selector with another signature is a porting fault, never behaviour
// of the device: it is reported (a console line naming the selector and both signatures, and the handler a
// test program sets) and the message is answered as not implemented.

#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include "platform/runtime/Imp.hpp"
#include "platform/runtime/Messaging.hpp"
#include "platform/runtime/Runtime.hpp"

namespace plat::rt {

// What happens, beside the console line, when a method is found with another signature than its caller
// declares. Test programs set one that fails the running test; the default does nothing more.
using SignatureMismatchHandler = std::function<void(const std::string& report)>;
void setSignatureMismatchHandler(SignatureMismatchHandler handler);
void reportSignatureMismatch(std::string_view selector, const std::string& implemented,
                             const std::string& expected);

template <class Sig> class Message;

template <class R, class... P> class Message<R(P...)> {
    static_assert((std::is_same_v<detail::Arg<P>, P> && ...),
                  "a message declares text as std::string, objects as rt::ObjectPtr and integers as int64_t "
                  "or uint64_t");

public:
    constexpr explicit Message(const char* selector) : selector_(selector) {}

    const char* selector() const { return selector_; }
    Sel sel() const { return Sel(selector_); }

    // Whether a message to the receiver (an instance, or a class for a class method) runs a body of this
    // signature.
    bool implementedBy(const Object& receiver) const {
        return matches(methodImplementation(object_getClass(receiver), sel()));
    }
    bool implementedBy(const ObjectPtr& receiver) const { return receiver && implementedBy(*receiver); }
    bool implementedBy(Class* cls) const { return cls && implementedBy(static_cast<const Object&>(*cls)); }
    // Whether instances of the class would answer it.
    bool instancesImplement(Class* cls) const { return cls && matches(methodImplementation(cls, sel())); }

    R send(Object& receiver, P... args) const { return msgSend<R>(receiver, sel(), std::move(args)...); }
    // A message to null does nothing, as on the device.
    R send(const ObjectPtr& receiver, P... args) const { return msgSend<R>(receiver, sel(), std::move(args)...); }
    R send(Class* cls, P... args) const {
        if (!cls) {
            if constexpr (std::is_void_v<R>) {
                return;
            } else {
                return R{};
            }
        }
        return msgSend<R>(static_cast<Object&>(*cls), sel(), std::move(args)...);
    }

    // Installs the body on the class (use metaclass(cls) for a class method); the previous body, if any.
    template <class F> Imp implement(Class* cls, F&& body) const {
        using Traits = detail::CallableTraits<std::remove_cvref_t<F>>;
        checkBody<typename Traits::Ret>(typename Traits::Args{});
        return replaceMethod(cls, sel(), Imp(std::forward<F>(body)));
    }

private:
    template <class Ret, class Self, class... Q> static constexpr void checkBody(detail::TypeList<Self, Q...>) {
        static_assert(std::is_same_v<Ret, R>, "the body returns another type than the message declares");
        static_assert(std::is_same_v<detail::TypeList<std::decay_t<Q>...>, detail::TypeList<P...>>,
                      "the body takes other parameters than the message declares");
    }

    bool matches(const Imp& imp) const {
        if (!imp) {
            return false;
        }
        if (imp.hasSignature<R, P...>()) {
            return true;
        }
        reportSignatureMismatch(selector_, imp.signatureName(), detail::demangle(typeid(R(P...))));
        return false;
    }

    const char* selector_;
};

} // namespace plat::rt
