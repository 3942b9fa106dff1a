// The client on real threads, as portal-app runs it: token requests and identity reads from several threads
// at once, against the back end over loopback TLS, answered on the main loop. One check-in and one key pair
// serve them all, every request is answered once, and the second round comes from the cache.

#include "core/DAVOptions.hpp"
#include "devserver/InstanceIdRoutes.hpp"
#include "devserver/Server.hpp"
#include "instance_id/DAVInstanceID.hpp"
#include "instance_id/DAVInstanceIDConstants.hpp"
#include "instance_id/DAVInstanceIDUtilities.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/dispatch/MainLoop.hpp"
#include "platform/foundation/AppHome.hpp"
#include "platform/foundation/FileManager.hpp"
#include "platform/foundation/Locale.hpp"
#include "platform/net/SimNetwork.hpp"
#include "platform/security/Keychain.hpp"
#include "testing/FixtureBundle.hpp"
#include "testing/InParallel.hpp"
#include "testing/TempAppHome.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

// Used both in the plist and as the prefix of each thread's entity.
constexpr const char* kThreadsSenderID = "123456789012";
constexpr const char* kThreadsAppID = "1:123456789012:ios:0123456789abcdef";
// Eight threads make four entities, because entities are numbered i / 2, from 0 to 3.
constexpr int kThreadCount = 8;

// Filled in from the handler. The counters are atomic. onMain starts true and is cleared if any
// call runs off the main queue. The mutex guards the optional token and error, which are not
// atomic.
struct ThreadAnswer {
    std::atomic<int> calls{0};
    std::atomic<bool> onMain{true};
    std::mutex mutex;
    std::optional<std::string> token;
    std::optional<plat::Error> error;
};

// Setup happens in the constructor; SetUp asserts ready, because ASSERT cannot abort a
// constructor.
class DAVInstanceIDThreads : public ::testing::Test {
protected:
    DAVInstanceIDThreads() {
        bundle.emplace(home.root() + "/Portal.app",
                       plat::Dictionary{{"CFBundleIdentifier", plat::Value("com.example.portal")},
                                        {"CFBundleShortVersionString", plat::Value("4.2")}});
        bundle->add("RazozaService-Info.plist",
                    std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
                                "<key>RAZOZA_APP_ID</key><string>") +
                        kThreadsAppID + "</string><key>RCM_SENDER_ID</key><string>" + kThreadsSenderID +
                        "</string><key>BUNDLE_ID</key><string>com.example.portal</string></dict></plist>");
        // Makes the fixture bundle the main bundle, so the facade finds its plist there.
        bundle->makeMain();
        // Fixes the preferred language for this test. The destructor resets it, so later tests
        // start from the default.
        plat::sim::LocaleSettings::setPreferredLanguages({"en-GB"});
        service = devserver::installInstanceIdRoutes(server);
        const std::string ca = plat::AppHome::tmp() + "/iid-threads-ca.pem";
        ready = server.start() && server.writeCa(ca);
        // Points the simulated network at the dev server: its CA, the back-end host resolved to
        // it, and the reachability value.
        plat::sim::Network::setCAFile(ca);
        plat::sim::Network::setResolve(server.resolveEntry(devserver::kInstanceIdHost));
        plat::sim::Network::setReachability(2);
    }
    ~DAVInstanceIDThreads() override { plat::sim::LocaleSettings::reset(); }
    void SetUp() override { ASSERT_TRUE(ready) << server.error(); }

    std::size_t requestsTo(const std::string& path) const {
        std::size_t n = 0;
        for (const auto& request : server.requests()) {
            n += request.path == path ? 1 : 0;
        }
        return n;
    }

    // Asks for a token of each thread's entity from all threads at once, and runs the main loop until every
    // request is answered.
    void tokensFromThreads(DAVInstanceID& iid, std::vector<ThreadAnswer>& answers,
                           std::vector<std::optional<std::string>>& identities) {
        plat::test::inParallel(kThreadCount, [&](int i) {
            // Two threads share each entity: requests for one token that overlap.
            const std::string entity = std::string(kThreadsSenderID) + "-" + std::to_string(i / 2);
            // Each thread has its own slot in answers and in identities, so no two threads write
            // the same element. The handler holds a reference into answers, so the vector must
            // outlive the answers, which runUntil below guarantees.
            ThreadAnswer& answer = answers[static_cast<std::size_t>(i)];
            iid.tokenWithAuthorizedEntity(entity, "*", std::nullopt,
                                          [&answer](std::optional<std::string> token, std::optional<plat::Error> error) {
                                              // Compares queue labels to detect a handler running
                                              // off the main queue.
                                              if (plat::DispatchQueue::currentLabel() !=
                                                  plat::DispatchQueue::main()->label()) {
                                                  answer.onMain = false;
                                              }
                                              std::lock_guard lock(answer.mutex);
                                              answer.token = std::move(token);
                                              answer.error = std::move(error);
                                              answer.calls.fetch_add(1);
                                          });
            // The measurement engine reads the identity from its own queue meanwhile.
            identities[static_cast<std::size_t>(i)] = iid.appInstanceID(nullptr);
        });
        // The answers are delivered on the main loop, so this thread drives it, polling until
        // every slot has a call or the limit of 60 runs out.
        const bool answered = plat::MainLoop::runUntil(
            [&] {
                for (const auto& answer : answers) {
                    if (answer.calls.load() == 0) {
                        return false;
                    }
                }
                return true;
            },
            60);
        // A fatal assertion in a helper returns only from the helper, so the caller continues even
        // after a timeout.
        ASSERT_TRUE(answered);
    }

    plat::test::TempAppHome home;
    std::optional<plat::test::FixtureBundle> bundle;
    devserver::Server server;
    std::shared_ptr<devserver::InstanceIdService> service;
    bool ready = false;
};

