/*
 * Reads where the device's wall clock starts from PORTAL_APP_CLOCK_OFFSET and routes Clock's reads
 * to the active executor. The offset is accepted only as a plain decimal whose start lands between
 * kEarliestDeviceClockStart and kLatestDeviceClockStart; otherwise `problem` says why and seconds
 * stays 0. now, uptime and aheadOfRealTime defer wholly to detail::executor(); monotonicNanos
 * follows virtual uptime under the virtual backend, else the real monotonic clock plus the
 * executor's skipped seconds.
 */
#include "platform/dispatch/Clock.hpp"

#include "platform/dispatch/Backend.hpp"
#include "platform/dispatch/DispatchInternal.hpp"

#include <cstdlib>
#include <ctime>
#include <string_view>

namespace plat {

namespace {

// A decimal number as a person types one: a sign, up to 20 digits and a fraction of up to 20. No hexadecimal,
// exponent, spaces or "inf", which strtod would take as well.
bool isPlainDecimal(std::string_view text) {
    // Only one sign is stripped, so "+" or "-" alone leaves an empty whole part and fails.
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        text.remove_prefix(1);
    }
    const size_t point = text.find('.');
    const std::string_view whole = text.substr(0, point);
    // With no point the fraction counts as "0", so "12" passes; "12." and ".5" fail on an empty
    // part, and "1.2.3" fails because the fraction "2.3" holds a point.
    const std::string_view fraction = point == std::string_view::npos ? "0" : text.substr(point + 1);
    const auto digits = [](std::string_view part) {
        return !part.empty() && part.size() <= 20 &&
               part.find_first_not_of("0123456789") == std::string_view::npos;
    };
    return digits(whole) && digits(fraction);
}

} // namespace

ClockOffset clockOffsetAtStart() {
    ClockOffset offset;
    const char* text = std::getenv("PORTAL_APP_CLOCK_OFFSET");
    if (!text || !*text) {
        return offset;
    }
    const std::string named = "PORTAL_APP_CLOCK_OFFSET=" + std::string(text);
    if (!isPlainDecimal(text)) {
        offset.problem = named + " is no number of seconds (a decimal number, negative for a clock set back)";
        return offset;
    }
    const double seconds = std::strtod(text, nullptr);
    timespec real{};
    clock_gettime(CLOCK_REALTIME, &real);
    // Example: offset -2000000000 against a real clock near 1.7e9 seconds gives a negative start,
    // below 86400, so the first problem is set.
    const double start = static_cast<double>(real.tv_sec) + seconds;
    if (start < kEarliestDeviceClockStart) {
        offset.problem = named +
                         " sets the device's clock before 1970-01-02: the app's stores hold dates from then "
                         "to 2069-01-18";
    } else if (start > kLatestDeviceClockStart) {
        offset.problem = named +
                         " sets the device's clock after 2069-01-18: the app's stores hold dates from "
                         "1970-01-02 to then";
    } else {
        offset.seconds = seconds;
    }
    return offset;
}

double Clock::now() {
    return detail::executor().wallNow();
}

double Clock::uptime() {
    return detail::executor().reportedUptime();
}

double Clock::aheadOfRealTime() {
    return detail::executor().wallAheadOfReal();
}

std::int64_t Clock::monotonicNanos() {
    if (Backend::isVirtual()) {
        return static_cast<std::int64_t>(Virtual::uptime() * 1e9);
    }
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // The skipped seconds are added so jumps of the clock also lengthen measured durations.
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec +
           static_cast<std::int64_t>(detail::executor().skippedSeconds() * 1e9);
}

} // namespace plat
