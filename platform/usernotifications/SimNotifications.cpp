/*
 * Implements the driver calls declared for Notifications by working on the shared state of the
 * current notification centre. Each getter and setter takes the centre, locks its state mutex and
 * reads, copies or replaces one field, so callers on any thread get a consistent snapshot.
 * Delivery and tap calls run on the main thread: they update the delivered list and the
 * presentation and response records under the lock, then message the app's delegate with a wrapped
 * completion handler. Work that goes back into the centre, such as answering a waiting prompt,
 * re-asking held requests or firing due requests, runs only after the lock is released. Helpers
 * turn a push payload's "aps" dictionary into content fields and a content-available flag.
 */
#include "platform/usernotifications/SimNotifications.hpp"

#include "platform/dispatch/Clock.hpp"
#include "platform/foundation/Console.hpp"
#include "platform/foundation/UUID.hpp"
#include "platform/runtime/Messaging.hpp"
#include "platform/runtime/Runtime.hpp"
#include "platform/uikit/CompletionCheck.hpp"
#include "platform/uikit/MainThread.hpp"
#include "platform/uikit/SimApp.hpp"
#include "platform/usernotifications/UNCenterState.hpp"
#include "platform/usernotifications/UNClasses.hpp"

#include <algorithm>

namespace plat::sim {

namespace {

using State = UNUserNotificationCenter::State;

std::shared_ptr<UNUserNotificationCenter> center() {
    return UNUserNotificationCenter::currentNotificationCenter();
}

// A missing key or a value of another type gives an empty string, so absent payload fields leave
// text fields empty rather than failing.
std::string textOf(const Value* v) {
    return v && v->isString() ? v->asString() : std::string();
}

// The whole payload is kept as userInfo, or an empty dictionary when the payload is not one;
// without an "aps" dictionary nothing else is filled. For example,
// {"aps":{"alert":"Hi","badge":3,"sound":"default"}} gives body "Hi", badge 3 and the default
// sound, with title and subtitle empty.
UNNotificationContentFields contentOf(const Value& userInfo) {
    UNNotificationContentFields f;
    f.userInfo = userInfo.isDictionary() ? userInfo : Value::emptyDictionary();
    const Value* aps = userInfo.isDictionary() ? userInfo.asDictionary().find("aps") : nullptr;
    if (!aps || !aps->isDictionary())
        return f;
    const Dictionary& d = aps->asDictionary();
    if (const Value* alert = d.find("alert")) {
        if (alert->isString()) {
            f.body = alert->asString();
        } else if (alert->isDictionary()) {
            f.title = textOf(alert->asDictionary().find("title"));
            f.subtitle = textOf(alert->asDictionary().find("subtitle"));
            f.body = textOf(alert->asDictionary().find("body"));
        }
    }
    if (const Value* badge = d.find("badge"); badge && badge->isNumber())
        f.badge = badge->integerValue();
    // An empty sound name gives no sound at all; "default" maps to the default sound and any other
    // name to a named sound.
    if (const Value* sound = d.find("sound"); sound && sound->isString() && !sound->asString().empty())
        f.sound = sound->asString() == "default" ? UNNotificationSound::defaultSound()
                                                 : UNNotificationSound::soundNamed(sound->asString());
    f.categoryIdentifier = textOf(d.find("category"));
    f.threadIdentifier = textOf(d.find("thread-id"));
    return f;
}

// Only a number equal to 1 counts: 0, a missing key or the string "1" all give false.
bool contentAvailable(const Value& userInfo) {
    const Value* aps = userInfo.isDictionary() ? userInfo.asDictionary().find("aps") : nullptr;
    const Value* flag = aps && aps->isDictionary() ? aps->asDictionary().find("content-available") : nullptr;
    return flag && flag->isNumber() && flag->integerValue() == 1;
}

// The icon takes a notification's badge when the user allows badges for the app.
void showBadgeOf(State& s, const UNNotification& notification) {
    // A notification without a request or content has no badge and leaves the icon alone.
    const auto badge = notification.request() && notification.request()->content()
                           ? notification.request()->content()->badge()
                           : std::nullopt;
    if (!badge)
        return;
    UNNotificationSettings settings;
    {
        std::lock_guard lock(s.mutex);
        // Same settings a settings read would report: the override when set, otherwise derived
        // from status and granted options. They are copied under the lock so the comparison and
        // App::showNotificationBadge run with the mutex free.
        settings = s.settingsOverride ? *s.settingsOverride : UNNotificationSettings::forStatus(s.status, s.grantedOptions);
    }
    if (settings.badgeSetting == UNNotificationSetting::enabled)
        App::showNotificationBadge(*badge);
}

void addDelivered(State& s, const std::shared_ptr<UNNotification>& notification) {
    // Printed before the lock is taken.
    printDevice("notification " + notification->identifier() + " in the notification list");
    std::lock_guard lock(s.mutex);
    // The list keeps one entry per identifier: a notification delivered again replaces the older
    // one and moves to the end.
    std::erase_if(s.delivered, [&](const auto& n) { return n->identifier() == notification->identifier(); });
    s.delivered.push_back(notification);
}

} // namespace

// The prompt and its answers.

void Notifications::setPromptSource(std::function<AuthorizationAnswer(uint64_t)> source) {
    auto c = center();
    std::lock_guard lock(c->state_->mutex);
    c->state_->promptSource = std::move(source);
}

void Notifications::setPromptDelivery(PromptDelivery delivery) {
    auto c = center();
    std::lock_guard lock(c->state_->mutex);
    c->state_->promptDelivery = std::move(delivery);
}

// Replaces any earlier answer; the delay is kept with it.
void Notifications::answerAuthorization(bool granted, std::optional<Error> error, double delay) {
    auto c = center();
    std::lock_guard lock(c->state_->mutex);
    c->state_->answer = AuthorizationAnswer{granted, std::move(error), delay};
}

void Notifications::setPendingMode(bool on) {
    auto c = center();
    std::lock_guard lock(c->state_->mutex);
    c->state_->pendingMode = on;
}

// Prompts are answered oldest first. The prompt is taken out under the lock and answered through
// the centre's complete after the lock is released.
bool Notifications::answerPending(bool granted, std::optional<Error> error) {
    auto c = center();
    State::WaitingPrompt prompt;
    {
        std::lock_guard lock(c->state_->mutex);
        if (c->state_->waiting.empty())
            return false;
        prompt = std::move(c->state_->waiting.front());
        c->state_->waiting.pop_front();
    }
    // Mutable so the stored handler and error can be moved into the centre's answer.
    c->complete([c, prompt = std::move(prompt), granted, error = std::move(error)]() mutable {
        c->answerAuthorization(prompt.options, granted, std::move(error), std::move(prompt.handler));
    });
    return true;
}

std::size_t Notifications::waitingPromptCount() {
    auto c = center();
    std::lock_guard lock(c->state_->mutex);
    return c->state_->waiting.size();
}

std::vector<uint64_t> Notifications::authorizationRequests() {
    auto c = center();
    std::lock_guard lock(c->state_->mutex);
    return c->state_->authorizationRequests;
}

std::size_t Notifications::promptsShown() {
    auto c = center();
    std::lock_guard lock(c->state_->mutex);
    return c->state_->promptsShown;
}

// Status and settings.

UNAuthorizationStatus Notifications::authorizationStatus() {
    auto c = center();
    std::lock_guard lock(c->state_->mutex);
    return c->state_->status;
}

void Notifications::setAuthorizationStatus(UNAuthorizationStatus status, uint64_t grantedOptions) {
    auto c = center();
    std::vector<State::WaitingPrompt> held;
    {
        std::lock_guard lock(c->state_->mutex);
        c->state_->status = status;
        c->state_->grantedOptions = grantedOptions;
        c->state_->statusKnown = true;
        // Taking the held requests and leaving an empty list under the lock means each held
        // request is asked again exactly once, after the lock is released.
        held = std::exchange(c->state_->heldWhileNotKnown, {});
    }
    // Asked again now that the answer is known: an answered prompt answers them without asking.
    for (auto& request : held)
        c->authorize(request.options, std::move(request.handler));
}

// Clears the granted options; requests held from now on wait until setAuthorizationStatus releases
// them.
void Notifications::setAuthorizationStatusNotKnown() {
    auto c = center();
    std::lock_guard lock(c->state_->mutex);
    c->state_->status = UNAuthorizationStatus::notDetermined;
    c->state_->grantedOptions = 0;
    c->state_->statusKnown = false;
}

void Notifications::setAuthorizationObserver(std::function<void(UNAuthorizationStatus, uint64_t)> observer) {
    auto c = center();
    std::lock_guard lock(c->state_->mutex);
    c->state_->authorizationObserver = std::move(observer);
}

void Notifications::setSettings(std::optional<UNNotificationSettings> settings) {
    auto c = center();
    std::lock_guard lock(c->state_->mutex);
    // An override also sets the status so status reads agree with it; clearing the override leaves
    // the status as it was.
    if (settings)
        c->state_->status = settings->authorizationStatus;
    c->state_->settingsOverride = std::move(settings);
}

void Notifications::setSettingsDelay(double seconds) {
    auto c = center();
    std::lock_guard lock(c->state_->mutex);
    c->state_->settingsDelay = seconds;
}

void Notifications::setCategoriesDelay(double seconds) {
    auto c = center();
    std::lock_guard lock(c->state_->mutex);
    c->state_->categoriesDelay = seconds;
}

std::size_t Notifications::settingsRequestCount() {
    auto c = center();
    std::lock_guard lock(c->state_->mutex);
    return c->state_->settingsRequests;
}

// Delivery and taps.

std::shared_ptr<UNNotification> Notifications::makeRemoteNotification(const Value& userInfo,
                                                                      std::string identifier) {
    if (identifier.empty())
        identifier = UUID::random().uuidString();
    auto content = UNNotificationContent::make(contentOf(userInfo));
    // The payload's content-available flag goes on the push trigger.
    auto request =
        rt::make<UNNotificationRequest>(unClasses().request, std::move(identifier), std::move(content),
                                        UNPushNotificationTrigger::make(contentAvailable(userInfo)));
    return UNNotification::make(Date::now(), std::move(request));
}

void Notifications::presentInForeground(const std::shared_ptr<UNNotification>& notification) {
    requireMainThread("presenting a notification");
    if (!notification)
        return;
    auto c = center();
    State& s = *c->state_;
    const std::string id = notification->identifier();
    rt::ObjectPtr delegate = c->delegate();
    // With no delegate or no will-present method, a record with options 0 and no delegate call is
    // kept and the notification is neither shown nor added to the delivered list.
    if (!delegate || !rt::respondsTo(delegate, kWillPresentNotificationSelector)) {
        {
            std::lock_guard lock(s.mutex);
            s.presentations.push_back(PresentationRecord{id, 0, false});
        }
        printDevice("notification " + id + " not presented: no delegate method");
        return;
    }
    // Runs only when the delegate calls its completion handler, so no presentation record exists
    // until then; it holds the centre and the notification so both outlive the delegate call.
    UNPresentationHandler chosen = [c, notification, id](uint64_t options) {
        State& st = *c->state_;
        {
            std::lock_guard lock(st.mutex);
            st.presentations.push_back(PresentationRecord{id, options, true});
        }
        printDevice("notification " + id + " presented in front (options " + std::to_string(options) + ")");
        // Shown as a banner, it stays in the list like any delivered notification.
        if (options & UNNotificationPresentationOptionAlert)
            addDelivered(st, notification);
        // The badge still goes through the settings check in showBadgeOf.
        if (options & UNNotificationPresentationOptionBadge)
            showBadgeOf(st, *notification);
    };
    rt::msgSend(delegate, kWillPresentNotificationSelector, rt::ObjectPtr(c), rt::ObjectPtr(notification),
                CompletionHandlers::wrap(kWillPresentNotificationSelector, std::move(chosen)));
}

void Notifications::deliverToList(const std::shared_ptr<UNNotification>& notification) {
    if (!notification)
        return;
    addDelivered(*center()->state_, notification);
    showBadgeOf(*center()->state_, *notification);
}

bool Notifications::respond(const std::shared_ptr<UNNotification>& notification, std::string actionIdentifier,
                            std::optional<std::string> userText) {
    requireMainThread("responding to a notification");
    if (!notification)
        return false;
    auto c = center();
    State& s = *c->state_;
    const std::string id = notification->identifier();
    // The record's position is kept so the completion can mark that entry later; in this file
    // responses are only ever appended.
    std::size_t index = 0;
    rt::ObjectPtr delegate = c->delegate();
    const bool responds = delegate && rt::respondsTo(delegate, kDidReceiveNotificationResponseSelector);
    {
        std::lock_guard lock(s.mutex);
        // The notification leaves the delivered list and a record is kept even when the delegate
        // has no did-receive method, in which case the call stops there and returns false.
        std::erase_if(s.delivered, [&](const auto& n) { return n->identifier() == id; });
        index = s.responses.size();
        s.responses.push_back(ResponseRecord{id, actionIdentifier, userText, responds, false});
    }
    printDeviceShortened("notification " + id + " tapped (" + actionIdentifier + ")");
    if (!responds)
        return false;
    // Any given text, even an empty string, makes a text-input response.
    rt::ObjectPtr response =
        userText
            ? rt::ObjectPtr(UNTextInputNotificationResponse::make(notification, actionIdentifier, *userText))
            : rt::ObjectPtr(UNNotificationResponse::make(notification, actionIdentifier));
    std::function<void()> done = [c, index] {
        std::lock_guard lock(c->state_->mutex);
        c->state_->responses[index].completed = true;
    };
    rt::msgSend(delegate, kDidReceiveNotificationResponseSelector, rt::ObjectPtr(c), response,
                CompletionHandlers::wrap(kDidReceiveNotificationResponseSelector, std::move(done)));
    return true;
}

bool Notifications::respond(const std::string& identifier, std::string actionIdentifier,
                            std::optional<std::string> userText) {
    // Only delivered notifications can be found; an unknown identifier returns false and leaves no
    // response record.
    auto notification = deliveredNotification(identifier);
    return notification && respond(notification, std::move(actionIdentifier), std::move(userText));
}

std::shared_ptr<UNNotification> Notifications::deliveredNotification(const std::string& identifier) {
    auto c = center();
    std::lock_guard lock(c->state_->mutex);
    for (const auto& n : c->state_->delivered) {
        if (n->identifier() == identifier)
            return n;
    }
    return nullptr;
}

// Due entries are found under the lock: deadline at or before the current uptime. Their timers are
// cancelled so they do not fire a second time, and the id with the entry's generation is queued to
// the centre after unlocking. With deadlines 5 and 12 and an uptime of 10, one request is queued
// and 1 is returned.
std::size_t Notifications::fireDueRequests() {
    auto c = center();
    std::vector<std::pair<std::string, uint64_t>> due;
    {
        std::lock_guard lock(c->state_->mutex);
        const double now = Clock::uptime();
        for (auto& e : c->state_->scheduled) {
            if (e.deadline <= now) {
                e.timer.cancel();
                due.emplace_back(e.request->identifier(), e.generation);
            }
        }
    }
    for (auto& [id, generation] : due)
        c->queue_->async([c, id = id, generation = generation] { c->fire(id, generation); });
    return due.size();
}

// Records.

std::vector<PresentationRecord> Notifications::presentations() {
    auto c = center();
    std::lock_guard lock(c->state_->mutex);
    return c->state_->presentations;
}

std::vector<ResponseRecord> Notifications::responses() {
    auto c = center();
    std::lock_guard lock(c->state_->mutex);
    return c->state_->responses;
}

std::vector<std::shared_ptr<UNNotificationRequest>> Notifications::addedRequests() {
    auto c = center();
    std::lock_guard lock(c->state_->mutex);
    return c->state_->added;
}

// Built from the scheduled entries in their order, whereas addedRequests returns every request
// ever added.
std::vector<std::shared_ptr<UNNotificationRequest>> Notifications::pendingRequests() {
    auto c = center();
    std::lock_guard lock(c->state_->mutex);
    std::vector<std::shared_ptr<UNNotificationRequest>> list;
    for (const auto& e : c->state_->scheduled)
        list.push_back(e.request);
    return list;
}

std::vector<std::shared_ptr<UNNotification>> Notifications::deliveredNotifications() {
    auto c = center();
    std::lock_guard lock(c->state_->mutex);
    return c->state_->delivered;
}

} // namespace plat::sim
