#pragma once
// What portal-app checks before the device boots, so that a wrong path or setting gets a message naming it
// instead of a crash or silence later: the bundle and home folders, and the network settings of the
// environment (PORTAL_APP_RESOLVE, PORTAL_APP_CA_FILE). Each returns what is wrong, or none.

#include <optional>
#include <string>
#include <string_view>

namespace console {

// A bundle is a folder with an Info.plist that parses as a dictionary and whose CFBundleIdentifier names
// the app's files (plat::bundleInfoProblem). The files the launch reads from it (Info.plist, Config.json,
// RazozaService-Info.plist, each extension's Info.plist) are regular files of at most plat::kLargestLaunchFile
// bytes where they exist: a pipe or a device there would hang the launch, and a huge file would be read whole.
std::optional<std::string> checkBundle(const std::string& path);
// Without --home, the variable the default home comes from, as the platform picks it: PORTAL_APP_HOME when set
// (not empty), else XDG_DATA_HOME when it is a full path (a relative one is ignored, as the XDG rules say),
// else HOME. The one used is a full path: a relative one would move with the working folder, and a '~' that no
// shell expanded, or a blank, names a folder nobody meant; a HOME that is unset or empty leaves no folder to
// put the home in. Null stands for an unset variable.
std::optional<std::string> checkDefaultHome(const char* portalAppHome, const char* xdgDataHome,
                                            const char* home);
// Makes the app home when it is missing (0700, as the folders on the way that it makes), takes the lock that
// keeps a second portal-app off it for the life of the process, and checks that the home can be written.
// Folders that exist keep their mode. What is wrong, or none.
std::optional<std::string> claimHome(const std::string& path);
// Why the bundle's Config.json gives the app no configuration (missing, unreadable, no JSON, no object, a value
// that is no string), or none. The app starts all the same, with a blank screen; portal-app says why.
std::optional<std::string> configurationProblem(const std::string& bundle);
// Every entry of the connect-to map is host:port:address:port.
std::optional<std::string> checkResolveMap(const std::string& value);
// The extra CA file is a regular file of at most plat::kLargestLaunchFile bytes (a pipe would hang the launch)
// that holds at least one PEM certificate, and nothing unreadable.
std::optional<std::string> checkCaFile(const std::string& path);

} // namespace console
