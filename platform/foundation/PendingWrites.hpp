#pragma once
// Files the process has been asked to write and has not written yet: preferences waiting for their delayed
// write, and whatever a client has queued for its own files. The paths that end the process (a quit, an
// uncaught exception) write them first. A writer that waits for its queue waits only until the deadline it
// is given: the queue may be the one whose work raised the exception, or stuck, and the end must come.

#include <cstdint>
#include <functional>

namespace plat {

class PendingWrites {
public:
    using Token = std::uint64_t;
    // Called with a deadline on the uptime clock (Clock::uptime()); must return by then.
    using Writer = std::function<void(double deadline)>;

    static Token add(Writer writer);
    // A writer taken out while writeAll runs may still be called once, so writers hold what they write
    // through weak references.
    static void remove(Token token);
    // The preferences first, then every writer in the order added, all within timeoutSeconds.
    static void writeAll(double timeoutSeconds);
};

} // namespace plat
