/*
 * Tests plat::gnuNoteDescriptor and plat::elfIdentity against hand-built ELF bytes. note() lays
 * out one note, and joined and withoutLast combine or truncate buffers to make valid, truncated
 * and malformed note areas. The table test checks which descriptor, if any, is found for a type
 * and minimum size, and that the result points into the input. The second test wraps notes in a
 * minimal 64-bit image and checks that the build-id becomes the slice's uuid.
 */
#include "platform/foundation/ProcessImage.hpp"

#include <elf.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// One ELF note: header, owner name with its zero, descriptor; each padded to 4 bytes unless `padDescriptor`
// is false. `nameSize` overrides the header's name size (0: the real one).
Bytes note(const std::string& owner, std::uint32_t type, const Bytes& descriptor, bool padDescriptor = true,
           std::uint32_t nameSize = 0) {
    // Header words are name size, descriptor size and type, in host byte order. The name size
    // counts the owner's terminating zero, so "GNU" gives 4.
    const std::uint32_t words[3] = {nameSize != 0 ? nameSize : static_cast<std::uint32_t>(owner.size() + 1),
                                    static_cast<std::uint32_t>(descriptor.size()), type};
    Bytes out(sizeof words);
    std::memcpy(out.data(), words, sizeof words);
    out.insert(out.end(), owner.begin(), owner.end());
    out.push_back(0);
    // Pads the name to a 4-byte boundary: a 12-byte header plus "GNU\0" gives 16 and needs no
    // padding, while "Go\0" gives 15 and gets one zero byte.
    while (out.size() % 4)
        out.push_back(0);
    out.insert(out.end(), descriptor.begin(), descriptor.end());
    // With padDescriptor false, a 5-byte GNU descriptor leaves the note at 21 bytes instead of 24,
    // so the note area ends without trailing padding.
    while (padDescriptor && out.size() % 4)
        out.push_back(0);
    return out;
}

Bytes joined(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

// count must not exceed bytes.size(), since the subtraction is unsigned.
Bytes withoutLast(Bytes bytes, std::size_t count) {
    bytes.resize(bytes.size() - count);
    return bytes;
}

// A 20-byte descriptor, of which elfIdentity keeps only the first 16 bytes as the uuid.
const Bytes kBuildId = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
const Bytes kAbiTag = {0, 0, 0, 0, 3, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0};

} // namespace

TEST(ProcessImageTest, GnuNoteDescriptorWalksNotesInPlace) {
    struct Case {
        const char* what;
        Bytes notes;
        std::uint32_t type;
        std::size_t minimumSize;
        std::optional<Bytes> expected;
    };
    // The walk skips a 4-byte ABI-tag note when minimumSize is 16. Cutting 4 bytes leaves a
    // descriptor size larger than what remains. An oversized name size makes the first note
    // overrun the buffer, which ends the walk before the valid build-id note behind it.
    const Case cases[] = {
        {"the only note", note("GNU", NT_GNU_BUILD_ID, kBuildId), NT_GNU_BUILD_ID, 0, kBuildId},
        {"after another owner's note of the same type",
         joined({note("Go", NT_GNU_BUILD_ID, {9, 9, 9, 9}), note("GNU", NT_GNU_BUILD_ID, kBuildId)}),
         NT_GNU_BUILD_ID, 0, kBuildId},
        {"after a GNU note of another type",
         joined({note("GNU", NT_GNU_ABI_TAG, kAbiTag), note("GNU", NT_GNU_BUILD_ID, kBuildId)}),
         NT_GNU_BUILD_ID, 0, kBuildId},
        {"the first of two",
         joined({note("GNU", NT_GNU_BUILD_ID, kBuildId), note("GNU", NT_GNU_BUILD_ID, {7})}), NT_GNU_BUILD_ID,
         0, kBuildId},
        {"a last descriptor whose padding is cut off", note("GNU", NT_GNU_BUILD_ID, {1, 2, 3, 4, 5}, false),
         NT_GNU_BUILD_ID, 0, Bytes{1, 2, 3, 4, 5}},
        {"an empty descriptor is still a note", note("GNU", NT_GNU_BUILD_ID, {}), NT_GNU_BUILD_ID, 0,
         Bytes{}},
        {"a shorter note of the type is passed over",
         joined({note("GNU", NT_GNU_ABI_TAG, {1, 2, 3, 4}), note("GNU", NT_GNU_ABI_TAG, kAbiTag)}),
         NT_GNU_ABI_TAG, 16, kAbiTag},
        {"none of the type", note("GNU", NT_GNU_ABI_TAG, kAbiTag), NT_GNU_BUILD_ID, 0, std::nullopt},
        {"a descriptor running past the notes", withoutLast(note("GNU", NT_GNU_BUILD_ID, kBuildId), 4),
         NT_GNU_BUILD_ID, 0, std::nullopt},
        {"a note that does not fit stops the walk",
         joined({note("GNU", NT_GNU_ABI_TAG, kAbiTag, true, 0xFFFFFFF0u),
                 note("GNU", NT_GNU_BUILD_ID, kBuildId)}),
         NT_GNU_BUILD_ID, 0, std::nullopt},
        {"less than a note header", Bytes{4, 0, 0, 0, 20}, NT_GNU_BUILD_ID, 0, std::nullopt},
        {"no notes at all", Bytes{}, NT_GNU_BUILD_ID, 0, std::nullopt},
    };
    for (const Case& c : cases) {
        const auto found = plat::gnuNoteDescriptor(c.notes, c.type, c.minimumSize);
        // ASSERT stops this test when presence differs, so an empty optional is never dereferenced
        // below.
        ASSERT_EQ(found.has_value(), c.expected.has_value()) << c.what;
        if (!found)
            continue;
        EXPECT_EQ(Bytes(found->begin(), found->end()), *c.expected) << c.what;
        // The descriptor is a view into the notes, not a copy.
        EXPECT_GE(found->data(), c.notes.data()) << c.what;
        EXPECT_LE(found->data() + found->size(), c.notes.data() + c.notes.size()) << c.what;
    }
}

