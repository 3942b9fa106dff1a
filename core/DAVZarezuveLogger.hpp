#pragma once
// The log-collection client. Logging appends an event at once, as a length-prefixed record, to the open
// file of its account and log source under "<Caches>/DAVZarezuveLogger"; it never touches the network.
// Sending (every 15 minutes, on entering the background, when the network returns, on a flush) closes the
// open files, scans the folder and posts each file as one LogRequest through DVUNetwork; a file goes once
// the service answered 200. A file the service refuses for good (a 4xx other than 408 and 429) is moved
// aside to "<Caches>/DAVZarezuveLoggerRejected" instead of blocking every later send; the newest few stay
// there for a look, older ones are removed (logged).

#include "core/CoreLogMessages.hpp"
#include "core/DVUNetwork.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/foundation/DamagedFile.hpp"
#include "platform/net/URL.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

// Milliseconds since 1970, and since the device booted (0 when unknown).
int64_t DAVZarezuveCurrentTimeMillis();
int64_t DAVZarezuveUptimeMillis();

// How many bytes from the start of a log file are whole records (a varint length, then that many bytes); the
// rest is a record cut short.
std::size_t DAVZarezuveWholeRecordsLength(std::span<const uint8_t> bytes);

// One open log file, written front to back.
class DAVZarezuveWriter {
public:
    // Creates the parent folders and the file (exclusively, 0600); fd() is -1 when that failed.
    explicit DAVZarezuveWriter(std::string path);
    ~DAVZarezuveWriter();
    DAVZarezuveWriter(const DAVZarezuveWriter&) = delete;
    DAVZarezuveWriter& operator=(const DAVZarezuveWriter&) = delete;

    // Appends one record. On a failed or short write the file is cut back to where the record began, so
    // it never holds a torn record.
    bool writeLogEvent(const DLCPBLogEvent& event);
    void close();
    int fd() const { return fd_; }
    uint64_t numBytes() const { return numBytes_; }
    const std::string& path() const { return path_; }

private:
    bool writeAll(const uint8_t* bytes, std::size_t length);

    std::string path_;
    int fd_ = -1;
    uint64_t numBytes_ = 0;
};

// The writers of one account, one per log source.
class DAVZarezuveAccountData {
public:
    explicit DAVZarezuveAccountData(std::string accountLogDirectory);
    std::shared_ptr<DAVZarezuveWriter> writerForLogSource(int32_t logSource);
    void removeWriterForLogSource(int32_t logSource);
    void flushWriters();
    // The folder + the current time in milliseconds; the next free millisecond when a file of that name
    // exists already, so two files of one millisecond both keep their events.
    static std::string filenameWithCurrentTimeInDirectory(const std::string& directory);
    const std::string& accountLogDirectory() const { return accountLogDirectory_; }

private:
    std::string accountLogDirectory_;
    std::map<int32_t, std::shared_ptr<DAVZarezuveWriter>> logSourceToWriter_;
};

// One file waiting for upload.
struct DAVZarezuveRequest {
    int32_t logSource = 0;
    std::string account;
    std::string path;
};

class DAVZarezuveLogger;

class DAVZarezuveLoggerDelegate {
public:
    virtual ~DAVZarezuveLoggerDelegate() = default;
    virtual void zarezuveLoggerWillSendLogs(DAVZarezuveLogger& logger) = 0;
};

