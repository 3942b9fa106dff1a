#include "crash/VZRPackageReportOperation.hpp"

#include "crash/capture/VZRFile.hpp"
#include "crash/capture/VZRSDKLog.hpp"
#include "crash/capture/VZRUtilities.hpp"

#include "kit_host/ZUVUtilities.hpp"

#include "platform/foundation/Console.hpp"
#include "platform/foundation/DamagedFile.hpp"
#include "platform/foundation/Faults.hpp"
#include "platform/foundation/FileManager.hpp"
#include "platform/foundation/Stream.hpp"
#include "platform/foundation/String.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <span>

namespace {

// The bytes of a file of a report or of the prepared stage, bounded and only from a regular file. None when
// nothing is there and when what is there is damage (`why` in the words of plat::stateFileFault). None with
// `*failedNow` set when the read failed now (too many open files, no permission, an I/O error): no damage, as
// the next attempt may read it, so the file and what depends on it stay as they are.
std::optional<plat::Data> readReportFile(const std::string& path, uint64_t maxBytes, std::string* why,
                                         bool* failedNow) {
    *failedNow = false;
    auto bytes = plat::readRegularFile(path, maxBytes, why);
    if (!bytes && !why->empty() && !plat::stateFileFault(path, maxBytes))
        *failedNow = true;
    return bytes;
}

} // namespace

VZRPackageReportOperation::VZRPackageReportOperation(std::shared_ptr<VZRInternalReport> report,
                                                     std::shared_ptr<VZRFileManager> fileManager)
    : report_(std::move(report)), fileManager_(std::move(fileManager)) {}

std::shared_ptr<VZRPackageReportOperation> VZRPackageReportOperation::initWithReport(
    std::shared_ptr<VZRInternalReport> report, std::shared_ptr<VZRFileManager> fileManager) {
    return std::make_shared<VZRPackageReportOperation>(std::move(report), std::move(fileManager));
}

std::string VZRPackageReportOperation::packagedPathWithName(const std::string& name) const {
    return plat::String::appendingPathComponent(destinationDirectory(), name) + ".multipartmime";
}

