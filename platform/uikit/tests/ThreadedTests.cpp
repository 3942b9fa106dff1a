// With real threads: what the device lets any thread do with the application object.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/dispatch/MainLoop.hpp"
#include "platform/uikit/SimApp.hpp"
#include "platform/uikit/UIApplication.hpp"
#include "platform/uikit/UIRecorder.hpp"

namespace plat {
namespace {

// Background tasks are begun and ended on worker threads while the main thread begins and ends its own and
// the system expires what is live: every task ends up ended or expired exactly as recorded, no handler runs
// for a task that ended before the expiry took it, and the record of live tasks stays whole.
TEST(UIKitThreaded, BackgroundTasksAreBegunEndedAndExpiredFromAnyThread) {
    auto app = UIApplication::sharedApplication();
    ASSERT_TRUE(app);
    constexpr int kWorkers = 4;
    constexpr int kTasksEach = 2000;
    // Every task's fate is checked, so the record keeps every ended one too.
    sim::App::recorder().keepEndedTasks((kWorkers + 1) * kTasksEach);
    std::atomic<int> expiredHandlers{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w) {
        workers.emplace_back([&] {
            while (!go) {
                std::this_thread::yield();
            }
            for (int i = 0; i < kTasksEach; ++i) {
                const auto id = app->beginBackgroundTaskWithName("upload", [&] { ++expiredHandlers; });
                if (i % 3 != 0) {
                    app->endBackgroundTask(id);
                }
            }
        });
    }
    go = true;
    for (int i = 0; i < kTasksEach; ++i) {
        app->endBackgroundTask(app->beginBackgroundTaskWithExpirationHandler([] {}));
        if (i % 100 == 0) {
            sim::App::expireBackgroundTasks();
        }
    }
    for (auto& t : workers) {
        t.join();
    }
    sim::App::expireBackgroundTasks();
    sim::App::expireBackgroundTasks(); // nothing left to expire

    const auto tasks = sim::App::recorder().backgroundTasks();
    ASSERT_EQ(tasks.size(), static_cast<size_t>((kWorkers + 1) * kTasksEach));
    int expired = 0;
    for (size_t i = 0; i < tasks.size(); ++i) {
        EXPECT_EQ(tasks[i].id, i + 1);
        if (tasks[i].expired) {
            ++expired;
        } else {
            EXPECT_TRUE(tasks[i].ended) << "task " << tasks[i].id << " neither ended nor expired";
        }
    }
    EXPECT_GE(expired, kWorkers * ((kTasksEach + 2) / 3)) << "every task left open expires";
    // Each expired task's handler runs once, on the main queue; the main thread's own tasks ended before any
    // expiry could take them.
    EXPECT_TRUE(MainLoop::runUntil([&] { return expiredHandlers.load() >= expired; }, 10));
    EXPECT_EQ(expiredHandlers.load(), expired);
}

// What belongs to the main thread is checked: in a test program a call from another thread ends the process
// with the checker's message, as it ends a test on virtual time, instead of a warning that nobody reads.
TEST(UIKitThreadedDeathTest, AMainThreadOnlyCallFromAnotherThreadEndsTheTestProgram) {
    auto app = UIApplication::sharedApplication();
    ASSERT_TRUE(app);
    EXPECT_DEATH(std::thread([&] { app->setApplicationIconBadgeNumber(3); }).join(),
                 "Main Thread Checker: UI API called on a background thread: "
                 "-\\[UIApplication setApplicationIconBadgeNumber:\\]");
    app->setApplicationIconBadgeNumber(2); // the main thread may
    EXPECT_EQ(app->applicationIconBadgeNumber(), 2);
}

} // namespace
} // namespace plat
