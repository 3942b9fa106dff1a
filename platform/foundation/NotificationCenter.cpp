/*
 * Keeps observers in one mutex-guarded list in registration order, each with an id from a shared
 * counter, whether it is removed by token or by owner. A post copies the matching observers under
 * the lock, then calls them with the lock released, so a block can add, remove or post again
 * without blocking on the mutex. Removal erases an observer and sets its removed flag under that
 * same lock. A post checks the flag before each call, and again inside a queued operation, so a
 * removed observer is skipped even by a post already under way.
 */
#include "platform/foundation/NotificationCenter.hpp"

#include "platform/dispatch/OperationQueue.hpp"
#include "platform/dispatch/Thread.hpp"
#include "platform/foundation/NeverDestroyed.hpp"

#include <atomic>
#include <mutex>
#include <vector>

namespace plat {
namespace {

// Held through shared_ptr by the list and by any post snapshot, so a post can still hold an
// observer after its removal; the removed flag then stops the call.
struct Observer {
    std::uint64_t id;
    const void* owner; // nullptr for token observers
    std::optional<std::string> name;
    ObjectId sender;
    std::shared_ptr<OperationQueue> queue;
    NotificationCenter::Block block;
    std::atomic<bool> removed{false};

    // No name matches every posted name and a null sender every sender: name "A" with sender
    // nullptr hears post("A", x) for any x, but never post("B").
    bool matches(std::string_view postedName, ObjectId postedBy) const {
        return (!name || *name == postedName) && (sender == nullptr || sender == postedBy);
    }
};

// True when post already runs on the observer's own queue, which then calls the block directly
// instead of queuing and waiting.
bool runsInline(const std::shared_ptr<OperationQueue>& queue) {
    if (OperationQueue::current() == queue)
        return true;
    // The main operation queue drains on the main thread: waiting there for it would never end.
    return queue == OperationQueue::main() && Thread::isMainThread();
}

} // namespace

struct NotificationCenter::Impl {
    mutable std::mutex mutex;
    std::vector<std::shared_ptr<Observer>> observers; // registration order
    // Starts at 1 so no observer gets id 0, the id of a default Token, which removeObserver(Token)
    // ignores.
    std::uint64_t nextId = 1;

    void add(std::shared_ptr<Observer> o) {
        std::lock_guard lock(mutex);
        observers.push_back(std::move(o));
    }

    template <class Pred> void removeIf(Pred pred) {
        std::lock_guard lock(mutex);
        std::erase_if(observers, [&](const std::shared_ptr<Observer>& o) {
            if (!pred(*o))
                return false;
            o->removed.store(true); // a post that already took its snapshot skips it from now on
            return true;
        });
    }
};

NotificationCenter& NotificationCenter::defaultCenter() {
    static NeverDestroyed<NotificationCenter> center;
    return *center;
}

NotificationCenter::NotificationCenter() : impl_(std::make_unique<Impl>()) {}
NotificationCenter::~NotificationCenter() = default;

NotificationCenter::Token NotificationCenter::addObserver(std::optional<std::string> name, ObjectId sender,
                                                          std::shared_ptr<OperationQueue> queue,
                                                          Block block) {
    // The id is taken under the lock, but the observer is filled in first and only added to the
    // list afterwards, so a post never sees a half-built observer.
    auto o = std::make_shared<Observer>();
    {
        std::lock_guard lock(impl_->mutex);
        o->id = impl_->nextId++;
    }
    o->owner = nullptr;
    o->name = std::move(name);
    o->sender = sender;
    o->queue = std::move(queue);
    o->block = std::move(block);
    // Built before o is moved into the list.
    Token token{o->id};
    impl_->add(std::move(o));
    return token;
}

void NotificationCenter::removeObserver(Token token) {
    if (!token)
        return;
    impl_->removeIf([&](const Observer& o) { return o.id == token.id; });
}

void NotificationCenter::addObserver(const void* owner, std::optional<std::string> name, ObjectId sender,
                                     Block block) {
    if (owner == nullptr)
        return; // nothing could ever remove it
    auto o = std::make_shared<Observer>();
    {
        std::lock_guard lock(impl_->mutex);
        o->id = impl_->nextId++;
    }
    o->owner = owner;
    o->name = std::move(name);
    o->sender = sender;
    // No queue is set, so these observers always run on the posting thread.
    o->block = std::move(block);
    impl_->add(std::move(o));
}

void NotificationCenter::removeObserver(const void* owner) {
    if (owner == nullptr)
        return;
    impl_->removeIf([&](const Observer& o) { return o.owner == owner; });
}

void NotificationCenter::removeObserver(const void* owner, std::optional<std::string> name, ObjectId sender) {
    if (owner == nullptr)
        return;
    impl_->removeIf([&](const Observer& o) {
        // No name or a null sender widens the match, but names compare as optionals: (owner, "A",
        // nullptr) removes the owner's "A" observers whatever their sender, yet not one registered
        // with no name.
        return o.owner == owner && (!name || o.name == name) && (sender == nullptr || o.sender == sender);
    });
}

void NotificationCenter::post(const Notification& notification) {
    std::vector<std::shared_ptr<Observer>> snapshot;
    {
        std::lock_guard lock(impl_->mutex);
        for (const auto& o : impl_->observers)
            if (o->matches(notification.name, notification.object))
                snapshot.push_back(o);
    }
    for (const auto& o : snapshot) {
        if (o->removed.load())
            continue;
        if (!o->queue || runsInline(o->queue)) {
            o->block(notification);
            continue;
        }
        // Waiting on the operation, not on a signal from inside it: a cancelled operation still finishes.
        auto op = BlockOperation::create([o, &notification] {
            if (!o->removed.load())
                o->block(notification);
        });
        o->queue->addOperation(op);
        // Waiting here means each observer finishes before the next one in registration order
        // starts.
        op->waitUntilFinished();
    }
}

void NotificationCenter::post(std::string name, ObjectId sender, Dictionary userInfo) {
    post(Notification{std::move(name), sender, std::move(userInfo)});
}

// Uses the same matching rule as post, against the list as it is under the lock.
bool NotificationCenter::hasObservers(std::string_view name, ObjectId sender) const {
    std::lock_guard lock(impl_->mutex);
    for (const auto& o : impl_->observers)
        if (o->matches(name, sender))
            return true;
    return false;
}

std::size_t NotificationCenter::observerCount() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->observers.size();
}

} // namespace plat
