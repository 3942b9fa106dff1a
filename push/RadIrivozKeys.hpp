#pragma once
// The push client's keys in the standard user defaults and its start-up settings keys. The defaults keys
// are stored data: they must keep their spelling across releases.

#include <string_view>

struct RadIrivozKeys {
    RadIrivozKeys() = delete;
    static constexpr std::string_view appId = "RV_APP_ID";
    static constexpr std::string_view playerId = "RV_PLAYER_ID";
    static constexpr std::string_view deviceToken = "RV_DEVICE_TOKEN";
    static constexpr std::string_view emailPlayerId = "RV_EMAIL_PLAYER_ID";
    // Present ("no") while the user has turned the subscription off.
    static constexpr std::string_view subscription = "RADIRIVOZ_SUBSCRIPTION";
    // Whether launch URLs open in the in-app web view.
    static constexpr std::string_view inAppLaunchURL = "RADIRIVOZ_INAPP_LAUNCH_URL";
    static constexpr std::string_view registeredWithApple = "RV_REGISTERED_WITH_APPLE";
    // When the last session ended (seconds since 1970).
    static constexpr std::string_view lastClosedTime = "RV_LAST_CLOSED_TIME";
    static constexpr std::string_view promptAnswered = "RI_NOTIFICATION_PROMPT_ANSWERED";

    // Info.plist keys naming the application identifier, newer first.
    static constexpr std::string_view infoAppId = "RadIrivoz_APPID";
    static constexpr std::string_view infoAppIdLegacy = "ZeroDevazo_APPID";
};

// The start-up settings key that decides whether start-up asks for the notification permission.
inline constexpr const char* kOSSettingsKeyAutoPrompt = "kOSSettingsKeyAutoPrompt";
