// The value setters of record slots, and string and bytes records made from values.

#include "core/NANOMessageInternal.hpp"

#include <limits>

using namespace nano_internal;

void NANOSetBoolValue(NANOSlot* slot, bool value) {
    if (!slot) {
        nanoPrint("<ERROR> Unable to set bool. Destination pointer is NULL");
        return;
    }
    // Any other alternative in the slot (string, array or record) is replaced by a fresh cell
    // before the write.
    nanoCellFor(*slot).bits = value ? 1 : 0;
}

void NANOSetUInt32Value(NANOSlot* slot, uint32_t value) {
    if (!slot) {
        nanoPrint("<ERROR> Unable to set uint32. Destination pointer is NULL");
        return;
    }
    nanoCellFor(*slot).bits = value;
}

void NANOSetUInt64Value(NANOSlot* slot, uint64_t value) {
    if (!slot) {
        nanoPrint("<ERROR> Unable to set uint64. Destination pointer is NULL");
        return;
    }
    nanoCellFor(*slot).bits = value;
}

void NANOSetFloatValue(NANOSlot* slot, float value) {
    if (!slot) {
        nanoPrint("<ERROR> Unable to set float. Destination pointer is NULL");
        return;
    }
    NANOCell& cell = nanoCellFor(*slot);
    // The bits are cleared first because the float fills only part of the cell's bits, and a value
    // set before would otherwise remain in the rest.
    cell.bits = 0;
    std::memcpy(&cell.bits, &value, sizeof value);
}

void NANOSetDoubleValue(NANOSlot* slot, double value) {
    if (!slot) {
        nanoPrint("<ERROR> Unable to set double. Destination pointer is NULL");
        return;
    }
    std::memcpy(&nanoCellFor(*slot).bits, &value, sizeof value);
}

void NANOSetStringValue(NANOSlot* slot, const uint8_t* bytes, uint32_t length) {
    if (!slot) {
        nanoPrint("<ERROR> Unable to set string. Destination array is NULL");
        return;
    }
    NANOStringRecord& record = nanoStringFor(*slot);
    // The old bytes are freed and the new buffer is one byte longer and zeroed by make_unique, so
    // length 3 gives four bytes ending in 0.
    NANODeallocString(&record);
    record.bytes = std::make_unique<uint8_t[]>(std::size_t(length) + 1);
    // With length 0 the source is not read, so a null source is accepted then.
    if (length) {
        std::memcpy(record.bytes.get(), bytes, length);
    }
    record.length = length;
}

void NANOSetBytesValue(NANOSlot* slot, const uint8_t* bytes, uint32_t length) {
    // Bytes share the string record and its handling, terminating zero included.
    NANOSetStringValue(slot, bytes, length);
}

void NANOInitArray(NANOArrayRecord* array) {
    if (!array) {
        nanoPrint("<ERROR> Unable to initialize the array. Array pointer is NULL");
        return;
    }
    array->elements.reset();
    array->cursor = 0;
    array->count = 0;
}

void NANODeallocString(NANOStringRecord* record) {
    if (!record) {
        nanoPrint("<ERROR> Unable to dealloc string field. String struct is NULL");
        return;
    }
    record->bytes.reset();
    record->length = 0;
}

namespace {

// Unlike NANOSetStringValue, no terminator is added: length 3 gives a three-byte buffer, and only
// length 0 gets one byte, so bytes is never null on success. Lengths beyond uint32 fail.
bool nanoRecordFromBytes(const void* bytes, std::size_t length, NANOStringRecord* record) {
    if (!record || length > std::numeric_limits<uint32_t>::max()) {
        return false;
    }
    record->bytes = std::make_unique<uint8_t[]>(length == 0 ? 1 : length);
    if (length) {
        std::memcpy(record->bytes.get(), bytes, length);
    }
    record->length = static_cast<uint32_t>(length);
    return true;
}

} // namespace

bool NANOStringRecordFromString(const plat::Value& value, NANOStringRecord* record) {
    // A null value counts as success and leaves the record as it was; a value that is not a string
    // fails.
    if (value.isNull()) {
        return true;
    }
    const std::string* text = value.ifString();
    return text && nanoRecordFromBytes(text->data(), text->size(), record);
}

bool NANOBytesRecordFromData(const plat::Value& value, NANOStringRecord* record) {
    // The same rule holds for data: null succeeds untouched, and anything but data fails.
    if (value.isNull()) {
        return true;
    }
    const plat::Data* data = value.ifData();
    return data && nanoRecordFromBytes(data->data(), data->size(), record);
}
