/*
 * Implements the session's hooks into security, cookies and proxy settings as free functions over
 * the configuration and the request. makeServerTrust builds a trust from the DER chain a hop
 * presents, and evaluateServerTrust gives the default verdict on it. cookieHeader and storeCookies
 * share one gate, cookiesApply, for reading and writing the configuration's cookie storage.
 * headerFieldsOf and proxyFor turn loosely typed Dictionary settings into checked values, dropping
 * whatever fails a check rather than failing the call.
 */
#include "platform/net/URLSessionSupport.hpp"

#include "platform/foundation/String.hpp"
#include "platform/net/HTTPCookieStorage.hpp"
#include "platform/security/SecCertificate.hpp"
#include "platform/security/SecPolicy.hpp"
#include "platform/security/SecTrust.hpp"

namespace plat::session_support {

std::shared_ptr<SecTrust> makeServerTrust(const ServerTrustQuery& query) {
    std::vector<std::shared_ptr<SecCertificate>> chain;
    // One unparsable certificate voids the whole chain, so a partly valid chain yields no trust
    // rather than a shorter one.
    for (const auto& der : query.chain) {
        auto cert = SecCertificate::createWithData(der);
        if (!cert)
            return nullptr;
        chain.push_back(std::move(cert));
    }
    // The SSL policy carries query.host, which is how the evaluation checks the host name; a
    // non-success status from create also yields no trust.
    auto created = SecTrust::create(std::move(chain), {SecPolicy::ssl(true, query.host)});
    return created.status == errSecSuccess ? created.trust : nullptr;
}

bool evaluateServerTrust(const std::shared_ptr<SecTrust>& trust) {
    if (!trust)
        return false;
    // A null trust is refused outright; otherwise only unspecified and proceed pass, and any other
    // result or a failing status counts as distrust.
    const auto evaluation = trust->evaluate();
    return evaluation.status == errSecSuccess && (evaluation.result == SecTrustResultType::unspecified ||
                                                  evaluation.result == SecTrustResultType::proceed);
}

namespace {

bool cookiesApply(const URLSessionConfiguration& configuration, const URLRequest& request) {
    // All four must hold: a storage, cookies enabled on both the configuration and the request,
    // and a URL. The URL check is what makes the *request.url() dereferences in both callers
    // valid.
    return configuration.httpCookieStorage && configuration.httpShouldSetCookies &&
           request.httpShouldHandleCookies() && request.url();
}

} // namespace

HTTPHeaderFields headerFieldsOf(const Dictionary& additionalHeaders) {
    HTTPHeaderFields fields;
    fields.reserve(additionalHeaders.size());
    for (const auto& [name, value] : additionalHeaders) {
        const std::string* given = value.ifString();
        // A value that is not a string takes its text form from stringValue.
        const std::string text = given ? *given : value.stringValue();
        // Empty names and unsafe names or values are skipped one by one, so one bad entry does not
        // drop the others.
        if (!name.empty() && URLRequest::isSafeHeaderText(name) && URLRequest::isSafeHeaderText(text)) {
            fields.set(name, text);
        }
    }
    return fields;
}

std::optional<std::string> cookieHeader(const URLSessionConfiguration& configuration,
                                        const URLRequest& request) {
    if (!cookiesApply(configuration, request))
        return std::nullopt;
    const auto cookies = configuration.httpCookieStorage->cookies(*request.url());
    if (cookies.empty())
        return std::nullopt;
    // Yields the single Cookie field built from every matching cookie.
    return HTTPCookie::requestHeaderFieldsWithCookies(cookies).value("Cookie");
}

void storeCookies(const URLSessionConfiguration& configuration, const URLRequest& request,
                  const WireHeaders& headers) {
    // The never policy returns before any Set-Cookie line is parsed.
    if (!cookiesApply(configuration, request) ||
        configuration.httpCookieAcceptPolicy == HTTPCookieAcceptPolicy::never)
        return;
    const URL& url = *request.url();
    std::vector<HTTPCookie> cookies;
    // Each Set-Cookie line on its own: joined with ", " they would be split again at the commas of dates.
    for (const auto& [name, value] : headers) {
        if (!HTTPHeaderFields::namesEqual(name, "Set-Cookie"))
            continue;
        for (auto& c :
             HTTPCookie::cookiesWithResponseHeaderFields(HTTPHeaderFields{{"Set-Cookie", value}}, url))
            cookies.push_back(std::move(c));
    }
    if (cookies.empty())
        return;
    std::optional<URL> mainDocument;
    // Only this policy passes the main document URL to setCookies; every other policy passes none.
    if (configuration.httpCookieAcceptPolicy == HTTPCookieAcceptPolicy::onlyFromMainDocumentDomain)
        mainDocument = request.mainDocumentURL();
    configuration.httpCookieStorage->setCookies(cookies, url, mainDocument);
}

std::optional<ProxyEndpoint> proxyFor(const URLSessionConfiguration& configuration, const URL& url) {
    const Dictionary& proxies = configuration.connectionProxyDictionary;
    if (proxies.empty())
        return std::nullopt;
    // The scheme is compared lowercased, so an HTTPS URL uses the HTTPS keys; any scheme other
    // than http and https gets no proxy.
    const std::string scheme = String::lowercasedASCII(url.scheme().value_or(""));
    const bool secure = scheme == "https";
    if (!secure && scheme != "http")
        return std::nullopt;
    const Value* enabled = proxies.find(secure ? "HTTPSEnable" : "HTTPEnable");
    const Value* host = proxies.find(secure ? "HTTPSProxy" : "HTTPProxy");
    // A missing or false enable flag, or a missing or non-string host, means no proxy.
    if (!enabled || !enabled->boolValue() || !host || !host->isString())
        return std::nullopt;
    ProxyEndpoint proxy;
    proxy.host = host->stringValue();
    // This default applies only when the port key is absent: an https URL whose configuration has
    // no HTTPSPort goes to 443.
    proxy.port = secure ? 443 : 80;
    // The host goes into a URL for the transport: anything that could change that URL's meaning is refused.
    if (proxy.host.empty() || proxy.host.find_first_of("/?#@ \t\r\n[]") != std::string::npos)
        return std::nullopt;
    if (const Value* port = proxies.find(secure ? "HTTPSPort" : "HTTPPort")) {
        const int64_t p = port->integerValue();
        // A port that is present but out of range, such as 0 or 70000, drops the proxy altogether
        // instead of falling back to the default.
        if (p < 1 || p > 65535)
            return std::nullopt;
        proxy.port = static_cast<int>(p);
    }
    return proxy;
}

std::shared_ptr<HTTPCookieStorage> sharedCookieStorage() {
    return HTTPCookieStorage::sharedPointer();
}

// A fresh storage on each call, shared with neither the process-wide storage nor the storage from
// any other call.
std::shared_ptr<HTTPCookieStorage> makePrivateCookieStorage() {
    return std::make_shared<HTTPCookieStorage>();
}

} // namespace plat::session_support
