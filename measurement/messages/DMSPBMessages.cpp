/*
 * Describes the measurement protobuf schema as static descriptor tables for a compact decoder, and
 * works out how much memory a payload would take once decoded, before anything is decoded. Each
 * message's messageDescriptor() pairs a per-slot flag array with a field array; the field array
 * maps each slot position to a wire tag and, for message fields, to the submessage's descriptor.
 * measurementMessageDescriptors() gathers all eighteen tables. The budget checks walk the raw wire
 * bytes against these tables, summing record, slot and string costs and counting repeated elements
 * without building anything. DMSPBDecodeBudgetFault compares that sum with a budget scaled from
 * the input size and with a per-message ceiling, and DMSPBFitsDecodeBudget logs any fault and
 * returns whether the payload passed.
 */
#include "measurement/messages/DMSPBMessages.hpp"

#include "DMSMeasurement.pb.h"

#include "platform/foundation/Console.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace {

// Each constant pairs one value type with singular or repeated cardinality, and each flag array
// below is built from them, one per slot. The walk tests these bits to tell messages, strings and
// scalars apart and to spot repeated fields.
constexpr uint32_t kDmsI32 = kNANOFlagInt32 | kNANOFlagSingular;
constexpr uint32_t kDmsI64 = kNANOFlagInt64 | kNANOFlagSingular;
constexpr uint32_t kDmsBool = kNANOFlagBool | kNANOFlagSingular;
constexpr uint32_t kDmsEnum = kNANOFlagEnum | kNANOFlagSingular;
constexpr uint32_t kDmsFloat = kNANOFlagFloat | kNANOFlagSingular;
constexpr uint32_t kDmsDouble = kNANOFlagDouble | kNANOFlagSingular;
constexpr uint32_t kDmsStr = kNANOFlagString | kNANOFlagSingular;
constexpr uint32_t kDmsMsg = kNANOFlagMessage | kNANOFlagSingular;
constexpr uint32_t kDmsMsgs = kNANOFlagMessage | kNANOFlagRepeated;
constexpr uint32_t kDmsStrs = kNANOFlagString | kNANOFlagRepeated;
constexpr uint32_t kDmsI64s = kNANOFlagInt64 | kNANOFlagRepeated;
constexpr uint32_t kDmsU64s = kNANOFlagUInt64 | kNANOFlagRepeated;

} // namespace

// The tables live inside the functions: a message's table names its submessages' descriptors, and the schema
// has no cycles, so first use builds each one after the ones it needs, whatever the order of static set-up.

const NANOMessageDescriptor& DMSPBMeasurementBatch::messageDescriptor() {
    static const uint32_t flags[1] = {kDmsMsgs};
    // Slot 0 is tag 1, a repeated MeasurementBundle. Calling the bundle's messageDescriptor() here
    // makes sure that table is built before this one.
    static const NANOFieldSpec fields[1] = {{1, &DMSPBMeasurementBundle::messageDescriptor(), "bundles"}};
    static const NANOMessageDescriptor d{"MeasurementBatch", 1, flags, fields, &dms_MeasurementBatch_msg,
                                         sizeof(dms_MeasurementBatch)};
    return d;
}

