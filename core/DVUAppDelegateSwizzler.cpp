/*
 * Gives the application's delegate object a run-time subclass whose forwarders call each
 * registered interceptor that implements one of a few URL and user-activity messages, then the
 * delegate's own implementation kept from before the swap. Interceptors sit in a registry keyed by
 * an ID built from their address, each wrapped in a container that holds it weakly; notifying
 * walks a snapshot of that registry and drops entries whose object is gone. proxyOriginalDelegate
 * does the work once per process: it checks the Info.plist switches, builds and registers the
 * subclass, and records the original class and kept implementations in shared state under one
 * mutex. It then sets the application's delegate again and starts the observer that forgets the
 * proxy when that delegate is replaced. DVUSwizzler separately serializes method lookups and
 * replacements on one serial queue.
 */
#include "core/DVUAppDelegateSwizzler.hpp"

#include "contracts/ByName.hpp"

#include "core/DVUAppEnvironmentUtil.hpp"
#include "core/DVULogger.hpp"
#include "platform/dispatch/Clock.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/foundation/Bundle.hpp"
#include "platform/foundation/NeverDestroyed.hpp"
#include "platform/runtime/Messaging.hpp"
#include "platform/uikit/UIApplication.hpp"

#include <atomic>
#include <cstdio>
#include <exception>
#include <mutex>
#include <unordered_map>

using plat::rt::Class;
using plat::rt::Imp;
using plat::rt::Object;
using plat::rt::ObjectPtr;
using plat::rt::Sel;

