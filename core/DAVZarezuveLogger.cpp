/*
 * Stores log events in files and uploads them. logEvent stamps an event's times and queues it; a
 * serial queue then writes queued events as length-prefixed records, one file per account and log
 * source, and starts a new file once a file passes maxRequestNumBytes_. A send closes the open
 * files, lists every file on disk as a pending request and posts the files one at a time. It runs
 * when scheduled, on a flush, or when the app enters the background. Success deletes the file, a
 * permanent refusal moves it into a capped rejected folder, and other failures spend a retry and
 * reschedule. At process end, PendingWrites drains queued events within a deadline.
 */
#include "core/DAVZarezuveLogger.hpp"

#include "core/DAVLogger.hpp"
#include "deployment/Deployment.hpp"
#include "platform/dispatch/Clock.hpp"
#include "platform/dispatch/WorkInFlight.hpp"
#include "platform/foundation/AppHome.hpp"
#include "platform/foundation/Console.hpp"
#include "platform/foundation/DamagedFile.hpp"
#include "platform/foundation/FileManager.hpp"
#include "platform/foundation/NeverDestroyed.hpp"
#include "platform/foundation/NotificationCenter.hpp"
#include "platform/foundation/PendingWrites.hpp"
#include "platform/net/PercentCoding.hpp"
#include "platform/uikit/UIApplication.hpp"
#include "platform/uikit/UIDevice.hpp"
#include "platform/uikit/UIKitTypes.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Each accepted upload resets the retry count to this value. While the count is zero or below, no
// request is posted.
constexpr int32_t kZarezuveRetries = 6;

// Every byte but letters, digits, '-', '_' and '~' escaped: "." and ".." become names like any other and
// no account reaches outside its folder.
std::string zarezuveEscapeAccount(const std::string& account) {
    return plat::net::percentEncode(account, plat::net::CharacterSet::folderName);
}

// Whether a status means the service will never take this file.
bool zarezuvePermanentRefusal(long status) {
    // Any 4xx status counts except 408 (timeout) and 429 (too many requests): 400 and 404 are
    // permanent; 429 and 500 are not.
    return status >= 400 && status < 500 && status != 408 && status != 429;
}

} // namespace

int64_t DAVZarezuveCurrentTimeMillis() {
    // Wall-clock time in milliseconds.
    return static_cast<int64_t>(plat::Clock::now() * 1000);
}

int64_t DAVZarezuveUptimeMillis() {
    const double uptime = plat::Clock::uptime();
    // Uptime in milliseconds. A non-positive uptime gives 0.
    return uptime <= 0 ? 0 : static_cast<int64_t>(uptime * 1000);
}

// ---- writer ---------------------------------------------------------------------------------------------

DAVZarezuveWriter::DAVZarezuveWriter(std::string path) : path_(std::move(path)) {
    // The parent folder of the file, that is, the log source's folder.
    const std::string parent = path_.substr(0, path_.rfind('/'));
    // A file where one of the folders belongs (the log folder, an account's, a source's) would have every
    // event discarded and every report lost for good: it is set aside with a line and the folder made.
    auto created = plat::makeStateFolder(kDAVLoggerCore, parent);
    if (!created) {
        DAVLoggerWriteError(kDAVLoggerCore, "I-COR000015", "Failed to create directory: %@", created.error());
    }
    // O_EXCL never appends to or truncates an existing file, and mode 0600 keeps it private to the
    // user. On failure fd_ stays negative, and every writeLogEvent returns false.
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd_ < 0) {
        DAVLoggerWriteError(kDAVLoggerCore, "I-COR000016", "Failed to create %@, error (%d)", path_, errno);
    }
}

DAVZarezuveWriter::~DAVZarezuveWriter() {
    // Any file still open is closed when the last reference goes.
    close();
}

void DAVZarezuveWriter::close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

