// The push environment of the instance-ID client: whether the app's APNs tokens are sandbox ones, read once
// per process from the app's provisioning profile.

#include "instance_id/DAVInstanceID.hpp"
#include "contracts/ByName.hpp"
#include "instance_id/DAVInstanceIDLogger.hpp"
#include "platform/dispatch/Once.hpp"
#include "platform/foundation/Bundle.hpp"
#include "platform/foundation/FileManager.hpp"
#include "platform/foundation/PropertyList.hpp"
#include "platform/runtime/Messaging.hpp"
#include "platform/runtime/Runtime.hpp"

namespace rt = plat::rt;

// The profile is read at most once per process; every later call returns the stored answer, and
// sandbox is simply the opposite of production.
bool DAVInstanceID::isSandboxApp() {
    static plat::OnceFlag once;
    static bool sandbox = false;
    plat::once(once, [] { sandbox = !isProductionApp(); });
    return sandbox;
}

// The missing-APNs messages are errors when a DAVMessaging class is present in the process, and
// only debug output otherwise.
void DAVInstanceID::logAPNSConfigurationError(const std::string& message) {
    if (rt::getClass("DAVMessaging")) {
        DAVInstanceIDLoggerError(3014, "%@", message);
    } else {
        DAVInstanceIDLoggerDebug(3015, "%@", message);
    }
}

bool DAVInstanceID::isProductionApp() {
    namespace env = byname::environment;
    // Each class method is sent only after checking that the class implements it; a simulator or
    // an App Store build counts as production without the profile being read.
    if (rt::Class* environment = rt::getClass(env::kClass)) {
        if (env::isSimulator.implementedBy(environment) && env::isSimulator.send(environment)) {
            logAPNSConfigurationError(
                "Running InstanceID on a simulator doesn't have APNS. Use prod profile by default.");
            return true;
        }
        if (env::isFromAppStore.implementedBy(environment) && env::isFromAppStore.send(environment)) {
            return true;
        }
    }
    const std::string path = plat::Bundle::main()->bundlePath() + "/" + kDAVInstanceIDProvisioningProfileName;
    auto bytes = plat::readData(path);
    // A missing or empty profile counts as production; the log shows the read error, or "(null)"
    // when the file was read but held no bytes.
    if (!bytes || bytes->empty()) {
        logAPNSConfigurationError(plat::format("Error while reading embedded mobileprovision %@",
                                               bytes ? std::string("(null)") : bytes.error().description()));
        return true;
    }
    // The profile is a signed envelope around an XML property list: everything outside printable ASCII
    // becomes '.', so the plist can be found as text.
    std::string text(bytes->begin(), bytes->end());
    for (char& c : text) {
        // Through signed char every byte of 0x80 or above is negative, so those bytes and NUL
        // become '.'; other control bytes stay as they are.
        if (static_cast<signed char>(c) <= 0) {
            c = '.';
        }
    }
    const std::size_t start = text.find("<plist");
    if (start == std::string::npos) {
        return true;
    }
    // Without a closing tag the slice runs to the end of the text and one is appended; with one,
    // the slice stops just before it and the appended tag restores it, so "<plist>…</plist>" comes
    // out unchanged.
    const std::size_t end = text.find("</plist>", start);
    const std::string plistText =
        text.substr(start, end == std::string::npos ? std::string::npos : end - start) + "</plist>";
    auto parsed = plat::PropertyListSerialization::propertyList(std::string_view(plistText));
    if (!parsed || !parsed->value.isDictionary()) {
        logAPNSConfigurationError(plat::format("Error while converting assumed plist to dict %@",
                                               parsed ? std::string("(null)") : parsed.error().description()));
        return true;
    }
    const plat::Dictionary& profile = parsed->value.asDictionary();
    // Provisioned devices only add a debug line; they do not change the answer.
    if (const auto* devices = profile.find("ProvisionedDevices"); devices && !devices->isNull()) {
        DAVInstanceIDLoggerDebug(3012,
                                 "Provisioning profile has specifically provisioned devices, most likely a Dev profile.");
    }
    const plat::Value* environment = nullptr;
    if (const auto* entitlements = profile.find("Entitlements"); entitlements && entitlements->isDictionary()) {
        environment = entitlements->asDictionary().find("aps-environment");
    }
    DAVInstanceIDLoggerDebug(3013, "%@",
                             plat::format("APNS Environment in profile: %@", plat::Value::description(environment)));
    // Any non-empty string other than "development" means production, so "production" gives true
    // and "development" gives false.
    if (environment && environment->isString() && !environment->asString().empty()) {
        return environment->asString() != "development";
    }
    if (environment && !environment->isNull() && !environment->isString()) {
        // A value of another type is no known environment: production, as for every unreadable profile.
        return true;
    }
    // Reached when aps-environment is absent, null or an empty string; the answer is production
    // here too.
    logAPNSConfigurationError(
        "No aps-environment set. If testing on a device APNS is not correctly configured. Please recheck your "
        "provisioning profiles. If testing on a simulator this is fine since APNS doesn't work on the simulator.");
    return true;
}
