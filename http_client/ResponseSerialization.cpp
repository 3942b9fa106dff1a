/*
 * Implements the four body rules and the factories that wrap them as data or download serializers.
 * Each rule checks its inputs in a fixed order. A task error is returned as is. A 204 or 205
 * response gives an empty success. A missing body is a serialization failure. Otherwise the bytes
 * are converted, and conversion errors are wrapped as serialization failures. Data factories call
 * a rule directly and ignore the request argument. Download factories first load the file through
 * `serializeDownload` and then call the same rule, so both paths share one set of outcomes.
 */
#include "http_client/ResponseSerialization.hpp"

#include "platform/foundation/FileManager.hpp"
#include "platform/foundation/Json.hpp"
#include "platform/foundation/PropertyList.hpp"
#include "platform/net/HTTPURLResponse.hpp"

namespace Zavorida {

namespace {

using SerializationReason = ZVError::ResponseSerializationFailureReason;

// A null response never counts as empty. For example, status 204 gives true and 200 gives false.
bool hasEmptyStatus(const HTTPResponsePtr& response) {
    return response && emptyResponseStatusCodes().contains(response->statusCode());
}

// Every rule-made failure goes through here, so the callers only pick the reason.
template <class Value> Result<Value> serializationFailure(SerializationReason reason) {
    return Result<Value>::failure(ZVError::responseSerializationFailed(std::move(reason)));
}

// Reads a downloaded file whole and hands its bytes to the body rule; the read error itself is not kept.
template <class Value, class Rule>
Result<Value> serializeDownload(const HTTPResponsePtr& response, const std::optional<plat::URL>& fileURL,
                                const std::optional<AnyError>& error, Rule&& rule) {
    // Checked before the URL, so a failed download never touches the file system.
    if (error) {
        return Result<Value>::failure(*error);
    }
    if (!fileURL) {
        return serializationFailure<Value>(SerializationReason::inputFileNil());
    }
    // Only local files are read; any other URL is a file that cannot be read, never a network fetch.
    if (!fileURL->isFileURL()) {
        return serializationFailure<Value>(SerializationReason::inputFileReadFailed(*fileURL));
    }
    // Reads the entire file into memory. There is no size limit here.
    auto bytes = plat::readData(fileURL->path());
    if (!bytes.ok()) {
        return serializationFailure<Value>(SerializationReason::inputFileReadFailed(*fileURL));
    }
    // The task error has already been handled, so none is passed on. The rule still checks the
    // status, so a 204 with a readable file yields an empty success.
    return rule(response, std::optional<plat::Data>(std::move(bytes).value()), std::nullopt);
}

// Out of line: GCC 12 misreads the move of a fresh null Value into the result as a read of uninitialised
// storage when this is inlined.
[[gnu::noinline]] Result<plat::Value> emptyValueResult() {
    // Default-constructed `plat::Value` is what the header calls the null value.
    const plat::Value null;
    return Result<plat::Value>::success(null);
}

} // namespace

const std::unordered_set<int>& emptyResponseStatusCodes() {
    // Function-local static, built once on first call. C++ guarantees that this initialisation is
    // thread-safe.
    static const std::unordered_set<int> codes{204, 205};
    return codes;
}

Result<plat::Data> ResponseBodyRules::serializeAsData(const HTTPResponsePtr& response,
                                                      const std::optional<plat::Data>& data,
                                                      const std::optional<AnyError>& error) {
    // The order matters: error, then empty status, then body. For example, a 204 with an error
    // still fails with that error.
    if (error) {
        return Result<plat::Data>::failure(*error);
    }
    if (hasEmptyStatus(response)) {
        // Any bytes that arrived with a 204 or 205 are discarded.
        return Result<plat::Data>::success({});
    }
    // A present but zero-length body succeeds here as empty Data. Only an absent body fails.
    if (data) {
        return Result<plat::Data>::success(*data);
    }
    return serializationFailure<plat::Data>(SerializationReason::inputDataNil());
}

Result<std::string> ResponseBodyRules::serializeAsString(std::optional<plat::StringEncoding> encoding,
                                                         const HTTPResponsePtr& response,
                                                         const std::optional<plat::Data>& data,
                                                         const std::optional<AnyError>& error) {
    if (error) {
        return Result<std::string>::failure(*error);
    }
    if (hasEmptyStatus(response)) {
        return Result<std::string>::success({});
    }
    if (!data) {
        return serializationFailure<std::string>(SerializationReason::inputDataNil());
    }
    // For example, with no explicit encoding and no character-set name in the response, the bytes
    // are decoded as ISO Latin 1.
    plat::StringEncoding chosen = plat::ISOLatin1StringEncoding;
    // An explicit encoding overrides whatever the response declares.
    if (encoding) {
        chosen = *encoding;
    } else if (response) {
        if (const auto name = response->textEncodingName()) {
            // An unknown name gives the invalid encoding, which then fails to decode and is reported.
            chosen = plat::Encoding::encodingForIANAName(*name);
        }
    }
    auto text = plat::Encoding::decode(*data, chosen);
    // The failure carries the encoding that was actually tried, whether explicit, looked up or the
    // default.
    if (!text) {
        return serializationFailure<std::string>(SerializationReason::stringSerializationFailed(chosen));
    }
    return Result<std::string>::success(std::move(*text));
}

Result<plat::Value> ResponseBodyRules::serializeAsJSON(unsigned options, const HTTPResponsePtr& response,
                                                       const std::optional<plat::Data>& data,
                                                       const std::optional<AnyError>& error) {
    if (error) {
        return Result<plat::Value>::failure(*error);
    }
    if (hasEmptyStatus(response)) {
        return emptyValueResult();
    }
    // Unlike the Data and String rules, zero-length input is a failure here, not an empty success.
    if (!data || data->empty()) {
        return serializationFailure<plat::Value>(SerializationReason::inputDataNilOrZeroLength());
    }
    // `options` is passed to the parser unchanged, and the parser's error is kept inside the
    // failure reason.
    auto parsed = plat::JSONSerialization::jsonObject(std::span<const std::uint8_t>(*data), options);
    if (!parsed.ok()) {
        return serializationFailure<plat::Value>(SerializationReason::jsonSerializationFailed(parsed.error()));
    }
    return Result<plat::Value>::success(std::move(parsed).value());
}

Result<plat::Value> ResponseBodyRules::serializeAsPropertyList(unsigned options,
                                                               const HTTPResponsePtr& response,
                                                               const std::optional<plat::Data>& data,
                                                               const std::optional<AnyError>& error) {
    if (error) {
        return Result<plat::Value>::failure(*error);
    }
    if (hasEmptyStatus(response)) {
        return emptyValueResult();
    }
    if (!data || data->empty()) {
        return serializationFailure<plat::Value>(SerializationReason::inputDataNilOrZeroLength());
    }
    auto parsed =
        plat::PropertyListSerialization::propertyList(std::span<const std::uint8_t>(*data), options);
    if (!parsed.ok()) {
        return serializationFailure<plat::Value>(SerializationReason::propertyListSerializationFailed(parsed.error()));
    }
    // Only the parse result's `value` member is kept.
    return Result<plat::Value>::success(std::move(parsed).value().value);
}

DataResponseSerializer<plat::Data> DataSerializerFactories::makeDataSerializer() {
    return DataResponseSerializer<plat::Data>(
        [](const auto&, const auto& response, const auto& data, const auto& error) {
            return ResponseBodyRules::serializeAsData(response, data, error);
        });
}

DataResponseSerializer<std::string>
DataSerializerFactories::makeStringSerializer(std::optional<plat::StringEncoding> encoding) {
    return DataResponseSerializer<std::string>(
        [encoding](const auto&, const auto& response, const auto& data, const auto& error) {
            return ResponseBodyRules::serializeAsString(encoding, response, data, error);
        });
}

DataResponseSerializer<plat::Value> DataSerializerFactories::makeJSONSerializer(unsigned options) {
    return DataResponseSerializer<plat::Value>(
        [options](const auto&, const auto& response, const auto& data, const auto& error) {
            return ResponseBodyRules::serializeAsJSON(options, response, data, error);
        });
}

DataResponseSerializer<plat::Value> DataSerializerFactories::makePropertyListSerializer(unsigned options) {
    return DataResponseSerializer<plat::Value>(
        [options](const auto&, const auto& response, const auto& data, const auto& error) {
            return ResponseBodyRules::serializeAsPropertyList(options, response, data, error);
        });
}

DownloadResponseSerializer<plat::Data> DownloadSerializerFactories::makeDataSerializer() {
    return DownloadResponseSerializer<plat::Data>([](const auto&, const auto& response, const auto& fileURL,
                                                     const auto& error) {
        // The rule already has the three-argument shape `serializeDownload` calls, so it is passed
        // as a plain function pointer.
        return serializeDownload<plat::Data>(response, fileURL, error, &ResponseBodyRules::serializeAsData);
    });
}

DownloadResponseSerializer<std::string>
DownloadSerializerFactories::makeStringSerializer(std::optional<plat::StringEncoding> encoding) {
    return DownloadResponseSerializer<std::string>(
        [encoding](const auto&, const auto& response, const auto& fileURL, const auto& error) {
            return serializeDownload<std::string>(
                response, fileURL, error, [encoding](const auto& r, const auto& d, const auto& e) {
                    return ResponseBodyRules::serializeAsString(encoding, r, d, e);
                });
        });
}

DownloadResponseSerializer<plat::Value> DownloadSerializerFactories::makeJSONSerializer(unsigned options) {
    return DownloadResponseSerializer<plat::Value>([options](const auto&, const auto& response,
                                                             const auto& fileURL, const auto& error) {
        return serializeDownload<plat::Value>(response, fileURL, error,
                                              [options](const auto& r, const auto& d, const auto& e) {
                                                  return ResponseBodyRules::serializeAsJSON(options, r, d, e);
                                              });
    });
}

DownloadResponseSerializer<plat::Value>
DownloadSerializerFactories::makePropertyListSerializer(unsigned options) {
    return DownloadResponseSerializer<plat::Value>(
        [options](const auto&, const auto& response, const auto& fileURL, const auto& error) {
            return serializeDownload<plat::Value>(
                response, fileURL, error, [options](const auto& r, const auto& d, const auto& e) {
                    return ResponseBodyRules::serializeAsPropertyList(options, r, d, e);
                });
        });
}

} // namespace Zavorida
