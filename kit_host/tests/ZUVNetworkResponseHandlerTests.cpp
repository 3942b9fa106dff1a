// Response classification and the client's request headers: the status and URL-error tables, the media
// type match, the error values, "Retry-After" reading (also of hostile text), and the default request.

#include "kit_host/ZUVNetworkOperation.hpp"
#include "kit_host/ZUVNetworkResponseHandler.hpp"

#include "deployment/Deployment.hpp"
#include "platform/foundation/Locale.hpp"
#include "platform/foundation/Random.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using H = ZUVNetworkResponseHandler;

// Builds a response for one fixed URL with the given status and headers; the URL literal is
// dereferenced after parsing, so it has to stay parseable.
plat::HTTPURLResponse responseWith(int status, plat::HTTPHeaderFields headers = {}) {
    return plat::HTTPURLResponse(*plat::URL::parse("https://api.example.test/x"), status, "HTTP/1.1", std::move(headers));
}

// Turns a brace list of name/value pairs into header fields by calling set for each pair, in list
// order.
plat::HTTPHeaderFields fields(std::initializer_list<std::pair<const char*, const char*>> list) {
    plat::HTTPHeaderFields f;
    for (const auto& [k, v] : list)
        f.set(k, v);
    return f;
}

// Holds the two arguments the completion of handleCompletedResponse receives: whether to retry,
// and the error handed on, which is absent when the response is accepted.
struct Classified {
    bool retry = false;
    std::optional<plat::Error> error;
};

// The default request sets neither Accept nor Accept-Charset. Per the first content-type case, a
// response without Content-Type then matches, so only the status and the transport error decide
// the outcome.
Classified classify(const plat::HTTPURLResponse* response, const std::optional<plat::Error>& transport = std::nullopt,
                    const plat::URLRequest& request = plat::URLRequest(plat::URL::parse("https://api.example.test/x"))) {
    Classified out;
    int calls = 0;
    // The completion captures locals by reference, so it must run before classify returns. If it
    // ran later or twice, calls would not be 1 and the check below would fail.
    H::handleCompletedResponse(response, request, transport, [&](bool retry, const std::optional<plat::Error>& e) {
        ++calls;
        out.retry = retry;
        out.error = e;
    });
    EXPECT_EQ(calls, 1);
    return out;
}

// For each case, clientResponseType must return the type and pass the same type and status to its
// callback, and the full handler must agree on retry and error code. With no response, the status
// reported is 0 and the case classifies like 203 and 302: type 1, no retry, code -4.
TEST(ZUVNetworkResponseHandler, StatusTable) {
    struct Case {
        std::optional<int> status; // none: no response at all
        int type;
        bool retry;
        std::optional<int64_t> code;
    };
    // Read a row as {status, type, retry, code}. For example, 408 and 500 to 599 give type 3 and a
    // retry with code -1, 420 and 429 give type 4 and also retry, and 400 and 431 give type 2 with
    // code -5 and no retry.
    const Case cases[] = {
        {200, 0, false, std::nullopt}, {201, 0, false, std::nullopt}, {202, 0, false, std::nullopt},
        {203, 1, false, -4},           {204, 0, false, std::nullopt}, {304, 0, false, std::nullopt},
        {400, 2, false, -5},           {408, 3, true, -1},            {420, 4, true, -1},
        {429, 4, true, -1},            {431, 2, false, -5},           {500, 3, true, -1},
        {599, 3, true, -1},            {302, 1, false, -4},           {std::nullopt, 1, false, -4},
    };
    for (const auto& c : cases) {
        std::optional<plat::HTTPURLResponse> response;
        if (c.status)
            response.emplace(responseWith(*c.status));
        // A null pointer stands for "no response at all"; the optional keeps the response alive
        // for as long as r points into it.
        const plat::HTTPURLResponse* r = response ? &*response : nullptr;
        int typeSeen = -1, statusSeen = -1;
        // The comma operator lets one lambda statement record both callback arguments.
        EXPECT_EQ(H::clientResponseType(r, [&](int t, int s) { typeSeen = t, statusSeen = s; }), c.type);
        EXPECT_EQ(typeSeen, c.type);
        EXPECT_EQ(statusSeen, c.status.value_or(0));
        auto got = classify(r);
        EXPECT_EQ(got.retry, c.retry) << c.status.value_or(0);
        // An error's code is wrapped in an optional, so "no error" compares equal to a row whose
        // expected code is nullopt.
        EXPECT_EQ(got.error ? std::optional(got.error->code) : std::nullopt, c.code) << c.status.value_or(0);
        if (got.error) {
            // Every error built from a response uses the same domain, whatever its code.
            EXPECT_EQ(got.error->domain, "ZUVNetworkError");
        }
    }
}