bool DAVZarezuveWriter::writeAll(const uint8_t* bytes, std::size_t length) {
    // A single write call is made; a short write counts as a failure. numBytes_ grows only by
    // bytes that were fully written, so it marks both the size checked in writeEvent and the point
    // to cut back to.
    const ssize_t written = ::write(fd_, bytes, length);
    if (written < 0 || static_cast<std::size_t>(written) != length) {
        return false;
    }
    numBytes_ += length;
    return true;
}

bool DAVZarezuveWriter::writeLogEvent(const DLCPBLogEvent& event) {
    if (fd_ < 0) {
        return false;
    }
    auto encoded = event.protoBuffer();
    // A size over UINT32_MAX would not fit the five-byte length prefix.
    if (!encoded || encoded->size() > UINT32_MAX) {
        return false;
    }
    uint8_t prefix[5];
    std::size_t prefixLength = 0;
    // The length is written as a base-128 varint, low bits first, with the top bit set on every
    // byte but the last. For example, 127 is the single byte 0x7F, and 300 is 0xAC 0x02.
    for (uint32_t v = static_cast<uint32_t>(encoded->size());; v >>= 7) {
        prefix[prefixLength++] = static_cast<uint8_t>((v & 0x7f) | (v >= 0x80 ? 0x80 : 0));
        if (v < 0x80) {
            break;
        }
    }
    const uint64_t recordStart = numBytes_;
    if (writeAll(prefix, prefixLength) && writeAll(encoded->data(), encoded->size())) {
        return true;
    }
    // Cut back to the record's start: a reader would take a torn record's tail for the next one.
    if (::ftruncate(fd_, static_cast<off_t>(recordStart)) == 0 &&
        ::lseek(fd_, static_cast<off_t>(recordStart), SEEK_SET) >= 0) {
        numBytes_ = recordStart;
    } else {
        // When cutting back fails, the file is closed, so nothing more is appended after a torn
        // record; later writes return false.
        close();
    }
    return false;
}

// ---- account data ---------------------------------------------------------------------------------------

DAVZarezuveAccountData::DAVZarezuveAccountData(std::string accountLogDirectory)
    : accountLogDirectory_(std::move(accountLogDirectory)) {}

// Names the file by the current millisecond, counting up until the name is unused: if 1000 exists,
// the file is 1001.
std::string DAVZarezuveAccountData::filenameWithCurrentTimeInDirectory(const std::string& directory) {
    auto& fm = plat::FileManager::defaultManager();
    int64_t millis = DAVZarezuveCurrentTimeMillis();
    std::string path = directory + "/" + std::to_string(millis);
    while (fm.fileExists(path)) {
        path = directory + "/" + std::to_string(++millis);
    }
    return path;
}

std::shared_ptr<DAVZarezuveWriter> DAVZarezuveAccountData::writerForLogSource(int32_t logSource) {
    // One writer per log source, made lazily in the folder <account>/<logSource>.
    auto& writer = logSourceToWriter_[logSource];
    if (!writer) {
        writer = std::make_shared<DAVZarezuveWriter>(
            filenameWithCurrentTimeInDirectory(accountLogDirectory_ + "/" + std::to_string(logSource)));
    }
    return writer;
}

void DAVZarezuveAccountData::removeWriterForLogSource(int32_t logSource) {
    // The next event for this source opens a new file.
    logSourceToWriter_.erase(logSource);
}

// Every file is closed before the send lists them, so no file is read while it still grows.
void DAVZarezuveAccountData::flushWriters() {
    for (auto& [source, writer] : logSourceToWriter_) {
        writer->close();
    }
    logSourceToWriter_.clear();
}

// ---- logger ---------------------------------------------------------------------------------------------

std::shared_ptr<DAVZarezuveLogger> DAVZarezuveLogger::sharedInstance() {
    // One logger per process, started on first use.
    static const std::shared_ptr<DAVZarezuveLogger> instance = make();
    return instance;
}

std::shared_ptr<DAVZarezuveLogger> DAVZarezuveLogger::make(Setup setup) {
    auto logger = std::make_shared<DAVZarezuveLogger>(Private{}, std::move(setup));
    // start needs weak_from_this and shared_from_this, which work only once a shared_ptr owns the
    // object, so it cannot run in the constructor.
    logger->start();
    return logger;
}

