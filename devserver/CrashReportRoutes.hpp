#pragma once
// The crash report service on reports.example.test: "POST /sdk-api/v1/platforms/ios/apps/<bundle>/reports"
// takes one multipart report package (the boundary from its Content-Type; 400 without one or for a body that
// is not such a form), gunzips its "application/x-gzip" parts and keeps each report for tests to read back,
// answering 200 "application/json" `{}`. A report whose gzip parts together would inflate past
// kMaxInflatedReportBytes is answered 413 as soon as they pass it, and none of its parts is kept. Tests
// script the next answers (any status, headers, content type, body, delay, a dropped or stalled connection)
// with `scriptNext`; a scripted answer is given after the report was read and recorded, so a test sees what
// the client sent whatever it was told. The bodies and parts of the reports are kept within a bound, so that
// a long run of uploads does not make the server grow.

#include "devserver/MultipartForm.hpp"
#include "devserver/Route.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace devserver {

class Server;

inline constexpr const char* kCrashReportsHost = "reports.example.test";
inline constexpr const char* kCrashReportsPathPrefix = "/sdk-api/v1/platforms/ios/apps/";
// How many bytes of bodies and parts the service keeps for the tests, all reports together, by default.
inline constexpr std::uint64_t kKeptReportBytes = 64u << 20;
// The most the gzip parts of one report may inflate to, all together: a report's record files stay far below
// it, and a larger report could not be kept whole anyway. Each part bounded alone, a body of a few MiB with a
// dozen parts of zeros would make the server hold gigabytes at once.
inline constexpr std::size_t kMaxInflatedReportBytes = 64u << 20;

class CrashReportService {
public:
    struct ReportPart {
        std::string fieldName;
        std::optional<std::string> fileName;
        std::string contentType;
        std::string bytes; // gunzipped for "application/x-gzip" parts, else as sent
    };
    // One upload as the service saw it.
    struct Report {
        std::string bundle; // decoded from the path
        std::vector<std::pair<std::string, std::string>> headers; // names lower-case, in order
        std::string body;
        int status = 0;
        std::string problem; // why the body was refused
        // Its gzip parts would inflate past the service's bound: answered 413, no part kept.
        bool tooLarge = false;
        std::optional<std::string> apiKey;
        std::optional<std::string> reportId;
        std::vector<ReportPart> parts;
        // Its body, headers, "api_key" and "report_id" and the bytes of its parts were let go, to keep the
        // service's memory bounded (the rest of the report, the parts' names and types too, stays).
        bool released = false;
        // The first part of that field name, or null.
        const ReportPart* part(const std::string& fieldName) const;
    };

    std::vector<Report> reports() const;
    // The next request gets `reply` instead of the service's own answer (queued in order).
    void scriptNext(Reply reply);
    // The bodies and parts of the reports are kept up to `bytes` in all; past it the oldest reports let go of
    // theirs (`released`), so a long run of uploads holds no more than this.
    void setKeptReportBytes(std::uint64_t bytes);
    // The most the gzip parts of one report may inflate to, all together (kMaxInflatedReportBytes by
    // default).
    void setMaxInflatedReportBytes(std::size_t bytes);

    Reply receive(const RecordedRequest& request);

private:
    mutable std::mutex mutex_;
    std::vector<Report> reports_;
    std::deque<Reply> scripted_;
    KeptBytes kept_{kKeptReportBytes}; // the bodies and parts of the reports
    std::size_t maxInflated_ = kMaxInflatedReportBytes;
};

std::shared_ptr<CrashReportService> installCrashReportRoutes(Server& server);

} // namespace devserver
