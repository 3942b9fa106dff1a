#pragma once
// The --log file: one JSON object per received request, appended as it arrives,
// so a demo script or an acceptance test can read what the app sent.

#include "devserver/Route.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace devserver {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUtf8(std::string_view text);

std::string base64Encode(std::string_view bytes);

// {"seq":..,"method":..,"host":..,"path":..,"query":..,"status":..,"headers":{..},"body":..} on one line,
// with "time" (when it was received, seconds since 1970), "on_connection" (1 for the first request of its
// connection, 2 for the next one kept alive, ...) and "fault" (the fault it met) where they are set,
// with "body_base64" for a body that is not UTF-8, and "body_size" (plus "body_sha256")
// in place of the body when the route did not record it, or recorded one larger than `bodyLimit`. "status"
// is the answer's status, null for a connection dropped without an answer. Takes time linear in the request's
// size, however many headers it repeats.
std::string logLine(const RecordedRequest& request, std::optional<int> status = std::nullopt,
                    uint64_t bodyLimit = UINT64_MAX);

// The SHA-256 of `bytes`, lower-case hex.
std::string sha256Hex(std::string_view bytes);

// Not thread-safe: the server appends under its recording lock.
class RequestLog {
public:
    RequestLog() = default;
    RequestLog(const RequestLog&) = delete;
    RequestLog& operator=(const RequestLog&) = delete;
    ~RequestLog();
    // Opens `path` for appending; on failure returns false and sets `error`. A FIFO without a reader is a
    // failure, not a wait.
    // Recorded bodies larger than `bodyLimit` are logged as their size and SHA-256.
    bool open(const std::string& path, std::string& error, uint64_t bodyLimit = UINT64_MAX);
    bool isOpen() const { return fd_ >= 0; }
    // Appends the request's line, whole or not at all (a file cut short by a full disk is put back to the
    // line's start); the first write that fails is said on standard error, once, and nothing is logged after
    // it.
    void append(const RecordedRequest& request, std::optional<int> status);
    void close();

private:
    int fd_ = -1;
    std::string path_;
    bool failed_ = false;
    uint64_t bodyLimit_ = UINT64_MAX;
};

} // namespace devserver
