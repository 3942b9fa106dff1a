// The node table of the binary image list: its set-up, the nodes of loaded and unloaded images, and the
// look-ups by address (crash-time, without locks) and by uuid.

#include "crash/capture/VZRBinaryImage.hpp"
#include "crash/capture/VZRBinaryImageInternal.hpp"

#include "crash/capture/VZRContext.hpp"
#include "crash/capture/VZRSDKLog.hpp"
#include "crash/capture/VZRUtilities.hpp"

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstring>

using namespace vzrbinaryimage;

namespace {

// 0 stands for an absent section and is also returned for an address at or below the base or more
// than 4 GiB past it. Example: base 0x1000, address 0x1400 gives 0x400.
uint32_t offsetFrom(uintptr_t base, uintptr_t address) {
    if (address == 0 || address <= base || address - base > UINT32_MAX)
        return 0;
    return static_cast<uint32_t>(address - base);
}

} // namespace

// Null when the writable context is not valid; Added and Removed then skip node tracking but still
// queue their record line.
VZRBinaryImageNode* vzrbinaryimage::writableNodes() {
    VZRWritableContext* writable = VZRSharedContext().writable.load();
    if (!VZRIsValidPointer(writable)) {
        VZRSDKLog(VZRLogLevelWarn, "WARN  [%s:%d] Error: Writable context is NULL\n", VZR_HERE);
        return nullptr;
    }
    return writable->binaryImages;
}

void VZRBinaryImageInit() {
    VZRBinaryImageNode* nodes = writableNodes();
    if (nodes)
        for (size_t i = 0; i < kVZRBinaryImageNodeCount; ++i)
            nodes[i] = VZRBinaryImageNode{};
    plat::DispatchQueuePtr queue = VZRContextBinaryImagesQueue();
    VZRReadOnlyContext* readonly = VZRSharedContext().readonly.load();
    // Without a queue or read-only context the nodes are cleared, but no scan runs and no record
    // file is reset.
    if (!queue || !VZRIsValidPointer(readonly))
        return;
    const uint64_t generation = restartRescans();
    queueRecordFileReset(readonly->binaryImagesPath);
    // Every image loaded so far, as the loader's add callback would report them one by one.
    rescanNow();
    queueRecordFileClose();
    schedulePeriodicCheck(generation);
}

void VZRBinaryImageAdded(const VZRBinaryImageDetails& details) {
    if (VZRBinaryImageNode* nodes = writableNodes()) {
        bool tracked = false;
        // Claims the first free node by swapping its load address from 0, so two concurrent adds
        // never take the same node; the loop stops at the first success.
        for (size_t i = 0; i < kVZRBinaryImageNodeCount && !tracked; ++i) {
            uintptr_t expected = 0;
            if (!std::atomic_ref<uintptr_t>(nodes[i].loadAddress)
                     .compare_exchange_strong(expected, details.loadAddress, std::memory_order_seq_cst))
                continue;
            VZRBinaryImageNode& node = nodes[i];
            node.ehFrameOffset = offsetFrom(details.loadAddress, details.ehFrame);
            node.ehFrameHdrOffset = offsetFrom(details.loadAddress, details.ehFrameHdr);
            node.unwindInfoOffset = offsetFrom(details.loadAddress, details.unwindInfo);
            node.crashInfoOffset = offsetFrom(details.loadAddress, details.crashInfo);
            // A count is kept only with a header offset, so a table without a recorded header
            // never gets a count.
            node.ehFrameHdrCount = node.ehFrameHdrOffset != 0 ? details.ehFrameHdrCount : 0;
            // Clears the slot so the node never points at slices of the image that used it before.
            std::atomic_ref<uint32_t>(node.ehFramePivotSlot).store(0); // cut later, off the caller's path
            std::atomic_thread_fence(std::memory_order_seq_cst);
            // Last: until the size is set no address matches the node.
            std::atomic_ref<uint64_t>(node.textSize).store(details.textSize);
            tracked = true;
        }
        if (!tracked)
            VZRSDKLog(VZRLogLevelWarn, "WARN  [%s:%d] Error: Unable to track a %s node %p\n", VZR_HERE, "loaded",
                      reinterpret_cast<void*>(details.loadAddress));
    }
    // Queued even when the context is missing or all 512 nodes are taken.
    queueRecord(details, true);
}

