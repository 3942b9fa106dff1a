/*
 * Defines the events the controller records. Every event gets a fresh UUID identifier and a
 * creation time. Predefined events are built by factory functions that fill a fixed set of
 * attributes next to the caller's custom ones. Custom events carry an optional UTF-8 name,
 * lifecycle events are named from an application notification or as install/launch, and crash
 * events carry a crash state. Each type supplies a dictionary that the shared jsonRepresentation
 * serializes. Predefined events instead splice their attributes' own JSON into that text, and
 * lifecycle events tell the recorder through triggersFlush when the log should rotate at once.
 */
#include "event_kit/ZDAEvent.hpp"

#include "event_kit/ZDAConstants.hpp"

#include "kit_host/ZUVUtilities.hpp"
#include "platform/foundation/Console.hpp"
#include "platform/foundation/Format.hpp"
#include "platform/foundation/Json.hpp"
#include "platform/foundation/String.hpp"
#include "platform/uikit/UIKitTypes.hpp"

// Each construction draws a new UUID, so two events built from the same notification still differ
// by identifier.
ZDAEvent::ZDAEvent() : identifier_(ZUVCreateUUIDString()), timestamp_(plat::Date::now()) {}

std::string ZDAEvent::description() const {
    // The base description shows only the class name and identifier; subclasses replace it with
    // their name and attributes.
    return plat::format("<%@: %@>", className(), identifier_);
}

// ---- predefined events --------------------------------------------------------------------------------

ZDAPredefinedEvent::Ptr ZDAPredefinedEvent::make(const char* type, const Attributes& custom) {
    // Every factory starts here. It sets the type name and copies the caller's custom attributes,
    // and the predefined attributes start empty for the factory to fill.
    auto event = std::make_shared<ZDAPredefinedEvent>();
    event->predefinedEventName_ = type;
    event->customAttributes_ = ZDAAttributeDictionary(custom);
    event->predefinedAttributes_ = ZDAAttributeDictionary();
    return event;
}

void ZDAPredefinedEvent::addPlain(const char* key, const Text& value) {
    // A missing text is passed on as std::nullopt rather than skipped here, so addAttribute
    // receives the key in both cases.
    predefinedAttributes_.addAttribute(value ? std::optional<plat::Value>(plat::Value(*value)) : std::nullopt,
                                       plat::Value(key));
}

void ZDAPredefinedEvent::addPlain(const char* key, const Number& value) {
    predefinedAttributes_.addAttribute(value, plat::Value(key));
}

ZDAPredefinedEvent::Ptr ZDAPredefinedEvent::signUpEventWithMethod(Text method, Number success, Attributes custom) {
    auto e = make(zda::kSignUp, custom);
    e->addPlain(zda::kMethod, method);
    // Success goes through addBooleanAttribute rather than addPlain, unlike the method text before
    // it.
    e->predefinedAttributes_.addBooleanAttribute(success, zda::kSuccess);
    return e;
}

ZDAPredefinedEvent::Ptr ZDAPredefinedEvent::loginEventWithMethod(Text method, Number success, Attributes custom) {
    auto e = make(zda::kLogin, custom);
    e->addPlain(zda::kMethod, method);
    e->predefinedAttributes_.addBooleanAttribute(success, zda::kSuccess);
    return e;
}

ZDAPredefinedEvent::Ptr ZDAPredefinedEvent::shareEventWithMethod(Text method, Text contentName, Text contentType,
                                                                 Text contentId, Attributes custom) {
    auto e = make(zda::kShare, custom);
    e->addPlain(zda::kMethod, method);
    e->addPlain(zda::kContentName, contentName);
    e->addPlain(zda::kContentType, contentType);
    e->addPlain(zda::kContentId, contentId);
    return e;
}

ZDAPredefinedEvent::Ptr ZDAPredefinedEvent::inviteEventWithMethod(Text method, Attributes custom) {
    auto e = make(zda::kInvite, custom);
    e->addPlain(zda::kMethod, method);
    return e;
}

ZDAPredefinedEvent::Ptr ZDAPredefinedEvent::purchaseEventWithPrice(Price price, Text currency, Number success,
                                                                   Text itemName, Text itemType, Text itemId,
                                                                   Attributes custom) {
    auto e = make(zda::kPurchase, custom);
    // The price goes through addPriceAttribute under kItemPrice, while the currency stays plain
    // text beside it.
    e->predefinedAttributes_.addPriceAttribute(price, zda::kItemPrice);
    e->addPlain(zda::kCurrency, currency);
    e->predefinedAttributes_.addBooleanAttribute(success, zda::kSuccess);
    e->addPlain(zda::kItemName, itemName);
    e->addPlain(zda::kItemType, itemType);
    e->addPlain(zda::kItemId, itemId);
    return e;
}

ZDAPredefinedEvent::Ptr ZDAPredefinedEvent::levelStartEventWithLevelName(Text levelName, Attributes custom) {
    auto e = make(zda::kLevelStart, custom);
    e->addPlain(zda::kLevelName, levelName);
    return e;
}

