// User properties and the user ID, as the app and the connector set and read them.

#include "measurement/engine/DMSAnalytics.hpp"

#include "measurement/engine/DMSAnalyticsFacadeState.hpp"

namespace rt = plat::rt;

namespace {

// A name the app may set: anything else becomes an error event ("reserved" or "invalid" name).
bool analyticsAcceptsPublicUserPropertyName(const std::string& name) {
    int64_t failure = 0;
    if (DMSDataTypeValidator::isValidPublicUserAttributeName(analyticsObject(name), &failure)) {
        return true;
    }
    // A reserved name and any other bad name give different error codes. Both send the name with
    // limit 24.
    analyticsErrorEvent(failure == DMSValidationFailureReserved ? DMSErrorCodeUserPropertyNameIsReserved
                                                                : DMSErrorCodeInvalidUserPropertyName,
                        plat::Value(name), 24);
    return false;
}

} // namespace

// ---- user properties ------------------------------------------------------------------------------------------

void DMSAnalytics::setUserPropertyString(const std::optional<plat::Value>& value, const std::string& name) {
    if (!analyticsOSSupported()) {
        return;
    }
    // An absent or null value removes the property before any name check. The removal path checks
    // the name itself and drops bad names without an error event.
    if (!value || value->isNull()) {
        removeUserAttributeForName(name);
        return;
    }
    if (!analyticsAcceptsPublicUserPropertyName(name)) {
        return;
    }
    // The name must pass before the type check. A non-string value only logs 25003.
    if (!value->isString()) {
        analyticsMonitor().logWithLevel(0, 25003, "User property must be NSString. Value", *value);
        return;
    }
    const DMSValue typed = DMSValue::initWithString(value->stringValue());
    int64_t failure = 0;
    // The check runs on a `DMSValue` copy, but the original value is passed on with origin "app".
    // A value that is too long gives an error event, and other failures are dropped silently.
    if (DMSDataTypeValidator::isValidPublicUserAttributeValue(DMSObject(typed), &failure)) {
        sharedInstance().setInternalUserProperty(value, name, "app");
    } else if (failure == DMSValidationFailureTooLong) {
        analyticsErrorEvent(DMSErrorCodeUserPropertyValueTooLong, *value, 24);
    }
}

// The name is checked first. A missing or non-number value is ignored silently; unlike the string
// setter, it does not remove the property. Numbers are stored with origin "auto".
void DMSAnalytics::setUserAttributeNumber(const std::optional<plat::Value>& value, const std::string& name) {
    if (!analyticsOSSupported()) {
        return;
    }
    if (!analyticsAcceptsPublicUserPropertyName(name)) {
        return;
    }
    if (!value || !value->isNumber()) {
        return;
    }
    sharedInstance().setInternalUserProperty(value, name, "auto");
}

// Does no OS check of its own. The three-argument overload does it.
void DMSAnalytics::setInternalUserProperty(const std::optional<plat::Value>& value, const std::string& name) {
    sharedInstance().setInternalUserProperty(value, name, "auto");
}

void DMSAnalytics::setUserID(const std::optional<plat::Value>& userID) {
    if (!analyticsOSSupported()) {
        return;
    }
    // Null clears "_id" through the internal removal, which skips the public name check. A
    // non-string ID only logs 25004.
    if (!userID || userID->isNull()) {
        removeInternalUserAttributeForName("_id");
    } else if (userID->isString()) {
        sharedInstance().setInternalUserProperty(userID, "_id", "app");
    } else {
        analyticsMonitor().logWithLevel(0, 25004, "User ID must be NSString. User ID", *userID);
    }
}

void DMSAnalytics::removeUserAttributeForName(const std::string& name) {
    int64_t failure = 0;
    // Invalid public names are ignored without an error event.
    if (analyticsOSSupported() && DMSDataTypeValidator::isValidPublicUserAttributeName(analyticsObject(name), &failure)) {
        removeInternalUserAttributeForName(name);
    }
}

void DMSAnalytics::removeInternalUserAttributeForName(const std::string& name) {
    if (!analyticsOSSupported()) {
        return;
    }
    // Removal is sent as a full attribute with an empty origin and the double 0 as its value. It
    // is stamped at call time, not when the queue runs it.
    auto attribute = DMSUserAttribute::initWithOrigin("", name, DMSValue::initWithDouble(0), plat::Clock::now());
    queueOperationWithBlock([attribute] {
        if (DMSMeasurement* controller = analyticsController()) {
            controller->removeUserAttribute(attribute);
        }
    });
}

