/*
 * Keeps a cookie jar in memory behind one mutex and mirrors its persistent cookies to a JSON file.
 * The constructor that takes a path calls load. Load fills cookies_ from the file, dropping
 * entries that fail to parse, have expired or name a public-suffix domain. setCookies and
 * deleteCookie change cookies_ under the lock through the *Locked helpers, which expect mutex_ to
 * be held. They call saveLocked only when a cookie that is not session-only was added, replaced or
 * removed. saveLocked rewrites the whole file from the non-session cookies and writes nothing
 * while persistencePath_ is empty, as for the default constructor or after an unreadable file.
 */
#include "platform/net/HTTPCookieStorage.hpp"

#include "platform/dispatch/Clock.hpp"
#include "platform/foundation/AppHome.hpp"
#include "platform/foundation/DamagedFile.hpp"
#include "platform/foundation/FileManager.hpp"
#include "platform/foundation/NeverDestroyed.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace plat {
namespace {

// Label passed to the state-file helpers with each read and each folder creation.
constexpr std::string_view kOwner = "[device] cookies";
// Far more than any jar holds (a cookie is at most some KiB); a file past it was never written by a jar.
constexpr uint64_t kLargestJar = 16 * 1024 * 1024;

// Host-only cookies are never refused here. For a domain cookie, substr(1) drops the domain's
// first character, so ".co.uk" is checked as "co.uk".
bool refusedDomain(const HTTPCookie& cookie) {
    return !cookie.isHostOnly() && cookie_rules::isPublicSuffix(std::string_view(cookie.domain()).substr(1));
}

// Strips the first character of a domain cookie's domain, as refusedDomain does, so it can be
// compared with the main document's site in setCookies.
std::string cookieSite(const HTTPCookie& cookie) {
    const std::string_view domain =
        cookie.isHostOnly() ? std::string_view(cookie.domain()) : std::string_view(cookie.domain()).substr(1);
    return cookie_rules::registrableDomain(domain);
}

// name, domain and expires are required, and a missing or mistyped one throws inside at() or get()
// and is caught below; value, path, the flags and created fall back to defaults. HTTPCookie::make
// may still return none, and that is passed on.
std::optional<HTTPCookie> fromJSON(const nlohmann::json& j) {
    if (!j.is_object()) {
        return std::nullopt;
    }
    try {
        HTTPCookie::Properties p;
        p.name = j.at("name").get<std::string>();
        p.value = j.value("value", "");
        p.domain = j.at("domain").get<std::string>();
        p.path = j.value("path", "/");
        p.expiresDate = j.at("expires").get<double>();
        p.secure = j.value("secure", false);
        p.httpOnly = j.value("httpOnly", false);
        if (j.contains("sameSite")) {
            p.sameSitePolicy = j.at("sameSite").get<std::string>();
        }
        auto cookie = HTTPCookie::make(p);
        if (cookie) {
            // The saved creation time is restored after make, so the creation-time ordering in
            // cookies(url) is the same after a reload.
            cookie->setCreationTime(j.value("created", 0.0));
        }
        return cookie;
    } catch (const nlohmann::json::exception&) {
        // An entry of the wrong shape is dropped; the others still load.
        return std::nullopt;
    }
}

// Dereferences expiresDate without a check; its one caller, saveLocked, passes only cookies that
// are not session-only. sameSite is written only when set, matching the contains() check in
// fromJSON.
nlohmann::json toJSON(const HTTPCookie& c) {
    nlohmann::json j = {{"name", c.name()},           {"value", c.value()},          {"domain", c.domain()},
                        {"path", c.path()},           {"expires", *c.expiresDate()}, {"secure", c.isSecure()},
                        {"httpOnly", c.isHTTPOnly()}, {"created", c.creationTime()}};
    if (c.sameSitePolicy()) {
        j["sameSite"] = *c.sameSitePolicy();
    }
    return j;
}

} // namespace

HTTPCookieStorage& HTTPCookieStorage::shared() {
    return *sharedPointer();
}

