// Finding a pc's FDE through the image's ".eh_frame_hdr" table: the binary search, narrowed by the image's
// recorded slices or by gathered pivots, and the reads of the window it plans ahead.

#include "crash/unwind/VZRDwarfInternal.hpp"

#include "crash/capture/VZRContext.hpp"
#include "crash/capture/VZRSDKLog.hpp"
#include "crash/capture/VZRUtilities.hpp"

#include <cstring>

namespace {

// A ".eh_frame_hdr" table of more than 2 * kHeaderSliceEntries entries is narrowed through pivots first.
constexpr uint64_t kHeaderSliceEntries = 256;

uint64_t headerPivotsFor(uint64_t count) {
    return count / kHeaderSliceEntries + 1;
}

bool headerTableIsGathered(uint64_t count) {
    return count > 2 * kHeaderSliceEntries && headerPivotsFor(count) <= VZRMemoryWindow::kMostPivots;
}

// The window's pivots when they were gathered from this table.
const int32_t* cachedPivots(const VZRMemoryWindow* memory, uintptr_t table, uint64_t count) {
    if (memory && memory->pivotTable == table && memory->pivotCount == count &&
        memory->pivots == headerPivotsFor(count))
        return memory->pivotStarts;
    return nullptr;
}

void keepPivots(VZRMemoryWindow* memory, uintptr_t table, uint64_t count, uintptr_t ehFrame,
                const int32_t* starts) {
    if (!memory)
        return;
    const uint64_t pivots = headerPivotsFor(count);
    std::memcpy(memory->pivotStarts, starts, pivots * sizeof starts[0]);
    memory->pivotTable = table;
    memory->pivotCount = count;
    memory->pivots = pivots;
    memory->pivotEhFrame = ehFrame;
}

// The standard header as the linker writes it: version 1, a pc-relative 4-byte ".eh_frame" pointer, a
// 4-byte count and the sorted table of 4-byte data-relative pairs, which starts 12 bytes in.
constexpr uint8_t kStandardHeader[4] = {1, 0x1B, 0x03, 0x3B};
constexpr uintptr_t kStandardTableOffset = 12;

// The pivots and the ".eh_frame" address of a standard header whose count was recorded when the image was
// loaded: the header's three words and the pivots in one gathered read (or none, when the window has the
// pivots already). The header must still say what was recorded; otherwise (and when the gathered read is
// refused) false, and the caller reads the header itself.
const int32_t* gatherWithKnownCount(uintptr_t ehFrameHdr, uint64_t count, VZRMemoryWindow* memory,
                                    int32_t* buffer, uintptr_t* ehFrame) {
    const uintptr_t table = ehFrameHdr + kStandardTableOffset;
    if (const int32_t* starts = cachedPivots(memory, table, count)) {
        *ehFrame = memory->pivotEhFrame;
        return starts;
    }
    const uint64_t pivots = headerPivotsFor(count);
    uintptr_t addresses[3 + VZRMemoryWindow::kMostPivots];
    for (uintptr_t i = 0; i < 3; ++i)
        addresses[i] = ehFrameHdr + 4 * i;
    for (uint64_t j = 0; j < pivots; ++j)
        addresses[3 + j] = table + (j * count / pivots) * 8;
    if (memory)
        ++memory->reads;
    if (!VZRReadMemoryGather(addresses, 3 + pivots, sizeof buffer[0], buffer))
        return nullptr;
    if (std::memcmp(buffer, kStandardHeader, sizeof kStandardHeader) != 0 ||
        static_cast<uint32_t>(buffer[2]) != count)
        return nullptr;
    *ehFrame = ehFrameHdr + 4 + static_cast<intptr_t>(buffer[1]);
    keepPivots(memory, table, count, *ehFrame, buffer + 3);
    return buffer + 3;
}

// The entry range [*low, *high) that the pivots leave for `pc`; false when pc lies before the first.
bool narrowByPivots(const int32_t* starts, uint64_t count, uintptr_t ehFrameHdr, uintptr_t pc, uint64_t* low,
                    uint64_t* high) {
    const uint64_t pivots = headerPivotsFor(count);
    uint64_t below = pivots; // the last pivot at or before pc
    for (uint64_t j = 0; j < pivots && ehFrameHdr + static_cast<intptr_t>(starts[j]) <= pc; ++j)
        below = j;
    if (below == pivots)
        return false;
    *low = below * count / pivots;
    *high = below + 1 < pivots ? (below + 1) * count / pivots : count;
    return true;
}

// A table that fits the window is cheapest read whole, header and all, with one system call: a gathered read
// costs about as much per piece as a plain one costs per page, and the search then reads nothing more. Also
// true when the window holds those pages already.
bool windowLoadsWholeTable(uintptr_t ehFrameHdr, uint64_t count, VZRMemoryWindow* memory) {
    constexpr uintptr_t kPageMask = ~static_cast<uintptr_t>(kVZRMemoryWindowPageSize - 1);
    if (count > kVZRDwarfMaximumRecordLength)
        return false;
    const uintptr_t end = ehFrameHdr + kStandardTableOffset + count * 8;
    const uintptr_t first = ehFrameHdr & kPageMask;
    const uint64_t pages = (end - first + kVZRMemoryWindowPageSize - 1) / kVZRMemoryWindowPageSize;
    if (end < ehFrameHdr || pages > kVZRMemoryWindowPages)
        return false;
    uint64_t present = 0;
    for (uint64_t i = 0; i < pages; ++i) {
        for (const uintptr_t cached : memory->page)
            present += cached == first + i * kVZRMemoryWindowPageSize ? 1 : 0;
    }
    if (present == pages)
        return true;
    for (uintptr_t& page : memory->page)
        page = 0;
    memory->next = static_cast<unsigned>(pages % kVZRMemoryWindowPages);
    ++memory->reads;
    if (!VZRReadMemory(first, memory->bytes[0], pages * kVZRMemoryWindowPageSize))
        return false;
    for (uint64_t i = 0; i < pages; ++i)
        memory->page[i] = first + i * kVZRMemoryWindowPageSize;
    return true;
}

// The table pages brought in for one slice; a larger slice's other pages are read as the search needs them.
constexpr uintptr_t kPivotTablePages = 3;

// The slice [*low, *high) of the table that the image's pivots give for `pc`, with the pages the look-up is
// about to read brought into the window in one system call: the header's, the slice's (with the entry after
// it, which checks the slice), the pages of the slice's FDEs, its CIEs and the personality pointers those
// CIEs are parsed with. False when the pivots are not of a table of `knownCount` entries or the pc lies
// before the first pivot.
bool prefetchSliceByPivots(uintptr_t ehFrameHdr, uintptr_t pc, uint64_t knownCount,
                           const VZRBinaryImagePivots* pivots, VZRMemoryWindow* memory, uint64_t* low,
                           uint64_t* high) {
    constexpr uintptr_t kPageMask = ~static_cast<uintptr_t>(kVZRMemoryWindowPageSize - 1);
    if (!memory || !pivots || knownCount == 0 || pivots->count == 0 ||
        pivots->count > kVZRBinaryImagePivotCount || pivots->tableCount != knownCount)
        return false;
    const uint64_t n = pivots->count;
    const auto at = [ehFrameHdr](int32_t offset) { return ehFrameHdr + static_cast<intptr_t>(offset); };
    // The last pivot at or before pc, halving: a large image has hundreds of slices. Stale pivots out of
    // order give some slice, which the search checks against the table before it keeps to it.
    uint64_t above = 0; // the first pivot past pc
    for (uint64_t end = n; above < end;) {
        const uint64_t middle = above + (end - above) / 2;
        if (at(pivots->pivots[middle].start) <= pc)
            above = middle + 1;
        else
            end = middle;
    }
    // A pc before the first slice is looked up in it as well: the table's first entry, on the header's page,
    // then tells with the same read that the pc lies before every function.
    if (above == 0 && pivots->pivots[0].entry != 0)
        return false;
    const uint64_t j = above == 0 ? 0 : above - 1;
    const VZRBinaryImagePivot& pivot = pivots->pivots[j];
    *low = pivot.entry;
    *high = j + 1 < n ? pivots->pivots[j + 1].entry : knownCount;
    if (*low >= *high || *high > knownCount)
        return false;

    uintptr_t addresses[1 + kPivotTablePages + kVZRBinaryImagePivotFDEPages + 2 * kVZRBinaryImagePivotCIECount];
    size_t count = 0;
    addresses[count++] = ehFrameHdr;
    const uintptr_t table = ehFrameHdr + kStandardTableOffset;
    const uintptr_t sliceEnd = table + (*high < knownCount ? *high + 1 : knownCount) * 8;
    for (uintptr_t page = (table + *low * 8) & kPageMask; page < sliceEnd && count < 1 + kPivotTablePages;
         page += kVZRMemoryWindowPageSize)
        addresses[count++] = page;
    for (size_t i = 0; i < pivot.fdePages && i < kVZRBinaryImagePivotFDEPages; ++i)
        addresses[count++] = (at(pivot.fde) & kPageMask) + i * kVZRMemoryWindowPageSize;
    for (size_t i = 0; i < kVZRBinaryImagePivotCIECount; ++i) {
        if (pivot.cies & (1u << i))
            addresses[count++] = at(pivots->cie[i]);
    }
    for (size_t i = 0; i < kVZRBinaryImagePivotCIECount; ++i) {
        if ((pivot.cies & (1u << i)) && pivots->personality[i] != 0)
            addresses[count++] = at(pivots->personality[i]);
    }
    VZRMemoryWindowPrefetchPages(memory, addresses, count);
    return true;
}

// True when the table's own entries bracket `pc` by the slice [low, high): its first entry starts at or
// before the pc, and the entry after it (if any) past the pc. Then the search of the slice answers as a
// search of the whole sorted table would.
bool sliceHoldsPc(uintptr_t ehFrameHdr, uintptr_t table, uintptr_t pc, uint64_t low, uint64_t high,
                  uint64_t count, VZRMemoryWindow* memory) {
    int32_t entry[2] = {};
    if (low >= high || high > count || !VZRMemoryWindowRead(memory, table + low * 8, entry, sizeof entry) ||
        ehFrameHdr + static_cast<intptr_t>(entry[0]) > pc)
        return false;
    return high == count || (VZRMemoryWindowRead(memory, table + high * 8, entry, sizeof entry) &&
                             ehFrameHdr + static_cast<intptr_t>(entry[0]) > pc);
}

} // namespace

