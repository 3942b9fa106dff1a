// The nanopb callbacks of the fields that are not static in the generated structures: strings and bytes,
// repeated scalars and strings, and repeated submessages. The argument of each is a slot, an array record or
// an element binding; a field with the wrong wire type never reaches them (the engine checks that first).

#include "core/NANOMessageInternal.hpp"

#include <pb_decode.h>
#include <pb_encode.h>

using namespace nano_internal;

namespace nano_internal {

// Encodes a repeated submessage field. Each element record is filled into a structure of the
// element message's size and written as the field tag plus a length-delimited submessage. An empty
// array writes nothing and succeeds. A missing binding or element record, or a failed fill or
// write, fails the whole encode.
bool nanoEncodeElementsCallback(pb_ostream_t* stream, const pb_field_t* field, void* const* arg) {
    const auto* binding = static_cast<const NanoElementBinding*>(*arg);
    if (!binding || !binding->array || !binding->message) {
        return false;
    }
    const NANOArrayRecord& array = *binding->array;
    if (array.count == 0) {
        return true;
    }
    if (!array.elements) {
        return false;
    }
    for (uint32_t i = 0; i < array.count; ++i) {
        MessageInfo* element = nanoRecordOf(array.elements[i]);
        if (!element) {
            return false;
        }
        NanoStruct target(binding->message->structSize);
        if (!nanoFillStruct(*element, target.get()) || !pb_encode_tag_for_field(stream, field) ||
            !pb_encode_submessage(stream, binding->message->nanopb, target.get())) {
            return false;
        }
    }
    return true;
}

// Called once per element occurrence, in two passes over the same bytes. While the array has no
// elements, it only skips the bytes and counts. Once NANOAllocateArrays has sized the array, it
// decodes each occurrence into a new record at the cursor. For example, three occurrences give
// count 3 in the first pass, then fill elements 0, 1 and 2 in the second.
bool nanoDecodeElementsCallback(pb_istream_t* stream, const pb_field_t* field, void** arg) {
    (void)field;
    auto* binding = static_cast<NanoElementBinding*>(*arg);
    if (!binding || !binding->array || !binding->message) {
        nanoPrint("<ERROR> %s decoder failed: Invalid arg parameter",
                  binding && binding->message ? binding->message->name : "");
        return false;
    }
    const char* name = binding->message->name;
    NANOArrayRecord& array = *binding->array;
    if (!array.elements) {
        if (!pb_read(stream, nullptr, stream->bytes_left)) {
            nanoPrint("<ERROR> %s decoder failed: %s\n", name, PB_GET_ERROR(stream));
            return false;
        }
        ++array.count;
        return true;
    }
    // The substream's bytes are copied out so the element can be decoded on its own through
    // NANODecodeMessageInfo, which opens its own stream and binding scope.
    const std::size_t length = stream->bytes_left;
    auto buffer = std::make_unique<uint8_t[]>(length + 1);
    if (!pb_read(stream, buffer.get(), length)) {
        nanoPrint("<ERROR> %s decoder failed: Unable to extract buffer from stream", name);
        return false;
    }
    // If the second pass sees more occurrences than the first pass counted, the decode fails
    // instead of writing past the array.
    if (array.cursor >= array.count) {
        nanoPrint("<ERROR> %s decoder failed: Unable to decode repeated %s", name, name);
        return false;
    }
    auto element = NANOMakeMessageInfo(*binding->message);
    if (!element) {
        nanoPrint("<ERROR> %s decoder failed: Unable to initialize MessageInfo", name);
        return false;
    }
    if (!NANODecodeMessageInfo(buffer.get(), length, element.get())) {
        nanoPrint("<ERROR> %s decoder failed: Unable to decode repeated %s", name, name);
        return false;
    }
    array.elements[array.cursor++] = std::move(element);
    return true;
}

} // namespace nano_internal

