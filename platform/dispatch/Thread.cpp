/*
 * Answers which thread is running and under what name, runs a start hook and an optional spawn
 * check around each thread made through spawnThread, and keeps a fixed table of thread labels that
 * a signal handler can read. A thread's first setCurrent claims a table slot by writing its tid
 * into a free entry with a compare-exchange. It keeps that slot in a thread_local owner, which
 * frees the slot when the thread ends. Readers only do atomic loads over the table and never lock.
 */
#include "platform/dispatch/Thread.hpp"

#include "platform/dispatch/DispatchInternal.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <execinfo.h>
#include <mutex>
#include <pthread.h>
#include <sched.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace plat {
namespace {

struct Hook {
    std::mutex m;
    std::function<void()> fn;
};

Hook& hook() {
    static detail::Immortal<Hook> h;
    return h.get();
}

struct Slot {
    std::atomic<pid_t> tid{0};
    std::atomic<const char*> label{nullptr};
};

std::array<Slot, ThreadLabels::kSlots>& slots() {
    static detail::Immortal<std::array<Slot, ThreadLabels::kSlots>> table;
    return table.get();
}

// Gives the thread's slot back when the thread ends.
struct SlotOwner {
    int index = -1;
    // The label is cleared before the tid is freed, so a thread that claims this slot next never
    // shows the old thread's label.
    ~SlotOwner() {
        if (index >= 0) {
            slots()[index].label.store(nullptr);
            slots()[index].tid.store(0);
        }
    }
};

int claimSlot() {
    thread_local SlotOwner owner;
    if (owner.index >= 0) {
        return owner.index;
    }
    // A free slot has tid 0, and the compare-exchange lets only one thread take it. With all
    // kSlots taken the loop finds none and the thread goes without a label.
    pid_t self = static_cast<pid_t>(gettid());
    for (int i = 0; i < ThreadLabels::kSlots; ++i) {
        pid_t expected = 0;
        if (slots()[i].tid.compare_exchange_strong(expected, self)) {
            owner.index = i;
            return i;
        }
    }
    return -1; // table full: this thread goes without a label
}

} // namespace

bool Thread::isMainThread() {
    return detail::executor().isMainThread();
}

Thread Thread::current() {
    if (isMainThread()) {
        return Thread("main");
    }
    const auto& f = detail::frames();
    // Walks from the innermost frame outward: the first frame not entered through a sync call
    // names the thread, and no such frame gives an empty name.
    for (auto it = f.rbegin(); it != f.rend(); ++it) {
        if (!it->viaSync) {
            return Thread(it->queue->label);
        }
    }
    return Thread("");
}

std::vector<std::uintptr_t> Thread::callStackReturnAddresses() {
    std::array<void*, 128> buf{};
    // backtrace fills at most 128 entries, so deeper stacks are cut off there.
    int n = backtrace(buf.data(), static_cast<int>(buf.size()));
    std::vector<std::uintptr_t> out;
    // Skip this function's own frame.
    for (int i = 1; i < n; ++i) {
        out.push_back(reinterpret_cast<std::uintptr_t>(buf[i]));
    }
    return out;
}

void setThreadStartHook(std::function<void()> fn) {
    std::lock_guard lock(hook().m);
    hook().fn = std::move(fn);
}

void runThreadStartHook() {
    std::function<void()> fn;
    {
        std::lock_guard lock(hook().m);
        // The hook is copied under the lock and run outside it, so the hook may call
        // setThreadStartHook without deadlocking on this mutex.
        fn = hook().fn;
    }
    if (fn) {
        fn();
    }
}

namespace {
std::atomic<ThreadSpawnCheck> spawnCheck{nullptr};
} // namespace

void setThreadSpawnCheck(ThreadSpawnCheck check) {
    spawnCheck.store(check);
}

std::thread spawnThread(std::string label, std::function<void()> fn) {
    // A nonzero errno from the check throws before any thread starts.
    if (const ThreadSpawnCheck check = spawnCheck.load())
        if (const int error = check(label))
            throw std::system_error(error, std::generic_category(), "spawnThread " + label);
    // The label string lives in the lambda, so its c_str stays valid while it is the thread's
    // label; it is cleared before the lambda returns and the string is destroyed.
    return std::thread([label = std::move(label), fn = std::move(fn)] {
        detail::nameCurrentThread(label);
        runThreadStartHook();
        ThreadLabels::setCurrent(label.c_str());
        fn();
        ThreadLabels::setCurrent(nullptr);
    });
}

void ThreadLabels::setCurrent(const char* label) {
    int i = claimSlot();
    if (i >= 0) {
        slots()[i].label.store(label);
    }
}

const char* ThreadLabels::labelFor(pid_t tid) {
    for (auto& s : slots()) {
        if (s.tid.load() == tid) {
            return s.label.load();
        }
    }
    return nullptr;
}

pid_t ThreadLabels::slotTid(int index) {
    return index >= 0 && index < kSlots ? slots()[index].tid.load() : 0;
}

const char* ThreadLabels::slotLabel(int index) {
    return index >= 0 && index < kSlots ? slots()[index].label.load() : nullptr;
}

namespace detail {
void nameCurrentThread(const std::string& label) {
    // Thread names take at most 15 characters plus the terminator: "session-io-thread-7" becomes
    // "session-io-thre".
    pthread_setname_np(pthread_self(), label.substr(0, 15).c_str());
}
} // namespace detail

unsigned usableProcessors() {
    unsigned n = std::max(1u, std::thread::hardware_concurrency());
    cpu_set_t allowed;
    // With 8 hardware threads and a mask allowing 2, this gives 2; if the call fails, the hardware
    // count stands.
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0)
        n = std::max(1u, std::min(n, static_cast<unsigned>(CPU_COUNT(&allowed))));
    return n;
}

} // namespace plat
