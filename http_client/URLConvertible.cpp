/*
 * Turns the stored string, URL or components into one URL, throwing an invalidURL error that
 * carries the original value when parsing or assembly yields none. A request convertible's failure
 * can also be turned into an empty optional instead of a throw.
 */
#include "http_client/URLConvertible.hpp"

#include "http_client/ZVError.hpp"

namespace Zavorida {

plat::URL URLConvertible::makeURL() const {
    std::optional<plat::URL> url;
    if (const auto* text = std::get_if<std::string>(&value_)) {
        url = plat::URL::parse(*text);
    } else if (const auto* given = std::get_if<plat::URL>(&value_)) {
        url = *given;
    } else {
        url = std::get<plat::URLComponents>(value_).url();
    }
    // Only a string that fails to parse or components that form no URL leave this empty; a given
    // URL always fills it.
    if (!url) {
        throw ZVError::invalidURL(*this);
    }
    return std::move(*url);
}

std::string URLConvertible::description() const {
    if (const auto* text = std::get_if<std::string>(&value_)) {
        return *text;
    }
    if (const auto* url = std::get_if<plat::URL>(&value_)) {
        return url->description();
    }
    return std::get<plat::URLComponents>(value_).string();
}

URLRequestConvertible::URLRequestConvertible(plat::URLRequest request) : request_(std::move(request)) {}

std::optional<plat::URLRequest> URLRequestConvertible::optionalURLRequest() const {
    try {
        return makeURLRequest();
    } catch (...) {
        // Only error values are dropped; a raised platform exception keeps unwinding.
        AnyError::current();
        return std::nullopt;
    }
}

} // namespace Zavorida
