/*
 * Implements the notification centre. Each public member sends its selector through the runtime,
 * and the bodies behind those runtime methods are the private *Direct functions. They read and
 * change the shared State under its one mutex and hand results back with complete() on the
 * centre's serial queue. Authorization runs from requestAuthorizationDirect to authorize to
 * answerAuthorization; the last of these updates status and grantedOptions before calling the
 * observer and then the handler. Added requests go through scheduleRequest, which keeps one
 * Scheduled entry per identifier, tagged with a generation that fire() must match before it posts
 * the notification to the main queue. The mutex is released before any handler, observer, prompt
 * source or prompt delivery runs.
 */
#include "platform/usernotifications/UNUserNotificationCenter.hpp"

#include "platform/dispatch/Clock.hpp"
#include "platform/foundation/Console.hpp"
#include "platform/foundation/NeverDestroyed.hpp"
#include "platform/runtime/Messaging.hpp"
#include "platform/runtime/Runtime.hpp"
#include "platform/uikit/UIApplication.hpp"
#include "platform/usernotifications/UNCenterState.hpp"
#include "platform/usernotifications/UNClasses.hpp"

#include <algorithm>
#include <unordered_set>

namespace plat {

namespace {

// The device refuses to schedule for an app the user has not let post notifications.
bool mayPost(UNAuthorizationStatus status) {
    // Only authorized and provisional count. Any other status, notDetermined or denied included,
    // makes addRequestDirect fail with notAllowed() and schedule nothing.
    return status == UNAuthorizationStatus::authorized || status == UNAuthorizationStatus::provisional;
}

// Built fresh for each refused add; tests check it by domain and code with Error::is.
Error notAllowed() {
    return Error(
        UNErrorDomain, UNErrorCodeNotificationsNotAllowed,
        Dictionary{{NSLocalizedDescriptionKey, Value("Notifications are not allowed for this application")}});
}

} // namespace

// Each centre gets its own serial queue, on which every completion and every fire() runs, and its
// own State. Both exist from construction, so state_ is never null in the bodies below.
UNUserNotificationCenter::UNUserNotificationCenter(rt::Class* cls)
    : rt::Object(cls), queue_(DispatchQueue::makeSerial("plat.usernotifications.center")),
      state_(std::make_unique<State>()) {}

UNUserNotificationCenter::~UNUserNotificationCenter() = default;

// A function-local static, so it is built on the first call only. The NeverDestroyed wrapper keeps
// the shared_ptr, and with it the centre, from being destroyed at process exit.
std::shared_ptr<UNUserNotificationCenter> UNUserNotificationCenter::currentNotificationCenter() {
    static NeverDestroyed<std::shared_ptr<UNUserNotificationCenter>> center(
        rt::make<UNUserNotificationCenter>(runtimeClass()));
    return *center;
}

rt::Class* UNUserNotificationCenter::runtimeClass() {
    return unClasses().center;
}

// Locks the weak reference under the mutex and yields null once the delegate object is gone, so
// callers must check the result.
rt::ObjectPtr UNUserNotificationCenter::delegate() const {
    std::lock_guard lock(state_->mutex);
    return state_->delegate.lock();
}

// Sends the selector instead of calling setDelegateDirect, so hooks installed on the class see the
// call. Every public member below does the same for its own selector.
void UNUserNotificationCenter::setDelegate(const rt::ObjectPtr& delegate) {
    rt::msgSend(*this, "setDelegate:", delegate);
}

void UNUserNotificationCenter::requestAuthorizationWithOptions(uint64_t options,
                                                               UNAuthorizationHandler handler) {
    rt::msgSend(*this, "requestAuthorizationWithOptions:completionHandler:", options, std::move(handler));
}

void UNUserNotificationCenter::getNotificationSettingsWithCompletionHandler(UNSettingsHandler handler) {
    rt::msgSend(*this, "getNotificationSettingsWithCompletionHandler:", std::move(handler));
}

void UNUserNotificationCenter::setNotificationCategories(std::vector<UNNotificationCategory> categories) {
    rt::msgSend(*this, "setNotificationCategories:", std::move(categories));
}

void UNUserNotificationCenter::getNotificationCategoriesWithCompletionHandler(UNCategoriesHandler handler) {
    rt::msgSend(*this, "getNotificationCategoriesWithCompletionHandler:", std::move(handler));
}

void UNUserNotificationCenter::addNotificationRequest(const std::shared_ptr<UNNotificationRequest>& request,
                                                      UNErrorHandler handler) {
    rt::msgSend(*this, "addNotificationRequest:withCompletionHandler:", rt::ObjectPtr(request),
                std::move(handler));
}

void UNUserNotificationCenter::getPendingNotificationRequestsWithCompletionHandler(
    UNRequestsHandler handler) {
    rt::msgSend(*this, "getPendingNotificationRequestsWithCompletionHandler:", std::move(handler));
}

void UNUserNotificationCenter::removePendingNotificationRequestsWithIdentifiers(
    std::vector<std::string> identifiers) {
    rt::msgSend(*this, "removePendingNotificationRequestsWithIdentifiers:", std::move(identifiers));
}

void UNUserNotificationCenter::removeAllPendingNotificationRequests() {
    rt::msgSend(*this, "removeAllPendingNotificationRequests");
}

void UNUserNotificationCenter::getDeliveredNotificationsWithCompletionHandler(
    UNNotificationsHandler handler) {
    rt::msgSend(*this, "getDeliveredNotificationsWithCompletionHandler:", std::move(handler));
}

void UNUserNotificationCenter::removeDeliveredNotificationsWithIdentifiers(
    std::vector<std::string> identifiers) {
    rt::msgSend(*this, "removeDeliveredNotificationsWithIdentifiers:", std::move(identifiers));
}

void UNUserNotificationCenter::removeAllDeliveredNotifications() {
    rt::msgSend(*this, "removeAllDeliveredNotifications");
}

// A key-value read of "delegate" gives an empty Value, not a Value holding null, when no delegate
// is alive; every other key goes to rt::Object.
Value UNUserNotificationCenter::valueForKey(std::string_view key) {
    if (key == "delegate") {
        auto d = delegate();
        return d ? Value(d) : Value();
    }
    return rt::Object::valueForKey(key);
}

// ---- bodies ------------------------------------------------------------------------------------------

std::shared_ptr<UNUserNotificationCenter> UNUserNotificationCenter::strong() {
    // Work queued for later captures this pointer, which keeps the centre alive until that work
    // has run.
    return std::static_pointer_cast<UNUserNotificationCenter>(shared_from_this());
}

// A delay of 0 or below, negative included, goes through async, so a completion never runs inside
// the call that asked for it. The handle returned by asyncAfter is discarded.
void UNUserNotificationCenter::complete(std::function<void()> fn, double delay) {
    if (delay > 0)
        (void)queue_->asyncAfter(delay, std::move(fn));
    else
        queue_->async(std::move(fn));
}

// Stored in a WeakObjectPtr, so the centre does not keep its delegate alive.
void UNUserNotificationCenter::setDelegateDirect(rt::ObjectPtr delegate) {
    std::lock_guard lock(state_->mutex);
    state_->delegate = delegate;
}

// Every request is recorded first, even one that will be held, so authorizationRequests lists all
// calls in call order.
void UNUserNotificationCenter::requestAuthorizationDirect(uint64_t options, UNAuthorizationHandler handler) {
    {
        std::lock_guard lock(state_->mutex);
        state_->authorizationRequests.push_back(options);
        // Asking without knowing the earlier answer would ask the user again; even a quiet provisional grant
        // could stand over a refusal.
        if (!state_->statusKnown) {
            // Nothing in this function answers a held request; its handler stays in
            // heldWhileNotKnown until the status becomes known.
            state_->heldWhileNotKnown.push_back(State::WaitingPrompt{options, std::move(handler)});
            return;
        }
    }
    // Called only after the lock above is released, because authorize takes the same non-recursive
    // mutex itself.
    authorize(options, std::move(handler));
}

void UNUserNotificationCenter::authorize(uint64_t options, UNAuthorizationHandler handler) {
    auto& s = *state_;
    std::unique_lock lock(s.mutex);
    // Provisional authorization alone is granted quietly, without asking the user.
    if (options == UNAuthorizationOptionProvisional) {
        std::function<void(UNAuthorizationStatus, uint64_t)> observer;
        // Only notDetermined is raised to provisional. If the user has already answered, the
        // status stays as it is and the handler gets whether that status allows posting. For
        // example, provisional after denied answers false.
        if (s.status == UNAuthorizationStatus::notDetermined) {
            s.status = UNAuthorizationStatus::provisional;
            s.grantedOptions = options;
            observer = s.authorizationObserver;
        }
        const bool granted = mayPost(s.status);
        lock.unlock();
        // The observer is called outside the lock, and only when the status actually changed.
        if (observer)
            observer(UNAuthorizationStatus::provisional, options);
        // Queued even though no prompt appears, so this answer also arrives later on the centre's
        // queue.
        complete([handler = std::move(handler), granted] {
            if (handler)
                handler(granted, std::nullopt);
        });
        return;
    }
    // The user is asked once; later requests get the earlier answer.
    if (s.status == UNAuthorizationStatus::authorized || s.status == UNAuthorizationStatus::denied) {
        // Only authorized and denied are answered here. notDetermined and provisional both fall
        // through to a prompt, so a provisional app that asks for more options is prompted.
        const bool granted = s.status == UNAuthorizationStatus::authorized;
        lock.unlock();
        complete([handler = std::move(handler), granted] {
            if (handler)
                handler(granted, std::nullopt);
        });
        return;
    }
    // Counts and prints the prompt, then copies the driver settings so the lock can be dropped
    // before the prompt source runs.
    ++s.promptsShown;
    printDevice("notification permission prompt shown (options " + std::to_string(options) + ")");
    auto source = s.promptSource;
    auto answer = s.answer;
    const bool pending = s.pendingMode;
    auto delivery = s.promptDelivery;
    lock.unlock();

    // Starts as a default answer. The prompt source is called first and a set driver answer then
    // overwrites its result, so the source still sees the prompt while the driver's answer wins.
    // With neither set, the default is used.
    sim::AuthorizationAnswer given;
    if (source)
        given = source(options);
    if (answer)
        given = *answer;
    // In pending mode the computed answer is dropped, and the handler waits in State::waiting
    // until the driver answers it.
    if (pending) {
        std::lock_guard relock(s.mutex);
        s.waiting.push_back(State::WaitingPrompt{options, std::move(handler)});
        return;
    }
    // Captures strong() so the centre stays alive while the answer is outstanding.
    std::function<void()> deliver = [self = strong(), options, given,
                                     handler = std::move(handler)]() mutable {
        self->answerAuthorization(options, given.granted, given.error, std::move(handler));
    };
    // A driver-supplied delivery decides when the answer arrives. Whenever it calls back, the
    // answer is applied on the centre's queue through sync, so the status change and the handler
    // stay ordered with the other completions.
    if (delivery) {
        delivery(given.delay,
                 [self = strong(), deliver = std::move(deliver)] { self->queue_->sync(deliver); });
        return;
    }
    // Otherwise the answer comes after given.delay seconds. For example, a delay of 5 runs the
    // handler 5 seconds of uptime after the request.
    complete(std::move(deliver), given.delay);
}

// Runs on the centre's queue: the status changes before the app hears the answer, so a settings read from
// its handler already sees it.
void UNUserNotificationCenter::answerAuthorization(uint64_t options, bool granted, std::optional<Error> error,
                                                   UNAuthorizationHandler handler) {
    std::function<void(UNAuthorizationStatus, uint64_t)> observer;
    // A refusal stores 0 as the granted options, whatever options were asked for.
    const UNAuthorizationStatus status = granted ? UNAuthorizationStatus::authorized : UNAuthorizationStatus::denied;
    const uint64_t grantedOptions = granted ? options : 0;
    {
        std::lock_guard lock(state_->mutex);
        state_->status = status;
        state_->grantedOptions = grantedOptions;
        observer = state_->authorizationObserver;
    }
    // The observer hears the new status before the app's handler does.
    if (observer)
        observer(status, grantedOptions);
    if (handler)
        handler(granted, std::move(error));
}

// The delay is read when the request is made, so changing settingsDelay later does not move a read
// that is already queued.
void UNUserNotificationCenter::getSettingsDirect(UNSettingsHandler handler) {
    double delay = 0;
    {
        std::lock_guard lock(state_->mutex);
        ++state_->settingsRequests;
        delay = state_->settingsDelay;
    }
    complete(
        [self = strong(), handler = std::move(handler)] {
            // The settings are built when the completion runs, not at request time, so the handler
            // sees a status that changed during the delay.
            UNNotificationSettings settings;
            {
                std::lock_guard lock(self->state_->mutex);
                // When the status is not known, only authorizationStatusKnown is cleared. Every
                // other field keeps its default of notDetermined or notSupported, and any override
                // is ignored.
                if (!self->state_->statusKnown)
                    settings.authorizationStatusKnown = false;
                else
                    settings = self->state_->settingsOverride
                                   ? *self->state_->settingsOverride
                                   : UNNotificationSettings::forStatus(self->state_->status,
                                                                       self->state_->grantedOptions);
            }
            if (handler)
                handler(settings);
        },
        delay);
}

// Deduplicates by identifier, keeping the first position but the last value. For example, chat,
// news, chat' becomes chat', news. This is done before locking because it touches no shared state.
void UNUserNotificationCenter::setCategoriesDirect(std::vector<UNNotificationCategory> categories) {
    std::vector<UNNotificationCategory> unique;
    for (auto& c : categories) {
        auto same = std::find_if(unique.begin(), unique.end(), [&](const UNNotificationCategory& u) {
            return u.identifier == c.identifier;
        });
        if (same != unique.end())
            *same = std::move(c);
        else
            unique.push_back(std::move(c));
    }
    std::lock_guard lock(state_->mutex);
    state_->categories = std::move(unique);
}

// The categories are copied when the completion runs, after categoriesDelay, so a later
// setNotificationCategories that runs first is reflected.
void UNUserNotificationCenter::getCategoriesDirect(UNCategoriesHandler handler) {
    double delay = 0;
    {
        std::lock_guard lock(state_->mutex);
        delay = state_->categoriesDelay;
    }
    complete(
        [self = strong(), handler = std::move(handler)] {
            std::vector<UNNotificationCategory> categories;
            {
                std::lock_guard lock(self->state_->mutex);
                categories = self->state_->categories;
            }
            if (handler)
                handler(std::move(categories));
        },
        delay);
}

// A null request, or one without content, throws before anything is recorded or queued, and the
// handler is never called.
void UNUserNotificationCenter::addRequestDirect(std::shared_ptr<UNNotificationRequest> request,
                                                UNErrorHandler handler) {
    if (!request || !request->content())
        throw Exception(NSInvalidArgumentException, "Invalid parameter not satisfying: request != nil");
    std::optional<Error> error;
    {
        std::lock_guard lock(state_->mutex);
        // Only accepted requests are recorded in added; a refused request is neither recorded nor
        // scheduled.
        if (!mayPost(state_->status))
            error = notAllowed();
        else
            state_->added.push_back(request);
    }
    if (!error) {
        printDevice("notification request " + request->identifier() + " scheduled");
        // Called after the lock is dropped, because scheduleRequest locks the mutex itself.
        scheduleRequest(request);
    }
    // Queued after scheduling, so a zero-delay firing, which was queued first on the same serial
    // queue, runs before this handler.
    complete([handler = std::move(handler), error = std::move(error)] {
        if (handler)
            handler(error);
    });
}

// Any trigger that is not a time interval, including none, gets delay 0 and fires as soon as the
// queue reaches it.
void UNUserNotificationCenter::scheduleRequest(const std::shared_ptr<UNNotificationRequest>& request) {
    auto* interval = dynamic_cast<UNTimeIntervalNotificationTrigger*>(request->trigger().get());
    const double delay = interval ? interval->timeInterval() : 0;
    std::lock_guard lock(state_->mutex);
    auto& list = state_->scheduled;
    // A request with the identifier of a pending one replaces it.
    for (auto it = list.begin(); it != list.end();) {
        if (it->request->identifier() == request->identifier()) {
            // Cancelling the old timer stops the replaced request from firing. The generation
            // check in fire() covers a firing that is already queued.
            it->timer.cancel();
            it = list.erase(it);
        } else {
            ++it;
        }
    }
    // The counter starts at 1 and only grows, so a stale firing never matches a newer entry with
    // the same identifier.
    const uint64_t generation = state_->nextGeneration++;
    const std::string id = request->identifier();
    // The deadline is the uptime at which the request is due. For example, an entry added at
    // uptime 4 with an interval of 20 is due at 24.
    State::Scheduled entry{request, {}, Clock::uptime() + delay, generation};
    if (delay > 0)
        entry.timer =
            queue_->asyncAfter(delay, [self = strong(), id, generation] { self->fire(id, generation); });
    else
        queue_->async([self = strong(), id, generation] { self->fire(id, generation); });
    list.push_back(std::move(entry));
}

// Runs on the centre's queue. The generation tells a firing that is still wanted from one whose request was
// removed or replaced meanwhile.
void UNUserNotificationCenter::fire(const std::string& identifier, uint64_t generation) {
    std::shared_ptr<UNNotificationRequest> request;
    {
        std::lock_guard lock(state_->mutex);
        auto& list = state_->scheduled;
        auto it = std::find_if(list.begin(), list.end(), [&](const State::Scheduled& e) {
            return e.generation == generation && e.request->identifier() == identifier;
        });
        // No match means the entry was removed or replaced after this firing was queued, so
        // nothing is delivered.
        if (it == list.end())
            return;
        request = it->request;
        auto* interval = dynamic_cast<UNTimeIntervalNotificationTrigger*>(request->trigger().get());
        // A repeating entry stays listed with a new generation and a deadline one interval from
        // now, and its timer is re-armed. A one-shot entry is erased before delivery, so pending
        // reads no longer show it.
        if (interval && interval->repeats()) {
            const uint64_t next = state_->nextGeneration++;
            it->generation = next;
            it->deadline = Clock::uptime() + interval->timeInterval();
            it->timer = queue_->asyncAfter(interval->timeInterval(), [self = strong(), identifier, next] {
                self->fire(identifier, next);
            });
        } else {
            list.erase(it);
        }
    }
    auto notification = UNNotification::make(Date::now(), std::move(request));
    // The app hears of it on the main queue: in front, its delegate decides; otherwise it waits in the list.
    DispatchQueue::main()->async([notification] {
        auto app = UIApplication::sharedApplication();
        // A missing application counts as not active, so the notification goes to the delivered
        // list.
        if (app && app->applicationState() == UIApplicationState::active)
            sim::Notifications::presentInForeground(notification);
        else
            sim::Notifications::deliverToList(notification);
    });
}

// Lists the requests in the order they were added, and repeating requests remain in the list after
// firing.
void UNUserNotificationCenter::getPendingDirect(UNRequestsHandler handler) {
    complete([self = strong(), handler = std::move(handler)] {
        std::vector<std::shared_ptr<UNNotificationRequest>> list;
        {
            std::lock_guard lock(self->state_->mutex);
            for (const auto& e : self->state_->scheduled)
                list.push_back(e.request);
        }
        if (handler)
            handler(std::move(list));
    });
}

// A null pointer means remove every entry; an empty vector removes none.
void UNUserNotificationCenter::removePendingDirect(const std::vector<std::string>* identifiers) {
    std::unordered_set<std::string> ids;
    if (identifiers)
        ids.insert(identifiers->begin(), identifiers->end());
    std::lock_guard lock(state_->mutex);
    auto& list = state_->scheduled;
    for (auto it = list.begin(); it != list.end();) {
        if (!identifiers || ids.count(it->request->identifier())) {
            // Cancels the timer as well, so a removed request leaves no timer behind.
            it->timer.cancel();
            it = list.erase(it);
        } else {
            ++it;
        }
    }
}

void UNUserNotificationCenter::getDeliveredDirect(UNNotificationsHandler handler) {
    complete([self = strong(), handler = std::move(handler)] {
        std::vector<std::shared_ptr<UNNotification>> list;
        {
            std::lock_guard lock(self->state_->mutex);
            list = self->state_->delivered;
        }
        if (handler)
            handler(std::move(list));
    });
}

// Same rule as for pending requests: null removes every delivered notification, and an empty
// vector removes none.
void UNUserNotificationCenter::removeDeliveredDirect(const std::vector<std::string>* identifiers) {
    std::unordered_set<std::string> ids;
    if (identifiers)
        ids.insert(identifiers->begin(), identifiers->end());
    std::lock_guard lock(state_->mutex);
    std::erase_if(state_->delivered, [&](const std::shared_ptr<UNNotification>& n) {
        return !identifiers || ids.count(n->identifier());
    });
}

} // namespace plat
