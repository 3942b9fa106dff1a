// The engine behind every message: initialising, copying and releasing records, and decoding and encoding
// them through each message's generated nanopb structure (two decode passes when repeated fields must first
// be counted).

#include "core/NANOMessageInternal.hpp"

#include <pb_decode.h>
#include <pb_encode.h>

#include <algorithm>

using namespace nano_internal;

namespace {

// ---- copying ----

bool nanoCopySlot(NANOSlot& destination, const NANOSlot& source, uint32_t flags);

// Copies one singular value or array element by the kind it holds. Cells are copied by value,
// strings into fresh bytes, and submessage records deeply through NANOCopyMessageInfo. Any other
// source, including an empty one, leaves the destination empty. Only a failed submessage copy
// fails.
bool nanoCopyElement(NANOSlot& destination, const NANOSlot& source, uint32_t typeBit) {
    if (const NANOCell* cell = nanoCellOf(source)) {
        destination = *cell;
    } else if (const NANOStringRecord* string = nanoStringOf(source)) {
        if (string->bytes) {
            NANOSetStringValue(&destination, string->bytes.get(), string->length);
        } else {
            // A string record without bytes copies as an empty record, not as an absent value.
            destination = NANOStringRecord{};
        }
    } else if (MessageInfo* record = nanoRecordOf(source)) {
        std::unique_ptr<MessageInfo> copy;
        if (!NANOCopyMessageInfo(&copy, record)) {
            return false;
        }
        destination = std::move(copy);
    } else {
        (void)typeBit;
        destination = std::monostate{};
    }
    return true;
}

bool nanoCopySlot(NANOSlot& destination, const NANOSlot& source, uint32_t flags) {
    // The destination array is cleared through NANOInitArray, then sized to the source's count and
    // filled element by element. A slot with no array record on either side is passed over as
    // success.
    if (flags & kNANOFlagRepeated) {
        NANOArrayRecord* from = nanoArrayOf(source);
        NANOArrayRecord* to = nanoArrayOf(destination);
        if (!from || !to) {
            return true;
        }
        NANOInitArray(to);
        if (from->count == 0 || !from->elements) {
            return true;
        }
        to->elements = std::make_unique<NANOSlot[]>(from->count);
        // If an element copy fails part-way, the later elements stay empty and the whole copy
        // reports failure.
        to->count = from->count;
        for (uint32_t i = 0; i < from->count; ++i) {
            if (!nanoCopyElement(to->elements[i], from->elements[i], nanoTypeBit(flags))) {
                return false;
            }
        }
        return true;
    }
    return nanoCopyElement(destination, source, nanoTypeBit(flags));
}

// Calls `visit(field, index)` for every field of the message laid out in `structure` that has a slot in its
// record (extensions have none), in layout order; stops at the first `visit` that returns false, and returns
// whether none did. Binding decoders, copying statics back and filling a structure to encode all walk this.
template <typename Visit>
bool nanoForEachSlotField(const NANOMessageDescriptor& descriptor, void* structure, Visit&& visit) {
    // The slot table maps a tag to its slot index and supplies the field layout for this
    // descriptor.
    const NanoSlotTable& slotOf = NanoSlotTable::of(descriptor);
    for (const NanoFieldLayout& field : slotOf.layout()) {
        const NanoFieldAt it = field.at(structure);
        if (PB_LTYPE(it.type) == PB_LTYPE_EXTENSION) {
            continue;
        }
        // Fields with no slot (index -1) are passed over; they are not errors.
        const int index = slotOf(it.tag);
        if (index >= 0 && !visit(it, index)) {
            return false;
        }
    }
    return true;
}

// ---- decoding ----

bool nanoBindDecoders(MessageInfo& record, void* target) {
    // Prepares the decode structure. Each callback field gets a decoder and an argument pointing
    // at the record's slot or array. Each singular submessage gets a fresh record bound
    // recursively to its embedded structure. Arrays are cleared first, so decoding into a record
    // again keeps no old elements. A repeated slot without an array record, or a submessage slot
    // without a descriptor, fails the bind.
    const NANOMessageDescriptor& descriptor = *record.descriptor;
    return nanoForEachSlotField(descriptor, target, [&](const NanoFieldAt& it, int index) {
        NANOSlot& slot = record.slots[index];
        const uint32_t flags = record.flags[index];
        if (PB_ATYPE(it.type) == PB_ATYPE_CALLBACK) {
            auto* callback = static_cast<pb_callback_t*>(it.pData);
            if (flags & kNANOFlagRepeated) {
                NANOArrayRecord* array = nanoArrayOf(slot);
                if (!array) {
                    return false;
                }
                NANODeallocMessageField(&record, index);
                if (flags & kNANOFlagMessage) {
                    callback->funcs.decode = &nanoDecodeElementsCallback;
                    // Submessage elements need the element descriptor as well as the array, so the
                    // argument is a binding from nanoThreadBindings(). That binding is taken
                    // inside the NanoBindingScope that NANODecodeMessageInfo opens.
                    callback->arg = nanoThreadBindings()->add(array, descriptor.fields[index].message);
                } else if (flags & (kNANOFlagString | kNANOFlagBytes)) {
                    callback->funcs.decode = &NANODecodeRepeatedStringCallback;
                    callback->arg = array;
                } else {
                    callback->funcs.decode = &NANODecodeRepeatedVarintCallback;
                    callback->arg = array;
                }
            } else {
                // A singular callback field is a string or bytes; its decoder writes into the slot
                // itself.
                callback->funcs.decode = &NANODecodeStringCallback;
                callback->arg = &slot;
            }
        } else if (PB_LTYPE_IS_SUBMSG(it.type)) {
            const NANOMessageDescriptor* sub = descriptor.fields[index].message;
            if (!sub) {
                return false;
            }
            // The old submessage is dropped and a new empty record installed, so fields absent
            // from the bytes read as absent.
            NANODeallocMessageField(&record, index);
            auto subRecord = NANOMakeMessageInfo(*sub);
            if (!subRecord || !nanoBindDecoders(*subRecord, it.pData)) {
                return false;
            }
            slot = std::move(subRecord);
        }
        return true;
    });
}

void nanoCopyStatics(MessageInfo& record, void* source) {
    // After decoding, static scalars are copied from the structure into cells. A singular
    // submessage is walked only if it was present; otherwise its slot, made by the bind step, is
    // emptied. An absent scalar leaves its slot as it was.
    nanoForEachSlotField(*record.descriptor, source, [&](const NanoFieldAt& it, int index) {
        if (PB_ATYPE(it.type) != PB_ATYPE_STATIC) {
            return true;
        }
        NANOSlot& slot = record.slots[index];
        // A field without a has-flag (null pSize) is always taken as present.
        const bool present = !it.pSize || *static_cast<const bool*>(it.pSize);
        if (PB_LTYPE_IS_SUBMSG(it.type)) {
            MessageInfo* sub = nanoRecordOf(slot);
            if (present && sub) {
                nanoCopyStatics(*sub, it.pData);
            } else {
                slot = std::monostate{};
            }
            return true;
        }
        if (present) {
            // The cell takes the field's value as the structure holds it; signed 32-bit values and bools are
            // read back through their own width, so no extension is needed.
            NANOCell cell;
            std::memcpy(&cell.bits, it.pData, std::min<std::size_t>(it.data_size, sizeof cell.bits));
            slot = cell;
        }
        return true;
    });
}

// Repeated fields of the message or of a singular submessage (held inside the parent's structure and decoded
// in the parent's passes) need the counting pass and the filling pass.
bool nanoHasRepeated(const NANOMessageDescriptor& descriptor) {
    // Recurses only through submessage slots that name a descriptor; a repeated submessage already
    // returns true on its own flag.
    for (uint32_t i = 0; i < descriptor.slotCount; ++i) {
        if (descriptor.flags[i] & kNANOFlagRepeated) {
            return true;
        }
        if ((descriptor.flags[i] & kNANOFlagMessage) && descriptor.fields[i].message &&
            nanoHasRepeated(*descriptor.fields[i].message)) {
            return true;
        }
    }
    return false;
}

// nanopb refuses a static field sent with the wrong wire type, but hands a callback field (strings, bytes,
// repeated submessages) whatever arrived, and its public API tells the callback nothing of the wire type: the
// callback only gets a stream, over the field's bytes or over a copy of a varint or fixed value. So before
// decoding, one walk with nanopb's tag reader checks that every string, bytes and message field of the
// message, and of its submessages, came length-delimited. Malformed bytes end the walk: the decode says why.
// Returns the message (this one or a submessage) holding a field of the wrong wire type, or null.
const NANOMessageDescriptor* nanoWireTypeMisfit(pb_istream_t& stream,
                                                const NANOMessageDescriptor& descriptor) {
    const NanoSlotTable& slotOf = NanoSlotTable::of(descriptor);
    while (stream.bytes_left > 0) {
        pb_wire_type_t wireType = PB_WT_VARINT;
        uint32_t tag = 0;
        bool eof = false;
        if (!pb_decode_tag(&stream, &wireType, &tag, &eof)) {
            return nullptr;
        }
        const int index = slotOf(tag);
        // Unknown tags get flags 0 and are skipped, like any field whose kind nanopb checks
        // itself.
        const uint32_t flags = index < 0 ? 0 : descriptor.flags[index];
        if (flags & (kNANOFlagString | kNANOFlagBytes | kNANOFlagMessage)) {
            if (wireType != PB_WT_STRING) {
                return &descriptor;
            }
            const NANOMessageDescriptor* sub = descriptor.fields[index].message;
            if ((flags & kNANOFlagMessage) && sub) {
                pb_istream_t inner;
                // A submessage is walked inside its own substream. The substream is closed even
                // when a misfit was found, and a misfit takes precedence over a failed close.
                if (!pb_make_string_substream(&stream, &inner)) {
                    return nullptr;
                }
                const NANOMessageDescriptor* misfit = nanoWireTypeMisfit(inner, *sub);
                const bool closed = pb_close_string_substream(&stream, &inner);
                if (misfit) {
                    return misfit;
                }
                if (!closed) {
                    return nullptr;
                }
                continue;
            }
        }
        if (!pb_skip_field(&stream, wireType)) {
            return nullptr;
        }
    }
    return nullptr;
}

// The steps run in order: the wire-type check, binding decoders into a fresh structure, and a
// first decode that also counts repeated elements. Only when some repeated field exists do array
// allocation and a second decode over the same bytes follow. Static fields are copied out last,
// from the structure as the final pass left it.
bool nanoDecodeInto(const uint8_t* bytes, std::size_t length, MessageInfo& record) {
    const NANOMessageDescriptor& descriptor = *record.descriptor;
    pb_istream_t check = pb_istream_from_buffer(bytes, length);
    if (const NANOMessageDescriptor* misfit = nanoWireTypeMisfit(check, descriptor)) {
        nanoPrint("<ERROR> %s decoder failed: %s\n", misfit->name, "wrong wire type");
        return false;
    }
    NanoStruct target(descriptor.structSize);
    if (!nanoBindDecoders(record, target.get())) {
        nanoPrint("<ERROR> %s decoder failed: Unable to set decoders", descriptor.name);
        return false;
    }
    pb_istream_t stream = pb_istream_from_buffer(bytes, length);
    bool ok = pb_decode(&stream, descriptor.nanopb, target.get());
    if (ok && nanoHasRepeated(descriptor)) {
        if (!NANOAllocateArrays(&record)) {
            nanoPrint("<ERROR> %s decoder failed: Unable to allocate arrays", descriptor.name);
            return false;
        }
        // The second pass reuses the bound structure. The callbacks now find allocated elements
        // and fill them at their cursors, while the string decoder skips strings the first pass
        // already stored.
        stream = pb_istream_from_buffer(bytes, length);
        ok = pb_decode(&stream, descriptor.nanopb, target.get());
    }
    if (!ok) {
        nanoPrint("<ERROR> %s decoder failed: %s\n", descriptor.name,
                  stream.errmsg ? stream.errmsg : "(none)");
        return false;
    }
    nanoCopyStatics(record, target.get());
    return true;
}

} // namespace

