#include "event_kit/ZDALogFileOperations.hpp"

#include "event_kit/ZDAFileUtils.hpp"
#include "event_kit/ZDALogger.hpp"
#include "event_kit/ZDAStoredFiles.hpp"

#include "kit_host/ZUVMultipartMimeStreamEncoder.hpp"

#include "platform/foundation/Console.hpp"
#include "platform/foundation/DamagedFile.hpp"
#include "platform/foundation/FileManager.hpp"
#include "platform/foundation/Json.hpp"
#include "platform/foundation/Stream.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <map>
#include <string_view>

namespace {
constexpr const char* kCleanupLabel = "CleanupOperation";

// A stage's input that does not exist for it: nothing, or a folder, at its path. It is reported as a missing
// file and left where it is; what else stands there (a link, a pipe) is set aside when it is read.
bool isMissingInput(const plat::URL& url) {
    const auto kind = plat::stateFileKind(url.path());
    return kind == plat::StateFileKind::missing || kind == plat::StateFileKind::folder;
}
} // namespace

plat::URL ZDACompressLogOperation::compressedURLForUncompressedURL(const plat::URL& url) {
    return ZDAFileUtils::replacingExtension(url, "gz");
}

int64_t ZDACompressLogOperation::writeCompressed(void* gzipFile, const uint8_t* bytes, uint64_t length) {
    if (length > UINT32_MAX) {
        return -1; // gzwrite takes an unsigned int count: a larger log cannot go in one write
    }
    return gzwrite(static_cast<gzFile>(gzipFile), bytes, static_cast<unsigned>(length));
}

void ZDACompressLogOperation::main() {
    auto& files = plat::FileManager::defaultManager();
    if (isMissingInput(uncompressedLogURL_)) {
        ZDALogger::sharedLogger().log("Error: attempting to compress nonexistent file: %@",
                                      uncompressedLogURL_.absoluteString());
        return;
    }
    const std::string compressedPath = compressedLogURL_.path();
    if (files.fileExists(compressedPath)) {
        *success_ = true; // packaged as it is
        return;
    }
    // Read whole, so bounded; a link to a device or a pipe in the log's place is never read, but set aside. A
    // log that cannot be read now stays as it is, for the next start to compress.
    const auto stored = ZDAStoredFiles::readStored(uncompressedLogURL_.path(), ZDAStoredFiles::kMaxLogBytes);
    if (!stored) {
        ZDALogger::sharedLogger().log("Failed to compress file at %@", uncompressedLogURL_.absoluteString());
        return;
    }
    const auto contents = logWithInstallID(*stored, fill_);
    if (!contents && !fill_) {
        return; // kept for an execution that knows the install ID
    }
    if (!contents) {
        // Sending it would put its events under an install that did not record them.
        plat::printStandardError(
            std::string(ZDAStoredFiles::kOwner) + ": " + uncompressedLogURL_.path() +
            " was recorded while the install ID could not be read, and this install's ID is "
            "a new one; removed it unsent");
        (void)files.removeItem(uncompressedLogURL_.path());
        return;
    }
    gzFile gz = gzopen(compressedPath.c_str(), "w");
    bool complete = false;
    if (gz) {
        const int64_t written = writeCompressed(gz, contents->data(), contents->size());
        complete = written >= 0 && static_cast<uint64_t>(written) == contents->size();
        // The trailer is written on close, so a failed close leaves no valid stream either.
        complete = gzclose(gz) == Z_OK && complete;
    }
    if (!complete) {
        ZDALogger::sharedLogger().log("Failed to compress file at %@", uncompressedLogURL_.absoluteString());
        // A short stream would be packaged and sent in place of the log; without it the log stays the source.
        (void)files.removeItem(compressedPath);
        return;
    }
    *success_ = true;
}

