// The record file of the binary image list, "binary_images.vzrrecord": one "load" or "unload" line per
// event, written on the binary-images queue, from which the next launch symbolicates; and the "executable"
// section of the metadata.

#include "crash/capture/VZRBinaryImage.hpp"
#include "crash/capture/VZRBinaryImageInternal.hpp"

#include "crash/capture/VZRContext.hpp"
#include "crash/capture/VZRFile.hpp"
#include "crash/capture/VZRSDKLog.hpp"
#include "crash/capture/VZRUtilities.hpp"

#include "platform/foundation/Bundle.hpp"

#include <link.h>

#include <string>

using namespace vzrbinaryimage;

namespace {

// One file is shared by the queued tasks below. Every function that touches it runs on the
// binary-images queue, which keeps its open, write and close steps in order.
VZRFile& imageFile() {
    static VZRFile file;
    return file;
}

// This is true only when this call opened the file. It is false both when the file was already
// open and when opening failed, which the caller tells apart with VZRFileIsOpen.
bool openIfNeeded(VZRFile& file, const char* path) {
    if (VZRFileIsOpen(&file))
        return false;
    if (!VZRFileInitWithPath(&file, path, false)) {
        VZRSDKLog(VZRLogLevelWarn, "WARN  [%s:%d] Error: unable to open binary image log file\n", VZR_HERE);
        return false;
    }
    return true;
}

void writeBundleFields(VZRFile* file, const std::string& path) {
    // Only framework paths outside "/System" get bundle fields. "/opt/A.framework/A" is read as
    // the bundle at "/opt/A.framework", and a missing value is written as an empty string.
    if (path.rfind("/System", 0) == 0 || path.find(".framework") == std::string::npos)
        return;
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0)
        return;
    const plat::Bundle bundle(path.substr(0, slash));
    if (!bundle.infoDictionary())
        return;
    VZRFileWriteNSStringField(file, "bundle_id", bundle.bundleIdentifier().value_or(""));
    VZRFileWriteNSStringField(file, "build_version", bundle.version().value_or(""));
    VZRFileWriteNSStringField(file, "display_version", bundle.shortVersionString().value_or(""));
}

void recordSlice(const VZRBinaryImageDetails& details, bool load) {
    VZRReadOnlyContext* readonly = VZRSharedContext().readonly.load();
    if (!VZRIsValidPointer(readonly))
        return;
    VZRFile& file = imageFile();
    // A file opened here is closed again after the line, so records made while no reset has opened
    // it leave it closed; after a reset it stays open between records.
    const bool opened = openIfNeeded(file, readonly->binaryImagesPath);
    if (!VZRFileIsOpen(&file))
        return;
    VZRFileBeginSection(&file, load ? "load" : "unload");
    VZRFileBeginObject(&file);
    VZRFileWriteStringField(&file, "path", details.path.c_str());
    // Bundle fields go only on load lines.
    if (load)
        writeBundleFields(&file, details.path);
    VZRFileWriteStringField(&file, "uuid", details.uuid);
    VZRFileWriteUnsignedField(&file, "base", details.loadAddress);
    VZRFileWriteUnsignedField(&file, "size", details.textSize);
    VZRFileEndObject(&file);
    VZRFileEndSection(&file);
    if (opened)
        VZRFileClose(&file);
}

} // namespace

void vzrbinaryimage::queueRecordFileReset(const char* path) {
    plat::DispatchQueuePtr queue = VZRContextBinaryImagesQueue();
    if (!queue)
        return;
    // Only the pointer is captured, so the path must outlive the queued task. The old file is
    // closed and unlinked before the new one opens, and failures are logged, not returned.
    queue->async([path] {
        VZRFile& file = imageFile();
        if (VZRFileIsOpen(&file))
            VZRFileClose(&file);
        file = VZRFile{};
        if (!VZRUnlinkIfExists(path))
            VZRSDKLog(VZRLogLevelWarn, "WARN  [%s:%d] Unable to reset the binary image log file %s\n", VZR_HERE, path);
        if (!VZRFileInitWithPath(&file, path, false))
            VZRSDKLog(VZRLogLevelWarn, "WARN  [%s:%d] Error: Unable to open the binary image log file during init\n",
                      VZR_HERE);
    });
}

void vzrbinaryimage::queueRecordFileClose() {
    plat::DispatchQueuePtr queue = VZRContextBinaryImagesQueue();
    if (!queue)
        return;
    queue->async([] {
        VZRFile& file = imageFile();
        if (VZRFileIsOpen(&file))
            VZRFileClose(&file);
    });
}

void vzrbinaryimage::queueRecord(const VZRBinaryImageDetails& details, bool load) {
    plat::DispatchQueuePtr queue = VZRContextBinaryImagesQueue();
    if (!queue)
        return;
    // The details are captured by copy, so the caller's value may go away before the task runs;
    // without a queue nothing is recorded.
    queue->async([details, load] { recordSlice(details, load); });
}

bool VZRBinaryImageRecordExecutable(VZRFile* file) {
    // A null file is logged and fails before the loader is walked.
    if (!file) {
        VZRSDKLog(VZRLogLevelWarn, "WARN  [%s:%d] Error: file is invalid\n", VZR_HERE);
        return false;
    }
    // The main executable is the first object the loader reports.
    struct First {
        VZRBinaryImageDetails details;
        bool found = false;
    } first;
    ::dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) -> int {
            auto* out = static_cast<First*>(data);
            out->found = VZRBinaryImageDetailsFromELF(info, &out->details);
            // Returning 1 stops the walk after the first object, so found is false when that
            // object's details cannot be read.
            return 1;
        },
        &first);
    if (!first.found)
        return false;
    const VZRBinaryImageDetails& details = first.details;
    char minimum[40] = {};
    char built[40] = {};
    VZRMachOVersionString(&details.minimumOSVersion, minimum, sizeof minimum);
    VZRMachOVersionString(&details.sdkVersion, built, sizeof built);
    // This is written only when the first object was parsed; the two version strings are formatted
    // before the section opens.
    VZRFileBeginSection(file, "executable");
    VZRFileBeginObject(file);
    VZRFileWriteStringField(file, "architecture", details.architecture);
    VZRFileWriteStringField(file, "uuid", details.uuid);
    VZRFileWriteUnsignedField(file, "base", details.loadAddress);
    VZRFileWriteUnsignedField(file, "size", details.textSize);
    VZRFileWriteBoolField(file, "encrypted", details.encrypted);
    VZRFileWriteStringField(file, "minimum_sdk_version", minimum);
    VZRFileWriteStringField(file, "built_sdk_version", built);
    VZRFileEndObject(file);
    VZRFileEndSection(file);
    return true;
}
