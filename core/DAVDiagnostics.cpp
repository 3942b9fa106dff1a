/*
 * Builds one diagnostics report for each app diagnostics notification and hands it to the Zarezuve
 * logger. load subscribes logDiagnostics once. logDiagnostics reads the notification's user info:
 * config type, service name and version, an error and the app. The populate steps then add the
 * app's options, the install identifier, device and OS facts, the services whose classes the
 * runtime knows, a count of non-system loaded images and bundle info values. sendLogsToZarezuve
 * wraps the encoded message in a log event and flushes. The install identifier file is read or
 * made under the same recursive lock that serialises reports, and tests can swap the image list
 * and the logger through the hooks.
 */
#include "core/DAVDiagnostics.hpp"

#include <algorithm>

#include "core/DAVApp.hpp"
#include "core/DAVErrorObject.hpp"
#include "core/DAVLogger.hpp"
#include "core/DAVOptions.hpp"
#include "core/DVUAppEnvironmentUtil.hpp"
#include "platform/foundation/AppHome.hpp"
#include "platform/foundation/Bundle.hpp"
#include "platform/foundation/DamagedFile.hpp"
#include "platform/foundation/FileManager.hpp"
#include "platform/foundation/NeverDestroyed.hpp"
#include "platform/foundation/UUID.hpp"
#include "platform/runtime/Runtime.hpp"

#include <link.h>
#include <unistd.h>

#include <map>
#include <mutex>

namespace {

// Reports never interleave; the install file is read and written under the same lock.
std::recursive_mutex& diagnosticsLock() {
    // The lock is recursive because a report takes it again while holding it: logDiagnostics calls
    // installString and sendLogsToZarezuve, and both lock it. NeverDestroyed keeps it usable for a
    // report that runs while statics are being destroyed.
    static plat::NeverDestroyed<std::recursive_mutex> lock;
    return lock.get();
}

// State shared by every report, guarded by its own mutex. observing makes load add one observer
// only. An empty imageNames means the dynamic loader's list is used, and a null logger means the
// shared instance is used.
struct DiagnosticsHooks {
    std::mutex mutex;
    std::function<std::vector<std::string>()> imageNames;
    std::shared_ptr<DAVZarezuveLogger> logger;
    bool observing = false;
};

DiagnosticsHooks& diagnosticsHooks() {
    static plat::NeverDestroyed<DiagnosticsHooks> hooks;
    return hooks.get();
}

// Lists the executable first, as the path /proc/self/exe resolves to, then every loaded object
// with a non-empty name. readlink does not terminate its buffer, so the returned length builds the
// string. If readlink fails, the executable is left out of the list.
std::vector<std::string> diagnosticsDynamicLoaderImages() {
    std::vector<std::string> names;
    char self[4096];
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (length > 0) {
        names.emplace_back(self, static_cast<std::size_t>(length));
    }
    ::dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* out) {
            // The main program's own entry comes with an empty name, so it is skipped here; the
            // readlink call above supplies it instead.
            if (info->dlpi_name && info->dlpi_name[0]) {
                static_cast<std::vector<std::string>*>(out)->emplace_back(info->dlpi_name);
            }
            // Returning 0 tells dl_iterate_phdr to go on to the next object.
            return 0;
        },
        &names);
    return names;
}

// Maps each service name to the code sent in the report. mapFromServiceStringToTypeEnum sends 0
// for any name missing here.
const std::map<std::string, int32_t>& diagnosticsServiceTable() {
    static const std::map<std::string, int32_t> table{
        {"AdNet", 2},         {"SignIn", 5},         {"Analytics", 9},
        {"Crash", 13},        {"Auth", 14},          {"Database", 15},
        {"Storage", 16},      {"Messaging", 17},     {"Measurement", 18},
        {"RemoteConfig", 19}, {"DynamicLinks", 20},  {"Invites", 21},
        {"AuthUI", 22},       {"DocStore", 23},      {"Performance", 24},
        {"MLVisionOnDeviceFace", 26}, {"MLVisionOnDeviceBarcode", 27}, {"MLVisionOnDeviceText", 28},
        {"MLVisionOnDeviceLabel", 29}, {"MLModelInterpreter", 30}, {"InAppMessaging", 31},
        {"Functions", 32}};
    return table;
}

// A service counts as installed only when the runtime knows every class listed for it. For
// example, "SignIn" needs both RIDSignIn and RGLContext.
struct DiagnosticsDetection {
    std::vector<const char*> classes;
    const char* service;
};