void VZRPackageReportOperation::main() {
    finalPath_.reset();
    if (!report_ || !fileManager_)
        return;
    const std::string boundary = boundaryGenerator ? boundaryGenerator() : ZUVMultipartMimeStreamEncoder::generateBoundary();
    const std::string packagePath = packagedPathWithName(boundary);
    // Written under a name the stage listing skips, and renamed into place only once it is whole: a package
    // cut short by a crash or a kill is never uploaded, and the next launch sweeps it away.
    const std::string partialPath = partialPathForPackagePath(packagePath);
    const std::string identifier = report_->identifier();
    const std::optional<std::string> apiKey = report_->APIKey();

    const auto stream = plat::OutputStream::toFile(partialPath, false);
    auto encoder = ZUVMultipartMimeStreamEncoder::encoderWithStream(stream, boundary);
    if (!encoder)
        return;
    // A file of the report that cannot be read now would be missing from the package for good once the report
    // directory goes: the report waits for a later attempt instead. But one that can never be read (no
    // permission, a bad block) would hold the rest back for good: once it held the report back
    // kMaxAttemptsHeldBack times, the report goes without it.
    std::optional<std::string> unreadable;
    // Read at the first file that cannot be read; none when the count itself cannot be read now.
    std::optional<int> heldBack;
    std::optional<plat::Error> unlisted;
    encoder->encode([&] {
        moment("opened");
        if (apiKey)
            encoder->addValue(std::string_view(*apiKey), "api_key");
        if (!identifier.empty())
            encoder->addValue(std::string_view(identifier), "report_id");
        const auto addFile = [&](const std::string& path, const std::string& extension) {
            if (isCancelled() || unreadable || extension == "gz")
                return;
            const std::string name = plat::String::lastPathComponent(path);
            std::string why;
            bool failedNow = false;
            const auto data =
                readReportFile(path, VZRInternalReport::maxBytesOfContentFile(name), &why, &failedNow);
            if (failedNow) {
                if (!heldBack)
                    heldBack = attemptsHeldBack(reportPath());
                if (!heldBack || *heldBack < kMaxAttemptsHeldBack) {
                    unreadable = name + " " + why;
                    return;
                }
            }
            if (data && !data->empty()) {
                encode(*encoder,
                       name == VZRInternalReport::kMetadataFileName && !installID_.empty()
                           ? VZRInternalReport::metadataWithInstallID(*data, installID_)
                           : *data,
                       path);
                moment("part");
            } else {
                VZRSDKLog(VZRLogLevelError, "ERROR [%s:%d] Error: unable to read data for compression: %s\n", VZR_HERE,
                          name.c_str());
            }
        };
        const auto listed = fileManager_->enumerateFilesInDirectory(reportPath(), addFile);
        // Without its listing the package would carry none of the report's files, and the report would be
        // removed as sent.
        if (!listed)
            unlisted = listed.error();
    });
    stream->close();
    if (isCancelled()) {
        VZRUnlinkIfExists(partialPath.c_str());
        return;
    }
    if (unlisted) {
        const std::string text = unlisted->description();
        VZRSDKLog(VZRLogLevelError,
                  "ERROR [%s:%d] Error: not packaging the report now, as its folder cannot be listed (%s)\n",
                  VZR_HERE, text.c_str());
        VZRUnlinkIfExists(partialPath.c_str());
        return;
    }
    if (unreadable) {
        VZRSDKLog(VZRLogLevelError, "ERROR [%s:%d] Error: not packaging the report now, as its %s\n",
                  VZR_HERE, unreadable->c_str());
        VZRUnlinkIfExists(partialPath.c_str());
        if (heldBack)
            noteAttemptHeldBack(reportPath(), *heldBack + 1);
        return;
    }
    // A package that did not reach the disk whole (disk full, write error) is no package: the server would get a
    // truncated body and the report directory would be removed. The directory stays for the next attempt.
    if (const auto error = stream->streamError()) {
        const std::string text = error->description();
        VZRSDKLog(VZRLogLevelError, "ERROR [%s:%d] Error: unable to write the package: %s\n", VZR_HERE, text.c_str());
        VZRUnlinkIfExists(partialPath.c_str());
        return;
    }
    moment("written");
    // The report notes its package before the package is placed: from here on the report directory only waits
    // to be removed, and a launch that finds it with this note places or keeps that package instead of
    // packaging the report a second time.
    const std::string name = plat::String::lastPathComponent(packagePath);
    const std::string notePath = plat::String::appendingPathComponent(reportPath(), kPackageNoteName);
    const std::span<const uint8_t> noteBytes(reinterpret_cast<const uint8_t*>(name.data()), name.size());
    const bool noted = plat::FileManager::defaultManager().createFile(notePath, noteBytes).ok();
    if (noted)
        moment("noted");
    if (!noted || !placePackage(partialPath, packagePath)) {
        VZRSDKLog(VZRLogLevelError, "ERROR [%s:%d] Error: unable to place the package %s\n", VZR_HERE, name.c_str());
        VZRUnlinkIfExists(notePath.c_str());
        VZRUnlinkIfExists(partialPath.c_str());
        return;
    }
    moment("placed");
    finalPath_ = packagePath;
}

