// The instance-ID back end over real TLS: check-in of new and known devices, refused requests, and the
// register form's fetches and three kinds of deletion.

#include "devserver/DefaultRoutes.hpp"
#include "devserver/InstanceIdRoutes.hpp"
#include "devserver/Server.hpp"
#include "devserver/tests/CurlClient.hpp"
#include "devserver/tests/HeapInUse.hpp"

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

// Every test starts a server that carries both the default routes and a second instance-ID install
// whose service it keeps. The server's CA is written to a temporary file so that TLS clients can
// verify the server.
class InstanceIdRoutesTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_DEFAULT); }

    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "iid-routes-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        installDefaultRoutes(server_);
        // The default install's store is not handed out; a second install on top takes precedence.
        service_ = installInstanceIdRoutes(server_);
        // The routes are installed before start, and the CA can only be written once the server
        // has started.
        ASSERT_TRUE(server_.start()) << server_.error();
        ASSERT_TRUE(server_.writeCa((dir_ / "ca.pem").string()));
    }
    void TearDown() override {
        server_.stop();
        std::filesystem::remove_all(dir_);
    }

    // Each post uses a fresh client that sends the instance-ID host to this server's entry and
    // trusts the written CA. Each header string is moved onto the call before the body is sent.
    testing::Result post(const std::string& path, std::string body, std::vector<std::string> headers = {}) {
        Client client({server_.resolveEntry(kInstanceIdHost)}, (dir_ / "ca.pem").string());
        Call c = Call::to("POST", std::string("https://") + kInstanceIdHost + path).timeout(10000);
        for (auto& h : headers) {
            c.header(std::move(h));
        }
        c.send(std::move(body));
        return client.perform(c);
    }
    // An id and secret of 0 ask for a new device. The reply is parsed without exceptions, so a
    // body that is not JSON gives a discarded value instead of throwing.
    json checkin(int64_t id = 0, int64_t secret = 0) {
        auto reply = post(
            "/checkin",
            json{{"checkin", json::object()}, {"version", 2}, {"id", id}, {"security_token", secret}}.dump(),
            {"Content-Type: application/json"});
        EXPECT_EQ(reply.status, 200) << reply.body;
        return json::parse(reply.body, nullptr, false);
    }
    // Signs the form with "AidLogin <android_id>:<security_token>" taken from a check-in reply,
    // and names the app in its own header.
    testing::Result form(const json& device, const std::string& body,
                         const std::string& app = "com.example.app") {
        return post("/iid/register", body,
                    {"Authorization: AidLogin " + std::to_string(device["android_id"].get<int64_t>()) + ":" +
                         std::to_string(device["security_token"].get<int64_t>()),
                     "app: " + app});
    }

    std::filesystem::path dir_;
    Server server_;
    std::shared_ptr<InstanceIdService> service_;
};

TEST_F(InstanceIdRoutesTest, ANewDeviceGetsLargeCredentialsAndAKnownOneTheSameAgain) {
    const json first = checkin();
    ASSERT_TRUE(first["android_id"].is_number_integer());
    // 2^53 is the point past which not every integer survives as a double, so both credentials
    // must be carried as true 64-bit integers.
    EXPECT_GT(first["android_id"].get<int64_t>(), int64_t{1} << 53);
    EXPECT_GT(first["security_token"].get<int64_t>(), int64_t{1} << 53);
    EXPECT_FALSE(first["digest"].get<std::string>().empty());
    EXPECT_EQ(first["setting"].size(), 3u);

    const json again = checkin(first["android_id"].get<int64_t>(), first["security_token"].get<int64_t>());
    EXPECT_EQ(again["android_id"], first["android_id"]);
    EXPECT_EQ(again["security_token"], first["security_token"]);
    EXPECT_EQ(again["digest"], first["digest"]);
    // A wrong secret is treated as unknown and makes a second device. That gives two devices, with
    // the first having checked in twice.
    const json wrongSecret = checkin(first["android_id"].get<int64_t>(), 1);
    EXPECT_NE(wrongSecret["android_id"], first["android_id"]);
    EXPECT_EQ(service_->devices().size(), 2u);
    EXPECT_EQ(service_->device(first["android_id"].get<int64_t>())->checkins, 2);

    // Refused in turn are text that is not JSON, an array, version 3, and a body with no checkin.
    // Each gets 400 and a JSON body with an error.
    for (const char* bad : {"not json", "[]", R"({"checkin":{},"version":3})", R"({"version":2})"}) {
        const auto reply = post("/checkin", bad);
        EXPECT_EQ(reply.status, 400) << bad;
        EXPECT_TRUE(json::parse(reply.body, nullptr, false).contains("error")) << bad;
    }
}

