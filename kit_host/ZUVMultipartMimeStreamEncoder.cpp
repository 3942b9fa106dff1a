/*
 * Writes a multipart/form-data body to an output stream. `beginEncoding` opens the stream and
 * writes a MIME-Version line. Each add call then writes one part introduced by `--boundary`, and
 * `endEncoding` writes the closing delimiter and closes the stream, so parts must be added between
 * those two calls. `length_` counts the bytes actually written since `beginEncoding` and feeds the
 * Content-Length value. `populateRequestWithDataFromEncoder` runs the whole sequence into memory
 * and places the body and both headers on a request.
 */
#include "kit_host/ZUVMultipartMimeStreamEncoder.hpp"

#include "kit_host/ZUVUtilities.hpp"

#include "platform/foundation/Console.hpp"
#include "platform/foundation/FileManager.hpp"

namespace {

constexpr std::string_view kMultipartCRLF = "\r\n";

// Matches a lone CR or a lone LF as well as a CRLF pair.
bool holdsLineBreak(std::string_view text) {
    return text.find_first_of("\r\n") != std::string_view::npos;
}

} // namespace

std::string ZUVMultipartMimeStreamEncoder::generateBoundary() {
    return ZUVCreateUUIDString();
}

// Returns null for a null stream or for an empty boundary. A boundary containing a line break is
// also refused, because it would split the delimiter lines it appears in.
std::shared_ptr<ZUVMultipartMimeStreamEncoder>
ZUVMultipartMimeStreamEncoder::encoderWithStream(std::shared_ptr<plat::OutputStream> stream,
                                                 std::optional<std::string> boundary) {
    if (!stream)
        return nullptr;
    std::string chosen = boundary ? std::move(*boundary) : generateBoundary();
    if (chosen.empty() || holdsLineBreak(chosen))
        return nullptr;
    return std::make_shared<ZUVMultipartMimeStreamEncoder>(std::move(stream), std::move(chosen));
}

ZUVMultipartMimeStreamEncoder::ZUVMultipartMimeStreamEncoder(std::shared_ptr<plat::OutputStream> stream,
                                                             std::string boundary)
    : boundary_(std::move(boundary)), outputStream_(std::move(stream)) {}

std::string ZUVMultipartMimeStreamEncoder::contentTypeHTTPHeaderValueWithBoundary(std::string_view boundary) {
    return "multipart/form-data; boundary=" + std::string(boundary);
}

std::string ZUVMultipartMimeStreamEncoder::contentTypeHTTPHeaderValue() const {
    return contentTypeHTTPHeaderValueWithBoundary(boundary_);
}

// Meaningful only after `endEncoding`, since every later write adds to the count.
std::string ZUVMultipartMimeStreamEncoder::contentLengthHTTPHeaderValue() const {
    return std::to_string(length_);
}

// `endEncoding` runs even when `block` is empty, producing a body with no parts.
void ZUVMultipartMimeStreamEncoder::encode(const std::function<void()>& block) {
    beginEncoding();
    if (block)
        block();
    endEncoding();
}

// The count restarts here, so an encoder reused for a second body reports only that body's length.
void ZUVMultipartMimeStreamEncoder::beginEncoding() {
    length_ = 0;
    outputStream_->open();
    writeText("MIME-Version: 1.0\r\n");
}

void ZUVMultipartMimeStreamEncoder::endEncoding() {
    writeText("--" + boundary_ + "--\r\n");
    outputStream_->close();
}

// Quotes are refused because the name sits inside a quoted Content-Disposition parameter, and CR
// or LF would end the header line early.
bool ZUVMultipartMimeStreamEncoder::isValidHeaderName(std::string_view name) {
    return !name.empty() && name.find_first_of("\"\r\n") == std::string_view::npos;
}

void ZUVMultipartMimeStreamEncoder::addValue(const std::optional<plat::Value>& value, std::string_view fieldName) {
    // An absent or Null value is logged and writes nothing. Any other value is sent as its text
    // description.
    if (!value || value->isNull() || !isValidHeaderName(fieldName)) {
        plat::NSLogText("[Zuvadu] name (" + std::string(fieldName) + ") or value (" +
                        plat::Value::description(value) + ") is invalid");
        return;
    }
    addValue(std::string_view(value->description()), fieldName);
}

