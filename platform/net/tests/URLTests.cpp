#include "platform/foundation/String.hpp"
#include "platform/net/PercentCoding.hpp"
#include "platform/net/URL.hpp"
#include "platform/net/URLComponents.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

using plat::URL;
using plat::URLComponents;
using plat::URLQueryItem;

TEST(URL, RefusesWhatTheDeviceRefuses) {
    const char* refused[] = {
        "",
        "https://h.test/a b",
        "https://h.test/\"",
        "https://h.test/<",
        "https://h.test/>",
        "https://h.test/\\",
        "https://h.test/^",
        "https://h.test/`",
        "https://h.test/{",
        "https://h.test/|",
        "https://h.test/}",
        "https://h.test/\t",
        "https://h.test/\x7f",
        "https://h.test/\xc3\xa9",
        "https://h.test/%",
        "https://h.test/%4",
        "https://h.test/%zz",
        "https://h.test/?q=%G0",
        " https://h.test/",
        "https://h.test:80x/",
        "https://h.test:99999/",
        "https://[::1/",
    };
    for (const char* text : refused) {
        EXPECT_FALSE(URL::parse(text).has_value()) << "accepted: " << text;
    }
    EXPECT_FALSE(URL::parse(std::string("https://h.test/\0a", 17)).has_value());
}

TEST(URL, TakesPortsUpTo65535) {
    const struct {
        const char* text;
        bool parses;
        std::optional<int> port;
    } cases[] = {
        {"https://h.test:0/", true, 0},
        {"https://h.test:00443/", true, 443},
        {"https://h.test:65535/", true, 65535},
        {"https://h.test:65536/", false, std::nullopt},
        {"https://h.test:99999/", false, std::nullopt},
        {"https://h.test:123456/", false, std::nullopt},
        {"https://h.test:/", true, std::nullopt},
        {"https://[::1]:8080/%41", true, 8080},
        {"https://h.test/%41", true, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto url = URL::parse(c.text);
        ASSERT_EQ(url.has_value(), c.parses) << c.text;
        if (url) {
            EXPECT_EQ(url->port(), c.port) << c.text;
        }
    }
}

TEST(URL, SchemeTextAndHasHostAgreeWithSchemeAndHost) {
    for (const char* text : {"https://h.test/", "HTTP://H.TEST", "https:///p", "https://[]/",
                             "https://[::1]:80/", "https://%41%42/", "https://user@/",
                             "mailto:someone@h.test", "//h.test/p", "relative/path", "file:///tmp/x"}) {
        const auto url = URL::parse(text);
        ASSERT_TRUE(url.has_value()) << text;
        EXPECT_EQ(url->schemeText(), url->scheme().value_or("")) << text;
        const auto host = url->host();
        EXPECT_EQ(url->hasHost(), host && !host->empty()) << text;
    }
}

TEST(URL, KeepsTheTextExactlyAsGiven) {
    const char* kept[] = {
        "https://h.test/login?ignore_ntlm=1/",
        "HTTPS://H.TEST/A/../B/./c",
        "https://h.test",
        "https://h.test/a%2Fb?x=%41#frag#more",
        "abc",
        "//h.test/p",
        "mailto:someone@h.test",
        "https://h.test/?",
        "https://h.test/#",
    };
    for (const char* text : kept) {
        const auto url = URL::parse(text);
        ASSERT_TRUE(url.has_value()) << text;
        EXPECT_EQ(url->absoluteString(), text);
        EXPECT_EQ(url->description(), text);
    }
}

TEST(URL, ReadsComponents) {
    const auto url =
        URL::parse("https://us%40er:p%3Aw@Portal.Example.test:8443/a/b%20c/file.tar.gz/?x=1&y=%2F#top");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->scheme(), "https");
    EXPECT_EQ(url->user(), "us@er");
    EXPECT_EQ(url->password(), "p:w");
    EXPECT_EQ(url->host(), "Portal.Example.test");
    EXPECT_EQ(url->port(), 8443);
    EXPECT_EQ(url->path(), "/a/b c/file.tar.gz");
    EXPECT_EQ(url->percentEncodedPath(), "/a/b%20c/file.tar.gz/");
    EXPECT_TRUE(url->hasDirectoryPath());
    EXPECT_EQ(url->query(), "x=1&y=%2F");
    EXPECT_EQ(url->fragment(), "top");
    EXPECT_EQ(url->lastPathComponent(), "file.tar.gz");
    EXPECT_EQ(url->pathExtension(), "gz");
    EXPECT_FALSE(url->isFileURL());

    const auto bare = URL::parse("https://h.test");
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->path(), "");
    EXPECT_FALSE(bare->port());
    EXPECT_FALSE(bare->user());
    EXPECT_FALSE(bare->query());
    EXPECT_FALSE(bare->fragment());

    const auto v6 = URL::parse("http://[::1]:8080/x");
    ASSERT_TRUE(v6);
    EXPECT_EQ(v6->host(), "::1");
    EXPECT_EQ(v6->port(), 8080);

    const auto emptyQuery = URL::parse("https://h.test/p?");
    ASSERT_TRUE(emptyQuery);
    EXPECT_EQ(emptyQuery->query(), "");
}