ZDAPredefinedEvent::Ptr ZDAPredefinedEvent::levelEndEventWithLevelName(Text levelName, Number score, Number success,
                                                                       Attributes custom) {
    auto e = make(zda::kLevelEnd, custom);
    e->addPlain(zda::kLevelName, levelName);
    e->addPlain(zda::kScore, score);
    e->predefinedAttributes_.addBooleanAttribute(success, zda::kSuccess);
    return e;
}

ZDAPredefinedEvent::Ptr ZDAPredefinedEvent::addToCartEventWithPrice(Price price, Text currency, Text itemName,
                                                                    Text itemType, Text itemId, Attributes custom) {
    auto e = make(zda::kAddToCart, custom);
    e->predefinedAttributes_.addPriceAttribute(price, zda::kItemPrice);
    e->addPlain(zda::kCurrency, currency);
    e->addPlain(zda::kItemName, itemName);
    e->addPlain(zda::kItemType, itemType);
    e->addPlain(zda::kItemId, itemId);
    return e;
}

ZDAPredefinedEvent::Ptr ZDAPredefinedEvent::startCheckoutEventWithPrice(Price price, Text currency, Number itemCount,
                                                                        Attributes custom) {
    auto e = make(zda::kStartCheckout, custom);
    // A checkout's price is stored under kTotalPrice, not the kItemPrice used by purchase and
    // add-to-cart.
    e->predefinedAttributes_.addPriceAttribute(price, zda::kTotalPrice);
    e->addPlain(zda::kCurrency, currency);
    e->addPlain(zda::kItemCount, itemCount);
    return e;
}

ZDAPredefinedEvent::Ptr ZDAPredefinedEvent::ratingEventWithRating(Number rating, Text contentName, Text contentType,
                                                                  Text contentId, Attributes custom) {
    auto e = make(zda::kRating, custom);
    e->addPlain(zda::kRatingKey, rating);
    e->addPlain(zda::kContentName, contentName);
    e->addPlain(zda::kContentType, contentType);
    e->addPlain(zda::kContentId, contentId);
    return e;
}

ZDAPredefinedEvent::Ptr ZDAPredefinedEvent::contentViewEventWithName(Text contentName, Text contentType,
                                                                     Text contentId, Attributes custom) {
    auto e = make(zda::kContentView, custom);
    e->addPlain(zda::kContentName, contentName);
    e->addPlain(zda::kContentType, contentType);
    e->addPlain(zda::kContentId, contentId);
    return e;
}

ZDAPredefinedEvent::Ptr ZDAPredefinedEvent::searchEventWithQuery(Text query, Attributes custom) {
    auto e = make(zda::kSearch, custom);
    e->addPlain(zda::kQuery, query);
    return e;
}

plat::Dictionary ZDAPredefinedEvent::dictionaryRepresentation() const {
    // Four keys: identifier, type name, and the custom and predefined attributes, each nested as
    // its own dictionary.
    return plat::Dictionary{
        {zda::kEventIdKey, plat::Value(identifier())},
        {"predefined_type", plat::Value(predefinedEventName_)},
        {zda::kCustomAttributesKey, plat::Value(customAttributes_.dictionaryRepresentation())},
        {"predefined_attributes", plat::Value(predefinedAttributes_.dictionaryRepresentation())},
    };
}

plat::Result<std::string> ZDAPredefinedEvent::jsonRepresentation() const {
    // The predefined attributes are written by their own dictionary, which writes prices as numbers.
    plat::Dictionary rest = dictionaryRepresentation();
    // Removing the key means the generic serializer writes only the other three entries, so the
    // attributes appear exactly once in the final text.
    rest.erase("predefined_attributes");
    auto json = plat::JSONSerialization::string(plat::Value(rest));
    // Either serialization's failure is returned as it is, so no half-built string escapes. For
    // example, {"x":1} becomes {"x":1,"predefined_attributes":{...}} once the closing brace is
    // dropped and the attributes are appended.
    if (!json) {
        return json;
    }
    auto attributes = predefinedAttributes_.json();
    if (!attributes) {
        return attributes;
    }
    json->pop_back(); // the closing brace; the event identifier is always there before it
    *json += ",\"predefined_attributes\":";
    *json += *attributes;
    *json += '}';
    return json;
}

// Unlike the base description, this one shows the type name instead of the identifier, then the
// predefined and the custom attributes on lines of their own.
std::string ZDAPredefinedEvent::description() const {
    return plat::format("<%@: %@\n%@\n%@>", className(), predefinedEventName_, predefinedAttributes_.description(),
                        customAttributes_.description());
}

plat::Result<std::string> ZDAEvent::jsonRepresentation() const {
    // Serializes whatever dictionary the subclass supplies; crash, lifecycle and custom events all
    // come through here.
    return plat::JSONSerialization::string(plat::Value(dictionaryRepresentation()));
}

// ---- custom events ------------------------------------------------------------------------------------

