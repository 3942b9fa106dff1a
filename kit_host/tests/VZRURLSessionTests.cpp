// The URL-session shim: with the platform's classes present it hands out the platform's session and
// configurations; on a device without them it hands out the connection-based session, whose tasks report
// in order, open one connection each, merge configuration headers, and hand over download files that
// exist exactly while the caller may read them.

#include "kit_host/VZRURLSession.hpp"
#include "kit_host/tests/ShimTestSupport.hpp"

#include "platform/foundation/Faults.hpp"
#include "platform/foundation/FileManager.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

namespace {

using plat::Virtual;
using shim_test::RecordingSessionDelegate;

// Builds a request from the parse result of a literal URL. Every caller passes a well-formed https
// address, so a parse failure is not handled here.
plat::URLRequest getRequest(const std::string& url) {
    return plat::URLRequest(plat::URL::parse(url));
}

// Reads the whole file into a string. A path that cannot be opened yields an empty string, so a
// download whose file was already gone would show up as an empty body.
std::string fileText(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(VZRURLSession, WithThePlatformClassesTheShimHandsOutThePlatformObjects) {
    plat::test::TempAppHome home;
    shim_test::bootDevice(home);
    ASSERT_TRUE(VZRURLSession::NSURLSessionShouldBeUsed());
    auto configuration = VZRURLSessionConfiguration::defaultSessionConfiguration();
    ASSERT_TRUE(configuration->platformConfiguration());
    auto background = VZRURLSessionConfiguration::backgroundSessionConfiguration("com.example.bg");
    ASSERT_TRUE(background);
    EXPECT_EQ(background->platformConfiguration()->identifier(), "com.example.bg");
    auto session = VZRURLSession::sessionWithConfiguration(configuration, std::make_shared<RecordingSessionDelegate>());
    ASSERT_TRUE(session);
    EXPECT_TRUE(session->platformSession());
    // The session handed out here is not the connection-based class. It only wraps the platform
    // session, which the check above confirms is present.
    EXPECT_FALSE(std::dynamic_pointer_cast<VZRURLSession>(session));
    session->invalidateAndCancel();
}

// An owner that invalidates a platform session and lets go of it (the event kit's uploader when the power mode
// changes) still hears how its running tasks ended; then the wrapper goes with the platform session.
TEST(VZRURLSession, APlatformSessionLetGoOfAfterItsInvalidationStillReportsItsRunningTasks) {
    plat::test::TempAppHome home;
    shim_test::bootDevice(home);
    auto& net = plat::sim::Network::useScripted();
    net.route("GET", "https://api.example.test/slow", plat::ScriptedReply::text(200, "late").after(3));
    auto delegate = std::make_shared<RecordingSessionDelegate>();
    auto session = VZRURLSession::sessionWithConfiguration(VZRURLSessionConfiguration::defaultSessionConfiguration(),
                                                           delegate);
    ASSERT_TRUE(session && session->platformSession());
    auto task = session->dataTask(getRequest("https://api.example.test/slow"));
    task->setTaskDescription("t1");
    task->resume();
    // Drops the test's only reference to the task, so the reports below cannot depend on the
    // caller still holding it.
    task.reset();
    // Waits until the scripted network has seen the request, so the task is really running when
    // the session is invalidated.
    ASSERT_TRUE(Virtual::runUntil([&] { return net.requests().size() == 1; }, 10));
    session->finishTasksAndInvalidate();
    // A weak pointer lets the test watch the wrapper's lifetime without keeping it alive.
    std::weak_ptr<VZRSession> weakSession = session;
    session.reset();
    // Moves the virtual clock past the reply's delay of 3, so the slow reply is delivered after
    // the owner has let go.
    Virtual::advanceBy(5);
    ASSERT_TRUE(Virtual::runUntil([&] { return delegate->events().size() >= 3; }, 10));
    Virtual::runUntilIdle();
    EXPECT_EQ(delegate->events(), (std::vector<std::string>{"response t1 200", "data t1 late", "complete t1"}));
    // Once the platform session has finished its last task, nothing keeps the wrapper alive any
    // more.
    EXPECT_TRUE(weakSession.expired());
}

class ConnectionSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Boots with NSURLSession named in the list. The assertion below confirms that the shim
        // then chooses the connection-based session for every test in this fixture.
        shim_test::bootDevice(home, {"NSURLSession"});
        ASSERT_FALSE(VZRURLSession::NSURLSessionShouldBeUsed());
    }
    // Every session built here reports to the fixture's one recording delegate, so tests read its
    // events directly.
    VZRSessionPtr makeSession(plat::Dictionary headers = {}) {
        auto configuration = VZRURLSessionConfiguration::defaultSessionConfiguration();
        configuration->setHTTPAdditionalHeaders(std::move(headers));
        return VZRURLSession::sessionWithConfiguration(configuration, delegate);
    }
    // Runs virtual time for at most 10 units and returns false on timeout. The ASSERT around it
    // then fails instead of hanging.
    static bool waitFor(const std::function<bool()>& done) { return Virtual::runUntil(done, 10); }

