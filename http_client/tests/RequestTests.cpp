/*
 * Tests the HTTP client's request objects against a scripted simulated network and a virtual
 * dispatch clock. The fixture builds data requests on an ephemeral session, with each task made
 * from a Requestable on a serial queue. Several tests then drive the task delegate by hand with
 * received data, metrics and completion, and drain queued work with Virtual::runUntilIdle, so
 * handler timing can be checked step by step. Other tests cover lifecycle notifications, the plain
 * and curl descriptions, basic-auth headers, adapter failures, download destinations, and download
 * handlers that read the file the task produced.
 */
#include "http_client/Request.hpp"

#include <gtest/gtest.h>

#include "http_client/ZVError.hpp"
#include "http_client/SessionDelegate.hpp"

#include "http_client/RequestBuilding.hpp"
#include "platform/dispatch/Backend.hpp"
#include "platform/foundation/NotificationCenter.hpp"
#include "platform/net/ScriptedTransport.hpp"
#include "platform/net/SimNetwork.hpp"
#include "testing/TempAppHome.hpp"
#include <filesystem>
#include <unistd.h>

namespace Zavorida {
namespace {

using plat::Virtual;

// The URL string must parse, because the optional returned by URL::parse is dereferenced directly.
plat::URLRequest get(std::string url) {
    return plat::URLRequest(*plat::URL::parse(url));
}

class RequestTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Scripts the simulated network so that the requests these tests send get a 200 JSON reply
        // without real traffic.
        plat::sim::Network::useScripted().route(
            "", "https://api.example.test/",
            plat::ScriptedReply::text(200, "{\"ok\":true}", "application/json"));
        // Each test gets a fresh ephemeral session, and TearDown invalidates it so that tasks
        // still pending are cancelled.
        session = plat::URLSession::make(plat::URLSessionConfiguration::ephemeral());
    }
    void TearDown() override { session->invalidateAndCancel(); }

    // The task is made from the Requestable with no adapter, on the fixture's serial queue. The
    // request bundles the task kind, the original and the task, so its delegate and task refer to
    // the same network task.
    std::shared_ptr<DataRequest> dataRequest(std::string url = "https://api.example.test/a") {
        auto original = std::make_shared<Requestable>(get(url));
        auto task = original->makeTask(*session, nullptr, queue);
        return Request::make<DataRequest>(session, {Request::TaskKind::data, original, task});
    }

    std::shared_ptr<plat::URLSession> session;
    plat::DispatchQueuePtr queue = plat::DispatchQueue::makeSerial("org.zavorida.test.manager");
};

TEST_F(RequestTest, HandlersRunInOrderAfterTheEndTimeStampOnTheirQueues) {
    auto request = dataRequest();
    std::vector<std::string> events;
    const auto own = plat::DispatchQueue::makeSerial("own");
    // A null queue means the main queue, as the handler's own check requires.
    request->addResponseHandler(nullptr, [&](const DefaultDataResponse& record) {
        EXPECT_TRUE(plat::DispatchQueue::main()->isCurrent());
        EXPECT_TRUE(request->endTime());
        EXPECT_EQ(record.data(), plat::Data({'h', 'i'}));
        events.push_back("default");
    });
    // Option value 4 does not rescue the body "hi": parsing fails, and the failure arrives as a
    // serialization error on the handler's own queue.
    request->addJSONResponseHandler(own, 4, [&](const DataResponse<plat::Value>& record) {
        EXPECT_EQ(plat::DispatchQueue::currentLabel(), "own");
        const auto failure = record.result().error();
        ASSERT_TRUE(failure);
        EXPECT_TRUE(failure->as<ZVError>()->isResponseSerializationFailure());
        events.push_back("json");
    });
    request->addStringResponseHandler(nullptr, plat::UTF8StringEncoding,
                                      [&](const DataResponse<std::string>& record) {
                                          EXPECT_EQ(*record.result().value(), "hi");
                                          // No first response was recorded before this one's data: latency
                                          // counts from the first received bytes.
                                          EXPECT_GE(record.timeline().requestDuration(), 0);
                                          events.push_back("string");
                                      });
    // Draining the queues before any data arrives shows that adding handlers only queues them.
    Virtual::runUntilIdle();
    EXPECT_TRUE(events.empty()) << "handlers wait for the task to complete";

    // The cast relies on a data request's delegate being a DataTaskDelegate. Calling it directly
    // stands in for the session's callbacks.
    const auto delegate = std::static_pointer_cast<DataTaskDelegate>(request->delegate());
    delegate->didReceiveData(*session, request->task(), {'h', 'i'});
    delegate->didCompleteWithError(*session, request->task(), std::nullopt);
    EXPECT_TRUE(events.empty()) << "completions are never synchronous";
    Virtual::runUntilIdle();
    // Handlers run in the order they were added, even when one of them runs on a different queue.
    EXPECT_EQ(events, (std::vector<std::string>{"default", "json", "string"}));

    // A handler added after completion delivers without further network activity.
    bool late = false;
    // A handler added after completion serializes the stored bytes again.
    request->addDataResponseHandler(nullptr, [&](const DataResponse<plat::Data>& record) {
        late = true;
        EXPECT_EQ(*record.result().value(), plat::Data({'h', 'i'}));
    });
    Virtual::runUntilIdle();
    EXPECT_TRUE(late);
}

