// URLSession against a loopback devserver: what goes on the wire, the order of delegate events, redirects,
// cookies, authentication, server trust and the errors of a failing network.

#include "devserver/ConnectionRoutes.hpp"
#include "platform/foundation/ProcessInfo.hpp"
#include "platform/foundation/Stream.hpp"
#include "platform/net/HTTPCookieStorage.hpp"
#include "platform/net/Reachability.hpp"
#include "platform/net/URLError.hpp"
#include "platform/net/tests/SessionTestSupport.hpp"

#include <algorithm>
#include <cctype>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace plat::test {
namespace {

using devserver::RecordedRequest;
using devserver::Reply;

// Replies with method, path and body separated by spaces. A POST of "a=1&b=2" to /form gives "POST
// /form a=1&b=2".
Reply echo(const RecordedRequest& r) {
    return Reply::text(200, r.method + " " + r.path + " " + r.body);
}

class SessionTest : public SessionFixture {};

TEST_F(SessionTest, GetOverHTTPSSendsMergedHeadersAndDeliversTheBody) {
    startServer();
    server.route("GET", "/hello", Reply::text(200, "hello world").withHeader("X-Reply", "1"));
    auto config = URLSessionConfiguration::ephemeral();
    config.httpAdditionalHeaders.set("X-Session", Value("session"));
    config.httpAdditionalHeaders.set("X-Both", Value("from-session"));
    auto s = session(nullptr, config);
    URLRequest request(url("/hello"));
    // The request's own value for a field the session also sets must be the one sent.
    request.setValue("from-request", "X-Both");
    request.setValue("text/plain", "Accept");

    const auto out = load(s, request);
    ASSERT_FALSE(out.error) << out.error->description();
    EXPECT_EQ(text(out.data), "hello world");
    ASSERT_TRUE(out.response);
    EXPECT_EQ(out.response->statusCode(), 200);
    EXPECT_EQ(out.response->value("X-Reply"), "1");

    const auto recorded = server.requests();
    ASSERT_EQ(recorded.size(), 1u);
    const auto& r = recorded[0];
    EXPECT_TRUE(r.tls);
    EXPECT_EQ(r.host, "portal.example.test");
    EXPECT_EQ(r.header("x-both"), "from-request");
    EXPECT_EQ(r.header("x-session"), "session");
    EXPECT_EQ(r.header("accept"), "text/plain");
    // With no fields set for them, the session sends Accept-Encoding "gzip, deflate", no Expect
    // and no User-Agent.
    EXPECT_EQ(r.header("accept-encoding"), "gzip, deflate");
    EXPECT_FALSE(r.hasHeader("expect"));
    EXPECT_FALSE(r.hasHeader("user-agent"));
}

// The session's fields go out as text; a field that could break the request's head is left out, and a
// field the request sets itself, in any case, is the request's.
TEST_F(SessionTest, SessionFieldsGoOutAsTextUnlessTheRequestSetsThemOrTheyAreUnsafe) {
    startServer();
    server.route("GET", "/hello", Reply::text(200, "hello"));
    auto config = URLSessionConfiguration::ephemeral();
    // Non-string session values become text: 3 goes out as "3", and true as "1".
    config.httpAdditionalHeaders.set("X-Count", Value(3));
    config.httpAdditionalHeaders.set("X-Flag", Value(true));
    // A value holding CR LF must be dropped whole; neither the field nor the text after the line
    // break may reach the server.
    config.httpAdditionalHeaders.set("X-Injected", Value("a\r\nX-Smuggled: 1"));
    config.httpAdditionalHeaders.set("X-Mine", Value("from-session"));
    config.httpAdditionalHeaders.set("X-Kept", Value("kept"));
    auto s = session(nullptr, config);
    for (int round = 0; round < 2; ++round) { // the second request sees the same fields
        URLRequest request(url("/hello"));
        // The name is set in lowercase here yet still overrides the session's "X-Mine": field
        // names match without regard to case.
        request.setValue("from-request", "x-mine");
        const auto out = load(s, request);
        ASSERT_FALSE(out.error) << out.error->description();
    }
    const auto recorded = server.requests();
    ASSERT_EQ(recorded.size(), 2u);
    for (const auto& r : recorded) {
        EXPECT_EQ(r.header("x-count"), "3");
        EXPECT_EQ(r.header("x-flag"), "1");
        EXPECT_FALSE(r.hasHeader("x-injected"));
        EXPECT_FALSE(r.hasHeader("x-smuggled"));
        EXPECT_EQ(r.header("x-mine"), "from-request");
        EXPECT_EQ(r.header("x-kept"), "kept");
    }
}

TEST_F(SessionTest, PostOverPlainHTTPCarriesTheBodyWithTheDefaultContentType) {
    devserver::Options options;
    options.tls = false;
    startServer(options);
    server.route("POST", "/form", echo);
    auto s = session();
    URLRequest request(url("/form"));
    request.setHTTPMethod("POST");
    const std::string body = "a=1&b=2";
    request.setHTTPBody(Data(body.begin(), body.end()));

    const auto out = load(s, request);
    ASSERT_FALSE(out.error) << out.error->description();
    EXPECT_EQ(text(out.data), "POST /form a=1&b=2");
    const auto r = server.requests().at(0);
    EXPECT_FALSE(r.tls);
    // A body set without a Content-Type gets the form type. The Content-Length of 7 is the length
    // of "a=1&b=2".
    EXPECT_EQ(r.header("content-type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(r.header("content-length"), "7");
    EXPECT_FALSE(r.hasHeader("expect"));
}

// A connection kept alive in the pool may be gone by the time the next request goes down it. A request
// that is safe to repeat may then be sent again on a new connection; any other is sent once, and the
// failure is the caller's to retry or not.
TEST_F(SessionTest, OnlyRequestsSafeToRepeatAreSentAgainWhenAKeptAliveConnectionCloses) {
    startServer();
    // This route closes a kept-alive connection when the next request arrives on it, so the second
    // request goes down a dead connection.
    server.route("", "/keep", devserver::closeKeptAliveConnectionOnNextRequest(Reply::text(200, "ok")));
    // This route never sends a reply.
    server.route("", "/gone", Reply::dropped());
    auto s = session();
    // Counts recorded requests with this method and path; the request that hit the closed
    // connection is among them.
    const auto sent = [&](const std::string& method, const std::string& path) {
        size_t count = 0;
        for (const auto& r : server.requests()) {
            count += r.method == method && r.path == path;
        }
        return count;
    };
    for (const char* method : {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE"}) {
        SCOPED_TRACE(method);
        const std::string name = method;
        // Only GET and HEAD are treated as repeatable in this test.
        const bool safe = name == "GET" || name == "HEAD";
        // The first request leaves a connection in the pool; the next one is sent down it.
        ASSERT_FALSE(load(s, URLRequest(url("/keep"))).error);
        server.clearRequests();
        URLRequest request(url("/keep"));
        request.setHTTPMethod(method);
        if (!safe) {
            // Each unsafe method carries a one-byte body.
            request.setHTTPBody(Data{'x'});
        }
        const auto out = load(s, request);
        if (safe) {
            ASSERT_FALSE(out.error) << out.error->description();
            // Two recorded copies: the one that went down the closed connection and the one sent
            // again on a fresh connection.
            EXPECT_EQ(sent(method, "/keep"), 2u);
        } else {
            ASSERT_TRUE(out.error);
            EXPECT_EQ(out.error->domain, NSURLErrorDomain);
            // An unsafe request fails with connection lost, and the failure reaches the caller.
            EXPECT_EQ(out.error->code, NSURLErrorNetworkConnectionLost);
            EXPECT_EQ(sent(method, "/keep"), 1u);
        }
    }

    // Also where the answer never comes, the server sees the request once.
    ASSERT_FALSE(load(s, URLRequest(url("/keep"))).error);
    server.clearRequests();
    URLRequest post(url("/gone"));
    post.setHTTPMethod("POST");
    post.setHTTPBody(Data{'x'});
    const auto failed = load(s, post);
    ASSERT_TRUE(failed.error);
    EXPECT_EQ(failed.error->domain, NSURLErrorDomain);
    EXPECT_EQ(sent("POST", "/gone"), 1u);
}

// libcurl counts the requests it sent again per handle and gives up after five; the session's handles
// carry many transfers, so every one of these GETs must still be sent again when its connection is gone.
TEST_F(SessionTest, ASafeRequestIsSentAgainHoweverOftenKeptConnectionsClosedBefore) {
    startServer();
    server.route("", "/keep", devserver::closeKeptAliveConnectionOnNextRequest(Reply::text(200, "ok")));
    auto s = session();
    // Eight rounds is more than five, so a per-handle retry count that carried across transfers
    // would fail the later rounds.
    for (int round = 1; round <= 8; ++round) {
        SCOPED_TRACE(round);
        ASSERT_FALSE(load(s, URLRequest(url("/keep"))).error);
        server.clearRequests();
        const auto out = load(s, URLRequest(url("/keep")));
        ASSERT_FALSE(out.error) << out.error->description();
        EXPECT_EQ(text(out.data), "ok");
        // Each round records the request sent down the closed connection plus the one sent again.
        EXPECT_EQ(server.requests().size(), 2u);
    }
}

// One session's transfers share easy handles: each request goes out as its own, whatever the one before it
// on the same handle was.
TEST_F(SessionTest, EveryRequestKeepsItsOwnMethodBodyAndHeadersWhenHandlesAreShared) {
    devserver::Options options;
    options.tls = false;
    startServer(options);
    // Replies with method, body and X-Only value (or "-") separated by spaces. A GET with X-Only
    // and no body gives "GET  1", with two spaces where the empty body is.
    server.route("", "/echo", [](const RecordedRequest& r) {
        return Reply::text(200, r.method + " " + r.body + " " + (r.hasHeader("x-only") ? r.header("x-only") : "-"));
    });
    auto s = session();
    struct Step {
        std::string method;
        std::string body;
        bool header;
        std::string expected;
        bool streamed = false; // the body from a stream rather than from memory
    };
    // A handle that sent a body from memory is kept with its options too: whatever comes next on it must
    // carry neither that body nor that method.
    const std::vector<Step> steps = {
        {"GET", "", true, "GET  1"},     {"DELETE", "", false, "DELETE  -"}, {"GET", "", false, "GET  -"},
        {"HEAD", "", true, ""},          {"GET", "", false, "GET  -"},       {"POST", "p", true, "POST p 1"},
        {"GET", "", false, "GET  -"},    {"PUT", "u", false, "PUT u -"},     {"GET", "", true, "GET  1"},
        {"OPTIONS", "", false, "OPTIONS  -"}, {"GET", "", false, "GET  -"},
        {"POST", "a", false, "POST a -"}, {"DELETE", "", false, "DELETE  -"}, {"POST", "b", true, "POST b 1"},
        {"PUT", "c", false, "PUT c -"},  {"POST", "d", false, "POST d -"},
        {"POST", "e", false, "POST e -", true}, {"POST", "f", false, "POST f -"}, {"HEAD", "", false, ""},
        {"PUT", "g", true, "PUT g 1"},   {"OPTIONS", "", false, "OPTIONS  -"},
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const auto& step = steps[i];
        SCOPED_TRACE(std::to_string(i) + " " + step.method);
        URLRequest request(url("/echo"));
        request.setHTTPMethod(step.method);
        if (step.streamed)
            request.setHTTPBodyStream(InputStream::withData(Data(step.body.begin(), step.body.end())));
        else if (!step.body.empty())
            request.setHTTPBody(Data(step.body.begin(), step.body.end()));
        if (step.header)
            request.setValue("1", "X-Only");
        // Cleared before each step, so `requests()[0]` is this step's request.
        server.clearRequests();
        const auto out = load(s, request);
        ASSERT_FALSE(out.error) << out.error->description();
        ASSERT_TRUE(out.response);
        EXPECT_EQ(out.response->statusCode(), 200);
        EXPECT_EQ(text(out.data), step.expected);
        ASSERT_EQ(server.requests().size(), 1u);
        EXPECT_EQ(server.requests()[0].method, step.method);
        // An empty recorded body on a GET after a POST shows that no body from an earlier transfer
        // was left on the handle.
        EXPECT_EQ(server.requests()[0].body, step.body);
    }
}

// A kept handle leaves set what its last hop set alike (the URL, Accept-Encoding) and keeps its last
// response head's storage, and a request that sends the fields the last one sent shares their list: each
// request still goes to its own URL with its own Accept-Encoding and fields, and each response holds its
// own fields, however many, whatever the one before it held.
TEST_F(SessionTest, EveryRequestKeepsItsOwnURLAndFieldsAndEveryResponseItsFieldsWhenHandlesAreShared) {
    devserver::Options options;
    options.tls = false;
    startServer(options);
    for (const std::string path : {"/a", "/b"}) {
        server.route("", path, [path](const RecordedRequest& r) {
            // Longer than a string holds without storage of its own, and of another length on each path.
            auto reply =
                Reply::text(200, "ok").withHeader("X-Path", path + std::string(path == "/a" ? 20 : 40, '.'));
            if (path == "/b")
                reply.withHeader("X-Encoding-Seen", "accepts " + r.header("accept-encoding"));
            return reply;
        });
    }
    auto s = session();
    struct Step {
        std::string path;
        std::optional<std::string> encoding; // none: the session's default
        std::vector<std::string> tags;       // X-Tag fields, in order
    };
    // Paths alternate while encodings and tag counts grow and shrink (0, 1, 2 tags, then back to 1
    // and 0), so a request often sends fewer fields than the one before it.
    const std::vector<Step> steps = {
        {"/a", std::nullopt, {}},         {"/a", std::nullopt, {}},    {"/b", std::nullopt, {"1"}},
        {"/b", "identity", {"1"}},        {"/b", "identity", {"2"}},   {"/a", "identity", {"2", "3"}},
        {"/b", std::nullopt, {"2", "3"}}, {"/a", std::nullopt, {"2"}}, {"/a", std::nullopt, {}},
    };
    std::vector<std::shared_ptr<const HTTPURLResponse>> responses;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const auto& step = steps[i];
        SCOPED_TRACE(std::to_string(i) + " " + step.path + " " + step.encoding.value_or("default") + " " +
                     std::to_string(step.tags.size()));
        URLRequest request(url(step.path));
        if (step.encoding)
            request.setValue(*step.encoding, "Accept-Encoding");
        for (std::size_t t = 0; t < step.tags.size(); ++t)
            request.setValue(step.tags[t], "X-Tag-" + std::to_string(t));
        server.clearRequests();
        const auto out = load(s, request);
        ASSERT_FALSE(out.error) << out.error->description();
        ASSERT_TRUE(out.response);
        ASSERT_EQ(server.requests().size(), 1u);
        EXPECT_EQ(server.requests()[0].path, step.path);
        // A step without an encoding expects the session default "gzip, deflate".
        const std::string encoding = step.encoding.value_or("gzip, deflate");
        EXPECT_EQ(server.requests()[0].header("accept-encoding"), encoding);
        // Checks three tag slots. A step with fewer tags must carry none of the extra names; for
        // example, step 7's one tag must not bring x-tag-1 over from step 6.
        for (std::size_t t = 0; t < 3; ++t) {
            const std::string name = "x-tag-" + std::to_string(t);
            EXPECT_EQ(server.requests()[0].hasHeader(name), t < step.tags.size()) << name;
            if (t < step.tags.size()) {
                EXPECT_EQ(server.requests()[0].header(name), step.tags[t]);
            }
        }
        EXPECT_EQ(out.response->url(), url(step.path));
        EXPECT_EQ(out.response->value("X-Encoding-Seen"),
                  step.path == "/b" ? std::optional<std::string>("accepts " + encoding) : std::nullopt);
        responses.push_back(out.response);
    }
    // Checked only after every step has run, so a later response that wrote into an earlier one's
    // storage would show up here.
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(responses[i]->value("X-Path"),
                  steps[i].path + std::string(steps[i].path == "/a" ? 20 : 40, '.'));
    }
}

// A POST goes down a kept-alive connection the peer still holds open, as a GET does.
TEST_F(SessionTest, RequestsNotSafeToRepeatReuseALiveConnection) {
    devserver::Options options;
    options.tls = false;
    startServer(options);
    // The reply reports the request's position on its connection. Expecting i for the i-th request
    // means all four went down one connection.
    server.route("", "/count", [](const RecordedRequest& r) {
        return Reply::text(200, r.method + " " + std::to_string(r.onConnection));
    });
    auto s = session();
    ASSERT_FALSE(load(s, URLRequest(url("/count"))).error);
    for (int i = 2; i <= 4; ++i) {
        URLRequest post(url("/count"));
        post.setHTTPMethod(i == 3 ? "PUT" : "POST");
        post.setHTTPBody(Data{'x'});
        const auto out = load(s, post);
        ASSERT_FALSE(out.error) << out.error->description();
        EXPECT_EQ(text(out.data), post.httpMethod() + " " + std::to_string(i));
    }
}

TEST_F(SessionTest, DelegateHearsEveryEventInOrderAndTheResponseWaitsForItsAnswer) {
    startServer();
    // A 200000-byte body arrives in several chunks, yet "data" appears once in the log.
    server.route("GET", "/data", Reply::text(200, std::string(200000, 'x')));
    auto delegate = std::make_shared<RecordingDelegate>();
    delegate->implement({URLSessionSelector::didReceiveResponse, URLSessionSelector::didReceiveData,
                         URLSessionSelector::didFinishCollectingMetrics,
                         URLSessionSelector::didCompleteWithError,
                         URLSessionSelector::didBecomeInvalidWithError});
    auto s = session(delegate);
    auto task = s->dataTask(URLRequest(url("/data")));
    // A new task is suspended and sends nothing until `resume`.
    EXPECT_EQ(task->state(), URLSessionTaskState::suspended);
    task->resume();
    ASSERT_TRUE(waitFor([&] { return delegate->completed; }));

    EXPECT_EQ(delegate->events, (std::vector<std::string>{"response:200", "data", "metrics", "complete"}));
    EXPECT_EQ(delegate->body.size(), 200000u);
    EXPECT_EQ(task->state(), URLSessionTaskState::completed);
    EXPECT_EQ(task->countOfBytesReceived(), 200000);
    ASSERT_TRUE(task->response());
    EXPECT_EQ(task->response()->statusCode(), 200);

    s->finishTasksAndInvalidate();
    ASSERT_TRUE(waitFor([&] { return delegate->invalidated; }));
    EXPECT_EQ(delegate->events.back(), "invalid");
    EXPECT_EQ(s->delegate(), nullptr); // released once invalid

    // The metrics the delegate shared stay whole once the task and its session are gone.
    ASSERT_TRUE(delegate->metrics);
    // Drops every holder of the task and the session, including the fixture's list, so only the
    // delegate's `metrics` pointer remains.
    task.reset();
    s.reset();
    sessions.clear();
    ASSERT_EQ(delegate->metrics->transactionMetrics.size(), 1u);
    const auto& exchange = delegate->metrics->transactionMetrics.front();
    ASSERT_TRUE(exchange.request && exchange.response);
    EXPECT_EQ(exchange.request->url(), url("/data"));
    EXPECT_EQ(exchange.response->statusCode(), 200);
    // What only the transport knows reaches a delegate that collects metrics.
    EXPECT_EQ(exchange.networkProtocolName, "http/1.1");
    EXPECT_EQ(exchange.remoteAddress, "127.0.0.1");
    EXPECT_GT(exchange.remotePort, 0);
}

TEST_F(SessionTest, MetricsReachTheDelegateFromOS10On) {
    startServer();
    server.route("GET", "/data", Reply::text(200, "body"));
    // Saved here and restored after the loop, so later tests see the original version.
    const auto before = ProcessInfo::processInfo().operatingSystemVersion();
    for (const char* version : {"9.3.5", "10.0", "12.4"}) {
        SCOPED_TRACE(version);
        plat::sim::Process::setOperatingSystemVersion(*OperatingSystemVersion::parse(version));
        auto delegate = std::make_shared<RecordingDelegate>();
        delegate->implement(
            {URLSessionSelector::didFinishCollectingMetrics, URLSessionSelector::didCompleteWithError});
        auto s = session(delegate);
        s->dataTask(URLRequest(url("/data")))->resume();
        ASSERT_TRUE(waitFor([&] { return delegate->completed; }));
        // Only "9.3.5" is below 10, so it alone expects no "metrics" event.
        const bool told = std::string_view(version) != "9.3.5";
        const std::vector<std::string> expected =
            told ? std::vector<std::string>{"metrics", "complete"} : std::vector<std::string>{"complete"};
        EXPECT_EQ(delegate->events, expected);
    }
    plat::sim::Process::setOperatingSystemVersion(before);
}

TEST_F(SessionTest, CancellingTheResponseEndsTheTaskWithCancelled) {
    startServer();
    server.route("GET", "/data", Reply::text(200, "body"));
    auto delegate = std::make_shared<RecordingDelegate>();
    delegate->implement({URLSessionSelector::didReceiveResponse, URLSessionSelector::didReceiveData,
                         URLSessionSelector::didCompleteWithError});
    // Answering the response with cancel ends the task with -999 and no "data" event, as the log
    // below shows.
    delegate->responseAnswer = URLSessionResponseDisposition::cancel;
    auto s = session(delegate);
    s->dataTask(URLRequest(url("/data")))->resume();
    ASSERT_TRUE(waitFor([&] { return delegate->completed; }));
    EXPECT_EQ(delegate->events, (std::vector<std::string>{"response:200", "complete:-999"}));
}

struct RedirectCase {
    int status;
    std::string method;
    std::string expectedMethod;
    std::string expectedBody;
};

TEST_F(SessionTest, RedirectsRewriteTheMethodAsTheStatusSays) {
    startServer();
    server.route("", "/target", echo);
    // 301, 302 and 303 turn POST into a GET without a body, and 303 does the same to PUT. 307 and
    // 308 keep method and body, and 302 keeps PUT.
    const std::vector<RedirectCase> cases = {
        {301, "POST", "GET", ""},       {302, "POST", "GET", ""},         {303, "POST", "GET", ""},
        {303, "PUT", "GET", ""},        {307, "POST", "POST", "payload"}, {308, "PUT", "PUT", "payload"},
        {302, "PUT", "PUT", "payload"},
    };
    auto s = session();
    for (const auto& c : cases) {
        // Each status gets its own route, which redirects to the echo at /target.
        server.route("", "/from" + std::to_string(c.status), Reply::redirect(c.status, "/target"));
        URLRequest request(url("/from" + std::to_string(c.status)));
        request.setHTTPMethod(c.method);
        // Every request carries "payload"; the expected body shows whether it survived the
        // redirect.
        request.setHTTPBody(Data{'p', 'a', 'y', 'l', 'o', 'a', 'd'});
        const auto out = load(s, request);
        ASSERT_FALSE(out.error) << c.status;
        EXPECT_EQ(text(out.data), c.expectedMethod + " /target " + c.expectedBody)
            << c.status << " " << c.method;
        // The response reports the final URL after the redirect, not the one requested.
        EXPECT_EQ(out.response->url().absoluteString(), base + "/target");
    }
}

// Credentials set on a request stay with its origin (scheme, host and port): the request a redirect to another
// origin makes has lost them, one to the same origin keeps them, and the other fields go along either way.
TEST_F(SessionTest, CredentialFieldsDoNotFollowARedirectToAnotherOrigin) {
    startServer();
    server.route("GET", "/landing", Reply::text(200, "landed"));
    struct Case {
        const char* location;
        // The cases are the same origin (explicit :443 equals https's default port), another host,
        // another scheme and another port.
        bool keepsCredentials;
    } cases[] = {
        {"/landing", true},
        {"https://portal.example.test/landing", true},
        {"https://portal.example.test:443/landing", true},
        {"https://www.example.test/landing", false},
        {"http://portal.example.test/landing", false},
        {"https://portal.example.test:8443/landing", false},
    };
    auto delegate = std::make_shared<RecordingDelegate>();
    delegate->implement({URLSessionSelector::willPerformHTTPRedirection, URLSessionSelector::didReceiveData,
                         URLSessionSelector::didCompleteWithError});
    std::optional<URLRequest> next;
    bool follow = false;
    // Every proposed request is captured; `follow` decides whether it is actually sent.
    delegate->onRedirect = [&](const HTTPURLResponse&, URLRequest request) -> std::optional<URLRequest> {
        next = request;
        return follow ? std::optional<URLRequest>(std::move(request)) : std::nullopt;
    };
    auto s = session(delegate);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.location);
        server.route("GET", "/moved", Reply::redirect(302, c.location));
        URLRequest request(url("/moved"));
        request.setValue("Bearer secret", "Authorization");
        request.setValue("Basic cHJveHk6cHc=", "Proxy-Authorization");
        request.setValue("sid=42", "Cookie");
        request.setValue("kept", "X-Trace");
        // Redirects within the origin are followed onto the wire; the others are looked at where the delegate
        // is asked, which is the request that would be sent.
        follow = c.keepsCredentials;
        next.reset();
        // The same delegate serves every case, so its completion flag is cleared before each task.
        delegate->completed = false;
        s->dataTask(request)->resume();
        ASSERT_TRUE(waitFor([&] { return delegate->completed; }));
        ASSERT_TRUE(next);
        EXPECT_EQ(next->value("Authorization").value_or(""), c.keepsCredentials ? "Bearer secret" : "");
        EXPECT_EQ(next->value("Proxy-Authorization").value_or(""), c.keepsCredentials ? "Basic cHJveHk6cHc=" : "");
        EXPECT_EQ(next->value("Cookie").value_or(""), c.keepsCredentials ? "sid=42" : "");
        EXPECT_EQ(next->value("X-Trace").value_or(""), "kept");
        if (follow) {
            ASSERT_FALSE(delegate->completionError) << delegate->completionError->description();
            // After following a same-origin redirect, the request the server received still
            // carries the credentials.
            const auto landed = server.requests().back();
            ASSERT_EQ(landed.path, "/landing");
            EXPECT_EQ(landed.header("authorization"), "Bearer secret");
            EXPECT_EQ(landed.header("cookie"), "sid=42");
        }
    }
}

