/*
 * Reads host-application facts from an optional Info.plist dictionary. Every getter returns none
 * when the dictionary is absent, or when the key is missing or holds the wrong kind of value. An
 * app counts as an extension only when "NSExtension" is a dictionary holding a string
 * "NSExtensionPointIdentifier". appSharedInstance uses that test to withhold the shared
 * application. Nothing is cached, so each call reads the dictionary again.
 */
#include "event_kit/ZDAApplication.hpp"

#include "platform/foundation/Bundle.hpp"
#include "platform/foundation/Console.hpp"

ZDAApplication ZDAApplication::hostApplication() {
    return ZDAApplication(plat::Bundle::main()->infoDictionary());
}

std::optional<std::string> ZDAApplication::stringValue(const char* key) const {
    // An absent dictionary is treated like a missing key.
    const plat::Value* v = info_ ? info_->find(key) : nullptr;
    if (v && v->isString()) {
        return v->asString();
    }
    return std::nullopt;
}

std::optional<std::string> ZDAApplication::bundleIdentifier() const {
    return stringValue("CFBundleIdentifier");
}

std::optional<std::string> ZDAApplication::bundleVersion() const {
    return stringValue("CFBundleVersion");
}

std::optional<std::string> ZDAApplication::shortVersionString() const {
    return stringValue("CFBundleShortVersionString");
}

std::optional<plat::Dictionary> ZDAApplication::extensionDefinitionDictionary() const {
    const plat::Value* v = info_ ? info_->find("NSExtension") : nullptr;
    if (!v) {
        return std::nullopt;
    }
    if (const plat::Dictionary* d = v->ifDictionary()) {
        return *d;
    }
    // Logged only when the key is present but is not a dictionary; a missing key stays silent.
    plat::NSLog("Error: NSExtension Info.plist entry is mal-formed %@\n", *v);
    return std::nullopt;
}

std::optional<std::string> ZDAApplication::extensionPointIdentifier() const {
    auto definition = extensionDefinitionDictionary();
    if (!definition) {
        return std::nullopt;
    }
    const plat::Value* v = definition->find("NSExtensionPointIdentifier");
    // Because isExtension calls this each time, a malformed entry logs on every check.
    if (!v || !v->isString()) {
        plat::NSLogText("Error: NSExtensionPointIdentifier Info.plist entry is mal-formed\n");
        return std::nullopt;
    }
    return v->asString();
}

std::shared_ptr<plat::UIApplication> ZDAApplication::appSharedInstance() const {
    // For example, an Info.plist without "NSExtension" gets the shared application.
    if (isExtension()) {
        return nullptr;
    }
    return plat::UIApplication::sharedApplication();
}
