/*
 * Runs the checks made before the device boots, each turning a bad path, environment value or file
 * into one message. Each returns std::nullopt when its input passes, or else the first problem it
 * finds, so a caller can stop at the first message. The checks share no state. Only claimHome
 * changes anything: it makes the home, holds an exclusive flock on it for the rest of the process
 * and proves that a file can be made there. File errors are worded through plat::fileError, so
 * they read like the platform's other file messages.
 */
#include "app/console/LaunchChecks.hpp"

#include "platform/device/LaunchInputs.hpp"
#include "platform/foundation/FileError.hpp"
#include "platform/foundation/FileManager.hpp"
#include "platform/foundation/Json.hpp"
#include "platform/foundation/String.hpp"
#include "platform/net/ConnectTo.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string_view>
#include <utility>
#include <vector>

namespace console {
namespace {

namespace fs = std::filesystem;

// Words an errno value as a failed read of path.
std::string why(int err, const std::string& path) {
    return plat::fileError(plat::FileOperation::Read, err, path).displayText();
}

// The process holding a whole-file lock on the file (device and inode), from the kernel's list of locks.
std::optional<long> lockHolder(const struct stat& st) {
    // Each line of /proc/locks reads "N: KIND ADVISORY MODE PID DEV:INODE ...". If the file cannot
    // be opened, the loop reads no line and there is no holder.
    std::ifstream locks("/proc/locks");
    char id[64];
    // Builds the key in the kernel's form: hex major and minor, then the decimal inode. For
    // example, device 8:1 with inode 1234 gives "08:01:1234", which must equal the sixth field
    // exactly.
    std::snprintf(id, sizeof id, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino));
    for (std::string line; std::getline(locks, line);) {
        std::istringstream fields(line);
        std::string number, kind, advisory, mode, pid, file;
        fields >> number >> kind;
        // A waiter's line has an extra "->" token, which would shift every later field by one.
        if (kind == "->") {
            continue; // a process waiting for the lock, not holding it
        }
        fields >> advisory >> mode >> pid >> file;
        // Only FLOCK entries count; every other lock kind on the same file is skipped.
        if (kind == "FLOCK" && file == id) {
            // A pid field that is not a number gives no holder, rather than an exception thrown
            // out of the check.
            try {
                return std::stol(pid);
            } catch (const std::exception&) {
                return std::nullopt;
            }
        }
    }
    return std::nullopt;
}

// The address of a well-formed host:port:address:port entry: what stands before its last port.
std::string_view addressOf(std::string_view entry) {
    std::string_view rest = entry.substr(0, entry.rfind(':'));
    if (!rest.empty() && rest.back() == ']') {
        const size_t open = rest.rfind('[');
        return open == std::string_view::npos ? rest : rest.substr(open);
    }
    // When rest holds no ':', rfind gives npos, npos + 1 wraps to 0, and all of rest is returned.
    return rest.substr(rest.rfind(':') + 1);
}

// An IPv4 address, or an IPv6 one in brackets: a name here would be looked up nowhere and fail every request.
bool isIPAddress(std::string_view address) {
    // Large enough for an IPv6 address; only whether the parse succeeded is used.
    unsigned char bytes[16];
    // Bracketed text goes to the IPv6 parser without its brackets. Anything else must be dotted
    // IPv4, so an unbracketed IPv6 address fails.
    if (address.size() > 2 && address.front() == '[' && address.back() == ']') {
        const std::string inner(address.substr(1, address.size() - 2));
        return ::inet_pton(AF_INET6, inner.c_str(), bytes) == 1;
    }
    return ::inet_pton(AF_INET, std::string(address).c_str(), bytes) == 1;
}

} // namespace

namespace {

// A variable that names a folder is a full path.
std::optional<std::string> fullPathProblem(const std::string& name, const std::string& value) {
    const std::string shown = name + " \"" + plat::String::printable(value) + "\"";
    // Blankness is tested first, so " " is reported as blank rather than as a relative path. It
    // also guarantees that value is not empty before front() is read.
    if (plat::String::trimmingASCIIWhitespace(value).empty()) {
        return shown + " is blank";
    }
    if (value.front() == '~') {
        return shown + " starts with '~', which only a shell expands (and not within quotes)";
    }
    if (value.front() != '/') {
        return shown + " is a relative path, which would change with the working folder";
    }
    return std::nullopt;
}

} // namespace

