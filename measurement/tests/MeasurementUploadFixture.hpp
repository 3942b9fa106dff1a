/*
 * Test fixture for the upload suites. SetUp fixes the virtual wall clock, switches to the scripted
 * network and points its config GET prefix and batch POST URL at two reply queues, before any
 * engine starts. A test fills `batchReplies` (and more `configReplies`) and calls `start`, then
 * drives time with `advance`. Afterwards `uploads` decodes every recorded POST body into bundles,
 * and the helpers read their fields. Because the queues are members that the routes capture
 * through `this`, replies pushed after `start` are still served to later requests.
 */
#pragma once
// What the upload suites share: a first launch at 2024-01-01 10:00:00 UTC on the scripted network, the
// measurement host's two routes scripted by the test, and the uploaded batches decoded back.

#include "core/DVUGzip.hpp"
#include "measurement/engine/DMSPersistedConfig.hpp"
#include "measurement/engine/DMSScheduler.hpp"
#include "measurement/tests/MeasurementEngineFixture.hpp"
#include "platform/dispatch/Clock.hpp"
#include "platform/net/Reachability.hpp"
#include "platform/net/ScriptedTransport.hpp"
#include "platform/net/SimNetwork.hpp"

#include <deque>
#include <functional>

namespace dms::test {

inline constexpr double kUploadT0 = 1704103200; // 2024-01-01 10:00:00 UTC
inline constexpr const char* kUploadConfigPrefix = "https://measurement.example.test/config/app/";
inline constexpr const char* kUploadBatchURL = "https://measurement.example.test/a";

// One decoded bundle of an upload.
struct UploadedBundle {
    std::shared_ptr<DMSPBMeasurementBundle> message;
    std::vector<DMSEventFields> events;
    std::vector<DMSUserAttributeFields> attributes;
    // Reads a scalar field of the bundle by its slot constant, such as `B::kAppID`; the `tag32`
    // and `text` accessors below do the same for other field types.
    int64_t tag(int32_t slot) const { return NANOGetInt64(message, slot); }
    int32_t tag32(int32_t slot) const { return NANOGetInt32(message, slot); }
    bool has(int32_t slot) const { return NANOHasField(message, slot); }
    std::optional<std::string> text(int32_t slot) const { return NANOGetString(message, slot); }
    std::vector<std::string> eventNames() const {
        std::vector<std::string> names;
        for (const auto& event : events) {
            names.push_back(event.name.value_or(""));
        }
        return names;
    }
    // Only the first attribute with that name is looked at, so a later duplicate is never
    // returned; its `intValue` is passed through as it is.
    std::optional<int64_t> attribute(const std::string& name) const {
        for (const auto& attribute : attributes) {
            if (attribute.name == name) {
                return attribute.intValue;
            }
        }
        return std::nullopt;
    }
};

// Gunzips a POST body and parses it as a batch. If the body cannot be inflated, or the batch has
// no bundles array, the result is an empty vector rather than an error. Each bundle keeps its raw
// message and its events and user attributes converted to field structs, in upload order.
inline std::vector<UploadedBundle> decodeUploadBody(const plat::Data& gzipped) {
    std::vector<UploadedBundle> bundles;
    auto body = dvu_dataByInflatingGzippedData(gzipped);
    if (!body) {
        return bundles;
    }
    auto batch = DMSPBMeasurementBatch::initWithBuffer(*body);
    auto list = NANOGetArray(batch, DMSPBMeasurementBatch::kBundles, &DMSPBMeasurementBundle::messageClass());
    for (const plat::Value& value : list.value_or(plat::Array{})) {
        UploadedBundle bundle;
        bundle.message = std::static_pointer_cast<DMSPBMeasurementBundle>(value.asObject());
        auto events = NANOGetArray(bundle.message, DMSPBMeasurementBundle::kEvents, &DMSPBEvent::messageClass());
        for (const plat::Value& event : events.value_or(plat::Array{})) {
            bundle.events.push_back(DMSEventFieldsFromMessage(std::static_pointer_cast<NANOMessage>(event.asObject())));
        }
        auto attributes = NANOGetArray(bundle.message, DMSPBMeasurementBundle::kUserAttributes,
                                       &DMSPBUserAttribute::messageClass());
        for (const plat::Value& attribute : attributes.value_or(plat::Array{})) {
            bundle.attributes.push_back(
                DMSUserAttributeFieldsFromMessage(std::static_pointer_cast<NANOMessage>(attribute.asObject())));
        }
        bundles.push_back(std::move(bundle));
    }
    return bundles;
}

// The first parameter with a matching name wins, even when its string value is empty.
inline std::optional<std::string> uploadEventText(const DMSEventFields& event, const std::string& name) {
    for (const auto& param : event.params) {
        if (param.name == name) {
            return param.stringValue;
        }
    }
    return std::nullopt;
}

inline std::optional<int64_t> uploadEventInt(const DMSEventFields& event, const std::string& name) {
    for (const auto& param : event.params) {
        if (param.name == name) {
            return param.intValue;
        }
    }
    return std::nullopt;
}

// A configuration for the engine's app ID as the server sends it.
inline std::string uploadConfigBody(int64_t version, std::vector<DMSConfigSetting> settings = {},
                                    const std::string& appID = kEngineAppID) {
    // Only version, app ID and settings are filled. The server reply SetUp scripts uses version 7.
    DMSMeasurementConfigFields fields;
    fields.version = version;
    fields.appID = appID;
    fields.settings = std::move(settings);
    // If encoding yields no buffer, the body is an empty string.
    auto bytes = DMSPBMeasurementConfigFromFields(fields)->protoBuffer().value_or(plat::Data());
    return std::string(bytes.begin(), bytes.end());
}

class UploadFixture : public EngineFixture {
protected:
    void SetUp() override {
        // Set before anything starts, so the first open is recorded at `launchWall`; a suite's
        // override of that field must happen before this runs.
        plat::Virtual::setWall(launchWall);
        net = &plat::sim::Network::useScripted();
        // Seeds one config reply. Since `next` keeps the last entry, every config fetch gets it
        // until a test queues others behind it.
        configReplies.push_back(configReply(200, uploadConfigBody(7), "Mon, 01 Jan 2024 10:00:00 GMT"));
        net->route("GET", kUploadConfigPrefix, [this](const plat::ScriptedRequest&) { return next(configReplies); });
        net->route("POST", kUploadBatchURL, [this](const plat::ScriptedRequest&) { return next(batchReplies); });
        plat::Dictionary info;
        info.set("CFBundleIdentifier", plat::Value("com.example.portal"));
        info.set("CFBundleShortVersionString", plat::Value("1.0"));
        info.set("CFBundleVersion", plat::Value("1.0.3"));
        makeBundle(engineOptionsFile(), info);
    }

