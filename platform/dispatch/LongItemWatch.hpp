#pragma once
// The timer behind the long-item mark (the pool's, ThreadedPool.hpp, and the main loop's for a burst's owed
// wake-up, ThreadedMainLoop.hpp): one thread that sleeps on a timerfd until the deadline set last has passed,
// then calls back. Setting or clearing the deadline is one system call and wakes nobody; only a deadline that
// passes wakes the thread. So a backlog that the pool's workers take before the mark costs two system calls,
// and no wake-up, futex call or thread switch.
//
// The timer is one-shot: once it has called back it is clear until set again. set() and clear() must be
// serialised by the caller (under the lock of what it watches, so the timer's state is always the one decided
// last); the callback runs on the watch's thread without any lock held, and may call set().

#include <chrono>
#include <functional>

namespace plat::detail {

// The long-item mark: how long work may wait with nobody awake for it and its wake-up left to another thread
// (the pool's queue with no take, a burst's wake-ups owed). A few wake-ups' cost, so that short items slowed
// by a busy machine (a preemption, a sanitizer) do not call for help.
inline constexpr std::chrono::microseconds kLongItemMark{200};

class LongItemWatch {
public:
    // `label` names the watch's thread.
    LongItemWatch(const char* label, std::function<void()> fired) : label_(label), fired_(std::move(fired)) {}
    LongItemWatch(const LongItemWatch&) = delete;
    LongItemWatch& operator=(const LongItemWatch&) = delete;

    // Calls back once `deadline` has passed, unless cleared or set again before. The thread and the timer
    // are made at the first call; false when they cannot be had (no file descriptor or thread left), and
    // from then on: the caller must then act at once instead of later.
    bool set(std::chrono::steady_clock::time_point deadline);
    void clear();

private:
    bool start();
    void run();

    const char* label_;
    std::function<void()> fired_;
    int fd_ = -1;
    bool failed_ = false;
};

} // namespace plat::detail
