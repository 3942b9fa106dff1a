#pragma once
// What each value the instance-ID client stores may be: one definition per value, applied by the code that
// takes it in (a reply, a clock reading) before it is stored, and by the code that reads it back. A reader
// stricter than its writer would find the client's own values damaged at the next launch, lose them and
// fetch them again, launch after launch. A value a service gives is stored as it came wherever a store can
// hold it: the rules below are what the stores can hold, not what a service usually sends.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The texts a check-in reply gives (digest, version info, device data version) and the tokens a register
// reply gives run to a few hundred bytes. A store keeps any of them up to this, far past what a service
// sends; the bound keeps the keychain, which is read whole at every call, and the check-in file small.
inline constexpr std::size_t kDAVInstanceIDMaxCheckinTextBytes = 64 << 10;
inline constexpr std::size_t kDAVInstanceIDMaxTokenBytes = 64 << 10;

// The latest time, in seconds since 1970, that any writer of the client can have stored: the year 2100, or a
// day past the clock when that is later. A stored time ahead of the clock is no damage (the user may have set
// the clock back since); only one past this is.
double DAVInstanceIDLatestStoredTimeSeconds();

// Why a check-in text cannot be stored, or none: longer than kDAVInstanceIDMaxCheckinTextBytes, or a NUL byte
// (a property list holds none). Any other byte a reply's JSON string can carry is stored: spaces, control
// bytes, letters of any script. Empty is what a reply without it leaves.
std::optional<std::string> DAVInstanceIDCheckinTextFault(std::string_view text);

// Why a last check-in time (milliseconds since 1970) cannot be stored, or none: before 1970, or past the
// latest stored time. 0 is what a reply without a time leaves.
std::optional<std::string> DAVInstanceIDCheckinTimestampFault(std::int64_t millis);

// Why a key pair's creation time (whole seconds since 1970) cannot be stored, or none: at or before 1970 (the
// clock it is taken from reads no such time), or past the latest stored time.
std::optional<std::string> DAVInstanceIDKeyPairCreationTimeFault(std::int64_t seconds);

// Why a token cannot be stored, or none: empty, longer than kDAVInstanceIDMaxTokenBytes, a line feed (no line
// of a register reply carries one) or a NUL byte (a property list holds none). Spaces, control bytes and
// letters of any script are stored as the reply gave them. A fetched token that cannot be stored still goes
// to the caller, uncached.
std::optional<std::string> DAVInstanceIDTokenFault(std::string_view token);
