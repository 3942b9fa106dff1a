/*
 * Builds and owns requests made through one URL session. Factories turn a URL and method, a URL
 * request, resume data or a host into a platform task, register that task with the
 * SessionDelegate, and resume the request at once while startRequestsImmediately is set. The
 * download and upload factories that take a URL and method build the URL request first. They then
 * pass it to the matching URL-request factory through a virtual call, so overriding the latter
 * also changes the former. The retrier lives in the shared delegate rather than here. Multipart
 * uploads encode on a utility queue against a weak pointer and report a
 * MultipartFormDataEncodingResult on the main queue.
 */
#pragma once
// The object every request is made through: owns one URL session and its SessionDelegate, turns request
// descriptions into tasks and request objects, registers and starts them, and retries failed ones when a
// retrier asks for it.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "http_client/HTTPMethod.hpp"
#include "http_client/MultipartFormData.hpp"
#include "http_client/ParameterEncoding.hpp"
#include "http_client/Request.hpp"
#include "http_client/RequestBuilding.hpp"
#include "http_client/ServerTrustPolicy.hpp"
#include "http_client/SessionDelegate.hpp"
#include "http_client/URLConvertible.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/net/URLSessionConfiguration.hpp"

namespace Zavorida {

class SessionManager : public std::enable_shared_from_this<SessionManager> {
public:
    // Compared by strict less-than with the form's contentLength(). Given as `threshold`, a form
    // of length 9,999,999 is encoded in memory, while one of 10,000,000 is written to a temporary
    // file.
    static constexpr std::uint64_t multipartMemoryThreshold = 10'000'000;

    // What a multipart encoding produced: the upload request it made, or why none exists.
    class MultipartFormDataEncodingResult {
    public:
        // In the results encodeMultipartFormData makes, an in-memory upload has streamingFromDisk
        // false and no streamFileURL, and a file upload has true and the URL of the file it wrote.
        struct Success {
            std::shared_ptr<UploadRequest> request;
            bool streamingFromDisk = false;
            // The encoded body's file while it is being uploaded from disk.
            std::optional<plat::URL> streamFileURL;
        };
        // The constructor is private, so values come only from these two factories and each holds
        // exactly one of a Success or an AnyError.
        static MultipartFormDataEncodingResult success(Success value) { return {std::move(value)}; }
        static MultipartFormDataEncodingResult failure(AnyError error) { return {std::move(error)}; }

        bool isSuccess() const { return std::holds_alternative<Success>(value_); }
        // Each accessor returns null when the result holds the other alternative. The pointer
        // refers into this result, so it is valid only while the result lives.
        const Success* successValue() const { return std::get_if<Success>(&value_); }
        const AnyError* failureValue() const { return std::get_if<AnyError>(&value_); }

    private:
        MultipartFormDataEncodingResult(std::variant<Success, AnyError> value) : value_(std::move(value)) {}
        std::variant<Success, AnyError> value_;
    };
    using MultipartFormBuilder = std::function<void(MultipartFormData&)>;
    using MultipartEncodingCompletion = std::function<void(const MultipartFormDataEncodingResult&)>;

    // Made on first use from the default configuration with the standard headers; never released.
    static SessionManager& shared();
    static std::shared_ptr<SessionManager> sharedPointer();
    // "Accept-Encoding", "Accept-Language" and "User-Agent", computed once per process.
    static HeaderDictionary standardHeaders();
    // The User-Agent value, computed from the bundle and OS as they are now.
    static std::string userAgentValue();
    static std::string acceptLanguageValue();

    // Construction goes through make because the constructor is protected and the manager must be
    // owned by a shared_ptr: multipart encoding locks weak_from_this(), which is empty for an
    // object not so owned. With all defaults it uses the default configuration, a new
    // SessionDelegate and no trust policy manager.
    static std::shared_ptr<SessionManager>
    make(const plat::URLSessionConfiguration& configuration =
             plat::URLSessionConfiguration::defaultConfiguration(),
         std::shared_ptr<SessionDelegate> delegate = std::make_shared<SessionDelegate>(),
         std::shared_ptr<ServerTrustPolicyManager> serverTrustPolicyManager = nullptr);
    // None when the session's delegate is not `delegate` itself.
    static std::shared_ptr<SessionManager>
    make(std::shared_ptr<plat::URLSession> session, std::shared_ptr<SessionDelegate> delegate,
         std::shared_ptr<ServerTrustPolicyManager> serverTrustPolicyManager);

