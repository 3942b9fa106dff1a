/*
 * Turns addresses recorded by a crashed process into symbol names in this process.
 * loadBinaryImagesFromFile must run first: it fills binaryImages, and until then every frame
 * fails. For each address, updateStackFrame finds the recorded image that holds it, finds the same
 * image here by UUID (cached in imagesByUUID_), and moves the address to this process's load
 * address. lookUp then asks the dynamic loader for a name, and otherwise uses the image file's ELF
 * function symbols, read once per path into symbolsByPath_. Neither cache is ever emptied.
 */
#include "crash/VZRSymbolResolver.hpp"

#include "crash/capture/VZRFile.hpp"

#include "platform/foundation/Console.hpp"
#include "platform/foundation/String.hpp"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace {

// An address or a size of an image entry: a damaged record may hold a negative number or no number there.
std::optional<uint64_t> resolverNumberField(const plat::Dictionary& entry, const char* key) {
    // Later code dereferences this result without checking, which relies on
    // loadBinaryImagesFromFile keeping only entries where both "base" and "size" resolve.
    return VZRFileUnsignedValue(entry.find(key));
}

// Function symbols of the ELF file at `path` from ".symtab" and ".dynsym", sorted by value; an unreadable or
// foreign file gives none. The file is mapped read-only only while it is read.
std::vector<VZRSymbolResolver::FileSymbol> resolverReadFileSymbols(const std::string& path) {
    std::vector<VZRSymbolResolver::FileSymbol> symbols;
    // The descriptor is closed right after mmap, because a mapping stays valid without it;
    // O_CLOEXEC keeps it from leaking into a child across exec meanwhile.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return symbols;
    struct stat st {};
    // A file shorter than an ELF header could not hold the header that is read next, so the read
    // would go past the mapping.
    if (::fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(sizeof(ElfW(Ehdr)))) {
        ::close(fd);
        return symbols;
    }
    const size_t length = static_cast<size_t>(st.st_size);
    // The whole file is mapped read-only and private, so section and symbol offsets can be used
    // directly as byte offsets into the mapping.
    void* mapped = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (mapped == MAP_FAILED)
        return symbols;
    const auto* bytes = static_cast<const uint8_t*>(mapped);
    // Tests offset + size <= length without computing the sum, which could wrap. Example: length
    // 100, offset 90, size 20 gives 20 > 10, so the range is rejected.
    const auto inFile = [length](uint64_t offset, uint64_t size) {
        return offset <= length && size <= length - offset;
    };
    const auto* header = reinterpret_cast<const ElfW(Ehdr)*>(bytes);
    // The ElfW types follow this process's pointer width, so only a file of the same ELF class
    // with the matching section header size can be indexed. The header count is multiplied in 64
    // bits so the table size cannot overflow.
    const bool isElf = std::memcmp(header->e_ident, ELFMAG, SELFMAG) == 0 && header->e_ident[EI_CLASS] == (sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32) &&
                       header->e_shentsize == sizeof(ElfW(Shdr)) &&
                       inFile(header->e_shoff, uint64_t{header->e_shnum} * sizeof(ElfW(Shdr)));
    if (isElf) {
        const auto* sections = reinterpret_cast<const ElfW(Shdr)*>(bytes + header->e_shoff);
        for (size_t i = 0; i < header->e_shnum; ++i) {
            const ElfW(Shdr)& table = sections[i];
            // sh_link names the table's string section; it is bounds-checked before sections is
            // indexed with it.
            if ((table.sh_type != SHT_SYMTAB && table.sh_type != SHT_DYNSYM) || table.sh_link >= header->e_shnum ||
                !inFile(table.sh_offset, table.sh_size))
                continue;
            const ElfW(Shdr)& strings = sections[table.sh_link];
            if (!inFile(strings.sh_offset, strings.sh_size))
                continue;
            const auto* names = reinterpret_cast<const char*>(bytes + strings.sh_offset);
            const auto* entries = reinterpret_cast<const ElfW(Sym)*>(bytes + table.sh_offset);
            // Integer division ignores any partial entry at the end of the section.
            const size_t count = table.sh_size / sizeof(ElfW(Sym));
            for (size_t k = 0; k < count; ++k) {
                const ElfW(Sym)& sym = entries[k];
                // Keeps only defined function symbols with a nonzero value whose name offset lies
                // inside the string section.
                if (ELF64_ST_TYPE(sym.st_info) != STT_FUNC || sym.st_shndx == SHN_UNDEF || sym.st_value == 0 ||
                    sym.st_name >= strings.sh_size)
                    continue;
                const char* name = names + sym.st_name;
                // The length is capped by the bytes left in the string section. Example: a 10-byte
                // section and st_name 7 give a cap of 3. A result equal to the cap means there is
                // no terminator, so the name is skipped, as is an empty one.
                const size_t nameLength = ::strnlen(name, strings.sh_size - sym.st_name);
                if (nameLength == 0 || nameLength == strings.sh_size - sym.st_name)
                    continue;
                symbols.push_back({sym.st_value, sym.st_size, std::string(name, nameLength)});
            }
        }
    }
    ::munmap(mapped, length);
    // lookUp's upper_bound needs ascending values. Ties are ordered by name so aliases come out in
    // a fixed order; duplicates are kept.
    std::sort(symbols.begin(), symbols.end(),
              [](const auto& a, const auto& b) { return a.value < b.value || (a.value == b.value && a.name < b.name); });
    return symbols;
}

} // namespace

