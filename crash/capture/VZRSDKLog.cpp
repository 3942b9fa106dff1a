#include "crash/capture/VZRSDKLog.hpp"

#include "crash/capture/VZRContext.hpp"
#include "crash/capture/VZRUtilities.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

// Writes all of it; a short write goes on with the rest, so nothing is lost when the kernel takes a piece
// in parts.
void writeAllToLog(int fd, const char* p, size_t length) {
    while (length > 0) {
        const ssize_t n = ::write(fd, p, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        p += n;
        length -= static_cast<size_t>(n);
    }
}

// The open batches, one per thread at most. A slot is claimed and released only by its owner thread, so a
// lookup needs no lock: only the calling thread's own slot can match.
struct SDKLogBatchSlot {
    std::atomic<uintptr_t> owner{0};
    std::atomic<VZRSDKLogBatch*> batch{nullptr};
};
constexpr size_t kSDKLogBatchSlots = 8;
SDKLogBatchSlot sdkLogBatchSlots[kSDKLogBatchSlots];

// The calling thread's identity without a system call (the thread pointer), usable in a signal handler.
uintptr_t sdkLogThreadKey() {
    return static_cast<uintptr_t>(::pthread_self());
}

VZRSDKLogBatch* openBatchOfThisThread() {
    const uintptr_t self = sdkLogThreadKey();
    for (SDKLogBatchSlot& slot : sdkLogBatchSlots)
        if (slot.owner.load(std::memory_order_acquire) == self)
            return slot.batch.load(std::memory_order_acquire);
    return nullptr;
}

void flushBatch(VZRSDKLogBatch* batch) {
    if (batch->used > 0 && batch->fd >= 0)
        writeAllToLog(batch->fd, batch->bytes, batch->used);
    batch->used = 0;
}

// A message is gathered on the stack and written with as few calls as fit (one for any ordinary line, or
// none while a batch is open).
struct LogLine {
    int fd = -1;
    VZRSDKLogBatch* batch = nullptr;
    size_t used = 0;
    char bytes[1024];
};

// Writes what the line holds; what a batch gathered before it goes first, so the order stays.
void flushLine(LogLine& line) {
    if (line.batch)
        flushBatch(line.batch);
    writeAllToLog(line.fd, line.bytes, line.used);
    line.used = 0;
}

// The end of a message: into the batch when one is open, else straight to the file.
void finishLine(LogLine& line) {
    VZRSDKLogBatch* batch = line.batch;
    if (!batch) {
        flushLine(line);
        return;
    }
    if (batch->fd != line.fd || batch->used + line.used > sizeof batch->bytes)
        flushBatch(batch);
    std::memcpy(batch->bytes + batch->used, line.bytes, line.used);
    batch->used += line.used;
    batch->fd = line.fd;
    line.used = 0;
}

void writePiece(LogLine& line, const char* bytes, size_t length) {
    while (length > 0) {
        if (line.used == sizeof line.bytes)
            flushLine(line);
        size_t take = sizeof line.bytes - line.used;
        if (take > length)
            take = length;
        std::memcpy(line.bytes + line.used, bytes, take);
        line.used += take;
        bytes += take;
        length -= take;
    }
}

// One conversion of a format: "%", flags "-" and "0", a width, a precision, a length modifier (hh, h, l, ll,
// z, j, t) and the conversion character.
struct Conversion {
    bool leftAlign = false;
    bool zeroPad = false;
    size_t width = 0;
    bool hasPrecision = false;
    size_t precision = 0;
    char length = 0; // 0, 'H' (hh), 'h', 'l', 'L' (ll), 'z', 'j', 't'
    char conversion = 0;
    size_t size = 0; // characters of the format it spans
};

constexpr size_t kMaxFieldWidth = 256; // a wider field is cut to this

size_t readDecimal(const char*& p) {
    size_t value = 0;
    while (*p >= '0' && *p <= '9') {
        if (value < kMaxFieldWidth)
            value = value * 10 + static_cast<size_t>(*p - '0');
        ++p;
    }
    return value < kMaxFieldWidth ? value : kMaxFieldWidth;
}

// False for a form this formatter does not take (it is then written as text, taking no argument).
bool parseConversion(const char* start, Conversion* c) {
    const char* p = start + 1;
    for (;; ++p) {
        if (*p == '-')
            c->leftAlign = true;
        else if (*p == '0')
            c->zeroPad = true;
        else if (*p != ' ' && *p != '+' && *p != '#')
            break;
    }
    c->width = readDecimal(p);
    if (*p == '.') {
        ++p;
        c->hasPrecision = true;
        c->precision = readDecimal(p);
    }
    if (p[0] == 'h' && p[1] == 'h') {
        c->length = 'H';
        p += 2;
    } else if (p[0] == 'l' && p[1] == 'l') {
        c->length = 'L';
        p += 2;
    } else if (*p == 'h' || *p == 'l' || *p == 'z' || *p == 'j' || *p == 't') {
        c->length = *p++;
    }
    c->conversion = *p;
    if (!c->conversion || !std::strchr("diuxXpsc%", c->conversion))
        return false;
    c->size = static_cast<size_t>(p + 1 - start);
    return true;
}

void writeRepeated(LogLine& line, char fill, size_t count) {
    char run[32];
    std::memset(run, fill, sizeof run);
    while (count > 0) {
        const size_t take = count < sizeof run ? count : sizeof run;
        writePiece(line, run, take);
        count -= take;
    }
}

// `body` padded to the conversion's width; zeros go after the sign and prefix.
void writeField(LogLine& line, const Conversion& c, const char* lead, size_t leadLength, const char* body,
                size_t bodyLength, bool numeric) {
    const size_t length = leadLength + bodyLength;
    const size_t pad = c.width > length ? c.width - length : 0;
    if (!c.leftAlign && !(c.zeroPad && numeric))
        writeRepeated(line, ' ', pad);
    writePiece(line, lead, leadLength);
    if (!c.leftAlign && c.zeroPad && numeric)
        writeRepeated(line, '0', pad);
    writePiece(line, body, bodyLength);
    if (c.leftAlign)
        writeRepeated(line, ' ', pad);
}

void writeNumber(LogLine& line, const Conversion& c, uint64_t value, bool negative) {
    const bool hex = c.conversion == 'x' || c.conversion == 'X' || c.conversion == 'p';
    char digits[20];
    size_t length = 0;
    char* first = VZRFormatUnsigned(value, hex ? 16 : 10, digits, &length);
    if (c.conversion == 'X')
        for (size_t i = 0; i < length; ++i)
            if (first[i] >= 'a' && first[i] <= 'f')
                first[i] = static_cast<char>(first[i] - 'a' + 'A');
    char lead[3];
    size_t leadLength = 0;
    if (negative)
        lead[leadLength++] = '-';
    if (c.conversion == 'p') {
        lead[leadLength++] = '0';
        lead[leadLength++] = 'x';
    }
    // A precision asks for at least that many digits.
    char body[kMaxFieldWidth + 20];
    size_t bodyLength = 0;
    if (c.hasPrecision && c.precision > length) {
        std::memset(body, '0', c.precision - length);
        bodyLength = c.precision - length;
    }
    std::memcpy(body + bodyLength, first, length);
    bodyLength += length;
    writeField(line, c, lead, leadLength, body, bodyLength, !c.hasPrecision);
}

int64_t signedArgument(const Conversion& c, va_list& args) {
    switch (c.length) {
    case 'H':
        return static_cast<signed char>(va_arg(args, int));
    case 'h':
        return static_cast<short>(va_arg(args, int));
    case 'l':
        return va_arg(args, long);
    case 'L':
        return va_arg(args, long long);
    case 'z':
    case 't':
        return va_arg(args, ptrdiff_t);
    case 'j':
        return va_arg(args, intmax_t);
    default:
        return va_arg(args, int);
    }
}

uint64_t unsignedArgument(const Conversion& c, va_list& args) {
    switch (c.length) {
    case 'H':
        return static_cast<unsigned char>(va_arg(args, unsigned));
    case 'h':
        return static_cast<unsigned short>(va_arg(args, unsigned));
    case 'l':
        return va_arg(args, unsigned long);
    case 'L':
        return va_arg(args, unsigned long long);
    case 'z':
    case 't':
        return va_arg(args, size_t);
    case 'j':
        return va_arg(args, uintmax_t);
    default:
        return va_arg(args, unsigned);
    }
}

void writeConversion(LogLine& line, const Conversion& c, va_list& args) {
    switch (c.conversion) {
    case 'd':
    case 'i': {
        const int64_t value = signedArgument(c, args);
        // The magnitude in unsigned arithmetic, so INT64_MIN has one too.
        const uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
        writeNumber(line, c, magnitude, value < 0);
        break;
    }
    case 'u':
    case 'x':
    case 'X':
        writeNumber(line, c, unsignedArgument(c, args), false);
        break;
    case 'p':
        writeNumber(line, c, reinterpret_cast<uintptr_t>(va_arg(args, void*)), false);
        break;
    case 's': {
        const char* s = va_arg(args, const char*);
        if (!VZRIsValidPointer(s)) // a pointer below 4096 would fault just the same as null
            s = "(null)";
        const size_t length = c.hasPrecision ? ::strnlen(s, c.precision) : std::strlen(s);
        writeField(line, c, nullptr, 0, s, length, false);
        break;
    }
    case 'c': {
        const char ch = static_cast<char>(va_arg(args, int));
        writeField(line, c, nullptr, 0, &ch, 1, false);
        break;
    }
    case '%':
        writePiece(line, "%", 1);
        break;
    }
}

// The descriptor of "sdk.log", opened on first use; -1 when it cannot be opened now (tried again next time).
int logDescriptor(VZRWritableContext& writable, const char* path) {
    int fd = writable.logFd.load();
    if (fd >= 0)
        return fd;
    fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return -1;
    int expected = -1;
    if (!writable.logFd.compare_exchange_strong(expected, fd)) {
        // Another thread opened it first; keep one descriptor.
        ::close(fd);
        return expected;
    }
    return fd;
}

} // namespace

