// Token operations against the instance-ID back end: the exact forms and headers of fetches and deletes, the
// replies of both kinds, the registration-error retries, cancellation and the missing check-in; and the
// reply parsers fed random input.

#include "instance_id/DAVInstanceIDCheckinService.hpp"
#include "instance_id/DAVInstanceIDKeyPairStore.hpp"
#include "instance_id/DAVInstanceIDTokenOperation.hpp"
#include "instance_id/DAVInstanceIDUtilities.hpp"
#include "instance_id/tests/InstanceIDServerSupport.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/dispatch/OperationQueue.hpp"
#include "platform/foundation/Json.hpp"
#include "platform/foundation/NotificationCenter.hpp"
#include "platform/foundation/Random.hpp"

#include <atomic>
#include <mutex>

namespace {

using devserver::Reply;
using iid_test::InstanceIDServerTest;

// Collects what an operation's completion handlers report. The mutex lets the test poll count()
// while a handler writes the fields.
struct TokenOutcome {
    std::mutex mutex;
    // Each handler call adds one, so when one outcome's handler is attached twice, a count of 2
    // means each ran once. The result, token and error fields keep only the last call's values.
    int calls = 0;
    DAVInstanceIDTokenOperationResult result = DAVInstanceIDTokenOperationSucceeded;
    std::optional<std::string> token;
    std::optional<plat::Error> error;

    // The closure captures this, so the outcome must outlive every call the operation makes to it.
    DAVInstanceIDTokenOperation::CompletionHandler handler() {
        return [this](DAVInstanceIDTokenOperationResult r, std::optional<std::string> t,
                      std::optional<plat::Error> e) {
            std::lock_guard lock(mutex);
            ++calls;
            result = r;
            token = std::move(t);
            error = std::move(e);
        };
    }
    int count() {
        std::lock_guard lock(mutex);
        return calls;
    }
};

// A fixture with a serial token queue, real check-in credentials from the test server, a stored
// key pair and the app identity derived from it. Each operation test builds on these.
class DAVInstanceIDTokenOperationTest : public InstanceIDServerTest {
protected:
    void SetUp() override {
        InstanceIDServerTest::SetUp();
        // One operation at a time, under the same queue name, matches the width and name the token
        // manager's own queue is expected to have.
        queue->setMaxConcurrentOperationCount(1);
        DAVInstanceIDCheckinService checkinService;
        std::atomic<bool> done{false};
        // A null existing check-in makes the service fetch new credentials. The flag is atomic
        // because the handler writes it while waitFor reads it.
        checkinService.checkinWithExistingCheckin(nullptr, [&](auto c, auto) {
            checkin = std::move(c);
            done = true;
        });
        ASSERT_TRUE(waitFor([&] { return done.load(); }));
        // Without credentials every operation would fail before sending anything, with error code
        // 6.
        ASSERT_TRUE(checkin);
        keyPair = keyPairStore.loadKeyPairWithError(nullptr);
        ASSERT_TRUE(keyPair);
        // The identity is what the forms send as appid=. The optional is dereferenced unchecked,
        // so derivation is assumed to succeed for a loaded key pair.
        identity = *DAVInstanceIDKeyPair::appIdentityWithKeyPair(*keyPair);
        // Drops the check-in request, so requestsTo and requestCount see only what the operations
        // under test send.
        server.clearRequests();
    }

