#include "push/RadIrivozTracker.hpp"

#include "push/RadIrivoz.hpp"
#include "push/RadIrivozHelper.hpp"
#include "push/RadIrivozRequests.hpp"
#include "push/RadIrivozKeys.hpp"
#include "platform/dispatch/Clock.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/foundation/DamagedFile.hpp"
#include "platform/foundation/Format.hpp"
#include "platform/foundation/NeverDestroyed.hpp"
#include "platform/foundation/UserDefaults.hpp"
#include "platform/uikit/UIApplication.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <optional>

namespace {

constexpr const char* kUnsentActiveTime = "RV_UNSENT_ACTIVE_TIME";
// Added to every measured period: the moments around the transitions themselves.
constexpr double kFocusPadding = 0.5;
// A period outside 0..1 day comes from a clock change, not from use.
constexpr double kMaxFocusPeriod = 86400.0;
constexpr double kMinReportedTime = 30.0;
// The most the store keeps: a total still below the report threshold plus one bounded period. Time the
// service has not taken yet (reports on their way, or failed) counts against it too, and what no longer fits
// is dropped with one line. Anything outside 0..this was not written by this tracker.
constexpr double kMaxUnsentActiveTime = kMinReportedTime + kMaxFocusPeriod + kFocusPadding;

struct TrackerState {
    std::mutex mutex;
    bool lastFocusToBackground = true;
    double lastOpenedTime = 0;
    plat::UIBackgroundTaskIdentifier focusTask = plat::UIBackgroundTaskInvalid;
    // -1 while the stored value is not loaded yet.
    std::optional<double> unsentActiveTime;
    // Of the stored time, the seconds that reports on their way carry. They stay stored until the service has
    // them, so a process killed first sends them again at the next launch; but no other report may carry them
    // meanwhile, or the service would count them twice.
    double reportedInFlight = 0;
    // Seconds measured while the stored time could not be read (the standard user defaults unreadable): kept
    // here rather than written over the stored time, and added to it once it can be read.
    double unstored = 0;
};

TrackerState& trackerState() {
    static plat::NeverDestroyed<TrackerState> state;
    return *state;
}

template <class F> auto withTracker(F&& fn) {
    std::lock_guard lock(trackerState().mutex);
    return fn(trackerState());
}

plat::UserDefaults& trackerDefaults() {
    return plat::UserDefaults::standardUserDefaults();
}

// One keyed batch: the push player, and the e-mail player when there is one (with its auth hash).
template <class Make>
std::map<std::string, RadIrivozRequestPtr> focusBatch(const std::string& playerId, Make make) {
    std::map<std::string, RadIrivozRequestPtr> requests;
    requests["push"] = make(playerId, std::nullopt);
    if (auto emailUserId = RadIrivoz::mEmailUserId()) {
        requests["email"] = make(*emailUserId, RadIrivoz::mEmailAuthToken());
    }
    return requests;
}

// Keeps `total` seconds as unsent, at most kMaxUnsentActiveTime: what is stored is read back against that same
// bound at the next launch. Time that no longer fits is dropped with one line, not kept to be refused later.
void keepUnsentActiveTime(double total) {
    if (total > kMaxUnsentActiveTime) {
        RadIrivoz::radirivoz_Log(ONE_S_LOG_LEVEL::ONE_S_LL_WARN,
                                 plat::format("RadIrivoz keeps at most %.1f s of unreported active time: %.1f s of "
                                              "%.1f s are dropped",
                                              kMaxUnsentActiveTime, total - kMaxUnsentActiveTime, total));
        total = kMaxUnsentActiveTime;
    }
    RadIrivozTracker::saveUnsentActiveTime(total);
}

// The service answered a report of `reported` seconds, or the report failed: either way it is no longer on
// its way. Only seconds the service took leave the store; the rest stays there for the next report.
void reportAnswered(double reported, bool taken) {
    withTracker([&](TrackerState& s) { s.reportedInFlight = std::max(0.0, s.reportedInFlight - reported); });
    if (taken) {
        RadIrivozTracker::saveUnsentActiveTime(RadIrivozTracker::getUnsentActiveTime() - reported);
    }
}

// Reports `seconds` of the stored time. They stay stored until an answer shows the service has them.
void sendActiveTime(const std::string& playerId, double seconds) {
    withTracker([&](TrackerState& s) { s.reportedInFlight += seconds; });
    RadIrivozTracker::beginBackgroundFocusTask();
    const auto appId = RadIrivoz::app_id();
    const plat::Value netType = RadIrivozHelper::getNetType();
    auto requests = focusBatch(playerId, [&](const std::string& id, const std::optional<std::string>& token) {
        return RIRequestOnFocus::withUserId(id, appId, plat::Value("ping"), plat::Value(1),
                                            plat::Value(seconds), netType, token);
    });
    // A batch refused because the app is terminating answers before this returns.
    RadIrivozClient::sharedClient().executeSimultaneousRequests(
        requests,
        [seconds](const plat::Dictionary& results, const std::map<std::string, plat::Error>& errors) {
            const auto failed = errors.find("push");
            reportAnswered(seconds, results.contains("push") || failed == errors.end() ||
                                        RadIrivozClient::serviceTook(failed->second));
        });
    // The client sends the batch on its own queue; the app need only stay awake until it is handed over.
    RadIrivozTracker::endBackgroundFocusTask();
}

// Reports the stored time that no report carries yet, once there is enough of it.
void sendUnreportedActiveTime(const std::string& playerId) {
    const double inFlight = withTracker([](TrackerState& s) { return s.reportedInFlight; });
    if (const double unreported = RadIrivozTracker::getUnsentActiveTime() - inFlight;
        unreported >= kMinReportedTime) {
        sendActiveTime(playerId, unreported);
    }
}

} // namespace

