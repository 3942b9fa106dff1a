#include "platform/dispatch/ThreadedPool.hpp"

#include "platform/dispatch/Thread.hpp"
#include "platform/dispatch/ThreadedBackend.hpp"
#include "platform/dispatch/ThreadedMainLoop.hpp"

#include <algorithm>
#include <system_error>

namespace plat::detail {
namespace {

// Set on the pool's workers, whose blocking waits make room for another worker.
thread_local bool tPoolWorker = false;

} // namespace

bool ThreadedPool::onWorker() {
    return tPoolWorker;
}

void ThreadedPool::add(const CorePtr& q, Task&& fn) {
    Help help;
    {
        std::lock_guard lock(m_);
        work_.emplace_back(q, std::move(fn));
        queuedLocked();
        help = helpNeededLocked();
    }
    giveHelp(help);
}

bool ThreadedPool::addHeld(const CorePtr& q, Task&& fn) {
    Help help;
    {
        std::lock_guard lock(m_);
        work_.emplace_back(q, std::move(fn));
        queuedLocked();
        // A worker awake for the pool's work already takes the item, or the first of a burst's: the worker
        // that takes an item and leaves others with no free worker starts the watch (tookItemLocked).
        if (woken_ + spinning_ > 0 || !helpWouldRunLocked())
            return false;
        // The wake-up is owed until the burst ends; the watch wakes help should the burst last past the
        // mark (its thread waiting, with any kind of wait, for this very item). A backlog already watched
        // keeps its deadline.
        if (watching_)
            return true;
        lastTake_ = std::chrono::steady_clock::now();
        if (watch_.set(lastTake_ + kLongPoolItem)) {
            watching_ = true;
            return true;
        }
        help = helpNeededLocked(); // no timer to be had: the wake-up cannot wait
    }
    giveHelp(help);
    return false;
}

void ThreadedPool::wakeForHeld() {
    Help help;
    {
        std::lock_guard lock(m_);
        if (woken_ + spinning_ == 0)
            help = helpNeededLocked();
    }
    giveHelp(help);
}

// After work joined the pool's, under its lock.
void ThreadedPool::queuedLocked() {
    queued_.store(work_.size(), std::memory_order_relaxed);
    spins_.answered(); // work came: as soon after a worker went to sleep without spinning?
    if (!started_) {
        started_ = true;
        // One worker per CPU the process may run on: a process held to two CPUs of eight gained nothing
        // from six more workers but their switching (5% of the throughput of 200 concurrent POSTs).
        size_ = std::max(2u, usableProcessors());
        // Made under the lock: a worker made takes its first item only once the lock is let go. A worker
        // that cannot be made now is made later, as help (helpNeededLocked), when work waits for it: a pool
        // of fewer workers runs everything all the same, and one with none keeps its work until it has one.
        for (workers_ = 0; workers_ < size_; ++workers_) {
            try {
                spawnThread("global-pool", [this] { workerLoop(); }).detach();
            } catch (const std::system_error&) {
                break;
            }
        }
    }
}

// Whether a queued item has no free worker (woken or spinning) and one could be had: fewer than the pool's
// size run (or are woken to), and a sleeper is there to wake or one more worker may be made.
bool ThreadedPool::helpWouldRunLocked() const {
    if (work_.size() <= woken_ + spinning_)
        return false;
    const std::size_t running = workers_ - sleeping_ - blocked_ + woken_;
    if (running >= size_)
        return false;
    return !sleepers_.empty() || workers_ < std::max(kPoolWorkerLimit, size_);
}

ThreadedPool::Help ThreadedPool::helpNeededLocked() {
    if (!helpWouldRunLocked())
        return {};
    if (!sleepers_.empty()) {
        ++woken_;
        EventCount* sleeper = sleepers_.back();
        sleepers_.pop_back();
        return {Help::wake, sleeper};
    }
    ++workers_;
    return {Help::spawn};
}

// Outside the pool's lock, so a woken worker does not at once block on it.
void ThreadedPool::giveHelp(Help help) {
    if (help.kind == Help::wake) {
        // Off the stack, it stays parked until this notify: nothing else wakes it or ends its thread.
        help.sleeper->notifyOne();
    } else if (help.kind == Help::spawn) {
        try {
            spawnThread("global-pool", [this] { workerLoop(); }).detach();
        } catch (const std::system_error&) {
            // No thread to be had: the work waits for a worker to come back from its wait.
            std::lock_guard lock(m_);
            --workers_;
        }
    }
}

// A worker took an item, under the lock. What stays queued with no free worker is watched from now on, the
// clock started again by this take; once every queued item has a free worker (or none is queued, or no
// help could run it), the watch ends. Only the backlog's first and last take set the timer.
ThreadedPool::Help ThreadedPool::tookItemLocked() {
    if (!helpWouldRunLocked()) {
        if (watching_) {
            watching_ = false;
            watch_.clear();
        }
        return {};
    }
    lastTake_ = std::chrono::steady_clock::now();
    if (watching_)
        return {};
    if (watch_.set(lastTake_ + kLongPoolItem)) {
        watching_ = true;
        return {};
    }
    // No timer to be had: help at once, as a wake-up too many beats an item that waits for good.
    return helpNeededLocked();
}

// On the watch's thread, once the mark passed after the take that set it.
void ThreadedPool::watchFired() {
    Help help;
    {
        std::lock_guard lock(m_);
        if (!watching_)
            return; // cleared as it passed
        if (!helpWouldRunLocked()) {
            watching_ = false;
            return;
        }
        const auto since = lastTake_ + kLongPoolItem;
        if (std::chrono::steady_clock::now() < since && watch_.set(since))
            return; // an item was taken meanwhile: the mark counts from that take
        watching_ = false;
        help = helpNeededLocked(); // the worker woken starts the watch again if items still wait for one
    }
    giveHelp(help);
}

ThreadedPool::Blocked::Blocked(ThreadedPool& pool) : pool_(tPoolWorker ? &pool : nullptr) {
    if (!pool_)
        return;
    Help help;
    {
        std::lock_guard lock(pool_->m_);
        ++pool_->blocked_;
        help = pool_->helpNeededLocked();
    }
    pool_->giveHelp(help);
}

ThreadedPool::Blocked::~Blocked() {
    if (pool_) {
        std::lock_guard lock(pool_->m_);
        --pool_->blocked_;
    }
}

// A worker that runs out of work first spins for more, if no other worker is spinning already: work for the
// pool often comes in a chain (a response handler, then the next request's handler one round trip later),
// and a spinning worker takes it without the futex wake-up and the scheduler's latency that waking a
// sleeping one costs. One spinner at most, so one history for the pool, kept under its lock: it backs off
// while the spins find nothing, so that an idle pool does not keep a processor busy, and spins again once
// work comes within a spin's time of a worker going to sleep without one. (A history per worker would hear
// of that only when the worker woken is the one that just declined to spin.)
void ThreadedPool::workerLoop() {
    tPoolWorker = true;
    EventCount parked; // this worker's, while it is on the stack of sleepers
    static const bool spinningHelps = usableProcessors() > 1;
    for (;;) {
        CorePtr q;
        Task fn;
        Help help;
        {
            std::unique_lock lock(m_);
            while (work_.empty()) {
                // A worker made while others were blocked leaves once the pool has its size again without
                // it; the others' waits have ended by then or they would still count.
                if (workers_ > size_ + blocked_) {
                    --workers_;
                    return;
                }
                if (spinningHelps && spinning_ == 0 && spins_.worthSpinning(kSpinBeforeSleeping)) {
                    ++spinning_;
                    lock.unlock();
                    const SpinOutcome outcome = spinUntilReady(
                        [&] { return queued_.load(std::memory_order_relaxed) > 0; }, kSpinBeforeSleeping);
                    lock.lock();
                    --spinning_;
                    if (outcome != SpinOutcome::cutShort)
                        spins_.record(outcome == SpinOutcome::found);
                    if (outcome == SpinOutcome::found || !work_.empty())
                        continue;
                }
                // Parked on an event count of its own, not a condition variable (see EventCount), until a
                // waker takes it off the stack (helpNeededLocked).
                ++sleeping_;
                sleepers_.push_back(&parked);
                const EventCount::Key key = parked.prepareWait();
                lock.unlock();
                parked.wait(key);
                lock.lock();
                --sleeping_;
                if (woken_ > 0)
                    --woken_;
            }
            q = std::move(work_.front().first);
            fn = std::move(work_.front().second);
            work_.pop_front();
            queued_.store(work_.size(), std::memory_order_relaxed);
            help = tookItemLocked();
        }
        giveHelp(help);
        runAsQueueWork(q.get(), false, std::move(fn));
        main_.kick();
    }
}

} // namespace plat::detail
