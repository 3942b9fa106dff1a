/*
 * Decides whether sampling drops an event. A beta token keeps every event that is not null. Only
 * the eight application-state event names in the set are sampled at all. For those, the
 * installation's ID hash must be an exact multiple of the factor for its events to be kept.
 * Nothing is stored between calls, so the answer depends only on the arguments.
 */
#include "event_kit/ZDAEventFilter.hpp"

#include "event_kit/ZDAConstants.hpp"

#include "platform/foundation/String.hpp"

#include <set>

bool ZDAEventFilter::shouldDiscardEvent(const ZDAEvent* event, const std::optional<std::string>& betaToken,
                                        const std::optional<std::string>& installationID, int64_t factor) const {
    if (!event) {
        return true;
    }
    if (betaToken) {
        return false;
    }
    if (!samplingEnabledForEventType(event->name())) {
        return false;
    }
    return shouldDiscardEventWithInstallationID(installationID, factor);
}

bool ZDAEventFilter::samplingEnabledForEventType(std::string_view name) const {
    // std::less<> makes the set transparent, so find takes the string_view without building a
    // std::string.
    static const std::set<std::string, std::less<>> sampled{
        zda::kAppLaunched,          zda::kAppTerminated,         zda::kAppCrashed,        zda::kAppMemoryWarning,
        zda::kAppEnteredBackground, zda::kAppEnteredForeground, zda::kAppBecameInactive, zda::kAppBecameActive,
    };
    return sampled.find(name) != sampled.end();
}

bool ZDAEventFilter::shouldDiscardEventWithInstallationID(const std::optional<std::string>& installationID,
                                                          int64_t factor) const {
    // A factor below 2 keeps everything, and a zero factor never reaches the modulo.
    if (!installationID || factor < 2) {
        return false;
    }
    // The hash keeps its sign when widened, so a negative hash leaves a negative or zero remainder; only an
    // exact multiple of the factor keeps the events.
    const int64_t hash = javaHashCodeForString(*installationID);
    return hash % factor != 0;
}

int32_t ZDAEventFilter::javaHashCodeForString(std::string_view text) {
    uint32_t h = 0;
    // Example: "ab" gives 97 * 31 + 98 = 3105, and 3105 % 3 == 0, so with factor 3 that
    // installation keeps its events.
    for (char16_t unit : plat::String::utf16(text)) {
        h = h * 31u + static_cast<uint32_t>(unit);
    }
    // Unsigned arithmetic wraps without overflow, and the cast back gives the signed 32-bit
    // result.
    return static_cast<int32_t>(h);
}
