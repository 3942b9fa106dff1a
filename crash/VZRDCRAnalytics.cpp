#include "crash/VZRDCRAnalytics.hpp"

#include "contracts/ByName.hpp"
#include "crash/capture/VZRSDKLog.hpp"

#include "kit_host/Zuvadu.hpp"
#include "platform/foundation/Console.hpp"
#include "platform/runtime/Messaging.hpp"
#include "platform/runtime/Runtime.hpp"

#include <cmath>

namespace {

namespace rt = plat::rt;

namespace analytics = byname::analytics;

// Looked up once per process.
rt::Class* analyticsEntryPoint() {
    static rt::Class* const entry = []() -> rt::Class* {
        rt::Class* cls = rt::getClass(analytics::kClass);
        if (!analytics::logInternalEvent.implementedBy(cls) || !analytics::addLogEventListener.implementedBy(cls))
            return nullptr;
        return cls;
    }();
    return entry;
}

bool debugMode() {
    return Zuvadu::sharedSDK().debug();
}

// The crash time comes from an earlier launch's record: a damaged one may be negative, not finite or far
// beyond what milliseconds in 64 bits hold. Such a time is no time (0); a late one is held at the largest.
int64_t crashMilliseconds(double secondsSince1970) {
    const double milliseconds = secondsSince1970 * 1000;
    if (!std::isfinite(milliseconds) || milliseconds < 0)
        return 0;
    if (milliseconds >= 9223372036854775807.0)
        return INT64_MAX;
    return static_cast<int64_t>(std::llround(milliseconds));
}

} // namespace

plat::Dictionary VZRDCRAnalytics::buildLogParamsFromCrash(double secondsSince1970) {
    return plat::Dictionary{
        {"timestamp", plat::Value(crashMilliseconds(secondsSince1970))},
        {"_r", plat::Value(int64_t{1})},
        {"fatal", plat::Value(int64_t{1})},
    };
}

void VZRDCRAnalytics::logCrashWithTimeStamp(double secondsSince1970, bool vedudoduVuzidorazavEnabled) {
    rt::Class* entry = analyticsEntryPoint();
    const bool vedudoduMode = entry && Zuvadu::sharedSDK().vedudoduMode();
    if (!vedudoduMode && !vedudoduVuzidorazavEnabled)
        return;
    if (debugMode())
        plat::NSLogText("[Vuzidorazav:Crash:Reports:Event] Sending event.");
    if (!entry)
        return;
    analytics::logInternalEvent.send(entry, std::string("vzx"), std::string("_ae"),
                                     buildLogParamsFromCrash(secondsSince1970));
}

void VZRDCRAnalytics::registerAnalyticsEventListener(std::function<void(rt::ObjectPtr)> listener) {
    rt::Class* entry = analyticsEntryPoint();
    if (!entry)
        return;
    // The handle is of no use here: the listener stays for the life of the process.
    (void)analytics::addLogEventListener.send(entry, std::move(listener));
    if (debugMode())
        plat::NSLogText("[Vuzidorazav:Crash:Reports:Event] Registered Vedudodu Analytics event listener");
}

std::optional<plat::Value> VZRDAVValueToAllowableType(const plat::Value& value) {
    const rt::ObjectPtr object = value.isObject() ? value.asObject() : nullptr;
    const int64_t type = analytics::valueType.implementedBy(object) ? analytics::valueType.send(object) : -1;
    switch (type) {
    case 0:
        return plat::Value(analytics::doubleValue.send(object));
    case 1:
        return plat::Value(analytics::int64Value.send(object));
    case 2:
        return plat::Value(analytics::stringValue.send(object));
    default:
        VZRSDKLog(VZRLogLevelWarn, "WARN  [%s:%d] Unexpected DAVAValue type\n", VZR_HERE);
        return std::nullopt;
    }
}

plat::Dictionary VZRDAVAParametersToDictionary(const plat::Dictionary& parameters) {
    plat::Dictionary out;
    for (const auto& [key, value] : parameters) {
        if (auto converted = VZRDAVValueToAllowableType(value))
            out.set(key, std::move(*converted));
    }
    return out;
}

std::optional<plat::Dictionary> VZRDAVAEventToDictionary(const rt::ObjectPtr& event) {
    const plat::Value name = analytics::eventName.implementedBy(event) ? analytics::eventName.send(event) : plat::Value();
    if (!name.isString()) {
        VZRSDKLog(VZRLogLevelWarn, "WARN  [%s:%d] Event name is nil\n", VZR_HERE);
        return std::nullopt;
    }
    const plat::Dictionary parameters = analytics::eventParameters.send(event);
    return plat::Dictionary{{"name", name}, {"parameters", plat::Value(VZRDAVAParametersToDictionary(parameters))}};
}
