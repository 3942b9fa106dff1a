// Reading back numbers and times an earlier launch stored: what of the right type is still no value its owner
// could have written.

#include "platform/foundation/DamagedFile.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr int64_t i64max = std::numeric_limits<int64_t>::max();
constexpr int64_t i64min = std::numeric_limits<int64_t>::min();

TEST(StoredNumberTest, EveryValueOutsideItsRangeOrNotFiniteIsAFaultThatNamesIt) {
    struct Case {
        double value;
        const char* fault; // nullptr: sound
    };
    const Case cases[] = {
        {0, nullptr},
        {2147483647, nullptr},
        {-7, "-7 is outside 0..2147483647"},
        {2147483648.0, "2147483648 is outside 0..2147483647"},
        {3000000000.0, "3000000000 is outside 0..2147483647"},
        {1e300, "1.0000000000000001e+300 is outside 0..2147483647"},
        {std::nan(""), "not a finite number"},
        {inf, "not a finite number"},
        {-inf, "not a finite number"},
    };
    for (const auto& c : cases) {
        const auto fault = plat::storedNumberFault(c.value, 0, 2147483647);
        if (c.fault == nullptr) {
            EXPECT_FALSE(fault) << c.value << ": " << *fault;
        } else {
            ASSERT_TRUE(fault) << c.value;
            EXPECT_EQ(*fault, c.fault);
        }
    }
}

TEST(StoredNumberTest, IntegersKeepTheirFullRange) {
    EXPECT_FALSE(plat::storedIntegerFault(i64max, i64min, i64max));
    EXPECT_FALSE(plat::storedIntegerFault(i64min, i64min, i64max));
    EXPECT_EQ(*plat::storedIntegerFault(i64min, 0, i64max), "-9223372036854775808 is outside 0..9223372036854775807");
    EXPECT_EQ(*plat::storedIntegerFault(4294967296, 0, 4294967295), "4294967296 is outside 0..4294967295");
}

TEST(StoredTimeTest, ATimeAtOrBefore1970OrBeyondTheLatestIsAFault) {
    const double now = 1.8e9;
    struct Case {
        double value;
        double latest;
        const char* fault;
    };
    const Case cases[] = {
        {now, now, nullptr},
        {1e-300, now, "at or before 1970"},
        {0, now, "at or before 1970"},
        {-5, now, "at or before 1970"},
        {-9.2e18, now, "at or before 1970"},
        {now + 1, now, "after 1800000000"},
        {9.2e18, inf, nullptr},
        {std::nan(""), inf, "not a finite number"},
        {inf, inf, "not a finite number"},
    };
    for (const auto& c : cases) {
        const auto fault = plat::storedTimeFault(c.value, c.latest);
        if (c.fault == nullptr) {
            EXPECT_FALSE(fault) << c.value << ": " << *fault;
        } else {
            ASSERT_TRUE(fault) << c.value;
            EXPECT_EQ(*fault, c.fault);
        }
    }
}

} // namespace