    // The scope is always "*", which is why standardItems() includes X-scope=* by default.
    std::shared_ptr<DAVInstanceIDTokenFetchOperation> fetchOperation(plat::Dictionary options = {},
                                                                     std::string entity = "sender-1") {
        return std::make_shared<DAVInstanceIDTokenFetchOperation>(entity, "*", std::move(options), checkin,
                                                                  keyPair);
    }
    // Queues the operation and waits for its answer.
    void run(const std::shared_ptr<DAVInstanceIDTokenOperation>& operation, TokenOutcome& outcome) {
        // The handler is attached before the operation is queued, so it is in place whenever the
        // operation answers.
        operation->addCompletionHandler(outcome.handler());
        queue->addOperation(operation);
        // Waits for exactly one answer. The later runUntilIdle then drains work scheduled after
        // that answer, such as main-queue notifications, before the caller asserts.
        ASSERT_TRUE(waitFor([&] { return outcome.count() == 1; }));
        plat::Virtual::runUntilIdle();
    }
    // Builds the form prefix every request starts with, e.g.
    // "X-osv=<os>&device=<id>&X-scope=*&plat=2&app=<bundle>&app_ver=4.2". Pass false for the
    // app-reset unregister, which sends no scope.
    std::string standardItems(bool withScope = true) const {
        return "X-osv=" + DAVInstanceIDSystemVersion() + "&device=" + *checkin->deviceID() +
               (withScope ? "&X-scope=*" : "") + "&plat=2&app=" + iid_test::kBundleID + "&app_ver=4.2";
    }
    // The main queue's delayed blocks, as (seconds from now).
    static std::vector<double> mainQueueWaits() {
        // Only timers labelled with the main queue count. The deadline minus the current virtual
        // uptime gives seconds still to wait, so a timer due at 14 with uptime 10 yields 4.
        std::vector<double> waits;
        for (const auto& timer : plat::Virtual::pendingTimers()) {
            if (timer.label == plat::DispatchQueue::main()->label()) {
                waits.push_back(timer.deadline - plat::Virtual::uptime());
            }
        }
        return waits;
    }

    // The name is the one the manager's own token queue carries.
    std::shared_ptr<plat::OperationQueue> queue =
        plat::OperationQueue::create("com.razoza.iid-token-operations");
    std::shared_ptr<DAVInstanceIDCheckinPreferences> checkin;
    DAVInstanceIDKeyPairStore keyPairStore;
    std::shared_ptr<DAVInstanceIDKeyPair> keyPair;
    std::string identity;
};

TEST_F(DAVInstanceIDTokenOperationTest, FetchAndDeleteFormsAndHeadersAreExact) {
    TokenOutcome fetched;
    // An extra option goes to the end of the body as given; the colons in the value stay unescaped
    // in the expected form.
    run(fetchOperation({{"rmp_app_id", plat::Value("1:123:ios:abc")}}), fetched);
    ASSERT_EQ(fetched.result, DAVInstanceIDTokenOperationSucceeded)
        << (fetched.error ? fetched.error->description() : "");
    ASSERT_EQ(service->registrations().size(), 1u);
    EXPECT_EQ(fetched.token, service->registrations()[0].token);
    auto sent = requestsTo("/iid/register");
    ASSERT_EQ(sent.size(), 1u);
    // Order of items: the standard prefix, then sender and X-subtype (both the entity), then
    // appid, then the caller's options.
    EXPECT_EQ(sent[0].body, standardItems() + "&sender=sender-1&X-subtype=sender-1&appid=" + identity +
                                "&rmp_app_id=1:123:ios:abc");
    // Credentials travel as "AidLogin <deviceID>:<secretToken>".
    EXPECT_EQ(sent[0].header("Authorization"),
              "AidLogin " + *checkin->deviceID() + ":" + *checkin->secretToken());
    EXPECT_EQ(sent[0].header("app"), iid_test::kBundleID);
    EXPECT_EQ(sent[0].header("info"), "devserver-iid-1");
    EXPECT_FALSE(sent[0].hasHeader("X-cliv"));

    // The same request again gets the same token.
    TokenOutcome again;
    // The back end answers a repeated identical fetch with the token it gave before.
    run(fetchOperation({{"rmp_app_id", plat::Value("1:123:ios:abc")}}), again);
    EXPECT_EQ(again.token, fetched.token);

    struct Case {
        const char* name;
        std::shared_ptr<DAVInstanceIDTokenOperation> operation;
        std::string body;
        std::string reply;
    };
    // Three delete forms. A single delete names its sender. A delete-all has no entity and adds
    // iid-operation=delete. The app-reset unregister has no entity, scope or key pair, so it sends
    // no X-scope and no appid, and the reply names the device ID.
    const Case cases[] = {
        {"single delete",
         std::make_shared<DAVInstanceIDTokenDeleteOperation>("sender-1", "*", checkin, keyPair,
                                                             DAVInstanceIDTokenActionDelete),
         standardItems() + "&delete=true&sender=sender-1&appid=" + identity, "deleted=" + identity},
        {"delete all of the identity",
         std::make_shared<DAVInstanceIDTokenDeleteOperation>(std::nullopt, "*", checkin, keyPair,
                                                             DAVInstanceIDTokenActionDeleteAll),
         standardItems() + "&delete=true&iid-operation=delete&appid=" + identity, "deleted=" + identity},
        {"app-reset unregister",
         std::make_shared<DAVInstanceIDTokenDeleteOperation>(std::nullopt, std::nullopt, checkin, nullptr,
                                                             DAVInstanceIDTokenActionDelete),
         standardItems(false) + "&delete=true", "deleted=" + *checkin->deviceID()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.clearRequests();
        TokenOutcome deleted;
        run(c.operation, deleted);
        EXPECT_EQ(deleted.result, DAVInstanceIDTokenOperationSucceeded);
        EXPECT_FALSE(deleted.token);
        sent = requestsTo("/iid/register");
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].body, c.body);
        // Unlike a fetch, a delete sends no info header.
        EXPECT_FALSE(sent[0].hasHeader("info"));
    }
    // After the delete-all and the reset, the back end holds no registration.
    EXPECT_TRUE(service->registrations().empty());
}

