/*
 * Stores property-list values by string key in one preference suite, through either the platform's
 * preference functions (addressed by appName) or a user-defaults object, chosen per instance by
 * useCFPreferencesLibrary. All instance data lives in a shared State, so delayed flush timers and
 * the process-exit hook can reach it through weak pointers without keeping it alive. Each write
 * checks its key and value, writes through the chosen back end, then calls scheduleSynchronize.
 * That call replaces any pending timer with one that flushes a second later on a background queue.
 * A flush synchronizes the back end and, once the suite's file exists, tries to exclude it from
 * backup until that succeeds. Pending flushes are also run by the destructor and by an exit hook
 * that walks a registry of every live State.
 */
#include "measurement/storage/DMSUserDefaults.hpp"

#include "core/DVULogger.hpp"
#include "measurement/storage/DMSAEU.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/foundation/AppHome.hpp"
#include "platform/foundation/Bundle.hpp"
#include "platform/foundation/FileManager.hpp"
#include "platform/foundation/NeverDestroyed.hpp"
#include "platform/foundation/PreferenceDomain.hpp"
#include "platform/foundation/UserDefaults.hpp"

#include <cstdlib>
#include <mutex>
#include <vector>

namespace {

constexpr const char* kDMSUserDefaultsLogTag = "<VivEduzavedovo>";
// Each write restarts this wait: three writes 0.4 s apart produce one flush, 1.0 s after the
// third.
constexpr double kDMSUserDefaultsFlushDelay = 1.0;

// Accepts only a non-empty string. The returned pointer points into key, so it is valid only as
// long as that Value lives.
const std::string* dmsValidDefaultsKey(const plat::Value& key) {
    const std::string* text = key.ifString();
    return text && !text->empty() ? text : nullptr;
}

} // namespace

// Shared by the facade, its pending timer closures (weakly) and the exit registry (weakly). The
// mutex guards useCFPreferencesLibrary, userDefaults, isPreferenceFileExcluded and pendingFlush;
// suiteName and appName are set in the constructor and read without it.
struct DMSUserDefaults::State {
    // Empty means the application's own preferences; it is also the input to
    // DMSPreferencesFilePath.
    std::string suiteName;
    // The suite, or the preference functions' name for the application's own domain.
    std::string appName;

    mutable std::mutex mutex;
    // True selects the preference functions keyed by appName; false selects the userDefaults
    // object.
    bool useCFPreferencesLibrary = true;
    std::shared_ptr<plat::UserDefaults> userDefaults;
    // Once true, synchronize stops trying to exclude the file from backup.
    bool isPreferenceFileExcluded = false;
    // The latest scheduled flush; it is copied out under the mutex before being checked or
    // cancelled.
    plat::Timer pendingFlush;

    // Called with the mutex held, or from the constructor before the State is shared. It creates
    // the object at most once, for the suite or, when the name is empty, for the default domain.
    void makeUserDefaultsLocked() {
        if (!userDefaults) {
            userDefaults = std::make_shared<plat::UserDefaults>(
                suiteName.empty() ? std::nullopt : std::optional<std::string>(suiteName));
        }
    }

    // The back end in use: the user-defaults object, or none for the preference functions.
    std::shared_ptr<plat::UserDefaults> backend() const {
        // The lock covers both reading the flag and copying the pointer. The returned shared_ptr
        // keeps the object alive even if setUseCFPreferencesLibrary resets it while the caller
        // uses it.
        std::lock_guard lock(mutex);
        return useCFPreferencesLibrary ? nullptr : userDefaults;
    }

    void synchronize() {
        bool synchronized = false;
        if (auto defaults = backend()) {
            synchronized = defaults->synchronize();
        } else {
            synchronized = plat::PreferenceDomain::synchronize(appName);
        }
        // A failed flush is logged but does not stop the backup exclusion below.
        if (!synchronized) {
            DVULoggerWriteError(kDMSUserDefaultsLogTag, false, "I-ACS041004",
                                "Cannot synchronize user defaults to disk");
        }
        // The path is computed before the lock is taken. An empty path, or a file not yet written,
        // leaves the flag false, so a later flush tries again.
        std::string path = DMSPreferencesFilePath(suiteName);
        std::lock_guard lock(mutex);
        if (isPreferenceFileExcluded || path.empty() || !plat::FileManager::defaultManager().fileExists(path)) {
            return;
        }
        plat::Error error;
        // Only a successful exclusion sets the flag.
        if (DMSExcludePathFromBackup(path, &error)) {
            isPreferenceFileExcluded = true;
        } else {
            // Tried again at the next flush.
            DVULoggerWriteWarning(kDMSUserDefaultsLogTag, false, "I-ACS041000",
                                  "Failed to exclude preferences file from backup. Error code %@", error);
        }
    }
};

