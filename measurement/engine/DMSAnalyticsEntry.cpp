// The public entry for events: checks on the caller's thread with their error events, then the hand-over to
// the serial queue and the controller.

#include "measurement/engine/DMSAnalytics.hpp"

#include "measurement/engine/DMSAnalyticsFacadeState.hpp"

namespace rt = plat::rt;

// ---- events -------------------------------------------------------------------------------------------

void DMSAnalytics::logEventWithName(const std::string& name, const plat::Dictionary& parameters) {
    // Every event an app logs through this entry gets the origin "app". The OS check and name
    // check happen in the overload it calls.
    logEventWithOrigin("app", name, parameters);
}

// Runs the checks on the caller's thread. A rejected name never reaches the queue and becomes an
// error event instead, with limit 40.
void DMSAnalytics::logEventWithOrigin(const std::string& origin, const std::string& name,
                                      const plat::Dictionary& parameters) {
    if (!analyticsOSSupported()) {
        return;
    }
    int64_t failure = 0;
    if (!DMSDataTypeValidator::isValidPublicEventName(analyticsObject(name), &failure)) {
        // The validator writes the reason into `failure`. Only `DMSValidationFailureReserved`
        // picks the "reserved" code, and every other reason reports the name as invalid.
        analyticsErrorEvent(failure == DMSValidationFailureReserved ? DMSErrorCodeEventNameIsReserved
                                                                    : DMSErrorCodeInvalidEventName,
                            plat::Value(name), 40);
        return;
    }
    // Calls the overload that records the screen and timestamp, marking the event as public.
    logEventWithOrigin(origin, true, name, parameters);
}

// Internal events skip the public name check. When a test listener is set, the event goes only to
// that listener and is never queued.
void DMSAnalytics::logInternalEventWithOrigin(const std::string& origin, const std::string& name,
                                              const plat::Dictionary& parameters) {
    InternalEventListener listener;
    {
        auto& state = analyticsState();
        std::lock_guard lock(state.testListenerMutex);
        // The listener is copied under the lock and called after the lock is released, so a
        // listener that calls `setInternalEventListenerForTesting` does not deadlock.
        listener = state.testListener;
    }
    if (listener) {
        listener(origin, name, parameters);
        return;
    }
    logEventWithOrigin(origin, false, name, parameters);
}

void DMSAnalytics::setInternalEventListenerForTesting(InternalEventListener listener) {
    auto& state = analyticsState();
    std::lock_guard lock(state.testListenerMutex);
    // Passing an empty listener turns the test path off again, because `if (listener)` then fails.
    state.testListener = std::move(listener);
}

void DMSAnalytics::logEventWithOrigin(const std::string& origin, bool isPublicEvent, const std::string& name,
                                      const plat::Dictionary& parameters) {
    if (!analyticsOSSupported()) {
        return;
    }
    // Read here, on the caller's thread: the screen the user saw when the event happened. An event that names
    // its own screen keeps it.
    plat::Dictionary screenParameters;
    // For example, parameters that already hold screen keys leave `screenParameters` empty, so the
    // event keeps its own screen.
    if (!DMSHasScreenParameters(parameters)) {
        screenParameters = DMSScreenViewReporter::sharedInstance().screenParameters();
    }
    // The clock read and the enqueue both happen inside one sync block on the serial timestamp
    // queue. No other caller can take a time between them, so events are queued in timestamp
    // order.
    analyticsState().timestampQueue->sync([&] {
        const double timestamp = plat::Clock::now();
        // Everything is captured by value. `mutable` lets the block move its own copies of
        // `parameters` and the screen dictionary into the serial-queue call.
        queueOperationWithBlock([origin, isPublicEvent, name, parameters, timestamp,
                                 screenParameters = std::move(screenParameters)]() mutable {
            logEventOnSerialQueueWithOrigin(origin, isPublicEvent, name, std::move(parameters), timestamp, false,
                                            false, std::move(screenParameters));
        });
    });
}

// Takes the timestamp and flags from the caller. It does no OS check and reads no current screen,
// so it passes an empty screen dictionary.
void DMSAnalytics::logEventWithOrigin(const std::string& origin, bool isPublicEvent, const std::string& name,
                                      const plat::Dictionary& parameters, double timestamp, bool ignoreEnabled,
                                      bool ignoreInterceptor) {
    queueOperationWithBlock([=]() mutable {
        logEventOnSerialQueueWithOrigin(origin, isPublicEvent, name, std::move(parameters), timestamp, ignoreEnabled,
                                        ignoreInterceptor, {});
    });
}