const NANOMessageDescriptor& DMSPBMeasurementBundle::messageDescriptor() {
    // flags[i] describes the field at fields[i], so the two arrays must be edited together. Both
    // must keep the length passed to the descriptor, which is 37 here.
    static const uint32_t flags[37] = {
        kDmsI32,  kDmsMsgs, kDmsMsgs, kDmsI64, kDmsI64,  kDmsI64, kDmsI64, kDmsI64, kDmsStr, kDmsStr,
        kDmsStr,  kDmsStr,  kDmsI32,  kDmsStr, kDmsStr,  kDmsI64, kDmsStr, kDmsI64, kDmsI64, kDmsStr,
        kDmsStr,  kDmsBool, kDmsStr,  kDmsI64, kDmsI32,  kDmsStr, kDmsStr, kDmsBool, kDmsMsgs, kDmsStr,
        kDmsI32,  kDmsI32,  kDmsI32,  kDmsStr, kDmsI64,  kDmsI32, kDmsStr};
    // Slots follow this list, not tag numbers: slot 6 holds tag 26 and slot 20 holds tag 27. A
    // field's slot therefore can't be derived from its tag, and the walk finds it by searching the
    // tags. Only message and repeated fields carry a name; the others carry just a tag.
    static const NANOFieldSpec fields[37] = {
        {1},
        {2, &DMSPBEvent::messageDescriptor(), "events"},
        {3, &DMSPBUserAttribute::messageDescriptor(), "user_attributes"},
        {4}, {5}, {6}, {26}, {7}, {8}, {9}, {10}, {11}, {12}, {13}, {14}, {15}, {16}, {17}, {18}, {19}, {27},
        {20}, {21}, {22}, {23}, {24}, {25}, {28},
        {29, &DMSPBAudienceLeafFilterResult::messageDescriptor(), "audience_evaluation_results"},
        {30}, {31}, {32}, {33}, {34}, {35}, {39}, {41}};
    // The count must match both array lengths. The last two arguments tie the table to the
    // generated dms_MeasurementBundle type and its size.
    static const NANOMessageDescriptor d{"MeasurementBundle", 37, flags, fields, &dms_MeasurementBundle_msg,
                                         sizeof(dms_MeasurementBundle)};
    return d;
}

const NANOMessageDescriptor& DMSPBEvent::messageDescriptor() {
    static const uint32_t flags[5] = {kDmsMsgs, kDmsStr, kDmsI64, kDmsI64, kDmsI32};
    static const NANOFieldSpec fields[5] = {
        {1, &DMSPBEventParam::messageDescriptor(), "params"}, {2}, {3}, {4}, {5}};
    static const NANOMessageDescriptor d{"Event", 5, flags, fields, &dms_Event_msg, sizeof(dms_Event)};
    return d;
}

const NANOMessageDescriptor& DMSPBEventParam::messageDescriptor() {
    static const uint32_t flags[5] = {kDmsStr, kDmsStr, kDmsI64, kDmsFloat, kDmsDouble};
    // Every field here is singular and scalar or string, so each entry is a bare tag.
    static const NANOFieldSpec fields[5] = {{1}, {2}, {3}, {4}, {5}};
    static const NANOMessageDescriptor d{"EventParam", 5, flags, fields, &dms_EventParam_msg,
                                         sizeof(dms_EventParam)};
    return d;
}

const NANOMessageDescriptor& DMSPBUserAttribute::messageDescriptor() {
    static const uint32_t flags[6] = {kDmsI64, kDmsStr, kDmsStr, kDmsI64, kDmsFloat, kDmsDouble};
    static const NANOFieldSpec fields[6] = {{1}, {2}, {3}, {4}, {5}, {6}};
    static const NANOMessageDescriptor d{"UserAttribute", 6, flags, fields, &dms_UserAttribute_msg,
                                         sizeof(dms_UserAttribute)};
    return d;
}

const NANOMessageDescriptor& DMSPBMeasurementConfig::messageDescriptor() {
    static const uint32_t flags[7] = {kDmsI64, kDmsStr, kDmsI32, kDmsMsgs, kDmsMsgs, kDmsMsgs, kDmsStr};
    // Three repeated submessage fields, so building this table first builds the Setting,
    // EventConfig and Audience tables.
    static const NANOFieldSpec fields[7] = {{1},
                                            {2},
                                            {3},
                                            {4, &DMSPBSetting::messageDescriptor(), "settings"},
                                            {5, &DMSPBEventConfig::messageDescriptor(), "event_config"},
                                            {6, &DMSPBAudience::messageDescriptor(), "audiences"},
                                            {7}};
    static const NANOMessageDescriptor d{"MeasurementConfig", 7, flags, fields, &dms_MeasurementConfig_msg,
                                         sizeof(dms_MeasurementConfig)};
    return d;
}