namespace {

// Every suite object of the process, so that writes still waiting for their flush reach the disk at exit.
struct DMSUserDefaultsRegistry {
    std::mutex mutex;
    // Weak pointers, so the registry never keeps a State alive; expired entries are pruned at each
    // registration.
    std::vector<std::weak_ptr<DMSUserDefaults::State>> states;
};

DMSUserDefaultsRegistry& dmsUserDefaultsRegistry() {
    // Never destroyed, so the registry is still usable while the exit hook runs.
    static plat::NeverDestroyed<DMSUserDefaultsRegistry> registry;
    return *registry;
}

void dmsFlushPendingUserDefaultsAtExit() {
    // A sandbox that is gone (an uninstall, a test's temporary home) is not brought back by a late flush.
    if (!plat::FileManager::defaultManager().fileExists(plat::AppHome::path())) {
        return;
    }
    // Live States are turned into strong pointers under the registry lock, then flushed after it
    // is released, so synchronize never runs with the registry locked.
    std::vector<std::shared_ptr<DMSUserDefaults::State>> pending;
    {
        auto& registry = dmsUserDefaultsRegistry();
        std::lock_guard lock(registry.mutex);
        for (const auto& weak : registry.states) {
            if (auto state = weak.lock()) {
                pending.push_back(std::move(state));
            }
        }
    }
    for (const auto& state : pending) {
        plat::Timer timer;
        {
            std::lock_guard lock(state->mutex);
            timer = state->pendingFlush;
        }
        // Only a State with a flush still waiting is synchronized. A timer that already fired is
        // no longer pending, so the write is not flushed twice.
        if (timer.isPending()) {
            timer.cancel();
            state->synchronize();
        }
    }
}

void dmsRegisterUserDefaults(const std::shared_ptr<DMSUserDefaults::State>& state) {
    static std::once_flag atExit;
    // The exit hook is installed once per process, at the first registration.
    std::call_once(atExit, [] { std::atexit(dmsFlushPendingUserDefaultsAtExit); });
    auto& registry = dmsUserDefaultsRegistry();
    std::lock_guard lock(registry.mutex);
    // Pruning here keeps the vector from growing with instances that have been destroyed.
    std::erase_if(registry.states, [](const auto& weak) { return weak.expired(); });
    registry.states.push_back(state);
}

} // namespace

bool DMSUserDefaults::userPreferenceEnabled() {
    // Evaluated once per process. An absent entry gives true (preference functions), a number 0
    // gives false (user-defaults object), and a string entry gives true.
    static const bool enabled = [] {
        auto entry = plat::Bundle::main()->objectForInfoDictionaryKey("UseCFPreferencesLibrary");
        return entry && entry->isNumber() ? entry->boolValue() : true;
    }();
    return enabled;
}

DMSUserDefaults& DMSUserDefaults::standardUserDefaults() {
    static plat::NeverDestroyed<DMSUserDefaults> shared;
    static std::once_flag marked;
    // Marking the shared instance as already excluded makes its synchronize skip the backup
    // exclusion. This is done once, on first access.
    std::call_once(marked, [] { shared->setIsPreferenceFileExcluded(true); });
    return *shared;
}

DMSUserDefaults::DMSUserDefaults(std::optional<std::string> suiteName) : state_(std::make_shared<State>()) {
    // Both nullopt and "" become the empty suite name.
    state_->suiteName = suiteName.value_or("");
    state_->appName =
        state_->suiteName.empty() ? std::string(plat::PreferenceDomain::kCurrentApplication) : state_->suiteName;
    // Each instance starts from the process-wide default; setUseCFPreferencesLibrary can change it
    // later.
    state_->useCFPreferencesLibrary = userPreferenceEnabled();
    if (!state_->useCFPreferencesLibrary) {
        state_->makeUserDefaultsLocked();
    }
    // Registered last, once the State is complete.
    dmsRegisterUserDefaults(state_);
}

