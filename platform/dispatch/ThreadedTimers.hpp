#pragma once
// The threaded backend's clock and timers: one timer thread that hands each timer's work to its queue when
// the timer falls due, in deadline order (ties in the order they were added).
//
// What callers rely on:
// - uptime() is CLOCK_BOOTTIME plus how far the clock was skipped (ClockSkip); wallNow() is CLOCK_REALTIME
//   plus the same and the device's offset from PORTAL_APP_CLOCK_OFFSET. Both only move forward by a skip.
// - An uptime timer falls due when uptime() reaches its deadline; a wall timer when wallNow() reaches its
//   deadline, also after the wall clock jumped (the thread looks again at least once a second while a wall
//   timer is pending).
// - skipTo() moves the clock under the timers' lock, so the timer thread sees the new time and the timers
//   it makes due at once, and hands them over in deadline order.
// - A cancelled timer stays in the heap until due and counts nowhere (nextDeadline()).

#include "platform/dispatch/DispatchInternal.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <vector>

namespace plat::detail {

class ThreadedTimers {
public:
    ThreadedTimers();
    ThreadedTimers(const ThreadedTimers&) = delete;
    ThreadedTimers& operator=(const ThreadedTimers&) = delete;

    void add(const std::shared_ptr<TimerState>& t);
    double uptime();
    double wallNow();
    double skippedSeconds() { return skipped_.load(); }
    double wallAheadOfReal() { return skipped_.load() + wallOffset_; }
    std::optional<double> nextDeadline();
    void skipTo(double target);

private:
    void loop();
    static bool isPending(TimerState& t);
    static void fire(const std::shared_ptr<TimerState>& t);

    struct Later {
        bool operator()(const std::shared_ptr<TimerState>& a, const std::shared_ptr<TimerState>& b) const {
            return a->deadline != b->deadline ? a->deadline > b->deadline : a->seq > b->seq;
        }
    };

    std::mutex m_;
    std::condition_variable cv_;
    std::priority_queue<std::shared_ptr<TimerState>, std::vector<std::shared_ptr<TimerState>>, Later> heap_;
    std::vector<std::shared_ptr<TimerState>> wall_;
    std::uint64_t seq_ = 0;
    bool started_ = false;
    // How far the device's clock was skipped ahead of the real one; only ever grows.
    std::atomic<double> skipped_{0};
    const double wallOffset_;
};

} // namespace plat::detail