TEST_F(SessionTest, DelegateSeesEachHopAndMayRefuseARedirect) {
    startServer();
    server.route("GET", "/a", Reply::redirect(302, "/b"));
    server.route("GET", "/b", Reply::redirect(301, base + "/c").withHeader("X-Hop", "b"));
    server.route("GET", "/c", echo);
    auto delegate = std::make_shared<RecordingDelegate>();
    delegate->implement({URLSessionSelector::willPerformHTTPRedirection, URLSessionSelector::didReceiveData,
                         URLSessionSelector::didReceiveResponse, URLSessionSelector::didCompleteWithError});
    int hops = 0;
    // The first hop is followed and the second refused, so the 301 from /b becomes the task's
    // response.
    delegate->onRedirect = [&](const HTTPURLResponse&, URLRequest next) -> std::optional<URLRequest> {
        if (++hops == 2)
            return std::nullopt;
        return next;
    };
    auto s = session(delegate);
    auto task = s->dataTask(URLRequest(url("/a")));
    task->resume();
    ASSERT_TRUE(waitFor([&] { return delegate->completed; }));
    EXPECT_EQ(delegate->events,
              (std::vector<std::string>{"redirect:302", "redirect:301", "response:301", "complete"}));
    EXPECT_EQ(task->response()->value("X-Hop"), "b");
    // Since the refused hop to /c was never sent, only /a and /b reached the server.
    EXPECT_EQ(task->currentRequest()->url()->absoluteString(), base + "/b");
    EXPECT_EQ(server.requestCount(), 2u);
}