TEST_F(RequestTest, SerializersAndResultsThatCannotBeCopiedStillReachTheirHandlers) {
    using Text = std::unique_ptr<std::string>;
    // The unique_ptr member makes this serializer move-only. Its product Text is move-only too, so
    // neither can be copied into the handlers.
    struct Labelled {
        using SerializedObject = Text;
        Result<Text> serializeResponse(const std::optional<plat::URLRequest>&, const HTTPResponsePtr&,
                                       const std::optional<plat::Data>& data,
                                       const std::optional<AnyError>&) const {
            // This assumes data is present, which holds here because bytes are fed before
            // completion. The label is prefixed to the body text.
            return Result<Text>::success(
                std::make_unique<std::string>(*label + std::string(data->begin(), data->end())));
        }
        std::unique_ptr<std::string> label = std::make_unique<std::string>("body: ");
    };
    auto request = dataRequest();
    std::vector<std::string> seen;
    // Two handlers, each with its own serializer, must each receive a full result: "body: "
    // followed by "hi".
    for (int i = 0; i < 2; ++i) {
        request->addSerializedResponseHandler(nullptr, Labelled{}, [&](const DataResponse<Text>& record) {
            EXPECT_EQ(record.data(), plat::Data({'h', 'i'}));
            EXPECT_TRUE(record.metrics()) << "the task's metrics come with the record";
            seen.push_back(*record.result().get());
        });
    }
    const auto delegate = std::static_pointer_cast<DataTaskDelegate>(request->delegate());
    delegate->didReceiveData(*session, request->task(), {'h', 'i'});
    // Metrics set on the delegate before completion are copied into every record.
    delegate->setTaskMetrics(std::make_shared<const plat::URLSessionTaskMetrics>());
    delegate->didCompleteWithError(*session, request->task(), std::nullopt);
    Virtual::runUntilIdle();
    EXPECT_EQ(seen, (std::vector<std::string>{"body: hi", "body: hi"}));
}

TEST_F(RequestTest, WithoutATaskResumeOnlyReleasesTheHandlersWithTheStoredError) {
    // No original and no task, only a stored error such as an unparsable URL would leave.
    auto request = Request::make<DataRequest>(session, {Request::TaskKind::data, nullptr, nullptr},
                                              AnyError(ZVError::invalidURL(std::string("not a url"))));
    int posted = 0;
    const auto token = plat::NotificationCenter::defaultCenter().addObserver(
        std::nullopt, request.get(), nullptr, [&](const plat::Notification&) { ++posted; });
    std::optional<DefaultDataResponse> record;
    request->addResponseHandler(nullptr, [&](const DefaultDataResponse& r) { record = r; });
    // Suspending and cancelling a request without a task deliver nothing. Only resume releases the
    // queued handlers, and they receive the stored error.
    request->suspend();
    request->cancel();
    request->resume();
    Virtual::runUntilIdle();
    plat::NotificationCenter::defaultCenter().removeObserver(token);
    ASSERT_TRUE(record);
    EXPECT_TRUE(record->error()->as<ZVError>()->isInvalidURL());
    EXPECT_FALSE(request->startTime());
    EXPECT_TRUE(request->endTime());
    // Without a task there is nothing to post about, so the observer never fires.
    EXPECT_EQ(posted, 0);
    // With no URL request to describe, the description is empty.
    EXPECT_EQ(request->description(), "");
    // No first response: latency equals the request duration.
    EXPECT_EQ(record->timeline().latency(), record->timeline().requestDuration());
}

