/*
 * Turns a request object's method code, path and optional parameter dictionary into a URL request
 * under the service's REST root. POST and PUT carry the parameters as a pretty-printed JSON body,
 * GET and DELETE carry them as a percent-encoded query string, and the other methods carry none.
 */
#include "push/RadIrivozRequest.hpp"

#include "push/RadIrivoz.hpp"
#include "deployment/Deployment.hpp"
#include "platform/foundation/Json.hpp"
#include "platform/net/PercentCoding.hpp"

#include <array>

namespace {

// Ordered to match the HTTPMethod constants, so a code indexes its own name.
constexpr std::array<std::string_view, 8> kMethodNames{"GET",     "POST",    "HEAD",    "PUT",
                                                       "DELETE",  "OPTIONS", "CONNECT", "TRACE"};

} // namespace

// Negative codes are rejected before the cast, which would otherwise wrap to a huge index.
// Example: 3 gives "PUT", while 8 or -1 gives an empty name.
std::string_view radIrivozMethodName(int32_t method) {
    if (method < 0 || static_cast<size_t>(method) >= kMethodNames.size()) {
        return {};
    }
    return kMethodNames[static_cast<size_t>(method)];
}

plat::URLRequest RadIrivozRequest::urlRequest() const {
    std::string text(deployment::kPushRestRoot);
    text += "api/v1/";
    text += path_;
    plat::URLRequest request(plat::URL::parse(text));
    request.setValue("application/json", "Content-Type");
    request.setValue("application/json", "Accept");
    request.setHTTPMethod(std::string(radIrivozMethodName(method_)));
    // HEAD, OPTIONS, CONNECT and TRACE get neither a body nor a query, whatever the parameters
    // hold.
    if (method_ == HTTPMethodPOST || method_ == HTTPMethodPUT) {
        attachBodyToRequest(request, parameters_);
    } else if (method_ == HTTPMethodGET || method_ == HTTPMethodDELETE) {
        attachQueryParametersToRequest(request, parameters_);
    }
    return request;
}

bool RadIrivozRequest::missingAppId() const {
    if (!parameters_) {
        return true;
    }
    const plat::Value* appId = parameters_->find("app_id");
    return !appId || !appId->isString() || appId->asString().empty();
}

void RadIrivozRequest::attachBodyToRequest(plat::URLRequest& request,
                                           const std::optional<plat::Dictionary>& parameters) const {
    if (!parameters) {
        return;
    }
    const plat::Value value(*parameters);
    // An invalid dictionary is logged with its description, and the request goes out without a
    // body. A failed serialization also leaves the request without a body, but logs nothing.
    if (!plat::JSONSerialization::isValidJSONObject(value)) {
        RadIrivoz::radirivoz_Log(ONE_S_LOG_LEVEL::ONE_S_LL_WARN,
                                 "RadIrivoz Attempted to make a request with an invalid JSON body: " +
                                     value.description());
        return;
    }
    auto body = plat::JSONSerialization::data(value, plat::JSONSerialization::WritingPrettyPrinted);
    if (body.ok()) {
        request.setHTTPBody(std::move(*body));
    }
}

void RadIrivozRequest::attachQueryParametersToRequest(plat::URLRequest& request,
                                                      const std::optional<plat::Dictionary>& parameters) const {
    if (!parameters || !request.url()) {
        return;
    }
    // An empty query leaves the text as it was; the URL is re-parsed either way.
    std::string text = request.url()->absoluteString();
    const std::string query = queryStringForParameters(*parameters);
    if (!query.empty()) {
        text += "?";
        text += query;
    }
    request.setURL(plat::URL::parse(text));
}

std::string RadIrivozRequest::queryStringForParameters(const plat::Dictionary& parameters) {
    std::string query;
    // Example: {"app_id": "a&b"} gives "app_id=a%26b". A value that is not a string is sent as its
    // description.
    for (const auto& [key, value] : parameters) {
        if (!query.empty()) {
            query += '&';
        }
        query += plat::net::percentEncode(key, plat::net::CharacterSet::unreserved);
        query += '=';
        query += plat::net::percentEncode(value.isString() ? value.asString() : value.description(),
                                          plat::net::CharacterSet::unreserved);
    }
    return query;
}

std::string RadIrivozRequest::pathSegment(std::string_view identifier) {
    if (identifier.empty()) {
        // The mark is never reset, so one empty segment flags the request even if its other
        // segments are filled.
        emptyPathIdentifier_ = true;
    }
    return plat::net::percentEncode(identifier, plat::net::CharacterSet::unreserved);
}