TEST_F(SessionTest, MoreThanSixteenRedirectsFail) {
    startServer();
    server.route("GET", "/loop", Reply::redirect(302, "/loop"));
    auto s = session();
    const auto out = load(s, URLRequest(url("/loop")));
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->code, NSURLErrorHTTPTooManyRedirects);
    // 17 requests are the first one plus 16 followed redirects; the next redirect fails the task.
    EXPECT_EQ(server.requestCount(), 17u);
}

TEST_F(SessionTest, CookiesAreStoredAndSentOnlyWhereTheyMatch) {
    startServer();
    server.route("GET", "/login",
                 Reply::text(200, "ok")
                     .withHeader("Set-Cookie", "sid=abc; Path=/app; Expires=Wed, 21 Oct 2099 07:28:00 GMT")
                     .withHeader("Set-Cookie", "theme=dark; Domain=example.test; Path=/"));
    server.route("GET", "/app/page", Reply::text(200, "page"));
    server.route("GET", "/other", Reply::text(200, "other"));
    auto config = URLSessionConfiguration::ephemeral();
    // Accepts cookies from any response, not only those of the main document's domain.
    config.httpCookieAcceptPolicy = HTTPCookieAcceptPolicy::always;
    auto s = session(nullptr, config);

    ASSERT_FALSE(load(s, URLRequest(url("/login"))).error);
    // Both Set-Cookie fields of one response are stored.
    EXPECT_EQ(config.httpCookieStorage->cookies().size(), 2u);
    ASSERT_FALSE(load(s, URLRequest(url("/app/page"))).error);
    ASSERT_FALSE(load(s, URLRequest(url("/other"))).error);
    ASSERT_FALSE(load(s, URLRequest(*URL::parse("https://www.example.test/app/page"))).error);
    URLRequest noCookies(url("/app/page"));
    noCookies.setHTTPShouldHandleCookies(false);
    ASSERT_FALSE(load(s, noCookies).error);

    const auto r = server.requests();
    ASSERT_EQ(r.size(), 5u);
    EXPECT_FALSE(r[0].hasHeader("cookie"));
    // /app/page matches both cookies. /other fails sid's Path=/app. www gets only theme through
    // its Domain attribute. The last request has cookie handling turned off.
    EXPECT_EQ(r[1].header("cookie"), "sid=abc; theme=dark");
    EXPECT_EQ(r[2].header("cookie"), "theme=dark");
    EXPECT_EQ(r[3].header("cookie"), "theme=dark"); // sid is host-only
    EXPECT_FALSE(r[4].hasHeader("cookie"));
}

