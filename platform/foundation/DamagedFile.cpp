#include "platform/foundation/DamagedFile.hpp"

#include "platform/foundation/AppHome.hpp"
#include "platform/foundation/Console.hpp"
#include "platform/foundation/Faults.hpp"
#include "platform/foundation/FileManager.hpp"
#include "platform/foundation/NeverDestroyed.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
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
        case IdentifierBytes::alphanumericOrDashUnderscoreDot:
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
                   c == '_' || c == '.';
        }
        return false;
    };
    if (!std::all_of(identifier.begin(), identifier.end(), admits)) {
        switch (allowed) {
        case IdentifierBytes::alphanumericOrDash:
            return "a byte that is no letter, digit or '-'";
        case IdentifierBytes::alphanumericOrDashUnderscoreDot:
            return "a byte that is no letter, digit, '-', '_' or '.'";
        default:
            return "a byte that is no printable ASCII";
        }
    }
    return std::nullopt;
}

namespace {

std::string numberText(double value) {
    // In range before the cast: converting a double past int64_t's range is undefined.
    if (value > -9.2e18 && value < 9.2e18 && value == static_cast<double>(static_cast<int64_t>(value))) {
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

namespace {

// What a file of this kind (st_mode) is, when it is no regular file: the words of every owner's line.
const char* notAFile(mode_t mode) {
    if (S_ISDIR(mode)) {
        return "is a folder, not a file";
    }
    if (S_ISLNK(mode)) {
        return "is a symbolic link, not a file";
    }
    return "is a pipe, socket or device, not a file";
}

std::string tooLarge(uint64_t size, uint64_t maxBytes) {
    return "is " + std::to_string(size) + " bytes, more than the " + std::to_string(maxBytes) + " it can hold";
}

// What stands where a folder belongs, when it is none and no link to one: the words of every owner's line.
// None for a folder, a link to one, or nothing.
const char* notAFolder(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
        return nullptr;
    }
    struct stat target {};
    if (S_ISLNK(st.st_mode)) {
        return ::stat(path.c_str(), &target) == 0 && S_ISDIR(target.st_mode) ? nullptr
                                                                             : "is a symbolic link to no folder";
    }
    return S_ISREG(st.st_mode) ? "is a file, not a folder" : "is a pipe, socket or device, not a folder";
}

} // namespace

std::optional<std::string> stateFileFault(std::string_view path, uint64_t maxBytes) {
    struct stat st {};
    if (::lstat(std::string(path).c_str(), &st) != 0) {
        return std::nullopt;
    }
    if (!S_ISREG(st.st_mode)) {
        return notAFile(st.st_mode);
    }
    if (static_cast<uint64_t>(st.st_size) > maxBytes) {
        return tooLarge(static_cast<uint64_t>(st.st_size), maxBytes);
    }
    return std::nullopt;
}

bool setAsideUnlessFile(std::string_view owner, std::string_view path, std::string_view aftermath) {
    const auto fault = stateFileFault(path);
    return fault && setAsideDamagedFileReporting(owner, path, *fault, aftermath);
}

bool wasSetAside(std::string_view path) {
    return stateFileKind(std::string(path) + ".damaged") != StateFileKind::missing;
}

namespace {

// Seeing that a file stands where a folder belongs and moving it away are two steps on the disk. Between
// them another thread of this process may have moved that file already and made the folder, with its new
// files in it: the second move would then take that fresh folder away. So every look at what stands where a
// folder belongs, every move of it and the making of the folder are one step for the process.
std::mutex& folderWalkMutex() {
    static NeverDestroyed<std::mutex> mutex;
    return *mutex;
}

} // namespace

bool setAsideIfLargerThan(std::string_view owner, std::string_view path, uint64_t maxBytes,
                          std::string_view aftermath) {
    struct stat st {};
    if (::lstat(std::string(path).c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<uint64_t>(st.st_size) <= maxBytes) {
        return false;
    }
    (void)setAsideDamagedFileReporting(owner, path, tooLarge(static_cast<uint64_t>(st.st_size), maxBytes),
                                       aftermath);
    return true;
}

std::optional<std::vector<uint8_t>> readRegularFile(std::string_view path, uint64_t maxBytes,
                                                    std::string* why, StateFileRead* outcome) {
    const std::string p(path);
    const auto answer = [outcome](StateFileRead what) {
        if (outcome) {
            *outcome = what;
        }
    };
    answer(StateFileRead::missing);
    const auto fail = [why, &answer](std::string reason) -> std::optional<std::vector<uint8_t>> {
        answer(StateFileRead::damaged);
        if (why) {
            *why = std::move(reason);
        }
        return std::nullopt;
    };
    const auto unreadable = [&](int error) {
        auto none = fail(std::string("cannot be read (") + std::strerror(error) + ")");
        answer(StateFileRead::unreadable);
        return none;
    };
    if (const auto error = sim::Faults::check("file.open", p)) {
        return unreadable(*error);
    }
    const int fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        // A file where a folder on the way belongs leaves no place for this one: nothing is there, as when
        // the folder is missing, and its owner's write makes the folder (makeStateFolder sets that file
        // aside).
        if (error == ENOENT || error == ENOTDIR) {
            return std::nullopt;
        }
        if (const auto fault = stateFileFault(p, maxBytes)) {
            return fail(*fault);
        }
        return unreadable(error);
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return unreadable(errno);
    }
    if (!S_ISREG(st.st_mode)) {
        return fail(notAFile(st.st_mode));
    }
    if (static_cast<uint64_t>(st.st_size) > maxBytes) {
        return fail(tooLarge(static_cast<uint64_t>(st.st_size), maxBytes));
    }
    if (const auto error = sim::Faults::check("file.read", p)) {
        return unreadable(*error);
    }
    std::vector<uint8_t> bytes;
    bytes.reserve(static_cast<std::size_t>(st.st_size));
    uint8_t chunk[65536];
    while (true) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return unreadable(errno);
        }
        if (n == 0) {
            answer(StateFileRead::read);
            return bytes;
        }
        // A file that grows while it is read is held to the same bound.
        if (bytes.size() + static_cast<std::size_t>(n) > maxBytes) {
            return fail(tooLarge(bytes.size() + static_cast<std::size_t>(n), maxBytes));
        }
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
}

std::optional<std::vector<uint8_t>> readStateFile(std::string_view owner, std::string_view path,
                                                  uint64_t maxBytes, std::string_view aftermath,
                                                  StateFileRead* outcome) {
    std::string why;
    StateFileRead read = StateFileRead::missing;
    auto bytes = readRegularFile(path, maxBytes, &why, &read);
    if (outcome) {
        *outcome = read;
    }
    if (read == StateFileRead::damaged) {
        (void)setAsideDamagedFileReporting(owner, path, why, aftermath);
    } else if (read == StateFileRead::unreadable && firstReadFailureOf(path)) {
        // Too many open files, an I/O error, a permission: none of it says the bytes are wrong.
        printStandardError(std::string(owner) + ": " + std::string(path) + " " + why + "; kept as it is");
    } else if (read == StateFileRead::read) {
        forgetReadFailureOf(path);
    }
    return bytes;
}

Result<void> makeStateFolder(std::string_view owner, std::string_view path, std::string_view aftermath,
                             const Dictionary& attributes) {
    const std::string folder(path);
    // Only what lies inside the app home or the device folder is ours to set aside; the folders above them
    // are the user's, and the device folder itself is checked before the device boots.
    const std::string home = AppHome::path();
    const std::string device = AppHome::deviceFolder();
    std::lock_guard lock(folderWalkMutex());
    if (folder.starts_with(home + "/") || folder.starts_with(device + "/")) {
        const std::size_t top = folder.starts_with(home + "/") ? home.size() : device.size();
        for (std::size_t from = top + 1; from <= folder.size();) {
            std::size_t slash = folder.find('/', from);
            if (slash == std::string::npos) {
                slash = folder.size();
            }
            const std::string step = folder.substr(0, slash);
            from = slash + 1;
            if (stateFileKind(step) == StateFileKind::missing) {
                break; // missing from here on: made below
            }
            const char* reason = notAFolder(step);
            if (reason == nullptr) {
                continue;
            }
            (void)setAsideDamagedFileReporting(owner, step, reason, aftermath);
            break; // nothing stood below it
        }
    }
    return FileManager::defaultManager().createDirectory(folder, true, attributes);
}

namespace {

// The paths whose failure was said in this process, one set for each kind of failure.
class SaidOnce {
public:
    bool first(std::string_view path) {
        std::lock_guard lock(mutex_);
        return paths_.emplace(path).second;
    }
    void forget(std::string_view path) {
        std::lock_guard lock(mutex_);
        if (auto it = paths_.find(path); it != paths_.end())
            paths_.erase(it);
    }

private:
    std::mutex mutex_;
    std::set<std::string, std::less<>> paths_;
};

} // namespace

bool firstWriteFailureOf(std::string_view path) {
    static NeverDestroyed<SaidOnce> writes;
    return writes->first(path);
}

namespace {

SaidOnce& readFailures() {
    static NeverDestroyed<SaidOnce> reads;
    return *reads;
}

} // namespace

bool firstReadFailureOf(std::string_view path) {
    return readFailures().first(path);
}

void forgetReadFailureOf(std::string_view path) {
    readFailures().forget(path);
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
