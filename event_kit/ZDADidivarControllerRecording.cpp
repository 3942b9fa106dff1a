// Recording events: the entry points from any thread add a block to the event queue; on the queue an event is
// sampled, forwarded, written into the current log, and the log is rotated into the file stages when it
// outgrew the settings' size or the event asks for a flush. A crash event gets a log of its own.

#include "event_kit/ZDADidivarController.hpp"

#include "event_kit/ZDAActivity.hpp"
#include "event_kit/ZDAFileUtils.hpp"
#include "event_kit/ZDALogger.hpp"
#include "event_kit/ZDAStoredFiles.hpp"
#include "event_kit/ZDAWriteEventOperation.hpp"

#include "kit_host/ZUVUtilities.hpp"

#include <unistd.h>

#include <algorithm>

namespace {

constexpr uint64_t kRecordActivityOptions = 0xC000;
constexpr uint64_t kRotateActivityOptions = 0xC0FF;

// Adds the block that records an event to the event queue, followed by the activity that spans it (begun now,
// ended when it runs); the block is handed the activity so that the event's write becomes one of its
// dependencies.
std::shared_ptr<plat::Operation> enqueueRecording(plat::OperationQueue& queue, const char* activityName,
                                                  std::function<void(const std::weak_ptr<plat::Operation>&)> record) {
    auto activity = ZDAActivityOperation::operationByStartingActivityName(activityName, kRecordActivityOptions);
    std::weak_ptr<plat::Operation> weakActivity = activity;
    auto block = plat::BlockOperation::create([record = std::move(record), weakActivity] { record(weakActivity); });
    activity->addDependency(block);
    queue.addOperations({block, activity}, false);
    return activity;
}

} // namespace

void ZDADidivarController::logEvent(ZDAEventPtr event) {
    if (!event) {
        return;
    }
    ZDALogger::sharedLogger().log("Logging Zuvidir event: %@", event->description());
    enqueueEvent(std::move(event));
}

void ZDADidivarController::enqueueEvent(ZDAEventPtr event) {
    (void)enqueueEventReturningActivity(std::move(event));
}

std::shared_ptr<plat::Operation> ZDADidivarController::enqueueEventReturningActivity(ZDAEventPtr event) {
    if (!event) {
        return nullptr;
    }
    std::weak_ptr<ZDADidivarController> weak = weak_from_this();
    return enqueueRecording(*eventQueue_, "ze.dereduv.RecordEvent",
                            [weak, event](const std::weak_ptr<plat::Operation>& activity) {
                                if (auto self = weak.lock()) {
                                    self->recordEvent(event, activity);
                                }
                            });
}

void ZDADidivarController::logCrashEvent(std::shared_ptr<const ZDACrashEvent> event) {
    if (!event) {
        return;
    }
    std::weak_ptr<ZDADidivarController> weak = weak_from_this();
    (void)enqueueRecording(*eventQueue_, "ze.dereduv.RecordCrashEvent",
                           [weak, event](const std::weak_ptr<plat::Operation>& activity) {
                               if (auto self = weak.lock()) {
                                   self->recordCrashEvent(event, activity);
                               }
                           });
}

ZDADidivarController::Sampling ZDADidivarController::sampling() const {
    std::lock_guard lock(mutex_);
    return {metadata_, eventFilter_, settings_};
}

bool ZDADidivarController::sampledAway(const ZDAEvent& event) const {
    const auto [metadata, filter, settings] = sampling();
    if (!filter || !metadata || !settings) {
        return false;
    }
    if (filter->shouldDiscardEvent(&event, metadata->betaToken(), metadata->installationId(), settings->samplingRate())) {
        ZDALogger::sharedLogger().log("Application is enabled for sampling, skipping %@", event.description());
        return true;
    }
    return false;
}

bool ZDADidivarController::waitsForInstallID(const ZDAEvent& event) const {
    if (installIDFill_) {
        return false;
    }
    const auto [metadata, filter, settings] = sampling();
    // Without a beta token and with a rate that samples, the ID decides whether the event is kept.
    return filter && metadata && settings && !metadata->betaToken() && settings->samplingRate() >= 2 &&
           filter->samplingEnabledForEventType(event.name());
}

bool ZDADidivarController::keptUntilInstallID(const ZDAEvent& event,
                                              std::function<void(ZDADidivarController&)> record) {
    if (!waitsForInstallID(event)) {
        return false;
    }
    std::weak_ptr<ZDADidivarController> weak = weak_from_this();
    awaitingInstallID_.push_back([weak, record = std::move(record)] {
        if (auto self = weak.lock()) {
            record(*self);
        }
    });
    return true;
}