TEST_F(SessionTest, ClosedPortFailsWithCannotConnect) {
    startServer();
    // Binding to port 0 with the zero-initialised address makes the kernel pick a free loopback
    // port, which `getsockname` then reads back.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    const int port = ntohs(addr.sin_port);
    ::close(fd); // bound, never listening, now closed: nothing answers there

    auto s = session();
    const std::string target = "http://127.0.0.1:" + std::to_string(port) + "/x";
    const auto out = load(s, URLRequest(*URL::parse(target)));
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->domain, NSURLErrorDomain);
    EXPECT_EQ(out.error->code, NSURLErrorCannotConnectToHost);
    // The failing URL appears both as a string and as a URL in the error's userInfo, and both read
    // back as the target text.
    EXPECT_EQ(out.error->userInfoValue(NSURLErrorFailingURLStringErrorKey)->stringValue(), target);
    EXPECT_EQ(out.error->userInfoValue(NSURLErrorFailingURLErrorKey)->stringValue(), target);
    ASSERT_TRUE(out.error->underlyingError);
    EXPECT_EQ(out.error->underlyingError->domain, PlatCurlErrorDomain);
    EXPECT_EQ(out.error->underlyingError->code, 7); // CURLE_COULDNT_CONNECT
}

TEST_F(SessionTest, NoRouteToTheNetworkFailsWithNotConnected) {
    // TCP to a multicast group has no route on Linux: the kernel answers ENETUNREACH at once.
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(9);
    group.sin_addr.s_addr = htonl(0xE0000001); // 224.0.0.1
    // `errno` is read only when `connect` fails, which `&&` ensures.
    const bool unreachable =
        ::connect(probe, reinterpret_cast<sockaddr*>(&group), sizeof group) != 0 && errno == ENETUNREACH;
    ::close(probe);
    if (!unreachable)
        GTEST_SKIP() << "this kernel routes TCP to 224.0.0.1";

    const auto out = load(session(), URLRequest(*URL::parse("http://224.0.0.1:9/x")));
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->code, NSURLErrorNotConnectedToInternet);
    EXPECT_EQ(out.error->localizedDescription(), "The Internet connection appears to be offline.");
    ASSERT_TRUE(out.error->underlyingError);
    EXPECT_EQ(out.error->underlyingError->code, 7); // CURLE_COULDNT_CONNECT
}

