/*
 * Decodes and records event-log uploads. answer calls decode outside the lock, which takes the
 * boundary from the Content-Type, requires exactly one multipart part, gunzips it within
 * kMaxEventLogBytes while holding an InflationShare, and splits the log into EventRecords line by
 * line. Under mutex_ the upload is appended to received_, kept_ bounds what all uploads hold
 * through heldLogBytes and releaseLog, and the reply is a 413, the oldest script, or 200 "{}". The
 * parsing helpers are static and work on text alone.
 */
#include "devserver/EventRoutes.hpp"

#include "devserver/Gzip.hpp"
#include "devserver/Server.hpp"

#include <cctype>

namespace devserver {

namespace {

std::string eventLower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        // The cast through unsigned char keeps bytes above 127 from reaching tolower as negative
        // values.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

// Trims only spaces and tabs, not CR or LF.
std::string_view eventTrim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

// The value of `key="..."` (or unquoted) among the parameters of a header value.
std::string eventParameter(std::string_view value, std::string_view key) {
    // Walks the ';'-separated items; e.g. " boundary=\"ab\"; x=1" with key "boundary" gives "ab".
    // Names are lower-cased before comparing, so the key must be passed lower-case; the first
    // match wins and none gives an empty text.
    std::size_t pos = 0;
    while (pos < value.size()) {
        std::size_t end = value.find(';', pos);
        if (end == std::string_view::npos) {
            end = value.size();
        }
        std::string_view item = eventTrim(value.substr(pos, end - pos));
        const std::size_t eq = item.find('=');
        if (eq != std::string_view::npos && eventLower(eventTrim(item.substr(0, eq))) == key) {
            std::string_view v = eventTrim(item.substr(eq + 1));
            // Only a value that both starts and ends with a quote loses its quotes; nothing inside
            // is unescaped.
            if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
                v = v.substr(1, v.size() - 2);
            }
            return std::string(v);
        }
        pos = end + 1;
    }
    return {};
}

} // namespace

std::optional<std::string> EventService::boundaryFromContentType(std::string_view contentType) {
    const std::size_t semi = contentType.find(';');
    // Needs multipart/form-data in any case followed by a ';'; e.g. "Multipart/Form-Data;
    // boundary=xyz" gives "xyz", while a bare "multipart/form-data" or an empty boundary gives
    // none.
    if (eventLower(eventTrim(contentType.substr(0, semi))) != "multipart/form-data" || semi == std::string_view::npos) {
        return std::nullopt;
    }
    std::string boundary = eventParameter(contentType.substr(semi + 1), "boundary");
    if (boundary.empty()) {
        return std::nullopt;
    }
    return boundary;
}

std::optional<std::vector<MultipartPart>> EventService::parseMultipart(std::string_view body,
                                                                       std::string_view boundary) {
    const std::string delimiter = "--" + std::string(boundary);
    // Any text before the first delimiter is skipped as preamble.
    std::size_t pos = body.find(delimiter);
    if (pos == std::string_view::npos) {
        return std::nullopt;
    }
    std::vector<MultipartPart> parts;
    for (;;) {
        pos += delimiter.size();
        // After a delimiter comes either "--", which ends the body with the parts so far (possibly
        // none), or CRLF and a part's headers; anything else fails the whole body.
        if (body.substr(pos, 2) == "--") {
            return parts; // the closing delimiter
        }
        if (body.substr(pos, 2) != "\r\n") {
            return std::nullopt;
        }
        pos += 2;
        const std::size_t headerEnd = body.find("\r\n\r\n", pos);
        if (headerEnd == std::string_view::npos) {
            return std::nullopt;
        }
        MultipartPart part;
        std::string_view headers = body.substr(pos, headerEnd - pos);
        std::size_t line = 0;
        // Uses <= so the last header line, which has no CRLF of its own before the blank line, is
        // read too; lines without a colon are skipped.
        while (line <= headers.size()) {
            std::size_t end = headers.find("\r\n", line);
            if (end == std::string_view::npos) {
                end = headers.size();
            }
            std::string_view text = headers.substr(line, end - line);
            const std::size_t colon = text.find(':');
            if (colon != std::string_view::npos) {
                std::string name(eventTrim(text.substr(0, colon)));
                std::string value(eventTrim(text.substr(colon + 1)));
                const std::string lower = eventLower(name);
                if (lower == "content-disposition") {
                    part.name = eventParameter(value, "name");
                    // A later Content-Disposition overrides the name and filename of an earlier
                    // one; every header is still kept in order.
                    part.filename = eventParameter(value, "filename");
                } else if (lower == "content-type") {
                    part.contentType = value;
                }
                part.headers.emplace_back(std::move(name), std::move(value));
            }
            line = end + 2;
        }
        const std::size_t bodyStart = headerEnd + 4;
        // The CRLF before the next delimiter is left out of the body, and a part with no delimiter
        // after it fails the body.
        const std::size_t next = body.find("\r\n" + delimiter, bodyStart);
        if (next == std::string_view::npos) {
            return std::nullopt;
        }
        part.body = std::string(body.substr(bodyStart, next - bodyStart));
        parts.push_back(std::move(part));
        // Points at the delimiter itself, whose length is added at the top of the loop.
        pos = next + 2;
    }
}