TEST_F(DAVInstanceIDTokenOperationTest, TheAPNSTokenTravelsWithItsEnvironmentOnlyWhenBothAreGiven) {
    const plat::Data token{0x0A, 0xFF};
    struct Case {
        plat::Dictionary options;
        std::string expected; // "" : no item
    };
    // With sandbox true the hex token gets s_, with 0 it gets p_. Without the environment, or with
    // the token given as a string instead of data, no apns_token item is sent.
    const Case cases[] = {
        {{{"apns_token", plat::Value(token)}, {"apns_sandbox", plat::Value(true)}}, "&apns_token=s_0aff"},
        {{{"apns_token", plat::Value(token)}, {"apns_sandbox", plat::Value(0)}}, "&apns_token=p_0aff"},
        {{{"apns_token", plat::Value(token)}}, ""},
        {{{"apns_token", plat::Value("0aff")}, {"apns_sandbox", plat::Value(true)}}, ""},
    };
    // Only the first two cases' tokens are kept, for comparing the sandbox and production results.
    std::string tokens[2];
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        server.clearRequests();
        TokenOutcome outcome;
        run(fetchOperation(c.options), outcome);
        ASSERT_EQ(outcome.result, DAVInstanceIDTokenOperationSucceeded);
        const auto sent = requestsTo("/iid/register");
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].body,
                  standardItems() + "&sender=sender-1&X-subtype=sender-1&appid=" + identity + c.expected);
        if (i < 2) {
            tokens[i++] = outcome.token.value_or("");
        }
    }
    // The back end binds the token to the APNs token and its environment.
    EXPECT_NE(tokens[0], tokens[1]);
}

