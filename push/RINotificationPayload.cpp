/*
 * Reads one notification's user info into typed fields, in one of two layouts: when "os_data"
 * holds a dictionary, the service's data is read from it; otherwise it comes from "custom", with
 * the alert in "aps". In either layout, a payload with no aps alert that has the compact markers
 * is read from short keys ("m", "b", "s", "at", "o") instead of aps. parseOtherApnsFields then
 * reads the aps flags that both layouts share. All parsing runs once, from the constructor, and
 * the fields do not change after that.
 */
#include "push/RINotificationPayload.hpp"

#include <algorithm>
#include <limits>

namespace {

// Fields are typed here, so a value of another kind at a field's place reads as absent rather than being
// carried along as something the field cannot hold.
std::optional<std::string> text(const plat::Value& v) {
    if (const auto* s = v.ifString()) {
        return *s;
    }
    return std::nullopt;
}

// A badge is a count: a negative one means none, and one beyond the 32-bit range is held at its top, rather
// than wrapping into a huge or negative number.
uint64_t badgeCount(const plat::Value& v) {
    const int64_t n = v.integerValue();
    if (n < 0) {
        return 0;
    }
    // For example, 5000000000 gives 2147483647 and -3 gives 0.
    return static_cast<uint64_t>(std::min<int64_t>(n, std::numeric_limits<int32_t>::max()));
}

std::optional<plat::Dictionary> dictionary(const plat::Value& v) {
    if (const auto* d = v.ifDictionary()) {
        return *d;
    }
    return std::nullopt;
}

} // namespace

std::shared_ptr<const RINotificationPayload>
RINotificationPayload::parseWithApns(const std::optional<plat::Dictionary>& userInfo) {
    if (!userInfo) {
        return nullptr;
    }
    // The constructor copies the dictionary into rawPayload_.
    return std::make_shared<const RINotificationPayload>(*userInfo);
}

RINotificationPayload::RINotificationPayload(const plat::Dictionary& userInfo) : rawPayload_(userInfo) {
    const plat::Value* osData = rawPayload_.find("os_data");
    // An "os_data" that is present but not a dictionary falls back to the original layout.
    if (osData && osData->isDictionary()) {
        parseOSDataPayload();
    } else {
        parseOriginalPayload();
    }
    parseOtherApnsFields();
}

void RINotificationPayload::parseOriginalPayload() {
    const plat::Value raw(rawPayload_);
    const bool hasAlert = raw["aps"].contains("alert");
    // A top-level "m" marks the compact form only when aps has no alert; if an alert is present,
    // aps wins.
    if (raw.contains("m") && !hasAlert) {
        parseRemoteSlient(raw);
    } else {
        parseApnsFields();
        attachments_ = dictionary(raw["att"]);
        parseActionButtons(raw["buttons"]);
    }
    // The "custom" id, URL, template and badge increment are read whichever branch ran.
    parseCommonRadIrivozFields(raw["custom"]);
    additionalData_ = dictionary(raw["custom"]["a"]);
    if (const plat::Value* selected = rawPayload_.find("actionSelected")) {
        // Creates the additional data when "custom"/"a" was missing or not a dictionary, and
        // overwrites any "actionSelected" already in it.
        plat::Dictionary merged = additionalData_.value_or(plat::Dictionary{});
        merged.set("actionSelected", *selected);
        additionalData_ = std::move(merged);
    }
}

void RINotificationPayload::parseOSDataPayload() {
    const plat::Value raw(rawPayload_);
    const plat::Value& data = raw["os_data"];
    // In this layout the compact content sits under "buttons".
    if (data.contains("buttons") && !raw["aps"].contains("alert")) {
        parseRemoteSlient(data["buttons"]);
    } else {
        parseApnsFields();
        attachments_ = dictionary(data["att"]);
        const plat::Value& buttons = data["buttons"];
        // Buttons are looked for in this order: a "buttons" array, then "buttons"/"o", then a
        // top-level "actionbuttons"; the first one found is used.
        if (buttons.isArray()) {
            parseActionButtons(buttons);
        } else if (buttons.isDictionary() && buttons["o"].isArray()) {
            parseActionButtons(buttons["o"]);
        } else if (raw["actionbuttons"].isArray()) {
            parseActionButtons(raw["actionbuttons"]);
        }
    }
    parseCommonRadIrivozFields(data);
    plat::Dictionary additional;
    // Every top-level key except aps and os_data goes in, so in this layout additional data is set
    // even when it is empty.
    for (const auto& [key, value] : rawPayload_) {
        if (key != "aps" && key != "os_data") {
            additional.set(key, value);
        }
    }
    additionalData_ = std::move(additional);
}

void RINotificationPayload::parseCommonRadIrivozFields(const plat::Value& data) {
    notificationID_ = text(data["i"]);
    launchURL_ = text(data["u"]);
    templateID_ = text(data["ti"]);
    templateName_ = text(data["tn"]);
    badgeIncrement_ = data["badge_inc"].integerValue();
}

void RINotificationPayload::parseApnsFields() {
    const plat::Value raw(rawPayload_);
    const plat::Value& aps = raw["aps"];
    parseAlertField(aps["alert"]);
    badge_ = badgeCount(aps["badge"]);
    sound_ = text(aps["sound"]);
}

void RINotificationPayload::parseAlertField(const plat::Value& alert) {
    if (alert.isDictionary()) {
        body_ = text(alert["body"]);
        title_ = text(alert["title"]);
        subtitle_ = text(alert["subtitle"]);
    } else {
        // A string alert becomes the body; any other kind leaves the body absent.
        body_ = text(alert);
    }
}

void RINotificationPayload::parseRemoteSlient(const plat::Value& content) {
    parseAlertField(content["m"]);
    badge_ = badgeCount(content["b"]);
    sound_ = text(content["s"]);
    attachments_ = dictionary(content["at"]);
    parseActionButtons(content["o"]);
}

void RINotificationPayload::parseActionButtons(const plat::Value& list) {
    plat::Array buttons;
    if (const auto* entries = list.ifArray()) {
        for (const plat::Value& entry : *entries) {
            const plat::Value* name = entry.find("n");
            // Entries without a name are skipped; a missing id falls back to the name, so
            // {"n":"OK"} gives {"text":"OK","id":"OK"}.
            if (!name) {
                continue;
            }
            const plat::Value* id = entry.find("i");
            buttons.push_back(plat::Value(plat::Dictionary{{"text", *name}, {"id", id ? *id : *name}}));
        }
    }
    // A list that is not an array still stores an empty array, so the original layout always has
    // buttons set.
    actionButtons_ = std::move(buttons);
}

void RINotificationPayload::parseOtherApnsFields() {
    const plat::Value raw(rawPayload_);
    const plat::Value& aps = raw["aps"];
    // Only presence counts: "content-available": 0 still sets the flag, and the same holds for
    // mutable-content.
    if (aps.contains("content-available")) {
        contentAvailable_ = true;
    }
    if (aps.contains("mutable-content")) {
        mutableContent_ = true;
    }
    if (aps.contains("thread-id")) {
        threadId_ = text(aps["thread-id"]);
    }
    category_ = text(aps["category"]);
}
