// The push service's routes over real TLS: the store behind them, tag merging, unknown ids, and scripted
// answers for the next request.

#include "devserver/DefaultRoutes.hpp"
#include "devserver/PushRoutes.hpp"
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

// Exercises the push routes end to end: each test sends JSON requests over TLS through a curl
// client pointed at the local server's entry for the push host, then checks both the HTTP answer
// and the PushService store directly. Every test gets a fresh fixture with a temporary directory,
// a server with the push routes installed, and a CA file that the client trusts. SetUp keeps an
// order: it installs the routes before starting the server and writes the CA only after the start
// succeeds. Later tests cover eviction under a memory bound and one-shot scripted replies that
// replace the service's own answer.
const std::string kApi = "https://push.example.test/api/v1/";
const std::string kApp = "4e1b7c2a-9d3f-4a6e-b5c8-2f7a0d9e3b61";

class PushRoutesTest : public ::testing::Test {
protected:
    // Runs once per suite, before any Client is built in the tests.
    static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_DEFAULT); }

    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "push-routes-XXXXXX").string();
        // mkdtemp rewrites the XXXXXX in place, so it needs the mutable buffer; a null return
        // means no directory, and the ASSERT ends SetUp early.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        // The returned service is kept so that tests can read and configure the store behind the
        // routes without going through HTTP.
        service_ = installPushRoutes(server_);
        ASSERT_TRUE(server_.start()) << server_.error();
        ASSERT_TRUE(server_.writeCa((dir_ / "ca.pem").string()));
    }
    void TearDown() override {
        server_.stop();
        // Removes ca.pem and ca2.pem along with the directory.
        std::filesystem::remove_all(dir_);
    }

    testing::Result call(const std::string& method, const std::string& path, std::string body = {},
                         long timeoutMs = 10000) {
        // A new client is built for every call, resolving kPushHost through the server's entry and
        // trusting the CA written in SetUp.
        Client client({server_.resolveEntry(kPushHost)}, (dir_ / "ca.pem").string());
        Call c = Call::to(method, kApi + path).header("Content-Type: application/json").timeout(timeoutMs);
        // POST and PUT always carry a body, even an empty one; a GET with an empty body sends
        // none.
        if (!body.empty() || method == "POST" || method == "PUT") {
            c.send(std::move(body));
        }
        return client.perform(c);
    }
    std::string createPlayer() {
        auto created = call("POST", "players", json{{"app_id", kApp}, {"device_type", 0}}.dump());
        EXPECT_EQ(created.status, 200) << created.body;
        // Gives an empty id when the answer lacks "id"; a body that is not JSON makes parse throw.
        return json::parse(created.body).value("id", "");
    }
    // An absent player parses as JSON null, so callers see null rather than an empty optional.
    json record(const std::string& id) { return json::parse(service_->player(id).value_or("null")); }

    std::filesystem::path dir_;
    Server server_;
    std::shared_ptr<PushService> service_;
};

TEST_F(PushRoutesTest, ParametersAnswerForAnyApp) {
    auto params = call("GET", "apps/" + kApp + "/ios_params.js");
    EXPECT_EQ(params.status, 200);
    auto body = json::parse(params.body);
    EXPECT_TRUE(body.contains("fba") && body.contains("require_email_auth") && body.contains("uses_provisional_auth"));
}

TEST_F(PushRoutesTest, APlayerIsCreatedUpdatedAndReadBackWithTagsMerged) {
    const std::string id = createPlayer();
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(service_->playerIds(), std::vector<std::string>{id});

    EXPECT_EQ(call("PUT", "players/" + id, json{{"app_id", kApp}, {"tags", {{"a", "1"}, {"b", "2"}}}}.dump()).status, 200);
    // An empty tag value deletes that key: b goes, c is added, and a from the previous PUT
    // survives.
    EXPECT_EQ(call("PUT", "players/" + id, json{{"app_id", kApp}, {"tags", {{"b", ""}, {"c", "3"}}}, {"net_type", 0}}.dump()).status, 200);
    EXPECT_EQ(record(id)["tags"], (json{{"a", "1"}, {"c", "3"}}));
    EXPECT_EQ(record(id)["net_type"], 0);

    auto tags = call("GET", "players/" + id + "?app_id=" + kApp);
    EXPECT_EQ(tags.status, 200);
    EXPECT_EQ(json::parse(tags.body), (json{{"tags", {{"a", "1"}, {"c", "3"}}}}));
    // Without the app_id query the read is refused.
    EXPECT_EQ(call("GET", "players/" + id).status, 400) << "app_id is required";

    EXPECT_EQ(call("POST", "players/" + id + "/on_session", json{{"app_id", kApp}}.dump()).status, 200);
    EXPECT_EQ(call("POST", "players/" + id + "/on_focus", json{{"app_id", kApp}, {"active_time", 12}}.dump()).status, 200);
    EXPECT_EQ(call("POST", "players/" + id + "/on_purchase",
                   json{{"app_id", kApp}, {"purchases", {{{"sku", "s1"}}}}}.dump()).status, 200);
    EXPECT_EQ(call("POST", "players/" + id + "/email_logout", json{{"app_id", kApp}}.dump()).status, 200);
    // Only writes are logged, in arrival order: the POST logs "create", each PUT logs "update",
    // and the GET reads add nothing.
    EXPECT_EQ(service_->playerEvents(id),
              (std::vector<std::string>{"create", "update", "update", "on_session", "on_focus", "on_purchase",
                                        "email_logout"}));
    EXPECT_EQ(record(id)["active_time"], 12.0);
    EXPECT_EQ(record(id)["purchases"], (json::array({{{"sku", "s1"}}})));
}