const NANOMessageDescriptor& DMSPBSetting::messageDescriptor() {
    static const uint32_t flags[2] = {kDmsStr, kDmsStr};
    static const NANOFieldSpec fields[2] = {{1}, {2}};
    static const NANOMessageDescriptor d{"Setting", 2, flags, fields, &dms_Setting_msg, sizeof(dms_Setting)};
    return d;
}

const NANOMessageDescriptor& DMSPBEventConfig::messageDescriptor() {
    static const uint32_t flags[4] = {kDmsStr, kDmsBool, kDmsBool, kDmsI32};
    static const NANOFieldSpec fields[4] = {{1}, {2}, {3}, {4}};
    static const NANOMessageDescriptor d{"EventConfig", 4, flags, fields, &dms_EventConfig_msg,
                                         sizeof(dms_EventConfig)};
    return d;
}

const NANOMessageDescriptor& DMSPBAudience::messageDescriptor() {
    static const uint32_t flags[5] = {kDmsI32, kDmsMsgs, kDmsMsgs, kDmsBool, kDmsBool};
    static const NANOFieldSpec fields[5] = {{1},
                                            {2, &DMSPBPropertyFilter::messageDescriptor(), "property_filters"},
                                            {3, &DMSPBEventFilter::messageDescriptor(), "event_filters"},
                                            {4},
                                            {5}};
    static const NANOMessageDescriptor d{"Audience", 5, flags, fields, &dms_Audience_msg, sizeof(dms_Audience)};
    return d;
}

const NANOMessageDescriptor& DMSPBEventFilter::messageDescriptor() {
    static const uint32_t flags[7] = {kDmsI32, kDmsStr, kDmsMsgs, kDmsBool, kDmsMsg, kDmsBool, kDmsBool};
    // filters is repeated, while event_count_filter holds a single NumberFilter (kDmsMsg). A
    // singular submessage still costs a whole record in the walk.
    static const NANOFieldSpec fields[7] = {{1},
                                            {2},
                                            {3, &DMSPBFilter::messageDescriptor(), "filters"},
                                            {4},
                                            {5, &DMSPBNumberFilter::messageDescriptor(), "event_count_filter"},
                                            {6},
                                            {7}};
    static const NANOMessageDescriptor d{"EventFilter", 7, flags, fields, &dms_EventFilter_msg,
                                         sizeof(dms_EventFilter)};
    return d;
}

const NANOMessageDescriptor& DMSPBPropertyFilter::messageDescriptor() {
    static const uint32_t flags[5] = {kDmsI32, kDmsStr, kDmsMsg, kDmsBool, kDmsBool};
    static const NANOFieldSpec fields[5] = {
        {1}, {2}, {3, &DMSPBFilter::messageDescriptor(), "filter"}, {4}, {5}};
    static const NANOMessageDescriptor d{"PropertyFilter", 5, flags, fields, &dms_PropertyFilter_msg,
                                         sizeof(dms_PropertyFilter)};
    return d;
}

const NANOMessageDescriptor& DMSPBFilter::messageDescriptor() {
    static const uint32_t flags[6] = {kDmsMsg, kDmsMsg, kDmsBool, kDmsStr, kDmsBool, kDmsBool};
    // NumberFilter's table is the same object that EventFilter's event_count_filter points to,
    // since each messageDescriptor() returns one static.
    static const NANOFieldSpec fields[6] = {{1, &DMSPBStringFilter::messageDescriptor(), "string_filter"},
                                            {2, &DMSPBNumberFilter::messageDescriptor(), "number_filter"},
                                            {3},
                                            {4},
                                            {5},
                                            {6}};
    static const NANOMessageDescriptor d{"Filter", 6, flags, fields, &dms_Filter_msg, sizeof(dms_Filter)};
    return d;
}

