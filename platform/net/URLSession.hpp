#pragma once
// URLSession: makes tasks from requests, runs them on its transport (libcurl on an I/O thread of its own,
// or the scripted transport in tests) and reports every event, in order, on its delegate queue.

#include "platform/dispatch/OperationQueue.hpp"
#include "platform/foundation/SpareEntries.hpp"
#include "platform/net/URLSessionConfiguration.hpp"
#include "platform/net/URLSessionDelegate.hpp"
#include "platform/net/URLSessionTask.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plat {

class WireTransport;

class URLSession : public std::enable_shared_from_this<URLSession> {
public:
    using DataCompletion = std::function<void(std::optional<Data>, std::shared_ptr<const HTTPURLResponse>,
                                              std::optional<Error>)>;
    using DownloadCompletion =
        std::function<void(std::optional<URL>, std::shared_ptr<const HTTPURLResponse>, std::optional<Error>)>;
    using TaskList = std::vector<std::shared_ptr<URLSessionTask>>;

    // The process-wide session without a delegate; it cannot be invalidated.
    static std::shared_ptr<URLSession> shared();
    // Without a queue the session makes a serial operation queue of its own. A session lives until it is
    // invalidated, holding its delegate strongly until then. Delegate callbacks and completion blocks run as
    // operations of the delegate queue, in order; while the queue is idle, that is on the session's I/O
    // thread, which hands the transfers to a standby thread of the session's if a callback runs long.
    static std::shared_ptr<URLSession> make(const URLSessionConfiguration& configuration,
                                            std::shared_ptr<URLSessionDelegate> delegate = nullptr,
                                            std::shared_ptr<OperationQueue> delegateQueue = nullptr);
    // The live (not invalidated) session made with a background configuration of this identifier.
    static std::shared_ptr<URLSession> forBackgroundIdentifier(std::string_view identifier);

    ~URLSession();
    URLSession(const URLSession&) = delete;
    URLSession& operator=(const URLSession&) = delete;

    const URLSessionConfiguration& configuration() const { return configuration_; }
    // The configuration's additional header fields that a request may carry, as text, read once.
    const HTTPHeaderFields& additionalHeaderFields() const { return additionalHeaderFields_; }
    std::shared_ptr<URLSessionDelegate> delegate() const;
    const std::shared_ptr<OperationQueue>& delegateQueue() const { return delegateQueue_; }
    std::string sessionDescription() const;
    void setSessionDescription(std::string description);

    std::shared_ptr<URLSessionDataTask> dataTask(const URLRequest& request,
                                                 DataCompletion completion = nullptr);
    std::shared_ptr<URLSessionDataTask> dataTask(const URL& url, DataCompletion completion = nullptr);
    std::shared_ptr<URLSessionUploadTask> uploadTask(const URLRequest& request, Data body,
                                                     DataCompletion completion = nullptr);
    std::shared_ptr<URLSessionUploadTask> uploadTask(const URLRequest& request, const URL& fileURL,
                                                     DataCompletion completion = nullptr);
    // The body comes from the delegate's needNewBodyStream.
    std::shared_ptr<URLSessionUploadTask> uploadTaskWithStreamedRequest(const URLRequest& request);
    std::shared_ptr<URLSessionDownloadTask> downloadTask(const URLRequest& request,
                                                         DownloadCompletion completion = nullptr);
    std::shared_ptr<URLSessionDownloadTask> downloadTask(const URL& url,
                                                         DownloadCompletion completion = nullptr);
    std::shared_ptr<URLSessionDownloadTask>
    downloadTaskWithResumeData(const Data& resumeData, DownloadCompletion completion = nullptr);
    std::shared_ptr<URLSessionStreamTask> streamTask(std::string host, int port);

    // Tasks not yet completed, answered on the delegate queue.
    void getTasks(
        std::function<void(TaskList dataTasks, TaskList uploadTasks, TaskList downloadTasks)> completion);
    void getAllTasks(std::function<void(TaskList)> completion);

    // No new tasks afterwards. Running tasks finish; then didBecomeInvalidWithError(none) and the delegate is
    // released. Ignored on shared().
    void finishTasksAndInvalidate();
    // The same, cancelling every task first (-999).
    void invalidateAndCancel();
    bool isInvalidated() const;

