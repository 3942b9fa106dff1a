/*
 * Serves the kit host's settings and onboarding routes from one KitHostService. It keeps a
 * registry of apps keyed by API key and identifier, a record of onboarding requests, and the
 * analytics members chosen for settings documents. Every handler first applies kitRefusal. After
 * that, settings builds a fresh document from the template, while onboard parses a multipart form
 * and registers the app it names. Byte ledgers bound both the registry and the record: forgotten
 * apps are erased and old forms give up their parts. A process-wide map lets kitHostService find
 * the service installed on a given Server.
 */
#include "devserver/KitHostRoutes.hpp"

#include "devserver/FormEncoding.hpp"
#include "devserver/JsonBodies.hpp"
#include "devserver/Server.hpp"

#include <nlohmann/json.hpp>


namespace devserver {
// Generated from fixtures/kit_settings.json when CMake configures.
std::string kitSettingsTemplateText();
} // namespace devserver

namespace devserver {

namespace {

using ordered_json = nlohmann::ordered_json;

// Exactly 40 characters, all lower-case hex digits, so upper-case letters fail.
bool isDeveloperToken(const std::string& token) {
    return token.size() == 40 &&
           token.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// 401 without an API key, 403 without a well-formed developer token; none when both are there.
std::optional<Reply> kitRefusal(const RecordedRequest& request) {
    // The API key is checked first, so a request lacking both gets 401, not 403.
    if (request.header("x-vuzidorazav-api-key").empty())
        return Reply::json(401, R"({"error":"missing API key"})");
    if (!isDeveloperToken(request.header("x-vuzidorazav-developer-token")))
        return Reply::json(403, R"({"error":"invalid developer token"})");
    return std::nullopt;
}

// An absent part and an empty one both give "", so onboard refuses either as a missing identifier.
std::string kitPartText(const ParsedForm& form, std::string_view name) {
    const FormPart* part = form.part(name);
    return part ? part->body : std::string();
}

// Only parsed parts count toward keptForms_, so a malformed onboarding without a form costs 0.
std::uint64_t heldFormBytes(const KitHostService::Onboarding& onboarding) {
    if (!onboarding.form) {
        return 0;
    }
    std::uint64_t bytes = 0;
    for (const FormPart& part : onboarding.form->parts) {
        bytes += sizeof part + heldBytes(part.body) + heldBytes(part.name) +
                 (part.fileName ? heldBytes(*part.fileName) : 0);
        for (const auto& [name, value] : part.headers) {
            bytes += sizeof(std::pair<std::string, std::string>) + heldBytes(name) + heldBytes(value);
        }
    }
    return bytes;
}

void releaseForm(KitHostService::Onboarding& onboarding) {
    if (onboarding.form) {
        // Swapping with an empty vector frees the parts' storage, which clear() would keep as
        // capacity.
        std::vector<FormPart>().swap(onboarding.form->parts);
    }
    onboarding.released = true;
}

std::uint64_t heldAppBytes(const KitHostService::App& app) {
    // Its key holds the API key and identifier a second time.
    return sizeof app + 2 * (heldBytes(app.apiKey) + heldBytes(app.identifier)) + heldBytes(app.instance) +
           heldBytes(app.buildVersion) + heldBytes(app.displayVersion);
}

} // namespace

const std::string& kitSettingsTemplate() {
    static const std::string text = kitSettingsTemplateText();
    return text;
}

void KitHostService::registerApp(App app) {
    std::lock_guard lock(mutex_);
    // The key is copied before `app` is moved into the map. Registering the same key again
    // replaces the app and reports its size anew.
    auto key = std::make_pair(app.apiKey, app.identifier);
    const std::uint64_t bytes = heldAppBytes(app);
    apps_[key] = std::move(app);
    for (const auto& forgotten : keptApps_.wrote(key, bytes))
        apps_.erase(forgotten);
}

void KitHostService::setKeptBytes(std::uint64_t bytes) {
    std::lock_guard lock(mutex_);
    // Forms and apps share the one bound. Lowering it releases the oldest forms' parts at once and
    // erases the apps the ledger gives up.
    keptForms_.limit = bytes;
    keptForms_.releaseOldest(onboardings_, heldFormBytes, releaseForm);
    for (const auto& forgotten : keptApps_.setLimit(bytes))
        apps_.erase(forgotten);
}

std::optional<KitHostService::App> KitHostService::app(const std::string& apiKey, const std::string& identifier) const {
    std::lock_guard lock(mutex_);
    auto it = apps_.find({apiKey, identifier});
    if (it == apps_.end())
        return std::nullopt;
    return it->second;
}

// Ordered by API key, then identifier, as the map sorts its keys.
std::vector<KitHostService::App> KitHostService::apps() const {
    std::lock_guard lock(mutex_);
    std::vector<App> all;
    for (const auto& [key, app] : apps_)
        all.push_back(app);
    return all;
}

std::vector<KitHostService::Onboarding> KitHostService::onboardings() const {
    std::lock_guard lock(mutex_);
    return onboardings_;
}

bool KitHostService::chooseAnalytics(std::string_view jsonObject) {
    // Parsed before the lock, within the depth bound. Anything but an object changes nothing.
    const ordered_json choices = parseJsonWithin<ordered_json>(jsonObject);
    if (choices.is_discarded() || !choices.is_object())
        return false;
    std::lock_guard lock(mutex_);
    // Kept member by member, nulls too: they take their member out when the settings are made.
    ordered_json merged = ordered_json::parse(analyticsChoices_);
    for (const auto& [key, value] : choices.items())
        merged[key] = value;
    analyticsChoices_ = merged.dump();
    return true;
}

Reply KitHostService::settings(const RecordedRequest& request) {
    if (auto refused = kitRefusal(request))
        return *refused;
    // What follows the prefix must be an identifier and then "/settings". For example,
    // "com.x/settings" gives "com.x", while "/settings" alone gets 404.
    std::string_view rest = std::string_view(request.path).substr(std::string_view(kKitSettingsPathPrefix).size());
    const std::string_view suffix = "/settings";
    if (!rest.ends_with(suffix) || rest.size() == suffix.size())
        return Reply::json(404, R"({"error":"no such settings"})");
    const std::string identifier = percentDecode(rest.substr(0, rest.size() - suffix.size()), false);
    auto query = formItems(request.query);
    // app() takes mutex_ itself, so it runs before this method locks; a std::mutex cannot be taken
    // twice by one thread.
    auto known = app(request.header("x-vuzidorazav-api-key"), identifier);

    // The template is parsed anew for every request, so no reply shares its document with another.
    ordered_json document = ordered_json::parse(kitSettingsTemplate());
    ordered_json& appMembers = document["app"];
    if (!known) {
        appMembers["status"] = "new";
        appMembers["update_required"] = false;
    } else {
        appMembers["status"] = "activated";
        appMembers["update_required"] = query["instance"] != known->instance ||
                                        query["build_version"] != known->buildVersion ||
                                        query["display_version"] != known->displayVersion;
    }
    {
        std::lock_guard lock(mutex_);
        // merge_patch takes out members chosen as null and merges nested objects into the
        // fixture's.
        document["analytics"].merge_patch(ordered_json::parse(analyticsChoices_));
    }
    return Reply::json(200, document.dump());
}

Reply KitHostService::onboard(const RecordedRequest& request, std::optional<std::string> updatedIdentifier) {
    if (auto refused = kitRefusal(request))
        return *refused;
    // Every request past kitRefusal is recorded, whatever its status. Refused ones (401 or 403)
    // are not.
    Onboarding seen{request.method, request.path, 0, {}, std::nullopt};
    std::string problem;
    seen.form = parseMultipartForm(request, &problem);
    const std::string apiKey = request.header("x-vuzidorazav-api-key");
    Reply reply;
    if (!seen.form) {
        seen.problem = problem;
        reply = Reply::json(400, ordered_json{{"error", problem}}.dump());
    } else if (kitPartText(*seen.form, "app[identifier]").empty()) {
        seen.problem = "no app[identifier]";
        reply = Reply::json(400, R"({"error":"no app[identifier]"})");
    } else if (updatedIdentifier && !app(apiKey, *updatedIdentifier)) {
        reply = Reply::json(404, R"({"error":"no such app"})");
    } else {
        App registered{apiKey, kitPartText(*seen.form, "app[identifier]"),
                       kitPartText(*seen.form, "app[instance_identifier]"),
                       kitPartText(*seen.form, "app[build_version]"), kitPartText(*seen.form, "app[display_version]")};
        ordered_json answer{{"identifier", registered.identifier}, {"status", "activated"}};
        registerApp(std::move(registered));
        reply = Reply::json(updatedIdentifier ? 200 : 201, answer.dump());
    }
    seen.status = reply.status;
    // The lock is taken only here, since app() and registerApp() above take mutex_ themselves.
    // Adding may release older forms' parts.
    std::lock_guard lock(mutex_);
    onboardings_.push_back(std::move(seen));
    keptForms_.add(onboardings_, heldFormBytes, releaseForm);
    return reply;
}

Reply KitHostService::createApp(const RecordedRequest& request) {
    return onboard(request, std::nullopt);
}

Reply KitHostService::updateApp(const RecordedRequest& request) {
    const std::string prefix = std::string(kKitAppsPath) + "/";
    // An empty identifier after the slash finds no app, since every registered app has a non-empty
    // one, and so it gets 404.
    return onboard(request, percentDecode(std::string_view(request.path).substr(prefix.size()), false));
}

namespace {
std::mutex gServicesMutex;
// Holds weak pointers, so this map alone keeps no service alive.
std::map<const Server*, std::weak_ptr<KitHostService>> gServices;
} // namespace

std::shared_ptr<KitHostService> kitHostService(const Server& server) {
    std::lock_guard lock(gServicesMutex);
    auto it = gServices.find(&server);
    return it == gServices.end() ? nullptr : it->second.lock();
}

std::shared_ptr<KitHostService> installKitHostRoutes(Server& server) {
    auto service = std::make_shared<KitHostService>();
    {
        std::lock_guard lock(gServicesMutex);
        // Expired entries are pruned on each install, and installing again on the same server
        // replaces its entry.
        std::erase_if(gServices, [](const auto& entry) { return entry.second.expired(); });
        gServices[&server] = service;
    }
    Route settings;
    settings.method = "GET";
    settings.host = kKitSettingsHost;
    settings.path = kKitSettingsPathPrefix;
    settings.match = PathMatch::Prefix;
    settings.handler = [service](const RecordedRequest& request) { return service->settings(request); };
    server.route(std::move(settings));
    Route create;
    create.method = "POST";
    create.host = kKitApiHost;
    create.path = kKitAppsPath;
    create.handler = [service](const RecordedRequest& request) { return service->createApp(request); };
    server.route(std::move(create));
    Route update;
    update.method = "PUT";
    update.host = kKitApiHost;
    update.path = std::string(kKitAppsPath) + "/";
    update.match = PathMatch::Prefix;
    update.handler = [service](const RecordedRequest& request) { return service->updateApp(request); };
    server.route(std::move(update));
    return service;
}

} // namespace devserver
