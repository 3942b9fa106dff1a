// The facade's player registration and session sync: when the device registers as a player (create or new
// session), one registration run for the push and the e-mail player, and what their replies set: the ids,
// the token update, the replayed tag, e-mail and location work, and the next registration's priority.

#include "push/RadIrivoz.hpp"

#include "push/RadIrivozHelper.hpp"
#include "push/RadIrivozLocation.hpp"
#include "push/RadIrivozPlayerRecord.hpp"
#include "push/RadIrivozRequests.hpp"
#include "push/RadIrivozState.hpp"
#include "push/RadIrivozTrackVedudoduAnalytics.hpp"
#include "push/RadIrivozKeys.hpp"
#include "platform/dispatch/Clock.hpp"
#include "platform/foundation/UserDefaults.hpp"

namespace {

// A registration inside this many seconds of the last session's end is the same session.
constexpr double kSessionWindow = 30.0;

std::optional<std::string> replyId(const plat::Dictionary& results, std::string_view key) {
    const plat::Value* reply = results.find(key);
    const plat::Value* id = reply ? reply->find("id") : nullptr;
    if (id && !RadIrivozHelper::playerIdFault(*id)) {
        return id->asString();
    }
    return std::nullopt;
}

// A reply whose "id" can name no player (no text, empty, longer than a stored id may be, bytes that are no
// printable ASCII) is a failed registration: stored, the id would be refused as damaged at the next launch, and
// every launch would make a new player. A reply without an "id" is left as it is (a new session may answer so).
void refuseUnusableIds(plat::Dictionary& results, std::map<std::string, plat::Error>& errors) {
    for (const char* key : {"push", "email"}) {
        const plat::Value* reply = results.find(key);
        const plat::Value* id = reply ? reply->find("id") : nullptr;
        if (!id) {
            continue;
        }
        if (const auto fault = RadIrivozHelper::playerIdFault(*id)) {
            errors.insert_or_assign(
                key, plat::Error(kRadIrivozGenericErrorDomain, 200,
                                 plat::Dictionary{{"error", plat::Value("The push service answered with a player id "
                                                                        "that names no player: " + *fault)}}));
            results.erase(key);
        }
    }
}

// The player lives in the standard user defaults. While they cannot be read the launch knows of no player,
// yet one may be stored: registering now would give the service a second player and write its id over the
// stored one once the file reads. The registration waits, said once; the first one that finds the file
// readable has what was made meanwhile read it first.
bool heldForUnreadableDefaults() {
    auto& defaults = plat::UserDefaults::standardUserDefaults();
    const bool unreadable = defaults.isUnreadable();
    const bool first = withRadIrivozClassState([&](RadIrivozClassState& s) {
        s.registrationHeld = unreadable;
        return unreadable && !std::exchange(s.registrationHeldSaid, true);
    });
    if (first) {
        RadIrivoz::radirivoz_Log(
            ONE_S_LOG_LEVEL::ONE_S_LL_WARN,
            "RadIrivoz cannot read " + defaults.filePath() +
                " now: the player kept there is not registered again, and the registration "
                "waits until the file can be read");
    }
    if (!unreadable) {
        RadIrivoz::readStoredStateAgain();
    }
    return unreadable;
}

void registrationFinished(const std::vector<RIPendingCallbacks>& tagCallbacks,
                          const std::optional<plat::Value>& sentTags, plat::Dictionary results,
                          std::map<std::string, plat::Error> errors);
void registrationSucceeded(const plat::Dictionary& results, const std::function<void()>& tagsSent);

} // namespace

// ---- when to register ----

void RadIrivoz::registerUser() {
    if (shouldLogMissingPrivacyConsentErrorWithMethodName(std::nullopt)) {
        return;
    }
    const bool postpone = withRadIrivozClassState([](RadIrivozClassState& s) {
        return s.waitingForApnsResponse && s.initializationTime &&
               plat::Date::now().timeIntervalSince1970() - s.initializationTime->timeIntervalSince1970() <
                   s.apnsWait;
    });
    if (postpone) {
        registerUserAfterDelay();
        return;
    }
    auto queue = withRadIrivozClassState([](RadIrivozClassState& s) {
        if (!s.registerQueue) {
            s.registerQueue = plat::DispatchQueue::makeSerial("com.radirivoz.regiseruser");
        }
        return s.registerQueue;
    });
    // From the ask until the run has handed its batch over or found nothing to send (held, within the
    // session): a run waiting on its queue is on its way, not done.
    queue->async([asked = RadIrivozClient::beginWork()] { registerUserInternal(); });
}

