#include "kit_host/VZRDAVApp.hpp"

#include "contracts/ByName.hpp"
#include "kit_host/Zuvadu.hpp"
#include "platform/foundation/Console.hpp"
#include "platform/runtime/Messaging.hpp"
#include "platform/runtime/Runtime.hpp"

bool VZRDAVApp::isDataCollectionDefaultEnabled() {
    namespace rt = plat::rt;
    namespace app_ = byname::app;
    static rt::Class* const davApp = rt::getClass(app_::kClass);
    if (!app_::defaultApp.implementedBy(davApp))
        return true;
    const rt::ObjectPtr app = app_::defaultApp.send(davApp);
    if (!app)
        return true;
    if (app_::isDataCollectionDefaultEnabled.implementedBy(app))
        return app_::isDataCollectionDefaultEnabled.send(app);
    if (Zuvadu::sharedSDK().debug())
        plat::NSLogText("[Zuvadu] [Vuzidorazav] This version of DAVApp does not support "
                        "isDataCollectionDefaultEnabled. Ignoring.");
    return true;
}
