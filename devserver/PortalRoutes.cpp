/*
 * Serves a sign-in portal and two neighbouring sites from the dev server: a form login that
 * accepts any non-empty user name and password, a session cookie, pages that need that cookie, a
 * sign-out, and two endpoints that only check their bodies. Sessions maps each session id to a
 * user name under one mutex; the handlers reach it through a shared pointer, so it lives as long
 * as the routes do. Each handler reads the session cookie with cookieValue, looks it up, then
 * builds HTML through page, which escapes only the title. portalRegistrations reads the server's
 * recordings afterwards, not the routes, to report what the app posted to the register path.
 */
#include "devserver/PortalRoutes.hpp"

#include "devserver/FormEncoding.hpp"
#include "devserver/Server.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace devserver {
namespace {

// The form's action and every redirect to sign-in use this one path-plus-query, so a changed path
// or query reaches them all.
const std::string kLoginAddress = std::string(kLoginPath) + "?" + kLoginQuery;

// How many bytes of sessions the portal keeps, all together: past it those opened longest ago end, and their
// users are asked to sign in again, so that a long run of logins does not make the server grow.
constexpr uint64_t kKeptSessionBytes = 64u << 20;

// Who is logged in under which session id. Shared by the handlers of one install, which the server
// may run on several threads at once.
class Sessions {
public:
    // Ids are "portalsession" followed by the counter zero-padded to 13 digits, 26 characters in
    // all: the first is "portalsession0000000000001". The entry is counted as two strings'
    // headers, the 32-byte id buffer and the user name's capacity. Every id kept_ hands back as
    // ended is erased from users_, and the caller then signs in again.
    std::string open(const std::string& user) {
        std::lock_guard lock(mutex_);
        // Predictable ids keep recorded runs comparable; the counter keeps them unique per server.
        char id[32];
        std::snprintf(id, sizeof id, "portalsession%013llu", static_cast<unsigned long long>(++issued_));
        users_[id] = user;
        for (const std::string& ended :
             kept_.wrote(id, 2 * sizeof(std::string) + sizeof id + user.capacity()))
            users_.erase(ended);
        return id;
    }
    // Returns a copy of the name, so a caller keeps it after a concurrent close or an eviction.
    std::optional<std::string> user(const std::string& id) const {
        std::lock_guard lock(mutex_);
        auto it = users_.find(id);
        return it == users_.end() ? std::nullopt : std::optional(it->second);
    }
    // An unknown id erases nothing; kept_ is told as well, so the ended session no longer counts
    // against the limit.
    void close(const std::string& id) {
        std::lock_guard lock(mutex_);
        users_.erase(id);
        kept_.forgot(id);
    }

private:
    mutable std::mutex mutex_;
    // Only grows, so an id is never reused within one server, even after its session ends.
    uint64_t issued_ = 0;
    std::map<std::string, std::string> users_;
    KeptEntries<std::string> kept_{kKeptSessionBytes};
};

// The first value of each name in a form body.
std::map<std::string, std::string> parseForm(std::string_view body) {
    // A later value of a name does not replace the first: emplace keeps the entry already there,
    // so "a=1&a=2" gives a = "1". A pair without '=' gets an empty value, and empty pairs from
    // "&&" or a trailing '&' are skipped.
    std::map<std::string, std::string> fields;
    while (!body.empty()) {
        const size_t amp = body.find('&');
        const std::string_view pair = body.substr(0, amp);
        // With no '&' left the pair is the rest of the body and the loop ends on the next test.
        body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
        if (pair.empty())
            continue;
        const size_t eq = pair.find('=');
        std::string name = percentDecode(pair.substr(0, eq), true);
        std::string value = eq == std::string_view::npos ? std::string() : percentDecode(pair.substr(eq + 1), true);
        fields.emplace(std::move(name), std::move(value));
    }
    return fields;
}

// Strips only spaces and tabs at both ends: "  bob\t" gives "bob", and a text of blanks gives "".
std::string trim(std::string_view text) {
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return {};
    const size_t last = text.find_last_not_of(" \t");
    return std::string(text.substr(first, last - first + 1));
}

// The value of cookie `name` in a Cookie header, or empty.
std::string cookieValue(std::string_view header, std::string_view name) {
    while (!header.empty()) {
        const size_t semi = header.find(';');
        // Blanks after each ';' are dropped, as "a=1; sid=x" has them.
        const std::string pair = trim(header.substr(0, semi));
        header = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
        const size_t eq = pair.find('=');
        // The name must match in full: for the name "sid", "sid2=x" is passed over. The first
        // match wins, and a missing cookie and an empty value both return "".
        if (eq != std::string::npos && pair.compare(0, eq, name) == 0 && eq == name.size())
            return pair.substr(eq + 1);
    }
    return {};
}

// Replaces the five characters that end element text or a quoted attribute, so a user's text can
// go in either.
std::string escapeHtml(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// Only the title is escaped; the body goes in as given, so callers escape any user text in it
// first.
Reply page(int status, const std::string& title, const std::string& body) {
    return Reply::text(status,
                       "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" + escapeHtml(title) +
                           "</title></head><body>\n" + body + "</body></html>\n",
                       "text/html; charset=utf-8");
}

// The links every portal page offers, one of each kind the app's navigation policy tells apart.
std::string linkList(const std::string& portalLink, const std::string& portalLabel) {
    // portalLink is appended after the portal host and portalLabel goes in unescaped; both come
    // from the literals the callers pass.
    return "<ul>\n"
           "<li><a id=\"portal\" href=\"https://" +
           std::string(kPortalHost) + portalLink + "\">" + portalLabel +
           "</a></li>\n"
           "<li><a id=\"subdomain\" href=\"https://" +
           std::string(kPortalSubdomainHost) +
           "/\">Documents</a></li>\n"
           "<li><a id=\"external\" href=\"https://" +
           std::string(kExternalSiteHost) +
           "/\">Our public web site</a></li>\n"
           "<li><a id=\"mailto\" href=\"mailto:helpdesk@example.test\">Write to the help desk</a></li>\n"
           "<li><a id=\"foreign\" href=\"https://www.example.org/\">A partner's site</a></li>\n"
           "</ul>\n";
}

// Answers 200 with or without a message, so a rejected login shows the form again rather than an
// error status.
Reply loginPage(const std::string& message) {
    std::string body = "<h1>Sign in</h1>\n";
    if (!message.empty())
        body += "<p id=\"message\">" + escapeHtml(message) + "</p>\n";
    body += "<form id=\"login\" method=\"post\" action=\"" + kLoginAddress +
            "\">\n"
            "<input name=\"user\" autocomplete=\"username\">\n"
            "<input name=\"password\" type=\"password\" autocomplete=\"current-password\">\n"
            "<button type=\"submit\">Sign in</button>\n"
            "</form>\n" +
            linkList("/help", "Help with signing in");
    return page(200, "Portal", body);
}

Reply toLogin() {
    return Reply::redirect(302, kLoginAddress);
}

// Most recently added routes win, so a test can still override any of these afterwards.
void add(Server& server, std::string method, std::string host, std::string path, Handler handler) {
    Route r;
    r.method = std::move(method);
    r.host = std::move(host);
    r.path = std::move(path);
    r.handler = std::move(handler);
    server.route(std::move(r));
}

void installPortal(Server& server, const std::shared_ptr<Sessions>& sessions) {
    // Copies of this lambda hold the shared Sessions. A request with no session cookie gets none
    // without a lookup.
    auto loggedInUser = [sessions](const RecordedRequest& request) {
        const std::string id = cookieValue(request.header("cookie"), kSessionCookie);
        return id.empty() ? std::nullopt : sessions->user(id);
    };

    // The bare host shows the sign-in form itself, so a first visit needs no redirect.
    add(server, "GET", kPortalHost, "/", [loggedInUser](const RecordedRequest& request) {
        // A signed-in visitor goes straight on to the intranet; anyone else sees the form here.
        return loggedInUser(request) ? Reply::redirect(302, "/intranet/") : loginPage({});
    });

    add(server, "GET", kPortalHost, kLoginPath, [](const RecordedRequest&) { return loginPage({}); });

    // No password is checked: any non-empty password with a user name that has more than blanks
    // opens a session. The name is stored trimmed, and the cookie goes out with path=/, secure and
    // HttpOnly.
    add(server, "POST", kPortalHost, kLoginPath, [sessions](const RecordedRequest& request) {
        const auto form = parseForm(request.body);
        auto user = form.find("user");
        auto password = form.find("password");
        if (user == form.end() || trim(user->second).empty() || password == form.end() ||
            password->second.empty())
            return loginPage("Please enter your user name and password.");
        const std::string id = sessions->open(trim(user->second));
        return Reply::redirect(302, "/intranet/")
            .withHeader("Set-Cookie", std::string(kSessionCookie) + "=" + id + "; path=/; secure; HttpOnly");
    });

    // The session ends only when the cookie names one; the cookie is cleared in every case, with
    // an expiry in 1970 and Max-Age=0.
    add(server, "GET", kPortalHost, "/logout", [sessions](const RecordedRequest& request) {
        const std::string id = cookieValue(request.header("cookie"), kSessionCookie);
        if (!id.empty())
            sessions->close(id);
        return toLogin().withHeader("Set-Cookie", std::string(kSessionCookie) +
                                                      "=deleted; expires=Thu, 01 Jan 1970 00:00:00 GMT; "
                                                      "Max-Age=0; path=/; secure; HttpOnly");
    });

    add(server, "GET", kPortalHost, "/help", [](const RecordedRequest&) {
        return page(200, "Help",
                    "<h1>Help</h1>\n<p>Sign in with your organisation account.</p>\n"
                    "<p><a id=\"login\" href=\"https://" +
                        std::string(kPortalHost) + kLoginAddress + "\">Back to sign in</a></p>\n");
    });

    // Without a live session the request goes to sign-in, including one whose session was ended to
    // stay within the byte limit.
    add(server, "GET", kPortalHost, "/intranet/", [loggedInUser](const RecordedRequest& request) {
        auto user = loggedInUser(request);
        if (!user)
            return toLogin();
        return page(200, "Intranet",
                    "<h1>Welcome, " + escapeHtml(*user) + "</h1>\n" + linkList("/intranet/news", "News") +
                        "<p><a id=\"logout\" href=\"/logout\">Sign out</a></p>\n");
    });

    add(server, "GET", kPortalHost, "/intranet/news", [loggedInUser](const RecordedRequest& request) {
        if (!loggedInUser(request))
            return toLogin();
        return page(200, "News",
                    "<h1>News</h1>\n<p>The canteen opens at eight.</p>\n"
                    "<p><a id=\"home\" href=\"https://" +
                        std::string(kPortalHost) + "/intranet/\">Home</a></p>\n");
    });

    // The app posts the push subscriber id here at every navigation while it holds the session cookie;
    // the portal ties the id to that session. The server's recordings keep body and cookies.
    add(server, "POST", kPortalHost, kRegisterPath, [](const RecordedRequest& request) {
        // Parsing without exceptions: a malformed body yields a discarded value, which gets the
        // 400.
        const auto body = nlohmann::json::parse(request.body, nullptr, false);
        if (body.is_discarded() || !body.is_object() || !body.contains("player-id") ||
            !body["player-id"].is_string() || body["player-id"].get<std::string>().empty())
            return Reply::json(400,
                               R"({"error":"expected a JSON object with a non-empty string \"player-id\""})");
        // Nothing is stored; a test reads what was posted through portalRegistrations instead.
        return Reply::json(200, "true");
    });

    // Device tokens arrive form-encoded, though the sender may label them JSON; either body is taken.
    add(server, "POST", kPortalHost, kDevicePath, [](const RecordedRequest& request) {
        std::string token;
        std::string type;
        const auto json = nlohmann::json::parse(request.body, nullptr, false);
        // A JSON body that is not an object, such as an array, is read as a form instead. In a
        // JSON object a field that is not a string is ignored, so a numeric token ends in the 400.
        if (!json.is_discarded() && json.is_object()) {
            if (json.contains("device_token") && json["device_token"].is_string())
                token = json["device_token"].get<std::string>();
            if (json.contains("device_type") && json["device_type"].is_string())
                type = json["device_type"].get<std::string>();
        } else {
            const auto form = parseForm(request.body);
            if (auto it = form.find("device_token"); it != form.end())
                token = it->second;
            if (auto it = form.find("device_type"); it != form.end())
                type = it->second;
        }
        if (token.empty() || type.empty())
            return Reply::json(400, R"({"error":"expected \"device_token\" and \"device_type\""})");
        return Reply::json(200, "true");
    });
}

