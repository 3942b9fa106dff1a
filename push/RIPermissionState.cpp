/*
 * Holds the notification permission as a set of fields behind a mutex, works out status from them,
 * and tells observers when a value they see changes. Each setter that reports goes through update,
 * which edits the fields under the lock and notifies the internal observable only when the state
 * is known and the relevant derived value moved; setKnown notifies once. The last state told to
 * the app is read from and written to the user defaults under the "_LAST" keys.
 * fireChangesObserver compares the current state with that last state and hands
 * deliverStateChanges a callback that persists and installs a new last state.
 */
#include "push/RIPermissionState.hpp"

#include "push/RadIrivoz.hpp"
#include "platform/foundation/UserDefaults.hpp"

#include <utility>

namespace {

constexpr const char* kHasPrompted = "RI_HAS_PROMPTED_FOR_NOTIFICATIONS";
constexpr const char* kProvisional = "RADIRIVOZ_PROVISIONAL_AUTHORIZATION";
constexpr const char* kHasPromptedLast = "RI_HAS_PROMPTED_FOR_NOTIFICATIONS_LAST";
constexpr const char* kAnsweredLast = "RI_NOTIFICATION_PROMPT_ANSWERED_LAST";
constexpr const char* kAcceptedLast = "RADIRIVOZ_ACCEPTED_NOTIFICATION_LAST";
constexpr const char* kProvisionalLast = "RADIRIVOZ_PROVISIONAL_AUTHORIZATION_LAST";
constexpr const char* kProvidesSettingsLast = "RI_APP_PROVIDES_NOTIFICATION_SETTINGS";

bool storedPermissionBool(const char* key) {
    auto value = plat::UserDefaults::standardUserDefaults().object(key);
    // A missing key reads as false.
    return value && value->boolValue();
}

void storePermissionBool(const char* key, bool value) {
    auto& defaults = plat::UserDefaults::standardUserDefaults();
    defaults.set(key, plat::Value(value));
    // Each single write is synchronized at once.
    defaults.synchronize();
}

} // namespace

std::shared_ptr<RIPermissionState> RIPermissionState::initAsTo() {
    return std::make_shared<RIPermissionState>();
}

std::shared_ptr<RIPermissionState> RIPermissionState::initAsFrom() {
    auto state = std::make_shared<RIPermissionState>();
    state->fields_.hasPrompted = storedPermissionBool(kHasPromptedLast);
    state->fields_.answeredPrompt = storedPermissionBool(kAnsweredLast);
    state->fields_.accepted = storedPermissionBool(kAcceptedLast);
    state->fields_.provisional = storedPermissionBool(kProvisionalLast);
    state->fields_.providesAppNotificationSettings = storedPermissionBool(kProvidesSettingsLast);
    return state;
}

void RIPermissionState::persistAsFrom() const {
    const Fields f = fields();
    auto& defaults = plat::UserDefaults::standardUserDefaults();
    defaults.set(kHasPromptedLast, plat::Value(f.hasPrompted));
    defaults.set(kAnsweredLast, plat::Value(f.answeredPrompt));
    defaults.set(kAcceptedLast, plat::Value(f.accepted));
    defaults.set(kProvisionalLast, plat::Value(f.provisional));
    defaults.set(kProvidesSettingsLast, plat::Value(f.providesAppNotificationSettings));
    defaults.synchronize();
}

std::shared_ptr<RIPermissionState> RIPermissionState::copy() const {
    auto other = std::make_shared<RIPermissionState>();
    other->fields_ = fields();
    // The known flag carries over, but the copy gets its own empty observer table.
    other->fields_.notificationTypes = 0;
    return other;
}

bool RIPermissionState::compare(const RIPermissionState& other) const {
    const Fields a = fields();
    const Fields b = other.fields();
    // Derived values are compared, so with accepted true on both sides, different answeredPrompt
    // values do not count; provisional is not compared.
    return a.accepted != b.accepted || derivedAnswered(a) != derivedAnswered(b) ||
           derivedPrompted(a) != derivedPrompted(b);
}

bool RIPermissionState::changedSince(const RIPermissionState& last) const {
    // A state the device has not reported never counts as changed, so nothing reaches the app
    // before then.
    return known() && (compare(last) || provisional() != last.provisional());
}

RIPermissionState::Fields RIPermissionState::fields() const {
    std::lock_guard lock(mutex_);
    return fields_;
}

template <class Edit, class Changed> void RIPermissionState::update(Edit edit, Changed changed) {
    bool notify = false;
    {
        std::lock_guard lock(mutex_);
        // The snapshot is taken under the same lock as the edit, so the comparison sees exactly
        // this edit.
        const Fields before = fields_;
        edit(fields_);
        // A state the device has not told is no news to anyone yet; its first telling is (setKnown).
        notify = fields_.known && changed(before, fields_);
    }
    if (notify) {
        // Called outside the lock because an observer reading the state through fields() takes the
        // same mutex.
        observable_.notifyChange(shared_from_this());
    }
}

