// The application's lifecycle notifications, recorded as events; the terminate notification waits a moment
// for its event's write. And whether the kit still has work in flight, for the app's console.

#include "event_kit/ZDADidivarController.hpp"

#include "platform/dispatch/DispatchSemaphore.hpp"
#include "platform/uikit/UIKitTypes.hpp"

namespace {

// Seconds the terminate notification waits for its event to be written.
constexpr double kTerminateWriteWait = 2.0;

} // namespace

void ZDADidivarController::registerForApplicationLifecycleEvents() {
    std::weak_ptr<ZDADidivarController> weak = weak_from_this();
    for (const char* name :
         {plat::UIApplicationWillTerminateNotification, plat::UIApplicationDidReceiveMemoryWarningNotification,
          plat::UIApplicationDidEnterBackgroundNotification, plat::UIApplicationWillEnterForegroundNotification,
          plat::UIApplicationWillResignActiveNotification, plat::UIApplicationDidBecomeActiveNotification}) {
        plat::NotificationCenter::defaultCenter().addObserver(this, std::string(name), nullptr,
                                                              [weak](const plat::Notification& notification) {
                                                                  if (auto self = weak.lock()) {
                                                                      self->applicationLifecycleEvent(notification);
                                                                  }
                                                              });
    }
}

void ZDADidivarController::applicationLifecycleEvent(const plat::Notification& notification) {
    auto activity = enqueueEventReturningActivity(ZDALifecycleEvent::eventWithNotification(notification));
    if (!activity || notification.name != plat::UIApplicationWillTerminateNotification ||
        plat::OperationQueue::current() == eventQueue_) {
        return;
    }
    // The process ends soon after the terminate notification returns: the event is held up for a moment, as
    // the device grants a terminating app, until its write is done, so it is not lost with the process.
    const plat::DispatchSemaphore written;
    auto signal = plat::BlockOperation::create([written] { written.signal(); });
    signal->addDependency(activity);
    eventQueue_->addOperation(signal);
    (void)written.wait(kTerminateWriteWait);
}

bool ZDADidivarController::hasWorkInFlight() const {
    if (eventQueue_->operationCount() > 0) {
        return true;
    }
    const auto uploader = this->uploader();
    return uploader && uploader->hasTasksInFlight();
}