    // Members are initialised in declaration order, so the temporary home exists before the
    // scripted network and the delegate are made.
    plat::test::TempAppHome home;
    plat::ScriptedTransport& net = plat::sim::Network::useScripted();
    std::shared_ptr<RecordingSessionDelegate> delegate = std::make_shared<RecordingSessionDelegate>();
};

TEST_F(ConnectionSessionTest, FactoriesWithoutThePlatformClasses) {
    EXPECT_FALSE(VZRURLSessionConfiguration::backgroundSessionConfigurationWithIdentifier("id"));
    auto configuration = VZRURLSessionConfiguration::defaultSessionConfiguration();
    EXPECT_FALSE(configuration->platformConfiguration());
    // A null configuration yields no session rather than one with defaults.
    EXPECT_FALSE(VZRURLSession::sessionWithConfiguration(nullptr, delegate));

    auto session = VZRURLSession::sessionWithConfiguration(configuration, delegate);
    ASSERT_TRUE(session);
    EXPECT_FALSE(session->platformSession());
    ASSERT_TRUE(session->delegateQueue());
    // The queue's name carries the session's address in hex, for example "VZRURLSession 0x7f3a10".
    // The name is streamed on failure so the mismatch can be seen.
    EXPECT_TRUE(std::regex_match(session->delegateQueue()->name(), std::regex("VZRURLSession 0x[0-9a-f]+")))
        << session->delegateQueue()->name();
    // A serial queue runs one operation at a time, which is what keeps delegate reports in the
    // order they were sent.
    EXPECT_EQ(session->delegateQueue()->maxConcurrentOperationCount(), 1);

    auto withoutDelegate = VZRURLSession::sessionWithConfiguration(configuration);
    // Without a delegate there is nothing to report to, so no queue is made.
    EXPECT_FALSE(withoutDelegate->delegateQueue());

    configuration->setHTTPAdditionalHeaders(plat::Dictionary{{"X-A", plat::Value("1")}});
    configuration->timeoutIntervalForRequest = 5;
    auto copy = configuration->copy();
    EXPECT_EQ(copy->HTTPAdditionalHeaders().find("X-A")->stringValue(), "1");
    // The timeout was set to 5 on the original, yet the copy reads 0: only the additional headers
    // are carried over.
    EXPECT_EQ(copy->timeoutIntervalForRequest, 0) << "a copy carries only the headers";
}

TEST_F(ConnectionSessionTest, DelegateHearsResponseDataThenCompletionInOrder) {
    net.route("GET", "https://api.example.test/a", plat::ScriptedReply::text(200, "hello"));
    auto session = makeSession();
    auto task = session->dataTask(getRequest("https://api.example.test/a"));
    task->setTaskDescription("t1");
    task->resume();
    // Waiting for three events and then draining all pending work makes the exact comparison below
    // catch any fourth, late report.
    ASSERT_TRUE(waitFor([&] { return delegate->events().size() >= 3; }));
    Virtual::runUntilIdle();
    EXPECT_EQ(delegate->events(), (std::vector<std::string>{"response t1 200", "data t1 hello", "complete t1"}));
    EXPECT_EQ(task->response()->statusCode(), 200);
    // The static cast is valid only because the fixture asserted the connection-based session. A
    // count of 0 shows the session dropped the task once it completed.
    EXPECT_EQ(std::static_pointer_cast<VZRURLSession>(session)->liveTaskCount(), 0u);
}

TEST_F(ConnectionSessionTest, ACompletionHandlerTakesTheResultsAndResumingTwiceOpensOneConnection) {
    net.route("GET", "https://api.example.test/empty", plat::ScriptedReply::text(204, ""));
    auto session = makeSession();
    int calls = 0;
    // Starts non-empty, so the check below proves the handler wrote an empty optional and did not
    // just leave the value untouched.
    std::optional<plat::Data> got = plat::Data{'x'};
    auto task = session->dataTask(getRequest("https://api.example.test/empty"),
                                  [&](std::optional<plat::Data> data, std::shared_ptr<const plat::HTTPURLResponse> response,
                                      std::optional<plat::Error> error) {
                                      ++calls;
                                      got = data;
                                      EXPECT_EQ(response->statusCode(), 204);
                                      EXPECT_FALSE(error);
                                  });
    task->resume();
    task->resume();
    ASSERT_TRUE(waitFor([&] { return calls > 0; }));
    task->resume();
    Virtual::runUntilIdle();
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(got) << "no body gives no data";
    EXPECT_EQ(net.requests().size(), 1u);
    // A task with a completion handler reports to that handler only, never to the session
    // delegate.
    EXPECT_TRUE(delegate->events().empty());
}