bool RIPermissionState::known() const {
    return fields().known;
}

void RIPermissionState::setKnown() {
    bool became = false;
    {
        std::lock_guard lock(mutex_);
        // exchange returns the old flag, so only the first call notifies.
        became = !std::exchange(fields_.known, true);
    }
    if (became) {
        observable_.notifyChange(shared_from_this());
    }
}

bool RIPermissionState::hasPrompted() const {
    return derivedPrompted(fields());
}

void RIPermissionState::setHasPrompted(bool value) {
    // This compares the stored field, not the derived one.
    if (fields().hasPrompted != value) {
        // Written as YES whatever the value: the key records that a prompt was ever asked for.
        storePermissionBool(kHasPrompted, true);
    }
    update([&](Fields& f) { f.hasPrompted = value; },
           [](const Fields& a, const Fields& b) { return derivedPrompted(a) != derivedPrompted(b); });
}

bool RIPermissionState::answeredPrompt() const {
    return derivedAnswered(fields());
}

void RIPermissionState::setAnsweredPrompt(bool value) {
    update([&](Fields& f) { f.answeredPrompt = value; },
           [](const Fields& a, const Fields& b) { return derivedAnswered(a) != derivedAnswered(b); });
}

bool RIPermissionState::accepted() const {
    return fields().accepted;
}

void RIPermissionState::setAccepted(bool value) {
    update([&](Fields& f) { f.accepted = value; },
           [](const Fields& a, const Fields& b) { return a.accepted != b.accepted; });
}

bool RIPermissionState::provisional() const {
    return fields().provisional;
}

void RIPermissionState::setProvisional(bool value) {
    if (fields().provisional != value) {
        // Stored under the non-"_LAST" key, and only when the value differs.
        storePermissionBool(kProvisional, value);
    }
    update([&](Fields& f) { f.provisional = value; },
           [](const Fields& a, const Fields& b) { return a.provisional != b.provisional; });
}

bool RIPermissionState::providesAppNotificationSettings() const {
    return fields().providesAppNotificationSettings;
}

void RIPermissionState::setProvidesAppNotificationSettings(bool value) {
    std::lock_guard lock(mutex_);
    // Unlike the other setters, this one and setNotificationTypes tell no observer.
    fields_.providesAppNotificationSettings = value;
}

int32_t RIPermissionState::notificationTypes() const {
    return fields().notificationTypes;
}

void RIPermissionState::setNotificationTypes(int32_t types) {
    std::lock_guard lock(mutex_);
    fields_.notificationTypes = types;
}

bool RIPermissionState::reachable() const {
    const Fields f = fields();
    return f.provisional || f.accepted;
}

int64_t RIPermissionState::status() const {
    const Fields f = fields();
    // Accepted takes priority over everything, and answering outranks provisional: provisional
    // with an answer and no acceptance gives 1 (Denied); provisional only shows as 3 while
    // unanswered.
    if (f.accepted) {
        return 2;
    }
    if (derivedAnswered(f)) {
        return 1;
    }
    return f.provisional ? 3 : 0;
}

std::string RIPermissionState::statusAsString() const {
    switch (status()) {
    case 1:
        return "Denied";
    case 2:
        return "Authorized";
    case 3:
        return "Provisional";
    default:
        return "NotDetermined";
    }
}

plat::Dictionary RIPermissionState::toDictionary() const {
    return plat::Dictionary{{"hasPrompted", plat::Value(hasPrompted())},
                            {"status", plat::Value(status())},
                            {"provisional", plat::Value(provisional())}};
}

std::string RIPermissionState::description() const {
    return "<RIPermissionState: hasPrompted: " + std::string(hasPrompted() ? "1" : "0") +
           ", status: " + statusAsString() + ", provisional: " + (provisional() ? "1" : "0") + ">";
}

void RIPermissionChangedInternalObserver::fireChangesObserver(const std::shared_ptr<RIPermissionState>& state) {
    auto last = RadIrivoz::lastPermissionState();
    // Nothing is delivered while the state is unknown or matches the last one told.
    if (!state->changedSince(*last)) {
        return;
    }
    deliverStateChanges<RIPermissionStateChanges>(state, std::move(last),
                                                  *RadIrivoz::permissionStateChangesObserver(),
                                                  [](std::shared_ptr<RIPermissionState> last) {
                                                      // Writes the state it receives under the "_LAST"
                                                      // keys before the facade holds it as the last state.
                                                      last->persistAsFrom();
                                                      RadIrivoz::setLastPermissionState(std::move(last));
                                                  });
}