bool VZRSymbolResolver::loadBinaryImagesFromFile(const std::string& path) {
    if (path.empty())
        return false;
    const auto lines = VZRFileReadSections(path.c_str(), false);
    if (!lines || lines->empty()) {
        plat::NSLogText("[Vuzidorazav:Crash:SymbolResolver] failed to read binary image file " + path);
        return false;
    }
    // The old images are cleared only after a successful read, so a failed reload keeps the
    // previous list.
    binaryImages.clear();
    for (const plat::Value& line : *lines) {
        const plat::Value* load = line.find("load");
        if (!load || !load->isDictionary())
            continue;
        const plat::Dictionary& entry = load->asDictionary();
        // Entries missing either number are dropped. This is what lets loadedBinaryImageForPC and
        // updateStackFrame dereference the two fields.
        if (resolverNumberField(entry, "base") && resolverNumberField(entry, "size"))
            binaryImages.push_back(entry);
    }
    // A stable sort keeps file order among equal bases, so the first-match scan in
    // loadedBinaryImageForPC prefers the earliest recorded entry.
    std::stable_sort(binaryImages.begin(), binaryImages.end(), [](const plat::Dictionary& a, const plat::Dictionary& b) {
        return *resolverNumberField(a, "base") < *resolverNumberField(b, "base");
    });
    return true;
}

std::optional<plat::Dictionary> VZRSymbolResolver::loadedBinaryImageForPC(uint64_t pc) const {
    for (const plat::Dictionary& entry : binaryImages) {
        const uint64_t base = *resolverNumberField(entry, "base");
        const uint64_t size = *resolverNumberField(entry, "size");
        // Written as a difference so base + size cannot wrap. Example: base 0x1000 and size 0x200
        // match pc 0x11ff but not 0x1200.
        if (base <= pc && pc - base < size)
            return entry;
    }
    return std::nullopt;
}

bool VZRSymbolResolver::fillInImageDetails(VZRBinaryImageDetails* details, const std::optional<std::string>& uuid) const {
    // Returns false with no lookup when details is null or there is no UUID.
    if (!details || !uuid)
        return false;
    return VZRBinaryImageFindImageForUUID(uuid->c_str(), details);
}

const std::vector<VZRSymbolResolver::FileSymbol>& VZRSymbolResolver::fileSymbols(const std::string& path) {
    // Empty results are cached too, so an unreadable file is opened only once. The returned
    // reference stays valid because std::map nodes do not move on insertion.
    auto found = symbolsByPath_.find(path);
    if (found == symbolsByPath_.end())
        found = symbolsByPath_.emplace(path, resolverReadFileSymbols(path)).first;
    return found->second;
}

