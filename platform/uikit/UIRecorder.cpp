/*
 * Keeps a process-wide log of UI side effects: badges, opened URLs, alerts, screens, view and
 * indicator changes, background tasks, notification settings and fetch results. Each kind has its
 * own list behind one mutex, and most are also written as text lines to events_ and the device
 * console. Writers append under the lock, and readers return copies, so callers get a snapshot
 * that later events do not change. Background tasks move from runningTasks_ into a bounded
 * endedTasks_ deque when ended. reset empties every list and restarts task identifiers at 1.
 */
#include "platform/uikit/UIRecorder.hpp"

#include "platform/foundation/Console.hpp"
#include "platform/foundation/NeverDestroyed.hpp"
#include "platform/runtime/Runtime.hpp"
#include "platform/uikit/UIView.hpp"

#include <algorithm>

namespace plat::sim {

UIRecorder& UIRecorder::shared() {
    // Held in a function-local static created on first call, shared by every caller in the
    // process.
    static NeverDestroyed<UIRecorder> instance;
    return *instance;
}

void UIRecorder::event(const std::string& line) {
    {
        // The lock is released before printing so console output does not hold mutex_. Because
        // event locks mutex_ itself and the mutex is not recursive, callers close their own locked
        // scope before calling it.
        std::lock_guard lock(mutex_);
        events_.push_back(line);
    }
    printDeviceShortened(line);
}

void UIRecorder::badge(int64_t value) {
    {
        std::lock_guard lock(mutex_);
        badges_.push_back(value);
    }
    event("badge " + std::to_string(value));
}

void UIRecorder::openedURL(const std::string& url, bool legacy) {
    {
        std::lock_guard lock(mutex_);
        opened_.push_back(OpenedURL{url, legacy});
    }
    event("open URL " + url);
}

// Recorded without an event line, as are hidden changes, indicator and refresh states below.
void UIRecorder::canOpenURLAsked(const std::string& url) {
    std::lock_guard lock(mutex_);
    canOpen_.push_back(url);
}

void UIRecorder::alert(AlertRecord record) {
    // Example: shown, title "Save", message "Done?", actions OK and Cancel give "alert shown: Save
    // - Done? [OK] [Cancel]". The line is built before the record is moved into the list.
    std::string line =
        std::string(record.shown ? "alert shown: " : "alert not shown (no window): ") + record.title;
    if (!record.message.empty()) {
        line += " - " + record.message;
    }
    for (const auto& action : record.actions) {
        line += " [" + action + "]";
    }
    {
        std::lock_guard lock(mutex_);
        alerts_.push_back(std::move(record));
    }
    event(line);
}

void UIRecorder::windowRoot(const std::string& className) {
    {
        std::lock_guard lock(mutex_);
        roots_.push_back(className);
    }
    event("screen installed: " + className);
}

void UIRecorder::screenPushed(const std::string& className) {
    {
        std::lock_guard lock(mutex_);
        pushed_.push_back(className);
    }
    event("pushed " + className);
}

void UIRecorder::screenPopped(const std::string& className) {
    {
        std::lock_guard lock(mutex_);
        popped_.push_back(className);
    }
    event("popped " + className);
}

void UIRecorder::viewHidden(const UIView& view, bool hidden) {
    std::lock_guard lock(mutex_);
    hidden_.emplace_back(rt::className(view), hidden);
}

void UIRecorder::indicator(bool animating) {
    std::lock_guard lock(mutex_);
    indicators_.push_back(animating);
}

void UIRecorder::refreshing(bool refreshing) {
    std::lock_guard lock(mutex_);
    refreshes_.push_back(refreshing);
}

void UIRecorder::reset() {
    std::lock_guard lock(mutex_);
    badges_.clear();
    opened_.clear();
    canOpen_.clear();
    alerts_.clear();
    roots_.clear();
    pushed_.clear();
    popped_.clear();
    hidden_.clear();
    indicators_.clear();
    refreshes_.clear();
    runningTasks_.clear();
    endedTasks_.clear();
    // Also restores the history limit, undoing any keepEndedTasks call.
    endedTaskHistory_ = kEndedTaskHistory;
    nextTask_ = 1;
    settings_.clear();
    localNotifications_.clear();
    localCancels_ = 0;
    fetchResults_.clear();
    events_.clear();
}

UIBackgroundTaskIdentifier UIRecorder::beginTask(const std::string& name) {
    std::lock_guard lock(mutex_);
    // Post-increment: the first task after a reset gets 1, the next 2.
    const UIBackgroundTaskIdentifier id = nextTask_++;
    runningTasks_.emplace(id, BackgroundTaskRecord{id, name, false, false});
    return id;
}

// False for an unknown identifier and for one already ended, since ended tasks leave
// runningTasks_.
bool UIRecorder::endTask(UIBackgroundTaskIdentifier id) {
    std::lock_guard lock(mutex_);
    const auto it = runningTasks_.find(id);
    if (it == runningTasks_.end()) {
        return false;
    }
    it->second.ended = true;
    endedTasks_.push_back(std::move(it->second));
    runningTasks_.erase(it);
    // Over the limit, the oldest ended task is dropped; with a limit of 0 the task just ended is
    // dropped at once.
    if (endedTasks_.size() > endedTaskHistory_) {
        endedTasks_.pop_front();
    }
    return true;
}

void UIRecorder::keepEndedTasks(size_t count) {
    std::lock_guard lock(mutex_);
    endedTaskHistory_ = count;
    // Lowering the limit drops the oldest ended tasks immediately; raising it cannot bring back
    // ones already dropped.
    while (endedTasks_.size() > endedTaskHistory_) {
        endedTasks_.pop_front();
    }
}

// An expiry for an identifier in neither list, such as one dropped from the ended history, is
// ignored.
void UIRecorder::expiredTask(UIBackgroundTaskIdentifier id) {
    std::lock_guard lock(mutex_);
    if (const auto it = runningTasks_.find(id); it != runningTasks_.end()) {
        it->second.expired = true;
        return;
    }
    // Ended while its expiry was on the way.
    for (auto& task : endedTasks_) {
        if (task.id == id) {
            task.expired = true;
        }
    }
}

void UIRecorder::settingsRegistered(uint64_t requestedTypes, const UIUserNotificationSettings& granted) {
    {
        std::lock_guard lock(mutex_);
        settings_.push_back(SettingsRecord{requestedTypes, granted});
    }
    event("notification settings registered: types " + std::to_string(requestedTypes) + ", allowed " +
          std::to_string(granted.types));
}

void UIRecorder::localNotificationScheduled(const UILocalNotification& notification) {
    {
        std::lock_guard lock(mutex_);
        localNotifications_.push_back(notification);
    }
    event("local notification scheduled: " + notification.alertBody);
}

void UIRecorder::localNotificationsCancelled() {
    {
        std::lock_guard lock(mutex_);
        ++localCancels_;
    }
    event("local notifications cancelled");
}

void UIRecorder::fetchCompleted(UIBackgroundFetchResult result) {
    {
        std::lock_guard lock(mutex_);
        fetchResults_.push_back(result);
    }
    // The fetch result is logged as its integer value.
    event("fetch completed: " + std::to_string(static_cast<int64_t>(result)));
}

void UIRecorder::note(const std::string& line) {
    event(line);
}

std::vector<int64_t> UIRecorder::badgeHistory() const {
    std::lock_guard lock(mutex_);
    return badges_;
}
std::vector<OpenedURL> UIRecorder::openedURLs() const {
    std::lock_guard lock(mutex_);
    return opened_;
}
std::vector<std::string> UIRecorder::canOpenURLQuestions() const {
    std::lock_guard lock(mutex_);
    return canOpen_;
}
std::vector<AlertRecord> UIRecorder::alerts() const {
    std::lock_guard lock(mutex_);
    return alerts_;
}
std::vector<std::string> UIRecorder::windowRoots() const {
    std::lock_guard lock(mutex_);
    return roots_;
}
std::vector<std::string> UIRecorder::pushedScreens() const {
    std::lock_guard lock(mutex_);
    return pushed_;
}
std::vector<std::string> UIRecorder::poppedScreens() const {
    std::lock_guard lock(mutex_);
    return popped_;
}
std::vector<std::pair<std::string, bool>> UIRecorder::hiddenChanges() const {
    std::lock_guard lock(mutex_);
    return hidden_;
}
std::vector<bool> UIRecorder::indicatorStates() const {
    std::lock_guard lock(mutex_);
    return indicators_;
}
std::vector<bool> UIRecorder::refreshStates() const {
    std::lock_guard lock(mutex_);
    return refreshes_;
}
std::vector<BackgroundTaskRecord> UIRecorder::backgroundTasks() const {
    std::lock_guard lock(mutex_);
    // Ended and running tasks are merged and sorted by identifier, so the list is in begin order;
    // ended tasks trimmed from the history are absent.
    std::vector<BackgroundTaskRecord> all(endedTasks_.begin(), endedTasks_.end());
    for (const auto& [id, task] : runningTasks_) {
        all.push_back(task);
    }
    std::sort(all.begin(), all.end(),
              [](const BackgroundTaskRecord& a, const BackgroundTaskRecord& b) { return a.id < b.id; });
    return all;
}
std::vector<SettingsRecord> UIRecorder::settingsRegistrations() const {
    std::lock_guard lock(mutex_);
    return settings_;
}
std::vector<UILocalNotification> UIRecorder::localNotificationsScheduled() const {
    std::lock_guard lock(mutex_);
    return localNotifications_;
}
int64_t UIRecorder::localNotificationCancels() const {
    std::lock_guard lock(mutex_);
    return localCancels_;
}
std::vector<UIBackgroundFetchResult> UIRecorder::fetchResults() const {
    std::lock_guard lock(mutex_);
    return fetchResults_;
}
std::vector<std::string> UIRecorder::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

} // namespace plat::sim
