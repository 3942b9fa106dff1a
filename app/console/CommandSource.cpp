#include "app/console/CommandSource.hpp"

#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/dispatch/Thread.hpp"
#include "platform/foundation/FileError.hpp"

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <system_error>
#include <unistd.h>

namespace console {

ScriptSource::ScriptSource(std::vector<std::string> lines) : lines_(std::move(lines)) {}

plat::Result<ScriptLines> ScriptSource::readLines(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return plat::fileError(plat::FileOperation::Read, errno, path);
    }
    // One byte past the limit tells a script that is too large (or a device without end) from one that fits.
    std::string text(kLargestScript + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    if (in.bad()) {
        return plat::fileError(plat::FileOperation::Read, errno, path);
    }
    text.resize(static_cast<size_t>(in.gcount()));
    ScriptLines script;
    if (text.size() > kLargestScript) {
        script.problem = "the script " + path + " is larger than " + std::to_string(kLargestScript) +
                         " bytes, the most a script may hold";
        return script;
    }
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        if (end - start > kLongestLine) {
            script.problem = path + ":" + std::to_string(script.lines.size() + 1) + ": the line is longer than " +
                             std::to_string(kLongestLine) + " bytes, the most a line may hold";
            return script;
        }
        script.lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return script;
}

void ScriptSource::next(Deliver deliver) {
    std::optional<SourceLine> line;
    if (position_ < lines_.size()) {
        line = SourceLine{position_ + 1, lines_[position_], std::nullopt};
        ++position_;
    }
    plat::DispatchQueue::main()->async(
        [deliver = std::move(deliver), line = std::move(line)]() mutable { deliver(std::move(line)); });
}

// Lines that arrived and the request waiting for one. The reader thread adds lines and waits while
// kLinesReadAhead are unplayed; the main queue hands them out.
struct StreamSource::Shared {
    std::mutex mutex;
    std::condition_variable taken;
    std::deque<std::optional<SourceLine>> arrived;
    Deliver waiting; // main queue only

    // Reader thread: queues the line, after waiting for room.
    void add(std::optional<SourceLine> line) {
        std::unique_lock lock(mutex);
        taken.wait(lock, [this] { return arrived.size() < kLinesReadAhead; });
        arrived.push_back(std::move(line));
    }

    // Main queue: hands the oldest line to the waiting request, if both are there.
    void handOut() {
        std::optional<SourceLine> line;
        {
            std::lock_guard lock(mutex);
            if (!waiting || arrived.empty()) {
                return;
            }
            line = std::move(arrived.front());
            arrived.pop_front();
        }
        taken.notify_one();
        auto deliver = std::move(waiting);
        waiting = nullptr;
        deliver(std::move(line));
    }
};

namespace {

// The reader thread's work: every line of fd, then the end.
void readLines(int fd, const std::shared_ptr<StreamSource::Shared>& shared) {
    std::string pending;
    size_t number = 0;
    char buffer[4096];
    auto post = [&shared](std::optional<SourceLine> line) {
        shared->add(std::move(line));
        plat::DispatchQueue::main()->async([shared] { shared->handOut(); });
    };
    bool tooLong = false;
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        pending.append(buffer, static_cast<size_t>(n));
        size_t start = 0;
        for (size_t newline; (newline = pending.find('\n', start)) != std::string::npos;
             start = newline + 1) {
            if (newline - start > kLongestLine) {
                tooLong = true;
                break;
            }
            post(SourceLine{++number, pending.substr(start, newline - start), std::nullopt});
        }
        pending.erase(0, start);
        if (tooLong || pending.size() > kLongestLine) {
            tooLong = true;
            break;
        }
    }
    if (tooLong) {
        post(SourceLine{++number, std::string(),
                        "the line is longer than " + std::to_string(kLongestLine) +
                            " bytes, the most a line may hold; standard input is not read further"});
    } else if (!pending.empty()) {
        post(SourceLine{++number, pending, std::nullopt});
    }
    post(std::nullopt);
}

} // namespace

StreamSource::StreamSource(int fd) : shared_(std::make_shared<Shared>()) {
    try {
        plat::spawnThread("portal-app.console", [fd, shared = shared_] { readLines(fd, shared); }).detach();
    } catch (const std::system_error& error) {
        // Without its reader no typed line would ever arrive, and the session would wait for ever: it ends
        // at once instead, saying why, as a line that cannot be read ends it.
        shared_->arrived.push_back(
            SourceLine{0, std::string(),
                       "cannot read the commands from standard input: no thread can be "
                       "started to read them (" +
                           error.code().message() + "); the session ends"});
        shared_->arrived.push_back(std::nullopt);
    }
}

StreamSource::~StreamSource() = default;

void StreamSource::next(Deliver deliver) {
    plat::DispatchQueue::main()->async([shared = shared_, deliver = std::move(deliver)]() mutable {
        shared->waiting = std::move(deliver);
        shared->handOut();
    });
}

} // namespace console
