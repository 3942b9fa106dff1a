/*
 * Reads, writes and manages files through POSIX calls: whole-file reads of regular files, and
 * writes either in place or through a temporary file renamed over the target. A FileManager
 * singleton adds the folder, copy, move, attribute and volume-size operations. Most operations
 * first ask the Faults table under a name such as file.open or file.rename, then turn errno into
 * an Error with fileError. The backup-exclusion and immutable flags go to the file system where it
 * takes them, and otherwise to a process-lifetime table keyed by normalized path; the protection
 * class is only ever kept in that table. Getters consult the table first, and removeItem clears
 * its entries for the removed path.
 */
#include "platform/foundation/FileManager.hpp"

#include "platform/dispatch/Clock.hpp"
#include "platform/foundation/AppHome.hpp"
#include "platform/foundation/Faults.hpp"
#include "platform/foundation/FileError.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <mutex>

namespace plat {
namespace {

using sim::Faults;
namespace fs = std::filesystem;

// Set to the single byte "1" on excluded files; the "user." prefix is the extended-attribute
// namespace an unprivileged process may write on regular files.
constexpr const char* kExcludeAttribute = "user.plat.exclude_from_backup";

// Flags the file system could not hold, kept for the life of the process so they still read back.
struct Fallbacks {
    // Each map is keyed by normalized path; an entry here wins over whatever the file system
    // reports for that path.
    std::mutex mutex;
    std::map<std::string, bool, std::less<>> excluded;
    std::map<std::string, bool, std::less<>> immutable;
    std::map<std::string, std::string, std::less<>> protection;
};

Fallbacks& fallbacks() {
    static NeverDestroyed<Fallbacks> f;
    return *f;
}

// Owns one descriptor and closes it on destruction, unless close() already ran and left -1, so a
// descriptor is never closed twice.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // Closes now and reports the close error, which for some file systems is where a write failure shows.
    int close() {
        int r = ::close(fd_);
        fd_ = -1;
        return r;
    }

private:
    int fd_;
};

// Strips trailing slashes but keeps a lone root: "/a/b//" becomes "/a/b", "/" stays "/", and an
// empty path stays empty, which writers reject with ENOENT.
std::string normalized(std::string_view path) {
    std::string p(path);
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    return p;
}

// "prefs" gives ".", "/prefs" gives "/", "/a/b/prefs" gives "/a/b".
std::string parentOf(const std::string& p) {
    auto slash = p.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return p.substr(0, slash);
}

std::string nameOf(const std::string& p) {
    auto slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

// write may take fewer bytes than offered, so this loops until all are written, retrying on EINTR.
// On false, errno still holds the failing write's error for the caller; an empty span succeeds
// without a call.
bool writeAll(int fd, std::span<const uint8_t> bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

void syncFolder(const std::string& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd); // best effort: the rename is already visible, this only makes it durable sooner
        ::close(fd);
    }
}

// Writes the target itself. With O_TRUNC the old contents are gone as soon as the open succeeds,
// so a later failure leaves the file partly written; writeAtomically avoids that.
Result<void> writeInPlace(const std::string& p, std::span<const uint8_t> bytes, const WriteOptions& options) {
    if (auto e = Faults::check("file.open", p))
        return fileError(FileOperation::Write, *e, p);
    struct stat before {};
    // Whether the file was there decides below if the mode is applied: an existing file keeps its
    // permissions unless new ones are asked for.
    bool existed = ::stat(p.c_str(), &before) == 0;
    // withoutOverwriting uses O_EXCL, which fails with EEXIST when anything, even a dangling link,
    // stands at the path.
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (options.withoutOverwriting ? O_EXCL : O_TRUNC);
    mode_t mode = options.permissions.value_or(0644);
    // O_NONBLOCK: a FIFO in the file's place fails the open (no reader) instead of blocking it for good.
    Fd fd(::open(p.c_str(), flags | O_NONBLOCK, mode));
    if (fd.get() < 0)
        return fileError(FileOperation::Write, errno, p);
    if (struct stat st {}; ::fstat(fd.get(), &st) == 0 && !S_ISREG(st.st_mode))
        return fileError(FileOperation::Write, EINVAL, p); // a device (a link to /dev/zero) keeps nothing
    // open's mode is narrowed by the umask and ignored for an existing file, so fchmod sets the
    // exact mode.
    if ((options.permissions || !existed) && ::fchmod(fd.get(), mode) != 0)
        return fileError(FileOperation::Write, errno, p);
    if (auto e = Faults::check("file.write", p))
        return fileError(FileOperation::Write, *e, p);
    if (!writeAll(fd.get(), bytes))
        return fileError(FileOperation::Write, errno, p);
    if (fd.close() != 0)
        return fileError(FileOperation::Write, errno, p);
    return {};
}

// Where the file system holds no user attributes the flag stays in the process table, under the path the new
// file takes.
void carryExclusion(int fd, const std::string& p) {
    // Sets the attribute on the open temporary file before it is renamed into place; when that is
    // refused, the table keeps the flag under the target path instead.
    if (::fsetxattr(fd, kExcludeAttribute, "1", 1, 0) == 0)
        return;
    auto& f = fallbacks();
    std::lock_guard lock(f.mutex);
    f.excluded[p] = true;
}

// Writes a temporary file in the same folder, makes it durable, then renames it over the target,
// so readers see either the old or the whole new file. The folder is shared because rename works
// only within one file system.
Result<void> writeAtomically(const std::string& p, std::span<const uint8_t> bytes,
                             const WriteOptions& options) {
    if (auto e = Faults::check("file.open", p))
        return fileError(FileOperation::Write, *e, p);
    // An early refusal; the exclusive rename further down refuses again should a file appear in
    // between.
    if (options.withoutOverwriting && ::access(p.c_str(), F_OK) == 0)
        return fileError(FileOperation::Write, EEXIST, p);
    // "/a/b/prefs" gives "/a/b/.prefs.XXXXXX": a hidden sibling whose X's mkostemp replaces,
    // creating it exclusively with mode 0600.
    std::string temp = parentOf(p) + "/." + nameOf(p) + ".XXXXXX";
    Fd fd(::mkostemp(temp.data(), O_CLOEXEC));
    if (fd.get() < 0)
        return fileError(FileOperation::Write, errno, p);
    // From here on every failure removes the temporary file, so the target is untouched.
    auto failWith = [&](int err) -> Result<void> {
        ::unlink(temp.c_str());
        return fileError(FileOperation::Write, err, p);
    };
    // The mode is the one asked for, else that of the regular file being replaced, else 0644.
    // Without the fchmod the result would keep mkostemp's 0600.
    mode_t mode = 0644;
    struct stat existing {};
    if (options.permissions)
        mode = *options.permissions;
    else if (::stat(p.c_str(), &existing) == 0 && S_ISREG(existing.st_mode))
        mode = existing.st_mode & 07777;
    if (::fchmod(fd.get(), mode) != 0)
        return failWith(errno);
    // The new file stands for the old one: a rewrite must not bring back into backups what was kept out of
    // them (the flag is asked for once, when the file is first written).
    if (FileManager::defaultManager().isExcludedFromBackup(p))
        carryExclusion(fd.get(), p);
    if (auto e = Faults::check("file.write", p))
        return failWith(*e);
    // fsync before the rename, so that the name never points at data still only in memory.
    if (!writeAll(fd.get(), bytes) || ::fsync(fd.get()) != 0)
        return failWith(errno);
    if (fd.close() != 0)
        return failWith(errno);
    if (auto e = Faults::check("file.rename", p))
        return failWith(*e);
    if (options.withoutOverwriting) {
        // RENAME_NOREPLACE fails with EEXIST when the target exists, and with EINVAL or ENOSYS
        // where the kernel or file system lacks it.
        if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, p.c_str(), RENAME_NOREPLACE) != 0) {
            if (errno != EINVAL && errno != ENOSYS)
                return failWith(errno);
            // No exclusive rename on this file system: a hard link fails the same way when the target exists.
            if (::link(temp.c_str(), p.c_str()) != 0)
                return failWith(errno);
            ::unlink(temp.c_str());
        }
    } else if (::rename(temp.c_str(), p.c_str()) != 0) {
        return failWith(errno);
    }
    // Syncs the folder so the new name itself is on disk.
    syncFolder(parentOf(p));
    return {};
}

