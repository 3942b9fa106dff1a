/*
 * Runs the client's dialogs one at a time on the main queue. presentDialogWithTitle wraps each
 * request and appends it to queue_, and it shows the request only when the queue was empty. Every
 * answer reaches delayResult, whether it comes from a legacy alert's dismissal, an alert action or
 * a dialog that could not be presented. delayResult hands the answer to the head's completion,
 * pops it and shows the next. queue_ is read and written under mutex_, and every change to it
 * happens on the main queue.
 */
#include "push/RadIrivozDialogController.hpp"

#include "platform/device/DeviceProfile.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/foundation/NeverDestroyed.hpp"
#include "platform/runtime/Runtime.hpp"
#include "platform/uikit/UIAlert.hpp"
#include "platform/uikit/UIApplication.hpp"
#include "platform/uikit/UIWindow.hpp"

namespace rt = plat::rt;

rt::Class* RadIrivozDialogController::runtimeClass() {
    // Built once, on first use, by a thread-safe static initialiser. The added method is the
    // legacy alert's delegate callback, which routes the dismissal index to
    // alertViewDidDismissWithButtonIndex.
    static rt::Class* const cls = [] {
        rt::Class* c = rt::registerClass<RadIrivozDialogController>("RadIrivozDialogController");
        rt::addMethod(c, "alertView:didDismissWithButtonIndex:",
                      [](RadIrivozDialogController& self, rt::ObjectPtr, int64_t index) {
                          self.alertViewDidDismissWithButtonIndex(index);
                      });
        return c;
    }();
    return cls;
}

std::shared_ptr<RadIrivozDialogController> RadIrivozDialogController::sharedInstance() {
    // NeverDestroyed keeps the one controller alive through program exit, so late dialogs never
    // reach a destroyed object.
    static plat::NeverDestroyed<std::shared_ptr<RadIrivozDialogController>> shared(
        std::make_shared<RadIrivozDialogController>(runtimeClass()));
    return *shared;
}

void RadIrivozDialogController::presentDialogWithTitle(std::string title, std::string message,
                                                       std::optional<std::string> actionTitle,
                                                       std::string cancelTitle,
                                                       RIDialogRequest::Completion completion) {
    // The captured shared pointer keeps the controller alive until the main-queue block and any
    // dialog callbacks have run.
    auto self = std::static_pointer_cast<RadIrivozDialogController>(shared_from_this());
    auto request = std::make_shared<RIDialogRequest>(std::move(title), std::move(message), std::move(actionTitle),
                                                     std::move(cancelTitle), std::move(completion));
    plat::DispatchQueue::main()->async([self, request] {
        bool first = false;
        {
            std::lock_guard lock(self->mutex_);
            self->queue_.push_back(request);
            // The size is 1 only when the queue was empty before this push. In that case nothing
            // is on screen and this request shows now. Otherwise it waits until delayResult pops
            // the requests ahead of it.
            first = self->queue_.size() < 2;
        }
        if (first) {
            self->displayDialog(request);
        }
    });
}

void RadIrivozDialogController::displayDialog(const std::shared_ptr<RIDialogRequest>& request) {
    auto self = std::static_pointer_cast<RadIrivozDialogController>(shared_from_this());
    // Below 8.0 the legacy alert is used, with the controller as its delegate. Cancel is button 0
    // and the optional action is button 1, which alertViewDidDismissWithButtonIndex turns into NO
    // or YES.
    if (plat::DeviceProfile::floatVersion() < 8.0f) {
        std::vector<std::string> others;
        if (request->actionTitle) {
            others.push_back(*request->actionTitle);
        }
        plat::UIAlertView::make(request->title, request->message, self, request->cancelTitle, std::move(others))
            ->show();
        return;
    }
    auto alert = plat::UIAlertController::alertControllerWithTitle(request->title, request->message,
                                                                   plat::UIAlertControllerStyle::alert);
    // Both buttons answer through delayResult: cancel gives NO and the action gives YES.
    alert->addAction(plat::UIAlertAction::actionWithTitle(request->cancelTitle, plat::UIAlertActionStyle::cancel,
                                                          [self](const plat::UIAlertAction&) { self->delayResult(false); }));
    if (request->actionTitle) {
        alert->addAction(plat::UIAlertAction::actionWithTitle(
            *request->actionTitle, plat::UIAlertActionStyle::defaultStyle,
            [self](const plat::UIAlertAction&) { self->delayResult(true); }));
    }
    auto application = plat::UIApplication::sharedApplication();
    auto window = application ? application->keyWindow() : nullptr;
    auto root = window ? window->rootViewController() : nullptr;
    // A dialog nobody can see would never be answered and would hold back every later one: it answers NO.
    // (Not logged through the push client's log: within the visual log level that would be another dialog.)
    if (!root || !root->presentViewController(alert, true)) {
        delayResult(false);
    }
}

void RadIrivozDialogController::delayResult(bool result) {
    auto self = std::static_pointer_cast<RadIrivozDialogController>(shared_from_this());
    // The head stays in the queue while its completion runs, so queueCount still counts it. The
    // lock is released around the completion because std::mutex is not recursive, and a completion
    // that calls queueCount would otherwise deadlock.
    plat::DispatchQueue::main()->asyncAfter(0.25, [self, result] {
        std::shared_ptr<RIDialogRequest> answered;
        std::shared_ptr<RIDialogRequest> next;
        {
            std::lock_guard lock(self->mutex_);
            // A result that arrives with nothing queued has no request to answer and is dropped.
            if (self->queue_.empty()) {
                return;
            }
            answered = self->queue_.front();
        }
        if (answered->completion) {
            answered->completion(result);
        }
        {
            std::lock_guard lock(self->mutex_);
            self->queue_.pop_front();
            if (!self->queue_.empty()) {
                // The popped request's successor is shown only after the completion has returned.
                next = self->queue_.front();
            }
        }
        if (next) {
            self->displayDialog(next);
        }
    });
}

void RadIrivozDialogController::alertViewDidDismissWithButtonIndex(int64_t index) {
    // For example, index 0 (cancel) gives NO and index 1 (the action) gives YES.
    delayResult(index > 0);
}

size_t RadIrivozDialogController::queueCount() const {
    // Locked because it may be read from any thread while the main queue changes queue_.
    std::lock_guard lock(mutex_);
    return queue_.size();
}
