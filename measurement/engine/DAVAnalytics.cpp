/*
 * Exposes the analytics engine to the runtime as a class whose class methods forward to
 * DMSAnalytics statics and whose instance methods forward to the DMSAnalytics shared instance. It
 * also registers a connector class as a component that other components reach through the interop
 * protocol. load() has to run first: it loads the engine and the screen-view reporter, builds the
 * runtime class and registers the connector registrant. App calls for events and user properties
 * pass a configured-app check before reaching the engine. Events given to log-event listeners are
 * wrapped as runtime objects, and the connector filters other origins' events and user properties
 * through fixed name sets and patterns.
 */
#include "measurement/engine/DAVAnalytics.hpp"
#include "contracts/ByName.hpp"
#include "measurement/engine/DMSScreenViewReporter.hpp"

#include "core/DAVApp.hpp"
#include "core/DAVComponentContainer.hpp"
#include "core/DAVConfiguration.hpp"
#include "core/DAVOptions.hpp"
#include "measurement/engine/DMSAnalytics.hpp"
#include "measurement/engine/DMSMeasurement.hpp"
#include "measurement/engine/DMSMonitor.hpp"
#include "measurement/messages/DMSParameterChecks.hpp"
#include "platform/foundation/NeverDestroyed.hpp"
#include "platform/foundation/RegularExpression.hpp"
#include "platform/runtime/Messaging.hpp"
#include "platform/runtime/Runtime.hpp"

namespace rt = plat::rt;

