#pragma once
// Adaptive spin-then-block: a thread about to block on a futex for an answer first spins for it a little
// while. Waking a blocked thread costs the waker a system call and the sleeper the time until the scheduler
// runs it again: on virtual processors that is tens of microseconds, longer than a hand-off between this
// system's threads or a round trip to a server on the same machine takes. A spin pays only when the answer
// comes within about that cost, so it is bounded three ways:
// - by time: kSpinBeforeSleeping, about one wake-up's cost;
// - by a fact: it goes on only while another thread of the process runs work (RunningWork), one that could
//   give the answer; a waiter whose answer depends on a server or a timer, with every thread of the process
//   idle, blocks at once. And only while a processor is free for it: never more spinners than the
//   processors the process may use leave beside the threads that run work;
// - by history: each wait site backs off from spinning while its spins fail (SpinHistory).
// A spin polls with the processor's pause instruction between polls, never sched_yield: on a virtual
// machine a yield is a system call each, and a loop of them costs more than the wake-up it saves.

#include "platform/dispatch/Thread.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>

namespace plat {

inline constexpr std::chrono::microseconds kSpinBeforeSleeping{30};

// The processor's spin-wait hint: lets a sibling hardware thread run and saves power while polling.
inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield" ::: "memory");
#else
    std::atomic_signal_fence(std::memory_order_seq_cst);
#endif
}

namespace detail {
inline std::chrono::steady_clock::time_point& lastHandOffOfThread() {
    thread_local std::chrono::steady_clock::time_point at{};
    return at;
}

// How many threads run work now and how many spin, for the whole process. On a line of its own: every
// item a queue runs touches it.
struct alignas(64) SpinCensus {
    std::atomic<int> running{0};
    std::atomic<int> spinning{0};
};

inline SpinCensus& spinCensus() {
    static SpinCensus census;
    return census;
}

// Nesting of RunningWork on the calling thread; the thread counts once while above zero.
inline int& runningDepth() {
    thread_local int depth = 0;
    return depth;
}
} // namespace detail

// Marks the calling thread as running work for the scope's length: a queue's worker running an item, the
// main loop running main-queue work, a session's I/O thread out of its poll. Waiters spin only while some
// such thread runs: the answer they wait for, if it comes soon, comes from one of them. Nests.
class RunningWork {
public:
    RunningWork() {
        if (detail::runningDepth()++ == 0)
            detail::spinCensus().running.fetch_add(1, std::memory_order_relaxed);
    }
    ~RunningWork() {
        // Release: a spinner that sees the thread gone sees what it wrote before (its answer) too.
        if (--detail::runningDepth() == 0)
            detail::spinCensus().running.fetch_sub(1, std::memory_order_release);
    }
    RunningWork(const RunningWork&) = delete;
    RunningWork& operator=(const RunningWork&) = delete;
};

// The opposite, for the scope's length: a thread inside RunningWork that waits (blocks or spins) runs no
// work meanwhile, and must not make another waiter spin for it.
class NotRunningWork {
public:
    NotRunningWork() : depth_(detail::runningDepth()) {
        if (depth_ > 0)
            detail::spinCensus().running.fetch_sub(1, std::memory_order_release);
        detail::runningDepth() = 0;
    }
    ~NotRunningWork() {
        detail::runningDepth() = depth_;
        if (depth_ > 0)
            detail::spinCensus().running.fetch_add(1, std::memory_order_relaxed);
    }
    NotRunningWork(const NotRunningWork&) = delete;
    NotRunningWork& operator=(const NotRunningWork&) = delete;

private:
    int depth_;
};

// Threads in RunningWork now, the caller excluded.
inline int threadsRunningWork() {
    return detail::spinCensus().running.load(std::memory_order_acquire) -
           (detail::runningDepth() > 0 ? 1 : 0);
}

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
// an adaptive mutex). A spin that found its answer adds one to a score, a spin that ran its whole time
// without one takes two away; while the score is below zero the site backs off and spins only before every
// 32nd block, to notice when answers come quickly again. A spin cut short because no thread ran work any
// more cost next to nothing and counts neither way.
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

// How a spin ended.
enum class SpinOutcome {
    found,    // ready() returned true
    timedOut, // the whole spin passed without it
    cutShort, // no thread ran work any more, or no processor was free for a spinner: it cost next to nothing
};

// While the spin should go on: some other thread runs work. Tests and callers that know their answer comes
// from elsewhere pass their own.
struct WhileOthersRunWork {
    bool operator()() const { return threadsRunningWork() > 0; }
};

// Polls ready() until it returns true, `spin` has passed, or worthIt() turns false, with the pause
// instruction between polls. The calling thread counts as a spinner meanwhile, and does not spin at all
// when spinners and threads running work already fill the processors the process may use. No history: for
// a caller that keeps its own (spinBeforeSleeping below, the pool's single spinner).
template <class Ready, class WorthIt = WhileOthersRunWork>
SpinOutcome spinUntilReady(Ready&& ready, std::chrono::nanoseconds spin, WorthIt&& worthIt = {}) {
    static const int processors = static_cast<int>(usableProcessors());
    const NotRunningWork waiting;
    auto& census = detail::spinCensus();
    const int spinners = census.spinning.fetch_add(1, std::memory_order_relaxed) + 1;
    struct Leave {
        std::atomic<int>& spinning;
        ~Leave() { spinning.fetch_sub(1, std::memory_order_relaxed); }
    } leave{census.spinning};
    if (spinners + census.running.load(std::memory_order_relaxed) > processors || !worthIt())
        return ready() ? SpinOutcome::found : SpinOutcome::cutShort;
    const auto until = std::chrono::steady_clock::now() + spin;
    for (unsigned polls = 1;; ++polls) {
        if (ready())
            return SpinOutcome::found;
        // The clock and the census cost more than a poll: looked at now and then (a few hundred
        // nanoseconds apart).
        if (polls % 16 == 0) {
            if (std::chrono::steady_clock::now() >= until)
                return SpinOutcome::timedOut;
            if (!worthIt())
                return ready() ? SpinOutcome::found : SpinOutcome::cutShort;
        }
        cpuRelax();
    }
}

// Spins on ready() until it returns true, for up to kSpinBeforeSleeping or `limit` if that is shorter, while
// worthIt() holds (by default: while another thread runs work); true when it did. The first poll is no spin:
// an answer already there leaves the history as it was. Without one, false at once when the history says
// spinning does not pay here, and in a process held to one processor: the thread that would give the answer
// could not run meanwhile. After a false, the caller blocks for the answer and, once woken with it, calls
// history.answered().
template <class Ready, class WorthIt = WhileOthersRunWork>
bool spinBeforeSleeping(SpinHistory& history, Ready&& ready,
                        std::chrono::nanoseconds limit = kSpinBeforeSleeping, WorthIt&& worthIt = {}) {
    static const bool helps = usableProcessors() > 1;
    const auto spin = std::min<std::chrono::nanoseconds>(limit, kSpinBeforeSleeping);
    if (ready())
        return true;
    if (!helps || limit <= std::chrono::nanoseconds::zero() || !worthIt() || !history.worthSpinning(spin))
        return false;
    const SpinOutcome outcome = spinUntilReady(ready, spin, worthIt);
    if (outcome != SpinOutcome::cutShort)
        history.record(outcome == SpinOutcome::found);
    return outcome == SpinOutcome::found;
}

} // namespace plat