namespace nano_internal {

bool nanoFillStruct(const MessageInfo& record, void* target) {
    const NANOMessageDescriptor& descriptor = *record.descriptor;
    // Fills the encode structure from the record. Present scalars are copied into their static
    // fields with the has-flag set. Present singular submessages set their has-flag and are filled
    // in place. A callback field gets an encoder only when there is something to write; empty
    // arrays and absent strings leave the callback untouched.
    return nanoForEachSlotField(descriptor, target, [&](const NanoFieldAt& it, int index) {
        const NANOSlot& slot = record.slots[index];
        const uint32_t flags = record.flags[index];
        if (PB_ATYPE(it.type) == PB_ATYPE_CALLBACK) {
            auto* callback = static_cast<pb_callback_t*>(it.pData);
            if (flags & kNANOFlagRepeated) {
                NANOArrayRecord* array = nanoArrayOf(slot);
                if (!array) {
                    nanoPrint("<ERROR> %s Encoder: '%s' should have been allocated", descriptor.name,
                              descriptor.fields[index].name ? descriptor.fields[index].name : "");
                    return false;
                }
                if (array->count == 0) {
                    return true;
                }
                if (flags & kNANOFlagMessage) {
                    callback->funcs.encode = &nanoEncodeElementsCallback;
                    callback->arg = nanoThreadBindings()->add(array, descriptor.fields[index].message);
                } else if (flags & (kNANOFlagString | kNANOFlagBytes)) {
                    callback->funcs.encode = &NANOEncodeRepeatedStringCallback;
                    callback->arg = array;
                } else {
                    callback->funcs.encode = &NANOEncodeRepeatedVarintCallback;
                    callback->arg = array;
                }
            } else if (nanoIsPresent(slot)) {
                callback->funcs.encode = &NANOEncodeStringCallback;
                callback->arg = const_cast<NANOSlot*>(&slot);
            }
        } else if (PB_LTYPE_IS_SUBMSG(it.type)) {
            if (MessageInfo* sub = nanoRecordOf(slot)) {
                if (it.pSize) {
                    *static_cast<bool*>(it.pSize) = true;
                }
                if (!nanoFillStruct(*sub, it.pData)) {
                    return false;
                }
            }
        } else if (const NANOCell* cell = nanoCellOf(slot)) {
            if (it.pSize) {
                *static_cast<bool*>(it.pSize) = true;
            }
            // Writes the field's width from the cell's bits, mirroring nanoCopyStatics; for
            // example, an int32 field takes the cell's first four bytes.
            std::memcpy(it.pData, &cell->bits, std::min<std::size_t>(it.data_size, sizeof cell->bits));
        }
        return true;
    });
}

} // namespace nano_internal

