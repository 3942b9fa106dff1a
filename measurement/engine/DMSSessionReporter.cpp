// Sessions and engagement: the pending session start waits for enough foreground time, engagement periods
// restart at activation and after each "_e", and everything a restart must not lose sits in the persisted
// configuration.

#include "measurement/engine/DMSSessionReporter.hpp"

#include "measurement/engine/DMSAnalytics.hpp"
#include "measurement/engine/DMSMeasurement.hpp"
#include "measurement/engine/DMSMonitor.hpp"
#include "measurement/engine/DMSPersistedConfig.hpp"
#include "measurement/engine/DMSRemoteConfig.hpp"
#include "measurement/engine/DMSScheduler.hpp"
#include "measurement/engine/DMSScreenViewReporter.hpp"
#include "platform/dispatch/Clock.hpp"
#include "platform/foundation/NotificationCenter.hpp"

#include <cmath>

std::shared_ptr<DMSSessionReporter> DMSSessionReporter::initWithPersistedConfig(DMSPersistedConfig* persistedConfig) {
    return std::make_shared<DMSSessionReporter>(persistedConfig);
}

DMSSessionReporter::DMSSessionReporter(DMSPersistedConfig* persistedConfig) : persistedConfig_(persistedConfig) {
    DMSRemoteConfig& config = DMSMeasurement::remoteConfig();
    minimumSessionInterval_ = config.sessionDefaultMinimumInterval();
    timeoutSessionInterval_ = config.sessionDefaultTimeoutInterval();
    // The engagement period is counted from construction until an activation or an "_e" restarts
    // it.
    engagementStartUptime_ = currentUptime();
    // A session start still pending from an earlier launch keeps its foreground time: launches each shorter
    // than the minimum interval add up to one session start instead of none.
    if (persistedConfig_ && !persistedConfig_->startNewSession()) {
        // shouldStartNewSession is true only when the app is already active and the last activity
        // is further than the timeout from now. Otherwise the flag stays false until an activation
        // checks again.
        persistedConfig_->setStartNewSession(shouldStartNewSession());
        // A newly pending start begins with no foreground time.
        persistedConfig_->setEngagementTimeBeforeSessionStart(0);
    }
    // Both alarms run on the main queue, so their blocks and the events they log happen there.
    sessionStartTimer_ = DMSAlarm::initWithDispatchQueue(plat::DispatchQueue::main(), "Session timer");
    userEngagementTimer_ = DMSAlarm::initWithDispatchQueue(plat::DispatchQueue::main(), "Engagement timer");
}

// Cancelling keeps an armed alarm from firing after the reporter is gone; the blocks also hold
// only weak references.
DMSSessionReporter::~DMSSessionReporter() {
    sessionStartTimer_->cancel();
    userEngagementTimer_->cancel();
}

// ---- settings ----------------------------------------------------------------------------------------------

void DMSSessionReporter::setReportingEnabled(bool enabled) {
    {
        // The lock covers only the flag. The rescheduling calls below take mutex_ again through
        // the getters, and std::mutex is not recursive.
        std::lock_guard lock(mutex_);
        reportingEnabled_ = enabled;
    }
    // Disabling cancels no timer. A firing still advances session properties and restarts the
    // engagement period, but logs nothing.
    if (!enabled) {
        return;
    }
    // The session timer is armed only for a pending start that has no armed timer, so enabling
    // twice does not restart the wait.
    if (persistedConfig_ && persistedConfig_->startNewSession() && !sessionStartTimer_->scheduledTimestamp()) {
        rescheduleSessionStartTimer();
    }
    if (DMSIsAppActive() && !userEngagementTimer_->scheduledTimestamp()) {
        rescheduleUserEngagementTimer();
    }
}

bool DMSSessionReporter::isReportingEnabled() const {
    std::lock_guard lock(mutex_);
    return reportingEnabled_;
}