// lstat, so a dangling link counts as present. On false, errno is left from lstat for callers to
// report.
bool lexists(const std::string& p, struct stat* st = nullptr) {
    struct stat local {};
    return ::lstat(p.c_str(), st ? st : &local) == 0;
}

// A Modify error with EEXIST against the source, carrying the destination under
// NSDestinationFilePath.
Error existsError(const std::string& from, const std::string& to) {
    Error e = fileError(FileOperation::Modify, EEXIST, from);
    e.userInfo.set("NSDestinationFilePath", Value(to));
    return e;
}

} // namespace

// Opens without waiting, rejects anything but a regular file within kMaxReadDataBytes, then reads
// in 64 KiB chunks until end of file. The buffer is reserved from the size fstat gave; a file that
// shrank since simply ends sooner.
Result<Data> readData(std::string_view path) {
    std::string p(path);
    if (auto e = Faults::check("file.open", p))
        return fileError(FileOperation::Read, *e, p);
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer that never comes.
    Fd fd(::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0)
        return fileError(FileOperation::Read, errno, p);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return fileError(FileOperation::Read, errno, p);
    if (S_ISDIR(st.st_mode))
        return fileError(FileOperation::Read, EISDIR, p);
    // What an app keeps in its container is regular files. A FIFO, a socket or a device in a file's place
    // (a link to /dev/zero) would hang the reader or never end: refused as unreadable.
    if (!S_ISREG(st.st_mode))
        return fileError(FileOperation::Read, EINVAL, p);
    // A size over the limit fails with EFBIG before anything is read.
    if (static_cast<uint64_t>(st.st_size) > kMaxReadDataBytes)
        return fileError(FileOperation::Read, EFBIG, p);
    if (auto e = Faults::check("file.read", p))
        return fileError(FileOperation::Read, *e, p);
    Data out;
    out.reserve(static_cast<size_t>(st.st_size));
    uint8_t buffer[65536];
    while (true) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fileError(FileOperation::Read, errno, p);
        }
        if (n == 0)
            break;
        if (out.size() + static_cast<size_t>(n) > kMaxReadDataBytes) // grew while it was read
            return fileError(FileOperation::Read, EFBIG, p);
        out.insert(out.end(), buffer, buffer + n);
    }
    return out;
}

