#pragma once
// A burst of work handed to the global queues from one thread: a session's I/O thread that runs one turn's
// deliveries, each letting a request's handlers run, makes a dozen items in a few microseconds. Waking a
// pool worker for each costs a futex wake-up and a thread switch per item, while one worker, once awake,
// runs short handlers one after the other in less time than the next wake-up takes. While a HandOffBurst
// lives on a thread, the work that thread hands to the global queues is held back, and goes to the pool all
// at once when the outermost one ends: one wake-up for all of it, and none when a worker is already awake
// for the pool's work (woken and not yet running, or spinning for work). A worker takes what is queued
// before it sleeps; what waits behind an item that runs long gets help a long-item mark after that item
// began (ThreadedPool.hpp), not when it ends.
//
// Main-queue items the thread posts meanwhile go to the main queue at once, in posting order with every
// other thread's; only the main loop's wake-up waits for the burst's end, so one wake-up carries them all.
//
// The thread must not wait for that work inside the burst: a wait through the dispatch layer (a semaphore,
// a group, an operation, a sync) hands the held work over first, any other wait would wait for good.

namespace plat {

namespace detail {
inline int& handOffBurstDepth() {
    thread_local int depth = 0;
    return depth;
}
// Hands over the work the calling thread held back, and wakes the main loop if the burst left it asleep
// (the threaded backend; nothing is held back under the virtual one).
void flushHandOffBurst();
} // namespace detail

class HandOffBurst {
public:
    HandOffBurst() { ++detail::handOffBurstDepth(); }
    ~HandOffBurst() {
        if (--detail::handOffBurstDepth() == 0)
            detail::flushHandOffBurst();
    }
    HandOffBurst(const HandOffBurst&) = delete;
    HandOffBurst& operator=(const HandOffBurst&) = delete;

    // Whether the calling thread is in a burst.
    static bool active() { return detail::handOffBurstDepth() > 0; }
};

} // namespace plat