// Decodes a string or bytes field into the slot. On the second pass of a two-pass decode, the slot
// already holds the record made in the first pass.
bool NANODecodeStringCallback(pb_istream_t* stream, const pb_field_t*, void** arg) {
    auto* slot = static_cast<NANOSlot*>(*arg);
    if (!slot) {
        return false;
    }
    if (NANOStringRecord* existing = nanoStringOf(*slot)) {
        // A record that exists but has no bytes fails the decode; it is not filled again.
        if (!existing->bytes) {
            nanoPrint("<ERROR> String decoder failed: string data is NULL");
            return false;
        }
        // Read in the first pass already.
        return pb_read(stream, nullptr, stream->bytes_left);
    }
    NANOStringRecord& record = nanoStringFor(*slot);
    const std::size_t length = stream->bytes_left;
    if (length > kNANOMaxDecodedFieldLength) {
        nanoPrint("Unable to process proto stream. Buffer is too big. %zu > %d", length,
                  static_cast<int>(kNANOMaxDecodedFieldLength));
        return false;
    }
    // At least one byte is allocated, so even an empty string has non-null bytes, which both the
    // second-pass check and NANOEncodeStringCallback require. The length stays 0.
    record.bytes = std::make_unique<uint8_t[]>(length == 0 ? 1 : length);
    record.length = static_cast<uint32_t>(length);
    if (!pb_read(stream, record.bytes.get(), length)) {
        // On a short read, the half-filled record is released before the failure is returned.
        NANODeallocString(&record);
        return false;
    }
    return true;
}

// In the counting pass, this checks the size limit and skips the bytes. In the filling pass, it
// hands the next element slot to NANODecodeStringCallback. That slot is still empty, so the string
// decoder creates the record there.
bool NANODecodeRepeatedStringCallback(pb_istream_t* stream, const pb_field_t* field, void** arg) {
    auto* array = static_cast<NANOArrayRecord*>(*arg);
    if (!array) {
        return false;
    }
    if (!array->elements) {
        if (stream->bytes_left > kNANOMaxDecodedFieldLength) {
            nanoPrint("Unable to process proto stream. Buffer is too big. %zu > %d", stream->bytes_left,
                      static_cast<int>(kNANOMaxDecodedFieldLength));
            return false;
        }
        ++array->count;
        return pb_read(stream, nullptr, stream->bytes_left);
    }
    if (array->cursor >= array->count) {
        return false;
    }
    void* element = &array->elements[array->cursor++];
    return NANODecodeStringCallback(stream, field, &element);
}

bool NANODecodeRepeatedVarintCallback(pb_istream_t* stream, const pb_field_t*, void** arg) {
    auto* array = static_cast<NANOArrayRecord*>(*arg);
    uint64_t value = 0;
    // The varint is read in both passes so the stream advances past it; only the filling pass
    // stores it.
    if (!array || !pb_decode_varint(stream, &value)) {
        return false;
    }
    if (!array->elements) {
        ++array->count;
        return true;
    }
    if (array->cursor >= array->count) {
        return false;
    }
    // The decoded 64 bits are stored as they came; the repeated varint encoder writes these same
    // bits back.
    array->elements[array->cursor++] = NANOCell{value};
    return true;
}

// Fails, writing nothing, when the slot holds no string record or the record has no bytes.
bool NANOEncodeStringCallback(pb_ostream_t* stream, const pb_field_t* field, void* const* arg) {
    const auto* slot = static_cast<const NANOSlot*>(*arg);
    const NANOStringRecord* record = slot ? nanoStringOf(*slot) : nullptr;
    if (!record || !record->bytes) {
        return false;
    }
    return pb_encode_tag_for_field(stream, field) &&
           pb_encode_string(stream, record->bytes.get(), record->length);
}

namespace {

// Runs `encode` on each element of the repeated field the callback's argument holds; an empty array encodes
// nothing, a missing one (or elements that were never allocated) fails the encode.
template <typename Encode> bool nanoEncodeEachElement(void* const* arg, Encode&& encode) {
    const auto* array = static_cast<const NANOArrayRecord*>(*arg);
    if (!array) {
        return false;
    }
    if (array->count == 0) {
        return true;
    }
    if (!array->elements) {
        return false;
    }
    for (uint32_t i = 0; i < array->count; ++i) {
        if (!encode(array->elements[i])) {
            return false;
        }
    }
    return true;
}

} // namespace

// Each element is passed by address as the slot argument NANOEncodeStringCallback expects, so
// singular and repeated strings share one encoder.
bool NANOEncodeRepeatedStringCallback(pb_ostream_t* stream, const pb_field_t* field, void* const* arg) {
    return nanoEncodeEachElement(arg, [&](NANOSlot& element) {
        void* slot = &element;
        return NANOEncodeStringCallback(stream, field, &slot);
    });
}

bool NANOEncodeRepeatedVarintCallback(pb_ostream_t* stream, const pb_field_t* field, void* const* arg) {
    return nanoEncodeEachElement(arg, [&](const NANOSlot& element) {
        const NANOCell* cell = nanoCellOf(element);
        // An element that is not a cell fails the encode. Otherwise the cell's bits are written as
        // a plain varint after the field's tag.
        return cell && pb_encode_tag_for_field(stream, field) && pb_encode_varint(stream, cell->bits);
    });
}
