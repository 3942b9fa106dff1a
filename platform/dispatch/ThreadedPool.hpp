#pragma once
// The global queues' pool of the threaded backend: workers that run the items of every global queue, each
// worker one item at a time, taken in the order they were queued.
//
// What callers rely on:
// - Every item queued runs. add() queues one item and wakes a worker for it unless one is awake for it
//   already. A burst's items (HandOffBurst.hpp) are queued at once too, but cost one wake-up at most, given
//   at the burst's end (wakeForHeld()), and none while a worker is awake for the pool's work (woken and not
//   yet running, or spinning for work). A worker runs what is queued before it parks, so a burst of short
//   items costs one wake-up. A burst that lasts past the long-item mark with its wake-up still owed gets it
//   from the watch below: the thread in the burst may be waiting for one of its own items.
// - No item waits for an unrelated one. While items are queued that no awake worker is free for, and a
//   sleeping worker (or one more made) could run them, the pool watches its queue: when no worker has
//   taken an item from it for kLongPoolItem, it wakes help for what waits. So the items behind one that
//   runs long start a long-item mark after it did, not when it ends. The watch is a timer (LongItemWatch)
//   set when such a backlog begins and cleared when it ends: a burst whose items are all short costs it
//   two system calls and no wake-up. A backlog of short items that lasts longer than the mark wakes the
//   watch's thread once a mark, to look and set the timer again from the last take.
// - Size: `size` workers (one per usable processor, at least two) run items side by side. A worker blocked
//   in a wait (Blocked) does not count: one more is woken or made for it, up to kPoolWorkerLimit workers,
//   and those made so leave once the pool has its size again without them.
// - A worker that runs out of work spins for more before it parks, one worker at a time, while spinning
//   pays (SpinHistory): a chain of items then costs no wake-up. The worker woken is the one that parked
//   last, whose processor most likely still holds its stack and heap in its caches.
//
// Invariants, all under m_ (the counts describe the workers, not the items):
//   workers  = every worker alive or being made;  sleeping = those parked (the woken ones among them);
//   woken   <= sleeping: parked workers notified and not yet running;  spinning <= 1;
//   blocked  = workers in a wait that went to sleep, inside an item;
//   running  = workers - sleeping - blocked + woken: the workers that run or will run items now;
//   sleepers = the parked workers not yet woken, the last parked on top;
//   a worker is "free for" one queued item when it is woken or spinning: work.size() <= woken + spinning
//   means every queued item has one;
//   watching_ = the watch's timer is set: set by a take that left a queued item without a free worker, or by
//   a burst's item queued with its wake-up owed; cleared by the take that leaves no queued item without a
//   free worker, or by the watch itself when it fires.

#include "platform/dispatch/DispatchInternal.hpp"
#include "platform/dispatch/EventCount.hpp"
#include "platform/dispatch/LongItemWatch.hpp"
#include "platform/dispatch/Spin.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

namespace plat::detail {

class ThreadedMainLoop;

class ThreadedPool {
public:
    using Item = std::pair<CorePtr, Task>;

    // The most workers the pool holds, those blocked in a wait included.
    static constexpr std::size_t kPoolWorkerLimit = 64;
    // How long the pool's queue may go without a worker taking an item from it while items wait that help
    // could run (or a burst's items wait for their wake-up).
    static constexpr std::chrono::microseconds kLongPoolItem = kLongItemMark;

    explicit ThreadedPool(ThreadedMainLoop& mainLoop) : main_(mainLoop) {}
    ThreadedPool(const ThreadedPool&) = delete;
    ThreadedPool& operator=(const ThreadedPool&) = delete;

    void add(const CorePtr& q, Task&& fn);
    // Queues an item of a burst (HandOffBurst.hpp) at once and leaves its wake-up to the burst's end
    // (wakeForHeld()), or to the watch a long-item mark from now: true when the burst owes it so.
    bool addHeld(const CorePtr& q, Task&& fn);
    // The end of a burst that owed a wake-up: one worker woken for all its items, none while one is awake.
    void wakeForHeld();

    // Whether items are queued that no worker has taken yet.
    bool hasBacklog() const { return queued_.load(std::memory_order_relaxed) > 0; }
    // Whether the calling thread is one of the pool's workers.
    static bool onWorker();

    // Counts the calling pool worker as blocked while it lives (nothing on other threads): a wait that went
    // to sleep inside an item.
    class Blocked {
    public:
        explicit Blocked(ThreadedPool& pool);
        ~Blocked();
        Blocked(const Blocked&) = delete;
        Blocked& operator=(const Blocked&) = delete;

    private:
        ThreadedPool* pool_;
    };

private:
    // What the queued work needs: nothing, a sleeping worker woken (`sleeper`, taken off the stack of
    // sleepers under the lock), or one more worker made.
    struct Help {
        enum Kind { none, wake, spawn } kind = none;
        EventCount* sleeper = nullptr;
    };

    void queuedLocked();
    bool helpWouldRunLocked() const;
    Help helpNeededLocked();
    void giveHelp(Help help);
    Help tookItemLocked();
    void watchFired();
    void workerLoop();

    ThreadedMainLoop& main_;
    LongItemWatch watch_{"pool-watch", [this] { watchFired(); }};

    std::mutex m_;
    std::deque<Item> work_;
    std::vector<EventCount*> sleepers_; // the parked workers' event counts, the last parked on top
    bool started_ = false;
    std::size_t size_ = 0;
    std::size_t workers_ = 0;
    std::size_t blocked_ = 0;
    std::size_t sleeping_ = 0;
    std::size_t woken_ = 0;
    std::size_t spinning_ = 0;
    bool watching_ = false;
    std::chrono::steady_clock::time_point lastTake_{}; // while watching: when a worker last took an item
    std::atomic<std::size_t> queued_{0}; // work_.size(), for the spinner to poll without the lock
    SpinHistory spins_;                  // the spinner's, whichever worker it is
};

} // namespace plat::detail
