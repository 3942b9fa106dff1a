// The core's shared state under real threads: the queue-guarded dictionary, and the app registry read
// from other threads while apps are configured and deleted (run under the sanitizers, which see races).

#include "core/DAVApp.hpp"
#include "core/DAVLogger.hpp"
#include "core/DAVZarezuveLogger.hpp"
#include "core/DVUMutableDictionary.hpp"
#include "core/DVUNetwork.hpp"
#include "core/tests/CoreLogTestEvents.hpp"
#include "devserver/Server.hpp"
#include "platform/dispatch/Clock.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/dispatch/MainLoop.hpp"
#include "platform/foundation/AppHome.hpp"
#include "platform/foundation/FileManager.hpp"
#include "platform/net/SimNetwork.hpp"
#include "platform/net/URL.hpp"
#include "testing/TempAppHome.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(CoreConcurrencyTest, DictionaryWritesFromManyThreadsAreAllSeenAfterwards) {
    DVUMutableDictionary d;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&d, t] {
            for (int i = 0; i < 500; ++i) {
                d.setObject(plat::Value(i), std::to_string(t) + ":" + std::to_string(i));
                (void)d.objectForKey(std::to_string(t) + ":0");
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(d.count(), 2000u);
    EXPECT_EQ(d["3:499"], plat::Value(499));
}

TEST(CoreConcurrencyTest, TheRegistryIsReadWhileAppsComeAndGo) {
    plat::test::TempAppHome home;
    std::atomic<bool> done{false};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&done, r] {
            while (!done.load()) {
                // Asked only when configured, so the miss line does not flood the log.
                if (auto app = DAVApp::isDefaultAppConfigured() ? DAVApp::defaultApp() : nullptr) {
                    (void)app->options()->razozaAppID();
                    (void)app->container().instanceForProtocol("Nothing");
                }
                DAVApp::registerLibrary("reader" + std::to_string(r), "1.0");
                (void)DAVApp::vedudoduUserAgent();
                (void)DAVApp::allApps();
                DAVLoggerWriteDebug("[Test]", "I-TST000001", "reader %d", r);
            }
        });
    }
    (void)DAVApp::allApps(); // the table exists from here on
    auto options = DAVOptions::initWithRazozaAppID("1:1:ios:a", "s");
    for (int i = 0; i < 50; ++i) {
        DAVApp::configureWithOptions(options);
        DAVApp::configureWithName("named" + std::to_string(i), options);
        options->setAPIKey("key" + std::to_string(i)); // reaches the apps' copies through the shared store
        DAVApp::defaultApp()->deleteApp(nullptr);
    }
    done = true;
    for (auto& t : readers) {
        t.join();
    }
    EXPECT_EQ(DAVApp::allApps().size(), 50u);
    EXPECT_EQ(DAVApp::appNamed("named7")->options()->APIKey(), "key49");
}

} // namespace

namespace {

// Holds the front end's "Uploading data" line until the request it announces has completed, so the request's
// completion runs on its queue before the start call returns, as a fast failure on another thread may.
struct LineHoldingLogger : DVUNetworkLoggerDelegate {
    std::mutex mutex;
    std::condition_variable changed;
    bool completed = false;

    void markCompleted() {
        std::lock_guard lock(mutex);
        completed = true;
        changed.notify_all();
    }
    void DVUNetwork_logWithLevel(long, long code, const std::optional<std::string>&,
                                 const std::vector<plat::Value>&) override {
        if (code == 900000) {
            std::unique_lock lock(mutex);
            changed.wait_for(lock, std::chrono::seconds(10), [&] { return completed; });
        }
    }
    void DVUNetwork_logWithLevel(long level, long code, const std::optional<std::string>& message,
                                 const plat::Value& context) override {
        DVUNetwork_logWithLevel(level, code, message, std::vector<plat::Value>{context});
    }
    void DVUNetwork_logWithLevel(long level, long code, const std::optional<std::string>& message) override {
        DVUNetwork_logWithLevel(level, code, message, std::vector<plat::Value>{});
    }
};

} // namespace

