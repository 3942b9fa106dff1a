// The production backend: a thread per serial queue, a pool for the global queues (one worker per usable
// processor, and one more for each worker blocked in a wait, up to a bound), one timer thread, and the main
// queue drained by whichever thread runs the main loop.

#include "platform/dispatch/Clock.hpp"
#include "platform/dispatch/DispatchInternal.hpp"
#include "platform/dispatch/EventCount.hpp"
#include "platform/dispatch/HandOffBurst.hpp"
#include "platform/dispatch/Spin.hpp"
#include "platform/dispatch/Thread.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <queue>
#include <sched.h>
#include <system_error>

namespace plat::detail {
namespace {

double readClock(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Seconds the device's wall clock stands from the real one as the process starts: PORTAL_APP_CLOCK_OFFSET,
// negative for a clock set back (a user may set the clock back between two launches, and stored times are
// then ahead of it). Uptime and timers keep running as before; only wall time moves. The programs that boot
// the device refuse an offset it cannot start from before they boot; any other process says so here.
double wallOffsetAtStart() {
    const ClockOffset offset = clockOffsetAtStart();
    if (offset.problem) {
        std::fprintf(stderr, "%s: the device's clock runs on the real one\n", offset.problem->c_str());
    }
    return offset.seconds;
}

using SteadyTime = std::chrono::steady_clock::time_point;

// Waits are capped at about 31 years: past that the conversion to the clock's nanoseconds would overflow
// (a delay can come from a server, and infinity stands for "no deadline"). Every wait re-checks its
// condition.
SteadyTime steadyAfter(double seconds) {
    constexpr double kLongestWait = 1e9;
    const double bounded =
        std::isnan(seconds) || seconds > kLongestWait ? kLongestWait : std::max(0.0, seconds);
    return std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                  std::chrono::duration<double>(bounded));
}

// The most workers the global queues' pool holds, those blocked in a wait included.
constexpr std::size_t kPoolWorkerLimit = 64;

// Set on the pool's workers, whose blocking waits make room for another worker.
thread_local bool tPoolWorker = false;

// Set while a pool worker runs an item with more of the pool's work queued behind it (see poolLoop).
thread_local bool tHoldMainItems = false;

// A pool item that ran longer than this tells that those queued behind it may run long too: the worker
// then wakes help for them rather than run them one after the other (a burst's items go to one worker,
// see HandOffBurst). A few wake-ups' cost, so that short items slowed by a busy machine (a preemption, a
// sanitizer) do not count.
constexpr auto kLongPoolItem = std::chrono::microseconds(200);

// How long after the main loop last handed work to another thread it still spins for the answer.
constexpr auto kAnswerHorizon = std::chrono::microseconds(100);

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

// Runs a task as work of q and destroys it before returning, outside any lock.
void runAs(QueueCore* q, bool held, Task fn) {
    const RunningWork running;
    FrameScope scope(q, held, false);
    fn();
    fn = nullptr;
}

class ThreadedExecutor final : public Executor {
public:
    void async(const CorePtr& q, Task&& fn) override {
        switch (q->kind) {
        case QueueKind::global:
            noteHandOff();
            poolAsync(q, std::move(fn));
            return;
        case QueueKind::main: {
            // Held back with the rest of a burst, or while a pool worker has more of the pool's work to run
            // before the main loop would see the next of its items: one wake-up of the loop for all of them.
            if (HandOffBurst::active() || tHoldMainItems) {
                heldForMain().push_back(std::move(fn));
                return;
            }
            Task items[] = {std::move(fn)};
            toMain(q, items);
            return;
        }
        case QueueKind::serial: {
            noteHandOff();
            std::lock_guard lock(q->m);
            enqueueSerialLocked(q, std::move(fn));
            return;
        }
        }
    }

    void sync(const CorePtr& q, const std::function<void()>& fn) override {
        // The block may wait for work this thread held back, and a sync onto the main queue waits for its
        // own item: nothing is held back meanwhile.
        flushBurst();
        struct HoldNothing {
            int burst = std::exchange(handOffBurstDepth(), 0);
            bool main = std::exchange(tHoldMainItems, false);
            ~HoldNothing() {
                handOffBurstDepth() = burst;
                tHoldMainItems = main;
            }
        } holdNothing;
        if (q->kind == QueueKind::global) {
            FrameScope scope(q.get(), false, true);
            fn();
            return;
        }
        checkSyncTarget(*q);
        if (q->kind == QueueKind::main) {
            syncOntoMain(q, fn);
            return;
        }
        syncOntoSerial(q, fn);
    }