// This order is the order of codes in the report's installed list. Each service string should be a
// key of the service table, or it is reported as 0.
const std::vector<DiagnosticsDetection>& diagnosticsDetections() {
    static const std::vector<DiagnosticsDetection> detections{
        {{"RADBannerView"}, "AdNet"},
        {{"DAVInvites"}, "Invites"},
        {{"DAVMessaging"}, "Messaging"},
        {{"DAVRemoteConfig"}, "RemoteConfig"},
        {{"DCRClient"}, "Crash"},
        {{"DAVAnalytics"}, "Measurement"},
        {{"DAVVisionFaceDetector", "RMVFaceDetector"}, "MLVisionOnDeviceFace"},
        {{"DAVVisionBarcodeDetector", "RMVBarcodeDetector"}, "MLVisionOnDeviceBarcode"},
        {{"DAVVisionTextDetector", "RMVTextDetector"}, "MLVisionOnDeviceText"},
        {{"DAVVisionLabelDetector", "RMVLabelDetector"}, "MLVisionOnDeviceLabel"},
        {{"DAVCustomModelInterpreter"}, "MLModelInterpreter"},
        {{"DAVDatabase"}, "Database"},
        {{"DAVDynamicLinks"}, "DynamicLinks"},
        {{"DAVAuth"}, "Auth"},
        {{"DUIAuth"}, "AuthUI"},
        {{"DAVDocStore"}, "DocStore"},
        {{"DAVFunctions"}, "Functions"},
        {{"DAVPerformance"}, "Performance"},
        {{"DAVStorage"}, "Storage"},
        {{"RIDSignIn", "RGLContext"}, "SignIn"},
        {{"RAI", "RGLContext"}, "Analytics"},
        {{"DAVInAppMessaging"}, "InAppMessaging"},
    };
    return detections;
}

// Leaves the field unset, rather than empty, for an absent or empty string.
void diagnosticsSetString(const std::shared_ptr<DAVPBICoreConfiguration>& config, int32_t field,
                          const std::optional<std::string>& value) {
    if (value && !value->empty()) {
        NANOSetString(config, field, plat::Value(*value));
    }
}

// Gives "" when there is no main bundle, no such key, or a value that is not a string. So with
// both keys missing, the toolchain field below becomes "-".
std::string diagnosticsInfoString(const char* key) {
    auto bundle = plat::Bundle::main();
    auto value = bundle ? bundle->objectForInfoDictionaryKey(key) : std::nullopt;
    return value && value->isString() ? value->asString() : std::string();
}

} // namespace

// Pairs the class name with load for the runtime's load hooks.
plat::rt::LoadHook DAVDiagnostics::loadHook() {
    return plat::rt::LoadHook{"DAVDiagnostics", &DAVDiagnostics::load};
}

void DAVDiagnostics::load() {
    auto& hooks = diagnosticsHooks();
    {
        std::lock_guard lock(hooks.mutex);
        // The flag is checked and set under the mutex, so repeated or concurrent load calls add
        // one observer only. The observer itself is added after the mutex is released.
        if (hooks.observing) {
            return;
        }
        hooks.observing = true;
    }
    // The hooks object is the observer's identity. Every diagnostics notification posted for
    // DAVApp becomes one report.
    plat::NotificationCenter::defaultCenter().addObserver(&hooks, std::string(DAVApp::kDiagnosticsNotification), nullptr,
                                                          [](const plat::Notification& n) { logDiagnostics(n); });
}

// Replaces the source of loaded image names. An empty function brings back the dynamic loader's
// list.
void DAVDiagnostics::setLoadedImageNamesProvider(std::function<std::vector<std::string>()> provider) {
    std::lock_guard lock(diagnosticsHooks().mutex);
    diagnosticsHooks().imageNames = std::move(provider);
}

// A null logger makes reports go to the shared instance again.
void DAVDiagnostics::setZarezuveLogger(std::shared_ptr<DAVZarezuveLogger> logger) {
    std::lock_guard lock(diagnosticsHooks().mutex);
    diagnosticsHooks().logger = std::move(logger);
}

