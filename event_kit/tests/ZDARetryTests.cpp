// Retries of events uploads: the back-off delays and their jitter, the budget per unique name, what a
// given-up upload reports, and the clamp that keeps a huge "Retry-After" from turning into a retry storm.

#include "event_kit/ZDANetworkRetryHandler.hpp"

#include "kit_host/ZUVNetworkResponseHandler.hpp"
#include "platform/dispatch/Backend.hpp"
#include "platform/dispatch/Clock.hpp"
#include "platform/foundation/Random.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

// Tests the retry handler for events uploads against a virtual clock. A helper reports the same
// failed response for one name to handleCompletedRequest again and again, jumps virtual time to
// each scheduled deadline, and records how long each retry took to fire. The back-off timer tests
// check that the delay is the initial value raised to the retry count, kept within the jitter
// band, floored at a base of 2 and clamped to kMaximumDelay, and they check which jitter
// coefficients are accepted. The handler tests check the eleven-retry budget, the error reported
// on giving up, a Retry-After base that stays fixed, and outcomes that schedule no timer. Random
// is seeded so the jitter draws repeat from run to run.
plat::URLRequest retryTestRequest() {
    return plat::URLRequest(*plat::URL::parse("https://events.example.test/spi/v2/events"));
}

// The URL is the same one retryTestRequest builds, so the response and the request describe the
// same upload.
plat::HTTPURLResponse retryTestResponse(int status, plat::HTTPHeaderFields headers = {}) {
    return plat::HTTPURLResponse(*plat::URL::parse("https://events.example.test/spi/v2/events"), status,
                                 "HTTP/1.1", std::move(headers));
}

// Runs every retryable failure of one unique name until the handler gives up; the uptimes at which the
// scheduled retries fired, relative to the first failure.
struct RetryRun {
    // Seconds of virtual uptime from each handleCompletedRequest call to its completion firing
    // with retry true, with one entry for each retry that fired.
    std::vector<double> waits;
    // Set only when a completion reports no retry, and holds whatever error came with it, which
    // may itself be empty.
    std::optional<plat::Error> finalError;
    bool gaveUp = false;
};

// Each pass reports the failure once. If the completion runs at once with retry false, the run
// ends. Otherwise the virtual clock jumps from deadline to deadline until the completion fires,
// and the wait is recorded before the next failure is reported. The run also returns early, with
// gaveUp false, when no deadline is pending or the next one lies more than horizon seconds after
// the pass began.
RetryRun runRetriesUntilGivingUp(ZDANetworkRetryHandler& handler, const plat::HTTPURLResponse& response,
                                 const std::string& name, double horizon) {
    RetryRun run;
    bool fired = false;
    for (;;) {
        // Reset on every pass so that the inner loop waits for this pass's completion and not for
        // an earlier one.
        fired = false;
        const double started = plat::Clock::uptime();
        handler.handleCompletedRequest(retryTestRequest(), &response, name, std::nullopt,
                                       [&](bool retry, const std::optional<plat::Error>& error) {
                                           fired = true;
                                           if (!retry) {
                                               run.gaveUp = true;
                                               run.finalError = error;
                                           }
                                       });
        if (run.gaveUp) {
            return run;
        }
        // Each step runs whatever is due at that deadline. Another deadline can come first, so the
        // loop repeats until this pass's completion has run.
        while (!fired) {
            auto next = plat::ClockSkip::nextDeadline();
            if (!next || *next - started > horizon) {
                return run; // the retry does not fire within the horizon
            }
            plat::Virtual::advanceTo(*next);
            plat::Virtual::runUntilIdle();
        }
        // Measured from started, so each entry is a single wait and not the time since the first
        // failure.
        run.waits.push_back(plat::Clock::uptime() - started);
    }
}

