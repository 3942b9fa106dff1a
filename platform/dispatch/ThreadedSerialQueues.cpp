#include "platform/dispatch/ThreadedSerialQueues.hpp"

#include "platform/dispatch/Spin.hpp"
#include "platform/dispatch/Thread.hpp"
#include "platform/dispatch/ThreadedMainLoop.hpp"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>

namespace plat::detail {

void ThreadedSerialQueues::enqueue(const CorePtr& q, Task&& fn) {
    std::lock_guard lock(q->m);
    enqueueLocked(q, std::move(fn));
}

// Called with q->m held.
void ThreadedSerialQueues::enqueueLocked(const CorePtr& q, Task&& fn) {
    q->items.push_back({std::move(fn), 0});
    if (!q->workerStarted) {
        startWorkerLocked(q);
    } else if (q->workerIdle && !q->syncHeld) {
        q->cv.notify_one();
    }
}

// Called with q->m held. A queue whose thread cannot be started now keeps its work: the next hand-off to it
// (an item, a resume, a sync) tries again, and a sync runs the work itself meanwhile (see sync).
bool ThreadedSerialQueues::startWorkerLocked(const CorePtr& q) {
    if (q->workerStarted)
        return true;
    try {
        spawnThread(q->label, [this, q] { worker(q); }).detach();
    } catch (const std::system_error&) {
        return false;
    }
    q->workerStarted = true;
    return true;
}

void ThreadedSerialQueues::resumed(const CorePtr& q) {
    std::lock_guard lock(q->m);
    if (!q->items.empty())
        startWorkerLocked(q);
    q->cv.notify_all();
}

void ThreadedSerialQueues::released(const CorePtr& q) {
    std::lock_guard lock(q->m);
    q->closing = true;
    q->cv.notify_all();
}

void ThreadedSerialQueues::sync(const CorePtr& q, const std::function<void()>& fn) {
    {
        std::unique_lock lock(q->m);
        if (q->items.empty() && !q->workerRunning && !q->syncHeld && q->suspendCount == 0) {
            q->syncHeld = true;
        } else if (!startWorkerLocked(q)) {
            // No thread for the queue: the caller runs what was queued before its block, in order, as the
            // worker would have, once the queue may run (not held by another sync, not suspended).
            q->cv.wait(lock, [&] { return !q->syncHeld && q->suspendCount == 0; });
            q->syncHeld = true;
            while (!q->items.empty()) {
                q->cv.wait(lock, [&] { return q->suspendCount == 0 || q->closing; });
                if (q->closing)
                    break;
                Task item = std::move(q->items.front().fn);
                q->items.pop_front();
                lock.unlock();
                {
                    const RunningWork running;
                    FrameScope scope(q.get(), true, false);
                    item();
                    item = nullptr;
                }
                lock.lock();
            }
        } else {
            struct Grant {
                std::mutex m;
                std::condition_variable cv;
                bool granted = false;
            };
            auto grant = std::make_shared<Grant>();
            enqueueLocked(q, Task([core = q.get(), grant] {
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
        ThreadedMainLoop& main;
        QueueCore& q;
        ~Release() {
            {
                std::lock_guard lock(q.m);
                q.syncHeld = false;
                if (!q.workerStarted) {
                    q.cv.notify_all(); // a sync on a queue without a thread waits for this one
                } else if (q.workerIdle && (!q.items.empty() || q.closing)) {
                    q.cv.notify_one();
                }
            }
            main.kick(); // as after any work of a queue, a waiting main loop re-checks
        }
    } release{main_, *q};
    FrameScope scope(q.get(), true, true);
    fn();
}

void ThreadedSerialQueues::worker(const CorePtr& q) {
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
        main_.kick();
        lock.lock();
        q->workerRunning = false;
    }
}

} // namespace plat::detail