TEST_F(SessionTest, WhileReachabilitySaysOfflineNothingIsSent) {
    startServer();
    server.route("GET", "/page", Reply::text(200, "page"));
    auto s = session();
    // A flags value of 0 makes the session fail at once with not-connected, so the server records
    // nothing.
    sim::Network::setReachability(0);
    auto out = load(s, URLRequest(url("/page")));
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->code, NSURLErrorNotConnectedToInternet);
    EXPECT_EQ(server.requestCount(), 0u);

    // Reachable over WWAN counts as online, so the same session succeeds afterwards.
    sim::Network::setReachability(kReachabilityFlagsReachable | kReachabilityFlagsIsWWAN);
    out = load(s, URLRequest(url("/page")));
    ASSERT_FALSE(out.error) << out.error->description();
    EXPECT_EQ(text(out.data), "page");
}

TEST_F(SessionTest, StalledServerTimesOut) {
    startServer();
    // This route stalls. With a one-second timeout, the load must fail well within the four-second
    // bound checked below.
    server.route("GET", "/stall", Reply::stalled(1000, "partial"));
    auto s = session();
    URLRequest request(url("/stall"));
    request.setTimeoutInterval(1);
    const auto started = std::chrono::steady_clock::now();
    const auto out = load(s, request);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->code, NSURLErrorTimedOut);
}

