#include "platform/dispatch/LongItemWatch.hpp"

#include "platform/dispatch/Thread.hpp"

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <sys/timerfd.h>
#include <system_error>
#include <unistd.h>

namespace plat::detail {

bool LongItemWatch::set(std::chrono::steady_clock::time_point deadline) {
    if (fd_ < 0 && !start())
        return false;
    // steady_clock is CLOCK_MONOTONIC on Linux, the timer's clock.
    const auto nanos =
        std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count();
    itimerspec at{};
    at.it_value.tv_sec = static_cast<time_t>(nanos / 1000000000);
    at.it_value.tv_nsec = static_cast<long>(nanos % 1000000000);
    if (at.it_value.tv_sec == 0 && at.it_value.tv_nsec == 0)
        at.it_value.tv_nsec = 1; // zero would clear the timer
    return ::timerfd_settime(fd_, TFD_TIMER_ABSTIME, &at, nullptr) == 0;
}

void LongItemWatch::clear() {
    if (fd_ < 0)
        return;
    const itimerspec none{};
    ::timerfd_settime(fd_, 0, &none, nullptr);
}

bool LongItemWatch::start() {
    if (failed_)
        return false;
    const int fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
    if (fd < 0) {
        failed_ = true;
        return false;
    }
    fd_ = fd;
    try {
        spawnThread(label_, [this] { run(); }).detach();
    } catch (const std::system_error&) {
        ::close(fd_);
        fd_ = -1;
        failed_ = true;
        return false;
    }
    return true;
}

// The watch lives as long as the pool, which is never destroyed: the thread never ends.
void LongItemWatch::run() {
    for (;;) {
        std::uint64_t expirations = 0;
        const ssize_t got = ::read(fd_, &expirations, sizeof expirations);
        if (got == static_cast<ssize_t>(sizeof expirations))
            fired_();
        // EINTR: read again; a timer cleared before the read returned gives nothing to read and blocks on.
    }
}

} // namespace plat::detail
