// The kit host's back ends over real TLS: the settings document for unknown, registered and changed apps,
// refused requests, and onboarding forms that are well formed, malformed or for an unknown app.

#include "devserver/DefaultRoutes.hpp"
#include "devserver/KitHostRoutes.hpp"
#include "devserver/Server.hpp"
#include "devserver/tests/CurlClient.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <string>

namespace devserver {
namespace {

using nlohmann::json;
using testing::Call;
using testing::Client;

// Forty lowercase letters, the token every authorised call sends; the refusal test below shows 40
// uppercase letters, 39 or 41 letters, or a final "g" are each answered 403 instead.
const std::string kKitToken = std::string(40, 'a');
// Registered apps are looked up by key and identifier, so service_->app and the settings route
// find only apps registered under this key.
const std::string kKitKey = "key-1";

// A body as the kit host writes it: "MIME-Version" line, parts, closing boundary.
std::string kitForm(const std::vector<std::pair<std::string, std::string>>& parts, const std::string& boundary = "B") {
    // The malformed cases below strip exactly this line, 19 bytes, to show a body without it is
    // refused.
    std::string body = "MIME-Version: 1.0\r\n";
    // Each part is the "--" delimiter, a Content-Disposition naming it, a text/plain type, a blank
    // line, the value and CRLF; kitForm({{"a","1"}}) gives "MIME-Version:
    // 1.0\r\n--B\r\nContent-Disposition: form-data; name=\"a\"\r\nContent-Type:
    // text/plain\r\n\r\n1\r\n--B--\r\n".
    for (const auto& [name, value] : parts)
        body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name +
                "\"\r\nContent-Type: text/plain\r\n\r\n" + value + "\r\n";
    // With the default boundary the closing delimiter "--B--\r\n" is 7 bytes, which the "no
    // closing boundary" case cuts off.
    return body + "--" + boundary + "--\r\n";
}

class KitHostRoutesTest : public ::testing::Test {
protected:
    // Runs once for the suite, before any test makes a Client.
    static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_DEFAULT); }

