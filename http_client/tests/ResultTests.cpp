/*
 * Checks Result<T>: the success and failure queries, the map and tryMap families, catching and
 * get, the chained inspectors and the two description forms. TestError is a local error type whose
 * description and localizedDescription differ on purpose, so each assertion shows which one a
 * Result used. kFailure wraps it in an AnyError, and isSameObject checks that failures pass
 * through transforms as the same instance.
 */
#include <gtest/gtest.h>

#include <string>

#include "http_client/ZVError.hpp"
#include "http_client/Result.hpp"

namespace Zavorida {
namespace {

struct TestError : ErrorConformance<TestError> {
    explicit TestError(std::string t) : text(std::move(t)) {}
    std::string text;
    // description wraps the text as TestError(text) while localizedDescription returns it bare.
    // debugDescription uses the first, and the mapError test reads the second.
    std::string description() const override { return "TestError(" + text + ")"; }
    std::string localizedDescription() const override { return text; }
};

const AnyError kFailure = TestError("boom");

TEST(Result, SuccessAndFailureAnswerConsistently) {
    auto ok = Result<int>::success(7);
    auto bad = Result<int>::failure(kFailure);
    EXPECT_TRUE(ok.isSuccess());
    EXPECT_FALSE(ok.isFailure());
    EXPECT_EQ(ok.value(), 7);
    EXPECT_FALSE(ok.error().has_value());
    EXPECT_TRUE(bad.isFailure());
    EXPECT_FALSE(bad.isSuccess());
    // value() is an empty optional on failure instead of throwing.
    EXPECT_FALSE(bad.value().has_value());
    ASSERT_TRUE(bad.error().has_value());
    EXPECT_TRUE(bad.error()->isSameObject(kFailure));
}

TEST(Result, MapTransformsSuccessesAndPassesTheSameFailureObjectThrough) {
    int calls = 0;
    // 21 * 2 = 42. calls ends at 1 because map never runs its closure on the failure below.
    auto doubled = Result<int>::success(21).map([&](int v) {
        ++calls;
        return std::to_string(v * 2);
    });
    EXPECT_EQ(doubled.value(), "42");
    auto failed = Result<int>::failure(kFailure).map([&](int v) {
        ++calls;
        return std::to_string(v);
    });
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(failed.error()->isSameObject(kFailure));
}

TEST(Result, TryMapTurnsAThrownErrorIntoTheFailure) {
    // A ZVError thrown inside tryMap becomes the failure with its type intact, so as<ZVError>()
    // can read the status code 500.
    auto r = Result<int>::success(1).tryMap([](int) -> double {
        throw ZVError::responseValidationFailed(
            ZVError::ResponseValidationFailureReason::unacceptableStatusCode(500));
    });
    ASSERT_TRUE(r.isFailure());
    const auto* af = r.error()->as<ZVError>();
    ASSERT_NE(af, nullptr);
    EXPECT_EQ(af->responseStatusCode(), 500);

    bool called = false;
    auto untouched = Result<int>::failure(kFailure).tryMap([&](int v) {
        called = true;
        return v;
    });
    EXPECT_FALSE(called);
    EXPECT_TRUE(untouched.error()->isSameObject(kFailure));
}

TEST(Result, MapErrorReplacesOnlyFailures) {
    bool called = false;
    auto ok = Result<int>::success(3).mapError([&](const AnyError&) {
        called = true;
        return TestError("never");
    });
    EXPECT_FALSE(called);
    EXPECT_EQ(ok.value(), 3);

    // The closure gets the old error: its localized text boom becomes TestError(wrapped boom).
    auto mapped = Result<int>::failure(kFailure).mapError(
        [](const AnyError& e) { return TestError("wrapped " + e.localizedDescription()); });
    EXPECT_EQ(mapped.error()->description(), "TestError(wrapped boom)");

    // An error thrown by tryMapError becomes the new failure instead of escaping.
    auto thrown = Result<int>::failure(kFailure).tryMapError(
        [](const AnyError&) -> TestError { throw TestError("thrown"); });
    EXPECT_EQ(thrown.error()->description(), "TestError(thrown)");
}

TEST(Result, CatchingGetAndPlatformErrors) {
    // catching turns a normal return into success, and get() hands the value back.
    auto ok = Result<std::string>::catching([] { return std::string("v"); });
    EXPECT_EQ(ok.get(), "v");

    auto platform = Result<int>::catching([]() -> int { throw plat::Error("D", 3); });
    ASSERT_NE(platform.error()->platformError(), nullptr);
    EXPECT_EQ(platform.error()->platformError()->code, 3);
    // get() on a stored plat::Error throws PlatformError.
    EXPECT_THROW(platform.get(), PlatformError);

    auto failed = Result<int>::failure(kFailure);
    // get() on a failure rethrows the original TestError type, so catching by that type sees the
    // text boom.
    try {
        failed.get();
        FAIL() << "get() of a failure must throw";
    } catch (const TestError& e) {
        EXPECT_EQ(e.text, "boom");
    }
}

TEST(Result, InspectorsRunOnlyForTheirCase) {
    int value = 0, errors = 0, successes = 0, failures = 0;
    // Each inspector returns the result, which allows chaining, and runs only for its own case:
    // success(5) adds 5 and counts one success, and the failure counts one error and one failure.
    auto count = [&](const Result<int>& r) {
        r.inspectValue([&](int v) { value += v; })
            .inspectError([&](const AnyError&) { ++errors; })
            .onSuccess([&] { ++successes; })
            .onFailure([&] { ++failures; });
    };
    count(Result<int>::success(5));
    count(Result<int>::failure(kFailure));
    EXPECT_EQ(value, 5);
    EXPECT_EQ(errors, 1);
    EXPECT_EQ(successes, 1);
    EXPECT_EQ(failures, 1);
}

TEST(Result, Descriptions) {
    // description names only the case; debugDescription appends the payload or the error's
    // description.
    EXPECT_EQ(Result<std::string>::success("payload").description(), "SUCCESS");
    EXPECT_EQ(Result<std::string>::failure(kFailure).description(), "FAILURE");
    EXPECT_EQ(Result<std::string>::success("payload").debugDescription(), "SUCCESS: payload");
    // A double prints with a decimal part, so 1 prints as 1.0.
    EXPECT_EQ(Result<double>::success(1).debugDescription(), "SUCCESS: 1.0");
    EXPECT_EQ(Result<int>::failure(kFailure).debugDescription(), "FAILURE: TestError(boom)");
    // A platform error uses its own description text after FAILURE: .
    EXPECT_EQ(Result<int>::failure(plat::Error("Dom", 2)).debugDescription(),
              "FAILURE: " + plat::Error("Dom", 2).description());
}

} // namespace
} // namespace Zavorida
