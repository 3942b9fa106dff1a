// Details of a loaded ELF object, from the program headers the loader's iteration reports: its base and
// text size, its ".eh_frame_hdr" and the ".eh_frame" it names, the build-id (the uuid) and ABI tag notes.

#include "crash/capture/VZRBinaryImage.hpp"
#include "crash/capture/VZRBinaryImageInternal.hpp"

#include "crash/capture/VZRUtilities.hpp"

#include "platform/foundation/ProcessImage.hpp"

#include <elf.h>
#include <link.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

using namespace vzrbinaryimage;

namespace {

// The GNU notes the details take: the build-id (its first 16 bytes are the uuid) and the ABI tag (os, major,
// minor, subminor), each the first of its kind.
struct ElfNotes {
    std::optional<std::span<const uint8_t>> buildId;
    std::optional<std::span<const uint8_t>> abiTag;
};

void readNotes(const uint8_t* notes, size_t size, ElfNotes* out) {
    const std::span<const uint8_t> run(notes, size);
    if (!out->buildId)
        out->buildId = plat::gnuNoteDescriptor(run, NT_GNU_BUILD_ID);
    if (!out->abiTag)
        out->abiTag = plat::gnuNoteDescriptor(run, NT_GNU_ABI_TAG, 4 * sizeof(uint32_t));
}

// The ".eh_frame" address that an ".eh_frame_hdr" names (pc-relative or absolute pointer).
uintptr_t ehFrameFromHeader(uintptr_t header) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(header);
    if (bytes[0] != 1)
        return 0;
    const uint8_t encoding = bytes[1];
    const uint8_t* field = bytes + 4;
    if (encoding == 0x1B) {
        int32_t value = 0;
        std::memcpy(&value, field, sizeof value);
        return reinterpret_cast<uintptr_t>(field) + static_cast<intptr_t>(value);
    }
    if (encoding == 0x03) {
        uint32_t value = 0;
        std::memcpy(&value, field, sizeof value);
        return value;
    }
    if (encoding == 0x00 || encoding == 0x04) {
        uint64_t value = 0;
        std::memcpy(&value, field, sizeof value);
        return static_cast<uintptr_t>(value);
    }
    return 0;
}

const char* elfArchitecture(uint16_t machine) {
    switch (machine) {
    case EM_X86_64:
        return "x86_64";
    case EM_AARCH64:
        return "arm64";
    case EM_386:
        return "i386";
    default:
        return "unknown";
    }
}

} // namespace

// The entry count of a header laid out as linkers write it (version 1, pc-relative 4-byte pointer, 4-byte
// count, table of 4-byte data-relative pairs); 0 for any other layout.
uint32_t vzrbinaryimage::ehFrameHdrCountOf(uintptr_t header) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(header);
    if (bytes[0] != 1 || bytes[1] != 0x1B || bytes[2] != 0x03 || bytes[3] != 0x3B)
        return 0;
    uint32_t count = 0;
    std::memcpy(&count, bytes + 8, sizeof count);
    return count;
}

bool VZRBinaryImageDetailsFromELF(const dl_phdr_info* info, VZRBinaryImageDetails* details) {
    if (!info || !details || !info->dlpi_phdr || info->dlpi_phnum == 0)
        return false;
    *details = VZRBinaryImageDetails{};
    uintptr_t base = UINTPTR_MAX;
    uintptr_t textEnd = 0;
    ElfNotes notes;
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        const uintptr_t start = info->dlpi_addr + ph.p_vaddr;
        switch (ph.p_type) {
        case PT_LOAD:
            if (ph.p_offset == 0 && start < base)
                base = start;
            if ((ph.p_flags & PF_X) && start + ph.p_memsz > textEnd)
                textEnd = start + ph.p_memsz;
            break;
        case PT_GNU_EH_FRAME:
            details->ehFrameHdr = start;
            break;
        case PT_NOTE:
            readNotes(reinterpret_cast<const uint8_t*>(start), ph.p_memsz, &notes);
            break;
        default:
            break;
        }
    }
    if (base == UINTPTR_MAX)
        return false;
    details->loadAddress = base;
    details->slide = static_cast<intptr_t>(info->dlpi_addr);
    details->textSize = textEnd > base ? textEnd - base : 0;
    if (details->ehFrameHdr != 0) {
        details->ehFrame = ehFrameFromHeader(details->ehFrameHdr);
        details->ehFrameHdrCount = ehFrameHdrCountOf(details->ehFrameHdr);
    }
    uint8_t uuid[16] = {};
    if (notes.buildId)
        std::memcpy(uuid, notes.buildId->data(), notes.buildId->size() < 16 ? notes.buildId->size() : 16);
    VZRHexFromBuffer(uuid, sizeof uuid, details->uuid);
    if (notes.abiTag) {
        uint32_t tag[4] = {};
        std::memcpy(tag, notes.abiTag->data(), sizeof tag);
        details->minimumOSVersion = VZRMachOVersion{tag[1], tag[2], tag[3]};
    }
    const auto* header = reinterpret_cast<const ElfW(Ehdr)*>(base);
    details->architecture = std::memcmp(header->e_ident, ELFMAG, SELFMAG) == 0
                                ? elfArchitecture(header->e_machine)
                                : "unknown";
    details->path = info->dlpi_name && info->dlpi_name[0] ? info->dlpi_name : plat::executablePath();
    return true;
}
