/*
 * Tests drive SessionManager and its SessionDelegate end to end against a scripted simulated
 * network and a virtual clock. Each request is built by the manager and registered with the
 * session delegate while its task runs. On failure it goes to the adapter and retrier, and it is
 * removed once its last attempt completes. Time moves only when a test calls Virtual::runUntilIdle
 * or Virtual::advanceBy, so delayed retries and slow replies are stepped through one at a time.
 * The fixture installs fresh routes and an empty request log before each test, so requestCount and
 * script->requests() show whether anything reached the wire. The final tests call the delegate's
 * callbacks directly to check lookup by task, selector answers and which override wins.
 */
#include "http_client/SessionManager.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "http_client/ZVError.hpp"
#include "platform/dispatch/Backend.hpp"
#include "platform/foundation/Locale.hpp"
#include "platform/foundation/NotificationCenter.hpp"
#include "platform/foundation/ProcessInfo.hpp"
#include "platform/foundation/Stream.hpp"
#include "platform/net/ScriptedTransport.hpp"
#include "platform/net/SimNetwork.hpp"
#include "testing/FixtureBundle.hpp"

#include <filesystem>
#include <unistd.h>

namespace Zavorida {
namespace {

using plat::Virtual;

// Retries every failure once per request, after `delay`.
struct RetryOnce : RequestRetrier {
    explicit RetryOnce(double delay) : delay(delay) {}
    // Each call answers synchronously through completion, so the manager can schedule the retry
    // from inside the failure path.
    void shouldRetry(SessionManager&, const std::shared_ptr<Request>& request, const AnyError& error,
                     Completion completion) override {
        // Every offered error is kept, so a test can count how often the retrier was consulted and
        // check which error it saw.
        errors.push_back(error);
        // retryCount() is zero on the first failure only, so exactly one retry per request is
        // granted. delay is the wait before that retry, as the timeline test shows: with 1 second
        // the second attempt starts at made + 1.
        completion(request->retryCount() == 0, delay);
    }
    double delay;
    std::vector<AnyError> errors;
};

class SessionManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The scripted transport is kept so tests can add their own routes and read the log of
        // requests that actually went out.
        script = &plat::sim::Network::useScripted();
        // Clears the log left by earlier tests, so script->requests() counts only this test's
        // exchanges.
        script->clearRequests();
        // The body {"player-id":"p1"} is 18 bytes long, which is the length the completion
        // notification is checked against.
        script->route("GET", "https://api.example.test/json",
                      plat::ScriptedReply::text(200, "{\"player-id\":\"p1\"}", "application/json"));
        script->route("GET", "https://api.example.test/flaky", [this](const plat::ScriptedRequest&) {
            // The first call fails with a lost connection and every later call answers 200
            // "second". flakyCalls lets a test confirm that both attempts reached the wire.
            return ++flakyCalls == 1 ? plat::ScriptedReply::error(plat::WireFailure::connectionLost)
                                     : plat::ScriptedReply::text(200, "second");
        });
        // A fresh manager per test, so its delegate's registrations and the retrier or adapter set
        // on it do not carry over from another test.
        manager = SessionManager::make(plat::URLSessionConfiguration::ephemeral());
    }

    plat::ScriptedTransport* script = nullptr;
    std::shared_ptr<SessionManager> manager;
    int flakyCalls = 0;
};

TEST_F(SessionManagerTest, DataRequestRunsEndToEndAndLeavesTheDelegate) {
    std::vector<plat::Notification> completions;
    // The observer is added before the request is made so its completion post is caught. The
    // nullptr object accepts posts from any sender, and the test checks afterwards that the sender
    // is the manager's delegate.
    const auto token = plat::NotificationCenter::defaultCenter().addObserver(
        std::string(Notification::Name::Task::didComplete), nullptr, nullptr,
        [&](const plat::Notification& n) { completions.push_back(n); });

    std::optional<DataResponse<plat::Value>> record;
    auto request =
        manager->makeDataRequestToURL("https://api.example.test/json", HTTPMethod::get, plat::Dictionary{},
                                      URLEncoding(), HeaderDictionary{{"X-A", "1"}});
    // The request is registered with the session delegate as soon as it is made, before any
    // handler is added or the clock runs.
    EXPECT_EQ(manager->delegate()->requestCount(), 1u);
    request->addJSONResponseHandler(nullptr, 4, [&](const DataResponse<plat::Value>& r) { record = r; });
    // Nothing happens until the virtual clock is driven. This run sends the request, receives the
    // scripted reply and then runs the JSON handler.
    Virtual::runUntilIdle();
    // The observer captures completions by reference, so it is removed before the vector leaves
    // scope.
    plat::NotificationCenter::defaultCenter().removeObserver(token);

    ASSERT_TRUE(record);
    EXPECT_EQ((*record->result().value())["player-id"].stringValue(), "p1");
    EXPECT_EQ(record->response()->statusCode(), 200);
    EXPECT_LE(record->timeline().requestStartTime(), record->timeline().requestCompletedTime());
    // The session's metrics of the task come with the record: one exchange, the request sent and its answer.
    const auto metrics = record->metrics();
    ASSERT_NE(metrics, nullptr);
    ASSERT_EQ(metrics->transactionMetrics.size(), 1u);
    const auto& exchange = metrics->transactionMetrics.front();
    ASSERT_TRUE(exchange.request && exchange.request->url());
    EXPECT_EQ(exchange.request->url()->host(), "api.example.test");
    EXPECT_EQ(exchange.request->url()->path(), "/json");
    EXPECT_EQ(exchange.request->value("X-A"), "1");
    ASSERT_NE(exchange.response, nullptr);
    EXPECT_EQ(exchange.response->statusCode(), 200);
    EXPECT_EQ(metrics->redirectCount, 0);
    // By the time the handler has run, the finished request has left the delegate's registry.
    EXPECT_EQ(manager->delegate()->requestCount(), 0u);
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions[0].object, manager->delegate().get());
    // The posted user info carries the raw response data: the 18 bytes of the routed JSON body.
    EXPECT_EQ(completions[0].userInfo.find(Notification::Key::responseData)->asData().size(), 18u);
    ASSERT_EQ(script->requests().size(), 1u);
}