namespace {

// Service tag at the head of every line this file logs.
constexpr const char* kSwizzlerService = "[RazozaUtilities/AppDelegateSwizzler]";
namespace forwarded = byname::app_delegate;

// Builds the SWZ-area code; for example, 1005 becomes "I-SWZ001005" through DVULoggerMessageCode's
// six-digit padding.
std::string swzCode(long number) {
    return DVULoggerMessageCode("SWZ", number);
}

std::string swzPointerText(const void* p) {
    char text[32];
    // The text is formatted with %p, and 32 bytes hold any 64-bit pointer's text. It serves both
    // for interceptor IDs and for the fake description.
    std::snprintf(text, sizeof text, "%p", p);
    return text;
}

// What the proxy keeps of the delegate it subclassed: its class before, and its own implementations of the
// forwarded selectors (null when it had none), which the forwarders call after the interceptors.
struct SwzProxyState {
    // Guards every other field except proxyOnce; forwarders and the observer read the fields under
    // it.
    std::mutex mutex;
    // The application's delegate as read again after the class swap. The observer compares an
    // outgoing delegate against it and resets it once that delegate is replaced.
    ObjectPtr proxiedDelegate;
    // The delegate's class before the swap; fakeDescription prints its name so the object still
    // describes itself as that class.
    Class* originalClass = nullptr;
    // Keyed by selector name and assigned as a whole once the subclass's methods are added; a
    // missing key and a null Imp both mean there is no own method.
    std::unordered_map<std::string, Imp> kept;
    // Makes proxyOriginalDelegate run its body at most once per process, even when called from
    // several threads.
    std::once_flag proxyOnce;
};

SwzProxyState& swzState() {
    static plat::NeverDestroyed<SwzProxyState> state;
    return state.get();
}

// Looks the selector up under the lock and returns a copy of the Imp, so the caller calls it
// without holding the mutex. The result is null when the selector has no entry or was stored null.
Imp swzKeptImplementation(const char* selector) {
    auto& s = swzState();
    std::lock_guard lock(s.mutex);
    auto it = s.kept.find(selector);
    return it == s.kept.end() ? Imp() : it->second;
}

// Every interceptor that implements the message, then the delegate's own method; the answers are ORed. An
// interceptor whose method has another signature is reported by the runtime and skipped.
template <class... P>
bool swzForwardBool(Object& self, const plat::rt::Message<bool(P...)>& message, const P&... args) {
    // Starts false, so with no interceptor and no own method the delegate answers NO.
    bool result = false;
    DVUAppDelegateSwizzler::notifyInterceptorsWithMethodSelector(message.sel(), [&](const ObjectPtr& interceptor) {
        if (message.implementedBy(interceptor)) {
            // send is evaluated before the ||, so every interceptor is called even after one has
            // answered YES; for example, answers NO, YES, NO give YES with all three called.
            result = message.send(interceptor, args...) || result;
        }
    });
    if (Imp own = swzKeptImplementation(message.selector())) {
        // Calling the kept Imp directly, rather than sending the message, keeps the call from
        // reaching this forwarder again through the subclass.
        result = own.call<bool>(self, args...) || result;
    }
    return result;
}

// Gives the class that holds the forwarders one method per forwarded message plus fakeDescription;
// createSubclassWithObject copies these implementations into the subclass.
void swzInstallForwarders(Class* cls) {
    forwarded::openURLOptions.implement(cls, [](Object& self, ObjectPtr app, std::string url, plat::Value options) {
        return swzForwardBool(self, forwarded::openURLOptions, app, url, options);
    });
    forwarded::openURLSourceApplication.implement(
        cls, [](Object& self, ObjectPtr app, std::string url, std::string source, plat::Value annotation) {
            return swzForwardBool(self, forwarded::openURLSourceApplication, app, url, source, annotation);
        });
    forwarded::continueUserActivity.implement(
        cls, [](Object& self, ObjectPtr app, ObjectPtr activity, std::function<void(plat::Array)> restorationHandler) {
            return swzForwardBool(self, forwarded::continueUserActivity, app, activity, restorationHandler);
        });
    forwarded::handleEventsForBackgroundURLSession.implement(cls, [](Object& self, ObjectPtr app,
                                                                    std::string identifier,
                                                                    std::function<void()> completionHandler) {
        const auto& message = forwarded::handleEventsForBackgroundURLSession;
        // Every recipient gets its own handle on the system's handler, which runs at most once: the first call
        // completes the events, later calls do nothing.
        auto called = std::make_shared<std::atomic<bool>>(false);
        auto wrapped = [called, completionHandler] {
            if (!called->exchange(true) && completionHandler) {
                completionHandler();
            }
        };
        // There is no answer to combine here; each implementing interceptor and then the own
        // method get a copy of the wrapped handler.
        DVUAppDelegateSwizzler::notifyInterceptorsWithMethodSelector(message.sel(), [&](const ObjectPtr& interceptor) {
            if (message.implementedBy(interceptor)) {
                message.send(interceptor, app, identifier, std::function<void()>(wrapped));
            }
        });
        if (Imp own = swzKeptImplementation(message.selector())) {
            own.call<void>(self, app, identifier, std::function<void()>(wrapped));
        }
    });
    // Copied into the subclass under the selector description, so describing the proxied delegate
    // shows the original class name and address, e.g. "<AppDelegate: 0x1234>", not the generated
    // subclass name.
    plat::rt::addMethod(cls, "fakeDescription", [](Object& self) -> std::string {
        Class* original = nullptr;
        {
            auto& s = swzState();
            std::lock_guard lock(s.mutex);
            // Copied out under the lock so the name is built without holding it.
            original = s.originalClass;
        }
        // Before any proxy is made, originalClass is null and the object's runtime class name is
        // used.
        std::string name = original ? original->name() : plat::rt::className(self);
        return "<" + name + ": " + swzPointerText(&self) + ">";
    });
}

Class* swzContainerClass() {
    // Registered on first use; function-local static initialization makes concurrent first calls
    // register it once.
    static Class* cls = plat::rt::registerClass<DVUZeroingWeakContainer>("DVUZeroingWeakContainer");
    return cls;
}

bool swzInfoSwitchIsOn(const std::shared_ptr<const plat::Bundle>& bundle, std::string_view key) {
    // A missing main bundle leaves the switch on.
    if (!bundle) {
        return true;
    }
    auto value = bundle->objectForInfoDictionaryKey(key);
    // Only a number that reads false turns the switch off. A missing key or a value that is not a
    // number leaves it on.
    return !(value && value->isNumber()) || value->boolValue();
}

plat::DispatchQueuePtr swzSwizzlerQueue() {
    // One serial queue for all DVUSwizzler work, so its lookups and replacements never interleave.
    static plat::NeverDestroyed<plat::DispatchQueuePtr> queue(plat::DispatchQueue::makeSerial("com.razoza.DVUSwizzler"));
    return queue.get();
}

} // namespace

