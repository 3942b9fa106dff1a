// The crash report service over real TLS: packages read back part by part with their gzip parts decoded,
// bodies that are not packages, and scripted answers.

#include "devserver/CrashReportRoutes.hpp"
#include "devserver/DefaultRoutes.hpp"
#include "devserver/Server.hpp"
#include "devserver/tests/CurlClient.hpp"
#include "devserver/tests/GzipTestSupport.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace devserver {
namespace {

using testing::Call;
using testing::Client;

// One form-data part of a test package. `bytes` go into the body exactly as given, so a gzip part
// must already hold compressed bytes, which the service is expected to inflate.
struct CrashRoutesPart {
    std::string field;
    std::string fileName; // empty: a value part
    std::string type;
    std::string bytes;
};

// Builds the body with the fixed boundary "B", which matches post()'s default content type. For a
// single value part report_id=s1 the body is the MIME-Version line, then "--B", the
// Content-Disposition with name="report_id", text/plain, a blank line, "s1", and the closing
// "--B--".
std::string crashRoutesPackage(const std::vector<CrashRoutesPart>& parts) {
    std::string body = "MIME-Version: 1.0\r\n";
    for (const auto& p : parts) {
        body += "--B\r\nContent-Disposition: form-data; name=\"" + p.field + "\"";
        if (p.fileName.empty())
            body += "\r\nContent-Type: text/plain\r\n\r\n";
        else
            body += "; filename=\"" + p.fileName + "\"\r\nContent-Type: " + p.type +
                    "\r\nContent-Transfer-Encoding: binary\r\n\r\n";
        // Part bytes are not escaped, so bytes containing "\r\n--B" would end the part early. The
        // CRLF here is what comes before the next delimiter.
        body += p.bytes + "\r\n";
    }
    return body + "--B--\r\n";
}

class CrashReportRoutesTest : public ::testing::Test {
protected:
    // Runs once per suite, before any Client in these tests performs a call.
    static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_DEFAULT); }

    void SetUp() override {
        // mkdtemp replaces the trailing XXXXXX in place, which is why it gets the string's own
        // writable buffer.
        std::string pattern = (std::filesystem::temp_directory_path() / "crash-routes-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        installDefaultRoutes(server_);
        service_ = installCrashReportRoutes(server_);
        ASSERT_TRUE(server_.start()) << server_.error();
        // Each Client verifies the server's certificate against this CA file, so it must be
        // written before the first post().
        ASSERT_TRUE(server_.writeCa((dir_ / "ca.pem").string()));
    }
    void TearDown() override {
        // The server is stopped before its directory, which holds ca.pem, is removed.
        server_.stop();
        std::filesystem::remove_all(dir_);
    }

    // The default bundle is percent-encoded; the report records it decoded as "com.example/app".
    // resolveEntry makes the crash reports host name reach this server, so TLS checks the real
    // host name.
    testing::Result post(const std::string& body, const std::string& contentType = "multipart/form-data; boundary=B",
                         const std::string& bundle = "com.example%2Fapp") {
        Client client({server_.resolveEntry(kCrashReportsHost)}, (dir_ / "ca.pem").string());
        Call c = Call::to("POST", std::string("https://") + kCrashReportsHost + kCrashReportsPathPrefix + bundle +
                                      "/reports")
                     .timeout(10000);
        c.header("Content-Type: " + contentType);
        c.header("X-Vuzidorazav-API-Key: K");
        c.send(body);
        return client.perform(c);
    }

    std::filesystem::path dir_;
    Server server_;
    std::shared_ptr<CrashReportService> service_;
};

TEST_F(CrashReportRoutesTest, KeepsEachPackagePartByPartWithGzipPartsDecoded) {
    const std::string record = "{\"signal\":{\"number\":11}}\n";
    // sdk.log is named .gz but typed text/plain, and its bytes come back untouched. Only the
    // gzip-typed part is read back inflated.
    const auto result = post(crashRoutesPackage({
        {"api_key", "", "", "K"},
        {"report_id", "", "", "s1"},
        {"signal.vzrrecord", "signal.vzrrecord.gz", "application/x-gzip", test::gzipForTest(record)},
        {"sdk.log", "sdk.log.gz", "text/plain", "plain\x01\xff"},
    }));
    EXPECT_EQ(result.status, 200);
    EXPECT_EQ(result.body, "{}");
    EXPECT_NE(result.headers.find("application/json"), std::string::npos);
    const auto reports = service_->reports();
    ASSERT_EQ(reports.size(), 1u);
    const auto& report = reports[0];
    EXPECT_EQ(report.bundle, "com.example/app");
    EXPECT_EQ(report.apiKey, "K");
    EXPECT_EQ(report.reportId, "s1");
    // Four parts, because the value parts api_key and report_id are kept beside the two file
    // parts.
    ASSERT_EQ(report.parts.size(), 4u);
    const auto* signal = report.part("signal.vzrrecord");
    ASSERT_TRUE(signal);
    EXPECT_EQ(signal->fileName, "signal.vzrrecord.gz");
    EXPECT_EQ(signal->contentType, "application/x-gzip");
    EXPECT_EQ(signal->bytes, record);
    ASSERT_TRUE(report.part("sdk.log"));
    EXPECT_EQ(report.part("sdk.log")->bytes, "plain\x01\xff");
    bool sawKey = false;
    // Header names are matched in lower case here, whatever case the client sent.
    for (const auto& [name, value] : report.headers)
        sawKey = sawKey || (name == "x-vuzidorazav-api-key" && value == "K");
    EXPECT_TRUE(sawKey);
}

