// The HTTP client library against a real loopback back end over TLS: what reaches the server, what comes
// back to the caller, and server-trust pinning.

#include "http_client/SessionManager.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "http_client/tests/DevserverFixture.hpp"
#include "platform/foundation/Base64.hpp"

namespace Zavorida {
namespace {

using devserver::RecordedRequest;
using devserver::Reply;

// Skips every line that begins with five dashes (the BEGIN and END markers), joins the remaining
// lines into one base64 string and decodes it to DER bytes; a failed decode gives nullptr, so a
// caller can assert on the result.
SecCertificatePtr certificateFromPem(const std::string& pem) {
    std::istringstream lines(pem);
    std::string base64;
    for (std::string line; std::getline(lines, line);) {
        // rfind with start position 0 can only match at the very start, so this is a prefix test.
        if (line.rfind("-----", 0) != 0) {
            base64 += line;
        }
    }
    const auto der = plat::base64Decode(base64);
    return der ? plat::SecCertificate::createWithData(*der) : nullptr;
}

using EndToEndTest = test::DevserverTest;
using test::waitFor;

// The route wraps the posted body in "received", so reading received.subscriber back proves the
// JSON-encoded parameters reached the server intact, and status 201 shows the real status is
// handed through.
TEST_F(EndToEndTest, AJSONPostThroughTheSharedManagerCarriesTheStandardHeadersAndItsResultArrivesOnMain) {
    portal.route("POST", "/api/echo",
                 [](const RecordedRequest& r) { return Reply::json(201, "{\"received\":" + r.body + "}"); });
    plat::Dictionary parameters;
    parameters.set("subscriber", plat::Value("s-1"));
    std::optional<DataResponse<plat::Value>> record;
    bool onMain = false;
    // This goes through the shared default manager, not makeManager, so TearDown never invalidates
    // this session.
    requestWithDefaultSession("https://portal.example.test/api/echo", HTTPMethod::post, parameters,
                              JSONEncoding())
        ->addJSONResponseHandler(nullptr, 0, [&](const DataResponse<plat::Value>& r) {
            // The handler was given a null queue, and the test expects it to run on the main queue
            // anyway.
            onMain = plat::DispatchQueue::main()->isCurrent();
            record = r;
        });
    // waitFor gives false after 20 real seconds; the ASSERT ends the test so nothing below
    // dereferences an empty optional.
    ASSERT_TRUE(waitFor([&] { return record.has_value(); }));

    EXPECT_TRUE(onMain);
    ASSERT_TRUE(record->result().isSuccess()) << record->result().error()->description();
    EXPECT_EQ((*record->result().value())["received"]["subscriber"].stringValue(), "s-1");
    EXPECT_EQ(record->response()->statusCode(), 201);

    // Exactly one recorded request shows the client neither retried nor duplicated the POST.
    ASSERT_EQ(portal.requestCount(), 1u);
    const auto sent = portal.requests()[0];
    EXPECT_EQ(sent.host, "portal.example.test");
    EXPECT_EQ(sent.header("content-type"), "application/json");
    const auto standard = SessionManager::standardHeaders();
    // Each of these three headers must equal the value standardHeaders() reports, so changing the
    // defaults there keeps the test in step.
    for (const auto& name : {"Accept-Encoding", "Accept-Language", "User-Agent"}) {
        EXPECT_TRUE(sent.hasHeader(name)) << name;
        EXPECT_EQ(sent.header(name), standard.at(name)) << name;
    }
}

// A request the caller did not keep stays alive while its response handlers run (they may look at it) and is
// let go once they have: the data request's serialized handler and the download request's alike.
TEST_F(EndToEndTest, ARequestNobodyKeptLivesUntilItsResponseHandlerHasRun) {
    portal.route("GET", "/api/ok", Reply::json(200, "{\"ok\":true}"));
    portal.route("GET", "/files/small.bin", Reply::text(200, "payload", "application/octet-stream"));
    const auto manager = makeManager();

    // Only weak pointers are kept: the shared pointer returned by the handler call is a temporary
    // gone at the end of the statement, so afterwards only the library holds the request.
    std::weak_ptr<DataRequest> data;
    std::optional<bool> dataAliveInHandler;
    data = manager->makeDataRequestToURL("https://portal.example.test/api/ok")
               ->addJSONResponseHandler(nullptr, 0, [&](const DataResponse<plat::Value>& r) {
                   EXPECT_TRUE(r.result().isSuccess());
                   // A live pointer here shows the library still owns the request while its
                   // handler runs.
                   dataAliveInHandler = !data.expired();
               });
    ASSERT_TRUE(waitFor([&] { return dataAliveInHandler.has_value(); }));
    EXPECT_TRUE(*dataAliveInHandler);
    // EXPECT rather than ASSERT, so the download half still runs if the data request leaks.
    EXPECT_TRUE(waitFor([&] { return data.expired(); })) << "the data request outlived its handler";

    std::weak_ptr<DownloadRequest> download;
    std::optional<bool> downloadAliveInHandler;
    download = manager
                   ->makeDownloadRequest(
                       plat::URLRequest(*plat::URL::parse("https://portal.example.test/files/small.bin")))
                   ->addDataResponseHandler(nullptr, [&](const DownloadResponse<plat::Data>& r) {
                       EXPECT_TRUE(r.result().isSuccess());
                       downloadAliveInHandler = !download.expired();
                   });
    ASSERT_TRUE(waitFor([&] { return downloadAliveInHandler.has_value(); }));
    EXPECT_TRUE(*downloadAliveInHandler);
    EXPECT_TRUE(waitFor([&] { return download.expired(); })) << "the download request outlived its handler";
}

TEST_F(EndToEndTest, ADownloadLandsAtItsDestination) {
    // Comparing the size before the content gives a short message when the file is truncated
    // rather than a 300,000-byte diff.
    const std::string payload(300'000, 'd');
    portal.route("GET", "/files/report.bin", Reply::text(200, payload, "application/octet-stream"));
    // Neither downloads nor downloads/nested exists in the fresh app home, so the download only
    // lands if createIntermediateDirectories builds both.
    const auto target = plat::URL::file(home.root() + "/downloads/nested/report.bin");
    std::optional<DefaultDownloadResponse> record;
    makeManager()
        ->makeDownloadRequest(
            plat::URLRequest(*plat::URL::parse("https://portal.example.test/files/report.bin")),
            [&](const plat::URL&, const plat::HTTPURLResponse&) {
                // The destination closure ignores the temporary URL and the response it is given
                // and always answers the same target.
                return DownloadDestinationResult{target, DownloadOptions::createIntermediateDirectories()};
            })
        ->addResponseHandler(nullptr, [&](const DefaultDownloadResponse& r) { record = r; });
    ASSERT_TRUE(waitFor([&] { return record.has_value(); }));

    EXPECT_FALSE(record->error()) << record->error()->description();
    EXPECT_EQ(record->destinationURL(), target);
    // Reads the file back in binary mode so the byte count matches the payload exactly.
    std::ifstream in(target.path(), std::ios::binary);
    const std::string written((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(written.size(), payload.size());
    EXPECT_EQ(written, payload);
}

// The threshold is 100,000 bytes and the attachment alone is 200,000, so the encoded body must go
// to a temporary file and be streamed from there.
TEST_F(EndToEndTest, AMultipartUploadAboveTheThresholdStreamsFromAFileThatIsGoneAfterwards) {
    portal.route("POST", "/api/upload", Reply::text(200, "stored"));
    const std::string big(200'000, 'm');
    std::string boundary;
    std::optional<SessionManager::MultipartFormDataEncodingResult> encoded;
    std::optional<DataResponse<std::string>> record;
    uploadMultipartWithDefaultSession(
        [&](MultipartFormData& form) {
            // Kept so the content-type header and the body separators can be checked against this
            // form's own boundary.
            boundary = form.boundary();
            form.appendData(plat::Data(big.begin(), big.end()), "attachment");
            form.appendData({'o', 'k'}, "note");
        },
        100'000, "https://portal.example.test/api/upload", HTTPMethod::post, std::nullopt,
        [&](const SessionManager::MultipartFormDataEncodingResult& result) {
            encoded = result;
            // A response handler is attached only when encoding succeeded; on failure record stays
            // empty, which is why the wait below also ends on a failed encoding.
            if (const auto* success = result.successValue()) {
                success->request->addStringResponseHandler(
                    nullptr, std::nullopt, [&](const DataResponse<std::string>& r) { record = r; });
            }
        });
    ASSERT_TRUE(waitFor([&] { return record.has_value() || (encoded && !encoded->isSuccess()); }));
    // Asserted before successValue is dereferenced, with the failure's description as the message.
    ASSERT_TRUE(encoded->isSuccess()) << encoded->failureValue()->description();
    const auto& success = *encoded->successValue();
    EXPECT_TRUE(success.streamingFromDisk);
    ASSERT_TRUE(success.streamFileURL);
    EXPECT_EQ(*record->result().value(), "stored");
    // The removal runs once the upload's task has completed, which the response handler already saw.
    EXPECT_TRUE(waitFor([&] { return !std::filesystem::exists(success.streamFileURL->path()); }));

    ASSERT_EQ(portal.requestCount(), 1u);
    const auto sent = portal.requests()[0];
    EXPECT_EQ(sent.header("content-type"), "multipart/form-data; boundary=" + boundary);
    // The whole 200,000-byte attachment followed by CRLF and the next boundary proves the part
    // arrived complete and in order; the note followed by the closing "--" boundary proves it was
    // sent last.
    EXPECT_NE(sent.body.find("name=\"attachment\"\r\n\r\n" + big + "\r\n--" + boundary + "\r\n"),
              std::string::npos);
    EXPECT_NE(sent.body.find("name=\"note\"\r\n\r\nok\r\n--" + boundary + "--\r\n"), std::string::npos);
}

TEST_F(EndToEndTest, PinningAcceptsThePinnedServerAndRejectsAnotherThatTheSystemWouldTrust) {
    // The second server is only started here; TearDown stops both either way.
    ASSERT_TRUE(other.start()) << other.error();
    // Both CAs are trusted, so only the pin tells the two servers apart.
    std::ofstream(caPath, std::ios::app) << other.caPem();
    plat::sim::Network::setCAFile(caPath);
    // Resolve entries are joined with a comma so both host names reach their loopback servers.
    plat::sim::Network::setResolve(portal.resolveEntry("portal.example.test") + "," +
                                   other.resolveEntry("www.example.test"));
    portal.route("GET", "/ping", Reply::text(200, "portal"));
    other.route("GET", "/ping", Reply::text(200, "other"));

    // The pin is the certificate parsed from portal's caPem(), the same PEM written as the trusted
    // CA in SetUp.
    const auto pinned = certificateFromPem(portal.caPem());
    ASSERT_TRUE(pinned);
    const auto pin = ServerTrustPolicy::pinCertificates({pinned}, true, true);
    auto pinning = makeManager(std::make_shared<ServerTrustPolicyManager>(
        std::map<std::string, ServerTrustPolicy>{{"portal.example.test", pin}, {"www.example.test", pin}}));
    auto plain = makeManager();

    // Issues one GET, blocks in waitFor until the string handler has run, and returns a copy of
    // its response.
    auto fetch = [&](SessionManager& manager, const std::string& url) {
        std::optional<DataResponse<std::string>> record;
        manager.makeDataRequestToURL(url)->addStringResponseHandler(
            nullptr, std::nullopt, [&](const DataResponse<std::string>& r) { record = r; });
        EXPECT_TRUE(waitFor([&] { return record.has_value(); }));
        return *record;
    };
    const auto accepted = fetch(*pinning, "https://portal.example.test/ping");
    ASSERT_TRUE(accepted.result().isSuccess()) << accepted.result().error()->description();
    EXPECT_EQ(*accepted.result().value(), "portal");

    const auto rejected = fetch(*pinning, "https://www.example.test/ping");
    ASSERT_TRUE(rejected.result().isFailure());
    ASSERT_TRUE(rejected.result().error()->platformError());
    // The test expects platform error code -999 for the rejected pin.
    EXPECT_EQ(rejected.result().error()->platformError()->code, -999);
    // No request was recorded, so the connection was refused before any HTTP request reached the
    // other server.
    EXPECT_EQ(other.requestCount(), 0u);

    // The same URL through a manager without policies succeeds, showing the rejection above came
    // from the pin and not from the CA trust.
    const auto unpinned = fetch(*plain, "https://www.example.test/ping");
    ASSERT_TRUE(unpinned.result().isSuccess()) << unpinned.result().error()->description();
    EXPECT_EQ(*unpinned.result().value(), "other");
}

} // namespace
} // namespace Zavorida
