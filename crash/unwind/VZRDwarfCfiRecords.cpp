// Call-frame records: the primitive readers (fixed sizes, LEB128, initial lengths), pointer encodings, and
// the CIE and FDE records of ".eh_frame".

#include "crash/unwind/VZRDwarfInternal.hpp"

#include "crash/capture/VZRContext.hpp"
#include "crash/capture/VZRSDKLog.hpp"
#include "crash/capture/VZRUtilities.hpp"

namespace {

// Decodes at most 8 bytes, least significant 7 bits first, so a value needing a ninth byte fails.
// For example, bytes 0xE5 0x8E 0x26 give 0x65 + (0x0E << 7) + (0x26 << 14) = 624485.
bool readLEB128(VZRDwarfCursor* cursor, uint64_t* value, bool isSigned) {
    uint64_t result = 0;
    unsigned shift = 0;
    for (int i = 0; i < 8; ++i) {
        uint8_t byte = 0;
        if (!VZRDwarfReadU8(cursor, &byte))
            return false;
        result |= static_cast<uint64_t>(byte & 0x7f) << shift;
        shift += 7;
        if ((byte & 0x80) == 0) {
            // For a signed value, bit 6 of the last byte is the sign, and every bit above the
            // decoded ones is filled with it. A single byte 0x7F gives 0x7F, then all bits from 7
            // up are set, giving -1.
            if (isSigned && (byte & 0x40) && shift < 64)
                result |= ~uint64_t{0} << shift;
            *value = result;
            return true;
        }
    }
    return false; // longer than 8 bytes
}

} // namespace

bool VZRDwarfReadU8(VZRDwarfCursor* cursor, uint8_t* value) { return VZRDwarfCursorRead(cursor, value, 1); }
bool VZRDwarfReadU16(VZRDwarfCursor* cursor, uint16_t* value) { return VZRDwarfCursorRead(cursor, value, 2); }
bool VZRDwarfReadU32(VZRDwarfCursor* cursor, uint32_t* value) { return VZRDwarfCursorRead(cursor, value, 4); }
bool VZRDwarfReadU64(VZRDwarfCursor* cursor, uint64_t* value) { return VZRDwarfCursorRead(cursor, value, 8); }

bool VZRDwarfReadULEB128(VZRDwarfCursor* cursor, uint64_t* value) {
    return readLEB128(cursor, value, false);
}

// The signed reader reinterprets the already sign-extended 64-bit pattern, so no further extension
// is needed here.
bool VZRDwarfReadSLEB128(VZRDwarfCursor* cursor, int64_t* value) {
    uint64_t raw = 0;
    if (!readLEB128(cursor, &raw, true))
        return false;
    *value = static_cast<int64_t>(raw);
    return true;
}

// A 32-bit length of 0xFFFFFFFF escapes to the 64-bit form, whose length is in the next 8 bytes.
// Either way the cursor ends at the start of the record body, which the length counts from.
bool VZRDwarfReadInitialLength(VZRDwarfCursor* cursor, uint64_t* value) {
    uint32_t length32 = 0;
    if (!VZRDwarfReadU32(cursor, &length32))
        return false;
    if (length32 != 0xFFFFFFFFu) {
        *value = length32;
        return true;
    }
    return VZRDwarfReadU64(cursor, value);
}

