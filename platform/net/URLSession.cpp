#include "platform/net/URLSession.hpp"

#include "platform/dispatch/Backend.hpp"
#include "platform/dispatch/HandOffBurst.hpp"
#include "platform/foundation/AppHome.hpp"
#include "platform/foundation/FileManager.hpp"
#include "platform/foundation/NeverDestroyed.hpp"
#include "platform/foundation/ProcessInfo.hpp"
#include "platform/net/SimNetwork.hpp"
#include "platform/net/URLError.hpp"
#include "platform/net/URLSessionSupport.hpp"
#include "platform/net/URLSessionTaskEngine.hpp"
#include "platform/net/WireTransport.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace plat {

namespace {

// Sessions live until they are invalidated, as on the device, whoever else holds them; this is also where
// background sessions are found by identifier.
struct LiveSessions {
    std::mutex mutex;
    std::vector<std::shared_ptr<URLSession>> sessions;
};

LiveSessions& liveSessions() {
    static NeverDestroyed<LiveSessions> instance;
    return instance.get();
}

// Delegate work on the I/O thread that runs long hands the session's transfers to the transport's standby
// thread, after a few milliseconds (see WireTransport::runDelegateWork). So that a slow delegate does not
// cost that hand-off at every callback, a delivery past kSlowIOThreadDelivery that follows another such one
// within kSlowIOThreadDeliveryWindow sends the session's delegate work to the delegate queue's threads for a
// hundred times as long as it took (at most kLongestIOThreadDeliveryPause); a delivery that only seemed slow
// because the thread lost its processor for a moment costs a short pause, not a long one. A slow delivery
// alone pauses nothing: the first of a process makes the global queues' threads and warms what the
// handlers use, and a pause after it sent every delivery of the next few hundred milliseconds through a
// thread hand-off of its own (the whole run of a thousand requests, one at a time).
constexpr auto kSlowIOThreadDelivery = std::chrono::milliseconds(1);
constexpr auto kSlowIOThreadDeliveryWindow = std::chrono::seconds(1);
constexpr int kIOThreadDeliveryPauseFactor = 100;
constexpr auto kLongestIOThreadDeliveryPause = std::chrono::seconds(5);

class IOThreadDeliveryScope;

IOThreadDeliveryScope*& ioThreadDelivery() {
    thread_local IOThreadDeliveryScope* innermost = nullptr;
    return innermost;
}

// Marks the calling thread as running delegate work on a session's I/O thread, for as long as it lives.
class IOThreadDeliveryScope {
public:
    IOThreadDeliveryScope() : outer_(ioThreadDelivery()) { ioThreadDelivery() = this; }
    ~IOThreadDeliveryScope() { ioThreadDelivery() = outer_; }
    IOThreadDeliveryScope(const IOThreadDeliveryScope&) = delete;
    IOThreadDeliveryScope& operator=(const IOThreadDeliveryScope&) = delete;

private:
    IOThreadDeliveryScope* outer_;
};

// Runs a turn's deliveries in the order they were made. What they hand to the global queues (the requests'
// handlers, let run as their tasks complete) wakes one pool worker for all, not one each.
void runInOrder(const std::vector<std::function<void()>>& batch) {
    const HandOffBurst burst;
    for (const auto& each : batch)
        each();
}

// A session's download folder is "URLSession-<pid>-<n>" in the home's tmp, removed when the session ends. A
// process that is killed leaves its folders behind, with the temporary and partial files of its downloads;
// the device empties an app's tmp while the app is not running. Here the first session a process makes
// removes, once per home, the folders of processes that no longer run. A folder whose process still runs
// stays: another program on the same home, or an unrelated process that took the number since (its
// folders go once that one has ended too). Only folders named exactly so are touched, never through a link.
constexpr std::string_view kDownloadFolderPrefix = "URLSession-";

std::optional<pid_t> downloadFolderProcess(std::string_view name) {
    if (!name.starts_with(kDownloadFolderPrefix))
        return std::nullopt;
    name.remove_prefix(kDownloadFolderPrefix.size());
    const auto dash = name.find('-');
    if (dash == std::string_view::npos || dash == 0 || dash + 1 == name.size())
        return std::nullopt;
    for (const char c : name)
        if (c != '-' && (c < '0' || c > '9'))
            return std::nullopt;
    if (name.find('-', dash + 1) != std::string_view::npos)
        return std::nullopt;
    pid_t pid = 0;
    const auto [end, error] = std::from_chars(name.data(), name.data() + dash, pid);
    if (error != std::errc() || end != name.data() + dash || pid <= 0)
        return std::nullopt;
    return pid;
}

bool processRuns(pid_t pid) {
    return ::kill(pid, 0) == 0 || errno != ESRCH;
}

void removeDownloadFoldersOfEndedProcesses() {
    static NeverDestroyed<std::pair<std::mutex, std::set<std::string>>> swept;
    const std::string tmp = AppHome::tmp();
    {
        std::lock_guard lock(swept.get().first);
        if (!swept.get().second.insert(tmp).second)
            return;
    }
    DIR* dir = ::opendir(tmp.c_str()); // a home without tmp has nothing to remove, and stays so
    if (!dir)
        return;
    std::vector<std::string> ended;
    while (const dirent* entry = ::readdir(dir)) {
        const auto pid = downloadFolderProcess(entry->d_name);
        struct stat st {};
        if (pid && !processRuns(*pid) &&
            ::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
            ended.push_back(tmp + "/" + entry->d_name);
    }
    ::closedir(dir);
    for (const auto& folder : ended)
        (void)FileManager::defaultManager().removeItem(folder);
}

std::string queueName() {
    static std::atomic<unsigned> counter{0};
    return "NSOperationQueue URLSession " + std::to_string(counter.fetch_add(1) + 1);
}

} // namespace

URLSession::URLSession(Private, URLSessionConfiguration configuration,
                       std::shared_ptr<URLSessionDelegate> delegate,
                       std::shared_ptr<OperationQueue> delegateQueue, bool isShared)
    : configuration_(std::move(configuration)),
      additionalHeaderFields_(session_support::headerFieldsOf(configuration_.httpAdditionalHeaders)),
      delegateQueue_(std::move(delegateQueue)), isShared_(isShared), delegate_(std::move(delegate)) {
    removeDownloadFoldersOfEndedProcesses();
    transport_ = sim::Network::makeTransport("plat.urlsession", configuration_.httpMaximumConnectionsPerHost);
    if (Backend::isVirtual())
        virtualDelivery_ = DispatchQueue::makeSerial("plat.urlsession.delivery");
}

URLSession::~URLSession() {
    if (transport_)
        transport_->shutdown();
    if (!downloadFolder_.empty())
        (void)FileManager::defaultManager().removeItem(downloadFolder_);
}

std::shared_ptr<URLSession> URLSession::shared() {
    static NeverDestroyed<std::shared_ptr<URLSession>> instance([] {
        auto queue = OperationQueue::create("NSOperationQueue shared session");
        queue->setMaxConcurrentOperationCount(1);
        return std::make_shared<URLSession>(Private{}, URLSessionConfiguration::defaultConfiguration(),
                                            nullptr, queue, true);
    }());
    return instance.get();
}

std::shared_ptr<URLSession> URLSession::make(const URLSessionConfiguration& configuration,
                                             std::shared_ptr<URLSessionDelegate> delegate,
                                             std::shared_ptr<OperationQueue> delegateQueue) {
    std::shared_ptr<OperationQueue> queue = std::move(delegateQueue);
    if (!queue) {
        queue = OperationQueue::create(queueName());
        queue->setMaxConcurrentOperationCount(1);
    }
    auto session =
        std::make_shared<URLSession>(Private{}, configuration, std::move(delegate), std::move(queue), false);
    auto& live = liveSessions();
    std::lock_guard lock(live.mutex);
    live.sessions.push_back(session);
    return session;
}

std::shared_ptr<URLSession> URLSession::forBackgroundIdentifier(std::string_view identifier) {
    auto& live = liveSessions();
    std::lock_guard lock(live.mutex);
    for (const auto& s : live.sessions) {
        if (s->configuration_.identifier() && *s->configuration_.identifier() == identifier &&
            !s->isInvalidated())
            return s;
    }
    return nullptr;
}

std::shared_ptr<URLSessionDelegate> URLSession::delegate() const {
    std::lock_guard lock(mutex_);
    return delegate_;
}

std::string URLSession::sessionDescription() const {
    std::lock_guard lock(mutex_);
    return description_;
}

void URLSession::setSessionDescription(std::string description) {
    std::lock_guard lock(mutex_);
    description_ = std::move(description);
}

bool URLSession::delegateResponds(std::string_view selector) const {
    auto d = delegate();
    return d && d->respondsTo(selector);
}

bool URLSession::isDeliveringOnIOThread() {
    return ioThreadDelivery() != nullptr;
}

void URLSession::deliver(std::function<void()> fn) {
    deliver(std::move(fn), true);
}

void URLSession::deliverAwaited(std::function<void()> fn) {
    deliver(std::move(fn), false);
}

void URLSession::deliver(std::function<void()> fn, bool mayWaitForTurn) {
    if (virtualDelivery_) {
        // The virtual scheduler admits work from other threads only as queued work; a serial queue of the
        // session's own keeps the order without passing through the main queue, which a thread blocked
        // on a synchronous load may be holding.
        virtualDelivery_->async([queue = delegateQueue_, fn = std::move(fn)]() mutable {
            queue->addOperationWithBlock(std::move(fn));
        });
        return;
    }
    std::unique_lock lock(pendingMutex_);
    // The I/O thread reports the events of several transfers in one turn of its loop (a response body, a
    // completion, the next request's body sent): they go to the delegate queue together, as one operation,
    // instead of one operation and perhaps one wake-up each.
    if (transport_ && mayWaitForTurn) {
        if (pending_.capacity() == 0)
            pending_.reserve(8);
        pending_.push_back(std::move(fn));
        if (pendingFlushArmed_)
            return;
        if (!pendingFlush_) {
            pendingFlush_ = std::make_shared<const std::function<void()>>([weak = weak_from_this()] {
                if (auto self = weak.lock())
                    self->deliverPending();
            });
        }
        if (transport_->atEndOfTurn(pendingFlush_)) {
            pendingFlushArmed_ = true;
            return;
        }
        fn = std::move(pending_.back());
        pending_.pop_back();
    }
    // Now: from any other thread, or a question the I/O thread waits for. What the I/O thread delivered
    // earlier in its turn goes first.
    if (pending_.empty()) {
        lock.unlock();
        deliverNow(std::move(fn), mayWaitForTurn);
        return;
    }
    std::vector<std::function<void()>> batch;
    batch.swap(pending_);
    lock.unlock();
    batch.push_back(std::move(fn));
    deliverNow([batch = std::move(batch)] { runInOrder(batch); }, mayWaitForTurn);
}

void URLSession::deliverPending() {
    std::vector<std::function<void()>> batch;
    {
        std::lock_guard lock(pendingMutex_);
        pendingFlushArmed_ = false;
        batch.swap(pending_);
    }
    if (batch.empty())
        return;
    auto keepRoom = [&] {
        batch.clear();
        std::lock_guard lock(pendingMutex_);
        if (pending_.empty() && pending_.capacity() == 0)
            pending_.swap(batch);
    };
    // Run here, the list stays with the session and keeps its room for the next turn. Its blocks are
    // released before the delivery ends, with what they hold.
    std::function<void()> here = [&batch] {
        runInOrder(batch);
        batch.clear();
    };
    if (runOnIOThread(here)) {
        keepRoom();
        return;
    }
    if (batch.size() == 1) {
        delegateQueue_->addOperationWithBlock(std::move(batch.front()));
        keepRoom();
        return;
    }
    delegateQueue_->addOperationWithBlock([batch = std::move(batch)] { runInOrder(batch); });
}

void URLSession::deliverNow(std::function<void()> fn, bool mayRunHere) {
    if (!mayRunHere || !runOnIOThread(fn))
        delegateQueue_->addOperationWithBlock(std::move(fn));
}

bool URLSession::runOnIOThread(std::function<void()>& fn) {
    // An idle delegate queue's work runs on the I/O thread there and then: handing it to another thread
    // would cost a wake-up and a thread switch for every turn that delivers something, and under load the
    // pool's threads compete with this one for the same processors. Every entry point the delegate may call
    // back into posts its work to the I/O thread, so nothing re-enters the transfer underneath.
    //
    // The work, and what it leaves for afterwards, runs with the loop released: should it run long, the
    // transport's standby thread carries on the transfers, and this thread may no longer be the I/O thread
    // when it returns. A delivery that held the thread too long (a slow delegate callback) also sends the
    // session's delegate work to the queue's own threads for a while (see kSlowIOThreadDelivery), so that
    // such a delegate costs a hand-off now and then, not on every callback.
    if (!transport_ || !transport_->isTransportThread())
        return false;
    const auto start = std::chrono::steady_clock::now();
    if (start.time_since_epoch().count() < ioDeliveryPausedUntil_.load(std::memory_order_relaxed))
        return false;
    // The work may let go of the session's last outside reference.
    const auto self = weak_from_this().lock();
    if (!self)
        return false;
    struct Delivery {
        OperationQueue& queue;
        std::function<void()>& fn;
        bool ran = false;
    } delivery{*delegateQueue_, fn};
    transport_->runDelegateWork(
        [](void* context) {
            auto& d = *static_cast<Delivery*>(context);
            IOThreadDeliveryScope scope;
            d.ran = d.queue.runIfIdle(d.fn);
        },
        &delivery);
    if (delivery.ran) {
        const auto end = std::chrono::steady_clock::now();
        if (const auto took = end - start; took > kSlowIOThreadDelivery) {
            const auto lastSlow = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(
                lastSlowIODelivery_.exchange(end.time_since_epoch().count(), std::memory_order_relaxed)));
            if (lastSlow.time_since_epoch().count() != 0 && end - lastSlow < kSlowIOThreadDeliveryWindow)
                ioDeliveryPausedUntil_.store(
                    (end + std::min<std::chrono::steady_clock::duration>(took * kIOThreadDeliveryPauseFactor,
                                                                         kLongestIOThreadDeliveryPause))
                        .time_since_epoch()
                        .count(),
                    std::memory_order_relaxed);
        }
    }
    return delivery.ran;
}

