// The production backend behind the Executor interface: a thread per serial queue, a pool for the global
// queues, one timer thread, and the main queue drained by whichever thread runs the main loop (the parts are
// listed in ThreadedBackend.hpp). Here: where each queue's work goes, sync, and the waits of semaphores,
// groups and operations.

#include "platform/dispatch/ThreadedBackend.hpp"

#include "platform/dispatch/EventCount.hpp"
#include "platform/dispatch/HandOffBurst.hpp"
#include "platform/dispatch/Thread.hpp"

#include <cstdint>
#include <utility>

namespace plat::detail {
namespace {

// Where the waits of semaphores, groups and operations park (wait() and notify() below): an event count per
// condition variable, found by its address, shared by addresses that hash alike (a notify then also wakes
// the other's waiters, which look again and park again). A wake-up through the condition variable itself
// would cost a futex call more (see EventCount).
EventCount& parkingLotFor(const std::condition_variable* cv) {
    struct alignas(64) Slot {
        EventCount parked;
    };
    constexpr unsigned kSlotBits = 6;
    static Slot slots[1u << kSlotBits];
    const auto address = reinterpret_cast<std::uintptr_t>(cv);
    return slots[(address * 0x9E3779B97F4A7C15ull) >> (64 - kSlotBits)].parked;
}

} // namespace

void ThreadedExecutor::async(const CorePtr& q, Task&& fn) {
    switch (q->kind) {
    case QueueKind::global:
        noteHandOff();
        if (HandOffBurst::active()) {
            if (pool_.addHeld(q, std::move(fn)))
                burstHold().poolWakeOwed = true;
            return;
        }
        pool_.add(q, std::move(fn));
        return;
    case QueueKind::main: {
        // In the main queue at once, in the order posted; in a burst, the loop's wake-up waits for its end
        // (a long-item mark at most). The main thread's own burst owes its loop nothing: the loop looks at
        // its queue once the current item ends. A pool worker with more of the pool's work queued is likely
        // to post again soon: the loop looks for that before it sleeps again.
        if (ThreadedPool::onWorker() && pool_.hasBacklog())
            main_.noteMoreComing();
        if (main_.post(std::move(fn), HandOffBurst::active() && !isMainThread()))
            burstHold().mainWakeOwed = true;
        return;
    }
    case QueueKind::serial:
        noteHandOff();
        serial_.enqueue(q, std::move(fn));
        return;
    }
}

void ThreadedExecutor::sync(const CorePtr& q, const std::function<void()>& fn) {
    // The block may wait for work whose wake-up this thread owes in a burst, and a sync onto the main queue
    // waits for its own item: the wake-ups are given first, and none is owed meanwhile.
    flushBurst();
    struct HoldNothing {
        int burst = std::exchange(handOffBurstDepth(), 0);
        ~HoldNothing() { handOffBurstDepth() = burst; }
    } holdNothing;
    if (q->kind == QueueKind::global) {
        FrameScope scope(q.get(), false, true);
        fn();
        return;
    }
    checkSyncTarget(*q);
    if (q->kind == QueueKind::main) {
        // The main queue belongs to the main thread, so fn runs there while the caller waits.
        if (isMainThread()) {
            fatal("sync onto queue \"" + q->label +
                  "\" from the main thread outside its main loop would deadlock");
        }
        asyncAndWait(q, fn);
        return;
    }
    serial_.sync(q, fn);
}

bool ThreadedExecutor::wait(std::mutex& m, std::condition_variable& cv,
                            const std::function<bool()>& tryUnderLock, double timeoutSeconds) {
    flushBurst(); // the answer may be work whose wake-up this thread owes

    // The answer often comes within a round trip: spin for it first (try-lock polls, so a spinner never
    // holds the lock long), then park until a notify for the condition variable (see parkingLotFor).
    std::chrono::nanoseconds spinLimit = kSpinBeforeSleeping;
    if (timeoutSeconds != kWaitForever && !(timeoutSeconds >= 1e-3)) // shorter, none, or not a number
        spinLimit =
            std::chrono::nanoseconds(timeoutSeconds > 0 ? static_cast<int64_t>(timeoutSeconds * 1e9) : 0);
    thread_local SpinHistory history; // a thread's waits tend to be alike
    const NotRunningWork waiting;
    if (spinBeforeSleeping(
            history,
            [&] {
                std::unique_lock lock(m, std::try_to_lock);
                return lock.owns_lock() && tryUnderLock();
            },
            spinLimit))
        return true;
    // A pool worker that blocks here no longer runs the global queues' work: while it waits, the pool may
    // run one more (a block waiting on a group for minutes would otherwise hold a worker for minutes).
    ThreadedPool::Blocked blocked(pool_);
    EventCount& lot = parkingLotFor(&cv);
    const bool forever = timeoutSeconds == kWaitForever;
    const auto deadline = forever ? std::chrono::steady_clock::time_point{} : steadyAfter(timeoutSeconds);
    std::unique_lock lock(m);
    for (;;) {
        // Announced before the look under the lock: a notify after it is not missed.
        const EventCount::Key key = lot.prepareWait();
        if (tryUnderLock()) {
            lot.cancelWait();
            history.answered();
            return true;
        }
        if (!forever && std::chrono::steady_clock::now() >= deadline) {
            lot.cancelWait();
            return false;
        }
        lock.unlock();
        if (forever)
            lot.wait(key);
        else
            lot.waitUntil(key, deadline);
        lock.lock();
    }
}

// The condition variable names what was waited for; on this backend nothing waits on it itself.
void ThreadedExecutor::notify(std::condition_variable& cv) {
    parkingLotFor(&cv).notifyAll();
    main_.kick();
}

bool ThreadedExecutor::isMainThread() {
    return std::this_thread::get_id() == mainThreadId();
}

ThreadedExecutor& threadedInstance() {
    static Immortal<ThreadedExecutor> e;
    return e.get();
}

Executor& threadedExecutor() {
    return threadedInstance();
}

} // namespace plat::detail
