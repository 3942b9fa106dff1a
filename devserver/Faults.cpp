#include "devserver/Faults.hpp"

#include <charconv>
#include <cmath>

namespace devserver {
namespace {

uint64_t mix(uint64_t x) {
    // splitmix64's finaliser: every input bit reaches every output bit.
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

uint64_t hashText(std::string_view text) {
    uint64_t h = 0xcbf29ce484222325ull; // FNV-1a
    for (const unsigned char c : text) {
        h = (h ^ c) * 0x100000001b3ull;
    }
    return h;
}

// A uniform share in [0, 1) from 53 bits of `bits`.
double share(uint64_t bits) {
    return static_cast<double>(bits >> 11) * 0x1.0p-53;
}

// What a Retry-After of a shedding back end may hold: nothing, seconds, an HTTP date (which a client that reads
// the header as a number reads as 0), a negative and a huge value.
const char* const kRetryAfters[] = {
    nullptr, nullptr, nullptr, "1", "3", "10", "Wed, 21 Oct 2015 07:28:00 GMT", "-5", "-1",
    "4294967296", "9223372036854775807", "1e300",
};
const int kSlowMilliseconds[] = {500, 1500, 3000};

} // namespace

std::optional<FaultPlan> parseFaultPlan(std::string_view text, std::string& problem) {
    const auto colon = text.find(':');
    FaultPlan plan;
    const std::string_view seed = text.substr(0, colon);
    const auto [seedEnd, seedError] = std::from_chars(seed.data(), seed.data() + seed.size(), plan.seed);
    if (colon == std::string_view::npos || seed.empty() || seedError != std::errc() ||
        seedEnd != seed.data() + seed.size()) {
        problem = "--faults needs SEED:RATE (a whole number, a colon and a share from 0 to 1), not " +
                  std::string(text);
        return std::nullopt;
    }
    const std::string_view rate = text.substr(colon + 1);
    const auto [rateEnd, rateError] =
        std::from_chars(rate.data(), rate.data() + rate.size(), plan.rate, std::chars_format::fixed);
    if (rate.empty() || rateError != std::errc() || rateEnd != rate.data() + rate.size() ||
        !std::isfinite(plan.rate) || plan.rate < 0 || plan.rate > 1) {
        problem = "--faults needs a share from 0 to 1 after the colon (e.g. 7:0.3), not " + std::string(text);
        return std::nullopt;
    }
    return plan;
}

Faults::Faults(FaultPlan plan) : plan_(plan) {}

std::optional<Fault> Faults::draw(const FaultPlan& plan, const std::string& route, uint64_t n) {
    const uint64_t stream = mix(mix(plan.seed) ^ hashText(route)) + n * 0x9e3779b97f4a7c15ull;
    if (share(mix(stream)) >= plan.rate) {
        return std::nullopt;
    }
    const uint64_t kind = mix(stream ^ 0x5bd1e995u);
    const uint64_t detail = mix(kind);
    Fault fault;
    const double which = share(kind);
    if (which < 0.6) {
        const int status = which < 0.35 ? 503 : 429;
        fault.reply = Reply::text(status, status == 503 ? "devserver: the service is shedding load\n"
                                                        : "devserver: too many requests\n");
        fault.label = std::to_string(status);
        const char* retryAfter = kRetryAfters[detail % std::size(kRetryAfters)];
        if (retryAfter) {
            fault.reply.withHeader("Retry-After", retryAfter);
            fault.label += std::string(" Retry-After: ") + retryAfter;
        }
    } else if (which < 0.8) {
        fault.reply = Reply::dropped();
        fault.label = "drop";
    } else {
        const int ms = kSlowMilliseconds[detail % std::size(kSlowMilliseconds)];
        fault.slow = true;
        fault.reply.delay = std::chrono::milliseconds(ms);
        fault.label = "slow " + std::to_string(ms) + " ms";
    }
    return fault;
}

std::optional<Fault> Faults::next(const std::string& route) {
    if (ended_.load()) {
        return std::nullopt;
    }
    uint64_t n = 0;
    {
        std::lock_guard lock(mutex_);
        // Past this many routes (a client can name any host, and each host without a route is a route of its
        // own here) a route not seen yet draws as a first request every time, rather than being remembered.
        constexpr size_t kRoutesRemembered = 4096;
        if (auto found = seen_.find(route); found != seen_.end()) {
            n = found->second++;
        } else if (seen_.size() < kRoutesRemembered) {
            seen_.emplace(route, 1);
        }
    }
    return draw(plan_, route, n);
}

void Faults::end() {
    ended_ = true;
}

bool Faults::ended() const {
    return ended_.load();
}

} // namespace devserver
