/*
 * Sends every console write through `emit`. While capture is off, `emit` writes the finished line
 * to stdout or stderr and flushes it. While capture is on, it appends the line to in-memory
 * buffers instead. Each public function builds its whole line, LF included, before calling `emit`,
 * so a line is one write or one append under the sink mutex. NSLog lines land in both the stderr
 * buffer and the NSLog-only buffer, so captured stderr shows them in order with device reports.
 */
#include "platform/foundation/Console.hpp"

#include "platform/dispatch/Clock.hpp"
#include "platform/foundation/NeverDestroyed.hpp"
#include "platform/foundation/ProcessInfo.hpp"
#include "platform/foundation/String.hpp"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace plat {
namespace {

// `err` holds every stderr line, NSLog lines included. `nslog` holds only the NSLog lines.
struct Sinks {
    std::mutex mutex;
    bool capturing = false;
    std::string out, err, nslog;
};

Sinks& sinks() {
    static NeverDestroyed<Sinks> s;
    return *s;
}

enum class Target { Out, Err, NSLog };

// The mutex is held across the write and the flush, so lines from different threads are never
// interleaved.
void emit(Target target, const std::string& line) {
    auto& s = sinks();
    std::lock_guard lock(s.mutex);
    if (s.capturing) {
        if (target == Target::Out) {
            s.out += line;
        } else {
            s.err += line;
            if (target == Target::NSLog)
                s.nslog += line;
        }
        return;
    }
    FILE* f = target == Target::Out ? stdout : stderr;
    std::fwrite(line.data(), 1, line.size(), f);
    std::fflush(f);
}

} // namespace

void print(std::string_view text) {
    std::string line(text);
    line += '\n';
    emit(Target::Out, line);
}

std::string debugDescription(std::string_view text) {
    std::string out = "\"";
    // `decodeUTF8` advances `i` past the decoded sequence. The loop has no increment of its own
    // and depends on this.
    for (size_t i = 0; i < text.size();) {
        char32_t cp = String::decodeUTF8(text, i);
        switch (cp) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\'':
            out += "\\'";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case 0:
            out += "\\0";
            break;
        default:
            if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
                char hex[16];
                std::snprintf(hex, sizeof hex, "\\u{%x}", static_cast<unsigned>(cp));
                out += hex;
            } else {
                String::appendUTF8(out, cp);
            }
        }
    }
    out += '"';
    return out;
}

void debugPrint(std::string_view text) {
    emit(Target::Out, debugDescription(text) + "\n");
}

std::string nslogLine(std::string_view text, double wallTime) {
    // `floor` rather than truncation keeps the microseconds positive for times before 1970: -0.5
    // gives second -1 and 500000 microseconds.
    double whole = std::floor(wallTime);
    auto seconds = static_cast<time_t>(whole);
    auto micros = static_cast<long>((wallTime - whole) * 1e6);
    // Floating-point rounding could push the product to 1000000. The clamp keeps the field at six
    // digits.
    if (micros > 999999)
        micros = 999999;
    struct tm local {};
    localtime_r(&seconds, &local);
    // `tm_gmtoff` is seconds east of UTC. An offset of -19800 prints as "-0530": 19800/3600 = 5
    // hours and (19800%3600)/60 = 30 minutes.
    long offset = local.tm_gmtoff;
    char sign = offset < 0 ? '-' : '+';
    if (offset < 0)
        offset = -offset;
    char stamp[160];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d.%06ld%c%02ld%02ld",
                  local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                  local.tm_sec, micros, sign, offset / 3600, (offset % 3600) / 60);
    auto& info = ProcessInfo::processInfo();
    std::string line = stamp;
    line += ' ';
    line += info.processName();
    line += '[' + std::to_string(info.processIdentifier()) + ':' + std::to_string(::gettid()) + "] ";
    line += text;
    return line;
}

void NSLogText(std::string_view text) {
    emit(Target::NSLog, nslogLine(text, Clock::now()) + "\n");
}

void printStandardError(std::string_view text) {
    std::string line(text);
    line += '\n';
    emit(Target::Err, line);
}

void printDevice(std::string_view text) {
    // One report, one line: text from a page or a push (an alert's message, a title) may hold line breaks
    // and terminal control bytes.
    std::string line = "[device] ";
    line += String::printable(text);
    line += '\n';
    emit(Target::Err, line);
}

// The text is cut first, and `printDevice` then makes it printable.
void printDeviceShortened(std::string_view text) {
    printDevice(String::shortened(text, kLongestDeviceText));
}

namespace sim {

// Starting a capture keeps text captured before; only `clearCaptured` empties the buffers.
void Console::startCapture() {
    auto& s = sinks();
    std::lock_guard lock(s.mutex);
    s.capturing = true;
}

// Stopping keeps the captured text, so it can still be read after output goes back to the
// descriptors.
void Console::stopCapture() {
    auto& s = sinks();
    std::lock_guard lock(s.mutex);
    s.capturing = false;
}

std::string Console::capturedStdout() {
    auto& s = sinks();
    std::lock_guard lock(s.mutex);
    return s.out;
}

std::string Console::capturedStderr() {
    auto& s = sinks();
    std::lock_guard lock(s.mutex);
    return s.err;
}

std::string Console::capturedNSLog() {
    auto& s = sinks();
    std::lock_guard lock(s.mutex);
    return s.nslog;
}

void Console::clearCaptured() {
    auto& s = sinks();
    std::lock_guard lock(s.mutex);
    s.out.clear();
    s.err.clear();
    s.nslog.clear();
}

} // namespace sim
} // namespace plat
