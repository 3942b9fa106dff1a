/*
 * Answers the device's questions (names, model, screen, idiom, orientation, OS version, debugger)
 * from the booted configuration in the shared device state and from the process's running OS
 * version. Each getter copies the configuration under the device-state mutex, so later changes
 * show at the next call. A version table decides which runtime classes and methods exist.
 * applyToRuntime hides or restores those classes and methods to match the running version,
 * recording what it hid in the device state so a later call can put it back. The vendor identifier
 * is cached in the device state after it is read from its file or made.
 */
#include "platform/device/DeviceProfile.hpp"

#include "platform/device/DeviceState.hpp"
#include "platform/device/SystemVersion.hpp"
#include "platform/foundation/Console.hpp"
#include "platform/foundation/FileManager.hpp"
#include "platform/runtime/Runtime.hpp"
#include "platform/runtime/SimRuntime.hpp"
#include "platform/uikit/NSUserActivity.hpp"
#include "platform/uikit/UIKitClasses.hpp"
#include "platform/usernotifications/UNClasses.hpp"

#include <fstream>
#include <string>

namespace plat {

namespace {

using detail::deviceState;

// An entry below is available when the running version compares greater than or equal to its
// version, so 10.3.0 sees every v10 entry but not WKHTTPCookieStore.
constexpr OperatingSystemVersion v8{8, 0, 0}, v9{9, 0, 0}, v10{10, 0, 0}, v11{11, 0, 0};

// What exists from which version on. Classes and methods not listed exist at every version.
constexpr ProfileEntry kTable[] = {
    {"UIApplication", "registerForRemoteNotifications", v8},
    {"UIApplication", "isRegisteredForRemoteNotifications", v8},
    {"UIApplication", "registerUserNotificationSettings:", v8},
    {"UIApplication", "currentUserNotificationSettings", v8},
    {"NSURLSessionStreamTask", "", v9},
    {"UIApplication", "openURL:options:completionHandler:", v10},
    {"NSURLSessionTaskMetrics", "", v10},
    {"UNUserNotificationCenter", "", v10},
    {"UNNotification", "", v10},
    {"UNNotificationRequest", "", v10},
    {"UNNotificationContent", "", v10},
    {"UNMutableNotificationContent", "", v10},
    {"UNNotificationResponse", "", v10},
    {"UNTextInputNotificationResponse", "", v10},
    {"UNNotificationSettings", "", v10},
    {"UNNotificationCategory", "", v10},
    {"UNNotificationAction", "", v10},
    {"UNTextInputNotificationAction", "", v10},
    {"UNNotificationAttachment", "", v10},
    {"UNNotificationSound", "", v10},
    {"UNNotificationTrigger", "", v10},
    {"UNPushNotificationTrigger", "", v10},
    {"UNTimeIntervalNotificationTrigger", "", v10},
    {"UNNotificationServiceExtension", "", v10},
    {"WKHTTPCookieStore", "", v11},
};

// Returns a copy, so a caller never reads the configuration while another thread changes it.
DeviceConfig config() {
    std::lock_guard lock(deviceState().mutex);
    return deviceState().config;
}

// The TracerPid line holds the id of the tracing process, or 0 when none; for example
// "TracerPid:\t812" gives true. stol skips the tab after the ten-character prefix; a missing file
// or line gives false.
bool tracerAttached() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("TracerPid:", 0) == 0)
            return std::stol(line.substr(10)) != 0;
    }
    return false;
}

// The URL-loading classes, by the names code looks them up with before choosing the session API (the
// session itself is plat::URLSession). The background configuration's factory is what such code checks.
void registerURLSessionClasses() {
    // Registers only what is absent, so a later call adds nothing twice.
    if (!rt::getClass("NSURLSession"))
        rt::registerClass("NSURLSession");
    rt::Class* configuration = rt::getClass("NSURLSessionConfiguration");
    if (!configuration)
        configuration = rt::registerClass("NSURLSessionConfiguration");
    // The factory returns null; only its presence is looked for.
    if (configuration && !rt::classMethod(configuration, rt::sel("backgroundSessionConfigurationWithIdentifier:")))
        rt::addMethod(rt::metaclass(configuration), rt::sel("backgroundSessionConfigurationWithIdentifier:"),
                      [](rt::Object&, std::string) -> rt::ObjectPtr { return nullptr; });
}

} // namespace

OperatingSystemVersion DeviceProfile::osVersion() {
    return ProcessInfo::processInfo().operatingSystemVersion();
}

// Keeps the configured spelling while it parses to the running version: "10.3" against a running
// 10.3.0 stays "10.3", but against 11.0.0 gives the running version's text.
std::string DeviceProfile::systemVersion() {
    const OperatingSystemVersion running = osVersion();
    std::string text = config().osVersion;
    auto configured = OperatingSystemVersion::parse(text);
    return configured && *configured == running ? text : running.text();
}

float DeviceProfile::floatVersion() {
    return plat::floatVersion(systemVersion());
}

bool DeviceProfile::isAtLeast(int64_t major, int64_t minor, int64_t patch) {
    return ProcessInfo::processInfo().isOperatingSystemAtLeast({major, minor, patch});
}

