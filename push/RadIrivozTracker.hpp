#pragma once
// How long the app is in the foreground, reported to the push service once 30 s have added up (for the push
// player and the e-mail player, each owed its own share until the service took it), and the player refresh
// when the app comes back. Class methods over process-wide state; the application-delegate hooks call
// onFocus.

class RadIrivozTracker {
public:
    RadIrivozTracker() = delete;

    // True when the app resigns active or terminates, false when it became active.
    static void onFocus(bool toBackground);
    // Foreground seconds the push player's service does not have yet, those of reports still on their way
    // included, as stored ("RV_UNSENT_ACTIVE_TIME", at most a day and the report threshold; a report on its
    // way may carry more); 0 when none are stored.
    static double getUnsentActiveTime();
    static void saveUnsentActiveTime(double seconds);
    static void beginBackgroundFocusTask();
    static void endBackgroundFocusTask();
    static void setLastOpenedTime(double secondsSince1970);
    static void resetLocals();
};
