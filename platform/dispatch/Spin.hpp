#pragma once
// Looking for an answer a little while before going to sleep for it. Waking a sleeping thread costs the
// waker a system call and the sleeper the time until the scheduler runs it again: on virtual processors
// that is tens of microseconds, longer than a hand-off between this system's threads or a round trip to a
// server on the same machine takes. A thread about to sleep for such an answer first looks for it for up to
// kSpinBeforeSleeping, giving its processor to any other thread that wants it between looks. Where answers
// take longer than that, looking only costs processor time that others could use: each place keeps a
// history of its looks and stops looking while they find nothing.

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

// Whether looking before sleeping pays off at one place, as seen by one thread. A look that found its answer
// adds one to a score, one that found nothing takes two away (it cost the whole look); while the score is
// below zero the place looks only before every 32nd sleep, to notice when answers come quickly again.
//
// A wait that did not look still tells whether a look would have found its answer: the place reports the
// answer with answered(), and one that came within the look's time makes the place look again at once.
// Places wait on one another (a thread that does not look answers the other's wait later, so that one's
// looks miss too); without this, one slow answer could leave two such places waiting without looking for
// good, each making the other's answers slow.
class SpinHistory {
public:
    // Before a wait whose look would last `look`.
    bool worthLooking(std::chrono::nanoseconds look) {
        unlookedSince_ = {};
        if (score_ >= 0 || ++skipped_ % 32 == 0)
            return true;
        unlookedSince_ = std::chrono::steady_clock::now();
        lookLimit_ = look;
        return false;
    }
    void record(bool found) { score_ = found ? std::min(score_ + 1, 8) : std::max(score_ - 2, -8); }

    // The answer of the wait that began last has come (after a sleep).
    void answered() {
        if (unlookedSince_ == std::chrono::steady_clock::time_point{})
            return;
        if (std::chrono::steady_clock::now() - unlookedSince_ <= lookLimit_)
            score_ = 0;
        unlookedSince_ = {};
    }

private:
    int score_ = 0;
    unsigned skipped_ = 0;
    std::chrono::steady_clock::time_point unlookedSince_{}; // the start of a wait that did not look
    std::chrono::nanoseconds lookLimit_{0};
};

// Calls ready() until it returns true, for up to kSpinBeforeSleeping or `limit` if that is shorter; true
// when it did. The first call is no look: an answer already there leaves the history as it was. Without
// one, false at once when the history says looking does not pay here, and in a process held to one
// processor: the thread that would give the answer could not run meanwhile. After a false, the caller
// sleeps for the answer and, once it has it, calls history.answered().
template <class Ready>
bool spinBeforeSleeping(SpinHistory& history, Ready&& ready,
                        std::chrono::nanoseconds limit = kSpinBeforeSleeping) {
    static const bool helps = usableProcessors() > 1;
    const auto look = std::min<std::chrono::nanoseconds>(limit, kSpinBeforeSleeping);
    if (ready())
        return true;
    if (!helps || limit <= std::chrono::nanoseconds::zero() || !history.worthLooking(look))
        return false;
    const auto until = std::chrono::steady_clock::now() + look;
    for (;;) {
        if (ready()) {
            history.record(true);
            return true;
        }
        if (std::chrono::steady_clock::now() >= until) {
            history.record(false);
            return false;
        }
        sched_yield();
    }
}

} // namespace plat