TEST_F(RequestTest, ResumeKeepsTheFirstStartTimeAndPostsEachTime) {
    auto request = dataRequest();
    std::vector<std::string> names;
    std::vector<std::shared_ptr<plat::URLSessionTask>> tasks;
    const auto token = plat::NotificationCenter::defaultCenter().addObserver(
        std::nullopt, request.get(), nullptr, [&](const plat::Notification& n) {
            names.push_back(n.name);
            // Each notification's user info carries the task under Notification::Key::task.
            tasks.push_back(Notification::taskFromValue(n.userInfo.find(Notification::Key::task)));
        });
    // The first resume stamps the start time.
    request->resume();
    const auto first = request->startTime();
    ASSERT_TRUE(first);
    // Advancing the virtual clock by one makes any later restamp detectable, yet the start time
    // stays at the first value.
    Virtual::advanceBy(1);
    request->suspend();
    request->resume();
    request->cancel();
    // The observer is removed before any queue is drained, yet all four notifications are
    // recorded. So they are posted synchronously, one per call, in call order.
    plat::NotificationCenter::defaultCenter().removeObserver(token);
    EXPECT_EQ(request->startTime(), first);
    EXPECT_EQ(names, (std::vector<std::string>{
                         Notification::Name::Task::didResume, Notification::Name::Task::didSuspend,
                         Notification::Name::Task::didResume, Notification::Name::Task::didCancel}));
    ASSERT_EQ(tasks.size(), 4u);
    for (const auto& task : tasks) {
        EXPECT_EQ(task, request->task()) << "the user info carries the task itself";
    }
}

TEST_F(RequestTest, DescriptionAndAuthorizationHeader) {
    auto request = dataRequest("https://api.example.test/items?q=1");
    // Before a response arrives the description is the method and the URL.
    EXPECT_EQ(request->description(), "GET https://api.example.test/items?q=1");
    request->resume();
    Virtual::runUntilIdle();
    // Once the scripted 200 reply has been handled, its status is appended in parentheses.
    EXPECT_EQ(request->description(), "GET https://api.example.test/items?q=1 (200)");

    // Empty credentials still produce a header.
    EXPECT_EQ(Request::authorizationHeader("", "")->second, "Basic Og==");
    EXPECT_EQ(*Request::authorizationHeader("user", "p\xC3\xA4ss"),
              std::make_pair(std::string("Authorization"), std::string("Basic dXNlcjpww6Rzcw==")));
    // A user name that cannot be encoded produces no header at all, rather than a header with an
    // error.
    EXPECT_FALSE(Request::authorizationHeader("\xFF", "x"));

    // authenticate stores the credential on the delegate, where the session's challenge handling
    // can read it.
    request->authenticate("u", "p");
    EXPECT_EQ(request->delegate()->credential()->user(), "u");
}