TEST_F(ConnectionSessionTest, ConfigurationHeadersAreAddedBesideTheRequestsOwn) {
    net.route("GET", "https://api.example.test/h", plat::ScriptedReply::text(200, "ok"));
    auto session = makeSession(plat::Dictionary{{"X-Tag", plat::Value("from-session")}, {"X-Only", plat::Value("s")}});
    auto request = getRequest("https://api.example.test/h");
    // The request sets its own X-Tag, and the configuration also supplies one. The session must
    // send both values, not let one replace the other.
    request.setValue("from-request", "X-Tag");
    bool done = false;
    session->dataTask(request, [&](auto, auto, auto) { done = true; })->resume();
    ASSERT_TRUE(waitFor([&] { return done; }));
    ASSERT_EQ(net.requests().size(), 1u);
    std::vector<std::string> tags;
    std::string only;
    const auto requests = net.requests();
    // The transport may carry the name twice or once with merged values. Both shapes are collected
    // here, and only the first two entries are joined.
    for (const auto& [name, value] : requests[0].headers) {
        if (name == "X-Tag")
            tags.push_back(value);
        if (name == "X-Only")
            only = value;
    }
    ASSERT_FALSE(tags.empty());
    // Two entries give, for example, "from-request,from-session". A single entry must already hold
    // both values for the checks below to pass.
    const std::string joined = tags.size() == 1 ? tags[0] : tags[0] + "," + tags[1];
    EXPECT_NE(joined.find("from-request"), std::string::npos) << joined;
    EXPECT_NE(joined.find("from-session"), std::string::npos) << joined;
    // A header present only in the configuration passes through unchanged.
    EXPECT_EQ(only, "s");
}

TEST_F(ConnectionSessionTest, GetTasksAnswersThreeEmptyListsOnTheDelegateQueue) {
    auto session = makeSession();
    // The task is created but never resumed, yet the answer below is still three empty lists.
    session->dataTask(getRequest("https://api.example.test/never"));
    bool answered = false;
    session->getTasks([&](VZRSession::TaskList d, VZRSession::TaskList u, VZRSession::TaskList l) {
        answered = true;
        // The callback must run on the session's delegate queue, not on the thread that asked.
        EXPECT_EQ(plat::OperationQueue::current(), session->delegateQueue());
        EXPECT_TRUE(d.empty() && u.empty() && l.empty());
    });
    ASSERT_TRUE(waitFor([&] { return answered; }));
}

TEST_F(ConnectionSessionTest, InvalidateAndCancelStopsRunningTasksWithoutReports) {
    // The reply is held back for 30 virtual units, so both tasks are still waiting on it when the
    // session is cancelled.
    net.route("GET", "https://api.example.test/slow", plat::ScriptedReply::text(200, "late").after(30));
    auto session = makeSession();
    int handlerCalls = 0;
    auto a = session->dataTask(getRequest("https://api.example.test/slow"), [&](auto, auto, auto) { ++handlerCalls; });
    auto b = session->dataTask(getRequest("https://api.example.test/slow"));
    b->setTaskDescription("b");
    a->resume();
    b->resume();
    ASSERT_TRUE(waitFor([&] { return net.requests().size() == 2; }));
    session->invalidateAndCancel();
    // Advances well past the reply's delay of 30, so a reply that slipped through cancellation
    // would have arrived by now.
    Virtual::advanceBy(120);
    Virtual::runUntilIdle();
    EXPECT_EQ(handlerCalls, 0);
    EXPECT_TRUE(delegate->events().empty());
    // Cancelling also lets go of the delegate.
    EXPECT_FALSE(session->delegate());
}

TEST_F(ConnectionSessionTest, FinishTasksAndInvalidateLetsRunningTasksEndWithoutTheDelegate) {
    net.route("GET", "https://api.example.test/slow", plat::ScriptedReply::text(200, "late").after(3));
    auto session = makeSession();
    int handlerCalls = 0;
    auto a = session->dataTask(getRequest("https://api.example.test/slow"), [&](auto, auto, auto) { ++handlerCalls; });
    auto b = session->dataTask(getRequest("https://api.example.test/slow"));
    a->resume();
    b->resume();
    ASSERT_TRUE(waitFor([&] { return net.requests().size() == 2; }));
    session->finishTasksAndInvalidate();
    // The delegate is dropped at once, before the running tasks end.
    EXPECT_FALSE(session->delegate());
    Virtual::advanceBy(5);
    // Task a's completion handler still runs after invalidation, even though the delegate no
    // longer hears anything.
    ASSERT_TRUE(waitFor([&] { return handlerCalls == 1; }));
    Virtual::runUntilIdle();
    EXPECT_TRUE(delegate->events().empty());
    // Task b reported to no one, yet its response is still recorded on the task.
    EXPECT_EQ(b->response()->statusCode(), 200);
}

