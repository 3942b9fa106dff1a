#pragma once
// The production backend, in parts that each keep their own promises (see each header):
//   ThreadedPool.hpp          the global queues' pool, its size, spinning and long-item watch
//   ThreadedMainLoop.hpp      the main queue and the loop that runs it
//   ThreadedSerialQueues.hpp  a thread per serial queue, and sync onto one
//   ThreadedTimers.hpp        the clock and the timer thread
//   HandOffBurst.hpp/.cpp     work a thread hands over in a burst, whose wake-ups wait for the burst's end
// ThreadedBackend.cpp joins them behind the Executor interface and holds the waits of semaphores, groups and
// operations. Not for use outside platform/dispatch.

#include "platform/dispatch/DispatchInternal.hpp"
#include "platform/dispatch/Spin.hpp"
#include "platform/dispatch/ThreadedMainLoop.hpp"
#include "platform/dispatch/ThreadedPool.hpp"
#include "platform/dispatch/ThreadedSerialQueues.hpp"
#include "platform/dispatch/ThreadedTimers.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace plat::detail {

// Waits are capped at about 31 years: past that the conversion to the clock's nanoseconds would overflow (a
// delay can come from a server, and infinity stands for "no deadline"). Every wait re-checks its condition.
inline std::chrono::steady_clock::time_point steadyAfter(double seconds) {
    constexpr double kLongestWait = 1e9;
    const double bounded =
        std::isnan(seconds) || seconds > kLongestWait ? kLongestWait : std::max(0.0, seconds);
    return std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                  std::chrono::duration<double>(bounded));
}

// Runs a task as work of q and destroys it before returning, outside any lock.
inline void runAsQueueWork(QueueCore* q, bool held, Task fn) {
    const RunningWork running;
    FrameScope scope(q, held, false);
    fn();
    fn = nullptr;
}

// The wake-ups the calling thread's burst owes (HandOffBurst.cpp): the pool's and the main loop's, each left
// to the burst's end (and to a watch, should the burst last past the long-item mark).
struct BurstHold {
    bool poolWakeOwed = false;
    bool mainWakeOwed = false;
};
BurstHold& burstHold();

class ThreadedExecutor final : public Executor {
public:
    void async(const CorePtr& q, Task&& fn) override;
    void sync(const CorePtr& q, const std::function<void()>& fn) override;
    void resumed(const CorePtr& q) override { serial_.resumed(q); }
    void released(const CorePtr& q) override { serial_.released(q); }
    void addTimer(const std::shared_ptr<TimerState>& t) override { timers_.add(t); }
    bool wait(std::mutex& m, std::condition_variable& cv, const std::function<bool()>& tryUnderLock,
              double timeoutSeconds) override;
    void notify(std::condition_variable& cv) override;
    double uptime() override { return timers_.uptime(); }
    double wallNow() override { return timers_.wallNow(); }
    double skippedSeconds() override { return timers_.skippedSeconds(); }
    double wallAheadOfReal() override { return timers_.wallAheadOfReal(); }
    std::optional<double> nextTimerDeadline() override { return timers_.nextDeadline(); }
    void skipClockTo(double target) override { timers_.skipTo(target); }
    bool isMainThread() override;
    void runMain() override { main_.run(); }
    void stopMain() override { main_.stop(); }
    bool runMainUntil(const std::function<bool()>& predicate, double timeoutSeconds) override {
        return main_.runUntil(predicate, timeoutSeconds);
    }
    std::size_t drainMainOnce() override { return main_.drainOnce(); }

    // The end of the calling thread's burst (HandOffBurst.cpp).
    void flushBurst();

private:
    ThreadedMainLoop main_;
    ThreadedPool pool_{main_};
    ThreadedSerialQueues serial_{main_};
    ThreadedTimers timers_;
};

ThreadedExecutor& threadedInstance();

} // namespace plat::detail