// Only an empty path normalizes to empty. options.atomic picks the rename-based write; otherwise
// the file is rewritten in place.
Result<void> writeData(std::string_view path, std::span<const uint8_t> bytes, const WriteOptions& options) {
    std::string p = normalized(path);
    if (p.empty())
        return fileError(FileOperation::Write, ENOENT, p);
    return options.atomic ? writeAtomically(p, bytes, options) : writeInPlace(p, bytes, options);
}

FileManager& FileManager::defaultManager() {
    static NeverDestroyed<FileManager> fm;
    return *fm;
}

// Answers only for the user domain, with one path per directory, taken from AppHome; any other
// mask gives an empty list.
std::vector<std::string> FileManager::urls(SearchPathDirectory directory, int domainMask) const {
    if ((domainMask & UserDomainMask) == 0)
        return {};
    switch (directory) {
    case SearchPathDirectory::Library:
        return {AppHome::library()};
    case SearchPathDirectory::Document:
        return {AppHome::documents()};
    case SearchPathDirectory::Caches:
        return {AppHome::caches()};
    case SearchPathDirectory::ApplicationSupport:
        return {AppHome::applicationSupport()};
    }
    return {};
}

// Makes the folder with mode 0700 on every call and ignores a failure. The answer always ends in
// '/'.
std::string FileManager::temporaryDirectory() const {
    std::string tmp = AppHome::tmp();
    (void)createDirectory(tmp, true, Dictionary{{NSFilePosixPermissions, Value(0700)}});
    return tmp + "/";
}

