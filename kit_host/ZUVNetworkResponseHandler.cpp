/*
 * Turns a finished request into a retry decision and an error. handleCompletedResponse takes a
 * transport error first; otherwise it sorts the status with clientResponseType and, for a success,
 * checks the response's Content-Type against the request's Accept and Accept-Charset through
 * ZUVMediaType. Retry-After is read as a plain decimal number for the client's back-off. Every
 * error built here is in the ZUVNetworkError domain and carries the response's status, request id
 * and content type. All members are static and keep no state.
 */
#include "kit_host/ZUVNetworkResponseHandler.hpp"

#include "platform/foundation/String.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>

namespace {

// Letters, digits and the listed punctuation; space, '/', '=', quotes and ';' are not token
// characters, so a name holding one of them fails.
bool isTokenChar(unsigned char c) {
    return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool isToken(std::string_view s) {
    // An empty string is not a token, so "/json" or "text/" fails to parse.
    return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return isTokenChar(c); });
}

// Splits on ';' outside quoted strings.
std::vector<std::string_view> splitParameters(std::string_view s) {
    std::vector<std::string_view> out;
    bool quoted = false;
    std::size_t start = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Inside quotes a backslash skips the next character, so an escaped quote does not end the
        // quoted string and a ';' after it still counts as quoted.
        if (quoted && s[i] == '\\') {
            ++i;
        } else if (s[i] == '"') {
            quoted = !quoted;
        } else if (s[i] == ';' && !quoted) {
            out.push_back(s.substr(start, i - start));
            start = i + 1;
        }
    }
    // The last piece is always added, so even empty text yields one element and parse can read
    // pieces[0]; for example, text/html; charset="a;b" splits into "text/html" and "
    // charset="a;b"".
    out.push_back(s.substr(start));
    return out;
}

std::string unquote(std::string_view v) {
    // Values not wrapped in quotes, including a lone quote character, come back as written.
    if (v.size() < 2 || v.front() != '"' || v.back() != '"')
        return std::string(v);
    std::string out;
    for (std::size_t i = 1; i + 1 < v.size(); ++i) {
        // A backslash escapes the next character unless that character is the closing quote:
        // "a\"b", quotes included, becomes a"b.
        if (v[i] == '\\' && i + 2 < v.size())
            ++i;
        out += v[i];
    }
    return out;
}

// The codes of the URL-loading domain that are final: bad or unsupported requests, authentication,
// certificates, files and bodies that a retry cannot change.
constexpr int64_t kNotRetriedURLErrors[] = {-1022, -1013, -1012, -1010, -1007, -1002, -1000, -995,
                                            -1200, -1201, -1202, -1203, -1204, -1205, -1206, -1100, -1101, -1103};

} // namespace

std::optional<ZUVMediaType> ZUVMediaType::parse(std::string_view text) {
    auto pieces = splitParameters(text);
    // Whitespace around the essence is dropped, and the first slash splits it, so "a/b/c" leaves
    // subtype "b/c", which is not a token and fails.
    std::string_view essence = plat::String::trimmingSpacesAndTabs(pieces[0]);
    const auto slash = essence.find('/');
    if (slash == std::string_view::npos)
        return std::nullopt;
    const std::string_view type = essence.substr(0, slash);
    const std::string_view subtype = essence.substr(slash + 1);
    if (!isToken(type) || !isToken(subtype))
        return std::nullopt;
    ZUVMediaType out{plat::String::lowercasedASCII(type), plat::String::lowercasedASCII(subtype), {}};
    for (std::size_t i = 1; i < pieces.size(); ++i) {
        std::string_view p = plat::String::trimmingSpacesAndTabs(pieces[i]);
        const auto eq = p.find('=');
        // A parameter without '=' or with a non-token name is skipped, not treated as an error;
        // duplicates are kept in order, and parameter() returns the first.
        if (eq == std::string_view::npos)
            continue;
        const std::string_view name = plat::String::trimmingSpacesAndTabs(p.substr(0, eq));
        if (!isToken(name))
            continue;
        out.parameters.emplace_back(plat::String::lowercasedASCII(name), unquote(plat::String::trimmingSpacesAndTabs(p.substr(eq + 1))));
    }
    return out;
}