std::optional<plat::Data>
ZDACompressLogOperation::logWithInstallID(const plat::Data& log, const std::optional<InstallIDFill>& fill) {
    const std::string_view text(reinterpret_cast<const char*>(log.data()), log.size());
    const size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    // time \t name \t length \t payload
    const size_t nameAt = line.find('\t');
    const size_t lengthAt = nameAt == std::string_view::npos ? nameAt : line.find('\t', nameAt + 1);
    const size_t payloadAt = lengthAt == std::string_view::npos ? lengthAt : line.find('\t', lengthAt + 1);
    if (end == std::string_view::npos || payloadAt == std::string_view::npos ||
        line.substr(nameAt + 1, lengthAt - nameAt - 1) != "metadata") {
        return log;
    }
    auto payload = plat::JSONSerialization::jsonObject(line.substr(payloadAt + 1));
    if (!payload.ok() || !payload->isDictionary()) {
        return log;
    }
    const plat::Value* stored = payload->find("install_id");
    if (!stored || !stored->isString() || !stored->asString().empty()) {
        return log;
    }
    const plat::Value* session = payload->find("session_id");
    const bool ownExecution =
        session && session->isString() && fill && session->asString() == fill->sessionID;
    if (!fill || fill->installID.empty() || (fill->madeInThisExecution && !ownExecution)) {
        return std::nullopt;
    }
    plat::Dictionary filled = payload->asDictionary();
    filled.set("install_id", plat::Value(fill->installID));
    const auto json = plat::JSONSerialization::string(plat::Value(std::move(filled)));
    if (!json.ok()) {
        return std::nullopt;
    }
    std::string out(line.substr(0, lengthAt + 1));
    out += std::to_string(json->size()) + "\t" + *json;
    out += text.substr(end);
    return plat::Data(out.begin(), out.end());
}

plat::URL ZDAPackageLogOperation::multipartURLForCompressedURL(const plat::URL& compressedURL,
                                                               const std::string& boundary) {
    return compressedURL.deletingLastPathComponent().appendingPathComponent(boundary + ".multipartmime");
}

plat::URL ZDAPackageLogOperation::partialURLForPackageURL(const plat::URL& packagedURL) {
    return plat::URL::file(packagedURL.path() + "." + kPartialExtension);
}

void ZDAPackageLogOperation::main() {
    auto& files = plat::FileManager::defaultManager();
    if (isMissingInput(compressedLogURL_)) {
        ZDALogger::sharedLogger().log("Error: attempting to package nonexistent file: %@",
                                      compressedLogURL_.absoluteString());
        return;
    }
    // The multipart writer follows a link and waits on a pipe: only a regular file is packaged.
    if (plat::setAsideUnlessFile(ZDAStoredFiles::kOwner, compressedLogURL_.path())) {
        return;
    }
    // The package is written under a name no stage picks up, synced, and only then given its own name: a
    // package that exists under its name is whole, so one cut short by the end of the process is never sent.
    const std::string packagePath = packagedLogURL_.path();
    const std::string partialPath = partialURLForPackageURL(packagedLogURL_).path();
    (void)files.removeItem(partialPath);
    auto stream = plat::OutputStream::toFile(partialPath, false);
    auto encoder = ZUVMultipartMimeStreamEncoder::encoderWithStream(stream, boundary_);
    if (!encoder) {
        (void)files.removeItem(partialPath);
        return;
    }
    const std::string compressedPath = compressedLogURL_.path();
    const std::string fileName = compressedLogURL_.lastPathComponent();
    const uint64_t compressedSize = ZDAFileUtils::fileSizeAtURL(compressedLogURL_);
    bool added = false;
    encoder->encode([&] {
        if (!compressedPath.empty() && files.fileExists(compressedPath)) {
            // A compressed log that cannot be read now gives no part, not an empty one.
            added = encoder->addFile(compressedPath, fileName, kMimeType, fileName);
        } else {
            ZDALogger::sharedLogger().log("Error packaging: %@ is an invalid path.", compressedPath);
        }
    });
    stream->close();
    // Whole only when the stream took every byte and the part with the compressed log is in it.
    const bool complete = added && !stream->streamError() && compressedSize > 0 &&
                          encoder->length() > compressedSize &&
                          ZDAFileUtils::fileSizeAtURL(plat::URL::file(partialPath)) == encoder->length() &&
                          syncFile(partialPath);
    if (!complete) {
        // A short package would be sent and then removed; the compressed log stays for the next start instead.
        (void)files.removeItem(partialPath);
        return;
    }
    if (auto moved = files.moveItem(partialPath, packagePath); !moved) {
        ZDALogger::sharedLogger().log("Failed to move package into place at %@: %@", packagePath, moved.error());
        (void)files.removeItem(partialPath);
        return;
    }
    (void)syncFile(compressedLogURL_.deletingLastPathComponent().path());
    *success_ = true;
}

bool ZDAPackageLogOperation::syncFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    return synced;
}