void DMSSessionReporter::setMinimumSessionInterval(double seconds) {
    // NaN fails the "< 0" test, so it needs its own check to be clamped to 0.
    if (seconds < 0 || std::isnan(seconds)) {
        DMSMeasurement::monitor().logWithLevel(4, 33000,
                                               "Received negative minimum session duration. Setting to 0.0 instead.");
        seconds = 0;
    }
    {
        std::lock_guard lock(mutex_);
        minimumSessionInterval_ = seconds;
    }
    // Only an already armed wait is re-armed. With a new minimum of 5 and 3 seconds persisted as
    // foreground time, it fires 2 seconds after this call.
    if (persistedConfig_ && persistedConfig_->startNewSession() && sessionStartTimer_->scheduledTimestamp()) {
        rescheduleSessionStartTimer();
    }
}

double DMSSessionReporter::minimumSessionInterval() const {
    std::lock_guard lock(mutex_);
    return minimumSessionInterval_;
}

void DMSSessionReporter::setTimeoutSessionInterval(double seconds) {
    if (seconds < 0 || std::isnan(seconds)) {
        DMSMeasurement::monitor().logWithLevel(4, 33001,
                                               "Received negative timeout session duration. Setting to 0.0 instead.");
        seconds = 0;
    }
    // A new timeout only affects later expiry checks; no timer is re-armed.
    std::lock_guard lock(mutex_);
    timeoutSessionInterval_ = seconds;
}

double DMSSessionReporter::timeoutSessionInterval() const {
    std::lock_guard lock(mutex_);
    return timeoutSessionInterval_;
}

double DMSSessionReporter::engagementStartUptime() const {
    std::lock_guard lock(mutex_);
    return engagementStartUptime_;
}

void DMSSessionReporter::setEngagementStartUptime(double uptime) {
    std::lock_guard lock(mutex_);
    engagementStartUptime_ = uptime;
}

// ---- session state -----------------------------------------------------------------------------------------

bool DMSSessionReporter::isSessionExpired() {
    // The distance is absolute, so a clock set back also counts. With a timeout of 1800 and the
    // last activity 1000 seconds ahead of now, the session has not expired. Without a persisted
    // config the last activity is 0.
    const double last = persistedConfig_ ? persistedConfig_->lastSessionActivityClockTime() : 0;
    return timeoutSessionInterval() < std::fabs(currentClockTime() - last);
}

bool DMSSessionReporter::shouldStartNewSession() {
    return DMSIsAppActive() && isSessionExpired();
}

bool DMSSessionReporter::extendSession() {
    // Extends only a live session when background sessions are enabled. The return value says
    // whether the activity time moved.
    if (DMSMeasurement::remoteConfig().sessionBackgroundEnabled() && !isSessionExpired() && persistedConfig_) {
        persistedConfig_->setLastSessionActivityClockTime(currentClockTime());
        return true;
    }
    return false;
}

// Engagement durations are measured on this uptime, while every time stored in the persisted
// config uses currentClockTime.
double DMSSessionReporter::currentUptime() {
    return plat::Clock::uptime();
}

double DMSSessionReporter::currentClockTime() {
    return plat::Clock::now();
}

double DMSSessionReporter::incurredEngagementTime() {
    const double incurred = currentUptime() - engagementStartUptime();
    // A start uptime later than now, e.g. one set by a caller, yields 0 rather than a negative
    // duration.
    if (incurred < 0) {
        DMSMeasurement::monitor().logWithLevel(4, 33004,
                                               "Incurred engagement time is negative. Setting to 0.0 instead");
        return 0;
    }
    return incurred;
}

void DMSSessionReporter::updatePropertiesForNewSessionStart() {
    if (!persistedConfig_) {
        return;
    }
    if (DMSMeasurement::remoteConfig().sessionNumberEnabled()) {
        // The number advances only while the server enables session numbers, so it can stay still
        // across sessions.
        persistedConfig_->setSessionNumber(persistedConfig_->sessionNumber() + 1);
    }
    persistedConfig_->setStartNewSession(false);
    // Stamping the activity here keeps the new session from counting as expired at once.
    persistedConfig_->setLastSessionActivityClockTime(currentClockTime());
}

