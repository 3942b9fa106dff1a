#include "kit_host/AdNetKit.hpp"

#include "contracts/ByName.hpp"
#include "platform/runtime/Runtime.hpp"

#include <string>

plat::rt::Class* AdNetKit::runtimeClass() {
    namespace rt = plat::rt;
    static rt::Class* const cls = [] {
        rt::Class* c = rt::registerClass("AdNetKit", rt::rootClass(), {"ZUVKit"});
        rt::Class* meta = rt::metaclass(c);
        byname::kit::sharedInstance.implement(meta, [c](rt::Object&) -> rt::ObjectPtr {
            static const rt::ObjectPtr instance = rt::createInstance(c);
            return instance;
        });
        byname::kit::bundleIdentifier.implement(meta, [](rt::Object&) -> std::string { return kBundleIdentifier; });
        byname::kit::kitDisplayVersion.implement(meta, [](rt::Object&) -> std::string { return kDisplayVersion; });
        return c;
    }();
    return cls;
}
