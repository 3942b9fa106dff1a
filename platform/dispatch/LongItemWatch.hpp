#pragma once
// The timer behind the pool's long-item mark (ThreadedPool.hpp): one thread that sleeps on a timerfd until
// the deadline set last has passed, then calls back. Setting or clearing the deadline is one system call and
// wakes nobody; only a deadline that passes wakes the thread. So a backlog that the pool's workers take
// before the mark costs two system calls, and no wake-up, futex call or thread switch.
//
// The timer is one-shot: once it has called back it is clear until set again. set() and clear() must be
// serialised by the caller (the pool calls them under its lock, so the timer's state is always the one the
// pool decided last); the callback runs on the watch's thread without any lock held, and may call set().

#include <chrono>
#include <functional>

namespace plat::detail {

class LongItemWatch {
public:
    explicit LongItemWatch(std::function<void()> fired) : fired_(std::move(fired)) {}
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

    std::function<void()> fired_;
    int fd_ = -1;
    bool failed_ = false;
};

} // namespace plat::detail
