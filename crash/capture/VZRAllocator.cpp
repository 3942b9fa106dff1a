/*
 * Hands out memory from one anonymous mapping laid out as guard page, writable region, guard page,
 * read-only region, guard page, with a bump cursor per region advanced by compare-exchange so that
 * allocation takes no lock. VZRAllocatorCreate maps and guards the pages and builds the
 * VZRAllocator header at the top of the writable region. VZRAllocatorSafeAllocate then carves
 * 16-byte-aligned blocks until VZRAllocatorProtect makes the read-only region PROT_READ. After
 * that, or for any request that does not fit, it falls back to zeroed malloc.
 */
#include "crash/capture/VZRAllocator.hpp"

#include "crash/capture/VZRHost.hpp"
#include "crash/capture/VZRSDKLog.hpp"
#include "platform/foundation/Sanitizers.hpp"

#include <sys/mman.h>

#if defined(PLAT_ADDRESS_SANITIZER)
#include <sanitizer/lsan_interface.h>
#endif

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

constexpr size_t kAlignment = 16;

size_t roundUp(size_t size, size_t to) {
    // Rounds up to a multiple of `to`: 20 to 16 gives (20 + 15) / 16 * 16 = 32, and 0 stays 0.
    return (size + to - 1) / to * to;
}

// Zeroed so that fallback blocks start out like the mapping's fresh anonymous pages; null when
// malloc fails.
void* fallBack(size_t size) {
    void* p = std::malloc(size);
    if (p)
        std::memset(p, 0, size);
    return p;
}

void* allocateFromRegion(VZRAllocatorRegion& region, size_t size) {
    const size_t needed = roundUp(size, kAlignment);
    uintptr_t cursor = region.cursor.load();
    for (;;) {
        // Testing needed against capacity first keeps the second sum bounded. Example: capacity
        // 4096, cursor at base + 4080, size 20 rounds to 32, and 4112 > 4096 sends the request to
        // malloc.
        if (needed > region.capacity || cursor + needed - region.base > region.capacity) {
            VZRSDKLog(VZRLogLevelWarn, "WARN  [%s:%d] Unable to allocate sufficient memory, falling back to malloc\n",
                      VZR_HERE);
            return fallBack(size);
        }
        // On failure the weak exchange reloads `cursor` with the value another thread stored (or
        // fails spuriously), and the loop checks the room again against it.
        if (region.cursor.compare_exchange_weak(cursor, cursor + needed, std::memory_order_seq_cst))
            return reinterpret_cast<void*>(cursor);
    }
}

} // namespace

VZRAllocatorCapacities VZRAllocatorComputeCapacities(size_t writableSize, size_t readOnlySize, size_t pageSize) {
    VZRAllocatorCapacities c;
    // Always one page more than the exact multiple: with 4096-byte pages, 4096 gives 8192 and 100
    // gives 4096, while 0 asks for no writable region.
    c.writable = writableSize == 0 ? 0 : pageSize * (writableSize / pageSize + 1);
    c.readOnly = pageSize * ((readOnlySize + sizeof(VZRAllocator)) / pageSize + 1);
    return c;
}

VZRAllocator* VZRAllocatorCreate(size_t writableSize, size_t readOnlySize) {
    const size_t page = VZRHostGetPageSize();
    const VZRAllocatorCapacities capacities = VZRAllocatorComputeCapacities(writableSize, readOnlySize, page);
    // The header needs a place in the writable region even when nothing else is asked of it.
    const size_t headerSpace = roundUp(sizeof(VZRAllocator), kAlignment);
    // A zero or too-small writable capacity still gets one page, enough for the header.
    const size_t writable = capacities.writable < headerSpace ? page : capacities.writable;
    // Three guard pages plus both regions: for example 4096 + 4096 + 3 * 4096 = 20480 bytes,
    // logged as 20 K.
    const size_t total = writable + capacities.readOnly + 3 * page;

    void* mapping = ::mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) {
        VZRSDKLog(VZRLogLevelError, "ERROR [%s:%d] Mapping failed %s\n", VZR_HERE, std::strerror(errno));
        return nullptr;
    }
#if defined(PLAT_ADDRESS_SANITIZER)
    // Memory that falls back to malloc is kept through pointers in this mapping, never freed by design.
    __lsan_register_root_region(mapping, total);