std::optional<std::string> ZUVMediaType::parameter(std::string_view name) const {
    const std::string key = plat::String::lowercasedASCII(name);
    for (const auto& [n, v] : parameters)
        if (n == key)
            return v;
    return std::nullopt;
}

void ZUVNetworkResponseHandler::handleCompletedResponse(const plat::HTTPURLResponse* response,
                                                        const plat::URLRequest& originalRequest,
                                                        const std::optional<plat::Error>& error,
                                                        const CompletionBlock& block) {
    // A transport error decides alone, even when a response is present, and is passed on unchanged
    // rather than wrapped in a ZUVNetworkError.
    if (error) {
        block(retryableURLError(*error), error);
        return;
    }
    int status = 0;
    const int type = clientResponseType(response, [&status](int, int s) { status = s; });
    switch (type) {
    case success:
        // A success whose Content-Type does not fit the request becomes type failure with
        // kFailureErrorCode, but it keeps the real status, for example 200.
        if (contentTypeForResponse(response, originalRequest))
            block(false, std::nullopt);
        else
            block(false, errorForResponse(response, failure, status, kFailureErrorCode));
        return;
    case clientError:
        block(false, errorForResponse(response, type, status, kClientErrorCode));
        return;
    // Only these two types set retry to true, with a kRetryErrorCode error describing the
    // response.
    case retry:
    case rateLimitedRetry:
        block(true, errorForResponse(response, type, status, kRetryErrorCode));
        return;
    default:
        block(false, errorForResponse(response, type, status, kFailureErrorCode));
        return;
    }
}

int ZUVNetworkResponseHandler::clientResponseType(const plat::HTTPURLResponse* response,
                                                  const std::function<void(int, int)>& handler) {
    // No response counts as status 0, which falls to the default branch as a failure.
    const int status = response ? response->statusCode() : 0;
    int type = failure;
    switch (status) {
    case 200: case 201: case 202: case 204: case 304:
        type = success;
        break;
    case 400: case 401: case 403: case 404: case 406: case 410: case 411: case 413: case 419: case 422: case 431:
        type = clientError;
        break;
    case 408:
        type = retry;
        break;
    case 420: case 429:
        type = rateLimitedRetry;
        break;
    default:
        // Any other 5xx is retried like 408; every remaining code, including 1xx and redirects
        // such as 302, is a failure.
        type = status >= 500 && status <= 599 ? retry : failure;
    }
    if (handler)
        handler(type, status);
    return type;
}

bool ZUVNetworkResponseHandler::retryableURLError(const plat::Error& error) {
    // Errors from other domains are never retried; a URL-domain code is retried unless it appears
    // in the list above.
    if (error.domain != plat::NSURLErrorDomain)
        return false;
    return std::find(std::begin(kNotRetriedURLErrors), std::end(kNotRetriedURLErrors), error.code) ==
           std::end(kNotRetriedURLErrors);
}

double ZUVNetworkResponseHandler::parseRetryAfter(std::optional<std::string_view> value) {
    if (!value)
        return kDefaultRetryValue;
    // The leading decimal number, as the platform's doubleValue reads it; no hex, no "inf", no "nan".
    std::string_view s = *value;
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())))
        s.remove_prefix(1);
    std::size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-'))
        ++i;
    const std::size_t digitsStart = i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])))
        ++i;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])))
            ++i;
    }
    // No digits at all, as in "", "-", "." or an HTTP-date starting with a weekday, gives the
    // default 2; ".5" passes.
    if (i == digitsStart || (i == digitsStart + 1 && s[digitsStart] == '.'))
        return kDefaultRetryValue;
    // The exponent is taken only when a digit follows, so "5e" or "5e+" reads as 5, while "
    // 1.5e2s" reads as 150.
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        std::size_t j = i + 1;
        if (j < s.size() && (s[j] == '+' || s[j] == '-'))
            ++j;
        if (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) {
            while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j])))
                ++j;
            i = j;
        }
    }
    const std::string number(s.substr(0, i));
    const double v = std::strtod(number.c_str(), nullptr);
    // strtod gives infinity for "1e400"; that, and a negative value such as "-3", give the
    // default, while "100000" is capped to 86400.
    if (!std::isfinite(v) || v < 0)
        return kDefaultRetryValue;
    return std::min(v, kMaximumRetryValue);
}