// stat follows links, so a dangling link answers false here, unlike lexists.
bool FileManager::fileExists(std::string_view path, bool* isDirectory) const {
    struct stat st {};
    std::string p(path);
    if (p.empty() || ::stat(p.c_str(), &st) != 0)
        return false;
    if (isDirectory)
        *isDirectory = S_ISDIR(st.st_mode);
    return true;
}

// access checks with the process's real IDs, and follows links.
bool FileManager::isWritable(std::string_view path) const {
    std::string p(path);
    return !p.empty() && ::access(p.c_str(), W_OK) == 0;
}

// Following a link, the path must be a folder. The names, without "." and "..", come back sorted,
// so their order does not depend on the folder's own order.
Result<std::vector<std::string>> FileManager::contentsOfDirectory(std::string_view path) const {
    std::string p = normalized(path);
    if (auto e = Faults::check("file.open", p))
        return fileError(FileOperation::Read, *e, p);
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0)
        return fileError(FileOperation::Read, errno, p);
    if (!S_ISDIR(st.st_mode))
        return fileError(FileOperation::Read, EISDIR, p); // a file is no folder: 256, not "missing"
    std::error_code ec;
    std::vector<std::string> names;
    // increment(ec) stops at the first error, and any error fails the whole listing instead of
    // answering part of it.
    for (fs::directory_iterator it(p, ec), end; !ec && it != end; it.increment(ec))
        names.push_back(it->path().filename().string());
    if (ec)
        return fileError(FileOperation::Read, ec.value(), p);
    std::sort(names.begin(), names.end());
    return names;
}

Result<void> FileManager::createDirectory(std::string_view path, bool withIntermediateDirectories,
                                          const Dictionary& attributes) const {
    std::string p = normalized(path);
    if (p.empty())
        return fileError(FileOperation::Write, ENOENT, p);
    if (auto e = Faults::check("file.mkdir", p))
        return fileError(FileOperation::Write, *e, p);
    mode_t mode = 0755;
    // Asked permissions are masked to the permission bits; without them folders are made 0755.
    if (const Value* m = attributes.find(NSFilePosixPermissions); m && m->isNumber())
        mode = static_cast<mode_t>(m->integerValue()) & 07777;

    // Makes one folder. existingIsFine accepts an EEXIST only when stat, following a link, finds a
    // folder there; a file at that path fails.
    auto makeOne = [mode](const std::string& dir, bool existingIsFine) -> Result<void> {
        if (::mkdir(dir.c_str(), mode) == 0) {
            if (::chmod(dir.c_str(), mode) != 0) // the process umask must not narrow what was asked for
                return fileError(FileOperation::Write, errno, dir);
            return {};
        }
        int err = errno;
        struct stat st {};
        if (err == EEXIST && existingIsFine && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            return {};
        return fileError(FileOperation::Write, err, dir);
    };

    if (!withIntermediateDirectories)
        return makeOne(p, false);
    // Walks each prefix from the first slash after position 0: "/a/b/c" tries "/a", "/a/b", then
    // makes "/a/b/c". Existing prefixes keep their modes; a prefix that is no folder fails with
    // EEXIST naming that prefix.
    for (size_t pos = p.find('/', 1); pos != std::string::npos; pos = p.find('/', pos + 1)) {
        std::string prefix = p.substr(0, pos);
        struct stat st {};
        if (::stat(prefix.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode))
                return fileError(FileOperation::Write, EEXIST, prefix);
            continue;
        }
        if (auto r = makeOne(prefix, true); !r)
            return r;
    }
    return makeOne(p, true);
}

// Always written atomically. A protection class is recorded only after the write, so if that step
// fails the file stays written.
Result<void> FileManager::createFile(std::string_view path, std::span<const uint8_t> contents,
                                     const Dictionary& attributes) const {
    WriteOptions options;
    options.atomic = true;
    if (const Value* m = attributes.find(NSFilePosixPermissions); m && m->isNumber())
        options.permissions = static_cast<mode_t>(m->integerValue()) & 07777;
    if (auto r = writeData(path, contents, options); !r)
        return r;
    if (const Value* protection = attributes.find(NSFileProtectionKey); protection && protection->isString())
        return setFileProtection(path, protection->asString());
    return {};
}

