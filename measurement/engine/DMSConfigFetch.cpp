// The configuration fetch: a conditional GET of this app's configuration, the reply judged by its status, the
// update time stored in one transaction and a new configuration applied in a second, so that a refused body
// leaves the configuration in force.

#include "core/DVUNetwork.hpp"
#include "deployment/Deployment.hpp"
#include "measurement/audiences/DMSAudience.hpp"
#include "measurement/engine/DMSIdentity.hpp"
#include "measurement/engine/DMSMeasurement.hpp"
#include "measurement/engine/DMSMeasurementNetworkBridge.hpp"
#include "measurement/engine/DMSMonitor.hpp"
#include "measurement/engine/DMSPersistedConfig.hpp"
#include "measurement/engine/DMSRemoteConfig.hpp"
#include "measurement/engine/DMSScheduler.hpp"
#include "measurement/messages/DMSPBMessages.hpp"
#include "measurement/storage/DMSCategories.hpp"
#include "measurement/storage/DMSDatabase.hpp"
#include "platform/dispatch/Clock.hpp"
#include "platform/net/PercentCoding.hpp"

namespace {

// The one rule for a fetch the host answered: where the answer arrives (its failure stored at once) and where
// it is handled.
bool configFetchAnswered(int status) {
    // Statuses 200, 204, 304 and 404 count as answered; any other, including 0 when no response
    // arrived, goes to takeAnswer flagged as a failure and ends in the retry branch of the
    // completion handler. For example, a 503 returns false.
    return status == 200 || status == 204 || status == 304 || status == 404;
}

// Only the body's size reaches the log, never its bytes: a 512-byte body is logged as "512 bytes".
std::string configFetchBodyText(const plat::Data& body) {
    return plat::format("%zu bytes", body.size());
}

} // namespace

// Returns nullopt after logging 29010 when either the instance ID or the platform is absent.
// Otherwise it builds the base URL from deployment::kMeasurementURL plus "/config/app/" and the
// encoded app ID.
std::optional<std::string> DMSMeasurement::remoteConfigURLWithAppID(const std::string& appID,
                                                                    const std::optional<std::string>& appInstanceID,
                                                                    const std::optional<std::string>& platform,
                                                                    int64_t sdkVersion) {
    if (!appInstanceID || !platform) {
        monitor().logWithLevel(1, 29010,
                               "Cannot create a URL to fetch a configuration with empty app instance ID or empty "
                               "platform (app instance, platform)",
                               appInstanceID ? plat::Value(*appInstanceID) : plat::Value(),
                               platform ? plat::Value(*platform) : plat::Value());
        return std::nullopt;
    }
    plat::Dictionary query;
    query.set("app_instance_id", plat::Value(*appInstanceID));
    query.set("platform", plat::Value(*platform));
    query.set("rmp_version", plat::Value(sdkVersion));
    // The app ID goes into the path, percent-encoded as a path segment so a '/' or '?' in it
    // cannot change the path or start the query; the instance ID, platform and SDK version go into
    // the query string built by dms_queryString.
    return std::string(deployment::kMeasurementURL) + "/config/app/" + plat::net::percentEncode(appID, plat::net::CharacterSet::pathSegment) + "?" +
           dms_queryString(query);
}

