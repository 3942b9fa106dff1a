/*
 * Tests a local server that answers HTTP and HTTPS for made-up host names and records every
 * request it receives. The ServerTest fixture gives each test a fresh temporary folder and one
 * Server. start() launches the server with the chosen Options and, when TLS is on, writes that
 * run's CA file so the curl Client from client() trusts it. The Client reaches the server through
 * resolve entries that send each host name to the loopback port. Tests then add routes, send
 * requests through curl or a raw socket, and check both what the client got and what the server
 * recorded.
 */
#include "devserver/Gzip.hpp"
#include "devserver/Server.hpp"
#include "devserver/tests/CurlClient.hpp"
#include "devserver/tests/HeapInUse.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

namespace devserver {
namespace {

using namespace std::chrono_literals;
using testing::Call;
using testing::Client;

// Base URL for most calls. Its host is one of the two names client() resolves to the server, so
// requests to it reach the loopback listener and not the network.
constexpr const char* kPortal = "https://portal.example.test";

class ServerTest : public ::testing::Test {
protected:
    // curl's global setup must run before any easy handle is made. Running it once per suite, and
    // not per test, avoids repeating that setup.
    static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_DEFAULT); }

    void SetUp() override {
        // mkdtemp replaces the trailing XXXXXX inside the string's own buffer, so after the call
        // the pattern holds the new folder's name. A failed assertion ends SetUp and the test body
        // is skipped.
        std::string pattern = (std::filesystem::temp_directory_path() / "devserver-test-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }

    void TearDown() override {
        // Stop comes first so no server thread is still writing the CA or a log inside dir_ while
        // it is removed. This also runs after tests that already stopped the server themselves,
        // such as the delayed-reply and log-file tests.
        server_.stop();
        std::filesystem::remove_all(dir_);
    }

    // An ASSERT inside this void helper only returns from the helper; the calling test goes on
    // unless it checks for a fatal failure. The CA is written again on every TLS start, because
    // each run has a new CA.
    void start(Options options = {}) {
        ASSERT_TRUE(server_.start(options)) << server_.error();
        // Options{} serves TLS: tests that call start() with no argument go on to use https and
        // see r.tls true.
        if (options.tls) {
            ASSERT_TRUE(server_.writeCa(caFile()));
        }
    }

    // The one CA path that start() writes and client() reads, so the two always agree.
    std::string caFile() const { return (dir_ / "ca.pem").string(); }

    // Two resolve entries let both the portal and push host names used by these tests reach this
    // server. The CA path is passed only for a TLS run and is empty otherwise.
    Client client() const {
        return Client(
            {server_.resolveEntry("portal.example.test"), server_.resolveEntry("push.example.test")},
            server_.tls() ? caFile() : std::string());
    }

    // Uses a new Client for each call, so every get() goes out on a connection of its own.
    testing::Result get(const std::string& url) { return client().perform(Call::to("GET", url)); }

    std::filesystem::path dir_;
    Server server_;
};

// Differs from Options{} only in tls, so plainOr(false) is the default server speaking plain HTTP.
Options plainOr(bool tls) {
    Options options;
    options.tls = tls;
    return options;
}

// Builds a Route whose handler ignores the request and always returns the same scripted reply. The
// defaults are an exact path, any host (empty string) and the body recorded in full.
Route route(std::string method, std::string path, Reply reply, PathMatch match = PathMatch::Exact,
            std::string host = {}, BodyCapture capture = BodyCapture::Record) {
    Route r;
    r.method = std::move(method);
    r.path = std::move(path);
    r.match = match;
    r.host = std::move(host);
    r.capture = capture;
    // The reply is moved into the capture. The lambda returns it by value, so every request gets
    // its own copy of the scripted reply.
    r.handler = [reply = std::move(reply)](const RecordedRequest&) { return reply; };
    return r;
}

// ru_maxrss is the process's peak resident size (KiB on Linux), not its current size. A difference
// of two readings therefore shows only growth past the earlier peak.
long peakRssKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Rebuilds the SHA-256 of the generatedByte stream 64 KiB at a time, so a 100 MiB digest never
// holds the body. For size 65541 the first pass hashes 65536 bytes and the second only n = 5; the
// stale rest of the buffer is not hashed.
std::string sha256OfGenerated(uint64_t size) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
    std::string chunk(1 << 16, '\0');
    for (uint64_t offset = 0; offset < size; offset += chunk.size()) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), size - offset));
        for (size_t i = 0; i < n; ++i) {
            // Indexing by absolute offset continues the pattern across chunk borders, just as a
            // stream of that length does.
            chunk[i] = generatedByte(offset + i);
        }
        EVP_DigestUpdate(md.get(), chunk.data(), n);
    }
    // 32 bytes is the SHA-256 digest size; EVP_DigestFinal_ex reports the actual count in length.
    unsigned char digest[32];
    unsigned int length = 0;
    EVP_DigestFinal_ex(md.get(), digest, &length);
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        static const char* digits = "0123456789abcdef";
        // Each byte becomes two lowercase hex digits, high nibble first: 0xab gives "ab".
        hex += digits[digest[i] >> 4];
        hex += digits[digest[i] & 0xf];
    }
    return hex;
}

TEST_F(ServerTest, TrustedHttpsRequestThroughConnectToIsAnsweredAndRecorded) {
    // Default options, so this is a TLS server.
    start();
    EXPECT_GT(server_.port(), 0);
    EXPECT_EQ(server_.resolveEntry("portal.example.test"),
              "portal.example.test:443:127.0.0.1:" + std::to_string(server_.port()));
    server_.route("GET", "/hello", Reply::text(201, "hi").withHeader("X-Answer", "42"));

    // The query contains an escape, to show that it is recorded raw.
    const auto result = client().perform(
        Call::to("GET", std::string(kPortal) + "/hello?x=1&y=%20z").header("X-Custom-Header: Value One"));

    ASSERT_EQ(result.code, CURLE_OK) << curl_easy_strerror(result.code);
    EXPECT_EQ(result.status, 201);
    EXPECT_EQ(result.body, "hi");
    EXPECT_NE(result.headers.find("X-Answer: 42"), std::string::npos) << result.headers;
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& r = requests[0];
    EXPECT_EQ(r.seq, 1u);
    EXPECT_TRUE(r.tls);
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.host, "portal.example.test");
    EXPECT_EQ(r.path, "/hello");
    // The query is kept exactly as sent: %20 is not decoded, and the '?' is not part of it.
    EXPECT_EQ(r.query, "x=1&y=%20z");
    EXPECT_EQ(r.header("X-CUSTOM-HEADER"), "Value One");
    // The Host header is recorded among the sent headers as well.
    EXPECT_EQ(r.header("host"), "portal.example.test");
    for (const auto& [name, value] : r.headers) {
        EXPECT_EQ(name, nlohmann::json(name).get<std::string>());
        // Every recorded name is lower case, whatever case the client used.
        EXPECT_TRUE(std::none_of(name.begin(), name.end(), [](char c) { return std::isupper(c); })) << name;
    }
    // Only what the client sent: no connection details the server library adds on its own.
    EXPECT_FALSE(r.hasHeader("remote_addr"));
    EXPECT_FALSE(r.hasHeader("local_port"));
}

