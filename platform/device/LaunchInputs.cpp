#include "platform/device/LaunchInputs.hpp"

#include "platform/foundation/FileError.hpp"
#include "platform/foundation/ProcessInfo.hpp"
#include "platform/foundation/PropertyList.hpp"
#include "platform/foundation/String.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>

namespace plat {
namespace {

std::string why(int err, const std::string& path) {
    return fileError(FileOperation::Read, err, path).displayText();
}

// What stands at the path when it is no regular file, or none.
std::optional<std::string> notAFile(const std::string& what, mode_t mode) {
    if (S_ISREG(mode)) {
        return std::nullopt;
    }
    const char* kind = S_ISFIFO(mode)   ? "a pipe"
                       : S_ISDIR(mode)  ? "a folder"
                       : S_ISSOCK(mode) ? "a socket"
                                        : "a device";
    return what + " is " + kind + ", not a regular file";
}

std::optional<std::string> tooLarge(const std::string& what, uint64_t size) {
    if (size <= kLargestLaunchFile) {
        return std::nullopt;
    }
    return what + " is larger than " + std::to_string(kLargestLaunchFile) + " bytes, the most read of it";
}

const char* typeName(const Value& value) {
    switch (value.kind()) {
    case Value::Kind::Null:
        return "nothing";
    case Value::Kind::Bool:
        return "a boolean";
    case Value::Kind::Int:
    case Value::Kind::UInt:
    case Value::Kind::Double:
        return "a number";
    case Value::Kind::Data:
        return "data";
    case Value::Kind::Date:
        return "a date";
    case Value::Kind::Array:
        return "an array";
    case Value::Kind::Dictionary:
        return "a dictionary";
    default:
        return "an object";
    }
}

} // namespace

std::string refusedOption(std::string_view element, int letter) {
    // The argument is shown as text a terminal cannot take for a command.
    const std::string shown = String::printable(element);
    if (element.starts_with("--")) {
        // getopt_long gives the option's own value as optopt when a value was given to one that takes none.
        const size_t equals = element.find('=');
        if (letter != 0 && equals != std::string_view::npos) {
            return String::printable(element.substr(0, equals)) + " takes no value";
        }
        return "unknown argument " + shown;
    }
    if (letter <= 0 || letter > 0x7f) {
        return "unknown argument " + shown;
    }
    const std::string option = {'-', static_cast<char>(letter)};
    return "unknown argument " + String::printable(option) + (element == option ? "" : " (in " + shown + ")");
}

std::optional<std::string> osVersionProblem(std::string_view version) {
    // The device also takes a bare major version; a command line names the version as it is shown, X.Y[.Z].
    const bool dotted = version.find('.') != std::string_view::npos;
    if (!dotted || !OperatingSystemVersion::parse(version)) {
        return "bad OS version \"" + String::printable(version) + "\": --os-version takes X.Y or X.Y.Z";
    }
    return std::nullopt;
}

std::optional<std::string> launchFileProblem(const std::string& what, const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return errno == ENOENT ? std::nullopt : std::optional<std::string>(what + " cannot be read: " + why(errno, path));
    }
    if (auto problem = notAFile(what, st.st_mode)) {
        return problem;
    }
    return tooLarge(what, static_cast<uint64_t>(st.st_size));
}

LaunchFile readLaunchFile(const std::string& what, const std::string& path) {
    LaunchFile file;
    // O_NONBLOCK: the open of a pipe nobody writes returns at once, and the kind check below refuses it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        file.problem = what + " cannot be read: " + why(errno, path);
        return file;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        file.problem = what + " cannot be read: " + why(errno, path);
    } else if (auto problem = notAFile(what, st.st_mode)) {
        file.problem = std::move(problem);
    } else if (auto large = tooLarge(what, static_cast<uint64_t>(st.st_size))) {
        file.problem = std::move(large);
    }
    // One byte past the bound tells a file that grew while it was read from one that fits.
    char buffer[65536];
    while (!file.problem) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            file.problem = what + " cannot be read: " + why(errno, path);
        } else if (n == 0) {
            break;
        } else {
            file.bytes.append(buffer, static_cast<size_t>(n));
            file.problem = tooLarge(what, file.bytes.size());
        }
    }
    ::close(fd);
    if (file.problem) {
        file.bytes.clear();
    }
    return file;
}