TEST_F(SessionManagerTest, FailedRequestsCarryTheirErrorAndAreNeverRegistered) {
    std::optional<DefaultDataResponse> record;
    // The string does not parse as a URL, so the build fails before any task exists and the
    // failure is delivered through the handler.
    auto request = manager->makeDataRequestToURL("not a url");
    request->addResponseHandler(nullptr, [&](const DefaultDataResponse& r) { record = r; });
    Virtual::runUntilIdle();
    ASSERT_TRUE(record);
    EXPECT_TRUE(record->error()->as<ZVError>()->isInvalidURL());
    // With no original task there is nothing to rebuild an attempt from, which is why retryRequest
    // refuses below.
    EXPECT_FALSE(request->originalTask());
    EXPECT_FALSE(manager->retryRequest(request));
    EXPECT_EQ(manager->delegate()->requestCount(), 0u);
    // The empty log confirms the failed build never reached the transport.
    EXPECT_TRUE(script->requests().empty());
}

TEST_F(SessionManagerTest, ARetriedTaskIsRegisteredOnceAndLeavesWhenItFinishes) {
    auto retrier = std::make_shared<RetryOnce>(0);
    manager->setRetrier(retrier);
    int resumes = 0;
    auto request = manager->makeDataRequestToURL("https://api.example.test/flaky");
    // The observer is bound to this request object, so it counts only did-resume posts sent for
    // it.
    const auto token = plat::NotificationCenter::defaultCenter().addObserver(
        std::string(Notification::Name::Task::didResume), request.get(), nullptr,
        [&](const plat::Notification&) { ++resumes; });
    std::optional<DataResponse<std::string>> record;
    request->addStringResponseHandler(nullptr, std::nullopt,
                                      [&](const DataResponse<std::string>& r) { record = r; });
    // The first run fails the first attempt and offers the error to the retrier. The retry waits
    // out its zero delay on the virtual clock, so the clock is advanced and run again before the
    // second attempt gets "second".
    Virtual::runUntilIdle();
    Virtual::advanceBy(0.1);
    Virtual::runUntilIdle();
    plat::NotificationCenter::defaultCenter().removeObserver(token);

    ASSERT_TRUE(record);
    EXPECT_EQ(*record->result().value(), "second");
    EXPECT_EQ(request->retryCount(), 1u);
    EXPECT_EQ(retrier->errors.size(), 1u);
    // The count stays zero even though a second task was resumed for the retry.
    EXPECT_EQ(resumes, 0) << "a retried attempt posts no did-resume";
    EXPECT_EQ(flakyCalls, 2);
    // The retried request leaves the registry only once the attempt that succeeded completes.
    EXPECT_EQ(manager->delegate()->requestCount(), 0u);
}

TEST_F(SessionManagerTest, ARequestEndsWhenItsLastAttemptCompletesNotWhenAHandlerRuns) {
    // This route reuses flakyCalls: the first call fails, and the second answers "late" only 2
    // seconds after it was sent.
    script->route("GET", "https://api.example.test/slow", [this](const plat::ScriptedRequest&) {
        return ++flakyCalls == 1 ? plat::ScriptedReply::error(plat::WireFailure::connectionLost)
                                 : plat::ScriptedReply::text(200, "late").after(2);
    });
    manager->setRetrier(std::make_shared<RetryOnce>(1));
    // Trace with made as the start: the first attempt fails at once, the retry starts at made + 1
    // after its 1 second delay, and the delayed reply completes it at made + 3.
    const double made = absoluteTimeNow();
    auto request = manager->makeDataRequestToURL("https://api.example.test/slow");
    std::optional<DefaultDataResponse> first;
    request->addResponseHandler(nullptr, [&](const DefaultDataResponse& r) { first = r; });
    Virtual::runUntilIdle();
    Virtual::advanceBy(1);
    Virtual::runUntilIdle();
    // At made + 1 the retried attempt is still waiting for its reply, so the handler must not have
    // run yet.
    EXPECT_FALSE(first);
    Virtual::advanceBy(2);
    Virtual::runUntilIdle();
    ASSERT_TRUE(first);
    EXPECT_EQ(request->retryCount(), 1u);
    // The timeline's start is that of the last attempt, made + 1, not the time the request was
    // first made.
    EXPECT_NEAR(first->timeline().requestStartTime(), made + 1, 1e-6) << "the retry starts the timeline anew";
    EXPECT_NEAR(first->timeline().requestCompletedTime(), made + 3, 1e-6);

    // A handler added long after completion reads the same end, not the time it runs at.
    Virtual::advanceBy(5);
    std::optional<DataResponse<std::string>> later;
    request->addStringResponseHandler(nullptr, std::nullopt,
                                      [&](const DataResponse<std::string>& r) { later = r; });
    Virtual::runUntilIdle();
    ASSERT_TRUE(later);
    EXPECT_EQ(*later->result().value(), "late");
    EXPECT_NEAR(later->timeline().requestCompletedTime(), made + 3, 1e-6);
    // Serialization happens when the late handler runs at made + 8, while the completion time
    // stays at the attempt's end, made + 3.
    EXPECT_NEAR(later->timeline().serializationCompletedTime(), made + 8, 1e-6);
}

