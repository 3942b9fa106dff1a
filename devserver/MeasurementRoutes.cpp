/*
 * Decodes measurement uploads and encodes measurement configurations with a small protobuf wire
 * reader and writer, and answers the two measurement routes. An upload goes through answerUpload:
 * decodeMeasurementUpload checks the headers, inflates the body within a byte bound, and walks the
 * batch down nested decoders (batch, bundle, event, attribute or audience result, then params or
 * bit words), each returning false on malformed wire data. answerConfig builds a configuration
 * message from the state tests set on MeasurementService. That state, the scripted replies and the
 * recorded upload statuses share one mutex, so setters and answers may run on different threads.
 * measurementUploads and measurementConfigRequests decode again what the server recorded, apart
 * from the service.
 */
#include "devserver/MeasurementRoutes.hpp"

#include "devserver/FormEncoding.hpp"
#include "devserver/Gzip.hpp"
#include "devserver/Server.hpp"

#include <cstring>
#include <string_view>

namespace devserver {

namespace {

// ---- a minimal protobuf wire reader ------------------------------------------------------------------------

struct MeasurementWireField {
    // Field number, taken from the key shifted right by three; next rejects 0.
    uint32_t tag = 0;
    uint32_t type = 0;     // 0 varint, 1 fixed64, 2 length-delimited, 5 fixed32
    uint64_t number = 0;   // varint and fixed values
    std::string_view bytes; // length-delimited
};

// The reader borrows its data, so the bytes must outlive it and every `bytes` view it hands out.
// next returns false both at a clean end and on malformed data; callers loop on next and then ask
// failed() to tell the two apart.
class MeasurementWireReader {
public:
    explicit MeasurementWireReader(std::string_view data) : data_(data) {}
    bool done() const { return pos_ >= data_.size(); }
    bool failed() const { return failed_; }

    // Example: bytes 0x0a 0x03 'a' 'b' 'c' give key 10, so tag 1 and type 2, then length 3 and
    // bytes "abc"; pos_ moves on by 5.
    bool next(MeasurementWireField& field) {
        uint64_t key = 0;
        // With no bytes left this returns false without marking failure, which ends the caller's
        // loop normally.
        if (done() || !varint(key)) {
            return false;
        }
        field = MeasurementWireField{};
        field.tag = static_cast<uint32_t>(key >> 3);
        field.type = static_cast<uint32_t>(key & 7);
        // No protobuf field has number 0, so a zero tag means the bytes are not a message.
        if (field.tag == 0) {
            return fail();
        }
        switch (field.type) {
        case 0:
            // `|| fail()` marks the failure while still returning false to stop the loop.
            return varint(field.number) || fail();
        case 1:
            return fixed(8, field.number) || fail();
        case 5:
            return fixed(4, field.number) || fail();
        case 2: {
            uint64_t length = 0;
            // Comparing against the bytes left, instead of adding length to pos_, keeps a huge
            // declared length from wrapping around; pos_ never passes data_.size().
            if (!varint(length) || length > data_.size() - pos_) {
                return fail();
            }
            // A view into data_, not a copy; the decoders copy into std::string when they keep it.
            field.bytes = data_.substr(pos_, length);
            pos_ += length;
            return true;
        }
        // Wire types 3, 4, 6 and 7 are refused, which fails the whole message being read.
        default:
            return fail();
        }
    }

    // One bare varint, as a packed repeated field holds them.
    bool varint(uint64_t& value) {
        value = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            if (pos_ >= data_.size()) {
                return false;
            }
            const auto byte = static_cast<uint8_t>(data_[pos_++]);
            value |= uint64_t{byte & 0x7fu} << shift;
            if ((byte & 0x80) == 0) {
                return true;
            }
        }
        return false;
    }

private:
    bool fail() {
        failed_ = true;
        return false;
    }
    // Little-endian: bytes 01 00 00 00 read as 1. A short remainder returns false, and next turns
    // that into a failure.
    bool fixed(size_t size, uint64_t& value) {
        if (data_.size() - pos_ < size) {
            return false;
        }
        value = 0;
        for (size_t i = 0; i < size; ++i) {
            value |= uint64_t{static_cast<uint8_t>(data_[pos_ + i])} << (8 * i);
        }
        pos_ += size;
        return true;
    }

