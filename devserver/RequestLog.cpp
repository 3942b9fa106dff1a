#include "devserver/RequestLog.hpp"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unordered_map>
#include <vector>

namespace devserver {

bool isValidUtf8(std::string_view text) {
    size_t i = 0;
    const size_t n = text.size();
    while (i < n) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t length = 0;
        uint32_t cp = 0;
        uint32_t min = 0;
        if ((c & 0xe0) == 0xc0) {
            length = 2, cp = c & 0x1f, min = 0x80;
        } else if ((c & 0xf0) == 0xe0) {
            length = 3, cp = c & 0x0f, min = 0x800;
        } else if ((c & 0xf8) == 0xf0) {
            length = 4, cp = c & 0x07, min = 0x10000;
        } else {
            return false;
        }
        if (n - i < length) {
            return false;
        }
        for (size_t k = 1; k < length; ++k) {
            const auto cc = static_cast<unsigned char>(text[i + k]);
            if ((cc & 0xc0) != 0x80) {
                return false;
            }
            cp = (cp << 6) | (cc & 0x3f);
        }
        if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
            return false;
        }
        i += length;
    }
    return true;
}

std::string base64Encode(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int written =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(written));
    return out;
}

std::string sha256Hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    std::string hex;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
        return hex;
    }
    static const char* digits = "0123456789abcdef";
    for (unsigned int i = 0; i < length; ++i) {
        hex += digits[digest[i] >> 4];
        hex += digits[digest[i] & 0xf];
    }
    return hex;
}

std::string logLine(const RecordedRequest& request, std::optional<int> status, uint64_t bodyLimit) {
    nlohmann::ordered_json line;
    line["seq"] = request.seq;
    line["method"] = request.method;
    line["host"] = request.host;
    line["path"] = request.path;
    line["query"] = request.query;
    line["status"] = status ? nlohmann::ordered_json(*status) : nlohmann::ordered_json();
    if (request.receivedAt > 0) {
        line["time"] = request.receivedAt;
    }
    if (request.onConnection > 0) {
        line["on_connection"] = request.onConnection;
    }
    if (!request.fault.empty()) {
        line["fault"] = request.fault;
    }
    // A repeated request header means the same as one with the values comma-joined. Joined here, in the
    // order of first appearance, with a hash index: the JSON object's own lookup is a linear search.
    std::vector<std::pair<std::string_view, std::string>> joined;
    std::unordered_map<std::string_view, size_t> slotOf;
    for (const auto& [name, value] : request.headers) {
        const auto [at, added] = slotOf.try_emplace(name, joined.size());
        if (added) {
            joined.emplace_back(name, value);
        } else {
            joined[at->second].second.append(", ").append(value);
        }
    }
    auto headers = nlohmann::ordered_json::object();
    // The names are distinct by now; appended without the object's per-key search.
    auto& fields = headers.get_ref<nlohmann::ordered_json::object_t&>();
    fields.reserve(joined.size());
    for (auto& [name, value] : joined) {
        fields.emplace_back(std::string(name), std::move(value));
    }
    line["headers"] = std::move(headers);
    switch (request.capture) {
    case BodyCapture::Record:
        if (request.body.size() > bodyLimit) {
            line["body_size"] = request.body.size();
            line["body_sha256"] = sha256Hex(request.body);
        } else if (isValidUtf8(request.body)) {
            line["body"] = request.body;
        } else {
            line["body_base64"] = base64Encode(request.body);
        }
        break;
    case BodyCapture::Hash:
        line["body_size"] = request.bodySize;
        line["body_sha256"] = request.bodySha256;
        break;
    case BodyCapture::Count:
        line["body_size"] = request.bodySize;
        break;
    }
    // Header values are not checked for UTF-8 by the server; replace stray bytes rather than throw.
    return line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

RequestLog::~RequestLog() {
    close();
}

bool RequestLog::open(const std::string& path, std::string& error, uint64_t bodyLimit) {
    close();
    bodyLimit_ = bodyLimit;
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0644);
    if (fd < 0) {
        error = "cannot open log file " + path + ": " + std::strerror(errno);
        return false;
    }
    // Writes block again (a pipe with a reader, a slow disk); only the open must not wait.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    fd_ = fd;
    path_ = path;
    failed_ = false;
    return true;
}

void RequestLog::append(const RecordedRequest& request, std::optional<int> status) {
    if (fd_ < 0 || failed_) {
        return;
    }
    // One write per line: readers tail the file while the server runs.
    const std::string line = logLine(request, status, bodyLimit_) + '\n';
    // Where the line starts (none for a pipe): a line the disk took only part of is taken back, so that the
    // log holds whole lines, and a reader of it never meets the half of one.
    const off_t start = ::lseek(fd_, 0, SEEK_END);
    size_t written = 0;
    while (written < line.size()) {
        const ssize_t n = ::write(fd_, line.data() + written, line.size() - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            const int error = n < 0 ? errno : 0;
            if (written > 0 && start >= 0) {
                (void)::ftruncate(fd_, start);
            }
            failed_ = true;
            std::fprintf(stderr,
                         "devserver: the log file %s cannot be written: %s; requests are no longer logged\n",
                         path_.c_str(), error != 0 ? std::strerror(error) : "nothing was written");
            return;
        }
        written += static_cast<size_t>(n);
    }
}

void RequestLog::close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

} // namespace devserver