void DMSSessionReporter::setSessionID(const std::optional<plat::Value>& sessionID,
                                      const std::optional<plat::Value>& sessionNumber) {
    DMSAnalytics& analytics = DMSAnalytics::sharedInstance();
    analytics.setInternalUserProperty(sessionID, "_sid", "auto");
    analytics.setInternalUserProperty(sessionNumber, "_sno", "auto");
}

std::optional<DMSUserAttribute> DMSSessionReporter::sessionIDPropertyWithTimestamp(double timestamp) {
    // The "_sid" value is the timestamp truncated to whole seconds, e.g. 12.7 becomes 12.
    return DMSUserAttribute::initWithOrigin("auto", "_sid", DMSValue::initWithInt64(static_cast<int64_t>(timestamp)),
                                            timestamp);
}

std::optional<DMSUserAttribute> DMSSessionReporter::sessionNumberProperty() {
    const int64_t number = persistedConfig_ ? persistedConfig_->sessionNumber() : 0;
    return DMSUserAttribute::initWithOrigin("auto", "_sno", DMSValue::initWithInt64(number), currentClockTime());
}

// ---- timers ------------------------------------------------------------------------------------------------

void DMSSessionReporter::rescheduleSessionStartTimer() {
    DMSMeasurement::monitor().logWithLevel(7, 33002, "Scheduling session start timer");
    // The wait is the minimum less the foreground time already gathered by the pending start. A
    // minimum of 10 with 4 seconds gathered fires after 6.
    const double before = persistedConfig_ ? persistedConfig_->engagementTimeBeforeSessionStart() : 0;
    // weak_from_this is empty unless a shared_ptr owns the reporter, as the factory ensures; with
    // an empty pointer the block logs nothing.
    std::weak_ptr<DMSSessionReporter> weak = weak_from_this();
    sessionStartTimer_->runAfterDelay(minimumSessionInterval() - before, [weak] {
        if (auto self = weak.lock()) {
            self->logSessionStartEvent();
        }
    });
}

void DMSSessionReporter::rescheduleUserEngagementTimer() {
    DMSMeasurement::monitor().logWithLevel(7, 33003, "Scheduling user engagement timer");
    const double interval = DMSMeasurement::remoteConfig().sessionEventUserEngagementInterval();
    // Written as a negation so a NaN interval also stops the timer.
    if (!(interval > 0)) {
        // A server setting of 0 would fire the timer again at once, forever: no periodic "_e" then.
        userEngagementTimer_->cancel();
        return;
    }
    std::weak_ptr<DMSSessionReporter> weak = weak_from_this();
    userEngagementTimer_->runAfterDelay(interval, [weak] {
        // The notification is posted even when the reporter is gone.
        plat::NotificationCenter::defaultCenter().post(kEngagementTimerDidFireNotification);
        if (auto self = weak.lock()) {
            self->logUserEngagementEvent();
        }
    });
}

// ---- events ------------------------------------------------------------------------------------------------

void DMSSessionReporter::logSessionStartEvent() {
    auto& log = DMSMeasurement::monitor();
    // The pending flag stays set, so the next activation tries the session start again.
    if (!DMSIsAppActive()) {
        log.logWithLevel(7, 33005, "Session start event not logged. Application is not active");
        return;
    }
    // Properties advance before the reporting check, so session number and activity move on even
    // while nothing is logged.
    updatePropertiesForNewSessionStart();
    if (!isReportingEnabled()) {
        return;
    }
    DMSRemoteConfig& config = DMSMeasurement::remoteConfig();
    plat::Dictionary parameters;
    std::optional<plat::Value> sessionID;
    std::optional<plat::Value> sessionNumber;
    if (config.sessionIDEnabled()) {
        // The same seconds value goes into the event and, through setSessionID, into the "_sid"
        // user property.
        sessionID = plat::Value(static_cast<int64_t>(currentClockTime()));
        parameters.set("_sid", *sessionID);
    }
    if (config.sessionNumberEnabled() && persistedConfig_) {
        sessionNumber = plat::Value(persistedConfig_->sessionNumber());
        parameters.set("_sno", *sessionNumber);
    }
    setSessionID(sessionID, sessionNumber);
    DMSAnalytics::logInternalEventWithOrigin("auto", "_s", parameters);
}