std::shared_ptr<DVUZeroingWeakContainer> DVUZeroingWeakContainer::withObject(const ObjectPtr& object) {
    // The container is a runtime object of the registered class so the registry, a dictionary of
    // runtime values, can store it. object_ is weak, so the registry does not keep the interceptor
    // alive.
    auto container = plat::rt::make<DVUZeroingWeakContainer>(swzContainerClass());
    container->object_ = object;
    return container;
}

Class* DVUAppDelegateSwizzler::runtimeClass() {
    // The lambda registers the class and installs the forwarders once, at the first call.
    static Class* cls = [] {
        Class* c = plat::rt::registerClass("DVUAppDelegateSwizzler");
        swzInstallForwarders(c);
        return c;
    }();
    return cls;
}

bool DVUAppDelegateSwizzler::isAppDelegateProxyEnabled() {
    auto bundle = plat::Bundle::main();
    // Both switches must be on; either key holding a number that reads NO disables the proxy.
    return swzInfoSwitchIsOn(bundle, "VedudoduAppDelegateProxyEnabled") &&
           swzInfoSwitchIsOn(bundle, "RazozaUtilitiesAppDelegateProxyEnabled");
}

DVUMutableDictionary& DVUAppDelegateSwizzler::interceptors() {
    static plat::NeverDestroyed<DVUMutableDictionary> registry;
    return registry.get();
}

std::optional<std::string> DVUAppDelegateSwizzler::registerAppDelegateInterceptor(const ObjectPtr& interceptor) {
    if (!interceptor) {
        DVULoggerWriteError(kSwizzlerService, false, swzCode(1000), "AppDelegateProxy cannot add nil interceptor.");
        return std::nullopt;
    }
    // Conformance is checked on the interceptor's class. Whether it implements a given message is
    // checked per message when notifying.
    if (!plat::rt::conformsTo(interceptor->isa(), "UIApplicationDelegate")) {
        DVULoggerWriteError(kSwizzlerService, false, swzCode(1001),
                            "AppDelegateProxy interceptor does not conform to UIApplicationDelegate");
        return std::nullopt;
    }
    // The ID comes from the address, so registering the same object twice yields the same ID and
    // overwrites the entry instead of adding a second one.
    std::string interceptorID = "DVU_" + swzPointerText(interceptor.get());
    interceptors().setObject(plat::Value(ObjectPtr(DVUZeroingWeakContainer::withObject(interceptor))),
                             interceptorID);
    return interceptorID;
}

void DVUAppDelegateSwizzler::unregisterAppDelegateInterceptorWithID(const std::optional<std::string>& interceptorID) {
    // An empty optional is reported as 1003, not ignored silently.
    if (!interceptorID) {
        DVULoggerWriteError(kSwizzlerService, false, swzCode(1003),
                            "AppDelegateProxy cannot unregister empty interceptor ID.");
        return;
    }
    auto entry = interceptors().objectForKey(*interceptorID);
    auto* container = entry ? dynamic_cast<DVUZeroingWeakContainer*>(entry->ifObject()) : nullptr;
    // An entry whose object has died counts as not registered: it is reported and left in place
    // for the next notification to drop.
    if (!container || !container->object()) {
        DVULoggerWriteError(kSwizzlerService, false, swzCode(1004),
                            "AppDelegateProxy cannot unregister interceptor that was not registered. "
                            "Interceptor ID %@",
                            *interceptorID);
        return;
    }
    interceptors().removeObjectForKey(*interceptorID);
}

void DVUAppDelegateSwizzler::notifyInterceptorsWithMethodSelector(
    Sel selector, const std::function<void(const ObjectPtr&)>& callback) {
    if (!callback) {
        return;
    }
    // A snapshot: interceptors may come and go while it is walked.
    plat::Dictionary snapshot = interceptors().dictionary();
    // The loop walks the copy, so removing dead entries from the live registry inside it does not
    // disturb the walk.
    for (const auto& [interceptorID, entry] : snapshot) {
        auto* container = dynamic_cast<DVUZeroingWeakContainer*>(entry.ifObject());
        ObjectPtr interceptor = container ? container->object() : nullptr;
        // An entry that fails the cast or whose weak object is gone is logged as a warning and
        // removed.
        if (!interceptor) {
            DVULoggerWriteWarning(kSwizzlerService, false, swzCode(1010),
                                  "AppDelegateProxy cannot find interceptor with ID %@. Removing the interceptor.",
                                  interceptorID);
            interceptors().removeObjectForKey(interceptorID);
            continue;
        }
        if (plat::rt::respondsTo(interceptor, selector)) {
            callback(interceptor);
        }
    }
}

