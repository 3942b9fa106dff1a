/*
 * Writes crash record files as JSON text, one section per line, and reads them back. A VZRFile
 * holds the descriptor, the nesting depth, a needsComma flag and an optional heap buffer, and
 * every structural and value call ends in VZRFileWriteBytes. That function either fills the buffer
 * or hands the bytes straight to writeFully. A writer is opened with VZRFileInitWithPathMode, fed
 * sections, objects, arrays, keys and values in document order, then flushed or closed, and
 * writeFailed stays set once any bytes are lost. Reading splits the file at newlines and parses
 * each line alone, with helpers to clamp times, check unsigned values and decode hex.
 */
#include "crash/capture/VZRFile.hpp"

#include "crash/capture/VZRContext.hpp"
#include "crash/capture/VZRSDKLog.hpp"
#include "crash/capture/VZRUtilities.hpp"

#include "platform/foundation/DamagedFile.hpp"
#include "platform/foundation/Json.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <span>

namespace {

// Atomic so a test can swap the function while writers run; writeFully loads it once per piece, so
// one piece never mixes two functions.
std::atomic<VZRFileWriteFunction> writeFunction{&::write};

// Both digits of every byte, so the buffered hex path stores two characters per byte in one move.
struct HexPairTable {
    // pairs[b] holds kVZRHexDigits[b >> 4] then kVZRHexDigits[b & 0x0f]; for 0x3c that is digit 3
    // followed by digit 12.
    char pairs[256][2];
    constexpr HexPairTable() : pairs{} {
        for (int b = 0; b < 256; ++b) {
            pairs[b][0] = kVZRHexDigits[b >> 4];
            pairs[b][1] = kVZRHexDigits[b & 0x0f];
        }
    }
};
// Constant-initialized, so nothing has to run at startup to fill the table before a crash path
// reads it.
constexpr HexPairTable kHexPairs;

// The length of the well-formed UTF-8 sequence that starts at `p` (no overlong forms, no surrogates, nothing
// above U+10FFFF), or 0 when the byte there does not start one.
size_t utf8SequenceLength(const unsigned char* p, size_t remaining) {
    // ASCII is one byte; C0, C1 and F5..FF fall to the final else and give 0.
    const unsigned char b = p[0];
    if (b < 0x80)
        return 1;
    size_t length = 0;
    // Narrowed second-byte ranges exclude bad forms: E0 needs A0..BF (overlong), ED needs 80..9F
    // (surrogates), F0 needs 90..BF (overlong), F4 needs 80..8F (above U+10FFFF). Example: E2 82
    // AC gives 3.
    unsigned char low = 0x80, high = 0xBF; // bounds of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
        length = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
        length = 3;
        if (b == 0xE0)
            low = 0xA0;
        else if (b == 0xED)
            high = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        length = 4;
        if (b == 0xF0)
            low = 0x90;
        else if (b == 0xF4)
            high = 0x8F;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text counts as invalid, not as a shorter sequence.
    if (remaining < length || p[1] < low || p[1] > high)
        return 0;
    for (size_t i = 2; i < length; ++i) {
        if (p[i] < 0x80 || p[i] > 0xBF)
            return 0;
    }
    return length;
}

// Empty input is valid; one bad sequence anywhere makes the whole text invalid.
bool isValidUtf8(const unsigned char* p, size_t length) {
    for (size_t i = 0; i < length;) {
        const size_t n = utf8SequenceLength(p + i, length - i);
        if (n == 0)
            return false;
        i += n;
    }
    return true;
}

bool needsEscaping(const unsigned char* p, size_t length) {
    for (size_t i = 0; i < length;) {
        // Quotes, backslashes and control bytes are tested first because utf8SequenceLength
        // accepts them as one-byte ASCII; DEL (0x7F) is left as it is.
        if (p[i] < 0x20 || p[i] == '"' || p[i] == '\\')
            return true;
        const size_t n = utf8SequenceLength(p + i, length - i);
        if (n == 0)
            return true;
        i += n;
    }
    return false;
}

// At most 50 write calls; a short write goes on with the rest. Only a complete write counts.
bool writeFully(VZRFile* file, const char* bytes, size_t length) {
    const VZRFileWriteFunction write = writeFunction.load();
    size_t remaining = length;
    // An EINTR retry still uses up one of the kVZRFileMaxWriteCalls calls, so interruptions cannot
    // loop forever.
    for (int call = 0; call < kVZRFileMaxWriteCalls && remaining > 0; ++call) {
        const ssize_t n = write(file->fd, bytes, remaining);
        if (n < 0 && errno == EINTR)
            continue;
        // A zero-byte write, or a count larger than was asked for, is treated as failure instead
        // of being retried.
        if (n <= 0 || static_cast<size_t>(n) > remaining) {
            file->writeFailed = true;
            return false;
        }
        bytes += n;
        remaining -= static_cast<size_t>(n);
    }
    // Bytes still left after the last allowed call mark the writer failed.
    if (remaining > 0) {
        file->writeFailed = true;
        return false;
    }
    // Only a whole piece is counted, so a piece that failed halfway adds nothing to totalBytes
    // even if some of it reached the file.
    file->totalBytes += length;
    return true;
}

void flush(VZRFile* file) {
    if (file->bufferCount > 0) {
        // The buffer is emptied even when the write fails: those bytes are dropped and writeFailed
        // records the loss.
        writeFully(file, file->buffer, file->bufferCount);
        file->bufferCount = 0;
    }
}

void openContainer(VZRFile* file, char bracket) {
    // A comma goes before the container only when it follows a sibling; clearing needsComma keeps
    // the first member from getting one.
    if (file->needsComma)
        VZRFileWriteBytes(file, ",", 1);
    VZRFileWriteBytes(file, &bracket, 1);
    ++file->depth;
    file->needsComma = false;
}

void closeContainer(VZRFile* file, const char* bytes, size_t length) {
    VZRFileWriteBytes(file, bytes, length);
    // depth never goes below 0; needsComma is true only inside a container, so after a section's
    // "}\n" at depth 0 the next section's line starts without a comma.
    if (file->depth > 0)
        --file->depth;
    file->needsComma = file->depth > 0;
}

void beginValue(VZRFile* file) {
    if (file->needsComma)
        VZRFileWriteBytes(file, ",", 1);
}

void endValue(VZRFile* file) {
    file->needsComma = true;
}

// The escaped form of bytes that need it, assembled on the stack and written a buffer at a time.
void writeEscaped(VZRFile* file, const unsigned char* p, size_t length) {
    // Each escape is at most 6 bytes and put flushes before it would overflow, so one piece always
    // fits after a flush.
    char out[64];
    size_t used = 0;
    auto put = [&](const char* bytes, size_t n) {
        if (used + n > sizeof out) {
            VZRFileWriteBytes(file, out, used);
            used = 0;
        }
        std::memcpy(out + used, bytes, n);
        used += n;
    };
    for (size_t i = 0; i < length;) {
        const unsigned char b = p[i];
        if (b == '"' || b == '\\') {
            const char pair[2] = {'\\', static_cast<char>(b)};
            put(pair, 2);
            ++i;
            continue;
        }
        // Control bytes skip the UTF-8 check; for other bytes 0 means the byte starts no valid
        // sequence.
        const size_t n = b < 0x20 ? 0 : utf8SequenceLength(p + i, length - i);
        if (n == 0) {
            // A control byte, or a byte that does not form UTF-8: its value as a code point.
            char escape[6] = {'\\', 'u', '0', '0', 0, 0};
            VZRHexFromByte(b, escape + 4);
            put(escape, 6);
            ++i;
            continue;
        }
        put(reinterpret_cast<const char*>(p + i), n);
        i += n;
    }
    // Writes what is left; with nothing left the length is 0 and VZRFileWriteBytes returns without
    // writing.
    VZRFileWriteBytes(file, out, used);
}

// A quoted string, with ":" after it for a key. Short clean ones are assembled in one 16-byte stack buffer.
void writeQuoted(VZRFile* file, const char* text, bool isKey) {
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    const size_t length = std::strlen(text);
    const char* closing = isKey ? "\":" : "\"";
    const size_t closingLength = isKey ? 2 : 1;
    if (needsEscaping(p, length)) {
        VZRFileWriteBytes(file, "\"", 1);
        writeEscaped(file, p, length);
        VZRFileWriteBytes(file, closing, closingLength);
        return;
    }
    // Sized so quote, text and closing fit in 16 bytes: a key under 12 bytes needs at most
    // 1+11+2=14, a value under 13 bytes at most 1+12+1=14.
    if (length < (isKey ? 12u : 13u)) {
        char assembled[16];
        assembled[0] = '"';
        std::memcpy(assembled + 1, text, length);
        std::memcpy(assembled + 1 + length, closing, closingLength);
        VZRFileWriteBytes(file, assembled, 1 + length + closingLength);
        return;
    }
    VZRFileWriteBytes(file, "\"", 1);
    VZRFileWriteBytes(file, text, length);
    VZRFileWriteBytes(file, closing, closingLength);
}

void writeNull(VZRFile* file) {
    VZRFileWriteBytes(file, "null", 4);
}

// Twenty digits hold 2^64-1 (18446744073709551615); the digits come back as a pointer and a
// length.
void writeUnsigned(VZRFile* file, uint64_t value, bool negative) {
    char digits[20];
    size_t length = 0;
    const char* first = VZRFormatUnsigned(value, 10, digits, &length);
    if (negative)
        VZRFileWriteBytes(file, "-", 1);
    VZRFileWriteBytes(file, first, length);
}

void writeSigned(VZRFile* file, int64_t value) {
    // The magnitude of INT64_MIN does not fit a signed type.
    const uint64_t magnitude = value < 0 ? ~static_cast<uint64_t>(value) + 1 : static_cast<uint64_t>(value);
    writeUnsigned(file, magnitude, value < 0);
}

// Hex text goes straight into a buffered writer's buffer; unbuffered (crash-time) writers convert it on the
// stack and write it in chunks of 32 characters.
void writeHex(VZRFile* file, const void* bytes, size_t length) {
    // A null pointer is written as bare null, with no quotes.
    if (!bytes) {
        writeNull(file);
        return;
    }
    const auto* p = static_cast<const uint8_t*>(bytes);
    VZRFileWriteBytes(file, "\"", 1);
    if (file->buffered) {
        while (length > 0) {
            // As for raw bytes, the buffer never holds more than one byte less than its size; a pair of digits
            // that would pass that is written after a flush.
            size_t room = (kVZRFileBufferSize - 1 - file->bufferCount) / 2;
            if (room == 0) {
                flush(file);
                room = (kVZRFileBufferSize - 1) / 2;
            }
            const size_t take = length < room ? length : room;
            char* out = file->buffer + file->bufferCount;
            for (size_t i = 0; i < take; ++i)
                std::memcpy(out + 2 * i, kHexPairs.pairs[p[i]], 2);
            file->bufferCount += 2 * take;
            p += take;
            length -= take;
        }
    } else {
        // 32 characters carry 16 input bytes; each full chunk is one unbuffered write, and a
        // length of 0 yields "".
        char chunk[32];
        size_t used = 0;
        for (size_t i = 0; i < length; ++i) {
            VZRHexFromByte(p[i], chunk + used);
            used += 2;
            if (used == sizeof chunk) {
                VZRFileWriteBytes(file, chunk, used);
                used = 0;
            }
        }
        if (used > 0)
            VZRFileWriteBytes(file, chunk, used);
    }
    VZRFileWriteBytes(file, "\"", 1);
}

void writeString(VZRFile* file, const char* value) {
    // An invalid pointer becomes null, not a quoted string.
    if (VZRIsValidPointer(value))
        writeQuoted(file, value, false);
    else
        writeNull(file);
}

} // namespace

