#include "platform/dispatch/ThreadedMainLoop.hpp"

#include "platform/dispatch/ThreadedBackend.hpp"

#include <chrono>
#include <string>

namespace plat::detail {
namespace {

// How long after the main loop last handed work to another thread it still spins for the answer.
constexpr auto kAnswerHorizon = std::chrono::microseconds(100);

} // namespace

bool ThreadedMainLoop::post(Task&& fn, bool deferWake) {
    const CorePtr& q = mainCore();
    bool wakeLoop = false;
    bool wakeWaiters = false;
    {
        std::lock_guard lock(q->m);
        q->items.push_back({std::move(fn), 0});
        wakeLoop = sleeping_ && !woken_;
        wakeWaiters = waiters_.load() > 0; // runUntil waits on its own terms
        if (deferWake && (wakeLoop || wakeWaiters) && deferWakeLocked())
            return true;
        woken_ = woken_ || wakeLoop;
    }
    // Unlocked, so the main loop does not wake into a held lock.
    if (wakeLoop)
        parked_.notifyAll();
    if (wakeWaiters)
        q->cv.notify_all();
    return false;
}

// Under the main queue's mutex. A wake-up left to a burst's end is owed a long-item mark at most: the thread
// in the burst may be waiting for the very item it posted, with a wait the dispatch layer does not see.
bool ThreadedMainLoop::deferWakeLocked() {
    if (owedWatched_)
        return true; // an earlier post's deadline stands
    if (!watch_.set(std::chrono::steady_clock::now() + kLongItemMark))
        return false; // no timer to be had: the wake-up cannot wait
    owedWatched_ = true;
    return true;
}

void ThreadedMainLoop::wakeIfAsleep() {
    wakeOwed(true);
}

// At a burst's end (clearWatch), or on the watch's thread once the mark passed with a wake-up still owed.
void ThreadedMainLoop::wakeOwed(bool clearWatch) {
    const CorePtr& q = mainCore();
    bool wakeLoop = false;
    {
        std::lock_guard lock(q->m);
        if (owedWatched_) {
            owedWatched_ = false;
            if (clearWatch)
                watch_.clear();
        } else if (!clearWatch) {
            return; // cleared as it passed
        }
        // With nothing queued, whatever was owed has run already.
        if (sleeping_ && !woken_ && !q->items.empty()) {
            woken_ = true;
            wakeLoop = true;
        }
    }
    if (wakeLoop)
        parked_.notifyAll();
    if (waiters_.load() > 0)
        q->cv.notify_all();
}

void ThreadedMainLoop::noteMoreComing() {
    moreComingAt_.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                        std::memory_order_relaxed);
}

void ThreadedMainLoop::kick() {
    if (waiters_.load() == 0)
        return;
    {
        std::lock_guard lock(mainCore()->m);
        ++kicks_;
    }
    mainCore()->cv.notify_all();
}

void ThreadedMainLoop::requireMainThread(const char* what) {
    if (!claimMainThread())
        fatal(std::string(what) + " called off the main thread");
}

void ThreadedMainLoop::run() {
    requireMainThread("MainLoop::run");
    const CorePtr& q = mainCore();
    for (;;) {
        Task fn;
        // Work for the main thread often follows within a round trip of what it last handed to another
        // thread (the answer to it): the loop spins for it, when that hand-off was no longer than
        // kAnswerHorizon ago, before it blocks. So it does after a pool worker posted with more of the pool's
        // work queued: the handlers of a burst of responses post their results one after the other, and a
        // loop that slept between them was woken for each (200 concurrent POSTs: a quarter more futex calls
        // and sleeps per request than while the worker held the results back, which made them wait for the
        // whole backlog). Other work comes when it comes, however closely one item follows another (a stream
        // of answers to requests handed over long before, one at a time): spinning for it takes a processor
        // from the threads that make it, and where they have few, the scheduler then migrates them from one
        // processor to another, which costs more than the futex wake-ups the spins save.
        const auto now = std::chrono::steady_clock::now();
        const std::chrono::steady_clock::time_point moreComingAt{
            std::chrono::steady_clock::duration(moreComingAt_.load(std::memory_order_relaxed))};
        const bool answerDue = now - lastHandOff() < kAnswerHorizon || now - moreComingAt < kAnswerHorizon;
        spinBeforeSleeping(
            spin_,
            [&] {
                std::unique_lock lock(q->m, std::try_to_lock);
                return lock.owns_lock() && (!q->items.empty() || stop_.load());
            },
            answerDue ? std::chrono::nanoseconds(kSpinBeforeSleeping) : std::chrono::nanoseconds::zero());
        {
            std::unique_lock lock(q->m);
            if (q->items.empty() && !stop_.load()) {
                // Parked on an event count of its own, not the queue's condition variable: see EventCount.
                sleeping_ = true;
                do {
                    const EventCount::Key key = parked_.prepareWait();
                    lock.unlock();
                    parked_.wait(key);
                    lock.lock();
                } while (q->items.empty() && !stop_.load());
                sleeping_ = false;
                woken_ = false;
            }
            spin_.answered();
            if (stop_.exchange(false))
                return;
            fn = std::move(q->items.front().fn);
            q->items.pop_front();
        }
        runAsQueueWork(q.get(), true, std::move(fn));
    }
}

void ThreadedMainLoop::stop() {
    const CorePtr& q = mainCore();
    {
        std::lock_guard lock(q->m);
        stop_.store(true);
        q->cv.notify_all();
    }
    parked_.notifyAll();
}

bool ThreadedMainLoop::runUntil(const std::function<bool()>& predicate, double timeoutSeconds) {
    requireMainThread("MainLoop::runUntil");
    const CorePtr& q = mainCore();
    auto deadline = steadyAfter(timeoutSeconds);
    struct Waiting {
        std::atomic<int>& n;
        explicit Waiting(std::atomic<int>& c) : n(c) { ++n; }
        ~Waiting() { --n; }
    } waiting(waiters_);
    for (;;) {
        std::uint64_t seen;
        {
            std::lock_guard lock(q->m);
            seen = kicks_;
        }
        while (runOne()) {
            if (predicate())
                return true;
        }
        if (predicate())
            return true;
        std::unique_lock lock(q->m);
        bool woke = q->cv.wait_until(lock, deadline, [&] { return !q->items.empty() || kicks_ != seen; });
        if (!woke) {
            lock.unlock();
            return predicate();
        }
    }
}

std::size_t ThreadedMainLoop::drainOnce() {
    requireMainThread("MainLoop::drainOnce");
    std::size_t n;
    {
        std::lock_guard lock(mainCore()->m);
        n = mainCore()->items.size();
    }
    std::size_t ran = 0;
    while (ran < n && runOne())
        ++ran;
    return ran;
}

bool ThreadedMainLoop::runOne() {
    const CorePtr& q = mainCore();
    Task fn;
    {
        std::lock_guard lock(q->m);
        if (q->items.empty())
            return false;
        fn = std::move(q->items.front().fn);
        q->items.pop_front();
    }
    runAsQueueWork(q.get(), true, std::move(fn));
    return true;
}

} // namespace plat::detail