TEST_F(SessionManagerTest, AnAdapterFailureGoesToTheRetrierAndTheAdapterRunsAgain) {
    struct FailsOnce : RequestAdapter {
        // Adaptation throws on the first call only and passes the request through unchanged
        // afterwards.
        plat::URLRequest adapt(plat::URLRequest request) override {
            if (++calls == 1) {
                throw plat::Error("adapter", 1);
            }
            return request;
        }
        int calls = 0;
    };
    auto adapter = std::make_shared<FailsOnce>();
    auto retrier = std::make_shared<RetryOnce>(0.5);
    manager->setAdapter(adapter);
    manager->setRetrier(retrier);
    std::optional<DataResponse<plat::Value>> record;
    auto request = manager->makeDataRequestToURL("https://api.example.test/json");
    // The handler is added before the first run; it must not fire until an attempt actually
    // completes.
    request->addJSONResponseHandler(nullptr, 0, [&](const DataResponse<plat::Value>& r) { record = r; });
    Virtual::runUntilIdle();
    // The adapter threw before a task could be created, so the request has no task yet.
    EXPECT_FALSE(request->task());
    // An adapter failure that the retrier accepts is not delivered to handlers while the retry is
    // pending.
    EXPECT_FALSE(record);
    ASSERT_EQ(retrier->errors.size(), 1u);
    EXPECT_EQ(retrier->errors[0].platformError()->domain, "adapter")
        << "the retrier sees the adapter's own error";
    // The retrier's 0.5 second delay must pass on the virtual clock before the adapter is asked
    // again.
    Virtual::advanceBy(0.5);
    Virtual::runUntilIdle();
    // Two adapter calls: the one that threw and the one that produced the successful attempt.
    EXPECT_EQ(adapter->calls, 2);
    EXPECT_EQ(request->retryCount(), 1u);
    ASSERT_TRUE(record);
    EXPECT_TRUE(record->result().isSuccess());
}

TEST_F(SessionManagerTest, StreamedUploadsSendTheStreamOnceAndFailWhenTheBodyIsNeededAgain) {
    script->route("POST", "https://api.example.test/upload", plat::ScriptedReply::text(200, "stored"));
    script->route("POST", "https://api.example.test/moved",
                  plat::ScriptedReply::redirect(307, "https://api.example.test/upload"));
    // Builds a POST request for the given URL. The parse result is dereferenced unchecked, so it
    // is only used with valid URLs.
    auto post = [](std::string url) {
        plat::URLRequest request(*plat::URL::parse(url));
        request.setHTTPMethod("POST");
        return request;
    };
    std::optional<DataResponse<std::string>> sent;
    manager
        ->makeStreamUploadRequest(plat::InputStream::withData({'a', 'b', 'c'}),
                                  post("https://api.example.test/upload"))
        ->addStringResponseHandler(nullptr, std::nullopt,
                                   [&](const DataResponse<std::string>& r) { sent = r; });
    Virtual::runUntilIdle();
    ASSERT_TRUE(sent);
    EXPECT_EQ(*sent->result().value(), "stored");
    // The stream is read once and its three bytes arrive as the body of the single logged request.
    ASSERT_EQ(script->requests().size(), 1u);
    EXPECT_EQ(script->requests()[0].body, (plat::Data{'a', 'b', 'c'}));

    // A 307 must send the body again; the stream was used up, so the upload fails rather than send less.
    std::optional<DataResponse<std::string>> resent;
    const auto stream = plat::InputStream::withData({'x'});
    // /moved answers with a 307 redirect to /upload, which would need the whole body sent a second
    // time.
    const auto moved = manager->makeStreamUploadRequest(stream, post("https://api.example.test/moved"));
    moved->addStringResponseHandler(nullptr, std::nullopt,
                                    [&](const DataResponse<std::string>& r) { resent = r; });
    // The body-stream provider comes from the request's own task delegate and is called here
    // directly with the manager's session.
    const auto provide = moved->delegate()->taskNeedNewBodyStream();
    ASSERT_TRUE(provide);
    EXPECT_EQ(provide(*manager->session(), moved->task()), stream);
    // Each call hands back the original stream object rather than a fresh copy of its data, so a
    // body already read cannot be replayed.
    EXPECT_EQ(provide(*manager->session(), moved->task()), stream)
        << "the same stream every time it is asked";
    Virtual::runUntilIdle();
    ASSERT_TRUE(resent);
    ASSERT_TRUE(resent->result().isFailure());
    // The redirect's demand for the body fails with this platform error code instead of sending a
    // shorter body.
    EXPECT_EQ(resent->result().error()->platformError()->code, -1021);
    // The log still holds the earlier upload, so a total of two means only the POST to /moved went
    // out; the redirect target was never requested.
    EXPECT_EQ(script->requests().size(), 2u);
    // Both uploads, the successful and the failed one, have left the registry.
    EXPECT_EQ(manager->delegate()->requestCount(), 0u);
}