std::optional<int> VZRPackageReportOperation::attemptsHeldBack(const std::string& reportPath) {
    const std::string path = plat::String::appendingPathComponent(reportPath, kHeldBackNoteName);
    std::string why;
    plat::StateFileRead outcome = plat::StateFileRead::missing;
    const auto bytes = plat::readRegularFile(
        path, VZRInternalReport::maxBytesOfContentFile(kHeldBackNoteName), &why, &outcome);
    if (outcome == plat::StateFileRead::missing)
        return 0;
    if (outcome == plat::StateFileRead::unreadable)
        return std::nullopt;
    if (bytes) {
        // What noteAttemptHeldBack writes: 1 to kMaxAttemptsHeldBack in decimal digits.
        const std::string text(bytes->begin(), bytes->end());
        std::optional<std::string> fault;
        if (text.empty() || text.size() > 2 ||
            !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
            fault = "not a decimal number";
        else
            fault = plat::storedIntegerFault(std::stoi(text), 1, kMaxAttemptsHeldBack);
        if (!fault)
            return std::stoi(text);
        why = "holds no count of held-back packagings (" + *fault + ")";
    }
    VZRFileManager::removeDamagedItem(path, "report file", why);
    return 0;
}

void VZRPackageReportOperation::noteAttemptHeldBack(const std::string& reportPath, int attempts) {
    const std::string text = std::to_string(std::clamp(attempts, 1, kMaxAttemptsHeldBack));
    const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    // Written whole or not at all; when it cannot be written, the next attempt counts as this one again.
    (void)plat::FileManager::defaultManager().createFile(
        plat::String::appendingPathComponent(reportPath, kHeldBackNoteName), bytes);
}

std::string VZRPackageReportOperation::partialPathForPackagePath(const std::string& packagePath) {
    return plat::String::appendingPathComponent(plat::String::deletingLastPathComponent(packagePath),
                                                "." + plat::String::lastPathComponent(packagePath));
}

bool VZRPackageReportOperation::placePackage(const std::string& partialPath, const std::string& packagePath) {
    if (const auto fault = plat::sim::Faults::check("file.rename", packagePath)) {
        errno = *fault;
        return false;
    }
    return ::rename(partialPath.c_str(), packagePath.c_str()) == 0;
}

bool VZRPackageReportOperation::isPackagePath(const std::string& path) {
    const std::string name = plat::String::lastPathComponent(path);
    constexpr std::string_view extension = ".multipartmime";
    if (name.size() <= extension.size() || name.size() > extension.size() + 70 || !name.ends_with(extension))
        return false;
    // The name without its extension is the body's boundary: 1 to 70 characters a boundary may hold.
    const std::string_view boundary = std::string_view(name).substr(0, name.size() - extension.size());
    constexpr std::string_view allowed = "'()+_,-.:=?";
    return boundary.front() != '.' && std::all_of(boundary.begin(), boundary.end(), [&](char c) {
               return std::isalnum(static_cast<unsigned char>(c)) || allowed.find(c) != std::string_view::npos;
           });
}

namespace {

// The package name a report's note holds; none without a note, and, with `unnamed` set, for a note that
// names no package (cut short), or with `unreadableNow` set, for a note that cannot be read now.
std::optional<std::string> notedPackageName(const std::string& reportPath, bool* unnamed = nullptr,
                                            bool* unreadableNow = nullptr) {
    const std::string notePath =
        plat::String::appendingPathComponent(reportPath, VZRPackageReportOperation::kPackageNoteName);
    std::string why;
    bool failedNow = false;
    const auto note = readReportFile(
        notePath, VZRInternalReport::maxBytesOfContentFile(VZRPackageReportOperation::kPackageNoteName), &why,
        &failedNow);
    if (failedNow && unreadableNow)
        *unreadableNow = true;
    if (!note)
        return std::nullopt;
    std::string name(note->begin(), note->end());
    if (name.find('/') != std::string::npos || !VZRPackageReportOperation::isPackagePath(name)) {
        if (unnamed)
            *unnamed = true;
        return std::nullopt;
    }
    return name;
}

} // namespace

std::optional<VZRPackageReportOperation::PackagedReport>
VZRPackageReportOperation::packageOfReportAtPath(const std::string& reportPath,
                                                 const std::string& preparedPath, bool* noteUnreadableNow) {
    bool unnamed = false;
    bool unreadable = false;
    const auto name = notedPackageName(reportPath, &unnamed, &unreadable);
    if (noteUnreadableNow)
        *noteUnreadableNow = unreadable;
    // A note cut short names no package: the report was not packaged yet.
    if (unnamed)
        plat::NSLogText("[Vuzidorazav:Crash] The package note " +
                        plat::String::appendingPathComponent(reportPath, kPackageNoteName) +
                        " names no package: packaging again");
    if (!name)
        return std::nullopt;
    const std::string packagePath = plat::String::appendingPathComponent(preparedPath, *name);
    return PackagedReport{packagePath, partialPathForPackagePath(packagePath)};
}

std::set<std::string>
VZRPackageReportOperation::notedPartialPackages(const std::vector<std::string>& reportPaths,
                                                const std::string& preparedPath, bool* everyNoteRead) {
    std::set<std::string> partials;
    bool unreadable = false;
    for (const std::string& reportPath : reportPaths)
        if (const auto name = notedPackageName(reportPath, nullptr, &unreadable))
            partials.insert(partialPathForPackagePath(plat::String::appendingPathComponent(preparedPath, *name)));
    if (everyNoteRead)
        *everyNoteRead = !unreadable;
    return partials;
}

void VZRPackageReportOperation::encode(ZUVMultipartMimeStreamEncoder& encoder, const plat::Data& data,
                                       const std::string& path) {
    if (path.empty()) {
        VZRSDKLog(VZRLogLevelError, "ERROR [%s:%d] Error: path is invalid\n", VZR_HERE);
        return;
    }
    const std::string gzPath = path + ".gz";
    const std::string gzName = plat::String::lastPathComponent(gzPath);
    const std::string fieldName = plat::String::lastPathComponent(path);
    // The part carries the bytes in hand, not a file read again: a second read that failed would leave the
    // part out, and the report directory, the only other copy of its record, would be removed as sent.
    if (const auto compressed = compressData(data, gzPath)) {
        encoder.addFileData(*compressed, gzName, "application/x-gzip", fieldName);
        return;
    }
    VZRSDKLog(VZRLogLevelError, "ERROR [%s:%d] Error: compression failed for %s\n", VZR_HERE, gzName.c_str());
    encoder.addFileData(data, gzName, "text/plain", fieldName);
}

std::optional<plat::Data> VZRPackageReportOperation::compressData(const plat::Data& data,
                                                                  const std::string& path) {
    if (data.empty())
        return std::nullopt;
    // Overwrites a leftover of an earlier attempt, but never through a link or into a FIFO.
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0) {
        VZRSDKLog(VZRLogLevelError, "ERROR [%s:%d] Error: unable to open file for compression %s\n", VZR_HERE,
                  std::strerror(errno));
        return std::nullopt;
    }
    auto compressed = gzipData(data);
    bool written = compressed.has_value();
    for (size_t done = 0; written && done < compressed->size();) {
        const ssize_t n = ::write(fd, compressed->data() + done, compressed->size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            VZRSDKLog(VZRLogLevelError, "ERROR [%s:%d] Error: failed to write compressed bytes %d, %s, %s \n",
                      VZR_HERE, Z_ERRNO, ::zError(Z_ERRNO), std::strerror(errno));
            written = false;
            break;
        }
        done += static_cast<size_t>(n);
    }
    // A failed close (the last bytes not reaching the disk) leaves an incomplete file: not a success.
    if (::close(fd) != 0)
        written = false;
    if (!written)
        return std::nullopt;
    return compressed;
}