// Each case pairs an initial value and a count with the delay before jitter. A base below 2, such
// as 0 or -5, counts as 2, so {-5, 11} gives 2^11 = 2048, and a count of 0 gives the same 2 as a
// count of 1. Two hundred draws per case check that every jittered value stays within ±10% of that
// delay, with 1e-9 of slack for rounding.
TEST(ZDABackoffTimerTest, DelayIsThePowerOfTheBaseWithinTheJitter) {
    plat::Random::seed(42);
    const ZDABackoffTimer timer;
    struct Case {
        double initial;
        uint64_t count;
        double exact;
    };
    const Case cases[] = {
        {0, 0, 2}, {0, 1, 2}, {2, 3, 8}, {-5, 11, 2048}, {30, 1, 30}, {30, 2, 900}, {30, 3, 27000}, {5, 2, 25},
    };
    for (const auto& c : cases) {
        for (int draw = 0; draw < 200; ++draw) {
            const double delay = timer.computeDelayForInitialValue(c.initial, c.count);
            EXPECT_GE(delay, c.exact * 0.9 - 1e-9) << c.initial << "^" << c.count;
            EXPECT_LE(delay, c.exact * 1.1 + 1e-9) << c.initial << "^" << c.count;
        }
    }
}

// 3600^3, 3600^11, infinity and 1e300 all lie past the longest wait, and each must return exactly
// kMaximumDelay, with no jitter on top. The test also expects 3600^2 = 12,960,000 s, jittered, to
// stay below that maximum.
TEST(ZDABackoffTimerTest, OverlongDelaysAreClampedToTheLongestWait) {
    const ZDABackoffTimer timer;
    const double inf = std::numeric_limits<double>::infinity();
    for (auto [initial, count] : std::vector<std::pair<double, uint64_t>>{{3600, 3}, {3600, 11}, {inf, 1}, {1e300, 2}}) {
        EXPECT_EQ(timer.computeDelayForInitialValue(initial, count), ZDABackoffTimer::kMaximumDelay)
            << initial << "^" << count;
    }
    EXPECT_LT(timer.computeDelayForInitialValue(3600, 2), ZDABackoffTimer::kMaximumDelay);
    // The bound of 2.3 leaves room above 2.2, the jitter ceiling of a base of 2.
    EXPECT_LT(timer.computeDelayForInitialValue(std::nan(""), 1), 2.3) << "a NaN base counts as the floor of 2";
}

// Accepted coefficients lie in [0, 1): 0 and 0.999 pass, while 1.0, negative values and NaN fail.
// The constructor throws plat::Exception when given a coefficient that fails.
TEST(ZDABackoffTimerTest, JitterCoefficientValidity) {
    struct Case {
        double coefficient;
        bool valid;
    };
    for (const Case& c : {Case{1.0, false}, Case{-0.1, false}, Case{0, true}, Case{0.999, true},
                          Case{std::nan(""), false}}) {
        EXPECT_EQ(ZDABackoffTimer::jitterCoefficientIsValid(c.coefficient), c.valid) << c.coefficient;
    }
    EXPECT_THROW(ZDABackoffTimer(1, 1.0), plat::Exception);
    EXPECT_EQ(ZDABackoffTimer().jitterCoefficient(), 0.10000000149011612);
    // A coefficient of 0 makes the delay exact: 2^4 = 16.
    const ZDABackoffTimer exact(2, 0);
    EXPECT_EQ(exact.computeDelayForInitialValue(2, 4), 16) << "no jitter with coefficient 0";
}

// A 503 with no Retry-After uses a base of 2, so the waits double from 2 s up to 2048 s for the
// eleventh retry, each within ±10%, and the twelfth failure gives up. The horizon of 1e9 s cuts no
// retry short.
TEST(ZDANetworkRetryHandlerTest, ElevenRetriesThenTheClassificationsError) {
    plat::Random::seed(7);
    ZDANetworkRetryHandler handler;
    const auto response = retryTestResponse(503);
    const RetryRun run = runRetriesUntilGivingUp(handler, response, "B", 1e9);
    ASSERT_EQ(run.waits.size(), 11u);
    double exact = 2;
    for (double wait : run.waits) {
        EXPECT_GE(wait, exact * 0.9 - 1e-6);
        EXPECT_LE(wait, exact * 1.1 + 1e-6);
        exact *= 2;
    }
    ASSERT_TRUE(run.gaveUp);
    ASSERT_TRUE(run.finalError);
    // The error given on giving up comes from classifying the response: domain ZUVNetworkError,
    // code -1, with type 3 and the status code in userInfo.
    EXPECT_EQ(run.finalError->domain, "ZUVNetworkError");
    EXPECT_EQ(run.finalError->code, -1);
    EXPECT_EQ(run.finalError->userInfoValue("type")->integerValue(), 3);
    EXPECT_EQ(run.finalError->userInfoValue("status_code")->integerValue(), 503);

    bool retried = true;
    handler.handleCompletedRequest(retryTestRequest(), &response, "B", std::nullopt,
                                   [&](bool retry, const std::optional<plat::Error>&) { retried = retry; });
    EXPECT_FALSE(retried) << "a name that spent its budget gives up at once";
    // The spent timer for "B" is still held after giving up, one timer for the name.
    EXPECT_EQ(handler.timerCount(), 1u);
}