namespace {

// A typed value as the runtime shows it to other clients.
class DAVAnalyticsRuntimeValue : public rt::Object {
public:
    using rt::Object::Object;
    // Holds a DMSValue type code. Each accessor installed in davRuntimeValueClass returns the
    // stored value only when this code matches its own type; on a mismatch it returns 0 or an
    // empty string.
    int64_t type = 0;
    plat::Value value;
};

// Runtime view of a DMSEvent that runtimeEvent builds. Each of its parameters is wrapped as a
// DAVAnalyticsRuntimeValue object rather than stored as a plain value.
class DAVAnalyticsRuntimeEvent : public rt::Object {
public:
    using rt::Object::Object;
    plat::Value name;
    plat::Dictionary parameters;
    // The event it shows, handed back whole when a client passes the object on to the listeners.
    std::shared_ptr<const DMSEvent> source;
};

// Registers the value class on the first call only, through a function-local static. An accessor
// never converts between types: asking doubleValue of an int64 value gives 0, and asking
// stringValue of a double gives "".
rt::Class* davRuntimeValueClass() {
    static rt::Class* const cls = [] {
        rt::Class* c = rt::registerClass<DAVAnalyticsRuntimeValue>("DMSValue");
        byname::analytics::valueType.implement(c, [](DAVAnalyticsRuntimeValue& v) -> int64_t { return v.type; });
        byname::analytics::doubleValue.implement(c, [](DAVAnalyticsRuntimeValue& v) -> double {
            return v.type == DMSValue::DMSValueTypeDouble ? v.value.doubleValue() : 0;
        });
        byname::analytics::int64Value.implement(c, [](DAVAnalyticsRuntimeValue& v) -> int64_t {
            return v.type == DMSValue::DMSValueTypeInt64 ? v.value.integerValue() : 0;
        });
        byname::analytics::stringValue.implement(c, [](DAVAnalyticsRuntimeValue& v) -> std::string {
            return v.type == DMSValue::DMSValueTypeString ? v.value.stringValue() : std::string();
        });
        return c;
    }();
    return cls;
}

// Registers the event class on the first call only. Just the name and the parameters are reachable
// by name, so clients cannot read the held source event.
rt::Class* davRuntimeEventClass() {
    static rt::Class* const cls = [] {
        rt::Class* c = rt::registerClass<DAVAnalyticsRuntimeEvent>("DMSEvent");
        byname::analytics::eventName.implement(c, [](DAVAnalyticsRuntimeEvent& e) -> plat::Value { return e.name; });
        byname::analytics::eventParameters.implement(
            c, [](DAVAnalyticsRuntimeEvent& e) -> plat::Dictionary { return e.parameters; });
        return c;
    }();
    return cls;
}

// A null runtime value becomes nullopt, so the engine receives "no value" instead of a null Value
// object.
std::optional<plat::Value> davOptionalValue(const plat::Value& value) {
    return value.isNull() ? std::nullopt : std::optional<plat::Value>(value);
}

// Installs the class methods on the metaclass. Each one forwards its arguments to the engine
// unchanged, except that nullable values go through davOptionalValue and callbacks are rewrapped
// into the engine's own function types.
void davRegisterClassMethods(rt::Class* cls) {
    rt::Class* meta = rt::metaclass(cls);
    kDAVAnalyticsStartWithConfiguration.implement(
        meta, [](rt::Object&, std::shared_ptr<DAVAnalyticsConfiguration> configuration,
                 std::shared_ptr<DAVOptions> options) {
                          DAVAnalytics::startWithConfiguration(configuration, options);
                      });
    // Goes through DAVAnalytics rather than straight to the engine. It therefore gets the origin
    // "app" and the configured-app check.
    byname::analytics::logEventWithName.implement(meta, [](rt::Object&, std::string name, plat::Dictionary parameters) {
                          DAVAnalytics::logEventWithName(name, parameters);
                      });
    rt::replaceMethod(meta, "logEventWithOrigin:name:parameters:",
                      [](rt::Object&, std::string origin, std::string name, plat::Dictionary parameters) {
                          DAVAnalytics::logEventWithOrigin(origin, name, parameters);
                      });
    // Unlike logEventWithOrigin above, this call reaches the engine directly with no
    // configured-app check. The connector relies on it to send filtered events.
    byname::analytics::logInternalEvent.implement(
        meta, [](rt::Object&, std::string origin, std::string name, plat::Dictionary parameters) {
                          DMSAnalytics::logInternalEventWithOrigin(origin, name, parameters);
                      });
    rt::replaceMethod(meta, "setUserPropertyString:forName:", [](rt::Object&, plat::Value value, std::string name) {
        DAVAnalytics::setUserPropertyString(davOptionalValue(value), name);
    });
    rt::replaceMethod(meta, "setInternalUserProperty:forName:", [](rt::Object&, plat::Value value, std::string name) {
        DMSAnalytics::setInternalUserProperty(davOptionalValue(value), name);
    });
    rt::replaceMethod(meta, "setUserID:",
                      [](rt::Object&, plat::Value userID) { DMSAnalytics::setUserID(davOptionalValue(userID)); });
    rt::replaceMethod(meta, "setAnalyticsCollectionEnabled:",
                      [](rt::Object&, bool enabled) { DMSAnalytics::setAnalyticsEnabled(enabled); });
    rt::replaceMethod(meta, "appInstanceID",
                      [](rt::Object&) -> std::optional<std::string> { return DMSAnalytics::appInstanceID(); });
    rt::replaceMethod(meta, "resetAnalyticsData", [](rt::Object&) { DMSAnalytics::resetAnalyticsData(); });
    rt::replaceMethod(meta, "handleOpenURL:", [](rt::Object&, std::string url) { DMSAnalytics::handleOpenURL(url); });
    rt::replaceMethod(meta, "handleUserActivity:",
                      [](rt::Object&, rt::ObjectPtr activity) { DMSAnalytics::handleUserActivity(activity); });
    // An empty incoming listener becomes an empty function. handleOpenURL only calls a non-empty
    // listener, so passing null stops the callbacks.
    rt::replaceMethod(meta, "setOpenURLListener:", [](rt::Object&, std::function<void(std::string)> listener) {
        DMSAnalytics::setOpenURLListener(
            listener ? [listener](const std::string& url) { listener(url); } : std::function<void(const std::string&)>());
    });
    rt::replaceMethod(meta, "handleEventsForBackgroundURLSession:completionHandler:",
                      [](rt::Object&, std::string identifier, std::function<void()> completionHandler) {
                          DMSAnalytics::handleEventsForBackgroundURLSession(identifier, std::move(completionHandler));
                      });
    // Any value that is not a string, null included, becomes nullopt. This lets a caller clear
    // either the screen name or the screen class independently.
    rt::replaceMethod(meta, "setScreenName:screenClass:", [](rt::Object&, plat::Value name, plat::Value screenClass) {
        auto text = [](const plat::Value& v) {
            return v.isString() ? std::optional<std::string>(v.stringValue()) : std::nullopt;
        };
        DMSAnalytics::setScreenName(text(name), text(screenClass));
    });
    // When the block is empty, the interceptor stays default-constructed and empty, and it is
    // still handed to the engine in that state.
    rt::replaceMethod(meta, "setLogEventInterceptor:",
                      [](rt::Object&, std::function<void(std::string, std::string, plat::Dictionary, double)> block) {
                          DMSAnalytics::Interceptor interceptor;
                          if (block) {
                              interceptor = [block](const std::string& origin, const std::string& name,
                                                    const plat::Dictionary& parameters,
                                                    double timestamp) { block(origin, name, parameters, timestamp); };
                          }
                          DMSAnalytics::setLogEventInterceptor(std::move(interceptor));
                      });
    rt::replaceMethod(meta, "logEventWithOrigin:isPublicEvent:name:parameters:timestamp:ignoreEnabled:ignoreInterceptor:",
                      [](rt::Object&, std::string origin, bool isPublic, std::string name, plat::Dictionary parameters,
                         double timestamp, bool ignoreEnabled, bool ignoreInterceptor) {
                          DMSAnalytics::logEventWithOrigin(origin, isPublic, name, parameters, timestamp,
                                                           ignoreEnabled, ignoreInterceptor);
                      });
    rt::replaceMethod(meta, "userPropertiesIncludingInternal:queue:callback:",
                      [](rt::Object&, bool includeInternal, plat::DispatchQueuePtr queue,
                         std::function<void(plat::Dictionary)> callback) {
                          DMSAnalytics::userPropertiesIncludingInternal(includeInternal, queue, std::move(callback));
                      });
    rt::replaceMethod(meta, "dispatchAsyncOnSerialQueue:", [](rt::Object&, std::function<void()> block) {
        DMSAnalytics::dispatchAsyncOnSerialQueue(std::move(block));
    });
    rt::replaceMethod(meta, "queueOperationWithBlock:", [](rt::Object&, std::function<void()> block) {
        DMSAnalytics::queueOperationWithBlock(std::move(block));
    });
    rt::replaceMethod(meta, "loadTimestamp", [](rt::Object&) -> double { return DMSAnalytics::loadTimestamp(); });
    rt::replaceMethod(meta, "unsuspendOperationQueue", [](rt::Object&) { DMSAnalytics::unsuspendOperationQueue(); });
    // Each engine event is converted into a new runtime event object every time the listener runs.
    // A null listener passes nullptr through. The returned token is the one removeLogEventListener
    // expects.
    byname::analytics::addLogEventListener.implement(
        meta, [](rt::Object&, std::function<void(rt::ObjectPtr)> listener) -> rt::ObjectPtr {
                          if (!listener) {
                              return DMSAnalytics::addLogEventListener(nullptr);
                          }
                          return DMSAnalytics::addLogEventListener(
                              [listener](const DMSEvent& event) { listener(DAVAnalytics::runtimeEvent(event)); });
                      });
    rt::replaceMethod(meta, "removeLogEventListener:",
                      [](rt::Object&, rt::ObjectPtr token) { DMSAnalytics::removeLogEventListener(token); });
    // Only objects built by runtimeEvent carry a source event. Any other object, or a null one, is
    // ignored without logging.
    rt::replaceMethod(meta, "notifyEventListeners:", [](rt::Object&, rt::ObjectPtr event) {
        auto shown = std::dynamic_pointer_cast<DAVAnalyticsRuntimeEvent>(event);
        if (shown && shown->source) {
            DMSAnalytics::notifyEventListeners(*shown->source);
        }
    });
    // The instance is created on the first call and kept for the whole process. Every later
    // caller, each connector included, receives the same object.
    byname::analytics::sharedInstance.implement(meta, [](rt::Object&) -> rt::ObjectPtr {
        static plat::NeverDestroyed<rt::ObjectPtr> shared(rt::createInstance(DAVAnalytics::runtimeClass()));
        return *shared;
    });
}

// Each of these instance methods ignores its receiver and forwards to
// DMSAnalytics::sharedInstance(). Unlike the class-level variant, setInternalUserProperty here
// also carries the origin.
void davRegisterInstanceMethods(rt::Class* cls) {
    rt::replaceMethod(cls, "logInternalEventWithOrigin:name:parameters:",
                      [](rt::Object&, std::string origin, std::string name, plat::Dictionary parameters) {
                          DMSAnalytics::sharedInstance().logInternalEventWithOrigin_name_parameters(origin, name,
                                                                                                    parameters);
                      });
    byname::analytics::setInternalUserProperty.implement(
        cls, [](rt::Object&, plat::Value value, std::string name, std::string origin) {
                          DMSAnalytics::sharedInstance().setInternalUserProperty(davOptionalValue(value), name, origin);
                      });
    rt::replaceMethod(cls, "maxUserPropertiesForOrigin:queue:callback:",
                      [](rt::Object&, std::string origin, plat::DispatchQueuePtr queue,
                         std::function<void(int64_t)> callback) {
                          DMSAnalytics::sharedInstance().maxUserPropertiesForOrigin(origin, queue, std::move(callback));
                      });
}

} // namespace

