/*
 * Turns a request description into a session task and wraps that task in a Request. Each
 * description is a URL request, a download request or resume data, an upload from data, a file or
 * a stream, or a stream to a host or a resolved service. URL requests first pass through the
 * optional adapter, and tasks are made on the manager's queue when one is given. A Request reaches
 * its task only through a task delegate, picked by task kind and swapped under a lock, and sends
 * resume, suspend and cancel to that task. Start and end times and the validations share one
 * mutex. Data and download requests queue response handlers on the delegate's queue, and
 * debugDescription renders the request, with session credentials, cookies and headers, as a curl
 * command.
 */
#include "http_client/Request.hpp"

#include "http_client/RequestBuilding.hpp"
#include "http_client/ZVError.hpp"
#include "platform/foundation/Base64.hpp"
#include "platform/foundation/NotificationCenter.hpp"
#include "platform/net/HTTPCookieStorage.hpp"
#include "platform/net/URLCredentialStorage.hpp"
#include "platform/net/URLError.hpp"

#include <map>

namespace Zavorida {

namespace {

// With no adapter the request comes back unchanged. Any exception the adapter throws, of any type,
// is rethrown as AdaptError carrying the current exception, so callers have one error type to
// catch.
plat::URLRequest adapted(const plat::URLRequest& request, const std::shared_ptr<RequestAdapter>& adapter) {
    if (!adapter) {
        return request;
    }
    try {
        return adapter->adapt(request);
    } catch (...) {
        throw AdaptError(AnyError::current());
    }
}

// Tasks of one manager are made one at a time on its queue.
template <class F> TaskConvertible::TaskPtr onQueue(const plat::DispatchQueuePtr& queue, F&& make) {
    // With no queue the task is made on the calling thread. sync runs make on the queue and waits
    // for it, which is why the lambdas passed in may capture locals by reference.
    if (!queue) {
        return make();
    }
    return queue->sync([&]() -> TaskConvertible::TaskPtr { return make(); });
}

// Data, download and upload kinds get their own delegate types; stream, or any other kind, gets
// the plain TaskDelegate. The Request subclasses later static_pointer_cast the delegate, so the
// kind must match the subclass that owns it.
std::shared_ptr<TaskDelegate> makeTaskDelegate(Request::TaskKind kind, Request::TaskPtr task) {
    switch (kind) {
    case Request::TaskKind::data:
        return std::make_shared<DataTaskDelegate>(std::move(task));
    case Request::TaskKind::download:
        return std::make_shared<DownloadTaskDelegate>(std::move(task));
    case Request::TaskKind::upload:
        return std::make_shared<UploadTaskDelegate>(std::move(task));
    case Request::TaskKind::stream:
        break;
    }
    return std::make_shared<TaskDelegate>(std::move(task));
}

} // namespace

// MARK: task factories

TaskConvertible::TaskPtr Requestable::makeTask(plat::URLSession& session,
                                               const std::shared_ptr<RequestAdapter>& adapter,
                                               const plat::DispatchQueuePtr& queue) const {
    // The adapter runs before the queue hop, so an adapter failure throws on the caller's thread
    // and no task is made.
    const auto request = adapted(urlRequest_, adapter);
    return onQueue(queue, [&] { return session.dataTask(request); });
}

std::optional<plat::URLRequest> Downloadable::urlRequest() const {
    if (const auto* request = std::get_if<plat::URLRequest>(&value)) {
        return *request;
    }
    return std::nullopt;
}

TaskConvertible::TaskPtr Downloadable::makeTask(plat::URLSession& session,
                                                const std::shared_ptr<RequestAdapter>& adapter,
                                                const plat::DispatchQueuePtr& queue) const {
    // Resume data never passes through the adapter, since there is no URL request to adapt.
    if (const auto* resumeData = std::get_if<plat::Data>(&value)) {
        return onQueue(queue, [&] { return session.downloadTaskWithResumeData(*resumeData); });
    }
    // With the resume-data alternative handled above, only the URL request alternative reaches
    // this line.
    const auto request = adapted(std::get<plat::URLRequest>(value), adapter);
    return onQueue(queue, [&] { return session.downloadTask(request); });
}

std::optional<plat::URLRequest> Uploadable::urlRequest() const {
    return std::visit([](const auto& upload) { return std::optional<plat::URLRequest>(upload.request); },
                      value);
}

TaskConvertible::TaskPtr Uploadable::makeTask(plat::URLSession& session,
                                              const std::shared_ptr<RequestAdapter>& adapter,
                                              const plat::DispatchQueuePtr& queue) const {
    if (const auto* fromData = std::get_if<FromData>(&value)) {
        // Each upload alternative is adapted separately; the data and file URL go to the session
        // unchanged.
        const auto request = adapted(fromData->request, adapter);
        return onQueue(queue, [&] { return session.uploadTask(request, fromData->data); });
    }
    if (const auto* fromFile = std::get_if<FromFile>(&value)) {
        const auto request = adapted(fromFile->request, adapter);
        return onQueue(queue, [&] { return session.uploadTask(request, fromFile->fileURL); });
    }
    // The body stream is handed to the task later, through the task delegate's new-body-stream callback.
    const auto request = adapted(std::get<FromStream>(value).request, adapter);
    return onQueue(queue, [&] { return session.uploadTaskWithStreamedRequest(request); });
}

TaskConvertible::TaskPtr Streamable::makeTask(plat::URLSession& session,
                                              const std::shared_ptr<RequestAdapter>&,
                                              const plat::DispatchQueuePtr& queue) const {
    // Stream tasks never consult the adapter; its parameter is unnamed.
    if (const auto* toHost = std::get_if<ToHost>(&value)) {
        return onQueue(queue, [&] { return session.streamTask(toHost->hostName, toHost->port); });
    }
    const auto& service = std::get<NetService>(value);
    // An unresolved service, for example port -1 or an empty host name, fails with a
    // cannot-find-host URL error instead of opening a stream.
    if (!service.isResolved()) {
        throw plat::URLError::make(plat::NSURLErrorCannotFindHost, std::nullopt);
    }
    return onQueue(queue, [&] { return session.streamTask(*service.hostName, service.port); });
}

// MARK: Request

Request::Request(MakeKey, std::shared_ptr<plat::URLSession> session, RequestTask requestTask,
                 std::optional<AnyError> error)
    : session_(std::move(session)), originalTask_(std::move(requestTask.originalTask)),
      taskDelegate_(makeTaskDelegate(requestTask.kind, std::move(requestTask.task))) {
    // An error passed to the constructor is stored on the delegate, so it is reported through the
    // delegate's error just like a task failure.
    taskDelegate_->setError(std::move(error));
}

std::shared_ptr<TaskDelegate> Request::delegate() const {
    std::lock_guard lock(taskDelegateLock_);
    return taskDelegate_;
}

void Request::setDelegate(std::shared_ptr<TaskDelegate> delegate) {
    // previous is declared before the lock guard, so it is destroyed after the lock is released
    // and the old delegate's destructor runs outside the lock.
    std::shared_ptr<TaskDelegate> previous;
    std::lock_guard lock(taskDelegateLock_);
    previous = std::exchange(taskDelegate_, std::move(delegate));
}

Request::TaskPtr Request::task() const {
    // The delegate lock is held only while copying the pointer; a missing delegate yields a null
    // task.
    const auto taskDelegate = delegate();
    return taskDelegate ? taskDelegate->task() : nullptr;
}

std::optional<plat::URLRequest> Request::request() const {
    const auto current = task();
    return current ? current->originalRequest() : std::nullopt;
}

HTTPResponsePtr Request::response() const {
    const auto current = task();
    return current ? current->response() : nullptr;
}

std::optional<double> Request::startTime() const {
    // startTime_, endTime_ and validations_ are all guarded by timesMutex_.
    std::lock_guard lock(timesMutex_);
    return startTime_;
}

void Request::setStartTime(std::optional<double> time) {
    std::lock_guard lock(timesMutex_);
    startTime_ = time;
}

std::optional<double> Request::endTime() const {
    std::lock_guard lock(timesMutex_);
    return endTime_;
}

void Request::setEndTime(std::optional<double> time) {
    std::lock_guard lock(timesMutex_);
    endTime_ = time;
}

std::vector<std::function<void()>> Request::validations() const {
    std::lock_guard lock(timesMutex_);
    return validations_;
}

void Request::setValidations(std::vector<std::function<void()>> validations) {
    std::lock_guard lock(timesMutex_);
    validations_ = std::move(validations);
}

std::shared_ptr<Request> Request::authenticate(std::string user, std::string password,
                                               plat::URLCredentialPersistence persistence) {
    return authenticate(plat::URLCredential(std::move(user), std::move(password), persistence));
}

std::shared_ptr<Request> Request::authenticate(plat::URLCredential credential) {
    delegate()->setCredential(std::move(credential));
    return shared_from_this();
}

std::optional<std::pair<std::string, std::string>> Request::authorizationHeader(const std::string& user,
                                                                                const std::string& password) {
    // std::string holds bytes; the platform refuses text that is not UTF-8, and so do we.
    const std::string credential = user + ":" + password;
    // The credential must decode as UTF-8; otherwise no header is produced.
    if (!plat::Encoding::decode(
            std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(credential.data()),
                                          credential.size()),
            plat::UTF8StringEncoding)) {
        return std::nullopt;
    }
    // For example, user "a" and password "b" encode "a:b" and give the value "Basic YTpi".
    return std::make_pair(std::string("Authorization"), "Basic " + plat::base64Encode(credential));
}

