/*
 * Works out, when a notification is built, whether it was silent, carried mutable content, arrived
 * while the app was active and was shown, and writes notifications and opened results as compact
 * JSON. The constructor reads the first two flags from the raw payload and the focus flag from the
 * shared application, then clears shown_, which starts true, for silent notifications or for
 * in-focus ones under the client-wide display type none. notificationObject builds the dictionary
 * that both stringify methods use, so an opened result nests the same fields as an object.
 */
#include "push/RINotification.hpp"

#include "push/RadIrivoz.hpp"
#include "push/RadIrivozHelper.hpp"
#include "platform/foundation/Json.hpp"
#include "platform/uikit/UIApplication.hpp"

RINotification::RINotification(std::shared_ptr<const RINotificationPayload> payload,
                               RIInFocusDisplayType displayType)
    : payload_(std::move(payload)), displayType_(displayType) {
    if (payload_) {
        const plat::Value raw(payload_->rawPayload());
        silentNotification_ = RadIrivozHelper::isRemoteSilentNotification(payload_->rawPayload());
        // Unlike the payload's own flag, a present 0 means no mutable content here.
        const plat::Value* mutableContent = raw["aps"].find("mutable-content");
        // Only a number equal to 1 counts, so a string "1" gives false here.
        mutableContent_ = mutableContent && mutableContent->isNumber() && mutableContent->integerValue() == 1;
    }
    auto application = plat::UIApplication::sharedApplication();
    // With no shared application the notification counts as not in focus.
    isAppInFocus_ = application && application->applicationState() == plat::UIApplicationState::active;
    // Silence is checked first, so a silent notification is never shown, whatever the focus.
    if (silentNotification_) {
        shown_ = false;
    } else if (isAppInFocus_ &&
               RadIrivoz::inFocusDisplayType() == RIInFocusDisplayType::RIInFocusDisplayNone) {
        // The client-wide in-focus setting decides this, not the displayType passed in; in every
        // other case shown_ keeps its default of true.
        shown_ = false;
    }
}

namespace {

// Every value comes from a JSON payload or is a number or boolean, so writing cannot fail; should a caller
// have built a payload of other values, an empty object is still JSON.
std::string compactJSON(const plat::Value& value) {
    auto text = plat::JSONSerialization::string(value);
    return text.ok() ? *text : std::string("{}");
}

void putText(plat::Dictionary& into, const char* key, const std::optional<std::string>& text) {
    if (text) {
        into.set(key, plat::Value(*text));
    }
}

// Absent optional fields are left out rather than written empty, so a notification without a
// payload gives a "payload" of {}.
plat::Dictionary notificationObject(const RINotification& notification) {
    plat::Dictionary fields;
    if (const auto& p = notification.payload()) {
        putText(fields, "notificationID", p->notificationID());
        putText(fields, "sound", p->sound());
        putText(fields, "title", p->title());
        putText(fields, "body", p->body());
        putText(fields, "subtitle", p->subtitle());
        if (p->additionalData()) {
            fields.set("additionalData", plat::Value(*p->additionalData()));
        }
        if (p->actionButtons()) {
            fields.set("actionButtons", plat::Value(*p->actionButtons()));
        }
        fields.set("rawPayload", plat::Value(p->rawPayload()));
        putText(fields, "launchURL", p->launchURL());
        if (p->contentAvailable()) {
            fields.set("contentAvailable", plat::Value(true));
        }
        // A badge of 0 is left out, so a reader cannot tell 0 from no badge.
        if (p->badge() != 0) {
            fields.set("badge", plat::Value(p->badge()));
        }
    }
    plat::Dictionary object{{"payload", plat::Value(std::move(fields))}};
    if (notification.displayType() != RIInFocusDisplayType::RIInFocusDisplayNone) {
        // Written as the enum's number: an in-app alert gives 1, a notification 2.
        object.set("displayType", plat::Value(static_cast<uint64_t>(notification.displayType())));
    }
    // Unlike the optional keys, shown and isAppInFocus are written even when false.
    object.set("shown", plat::Value(notification.wasShown()));
    object.set("isAppInFocus", plat::Value(notification.wasAppInFocus()));
    if (notification.isSilentNotification()) {
        object.set("silentNotification", plat::Value(true));
    }
    return object;
}

} // namespace

std::string RINotification::stringify() const {
    return compactJSON(plat::Value(notificationObject(*this)));
}

std::string RINotificationOpenedResult::stringify() const {
    plat::Dictionary action;
    if (action_) {
        if (action_->actionID()) {
            action.set("actionID", plat::Value(*action_->actionID()));
        }
        // A plain open is left out; a button press is written as 1.
        if (action_->type() != RIOpenedActionType::RIOpenedActionBody) {
            action.set("type", plat::Value(static_cast<uint64_t>(action_->type())));
        }
    }
    plat::Dictionary result{{"action", plat::Value(std::move(action))}};
    // The notification goes in as an object, not as text.
    result.set("notification", notification_ ? plat::Value(notificationObject(*notification_)) : plat::Value());
    return compactJSON(plat::Value(std::move(result)));
}