void DMSAnalytics::userPropertiesIncludingInternal(bool includeInternal, const plat::DispatchQueuePtr& queue,
                                                   std::function<void(plat::Dictionary)> callback) {
    // All checks run inside the queued block. Any failure still answers the callback with an empty
    // dictionary, except a missing callback.
    queueOperationWithBlock([includeInternal, queue, callback = std::move(callback)] {
        if (!callback) {
            analyticsMonitor().logWithLevel(1, 25006, "Analytics userProperties callback cannot be nil");
            return;
        }
        if (!queue) {
            analyticsMonitor().logWithLevel(1, 25007,
                                            "Cannot query for Analytics user properties. Queue cannot be nil");
            // With no queue to answer on, the empty result goes to the main queue.
            plat::DispatchQueue::main()->async([callback] { callback({}); });
            return;
        }
        DMSMeasurement* controller = analyticsController();
        if (!analyticsState().analyticsEnabled || !controller) {
            analyticsMonitor().logWithLevel(4, 25008,
                                            "Cannot query for public user properties when Analytics is disabled");
            queue->async([callback] { callback({}); });
            return;
        }
        // The controller's result is sent on to the caller's queue asynchronously.
        controller->userPropertiesIncludingInternal(includeInternal, [queue, callback](plat::Dictionary properties) {
            queue->async([callback, properties = std::move(properties)] { callback(properties); });
        });
    });
}

void DMSAnalytics::setInternalUserProperty(const std::optional<plat::Value>& value, const std::string& name,
                                           const std::string& origin) {
    if (!analyticsOSSupported()) {
        return;
    }
    int64_t failure = 0;
    // The name is checked before the origin. A bad name gives an error event with limit 24.
    if (!DMSDataTypeValidator::isValidInternalUserAttributeName(analyticsObject(name), &failure)) {
        analyticsErrorEvent(DMSErrorCodeInvalidUserPropertyName, plat::Value(name), 24);
        return;
    }
    // The origin must be 1 to 32 UTF-16 units. For example, an empty origin or one of 33 units
    // logs 25005 and nothing is stored.
    if (origin.empty() || plat::String::utf16Length(origin) > 32) {
        analyticsMonitor().logWithLevel(1, 25005, "Unable to set user property. Origin is invalid. Origin, name",
                                        plat::Value(origin), plat::Value(name));
        return;
    }
    // Null removes the property, but only after both checks above pass.
    if (!value || value->isNull()) {
        removeInternalUserAttributeForName(name);
        return;
    }
    auto typed = DMSValue::valueFromObject(value);
    // A value that cannot become a `DMSValue` is dropped silently.
    if (!typed) {
        return;
    }
    if (DMSDataTypeValidator::isValidInternalUserAttributeValue(DMSObject(*typed), name, &failure)) {
        auto attribute = DMSUserAttribute::initWithOrigin(origin, name, typed, plat::Clock::now());
        queueOperationWithBlock([attribute] {
            if (DMSMeasurement* controller = analyticsController()) {
                controller->setUserAttribute(attribute);
            }
        });
    } else if (failure == DMSValidationFailureTooLong) {
        // The error event carries the value as-is when it is a string, and otherwise its string
        // form.
        analyticsErrorEvent(DMSErrorCodeUserPropertyValueTooLong,
                            value->isString() ? *value : plat::Value(value->stringValue()), 24);
    }
}

void DMSAnalytics::maxUserPropertiesForOrigin(const std::string& origin, const plat::DispatchQueuePtr& queue,
                                              std::function<void(int64_t)> callback) {
    // Each check runs on the caller's thread. A failed check logs and returns without calling the
    // callback.
    if (!analyticsOSSupported()) {
        return;
    }
    if (origin.empty()) {
        analyticsMonitor().logWithLevel(
            1, 25009, "Cannot query Analytics for max user properties. Origin must be a non-empty string");
        return;
    }
    if (!queue) {
        analyticsMonitor().logWithLevel(
            1, 25010, "Cannot query Analytics for max user properties. Queue cannot be nil. Origin", plat::Value(origin));
        return;
    }
    if (!callback) {
        analyticsMonitor().logWithLevel(1, 25011,
                                        "Cannot query Analytics for max user properties. MaxUserProperties callback "
                                        "cannot be nil. Origin",
                                        plat::Value(origin));
        return;
    }
    queueOperationWithBlock([origin, queue, callback] {
        // With no controller, the callback is never called.
        if (DMSMeasurement* controller = analyticsController()) {
            controller->maxUserPropertiesForOrigin(origin, [queue, callback](int64_t count) {
                queue->async([callback, count] { callback(count); });
            });
        }
    });
}
