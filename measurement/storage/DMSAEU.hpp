#pragma once
// Facts about the device and the app, file locations and operations, the app's service options file, the
// keychain and random numbers, as the measurement client reads them from the platform.

#include "platform/foundation/Error.hpp"
#include "platform/foundation/Value.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace plat {
class UIApplication;
}

class DMSAEU {
public:
    // The hardware model code (`uname` machine); none when uname fails. Read once.
    static std::optional<std::string> deviceModel();
    static std::string systemVersion();
    // Major version above 6; computed once.
    static bool isOSSupported();
    // Running in an app extension (the main bundle's path ends ".appex").
    static bool isAEX();
    // None in an app extension or where there is no application class.
    static std::shared_ptr<plat::UIApplication> sharedApplication();
    static std::optional<std::string> appStoreRURL();
    // The receipt is a sandbox receipt.
    static bool isASRS();
};

// <Application Support>/Razoza/Measurement/<name>; empty for an empty name.
std::string DMSMeasurementFilePath(std::string_view name);
// <Library>/Preferences/<name>.plist; empty for an empty name.
std::string DMSPreferencesFilePath(std::string_view name);
bool DMSExcludePathFromBackup(std::string_view path, plat::Error* error);
// The latest time a time stored by the client may be where a time ahead of the clock is read otherwise (as
// now, or by its distance from now): 2100, or a day ahead of a clock already past it. Beyond it no clock wrote
// the time, and arithmetic on it would leave the range of the values it becomes.
double DMSLatestStoredTime();
// Says, whatever the logging settings, that a value read back from a file of the client cannot be one the
// client wrote, and what happens instead: one line on standard error,
// "[measurement] <what> in <file> is damaged (<fault>); <aftermath>".
void DMSReportDamagedValue(std::string_view file, std::string_view what, std::string_view fault,
                           std::string_view aftermath);
bool DMSDeleteFileAtPath(std::string_view path, plat::Error* error);

class DMSInfoPlistFileUtil {
public:
    static std::optional<std::string> razozaServiceInfoPlistPath();
    static std::optional<plat::Dictionary> dictionaryFromRazozaServiceInfoPlist();
};

class DMSKeychainWrapper {
public:
    // None when the identifier or the app ID is empty.
    static std::optional<plat::Dictionary> searchDirectoryForIdentifier(std::string_view identifier,
                                                                        std::string_view appID);
    static std::optional<plat::Data> keychainDataWithIdentifier(std::string_view identifier, std::string_view appID);
    static std::optional<std::string> keychainValueWithIdentifier(std::string_view identifier,
                                                                  std::string_view appID);
    static bool upsertKeychainValue(std::string_view value, std::string_view identifier, std::string_view appID);
    static void deleteKeychainValueWithIdentifier(std::string_view identifier, std::string_view appID);
};

class DMSNumericUtil {
public:
    // 0 when the random source fails (reported as 26004).
    static int64_t randomInt64();
};