TEST(ProcessImageTest, ElfIdentityTakesTheBuildIdFromTheNoteSegment) {
    // A minimal 64-bit image: header, one PT_NOTE program header, then an ABI tag and a 20-byte build-id.
    const Bytes notes =
        joined({note("GNU", NT_GNU_ABI_TAG, kAbiTag), note("GNU", NT_GNU_BUILD_ID, kBuildId)});
    Elf64_Ehdr header{};
    std::memcpy(header.e_ident, ELFMAG, SELFMAG);
    header.e_ident[EI_CLASS] = ELFCLASS64;
    header.e_ident[EI_DATA] = ELFDATA2LSB;
    // An AArch64 machine is expected to be reported as "arm64".
    header.e_machine = EM_AARCH64;
    // The program header follows the ELF header directly, and the notes follow that single program
    // header; every other field stays zero.
    header.e_phoff = sizeof header;
    header.e_phentsize = sizeof(Elf64_Phdr);
    header.e_phnum = 1;
    Elf64_Phdr segment{};
    segment.p_type = PT_NOTE;
    segment.p_offset = sizeof header + sizeof segment;
    segment.p_filesz = notes.size();
    Bytes image(sizeof header + sizeof segment);
    std::memcpy(image.data(), &header, sizeof header);
    std::memcpy(image.data() + sizeof header, &segment, sizeof segment);
    image.insert(image.end(), notes.begin(), notes.end());

    const auto identity = plat::elfIdentity(image);
    ASSERT_TRUE(identity);
    ASSERT_EQ(identity->slices.size(), 1u);
    EXPECT_EQ(identity->slices[0].architecture, "arm64");
    ASSERT_TRUE(identity->slices[0].uuid);
    // The uuid is the first 16 of the 20 build-id bytes.
    EXPECT_EQ(Bytes(identity->slices[0].uuid->begin(), identity->slices[0].uuid->end()),
              Bytes(kBuildId.begin(), kBuildId.begin() + 16));

    // Without its last 4 bytes the build-id no longer fits the segment: no uuid.
    Elf64_Phdr cut = segment;
    // Shrinking p_filesz by 4 makes the segment end before the build-id descriptor does. The image
    // still parses and keeps its slice, just without a uuid.
    cut.p_filesz -= 4;
    std::memcpy(image.data() + sizeof header, &cut, sizeof cut);
    const auto shorter = plat::elfIdentity(image);
    ASSERT_TRUE(shorter);
    EXPECT_FALSE(shorter->slices[0].uuid);
}
