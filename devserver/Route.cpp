/*
 * Implements the non-template parts of the route script: header lookup on recorded requests, the
 * byte accounting the server uses to bound what it keeps, the Reply builders and route matching.
 * Header names, methods and hosts are compared without case, while paths are compared byte for
 * byte. The Reply builders each return a fresh Reply, and withHeader and after return the same
 * Reply so they can be chained.
 */
#include "devserver/Route.hpp"

#include <algorithm>
#include <cctype>

namespace devserver {
namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    // Sizes are compared first so std::equal never reads past b. Each byte is cast to unsigned
    // char so tolower never gets a negative value from a byte above 127.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

} // namespace

// Returns the first match only, and an empty text both when the header is missing and when it was
// sent empty; hasHeader tells the two apart.
std::string RecordedRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (equalsIgnoringCase(key, name)) {
            return value;
        }
    }
    return {};
}

bool RecordedRequest::hasHeader(std::string_view name) const {
    return std::any_of(headers.begin(), headers.end(),
                       [&](const auto& h) { return equalsIgnoringCase(h.first, name); });
}

RecordedRequest RecordedRequest::withoutBody() const {
    // Fields are copied one by one and body is left default-built, so a field added to
    // RecordedRequest must also be copied here or the copy loses it.
    RecordedRequest copy;
    copy.seq = seq;
    copy.tls = tls;
    copy.onConnection = onConnection;
    copy.method = method;
    copy.host = host;
    copy.path = path;
    copy.query = query;
    copy.headers = headers;
    copy.capture = capture;
    copy.bodyReleased = bodyReleased;
    copy.bodySize = bodySize;
    copy.bodySha256 = bodySha256;
    copy.receivedAt = receivedAt;
    copy.fault = fault;
    return copy;
}

uint64_t heldRecordBytes(const RecordedRequest& request) {
    // The body is left out because the server counts bodies separately through KeptBytes.
    uint64_t bytes = sizeof request + heldBytes(request.method) + heldBytes(request.host) +
                     heldBytes(request.path) + heldBytes(request.query) + heldBytes(request.bodySha256) +
                     heldBytes(request.fault);
    return bytes + heldHeaderBytes(request.headers);
}

uint64_t heldHeaderBytes(const std::vector<std::pair<std::string, std::string>>& headers) {
    // Uses capacity, not size, so reserved but unused pairs count too.
    uint64_t bytes = headers.capacity() * sizeof(std::pair<std::string, std::string>);
    for (const auto& [name, value] : headers) {
        bytes += heldBytes(name) + heldBytes(value);
    }
    return bytes;
}

Reply Reply::text(int status, std::string body, std::string contentType) {
    Reply r;
    r.status = status;
    r.body = std::move(body);
    r.headers.emplace_back("Content-Type", std::move(contentType));
    return r;
}

Reply Reply::json(int status, std::string body) {
    return text(status, std::move(body), "application/json");
}

Reply Reply::redirect(int status, std::string location) {
    Reply r;
    r.status = status;
    r.headers.emplace_back("Location", std::move(location));
    return r;
}

Reply Reply::stalled(uint64_t declaredLength, std::string partialBody) {
    Reply r;
    r.kind = Kind::Stall;
    r.declaredLength = declaredLength;
    r.body = std::move(partialBody);
    return r;
}

Reply Reply::dropped() {
    Reply r;
    r.kind = Kind::Drop;
    return r;
}

Reply Reply::generated(uint64_t size, bool chunked) {
    Reply r;
    r.kind = Kind::Generate;
    r.generatedSize = size;
    r.chunked = chunked;
    return r;
}

Reply& Reply::withHeader(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
}

Reply& Reply::after(std::chrono::milliseconds wait) {
    delay = wait;
    return *this;
}

bool Route::matches(std::string_view requestMethod, std::string_view requestHost,
                    std::string_view requestPath) const {
    if (!method.empty() && !equalsIgnoringCase(method, requestMethod)) {
        return false;
    }
    if (!host.empty() && !equalsIgnoringCase(host, requestHost)) {
        return false;
    }
    // With Prefix, "/api" matches "/api/x" and also "/apiary", and an empty path matches every
    // request.
    return match == PathMatch::Exact ? requestPath == path : requestPath.starts_with(path);
}

} // namespace devserver
