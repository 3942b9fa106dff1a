#pragma once
// The log-collection service on logs.example.test: POST "/log" takes a gzip-compressed LogRequest, keeps
// what it carried (decoded with nanopb alone, without the client's 1 MiB field limit, since a rolled-over log
// file passes it) and answers 200. Any answer can be scripted for the next posts (status, delay, drop). The
// log files are kept within a bound, so that a long run of uploads does not make the server grow.

#include "devserver/Route.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace devserver {

class Server;

inline constexpr const char* kLogHost = "logs.example.test";
// How many bytes of log files the service keeps for the tests, all posts together.
inline constexpr std::uint64_t kKeptLogFileBytes = 64u << 20;
// The most a post may inflate to: the client sends one log file of at most 16 MiB a post, with a few
// details of the app around it. One that inflates further is answered 413, and nothing of it kept.
inline constexpr std::size_t kMaxInflatedLogRequestBytes = (16u << 20) + (1u << 20);

// What one post carried; `decoded` is false when the body was no gzip-compressed LogRequest.
struct ReceivedLogRequest {
    bool decoded = false;
    std::optional<int32_t> logSource;
    std::optional<uint32_t> clientType;
    std::string osVersion;
    std::string applicationBuild;
    std::string installIdentifier;
    std::vector<std::string> serializedLogEvents; // the log files as posted
    // The log files were let go (the rest stays), so that the service holds at most kKeptLogFileBytes of
    // them.
    bool released = false;
    // The body would inflate past kMaxInflatedLogRequestBytes: answered 413.
    bool tooLarge = false;
};

class LogService {
public:
    std::vector<ReceivedLogRequest> received() const;
    // The next post gets `reply` instead of 200; scripts are used once, oldest first.
    void scriptNext(Reply reply);
    Reply answer(const RecordedRequest& request);

    // Exposed for tests: the reading of one uncompressed body.
    static ReceivedLogRequest decode(const std::string& body);
    // The reading of one post's body as it came: inflated within kMaxInflatedLogRequestBytes, then decoded.
    static ReceivedLogRequest decodePost(const std::string& body);

private:
    mutable std::mutex mutex_;
    std::vector<ReceivedLogRequest> received_;
    std::deque<Reply> scripts_;
    KeptBytes kept_{kKeptLogFileBytes}; // the log files of the posts
};

std::shared_ptr<LogService> installLogRoutes(Server& server);

} // namespace devserver