// ---- record functions ---------------------------------------------------------------------------------

bool NANOInitMessageInfo(const NANOMessageDescriptor& descriptor, MessageInfo* record) {
    // Binds a record to its descriptor with one slot per descriptor slot. All slots start empty
    // except repeated ones, which each get an empty array record, so the decode and encode steps
    // always find an array.
    if (!record) {
        return false;
    }
    record->name = descriptor.name;
    record->flags = descriptor.flags;
    record->descriptor = &descriptor;
    record->slots = std::make_unique<NANOSlot[]>(descriptor.slotCount);
    for (uint32_t i = 0; i < descriptor.slotCount; ++i) {
        if (descriptor.flags[i] & kNANOFlagRepeated) {
            record->slots[i] = std::make_unique<NANOArrayRecord>();
        }
    }
    return true;
}

std::unique_ptr<MessageInfo> NANOMakeMessageInfo(const NANOMessageDescriptor& descriptor) {
    auto record = std::make_unique<MessageInfo>();
    return NANOInitMessageInfo(descriptor, record.get()) ? std::move(record) : nullptr;
}

// Clears one slot. A repeated slot keeps its array record but is reset through NANOInitArray; any
// other slot becomes empty. An index that nanoValidField rejects fails with an error line.
bool NANODeallocMessageField(MessageInfo* record, int32_t fieldID) {
    if (!record || !record->slots) {
        return false;
    }
    if (!nanoValidField(record, fieldID)) {
        nanoPrint("<ERROR> %s: Cannot deallocate field %d: Unknown field\n", record->name ? record->name : "",
                  fieldID);
        return false;
    }
    NANOSlot& slot = record->slots[fieldID];
    if (record->flags[fieldID] & kNANOFlagRepeated) {
        if (NANOArrayRecord* array = nanoArrayOf(slot)) {
            NANOInitArray(array);
        }
        return true;
    }
    slot = std::monostate{};
    return true;
}

