#pragma once
// The measurement client's eighteen wire messages as message objects of the core's message layer: upload
// batches and bundles, stored events and user properties, the downloaded configuration with its audience
// definitions, and the stored audience results. Field IDs are slot positions, not wire tags; in every message
// but MeasurementBundle the slot is the tag minus one. Slots without a name here are fields this client never
// fills; they are still decoded, copied and written back.

#include "core/NANOMessage.hpp"

#include <vector>

// One wrapper class per message, with the names of its slots.
#define DMS_PB_MESSAGE_CLASS(Name, ...)                                                                        \
    class DMSPB##Name final : public NANOWrapper<DMSPB##Name> {                                               \
    public:                                                                                                    \
        static constexpr const char* kClassName = "DMSPB" #Name;                                               \
        static const NANOMessageDescriptor& messageDescriptor();                                               \
        using NANOWrapper::NANOWrapper;                                                                        \
        enum Field : int32_t { __VA_ARGS__ };                                                                  \
    };

DMS_PB_MESSAGE_CLASS(MeasurementBatch, kBundles = 0)

DMS_PB_MESSAGE_CLASS(MeasurementBundle, kProtocolVersion = 0, kEvents = 1, kUserAttributes = 2,
                    kUploadTimestampMillis = 3, kStartTimestampMillis = 4, kEndTimestampMillis = 5,
                    kPreviousBundleStartTimestampMillis = 6, kPreviousBundleEndTimestampMillis = 7, kPlatform = 8,
                    kOSVersion = 9, kDeviceModel = 10, kUserDefaultLanguage = 11, kTimeZoneOffsetMinutes = 12,
                    kAppID = 14, kAppVersion = 16, kRmpVersion = 17, kUploadingRmpVersion = 18,
                    kResettableDeviceID = 19, kVendorDeviceID = 20, kLimitedAdTracking = 21, kAppInstanceID = 22,
                    kBundleSequentialIndex = 24, kMonitoringSample = 25, kRmpAppID = 26,
                    kAudienceEvaluationResults = 28, kVedudoduInstanceID = 29, kAppVersionMajor = 30,
                    kAppVersionMinor = 31, kAppVersionRelease = 32, kConfigVersion = 34, kRetryCount = 35,
                    kAdnetAppID = 36)

DMS_PB_MESSAGE_CLASS(Event, kParams = 0, kName = 1, kTimestampMillis = 2, kPreviousTimestampMillis = 3)

DMS_PB_MESSAGE_CLASS(EventParam, kName = 0, kStringValue = 1, kIntValue = 2, kDoubleValue = 4)

DMS_PB_MESSAGE_CLASS(UserAttribute, kSetTimestampMillis = 0, kName = 1, kStringValue = 2, kIntValue = 3,
                    kDoubleValue = 5)

DMS_PB_MESSAGE_CLASS(MeasurementConfig, kVersion = 0, kAppID = 1, kSettings = 3, kEventConfig = 4, kAudiences = 5,
                    kAdnetAppID = 6)

DMS_PB_MESSAGE_CLASS(Setting, kName = 0, kValue = 1)

DMS_PB_MESSAGE_CLASS(EventConfig, kName = 0, kBlacklisted = 1, kCustomConversion = 2, kSamplingRate = 3)

DMS_PB_MESSAGE_CLASS(Audience, kAudienceID = 0, kPropertyFilters = 1, kEventFilters = 2)

DMS_PB_MESSAGE_CLASS(EventFilter, kFilterID = 0, kEventName = 1, kFilters = 2, kEventCountFilter = 4,
                    kDynamicFilter = 5, kSequenceFilter = 6)

DMS_PB_MESSAGE_CLASS(PropertyFilter, kFilterID = 0, kPropertyName = 1, kFilter = 2, kDynamicFilter = 3,
                    kSequenceFilter = 4)

DMS_PB_MESSAGE_CLASS(Filter, kStringFilter = 0, kNumberFilter = 1, kComplement = 2, kParamName = 3)

DMS_PB_MESSAGE_CLASS(NumberFilter, kComparisonType = 0, kIsFloat = 1, kComparisonValue = 2, kMinComparisonValue = 3,
                    kMaxComparisonValue = 4)

DMS_PB_MESSAGE_CLASS(StringFilter, kMatchType = 0, kExpression = 1, kCaseSensitive = 2, kExpressionList = 3)

DMS_PB_MESSAGE_CLASS(AudienceLeafFilterResult, kAudienceID = 0, kCurrentResults = 1, kPreviousResults = 2,
                    kNewAudience = 3)

DMS_PB_MESSAGE_CLASS(ResultData, kStatus = 0, kResults = 1, kDynamicFilterTimestamps = 2,
                    kSequenceFilterTimestamps = 3)

DMS_PB_MESSAGE_CLASS(DynamicFilterResultTimestamp, kFilterID = 0, kEvalTimestamp = 1)

DMS_PB_MESSAGE_CLASS(SequenceFilterResultTimestamp, kFilterID = 0, kEvalTimestamps = 1)

#undef DMS_PB_MESSAGE_CLASS

// Every message of this file, for checks that run over all of them.
const std::vector<const NANOMessageDescriptor*>& measurementMessageDescriptors();