// Undoes Added in reverse: size first, so look-ups stop matching, then the fields, then the load
// address back to 0, which frees the node. Only the first node with that load address is cleared.
void VZRBinaryImageRemoved(const VZRBinaryImageDetails& details) {
    if (VZRBinaryImageNode* nodes = writableNodes()) {
        bool found = false;
        for (size_t i = 0; i < kVZRBinaryImageNodeCount && !found; ++i) {
            VZRBinaryImageNode& node = nodes[i];
            if (std::atomic_ref<uintptr_t>(node.loadAddress).load() != details.loadAddress)
                continue;
            found = true;
            // No address matches once the size is 0; then the node is handed back for the next load.
            std::atomic_ref<uint64_t>(node.textSize).store(0);
            std::atomic_thread_fence(std::memory_order_seq_cst);
            node.ehFrameOffset = node.ehFrameHdrOffset = node.unwindInfoOffset = node.crashInfoOffset = 0;
            node.ehFrameHdrCount = 0;
            std::atomic_ref<uint32_t>(node.ehFramePivotSlot).store(0);
            uintptr_t expected = details.loadAddress;
            // Fails only if the load address changed between the load above and this exchange.
            if (!std::atomic_ref<uintptr_t>(node.loadAddress).compare_exchange_strong(expected, 0))
                VZRSDKLog(VZRLogLevelWarn, "WARN  [%s:%d] Error: Failed to swap during image unload\n", VZR_HERE);
        }
        if (!found)
            VZRSDKLog(VZRLogLevelWarn, "WARN  [%s:%d] Error: Unable to track a %s node %p\n", VZR_HERE, "unloaded",
                      reinterpret_cast<void*>(details.loadAddress));
    }
    queueRecord(details, false);
}

bool VZRBinaryImageSafeFindImageForAddress(uintptr_t address, VZRBinaryImageNode* node) {
    if (!VZRContextIsInitialized())
        return false;
    VZRWritableContext* writable = VZRSharedContext().writable.load();
    if (!VZRIsValidPointer(writable))
        return false;
    for (size_t i = 0; i < kVZRBinaryImageNodeCount; ++i) {
        const VZRBinaryImageNode* candidate = &writable->binaryImages[i];
        if (!VZRIsValidPointer(candidate)) {
            VZRSDKLog(VZRLogLevelWarn,
                      "WARN  [%s:%d] Invalid node pointer encountered in context's writable binary image at index %i",
                      VZR_HERE);
            continue;
        }
        const uintptr_t base = std::atomic_ref<const uintptr_t>(candidate->loadAddress).load();
        const uint64_t size = std::atomic_ref<const uint64_t>(candidate->textSize).load();
        // Example: base 0x10000, size 0x2000; 0x11fff matches and 0x12000 does not.
        if (base == 0 || address < base || address - base >= size)
            continue;
        // The copy's load address and size are replaced by the values just tested, so the range
        // handed back is the one that matched even if the node changed during the copy. A null
        // `node` only tests for a match.
        if (node) {
            *node = *candidate;
            node->loadAddress = base;
            node->textSize = size;
        }
        return true;
    }
    return false;
}

bool VZRBinaryImageFindImageForUUID(const char* uuid, VZRBinaryImageDetails* details) {
    if (!uuid || !details) {
        VZRSDKLog(VZRLogLevelWarn, "WARN  [%s:%d] null input\n", VZR_HERE);
        return false;
    }
    static constexpr char kNoUUID[33] = "00000000000000000000000000000000";
    // Images without a build-id get an all-zero uuid, so such a uuid would match an arbitrary
    // image.
    if (std::strncmp(uuid, kNoUUID, 33) == 0)
        return false;
    // Moves out the first image whose uuid equals the argument, comparing up to the terminator.
    for (VZRBinaryImageDetails& image : scanLoader(nullptr, nullptr)) {
        if (std::strncmp(image.uuid, uuid, 33) == 0) {
            *details = std::move(image);
            return true;
        }
    }
    return false;
}