DMSUserDefaults::~DMSUserDefaults() {
    plat::Timer pending;
    {
        std::lock_guard lock(state_->mutex);
        pending = state_->pendingFlush;
    }
    // A pending flush is cancelled and run synchronously here, so the write lands before this
    // owner lets go of the State.
    if (pending.isPending()) {
        pending.cancel();
        state_->synchronize();
    }
}

std::optional<plat::Value> DMSUserDefaults::objectForKey(const plat::Value& key) const {
    const std::string* name = dmsValidDefaultsKey(key);
    if (!name) {
        DVULoggerWriteWarning(kDMSUserDefaultsLogTag, false, "I-ACS041001",
                              "Cannot get object for invalid user default key.");
        return std::nullopt;
    }
    // backend() returns null when the preference functions are in use, so the fallback reads the
    // key in appName's domain.
    if (auto defaults = state_->backend()) {
        return defaults->object(*name);
    }
    return plat::PreferenceDomain::copyValue(*name, state_->appName);
}

bool DMSUserDefaults::isUnreadable() const {
    if (auto defaults = state_->backend()) {
        return defaults->isUnreadable();
    }
    return plat::PreferenceDomain::isUnreadable(state_->appName);
}

void DMSUserDefaults::setObject(std::optional<plat::Value> value, const plat::Value& key) {
    const std::string* name = dmsValidDefaultsKey(key);
    if (!name) {
        DVULoggerWriteWarning(kDMSUserDefaultsLogTag, false, "I-ACS041002",
                              "Cannot set object for invalid user default key.");
        return;
    }
    if (value && value->isNull()) {
        value.reset();
    }
    // A non-property-list value is rejected before anything is written or scheduled.
    if (value && !plat::PreferenceStore::isPropertyList(*value)) {
        DVULoggerWriteWarning(kDMSUserDefaultsLogTag, false, "I-ACS041003",
                              "Cannot set invalid object to user defaults. Must be a string or number or an array. "
                              "Value %@",
                              *value);
        return;
    }
    if (auto defaults = state_->backend()) {
        if (value) {
            defaults->set(*name, *value);
        } else {
            defaults->remove(*name);
        }
    } else {
        plat::PreferenceDomain::setValue(*name, value, state_->appName);
    }
    // Every accepted write, removal included, restarts the one-second wait.
    scheduleSynchronize();
}

void DMSUserDefaults::removeObjectForKey(const plat::Value& key) {
    // With the user-defaults object an invalid key is dropped without a log line. On the
    // preference path, setObject logs I-ACS041002 for it.
    if (auto defaults = state_->backend()) {
        if (const std::string* name = dmsValidDefaultsKey(key)) {
            defaults->remove(*name);
            // Flushed like any other change, or the removal could be lost with the process.
            scheduleSynchronize();
        }
        return;
    }
    // Removal on the preference path goes through setObject, which also schedules the flush.
    setObject(std::nullopt, key);
}

int64_t DMSUserDefaults::integerForKey(const plat::Value& key) const {
    auto value = objectForKey(key);
    // An absent or non-number value reads as 0; a stored string "5" also gives 0.
    return value && value->isNumber() ? value->integerValue() : 0;
}

float DMSUserDefaults::floatForKey(const plat::Value& key) const {
    // Reads as a double first, so an absent or non-number value gives 0 here as well.
    return static_cast<float>(doubleForKey(key));
}

double DMSUserDefaults::doubleForKey(const plat::Value& key) const {
    auto value = objectForKey(key);
    return value && value->isNumber() ? value->doubleValue() : 0;
}

bool DMSUserDefaults::boolForKey(const plat::Value& key) const {
    auto value = objectForKey(key);
    // False unless the value is a number whose bool value is true.
    return value && value->isNumber() && value->boolValue();
}

