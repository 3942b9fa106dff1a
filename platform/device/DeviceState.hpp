#pragma once
// The process-wide state of the simulated device behind DeviceProfile and sim::Device (internal to
// platform/device). One mutex guards it; no device code is re-entered while it is held.

#include "platform/device/DeviceConfig.hpp"
#include "platform/device/PromptAnswers.hpp"
#include "platform/foundation/DamagedFile.hpp"
#include "platform/runtime/Imp.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace plat {

class PushRegistrar;

namespace detail {

struct DeviceState {
    std::mutex mutex;
    DeviceConfig config;
    bool booted = false;
    std::optional<UUID> vendorIdentifier; // cache of the device folder's copy
    std::optional<std::string> installation; // cache of the app home's copy
    PromptAnswers answers;
    std::vector<PromptRecord> prompts;
    bool legacyPromptShown = false; // OS 8-9 ask once; later registrations get the same answer
    // The stored answer to the notification prompt could not be read at boot: it stays as it is, and an
    // answer given in this launch holds for this launch only.
    bool permissionUnreadable = false;
    // Remote notifications the device holds for a tap on OS 9 and earlier, by identifier.
    std::map<std::string, Value> legacyNotifications;
    std::shared_ptr<PushRegistrar> registrar;

    // Classes and methods the OS profile took away, so a later version can bring them back.
    std::set<std::string> hiddenClasses;
    std::map<std::pair<std::string, std::string>, rt::Imp> hiddenMethods;
};

DeviceState& deviceState();

// `<device>/identifierForVendor`.
std::string vendorIdentifierPath();
// `<device>/notificationPermission.json`: the notification permission the user gave the app, kept across
// launches as the device keeps it: {"status": authorization status, "options": granted options}.
std::string notificationPermissionPath();

// An identifier file holds the identifier's text (UUID::uuidString()) and nothing else.
inline constexpr uint64_t kIdentifierFileLength = 36;

// Writes one of the device's state files (a new file renamed into place, 0600; its folder made 0700 when
// missing, what stands in the folder's place set aside). A write that fails is said once per file and launch,
// "[device] cannot keep <what>: <error>": a full disk fails every later one too.
bool keepDeviceFile(std::string_view what, const std::string& path, std::span<const uint8_t> bytes);
// The device's state files as they are read back: what cannot be (no file in its place, too large, damaged;
// no folder in its folder's place) is set aside with one "[device] <what>: <path> <reason>; set aside as ..."
// line, and the state made anew. A file that cannot be opened or read now (`*outcome` unreadable) still holds
// the state: its owner answers for this launch without writing over it.
std::optional<Data> readDeviceFile(std::string_view what, const std::string& path, uint64_t maxBytes,
                                   StateFileRead* outcome = nullptr);
void setAsideDeviceFile(std::string_view what, const std::string& path, std::string_view reason);

} // namespace detail
} // namespace plat