TEST_F(InstanceIdRoutesTest, RegisterRefusesStrangersAndIncompleteFetches) {
    const json device = checkin();
    json stranger = device;
    stranger["security_token"] = 7;
    EXPECT_EQ(form(stranger, "sender=s&X-subtype=s&appid=i&app=com.example.app").body,
              "Error=AUTHENTICATION_FAILED");
    EXPECT_EQ(form(stranger, "sender=s&X-subtype=s&appid=i&app=com.example.app").status, 401);
    // Each body lacks one of sender, X-subtype or appid, or else names an app other than the one
    // in the header. None of them may leave a registration behind.
    for (const char* body :
         {"X-subtype=s&appid=i&app=com.example.app", "sender=s&appid=i&app=com.example.app",
          "sender=s&X-subtype=s&app=com.example.app", "sender=s&X-subtype=s&appid=i&app=other"}) {
        const auto reply = form(device, body);
        EXPECT_EQ(reply.status, 400) << body;
        EXPECT_EQ(reply.body, "Error=INVALID_PARAMETERS") << body;
    }
    EXPECT_TRUE(service_->registrations().empty());
}

TEST_F(InstanceIdRoutesTest, FetchesAreStableAndDeletesRemoveOneAnIdentityOrTheDevice) {
    const json device = checkin();
    const std::string base = "app=com.example.app&X-subtype=";
    // Sends the sender as both X-subtype and sender.
    auto fetch = [&](const std::string& sender, const std::string& scope, const std::string& appid,
                     const std::string& extra = "") {
        auto reply = form(device, base + sender + "&sender=" + sender + "&X-scope=" + scope +
                                      "&appid=" + appid + extra);
        EXPECT_EQ(reply.body.rfind("token=", 0), 0u) << reply.body;
        return reply.body;
    };
    const std::string a = fetch("s1", "*", "idA");
    // Repeating a fetch gives the same token, while adding apns_token gives a different one.
    EXPECT_EQ(fetch("s1", "*", "idA"), a);
    EXPECT_NE(fetch("s1", "*", "idA", "&apns_token=s_0aff"), a);
    fetch("s2", "*", "idA");
    fetch("s1", "*", "idB");
    // Four registrations: the repeated fetch adds none, while the fetch with apns_token, the one
    // for s2 and the one for idB add one each.
    EXPECT_EQ(service_->registrations().size(), 4u);

    // Three scopes of deletion. Naming sender, scope and appid removes one registration.
    // iid-operation=delete with an appid removes every one for that identity, here the two left
    // for idA. A bare delete=true removes all of them and replies with the android_id.
    EXPECT_EQ(form(device, "delete=true&sender=s2&X-scope=*&appid=idA").body, "deleted=idA");
    EXPECT_EQ(service_->registrations().size(), 3u);
    EXPECT_EQ(form(device, "delete=true&iid-operation=delete&appid=idA").body, "deleted=idA");
    ASSERT_EQ(service_->registrations().size(), 1u);
    EXPECT_EQ(service_->registrations()[0].identity, "idB");
    EXPECT_EQ(form(device, "delete=true").body,
              "deleted=" + std::to_string(device["android_id"].get<int64_t>()));
    EXPECT_TRUE(service_->registrations().empty());
}