std::optional<std::string> DMSUserDefaults::stringForKey(const plat::Value& key) const {
    auto value = objectForKey(key);
    if (!value || !value->isString()) {
        return std::nullopt;
    }
    return value->asString();
}

std::optional<plat::Array> DMSUserDefaults::arrayForKey(const plat::Value& key) const {
    auto value = objectForKey(key);
    if (!value || !value->isArray()) {
        return std::nullopt;
    }
    return value->asArray();
}

std::optional<plat::Dictionary> DMSUserDefaults::dictionaryForKey(const plat::Value& key) const {
    auto value = objectForKey(key);
    if (!value || !value->isDictionary()) {
        return std::nullopt;
    }
    return value->asDictionary();
}

void DMSUserDefaults::setInteger(int64_t value, const plat::Value& key) {
    setObject(plat::Value(value), key);
}

void DMSUserDefaults::setFloat(float value, const plat::Value& key) {
    setObject(plat::Value(value), key);
}

void DMSUserDefaults::setDouble(double value, const plat::Value& key) {
    setObject(plat::Value(value), key);
}

void DMSUserDefaults::setBool(bool value, const plat::Value& key) {
    setObject(plat::Value(value), key);
}

void DMSUserDefaults::clearAllData() {
    if (auto defaults = state_->backend()) {
        // Removes the whole persistent domain: the suite, or for the app's own preferences the
        // main bundle identifier (an empty name when it has none).
        defaults->removePersistentDomainForName(
            state_->suiteName.empty() ? plat::Bundle::main()->bundleIdentifier().value_or("") : state_->suiteName);
    } else {
        auto keys = plat::PreferenceDomain::copyKeyList(state_->appName);
        // With no keys there is nothing to remove, and no flush is scheduled.
        if (keys.empty()) {
            return;
        }
        // An empty dictionary to set, together with every key to remove, in one call.
        plat::PreferenceDomain::setMultiple(plat::Dictionary{}, keys, state_->appName);
    }
    scheduleSynchronize();
}

void DMSUserDefaults::synchronize() {
    state_->synchronize();
}

void DMSUserDefaults::scheduleSynchronize() {
    // Not the caller's run loop: the serial queues that write here never run one. The timer holds the state
    // weakly; the destructor flushes whatever is still pending.
    std::weak_ptr<State> weak = state_;
    // The new timer is made before the lock is taken; it runs on the global background queue.
    auto timer = plat::DispatchQueue::global(plat::QueuePriority::background)
                     ->asyncAfter(kDMSUserDefaultsFlushDelay, [weak] {
                         if (auto state = weak.lock()) {
                             state->synchronize();
                         }
                     });
    std::lock_guard lock(state_->mutex);
    // The old timer is cancelled and the new one stored under one lock hold, so only the last
    // stored timer stays pending.
    state_->pendingFlush.cancel();
    state_->pendingFlush = timer;
}

bool DMSUserDefaults::useCFPreferencesLibrary() const {
    std::lock_guard lock(state_->mutex);
    return state_->useCFPreferencesLibrary;
}

void DMSUserDefaults::setUseCFPreferencesLibrary(bool use) {
    std::lock_guard lock(state_->mutex);
    // Same value: nothing changes, and an existing user-defaults object is kept.
    if (state_->useCFPreferencesLibrary == use) {
        return;
    }
    if (use) {
        // A caller still holding the object from backend() keeps it alive until that caller is
        // done.
        state_->userDefaults.reset();
    } else {
        state_->makeUserDefaultsLocked();
    }
    // The flag and the object change under one lock hold, so backend() never sees them disagree.
    state_->useCFPreferencesLibrary = use;
}

bool DMSUserDefaults::isPreferenceFileExcluded() const {
    std::lock_guard lock(state_->mutex);
    return state_->isPreferenceFileExcluded;
}

void DMSUserDefaults::setIsPreferenceFileExcluded(bool excluded) {
    std::lock_guard lock(state_->mutex);
    // Setting false makes the next flush try the exclusion again if the file exists.
    state_->isPreferenceFileExcluded = excluded;
}

const std::string& DMSUserDefaults::suiteName() const {
    // suiteName is fixed at construction, so the reference is returned without the lock.
    return state_->suiteName;
}
