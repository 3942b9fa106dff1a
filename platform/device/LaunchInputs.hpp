#pragma once
// What a program that boots the simulated device checks of what it was handed, before the boot: the OS
// version text, the files the launch reads whole (a bundle's Info.plist and its other files, an extra CA
// file) and the bundle identifier. A wrong one gets a line that names it and says what is wrong, instead of
// a hang on a pipe, a read of hundreds of megabytes, or a fault later that no longer names it. Each answers
// what is wrong, or none; `what` names the file in the answer ("the bundle's Info.plist /b/Info.plist").

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace plat {

// The most read of a file the launch reads whole: an extra CA file (the system's whole bundle is a few
// hundred KiB) and a bundle's files.
inline constexpr size_t kLargestLaunchFile = 4 * 1024 * 1024;

// The most a bundle identifier may hold: it names the app's preference files ("<identifier>.plist", written
// through a temporary file beside it), and a file name holds at most 255 bytes.
inline constexpr size_t kLongestBundleIdentifier = 200;

// What to say of a command-line option getopt_long refused ('?'): "unknown argument --fast", "unknown
// argument -x (in -xh)" for a letter within a group, "--help takes no value" for "--help=yes". `element` is
// the argument getopt was at when it refused (argv[optind] before the call), `letter` its optopt.
std::string refusedOption(std::string_view element, int letter);

// A simulated OS version given on a command line is X.Y or X.Y.Z, each a decimal number.
std::optional<std::string> osVersionProblem(std::string_view version);

// A file the launch reads, where it exists: a regular file (a pipe would block its reader for good, a device
// never end) of at most kLargestLaunchFile bytes. Looked at without opening it; none when nothing is there.
std::optional<std::string> launchFileProblem(const std::string& what, const std::string& path);

// The bytes of such a file, opened without waiting on a pipe; or what is wrong with it, a missing file too.
struct LaunchFile {
    std::string bytes;
    std::optional<std::string> problem;
};
LaunchFile readLaunchFile(const std::string& what, const std::string& path);

// The device folder beside an app home ("<home>.device", where the device keeps its own files), where
// something stands there: a folder, or a link to one. A file, a pipe or a link to anything else there would
// fail the boot only after the home was made. None when nothing is there yet.
std::optional<std::string> deviceFolderProblem(const std::string& home);

// An app home: the nearest part of its path that exists is a folder (the rest is made at the boot), and the
// device folder beside it passes deviceFolderProblem.
std::optional<std::string> appHomeProblem(const std::string& home);

// A bundle's Info.plist: such a file, a property list that holds a dictionary, whose CFBundleIdentifier is a
// string that can name the app's files (one file name of at most kLongestBundleIdentifier bytes). Without
// one the app's preferences would be named after the process and its settings asked for under an empty
// name.
std::optional<std::string> bundleInfoProblem(const std::string& what, const std::string& path);

} // namespace plat