// The registrations hold no more than their bound: past it those made longest ago are forgotten, and a fetch
// for one gets a new token, while the latest keep theirs. A deletion frees its share of the bound.
TEST_F(InstanceIdRoutesTest, KeptRegistrationsStayWithinTheirBound) {
    // Each registration's scope alone is 40 KiB. Since 12 × 40 = 480 fits in 512 while 13 × 40 =
    // 520 does not, at most twelve of the 24 fetches can stay.
    constexpr std::uint64_t kBound = 512 << 10;
    service_->setKeptRegistrationBytes(kBound);
    const json device = checkin();
    const std::string scope(40 << 10, 's');
    auto fetch = [&](int n) {
        auto reply = form(device, "app=com.example.app&X-subtype=s&sender=s&X-scope=" + scope + "&appid=id" +
                                      std::to_string(n));
        EXPECT_EQ(reply.body.rfind("token=", 0), 0u) << reply.body;
        return reply.body;
    };
    std::vector<std::string> tokens;
    for (int n = 0; n < 24; ++n)
        tokens.push_back(fetch(n));
    const auto kept = service_->registrations();
    ASSERT_FALSE(kept.empty());
    // Only the scope's bytes are counted here, as a lower bound on what each kept registration
    // holds.
    EXPECT_LE(kept.size() * scope.size(), kBound);
    EXPECT_EQ(kept.back().identity, "id23");
    EXPECT_EQ(fetch(23), tokens.back()) << "the latest keeps its token";
    // The oldest was forgotten, so fetching it again makes a new registration with a new token.
    EXPECT_NE(fetch(0), tokens.front()) << "the oldest was forgotten";

    // A deletion gives its room back: what is fetched next does not push out another registration.
    const size_t before = service_->registrations().size();
    EXPECT_EQ(form(device, "delete=true&sender=s&X-scope=" + scope + "&appid=id23").body, "deleted=id23");
    fetch(77);
    EXPECT_EQ(service_->registrations().size(), before);
}

// Every check-in without known credentials makes a device; the service keeps them within a bound, forgetting
// those that checked in longest ago, whose credentials then make a new device, while the latest stay known.
// Measured as the heap the process holds in use. Before, every such device stayed for the server's life.
TEST_F(InstanceIdRoutesTest, DevicesAreKeptWithinTheirBound) {
    // What the server keeps of each request is bounded apart; kept small here, so only the devices could
    // grow.
    server_.stop();
    // The server is restarted with only 256 KiB kept of its requests, and the CA is written again
    // for the new start.
    Options options;
    options.keptRecordBytes = 256 << 10;
    ASSERT_TRUE(server_.start(options)) << server_.error();
    ASSERT_TRUE(server_.writeCa((dir_ / "ca.pem").string()));
    // With only 64 KiB for devices, most of the 9,000 check-ins must be forgotten.
    service_->setKeptDeviceBytes(64 << 10);
    Client client({server_.resolveEntry(kInstanceIdHost)}, (dir_ / "ca.pem").string());
    const std::string body = json{{"checkin", json::object()}, {"version", 2}}.dump();
    json latest;
    // The body carries no id or secret, so every call makes a new device and leaves its
    // credentials in latest.
    const auto checkInAnew = [&] {
        const auto reply =
            client.perform(Call::to("POST", std::string("https://") + kInstanceIdHost + "/checkin")
                               .send(body)
                               .header("Content-Type: application/json"));
        ASSERT_EQ(reply.status, 200) << reply.body;
        latest = json::parse(reply.body);
    };
    checkInAnew();
    const json first = latest;
    constexpr int kFirst = 1000;
    constexpr int kMore = 8000;
    for (int i = 1; i < kFirst; ++i)
        checkInAnew();
    // Measured after the first 1,000 check-ins, so the bound on devices and on kept requests is
    // already full before the 8,000 more.
    const uint64_t settled = test::heapInUse();
    for (int i = 0; i < kMore; ++i)
        checkInAnew();
    const int64_t grew = static_cast<int64_t>(test::heapInUse()) - static_cast<int64_t>(settled);
    EXPECT_LT(grew, 400 << 10) << "bytes the heap grew by while " << kMore << " devices checked in";
    // A 64 KiB bound must keep more than 100 devices and fewer than 1,000 of the 9,000 made.
    const size_t kept = service_->devices().size();
    EXPECT_GT(kept, 100u);
    EXPECT_LT(kept, 1000u);

    const int64_t latestID = latest["android_id"].get<int64_t>();
    // The last device made must still be known. The very first device's credentials must instead
    // give a new android_id.
    const json again = checkin(latestID, latest["security_token"].get<int64_t>());
    EXPECT_EQ(again["android_id"].get<int64_t>(), latestID) << "the latest stay known";
    const json forgotten =
        checkin(first["android_id"].get<int64_t>(), first["security_token"].get<int64_t>());
    EXPECT_NE(forgotten["android_id"].get<int64_t>(), first["android_id"].get<int64_t>());
}

} // namespace
} // namespace devserver
