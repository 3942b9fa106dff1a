/*
 * Each ZVError holds one of five payloads in a std::variant, and the payload's position in that
 * variant is its Case. The reason classes have private constructors, so a value can only come from
 * their static factories. Those factories pair a Case with the data that explains it. Callers pick
 * the case with kase(), the is... predicates or the get_if accessors, then read the reason's own
 * fields. AdaptError sits beside ZVError and wraps whatever error a request adapter threw, passing
 * its text through.
 */
#pragma once
// Every failure the HTTP client detects itself: the stage that failed (URL conversion, parameter encoding,
// multipart body, response validation, response serialization) and, below it, the exact reason with the
// data that explains it. Platform errors are not translated; reasons wrap them and share them between copies.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "http_client/AnyError.hpp"
#include "http_client/URLConvertible.hpp"
#include "platform/foundation/Error.hpp"
#include "platform/foundation/StringEncoding.hpp"
#include "platform/net/URL.hpp"

namespace Zavorida {

using SharedPlatformError = std::shared_ptr<const plat::Error>;

class ZVError final : public ErrorConformance<ZVError> {
public:
    class ParameterEncodingFailureReason {
    public:
        enum class Case { missingURL, jsonEncodingFailed, propertyListEncodingFailed };
        // Passes nullptr, so error() on this reason returns an empty pointer; check it before
        // dereferencing.
        static ParameterEncodingFailureReason missingURL() { return {Case::missingURL, nullptr}; }
        static ParameterEncodingFailureReason jsonEncodingFailed(plat::Error error);
        static ParameterEncodingFailureReason propertyListEncodingFailed(plat::Error error);

        // Named kase because case is a C++ keyword.
        Case kase() const { return case_; }
        const SharedPlatformError& error() const { return error_; }
        std::string failureText() const;

    private:
        // Private, so only the factories above can pair a Case with an error.
        ParameterEncodingFailureReason(Case c, SharedPlatformError e) : case_(c), error_(std::move(e)) {}
        Case case_;
        SharedPlatformError error_;
    };

    class MultipartEncodingFailureReason {
    public:
        enum class Case {
            bodyPartURLInvalid,
            bodyPartFilenameInvalid,
            bodyPartFileNotReachable,
            bodyPartFileNotReachableWithError,
            bodyPartFileIsDirectory,
            bodyPartFileSizeNotAvailable,
            bodyPartFileSizeQueryFailedWithError,
            bodyPartInputStreamCreationFailed,
            outputStreamCreationFailed,
            outputStreamFileAlreadyExists,
            outputStreamURLInvalid,
            outputStreamWriteFailed,
            inputStreamReadFailed,
            // A part header whose name or value holds CR, LF or NUL, which would end the header block early.
            bodyPartHeaderInvalid,
        };
        static MultipartEncodingFailureReason bodyPartURLInvalid(plat::URL url);
        static MultipartEncodingFailureReason bodyPartFilenameInvalid(plat::URL in);
        static MultipartEncodingFailureReason bodyPartFileNotReachable(plat::URL at);
        static MultipartEncodingFailureReason bodyPartFileNotReachableWithError(plat::URL atURL,
                                                                                plat::Error error);
        static MultipartEncodingFailureReason bodyPartFileIsDirectory(plat::URL at);
        static MultipartEncodingFailureReason bodyPartFileSizeNotAvailable(plat::URL at);
        static MultipartEncodingFailureReason bodyPartFileSizeQueryFailedWithError(plat::URL forURL,
                                                                                   plat::Error error);
        static MultipartEncodingFailureReason bodyPartInputStreamCreationFailed(plat::URL for_);
        static MultipartEncodingFailureReason outputStreamCreationFailed(plat::URL for_);
        static MultipartEncodingFailureReason outputStreamFileAlreadyExists(plat::URL at);
        static MultipartEncodingFailureReason outputStreamURLInvalid(plat::URL url);
        static MultipartEncodingFailureReason outputStreamWriteFailed(plat::Error error);
        static MultipartEncodingFailureReason inputStreamReadFailed(plat::Error error);
        // The name is not a constructor parameter, so headerName_ starts empty and must be
        // assigned after construction.
        static MultipartEncodingFailureReason bodyPartHeaderInvalid(std::string name);