// A request that fails before its start call has returned leaves no record behind: an upload that stayed
// "in progress" for good would make the log client and the measurement uploader refuse every later upload.
TEST(CoreConcurrencyTest, ARequestThatFailsBeforeItsStartReturnsIsNotLeftInProgress) {
    plat::test::TempAppHome home;
    devserver::Server server;
    ASSERT_TRUE(server.start()) << server.error();
    const std::string ca = plat::AppHome::tmp() + "/dvu-test-ca.pem";
    ASSERT_TRUE(server.writeCa(ca));
    plat::sim::Network::setCAFile(ca);
    plat::sim::Network::setResolve(server.resolveEntry("measurement.example.test"));
    plat::sim::Network::setReachability(2);
    server.stop(); // every connection is refused at once

    auto network = DVUNetwork::initWithReachabilityHost("measurement.example.test");
    ASSERT_TRUE(network);
    auto logger = std::make_shared<LineHoldingLogger>();
    network->setLoggerDelegate(logger);
    // The caller works on a queue of its own and is answered on a background queue; the main loop runs
    // meanwhile, as in the app, to carry the session's answers.
    auto queue = plat::DispatchQueue::makeSerial("test.dvu.callers");
    std::atomic<bool> failed{false};
    std::atomic<bool> started{false};
    queue->async([&] {
        auto id = network->postURL(plat::URL::parse("https://measurement.example.test/upload"), plat::Data{'x'},
                                   plat::DispatchQueue::global(), false, [&](auto, auto, std::optional<plat::Error> error) {
                                       failed = error.has_value();
                                       logger->markCompleted();
                                   });
        EXPECT_TRUE(id);
        started = true;
    });
    ASSERT_TRUE(plat::MainLoop::runUntil([&] { return started.load(); }, 20));
    EXPECT_TRUE(failed);
    EXPECT_FALSE(network->hasUploadInProgress());
}

namespace {

// The bytes of every file below a folder.
uint64_t zarezuveBytesBelow(const std::string& folder) {
    auto& fm = plat::FileManager::defaultManager();
    uint64_t total = 0;
    for (const auto& name : fm.contentsOfDirectory(folder).valueOr(std::vector<std::string>{})) {
        const std::string path = folder + "/" + name;
        bool isDirectory = false;
        if (fm.fileExists(path, &isDirectory) && isDirectory) {
            total += zarezuveBytesBelow(path);
        } else if (auto data = plat::readData(path)) {
            total += data->size();
        }
    }
    return total;
}

constexpr uint64_t kGoldenRecordBytes = 26; // a one-byte length, then the 25-byte event

} // namespace

// The end of the process (PendingWrites) finds every event logged before it on disk, also when the logger's
// queue has just taken the last events off the list and is still writing them.
TEST(CoreConcurrencyTest, TheEndOfTheProcessLeavesEveryLoggedEventOnDisk) {
    plat::test::TempAppHome home;
    for (int round = 0; round < 4; ++round) {
        DAVZarezuveLogger::Setup setup;
        setup.logDirectory = plat::AppHome::caches() + "/zarezuve-" + std::to_string(round);
        auto logger = DAVZarezuveLogger::make(setup);
        constexpr int kEvents = 5000;
        for (int i = 0; i < kEvents; ++i) {
            logger->logEvent(coreLogGoldenEvent(), 137, "greenhouse");
        }
        logger->writePendingEvents(plat::Clock::uptime() + 20);
        ASSERT_EQ(zarezuveBytesBelow(setup.logDirectory), kEvents * kGoldenRecordBytes) << "round " << round;
    }
}

// A logger queue that is busy elsewhere (or never runs again) does not keep the events from the disk.
TEST(CoreConcurrencyTest, TheEndOfTheProcessWritesTheEventsOfAHeldQueue) {
    plat::test::TempAppHome home;
    DAVZarezuveLogger::Setup setup;
    setup.logDirectory = plat::AppHome::caches() + "/zarezuve";
    auto logger = DAVZarezuveLogger::make(setup);
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false;
    bool released = false;
    logger->queue()->async([&] {
        std::unique_lock lock(mutex);
        held = true;
        changed.notify_all();
        changed.wait(lock, [&] { return released; });
    });
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return held; }));
    }
    for (int i = 0; i < 10; ++i) {
        logger->logEvent(coreLogGoldenEvent(), 137, "greenhouse");
    }
    logger->writePendingEvents(plat::Clock::uptime() + 5);
    EXPECT_EQ(zarezuveBytesBelow(setup.logDirectory), 10 * kGoldenRecordBytes);
    {
        std::lock_guard lock(mutex);
        released = true;
    }
    changed.notify_all();
    // The queue then finds nothing left to write: no event twice.
    logger->queue()->sync([] {});
    EXPECT_EQ(zarezuveBytesBelow(setup.logDirectory), 10 * kGoldenRecordBytes);
}