void Request::post(const char* name, const TaskPtr& task) {
    auto& center = plat::NotificationCenter::defaultCenter();
    // The info dictionary is built only when someone observes this request for that name.
    if (!center.hasObservers(name, this)) {
        return;
    }
    plat::Dictionary info;
    info.set(Notification::Key::task, Notification::taskValue(task));
    center.post(name, this, std::move(info));
}

void Request::resume() {
    const auto current = task();
    // When there is no task, for example because creation failed, resume only releases the
    // delegate's queue and posts no notification.
    if (!current) {
        delegate()->releaseQueue();
        return;
    }
    {
        std::lock_guard lock(timesMutex_);
        // The start time is set only on the first resume, so resuming after a suspend keeps the
        // original start.
        if (!startTime_) {
            startTime_ = absoluteTimeNow();
        }
    }
    current->resume();
    post(Notification::Name::Task::didResume, current);
}

void Request::suspend() {
    if (const auto current = task()) {
        current->suspend();
        post(Notification::Name::Task::didSuspend, current);
    }
}

void Request::cancel() {
    if (const auto current = task()) {
        current->cancel();
        post(Notification::Name::Task::didCancel, current);
    }
}

std::string Request::description() const {
    std::vector<std::string> parts;
    if (const auto urlRequest = request()) {
        parts.push_back(urlRequest->httpMethod());
        if (urlRequest->url()) {
            parts.push_back(urlRequest->url()->absoluteString());
        }
    }
    if (const auto httpResponse = response()) {
        parts.push_back("(" + std::to_string(httpResponse->statusCode()) + ")");
    }
    std::string text;
    for (const auto& part : parts) {
        // Parts are joined with single spaces, as in "GET <url> (200)"; a missing request or
        // response just drops its parts.
        text += (text.empty() ? "" : " ") + part;
    }
    return text;
}

