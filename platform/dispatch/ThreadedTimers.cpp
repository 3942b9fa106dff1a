#include "platform/dispatch/ThreadedTimers.hpp"

#include "platform/dispatch/Clock.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/dispatch/Thread.hpp"
#include "platform/dispatch/ThreadedBackend.hpp"

#include <algorithm>
#include <cstdio>
#include <ctime>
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

} // namespace

ThreadedTimers::ThreadedTimers() : wallOffset_(wallOffsetAtStart()) {}

double ThreadedTimers::uptime() {
    return readClock(CLOCK_BOOTTIME) + skipped_.load();
}

double ThreadedTimers::wallNow() {
    return readClock(CLOCK_REALTIME) + skipped_.load() + wallOffset_;
}

void ThreadedTimers::add(const std::shared_ptr<TimerState>& t) {
    std::lock_guard lock(m_);
    t->seq = ++seq_;
    if (t->wall) {
        wall_.push_back(t);
    } else {
        heap_.push(t);
    }
    if (!started_) {
        // Without a thread to be had the timers wait, all of them kept: the next timer added tries again.
        try {
            spawnThread("timer", [this] { loop(); }).detach();
            started_ = true;
        } catch (const std::system_error&) {
        }
    }
    cv_.notify_one();
}

std::optional<double> ThreadedTimers::nextDeadline() {
    std::lock_guard lock(m_);
    while (!heap_.empty() && !isPending(*heap_.top())) {
        heap_.pop();
    }
    std::optional<double> next;
    if (!heap_.empty()) {
        next = heap_.top()->deadline;
    }
    const double wallOffset = wallNow() - uptime();
    for (const auto& t : wall_) {
        if (isPending(*t) && (!next || t->deadline - wallOffset < *next)) {
            next = t->deadline - wallOffset;
        }
    }
    return next;
}

void ThreadedTimers::skipTo(double target) {
    {
        std::lock_guard lock(m_);
        const double ahead = target - uptime();
        if (ahead <= 0) {
            return;
        }
        skipped_.store(skipped_.load() + ahead);
    }
    cv_.notify_all();
}

void ThreadedTimers::loop() {
    std::unique_lock lock(m_);
    for (;;) {
        double now = uptime();
        double wallOffset = wallNow() - now;
        std::shared_ptr<TimerState> next;
        double nextAt = kWaitForever;
        bool fromWall = false;
        if (!heap_.empty()) {
            next = heap_.top();
            nextAt = next->deadline;
        }
        for (const auto& t : wall_) {
            double at = t->deadline - wallOffset;
            if (at < nextAt || (at == nextAt && next && t->seq < next->seq)) {
                next = t;
                nextAt = at;
                fromWall = true;
            }
        }
        if (!next) {
            cv_.wait(lock);
            continue;
        }
        if (nextAt <= now) {
            if (fromWall) {
                wall_.erase(std::find(wall_.begin(), wall_.end(), next));
            } else {
                heap_.pop();
            }
            lock.unlock();
            fire(next);
            next.reset();
            lock.lock();
            continue;
        }
        // A wall clock jump moves wall deadlines, so re-check them at least once a second.
        double waitFor = nextAt - now;
        if (!wall_.empty()) {
            waitFor = std::min(waitFor, 1.0);
        }
        cv_.wait_until(lock, steadyAfter(waitFor));
    }
}

bool ThreadedTimers::isPending(TimerState& t) {
    std::lock_guard lock(t.m);
    return !t.cancelled && !t.done;
}

void ThreadedTimers::fire(const std::shared_ptr<TimerState>& t) {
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

} // namespace plat::detail
