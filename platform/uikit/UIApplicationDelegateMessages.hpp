#pragma once
// The application delegate's messages that the simulated application sends and that more than the app's own
// delegate implement: the core's delegate proxy forwards them to its interceptors (the measurement client's),
// then to the delegate's own method, so the proxy, the interceptors, the app's delegate and the application
// must all agree on them. They are the platform's messages, declared here once with their signatures (the
// application first), and the clients refer to them by these names.

#include <functional>
#include <string>

#include "platform/foundation/Value.hpp"
#include "platform/runtime/Contract.hpp"

namespace plat::app_delegate {

inline const rt::Message<bool(rt::ObjectPtr, std::string, Value)> openURLOptions{"application:openURL:options:"};
inline const rt::Message<bool(rt::ObjectPtr, std::string, std::string, Value)> openURLSourceApplication{
    "application:openURL:sourceApplication:annotation:"};
// The restoration handler takes the restorable objects.
inline const rt::Message<bool(rt::ObjectPtr, rt::ObjectPtr, std::function<void(Array)>)> continueUserActivity{
    "application:continueUserActivity:restorationHandler:"};
inline const rt::Message<void(rt::ObjectPtr, std::string, std::function<void()>)> handleEventsForBackgroundURLSession{
    "application:handleEventsForBackgroundURLSession:completionHandler:"};

} // namespace plat::app_delegate
