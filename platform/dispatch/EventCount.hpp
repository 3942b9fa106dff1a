#pragma once
// Parks threads on one futex word until another thread says something changed, without a mutex of its own.
// A wake-up through a condition variable costs a futex call more than the wake itself: the woken thread
// takes the mutex back marked as contended (it cannot know whether others wait on it), so its next unlock
// makes a futex wake call whether anyone waits or not. Here the waker makes a futex call only when a waiter
// announced itself, and the woken thread takes whatever lock it wants as any other thread does.
//
// Use: a waiter announces itself with prepareWait() before its last look at the condition (under the lock
// that guards the condition, or after it, in the order of the atomics that make it), then either calls
// wait(key) or, when the condition already holds, cancelWait(). A notifier changes the condition first,
// then calls notifyOne() or notifyAll(). A notify that comes between prepareWait() and wait() makes wait()
// return at once: no wake-up is lost. Waits may return without a notify meant for them (another waiter's),
// so a waiter looks at its condition again, as with a condition variable.
//
// No spin here: the callers spin before they park where that pays (Spin.hpp).

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <ctime>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace plat {

class EventCount {
public:
    using Key = std::uint32_t;

    EventCount() = default;
    EventCount(const EventCount&) = delete;
    EventCount& operator=(const EventCount&) = delete;

    // Announces a waiter; the key is the count of notifications so far.
    Key prepareWait() noexcept {
        waiters_.fetch_add(1, std::memory_order_seq_cst);
        return epoch_.load(std::memory_order_seq_cst);
    }

    // Takes the announcement back without waiting.
    void cancelWait() noexcept { waiters_.fetch_sub(1, std::memory_order_seq_cst); }

    // Sleeps until a notify after prepareWait() returned `key`; at once when one came already.
    void wait(Key key) noexcept {
        while (epoch_.load(std::memory_order_acquire) == key)
            futex(FUTEX_WAIT_PRIVATE, key, nullptr);
        cancelWait();
    }

    // As wait(), for at most until `deadline`; false when the deadline passed without a notify.
    bool waitUntil(Key key, std::chrono::steady_clock::time_point deadline) noexcept {
        bool notified = true;
        while (epoch_.load(std::memory_order_acquire) == key) {
            const auto left = deadline - std::chrono::steady_clock::now();
            if (left <= std::chrono::steady_clock::duration::zero()) {
                notified = epoch_.load(std::memory_order_acquire) != key;
                break;
            }
            const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            const timespec relative{static_cast<time_t>(nanos / 1000000000),
                                    static_cast<long>(nanos % 1000000000)};
            futex(FUTEX_WAIT_PRIVATE, key, &relative);
        }
        cancelWait();
        return notified;
    }

    // Wakes one waiter, if any announced itself.
    void notifyOne() noexcept { notify(1); }
    // Wakes every waiter that announced itself.
    void notifyAll() noexcept { notify(INT_MAX); }

private:
    void notify(int count) noexcept {
        // The epoch moves first: a waiter that announced itself but has not slept yet sees the change and
        // does not sleep. The order of the two (both sequentially consistent) against prepareWait()'s pair
        // is what makes a waiter either see the new epoch or be counted here.
        epoch_.fetch_add(1, std::memory_order_seq_cst);
        if (waiters_.load(std::memory_order_seq_cst) != 0)
            futex(FUTEX_WAKE_PRIVATE, static_cast<std::uint32_t>(count), nullptr);
    }

    long futex(int op, std::uint32_t value, const timespec* timeout) noexcept {
        return ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&epoch_), op, value, timeout, nullptr,
                         0);
    }

    static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
                  std::atomic<std::uint32_t>::is_always_lock_free);

    std::atomic<std::uint32_t> epoch_{0};
    std::atomic<std::uint32_t> waiters_{0};
};

} // namespace plat