std::string URLSession::downloadFolder() {
    std::lock_guard lock(mutex_);
    // The temporary folder may be cleared under a long-lived session; its downloads then go to a new folder.
    if (!downloadFolder_.empty() && ::access(downloadFolder_.c_str(), F_OK) != 0)
        downloadFolder_.clear();
    if (!downloadFolder_.empty())
        return downloadFolder_;
    static std::atomic<unsigned> counter{0};
    std::string tmp = FileManager::defaultManager().temporaryDirectory();
    while (!tmp.empty() && tmp.back() == '/')
        tmp.pop_back();
    // A name taken by a file or a link (left there, kept by the sweep, which takes only folders) is passed
    // over: nothing of it is ours, and a download kept there would fail or go through the link. A folder of
    // this number is one an earlier process of the same id left, as good as a new one.
    for (;;) {
        char name[96];
        std::snprintf(name, sizeof name, "/URLSession-%d-%u", ProcessInfo::processInfo().processIdentifier(),
                      counter.fetch_add(1));
        std::string folder = tmp + name;
        const int made = ::mkdir(folder.c_str(), 0700) == 0 ? 0 : errno;
        struct stat st {};
        if (made == 0 || (made == EEXIST && ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) {
            downloadFolder_ = folder;
            return downloadFolder_;
        }
        if (made != EEXIST)
            // Not kept: the next download tries again, and this one fails as a file that cannot be made.
            return folder;
    }
}

void URLSession::keepPartialDownload(const std::string& path, int fd) {
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0)
        return;
    std::lock_guard lock(mutex_);
    partialDownloads_[path] = {st.st_dev, st.st_ino};
}

