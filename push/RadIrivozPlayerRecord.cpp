/*
 * Builds the dictionary that registration sends for a player, from the device profile, the main
 * bundle, the locale, the time zone and the shared class state. The advertising id and the carrier
 * name are found by looking classes up by name at run time, so each key appears only when its
 * framework is present and returns a value. Building the record is not free of side effects: it
 * records the notification types it includes in the class state and clears the last location after
 * copying it.
 */
#include "push/RadIrivozPlayerRecord.hpp"

#include "push/RadIrivoz.hpp"
#include "push/RadIrivozHelper.hpp"
#include "push/RadIrivozLocation.hpp"
#include "push/RadIrivozMobileProvision.hpp"
#include "push/RadIrivozState.hpp"
#include "platform/device/DeviceProfile.hpp"
#include "platform/foundation/Bundle.hpp"
#include "platform/foundation/Locale.hpp"
#include "platform/foundation/TimeZone.hpp"
#include "platform/foundation/UUID.hpp"
#include "platform/runtime/Messaging.hpp"
#include "platform/runtime/Runtime.hpp"
#include "platform/uikit/UIDevice.hpp"

namespace {

// The advertising identifier, when the framework is linked: "OptedOut" while tracking is off.
std::optional<std::string> advertisingId() {
    // A class missing at run time, or no shared manager, gives nullopt, so "as_id" is left out.
    plat::rt::Class* manager = plat::rt::getClass("ASIdentifierManager");
    if (!manager) {
        return std::nullopt;
    }
    auto shared = plat::rt::msgSend<plat::rt::ObjectPtr>(*manager, "sharedManager");
    if (!shared) {
        return std::nullopt;
    }
    if (!plat::rt::msgSend<bool>(shared, "isAdvertisingTrackingEnabled")) {
        return std::string("OptedOut");
    }
    // The UUID is sent in its string form.
    return plat::rt::msgSend<plat::UUID>(shared, "advertisingIdentifier").uuidString();
}

// The name of the subscriber's cellular provider, when the telephony framework is linked and names one. The
// simulated device has no telephony class, so here the record never carries a carrier.
std::optional<std::string> carrierName() {
    plat::rt::Class* networkInfo = plat::rt::getClass("CTTelephonyNetworkInfo");
    if (!networkInfo) {
        return std::nullopt;
    }
    // A new network-info object is created on each call; if it or its provider is missing, there
    // is no carrier.
    auto info = plat::rt::createInstance(networkInfo);
    auto provider =
        info ? plat::rt::msgSend<plat::rt::ObjectPtr>(info, "subscriberCellularProvider") : nullptr;
    if (!provider) {
        return std::nullopt;
    }
    std::string name = plat::rt::msgSend<std::string>(provider, "carrierName");
    // An empty carrier name is treated the same as having no carrier.
    return name.empty() ? std::nullopt : std::optional(std::move(name));
}

} // namespace

// The pending tags ride along, for both players.
plat::Dictionary radIrivozPlayerRecord(const std::optional<std::string>& userId,
                                       std::optional<plat::Dictionary> tags) {
    plat::Dictionary record;
    record.set("app_id", stringOrNull(RadIrivoz::app_id()));
    record.set("device_os", plat::Value(plat::DeviceProfile::systemVersion()));
    // Seconds east of GMT, as a 64-bit integer; for example, a zone two hours ahead gives 7200.
    record.set("timezone", plat::Value(static_cast<int64_t>(plat::TimeZone::local().secondsFromGMT())));
    // Zero marks the push player; the e-mail copy overwrites this key with 11 during registration.
    record.set("device_type", plat::Value(0));
    if (auto vendor = plat::UIDevice::currentDevice().identifierForVendor()) {
        // The "ad_id" key carries the identifier for vendor, while the advertising identifier goes
        // under "as_id" further down.
        record.set("ad_id", plat::Value(vendor->uuidString()));
    }
    record.set("sdk", plat::Value(RadIrivoz::sdk_version_raw()));
    // An empty machine string leaves "device_model" out.
    if (const std::string machine = plat::DeviceProfile::machine(); !machine.empty()) {
        record.set("device_model", plat::Value(machine));
    }
    if (auto version = plat::Bundle::main()->version()) {
        record.set("game_version", plat::Value(*version));
    }
    if (plat::Value netType = RadIrivozHelper::getNetType(); !netType.isNull()) {
        record.set("net_type", netType);
    }
    if (!userId) {
        // "sdk_type" and "ios_bundle" are sent only when there is no user id yet, that is, on the
        // registration that creates the player.
        record.set("sdk_type",
                   plat::Value(withRadIrivozClassState([](RadIrivozClassState& s) { return s.sdkType; })));
        record.set("ios_bundle", stringOrNull(plat::Bundle::main()->bundleIdentifier()));
    }
    if (auto languages = plat::Locale::preferredLanguages(); !languages.empty()) {
        // Only the first preferred language is sent; an empty list leaves the key out.
        record.set("language", plat::Value(languages.front()));
    }
    // Types the device has not told are left out: the service keeps what it has.
    if (const int32_t types = RadIrivoz::getNotificationTypes();
        types != RadIrivoz::kNotificationTypesNotKnown) {
        // The types are saved as the last ones sent before the record actually goes out.
        withRadIrivozClassState([&](RadIrivozClassState& s) { s.lastNotificationTypes = types; });
        record.set("notification_types", plat::Value(static_cast<int64_t>(types)));
    }
    if (auto asId = advertisingId()) {
        record.set("as_id", plat::Value(*asId));
    }
    if (auto carrier = carrierName()) {
        record.set("carrier", plat::Value(*carrier));
    }
    // Only release modes 1 to 3 add "test_type"; any other value leaves the key out.
    if (const int64_t mode = RadIrivozMobileProvision::releaseMode(); mode >= 1 && mode <= 3) {
        record.set("test_type", plat::Value(mode));
    }
    if (tags) {
        // The tags are moved into the record; registration reads them back from "tags" to hand to
        // the tag callbacks.
        record.set("tags", plat::Value(std::move(*tags)));
    }
    RadIrivoz::radirivoz_Log(ONE_S_LOG_LEVEL::ONE_S_LL_VERBOSE, "Calling RadIrivoz create/on_session");
    if (withRadIrivozClassState([](RadIrivozClassState& s) { return s.locationShared; })) {
        if (auto location = RadIrivozLocation::lastLocation()) {
            record.set("lat", plat::Value(location->cords.latitude));
            record.set("long", plat::Value(location->cords.longitude));
            record.set("loc_acc_vert", plat::Value(location->verticalAccuracy));
            record.set("loc_acc", plat::Value(location->horizontalAccuracy));
            // Cleared once it is copied, so a given location is put in one record only; when
            // sharing is off, the location is left in place.
            RadIrivozLocation::clearLastLocation();
        }
    }
    return record;
}