std::optional<std::string> deviceFolderProblem(const std::string& home) {
    std::string folder = home;
    while (folder.size() > 1 && folder.back() == '/') {
        folder.pop_back();
    }
    folder += ".device";
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) {
        const int err = errno;
        // Nothing there, or a part of the path on the way is no folder (the home's own check says so).
        if (err == ENOENT || err == ENOTDIR) {
            return std::nullopt;
        }
        return "the device folder " + folder + " beside the app home cannot be read: " + why(err, folder);
    }
    std::string kind;
    if (S_ISLNK(st.st_mode)) {
        struct stat target {};
        const bool leads = ::stat(folder.c_str(), &target) == 0;
        if (leads && S_ISDIR(target.st_mode)) {
            return std::nullopt;
        }
        std::error_code ec;
        const auto to = std::filesystem::read_symlink(folder, ec);
        kind = "a symbolic link to " + (ec ? std::string("what cannot be read") : to.string()) +
               (leads ? ", which is no folder" : ", which leads nowhere");
    } else if (S_ISDIR(st.st_mode)) {
        return std::nullopt;
    } else {
        kind = std::string(S_ISREG(st.st_mode)    ? "a file"
                           : S_ISFIFO(st.st_mode) ? "a pipe"
                           : S_ISSOCK(st.st_mode) ? "a socket"
                                                  : "a device") +
               ", not a folder";
    }
    return "the device folder " + folder + " beside the app home is " + kind +
           ": the device keeps its own files there";
}

std::optional<std::string> appHomeProblem(const std::string& path) {
    std::error_code ec;
    // The nearest part of the path that exists must be a folder; the rest is made at boot.
    for (std::filesystem::path at = path; !at.empty(); at = at.parent_path()) {
        const auto status = std::filesystem::status(at, ec);
        if (std::filesystem::exists(status)) {
            if (!std::filesystem::is_directory(status)) {
                return "the app home " + path +
                       (at == std::filesystem::path(path) ? "" : " cannot be made: " + at.string()) +
                       " is not a folder";
            }
            break;
        }
        if (at == at.parent_path()) {
            break;
        }
    }
    return deviceFolderProblem(path);
}

std::optional<std::string> bundleInfoProblem(const std::string& what, const std::string& path) {
    const LaunchFile file = readLaunchFile(what, path);
    if (file.problem) {
        return file.problem;
    }
    const auto parsed = PropertyListSerialization::propertyList(file.bytes);
    if (!parsed) {
        return what + " does not parse: " + parsed.error().displayText();
    }
    if (!parsed->value.isDictionary()) {
        return what + " holds no dictionary";
    }
    // The identifier names the app's preference files and the app at its back ends (the kit host's settings
    // are asked for under it).
    const Value* id = parsed->value.asDictionary().find("CFBundleIdentifier");
    if (!id) {
        return what + " has no CFBundleIdentifier, the bundle identifier that names the app's files and the app "
                      "at its back ends";
    }
    if (!id->isString()) {
        return what + " gives CFBundleIdentifier " + typeName(*id) + ", not a string";
    }
    const std::string& text = id->asString();
    const std::string shown = "the CFBundleIdentifier \"" + String::printable(text) + "\"";
    const char* names = ": the identifier names the app's preference files";
    // White space alone names no more than nothing would.
    if (String::trimmingASCIIWhitespace(text).empty()) {
        return what + " has an empty CFBundleIdentifier" + names;
    }
    if (text == ".") {
        return what + " has " + shown + ", which as a file name stands for the folder itself" + names;
    }
    if (text.find('/') != std::string::npos) {
        return what + " has " + shown + ", which holds a '/'" + names;
    }
    if (text.find("..") != std::string::npos) {
        return what + " has " + shown + ", which holds \"..\"" + names;
    }
    if (text.find('\0') != std::string::npos) {
        return what + " has " + shown + ", which holds a NUL byte" + names;
    }
    if (text.size() > kLongestBundleIdentifier) {
        return what + " has a CFBundleIdentifier of " + std::to_string(text.size()) + " bytes, which names the "
               "app's preference files and so may hold at most " + std::to_string(kLongestBundleIdentifier);
    }
    return std::nullopt;
}

} // namespace plat
