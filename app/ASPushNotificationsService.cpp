/*
 * Registers this device's push token with the portal. It joins the configured base URL with the
 * device endpoint and checks that the result parses with both a scheme and a host. It then posts
 * the device type and token as a JSON body with a JSON content-type header. Every outcome, the two
 * early refusals included, is printed with one shared prefix and nothing is returned, so a caller
 * learns nothing from the call itself.
 */
#include "app/ASPushNotificationsService.hpp"

#include "http_client/ZVError.hpp"
#include "http_client/SessionManager.hpp"
#include "app/ASConfigService.hpp"
#include "app/Strings.hpp"
#include "platform/foundation/Console.hpp"
#include "platform/foundation/Json.hpp"

namespace {

constexpr std::string_view kResultPrefix = "registerPushNotificationWithDeviceToken result: ";

void printResult(std::string_view text) {
    // The prefix and the text are joined into one line, so each outcome reads as a single printed
    // message.
    plat::print(std::string(kResultPrefix) + std::string(text));
}

} // namespace

void ASPushNotificationsService::registerPushNotificationWithDeviceToken(
    const std::string& deviceToken) const {
    const auto baseURL = ASConfigService::shared().baseURL();
    if (!baseURL) {
        // Without a base URL the joined text would be a bare path, which no request can go to.
        printResult("no base URL is configured");
        return;
    }
    // Joined as text without normalising, as the portal's address scheme expects.
    const std::string address = baseURL->absoluteString() + std::string(Strings::Endpoint::device);
    const auto url = plat::URL::parse(address);
    // A parse that succeeds but has no scheme or host, as a bare path would, is refused too,
    // because the request needs an absolute address.
    if (!url || !url->scheme() || !url->host()) {
        printResult(Zavorida::ZVError::invalidURL(address).description());
        return;
    }

    const Zavorida::HeaderDictionary headers{
        {std::string(Strings::Networking::contentType), std::string(Strings::Networking::applicationJson)}};
    const plat::Dictionary parameters{
        {std::string(Strings::Networking::deviceType), plat::Value(Strings::Networking::ios)},
        {std::string(Strings::Networking::deviceToken), plat::Value(deviceToken)}};
    // The body goes as JSON, matching the content type the request carries.
    Zavorida::requestWithDefaultSession(*url, Zavorida::HTTPMethod::post, parameters,
                                        Zavorida::JSONEncoding::emptyWritingOptions(), headers)
        ->addJSONResponseHandler(nullptr, plat::JSONSerialization::ReadingFragmentsAllowed,
                                 [](const Zavorida::DataResponse<plat::Value>& response) {
                                     // Fragments are allowed, so a body that is a bare JSON string
                                     // or number still counts as a value; a response with neither
                                     // value nor error prints nothing.
                                     if (auto value = response.resultValue()) {
                                         printResult(value->description());
                                     } else if (auto error = response.resultError()) {
                                         printResult(error->description());
                                     }
                                 });
}
