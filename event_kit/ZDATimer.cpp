/*
 * Runs a block repeatedly: a source on the global dispatch queue fires every timeInterval, and
 * each fire adds the block to the given operation queue. Use make() rather than the constructor
 * alone, because scheduling uses weak_from_this(), which is empty until a shared_ptr owns the
 * timer. Destroying the timer cancels its source.
 */
#include "event_kit/ZDATimer.hpp"

#include "platform/dispatch/DispatchQueue.hpp"

ZDATimer::ZDATimer(double timeInterval, std::shared_ptr<plat::OperationQueue> queue, std::string timerIdentifier,
                   std::function<void()> block)
    : timerIdentifier_(std::move(timerIdentifier)), timeInterval_(timeInterval), timerBlock_(std::move(block)),
      queue_(std::move(queue)) {}

std::shared_ptr<ZDATimer> ZDATimer::make(double timeInterval, std::shared_ptr<plat::OperationQueue> queue,
                                         std::string timerIdentifier, std::function<void()> block) {
    auto timer = std::make_shared<ZDATimer>(timeInterval, std::move(queue), std::move(timerIdentifier),
                                            std::move(block));
    timer->scheduleTimer();
    return timer;
}

ZDATimer::~ZDATimer() {
    if (timerSource_) {
        timerSource_->cancel();
    }
}

void ZDATimer::scheduleTimer() {
    scheduleDispatchTimer();
}

void ZDATimer::scheduleDispatchTimer() {
    // Rescheduling cancels the previous source first, so at most one source fires for this timer.
    if (timerSource_) {
        timerSource_->cancel();
    }
    timerSource_ = plat::DispatchSource::timer(plat::DispatchQueue::global());
    // The first fire comes one interval after scheduling, and later fires come every interval
    // after that.
    timerSource_->setTimer(timeInterval_, timeInterval_, tolerance());
    // The source must not keep the timer alive: a fire after the timer is gone does nothing.
    std::weak_ptr<ZDATimer> weak = weak_from_this();
    timerSource_->setEventHandler([weak] {
        if (auto self = weak.lock()) {
            self->executeBlock();
        }
    });
    timerSource_->resume();
}

void ZDATimer::executeBlock() {
    // With no queue or no block, a fire does nothing.
    if (queue_ && timerBlock_) {
        queue_->addOperationWithBlock(timerBlock_);
    }
}
