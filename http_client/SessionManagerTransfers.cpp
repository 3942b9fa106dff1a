// The URL-and-method entries of SessionManager's download and upload factories, its stream requests, and the
// shared manager's download, upload and stream functions.

#include "http_client/SessionManager.hpp"

namespace Zavorida {

// Unlike a data request, a download or upload whose URL request cannot be built or encoded keeps no origin:
// there is nothing a retry could make a task from.

std::shared_ptr<DownloadRequest> SessionManager::makeDownloadRequestToURL(
    const URLConvertible& url, HTTPMethod method, const std::optional<ParameterDictionary>& parameters,
    const ParameterEncoding& encoding, const std::optional<HeaderDictionary>& headers,
    DownloadDestination destination) {
    // Held in an optional so it can be declared before the try and filled inside it; it is read
    // only after the try has succeeded.
    std::optional<plat::URLRequest> encoded;
    try {
        // Building and encoding share one try, so a throw from either makeRequest or
        // encodeParameters ends in the catch. Parameters of nullopt are passed to the encoding as
        // they are.
        encoded = encoding.encodeParameters(makeRequest(url, method, headers), parameters);
    } catch (...) {
        // AnyError::current() is read inside the catch, while the thrown exception is still in
        // flight. The destination is still passed on, so the failed request carries it.
        return makeFailedDownloadRequest(nullptr, std::move(destination), AnyError::current());
    }
    // This is a virtual call, so an override of makeDownloadRequest also serves downloads made by
    // URL and method.
    return makeDownloadRequest(URLRequestConvertible(std::move(*encoded)), std::move(destination));
}

// Builds the URL request of an upload by URL and method and hands it to `make`; a request that cannot be
// built gives a failed upload.
template <class Make>
std::shared_ptr<UploadRequest> SessionManager::uploadToURL(const URLConvertible& url, HTTPMethod method,
                                                           const std::optional<HeaderDictionary>& headers,
                                                           Make&& make) {
    std::optional<plat::URLRequest> urlRequest;
    try {
        // Only the request is built here, because upload bodies carry no parameters to encode.
        urlRequest = makeRequest(url, method, headers);
    } catch (...) {
        // An error of any thrown type becomes an AnyError, and the upload is made failed with no
        // uploadable.
        return makeFailedUploadRequest(nullptr, AnyError::current());
    }
    // `make` runs before this returns, so the lambdas passed in may capture their enclosing
    // arguments by reference.
    return make(URLRequestConvertible(std::move(*urlRequest)));
}

std::shared_ptr<UploadRequest>
SessionManager::makeFileUploadRequestToURL(plat::URL fileURL, const URLConvertible& url, HTTPMethod method,
                                           const std::optional<HeaderDictionary>& headers) {
    // fileURL is moved out of the enclosing parameter only inside this single call to make.
    return uploadToURL(url, method, headers, [&](URLRequestConvertible request) {
        return makeFileUploadRequest(std::move(fileURL), std::move(request));
    });
}

std::shared_ptr<UploadRequest>
SessionManager::makeDataUploadRequestToURL(plat::Data data, const URLConvertible& url, HTTPMethod method,
                                           const std::optional<HeaderDictionary>& headers) {
    // If building the request fails, data is never moved and is destroyed with this frame.
    return uploadToURL(url, method, headers, [&](URLRequestConvertible request) {
        return makeDataUploadRequest(std::move(data), std::move(request));
    });
}

std::shared_ptr<UploadRequest>
SessionManager::makeStreamUploadRequestToURL(std::shared_ptr<plat::InputStream> stream,
                                             const URLConvertible& url, HTTPMethod method,
                                             const std::optional<HeaderDictionary>& headers) {
    // The lambda takes the built request by value and moves both it and the stream into
    // makeStreamUploadRequest.
    return uploadToURL(url, method, headers, [&](URLRequestConvertible request) {
        return makeStreamUploadRequest(std::move(stream), std::move(request));
    });
}

// The new Streamable is held by shared_ptr, so on success the request can keep it as its origin.
std::shared_ptr<StreamRequest> SessionManager::makeStreamRequestToHost(std::string hostName, int port) {
    return makeStreamRequestFromStreamable(
        std::make_shared<Streamable>(Streamable::stream(std::move(hostName), port)));
}

std::shared_ptr<StreamRequest> SessionManager::makeStreamRequestToService(NetService service) {
    return makeStreamRequestFromStreamable(
        std::make_shared<Streamable>(Streamable::netService(std::move(service))));
}

// Makes the task first, then the request, then registers the request and may resume it. A throw
// from makeTask is the only failure handled here.
std::shared_ptr<StreamRequest>
SessionManager::makeStreamRequestFromStreamable(std::shared_ptr<const Streamable> streamable) {
    TaskConvertible::TaskPtr task;
    try {
        // The adapter is read once through adapter(), and the manager's queue is passed along with
        // the session.
        task = streamable->makeTask(*session_, adapter(), queue_);
    } catch (...) {
        // No registration with the delegate follows, because there is no task to map to this
        // request.
        auto request = Request::make<StreamRequest>(session_, {Request::TaskKind::stream, nullptr, nullptr},
                                                    AnyError::current());
        // Resumed under the same rule as a working request, so callers get one start behaviour
        // whether or not a task was made.
        if (startRequestsImmediately()) {
            request->resume();
        }
        return request;
    }
    auto request = Request::make<StreamRequest>(session_, {Request::TaskKind::stream, streamable, task});
    // Registered before resume, so the delegate already maps the task to this request when the
    // task starts.
    delegate_->setRequest(*task, request);
    if (startRequestsImmediately()) {
        request->resume();
    }
    return request;
}

std::shared_ptr<DownloadRequest>
downloadWithDefaultSession(const URLConvertible& url, HTTPMethod method,
                           const std::optional<ParameterDictionary>& parameters,
                           const ParameterEncoding& encoding, const std::optional<HeaderDictionary>& headers,
                           DownloadDestination destination) {
    // The first call of any of these functions builds the shared manager. Each passes its
    // arguments through unchanged, moving only the ones it owns.
    return SessionManager::shared().makeDownloadRequestToURL(url, method, parameters, encoding, headers,
                                                             std::move(destination));
}

std::shared_ptr<DownloadRequest>
downloadWithDefaultSessionFromURLRequest(const URLRequestConvertible& urlRequest,
                                         DownloadDestination destination) {
    return SessionManager::shared().makeDownloadRequest(urlRequest, std::move(destination));
}

// Forwards to makeResumedDownloadRequest, which decides what happens to data that cannot be
// resumed.
std::shared_ptr<DownloadRequest> downloadWithDefaultSessionFromResumeData(plat::Data resumeData,
                                                                          DownloadDestination destination) {
    return SessionManager::shared().makeResumedDownloadRequest(std::move(resumeData), std::move(destination));
}

std::shared_ptr<UploadRequest> uploadFileWithDefaultSession(plat::URL fileURL, const URLConvertible& url,
                                                            HTTPMethod method,
                                                            const std::optional<HeaderDictionary>& headers) {
    return SessionManager::shared().makeFileUploadRequestToURL(std::move(fileURL), url, method, headers);
}

std::shared_ptr<UploadRequest>
uploadFileWithDefaultSessionFromURLRequest(plat::URL fileURL, const URLRequestConvertible& urlRequest) {
    return SessionManager::shared().makeFileUploadRequest(std::move(fileURL), urlRequest);
}

std::shared_ptr<UploadRequest> uploadDataWithDefaultSession(plat::Data data, const URLConvertible& url,
                                                            HTTPMethod method,
                                                            const std::optional<HeaderDictionary>& headers) {
    return SessionManager::shared().makeDataUploadRequestToURL(std::move(data), url, method, headers);
}

std::shared_ptr<UploadRequest>
uploadDataWithDefaultSessionFromURLRequest(plat::Data data, const URLRequestConvertible& urlRequest) {
    return SessionManager::shared().makeDataUploadRequest(std::move(data), urlRequest);
}

std::shared_ptr<UploadRequest>
uploadStreamWithDefaultSession(std::shared_ptr<plat::InputStream> stream, const URLConvertible& url,
                               HTTPMethod method, const std::optional<HeaderDictionary>& headers) {
    return SessionManager::shared().makeStreamUploadRequestToURL(std::move(stream), url, method, headers);
}

std::shared_ptr<UploadRequest>
uploadStreamWithDefaultSessionFromURLRequest(std::shared_ptr<plat::InputStream> stream,
                                             const URLRequestConvertible& urlRequest) {
    return SessionManager::shared().makeStreamUploadRequest(std::move(stream), urlRequest);
}

std::shared_ptr<StreamRequest> streamWithDefaultSessionToHost(std::string hostName, int port) {
    return SessionManager::shared().makeStreamRequestToHost(std::move(hostName), port);
}

std::shared_ptr<StreamRequest> streamWithDefaultSessionToService(NetService service) {
    return SessionManager::shared().makeStreamRequestToService(std::move(service));
}

} // namespace Zavorida