// ---- the public class -----------------------------------------------------------------------------------

rt::Class* DAVAnalytics::runtimeClass() {
    // Built once. Both the class methods and the instance methods are installed before any caller
    // receives the class.
    static rt::Class* const cls = [] {
        rt::Class* c = rt::registerClass(byname::analytics::kClass);
        davRegisterClassMethods(c);
        davRegisterInstanceMethods(c);
        return c;
    }();
    return cls;
}

// Order matters. The engine load records the load timestamp before anything else, the runtime
// class must exist before clients message it, and the connector registrant is registered last so
// the container can ask it for components.
void DAVAnalytics::load() {
    // Both versions are this build's own, so the start-up check between them always passes.
    static_assert(std::string_view(kVersion) == std::string_view(DMSMeasurement::kLibraryVersionString));
    DMSAnalytics::load();
    DMSScreenViewReporter::load();
    (void)runtimeClass();
    DAVComponentContainer::registerAsComponentRegistrant(DAVAnalyticsConnector::runtimeClass());
}

// Converts DAVOptions into the engine's options dictionary. With null options the values are
// deactivated false, enabled true and an empty app ID, all started under origin "fa". The safelist
// is copied only when the defaults dictionary has that key; the engine validates it later.
void DAVAnalytics::startWithConfiguration(const std::shared_ptr<DAVAnalyticsConfiguration>& configuration,
                                          const std::shared_ptr<DAVOptions>& options) {
    plat::Dictionary engineOptions;
    const bool deactivated = options && options->isAnalyticsCollectionDeactivated();
    engineOptions[DMSAnalytics::kOptionCollectionDeactivated] = plat::Value(deactivated);
    engineOptions[DMSAnalytics::kOptionCollectionEnabled] =
        plat::Value(options ? options->isAnalyticsCollectionEnabled() : true);
    engineOptions[DMSAnalytics::kOptionLogTag] = plat::Value(std::string(kLogTag));
    if (auto defaults = DAVOptions::defaultOptionsDictionary()) {
        if (const plat::Value* safelist = defaults->find("ANALYTICS_SAFELISTED_EVENTS")) {
            engineOptions[DMSAnalytics::kOptionSafelistedEvents] = *safelist;
        }
    }
    const std::optional<std::string> appID = options ? options->razozaAppID() : std::nullopt;
    DMSAnalytics::startWithAppID(appID.value_or(""), "fa", engineOptions, configuration.get());
}

