/*
 * Converts audience filter results between a protobuf message and an in-memory form. The in-memory
 * form holds status and result bitsets as vectors of 64-bit words, plus a map from filter ID to
 * dynamic-filter evaluation timestamp. decode parses bytes into these fields, bit and setBit read
 * and write one filter's bit, and dynamicTimestampMessages with encode build the message back.
 * Timestamps are held as doubles but stored as whole int64 values, so fractions do not survive a
 * round trip.
 */
#include "measurement/audiences/DMSAudienceResultData.hpp"

#include "measurement/messages/DMSPBMessages.hpp"

#include <cmath>

// An absent field is read as an empty array, so the result is then an empty vector.
std::vector<uint64_t> DMSAudienceResultData::words(NANOMessageRef resultData, int32_t field) {
    std::vector<uint64_t> out;
    for (const plat::Value& word : NANOGetArray(resultData, field).value_or(plat::Array())) {
        out.push_back(word.unsignedLongLongValue());
    }
    return out;
}

std::optional<DMSAudienceResultData> DMSAudienceResultData::decode(const plat::Data& bytes) {
    // Empty input and bytes that fail to decode both yield nullopt.
    auto message = bytes.empty() ? nullptr : DMSPBDecode<DMSPBResultData>(bytes);
    if (!message) {
        return std::nullopt;
    }
    DMSAudienceResultData data;
    data.status = words(message, DMSPBResultData::kStatus);
    data.results = words(message, DMSPBResultData::kResults);
    auto dynamic = NANOGetArray(message, DMSPBResultData::kDynamicFilterTimestamps,
                                &DMSPBDynamicFilterResultTimestamp::messageClass());
    for (const plat::Value& element : dynamic.value_or(plat::Array())) {
        auto* entry = dynamic_cast<DMSPBDynamicFilterResultTimestamp*>(element.ifObject());
        // Entries without a filter ID are skipped, and a repeated ID keeps the timestamp read
        // last.
        if (entry && NANOHasField(entry, DMSPBDynamicFilterResultTimestamp::kFilterID)) {
            data.dynamicTimestamps[NANOGetInt32(entry, DMSPBDynamicFilterResultTimestamp::kFilterID)] =
                static_cast<double>(NANOGetInt64(entry, DMSPBDynamicFilterResultTimestamp::kEvalTimestamp));
        }
    }
    return data;
}

bool DMSAudienceResultData::bit(const std::vector<uint64_t>& words, int32_t filterID) {
    if (filterID < 0) {
        return false;
    }
    // Filter 70 maps to word 1, and the next line tests bit 6 of it.
    const size_t word = static_cast<size_t>(filterID) / 64;
    // An ID past the stored words reads as false instead of indexing out of range.
    return word < words.size() && ((words[word] >> (filterID % 64)) & 1u) != 0;
}

void DMSAudienceResultData::setBit(std::vector<uint64_t>& words, int32_t filterID, bool value) {
    if (filterID < 0) {
        return;
    }
    const size_t word = static_cast<size_t>(filterID) / 64;
    // The vector grows with zero words even when clearing, so setting filter 130 on an empty
    // vector gives three words with only bit 2 of the last one set.
    if (words.size() <= word) {
        words.resize(word + 1, 0);
    }
    const uint64_t mask = uint64_t{1} << (filterID % 64);
    words[word] = value ? (words[word] | mask) : (words[word] & ~mask);
}

plat::Array DMSAudienceResultData::dynamicTimestampMessages(const std::map<int32_t, double>& timestamps) {
    plat::Array messages;
    // The map iterates in ascending filter ID, so the messages come out ordered by ID.
    for (const auto& [filterID, time] : timestamps) {
        auto message = DMSPBDynamicFilterResultTimestamp::init();
        NANOSetInt32(message, DMSPBDynamicFilterResultTimestamp::kFilterID, filterID);
        // Truncation goes toward zero, so 12.9 becomes 12 and -1.5 becomes -1.
        NANOSetInt64(message, DMSPBDynamicFilterResultTimestamp::kEvalTimestamp, static_cast<int64_t>(std::trunc(time)));
        messages.push_back(plat::Value(plat::rt::ObjectPtr(message)));
    }
    return messages;
}

plat::Data DMSAudienceResultData::encode(const std::vector<uint64_t>& status, const std::vector<uint64_t>& results,
                                         const std::optional<plat::Array>& dynamicFilterTimestamps,
                                         const std::optional<plat::Array>& sequenceFilterTimestamps) {
    auto message = DMSPBResultData::init();
    auto list = [](const std::vector<uint64_t>& words) {
        plat::Array values;
        for (uint64_t word : words) {
            values.push_back(plat::Value(word));
        }
        return values;
    };
    NANOSetArray(message, DMSPBResultData::kStatus, list(status));
    NANOSetArray(message, DMSPBResultData::kResults, list(results));
    // An absent or empty array leaves the field unset instead of writing an empty repeated field.
    if (dynamicFilterTimestamps && !dynamicFilterTimestamps->empty()) {
        NANOSetArray(message, DMSPBResultData::kDynamicFilterTimestamps, dynamicFilterTimestamps);
    }
    if (sequenceFilterTimestamps && !sequenceFilterTimestamps->empty()) {
        NANOSetArray(message, DMSPBResultData::kSequenceFilterTimestamps, sequenceFilterTimestamps);
    }
    // If serialization fails, the result is empty Data, which decode turns into nullopt.
    return message->protoBuffer().value_or(plat::Data());
}