// Uses lstat, so a link is unlinked rather than its target, and a folder is removed with all it
// holds. Only the table entries under this exact path are dropped.
Result<void> FileManager::removeItem(std::string_view path) const {
    std::string p = normalized(path);
    if (auto e = Faults::check("file.remove", p))
        return fileError(FileOperation::Modify, *e, p);
    struct stat st {};
    // errno comes from lstat, usually ENOENT.
    if (!lexists(p, &st))
        return fileError(FileOperation::Modify, errno, p);
    if (S_ISDIR(st.st_mode)) {
        std::error_code ec;
        fs::remove_all(p, ec); // never follows symlinks inside the tree
        if (ec)
            return fileError(FileOperation::Modify, ec.value(), p);
    } else if (::unlink(p.c_str()) != 0) {
        return fileError(FileOperation::Modify, errno, p);
    }
    std::lock_guard lock(fallbacks().mutex);
    fallbacks().excluded.erase(p);
    fallbacks().immutable.erase(p);
    fallbacks().protection.erase(p);
    return {};
}

// The source must exist and the destination must not. Then comes an exclusive rename, a plain
// rename where that is unsupported, and across file systems a copy followed by removing the
// source. The fault is looked up by destination but reported against the source.
Result<void> FileManager::moveItem(std::string_view from, std::string_view to) const {
    std::string src = normalized(from), dst = normalized(to);
    if (!lexists(src))
        return fileError(FileOperation::Modify, errno, src);
    if (lexists(dst))
        return existsError(src, dst);
    if (auto e = Faults::check("file.rename", dst))
        return fileError(FileOperation::Modify, *e, src);
    if (::renameat2(AT_FDCWD, src.c_str(), AT_FDCWD, dst.c_str(), RENAME_NOREPLACE) == 0)
        return {};
    // errno is saved at once, because lexists below may overwrite it.
    int err = errno;
    if (err == EEXIST)
        return existsError(src, dst);
    if (err == EINVAL || err == ENOSYS) {
        if (lexists(dst))
            return existsError(src, dst);
        if (::rename(src.c_str(), dst.c_str()) == 0)
            return {};
        err = errno;
    }
    if (err != EXDEV)
        return fileError(FileOperation::Modify, err, src);
    // Another file system: copy, then remove the source only once the copy is complete.
    if (auto r = copyItem(src, dst); !r)
        return r;
    return removeItem(src);
}

// Copies folders recursively and links as links. The destination did not exist before, so removing
// it on failure takes away only the partial copy.
Result<void> FileManager::copyItem(std::string_view from, std::string_view to) const {
    std::string src = normalized(from), dst = normalized(to);
    if (!lexists(src))
        return fileError(FileOperation::Read, errno, src);
    if (lexists(dst))
        return existsError(src, dst);
    if (auto e = Faults::check("file.write", dst))
        return fileError(FileOperation::Write, *e, dst);
    std::error_code ec;
    fs::copy(src, dst, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove_all(dst, ignored); // no half copy left behind
        return fileError(FileOperation::Write, ec.value(), dst);
    }
    return {};
}

