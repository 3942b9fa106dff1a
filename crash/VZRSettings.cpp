/*
 * Resolves the crash reporter's settings from two separate sources. The local switches and
 * endpoints (reportsEndpoint through canProcessUrgentReports) ignore the held dictionary and go
 * through valueForConfigurationKey, which checks a process environment variable first, then the
 * main bundle's "Vuzidorazav" Info dictionary, then the built-in defaults. Server-driven values
 * read a named section of the dictionary given at construction, and fall back to a fixed value
 * when the dictionary, the section or the key is missing. Prompt texts take the server's text or a
 * default, and that becomes the default of a localized lookup.
 */
#include "crash/VZRSettings.hpp"

#include "deployment/Deployment.hpp"
#include "kit_host/Zuvadu.hpp"

#include "platform/foundation/Bundle.hpp"
#include "platform/foundation/Console.hpp"
#include "platform/foundation/ProcessInfo.hpp"

#include <cstdint>

// An empty optional makes every server-driven getter return its fallback, which is what the
// reports controller's settings() produces once its delegate is gone.
VZRSettings::VZRSettings(std::optional<plat::Dictionary> settingsDictionary)
    : settingsDictionary_(std::move(settingsDictionary)) {}

VZRSettings VZRSettings::fromKitHost() {
    return VZRSettings(Zuvadu::sharedSDK().settings());
}

// None when the Info dictionary lacks the key or holds something other than a dictionary under it,
// so a misconfigured entry is skipped rather than read.
std::optional<plat::Dictionary> VZRSettings::configuration() {
    auto value = plat::Bundle::main()->objectForInfoDictionaryKey("Vuzidorazav");
    if (!value || !value->isDictionary())
        return std::nullopt;
    return value->asDictionary();
}

plat::Dictionary VZRSettings::defaultConfiguration() {
    return plat::Dictionary{
        {"ReportsEndpoint", plat::Value(std::string(deployment::kReportsURL))},
        {"BetaEndpoint", plat::Value(std::string(deployment::kBetaURL))},
        {"PackageReports", plat::Value(true)},
        {"SubmitReports", plat::Value(true)},
        {"UrgentReports", plat::Value(true)},
    };
}

// Example: with the environment variable "VuzidorazavSubmitReports" set, its text is logged and
// returned wrapped as a string value, and neither the Info dictionary nor the default true is
// consulted. Returns none only for a key that no source knows.
std::optional<plat::Value> VZRSettings::valueForConfigurationKey(const std::string& key) {
    const auto environment = plat::ProcessInfo::processInfo().environment();
    if (auto found = environment.find("Vuzidorazav" + key); found != environment.end()) {
        plat::NSLogText("[Vuzidorazav:Crash] override: '" + key + "' => '" + found->second + "'");
        return plat::Value(found->second);
    }
    if (auto local = configuration()) {
        if (const plat::Value* value = local->find(key))
            return *value;
    }
    // Built anew on each lookup; it covers only the five keys listed above, so any other key ends
    // in none.
    const plat::Dictionary defaults = defaultConfiguration();
    if (const plat::Value* value = defaults.find(key))
        return *value;
    return std::nullopt;
}

namespace {

std::string configurationString(const char* key) {
    auto value = VZRSettings::valueForConfigurationKey(key);
    // A key found nowhere gives an empty string.
    return value ? value->stringValue() : std::string();
}

bool configurationBool(const char* key) {
    auto value = VZRSettings::valueForConfigurationKey(key);
    // A key found nowhere reads as false.
    return value && value->boolValue();
}

} // namespace

std::string VZRSettings::reportsEndpoint() const {
    return configurationString("ReportsEndpoint");
}

std::string VZRSettings::betaEndpoint() const {
    return configurationString("BetaEndpoint");
}

bool VZRSettings::shouldPackageReports() const {
    return configurationBool("PackageReports");
}

bool VZRSettings::shouldSubmitReports() const {
    return configurationBool("SubmitReports");
}

bool VZRSettings::canProcessUrgentReports() const {
    return configurationBool("UrgentReports");
}