#endif
    auto* base = static_cast<char*>(mapping);
    char* writableStart = base + page;
    char* middleGuard = writableStart + writable;
    char* readOnlyStart = middleGuard + page;
    char* lastGuard = readOnlyStart + capacities.readOnly;
    VZRSDKLog(VZRLogLevelInfo, "INFO  [%s:%d] Mapping: %p %p %p, total: %zu K\n", VZR_HERE, mapping, writableStart,
              readOnlyStart, total / 1024);

    struct Guard {
        char* at;
        const char* failure;
    };
    const Guard guards[] = {
        {base, "ERROR [%s:%d] First guard protection failed %s\n"},
        {middleGuard, "ERROR [%s:%d] Middle guard protection failed %s\n"},
        {lastGuard, "ERROR [%s:%d] Last guard protection failed %s\n"},
    };
    // A failing guard unmaps everything and returns null, so no caller gets a partly guarded
    // mapping.
    for (const Guard& guard : guards) {
        if (::mprotect(guard.at, page, PROT_NONE) != 0) {
            VZRSDKLog(VZRLogLevelError, guard.failure, VZR_HERE, std::strerror(errno));
            ::munmap(mapping, total);
            return nullptr;
        }
    }

    // The header sits at the top of the writable region: protecting the read-only region must never cover
    // the cursors, and a handler stack taken first from the bottom grows down towards the first guard page.
    char* headerAt = writableStart + writable - headerSpace;
    // The writable capacity below excludes headerSpace, so blocks carved from the bottom stop
    // short of the header.
    VZRAllocator* allocator = std::construct_at(reinterpret_cast<VZRAllocator*>(headerAt));
    allocator->mapping = mapping;
    allocator->mappingSize = total;
    allocator->pageSize = page;
    allocator->writable.base = reinterpret_cast<uintptr_t>(writableStart);
    allocator->writable.capacity = writable - headerSpace;
    allocator->writable.cursor.store(allocator->writable.base);
    allocator->readOnly.base = reinterpret_cast<uintptr_t>(readOnlyStart);
    allocator->readOnly.capacity = capacities.readOnly;
    allocator->readOnly.cursor.store(allocator->readOnly.base);
    allocator->readOnlySize = capacities.readOnly;
    // Orders every header store before any later store of the returned pointer.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    VZRSDKLog(VZRLogLevelDebug, "DEBUG [%s:%d] Allocator successfully created %p", VZR_HERE, allocator);
    return allocator;
}

// An unknown type yields null rather than malloc memory.
void* VZRAllocatorSafeAllocate(VZRAllocator* allocator, size_t size, int type) {
    if (type != VZRAllocationTypeReadOnly && type != VZRAllocationTypeWritable)
        return nullptr;
    if (!allocator) {
        VZRSDKLog(VZRLogLevelWarn, "WARN  [%s:%d] Allocator invalid, falling back to malloc\n", VZR_HERE);
        return fallBack(size);
    }
    if (allocator->isProtected.load()) {
        VZRSDKLog(VZRLogLevelWarn, "WARN  [%s:%d] Allocator already protected, falling back to malloc\n", VZR_HERE);
        return fallBack(size);
    }
    return allocateFromRegion(type == VZRAllocationTypeWritable ? allocator->writable : allocator->readOnly, size);
}

bool VZRAllocatorProtect(VZRAllocator* allocator) {
    if (!allocator) {
        VZRSDKLog(VZRLogLevelError, "ERROR [%s:%d] Invalid allocator", VZR_HERE);
        return false;
    }
    // Only the first call reaches mprotect; later calls return true without it. The flag stays set
    // even if mprotect fails, so allocations keep falling back to malloc.
    if (allocator->isProtected.exchange(true)) {
        VZRSDKLog(VZRLogLevelWarn, "WARN  [%s:%d] Write protection already enabled", VZR_HERE);
        return true;
    }
    // Only the read-only region is protected; the header, with its cursors and flag, lives in the
    // writable region and stays writable.
    return ::mprotect(reinterpret_cast<void*>(allocator->readOnly.base), allocator->readOnlySize, PROT_READ) == 0;
}

// 0, 1, 2 name the first, middle and last guard pages. The middle one sits a page below the
// read-only region, the last right after readOnlySize bytes of it, as VZRAllocatorCreate laid them
// out.
void* VZRAllocatorGuardPage(const VZRAllocator* allocator, int which) {
    if (!allocator || which < 0 || which > 2)
        return nullptr;
    auto* base = static_cast<char*>(allocator->mapping);
    switch (which) {
    case 0:
        return base;
    case 1:
        return reinterpret_cast<char*>(allocator->readOnly.base) - allocator->pageSize;
    default:
        return reinterpret_cast<char*>(allocator->readOnly.base) + allocator->readOnlySize;
    }
}