// App events always get the origin "app". The connector refuses this origin, so app events cannot
// enter through it.
void DAVAnalytics::logEventWithName(const std::string& name, const plat::Dictionary& parameters) {
    logEventWithOrigin("app", name, parameters);
}

// If no default app is configured, the event is dropped after a level-4 log entry (code 25018)
// that carries the readable form of the event name.
void DAVAnalytics::logEventWithOrigin(const std::string& origin, const std::string& name,
                                      const plat::Dictionary& parameters) {
    if (!DAVApp::isDefaultAppConfigured()) {
        DMSMeasurement::monitor().logWithLevel(4, 25018, "Event not logged. Call +[DAVApp configure]",
                                               plat::Value(DMSReadableEventName(DMSObject(plat::Value(name)))));
        return;
    }
    DMSAnalytics::logEventWithOrigin(origin, name, parameters);
}

// Same gate as logEventWithOrigin, logged under code 25019. A nullopt value is passed on
// unchanged, which is how a property is cleared.
void DAVAnalytics::setUserPropertyString(const std::optional<plat::Value>& value, const std::string& name) {
    if (!DAVApp::isDefaultAppConfigured()) {
        DMSMeasurement::monitor().logWithLevel(
            4, 25019, "User property not set. Call +[DAVApp configure]",
            plat::Value(DMSReadableUserPropertyName(DMSObject(plat::Value(name)))));
        return;
    }
    DMSAnalytics::setUserPropertyString(value, name);
}

