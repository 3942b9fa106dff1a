// The push client's transport: how a request looks on the wire, how replies and failures become blocks
// and errors, re-attempts, the keyed batch, the synchronous send, refusals, and the network type.

#include "push/RadIrivozClient.hpp"
#include "push/RadIrivozHelper.hpp"
#include "push/RadIrivozReachability.hpp"
#include "push/RadIrivozRequests.hpp"
#include "push/tests/PushTestSupport.hpp"
#include "platform/dispatch/Backend.hpp"
#include "platform/foundation/Console.hpp"
#include "platform/foundation/Date.hpp"
#include "platform/foundation/Json.hpp"
#include "platform/foundation/NotificationCenter.hpp"
#include "platform/uikit/UIKitTypes.hpp"

#include "push/tests/TestAppId.hpp"

#include <gtest/gtest.h>

namespace {

using namespace push::test;
using plat::ScriptedReply;
using plat::Virtual;

using radirivoz_test::kAppId;

RadIrivozRequestPtr request(int32_t method, std::string path, std::optional<plat::Dictionary> parameters) {
    auto r = std::make_shared<RadIrivozRequest>();
    r->setMethod(method);
    r->setPath(std::move(path));
    r->setParameters(std::move(parameters));
    return r;
}

// The raw body bytes as text, for failure messages and for parsing the JSON back.
std::string bodyText(const plat::ScriptedRequest& r) {
    return std::string(r.body.begin(), r.body.end());
}

// Restarts the search one character after each match, so overlapping occurrences are counted too;
// used to count log lines.
size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

using RadIrivozClientTest = ScriptedPushTest;

// Parameters go to the query for GET and DELETE, to a pretty JSON body for POST and PUT, nowhere else;
// every request asks for and sends JSON.
struct ShapeCase {
    // Used by PrintTo and the instantiation to name each case.
    const char* name;
    int32_t method;
    std::optional<plat::Dictionary> parameters;
    std::string url;     // after the API root
    std::string body;    // "" for none; "{" for a JSON body that must parse back to the parameters
    const char* wireMethod;
};

void PrintTo(const ShapeCase& c, std::ostream* os) {
    *os << c.name;
}

// Joins the scripted-network fixture with the case parameter.
class RequestShapeTest : public RadIrivozClientTest, public ::testing::WithParamInterface<ShapeCase> {};

// One 200 reply with an empty body, routed at the API root, answers the single request each case
// sends.
TEST_P(RequestShapeTest, PutsTheParametersWhereTheMethodWantsThem) {
    const ShapeCase& c = GetParam();
    net->route("", apiURL(""), ScriptedReply::text(200, ""));
    Outcome outcome;
    RadIrivozClient::sharedClient().executeRequest(request(c.method, "things", c.parameters), outcome.success(),
                                                   outcome.failure());
    Virtual::runUntilIdle();

    auto sent = net->requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, c.wireMethod);
    EXPECT_EQ(sent[0].url, apiURL(c.url));
    EXPECT_EQ(header(sent[0], "Content-Type"), "application/json");
    EXPECT_EQ(header(sent[0], "Accept"), "application/json");
    if (c.body.empty()) {
        EXPECT_TRUE(sent[0].body.empty()) << bodyText(sent[0]);
    } else {
        // A newline in the body is taken as the sign of pretty-printing.
        EXPECT_NE(bodyText(sent[0]).find('\n'), std::string::npos) << "pretty-printed";
        auto parsed = plat::JSONSerialization::jsonObject(bodyText(sent[0]));
        ASSERT_TRUE(parsed.ok());
        EXPECT_EQ(*parsed, plat::Value(*c.parameters));
    }
    // An empty 200 reply counts as a success.
    EXPECT_EQ(outcome.successes, 1);
}

// The space in "b c" must become %20. Query pairs follow the dictionary's order: app_id first,
// then a.
const plat::Dictionary kParams{{"app_id", "x"}, {"a", "b c"}};