    // A launch with the network up or down from the start.
    void start(plat::Dictionary options = {}, bool online = true) {
        // Applied before `startEngine` so the engine sees this reachability state from its first
        // check.
        plat::sim::Network::setReachability(online ? plat::kReachabilityFlagsReachable : 0);
        startEngine(std::move(options));
        // Waits until the work queued by the launch, such as the first config fetch, has run.
        settle();
    }
    static plat::ScriptedReply configReply(int status, std::string body = {},
                                           std::optional<std::string> lastModified = std::nullopt) {
        auto reply = plat::ScriptedReply::text(status, std::move(body), "application/x-protobuf");
        if (lastModified) {
            reply.withHeader("Last-Modified", *lastModified);
        }
        return reply;
    }
    // The next scripted reply of a route; the last one stays for all later requests (none: 204).
    static plat::ScriptedReply next(std::deque<plat::ScriptedReply>& replies) {
        // An unscripted route answers 204 with an empty body.
        if (replies.empty()) {
            return plat::ScriptedReply::text(204, "");
        }
        plat::ScriptedReply reply = replies.front();
        // The last reply is never removed, so it repeats. For example, queue [500, 200]: the first
        // POST gets 500 and every later one gets 200.
        if (replies.size() > 1) {
            replies.pop_front();
        }
        return reply;
    }

    std::vector<plat::ScriptedRequest> requests(const std::string& method) const {
        std::vector<plat::ScriptedRequest> found;
        // Requests come back in the order the transport recorded them.
        for (auto& request : net->requests()) {
            if (request.method == method) {
                found.push_back(request);
            }
        }
        return found;
    }
    std::vector<std::vector<UploadedBundle>> uploads() const {
        std::vector<std::vector<UploadedBundle>> batches;
        for (auto& request : requests("POST")) {
            batches.push_back(decodeUploadBody(request.body));
        }
        return batches;
    }
    static std::optional<std::string> header(const plat::ScriptedRequest& request, const std::string& name) {
        for (const auto& [key, value] : request.headers) {
            if (key == name) {
                return value;
            }
        }
        return std::nullopt;
    }
    static DMSMeasurement& controller() { return *DMSMeasurement::sharedInstance(); }
    // Runs a block on the worker queue and waits for it.
    template <class F> static auto onWorker(F&& block) {
        using R = decltype(block());
        // Both branches call `settle` after scheduling, so the block has run before this returns.
        if constexpr (std::is_void_v<R>) {
            controller().scheduler().scheduleOnWorkerQueueBlockID("test", std::forward<F>(block));
            settle();
        } else {
            std::optional<R> result;
            // `result` is captured by reference and is only read after `settle`.
            controller().scheduler().scheduleOnWorkerQueueBlockID("test", [&] { result = block(); });
            settle();
            return *result;
        }
    }
    static double alarmTime() {
        auto armed = controller().alarm()->scheduledTimestamp();
        // Returns 0 when no alarm is armed, so tests can compare against 0 for "none".
        return armed ? armed->timeIntervalSince1970() : 0;
    }
    static DMSPersistedConfig& persisted() { return *DMSPersistedConfig::sharedInstance(); }
    static void advance(double seconds) {
        // Moves the virtual clock first, then settles, so timers that become due at the new time
        // fire before the test continues.
        plat::Virtual::advanceBy(seconds);
        settle();
    }
    std::vector<DMSQueuedBundle> queued() {
        return onWorker([] {
            plat::Error error;
            // Runs on the worker queue, as the database is used there. The limits are 1,000
            // bundles and 100,000,000 bytes, and a failed query yields an empty list.
            return controller().database()->queryBundlesWithCountLimit(1000, 100000000, &error).value_or(
                std::vector<DMSQueuedBundle>{});
        });
    }

    // The wall time the app loads at (its first open's time); a suite may move it before SetUp.
    double launchWall = kUploadT0;
    plat::ScriptedTransport* net = nullptr;
    std::deque<plat::ScriptedReply> configReplies;
    std::deque<plat::ScriptedReply> batchReplies;
};

} // namespace dms::test
