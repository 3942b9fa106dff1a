/*
 * Answers questions about the running executable's image: its file path (from /proc/self/exe, or a
 * path a test set through sim::ProcessImage), the image holding an address, names for cpu type and
 * subtype pairs from a fixed table, and the build identity. executableIdentity maps the file at
 * executablePath, elfIdentity checks the ELF header and picks the 32- or 64-bit layout, identityOf
 * walks the program headers, and buildIdInNotes hands each PT_NOTE segment to gnuNoteDescriptor.
 * Every read of the image is checked against the span's bounds first.
 */
#include "platform/foundation/ProcessImage.hpp"

#include "platform/foundation/NeverDestroyed.hpp"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string_view>

namespace plat {

namespace {

// Shared by executablePath and setExecutablePath; the mutex guards path, and an empty path means
// the real executable is used.
struct PathOverride {
    std::mutex mutex;
    std::optional<std::string> path;
};

PathOverride& pathOverride() {
    static NeverDestroyed<PathOverride> p;
    return *p;
}

// ORed into the cpu type of the 64-bit rows below, so "x86_64" carries kX86 | kABI64 while "i386"
// carries plain kX86.
constexpr std::int32_t kABI64 = 0x01000000;
constexpr std::int32_t kX86 = 7;
constexpr std::int32_t kARM = 12;
constexpr std::int32_t kPowerPC = 18;

// The names the device's architecture information gives, by cpu type and subtype.
constexpr ArchitectureInfo kArchitectureTable[] = {
    {"i386", kX86, 3},
    {"i486", kX86, 4},
    {"i486SX", kX86, 0x84},
    {"pentium", kX86, 5},
    {"pentpro", kX86, 0x16},
    {"pentIIm3", kX86, 0x36},
    {"pentIIm5", kX86, 0x56},
    {"pentium4", kX86, 0x0A},
    {"x86_64", kX86 | kABI64, 3},
    {"x86_64h", kX86 | kABI64, 8},
    {"ppc", kPowerPC, 0},
    {"ppc601", kPowerPC, 1},
    {"ppc603", kPowerPC, 3},
    {"ppc604", kPowerPC, 5},
    {"ppc750", kPowerPC, 9},
    {"ppc7400", kPowerPC, 10},
    {"ppc7450", kPowerPC, 11},
    {"ppc970", kPowerPC, 100},
    {"ppc64", kPowerPC | kABI64, 0},
    {"ppc970-64", kPowerPC | kABI64, 100},
    {"arm", kARM, 0},
    {"armv4t", kARM, 5},
    {"armv6", kARM, 6},
    {"armv5", kARM, 7},
    {"xscale", kARM, 8},
    {"armv7", kARM, 9},
    {"armv7f", kARM, 10},
    {"armv7s", kARM, 11},
    {"armv7k", kARM, 12},
    {"armv8", kARM, 13},
    {"armv6m", kARM, 14},
    {"armv7m", kARM, 15},
    {"armv7em", kARM, 16},
    {"arm64", kARM | kABI64, 0},
    {"arm64v8", kARM | kABI64, 1},
    {"arm64e", kARM | kABI64, 2},
    {"arm64_32", kARM | 0x02000000, 1},
};

// Copies sizeof(T) bytes at offset into out, or returns false and leaves out untouched. The test
// is written as a subtraction so a huge offset cannot wrap around: with a 100-byte image, offset
// 96 and a 64-byte T fail because only 4 bytes remain.
template <class T> bool readAt(std::span<const std::uint8_t> image, std::uint64_t offset, T& out) {
    if (offset > image.size() || image.size() - offset < sizeof(T))
        return false;
    std::memcpy(&out, image.data() + offset, sizeof(T));
    return true;
}

const char* elfMachineName(std::uint16_t machine) {
    switch (machine) {
    case EM_X86_64:
        return "x86_64";
    case EM_386:
        return "i386";
    case EM_AARCH64:
        return "arm64";
    case EM_ARM:
        return "armv7";
    default:
        return "unknown";
    }
}

// The GNU build-id in the notes of one segment, cut to 16 bytes (zeros pad a shorter one).
std::optional<std::array<std::uint8_t, 16>> buildIdInNotes(std::span<const std::uint8_t> image,
                                                           std::uint64_t offset, std::uint64_t size) {
    // Same wrap-free form as readAt, so a segment whose offset plus size would overflow is
    // rejected rather than sliced.
    if (offset > image.size() || size > image.size() - offset)
        return std::nullopt;
    const auto descriptor = gnuNoteDescriptor(image.subspan(offset, size), NT_GNU_BUILD_ID);
    if (!descriptor)
        return std::nullopt;
    std::array<std::uint8_t, 16> uuid{};
    // A 20-byte build-id keeps its first 16 bytes; an 8-byte one fills 8 and the array's zero
    // initialisation pads the rest.
    std::memcpy(uuid.data(), descriptor->data(), std::min<std::size_t>(uuid.size(), descriptor->size()));
    return uuid;
}

template <class Ehdr, class Phdr>
std::optional<ExecutableIdentity> identityOf(std::span<const std::uint8_t> image) {
    Ehdr header;
    if (!readAt(image, 0, header))
        return std::nullopt;
    ExecutableSlice slice{elfMachineName(header.e_machine), std::nullopt};
    // An entry size other than this layout's means the program headers cannot be read as Phdr
    // records, so the slice keeps no UUID but the identity is still returned with its machine
    // name.
    if (header.e_phentsize == sizeof(Phdr)) {
        // Stops at the first PT_NOTE segment that yields a build-id; a note segment without one
        // leaves uuid empty and the walk goes on. A table entry past the end of the image ends the
        // walk.
        for (std::uint64_t i = 0; i < header.e_phnum && !slice.uuid; ++i) {
            Phdr segment;
            if (!readAt(image, header.e_phoff + i * sizeof(Phdr), segment))
                break;
            if (segment.p_type == PT_NOTE)
                slice.uuid = buildIdInNotes(image, segment.p_offset, segment.p_filesz);
        }
    }
    ExecutableIdentity identity;
    identity.slices.push_back(std::move(slice));
    return identity;
}

} // namespace

// The lock covers only the override check, so readlink runs without it.
std::string executablePath() {
    {
        std::lock_guard lock(pathOverride().mutex);
        if (pathOverride().path)
            return *pathOverride().path;
    }
    char buffer[4096];
    // readlink writes no terminating NUL, so the length it returns builds the string; on failure
    // the link's own path is returned instead.
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0)
        return "/proc/self/exe";
    return std::string(buffer, static_cast<size_t>(n));
}