    virtual ~SessionManager();
    SessionManager(const SessionManager&) = delete;
    SessionManager& operator=(const SessionManager&) = delete;

    const std::shared_ptr<plat::URLSession>& session() const { return session_; }
    const std::shared_ptr<SessionDelegate>& delegate() const { return delegate_; }
    // Encodings run folder creation synchronously on this queue, so two encodings of one manager
    // never create the folder at once. Stream tasks are also made with this queue.
    const plat::DispatchQueuePtr& queue() const { return queue_; }

    // Read once when each request is made, so changing it later neither starts nor holds back
    // requests already made. It is atomic because multipart uploads make their requests on a
    // utility queue while callers may set it elsewhere.
    bool startRequestsImmediately() const { return startRequestsImmediately_.load(); }
    void setStartRequestsImmediately(bool start) { startRequestsImmediately_.store(start); }
    // makeStreamRequestFromStreamable reads this once and hands the value to makeTask, so a new
    // adapter applies only to tasks made after it is set.
    std::shared_ptr<RequestAdapter> adapter() const;
    void setAdapter(std::shared_ptr<RequestAdapter> adapter);
    // The retrier is stored in delegate_, not in the manager, so every manager sharing that
    // delegate sees the same retrier, and a set through one replaces it for all.
    std::shared_ptr<RequestRetrier> retrier() const { return delegate_->retrier(); }
    void setRetrier(std::shared_ptr<RequestRetrier> retrier) { delegate_->setRetrier(std::move(retrier)); }
    std::function<void()> backgroundCompletionHandler() const;
    void setBackgroundCompletionHandler(std::function<void()> handler);

    virtual std::shared_ptr<DataRequest>
    makeDataRequestToURL(const URLConvertible& url, HTTPMethod method = HTTPMethod::get,
                         const std::optional<ParameterDictionary>& parameters = std::nullopt,
                         const ParameterEncoding& encoding = URLEncoding(),
                         const std::optional<HeaderDictionary>& headers = std::nullopt);
    virtual std::shared_ptr<DataRequest> makeDataRequest(const URLRequestConvertible& urlRequest);
    // The URL request is optional so that a failure that occurred before any URL request existed
    // can still be returned as a DataRequest.
    virtual std::shared_ptr<DataRequest> makeFailedDataRequest(std::optional<plat::URLRequest> urlRequest,
                                                               const AnyError& error);

    // Once the URL request is built and its parameters encoded, this forwards through a virtual
    // call to makeDownloadRequest. If building or encoding throws, it returns
    // makeFailedDownloadRequest with no downloadable.
    virtual std::shared_ptr<DownloadRequest>
    makeDownloadRequestToURL(const URLConvertible& url, HTTPMethod method = HTTPMethod::get,
                             const std::optional<ParameterDictionary>& parameters = std::nullopt,
                             const ParameterEncoding& encoding = URLEncoding(),
                             const std::optional<HeaderDictionary>& headers = std::nullopt,
                             DownloadDestination destination = nullptr);
    virtual std::shared_ptr<DownloadRequest> makeDownloadRequest(const URLRequestConvertible& urlRequest,
                                                                 DownloadDestination destination = nullptr);
    virtual std::shared_ptr<DownloadRequest>
    makeResumedDownloadRequest(plat::Data resumeData, DownloadDestination destination = nullptr);
    virtual std::shared_ptr<DownloadRequest>
    makeDownloadRequestFromDownloadable(std::shared_ptr<const Downloadable> downloadable,
                                        DownloadDestination destination);
    // makeDownloadRequestToURL calls this with a null downloadable when no URL request could be
    // built, so an override must accept null here.
    virtual std::shared_ptr<DownloadRequest>
    makeFailedDownloadRequest(std::shared_ptr<const Downloadable> downloadable,
                              DownloadDestination destination, const AnyError& error);

