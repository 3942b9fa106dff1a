/*
 * Builds the two log lines for one event when the operation is made, and appends them to the log
 * file with POSIX calls when it runs. A file that did not exist first gets the metadata line, then
 * the event line. Formatting goes through the two logLineWithTimestamp overloads: the dictionary
 * one serializes to JSON, and the string one assembles the tab-separated line. main opens the file
 * and calls writeDataToDescriptor, which cuts the file back with ftruncate after a failed append.
 * That in turn calls appendLogLine, which loops over writeBytes, and success_ holds the outcome.
 */
#include "event_kit/ZDAWriteEventOperation.hpp"

#include "event_kit/ZDALogger.hpp"

#include "platform/foundation/Console.hpp"
#include "platform/foundation/FileManager.hpp"
#include "platform/foundation/Format.hpp"
#include "platform/foundation/Json.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {
constexpr const char* kWriteLabel = "WriteOperation";

// Dates at or before 1970 come out as 0 instead of wrapping in the unsigned cast, and fractions of
// a millisecond are dropped; 1.5 s after the epoch gives 1500.
uint64_t millisecondsSince1970(plat::Date date) {
    const double ms = date.timeIntervalSince1970() * 1000.0;
    return ms > 0 ? static_cast<uint64_t>(ms) : 0;
}
} // namespace

ZDAWriteEventOperation::ZDAWriteEventOperation(ZDAEventPtr event, const ZDAMetadataSerializable& metadata,
                                               plat::URL logFileUrl)
    : event_(std::move(event)), logFileUrl_(std::move(logFileUrl)) {
    // Without an event both lines stay empty, so writeDataToDescriptor later returns false without
    // touching the file.
    if (event_) {
        formattedEvent_ = generateFormattedLogLineWithEvent(*event_);
        formattedMetadata_ = generateFormattedLogLineWithMetdata(metadata, event_->timestamp());
    }
}

std::optional<std::string> ZDAWriteEventOperation::generateFormattedLogLineWithEvent(const ZDAEvent& event) {
    return logLineWithTimestamp(event.timestamp(), event.name(), event.jsonRepresentation());
}

std::optional<std::string>
ZDAWriteEventOperation::generateFormattedLogLineWithMetdata(const ZDAMetadataSerializable& metadata,
                                                            plat::Date timestamp) {
    // The metadata start time is whole seconds since 1970, truncated and clamped at 0, while the
    // line's own timestamp field is in milliseconds.
    const double seconds = timestamp.timeIntervalSince1970();
    const uint64_t startTime = seconds > 0 ? static_cast<uint64_t>(seconds) : 0;
    return logLineWithTimestamp(timestamp, metadata.eventName(), metadata.dictionaryRepresentationWithStartTime(startTime));
}

std::optional<std::string> ZDAWriteEventOperation::logLineWithTimestamp(plat::Date timestamp,
                                                                        const std::string& eventName,
                                                                        const std::optional<plat::Dictionary>& payload) {
    if (!payload) {
        return std::nullopt;
    }
    return logLineWithTimestamp(timestamp, eventName, plat::JSONSerialization::string(plat::Value(*payload)));
}

std::optional<std::string> ZDAWriteEventOperation::logLineWithTimestamp(plat::Date timestamp,
                                                                        const std::string& eventName,
                                                                        const plat::Result<std::string>& json) {
    if (!json) {
        // Whatever the debug setting: a record that cannot be written is never lost without a word.
        plat::NSLog("[Zuvidir] Unable to write %@ record: %@", eventName, json.error());
        return std::nullopt;
    }
    // For a timestamp 1.5 s after 1970, the name "search" and a 7-byte JSON text, the line is
    // 1500, tab, search, tab, 7, tab, then the JSON; the count is the byte size of the JSON
    // string.
    std::string line = std::to_string(millisecondsSince1970(timestamp));
    line += '\t';
    line += eventName;
    line += '\t';
    line += std::to_string(json->size());
    line += '\t';
    line += *json;
    return line;
}

