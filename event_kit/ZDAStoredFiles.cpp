/*
 * Screens files that an earlier execution left in the kit's folders before they re-enter the
 * upload chain. Each screen checks the file's name first, then reads it within a byte bound, then
 * parses it. Logs go line by line through soundLines() and isSoundLine(); compressed logs and
 * package bodies are inflated first. A sound file goes on untouched, and a partly damaged one is
 * rewritten atomically or has its sound lines moved to a new ".log" of the same name. A file with
 * nothing usable is set aside, and uploadablePackage() repeats the check just before an upload by
 * actually opening the file.
 */
#include "event_kit/ZDAStoredFiles.hpp"

#include "event_kit/ZDAFileUtils.hpp"

#include "platform/foundation/Console.hpp"
#include "platform/foundation/DamagedFile.hpp"
#include "platform/foundation/Faults.hpp"
#include "platform/foundation/FileManager.hpp"
#include "platform/foundation/Json.hpp"
#include "platform/foundation/String.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <charconv>

namespace {

// The record names the kit writes (ZDAEvent and its metadata line).
constexpr std::array<std::string_view, 13> kRecordNames = {"metadata",
                                                           "predefined",
                                                           "custom",
                                                           "app_crashed",
                                                           "app_launched",
                                                           "app_installed",
                                                           "app_terminated",
                                                           "app_memory_warning",
                                                           "app_entered_background",
                                                           "app_entered_foreground",
                                                           "app_became_inactive",
                                                           "app_became_active",
                                                           "unknown-notification"};

// True only for a non-empty run of ASCII digits that fits in uint64_t. For an unsigned target
// from_chars accepts no sign, overflow reports result_out_of_range, and the end check rejects
// trailing bytes. So "12" passes, while "12x", "-1" and "" fail.
bool storedIsDecimal(std::string_view text) {
    uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return !text.empty() && error == std::errc() && end == text.data() + text.size();
}

// This is a view over the bytes with no copy, so it is valid only while `bytes` lives.
std::string_view storedText(const plat::Data& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

} // namespace

// The report's result is ignored; every caller gives up on the file after this call either way.
void ZDAStoredFiles::setAside(const std::string& path, const std::string& reason) {
    (void)plat::setAsideDamagedFileReporting(kOwner, path, reason);
}

std::optional<plat::Data> ZDAStoredFiles::readStored(const std::string& path, uint64_t maxBytes,
                                                     std::string_view aftermath) {
    std::string why;
    auto bytes = plat::readRegularFile(path, maxBytes, &why);
    // A read that comes back with no reason, meaning nothing is there, returns without a line and
    // without setting anything aside.
    if (bytes || why.empty()) {
        return bytes;
    }
    // Only what stands at the path makes damage; an open or read that failed may pass, and the events the
    // file holds would be lost if it were set aside for it.
    if (const auto fault = plat::stateFileFault(path, maxBytes)) {
        setAside(path, *fault);
    } else {
        // The file stays where it is; only one line is printed, ending in the caller's
        // `aftermath`.
        plat::printStandardError(std::string(kOwner) + ": " + path + " " + why + "; " +
                                 std::string(aftermath));
    }
    return std::nullopt;
}

std::optional<std::string> ZDAStoredFiles::storedNameFault(const plat::URL& url) {
    // A UUID is 36 bytes; a multipart boundary may hold at most 70.
    return plat::storedIdentifierFault(ZDAFileUtils::baseName(url), 70,
                                       plat::IdentifierBytes::alphanumericOrDash);
}

bool ZDAStoredFiles::keepsItsName(const plat::URL& url) {
    if (const auto fault = storedNameFault(url)) {
        setAside(url.path(), "is named by no identifier the kit gives a file (" + *fault + ")");
        return false;
    }
    return true;
}

// The loop splits off the first three tab-separated fields, and the payload is everything after
// the third tab, so it may hold tabs itself. For example, "17\tcustom\t2\t{}" gives time "17",
// name "custom", length "2" and payload "{}", which is sound. With length "3" the same line is
// damaged.
bool ZDAStoredFiles::isSoundLine(std::string_view line, bool first) {
    std::array<std::string_view, 3> fields;
    for (auto& field : fields) {
        const auto tab = line.find('\t');
        if (tab == std::string_view::npos) {
            return false;
        }
        field = line.substr(0, tab);
        line.remove_prefix(tab + 1);
    }
    const std::string_view payload = line;
    const auto& [time, name, length] = fields;
    // The length is compared as text with to_string, so a zero-padded count such as "02" fails
    // even when it equals the payload size.
    if (!storedIsDecimal(time) || !storedIsDecimal(length) || length != std::to_string(payload.size())) {
        return false;
    }
    const bool metadata = name == "metadata";
    if ((metadata && !first) ||
        std::find(kRecordNames.begin(), kRecordNames.end(), name) == kRecordNames.end()) {
        return false;
    }
    if (!plat::String::isValidUTF8(payload)) {
        return false;
    }
    // The payload must parse as JSON and be an object, so "[]" or "1" make the line damaged.
    auto object = plat::JSONSerialization::jsonObject(payload);
    return object && object->isDictionary();
}

ZDAStoredFiles::SoundLog ZDAStoredFiles::soundLines(std::string_view log) {
    SoundLog sound;
    bool first = true;
    // Each line is counted exactly once, as kept or as dropped. So for a log whose lines all end
    // in '\n', the line count equals events plus dropped, plus one when a metadata line was kept.
    while (!log.empty()) {
        const auto end = log.find('\n');
        // A last line without its '\n' was cut short.
        const std::string_view line = log.substr(0, end);
        const bool whole = end != std::string_view::npos;
        log.remove_prefix(whole ? end + 1 : log.size());
        if (whole && isSoundLine(line, first)) {
            sound.text.append(line).push_back('\n');
            // A kept line is metadata only when it is the first line and its first "\tmetadata\t"
            // starts at its first tab, that is, when its second field is "metadata". That line is
            // kept but not counted, so a log holding only metadata has zero events.
            const bool metadata = first && line.find("\tmetadata\t") == line.find('\t');
            sound.events += metadata ? 0 : 1;
        } else {
            ++sound.dropped;
        }
        // A damaged first line still uses up the first position, so a metadata line that comes
        // after it is dropped.
        first = false;
    }
    return sound;
}

ZDAStoredFiles::Inflated ZDAStoredFiles::inflate(std::span<const uint8_t> gzip, uint64_t maxBytes) {
    Inflated out;
    z_stream stream{};
    // Window bits 15 + 16 decode gzip framing only. If initialisation fails, the result is empty
    // bytes with `whole` false.
    if (inflateInit2(&stream, 15 + 16) != Z_OK) {
        return out;
    }
    stream.next_in = const_cast<Bytef*>(gzip.data());
    // avail_in is 32-bit, so input past UINT32_MAX is never fed in, and allIn keeps such input
    // from ever counting as whole.
    stream.avail_in = static_cast<uInt>(std::min<std::size_t>(gzip.size(), UINT32_MAX));
    const bool allIn = gzip.size() <= UINT32_MAX;
    std::array<char, 65536> chunk;
    int status = Z_OK;
    // The loop goes on only while inflate returns Z_OK. Stream end, a buffer error (input used up
    // before the end) or a data error stops it, and whatever was produced is kept.
    while (status == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef*>(chunk.data());
        stream.avail_out = chunk.size();
        status = ::inflate(&stream, Z_NO_FLUSH);
        const std::size_t produced = chunk.size() - stream.avail_out;
        // At the bound, only the bytes up to exactly maxBytes are kept, and the function returns
        // with `whole` false. The last line is then usually cut and counted as damaged.
        if (out.bytes.size() + produced > maxBytes) {
            out.bytes.append(chunk.data(), static_cast<std::size_t>(maxBytes - out.bytes.size()));
            inflateEnd(&stream);
            return out;
        }
        out.bytes.append(chunk.data(), produced);
    }
    // The stream counts as whole only if it reached its end, left no input after it (such as a
    // second member or trailing bytes) and was given all of its input.
    out.whole = status == Z_STREAM_END && stream.avail_in == 0 && allIn;
    inflateEnd(&stream);
    return out;
}

bool ZDAStoredFiles::screenLog(const plat::URL& log) {
    const std::string path = log.path();
    if (!keepsItsName(log)) {
        return false;
    }
    const auto bytes = readStored(path, kMaxLogBytes);
    if (!bytes) {
        return false;
    }
    const SoundLog sound = soundLines(storedText(*bytes));
    // A log with zero events is set aside; this includes one that holds only a metadata line. An
    // empty file gets its own reason.
    if (sound.events == 0) {
        setAside(path, bytes->empty() ? "is empty"
                                      : "holds no sound event line (" + std::to_string(sound.dropped) +
                                            " damaged lines)");
        return false;
    }
    // When nothing was dropped, the file is left untouched and is never written.
    if (sound.dropped == 0) {
        return true;
    }
    // The log is replaced atomically with only its sound lines. If the write fails, the file is
    // set aside rather than left in the chain with damaged lines.
    const auto written = plat::writeData(
        path, std::span(reinterpret_cast<const uint8_t*>(sound.text.data()), sound.text.size()),
        plat::WriteOptions().setAtomic());
    if (!written) {
        setAside(path, "holds damaged lines and cannot be rewritten (" + written.error().description() + ")");
        return false;
    }
    plat::printStandardError(std::string(kOwner) + ": " + path + " held " + std::to_string(sound.dropped) +
                             " damaged lines; dropped them and kept " + std::to_string(sound.events) +
                             " sound events");
    return true;
}

std::optional<plat::URL> ZDAStoredFiles::screenCompressedLog(const plat::URL& compressed) {
    const std::string path = compressed.path();
    if (!keepsItsName(compressed)) {
        return std::nullopt;
    }
    const auto bytes = readStored(path, kMaxPackageBytes);
    if (!bytes) {
        return std::nullopt;
    }
    const Inflated inflated = inflate(*bytes, kMaxLogBytes);
    const SoundLog sound = soundLines(inflated.bytes);
    // The compressed log goes on as it is only when all three conditions hold. Hitting the inflate
    // bound leaves `whole` false, so such a file is rebuilt as a log.
    if (inflated.whole && sound.dropped == 0 && sound.events > 0) {
        return compressed;
    }
    // Its sound lines go on as the log it was made from; the log is compressed again.
    return keepSoundLinesAsLog(compressed, sound,
                               inflated.whole ? "holds damaged log lines" : "is no whole gzip stream");
}

std::optional<plat::URL> ZDAStoredFiles::keepSoundLinesAsLog(const plat::URL& source, const SoundLog& sound,
                                                             const std::string& reason) {
    const std::string path = source.path();
    const plat::URL log = ZDAFileUtils::replacingExtension(source, "log");
    // This refuses whenever anything already stands at the ".log" path, so an existing file there
    // is never replaced. The write also asks for no overwriting.
    if (sound.events == 0 || plat::stateFileKind(log.path()) != plat::StateFileKind::missing) {
        setAside(path, reason + ", with no sound event line to keep");
        return std::nullopt;
    }
    const auto written = plat::writeData(
        log.path(), std::span(reinterpret_cast<const uint8_t*>(sound.text.data()), sound.text.size()),
        plat::WriteOptions().setAtomic().setWithoutOverwriting());
    if (!written) {
        setAside(path, reason + " and its log cannot be written (" + written.error().description() + ")");
        return std::nullopt;
    }
    (void)plat::FileManager::defaultManager().removeItem(path);
    plat::printStandardError(std::string(kOwner) + ": " + path + " " + reason + "; kept its " +
                             std::to_string(sound.events) + " sound events in " + log.lastPathComponent() +
                             " and dropped " + std::to_string(sound.dropped) + " damaged lines");
    return log;
}

std::optional<plat::URL> ZDAStoredFiles::screenPackage(const plat::URL& package) {
    const std::string path = package.path();
    if (!keepsItsName(package)) {
        return std::nullopt;
    }
    const auto bytes = readStored(path, kMaxPackageBytes);
    if (!bytes) {
        return std::nullopt;
    }
    const std::string_view text = storedText(*bytes);
    // The boundary is "--" plus the file's base name. For base name B, the opening line is
    // "--B\r\n" and the closing is "\r\n--B--\r\n".
    const std::string delimiter = "--" + ZDAFileUtils::baseName(package);
    const std::string closing = "\r\n" + delimiter + "--\r\n";
    const auto opening = text.find(delimiter + "\r\n");
    // The headers end at the first blank line after the opening delimiter, and the body starts 4
    // bytes past it.
    const auto headerEnd = opening == std::string_view::npos ? opening : text.find("\r\n\r\n", opening);
    // The boundary never occurs inside a part: the first closing delimiter after the part's headers ends what
    // the kit wrote. Bytes after it (appended since, or a closing line cut in its last "\r\n") are no part of
    // the events.
    const std::string_view closingLine = std::string_view(closing).substr(0, closing.size() - 2);
    // The search starts right after the headers, so closingAt is never before the body's start and
    // the body length below cannot go negative.
    const auto closingAt =
        headerEnd == std::string_view::npos ? headerEnd : text.find(closingLine, headerEnd + 4);
    if (closingAt == std::string_view::npos) {
        setAside(path, "is cut short or is not one events part");
        return std::nullopt;
    }
    const auto body = std::span(bytes->data() + headerEnd + 4, closingAt - headerEnd - 4);
    const Inflated inflated = inflate(body, kMaxLogBytes);
    const SoundLog sound = soundLines(inflated.bytes);
    if (!inflated.whole || sound.dropped > 0 || sound.events == 0) {
        // Its sound events go on as the log of the same name, which the stages compress and package again.
        return keepSoundLinesAsLog(package, sound,
                                   inflated.whole ? "holds damaged log lines" : "holds no whole gzip stream");
    }
    // A package that ends exactly with its closing delimiter goes on unchanged.
    if (text.substr(closingAt) == closing) {
        return package;
    }
    // Whole events with something after them: the package goes on as the kit wrote it.
    std::string kept(text.substr(0, closingAt));
    kept += closing;
    // If the text ends with the closing delimiter plus "xy", then rest is "\r\nxy", which is
    // reported as 2 bytes after the delimiter. If it ends with "\r\n--B--", then rest is "", which
    // is reported as a delimiter not ended by its line break.
    const std::string_view rest = text.substr(closingAt + closingLine.size());
    const std::string what = rest.starts_with("\r\n")
                                 ? std::to_string(rest.size() - 2) + " bytes after its closing delimiter"
                                 : "a closing delimiter not ended by its line break";
    const auto written =
        plat::writeData(path, std::span(reinterpret_cast<const uint8_t*>(kept.data()), kept.size()),
                        plat::WriteOptions().setAtomic());
    if (!written) {
        setAside(path, "holds " + what + " and cannot be rewritten (" + written.error().description() + ")");
        return std::nullopt;
    }
    plat::printStandardError(std::string(kOwner) + ": " + path + " held " + what +
                             "; dropped them and kept its " + std::to_string(sound.events) + " sound events");
    return package;
}

ZDAStoredFiles::Uploadable ZDAStoredFiles::uploadablePackage(const std::string& path) {
    // Anything other than a regular file, or a file that fails the fault check within the package
    // bound, is damage.
    if (plat::stateFileKind(path) != plat::StateFileKind::file ||
        plat::stateFileFault(path, kMaxPackageBytes)) {
        return Uploadable::damaged;
    }
    // Opened, not only asked about: a descriptor that cannot be had now (too many open files) fails the
    // upload's read as much as a permission does.
    if (plat::sim::Faults::check("file.open", path)) {
        return Uploadable::notNow;
    }
    // O_NOFOLLOW makes a link at the path fail the open, and O_NONBLOCK keeps a pipe from blocking
    // it. Every failure here means `notNow`, not damage. The descriptor is closed at once, because
    // only whether the file can be opened is checked.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return Uploadable::notNow;
    }
    ::close(fd);
    return Uploadable::yes;
}