std::optional<std::string> checkDefaultHome(const char* portalAppHome, const char* xdgDataHome, const char* home) {
    // Set but empty counts as unset, as it does for the platform's default.
    if (portalAppHome && *portalAppHome) {
        // A set PORTAL_APP_HOME decides alone; XDG_DATA_HOME and HOME are never looked at.
        if (auto problem = fullPathProblem("PORTAL_APP_HOME", portalAppHome)) {
            return *problem + ": give the app home's full path, or unset it for the default";
        }
        return std::nullopt;
    }
    // Only a leading '/' counts here. A relative or empty XDG_DATA_HOME falls through, and HOME
    // must then be usable.
    if (xdgDataHome && *xdgDataHome == '/') {
        return std::nullopt;
    }
    const std::string advice = ": give --home DIR, or the app home's full path as PORTAL_APP_HOME";
    // Null (unset) and "" (empty) both end here, each with its own wording.
    if (!home || !*home) {
        return std::string(home ? "HOME is empty" : "HOME is not set") +
               ", and the default app home belongs under it" + advice;
    }
    if (auto problem = fullPathProblem("HOME", home)) {
        return *problem + ", and the default app home belongs under it" + advice;
    }
    return std::nullopt;
}

std::optional<std::string> checkBundle(const std::string& path) {
    std::error_code ec;
    const auto status = fs::status(path, ec);
    // A missing path sets ec as well. It is left to the exists test below, so it reads "does not
    // exist" rather than as a read error.
    if (ec && ec != std::errc::no_such_file_or_directory) {
        return "the bundle " + path + " cannot be read: " + why(ec.value(), path);
    }
    if (!fs::exists(status)) {
        return "the bundle " + path + " does not exist";
    }
    if (!fs::is_directory(status)) {
        return "the bundle " + path + " is not a folder";
    }
    // Only a folder that lists as empty gets this message. If listing fails, ec is set and the
    // later checks report instead.
    if (fs::is_empty(path, ec) && !ec) {
        return "the bundle " + path +
               " is an empty folder: a bundle holds Info.plist, Config.json and "
               "RazozaService-Info.plist";
    }
    const std::string info = path + "/Info.plist";
    // exists() also returns false when it fails, so an unreadable folder is reported as having no
    // Info.plist.
    if (!fs::exists(info, ec)) {
        return "the bundle " + path + " has no Info.plist";
    }
    std::vector<std::pair<std::string, std::string>> inputs{
        {"Info.plist", info},
        {"configuration", path + "/Config.json"},
        {"services file", path + "/RazozaService-Info.plist"}};
    // A missing or unreadable PlugIns folder sets ec and yields no entries, so a bundle without
    // extensions passes.
    for (const auto& entry : fs::directory_iterator(path + "/PlugIns", ec)) {
        if (entry.path().extension() == ".appex") {
            inputs.emplace_back("extension's Info.plist", entry.path().string() + "/Info.plist");
        }
    }
    // The three fixed files are checked before the extensions, in this order, and the first
    // problem wins.
    for (const auto& [what, file] : inputs) {
        if (auto problem = plat::launchFileProblem("the bundle's " + what + " " + file, file)) {
            return problem;
        }
    }
    // The device would read it at launch and the app end with a message that no longer names the file.
    return plat::bundleInfoProblem("the bundle's Info.plist " + info, info);
}

std::optional<std::string> configurationProblem(const std::string& bundle) {
    const std::string path = bundle + "/Config.json";
    // The label given here is the one a problem names, for example "the app's configuration
    // <bundle>/Config.json".
    const plat::LaunchFile file = plat::readLaunchFile("the app's configuration " + path, path);
    if (file.problem) {
        return file.problem;
    }
    const auto parsed = plat::JSONSerialization::jsonObject(file.bytes);
    if (!parsed) {
        return "the app's configuration " + path + " does not parse: " + parsed.error().displayText();
    }
    if (!parsed->isDictionary()) {
        return "the app's configuration " + path + " holds no JSON object";
    }
    // A single non-string value, such as a JSON true, makes the whole file count as no
    // configuration.
    for (const auto& [key, value] : parsed->asDictionary()) {
        if (!value.isString()) {
            return "the app's configuration " + path + " gives \"" + plat::String::printable(key) +
                   "\" a value that is no string, so the app reads none of it";
        }
    }
    return std::nullopt;
}

