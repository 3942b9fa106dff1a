/*
 * Tests cookie parsing and the cookie jar. HTTPCookie::parseSetCookie turns one Set-Cookie value
 * and the URL it came from into a cookie, or into nothing when the value is refused. The storage
 * tests put such cookies into an HTTPCookieStorage and read back what it would send to a URL. The
 * persistence tests use a temporary app home, injected file faults and captured console output to
 * check what the jar file keeps from one jar instance to the next. Virtual::advanceBy moves time
 * forward, so expiry is decided without real waiting.
 */
#include "platform/net/HTTPCookie.hpp"
#include "platform/net/HTTPCookieStorage.hpp"

#include "platform/dispatch/Backend.hpp"
#include "platform/dispatch/Clock.hpp"
#include "platform/foundation/Console.hpp"
#include "platform/foundation/Faults.hpp"
#include "testing/TempAppHome.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace plat {
namespace {

// The result of parse is dereferenced without a check, so the tests pass only URL text that
// parses.
URL url(const char* text) {
    return *URL::parse(text);
}

// The default origin's path is /app/page, so a cookie without a Path attribute gets the default
// path /app, which is the request path up to its last slash.
std::optional<HTTPCookie> parse(const std::string& setCookie,
                                const char* from = "https://portal.example.test/app/page") {
    return HTTPCookie::parseSetCookie(setCookie, url(from));
}

std::vector<std::string> names(const std::vector<HTTPCookie>& cookies) {
    std::vector<std::string> out;
    for (const auto& c : cookies) {
        out.push_back(c.name());
    }
    return out;
}

// The name and value are split at the first '=' only, so "abc=def" stays whole, and the spaces
// around both are trimmed. Domain and SameSite are lowercased, and a Domain attribute makes the
// cookie a domain cookie rather than host-only. 4116219494 is the number of seconds from 1970 UTC
// to 9 June 2100 10:18:14.
TEST(HTTPCookie, ParsesAttributes) {
    const auto c = parse("sid = abc=def ; Domain=.Example.TEST; Path=/app; Secure; HttpOnly; SameSite=Lax; "
                         "Expires=Wed, 09 Jun 2100 10:18:14 GMT");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->name(), "sid");
    EXPECT_EQ(c->value(), "abc=def");
    EXPECT_EQ(c->domain(), ".example.test");
    EXPECT_FALSE(c->isHostOnly());
    EXPECT_EQ(c->path(), "/app");
    EXPECT_TRUE(c->isSecure());
    EXPECT_TRUE(c->isHTTPOnly());
    EXPECT_EQ(c->sameSitePolicy(), "lax");
    EXPECT_EQ(c->expiresDate(), 4116219494.0);
    EXPECT_FALSE(c->isSessionOnly());

    // Without a Domain attribute the cookie's domain is the request host, with no leading dot.
    // Without Expires or Max-Age the cookie lasts only for the session.
    const auto hostOnly = parse("a=1");
    ASSERT_TRUE(hostOnly);
    EXPECT_EQ(hostOnly->domain(), "portal.example.test");
    EXPECT_TRUE(hostOnly->isHostOnly());
    EXPECT_EQ(hostOnly->path(), "/app");
    EXPECT_TRUE(hostOnly->isSessionOnly());
}