    // Internal: used by the tasks.
    struct Private {};
    URLSession(Private, URLSessionConfiguration configuration, std::shared_ptr<URLSessionDelegate> delegate,
               std::shared_ptr<OperationQueue> delegateQueue, bool isShared);
    // Runs fn on the delegate queue, after everything delivered before it. On the I/O thread it goes when
    // the loop's turn ends, with the rest of the turn's events.
    void deliver(std::function<void()> fn);
    // The same, handed to the delegate queue at once: for a question the I/O thread may wait for before its
    // turn goes on (a server-trust challenge, asked inside libcurl's perform). It never runs on the calling
    // thread, however idle the queue: inside perform no other thread can take the loop over, and an answer
    // that takes its time would hold every transfer of the session.
    void deliverAwaited(std::function<void()> fn);
    // True while the calling thread runs delegate work of a session on that session's I/O thread (see
    // runOnIOThread).
    static bool isDeliveringOnIOThread();
    // True when a delegate is set, not yet released, and answers the selector.
    bool delegateResponds(std::string_view selector) const;
    WireTransport& transport() { return *transport_; }
    // `<home>/tmp/<session folder>`, made 0700 on first use.
    std::string downloadFolder();
    // The partial file of a download that stopped with resume data: kept, by its identity, for a later task
    // that resumes from that data.
    void keepPartialDownload(const std::string& path, int fd);
    // Opens for appending the partial file at `path` when this session kept it (the very file, not one put
    // in its place) and it holds exactly `bytes`; the file is then no longer kept. -1 otherwise, leaving
    // whatever is at `path` untouched.
    int takePartialDownload(const std::string& path, int64_t bytes);
    void taskCompleted(uint64_t identifier);

private:
    template <class T> std::shared_ptr<T> registerTask(std::shared_ptr<T> task);
    std::shared_ptr<URLSessionTask> makeTask(URLSessionTaskKind kind, std::optional<URLRequest> request);
    void invalidate(bool cancel);
    void finishInvalidationIfDone();
    void deliver(std::function<void()> fn, bool mayWaitForTurn);
    // `mayRunHere`: on the I/O thread at the end of its turn, the work may run there (runOnIOThread).
    void deliverNow(std::function<void()> fn, bool mayRunHere);
    // Runs fn on the spot when called on the I/O thread with the delegate queue idle, unless deliveries
    // there are paused; true when it ran. The calling thread may then no longer be the I/O thread.
    bool runOnIOThread(std::function<void()>& fn);
    void deliverPending();

    const URLSessionConfiguration configuration_;
    const HTTPHeaderFields additionalHeaderFields_;
    const std::shared_ptr<OperationQueue> delegateQueue_;
    const bool isShared_;
    std::unique_ptr<WireTransport> transport_;
    DispatchQueuePtr virtualDelivery_; // virtual backend only

    // Delegate work the I/O thread delivered during its current turn, handed to the delegate queue as one
    // operation when the turn ends.
    std::mutex pendingMutex_;
    std::vector<std::function<void()>> pending_;
    bool pendingFlushArmed_ = false;
    std::shared_ptr<const std::function<void()>> pendingFlush_; // made once, handed over each turn
    // Until when (steady-clock ticks) delegate work goes to the delegate queue's threads rather than the I/O
    // thread. Atomic: the thread that leads the transport's loop changes (see runOnIOThread).
    std::atomic<std::chrono::steady_clock::rep> ioDeliveryPausedUntil_{0};
    // When the last slow delivery on the I/O thread ended (steady-clock ticks; 0: none yet).
    std::atomic<std::chrono::steady_clock::rep> lastSlowIODelivery_{0};

    mutable std::mutex mutex_;
    std::shared_ptr<URLSessionDelegate> delegate_;
    using Tasks = std::map<uint64_t, std::shared_ptr<URLSessionTask>>;
    Tasks tasks_;
    // Entries of tasks gone (up to 64), kept for the next tasks: an entry costs an allocation for every task.
    SpareEntries<Tasks, 64> spareTaskEntries_;
    uint64_t nextIdentifier_ = 1;
    bool invalidating_ = false;
    bool invalidated_ = false;
    std::string description_;
    std::string downloadFolder_;
    std::map<std::string, std::pair<dev_t, ino_t>> partialDownloads_;
};

} // namespace plat
