#pragma once
// Every message that one client of the app sends another by name through the object runtime, declared once.
// The clients do not link each other (or link each other only optionally, as frameworks an app may leave
// out), so each side used to spell the selector and its argument types on its own; a difference between the
// two made the sender find "no such method" and go without, in silence. Now the receiver installs each body
// with `implement`, which does not compile with another signature, and the sender asks `implementedBy`,
// which reports a method found with another signature (see platform/runtime/Contract.hpp).
//
// Messages between a client and a platform class (e.g. "ASIdentifierManager") are the platform's: they are
// sent with the platform's selector text where they are used, with the signatures the stand-in's headers in
// platform/ document. The application delegate's messages that the core's delegate proxy forwards to its
// interceptors are the platform's too, but the proxy, the measurement client's interceptor, the app's delegate
// and the simulated application must all agree on them: the platform declares them once
// (platform/uikit/UIApplicationDelegateMessages.hpp) and app_delegate below names them for the clients.
// Messages within one client stay where they are. The core's own messages, beside the core's types they carry
// (which every client that implements them already includes): the component registrants'
// "componentsToRegister" and "appWillBeDeleted:" in core/DAVComponentContainer.hpp, the measurement facade's
// "startWithConfiguration:options:" in core/DAVConfiguration.hpp, and "configureWithApp:" in core/DAVApp.hpp.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/foundation/Date.hpp"
#include "platform/foundation/Error.hpp"
#include "platform/foundation/Value.hpp"
#include "platform/runtime/Contract.hpp"
#include "platform/uikit/UIApplicationDelegateMessages.hpp"

namespace byname {

namespace rt = plat::rt;

// The instance-ID client ("DAVInstanceID"), asked by the measurement client for the app-instance identity.
namespace instance_id {
inline constexpr const char* kClass = "DAVInstanceID";
// Class method: the shared client.
inline const rt::Message<rt::ObjectPtr()> instanceID{"instanceID"};
// The identity; the first call makes the key pair. The error slot may be null.
inline const rt::Message<std::optional<std::string>(std::optional<plat::Error>*)> appInstanceID{"appInstanceID:"};
} // namespace instance_id

// The measurement client's facade ("DAVAnalytics"): started by the core, sent events by the push client,
// the crash reporter, the event kit and the facade's own interop connector.
namespace analytics {
inline constexpr const char* kClass = "DAVAnalytics";
// Class methods.
inline const rt::Message<void(std::string, plat::Dictionary)> logEventWithName{"logEventWithName:parameters:"};
inline const rt::Message<void(std::string, std::string, plat::Dictionary)> logInternalEvent{
    "logInternalEventWithOrigin:name:parameters:"};
// The listener gets each logged event as an object answering `eventName` and `eventParameters` below; the
// answer is the listener's handle.
inline const rt::Message<rt::ObjectPtr(std::function<void(rt::ObjectPtr)>)> addLogEventListener{
    "addLogEventListener:"};
inline const rt::Message<rt::ObjectPtr()> sharedInstance{"sharedInstance"};
// Instance method of the shared instance.
inline const rt::Message<void(plat::Value, std::string, std::string)> setInternalUserProperty{
    "setInternalUserProperty:forName:withOrigin:"};

// A logged event handed to a listener, and its typed parameter values.
inline const rt::Message<plat::Value()> eventName{"name"};
inline const rt::Message<plat::Dictionary()> eventParameters{"parameters"};
// 0 double, 1 integer, 2 text.
inline const rt::Message<int64_t()> valueType{"valueType"};
inline const rt::Message<double()> doubleValue{"doubleValue"};
inline const rt::Message<int64_t()> int64Value{"int64Value"};
inline const rt::Message<std::string()> stringValue{"stringValue"};
} // namespace analytics

// The core's app ("DAVApp"), asked by the kit host whether data collection is on.
namespace app {
inline constexpr const char* kClass = "DAVApp";
inline const rt::Message<rt::ObjectPtr()> defaultApp{"defaultApp"};
inline const rt::Message<bool()> isDataCollectionDefaultEnabled{"isDataCollectionDefaultEnabled"};
} // namespace app

// The core's environment class ("DAVAppEnvironmentUtil"), asked by the instance-ID client.
namespace environment {
inline constexpr const char* kClass = "DAVAppEnvironmentUtil";
inline const rt::Message<bool()> isSimulator{"isSimulator"};
inline const rt::Message<bool()> isFromAppStore{"isFromAppStore"};
} // namespace environment

// The messaging client ("DAVMessaging"), an optional framework this app does not carry; the instance-ID
// client asks it whether automatic initialisation is on.
namespace messaging {
inline constexpr const char* kClass = "DAVMessaging";
inline const rt::Message<rt::ObjectPtr()> messaging{"messaging"};
inline const rt::Message<bool()> isAutoInitEnabled{"isAutoInitEnabled"};
} // namespace messaging

// What the kit host asks of every kit class it starts ("Vuzidorazav", "Zuvidir", ...).
namespace kit {
inline constexpr const char* kCrashReporterClass = "Vuzidorazav";
inline constexpr const char* kEventKitClass = "Zuvidir";
// Class methods.
inline const rt::Message<rt::ObjectPtr()> sharedInstance{"sharedInstance"};
inline const rt::Message<std::string()> bundleIdentifier{"bundleIdentifier"};
inline const rt::Message<std::string()> kitDisplayVersion{"kitDisplayVersion"};
inline const rt::Message<void()> initializeIfNeeded{"initializeIfNeeded"};
inline const rt::Message<void()> disableUninitializedKitMessaging{"disableUninitializedKitMessaging"};
// Instance methods of the shared instance.
inline const rt::Message<void()> start{"start"};
inline const rt::Message<std::string()> instanceBundleIdentifier{"bundleIdentifier"};
inline const rt::Message<std::string()> version{"version"};
} // namespace kit

// The event kit's class methods that the crash reporter calls ("Zuvidir").
namespace event_kit {
inline constexpr const char* kClass = "Zuvidir";
inline const rt::Message<void(std::optional<std::string>)> startWithBetaToken{"startWithBetaToken:"};
inline const rt::Message<void(std::optional<std::string>, std::optional<plat::Dictionary>)> logCustomEvent{
    "logCustomEventWithName:customAttributes:"};
inline const rt::Message<void(std::optional<plat::Date>)> logPreviousSessionCrashedOnDate{
    "logPreviousSessionCrashedOnDate:"};
} // namespace event_kit

// The application delegate's messages that the core's delegate proxy forwards: first to every interceptor that
// implements them (the measurement client's), then to the delegate's own method. The platform's own, declared
// in platform/uikit/UIApplicationDelegateMessages.hpp.
namespace app_delegate = plat::app_delegate;

// The kit host's class ("Zuvadu"), which a crash reporter starting on its own asks to start the kits.
namespace kit_host {
inline constexpr const char* kClass = "Zuvadu";
inline const rt::Message<void(std::string)> initializeKitsWithAPIKey{"initializeKitsWithVizezeAPIKey"};
} // namespace kit_host

} // namespace byname