    void resumed(const CorePtr& q) override {
        std::lock_guard lock(q->m);
        q->cv.notify_all();
    }

    void released(const CorePtr& q) override {
        std::lock_guard lock(q->m);
        q->closing = true;
        q->cv.notify_all();
    }

    void addTimer(const std::shared_ptr<TimerState>& t) override {
        std::lock_guard lock(timers_.m);
        t->seq = ++timers_.seq;
        if (t->wall) {
            timers_.wall.push_back(t);
        } else {
            timers_.heap.push(t);
        }
        if (!timers_.started) {
            timers_.started = true;
            spawnThread("timer", [this] { timerLoop(); }).detach();
        }
        timers_.cv.notify_one();
    }

    bool wait(std::mutex& m, std::condition_variable& cv, const std::function<bool()>& tryUnderLock,
              double timeoutSeconds) override {
        flushBurst(); // the answer may be work this thread held back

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
        BlockedWorker blocked(*this);
        EventCount& lot = parkingLotFor(&cv);
        const bool forever = timeoutSeconds == kWaitForever;
        const SteadyTime deadline = forever ? SteadyTime{} : steadyAfter(timeoutSeconds);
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
    void notify(std::condition_variable& cv) override {
        parkingLotFor(&cv).notifyAll();
        kickMain();
    }

    double uptime() override { return readClock(CLOCK_BOOTTIME) + skipped_.load(); }
    double wallNow() override { return readClock(CLOCK_REALTIME) + skipped_.load() + wallOffset_; }
    double skippedSeconds() override { return skipped_.load(); }
    double wallAheadOfReal() override { return skipped_.load() + wallOffset_; }

    std::optional<double> nextTimerDeadline() override {
        std::lock_guard lock(timers_.m);
        // Cancelled timers stay in the heap until due; they no longer count.
        while (!timers_.heap.empty() && !isPending(*timers_.heap.top())) {
            timers_.heap.pop();
        }
        std::optional<double> next;
        if (!timers_.heap.empty()) {
            next = timers_.heap.top()->deadline;
        }
        const double wallOffset = wallNow() - uptime();
        for (const auto& t : timers_.wall) {
            if (isPending(*t) && (!next || t->deadline - wallOffset < *next)) {
                next = t->deadline - wallOffset;
            }
        }
        return next;
    }

    // Changed under the timers' lock, so the timer thread sees the new time and its due timers at once.
    void skipClockTo(double target) override {
        {
            std::lock_guard lock(timers_.m);
            const double ahead = target - uptime();
            if (ahead <= 0) {
                return;
            }
            skipped_.store(skipped_.load() + ahead);
        }
        timers_.cv.notify_all();
    }
    bool isMainThread() override { return std::this_thread::get_id() == mainThreadId(); }

    void runMain() override {
        requireMainThread("MainLoop::run");
        const CorePtr& q = mainCore();
        for (;;) {
            Task fn;
            // Work for the main thread often follows within a round trip of what it last handed to another
            // thread (the answer to it): the loop spins for it, when that hand-off was no longer than
            // kAnswerHorizon ago, before it blocks. Other work comes when it comes, however closely one item
            // follows another (a stream of answers to requests handed over long before): spinning for it
            // takes a processor from the threads that make it, and where they have few, the scheduler then
            // migrates them from one processor to another, which costs more than the futex wake-ups the
            // spins save.
            const bool answerDue = std::chrono::steady_clock::now() - lastHandOff() < kAnswerHorizon;
            spinBeforeSleeping(
                mainSpin_,
                [&] {
                    std::unique_lock lock(q->m, std::try_to_lock);
                    return lock.owns_lock() && (!q->items.empty() || stop_.load());
                },
                answerDue ? std::chrono::nanoseconds(kSpinBeforeSleeping) : std::chrono::nanoseconds::zero());
            {
                std::unique_lock lock(q->m);
                if (q->items.empty() && !stop_.load()) {
                    // Parked on an event count of its own, not the queue's condition variable: see
                    // EventCount.
                    mainSleeping_ = true;
                    do {
                        const EventCount::Key key = mainParked_.prepareWait();
                        lock.unlock();
                        mainParked_.wait(key);
                        lock.lock();
                    } while (q->items.empty() && !stop_.load());
                    mainSleeping_ = false;
                    mainWoken_ = false;
                }
                mainSpin_.answered();
                if (stop_.exchange(false)) {
                    return;
                }
                fn = std::move(q->items.front().fn);
                q->items.pop_front();
            }
            runAs(q.get(), true, std::move(fn));
        }
    }

    void stopMain() override {
        const CorePtr& q = mainCore();
        {
            std::lock_guard lock(q->m);
            stop_.store(true);
            q->cv.notify_all();
        }
        mainParked_.notifyAll();
    }

    bool runMainUntil(const std::function<bool()>& predicate, double timeoutSeconds) override {
        requireMainThread("MainLoop::runUntil");
        const CorePtr& q = mainCore();
        auto deadline = steadyAfter(timeoutSeconds);
        struct Waiting {
            std::atomic<int>& n;
            explicit Waiting(std::atomic<int>& c) : n(c) { ++n; }
            ~Waiting() { --n; }
        } waiting(mainWaiters_);
        for (;;) {
            std::uint64_t seen;
            {
                std::lock_guard lock(q->m);
                seen = kicks_;
            }
            while (runOneMain()) {
                if (predicate()) {
                    return true;
                }
            }
            if (predicate()) {
                return true;
            }
            std::unique_lock lock(q->m);
            bool woke = q->cv.wait_until(lock, deadline, [&] { return !q->items.empty() || kicks_ != seen; });
            if (!woke) {
                lock.unlock();
                return predicate();
            }
        }
    }

    std::size_t drainMainOnce() override {
        requireMainThread("MainLoop::drainOnce");
        std::size_t n;
        {
            std::lock_guard lock(mainCore()->m);
            n = mainCore()->items.size();
        }
        std::size_t ran = 0;
        while (ran < n && runOneMain()) {
            ++ran;
        }
        return ran;
    }

private:
    // Called with q->m held.
    static void enqueueSerialLocked(const CorePtr& q, Task&& fn) {
        q->items.push_back({std::move(fn), 0});
        if (!q->workerStarted) {
            q->workerStarted = true;
            spawnThread(q->label, [q] { serialWorker(q); }).detach();
        } else if (q->workerIdle && !q->syncHeld) {
            q->cv.notify_one();
        }
    }

    // The block runs on the calling thread while the queue is held: its worker runs nothing else until
    // the block returns, so work submitted later waits behind it. An idle queue is taken at once, without
    // waking its worker; a busy one first drains what was submitted before, and then its worker hands the
    // queue over and waits.
    void syncOntoSerial(const CorePtr& q, const std::function<void()>& fn) {
        {
            std::unique_lock lock(q->m);
            if (q->items.empty() && !q->workerRunning && !q->syncHeld && q->suspendCount == 0) {
                q->syncHeld = true;
            } else {
                struct Grant {
                    std::mutex m;
                    std::condition_variable cv;
                    bool granted = false;
                };
                auto grant = std::make_shared<Grant>();
                enqueueSerialLocked(q, Task([core = q.get(), grant] {
                                        {
                                            std::lock_guard held(core->m);
                                            core->syncHeld = true;
                                        }
                                        std::lock_guard g(grant->m);
                                        grant->granted = true;
                                        grant->cv.notify_one();
                                    }));
                lock.unlock();
                std::unique_lock g(grant->m);
                grant->cv.wait(g, [&] { return grant->granted; });
            }
        }
        struct Release {
            ThreadedExecutor& e;
            QueueCore& q;
            ~Release() {
                {
                    std::lock_guard lock(q.m);
                    q.syncHeld = false;
                    if (q.workerIdle && (!q.items.empty() || q.closing)) {
                        q.cv.notify_one();
                    }
                }
                e.kickMain(); // as after any work of a queue, a waiting main loop re-checks
            }
        } release{*this, *q};
        FrameScope scope(q.get(), true, true);
        fn();
    }

    // The main queue belongs to the main thread, so fn runs there while the caller waits.
    void syncOntoMain(const CorePtr& q, const std::function<void()>& fn) {
        if (isMainThread()) {
            fatal("sync onto queue \"" + q->label +
                  "\" from the main thread outside its main loop would deadlock");
        }
        asyncAndWait(q, fn);
    }

    static void requireMainThread(const char* what) {
        if (!claimMainThread()) {
            fatal(std::string(what) + " called off the main thread");
        }
    }

    bool runOneMain() {
        const CorePtr& q = mainCore();
        Task fn;
        {
            std::lock_guard lock(q->m);
            if (q->items.empty()) {
                return false;
            }
            fn = std::move(q->items.front().fn);
            q->items.pop_front();
        }
        runAs(q.get(), true, std::move(fn));
        return true;
    }

    // Wakes a main loop waiting in runUntil so it re-checks its predicate after work elsewhere.
    void kickMain() {
        if (mainWaiters_.load() == 0) {
            return;
        }
        {
            std::lock_guard lock(mainCore()->m);
            ++kicks_;
        }
        mainCore()->cv.notify_all();
    }

    static void serialWorker(const CorePtr& q);

    void poolAsync(const CorePtr& q, Task&& fn) {
        if (HandOffBurst::active()) {
            heldInBurst().emplace_back(q, std::move(fn));
            return;
        }
        PoolHelp help;
        {
            std::lock_guard lock(pool_.m);
            pool_.work.emplace_back(q, std::move(fn));
            queuedLocked();
            help = helpNeededLocked();
        }
        giveHelp(help);
    }

    // Queues items for the main loop, waking it once if it sleeps: it takes every item queued before it
    // sleeps again, so the items that follow its wake-up need none of their own.
    template <class Items> void toMain(const CorePtr& q, Items& items) {
        bool wakeLoop = false;
        bool wakeWaiters = false;
        {
            std::lock_guard lock(q->m);
            for (auto& fn : items) {
                q->items.push_back({std::move(fn), 0});
            }
            if (mainSleeping_ && !mainWoken_) {
                mainWoken_ = true;
                wakeLoop = true;
            }
            wakeWaiters = mainWaiters_.load() > 0; // runUntil waits on its own terms
        }
        // Unlocked, so the main loop does not wake into a held lock.
        if (wakeLoop) {
            mainParked_.notifyAll();
        }
        if (wakeWaiters) {
            q->cv.notify_all();
        }
    }

    static std::vector<Task>& heldForMain() {
        thread_local std::vector<Task> held;
        return held;
    }

    void flushHeldForMain() {
        auto& held = heldForMain();
        if (held.empty()) {
            return;
        }
        toMain(mainCore(), held);
        held.clear(); // keeps its room
    }

public:
    // The end of the calling thread's burst (see HandOffBurst): its work joins the pool's at once, with one
    // wake-up at most, and none while a worker is awake for the pool's work already; its main-queue items
    // go to the main loop with one wake-up.
    void flushBurst() {
        flushHeldForMain();
        auto& held = heldInBurst();
        if (held.empty()) {
            return;
        }
        PoolHelp help;
        {
            std::lock_guard lock(pool_.m);
            for (auto& item : held) {
                pool_.work.push_back(std::move(item));
            }
            queuedLocked();
            if (pool_.woken + pool_.spinning == 0) {
                help = helpNeededLocked();
            }
        }
        held.clear(); // keeps its room for the thread's next burst
        giveHelp(help);
    }

private:
    using PoolItem = std::pair<CorePtr, Task>;

    static std::vector<PoolItem>& heldInBurst() {
        thread_local std::vector<PoolItem> held;
        return held;
    }

    // After work joined the pool's, under its lock.
    void queuedLocked() {
        pool_.queued.store(pool_.work.size(), std::memory_order_relaxed);
        pool_.spins.answered(); // work came: as soon after a worker went to sleep without spinning?
        if (!pool_.started) {
            pool_.started = true;
            // One worker per CPU the process may run on: a process held to two CPUs of eight gained nothing
            // from six more workers but their switching (5% of the throughput of 200 concurrent POSTs).
            pool_.size = std::max(2u, usableProcessors());
            pool_.workers = pool_.size;
            for (std::size_t i = 0; i < pool_.size; ++i) {
                spawnThread("global-pool", [this] { poolLoop(); }).detach();
            }
        }
    }

    // What the pool's work needs: nothing, a sleeping worker woken (`sleeper`, taken off the pool's stack of
    // sleepers under its lock), or one more worker made.
    struct PoolHelp {
        enum Kind { none, wake, spawn } kind = none;
        EventCount* sleeper = nullptr;
    };

    // What the queued work needs, called with the pool's lock held. Work is left to a worker already woken
    // for it, or spinning for work, unless there is more work than such workers: waking one more would only
    // find the queue emptied. A busy worker takes work without a wake. Workers blocked in a wait do not count
    // as running: while fewer than the pool's size run (or are woken to), a sleeping worker is woken, or,
    // with none left, one more is made, up to the limit. With no worker blocked this is the plain "a sleeper
    // not yet woken, and more work than woken workers".
    //
    // The worker woken is the one that parked last (a stack, not the futex's first come, first served): a
    // chain of items one at a time goes to one worker, whose processor likely still holds its stack and
    // heap in its caches, instead of going round every worker in turn, and the others stay parked. That cut
    // the processor time of 200 concurrent JSON POSTs by about a tenth.
    PoolHelp helpNeededLocked() {
        if (pool_.work.size() <= pool_.woken + pool_.spinning) {
            return {};
        }
        const std::size_t running = pool_.workers - pool_.sleeping - pool_.blocked + pool_.woken;
        if (running >= pool_.size) {
            return {};
        }
        if (!pool_.sleepers.empty()) {
            ++pool_.woken;
            EventCount* sleeper = pool_.sleepers.back();
            pool_.sleepers.pop_back();
            return {PoolHelp::wake, sleeper};
        }
        if (pool_.workers >= std::max(kPoolWorkerLimit, pool_.size)) {
            return {};
        }
        ++pool_.workers;
        return {PoolHelp::spawn};
    }

    // Outside the pool's lock, so a woken worker does not at once block on it.
    void giveHelp(PoolHelp help) {
        if (help.kind == PoolHelp::wake) {
            // Off the stack, it stays parked until this notify: nothing else wakes it or ends its thread.
            help.sleeper->notifyOne();
        } else if (help.kind == PoolHelp::spawn) {
            try {
                spawnThread("global-pool", [this] { poolLoop(); }).detach();
            } catch (const std::system_error&) {
                // No thread to be had: the work waits for a worker to come back from its wait.
                std::lock_guard lock(pool_.m);
                --pool_.workers;
            }
        }
    }

    // Counts a pool worker as blocked for the length of a wait that went to sleep.
    class BlockedWorker {
    public:
        explicit BlockedWorker(ThreadedExecutor& e) : e_(tPoolWorker ? &e : nullptr) {
            if (!e_) {
                return;
            }
            PoolHelp help;
            {
                std::lock_guard lock(e_->pool_.m);
                ++e_->pool_.blocked;
                help = e_->helpNeededLocked();
            }
            e_->giveHelp(help);
        }
        ~BlockedWorker() {
            if (e_) {
                std::lock_guard lock(e_->pool_.m);
                --e_->pool_.blocked;
            }
        }
        BlockedWorker(const BlockedWorker&) = delete;
        BlockedWorker& operator=(const BlockedWorker&) = delete;

    private:
        ThreadedExecutor* e_;
    };

    // A worker that runs out of work first spins for more, if no other worker is spinning already: work for
    // the pool often comes in a chain (a response handler, then the next request's handler one round trip
    // later), and a spinning worker takes it without the futex wake-up and the scheduler's latency that
    // waking a sleeping one costs. One spinner at most, so one history for the pool, kept under its lock:
    // it backs off while the spins find nothing, so that an idle pool does not keep a processor busy, and
    // spins again once work comes within a spin's time of a worker going to sleep without one. (A history
    // per worker would hear of that only when the worker woken is the one that just declined to spin.)
    void poolLoop() {
        tPoolWorker = true;
        EventCount parked; // this worker's, while it is on the pool's stack of sleepers
        static const bool spinningHelps = usableProcessors() > 1;
        for (;;) {
            CorePtr q;
            Task fn;
            {
                std::unique_lock lock(pool_.m);
                while (pool_.work.empty()) {
                    if (!heldForMain().empty()) {
                        // Another worker took the work this one expected to go on with.
                        lock.unlock();
                        flushHeldForMain();
                        lock.lock();
                        continue;
                    }
                    // A worker made while others were blocked leaves once the pool has its size again
                    // without it; the others' waits have ended by then or they would still count.
                    if (pool_.workers > pool_.size + pool_.blocked) {
                        --pool_.workers;
                        return;
                    }
                    if (spinningHelps && pool_.spinning == 0 &&
                        pool_.spins.worthSpinning(kSpinBeforeSleeping)) {
                        ++pool_.spinning;
                        lock.unlock();
                        const SpinOutcome outcome =
                            spinUntilReady([&] { return pool_.queued.load(std::memory_order_relaxed) > 0; },
                                           kSpinBeforeSleeping);
                        lock.lock();
                        --pool_.spinning;
                        if (outcome != SpinOutcome::cutShort)
                            pool_.spins.record(outcome == SpinOutcome::found);
                        if (outcome == SpinOutcome::found || !pool_.work.empty()) {
                            continue;
                        }
                    }
                    // Parked on an event count of its own, not a condition variable (see EventCount), until a
                    // waker takes it off the stack (helpNeededLocked).
                    ++pool_.sleeping;
                    pool_.sleepers.push_back(&parked);
                    const EventCount::Key key = parked.prepareWait();
                    lock.unlock();
                    parked.wait(key);
                    lock.lock();
                    --pool_.sleeping;
                    if (pool_.woken > 0) {
                        --pool_.woken;
                    }
                }
                q = std::move(pool_.work.front().first);
                fn = std::move(pool_.work.front().second);
                pool_.work.pop_front();
                pool_.queued.store(pool_.work.size(), std::memory_order_relaxed);
            }
            const auto started = std::chrono::steady_clock::now();
            // With more of the pool's work queued, this worker goes on with it before it would sleep: what
            // the item hands to the main loop waits until then, and wakes the loop once for all of it.
            tHoldMainItems = pool_.queued.load(std::memory_order_relaxed) > 0;
            runAs(q.get(), false, std::move(fn));
            tHoldMainItems = false;
            if (pool_.queued.load(std::memory_order_relaxed) == 0) {
                flushHeldForMain();
            }
            kickMain();
            // Work queued behind a long item (a burst's, see HandOffBurst, which woke this worker alone) gets
            // help as if it had just come.
            if (pool_.queued.load(std::memory_order_relaxed) > 0 &&
                std::chrono::steady_clock::now() - started > kLongPoolItem) {
                PoolHelp help;
                {
                    std::lock_guard lock(pool_.m);
                    help = helpNeededLocked();
                }
                giveHelp(help);
            }
        }
    }

    void timerLoop() {
        std::unique_lock lock(timers_.m);
        for (;;) {
            double now = uptime();
            double wallOffset = wallNow() - now;
            std::shared_ptr<TimerState> next;
            double nextAt = kWaitForever;
            bool fromWall = false;
            if (!timers_.heap.empty()) {
                next = timers_.heap.top();
                nextAt = next->deadline;
            }
            for (const auto& t : timers_.wall) {
                double at = t->deadline - wallOffset;
                if (at < nextAt || (at == nextAt && next && t->seq < next->seq)) {
                    next = t;
                    nextAt = at;
                    fromWall = true;
                }
            }
            if (!next) {
                timers_.cv.wait(lock);
                continue;
            }
            if (nextAt <= now) {
                if (fromWall) {
                    timers_.wall.erase(std::find(timers_.wall.begin(), timers_.wall.end(), next));
                } else {
                    timers_.heap.pop();
                }
                lock.unlock();
                fire(next);
                next.reset();
                lock.lock();
                continue;
            }
            // A wall clock jump moves wall deadlines, so re-check them at least once a second.
            double waitFor = nextAt - now;
            if (!timers_.wall.empty()) {
                waitFor = std::min(waitFor, 1.0);
            }
            timers_.cv.wait_until(lock, steadyAfter(waitFor));
        }
    }

    static bool isPending(TimerState& t) {
        std::lock_guard lock(t.m);
        return !t.cancelled && !t.done;
    }

    static void fire(const std::shared_ptr<TimerState>& t) {
        DispatchQueuePtr q;
        {
            std::lock_guard lock(t->m);
            if (t->cancelled || t->done) {
                return;
            }
            q = t->queue;
        }
        q->async([t] {
            if (Task fn = t->take()) {
                fn();
            }
        });
    }

    struct Pool {
        std::mutex m;
        std::vector<EventCount*> sleepers; // the parked workers' event counts, the last parked on top
        std::deque<PoolItem> work;
        bool started = false;
        std::size_t size = 0;     // the workers that run work side by side: one per usable processor
        std::size_t workers = 0;  // alive, or being made
        std::size_t blocked = 0;  // in a wait that went to sleep, inside a block
        std::size_t sleeping = 0; // workers parked
        std::size_t woken = 0;    // of those, notified and not yet running
        std::size_t spinning = 0; // a worker spinning for work, outside the lock: 0 or 1
        std::atomic<std::size_t> queued{0}; // work.size(), for the spinner to poll without the lock
        SpinHistory spins;                  // the spinner's, whichever worker it is
    };
    struct Later {
        bool operator()(const std::shared_ptr<TimerState>& a, const std::shared_ptr<TimerState>& b) const {
            return a->deadline != b->deadline ? a->deadline > b->deadline : a->seq > b->seq;
        }
    };
    struct Timers {
        std::mutex m;
        std::condition_variable cv;
        std::priority_queue<std::shared_ptr<TimerState>, std::vector<std::shared_ptr<TimerState>>, Later>
            heap;
        std::vector<std::shared_ptr<TimerState>> wall;
        std::uint64_t seq = 0;
        bool started = false;
    };

    Pool pool_;
    Timers timers_;
    std::atomic<bool> stop_{false};
    // How far the device's clock was skipped ahead of the real one; only ever grows.
    std::atomic<double> skipped_{0};
    const double wallOffset_ = wallOffsetAtStart();
    std::atomic<int> mainWaiters_{0};
    SpinHistory mainSpin_;    // the main thread's only
    EventCount mainParked_;   // where MainLoop::run sleeps
    std::uint64_t kicks_ = 0; // guarded by the main queue's mutex
    bool mainSleeping_ = false; // guarded by the main queue's mutex: MainLoop::run waits for work
    bool mainWoken_ = false;    // guarded by the main queue's mutex: and has been notified
};

ThreadedExecutor& instance() {
    static Immortal<ThreadedExecutor> e;
    return e.get();
}

void ThreadedExecutor::serialWorker(const CorePtr& q) {
    FrameScope scope(q.get(), true, false); // this thread only ever runs q's work
    std::unique_lock lock(q->m);
    for (;;) {
        // A sync block holding the queue runs on its caller's thread; the worker waits for it even when
        // the queue is being released, since the block may still add work.
        while (q->syncHeld || (!q->closing && (q->items.empty() || q->suspendCount > 0))) {
            q->workerIdle = true;
            q->cv.wait(lock);
            q->workerIdle = false;
        }
        if (q->items.empty() || q->suspendCount > 0) {
            // The queue was released: nothing can resume it, so work still held back is dropped.
            std::deque<QueueCore::Item> dropped;
            dropped.swap(q->items);
            q->workerStarted = false;
            lock.unlock();
            return;
        }
        Task fn = std::move(q->items.front().fn);
        q->items.pop_front();
        q->workerRunning = true;
        lock.unlock();
        {
            const RunningWork running;
            fn();
            fn = nullptr; // captures die outside the lock
        }
        instance().kickMain();
        lock.lock();
        q->workerRunning = false;
    }
}

} // namespace

Executor& threadedExecutor() {
    return instance();
}

void flushHandOffBurst() {
    instance().flushBurst();
}

} // namespace plat::detail