DAVZarezuveLogger::DAVZarezuveLogger(Private, Setup setup)
    : queue_(plat::DispatchQueue::makeSerial("zarezuve")),
      logDirectory_(setup.logDirectory.empty() ? plat::AppHome::caches() + "/DAVZarezuveLogger"
                                               : std::move(setup.logDirectory)),
      serverURL_(setup.serverURL ? setup.serverURL
                                 : plat::URL::parse(std::string(deployment::kLogsURL) + "/log")),
      network_(setup.network ? std::move(setup.network) : DVUNetwork::init()) {}

void DAVZarezuveLogger::start() {
    std::weak_ptr<DAVZarezuveLogger> weakSelf = weak_from_this();
    // The observer and the pending-writes hook hold weak references, so neither keeps the logger
    // alive.
    plat::NotificationCenter::defaultCenter().addObserver(this, std::string(plat::UIApplicationDidEnterBackgroundNotification),
                                                          nullptr, [weakSelf](const plat::Notification&) {
                                                              if (auto self = weakSelf.lock()) {
                                                                  self->applicationDidEnterBackground();
                                                              }
                                                          });
    pendingWritesToken_ = plat::PendingWrites::add([weakSelf](double deadline) {
        if (auto self = weakSelf.lock()) {
            self->writePendingEvents(deadline);
        }
    });
    scheduleNextSend();
}

DAVZarezuveLogger::~DAVZarezuveLogger() {
    // The hook, the observer and any background task are all released with the logger.
    plat::PendingWrites::remove(pendingWritesToken_);
    plat::NotificationCenter::defaultCenter().removeObserver(this);
    setBackgroundTaskId(plat::UIBackgroundTaskInvalid);
}

void DAVZarezuveLogger::setApplicationBuild(std::string build) {
    std::lock_guard lock(settingsMutex_);
    // These settings are read when a file is posted, not when events are written. A change
    // therefore applies to files already on disk that are posted after it.
    applicationBuild_ = std::move(build);
}

void DAVZarezuveLogger::setInstallIdentifier(std::optional<std::string> identifier) {
    std::lock_guard lock(settingsMutex_);
    installIdentifier_ = std::move(identifier);
}

void DAVZarezuveLogger::setZwiebackCookie(std::optional<std::string> cookie) {
    std::lock_guard lock(settingsMutex_);
    zwiebackCookie_ = std::move(cookie);
}

void DAVZarezuveLogger::setDelegate(std::weak_ptr<DAVZarezuveLoggerDelegate> delegate) {
    std::lock_guard lock(settingsMutex_);
    delegate_ = std::move(delegate);
}

std::string DAVZarezuveLogger::rejectedDirectory() {
    // This folder lies outside the log directory, so updatePendingRequests never lists rejected
    // files again.
    return plat::AppHome::caches() + "/DAVZarezuveLoggerRejected";
}

void DAVZarezuveLogger::logEvent(const std::shared_ptr<DLCPBLogEvent>& event, int32_t logSource,
                                 const std::string& account) {
    // A null event is ignored. The caller's own event object is stamped in place, and times it
    // already set are kept.
    if (!event) {
        return;
    }
    if (!NANOHasField(event, DLCPBLogEvent::kEventTimeMs)) {
        NANOSetInt64(event, DLCPBLogEvent::kEventTimeMs, DAVZarezuveCurrentTimeMillis());
    }
    if (!NANOHasField(event, DLCPBLogEvent::kEventUptimeMs)) {
        NANOSetInt64(event, DLCPBLogEvent::kEventUptimeMs, DAVZarezuveUptimeMillis());
    }
    {
        std::lock_guard lock(pendingEventsMutex_);
        // Events go into the list under its own mutex. Each queued task writes whatever the list
        // holds at that moment, so a later task may find the list empty.
        pendingEvents_.push_back(PendingEvent{event, logSource, account});
    }
    // The task holds a strong reference, so the logger lives until the event is written.
    queue_->async([self = shared_from_this()] {
        std::lock_guard lock(self->writeMutex_);
        self->writeQueuedEvents();
    });
}