// Each case starts its own Server, because the certificate options differ. All cases write the
// same mode-ca.pem, and each case's server is destroyed at the end of its iteration.
TEST_F(ServerTest, CertificateModesDecideWhatAVerifyingClientAccepts) {
    struct Case {
        CertificateMode mode;
        std::vector<std::string> extraNames;
        std::string url; // "{port}" is replaced
        CURLcode expected;
    };
    const Case cases[] = {
        {CertificateMode::Trusted, {}, "https://portal.example.test/", CURLE_OK},
        {CertificateMode::Trusted, {}, "https://example.test/", CURLE_OK},
        {CertificateMode::Trusted, {"127.0.0.1", "extra.local"}, "https://127.0.0.1:{port}/", CURLE_OK},
        {CertificateMode::Trusted, {}, "https://127.0.0.1:{port}/", CURLE_PEER_FAILED_VERIFICATION},
        {CertificateMode::SelfSigned, {}, "https://portal.example.test/", CURLE_PEER_FAILED_VERIFICATION},
        {CertificateMode::WrongHost, {}, "https://portal.example.test/", CURLE_PEER_FAILED_VERIFICATION},
    };
    for (const auto& c : cases) {
        Server server;
        Options options;
        options.certificateMode = c.mode;
        options.extraNames = c.extraNames;
        ASSERT_TRUE(server.start(options)) << server.error();
        const std::string ca = (dir_ / "mode-ca.pem").string();
        ASSERT_TRUE(server.writeCa(ca));
        server.route("GET", "/", Reply::text(200, "ok"));
        std::string url = c.url;
        if (const auto at = url.find("{port}"); at != std::string::npos) {
            url.replace(at, 6, std::to_string(server.port()));
        }
        Client client({server.resolveEntry("portal.example.test"), server.resolveEntry("example.test")}, ca);

        const auto result = client.perform(Call::to("GET", url));

        EXPECT_EQ(result.code, c.expected)
            << url << " mode " << static_cast<int>(c.mode) << ": " << curl_easy_strerror(result.code);
        // A handshake the client rejects never reaches HTTP, so nothing is recorded for it.
        EXPECT_EQ(server.requestCount(), c.expected == CURLE_OK ? 1u : 0u) << url;
    }
}

TEST_F(ServerTest, RecordsMethodsAndRawBodiesInArrivalOrder) {
    start();
    // An empty method matches every method, and the prefix "/" matches every path, so this one
    // route answers all seven calls.
    server_.route(route("", "/", Reply::text(200, "ok"), PathMatch::Prefix));
    const std::string binary("a\0b\xff\xfe", 5);
    auto c = client();
    // The ASSERT returns only from the lambda; the test carries on to the next send.
    const auto send = [&](Call call) { ASSERT_EQ(c.perform(call).code, CURLE_OK) << call.url; };
    send(Call::to("POST", std::string(kPortal) + "/json")
             .send(R"({"a":1})")
             .header("Content-Type: application/json"));
    send(Call::to("PUT", std::string(kPortal) + "/bin").send(binary));
    // A coding the server library cannot undo, and a multipart form: both kept exactly as sent.
    send(Call::to("PATCH", std::string(kPortal) + "/coded")
             .send("not really zstd")
             .header("Content-Encoding: zstd"));
    const std::string multipart =
        "--XyZ\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\nvalue\r\n--XyZ--\r\n";
    send(Call::to("POST", std::string(kPortal) + "/form")
             .send(multipart)
             .header("Content-Type: multipart/form-data; boundary=XyZ"));
    send(Call::to("DELETE", std::string(kPortal) + "/item/7"));
    send(Call::to("OPTIONS", std::string(kPortal) + "/opt"));
    send(Call::to("HEAD", std::string(kPortal) + "/head"));

    // Waits until all seven are recorded, within 5 s, before reading the list.
    ASSERT_TRUE(server_.waitForRequests(7, 5s));
    const auto r = server_.requests();
    ASSERT_EQ(r.size(), 7u);
    const std::vector<std::pair<std::string, std::string>> expected{{"POST", R"({"a":1})"},
                                                                    {"PUT", binary},
                                                                    {"PATCH", "not really zstd"},
                                                                    {"POST", multipart},
                                                                    {"DELETE", ""},
                                                                    {"OPTIONS", ""},
                                                                    {"HEAD", ""}};
    for (size_t i = 0; i < r.size(); ++i) {
        EXPECT_EQ(r[i].seq, i + 1);
        EXPECT_EQ(r[i].method, expected[i].first);
        EXPECT_EQ(r[i].body, expected[i].second) << r[i].method << " " << r[i].path;
        // bodySize counts raw bytes, so the 5-byte binary body with a NUL and bytes 0xff/0xfe
        // gives 5.
        EXPECT_EQ(r[i].bodySize, expected[i].second.size());
    }
    EXPECT_EQ(r[2].header("content-encoding"), "zstd");
    EXPECT_EQ(r[3].header("content-type"), "multipart/form-data; boundary=XyZ");

    // Clearing empties the list but not the counter: seven requests came before, so the next one
    // is seq 8.
    server_.clearRequests();
    ASSERT_EQ(get(std::string(kPortal) + "/after").code, CURLE_OK);
    ASSERT_EQ(server_.requests().size(), 1u);
    EXPECT_EQ(server_.requests()[0].seq, 8u) << "sequence numbers keep counting after a clear";
}

// A client that accepts gzip gets large compressible replies compressed; a short one is not worth the
// deflate state on either end and goes out as it is.
TEST_F(ServerTest, OnlyRepliesOfSomeSizeAreCompressedForClientsThatAcceptGzip) {
    start();
    const std::string large = "{\"items\":\"" + std::string(4096, 'a') + "\"}";
    server_.route("POST", "/small", Reply::json(200, "{}"));
    server_.route("GET", "/large", Reply::json(200, large));
    // 1023 spaces and a '1' make exactly 1024 bytes. Together with the "{}" case, this puts the
    // compression threshold above 2 bytes and at or below 1024.
    server_.route("GET", "/edge", Reply::json(200, std::string(1023, ' ') + "1"));
    struct Case {
        Call call;
        std::string body;
        bool compressed;
    };
    const std::vector<Case> cases{
        {Call::to("POST", std::string(kPortal) + "/small").send("x").header("Accept-Encoding: gzip, deflate"), "{}",
         false},
        {Call::to("GET", std::string(kPortal) + "/large").header("Accept-Encoding: gzip, deflate"), large, true},
        {Call::to("GET", std::string(kPortal) + "/large"), large, false},
        {Call::to("GET", std::string(kPortal) + "/edge").header("Accept-Encoding: gzip"),
         std::string(1023, ' ') + "1", true},
    };
    auto c = client();
    for (const auto& [call, body, compressed] : cases) {
        SCOPED_TRACE(call.url);
        const auto result = c.perform(call);
        ASSERT_EQ(result.code, CURLE_OK);
        const bool coded = result.headers.find("Content-Encoding: gzip") != std::string::npos;
        EXPECT_EQ(coded, compressed) << result.headers;
        // Decoding is capped at 1 MiB. A failed decode becomes "<not gzip>", so it shows up as a
        // body mismatch and not an exception.
        EXPECT_EQ(coded ? gunzipWithin(result.body, 1u << 20).bytes.value_or("<not gzip>") : result.body,
                  body);
    }
    // The request is recorded as it was sent, Accept-Encoding included.
    EXPECT_EQ(server_.requests().at(0).header("accept-encoding"), "gzip, deflate");
}