// statx without following a link, so a link reports its own type and size. The creation date is
// the birth time where the file system gives one, else the modification date. Immutable comes from
// isImmutable, the protection class only from the table.
Result<Dictionary> FileManager::attributesOfItem(std::string_view path) const {
    std::string p = normalized(path);
    struct statx stx {};
    if (::statx(AT_FDCWD, p.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &stx) != 0)
        return fileError(FileOperation::Modify, errno, p);
    // Example: tv_sec 10 and tv_nsec 500000000 give 10.5 seconds.
    auto seconds = [](const statx_timestamp& t) { return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9; };
    const char* type = S_ISREG(stx.stx_mode)   ? NSFileTypeRegular
                       : S_ISDIR(stx.stx_mode) ? NSFileTypeDirectory
                       : S_ISLNK(stx.stx_mode) ? NSFileTypeSymbolicLink
                                               : NSFileTypeUnknown;
    // The file system dates files by the real clock; the device's clock may run ahead of it (skipped or
    // advanced), and every date the app compares a file's with is on the device's clock.
    const double ahead = Clock::aheadOfRealTime();
    double modified = seconds(stx.stx_mtime) + ahead;
    double created = (stx.stx_mask & STATX_BTIME) ? seconds(stx.stx_btime) + ahead : modified;
    Dictionary attrs;
    attrs.set(NSFileSize, Value(static_cast<uint64_t>(stx.stx_size)));
    attrs.set(NSFileType, Value(type));
    attrs.set(NSFileCreationDate, Value(Date(created)));
    attrs.set(NSFileModificationDate, Value(Date(modified)));
    attrs.set(NSFilePosixPermissions, Value(static_cast<int64_t>(stx.stx_mode & 07777)));
    attrs.set(NSFileImmutable, Value(isImmutable(p)));
    if (auto protection = fileProtection(p))
        attrs.set(NSFileProtectionKey, Value(*protection));
    return attrs;
}

// Applies permissions, modification date, protection, then immutable, stopping at the first
// failure; changes made before it stay. chmod and utimensat follow links.
Result<void> FileManager::setAttributes(const Dictionary& attributes, std::string_view path) const {
    std::string p = normalized(path);
    if (!lexists(p))
        return fileError(FileOperation::Modify, errno, p);
    if (const Value* m = attributes.find(NSFilePosixPermissions); m && m->isNumber()) {
        if (::chmod(p.c_str(), static_cast<mode_t>(m->integerValue()) & 07777) != 0)
            return fileError(FileOperation::Modify, errno, p);
    }
    if (const Value* d = attributes.find(NSFileModificationDate); d && d->isDate()) {
        // The date is on the device clock, so the offset is taken back off to get the file
        // system's real-clock time.
        double t = d->asDate().timeIntervalSince1970() - Clock::aheadOfRealTime();
        struct timespec times[2];
        times[0].tv_nsec = UTIME_OMIT;
        times[0].tv_sec = 0;
        // Splits seconds from the fraction: 100.25 gives tv_sec 100 and tv_nsec 250000000.
        // UTIME_OMIT leaves the access time as it is.
        times[1].tv_sec = static_cast<time_t>(t);
        times[1].tv_nsec = static_cast<long>((t - static_cast<double>(times[1].tv_sec)) * 1e9);
        if (::utimensat(AT_FDCWD, p.c_str(), times, 0) != 0)
            return fileError(FileOperation::Modify, errno, p);
    }
    if (const Value* protection = attributes.find(NSFileProtectionKey);
        protection && protection->isString()) {
        if (auto r = setFileProtection(p, protection->asString()); !r)
            return r;
    }
    // Handled last: an immutable file refuses chmod and time changes, so the earlier steps go
    // through first.
    if (const Value* immutable = attributes.find(NSFileImmutable); immutable && immutable->isNumber())
        return setImmutable(p, immutable->boolValue());
    return {};
}

// Success on disk clears any table entry, so the attribute speaks again. Removing an absent
// attribute (ENODATA) is success. Where the file system refuses user attributes (ENOTSUP, EPERM,
// EACCES), the table keeps the flag and success is answered; any other error is reported.
Result<void> FileManager::setExcludedFromBackup(std::string_view path, bool excluded) const {
    std::string p = normalized(path);
    if (auto e = Faults::check("file.xattr", p))
        return fileError(FileOperation::Modify, *e, p);
    if (::access(p.c_str(), F_OK) != 0)
        return fileError(FileOperation::Modify, errno, p);
    int r = excluded ? ::setxattr(p.c_str(), kExcludeAttribute, "1", 1, 0)
                     : ::removexattr(p.c_str(), kExcludeAttribute);
    int err = r == 0 ? 0 : errno;
    auto& f = fallbacks();
    std::lock_guard lock(f.mutex);
    if (r == 0 || (!excluded && err == ENODATA)) {
        f.excluded.erase(p);
        return {};
    }
    if (err == ENOTSUP || err == EPERM || err == EACCES) {
        f.excluded[p] = excluded;
        return {};
    }
    return fileError(FileOperation::Modify, err, p);
}