TEST_F(RequestTest, DebugDescriptionIsARunnableCurlCommand) {
    auto configuration = plat::URLSessionConfiguration::ephemeral();
    // Disabling credential and cookie storage leaves only explicit headers. The Cookie header set
    // in the configuration does not appear in the GET output below.
    configuration.urlCredentialStorage = nullptr;
    configuration.httpCookieStorage = nullptr;
    configuration.httpAdditionalHeaders.set("Cookie", plat::Value("from-config=1"));
    auto bare = plat::URLSession::make(configuration);
    const auto describe = [&](plat::URLRequest urlRequest) {
        auto original = std::make_shared<Requestable>(std::move(urlRequest));
        // With no task, the curl text is built from the original request alone.
        return Request::make<DataRequest>(bare, {Request::TaskKind::data, original, nullptr})
            ->debugDescription();
    };

    // The default method adds no -X flag; only the quoted URL follows the curl prefix.
    EXPECT_EQ(describe(get("https://api.example.test/a?b=1")),
              "$ curl -v \\\n\t\"https://api.example.test/a?b=1\"");

    auto post = get("https://api.example.test/register");
    post.setHTTPMethod("POST");
    (void)post.setValue("application/json", "Content-Type");
    (void)post.setValue("say \"hi\"", "cookie");
    const std::string body = "{\"player-id\":\"a\\\"b\"}";
    post.setHTTPBody(plat::Data(body.begin(), body.end()));
    // Method, headers and body come before the URL, each on its own continuation line. Double
    // quotes and backslashes inside values are escaped with backslashes.
    EXPECT_EQ(describe(post), "$ curl -v \\\n\t"
                              "-X POST \\\n\t"
                              "-H \"Content-Type: application/json\" \\\n\t"
                              "-H \"cookie: say \\\"hi\\\"\" \\\n\t"
                              "-d \"{\\\"player-id\\\":\\\"a\\\\\\\"b\\\"}\" \\\n\t"
                              "\"https://api.example.test/register\"");

    auto lower = get("https://api.example.test/a");
    lower.setHTTPMethod("get");
    // The method is matched case-sensitively, so "get" is not treated as the default and is
    // written out.
    EXPECT_NE(describe(lower).find("-X get"), std::string::npos);
    auto withCookie = get("https://api.example.test/a");
    (void)withCookie.setValue("secret", "Cookie");
    // A header spelled "Cookie" is left out of the command, while the lowercase "cookie" header
    // above is kept.
    EXPECT_EQ(describe(withCookie).find("secret"), std::string::npos);
    // A file URL produces the fixed fallback text instead of a command.
    EXPECT_EQ(describe(plat::URLRequest(plat::URL::file("/tmp/x"))), "$ curl command could not be created");
    bare->invalidateAndCancel();
}

TEST_F(RequestTest, AdapterFailuresComeBackAsAdaptErrorsAndMakeNoTask) {
    struct Failing : RequestAdapter {
        plat::URLRequest adapt(plat::URLRequest) override { throw plat::Error("adapter", 7); }
    };
    struct Tagging : RequestAdapter {
        plat::URLRequest adapt(plat::URLRequest request) override {
            request.setValue("yes", "X-Adapted");
            return request;
        }
    };
    const Requestable original(get("https://api.example.test/a"));
    try {
        (void)original.makeTask(*session, std::make_shared<Failing>(), queue);
        FAIL() << "expected an AdaptError";
    } catch (const AdaptError& error) {
        // The wrapped platform error keeps the adapter's code.
        EXPECT_EQ(error.error().platformError()->code, 7);
    }
    const auto task = original.makeTask(*session, std::make_shared<Tagging>(), queue);
    // The adapted request, not the unadapted one, becomes the task's original request.
    EXPECT_EQ(task->originalRequest()->value("X-Adapted"), "yes");

    // A download made from resume data has no URL request of its own.
    const auto fromResumeData = std::make_shared<Downloadable>(Downloadable::resumeData({1, 2}));
    auto download =
        Request::make<DownloadRequest>(session, {Request::TaskKind::download, fromResumeData, nullptr});
    EXPECT_FALSE(download->request());
    download->cancel();
    // Cancelling with no task leaves no resume data to collect.
    EXPECT_FALSE(download->resumeData());
}