    // The URL-and-method upload factories build the request from url, method and headers only,
    // with no parameter encoding, and pass it to the matching URL-request factory. A build failure
    // gives makeFailedUploadRequest with no uploadable.
    virtual std::shared_ptr<UploadRequest>
    makeFileUploadRequestToURL(plat::URL fileURL, const URLConvertible& url,
                               HTTPMethod method = HTTPMethod::post,
                               const std::optional<HeaderDictionary>& headers = std::nullopt);
    virtual std::shared_ptr<UploadRequest>
    makeDataUploadRequestToURL(plat::Data data, const URLConvertible& url,
                               HTTPMethod method = HTTPMethod::post,
                               const std::optional<HeaderDictionary>& headers = std::nullopt);
    virtual std::shared_ptr<UploadRequest>
    makeStreamUploadRequestToURL(std::shared_ptr<plat::InputStream> stream, const URLConvertible& url,
                                 HTTPMethod method = HTTPMethod::post,
                                 const std::optional<HeaderDictionary>& headers = std::nullopt);
    virtual std::shared_ptr<UploadRequest> makeDataUploadRequest(plat::Data data,
                                                                 const URLRequestConvertible& urlRequest);
    virtual std::shared_ptr<UploadRequest> makeFileUploadRequest(plat::URL fileURL,
                                                                 const URLRequestConvertible& urlRequest);
    virtual std::shared_ptr<UploadRequest> makeStreamUploadRequest(std::shared_ptr<plat::InputStream> stream,
                                                                   const URLRequestConvertible& urlRequest);
    virtual std::shared_ptr<UploadRequest>
    makeUploadRequestFromUploadable(std::shared_ptr<const Uploadable> uploadable);
    // Called with a null uploadable when an upload's URL request could not be built, so overrides
    // must accept null.
    virtual std::shared_ptr<UploadRequest>
    makeFailedUploadRequest(std::shared_ptr<const Uploadable> uploadable, const AnyError& error);

    // Both encode the form off the caller's thread and report on the main queue. A form shorter than
    // `threshold` is sent from memory; a longer one (or any on a background session) from a temporary file,
    // which is removed once the upload's task has completed.
    virtual void makeMultipartUploadToURL(MultipartFormBuilder multipartFormData, std::uint64_t threshold,
                                          const URLConvertible& url, HTTPMethod method = HTTPMethod::post,
                                          const std::optional<HeaderDictionary>& headers = std::nullopt,
                                          MultipartEncodingCompletion encodingCompletion = nullptr);
    // Takes the URL request by value because it is moved into the block queued on the utility
    // queue, which runs after this call has returned.
    virtual void makeMultipartUpload(MultipartFormBuilder multipartFormData, std::uint64_t threshold,
                                     URLRequestConvertible urlRequest,
                                     MultipartEncodingCompletion encodingCompletion = nullptr);

    // Both stream factories wrap their target in a Streamable and go through
    // makeStreamRequestFromStreamable, so the start and failure rules there apply to them too.
    virtual std::shared_ptr<StreamRequest> makeStreamRequestToHost(std::string hostName, int port);
    virtual std::shared_ptr<StreamRequest> makeStreamRequestToService(NetService service);
    // A stream task that cannot be made gives a request with neither origin nor task, carrying the error as
    // raised; it is never offered to the retrier.
    virtual std::shared_ptr<StreamRequest>
    makeStreamRequestFromStreamable(std::shared_ptr<const Streamable> streamable);

    // Makes a new task for `request` and starts it; false when none could be made.
    virtual bool retryRequest(const std::shared_ptr<Request>& request);

protected:
    // Protected so that subclasses can build on it. The object must still end up owned by a
    // shared_ptr; otherwise weak_from_this() is empty and each multipart upload is queued and then
    // dropped with no report.
    SessionManager(std::shared_ptr<SessionDelegate> delegate);

private:
    void setUp(std::shared_ptr<ServerTrustPolicyManager> serverTrustPolicyManager);
    template <class R>
    std::shared_ptr<R> failed(Request::TaskKind kind, TaskConvertiblePtr originalTask, const AnyError& error,
                              const std::function<void(R&)>& prepare = nullptr);
    // Templated on the callable, so each factory's lambda is called directly rather than through a
    // std::function.
    template <class Make>
    std::shared_ptr<UploadRequest> uploadToURL(const URLConvertible& url, HTTPMethod method,
                                               const std::optional<HeaderDictionary>& headers, Make&& make);
    // Runs on the utility queue. It takes its arguments by const reference from the queued block's
    // captures, which stay alive for the whole call.
    void encodeMultipartFormData(const MultipartFormBuilder& multipartFormData, std::uint64_t threshold,
                                 const URLRequestConvertible& urlRequest,
                                 const MultipartEncodingCompletion& encodingCompletion);
    void offerFailedRequestToRetrier(std::shared_ptr<RequestRetrier> retrier,
                                     std::shared_ptr<Request> request, AnyError error);