// Reads one eh_frame pointer: the low nibble picks the stored format, bits 0x70 the base it is
// relative to, and bit 0x80 an indirection. 0xFF (omitted) gives 0 and true without moving the
// cursor; any failure leaves the value all ones.
bool VZRParseAddressWithEncodingAndAdvance(VZRDwarfCursor* cursor, uint8_t encoding, uint64_t* value,
                                           uintptr_t dataBase) {
    *value = 0;
    if (encoding == 0xFF)
        return true;
    // A pc-relative value is relative to the address of the stored value itself, so that address
    // is taken before the read advances the cursor.
    const uintptr_t valueAddress = cursor->position;
    uint64_t raw = 0;
    bool ok = false;
    switch (encoding & 0x0F) {
    // Formats 0x00, 0x04 and 0x0C are all read as 8 bytes; the absolute form is taken as a 64-bit
    // pointer.
    case 0x00:
    case 0x04:
    case 0x0C: {
        uint64_t v = 0;
        ok = VZRDwarfReadU64(cursor, &v);
        raw = v;
        break;
    }
    case 0x01:
        ok = VZRDwarfReadULEB128(cursor, &raw);
        break;
    case 0x02: {
        uint16_t v = 0;
        ok = VZRDwarfReadU16(cursor, &v);
        raw = v;
        break;
    }
    case 0x03: {
        uint32_t v = 0;
        ok = VZRDwarfReadU32(cursor, &v);
        raw = v;
        break;
    }
    case 0x09: {
        int64_t v = 0;
        ok = VZRDwarfReadSLEB128(cursor, &v);
        raw = static_cast<uint64_t>(v);
        break;
    }
    case 0x0A: {
        uint16_t v = 0;
        ok = VZRDwarfReadU16(cursor, &v);
        // Signed 2- and 4-byte forms are sign-extended so that adding a base can give a lower
        // address: 0xFFF0 becomes -16.
        raw = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int16_t>(v)));
        break;
    }
    case 0x0B: {
        uint32_t v = 0;
        ok = VZRDwarfReadU32(cursor, &v);
        raw = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(v)));
        break;
    }
    default:
        VZRSDKLog(VZRLogLevelWarn, "WARN  [%s:%d] Unhandled: encoding 0x%02x\n", VZR_HERE, encoding);
        *value = static_cast<uint64_t>(-1);
        return false;
    }
    if (!ok) {
        *value = static_cast<uint64_t>(-1);
        return false;
    }
    // Only absolute, pc-relative, and data-relative with a nonzero `dataBase` are accepted; every
    // other base is refused. For example, encoding 0x1B (pc-relative, signed 4 bytes) with
    // 0xFFFFFFF0 stored at 0x1000 yields 0x1000 - 16 = 0xFF0.
    switch (encoding & 0x70) {
    case 0x00:
        break;
    case 0x10:
        raw += valueAddress;
        break;
    case 0x30:
        if (dataBase != 0) {
            raw += dataBase;
            break;
        }
        [[fallthrough]];
    default:
        VZRSDKLog(VZRLogLevelWarn, "WARN  [%s:%d] Unhandled: relative encoding 0x%02x\n", VZR_HERE, encoding);
        *value = static_cast<uint64_t>(-1);
        return false;
    }
    // With an indirect encoding, the computed address holds the real pointer, read as 8 bytes
    // through the memory window; address 0 is refused.
    if (encoding & 0x80) {
        uint64_t target = 0;
        if (raw == 0 || !VZRMemoryWindowRead(cursor->memory, raw, &target, sizeof target)) {
            *value = static_cast<uint64_t>(-1);
            return false;
        }
        raw = target;
    }
    *value = raw;
    return true;
}

namespace {

// Parses the augmentation data of a 'z' CIE: a ULEB128 length, then one field per letter after the
// 'z', in the string's order. The letters read from a copy of the cursor bounded to that data, and
// the caller's cursor then jumps to its end, so bytes no letter consumed are skipped.
bool parseAugmentation(VZRDwarfCursor* cursor, VZRDwarfCIE* cie) {
    uint64_t dataLength = 0;
    if (!VZRDwarfReadULEB128(cursor, &dataLength))
        return false;
    VZRDwarfCursor data = *cursor;
    if (dataLength > kVZRDwarfMaximumRecordLength)
        return false;
    data.end = cursor->position + dataLength;
    // An end of 0 marks an unbounded cursor, so only a bounded one is checked against the data's
    // end.
    if (cursor->end != 0 && data.end > cursor->end)
        return false;
    for (const char* letter = cie->augmentation + 1; *letter; ++letter) {
        switch (*letter) {
        case 'L':
            if (!VZRDwarfReadU8(&data, &cie->lsdaEncoding))
                return false;
            break;
        case 'P':
            if (!VZRDwarfReadU8(&data, &cie->personalityEncoding))
                return false;
            // The personality pointer is read from the data cursor, so a pc-relative personality
            // is relative to its own place inside the augmentation data.
            if (!VZRParseAddressWithEncodingAndAdvance(&data, cie->personalityEncoding, &cie->personality)) {
                VZRSDKLog(VZRLogLevelWarn, "WARN  [%s:%d] Error: Found an invalid start address\n", VZR_HERE);
                return false;
            }
            break;
        case 'R':
            if (!VZRDwarfReadU8(&data, &cie->fdeEncoding))
                return false;
            break;
        case 'S':
            cie->signalFrame = true;
            break;
        // An unknown letter fails the whole CIE rather than being skipped.
        default:
            VZRSDKLog(VZRLogLevelWarn, "WARN  [%s:%d] Error: Unhandled augmentation string entry %c\n", VZR_HERE,
                      *letter);
            return false;
        }
    }
    cursor->position = data.end;
    return true;
}

} // namespace