void DAVZarezuveLogger::writeQueuedEvents() {
    std::vector<PendingEvent> events;
    {
        std::lock_guard lock(pendingEventsMutex_);
        // The swap holds the list's mutex only briefly, and events are written in the order they
        // were logged. Callers hold writeMutex_.
        events.swap(pendingEvents_);
    }
    for (const auto& pending : events) {
        writeEvent(pending.event, pending.logSource, pending.account);
    }
}

void DAVZarezuveLogger::writePendingEvents(double deadline) {
    // Called through PendingWrites with an uptime deadline. On the logger's own queue, no other
    // queue task can be writing, so the lock is taken directly.
    if (queue_->isCurrent()) {
        std::lock_guard lock(writeMutex_);
        writeQueuedEvents();
        return;
    }
    // An empty list does not mean everything is on disk: the queue may have taken the last batch and still be
    // writing it, so its lock is waited for in every case. Nothing is logged when it does not come in time:
    // the process is ending, and the logging path may be what the failing thread was in.
    const double left = deadline - plat::Clock::uptime();
    const auto until = std::chrono::steady_clock::now() +
                       std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                           std::chrono::duration<double>(left > 0 ? left : 0));
    // Polls for the lock once a millisecond until the deadline passes. A deadline already past
    // gives one try.
    std::unique_lock lock(writeMutex_, std::try_to_lock);
    while (!lock.owns_lock()) {
        if (std::chrono::steady_clock::now() >= until) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        lock.try_lock();
    }
    writeQueuedEvents();
}

void DAVZarezuveLogger::writeEvent(const std::shared_ptr<DLCPBLogEvent>& event, int32_t logSource,
                                   const std::string& account) {
    auto data = accountDataForAccount(account);
    auto writer = data->writerForLogSource(logSource);
    // On a failed write the event is discarded and the writer dropped, so the next event for this
    // source opens a new file.
    if (!writer->writeLogEvent(*event)) {
        DAVLoggerWriteError(kDAVLoggerCore, "I-COR000017", "Failure to write data for account %@, logSource %d. Discarding.",
                            account, logSource);
        data->removeWriterForLogSource(logSource);
        return;
    }
    // The size is checked after the write, so a file may pass the limit by one record before a new
    // one starts.
    if (writer->numBytes() > maxRequestNumBytes_.load()) {
        writer->close();
        data->removeWriterForLogSource(logSource);
    }
}

std::shared_ptr<DAVZarezuveAccountData> DAVZarezuveLogger::accountDataForAccount(const std::string& account) {
    auto& data = accounts_[account];
    if (!data) {
        // The account's folder name is escaped here and decoded back in updatePendingRequests.
        data = std::make_shared<DAVZarezuveAccountData>(logDirectory_ + "/" + zarezuveEscapeAccount(account));
    }
    return data;
}

void DAVZarezuveLogger::flushWriters() {
    // Taken under writeMutex_, so no record is half written when the files are closed and listed.
    std::lock_guard lock(writeMutex_);
    for (auto& [account, data] : accounts_) {
        data->flushWriters();
    }
}

void DAVZarezuveLogger::updatePendingRequests() {
    auto& fm = plat::FileManager::defaultManager();
    auto accounts = fm.contentsOfDirectory(logDirectory_);
    if (!accounts) {
        return;
    }
    // Walks logDirectory/account/source/file and skips any folder it cannot list. An account name
    // that fails to decode is used as it stands.
    for (const auto& accountName : *accounts) {
        const std::string accountDirectory = logDirectory_ + "/" + accountName;
        auto sources = fm.contentsOfDirectory(accountDirectory);
        if (!sources) {
            continue;
        }
        const std::string account = plat::net::percentDecode(accountName).value_or(accountName);
        for (const auto& sourceName : *sources) {
            const std::string sourceDirectory = accountDirectory + "/" + sourceName;
            auto files = fm.contentsOfDirectory(sourceDirectory);
            if (!files) {
                continue;
            }
            // The source folder's name is read as a decimal number; a name with no leading digits
            // gives 0.
            const int32_t logSource = static_cast<int32_t>(std::strtol(sourceName.c_str(), nullptr, 10));
            std::lock_guard lock(pendingMutex_);
            for (const auto& file : *files) {
                pendingRequests_.push_back(DAVZarezuveRequest{logSource, account, sourceDirectory + "/" + file});
            }
        }
    }
}

