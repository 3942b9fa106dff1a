#pragma once
// The hand-off floor: raw libcurl doing a baseline's work on threads of its own, with the thread hand-offs
// any client pays that runs its transfers on an I/O thread and answers on another thread than the caller's.
// The caller posts each request to the I/O thread and waits; the I/O thread runs the transfer and passes it
// down a line of further threads (none for a small GET answered from the I/O thread; a worker, for a response
// handler run on a queue of its own), the last of which answers the caller. Each hand-off is as cheap as a
// hand-off can be: a futex word per thread, a wake-up call only when its thread announced that it sleeps, and
// no spinning. The ratio of this floor to the one-thread baseline is what the hand-offs alone cost on the
// machine; the ratio of ours to the floor is what our client adds beyond them.

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace bench {

// One thread's post box: posts are counted, and its one reader sleeps on the count while it has not moved.
class PostBox {
public:
    void post() {
        count_.fetch_add(1, std::memory_order_seq_cst);
        if (sleeping_.load(std::memory_order_seq_cst)) {
            futex(FUTEX_WAKE_PRIVATE, 1);
        }
    }

    // Waits until the count passes `seen`; returns the new count.
    std::uint32_t waitPast(std::uint32_t seen) {
        for (;;) {
            const std::uint32_t now = count_.load(std::memory_order_acquire);
            if (now != seen) {
                return now;
            }
            // Announced before the last look, so a post in between either is seen or sees the sleeper.
            sleeping_.store(true, std::memory_order_seq_cst);
            if (count_.load(std::memory_order_seq_cst) == seen) {
                futex(FUTEX_WAIT_PRIVATE, seen);
            }
            sleeping_.store(false, std::memory_order_relaxed);
        }
    }

private:
    void futex(int op, std::uint32_t value) {
        ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&count_), op, value, nullptr, nullptr, 0);
    }

    static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
    alignas(64) std::atomic<std::uint32_t> count_{0};
    std::atomic<bool> sleeping_{false};
};

// The caller, then `stages` threads in a line: stage 0 runs `transfer`, each later one `pass` (may be empty),
// and the last answers the caller. run() sends one request down the line and returns when it has come back.
class HandOffLine {
public:
    HandOffLine(std::size_t stages, std::function<void()> transfer, std::function<void()> pass = {})
        : boxes_(stages + 1) {
        for (std::size_t stage = 0; stage < stages; ++stage) {
            threads_.emplace_back([this, stage, stages, work = stage == 0 ? transfer : pass] {
                std::uint32_t seen = 0;
                for (;;) {
                    seen = boxes_[stage].waitPast(seen);
                    if (quit_.load(std::memory_order_acquire)) {
                        return;
                    }
                    if (work) {
                        work();
                    }
                    boxes_[stage + 1 == stages ? stages : stage + 1].post();
                }
            });
        }
    }

    ~HandOffLine() {
        quit_.store(true, std::memory_order_release);
        for (std::size_t stage = 0; stage + 1 < boxes_.size(); ++stage) {
            boxes_[stage].post();
        }
        for (auto& thread : threads_) {
            thread.join();
        }
    }

    HandOffLine(const HandOffLine&) = delete;
    HandOffLine& operator=(const HandOffLine&) = delete;

    void run() {
        boxes_.front().post();
        answered_ = boxes_.back().waitPast(answered_);
    }

private:
    // Box i wakes stage i; the last box is the caller's.
    std::vector<PostBox> boxes_;
    std::vector<std::thread> threads_;
    std::atomic<bool> quit_{false};
    std::uint32_t answered_ = 0;
};

} // namespace bench