const NANOMessageDescriptor& DMSPBNumberFilter::messageDescriptor() {
    static const uint32_t flags[5] = {kDmsEnum, kDmsBool, kDmsStr, kDmsStr, kDmsStr};
    static const NANOFieldSpec fields[5] = {{1}, {2}, {3}, {4}, {5}};
    static const NANOMessageDescriptor d{"NumberFilter", 5, flags, fields, &dms_NumberFilter_msg,
                                         sizeof(dms_NumberFilter)};
    return d;
}

const NANOMessageDescriptor& DMSPBStringFilter::messageDescriptor() {
    static const uint32_t flags[4] = {kDmsEnum, kDmsStr, kDmsBool, kDmsStrs};
    // expression_list is a repeated string, so it has a name but no submessage descriptor. The
    // walk charges each of its elements as a string.
    static const NANOFieldSpec fields[4] = {{1}, {2}, {3}, {4, nullptr, "expression_list"}};
    static const NANOMessageDescriptor d{"StringFilter", 4, flags, fields, &dms_StringFilter_msg,
                                         sizeof(dms_StringFilter)};
    return d;
}

const NANOMessageDescriptor& DMSPBAudienceLeafFilterResult::messageDescriptor() {
    static const uint32_t flags[4] = {kDmsI32, kDmsMsg, kDmsMsg, kDmsBool};
    // current_results and previous_results point at the same ResultData descriptor object.
    static const NANOFieldSpec fields[4] = {{1},
                                            {2, &DMSPBResultData::messageDescriptor(), "current_results"},
                                            {3, &DMSPBResultData::messageDescriptor(), "previous_results"},
                                            {4}};
    static const NANOMessageDescriptor d{"AudienceLeafFilterResult", 4, flags, fields,
                                         &dms_AudienceLeafFilterResult_msg, sizeof(dms_AudienceLeafFilterResult)};
    return d;
}

const NANOMessageDescriptor& DMSPBResultData::messageDescriptor() {
    static const uint32_t flags[4] = {kDmsU64s, kDmsU64s, kDmsMsgs, kDmsMsgs};
    // status and results are repeated uint64 with no submessage. When they arrive packed, the walk
    // counts their elements by the final byte of each varint.
    static const NANOFieldSpec fields[4] = {
        {1, nullptr, "status"},
        {2, nullptr, "results"},
        {3, &DMSPBDynamicFilterResultTimestamp::messageDescriptor(), "dynamic_filter_timestamps"},
        {4, &DMSPBSequenceFilterResultTimestamp::messageDescriptor(), "sequence_filter_timestamps"}};
    static const NANOMessageDescriptor d{"ResultData", 4, flags, fields, &dms_ResultData_msg,
                                         sizeof(dms_ResultData)};
    return d;
}

const NANOMessageDescriptor& DMSPBDynamicFilterResultTimestamp::messageDescriptor() {
    static const uint32_t flags[2] = {kDmsI32, kDmsI64};
    static const NANOFieldSpec fields[2] = {{1}, {2}};
    static const NANOMessageDescriptor d{"DynamicFilterResultTimestamp", 2, flags, fields,
                                         &dms_DynamicFilterResultTimestamp_msg,
                                         sizeof(dms_DynamicFilterResultTimestamp)};
    return d;
}

const NANOMessageDescriptor& DMSPBSequenceFilterResultTimestamp::messageDescriptor() {
    static const uint32_t flags[2] = {kDmsI32, kDmsI64s};
    // eval_timestamps is a repeated int64, handled like the repeated scalars of ResultData.
    static const NANOFieldSpec fields[2] = {{1}, {2, nullptr, "eval_timestamps"}};
    static const NANOMessageDescriptor d{"SequenceFilterResultTimestamp", 2, flags, fields,
                                         &dms_SequenceFilterResultTimestamp_msg,
                                         sizeof(dms_SequenceFilterResultTimestamp)};
    return d;
}

