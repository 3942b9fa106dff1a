/*
 * Binds a preference store to one domain name, fixed at construction, and passes every read and
 * write straight to the platform preference service. Each accepted write (setObject, the typed
 * setters, removal and clearAllData) restarts a one-shot timer on a serial queue shared by all
 * stores, so a burst of writes ends in one synchronize about a second after its last write. The
 * mutex guards the excluded flag and the pending timer. The timer task captures a copy of the
 * domain name and never touches the store. On destruction, a write still waiting is cancelled and
 * done at once instead.
 */
#include "core/DVUUserDefaults.hpp"

#include "core/DVULogger.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/foundation/NeverDestroyed.hpp"
#include "platform/foundation/PreferenceDomain.hpp"

namespace {

constexpr const char* kDVUDefaultsService = "[RazozaUtilities/UserDefaults]";
// Seconds from the most recent scheduled write to the timed synchronize; every later write
// restarts this wait.
constexpr double kDVUDefaultsSynchronizeDelay = 1.0;

// Built on first use and shared by every store, so all timed synchronizes run one at a time on the
// same serial queue.
plat::DispatchQueuePtr dvuDefaultsTimerQueue() {
    static plat::NeverDestroyed<plat::DispatchQueuePtr> queue(
        plat::DispatchQueue::makeSerial("com.razoza.DVUUserDefaults"));
    return queue.get();
}

// Only these six kinds are written; any other value is refused with a warning and the domain is
// left unchanged.
bool dvuDefaultsAcceptsValue(const plat::Value& value) {
    return value.isString() || value.isNumber() || value.isArray() || value.isDictionary() || value.isDate() ||
           value.isData();
}

// Writes the domain to disk now; a failure is logged as an error and reported as false to the
// caller.
bool dvuDefaultsSynchronizeDomain(const std::string& domain) {
    if (plat::PreferenceDomain::synchronize(domain)) {
        return true;
    }
    DVULoggerWriteError(kDVUDefaultsService, false, "I-DVU000004", "Cannot synchronize user defaults to disk");
    return false;
}

} // namespace

// Holds the single timer of a store; scheduleSynchronize replaces it on each write and the
// destructor cancels it.
struct DVUUserDefaults::Pending {
    plat::Timer timer;
};

DVUUserDefaults& DVUUserDefaults::standardUserDefaults() {
    static plat::NeverDestroyed<DVUUserDefaults> shared;
    return shared.get();
}

// Delegates with an empty name, which the other constructor turns into the current application's
// domain.
DVUUserDefaults::DVUUserDefaults() : DVUUserDefaults(std::string_view{}) {}

DVUUserDefaults::DVUUserDefaults(std::string_view suiteName)
    : appNameRef_(suiteName.empty() ? std::string(plat::PreferenceDomain::kCurrentApplication)
                                    : std::string(suiteName)),
      pending_(std::make_shared<Pending>()) {}

DVUUserDefaults::~DVUUserDefaults() {
    bool wasPending = false;
    {
        // The check and the cancel happen under one lock, so a concurrent scheduleSynchronize
        // cannot start a new timer between them.
        std::lock_guard lock(mutex_);
        wasPending = pending_->timer.isPending();
        pending_->timer.cancel();
    }
    // The delayed write dies with the store; its changes must not.
    if (wasPending) {
        dvuDefaultsSynchronizeDomain(appNameRef_);
    }
}

bool DVUUserDefaults::isPreferenceFileExcluded() const {
    std::lock_guard lock(mutex_);
    return isPreferenceFileExcluded_;
}

void DVUUserDefaults::setIsPreferenceFileExcluded(bool excluded) {
    std::lock_guard lock(mutex_);
    isPreferenceFileExcluded_ = excluded;
}

std::optional<plat::Value> DVUUserDefaults::objectForKey(std::string_view key) const {
    // An empty key is refused with a warning and reads as absent, the same result as a missing
    // key.
    if (key.empty()) {
        DVULoggerWriteWarning("<RazozaUtilities>", false, "I-DVU000001",
                              "Cannot get object for invalid user default key.");
        return std::nullopt;
    }
    return plat::PreferenceDomain::copyValue(key, appNameRef_);
}

void DVUUserDefaults::setObject(std::optional<plat::Value> value, std::string_view key) {
    if (key.empty()) {
        DVULoggerWriteWarning(kDVUDefaultsService, false, "I-DVU000002",
                              "Cannot set object for invalid user default key.");
        return;
    }
    // A null value passes this check and reaches setValue, which is how removeObjectForKey deletes
    // a key.
    if (value && !dvuDefaultsAcceptsValue(*value)) {
        DVULoggerWriteWarning(kDVUDefaultsService, false, "I-DVU000003",
                              "Cannot set invalid object to user defaults. Must be a string, number, array, "
                              "dictionary, date, or data. Value: %@",
                              value->description());
        return;
    }
    plat::PreferenceDomain::setValue(key, std::move(value), appNameRef_);
    // Refused keys and values return before this point, so they never restart the timer.
    scheduleSynchronize();
}

void DVUUserDefaults::removeObjectForKey(std::string_view key) {
    setObject(std::nullopt, key);
}

int64_t DVUUserDefaults::integerForKey(std::string_view key) const {
    auto value = objectForKey(key);
    // A missing key or an empty key gives 0; otherwise the stored value's own integer conversion
    // decides.
    return value ? value->integerValue() : 0;
}

float DVUUserDefaults::floatForKey(std::string_view key) const {
    auto value = objectForKey(key);
    // Read as a double and then narrowed, so a stored 0.1 comes back as the float nearest to 0.1.
    return value ? static_cast<float>(value->doubleValue()) : 0.0f;
}

double DVUUserDefaults::doubleForKey(std::string_view key) const {
    auto value = objectForKey(key);
    return value ? value->doubleValue() : 0.0;
}

bool DVUUserDefaults::boolForKey(std::string_view key) const {
    auto value = objectForKey(key);
    // Absent keys read as false.
    return value && value->boolValue();
}

void DVUUserDefaults::setInteger(int64_t value, std::string_view key) {
    setObject(plat::Value(value), key);
}

void DVUUserDefaults::setFloat(float value, std::string_view key) {
    setObject(plat::Value::fromFloat(value), key);
}

void DVUUserDefaults::setDouble(double value, std::string_view key) {
    setObject(plat::Value(value), key);
}

void DVUUserDefaults::setBool(bool value, std::string_view key) {
    setObject(plat::Value(value), key);
}

bool DVUUserDefaults::synchronize() {
    return dvuDefaultsSynchronizeDomain(appNameRef_);
}

void DVUUserDefaults::scheduleSynchronize() {
    std::lock_guard lock(mutex_);
    // Cancelling first keeps at most one timer per store. Writes at 0.0 s, 0.4 s and 0.9 s leave a
    // single synchronize at about 1.9 s.
    pending_->timer.cancel();
    pending_->timer = dvuDefaultsTimerQueue()->asyncAfter(kDVUDefaultsSynchronizeDelay,
                                                          [domain = appNameRef_] {
                                                              dvuDefaultsSynchronizeDomain(domain);
                                                          });
}

void DVUUserDefaults::clearAllData() {
    auto keys = plat::PreferenceDomain::copyKeyList(appNameRef_);
    // An empty domain returns here and schedules no synchronize.
    if (keys.empty()) {
        return;
    }
    // An empty dictionary together with the full key list removes every key in one call.
    plat::PreferenceDomain::setMultiple(plat::Dictionary(), keys, appNameRef_);
    scheduleSynchronize();
}