void DMSSessionReporter::logUserEngagementEvent() {
    logUserEngagementEventWithScreen(nullptr);
}

void DMSSessionReporter::logUserEngagementEventWithScreen(const DMSScreen* screen) {
    if (!DMSIsAppActive()) {
        DMSMeasurement::monitor().logWithLevel(7, 33006, "User engagement event not logged. Application is not active");
        return;
    }
    if (isReportingEnabled()) {
        plat::Dictionary parameters;
        // The duration is sent in milliseconds: 2.5 seconds becomes 2500.
        parameters.set("_et", plat::Value(static_cast<int64_t>(incurredEngagementTime() * 1000)));
        if (screen) {
            for (const auto& [key, value] : DMSScreenParametersForScreen(*screen)) {
                parameters.set(key, value);
            }
        }
        DMSAnalytics::logInternalEventWithOrigin("auto", "_e", parameters);
    }
    // The period restarts whether or not an event was logged, so time spent while reporting is
    // disabled is never reported later.
    setEngagementStartUptime(currentUptime());
    if (persistedConfig_) {
        // Every engagement counts as session activity, which keeps an active session from
        // expiring.
        persistedConfig_->setLastSessionActivityClockTime(currentClockTime());
    }
    // Re-arming after each "_e" makes the event periodic while the app stays active.
    rescheduleUserEngagementTimer();
}

// ---- the app and its screens -------------------------------------------------------------------------------

void DMSSessionReporter::handleAppDidBecomeActive() {
    // Time spent in the background is not counted as engagement.
    setEngagementStartUptime(currentUptime());
    rescheduleUserEngagementTimer();
    if (!persistedConfig_) {
        return;
    }
    // Only an expired session starts a fresh pending start with zero gathered time. A start still
    // pending keeps its time.
    if (shouldStartNewSession()) {
        persistedConfig_->setStartNewSession(true);
        persistedConfig_->setEngagementTimeBeforeSessionStart(0);
    }
    if (persistedConfig_->startNewSession()) {
        // Both properties are set to none until the "_s" event sets them again.
        setSessionID(std::nullopt, std::nullopt);
        if (DMSMeasurement::remoteConfig().sessionImmediateStartEnabled()) {
            logSessionStartEvent();
        } else {
            rescheduleSessionStartTimer();
        }
    }
}

void DMSSessionReporter::handleAppWillResignActiveWithScreen(const DMSScreen* screen) {
    // Taken before the engagement event restarts the period: the time of a pending session must not be lost.
    const double incurred = incurredEngagementTime();
    // This logs "_e", restarts the period and re-arms the engagement timer; the cancel below
    // undoes that re-arm.
    logUserEngagementEventWithScreen(screen);
    userEngagementTimer_->cancel();
    if (persistedConfig_ && persistedConfig_->startNewSession()) {
        sessionStartTimer_->cancel();
        // The next activation waits only for the rest. With a minimum of 10 and 4 seconds here,
        // the timer is armed for 6.
        persistedConfig_->setEngagementTimeBeforeSessionStart(persistedConfig_->engagementTimeBeforeSessionStart() +
                                                              incurred);
    }
}

void DMSSessionReporter::handleScreenDidChangeFromScreen(const DMSScreen* previous, const DMSScreen*) {
    // Screen changes log "_e" for the screen left, only after at least one second on it. The first
    // screen, which has no previous one, logs nothing.
    if (previous && incurredEngagementTime() >= 1.0) {
        logUserEngagementEventWithScreen(previous);
    }
}
