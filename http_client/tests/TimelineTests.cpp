/*
 * Tests Timeline's four timestamps (request start, initial response, request completed,
 * serialization completed) and the durations and texts derived from them. Each duration is a plain
 * difference from the right pair of times, nothing is clamped, and both texts print three decimals
 * no matter what the process locale is.
 */
#include <gtest/gtest.h>

#include <clocale>

#include "http_client/Timeline.hpp"

namespace Zavorida {
namespace {

TEST(Timeline, DerivesDurationsFromTheFourTimes) {
    // Latency is 100.12 minus 100.0, which is 0.12. Request duration is 100.25 minus 100.0, which
    // is 0.25. Serialization duration is 0.002, and total duration is 100.252 minus 100.0, which
    // is 0.252.
    Timeline t(100.0, 100.12, 100.25, 100.252);
    EXPECT_DOUBLE_EQ(t.latency(), 100.12 - 100.0);
    EXPECT_DOUBLE_EQ(t.requestDuration(), 100.25 - 100.0);
    EXPECT_DOUBLE_EQ(t.serializationDuration(), 100.252 - 100.25);
    EXPECT_DOUBLE_EQ(t.totalDuration(), 100.252 - 100.0);
    EXPECT_EQ(t.description(), "Timeline: { \"Latency\": 0.120 secs, \"Request Duration\": 0.250 secs, "
                               "\"Serialization Duration\": 0.002 secs, \"Total Duration\": 0.252 secs }");
}

TEST(Timeline, DebugDescriptionPutsTheTimesFirstWithAllTheirDigits) {
    // The initial response time is earlier than the start, so latency prints as -0.250. Request
    // duration is 0.5 minus 0.5, which is 0.
    Timeline t(599000000.5, 599000000.25, 599000000.5, 599000001.0);
    EXPECT_EQ(
        t.debugDescription(),
        "Timeline: { \"Request Start Time\": 599000000.500, \"Initial Response Time\": 599000000.250, "
        "\"Request Completed Time\": 599000000.500, \"Serialization Completed Time\": 599000001.000, "
        "\"Latency\": -0.250 secs, \"Request Duration\": 0.000 secs, \"Serialization Duration\": 0.500 secs, "
        "\"Total Duration\": 0.500 secs }");
}

TEST(Timeline, EqualTimesAndOutOfOrderTimesAreNotClamped) {
    Timeline same(42, 42, 42, 42);
    EXPECT_EQ(same.description(), "Timeline: { \"Latency\": 0.000 secs, \"Request Duration\": 0.000 secs, "
                                  "\"Serialization Duration\": 0.000 secs, \"Total Duration\": 0.000 secs }");
    // Latency is 9.5 minus 10.0, giving -0.5, and serialization is 10.5 minus 11.0, also -0.5.
    // Total is measured from start to serialization completed, giving 0.5.
    Timeline early(10.0, 9.5, 11.0, 10.5);
    EXPECT_DOUBLE_EQ(early.latency(), -0.5);
    EXPECT_DOUBLE_EQ(early.serializationDuration(), -0.5);
    EXPECT_EQ(early.description(),
              "Timeline: { \"Latency\": -0.500 secs, \"Request Duration\": 1.000 secs, "
              "\"Serialization Duration\": -0.500 secs, \"Total Duration\": 0.500 secs }");
}

TEST(Timeline, TextsIgnoreTheProcessLocale) {
    // A locale with a decimal comma must not leak into the texts.
    const char* set = std::setlocale(LC_NUMERIC, "de_DE.UTF-8");
    Timeline t(0, 1.5, 2, 3);
    EXPECT_EQ(t.description(), "Timeline: { \"Latency\": 1.500 secs, \"Request Duration\": 2.000 secs, "
                               "\"Serialization Duration\": 1.000 secs, \"Total Duration\": 3.000 secs }");
    // Restores the "C" numeric locale only if it was changed, so later tests are not affected.
    if (set) {
        std::setlocale(LC_NUMERIC, "C");
    }
}

} // namespace
} // namespace Zavorida