TEST_F(ServerTest, BodyOfAGetOrOptionsIsRecordedNotTakenForTheNextRequest) {
    start();
    server_.route(route("", "/", Reply::text(200, "ok"), PathMatch::Prefix));
    auto c = client();
    // A complete HTTP request sent as a body. If the server ignored the body of a GET or OPTIONS,
    // it would read these bytes as the next request on the kept-alive connection and record a
    // /smuggled request.
    const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: portal.example.test\r\n\r\n";

    const auto first = c.perform(Call::to("GET", std::string(kPortal) + "/first").send(smuggled));
    const auto options = c.perform(Call::to("OPTIONS", std::string(kPortal) + "/options").send(smuggled));
    const auto last = c.perform(Call::to("GET", std::string(kPortal) + "/last"));

    EXPECT_EQ(first.body, "ok");
    EXPECT_EQ(options.body, "ok");
    EXPECT_EQ(last.status, 200);
    const auto r = server_.requests();
    // Exactly three recordings, with the smuggled text as the bodies of the first two, show that
    // no extra request was parsed out of them.
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].method, "GET");
    EXPECT_EQ(r[0].body, smuggled);
    // The recording holds only what the client sent; no header under this name is added to it.
    EXPECT_FALSE(r[0].hasHeader("x-devserver-stashed-method"));
    EXPECT_EQ(r[1].method, "OPTIONS");
    EXPECT_EQ(r[1].body, smuggled);
    EXPECT_EQ(r[2].path, "/last");
}

// When routes overlap, the latest one added wins: /b answers "second". Host matching ignores case
// ("PUSH.example.test" answers push.example.test), and so does method matching ("get" answers
// GET).
TEST_F(ServerTest, LatestMatchingRouteAnswersByMethodHostAndPath) {
    start();
    server_.route("GET", "/a", Reply::text(200, "exact"));
    server_.route(route("GET", "/a/", Reply::text(200, "prefix"), PathMatch::Prefix));
    server_.route(route("GET", "/", Reply::text(200, "push"), PathMatch::Exact, "PUSH.example.test"));
    server_.route("POST", "/m", Reply::text(200, "post"));
    server_.route("GET", "/b", Reply::text(200, "first"));
    server_.route("GET", "/b", Reply::text(200, "second"));
    server_.route("get", "/redirect", Reply::redirect(302, "https://portal.example.test/a"));

    struct Case {
        std::string method;
        std::string url;
        long status;
        std::string body;
    };
    const Case cases[] = {
        {"GET", std::string(kPortal) + "/a", 200, "exact"},
        {"GET", std::string(kPortal) + "/a?q=1", 200, "exact"},
        {"GET", std::string(kPortal) + "/a/b/c", 200, "prefix"},
        {"GET", std::string(kPortal) + "/ab", 404, ""},
        {"GET", "https://push.example.test/", 200, "push"},
        {"GET", std::string(kPortal) + "/", 404, ""},
        {"GET", std::string(kPortal) + "/m", 404, ""},
        {"POST", std::string(kPortal) + "/m", 200, "post"},
        {"GET", std::string(kPortal) + "/b", 200, "second"},
        {"GET", std::string(kPortal) + "/redirect", 302, ""},
    };
    auto c = client();
    for (const auto& k : cases) {
        auto call = Call::to(k.method, k.url);
        if (k.method == "POST") {
            // POST calls send an empty body.
            call.send("");
        }
        const auto result = c.perform(call);
        ASSERT_EQ(result.code, CURLE_OK) << k.url;
        EXPECT_EQ(result.status, k.status) << k.method << " " << k.url;
        // A 404's body is the server's own text, so only scripted bodies are compared.
        if (k.status != 404) {
            EXPECT_EQ(result.body, k.body) << k.method << " " << k.url;
        }
    }
    // Ten cases, four of them unrouted, give ten recordings: a 404 does not stop a request from
    // being recorded.
    EXPECT_EQ(server_.requestCount(), std::size(cases)) << "unrouted requests are recorded too";
    const auto redirect = c.perform(Call::to("GET", std::string(kPortal) + "/redirect"));
    // The redirect's Location header carries the route's target as given.
    EXPECT_NE(redirect.headers.find("Location: https://portal.example.test/a"), std::string::npos);
}

TEST_F(ServerTest, RangedRequestGetsExactlyWhatTheScriptAnswers) {
    start();
    // The handler alone decides the answer from the Range header. The 206 status and Content-Range
    // seen by the client are exactly what it returns.
    server_.route("GET", "/file", [](const RecordedRequest& r) {
        return r.header("range") == "bytes=4-" ? Reply::text(206, "456789", "application/octet-stream")
                                                     .withHeader("Content-Range", "bytes 4-9/10")
                                               : Reply::text(200, "0123456789", "application/octet-stream");
    });

    const auto ranged =
        client().perform(Call::to("GET", std::string(kPortal) + "/file").header("Range: bytes=4-"));

    EXPECT_EQ(ranged.status, 206);
    EXPECT_EQ(ranged.body, "456789");
    EXPECT_NE(ranged.headers.find("Content-Range: bytes 4-9/10"), std::string::npos) << ranged.headers;
}

TEST_F(ServerTest, HandlersSeeTheRecordedRequestAndFailuresBecome500) {
    start();
    // Atomic because the handler runs on a server thread while the test reads calls.
    std::atomic<int> calls{0};
    server_.route("POST", "/echo", [&](const RecordedRequest& r) {
        // The first call answers 503 with Retry-After. Later calls echo the body along with the
        // seq the recording gave the request (2 for the second POST).
        return ++calls == 1
                   ? Reply::text(503, "busy").withHeader("Retry-After", "1")
                   : Reply::json(200, "{\"echo\":\"" + r.body + "\",\"seq\":" + std::to_string(r.seq) + "}");
    });
    server_.route("GET", "/boom",
                  [](const RecordedRequest&) -> Reply { throw std::runtime_error("broken"); });
    auto c = client();

    const auto first = c.perform(Call::to("POST", std::string(kPortal) + "/echo").send("x"));
    const auto second = c.perform(Call::to("POST", std::string(kPortal) + "/echo").send("y"));
    const auto boom = c.perform(Call::to("GET", std::string(kPortal) + "/boom"));

    EXPECT_EQ(first.status, 503);
    EXPECT_EQ(second.status, 200);
    EXPECT_EQ(second.body, R"({"echo":"y","seq":2})");
    EXPECT_NE(second.headers.find("Content-Type: application/json"), std::string::npos);
    // An exception from a handler becomes a 500 whose body includes the exception's message.
    EXPECT_EQ(boom.status, 500);
    EXPECT_NE(boom.body.find("broken"), std::string::npos);
}