// Input read back from disk or a server is decoded through these: a decode whose records would take more
// memory than a message of that length sensibly needs (a long run of empty elements, say) is refused with
// the decoder's error line before anything is allocated, instead of growing a hundredfold over the input.
// The estimate walks the wire form against the message's fields; a fixed allowance plus
// kDMSPBDecodeBytesPerInputByte per input byte is more than any message this client or its server writes needs.
inline constexpr std::size_t kDMSPBDecodeAllowance = std::size_t{32} << 20;
inline constexpr std::size_t kDMSPBDecodeBytesPerInputByte = 16;
// Whatever its length, no input may cost more than the largest one the client reads may: a bundle of the
// largest batch the server may ask for (10 MiB). Small submessages take about 17 times their bytes once
// decoded, within the allowance per byte and every element limit: 4,000,000 filter times in one queue row
// (32 MB once inflated, 47 KB stored) took half a GiB and seconds at every read, far past what any bundle,
// batch or configuration of the client holds.
inline constexpr std::size_t kDMSPBLargestInput = std::size_t{10} << 20;
inline constexpr std::size_t kDMSPBMaxDecodeCost =
    kDMSPBDecodeAllowance + kDMSPBDecodeBytesPerInputByte * kDMSPBLargestInput;
// What one decode of a message the client reads back from its own rows may cost: the largest such message it
// writes, as its limits let it grow (measurement/tests/LargestMessages.hpp), with room above it; measured in
// docs/measurement.md. A queue row is read at every upload, and a bundle as large as the largest input may be
// (a 17 KB row of small parameters) took 173 MiB to decode and the app 420 MiB with the copies an upload
// makes, where the largest bundle the client builds takes 60 MiB.
inline constexpr std::size_t kDMSPBLargestBundleDecodeCost = std::size_t{96} << 20;
inline constexpr std::size_t kDMSPBLargestEventDecodeCost = std::size_t{256} << 10;
inline constexpr std::size_t kDMSPBLargestResultDataDecodeCost = std::size_t{4} << 20;
// The most one decode of `descriptor` may cost: one of the bounds above for a bundle (a queue row or the
// header of raw events), an event (a raw event) or the results of an audience; kDMSPBMaxDecodeCost for a
// message that comes from the server.
std::size_t DMSPBMaxDecodeCostOf(const NANOMessageDescriptor& descriptor);
// The most elements one repeated field of one message may hold when read back, above any count the client or
// its server reaches: a bundle holds at most 1,000,000 events (the server's upper bound), and a filter result
// a few words of status bits (100 filters per audience at most). Cheap to encode (a field of empty elements
// costs two bytes each, and compresses to almost nothing), more would cost far more memory and time to decode
// than the input suggests at every read.
inline constexpr std::size_t kDMSPBMaxRepeatedElements = std::size_t{1} << 20;
inline constexpr std::size_t kDMSPBMaxRepeatedScalars = std::size_t{1} << 16;
// The most elements all repeated fields of one decode may hold together, its submessages' included: a field
// within its own limit in each of many messages (hundreds of filter results of 65,536 status words each, a
// 32 KiB queue row once compressed) would otherwise cost hundreds of MiB and seconds at every read. Above
// what one bundle, batch or configuration of the client holds (its audience results carry a few words each).
inline constexpr std::size_t kDMSPBMaxDecodedElements = std::size_t{1} << 22;
inline constexpr std::size_t kDMSPBMaxDecodedScalars = std::size_t{1} << 20;
// The memory a decode of the bytes as `descriptor` would allocate for its records; the walk stops once it
// passes `limit`. Bytes that are not well-formed are left to the decoder to refuse (what was counted so far).
std::size_t DMSPBDecodedSizeEstimate(const uint8_t* bytes, std::size_t length, const NANOMessageDescriptor& descriptor,
                                     std::size_t limit);
// Why decoding would pass the budget (the decoder's words, after "decoder failed: "); none when it fits.
std::optional<std::string> DMSPBDecodeBudgetFault(const plat::Data& data,
                                                  const NANOMessageDescriptor& descriptor);
// False (with the decoder's error line) when decoding would pass the budget.
bool DMSPBFitsDecodeBudget(const plat::Data& data, const NANOMessageDescriptor& descriptor);

template <class Message> std::shared_ptr<Message> DMSPBDecode(const plat::Data& data) {
    if (!DMSPBFitsDecodeBudget(data, Message::messageDescriptor())) {
        return nullptr;
    }
    return Message::initWithBuffer(data);
}

// The same for an owner that says in a line of its own what it does with input it cannot use: why it does not
// decode goes to `*fault` instead of the decoder's line about the budget (malformed bytes still have the
// decoder's own line).
template <class Message> std::shared_ptr<Message> DMSPBDecode(const plat::Data& data, std::string* fault) {
    if (auto over = DMSPBDecodeBudgetFault(data, Message::messageDescriptor())) {
        *fault = *over;
        return nullptr;
    }
    auto message = Message::initWithBuffer(data);
    if (!message) {
        *fault = std::string("no ") + Message::messageDescriptor().name + " message";
    }
    return message;
}