std::optional<DAVZarezuveRequest> DAVZarezuveLogger::nextPendingRequest() {
    std::lock_guard lock(pendingMutex_);
    if (pendingRequests_.empty()) {
        return std::nullopt;
    }
    // Requests are taken from the back, so the last file listed is posted first.
    DAVZarezuveRequest request = std::move(pendingRequests_.back());
    pendingRequests_.pop_back();
    return request;
}

// Returns the length of the leading whole records. It stops at a varint left unfinished or longer
// than five bytes, a length over UINT32_MAX, or a length running past the end. For example, 03 aa
// bb cc 05 11 gives 4, since the second record claims 5 bytes but only 1 follows.
std::size_t DAVZarezuveWholeRecordsLength(std::span<const uint8_t> bytes) {
    std::size_t at = 0;
    while (at < bytes.size()) {
        // The length: a varint of at most five bytes holding a 32-bit value.
        uint64_t length = 0;
        std::size_t next = at;
        bool complete = false;
        for (int shift = 0; next < bytes.size() && shift < 35; shift += 7) {
            const uint8_t byte = bytes[next++];
            length |= uint64_t(byte & 0x7f) << shift;
            if (!(byte & 0x80)) {
                complete = true;
                break;
            }
        }
        if (!complete || length > UINT32_MAX || length > bytes.size() - next) {
            break;
        }
        at = next + static_cast<std::size_t>(length);
    }
    return at;
}

std::shared_ptr<DLCPBLogRequest>
DAVZarezuveLogger::logRequestFromPath(const std::string& path, int32_t logSource, plat::StateFileRead* read) {
    // Bounded: a file holds at most about maxRequestNumBytes, and the service takes no body past 16 MiB.
    std::string why;
    plat::StateFileRead outcome = plat::StateFileRead::missing;
    // plat::readRegularFile caps the read at kMaxLogFileBytes.
    auto bytes = plat::readRegularFile(path, kMaxLogFileBytes, &why, &outcome);
    if (read) {
        *read = outcome;
    }
    if (!bytes) {
        // Too many open files or an I/O error says nothing of the events in it: they go with a later send,
        // and the file is said once, not at every send that tries it again.
        const bool unreadable = outcome == plat::StateFileRead::unreadable;
        // A file that is unreadable for now is printed only on its first failure. Any other
        // failure is printed each time, and the caller then removes the file.
        if (!why.empty() && (!unreadable || plat::firstReadFailureOf(path))) {
            plat::printStandardError(std::string(kDAVLoggerCore) + ": " + path + " " + why +
                                     (unreadable ? "; kept for a later send" : "; dropped without a post"));
        }
        return nullptr;
    }
    // Clearing the failure after a good read lets a later failure of this path be printed again.
    plat::forgetReadFailureOf(path);
    // A process that ended between the two writes of a record (its length, then the event) left a record cut
    // short at the end: only the whole records before it go, or the service would read the torn one as a
    // record and the rest of the file with it. A file without one whole record (an empty one, made by a writer
    // that never wrote) is not posted at all.
    const std::size_t whole = DAVZarezuveWholeRecordsLength(*bytes);
    if (whole < bytes->size()) {
        plat::printStandardError(std::string(kDAVLoggerCore) + ": " + path + " ends in a record cut short; its last " +
                                 std::to_string(bytes->size() - whole) + " bytes are dropped" +
                                 (whole > 0 ? ", the whole records before them are sent" : ""));
        bytes->resize(whole);
    }
    if (bytes->empty()) {
        return nullptr;
    }
    std::string build;
    std::optional<std::string> install;
    std::optional<std::string> cookie;
    {
        // The settings are copied under their lock, so the request sees one consistent set.
        std::lock_guard lock(settingsMutex_);
        build = applicationBuild_;
        install = installIdentifier_;
        cookie = zwiebackCookie_;
    }
    auto request = DLCPBLogRequest::init();
    NANOSetInt32(request, DLCPBLogRequest::kLogSource, logSource);
    // All of the file's whole records go as one serialized blob.
    NANOSetArray(request, DLCPBLogRequest::kSerializedLogEvents, plat::Array{plat::Value(std::move(*bytes))});
    auto ios = DLCPBIosClientInfo::init();
    NANOSetString(ios, DLCPBIosClientInfo::kApplicationBuild, plat::Value(build));
    NANOSetString(ios, DLCPBIosClientInfo::kOSVersion, plat::Value(plat::UIDevice::currentDevice().systemVersion()));
    // The install identifier is sent only when it is non-empty; the cookie is sent whenever one is
    // set.
    if (install && !install->empty()) {
        NANOSetString(ios, DLCPBIosClientInfo::kInstallIdentifier, plat::Value(*install));
    }
    auto client = DLCPBClientInfo::init();
    NANOSetInt32(client, DLCPBClientInfo::kClientType, 3);
    NANOSetMessage(client, DLCPBClientInfo::kIosClientInfo, ios);
    NANOSetMessage(request, DLCPBLogRequest::kClientInfo, client);
    if (cookie) {
        NANOSetString(request, DLCPBLogRequest::kZwiebackCookie, plat::Value(*cookie));
    }
    return request;
}