void DAVDiagnostics::logDiagnostics(const plat::Notification& notification) {
    // Read before taking the report's lock: the app registry has a lock of its own, under which
    // configuration posts this very notification.
    const int32_t appCount = static_cast<int32_t>(DAVApp::allApps().size());
    std::lock_guard lock(diagnosticsLock());
    // Each field below is set only when its key is present with the expected type. A ConfigType
    // given as a string, or as any number other than 1 or 2, leaves the type unset.
    auto config = DAVPBICoreConfiguration::init();
    const plat::Dictionary& info = notification.userInfo;
    if (const plat::Value* type = info.find("ConfigType"); type && type->isNumber()) {
        const int64_t value = type->integerValue();
        if (value == 1 || value == 2) {
            NANOSetInt32(config, DAVPBICoreConfiguration::kConfigurationType, static_cast<int32_t>(value));
        }
    }
    if (const plat::Value* name = info.find("SDKName"); name && name->isString()) {
        // An unknown SDK name still sets the service type, to 0.
        NANOSetInt32(config, DAVPBICoreConfiguration::kServiceType, mapFromServiceStringToTypeEnum(name->asString()));
    }
    if (const plat::Value* version = info.find("SDKVersion"); version && version->isString()) {
        NANOSetString(config, DAVPBICoreConfiguration::kServiceVersion, *version);
    }
    if (const plat::Value* errorValue = info.find("Error")) {
        // An error value that cannot be decoded leaves the error info out. An error with an empty
        // domain is sent without that field.
        if (auto error = DAVErrorObject::errorFromValue(*errorValue)) {
            auto errorInfo = DAVPBErrorInfo::init();
            NANOSetBool(errorInfo, DAVPBErrorInfo::kErrorPresent, true);
            NANOSetInt32(errorInfo, DAVPBErrorInfo::kErrorCode, static_cast<int32_t>(error->code));
            if (!error->domain.empty()) {
                NANOSetString(errorInfo, DAVPBErrorInfo::kErrorDomain, plat::Value(error->domain));
            }
            NANOSetMessage(config, DAVPBICoreConfiguration::kErrorInfo, errorInfo);
        }
    }
    std::shared_ptr<DAVApp> app;
    // Only a DAVApp object is taken. Any other value leaves app null, which skips the options and
    // user-agent fields.
    if (const plat::Value* appValue = info.find("DAVApp"); appValue && appValue->isObject()) {
        app = std::dynamic_pointer_cast<DAVApp>(appValue->asObject());
    }
    populateLogProtoWithCommonInfo(config, app, appCount);
    populateLogProtoWithInstalledServices(config);
    populateLogProtoWithNumberOfLinkedFrameworks(config);
    populateLogProtoWithInfoPlistValues(config);
    // No completion is passed, so nothing waits on the upload.
    sendLogsToZarezuve(config, nullptr);
}

void DAVDiagnostics::populateLogProtoWithCommonInfo(const std::shared_ptr<DAVPBICoreConfiguration>& config,
                                                    const std::shared_ptr<DAVApp>& app, int32_t appCount) {
    // These constant fields go into every report, with or without an app.
    NANOSetInt32(config, DAVPBICoreConfiguration::kFixedCode16, 2);
    NANOSetInt32(config, DAVPBICoreConfiguration::kAppCount, appCount);
    if (app) {
        // The app ID, bundle ID, plist flag and library version are sent only when there is an app
        // with options.
        if (auto options = app->options()) {
            diagnosticsSetString(config, DAVPBICoreConfiguration::kAppID, options->razozaAppID());
            diagnosticsSetString(config, DAVPBICoreConfiguration::kBundleID, options->bundleID());
            NANOSetBool(config, DAVPBICoreConfiguration::kUsingOptionsFromDefaultPlist,
                        options->usingOptionsFromDefaultPlist());
            NANOSetString(config, DAVPBICoreConfiguration::kLibraryVersionID,
                          plat::Value(std::string(DAVOptions::libraryVersionID())));
        }
    }
    // This may create the install file under the report lock. If no identifier comes back, the
    // field is left unset.
    diagnosticsSetString(config, DAVPBICoreConfiguration::kInstallString, installString());
    diagnosticsSetString(config, DAVPBICoreConfiguration::kDeviceModel, deviceModel());
    diagnosticsSetString(config, DAVPBICoreConfiguration::kOSVersion, DVUAppEnvironmentUtil::systemVersion());
    NANOSetBool(config, DAVPBICoreConfiguration::kFixedFlag29, false);
    NANOSetInt32(config, DAVPBICoreConfiguration::kFixedCode30, 1);
    // The application-environment state: whether the report comes from an app extension.
    NANOSetBool(config, DAVPBICoreConfiguration::kAppEnvironmentFlag, DVUAppEnvironmentUtil::isAppExtension());
    if (app) {
        diagnosticsSetString(config, DAVPBICoreConfiguration::kUserAgent, DAVApp::vedudoduUserAgent());
    }
}

