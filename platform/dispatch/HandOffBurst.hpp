#pragma once
// A burst of work handed to other queues from one thread: a session's I/O thread that runs one turn's
// deliveries, each letting a request's handlers run, makes a dozen items in a few microseconds. Waking a
// pool worker for each costs a futex wake-up and a thread switch per item, while one worker, once awake,
// runs short handlers one after the other in less time than the next wake-up takes. While a HandOffBurst
// lives on a thread, the work that thread hands to the global queues and the main queue goes to them at
// once, in posting order with every other thread's, and a worker awake for the pool (or spinning for work)
// takes it there; only the wake-up of a sleeping worker or main loop waits, and comes when the outermost
// burst ends: one wake-up for all of it. A worker takes what is queued before it sleeps; what waits behind an
// item that runs long gets help a long-item mark after that item began (ThreadedPool.hpp), not when it ends.
//
// The deliveries call user code (delegate callbacks, data-stream closures, observers), which may hand work
// over and then wait for it, with a wait the dispatch layer never sees (a future, a condition variable, a
// socket). So a wake-up owed is owed for a long-item mark at most (LongItemWatch.hpp): should the burst last
// longer, a watch gives it. A wait through the dispatch layer (a semaphore, a group, an operation, a sync)
// gives the owed wake-ups at once, before it waits.

namespace plat {

namespace detail {
inline int& handOffBurstDepth() {
    thread_local int depth = 0;
    return depth;
}
// Gives the wake-ups the calling thread's burst owes: a pool worker for its items, and the main loop if the
// burst left it asleep (the threaded backend; nothing is owed under the virtual one).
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
