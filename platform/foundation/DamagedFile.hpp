#pragma once
// Setting aside a stored file that can no longer be read as what it should hold. The owner then starts
// afresh, and the damaged bytes stay on disk beside it for whoever wants to look at them, instead of being
// overwritten by the next write.

#include "platform/foundation/Error.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace plat {

// Renames the file to "<path>.damaged", or "<path>.damaged-2", "-3", ... when that name is taken, and
// answers the new path. Fails (with the rename's error) when the file cannot be moved.
Result<std::string> setAsideDamagedFile(std::string_view path);

// setAsideDamagedFile, then one line on standard error, whatever the logging settings:
// "<owner>: <path> <reason>; set aside as <new path>, <aftermath>" (or "; could not set it aside
// (<error>)"). Answers whether the file is out of the way.
bool setAsideDamagedFileReporting(std::string_view owner, std::string_view path, std::string_view reason,
                                  std::string_view aftermath = "starting empty");

// Whether a file was set aside from this path in an earlier launch ("<path>.damaged" stands beside it). The
// app's files go with a reinstall, these copies too: a state file missing beside one was this installation's,
// lost between setting it aside and writing it again, not one a reinstall removed.
bool wasSetAside(std::string_view path);

// What stands at a state file's path, seen without following a link and without opening it (a named pipe
// would block the open, a link to a device would never end the read).
enum class StateFileKind { missing, file, folder, link, other };
StateFileKind stateFileKind(std::string_view path);

// Why what stands at a state file's path cannot be read as that file, in the words every owner's line uses:
// "is a folder, not a file", "is a symbolic link, not a file", "is a pipe, socket or device, not a file", or
// "is <n> bytes, more than the <maxBytes> it can hold". Seen without following a link and without opening it.
// None for a regular file within maxBytes, and when nothing is there.
std::optional<std::string> stateFileFault(std::string_view path, uint64_t maxBytes = UINT64_MAX);

// Where a state file belongs but something else stands (a folder, a link, a pipe, a device), nothing can
// ever read or replace it: it is set aside with setAsideDamagedFileReporting ("<path> is a folder, not a
// file; ...") and true is answered. False when a file or nothing is there, or when it could not be moved.
bool setAsideUnlessFile(std::string_view owner, std::string_view path,
                        std::string_view aftermath = "starting empty");

// A file over maxBytes where a state file belongs can never be read back as one (its owner never writes so
// much): it is set aside with setAsideDamagedFileReporting ("<path> is <n> bytes, more than the <maxBytes> it
// can hold; ...") and true is answered, moved or not. False for anything else. For owners whose read must
// not take a failure to open or read for damage (it may pass), where readStateFile would.
bool setAsideIfLargerThan(std::string_view owner, std::string_view path, uint64_t maxBytes,
                          std::string_view aftermath = "starting empty");

// Makes the folder `path`, with the folders above it that are missing (`attributes` as createDirectory takes
// them, for the folders it makes). Where one of them belongs, inside the app home or the device folder, but
// something else stands (a file, a pipe, a link to no folder), no file could ever be kept below it: that is
// set aside first with setAsideDamagedFileReporting ("<path> is a file, not a folder; set aside as ...,
// <aftermath>"). Answers whether the folder is there; the reason when not.
Result<void> makeStateFolder(std::string_view owner, std::string_view path,
                             std::string_view aftermath = "making the folder",
                             const Dictionary& attributes = {});

// What a read of a state file came to, beside its bytes. Only what was read, or seen without opening, and
// found wrong is damage; a failure to open or read (EMFILE, EIO, EACCES) may pass with the next launch or
// the next try, so the file stays as it is, and its owner answers none for now without writing over it as
// though nothing were there.
enum class StateFileRead {
    read,       // the bytes are answered
    missing,    // nothing is there (also where a file stands in the place of a folder on the way)
    damaged,    // no regular file, or more than maxBytes
    unreadable, // it could not be opened or read now
};

