// Rescans of the binary image list. The loader has no add or remove callbacks: every scan diffs its list of
// loaded objects against the images known from the last one, by base address, and hands the difference to
// the node table and the record file. Loads and unloads through the loader's wrappers ask for a rescan; the
// loader's counters, checked every 5 seconds, catch those that pass no wrapper.

#include "crash/capture/VZRBinaryImage.hpp"
#include "crash/capture/VZRBinaryImageInternal.hpp"

#include "crash/capture/VZRContext.hpp"
#include "crash/capture/VZRUtilities.hpp"

#include "platform/foundation/Loader.hpp"
#include "platform/foundation/NeverDestroyed.hpp"

#include <link.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

using namespace vzrbinaryimage;

namespace {

constexpr double kBinaryImageRescanInterval = 5.0;

// Healthy-process state of the list: the images known from the last scan (by base address), the loader that
// tests put in place of the real one, and the loader counters of the last periodic check.
struct BinaryImageState {
    std::mutex mutex;
    std::map<uintptr_t, VZRBinaryImageDetails> known;
    VZRBinaryImageLoaderScan fakeLoader;
    unsigned long long adds = 0;
    unsigned long long subs = 0;
    uint64_t generation = 0; // a new initialisation stops the periodic check of the previous one
    bool listening = false;  // to the loader wrappers, once per process
};

BinaryImageState& imageState() {
    static plat::NeverDestroyed<BinaryImageState> instance;
    return instance.get();
}

// Brings the known set and the nodes up to date with the loader's list.
void reconcile(const std::vector<VZRBinaryImageDetails>& images) {
    std::vector<VZRBinaryImageDetails> added;
    std::vector<VZRBinaryImageDetails> removed;
    {
        BinaryImageState& s = imageState();
        std::lock_guard lock(s.mutex);
        std::map<uintptr_t, VZRBinaryImageDetails> now;
        for (const VZRBinaryImageDetails& image : images)
            now.emplace(image.loadAddress, image);
        for (const auto& [base, image] : s.known)
            if (!now.count(base))
                removed.push_back(image);
        for (const VZRBinaryImageDetails& image : images)
            if (!s.known.count(image.loadAddress))
                added.push_back(image);
        s.known = std::move(now);
    }
    for (const VZRBinaryImageDetails& image : removed)
        VZRBinaryImageRemoved(image);
    for (const VZRBinaryImageDetails& image : added)
        VZRBinaryImageAdded(image);
    // Cutting a table into slices reads all of it: done on the binary-images queue, so that the context's
    // set-up does not wait for it, and under the loader's lock, so that no image is unloaded meanwhile.
    plat::DispatchQueuePtr queue = VZRContextBinaryImagesQueue();
    if (!added.empty() && queue)
        queue->async([] { vzrbinaryimage::cutMissingSlices(); });
}

} // namespace

std::vector<VZRBinaryImageDetails> vzrbinaryimage::scanLoader(unsigned long long* adds, unsigned long long* subs) {
    {
        BinaryImageState& s = imageState();
        std::lock_guard lock(s.mutex);
        if (s.fakeLoader)
            return s.fakeLoader();
    }
    struct Scan {
        std::vector<VZRBinaryImageDetails> images;
        unsigned long long adds = 0;
        unsigned long long subs = 0;
    } scan;
    ::dl_iterate_phdr(
        [](dl_phdr_info* info, size_t size, void* data) -> int {
            auto* scan = static_cast<Scan*>(data);
            if (size >= offsetof(dl_phdr_info, dlpi_subs) + sizeof info->dlpi_subs) {
                scan->adds = info->dlpi_adds;
                scan->subs = info->dlpi_subs;
            }
            VZRBinaryImageDetails details;
            if (VZRBinaryImageDetailsFromELF(info, &details))
                scan->images.push_back(std::move(details));
            return 0;
        },
        &scan);
    if (adds)
        *adds = scan.adds;
    if (subs)
        *subs = scan.subs;
    return std::move(scan.images);
}

uint64_t vzrbinaryimage::restartRescans() {
    BinaryImageState& s = imageState();
    std::lock_guard lock(s.mutex);
    s.known.clear();
    const uint64_t generation = ++s.generation;
    if (!s.listening) {
        s.listening = true;
        plat::loader::addListener([] { VZRBinaryImageRescan(); });
    }
    return generation;
}

// Libraries that the C library loads by itself (name services, character sets) pass no wrapper: the
// loader's counters of loads and unloads tell that a rescan is due.
void vzrbinaryimage::schedulePeriodicCheck(uint64_t generation) {
    VZRDispatchAfter(
        VZRContextBinaryImagesQueue(),
        [generation] {
            BinaryImageState& s = imageState();
            {
                std::lock_guard lock(s.mutex);
                if (generation != s.generation)
                    return;
            }
            unsigned long long counters[2] = {0, 0};
            ::dl_iterate_phdr(
                [](dl_phdr_info* info, size_t, void* data) -> int {
                    auto* out = static_cast<unsigned long long*>(data);
                    out[0] = info->dlpi_adds;
                    out[1] = info->dlpi_subs;
                    return 1; // the counters come with every object; one is enough
                },
                counters);
            bool changed = false;
            {
                std::lock_guard lock(s.mutex);
                changed = counters[0] != s.adds || counters[1] != s.subs;
            }
            if (changed)
                VZRBinaryImageRescan();
            schedulePeriodicCheck(generation);
        },
        kBinaryImageRescanInterval);
}

void vzrbinaryimage::rescanNow() {
    unsigned long long adds = 0;
    unsigned long long subs = 0;
    const std::vector<VZRBinaryImageDetails> images = scanLoader(&adds, &subs);
    {
        BinaryImageState& s = imageState();
        std::lock_guard lock(s.mutex);
        s.adds = adds;
        s.subs = subs;
    }
    reconcile(images);
}

void VZRBinaryImageRescan() {
    plat::DispatchQueuePtr queue = VZRContextBinaryImagesQueue();
    if (queue)
        queue->async([] { rescanNow(); });
}

void VZRBinaryImageSetLoaderForTesting(VZRBinaryImageLoaderScan scan) {
    BinaryImageState& s = imageState();
    std::lock_guard lock(s.mutex);
    s.fakeLoader = std::move(scan);
}
