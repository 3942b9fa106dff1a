// The layout of each message's generated structure and the slot of each wire tag, built once per message.

#include "core/NANOMessageInternal.hpp"

#include <algorithm>
#include <map>
#include <mutex>

namespace nano_internal {

// The layout is built first, then each field's tag indexes its slot: tags 1, 5 and 3 give six
// entries, with slots 0, 2 and 1 at 1, 3 and 5 and -1 elsewhere. A repeated tag keeps the later
// slot.
NanoSlotTable::NanoSlotTable(const NANOMessageDescriptor& descriptor) {
    buildLayout(descriptor);
    uint32_t maxTag = 0;
    for (uint32_t i = 0; i < descriptor.slotCount; ++i) {
        maxTag = std::max(maxTag, descriptor.fields[i].tag);
    }
    slots_.assign(maxTag + 1, -1);
    for (uint32_t i = 0; i < descriptor.slotCount; ++i) {
        slots_[descriptor.fields[i].tag] = static_cast<int>(i);
    }
}

// There is one table per descriptor address, built on first request under the lock. Nothing is
// erased and each table sits behind its own pointer, so the returned reference stays valid.
const NanoSlotTable& NanoSlotTable::of(const NANOMessageDescriptor& descriptor) {
    static std::mutex mutex;
    static std::map<const NANOMessageDescriptor*, std::unique_ptr<NanoSlotTable>> tables;
    std::lock_guard lock(mutex);
    auto& table = tables[&descriptor];
    if (!table) {
        table = std::make_unique<NanoSlotTable>(descriptor);
    }
    return *table;
}

void NanoSlotTable::buildLayout(const NANOMessageDescriptor& descriptor) {
    if (!descriptor.nanopb) {
        return;
    }
    // Offsets are measured against a zeroed probe, so they hold for any instance. A missing nanopb
    // descriptor or a failed iterator start leaves the layout empty.
    NanoStruct probe(descriptor.structSize);
    auto* base = static_cast<char*>(probe.get());
    pb_field_iter_t it;
    if (!pb_field_iter_begin(&it, descriptor.nanopb, base)) {
        return;
    }
    do {
        layout_.push_back({it.tag, it.type, static_cast<char*>(it.pData) - base,
                           it.pSize ? static_cast<char*>(it.pSize) - base : -1, it.data_size});
    } while (pb_field_iter_next(&it));
}

} // namespace nano_internal