// The event is copied into a shared source, so the runtime object stays valid after the caller's
// reference is gone. Each parameter becomes a value object holding the engine's type code and raw
// object under the same name.
rt::ObjectPtr DAVAnalytics::runtimeEvent(const DMSEvent& event) {
    auto object = rt::make<DAVAnalyticsRuntimeEvent>(davRuntimeEventClass());
    object->name = plat::Value(event.name());
    object->source = std::make_shared<const DMSEvent>(event);
    for (const auto& [name, value] : event.parameters()) {
        auto typed = rt::make<DAVAnalyticsRuntimeValue>(davRuntimeValueClass());
        typed->type = value.valueType();
        typed->value = value.object();
        object->parameters[name] = plat::Value(rt::ObjectPtr(typed));
    }
    return object;
}

// ---- connector rules -------------------------------------------------------------------------------------------

const DAVConnectorUtils::NameSet& DAVConnectorUtils::blacklistedOrigins() {
    // Origins the connector refuses for both events and user properties.
    static plat::NeverDestroyed<NameSet> set(NameSet{"auto", "app", "am"});
    return *set;
}

const DAVConnectorUtils::NameSet& DAVConnectorUtils::blacklistedEventNames() {
    // Event names the connector never forwards, compared by exact string match.
    static plat::NeverDestroyed<NameSet> set(NameSet{"_e", "_f", "_iap", "_s", "_au", "app_open"});
    return *set;
}

const DAVConnectorUtils::NameSet& DAVConnectorUtils::blacklistedParameters() {
    // Parameter keys whose presence makes the connector drop the whole event.
    static plat::NeverDestroyed<NameSet> set(NameSet{"_r", "_dbg"});
    return *set;
}

const DAVConnectorUtils::NameSet& DAVConnectorUtils::blacklistedUserProperties() {
    // User property names the connector refuses. "_ln" is listed here, but isUserPropertyAllowed
    // handles it before this set is consulted.
    static plat::NeverDestroyed<NameSet> set(NameSet{"_fot", "_ln", "_id", "_fi", "_lte", "_sid", "_sno"});
    return *set;
}

// Both patterns are anchored. For example, "_ltv_USD" matches the first (three capitals) and
// "_cc3" matches the second, while "_ltv_usd" and "_cc6" match neither.
const std::vector<std::string>& DAVConnectorUtils::blacklistedUserPropertyPatterns() {
    static plat::NeverDestroyed<std::vector<std::string>> patterns(
        std::vector<std::string>{"^_ltv_[A-Z]{3}$", "^_cc[1-5]{1}$"});
    return *patterns;
}

bool DAVConnectorUtils::isOriginAllowed(const std::string& origin) { return !blacklistedOrigins().contains(origin); }

// An empty or listed name rejects the event. A single listed parameter key rejects the whole event
// rather than being stripped, so {"_dbg": 1} blocks any event that carries it.
bool DAVConnectorUtils::shouldLogEventWithName(const std::string& name, const plat::Dictionary& parameters) {
    if (name.empty() || blacklistedEventNames().contains(name)) {
        return false;
    }
    for (const auto& [key, value] : parameters) {
        (void)value;
        if (blacklistedParameters().contains(key)) {
            return false;
        }
    }
    return true;
}

// Checked in order: an empty name, then the "_ln" special case, then the name set, then the
// patterns.
bool DAVConnectorUtils::isUserPropertyAllowed(const std::string& name, const std::string& origin) {
    if (name.empty()) {
        return false;
    }
    // "_ln" is decided here before the blacklist check. Only the origins "vcm" and "fiam" may set
    // it.
    if (name == "_ln") {
        return origin == "vcm" || origin == "fiam";
    }
    if (blacklistedUserProperties().contains(name)) {
        return false;
    }
    // The patterns are compiled once, on the first call. A pattern that fails to compile is
    // skipped rather than rejecting every name.
    static plat::NeverDestroyed<std::vector<plat::RegularExpression>> expressions([] {
        std::vector<plat::RegularExpression> compiled;
        for (const std::string& pattern : blacklistedUserPropertyPatterns()) {
            if (auto expression = plat::RegularExpression::make(pattern)) {
                compiled.push_back(std::move(*expression));
            }
        }
        return compiled;
    }());
    // A single match by any pattern rejects the property.
    for (const plat::RegularExpression& expression : *expressions) {
        if (expression.firstMatch(name)) {
            return false;
        }
    }
    return true;
}

// ---- connector -----------------------------------------------------------------------------------------------

