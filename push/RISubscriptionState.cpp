/*
 * Keeps the device's subscription state behind one mutex: every getter copies the Fields under the
 * lock, and every setter changes them under it and then calls notify outside the lock, so
 * observers can read the state again without blocking on it. The current values come from the
 * registration keys in the standard user defaults (initAsTo, readStored), while the state last
 * told to the app has its own "_LAST" keys (initAsFrom, persistAsFrom). A change that reaches
 * RISubscriptionChangedInternalObserver goes to deliverStateChanges with a copy and the last
 * state. That copy becomes the new last state, and is persisted, only once an app observer has
 * taken it.
 */
#include "push/RISubscriptionState.hpp"

#include "push/RadIrivoz.hpp"
#include "push/RadIrivozHelper.hpp"
#include "push/RadIrivozKeys.hpp"
#include "platform/foundation/UserDefaults.hpp"

namespace {

// These keys hold the state last delivered to the app and are kept apart from the registration
// keys readStored uses, so the current state and the last one can differ across launches.
constexpr const char* kPlayerIdLast = "RV_PLAYER_ID_LAST";
constexpr const char* kDeviceTokenLast = "RV_DEVICE_TOKEN_LAST";
constexpr const char* kSubscriptionLast = "RADIRIVOZ_SUBSCRIPTION_LAST";
constexpr const char* kSubscriptionAcceptedLast = "RADIRIVOZ_PERMISSION_ACCEPTED_LAST";

} // namespace

std::shared_ptr<RISubscriptionState> RISubscriptionState::initAsTo() {
    auto state = std::make_shared<RISubscriptionState>();
    auto& defaults = plat::UserDefaults::standardUserDefaults();
    // What cannot be read now is unknown, not absent: readStoredAgain reads it once it can be.
    state->madeUnread_ = defaults.isUnreadable();
    // fields_ is filled without the lock because the new state has not been handed to anyone yet.
    state->readStored(defaults, state->fields_);
    return state;
}

void RISubscriptionState::readStored(plat::UserDefaults& defaults, Fields& into) {
    into.userId = RadIrivozHelper::storedPlayerId(defaults, RadIrivozKeys::playerId);
    into.pushToken = RadIrivozHelper::storedIdentifier(defaults, RadIrivozKeys::deviceToken, "device token",
                                                       RadIrivozHelper::kMaxDeviceTokenBytes);
    // The switch is off whenever the subscription key is present, whatever its value, and on when
    // the key is missing; persistAsFrom writes the "_LAST" key the same way.
    into.userSubscriptionSetting = !defaults.object(RadIrivozKeys::subscription);
}

// The first lambda reads a fresh Fields from the standard defaults. The second merges it into
// fields_ and reports whether userId, pushToken or the switch changed. accpeted and
// delayedObserverUpdate are not touched.
void RISubscriptionState::readStoredAgain() {
    // A token or switch set in this launch was stored with it, and the store keeps such a change over the
    // file's value: what is read is what holds now.
    const bool changed = readStoredOnceReadable(
        mutex_, madeUnread_,
        [] {
            Fields stored;
            readStored(plat::UserDefaults::standardUserDefaults(), stored);
            return stored;
        },
        [this](Fields stored) {
            // accpeted is neither compared nor replaced, because it is mirrored from the
            // permission state rather than read from the stored keys.
            const bool differs = fields_.userId != stored.userId || fields_.pushToken != stored.pushToken ||
                                 fields_.userSubscriptionSetting != stored.userSubscriptionSetting;
            fields_.userId = std::move(stored.userId);
            fields_.pushToken = std::move(stored.pushToken);
            fields_.userSubscriptionSetting = stored.userSubscriptionSetting;
            return differs;
        });
    // Observers are told only when the merge changed something, and only after
    // readStoredOnceReadable has returned.
    if (changed) {
        notify();
    }
}

// initAsTo reads the registration keys first; the permission is set before the state is shared, so
// no lock is needed.
std::shared_ptr<RISubscriptionState> RISubscriptionState::initAsToWithPermision(bool accepted) {
    auto state = initAsTo();
    state->fields_.accpeted = accepted;
    return state;
}