// The function-local static is built once on the first call, and NeverDestroyed keeps its
// destructor from running. shared() dereferences this same pointer, so both accessors return one
// jar.
std::shared_ptr<HTTPCookieStorage> HTTPCookieStorage::sharedPointer() {
    static NeverDestroyed<std::shared_ptr<HTTPCookieStorage>> jar(
        std::shared_ptr<HTTPCookieStorage>(new HTTPCookieStorage(AppHome::cookies() + "/shared.cookies")));
    return *jar;
}

HTTPCookieStorage::HTTPCookieStorage() = default;

// Loads synchronously without the lock, since no other thread can hold the object yet.
HTTPCookieStorage::HTTPCookieStorage(std::string persistencePath)
    : persistencePath_(std::move(persistencePath)) {
    load();
}

void HTTPCookieStorage::load() {
    StateFileRead outcome = StateFileRead::missing;
    // The read is capped at kLargestJar, and outcome tells a missing file apart from one that
    // exists but could not be read.
    const auto data = readStateFile(kOwner, *persistencePath_, kLargestJar, "starting empty", &outcome);
    if (outcome == StateFileRead::unreadable) {
        // The cookies are still in the file: this jar keeps what it is given in memory only, rather than
        // write over them, and a later launch reads them again.
        persistencePath_.reset();
        return;
    }
    if (!data) {
        return;
    }
    // A damaged file loses its cookies, never the app.
    const auto parsed = nlohmann::json::parse(data->begin(), data->end(), nullptr, false);
    // With exceptions off, malformed text parses to a discarded value, which fails is_object. The
    // expected shape is {"version":1,"cookies":[...]}; version is not checked and a non-array
    // cookies entry loads nothing.
    if (!parsed.is_object() || !parsed.contains("cookies") || !parsed["cookies"].is_array()) {
        return;
    }
    // One timestamp for the whole load, so cookies that expired while the app was not running are
    // never put in the jar.
    const double now = Clock::now();
    for (const auto& item : parsed["cookies"]) {
        auto cookie = fromJSON(item);
        if (cookie && !cookie->isExpired(now) && !refusedDomain(*cookie)) {
            cookies_.push_back(std::move(*cookie));
        }
    }
}

// Session-only cookies are never written. The folder is the path up to its last '/', created
// before each write.
void HTTPCookieStorage::saveLocked() const {
    if (!persistencePath_) {
        return;
    }
    nlohmann::json list = nlohmann::json::array();
    for (const auto& c : cookies_) {
        if (!c.isSessionOnly()) {
            list.push_back(toJSON(c));
        }
    }
    const std::string text = nlohmann::json{{"version", 1}, {"cookies", std::move(list)}}.dump();
    const auto folder = persistencePath_->substr(0, persistencePath_->rfind('/'));
    // A file in the folder's place would keep every later launch from keeping a cookie.
    (void)makeStateFolder(kOwner, folder);
    // The jar on disk is only a cache of what the servers set; a failed write keeps the cookies in memory.
    (void)writeData(*persistencePath_,
                    std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
                    WriteOptions().setAtomic().setPermissions(0600));
}

// Erases every expired cookie but sets persistentChanged only when one of them was persistent, so
// purging session cookies alone never rewrites the file.
void HTTPCookieStorage::dropExpiredLocked(double now, bool& persistentChanged) {
    const auto removed = std::remove_if(cookies_.begin(), cookies_.end(), [&](const HTTPCookie& c) {
        if (c.isExpired(now)) {
            persistentChanged = persistentChanged || !c.isSessionOnly();
            return true;
        }
        return false;
    });
    cookies_.erase(removed, cookies_.end());
}

// An incoming cookie matching a stored one by sameIdentity replaces it; an incoming cookie that
// has already expired deletes the match and is never stored.
void HTTPCookieStorage::storeLocked(const HTTPCookie& cookie, bool& persistentChanged) {
    if (refusedDomain(cookie)) {
        return;
    }
    const double now = Clock::now();
    auto existing = std::find_if(cookies_.begin(), cookies_.end(),
                                 [&](const HTTPCookie& c) { return c.sameIdentity(cookie); });
    if (cookie.isExpired(now)) {
        if (existing != cookies_.end()) {
            persistentChanged = persistentChanged || !existing->isSessionOnly();
            cookies_.erase(existing);
        }
        return;
    }
    if (existing != cookies_.end()) {
        // The file must change when either side is persistent. For example, a session cookie
        // replacing a persistent one must remove the old entry from disk.
        persistentChanged = persistentChanged || !existing->isSessionOnly() || !cookie.isSessionOnly();
        const double created = existing->creationTime();
        *existing = cookie;
        existing->setCreationTime(created);
    } else {
        persistentChanged = persistentChanged || !cookie.isSessionOnly();
        cookies_.push_back(cookie);
    }
}