const char* imagePathContaining(const void* address) {
    Dl_info info{};
    // A null address answers null without calling dladdr.
    if (!address || ::dladdr(address, &info) == 0)
        return nullptr;
    return info.dli_fname;
}

const void* mainExecutableHeader() {
    return nullptr;
}

std::span<const ArchitectureInfo> architectureTable() {
    return kArchitectureTable;
}

const char* architectureName(std::int32_t cputype, std::int32_t cpusubtype) {
    // Only the low 24 bits of the subtype take part: 0x80000003 with kX86 | kABI64 masks to 3 and
    // finds "x86_64". The cpu type is compared whole.
    const std::int32_t subtype = cpusubtype & 0x00FFFFFF;
    for (const ArchitectureInfo& row : kArchitectureTable) {
        if (row.cputype == cputype && row.cpusubtype == subtype)
            return row.name;
    }
    return nullptr;
}

// Chosen at compile time; each known row equals a row of the table, so architectureName on its
// type and subtype gives back the same name.
ArchitectureInfo localArchitecture() {
#if defined(__x86_64__)
    return {"x86_64", kX86 | kABI64, 3};
#elif defined(__i386__)
    return {"i386", kX86, 3};
#elif defined(__aarch64__)
    return {"arm64", kARM | kABI64, 0};
#elif defined(__arm__)
    return {"armv7", kARM, 9};
#else
    return {"unknown", 0, 0};
#endif
}

std::optional<std::span<const std::uint8_t>> gnuNoteDescriptor(std::span<const std::uint8_t> notes,
                                                               std::uint32_t type, std::size_t minimumSize) {
    // Names and descriptors are padded to 4-byte boundaries: a size of 4 stays 4, 5 becomes 8.
    const auto aligned = [](std::uint64_t n) { return (n + 3) & ~std::uint64_t{3}; };
    std::uint64_t at = 0;
    // at never exceeds notes.size() here, since each step below returns before moving past the
    // end, so the subtraction cannot wrap.
    while (notes.size() - at >= sizeof(Elf64_Nhdr)) {
        Elf64_Nhdr header; // three 32-bit words in both classes
        std::memcpy(&header, notes.data() + at, sizeof header);
        const std::uint64_t nameAt = at + sizeof header;
        const std::uint64_t descAt = nameAt + aligned(header.n_namesz);
        // A note whose name or descriptor runs past the end of the run ends the walk with none.
        if (descAt > notes.size() || header.n_descsz > notes.size() - descAt)
            return std::nullopt;
        // n_namesz of 4 and a 4-byte compare match "GNU" together with its terminating NUL.
        if (header.n_type == type && header.n_namesz == 4 && std::memcmp(notes.data() + nameAt, "GNU", 4) == 0 &&
            header.n_descsz >= minimumSize)
            return notes.subspan(descAt, header.n_descsz);
        // When the padding after a last descriptor is missing, at passes the end and the walk
        // ends, but only after that note was already checked.
        at = descAt + aligned(header.n_descsz);
        if (at > notes.size())
            return std::nullopt;
    }
    return std::nullopt;
}

std::optional<ExecutableIdentity> elfIdentity(std::span<const std::uint8_t> image) {
    // The magic and byte-order checks need EI_NIDENT bytes first; only little-endian images are
    // accepted.
    if (image.size() < EI_NIDENT || std::memcmp(image.data(), ELFMAG, SELFMAG) != 0 ||
        image[EI_DATA] != ELFDATA2LSB)
        return std::nullopt;
    if (image[EI_CLASS] == ELFCLASS64)
        return identityOf<Elf64_Ehdr, Elf64_Phdr>(image);
    if (image[EI_CLASS] == ELFCLASS32)
        return identityOf<Elf32_Ehdr, Elf32_Phdr>(image);
    return std::nullopt;
}

std::optional<ExecutableIdentity> executableIdentity() {
    const int fd = ::open(executablePath().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    struct stat st {};
    std::optional<ExecutableIdentity> identity;
    // An empty or non-regular file is skipped, since a zero-length mapping cannot be made.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
        void* map = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
        if (map != MAP_FAILED) {
            // The identity holds copies (a string and a 16-byte array), not views into the
            // mapping, so the mapping can be released right after.
            identity = elfIdentity({static_cast<const std::uint8_t*>(map), static_cast<size_t>(st.st_size)});
            ::munmap(map, static_cast<size_t>(st.st_size));
        }
    }
    ::close(fd);
    return identity;
}

// Takes the same mutex as executablePath, so a concurrent lookup sees either the old or the new
// path.
void sim::ProcessImage::setExecutablePath(std::optional<std::string> path) {
    std::lock_guard lock(pathOverride().mutex);
    pathOverride().path = std::move(path);
}

} // namespace plat