bool VZRDwarfFindFDEInHeader(uintptr_t ehFrameHdr, uintptr_t pc, uintptr_t* fdeAddress, uintptr_t* ehFrame,
                             VZRMemoryWindow* memory, uint64_t knownCount,
                             const VZRBinaryImagePivots* imagePivots) {
    if (!VZRIsValidPointer(reinterpret_cast<const void*>(ehFrameHdr)) || !fdeAddress || !ehFrame)
        return false;
    // Each read of foreign memory is a system call, and a page-by-page binary search over a large table reads
    // a page per halving. One gathered read of evenly spaced pivots (kept in the window for the walk's later
    // frames) narrows the range to a slice of at most kHeaderSliceEntries, whose one or two pages the search
    // below then reads through the window. With the count known from the image's load, a table that fits the
    // window is read whole in one read, and a larger one's header comes with the pivots. A small table, or a
    // gathered read the kernel refuses, is searched whole.
    //
    // Best of all, the slices cut when the image was added name the pc's slice without any read, and with
    // it the pages of the header, the slice, its FDEs, their CIEs and personality pointers: one read brings
    // them all, and the search and the record parsing that follow read only the window. The slice is
    // checked against the table before the search keeps to it.
    uint64_t sliceLow = 0;
    uint64_t sliceHigh = 0;
    const bool sliced =
        prefetchSliceByPivots(ehFrameHdr, pc, knownCount, imagePivots, memory, &sliceLow, &sliceHigh);
    uint64_t count = 0;
    uint64_t frame = 0;
    uintptr_t table = 0;
    const int32_t* starts = nullptr;
    int32_t gathered[3 + VZRMemoryWindow::kMostPivots];
    const bool tableInWindow =
        !sliced && knownCount != 0 && memory && windowLoadsWholeTable(ehFrameHdr, knownCount, memory);
    if (tableInWindow || sliced) {
        // The search below reads the header and the table from the window.
    } else if (knownCount != 0 && headerTableIsGathered(knownCount)) {
        uintptr_t knownFrame = 0;
        starts = gatherWithKnownCount(ehFrameHdr, knownCount, memory, gathered, &knownFrame);
        if (starts) {
            count = knownCount;
            frame = knownFrame;
            table = ehFrameHdr + kStandardTableOffset;
        }
    }
    if (!starts) {
        VZRDwarfCursor cursor{ehFrameHdr, 0, memory};
        uint8_t header[4] = {};
        if (!VZRDwarfCursorRead(&cursor, header, sizeof header) || header[0] != 1)
            return false;
        if (!VZRParseAddressWithEncodingAndAdvance(&cursor, header[1], &frame, ehFrameHdr) ||
            !VZRParseAddressWithEncodingAndAdvance(&cursor, header[2], &count, ehFrameHdr))
            return false;
        // Only the sorted table of 4-byte data-relative pairs can be searched without reading it whole.
        if (header[3] != 0x3B || count == 0 || count > kVZRDwarfMaximumRecordLength)
            return false;
        table = cursor.position;
        if (!tableInWindow && !sliced && headerTableIsGathered(count)) {
            starts = cachedPivots(memory, table, count);
            if (!starts) {
                const uint64_t pivots = headerPivotsFor(count);
                uintptr_t addresses[VZRMemoryWindow::kMostPivots];
                for (uint64_t j = 0; j < pivots; ++j)
                    addresses[j] = table + (j * count / pivots) * 8;
                if (memory)
                    ++memory->reads;
                if (VZRReadMemoryGather(addresses, pivots, sizeof gathered[0], gathered)) {
                    starts = gathered;
                    keepPivots(memory, table, count, static_cast<uintptr_t>(frame), gathered);
                }
            }
        }
    }
    uint64_t low = 0;
    uint64_t high = count;
    int32_t entry[2] = {};
    if (sliced && count == knownCount && sliceHoldsPc(ehFrameHdr, table, pc, sliceLow, sliceHigh, count, memory)) {
        low = sliceLow;
        high = sliceHigh;
    } else if (sliced && count == knownCount && sliceLow == 0 &&
               VZRMemoryWindowRead(memory, table, entry, sizeof entry) &&
               ehFrameHdr + static_cast<intptr_t>(entry[0]) > pc) {
        return false; // before the table's first function, as the table itself says
    } else if (starts && !narrowByPivots(starts, count, ehFrameHdr, pc, &low, &high))
        return false; // before the table's first function
    while (high - low > 1) {
        const uint64_t middle = low + (high - low) / 2;
        if (!VZRMemoryWindowRead(memory, table + middle * 8, entry, sizeof entry))
            return false;
        const uintptr_t start = ehFrameHdr + static_cast<intptr_t>(entry[0]);
        if (start <= pc)
            low = middle;
        else
            high = middle;
    }
    if (!VZRMemoryWindowRead(memory, table + low * 8, entry, sizeof entry))
        return false;
    if (ehFrameHdr + static_cast<intptr_t>(entry[0]) > pc)
        return false;
    *fdeAddress = ehFrameHdr + static_cast<intptr_t>(entry[1]);
    *ehFrame = static_cast<uintptr_t>(frame);
    return *fdeAddress > *ehFrame;
}
