/*
 * Holds the e-mail subscription fields (address, auth hash, e-mail player id and whether auth is
 * required), all guarded by mutex_. init loads them from the standard user defaults. If the
 * defaults could not be read at that point, readStoredAgain loads them later. persist writes all
 * four keys from a single locked snapshot. setEmailUserId and readStoredAgain notify observers
 * only when the player id changes. fireChangesObserver then hands the current state and the last
 * recorded one to deliverStateChanges, whose callback persists the state it is given and records
 * it as the new last state.
 */
#include "push/RIEmailSubscriptionState.hpp"

#include "push/RadIrivoz.hpp"
#include "push/RadIrivozHelper.hpp"
#include "push/RadIrivozKeys.hpp"
#include "platform/foundation/UserDefaults.hpp"

namespace {

constexpr const char* kEmailAddress = "EMAIL_ADDRESS";
constexpr const char* kRequireEmailAuth = "RV_REQUIRE_EMAIL_AUTH";
constexpr const char* kEmailAuthCode = "RV_EMAIL_AUTH_CODE";

} // namespace

std::shared_ptr<RIEmailSubscriptionState> RIEmailSubscriptionState::init() {
    auto state = std::make_shared<RIEmailSubscriptionState>();
    auto& defaults = plat::UserDefaults::standardUserDefaults();
    // What cannot be read now is unknown, not absent: readStoredAgain reads it once it can be.
    state->madeUnread_ = defaults.isUnreadable();
    Stored stored = readStored(defaults);
    state->emailAddress_ = std::move(stored.emailAddress);
    state->requiresEmailAuth_ = stored.requiresEmailAuth;
    state->emailAuthCode_ = std::move(stored.emailAuthCode);
    state->emailUserId_ = std::move(stored.emailUserId);
    return state;
}

RIEmailSubscriptionState::Stored RIEmailSubscriptionState::readStored(plat::UserDefaults& defaults) {
    Stored stored;
    stored.emailAddress = RadIrivozHelper::storedIdentifier(defaults, kEmailAddress, "e-mail address",
                                                            RadIrivozHelper::kMaxEmailAddressBytes);
    auto needsAuth = defaults.object(kRequireEmailAuth);
    // A missing key reads as false, so e-mail auth is off until it is stored or answered.
    stored.requiresEmailAuth = needsAuth && needsAuth->boolValue();
    stored.emailAuthCode = RadIrivozHelper::storedIdentifier(defaults, kEmailAuthCode, "e-mail auth hash",
                                                             RadIrivozHelper::kMaxEmailAuthHashBytes);
    stored.emailUserId = RadIrivozHelper::storedPlayerId(defaults, RadIrivozKeys::emailPlayerId);
    return stored;
}

void RIEmailSubscriptionState::readStoredAgain() {
    const bool changed = readStoredOnceReadable(
        mutex_, madeUnread_, [] { return readStored(plat::UserDefaults::standardUserDefaults()); },
        [this](Stored stored) {
            // Nothing about the e-mail player is set without the push player, which waited for the file too;
            // the push service's answer on the auth hash, which needs neither, is newer than the stored one.
            const bool differs = emailUserId_ != stored.emailUserId;
            emailAddress_ = std::move(stored.emailAddress);
            emailAuthCode_ = std::move(stored.emailAuthCode);
            emailUserId_ = std::move(stored.emailUserId);
            // Once setRequiresEmailAuth has run in this launch, the stored flag is older than that
            // answer and is not allowed to overwrite it.
            if (!requiresEmailAuthAnswered_) {
                requiresEmailAuth_ = stored.requiresEmailAuth;
            }
            return differs;
        });
    // Observers are notified only after readStoredOnceReadable returns. They may call getters,
    // which lock mutex_ again.
    if (changed) {
        observable_.notifyChange(shared_from_this());
    }
}

// All four keys are written under a single lock so they describe one state. synchronize() runs
// after the lock is released.
void RIEmailSubscriptionState::persist() const {
    auto& defaults = plat::UserDefaults::standardUserDefaults();
    {
        std::lock_guard lock(mutex_);
        storeTextOrRemove(defaults, kEmailAddress, emailAddress_);
        defaults.set(kRequireEmailAuth, plat::Value(requiresEmailAuth_));
        storeTextOrRemove(defaults, kEmailAuthCode, emailAuthCode_);
        storeTextOrRemove(defaults, RadIrivozKeys::emailPlayerId, emailUserId_);
    }
    defaults.synchronize();
}

