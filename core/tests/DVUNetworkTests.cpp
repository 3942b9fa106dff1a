// The utility network client against devserver over HTTPS: what a POST and a GET send, how answers and
// failures reach the caller (once, on its queue), the temporary files of background uploads, the refused
// trust, the fetcher map and the background events after a relaunch.

#include "core/DAVLogger.hpp"
#include "core/DVUGzip.hpp"
#include "core/DVUNetwork.hpp"
#include "devserver/Server.hpp"
#include "platform/dispatch/Backend.hpp"
#include "platform/foundation/AppHome.hpp"
#include "platform/foundation/Console.hpp"
#include "platform/foundation/Faults.hpp"
#include "platform/foundation/FileManager.hpp"
#include "platform/foundation/SystemLog.hpp"
#include "platform/net/SimNetwork.hpp"
#include "platform/net/URL.hpp"
#include "platform/runtime/Runtime.hpp"
#include "platform/uikit/SimApp.hpp"
#include "testing/TempAppHome.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <string>
#include <vector>

namespace {

using devserver::Reply;

// One caller's view of a completion, shared between the test and the completion lambda so the
// lambda can fill it after `post` returns; `calls` counts invocations so a test can check the
// completion ran exactly once, and `onMain` is taken at the moment of the call.
struct NetOutcome {
    bool called = false;
    int calls = 0;
    bool onMain = false;
    std::shared_ptr<const plat::HTTPURLResponse> response;
    std::optional<plat::Data> data;
    std::optional<plat::Error> error;
};

// Turns every log call into one string "level code message | context | ...", so tests can compare
// whole lines or look up a code; the two shorter overloads forward to the vector form, so all
// three produce the same format.
struct RecordingNetworkLogger : DVUNetworkLoggerDelegate {
    std::vector<std::string> lines;
    void DVUNetwork_logWithLevel(long level, long code, const std::optional<std::string>& message,
                                 const std::vector<plat::Value>& contexts) override {
        // A missing message becomes empty text, so the line still has the space after the code;
        // for example, level 7, code 900000, message "Uploading data. Host" and context "u" give
        // "7 900000 Uploading data. Host | u".
        std::string line = std::to_string(level) + " " + std::to_string(code) + " " + message.value_or("");
        for (const auto& c : contexts) {
            line += " | " + c.description();
        }
        lines.push_back(line);
    }
    void DVUNetwork_logWithLevel(long level, long code, const std::optional<std::string>& message,
                                 const plat::Value& context) override {
        DVUNetwork_logWithLevel(level, code, message, std::vector<plat::Value>{context});
    }
    void DVUNetwork_logWithLevel(long level, long code, const std::optional<std::string>& message) override {
        DVUNetwork_logWithLevel(level, code, message, std::vector<plat::Value>{});
    }
    // Looks for the code with a space on each side. The level and its space come first, and the
    // code is always followed by a space, even with an empty message, so " 901015 " matches the
    // code field of a recorded line.
    bool has(long code) const {
        for (const auto& l : lines) {
            if (l.find(" " + std::to_string(code) + " ") != std::string::npos) {
                return true;
            }
        }
        return false;
    }
};

// Each test gets its own app home, devserver and front end. Members are built in declaration
// order, so the home exists before the server and the network client, and they are torn down in
// reverse.
class NetworkClientTest : public ::testing::Test {
protected:
    void SetUp() override { startServer(); }

    // The order matters: the server must run before its CA is written and trusted, the host must
    // resolve to it and reachability must be set, all before the front end is built against that
    // host.
    void startServer(devserver::Options options = {}) {
        // The server's own error text is attached, so a failed start explains itself.
        ASSERT_TRUE(server.start(options)) << server.error();
        const std::string ca = plat::AppHome::tmp() + "/dvu-test-ca.pem";
        ASSERT_TRUE(server.writeCa(ca));
        plat::sim::Network::setCAFile(ca);
        plat::sim::Network::setResolve(server.resolveEntry("measurement.example.test"));
        plat::sim::Network::setReachability(2);
        network = DVUNetwork::initWithReachabilityHost("measurement.example.test");
        ASSERT_TRUE(network);
    }

    // All requests go to the test host. The optional from `parse` is passed through unchanged, so
    // a path that fails to parse reaches the client as no URL.
    static std::optional<plat::URL> url(const std::string& path) {
        return plat::URL::parse("https://measurement.example.test" + path);
    }

