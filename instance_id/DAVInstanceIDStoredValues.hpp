#pragma once
// What each value the instance-ID client stores may be: one definition per value, applied by the code that
// takes it in (a reply, a clock reading) before it is stored, and by the code that reads it back. A reader
// stricter than its writer would find the client's own values damaged at the next launch, lose them and
// fetch them again, launch after launch.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The texts a check-in reply gives (digest, version info, device data version) are short; the version info
// goes out in a header of every token request.
inline constexpr std::size_t kDAVInstanceIDMaxCheckinTextBytes = 4096;
// A token goes back to callers and into their requests as it is.
inline constexpr std::size_t kDAVInstanceIDMaxTokenBytes = 4096;

// The latest time, in seconds since 1970, that any writer of the client can have stored: the year 2100, or a
// day past the clock when that is later. A stored time ahead of the clock is no damage (the user may have set
// the clock back since); only one past this is.
double DAVInstanceIDLatestStoredTimeSeconds();

// Why a check-in text cannot be stored, or none: longer than kDAVInstanceIDMaxCheckinTextBytes, or a byte
// that is no printable ASCII (the space is one). Empty is what a reply without it leaves.
std::optional<std::string> DAVInstanceIDCheckinTextFault(std::string_view text);

// Why a last check-in time (milliseconds since 1970) cannot be stored, or none: before 1970, or past the
// latest stored time. 0 is what a reply without a time leaves.
std::optional<std::string> DAVInstanceIDCheckinTimestampFault(std::int64_t millis);

// Why a key pair's creation time (whole seconds since 1970) cannot be stored, or none: at or before 1970 (the
// clock it is taken from reads no such time), or past the latest stored time.
std::optional<std::string> DAVInstanceIDKeyPairCreationTimeFault(std::int64_t seconds);

// Why a token cannot be stored, or none: empty, longer than kDAVInstanceIDMaxTokenBytes, or a byte that is
// no printable ASCII or is the space.
std::optional<std::string> DAVInstanceIDTokenFault(std::string_view token);