TEST_F(SessionManagerTest, DownloadsGoToTheirDestinationAndBuildFailuresCompleteAtOnce) {
    script->route("GET", "https://api.example.test/file", plat::ScriptedReply::text(200, "payload"));
    // The process id in the folder name keeps concurrently running test processes from writing to
    // the same place.
    const auto folder =
        std::filesystem::temp_directory_path() / ("zavorida-mgr-dl-" + std::to_string(::getpid()));
    const auto target = plat::URL::file((folder / "out/file.txt").string());
    DownloadDestination destination = [&](const auto&, const auto&) {
        // The target's out/ directory does not exist yet, so the destination asks for intermediate
        // directories to be created.
        return DownloadDestinationResult{target, DownloadOptions::createIntermediateDirectories()};
    };
    std::optional<DownloadResponse<std::string>> record;
    manager
        ->makeDownloadRequest(plat::URLRequest(*plat::URL::parse("https://api.example.test/file")),
                              destination)
        ->addStringResponseHandler(nullptr, std::nullopt,
                                   [&](const DownloadResponse<std::string>& r) { record = r; });
    Virtual::runUntilIdle();
    ASSERT_TRUE(record);
    EXPECT_EQ(*record->result().value(), "payload");
    // The response reports the URL chosen by the destination closure, where the payload was
    // written.
    EXPECT_EQ(record->destinationURL(), target);
    std::filesystem::remove_all(folder);

    std::optional<DefaultDownloadResponse> failure;
    auto failed = manager->makeDownloadRequest(
        URLRequestConvertible([]() -> plat::URLRequest { throw plat::Error("build", 3); }), destination);
    failed->addResponseHandler(nullptr, [&](const DefaultDownloadResponse& r) { failure = r; });
    Virtual::runUntilIdle();
    ASSERT_TRUE(failure);
    // The thrown error is delivered unchanged, with its own domain.
    EXPECT_EQ(failure->error()->platformError()->domain, "build");
    EXPECT_FALSE(failed->task());
    // Neither a task nor a URL request was ever produced for the failed download.
    EXPECT_FALSE(failed->request());
}

