#pragma once
// Serial queues of the threaded backend: a thread of its own per queue, made at its first item, that runs
// the queue's items one at a time in the order they were queued.
//
// What callers rely on:
// - enqueue() never runs the item inline; the worker sleeps on the queue's condition variable only while
//   it has nothing it may run (workerIdle), and only then does new work cost a notify.
// - sync() runs the block on the calling thread while the queue is held: the worker runs nothing else until
//   the block returns, so work queued later waits behind it. An idle queue is taken at once without waking
//   its worker; a busy one first runs what was queued before, then its worker hands the queue over.
// - suspend and resume are counted (DispatchQueue); a released queue drops the work it still holds back,
//   since nothing can resume it, and its worker ends.
// - A queue whose thread cannot be started (no thread to be had) keeps its work, and its next item, resume
//   or sync starts the thread; a sync meanwhile runs the queue's earlier work on its own thread first.
//
// State: the queue's fields in QueueCore (workerStarted, workerIdle, workerRunning, syncHeld, closing),
// all under the queue's mutex.

#include "platform/dispatch/DispatchInternal.hpp"

#include <functional>

namespace plat::detail {

class ThreadedMainLoop;

class ThreadedSerialQueues {
public:
    explicit ThreadedSerialQueues(ThreadedMainLoop& mainLoop) : main_(mainLoop) {}

    void enqueue(const CorePtr& q, Task&& fn);
    void sync(const CorePtr& q, const std::function<void()>& fn);
    void resumed(const CorePtr& q);
    void released(const CorePtr& q);

private:
    void enqueueLocked(const CorePtr& q, Task&& fn);
    bool startWorkerLocked(const CorePtr& q);
    void worker(const CorePtr& q);

    ThreadedMainLoop& main_;
};

} // namespace plat::detail