int URLSession::takePartialDownload(const std::string& path, int64_t bytes) {
    std::pair<dev_t, ino_t> identity;
    {
        std::lock_guard lock(mutex_);
        const auto it = partialDownloads_.find(path);
        if (it == partialDownloads_.end())
            return -1;
        identity = it->second;
        partialDownloads_.erase(it);
    }
    // Never through a link, never a file that took the kept one's place, never one whose length is not
    // the resume point: the range asked for would not continue what is there.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != identity.first ||
        st.st_ino != identity.second) {
        ::close(fd);
        return -1;
    }
    if (bytes < 0 || st.st_size != bytes) {
        ::close(fd);
        ::unlink(path.c_str()); // the session's own file, of no further use
        return -1;
    }
    return fd;
}

std::shared_ptr<URLSessionTask> URLSession::makeTask(URLSessionTaskKind kind,
                                                     std::optional<URLRequest> request) {
    uint64_t id;
    {
        std::lock_guard lock(mutex_);
        id = nextIdentifier_++;
    }
    switch (kind) {
    case URLSessionTaskKind::data:
        return std::make_shared<URLSessionDataTask>(URLSessionTask::Private{}, kind, id, std::move(request));
    case URLSessionTaskKind::upload:
        return std::make_shared<URLSessionUploadTask>(URLSessionTask::Private{}, kind, id,
                                                      std::move(request));
    case URLSessionTaskKind::download:
        return std::make_shared<URLSessionDownloadTask>(URLSessionTask::Private{}, kind, id,
                                                        std::move(request));
    case URLSessionTaskKind::stream:
        break;
    }
    return nullptr;
}

