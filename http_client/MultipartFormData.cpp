/*
 * Builds a multipart/form-data body from appended parts and encodes it either into memory or into
 * a new file. Appending checks headers and files, but a failure is not thrown there: the first one
 * is stored in bodyPartError_, and both encoding paths throw it before doing any work. Encoding
 * marks the first and last parts for the initial and final boundaries, then emits, for each part,
 * its boundary, its header lines and the bytes read from its stream. Each part's stream can be
 * read only once, so a form encodes only once; a second pass fails when it finds the stream
 * already opened.
 */
#include "http_client/MultipartFormData.hpp"

#include <cerrno>
#include <cstdio>
#include <string_view>
#include <sys/stat.h>

#include "platform/foundation/FileError.hpp"
#include "platform/foundation/FileManager.hpp"
#include "platform/foundation/Mime.hpp"
#include "platform/foundation/Random.hpp"

namespace Zavorida {

namespace {

using EncodingReason = ZVError::MultipartEncodingFailureReason;

// Marked noreturn so callers can end a branch with it; every encoding failure leaves as a ZVError
// carrying the reason.
[[noreturn]] void fail(EncodingReason reason) {
    throw ZVError::multipartEncodingFailed(std::move(reason));
}

// The view is built with an explicit length of 3 so the NUL is searched for too; a plain literal
// would end at the NUL. CR and LF would split the header line.
bool isSafeHeaderText(std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) == text.npos;
}

// Only the quote, CR and LF are percent-encoded, so a name such as a"b becomes a%22b and cannot
// close the quoted value early. Every other byte, including non-ASCII, passes unchanged.
std::string escapeQuotedName(const std::string& name) {
    std::string escaped;
    escaped.reserve(name.size());
    for (char c : name) {
        switch (c) {
        case '"':
            escaped += "%22";
            break;
        case '\r':
            escaped += "%0D";
            break;
        case '\n':
            escaped += "%0A";
            break;
        default:
            escaped += c;
        }
    }
    return escaped;
}

void append(plat::Data& out, std::string_view text) {
    out.insert(out.end(), text.begin(), text.end());
}

// The stream's own error, or one that says why it stopped taking bytes when it gave none.
plat::Error writeError(const plat::OutputStream& output, int fallbackErrno) {
    // The stream's own error wins; the errno passed in is used only when the stream reports
    // nothing.
    if (auto error = output.streamError()) {
        return *error;
    }
    return plat::Error::posix(fallbackErrno);
}

// Writes every byte or throws outputStreamWriteFailed: a stream with no space left, a write of nothing or
// a failed write must never end the body early without telling the caller.
void writeAll(plat::OutputStream& output, const std::uint8_t* bytes, std::size_t length) {
    // Partial writes advance the pointer: 10 bytes with a write that takes 4 leaves 6 for the next
    // pass.
    while (length > 0) {
        if (!output.hasSpaceAvailable()) {
            fail(EncodingReason::outputStreamWriteFailed(writeError(output, ENOSPC)));
        }
        const ssize_t written = output.write(bytes, length);
        // A negative count and a stream error both count as failure, with EIO as the fallback
        // reason.
        if (written < 0 || output.streamError()) {
            fail(EncodingReason::outputStreamWriteFailed(writeError(output, EIO)));
        }
        // A write of zero bytes would repeat forever, so it is reported as no space left.
        if (written == 0) {
            fail(EncodingReason::outputStreamWriteFailed(writeError(output, ENOSPC)));
        }
        bytes += written;
        length -= static_cast<std::size_t>(written);
    }
}

void writeAll(plat::OutputStream& output, std::string_view text) {
    writeAll(output, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// Opens a part's stream for its one reading. A stream that was opened before (the form was encoded already)
// would read as empty, which must not pass as an empty body.
void openForReading(plat::InputStream& stream) {
    // Any status other than NotOpen, including a stream that was opened and closed, is refused.
    if (stream.streamStatus() != plat::StreamStatus::NotOpen) {
        plat::Dictionary userInfo;
        userInfo.set(plat::NSLocalizedDescriptionKey,
                     "The body part's stream was already read and cannot be read again.");
        fail(EncodingReason::inputStreamReadFailed(
            plat::Error(plat::NSCocoaErrorDomain, plat::NSFileReadUnknownError, std::move(userInfo))));
    }
    stream.open();
    // A stream that cannot even open (its file vanished since the append) must not pass as an empty body.
    if (auto error = stream.streamError()) {
        stream.close();
        fail(EncodingReason::inputStreamReadFailed(*error));
    }
}

// Closes a part's input stream however its reading ends.
struct InputStreamCloser {
    // Holds only a reference; the destructor closes the stream both when reading ends normally and
    // when fail() throws out of the loop.
    plat::InputStream& stream;
    ~InputStreamCloser() { stream.close(); }
};

} // namespace

// Boundaries

std::string MultipartFormData::BoundaryGenerator::randomBoundary() {
    // The prefix is 18 characters and the two values give 16 hex digits, so 35 bytes with the NUL
    // fit in the 40.
    char text[40];
    std::snprintf(text, sizeof text, "zavorida.boundary.%08x%08x", static_cast<unsigned>(plat::Random::u32()),
                  static_cast<unsigned>(plat::Random::u32()));
    return text;
}

// The initial boundary has no leading CRLF because it starts the body; the others begin with CRLF,
// which ends the previous part's bytes. With boundary b: initial "--b\r\n", encapsulated
// "\r\n--b\r\n", final "\r\n--b--\r\n".
std::string MultipartFormData::BoundaryGenerator::boundaryText(BoundaryType type,
                                                               const std::string& boundary) {
    switch (type) {
    case BoundaryType::initial:
        return "--" + boundary + EncodingCharacters::crlf;
    case BoundaryType::encapsulated:
        return std::string(EncodingCharacters::crlf) + "--" + boundary + EncodingCharacters::crlf;
    case BoundaryType::final:
        return std::string(EncodingCharacters::crlf) + "--" + boundary + "--" + EncodingCharacters::crlf;
    }
    return {};
}

// Properties

MultipartFormData::MultipartFormData() : boundary_(BoundaryGenerator::randomBoundary()) {}

// Built on first use and cached; a value set through setContentType is returned as is, and the
// boundary used for encoding stays the same.
std::string MultipartFormData::contentType() {
    if (!contentType_) {
        contentType_ = "multipart/form-data; boundary=" + boundary_;
    }
    return *contentType_;
}

void MultipartFormData::setContentType(std::string contentType) {
    contentType_ = std::move(contentType);
}

// Sums only the parts' declared body lengths, not the boundaries or header lines, so it is smaller
// than the encoded body.
std::uint64_t MultipartFormData::contentLength() const {
    std::uint64_t total = 0;
    for (const auto& part : bodyParts_) {
        total += part.bodyContentLength;
    }
    return total;
}

// Appending

HeaderDictionary MultipartFormData::contentHeaders(const std::string& name,
                                                   const std::optional<std::string>& fileName,
                                                   const std::optional<std::string>& mimeType) {
    std::string disposition = "form-data; name=\"" + escapeQuotedName(name) + "\"";
    if (fileName) {
        disposition += "; filename=\"" + escapeQuotedName(*fileName) + "\"";
    }
    HeaderDictionary headers{{"Content-Disposition", disposition}};
    if (mimeType) {
        headers.emplace("Content-Type", *mimeType);
    }
    return headers;
}

std::string MultipartFormData::mimeTypeForExtension(const std::string& extension) {
    return plat::Mime::typeForExtension(extension);
}

// appendStream adds nothing when a header is unsafe, so the count is compared before marking; only
// in-memory data gets lengthIsExact.
void MultipartFormData::appendDataPart(const plat::Data& data, const HeaderDictionary& headers) {
    const std::size_t before = bodyParts_.size();
    appendStream(plat::InputStream::withData(data), data.size(), headers);
    if (bodyParts_.size() > before) {
        bodyParts_.back().lengthIsExact = true;
    }
}

void MultipartFormData::appendData(const plat::Data& data, const std::string& name) {
    appendDataPart(data, contentHeaders(name, std::nullopt, std::nullopt));
}

void MultipartFormData::appendDataWithMimeType(const plat::Data& data, const std::string& name,
                                               const std::string& mimeType) {
    appendDataPart(data, contentHeaders(name, std::nullopt, mimeType));
}

void MultipartFormData::appendDataWithFileName(const plat::Data& data, const std::string& name,
                                               const std::string& fileName, const std::string& mimeType) {
    appendDataPart(data, contentHeaders(name, fileName, mimeType));
}

// Both a last path component and an extension are needed; the extension chooses the MIME type.
void MultipartFormData::appendFile(const plat::URL& fileURL, const std::string& name) {
    const std::string fileName = fileURL.lastPathComponent();
    const std::string extension = fileURL.pathExtension();
    if (fileName.empty() || extension.empty()) {
        recordBodyPartError(EncodingReason::bodyPartFilenameInvalid(fileURL));
        return;
    }
    appendFileWithFileName(fileURL, name, fileName, mimeTypeForExtension(extension));
}

void MultipartFormData::appendFileWithFileName(const plat::URL& fileURL, const std::string& name,
                                               const std::string& fileName, const std::string& mimeType) {
    HeaderDictionary headers = contentHeaders(name, fileName, mimeType);
    if (!fileURL.isFileURL()) {
        recordBodyPartError(EncodingReason::bodyPartURLInvalid(fileURL));
        return;
    }
    const std::string path = fileURL.path();

    // Reachability: asking about an item that is not there is itself an error on the platform.
    struct stat info {};
    // stat runs first so a missing or unreadable item is recorded with its errno; fileExists alone
    // would give only a bool.
    if (::stat(path.c_str(), &info) != 0) {
        recordBodyPartError(EncodingReason::bodyPartFileNotReachableWithError(
            fileURL, plat::fileError(plat::FileOperation::Read, errno, path)));
        return;
    }

    bool isDirectory = false;
    auto& fileManager = plat::FileManager::defaultManager();
    // A path that vanished after stat is recorded with the same reason as a directory.
    if (!fileManager.fileExists(path, &isDirectory) || isDirectory) {
        recordBodyPartError(EncodingReason::bodyPartFileIsDirectory(fileURL));
        return;
    }

    auto attributes = fileManager.attributesOfItem(path);
    if (!attributes) {
        recordBodyPartError(EncodingReason::bodyPartFileSizeQueryFailedWithError(fileURL, attributes.error()));
        return;
    }
    // The size must be present and numeric; it is taken at append time and not checked again when
    // encoding.
    const plat::Value* size = attributes->find(plat::NSFileSize);
    if (!size || !size->isNumber()) {
        recordBodyPartError(EncodingReason::bodyPartFileSizeNotAvailable(fileURL));
        return;
    }

    auto stream = plat::InputStream::withFile(path);
    if (!stream) {
        recordBodyPartError(EncodingReason::bodyPartInputStreamCreationFailed(fileURL));
        return;
    }
    appendStream(std::move(stream), size->unsignedLongLongValue(), headers);
}

void MultipartFormData::appendStreamWithFileName(std::shared_ptr<plat::InputStream> stream,
                                                 std::uint64_t length, const std::string& name,
                                                 const std::string& fileName, const std::string& mimeType) {
    appendStream(std::move(stream), length, contentHeaders(name, fileName, mimeType));
}

// The first unsafe field or value records the error, naming the field, and the part is dropped.
void MultipartFormData::appendStream(std::shared_ptr<plat::InputStream> stream, std::uint64_t length,
                                     const HeaderDictionary& headers) {
    for (const auto& [field, value] : headers) {
        if (!isSafeHeaderText(field) || !isSafeHeaderText(value)) {
            recordBodyPartError(EncodingReason::bodyPartHeaderInvalid(field));
            return;
        }
    }
    bodyParts_.emplace_back(headers, std::move(stream), length);
}

// Only the first error is kept; later appends may still fail, but their reasons are discarded.
void MultipartFormData::recordBodyPartError(ZVError::MultipartEncodingFailureReason reason) {
    if (!bodyPartError_) {
        bodyPartError_ = ZVError::multipartEncodingFailed(std::move(reason));
    }
}

// Encoding

std::string MultipartFormData::encodeHeaders(const BodyPart& part) const {
    // Each header becomes "field: value" plus CRLF, in the dictionary's order, and a final CRLF
    // leaves the blank line that ends the head.
    std::string text;
    for (const auto& [field, value] : part.headers) {
        text += field;
        text += ": ";
        text += value;
        text += EncodingCharacters::crlf;
    }
    text += EncodingCharacters::crlf;
    return text;
}

// Needs at least one part, since front() and back() on an empty vector are undefined; both callers
// check first. With one part, that part gets both flags.
void MultipartFormData::markBoundaries() {
    bodyParts_.front().hasInitialBoundary = true;
    bodyParts_.back().hasFinalBoundary = true;
}

// Reads straight into the output buffer, growing it one chunk at a time.
void MultipartFormData::encodeBodyStream(plat::InputStream& stream, plat::Data& out) {
    openForReading(stream);
    InputStreamCloser closer{stream};
    while (stream.hasBytesAvailable()) {
        const std::size_t start = out.size();
        // Within what was reserved, as far as it goes: a chunk past it would move the whole buffer.
        const std::size_t room = out.capacity() - start;
        // If capacity is 1000 and start is 900, at most 100 bytes are read, so no reallocation;
        // when nothing is left, a full streamBufferSize chunk is requested and resize grows the
        // buffer.
        const std::size_t chunk = room > 0 ? std::min(room, streamBufferSize) : streamBufferSize;
        out.resize(start + chunk);
        const ssize_t count = stream.read(out.data() + start, chunk);
        if (auto error = stream.streamError()) {
            // The unread space is trimmed before throwing, so out ends at the last byte actually
            // read.
            out.resize(start);
            fail(EncodingReason::inputStreamReadFailed(*error));
        }
        // A negative count is clamped to zero, and a count of zero or less ends the loop.
        out.resize(start + static_cast<std::size_t>(count > 0 ? count : 0));
        if (count <= 0) {
            break;
        }
    }
}

plat::Data MultipartFormData::encodeToData() {
    // A stored append error is rethrown before any stream is opened, so the parts stay readable.
    if (bodyPartError_) {
        throw *bodyPartError_;
    }
    plat::Data encoded;
    // An empty form encodes to no bytes at all, not even boundaries.
    if (bodyParts_.empty()) {
        return encoded;
    }
    // Only the parts held in memory are reserved for: a caller's declared length need not match its
    // stream, and a large one would ask for memory the body never uses. The rest grows from what is read.
    markBoundaries();
    // The estimate is exact lengths plus, for each part, two boundaries and 256 bytes; streams of
    // unknown length add only the latter.
    std::size_t known = 0;
    for (const auto& part : bodyParts_) {
        known += part.lengthIsExact ? static_cast<std::size_t>(part.bodyContentLength) : 0;
        known += 2 * boundary_.size() + 256; // boundaries and a typical head
    }
    encoded.reserve(known);
    for (auto& part : bodyParts_) {
        using Type = BoundaryGenerator::BoundaryType;
        append(encoded, BoundaryGenerator::boundaryText(
                            part.hasInitialBoundary ? Type::initial : Type::encapsulated, boundary_));
        append(encoded, encodeHeaders(part));
        // A read failure propagates out of here and the partly built data is discarded.
        encodeBodyStream(*part.bodyStream, encoded);
        if (part.hasFinalBoundary) {
            append(encoded, BoundaryGenerator::boundaryText(Type::final, boundary_));
        }
    }
    return encoded;
}

// Writing to a file

void MultipartFormData::writeBodyStream(plat::InputStream& stream, plat::OutputStream& output) {
    openForReading(stream);
    InputStreamCloser closer{stream};
    // One buffer of streamBufferSize is reused for every read of this part.
    std::vector<std::uint8_t> buffer(streamBufferSize);
    while (stream.hasBytesAvailable()) {
        const ssize_t count = stream.read(buffer.data(), buffer.size());
        if (auto error = stream.streamError()) {
            fail(EncodingReason::inputStreamReadFailed(*error));
        }
        if (count <= 0) {
            break;
        }
        writeAll(output, buffer.data(), static_cast<std::size_t>(count));
    }
}

void MultipartFormData::writeBodyPart(BodyPart& part, plat::OutputStream& output) {
    using Type = BoundaryGenerator::BoundaryType;
    writeAll(output, BoundaryGenerator::boundaryText(
                         part.hasInitialBoundary ? Type::initial : Type::encapsulated, boundary_));
    writeAll(output, encodeHeaders(part));
    writeBodyStream(*part.bodyStream, output);
    if (part.hasFinalBoundary) {
        writeAll(output, BoundaryGenerator::boundaryText(Type::final, boundary_));
    }
}

void MultipartFormData::writeEncodedDataToFile(const plat::URL& fileURL) {
    if (bodyPartError_) {
        throw *bodyPartError_;
    }
    const std::string path = fileURL.path();
    // Existence is checked before the URL kind, so an existing path reports FileAlreadyExists even
    // when the URL is not a file URL.
    if (plat::FileManager::defaultManager().fileExists(path)) {
        fail(EncodingReason::outputStreamFileAlreadyExists(fileURL));
    }
    if (!fileURL.isFileURL()) {
        fail(EncodingReason::outputStreamURLInvalid(fileURL));
    }

    // The file is created exclusively, so a file that appeared after the check above is never overwritten;
    // the stream then appends to the empty file that this call owns.
    plat::WriteOptions exclusive;
    exclusive.withoutOverwriting = true;
    // Writing empty data without overwriting creates the file; a file that appeared in the
    // meantime gives the file-exists error and the same reason as the check above.
    if (auto created = plat::writeData(path, {}, exclusive); !created) {
        if (created.error().is(plat::NSCocoaErrorDomain, plat::NSFileWriteFileExistsError)) {
            fail(EncodingReason::outputStreamFileAlreadyExists(fileURL));
        }
        fail(EncodingReason::outputStreamCreationFailed(fileURL));
    }
    auto output = plat::OutputStream::toFile(path, true);
    if (!output) {
        (void)plat::FileManager::defaultManager().removeItem(path);
        fail(EncodingReason::outputStreamCreationFailed(fileURL));
    }

    output->open();
    try {
        // An empty form writes nothing and leaves an empty file.
        if (!bodyParts_.empty()) {
            markBoundaries();
        }
        for (auto& part : bodyParts_) {
            writeBodyPart(part, *output);
        }
    } catch (...) {
        // A partial body must not be uploaded as if it were whole.
        output->close();
        (void)plat::FileManager::defaultManager().removeItem(path);
        throw;
    }
    // Reached only on success; the failure path has closed the stream already.
    output->close();
}

} // namespace Zavorida