void ZDADidivarController::recordEvent(const ZDAEventPtr& event, const std::weak_ptr<plat::Operation>& activity) {
    if (!shouldLogEvent()) {
        return;
    }
    if (keptUntilInstallID(*event, [event](ZDADidivarController& self) { self.recordEvent(event, {}); }) ||
        sampledAway(*event)) {
        return;
    }
    logEventToVedudodu(*event);
    const auto metadata = this->metadata();
    const auto logURL = currentLogURL();
    if (!metadata || !logURL) {
        return;
    }
    auto write = std::make_shared<ZDAWriteEventOperation>(event, *metadata, *logURL);
    if (auto alive = activity.lock()) {
        alive->addDependency(write);
    }
    eventQueue_->addOperation(write);
    currentLogHasEvents_ = true;
    if (shouldSubmitLogAtURL(*logURL) || event->triggersFlush()) {
        rotateAndSubmitCurrentLog();
    }
}

void ZDADidivarController::recordCrashEvent(const std::shared_ptr<const ZDACrashEvent>& event,
                                            const std::weak_ptr<plat::Operation>& activity) {
    ZDALogger::sharedLogger().log("Attempting to log %@", event->name());
    if (!shouldLogEvent()) {
        return;
    }
    if (keptUntilInstallID(*event,
                           [event](ZDADidivarController& self) { self.recordCrashEvent(event, {}); }) ||
        sampledAway(*event)) {
        return;
    }
    // The crash event starts a log of its own: the current log goes first when it holds events, or when an
    // event's write into it is still queued (the launch event's, when the crash reporter hands the crash
    // over right after start).
    if (auto logURL = currentLogURL();
        currentLogHasEvents_ || (logURL && ::access(logURL->path().c_str(), R_OK) == 0)) {
        rotateAndSubmitCurrentLog();
    }
    const auto previous = previousExecutionMetadata();
    const auto logURL = currentLogURL();
    if (previous && logURL) {
        auto write = std::make_shared<ZDAWriteEventOperation>(event, *previous, *logURL);
        if (auto alive = activity.lock()) {
            alive->addDependency(write);
        }
        eventQueue_->addOperation(write);
    }
    rotateAndSubmitCurrentLog();
}

bool ZDADidivarController::shouldLogEvent() const {
    const auto settings = this->settings();
    if (!settings) {
        return false;
    }
    return !settings->valid() || settings->shouldCollectAnalytics();
}

void ZDADidivarController::logEventToVedudodu(const ZDAEvent& event) const {
    std::shared_ptr<const ZDASettings> settings;
    std::shared_ptr<ZDAVedudoduAnalyticsBridge> bridge;
    {
        std::lock_guard lock(mutex_);
        settings = settings_;
        bridge = vedudoduAnalyticsBridge_;
    }
    if (!settings || !bridge || !settings->shouldForwardToVedudoduAnalytics()) {
        return;
    }
    if (const auto* predefined = dynamic_cast<const ZDAPredefinedEvent*>(&event);
        predefined && predefined->predefinedEventName() == "purchase" &&
        !settings->shouldIncludePurchaseEventsInForwardedVedudoduEvents()) {
        return;
    }
    bridge->logEvent(event);
}

plat::URL ZDADidivarController::generateNewLogPath() const {
    return plat::URL::file(eventDirectoryForRootDirectory(rootDirectory_) + "/" + ZUVCreateUUIDString() + ".log");
}

bool ZDADidivarController::shouldSubmitLogAtURL(const plat::URL& url) const {
    const auto settings = this->settings();
    if (!settings) {
        return false;
    }
    // However large the settings allow, a log is rotated well before the size its compression reads whole.
    const auto size = static_cast<int64_t>(ZDAFileUtils::fileSizeAtURL(url));
    return size > std::min<int64_t>(settings->maximumPayloadSize(), ZDAStoredFiles::kMaxLogBytes / 2);
}

void ZDADidivarController::rotateAndSubmitCurrentLog() {
    std::optional<plat::URL> rotated = generateNewLogPath();
    {
        std::lock_guard lock(mutex_);
        std::swap(rotated, currentLogURL_);
    }
    currentLogHasEvents_ = false;
    // Its metadata line names no install ID yet: it stays on disk until the ID is known.
    if (!rotated || !installIDFill_) {
        return;
    }
    auto activity = ZDAActivityOperation::operationByStartingActivityName("ze.dereduv.RotateAndSubmit",
                                                                          kRotateActivityOptions);
    auto operations = operationsForUncompressedLog(*rotated);
    for (const auto& operation : operations) {
        activity->addDependency(operation);
    }
    operations.push_back(activity);
    addOperations(operations);
}