const std::vector<const NANOMessageDescriptor*>& measurementMessageDescriptors() {
    // Holds one entry per messageDescriptor() defined above, eighteen in name order. The vector is
    // built on first call, and building it builds every table.
    static const std::vector<const NANOMessageDescriptor*> all{
        &DMSPBAudience::messageDescriptor(),
        &DMSPBAudienceLeafFilterResult::messageDescriptor(),
        &DMSPBDynamicFilterResultTimestamp::messageDescriptor(),
        &DMSPBEvent::messageDescriptor(),
        &DMSPBEventConfig::messageDescriptor(),
        &DMSPBEventFilter::messageDescriptor(),
        &DMSPBEventParam::messageDescriptor(),
        &DMSPBFilter::messageDescriptor(),
        &DMSPBMeasurementBatch::messageDescriptor(),
        &DMSPBMeasurementBundle::messageDescriptor(),
        &DMSPBMeasurementConfig::messageDescriptor(),
        &DMSPBNumberFilter::messageDescriptor(),
        &DMSPBPropertyFilter::messageDescriptor(),
        &DMSPBResultData::messageDescriptor(),
        &DMSPBSequenceFilterResultTimestamp::messageDescriptor(),
        &DMSPBSetting::messageDescriptor(),
        &DMSPBStringFilter::messageDescriptor(),
        &DMSPBUserAttribute::messageDescriptor()};
    return all;
}