namespace {

// Each double quote gets a preceding backslash; every other character, backslashes included, is
// copied as is.
std::string escapedQuotes(std::string_view text) {
    std::string out;
    for (const char c : text) {
        if (c == '"') {
            out += '\\';
        }
        out += c;
    }
    return out;
}

// A backslash that escapes a quote in the body is doubled first, so the shell sees the backslash itself.
std::string escapedBody(std::string_view text) {
    std::string doubled;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // For example, the body a\"b becomes a\\"b here and a\\\"b after escapedQuotes, which a
        // shell reads inside double quotes as a\"b again.
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '"') {
            doubled += '\\';
        }
        doubled += text[i];
    }
    return escapedQuotes(doubled);
}

} // namespace

std::string Request::debugDescription() const {
    const auto urlRequest = request();
    const auto url = urlRequest ? urlRequest->url() : std::nullopt;
    const auto host = url ? url->host() : std::nullopt;
    // Without a request, URL or host there is nothing to address, so a fixed message is returned.
    if (!host) {
        return "$ curl command could not be created";
    }
    std::vector<std::string> components{"$ curl -v"};
    // GET is curl's default, so -X is added only for other methods.
    if (urlRequest->httpMethod() != "GET") {
        components.push_back("-X " + urlRequest->httpMethod());
    }
    const auto& configuration = session_->configuration();
    if (const auto& storage = configuration.urlCredentialStorage) {
        plat::URLProtectionSpace space;
        space.host = *host;
        // A URL with no port is looked up with port 0; the realm is the host name.
        space.port = url->port().value_or(0);
        space.protocol = url->scheme().value_or("");
        space.realm = *host;
        space.authenticationMethod = plat::NSURLAuthenticationMethodHTTPBasic;
        // The request's own credential is used only when a storage exists but returns no
        // credentials for the space; each stored credential with both user and password adds its
        // own -u.
        if (const auto credentials = storage->credentials(space)) {
            for (const auto& [name, credential] : *credentials) {
                if (credential.user() && credential.password()) {
                    components.push_back("-u " + *credential.user() + ":" + *credential.password());
                }
            }
        } else if (const auto own = delegate()->credential(); own && own->user() && own->password()) {
            components.push_back("-u " + *own->user() + ":" + *own->password());
        }
    }
    if (configuration.httpShouldSetCookies && configuration.httpCookieStorage) {
        const auto cookies = configuration.httpCookieStorage->cookies(*url);
        if (!cookies.empty()) {
            std::string text;
            for (const auto& cookie : cookies) {
                text += cookie.name() + "=" + cookie.value() + ";";
            }
            // The cookie list is not empty, so pop_back drops only the trailing ';'.
            text.pop_back();
            components.push_back("-b \"" + text + "\"");
        }
    }
    // The map sorts header names, and request fields overwrite configuration headers of the same
    // name. Cookie headers are left out because cookies were already emitted with -b.
    std::map<std::string, std::string> headers;
    for (const auto& [name, value] : configuration.httpAdditionalHeaders) {
        if (name != "Cookie") {
            headers[name] = value.stringValue();
        }
    }
    for (const auto& [name, value] : urlRequest->allHTTPHeaderFields()) {
        if (name != "Cookie") {
            headers[name] = value;
        }
    }
    for (const auto& [name, value] : headers) {
        components.push_back("-H \"" + name + ": " + escapedQuotes(value) + "\"");
    }
    if (const auto& body = urlRequest->httpBody()) {
        // A body is shown only when it decodes as UTF-8; binary bodies are omitted.
        if (const auto text = plat::Encoding::decode(*body, plat::UTF8StringEncoding)) {
            components.push_back("-d \"" + escapedBody(*text) + "\"");
        }
    }
    components.push_back("\"" + url->absoluteString() + "\"");
    std::string joined;
    for (const auto& component : components) {
        // Each component after the first goes on its own line after a backslash, newline and tab,
        // forming one shell command.
        joined += (joined.empty() ? "" : " \\\n\t") + component;
    }
    return joined;
}