// Expired cookies are filtered out at read time but stay in cookies_ until the next setCookies
// purge.
std::vector<HTTPCookie> HTTPCookieStorage::cookies() const {
    std::lock_guard lock(mutex_);
    const double now = Clock::now();
    std::vector<HTTPCookie> out;
    for (const auto& c : cookies_) {
        if (!c.isExpired(now)) {
            out.push_back(c);
        }
    }
    return out;
}

// Matches are copied under the lock and sorted after it is released.
std::vector<HTTPCookie> HTTPCookieStorage::cookies(const URL& url) const {
    std::vector<HTTPCookie> out;
    {
        std::lock_guard lock(mutex_);
        const double now = Clock::now();
        for (const auto& c : cookies_) {
            if (!c.isExpired(now) && c.matches(url)) {
                out.push_back(c);
            }
        }
    }
    // stable_sort keeps stored order for ties. A cookie with path "/a/b" (length 4) comes before
    // "/" (length 1), and of two "/" cookies the earlier creationTime comes first.
    std::stable_sort(out.begin(), out.end(), [](const HTTPCookie& a, const HTTPCookie& b) {
        if (a.path().size() != b.path().size()) {
            return a.path().size() > b.path().size();
        }
        return a.creationTime() < b.creationTime();
    });
    return out;
}

// With no main document URL, mainSite stays empty even under onlyFromMainDocumentDomain, so the
// cookie passes the site check.
void HTTPCookieStorage::setCookie(const HTTPCookie& cookie) {
    setCookies({cookie}, std::nullopt, std::nullopt);
}

void HTTPCookieStorage::setCookies(const std::vector<HTTPCookie>& cookies, const std::optional<URL>&,
                                   const std::optional<URL>& mainDocumentURL) {
    std::lock_guard lock(mutex_);
    // Under never, nothing is stored and no expired cookie is purged either.
    if (policy_ == HTTPCookieAcceptPolicy::never) {
        return;
    }
    std::optional<std::string> mainSite;
    if (policy_ == HTTPCookieAcceptPolicy::onlyFromMainDocumentDomain && mainDocumentURL) {
        mainSite = cookie_rules::registrableDomain(cookie_rules::canonicalHost(*mainDocumentURL));
    }
    bool persistentChanged = false;
    // Expired cookies are purged first, each cookie is then stored in order, and the file is
    // written at most once at the end.
    dropExpiredLocked(Clock::now(), persistentChanged);
    for (const auto& cookie : cookies) {
        if (mainSite && cookieSite(cookie) != *mainSite) {
            continue;
        }
        storeLocked(cookie, persistentChanged);
    }
    if (persistentChanged) {
        saveLocked();
    }
}

// Matches by sameIdentity, so only name, domain and path identity matter, not value. Deleting a
// cookie that is not stored, or deleting a session cookie, does not touch the file.
void HTTPCookieStorage::deleteCookie(const HTTPCookie& cookie) {
    std::lock_guard lock(mutex_);
    const auto it = std::find_if(cookies_.begin(), cookies_.end(),
                                 [&](const HTTPCookie& c) { return c.sameIdentity(cookie); });
    if (it == cookies_.end()) {
        return;
    }
    const bool persistent = !it->isSessionOnly();
    cookies_.erase(it);
    if (persistent) {
        saveLocked();
    }
}

HTTPCookieAcceptPolicy HTTPCookieStorage::cookieAcceptPolicy() const {
    std::lock_guard lock(mutex_);
    return policy_;
}

// Changing the policy leaves the cookies already stored in place.
void HTTPCookieStorage::setCookieAcceptPolicy(HTTPCookieAcceptPolicy policy) {
    std::lock_guard lock(mutex_);
    policy_ = policy;
}

} // namespace plat