TEST_F(PushRoutesTest, UnknownIdsAndBadBodiesAreRefused) {
    const std::string id = createPlayer();
    // Nested far deeper than any message of the push client: storing or copying it would recurse once a
    // level.
    const std::string deep = R"({"app_id":")" + kApp + R"(","tags":{"t":)" + std::string(200000, '[') +
                             std::string(200000, ']') + "}}";
    // Each row is one request and the status it must get: 404 for unknown ids or routes, 400 for
    // bodies that are missing, malformed or too deep.
    const struct {
        const char* method;
        std::string path;
        std::string body;
        long status;
    } cases[] = {
        {"PUT", "players/nobody", json{{"app_id", kApp}}.dump(), 404},
        {"POST", "players/nobody/on_session", json{{"app_id", kApp}}.dump(), 404},
        {"GET", "players/nobody?app_id=" + kApp, "", 404},
        {"PUT", "notifications/nothing", json{{"app_id", kApp}, {"opened", true}}.dump(), 404},
        {"POST", "players", json{{"device_type", 0}}.dump(), 400},
        {"POST", "players", "not json", 400},
        {"PUT", "players/" + id, "[1]", 400},
        {"POST", "players/" + id + "/unknown", json{{"app_id", kApp}}.dump(), 404},
        {"GET", "elsewhere", "", 404},
        {"POST", "players", deep, 400},
        {"PUT", "players/" + id, deep, 400},
        {"POST", "notifications", deep, 400},
    };
    // The method and path are streamed into any failure so that the failing row can be identified.
    for (const auto& c : cases) {
        EXPECT_EQ(call(c.method, c.path, c.body).status, c.status) << c.method << " " << c.path;
    }
    // None of the refused requests may create a player: only the one from createPlayer remains.
    EXPECT_EQ(service_->playerIds().size(), 1u);
}

TEST_F(PushRoutesTest, ANotificationIsPostedAndItsOpeningRecorded) {
    createPlayer();
    auto posted = call("POST", "notifications", json{{"app_id", kApp}, {"contents", {{"en", "hi"}}}}.dump());
    ASSERT_EQ(posted.status, 200);
    auto body = json::parse(posted.body);
    // Exactly one player exists, so the notification reaches one recipient.
    EXPECT_EQ(body["recipients"], 1);
    const std::string id = body["id"];
    EXPECT_EQ(call("PUT", "notifications/" + id, json{{"app_id", kApp}, {"opened", true}}.dump()).status, 200);
    EXPECT_EQ(json::parse(*service_->notification(id))["opened"], true);
}