Timeline Request::makeTimeline() const {
    // Missing start or end times fall back to now, and a missing initial response time falls back
    // to the completion time.
    const double requestStart = startTime().value_or(absoluteTimeNow());
    const double requestCompleted = endTime().value_or(absoluteTimeNow());
    const auto taskDelegate = delegate();
    const double initialResponse = taskDelegate->initialResponseTime().value_or(requestCompleted);
    return Timeline(requestStart, initialResponse, requestCompleted, absoluteTimeNow());
}

// MARK: DataRequest

std::shared_ptr<DataTaskDelegate> DataRequest::dataDelegate() const {
    // Unchecked cast: it relies on the delegate having been made for the data kind.
    return std::static_pointer_cast<DataTaskDelegate>(delegate());
}

std::optional<plat::URLRequest> DataRequest::request() const {
    if (auto fromTask = Request::request()) {
        return fromTask;
    }
    // When no task exists, the request is taken from the original Requestable, if that is what
    // made the task.
    const auto* requestable = dynamic_cast<const Requestable*>(originalTask().get());
    return requestable ? std::optional<plat::URLRequest>(requestable->urlRequest_) : std::nullopt;
}

ProgressPtr DataRequest::progress() const {
    return dataDelegate()->progress();
}

std::shared_ptr<DataRequest> DataRequest::setDataStream(std::function<void(const plat::Data&)> closure) {
    dataDelegate()->setDataStream(std::move(closure));
    return std::static_pointer_cast<DataRequest>(shared_from_this());
}

std::shared_ptr<DataRequest>
DataRequest::setProgressHandler(plat::DispatchQueuePtr queue,
                                std::function<void(const ProgressPtr&)> closure) {
    dataDelegate()->setProgressHandler(ProgressHandler{std::move(closure), detail::completionQueue(queue)});
    return std::static_pointer_cast<DataRequest>(shared_from_this());
}

std::shared_ptr<DataRequest> DataRequest::addResponseHandler(plat::DispatchQueuePtr queue,
                                                             DefaultHandler completionHandler) {
    auto self = std::static_pointer_cast<DataRequest>(shared_from_this());
    // The handler runs as an operation on the delegate's queue and holds self strongly, so the
    // request lives until it runs. The record is built when the handler runs, so it sees the data
    // and error present at that time.
    delegate()->queue()->addOperationWithBlock(
        [self, queue = std::move(queue), completionHandler = std::move(completionHandler)]() mutable {
            detail::handOff(queue, [self, completionHandler = std::move(completionHandler)] {
                const auto taskDelegate = self->dataDelegate();
                DefaultDataResponse record(self->request(), self->response(), taskDelegate->data(),
                                           taskDelegate->error(), self->makeTimeline());
                taskDelegate->attachMetricsTo(record);
                if (completionHandler) {
                    completionHandler(record);
                }
            });
        });
    return self;
}