namespace {

// A varint at `at`; false when the bytes end inside it or it runs over ten bytes.
bool dmsReadVarint(const uint8_t*& at, const uint8_t* end, uint64_t& value) {
    value = 0;
    // Ten bytes carry 70 bits, which is enough for 64; at shift 63 only the byte's lowest bit
    // survives the shift. For example, bytes 0x96 0x01 give 0x16 | (1 << 7) = 150.
    for (int shift = 0; shift < 70 && at < end; shift += 7) {
        const uint8_t byte = *at++;
        value |= static_cast<uint64_t>(byte & 0x7f) << shift;
        if (!(byte & 0x80)) {
            return true;
        }
    }
    return false;
}

// One record of the message: its slots, the record itself and the element slot that holds it, with what the
// allocator adds to each of the two allocations.
std::size_t dmsRecordCost(const NANOMessageDescriptor& descriptor) {
    // For Setting, with two slots, this is sizeof(MessageInfo) + 3 * sizeof(NANOSlot) + 32.
    return sizeof(MessageInfo) + descriptor.slotCount * sizeof(NANOSlot) + sizeof(NANOSlot) + 2 * 16;
}

// Nesting deeper than any message of the schema (which has no cycles) is left to the decoder.
constexpr int kDmsMaxWalkDepth = 16;

// What the walk has found so far.
struct DmsWalk {
    // The walk stops adding once total passes this. A total above the limit is then only a lower
    // bound of the true cost, but it is enough to refuse the payload.
    std::size_t limit = 0;
    // Estimated bytes of the whole decoded tree, starting from the top record's cost.
    std::size_t total = 0;
    // The elements of all repeated fields of all messages of this decode, scalars apart.
    std::size_t scalars = 0;
    // Message, string and bytes elements of repeated fields across the whole decode, nested
    // messages included.
    std::size_t elements = 0;
    // A repeated field holds more elements than any message of the client does, or the decode as a whole
    // more than any message of the client with all its submessages.
    bool overCount = false;
};

void dmsAddEstimate(const uint8_t* at, const uint8_t* end, const NANOMessageDescriptor& descriptor, int depth,
                    DmsWalk& walk) {
    // Returns with nothing added. The caller has already charged this submessage's record.
    if (depth > kDmsMaxWalkDepth) {
        return;
    }
    // The elements of each repeated field of this one message.
    std::vector<std::size_t> elements(descriptor.slotCount, 0);
    // Adds more to both this message's count for the slot and the decode-wide count for its kind,
    // and sets overCount when either passes its cap. For example, a repeated string field one
    // element past kDMSPBMaxRepeatedElements trips it even if its bytes are tiny.
    auto count = [&](uint32_t slot, uint32_t flags, std::size_t more) {
        elements[slot] += more;
        const bool scalar = !(flags & (kNANOFlagMessage | kNANOFlagString | kNANOFlagBytes));
        std::size_t& all = scalar ? walk.scalars : walk.elements;
        all += more;
        if (elements[slot] > (scalar ? kDMSPBMaxRepeatedScalars : kDMSPBMaxRepeatedElements) ||
            all > (scalar ? kDMSPBMaxDecodedScalars : kDMSPBMaxDecodedElements)) {
            walk.overCount = true;
        }
    };
    // Ends when the bytes run out, the total passes the limit, or a count cap is hit. The last two
    // live in the shared walk state, so a nested walk that trips them also ends every enclosing
    // loop.
    while (at < end && walk.total <= walk.limit && !walk.overCount) {
        uint64_t key = 0;
        // A truncated key ends this message's walk with what it has counted so far. For a
        // submessage, the outer walk has already moved past its bytes and goes on.
        if (!dmsReadVarint(at, end, key)) {
            return;
        }
        // The low three bits are the wire type, used by the switch below.
        const uint32_t tag = static_cast<uint32_t>(key >> 3);
        const NANOFieldSpec* spec = nullptr;
        uint32_t slot = 0;
        uint32_t flags = 0;
        // Linear search by tag. An unknown tag leaves spec null and flags zero, so the field's
        // bytes are skipped without adding any cost.
        for (uint32_t i = 0; i < descriptor.slotCount; ++i) {
            if (descriptor.fields[i].tag == tag) {
                spec = &descriptor.fields[i];
                slot = i;
                flags = descriptor.flags[i];
                break;
            }
        }
        // Singular scalars add nothing, because their slot is already inside dmsRecordCost.
        const bool repeated = spec && (flags & kNANOFlagRepeated) != 0;
        uint64_t skipped = 0;
        switch (key & 7) {
        // Varint: each element of an unpacked repeated scalar costs one slot.
        case 0:
            if (!dmsReadVarint(at, end, skipped)) {
                return;
            }
            if (repeated) {
                walk.total += sizeof(NANOSlot);
                count(slot, flags, 1);
            }
            break;
        case 1:
        case 5: {
            // Wire type 1 is 8 bytes and type 5 is 4 bytes; too few bytes left ends this message's
            // walk.
            const std::size_t width = (key & 7) == 1 ? 8 : 4;
            if (static_cast<std::size_t>(end - at) < width) {
                return;
            }
            at += width;
            if (repeated) {
                walk.total += sizeof(NANOSlot);
                count(slot, flags, 1);
            }
            break;
        }
        case 2: {
            uint64_t length = 0;
            // A length running past the remaining bytes ends the walk at this level.
            if (!dmsReadVarint(at, end, length) || length > static_cast<uint64_t>(end - at)) {
                return;
            }
            const uint8_t* inner = at;
            at += length;
            // Unknown field: its bytes have already been stepped over, so the walk moves on.
            if (!spec) {
                break;
            }
            // A submessage costs a whole record, singular or repeated. Its contents are walked
            // with the same state, so its costs and counts add to this decode's totals and caps.
            if ((flags & kNANOFlagMessage) && spec->message) {
                walk.total += dmsRecordCost(*spec->message);
                if (repeated) {
                    count(slot, flags, 1);
                }
                dmsAddEstimate(inner, inner + length, *spec->message, depth + 1, walk);
            } else if (flags & (kNANOFlagString | kNANOFlagBytes)) {
                // For example, a 10-byte element of a repeated string adds 10 + 16 +
                // sizeof(NANOSlot); a singular one adds 26.
                walk.total += length + 16 + (repeated ? sizeof(NANOSlot) : 0);
                if (repeated) {
                    count(slot, flags, 1);
                }
            } else if (repeated) {
                // Packed scalars: at least one byte each; each byte without the continuation bit ends one.
                walk.total += length * sizeof(NANOSlot);
                // Bytes 0x01 0x96 0x01 hold the two varints 1 and 150, and two of the bytes are
                // below 0x80, so two elements are counted. The total is charged 3 *
                // sizeof(NANOSlot) for the three bytes.
                count(slot, flags,
                      static_cast<std::size_t>(std::count_if(inner, at, [](uint8_t byte) { return byte < 0x80; })));
            }
            break;
        }
        default:
            // Wire types 3, 4, 6 and 7 end the walk at this level.
            return;
        }
    }
}

DmsWalk dmsWalk(const uint8_t* bytes, std::size_t length, const NANOMessageDescriptor& descriptor, std::size_t limit) {
    DmsWalk walk;
    walk.limit = limit;
    // The top record is charged first, so empty or null input still costs one record.
    walk.total = dmsRecordCost(descriptor);
    if (bytes) {
        dmsAddEstimate(bytes, bytes + length, descriptor, 0, walk);
    }
    return walk;
}

} // namespace

