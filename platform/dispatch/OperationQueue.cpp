#include "platform/dispatch/OperationQueue.hpp"

#include "platform/dispatch/DispatchInternal.hpp"
#include "platform/dispatch/Thread.hpp"

#include <algorithm>
#include <climits>
#include <stdexcept>

namespace plat {
namespace {

std::weak_ptr<OperationQueue>& currentSlot() {
    thread_local std::weak_ptr<OperationQueue> slot;
    return slot;
}

class CurrentQueueScope {
public:
    explicit CurrentQueueScope(std::weak_ptr<OperationQueue> q) : saved_(std::move(currentSlot())) {
        currentSlot() = std::move(q);
    }
    ~CurrentQueueScope() { currentSlot() = std::move(saved_); }
    CurrentQueueScope(const CurrentQueueScope&) = delete;
    CurrentQueueScope& operator=(const CurrentQueueScope&) = delete;

private:
    std::weak_ptr<OperationQueue> saved_;
};

// A worker that finishes an operation of a serial queue runs the queue's next one itself, as a serial
// dispatch queue drains on one thread, instead of handing it to another worker to wake. Bounded, so that a
// busy queue still gives its worker back now and then.
struct Continuation {
    const OperationQueue* queue = nullptr; // the serial queue whose operation this thread runs
    OperationPtr next;                     // launched by it meanwhile, to run here next
};

Continuation& continuation() {
    thread_local Continuation c;
    return c;
}

constexpr int kMaxContinued = 64;

} // namespace

OperationQueue::OperationQueue(std::string name, DispatchQueuePtr runOn, long width)
    : runOn_(std::move(runOn)), name_(std::move(name)), width_(width),
      isMainQueue_(runOn_ && runOn_->isMain()) {}

OperationQueue::~OperationQueue() = default;

std::shared_ptr<OperationQueue> OperationQueue::create(std::string name) {
    return std::make_shared<OperationQueue>(std::move(name), nullptr, kDefaultMaxConcurrentOperationCount);
}

std::shared_ptr<OperationQueue> OperationQueue::main() {
    static detail::Immortal<std::shared_ptr<OperationQueue>> q(
        std::make_shared<OperationQueue>("main", DispatchQueue::main(), 1));
    return q.get();
}

std::shared_ptr<OperationQueue> OperationQueue::current() {
    if (auto q = currentSlot().lock()) {
        return q;
    }
    return Thread::isMainThread() ? main() : nullptr;
}

void OperationQueue::addOperation(const OperationPtr& op) {
    if (!op) {
        return;
    }
    if (op->finishSeen_.load() || op->isExecuting()) {
        throw std::invalid_argument("OperationQueue::addOperation: the operation is finished or executing");
    }
    if (op->enqueued_.exchange(true)) {
        throw std::invalid_argument("OperationQueue::addOperation: the operation is already in a queue");
    }
    {
        std::lock_guard lock(op->mutex_);
        op->queue_ = weak_from_this();
    }
    {
        std::lock_guard lock(mutex_);
        ops_.push_back(op);
    }
    pump();
}

void OperationQueue::addOperationWithBlock(std::function<void()> fn) {
    addOperation(BlockOperation::create(std::move(fn)));
}

bool OperationQueue::runIfIdle(std::function<void()>& fn) {
    if (runOn_) {
        return false; // bound to a dispatch queue (the main queue among them): its work runs there
    }
    {
        std::lock_guard lock(mutex_);
        if (suspended_ || !ops_.empty() || runningHere_) {
            return false;
        }
        // Counted as a running operation: one added meanwhile waits its turn on a serial queue.
        runningHere_ = true;
        ++running_;
    }
    // The work runs as the queue's, without an Operation of its own: the object, its observation and its
    // finishing cost more than the work that an idle queue hands over here takes.
    struct Finish {
        OperationQueue& queue;
        ~Finish() {
            bool waiting = false;
            {
                std::lock_guard lock(queue.mutex_);
                queue.runningHere_ = false;
                --queue.running_;
                waiting = !queue.ops_.empty();
            }
            if (waiting) {
                queue.pump();
            } else {
                detail::executor().notify(queue.drained_);
            }
        }
    } finish{*this};
    CurrentQueueScope scope(weak_from_this());
    const std::function<void()> work = std::move(fn);
    work();
    return true;
}

void OperationQueue::addOperations(const std::vector<OperationPtr>& ops, bool waitUntilFinished) {
    for (const auto& op : ops) {
        addOperation(op);
    }
    if (waitUntilFinished) {
        for (const auto& op : ops) {
            if (op) {
                op->waitUntilFinished();
            }
        }
    }
}

void OperationQueue::cancelAllOperations() {
    for (const auto& op : operations()) {
        op->cancel();
    }
}

std::size_t OperationQueue::operationCount() const {
    std::lock_guard lock(mutex_);
    return ops_.size() + (runningHere_ ? 1 : 0);
}

std::vector<OperationPtr> OperationQueue::operations() const {
    std::lock_guard lock(mutex_);
    return {ops_.begin(), ops_.end()};
}

void OperationQueue::waitUntilAllOperationsAreFinished() {
    detail::executor().wait(
        mutex_, drained_, [this] { return ops_.empty() && !runningHere_; }, kWaitForever);
}

long OperationQueue::maxConcurrentOperationCount() const {
    std::lock_guard lock(mutex_);
    return width_;
}

void OperationQueue::setMaxConcurrentOperationCount(long count) {
    if (isMainQueue_) {
        return; // the main queue stays serial
    }
    {
        std::lock_guard lock(mutex_);
        width_ = count;
    }
    pump();
}

bool OperationQueue::isSuspended() const {
    std::lock_guard lock(mutex_);
    return suspended_;
}

void OperationQueue::setSuspended(bool suspended) {
    {
        std::lock_guard lock(mutex_);
        suspended_ = suspended;
    }
    if (!suspended) {
        pump();
    }
}

std::string OperationQueue::name() const {
    std::lock_guard lock(mutex_);
    return name_;
}

void OperationQueue::setName(std::string name) {
    std::lock_guard lock(mutex_);
    name_ = std::move(name);
}

QoS OperationQueue::qualityOfService() const {
    std::lock_guard lock(mutex_);
    return qos_;
}

void OperationQueue::setQualityOfService(QoS qos) {
    std::lock_guard lock(mutex_);
    qos_ = qos;
}

void OperationQueue::operationFinished(Operation* op) {
    bool drained = false;
    {
        std::lock_guard lock(mutex_);
        auto it =
            std::find_if(ops_.begin(), ops_.end(), [op](const OperationPtr& p) { return p.get() == op; });
        if (it == ops_.end()) {
            return;
        }
        if (op->launched_.load()) {
            --running_;
        }
        ops_.erase(it);
        drained = ops_.empty() && !runningHere_;
    }
    if (drained) {
        detail::executor().notify(drained_);
    }
    pump();
}

void OperationQueue::pump() {
    for (const auto& op : claimReady()) {
        launch(op);
    }
}

// Readiness may call into subclasses, so it is evaluated outside the queue's lock and the claim re-checked
// under it.
//
// Candidates are taken a few at a time, as many as the queue has room for: a serial queue with hundreds of
// operations waiting runs a pump for every one that finishes, and copying the whole line each time made a
// burst of n operations cost n squared. Candidates found not ready are skipped in the next batch.
OperationQueue::OpLine OperationQueue::claimReady() {
    auto room = [&]() -> long {
        const long width = width_ <= 0 ? LONG_MAX : width_;
        if (suspended_ || running_ >= width) {
            return 0;
        }
        return width - running_;
    };
    // Candidates are gathered after the claims so far and claimed in place: one vector in all, on the stack
    // unless a burst is claimed at once.
    OpLine claimed;
    detail::InlineVector<const Operation*, 4> notReady;
    for (;;) {
        const std::size_t first = claimed.size();
        {
            std::lock_guard lock(mutex_);
            const long slots = room();
            if (slots == 0) {
                break;
            }
            const auto want = static_cast<std::size_t>(std::min<long>(slots, static_cast<long>(ops_.size())));
            for (const auto& op : ops_) {
                if (claimed.size() - first >= want) {
                    break;
                }
                if (!op->launched_.load() &&
                    std::find(notReady.begin(), notReady.end(), op.get()) == notReady.end()) {
                    claimed.push_back(op);
                }
            }
        }
        if (claimed.size() == first) {
            break;
        }
        bool lookAgain = false; // a candidate was not ready or another pump took it
        for (std::size_t i = first; i < claimed.size(); ++i) {
            if (!claimed[i]->isReady()) {
                notReady.push_back(claimed[i].get());
                claimed[i].reset();
                lookAgain = true;
            }
        }
        std::size_t kept = first;
        {
            std::lock_guard lock(mutex_);
            for (std::size_t i = first; i < claimed.size(); ++i) {
                auto& op = claimed[i];
                if (!op || room() == 0) {
                    continue;
                }
                if (op->launched_.exchange(true)) {
                    lookAgain = true;
                    continue;
                }
                ++running_;
                if (kept != i) {
                    claimed[kept] = std::move(op);
                }
                ++kept;
            }
            if (room() == 0) {
                lookAgain = false; // full: nothing more to look for
            }
        }
        claimed.truncate(kept);
        if (!lookAgain) {
            break; // every candidate was claimed, or the queue is full
        }
    }
    return claimed;
}

void OperationQueue::launch(const OperationPtr& op) {
    QoS qos;
    long width;
    {
        std::lock_guard lock(mutex_);
        qos = qos_;
        width = width_;
    }
    auto& slot = continuation();
    if (slot.queue == this && !slot.next && width == 1) {
        slot.next = op;
        return;
    }
    DispatchQueuePtr target = runOn_ ? runOn_ : DispatchQueue::global(qos);
    target->async([self = shared_from_this(), op] { self->runLaunched(op); });
}

void OperationQueue::runLaunched(OperationPtr op) {
    auto& slot = continuation();
    // Work run while waiting inside an operation (under virtual time) may be another queue's: restored after.
    const OperationQueue* outerQueue = slot.queue;
    OperationPtr outerNext = std::move(slot.next);
    slot.next = nullptr;
    CurrentQueueScope scope(weak_from_this());
    for (int run = 0; op; ++run) {
        slot.queue = !runOn_ && run < kMaxContinued ? this : nullptr;
        op->start();
        op = std::move(slot.next);
        slot.next = nullptr;
    }
    slot.queue = outerQueue;
    slot.next = std::move(outerNext);
}

} // namespace plat
