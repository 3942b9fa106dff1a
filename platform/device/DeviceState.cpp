#include "platform/device/DeviceState.hpp"

#include "platform/device/PushRegistrar.hpp"
#include "platform/foundation/AppHome.hpp"
#include "platform/foundation/Console.hpp"
#include "platform/foundation/DamagedFile.hpp"
#include "platform/foundation/FileManager.hpp"
#include "platform/foundation/NeverDestroyed.hpp"

namespace plat::detail {

DeviceState& deviceState() {
    static NeverDestroyed<DeviceState> state;
    return *state;
}

std::string vendorIdentifierPath() {
    return AppHome::deviceFolder() + "/identifierForVendor";
}

std::string notificationPermissionPath() {
    return AppHome::deviceFolder() + "/notificationPermission.json";
}

namespace {

std::string deviceOwner(std::string_view what) {
    return "[device] " + std::string(what);
}

// What the device does without the file: it makes the state again, as for a device that never had it.
constexpr std::string_view kMadeAgain = "making it again";

std::string folderOf(const std::string& path) {
    return path.substr(0, path.rfind('/'));
}

// The folder a device file belongs in; a file in its place is set aside, so that the state can be kept again.
Result<void> makeDeviceFolder(std::string_view what, const std::string& path) {
    return makeStateFolder(deviceOwner(what), folderOf(path), kMadeAgain,
                           Dictionary{{NSFilePosixPermissions, Value(0700)}});
}

} // namespace

bool keepDeviceFile(std::string_view what, const std::string& path, std::span<const uint8_t> bytes) {
    Result<void> written = makeDeviceFolder(what, path);
    if (written)
        written = writeData(path, bytes, WriteOptions{}.setAtomic().setPermissions(0600));
    if (!written && firstWriteFailureOf(path))
        printDevice("cannot keep the " + std::string(what) + ": " + written.error().description() +
                    " (said once)");
    return written.ok();
}

std::optional<Data> readDeviceFile(std::string_view what, const std::string& path, uint64_t maxBytes,
                                   StateFileRead* outcome) {
    // Before the read: behind a file where its folder belongs, the state file could never be read or kept,
    // and every launch would make the state anew.
    (void)makeDeviceFolder(what, path);
    return readStateFile(deviceOwner(what), path, maxBytes, kMadeAgain, outcome);
}

void setAsideDeviceFile(std::string_view what, const std::string& path, std::string_view reason) {
    (void)setAsideDamagedFileReporting(deviceOwner(what), path, reason, kMadeAgain);
}

} // namespace plat::detail
