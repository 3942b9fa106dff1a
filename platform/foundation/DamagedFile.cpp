#include "platform/foundation/DamagedFile.hpp"

#include "platform/foundation/Console.hpp"
#include "platform/foundation/FileManager.hpp"
#include "platform/foundation/NeverDestroyed.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <set>

namespace plat {
namespace {

// A link to nothing is taken too: fileExists follows links and would call the name free.
std::string freeDamagedName(std::string_view path) {
    const std::string base = std::string(path) + ".damaged";
    std::string target = base;
    for (int n = 2; stateFileKind(target) != StateFileKind::missing; ++n) {
        target = base + "-" + std::to_string(n);
    }
    return target;
}

} // namespace

Result<std::string> setAsideDamagedFile(std::string_view path) {
    const std::string target = freeDamagedName(path);
    if (auto moved = FileManager::defaultManager().moveItem(path, target); !moved) {
        return moved.error();
    }
    return target;
}

std::optional<std::string> storedIdentifierFault(std::string_view identifier, std::size_t maxBytes,
                                                 IdentifierBytes allowed) {
    if (identifier.empty()) {
        return "empty";
    }
    if (identifier.size() > maxBytes) {
        return "longer than " + std::to_string(maxBytes) + " bytes";
    }
    const auto admits = [allowed](unsigned char c) {
        switch (allowed) {
        case IdentifierBytes::printable:
            return c > 0x20 && c < 0x7f;
        case IdentifierBytes::printableOrSpace:
            return c >= 0x20 && c < 0x7f;
        case IdentifierBytes::alphanumericOrDash:
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
        }
        return false;
    };
    if (!std::all_of(identifier.begin(), identifier.end(), admits)) {
        return allowed == IdentifierBytes::alphanumericOrDash ? "a byte that is no letter, digit or '-'"
                                                              : "a byte that is no printable ASCII";
    }
    return std::nullopt;
}

namespace {

std::string numberText(double value) {
    if (value == static_cast<double>(static_cast<int64_t>(value)) && value > -9.2e18 && value < 9.2e18) {
        return std::to_string(static_cast<int64_t>(value));
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

} // namespace

std::optional<std::string> storedNumberFault(double value, double min, double max) {
    if (!std::isfinite(value)) {
        return "not a finite number";
    }
    if (value < min || value > max) {
        return numberText(value) + " is outside " + numberText(min) + ".." + numberText(max);
    }
    return std::nullopt;
}

std::optional<std::string> storedIntegerFault(int64_t value, int64_t min, int64_t max) {
    if (value < min || value > max) {
        return std::to_string(value) + " is outside " + std::to_string(min) + ".." + std::to_string(max);
    }
    return std::nullopt;
}

std::optional<std::string> storedTimeFault(double secondsSince1970, double latest) {
    if (!std::isfinite(secondsSince1970)) {
        return "not a finite number";
    }
    // Under a second past the epoch is 1970 itself, as far as any clock that wrote it goes (1e-300 is no time).
    if (secondsSince1970 < 1) {
        return "at or before 1970";
    }
    if (secondsSince1970 > latest) {
        return "after " + numberText(latest);
    }
    return std::nullopt;
}

StateFileKind stateFileKind(std::string_view path) {
    struct stat st {};
    if (::lstat(std::string(path).c_str(), &st) != 0) {
        return StateFileKind::missing;
    }
    return S_ISREG(st.st_mode)   ? StateFileKind::file
           : S_ISDIR(st.st_mode) ? StateFileKind::folder
           : S_ISLNK(st.st_mode) ? StateFileKind::link
                                 : StateFileKind::other;
}

bool wasSetAside(std::string_view path) {
    return stateFileKind(std::string(path) + ".damaged") != StateFileKind::missing;
}

bool setAsideUnlessFile(std::string_view owner, std::string_view path, std::string_view aftermath) {
    const char* reason = nullptr;
    switch (stateFileKind(path)) {
    case StateFileKind::missing:
    case StateFileKind::file:
        return false;
    case StateFileKind::folder:
        reason = "is a folder, not a file";
        break;
    case StateFileKind::link:
        reason = "is a symbolic link, not a file";
        break;
    case StateFileKind::other:
        reason = "is a pipe, socket or device, not a file";
        break;
    }
    return setAsideDamagedFileReporting(owner, path, reason, aftermath);
}

bool setAsideUnlessFolder(std::string_view owner, std::string_view path, std::string_view aftermath) {
    const char* reason = nullptr;
    switch (stateFileKind(path)) {
    case StateFileKind::missing:
    case StateFileKind::folder:
        return false;
    case StateFileKind::file:
        reason = "is a file, not a folder";
        break;
    case StateFileKind::link: {
        struct stat target {};
        if (::stat(std::string(path).c_str(), &target) == 0 && S_ISDIR(target.st_mode)) {
            return false;
        }
        reason = "is a symbolic link to no folder";
        break;
    }
    case StateFileKind::other:
        reason = "is a pipe, socket or device, not a folder";
        break;
    }
    return setAsideDamagedFileReporting(owner, path, reason, aftermath);
}

bool setAsideIfLargerThan(std::string_view owner, std::string_view path, uint64_t maxBytes,
                          std::string_view aftermath) {
    struct stat st {};
    if (::lstat(std::string(path).c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<uint64_t>(st.st_size) <= maxBytes) {
        return false;
    }
    (void)setAsideDamagedFileReporting(owner, path,
                                       "is " + std::to_string(st.st_size) + " bytes, more than the " +
                                           std::to_string(maxBytes) + " it can hold",
                                       aftermath);
    return true;
}

std::optional<std::vector<uint8_t>> readStateFile(std::string_view owner, std::string_view path,
                                                  uint64_t maxBytes, std::string_view aftermath) {
    if (stateFileKind(path) == StateFileKind::missing || setAsideUnlessFile(owner, path, aftermath) ||
        setAsideIfLargerThan(owner, path, maxBytes, aftermath)) {
        return std::nullopt;
    }
    auto bytes = readData(path);
    if (!bytes) {
        if (stateFileKind(path) != StateFileKind::missing) {
            (void)setAsideDamagedFileReporting(
                owner, path, "cannot be read (" + bytes.error().description() + ")", aftermath);
        }
        return std::nullopt;
    }
    return std::move(*bytes);
}

bool firstWriteFailureOf(std::string_view path) {
    struct Reported {
        std::mutex mutex;
        std::set<std::string, std::less<>> paths;
    };
    static NeverDestroyed<Reported> reported;
    std::lock_guard lock(reported->mutex);
    return reported->paths.emplace(path).second;
}

Result<std::string> keepDamagedPart(std::string_view path, std::span<const uint8_t> bytes) {
    const std::string target = freeDamagedName(path);
    if (auto written =
            writeData(target, bytes, WriteOptions().setAtomic().setWithoutOverwriting().setPermissions(0600));
        !written) {
        return written.error();
    }
    return target;
}

bool setAsideDamagedFileReporting(std::string_view owner, std::string_view path, std::string_view reason,
                                  std::string_view aftermath) {
    std::string line = std::string(owner) + ": " + std::string(path) + " " + std::string(reason);
    const auto moved = setAsideDamagedFile(path);
    if (moved) {
        line += "; set aside as " + *moved + ", " + std::string(aftermath);
    } else {
        line += "; could not set it aside (" + moved.error().description() + ")";
    }
    // One line, whatever the reason's text holds (error descriptions may run over several).
    std::replace(line.begin(), line.end(), '\n', ' ');
    printStandardError(line);
    return static_cast<bool>(moved);
}

} // namespace plat
