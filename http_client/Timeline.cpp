/*
 * Builds the timing record of one request: the constructor derives four durations from four
 * timestamps by plain subtraction, once, and the two description methods render them as one
 * brace-wrapped line of quoted labels with three-decimal second values.
 */
#include "http_client/Timeline.hpp"

#include <charconv>
#include <initializer_list>
#include <utility>

namespace Zavorida {

namespace {

// "%.3f" without any locale: to_chars never uses a decimal comma, whatever locale the process set.
std::string formatSeconds(double value) {
    // 400 bytes hold any finite double in fixed notation with three decimals; the largest has 309
    // integer digits plus sign, point and decimals.
    char buffer[400];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 3);
    // If to_chars still fails, the value becomes an empty string, so the entry shows its label
    // with nothing after the colon.
    return ec == std::errc() ? std::string(buffer, end) : std::string();
}

// For example, entry("Latency", 0.25, true) gives "Latency": 0.250 secs (label in quotes); with
// duration false the " secs" suffix is left off.
std::string entry(const char* label, double value, bool duration) {
    std::string text = "\"";
    text += label;
    text += "\": ";
    text += formatSeconds(value);
    if (duration) {
        text += " secs";
    }
    return text;
}

// The separator goes only between entries, and an empty list would give "Timeline: {  }".
std::string wrap(std::initializer_list<std::string> entries) {
    std::string text = "Timeline: { ";
    bool first = true;
    for (const std::string& e : entries) {
        if (!first) {
            text += ", ";
        }
        first = false;
        text += e;
    }
    text += " }";
    return text;
}

} // namespace

// The durations are fixed here and never recomputed; stamps out of order give negative values,
// e.g. start 10 and initial response 9.5 give a latency of -0.5.
Timeline::Timeline(double requestStartTime, double initialResponseTime, double requestCompletedTime,
                   double serializationCompletedTime)
    : requestStartTime_(requestStartTime), initialResponseTime_(initialResponseTime),
      requestCompletedTime_(requestCompletedTime), serializationCompletedTime_(serializationCompletedTime),
      latency_(initialResponseTime - requestStartTime),
      requestDuration_(requestCompletedTime - requestStartTime),
      serializationDuration_(serializationCompletedTime - requestCompletedTime),
      totalDuration_(serializationCompletedTime - requestStartTime) {}

std::string Timeline::description() const {
    return wrap({entry("Latency", latency_, true), entry("Request Duration", requestDuration_, true),
                 entry("Serialization Duration", serializationDuration_, true),
                 entry("Total Duration", totalDuration_, true)});
}

// The four absolute times print without the " secs" suffix; only the durations carry it.
std::string Timeline::debugDescription() const {
    return wrap({entry("Request Start Time", requestStartTime_, false),
                 entry("Initial Response Time", initialResponseTime_, false),
                 entry("Request Completed Time", requestCompletedTime_, false),
                 entry("Serialization Completed Time", serializationCompletedTime_, false),
                 entry("Latency", latency_, true), entry("Request Duration", requestDuration_, true),
                 entry("Serialization Duration", serializationDuration_, true),
                 entry("Total Duration", totalDuration_, true)});
}

} // namespace Zavorida