void RadIrivoz::registerUserAfterDelay() {
    withRadIrivozClassState([](RadIrivozClassState& s) {
        s.delayedRegistration.cancel();
        s.delayedRegistration =
            plat::DispatchQueue::main()->asyncAfter(s.registrationDelay, [] { registerUser(); });
    });
}

bool RadIrivoz::registrationHeld() {
    return withRadIrivozClassState([](RadIrivozClassState& s) { return s.registrationHeld; });
}

std::shared_ptr<plat::DispatchQueue> RadIrivoz::getRegisterQueue() {
    return withRadIrivozClassState([](RadIrivozClassState& s) { return s.registerQueue; });
}

bool RadIrivoz::shouldRegisterNow() {
    if (shouldLogMissingPrivacyConsentErrorWithMethodName(std::nullopt) ||
        withRadIrivozClassState([](RadIrivozClassState& s) { return s.registrationInProgress; })) {
        return false;
    }
    // Never written, or damaged: a new session starts now. One ahead of the clock was written before the
    // clock was set back: how long ago the session ended is unknown, and waiting for the clock to pass it
    // would hold back every new session until then, so a new one starts too.
    const auto lastClosed = RadIrivozHelper::storedTime(plat::UserDefaults::standardUserDefaults(),
                                                        RadIrivozKeys::lastClosedTime, "session end time");
    if (!lastClosed || *lastClosed > plat::Clock::now()) {
        updateLastSessionDateTime();
        return true;
    }
    return isHighPriorityCall() || plat::Clock::now() - *lastClosed > kSessionWindow;
}

bool RadIrivoz::isHighPriorityCall() {
    if (!currentSubscriptionState()->userId()) {
        return true;
    }
    return withRadIrivozClassState([](RadIrivozClassState& s) { return s.nextRegistrationHighPriority; });
}

void RadIrivoz::setNextRegistrationHighPriority(bool value) {
    withRadIrivozClassState([&](RadIrivozClassState& s) { s.nextRegistrationHighPriority = value; });
}

void RadIrivoz::updateLastSessionDateTime() {
    plat::UserDefaults::standardUserDefaults().setDouble(RadIrivozKeys::lastClosedTime, plat::Clock::now());
    plat::UserDefaults::standardUserDefaults().synchronize();
}

// ---- one registration run ----

void RadIrivoz::registerUserInternal() {
    if (shouldLogMissingPrivacyConsentErrorWithMethodName(std::nullopt) || heldForUnreadableDefaults() ||
        !shouldRegisterNow()) {
        return;
    }
    RadIrivozTrackVedudoduAnalytics::trackInfluenceOpenEvent();
    withRadIrivozClassState([](RadIrivozClassState& s) {
        s.registrationInProgress = true;
        s.delayedRegistration.cancel();
    });
    auto subscription = currentSubscriptionState();
    const std::optional<std::string> userId = subscription->userId();
    std::vector<RIPendingCallbacks> tagCallbacks;
    const plat::Dictionary record = radIrivozPlayerRecord(userId, RadIrivoz::takePendingTags(tagCallbacks));

    std::map<std::string, RadIrivozRequestPtr> requests;
    plat::Dictionary pushRecord = record;
    if (auto token = subscription->pushToken()) {
        pushRecord.set("identifier", plat::Value(*token));
    }
    requests["push"] = RIRequestRegisterUser::withData(std::move(pushRecord), userId);

    auto email = currentEmailSubscriptionState();
    if (auto emailUserId = email->emailUserId();
        emailUserId && (!email->requiresEmailAuth() || email->emailAuthCode())) {
        plat::Dictionary emailRecord = record;
        emailRecord.set("device_type", plat::Value(11));
        if (auto code = email->emailAuthCode()) {
            emailRecord.set("email_auth_hash", plat::Value(*code));
        }
        requests["email"] = RIRequestRegisterUser::withData(std::move(emailRecord), emailUserId);
    }

    const plat::Value* tags = record.find("tags");
    RadIrivozClient::sharedClient().executeSimultaneousRequests(
        requests,
        [tagCallbacks = std::move(tagCallbacks), sentTags = tags ? std::optional(*tags) : std::nullopt](
            const plat::Dictionary& results, const std::map<std::string, plat::Error>& errors) {
            registrationFinished(tagCallbacks, sentTags, results, errors);
        });
}