// The retry decision depends on the domain as well as the code: -1001 is retried under
// NSURLErrorDomain but not under NSPOSIXErrorDomain. The table holds more codes without a retry
// than with one.
TEST(ZUVNetworkResponseHandler, URLErrorTable) {
    struct Case {
        const char* domain;
        int64_t code;
        bool retry;
    };
    const Case cases[] = {
        {plat::NSURLErrorDomain, -1202, false}, {plat::NSURLErrorDomain, -1001, true},
        {plat::NSURLErrorDomain, -999, true},   {plat::NSURLErrorDomain, -1102, true},
        {plat::NSURLErrorDomain, -1103, false}, {plat::NSURLErrorDomain, -1000, false},
        {plat::NSURLErrorDomain, -1200, false}, {plat::NSURLErrorDomain, -1206, false},
        {plat::NSURLErrorDomain, -1005, true},  {plat::NSPOSIXErrorDomain, -1001, false},
    };
    // Each transport error comes with a 200 response, so the handler must still report the
    // transport error rather than treat the response as a success.
    const auto ok = responseWith(200);
    for (const auto& c : cases) {
        const plat::Error e(c.domain, c.code);
        EXPECT_EQ(H::retryableURLError(e), c.retry) << c.domain << " " << c.code;
        auto got = classify(&ok, e);
        EXPECT_EQ(got.retry, c.retry);
        ASSERT_TRUE(got.error);
        // is() checks domain and code together, so a rewrapped error with the same code would not
        // pass.
        EXPECT_TRUE(got.error->is(c.domain, c.code)) << "the transport error itself is handed on";
    }
}

// Rows read {Accept, Accept-Charset, Content-Type, matches}. Type and charset compare without
// regard to case, the charset may be quoted, extra parameters are allowed, and a response charset
// that is absent passes. Without Accept-Charset, any charset passes. When Accept is set, a
// different charset, a different or longer type, an unparseable value or no Content-Type at all
// fails.
TEST(ZUVNetworkResponseHandler, ContentTypeTable) {
    struct Case {
        std::optional<const char*> accept;
        std::optional<const char*> acceptCharset;
        std::optional<const char*> contentType;
        bool matches;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, std::nullopt, true},
        {"application/json", "utf-8", "application/json; charset=utf-8", true},
        {"application/json", "utf-8", "application/json;charset=utf-8", true},
        {"application/json", "utf-8", "Application/JSON; Charset=\"UTF-8\"", true},
        {"application/json", "utf-8", "application/json; version=2; charset=utf-8", true},
        {"application/json", "utf-8", "application/json", true},
        {"application/json", std::nullopt, "application/json; charset=latin1", true},
        {"application/json", "utf-8", "application/json; charset=latin1", false},
        {"application/json", "utf-8", "text/html; charset=utf-8", false},
        {"application/json", "utf-8", "application/jsonx", false},
        {"application/json", "utf-8", std::nullopt, false},
        {"application/json", "utf-8", "garbage", false},
    };
    for (const auto& c : cases) {
        plat::URLRequest request(plat::URL::parse("https://api.example.test/x"));
        if (c.accept)
            request.setValue(*c.accept, "Accept");
        if (c.acceptCharset)
            request.setValue(*c.acceptCharset, "Accept-Charset");
        plat::HTTPHeaderFields f;
        if (c.contentType)
            f.set("Content-Type", *c.contentType);
        const auto response = responseWith(200, f);
        EXPECT_EQ(H::contentTypeForResponse(&response, request), c.matches) << c.contentType.value_or("(none)");
        auto got = classify(&response, std::nullopt, request);
        // A mismatch is never retried; when there is one, it surfaces as code -4 with type 1, the
        // same values the 203 and 302 rows produce.
        EXPECT_FALSE(got.retry);
        EXPECT_EQ(got.error.has_value(), !c.matches);
        if (got.error) {
            EXPECT_EQ(got.error->code, -4);
            EXPECT_EQ(got.error->userInfoValue("type")->integerValue(), 1) << "a mismatch reads as a failure";
        }
    }
}

