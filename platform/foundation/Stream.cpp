/*
 * Byte streams that read from memory, a regular file or a callback, and write to memory or a file,
 * share one status machine. Stream keeps the status, the last error and the delegate under mutex_.
 * open() and close() move the status and call the subclass's doOpen() and doClose() with the lock
 * held. Each event reaches the delegate through notify(). File access first asks sim::Faults, so
 * tests can inject errors or short writes by path.
 */
#include "platform/foundation/Stream.hpp"

#include "platform/foundation/Faults.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace plat {
namespace {

// A stream whose path is empty gets no file-path entry in the error's user info.
Error streamErrorFor(int err, const std::string& path) {
    Error e = Error::posix(err);
    if (!path.empty())
        e.userInfo.set(NSFilePathErrorKey, Value(path));
    return e;
}

} // namespace

Stream::~Stream() = default;

// Opening happens once: any other status, Closed and Error included, makes this a no-op. On
// success the delegate gets OpenCompleted together with readyEvent()'s bits in a single call.
void Stream::open() {
    std::unique_lock lock(mutex_);
    if (status_ != StreamStatus::NotOpen)
        return;
    status_ = StreamStatus::Opening;
    if (auto err = doOpen()) {
        fail(lock, streamErrorFor(*err, subjectPath()));
        return;
    }
    status_ = StreamStatus::Open;
    notify(lock, static_cast<StreamEvent>(StreamEventOpenCompleted | readyEvent()));
}

// Closing sends no event. A callback read running with the lock released sees the status leave
// Reading and returns without restoring Open.
void Stream::close() {
    std::lock_guard lock(mutex_);
    if (status_ == StreamStatus::Closed)
        return;
    doClose();
    status_ = StreamStatus::Closed;
}

StreamStatus Stream::streamStatus() const {
    std::lock_guard lock(mutex_);
    return status_;
}

std::optional<Error> Stream::streamError() const {
    std::lock_guard lock(mutex_);
    return error_;
}

void Stream::setDelegate(Delegate delegate) {
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
}

void Stream::fail(std::unique_lock<std::mutex>& lock, Error error) {
    status_ = StreamStatus::Error;
    error_ = std::move(error);
    notify(lock, StreamEventErrorOccurred);
}

// The delegate is copied and the lock dropped before the call. A delegate that reads, writes or
// closes the stream then does not deadlock on the non-recursive mutex, and a concurrent
// setDelegate() cannot swap it mid-call. Callers touch no guarded state afterwards.
void Stream::notify(std::unique_lock<std::mutex>& lock, StreamEvent event) {
    Delegate d = delegate_;
    lock.unlock();
    if (d)
        d(*this, event);
}

// ---- InputStream

InputStream::InputStream(Private, Source source) : source_(source) {}

InputStream::~InputStream() {
    if (fd_ >= 0)
        ::close(fd_);
}

std::shared_ptr<InputStream> InputStream::withData(Data data) {
    auto s = std::make_shared<InputStream>(Private{}, Source::Memory);
    s->data_ = std::move(data);
    return s;
}

std::shared_ptr<InputStream> InputStream::withFile(std::string path) {
    auto s = std::make_shared<InputStream>(Private{}, Source::File);
    s->path_ = std::move(path);
    return s;
}

std::shared_ptr<InputStream> InputStream::withCallback(ReadCallback callback) {
    auto s = std::make_shared<InputStream>(Private{}, Source::Callback);
    s->callback_ = std::move(callback);
    return s;
}

std::optional<int> InputStream::doOpen() {
    if (source_ != Source::File)
        return std::nullopt;
    if (auto e = sim::Faults::check("file.open", path_))
        return *e;
    fd_ = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC); // a FIFO must not block the open
    if (fd_ < 0)
        return errno;
    struct stat st {};
    // Only regular files are accepted. A directory fails with EISDIR, anything else (or a failed
    // fstat, which leaves st zeroed) with EINVAL. The descriptor is closed and reset so the
    // destructor does not close it again.
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
        const int err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL; // a FIFO or device would hang or never end
        ::close(fd_);
        fd_ = -1;
        return err;
    }
    return std::nullopt;
}