TEST_F(DAVInstanceIDTokenOperationTest, RepliesOfBothKinds) {
    // Counts identity-invalidated notifications. The Error=RST replies, plain and with CRLF, are
    // expected to post one each on the main queue, giving the 2 checked after the loop.
    int identityInvalid = 0;
    plat::NotificationCenter::defaultCenter().addObserver(
        this, std::string(kDAVInstanceIDIdentityInvalidatedNotification), nullptr,
        [&](const plat::Notification&) {
            EXPECT_TRUE(plat::DispatchQueue::main()->isCurrent());
            ++identityInvalid;
        });
    struct Case {
        const char* name;
        bool fetch;
        Reply reply;
        DAVInstanceIDTokenOperationResult result;
        std::optional<std::string> token;
        std::optional<std::int64_t> code; // none: no error
    };
    // The 8 bytes are "token=" followed by two bytes that are not valid UTF-8.
    const std::string notUTF8("token=\xff\xfe", 8);
    // In "token among lines" the value stops at the next '=', so token=abc=def yields abc. A
    // delete accepts any reply with a deleted= or token= key, while a fetch needs a non-empty
    // token value.
    const Case cases[] = {
        {"token", true, Reply::text(200, "token=abc"), DAVInstanceIDTokenOperationSucceeded, "abc",
         std::nullopt},
        {"token among lines", true, Reply::text(200, "x=1\ntoken=abc=def\n"),
         DAVInstanceIDTokenOperationSucceeded, "abc", std::nullopt},
        {"RST", true, Reply::text(200, "Error=RST"), DAVInstanceIDTokenOperationFailed, std::nullopt, 2006},
        // Lines may end in CRLF; the CR is no part of the value, which is stored and read back as it is.
        {"token, CRLF", true, Reply::text(200, "x=1\r\ntoken=abc\r\n"), DAVInstanceIDTokenOperationSucceeded,
         "abc", std::nullopt},
        {"RST, CRLF", true, Reply::text(200, "Error=RST\r\n"), DAVInstanceIDTokenOperationFailed,
         std::nullopt, 2006},
        // The token goes to the caller as the back end gave it, whatever its bytes and length; whether the
        // store keeps it is the token manager's question.
        {"token with a space", true, Reply::text(200, "token=ab c\n"), DAVInstanceIDTokenOperationSucceeded,
         "ab c", std::nullopt},
        {"token with control bytes", true, Reply::text(200, "token=ab\x01\tc"),
         DAVInstanceIDTokenOperationSucceeded, "ab\x01\tc", std::nullopt},
        {"token with a lone CR inside", true, Reply::text(200, "token=ab\rc"),
         DAVInstanceIDTokenOperationSucceeded, "ab\rc", std::nullopt},
        {"token not ASCII", true, Reply::text(200, "token=t\xc3\xa9\xe2\x82\xac"),
         DAVInstanceIDTokenOperationSucceeded, "t\xc3\xa9\xe2\x82\xac", std::nullopt},
        {"token with a NUL byte", true, Reply::text(200, std::string("token=a\0b", 9)),
         DAVInstanceIDTokenOperationSucceeded, std::string("a\0b", 3), std::nullopt},
        {"token of 1 MiB", true, Reply::text(200, "token=" + std::string(1 << 20, 't')),
         DAVInstanceIDTokenOperationSucceeded, std::string(1 << 20, 't'), std::nullopt},
        {"empty", true, Reply::text(200, ""), DAVInstanceIDTokenOperationFailed, std::nullopt, 0},
        {"deleted= to a fetch", true, Reply::text(200, "deleted="), DAVInstanceIDTokenOperationFailed,
         std::nullopt, 0},
        {"empty token", true, Reply::text(200, "token="), DAVInstanceIDTokenOperationFailed, std::nullopt, 0},
        {"other error", true, Reply::text(400, "Error=INVALID_PARAMETERS"), DAVInstanceIDTokenOperationFailed,
         std::nullopt, 0},
        {"not UTF-8", true, Reply::text(200, notUTF8, "application/octet-stream"),
         DAVInstanceIDTokenOperationFailed, std::nullopt, 0},
        {"10 MB without a key", true, Reply::generated(10 * 1024 * 1024), DAVInstanceIDTokenOperationFailed,
         std::nullopt, 0},
        {"deleted=", false, Reply::text(200, "deleted="), DAVInstanceIDTokenOperationSucceeded, std::nullopt,
         std::nullopt},
        {"token= to a delete", false, Reply::text(200, "token=x"), DAVInstanceIDTokenOperationSucceeded,
         std::nullopt, std::nullopt},
        {"empty delete", false, Reply::text(200, ""), DAVInstanceIDTokenOperationFailed, std::nullopt, 0},
        {"other text", false, Reply::text(200, "nope"), DAVInstanceIDTokenOperationFailed, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case replaces the register route, so only the last case's reply is served for the
        // next request.
        server.route("POST", "/iid/register", c.reply);
        TokenOutcome outcome;
        if (c.fetch) {
            run(fetchOperation(), outcome);
        } else {
            run(std::make_shared<DAVInstanceIDTokenDeleteOperation>("sender-1", "*", checkin, keyPair,
                                                                    DAVInstanceIDTokenActionDelete),
                outcome);
        }
        EXPECT_EQ(outcome.result, c.result);
        EXPECT_EQ(outcome.token, c.token);
        // An error must come back exactly when the case gives a code, and such errors carry the
        // instance-ID domain.
        ASSERT_EQ(outcome.error.has_value(), c.code.has_value());
        if (c.code) {
            EXPECT_EQ(outcome.error->domain, kDAVInstanceIDDomain);
            EXPECT_EQ(outcome.error->code, *c.code);
        }
    }
    EXPECT_EQ(identityInvalid, 2);
    EXPECT_TRUE(loggedCode(2001));

    // A dropped connection's error is passed through in the URL error domain instead of being
    // mapped to an instance-ID code.
    server.route("POST", "/iid/register", Reply::dropped());
    TokenOutcome dropped;
    run(fetchOperation(), dropped);
    EXPECT_EQ(dropped.result, DAVInstanceIDTokenOperationFailed);
    ASSERT_TRUE(dropped.error);
    EXPECT_EQ(dropped.error->domain, plat::NSURLErrorDomain);
    // The observer's closure refers to identityInvalid on this stack frame, so it must be removed
    // before the test returns.
    plat::NotificationCenter::defaultCenter().removeObserver(this);
}

TEST_F(DAVInstanceIDTokenOperationTest, RegistrationErrorsAreRetriedAfterDoublingWaitsTenTimesInAProcess) {
    // Requests 0 to 9 get PHONE_REGISTRATION_ERROR and request 10, the eleventh, is really
    // registered. fetch_add returns the count before the increment.
    auto backend = service;
    auto answered = std::make_shared<std::atomic<int>>(0);
    server.route(devserver::Route{
        "POST", "/iid/register", devserver::PathMatch::Exact, devserver::kInstanceIdHost,
        devserver::BodyCapture::Record, [backend, answered](const devserver::RecordedRequest& r) {
            const int n = answered->fetch_add(1);
            return n == 10 ? backend->registerToken(r) : Reply::text(200, "Error=PHONE_REGISTRATION_ERROR");
        }});
    TokenOutcome outcome;
    auto operation = fetchOperation();
    operation->addCompletionHandler(outcome.handler());
    queue->addOperation(operation);
    std::vector<double> waits;
    // On each attempt the test waits for the retry timer, checks that only that many requests were
    // answered and that the operation is still running, then advances virtual time by the wait so
    // the retry fires.
    for (int attempt = 1; attempt <= 10; ++attempt) {
        ASSERT_TRUE(waitFor([&] { return !mainQueueWaits().empty(); })) << attempt;
        EXPECT_EQ(answered->load(), attempt);
        EXPECT_TRUE(operation->isExecuting());
        waits.push_back(mainQueueWaits().front());
        plat::Virtual::advanceBy(waits.back());
    }
    ASSERT_TRUE(waitFor([&] { return outcome.count() == 1; }));
    // The waits double from 1 s, attempt n waiting 2^(n-1) s, up to 512 s for the tenth retry.
    EXPECT_EQ(waits, (std::vector<double>{1, 2, 4, 8, 16, 32, 64, 128, 256, 512}));
    EXPECT_EQ(outcome.result, DAVInstanceIDTokenOperationSucceeded);
    EXPECT_TRUE(outcome.token);
    // The retry count is process-wide and has reached its limit of ten.
    EXPECT_EQ(DAVInstanceIDTokenFetchOperation::registrationErrorRetryCount(), 10);

    // The count is the process's: a later fetch meeting the same error ends at once.
    TokenOutcome later;
    // This is the twelfth request (n = 11) and gets the error again. The limit is spent, so it
    // fails at once with code 0 and no timer, leaving answered at 12.
    run(fetchOperation(), later);
    EXPECT_EQ(later.result, DAVInstanceIDTokenOperationFailed);
    ASSERT_TRUE(later.error);
    EXPECT_EQ(later.error->code, 0);
    EXPECT_TRUE(mainQueueWaits().empty());
    EXPECT_EQ(answered->load(), 12);
}

TEST_F(DAVInstanceIDTokenOperationTest, ACancelDuringARegistrationErrorWaitSendsNothingMore) {
    server.route("POST", "/iid/register", Reply::text(200, "Error=PHONE_REGISTRATION_ERROR"));
    TokenOutcome outcome;
    auto operation = fetchOperation();
    operation->addCompletionHandler(outcome.handler());
    queue->addOperation(operation);
    ASSERT_TRUE(waitFor([&] { return !mainQueueWaits().empty(); }));
    // Cancelling during the wait answers Cancelled at once, before the call returns.
    operation->cancel();
    EXPECT_EQ(outcome.count(), 1);
    EXPECT_EQ(outcome.result, DAVInstanceIDTokenOperationCancelled);
    // Advances past the 1 s wait and lets some real time pass, to show that no retry request goes
    // out after the cancel.
    plat::Virtual::advanceBy(1);
    waitFor([] { return false; }, 0.3);
    EXPECT_EQ(requestsTo("/iid/register").size(), 1u);
    // The cancelled wait leaves the process-wide retry count at 0.
    EXPECT_EQ(DAVInstanceIDTokenFetchOperation::registrationErrorRetryCount(), 0);
    EXPECT_EQ(outcome.count(), 1);
    EXPECT_TRUE(operation->isFinished());
}

TEST_F(DAVInstanceIDTokenOperationTest, CancelledOrWithoutCheckinAnOperationEndsOnceWithoutARequest) {
    // With the queue suspended, the operation is cancelled before it can start.
    queue->setSuspended(true);
    TokenOutcome cancelled;
    auto operation = fetchOperation();
    operation->addCompletionHandler(cancelled.handler());
    operation->addCompletionHandler(cancelled.handler());
    queue->addOperation(operation);
    operation->cancel();
    // Both attached handlers run, once each, without an error.
    EXPECT_EQ(cancelled.count(), 2); // both handlers, once each
    EXPECT_EQ(cancelled.result, DAVInstanceIDTokenOperationCancelled);
    EXPECT_FALSE(cancelled.error);
    queue->setSuspended(false);
    plat::Virtual::runUntilIdle();
    // Resuming the queue neither starts the cancelled operation nor calls its handlers again.
    EXPECT_EQ(cancelled.count(), 2);
    EXPECT_TRUE(operation->isFinished());

    // Credentials with no device ID or secret make a fetch fail with code 6 before any request is
    // built.
    auto noCheckin = std::make_shared<DAVInstanceIDCheckinPreferences>(std::nullopt, std::nullopt);
    TokenOutcome missing;
    run(std::make_shared<DAVInstanceIDTokenFetchOperation>("sender-1", "*", plat::Dictionary{}, noCheckin,
                                                           keyPair),
        missing);
    EXPECT_EQ(missing.result, DAVInstanceIDTokenOperationFailed);
    ASSERT_TRUE(missing.error);
    EXPECT_EQ(missing.error->code, 6);
    EXPECT_TRUE(requestsTo("/iid/register").empty());
}

TEST_F(DAVInstanceIDTokenOperationTest, TheTestBlockTakesTheRequestInsteadOfTheNetwork) {
    std::optional<plat::URLRequest> seen;
    auto operation = fetchOperation();
    // The test block gets the built request and answers with a body, a null response and no error,
    // standing in for the network.
    operation->setTestBlock([&seen](const plat::URLRequest& request, plat::URLSession::DataCompletion reply) {
        seen = request;
        const std::string body = "token=from-block";
        reply(plat::Data(body.begin(), body.end()), nullptr, std::nullopt);
    });
    TokenOutcome outcome;
    run(operation, outcome);
    EXPECT_EQ(outcome.token, "from-block");
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->url()->absoluteString(), DAVInstanceIDRegisterURL());
    EXPECT_EQ(seen->httpMethod(), "POST");
    EXPECT_TRUE(requestsTo("/iid/register").empty());
}