std::vector<EventRecord> EventService::splitLog(std::string_view log) {
    std::vector<EventRecord> records;
    std::size_t pos = 0;
    // A final newline ends the last line without adding an empty record, while an empty line
    // inside the log adds a record with empty fields.
    while (pos < log.size()) {
        std::size_t end = log.find('\n', pos);
        if (end == std::string_view::npos) {
            end = log.size();
        }
        std::string_view rest = log.substr(pos, end - pos);
        pos = end + 1;
        // A line of any bytes, cut anywhere, fills the fields it has and leaves the others empty.
        EventRecord record;
        // Each field takes the text up to the next tab; e.g. "12\tstart\t2\t{}" gives time "12",
        // name "start", length "2" and three tabs, then json "{}", whose 2 bytes match the length.
        std::string* fields[] = {&record.time, &record.name, &record.length};
        std::size_t tabs = 0;
        for (std::string* field : fields) {
            const std::size_t tab = rest.find('\t');
            *field = std::string(rest.substr(0, tab));
            if (tab == std::string_view::npos) {
                rest = {};
                break;
            }
            rest.remove_prefix(tab + 1);
            ++tabs;
        }
        // Any further tabs stay in the payload; a line with fewer than three tabs keeps json
        // empty.
        record.complete = tabs == 3;
        if (record.complete) {
            record.json = std::string(rest);
        }
        record.lengthMatches =
            record.complete && !record.length.empty() && record.length == std::to_string(record.json.size());
        records.push_back(std::move(record));
    }
    return records;
}

ReceivedEventUpload EventService::decode(const RecordedRequest& request) {
    ReceivedEventUpload upload;
    // Headers are kept even when the body fails to decode.
    upload.headers = request.headers;
    auto boundary = boundaryFromContentType(request.header("content-type"));
    auto parts = boundary ? parseMultipart(request.body, *boundary) : std::nullopt;
    // No parts or more than one part leaves decoded false and the part fields empty.
    if (!parts || parts->size() != 1) {
        return upload;
    }
    const MultipartPart& part = parts->front();
    upload.partName = part.name;
    upload.partFilename = part.filename;
    upload.partContentType = part.contentType;
    // Waits for room in the process-wide inflation budget before anything is inflated; its
    // destructor gives back what it still holds when decode returns.
    InflationShare share(kMaxEventLogBytes);
    auto log = gunzipWithin(part.body, kMaxEventLogBytes);
    if (!log.bytes) {
        // Stays false for a part that is merely not gzip.
        upload.tooLarge = log.tooLarge;
        return upload;
    }
    // The records split off copy the log once more.
    share.keepOnly(2 * log.bytes->size());
    upload.decoded = true;
    upload.records = splitLog(*log.bytes);
    upload.log = std::move(*log.bytes);
    return upload;
}

std::vector<ReceivedEventUpload> EventService::received() const {
    std::lock_guard lock(mutex_);
    return received_;
}

void EventService::scriptNext(Reply reply) {
    std::lock_guard lock(mutex_);
    scripts_.push_back(std::move(reply));
}

namespace {

std::uint64_t heldLogBytes(const ReceivedEventUpload& upload) {
    std::uint64_t bytes = heldBytes(upload.log) + heldHeaderBytes(upload.headers);
    for (const auto& record : upload.records) {
        // Counts each record's struct and its four texts, the parts releaseLog lets go along with
        // the log and headers.
        bytes += sizeof record + record.time.size() + record.name.size() + record.length.size() +
                 record.json.size();
    }
    return bytes;
}

void releaseLog(ReceivedEventUpload& upload) {
    // Swapped out: an empty text assigned would keep the log's buffer.
    std::string().swap(upload.log);
    std::vector<std::pair<std::string, std::string>>().swap(upload.headers);
    std::vector<EventRecord>().swap(upload.records);
    // Part name, filename, content type and the flags stay.
    upload.released = true;
}

} // namespace

void EventService::setKeptLogBytes(std::uint64_t bytes) {
    std::lock_guard lock(mutex_);
    kept_.limit = bytes;
    kept_.releaseOldest(received_, heldLogBytes, releaseLog);
}

Reply EventService::answer(const RecordedRequest& request) {
    // Decoded before taking the lock, so a slow inflate does not block other posts or readers.
    ReceivedEventUpload upload = decode(request);
    const bool tooLarge = upload.tooLarge;
    std::lock_guard lock(mutex_);
    received_.push_back(std::move(upload));
    // Called before the answer is chosen, so an upload answered 413 is recorded too, without a
    // log.
    kept_.add(received_, heldLogBytes, releaseLog);
    // Returns before the script queue is touched, so the script stays for the next post.
    if (tooLarge) {
        // A client error, whatever was scripted for the next post: no log the kit writes inflates this far.
        return Reply::text(413, "devserver: the event log inflates to more than " +
                                    std::to_string(kMaxEventLogBytes) + " bytes\n");
    }
    if (!scripts_.empty()) {
        Reply reply = std::move(scripts_.front());
        scripts_.pop_front();
        return reply;
    }
    return Reply::json(200, "{}");
}

std::shared_ptr<EventService> installEventRoutes(Server& server) {
    auto service = std::make_shared<EventService>();
    Route route;
    route.method = "POST";
    route.host = kEventsHost;
    route.path = kEventsPath;
    // The lambda shares ownership of the service with the returned pointer.
    route.handler = [service](const RecordedRequest& request) { return service->answer(request); };
    server.route(std::move(route));
    return service;
}

} // namespace devserver