bool VZRSymbolResolver::lookUp(uintptr_t address, const VZRBinaryImageDetails& image, Lookup* result) {
    Dl_info info{};
    // Zero means the address lies in no loaded object; result is left untouched and the call
    // fails.
    if (::dladdr(reinterpret_cast<void*>(address), &info) == 0)
        return false;
    if (info.dli_sname && info.dli_saddr) {
        result->name = info.dli_sname;
        result->start = reinterpret_cast<uintptr_t>(info.dli_saddr);
        return true;
    }
    // Not exported: a function of the image file's own tables whose extent holds the address. The nearest
    // symbol below is no answer (the loader refused it because the address lies past its end, in a function
    // the tables do not name), nor is one without a size: such a frame stays unnamed.
    result->name.reset();
    result->start = 0;
    // The loader's file name is preferred; the image's recorded path is used only when the loader
    // gives none.
    const std::string path = info.dli_fname && info.dli_fname[0] ? info.dli_fname : image.path;
    const std::vector<FileSymbol>& symbols = fileSymbols(path);
    // File symbol values are not slid, so the slide is removed. Example: address 0x7f0000001234
    // with slide 0x7f0000000000 gives 0x1234.
    const uint64_t value = address - static_cast<uintptr_t>(image.slide);
    auto above = std::upper_bound(symbols.begin(), symbols.end(), value,
                                  [](uint64_t v, const FileSymbol& s) { return v < s.value; });
    // Walks down from the first symbol above the value. An earlier, larger symbol may still
    // enclose the value, so the walk stops only at a sized symbol whose extent holds it, or at the
    // start of the table.
    for (auto it = above; it != symbols.begin();) {
        --it;
        if (it->size != 0 && value - it->value < it->size) {
            result->name = it->name;
            result->start = static_cast<uintptr_t>(it->value) + static_cast<uintptr_t>(image.slide);
            break;
        }
    }
    // True even when no name is found: the address is inside a loaded object, and the caller can
    // still set the library.
    return true;
}

bool VZRSymbolResolver::updateStackFrame(VZRStackFrame& frame, bool exactAddress) {
    if (frame.address == 0)
        return false;
    const auto entry = loadedBinaryImageForPC(frame.address);
    if (!entry)
        return false;
    const plat::Value* uuidValue = entry->find("uuid");
    if (!uuidValue || !uuidValue->isString())
        return false;
    const std::string& uuid = uuidValue->asString();
    // Only successful lookups are cached, so a UUID that is not found is searched again for each
    // frame.
    auto known = imagesByUUID_.find(uuid);
    if (known == imagesByUUID_.end()) {
        VZRBinaryImageDetails details;
        if (!fillInImageDetails(&details, uuid))
            return false;
        known = imagesByUUID_.emplace(uuid, std::move(details)).first;
    }
    const VZRBinaryImageDetails& image = known->second;
    const uint64_t base = *resolverNumberField(*entry, "base");
    // The offset inside the recorded image plus this process's load address. Example: frame
    // 0x50001234, base 0x50000000 and loadAddress 0x70000000 give 0x70001234.
    uintptr_t address = static_cast<uintptr_t>(frame.address - base + image.loadAddress);

    Lookup symbol;
    if (!lookUp(address, image, &symbol))
        return false;
    // A return address just past a function's end follows a call that never returns, the function's last
    // instruction: the frame is that call's. The next function may start right there, or alignment padding
    // that no symbol holds; either way the call's last byte names the function.
    Lookup call;
    // Retries one byte lower only for a return address that is unnamed or sits exactly at a symbol
    // start. Requiring address > loadAddress keeps address - 1 inside the image. If the retry
    // fails, the first result stands.
    if (!exactAddress && (!symbol.name || (symbol.start != 0 && address == symbol.start)) &&
        address > image.loadAddress && lookUp(address - 1, image, &call)) {
        symbol = call;
        address -= 2;
    }
    if (symbol.name) {
        frame.symbol = symbol.name;
        frame.rawSymbol = symbol.name;
    }
    // An address exactly at the symbol start, or with no start, leaves frame.offset as
    // stackFrameWithAddress set it.
    if (symbol.start != 0 && address > symbol.start)
        frame.offset = address - symbol.start;
    const plat::Value* path = entry->find("path");
    if (path && path->isString())
        frame.library = plat::String::lastPathComponent(path->asString());
    return true;
}

std::shared_ptr<VZRStackFrame> VZRSymbolResolver::frameForAddress(uint64_t address, bool exactAddress) {
    // Returns null instead of a partly filled frame whenever any step of updateStackFrame fails.
    auto frame = std::make_shared<VZRStackFrame>(VZRStackFrame::stackFrameWithAddress(address));
    if (!updateStackFrame(*frame, exactAddress))
        return nullptr;
    return frame;
}