    // The completion fills the shared outcome. `onMain` is true only if the queue reports itself
    // as main and the current label is the main queue's label.
    DVUNetworkRequestCompletion recorder(const std::shared_ptr<NetOutcome>& out) {
        return [out](auto response, auto data, auto error) {
            out->called = true;
            ++out->calls;
            out->onMain = plat::DispatchQueue::main()->isMain() &&
                          plat::DispatchQueue::currentLabel() == plat::DispatchQueue::main()->label();
            out->response = std::move(response);
            out->data = std::move(data);
            out->error = std::move(error);
        };
    }

    // The body bytes are copied into `Data`, and the queue is null, which the first test shows
    // leads to an answer on main. The returned ID is kept in `lastID`, which is empty when no
    // request could be made.
    std::shared_ptr<NetOutcome> post(const std::string& path, std::string_view body, bool background = false) {
        auto out = std::make_shared<NetOutcome>();
        lastID = network->postURL(url(path), plat::Data(body.begin(), body.end()), nullptr, background,
                                  recorder(out));
        return out;
    }

    // Drives the virtual clock until `done` holds or `seconds` run out, returning false on
    // time-out so that an ASSERT fails instead of the test hanging.
    static bool waitFor(const std::function<bool()>& done, double seconds = 20) {
        return plat::Virtual::runUntil(done, seconds);
    }