// Reads the "_LAST" keys the same way readStored reads the current ones, plus the permission,
// which only the last state stores; a missing permission key reads as false.
std::shared_ptr<RISubscriptionState> RISubscriptionState::initAsFrom() {
    auto state = std::make_shared<RISubscriptionState>();
    auto& defaults = plat::UserDefaults::standardUserDefaults();
    state->fields_.userId = RadIrivozHelper::storedPlayerId(defaults, kPlayerIdLast);
    state->fields_.pushToken = RadIrivozHelper::storedIdentifier(defaults, kDeviceTokenLast, "device token",
                                                                 RadIrivozHelper::kMaxDeviceTokenBytes);
    state->fields_.userSubscriptionSetting = !defaults.object(kSubscriptionLast);
    auto accepted = defaults.object(kSubscriptionAcceptedLast);
    state->fields_.accpeted = accepted && accepted->boolValue();
    return state;
}

// Mirrors initAsFrom. A snapshot is taken first so every write uses one consistent set of values.
// An absent id or token is passed as no value, the switch is passed as no value when on and as
// "no" when off to match the presence test, and the permission is stored as a bool.
void RISubscriptionState::persistAsFrom() const {
    const Fields f = fields();
    auto& defaults = plat::UserDefaults::standardUserDefaults();
    storeTextOrRemove(defaults, kPlayerIdLast, f.userId);
    storeTextOrRemove(defaults, kDeviceTokenLast, f.pushToken);
    storeTextOrRemove(defaults, kSubscriptionLast,
                      f.userSubscriptionSetting ? std::nullopt : std::optional<std::string>("no"));
    defaults.set(kSubscriptionAcceptedLast, plat::Value(f.accpeted));
    defaults.synchronize();
}

// Only fields_ is assigned, so the copy gets its own mutex and an empty observable. Clearing the
// delay mark keeps a held-back update out of the snapshots that deliverStateChanges hands out.
std::shared_ptr<RISubscriptionState> RISubscriptionState::copy() const {
    auto other = std::make_shared<RISubscriptionState>();
    other->fields_ = fields();
    other->fields_.delayedObserverUpdate = false;
    return other;
}

// Each side is snapshotted separately, so two locks are never held at once. delayedObserverUpdate
// is ignored, and none and "" compare equal: a userId of none against "" is no difference.
bool RISubscriptionState::compare(const RISubscriptionState& other) const {
    const Fields a = fields();
    const Fields b = other.fields();
    return a.userId.value_or("") != b.userId.value_or("") || a.pushToken.value_or("") != b.pushToken.value_or("") ||
           a.userSubscriptionSetting != b.userSubscriptionSetting || a.accpeted != b.accpeted;
}

// Every reader goes through this copy, so no caller holds mutex_ while it works on the values.
RISubscriptionState::Fields RISubscriptionState::fields() const {
    std::lock_guard lock(mutex_);
    return fields_;
}

// Must be called without mutex_ held, since observers receive this live object and may call its
// getters. shared_from_this requires the state to be owned by a shared_ptr.
void RISubscriptionState::notify() {
    observable_.notifyChange(shared_from_this());
}

std::optional<std::string> RISubscriptionState::userId() const {
    return fields().userId;
}

// Observers are told only on a real change, and a change between none and some text counts.
void RISubscriptionState::setUserId(std::optional<std::string> userId) {
    bool changed = false;
    {
        std::lock_guard lock(mutex_);
        changed = fields_.userId != userId;
        fields_.userId = std::move(userId);
    }
    if (changed) {
        notify();
    }
}

std::optional<std::string> RISubscriptionState::pushToken() const {
    return fields().pushToken;
}

// A changed token is written under the registration key before observers are told, so a later read
// from the defaults agrees with what they heard. An unchanged token writes nothing and notifies no
// one.
void RISubscriptionState::setPushToken(std::optional<std::string> pushToken) {
    bool changed = false;
    {
        std::lock_guard lock(mutex_);
        changed = fields_.pushToken != pushToken;
        // The token is copied rather than moved because the store below still needs it.
        fields_.pushToken = pushToken;
    }
    if (!changed) {
        return;
    }
    auto& defaults = plat::UserDefaults::standardUserDefaults();
    storeTextOrRemove(defaults, RadIrivozKeys::deviceToken, pushToken);
    defaults.synchronize();
    notify();
}

bool RISubscriptionState::userSubscriptionSetting() const {
    return fields().userSubscriptionSetting;
}