        Case kase() const { return case_; }
        // The URL of every reason but the two stream-failure ones and the header one.
        const std::optional<plat::URL>& failingFileURL() const { return url_; }
        const SharedPlatformError& error() const { return error_; }
        // The header name of bodyPartHeaderInvalid.
        const std::string& headerName() const { return headerName_; }
        std::string failureText() const;

    private:
        // The URL is optional and the error may be null; headerName_ is left default-constructed,
        // an empty string.
        MultipartEncodingFailureReason(Case c, std::optional<plat::URL> url, SharedPlatformError e)
            : case_(c), url_(std::move(url)), error_(std::move(e)) {}
        Case case_;
        std::optional<plat::URL> url_;
        SharedPlatformError error_;
        std::string headerName_;
    };

    // Every field but the case is optional and the constructor sets only the case. Each field
    // therefore stays empty until something assigns it.
    class ResponseValidationFailureReason {
    public:
        enum class Case {
            dataFileNil,
            dataFileReadFailed,
            missingContentType,
            unacceptableContentType,
            unacceptableStatusCode
        };
        static ResponseValidationFailureReason dataFileNil();
        static ResponseValidationFailureReason dataFileReadFailed(plat::URL at);
        static ResponseValidationFailureReason
        missingContentType(std::vector<std::string> acceptableContentTypes);
        static ResponseValidationFailureReason
        unacceptableContentType(std::vector<std::string> acceptableContentTypes,
                                std::string responseContentType);
        static ResponseValidationFailureReason unacceptableStatusCode(std::int64_t code);

        Case kase() const { return case_; }
        const std::optional<plat::URL>& url() const { return url_; }
        const std::optional<std::vector<std::string>>& acceptableContentTypes() const { return acceptable_; }
        const std::optional<std::string>& responseContentType() const { return responseContentType_; }
        // Returned by value, unlike the other accessors, since an optional integer is cheap to
        // copy.
        std::optional<std::int64_t> responseStatusCode() const { return code_; }
        std::string failureText() const;

    private:
        explicit ResponseValidationFailureReason(Case c) : case_(c) {}
        Case case_;
        std::optional<plat::URL> url_;
        std::optional<std::vector<std::string>> acceptable_;
        std::optional<std::string> responseContentType_;
        std::optional<std::int64_t> code_;
    };

    // The three factories without parameters build the reason inline from its Case alone.
    class ResponseSerializationFailureReason {
    public:
        enum class Case {
            inputDataNil,
            inputDataNilOrZeroLength,
            inputFileNil,
            inputFileReadFailed,
            stringSerializationFailed,
            jsonSerializationFailed,
            propertyListSerializationFailed
        };
        // Example: inputDataNil() gives kase() == Case::inputDataNil, url() and stringEncoding()
        // empty, and error() null. The private constructor sets only case_, and the other members
        // keep their default empty states.
        static ResponseSerializationFailureReason inputDataNil() {
            return ResponseSerializationFailureReason(Case::inputDataNil);
        }
        static ResponseSerializationFailureReason inputDataNilOrZeroLength() {
            return ResponseSerializationFailureReason(Case::inputDataNilOrZeroLength);
        }
        static ResponseSerializationFailureReason inputFileNil() {
            return ResponseSerializationFailureReason(Case::inputFileNil);
        }
        static ResponseSerializationFailureReason inputFileReadFailed(plat::URL at);
        static ResponseSerializationFailureReason stringSerializationFailed(plat::StringEncoding encoding);
        static ResponseSerializationFailureReason jsonSerializationFailed(plat::Error error);
        static ResponseSerializationFailureReason propertyListSerializationFailed(plat::Error error);

        Case kase() const { return case_; }
        const std::optional<plat::URL>& url() const { return url_; }
        std::optional<plat::StringEncoding> stringEncoding() const { return encoding_; }
        const SharedPlatformError& error() const { return error_; }
        std::string failureText() const;

    private:
        // Leaves url_, encoding_ and error_ at their defaults: two empty optionals and a null
        // shared pointer.
        explicit ResponseSerializationFailureReason(Case c) : case_(c) {}
        Case case_;
        std::optional<plat::URL> url_;
        std::optional<plat::StringEncoding> encoding_;
        SharedPlatformError error_;
    };

