#pragma once
// Where the console's lines come from: a script read up front, or a file descriptor (standard input) read
// line by line on a thread of its own so the main loop never blocks on the terminal. Lines are handed out
// on the main queue, one per request.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Error.hpp"

namespace console {

// What a script or a typed line may hold: far more than any session needs (a push payload is at most a few
// KiB), and little enough that reading it costs no memory worth mentioning.
inline constexpr size_t kLongestLine = 64 * 1024;
inline constexpr size_t kLargestScript = 1024 * 1024;
// Lines read ahead of the one being played; the reader waits beyond that, so endless input costs no memory.
inline constexpr size_t kLinesReadAhead = 64;

struct SourceLine {
    size_t number = 0; // 1-based; 0 for what ends the input before any line (no reader)
    std::string text;
    // Set for a line that could not be handed out (too long): why. The input ends after it.
    std::optional<std::string> problem;
};

// The lines of a script, or what is wrong with it.
struct ScriptLines {
    std::vector<std::string> lines;
    std::optional<std::string> problem; // too large, or a line too long
};

class CommandSource {
public:
    // Called on the main queue with the next line, or none at the end of the input.
    using Deliver = std::function<void(std::optional<SourceLine>)>;
    virtual ~CommandSource() = default;
    // One request at a time; `deliver` runs later on the main queue, never inline.
    virtual void next(Deliver deliver) = 0;
};

// A script that is already in memory.
class ScriptSource : public CommandSource {
public:
    explicit ScriptSource(std::vector<std::string> lines);
    // The lines of a script file; an error when it cannot be read. At most kLargestScript bytes are read.
    static plat::Result<ScriptLines> readLines(const std::string& path);
    void next(Deliver deliver) override;

private:
    std::vector<std::string> lines_;
    size_t position_ = 0;
};

// Lines typed or piped into a file descriptor. The reader thread only reads and posts, and stays at most
// kLinesReadAhead lines ahead of the player; it is left blocked in read() (or waiting for the player) when
// the app ends first, which is harmless at process exit. A line longer than kLongestLine ends the input, and
// so does a reader thread that cannot be started, each with its problem.
class StreamSource : public CommandSource {
public:
    explicit StreamSource(int fd);
    ~StreamSource() override;
    void next(Deliver deliver) override;

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
};

} // namespace console