// MARK: UploadRequest

std::optional<plat::URLRequest> UploadRequest::request() const {
    if (auto fromData = DataRequest::request()) {
        return fromData;
    }
    // Every Uploadable alternative carries a request, so the original task can supply it when the
    // task has none.
    return originalTask() ? originalTask()->urlRequest() : std::nullopt;
}

ProgressPtr UploadRequest::uploadProgress() const {
    return std::static_pointer_cast<UploadTaskDelegate>(delegate())->uploadProgress();
}

std::shared_ptr<UploadRequest>
UploadRequest::setUploadProgressHandler(plat::DispatchQueuePtr queue,
                                        std::function<void(const ProgressPtr&)> closure) {
    std::static_pointer_cast<UploadTaskDelegate>(delegate())
        ->setUploadProgressHandler(ProgressHandler{std::move(closure), detail::completionQueue(queue)});
    return std::static_pointer_cast<UploadRequest>(shared_from_this());
}

// MARK: DownloadRequest

std::shared_ptr<DownloadTaskDelegate> DownloadRequest::downloadDelegate() const {
    return std::static_pointer_cast<DownloadTaskDelegate>(delegate());
}

std::optional<plat::URLRequest> DownloadRequest::request() const {
    if (auto fromTask = Request::request()) {
        return fromTask;
    }
    const auto* downloadable = dynamic_cast<const Downloadable*>(originalTask().get());
    return downloadable ? downloadable->urlRequest() : std::nullopt;
}

DownloadDestination DownloadRequest::suggestedDestination(plat::SearchPathDirectory directory, int domain) {
    return [directory, domain](const plat::URL& temporaryURL, const plat::HTTPURLResponse& response) {
        // The file goes to the first URL for the directory and domain, under the response's
        // suggested file name. When the platform returns no folders, the temporary URL is kept.
        const auto folders = plat::FileManager::defaultManager().urls(directory, domain);
        if (folders.empty()) {
            return DownloadDestinationResult{temporaryURL, {}};
        }
        return DownloadDestinationResult{
            plat::URL::file(folders.front(), true).appendingPathComponent(response.suggestedFilename()), {}};
    };
}

std::optional<plat::Data> DownloadRequest::resumeData() const {
    return downloadDelegate()->resumeData();
}

ProgressPtr DownloadRequest::progress() const {
    return downloadDelegate()->progress();
}

std::shared_ptr<DownloadRequest>
DownloadRequest::setProgressHandler(plat::DispatchQueuePtr queue,
                                    std::function<void(const ProgressPtr&)> closure) {
    downloadDelegate()->setProgressHandler(
        ProgressHandler{std::move(closure), detail::completionQueue(queue)});
    return std::static_pointer_cast<DownloadRequest>(shared_from_this());
}

std::shared_ptr<DownloadRequest>
DownloadRequest::addResponseHandler(plat::DispatchQueuePtr queue,
                                    std::function<void(const DefaultDownloadResponse&)> completionHandler) {
    auto self = std::static_pointer_cast<DownloadRequest>(shared_from_this());
    delegate()->queue()->addOperationWithBlock([self, queue = std::move(queue),
                                                completionHandler = std::move(completionHandler)]() mutable {
        detail::handOff(queue, [self, completionHandler = std::move(completionHandler)] {
            const auto taskDelegate = self->downloadDelegate();
            DefaultDownloadResponse record(self->request(), self->response(), taskDelegate->temporaryURL(),
                                           taskDelegate->destinationURL(), taskDelegate->resumeData(),
                                           taskDelegate->error(), self->makeTimeline());
            taskDelegate->attachMetricsTo(record);
            if (completionHandler) {
                completionHandler(record);
            }
        });
    });
    return self;
}

void DownloadRequest::cancel() {
    // Only a download task can produce resume data; with any other task, or none, cancel does
    // nothing and posts nothing.
    const auto current = std::dynamic_pointer_cast<plat::URLSessionDownloadTask>(task());
    if (!current) {
        return;
    }
    // The callback holds only a weak pointer, so a request released before resume data arrives
    // just drops the data.
    current->cancelByProducingResumeData([weak = weak_from_this()](std::optional<plat::Data> data) {
        if (const auto self = std::static_pointer_cast<DownloadRequest>(weak.lock())) {
            self->downloadDelegate()->setResumeData(std::move(data));
        }
    });
    // The notification is posted at once and does not wait for the resume data callback.
    post(Notification::Name::Task::didCancel, current);
}

} // namespace Zavorida