TEST_F(SessionTest, UnparsableAndUnsupportedURLsFailWithoutTouchingTheNetwork) {
    startServer();
    auto s = session();
    // A scheme other than http or https is unsupported. A relative URL or a missing URL is a bad
    // URL.
    EXPECT_EQ(load(s, URLRequest(*URL::parse("ftp://portal.example.test/file"))).error->code,
              NSURLErrorUnsupportedURL);
    EXPECT_EQ(load(s, URLRequest(*URL::parse("relative/path"))).error->code, NSURLErrorBadURL);
    EXPECT_EQ(load(s, URLRequest(std::nullopt)).error->code, NSURLErrorBadURL);
    // A web URL without a host is a bad one; any other scheme is unsupported, with a host or without.
    EXPECT_EQ(load(s, URLRequest(*URL::parse("HTTPS:///no-host"))).error->code, NSURLErrorBadURL);
    EXPECT_EQ(load(s, URLRequest(*URL::parse("https://[]/"))).error->code, NSURLErrorBadURL);
    EXPECT_EQ(load(s, URLRequest(*URL::parse("mailto:someone@h.test"))).error->code,
              NSURLErrorUnsupportedURL);
    EXPECT_EQ(load(s, URLRequest(*URL::parse("https-x://h.test/"))).error->code, NSURLErrorUnsupportedURL);
    // No URL above reached the server.
    EXPECT_EQ(server.requestCount(), 0u);

    // The scheme is matched in any case.
    server.route("GET", "/any-case", Reply::text(200, "ok"));
    std::string upper = url("/any-case").absoluteString();
    const auto colon = upper.find(':');
    std::transform(upper.begin(), upper.begin() + static_cast<std::ptrdiff_t>(colon), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    const auto out = load(s, URLRequest(*URL::parse(upper)));
    ASSERT_FALSE(out.error) << upper << ": " << out.error->description();
    EXPECT_EQ(text(out.data), "ok");
}

struct TrustCase {
    const char* name;
    devserver::CertificateMode mode;
};

TEST_F(SessionTest, DefaultTrustRefusesAnUntrustedOrMisnamedCertificate) {
    // The server is restarted with each certificate mode, and each run gets a fresh session.
    for (const TrustCase c : {TrustCase{"self-signed", devserver::CertificateMode::SelfSigned},
                              TrustCase{"wrong host", devserver::CertificateMode::WrongHost}}) {
        devserver::Options options;
        options.certificateMode = c.mode;
        server.stop();
        startServer(options);
        server.route("GET", "/secret", Reply::text(200, "secret"));
        auto s = session();
        const auto out = load(s, URLRequest(url("/secret")));
        ASSERT_TRUE(out.error) << c.name;
        EXPECT_EQ(out.error->code, NSURLErrorServerCertificateUntrusted) << c.name;
        // Trust fails during the TLS handshake, so no HTTP request is ever recorded.
        EXPECT_EQ(server.requestCount(), 0u) << c.name;
    }
}

TEST_F(SessionTest, ServerTrustChallengeGoesToTheSessionFirstAndItsAnswerDecides) {
    devserver::Options options;
    options.certificateMode = devserver::CertificateMode::SelfSigned;
    startServer(options);
    server.route("GET", "/pinned", Reply::text(200, "pinned"));

    // Accepting the presented trust lets even a self-signed server through (the app's own pinning).
    auto accepting = std::make_shared<RecordingDelegate>();
    // With both selectors implemented, the server-trust challenge arrives through the
    // session-level callback.
    accepting->implement(
        {URLSessionSelector::didReceiveChallenge, URLSessionSelector::taskDidReceiveChallenge});
    std::string challengedHost;
    accepting->onChallenge = [&](const URLAuthenticationChallenge& c) {
        challengedHost = c.protectionSpace.host;
        EXPECT_TRUE(c.protectionSpace.serverTrust);
        return URLSessionAuthChallengeDisposition::useCredential;
    };
    auto out = load(session(accepting), URLRequest(url("/pinned")));
    ASSERT_FALSE(out.error) << out.error->description();
    EXPECT_EQ(text(out.data), "pinned");
    EXPECT_EQ(challengedHost, "portal.example.test");
    EXPECT_EQ(accepting->events.at(0),
              std::string("sessionChallenge:") + NSURLAuthenticationMethodServerTrust);

    // Cancelling the challenge: -999, and the request never reaches the server.
    auto cancelling = std::make_shared<RecordingDelegate>();
    // With only the task-level selector implemented, the server-trust challenge is put to the task
    // instead.
    cancelling->implement({URLSessionSelector::taskDidReceiveChallenge});
    cancelling->onChallenge = [](const URLAuthenticationChallenge&) {
        return URLSessionAuthChallengeDisposition::cancelAuthenticationChallenge;
    };
    out = load(session(cancelling), URLRequest(url("/pinned")));
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->code, NSURLErrorCancelled);
    EXPECT_EQ(cancelling->events.at(0), std::string("taskChallenge:") + NSURLAuthenticationMethodServerTrust);
    // The one recorded request is the accepting session's; the cancelled load added none.
    EXPECT_EQ(server.requestCount(), 1u);
}

