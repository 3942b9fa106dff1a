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
#include <utility>
#include <vector>

namespace {

// Added to every measured period: the moments around the transitions themselves.
constexpr double kFocusPadding = 0.5;
// A period outside 0..1 day comes from a clock change, not from use.
constexpr double kMaxFocusPeriod = 86400.0;
constexpr double kMinReportedTime = 30.0;
// The most the store keeps of a player's time: a total still below the report threshold plus one bounded
// period. Anything outside 0..this was not written by this tracker. A report may carry more (what was kept
// and the period just measured); what no report carries beyond it is dropped with one line.
constexpr double kMaxUnsentActiveTime = kMinReportedTime + kMaxFocusPeriod + kFocusPadding;

// The players a report goes to. Each has its own share of the time: one request of a batch may be taken
// while the other fails, and only the player whose request failed is owed its time again.
enum class Player { push, email };

struct PlayerShare {
    PlayerShare(const char* key, const char* what) : key(key), what(what) {}

    const char* key;  // in the standard user defaults
    const char* what; // in the lines about it
    // The stored value, once read.
    std::optional<double> stored;
    // Of the time owed, the seconds that reports on their way carry. They stay owed until the service has
    // them, so a process killed first sends them again at the next launch; but no other report may carry them
    // meanwhile, or the service would count them twice.
    double reportedInFlight = 0;
    // Owed seconds beyond what the store keeps: only reports on their way carry them, so they live here until
    // the answer.
    double overBound = 0;
    // Seconds measured while the stored time could not be read (the standard user defaults unreadable): kept
    // here rather than written over the stored time, and added to it once it can be read.
    double unstored = 0;
};

struct TrackerState {
    std::mutex mutex;
    bool lastFocusToBackground = true;
    double lastOpenedTime = 0;
    plat::UIBackgroundTaskIdentifier focusTask = plat::UIBackgroundTaskInvalid;
    PlayerShare push{"RV_UNSENT_ACTIVE_TIME", "unreported active time"};
    PlayerShare email{"RV_UNSENT_EMAIL_ACTIVE_TIME", "unreported e-mail active time"};