    // The session every task is made on: tasks are made from *session_, and requests are given
    // this pointer.
    std::shared_ptr<plat::URLSession> session_;
    // Fixed for the manager's life. It maps each task to its request through setRequest and holds
    // the retrier.
    const std::shared_ptr<SessionDelegate> delegate_;
    const plat::DispatchQueuePtr queue_;
    // True by default, so a request starts as soon as it is made unless a caller turns this off
    // first.
    std::atomic<bool> startRequestsImmediately_{true};
    mutable std::mutex mutex_;
    std::shared_ptr<RequestAdapter> adapter_;
    std::function<void()> backgroundCompletionHandler_;
};

// The shared manager's factories; each forwards to the factory of the same arguments.
std::shared_ptr<DataRequest>
requestWithDefaultSession(const URLConvertible& url, HTTPMethod method = HTTPMethod::get,
                          const std::optional<ParameterDictionary>& parameters = std::nullopt,
                          const ParameterEncoding& encoding = URLEncoding(),
                          const std::optional<HeaderDictionary>& headers = std::nullopt);
std::shared_ptr<DataRequest> requestWithDefaultSessionFromURLRequest(const URLRequestConvertible& urlRequest);

std::shared_ptr<DownloadRequest>
downloadWithDefaultSession(const URLConvertible& url, HTTPMethod method = HTTPMethod::get,
                           const std::optional<ParameterDictionary>& parameters = std::nullopt,
                           const ParameterEncoding& encoding = URLEncoding(),
                           const std::optional<HeaderDictionary>& headers = std::nullopt,
                           DownloadDestination destination = nullptr);
std::shared_ptr<DownloadRequest>
downloadWithDefaultSessionFromURLRequest(const URLRequestConvertible& urlRequest,
                                         DownloadDestination destination = nullptr);
std::shared_ptr<DownloadRequest>
downloadWithDefaultSessionFromResumeData(plat::Data resumeData, DownloadDestination destination = nullptr);

std::shared_ptr<UploadRequest>
uploadFileWithDefaultSession(plat::URL fileURL, const URLConvertible& url,
                             HTTPMethod method = HTTPMethod::post,
                             const std::optional<HeaderDictionary>& headers = std::nullopt);
std::shared_ptr<UploadRequest>
uploadFileWithDefaultSessionFromURLRequest(plat::URL fileURL, const URLRequestConvertible& urlRequest);
std::shared_ptr<UploadRequest>
uploadDataWithDefaultSession(plat::Data data, const URLConvertible& url, HTTPMethod method = HTTPMethod::post,
                             const std::optional<HeaderDictionary>& headers = std::nullopt);
std::shared_ptr<UploadRequest>
uploadDataWithDefaultSessionFromURLRequest(plat::Data data, const URLRequestConvertible& urlRequest);
std::shared_ptr<UploadRequest>
uploadStreamWithDefaultSession(std::shared_ptr<plat::InputStream> stream, const URLConvertible& url,
                               HTTPMethod method = HTTPMethod::post,
                               const std::optional<HeaderDictionary>& headers = std::nullopt);
std::shared_ptr<UploadRequest>
uploadStreamWithDefaultSessionFromURLRequest(std::shared_ptr<plat::InputStream> stream,
                                             const URLRequestConvertible& urlRequest);
void uploadMultipartWithDefaultSession(
    SessionManager::MultipartFormBuilder multipartFormData, std::uint64_t threshold,
    const URLConvertible& url, HTTPMethod method = HTTPMethod::post,
    const std::optional<HeaderDictionary>& headers = std::nullopt,
    SessionManager::MultipartEncodingCompletion encodingCompletion = nullptr);
void uploadMultipartWithDefaultSessionFromURLRequest(
    SessionManager::MultipartFormBuilder multipartFormData, std::uint64_t threshold,
    URLRequestConvertible urlRequest,
    SessionManager::MultipartEncodingCompletion encodingCompletion = nullptr);

// Goes through the shared manager, so the stream starts at once only while that manager's
// startRequestsImmediately is true. A task that cannot be made still gives a request rather than
// an exception.
std::shared_ptr<StreamRequest> streamWithDefaultSessionToHost(std::string hostName, int port);
std::shared_ptr<StreamRequest> streamWithDefaultSessionToService(NetService service);

} // namespace Zavorida