// The installed field is set even when no service is found, as an empty array.
void DAVDiagnostics::populateLogProtoWithInstalledServices(const std::shared_ptr<DAVPBICoreConfiguration>& config) {
    plat::Array codes;
    for (const auto& detection : diagnosticsDetections()) {
        bool present = true;
        for (const char* name : detection.classes) {
            present = present && plat::rt::getClass(name) != nullptr;
        }
        if (present) {
            codes.push_back(plat::Value(mapFromServiceStringToTypeEnum(detection.service)));
        }
    }
    NANOSetArray(config, DAVPBICoreConfiguration::kSdkServiceInstalled, codes);
}

void DAVDiagnostics::populateLogProtoWithNumberOfLinkedFrameworks(
    const std::shared_ptr<DAVPBICoreConfiguration>& config) {
    // The provider is copied under the mutex and called outside it. A provider that calls
    // setLoadedImageNamesProvider would otherwise deadlock on the non-recursive mutex.
    std::function<std::vector<std::string>()> provider;
    {
        std::lock_guard lock(diagnosticsHooks().mutex);
        provider = diagnosticsHooks().imageNames;
    }
    const std::vector<std::string> names = provider ? provider() : diagnosticsDynamicLoaderImages();
    // The count is of the app's own libraries. On Linux the system's are those the distribution installs:
    // under /lib, /lib32, /lib64, /libx32 or /usr (the C and C++ runtimes, the loader, the sanitizer runtimes)
    // and images without a path (the kernel's vDSO); the device's System/Library and Developer/Library count
    // as the system's too. The program itself, first in the list, is not a linked library either.
    const auto isSystemImage = [](std::string_view name) {
        if (!name.starts_with('/')) {
            return true;
        }
        for (std::string_view root : {"/lib/", "/lib32/", "/lib64/", "/libx32/", "/usr/"}) {
            if (name.starts_with(root)) {
                return true;
            }
        }
        return name.find("System/Library") != std::string_view::npos ||
               name.find("Developer/Library") != std::string_view::npos;
    };
    int32_t count = 0;
    for (const auto& name : names) {
        if (!isSystemImage(name)) {
            ++count;
        }
    }
    // One is subtracted for the program itself, clamped at 0. Example: "/opt/app/bin/app",
    // "/opt/app/lib/libfoo.so", "/usr/lib/libc.so.6" and "linux-vdso.so.1" give 2 non-system
    // images, so 1 is reported.
    NANOSetInt32(config, DAVPBICoreConfiguration::kLinkedFrameworkCount, std::max(count - 1, 0));
}

void DAVDiagnostics::populateLogProtoWithInfoPlistValues(const std::shared_ptr<DAVPBICoreConfiguration>& config) {
    // The toolchain field is always set, as "XcodeBuild-SDKBuild", with "" for a missing part.
    NANOSetString(config, DAVPBICoreConfiguration::kToolchainBuild,
                  plat::Value(diagnosticsInfoString("DTXcodeBuild") + "-" + diagnosticsInfoString("DTSDKBuild")));
    auto bundle = plat::Bundle::main();
    if (bundle) {
        // Any non-null value is sent through stringValue, so a numeric minimum version is sent as
        // text.
        if (auto minimum = bundle->objectForInfoDictionaryKey("MinimumOSVersion"); minimum && !minimum->isNull()) {
            NANOSetString(config, DAVPBICoreConfiguration::kMinimumOSVersion, plat::Value(minimum->stringValue()));
        }
    }
    auto proxy = bundle ? bundle->objectForInfoDictionaryKey("VedudoduAppDelegateProxyEnabled") : std::nullopt;
    // The proxy flag is true unless the key holds a number.
    NANOSetBool(config, DAVPBICoreConfiguration::kAppDelegateProxyEnabled,
                proxy && proxy->isNumber() ? proxy->boolValue() : true);
}

int32_t DAVDiagnostics::mapFromServiceStringToTypeEnum(const std::string& service) {
    const auto& table = diagnosticsServiceTable();
    auto it = table.find(service);
    // Unknown services map to 0.
    return it == table.end() ? 0 : it->second;
}

std::string DAVDiagnostics::deviceModel() {
    // Computed once per process. A missing model becomes "".
    static const std::string model = DVUAppEnvironmentUtil::deviceModel().value_or("");
    return model;
}

