#pragma once
// The largest messages this client writes to its own rows, built to its limits: the decode bound of each is
// measured against them (DMSPBMessagesTests, docs/measurement.md).

#include "measurement/messages/DMSPBMessages.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

namespace dms::test {

inline plat::Value largestObject(const std::shared_ptr<NANOMessage>& message) {
    return plat::Value(plat::rt::ObjectPtr(message));
}

// Text of `characters` characters of four UTF-8 bytes each: the lengths are counted in characters.
inline std::string largestText(std::size_t characters) {
    std::string text;
    for (std::size_t i = 0; i < characters; ++i) {
        text += "\xF0\x9F\x98\x80";
    }
    return text;
}

// A name of 40 characters, as long as event, parameter and property names may be; `n` tells them apart.
inline std::string largestName(std::size_t n) {
    std::string name = "p" + std::to_string(n);
    name.resize(40, 'x');
    return name;
}

// Each of the 25 public parameters an event may keep holds text of 100 characters; each of the parameters
// the client adds itself (origin, screen, error, engagement, previous screen, extra-parameter group: 20 at
// most) text of 256 characters, the longest an internal value may be. (Numbers in their place cost less per
// event, and 1,000 such events less than this bundle's.)
inline std::shared_ptr<DMSPBEvent> largestEvent() {
    auto event = DMSPBEvent::init();
    plat::Array params;
    for (std::size_t i = 0; i < 25 + 20; ++i) {
        auto param = DMSPBEventParam::init();
        NANOSetString(param, DMSPBEventParam::kName, plat::Value((i < 25 ? "" : "_") + largestName(i)));
        NANOSetString(param, DMSPBEventParam::kStringValue, plat::Value(largestText(i < 25 ? 100 : 256)));
        params.push_back(largestObject(param));
    }
    NANOSetArray(event, DMSPBEvent::kParams, params);
    NANOSetString(event, DMSPBEvent::kName, plat::Value(largestName(0)));
    NANOSetInt64(event, DMSPBEvent::kTimestampMillis, INT64_MAX);
    NANOSetInt64(event, DMSPBEvent::kPreviousTimestampMillis, INT64_MAX);
    return event;
}

// Audience results of one audience with as many filters as the server may configure (100), each dynamic and
// a sequence filter whose evaluation times `times` events of the bundle gave.
inline std::shared_ptr<DMSPBResultData> largestResultData(std::size_t times) {
    auto result = DMSPBResultData::init();
    const plat::Array words{plat::Value(INT64_MAX), plat::Value(INT64_MAX)};
    NANOSetArray(result, DMSPBResultData::kStatus, words);
    NANOSetArray(result, DMSPBResultData::kResults, words);
    plat::Array dynamic;
    plat::Array sequence;
    for (int32_t filter = 0; filter < 100; ++filter) {
        auto stamp = DMSPBDynamicFilterResultTimestamp::init();
        NANOSetInt32(stamp, DMSPBDynamicFilterResultTimestamp::kFilterID, filter);
        NANOSetInt64(stamp, DMSPBDynamicFilterResultTimestamp::kEvalTimestamp, INT64_MAX);
        dynamic.push_back(largestObject(stamp));
        auto stamps = DMSPBSequenceFilterResultTimestamp::init();
        NANOSetInt32(stamps, DMSPBSequenceFilterResultTimestamp::kFilterID, filter);
        NANOSetArray(stamps, DMSPBSequenceFilterResultTimestamp::kEvalTimestamps,
                     plat::Array(times, plat::Value(INT64_MAX)));
        sequence.push_back(largestObject(stamps));
    }
    NANOSetArray(result, DMSPBResultData::kDynamicFilterTimestamps, dynamic);
    NANOSetArray(result, DMSPBResultData::kSequenceFilterTimestamps, sequence);
    return result;
}

// A bundle as the bundler makes it at its limits: the events of one read of raw events (1,000) that fit the
// largest batch size the server may set (10 MiB; the first always goes in); every user property a bundle
// carries (25 public ones, 150 the client sets itself, text as long as the longest, 256 characters); and
// the current and previous results of as many audiences as the server may configure (500), their sequence
// times as many as a decode takes in all (1,048,576 scalars).
inline std::shared_ptr<DMSPBMeasurementBundle> largestBundle() {
    using B = DMSPBMeasurementBundle;
    auto bundle = B::init();
    const auto event = largestEvent();
    const std::size_t eventBytes = event->protoBuffer()->size();
    plat::Array events;
    for (std::size_t size = 0; events.size() < 1000 && (events.empty() || size + eventBytes < (10u << 20));
         size += eventBytes) {
        events.push_back(largestObject(event));
    }
    NANOSetArray(bundle, B::kEvents, events);
    plat::Array attributes;
    for (std::size_t i = 0; i < 25 + 150; ++i) {
        auto attribute = DMSPBUserAttribute::init();
        NANOSetString(attribute, DMSPBUserAttribute::kName, plat::Value(largestName(i)));
        NANOSetString(attribute, DMSPBUserAttribute::kStringValue, plat::Value(largestText(256)));
        NANOSetInt64(attribute, DMSPBUserAttribute::kSetTimestampMillis, INT64_MAX);
        attributes.push_back(largestObject(attribute));
    }
    NANOSetArray(bundle, B::kUserAttributes, attributes);
    const auto result = largestResultData((std::size_t{1} << 20) / (500 * 2 * 100) - 1);
    plat::Array audiences;
    for (int32_t audience = 0; audience < 500; ++audience) {
        auto leaf = DMSPBAudienceLeafFilterResult::init();
        NANOSetInt32(leaf, DMSPBAudienceLeafFilterResult::kAudienceID, audience);
        NANOSetMessage(leaf, DMSPBAudienceLeafFilterResult::kCurrentResults, result);
        NANOSetMessage(leaf, DMSPBAudienceLeafFilterResult::kPreviousResults, result);
        audiences.push_back(largestObject(leaf));
    }
    NANOSetArray(bundle, B::kAudienceEvaluationResults, audiences);
    for (int32_t slot : {B::kOSVersion, B::kDeviceModel, B::kUserDefaultLanguage, B::kAppID, B::kAppVersion,
                         B::kResettableDeviceID, B::kAppInstanceID, B::kRmpAppID, B::kMonitoringSample,
                         B::kVedudoduInstanceID}) {
        NANOSetString(bundle, slot, plat::Value(largestText(256)));
    }
    return bundle;
}

} // namespace dms::test