    std::string_view data_;
    size_t pos_ = 0;
    bool failed_ = false;
};

// Reinterprets fixed64 bits as an IEEE double through memcpy, which avoids aliasing problems; bits
// 0x3ff0000000000000 give 1.0.
double measurementDouble(uint64_t bits) {
    double value = 0;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// Each decoder reads one message; false when the bytes are no such message.
bool measurementDecodeParam(std::string_view bytes, MeasurementParam& param) {
    // Fields with other tags, or with the expected tag but another wire type, are skipped; a
    // repeated tag overwrites the earlier value.
    MeasurementWireReader reader(bytes);
    MeasurementWireField field;
    while (reader.next(field)) {
        if (field.tag == 1 && field.type == 2) {
            param.name = std::string(field.bytes);
        } else if (field.tag == 2 && field.type == 2) {
            param.stringValue = std::string(field.bytes);
        } else if (field.tag == 3 && field.type == 0) {
            param.intValue = static_cast<int64_t>(field.number);
        } else if (field.tag == 5 && field.type == 1) {
            param.doubleValue = measurementDouble(field.number);
        }
    }
    // An empty or fully skipped message still counts as decoded; only malformed wire data returns
    // false.
    return !reader.failed();
}

// A param that fails to decode fails the event, and through it the bundle and the whole batch.
bool measurementDecodeEvent(std::string_view bytes, MeasurementEvent& event) {
    MeasurementWireReader reader(bytes);
    MeasurementWireField field;
    while (reader.next(field)) {
        if (field.tag == 1 && field.type == 2) {
            MeasurementParam param;
            if (!measurementDecodeParam(field.bytes, param)) {
                return false;
            }
            event.params.push_back(std::move(param));
        } else if (field.tag == 2 && field.type == 2) {
            event.name = std::string(field.bytes);
        } else if (field.tag == 3 && field.type == 0) {
            event.timestampMillis = static_cast<int64_t>(field.number);
        } else if (field.tag == 4 && field.type == 0) {
            event.previousTimestampMillis = static_cast<int64_t>(field.number);
        }
    }
    return !reader.failed();
}

// Same pattern as params: unmatched fields are skipped and the last value for a tag wins.
bool measurementDecodeAttribute(std::string_view bytes, MeasurementAttribute& attribute) {
    MeasurementWireReader reader(bytes);
    MeasurementWireField field;
    while (reader.next(field)) {
        if (field.tag == 1 && field.type == 0) {
            attribute.setTimestampMillis = static_cast<int64_t>(field.number);
        } else if (field.tag == 2 && field.type == 2) {
            attribute.name = std::string(field.bytes);
        } else if (field.tag == 3 && field.type == 2) {
            attribute.stringValue = std::string(field.bytes);
        } else if (field.tag == 4 && field.type == 0) {
            attribute.intValue = static_cast<int64_t>(field.number);
        } else if (field.tag == 6 && field.type == 1) {
            attribute.doubleValue = measurementDouble(field.number);
        }
    }
    return !reader.failed();
}

// A repeated uint64 in either wire form: one varint per field, or packed.
bool measurementDecodeWords(const MeasurementWireField& field, std::vector<uint64_t>& words) {
    // Unpacked form: each varint field adds one word.
    if (field.type == 0) {
        words.push_back(field.number);
        return true;
    }
    // Fixed-width fields under these tags are ignored instead of failing the result data.
    if (field.type != 2) {
        return true;
    }
    // Packed form: the payload is a run of bare varints; payload 0x05 0x80 0x01 adds words 5 and
    // 128.
    MeasurementWireReader packed(field.bytes);
    while (!packed.done()) {
        uint64_t value = 0;
        if (!packed.varint(value)) {
            return false;
        }
        words.push_back(value);
    }
    return true;
}

bool measurementDecodeResultData(std::string_view bytes, MeasurementResultData& data) {
    MeasurementWireReader reader(bytes);
    MeasurementWireField field;
    while (reader.next(field)) {
        // Tags 1 and 2 may each come many times and in either form, appending in arrival order.
        if (field.tag == 1 && !measurementDecodeWords(field, data.status)) {
            return false;
        }
        if (field.tag == 2 && !measurementDecodeWords(field, data.results)) {
            return false;
        }
    }
    return !reader.failed();
}

bool measurementDecodeAudienceResult(std::string_view bytes, MeasurementAudienceResult& result) {
    MeasurementWireReader reader(bytes);
    MeasurementWireField field;
    while (reader.next(field)) {
        if (field.tag == 1 && field.type == 0) {
            result.audienceID = static_cast<int32_t>(field.number);
        } else if ((field.tag == 2 || field.tag == 3) && field.type == 2) {
            MeasurementResultData data;
            if (!measurementDecodeResultData(field.bytes, data)) {
                return false;
            }
            (field.tag == 2 ? result.current : result.previous) = std::move(data);
        } else if (field.tag == 4 && field.type == 0) {
            // Any nonzero varint reads as true.
            result.newAudience = field.number != 0;
        }
    }
    return !reader.failed();
}

// Tags 2, 3 and 29 are decoded as nested messages when length-delimited; every other
// length-delimited or varint field is kept by tag in texts or ints, last value winning. A tag 2, 3
// or 29 of another wire type lands there too, and fixed32/fixed64 fields are dropped.
bool measurementDecodeBundle(std::string_view bytes, MeasurementBundle& bundle) {
    MeasurementWireReader reader(bytes);
    MeasurementWireField field;
    while (reader.next(field)) {
        if (field.tag == 2 && field.type == 2) {
            MeasurementEvent event;
            if (!measurementDecodeEvent(field.bytes, event)) {
                return false;
            }
            bundle.events.push_back(std::move(event));
        } else if (field.tag == 3 && field.type == 2) {
            MeasurementAttribute attribute;
            if (!measurementDecodeAttribute(field.bytes, attribute)) {
                return false;
            }
            bundle.attributes.push_back(std::move(attribute));
        } else if (field.tag == 29 && field.type == 2) {
            MeasurementAudienceResult result;
            if (!measurementDecodeAudienceResult(field.bytes, result)) {
                return false;
            }
            bundle.audiences.push_back(std::move(result));
            // Kept in step with audiences.size() for callers that read only the count.
            ++bundle.audienceResults;
        } else if (field.type == 2) {
            // Raw bytes, so nested messages under other tags are kept undecoded.
            bundle.texts[field.tag] = std::string(field.bytes);
        } else if (field.type == 0) {
            bundle.ints[field.tag] = static_cast<int64_t>(field.number);
        }
    }
    return !reader.failed();
}

// ---- a minimal protobuf wire writer ------------------------------------------------------------------------

void measurementPutVarint(std::string& out, uint64_t value) {
    // Seven bits per byte, high bit set on all but the last; 300 becomes 0xac 0x02.
    while (value >= 0x80) {
        out += static_cast<char>((value & 0x7f) | 0x80);
        value >>= 7;
    }
    out += static_cast<char>(value);
}

// Key (tag << 3 | 2), then length, then bytes: tag 2 with "ab" writes 0x12 0x02 'a' 'b'.
void measurementPutBytes(std::string& out, uint32_t tag, std::string_view bytes) {
    measurementPutVarint(out, (uint64_t{tag} << 3) | 2);
    measurementPutVarint(out, bytes.size());
    out.append(bytes);
}

void measurementPutVarintField(std::string& out, uint32_t tag, uint64_t value) {
    // Wire type 0, so the key is the tag shifted alone.
    measurementPutVarint(out, uint64_t{tag} << 3);
    measurementPutVarint(out, value);
}

// NumberFilter: comparison type (1), value (3), bounds (4, 5).
std::string measurementEncodeNumberFilter(const MeasurementCondition& condition) {
    std::string number;
    // Written even when unset, as 0; this happens for an eventCount condition without
    // numberComparison.
    measurementPutVarintField(number, 1, condition.numberComparison.value_or(0));
    // Empty strings are left out; numbers travel as their text.
    if (!condition.value.empty()) {
        measurementPutBytes(number, 3, condition.value);
    }
    if (!condition.minValue.empty()) {
        measurementPutBytes(number, 4, condition.minValue);
    }
    if (!condition.maxValue.empty()) {
        measurementPutBytes(number, 5, condition.maxValue);
    }
    return number;
}

// Filter: a string filter (1) or number filter (2), complement (3), parameter name (4).
std::string measurementEncodeFilter(const MeasurementCondition& condition, const std::string& paramName) {
    std::string filter;
    // A set numberComparison picks the number filter; otherwise the string filter is written.
    if (condition.numberComparison) {
        measurementPutBytes(filter, 2, measurementEncodeNumberFilter(condition));
    } else {
        std::string string;
        measurementPutVarintField(string, 1, condition.matchType);
        // The expression is written even when empty; the case-sensitive flag only when true.
        measurementPutBytes(string, 2, condition.value);
        if (condition.caseSensitive) {
            measurementPutVarintField(string, 3, 1);
        }
        measurementPutBytes(filter, 1, string);
    }
    if (condition.complement) {
        measurementPutVarintField(filter, 3, 1);
    }
    // Property filters pass "" and so carry no field 4; event filters pass their parameter name.
    if (!paramName.empty()) {
        measurementPutBytes(filter, 4, paramName);
    }
    return filter;
}

std::string measurementEncodeAudience(const MeasurementAudienceDefinition& audience) {
    std::string out;
    // Casting through int64 sign-extends a negative ID into a ten-byte varint, the int32 wire
    // form; -1 becomes nine 0xff bytes and 0x01.
    measurementPutVarintField(out, 1, static_cast<uint64_t>(static_cast<int64_t>(audience.audienceID)));
    for (const auto& property : audience.propertyFilters) {
        std::string filter;
        measurementPutVarintField(filter, 1, static_cast<uint64_t>(static_cast<int64_t>(property.filterID)));
        measurementPutBytes(filter, 2, property.propertyName);
        measurementPutBytes(filter, 3, measurementEncodeFilter(property.condition, ""));
        if (property.dynamic) {
            measurementPutVarintField(filter, 4, 1);
        }
        measurementPutBytes(out, 2, filter);
    }
    for (const auto& event : audience.eventFilters) {
        std::string filter;
        measurementPutVarintField(filter, 1, static_cast<uint64_t>(static_cast<int64_t>(event.filterID)));
        measurementPutBytes(filter, 2, event.eventName);
        // Without a parameter name the event filter carries no condition at all, whatever
        // `condition` holds.
        if (!event.paramName.empty()) {
            measurementPutBytes(filter, 3, measurementEncodeFilter(event.condition, event.paramName));
        }
        if (event.eventCount) {
            measurementPutBytes(filter, 5, measurementEncodeNumberFilter(*event.eventCount));
        }
        if (event.dynamic) {
            measurementPutVarintField(filter, 6, 1);
        }
        measurementPutBytes(out, 3, filter);
    }
    return out;
}

std::string measurementHeaderValue(const RecordedRequest& request, std::string_view name) {
    return request.header(name);
}

} // namespace

// Linear search; with duplicate names the first wins. The pointer stays valid only while `params`
// is not changed.
const MeasurementParam* MeasurementEvent::param(const std::string& wanted) const {
    for (const auto& p : params) {
        if (p.name == wanted) {
            return &p;
        }
    }
    return nullptr;
}

// nullopt tells an absent field from one sent as 0.
std::optional<int64_t> MeasurementBundle::intTag(uint32_t tag) const {
    auto found = ints.find(tag);
    return found == ints.end() ? std::nullopt : std::optional<int64_t>(found->second);
}

std::optional<std::string> MeasurementBundle::textTag(uint32_t tag) const {
    auto found = texts.find(tag);
    return found == texts.end() ? std::nullopt : std::optional<std::string>(found->second);
}

// First match by name, nullptr when none, like MeasurementEvent::param.
const MeasurementAttribute* MeasurementBundle::attribute(const std::string& wanted) const {
    for (const auto& a : attributes) {
        if (a.name == wanted) {
            return &a;
        }
    }
    return nullptr;
}

std::vector<std::string> MeasurementBundle::eventNames() const {
    std::vector<std::string> names;
    for (const auto& event : events) {
        names.push_back(event.name);
    }
    return names;
}

// First pair with the key wins; an absent key and an empty value both give "".
std::string MeasurementConfigRequest::queryValue(const std::string& key) const {
    for (const auto& [name, value] : query) {
        if (name == key) {
            return value;
        }
    }
    return {};
}

// Only length-delimited tag 1 fields are bundles; other top-level fields are skipped. Empty input
// gives an empty vector, not nullopt.
std::optional<std::vector<MeasurementBundle>> decodeMeasurementBatch(const std::string& bytes) {
    std::vector<MeasurementBundle> bundles;
    MeasurementWireReader reader(bytes);
    MeasurementWireField field;
    while (reader.next(field)) {
        if (field.tag != 1 || field.type != 2) {
            continue;
        }
        MeasurementBundle bundle;
        if (!measurementDecodeBundle(field.bytes, bundle)) {
            return std::nullopt;
        }
        bundles.push_back(std::move(bundle));
    }
    // Catches malformed data in the batch envelope itself, after the loop stopped.
    if (reader.failed()) {
        return std::nullopt;
    }
    return bundles;
}

// Checks run in order (encoding, content type, inflation, decoding); the first failure sets
// `problem` and returns with `bundles` empty. seq is copied first so every result maps back to its
// request.
MeasurementUpload decodeMeasurementUpload(const RecordedRequest& request) {
    MeasurementUpload upload;
    upload.seq = request.seq;
    // Compared exactly against the lowercase value.
    if (measurementHeaderValue(request, "content-encoding") != "gzip") {
        upload.problem = "Content-Encoding is not gzip";
        return upload;
    }
    if (measurementHeaderValue(request, "content-type") != "application/x-www-form-urlencoded") {
        upload.problem = "Content-Type is not application/x-www-form-urlencoded";
        return upload;
    }
    InflationShare share(kMaxInflatedMeasurementBatchBytes);
    auto inflated = gunzipWithin(request.body, kMaxInflatedMeasurementBatchBytes);
    // No bytes means the inflation failed; tooLarge tells a body over the bound from one that is
    // no gzip data.
    if (!inflated.bytes) {
        upload.tooLarge = inflated.tooLarge;
        upload.problem = inflated.tooLarge ? "the body inflates to more than " +
                                                 std::to_string(kMaxInflatedMeasurementBatchBytes) + " bytes"
                                           : "the body does not inflate";
        return upload;
    }
    // The bundles read copy what they hold out of the inflated batch.
    share.keepOnly(2 * inflated.bytes->size());
    auto bundles = decodeMeasurementBatch(*inflated.bytes);
    // A well-formed but empty batch gets its own problem text, apart from undecodable bytes.
    if (!bundles || bundles->empty()) {
        upload.problem = bundles ? "the batch holds no bundle" : "the body is no measurement batch";
        return upload;
    }
    upload.bundles = std::move(*bundles);
    return upload;
}

// Example: filterID 70 reads word 1, bit 6. Negative IDs and words past the end read false, so
// filters the client did not list count as not evaluated.
bool MeasurementResultData::bit(const std::vector<uint64_t>& words, int32_t filterID) const {
    if (filterID < 0 || static_cast<size_t>(filterID / 64) >= words.size()) {
        return false;
    }
    return (words[static_cast<size_t>(filterID / 64)] >> (filterID % 64)) & 1u;
}

// Field order: version (1), app ID (2, written even when empty), each setting as a name/value
// message (4), each audience (6).
std::string encodeMeasurementConfig(int64_t version, const std::string& appID,
                                    const std::vector<std::pair<std::string, std::string>>& settings,
                                    const std::vector<MeasurementAudienceDefinition>& audiences) {
    std::string out;
    measurementPutVarint(out, (uint64_t{1} << 3) | 0);
    // A negative version becomes a ten-byte varint through the unsigned cast.
    measurementPutVarint(out, static_cast<uint64_t>(version));
    measurementPutBytes(out, 2, appID);
    for (const auto& [name, value] : settings) {
        std::string setting;
        measurementPutBytes(setting, 1, name);
        measurementPutBytes(setting, 2, value);
        measurementPutBytes(out, 4, setting);
    }
    for (const auto& audience : audiences) {
        measurementPutBytes(out, 6, measurementEncodeAudience(audience));
    }
    return out;
}

// Matches host, method and exact path, in the order server.requests() gives; every call decodes
// again, whatever the service answered.
std::vector<MeasurementUpload> measurementUploads(const Server& server) {
    std::vector<MeasurementUpload> uploads;
    for (const auto& request : server.requests()) {
        if (request.host == kMeasurementHost && request.method == "POST" && request.path == kMeasurementUploadPath) {
            uploads.push_back(decodeMeasurementUpload(request));
        }
    }
    return uploads;
}

std::vector<MeasurementConfigRequest> measurementConfigRequests(const Server& server) {
    std::vector<MeasurementConfigRequest> found;
    const std::string_view prefix = kMeasurementConfigPath;
    for (const auto& request : server.requests()) {
        // rfind(prefix, 0) is a starts-with test, matching the prefix route.
        if (request.host != kMeasurementHost || request.method != "GET" || request.path.rfind(prefix, 0) != 0) {
            continue;
        }
        MeasurementConfigRequest config;
        config.seq = request.seq;
        // The rest of the path after the prefix; empty when the path is the prefix itself.
        config.appID = percentDecode(std::string_view(request.path).substr(prefix.size()));
        std::string_view query = request.query;
        // "a=1&b" gives ("a", "1") and ("b", ""); "a&&b" also adds ("", "") for the empty pair; a
        // trailing '&' adds nothing.
        while (!query.empty()) {
            const size_t amp = query.find('&');
            const std::string_view pair = query.substr(0, amp);
            query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
            const size_t eq = pair.find('=');
            config.query.emplace_back(percentDecode(pair.substr(0, eq), true),
                                      eq == std::string_view::npos ? std::string()
                                                                   : percentDecode(pair.substr(eq + 1), true));
        }
        config.ifModifiedSince = request.header("if-modified-since");
        found.push_back(std::move(config));
    }
    return found;
}

// Setters replace state under the lock; the next default answer uses it.
void MeasurementService::setConfiguration(int64_t version, std::vector<std::pair<std::string, std::string>> settings) {
    std::lock_guard lock(mutex_);
    version_ = version;
    settings_ = std::move(settings);
}

void MeasurementService::setAudiences(std::vector<MeasurementAudienceDefinition> audiences) {
    std::lock_guard lock(mutex_);
    audiences_ = std::move(audiences);
}

void MeasurementService::setLastModified(std::string lastModified) {
    std::lock_guard lock(mutex_);
    lastModified_ = std::move(lastModified);
}

void MeasurementService::queueConfigReply(Reply reply) {
    std::lock_guard lock(mutex_);
    configQueue_.push_back(std::move(reply));
}

void MeasurementService::setConfigReply(std::optional<Reply> reply) {
    std::lock_guard lock(mutex_);
    configStanding_ = std::move(reply);
}

void MeasurementService::queueUploadReply(Reply reply) {
    std::lock_guard lock(mutex_);
    uploadQueue_.push_back(std::move(reply));
}

void MeasurementService::setUploadReply(std::optional<Reply> reply) {
    std::lock_guard lock(mutex_);
    uploadStanding_ = std::move(reply);
}

// Queued replies are consumed oldest first; the standing one is copied, not consumed, so it
// repeats. nullopt when neither is set. Callers hold mutex_.
std::optional<Reply> MeasurementService::scripted(std::deque<Reply>& queue, const std::optional<Reply>& standing) {
    if (!queue.empty()) {
        Reply reply = std::move(queue.front());
        queue.pop_front();
        return reply;
    }
    return standing;
}

Reply MeasurementService::answerConfig(const RecordedRequest& request) {
    std::lock_guard lock(mutex_);
    // A scripted reply replaces the whole answer, Last-Modified included.
    if (auto reply = scripted(configQueue_, configStanding_)) {
        return *reply;
    }
    // The app ID is echoed from the request path, decoded as in measurementConfigRequests.
    const std::string appID =
        percentDecode(std::string_view(request.path).substr(std::string_view(kMeasurementConfigPath).size()));
    // If-Modified-Since is not consulted, so the default answer is always 200 with the full
    // configuration.
    return Reply::text(200, encodeMeasurementConfig(version_, appID, settings_, audiences_), "application/x-protobuf")
        .withHeader("Last-Modified", lastModified_);
}

Reply MeasurementService::answerUpload(const RecordedRequest& request) {
    // Read before the lock: uploads on other connections need not wait for this one to inflate.
    const MeasurementUpload upload = decodeMeasurementUpload(request);
    std::lock_guard lock(mutex_);
    Reply reply;
    // Precedence: 413 for an oversized body, then any script, then 400 with the problem, then 204.
    // A script thus also answers malformed uploads.
    if (upload.tooLarge) {
        // A client error, whatever was scripted: the client uploads no such batch.
        reply = Reply::text(413, "devserver: " + upload.problem + "\n");
    } else if (auto script = scripted(uploadQueue_, uploadStanding_)) {
        reply = *script;
    } else if (!upload.problem.empty()) {
        reply = Reply::text(400, upload.problem);
    } else {
        reply = Reply::text(204, "");
    }
    // Every answer is recorded, 413 included; a dropped connection is stored as 0.
    uploadAnswers_[request.seq] = reply.kind == Reply::Kind::Drop ? 0 : reply.status;
    return reply;
}

// Returns a copy taken under the lock, so callers may read it while uploads continue.
std::map<uint64_t, int> MeasurementService::uploadAnswers() const {
    std::lock_guard lock(mutex_);
    return uploadAnswers_;
}

// Both handlers capture the shared_ptr by value, so the service lives as long as the routes or the
// returned pointer. The config route matches by prefix so any app ID reaches it; the upload route
// needs the exact path.
std::shared_ptr<MeasurementService> installMeasurementRoutes(Server& server) {
    auto service = std::make_shared<MeasurementService>();
    Route upload;
    upload.method = "POST";
    upload.host = kMeasurementHost;
    upload.path = kMeasurementUploadPath;
    upload.handler = [service](const RecordedRequest& request) { return service->answerUpload(request); };
    server.route(std::move(upload));
    Route config;
    config.method = "GET";
    config.host = kMeasurementHost;
    config.path = kMeasurementConfigPath;
    config.match = PathMatch::Prefix;
    config.handler = [service](const RecordedRequest& request) { return service->answerConfig(request); };
    server.route(std::move(config));
    return service;
}

} // namespace devserver
