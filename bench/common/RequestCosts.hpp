#pragma once
// What a request costs besides time: the processor time of all the process's threads (user and system),
// heap allocations (every malloc, calloc and realloc of the process: libcurl's, the C++ library's and ours
// alike) and context switches of all its threads: voluntary ones (a thread waits: the hand-offs) apart from
// involuntary ones (a thread preempted, which grows with the machine's load). Include in exactly one source
// file of a program: it replaces the allocator's entry points with counting ones. The server runs in a child
// process, which is not counted. `requests` is the number of requests the program made in all, the first
// one's included, for tools that count the whole process from outside (system calls, by bench/run-paired).

#include "bench/common/Medians.hpp"

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" {
void* __libc_malloc(std::size_t size) noexcept;
void* __libc_calloc(std::size_t count, std::size_t size) noexcept;
void* __libc_realloc(void* pointer, std::size_t size) noexcept;
}

namespace bench {

// Each thread counts on a cache line of its own: one count shared by all would pass its line between the
// processors of a client's threads at every allocation, a cost the measured code does not have and a client
// of one thread would not pay. The first kThreadSlots threads count alone; later ones share the last slot.
inline constexpr std::size_t kThreadSlots = 64;

struct alignas(64) ThreadAllocations {
    std::atomic<std::uint64_t> count{0};
};

inline ThreadAllocations* threadAllocationSlots() {
    static ThreadAllocations slots[kThreadSlots];
    return slots;
}

inline std::atomic<std::uint64_t>& threadAllocationCount() {
    static std::atomic<std::size_t> nextSlot{0};
    thread_local std::atomic<std::uint64_t>& mine =
        threadAllocationSlots()[std::min(nextSlot.fetch_add(1, std::memory_order_relaxed), kThreadSlots - 1)]
            .count;
    return mine;
}

inline void countAllocation() {
    threadAllocationCount().fetch_add(1, std::memory_order_relaxed);
}

// Every thread's allocations so far.
inline std::uint64_t allocationCount() {
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < kThreadSlots; ++i) {
        total += threadAllocationSlots()[i].count.load(std::memory_order_relaxed);
    }
    return total;
}

class RequestCosts {
public:
    RequestCosts() : allocations_(allocationCount()), usage_(usage()) {}

    // Sets the per-request counters for `requests` requests since construction; `made` is every request
    // the program sent (the measured ones, and those before them).
    void report(benchmark::State& state, double requests, double made) const {
        state.counters["allocs_per_req"] =
            static_cast<double>(allocationCount() - allocations_) / requests;
        const Usage now = usage();
        state.counters["cpu_us_per_req"] = (now.cpuMicros - usage_.cpuMicros) / requests;
        state.counters["csw_per_req"] = static_cast<double>(now.voluntary - usage_.voluntary) / requests;
        state.counters["preempted_per_req"] =
            static_cast<double>(now.involuntary - usage_.involuntary) / requests;
        state.counters["requests"] = made;
    }

private:
    struct Usage {
        double cpuMicros;
        long voluntary;
        long involuntary;
    };

    static Usage usage() {
        rusage usage{};
        ::getrusage(RUSAGE_SELF, &usage);
        const auto micros = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + t.tv_usec; };
        return {micros(usage.ru_utime) + micros(usage.ru_stime), usage.ru_nvcsw, usage.ru_nivcsw};
    }

    std::uint64_t allocations_;
    Usage usage_;
};

// One request at a time: `send()` makes one request and returns once its answer is in. One request goes
// unmeasured first (the threads and a first connection, which the other side makes too), then one per
// iteration, each timed; reports the costs per request and the median latency under `name`.
template <class Send> void measureOneAtATime(benchmark::State& state, const char* name, Send&& send) {
    send();
    std::vector<double> samples;
    const RequestCosts costs;
    for (auto _ : state) {
        const auto start = Clock::now();
        send();
        samples.push_back(microsSince(start));
    }
    costs.report(state, static_cast<double>(state.iterations()), static_cast<double>(state.iterations() + 1));
    recordMedian(state, name, samples);
}

} // namespace bench

extern "C" {
void* malloc(std::size_t size) noexcept {
    bench::countAllocation();
    return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) noexcept {
    bench::countAllocation();
    return __libc_calloc(count, size);
}
void* realloc(void* pointer, std::size_t size) noexcept {
    bench::countAllocation();
    return __libc_realloc(pointer, size);
}
}