    PlayerShare& share(Player player) { return player == Player::push ? push : email; }
};

TrackerState& trackerState() {
    static plat::NeverDestroyed<TrackerState> state;
    return *state;
}

template <class F> auto withTracker(F&& fn) {
    std::lock_guard lock(trackerState().mutex);
    return fn(trackerState());
}

template <class F> auto withShare(Player player, F&& fn) {
    return withTracker([&](TrackerState& s) { return fn(s.share(player)); });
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

void keepOwedTime(Player player, double total);

// What the store keeps of the player's time (0 when none is stored).
double storedTime(Player player) {
    if (auto cached = withShare(player, [](PlayerShare& s) { return s.stored; })) {
        return *cached;
    }
    if (trackerDefaults().isUnreadable()) {
        return withShare(player, [](PlayerShare& s) { return s.unstored; });
    }
    const auto [key, what] = withShare(player, [](PlayerShare& s) { return std::pair(s.key, s.what); });
    double seconds = 0;
    std::optional<std::string> fault;
    const auto stored = trackerDefaults().object(key);
    if (stored) {
        // Nothing this tracker keeps is outside 0..kMaxUnsentActiveTime: anything else was not written by it.
        fault = stored->isNumber() && !stored->isBool()
                    ? plat::storedNumberFault(stored->doubleValue(), 0, kMaxUnsentActiveTime)
                    : std::optional<std::string>("no number");
        if (fault) {
            RadIrivozHelper::reportDamagedStoredValue(trackerDefaults(), key, what, *stored, *fault, false);
        } else {
            seconds = stored->doubleValue();
        }
    }
    const auto [unstored, overBound] = withShare(
        player, [](PlayerShare& s) { return std::pair(std::exchange(s.unstored, 0.0), s.overBound); });
    if (fault || unstored > 0) {
        keepOwedTime(player, seconds + unstored + overBound);
        return withShare(player, [](PlayerShare& s) { return s.stored.value_or(0); });
    }
    if (stored) {
        withShare(player, [&](PlayerShare& s) { s.stored = seconds; });
    }
    return seconds;
}

// Stores the player's time as the read back takes it: 0..kMaxUnsentActiveTime (a negative count or no number
// is none). Nothing is owed beyond it then.
void storeTime(Player player, double seconds) {
    seconds = std::isfinite(seconds) ? std::clamp(seconds, 0.0, kMaxUnsentActiveTime) : 0.0;
    if (trackerDefaults().isUnreadable()) {
        // The total the caller made holds what was measured here only; the stored time joins it later.
        withShare(player, [&](PlayerShare& s) {
            s.unstored = seconds;
            s.overBound = 0;
        });
        return;
    }
    const char* key = withShare(player, [&](PlayerShare& s) {
        s.stored = seconds;
        s.overBound = 0;
        return s.key;
    });
    trackerDefaults().set(key, plat::Value(seconds));
    trackerDefaults().synchronize();
}

// All the time the player is owed: what is stored and what only reports on their way carry beyond it.
double owedTime(Player player) {
    return storedTime(player) + withShare(player, [](PlayerShare& s) { return s.overBound; });
}

// The player is owed `total` seconds. Beyond what reports on their way carry, at most kMaxUnsentActiveTime of
// it waits for a later report: what does not fit is dropped with one line, not kept to be refused later. The
// store keeps up to that bound, as it is read back at the next launch.
void keepOwedTime(Player player, double total) {
    const auto [inFlight, what] =
        withShare(player, [](PlayerShare& s) { return std::pair(s.reportedInFlight, s.what); });
    if (const double waiting = total - inFlight; waiting > kMaxUnsentActiveTime) {
        RadIrivoz::radirivoz_Log(
            ONE_S_LOG_LEVEL::ONE_S_LL_WARN,
            plat::format("RadIrivoz keeps at most %.1f s of %s: %.1f s of %.1f s are dropped",
                         kMaxUnsentActiveTime, what, waiting - kMaxUnsentActiveTime, waiting));
        total = inFlight + kMaxUnsentActiveTime;
    }
    storeTime(player, total);
    if (total > kMaxUnsentActiveTime) {
        withShare(player, [&](PlayerShare& s) { s.overBound = total - kMaxUnsentActiveTime; });
    }
}

// The player's report of `reported` seconds was answered, or failed: either way it is no longer on its way.
// Only seconds the service took are no longer owed; the rest waits for the next report, as far as the bound
// allows.
void reportAnswered(Player player, double reported, bool taken) {
    withShare(player,
              [&](PlayerShare& s) { s.reportedInFlight = std::max(0.0, s.reportedInFlight - reported); });
    if (taken) {
        keepOwedTime(player, owedTime(player) - reported);
    } else if (withShare(player, [](PlayerShare& s) { return s.overBound > 0; })) {
        keepOwedTime(player, owedTime(player));
    }
}

// Whether the service took the request of this key of an answered batch. A request with neither a reply nor
// an error was still unanswered when the batch ran out of time: not known to be taken, so it is owed still.
bool tookRequest(const std::string& key, const plat::Dictionary& results,
                 const std::map<std::string, plat::Error>& errors) {
    if (results.contains(key)) {
        return true;
    }
    const auto failed = errors.find(key);
    return failed != errors.end() && RadIrivozClient::serviceTook(failed->second);
}

struct Share {
    Player player;
    double seconds;
};

// The time of each player that no report carries yet, once there is enough of it, counted as on its way from
// here. `measured` seconds were just added to what each is owed (those of a player without a report to go are
// kept all the same).
std::vector<Share> sharesToReport(bool canReport, bool withEmail, double measured) {
    std::vector<Share> shares;
    for (const Player player : {Player::push, Player::email}) {
        if (player == Player::email && !withEmail) {
            continue;
        }
        const double owed = owedTime(player) + measured;
        const double unreported = owed - withShare(player, [](PlayerShare& s) { return s.reportedInFlight; });
        if (canReport && unreported >= kMinReportedTime) {
            withShare(player, [&](PlayerShare& s) { s.reportedInFlight += unreported; });
            shares.push_back({player, unreported});
        }
        if (measured > 0) {
            keepOwedTime(player, owed);
        }
    }
    return shares;
}

// Reports each player's share. It stays owed until an answer shows the service has it.
void reportShares(const std::string& playerId, const std::optional<std::string>& emailUserId,
                  const std::vector<Share>& shares) {
    if (shares.empty()) {
        return;
    }
    RadIrivozTracker::beginBackgroundFocusTask();
    const auto appId = RadIrivoz::app_id();
    const plat::Value netType = RadIrivozHelper::getNetType();
    std::map<std::string, RadIrivozRequestPtr> requests;
    for (const Share& share : shares) {
        const bool push = share.player == Player::push;
        requests[push ? "push" : "email"] = RIRequestOnFocus::withUserId(
            push ? playerId : *emailUserId, appId, plat::Value("ping"), plat::Value(1),
            plat::Value(share.seconds), netType, push ? std::nullopt : RadIrivoz::mEmailAuthToken());
    }
    // A batch refused because the app is terminating answers before this returns.
    RadIrivozClient::sharedClient().executeSimultaneousRequests(
        requests,
        [shares](const plat::Dictionary& results, const std::map<std::string, plat::Error>& errors) {
            for (const Share& share : shares) {
                reportAnswered(share.player, share.seconds,
                               tookRequest(share.player == Player::push ? "push" : "email", results, errors));
            }
        });
    // The client sends the batch on its own queue; the app need only stay awake until it is handed over.
    RadIrivozTracker::endBackgroundFocusTask();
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
    // The e-mail player's share is measured while there is one: its time starts with it.
    const auto emailUserId = RadIrivoz::mEmailUserId();
    if (toBackground) {
        trackerDefaults().setDouble(RadIrivozKeys::lastClosedTime, now);
        trackerDefaults().synchronize();
        const double elapsed = now - withTracker([](TrackerState& s) { return s.lastOpenedTime; }) + kFocusPadding;
        if (elapsed < 0 || elapsed > kMaxFocusPeriod) {
            return;
        }
        // Kept first: while there is no player to report it for, and until the service has the report. The
        // report carries all that is owed, also where the store keeps less of it.
        const auto shares = sharesToReport(playerId.has_value(), emailUserId.has_value(), elapsed);
        if (playerId) {
            reportShares(*playerId, emailUserId, shares);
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
    reportShares(*playerId, emailUserId, sharesToReport(true, emailUserId.has_value(), 0));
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
    return storedTime(Player::push);
}

void RadIrivozTracker::saveUnsentActiveTime(double seconds) {
    storeTime(Player::push, seconds);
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
        s.focusTask = plat::UIBackgroundTaskInvalid;
        s.lastOpenedTime = 0;
        s.lastFocusToBackground = true;
        for (PlayerShare* share : {&s.push, &s.email}) {
            share->stored.reset();
            share->reportedInFlight = 0;
            share->overBound = 0;
            share->unstored = 0;
        }
    });
}