    void SetUp() override {
        // mkdtemp fills in the XXXXXX of the buffer in place, so afterwards pattern holds the path
        // of the folder it made.
        std::string pattern = (std::filesystem::temp_directory_path() / "kit-routes-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        installDefaultRoutes(server_);
        // Kept so tests can register apps, choose analytics and read onboardings without going
        // through HTTP.
        service_ = installKitHostRoutes(server_);
        // The server must be started before its CA can be written; clients trust only that file.
        ASSERT_TRUE(server_.start()) << server_.error();
        ASSERT_TRUE(server_.writeCa((dir_ / "ca.pem").string()));
    }
    void TearDown() override {
        // Stopped before the folder goes, since the clients read ca.pem from it.
        server_.stop();
        std::filesystem::remove_all(dir_);
    }

    testing::Result call(const std::string& method, const std::string& host, const std::string& target,
                         std::optional<std::string> body = std::nullopt, std::vector<std::string> headers = {},
                         bool authorised = true) {
        // A fresh client per call, resolving only the named host to the server and trusting only
        // the written CA.
        Client client({server_.resolveEntry(host)}, (dir_ / "ca.pem").string());
        Call c = Call::to(method, "https://" + host + target).timeout(10000);
        // With authorised false none of these headers is sent, so a test can pass its own key and
        // token through headers instead.
        if (authorised) {
            c.header("X-Vuzidorazav-API-Key: " + kKitKey);
            c.header("X-Vuzidorazav-Developer-Token: " + kKitToken);
        }
        for (auto& h : headers)
            c.header(std::move(h));
        // Without a body the call is sent as it is, which the GET calls rely on.
        if (body)
            c.send(std::move(*body));
        return client.perform(c);
    }
    testing::Result settings(const std::string& query) {
        // An empty query still leaves the trailing "?", so the route sees no build, display
        // version or instance.
        return call("GET", kKitSettingsHost, std::string(kKitSettingsPathPrefix) + "com.example.app/settings?" + query);
    }
    testing::Result onboard(const std::string& method, const std::string& path, const std::string& body,
                            std::vector<std::string> headers = {"Content-Type: multipart/form-data; boundary=B"}) {
        return call(method, kKitApiHost, path, body, std::move(headers));
    }

    std::filesystem::path dir_;
    Server server_;
    std::shared_ptr<KitHostService> service_;
};

TEST_F(KitHostRoutesTest, TheSettingsSayNewUntilTheAppIsRegisteredThenWhetherItChanged) {
    // The same values later given to registerApp, so after registration this query reports no
    // update.
    const std::string query = "build_version=41&display_version=2.3&instance=abc&source=1";
    auto reply = settings(query);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_NE(reply.headers.find("application/json"), std::string::npos);
    auto document = json::parse(reply.body);
    EXPECT_EQ(document["app"]["status"], "new");
    EXPECT_EQ(document["app"]["update_required"], false);
    // Comparing one member outside "app" with the template shows the route changes only what it
    // must.
    EXPECT_EQ(document["settings_version"], json::parse(kitSettingsTemplate())["settings_version"])
        << "the template's other members are kept";

    // Registers com.example.app under kKitKey with instance "abc", build "41" and display version
    // "2.3", matching the first query.
    service_->registerApp({kKitKey, "com.example.app", "abc", "41", "2.3"});
    struct Case {
        std::string query;
        bool updateRequired;
    };
    // Same values give false; build 41 to 42, display 2.3 to 2.4, instance abc to abd, or a query
    // missing display_version each give true.
    for (const auto& c : std::vector<Case>{{query, false},
                                           {"build_version=42&display_version=2.3&instance=abc&source=1", true},
                                           {"build_version=41&display_version=2.4&instance=abc&source=1", true},
                                           {"build_version=41&display_version=2.3&instance=abd&source=1", true},
                                           {"build_version=41&instance=abc", true}}) {
        document = json::parse(settings(c.query).body);
        EXPECT_EQ(document["app"]["status"], "activated") << c.query;
        EXPECT_EQ(document["app"]["update_required"], c.updateRequired) << c.query;
    }
    // Another key's app of the same identifier is another app.
    service_->registerApp({"other", "com.example.other", "abc", "41", "2.3"});
    // The call sends kKitKey, while com.example.other was registered under "other", so the lookup
    // misses and the status is "new".
    EXPECT_EQ(json::parse(call("GET", kKitSettingsHost, std::string(kKitSettingsPathPrefix) + "com.example.other/settings")
                              .body)["app"]["status"],
              "new");
}

// The "analytics" section starts as the fixture's; chosen members go over it, and later choices over those.
TEST_F(KitHostRoutesTest, TheAnalyticsSectionTakesTheChosenMembers) {
    const json fixture = json::parse(kitSettingsTemplate())["analytics"];
    ASSERT_TRUE(fixture.is_object());
    // Before any choice the served section equals the fixture's.
    EXPECT_EQ(json::parse(settings("").body)["analytics"], fixture);
    // kitHostService(server_) hands back the same shared pointer that installKitHostRoutes
    // returned in SetUp.
    EXPECT_EQ(kitHostService(server_), service_) << "the service installed last";

    // First choice sets sampling_rate 10 and flush_interval_secs 30; the second overwrites
    // flush_interval_secs to 60, erases track_custom_events through its null and adds url "u".
    EXPECT_TRUE(service_->chooseAnalytics(R"({"sampling_rate":10,"flush_interval_secs":30})"));
    EXPECT_TRUE(service_->chooseAnalytics(R"({"flush_interval_secs":60,"track_custom_events":null,"url":"u"})"));
    // An array, a number, a truncated object and an empty text each return false; the final
    // comparison shows they change nothing.
    for (const char* refused : {"[1]", "7", "{", ""}) {
        EXPECT_FALSE(service_->chooseAnalytics(refused)) << refused;
    }
    // The expected section replays the two accepted choices on the fixture: sampling_rate 10,
    // flush_interval_secs 60 over 30, track_custom_events gone, url added.
    json expected = fixture;
    expected["sampling_rate"] = 10;
    expected["flush_interval_secs"] = 60;
    expected.erase("track_custom_events");
    expected["url"] = "u";
    EXPECT_EQ(json::parse(settings("").body)["analytics"], expected);
}

TEST_F(KitHostRoutesTest, RequestsWithoutKeyOrWithABadTokenAreRefused) {
    const std::string target = std::string(kKitSettingsPathPrefix) + "com.example.app/settings";
    // No key and no token gives 401, apart from the 403 a bad token gets below.
    EXPECT_EQ(call("GET", kKitSettingsHost, target, std::nullopt, {}, false).status, 401);
    for (const std::string& token : std::vector<std::string>{"", "abc", std::string(40, 'A'), std::string(39, 'a'), std::string(41, 'a'),
                                    std::string(39, 'a') + "g"}) {
        // Key "k" is sent with each bad token; only the token changes between iterations.
        EXPECT_EQ(call("GET", kKitSettingsHost, target, std::nullopt,
                       {"X-Vuzidorazav-API-Key: k", "X-Vuzidorazav-Developer-Token: " + token}, false)
                      .status,
                  403)
            << token;
    }
    // Onboarding refuses the same way, and a refused request leaves no onboarding recorded.
    EXPECT_EQ(call("POST", kKitApiHost, kKitAppsPath, kitForm({{"app[identifier]", "x"}}), {}, false).status, 401);
    EXPECT_TRUE(service_->onboardings().empty());
}

TEST_F(KitHostRoutesTest, OnboardingCreatesUpdatesAndRefusesMalformedForms) {
    const std::string update = std::string(kKitAppsPath) + "/com.example.app";
    const auto good = kitForm({{"app[identifier]", "com.example.app"},
                               {"app[instance_identifier]", "abc"},
                               {"app[build_version]", "41"},
                               {"app[display_version]", "2.3"}});
    // PUT updates only an existing app, so before any POST it is 404.
    EXPECT_EQ(onboard("PUT", update, good).status, 404) << "no such app yet";
    EXPECT_EQ(onboard("POST", kKitAppsPath, good).status, 201);
    // The created app is found under the key the call sent.
    auto app = service_->app(kKitKey, "com.example.app");
    ASSERT_TRUE(app);
    EXPECT_EQ(app->buildVersion, "41");
    const auto changed = kitForm({{"app[identifier]", "com.example.app"},
                                  {"app[instance_identifier]", "abc"},
                                  {"app[build_version]", "42"},
                                  {"app[display_version]", "2.3"}});
    // PUT replaces the registered build version, 41 becoming 42.
    EXPECT_EQ(onboard("PUT", update, changed).status, 200);
    EXPECT_EQ(service_->app(kKitKey, "com.example.app")->buildVersion, "42");

    struct Malformed {
        std::string what;
        std::string body;
        std::vector<std::string> headers;
    };
    const std::string type = "Content-Type: multipart/form-data; boundary=B";
    const std::vector<Malformed> cases = {
        {"no multipart type", good, {"Content-Type: text/plain"}},
        {"no boundary", good, {"Content-Type: multipart/form-data"}},
        {"another boundary", good, {"Content-Type: multipart/form-data; boundary=C"}},
        {"no MIME-Version line", good.substr(std::string("MIME-Version: 1.0\r\n").size()), {type}},
        {"no closing boundary", good.substr(0, good.size() - 7), {type}},
        {"bytes after the end", good + "x", {type}},
        {"a part without a name",
         "MIME-Version: 1.0\r\n--B\r\nContent-Disposition: form-data\r\n\r\nx\r\n--B--\r\n", {type}},
        {"a header line without a colon",
         "MIME-Version: 1.0\r\n--B\r\nContent-Disposition: form-data; name=\"a\"\r\nbroken\r\n\r\nx\r\n--B--\r\n", {type}},
        {"no identifier", kitForm({{"app[name]", "x"}}), {type}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(onboard("POST", kKitAppsPath, c.body, c.headers).status, 400) << c.what;

    const auto seen = service_->onboardings();
    // Each request that reached onboarding is recorded: the 404 PUT, the POST, the 200 PUT, then
    // one per malformed case, in that order.
    ASSERT_EQ(seen.size(), 3 + cases.size());
    EXPECT_EQ(seen[1].method, "POST");
    ASSERT_TRUE(seen[1].form);
    // Parts keep the order they were sent, so index 2 is the third, app[build_version].
    EXPECT_EQ(seen[1].form->parts.size(), 4u);
    EXPECT_EQ(seen[1].form->parts[2].name, "app[build_version]");
    EXPECT_EQ(seen[1].form->parts[2].body, "41");
    // kitForm writes "Content-Type", and the part's header is found under the lowercase name.
    EXPECT_EQ(seen[1].form->parts[2].header("content-type"), "text/plain");
    // From index 3 up to the one before last: the malformed cases that never parsed, with a reason
    // given for each.
    for (size_t i = 3; i + 1 < seen.size(); ++i) {
        EXPECT_FALSE(seen[i].form) << cases[i - 3].what;
        EXPECT_FALSE(seen[i].problem.empty()) << cases[i - 3].what;
    }
    // The last case parsed but is refused for what it lacks.
    ASSERT_TRUE(seen.back().form) << "well formed, but it names no app";
    EXPECT_EQ(seen.back().problem, "no app[identifier]");
}

// The onboarding forms and the registry hold no more than their bound: past it the oldest forms let go of
// their parts (the rest of the onboarding stays) and the apps registered longest ago are forgotten, so their
// settings say "new" again; the latest are whole.
TEST_F(KitHostRoutesTest, KeptFormsAndAppsStayWithinTheirBound) {
    // 512 << 10 is 524288 bytes, 512 KiB.
    constexpr std::uint64_t kBound = 512 << 10;
    service_->setKeptBytes(kBound);
    // Each form carries about 80 KiB of part bodies, so 16 bring about 1.25 MiB, past the bound
    // twice; the 40 KiB build versions alone bring about 640 KiB to the registry, past it too.
    const std::string icon(40 << 10, 'i');
    const std::string build(40 << 10, 'b');
    std::vector<std::string> identifiers;
    for (int i = 0; i < 16; ++i) {
        identifiers.push_back("com.example.app" + std::to_string(i));
        ASSERT_EQ(onboard("POST", kKitAppsPath,
                          kitForm({{"app[identifier]", identifiers.back()},
                                   {"app[build_version]", build},
                                   {"app[icon][data]", icon}}))
                      .status,
                  201);
    }
    const auto seen = service_->onboardings();
    ASSERT_EQ(seen.size(), identifiers.size()) << "every onboarding stays listed";
    std::uint64_t keptForms = 0;
    for (const auto& onboarding : seen) {
        ASSERT_TRUE(onboarding.form);
        EXPECT_EQ(onboarding.status, 201);
        // A released onboarding is exactly one whose parts are gone.
        EXPECT_EQ(onboarding.released, onboarding.form->parts.empty());
        for (const auto& part : onboarding.form->parts)
            keptForms += part.body.size();
    }
    EXPECT_LE(keptForms, kBound);
    EXPECT_TRUE(seen.front().released);
    ASSERT_FALSE(seen.back().released);
    EXPECT_EQ(seen.back().form->part("app[icon][data]")->body, icon) << "the latest is kept whole";

    std::uint64_t keptApps = 0;
    for (const auto& app : service_->apps())
        keptApps += app.identifier.size() + app.buildVersion.size();
    EXPECT_LE(keptApps, kBound);
    // The first app registered is the first forgotten.
    EXPECT_FALSE(service_->app(kKitKey, identifiers.front()));
    const auto latest = service_->app(kKitKey, identifiers.back());
    ASSERT_TRUE(latest);
    EXPECT_EQ(latest->buildVersion, build);
    const auto forgotten =
        call("GET", kKitSettingsHost,
             std::string(kKitSettingsPathPrefix) + identifiers.front() + "/settings?instance=x");
    ASSERT_EQ(forgotten.status, 200);
    EXPECT_EQ(json::parse(forgotten.body)["app"]["status"], "new");
}

TEST_F(KitHostRoutesTest, AFileAndBinaryBytesSurviveTheParse) {
    // Thirteen bytes, the length given because the literal holds a NUL; they also hold CR LF
    // followed by "--", which must not end the part since only "\r\n--B" delimits.
    const std::string bytes("\x89PNG\r\n\x1a\n\0\r\n--", 13);
    const std::string body = "MIME-Version: 1.0\r\n--B\r\nContent-Disposition: form-data; name=\"app[identifier]\"\r\n"
                             "Content-Type: text/plain\r\n\r\nx\r\n--B\r\nContent-Disposition: form-data; "
                             "name=\"app[icon][data]\"; filename=\"icon.png\"\r\nContent-Type: image/png\r\n"
                             "Content-Transfer-Encoding: binary\r\n\r\n" +
                             bytes + "\r\n--B--\r\n";
    ASSERT_EQ(onboard("POST", kKitAppsPath, body).status, 201);
    const auto seen = service_->onboardings();
    ASSERT_TRUE(seen[0].form);
    const FormPart* icon = seen[0].form->part("app[icon][data]");
    ASSERT_TRUE(icon);
    // Compared whole, so any byte dropped or changed at the NUL or the embedded CR LF fails.
    EXPECT_EQ(icon->body, bytes);
    // Taken from the filename parameter of the Content-Disposition.
    EXPECT_EQ(icon->fileName, "icon.png");
    EXPECT_EQ(icon->header("Content-Transfer-Encoding"), "binary");
}

} // namespace
} // namespace devserver