std::optional<std::string> claimHome(const std::string& path) {
    auto& files = plat::FileManager::defaultManager();
    // Makes any missing folders on the way as well; the folder must exist before it can be opened
    // for the lock.
    if (auto made = files.createDirectory(path, true, plat::Dictionary{{plat::NSFilePosixPermissions, plat::Value(0700)}});
        !made) {
        return "the app home " + path + " cannot be made: " + made.error().displayText();
    }
    // The lock lives as long as the process: the descriptor is never closed. It is taken on the folder itself,
    // so no lock file is left behind.
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return "the app home " + path + " cannot be opened: " + why(errno, path);
    }
    // LOCK_NB makes a second process fail at once with EWOULDBLOCK instead of blocking until the
    // first one ends.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // errno is saved before fstat, lockHolder and close can overwrite it.
        const int err = errno;
        struct stat st {};
        std::optional<long> holder;
        // The holder is looked up only when the lock is busy; fstat gives the device and inode
        // that /proc/locks names.
        if (err == EWOULDBLOCK && ::fstat(fd, &st) == 0) {
            holder = lockHolder(st);
        }
        ::close(fd);
        if (err != EWOULDBLOCK) {
            return "the app home " + path + " cannot be locked: " + why(err, path);
        }
        return "the app home " + path + " is in use by " +
               (holder ? "process " + std::to_string(*holder) : std::string("another process"));
    }
    // A read-only or foreign folder shows here, named, rather than as a bare error code from deep in the boot.
    std::string probe = path + "/.portal-app-write-check-XXXXXX";
    // mkstemp replaces the six X's in place, which is why probe is a mutable string passed through
    // data(). It only creates a new file, so nothing already in the home is touched.
    const int probeFd = ::mkstemp(probe.data());
    if (probeFd < 0) {
        return "the app home " + path + " cannot be written: " +
               plat::fileError(plat::FileOperation::Write, errno, probe).displayText();
    }
    ::close(probeFd);
    ::unlink(probe.c_str());
    return std::nullopt;
}

std::optional<std::string> checkResolveMap(const std::string& value) {
    size_t start = 0;
    // "<=" visits the text after the last comma too, including an empty tail. Blank entries, as in
    // "a,,b" or a trailing comma, are skipped.
    while (start <= value.size()) {
        size_t comma = value.find(',', start);
        if (comma == std::string::npos) {
            comma = value.size();
        }
        const std::string_view entry =
            plat::String::trimmingASCIIWhitespace(std::string_view(value).substr(start, comma - start));
        // The shape is checked first, so addressOf's precondition of a well-formed entry holds
        // when it runs.
        if (!entry.empty() && plat::ConnectTo::parse(entry).empty()) {
            return "PORTAL_APP_RESOLVE: the entry \"" + std::string(entry) +
                   "\" is not host:port:address:port (ports 0-65535)";
        }
        // parse accepts the shape, so this catches a name in the address slot. For example,
        // "a.example.test:443:notanip:1" fails here with the address "notanip".
        if (!entry.empty() && !isIPAddress(addressOf(entry))) {
            return "PORTAL_APP_RESOLVE: the entry \"" + std::string(entry) + "\" has the address \"" +
                   std::string(addressOf(entry)) + "\", which is no IP address";
        }
        // After the last entry comma equals size(), so start becomes size() + 1 and the loop ends.
        start = comma + 1;
    }
    return std::nullopt;
}

std::optional<std::string> checkCaFile(const std::string& path) {
    const plat::LaunchFile file = plat::readLaunchFile("PORTAL_APP_CA_FILE: " + path, path);
    if (file.problem) {
        return file.problem;
    }
    const std::string& pem = file.bytes;
    struct BioFree {
        void operator()(BIO* b) const { BIO_free(b); }
    };
    // A read-only memory BIO over pem's bytes; pem must outlive bio.
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    int certificates = 0;
    // Clears errors left on this thread's queue, so the peek below sees only this parse's errors.
    ERR_clear_error();
    // Returns null at the end of input or at the first block that fails. Each certificate is freed
    // at once and only counted.
    while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
        X509_free(cert);
        ++certificates;
    }
    // The end of the input shows as "no start line"; anything else is a certificate that does not parse.
    const unsigned long error = ERR_peek_last_error();
    const bool clean = error == 0 || ERR_GET_REASON(error) == PEM_R_NO_START_LINE;
    // Cleared so that this parse's errors do not reach later OpenSSL calls on the thread.
    ERR_clear_error();
    // The count is checked before clean. A file whose only block fails to parse, such as a
    // BEGIN/END pair around text that is not base64, therefore reports "holds no PEM certificate".
    if (certificates == 0) {
        return "PORTAL_APP_CA_FILE: " + path + " holds no PEM certificate";
    }
    if (!clean) {
        return "PORTAL_APP_CA_FILE: " + path + " holds a certificate that does not parse";
    }
    return std::nullopt;
}

} // namespace console