// Parses the CIE at `address` into `cie`, which is zeroed first so fields not yet reached keep
// their defaults on failure. For example, a length of 0x14 read at 0x2000 puts the body at 0x2004
// and `recordEnd` at 0x2018.
bool VZRDwarfParseCIERecord(uintptr_t address, VZRDwarfCIE* cie, VZRMemoryWindow* memory) {
    if (!cie || !VZRIsValidPointer(reinterpret_cast<const void*>(address)))
        return false;
    *cie = VZRDwarfCIE{};
    cie->address = address;
    VZRDwarfCursor cursor{address, 0, memory};
    if (!VZRDwarfReadInitialLength(&cursor, &cie->length) || cie->length == 0 ||
        cie->length > kVZRDwarfMaximumRecordLength) {
        VZRSDKLog(VZRLogLevelWarn, "WARN  [%s:%d] Error: CIE length invalid\n", VZR_HERE);
        return false;
    }
    const uintptr_t recordEnd = cursor.position + cie->length;
    // Bounding the cursor to the record keeps every later field read inside the stated length.
    cursor.end = recordEnd;
    uint32_t id = 0;
    if (!VZRDwarfReadU32(&cursor, &id))
        return false;
    // A nonzero id only warns; parsing goes on as if this were a CIE.
    if (id != 0)
        VZRSDKLog(VZRLogLevelWarn, "WARN  [%s:%d] Error: CIE flag not found\n", VZR_HERE);
    if (!VZRDwarfReadU8(&cursor, &cie->version))
        return false;
    // Versions 1 and 3 differ here only in the return-address register field below; any other
    // version is refused.
    if (cie->version != 1 && cie->version != 3) {
        VZRSDKLog(VZRLogLevelWarn, "WARN  [%s:%d] Error: CIE version %u unsupported\n", VZR_HERE,
                  static_cast<unsigned>(cie->version));
        return false;
    }
    // The augmentation string; longer ones than any this reader knows are not supported.
    size_t used = 0;
    for (;;) {
        uint8_t c = 0;
        if (!VZRDwarfReadU8(&cursor, &c))
            return false;
        if (c == 0)
            break;
        // One byte stays free for the terminator, so a string that would fill the array fails.
        if (used + 1 >= sizeof cie->augmentation) {
            cie->augmentation[used] = 0;
            VZRSDKLog(VZRLogLevelWarn, "WARN  [%s:%d] Error: Unimplemented: augmentation string %s\n", VZR_HERE,
                      cie->augmentation);
            return false;
        }
        cie->augmentation[used++] = static_cast<char>(c);
    }
    cie->augmentation[used] = 0;
    if (!VZRDwarfReadULEB128(&cursor, &cie->codeAlignmentFactor) ||
        !VZRDwarfReadSLEB128(&cursor, &cie->dataAlignmentFactor))
        return false;
    // Version 1 stores the return-address register as one byte, version 3 as ULEB128.
    if (cie->version == 1) {
        uint8_t r = 0;
        if (!VZRDwarfReadU8(&cursor, &r))
            return false;
        cie->returnAddressRegister = r;
    } else if (!VZRDwarfReadULEB128(&cursor, &cie->returnAddressRegister)) {
        return false;
    }
    // Only an empty string or one starting with 'z' is accepted; without the 'z' length prefix,
    // unknown augmentation data could not be skipped.
    if (cie->augmentation[0] == 'z') {
        if (!parseAugmentation(&cursor, cie))
            return false;
    } else if (cie->augmentation[0] != 0) {
        VZRSDKLog(VZRLogLevelWarn, "WARN  [%s:%d] Error: Unimplemented: augmentation string %s\n", VZR_HERE,
                  cie->augmentation);
        return false;
    }
    // The call-frame instructions run from here to the record's end, trailing padding included.
    cie->instructions = cursor.position;
    cie->instructionsLength = recordEnd - cursor.position;
    return true;
}