ZDACustomEvent::ZDACustomEvent(std::optional<std::string> customEventName,
                               std::optional<plat::Dictionary> customAttributes)
    : customEventName_(std::move(customEventName)), customAttributes_(std::move(customAttributes)) {
    // A name the event log's JSON cannot hold would lose the whole event; it is logged without one.
    if (customEventName_ && !plat::String::isValidUTF8(*customEventName_)) {
        // The refused bytes are shown escaped, so the line itself stays text any reader decodes.
        plat::NSLog("[Zuvidir] Event names must be UTF-8 text. Ignoring event name %@",
                    plat::String::printable(*customEventName_));
        // The event is still recorded with its attributes; dictionaryRepresentation then leaves
        // custom_type out.
        customEventName_.reset();
    }
}

ZDAAttributeDictionary ZDACustomEvent::attributesDictionary() const {
    // A new attribute dictionary is built from customAttributes_ on every call, so the dictionary
    // form and the description each build their own.
    return ZDAAttributeDictionary(customAttributes_);
}

plat::Dictionary ZDACustomEvent::dictionaryRepresentation() const {
    // custom_type appears only when a name survived construction. The custom attributes key is
    // always set, even when no attributes were given, because it is built from the empty optional.
    plat::Dictionary d{{zda::kEventIdKey, plat::Value(identifier())}};
    if (customEventName_) {
        d.set("custom_type", plat::Value(*customEventName_));
    }
    d.set(zda::kCustomAttributesKey, plat::Value(attributesDictionary().dictionaryRepresentation()));
    return d;
}

std::string ZDACustomEvent::description() const {
    // A nameless event reads "(null)", as a nil name prints.
    const std::optional<plat::Value> name =
        customEventName_ ? std::optional<plat::Value>(plat::Value(*customEventName_)) : std::nullopt;
    return plat::format("<%@: %@\n%@>", className(), name, attributesDictionary().description());
}

// ---- lifecycle events ---------------------------------------------------------------------------------

ZDALifecycleEvent::ZDALifecycleEvent(const plat::Notification& notification)
    : name_(nameFromNotification(notification)) {}

std::shared_ptr<ZDALifecycleEvent> ZDALifecycleEvent::installEvent() {
    // Install and launch events are named straight from constants, not looked up through the
    // notification map.
    return std::make_shared<ZDALifecycleEvent>(std::string(zda::kAppInstalled));
}

std::shared_ptr<ZDALifecycleEvent> ZDALifecycleEvent::appLaunchedEvent() {
    return std::make_shared<ZDALifecycleEvent>(std::string(zda::kAppLaunched));
}

std::shared_ptr<ZDALifecycleEvent> ZDALifecycleEvent::eventWithNotification(const plat::Notification& notification) {
    return std::make_shared<ZDALifecycleEvent>(notification);
}

const plat::Dictionary& ZDALifecycleEvent::notificationNameMap() {
    // Built once, on first use. The keys are the six notifications that
    // registerForApplicationLifecycleEvents observes, each mapped to the event name it records.
    static const plat::Dictionary map{
        {plat::UIApplicationWillTerminateNotification, plat::Value(zda::kAppTerminated)},
        {plat::UIApplicationDidReceiveMemoryWarningNotification, plat::Value(zda::kAppMemoryWarning)},
        {plat::UIApplicationWillEnterForegroundNotification, plat::Value(zda::kAppEnteredForeground)},
        {plat::UIApplicationDidEnterBackgroundNotification, plat::Value(zda::kAppEnteredBackground)},
        {plat::UIApplicationWillResignActiveNotification, plat::Value(zda::kAppBecameInactive)},
        {plat::UIApplicationDidBecomeActiveNotification, plat::Value(zda::kAppBecameActive)},
    };
    return map;
}

std::string ZDALifecycleEvent::nameFromNotification(const plat::Notification& notification) {
    const plat::Value* name = notificationNameMap().find(notification.name);
    // An unmapped notification yields "unknown-notification" rather than failing. The terminate
    // notification, for example, yields kAppTerminated.
    return name ? name->asString() : "unknown-notification";
}

plat::Dictionary ZDALifecycleEvent::dictionaryRepresentation() const {
    // Only the identifier goes in this dictionary; the lifecycle name is not part of it.
    return plat::Dictionary{{zda::kEventIdKey, plat::Value(identifier())}};
}

bool ZDALifecycleEvent::triggersFlush() const {
    // Only three names rotate the log at once: became inactive, became active and installed. A
    // resign-active notification maps to kAppBecameInactive, returns true here, and recordEvent
    // then rotates even a small log; terminate, background, foreground and memory warning return
    // false.
    return name_ == zda::kAppBecameInactive || name_ == zda::kAppBecameActive || name_ == zda::kAppInstalled;
}

// ---- crash events -------------------------------------------------------------------------------------

std::string ZDACrashEvent::name() const {
    // The name is fixed, whatever the crash's state.
    return zda::kAppCrashed;
}

plat::Dictionary ZDACrashEvent::dictionaryRepresentation() const {
    // A crashState_ of 1 reads "foreground" and 2 reads "background"; any other value, 0 included,
    // reads "unknown".
    const char* state = crashState_ == 1 ? "foreground" : (crashState_ == 2 ? "background" : "unknown");
    return plat::Dictionary{{zda::kEventIdKey, plat::Value(identifier())}, {"crash_state", plat::Value(state)}};
}
