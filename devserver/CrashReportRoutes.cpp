/*
 * Serves the crash report route. receive takes the bundle from the path and parses the multipart
 * body. It gunzips the gzip parts within one inflation share and a bound for the whole report,
 * then records a Report under mutex_ before settling the answer. The answer is 413 for a report
 * past the bound, otherwise the oldest scripted reply if there is one, which replaces even a 400.
 * After each report is added, kept_ is given heldReportBytes and releaseReport to bound what all
 * reports hold, and setKeptReportBytes applies a new limit to the reports already kept.
 */
#include "devserver/CrashReportRoutes.hpp"

#include "devserver/FormEncoding.hpp"
#include "devserver/Gzip.hpp"
#include "devserver/Server.hpp"

namespace devserver {

// Scans in upload order, so when two parts share a field name the first one wins.
const CrashReportService::ReportPart* CrashReportService::Report::part(const std::string& fieldName) const {
    for (const ReportPart& p : parts)
        if (p.fieldName == fieldName)
            return &p;
    return nullptr;
}

// Returns a copy taken under the lock, so a test can read it while uploads keep arriving.
std::vector<CrashReportService::Report> CrashReportService::reports() const {
    std::lock_guard lock(mutex_);
    return reports_;
}

void CrashReportService::scriptNext(Reply reply) {
    std::lock_guard lock(mutex_);
    scripted_.push_back(std::move(reply));
}

namespace {

// Counts what releaseReport lets go: body, headers, the two optional fields and each part's bytes.
// The bundle, problem and the parts' names are not counted.
std::uint64_t heldReportBytes(const CrashReportService::Report& report) {
    std::uint64_t bytes = heldBytes(report.body) + heldHeaderBytes(report.headers) +
                          (report.apiKey ? heldBytes(*report.apiKey) : 0) +
                          (report.reportId ? heldBytes(*report.reportId) : 0);
    for (const auto& part : report.parts)
        bytes += heldBytes(part.bytes);
    return bytes;
}

void releaseReport(CrashReportService::Report& report) {
    // Swapped out: an empty text assigned would keep the buffer.
    std::string().swap(report.body);
    std::vector<std::pair<std::string, std::string>>().swap(report.headers);
    report.apiKey.reset();
    report.reportId.reset();
    for (auto& part : report.parts)
        std::string().swap(part.bytes);
    report.released = true;
}

} // namespace

void CrashReportService::setKeptReportBytes(std::uint64_t bytes) {
    std::lock_guard lock(mutex_);
    kept_.limit = bytes;
    // A lowered limit is applied to the reports already kept, not only from the next upload on.
    kept_.releaseOldest(reports_, heldReportBytes, releaseReport);
}

void CrashReportService::setMaxInflatedReportBytes(std::size_t bytes) {
    std::lock_guard lock(mutex_);
    maxInflated_ = bytes;
}

Reply CrashReportService::receive(const RecordedRequest& request) {
    // The route matches by prefix, so the path starts with kCrashReportsPathPrefix; e.g.
    // ".../apps/com.x/reports" leaves rest "com.x/reports".
    std::string_view rest = std::string_view(request.path).substr(std::string_view(kCrashReportsPathPrefix).size());
    const std::string_view suffix = "/reports";
    // A rest of "/reports" alone, with no bundle, or any other ending is answered 404 and is not
    // recorded.
    if (!rest.ends_with(suffix) || rest.size() == suffix.size())
        return Reply::json(404, R"({"error":"no such report endpoint"})");
    Report report;
    report.bundle = percentDecode(rest.substr(0, rest.size() - suffix.size()));
    report.headers = request.headers;
    report.body = request.body;
    Reply reply = Reply::json(200, "{}");
    std::string problem;
    const auto form = parseMultipartForm(request, &problem);
    // Copied under the lock and used without it, so parsing and inflating do not hold up other
    // requests; a concurrent setter affects only later reports.
    std::size_t maxInflated = 0;
    {
        std::lock_guard lock(mutex_);
        maxInflated = maxInflated_;
    }
    if (!form) {
        report.problem = problem;
        reply = Reply::json(400, R"({"error":"not a report package"})");
    } else {
        // One share for all the parts: they are inflated one after another and held together.
        InflationShare share(maxInflated);
        // Bytes inflated by earlier parts; a part that would pass the bound ends the loop, so this
        // never exceeds maxInflated and the subtraction below cannot wrap.
        std::size_t inflatedBytes = 0;
        for (const FormPart& part : form->parts) {
            ReportPart kept{part.name, part.fileName, part.header("content-type"), part.body};
            if (kept.contentType == "application/x-gzip") {
                // Each part gets only what the parts before it left of the bound, so inflating stops as soon
                // as the report passes it.
                auto inflated = gunzipWithin(part.body, maxInflated - inflatedBytes);
                if (inflated.tooLarge) {
                    report.tooLarge = true;
                    report.problem =
                        "its gzip parts inflate to more than " + std::to_string(maxInflated) + " bytes";
                    // Swapped out so a report over the bound holds no part memory, not even for
                    // parts already inflated.
                    std::vector<ReportPart>().swap(report.parts);
                    break;
                }
                if (!inflated.bytes) {
                    report.problem = "part " + part.name + " is not gzip";
                    reply = Reply::json(400, R"({"error":"a part is not gzip"})");
                    // Parts before this one stay in the report; this one is not added.
                    break;
                }
                inflatedBytes += inflated.bytes->size();
                kept.bytes = std::move(*inflated.bytes);
            }
            // Only fields without a file name count, and their body is taken as sent, so a gzip
            // part of that name keeps its compressed bytes here.
            if (!part.fileName && part.name == "api_key")
                report.apiKey = part.body;
            else if (!part.fileName && part.name == "report_id")
                report.reportId = part.body;
            report.parts.push_back(std::move(kept));
        }
    }
    // Held to the end, so the script queue, reports_ and kept_ change together.
    std::lock_guard lock(mutex_);
    if (report.tooLarge) {
        // A client error, whatever was scripted for the next request: no report the reporter writes is this
        // large.
        reply = Reply::text(413, "devserver: the report's gzip parts inflate to more than " +
                                     std::to_string(maxInflated) + " bytes\n");
    } else if (!scripted_.empty()) {
        // Any answer other than 413, a 400 included, gives way to the oldest script; a 413 leaves
        // the script queued for the next request.
        reply = std::move(scripted_.front());
        scripted_.pop_front();
    }
    // 0 when the reply is not of kind Respond.
    report.status = reply.kind == Reply::Kind::Respond ? reply.status : 0;
    reports_.push_back(std::move(report));
    // Called after the push so the new report is counted too.
    kept_.add(reports_, heldReportBytes, releaseReport);
    return reply;
}

std::shared_ptr<CrashReportService> installCrashReportRoutes(Server& server) {
    auto service = std::make_shared<CrashReportService>();
    Route reports;
    reports.method = "POST";
    reports.host = kCrashReportsHost;
    reports.path = kCrashReportsPathPrefix;
    reports.match = PathMatch::Prefix;
    // The lambda shares ownership of the service with the returned pointer.
    reports.handler = [service](const RecordedRequest& request) { return service->receive(request); };
    server.route(std::move(reports));
    return service;
}

} // namespace devserver