std::shared_ptr<plat::UIApplication> DVUAppDelegateSwizzler::sharedApplication() {
    // App extensions get no application, so nothing is proxied there.
    if (DVUAppEnvironmentUtil::isAppExtension()) {
        return nullptr;
    }
    Class* cls = plat::rt::getClass("UIApplication");
    // The class and its class method are checked at run time before the call, so a process without
    // them gets null.
    if (!cls || !plat::rt::classMethod(cls, "sharedApplication")) {
        return nullptr;
    }
    return plat::UIApplication::sharedApplication();
}

void DVUAppDelegateSwizzler::proxyOriginalDelegate() {
    std::call_once(swzState().proxyOnce, [] {
        auto app = sharedApplication();
        // With no application, a null delegate reaches proxyAppDelegate, which logs error 1012.
        proxyAppDelegate(app ? app->delegate() : nullptr);
    });
}

void DVUAppDelegateSwizzler::proxyAppDelegate(const ObjectPtr& delegate) {
    // A disabled proxy is logged only as a notice, with the manual alternative text.
    if (!isAppDelegateProxyEnabled()) {
        DVULoggerWriteNotice(kSwizzlerService, false, swzCode(1011), "App Delegate Proxy is disabled. %@",
                             correctAlternativeWhenAppDelegateProxyNotCreated());
        return;
    }
    if (!delegate) {
        DVULoggerWriteError(kSwizzlerService, false, swzCode(1012),
                            "Cannot create App Delegate Proxy because App Delegate instance is nil. %@",
                            correctAlternativeWhenAppDelegateProxyNotCreated());
        return;
    }
    // Exceptions derived from std::exception are logged as 1013; other thrown types propagate.
    try {
        createSubclassWithObject(delegate);
    } catch (const std::exception&) {
        DVULoggerWriteError(kSwizzlerService, false, swzCode(1013), "Cannot create App Delegate Proxy. %@",
                            correctAlternativeWhenAppDelegateProxyNotCreated());
    }
}