// A table entry, even false, wins over the attribute. Otherwise only an attribute of exactly the
// one byte '1' counts; a missing file or attribute answers false.
bool FileManager::isExcludedFromBackup(std::string_view path) const {
    std::string p = normalized(path);
    {
        auto& f = fallbacks();
        std::lock_guard lock(f.mutex);
        if (auto it = f.excluded.find(p); it != f.excluded.end())
            return it->second;
    }
    char value[8] = {};
    ssize_t n = ::getxattr(p.c_str(), kExcludeAttribute, value, sizeof value);
    return n == 1 && value[0] == '1';
}

// Opens the path to reach the inode flags by ioctl; only a failed open is reported. When the flags
// cannot be read or set, for example without the privilege the immutable bit needs, the table
// keeps the wish and success is answered.
Result<void> FileManager::setImmutable(std::string_view path, bool immutable) const {
    std::string p = normalized(path);
    Fd fd(::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0)
        return fileError(FileOperation::Modify, errno, p);
    int flags = 0;
    bool done = false;
    if (::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) == 0) {
        flags = immutable ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        done = ::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags) == 0;
    }
    auto& f = fallbacks();
    std::lock_guard lock(f.mutex);
    if (done)
        f.immutable.erase(p);
    else
        f.immutable[p] = immutable;
    return {};
}

// The table wins; otherwise the bit counts only where stx_attributes_mask says the file system
// reports it. A failed statx answers false.
bool FileManager::isImmutable(std::string_view path) const {
    std::string p = normalized(path);
    {
        auto& f = fallbacks();
        std::lock_guard lock(f.mutex);
        if (auto it = f.immutable.find(p); it != f.immutable.end())
            return it->second;
    }
    struct statx stx {};
    if (::statx(AT_FDCWD, p.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &stx) != 0)
        return false;
    return (stx.stx_attributes_mask & STATX_ATTR_IMMUTABLE) && (stx.stx_attributes & STATX_ATTR_IMMUTABLE);
}

// Only checks that the path exists and records the class in the table: nothing is stored on disk,
// so it lasts as long as the process.
Result<void> FileManager::setFileProtection(std::string_view path, std::string protectionClass) const {
    std::string p = normalized(path);
    if (::access(p.c_str(), F_OK) != 0)
        return fileError(FileOperation::Modify, errno, p);
    auto& f = fallbacks();
    std::lock_guard lock(f.mutex);
    f.protection[p] = std::move(protectionClass);
    return {};
}

std::optional<std::string> FileManager::fileProtection(std::string_view path) const {
    std::string p = normalized(path);
    auto& f = fallbacks();
    std::lock_guard lock(f.mutex);
    if (auto it = f.protection.find(p); it != f.protection.end())
        return it->second;
    return std::nullopt;
}

namespace {
Result<struct statvfs> volumeStats(std::string_view path) {
    std::string p = normalized(path);
    if (auto e = Faults::check("file.statvfs", p))
        return fileError(FileOperation::Read, *e, p);
    struct statvfs v {};
    if (::statvfs(p.c_str(), &v) != 0)
        return fileError(FileOperation::Read, errno, p);
    return v;
}
} // namespace

Result<uint64_t> FileManager::volumeAvailableCapacity(std::string_view path) const {
    auto v = volumeStats(path);
    if (!v)
        return v.error();
    // f_bavail counts the blocks open to unprivileged use, in f_frsize units: 1000 blocks of 4096
    // bytes give 4096000.
    return static_cast<uint64_t>(v->f_bavail) * v->f_frsize;
}

Result<uint64_t> FileManager::volumeTotalCapacity(std::string_view path) const {
    auto v = volumeStats(path);
    if (!v)
        return v.error();
    // f_blocks counts every block of the volume, including those held back for the superuser.
    return static_cast<uint64_t>(v->f_blocks) * v->f_frsize;
}

} // namespace plat
