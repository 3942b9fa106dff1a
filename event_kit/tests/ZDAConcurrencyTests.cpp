// The event kit used from many threads at once on real threads: events handed over side by side each reach
// the event logs exactly once, and activities are begun and ended on any thread. Run under ThreadSanitizer
// as well.

#include "event_kit/ZDAActivity.hpp"
#include "event_kit/ZDADidivarController.hpp"
#include "event_kit/tests/ZDAKitTestSupport.hpp"

#include "platform/dispatch/MainLoop.hpp"
#include "testing/InParallel.hpp"

#include <atomic>
#include <map>
#include <regex>
#include <thread>

namespace {

using plat::test::inParallel;

class ZDAConcurrencyTest : public ::testing::Test {
protected:
    void SetUp() override { zda_test::bootKitDevice(home_, false); }
    std::string root() const { return home_.root() + "/kit"; }

    plat::test::TempAppHome home_;
};

// Without settings nothing is sent: every event stays in a log or a package of the event folder.
TEST_F(ZDAConcurrencyTest, EventsFromManyThreadsEachReachTheLogsOnce) {
    auto controller = ZDADidivarController::initWithBetaToken(std::nullopt, root());
    constexpr int threads = 8;
    constexpr int perThread = 20;
    inParallel(threads, [&](int t) {
        for (int i = 0; i < perThread; ++i) {
            controller->logEvent(std::make_shared<ZDACustomEvent>(
                "e" + std::to_string(t) + "_" + std::to_string(i), plat::Dictionary{{"t", plat::Value(t)}}));
            if (i % 7 == 0) {
                // Rotation belongs to the event queue, as the flush timer and a full log ask for it.
                controller->eventQueue()->addOperationWithBlock([&] { controller->rotateAndSubmitCurrentLog(); });
            }
        }
    });
    ASSERT_TRUE(plat::MainLoop::runUntil([&] { return !controller->hasWorkInFlight(); }, 60));

    const std::string events = root() + "/events";
    std::vector<devserver::EventRecord> records;
    for (const auto& log : zda_test::kitFilesWithExtension(events, "log")) {
        const auto some = devserver::EventService::splitLog(zda_test::kitReadFile(log.path()));
        records.insert(records.end(), some.begin(), some.end());
    }
    for (const auto& package : zda_test::kitFilesWithExtension(events, "multipartmime")) {
        const auto upload = zda_test::kitReadPackage(package);
        ASSERT_TRUE(upload.decoded) << package.path();
        records.insert(records.end(), upload.records.begin(), upload.records.end());
    }
    std::map<std::string, int> byType;
    const std::regex type("\"custom_type\":\"(e[0-9]+_[0-9]+)\"");
    for (const auto& record : records) {
        EXPECT_TRUE(record.lengthMatches) << record.json;
        std::smatch match;
        if (record.name == "custom" && std::regex_search(record.json, match, type)) {
            ++byType[match[1]];
        }
    }
    EXPECT_EQ(byType.size(), static_cast<size_t>(threads * perThread));
    for (const auto& [name, count] : byType) {
        EXPECT_EQ(count, 1) << name;
    }
}

// Activities begun on one thread and ended on another, many at once, end whole: no background task and no
// process activity is left behind.
TEST_F(ZDAConcurrencyTest, ActivitiesAreBegunAndEndedOnAnyThread) {
    constexpr int threads = 8;
    std::vector<std::shared_ptr<ZDAActivity>> begun(threads * 4);
    inParallel(threads, [&](int t) {
        for (int i = 0; i < 4; ++i) {
            begun[static_cast<size_t>(t * 4 + i)] = ZDAActivity::beginActivity("r", i % 2 ? 0xC000 : 0);
        }
    });
    inParallel(threads, [&](int t) {
        // Each thread ends the activities another thread began.
        const int owner = (t + 1) % threads;
        for (int i = 0; i < 4; ++i) {
            begun[static_cast<size_t>(owner * 4 + i)]->end();
        }
    });
    for (const auto& activity : begun) {
        EXPECT_EQ(activity->backgroundTaskIdentifier(), plat::UIBackgroundTaskInvalid);
        EXPECT_FALSE(activity->processInfoToken());
    }
}

} // namespace