void InputStream::doClose() {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

// Returns the bytes read, 0 at the end and on every later call, or -1 when the stream is not Open
// or the read failed. A zero-length request returns 0 without reporting the end.
ssize_t InputStream::read(uint8_t* buffer, size_t maxLength) {
    std::unique_lock lock(mutex_);
    if (status_ == StreamStatus::AtEnd)
        return 0;
    if (status_ != StreamStatus::Open)
        return -1;
    if (maxLength == 0)
        return 0;
    ssize_t n = 0;
    int err = 0;
    switch (source_) {
    case Source::Memory: {
        // Example: 10 bytes, offset_ 6 and maxLength 8 give count 4; at offset_ 10 the count is 0,
        // which the end branch below reports.
        size_t count = std::min(maxLength, data_.size() - offset_);
        std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(offset_), count, buffer);
        offset_ += count;
        n = static_cast<ssize_t>(count);
        break;
    }
    case Source::File:
        if (auto e = sim::Faults::check("file.read", path_)) {
            n = -1;
            err = *e;
            break;
        }
        // Interrupted reads are retried; a short read is returned as it is.
        do {
            n = ::read(fd_, buffer, maxLength);
        } while (n < 0 && errno == EINTR);
        err = n < 0 ? errno : 0;
        break;
    case Source::Callback:
        // Reading marks the stream busy while the lock is dropped, so a read from another thread
        // meanwhile returns -1 instead of entering the callback twice.
        status_ = StreamStatus::Reading;
        lock.unlock(); // the callback may take its time or touch other streams
        n = callback_(buffer, maxLength);
        // errno is taken right after the callback, before relocking.
        err = n < 0 ? errno : 0;
        lock.lock();
        if (status_ != StreamStatus::Reading) // closed meanwhile
            return n < 0 ? -1 : n;
        status_ = StreamStatus::Open;
        break;
    }
    if (n < 0) {
        // A failure that left no errno is reported as EIO.
        fail(lock, streamErrorFor(err == 0 ? EIO : err, path_));
        return -1;
    }
    if (n == 0) {
        ended_ = true;
        status_ = StreamStatus::AtEnd;
        notify(lock, StreamEventEndEncountered);
        return 0;
    }
    if (source_ == Source::Memory && offset_ == data_.size())
        ended_ = true; // the next read reports the end
    return n;
}

// For file and callback sources this stays true until a read has returned 0; it does not promise
// that bytes are ready.
bool InputStream::hasBytesAvailable() const {
    std::lock_guard lock(mutex_);
    if (status_ != StreamStatus::Open)
        return false;
    if (source_ == Source::Memory)
        return offset_ < data_.size();
    return !ended_;
}

// ---- OutputStream

OutputStream::OutputStream(Private, bool memory) : memory_(memory) {}

OutputStream::~OutputStream() {
    if (fd_ >= 0)
        ::close(fd_);
}

std::shared_ptr<OutputStream> OutputStream::toMemory() {
    return std::make_shared<OutputStream>(Private{}, true);
}

std::shared_ptr<OutputStream> OutputStream::toFile(std::string path, bool append) {
    auto s = std::make_shared<OutputStream>(Private{}, false);
    s->path_ = std::move(path);
    s->append_ = append;
    return s;
}

std::optional<int> OutputStream::doOpen() {
    if (memory_)
        return std::nullopt;
    if (auto e = sim::Faults::check("file.open", path_))
        return *e;
    // A new file is created exclusively, so nothing planted between check and open is written through.
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    // The file already exists. It is reopened without following a final symbolic link, and
    // truncated or appended to as append_ says.
    if (fd_ < 0 && errno == EEXIST)
        fd_ = ::open(path_.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC | (append_ ? O_APPEND : O_TRUNC));
    if (fd_ < 0)
        return errno;
    return std::nullopt;
}

void OutputStream::doClose() {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

// sim::Faults sees the bytes written so far and may allow fewer than `length` bytes or return an
// error. A memory stream is checked under the subject "memory". Writing to a stream that is not
// Open returns -1 without setting an error.
ssize_t OutputStream::write(const uint8_t* buffer, size_t length) {
    std::unique_lock lock(mutex_);
    if (status_ != StreamStatus::Open)
        return -1;
    if (length == 0)
        return 0;
    auto allowance = sim::Faults::checkWrite(memory_ ? std::string_view("memory") : std::string_view(path_),
                                             written_, length);
    if (allowance.error) {
        fail(lock, streamErrorFor(*allowance.error, path_));
        return -1;
    }
    size_t count = allowance.allowed;
    if (memory_) {
        data_.insert(data_.end(), buffer, buffer + count);
        written_ += count;
        return static_cast<ssize_t>(count);
    }
    ssize_t n;
    do {
        // A short write is returned as it is; written_ counts only the bytes the kernel took.
        n = ::write(fd_, buffer, count);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        fail(lock, streamErrorFor(errno, path_));
        return -1;
    }
    written_ += static_cast<size_t>(n);
    return n;
}

bool OutputStream::hasSpaceAvailable() const {
    std::lock_guard lock(mutex_);
    return status_ == StreamStatus::Open;
}

Data OutputStream::dataWrittenToMemory() const {
    std::lock_guard lock(mutex_);
    return data_;
}

size_t OutputStream::bytesWritten() const {
    std::lock_guard lock(mutex_);
    return written_;
}

} // namespace plat
