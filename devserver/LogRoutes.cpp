/*
 * Receives gzipped protobuf log posts on one POST route. Each body is inflated within a bound,
 * decoded through nanopb callbacks into a ReceivedLogRequest, and recorded. It is then answered
 * from a queue of scripted replies, or with an empty 200. Inflating and decoding happen before
 * mutex_ is taken, and the record and the queue are touched only under it. kept_ bounds the
 * recorded log files and drops the oldest requests' files past it.
 */
#include "devserver/LogRoutes.hpp"

#include "devserver/Gzip.hpp"
#include "devserver/Server.hpp"

#include "CoreLog.pb.h"

#include <pb_decode.h>

namespace devserver {

namespace {

// nanopb passes a substream holding just this field, so bytes_left is its length. A field that
// occurs twice overwrites the first value.
bool logReadString(pb_istream_t* stream, const pb_field_t*, void** arg) {
    auto* out = static_cast<std::string*>(*arg);
    out->resize(stream->bytes_left);
    return pb_read(stream, reinterpret_cast<pb_byte_t*>(out->data()), out->size());
}

// Called once per element, so the events are appended in the order they appear.
bool logReadRepeatedBytes(pb_istream_t* stream, const pb_field_t*, void** arg) {
    auto* out = static_cast<std::vector<std::string>*>(*arg);
    std::string element(stream->bytes_left, '\0');
    if (!pb_read(stream, reinterpret_cast<pb_byte_t*>(element.data()), element.size())) {
        return false;
    }
    out->push_back(std::move(element));
    return true;
}

} // namespace

ReceivedLogRequest LogService::decode(const std::string& body) {
    ReceivedLogRequest received;
    // The callbacks and their targets must be set before pb_decode, which calls them as it meets
    // each field.
    dvulog_LogRequest request = dvulog_LogRequest_init_zero;
    request.serialized_log_events.funcs.decode = &logReadRepeatedBytes;
    request.serialized_log_events.arg = &received.serializedLogEvents;
    request.client_info.ios_client_info.os_version.funcs.decode = &logReadString;
    request.client_info.ios_client_info.os_version.arg = &received.osVersion;
    request.client_info.ios_client_info.application_build.funcs.decode = &logReadString;
    request.client_info.ios_client_info.application_build.arg = &received.applicationBuild;
    request.client_info.ios_client_info.install_identifier.funcs.decode = &logReadString;
    request.client_info.ios_client_info.install_identifier.arg = &received.installIdentifier;
    pb_istream_t stream = pb_istream_from_buffer(reinterpret_cast<const pb_byte_t*>(body.data()), body.size());
    // On failure a fresh value is returned: whatever the callbacks had filled is dropped, and
    // decoded stays false.
    if (!pb_decode(&stream, dvulog_LogRequest_fields, &request)) {
        return ReceivedLogRequest{};
    }
    received.decoded = true;
    if (request.has_log_source) {
        received.logSource = request.log_source;
    }
    if (request.has_client_info && request.client_info.has_client_type) {
        received.clientType = request.client_info.client_type;
    }
    return received;
}

ReceivedLogRequest LogService::decodePost(const std::string& body) {
    // The largest share is taken first, since the inflated size is unknown until gunzip ends. It
    // is held until return, through decoding.
    InflationShare share(kMaxInflatedLogRequestBytes);
    const auto plain = gunzipWithin(body, kMaxInflatedLogRequestBytes);
    // A body that is not one complete gzip stream gets an undecoded entry. tooLarge marks those
    // that would exceed the bound.
    if (!plain.bytes) {
        ReceivedLogRequest received;
        received.tooLarge = plain.tooLarge;
        return received;
    }
    // Decoding copies the log files out of the inflated body.
    share.keepOnly(2 * plain.bytes->size());
    return decode(*plain.bytes);
}

std::vector<ReceivedLogRequest> LogService::received() const {
    std::lock_guard lock(mutex_);
    return received_;
}

void LogService::scriptNext(Reply reply) {
    std::lock_guard lock(mutex_);
    scripts_.push_back(std::move(reply));
}

namespace {

std::uint64_t heldLogFileBytes(const ReceivedLogRequest& received) {
    std::uint64_t bytes = 0;
    for (const auto& file : received.serializedLogEvents) {
        bytes += heldBytes(file);
    }
    return bytes;
}

void releaseLogFiles(ReceivedLogRequest& received) {
    std::vector<std::string>().swap(received.serializedLogEvents);
    received.released = true;
}

} // namespace

Reply LogService::answer(const RecordedRequest& request) {
    // Decoding runs before the lock, so one large body does not hold up received() or other posts.
    ReceivedLogRequest received = decodePost(request.body);
    const bool tooLarge = received.tooLarge;
    std::lock_guard lock(mutex_);
    received_.push_back(std::move(received));
    // Every post is recorded, undecodable ones too. Past the bound, the oldest requests lose their
    // files.
    kept_.add(received_, heldLogFileBytes, releaseLogFiles);
    if (tooLarge) {
        // A client error, whatever was scripted for the next post: the client posts no such log.
        return Reply::text(413, "devserver: the log request inflates to more than " +
                                    std::to_string(kMaxInflatedLogRequestBytes) + " bytes\n");
    }
    // Scripted replies are used in order, one for each post that was not too large, including
    // posts that failed to decode.
    if (!scripts_.empty()) {
        Reply reply = std::move(scripts_.front());
        scripts_.pop_front();
        return reply;
    }
    return Reply::text(200, "");
}

std::shared_ptr<LogService> installLogRoutes(Server& server) {
    auto service = std::make_shared<LogService>();
    Route route;
    route.method = "POST";
    route.host = kLogHost;
    route.path = "/log";
    route.handler = [service](const RecordedRequest& request) { return service->answer(request); };
    server.route(std::move(route));
    return service;
}

} // namespace devserver