double ZUVNetworkResponseHandler::retryValueForResponse(const plat::HTTPURLResponse* response) {
    auto header = headerForResponse(response, "Retry-After");
    return header ? parseRetryAfter(*header) : kDefaultRetryValue;
}

std::string ZUVNetworkResponseHandler::requestIdForResponse(const plat::HTTPURLResponse* response) {
    return headerForResponse(response, "X-Request-Id").value_or("");
}

std::optional<std::string> ZUVNetworkResponseHandler::headerForResponse(const plat::HTTPURLResponse* response,
                                                                        std::string_view key) {
    if (!response)
        return std::nullopt;
    return response->value(key);
}

bool ZUVNetworkResponseHandler::contentTypeForResponse(const plat::HTTPURLResponse* response,
                                                       const plat::URLRequest& request) {
    // Without an Accept header any response passes, even one with no Content-Type.
    const auto accept = request.value("Accept");
    if (!accept)
        return true;
    const auto contentType = headerForResponse(response, "Content-Type");
    // When the request has an Accept header, a response with no Content-Type is a mismatch.
    if (!contentType)
        return false;
    const auto got = ZUVMediaType::parse(*contentType);
    const auto wanted = ZUVMediaType::parse(*accept);
    if (!got)
        return false;
    // Parameters other than charset are ignored: Accept "application/json" matches
    // "Application/JSON; charset=utf-8" because both sides are lower-cased.
    if (wanted) {
        if (got->type != wanted->type || got->subtype != wanted->subtype)
            return false;
    } else if (!plat::String::equalsIgnoringASCIICase(got->type + "/" + got->subtype, plat::String::trimmingSpacesAndTabs(*accept))) {
        return false;
    }
    const auto acceptCharset = request.value("Accept-Charset");
    const auto charset = got->parameter("charset");
    // The charset is checked only when the request's Accept-Charset and the response's charset are
    // both present; "UTF-8" matches charset=utf-8.
    if (acceptCharset && charset && !plat::String::equalsIgnoringASCIICase(*charset, plat::String::trimmingSpacesAndTabs(*acceptCharset)))
        return false;
    return true;
}

int64_t ZUVNetworkResponseHandler::cancelReasonFromURLError(const plat::Error& error) {
    // Only the cancelled URL error (-999) carries a reason; any other error, or a reason that is
    // not a number, gives -1.
    if (!error.is(plat::NSURLErrorDomain, -999))
        return -1;
    const plat::Value* reason = error.userInfoValue(kBackgroundTaskCancelledReasonKey);
    return reason && reason->isNumber() ? reason->integerValue() : -1;
}

plat::Error ZUVNetworkResponseHandler::errorForResponse(const plat::HTTPURLResponse* response, int type, int status,
                                                        int64_t code) {
    // Without a response, request_id and content_type are empty strings, while type and
    // status_code are whatever the caller passed.
    plat::Dictionary info{{"type", plat::Value(int64_t{type})},
                          {"status_code", plat::Value(int64_t{status})},
                          {"request_id", plat::Value(requestIdForResponse(response))},
                          {"content_type", plat::Value(headerForResponse(response, "Content-Type").value_or(""))}};
    return errorForCode(code, std::move(info));
}

plat::Error ZUVNetworkResponseHandler::errorForCode(int64_t code, plat::Dictionary userInfo) {
    return plat::Error(kErrorDomain, code, std::move(userInfo));
}
