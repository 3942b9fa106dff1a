#pragma once
// The events service on events.example.test: POST "/spi/v2/events" takes a multipart body whose part is a
// gzip-compressed event log, splits the log into its records (time, name, payload length, JSON payload),
// marks a record cut short or whose length field does not match its payload's bytes, keeps each upload for
// the tests and answers 200 "application/json" "{}". A part that would inflate past the largest log the kit
// writes is answered 413 and nothing of it is kept. Any answer can be scripted for the next posts (status,
// headers such as "Retry-After", a delay, a dropped connection).

#include "devserver/Route.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace devserver {

class Server;

inline constexpr const char* kEventsHost = "events.example.test";
inline constexpr const char* kEventsPath = "/spi/v2/events";
// The largest event log the service inflates: the kit never reads or sends a larger one, and 16 MiB of gzip
// could otherwise inflate to 16 GiB.
inline constexpr std::size_t kMaxEventLogBytes = 16u << 20;
// How many bytes of logs and records the service keeps for the tests, all uploads together, by default.
inline constexpr std::uint64_t kKeptEventLogBytes = 64u << 20;

// One line of an event log.
struct EventRecord {
    std::string time; // milliseconds since 1970, as written
    std::string name;
    std::string length; // the length field, as written
    std::string json;
    bool complete = false;      // the line holds all four fields (three tabs)
    bool lengthMatches = false; // the line is complete and its length field equals the payload's byte count
};

// One part of a multipart body.
struct MultipartPart {
    std::string name;     // the Content-Disposition name
    std::string filename; // empty without one
    std::string contentType;
    std::vector<std::pair<std::string, std::string>> headers; // as written, in order
    std::string body;
};

struct ReceivedEventUpload {
    std::vector<std::pair<std::string, std::string>> headers; // the request's, names lower-case, in order
    bool decoded = false;   // one multipart part that gunzipped
    bool tooLarge = false;  // the part would inflate past kMaxEventLogBytes: answered 413, no log kept
    bool released = false;  // its log and records were let go, to keep the service's memory bounded
    std::string partName;   // the part's field name
    std::string partFilename;
    std::string partContentType;
    std::string log;        // the gunzipped part
    std::vector<EventRecord> records;
};

class EventService {
public:
    std::vector<ReceivedEventUpload> received() const;
    // The next post gets `reply` instead of 200; scripts are used once, oldest first.
    void scriptNext(Reply reply);
    // The logs and records of the uploads are kept up to `bytes` in all; past it the oldest uploads let go of
    // theirs (`released`, headers and part names stay), so a long run of uploads holds no more than this.
    void setKeptLogBytes(std::uint64_t bytes);
    Reply answer(const RecordedRequest& request);

    // Exposed for tests. None when the body is not multipart with that boundary.
    static std::optional<std::vector<MultipartPart>> parseMultipart(std::string_view body, std::string_view boundary);
    static std::optional<std::string> boundaryFromContentType(std::string_view contentType);
    static std::vector<EventRecord> splitLog(std::string_view log);
    static ReceivedEventUpload decode(const RecordedRequest& request);

private:
    mutable std::mutex mutex_;
    std::vector<ReceivedEventUpload> received_;
    std::deque<Reply> scripts_;
    KeptBytes kept_{kKeptEventLogBytes}; // the logs and records of the uploads
};

std::shared_ptr<EventService> installEventRoutes(Server& server);

} // namespace devserver
