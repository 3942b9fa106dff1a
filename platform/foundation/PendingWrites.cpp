/*
 * Keeps client writers in a process-wide map keyed by tokens from an increasing counter. writeAll
 * first flushes pending preferences. It then copies the writers under the lock and calls each one,
 * with the lock released, with a single deadline computed at the start.
 */
#include "platform/foundation/PendingWrites.hpp"

#include "platform/dispatch/Clock.hpp"
#include "platform/foundation/NeverDestroyed.hpp"
#include "platform/foundation/PreferenceStore.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace plat {

namespace {

struct WriterRegistry {
    std::mutex mutex;
    // Starts at 1 and only grows, so the map's token order is the order writers were added.
    PendingWrites::Token next = 1;
    // Shared, so writeAll can call a writer without holding the lock while remove() runs elsewhere.
    std::map<PendingWrites::Token, std::shared_ptr<PendingWrites::Writer>> writers;
};

WriterRegistry& writerRegistry() {
    static NeverDestroyed<WriterRegistry> instance;
    return *instance;
}

} // namespace

PendingWrites::Token PendingWrites::add(Writer writer) {
    auto& r = writerRegistry();
    std::lock_guard lock(r.mutex);
    const Token token = r.next++;
    r.writers.emplace(token, std::make_shared<Writer>(std::move(writer)));
    return token;
}

void PendingWrites::remove(Token token) {
    auto& r = writerRegistry();
    std::lock_guard lock(r.mutex);
    r.writers.erase(token);
}

void PendingWrites::writeAll(double timeoutSeconds) {
    // Fixed before the preferences flush, so that flush uses up the writers' time: timeout 2 at
    // uptime 100 gives every writer deadline 102.
    const double deadline = Clock::uptime() + timeoutSeconds;
    sim::Preferences::flushAll();
    std::vector<std::shared_ptr<Writer>> writers;
    {
        auto& r = writerRegistry();
        std::lock_guard lock(r.mutex);
        for (const auto& [token, writer] : r.writers) {
            writers.push_back(writer);
        }
    }
    for (const auto& writer : writers) {
        // An empty std::function is skipped rather than called.
        if (*writer) {
            (*writer)(deadline);
        }
    }
}

} // namespace plat