namespace {

template <class T>
std::shared_ptr<T> withEngine(const std::shared_ptr<URLSession>& session,
                              std::shared_ptr<URLSessionTask> task, URLSessionTaskEngine::Setup setup) {
    task->attach(std::make_shared<URLSessionTaskEngine>(session, task, std::move(setup)));
    return std::static_pointer_cast<T>(task);
}

} // namespace

template <class T> std::shared_ptr<T> URLSession::registerTask(std::shared_ptr<T> task) {
    bool refused = false;
    {
        std::lock_guard lock(mutex_);
        refused = invalidating_ || invalidated_;
        if (!refused)
            spareTaskEntries_.insert(tasks_, task->taskIdentifier(), task);
    }
    if (refused) {
        // The device raises here; a task that never runs and reads as cancelled is the kinder failure.
        std::lock_guard lock(task->mutex_);
        task->state_ = URLSessionTaskState::completed;
        task->error_ = URLError::make(NSURLErrorCancelled,
                                      task->originalRequest_ ? task->originalRequest_->url() : std::nullopt);
    }
    return task;
}

std::shared_ptr<URLSessionDataTask> URLSession::dataTask(const URLRequest& request,
                                                         DataCompletion completion) {
    URLSessionTaskEngine::Setup setup;
    setup.dataCompletion = std::move(completion);
    return registerTask(withEngine<URLSessionDataTask>(
        shared_from_this(), makeTask(URLSessionTaskKind::data, request), std::move(setup)));
}

