#pragma once
// The kit host's back ends: the settings service on settings.example.test
// ("GET /spi/v2/platforms/ios/apps/<id>/settings") and the onboarding service on api.example.test
// ("POST /spi/v1/platforms/ios/apps", "PUT /spi/v1/platforms/ios/apps/<id>"), over a registry of apps keyed
// by API key and bundle identifier. Every request needs "X-Vuzidorazav-API-Key" (401 without) and a developer
// token of 40 lower-case hex digits (403 otherwise). The settings document is made from
// fixtures/kit_settings.json: "app"."status" is "new" for an unknown app, else "activated", with
// "update_required" true when the query's instance, build or display version differ from the registered
// ones. Its "analytics" section holds the event kit's values: the fixture's, with the members a test or a
// script chose (chooseAnalytics, or the devserver's --kit-analytics) put over them. Onboarding forms are
// parsed (400 when malformed) and recorded for tests; an update of an unknown app is 404. Tests script faults
// by adding routes of their own, which take precedence. The forms and the registry are kept within a bound,
// so that a long run of onboardings does not make the server grow.

#include "devserver/MultipartForm.hpp"
#include "devserver/Route.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace devserver {

class Server;

inline constexpr const char* kKitSettingsHost = "settings.example.test";
inline constexpr const char* kKitApiHost = "api.example.test";
inline constexpr const char* kKitSettingsPathPrefix = "/spi/v2/platforms/ios/apps/";
inline constexpr const char* kKitAppsPath = "/spi/v1/platforms/ios/apps";
// How many bytes of onboarding forms the service keeps for the tests, all together, by default; and as many
// of registered apps.
inline constexpr std::uint64_t kKeptOnboardingBytes = 64u << 20;

// The settings document before the app's own members are filled in (fixtures/kit_settings.json).
const std::string& kitSettingsTemplate();

class KitHostService {
public:
    struct App {
        std::string apiKey;
        std::string identifier;
        std::string instance;
        std::string buildVersion;
        std::string displayVersion;
    };
    // One onboarding request as the service saw it.
    struct Onboarding {
        std::string method;
        std::string path;
        int status = 0;
        std::string problem;           // why a malformed body was refused
        std::optional<ParsedForm> form; // none when malformed
        // The form's parts were let go, to keep the service's memory bounded (its boundary and the rest of
        // the onboarding stay).
        bool released = false;
    };

    // Registers the app; past the bound the apps registered longest ago are forgotten (their settings then
    // say "new" again, as for an app never onboarded).
    void registerApp(App app);
    std::optional<App> app(const std::string& apiKey, const std::string& identifier) const;
    std::vector<App> apps() const;
    std::vector<Onboarding> onboardings() const;

    // Puts the members of `jsonObject` over the "analytics" section of every settings document from now on
    // (a member set to null is taken out). False, and nothing changed, when the text is no JSON object.
    bool chooseAnalytics(std::string_view jsonObject);

    // The onboarding forms are kept up to `bytes` in all, and the registered apps as much; past it the oldest
    // forms let go of their parts (`released`) and the apps registered longest ago are forgotten.
    void setKeptBytes(std::uint64_t bytes);

    Reply settings(const RecordedRequest& request);
    Reply createApp(const RecordedRequest& request);
    Reply updateApp(const RecordedRequest& request);

private:
    Reply onboard(const RecordedRequest& request, std::optional<std::string> updatedIdentifier);

    mutable std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, App> apps_;
    std::vector<Onboarding> onboardings_;
    KeptBytes keptForms_{kKeptOnboardingBytes};
    KeptEntries<std::pair<std::string, std::string>> keptApps_{kKeptOnboardingBytes};
    std::string analyticsChoices_ = "{}"; // JSON object text
};

std::shared_ptr<KitHostService> installKitHostRoutes(Server& server);
// The service installKitHostRoutes put on `server` last; null when there is none.
std::shared_ptr<KitHostService> kitHostService(const Server& server);

} // namespace devserver
