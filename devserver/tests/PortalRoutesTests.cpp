/*
 * Tests the portal routes over real TLS: the login page and its links, the session cookie from
 * login to logout, the bound on kept sessions, refused logins, escaping of the user name, and the
 * registration and device endpoints. Each test starts a fresh server with the default routes,
 * writes its CA into a temporary folder, and reaches the portal, its subdomain and the external
 * site through a client that resolves all three to that server. Sessions are carried by hand:
 * sessionCookie takes "PHPSESSID=<id>" from a login's Set-Cookie, and get or post sends it back in
 * a Cookie header.
 */
#include "devserver/DefaultRoutes.hpp"
#include "devserver/PortalRoutes.hpp"
#include "devserver/Server.hpp"
#include "devserver/tests/CurlClient.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>

namespace devserver {
namespace {

using testing::Call;
using testing::Client;

const std::string kPortal = "https://portal.example.test";
// The form's action and the redirect to sign in both use this exact target, trailing "/" included.
const std::string kLogin = kPortal + "/login?ignore_ntlm=1/";
const std::string kRegister = kPortal + "/api/radirivoz/register";
const std::string kDevice = kPortal + "/intranet/rest/device/";

class PortalRoutesTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_DEFAULT); }

    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "portal-routes-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        installDefaultRoutes(server_);
        Options options;
        // The subdomain is passed as an extra name at start; the link test reaches
        // docs.portal.example.test through the same CA.
        options.extraNames = {kPortalSubdomainHost};
        ASSERT_TRUE(server_.start(options)) << server_.error();
        ASSERT_TRUE(server_.writeCa((dir_ / "ca.pem").string()));
    }

    void TearDown() override {
        server_.stop();
        std::filesystem::remove_all(dir_);
    }

    testing::Result perform(const Call& call) {
        // The client is made for each request and keeps no cookies between them; tests send the
        // session in a Cookie header.
        Client client({server_.resolveEntry(kPortalHost), server_.resolveEntry(kPortalSubdomainHost),
                       server_.resolveEntry(kExternalSiteHost)},
                      (dir_ / "ca.pem").string());
        return client.perform(call);
    }
    testing::Result get(const std::string& url, const std::string& cookie = {}) {
        Call call = Call::to("GET", url);
        // An empty cookie sends no Cookie header at all, which the tests without a session rely
        // on.
        if (!cookie.empty())
            call.header("Cookie: " + cookie);
        return perform(call);
    }
    testing::Result post(const std::string& url, std::string body, std::string contentType,
                         const std::string& cookie = {}) {
        Call call = Call::to("POST", url).send(std::move(body)).header("Content-Type: " + contentType);
        if (!cookie.empty())
            call.header("Cookie: " + cookie);
        return perform(call);
    }
    testing::Result logIn(const std::string& form) {
        // Posts to /login, not kLogin, so the login is accepted whichever target the form names.
        return post(kPortal + "/login", form, "application/x-www-form-urlencoded");
    }

    // The value of a response header (first occurrence, name without case), or empty.
    static std::string header(const testing::Result& result, const std::string& name) {
        std::smatch m;
        // Matches the name at the start of the headers or after a CRLF, without case, then spaces
        // or tabs and the rest of the line; "location" on "...\r\nLocation: /intranet/\r\n" gives
        // "/intranet/".
        std::regex re("(^|\\r\\n)" + name + ":[ \\t]*([^\\r\\n]*)", std::regex::icase);
        return std::regex_search(result.headers, m, re) ? m[2].str() : std::string();
    }
    // "PHPSESSID=<id>" from the Set-Cookie of a response, or empty.
    static std::string sessionCookie(const testing::Result& result) {
        std::smatch m;
        // Matched with case, and only the PHPSESSID cookie, up to its ";" or the line's end.
        return std::regex_search(result.headers, m, std::regex("Set-Cookie: (PHPSESSID=[^;\\r\\n]+)"))
                   ? m[1].str()
                   : std::string();
    }

    std::filesystem::path dir_;
    Server server_;
};

