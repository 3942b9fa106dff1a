// Purchases sent to the push player and, when there is one, to the e-mail player.

#include "push/RadIrivoz.hpp"

#include "push/RadIrivozRequests.hpp"
#include "push/RadIrivozState.hpp"

// Nothing is sent without a user id. The push request always goes; the e-mail request is added
// only when the e-mail state has an e-mail user id. Both run together under the keys "push" and
// "email", with no success or failure handler.
void RadIrivoz::sendPurchases(const plat::Array& purchases) {
    if (shouldLogMissingPrivacyConsentErrorWithMethodName(std::nullopt)) {
        return;
    }
    const std::optional<std::string> userId = currentSubscriptionState()->userId();
    if (!userId) {
        return;
    }
    std::map<std::string, RadIrivozRequestPtr> requests;
    requests["push"] = RIRequestSendPurchases::withUserId(userId, app_id(), purchases);
    auto email = currentEmailSubscriptionState();
    if (auto emailUserId = email->emailUserId()) {
        requests["email"] =
            RIRequestSendPurchases::withUserId(emailUserId, email->emailAuthCode(), app_id(), purchases);
    }
    RadIrivozClient::sharedClient().executeSimultaneousRequests(requests, nullptr, nullptr);
}