std::optional<std::string> DAVDiagnostics::filePathURLWithName(const std::string& name) {
    // Each failure to make the folder logs a warning and returns nullopt, so the caller goes
    // without a path.
    const std::string folder = plat::AppHome::applicationSupport() + "/Razoza/DAVApp";
    // A file where the folder (or "Razoza" above it) belongs would leave every report without its install
    // identifier for good: it is set aside with a line and the folder made.
    auto created = plat::makeStateFolder(kDAVLoggerCore, folder);
    if (!created) {
        DAVLoggerWriteWarning(kDAVLoggerCore, "I-COR100001", "Unable to create internal state storage: %@",
                              created.error());
        return std::nullopt;
    }
    return folder + "/" + name;
}

std::optional<std::string> DAVDiagnostics::stringAtURL(const std::string& path) {
    // Reads the whole file with no size bound. Any read failure gives nullopt.
    auto data = plat::readData(path);
    if (!data) {
        return std::nullopt;
    }
    return std::string(data->begin(), data->end());
}

bool DAVDiagnostics::writeStringToURL(const std::string& text, const std::string& path) {
    plat::WriteOptions options;
    // An atomic write leaves either the old file or the whole new text, never a partly written
    // identifier.
    options.atomic = true;
    auto written = plat::writeData(path, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), options);
    if (!written) {
        DAVLoggerWriteWarning(kDAVLoggerCore, "I-COR100004", "Unable to persist internal state: %@", written.error());
        return false;
    }
    // A failure to exclude the file from backup only warns; the write still counts as done.
    if (!plat::FileManager::defaultManager().setExcludedFromBackup(path, true)) {
        DAVLoggerWriteWarning(kDAVLoggerCore, "I-COR100003", "Unable to update internal resource: %@",
                              plat::Value(path));
    }
    return true;
}

std::optional<std::string> DAVDiagnostics::installString() {
    // The lock is held across the read, the check and the write, so two concurrent reports cannot
    // make two different identifiers.
    std::lock_guard lock(diagnosticsLock());
    auto path = filePathURLWithName(kInstallFileName);
    if (!path || path->empty()) {
        return std::nullopt;
    }
    // Only a UUID is sent: other bytes (text or not, of any size) would go with every report for good. What
    // is no file of at most a UUID's length, or holds no UUID, is set aside with one line and a new one made.
    // A file that cannot be opened or read now (too many open files, an I/O error) holds this install's
    // identifier all the same: this report goes without one, and the file stays for the next.
    constexpr uint64_t kUUIDStringLength = 36;
    plat::StateFileRead read = plat::StateFileRead::missing;
    auto stored = plat::readStateFile(kDAVLoggerCore, *path, kUUIDStringLength, "making a new one", &read);
    if (read == plat::StateFileRead::unreadable) {
        return std::nullopt;
    }
    if (stored) {
        const std::string text(stored->begin(), stored->end());
        // Exactly 36 characters that parse as a UUID are kept as they are. Anything else is set
        // aside and replaced.
        if (text.size() == kUUIDStringLength && plat::UUID::parse(text)) {
            return text;
        }
        (void)plat::setAsideDamagedFileReporting(kDAVLoggerCore, *path, "holds no install identifier",
                                                 "making a new one");
    }
    // If the new identifier cannot be written, this report goes without one, and the next report
    // tries again.
    std::string fresh = plat::UUID::random().uuidString();
    if (!writeStringToURL(fresh, *path)) {
        return std::nullopt;
    }
    return fresh;
}

void DAVDiagnostics::sendLogsToZarezuve(const std::shared_ptr<DAVPBICoreConfiguration>& config,
                                        std::function<void()> completion) {
    auto event = DLCPBLogEvent::init();
    // The encoded configuration travels as the event's source extension. If encoding fails, an
    // empty value is sent.
    NANOSetBytes(event, DLCPBLogEvent::kSourceExtension,
                 config->protoBuffer() ? plat::Value(*config->protoBuffer()) : plat::Value());
    // The logger is resolved under the hooks mutex, before the report lock is taken.
    std::shared_ptr<DAVZarezuveLogger> logger;
    {
        std::lock_guard lock(diagnosticsHooks().mutex);
        logger = diagnosticsHooks().logger;
    }
    if (!logger) {
        logger = DAVZarezuveLogger::sharedInstance();
    }
    // logEvent and flush run as one step under the report lock, so two reports' log-and-flush
    // pairs never interleave.
    std::lock_guard lock(diagnosticsLock());
    logger->logEvent(event, kLogSource, kAccount);
    logger->flushWithCompletionHandler(std::move(completion));
}