namespace {

// A flush counts from its start until its completion runs or the last copy of the completion is dropped (a
// logger released mid-flush never calls it), whichever comes first.
plat::WorkInFlight& zarezuveFlushesInFlight() {
    static plat::NeverDestroyed<plat::WorkInFlight> flushes;
    return *flushes;
}

} // namespace

bool DAVZarezuveLogger::hasFlushesInFlight() {
    // True while any flush's completion has neither run nor been dropped.
    return zarezuveFlushesInFlight().any();
}

void DAVZarezuveLogger::flushWithCompletionHandler(std::function<void()> completion) {
    // The completion is wrapped with an in-flight token, which is released after the completion
    // runs.
    std::function<void()> counted = [inFlight = zarezuveFlushesInFlight().take(),
                                     completion = std::move(completion)]() mutable {
        if (completion) {
            completion();
        }
        inFlight.release();
    };
    // On the serial queue, the send comes after every write task queued before it, so events
    // logged before the flush are on disk when the files are listed.
    queue_->async([self = shared_from_this(), counted = std::move(counted)]() mutable {
        self->sendLogsWithCompletionHandler(std::move(counted));
    });
}

void DAVZarezuveLogger::applicationDidEnterBackground() {
    // Entering the background starts a flush with no completion.
    flushWithCompletionHandler(nullptr);
}

void DAVZarezuveLogger::reachabilityDidChange() {
    // Called when reachability changes; it tries to schedule a send again.
    scheduleNextSend();
}

void DAVZarezuveLogger::setBackgroundTaskId(uint64_t identifier) {
    // exchange ends each background task exactly once, even when two threads clear it at the same
    // time.
    const uint64_t old = backgroundTaskId_.exchange(identifier);
    if (old != plat::UIBackgroundTaskInvalid) {
        if (auto app = plat::UIApplication::sharedApplication()) {
            app->endBackgroundTask(old);
        }
    }
}