TEST_F(PortalRoutesTest, LoginPageOffersTheFormAndOneLinkOfEachKind) {
    auto page = get(kLogin);
    ASSERT_EQ(page.code, CURLE_OK);
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(header(page, "Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(page.body.find(R"(<form id="login" method="post" action="/login?ignore_ntlm=1/">)"),
              std::string::npos);
    EXPECT_NE(page.body.find(R"(name="user")"), std::string::npos);
    EXPECT_NE(page.body.find(R"(name="password" type="password")"), std::string::npos);

    const std::pair<const char*, const char*> links[] = {
        {"portal", "https://portal.example.test/help"}, {"subdomain", "https://docs.portal.example.test/"},
        {"external", "https://www.example.test/"},      {"mailto", "mailto:helpdesk@example.test"},
        {"foreign", "https://www.example.org/"},
    };
    for (const auto& [id, href] : links) {
        // Each link is found by its id together with its exact href.
        EXPECT_NE(page.body.find(std::string("id=\"") + id + "\" href=\"" + href + "\""), std::string::npos)
            << id;
    }
    // The foreign link must not look like a portal address to a substring test.
    EXPECT_EQ(std::string(links[4].second).find("portal.example.test"), std::string::npos);

    // Every in-app link of the page leads somewhere real.
    for (const char* url : {"https://portal.example.test/help", "https://docs.portal.example.test/",
                            "https://www.example.test/"}) {
        // Only the three https links are followed; the mailto and the foreign ones are left out.
        auto target = get(url);
        EXPECT_EQ(target.code, CURLE_OK) << url;
        EXPECT_EQ(target.status, 200) << url;
    }
}

TEST_F(PortalRoutesTest, SessionLifecycle) {
    auto root = get(kPortal + "/");
    EXPECT_EQ(root.status, 200);
    EXPECT_NE(root.body.find(R"(<form id="login")"), std::string::npos);
    // Without a session the intranet answers with a redirect to the login page.
    EXPECT_EQ(header(get(kPortal + "/intranet/"), "Location"), "/login?ignore_ntlm=1/");

    // Form decoding turns "Ann+Lee%21" into "Ann Lee!", which the home page greets.
    auto login = logIn("user=Ann+Lee%21&password=secret");
    EXPECT_EQ(login.status, 302);
    EXPECT_EQ(header(login, "Location"), "/intranet/");
    const std::string cookie = sessionCookie(login);
    ASSERT_FALSE(cookie.empty()) << login.headers;
    EXPECT_NE(header(login, "Set-Cookie").find("path=/"), std::string::npos);

    // The session cookie follows another cookie, so it is found among several.
    auto home = get(kPortal + "/intranet/", "theme=dark; " + cookie);
    EXPECT_EQ(home.status, 200);
    EXPECT_NE(home.body.find("Welcome, Ann Lee!"), std::string::npos);
    EXPECT_NE(home.body.find(R"(href="https://portal.example.test/intranet/news")"), std::string::npos);
    EXPECT_EQ(get(kPortal + "/intranet/news", cookie).status, 200);
    // With a session the root sends the user on to the intranet.
    EXPECT_EQ(header(get(kPortal + "/", cookie), "Location"), "/intranet/");

    // A cookie the portal never issued, or one whose name only differs in case, is no session.
    EXPECT_EQ(get(kPortal + "/intranet/", "PHPSESSID=forged").status, 302);
    // substr(9) drops the nine letters "PHPSESSID" and keeps "=<id>", so only the name's case
    // differs.
    EXPECT_EQ(get(kPortal + "/intranet/", "phpsessid" + cookie.substr(9)).status, 302);

    auto logout = get(kPortal + "/logout", cookie);
    EXPECT_EQ(logout.status, 302);
    // Logout expires the cookie with Max-Age=0, and the old cookie no longer opens the intranet.
    EXPECT_NE(header(logout, "Set-Cookie").find("Max-Age=0"), std::string::npos);
    EXPECT_EQ(get(kPortal + "/intranet/", cookie).status, 302);
}

TEST_F(PortalRoutesTest, EachLoginGetsItsOwnSession) {
    const std::string first = sessionCookie(logIn("user=ann&password=a"));
    const std::string second = sessionCookie(logIn("user=bob&password=b"));
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(second.empty());
    EXPECT_NE(first, second);
    EXPECT_NE(get(kPortal + "/intranet/", first).body.find("Welcome, ann"), std::string::npos);
    EXPECT_NE(get(kPortal + "/intranet/", second).body.find("Welcome, bob"), std::string::npos);
}

// The sessions hold no more than their bound, 64 MiB: a run of logins with user names of 15 MiB ends those
// opened longest ago, whose users are asked to sign in again, and the latest stay signed in.
TEST_F(PortalRoutesTest, TheSessionsStayWithinTheirBound) {
    const std::string first = sessionCookie(logIn("user=ann&password=a"));
    ASSERT_FALSE(first.empty());
    // 15 << 20 is 15 MiB; five such logins hold 75 MiB, enough that the oldest session, ann's, is
    // ended.
    const std::string name(15 << 20, 'u');
    std::string latest;
    for (int i = 0; i < 5; ++i) {
        const auto login = logIn("user=" + name + "&password=b");
        latest = sessionCookie(login);
        ASSERT_FALSE(latest.empty()) << "login " << i << ": " << login.status << " "
                                     << login.headers.substr(0, 500);
    }
    // Ann's ended session is sent to the login page like any unknown one.
    EXPECT_EQ(header(get(kPortal + "/intranet/", first), "Location"), "/login?ignore_ntlm=1/");
    const auto page = get(kPortal + "/intranet/", latest);
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("Welcome, " + name), std::string::npos);
}

TEST_F(PortalRoutesTest, IncompleteLoginShowsTheFormAgainWithoutSession) {
    for (const char* form :
         {"", "user=ann", "password=secret", "user=+&password=secret", "user=ann&password="}) {
        auto reply = logIn(form);
        EXPECT_EQ(reply.status, 200) << form;
        EXPECT_TRUE(sessionCookie(reply).empty()) << form;
        EXPECT_NE(reply.body.find("Please enter your user name and password."), std::string::npos) << form;
    }
}

TEST_F(PortalRoutesTest, UserNameIsEscapedInPages) {
    // The name decodes to "<script>alert(1)</script>"; the page must show its brackets as
    // entities.
    const std::string cookie = sessionCookie(logIn("user=%3Cscript%3Ealert(1)%3C%2Fscript%3E&password=x"));
    auto home = get(kPortal + "/intranet/", cookie);
    EXPECT_EQ(home.body.find("<script>"), std::string::npos);
    EXPECT_NE(home.body.find("Welcome, &lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
}

TEST_F(PortalRoutesTest, RegistrationIsAnsweredAndRecordedWithItsCookies) {
    const std::string cookie = sessionCookie(logIn("user=ann&password=secret"));
    auto reply = post(kRegister, R"({"player-id":"3f2a-77"})", "application/json", cookie + "; theme=dark");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "true");
    EXPECT_EQ(header(reply, "Content-Type"), "application/json");

    auto registrations = portalRegistrations(server_);
    ASSERT_EQ(registrations.size(), 1u);
    EXPECT_EQ(registrations[0].playerId, "3f2a-77");
    // The recorded session id has no "PHPSESSID=" prefix.
    EXPECT_EQ("PHPSESSID=" + registrations[0].sessionId, cookie);
    // The whole Cookie header is kept as sent, the other cookie included.
    EXPECT_EQ(registrations[0].cookieHeader, cookie + "; theme=dark");
    EXPECT_EQ(registrations[0].contentType, "application/json");
    EXPECT_EQ(registrations[0].body, R"({"player-id":"3f2a-77"})");
}

TEST_F(PortalRoutesTest, RegistrationRejectsBodiesWithoutAPlayerId) {
    // Empty, a form, an array, an empty object, a numeric id, an empty id, and the id under
    // another member name.
    for (const char* body : {"", "player-id=1", "[\"1\"]", "{}", R"({"player-id":1})", R"({"player-id":""})",
                             R"({"playerId":"1"})"}) {
        auto reply = post(kRegister, body, "application/json");
        EXPECT_EQ(reply.status, 400) << body;
    }
    // Refused posts are still recorded, so a test can see what the app sent.
    EXPECT_EQ(portalRegistrations(server_).size(), 7u);
    // Only POST is routed here; a GET finds nothing.
    EXPECT_EQ(get(kRegister).status, 404);
}

TEST_F(PortalRoutesTest, DeviceEndpointTakesFormOrJsonBodies) {
    // The shell labels its form body as JSON; the portal takes it as sent.
    auto form = post(kDevice, "device_token=abc&device_type=ios", "application/json");
    EXPECT_EQ(form.status, 200);
    EXPECT_EQ(form.body, "true");
    EXPECT_EQ(post(kDevice, R"({"device_token":"abc","device_type":"ios"})", "application/json").status, 200);
    // A form without device_token, and next one without device_type, are each refused with 400.
    EXPECT_EQ(post(kDevice, "device_type=ios", "application/x-www-form-urlencoded").status, 400);
    EXPECT_EQ(post(kDevice, "device_token=abc", "application/x-www-form-urlencoded").status, 400);

    // The first recorded request is the first post, its body kept as sent.
    auto recorded = server_.requests();
    ASSERT_FALSE(recorded.empty());
    EXPECT_EQ(recorded.front().path, "/intranet/rest/device/");
    EXPECT_EQ(recorded.front().body, "device_token=abc&device_type=ios");
}

TEST_F(PortalRoutesTest, RoutesAddedLaterOverrideThePortal) {
    // Routed after the portal was installed, this reply wins over the portal's registration
    // handler.
    server_.route("POST", kRegisterPath, Reply::json(500, R"({"error":"down"})"));
    EXPECT_EQ(post(kRegister, R"({"player-id":"1"})", "application/json").status, 500);
}

} // namespace
} // namespace devserver
