#pragma once
// Gunzipping of request bodies and parts the services receive.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace devserver {

// The whole gzip stream `bytes` inflated; none when it is not one complete stream (or bytes follow it), or
// when it would inflate past 256 MiB, so a small hostile body cannot exhaust the server's memory.
std::optional<std::string> gunzip(std::string_view bytes);

// gunzip with the bound given, telling a stream that would inflate past it (`tooLarge`, no bytes) from one
// that is no whole gzip stream: a service answers the first with its own client error.
struct Gunzipped {
    std::optional<std::string> bytes;
    bool tooLarge = false;
};
Gunzipped gunzipWithin(std::string_view bytes, std::size_t maxInflated);

} // namespace devserver