// Gives the walk's total. Callers comparing the result with limit see a refusal both for a costly
// payload and for one that breaks a count cap.
std::size_t DMSPBDecodedSizeEstimate(const uint8_t* bytes, std::size_t length, const NANOMessageDescriptor& descriptor,
                                     std::size_t limit) {
    const DmsWalk walk = dmsWalk(bytes, length, descriptor, limit);
    // A field with more elements than the client ever writes is refused whatever its bytes would cost.
    return walk.overCount ? std::max(walk.total, limit + 1) : walk.total;
}

std::size_t DMSPBMaxDecodeCostOf(const NANOMessageDescriptor& descriptor) {
    // Comparing addresses works because each messageDescriptor() returns the same static object on
    // every call.
    if (&descriptor == &DMSPBMeasurementBundle::messageDescriptor()) {
        return kDMSPBLargestBundleDecodeCost;
    }
    if (&descriptor == &DMSPBEvent::messageDescriptor()) {
        return kDMSPBLargestEventDecodeCost;
    }
    if (&descriptor == &DMSPBResultData::messageDescriptor()) {
        return kDMSPBLargestResultDataDecodeCost;
    }
    // Every other message type shares the general ceiling.
    return kDMSPBMaxDecodeCost;
}

std::optional<std::string> DMSPBDecodeBudgetFault(const plat::Data& data,
                                                  const NANOMessageDescriptor& descriptor) {
    // The budget grows with the input: an allowance plus a fixed number of bytes per input byte.
    const std::size_t budget = kDMSPBDecodeAllowance + kDMSPBDecodeBytesPerInputByte * data.size();
    const std::size_t most = DMSPBMaxDecodeCostOf(descriptor);
    // Walking to the smaller of the two caps lets the walk stop as soon as either one is passed.
    const DmsWalk walk = dmsWalk(data.data(), data.size(), descriptor, std::min(budget, most));
    // A count fault is reported first, even when the byte totals sit within both caps.
    if (walk.overCount) {
        return std::string(
            "a repeated field holds more elements than any message of this client, or all of them "
            "together");
    }
    // The input-size budget is checked before the per-message ceiling, so when both are passed the
    // message names the input size.
    if (walk.total > budget) {
        return "more elements than " + std::to_string(data.size()) + " bytes can hold";
    }
    if (walk.total > most) {
        return "more elements than any message of this client holds (more than " + std::to_string(most) +
               " bytes once decoded)";
    }
    return std::nullopt;
}

bool DMSPBFitsDecodeBudget(const plat::Data& data, const NANOMessageDescriptor& descriptor) {
    // The log line reads, for example, "<ERROR> MeasurementBundle decoder failed: " followed by
    // the fault text.
    auto fault = DMSPBDecodeBudgetFault(data, descriptor);
    if (fault) {
        plat::printStandardError(std::string("<ERROR> ") + descriptor.name + " decoder failed: " + *fault);
    }
    // True only when no fault was found.
    return !fault;
}