void DMSAnalytics::logEventOnSerialQueueWithOrigin(const std::string& origin, bool isPublicEvent,
                                                   const std::string& name, plat::Dictionary parameters,
                                                   double timestamp, bool ignoreEnabled, bool ignoreInterceptor,
                                                   plat::Dictionary addedScreenParameters) {
    auto& state = analyticsState();
    int64_t failure = 0;
    // A forwarded event (interceptor skipped, no screen added, and an origin the validator accepts
    // for forwarding) has its screen keys moved out of `parameters` into `addedScreenParameters`.
    // For example, {a:1, plus a screen key} becomes parameters {a:1}, and the screen key is added
    // back to each event below.
    if (ignoreInterceptor && addedScreenParameters.empty() &&
        DMSDataTypeValidator::isValidForwardedEventOrigin(analyticsObject(origin), &failure)) {
        plat::Dictionary fromParameters = DMSScreenParametersFromParameters(parameters);
        if (!fromParameters.empty()) {
            for (const auto& [key, value] : fromParameters) {
                (void)value;
                parameters.erase(key);
            }
            addedScreenParameters = std::move(fromParameters);
        }
    }
    // One random ID is drawn per call, and all events split from this call share it.
    const int64_t eventID = DMSNumericUtil::randomInt64();
    auto events = eventsToLogWithEventID(eventID, origin, isPublicEvent, name, timestamp, parameters);
    // A nullopt result (no event could be built) and an empty vector are treated the same: the
    // call is logged as 25017 and dropped.
    if (!events || events->empty()) {
        analyticsMonitor().logWithLevel(1, 25017, "No events to log. Invalid event(s). Name, origin, parameters",
                                        plat::Value(DMSReadableEventName(analyticsObject(name))), plat::Value(origin),
                                        plat::Value(parameters));
        return;
    }
    if (!addedScreenParameters.empty()) {
        for (DMSEvent& event : *events) {
            event.addScreenParameters(addedScreenParameters);
        }
    }
    // The route is chosen from the first event only. The branches are checked in this order:
    // collection disabled (unless `ignoreEnabled`); origin "am" or the names "_xa"/"_xu"; a set
    // interceptor for a public event that was not told to skip it; everything else. Only the last
    // branch notifies listeners.
    const DMSEvent& first = events->front();
    if (!state.analyticsEnabled && !ignoreEnabled) {
        logEventsOnWorkerQueue(*events, false);
    } else if (first.origin() == "am" || first.name() == "_xa" || first.name() == "_xu") {
        logEventsOnWorkerQueue(*events, false);
    } else if (state.interceptor && !ignoreInterceptor && isPublicEvent) {
        // The interceptor gets the parameters, merged with the screen keys (a screen key replaces
        // a parameter of the same name), not the split events. In that branch nothing is handed to
        // the controller.
        plat::Dictionary passed = parameters;
        for (const auto& [key, value] : addedScreenParameters) {
            passed[key] = value;
        }
        state.interceptor(origin, name, passed, timestamp);
    } else {
        logEventsOnWorkerQueue(*events, true);
    }
}

std::optional<std::vector<DMSEvent>> DMSAnalytics::eventsToLogWithEventID(int64_t eventID, const std::string& origin,
                                                                          bool isPublic, const std::string& name,
                                                                          double timestamp,
                                                                          const plat::Dictionary& parameters) {
    // A parameter dictionary that holds an array is split into several events by the helper, which
    // gets the same event ID.
    if (DMSParametersContainArray(parameters)) {
        return DMSSplitExtraParameterEvents(eventID, name, origin, parameters, isPublic, timestamp);
    }
    // Without arrays, exactly one event is built. If it cannot be built, the result is nullopt
    // after log 25022.
    auto event = DMSEvent::initWithOrigin(origin, isPublic, name, timestamp, 0, parameters);
    if (!event) {
        analyticsMonitor().logWithLevel(1, 25022, "Attempted to log nil event. Origin, name, parameters",
                                        plat::Value(origin), plat::Value(DMSReadableEventName(analyticsObject(name))),
                                        plat::Value(parameters));
        return std::nullopt;
    }
    return std::vector<DMSEvent>{std::move(*event)};
}

// Runs on the calling queue. With no controller, events are not logged, but listeners still hear
// them when `notify` is set.
void DMSAnalytics::logEventsOnWorkerQueue(const std::vector<DMSEvent>& events, bool notify) {
    DMSMeasurement* controller = analyticsController();
    for (const DMSEvent& event : events) {
        if (controller) {
            controller->logEvent(event);
        }
        if (notify) {
            notifyEventListenersOnSerialQueue(event);
        }
    }
}

void DMSAnalytics::logInternalEventWithOrigin_name_parameters(const std::string& origin, const std::string& name,
                                                              const plat::Dictionary& parameters) {
    // Conversion applies only to origin "am" with a string "_aeid". Any other value goes on
    // unchanged.
    const plat::Value* adEventID = origin == "am" ? parameters.find("_aeid") : nullptr;
    if (adEventID && adEventID->isString()) {
        analyticsMonitor().logWithLevel(5, 25023, "Converting AdEvent ID param from string to int64");
        const std::string text = adEventID->stringValue();
        // For example, "123" becomes the integer 123. A string that fails `DMSIsDecimalString`
        // logs 25024 and is forwarded as a string.
        if (DMSIsDecimalString(text)) {
            plat::Dictionary converted = parameters;
            // Only `std::out_of_range` is caught, so for example "99999999999999999999" becomes
            // INT64_MAX, and the same digits after a '-' become INT64_MIN.
            try {
                converted["_aeid"] = plat::Value(int64_t{std::stoll(text)});
            } catch (const std::out_of_range&) {
                // Beyond 64 bits: the platform's long-long reading saturates.
                converted["_aeid"] = plat::Value(text[0] == '-' ? INT64_MIN : INT64_MAX);
            }
            logInternalEventWithOrigin(origin, name, converted);
            return;
        }
        analyticsMonitor().logWithLevel(2, 25024, "AdEvent ID string is not a number");
    }
    logInternalEventWithOrigin(origin, name, parameters);
}