void ZUVMultipartMimeStreamEncoder::addValue(std::string_view value, std::string_view fieldName) {
    if (!isValidHeaderName(fieldName)) {
        plat::NSLogText("[Zuvadu] name (" + std::string(fieldName) + ") or value (" + std::string(value) +
                        ") is invalid");
        return;
    }
    std::string part;
    // The extra 96 bytes cover the fixed delimiter and header text around the three variable
    // pieces.
    part.reserve(boundary_.size() + fieldName.size() + value.size() + 96);
    part.append("--").append(boundary_).append(kMultipartCRLF);
    part.append("Content-Disposition: form-data; name=\"").append(fieldName).append("\"\r\n");
    part.append("Content-Type: text/plain\r\n\r\n");
    part.append(value).append(kMultipartCRLF);
    writeText(part);
}

bool ZUVMultipartMimeStreamEncoder::addFileData(std::span<const uint8_t> data, std::string_view fileName,
                                                std::optional<std::string_view> mimeType,
                                                std::string_view fieldName) {
    // Empty data is refused, so nothing is written and the caller gets false.
    if (data.empty()) {
        plat::NSLogText("[Zuvadu] Unable to MIME encode data with zero length (" + std::string(fieldName) + ")");
        return false;
    }
    // A MIME type with a line break would add headers of its own: it counts as a bad name.
    if (!isValidHeaderName(fieldName) || !isValidHeaderName(fileName) || (mimeType && holdsLineBreak(*mimeType))) {
        plat::NSLogText("[Zuvadu] name (" + std::string(fieldName) + ") or fieldname (" + std::string(fileName) +
                        ") is invalid");
        return false;
    }
    std::string header;
    header.append("--").append(boundary_).append(kMultipartCRLF);
    header.append("Content-Disposition: form-data; name=\"").append(fieldName);
    header.append("\"; filename=\"").append(fileName).append("\"\r\n");
    // An empty MIME type is treated like a missing one: the part gets `application/octet-stream`
    // and no Content-Transfer-Encoding line.
    if (mimeType && !mimeType->empty())
        header.append("Content-Type: ").append(*mimeType).append("\r\nContent-Transfer-Encoding: binary\r\n\r\n");
    else
        header.append("Content-Type: application/octet-stream\r\n\r\n");
    writeText(header);
    writeData(data);
    writeText(kMultipartCRLF);
    return true;
}

bool ZUVMultipartMimeStreamEncoder::addFile(const std::string& path, std::string_view fileName,
                                            std::optional<std::string_view> mimeType,
                                            std::string_view fieldName) {
    // A file that cannot be read now is no empty file: the caller is told, and decides.
    auto data = plat::readData(path);
    if (!data.ok()) {
        plat::NSLogText("[Zuvadu] Unable to read " + path + " for its part (" + std::string(fieldName) +
                        "): " + data.error().description());
        return false;
    }
    // A file that reads but is empty is still refused, by the zero-length check in `addFileData`.
    return addFileData(*data, fileName, mimeType, fieldName);
}

// Loops over partial writes and stops at the first write that returns zero or an error. Only bytes
// really written are added to `length_`, so Content-Length always matches what the stream holds.
size_t ZUVMultipartMimeStreamEncoder::writeFully(const uint8_t* bytes, size_t length) {
    size_t done = 0;
    while (done < length) {
        const ssize_t n = outputStream_->write(bytes + done, length - done);
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    length_ += done;
    return done;
}

void ZUVMultipartMimeStreamEncoder::writeData(std::span<const uint8_t> data) {
    if (writeFully(data.data(), data.size()) != data.size())
        plat::NSLogText("[Zuvadu] Failed to write data to stream");
}

// Unlike `writeData`, reports a short write to the caller.
bool ZUVMultipartMimeStreamEncoder::writeBytes(const void* bytes, size_t length) {
    if (writeFully(static_cast<const uint8_t*>(bytes), length) == length)
        return true;
    plat::NSLogText("[Zuvadu] Failed to write bytes to stream");
    return false;
}

void ZUVMultipartMimeStreamEncoder::writeText(std::string_view text) {
    writeData(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

void ZUVMultipartMimeStreamEncoder::populateRequestWithDataFromEncoder(
    plat::URLRequest& request, const std::function<void(ZUVMultipartMimeStreamEncoder&)>& block) {
    auto stream = plat::OutputStream::toMemory();
    // The encoder lives on the stack here and writes to a memory stream, so the body is complete
    // once `encode` returns.
    ZUVMultipartMimeStreamEncoder encoder(stream, generateBoundary());
    encoder.encode([&] {
        if (block)
            block(encoder);
    });
    // Both headers are set after `encode`, when the boundary is fixed and the length final. The
    // count includes the leading MIME-Version line.
    request.setValue(encoder.contentTypeHTTPHeaderValue(), "Content-Type");
    request.setValue(encoder.contentLengthHTTPHeaderValue(), "Content-Length");
    request.setHTTPBody(stream->dataWrittenToMemory());
}
