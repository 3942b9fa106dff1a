/*
 * Counts the processors this process may run on: the hardware count, cut to the affinity mask's
 * size, never below one.
 */
#include "platform/dispatch/Spin.hpp"

#include <algorithm>
#include <thread>

namespace plat {

unsigned usableProcessors() {
    unsigned n = std::max(1u, std::thread::hardware_concurrency());
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0)
        n = std::max(1u, std::min(n, static_cast<unsigned>(CPU_COUNT(&allowed))));
    return n;
}

} // namespace plat