// Each site has one page at "/", so the portal's subdomain and external links lead somewhere.
void installNeighbours(Server& server) {
    add(server, "GET", kPortalSubdomainHost, "/", [](const RecordedRequest&) {
        return page(200, "Documents",
                    "<h1>Documents</h1>\n<p><a id=\"portal\" href=\"https://" + std::string(kPortalHost) +
                        "/intranet/\">Back to the intranet</a></p>\n");
    });
    add(server, "GET", kExternalSiteHost, "/", [](const RecordedRequest&) {
        return page(200, "Example organisation", "<h1>Example organisation</h1>\n<p>Who we are.</p>\n");
    });
}

} // namespace

// The neighbours go in first; the portal's routes on their own host do not overlap them. Each call
// makes its own Sessions, so two installs share no logins.
void installPortalRoutes(Server& server) {
    auto sessions = std::make_shared<Sessions>();
    installNeighbours(server);
    installPortal(server, sessions);
}

std::vector<PortalRegistration> portalRegistrations(const Server& server) {
    std::vector<PortalRegistration> found;
    // Every recorded request to the register path is reported, oldest first as the recordings hold
    // them, including those answered 400.
    for (const auto& request : server.requests()) {
        if (request.method != "POST" || request.host != kPortalHost || request.path != kRegisterPath)
            continue;
        PortalRegistration registration;
        registration.body = request.body;
        registration.cookieHeader = request.header("cookie");
        // Empty when the request carried no session cookie.
        registration.sessionId = cookieValue(registration.cookieHeader, kSessionCookie);
        registration.contentType = request.header("content-type");
        const auto body = nlohmann::json::parse(request.body, nullptr, false);
        // A body without a string "player-id" leaves playerId as default-constructed, but the
        // entry is still reported with its raw body and headers.
        if (!body.is_discarded() && body.is_object() && body.contains("player-id") &&
            body["player-id"].is_string())
            registration.playerId = body["player-id"].get<std::string>();
        found.push_back(std::move(registration));
    }
    return found;
}

} // namespace devserver
