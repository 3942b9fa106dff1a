/*
 * Checks the response record types: how DataResponse and DownloadResponse render their debug text,
 * how value and failure transforms rebuild a record, when metrics are kept, and what the default
 * responses store. The shared fixtures kTimeline, kError, request() and response() supply the
 * parts used in each record. Expected strings are built by joining fixed labels with kTimelineText
 * or kError.description(). The metrics test changes the simulated OS version for the whole process
 * and sets it back to 12.4 at its end, so tests that run later see a version that collects
 * metrics.
 */
#include <gtest/gtest.h>

#include <string>

#include "http_client/ZVError.hpp"
#include "http_client/Response.hpp"
#include "platform/foundation/ProcessInfo.hpp"

namespace Zavorida {
namespace {

// The timeline's debug text is computed once, so expected strings can simply append it instead of
// repeating the timeline's format.
const Timeline kTimeline(1, 2, 3, 4);
const std::string kTimelineText = kTimeline.debugDescription();
// One shared error object, so tests can use isSameObject to show that a failure passes through a
// transform as the same instance and not as a copy.
const AnyError kError = ZVError::responseSerializationFailed(
    ZVError::ResponseSerializationFailureReason::inputDataNilOrZeroLength());

// Passing std::nullopt leaves the method unset; DebugDescriptionWithEverything relies on this to
// show that an unset method prints as GET.
plat::URLRequest request(std::optional<std::string> method) {
    plat::URLRequest r(plat::URL::parse("https://h.test/api?x=1"));
    r.setHTTPMethod(std::move(method));
    return r;
}

// Each call builds a new response with status 201 and one header, so equality checks after a
// transform only hold if the record carried over the same pointer.
HTTPResponsePtr response() {
    return std::make_shared<const plat::HTTPURLResponse>(
        *plat::URL::parse("https://h.test/api"), 201, "HTTP/1.1",
        plat::HTTPHeaderFields{{"Content-Type", "text/plain"}});
}

TEST(DataResponse, DebugDescriptionWithoutRequestResponseOrData) {
    // With no request, response or data, each slot prints nil or 0 bytes. The result prints in its
    // debug form, SUCCESS: v.
    DataResponse<std::string> record(std::nullopt, nullptr, std::nullopt, Result<std::string>::success("v"),
                                     kTimeline);
    EXPECT_EQ(record.debugDescription(),
              "[Request]: nil\n[Response]: nil\n[Data]: 0 bytes\n[Result]: SUCCESS: v\n"
              "[Timeline]: " +
                  kTimelineText);
}

TEST(DataResponse, DebugDescriptionWithEverything) {
    // Data(5, 'x') has five bytes, so the data line must read 5 bytes.
    DataResponse<int> record(request(std::nullopt), response(), plat::Data(5, 'x'),
                             Result<int>::failure(kError), kTimeline);
    // The text is built once and then checked in pieces: rfind at position 0 tests the prefix, and
    // find tests the fragments that follow.
    const std::string text = record.debugDescription();
    // An unset method prints as GET.
    EXPECT_EQ(text.rfind("[Request]: GET https://h.test/api?x=1\n[Response]: <NSHTTPURLResponse: ", 0), 0u)
        << text;
    // The response part is matched by substring, so only the URL, status and the start of the
    // header block are fixed here.
    EXPECT_NE(text.find("{ URL: https://h.test/api } { Status Code: 201, Headers {"), std::string::npos);
    EXPECT_NE(text.find("\n[Data]: 5 bytes\n[Result]: FAILURE: " + kError.description() +
                        "\n[Timeline]: " + kTimelineText),
              std::string::npos);
    EXPECT_EQ(text.back(), '}');
    // The short text is the result's, not the record's.
    EXPECT_EQ(record.description(), "FAILURE: " + kError.description());
}

// The download form has seven labelled lines: Request, Response, TemporaryURL, DestinationURL,
// ResumeData, Result and Timeline.
TEST(DownloadResponse, DebugDescriptionHasSevenLines) {
    DownloadResponse<std::string> empty(std::nullopt, nullptr, std::nullopt, std::nullopt, std::nullopt,
                                        Result<std::string>::success("f"), kTimeline);
    EXPECT_EQ(empty.debugDescription(),
              "[Request]: nil\n[Response]: nil\n[TemporaryURL]: nil\n[DestinationURL]: nil\n"
              "[ResumeData]: 0 bytes\n[Result]: SUCCESS: f\n[Timeline]: " +
                  kTimelineText);

    // File URLs print as bare paths and Data(12, 0) prints as 12 bytes. The response stays nil
    // even though a request is present.
    DownloadResponse<std::string> full(request("POST"), nullptr, plat::URL::file("/tmp/t.tmp"),
                                       plat::URL::file("/tmp/dest/file.bin"), plat::Data(12, 0),
                                       Result<std::string>::success("f"), kTimeline);
    EXPECT_EQ(full.debugDescription(), "[Request]: POST https://h.test/api?x=1\n[Response]: nil\n"
                                       "[TemporaryURL]: /tmp/t.tmp\n[DestinationURL]: /tmp/dest/file.bin\n"
                                       "[ResumeData]: 12 bytes\n[Result]: SUCCESS: f\n[Timeline]: " +
                                           kTimelineText);
}

TEST(DataResponse, ValueTransformsKeepEverythingElse) {
    DataResponse<int> source(request("GET"), response(), plat::Data{1, 2}, Result<int>::success(20),
                             kTimeline);
    // _setMetrics stores any value, without the type check that attachMetrics makes, so a plain
    // string can be used to see whether metrics are carried over.
    source._setMetrics(std::string("metrics object"));

    // 20 * 2 = 40, and the result type changes from int to std::string, as the static_assert below
    // checks at compile time.
    auto mapped = source.mapValue([](int v) { return std::to_string(v * 2); });
    static_assert(std::is_same_v<decltype(mapped), DataResponse<std::string>>);
    EXPECT_EQ(mapped.resultValue(), "40");
    EXPECT_EQ(mapped.response(), source.response());
    EXPECT_EQ(mapped.data(), source.data());
    EXPECT_EQ(mapped.request()->url(), source.request()->url());
    EXPECT_EQ(mapped.timeline().debugDescription(), kTimelineText);
    EXPECT_EQ(std::any_cast<std::string>(mapped._metrics()), "metrics object");

    // The thrown ZVError is caught and stored as the failure. as<ZVError>() returning non-null
    // shows that its concrete type is kept.
    auto thrown = source.tryMapValue([](int) -> double { throw ZVError::invalidURL("x y"); });
    ASSERT_TRUE(thrown.resultError().has_value());
    EXPECT_NE(thrown.resultError()->as<ZVError>(), nullptr);
}

TEST(DataResponse, FailedRecordsSkipValueTransformsAndMapTheirFailure) {
    DataResponse<int> failed(request("GET"), response(), std::nullopt, Result<int>::failure(kError),
                             kTimeline);
    bool called = false;
    // On a failed record the closure is never called, and the failure object is passed through
    // unchanged.
    auto mapped = failed.mapValue([&](int v) {
        called = true;
        return v;
    });
    EXPECT_FALSE(called);
    EXPECT_TRUE(mapped.resultError()->isSameObject(kError));
    EXPECT_EQ(mapped.response(), failed.response());

    // mapFailure swaps in a plat::Error, which platformError() exposes with its code 9.
    auto replaced = failed.mapFailure([](const AnyError&) { return plat::Error("Mapped", 9); });
    ASSERT_NE(replaced.resultError()->platformError(), nullptr);
    EXPECT_EQ(replaced.resultError()->platformError()->code, 9);

    // A plat::Error thrown inside tryMapFailure becomes the new failure, so its domain reads
    // Thrown.
    auto tried = failed.tryMapFailure([](const AnyError&) -> plat::Error { throw plat::Error("Thrown", 1); });
    EXPECT_EQ(tried.resultError()->platformError()->domain, "Thrown");

    DownloadResponse<int> download(std::nullopt, nullptr, plat::URL::file("/tmp/a"), std::nullopt,
                                   std::nullopt, Result<int>::success(1), kTimeline);
    // The download variant also maps only the value (1 + 1 = 2) and keeps its URLs.
    auto downloadMapped = download.mapValue([](int v) { return v + 1; });
    EXPECT_EQ(downloadMapped.resultValue(), 2);
    EXPECT_EQ(downloadMapped.temporaryURL(), download.temporaryURL());
}

TEST(Response, MetricsOnlyAttachWhenTheyAreTaskMetricsOnACapableOS) {
    // Built without a timeline. metrics() is null until something is attached.
    DefaultDataResponse record(std::nullopt, nullptr, std::nullopt, std::nullopt);
    EXPECT_EQ(record.metrics(), nullptr);
    // An empty std::any and a non-metrics value are both dropped, so _metrics stays empty.
    record.attachMetrics(std::any());
    EXPECT_FALSE(record._metrics().has_value());
    record.attachMetrics(std::string("not task metrics"));
    EXPECT_FALSE(record._metrics().has_value());

    const auto metrics = std::make_shared<plat::URLSessionTaskMetrics>();
    // The simulated OS version decides collection: on 9.3 even real task metrics are refused, and
    // on 12.4 they are stored.
    plat::sim::Process::setOperatingSystemVersion({9, 3, 0});
    record.attachMetrics(metrics);
    EXPECT_EQ(record.metrics(), nullptr);

    plat::sim::Process::setOperatingSystemVersion({12, 4, 0});
    record.attachMetrics(metrics);
    EXPECT_EQ(record.metrics(), metrics);
    // A later non-metrics object leaves the stored metrics in place.
    record.attachMetrics(std::string("other"));
    EXPECT_EQ(record.metrics(), metrics);

    // Task metrics attached as they are (what a finished request does): read back either way, and carried
    // through a value transform. On an OS that does not collect them nothing is attached.
    DataResponse<int> typed(std::nullopt, nullptr, std::nullopt, Result<int>::success(1));
    // attachTaskMetrics stores the pointer itself, so it can be read back through metrics() and
    // also by any_cast to TaskMetricsPtr.
    const TaskMetricsPtr readOnly = metrics;
    typed.attachTaskMetrics(readOnly);
    EXPECT_EQ(typed.metrics(), metrics);
    EXPECT_EQ(std::any_cast<TaskMetricsPtr>(typed._metrics()), metrics);
    typed.attachMetrics(std::string("other"));
    // The ignored string attach leaves the metrics in place, and mapValue copies them into the new
    // record.
    EXPECT_EQ(typed.mapValue([](int v) { return v + 1; }).metrics(), metrics);
    // _setMetrics overwrites even valid metrics with a string, after which metrics() finds no task
    // metrics and returns null.
    typed._setMetrics(std::string("replaced"));
    EXPECT_EQ(typed.metrics(), nullptr);
    EXPECT_EQ(std::any_cast<std::string>(typed._metrics()), "replaced");
    plat::sim::Process::setOperatingSystemVersion({9, 3, 0});
    DefaultDataResponse old(std::nullopt, nullptr, std::nullopt, std::nullopt);
    old.attachTaskMetrics(readOnly);
    EXPECT_EQ(old.metrics(), nullptr);
    EXPECT_FALSE(old._metrics().has_value());
    // Restores the version that the other tests assume.
    plat::sim::Process::setOperatingSystemVersion({12, 4, 0});
}

TEST(DefaultResponses, HoldTheirFields) {
    // The default responses store an optional error instead of a Result; data and resumeData are
    // optional byte buffers.
    DefaultDataResponse data(request("GET"), response(), plat::Data{1}, kError, kTimeline);
    EXPECT_TRUE(data.error()->isSameObject(kError));
    EXPECT_EQ(data.data()->size(), 1u);
    DefaultDownloadResponse download(std::nullopt, nullptr, std::nullopt, plat::URL::file("/tmp/d"),
                                     plat::Data{7}, std::nullopt, kTimeline);
    EXPECT_EQ(download.destinationURL()->path(), "/tmp/d");
    EXPECT_FALSE(download.error().has_value());
    EXPECT_EQ(download.resumeData()->size(), 1u);
}

} // namespace
} // namespace Zavorida