TEST_F(ServerTest, DelayedReplyIsRecordedAtOnceAndAnsweredAfterTheDelay) {
    start();
    server_.route("GET", "/slow", Reply::text(200, "late").after(400ms));
    const auto begin = std::chrono::steady_clock::now();
    const auto result = get(std::string(kPortal) + "/slow");
    EXPECT_EQ(result.code, CURLE_OK);
    EXPECT_EQ(result.body, "late");
    // The answer waits out the delay, so the whole call lasts at least 400 ms.
    EXPECT_GE(std::chrono::steady_clock::now() - begin, 400ms);

    // An answer due only in a minute: the request is recorded long before it (stop cuts the wait short).
    server_.route("GET", "/later", Reply::text(200, "later").after(60s));
    std::atomic<bool> answered{false};
    testing::Result late;
    // The caller blocks on an answer due in 60 s. late is written on that thread and read only
    // after join, which orders the two.
    std::thread caller([&] {
        late = get(std::string(kPortal) + "/later");
        answered = true;
    });
    // Two recordings, /slow and /later, exist while the answer is still pending.
    ASSERT_TRUE(server_.waitForRequests(2, 30s));
    EXPECT_FALSE(answered.load()) << "the request is recorded before its delayed answer";
    server_.stop();
    caller.join();
    // stop ends the pending wait, so join returns early and the client sees a failure, not
    // "later".
    EXPECT_NE(late.code, CURLE_OK) << "stopped before the answer was due";
}

TEST_F(ServerTest, StalledBodySendsHeadersThenNothing) {
    start();
    // Per these paths, a non-zero length announces that many bytes, while 0 gives a chunked reply.
    // Either way, only "head" is sent before the stall.
    server_.route("GET", "/stall-length", Reply::stalled(1000, "head"));
    server_.route("GET", "/stall-chunked", Reply::stalled(0, "head"));
    auto shortStall = Reply::stalled(1000, "head");
    shortStall.stallFor = 200ms;
    server_.route("GET", "/stall-short", shortStall);
    auto c = client();

    for (const std::string path : {"/stall-length", "/stall-chunked"}) {
        const auto result = c.perform(Call::to("GET", std::string(kPortal) + path).timeout(500));
        // The client's 500 ms timeout ends each stalled call after the 200 status and the 4 bytes
        // of "head".
        EXPECT_EQ(result.code, CURLE_OPERATION_TIMEDOUT) << path << ": " << curl_easy_strerror(result.code);
        EXPECT_EQ(result.status, 200) << path;
        EXPECT_EQ(result.body, "head") << path;
    }
    // When the stall ends the server closes the connection short of the announced length.
    const auto closed = c.perform(Call::to("GET", std::string(kPortal) + "/stall-short").timeout(5000));
    // After 200 ms the stall ends in a close: 4 of the 1000 announced bytes arrived, which curl
    // reports as a partial file.
    EXPECT_EQ(closed.code, CURLE_PARTIAL_FILE) << curl_easy_strerror(closed.code);
    EXPECT_EQ(closed.body, "head");

    // Stalls still waiting on their (long) timer end at stop.
    const auto begin = std::chrono::steady_clock::now();
    server_.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s);
}

// Runs once over TLS and once over plain HTTP, each with its own Server, since the TLS setting is
// a start option.
TEST_F(ServerTest, DroppedConnectionGivesTheClientNoAnswer) {
    for (const bool tls : {true, false}) {
        Server server;
        ASSERT_TRUE(server.start(plainOr(tls))) << server.error();
        const std::string ca = (dir_ / "drop-ca.pem").string();
        if (tls) {
            ASSERT_TRUE(server.writeCa(ca));
        }
        server.route("POST", "/drop", Reply::dropped());
        Client client({server.resolveEntry("portal.example.test")}, tls ? ca : "");
        const std::string url = std::string(tls ? "https" : "http") + "://portal.example.test/drop";

        const auto result = client.perform(Call::to("POST", url).send("payload"));

        // How the abrupt close reaches curl varies, so either error is accepted; no status line
        // ever arrives.
        EXPECT_TRUE(result.code == CURLE_GOT_NOTHING || result.code == CURLE_RECV_ERROR)
            << "tls " << tls << ": " << curl_easy_strerror(result.code);
        EXPECT_EQ(result.status, 0);
        ASSERT_EQ(server.requestCount(), 1u);
        // The body is read and recorded before the connection is dropped.
        EXPECT_EQ(server.requests()[0].body, "payload");
    }
}

// countOnly has the client count the bytes and check them against the generated pattern instead of
// keeping them.
TEST_F(ServerTest, GeneratedBodyOf100MBIsStreamedWithoutBeingHeld) {
    start(plainOr(false));
    constexpr uint64_t size = 100ull * 1024 * 1024;
    server_.route("GET", "/big", Reply::generated(size));
    server_.route("GET", "/big-chunked", Reply::generated(3 * 65536 + 5, true));
    auto c = client();
    const long rssBefore = peakRssKiB();

    const auto big = c.perform(Call::to("GET", "http://portal.example.test/big").timeout(60000).countOnly());

    ASSERT_EQ(big.code, CURLE_OK) << curl_easy_strerror(big.code);
    EXPECT_EQ(big.received, size);
    EXPECT_TRUE(big.matchesPattern);
    // 104857600 is 100 × 1024 × 1024, announced up front as Content-Length.
    EXPECT_NE(big.headers.find("Content-Length: 104857600"), std::string::npos);
    // A 40 MiB bound on peak growth is well under the 100 MiB body, so the server cannot have
    // built the body in memory.
    EXPECT_LT(peakRssKiB() - rssBefore, 40 * 1024) << "the body must not be built in memory";

    const auto chunked = c.perform(Call::to("GET", "http://portal.example.test/big-chunked").countOnly());
    ASSERT_EQ(chunked.code, CURLE_OK);
    // 3 × 65536 + 5 = 196613 bytes. This is not a multiple of 64 KiB, so a short last chunk is
    // included.
    EXPECT_EQ(chunked.received, 3u * 65536 + 5);
    EXPECT_TRUE(chunked.matchesPattern);
    EXPECT_NE(chunked.headers.find("Transfer-Encoding: chunked"), std::string::npos);
}

// The Hash route keeps only the size and digest; the Count route keeps only the size.
TEST_F(ServerTest, LargeUploadsAreCountedOrHashedWithoutBeingKept) {
    start(plainOr(false));
    constexpr uint64_t size = 100ull * 1024 * 1024;
    server_.route(
        route("POST", "/upload", Reply::text(200, "stored"), PathMatch::Exact, "", BodyCapture::Hash));
    server_.route(
        route("POST", "/count", Reply::text(200, "counted"), PathMatch::Exact, "", BodyCapture::Count));
    auto c = client();
    const long rssBefore = peakRssKiB();

    const auto upload =
        c.perform(Call::to("POST", "http://portal.example.test/upload").timeout(60000).upload(size));
    const auto count = c.perform(Call::to("POST", "http://portal.example.test/count").upload(12345));

    ASSERT_EQ(upload.code, CURLE_OK) << curl_easy_strerror(upload.code);
    EXPECT_EQ(upload.body, "stored");
    EXPECT_EQ(count.body, "counted");
    EXPECT_LT(peakRssKiB() - rssBefore, 40 * 1024) << "the upload must not be kept in memory";
    const auto r = server_.requests();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].bodySize, size);
    EXPECT_TRUE(r[0].body.empty());
    // The upload's body is compared through its digest, recomputed here from the generated
    // pattern, so the uploaded bytes are known to follow that pattern.
    EXPECT_EQ(r[0].bodySha256, sha256OfGenerated(size));
    EXPECT_EQ(r[1].bodySize, 12345u);
    // Count keeps no digest, so bodySha256 stays empty.
    EXPECT_TRUE(r[1].bodySha256.empty());
}

