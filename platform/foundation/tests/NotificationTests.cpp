/*
 * Exercises NotificationCenter delivery and NotificationQueue deferred posting. Observers match on
 * an optional name and an optional sender, and are called in the order they were registered. They
 * may be removed, added or may post reentrantly, and they may run on an OperationQueue. The
 * NotificationQueue tests use a fixture whose catch-all observer logs each delivered notification.
 * They then drive the virtual main loop with Virtual::runUntilIdle to flush asap and whenIdle
 * entries.
 */
#include "platform/dispatch/Backend.hpp"
#include "platform/dispatch/OperationQueue.hpp"
#include "platform/foundation/NotificationCenter.hpp"
#include "platform/foundation/NotificationQueue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

using namespace plat;

namespace {

// Only the addresses of these two ints are used, as distinct sender identities; their values are
// never read.
int senderA, senderB;

// Posting "N" from senderA matches the name-only, sender-only and catch-all observers but not N+B,
// which needs senderB. "M" from senderB matches only the catch-all. "N" from senderB matches name,
// catch-all and N+B, each in registration order.
TEST(NotificationCenterTest, DeliversByNameAndSenderInRegistrationOrder) {
    NotificationCenter center;
    std::vector<std::string> calls;
    center.addObserver(std::string("N"), nullptr, nullptr,
                       [&](const Notification&) { calls.push_back("name"); });
    center.addObserver(std::nullopt, &senderA, nullptr,
                       [&](const Notification&) { calls.push_back("senderA"); });
    center.addObserver(std::nullopt, nullptr, nullptr,
                       [&](const Notification& n) { calls.push_back("any:" + n.name); });
    center.addObserver(std::string("N"), &senderB, nullptr,
                       [&](const Notification&) { calls.push_back("N+B"); });

    center.post("N", &senderA, Dictionary{{"k", Value(1)}});
    EXPECT_EQ(calls, (std::vector<std::string>{"name", "senderA", "any:N"}));
    calls.clear();
    center.post("M", &senderB);
    EXPECT_EQ(calls, (std::vector<std::string>{"any:M"}));
    calls.clear();
    center.post("N", &senderB);
    EXPECT_EQ(calls, (std::vector<std::string>{"name", "any:N", "N+B"}));
}

// hasObservers answers as a post would match: by name, by sender, by both, or every notification.
TEST(NotificationCenterTest, HasObserversMatchesAsAPostWould) {
    NotificationCenter center;
    // An empty center answers false for any name and sender.
    EXPECT_FALSE(center.hasObservers("N", &senderA));
    const auto named = center.addObserver(std::string("N"), &senderB, nullptr, [](const Notification&) {});
    EXPECT_TRUE(center.hasObservers("N", &senderB));
    EXPECT_FALSE(center.hasObservers("N", &senderA));
    // With no sender given, the observer restricted to senderB does not match, just as a post with
    // no sender would not reach it.
    EXPECT_FALSE(center.hasObservers("N"));
    EXPECT_FALSE(center.hasObservers("M", &senderB));
    const auto bySender = center.addObserver(std::nullopt, &senderA, nullptr, [](const Notification&) {});
    // A sender-only observer matches any name posted by that sender.
    EXPECT_TRUE(center.hasObservers("M", &senderA));
    EXPECT_FALSE(center.hasObservers("M", &senderB));
    center.removeObserver(named);
    center.removeObserver(bySender);
    EXPECT_FALSE(center.hasObservers("N", &senderB));
    const auto every = center.addObserver(std::nullopt, nullptr, nullptr, [](const Notification&) {});
    // The catch-all observer, with neither name nor sender, matches any name.
    EXPECT_TRUE(center.hasObservers("anything"));
    center.removeObserver(every);
    EXPECT_FALSE(center.hasObservers("anything"));
}

// The dictionary given to post arrives as Notification::userInfo, where find returns a pointer to
// the value for a key.
TEST(NotificationCenterTest, UserInfoReachesTheObserver) {
    NotificationCenter center;
    Dictionary seen;
    center.addObserver(std::string("N"), nullptr, nullptr, [&](const Notification& n) { seen = n.userInfo; });
    center.post("N", nullptr, Dictionary{{"k", Value("v")}});
    EXPECT_EQ(seen.find("k")->asString(), "v");
}

TEST(NotificationCenterTest, RemovalDuringAPostTakesEffectAtOnce) {
    NotificationCenter center;
    std::vector<std::string> calls;
    // Both tokens are declared before the lambda so it can capture them by reference; second is
    // assigned before any post, so the lambda sees its real value.
    NotificationCenter::Token second, self;
    self = center.addObserver(std::string("N"), nullptr, nullptr, [&](const Notification&) {
        calls.push_back("first");
        center.removeObserver(self);   // itself
        center.removeObserver(second); // one later in this very post
    });
    second = center.addObserver(std::string("N"), nullptr, nullptr,
                                [&](const Notification&) { calls.push_back("second"); });
    center.addObserver(std::string("N"), nullptr, nullptr,
                       [&](const Notification&) { calls.push_back("third"); });
    center.post("N");
    center.post("N");
    // The first observer runs once, removing itself and second before second's turn, so second
    // never runs. The next post reaches only third, the one observer left.
    EXPECT_EQ(calls, (std::vector<std::string>{"first", "third", "third"}));
    EXPECT_EQ(center.observerCount(), 1u);
}

// An observer added during a post is not called by that post. A nested post runs to completion
// inside the observer that makes it.
TEST(NotificationCenterTest, ObserversMayAddAndPostReentrantly) {
    NotificationCenter center;
    std::vector<std::string> calls;
    bool added = false;
    center.addObserver(std::string("outer"), nullptr, nullptr, [&](const Notification&) {
        calls.push_back("outer");
        if (!added) {
            added = true;
            // Joins from the next post on, not this one.
            center.addObserver(std::string("outer"), nullptr, nullptr,
                               [&](const Notification&) { calls.push_back("late"); });
        }
        center.post("inner");
    });
    center.addObserver(std::string("inner"), nullptr, nullptr,
                       [&](const Notification&) { calls.push_back("inner"); });
    center.post("outer");
    // The nested "inner" post finishes before the outer post continues, and the newly added "late"
    // observer is skipped this time.
    EXPECT_EQ(calls, (std::vector<std::string>{"outer", "inner"}));
    calls.clear();
    center.post("outer");
    // On the second outer post, "late" runs after the nested inner post completes, because it
    // comes after the outer observer in registration order.
    EXPECT_EQ(calls, (std::vector<std::string>{"outer", "inner", "late"}));
}

// The overload that takes an owner first keys each observer by that owner, so observers can be
// removed by owner, optionally narrowed by name and sender.
TEST(NotificationCenterTest, OwnerKeyedObserversAreRemovedTogether) {
    NotificationCenter center;
    int owner1, owner2;
    std::vector<std::string> calls;
    center.addObserver(&owner1, std::string("A"), nullptr,
                       [&](const Notification&) { calls.push_back("1A"); });
    center.addObserver(&owner1, std::string("B"), nullptr,
                       [&](const Notification&) { calls.push_back("1B"); });
    center.addObserver(&owner1, std::string("B"), &senderA,
                       [&](const Notification&) { calls.push_back("1B@A"); });
    center.addObserver(&owner2, std::string("A"), nullptr,
                       [&](const Notification&) { calls.push_back("2A"); });

    // Removes only the exact (owner1, "B", senderA) entry; the (owner1, "B", any sender) entry
    // survives, hence "1B" alone.
    center.removeObserver(&owner1, std::string("B"), &senderA);
    center.post("B", &senderA);
    EXPECT_EQ(calls, (std::vector<std::string>{"1B"}));
    calls.clear();
    // Removing by owner alone drops every remaining observer of owner1, leaving only owner2's "A".
    center.removeObserver(&owner1);
    center.post("A");
    center.post("B");
    EXPECT_EQ(calls, (std::vector<std::string>{"2A"}));
}

// With a queue, the block runs as an operation on that queue and post waits for it. So ran is true
// when post returns, and OperationQueue::current() inside the block is the observer's queue.
TEST(NotificationCenterTest, QueueObserversRunOnTheirQueueBeforePostReturns) {
    NotificationCenter center;
    auto queue = OperationQueue::create("observer-queue");
    std::shared_ptr<OperationQueue> ranOn;
    bool ran = false;
    center.addObserver(std::string("N"), nullptr, queue, [&](const Notification&) {
        ran = true;
        ranOn = OperationQueue::current();
    });
    center.post("N");
    EXPECT_TRUE(ran);
    EXPECT_EQ(ranOn, queue);

    // Posting from the observer's own queue runs it inline instead of waiting on itself.
    int inner = 0;
    center.addObserver(std::string("inner"), nullptr, queue, [&](const Notification&) { ++inner; });
    // The post is made from inside an operation on queue itself; the count is checked once the
    // queue has drained.
    queue->addOperationWithBlock([&] { center.post("inner"); });
    queue->waitUntilAllOperationsAreFinished();
    EXPECT_EQ(inner, 1);
}

// The test thread is the main thread here, so an observer on OperationQueue::main() has run by the
// time post returns.
TEST(NotificationCenterTest, MainQueueObserverPostedFromMainRunsInline) {
    NotificationCenter center;
    int calls = 0;
    center.addObserver(std::string("N"), nullptr, OperationQueue::main(),
                       [&](const Notification&) { ++calls; });
    center.post("N");
    EXPECT_EQ(calls, 1);
}

// Threads t = 0 and 2 repeatedly add and remove throwaway observers, while t = 1 and 3 each post
// 300 times. The stable observer must therefore see exactly 2 × 300 = 600 deliveries.
TEST(NotificationCenterTest, ConcurrentAddRemoveAndPostAreSafe) {
    NotificationCenter center;
    std::atomic<int> delivered{0};
    auto stable =
        center.addObserver(std::string("N"), nullptr, nullptr, [&](const Notification&) { ++delivered; });
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&center, t] {
            for (int i = 0; i < 300; ++i) {
                if (t % 2 == 0) {
                    auto token =
                        center.addObserver(std::string("N"), nullptr, nullptr, [](const Notification&) {});
                    center.removeObserver(token);
                } else {
                    center.post("N");
                }
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(delivered.load(), 600);
    center.removeObserver(stable);
    // No throwaway observer may outlive the churn: after removing stable, the count is zero.
    EXPECT_EQ(center.observerCount(), 0u);
}

// Fixture: SetUp registers a catch-all observer before any test body enqueues. It logs "name", or
// "name=value" when userInfo has a "v" entry, giving one ordered record of what the queue actually
// posted.
class NotificationQueueTest : public ::testing::Test {
protected:
    NotificationCenter center;
    NotificationQueue queue{center};
    std::vector<std::string> posted;
    void SetUp() override {
        center.addObserver(std::nullopt, nullptr, nullptr, [this](const Notification& n) {
            std::string entry = n.name;
            if (const Value* v = n.userInfo.find("v"))
                entry += "=" + v->stringValue();
            posted.push_back(entry);
        });
    }
};

TEST_F(NotificationQueueTest, AsapPostsOnTheNextTurnOfTheMainLoop) {
    // asap defers delivery: nothing is posted at enqueue time, and the entry stays pending until
    // the virtual main loop runs.
    queue.enqueue({"A", nullptr, {}}, PostingStyle::asap, NotificationNoCoalescing);
    EXPECT_TRUE(posted.empty());
    EXPECT_EQ(queue.pendingCount(), 1u);
    Virtual::runUntilIdle();
    EXPECT_EQ(posted, (std::vector<std::string>{"A"}));
    EXPECT_EQ(queue.pendingCount(), 0u);
}

// The three "Same" entries coalesce on name to the last one, v=3. FromB2 coalesces on sender and
// replaces FromB. The two-argument enqueues coalesce on name and sender together, so Both=3
// replaces Both=2 while Both=1 from senderA stays.
TEST_F(NotificationQueueTest, CoalescingKeepsOneOfTheMatchingNotifications) {
    for (int i = 1; i <= 3; ++i)
        queue.enqueue({"Same", &senderA, {{"v", Value(i)}}}, PostingStyle::asap,
                      NotificationCoalescingOnName);
    queue.enqueue({"Other", &senderA, {}}, PostingStyle::asap, NotificationCoalescingOnName);
    // On sender: a different name from the same sender replaces the queued ones of that sender.
    queue.enqueue({"FromB", &senderB, {}}, PostingStyle::asap, NotificationNoCoalescing);
    queue.enqueue({"FromB2", &senderB, {}}, PostingStyle::asap, NotificationCoalescingOnSender);
    // Name and sender together: only an exact match coalesces.
    queue.enqueue({"Both", &senderA, {{"v", Value(1)}}}, PostingStyle::asap, NotificationNoCoalescing);
    queue.enqueue({"Both", &senderB, {{"v", Value(2)}}}, PostingStyle::asap);
    queue.enqueue({"Both", &senderB, {{"v", Value(3)}}}, PostingStyle::asap);
    Virtual::runUntilIdle();
    EXPECT_EQ(posted, (std::vector<std::string>{"Same=3", "Other", "FromB2", "Both=1", "Both=3"}));
}

TEST_F(NotificationQueueTest, WhenIdleComesAfterAsapAndNowIsImmediateOnMain) {
    // now posts synchronously on the main thread. asap entries are flushed before whenIdle ones,
    // even though idle was enqueued first.
    queue.enqueue({"idle", nullptr, {}}, PostingStyle::whenIdle);
    queue.enqueue({"asap", nullptr, {}}, PostingStyle::asap);
    queue.enqueue({"now", nullptr, {}}, PostingStyle::now);
    EXPECT_EQ(posted, (std::vector<std::string>{"now"}));
    Virtual::runUntilIdle();
    EXPECT_EQ(posted, (std::vector<std::string>{"now", "asap", "idle"}));
}

TEST_F(NotificationQueueTest, DequeueDropsWhatIsPending) {
    queue.enqueue({"A", nullptr, {}}, PostingStyle::asap);
    queue.enqueue({"B", nullptr, {}}, PostingStyle::whenIdle);
    // Coalescing on name removes the pending "A"; "B" differs in name and is still posted when
    // idle.
    queue.dequeueNotificationsMatching({"A", nullptr, {}}, NotificationCoalescingOnName);
    Virtual::runUntilIdle();
    EXPECT_EQ(posted, (std::vector<std::string>{"B"}));
}

} // namespace
