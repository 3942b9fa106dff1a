#pragma once
// For concurrency suites: runs `body(index)` on `count` threads started as close together as possible, and
// joins them.

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

namespace plat::test {

inline void inParallel(int count, const std::function<void(int)>& body) {
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i) {
        threads.emplace_back([&, i] {
            ready.fetch_add(1);
            while (ready.load() < count) {
                std::this_thread::yield();
            }
            body(i);
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
}

} // namespace plat::test