TEST_F(SessionTest, BasicAuthenticationAsksTheTaskAndRetriesWithTheCredential) {
    startServer();
    server.route("GET", "/private", [](const RecordedRequest& r) {
        if (r.header("authorization") == "Basic dXNlcjpwYXNz") // user:pass
            return Reply::text(200, "welcome");
        return Reply::text(401, "denied").withHeader("WWW-Authenticate", "Basic realm=\"portal\"");
    });
    auto delegate = std::make_shared<RecordingDelegate>();
    delegate->implement({URLSessionSelector::taskDidReceiveChallenge});
    std::vector<int64_t> failureCounts;
    std::string password = "wrong";
    // Server trust takes the default path, so only the Basic challenges are counted.
    delegate->onChallenge = [&](const URLAuthenticationChallenge& c) {
        if (c.protectionSpace.authenticationMethod == NSURLAuthenticationMethodServerTrust)
            return URLSessionAuthChallengeDisposition::performDefaultHandling;
        failureCounts.push_back(c.previousFailureCount);
        EXPECT_EQ(c.protectionSpace.realm, "portal");
        EXPECT_EQ(c.protectionSpace.authenticationMethod, NSURLAuthenticationMethodHTTPBasic);
        return URLSessionAuthChallengeDisposition::useCredential;
    };
    // The first credential carries "wrong" and every later one "pass". The first retry fails and
    // the second succeeds, giving failure counts 0 then 1.
    delegate->credentialFor = [&](const URLAuthenticationChallenge&) {
        auto c = URLCredential("user", password, URLCredentialPersistence::none);
        password = "pass";
        return c;
    };
    auto out = load(session(delegate), URLRequest(url("/private")));
    ASSERT_FALSE(out.error);
    EXPECT_EQ(text(out.data), "welcome");
    EXPECT_EQ(failureCounts, (std::vector<int64_t>{0, 1}));

    // Without a delegate answer and no stored credential, the 401 itself is the response.
    out = load(session(), URLRequest(url("/private")));
    ASSERT_FALSE(out.error);
    EXPECT_EQ(out.response->statusCode(), 401);
    EXPECT_EQ(text(out.data), "denied");
}

TEST_F(SessionTest, DigestAuthenticationAnswersWithADigestOfTheCredential) {
    startServer();
    server.route("", "/digest", [](const RecordedRequest& r) {
        if (digestMatches(r, "authorization", "site", "secret"))
            return Reply::text(200, "welcome");
        return Reply::text(401, "denied")
            .withHeader("WWW-Authenticate", "Digest realm=\"site\", nonce=\"n0nce\"");
    });
    auto delegate = std::make_shared<RecordingDelegate>();
    delegate->implement({URLSessionSelector::taskDidReceiveChallenge});
    std::vector<std::string> methods;
    delegate->onChallenge = [&](const URLAuthenticationChallenge& c) {
        if (c.protectionSpace.authenticationMethod == NSURLAuthenticationMethodServerTrust)
            return URLSessionAuthChallengeDisposition::performDefaultHandling;
        methods.push_back(c.protectionSpace.authenticationMethod);
        return URLSessionAuthChallengeDisposition::useCredential;
    };
    // Digest quotes the user name, so a colon in it is the user's, not the start of the password.
    delegate->credentialFor = [](const URLAuthenticationChallenge&) {
        // The Digest response is checked against password "secret" and realm "site", which the
        // route's challenge names.
        return URLCredential("corp:user", "secret", URLCredentialPersistence::none);
    };
    const auto out = load(session(delegate), URLRequest(url("/digest")));
    ASSERT_FALSE(out.error) << out.error->description();
    EXPECT_EQ(text(out.data), "welcome");
    EXPECT_EQ(methods, std::vector<std::string>{NSURLAuthenticationMethodHTTPDigest});
    // The user name read back from the header keeps its colon.
    EXPECT_EQ(digestFields(server.requests().back().header("authorization"))["username"], "corp:user");

    // A POST is sent again with the answer to the challenge: that second copy is asked for, not a resend.
    server.clearRequests();
    URLRequest post(url("/digest"));
    post.setHTTPMethod("POST");
    post.setHTTPBody(Data{'x'});
    const auto posted = load(session(delegate), post);
    ASSERT_FALSE(posted.error) << posted.error->description();
    EXPECT_EQ(text(posted.data), "welcome");
    const auto posts = server.requests();
    ASSERT_FALSE(posts.empty());
    // The last POST carries both a valid Digest answer and the original body "x".
    EXPECT_TRUE(digestMatches(posts.back(), "authorization", "site", "secret"));
    EXPECT_EQ(posts.back().body, "x");
}

