#pragma once
// What the DWARF call-frame files of the unwinder share and nothing else uses: the bound on record lengths,
// the register count per architecture and the bounded cursor read.

#include "crash/unwind/VZRDwarf.hpp"

#include <cstddef>
#include <cstdint>

// No real record comes near this; a larger length is corrupt and would only make the reader wander.
inline constexpr uint64_t kVZRDwarfMaximumRecordLength = 1u << 24;

inline uint64_t VZRDwarfRegisterCount(VZRArchitecture architecture) {
    return architecture == VZRArchitecture::arm64 ? kVZRArm64RegisterCount : kVZRX86_64RegisterCount;
}

// Reads `length` bytes at the cursor and advances it; false past the cursor's end or where memory cannot be
// read.
inline bool VZRDwarfCursorRead(VZRDwarfCursor* cursor, void* out, size_t length) {
    if (!cursor)
        return false;
    if (cursor->end != 0 && (cursor->position > cursor->end || cursor->end - cursor->position < length))
        return false;
    if (!VZRMemoryWindowRead(cursor->memory, cursor->position, out, length))
        return false;
    cursor->position += length;
    return true;
}