std::shared_ptr<URLSessionDataTask> URLSession::dataTask(const URL& url, DataCompletion completion) {
    return dataTask(URLRequest(url), std::move(completion));
}

std::shared_ptr<URLSessionUploadTask> URLSession::uploadTask(const URLRequest& request, Data body,
                                                             DataCompletion completion) {
    URLSessionTaskEngine::Setup setup;
    setup.uploadData = std::make_shared<const Data>(std::move(body));
    setup.dataCompletion = std::move(completion);
    return registerTask(withEngine<URLSessionUploadTask>(
        shared_from_this(), makeTask(URLSessionTaskKind::upload, request), std::move(setup)));
}

std::shared_ptr<URLSessionUploadTask> URLSession::uploadTask(const URLRequest& request, const URL& fileURL,
                                                             DataCompletion completion) {
    URLSessionTaskEngine::Setup setup;
    setup.uploadFile = fileURL.path();
    setup.dataCompletion = std::move(completion);
    return registerTask(withEngine<URLSessionUploadTask>(
        shared_from_this(), makeTask(URLSessionTaskKind::upload, request), std::move(setup)));
}

std::shared_ptr<URLSessionUploadTask> URLSession::uploadTaskWithStreamedRequest(const URLRequest& request) {
    URLSessionTaskEngine::Setup setup;
    setup.streamedUpload = true;
    return registerTask(withEngine<URLSessionUploadTask>(
        shared_from_this(), makeTask(URLSessionTaskKind::upload, request), std::move(setup)));
}

std::shared_ptr<URLSessionDownloadTask> URLSession::downloadTask(const URLRequest& request,
                                                                 DownloadCompletion completion) {
    URLSessionTaskEngine::Setup setup;
    setup.downloadCompletion = std::move(completion);
    return registerTask(withEngine<URLSessionDownloadTask>(
        shared_from_this(), makeTask(URLSessionTaskKind::download, request), std::move(setup)));
}

