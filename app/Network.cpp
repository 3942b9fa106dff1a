/*
 * Passes the web view's portal session to the push-registration endpoint. fetchWebViewCookies
 * reads every web-view cookie asynchronously and keeps those whose domain contains the given text.
 * handleWebViewCookies looks for the session cookie by name and calls registerPlayerId. That call
 * copies the cookies into the default session's storage for the register address, then posts the
 * push subscription's user id as "player-id". Only errors are printed.
 */
#include "app/Network.hpp"

#include "push/RadIrivoz.hpp"
#include "http_client/SessionManager.hpp"
#include "app/Strings.hpp"
#include "platform/foundation/Console.hpp"
#include "platform/foundation/Json.hpp"
#include "platform/foundation/ProcessInfo.hpp"
#include "platform/webkit/WKWebsiteDataStore.hpp"

#include <string>

void fetchWebViewCookies(const std::optional<std::string>& domain,
                         std::function<void(const std::vector<plat::HTTPCookie>&)> completion) {
    // The web view's cookie store exists from OS 11 on.
    if (plat::ProcessInfo::processInfo().operatingSystemVersion().majorVersion < 11) {
        return;
    }
    plat::WKWebsiteDataStore::defaultDataStore()->httpCookieStore().getAllCookies(
        [domain, completion = std::move(completion)](std::vector<plat::HTTPCookie> cookies) {
            std::vector<plat::HTTPCookie> kept;
            for (auto& cookie : cookies) {
                // A null domain keeps every cookie; otherwise this is a substring test, so
                // "portal.test" keeps cookies for both ".portal.test" and "sub.portal.test".
                if (!domain || cookie.domain().find(*domain) != std::string::npos) {
                    kept.push_back(std::move(cookie));
                }
            }
            if (completion) {
                completion(kept);
            }
        });
}

void handleWebViewCookies(const std::vector<plat::HTTPCookie>& cookies) {
    for (const auto& cookie : cookies) {
        // Each cookie with this name starts its own registration, and each registration passes the
        // whole list, so two such cookies post twice.
        if (cookie.name() == Strings::DictionaryKey::phpSessionId) {
            Network::registerPlayerId(cookies);
        }
    }
}

void Network::registerPlayerId(const std::vector<plat::HTTPCookie>& cookies) {
    // Without a permission state, a subscription status or a user id there is nothing to register,
    // and no request is made.
    auto state = RadIrivoz::getPermissionSubscriptionState();
    if (!state || !state->subscriptionStatus()) {
        return;
    }
    auto userId = state->subscriptionStatus()->userId();
    if (!userId) {
        return;
    }
    plat::Dictionary parameters{{"player-id", plat::Value(*userId)}};
    auto url = plat::URL::parse(Strings::Endpoint::register_);
    if (!url) {
        return;
    }
    // Cookies go into the default session's storage before the post, so they travel with it; a
    // session without storage sends none.
    const auto& storage = Zavorida::SessionManager::shared().session()->configuration().httpCookieStorage;
    if (storage) {
        storage->setCookies(cookies, url, std::nullopt);
    }
    Zavorida::requestWithDefaultSession(*url, Zavorida::HTTPMethod::post, parameters,
                                        Zavorida::JSONEncoding::emptyWritingOptions())
        ->addJSONResponseHandler(nullptr, plat::JSONSerialization::ReadingFragmentsAllowed,
                                 [](const Zavorida::DataResponse<plat::Value>& response) {
                                     // A successful response is ignored; only an error is printed.
                                     if (auto error = response.resultError()) {
                                         plat::print(error->description());
                                     }
                                 });
}
