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

} // namespace

bool keepDeviceFile(std::string_view what, const std::string& path, std::span<const uint8_t> bytes) {
    const std::string folder = path.substr(0, path.rfind('/'));
    auto& files = FileManager::defaultManager();
    Result<void> written;
    if (!files.fileExists(folder))
        written = files.createDirectory(folder, true, Dictionary{{NSFilePosixPermissions, Value(0700)}});
    if (written)
        written = writeData(path, bytes, WriteOptions{}.setAtomic().setPermissions(0600));
    if (!written && firstWriteFailureOf(path))
        printDevice("cannot keep the " + std::string(what) + ": " + written.error().description() +
                    " (said once)");
    return written.ok();
}

std::optional<Data> readDeviceFile(std::string_view what, const std::string& path, uint64_t maxBytes) {
    return readStateFile(deviceOwner(what), path, maxBytes, kMadeAgain);
}

void setAsideDeviceFile(std::string_view what, const std::string& path, std::string_view reason) {
    (void)setAsideDamagedFileReporting(deviceOwner(what), path, reason, kMadeAgain);
}

} // namespace plat::detail
