/*
 * Defines the metrics slot that every response record carries, plus the text helpers used when a
 * record describes itself. The slot has two fields: `taskMetrics_` for task metrics attached
 * directly, and `object_` for metrics attached as an `std::any`. Each attach call clears the other
 * field before storing, so reads never see both set. Nothing is attached when the OS version is
 * below 10.0.0. The `detail` helpers build the request, response, path and byte-count pieces of a
 * record's debug text.
 */
#include "http_client/Response.hpp"

#include <cstdio>

#include "platform/foundation/ProcessInfo.hpp"

namespace Zavorida {

namespace {

// Accepts both the read-only and the mutable shared-pointer form, converting the latter. A pointer
// `any_cast` returns null on a type mismatch instead of throwing, so any other content, or an
// empty `any`, yields null.
TaskMetricsPtr taskMetricsIn(const std::any& object) {
    if (const auto* metrics = std::any_cast<TaskMetricsPtr>(&object)) {
        return *metrics;
    }
    if (const auto* metrics = std::any_cast<std::shared_ptr<plat::URLSessionTaskMetrics>>(&object)) {
        return *metrics;
    }
    return nullptr;
}

// Compares against version 10.0.0, so 10.0.0 itself collects; 9.x does not.
bool collectsMetrics() {
    return !(plat::ProcessInfo::processInfo().operatingSystemVersion() <
             plat::OperatingSystemVersion{10, 0, 0});
}

} // namespace

TaskMetricsPtr Response::metrics() const {
    // The direct field wins; otherwise `object_` is inspected, so a slot holding a non-metrics
    // object reads as null here.
    return taskMetrics_ ? taskMetrics_ : taskMetricsIn(object_);
}

void Response::attachMetrics(std::any object) {
    // All three checks run before anything is touched, so a rejected object leaves earlier metrics
    // in place.
    if (!object.has_value() || !collectsMetrics() || !taskMetricsIn(object)) {
        return;
    }
    // Cleared first so `metrics()` falls through to the new `object_` instead of returning stale
    // direct metrics.
    taskMetrics_.reset();
    object_ = std::move(object);
}

void Response::attachTaskMetrics(TaskMetricsPtr metrics) {
    if (!metrics || !collectsMetrics()) {
        return;
    }
    // Mirrors `attachMetrics`: the old boxed object must go, or `_metrics()` and `metrics()` would
    // disagree.
    object_.reset();
    taskMetrics_ = std::move(metrics);
}

DefaultDataResponse::DefaultDataResponse(std::optional<plat::URLRequest> request, HTTPResponsePtr response,
                                         std::optional<plat::Data> data, std::optional<AnyError> error,
                                         Timeline timeline)
    : request_(std::move(request)), response_(std::move(response)), data_(std::move(data)),
      error_(std::move(error)), timeline_(timeline) {}

DefaultDownloadResponse::DefaultDownloadResponse(std::optional<plat::URLRequest> request,
                                                 HTTPResponsePtr response,
                                                 std::optional<plat::URL> temporaryURL,
                                                 std::optional<plat::URL> destinationURL,
                                                 std::optional<plat::Data> resumeData,
                                                 std::optional<AnyError> error, Timeline timeline)
    : request_(std::move(request)), response_(std::move(response)), temporaryURL_(std::move(temporaryURL)),
      destinationURL_(std::move(destinationURL)), resumeData_(std::move(resumeData)),
      error_(std::move(error)), timeline_(timeline) {}

namespace detail {

namespace {

// The request's own text, as the platform's request value gives it.
std::string describeRequest(const plat::URLRequest& request) {
    return request.url() ? request.url()->description() : std::string("url: nil");
}

// The response object's own text, in the shape the platform's HTTP response prints.
std::string describeResponse(const plat::HTTPURLResponse& response) {
    char address[32];
    // Prints the record's own address. The 32-byte buffer comfortably fits any pointer rendered by
    // `%p`.
    std::snprintf(address, sizeof address, "%p", static_cast<const void*>(&response));
    std::string text = std::string("<NSHTTPURLResponse: ") + address +
                       "> { URL: " + response.url().description() +
                       " } { Status Code: " + std::to_string(response.statusCode()) + ", Headers {\n";
    // Each header becomes its own parenthesised block, in whatever order `allHeaderFields()`
    // yields.
    for (const auto& [name, value] : response.allHeaderFields()) {
        text += "    \"" + name + "\" =     (\n        \"" + value + "\"\n    );\n";
    }
    text += "} }";
    return text;
}

} // namespace

std::string requestLine(const std::optional<plat::URLRequest>& request) {
    if (!request) {
        return "[Request]: nil";
    }
    // For example, a GET request gives "[Request]: GET " followed by the URL text, or "url: nil"
    // when the request has no URL.
    return "[Request]: " + request->httpMethod() + " " + describeRequest(*request);
}

std::string responseLine(const HTTPResponsePtr& response) {
    return response ? "[Response]: " + describeResponse(*response) : std::string("[Response]: nil");
}

std::string pathOrNil(const std::optional<plat::URL>& url) {
    return url ? url->path() : std::string("nil");
}

// An absent body and an empty one both print as 0 bytes.
std::size_t byteCount(const std::optional<plat::Data>& data) {
    return data ? data->size() : 0;
}

} // namespace detail
} // namespace Zavorida