std::shared_ptr<URLSessionDownloadTask> URLSession::downloadTask(const URL& url,
                                                                 DownloadCompletion completion) {
    return downloadTask(URLRequest(url), std::move(completion));
}

std::shared_ptr<URLSessionDownloadTask>
URLSession::downloadTaskWithResumeData(const Data& resumeData, DownloadCompletion completion) {
    std::optional<URLRequest> request;
    try {
        const auto j = nlohmann::json::parse(resumeData.begin(), resumeData.end());
        if (auto url = URL::parse(j.at("url").get<std::string>()))
            request = URLRequest(*url);
    } catch (const std::exception&) {
    }
    URLSessionTaskEngine::Setup setup;
    setup.resumeData = resumeData;
    setup.downloadCompletion = std::move(completion);
    return registerTask(withEngine<URLSessionDownloadTask>(
        shared_from_this(), makeTask(URLSessionTaskKind::download, request.value_or(URLRequest())),
        std::move(setup)));
}

std::shared_ptr<URLSessionStreamTask> URLSession::streamTask(std::string host, int port) {
    uint64_t id;
    {
        std::lock_guard lock(mutex_);
        id = nextIdentifier_++;
    }
    auto task = std::make_shared<URLSessionStreamTask>(URLSessionTask::Private{}, id, std::move(host), port);
    return registerTask(withEngine<URLSessionStreamTask>(shared_from_this(), task, {}));
}

void URLSession::getTasks(std::function<void(TaskList, TaskList, TaskList)> completion) {
    TaskList data, upload, download;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [id, task] : tasks_) {
            switch (task->kind()) {
            case URLSessionTaskKind::data:
                data.push_back(task);
                break;
            case URLSessionTaskKind::upload:
                upload.push_back(task);
                break;
            case URLSessionTaskKind::download:
                download.push_back(task);
                break;
            case URLSessionTaskKind::stream:
                break;
            }
        }
    }
    deliver(
        [completion = std::move(completion), data, upload, download] { completion(data, upload, download); });
}

void URLSession::getAllTasks(std::function<void(TaskList)> completion) {
    TaskList all;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [id, task] : tasks_)
            all.push_back(task);
    }
    deliver([completion = std::move(completion), all] { completion(all); });
}

void URLSession::finishTasksAndInvalidate() {
    invalidate(false);
}

void URLSession::invalidateAndCancel() {
    invalidate(true);
}

bool URLSession::isInvalidated() const {
    std::lock_guard lock(mutex_);
    return invalidating_ || invalidated_;
}

void URLSession::invalidate(bool cancel) {
    if (isShared_)
        return;
    std::vector<std::shared_ptr<URLSessionTask>> running;
    {
        std::lock_guard lock(mutex_);
        if (invalidating_)
            return;
        invalidating_ = true;
        for (const auto& [id, task] : tasks_)
            running.push_back(task);
    }
    if (cancel)
        for (const auto& task : running)
            task->cancel();
    // Asynchronous, so that a caller on the delegate queue hears of the invalidation after it returns.
    deliver([self = shared_from_this()] { self->finishInvalidationIfDone(); });
}

void URLSession::taskCompleted(uint64_t identifier) {
    {
        std::lock_guard lock(mutex_);
        spareTaskEntries_.erase(tasks_, identifier);
    }
    finishInvalidationIfDone();
}

// Runs on the delegate queue.
void URLSession::finishInvalidationIfDone() {
    std::shared_ptr<URLSessionDelegate> delegate;
    {
        std::lock_guard lock(mutex_);
        if (!invalidating_ || invalidated_ || !tasks_.empty())
            return;
        invalidated_ = true;
        delegate = delegate_;
    }
    if (delegate && delegate->respondsTo(URLSessionSelector::didBecomeInvalidWithError))
        delegate->didBecomeInvalidWithError(*this, std::nullopt);
    {
        std::lock_guard lock(mutex_);
        delegate_.reset();
    }
    auto self = shared_from_this();
    auto& live = liveSessions();
    std::lock_guard lock(live.mutex);
    std::erase(live.sessions, self);
}

} // namespace plat