// HEAD carries neither a query nor a body, even with parameters. The last case shows &, =, ? and #
// percent-encoded inside both keys and values.
INSTANTIATE_TEST_SUITE_P(
    Methods, RequestShapeTest,
    ::testing::Values(ShapeCase{"GetQuery", HTTPMethodGET, kParams, "things?app_id=x&a=b%20c", "", "GET"},
                      ShapeCase{"GetWithoutParameters", HTTPMethodGET,
                                plat::Dictionary{{"app_id", "x"}}, "things?app_id=x", "", "GET"},
                      ShapeCase{"DeleteQuery", HTTPMethodDELETE, kParams, "things?app_id=x&a=b%20c", "", "DELETE"},
                      ShapeCase{"PostBody", HTTPMethodPOST, kParams, "things", "{", "POST"},
                      ShapeCase{"PutBody", HTTPMethodPUT, kParams, "things", "{", "PUT"},
                      ShapeCase{"HeadNothing", HTTPMethodHEAD, kParams, "things", "", "HEAD"},
                      // Keys and values that would change the query's shape are encoded one by one.
                      ShapeCase{"QueryPiecesEncoded", HTTPMethodGET,
                                plat::Dictionary{{"app_id", "x"}, {"k&=?", "v&w=1?#"}},
                                "things?app_id=x&k%26%3D%3F=v%26w%3D1%3F%23", "", "GET"}),
    [](const auto& info) { return std::string(info.param.name); });

// A Date cannot go into JSON. The PUT is still sent, but with an empty body and a logged warning.
// Both blocks are null here.
TEST_F(RadIrivozClientTest, ADateAmongTheParametersWarnsAndSendsNoBody) {
    net->route("", apiURL(""), ScriptedReply::text(200, ""));
    plat::sim::ConsoleCapture console;
    RadIrivozClient::sharedClient().executeRequest(
        request(HTTPMethodPUT, "players/p", plat::Dictionary{{"app_id", "x"}, {"when", plat::Value(plat::Date())}}),
        nullptr, nullptr);
    Virtual::runUntilIdle();

    EXPECT_NE(console.nslog().find("WARNING: RadIrivoz Attempted to make a request with an invalid JSON body: "),
              std::string::npos)
        << console.nslog();
    auto sent = net->requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(sent[0].body.empty());
}

// Only 200 succeeds; a body must be JSON whatever the status.
struct ReplyCase {
    // Used as the case name.
    const char* name;
    int status;
    std::string body;
    bool succeeds;
    const char* domain;
    bool returned; // the error carries "returned"
    const char* returnedJSON; // the parsed reply under "returned", or "" when it is the parser's error
};

void PrintTo(const ReplyCase& c, std::ostream* os) {
    *os << c.name;
}

class ReplyTest : public RadIrivozClientTest, public ::testing::WithParamInterface<ReplyCase> {};