// Only the four data fields are copied. The copy starts with its own empty observable_ and with
// madeUnread_ and requiresEmailAuthAnswered_ false.
std::shared_ptr<RIEmailSubscriptionState> RIEmailSubscriptionState::copy() const {
    auto other = std::make_shared<RIEmailSubscriptionState>();
    std::lock_guard lock(mutex_);
    other->requiresEmailAuth_ = requiresEmailAuth_;
    other->emailUserId_ = emailUserId_;
    other->emailAddress_ = emailAddress_;
    other->emailAuthCode_ = emailAuthCode_;
    return other;
}

// Returns true on a difference. A missing value and an empty text count as equal. The auth flag
// and the hash are not compared.
bool RIEmailSubscriptionState::compare(const RIEmailSubscriptionState& other) const {
    return emailAddress().value_or("") != other.emailAddress().value_or("") ||
           emailUserId().value_or("") != other.emailUserId().value_or("");
}

bool RIEmailSubscriptionState::requiresEmailAuth() const {
    std::lock_guard lock(mutex_);
    return requiresEmailAuth_;
}

void RIEmailSubscriptionState::setRequiresEmailAuth(bool value) {
    std::lock_guard lock(mutex_);
    requiresEmailAuth_ = value;
    // Marks the answer so that a later readStoredAgain keeps this value.
    requiresEmailAuthAnswered_ = true;
}

std::optional<std::string> RIEmailSubscriptionState::emailUserId() const {
    std::lock_guard lock(mutex_);
    return emailUserId_;
}

void RIEmailSubscriptionState::setEmailUserId(std::optional<std::string> value) {
    bool changed = false;
    {
        // The text decides: the same id made again is no change for the app's observers.
        std::lock_guard lock(mutex_);
        // Comparison is between optionals, so nullopt and "" count as a change here, unlike in
        // compare().
        changed = emailUserId_ != value;
        emailUserId_ = std::move(value);
    }
    if (changed) {
        observable_.notifyChange(shared_from_this());
    }
}

std::optional<std::string> RIEmailSubscriptionState::emailAddress() const {
    std::lock_guard lock(mutex_);
    return emailAddress_;
}

void RIEmailSubscriptionState::setEmailAddress(std::optional<std::string> value) {
    std::lock_guard lock(mutex_);
    emailAddress_ = std::move(value);
}

std::optional<std::string> RIEmailSubscriptionState::emailAuthCode() const {
    std::lock_guard lock(mutex_);
    return emailAuthCode_;
}

void RIEmailSubscriptionState::setEmailAuthCode(std::optional<std::string> value) {
    // An empty hash is no hash, as in every request: stored as none, which is what the next launch reads.
    if (value && value->empty()) {
        value.reset();
    }
    std::lock_guard lock(mutex_);
    emailAuthCode_ = std::move(value);
}

bool RIEmailSubscriptionState::subscribed() const {
    std::lock_guard lock(mutex_);
    // An id that is present counts as subscribed, even if its text is empty.
    return emailUserId_.has_value();
}

plat::Dictionary RIEmailSubscriptionState::toDictionary() const {
    std::lock_guard lock(mutex_);
    return plat::Dictionary{{"emailUserId", stringOrNull(emailUserId_)},
                            {"emailAddress", stringOrNull(emailAddress_)}};
}

std::string RIEmailSubscriptionState::description() const {
    std::lock_guard lock(mutex_);
    return "<RIEmailSubscriptionState: emailAddress: " + emailAddress_.value_or("(null)") +
           ", emailUserId: " + emailUserId_.value_or("(null)") + ">";
}

void RIEmailSubscriptionChangedInternalObserver::fireChangesObserver(
    const std::shared_ptr<RIEmailSubscriptionState>& state) {
    // The callback persists the state it receives and stores it as the last e-mail state, so the
    // next change is measured against that state.
    deliverStateChanges<RIEmailSubscriptionStateChanges>(state, RadIrivoz::lastEmailSubscriptionState(),
                                                         *RadIrivoz::emailSubscriptionStateChangesObserver(),
                                                         [](std::shared_ptr<RIEmailSubscriptionState> last) {
                                                             last->persist();
                                                             RadIrivoz::setLastEmailSubscriptionState(std::move(last));
                                                         });
}
