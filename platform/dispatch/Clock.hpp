#pragma once
// Every clock read of the system goes through here, so the virtual backend can move time for tests.

#include <cstdint>
#include <optional>
#include <string>

namespace plat {

// The dates the device's stores hold, and so the dates its clock may start at (a day within them): times
// after the first second of 1970 (one at or before it reads back as none), in property lists no later than
// whole seconds from 2001 in 32 bits hold (2069-01-19T03:14:07Z), past which every write of a time would
// fail.
inline constexpr double kEarliestDeviceClockStart = 86400;                            // 1970-01-02
inline constexpr double kLatestDeviceClockStart = 978307200.0 + 2147483647.0 - 86400; // 2069-01-18

// Where the device's wall clock starts: PORTAL_APP_CLOCK_OFFSET, the seconds from the real clock (negative
// for a clock set back; unset or empty, 0), read as the process starts. A text the device cannot start from
// says why in `problem`, and the clock then runs on the real one: no plain decimal number, or a start outside
// the dates the stores hold.
struct ClockOffset {
    double seconds = 0;
    std::optional<std::string> problem;
};
ClockOffset clockOffsetAtStart();

class Clock {
public:
    // Wall time, seconds since 1970 (CLOCK_REALTIME, or the virtual wall clock).
    static double now();
    // Seconds since boot (CLOCK_BOOTTIME, or virtual uptime); -1 when unknown.
    static double uptime();
    // A monotonic counter for measuring durations; follows virtual time under the virtual backend.
    static std::int64_t monotonicNanos();
    // Seconds by which now() runs ahead of the real clock that file systems date files by: what the device's
    // clock was skipped or advanced by. A file date plus this reads on the device's clock.
    static double aheadOfRealTime();
};

} // namespace plat