// Without an identity, a parsable URL or a network object, it logs 23125 and returns before
// isNetworkRequestPending_ is set, so no fetch is then marked pending.
void DMSMeasurement::fetchRemoteConfig() {
    auto& log = monitor();
    auto& config = remoteConfig();
    // identity_ is loaded atomically and may still be null; url then stays empty and the
    // invalid-URL branch runs.
    DMSIdentity* identity = identity_.load();
    std::optional<std::string> url;
    if (identity) {
        url = remoteConfigURLWithAppID(appID_, identity->appInstanceID(), std::string("ios"),
                                       DMSIdentity::vivEduzavedovoLibraryVersion());
    }
    auto parsed = url ? plat::URL::parse(*url) : std::nullopt;
    if (!parsed || !network_) {
        log.logWithLevel(1, 23125, "Unable to get configuration. Invalid server URL.");
        return;
    }
    log.logWithLevel(7, 23126, "Fetching configuration from the server");
    plat::Dictionary headers;
    if (persistedConfig_) {
        auto lastModified = persistedConfig_->configServerLastModifiedString();
        // The conditional header is sent only for a non-empty string, so the first fetch is an
        // unconditional GET.
        if (lastModified && lastModified->isString() && !lastModified->asString().empty()) {
            headers.set("If-Modified-Since", *lastModified);
        }
    }
    // Set before the request starts. It is cleared only in the inner closure, just before the
    // completion handler runs.
    isNetworkRequestPending_ = true;
    network_->setTimeoutInterval(config.networkTimeout());
    // Both closures hold only a weak reference, so a controller torn down while the request is in
    // flight makes them return without touching it.
    std::weak_ptr<DMSMeasurementNetworkBridge> bridge = networkBridge();
    network_->getURL(
        parsed, headers, answerQueue_, config.isNetworkBackgroundSessionEnabled(),
        [bridge](std::shared_ptr<const plat::HTTPURLResponse> response, std::optional<plat::Data> data,
                 std::optional<plat::Error> error) {
            auto strong = bridge.lock();
            if (!strong || !strong->controller()) {
                return;
            }
            // A missing response is treated as status 0, which configFetchAnswered reports as a
            // failure.
            const int status = response ? response->statusCode() : 0;
            strong->controller()->takeAnswer(
                status, !configFetchAnswered(status), [bridge, response, data, error] {
                    auto strong = bridge.lock();
                    if (!strong || !strong->controller()) {
                        return;
                    }
                    // Cleared before the handler runs, so the flag is already false when the
                    // handler starts an upload or reschedules.
                    strong->controller()->isNetworkRequestPending_ = false;
                    strong->controller()->networkRemoteConfigFetchCompletionHandler(response, data, error);
                });
        });
}

// Records the current clock time as the last successful configuration time, in a transaction of
// its own. failureCode lets the caller tell the two cases apart in the log: 23132 for 304/404 and
// 23134 for 200/204. On success any upload suspension is lifted. On failure, including when there
// is no database, the suspension starts at the current uptime.
void DMSMeasurement::storeRemoteConfigUpdateTimeOnWorkerQueue(int64_t failureCode) {
    const double now = plat::Clock::now();
    const bool stored = database_ && database_->performTransaction([&] {
        plat::Error error;
        if (!database_->updateRemoteConfigSuccessfulTimestamp(now, &error)) {
            monitor().logWithLevel(1, failureCode,
                                   "Unable to update the configuration last set timestamp in database. Error", error);
            return false;
        }
        return true;
    });
    if (stored) {
        suspendedUploadTimestamp_ = 0;
        return;
    }
    // With the uptime unknown a suspension would never end for this process.
    const double uptime = plat::Clock::uptime();
    // A negative uptime is clamped to 0.
    suspendedUploadTimestamp_ = uptime >= 0 ? uptime : 0;
}

// The steps run in order: decode, check the app ID, replace the audiences, then replace the stored
// configuration. Each refusal logs its own code and returns false. The caller stores
// "Last-Modified" only when the transaction built on this method succeeds.
bool DMSMeasurement::applyRemoteConfigBodyOnWorkerQueue(const plat::Data& body) {
    auto& log = monitor();
    auto message = DMSPBDecode<DMSPBMeasurementConfig>(body);
    if (!message) {
        log.logWithLevel(1, 23135, "Configuration data is invalid.");
        return false;
    }
    DMSIdentity* identity = identity_.load();
    const auto expected = identity ? identity->appIDFromRMP() : std::nullopt;
    // Two absent IDs compare equal, so the !expected test is needed to refuse a body when the
    // identity has no app ID. Example: the body carries "a" and the identity expects "b", so the
    // body is refused with 23136.
    if (NANOGetString(message, DMSPBMeasurementConfig::kAppID) != expected || !expected) {
        log.logWithLevel(1, 23136, "Configuration does not have valid Razoza App ID.");
        return false;
    }
    // A body without audiences yields an empty array, which is still passed to updateAudiences.
    const plat::Array audiences =
        NANOGetArray(message, DMSPBMeasurementConfig::kAudiences, &DMSPBAudience::messageClass()).value_or(plat::Array());
    if (!audience_ || !audience_->updateAudiences(audiences)) {
        log.logWithLevel(1, 23137, "Failed to update audiences with new server configuration",
                         plat::Value(configFetchBodyText(body)));
        return false;
    }
    // Audience definitions live in the filter tables only, never in the stored configuration.
    NANOClearField(message, DMSPBMeasurementConfig::kAudiences);
    // ownRemoteConfig may be null; that refuses the body with 23138.
    DMSRemoteConfig* own = ownRemoteConfig();
    if (!own || !own->updateMeasurementConfig(DMSMeasurementConfigFieldsFromMessage(message))) {
        log.logWithLevel(1, 23138, "Failed to update configuration with new server configuration",
                         plat::Value(configFetchBodyText(body)));
        return false;
    }
    return true;
}

