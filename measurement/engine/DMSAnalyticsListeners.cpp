// The log-event interceptor and the listeners that hear logged events.

#include "measurement/engine/DMSAnalytics.hpp"

#include "measurement/engine/DMSAnalyticsFacadeState.hpp"

namespace rt = plat::rt;

// On the serial queue the interceptor is stored at once; from any other thread the store is
// queued, so it takes effect in order with queued events. An empty interceptor clears it.
void DMSAnalytics::setLogEventInterceptor(Interceptor interceptor) {
    auto store = [interceptor = std::move(interceptor)]() mutable {
        analyticsState().interceptor = std::move(interceptor);
    };
    if (isCurrentQueueSerialQueue()) {
        store();
    } else {
        queueOperationWithBlock(std::move(store));
    }
}

// An empty listener logs 25012 and returns a null token. On an unsupported OS a token is still
// returned, but nothing is stored under it.
DMSAnalytics::ListenerToken DMSAnalytics::addLogEventListener(Listener listener) {
    if (!listener) {
        analyticsMonitor().logWithLevel(2, 25012, "Attempted addition of nil log event listener.");
        return nullptr;
    }
    // A fresh object per call gives each registration a distinct address to use as its key.
    ListenerToken token = std::make_shared<rt::Object>(rt::rootClass());
    if (!analyticsOSSupported()) {
        return token;
    }
    // Creates the table on first use. Each token's pointer maps to one entry.
    auto store = [token, listener = std::move(listener)]() mutable {
        auto& table = analyticsState().listeners;
        if (!table) {
            table.emplace();
        }
        (*table)[token.get()] = AnalyticsListenerEntry{token, std::move(listener)};
    };
    if (isCurrentQueueSerialQueue()) {
        store();
    } else {
        queueOperationWithBlock(std::move(store));
    }
    return token;
}

// Unlike add, removal is always queued, even when called on the serial queue.
void DMSAnalytics::removeLogEventListener(const ListenerToken& token) {
    if (!token) {
        analyticsMonitor().logWithLevel(2, 25013, "Attempted removal of nil log event.");
        return;
    }
    queueOperationWithBlock([token] {
        auto& table = analyticsState().listeners;
        if (!table) {
            analyticsMonitor().logWithLevel(2, 25014, "Attempted removal of nil log event listener.");
            return;
        }
        // `erase` returns 0 when no entry had this token, for example for a token that was already
        // removed.
        if (table->erase(token.get()) == 0) {
            analyticsMonitor().logWithLevel(2, 25015, "Attempted removal of log event listener with invalid token.");
        }
    });
}

void DMSAnalytics::notifyEventListeners(const DMSEvent& event) {
    // The event is copied into the block, so the caller's copy may go away before the block runs.
    queueOperationWithBlock([event] { notifyEventListenersOnSerialQueue(event); });
}

void DMSAnalytics::notifyEventListenersOnSerialQueue(const DMSEvent& event) {
    // No table means no listener was ever added, so nothing is called.
    auto& table = analyticsState().listeners;
    if (!table) {
        return;
    }
    // A listener may add or remove listeners; it changes the next event's set, not this one's.
    std::vector<Listener> listeners;
    for (const auto& [key, entry] : *table) {
        (void)key;
        listeners.push_back(entry.listener);
    }
    for (const Listener& listener : listeners) {
        listener(event);
    }
}