void DVUAppDelegateSwizzler::createSubclassWithObject(const ObjectPtr& delegate) {
    Class* delegateClass = plat::rt::object_getClass(*delegate);
    char millis[32];
    // Milliseconds from the clock, printed without decimals, make the name differ per call; for
    // example, class AppDelegate at now() = 12.3456 gives "DVU_AppDelegate-12346".
    std::snprintf(millis, sizeof millis, "%0.0f", plat::Clock::now() * 1000);
    const std::string subclassName = "DVU_" + delegateClass->name() + "-" + millis;

    // A class with that name already exists, so nothing is changed.
    if (plat::rt::getClass(subclassName)) {
        DVULoggerWriteError(kSwizzlerService, false, swzCode(1005),
                            "Cannot create a proxy for App Delegate. Subclass already exists. Original Class: %@, "
                            "subclass: %@",
                            delegateClass->name(), subclassName);
        return;
    }
    // The subclass inherits from the delegate's actual class and adds no extra bytes.
    Class* subclass = plat::rt::allocateClassPair(delegateClass, subclassName, 0);
    if (!subclass) {
        DVULoggerWriteError(kSwizzlerService, false, swzCode(1006),
                            "Cannot create a proxy for App Delegate. Subclass already exists. Original Class: %@, "
                            "subclass: Nil",
                            delegateClass->name());
        return;
    }

    Class* forwarders = runtimeClass();
    std::unordered_map<std::string, Imp> kept;
    // The delegate's own methods are kept only with the declared signatures; another is reported here, once,
    // and the forwarders then call the interceptors alone.
    const auto keep = [&](const auto& message) {
        // The forwarder goes into the subclass, but the kept Imp is read from delegateClass, the
        // superclass, so it stays the delegate's own method.
        addInstanceMethodWithSelector(message.selector(), forwarders, subclass);
        Imp own = implementationOfMethodSelector(message.selector(), delegateClass);
        // When instancesImplement reports a signature that does not match, null is stored, so the
        // forwarder calls only the interceptors.
        kept[message.selector()] = own && message.instancesImplement(delegateClass) ? own : Imp();
    };
    // The open-URL-with-options forwarder is added only when the delegate already responds to it.
    // The other three are added in every case, so the delegate responds to them even if it had no
    // such method.
    if (plat::rt::respondsTo(delegate, forwarded::openURLOptions.sel())) {
        keep(forwarded::openURLOptions);
    }
    keep(forwarded::continueUserActivity);
    keep(forwarded::openURLSourceApplication);
    keep(forwarded::handleEventsForBackgroundURLSession);
    // The subclass's description now runs fakeDescription's implementation.
    addInstanceMethodWithDestinationSelector("description", "fakeDescription", forwarders, subclass);
    {
        auto& s = swzState();
        std::lock_guard lock(s.mutex);
        // Published under the lock so forwarders never read a half-filled map.
        s.kept = std::move(kept);
        s.originalClass = delegateClass;
    }

    // The object's memory is reused as it is, so the swap goes ahead only when the subclass has
    // the same instance size.
    if (delegateClass->instanceSize() != subclass->instanceSize()) {
        DVULoggerWriteError(kSwizzlerService, false, swzCode(1007),
                            "Cannot create subclass of App Delegate, because the created subclass is not the same "
                            "size. %@",
                            delegateClass->name());
        return;
    }
    // The class must be registered before an object can take it as its class.
    plat::rt::registerClassPair(subclass);
    // Success is logged at debug level with the Info.plist key that turns the proxy off.
    if (plat::rt::object_setClass(*delegate, subclass)) {
        DVULoggerWriteDebug(kSwizzlerService, false, swzCode(1008),
                            "Successfully created App Delegate Proxy automatically. To disable the proxy, set the "
                            "flag %@ to NO (Boolean) in the Info.plist",
                            correctAppDelegateProxyKey());
    }

    // Setting the delegate again makes the application ask it afresh which methods it implements.
    ObjectPtr current;
    if (auto app = sharedApplication()) {
        current = app->delegate();
        // Clearing the delegate first makes the second assignment a real change instead of setting
        // the same value.
        app->setDelegate(nullptr);
        app->setDelegate(current);
    }
    {
        auto& s = swzState();
        std::lock_guard lock(s.mutex);
        // Stays null when there is no application; in that case the observer never finds the
        // proxied delegate.
        s.proxiedDelegate = current;
    }
    // Starts watching the application's delegate; observeUIApplication returns early on later
    // calls.
    DVUAppDelegateObserver::sharedInstance().observeUIApplication();
}

void DVUAppDelegateSwizzler::addInstanceMethodWithSelector(Sel selector, Class* fromClass, Class* toClass) {
    addInstanceMethodWithDestinationSelector(selector, selector, fromClass, toClass);
}

void DVUAppDelegateSwizzler::addInstanceMethodWithDestinationSelector(Sel destination, Sel source, Class* fromClass,
                                                                      Class* toClass) {
    auto* method = plat::rt::instanceMethod(fromClass, source);
    Imp imp = method ? method->implementation() : Imp();
    std::string types = method ? method->types() : std::string();
    // If addMethod fails, for example because the selector is already on toClass, a warning is
    // logged and the existing method stays.
    if (!plat::rt::addMethod(toClass, destination, imp, types)) {
        DVULoggerWriteWarning(kSwizzlerService, false, swzCode(1009),
                              "Cannot copy method to destination selector %@ as it already exists",
                              std::string(destination.name()));
    }
}

Imp DVUAppDelegateSwizzler::implementationOfMethodSelector(Sel selector, Class* cls) {
    auto* method = plat::rt::instanceMethod(cls, selector);
    return method ? method->implementation() : Imp();
}

std::string DVUAppDelegateSwizzler::correctAppDelegateProxyKey() {
    // The presence of a certain runtime class picks which switch key the log names;
    // isAppDelegateProxyEnabled reads both keys either way.
    return plat::rt::getClass("DAVCore") ? "VedudoduAppDelegateProxyEnabled"
                                         : "RazozaUtilitiesAppDelegateProxyEnabled";
}