// A Domain attribute is accepted only when the request host equals it or ends with it at a label
// boundary, and it is then stored with a leading dot. That is why "xample.test" and the more
// specific "sub.portal…" are refused. Public suffixes are refused unless the host is the suffix
// itself, which then stays without a dot. An empty Domain or a relative Path is ignored and the
// defaults apply. An IP host accepts only its whole address.
TEST(HTTPCookie, DomainAndPathRulesWhenSetting) {
    struct Case {
        const char* setCookie;
        const char* from;
        std::optional<std::string> domain; // none: refused
        std::string path;
    };
    const Case cases[] = {
        {"a=1; Domain=example.test", "https://portal.example.test/", ".example.test", "/"},
        {"a=1; Domain=portal.example.test", "https://portal.example.test/", ".portal.example.test", "/"},
        {"a=1; Domain=other.test", "https://portal.example.test/", std::nullopt, ""},
        {"a=1; Domain=xample.test", "https://portal.example.test/", std::nullopt, ""},
        {"a=1; Domain=sub.portal.example.test", "https://portal.example.test/", std::nullopt, ""},
        {"a=1; Domain=test", "https://portal.example.test/", std::nullopt, ""},
        {"a=1; Domain=co.uk", "https://shop.co.uk/", std::nullopt, ""},
        {"a=1; Domain=.com", "https://www.site.com/", std::nullopt, ""},
        {"a=1; Domain=github.io", "https://me.github.io/", std::nullopt, ""},
        {"a=1; Domain=github.io", "https://github.io/", "github.io", "/"},
        {"a=1; Domain=", "https://portal.example.test/x/y", "portal.example.test", "/x"},
        {"a=1; Path=relative", "https://portal.example.test/x/y", "portal.example.test", "/x"},
        {"a=1", "https://portal.example.test", "portal.example.test", "/"},
        {"a=1", "https://portal.example.test/file", "portal.example.test", "/"},
        {"a=1; Domain=127.0.0.1", "http://127.0.0.1/", "127.0.0.1", "/"},
        {"a=1; Domain=0.0.1", "http://127.0.0.1/", std::nullopt, ""},
        {"noequals", "https://portal.example.test/", std::nullopt, ""},
        {"=value", "https://portal.example.test/", std::nullopt, ""},
        {"a=1", "file:///tmp/x", std::nullopt, ""},
    };
    // A row with no expected domain must parse to nothing; `continue` skips the path check, which
    // has nothing to compare.
    for (const auto& c : cases) {
        const auto cookie = parse(c.setCookie, c.from);
        if (!c.domain) {
            EXPECT_FALSE(cookie) << c.setCookie << " from " << c.from;
            continue;
        }
        ASSERT_TRUE(cookie) << c.setCookie << " from " << c.from;
        EXPECT_EQ(cookie->domain(), *c.domain) << c.setCookie;
        EXPECT_EQ(cookie->path(), c.path) << c.setCookie;
    }
}

