#pragma once
// A back end that sheds load, for soaks and tests of the clients' back-off: a seeded share of the requests of
// each route is answered 503 or 429 (with no Retry-After, one of seconds, an HTTP date, a negative or a huge
// value), with a dropped connection, or slowly. The n-th request of a route meets the same fate under the same
// seed however the requests of other routes interleave with it, so a replay of a seed sheds the same requests.

#include "devserver/Route.hpp"

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace devserver {

// What the server does with one request instead of, or on top of, the route's own answer.
struct Fault {
    std::string label; // what the log calls it: "503", "429 Retry-After: 5", "drop", "slow 2000 ms", ...
    Reply reply;       // the answer given in place of the route's (unless `slow`)
    bool slow = false; // the route answers, after `reply.delay`
};

struct FaultPlan {
    uint64_t seed = 0;
    double rate = 0; // the share of each route's requests that meet a fault, 0 to 1
};

// "SEED:RATE", e.g. "7:0.3": a decimal seed and a share from 0 to 1. None, with `problem` set, otherwise.
std::optional<FaultPlan> parseFaultPlan(std::string_view text, std::string& problem);

// Thread-safe: connection threads ask for their request's fault; any thread may end the faults.
class Faults {
public:
    explicit Faults(FaultPlan plan);

    // The fate of the next request of the route named `route` (any text that tells routes apart): a fault,
    // or none for an answer as usual. None once the faults were ended.
    std::optional<Fault> next(const std::string& route);
    // The back end is sound from here on: no request meets a fault any more.
    void end();
    bool ended() const;

    // The fault drawn for the n-th request (0-based) of `route` under `plan`, ended or not.
    static std::optional<Fault> draw(const FaultPlan& plan, const std::string& route, uint64_t n);

private:
    FaultPlan plan_;
    std::mutex mutex_;
    std::map<std::string, uint64_t> seen_;
    std::atomic<bool> ended_{false};
};

} // namespace devserver