TEST(ZUVNetworkResponseHandler, ErrorUserInfoAndCancelReason) {
    // A 404 becomes code -5 with type 2, like the 400 row, and carries exactly four userInfo
    // entries: the type, the status, and the two response headers.
    const auto withIds = responseWith(404, fields({{"X-Request-Id", "req-1"}, {"Content-Type", "text/plain"}}));
    auto e = classify(&withIds).error;
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code, -5);
    EXPECT_EQ(e->userInfo.size(), 4u);
    EXPECT_EQ(e->userInfoValue("type")->integerValue(), 2);
    EXPECT_EQ(e->userInfoValue("status_code")->integerValue(), 404);
    EXPECT_EQ(e->userInfoValue("request_id")->stringValue(), "req-1");
    EXPECT_EQ(e->userInfoValue("content_type")->stringValue(), "text/plain");

    const auto bare = responseWith(500);
    auto b = classify(&bare).error;
    // A missing header still gives its key, holding an empty string, rather than leaving the entry
    // out.
    EXPECT_EQ(b->userInfoValue("request_id")->stringValue(), "");
    EXPECT_EQ(b->userInfoValue("content_type")->stringValue(), "");
    EXPECT_FALSE(H::headerForResponse(nullptr, "X-Request-Id"));

    // A cancel reason is read only from an error with NSURLErrorDomain and code -999 that carries
    // kBackgroundTaskCancelledReasonKey. Without the key, or with the key on code -1001, the
    // result is -1.
    plat::Error cancelled(plat::NSURLErrorDomain, -999,
                          plat::Dictionary{{H::kBackgroundTaskCancelledReasonKey, plat::Value(int64_t{2})}});
    EXPECT_EQ(H::cancelReasonFromURLError(cancelled), 2);
    EXPECT_EQ(H::cancelReasonFromURLError(plat::Error(plat::NSURLErrorDomain, -999)), -1);
    EXPECT_EQ(H::cancelReasonFromURLError(plat::Error(plat::NSURLErrorDomain, -1001, cancelled.userInfo)), -1);
}

// Absent, empty, negative, non-numeric, infinite, NaN and overflowing ("1e999") values, and dates,
// all give 2. A leading number followed by other text is taken: "12abc" gives 12 and "0x10" gives
// 0. "-3" gives 2 rather than 0, so a negative is refused rather than clamped.
TEST(ZUVNetworkResponseHandler, RetryAfterReadsAsTwoUnlessAUsableNumber) {
    struct Case {
        std::optional<const char*> value;
        double seconds;
    };
    const Case cases[] = {
        {std::nullopt, 2}, {"5", 5},       {" 7.5 ", 7.5}, {"0", 0},      {"-3", 2},   {"abc", 2},
        {"inf", 2},        {"nan", 2},     {"1e999", 2},   {"0x10", 0},   {"12abc", 12}, {"", 2},
        {"Wed, 21 Oct 2015 07:28:00 GMT", 2}, {"1e3", 1000}, {".", 2},
        // A server's delay is capped at a day.
        {"86400", 86400}, {"86401", 86400}, {"10000000000", 86400}, {"1e300", 86400},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(H::parseRetryAfter(c.value ? std::optional<std::string_view>(*c.value) : std::nullopt), c.seconds)
            << c.value.value_or("(absent)");
    }
    // retryValueForResponse reads the Retry-After header through the same parser; with no response
    // it falls back to 2.
    const auto response = responseWith(503, fields({{"Retry-After", "5"}}));
    EXPECT_EQ(H::retryValueForResponse(&response), 5);
    EXPECT_EQ(H::retryValueForResponse(nullptr), 2);
}