TEST_F(ConnectionSessionTest, DownloadFileLivesUntilTheHandlerReturns) {
    net.route("GET", "https://api.example.test/file", plat::ScriptedReply::text(200, "file body"));
    auto session = makeSession();
    std::string path, body;
    auto task = session->downloadTask(getRequest("https://api.example.test/file"),
                                      [&](std::optional<plat::URL> location, auto, std::optional<plat::Error> error) {
                                          ASSERT_TRUE(location);
                                          EXPECT_FALSE(error);
                                          // The file is read inside the handler, the only time it
                                          // exists.
                                          path = location->path();
                                          body = fileText(path);
                                      });
    task->resume();
    ASSERT_TRUE(waitFor([&] { return !path.empty(); }));
    Virtual::runUntilIdle();
    EXPECT_EQ(body, "file body");
    // rfind with a start position of 0 matches only at the front, so this checks that the path
    // begins with the temporary directory.
    EXPECT_EQ(path.rfind(plat::FileManager::defaultManager().temporaryDirectory(), 0), 0u) << path;
    // After the handler returns, the file is removed.
    EXPECT_FALSE(plat::FileManager::defaultManager().fileExists(path));
    EXPECT_TRUE(delegate->events().empty());
}

TEST_F(ConnectionSessionTest, DownloadThroughTheDelegateReportsTheFileThenCompletion) {
    net.route("GET", "https://api.example.test/file", plat::ScriptedReply::text(200, "via delegate"));
    auto session = makeSession();
    // The cast reaches targetURL. This overload takes a URL rather than a request and has no
    // handler, so reports go to the delegate.
    auto task = std::dynamic_pointer_cast<VZRURLSessionDownloadTask>(session->downloadTask(plat::URL::parse("https://api.example.test/file").value()));
    ASSERT_TRUE(task);
    task->setTaskDescription("d");
    task->resume();
    ASSERT_TRUE(waitFor([&] { return delegate->events().size() >= 3; }));
    Virtual::runUntilIdle();
    EXPECT_EQ(delegate->events(), (std::vector<std::string>{"response d 200", "downloaded d via delegate", "complete d"}));
    // The target file is gone once the delegate has been told of completion.
    EXPECT_FALSE(plat::FileManager::defaultManager().fileExists(task->targetURL().path()));
}

TEST_F(ConnectionSessionTest, AStreamThatRefusesBytesEndsTheDownloadWithTheStreamErrorAndNoFile) {
    plat::ScriptedReply reply = plat::ScriptedReply::text(200, "");
    // The body arrives in three chunks of ten bytes each, with an octet-stream content type.
    reply.chunks = {"0123456789", "abcdefghij", "KLMNOPQRST"};
    reply.headers = {{"Content-Type", "application/octet-stream"}};
    net.route("GET", "https://api.example.test/big", reply);
    // Makes stream writes under /tmp/ fail with ENOSPC, so writing the download file breaks off
    // before the body is complete.
    plat::sim::Faults::failStreamWriteAfter("/tmp/", 15, ENOSPC);
    auto session = makeSession();
    std::optional<plat::Error> got;
    std::optional<plat::URL> location;
    int calls = 0;
    auto task = std::dynamic_pointer_cast<VZRURLSessionDownloadTask>(session->downloadTask(
        getRequest("https://api.example.test/big"), [&](std::optional<plat::URL> l, auto, std::optional<plat::Error> e) {
            ++calls;
            got = e;
            location = l;
        }));
    task->resume();
    ASSERT_TRUE(waitFor([&] { return calls > 0; }));
    // Extra virtual time gives a second handler call the chance to appear before the check that it
    // was called only once.
    Virtual::advanceBy(5);
    Virtual::runUntilIdle();
    EXPECT_EQ(calls, 1);
    ASSERT_TRUE(got);
    // The error is checked by domain and code, and its display text is streamed on failure.
    EXPECT_TRUE(got->is("VZRURLSessionDownloadTaskError", -1)) << got->displayText();
    EXPECT_FALSE(location) << "no file to read after a failed write";
    // A write that broke off leaves no partial file at the target.
    EXPECT_FALSE(plat::FileManager::defaultManager().fileExists(task->targetURL().path()));
}

} // namespace
