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

// Why a text a reply gave cannot be kept in a property list as it came, or none.
std::optional<std::string> replyTextFault(std::string_view text, std::size_t maxBytes) {
    if (text.size() > maxBytes) {
        return "longer than " + std::to_string(maxBytes) + " bytes";
    }
    if (text.find('\0') != std::string_view::npos) {
        return std::string("a NUL byte");
    }
    return std::nullopt;
}

} // namespace

double DAVInstanceIDLatestStoredTimeSeconds() {
    constexpr double kYear2100 = 4102444800.0;
    return std::max(kYear2100, plat::Clock::now() + 86400);
}

std::optional<std::string> DAVInstanceIDCheckinTextFault(std::string_view text) {
    return replyTextFault(text, kDAVInstanceIDMaxCheckinTextBytes);
}

std::optional<std::string> DAVInstanceIDCheckinTimestampFault(std::int64_t millis) {
    return plat::storedIntegerFault(millis, 0, latestStoredTimeMillis());
}

std::optional<std::string> DAVInstanceIDKeyPairCreationTimeFault(std::int64_t seconds) {
    return plat::storedTimeFault(static_cast<double>(seconds), DAVInstanceIDLatestStoredTimeSeconds());
}

std::optional<std::string> DAVInstanceIDTokenFault(std::string_view token) {
    if (token.empty()) {
        return std::string("empty");
    }
    if (auto fault = replyTextFault(token, kDAVInstanceIDMaxTokenBytes)) {
        return fault;
    }
    if (token.find('\n') != std::string_view::npos) {
        return std::string("a line feed");
    }
    return std::nullopt;
}