void DAVZarezuveLogger::sendLogsWithCompletionHandler(std::function<void()> completion) {
    // Starts a background task only when none is running. Its expiry handler clears the
    // identifier, which ends the task.
    if (backgroundTaskId_.load() == plat::UIBackgroundTaskInvalid) {
        if (auto app = plat::UIApplication::sharedApplication()) {
            std::weak_ptr<DAVZarezuveLogger> weakSelf = weak_from_this();
            backgroundTaskId_.store(app->beginBackgroundTaskWithName("DAVZarezuveLogger.sendLogs", [weakSelf] {
                if (auto self = weakSelf.lock()) {
                    self->setBackgroundTaskId(plat::UIBackgroundTaskInvalid);
                }
            }));
        }
    }
    std::shared_ptr<DAVZarezuveLoggerDelegate> delegate;
    {
        std::lock_guard lock(settingsMutex_);
        // The delegate is copied under the settings lock and called outside it.
        delegate = delegate_.lock();
    }
    if (delegate) {
        delegate->zarezuveLoggerWillSendLogs(*this);
    }
    // Files must be closed before they are listed, and listed before any is posted.
    flushWriters();
    updatePendingRequests();
    sendNextPendingRequestWithCompletionHandler(std::move(completion));
}

void DAVZarezuveLogger::sendNextPendingRequestWithCompletionHandler(std::function<void()> completion) {
    // One upload at a time: the chain goes on from the reply handler, and a call made while an
    // upload is in progress returns at once.
    if (!network_ || network_->hasUploadInProgress() || uploadRetriesRemaining_.load() <= 0) {
        return;
    }
    auto request = nextPendingRequest();
    if (!request) {
        // When the list runs dry, the next send is scheduled, the background task ends and the
        // completion runs.
        scheduleNextSend();
        setBackgroundTaskId(plat::UIBackgroundTaskInvalid);
        if (completion) {
            completion();
        }
        return;
    }
    plat::StateFileRead read = plat::StateFileRead::missing;
    auto message = logRequestFromPath(request->path, request->logSource, &read);
    if (!message) {
        // The files after it still go; the scheduled send after the last one reads it again.
        if (read != plat::StateFileRead::unreadable) {
            (void)plat::FileManager::defaultManager().removeItem(request->path);
        }
        // The chain goes on as a new queue task, so a run of unusable files does not nest calls.
        queue_->async([self = shared_from_this(), completion = std::move(completion)]() mutable {
            self->sendNextPendingRequestWithCompletionHandler(std::move(completion));
        });
        return;
    }
    // The request times are stamped at each post attempt.
    NANOSetInt64(message, DLCPBLogRequest::kRequestTimeMs, DAVZarezuveCurrentTimeMillis());
    NANOSetInt64(message, DLCPBLogRequest::kRequestUptimeMs, DAVZarezuveUptimeMillis());
    auto body = message->protoBuffer();
    if (!body) {
        // Cannot happen for a request built above; kept from blocking the chain all the same.
        setAside(*request);
        sendNextPendingRequestWithCompletionHandler(std::move(completion));
        return;
    }
    std::weak_ptr<DAVZarezuveLogger> weakSelf = weak_from_this();
    // The reply comes on a background queue. The weak reference means a released logger ignores
    // the reply and never calls its completion.
    network_->postURL(serverURL_, *body, plat::DispatchQueue::global(plat::QoS::background), false,
                      [weakSelf, request = *request, completion](auto response, auto, auto error) {
                          if (auto self = weakSelf.lock()) {
                              self->handleReply(request, std::move(response), std::move(error), completion);
                          }
                      });
}

void DAVZarezuveLogger::handleReply(const DAVZarezuveRequest& request,
                                    std::shared_ptr<const plat::HTTPURLResponse> response,
                                    std::optional<plat::Error> error, std::function<void()> completion) {
    const long status = response ? response->statusCode() : 0;
    // Both a transport error and any status other than 200 count as failure; a missing response
    // counts as status 0.
    if (error || status != 200) {
        std::optional<plat::Value> described;
        if (error) {
            described = plat::Value(error->description());
        }
        DAVLoggerWriteError(kDAVLoggerCore, "I-COR000020", "Error posting to Zarezuve: %@, with Status Code: %ld",
                            described, status);
        if (!error && zarezuvePermanentRefusal(status)) {
            // Posting it again would fail again and hold back every file behind it.
            setAside(request);
            sendNextPendingRequestWithCompletionHandler(std::move(completion));
            return;
        }
        // The file stays on disk and is posted again on a later send.
        uploadRetriesRemaining_.fetch_sub(1);
        scheduleNextSend();
        return;
    }
    (void)plat::FileManager::defaultManager().removeItem(request.path);
    // Success deletes the file, restores the retry count and goes on with the next request.
    uploadRetriesRemaining_.store(kZarezuveRetries);
    sendNextPendingRequestWithCompletionHandler(std::move(completion));
}

