#pragma once
// Adaptive spin-then-block: a thread about to block on a futex for an answer first spins for it a little
// while. Waking a blocked thread costs the waker a system call and the sleeper the time until the scheduler
// runs it again: on virtual processors that is tens of microseconds, longer than a hand-off between this
// system's threads or a round trip to a server on the same machine takes. So a waiter spins for up to
// kSpinBeforeSleeping, calling sched_yield() between polls so that any other runnable thread gets the
// processor. Where answers take longer than that, spinning only burns processor time that others could
// use: each wait site keeps a history of its spins and backs off from spinning while they fail.

#include "platform/dispatch/Thread.hpp"

#include <algorithm>
#include <chrono>
#include <sched.h>

namespace plat {

inline constexpr std::chrono::microseconds kSpinBeforeSleeping{100};

namespace detail {
inline std::chrono::steady_clock::time_point& lastHandOffOfThread() {
    thread_local std::chrono::steady_clock::time_point at{};
    return at;
}
} // namespace detail

// The calling thread hands work to another thread (a queue's worker, a session's I/O thread): the answer to
// it, where one comes, tends to come within a round trip. Stamped for the thread's next wait.
inline void noteHandOff() {
    detail::lastHandOffOfThread() = std::chrono::steady_clock::now();
}

// When the calling thread last handed work to another thread (the epoch if never).
inline std::chrono::steady_clock::time_point lastHandOff() {
    return detail::lastHandOffOfThread();
}

// Whether spinning before blocking pays off at one wait site, as seen by one thread (the adaptive part of
// an adaptive mutex). A spin that found its answer adds one to a score, a failed spin takes two away (it
// burnt the whole spin); while the score is below zero the site backs off and spins only before every 32nd
// block, to notice when answers come quickly again.
//
// A wait that blocked without spinning still tells whether a spin would have succeeded: the site reports
// the wake-up with answered(), and one that came within the spin's time makes the site spin again at once.
// Wait sites answer one another (a thread that does not spin wakes the other's waiter later, so that one's
// spins fail too); without this, one slow answer could leave two such sites blocking without spinning for
// good, each making the other's answers slow.
class SpinHistory {
public:
    // Before a wait whose spin would last `spin`.
    bool worthSpinning(std::chrono::nanoseconds spin) {
        blockedWithoutSpinSince_ = {};
        if (score_ >= 0 || ++skipped_ % 32 == 0)
            return true;
        blockedWithoutSpinSince_ = std::chrono::steady_clock::now();
        spinLimit_ = spin;
        return false;
    }
    void record(bool found) { score_ = found ? std::min(score_ + 1, 8) : std::max(score_ - 2, -8); }

    // The answer of the wait that began last has come (after blocking).
    void answered() {
        if (blockedWithoutSpinSince_ == std::chrono::steady_clock::time_point{})
            return;
        if (std::chrono::steady_clock::now() - blockedWithoutSpinSince_ <= spinLimit_)
            score_ = 0;
        blockedWithoutSpinSince_ = {};
    }

private:
    int score_ = 0;
    unsigned skipped_ = 0;
    std::chrono::steady_clock::time_point blockedWithoutSpinSince_{}; // the start of a wait that did not spin
    std::chrono::nanoseconds spinLimit_{0};
};

// Polls ready() until it returns true or `spin` has passed, yielding the processor between polls; true when
// it did. No history: for a caller that keeps its own (spinBeforeSleeping below, the pool's single spinner).
template <class Ready> bool spinUntilReady(Ready&& ready, std::chrono::nanoseconds spin) {
    const auto until = std::chrono::steady_clock::now() + spin;
    for (;;) {
        if (ready())
            return true;
        if (std::chrono::steady_clock::now() >= until)
            return false;
        sched_yield();
    }
}

// Spins on ready() until it returns true, for up to kSpinBeforeSleeping or `limit` if that is shorter; true
// when it did. The first poll is no spin: an answer already there leaves the history as it was. Without
// one, false at once when the history says spinning does not pay here, and in a process held to one
// processor: the thread that would give the answer could not run meanwhile. After a false, the caller
// blocks for the answer and, once woken with it, calls history.answered().
template <class Ready>
bool spinBeforeSleeping(SpinHistory& history, Ready&& ready,
                        std::chrono::nanoseconds limit = kSpinBeforeSleeping) {
    static const bool helps = usableProcessors() > 1;
    const auto spin = std::min<std::chrono::nanoseconds>(limit, kSpinBeforeSleeping);
    if (ready())
        return true;
    if (!helps || limit <= std::chrono::nanoseconds::zero() || !history.worthSpinning(spin))
        return false;
    const bool found = spinUntilReady(ready, spin);
    history.record(found);
    return found;
}

} // namespace plat
