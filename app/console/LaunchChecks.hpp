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

// The most a bundle identifier may hold: it names the app's preference files ("<identifier>.plist", written
// through a temporary file beside it), and a file name holds at most 255 bytes.
inline constexpr size_t kLongestBundleIdentifier = 200;

// The simulated OS version is X.Y or X.Y.Z.
std::optional<std::string> checkOsVersion(const std::string& version);
// A bundle is a folder with an Info.plist that parses as a dictionary and whose bundle identifier, which
// names the app's preference files, is a file name of at most kLongestBundleIdentifier bytes. The files the
// launch reads from it (Info.plist, Config.json, RazozaService-Info.plist, each extension's Info.plist) are
// regular files of at most kLargestCheckedFile bytes where they exist: a pipe or a device there would hang
// the launch, and a huge file would be read whole.
std::optional<std::string> checkBundle(const std::string& path);
// PORTAL_APP_HOME, when no --home is given, is a full path: a relative one would move with the working
// folder, and a '~' that no shell expanded, or a blank, names a folder nobody meant.
std::optional<std::string> checkHomeVariable(const std::string& value);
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
