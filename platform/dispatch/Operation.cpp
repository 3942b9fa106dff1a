/*
 * Runs an operation through its states, announcing each flag change to observers as a
 * willChange/didChange pair. A didChange of "isFinished" that finds the operation finished leads
 * to noteFinished(), which runs once: it posts the completion block to a global queue, tells the
 * owning queue, pumps the queues of live dependents and wakes waitUntilFinished(). A dependent
 * holds its dependencies strongly and each dependency holds it weakly, and readiness reads each
 * dependency's finishSeen_. BlockOperation takes its blocks out under its own lock and runs them
 * in the order they were added.
 */
#include "platform/dispatch/Operation.hpp"

#include "platform/dispatch/DispatchInternal.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/dispatch/OperationQueue.hpp"

#include <algorithm>
#include <stdexcept>

namespace plat {

Operation::Operation() = default;
Operation::~Operation() = default;

void Operation::start() {
    if (isFinished()) {
        return;
    }
    if (isExecuting()) {
        throw std::logic_error("Operation::start: the operation is already executing");
    }
    // A cancelled operation skips the readiness check, so it can start (and go straight to
    // finished) while its dependencies are still pending.
    if (!isCancelled() && !isReady()) {
        throw std::logic_error("Operation::start: the operation is not yet ready to execute");
    }
    if (isCancelled()) {
        // A cancelled start announces only isFinished: observers never see isExecuting change for
        // it.
        willChangeValueForKey("isFinished");
        finished_.store(true);
        didChangeValueForKey("isFinished");
        return;
    }
    willChangeValueForKey("isExecuting");
    executing_.store(true);
    didChangeValueForKey("isExecuting");
    main();
    // Executing is cleared before finished is set, so no observer sees both flags true at once.
    willChangeValueForKey("isExecuting");
    executing_.store(false);
    didChangeValueForKey("isExecuting");
    willChangeValueForKey("isFinished");
    finished_.store(true);
    didChangeValueForKey("isFinished");
}

void Operation::cancel() {
    if (cancelled_.load() || isFinished()) {
        return;
    }
    willChangeValueForKey("isCancelled");
    cancelled_.store(true);
    didChangeValueForKey("isCancelled");
    // A cancelled operation no longer waits for its dependencies, so its queue may start it now.
    std::shared_ptr<OperationQueue> queue;
    {
        std::lock_guard lock(mutex_);
        // The queue is copied out under mutex_ and pumped after the lock is released, because
        // mutex_ is never held while calling out.
        queue = queue_.lock();
    }
    if (queue) {
        queue->pump();
    }
}

bool Operation::dependenciesFinished() const {
    // Fast path with no dependencies: no lock is taken.
    if (dependencyCount_.load(std::memory_order_acquire) == 0) {
        return true;
    }
    std::lock_guard lock(mutex_);
    // finishSeen_ turns true only in noteFinished(), so a dependency counts as finished after its
    // didChange of "isFinished", not merely when finished_ is stored.
    return std::all_of(dependencies_.begin(), dependencies_.end(),
                       [](const OperationPtr& d) { return d->finishSeen_.load(); });
}

bool Operation::isReady() const {
    return isCancelled() || dependenciesFinished();
}

void Operation::addDependency(const OperationPtr& op) {
    // A null operation, the operation itself, or one already listed is ignored.
    if (!op || op.get() == this) {
        return;
    }
    {
        std::lock_guard lock(mutex_);
        if (std::find(dependencies_.begin(), dependencies_.end(), op) != dependencies_.end()) {
            return;
        }
        dependencies_.push_back(op);
        dependencyCount_.store(dependencies_.size(), std::memory_order_release);
    }
    // The two mutexes are taken one after the other and never held together, so two operations
    // adding each other cannot deadlock here.
    std::lock_guard lock(op->mutex_);
    op->dependents_.push_back(weak_from_this());
}

void Operation::removeDependency(const OperationPtr& op) {
    std::shared_ptr<OperationQueue> queue;
    {
        std::lock_guard lock(mutex_);
        // Removing an operation that is not listed changes nothing, but the queue is still pumped.
        dependencies_.erase(std::remove(dependencies_.begin(), dependencies_.end(), op), dependencies_.end());
        dependencyCount_.store(dependencies_.size(), std::memory_order_release);
        queue = queue_.lock();
    }
    if (queue) {
        queue->pump();
    }
}

std::vector<OperationPtr> Operation::dependencies() const {
    std::lock_guard lock(mutex_);
    return dependencies_;
}

void Operation::setCompletionBlock(std::function<void()> fn) {
    std::lock_guard lock(mutex_);
    completion_ = std::move(fn);
}

std::function<void()> Operation::completionBlock() const {
    std::lock_guard lock(mutex_);
    return completion_;
}

std::string Operation::name() const {
    std::lock_guard lock(mutex_);
    return name_;
}

void Operation::setName(std::string name) {
    std::lock_guard lock(mutex_);
    name_ = std::move(name);
}

std::uint64_t Operation::observe(const std::string& key, Observer fn) {
    std::lock_guard lock(mutex_);
    std::uint64_t token = nextToken_++;
    // Each observer is held by shared_ptr so notify() can copy the matches and call them outside
    // the lock, even while one is being removed.
    observers_.push_back(ObserverEntry{token, key, std::make_shared<Observer>(std::move(fn))});
    observerCount_.store(observers_.size(), std::memory_order_release);
    return token;
}

void Operation::removeObserver(std::uint64_t token) {
    std::lock_guard lock(mutex_);
    observers_.erase(std::remove_if(observers_.begin(), observers_.end(),
                                    [token](const ObserverEntry& e) { return e.token == token; }),
                     observers_.end());
    observerCount_.store(observers_.size(), std::memory_order_release);
}

void Operation::notify(std::string_view key, bool prior) {
    if (observerCount_.load(std::memory_order_acquire) == 0) {
        return;
    }
    std::vector<std::shared_ptr<Observer>> matching;
    {
        std::lock_guard lock(mutex_);
        for (const auto& e : observers_) {
            if (e.key == key) {
                matching.push_back(e.fn);
            }
        }
    }
    if (matching.empty()) {
        return;
    }
    KeyChange change{std::string(key), prior};
    for (const auto& fn : matching) {
        (*fn)(*this, change);
    }
}

void Operation::willChangeValueForKey(std::string_view key) {
    notify(key, true);
}

void Operation::didChangeValueForKey(std::string_view key) {
    notify(key, false);
    // A didChange of "isFinished" while isFinished() is still false does not finish the operation.
    if (key == "isFinished" && isFinished()) {
        noteFinished();
    }
}

void Operation::noteFinished() {
    // The exchange makes the rest run once, even when "isFinished" is announced more than once.
    if (finishSeen_.exchange(true)) {
        return;
    }
    std::function<void()> completion;
    std::vector<std::weak_ptr<Operation>> dependents;
    std::shared_ptr<OperationQueue> queue;
    {
        std::lock_guard lock(mutex_);
        completion = completion_;
        dependents = dependents_;
        queue = queue_.lock();
    }
    if (completion) {
        DispatchQueue::global()->async(std::move(completion));
    }
    if (queue) {
        queue->operationFinished(this);
    }
    for (const auto& weak : dependents) {
        if (auto dependent = weak.lock()) {
            std::shared_ptr<OperationQueue> theirs;
            {
                std::lock_guard lock(dependent->mutex_);
                theirs = dependent->queue_.lock();
            }
            if (theirs) {
                theirs->pump();
            }
        }
    }
    { std::lock_guard lock(waitMutex_); }
    detail::executor().notify(waitCv_);
}

void Operation::waitUntilFinished() {
    detail::executor().wait(
        waitMutex_, waitCv_, [this] { return finishSeen_.load(); }, kWaitForever);
}

// BlockOperation

std::shared_ptr<BlockOperation> BlockOperation::create(std::function<void()> fn) {
    auto op = std::make_shared<BlockOperation>();
    op->addExecutionBlock(std::move(fn));
    return op;
}

void BlockOperation::addExecutionBlock(std::function<void()> fn) {
    // An empty function is ignored, so first_ being empty means no block has been added yet.
    if (!fn) {
        return;
    }
    std::lock_guard lock(blocksMutex_);
    if (!first_) {
        first_ = std::move(fn);
    } else {
        more_.push_back(std::move(fn));
    }
}

void BlockOperation::main() {
    // An operation runs once: its blocks are taken, not copied (a copy of a block copies all it holds).
    std::function<void()> first;
    std::vector<std::function<void()>> more;
    {
        std::lock_guard lock(blocksMutex_);
        // Swapping leaves first_ and more_ empty: a second main() runs nothing, and blocks added
        // while this one runs are not run by it.
        first.swap(first_);
        more.swap(more_);
    }
    if (first) {
        first();
    }
    for (const auto& b : more) {
        b();
    }
}

} // namespace plat