void VZRSDKLog(int level, const char* format, ...) {
    VZRContext& context = VZRSharedContext();
    VZRReadOnlyContext* readonly = context.readonly.load();
    VZRWritableContext* writable = context.writable.load();
    if (!VZRIsValidPointer(readonly) || !VZRIsValidPointer(writable) || !VZRIsValidPointer(format))
        return;
    const char* path = readonly->logPath.load();
    if (!VZRIsValidPointer(path) || level < writable->logThreshold.load())
        return;
    const int fd = logDescriptor(*writable, path);
    if (fd < 0)
        return;

    LogLine line;
    line.fd = fd;
    line.batch = openBatchOfThisThread();
    va_list args;
    va_start(args, format);
    const char* text = format; // start of the pending run of literal text
    const char* p = format;
    while (*p) {
        if (*p != '%') {
            ++p;
            continue;
        }
        Conversion conversion;
        if (!parseConversion(p, &conversion)) {
            // Written as text with what follows; no argument is taken.
            p += p[1] ? 2 : 1;
            continue;
        }
        if (p > text)
            writePiece(line, text, static_cast<size_t>(p - text));
        writeConversion(line, conversion, args);
        p += conversion.size;
        text = p;
    }
    if (p > text)
        writePiece(line, text, static_cast<size_t>(p - text));
    va_end(args);
    finishLine(line);
}

void VZRSDKLogBeginBatch(VZRSDKLogBatch* batch) {
    if (!batch)
        return;
    batch->slot = 0;
    batch->used = 0;
    batch->fd = -1;
    const uintptr_t self = sdkLogThreadKey();
    for (SDKLogBatchSlot& slot : sdkLogBatchSlots)
        if (slot.owner.load(std::memory_order_acquire) == self)
            return; // inside another batch of this thread: its lines join that one
    for (size_t i = 0; i < kSDKLogBatchSlots; ++i) {
        uintptr_t expected = 0;
        if (sdkLogBatchSlots[i].owner.compare_exchange_strong(expected, self)) {
            sdkLogBatchSlots[i].batch.store(batch, std::memory_order_release);
            batch->slot = i + 1;
            return;
        }
    }
    // Every slot is taken: this thread's lines are written one by one, as without a batch.
}

void VZRSDKLogEndBatch(VZRSDKLogBatch* batch) {
    if (!batch || batch->slot == 0)
        return;
    SDKLogBatchSlot& slot = sdkLogBatchSlots[batch->slot - 1];
    slot.batch.store(nullptr, std::memory_order_release);
    flushBatch(batch);
    slot.owner.store(0, std::memory_order_release);
    batch->slot = 0;
}