TEST_F(DAVInstanceIDThreads, TokenRequestsFromSeveralThreadsShareOneCheckinAndOneKeyPair) {
    ASSERT_TRUE(plat::FileManager::defaultManager().createDirectory(
        plat::AppHome::applicationSupport() + "/" + kDAVInstanceIDSubDirectoryName, true));
    // Created, started and then configured with the app ID and sender, before any thread asks for
    // a token.
    auto iid = DAVInstanceID::initPrivately();
    iid->start();
    iid->configureInstanceIDWithOptions(DAVOptions::initWithRazozaAppID(kThreadsAppID, kThreadsSenderID), nullptr);

    std::vector<ThreadAnswer> answers(kThreadCount);
    std::vector<std::optional<std::string>> identities(kThreadCount);
    tokensFromThreads(*iid, answers, identities);

    std::set<std::string> identitySeen;
    for (const auto& identity : identities) {
        ASSERT_TRUE(identity);
        identitySeen.insert(*identity);
    }
    // Every thread read the same identity, so the concurrent reads shared one key pair.
    ASSERT_EQ(identitySeen.size(), 1u) << "one key pair for every thread";
    EXPECT_EQ(identitySeen.begin()->size(), 11u);
    std::size_t keys = 0;
    // Counts keychain items that have an application tag. Two means one public and one private
    // key.
    for (const auto& item : plat::sim::Keychain::items()) {
        keys += item.find(plat::kSecAttrApplicationTag) ? 1 : 0;
    }
    EXPECT_EQ(keys, 2u);
    EXPECT_EQ(requestsTo("/checkin"), 1u) << "the requests waited for one check-in";
    for (auto& answer : answers) {
        EXPECT_EQ(answer.calls.load(), 1);
        EXPECT_TRUE(answer.onMain.load());
        std::lock_guard lock(answer.mutex);
        EXPECT_FALSE(answer.error) << answer.error->description();
        EXPECT_TRUE(answer.token && !answer.token->empty());
    }
    // Each registration the back end recorded carries that single identity.
    for (const auto& registration : service->registrations()) {
        EXPECT_EQ(registration.identity, *identitySeen.begin());
    }

    // Asked again from all threads: every token comes from the cache, and nothing more is sent.
    server.clearRequests();
    std::vector<ThreadAnswer> again(kThreadCount);
    std::vector<std::optional<std::string>> identitiesAgain(kThreadCount);
    tokensFromThreads(*iid, again, identitiesAgain);
    EXPECT_EQ(server.requests().size(), 0u);
    // Copies the token under the lock, since the handler wrote it while holding the same mutex.
    const auto tokenOf = [](ThreadAnswer& answer) {
        std::lock_guard lock(answer.mutex);
        return answer.token;
    };
    for (std::size_t i = 0; i < again.size(); ++i) {
        EXPECT_EQ(identitiesAgain[i], *identitySeen.begin());
        EXPECT_EQ(again[i].calls.load(), 1);
        ASSERT_TRUE(tokenOf(again[i]));
        // The pair of threads that shared an entity got the token cached last for it.
        EXPECT_EQ(tokenOf(again[i]), tokenOf(again[i ^ 1]));
    }
}

} // namespace
