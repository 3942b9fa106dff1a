// Whether the player record and the periodic sends carry the device's location, and the location prompt.

#include "push/RadIrivoz.hpp"

#include "push/RadIrivozLocation.hpp"
#include "push/RadIrivozState.hpp"

void RadIrivoz::setLocationShared(bool enable) {
    withRadIrivozClassState([&](RadIrivozClassState& s) { s.locationShared = enable; });
    if (!enable) {
        RadIrivozLocation::cancelSendTimer();
    }
}

void RadIrivoz::promptLocation() {
    if (shouldLogMissingPrivacyConsentErrorWithMethodName("promptLocation")) {
        return;
    }
    RadIrivozLocation::getLocation(true);
}