void DAVZarezuveLogger::setAside(const DAVZarezuveRequest& request) {
    auto& fm = plat::FileManager::defaultManager();
    const std::string folder = rejectedDirectory();
    (void)plat::makeStateFolder(kDAVLoggerCore, folder);
    // The rejected name is account-source-file. For example, account "a b", source 12 and file
    // 1000 give "a%20b-12-1000".
    const std::string name = zarezuveEscapeAccount(request.account) + "-" + std::to_string(request.logSource) + "-" +
                             request.path.substr(request.path.rfind('/') + 1);
    // If the move fails, the file is deleted, so it cannot block the chain.
    if (!fm.moveItem(request.path, folder + "/" + name)) {
        (void)fm.removeItem(request.path);
    }
    trimRejectedDirectory();
}

void DAVZarezuveLogger::trimRejectedDirectory() {
    auto& fm = plat::FileManager::defaultManager();
    const std::string folder = rejectedDirectory();
    auto names = fm.contentsOfDirectory(folder);
    // Nothing is trimmed while the folder holds kMaxRejectedFiles files or fewer.
    if (!names || names->size() <= kMaxRejectedFiles) {
        return;
    }
    // Each name ends with its log file's creation time in milliseconds: newest first, names that do not
    // (left by hand) last.
    const auto createdAt = [](const std::string& name) {
        const std::size_t dash = name.rfind('-');
        const char* digits = name.c_str() + (dash == std::string::npos ? 0 : dash + 1);
        char* end = nullptr;
        const long long millis = std::strtoll(digits, &end, 10);
        // The part after the last '-' must be all digits: "a-12-1000" gives 1000, and "notes.txt"
        // gives -1.
        return end != digits && *end == '\0' ? millis : -1;
    };
    std::stable_sort(names->begin(), names->end(),
                     [&](const std::string& a, const std::string& b) { return createdAt(a) > createdAt(b); });
    std::string dropped;
    // Everything past the newest kMaxRejectedFiles is deleted, and the names actually deleted are
    // listed in one warning.
    for (std::size_t i = kMaxRejectedFiles; i < names->size(); ++i) {
        if (fm.removeItem(folder + "/" + (*names)[i])) {
            dropped += (dropped.empty() ? "" : ", ") + (*names)[i];
        }
    }
    if (!dropped.empty()) {
        DAVLoggerWriteWarning(kDAVLoggerCore, "I-COR000018", "Dropped refused log files past the newest %d: %@",
                              static_cast<int>(kMaxRejectedFiles), dropped);
    }
}

void DAVZarezuveLogger::scheduleNextSend() {
    if (sendScheduled_.load() || !network_) {
        return;
    }
    // With no network, the logger registers as the reachability delegate and waits for a change.
    if (!network_->isNetworkConnected()) {
        network_->setReachabilityDelegate(weak_from_this());
        return;
    }
    network_->setReachabilityDelegate(std::weak_ptr<DVUNetworkReachabilityDelegate>());
    // exchange lets only one of several concurrent callers schedule the send.
    if (sendScheduled_.exchange(true)) {
        return;
    }
    std::weak_ptr<DAVZarezuveLogger> weakSelf = weak_from_this();
    queue_->asyncAfter(static_cast<double>(sendDelayMillis_) / 1000.0, [weakSelf] {
        if (auto self = weakSelf.lock()) {
            // The flag is cleared before the send, so the send can schedule the next one.
            self->sendScheduled_.store(false);
            self->sendLogsWithCompletionHandler(nullptr);
        }
    });
}