TEST(DownloadRequestTest, SuggestedDestinationIsTheSuggestedNameInTheDirectory) {
    // TempAppHome points the AppHome folders at a temporary home for this test.
    plat::test::TempAppHome home;
    // This file is never created; only destination paths are computed from it.
    const auto temporary = plat::URL::file(plat::AppHome::tmp() + "/CFNetworkDownload_1.tmp");
    const plat::HTTPURLResponse plain(*plat::URL::parse("https://api.example.test/files/report.pdf?v=2"), 200,
                                      "HTTP/1.1", {});
    const plat::HTTPURLResponse named(*plat::URL::parse("https://api.example.test/download"), 200, "HTTP/1.1",
                                      {{"Content-Disposition", "attachment; filename=\"../../evil.txt\""}});
    struct Case {
        const char* name;
        plat::SearchPathDirectory directory;
        int domain;
        const plat::HTTPURLResponse& response;
        std::string expected;
    };
    // Case one drops the query and keeps the last path component. Case two strips the folders from
    // the Content-Disposition file name. Case three, with domain 0, finds no folder and falls back
    // to the temporary file's own path.
    const Case cases[] = {
        {"last path component", plat::SearchPathDirectory::Document, plat::UserDomainMask, plain,
         plat::AppHome::documents() + "/report.pdf"},
        {"the server's file name, without its folders", plat::SearchPathDirectory::Caches,
         plat::UserDomainMask, named, plat::AppHome::caches() + "/evil.txt"},
        {"no folder in the domain: the file stays", plat::SearchPathDirectory::Document, 0, plain,
         temporary.path()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto destination = DownloadRequest::suggestedDestination(c.directory, c.domain);
        const auto result = destination(temporary, c.response);
        EXPECT_EQ(result.destinationURL.path(), c.expected);
        EXPECT_TRUE(result.destinationURL.isFileURL());
        // The suggested destination never asks for any move options.
        EXPECT_TRUE(result.options.isEmpty());
    }
}

TEST_F(RequestTest, DownloadHandlersReadTheDestinationFile) {
    auto delegate = std::make_shared<SessionDelegate>();
    // A local session with a SessionDelegate, which hides the fixture's member. The
    // SessionDelegate routes task callbacks to requests registered with setRequest, so the
    // scripted reply drives the handlers without manual calls.
    auto session = plat::URLSession::make(plat::URLSessionConfiguration::ephemeral(), delegate);
    // The process id keeps the folder separate from other test processes.
    const auto folder =
        std::filesystem::temp_directory_path() / ("zavorida-dl-" + std::to_string(::getpid()));
    const auto target = plat::URL::file((folder / "saved/body.json").string());
    const auto download = [&](bool withDestination) {
        auto original =
            std::make_shared<Downloadable>(Downloadable::request(get("https://api.example.test/file")));
        auto request = Request::make<DownloadRequest>(
            session, {Request::TaskKind::download, original, original->makeTask(*session, nullptr, nullptr)});
        if (withDestination) {
            std::static_pointer_cast<DownloadTaskDelegate>(request->delegate())
                ->setDestination([&](const auto&, const auto&) {
                    return DownloadDestinationResult{target,
                                                     DownloadOptions::createIntermediateDirectories() |
                                                         DownloadOptions::removeExistingFile()};
                });
        }
        // Without this registration, the session delegate has no request to forward the task's
        // events to.
        delegate->setRequest(*request->task(), request);
        return request;
    };

    std::optional<DownloadResponse<plat::Value>> saved;
    std::optional<DefaultDownloadResponse> raw;
    auto moved = download(true);
    // Each add returns the request, so handlers chain. Option value 0 suffices because the
    // scripted body is an object.
    moved->addJSONResponseHandler(nullptr, 0, [&](const DownloadResponse<plat::Value>& r) { saved = r; })
        ->addResponseHandler(nullptr, [&](const DefaultDownloadResponse& r) { raw = r; });
    moved->resume();
    Virtual::runUntilIdle();
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->destinationURL(), target);
    EXPECT_TRUE((*saved->result().value())["ok"].boolValue()) << saved->debugDescription();
    ASSERT_TRUE(raw);
    EXPECT_FALSE(raw->error());
    // The session delegate drops each request once its task completes.
    EXPECT_EQ(delegate->requestCount(), 0u);

    // Without a destination the serializer reads the temporary file.
    std::optional<DownloadResponse<std::string>> text;
    auto kept = download(false);
    // A null encoding leaves the choice to the response, as in the string rules.
    kept->addStringResponseHandler(nullptr, std::nullopt,
                                   [&](const DownloadResponse<std::string>& r) { text = r; });
    kept->resume();
    Virtual::runUntilIdle();
    ASSERT_TRUE(text);
    // Without a destination only the temporary URL is set, and the string serializer reads that
    // file.
    EXPECT_FALSE(text->destinationURL());
    EXPECT_TRUE(text->temporaryURL());
    // Deletes the destination folder so that later runs start without it.
    std::filesystem::remove_all(folder);
    session->invalidateAndCancel();
}

} // namespace
} // namespace Zavorida