TEST_F(CrashReportRoutesTest, RefusesBodiesThatAreNotPackages) {
    struct Case {
        const char* name;
        std::string body;
        std::string contentType;
    };
    // "cut short" keeps 60 bytes: the MIME-Version line is 19, "--B\r\n" is 5, and the
    // Content-Disposition line is 48. The cut therefore falls inside that header line.
    const std::vector<Case> cases{
        {"no boundary", crashRoutesPackage({{"report_id", "", "", "s1"}}), "multipart/form-data"},
        {"not multipart", "{}", "application/json"},
        {"gzip part that is not gzip",
         crashRoutesPackage({{"signal.vzrrecord", "signal.vzrrecord.gz", "application/x-gzip", "plain"}}),
         "multipart/form-data; boundary=B"},
        {"cut short", crashRoutesPackage({{"report_id", "", "", "s1"}}).substr(0, 60), "multipart/form-data; boundary=B"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(post(c.body, c.contentType).status, 400);
    }
    // A refused body still leaves a report, one per case, each carrying the reason it was refused.
    const auto reports = service_->reports();
    ASSERT_EQ(reports.size(), cases.size());
    for (const auto& report : reports)
        EXPECT_FALSE(report.problem.empty());
}

TEST_F(CrashReportRoutesTest, ScriptedAnswersComeInOrderAndTheReportIsStillKept) {
    const std::string body = crashRoutesPackage({{"report_id", "", "", "s1"}});
    // Scripted replies are used one per request, first in first out. Once they run out, the fourth
    // post gets the ordinary 200.
    service_->scriptNext(Reply::json(503, "{}").withHeader("Retry-After", "1"));
    service_->scriptNext(Reply::text(200, "<html></html>", "text/html"));
    service_->scriptNext(Reply::dropped());
    const auto unavailable = post(body);
    EXPECT_EQ(unavailable.status, 503);
    EXPECT_NE(unavailable.headers.find("Retry-After: 1"), std::string::npos) << unavailable.headers;
    const auto html = post(body);
    EXPECT_EQ(html.status, 200);
    EXPECT_NE(html.headers.find("text/html"), std::string::npos);
    EXPECT_EQ(post(body).status, 0); // dropped: no answer at all
    EXPECT_EQ(post(body).status, 200);
    const auto reports = service_->reports();
    ASSERT_EQ(reports.size(), 4u);
    for (const auto& report : reports)
        EXPECT_EQ(report.reportId, "s1");
    EXPECT_EQ(reports[0].status, 503);
    // The dropped request left status 0 in its report, the same value the client saw.
    EXPECT_EQ(reports[2].status, 0);
}

// All the gzip parts of one report together inflate within one bound: past it the report is answered 413,
// whatever was scripted, and none of its parts is kept. Inflating stops as soon as the bound is passed: a
// part after it, or bytes of the part past it, that are no gzip would otherwise make the answer 400.
TEST_F(CrashReportRoutesTest, ThePartsOfOneReportInflateWithinOneBound) {
    // 1 << 20 is 1048576, the number named in the expected problem text.
    constexpr std::size_t kBound = 1 << 20;
    service_->setMaxInflatedReportBytes(kBound);
    // Only a report that passes the bound takes this reply. The three 413 cases leave it for the
    // fourth case, and the fifth case gets the ordinary 200.
    service_->scriptNext(Reply::json(201, "{}"));
    const auto gzipPart = [](const std::string& field, std::size_t size) {
        return CrashRoutesPart{field, field + ".gz", "application/x-gzip",
                               test::gzipForTest(std::string(size, 'z'))};
    };
    // This stream would inflate to twice the bound, so the bound is passed before inflating
    // reaches the broken tail.
    std::string damaged = test::gzipForTest(std::string(2 * kBound, 'z'));
    damaged.resize(damaged.size() - 12); // the end of its stream and its check sum cut off
    damaged += "not deflate";
    const CrashRoutesPart notGzip{"b", "b.gz", "application/x-gzip", "plain"};
    struct Case {
        const char* name;
        std::vector<CrashRoutesPart> parts;
        long status;
    };
    // In the first case 524289 + 524288 = 1048577, one byte past the bound, even though each part
    // alone fits. The fourth case adds up to exactly 1048576 and is accepted.
    const std::vector<Case> cases{
        {"parts that fit alone but not together",
         {gzipPart("a", kBound / 2 + 1), gzipPart("b", kBound / 2)},
         413},
        {"a part past the bound before one that is no gzip", {gzipPart("a", kBound + 1), notGzip}, 413},
        {"a part whose stream breaks past the bound", {{"a", "a.gz", "application/x-gzip", damaged}}, 413},
        // The scripted answer waited for a report it could answer.
        {"parts that fill the bound exactly", {gzipPart("a", kBound / 2), gzipPart("b", kBound / 2)}, 201},
        {"plain parts beside them, which are not inflated",
         {{"p", "p.log", "text/plain", std::string(kBound, 'p')}, gzipPart("a", kBound)},
         200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // report_id is put first so every case carries it. It also counts in the parts.size()
        // check below.
        std::vector<CrashRoutesPart> parts{{"report_id", "", "", "r1"}};
        parts.insert(parts.end(), c.parts.begin(), c.parts.end());
        const auto result = post(crashRoutesPackage(parts));
        EXPECT_EQ(result.status, c.status) << result.body;
        // Each post appends exactly one report, so back() is this case's report.
        const auto report = service_->reports().back();
        EXPECT_EQ(report.status, c.status);
        EXPECT_EQ(report.reportId, "r1");
        EXPECT_EQ(report.tooLarge, c.status == 413);
        if (report.tooLarge) {
            EXPECT_TRUE(report.parts.empty());
            EXPECT_EQ(report.problem, "its gzip parts inflate to more than 1048576 bytes");
        } else {
            EXPECT_EQ(report.parts.size(), parts.size());
        }
    }
}

// The reports' bodies and parts are kept within a bound: past it the oldest reports let go of theirs, and of
// what else a client chose (headers, "api_key", "report_id"), and keep the rest (status, the parts' names),
// and the latest stay whole. Before, a released report kept its headers for the server's life.
TEST_F(CrashReportRoutesTest, KeptReportsStayWithinTheirBound) {
    // 256 KiB is 262144 bytes. Each report keeps about 120 KiB: the body with its 40 KiB log, plus
    // the inflated 40 KiB record and the 40 KiB log part. Six reports together pass the bound.
    constexpr std::uint64_t kBound = 256 << 10;
    service_->setKeptReportBytes(kBound);
    const std::string record(40 << 10, 'r');
    for (int i = 0; i < 6; ++i) {
        ASSERT_EQ(post(crashRoutesPackage({{"report_id", "", "", "s" + std::to_string(i)},
                                           {"signal.vzrrecord", "signal.vzrrecord.gz", "application/x-gzip",
                                            test::gzipForTest(record)},
                                           {"sdk.log", "sdk.log.gz", "text/plain", record}}))
                      .status,
                  200);
    }
    const auto reports = service_->reports();
    ASSERT_EQ(reports.size(), 6u) << "every report stays listed";
    std::uint64_t kept = 0;
    for (size_t i = 0; i < reports.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& report = reports[i];
        // A released report has no reportId at all, rather than an empty one.
        EXPECT_EQ(report.reportId, report.released ? std::nullopt : std::optional("s" + std::to_string(i)));
        EXPECT_EQ(report.headers.empty(), report.released);
        EXPECT_EQ(report.status, 200);
        ASSERT_EQ(report.parts.size(), 3u);
        // Part names survive release, so index 1 is checked even on released reports.
        EXPECT_EQ(report.parts[1].fieldName, "signal.vzrrecord");
        EXPECT_EQ(report.released, report.body.empty());
        kept += report.body.size();
        for (const auto& part : report.parts) {
            // The bytes of a released report's parts are emptied, whatever their type.
            EXPECT_TRUE(!report.released || part.bytes.empty());
            kept += part.bytes.size();
        }
    }
    // The total counts every kept body and part byte across all listed reports, released or not.
    EXPECT_LE(kept, kBound);
    EXPECT_TRUE(reports.front().released);
    EXPECT_EQ(reports.back().part("signal.vzrrecord")->bytes, record) << "the latest is kept whole";
}

} // namespace
} // namespace devserver