// The bytes of the regular file at `path`, at most maxBytes of them, opened without following a link and
// without waiting for a FIFO's writer. None for anything else, with the reason in `*why`: stateFileFault's
// words, or "cannot be read (<error>)"; none with no reason when nothing is there. `*outcome` tells these
// apart. Nothing is set aside: for owners that deal with a damaged file their own way (readStateFile sets it
// aside).
std::optional<std::vector<uint8_t>> readRegularFile(std::string_view path, uint64_t maxBytes,
                                                    std::string* why = nullptr,
                                                    StateFileRead* outcome = nullptr);

// The bytes of a small state file its owner reads back from an earlier launch (an identifier, a token, an
// answer). What can never be read as that file is set aside with one line (setAsideDamagedFileReporting):
// something other than a file in its place, a file over maxBytes. So the owner can write the file again,
// rather than make its state anew at every launch. A file that cannot be opened or read now is kept, with
// one line at the first failed try since it was last read ("<owner>: <path> cannot be read (<error>); kept as
// it is", see firstReadFailureOf): `*outcome` is then `unreadable`, and the owner must not write its state
// anew over it.
// None then, when set aside, and when nothing is there. The owner sets aside, the same way, bytes it cannot
// use.
std::optional<std::vector<uint8_t>> readStateFile(std::string_view owner, std::string_view path,
                                                  uint64_t maxBytes,
                                                  std::string_view aftermath = "starting empty",
                                                  StateFileRead* outcome = nullptr);

// The bytes a stored identifier may hold: printable ASCII with or without the space, letters, digits and
// '-', or letters, digits, '-', '_' and '.' (a name that is safe as a file name).
enum class IdentifierBytes { printable, printableOrSpace, alphanumericOrDash, alphanumericOrDashUnderscoreDot };

// Why a stored identifier (a token an earlier launch wrote, which every request then carries) cannot be one
// its owner made: "empty", "longer than <maxBytes> bytes", or a byte outside `allowed` ("a byte that is no
// printable ASCII", "a byte that is no letter, digit or '-'", "a byte that is no letter, digit, '-', '_' or
// '.'"). None when it can be. Megabytes of text or a control byte there would have every request refused
// for good, so the owner makes a new one instead.
std::optional<std::string> storedIdentifierFault(std::string_view identifier, std::size_t maxBytes,
                                                 IdentifierBytes allowed);

// Why a number read back from an earlier launch (a count, an index, an interval) cannot be one its owner
// wrote: "not a finite number", or "<value> is outside <min>..<max>". None when it can be. A value of the
// right type but out of range (a negative index, 2^32 where 32 bits are meant) is damage as much as text
// in its place, and is read as such, never used.
std::optional<std::string> storedNumberFault(double value, double min, double max);
std::optional<std::string> storedIntegerFault(int64_t value, int64_t min, int64_t max);

// Why a stored time (seconds since 1970) cannot be one its owner wrote: "not a finite number", "at or
// before 1970" (less than a second past it), or "after <latest>" (latest: the clock now plus what the owner allows, or infinity where a
// time ahead of the clock is read otherwise, as "now" say). None when it can be.
std::optional<std::string> storedTimeFault(double secondsSince1970, double latest);

// Whether this is the first failed write of `path` in this process. A full disk fails every later write of
// the same file too: its owner says so once per file and launch, not at every attempt.
bool firstWriteFailureOf(std::string_view path);
// The same for reads: a file that cannot be opened or read now (a permission, too many open files, an I/O
// error) fails every later try of this launch too, and its owner tries again at every use. Once it was read
// (forgetReadFailureOf), a later failure is news again and said.
bool firstReadFailureOf(std::string_view path);
void forgetReadFailureOf(std::string_view path);

// Keeps the damaged part of a file that is otherwise sound (the owner keeps the rest) in a file of its own
// beside it, under the first free name setAsideDamagedFile would take, 0600 (it may hold secrets). Answers
// the new path.
Result<std::string> keepDamagedPart(std::string_view path, std::span<const uint8_t> bytes);

} // namespace plat