// A non-200 status fails with code equal to the status. The domain is "RadIrivozError" when the
// body parses or is empty, and "RadIrivoz Error" when it does not parse, even with 200.
TEST_P(ReplyTest, BecomesSuccessOrTheRightError) {
    const ReplyCase& c = GetParam();
    net->route("", apiURL(""), ScriptedReply::text(c.status, c.body, "application/json"));
    Outcome outcome;
    RadIrivozClient::sharedClient().executeRequest(
        request(HTTPMethodGET, "things", plat::Dictionary{{"app_id", "x"}}), outcome.success(), outcome.failure());
    Virtual::runUntilIdle();

    EXPECT_EQ(net->requests().size(), 1u) << "no re-attempt below 500";
    if (c.succeeds) {
        ASSERT_EQ(outcome.successes, 1);
        EXPECT_TRUE(outcome.failures.empty());
        if (c.body.empty()) {
            EXPECT_FALSE(outcome.reply) << "no body: nil";
        } else {
            // The success block gets the parsed reply as it is.
            EXPECT_EQ(outcome.reply, *plat::JSONSerialization::jsonObject(c.body));
        }
        return;
    }
    ASSERT_EQ(outcome.failures.size(), 1u);
    EXPECT_EQ(outcome.successes, 0);
    const plat::Error& error = outcome.failures[0];
    EXPECT_EQ(error.domain, c.domain);
    EXPECT_EQ(error.code, c.status);
    const plat::Value* returned = error.userInfoValue("returned");
    EXPECT_EQ(returned != nullptr, c.returned) << error.description();
    // An empty returnedJSON means only the presence of "returned" is checked, since it then holds
    // the parser's error.
    if (returned && *c.returnedJSON) {
        EXPECT_EQ(*returned, *plat::JSONSerialization::jsonObject(c.returnedJSON));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Replies, ReplyTest,
    ::testing::Values(ReplyCase{"EmptyOk", 200, "", true, "", false, ""},
                      ReplyCase{"JsonOk", 200, R"({"a":[1,2]})", true, "", false, ""},
                      ReplyCase{"HtmlOk", 200, "<html>", false, "RadIrivoz Error", true, ""},
                      ReplyCase{"BareNumberOk", 200, "42", false, "RadIrivoz Error", true, ""},
                      ReplyCase{"CreatedIsAFailure", 201, R"({"a":1})", false, "RadIrivozError", true, R"({"a":1})"},
                      ReplyCase{"NoContentIsAFailure", 204, "", false, "RadIrivozError", false, ""},
                      ReplyCase{"NotFound", 404, R"({"errors":["x"]})", false, "RadIrivozError", true,
                                R"({"errors":["x"]})"},
                      ReplyCase{"ServerErrorHtml", 503, "<html>", false, "RadIrivoz Error", true, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The body is kMaxReplyBytes letters plus four bracket and quote characters, so it is 4 bytes over
// the limit. It fails despite the 200, with an "error" entry in the user info.
TEST_F(RadIrivozClientTest, AReplyOverFourMiBFails) {
    std::string big = "[\"" + std::string(RadIrivozClient::kMaxReplyBytes, 'a') + "\"]";
    net->route("", apiURL(""), ScriptedReply::text(200, big, "application/json"));
    Outcome outcome;
    RadIrivozClient::sharedClient().executeRequest(
        request(HTTPMethodGET, "things", plat::Dictionary{{"app_id", "x"}}), outcome.success(), outcome.failure());
    Virtual::runUntilIdle();

    ASSERT_EQ(outcome.failures.size(), 1u);
    EXPECT_EQ(outcome.successes, 0);
    EXPECT_EQ(outcome.failures[0].domain, "RadIrivozError");
    EXPECT_TRUE(outcome.failures[0].userInfoValue("error")) << outcome.failures[0].description();
}

// This request's app id is std::nullopt. It is refused on the calling thread with code -1 and a
// message naming the request class, and the same text is logged as an ERROR.
TEST_F(RadIrivozClientTest, WithoutAnAppIdNothingIsSentAndTheCallerHearsAtOnce) {
    plat::sim::ConsoleCapture console;
    Outcome outcome;
    RadIrivozClient::sharedClient().executeRequest(
        RIRequestUpdateNotificationTypes::withUserId(std::string("p1"), std::nullopt, plat::Value(7)),
        outcome.success(), outcome.failure());

    ASSERT_EQ(outcome.failures.size(), 1u) << "on the calling thread, before the call returns";
    EXPECT_EQ(outcome.failures[0].domain, "RadIrivozError");
    EXPECT_EQ(outcome.failures[0].code, -1);
    EXPECT_EQ(outcome.failures[0].userInfoValue("error")->asString(),
              "HTTP Request (RIRequestUpdateNotificationTypes) must contain app_id parameter");
    EXPECT_NE(console.nslog().find("ERROR: HTTP Request (RIRequestUpdateNotificationTypes) must contain app_id "
                                   "parameter"),
              std::string::npos);
    // Running the queues afterwards shows that nothing was queued for the wire either.
    Virtual::runUntilIdle();
    EXPECT_TRUE(net->requests().empty());
}

// Identifiers are percent-encoded, "/" included, so they stay one path segment. An empty user id,
// and SubmitNotificationOpened built with std::nullopt as its last argument, are both refused with
// -1.
TEST_F(RadIrivozClientTest, IdentifiersStayOneEncodedSegmentAndAnEmptyOneIsRefused) {
    net->route("", apiURL(""), ScriptedReply::text(200, "{}"));
    Outcome encoded;
    RadIrivozClient::sharedClient().executeRequest(
        RIRequestGetTags::withUserId(std::string("a/b?c&d e"), std::string(kAppId)), encoded.success(),
        encoded.failure());
    Outcome empty;
    RadIrivozClient::sharedClient().executeRequest(RIRequestGetTags::withUserId(std::string(""), std::string(kAppId)),
                                                   empty.success(), empty.failure());
    Outcome missing;
    RadIrivozClient::sharedClient().executeRequest(
        RIRequestSubmitNotificationOpened::withUserId(std::string("p"), std::string(kAppId), true, std::nullopt),
        missing.success(), missing.failure());
    Virtual::runUntilIdle();

    // Only the encoded request reaches the network.
    auto sent = net->requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].url, apiURL("players/a%2Fb%3Fc%26d%20e?app_id=") + kAppId);
    EXPECT_EQ(encoded.successes, 1);
    for (const Outcome* refused : {&empty, &missing}) {
        ASSERT_EQ(refused->failures.size(), 1u);
        EXPECT_EQ(refused->failures[0].code, -1);
    }
}

// While consent is required, the PUT fails before the call returns (domain "RadIrivoz Error", code
// 0), while the GET is still sent and succeeds.
TEST_F(RadIrivozClientTest, WithoutConsentOnlyGetsGoOut) {
    RadIrivoz::setRequiresUserPrivacyConsent(true);
    net->route("", apiURL(""), ScriptedReply::text(200, "{}"));
    Outcome put;
    RadIrivozClient::sharedClient().executeRequest(
        RIRequestUpdateNotificationTypes::withUserId(std::string("p1"), std::string(kAppId), plat::Value(7)),
        put.success(), put.failure());
    Outcome get;
    RadIrivozClient::sharedClient().executeRequest(RIRequestGetTags::withUserId(std::string("p1"), std::string(kAppId)),
                                                   get.success(), get.failure());
    ASSERT_EQ(put.failures.size(), 1u);
    EXPECT_EQ(put.failures[0].domain, "RadIrivoz Error");
    EXPECT_EQ(put.failures[0].code, 0);
    EXPECT_EQ(put.failures[0].userInfoValue("error")->asString(),
              "Attempted to perform an HTTP request (RIRequestUpdateNotificationTypes) before the user provided "
              "privacy consent.");
    Virtual::runUntilIdle();

    auto sent = net->requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "GET");
    EXPECT_EQ(get.successes, 1);
}

// A 503 with a JSON body is sent at 0, 30 and 60 seconds of virtual time. Only after the third
// send is the caller told, once, with the last body under "returned". Two "re-scheduling" lines
// are logged, one before each re-attempt.
TEST_F(RadIrivozClientTest, AServerErrorIsSentThreeTimesThirtySecondsApartThenReportedOnce) {
    std::vector<double> sentAt;
    net->route("", apiURL(""), [&](const plat::ScriptedRequest&) {
        sentAt.push_back(Virtual::uptime());
        return ScriptedReply::text(503, R"({"busy":true})", "application/json");
    });
    plat::sim::ConsoleCapture console;
    Outcome outcome;
    const double start = Virtual::uptime();
    RadIrivozClient::sharedClient().executeRequest(
        request(HTTPMethodPOST, "players", plat::Dictionary{{"app_id", "x"}}), outcome.success(), outcome.failure());
    Virtual::runUntilIdle();
    // At 29 seconds the first re-attempt has not yet gone out and no block has run.
    Virtual::advanceBy(29);
    EXPECT_EQ(sentAt.size(), 1u);
    EXPECT_EQ(outcome.calls(), 0);
    Virtual::advanceBy(200);

    ASSERT_EQ(sentAt.size(), 3u);
    EXPECT_NEAR(sentAt[0] - start, 0, 1);
    EXPECT_NEAR(sentAt[1] - start, 30, 1);
    EXPECT_NEAR(sentAt[2] - start, 60, 1);
    ASSERT_EQ(outcome.failures.size(), 1u);
    EXPECT_EQ(outcome.successes, 0);
    EXPECT_EQ(outcome.failures[0].code, 503);
    EXPECT_EQ(*outcome.failures[0].userInfoValue("returned"), plat::Value(plat::Dictionary{{"busy", true}}));
    EXPECT_EQ(count(console.nslog(), "DEBUG: Re-scheduling request (RadIrivozRequest) to be re-attempted in 30.000 "
                                     "seconds due to failed HTTP request with status code 503"),
              2u)
        << console.nslog();
}

// The first send cannot connect; the re-attempt 30 seconds later gets a 200, and only that success
// reaches the caller.
TEST_F(RadIrivozClientTest, NoAnswerIsReattemptedAndALaterSuccessReachesTheCaller) {
    int sends = 0;
    net->route("", apiURL(""), [&](const plat::ScriptedRequest&) {
        return ++sends == 1 ? ScriptedReply::error(plat::WireFailure::cannotConnect)
                            : ScriptedReply::text(200, R"({"id":"p9"})");
    });
    Outcome outcome;
    RadIrivozClient::sharedClient().executeRequest(
        request(HTTPMethodPOST, "players", plat::Dictionary{{"app_id", "x"}}), outcome.success(), outcome.failure());
    Virtual::runUntilIdle();
    EXPECT_EQ(outcome.calls(), 0);
    Virtual::advanceBy(31);

    EXPECT_EQ(sends, 2);
    ASSERT_EQ(outcome.successes, 1);
    EXPECT_TRUE(outcome.failures.empty());
    EXPECT_EQ((*outcome.reply)["id"], plat::Value("p9"));
}

// A connection that never succeeds is tried three times within 100 seconds. It then fails once
// with code 0 and the transport error, in NSURLErrorDomain, kept as the underlying error.
TEST_F(RadIrivozClientTest, ATransportFailureEndsAsCodeZeroWithTheError) {
    net->route("", apiURL(""), ScriptedReply::error(plat::WireFailure::cannotConnect));
    Outcome outcome;
    RadIrivozClient::sharedClient().executeRequest(
        request(HTTPMethodGET, "things", plat::Dictionary{{"app_id", "x"}}), outcome.success(), outcome.failure());
    Virtual::runUntilIdle();
    Virtual::advanceBy(100);

    EXPECT_EQ(net->requests().size(), 3u);
    ASSERT_EQ(outcome.failures.size(), 1u);
    EXPECT_EQ(outcome.failures[0].domain, "RadIrivozError");
    EXPECT_EQ(outcome.failures[0].code, 0);
    ASSERT_TRUE(outcome.failures[0].underlyingError);
    EXPECT_EQ(outcome.failures[0].underlyingError->domain, plat::NSURLErrorDomain);
}

struct BatchOutcome {
    int successes = 0;
    int failures = 0;
    // Whether the last block ran on the main queue.
    bool onMain = false;
    plat::Dictionary results;
    std::map<std::string, plat::Error> errors;
};

// The blocks write through a reference to out, so out must outlive the batch; each test keeps it
// alive until the clock has been run.
void runBatch(const std::map<std::string, RadIrivozRequestPtr>& requests, BatchOutcome& out) {
    RadIrivozClient::sharedClient().executeSimultaneousRequests(
        requests,
        [&out](const plat::Dictionary& results) {
            ++out.successes;
            out.onMain = plat::DispatchQueue::main()->isCurrent();
            out.results = results;
        },
        [&out](const std::map<std::string, plat::Error>& errors) {
            ++out.failures;
            out.onMain = plat::DispatchQueue::main()->isCurrent();
            out.errors = errors;
        });
}

// With one key failing (400), only the failure block runs, on main, and its map holds just the
// failing key. The key that succeeded is not reported.
TEST_F(RadIrivozClientTest, ABatchReportsOnceOnMainAndOnlyFailuresWhenOneFails) {
    net->route("", apiURL("players/push"), ScriptedReply::text(200, R"({"success":true})"));
    net->route("", apiURL("players/email"), ScriptedReply::text(400, R"({"errors":["bad"]})"));
    BatchOutcome out;
    runBatch({{"push", request(HTTPMethodPUT, "players/push", plat::Dictionary{{"app_id", "x"}})},
              {"email", request(HTTPMethodPUT, "players/email", plat::Dictionary{{"app_id", "x"}})}},
             out);
    Virtual::runUntilIdle();
    Virtual::advanceBy(500);

    EXPECT_EQ(out.successes, 0);
    EXPECT_EQ(out.failures, 1);
    EXPECT_TRUE(out.onMain);
    ASSERT_EQ(out.errors.size(), 1u);
    EXPECT_EQ(out.errors.at("email").code, 400);

    BatchOutcome ok;
    runBatch({{"push", request(HTTPMethodPUT, "players/push", plat::Dictionary{{"app_id", "x"}})}}, ok);
    BatchOutcome empty;
    // An empty batch calls neither block.
    runBatch({}, empty);
    Virtual::runUntilIdle();
    EXPECT_EQ(ok.successes, 1);
    EXPECT_EQ(*ok.results.find("push"), plat::Value(plat::Dictionary{{"success", true}}));
    EXPECT_EQ(empty.successes + empty.failures, 0);
}

// The session timeout (1000 s) is longer than the batch waits, so the batch's own limit decides.
// The email reply is held for 600 s, yet by 451 s the batch has failed with every key, push
// included, set to the generic timed-out error.
TEST_F(RadIrivozClientTest, ABatchThatRunsOutOfTimeReportsEveryKeyTimedOutAndIgnoresLateAnswers) {
    // Sessions that would wait longer than the batch does.
    RadIrivozClient::sharedClient().setRequestTimeout(1000);
    net->route("", apiURL("players/push"), ScriptedReply::text(200, "{}"));
    net->route("", apiURL("players/email"), ScriptedReply::text(200, "{}").after(600));
    BatchOutcome out;
    runBatch({{"push", request(HTTPMethodPUT, "players/push", plat::Dictionary{{"app_id", "x"}})},
              {"email", request(HTTPMethodPUT, "players/email", plat::Dictionary{{"app_id", "x"}})}},
             out);
    Virtual::runUntilIdle();
    Virtual::advanceBy(451);
    Virtual::runUntilIdle();

    EXPECT_EQ(out.failures, 1);
    ASSERT_EQ(out.errors.size(), 2u) << "the key that answered counts as timed out too";
    for (const auto& [key, error] : out.errors) {
        EXPECT_EQ(error, RadIrivozClient::genericTimedOutError()) << key;
    }
    // The email answer arriving at 600 s does not cause a second call.
    Virtual::advanceBy(300);
    EXPECT_EQ(out.failures + out.successes, 1);
}

// Run on a global queue so the blocking send is off main. A 200 reaches the success block before
// the call returns. A transport failure returns with no block called, and the re-attempt path
// reports the failure later.
TEST_F(RadIrivozClientTest, TheSynchronousSendAnswersOnItsThreadOrHandsOverToAReattempt) {
    int sends = 0;
    net->route("", apiURL("players/sync"), [&](const plat::ScriptedRequest&) {
        return ++sends == 1 ? ScriptedReply::text(200, R"({"ok":1})") : ScriptedReply::text(200, "{}");
    });
    net->route("", apiURL("players/down"), ScriptedReply::error(plat::WireFailure::cannotConnect));
    Outcome answered;
    Outcome handedOver;
    bool answeredBeforeReturn = false;
    // Starts as true (and answeredBeforeReturn as false), so the expectations also fail if the
    // queued work never runs.
    bool handedOverBeforeReturn = true;
    plat::DispatchQueue::global()->async([&] {
        RadIrivozClient::sharedClient().executeSynchronousRequest(
            request(HTTPMethodPUT, "players/sync", plat::Dictionary{{"app_id", "x"}}), answered.success(),
            answered.failure());
        answeredBeforeReturn = answered.successes == 1;
        RadIrivozClient::sharedClient().executeSynchronousRequest(
            request(HTTPMethodPUT, "players/down", plat::Dictionary{{"app_id", "x"}}), handedOver.success(),
            handedOver.failure());
        handedOverBeforeReturn = handedOver.calls() > 0;
    });
    Virtual::runUntilIdle();

    EXPECT_TRUE(answeredBeforeReturn);
    EXPECT_FALSE(handedOverBeforeReturn) << "the re-attempt owns the blocks now";
    Virtual::advanceBy(100);
    EXPECT_EQ(handedOver.failures.size(), 1u);
}

// The synchronous path also checks consent: it is refused on the calling thread and nothing
// reaches the network.
TEST_F(RadIrivozClientTest, TheSynchronousSendPassesTheConsentGate) {
    RadIrivoz::setRequiresUserPrivacyConsent(true);
    net->route("", apiURL(""), ScriptedReply::text(200, "{}"));
    Outcome outcome;
    RadIrivozClient::sharedClient().executeSynchronousRequest(
        request(HTTPMethodPUT, "players/p", plat::Dictionary{{"app_id", "x"}}), outcome.success(), outcome.failure());

    ASSERT_EQ(outcome.failures.size(), 1u);
    EXPECT_EQ(outcome.failures[0].domain, "RadIrivoz Error");
    EXPECT_TRUE(net->requests().empty());
}

// A silent route with a 5-second timeout makes the blocking call give up and return by 6 s. Its
// re-attempts time out too, making three sends in all, and the caller hears exactly once.
TEST_F(RadIrivozClientTest, ASynchronousSendThatTimesOutIsCancelledAndItsLateAnswerIgnored) {
    RadIrivozClient::sharedClient().setRequestTimeout(5);
    net->route("", apiURL(""), ScriptedReply::silence());
    Outcome outcome;
    bool returned = false;
    plat::DispatchQueue::global()->async([&] {
        RadIrivozClient::sharedClient().executeSynchronousRequest(
            request(HTTPMethodPUT, "players/p", plat::Dictionary{{"app_id", "x"}}), outcome.success(),
            outcome.failure());
        returned = true;
    });
    Virtual::runUntilIdle();
    Virtual::advanceBy(6);
    EXPECT_TRUE(returned);
    // Re-attempts follow (status 0), each of them timing out too; the caller hears once, at the end.
    Virtual::advanceBy(200);
    EXPECT_EQ(outcome.calls(), 1);
    EXPECT_EQ(net->requests().size(), 3u);
}

// At termination a request under way is cancelled and its answer dropped (whether it reached the service is not
// known); one asked for afterwards never starts and fails with the terminating error before the call returns,
// so its caller keeps what it was about to report.
TEST_F(RadIrivozClientTest, AtTerminationRequestsInFlightAreCancelledAndNothingMoreStarts) {
    // The reply is held for 10 s so the request is still in flight when termination is posted.
    net->route("", apiURL(""), ScriptedReply::text(200, "{}").after(10));
    Outcome inFlight;
    RadIrivozClient::sharedClient().executeRequest(
        request(HTTPMethodGET, "things", plat::Dictionary{{"app_id", "x"}}), inFlight.success(), inFlight.failure());
    Virtual::runUntilIdle();
    plat::NotificationCenter::defaultCenter().post(plat::UIApplicationWillTerminateNotification);
    Outcome later;
    RadIrivozClient::sharedClient().executeRequest(
        request(HTTPMethodGET, "things", plat::Dictionary{{"app_id", "x"}}), later.success(), later.failure());
    // A request made after termination is refused with the terminating error before executeRequest
    // returns.
    ASSERT_EQ(later.calls(), 1) << "refused before the call returned";
    EXPECT_TRUE(RadIrivozClient::isTerminatingError(later.failures.at(0)));
    Virtual::advanceBy(100);

    // The in-flight request never calls its blocks, and the refused one adds nothing to the wire.
    EXPECT_EQ(inFlight.calls(), 0);
    EXPECT_EQ(later.calls(), 1);
    EXPECT_EQ(net->requests().size(), 1u);
}

struct FlagsCase {
    uint32_t flags;
    RINetworkStatus status;
};

// Reachable alone means Wi-Fi, and adding IsWWAN means WWAN. ConnectionRequired makes it
// unreachable unless ConnectionOnTraffic is set without InterventionRequired, and flags without
// Reachable are unreachable. getNetType gives 0 only for Wi-Fi and 1 for every other status.
TEST(RadIrivozReachabilityTest, FlagsGiveTheStatusAndTheNetType) {
    using plat::kReachabilityFlagsConnectionOnTraffic;
    using plat::kReachabilityFlagsConnectionRequired;
    using plat::kReachabilityFlagsInterventionRequired;
    using plat::kReachabilityFlagsIsWWAN;
    using plat::kReachabilityFlagsReachable;
    const FlagsCase cases[] = {
        {kReachabilityFlagsReachable, RINetworkStatus::ReachableViaWiFi},
        {kReachabilityFlagsReachable | kReachabilityFlagsIsWWAN, RINetworkStatus::ReachableViaWWAN},
        {kReachabilityFlagsReachable | kReachabilityFlagsConnectionRequired, RINetworkStatus::NotReachable},
        {kReachabilityFlagsReachable | kReachabilityFlagsConnectionRequired | kReachabilityFlagsConnectionOnTraffic,
         RINetworkStatus::ReachableViaWiFi},
        {kReachabilityFlagsReachable | kReachabilityFlagsConnectionRequired | kReachabilityFlagsConnectionOnTraffic |
             kReachabilityFlagsInterventionRequired,
         RINetworkStatus::NotReachable},
        {kReachabilityFlagsIsWWAN | kReachabilityFlagsConnectionOnTraffic, RINetworkStatus::NotReachable},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RadIrivozReachability::networkStatusForFlags(c.flags), c.status) << std::hex << c.flags;
        plat::sim::Network::setReachability(c.flags);
        EXPECT_EQ(RadIrivozHelper::getNetType(), plat::Value(c.status == RINetworkStatus::ReachableViaWiFi ? 0 : 1))
            << std::hex << c.flags;
    }
    // Flags that cannot be read also give 1.
    plat::sim::Network::setReachability(std::nullopt);
    EXPECT_EQ(RadIrivozHelper::getNetType(), plat::Value(1)) << "unreadable flags: not on Wi-Fi";
}

} // namespace
