// The check of a message's slot table against its nanopb descriptor: every field has its slot, of its kind.

#include "core/NANOMessageInternal.hpp"

#include <string>
#include <vector>

using namespace nano_internal;

namespace {

// Linear search by tag. Returns -1 when no slot carries the tag, which the caller reports as a
// missing slot.
int nanoSlotForTag(const NANOMessageDescriptor& descriptor, uint32_t tag) {
    for (uint32_t i = 0; i < descriptor.slotCount; ++i) {
        if (descriptor.fields[i].tag == tag) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// Flags fit a field when the repeated bit agrees with nanopb's repeated label and the type bit
// agrees with the field's low-level type. Singular scalars must also have the byte width the cell
// copy uses: 1 for bool, 4 for 32-bit kinds and float, 8 for 64-bit kinds and double. Repeated
// scalars, strings and bytes must be callbacks.
bool nanoKindMatches(uint32_t flags, pb_type_t type, pb_size_t dataSize) {
    const bool repeated = flags & kNANOFlagRepeated;
    if (repeated != (PB_HTYPE(type) == PB_HTYPE_REPEATED)) {
        return false;
    }
    const pb_type_t ltype = PB_LTYPE(type);
    const bool callback = PB_ATYPE(type) == PB_ATYPE_CALLBACK;
    switch (nanoTypeBit(flags)) {
    case kNANOFlagBool:
        return ltype == PB_LTYPE_BOOL && (repeated ? callback : dataSize == 1);
    case kNANOFlagEnum:
    case kNANOFlagInt32:
    case kNANOFlagUInt32:
        return (ltype == PB_LTYPE_VARINT || ltype == PB_LTYPE_UVARINT || ltype == PB_LTYPE_SVARINT) &&
               (repeated ? callback : dataSize == 4);
    case kNANOFlagInt64:
    case kNANOFlagUInt64:
        return (ltype == PB_LTYPE_VARINT || ltype == PB_LTYPE_UVARINT || ltype == PB_LTYPE_SVARINT) &&
               (repeated ? callback : dataSize == 8);
    case kNANOFlagFloat:
        return ltype == PB_LTYPE_FIXED32 && (repeated ? callback : dataSize == 4);
    case kNANOFlagDouble:
        return ltype == PB_LTYPE_FIXED64 && (repeated ? callback : dataSize == 8);
    case kNANOFlagString:
        return ltype == PB_LTYPE_STRING && callback;
    case kNANOFlagBytes:
        return ltype == PB_LTYPE_BYTES && callback;
    case kNANOFlagMessage:
        // A submessage is a callback exactly when it is repeated; a singular one sits inside the
        // parent structure and is filled in place.
        return PB_LTYPE_IS_SUBMSG(type) && repeated == callback;
    default:
        return false;
    }
}

// Every type bit a slot may carry. Bits outside this set are reported below.
constexpr uint32_t kNanoTypeBits = kNANOFlagBool | kNANOFlagEnum | kNANOFlagInt32 | kNANOFlagUInt32 |
                                   kNANOFlagInt64 | kNANOFlagUInt64 | kNANOFlagFloat | kNANOFlagDouble |
                                   kNANOFlagString | kNANOFlagMessage | kNANOFlagBytes;

} // namespace

// Returns one line per problem, each prefixed with the message name. An empty list means the slot
// table and the nanopb fields correspond one to one. A descriptor missing its nanopb table, flags
// or fields stops at that first problem.
std::vector<std::string> NANOCheckDescriptor(const NANOMessageDescriptor& descriptor) {
    std::vector<std::string> problems;
    auto problem = [&](std::string text) { problems.push_back(std::string(descriptor.name) + ": " + text); };
    if (!descriptor.nanopb || !descriptor.flags || !descriptor.fields) {
        problem("incomplete descriptor");
        return problems;
    }
    // The iterator needs a structure of the message's size to point into; only tags, kinds and
    // sizes are read from it.
    NanoStruct target(descriptor.structSize);
    std::vector<bool> seen(descriptor.slotCount, false);
    pb_field_iter_t it;
    if (pb_field_iter_begin(&it, descriptor.nanopb, target.get())) {
        do {
            // Extension fields have no slot, in line with the engine's walks, which skip them too.
            if (PB_LTYPE(it.type) == PB_LTYPE_EXTENSION) {
                continue;
            }
            const int index = nanoSlotForTag(descriptor, it.tag);
            if (index < 0) {
                problem("no slot for tag " + std::to_string(it.tag));
                continue;
            }
            // The duplicate is reported but still marked, so each extra field for the same slot
            // adds one line.
            if (seen[index]) {
                problem("two fields for slot " + std::to_string(index));
            }
            seen[index] = true;
            const uint32_t flags = descriptor.flags[index];
            if (!nanoKindMatches(flags, it.type, it.data_size)) {
                problem("slot " + std::to_string(index) + " (tag " + std::to_string(it.tag) +
                        ") has flags that do not fit the field's kind");
            }
            if (PB_LTYPE_IS_SUBMSG(it.type)) {
                const NANOMessageDescriptor* sub = descriptor.fields[index].message;
                if (!sub || sub->nanopb != it.submsg_desc) {
                    problem("slot " + std::to_string(index) + " names another submessage than the field");
                }
            }
        } while (pb_field_iter_next(&it));
    }
    for (uint32_t i = 0; i < descriptor.slotCount; ++i) {
        const uint32_t typeBit = nanoTypeBit(descriptor.flags[i]);
        if (!seen[i]) {
            problem("slot " + std::to_string(i) + " has no field");
        }
        // typeBit & (typeBit - 1) clears the lowest set bit, so it is non-zero only when two or
        // more bits are set. For example, 0b0110 leaves 0b0100 and is reported, while 0b0100
        // leaves 0.
        if ((typeBit & kNanoTypeBits) != typeBit || (typeBit & (typeBit - 1)) != 0) {
            problem("slot " + std::to_string(i) + " needs exactly one type bit");
        }
    }
    return problems;
}
