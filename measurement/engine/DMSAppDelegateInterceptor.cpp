// The app-delegate interceptor: opened links, user activities and background sessions reach the facade.

#include "measurement/engine/DMSAnalytics.hpp"

#include "contracts/ByName.hpp"

#include "measurement/engine/DMSAnalyticsFacadeState.hpp"

namespace rt = plat::rt;

// ---- app-delegate interceptor -----------------------------------------------------------------------------------

const plat::rt::ObjectPtr& DMSAppDelegateInterceptor::sharedInstance() {
    // The class and its one instance are built on the first call. The static initialisation runs
    // once, even when the first calls come from several threads.
    static plat::NeverDestroyed<rt::ObjectPtr> shared([] {
        rt::Class* cls = rt::registerClass("DMSAppDelegateInterceptor", rt::rootClass(), {"UIApplicationDelegate"});
        // Each link hook hands the URL to the facade and returns false, so this object never
        // reports the link as handled.
        byname::app_delegate::openURLOptions.implement(cls,
                          [](rt::Object&, rt::ObjectPtr, std::string url, plat::Value) -> bool {
                              DMSAnalytics::handleOpenURL(url);
                              return false;
                          });
        byname::app_delegate::openURLSourceApplication.implement(cls,
                          [](rt::Object&, rt::ObjectPtr, std::string url, std::string, plat::Value) -> bool {
                              DMSAnalytics::handleOpenURL(url);
                              return false;
                          });
        byname::app_delegate::continueUserActivity.implement(cls,
                          [](rt::Object&, rt::ObjectPtr, rt::ObjectPtr activity, plat::RestorationHandler) -> bool {
                              // The deep link from the user activity is passed on only when one
                              // exists and is non-empty.
                              if (auto link = DMSMeasurement::deepLinkFromUserActivity(activity);
                                  link && !link->empty()) {
                                  DMSAnalytics::handleOpenURL(*link);
                              }
                              return false;
                          });
        byname::app_delegate::handleEventsForBackgroundURLSession.implement(cls,
                          [](rt::Object&, rt::ObjectPtr, std::string identifier, std::function<void()> handler) {
                              // The session ID and the completion handler are moved to
                              // `DVUNetwork`, which now owns the handler.
                              DVUNetwork::handleEventsForBackgroundURLSessionID(identifier, std::move(handler));
                          });
        // The returned pointer is the same instance for every call.
        return rt::createInstance(cls);
    }());
    return *shared;
}