// Builds a deep copy in a new record made from the source's descriptor. The destination is
// replaced only when every slot copied, so on failure it keeps its old value.
bool NANOCopyMessageInfo(std::unique_ptr<MessageInfo>* destination, const MessageInfo* source) {
    if (!destination || !source || !source->descriptor || !source->slots) {
        return false;
    }
    auto copy = NANOMakeMessageInfo(*source->descriptor);
    if (!copy) {
        return false;
    }
    for (uint32_t i = 0; i < source->descriptor->slotCount; ++i) {
        if (!nanoCopySlot(copy->slots[i], source->slots[i], source->flags[i])) {
            return false;
        }
    }
    *destination = std::move(copy);
    return true;
}

// Runs between the two decode passes. Each array is sized to the count the first pass found and
// its cursor is rewound; the walk also recurses through singular submessage records made by the
// bind step. An array with count 0 stays without elements.
bool NANOAllocateArrays(MessageInfo* record) {
    if (!record || !record->slots) {
        return false;
    }
    const NANOMessageDescriptor& descriptor = *record->descriptor;
    for (uint32_t i = 0; i < descriptor.slotCount; ++i) {
        if (!(descriptor.flags[i] & kNANOFlagRepeated)) {
            // Singular submessages created for decoding are filled in the parent's passes.
            MessageInfo* sub = nanoRecordOf(record->slots[i]);
            if (sub && !NANOAllocateArrays(sub)) {
                return false;
            }
            continue;
        }
        NANOArrayRecord* array = nanoArrayOf(record->slots[i]);
        if (!array) {
            nanoPrint("<ERROR> Cannot allocate %s arrays. Missing params field (%s)", descriptor.name,
                      descriptor.fields[i].name ? descriptor.fields[i].name : "");
            return false;
        }
        if (array->count != 0) {
            array->elements = std::make_unique<NANOSlot[]>(array->count);
        }
        array->cursor = 0;
    }
    return true;
}