class DAVZarezuveLogger : public DVUNetworkReachabilityDelegate,
                          public std::enable_shared_from_this<DAVZarezuveLogger> {
public:
    struct Setup {
        std::string logDirectory;          // default "<Caches>/DAVZarezuveLogger"
        std::optional<plat::URL> serverURL; // default the deployment's log host + "/log"
        std::shared_ptr<DVUNetwork> network; // default DVUNetwork::init()
    };
    struct Private {};

    static std::shared_ptr<DAVZarezuveLogger> sharedInstance();
    // A logger of its own (tests, tools); it schedules its first send at once.
    static std::shared_ptr<DAVZarezuveLogger> make(Setup setup = {});
    DAVZarezuveLogger(Private, Setup setup);
    ~DAVZarezuveLogger() override;

    // Stamps a missing event time and uptime on the caller's thread, then appends the event on the
    // logger's queue. The caller must leave the event alone afterwards.
    void logEvent(const std::shared_ptr<DLCPBLogEvent>& event, int32_t logSource, const std::string& account);
    // Writes the events logged and not yet on disk, on the caller's thread. A batch the queue is writing at
    // that moment is waited for first, until the deadline (uptime) at most; the events behind it are then
    // written here, so a queue that is held by other work (a send, a stuck block) or will never run again
    // delays nothing. When the deadline passes first, the call returns with the rest unwritten. On the
    // logger's own queue nothing is waited for. The paths that end the process call it (PendingWrites), so an
    // event logged just before the end is kept.
    void writePendingEvents(double deadline);
    // Sends everything on disk; the completion runs once the last file went (not after a failed post).
    void flushWithCompletionHandler(std::function<void()> completion);
    // Whether a flush of any logger is still writing or posting; a driver that waits for the app to settle
    // (the console between commands) asks this.
    static bool hasFlushesInFlight();
    void applicationDidEnterBackground();
    void reachabilityDidChange() override;

    void flushWriters();
    void updatePendingRequests();
    std::optional<DAVZarezuveRequest> nextPendingRequest();
    // None for a file with no whole record, one that is no log file, and one that cannot be opened or read
    // now; `*read` tells the last apart (plat::StateFileRead::unreadable), whose file is kept.
    std::shared_ptr<DLCPBLogRequest> logRequestFromPath(const std::string& path, int32_t logSource,
                                                        plat::StateFileRead* read = nullptr);
    void sendLogsWithCompletionHandler(std::function<void()> completion);
    void sendNextPendingRequestWithCompletionHandler(std::function<void()> completion);
    void scheduleNextSend();
    void setBackgroundTaskId(uint64_t identifier);

    const std::string& logDirectory() const { return logDirectory_; }
    const plat::DispatchQueuePtr& queue() const { return queue_; }
    const std::shared_ptr<DVUNetwork>& network() const { return network_; }
    int32_t uploadRetriesRemaining() const { return uploadRetriesRemaining_.load(); }
    bool isSendScheduled() const { return sendScheduled_.load(); }
    int64_t sendDelayMillis() const { return sendDelayMillis_; }
    uint64_t maxRequestNumBytes() const { return maxRequestNumBytes_; }
    void setMaxRequestNumBytes(uint64_t bytes) { maxRequestNumBytes_ = bytes; }

    void setApplicationBuild(std::string build);
    void setInstallIdentifier(std::optional<std::string> identifier);
    void setZwiebackCookie(std::optional<std::string> cookie);
    // Kept for the client that sets it; nothing here reads it.
    int64_t fetcherCookieStorageMethod() const { return fetcherCookieStorageMethod_.load(); }
    void setFetcherCookieStorageMethod(int64_t method) { fetcherCookieStorageMethod_.store(method); }
    void setDelegate(std::weak_ptr<DAVZarezuveLoggerDelegate> delegate);

    // A log file is read back whole only up to this size (the service takes no larger body).
    static constexpr uint64_t kMaxLogFileBytes = uint64_t{16} << 20;
    // The folder files the service refused for good are moved to; it keeps the newest kMaxRejectedFiles.
    static std::string rejectedDirectory();
    static constexpr std::size_t kMaxRejectedFiles = 10;

private:
    void start();
    struct PendingEvent {
        std::shared_ptr<DLCPBLogEvent> event;
        int32_t logSource = 0;
        std::string account;
    };
    // Writes every event waiting in pendingEvents_, in the order logged; the caller holds writeMutex_.
    void writeQueuedEvents();
    void writeEvent(const std::shared_ptr<DLCPBLogEvent>& event, int32_t logSource, const std::string& account);
    // The account's data, made on first use; the caller holds writeMutex_, which guards accounts_.
    std::shared_ptr<DAVZarezuveAccountData> accountDataForAccount(const std::string& account);
    void handleReply(const DAVZarezuveRequest& request, std::shared_ptr<const plat::HTTPURLResponse> response,
                     std::optional<plat::Error> error, std::function<void()> completion);
    void setAside(const DAVZarezuveRequest& request);
    // Removes the oldest refused files past kMaxRejectedFiles, in one line.
    static void trimRejectedDirectory();

    plat::DispatchQueuePtr queue_;
    std::string logDirectory_;
    std::optional<plat::URL> serverURL_;
    std::shared_ptr<DVUNetwork> network_;
    // Held while events are written or the writers closed, by the queue or by the end of the process; the
    // queue may hold it again from within (an end of the process raised on the queue while it writes). Not a
    // timed mutex: its timed lock is a clock-lock call that ThreadSanitizer does not see, so every unlock after
    // one looked unpaired; the end of the process polls try_lock() against its deadline instead.
    std::recursive_mutex writeMutex_;
    // Under writeMutex_.
    std::map<std::string, std::shared_ptr<DAVZarezuveAccountData>> accounts_;
    // Logged, not yet written. A list rather than the queued blocks themselves, so the end of the process
    // can still write them when the queue cannot run again.
    std::mutex pendingEventsMutex_;
    std::vector<PendingEvent> pendingEvents_;
    uint64_t pendingWritesToken_ = 0;
    std::mutex pendingMutex_;
    std::vector<DAVZarezuveRequest> pendingRequests_;
    int64_t sendDelayMillis_ = 900000;
    std::atomic<int32_t> uploadRetriesRemaining_{6};
    std::atomic<bool> sendScheduled_{false};
    std::atomic<uint64_t> maxRequestNumBytes_{1048576};
    std::atomic<uint64_t> backgroundTaskId_{0};
    mutable std::mutex settingsMutex_;
    std::string applicationBuild_ = "0";
    std::optional<std::string> installIdentifier_;
    std::optional<std::string> zwiebackCookie_;
    std::atomic<int64_t> fetcherCookieStorageMethod_{0};
    std::weak_ptr<DAVZarezuveLoggerDelegate> delegate_;
};
