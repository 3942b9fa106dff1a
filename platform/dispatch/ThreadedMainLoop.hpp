#pragma once
// The main loop of the threaded backend: the main queue's items run on the thread that runs MainLoop::run
// (or runUntil, drainOnce), one at a time.
//
// What callers rely on:
// - post() puts an item in the main queue at once, whatever thread posts it: items run in the order they
//   were posted, across threads. Nothing is held back on the posting thread, so the items a pool item posts
//   reach the loop while that item goes on, and a block that waits for its own main-queue item (with the
//   dispatch layer's waits or any other) gets it.
// - post() wakes the loop when it sleeps and nobody woke it yet. A thread in a burst (HandOffBurst.hpp) may
//   defer that wake-up to the burst's end (wakeIfAsleep()): the items are in the queue meanwhile, for a loop
//   that looks, and the one wake-up carries the whole burst's. It is deferred by a long-item mark at most
//   (a watch of its own, LongItemWatch.hpp): the thread may wait for what it posted, with any kind of wait.
// - The loop parks on an event count of its own (EventCount.hpp); one wake-up carries every item queued
//   before it looks again: woken_ keeps a second waker from waking it twice. Before it parks it spins for
//   work only within kAnswerHorizon of handing work to another thread (the answer to that work), or of a
//   pool worker's post made while more of the pool's work was queued (noteMoreComing(): the next of a burst
//   of handlers' results, which a pool worker once held back to wake the loop once for all).
// - runUntil() waits on the queue's condition variable; kick() makes such a waiter look at its predicate
//   again after work of any other queue ran.

#include "platform/dispatch/DispatchInternal.hpp"
#include "platform/dispatch/EventCount.hpp"
#include "platform/dispatch/LongItemWatch.hpp"
#include "platform/dispatch/Spin.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace plat::detail {

class ThreadedMainLoop {
public:
    // Queues fn on the main queue; wakes the loop unless `deferWake`. True when the loop sleeps unwoken
    // and the wake-up was left to the caller's wakeIfAsleep().
    bool post(Task&& fn, bool deferWake);
    // Wakes the loop if it sleeps with work queued and nobody woke it yet, and the runUntil() waiters.
    void wakeIfAsleep();
    // A pool worker posted with more of the pool's work queued, which may post more soon.
    void noteMoreComing();
    // After work of another queue: a loop waiting in runUntil() looks at its predicate again.
    void kick();

    void run();
    void stop();
    bool runUntil(const std::function<bool()>& predicate, double timeoutSeconds);
    std::size_t drainOnce();

private:
    static void requireMainThread(const char* what);
    bool runOne();
    bool deferWakeLocked();
    void wakeOwed(bool clearWatch);

    std::atomic<bool> stop_{false};
    std::atomic<int> waiters_{0}; // threads in runUntil
    std::atomic<std::chrono::steady_clock::rep> moreComingAt_{0};
    SpinHistory spin_;        // the main thread's only
    EventCount parked_;       // where run() sleeps
    std::uint64_t kicks_ = 0; // guarded by the main queue's mutex
    bool sleeping_ = false;   // guarded by the main queue's mutex: run() waits for work
    bool woken_ = false;      // guarded by the main queue's mutex: and has been notified
    bool owedWatched_ = false; // guarded by the main queue's mutex: watch_ is set for a wake-up owed
    LongItemWatch watch_{"main-watch", [this] { wakeOwed(false); }}; // set and cleared under the same
};

} // namespace plat::detail