void ZDAWriteEventOperation::main() {
    // Reset first, so every early return below reports failure.
    success_ = false;
    const std::string path = logFileUrl_.path();
    bool isDirectory = false;
    const bool existed = plat::FileManager::defaultManager().fileExists(path, &isDirectory);
    // A directory at the log path is left alone and counts as failure.
    if (existed && isDirectory) {
        return;
    }
    // O_APPEND puts each write at the current end of the file, and O_CREAT makes a missing file;
    // existed tells the later steps whether this call created it.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        return;
    }
    if (!existed) {
        // Event logs are written while the device is locked, so they carry no protection.
        (void)plat::FileManager::defaultManager().setFileProtection(path, plat::NSFileProtectionNone);
    }
    success_ = writeDataToDescriptor(fd, existed);
    // An error from close turns an otherwise successful write into failure, and for a new file
    // that leads to its removal below.
    if (::close(fd) != 0) {
        ZDALogger::sharedLogger().logWithLabel(kWriteLabel, "Failed to close file, error: %s", std::strerror(errno));
        success_ = false;
    }
    if (!success_ && !existed) {
        // A log must begin with its metadata line; the next write makes the file again.
        ::unlink(path.c_str());
    }
}

bool ZDAWriteEventOperation::writeDataToDescriptor(int descriptor, bool preexistingFile) {
    if (!formattedEvent_ || !formattedMetadata_) {
        return false;
    }
    // The size before any append is the rollback point; if fstat fails, nothing is truncated.
    struct stat before {};
    const bool sized = ::fstat(descriptor, &before) == 0;
    const auto restore = [&] {
        // Cut a partial line back off, so the next record does not run into it.
        if (sized && ::ftruncate(descriptor, before.st_size) != 0) {
            ZDALogger::sharedLogger().logWithLabel(kWriteLabel, "Failed to truncate: %s", std::strerror(errno));
        }
    };
    // Only a file this operation created gets the metadata line, which keeps it the first line of
    // the log.
    if (!preexistingFile && !appendLogLine(*formattedMetadata_, descriptor)) {
        restore();
        return false;
    }
    if (!appendLogLine(*formattedEvent_, descriptor)) {
        restore();
        return false;
    }
    return true;
}

bool ZDAWriteEventOperation::appendLogLine(const std::string& line, int descriptor) {
    const std::string text = line + "\n";
    const char* bytes = text.data();
    size_t remaining = text.size();
    // At most kMaximumWritesPerLine (3) write calls per line, each going on from the bytes already
    // written; a 100-byte line written as 60 and then 40 succeeds on the second call.
    for (int attempt = 0; attempt < kMaximumWritesPerLine; ++attempt) {
        errno = 0;
        const ssize_t written = writeBytes(descriptor, bytes, remaining);
        if (written < 0) {
            ZDALogger::sharedLogger().logWithLabel(kWriteLabel, "Failed to write: %s\n", std::strerror(errno));
            break;
        }
        // A count above what was asked cannot be trusted, so the line fails at once, without the
        // loop-exit message.
        if (static_cast<size_t>(written) > remaining) {
            ZDALogger::sharedLogger().logWithLabel(kWriteLabel, "Error: length doesn't make sense (%zd, %zu)\n",
                                                   written, remaining);
            return false;
        }
        if (static_cast<size_t>(written) == remaining) {
            return true;
        }
        // A write of zero bytes makes no progress, so the retries stop here.
        if (written == 0) {
            break;
        }
        bytes += written;
        remaining -= static_cast<size_t>(written);
    }
    ZDALogger::sharedLogger().logWithLabel(kWriteLabel, "Error: exited write loop without success\n");
    return false;
}

ssize_t ZDAWriteEventOperation::writeBytes(int descriptor, const void* bytes, size_t length) {
    return ::write(descriptor, bytes, length);
}
