#include "instance_id/DAVInstanceIDStoredValues.hpp"

#include "platform/dispatch/Clock.hpp"
#include "platform/foundation/DamagedFile.hpp"

#include <algorithm>
#include <cmath>

namespace {

// The latest stored time in whole milliseconds (2100 is about 4.1e12 of them, far within 64 bits).
std::int64_t latestStoredTimeMillis() {
    return static_cast<std::int64_t>(std::floor(DAVInstanceIDLatestStoredTimeSeconds() * 1000));
}

} // namespace

double DAVInstanceIDLatestStoredTimeSeconds() {
    constexpr double kYear2100 = 4102444800.0;
    return std::max(kYear2100, plat::Clock::now() + 86400);
}

std::optional<std::string> DAVInstanceIDCheckinTextFault(std::string_view text) {
    if (text.empty()) {
        return std::nullopt;
    }
    return plat::storedIdentifierFault(text, kDAVInstanceIDMaxCheckinTextBytes,
                                       plat::IdentifierBytes::printableOrSpace);
}

std::optional<std::string> DAVInstanceIDCheckinTimestampFault(std::int64_t millis) {
    return plat::storedIntegerFault(millis, 0, latestStoredTimeMillis());
}

std::optional<std::string> DAVInstanceIDKeyPairCreationTimeFault(std::int64_t seconds) {
    return plat::storedTimeFault(static_cast<double>(seconds), DAVInstanceIDLatestStoredTimeSeconds());
}

std::optional<std::string> DAVInstanceIDTokenFault(std::string_view token) {
    return plat::storedIdentifierFault(token, kDAVInstanceIDMaxTokenBytes, plat::IdentifierBytes::printable);
}