void VZRFileSetWriteFunctionForTesting(VZRFileWriteFunction function) {
    // A null argument restores write(2).
    writeFunction.store(function ? function : &::write);
}

bool VZRFileInitWithPathMode(VZRFile* file, const char* path, bool append, bool buffered) {
    if (!VZRIsValidPointer(file)) {
        VZRSDKLog(VZRLogLevelWarn, "WARN  [%s:%d] Error: file is null\n", VZR_HERE);
        return false;
    }
    *file = VZRFile{};
    if (VZRIsValidPointer(path)) {
        // Crash records carry no data protection here: files are opened plainly. A link is not followed and a
        // FIFO's reader not waited for (O_NONBLOCK means nothing to a regular file's writes).
        file->fd = ::open(
            path, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | (append ? O_APPEND : O_TRUNC),
            0644);
        struct stat st {};
        if (file->fd < 0) {
            VZRSDKLog(VZRLogLevelWarn, "WARN  [%s:%d] Error: Unable to open file %s\n", VZR_HERE, std::strerror(errno));
        } else if (::fstat(file->fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            VZRSDKLog(VZRLogLevelWarn, "WARN  [%s:%d] Error: Unable to open file %s\n", VZR_HERE,
                      "not a regular file");
            ::close(file->fd);
            file->fd = -1;
        } else if (append) {
            // An appending writer starts counting at the current size, so the total reported at
            // close is the file's end offset; a truncated file starts at 0.
            file->totalBytes = static_cast<uint64_t>(st.st_size);
        }
    }
    if (file->fd < 0) {
        VZRSDKLog(VZRLogLevelWarn, "WARN  [%s:%d] Error: file descriptor invalid\n", VZR_HERE);
        return false;
    }
    // When malloc fails the open still succeeds, and the writer falls back to unbuffered writes.
    if (buffered) {
        file->buffer = static_cast<char*>(std::malloc(kVZRFileBufferSize));
        file->buffered = file->buffer != nullptr;
    }
    return true;
}

bool VZRFileInitWithPath(VZRFile* file, const char* path, bool buffered) {
    // Always opens to append.
    return VZRFileInitWithPathMode(file, path, true, buffered);
}

bool VZRFileCloseWithOffset(VZRFile* file, uint64_t* total) {
    if (!VZRIsValidPointer(file))
        return false;
    // Flushes before the buffer is freed; free of a null buffer does nothing.
    if (file->fd >= 0 && file->buffered)
        flush(file);
    std::free(file->buffer);
    if (total)
        *total = file->totalBytes;
    bool ok = true;
    if (file->fd >= 0 && ::close(file->fd) != 0) {
        VZRSDKLog(VZRLogLevelWarn, "WARN  [%s:%d] Error: Unable to close file %s\n", VZR_HERE, std::strerror(errno));
        ok = false;
    }
    *file = VZRFile{};
    return ok;
}

bool VZRFileFlush(VZRFile* file) {
    if (!VZRFileIsOpen(file))
        return false;
    if (file->buffered)
        flush(file);
    // writeFailed is sticky: a failure from any earlier write makes this false even when this
    // flush succeeds.
    return !file->writeFailed;
}

bool VZRFileClose(VZRFile* file) {
    return VZRFileCloseWithOffset(file, nullptr);
}

bool VZRFileIsOpen(const VZRFile* file) {
    return VZRIsValidPointer(file) && file->fd >= 0;
}

void VZRFileWriteBytes(VZRFile* file, const char* bytes, size_t length) {
    if (!VZRFileIsOpen(file) || length == 0)
        return;
    if (!file->buffered) {
        writeFully(file, bytes, length);
        return;
    }
    // The strict < keeps at least one byte of the buffer free; the buffer never holds more than
    // kVZRFileBufferSize - 1 bytes.
    if (file->bufferCount + length < kVZRFileBufferSize) {
        // Most pieces are a few bytes: a loop beats a call to memcpy for them.
        char* out = file->buffer + file->bufferCount;
        if (length <= 16) {
            for (size_t i = 0; i < length; ++i)
                out[i] = bytes[i];
        } else {
            std::memcpy(out, bytes, length);
        }
        file->bufferCount += length;
        return;
    }
    // Example: 900 bytes held and 300 to add: the buffer takes 99 to reach 999 and is flushed,
    // then 201 < 1000 ends the loop and those 201 bytes are buffered.
    while (file->bufferCount + length >= kVZRFileBufferSize) {
        const size_t take = kVZRFileBufferSize - 1 - file->bufferCount;
        std::memcpy(file->buffer + file->bufferCount, bytes, take);
        file->bufferCount += take;
        flush(file);
        bytes += take;
        length -= take;
    }
    std::memcpy(file->buffer + file->bufferCount, bytes, length);
    file->bufferCount += length;
}

// Produces {"name": ; the caller writes the value, and VZRFileEndSection's "}\n" ends the line.
void VZRFileBeginSection(VZRFile* file, const char* name) {
    if (!VZRFileIsOpen(file))
        return;
    openContainer(file, '{');
    VZRFileWriteKey(file, name);
}

void VZRFileEndSection(VZRFile* file) {
    if (!VZRFileIsOpen(file))
        return;
    closeContainer(file, "}\n", 2);
}

void VZRFileBeginObject(VZRFile* file) {
    if (!VZRFileIsOpen(file))
        return;
    openContainer(file, '{');
}

void VZRFileEndObject(VZRFile* file) {
    if (!VZRFileIsOpen(file))
        return;
    closeContainer(file, "}", 1);
}

void VZRFileBeginArray(VZRFile* file) {
    if (!VZRFileIsOpen(file))
        return;
    openContainer(file, '[');
}

void VZRFileEndArray(VZRFile* file) {
    if (!VZRFileIsOpen(file))
        return;
    closeContainer(file, "]", 1);
}

void VZRFileWriteKey(VZRFile* file, const char* name) {
    if (!VZRFileIsOpen(file))
        return;
    if (file->needsComma)
        VZRFileWriteBytes(file, ",", 1);
    // Cleared so the value after the key gets no comma; the value's endValue sets it again for the
    // next key.
    file->needsComma = false;
    // A null or invalid name is written as the empty key "".
    writeQuoted(file, VZRIsValidPointer(name) ? name : "", true);
}

void VZRFileWriteUnsignedField(VZRFile* file, const char* key, uint64_t value) {
    if (!VZRFileIsOpen(file))
        return;
    // VZRFileWriteKey has cleared needsComma, so the value that follows gets no comma.
    VZRFileWriteKey(file, key);
    VZRFileAppendUnsigned(file, value);
}

void VZRFileWriteSignedField(VZRFile* file, const char* key, int64_t value) {
    if (!VZRFileIsOpen(file))
        return;
    VZRFileWriteKey(file, key);
    beginValue(file);
    writeSigned(file, value);
    endValue(file);
}

void VZRFileWriteStringField(VZRFile* file, const char* key, const char* value) {
    if (!VZRFileIsOpen(file))
        return;
    VZRFileWriteKey(file, key);
    VZRFileAppendString(file, value);
}

void VZRFileWriteNSStringField(VZRFile* file, const char* key, std::string_view value) {
    // Empty text writes nothing, not even the key.
    if (value.empty())
        return;
    // The copy gives writeQuoted a NUL-terminated string, since it measures with strlen and a
    // string_view need not be terminated.
    const std::string copy(value);
    VZRFileWriteStringField(file, key, copy.c_str());
}

void VZRFileWriteHexField(VZRFile* file, const char* key, const void* bytes, size_t length) {
    if (!VZRFileIsOpen(file))
        return;
    VZRFileWriteKey(file, key);
    VZRFileAppendHex(file, bytes, length);
}

void VZRFileWriteBoolField(VZRFile* file, const char* key, bool value) {
    if (!VZRFileIsOpen(file))
        return;
    VZRFileWriteKey(file, key);
    beginValue(file);
    VZRFileWriteBytes(file, value ? "true" : "false", value ? 4 : 5);
    endValue(file);
}

void VZRFileAppendUnsigned(VZRFile* file, uint64_t value) {
    if (!VZRFileIsOpen(file))
        return;
    beginValue(file);
    writeUnsigned(file, value, false);
    endValue(file);
}

void VZRFileAppendString(VZRFile* file, const char* value) {
    if (!VZRFileIsOpen(file))
        return;
    beginValue(file);
    writeString(file, value);
    endValue(file);
}

void VZRFileAppendHex(VZRFile* file, const void* bytes, size_t length) {
    if (!VZRFileIsOpen(file))
        return;
    beginValue(file);
    writeHex(file, bytes, length);
    endValue(file);
}

uint64_t VZRFileTime(double secondsSince1970) {
    // Compared as doubles first: converting one past 2^64 (or NaN) to an integer is undefined.
    if (!(secondsSince1970 >= 0))
        return 0;
    if (secondsSince1970 >= static_cast<double>(kVZRFileLatestTime))
        return kVZRFileLatestTime;
    // Truncates toward zero: 12.9 becomes 12.
    return static_cast<uint64_t>(secondsSince1970);
}

std::optional<uint64_t> VZRFileUnsignedValue(const plat::Value* value) {
    if (!value || !value->isInteger())
        return std::nullopt;
    // A negative value of Int kind is refused; any other integer goes through asUInt64.
    if (value->kind() == plat::Value::Kind::Int && value->longLongValue() < 0)
        return std::nullopt;
    return value->asUInt64();
}

std::optional<plat::Array> VZRFileReadSections(const char* path, bool deleteOnFailure,
                                               const VZRFileSectionMap& map, uint64_t maxBytes,
                                               bool* failedNow) {
    // Cleared first so every return path leaves a defined answer.
    if (failedNow)
        *failedNow = false;
    if (!VZRIsValidPointer(path)) {
        VZRSDKLog(VZRLogLevelError, "ERROR [%s:%d] Error: input path is invalid\n", VZR_HERE);
        return std::nullopt;
    }
    std::string why;
    auto bytes = plat::readRegularFile(path, maxBytes, &why);
    if (!bytes) {
        // Only what stands at the path is damage; an open or read that failed may pass, and the keys or
        // records the file holds would be lost with it.
        const bool damaged = !why.empty() && plat::stateFileFault(path, maxBytes).has_value();
        if (failedNow)
            *failedNow = !why.empty() && !damaged;
        // Only damage deletes the file; a read that merely fails now leaves it for a later launch.
        if (deleteOnFailure && damaged)
            ::unlink(path);
        VZRSDKLog(VZRLogLevelWarn, "WARN  [%s:%d] Unable to read file %s\n", VZR_HERE, path);
        return std::nullopt;
    }
    // Each line is parsed on its own, so a line that a crash cut short or that holds bytes which are not
    // UTF-8 costs that line only.
    plat::Array sections;
    std::span<const uint8_t> rest(*bytes);
    while (!rest.empty()) {
        const auto* newline = static_cast<const uint8_t*>(std::memchr(rest.data(), '\n', rest.size()));
        const size_t length = newline ? static_cast<size_t>(newline - rest.data()) : rest.size();
        const std::span<const uint8_t> line = rest.first(length);
        // The newline itself is skipped; a last line with no newline is taken whole. Example:
        // "A\n\nB" gives A, an empty line that is skipped, then B.
        rest = rest.subspan(newline ? length + 1 : length);
        if (line.empty())
            continue;
        auto parsed = plat::JSONSerialization::jsonObject(line);
        if (!parsed)
            continue;
        // An empty map keeps every parsed line; otherwise the map's none drops the line.
        if (!map) {
            sections.push_back(std::move(*parsed));
        } else if (auto kept = map(*parsed)) {
            sections.push_back(std::move(*kept));
        }
    }
    return sections;
}

std::optional<std::string> VZRFileDecodeHexString(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size() / 2);
    // i + 1 < size ignores an odd trailing digit; the first invalid pair ends decoding, so
    // "41zz42" decodes to "A" only.
    for (size_t i = 0; i + 1 < text.size(); i += 2) {
        const uint8_t high = VZRHexNibbleValue(text[i]);
        const uint8_t low = VZRHexNibbleValue(text[i + 1]);
        if (high == 255 || low == 255)
            break;
        bytes.push_back(static_cast<char>(high << 4 | low));
    }
    // Empty text decodes to an empty string, which passes this check.
    if (!isValidUtf8(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()))
        return std::nullopt;
    return bytes;
}