void RISubscriptionState::setUserSubscriptionSetting(bool value) {
    bool changed = false;
    {
        std::lock_guard lock(mutex_);
        changed = fields_.userSubscriptionSetting != value;
        fields_.userSubscriptionSetting = value;
    }
    if (changed) {
        notify();
    }
}

bool RISubscriptionState::accpeted() const {
    return fields().accpeted;
}

// Sets the permission silently: no observer is told and the delay mark is not consulted, unlike
// setAccepted.
void RISubscriptionState::setAccpeted(bool accepted) {
    std::lock_guard lock(mutex_);
    fields_.accpeted = accepted;
}

void RISubscriptionState::setAccepted(bool accepted) {
    if (RadIrivoz::shouldDelaySubscriptionSettingsUpdate()) {
        std::lock_guard lock(mutex_);
        fields_.delayedObserverUpdate = true;
        return;
    }
    bool changed = false;
    {
        std::lock_guard lock(mutex_);
        // Observers hear only of a change in the derived subscribed value. For example, with no
        // player id yet, subscribed is false both before and after, so the permission is stored
        // but nobody is told.
        const bool before = isSubscribed(fields_);
        fields_.accpeted = accepted;
        changed = before != isSubscribed(fields_);
    }
    if (changed) {
        notify();
    }
}

bool RISubscriptionState::delayedObserverUpdate() const {
    return fields().delayedObserverUpdate;
}

void RISubscriptionState::setDelayedObserverUpdate(bool value) {
    std::lock_guard lock(mutex_);
    fields_.delayedObserverUpdate = value;
}

bool RISubscriptionState::subscribed() const {
    return isSubscribed(fields());
}

// Reached from the permission state's observable and routed through setAccepted, so both the delay
// and the subscribed-only notification apply.
void RISubscriptionState::onChanged(const std::shared_ptr<RIPermissionState>& permission) {
    setAccepted(permission->accepted());
}

// The permission itself is not exported here, only the derived subscribed flag.
plat::Dictionary RISubscriptionState::toDictionary() const {
    const Fields f = fields();
    return plat::Dictionary{{"userId", stringOrNull(f.userId)},
                            {"pushToken", stringOrNull(f.pushToken)},
                            {"userSubscriptionSetting", plat::Value(f.userSubscriptionSetting)},
                            {"subscribed", plat::Value(isSubscribed(f))}};
}

std::string RISubscriptionState::description() const {
    const Fields f = fields();
    return "<RISubscriptionState: userId: " + f.userId.value_or("(null)") +
           ", pushToken: " + f.pushToken.value_or("(null)") +
           ", userSubscriptionSetting: " + (f.userSubscriptionSetting ? "1" : "0") +
           ", subscribed: " + (isSubscribed(f) ? "1" : "0") + ">";
}

// The lambda runs only when an app observer took the change. It persists the new last state before
// replacing the facade's copy, so the next launch's initAsFrom starts from what the app was last
// told.
void RISubscriptionChangedInternalObserver::fireChangesObserver(const std::shared_ptr<RISubscriptionState>& state) {
    deliverStateChanges<RISubscriptionStateChanges>(state, RadIrivoz::lastSubscriptionState(),
                                                    *RadIrivoz::subscriptionStateChangesObserver(),
                                                    [](std::shared_ptr<RISubscriptionState> last) {
                                                        last->persistAsFrom();
                                                        RadIrivoz::setLastSubscriptionState(std::move(last));
                                                    });
}

plat::Dictionary RIPermissionSubscriptionState::toDictionary() const {
    // A null state becomes a null value instead of a dictionary.
    auto part = [](const auto& state) { return state ? plat::Value(state->toDictionary()) : plat::Value(); };
    return plat::Dictionary{{"permissionStatus", part(permissionStatus_)},
                            {"subscriptionStatus", part(subscriptionStatus_)},
                            {"emailSubscriptionStatus", part(emailSubscriptionStatus_)}};
}

std::string RIPermissionSubscriptionState::description() const {
    return "<RIPermissionSubscriptionState:\npermissionStatus: " +
           (permissionStatus_ ? permissionStatus_->description() : std::string("(null)")) +
           ",\nsubscriptionStatus: " +
           (subscriptionStatus_ ? subscriptionStatus_->description() : std::string("(null)")) + "\n>";
}