std::optional<plat::Data> VZRPackageReportOperation::gzipData(const plat::Data& data) {
    // A gzip member as gzwrite makes one: default level, no name, no time.
    z_stream stream{};
    if (::deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return std::nullopt;
    plat::Data out(::deflateBound(&stream, static_cast<uLong>(data.size())));
    size_t produced = 0;
    int status = Z_OK;
    const auto deflateInto = [&](int flush) {
        do {
            const size_t room = std::min<size_t>(out.size() - produced, UINT32_MAX);
            stream.next_out = out.data() + produced;
            stream.avail_out = static_cast<uInt>(room);
            status = ::deflate(&stream, flush);
            produced += room - stream.avail_out;
        } while (status == Z_OK && (stream.avail_in > 0 || (flush == Z_FINISH && produced < out.size())));
    };
    ZUVEnumerateDataByteRanges(data, [&](const uint8_t* bytes, ZUVByteRange range, bool& stop) {
        for (size_t at = 0; at < range.length && status == Z_OK;) {
            const size_t chunk = std::min<size_t>(range.length - at, UINT32_MAX);
            stream.next_in = const_cast<Bytef*>(bytes + range.location + at);
            stream.avail_in = static_cast<uInt>(chunk);
            deflateInto(Z_NO_FLUSH);
            at += chunk;
        }
        stop = status != Z_OK;
    });
    if (status == Z_OK)
        deflateInto(Z_FINISH);
    const bool finished = status == Z_STREAM_END;
    if (!finished) {
        VZRSDKLog(VZRLogLevelError, "ERROR [%s:%d] Error: failed to write compressed bytes %d, %s, %s \n",
                  VZR_HERE, status, ::zError(status), std::strerror(errno));
    }
    ::deflateEnd(&stream);
    if (!finished)
        return std::nullopt;
    out.resize(produced);
    return out;
}

namespace {

// Whether `body` is one whole gzip member that inflates to at most a record's size.
bool packageGzipPartIsWhole(std::string_view body) {
    z_stream stream{};
    if (::inflateInit2(&stream, 15 + 16) != Z_OK)
        return false;
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
    stream.avail_in = static_cast<uInt>(body.size());
    uint8_t out[65536];
    uint64_t inflated = 0;
    int status = Z_OK;
    while (status == Z_OK && inflated <= kVZRFileMaxRecordBytes) {
        stream.next_out = out;
        stream.avail_out = sizeof out;
        status = ::inflate(&stream, Z_NO_FLUSH);
        inflated += sizeof out - stream.avail_out;
        if (status == Z_BUF_ERROR && stream.avail_in == 0)
            break; // the member ends before its trailer
    }
    const bool whole = status == Z_STREAM_END && stream.avail_in == 0 && inflated <= kVZRFileMaxRecordBytes;
    ::inflateEnd(&stream);
    return whole;
}

bool packageTextIsPrintable(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
}

// What makes one part unlike every part the packager writes: a value part ("api_key", "report_id") of printable
// text, or a file of the report under its own name with "<name>.gz" as its file name, compressed (whose gzip
// must inflate whole) or, when compression failed, as it is. Bytes damaged inside a part's headers could
// otherwise leave them readable but no longer saying "application/x-gzip", and the compressed body behind
// them would go unchecked.
std::optional<std::string> packagePartFault(std::string_view headers, std::string_view body) {
    constexpr std::string_view disposition = "Content-Disposition: form-data; name=\"";
    if (!headers.starts_with(disposition))
        return "has a part without its field name";
    std::string_view rest = headers.substr(disposition.size());
    const size_t quote = rest.find('"');
    const std::string_view name = rest.substr(0, quote);
    if (quote == std::string_view::npos || name.empty() || !packageTextIsPrintable(name))
        return "has a part whose field name is damaged";
    rest = rest.substr(quote + 1);
    if (rest == "\r\nContent-Type: text/plain") {
        if ((name != "api_key" && name != "report_id") || !packageTextIsPrintable(body))
            return "has a value part the packager never writes";
        return std::nullopt;
    }
    const std::string file = "; filename=\"" + std::string(name) + ".gz\"\r\nContent-Type: ";
    if (!rest.starts_with(file))
        return "has a part whose headers the packager never writes";
    const std::string_view type = rest.substr(file.size());
    if (type == "application/x-gzip\r\nContent-Transfer-Encoding: binary")
        return packageGzipPartIsWhole(body) ? std::nullopt
                                            : std::optional<std::string>("has a compressed part that does not "
                                                                         "inflate whole");
    if (type == "text/plain\r\nContent-Transfer-Encoding: binary")
        return std::nullopt;
    return "has a part whose headers the packager never writes";
}

} // namespace

std::optional<std::string> VZRPackageReportOperation::damageOfPackageAtPath(const std::string& path,
                                                                            bool* unreadableNow) {
    std::string why;
    bool failedNow = false;
    const auto bytes = readReportFile(path, kMaxPackageBytes, &why, &failedNow);
    if (unreadableNow)
        *unreadableNow = failedNow;
    if (failedNow)
        return std::nullopt;
    if (!bytes)
        return why;
    // The boundary is the package's name without its extension (and without the "." of a partial name).
    std::string boundary = plat::String::deletingPathExtension(plat::String::lastPathComponent(path));
    if (!boundary.empty() && boundary.front() == '.')
        boundary.erase(0, 1);
    const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    const std::string preamble = "MIME-Version: 1.0\r\n";
    const std::string delimiter = "\r\n--" + boundary;
    if (!text.starts_with(preamble))
        return "has no package preamble";
    if (!text.ends_with(delimiter + "--\r\n"))
        return "is cut short or grown: its last bytes are not its closing delimiter";
    // From here on each part starts right after a "\r\n" that the delimiter search finds.
    size_t at = preamble.size() - 2;
    while (true) {
        if (text.compare(at, delimiter.size(), delimiter) != 0)
            return "has a part not delimited by the package's boundary";
        at += delimiter.size();
        if (text.substr(at) == "--\r\n")
            return std::nullopt;
        if (text.compare(at, 2, "\r\n") != 0)
            return "has a part not delimited by the package's boundary";
        const size_t headersEnd = text.find("\r\n\r\n", at);
        const size_t next = text.find(delimiter, at);
        if (headersEnd == std::string_view::npos || headersEnd > next)
            return "has a part without its headers";
        const std::string_view headers = text.substr(at + 2, headersEnd - at - 2);
        const std::string_view body = text.substr(headersEnd + 4, next - headersEnd - 4);
        if (const auto fault = packagePartFault(headers, body))
            return fault;
        at = next;
    }
}