    // The order must match Payload's alternatives: invalidURL is 0 (URLConvertible) and
    // responseSerializationFailed is 4 (ResponseSerializationFailureReason). Reordering either
    // list, or inserting into one alone, makes kase() and the numbered get_if accessors report the
    // wrong case.
    enum class Case {
        invalidURL,
        parameterEncodingFailed,
        multipartEncodingFailed,
        responseValidationFailed,
        responseSerializationFailed
    };

    static ZVError invalidURL(URLConvertible url);
    static ZVError parameterEncodingFailed(ParameterEncodingFailureReason reason);
    static ZVError multipartEncodingFailed(MultipartEncodingFailureReason reason);
    static ZVError responseValidationFailed(ResponseValidationFailureReason reason);
    static ZVError responseSerializationFailed(ResponseSerializationFailureReason reason);

    // Casts the variant's active index straight to Case. Example: a payload holding a
    // MultipartEncodingFailureReason has index 2, which reads back as multipartEncodingFailed.
    Case kase() const { return static_cast<Case>(payload_.index()); }

    bool isInvalidURL() const { return kase() == Case::invalidURL; }
    bool isParameterEncodingFailure() const { return kase() == Case::parameterEncodingFailed; }
    bool isMultipartEncodingFailure() const { return kase() == Case::multipartEncodingFailed; }
    bool isResponseValidationFailure() const { return kase() == Case::responseValidationFailed; }
    bool isResponseSerializationFailure() const { return kase() == Case::responseSerializationFailed; }

    // The reason of the case, when this is that case.
    const ParameterEncodingFailureReason* parameterEncodingReason() const {
        // get_if with an index returns nullptr unless alternative 1 is active, so callers test the
        // pointer instead of calling kase() first. The numbers, not the types, tie each accessor
        // to its Case.
        return std::get_if<1>(&payload_);
    }
    const MultipartEncodingFailureReason* multipartEncodingReason() const {
        return std::get_if<2>(&payload_);
    }
    const ResponseValidationFailureReason* responseValidationReason() const {
        return std::get_if<3>(&payload_);
    }
    const ResponseSerializationFailureReason* responseSerializationReason() const {
        return std::get_if<4>(&payload_);
    }

    std::optional<URLConvertible> invalidURLValue() const;
    std::optional<plat::URL> failingFileURL() const;
    SharedPlatformError wrappedError() const;
    std::optional<std::vector<std::string>> acceptableContentTypes() const;
    std::optional<std::string> responseContentType() const;
    std::optional<std::int64_t> responseStatusCode() const;
    std::optional<plat::StringEncoding> stringEncoding() const;

    // The human-readable text of the case and reason; always present.
    std::string errorDescription() const;
    // As the platform bridges the value: domain "Zavorida.ZVError", the case's ordinal as code, and
    // errorDescription as localized description.
    plat::Error bridgedError() const;

    // An override of ErrorConformance's interface, declared here and defined elsewhere.
    std::string description() const override;
    // Returns the same text that bridgedError carries as its localized description.
    std::string localizedDescription() const override { return errorDescription(); }

private:
    using Payload =
        std::variant<URLConvertible, ParameterEncodingFailureReason, MultipartEncodingFailureReason,
                     ResponseValidationFailureReason, ResponseSerializationFailureReason>;
    // Taking an in_place_index_t tag, rather than letting the variant deduce the type, puts the
    // payload into the alternative with that index. The stored index, and so kase(), then always
    // follows the tag.
    template <std::size_t I, class T>
    ZVError(std::in_place_index_t<I> tag, T&& value) : payload_(tag, std::forward<T>(value)) {}
    // The single piece of state: the active alternative and its value are the whole error.
    Payload payload_;
};

// Marks an error a request adapter threw, so that only adapter failures are offered to the retrier.
class AdaptError final : public ErrorConformance<AdaptError> {
public:
    // Explicit, so an AnyError becomes an AdaptError only where code names it. Without that, a
    // plain error could silently be marked as an adapter failure and offered to the retrier.
    explicit AdaptError(AnyError error) : error_(std::move(error)) {}
    const AnyError& error() const { return error_; }

    // The adapter's own error when `error` is an AdaptError; none for any other error.
    static std::optional<AnyError> fromError(const AnyError& error);

    std::string description() const override;
    // Forwards to the wrapped error, so an adapter failure shows the adapter's own message, not
    // one of its own.
    std::string localizedDescription() const override { return error_.localizedDescription(); }

private:
    // The error the adapter threw, held as given and returned by reference through error().
    AnyError error_;
};

} // namespace Zavorida