rt::Class* DAVAnalyticsConnector::runtimeClass() {
    // The connector class conforms to both the registrant protocol and the interop protocol, so
    // the container can list it and hand it out.
    static rt::Class* const cls = [] {
        rt::Class* c = rt::registerClass<DAVAnalyticsConnector>(
            "DAVAnalyticsConnector", rt::rootClass(), {std::string(kDAVComponentRegistrantProtocol), kInteropProtocol});
        kDAVComponentsToRegister.implement(rt::metaclass(c), [](rt::Object&) -> DAVComponentList {
            // Lazy timing with no dependencies. The component is created only when someone first
            // requests the interop protocol.
            return {DAVComponent::componentWithProtocol(
                kInteropProtocol, DAVComponentInstantiationTimingLazy, {},
                [](DAVComponentContainer&, bool* isCacheable) -> rt::ObjectPtr {
                    // Every request gets a connector of its own.
                    (void)isCacheable;
                    return DAVAnalyticsConnector::init();
                })};
        });
        // The conditional user property calls do nothing. conditionalUserProperties returns
        // nullopt and maxUserProperties returns -1.
        rt::replaceMethod(c, "setConditionalUserProperty:", [](rt::Object&, plat::Value) {});
        rt::replaceMethod(c, "clearConditionalUserProperty:clearEventName:clearEventParameters:",
                          [](rt::Object&, std::string, std::string, plat::Dictionary) {});
        rt::replaceMethod(c, "conditionalUserProperties:propertyNamePrefix:",
                          [](rt::Object&, std::string, std::string) -> std::optional<plat::Array> {
                              return std::nullopt;
                          });
        rt::replaceMethod(c, "maxUserProperties:", [](rt::Object&, std::string) -> int64_t { return -1; });
        rt::replaceMethod(c, "logEventWithOrigin:name:parameters:",
                          [](DAVAnalyticsConnector& self, std::string origin, std::string name,
                             plat::Dictionary parameters) { self.logEventWithOrigin(origin, name, parameters); });
        rt::replaceMethod(c, "setUserPropertyWithOrigin:name:value:",
                          [](DAVAnalyticsConnector& self, std::string origin, std::string name, plat::Value value) {
                              self.setUserPropertyWithOrigin(origin, name, value);
                          });
        return c;
    }();
    return cls;
}

std::shared_ptr<DAVAnalyticsConnector> DAVAnalyticsConnector::init() {
    auto connector = rt::make<DAVAnalyticsConnector>(runtimeClass());
    // Stores the facade's shared instance, fetched by name through the class method.
    connector->analytics_ = byname::analytics::sharedInstance.send(DAVAnalytics::runtimeClass());
    return connector;
}

void DAVAnalyticsConnector::logEventWithOrigin(const std::string& origin, const std::string& name,
                                               const plat::Dictionary& parameters) {
    // Origin is checked before name and parameters. A refused event is dropped without logging.
    if (!DAVConnectorUtils::isOriginAllowed(origin) || !DAVConnectorUtils::shouldLogEventWithName(name, parameters)) {
        return;
    }
    plat::Dictionary copy = parameters;
    // For "_cmp" from "vcm", "fdl" or "fiam", the copy gets an origin-specific "_cis", replacing
    // any caller value. For example, "fdl" gives "_cis" = "fdl_integration". Other origins keep
    // their parameters as sent.
    if (name == "_cmp") {
        if (origin == "vcm") {
            copy["_cis"] = plat::Value("vcm_integration");
        } else if (origin == "fdl") {
            copy["_cis"] = plat::Value("fdl_integration");
        } else if (origin == "fiam") {
            copy["_cis"] = plat::Value("fiam_integration");
        }
    }
    // Sent by name to the facade class, which reaches the engine with no configured-app check.
    byname::analytics::logInternalEvent.send(DAVAnalytics::runtimeClass(), origin, name, copy);
}

void DAVAnalyticsConnector::setUserPropertyWithOrigin(const std::string& origin, const std::string& name,
                                                      const plat::Value& value) {
    if (!DAVConnectorUtils::isOriginAllowed(origin) || !DAVConnectorUtils::isUserPropertyAllowed(name, origin)) {
        return;
    }
    // Looks up the shared instance on every call instead of reading analytics_. Both resolve to
    // the same process-wide object.
    rt::ObjectPtr shared = byname::analytics::sharedInstance.send(DAVAnalytics::runtimeClass());
    byname::analytics::setInternalUserProperty.send(shared, value, name, origin);
}