TEST_F(ServerTest, LogFileGetsOneJsonLinePerRequestAppended) {
    const auto logPath = dir_ / "requests.jsonl";
    // A line already in the file must survive: the log is appended to, not truncated.
    std::ofstream(logPath) << "earlier line\n";
    Options options;
    options.logFile = logPath.string();
    const double began =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    start(options);
    server_.route(route("POST", "/api/", Reply::json(200, "{}"), PathMatch::Prefix));
    server_.route(route("PUT", "/hashed", Reply::text(200, "ok"), PathMatch::Exact, "", BodyCapture::Hash));
    auto c = client();
    // No Accept or User-Agent, so the header set is exactly known.
    const auto send = [&](Call call) {
        ASSERT_EQ(c.perform(call.header("Accept:")).code, CURLE_OK) << call.url;
    };
    send(Call::to("POST", std::string(kPortal) + "/api/radirivoz/register")
             .send(R"({"a":"é"})")
             .header("Content-Type: application/json"));
    send(Call::to("POST", std::string(kPortal) + "/api/bin?v=2")
             .send(std::string("\x00\xff\x80", 3))
             .header("Content-Type: application/octet-stream"));
    // A 3-byte body "abc" on a Hash route: the log gets its size and digest, not the body.
    send(Call::to("PUT", std::string(kPortal) + "/hashed").send("abc"));
    // How each request was answered: a scripted status, no route, no answer at all.
    server_.route(route("GET", "/busy", Reply::text(503, "later")));
    server_.route(route("GET", "/drop", Reply::dropped()));
    send(Call::to("GET", std::string(kPortal) + "/busy"));
    send(Call::to("GET", std::string(kPortal) + "/nothing-here"));
    // On a connection of its own: on a kept-alive one the client would send it a second time.
    EXPECT_NE(client().perform(Call::to("GET", std::string(kPortal) + "/drop").header("Accept:")).code, CURLE_OK);
    // Lines are read only after stop, once the server is no longer writing them.
    server_.stop();

    std::ifstream in(logPath);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    // One earlier line plus six requests: three sends, /busy, /nothing-here and the dropped /drop.
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(nlohmann::json::parse(lines[4])["status"], 503);
    EXPECT_EQ(nlohmann::json::parse(lines[5])["status"], 404);
    // A request that got no answer still gets its line, with a null status.
    EXPECT_TRUE(nlohmann::json::parse(lines[6])["status"].is_null()) << lines[6];
    EXPECT_EQ(lines[0], "earlier line");
    // Each line says when its request arrived, on the real clock.
    auto first = nlohmann::ordered_json::parse(lines[1]);
    EXPECT_GE(first["time"].get<double>(), began - 1);
    EXPECT_LE(first["time"].get<double>(), nlohmann::json::parse(lines[6])["time"].get<double>());
    // on_connection numbers requests on one connection: the first is 1, and the next on the same
    // kept-alive connection is 2.
    EXPECT_EQ(first["on_connection"], 1);
    first.erase("time");
    first.erase("on_connection");
    EXPECT_EQ(
        first.dump(),
        R"({"seq":1,"method":"POST","host":"portal.example.test","path":"/api/radirivoz/register","query":"",)"
        R"("status":200,"headers":{"content-length":"10","content-type":"application/json","host":"portal.example.test"},)"
        R"("body":"{\"a\":\"é\"}"})");
    const auto binary = nlohmann::json::parse(lines[2]);
    EXPECT_EQ(binary["seq"], 2);
    EXPECT_EQ(binary["on_connection"], 2) << "the client's connection kept alive";
    EXPECT_EQ(binary["query"], "v=2");
    EXPECT_FALSE(binary.contains("body"));
    // The bytes 00 ff 80 are not valid UTF-8, so the log writes them in body_base64 and not in
    // body.
    EXPECT_EQ(binary["body_base64"], "AP+A");
    const auto hashed = nlohmann::json::parse(lines[3]);
    EXPECT_FALSE(hashed.contains("body"));
    EXPECT_EQ(hashed["body_size"], 3);
    EXPECT_EQ(hashed["body_sha256"], "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// Keep-alive is 30 s, yet stop must end the open connection within 1 s.
TEST_F(ServerTest, StopEndsKeptAliveConnectionsAndTheServerCanStartAgain) {
    Options options;
    options.keepAliveTimeout = 30s;
    start(options);
    server_.route("GET", "/", Reply::text(200, "one"));
    auto c = client(); // keeps its connection open between requests
    ASSERT_EQ(c.perform(Call::to("GET", std::string(kPortal) + "/")).body, "one");
    const int port = server_.port();

    const auto begin = std::chrono::steady_clock::now();
    server_.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 1s);
    EXPECT_FALSE(server_.running());
    // The client's kept connection is gone, and nothing is listening, so the call fails.
    EXPECT_NE(c.perform(Call::to("GET", std::string(kPortal) + "/")).code, CURLE_OK);

    Options again;
    // Restarting on the same port must bind again right after stop.
    again.port = port;
    ASSERT_TRUE(server_.start(again)) << server_.error();
    EXPECT_EQ(server_.port(), port);
    // Each start makes a new CA, so it must be written again before client() can verify this run.
    ASSERT_TRUE(server_.writeCa(caFile())); // a new run has a new CA
    EXPECT_EQ(client().perform(Call::to("GET", std::string(kPortal) + "/")).body, "one")
        << "routes survive a restart";
    // Two counts: one from before the restart and one after. Recordings survive a restart along
    // with the routes.
    EXPECT_EQ(server_.requestCount(), 2u);
}

TEST_F(ServerTest, StartFailuresAreReportedNotHidden) {
    start();
    // Starting a running server fails, and the reason is left in error().
    EXPECT_FALSE(server_.start()) << "already running";
    EXPECT_FALSE(server_.error().empty());

    Server taken;
    Options samePort;
    samePort.port = server_.port();
    EXPECT_FALSE(taken.start(samePort));
    // Another server on the same port fails, and its error names the port number.
    EXPECT_NE(taken.error().find(std::to_string(server_.port())), std::string::npos) << taken.error();
    EXPECT_FALSE(taken.running());

    Server badLog;
    Options missingFolder;
    missingFolder.logFile = (dir_ / "missing" / "log.jsonl").string();
    EXPECT_FALSE(badLog.start(missingFolder));
    // A log file in a missing folder fails the start itself, with an error mentioning the log.
    EXPECT_NE(badLog.error().find("log"), std::string::npos) << badLog.error();

    EXPECT_FALSE(server_.writeCa((dir_ / "missing" / "ca.pem").string()));
    Server neverStarted;
    // A server never started has no CA to write.
    EXPECT_FALSE(neverStarted.writeCa((dir_ / "none.pem").string())) << "no CA before a TLS start";
}

// A plain TCP connection to the server, for clients that misbehave below HTTP.
class RawConnection {
public:
    explicit RawConnection(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        const timeval limit{5, 0};
        // A 5 s receive timeout keeps every recv from blocking forever. When it expires, recv
        // returns -1 with EAGAIN or EWOULDBLOCK.
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    ~RawConnection() { ::close(fd_); }
    bool connected() const { return connected_; }
    // MSG_NOSIGNAL makes a send to a connection the server has closed fail with an error instead
    // of raising SIGPIPE in the test process. A partial send still counts as true.
    bool send(const std::string& text) { return ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) > 0; }
    // Up to `size` bytes, as they arrive within the receive limit.
    std::string receive(size_t size) {
        std::string text(size, '\0');
        size_t got = 0;
        // Stops after size bytes, at end of stream, on an error or at the receive timeout.
        // receive(12) returns "HTTP/1.1 200" once those 12 bytes arrive, whatever else follows.
        for (ssize_t n; got < size && (n = ::recv(fd_, text.data() + got, size - got, 0)) > 0;)
            got += static_cast<size_t>(n);
        text.resize(got);
        return text;
    }
    // True when the server closed the connection (end of stream or reset) within the 5 s receive limit.
    bool closedByServer() {
        char c;
        const ssize_t n = ::recv(fd_, &c, 1, 0);
        // n == 0 is end of stream, and an error other than the timeout is a reset. A timeout or a
        // byte of data both count as not closed, and that byte is consumed.
        return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    }

    // True when the server has closed the connection within `wait` (an end of stream or a reset arrived).
    bool closedWithin(std::chrono::milliseconds wait) {
        pollfd p{fd_, POLLIN, 0};
        // poll returns 0 when the wait passes with nothing readable, which counts as not closed.
        if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) {
            return false;
        }
        char c;
        // MSG_PEEK leaves any data in place. A readable socket with data waiting is open; only end
        // of stream or an error means closed.
        const ssize_t n = ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
        return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    }

    // True when the server closes the connection after whatever else it sends, within the receive limit.
    bool closedAfterTheAnswer() {
        char rest[4096];
        ssize_t n = 0;
        // Reads and throws away everything the server sends after its answer, until end of stream,
        // error or timeout.
        while ((n = ::recv(fd_, rest, sizeof rest, 0)) > 0) {
        }
        // On -1, errno tells a reset (closed) from the receive timeout (still open).
        return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    }

private:
    int fd_;
    bool connected_ = false;
};

