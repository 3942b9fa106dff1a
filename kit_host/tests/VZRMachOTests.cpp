// The executable reader over built fixtures: thin, fat, byte-swapped, truncated and hostile images, the
// object layer and the debug-symbol package. Every walk runs under AddressSanitizer, so a read past the
// end of a fixture fails the test.

#include "kit_host/VZRMachO.hpp"
#include "kit_host/VZRMachOBinary.hpp"
#include "kit_host/tests/MachOBuilder.hpp"

#include "platform/foundation/FileManager.hpp"
#include "platform/foundation/PropertyList.hpp"
#include "platform/foundation/Random.hpp"
#include "testing/TempAppHome.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <memory>

namespace {

using namespace machotest;

struct VZRMachOTest : ::testing::Test {
    plat::test::TempAppHome home;

    // A failed write is recorded but the path is still returned, so the caller's own expectation
    // fails instead of this helper stopping the test.
    std::string write(const std::string& name, const Bytes& bytes) {
        const std::string path = home.root() + "/" + name;
        EXPECT_TRUE(plat::writeData(path, bytes));
        return path;
    }
};

// What one walk over in-memory bytes finds, with the bytes in an allocation of exactly their size.
struct Walk {
    std::vector<std::string> architectures;
    std::vector<std::vector<uint32_t>> commandTypes;
    std::vector<std::vector<std::string>> dylibs;
};

Walk walk(const Bytes& bytes) {
    // An exact-size copy leaves no spare capacity after the last byte, so any read past it hits
    // memory AddressSanitizer reports.
    auto exact = std::make_unique<uint8_t[]>(bytes.size());
    std::copy(bytes.begin(), bytes.end(), exact.get());
    Walk w;
    VZRMachOEnumerateSlices(exact.get(), bytes.size(), [&](VZRMachOSliceInfo* slice) {
        std::vector<uint32_t> types;
        // Every command's type is recorded even when no reader finds anything in it, so the
        // expected lists name exactly the commands the walk reached.
        VZRMachOSliceEnumerateLoadCommands(slice, [&](const VZRMachOLoadCommand& c) {
            types.push_back(c.type);
            // Every reader over every command: each must check its own bounds.
            (void)VZRMachOLoadCommandUUIDBytes(c);
            (void)VZRMachOLoadCommandIsEncrypted(c);
            (void)VZRMachOLoadCommandMinimumOSVersion(c);
            (void)VZRMachOLoadCommandSDKVersion(c);
            (void)VZRMachOLoadCommandDylibPath(c);
        });
        w.architectures.push_back(VZRMachOArchitectureName(slice));
        w.commandTypes.push_back(types);
        w.dylibs.push_back(VZRMachOSlice(*slice).linkedDylibs());
    });
    return w;
}

TEST_F(VZRMachOTest, UniversalExecutableGivesSlicesVersionsAndIdentity) {
    // The universal fixture has two slices, and they come back arm64 first, then armv7; the
    // enumerateUUIDs check at the end relies on that same order.
    auto binary = VZRMachOBinary::MachOBinaryWithPath(write("App", universalApp()));
    ASSERT_TRUE(binary);
    ASSERT_EQ(binary->slices().size(), 2u);

    const auto& arm64 = *binary->slices()[0];
    EXPECT_EQ(arm64.architectureName(), "arm64");
    EXPECT_EQ(arm64.uuid(), "00112233445566778899aabbccddeeff");
    EXPECT_EQ(arm64.linkedDylibs(), std::vector<std::string>{"/usr/lib/libSystem.B.dylib"});
    char text[32];
    const VZRMachOVersion minimum = arm64.minimumOSVersion();
    ASSERT_TRUE(VZRMachOVersionString(&minimum, text, sizeof text));
    EXPECT_STREQ(text, "10.3.1");
    const VZRMachOVersion sdk = arm64.linkedSDKVersion();
    ASSERT_TRUE(VZRMachOVersionString(&sdk, text, sizeof text));
    EXPECT_STREQ(text, "11.0.0");
    // A null version is refused with false.
    EXPECT_FALSE(VZRMachOVersionString(nullptr, text, sizeof text));
    EXPECT_TRUE(VZRMachOSliceIs64Bit(&arm64.slice()));

    const auto& armv7 = *binary->slices()[1];
    EXPECT_EQ(armv7.architectureName(), "armv7");
    EXPECT_EQ(armv7.uuid(), "ffeeddccbbaa99887766554433221100");
    EXPECT_FALSE(VZRMachOSliceIs64Bit(&armv7.slice()));
    // The armv7 slice has no version command, so its versions read as zeros rather than failing.
    EXPECT_EQ(armv7.minimumOSVersion().major, 0u) << "no version command: zeros";

    EXPECT_EQ(binary->instanceIdentifier(), "0b456a320d99802056f5a03415ac6ef994c058b9");
    // The slice is the very object held in slices(), compared by address; an architecture the file
    // lacks gives null.
    EXPECT_EQ(binary->sliceForArchitecture("armv7").get(), &armv7);
    EXPECT_EQ(binary->sliceForArchitecture("x86_64"), nullptr);
    std::vector<std::string> seen;
    binary->enumerateUUIDs([&](const std::string& uuid, const std::string& arch) { seen.push_back(arch + "=" + uuid); });
    EXPECT_EQ(seen, (std::vector<std::string>{"arm64=00112233445566778899aabbccddeeff",
                                              "armv7=ffeeddccbbaa99887766554433221100"}));
}

TEST_F(VZRMachOTest, FilesThatCannotBeMapped) {
    // 15 bytes is one short of what mapping accepts; 16 zero bytes do map, as shown further down.
    const std::string short15 = write("short", Bytes(15, 0));
    const std::string folder = home.root() + "/folder";
    ASSERT_TRUE(plat::FileManager::defaultManager().createDirectory(folder, true));
    // Each path fails for its own reason: too short, a directory, a missing file and an empty
    // path. For all four the record stays unmapped and the binary factory returns null.
    for (const std::string& path : {short15, folder, home.root() + "/missing", std::string()}) {
        VZRMachOFile file;
        EXPECT_FALSE(VZRMachOFileMap(&file, path.c_str())) << path;
        EXPECT_EQ(file.mappedFile, nullptr);
        EXPECT_EQ(VZRMachOBinary::MachOBinaryWithPath(path), nullptr) << path;
    }
    VZRMachOFile file;
    EXPECT_FALSE(VZRMachOFileMap(nullptr, short15.c_str()));
    EXPECT_FALSE(VZRMachOFileMap(&file, nullptr));
    VZRMachOFileUnmap(nullptr);

    // Sixteen zero bytes map and read as one slice nobody can name.
    auto zeros = VZRMachOBinary::MachOBinaryWithPath(write("zeros", Bytes(16, 0)));
    ASSERT_TRUE(zeros);
    ASSERT_EQ(zeros->slices().size(), 1u);
    // All-zero CPU fields give the "unknown" name, and nothing is found in the slice, so there is
    // no UUID and no library.
    EXPECT_EQ(zeros->slices()[0]->architectureName(), "unknown");
    EXPECT_FALSE(zeros->slices()[0]->uuid());
    EXPECT_TRUE(zeros->slices()[0]->linkedDylibs().empty());
}

// A file mapped on descriptor 0 (standard input closed) is closed again by the unmap like any other.
TEST_F(VZRMachOTest, UnmapClosesDescriptorZeroToo) {
    const std::string path = write("zeros", Bytes(16, 0));
    // Standard input is saved and restored before the expectations, so a failure cannot leave the
    // process without descriptor 0.
    const int savedInput = ::dup(0);
    ASSERT_GE(savedInput, 0);
    ::close(0);
    VZRMachOFile file;
    // With 0 closed, open hands out the lowest free descriptor, so the mapping lands on descriptor
    // 0.
    ASSERT_TRUE(VZRMachOFileMap(&file, path.c_str()));
    EXPECT_EQ(file.fd, 0);
    VZRMachOFileUnmap(&file);
    // F_GETFD fails on a closed descriptor, so this tells whether the unmap closed descriptor 0.
    const bool stillOpen = ::fcntl(0, F_GETFD) != -1;
    ::dup2(savedInput, 0);
    ::close(savedInput);
    EXPECT_FALSE(stillOpen);
    EXPECT_EQ(file.fd, -1);
}

TEST(VZRMachO, ArchitectureNames) {
    // Each case pairs a raw CPU type and subtype with the name the table must give. The two
    // subtypes with the high bit set must name the same as without it.
    struct Case {
        int32_t type, subtype;
        const char* name;
    } cases[] = {
        {kARM, 11, "armv7s"},
        {kARM, 12, "armv7k"},
        {kARM, 9, "armv7"},
        {kARM64, 2, "arm64e"},
        {kARM64, 0, "arm64"},
        // Not arm64e by the exact rule: the capability bits are masked off by the table look-up.
        {kARM64, static_cast<int32_t>(0x80000002), "arm64e"},
        {kARM64, 1, "arm64v8"},
        {kX86_64, 3, "x86_64"},
        {kX86_64, static_cast<int32_t>(0x80000003), "x86_64"},
        {7, 3, "i386"},
        {0, 0, "unknown"},
        {kARM64, 77, "unknown"},
    };
    for (const auto& c : cases) {
        VZRMachOSliceInfo slice;
        slice.cputype = c.type;
        slice.cpusubtype = c.subtype;
        EXPECT_STREQ(VZRMachOArchitectureName(&slice), c.name) << std::hex << c.type << "/" << c.subtype;
    }
    EXPECT_STREQ(VZRMachOArchitectureName(nullptr), "unknown");
}

TEST(VZRMachO, ByteSwappedImagesAreReadInTheirOwnOrder) {
    for (bool is64 : {false, true}) {
        // The same image is built byte-swapped with a 32-bit and with a 64-bit header. Every
        // field, including counts, sizes and versions, must be swapped on read.
        const Bytes image = Image(kARM64, 2, is64, /*swapped=*/true)
                                .uuid(kUUIDUp)
                                .versionMin(37, 0x000A0301, 0x000B0000)
                                .dylib("/usr/lib/libz.dylib")
                                .encryption(1)
                                .bytes();
        VZRMachOSliceInfo slice = VZRMachOSliceWithHeader(image.data(), image.size());
        const uint8_t* first = nullptr;
        uint32_t count = 0;
        // The header read gives the first command's address and the command count: four, one for
        // each builder call above.
        VZRMachOSliceReadHeader(&slice, &first, &count);
        EXPECT_EQ(slice.cputype, kARM64);
        EXPECT_EQ(count, 4u);
        // The 32-bit header is 28 bytes and the 64-bit one 32, and the first command starts right
        // after it.
        EXPECT_EQ(first, image.data() + (is64 ? 32 : 28));

        VZRMachOSlice object(slice);
        EXPECT_EQ(object.architectureName(), "arm64e");
        EXPECT_EQ(object.uuid(), "00112233445566778899aabbccddeeff");
        // Versions are encoded with the major in the upper 16 bits and the minor and patch in the
        // bytes below, so 0x000A0301 reads as 10.3.1 and 0x000B0000 as 11.
        EXPECT_EQ(object.minimumOSVersion().major, 10u);
        EXPECT_EQ(object.linkedSDKVersion().major, 11u);
        EXPECT_EQ(object.linkedDylibs(), std::vector<std::string>{"/usr/lib/libz.dylib"});
        bool encrypted = false;
        VZRMachOSliceEnumerateLoadCommands(&slice, [&](const VZRMachOLoadCommand& c) {
            encrypted = encrypted || VZRMachOLoadCommandIsEncrypted(c);
        });
        EXPECT_TRUE(encrypted);
    }
}

TEST(VZRMachO, HostileImagesStopTheWalkInsideTheData) {
    const Bytes good = Image(kARM64, 0).uuid(kUUIDUp).dylib("/a").bytes();
    Bytes truncated = good;
    truncated.resize(good.size() - 4); // the last command runs past the end

    Bytes zeroSize = Image(kARM64, 0).uuid(kUUIDUp).add(2, {}).bytes();
    // The 64-bit header is 32 bytes and the UUID command 24, so the second command starts at 56,
    // and its size field, after the 4-byte type, starts at 60.
    zeroSize[32 + 24 + 4] = 0; // second command's size 8 -> 0

    // The walk must still list this command, yet read no UUID from it.
    Bytes shortUUID = Image(kARM64, 0).add(27, Bytes(8, 0xAB)).bytes(); // 16 bytes: too short for a UUID

    Bytes pathOutside = Image(kARM64, 0).dylib("/lib").bytes();
    // The library command starts right after the 32-byte header, and its path offset field follows
    // its 8 bytes of type and size.
    pathOutside[32 + 8] = 0xF0; // path offset beyond the command
    // The 8 type and size bytes plus this 12-byte payload make a 20-byte command. Its path offset
    // of 16 points at the last four bytes, 'a' to 'd', with no terminating zero inside.
    Bytes pathUnterminated = Image(kARM64, 0).add(12, {16, 0, 0, 0, 0, 0, 0, 0, 'a', 'b', 'c', 'd'}).bytes();

    Bytes fatTableCut = universalApp();
    // The fat header is 8 bytes and each table entry 20, so 20 bytes cannot hold even the first
    // entry, and no slice is expected.
    fatTableCut.resize(20); // the second entry of the table is cut off, the first slice too
    Bytes fatOutside = universalApp();
    // 8 + 20 + 8 lands on the second entry's offset field, after its type and subtype. With fat
    // tables big-endian, 0x7F in its first byte points far past the file, so only the arm64 slice
    // is walked.
    fatOutside[8 + 20 + 8] = 0x7F; // second entry's offset far beyond the file

    struct Case {
        const char* name;
        Bytes bytes;
        std::vector<std::vector<uint32_t>> commands;
        std::vector<std::vector<std::string>> dylibs;
    } cases[] = {
        {"intact", good, {{27, 12}}, {{"/a"}}},
        {"last command cut", truncated, {{27}}, {{}}},
        {"huge command count", Image(kARM64, 0).uuid(kUUIDUp).commandCount(0xFFFFFFFF).bytes(), {{27}}, {{}}},
        {"command of size 0", zeroSize, {{27}}, {{}}},
        {"uuid command too short", shortUUID, {{27}}, {{}}},
        {"library path outside its command", pathOutside, {{12}}, {{}}},
        {"library path without its zero", pathUnterminated, {{12}}, {{}}},
        {"header cut", Bytes(good.begin(), good.begin() + 20), {{}}, {{}}},
        {"fat table cut", fatTableCut, {}, {}},
        {"fat entry outside the file", fatOutside, {{27, 37, 12}}, {{"/usr/lib/libSystem.B.dylib"}}},
    };
    for (const auto& c : cases) {
        const Walk w = walk(c.bytes);
        EXPECT_EQ(w.commandTypes, c.commands) << c.name;
        EXPECT_EQ(w.dylibs, c.dylibs) << c.name;
    }
    // Even with a count of 0xFFFFFFFF, the slice itself is still found and named; only its command
    // walk stops early.
    const Walk hostileCount = walk(Image(kARM64, 0).uuid(kUUIDUp).commandCount(0xFFFFFFFF).bytes());
    EXPECT_EQ(hostileCount.architectures, std::vector<std::string>{"arm64"});
}

TEST(VZRMachO, SeededMutationsNeverReadOutside) {
    const Bytes seeds[] = {
        universalApp(),
        Image(kARM64, 2, true, true).uuid(kUUIDUp).versionMin(47, 1, 2).dylib("/x").encryption(1).bytes(),
        Image(kARM, 9, false).uuid(kUUIDDown).versionMin(48, 3, 4).dylib("/y").bytes(),
        fat({{kARM64, 0, Image(kARM64, 0, true, true).uuid(kUUIDUp).bytes()}}),
    };
    // A fixed seed makes every run apply the same mutations, so a failing round can be reproduced.
    plat::Random::seed(0x5EED);
    size_t walked = 0;
    for (int round = 0; round < 4000; ++round) {
        Bytes bytes = seeds[plat::Random::uniform(std::size(seeds))];
        const uint32_t edits = 1 + plat::Random::uniform(8);
        for (uint32_t e = 0; e < edits; ++e) {
            // The size never drops below 4, so the draw range is never empty.
            const size_t at = plat::Random::uniform(static_cast<uint32_t>(bytes.size()));
            switch (plat::Random::uniform(3)) {
            case 0:
                bytes[at] = static_cast<uint8_t>(plat::Random::u32());
                break;
            case 1: // a word of extreme values where counts, sizes and offsets live
                for (size_t i = at & ~size_t{3}; i < (at & ~size_t{3}) + 4 && i < bytes.size(); ++i)
                    bytes[i] = plat::Random::uniform(2) ? 0xFF : 0x00;
                break;
            default:
                // Cuts the image at the drawn position, keeping at least 4 bytes.
                bytes.resize(std::max<size_t>(4, at));
                break;
            }
        }
        walked += walk(bytes).architectures.size();
    }
    // At least one mutant must still parse into a slice, or the rounds would only have tested
    // early rejection.
    EXPECT_GT(walked, 0u);
}

TEST_F(VZRMachOTest, DebugSymbolPackage) {
    const std::string package = home.root() + "/App.app.dSYM";
    auto& fm = plat::FileManager::defaultManager();
    ASSERT_TRUE(fm.createDirectory(package + "/Contents/Resources/DWARF", true));
    // A package whose DWARF folder holds no executable yields nothing.
    EXPECT_EQ(VZRdSYM::dSYMWithURL(package), nullptr) << "an empty DWARF folder";

    const plat::Dictionary info{{"CFBundleIdentifier", plat::Value("com.apple.xcode.dsym.test.example.portal")},
                                {"CFBundleVersion", plat::Value("7")},
                                {"CFBundleShortVersionString", plat::Value("1.2")}};
    auto plist = plat::PropertyListSerialization::data(plat::Value(info), plat::PropertyListSerialization::Format::XML);
    ASSERT_TRUE(plist);
    ASSERT_TRUE(plat::writeData(package + "/Contents/Info.plist", *plist));
    ASSERT_TRUE(plat::writeData(package + "/Contents/Resources/DWARF/App", universalApp()));

    auto dsym = VZRdSYM::dSYMWithURL("file://" + package);
    ASSERT_TRUE(dsym);
    // The reader strips the com.apple.xcode.dsym. prefix from the identifier written above,
    // leaving test.example.portal.
    EXPECT_EQ(dsym->bundleIdentifier(), "test.example.portal");
    EXPECT_EQ(dsym->bundleVersion(), "7");
    EXPECT_EQ(dsym->shortBundleVersion(), "1.2");
    EXPECT_EQ(dsym->executablePath(), package + "/Contents/Resources/DWARF/App");
    ASSERT_TRUE(dsym->binary());
    // The DWARF executable is the universal fixture, so its instance identifier matches the one
    // read from that fixture directly in the first test.
    EXPECT_EQ(dsym->binary()->instanceIdentifier(), "0b456a320d99802056f5a03415ac6ef994c058b9");

    EXPECT_EQ(VZRdSYM::dSYMWithURL(home.root() + "/none.dSYM"), nullptr);
    EXPECT_EQ(VZRCodeMapping::mappingWithURL("file:///x")->source(), 0);
}

} // namespace
