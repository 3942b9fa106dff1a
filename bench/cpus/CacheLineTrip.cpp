// How long one cache line takes to go from one CPU to another and back: two threads, each held to one of
// the two CPUs, hand a counter to each other through one line. On a virtual machine two virtual CPUs can sit
// on the same physical core or on cores far apart, and the host may move them; a client of several threads
// pays that distance on every hand-off and every object one thread makes and the other frees, where a client
// of one thread does not. `bench/run-paired` prints it for the CPUs it runs on.
//
//   bench_cache_line_trip CPU CPU    prints the median round trip in nanoseconds of five batches

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

bool holdTo(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return pthread_setaffinity_np(pthread_self(), sizeof set, &set) == 0;
}

struct alignas(64) Line {
    std::atomic<long> value{0};
};

// Nanoseconds per round trip over `trips` trips between the two CPUs, or a negative value when a thread
// could not be held to its CPU.
double batch(int first, int second, long trips) {
    Line line;
    std::atomic<bool> held{true};
    std::thread other([&] {
        if (!holdTo(second)) {
            held = false;
            line.value.store(-1);
            return;
        }
        for (long i = 0; i < trips; ++i) {
            while (line.value.load(std::memory_order_acquire) != 2 * i + 1) {
                if (line.value.load(std::memory_order_relaxed) < 0)
                    return;
            }
            line.value.store(2 * i + 2, std::memory_order_release);
        }
    });
    if (!holdTo(first)) {
        line.value.store(-1);
        other.join();
        return -1;
    }
    const auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < trips && held; ++i) {
        line.value.store(2 * i + 1, std::memory_order_release);
        while (line.value.load(std::memory_order_acquire) != 2 * i + 2 && held) {
        }
    }
    const auto took = std::chrono::steady_clock::now() - start;
    other.join();
    if (!held)
        return -1;
    return std::chrono::duration<double, std::nano>(took).count() / static_cast<double>(trips);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s CPU CPU\n", argv[0]);
        return 2;
    }
    int cpus[2];
    for (int i = 0; i < 2; ++i) {
        char* end = nullptr;
        const long cpu = std::strtol(argv[i + 1], &end, 10);
        if (end == argv[i + 1] || *end != '\0' || cpu < 0 || cpu >= CPU_SETSIZE) {
            std::fprintf(stderr, "%s: not a CPU number: %s\n", argv[0], argv[i + 1]);
            return 2;
        }
        cpus[i] = static_cast<int>(cpu);
    }
    const int first = cpus[0];
    const int second = cpus[1];
    // Both threads spin without yielding: held to one CPU, each hand-off would wait for a scheduler tick
    // and the run would take hours.
    if (first == second) {
        std::fprintf(stderr, "%s: the two CPUs must differ\n", argv[0]);
        return 2;
    }
    std::vector<double> times;
    for (int i = 0; i < 5; ++i) {
        const double t = batch(first, second, 20000);
        if (t < 0) {
            std::fprintf(stderr, "cannot hold a thread to CPU %d or %d\n", first, second);
            return 1;
        }
        times.push_back(t);
    }
    std::sort(times.begin(), times.end());
    std::printf("%.0f\n", times[times.size() / 2]);
    return 0;
}
