// Details of a Mach-O header in memory (64- or 32-bit): uuid, encryption, versions, the "__TEXT" size and
// the unwind, frame and crash-info sections. No image of this system has one; fixtures do.

#include "crash/capture/VZRBinaryImage.hpp"

#include "crash/capture/VZRUtilities.hpp"

#include <array>
#include <cstdint>
#include <cstring>

bool VZRBinaryImageDetailsFromMachOHeader(const void* header, intptr_t slide, VZRBinaryImageDetails* details) {
    if (!header || !details)
        return false;
    *details = VZRBinaryImageDetails{};
    // The details are reset before anything is read, so every false return after this point leaves
    // them at their defaults.
    VZRMachOSliceInfo slice = VZRMachOSliceWithHeader(header);
    const uint8_t* first = nullptr;
    uint32_t count = 0;
    VZRMachOSliceReadHeader(&slice, &first, &count);
    // Without a first load command from the header there is nothing to walk, so the call fails
    // here.
    if (!first)
        return false;
    details->slice = slice;
    details->loadAddress = reinterpret_cast<uintptr_t>(header);
    details->slide = slide;
    details->architecture = VZRMachOArchitectureName(&slice);
    const bool is64 = VZRMachOSliceIs64Bit(&slice);
    // The uuid starts as the hex of sixteen zero bytes, so an image with no uuid command still
    // reports a string of the usual form.
    VZRHexFromBuffer(std::array<uint8_t, 16>{}.data(), 16, details->uuid);
    // Commands are visited in header order; a later command of the same kind overwrites what an
    // earlier one set.
    VZRMachOSliceEnumerateLoadCommands(&slice, [&](const VZRMachOLoadCommand& command) {
        if (const uint8_t* uuid = VZRMachOLoadCommandUUIDBytes(command)) {
            VZRMachOUUIDString(uuid, details->uuid);
        } else if (command.type == kVZRLoadCommandEncryptionInfo) {
            details->encrypted = VZRMachOLoadCommandIsEncrypted(command);
        } else if (VZRMachOLoadCommandIsVersionMinimum(command.type)) {
            details->minimumOSVersion = VZRMachOLoadCommandMinimumOSVersion(command);
            details->sdkVersion = VZRMachOLoadCommandSDKVersion(command);
        } else if (command.type == 0x19 || command.type == 0x1) {
            // A segment and its sections: the 64-bit form has 8-byte addresses and sizes.
            const bool wide = command.type == 0x19;
            const size_t segmentSize = wide ? 72 : 56;
            const size_t sectionSize = wide ? 80 : 68;
            // A command shorter than the fixed segment part is skipped; returning from the
            // callback leaves only this command, not the whole walk.
            if (command.size < segmentSize)
                return;
            // A full name takes all 16 bytes with no terminator; the 17th byte stays zero so that
            // strcmp stops.
            char segment[17] = {};
            std::memcpy(segment, command.bytes + 8, 16);
            uint64_t vmsize = 0;
            uint32_t sections = 0;
            if (wide) {
                std::memcpy(&vmsize, command.bytes + 32, 8);
                std::memcpy(&sections, command.bytes + 64, 4);
            } else {
                uint32_t v = 0;
                std::memcpy(&v, command.bytes + 28, 4);
                vmsize = v;
                std::memcpy(&sections, command.bytes + 48, 4);
            }
            if (std::strcmp(segment, "__TEXT") == 0)
                details->textSize = vmsize;
            // Sections are read only while both the declared count and the command's size allow.
            // For example, a 64-bit command of size 232 with a count of 3 reads two sections,
            // since 72 + 2 * 80 = 232 and a third would end at 312.
            for (uint32_t i = 0; i < sections && segmentSize + (i + 1) * sectionSize <= command.size; ++i) {
                const uint8_t* section = command.bytes + segmentSize + i * sectionSize;
                char name[17] = {};
                char owner[17] = {};
                std::memcpy(name, section, 16);
                std::memcpy(owner, section + 16, 16);
                uint64_t address = 0;
                if (wide) {
                    std::memcpy(&address, section + 32, 8);
                } else {
                    uint32_t a = 0;
                    std::memcpy(&a, section + 32, 4);
                    address = a;
                }
                // The slide is added in 64-bit arithmetic and wrapped, so a negative slide lowers
                // the address.
                const uintptr_t slid = static_cast<uintptr_t>(address + static_cast<uint64_t>(slide));
                if (std::strcmp(owner, "__TEXT") == 0 && std::strcmp(name, "__unwind_info") == 0)
                    details->unwindInfo = slid;
                else if (std::strcmp(owner, "__TEXT") == 0 && std::strcmp(name, "__eh_frame") == 0)
                    details->ehFrame = slid;
                else if (std::strcmp(owner, "__DATA") == 0 && std::strcmp(name, "__crash_info") == 0)
                    details->crashInfo = slid;
            }
        }
    });
    (void)is64;
    // Success does not mean a uuid, version or section was found; those fields keep their
    // defaults.
    return true;
}
