/*
 * Answers the instance-ID check-in and registration routes from one InstanceIdService that both
 * handlers share. checkin either reuses a device whose id and security token match or makes a new
 * one. registerToken checks an "AidLogin" header against those devices before it deletes
 * registrations or issues a token. Every public method takes mutex_ itself, and all state is read
 * and written under it. Each write reports its size to a KeptEntries ledger, and the keys that
 * ledger gives back are erased from the store.
 */
#include "devserver/InstanceIdRoutes.hpp"

#include "devserver/FormEncoding.hpp"
#include "devserver/Server.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>

namespace devserver {

namespace {

using nlohmann::json;

int64_t iidNowMsec() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A credential from the request: a JSON integer (or digits in a string); 0 otherwise.
int64_t iidCredential(const json& request, const char* key) {
    // An absent key, a fraction, or any other JSON type gives 0, which checkin takes as no
    // credential.
    auto it = request.find(key);
    if (it == request.end()) {
        return 0;
    }
    if (it->is_number_integer()) {
        return it->get<int64_t>();
    }
    if (it->is_string()) {
        const std::string text = it->get<std::string>();
        int64_t value = 0;
        // The whole string must parse, so "123" gives 123 and "123x" gives 0. A string outside
        // int64's range also gives 0, because from_chars consumes its digits but leaves value
        // unchanged.
        if (std::from_chars(text.data(), text.data() + text.size(), value).ptr == text.data() + text.size()) {
            return value;
        }
    }
    return 0;
}

Reply iidText(int status, std::string body) {
    return Reply::text(status, std::move(body));
}

// The size keptRegistrations_ is told of when a registration is made. It counts the struct and
// each string's storage.
std::uint64_t heldRegistrationBytes(const InstanceIdService::Registration& r) {
    return sizeof r + heldBytes(r.device) + heldBytes(r.identity) + heldBytes(r.sender) + heldBytes(r.scope) +
           heldBytes(r.apnsToken) + 2 * heldBytes(r.token); // the token keys it a second time
}

} // namespace

// A copy of every kept device in ascending ID order, taken under the lock.
std::vector<InstanceIdService::Device> InstanceIdService::devices() const {
    std::lock_guard lock(mutex_);
    std::vector<Device> out;
    for (const auto& [id, device] : devices_) {
        out.push_back(device);
    }
    return out;
}

std::optional<InstanceIdService::Device> InstanceIdService::device(int64_t id) const {
    std::lock_guard lock(mutex_);
    auto found = devices_.find(id);
    if (found == devices_.end()) {
        return std::nullopt;
    }
    return found->second;
}

// A copy in the order the registrations were made, oldest first, since entries are only appended
// or erased in place.
std::vector<InstanceIdService::Registration> InstanceIdService::registrations() const {
    std::lock_guard lock(mutex_);
    return registrations_;
}

// A lower limit may give back tokens at once. Each one is erased by a scan of the whole vector, so
// the store stays in step with the ledger.
void InstanceIdService::setKeptRegistrationBytes(std::uint64_t bytes) {
    std::lock_guard lock(mutex_);
    for (const std::string& token : keptRegistrations_.setLimit(bytes)) {
        std::erase_if(registrations_, [&](const Registration& r) { return r.token == token; });
    }
}

void InstanceIdService::setKeptDeviceBytes(std::uint64_t bytes) {
    std::lock_guard lock(mutex_);
    forgetDevices(keptDevices_.setLimit(bytes));
}

// Callers hold mutex_. An ID already absent is simply not erased.
void InstanceIdService::forgetDevices(const std::vector<int64_t>& ids) {
    for (const int64_t id : ids) {
        devices_.erase(id);
    }
}

// Shifting right by 2 leaves 62 random bits, and setting bit 61 puts every result in [2^61, 2^62).
// So no credential is ever 0, the value iidCredential gives for a missing one.
int64_t InstanceIdService::newCredential() {
    // Positive, 63 bits and above 2^53: a client that passes them through a double loses digits.
    return static_cast<int64_t>((random_() >> 2) | (uint64_t{1} << 61));
}

Reply InstanceIdService::checkin(const RecordedRequest& request) {
    const json body = json::parse(request.body, nullptr, false);
    if (body.is_discarded() || !body.is_object() || !body.contains("checkin") ||
        !body["checkin"].is_object() || !body.contains("version") || body["version"] != 2) {
        return Reply::json(
            400,
            json{{"error", "a check-in request is a JSON object with \"checkin\" and \"version\" 2"}}.dump());
    }
    const int64_t id = iidCredential(body, "id");
    const int64_t secret = iidCredential(body, "security_token");
    std::lock_guard lock(mutex_);
    Device* device = nullptr;
    // Only a non-zero id naming a kept device, with its own security token, reuses that device. A
    // wrong token or a forgotten id makes a fresh device and leaves any old one as it was.
    if (auto found = devices_.find(id);
        id != 0 && found != devices_.end() && found->second.securityToken == secret) {
        device = &found->second;
    } else {
        Device fresh;
        // The id is drawn again until it is unused, since devices_ is keyed by id. The security
        // token needs no such check.
        do {
            fresh.id = newCredential();
        } while (devices_.count(fresh.id));
        fresh.securityToken = newCredential();
        char digest[64];
        // issued_ counts fresh devices, so the first gets "digest-1" and the second "digest-2".
        // Reused devices keep their digest.
        std::snprintf(digest, sizeof digest, "digest-%llu", static_cast<unsigned long long>(++issued_));
        fresh.digest = digest;
        device = &devices_.emplace(fresh.id, fresh).first->second;
    }
    device->lastCheckinMsec = iidNowMsec();
    ++device->checkins;
    // The answer is copied before the ledger runs, because forgetDevices may erase map entries and
    // the reply must not read through `device` afterwards.
    const Device answered = *device;
    // The latest to check in is forgotten last (a map's node holds its key and links besides the device).
    forgetDevices(keptDevices_.wrote(answered.id, sizeof(Device) + heldBytes(answered.digest) + 64));
    const json reply{{"android_id", answered.id},
                     {"security_token", answered.securityToken},
                     {"time_msec", answered.lastCheckinMsec},
                     {"digest", answered.digest},
                     {"version_info", "devserver-iid-1"},
                     {"device_data_version_info", "devserver-data-1"},
                     {"stats_ok", true},
                     {"setting", json::array({json{{"name", "gcm_secure_port"}, {"value", "5228"}},
                                              json{{"name", "checkin_interval"}, {"value", "604800"}},
                                              json{{"name", "iid_refresh"}, {"value", "0"}}})}};
    return Reply::json(200, reply.dump());
}

Reply InstanceIdService::registerToken(const RecordedRequest& request) {
    // "AidLogin <device>:<secret>" naming a known device.
    const std::string auth = request.header("Authorization");
    const std::string prefix = "AidLogin ";
    int64_t id = 0;
    int64_t secret = 0;
    bool authorized = false;
    if (auth.rfind(prefix, 0) == 0) {
        const std::string credentials = auth.substr(prefix.size());
        const size_t colon = credentials.find(':');
        if (colon != std::string::npos) {
            const char* idEnd = credentials.data() + colon;
            const char* secretEnd = credentials.data() + credentials.size();
            // Both numbers must fill their side of the colon exactly. An empty side parses as 0,
            // and ID 0 never names a device because newCredential stays above 2^61, so "AidLogin
            // :" still gets 401.
            authorized = std::from_chars(credentials.data(), idEnd, id).ptr == idEnd &&
                         std::from_chars(idEnd + 1, secretEnd, secret).ptr == secretEnd;
        }
    }
    std::lock_guard lock(mutex_);
    auto found = devices_.find(id);
    if (!authorized || found == devices_.end() || found->second.securityToken != secret) {
        return iidText(401, "Error=AUTHENTICATION_FAILED");
    }
    const std::string deviceID = std::to_string(id);
    auto items = formItems(request.body);
    auto item = [&items](const char* name) -> std::optional<std::string> {
        auto it = items.find(name);
        return it == items.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    const std::string identity = item("appid").value_or("");
    // A delete removes this device's registrations. With iid-operation "delete" it removes only
    // those of the appid; with a sender, only those matching appid, sender and any X-scope given.
    // It answers 200 even when nothing matched.
    if (item("delete") == "true") {
        const auto sender = item("sender");
        const auto scope = item("X-scope");
        const bool wholeIdentity = item("iid-operation") == "delete";
        std::erase_if(registrations_, [&](const Registration& r) {
            bool deleted = r.device == deviceID;
            if (deleted && wholeIdentity) {
                deleted = r.identity == identity;
            } else if (deleted && sender) {
                deleted = r.identity == identity && r.sender == *sender && (!scope || r.scope == *scope);
            }
            if (deleted) {
                // Takes the token out of the ledger so its bytes stop counting against the bound.
                keptRegistrations_.forgot(r.token);
            }
            return deleted;
        });
        return iidText(200, "deleted=" + (wholeIdentity || sender ? identity : deviceID));
    }
    const auto sender = item("sender");
    const auto subtype = item("X-subtype");
    // The form's "app" must be present and equal the "app" header. X-subtype must be present but
    // may be empty.
    if (!sender || sender->empty() || !subtype || identity.empty() || item("app") != request.header("app")) {
        return iidText(400, "Error=INVALID_PARAMETERS");
    }
    const std::string scope = item("X-scope").value_or("");
    const std::string apns = item("apns_token").value_or("");
    // A registration matching device, appid, sender, scope and APNs token is answered with its
    // existing token, so a repeated request does not grow the store. X-subtype takes no part in
    // the match.
    for (const auto& r : registrations_) {
        if (r.device == deviceID && r.identity == identity && r.sender == *sender && r.scope == scope &&
            r.apnsToken == apns) {
            return iidText(200, "token=" + r.token);
        }
    }
    char token[96];
    // For appid "com.x" the token is "com.x:APA91b" followed by 16 random hex digits.
    std::snprintf(token, sizeof token, "%s:APA91b%016llx", identity.c_str(),
                  static_cast<unsigned long long>(random_()));
    registrations_.push_back({deviceID, identity, *sender, scope, apns, token});
    // The new registration may push the oldest past the bound. Their tokens come back here and are
    // erased, and a later request for one of them gets a new token.
    for (const std::string& forgotten :
         keptRegistrations_.wrote(token, heldRegistrationBytes(registrations_.back()))) {
        std::erase_if(registrations_, [&](const Registration& r) { return r.token == forgotten; });
    }
    return iidText(200, std::string("token=") + token);
}

// Both routes capture the same service, which is returned so tests can read devices and
// registrations back.
std::shared_ptr<InstanceIdService> installInstanceIdRoutes(Server& server) {
    auto service = std::make_shared<InstanceIdService>();
    Route checkin;
    checkin.method = "POST";
    checkin.host = kInstanceIdHost;
    checkin.path = "/checkin";
    checkin.handler = [service](const RecordedRequest& request) { return service->checkin(request); };
    server.route(std::move(checkin));
    Route registration;
    registration.method = "POST";
    registration.host = kInstanceIdHost;
    registration.path = "/iid/register";
    registration.handler = [service](const RecordedRequest& request) {
        return service->registerToken(request);
    };
    server.route(std::move(registration));
    return service;
}

} // namespace devserver
