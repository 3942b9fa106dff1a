#pragma once
// What the files of the message layer share and nothing outside it uses: typed views of a slot, the layout
// of a generated structure, the per-thread store of element bindings, and the engine's struct filling.

#include "core/NANOMessage.hpp"

#include "platform/foundation/Console.hpp"
#include "platform/foundation/Format.hpp"

#include <pb_common.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <variant>
#include <vector>

namespace nano_internal {

// The codec's own diagnostics (accessor lines go through NSLog) go to standard error: a program's standard output is its own (the console
// prints the shell's output there).
template <class... Args> void nanoPrint(std::string_view fmt, const Args&... args) {
    plat::printStandardError(plat::format(fmt, args...));
}

inline NANOCell* nanoCellOf(NANOSlot& slot) {
    return std::get_if<NANOCell>(&slot);
}

inline const NANOCell* nanoCellOf(const NANOSlot& slot) {
    return std::get_if<NANOCell>(&slot);
}

inline NANOStringRecord* nanoStringOf(NANOSlot& slot) {
    return std::get_if<NANOStringRecord>(&slot);
}

inline const NANOStringRecord* nanoStringOf(const NANOSlot& slot) {
    return std::get_if<NANOStringRecord>(&slot);
}

inline NANOArrayRecord* nanoArrayOf(const NANOSlot& slot) {
    auto* array = std::get_if<std::unique_ptr<NANOArrayRecord>>(&slot);
    return array ? array->get() : nullptr;
}

inline MessageInfo* nanoRecordOf(const NANOSlot& slot) {
    auto* record = std::get_if<std::unique_ptr<MessageInfo>>(&slot);
    return record ? record->get() : nullptr;
}

inline bool nanoIsPresent(const NANOSlot& slot) {
    return !std::holds_alternative<std::monostate>(slot);
}

inline bool nanoValidField(const MessageInfo* record, int32_t fieldID) {
    return record && record->descriptor && fieldID >= 0 &&
           static_cast<uint32_t>(fieldID) < record->descriptor->slotCount;
}

inline uint32_t nanoTypeBit(uint32_t flags) {
    return flags & ~(kNANOFlagSingular | kNANOFlagRepeated);
}

inline NANOCell& nanoCellFor(NANOSlot& slot) {
    if (!nanoCellOf(slot)) {
        slot = NANOCell{};
    }
    return *nanoCellOf(slot);
}

inline NANOStringRecord& nanoStringFor(NANOSlot& slot) {
    if (!nanoStringOf(slot)) {
        slot = NANOStringRecord{};
    }
    return *nanoStringOf(slot);
}

// One field of a generated structure, as nanopb's field iterator describes it, at a given structure.
struct NanoFieldAt {
    pb_size_t tag;
    pb_type_t type;
    void* pData;
    void* pSize;
    pb_size_t data_size;
};

// Where a field lies in its generated structure; the same for every instance of the message.
struct NanoFieldLayout {
    pb_size_t tag;
    pb_type_t type;
    std::ptrdiff_t dataOffset;
    std::ptrdiff_t sizeOffset; // -1: no presence or count member
    pb_size_t dataSize;

    NanoFieldAt at(void* message) const {
        auto* base = static_cast<char*>(message);
        return {tag, type, base + dataOffset, sizeOffset < 0 ? nullptr : base + sizeOffset, dataSize};
    }
};

// Slot of each wire tag (-1 for none) and the structure's field layout, built once per message: every encode
// and decode visits every field, and walking nanopb's descriptor each time cost more than the decoding.
class NanoSlotTable {
public:
    explicit NanoSlotTable(const NANOMessageDescriptor& descriptor);
    int operator()(uint32_t tag) const { return tag < slots_.size() ? slots_[tag] : -1; }
    const std::vector<NanoFieldLayout>& layout() const { return layout_; }

    static const NanoSlotTable& of(const NANOMessageDescriptor& descriptor);

private:
    void buildLayout(const NANOMessageDescriptor& descriptor);

    std::vector<int> slots_;
    std::vector<NanoFieldLayout> layout_;
};

// The generated structure of a message, zeroed, in storage aligned for any of its members.
class NanoStruct {
public:
    // Generated structures hold nothing aligned beyond 8 bytes. Every byte is cleared explicitly: a
    // value-initialised array of a type with padding need not clear the padding, and nanopb reads whole
    // callback members.
    explicit NanoStruct(std::size_t size) : words_(size / sizeof(uint64_t) + 1), storage_(std::make_unique<uint64_t[]>(words_)) {
        std::memset(storage_.get(), 0, words_ * sizeof(uint64_t));
    }
    void* get() const { return storage_.get(); }

private:
    std::size_t words_;
    std::unique_ptr<uint64_t[]> storage_;
};

// What a callback of a repeated submessage field needs: the array and the element message.
struct NanoElementBinding {
    NANOArrayRecord* array = nullptr;
    const NANOMessageDescriptor* message = nullptr;
};

// Bindings the element callbacks point to live as long as the records they name: one per repeated
// submessage field, kept beside the record's array record, in the store of the thread's outermost encode or
// decode (a callback takes one pointer, and the binding must outlive the setting up of the structure).
struct NanoBindingStore {
    std::vector<std::unique_ptr<NanoElementBinding>> bindings;
    NanoElementBinding* add(NANOArrayRecord* array, const NANOMessageDescriptor* message) {
        bindings.push_back(std::make_unique<NanoElementBinding>(NanoElementBinding{array, message}));
        return bindings.back().get();
    }
};

// The store of the encode or decode in progress on this thread; null outside one.
NanoBindingStore* nanoThreadBindings();

// Opens the thread's store for an encode or decode; a nested one (a repeated submessage decoded inside its
// parent's decode) keeps adding to the outer store.
class NanoBindingScope {
public:
    NanoBindingScope();
    ~NanoBindingScope();
    NanoBindingScope(const NanoBindingScope&) = delete;
    NanoBindingScope& operator=(const NanoBindingScope&) = delete;

private:
    NanoBindingStore* previous_;
    NanoBindingStore store_;
};

// Fills the generated structure from the record, its callbacks pointed at the record's slots.
bool nanoFillStruct(const MessageInfo& record, void* target);

// The callbacks of repeated submessage fields; their argument is a NanoElementBinding.
bool nanoEncodeElementsCallback(pb_ostream_t* stream, const pb_field_t* field, void* const* arg);
bool nanoDecodeElementsCallback(pb_istream_t* stream, const pb_field_t* field, void** arg);

} // namespace nano_internal