// A client that trickles its header, a line at a time forever, would hold a connection (and its thread)
// for good: once the header is overdue it is dropped, and other clients are served as before.
TEST_F(ServerTest, AClientThatSendsNoCompleteHeaderInTimeIsDropped) {
    Options options = plainOr(false);
    // A 300 ms header deadline. Sending a line about every 50 ms for up to 1000 lines would take
    // more than 50 s if the server never closed.
    options.headerTimeout = 300ms;
    start(options);
    server_.route("GET", "/", Reply::text(200, "fine"));

    // A line at a time, each once the one before has had a moment, until the server closes the connection: it
    // does, long before the client would run out of lines.
    RawConnection slow(server_.port());
    ASSERT_TRUE(slow.connected());
    bool closed = !slow.send("GET / HTTP/1.1\r\nHost: portal.example.test\r\n");
    for (int i = 0; !closed && i < 1000; ++i) {
        // Each pass waits up to 50 ms for a close before sending the next line. A failed send also
        // means the server has closed.
        closed = slow.closedWithin(50ms) || !slow.send("X-Line-" + std::to_string(i) + ": more\r\n");
    }
    EXPECT_TRUE(closed || slow.closedByServer()) << "dropped before the client finished";
    // No complete header ever arrived, so nothing is recorded.
    EXPECT_EQ(server_.requestCount(), 0u);

    // A header sent in pieces within the limit, and one sent at once, are answered: a pause within the header
    // longer than a body's read may wait is held to the header's deadline alone.
    server_.stop();
    options.headerTimeout = 60s;
    // Header deadline 60 s, read timeout 50 ms. The 300 ms pause inside the header below is past
    // the read timeout and must not close the connection.
    options.readTimeout = 50ms;
    start(options);
    RawConnection typed(server_.port());
    ASSERT_TRUE(typed.send("GET / HTTP/1.1\r\n"));
    EXPECT_FALSE(typed.closedWithin(300ms));
    ASSERT_TRUE(typed.send("Host: portal.example.test\r\nConnection: close\r\n\r\n"));
    // Connection: close ends this request, so no kept-alive connection lingers.
    EXPECT_EQ(typed.receive(12), "HTTP/1.1 200");
    EXPECT_EQ(get("http://portal.example.test/").body, "fine");
    // Two: the typed request and the get. The first run recorded nothing, and stop kept its empty
    // list.
    EXPECT_EQ(server_.requestCount(), 2u);
}

