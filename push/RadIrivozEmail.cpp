// The device's e-mail player: set (create and link, or update), log out, and follow a new e-mail player id.

#include "platform/foundation/DamagedFile.hpp"
#include "push/RadIrivoz.hpp"
#include "push/RadIrivozHelper.hpp"
#include "push/RadIrivozKeys.hpp"
#include "push/RadIrivozRequests.hpp"
#include "push/RadIrivozState.hpp"

namespace {

constexpr const char* kDelayingEmailText = "iOS Parameters for this application has not yet been downloaded. "
                                           "Delaying call to setEmail: until the parameters have been downloaded.";

// Every e-mail error uses code 0 and carries its text under the "error" key.
plat::Error emailError(const char* domain, const std::string& message) {
    return plat::Error(domain, 0, plat::Dictionary{{"error", plat::Value(message)}});
}

void emailLog(ONE_S_LOG_LEVEL level, const std::string& message) {
    RadIrivoz::radirivoz_Log(level, message);
}

void answerEmailSuccess(const std::function<void()>& success) {
    // Success blocks always reach the app on the main thread, whichever thread the network reply
    // arrives on.
    RadIrivoz::callSuccessBlockOnMainThread(success);
}

// The link of the push player to its e-mail player.
std::shared_ptr<RIRequestUpdateDeviceToken> emailLinkRequest(const std::optional<std::string>& playerId,
                                                             const std::string& emailPlayerId,
                                                             const std::optional<std::string>& hash,
                                                             const std::optional<std::string>& email) {
    // The push player's record is updated with no identifier of its own. It carries the e-mail
    // player id, the hash (only when it is non-empty) and the address.
    return RIRequestUpdateDeviceToken::withUserId(playerId, RadIrivoz::app_id(), std::nullopt,
                                                  RadIrivoz::notificationTypesToSend(), emailPlayerId,
                                                  hash && !hash->empty() ? hash : std::nullopt, email);
}

} // namespace

void RadIrivoz::setEmail(const std::string& email, const std::optional<std::string>& authHash,
                         std::function<void()> success, RIFailureBlock failure) {
    // The consent check is told which of four public forms was called. For example, a hash with no
    // blocks gives "setEmail:withEmailAuthHashToken:".
    const char* gate = authHash ? (success || failure ? "setEmail:withEmailAuthHashToken:withSuccess:withFailure:"
                                                      : "setEmail:withEmailAuthHashToken:")
                                : (success || failure ? "setEmail:withSuccess:withFailure:" : "setEmail:");
    // Without consent the call ends silently: neither block runs.
    if (shouldLogMissingPrivacyConsentErrorWithMethodName(std::string(gate))) {
        return;
    }
    if (!RadIrivozHelper::isValidEmail(email)) {
        emailLog(ONE_S_LOG_LEVEL::ONE_S_LL_WARN, "Invalid email (" + email + ") passed to setEmail");
        // This failure, and the two below it, run synchronously on the caller's thread rather than
        // through callFailureBlockOnMainThread.
        if (failure) {
            failure(emailError("com.radirivoz", "Email is invalid"));
        }
        return;
    }
    auto state = currentEmailSubscriptionState();
    // A required hash must be present and non-empty; an empty string counts as none.
    if (state->requiresEmailAuth() && (!authHash || authHash->empty())) {
        if (failure) {
            failure(emailError("com.radirivoz.email",
                               "Email authentication (auth token) is set to REQUIRED for this application. Please "
                               "provide an auth token from your backend server or change the setting in the "
                               "RadIrivoz dashboard."));
        }
        return;
    }
    // A hash that goes into the store must read back from it at the next launch, as the address does (it is
    // checked above). An empty hash is none, stored and compared as none.
    const std::optional<std::string> storedHash = authHash && !authHash->empty() ? authHash : std::nullopt;
    if (storedHash && plat::storedIdentifierFault(*storedHash, RadIrivozHelper::kMaxEmailAuthHashBytes,
                                                  plat::IdentifierBytes::printableOrSpace)) {
        emailLog(ONE_S_LOG_LEVEL::ONE_S_LL_WARN, "Invalid email auth hash passed to setEmail");
        if (failure) {
            failure(emailError("com.radirivoz.email", "Email auth hash is invalid"));
        }
        return;
    }
    // Compared against the stored state, so it only matches an address the server has already
    // accepted. The success block then runs at once, on the caller's thread.
    if (state->emailAddress() == email && state->emailAuthCode() == storedHash) {
        emailLog(ONE_S_LOG_LEVEL::ONE_S_LL_VERBOSE, "Email already exists, there is no need to call setEmail again");
        if (success) {
            success();
        }
        return;
    }
    const auto playerId = currentSubscriptionState()->userId();
    // The call is parked when there is no push player yet, or when a hash was given before the
    // parameters arrived. replayPendingEmail runs it again later.
    if (!playerId || (!iosParamsDownloaded() && authHash)) {
        emailLog(ONE_S_LOG_LEVEL::ONE_S_LL_VERBOSE, kDelayingEmailText);
        withRadIrivozClassState([&](RadIrivozClassState& s) {
            // Assigning replaces any call parked earlier, so only the latest parked call is
            // replayed.
            s.pendingEmail = RadIrivozClassState::PendingEmail{email, authHash, std::move(success), std::move(failure)};
        });
        return;
    }
    // An e-mail player already exists, so its record is updated with the new address rather than a
    // new one being created.
    if (auto emailPlayerId = state->emailUserId()) {
        RadIrivozClient::sharedClient().executeRequest(
            RIRequestUpdateDeviceToken::withUserId(emailPlayerId, app_id(), email, plat::Value(), std::nullopt,
                                                   authHash && !authHash->empty() ? authHash : std::nullopt,
                                                   std::nullopt),
            [state, email, authHash, success](const std::optional<plat::Value>&) {
                // Stored only once the server has it, so setting the same address again is not answered unsent.
                state->setEmailAddress(email);
                state->setEmailAuthCode(authHash);
                state->persist();
                answerEmailSuccess(success);
            },
            [failure](const plat::Error& error) { callFailureBlockOnMainThread(failure, error); });
        return;
    }
    RadIrivozClient::sharedClient().executeRequest(
        RIRequestCreateDevice::withAppId(app_id(), plat::Value(11), email, playerId, authHash),
        [state, email, authHash, success, failure](const std::optional<plat::Value>& reply) {
            const plat::Dictionary* object = reply ? reply->ifDictionary() : nullptr;
            const plat::Value* id = object ? object->find("id") : nullptr;
            // An id no player can have (megabytes of text, control bytes) would be refused as damaged at the next
            // launch: it is no e-mail player.
            const std::string* emailPlayerId = id && !RadIrivozHelper::playerIdFault(*id) ? id->ifString() : nullptr;
            if (!emailPlayerId) {
                emailLog(ONE_S_LOG_LEVEL::ONE_S_LL_ERROR, "Missing RadIrivoz Email Player ID");
                // The app waits for one of its blocks: this is a failure, not silence.
                callFailureBlockOnMainThread(failure, emailError("com.radirivoz", "Missing RadIrivoz Email Player ID"));
                return;
            }
            // Stored and persisted before the link request, so the new e-mail player is kept even
            // if the link fails. A link failure still reaches the failure block.
            state->setEmailAddress(email);
            state->setEmailAuthCode(authHash);
            state->setEmailUserId(*emailPlayerId);
            state->persist();
            RadIrivozClient::sharedClient().executeRequest(
                emailLinkRequest(currentSubscriptionState()->userId(), *emailPlayerId, authHash, email),
                [success](const std::optional<plat::Value>&) { answerEmailSuccess(success); },
                [failure](const plat::Error& error) { callFailureBlockOnMainThread(failure, error); });
        },
        [failure](const plat::Error& error) { callFailureBlockOnMainThread(failure, error); });
}