// Retry-After 3600 becomes the base. The first retry waits about 3600 s, and the next would wait
// 3600^2 s, past the 86400 s horizon, so the run stops with one wait recorded and gaveUp still
// false.
TEST(ZDANetworkRetryHandlerTest, AnHourlyRetryAfterNeverStormsAndKeepsItsFirstValue) {
    plat::Random::seed(3);
    ZDANetworkRetryHandler handler;
    const auto response = retryTestResponse(503, {{"Retry-After", "3600"}});
    const RetryRun run = runRetriesUntilGivingUp(handler, response, "B", 86400);
    ASSERT_EQ(run.waits.size(), 1u) << "3600 s, then 3600^2 s lies beyond a day; the third must not fire at once";
    EXPECT_GE(run.waits[0], 3600 * 0.9);
    EXPECT_LE(run.waits[0], 3600 * 1.1);
    EXPECT_FALSE(run.gaveUp);

    // A later value of the same name does not change the base.
    EXPECT_EQ(handler.timerForIdentifier("B", 5)->initialValue(), 3600);
    EXPECT_EQ(handler.timerForIdentifier("B", 5)->retryCount(), 2u);
}

// A 200 ends with no error, while 404 and 203 are not retried and report codes -5 and -4. None of
// these outcomes creates a timer.
TEST(ZDANetworkRetryHandlerTest, OutcomesThatAreNotRetried) {
    ZDANetworkRetryHandler handler;
    struct Case {
        int status;
        std::optional<int64_t> code;
    };
    for (const Case& c : {Case{200, std::nullopt}, Case{404, -5}, Case{203, -4}}) {
        const auto response = retryTestResponse(c.status);
        bool called = false;
        handler.handleCompletedRequest(retryTestRequest(), &response, "B", std::nullopt,
                                       [&](bool retry, const std::optional<plat::Error>& error) {
                                           called = true;
                                           EXPECT_FALSE(retry) << c.status;
                                           EXPECT_EQ(error ? std::optional<int64_t>(error->code) : std::nullopt,
                                                     c.code)
                                               << c.status;
                                       });
        EXPECT_TRUE(called);
    }
    EXPECT_EQ(handler.timerCount(), 0u) << "no timer for an outcome that is not retried";
}

// An empty name gets no retry: even a retryable 503 gives up on the first call, with the
// classification's -1 error.
TEST(ZDANetworkRetryHandlerTest, AnUnnamedUploadGivesUpAtOnce) {
    ZDANetworkRetryHandler handler;
    const auto response = retryTestResponse(503);
    std::optional<plat::Error> given;
    bool retried = true;
    handler.handleCompletedRequest(retryTestRequest(), &response, "", std::nullopt,
                                   [&](bool retry, const std::optional<plat::Error>& error) {
                                       retried = retry;
                                       given = error;
                                   });
    EXPECT_FALSE(retried);
    ASSERT_TRUE(given);
    EXPECT_EQ(given->code, -1) << "the classification's error comes first";

    // A retryable transport error that carries no classification error of its own kind still reports it;
    // without any, the handler's own -7 names the upload and its URL.
    const plat::Error own = ZDANetworkRetryHandler::errorWithCode(-7, "", retryTestRequest(), std::nullopt);
    EXPECT_EQ(own.domain, "ZUVNetworkError");
    EXPECT_EQ(own.code, -7);
    EXPECT_EQ(own.userInfoValue("ZDANetworkRetryHandlerIdentifier")->stringValue(), "(null)");
    EXPECT_EQ(own.userInfoValue(plat::NSURLErrorFailingURLErrorKey)->stringValue(),
              "https://events.example.test/spi/v2/events");
    // When an underlying error is passed in, that error is what is returned.
    const plat::Error passed = ZDANetworkRetryHandler::errorWithCode(-6, "B", retryTestRequest(),
                                                                     plat::Error("X", 5));
    EXPECT_TRUE(passed.is("X", 5));
    EXPECT_EQ(handler.timerCount(), 0u);
}

} // namespace