TEST(ZUVNetworkResponseHandler, HeaderParsersSurviveRandomText) {
    // The fixed seed makes the 3000 strings the same on every run. The alphabet mixes media-type
    // punctuation, number characters and two bytes outside printable ASCII.
    plat::Random::seed(20261211);
    const std::string alphabet = "abcjson/;=\" \t\\,.-+eE0123456789xX\x01\xff";
    for (int i = 0; i < 3000; ++i) {
        std::string text;
        const uint32_t length = plat::Random::uniform(40);
        for (uint32_t k = 0; k < length; ++k)
            text += alphabet[plat::Random::uniform(static_cast<uint32_t>(alphabet.size()))];
        const double v = H::parseRetryAfter(text);
        // Whatever the text, the delay stays finite and within 0 to kMaximumRetryValue, so a retry
        // timer can always be set from it.
        EXPECT_TRUE(std::isfinite(v) && v >= 0 && v <= H::kMaximumRetryValue) << text;
        // A successful parse must yield a type; the charset lookup and the content-type check
        // below only have to return.
        if (auto media = ZUVMediaType::parse(text)) {
            EXPECT_FALSE(media->type.empty());
            (void)media->parameter("charset");
        }
        plat::URLRequest request(plat::URL::parse("https://api.example.test/x"));
        request.setValue(text, "Accept");
        plat::HTTPHeaderFields f;
        f.set("Content-Type", text);
        const auto response = responseWith(200, f);
        (void)H::contentTypeForResponse(&response, request);
    }
}

// A null API key gives no operation. With a key, the request gets a 10-second timeout, ignores
// cached data, and carries exactly nine headers. Comparing a vector of pairs checks their order as
// well as their values.
TEST(ZUVNetworkOperation, TheDefaultRequestHasTheNineHeadersInOrder) {
    // The locale is set before the request is built, since both language headers take the current
    // identifier as it stands.
    plat::sim::LocaleSettings::setCurrentIdentifier("de_DE");
    EXPECT_FALSE(ZUVNetworkOperation::initWithAPIKey(std::nullopt));
    auto op = ZUVNetworkOperation::initWithAPIKey("key-1");
    ASSERT_TRUE(op);
    const auto request = op->mutableRequestWithDefaultHTTPHeaderFieldsAndTimeoutForURL(*plat::URL::parse("https://api.example.test/s"));
    EXPECT_EQ(request.timeoutInterval(), 10);
    EXPECT_EQ(request.cachePolicy(), plat::URLRequestCachePolicy::reloadIgnoringLocalCacheData);
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& [name, value] : request.allHTTPHeaderFields())
        got.emplace_back(name, value);
    const std::vector<std::pair<std::string, std::string>> expected{
        {"User-Agent", "ro.darazo.rev.ara/1.8.0 (71)"},
        {"Accept-Charset", "utf-8"},
        {"Accept-Language", "de_DE"},
        {"Content-Language", "de_DE"},
        {"X-Vuzidorazav-Developer-Token", std::string(deployment::kKitDeveloperToken)},
        {"X-Vuzidorazav-API-Client-Id", "ro.darazo.rev.ara"},
        {"X-Vuzidorazav-API-Client-Display-Version", "1.8.0"},
        {"X-Vuzidorazav-API-Client-Build-Version", "71"},
        {"X-Vuzidorazav-API-Key", "key-1"},
    };
    EXPECT_EQ(got, expected);
    // The token is checked for length only, so its value is never written into the test.
    EXPECT_EQ(deployment::kKitDeveloperToken.size(), 40u);
    // The two-argument variant takes the timeout from its caller instead of using 10.
    EXPECT_EQ(op->mutableRequestWithDefaultHTTPHeadersForURL(*plat::URL::parse("https://a.example.test"), 3).timeoutInterval(), 3);
}

} // namespace
