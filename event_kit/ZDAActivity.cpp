/*
 * Keeps a process activity token and an optional background task in one shared object, and ends
 * both at most once. beginActivity asks the process info for a token and builds the object. Only
 * when the options carry kTerminationOptionsMask bits does it also start a background task, whose
 * expiry runs the caller's handler and then ends the task. Ending can come from end(), the
 * destructor or expiry. Each path goes through the two endAndInvalidate methods, which take the
 * stored value out under the mutex, so later calls find nothing left to end.
 */
#include "event_kit/ZDAActivity.hpp"

#include "event_kit/ZDAApplication.hpp"

#include "platform/foundation/ProcessInfo.hpp"
#include "platform/uikit/UIDevice.hpp"

std::shared_ptr<ZDAActivity> ZDAActivity::beginActivity(const std::string& reason, uint64_t options,
                                                        std::function<void()> expirationHandler) {
    auto activity = std::make_shared<ZDAActivity>(beginActivityIfAvailable(reason, options), options, reason);
    if (options & kTerminationOptionsMask) {
        // The task is begun only after make_shared, because weak_from_this is empty while no
        // shared_ptr owns the object yet.
        activity->beginBackgroundTaskWithName(reason, std::move(expirationHandler));
    }
    return activity;
}

std::shared_ptr<ZDAActivity> ZDAActivity::beginActivity(const std::string& reason, uint64_t options) {
    // With an empty handler, expiry does nothing but end the background task.
    return beginActivity(reason, options, [] {});
}

void ZDAActivity::performActivity(const std::string& reason, uint64_t options,
                                  const std::function<void(ZDAActivity&)>& block) {
    auto activity = beginActivity(reason, options);
    if (block) {
        block(*activity);
    }
    // Ends the activity as soon as the block returns; if the block throws, the destructor ends it
    // instead when the last owner goes.
    activity->end();
}

std::optional<uint64_t> ZDAActivity::beginActivityIfAvailable(const std::string& reason, uint64_t options) {
    return plat::ProcessInfo::processInfo().beginActivity(options, reason);
}

ZDAActivity::ZDAActivity(std::optional<uint64_t> processInfoToken, uint64_t options, std::string reason)
    : options_(options), reason_(std::move(reason)), processInfoToken_(processInfoToken) {}

ZDAActivity::~ZDAActivity() {
    end();
}

plat::UIBackgroundTaskIdentifier ZDAActivity::beginBackgroundTaskWithName(const std::string& name,
                                                                          std::function<void()> expirationHandler) {
    auto app = sharedAppInstance();
    // In an app extension, or without multitasking, nothing is begun and the identifier stays
    // invalid, so ending later has nothing to do.
    if (!supportsBackgroundTasks() || !app) {
        return plat::UIBackgroundTaskInvalid;
    }
    // The system-held handler keeps only a weak reference; if the activity is already gone, its
    // destructor has ended the task.
    std::weak_ptr<ZDAActivity> weak = weak_from_this();
    const plat::UIBackgroundTaskIdentifier id =
        app->beginBackgroundTaskWithName(name, [weak, handler = std::move(expirationHandler)] {
            if (handler) {
                handler();
            }
            if (auto self = weak.lock()) {
                self->endAndInvalidateBackgroundTask();
            }
        });
    std::lock_guard lock(mutex_);
    backgroundTaskIdentifier_ = id;
    return id;
}

void ZDAActivity::end() {
    endAndInvalidateBackgroundTask();
    endAndInvalidateInternalActivity();
}

void ZDAActivity::endAndInvalidateBackgroundTask() {
    plat::UIBackgroundTaskIdentifier id = plat::UIBackgroundTaskInvalid;
    {
        std::lock_guard lock(mutex_);
        // Leaves the invalid identifier behind, so a second or concurrent call returns early; the
        // application call runs outside the lock.
        std::swap(id, backgroundTaskIdentifier_);
    }
    if (id == plat::UIBackgroundTaskInvalid) {
        return;
    }
    if (auto app = sharedAppInstance()) {
        app->endBackgroundTask(id);
    }
}

void ZDAActivity::endAndInvalidateInternalActivity() {
    std::optional<uint64_t> token;
    {
        std::lock_guard lock(mutex_);
        // Same take-and-clear as for the background task, so the token is handed back to the
        // process info once.
        std::swap(token, processInfoToken_);
    }
    if (token) {
        plat::ProcessInfo::processInfo().endActivity(*token);
    }
}

std::shared_ptr<plat::UIApplication> ZDAActivity::sharedAppInstance() {
    // Null inside an app extension.
    return ZDAApplication::hostApplication().appSharedInstance();
}

bool ZDAActivity::supportsBackgroundTasks() {
    return plat::UIDevice::currentDevice().isMultitaskingSupported();
}

std::optional<uint64_t> ZDAActivity::processInfoToken() const {
    std::lock_guard lock(mutex_);
    return processInfoToken_;
}

plat::UIBackgroundTaskIdentifier ZDAActivity::backgroundTaskIdentifier() const {
    std::lock_guard lock(mutex_);
    return backgroundTaskIdentifier_;
}

std::shared_ptr<ZDAActivityOperation> ZDAActivityOperation::operationByStartingActivityName(const std::string& reason,
                                                                                           uint64_t options) {
    auto operation = std::make_shared<ZDAActivityOperation>();
    operation->startActivityWithName(reason, options);
    return operation;
}

void ZDAActivityOperation::startActivityWithName(const std::string& reason, uint64_t options) {
    // Replaces any earlier activity, which ends once no other owner holds it.
    activity_ = ZDAActivity::beginActivity(reason, options);
}

void ZDAActivityOperation::main() {
    if (activity_) {
        // Ending here makes the later end() from the destructor a no-op.
        activity_->end();
    }
}