std::string DeviceProfile::systemName() {
    return config().systemName;
}
std::string DeviceProfile::model() {
    return config().model;
}
std::string DeviceProfile::name() {
    return config().name;
}
std::string DeviceProfile::machine() {
    return config().machine;
}
std::string DeviceProfile::osBuild() {
    return config().osBuild;
}
UIUserInterfaceIdiom DeviceProfile::idiom() {
    return config().idiom;
}
ScreenInfo DeviceProfile::screen() {
    return config().screen;
}
std::string DeviceProfile::receiptName() {
    return config().receiptName;
}
UIInterfaceOrientation DeviceProfile::orientation() {
    return config().orientation;
}

// An explicit setting in the configuration wins over the live check.
bool DeviceProfile::debuggerAttached() {
    if (auto set = config().debuggerAttached)
        return *set;
    return tracerAttached();
}

// The mutex is held across the file I/O, so two threads never make two identifiers.
std::optional<UUID> DeviceProfile::identifierForVendor() {
    auto& s = deviceState();
    std::lock_guard lock(s.mutex);
    if (s.vendorIdentifier)
        return *s.vendorIdentifier;
    const std::string path = detail::vendorIdentifierPath();
    constexpr std::string_view kWhat = "vendor identifier";
    StateFileRead read = StateFileRead::missing;
    auto stored = detail::readDeviceFile(kWhat, path, detail::kIdentifierFileLength, &read);
    // Nothing is cached here, so a later call reads the file again instead of making a new
    // identifier over it.
    if (read == StateFileRead::unreadable)
        return std::nullopt;
    if (stored) {
        if (auto id = UUID::parse(std::string(stored->begin(), stored->end()))) {
            s.vendorIdentifier = *id;
            return *id;
        }
        detail::setAsideDeviceFile(kWhat, path, "holds no identifier");
    }
    // A new identifier is cached even when keeping the file fails, so this launch keeps one value.
    UUID id = UUID::random();
    const std::string text = id.uuidString();
    (void)detail::keepDeviceFile(kWhat, path, Data(text.begin(), text.end()));
    s.vendorIdentifier = id;
    return id;
}

bool DeviceProfile::hasLegacyRemoteTypesOnly() {
    return !isAtLeast(8);
}
bool DeviceProfile::hasUserNotificationSettings() {
    return isAtLeast(8);
}
bool DeviceProfile::hasStreamTaskDelegate() {
    return isAtLeast(9);
}
bool DeviceProfile::hasUserNotificationCenter() {
    return isAtLeast(10);
}
bool DeviceProfile::hasOpenURLOptions() {
    return isAtLeast(10);
}
bool DeviceProfile::hasTaskMetrics() {
    return isAtLeast(10);
}
bool DeviceProfile::hasHTTPCookieStore() {
    return isAtLeast(11);
}

// The first entry matching both names decides; class entries carry an empty selector, so a class
// is asked about with "".
bool DeviceProfile::isAvailable(std::string_view className, std::string_view selector) {
    const OperatingSystemVersion running = osVersion();
    for (const auto& e : kTable) {
        if (e.className == className && e.selector == selector)
            return running >= e.since;
    }
    return true;
}

std::span<const ProfileEntry> DeviceProfile::table() {
    return kTable;
}

// Touching the class sets first makes sure their classes are registered before the table hides any
// of them.
void DeviceProfile::applyToRuntime() {
    (void)uikitClasses();
    (void)NSUserActivity::runtimeClass();
    (void)unClasses();
    registerURLSessionClasses();

    auto& s = deviceState();
    for (const auto& e : kTable) {
        const bool available = isAvailable(e.className, e.selector);
        const std::string cls(e.className);
        // A hidden class is recorded in hiddenClasses, so when the version later rises it is
        // registered again. The lock is released before the runtime call.
        if (e.selector.empty()) {
            std::unique_lock lock(s.mutex);
            const bool hidden = s.hiddenClasses.count(cls) != 0;
            if (!available && !hidden && rt::getClass(cls)) {
                s.hiddenClasses.insert(cls);
                lock.unlock();
                sim::Runtime::unregisterClass(cls);
            } else if (available && hidden) {
                s.hiddenClasses.erase(cls);
                lock.unlock();
                sim::Runtime::registerClass(cls);
            }
            continue;
        }
        // Method entries of a class that is not registered are skipped.
        rt::Class* c = rt::getClass(cls);
        if (!c)
            continue;
        const std::string sel(e.selector);
        const auto key = std::make_pair(cls, sel);
        std::unique_lock lock(s.mutex);
        auto saved = s.hiddenMethods.find(key);
        // The first hide keeps the old implementation in hiddenMethods. A repeated call finds it
        // saved and does nothing, and a version that makes the method available again restores it.
        if (!available && saved == s.hiddenMethods.end()) {
            rt::Method* m = rt::ownMethod(c, rt::sel(sel));
            // Methods that are inherited or already without a body are left alone, since there is
            // nothing to restore.
            if (!m || m->implementation().isNull())
                continue;
            // A method without body is what the runtime reports as missing.
            s.hiddenMethods.emplace(key, rt::replaceMethod(c, rt::sel(sel), rt::Imp()));
        } else if (available && saved != s.hiddenMethods.end()) {
            rt::replaceMethod(c, rt::sel(sel), saved->second);
            s.hiddenMethods.erase(saved);
        }
    }
    // Configured absent classes are not recorded, so no later call registers them again.
    for (const auto& cls : config().absentClasses)
        sim::Runtime::unregisterClass(cls);
}

} // namespace plat
