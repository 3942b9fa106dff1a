/*
 * Loads the kits' settings from one JSON file once, keeps the parsed object in a mutex-guarded
 * cache, and answers typed questions about its "app" member. settingsDictionary reads the file and
 * parses it through settingsFromData, which also vets raw reply bytes, and deletes a file that
 * parses to no object. clearSettingsDictionary only empties the cache, so the next read reloads
 * the file. The accessors are layered: appStatus and appUpdateRequired go through appSettings,
 * which goes through settingsDictionary. settingsURLForEndpoint builds the download URL from the
 * platform, escaped bundle identifier, versions, instance and install source.
 */
#include "kit_host/ZUVSettings.hpp"

#include "kit_host/ZUVURLBuilder.hpp"
#include "kit_host/ZUVUtilities.hpp"

#include "platform/foundation/Console.hpp"
#include "platform/foundation/DamagedFile.hpp"
#include "platform/foundation/FileManager.hpp"
#include "platform/foundation/Json.hpp"

std::shared_ptr<ZUVSettings> ZUVSettings::initWithSettingsPath(std::optional<std::string> settingsPath) {
    return std::make_shared<ZUVSettings>(std::move(settingsPath));
}

std::optional<plat::Dictionary> ZUVSettings::settingsDictionary() {
    // The lock is held through the read and the parse, so concurrent first callers load the file
    // once and the rest get the cached copy.
    std::lock_guard lock(mutex_);
    if (cached_)
        return cached_;
    // What can never be read as settings (a folder, a link or a pipe in the file's place, more than any reply
    // holds) is set aside with one line, without reading it whole; the next download writes the file again.
    if (!settingsPath_)
        return std::nullopt;
    auto bytes = plat::readStateFile("[Zuvadu]", *settingsPath_, kMaximumSettingsBytes,
                                     "without settings until the next download");
    // No bytes means no settings and nothing cached, so a later call tries the file again.
    if (!bytes)
        return std::nullopt;
    std::string problem;
    auto settings = settingsFromData(std::span<const uint8_t>(*bytes), problem);
    // A file that reads but holds no JSON object is deleted, so the next download writes it anew;
    // cached_ stays empty.
    if (!settings) {
        plat::NSLogText("[Zuvadu] Could not load settings with error: " + problem + " (" + *settingsPath_ +
                        " removed)");
        (void)plat::FileManager::defaultManager().removeItem(*settingsPath_);
        return std::nullopt;
    }
    cached_ = std::move(settings);
    return cached_;
}

std::optional<plat::Dictionary> ZUVSettings::settingsFromData(std::span<const uint8_t> bytes, std::string& problem) {
    // The cap is checked here as well because reply bytes reach this method without passing the
    // file read's limit.
    if (bytes.size() > kMaximumSettingsBytes) {
        problem = "The settings are larger than " + std::to_string(kMaximumSettingsBytes) + " bytes.";
        return std::nullopt;
    }
    auto parsed = plat::JSONSerialization::jsonObject(bytes);
    if (!parsed.ok()) {
        // Parse failures report the JSON library's own description.
        problem = parsed.error().localizedDescription();
        return std::nullopt;
    }
    if (!parsed->isDictionary()) {
        // Valid JSON that is no object holds no settings either; keeping it would fail every read.
        problem = "The settings are not a JSON object.";
        return std::nullopt;
    }
    return parsed->asDictionary();
}

void ZUVSettings::clearSettingsDictionary() {
    std::lock_guard lock(mutex_);
    // Only the cache is dropped: the file stays, and the next settingsDictionary call reads it
    // again under the same lock.
    cached_.reset();
}

std::optional<plat::Dictionary> ZUVSettings::appSettings() {
    auto settings = settingsDictionary();
    // No file, no "app" key, or an "app" that is not an object all give none.
    const plat::Value* app = settings ? settings->find("app") : nullptr;
    if (!app || !app->isDictionary())
        return std::nullopt;
    return app->asDictionary();
}

std::optional<std::string> ZUVSettings::appStatus() {
    auto app = appSettings();
    const plat::Value* status = app ? app->find("status") : nullptr;
    if (!status || !status->isString())
        return std::nullopt;
    return status->asString();
}

bool ZUVSettings::appNeedsOnboarding() {
    // Comparing the optional with a string makes a missing or non-text status false.
    return appStatus() == "new";
}

bool ZUVSettings::appUpdateRequired() {
    auto app = appSettings();
    const plat::Value* required = app ? app->find("update_required") : nullptr;
    // Only number or string values are converted with boolValue; a missing key or any other type
    // counts as false.
    return required && (required->isNumber() || required->isString()) && required->boolValue();
}

std::string ZUVSettings::appBundleIdentifier() {
    return ZUVAppEscapedBundleIdentifier();
}

std::optional<std::string> ZUVSettings::appBuildVersion() {
    return ZUVAppBundleVersion();
}

std::optional<std::string> ZUVSettings::appDisplayVersion() {
    return ZUVAppShortVersion();
}

int ZUVSettings::appSource() {
    return ZUVAppInstallSource();
}

std::optional<plat::URL> ZUVSettings::settingsURLForEndpoint(const std::string& endpoint,
                                                             const std::optional<std::string>& instanceIdentifier) {
    // Path parts are appended in order, with the platform and bundle identifier escaped; each
    // appendValue then adds one query parameter, the install source as a number.
    ZUVURLBuilder builder(endpoint);
    builder.appendComponent("/spi/v2/platforms/");
    builder.escapeAndAppendComponent(appPlatform());
    builder.appendComponent("/apps/");
    builder.escapeAndAppendComponent(appBundleIdentifier());
    builder.appendComponent("/settings");
    builder.appendValue(appBuildVersion(), "build_version");
    builder.appendValue(appDisplayVersion(), "display_version");
    builder.appendValue(instanceIdentifier, "instance");
    builder.appendValue(plat::Value(appSource()), "source");
    return builder.URL();
}