void RadIrivozTracker::onFocus(bool toBackground) {
    if (RadIrivoz::requiresUserPrivacyConsent()) {
        return;
    }
    const bool repeated = withTracker([&](TrackerState& s) {
        if (s.lastFocusToBackground == toBackground) {
            return true;
        }
        s.lastFocusToBackground = toBackground;
        return false;
    });
    if (repeated) {
        return;
    }
    const double now = plat::Clock::now();
    const auto playerId = RadIrivoz::mUserId();
    if (toBackground) {
        trackerDefaults().setDouble(RadIrivozKeys::lastClosedTime, now);
        trackerDefaults().synchronize();
        const double elapsed = now - withTracker([](TrackerState& s) { return s.lastOpenedTime; }) + kFocusPadding;
        if (elapsed < 0 || elapsed > kMaxFocusPeriod) {
            return;
        }
        // Stored first: while there is no player to report it for, and until the service has the report.
        keepUnsentActiveTime(getUnsentActiveTime() + elapsed);
        if (playerId) {
            sendUnreportedActiveTime(*playerId);
        }
        return;
    }

    setLastOpenedTime(now);
    // A registration that waited for the stored player to be readable tries again too.
    if (!RadIrivoz::sendNotificationTypesUpdate() && (playerId || RadIrivoz::registrationHeld())) {
        RadIrivoz::registerUser();
    }
    const bool badgeCleared = RadIrivoz::clearBadgeCount(false);
    if (!playerId) {
        return;
    }
    // A full report that could not leave before (refused as the app quit, failed, or cut off by the end of
    // the process) goes now, not after the next period: a launch that again ends with the app quitting in
    // front would keep it back once more.
    sendUnreportedActiveTime(*playerId);
    if (!badgeCleared) {
        return;
    }
    const auto appId = RadIrivoz::app_id();
    RadIrivozClient::sharedClient().executeSimultaneousRequests(
        focusBatch(*playerId,
                   [&](const std::string& id, const std::optional<std::string>& token) {
                       return RIRequestOnFocus::withUserId(id, appId, plat::Value(0), token);
                   }),
        nullptr, nullptr);
}

double RadIrivozTracker::getUnsentActiveTime() {
    if (auto cached = withTracker([](TrackerState& s) { return s.unsentActiveTime; }); cached && *cached >= 0) {
        return *cached;
    }
    if (trackerDefaults().isUnreadable()) {
        return withTracker([](TrackerState& s) { return s.unstored; });
    }
    double seconds = 0;
    std::optional<std::string> fault;
    const auto stored = trackerDefaults().object(kUnsentActiveTime);
    if (stored) {
        // Nothing this tracker keeps is outside 0..kMaxUnsentActiveTime: anything else was not written by it.
        fault = stored->isNumber() && !stored->isBool()
                    ? plat::storedNumberFault(stored->doubleValue(), 0, kMaxUnsentActiveTime)
                    : std::optional<std::string>("no number");
        if (fault) {
            RadIrivozHelper::reportDamagedStoredValue(trackerDefaults(), kUnsentActiveTime,
                                                      "unreported active time", *stored, *fault, false);
        } else {
            seconds = stored->doubleValue();
        }
    }
    const double unstored = withTracker([](TrackerState& s) { return std::exchange(s.unstored, 0.0); });
    if (fault || unstored > 0) {
        keepUnsentActiveTime(seconds + unstored);
        return withTracker([](TrackerState& s) { return s.unsentActiveTime.value_or(0); });
    }
    if (stored) {
        withTracker([&](TrackerState& s) { s.unsentActiveTime = seconds; });
    }
    return seconds;
}

void RadIrivozTracker::saveUnsentActiveTime(double seconds) {
    // Stored as the read back takes it: 0..kMaxUnsentActiveTime (a negative count or no number is none).
    seconds = std::isfinite(seconds) ? std::clamp(seconds, 0.0, kMaxUnsentActiveTime) : 0.0;
    if (trackerDefaults().isUnreadable()) {
        // The total the caller made holds what was measured here only; the stored time joins it later.
        withTracker([&](TrackerState& s) { s.unstored = seconds; });
        return;
    }
    withTracker([&](TrackerState& s) { s.unsentActiveTime = seconds; });
    trackerDefaults().set(kUnsentActiveTime, plat::Value(seconds));
    trackerDefaults().synchronize();
}

void RadIrivozTracker::beginBackgroundFocusTask() {
    auto application = plat::UIApplication::sharedApplication();
    if (!application) {
        return;
    }
    const plat::UIBackgroundTaskIdentifier task =
        application->beginBackgroundTaskWithExpirationHandler([] { endBackgroundFocusTask(); });
    withTracker([&](TrackerState& s) { s.focusTask = task; });
}

void RadIrivozTracker::endBackgroundFocusTask() {
    const auto task = withTracker([](TrackerState& s) { return std::exchange(s.focusTask, plat::UIBackgroundTaskInvalid); });
    auto application = plat::UIApplication::sharedApplication();
    if (application && task != plat::UIBackgroundTaskInvalid) {
        application->endBackgroundTask(task);
    }
}

void RadIrivozTracker::setLastOpenedTime(double secondsSince1970) {
    withTracker([&](TrackerState& s) { s.lastOpenedTime = secondsSince1970; });
}

void RadIrivozTracker::resetLocals() {
    withTracker([](TrackerState& s) {
        s.unsentActiveTime.reset();
        s.focusTask = plat::UIBackgroundTaskInvalid;
        s.lastOpenedTime = 0;
        s.lastFocusToBackground = true;
        s.reportedInFlight = 0;
        s.unstored = 0;
    });
}