void RadIrivoz::replayPendingEmail() {
    // Taken out before the replay: the replay may park itself again, and must not be dropped by a clear after.
    auto pending = withRadIrivozClassState([](RadIrivozClassState& s) { return std::exchange(s.pendingEmail, std::nullopt); });
    // Does nothing when no call was parked.
    if (pending) {
        setEmail(pending->email, pending->authHash, std::move(pending->success), std::move(pending->failure));
    }
}

void RadIrivoz::logoutEmail(std::function<void()> success, RIFailureBlock failure) {
    if (shouldLogMissingPrivacyConsentErrorWithMethodName(
            std::string(success || failure ? "logoutEmailWithSuccess:withFailure:" : "logoutEmail"))) {
        return;
    }
    auto state = currentEmailSubscriptionState();
    const auto emailPlayerId = state->emailUserId();
    if (!emailPlayerId) {
        emailLog(ONE_S_LOG_LEVEL::ONE_S_LL_ERROR, "Email Player ID does not exist, cannot logout");
        if (failure) {
            failure(emailError("com.radirivoz",
                               "Attempted to log out of the user's email with RadIrivoz. The user does not currently "
                               "have an email player ID and is not logged in, so it is not possible to log out of "
                               "the email for this device"));
        }
        return;
    }
    const auto playerId = currentSubscriptionState()->userId();
    // Both ids are checked before any request is sent, so a refused logout leaves the stored state
    // untouched.
    if (!playerId) {
        // Without the push player the request would go to a path without an id.
        if (failure) {
            failure(emailError("com.radirivoz", "The device has no push player ID yet, cannot logout"));
        }
        return;
    }
    RadIrivozClient::sharedClient().executeRequest(
        RIRequestLogoutEmail::withAppId(app_id(), emailPlayerId, playerId, state->emailAuthCode()),
        [state, success](const std::optional<plat::Value>&) {
            // The stored e-mail player id is removed from the defaults and the state is cleared
            // only after the server confirms. A failed logout keeps everything.
            auto& defaults = plat::UserDefaults::standardUserDefaults();
            defaults.remove(RadIrivozKeys::emailPlayerId);
            defaults.synchronize();
            state->setEmailAddress(std::nullopt);
            state->setEmailAuthCode(std::nullopt);
            state->setEmailUserId(std::nullopt);
            state->persist();
            answerEmailSuccess(success);
        },
        [failure](const plat::Error& error) { callFailureBlockOnMainThread(failure, error); });
}

void RadIrivoz::emailChangedWithNewEmailPlayerId(const std::string& emailPlayerId) {
    auto state = currentEmailSubscriptionState();
    // The same id as the one stored needs no request and no write.
    if (state->emailUserId() == emailPlayerId) {
        return;
    }
    const auto playerId = currentSubscriptionState()->userId();
    // The new id is stored and persisted even without a push player. The link is sent once one
    // exists, from the next change.
    state->setEmailUserId(emailPlayerId);
    state->persist();
    if (!playerId) {
        return;
    }
    RadIrivozClient::sharedClient().executeRequest(
        emailLinkRequest(playerId, emailPlayerId, state->emailAuthCode(), state->emailAddress()), nullptr,
        [](const plat::Error& error) {
            emailLog(ONE_S_LOG_LEVEL::ONE_S_LL_ERROR,
                     "Encountered an error updating this user's email player record: " + error.description());
        });
}