// Parses the FDE at `ehFrame` + `offset` and then the CIE it names. Both `ehFrame` and `offset`
// must be nonzero.
bool VZRDwarfParseFDERecord(uintptr_t ehFrame, uint64_t offset, VZRDwarfFDE* fde, VZRMemoryWindow* memory) {
    if (!fde || ehFrame == 0 || offset == 0)
        return false;
    *fde = VZRDwarfFDE{};
    const uintptr_t address = ehFrame + offset;
    fde->address = address;
    // Linkers merge identical CIEs, so most FDEs of an image name the one at the start of the section: that
    // page comes with the FDE's own in one read.
    VZRMemoryWindowPrefetch(memory, address, ehFrame);
    VZRDwarfCursor cursor{address, 0, memory};
    if (!VZRDwarfReadInitialLength(&cursor, &fde->length) || fde->length == 0 ||
        fde->length > kVZRDwarfMaximumRecordLength) {
        VZRSDKLog(VZRLogLevelWarn, "WARN  [%s:%d] Error: FDE has zero length\n", VZR_HERE);
        return false;
    }
    const uintptr_t recordEnd = cursor.position + fde->length;
    cursor.end = recordEnd;
    const uintptr_t ciePointerAddress = cursor.position;
    // A CIE pointer of 0 marks a CIE rather than an FDE, so it is refused.
    if (!VZRDwarfReadU32(&cursor, &fde->ciePointer) || fde->ciePointer == 0) {
        VZRSDKLog(VZRLogLevelWarn, "WARN  [%s:%d] Error: CIE offset invalid\n", VZR_HERE);
        return false;
    }
    // The CIE lies before its FDE in the same section; a pointer elsewhere is corrupt.
    const uintptr_t cieAddress = ciePointerAddress - fde->ciePointer;
    // The first test keeps the subtraction from wrapping. For example, a pointer field at 0x5004
    // holding 0x1004 names 0x4000, which is accepted only if `ehFrame` is at or below 0x4000.
    if (fde->ciePointer > ciePointerAddress || cieAddress < ehFrame) {
        VZRSDKLog(VZRLogLevelWarn, "WARN  [%s:%d] Error: CIE offset invalid\n", VZR_HERE);
        return false;
    }
    if (!VZRDwarfParseCIERecord(cieAddress, &fde->cie, memory)) {
        VZRSDKLog(VZRLogLevelWarn, "WARN  [%s:%d] Error: Unable to parse CIE record\n", VZR_HERE);
        return false;
    }
    if (fde->cie.length == 0 || (fde->cie.version != 1 && fde->cie.version != 3)) {
        VZRSDKLog(VZRLogLevelWarn, "WARN  [%s:%d] Error: CIE invalid\n", VZR_HERE);
        return false;
    }
    if (!VZRParseAddressWithEncodingAndAdvance(&cursor, fde->cie.fdeEncoding, &fde->pcBegin)) {
        VZRSDKLog(VZRLogLevelWarn, "WARN  [%s:%d] Error: Found an invalid start address\n", VZR_HERE);
        return false;
    }
    // The range is a length, not an address, so only its format nibble is used: no base or
    // indirection applies.
    if (!VZRParseAddressWithEncodingAndAdvance(&cursor, fde->cie.fdeEncoding & 0x0F, &fde->addressRange)) {
        VZRSDKLog(VZRLogLevelWarn, "WARN  [%s:%d] Error: Found an invalid address range\n", VZR_HERE);
        return false;
    }
    // For a 'z' CIE, the FDE's own augmentation data is skipped by its ULEB128 length, which must
    // fit in the rest of the record.
    if (fde->cie.augmentation[0] == 'z') {
        uint64_t skip = 0;
        if (!VZRDwarfReadULEB128(&cursor, &skip) || skip > recordEnd - cursor.position)
            return false;
        cursor.position += skip;
    }
    fde->instructions = cursor.position;
    fde->instructionsLength = recordEnd - cursor.position;
    return true;
}