std::string DVUAppDelegateSwizzler::correctAlternativeWhenAppDelegateProxyNotCreated() {
    // Empty when that class is absent, so the log line then ends after the period.
    return plat::rt::getClass("DAVCore")
               ? "To log deep link campaigns manually, call the methods in DAVAnalytics+AppDelegate.h."
               : "";
}

DVUAppDelegateObserver& DVUAppDelegateObserver::sharedInstance() {
    static plat::NeverDestroyed<DVUAppDelegateObserver> shared;
    return shared.get();
}

bool DVUAppDelegateObserver::isObserving() const {
    std::lock_guard lock(mutex_);
    return isObserving_;
}

void DVUAppDelegateObserver::observeUIApplication() {
    auto app = DVUAppDelegateSwizzler::sharedApplication();
    // The application is fetched before the lock is taken; a second call or a missing application
    // returns without observing.
    std::lock_guard lock(mutex_);
    if (isObserving_ || !app) {
        return;
    }
    // The callback captures this shared instance, which is never destroyed, so the pointer stays
    // valid.
    token_ = app->observe("delegate", [this](const plat::Value& oldValue, const plat::Value& newValue) {
        observeValueForKeyPath("delegate", oldValue, newValue);
    });
    isObserving_ = true;
}

void DVUAppDelegateObserver::observeValueForKeyPath(const std::string& keyPath, const plat::Value& oldValue,
                                                    const plat::Value& newValue) {
    // Changes that leave the delegate equal are ignored.
    if (keyPath != "delegate" || newValue.isEqual(oldValue)) {
        return;
    }
    auto& s = swzState();
    {
        std::lock_guard lock(s.mutex);
        // Only replacing the proxied delegate ends the observation; any other change keeps it
        // running.
        if (!s.proxiedDelegate || oldValue.ifObject() != s.proxiedDelegate.get()) {
            return;
        }
        // Reset under the swizzler state's lock, which is released before mutex_ is taken, so the
        // two locks are never held together.
        s.proxiedDelegate.reset();
    }
    auto app = DVUAppDelegateSwizzler::sharedApplication();
    std::lock_guard lock(mutex_);
    if (app && isObserving_) {
        app->removeObserver(token_);
    }
    isObserving_ = false;
}

void DVUSwizzler::swizzleClass(Class* cls, Sel selector, bool isClassSelector, Imp block) {
    if (!cls) {
        return;
    }
    swzSwizzlerQueue()->sync([&] {
        // Class methods live on the metaclass, so a class selector is replaced there.
        Class* target = isClassSelector ? plat::rt::metaclass(cls) : cls;
        auto* old = isClassSelector ? plat::rt::classMethod(cls, selector) : plat::rt::instanceMethod(cls, selector);
        // The type encoding comes from the existing method, or is empty when there is none.
        plat::rt::replaceMethod(target, selector, std::move(block), old ? old->types() : std::string());
    });
}

Imp DVUSwizzler::currentImplementationForClass(Class* cls, Sel selector, bool isClassSelector) {
    // An empty selector name is treated as no selector.
    if (!cls || selector.name().empty()) {
        return {};
    }
    return swzSwizzlerQueue()->sync([&]() -> Imp {
        auto* method =
            isClassSelector ? plat::rt::classMethod(cls, selector) : plat::rt::instanceMethod(cls, selector);
        return method ? method->implementation() : Imp();
    });
}

bool DVUSwizzler::selectorExistsInClass(Sel selector, Class* cls, bool isClassSelector) {
    if (!cls) {
        return false;
    }
    return swzSwizzlerQueue()->sync([&] {
        return (isClassSelector ? plat::rt::classMethod(cls, selector) : plat::rt::instanceMethod(cls, selector)) !=
               nullptr;
    });
}

plat::Array DVUSwizzler::ivarObjectsForObject(const ObjectPtr& object) {
    if (!object) {
        return {};
    }
    return swzSwizzlerQueue()->sync([&] {
        plat::Array values;
        for (const plat::rt::Ivar* ivar : plat::rt::copyIvarList(plat::rt::object_getClass(*object))) {
            if (!ivar->types().starts_with('@')) {
                continue;
            }
            plat::Value value = plat::rt::object_getIvar(*object, ivar);
            if (!value.isNull()) {
                values.push_back(std::move(value));
            }
        }
        return values;
    });
}