TEST(URL, RelativeReferencesHaveNoSchemeOrHost) {
    for (const char* text : {"abc", "a/b/c", "../x?y", "#f", "?q", "1a:b"}) {
        const auto url = URL::parse(text);
        ASSERT_TRUE(url) << text;
        EXPECT_FALSE(url->isAbsolute()) << text;
        EXPECT_FALSE(url->scheme()) << text;
        EXPECT_FALSE(url->host()) << text;
    }
    const auto networkPath = URL::parse("//h.test/p");
    ASSERT_TRUE(networkPath);
    EXPECT_FALSE(networkPath->scheme());
    EXPECT_EQ(networkPath->host(), "h.test");
}

TEST(URL, ResolvesLikeTheReferenceExamples) {
    const auto base = URL::parse("http://a/b/c/d;p?q");
    ASSERT_TRUE(base);
    const std::pair<const char*, const char*> cases[] = {
        {"g:h", "g:h"},
        {"g", "http://a/b/c/g"},
        {"./g", "http://a/b/c/g"},
        {"g/", "http://a/b/c/g/"},
        {"/g", "http://a/g"},
        {"//g", "http://g"},
        {"?y", "http://a/b/c/d;p?y"},
        {"g?y", "http://a/b/c/g?y"},
        {"#s", "http://a/b/c/d;p?q#s"},
        {"g#s", "http://a/b/c/g#s"},
        {"g?y#s", "http://a/b/c/g?y#s"},
        {";x", "http://a/b/c/;x"},
        {"g;x", "http://a/b/c/g;x"},
        {"g;x?y#s", "http://a/b/c/g;x?y#s"},
        {".", "http://a/b/c/"},
        {"./", "http://a/b/c/"},
        {"..", "http://a/b/"},
        {"../", "http://a/b/"},
        {"../g", "http://a/b/g"},
        {"../..", "http://a/"},
        {"../../", "http://a/"},
        {"../../g", "http://a/g"},
        {"../../../g", "http://a/g"},
        {"../../../../g", "http://a/g"},
        {"/./g", "http://a/g"},
        {"/../g", "http://a/g"},
        {"g.", "http://a/b/c/g."},
        {".g", "http://a/b/c/.g"},
        {"g..", "http://a/b/c/g.."},
        {"..g", "http://a/b/c/..g"},
        {"./../g", "http://a/b/g"},
        {"./g/.", "http://a/b/c/g/"},
        {"g/./h", "http://a/b/c/g/h"},
        {"g/../h", "http://a/b/c/h"},
        {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
        {"g;x=1/../y", "http://a/b/c/y"},
        {"g?y/./x", "http://a/b/c/g?y/./x"},
        {"g?y/../x", "http://a/b/c/g?y/../x"},
        {"g#s/./x", "http://a/b/c/g#s/./x"},
        {"g#s/../x", "http://a/b/c/g#s/../x"},
        {"http:g", "http:g"},
    };
    for (const auto& [ref, expected] : cases) {
        const auto r = URL::parse(ref);
        ASSERT_TRUE(r) << ref;
        const auto resolved = r->resolved(*base);
        ASSERT_TRUE(resolved) << ref;
        EXPECT_EQ(resolved->absoluteString(), expected) << ref;
    }
    // A base with a host and no path gets a root before the merged segment.
    EXPECT_EQ(URL::parse("x")->resolved(*URL::parse("https://h.test"))->absoluteString(), "https://h.test/x");
}

TEST(URL, EditsThePath) {
    const auto base = URL::parse("https://h.test/api/v1?x=1#f");
    ASSERT_TRUE(base);
    EXPECT_EQ(base->appendingPathComponent("items").absoluteString(), "https://h.test/api/v1/items?x=1#f");
    EXPECT_EQ(base->appendingPathComponent("a b?").absoluteString(), "https://h.test/api/v1/a%20b%3F?x=1#f");
    EXPECT_EQ(base->appendingPathComponent("d", true).absoluteString(), "https://h.test/api/v1/d/?x=1#f");
    EXPECT_EQ(URL::parse("https://h.test")->appendingPathComponent("x").absoluteString(), "https://h.test/x");
    EXPECT_EQ(URL::parse("https://h.test/a/")->appendingPathComponent("x").absoluteString(),
              "https://h.test/a/x");

    EXPECT_EQ(base->deletingLastPathComponent().absoluteString(), "https://h.test/api/?x=1#f");
    EXPECT_EQ(URL::parse("https://h.test/a/b/")->deletingLastPathComponent().absoluteString(),
              "https://h.test/a/");
    EXPECT_EQ(URL::parse("https://h.test/")->deletingLastPathComponent().absoluteString(), "https://h.test/");
}

// Copies share the parsed text: each copy, and each URL made from one, still reads as its own, even when
// the URL it came from is gone; the text of a URL moved from reads as empty rather than failing.
TEST(URL, CopiesAndURLsMadeFromThemStandApart) {
    std::optional<URL> original = URL::parse("https://h.test/api/v1/items?page=2#top");
    ASSERT_TRUE(original);
    const URL copy = *original;
    const URL appended = copy.appendingPathComponent("more");
    const URL shorter = copy.deletingLastPathComponent();
    std::optional<URL> moved = std::move(*original);
    original.reset();
    EXPECT_EQ(copy.absoluteString(), "https://h.test/api/v1/items?page=2#top");
    EXPECT_EQ(copy.path(), "/api/v1/items");
    EXPECT_EQ(copy.query(), "page=2");
    EXPECT_EQ(appended.absoluteString(), "https://h.test/api/v1/items/more?page=2#top");
    EXPECT_EQ(shorter.absoluteString(), "https://h.test/api/v1/?page=2#top");
    EXPECT_EQ(*moved, copy);
    EXPECT_EQ(std::hash<URL>{}(*moved), std::hash<URL>{}(copy));
    EXPECT_LT(shorter, copy);

    URL from = *URL::parse("https://h.test/x");
    const URL to = std::move(from);
    EXPECT_EQ(to.absoluteString(), "https://h.test/x");
    EXPECT_EQ(from.absoluteString(), ""); // NOLINT(bugprone-use-after-move): what a moved-from URL reads
}

TEST(URL, FileURLs) {
    const auto url = URL::file("/var/app home/Library/x.plist");
    EXPECT_TRUE(url.isFileURL());
    EXPECT_EQ(url.absoluteString(), "file:///var/app%20home/Library/x.plist");
    EXPECT_EQ(url.path(), "/var/app home/Library/x.plist");
    EXPECT_FALSE(url.host());
    EXPECT_EQ(url.pathExtension(), "plist");
    EXPECT_EQ(URL::file("/tmp/d", true).absoluteString(), "file:///tmp/d/");
    EXPECT_TRUE(URL::parse("FILE:///x")->isFileURL());
    EXPECT_EQ(URL::file("rel/x").path().front(), '/');
}

// ASCII text takes a table of each set's ASCII members; every byte of it must come out as the foundation's
// encoder over the full set has it, and text with other bytes still goes the full way.
TEST(URL, PercentEncodingOfEveryASCIIByteMatchesTheFullSets) {
    using plat::net::CharacterSet;
    const std::pair<CharacterSet, plat::CharacterSet> sets[] = {
        {CharacterSet::path, plat::CharacterSet::urlPathAllowed()},
        {CharacterSet::query, plat::CharacterSet::urlQueryAllowed()},
        {CharacterSet::fragment, plat::CharacterSet::urlFragmentAllowed()},
        {CharacterSet::host, plat::CharacterSet::urlHostAllowed()},
        {CharacterSet::user, plat::CharacterSet::urlUserAllowed()},
        {CharacterSet::password, plat::CharacterSet::urlPasswordAllowed()},
        {CharacterSet::queryItem, plat::CharacterSet::fromCharacters(
                                      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~!$'()*+,;:@/?")},
        {CharacterSet::queryParameter,
         plat::CharacterSet::fromCharacters("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~/?")},
        {CharacterSet::pathSegment,
         plat::CharacterSet::fromCharacters("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~:")},
        {CharacterSet::unreserved,
         plat::CharacterSet::fromCharacters("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~")},
        {CharacterSet::folderName,
         plat::CharacterSet::fromCharacters("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_~")},
    };
    for (const auto& [set, full] : sets) {
        std::string all;
        for (int c = 0; c < 128; ++c) {
            const std::string one(1, static_cast<char>(c));
            EXPECT_EQ(plat::net::percentEncode(one, set), *plat::String::addingPercentEncoding(one, full))
                << "byte " << c << " set " << static_cast<int>(set);
            all += one;
        }
        EXPECT_EQ(plat::net::percentEncode(all, set), *plat::String::addingPercentEncoding(all, full));
    }
    EXPECT_EQ(plat::net::percentEncode("/caf\xC3\xA9 x", CharacterSet::path), "/caf%C3%A9%20x");
    EXPECT_EQ(plat::net::percentEncode("/bad\xFF", CharacterSet::path), "/bad%FF");
    EXPECT_EQ(plat::net::percentEncode("1:42:ios/x?y", CharacterSet::pathSegment), "1:42:ios%2Fx%3Fy");
    // A folder entry's name never names the folder, its parent or a path.
    for (const auto& [name, entry] : std::vector<std::pair<std::string, std::string>>{
             {".", "%2E"}, {"..", "%2E%2E"}, {"../x", "%2E%2E%2Fx"}, {"a b~_-", "a%20b~_-"},
             {"caf\xC3\xA9", "caf%C3%A9"}, {"bad\xFF", "bad%FF"}}) {
        EXPECT_EQ(plat::net::percentEncode(name, CharacterSet::folderName), entry) << name;
    }
}

// The unreserved set keeps one path segment or one query name or value whole, whatever the text holds.
TEST(URL, UnreservedPercentEncodingEscapesEveryOtherByte) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"AZaz09-._~", "AZaz09-._~"},
        {"a/b?c&d=e+f g#h%", "a%2Fb%3Fc%26d%3De%2Bf%20g%23h%25"},
        {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf%C3%A9%20%F0%9F%98%80"},
        // Bytes that are not UTF-8 and a NUL are carried too, each as its own escape.
        {"bad\xFF\xC3", "bad%FF%C3"},
        {std::string("a\0b", 3), "a%00b"},
    };
    for (const auto& [text, encoded] : cases) {
        EXPECT_EQ(plat::net::percentEncode(text, plat::net::CharacterSet::unreserved), encoded) << text;
        EXPECT_EQ(plat::net::percentDecode(encoded).value_or("(none)"),
                  plat::String::isValidUTF8(text) ? text : "(none)");
    }
}

TEST(URLComponents, NoQueryDiffersFromEmptyQuery) {
    auto none = URLComponents::parse("https://h.test/p");
    auto empty = URLComponents::parse("https://h.test/p?");
    ASSERT_TRUE(none && empty);
    EXPECT_FALSE(none->percentEncodedQuery());
    EXPECT_FALSE(none->queryItems());
    EXPECT_EQ(empty->percentEncodedQuery(), "");
    ASSERT_TRUE(empty->queryItems());
    EXPECT_TRUE(empty->queryItems()->empty());
    EXPECT_EQ(empty->url()->absoluteString(), "https://h.test/p?");

    ASSERT_TRUE(none->setPercentEncodedQuery(""));
    EXPECT_EQ(none->string(), "https://h.test/p?");
    ASSERT_TRUE(none->setPercentEncodedQuery(std::nullopt));
    EXPECT_EQ(none->string(), "https://h.test/p");
}

TEST(URLComponents, PercentEncodedQuerySetterValidates) {
    auto c = URLComponents::parse("https://h.test/p?keep=1");
    ASSERT_TRUE(c);
    for (const char* bad : {"a b", "a=%", "a=%zz", "x#y", "\xc3\xa9", "a<b"}) {
        EXPECT_FALSE(c->setPercentEncodedQuery(bad)) << bad;
        EXPECT_EQ(c->percentEncodedQuery(), "keep=1");
    }
    EXPECT_TRUE(c->setPercentEncodedQuery("a=%20&b=/?:@"));
    EXPECT_EQ(c->query(), "a= &b=/?:@");
}

TEST(URLComponents, QueryItemsRoundTrip) {
    URLComponents c;
    c.setScheme("https");
    c.setHost("h.test");
    c.setPath("/a b");
    c.setQueryItems(
        std::vector<URLQueryItem>{{"q", "x&y=z"}, {"flag", std::nullopt}, {"sp ace", "1+1"}, {"e", ""}});
    EXPECT_EQ(c.string(), "https://h.test/a%20b?q=x%26y%3Dz&flag&sp%20ace=1+1&e=");
    const auto items = URLComponents::make(*c.url())->queryItems();
    ASSERT_TRUE(items);
    EXPECT_EQ(*items, (std::vector<URLQueryItem>{
                          {"q", "x&y=z"}, {"flag", std::nullopt}, {"sp ace", "1+1"}, {"e", ""}}));
}

TEST(URLComponents, TakesApartAndRebuilds) {
    const auto c = URLComponents::parse("https://u:p@[::1]:8443/a%2Fb?x#f");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->user(), "u");
    EXPECT_EQ(c->password(), "p");
    EXPECT_EQ(c->host(), "::1");
    EXPECT_EQ(c->port(), 8443);
    EXPECT_EQ(c->path(), "/a/b");
    EXPECT_EQ(c->percentEncodedPath(), "/a%2Fb");
    EXPECT_EQ(c->string(), "https://u:p@[::1]:8443/a%2Fb?x#f");

    URLComponents bad;
    bad.setHost("h.test");
    bad.setPath("relative");
    EXPECT_FALSE(bad.url());
    URLComponents slashes;
    slashes.setPath("//x");
    EXPECT_FALSE(slashes.url());
    URLComponents v6;
    v6.setScheme("http");
    v6.setHost("::1");
    EXPECT_EQ(v6.url()->host(), "::1");
    EXPECT_FALSE(v6.setScheme("1http"));
    EXPECT_FALSE(v6.setPort(70000));
}