// Connections past the cap are closed as soon as they are accepted; a place freed is taken again.
TEST_F(ServerTest, ConnectionsPastTheCapAreClosedAtOnce) {
    Options options = plainOr(false);
    // At most two connections are served at once.
    options.maxConnections = 2;
    start(options);
    server_.route("GET", "/", Reply::text(200, "fine"));

    auto first = std::make_unique<RawConnection>(server_.port());
    RawConnection second(server_.port());
    ASSERT_TRUE(first->connected() && second.connected());
    // Each is surely taken once the server has answered a request on it; both stay open (kept alive).
    for (RawConnection* connection : {first.get(), &second}) {
        ASSERT_TRUE(connection->send("GET / HTTP/1.1\r\nHost: portal.example.test\r\n\r\n"));
        // An answer proves the server has accepted and counted the connection. Both stay open
        // afterwards, holding the two places.
        EXPECT_EQ(connection->receive(12), "HTTP/1.1 200");
    }
    RawConnection third(server_.port());
    ASSERT_TRUE(third.connected()) << "the kernel accepts; the server closes it";
    EXPECT_TRUE(third.closedByServer());

    // Closes the first connection. The server notices asynchronously, so the loop retries for up
    // to 100 × 20 ms = 2 s.
    first.reset();
    bool served = false;
    for (int i = 0; i < 100 && !served; ++i) {
        served = get("http://portal.example.test/").body == "fine";
        if (!served)
            std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(served) << "the place the first connection left is taken again";
}

TEST_F(ServerTest, PlainHttpServesThroughPort80Entries) {
    start(plainOr(false));
    server_.route("GET", "/", Reply::text(200, "plain"));
    // A plain run maps port 80, not 443, to the server's port.
    EXPECT_EQ(server_.resolveEntry("portal.example.test"),
              "portal.example.test:80:127.0.0.1:" + std::to_string(server_.port()));

    const auto result = get("http://portal.example.test/");

    EXPECT_EQ(result.body, "plain");
    ASSERT_EQ(server_.requestCount(), 1u);
    EXPECT_FALSE(server_.requests()[0].tls);
}

// A body too large to record is refused before it is read: from its declared length at once (also to a client
// waiting for "100 Continue", which then never sends it), or once a chunked one grows past the bound. The
// connection ends after the answer, since what follows on it is the body. Routes that keep no body take any size.
TEST_F(ServerTest, BodiesTooLargeToRecordAreRefusedBeforeTheyAreRead) {
    Options options = plainOr(false);
    // Bodies of more than 1000 bytes are refused on routes that record them.
    options.maxRecordedBody = 1000;
    start(options);
    server_.route(route("POST", "/record", Reply::text(200, "kept")));
    server_.route(route("POST", "/hash", Reply::text(200, "hashed"), PathMatch::Exact, "", BodyCapture::Hash));
    const std::string head = "POST /record HTTP/1.1\r\nHost: portal.example.test\r\n";
    // Chunk size 320 is hexadecimal for 800. Two chunks make 1600 bytes, past the 1000-byte bound
    // after the second.
    const std::string chunk = "320\r\n" + std::string(800, 'c') + "\r\n";
    struct Case {
        std::string name;
        std::string request;
        std::string answer; // the status line's start
    };
    const Case cases[] = {
        {"declared, none sent", head + "Content-Length: 1000000000\r\n\r\n", "HTTP/1.1 413"},
        {"declared past 64 bits", head + "Content-Length: 99999999999999999999999\r\n\r\n", "HTTP/1.1 413"},
        {"waits for 100", head + "Content-Length: 1001\r\nExpect: 100-continue\r\n\r\n", "HTTP/1.1 413"},
        {"chunked, grows past", head + "Transfer-Encoding: chunked\r\n\r\n" + chunk + chunk, "HTTP/1.1 413"},
        {"exactly the bound", head + "Content-Length: 1000\r\nConnection: close\r\n\r\n" + std::string(1000, 'b'),
         "HTTP/1.1 200"},
        {"hashed, past the bound",
         "POST /hash HTTP/1.1\r\nHost: portal.example.test\r\nContent-Length: 5000\r\nConnection: close\r\n\r\n" +
             std::string(5000, 'h'),
         "HTTP/1.1 200"},
    };
    for (const auto& c : cases) {
        RawConnection connection(server_.port());
        ASSERT_TRUE(connection.send(c.request)) << c.name;
        const std::string answer = connection.receive(c.answer.size());
        EXPECT_EQ(answer, c.answer) << c.name;
        // For a 413 the connection closes because unread body bytes follow; the 200 cases asked
        // for Connection: close.
        EXPECT_TRUE(connection.closedAfterTheAnswer()) << c.name;
    }
    const auto recorded = server_.requests();
    ASSERT_EQ(recorded.size(), 2u) << "only the bodies within the bound were taken";
    // Only the two 200 cases are recorded: the exact 1000 bytes, and 5000 on the hash route, which
    // keeps no body.
    EXPECT_EQ(recorded[0].bodySize, 1000u);
    EXPECT_EQ(recorded[1].bodySize, 5000u);
}

// A header is bounded in bytes and in lines: past either it is answered 431 and the connection closed, however
// much more the client sends. One within both bounds is served.
TEST_F(ServerTest, HeadersPastTheirBoundsAreRefusedWith431) {
    start(plainOr(false));
    server_.route("GET", "/", Reply::text(200, "fine"));
    const auto lines = [](int count, size_t length) {
        std::string text;
        for (int i = 0; i < count; ++i) {
            text += "X-" + std::to_string(i) + ": " + std::string(length, 'v') + "\r\n";
        }
        return text;
    };
    // The request line, Host and Connection are three lines, so 97 more make 100 and 98 make 101,
    // one past the bound.
    const std::string head = "GET / HTTP/1.1\r\nHost: portal.example.test\r\nConnection: close\r\n";
    struct Case {
        std::string name;
        std::string request;
        std::string answer;
    };
    const Case cases[] = {
        {"100 lines", head + lines(97, 4) + "\r\n", "HTTP/1.1 200"},
        {"101 lines", head + lines(98, 4) + "\r\n", "HTTP/1.1 431"},
        {"many short lines, never ending", head + lines(20000, 1), "HTTP/1.1 431"},
        {"few long lines past 64 KiB", head + lines(9, 8000) + "\r\n", "HTTP/1.1 431"},
        {"one line past 64 KiB", head + lines(1, 70000) + "\r\n", "HTTP/1.1 431"},
        // A bare line feed ends no header for the library, so the endless line after it is the header's too.
        {"an endless line after a bare line feed", head + "\n" + std::string(70000, 'x'), "HTTP/1.1 431"},
    };
    for (const auto& c : cases) {
        RawConnection connection(server_.port());
        // The send result is ignored because the server may answer and close while the request is
        // still being written.
        connection.send(c.request); // may fail part-way once the server has answered and closed
        EXPECT_EQ(connection.receive(c.answer.size()), c.answer) << c.name;
        EXPECT_TRUE(connection.closedAfterTheAnswer()) << c.name;
    }
    // Only the 100-line case is served and recorded.
    EXPECT_EQ(server_.requestCount(), 1u);
}

// The header's bounds are on the whole of it: one line of any length within them is served and recorded as it
// was sent, its value read as a short line's is, over plain HTTP and TLS alike.
TEST_F(ServerTest, AHeaderLineOfAnyLengthWithinTheBoundsIsServed) {
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "https" : "http");
        // Stopping and clearing each pass means that recorded holds only this pass's request. The
        // first stop comes before any start.
        server_.stop();
        server_.clearRequests();
        start(plainOr(tls));
        server_.route("GET", "/", Reply::text(200, "fine"));
        // A 50,010-byte value on one line is within the 64 KiB bound on the whole header.
        const std::string cookie = "PHPSESSID=" + std::string(50000, 'c');
        const std::string spaced = std::string(9000, 's') + " a%41";
        const auto result =
            client().perform(Call::to("GET", std::string(tls ? "https" : "http") + "://portal.example.test/")
                                 .header("Cookie: " + cookie)
                                 .header("X-Spaced:   " + spaced + " \t")
                                 .header("X-Short: a%41")
                                 .header("X-Devserver-Long-Header-Line: 1"));
        ASSERT_EQ(result.code, CURLE_OK) << curl_easy_strerror(result.code);
        EXPECT_EQ(result.status, 200);
        const auto recorded = server_.requests();
        ASSERT_EQ(recorded.size(), 1u);
        EXPECT_EQ(recorded[0].header("cookie"), cookie);
        EXPECT_EQ(recorded[0].header("x-short"), "aA") << "the library decodes escapes in a value";
        // Leading spaces and the trailing space and tab are stripped, and %41 becomes A, as in the
        // short header.
        EXPECT_EQ(recorded[0].header("x-spaced"), std::string(9000, 's') + " aA")
            << "and so it does in a long one";
        EXPECT_FALSE(recorded[0].hasHeader("x-devserver-long-header-line")) << "the server's own stand-in";
    }
}

