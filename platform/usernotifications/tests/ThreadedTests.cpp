// With real threads: completions run on the centre's own thread, never the main thread, and a scheduled
// request arrives in real time on the main queue.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "platform/dispatch/DispatchSemaphore.hpp"
#include "platform/dispatch/MainLoop.hpp"
#include "platform/dispatch/Thread.hpp"
#include "platform/usernotifications/SimNotifications.hpp"
#include "platform/usernotifications/UNUserNotificationCenter.hpp"

namespace plat {
namespace {

TEST(UNThreaded, CompletionsRunOffTheMainThreadAndRequestsFireInRealTime) {
    ASSERT_TRUE(Thread::isMainThread());
    auto center = UNUserNotificationCenter::currentNotificationCenter();
    sim::Notifications::setAuthorizationStatus(UNAuthorizationStatus::authorized, 7);

    DispatchSemaphore answered(0);
    std::atomic<bool> onMain{true};
    std::atomic<bool> onQueue{false};
    center->getNotificationSettingsWithCompletionHandler([&](UNNotificationSettings) {
        onMain = Thread::isMainThread();
        onQueue = center->queue()->isCurrent();
        answered.signal();
    });
    ASSERT_TRUE(answered.wait(10));
    EXPECT_FALSE(onMain);
    EXPECT_TRUE(onQueue);

    auto content = UNMutableNotificationContent::make();
    content->setBody("soon");
    constexpr double kInterval = 0.5;
    const auto added = std::chrono::steady_clock::now();
    center->addNotificationRequest(UNNotificationRequest::requestWithIdentifier(
        "soon", content.get(), UNTimeIntervalNotificationTrigger::triggerWithTimeInterval(kInterval, false)));
    const std::size_t fired = sim::Notifications::fireDueRequests();
    // A busy machine may take the whole interval between the two calls; only then may the request be due.
    if (std::chrono::steady_clock::now() - added < std::chrono::duration<double>(kInterval)) {
        EXPECT_EQ(fired, 0u) << "not due yet";
    }
    EXPECT_TRUE(
        MainLoop::runUntil([] { return sim::Notifications::deliveredNotification("soon") != nullptr; }, 10));
}

} // namespace
} // namespace plat