// Max-Age takes precedence over Expires, giving now + 60. A Max-Age of zero or less makes the
// cookie already expired. A Max-Age of 400 nines must still give a finite expiry date, more than
// 1e9 seconds ahead. A Max-Age that is not a number, or an Expires that is not a date, is ignored,
// so the cookie is session-only.
TEST(HTTPCookie, ExpiryFromMaxAgeAndDates) {
    const double now = Clock::now();
    EXPECT_EQ(parse("a=1; Max-Age=60; Expires=Wed, 09 Jun 2100 10:18:14 GMT")->expiresDate(), now + 60);
    EXPECT_TRUE(parse("a=1; Max-Age=0")->isExpired(now));
    EXPECT_TRUE(parse("a=1; Max-Age=-5")->isExpired(now));
    const auto ages = parse("a=1; Max-Age=" + std::string(400, '9'))->expiresDate();
    EXPECT_TRUE(ages && std::isfinite(*ages) && *ages > now + 1e9);
    EXPECT_TRUE(parse("a=1; Max-Age=1x")->isSessionOnly());
    EXPECT_TRUE(parse("a=1; Expires=not a date")->isSessionOnly());

    // The RFC 1123 form, the two-digit-year form, the asctime form and the form with no weekday or
    // zone all give the same instant, 1623233894. A day that does not exist, hour 24, the year
    // 1600 and a date without a time are all refused.
    const std::pair<const char*, std::optional<double>> dates[] = {
        {"Wed, 09 Jun 2021 10:18:14 GMT", 1623233894},
        {"Wednesday, 09-Jun-21 10:18:14 GMT", 1623233894},
        {"Wed Jun  9 10:18:14 2021", 1623233894},
        {"09 jun 2021 10:18:14", 1623233894},
        {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
        {"Wed, 31 Feb 2021 10:18:14 GMT", std::nullopt},
        {"Wed, 09 Jun 2021 24:00:00 GMT", std::nullopt},
        {"Wed, 09 Jun 1600 10:18:14 GMT", std::nullopt},
        {"Wed, 09 Jun 2021", std::nullopt},
    };
    for (const auto& [text, expected] : dates) {
        EXPECT_EQ(cookie_rules::parseCookieDate(text), expected) << text;
    }
}

// Each Set-Cookie field is parsed on its own, and the field name matches in any case. The commas
// inside the Expires dates and inside the value "x,y" therefore never split a cookie. The refused
// fields, "bad; d" (no '=') and "e" (a foreign Domain), are dropped, and the other cookies keep
// their order, so cookies[4] is g.
TEST(HTTPCookie, SplitsJoinedSetCookieFields) {
    const HTTPHeaderFields headers{{"Set-Cookie", "a=1; Expires=Wed, 09 Jun 2100 10:18:14 GMT; Path=/"},
                                   {"set-cookie", "b=2"},
                                   {"Set-Cookie", "c=3; expires=Wed Jun  9 10:18:14 2100"},
                                   {"Set-Cookie", "bad; d"},
                                   {"Set-Cookie", "e=5; Domain=elsewhere.test"},
                                   {"Set-Cookie", "f=6"},
                                   {"Set-Cookie", "g=x,y; Path=/"}};
    const auto cookies =
        HTTPCookie::cookiesWithResponseHeaderFields(headers, url("https://portal.example.test/"));
    EXPECT_EQ(names(cookies), (std::vector<std::string>{"a", "b", "c", "f", "g"}));
    EXPECT_EQ(cookies[4].value(), "x,y");
    EXPECT_FALSE(cookies[0].isSessionOnly());
    EXPECT_FALSE(cookies[2].isSessionOnly());

    // The request field joins name=value pairs with "; " in the order given. An empty list gives
    // no fields at all, not an empty Cookie field.
    EXPECT_EQ(HTTPCookie::requestHeaderFieldsWithCookies(cookies).value("Cookie"),
              "a=1; b=2; c=3; f=6; g=x,y");
    EXPECT_TRUE(HTTPCookie::requestHeaderFieldsWithCookies({}).empty());
}

// Each lambda changes one property of a copy of p, and every one of these changes must make make()
// refuse the cookie. They cover an empty name, ';' or '=' in the name, CR/LF or ';' in the value,
// an empty domain with no origin, and a relative path.
TEST(HTTPCookie, MakeRefusesCookiesThatCannotTravel) {
    HTTPCookie::Properties p{.name = "a", .value = "1", .domain = "portal.example.test"};
    EXPECT_TRUE(HTTPCookie::make(p));
    for (auto change : std::vector<std::function<void(HTTPCookie::Properties&)>>{
             [](auto& q) { q.name = ""; },
             [](auto& q) { q.name = "a;b"; },
             [](auto& q) { q.name = "a=b"; },
             [](auto& q) { q.value = "x\r\nSet-Cookie: y"; },
             [](auto& q) { q.value = "x;y"; },
             [](auto& q) { q.domain = ""; },
             [](auto& q) { q.path = "relative"; },
         }) {
        auto q = p;
        change(q);
        EXPECT_FALSE(HTTPCookie::make(q));
    }
    // With an empty domain, make() takes the host of originURL and lowercases it.
    auto fromOrigin = p;
    fromOrigin.domain = "";
    fromOrigin.originURL = url("https://Portal.Example.test/x");
    EXPECT_EQ(HTTPCookie::make(fromOrigin)->domain(), "portal.example.test");
}

// set() asserts that the parse succeeded before storing. sentTo() lists the names of the cookies
// the jar would send to a URL, in the jar's order.
class CookieStorageTest : public ::testing::Test {
protected:
    HTTPCookieStorage jar;

    void set(const char* setCookie, const char* from) {
        const auto c = HTTPCookie::parseSetCookie(setCookie, url(from));
        ASSERT_TRUE(c) << setCookie;
        jar.setCookie(*c);
    }
    std::vector<std::string> sentTo(const char* to) { return names(jar.cookies(url(to))); }
};

// The host-only cookie goes only to its exact host, in any case. The domain cookie goes to
// example.test and to every subdomain at a label boundary, so neither badexample.test nor
// example.test.evil gets it.
TEST_F(CookieStorageTest, HostOnlyAndDomainCookiesReachTheRightHosts) {
    set("host=1", "https://portal.example.test/");
    set("dom=1; Domain=example.test", "https://portal.example.test/");
    set("other=1", "https://tracker.test/");
    EXPECT_EQ(sentTo("https://portal.example.test/"), (std::vector<std::string>{"host", "dom"}));
    EXPECT_EQ(sentTo("https://PORTAL.example.test/"), (std::vector<std::string>{"host", "dom"}));
    EXPECT_EQ(sentTo("https://api.example.test/"), (std::vector<std::string>{"dom"}));
    EXPECT_EQ(sentTo("https://example.test/"), (std::vector<std::string>{"dom"}));
    EXPECT_EQ(sentTo("https://a.portal.example.test/"), (std::vector<std::string>{"dom"}));
    EXPECT_TRUE(sentTo("https://badexample.test/").empty());
    EXPECT_TRUE(sentTo("https://example.test.evil/").empty());
    EXPECT_EQ(sentTo("https://tracker.test/"), (std::vector<std::string>{"other"}));
}

// make() accepts these domains, so it is setCookie that drops a domain cookie for a public suffix,
// even one that never came through the parser.
TEST_F(CookieStorageTest, RefusesDomainCookiesForPublicSuffixesEvenWhenMadeDirectly) {
    for (const char* domain : {".test", ".co.uk", ".com"}) {
        jar.setCookie(*HTTPCookie::make({.name = "x", .value = "1", .domain = domain}));
    }
    EXPECT_TRUE(jar.cookies().empty());
}

// A cookie path matches when it equals the request path, or when it is a prefix of it that ends in
// '/' or is followed by '/'. The match is case-sensitive, an empty request path counts as "/", and
// the query is ignored. The longer path comes first.
TEST_F(CookieStorageTest, PathMatching) {
    set("root=1; Path=/", "https://portal.example.test/");
    set("docs=1; Path=/docs", "https://portal.example.test/");
    set("slash=1; Path=/docs/", "https://portal.example.test/");
    const std::pair<const char*, std::vector<std::string>> cases[] = {
        {"https://portal.example.test", {"root"}},
        {"https://portal.example.test/docs", {"docs", "root"}},
        {"https://portal.example.test/docs/", {"slash", "docs", "root"}},
        {"https://portal.example.test/docs/a", {"slash", "docs", "root"}},
        {"https://portal.example.test/docsx", {"root"}},
        {"https://portal.example.test/Docs", {"root"}},
        {"https://portal.example.test/docs?x=/docs/", {"docs", "root"}},
    };
    for (const auto& [to, expected] : cases) {
        EXPECT_EQ(sentTo(to), expected) << to;
    }
}

// A Secure cookie goes only over https; other cookies go over both schemes.
TEST_F(CookieStorageTest, SecureCookiesOnlyOverHTTPS) {
    set("s=1; Secure", "https://portal.example.test/");
    set("p=1", "https://portal.example.test/");
    EXPECT_EQ(sentTo("https://portal.example.test/"), (std::vector<std::string>{"s", "p"}));
    EXPECT_EQ(sentTo("http://portal.example.test/"), (std::vector<std::string>{"p"}));
}

// After 11 seconds only the Max-Age=10 cookie has lapsed. Setting a stored name again with
// Max-Age=0, or with an Expires date in the past, deletes that cookie instead of storing a new
// one.
TEST_F(CookieStorageTest, ExpiryFollowsTheClockAndExpiredCookiesDelete) {
    set("short=1; Max-Age=10", "https://portal.example.test/");
    set("long=1; Max-Age=1000", "https://portal.example.test/");
    set("session=1", "https://portal.example.test/");
    Virtual::advanceBy(11);
    EXPECT_EQ(sentTo("https://portal.example.test/"), (std::vector<std::string>{"long", "session"}));
    set("long=gone; Max-Age=0", "https://portal.example.test/");
    set("session=gone; Expires=Thu, 01 Jan 1970 00:00:00 GMT", "https://portal.example.test/");
    EXPECT_TRUE(jar.cookies().empty());
}

// The order is longer path first, then earlier creation. Replacing "old" at t+2 keeps its creation
// time from t0, so it still comes before "young", and index 0 for "/" holds its new value.
TEST_F(CookieStorageTest, OrderIsLongerPathThenOlderAndReplacementKeepsAge) {
    set("old=1", "https://portal.example.test/");
    Virtual::advanceBy(1);
    set("deep=1; Path=/a/b", "https://portal.example.test/");
    set("young=1", "https://portal.example.test/");
    set("mid=1; Path=/a", "https://portal.example.test/");
    Virtual::advanceBy(1);
    set("old=2", "https://portal.example.test/");
    EXPECT_EQ(sentTo("https://portal.example.test/a/b/c"),
              (std::vector<std::string>{"deep", "mid", "old", "young"}));
    EXPECT_EQ(jar.cookies(url("https://portal.example.test/"))[0].value(), "2");
    // The same name under another path is another cookie.
    set("old=3; Path=/a", "https://portal.example.test/");
    EXPECT_EQ(jar.cookies().size(), 5u);
    jar.deleteCookie(*HTTPCookie::parseSetCookie("old=x; Path=/a", url("https://portal.example.test/")));
    EXPECT_EQ(jar.cookies().size(), 4u);
}

// With portal.example.test as the main document, the cookie for example.test is kept and the one
// for tracker.test is dropped. With no main document URL, the same tracker cookie is let in.
TEST_F(CookieStorageTest, AcceptPolicy) {
    const auto tracker = *HTTPCookie::parseSetCookie("t=1", url("https://tracker.test/"));
    const auto api =
        *HTTPCookie::parseSetCookie("a=1; Domain=example.test", url("https://api.example.test/"));
    const auto portal = url("https://portal.example.test/");

    jar.setCookieAcceptPolicy(HTTPCookieAcceptPolicy::onlyFromMainDocumentDomain);
    jar.setCookies({tracker, api}, url("https://tracker.test/"), portal);
    EXPECT_EQ(names(jar.cookies()), (std::vector<std::string>{"a"}));
    jar.setCookies({tracker}, url("https://tracker.test/"), std::nullopt);
    EXPECT_EQ(jar.cookies().size(), 2u);

    // Under `never`, neither setCookie nor setCookies stores anything.
    HTTPCookieStorage closed;
    closed.setCookieAcceptPolicy(HTTPCookieAcceptPolicy::never);
    closed.setCookie(api);
    closed.setCookies({api}, std::nullopt, std::nullopt);
    EXPECT_TRUE(closed.cookies().empty());
}

// The shared jar writes to shared.cookies under AppHome::cookies(), readable by its owner only.
// After 10 seconds a new jar reading that file finds only "keep": the session cookie was not
// written, and "brief" (Max-Age=5) has lapsed. The value, the HttpOnly flag and the creation time
// come back unchanged.
TEST(CookiePersistence, OnlyCookiesWithAnExpiryOutliveTheProcess) {
    test::TempAppHome home;
    const std::string path = AppHome::cookies() + "/shared.cookies";
    {
        auto& jar = HTTPCookieStorage::shared();
        const auto from = url("https://portal.example.test/");
        jar.setCookies(HTTPCookie::cookiesWithResponseHeaderFields(
                           HTTPHeaderFields{{"Set-Cookie", "keep=secret-value; Max-Age=3600; HttpOnly"},
                                            {"Set-Cookie", "session=1"},
                                            {"Set-Cookie", "brief=1; Max-Age=5"}},
                           from),
                       from, std::nullopt);
        EXPECT_EQ(HTTPCookieStorage::sharedPointer().get(), &jar);
    }
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    Virtual::advanceBy(10);
    HTTPCookieStorage relaunched(path);
    const auto cookies = relaunched.cookies();
    ASSERT_EQ(names(cookies), (std::vector<std::string>{"keep"}));
    EXPECT_EQ(cookies[0].value(), "secret-value");
    EXPECT_TRUE(cookies[0].isHTTPOnly());
    EXPECT_EQ(cookies[0].creationTime(), HTTPCookieStorage::shared().cookies()[0].creationTime());

    // A delete is written through, so a third jar reading the file finds nothing.
    relaunched.deleteCookie(cookies[0]);
    EXPECT_TRUE(HTTPCookieStorage(path).cookies().empty());
}

// A file where the jar's folder belongs (Library/Cookies, or Library above it) is set aside with one line by
// the first write, and the cookies are kept. Before, every write failed without a word, and no cookie
// outlived the launch, in this launch or any later one.
TEST(CookiePersistence, AFileWhereTheJarsFolderBelongsIsSetAsideAndTheCookiesAreKept) {
    // The loop runs twice: once with Library/Cookies replaced by a file, and once with Library
    // itself replaced. Each time the first write moves the file to "<folder>.damaged", prints the
    // one line checked below, makes the folder and writes the jar.
    for (const bool library : {false, true}) {
        SCOPED_TRACE(library ? "Library" : "Library/Cookies");
        test::TempAppHome home;
        const std::string folder = library ? AppHome::library() : AppHome::cookies();
        const std::string path = AppHome::cookies() + "/shared.cookies";
        std::filesystem::remove_all(folder);
        std::ofstream(folder) << "in the way";
        sim::ConsoleCapture capture;
        sim::Console::clearCaptured();
        HTTPCookieStorage jar(path);
        EXPECT_TRUE(jar.cookies().empty());
        const auto from = url("https://portal.example.test/");
        jar.setCookies(HTTPCookie::cookiesWithResponseHeaderFields(
                           HTTPHeaderFields{{"Set-Cookie", "keep=1; Max-Age=3600"}}, from),
                       from, std::nullopt);
        EXPECT_EQ(capture.err(), "[device] cookies: " + folder + " is a file, not a folder; set aside as " +
                                     folder + ".damaged, making the folder\n");
        std::ifstream aside(folder + ".damaged");
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(aside), {}), "in the way");
        EXPECT_EQ(names(HTTPCookieStorage(path).cookies()), (std::vector<std::string>{"keep"}));
    }
}

