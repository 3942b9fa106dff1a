#pragma once
// Looking for an answer a little while before going to sleep for it. Waking a sleeping thread costs the
// waker a system call and the sleeper the time until the scheduler runs it again: on virtual processors
// that is tens of microseconds, longer than a hand-off between this system's threads or a round trip to a
// server on the same machine takes. A thread about to sleep for such an answer first looks for it for up to
// kSpinBeforeSleeping, giving its processor to any other thread that wants it between looks.

#include "platform/dispatch/Thread.hpp"

#include <algorithm>
#include <chrono>
#include <sched.h>

namespace plat {

inline constexpr std::chrono::microseconds kSpinBeforeSleeping{100};

// Calls ready() until it returns true, for up to kSpinBeforeSleeping or `limit` if that is shorter; true
// when it did. In a process held to one processor it returns false at once: the thread that would give the
// answer could not run meanwhile.
template <class Ready>
bool spinBeforeSleeping(Ready&& ready, std::chrono::nanoseconds limit = kSpinBeforeSleeping) {
    static const bool helps = usableProcessors() > 1;
    if (!helps || limit <= std::chrono::nanoseconds::zero())
        return false;
    const auto until =
        std::chrono::steady_clock::now() + std::min<std::chrono::nanoseconds>(limit, kSpinBeforeSleeping);
    for (;;) {
        if (ready())
            return true;
        if (std::chrono::steady_clock::now() >= until)
            return false;
        sched_yield();
    }
}

} // namespace plat
