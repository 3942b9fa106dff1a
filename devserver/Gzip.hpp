#pragma once
// Gunzipping of request bodies and parts the services receive, each within a bound its service sets, and the
// share of memory that the requests inflating at once hold together.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace devserver {

// The whole gzip stream `bytes` inflated, when it is one complete stream (no bytes after it) that inflates to
// at most `maxInflated` bytes. One that would inflate past it stops there (`tooLarge`, no bytes), so a small
// hostile body costs no more than the bound; a service answers it with its own client error.
struct Gunzipped {
    std::optional<std::string> bytes;
    bool tooLarge = false;
};
Gunzipped gunzipWithin(std::string_view bytes, std::size_t maxInflated);

// What all requests being answered may inflate at once, whichever route: each connection has a thread of its
// own, so without it a few hundred small bodies could each inflate to their route's bound at the same time.
inline constexpr std::size_t kMaxInflatingBytes = 64u << 20;

// A request's share of kMaxInflatingBytes, held while it inflates and reads what it inflated. Taking one
// waits, first come first served, until the share is free; a share asked for past the whole is the whole. No
// share waits for anything but other shares to end, and none is taken while another is held, so none waits
// for good.
class InflationShare {
public:
    explicit InflationShare(std::size_t bytes);
    ~InflationShare();
    InflationShare(const InflationShare&) = delete;
    InflationShare& operator=(const InflationShare&) = delete;

    // Gives back all but `bytes` of the share: what the request still holds once it knows its size.
    void keepOnly(std::size_t bytes);

private:
    std::size_t bytes_;
};

} // namespace devserver