// A jar file that cannot be read now (a permission, too many open files, an I/O error) still holds the
// cookies of earlier launches: the jar says so once and keeps what it is given in memory only, so a later
// launch that can read the file finds them all. Before, the first cookie set wrote over the file, and every
// kept cookie was lost.
TEST(CookiePersistence, AJarFileThatCannotBeReadNowIsKeptAsItIs) {
    test::TempAppHome home;
    const std::string path = AppHome::cookies() + "/shared.cookies";
    const auto from = url("https://portal.example.test/");
    const auto set = [&](HTTPCookieStorage& jar, const char* cookie) {
        jar.setCookies(
            HTTPCookie::cookiesWithResponseHeaderFields(HTTPHeaderFields{{"Set-Cookie", cookie}}, from), from,
            std::nullopt);
    };
    {
        HTTPCookieStorage earlier(path);
        set(earlier, "kept=1; Max-Age=3600");
    }
    // This makes opening the jar file fail with EIO. The jar then starts empty and keeps new
    // cookies only in memory.
    sim::Faults::fail("file.open", path, EIO, 1);
    sim::ConsoleCapture capture;
    HTTPCookieStorage unreadable(path);
    EXPECT_TRUE(unreadable.cookies().empty());
    set(unreadable, "later=1; Max-Age=3600");
    EXPECT_EQ(names(unreadable.cookies()), (std::vector<std::string>{"later"}));
    // The failure is reported once, with the strerror text, and the file is not written.
    EXPECT_EQ(capture.err(),
              "[device] cookies: " + path + " cannot be read (Input/output error); kept as it is\n");
    sim::Faults::reset();
    // Once the fault is cleared, the file still holds only the earlier "kept" cookie; "later"
    // never reached it.
    EXPECT_EQ(names(HTTPCookieStorage(path).cookies()), (std::vector<std::string>{"kept"}));
}

TEST(CookiePersistence, ADamagedFileGivesAnEmptyJar) {
    test::TempAppHome home;
    const std::string path = AppHome::cookies() + "/damaged.cookies";
    // Truncated JSON gives an empty jar rather than a failure.
    std::ofstream(path) << "{\"cookies\": [ {\"name\": 1}, ";
    HTTPCookieStorage jar(path);
    EXPECT_TRUE(jar.cookies().empty());
    // Entries are checked one by one. A non-object entry, a name that is not a string, a
    // public-suffix domain and an expiry that is not a number each drop only their own entry, so
    // "b" is still read.
    std::ofstream(path)
        << R"({"version":1,"cookies":[{"name":"a","domain":".test","expires":9e12},7,{"name":1},)"
           R"({"name":"c","domain":"portal.example.test","expires":"soon"},)"
           R"({"name":"b","value":"2","domain":"portal.example.test","path":"/","expires":9e12}]})";
    EXPECT_EQ(names(HTTPCookieStorage(path).cookies()), (std::vector<std::string>{"b"}));
}

} // namespace
} // namespace plat