// Random input to the reply parsers: anything may come back, nothing may crash.
TEST(DAVInstanceIDReplyParsersTest, RandomBytesAndRandomJSONNeverCrash) {
    // A fixed seed makes every run see the same inputs; unseed() at the end restores unseeded
    // randomness.
    plat::Random::seed(20261211);
    // Beyond depth 3 only the five scalar kinds are drawn, which ends the recursion. Arrays get up
    // to 3 elements and dictionaries up to 5 keys, a repeated key overwriting the earlier one.
    std::function<plat::Value(int)> randomValue = [&](int depth) -> plat::Value {
        switch (plat::Random::uniform(depth > 3 ? 5 : 7)) {
        case 0:
            return plat::Value(static_cast<std::int64_t>(plat::Random::u64()));
        case 1:
            return plat::Value(plat::Random::unit() * 1e20);
        case 2:
            return plat::Value(plat::Random::uniform(2) == 1);
        case 3:
            // Up to three copies of one random lowercase letter.
            return plat::Value(
                std::string(plat::Random::uniform(4), 'a' + static_cast<char>(plat::Random::uniform(26))));
        case 4:
            return plat::Value();
        case 5: {
            plat::Array array;
            for (std::uint32_t i = plat::Random::uniform(4); i > 0; --i) {
                array.push_back(randomValue(depth + 1));
            }
            return plat::Value(array);
        }
        default: {
            // Keys are drawn from these nine so that random JSON often looks like a check-in
            // reply.
            static const char* keys[] = {"android_id", "security_token", "time_msec",
                                         "digest",     "version_info",   "device_data_version_info",
                                         "setting",    "name",           "value"};
            plat::Dictionary dictionary;
            for (std::uint32_t i = plat::Random::uniform(6); i > 0; --i) {
                dictionary.set(keys[plat::Random::uniform(9)], randomValue(depth + 1));
            }
            return plat::Value(dictionary);
        }
        }
    };
    // 400 rounds of up to 63 random bytes. Even rounds swap them for serialized random JSON when
    // serialization succeeds.
    for (int i = 0; i < 400; ++i) {
        plat::Data bytes = *plat::Random::bytes(plat::Random::uniform(64));
        if (i % 2 == 0) {
            if (auto json = plat::JSONSerialization::data(randomValue(0),
                                                          plat::JSONSerialization::WritingFragmentsAllowed)) {
                bytes = *json;
            }
        }
        (void)DAVInstanceIDCheckinService::checkinFromReply(bytes, std::nullopt);
        (void)DAVInstanceIDTokenFetchOperation::parseFetchTokenResponse(
            std::string(bytes.begin(), bytes.end()));
        // Both response handlers are fed the same bytes with a null response and no error. Results
        // are ignored; only the absence of a crash is checked.
        auto checkin = std::make_shared<DAVInstanceIDCheckinPreferences>("1", "2");
        // The fetch gets no key pair, so its response handling is reached without one.
        auto fetch = std::make_shared<DAVInstanceIDTokenFetchOperation>("e", "*", plat::Dictionary{}, checkin,
                                                                        nullptr);
        fetch->handleResponseWithData(bytes, nullptr, std::nullopt);
        auto remove = std::make_shared<DAVInstanceIDTokenDeleteOperation>("e", "*", checkin, nullptr,
                                                                          DAVInstanceIDTokenActionDelete);
        remove->handleResponseWithData(bytes, nullptr, std::nullopt);
    }
    plat::Random::unseed();
}

} // namespace