void DMSMeasurement::networkRemoteConfigFetchCompletionHandler(
    const std::shared_ptr<const plat::HTTPURLResponse>& response, const std::optional<plat::Data>& data,
    const std::optional<plat::Error>& error) {
    auto& log = monitor();
    // Without a response the status is 0, which is never answered, so response is non-null
    // wherever it is used inside the answered branch.
    const int status = response ? response->statusCode() : 0;
    log.logWithLevel(7, 23127, "Fetched configuration. Status code", plat::Value(int64_t{status}));
    if (configFetchAnswered(status)) {
        const auto lastModified = response->value("Last-Modified");
        // A 200 or 204 with missing or empty data has no body, so its "Last-Modified" is stored at
        // once, as it is for 304 and 404.
        const bool hasBody = (status == 200 || status == 204) && data && !data->empty();
        // A body that is then refused must not leave its "Last-Modified" behind: every later request would be
        // answered 304 and that configuration never fetched again.
        if (persistedConfig_ && !hasBody) {
            persistedConfig_->setConfigServerLastModifiedString(lastModified);
        }
        // Every answered status, 404 included, resets the failed-upload and backoff times.
        if (persistedConfig_) {
            persistedConfig_->setLastFailedUploadTimestamp(0);
            persistedConfig_->setLastBackoffTimestamp(0);
        }
        // 404 and 304 both keep the configuration in force and differ only in their log level and
        // code (3/23130 versus 7/23131).
        if (status == 404 || status == 304) {
            if (status == 404) {
                log.logWithLevel(3, 23130, "Configuration not found. Using default configuration");
            } else {
                log.logWithLevel(7, 23131, "Configuration has not been modified. Using the same configuration. Code",
                                 plat::Value(int64_t{status}));
            }
            storeRemoteConfigUpdateTimeOnWorkerQueue(23132);
        } else {
            log.logWithLevel(7, 23133, "Successful fetched configuration from the server. Got network response. Code, size",
                             plat::Value(int64_t{status}), plat::Value(response->expectedContentLength()));
            // The update time is stored before the body is applied and in a separate transaction,
            // so a body that is later refused still records a successful fetch time.
            storeRemoteConfigUpdateTimeOnWorkerQueue(23134);
            if (hasBody && database_ &&
                database_->performTransaction([&] { return applyRemoteConfigBodyOnWorkerQueue(*data); }) &&
                persistedConfig_) {
                persistedConfig_->setConfigServerLastModifiedString(lastModified);
            }
        }
        // Every answered status ends by uploading or registering an alarm. Failed fetches instead
        // go through updateSchedule.
        uploadDataOrRegisterAlarm();
        return;
    }
    const plat::Value errorText = error ? plat::Value(error->localizedDescription()) : plat::Value();
    log.logWithLevel(7, 23128, "Unable to get the configuration from server. Network request failed. Code, Error",
                     plat::Value(int64_t{status}), errorText);
    // The failure's times were stored as the answer arrived.
    log.logWithLevel(7, 23129, "Network fetch failed. Will retry later. Code, error", plat::Value(int64_t{status}),
                     errorText);
    // Reschedules so that the fetch is tried again later.
    updateSchedule();
}