// The store holds no more than its bound, counted as its records hold memory: past it the players and
// notifications written longest ago are forgotten (a request for one is answered as for an unknown id), while
// one that keeps being written stays, and the latest are whole.
TEST_F(PushRoutesTest, KeptRecordsStayWithinTheirBound) {
    // 1 << 20 is 1048576 bytes.
    constexpr std::uint64_t kBound = 1 << 20;
    service_->setKeptRecordBytes(kBound);
    // Each such tag is 102400 characters, so the 24 notifications alone come to about 2.4 MiB,
    // well past the bound, and eviction must happen.
    const std::string tag(100 << 10, 't');
    // Tags of many short members hold far more memory than their text: counted by text, these would all fit.
    json manyMembers = json::object();
    // 4000 members give roughly 30 KB of text but about 128 KB at 32 bytes a member, the reckoning
    // used below.
    for (int i = 0; i < 4000; ++i) {
        manyMembers["k" + std::to_string(i)] = 1;
    }
    const std::string active = createPlayer();
    std::vector<std::string> players;
    std::vector<std::string> notifications;
    for (int i = 0; i < 24; ++i) {
        SCOPED_TRACE(i);
        auto created = call("POST", "players",
                            json{{"app_id", kApp}, {"tags", i % 2 ? json{{"t", tag}} : manyMembers}}.dump());
        ASSERT_EQ(created.status, 200) << created.body;
        players.push_back(json::parse(created.body)["id"]);
        auto posted =
            call("POST", "notifications", json{{"app_id", kApp}, {"contents", {{"en", tag}}}}.dump());
        ASSERT_EQ(posted.status, 200) << posted.body;
        notifications.push_back(json::parse(posted.body)["id"]);
        // Writing the active player on every round keeps it among the most recently written
        // records.
        ASSERT_EQ(
            call("POST", "players/" + active + "/on_focus", json{{"app_id", kApp}, {"active_time", 1}}.dump())
                .status,
            200);
    }
    // The oldest player is gone entirely: no record, no event log, and a PUT to it is answered
    // 404.
    EXPECT_FALSE(service_->player(players.front()));
    EXPECT_TRUE(service_->playerEvents(players.front()).empty());
    EXPECT_EQ(call("PUT", "players/" + players.front(), json{{"app_id", kApp}}.dump()).status, 404);
    EXPECT_FALSE(service_->notification(notifications.front()));
    EXPECT_EQ(
        call("PUT", "notifications/" + notifications.front(), json{{"app_id", kApp}, {"opened", true}}.dump())
            .status,
        404);
    EXPECT_EQ(record(players.back())["tags"]["t"], tag) << "the latest is kept whole";
    EXPECT_EQ(json::parse(*service_->notification(notifications.back()))["contents"]["en"], tag);
    // 24 rounds of on_focus with active_time 1 sum to 24, so none of its writes were lost to
    // eviction.
    EXPECT_EQ(record(active)["active_time"], 24.0) << "written all along, it stays";
    // What stays is within the bound: the texts it holds, and a small node for every member of the tags.
    std::uint64_t kept = 0;
    for (const auto& id : service_->playerIds()) {
        // Charges each tag member 32 bytes on top of the stored text, which is why the many-member
        // players count for more than their length.
        kept += service_->player(id)->size() + 32 * record(id)["tags"].size();
    }
    for (const auto& id : service_->notificationIds()) {
        kept += service_->notification(id)->size();
    }
    EXPECT_LE(kept, kBound);
    // Proves something was evicted rather than the bound simply never being reached.
    EXPECT_LT(service_->playerIds().size(), players.size());
}

TEST_F(PushRoutesTest, TheNextMatchingRequestGetsTheScriptedAnswerOnce) {
    // "apps/" matches the longer path apps/<id>/ios_params.js, and an empty method, as used below,
    // matched POST requests.
    service_->scriptNext("GET", "apps/", Reply::text(503, "<html>"));
    service_->scriptNext("POST", "players", Reply::json(200, ""));
    service_->scriptNext("", "notifications", Reply::dropped());

    auto params = call("GET", "apps/" + kApp + "/ios_params.js");
    EXPECT_EQ(params.status, 503);
    EXPECT_EQ(params.body, "<html>");
    // The scripted reply is used up by the first match, so the same request now reaches the real
    // route.
    EXPECT_EQ(call("GET", "apps/" + kApp + "/ios_params.js").status, 200) << "used once";
    auto empty = call("POST", "players", json{{"app_id", kApp}}.dump());
    EXPECT_EQ(empty.status, 200);
    EXPECT_EQ(empty.body, "");
    // The scripted answer replaces the service, so no player is stored.
    EXPECT_TRUE(service_->playerIds().empty()) << "a scripted answer stands in for the service";
    // A dropped reply leaves curl with an error code instead of a status.
    EXPECT_NE(call("POST", "notifications", "{}").code, CURLE_OK);

    // Due only in a minute (stopping the server cuts the wait short): the client's time-out comes first.
    service_->scriptNext("", "players", Reply::json(200, "{}").after(std::chrono::seconds(60)));
    // The 300 ms client time-out expires long before the reply's 60 s delay.
    EXPECT_EQ(call("POST", "players", json{{"app_id", kApp}}.dump(), 300).code, CURLE_OPERATION_TIMEDOUT);
}

TEST_F(PushRoutesTest, TheDefaultRoutesServeThePushHost) {
    // A separate server with the default routes shows the push host is among them; its own ca2.pem
    // keeps it apart from the fixture's CA.
    Server server;
    installDefaultRoutes(server);
    ASSERT_TRUE(server.start()) << server.error();
    ASSERT_TRUE(server.writeCa((dir_ / "ca2.pem").string()));
    Client client({server.resolveEntry(kPushHost)}, (dir_ / "ca2.pem").string());
    EXPECT_EQ(client.perform(Call::to("GET", kApi + "apps/" + kApp + "/ios_params.js")).status, 200);
    // This server is stopped here, since TearDown stops only the fixture's server.
    server.stop();
}

} // namespace
} // namespace devserver