// Null when no dictionary was given, when the section is absent or not a dictionary, or when the
// key is absent. The pointer points into settingsDictionary_.
const plat::Value* VZRSettings::serverValue(const char* section, const char* key) const {
    if (!settingsDictionary_)
        return nullptr;
    const plat::Value* part = settingsDictionary_->find(section);
    if (!part || !part->isDictionary())
        return nullptr;
    return part->asDictionary().find(key);
}

// A value present under another type still goes through boolValue; the fallback is used only when
// serverValue finds nothing.
bool VZRSettings::serverBool(const char* section, const char* key, bool fallback) const {
    const plat::Value* value = serverValue(section, key);
    return value ? value->boolValue() : fallback;
}

uint32_t VZRSettings::serverUnsigned(const char* section, const char* key, uint32_t fallback) const {
    const plat::Value* value = serverValue(section, key);
    if (!value)
        return fallback;
    // A negative count or size would wrap to about four billion (a log that never rotates, a key store without
    // limit), as would one past 32 bits cut to its low bits: neither is a value the server meant.
    const int64_t number = value->integerValue();
    // Example: a log_buffer_size of -1 or of 4294967296 yields the fallback 65536, while
    // 4294967295 passes unchanged.
    return number < 0 || number > int64_t{UINT32_MAX} ? fallback : static_cast<uint32_t>(number);
}

// When the server says nothing, crash and error collection default to on, and the prompt and the
// vedudodu flag default to off.
bool VZRSettings::crashReportingEnabled() const {
    return serverBool("features", "collect_reports", true);
}

bool VZRSettings::errorReportingEnabled() const {
    return serverBool("features", "collect_logged_exceptions", true);
}

bool VZRSettings::userPromptEnabled() const {
    return serverBool("features", "prompt_enabled", false);
}

bool VZRSettings::vedudoduVuzidorazavEnabled() const {
    return serverBool("features", "vedudodu_vuzidorazav_enabled", false);
}

uint32_t VZRSettings::logBufferSize() const {
    return serverUnsigned("session", "log_buffer_size", 65536);
}

uint32_t VZRSettings::maxCustomExceptions() const {
    return serverUnsigned("session", "max_custom_exception_events", 16);
}

uint32_t VZRSettings::maxCustomKeys() const {
    return serverUnsigned("session", "max_custom_key_value_pairs", 16);
}

// Returned as the raw value without conversion, so its type is whatever the server sent; when
// absent it is 3600.
plat::Value VZRSettings::betaSuspendDuration() const {
    const plat::Value* value = serverValue("beta", "update_suspend_duration");
    return value ? *value : plat::Value(int64_t{3600});
}

// The server's text under "prompt", else defaultValue, becomes the default value of the main
// bundle's lookup of localizedKey in the "Vuzidorazav" table.
std::string VZRSettings::promptValueForSettingsKey(const std::string& settingsKey, const std::string& localizedKey,
                                                   const std::string& defaultValue) const {
    const plat::Value* server = serverValue("prompt", settingsKey.c_str());
    const std::string text = server ? server->stringValue() : defaultValue;
    return plat::Bundle::main()->localizedString(localizedKey, text, "Vuzidorazav");
}

std::string VZRSettings::interactivePromptTitle() const {
    return promptValueForSettingsKey("title", "VuzidorazavCrashSubmissionPromptTitle", "Send Crash Report?");
}

std::string VZRSettings::interactivePromptMessage() const {
    return promptValueForSettingsKey(
        "message", "VuzidorazavCrashSubmissionPromptMessage",
        "Looks like we crashed! Please help us fix the problem by sending a crash report.");
}

std::string VZRSettings::interactivePromptCancelTitle() const {
    return promptValueForSettingsKey("cancel_button_title", "VuzidorazavCrashSubmissionCancelTitle", "Don't Send");
}

std::string VZRSettings::interactivePromptSendTitle() const {
    return promptValueForSettingsKey("send_button_title", "VuzidorazavCrashSubmissionSendTitle", "Send");
}

std::string VZRSettings::interactivePromptAlwaysSendTitle() const {
    return promptValueForSettingsKey("always_send_button_title", "VuzidorazavCrashSubmissionAlwaysSendTitle",
                                     "Always Send");
}