    // Returns "<not gzip>" when inflating fails, so a comparison fails with a readable value
    // rather than an empty string.
    static std::string gunzipped(const std::string& body) {
        auto out = dvu_dataByInflatingGzippedData(std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
        return out ? std::string(out->begin(), out->end()) : std::string("<not gzip>");
    }

    // The folder where background uploads are expected to write their files, under the temporary
    // app home's application support folder.
    std::string tempDir() const { return plat::AppHome::applicationSupport() + "/DVU/Network/DVUNetworkTemporaryDirectory"; }

    plat::test::TempAppHome home;
    devserver::Server server;
    std::shared_ptr<DVUNetwork> network;
    std::optional<std::string> lastID;
};

TEST_F(NetworkClientTest, APostSendsTheGzippedBodyWithItsThreeHeadersAndAnswersOnMain) {
    server.route("POST", "/upload", Reply::text(200, "thanks"));
    auto out = post("/upload", "hello");
    ASSERT_TRUE(lastID);
    // `rfind` from position 0 can only match at the start, which makes this a prefix check on the
    // request ID.
    EXPECT_EQ(lastID->rfind("com.dvu.network.background-upload-", 0), 0u);
    // The upload counts as in progress as soon as `postURL` returns, and no longer once its
    // completion has run.
    EXPECT_TRUE(network->hasUploadInProgress());
    ASSERT_TRUE(waitFor([&] { return out->called; }));
    ASSERT_TRUE(out->response);
    EXPECT_EQ(out->response->statusCode(), 200);
    EXPECT_FALSE(out->error);
    EXPECT_TRUE(out->onMain);
    EXPECT_FALSE(network->hasUploadInProgress());

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& r = requests[0];
    EXPECT_EQ(r.host, "measurement.example.test");
    EXPECT_EQ(r.header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(r.header("Content-Encoding"), "gzip");
    // Content-Length must equal the bytes actually received, which are the gzipped bytes rather
    // than the five bytes of "hello".
    EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
    EXPECT_EQ(gunzipped(r.body), "hello");
}

// Non-2xx statuses come back as responses with no error. `/elsewhere` is routed only so that a
// followed redirect would show up as a fourth request.
TEST_F(NetworkClientTest, StatusesReachTheCallerAsTheyAreAndRedirectsAreNotFollowed) {
    server.route("POST", "/fail", Reply::text(500, "no"));
    server.route("POST", "/moved", Reply::redirect(302, "https://measurement.example.test/elsewhere"));
    server.route("POST", "/elsewhere", Reply::text(200, "should not be reached"));
    server.route("POST", "/empty", Reply::text(200, ""));
    struct Case {
        const char* path;
        const char* body;
        int status;
    };
    // The cases run one after another, each waited for, so the server's request indices line up
    // with the cases.
    for (const Case& c : {Case{"/fail", "x", 500}, Case{"/moved", "x", 302}, Case{"/empty", "", 200}}) {
        auto out = post(c.path, c.body);
        ASSERT_TRUE(waitFor([&] { return out->called; })) << c.path;
        ASSERT_TRUE(out->response) << c.path;
        EXPECT_EQ(out->response->statusCode(), c.status) << c.path;
        EXPECT_FALSE(out->error) << c.path;
    }
    auto requests = server.requests();
    // Three requests and not four: the 302 was handed to the caller and not followed.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1].path, "/moved");
    EXPECT_EQ(requests[2].path, "/empty");
    // An empty body goes out with length 0, so it is not wrapped in a gzip stream, which would add
    // bytes.
    EXPECT_EQ(requests[2].header("Content-Length"), "0");
    EXPECT_TRUE(requests[2].body.empty());
}

// Foreground requests of one front end share its session: a request rides the connection an earlier one
// opened, and a new time-out starts a fresh session.
TEST_F(NetworkClientTest, ForegroundRequestsShareTheFrontEndsSession) {
    // `onConnection` is compared with the expected sequence below: the POST and two GETs give 1,
    // 2, 3 on one connection; after the time-out changes, the GET and POST give 1, 2 on a new one.
    server.route("POST", "/upload", Reply::text(200, "ok"));
    server.route("GET", "/config", Reply::text(200, "{}"));
    auto get = [&] {
        auto out = std::make_shared<NetOutcome>();
        // Empty headers and a null queue, in the foreground; each call must complete once with the
        // body "{}".
        network->getURL(url("/config"), {}, nullptr, false, recorder(out));
        EXPECT_TRUE(waitFor([&] { return out->called; }));
        EXPECT_EQ(out->calls, 1);
        EXPECT_TRUE(out->data && std::string(out->data->begin(), out->data->end()) == "{}");
    };
    auto sent = post("/upload", "hello");
    ASSERT_TRUE(waitFor([&] { return sent->called; }));
    get();
    get();
    // A new time-out starts a fresh session, so the next request cannot reuse the open connection.
    network->setTimeoutInterval(30);
    get();
    sent = post("/upload", "again");
    ASSERT_TRUE(waitFor([&] { return sent->called; }));
    ASSERT_TRUE(sent->response);
    EXPECT_EQ(sent->response->statusCode(), 200);
    EXPECT_FALSE(network->hasUploadInProgress());

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 5u);
    const uint64_t expected[] = {1, 2, 3, 1, 2};
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(requests[i].onConnection, expected[i]) << i << " " << requests[i].method;
    }
}

TEST_F(NetworkClientTest, TransportFailuresReachTheCallerOnceWithTheirErrorAndTheirLine) {
    // The captures are made before any failure, so the lines that failures write are caught.
    plat::sim::ConsoleCapture console;
    plat::sim::SystemLogCapture log;
    // Cut off after the headers: a response exists, but the task failed.
    Reply cut = Reply::stalled(1000, "partial");
    // The server sends headers and then stalls for 200 ms, so the client gets a response before
    // the task fails.
    cut.stallFor = std::chrono::milliseconds(200);
    server.route("POST", "/cut", cut);
    server.route("POST", "/dropped", Reply::dropped());
    for (const char* path : {"/cut", "/dropped"}) {
        auto out = post(path, "x");
        // These failures are given a longer wait than the default 20.
        ASSERT_TRUE(waitFor([&] { return out->called; }, 90)) << path;
        // Running until idle lets any second invocation of the completion land before `calls` is
        // checked.
        plat::Virtual::runUntilIdle();
        EXPECT_EQ(out->calls, 1) << path;
        EXPECT_TRUE(out->error) << path;
        // Only `/cut` reached headers, so only it carries a response, a 200 alongside the error.
        if (std::string(path) == "/cut") {
            ASSERT_TRUE(out->response);
            EXPECT_EQ(out->response->statusCode(), 200);
        }
        EXPECT_FALSE(network->hasUploadInProgress());
    }

    // Nobody listening.
    server.stop();
    // With the server stopped, the connection fails, so there is an error and no response at all.
    auto out = post("/any", "x");
    ASSERT_TRUE(waitFor([&] { return out->called; }));
    ASSERT_TRUE(out->error);
    EXPECT_FALSE(out->response);
    plat::Virtual::runUntilIdle();
    // The expected prefix embeds the code of the error the caller received, so the logged line
    // must belong to this same failure.
    const std::string prefix = "[DVUNetwork][I-NET901017] <Razoza/Utilities/Network/ERROR> Encounter network "
                               "error. Code, error: " + std::to_string(out->error->code) + ", ";
    bool found = false;
    for (const auto& line : log.texts()) {
        found = found || line.find(prefix) != std::string::npos;
    }
    EXPECT_TRUE(found);
    // The console gets the same text, found here without the bracketed tag.
    EXPECT_NE(console.nslog().find("<Razoza/Utilities/Network/ERROR> Encounter network error. Code, error: "),
              std::string::npos);
}

TEST_F(NetworkClientTest, BadRequestsFailOnTheCallersQueueAndAReleasedFrontEndCallsNothing) {
    auto queue = plat::DispatchQueue::makeSerial("dvu.test.caller");
    auto out = std::make_shared<NetOutcome>();
    std::string label;
    // No URL: the request cannot be built, so `postURL` returns no ID but still calls the
    // completion on the given queue. The label is captured by reference, which is why it is
    // checked only after running to idle.
    auto id = network->postURL(std::nullopt, plat::Data{1}, queue, false, [&, out](auto, auto, auto error) {
        label = plat::DispatchQueue::currentLabel();
        out->called = true;
        out->error = error;
    });
    EXPECT_FALSE(id);
    // The completion is not called synchronously: it only runs once the queues are drained.
    plat::Virtual::runUntilIdle();
    ASSERT_TRUE(out->called);
    EXPECT_EQ(label, "dvu.test.caller");
    EXPECT_EQ(out->error->domain, "com.dvu.network.ErrorDomain");
    EXPECT_EQ(out->error->code, 1);
    // The error has domain "com.dvu.network.ErrorDomain", code 1 and this context string in
    // userInfo.
    EXPECT_EQ(out->error->userInfo["Context"].stringValue(), "Failed to create network request");

    // The reply is delayed by 200 ms, so the front end is released while the request is still
    // open.
    server.route("POST", "/slow", Reply::text(200, "late").after(std::chrono::milliseconds(200)));
    auto late = post("/slow", "x");
    // Dropping the last owner of the front end. The request still reaches the server, but a
    // further second of virtual time brings no completion.
    network.reset();
    ASSERT_TRUE(waitFor([&] { return server.requestCount() == 1; }));
    plat::Virtual::runUntil([] { return false; }, 1.0);
    EXPECT_FALSE(late->called);
}

TEST_F(NetworkClientTest, BackgroundUploadsGoThroughAPrivateFileThatIsGoneAfterwards) {
    server.route("POST", "/bg", Reply::text(200, "ok").after(std::chrono::milliseconds(300)));
    auto out = post("/bg", "background body", true);
    ASSERT_TRUE(lastID);
    const std::string file = tempDir() + "/DVUUpload_temp_" + *lastID;
    auto& fm = plat::FileManager::defaultManager();
    // One `stat` buffer is reused for the file and then the folder.
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // Only the owner may read or write the upload file (0600), and only the owner may enter the
    // folder (0700); both are excluded from backup.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(tempDir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(fm.isExcludedFromBackup(file));
    EXPECT_TRUE(fm.isExcludedFromBackup(tempDir()));

    ASSERT_TRUE(waitFor([&] { return out->called; }));
    EXPECT_EQ(out->response->statusCode(), 200);
    // The file is removed by the time the completion runs, and the server still received the body
    // gzipped.
    EXPECT_FALSE(fm.fileExists(file));
    EXPECT_EQ(gunzipped(server.requests().at(0).body), "background body");
}

TEST_F(NetworkClientTest, ATempFolderThatCannotBeMadeFallsBackToTheForeground) {
    // Every mkdir of the temporary folder fails with EACCES for the whole request; it is reset
    // only after the completion.
    plat::sim::Faults::fail("file.mkdir", "DVUNetworkTemporaryDirectory", EACCES, plat::sim::Faults::kAlways);
    auto logger = std::make_shared<RecordingNetworkLogger>();
    network->setLoggerDelegate(logger);
    server.route("POST", "/fg", Reply::text(200, "ok"));
    // A background POST that cannot get its file still gets an ID and succeeds, and the logger
    // records code 901015.
    auto out = post("/fg", "fallback", true);
    ASSERT_TRUE(lastID);
    ASSERT_TRUE(waitFor([&] { return out->called; }));
    plat::sim::Faults::reset();
    EXPECT_EQ(out->response->statusCode(), 200);
    EXPECT_FALSE(out->error);
    EXPECT_TRUE(logger->has(901015));
    EXPECT_EQ(gunzipped(server.requests().at(0).body), "fallback");
}

// A file where the temp folder, or the folder above it, belongs: it is set aside with one line, the folder is
// made and the upload goes through its private file as any other. Before, every background upload of every
// launch went the foreground way.
TEST_F(NetworkClientTest, AFileWhereTheTempFolderBelongsIsSetAsideAndTheUploadGoesThroughItsFile) {
    // This local shadows the fixture's `network` member, hence `this->network` below. The first
    // round puts a file at the temporary folder's path, and the second at its parent
    // `DVU/Network`.
    const std::string network = plat::AppHome::applicationSupport() + "/DVU/Network";
    for (const std::string& folder : {tempDir(), network}) {
        SCOPED_TRACE(folder);
        // Clears the previous round, including the folders the last upload made, so each round
        // starts with only the stray file.
        std::filesystem::remove_all(network);
        std::filesystem::create_directories(std::filesystem::path(folder).parent_path());
        // A one-byte file stands where a folder should be, with its parent folder present.
        ASSERT_TRUE(plat::writeData(folder, plat::Data{'x'}));
        auto logger = std::make_shared<RecordingNetworkLogger>();
        this->network->setLoggerDelegate(logger);
        plat::sim::ConsoleCapture capture;
        // Clears earlier captured output, so `err()` holds only this round's line.
        plat::sim::Console::clearCaptured();
        server.route("POST", "/bg", Reply::text(200, "ok").after(std::chrono::milliseconds(300)));
        auto out = post("/bg", "background body", true);
        ASSERT_TRUE(lastID);
        const std::string file = tempDir() + "/DVUUpload_temp_" + *lastID;
        // The upload file exists right after `postURL`, so the folder was made in the same call.
        EXPECT_TRUE(plat::FileManager::defaultManager().fileExists(file));
        ASSERT_TRUE(waitFor([&] { return out->called; }));
        EXPECT_EQ(out->response->statusCode(), 200);
        // Code 901015 is absent, so the fallback path of the previous test was not taken.
        EXPECT_FALSE(logger->has(901015));
        EXPECT_NE(capture.err().find(std::string(kDAVLoggerCore) + ": " + folder +
                                     " is a file, not a folder; set aside as " + folder +
                                     ".damaged, making the folder\n"),
                  std::string::npos)
            << capture.err();
        // The set-aside file keeps the original byte 'x'.
        const auto aside = plat::readData(folder + ".damaged");
        ASSERT_TRUE(aside);
        EXPECT_EQ(*aside, plat::Data{'x'});
        EXPECT_EQ(gunzipped(server.requests().back().body), "background body");
        // The `.damaged` copy sits beside the folder, where `remove_all` on the next round would
        // not reach it, so it is removed here.
        std::filesystem::remove(folder + ".damaged");
    }
}

TEST_F(NetworkClientTest, AGetReplacesTheHeadersAndBringsBackTheBody) {
    server.route("GET", "/config", Reply::json(200, R"({"a":1})"));
    // The same GET is made in the foreground and then the background; both must return the JSON
    // body and a 200.
    for (bool background : {false, true}) {
        auto out = std::make_shared<NetOutcome>();
        auto id = network->getURL(url("/config"), plat::Dictionary{{"X-Client", plat::Value("dvu")}}, nullptr,
                                  background, recorder(out));
        ASSERT_TRUE(id);
        ASSERT_TRUE(waitFor([&] { return out->called; }));
        ASSERT_TRUE(out->data) << background;
        EXPECT_EQ(std::string(out->data->begin(), out->data->end()), R"({"a":1})");
        EXPECT_EQ(out->response->statusCode(), 200);
    }
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    // The caller's header reaches the server, and a GET carries no Content-Encoding.
    EXPECT_EQ(requests[0].header("X-Client"), "dvu");
    EXPECT_FALSE(requests[0].hasHeader("Content-Encoding"));
}

TEST_F(NetworkClientTest, AServerOfAnotherNameIsRefused) {
    server.stop();
    devserver::Options options;
    options.certificateMode = devserver::CertificateMode::WrongHost;
    // The old front end is released and the server restarts with a certificate for another host; a
    // new front end is built against it.
    network.reset();
    startServer(options);
    auto logger = std::make_shared<RecordingNetworkLogger>();
    network->setLoggerDelegate(logger);
    server.route("POST", "/upload", Reply::text(200, "ok"));
    auto out = post("/upload", "secret");
    ASSERT_TRUE(waitFor([&] { return out->called; }));
    EXPECT_TRUE(out->error);
    // No request reached the server's routes, so the refusal happened before anything was sent,
    // and the logger records code 901017.
    EXPECT_EQ(server.requestCount(), 0u);
    EXPECT_TRUE(logger->has(901017));
}

TEST_F(NetworkClientTest, LoggerDelegatesAndTheDefaultOutput) {
    plat::sim::SystemLogCapture log;
    plat::sim::ConsoleCapture console;
    // A string object and a null logger are both refused with the same system-log line, so two
    // identical lines are expected after the queues run.
    network->setLoggerDelegate(std::make_shared<std::string>("no logger"));
    network->setLoggerDelegate(std::shared_ptr<RecordingNetworkLogger>());
    plat::Virtual::runUntilIdle();
    const std::string refused = " - [DVUNetwork][I-NET900002] Cannot set the network logger delegate: delegate does "
                                "not conform to the network logger protocol.";
    EXPECT_EQ(log.texts(), (std::vector<std::string>{refused, refused}));
    // Clears the refusals, so the check below sees only the later lines.
    plat::sim::SystemLog::clearCaptured();

    // Without a delegate, DEBUG lines need debug mode; the others are written.
    network->DVUNetwork_logWithLevel(7, 900000, std::string("Uploading data. Host"), plat::Value("u"));
    network->DVUNetwork_logWithLevel(6, 901019, std::string());
    network->DVUNetwork_logWithLevel(4, 1, std::nullopt, std::vector<plat::Value>{plat::Value(), plat::Value(int64_t(3))});
    network->setDebugModeEnabled(true);
    network->DVUNetwork_logWithLevel(7, 900000, std::string("Uploading data. Host"), plat::Value("u"));
    plat::Virtual::runUntilIdle();
    // The console has every line written; the utility logger keeps to its own level (Notice).
    const std::string nslog = console.nslog();
    EXPECT_NE(nslog.find("<Razoza/Utilities/Network/INFO> (Message was empty)\n"), std::string::npos);
    EXPECT_NE(nslog.find("<Razoza/Utilities/Network/WARNING> (Message was nil): (nil), 3\n"), std::string::npos);
    EXPECT_NE(nslog.find("<Razoza/Utilities/Network/DEBUG> Uploading data. Host: u\n"), std::string::npos);
    // `find` equal to `rfind` means "DEBUG" occurs once, from the line written after debug mode
    // was turned on.
    EXPECT_EQ(nslog.find("DEBUG"), nslog.rfind("DEBUG"));
    // The system log got only the WARNING line, its code 1 shown as I-NET000001, as 900002 is
    // shown as I-NET900002.
    EXPECT_EQ(log.texts(), (std::vector<std::string>{" - [DVUNetwork][I-NET000001] <Razoza/Utilities/Network/WARNING> "
                                                     "(Message was nil): (nil), 3"}));

    auto logger = std::make_shared<RecordingNetworkLogger>();
    network->setLoggerDelegate(logger);
    network->DVUNetwork_logWithLevel(7, 900000, std::string("Uploading data. Host"), plat::Value("u"));
    // With a delegate, the line goes to it with its raw level, code, message and context instead
    // of to the default outputs.
    EXPECT_EQ(logger->lines, std::vector<std::string>{"7 900000 Uploading data. Host | u"});
}

TEST_F(NetworkClientTest, TheFetcherMapKeepsOneFetcherPerIDAndHoldsItWeakly) {
    auto byDefault = DVUNetwork::init();
    ASSERT_TRUE(byDefault);
    EXPECT_EQ(byDefault->reachability()->host(), "measurement.example.test");
    // A default front end in this fixture reports the test host and a time-out of 60.
    EXPECT_EQ(byDefault->timeoutInterval(), 60);

    auto logger = std::make_shared<RecordingNetworkLogger>();
    auto first = DVUNetworkURLSession::initWithNetworkLoggerDelegate(logger);
    auto second = DVUNetworkURLSession::initWithNetworkLoggerDelegate(logger);
    DVUNetworkURLSession::setSessionInFetcherMap(first, "com.dvu.network.background-upload-same");
    // A second fetcher for the same ID replaces the first, and the replacement is logged at level
    // 6, code 901019, with the first one's ID.
    DVUNetworkURLSession::setSessionInFetcherMap(second, "com.dvu.network.background-upload-same");
    EXPECT_EQ(DVUNetworkURLSession::sessionFromFetcherMapForSessionID("com.dvu.network.background-upload-same"),
              second);
    EXPECT_EQ(logger->lines, std::vector<std::string>{"6 901019 Discarding session: " + first->sessionID()});
    second.reset();
    // Once the test's only reference is released, the map no longer returns the fetcher.
    EXPECT_FALSE(DVUNetworkURLSession::sessionFromFetcherMapForSessionID("com.dvu.network.background-upload-same"));

    // An ID of ours with no fetcher gets a new one; any other ID gets none.
    auto rebuilt = DVUNetworkURLSession::fetcherWithSessionIdentifier("com.dvu.network.background-upload-x");
    ASSERT_TRUE(rebuilt);
    EXPECT_EQ(rebuilt->sessionID(), "com.dvu.network.background-upload-x");
    EXPECT_FALSE(DVUNetworkURLSession::fetcherWithSessionIdentifier("com.other.session"));
}

TEST_F(NetworkClientTest, BackgroundEventsCompleteTheSystemsHandlerOnce) {
    // An app delegate that hands background events to the network client, as the analytics client does.
    plat::rt::Class* cls = plat::rt::registerClass("AppDelegate", plat::rt::rootClass(), {"UIApplicationDelegate"});
    plat::rt::addMethod(cls, "application:handleEventsForBackgroundURLSession:completionHandler:",
                        [](plat::rt::Object&, plat::rt::ObjectPtr, std::string id, std::function<void()> done) {
                            DVUNetwork::handleEventsForBackgroundURLSessionID(id, done);
                        });
    plat::sim::App::launch("AppDelegate");

    server.route("POST", "/bg", Reply::text(200, "ok").after(std::chrono::milliseconds(300)));
    auto out = post("/bg", "events", true);
    ASSERT_TRUE(lastID);
    int systemDone = 0;
    // The simulated system delivers events for this upload's session, and the handler must end up
    // called exactly once, checked after the queues are idle.
    plat::sim::App::backgroundURLSessionEvents(*lastID, [&] { ++systemDone; });
    ASSERT_TRUE(waitFor([&] { return out->called && systemDone > 0; }));
    plat::Virtual::runUntilIdle();
    EXPECT_EQ(systemDone, 1);

    // Another library's session is none of ours: its handler is left to its owner.
    int otherDone = 0;
    // An ID without the client's prefix is ignored, so its handler is never called.
    DVUNetwork::handleEventsForBackgroundURLSessionID("com.other.session", [&] { ++otherDone; });
    plat::Virtual::runUntilIdle();
    EXPECT_EQ(otherDone, 0);
}

// The upload folder's clean-up on the virtual clock, which most tests move by hours: a file written after an
// advance past the expiry is fresh, and is judged by its age all the same.
TEST(NetworkTempFilesTest, AFileWrittenAfterAnAdvanceOfTheClockIsFresh) {
    plat::test::TempAppHome home;
    auto fetcher = DVUNetworkURLSession::initWithNetworkLoggerDelegate({});
    // The folder must exist before the file is written into it.
    ASSERT_TRUE(fetcher->ensureTemporaryDirectoryExists());
    // The clock moves two hours before the file is written, so the file's age starts from the
    // advanced time.
    plat::Virtual::advanceBy(2 * 3600);
    const std::string file = fetcher->temporaryFilePathWithSessionID("fresh");
    ASSERT_TRUE(plat::writeData(file, plat::Data{1}));
    // With an expiry of one hour the fresh file stays; with -1 any age is past the expiry, so the
    // next call removes it.
    fetcher->maybeRemoveTempFilesAtURL(fetcher->networkDirectoryURL(), 3600);
    EXPECT_TRUE(plat::FileManager::defaultManager().fileExists(file));
    fetcher->maybeRemoveTempFilesAtURL(fetcher->networkDirectoryURL(), -1);
    EXPECT_FALSE(plat::FileManager::defaultManager().fileExists(file));
}

} // namespace
