/*
 * Maps each HTTPMethod case to its wire token by index into kTokens, so the token order must match
 * the Case enum's order.
 */
#include "http_client/HTTPMethod.hpp"

#include <array>

namespace Zavorida {

namespace {
constexpr std::array<std::string_view, 9> kTokens = {"OPTIONS", "GET",    "HEAD",  "POST",   "PUT",
                                                     "PATCH",   "DELETE", "TRACE", "CONNECT"};
}

std::optional<HTTPMethod> HTTPMethod::fromRawValue(std::string_view token) {
    for (std::size_t i = 0; i < kTokens.size(); ++i) {
        // A linear scan with exact comparison; the index becomes the case.
        if (kTokens[i] == token) {
            return HTTPMethod(static_cast<Case>(i));
        }
    }
    return std::nullopt;
}

std::string HTTPMethod::rawValue() const {
    return std::string(kTokens[static_cast<std::size_t>(case_)]);
}

} // namespace Zavorida
