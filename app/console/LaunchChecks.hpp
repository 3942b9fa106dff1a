#pragma once
// What portal-app checks before the device boots, so that a wrong path or setting gets a message naming it
// instead of a crash or silence later: the bundle and home folders, and the network settings of the
// environment (PORTAL_APP_RESOLVE, PORTAL_APP_CA_FILE). Each returns what is wrong, or none.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace console {

// The most read of a file the launch checks read whole: a CA file (the system's whole bundle is a few
// hundred KiB) and the bundle's Info.plist.
inline constexpr size_t kLargestCheckedFile = 4 * 1024 * 1024;

// A bundle is a folder with an Info.plist that parses as a dictionary and whose bundle identifier, which
// names the app's preference files, is a file name.
std::optional<std::string> checkBundle(const std::string& path);
// An app home is a folder, or a path where one can be made.
std::optional<std::string> checkHome(const std::string& path);
// Makes the app home when it is missing (0700, as the folders on the way that it makes), takes the lock that
// keeps a second portal-app off it for the life of the process, and checks that the home can be written.
// Folders that exist keep their mode. What is wrong, or none.
std::optional<std::string> claimHome(const std::string& path);
// Why the bundle's Config.json gives the app no configuration (missing, unreadable, no JSON, no object, a value
// that is no string), or none. The app starts all the same, with a blank screen; portal-app says why.
std::optional<std::string> configurationProblem(const std::string& bundle);
// Every entry of the connect-to map is host:port:address:port.
std::optional<std::string> checkResolveMap(const std::string& value);
// The extra CA file can be read and holds at least one PEM certificate, and nothing unreadable.
std::optional<std::string> checkCaFile(const std::string& path);

} // namespace console