std::optional<std::string> ZDAPackageLogOperation::packagedFileNameAtURL(const plat::URL& packagedURL) {
    // The part's header lies within the first bytes of a package. Only a regular file is read: a pipe in its
    // place would block the open and the read (and one put there after the check is opened without waiting).
    if (plat::stateFileKind(packagedURL.path()) != plat::StateFileKind::file) {
        return std::nullopt;
    }
    const int fd = ::open(packagedURL.path().c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    char buffer[1024];
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    if (count <= 0) {
        return std::nullopt;
    }
    const std::string_view head(buffer, static_cast<size_t>(count));
    constexpr std::string_view kFileNameField = "; filename=\"";
    const auto start = head.find(kFileNameField);
    if (start == std::string_view::npos) {
        return std::nullopt;
    }
    const auto nameStart = start + kFileNameField.size();
    const auto end = head.find('"', nameStart);
    if (end == std::string_view::npos) {
        return std::nullopt;
    }
    return std::string(head.substr(nameStart, end - nameStart));
}

void ZDACleanupFilesOperation::main() {
    auto& files = plat::FileManager::defaultManager();
    std::map<std::string, plat::URL> logs;
    std::map<std::string, plat::URL> compressed;
    std::map<std::string, plat::URL> packages;
    for (const plat::URL& url : ZDAFileUtils::allFilesInDirectory(directoryUrl_)) {
        const std::string extension = url.pathExtension();
        auto* stage = extension == "log"             ? &logs
                      : extension == "gz"            ? &compressed
                      : extension == "multipartmime" ? &packages
                                                     : nullptr;
        if (!stage) {
            (void)files.removeItem(url.path());
            continue;
        }
        stage->emplace(ZDAFileUtils::baseName(url), url);
    }
    // A compressed log whose package is already whole was packaged when the process ended before it could
    // remove it: packaging it again would send its events twice.
    std::set<std::string> packagedNames;
    for (const auto& entry : packages) {
        if (auto name = ZDAPackageLogOperation::packagedFileNameAtURL(entry.second)) {
            packagedNames.insert(*name);
        }
    }
    for (auto gz = compressed.begin(); gz != compressed.end();) {
        if (!packagedNames.contains(gz->second.lastPathComponent())) {
            ++gz;
            continue;
        }
        (void)files.removeItem(gz->second.path());
        gz = compressed.erase(gz);
    }
    // The same holds for the log itself: its removal runs after its compression, beside the packaging, so a
    // process can end with the package whole and the log still there.
    for (auto log = logs.begin(); log != logs.end();) {
        const std::string compressedName =
            ZDACompressLogOperation::compressedURLForUncompressedURL(log->second).lastPathComponent();
        if (!packagedNames.contains(compressedName)) {
            ++log;
            continue;
        }
        (void)files.removeItem(log->second.path());
        log = logs.erase(log);
    }
    for (const auto& [base, log] : logs) {
        auto gz = compressed.find(base);
        if (gz == compressed.end()) {
            continue;
        }
        // The log is the complete source; it is compressed again.
        if (auto removed = files.removeItem(gz->second.path()); !removed) {
            ZDALogger::sharedLogger().logWithLabel(kCleanupLabel, "Failed to remove %@: %@",
                                                   gz->second.absoluteString(), removed.error());
        }
        compressed.erase(gz);
    }
    std::vector<plat::URL> packageList;
    for (const auto& entry : packages) {
        packageList.push_back(entry.second);
    }
    const std::vector<plat::URL> kept = URLsByRemovingOldFiles(packageList, maximum_);
    if (!successBlock_) {
        return;
    }
    std::set<plat::URL> logSet;
    std::set<plat::URL> compressedSet;
    for (const auto& entry : logs) {
        logSet.insert(entry.second);
    }
    for (const auto& entry : compressed) {
        compressedSet.insert(entry.second);
    }
    successBlock_(logSet, compressedSet, std::set<plat::URL>(kept.begin(), kept.end()));
}

std::vector<plat::URL> ZDACleanupFilesOperation::URLsByRemovingOldFiles(const std::vector<plat::URL>& urls,
                                                                       int64_t maximum) {
    if (maximum >= 0 && urls.size() <= static_cast<uint64_t>(maximum)) {
        return urls;
    }
    // A negative maximum keeps nothing, as 0 does, rather than counting from a negative position.
    const std::size_t keep = maximum > 0 ? static_cast<std::size_t>(maximum) : 0;
    std::vector<std::pair<plat::Date, plat::URL>> dated;
    for (const plat::URL& url : urls) {
        dated.emplace_back(ZDAFileUtils::fileCreatedDateAtURL(url, plat::Date::distantPast()), url);
    }
    std::stable_sort(dated.begin(), dated.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<plat::URL> kept;
    for (std::size_t i = 0; i < dated.size(); ++i) {
        if (i < keep) {
            kept.push_back(dated[i].second);
        } else {
            (void)plat::FileManager::defaultManager().removeItem(dated[i].second.path());
        }
    }
    return kept;
}