bool NANODecodeMessageInfo(const uint8_t* bytes, std::size_t length, MessageInfo* record) {
    if (!record || !record->descriptor || !record->slots) {
        nanoPrint("<ERROR> %s decoder failed: message_info is NULL",
                  record && record->name ? record->name : "(null)");
        return false;
    }
    NanoBindingScope scope;
    // A null byte pointer is replaced by an empty string's address, so with length 0 nanopb
    // decodes an empty message.
    return nanoDecodeInto(bytes ? bytes : reinterpret_cast<const uint8_t*>(""), length, *record);
}

// Returns -1 for a missing buffer, record, descriptor or slots, or for a failed fill; otherwise it
// returns whatever NANOEncodeToBuffer gives for the filled structure.
int32_t NANOEncodeMessageInfo(const MessageInfo* record, std::unique_ptr<uint8_t[]>* buffer) {
    if (!buffer || !record || !record->descriptor || !record->slots) {
        return -1;
    }
    // The scope is opened before nanoFillStruct, because repeated submessage fields take their
    // encode bindings from nanoThreadBindings() while the structure is filled.
    NanoBindingScope scope;
    NanoStruct target(record->descriptor->structSize);
    if (!nanoFillStruct(*record, target.get())) {
        return -1;
    }
    return NANOEncodeToBuffer(record->descriptor->nanopb, target.get(), buffer);
}