TEST_F(SessionTest, ResponseOverTheSizeCapFailsCleanly) {
    startServer();
    server.route("GET", "/big", Reply::generated(300000));
    // The same 300000-byte body is served with a length and chunked, and both exceed the
    // 100000-byte cap.
    server.route("GET", "/big-chunked", Reply::generated(300000, true));
    auto config = URLSessionConfiguration::ephemeral();
    config.maximumResponseBodyBytes = 100000;
    auto s = session(nullptr, config);
    for (const char* path : {"/big", "/big-chunked"}) {
        const auto out = load(s, URLRequest(url(path)));
        ASSERT_TRUE(out.error) << path;
        EXPECT_EQ(out.error->code, NSURLErrorDataLengthExceedsMaximum) << path;
        // A task over the cap delivers no data at all, not a truncated body.
        EXPECT_FALSE(out.data) << path;
    }
}

// The session's table of tasks reuses the entries of completed ones: its lists hold exactly the tasks that
// have not completed, each once, whatever ran before them.
TEST_F(SessionTest, TheTaskListsHoldExactlyTheTasksNotCompleted) {
    startServer();
    server.route("GET", "/data", Reply::text(200, "ok"));
    server.route("GET", "/stall", Reply::stalled(1000, "partial"));
    auto s = session();
    // Three completed tasks come first, so their entries in the task table are free for reuse.
    for (int i = 0; i < 3; ++i)
        ASSERT_FALSE(load(s, URLRequest(url("/data"))).error);
    server.clearRequests();
    bool cancelled = false;
    auto running = s->dataTask(URLRequest(url("/stall")), [&](auto, auto, auto error) {
        cancelled = error && error->code == NSURLErrorCancelled;
    });
    running->resume();
    // A task that is created but never resumed still counts as not completed.
    const auto waiting = s->dataTask(URLRequest(url("/data"))); // never resumed
    const auto download = s->downloadTask(URLRequest(url("/data")));
    // Completes while the other tasks are outstanding, so its entry must leave the lists.
    ASSERT_FALSE(load(s, URLRequest(url("/data"))).error); // completes among them
    // Two recorded requests are the stalled one and the load above.
    ASSERT_TRUE(server.waitForRequests(2, std::chrono::seconds(10)));

    auto ids = [](const URLSession::TaskList& tasks) {
        std::vector<uint64_t> list;
        for (const auto& task : tasks)
            list.push_back(task->taskIdentifier());
        std::sort(list.begin(), list.end());
        return list;
    };
    std::optional<std::vector<uint64_t>> all, data, uploads, downloads;
    s->getAllTasks([&](URLSession::TaskList tasks) { all = ids(tasks); });
    s->getTasks([&](URLSession::TaskList d, URLSession::TaskList u, URLSession::TaskList l) {
        data = ids(d);
        uploads = ids(u);
        downloads = ids(l);
    });
    // Both task-list callbacks run asynchronously, so the wait covers both results.
    ASSERT_TRUE(waitFor([&] { return all && data; }));
    auto sorted = [](std::vector<uint64_t> list) {
        std::sort(list.begin(), list.end());
        return list;
    };
    EXPECT_EQ(*all,
              sorted({running->taskIdentifier(), waiting->taskIdentifier(), download->taskIdentifier()}));
    EXPECT_EQ(*data, sorted({running->taskIdentifier(), waiting->taskIdentifier()}));
    // The download task, though never resumed, appears only in the downloads list.
    EXPECT_EQ(*uploads, std::vector<uint64_t>{});
    EXPECT_EQ(*downloads, std::vector<uint64_t>{download->taskIdentifier()});

    running->cancel();
    // The cancelled task's handler sees -999, and then the task leaves the lists.
    ASSERT_TRUE(waitFor([&] { return cancelled; }));
    all.reset();
    s->getAllTasks([&](URLSession::TaskList tasks) { all = ids(tasks); });
    ASSERT_TRUE(waitFor([&] { return all.has_value(); }));
    EXPECT_EQ(*all, sorted({waiting->taskIdentifier(), download->taskIdentifier()}));
}

TEST_F(SessionTest, InvalidateAndCancelCancelsRunningTasksThenReportsInvalid) {
    startServer();
    server.route("GET", "/stall", Reply::stalled(1000, "partial"));
    auto delegate = std::make_shared<RecordingDelegate>();
    delegate->implement(
        {URLSessionSelector::didCompleteWithError, URLSessionSelector::didBecomeInvalidWithError});
    auto s = session(delegate);
    s->dataTask(URLRequest(url("/stall")))->resume();
    ASSERT_TRUE(server.waitForRequests(1, std::chrono::seconds(10)));
    s->invalidateAndCancel();
    // A task made after invalidation is never running.
    EXPECT_TRUE(s->dataTask(URLRequest(url("/stall")))->state() != URLSessionTaskState::running);
    ASSERT_TRUE(waitFor([&] { return delegate->invalidated; }));
    // The running task completes as cancelled before the session reports itself invalid.
    EXPECT_EQ(delegate->events, (std::vector<std::string>{"complete:-999", "invalid"}));
}

} // namespace
} // namespace plat::test
