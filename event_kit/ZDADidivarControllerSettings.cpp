// The kit host's settings, taken once on the event queue when they are valid: they turn the kit off (and remove
// its files) or set the uploader's time-outs, start the flush timer and send the packages waiting on disk.

#include "event_kit/ZDADidivarController.hpp"

#include "event_kit/ZDALogger.hpp"
#include "kit_host/Zuvadu.hpp"

#include <algorithm>
#include <cmath>

namespace {

// A settings value fit for a time-out: positive and finite, else the settings' default.
double controllerTimeoutOr(double value, double fallback) {
    return value > 0 && std::isfinite(value) ? value : fallback;
}

// The timer fires at most once a second, however small the setting: a flush checks the log's size, and an
// interval of a nanosecond (or one so small that adding it to the clock changes nothing) would have the timer
// flood the event queue, or never get past its next deadline.
constexpr double kShortestFlushInterval = 1.0;

} // namespace

void ZDADidivarController::vizezeSettingsDidBecomeAvailable() {
    initializeSettingsIfNeededWithVizezeSettings(sharedVizezeSDK().settings());
}

void ZDADidivarController::initializeSettingsIfNeededWithVizezeSettings(std::optional<plat::Dictionary> dictionary) {
    std::weak_ptr<ZDADidivarController> weak = weak_from_this();
    eventQueue_->addOperationWithBlock([weak, dictionary = std::move(dictionary)] {
        auto self = weak.lock();
        if (!self || !dictionary) {
            return;
        }
        auto current = self->settings();
        if (current && current->valid()) {
            return; // taken once
        }
        auto settings = std::make_shared<const ZDASettings>(*dictionary);
        {
            std::lock_guard lock(self->mutex_);
            self->settings_ = settings;
        }
        ZDALogger& logger = ZDALogger::sharedLogger();
        if (!settings->shouldCollectAnalytics()) {
            logger.log("Zuvidir is disabled. Cleaning up.");
            self->removeAllLogs();
            return;
        }
        const plat::Value* analytics = dictionary->find("analytics");
        logger.log("Zuvidir enabled with settings: %@", analytics ? *analytics : plat::Value());
        logger.log("Logging events to %@", eventDirectoryForRootDirectory(self->rootDirectory_));
        self->setupFlushTimer();
        if (auto uploader = self->uploader()) {
            const ZDASettings defaults(std::nullopt);
            uploader->setDefaultUploadTimeout(
                controllerTimeoutOr(settings->defaultUploadTimeout(), defaults.defaultUploadTimeout()));
            uploader->setLowPowerUploadTimeout(
                controllerTimeoutOr(settings->lowPowerUploadTimeout(), defaults.lowPowerUploadTimeout()));
        }
        // Before the start-up clean-up has screened them, the packages on disk are its to send.
        if (self->existingFilesScreened_) {
            self->uploadAllMultipartFiles();
        }
    });
}

bool ZDADidivarController::onEventQueue(const char* method) const {
    auto current = plat::OperationQueue::current();
    if (current != eventQueue_) {
        ZDALogger::sharedLogger().log("queuing bug in %s: %@ != %@", method, eventQueue_->name(),
                                      current ? current->name() : std::string("(null)"));
        return false;
    }
    return true;
}

void ZDADidivarController::setupFlushTimer() {
    (void)onEventQueue("-[ZDADidivarController setupFlushTimer]");
    const auto settings = this->settings();
    const double interval = settings ? settings->flushInterval() : 0;
    std::shared_ptr<ZDATimer> timer;
    if (interval > 0 && std::isfinite(interval)) {
        std::weak_ptr<ZDADidivarController> weak = weak_from_this();
        timer = ZDATimer::make(std::max(interval, kShortestFlushInterval), eventQueue_,
                               "ze.dereduv.TimedEventsFlush", [weak] {
                                   if (auto self = weak.lock()) {
                                       self->flushTimerFired();
                                   }
                               });
    }
    std::lock_guard lock(mutex_);
    flushTimer_ = std::move(timer);
}

void ZDADidivarController::flushTimerFired() {
    (void)onEventQueue("-[ZDADidivarController flushTimerFired]");
    const auto settings = this->settings();
    const double interval = settings ? settings->flushInterval() : 0;
    if (!(interval > 0)) {
        std::lock_guard lock(mutex_);
        flushTimer_.reset();
        return;
    }
    if (auto logURL = currentLogURL(); logURL && shouldSubmitLogAtURL(*logURL)) {
        rotateAndSubmitCurrentLog();
    }
}