TEST_F(SessionManagerTest, TransfersWhoseURLRequestCannotBeBuiltFailAtOnceWithoutAnOrigin) {
    bool destinationAsked = false;
    // Records whether the destination is ever consulted; none of the cases below gets far enough
    // to need it.
    DownloadDestination destination = [&](const auto&, const auto&) {
        destinationAsked = true;
        return DownloadDestinationResult{plat::URL::file("/nonexistent/x"), DownloadOptions{}};
    };
    plat::Dictionary unencodable;
    // A Data value inside the parameters is what makes JSON encoding fail in the second case.
    unencodable.set("blob", plat::Value(plat::Data{1, 2, 3}));
    const auto file = plat::URL::file("/nonexistent/upload.bin");
    struct Case {
        const char* name;
        std::function<std::shared_ptr<Request>()> make;
        // True when the build fails on the URL; false when the parameters cannot be encoded. The
        // two checks below rely on this split.
        bool invalidURL; // else the parameter encoding failed
    };
    const std::vector<Case> cases{
        {"download to an invalid URL",
         [&] {
             return manager->makeDownloadRequestToURL("not a url", HTTPMethod::get, std::nullopt,
                                                      URLEncoding(), std::nullopt, destination);
         },
         true},
        {"download whose parameters cannot be encoded",
         [&] {
             return manager->makeDownloadRequestToURL("https://api.example.test/file", HTTPMethod::post,
                                                      unencodable, JSONEncoding(), std::nullopt, destination);
         },
         false},
        {"download from a request that cannot be built",
         [&] {
             return manager->makeDownloadRequest(
                 URLRequestConvertible([]() -> plat::URLRequest { throw ZVError::invalidURL("built"); }),
                 destination);
         },
         true},
        {"file upload", [&] { return manager->makeFileUploadRequestToURL(file, "not a url"); }, true},
        {"data upload", [&] { return manager->makeDataUploadRequestToURL({'a'}, "not a url"); }, true},
        {"stream upload",
         [&] {
             return manager->makeStreamUploadRequestToURL(plat::InputStream::withData({'a'}), "not a url");
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto request = c.make();
        bool completed = false;
        // The delegate's queue holds its blocks until the request resumes it. This block running
        // under runUntilIdle shows that the failed request resumed the queue without any network
        // event. The second half of the unresolved-service test shows it does not run while
        // starting is left to the caller.
        request->delegate()->queue()->addOperationWithBlock([&] { completed = true; });
        Virtual::runUntilIdle();
        EXPECT_TRUE(completed) << "resumed at once";
        EXPECT_FALSE(request->originalTask()) << "nothing a retry could make a task from";
        EXPECT_FALSE(request->task());
        ASSERT_TRUE(request->delegate()->error());
        const auto* error = request->delegate()->error()->as<ZVError>();
        ASSERT_TRUE(error);
        EXPECT_EQ(error->isInvalidURL(), c.invalidURL);
        EXPECT_EQ(error->isParameterEncodingFailure(), !c.invalidURL);
        // Only download requests have a DownloadTaskDelegate; the other cases skip this check.
        if (const auto download = std::dynamic_pointer_cast<DownloadTaskDelegate>(request->delegate())) {
            EXPECT_TRUE(download->destination()) << "a failed download keeps its destination";
        }
        // With no original task, a retry has nothing to build from and is refused.
        EXPECT_FALSE(manager->retryRequest(request));
    }
    // No file was downloaded, so the destination closure was never called.
    EXPECT_FALSE(destinationAsked);
    EXPECT_EQ(manager->delegate()->requestCount(), 0u);
    EXPECT_TRUE(script->requests().empty());
}

TEST_F(SessionManagerTest, ADownloadResumedFromResumeDataKeepsItSoARetryResumesFromItAgain) {
    // Requests are not started, so neither attempt's task runs against the scripted network while
    // the test inspects it.
    manager->setStartRequestsImmediately(false);
    const plat::Data resumeData{'{', '}'};
    const auto request = manager->makeResumedDownloadRequest(resumeData);
    // The request's origin records what its task was made from; for a resumed download that is the
    // resume data, not a URL request.
    const auto* origin = dynamic_cast<const Downloadable*>(request->originalTask().get());
    ASSERT_TRUE(origin);
    ASSERT_TRUE(std::holds_alternative<plat::Data>(origin->value));
    EXPECT_EQ(std::get<plat::Data>(origin->value), resumeData);
    const auto first = request->task();
    ASSERT_TRUE(first);

    // The retry builds a new download task from the same stored resume data, which is why the
    // origin must keep it.
    ASSERT_TRUE(manager->retryRequest(request));
    EXPECT_NE(request->task(), first);
    EXPECT_TRUE(std::dynamic_pointer_cast<plat::URLSessionDownloadTask>(request->task()));
    EXPECT_EQ(request->retryCount(), 1u);
    EXPECT_EQ(request->originalTask().get(), origin) << "the same origin for every attempt";
    // Cancelling and running lets the task complete and leave the registry before the test ends.
    request->cancel();
    Virtual::runUntilIdle();
}

TEST_F(SessionManagerTest, StreamRequestsToAHostOrAResolvedServiceAreRegisteredAndIgnoreTheAdapter) {
    struct Throws : RequestAdapter {
        // Always throws, so a stream request that consulted the adapter would fail, and the
        // registration and running checks below would not hold.
        plat::URLRequest adapt(plat::URLRequest) override { throw plat::Error("adapter", 1); }
    };
    manager->setAdapter(std::make_shared<Throws>());
    // The service has its host resolved to printer.example.test and its port set, so a stream task
    // can be made from it directly.
    NetService service{"local.", "_portal._tcp.", "Printer", std::string("printer.example.test"), 6310};

    struct Case {
        const char* name;
        std::function<std::shared_ptr<StreamRequest>()> make;
        std::string host;
        int port;
    };
    const std::vector<Case> cases{
        {"host and port", [&] { return manager->makeStreamRequestToHost("chat.example.test", 5222); },
         "chat.example.test", 5222},
        {"resolved service", [&] { return manager->makeStreamRequestToService(service); },
         "printer.example.test", 6310},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto request = c.make();
        EXPECT_EQ(manager->delegate()->requestCount(), 1u);
        const auto task = std::dynamic_pointer_cast<plat::URLSessionStreamTask>(request->task());
        ASSERT_TRUE(task);
        EXPECT_EQ(task->host(), c.host);
        EXPECT_EQ(task->port(), c.port);
        // The manager starts requests immediately by default, so the stream task is already
        // running when returned.
        EXPECT_EQ(task->state(), plat::URLSessionTaskState::running);
        ASSERT_TRUE(request->originalTask());
        EXPECT_FALSE(request->delegate()->error());
        request->cancel();
        Virtual::runUntilIdle();
        // Cancelling and running the queue lets the request complete and leave the delegate, so
        // each case starts from zero.
        EXPECT_EQ(manager->delegate()->requestCount(), 0u);
    }
}

TEST_F(SessionManagerTest, AStreamRequestToAnUnresolvedServiceFailsAtOnceAndIsNotOfferedToTheRetrier) {
    auto retrier = std::make_shared<RetryOnce>(0);
    manager->setRetrier(retrier);
    const auto request =
        manager->makeStreamRequestToService(NetService{"local.", "_portal._tcp.", "Gone", std::nullopt, -1});
    bool completed = false;
    request->delegate()->queue()->addOperationWithBlock([&] { completed = true; });
    Virtual::runUntilIdle();

    EXPECT_TRUE(completed);
    EXPECT_FALSE(request->task());
    EXPECT_FALSE(request->originalTask());
    ASSERT_TRUE(request->delegate()->error());
    ASSERT_TRUE(request->delegate()->error()->platformError());
    // The failure is a platform error carrying this code rather than a ZVError.
    EXPECT_EQ(request->delegate()->error()->platformError()->code, -1003);
    // This build failure goes straight to completion; the retrier is never asked.
    EXPECT_TRUE(retrier->errors.empty());
    EXPECT_EQ(manager->delegate()->requestCount(), 0u);

    // Not started on its own when the manager leaves starting to the caller.
    manager->setStartRequestsImmediately(false);
    completed = false;
    // A default NetService is also unresolved, but with starting left to the caller the failed
    // request does not resume its queue, so the block stays pending.
    manager->makeStreamRequestToService(NetService{})->delegate()->queue()->addOperationWithBlock([&] {
        completed = true;
    });
    Virtual::runUntilIdle();
    EXPECT_FALSE(completed);
}

TEST_F(SessionManagerTest, TheSharedManagersStreamFunctionsRegisterWithIt) {
    // These free functions use the shared manager, which outlives the fixture; the requests are
    // cancelled below so its registry returns to zero.
    const auto toHost = streamWithDefaultSessionToHost("chat.example.test", 5222);
    const auto toService = streamWithDefaultSessionToService(
        NetService{"local.", "_chat._tcp.", "Chat", std::string("chat.example.test"), 5223});
    EXPECT_EQ(toHost->session(), SessionManager::shared().session());
    EXPECT_EQ(toService->session(), SessionManager::shared().session());
    EXPECT_EQ(SessionManager::shared().delegate()->requestCount(), 2u);
    toHost->cancel();
    toService->cancel();
    Virtual::runUntilIdle();
    EXPECT_EQ(SessionManager::shared().delegate()->requestCount(), 0u);
}

TEST_F(SessionManagerTest, StandardHeaderValues) {
    // Seven preferred languages are set, but only six appear in the result: q falls by 0.1 per
    // position from en-US at 1.0 to nl at 0.5, and sv is dropped.
    plat::sim::LocaleSettings::setPreferredLanguages({"en-US", "de", "fr", "it", "es", "nl", "sv"});
    EXPECT_EQ(SessionManager::acceptLanguageValue(),
              "en-US;q=1.0, de;q=0.9, fr;q=0.8, it;q=0.7, es;q=0.6, nl;q=0.5");
    plat::sim::LocaleSettings::setPreferredLanguages({"pt"});
    EXPECT_EQ(SessionManager::acceptLanguageValue(), "pt;q=1.0");

    // The operating system version set here appears in the user agent as 12.1.0.
    plat::sim::Process::setOperatingSystemVersion({12, 1, 0});
    const auto folder =
        std::filesystem::temp_directory_path() / ("zavorida-ua-" + std::to_string(::getpid()));
    plat::Dictionary info;
    info.set("CFBundleExecutable", plat::Value("Portal"));
    info.set("CFBundleIdentifier", plat::Value("org.example.portal"));
    // The version is stored as an integer. The expected string shows Unknown both for the version
    // after Portal/ and for build.
    info.set("CFBundleVersion", plat::Value(int64_t{42}));
    plat::test::FixtureBundle(folder.string(), info).makeMain();
    const auto userAgent = SessionManager::userAgentValue();
    // Only the prefix up to the first ')' is compared, so whatever follows it in the user agent is
    // not checked.
    EXPECT_EQ(userAgent.substr(0, userAgent.find(')') + 1),
              "Portal/Unknown (org.example.portal; build:Unknown; iOS 12.1.0)");
    std::filesystem::remove_all(folder);

    const auto headers = SessionManager::standardHeaders();
    EXPECT_EQ(headers.at("Accept-Encoding"), "gzip;q=1.0, compress;q=0.5");
    // The standard headers hold exactly three entries, Accept-Encoding among them.
    EXPECT_EQ(headers.size(), 3u);
    // Each manager made gets its own queue with a distinct label.
    EXPECT_NE(SessionManager::make()->queue()->label(), SessionManager::make()->queue()->label());
}

TEST_F(SessionManagerTest, TheSessionDelegateFindsEachRequestByItsTaskInWhateverOrderTheyCame) {
    // A standalone delegate, not the manager's, so only the registrations made here are counted.
    SessionDelegate delegate;
    const auto& session = manager->session();
    std::vector<std::shared_ptr<plat::URLSessionTask>> tasks;
    std::vector<std::shared_ptr<DataRequest>> requests;
    for (int i = 0; i < 4; ++i) {
        tasks.push_back(session->dataTask(*plat::URL::parse("https://api.example.test/json")));
        requests.push_back(
            Request::make<DataRequest>(session, {Request::TaskKind::data, nullptr, tasks.back()}));
    }
    const auto found = [&](int task) { return delegate.requestForTask(*tasks[task]); };
    // Registering out of order shows that lookup goes by task, not by order of insertion; task 1
    // stays unregistered.
    for (const int i : {2, 0, 3}) {
        delegate.setRequest(*tasks[i], requests[i]);
    }
    EXPECT_EQ(delegate.requestCount(), 3u);
    EXPECT_EQ(found(0), requests[0]);
    EXPECT_EQ(found(1), nullptr);
    EXPECT_EQ(found(2), requests[2]);
    EXPECT_EQ(found(3), requests[3]);

    // A move only happens when the source task's entry holds the given request; task 0 holds
    // requests[0], not requests[2].
    EXPECT_FALSE(delegate.moveRequest(*tasks[0], *tasks[1], requests[2])) << "another request's entry";
    EXPECT_FALSE(delegate.moveRequest(*tasks[1], *tasks[0], requests[1])) << "no entry";
    // Moving rehomes requests[3] from task 3 to task 1, so the count stays 3.
    EXPECT_TRUE(delegate.moveRequest(*tasks[3], *tasks[1], requests[3]));
    EXPECT_EQ(found(1), requests[3]);
    EXPECT_EQ(found(3), nullptr);
    EXPECT_EQ(delegate.requestCount(), 3u);

    // Setting nullptr removes an entry; task 3 no longer has one after the move, so only task 2's
    // removal changes the count.
    delegate.setRequest(*tasks[2], nullptr);
    delegate.setRequest(*tasks[3], nullptr);
    // Setting over an existing entry replaces it: task 0 now maps to requests[1] and the count
    // stays 2.
    delegate.setRequest(*tasks[0], requests[1]);
    EXPECT_EQ(delegate.requestCount(), 2u);
    EXPECT_EQ(found(0), requests[1]);
    EXPECT_EQ(found(1), requests[3]);
    EXPECT_EQ(found(2), nullptr);
}

TEST(SessionDelegateTest, RespondsOnlyToOverriddenOptionalCallbacks) {
    namespace sel = plat::URLSessionSelector;
    // These stream callbacks depend on the operating system version; the other callbacks checked
    // below do not.
    const std::string_view streamSelectors[] = {sel::readClosedForStreamTask, sel::writeClosedForStreamTask,
                                                sel::betterRouteDiscoveredForStreamTask,
                                                sel::didBecomeInputStream};
    // From OS 9 the stream callbacks are hidden until overridden; before it they answer like every
    // callback the delegate implements.
    for (const char* version : {"8.4.1", "9.0", "12.4"}) {
        SCOPED_TRACE(version);
        plat::sim::Process::setOperatingSystemVersion(*plat::OperatingSystemVersion::parse(version));
        // Only 8.4.1 predates 9, so it is the one version where stream callbacks answer without
        // being overridden.
        const bool hidesStreams = std::string_view(version) != "8.4.1";
        // A fresh delegate per version, so overrides set in one pass do not carry into the next.
        SessionDelegate delegate;
        for (const auto selector : {sel::didBecomeInvalidWithError, sel::didReceiveChallenge,
                                    sel::didFinishEventsForBackgroundURLSession,
                                    sel::willPerformHTTPRedirection, sel::didReceiveResponse}) {
            // These optional callbacks answer only once an override is set for them.
            EXPECT_FALSE(delegate.respondsTo(selector)) << selector;
        }
        // A selector the delegate does not know is never answered.
        EXPECT_FALSE(delegate.respondsTo("URLSession:task:didSomethingUnheardOf:"));
        for (const auto selector : streamSelectors) {
            EXPECT_EQ(delegate.respondsTo(selector), !hidesStreams) << selector;
        }
        for (const auto selector :
             {sel::didCompleteWithError, sel::didReceiveData, sel::didFinishCollectingMetrics,
              sel::willCacheResponse, sel::taskDidReceiveChallenge, sel::needNewBodyStream,
              sel::didSendBodyData, sel::didBecomeDownloadTask, sel::didFinishDownloadingToURL,
              sel::didWriteData, sel::didResumeAtOffset}) {
            // These callbacks answer on every version with no override set.
            EXPECT_TRUE(delegate.respondsTo(selector)) << selector;
        }
        delegate.setTaskWillPerformHTTPRedirectionWithCompletion(
            [](auto&, const auto&, const auto&, const auto&, auto completion) { completion(std::nullopt); });
        delegate.setStreamTaskReadClosed([](auto&, const auto&) {});
        delegate.setStreamTaskDidBecomeInputStream([](auto&, const auto&, auto, auto) {});
        // Setting an override makes its callback answer, whatever the version.
        EXPECT_TRUE(delegate.respondsTo(sel::willPerformHTTPRedirection));
        EXPECT_TRUE(delegate.respondsTo(sel::readClosedForStreamTask));
        EXPECT_TRUE(delegate.respondsTo(sel::didBecomeInputStream));
        // No override was set for write-closed, so it still follows the version rule.
        EXPECT_EQ(delegate.respondsTo(sel::writeClosedForStreamTask), !hidesStreams);
    }
}

TEST_F(SessionManagerTest, WillCacheResponseGoesThroughOverridesThenTheTaskDelegate) {
    auto configuration = plat::URLSessionConfiguration::ephemeral();
    // A URL cache on the configuration is what lets the session offer responses for caching at
    // all.
    configuration.urlCache = std::make_shared<plat::URLCache>();
    auto caching = SessionManager::make(configuration);
    const auto delegate = caching->delegate();
    auto& session = *caching->session();
    auto request = caching->makeDataRequestToURL("https://api.example.test/json");
    Virtual::runUntilIdle();
    const auto task = request->task();
    ASSERT_TRUE(task && task->response());
    // With no closure set anywhere, the delegate accepts the proposed response and the cache holds
    // one entry.
    EXPECT_EQ(configuration.urlCache->count(), 1u) << "nothing set: the proposal is cached";
    const auto cached = configuration.urlCache->cachedResponse(*request->request());
    ASSERT_TRUE(cached);
    EXPECT_EQ(std::string(cached->data.begin(), cached->data.end()), "{\"player-id\":\"p1\"}");

    const plat::CachedURLResponse proposed{
        task->response(), {'x'}, std::nullopt, plat::URLCacheStoragePolicy::allowed};
    std::vector<std::string> calls;
    std::optional<std::optional<plat::CachedURLResponse>> answer;
    const auto ask = [&] {
        answer.reset();
        delegate->willCacheResponse(session, task, proposed,
                                    [&](auto cachedAnswer) { answer = cachedAnswer; });
    };
    ask();
    // The task was never registered with this manager's delegate, and no override is set, so the
    // proposal comes back as is.
    ASSERT_TRUE(answer && *answer) << "an unregistered task: the proposal";

    // The task delegate's own closure answers for a registered request.
    auto registered =
        caching->makeDataRequest(plat::URLRequest(*plat::URL::parse("https://api.example.test/x")));
    const auto registeredTask = registered->task();
    // A data request's task delegate is a DataTaskDelegate, which the static cast relies on.
    std::static_pointer_cast<DataTaskDelegate>(registered->delegate())
        ->setDataTaskWillCacheResponse([&](auto&, const auto&, const auto&) {
            calls.push_back("task delegate");
            return std::optional<plat::CachedURLResponse>();
        });
    answer.reset();
    delegate->willCacheResponse(session, registeredTask, proposed, [&](auto a) { answer = a; });
    ASSERT_TRUE(answer);
    // The task delegate's closure returned nothing, so the response is refused for caching.
    EXPECT_FALSE(*answer);

    // An override on the session delegate takes precedence over the task delegate, which is not
    // called again.
    delegate->setDataTaskWillCacheResponse([&](auto&, const auto&, const auto& offered) {
        calls.push_back("plain");
        return std::optional<plat::CachedURLResponse>(offered);
    });
    answer.reset();
    delegate->willCacheResponse(session, registeredTask, proposed, [&](auto a) { answer = a; });
    ASSERT_TRUE(answer && *answer);
    // The completion variant in turn takes precedence over the plain override, and its nullopt
    // refuses caching.
    delegate->setDataTaskWillCacheResponseWithCompletion(
        [&](auto&, const auto&, const auto&, auto completion) {
            calls.push_back("with completion");
            completion(std::nullopt);
        });
    answer.reset();
    delegate->willCacheResponse(session, registeredTask, proposed, [&](auto a) { answer = a; });
    ASSERT_TRUE(answer);
    EXPECT_FALSE(*answer);
    // Each stage was consulted exactly once, in the order the closures were set.
    EXPECT_EQ(calls, (std::vector<std::string>{"task delegate", "plain", "with completion"}));
    registered->cancel();
    Virtual::runUntilIdle();
}

TEST(SessionDelegateTest, OverridesWinOverDefaults) {
    plat::sim::Network::useScripted();
    auto delegate = std::make_shared<SessionDelegate>();
    // The session holds the delegate, and the test drives the delegate's callbacks directly
    // instead of through network traffic.
    auto session = plat::URLSession::make(plat::URLSessionConfiguration::ephemeral(), delegate);
    auto task = session->dataTask(*plat::URL::parse("https://api.example.test/x"));
    const plat::HTTPURLResponse response(*plat::URL::parse("https://api.example.test/x"), 302, "HTTP/1.1",
                                         {});
    const plat::URLRequest proposed(*plat::URL::parse("https://api.example.test/y"));

    std::optional<std::optional<plat::URLRequest>> followed;
    delegate->willPerformHTTPRedirection(*session, task, response, proposed, [&](auto r) { followed = r; });
    // With no override set, the proposed redirect request is followed.
    EXPECT_TRUE(*followed);
    bool plainCalled = false;
    delegate->setTaskWillPerformHTTPRedirection([&](auto&, const auto&, const auto&, const auto&) {
        plainCalled = true;
        return std::optional<plat::URLRequest>();
    });
    // The plain override returning nothing refuses the redirect.
    delegate->willPerformHTTPRedirection(*session, task, response, proposed, [&](auto r) { followed = r; });
    EXPECT_FALSE(*followed);
    delegate->setTaskWillPerformHTTPRedirectionWithCompletion(
        [&](auto&, const auto&, const auto&, const auto& r, auto completion) { completion(r); });
    plainCalled = false;
    delegate->willPerformHTTPRedirection(*session, task, response, proposed, [&](auto r) { followed = r; });
    EXPECT_TRUE(*followed);
    // With both set, only the completion variant runs, so the redirect is followed again.
    EXPECT_FALSE(plainCalled) << "the completion variant wins";

    // A task nobody registered: the completion path still calls taskDidComplete and posts.
    std::vector<std::string> order;
    delegate->setTaskDidComplete([&](auto&, const auto&, const auto&) { order.push_back("override"); });
    const auto token = plat::NotificationCenter::defaultCenter().addObserver(
        std::string(Notification::Name::Task::didComplete), nullptr, nullptr,
        [&](const plat::Notification& n) {
            order.push_back("posted");
            // An unregistered task has no collected response data, so the key is absent from the
            // user info.
            EXPECT_FALSE(n.userInfo.contains(Notification::Key::responseData));
            EXPECT_EQ(Notification::taskFromValue(n.userInfo.find(Notification::Key::task)), task);
        });
    delegate->didCompleteWithError(*session, task, std::nullopt);
    plat::NotificationCenter::defaultCenter().removeObserver(token);
    // The taskDidComplete override runs before the completion notification is posted.
    EXPECT_EQ(order, (std::vector<std::string>{"override", "posted"}));
    // The cancelled task completes through the overrides above, which hold this test's locals: let it
    // finish while they live.
    session->invalidateAndCancel();
    Virtual::runUntilIdle();
}

} // namespace
} // namespace Zavorida