namespace {

// The push player's result stands on its own: an e-mail request that fails does not cost the device the
// push player the service just created.
void registrationFinished(const std::vector<RIPendingCallbacks>& tagCallbacks,
                          const std::optional<plat::Value>& sentTags, plat::Dictionary results,
                          std::map<std::string, plat::Error> errors) {
    withRadIrivozClassState([](RadIrivozClassState& s) { s.registrationInProgress = false; });
    refuseUnusableIds(results, errors);
    const bool pushSucceeded = results.contains("push");
    for (const char* key : {"push", "email"}) {
        if (auto it = errors.find(key); it != errors.end() && !results.contains(key)) {
            RadIrivoz::radirivoz_Log(ONE_S_LOG_LEVEL::ONE_S_LL_ERROR,
                                     std::string("Encountered error during ") + key +
                                         " registration with RadIrivoz: " + it->second.description());
        }
    }
    if (pushSucceeded) {
        // The tag writes went with the push player's record: they succeeded with it, and their blocks get the
        // tags that were sent, once the player's id is stored, so that a block can read it.
        registrationSucceeded(results, [&tagCallbacks, &sentTags] {
            for (const auto& entry : tagCallbacks) {
                if (entry.successBlock) {
                    entry.successBlock(sentTags);
                }
            }
        });
    }
    if (!errors.empty()) {
        // Whatever failed is tried again at the next registration, even inside the session window.
        RadIrivoz::setNextRegistrationHighPriority(true);
    }
    if (pushSucceeded) {
        return;
    }
    std::optional<plat::Error> tagError;
    if (auto it = errors.find("push"); it != errors.end()) {
        tagError = it->second;
    } else if (auto email = errors.find("email"); email != errors.end()) {
        tagError = email->second;
    }
    for (const auto& entry : tagCallbacks) {
        if (tagError && entry.failureBlock) {
            entry.failureBlock(*tagError);
        }
    }
}

void registrationSucceeded(const plat::Dictionary& results, const std::function<void()>& tagsSent) {
    withRadIrivozClassState([](RadIrivozClassState& s) { s.nextRegistrationHighPriority = false; });
    RadIrivoz::updateLastSessionDateTime();
    auto subscription = RadIrivoz::currentSubscriptionState();
    auto& defaults = plat::UserDefaults::standardUserDefaults();

    // The push player first: what the e-mail id sets off goes to players/<id>.
    if (auto playerId = replyId(results, "push")) {
        subscription->setUserId(*playerId);
        defaults.set(RadIrivozKeys::playerId, plat::Value(*playerId));
        defaults.synchronize();
        tagsSent();
        RadIrivoz::onRegistrationSucceeded();
        if (auto token = subscription->pushToken()) {
            auto [success, failure] = withRadIrivozClassState([](RadIrivozClassState& s) {
                return std::pair(s.tokenUpdateSuccessBlock, s.tokenUpdateFailureBlock);
            });
            RadIrivoz::updateDeviceToken(*token, success, failure);
        }
        if (auto hashedEmail = withRadIrivozClassState(
                [](RadIrivozClassState& s) { return std::exchange(s.pendingHashedEmail, std::nullopt); })) {
            RadIrivoz::syncHashedEmail(*hashedEmail);
        }
        RadIrivoz::fireIdsAvailableCallback();
        RadIrivoz::sendNotificationTypesUpdate();
        RadIrivoz::replayPendingTagWork();
        RadIrivoz::replayPendingEmail();
        RadIrivozLocation::sendLocation();
    } else {
        tagsSent();
    }
    if (auto emailPlayerId = replyId(results, "email")) {
        auto email = RadIrivoz::currentEmailSubscriptionState();
        if (auto known = email->emailUserId(); known && *known != *emailPlayerId && email->emailAuthCode()) {
            RadIrivoz::emailChangedWithNewEmailPlayerId(*emailPlayerId);
        }
        email->setEmailUserId(*emailPlayerId);
        defaults.set(RadIrivozKeys::emailPlayerId, plat::Value(*emailPlayerId));
    }
    defaults.synchronize();
}

} // namespace