// Bodies are recorded for the tests, but a long run of uploads holds no more of them than the bound: the
// oldest let go of theirs, while every route still gets its whole body.
TEST_F(ServerTest, RecordedBodiesAreKeptWithinTheirBound) {
    Options options = plainOr(false);
    // 1 MiB in total for kept bodies. Ten uploads of 300 KiB need 3000 KiB, so at most three whole
    // bodies (900 KiB) can stay, since a fourth would need 1200 KiB.
    options.keptBodyBytes = 1 << 20;
    start(options);
    std::vector<uint64_t> handled;
    std::mutex handledMutex;
    // The mutex guards handled, which the handler fills on server threads and the test reads
    // later.
    server_.route("POST", "/upload", [&](const RecordedRequest& request) {
        std::lock_guard lock(handledMutex);
        handled.push_back(request.body.size());
        return Reply::text(200, "ok");
    });
    constexpr size_t kUploads = 10;
    constexpr size_t kSize = 300 << 10;
    auto c = client();
    for (size_t i = 0; i < kUploads; ++i) {
        const auto result = c.perform(Call::to("POST", "http://portal.example.test/upload")
                                          .send(std::string(kSize, static_cast<char>('a' + i))));
        ASSERT_EQ(result.code, CURLE_OK);
    }
    {
        std::lock_guard lock(handledMutex);
        // Each handler call saw the whole 300 KiB body, even those whose recordings later let go
        // of it.
        EXPECT_EQ(handled, std::vector<uint64_t>(kUploads, kSize));
    }
    const auto recorded = server_.requests();
    ASSERT_EQ(recorded.size(), kUploads) << "every request stays recorded";
    uint64_t kept = 0;
    for (size_t i = 0; i < kUploads; ++i) {
        EXPECT_EQ(recorded[i].bodySize, kSize);
        kept += recorded[i].body.size();
        // A body is either kept whole or released; bodyReleased is true exactly when the body is
        // empty, while bodySize stays 300 KiB.
        EXPECT_EQ(recorded[i].bodyReleased, recorded[i].body.empty()) << i;
    }
    EXPECT_LE(kept, options.keptBodyBytes);
    EXPECT_EQ(recorded.back().body, std::string(kSize, static_cast<char>('a' + kUploads - 1)))
        << "the latest are kept whole";
    EXPECT_TRUE(recorded.front().bodyReleased);

    server_.clearRequests();
    ASSERT_EQ(c.perform(Call::to("POST", "http://portal.example.test/upload").send("small")).code, CURLE_OK);
    ASSERT_EQ(server_.requests().size(), 1u);
    // After clearing, the bound is not taken up by earlier bodies, so a small body is kept.
    EXPECT_EQ(server_.requests()[0].body, "small") << "a cleared record starts its bound afresh";
}

// What the recordings hold besides their bodies (a client chooses its header, up to 64 KiB a request) stays
// within its bound however many requests come: the oldest recordings are forgotten whole, the count of
// requests goes on, and the latest stay whole. Measured as the heap the process holds in use. Before, every
// request's header stayed for the server's life: 600 requests of a 60,000-byte header held 36 MB more.
TEST_F(ServerTest, RecordedHeadersAreKeptWithinTheirBound) {
    Options options = plainOr(false);
    // 1 MiB for everything kept besides bodies. Headers of 60,000 bytes fill it after roughly
    // seventeen recordings.
    options.keptRecordBytes = 1 << 20;
    start(options);
    server_.route("POST", "/headers", Reply::text(200, "ok"));
    auto c = client();
    const std::string value(60000, 'h');
    const auto send = [&](int i) {
        const auto result = c.perform(Call::to("POST", "http://portal.example.test/headers")
                                          .send("x")
                                          .header("X-Chosen: " + value + std::to_string(i)));
        ASSERT_EQ(result.code, CURLE_OK);
        ASSERT_EQ(result.status, 200);
    };
    // Enough to reach the bound, and for the client and the connection to have made what they keep.
    constexpr int kFirst = 50;
    constexpr int kMore = 600;
    for (int i = 0; i < kFirst; ++i)
        send(i);
    // The baseline is taken after 50 requests, once the bound is full and the client and
    // connection have made what they keep.
    const uint64_t settled = test::heapInUse();
    for (int i = kFirst; i < kFirst + kMore; ++i)
        send(i);
    const int64_t grew = static_cast<int64_t>(test::heapInUse()) - static_cast<int64_t>(settled);
    // 600 more headers of 60,000 bytes come to about 36 MB. Growth under 8 MiB shows the oldest
    // recordings are let go.
    EXPECT_LT(grew, 8 << 20) << "bytes the heap grew by while " << kMore << " headers of 60,000 bytes came";

    // requestCount still counts all 650, although fewer recordings are kept.
    EXPECT_EQ(server_.requestCount(), static_cast<size_t>(kFirst + kMore)) << "every request counts";
    const auto kept = server_.requests();
    ASSERT_FALSE(kept.empty());
    EXPECT_LT(kept.size(), static_cast<size_t>(kFirst + kMore));
    EXPECT_EQ(kept.back().header("x-chosen"), value + std::to_string(kFirst + kMore - 1))
        << "the latest stay whole";
    EXPECT_EQ(kept.back().seq, static_cast<uint64_t>(kFirst + kMore));
    // With a zero wait this returns true at once, because the count has reached 650 even though
    // fewer recordings remain.
    EXPECT_TRUE(server_.waitForRequests(kFirst + kMore, std::chrono::milliseconds(0)));
}

// Every certificate outlives a client clock moved on by the longest waits the console allows (a year each),
// and holds for a client clock set back by more than a year.
TEST(CertificatesTest, StayValidForYearsAhead) {
    // For every mode, both the CA and the leaf certificate are checked.
    for (const auto mode : {CertificateMode::Trusted, CertificateMode::SelfSigned, CertificateMode::WrongHost}) {
        const auto certs = makeCertificates(mode, {"*.example.test"}, "unrelated.invalid");
        for (const std::string& pem : {certs.caPem, certs.leafPem}) {
            // Reads the PEM text through a memory BIO; both the BIO and the certificate are freed
            // by their unique_ptr owners.
            std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                          &BIO_free);
            std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr),
                                                             &X509_free);
            ASSERT_TRUE(cert);
            // 5 × 366 days is 158,112,000 seconds, so leap days do not shorten the margin.
            time_t fiveYearsOn = std::time(nullptr) + 5 * 366 * 24 * 3600;
            // X509_cmp_time returns 1 when the certificate time is later, -1 when earlier and 0 on
            // error, so this also fails on a time that cannot be read.
            EXPECT_GT(X509_cmp_time(X509_get0_notAfter(cert.get()), &fiveYearsOn), 0);
            time_t now = std::time(nullptr);
            EXPECT_LT(X509_cmp_time(X509_get0_notBefore(cert.get()), &now), 0);
            // 400 days back, more than a year: a client clock set back that far must still be
            // inside notBefore.
            time_t setBack = now - 400 * 24 * 3600;
            EXPECT_LT(X509_cmp_time(X509_get0_notBefore(cert.get()), &setBack), 0);
        }
    }
}

} // namespace
} // namespace devserver
