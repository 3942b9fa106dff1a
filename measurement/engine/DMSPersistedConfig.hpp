#pragma once
// The engine's small memory that survives restarts: upload and back-off times, identifiers, session and
// search-ad state, and the install's random day-boundary offset. A typed front end over one preference
// suite; every typed read and write runs on its own serial queue.

#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/foundation/DamagedFile.hpp"
#include "platform/foundation/Value.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

class DMSUserDefaults;

class DMSPersistedConfig {
public:
    static constexpr const char* kSuiteName = "com.razoza.rmp.measurement";

    // None (reported as 27001) when the shared instance could not be made.
    static DMSPersistedConfig* sharedInstance();
    // None for an empty suite name.
    static std::unique_ptr<DMSPersistedConfig> initWithSuiteName(const std::string& suiteName);
    ~DMSPersistedConfig();
    DMSPersistedConfig(const DMSPersistedConfig&) = delete;
    DMSPersistedConfig& operator=(const DMSPersistedConfig&) = delete;

    double lastDeleteStaleBundlesTimestamp();
    void setLastDeleteStaleBundlesTimestamp(double value);
    // Whether the search-ad lookup was answered (attributed or not); a damaged answer reads as none.
    std::optional<plat::Value> searchAdCampaignValue();
    // Only a yes or no is kept.
    void setSearchAdCampaignValue(const std::optional<plat::Value>& value);
    double lastSearchAdLookUpTimestamp();
    void setLastSearchAdLookUpTimestamp(double value);
    int64_t searchAdRetryCount();
    void setSearchAdRetryCount(int64_t value);
    std::optional<std::string> appInstanceID();
    void setAppInstanceID(const std::optional<std::string>& value);
    std::optional<std::string> appIDFromRMP();
    void setAppIDFromRMP(const std::optional<std::string>& value);
    std::optional<std::string> appIDFromAdNet();
    void setAppIDFromAdNet(const std::optional<std::string>& value);
    std::optional<std::string> hashedIDFA();
    void setHashedIDFA(const std::optional<std::string>& value);
    // Written by the core's analytics configuration into the application's own preferences: 1 enabled, 2
    // disabled, 0 never written (or damaged, said once).
    int64_t measurementEnabledState();
    // A new stamp (or none) also drops the meeting kept for the stamp before.
    double lastBackoffTimestamp();
    void setLastBackoffTimestamp(double value);
    // The clock's time at which a launch first found the back-off stamp `stamp` ahead of it (the clock was
    // set back since the reply), kept beside the stamp it belongs to; none when no launch met this stamp so.
    std::optional<double> backoffFirstMetAhead(double stamp);
    // Kept only for a stamp ahead of the meeting, both times a clock can have stamped.
    void setBackoffFirstMetAhead(double stamp, double met);
    double lastSuccessfulUploadTimestamp();
    void setLastSuccessfulUploadTimestamp(double value);
    double lastFailedUploadTimestamp();
    void setLastFailedUploadTimestamp(double value);
    // A failed answer of the measurement host: its time as the last failure and, for a back-off, as the
    // back-off stamp too (dropping the meeting kept for the stamp before), in one write of the file that is
    // on disk before the call returns, so a process killed at any moment after keeps all of them or none.
    void setFailedAnswerTimestamp(double value, bool backOff);
    std::optional<std::string> appVersion();
    void setAppVersion(const std::optional<std::string>& value);
    std::optional<std::string> osVersion();
    void setOSVersion(const std::optional<std::string>& value);
    // Seconds in [0, 86400), drawn once per install; while the suite cannot be read, once for the launch.
    double midnightOffset();
    double lastMonitorDataSampledTimestamp();
    void setLastMonitorDataSampledTimestamp(double value);
    int64_t firstOpenTimestampMilliseconds();
    void setFirstOpenTimestampMilliseconds(int64_t value);
    std::optional<plat::Value> configServerLastModifiedString();
    void setConfigServerLastModifiedString(const std::optional<std::string>& value);
    std::optional<plat::Value> deferredAnalyticsCollection();
    void setDeferredAnalyticsCollection(const std::optional<plat::Value>& value);
    std::optional<plat::Value> loadTimestampValue();
    void setLoadTimestampValue(const std::optional<plat::Value>& value);
    bool startNewSession();
    void setStartNewSession(bool value);
    double lastSessionActivityClockTime();
    void setLastSessionActivityClockTime(double value);
    double engagementTimeBeforeSessionStart();
    void setEngagementTimeBeforeSessionStart(double value);
    int64_t sessionNumber();
    void setSessionNumber(int64_t value);
    // Opens of the measurement database that failed in a row, across launches.
    int64_t databaseFailedOpenCount();
    void setDatabaseFailedOpenCount(int64_t value);

    // Typed primitives, each one synchronous block on the serial queue.
    int64_t int64ForKey(const std::string& key);
    int64_t int64ForKey(const std::string& key, DMSUserDefaults& userDefault);
    double doubleForKey(const std::string& key);
    std::optional<std::string> stringForKey(const std::string& key);
    void setInt64(int64_t value, const std::string& key);
    void setDouble(double value, const std::string& key);
    void setString(const std::optional<std::string>& value, const std::string& key);

    void clearValues();
    void scheduleSynchronizeToDisk();
    void synchronizeToDisk();
    const std::string& name() const { return name_; }
    // Whether the suite's file is there but cannot be read now (a permission, too many open files, an I/O
    // error). What it keeps (the app instance ID, the back-off, the upload times) is then unknown, not
    // absent: nothing is made anew over it and nothing is uploaded, said once in a line naming the file.
    // Tries the read again; once it reads, a later failure is said again.
    bool cannotBeReadNow();

    explicit DMSPersistedConfig(const std::string& suiteName);

private:
    std::optional<plat::Value> objectForKey(const std::string& key);
    // Why a stored value cannot be one the client wrote; none when it can.
    using FaultOf = std::function<std::optional<std::string>(const plat::Value&)>;
    // The stored value, unless it is damage: that is said in one line naming the file and the value (`what`,
    // or else the key), and the key removed, so the value starts over as a missing one does.
    std::optional<plat::Value> soundObjectForKey(const std::string& key, const FaultOf& faultOf,
                                                 std::string_view aftermath = "it starts over",
                                                 std::string_view what = {});
    // The same for a value of another store, kept in `file`.
    std::optional<plat::Value> soundObjectIn(DMSUserDefaults& store, const std::string& file,
                                             const std::string& key, const FaultOf& faultOf,
                                             std::string_view aftermath, std::string_view what);
    // A time in seconds since 1970 (0: none), which may be ahead of the clock but not past the latest time a
    // clock can have stamped.
    double storedTime(const std::string& key);
    double storedNumber(const std::string& key, double min, double max);
    int64_t storedInteger(const std::string& key, int64_t min, int64_t max);
    // An identifier of at most 256 bytes of the given kind, or (no kind) a version text of at most 256 bytes.
    std::optional<std::string> storedText(const std::string& key, std::optional<plat::IdentifierBytes> bytes);
    void synchronizeAfterWriteOf(const std::string& key);
    void setObject(const std::optional<plat::Value>& value, const std::string& key);

    std::string name_;
    std::unique_ptr<DMSUserDefaults> userDefaults_;
    plat::DispatchQueuePtr serialQueue_;
    // The day boundary of a launch that could not read the install's own, drawn for that launch only (serial
    // queue).
    std::optional<double> launchMidnightOffset_;
};
