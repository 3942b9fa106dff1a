// The memory window: foreign memory read a page at a time through safe reads, and the scattered prefetch of
// the pages a look-up is about to read.

#include "crash/unwind/VZRMemoryWindow.hpp"

#include "crash/capture/VZRUtilities.hpp"

#include <cstring>

bool VZRMemoryWindowRead(VZRMemoryWindow* window, uintptr_t address, void* out, size_t length) {
    if (length == 0)
        return true;
    if (!window)
        return VZRReadMemory(address, out, length);
    // Addresses inside the first page, and ranges whose end would wrap past the top of the address
    // space, are refused before any page is loaded.
    if (address < 4096 || address + length < address)
        return false;
    auto* dst = static_cast<uint8_t*>(out);
    while (length > 0) {
        // The page is the address rounded down to the window's page size; with a page size of
        // 4096, for example, 0x10234 falls in page 0x10000.
        const uintptr_t page = address & ~static_cast<uintptr_t>(kVZRMemoryWindowPageSize - 1);
        size_t slot = kVZRMemoryWindowPages;
        for (size_t i = 0; i < kVZRMemoryWindowPages; ++i) {
            if (window->page[i] == page) {
                slot = i;
                break;
            }
        }
        if (slot == kVZRMemoryWindowPages) {
            slot = window->next;
            window->next = static_cast<unsigned>((window->next + 1) % kVZRMemoryWindowPages);
            // The slot loses its tag before the read, so a failed read leaves an empty slot rather
            // than an old tag over partly overwritten bytes.
            window->page[slot] = 0;
            ++window->reads;
            if (!VZRReadMemory(page, window->bytes[slot], kVZRMemoryWindowPageSize))
                return false;
            window->page[slot] = page;
        }
        const size_t offset = address - page;
        // A range that crosses a page boundary is copied in pieces: with a page size of 4096,
        // offset 4090 and length 16, this pass takes 6 bytes and the next pass takes 10 bytes from
        // the following page.
        size_t take = kVZRMemoryWindowPageSize - offset;
        if (take > length)
            take = length;
        std::memcpy(dst, window->bytes[slot] + offset, take);
        dst += take;
        address += take;
        length -= take;
    }
    return true;
}

// Does nothing unless both addresses lie above the first page, so a prefetch never asks for a
// null-page address.
void VZRMemoryWindowPrefetch(VZRMemoryWindow* window, uintptr_t first, uintptr_t second) {
    if (first < 4096 || second < 4096)
        return;
    const uintptr_t addresses[2] = {first, second};
    VZRMemoryWindowPrefetchPages(window, addresses, 2);
}

// Collects the distinct pages among the addresses that the window does not hold yet, and picks
// slots starting at next that hold no wanted page. All of these pages are then loaded with one
// scattered read, counted once in reads.
void VZRMemoryWindowPrefetchPages(VZRMemoryWindow* window, const uintptr_t* addresses, size_t count) {
    constexpr uintptr_t kPageMask = ~static_cast<uintptr_t>(kVZRMemoryWindowPageSize - 1);
    if (!window || !addresses)
        return;
    uintptr_t missing[kVZRMemoryWindowPages];
    size_t missingCount = 0;
    bool wanted[kVZRMemoryWindowPages] = {}; // slots holding a wanted page already: kept
    for (size_t i = 0; i < count; ++i) {
        if (addresses[i] < 4096)
            continue;
        const uintptr_t page = addresses[i] & kPageMask;
        bool known = false;
        for (size_t slot = 0; slot < kVZRMemoryWindowPages; ++slot) {
            if (window->page[slot] == page) {
                // A slot that already holds a page the caller asked for is marked, so this
                // prefetch will not evict it to make room for another page.
                wanted[slot] = true;
                known = true;
            }
        }
        for (size_t m = 0; m < missingCount && !known; ++m)
            known = missing[m] == page;
        // No more pages than the window has slots are queued; any further missing pages are left
        // for VZRMemoryWindowRead to load later.
        if (!known && missingCount < kVZRMemoryWindowPages)
            missing[missingCount++] = page;
    }
    unsigned slots[kVZRMemoryWindowPages];
    void* buffers[kVZRMemoryWindowPages];
    size_t taken = 0;
    unsigned slot = window->next;
    for (size_t tried = 0; tried < kVZRMemoryWindowPages && taken < missingCount; ++tried) {
        if (!wanted[slot]) {
            slots[taken] = slot;
            buffers[taken++] = window->bytes[slot];
        }
        slot = static_cast<unsigned>((slot + 1) % kVZRMemoryWindowPages);
    }
    if (taken < 2)
        return; // one read or none is left either way
    // These slots are emptied before the read, so a failed scatter leaves them unused instead of
    // tagged with pages they do not hold.
    for (size_t t = 0; t < taken; ++t)
        window->page[slots[t]] = 0;
    // next moves past the last slot that was tried, so a later miss in VZRMemoryWindowRead evicts
    // the oldest slot and not one of the pages just loaded.
    window->next = slot;
    ++window->reads;
    if (!VZRReadMemoryScatter(missing, buffers, taken, kVZRMemoryWindowPageSize))
        return;
    // Tags are set only after the scatter read succeeds, and slots[t] is paired with missing[t] by
    // position. If fewer slots were free than pages were missing, only the first taken pages are
    // loaded.
    for (size_t t = 0; t < taken; ++t)
        window->page[slots[t]] = missing[t];
}
