/*
 * Emulates a push service's REST API on the push host: one prefix route hands every request to
 * PushService::answer, which strips the API prefix, gives the oldest matching scripted reply if
 * any, and otherwise lets serve dispatch on the path's segments. serve reads and writes players_
 * and notifications_ under mutex_; after each write it reports the entry's size to kept_ through
 * keptPlayer or keptNotification, and forget erases whatever kept_ hands back. Players keep a
 * merged JSON record and a list of event names; notifications are kept as JSON text. Ids come from
 * per-kind counters, so a run issues the same ids in the same order.
 */
#include "devserver/PushRoutes.hpp"

#include "devserver/FormEncoding.hpp"
#include "devserver/JsonBodies.hpp"
#include "devserver/Server.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>

namespace devserver {

// Held through shared_ptr in players_; events gets one name per successful write, in order.
struct PushService::Player {
    nlohmann::json record = nlohmann::json::object();
    std::vector<std::string> events;
};

namespace {

using nlohmann::json;

// The path below the API prefix, split at '/', each segment decoded. A trailing '/' gives an empty last
// segment, so "players/" is not "players".
std::vector<std::string> segmentsOf(std::string_view path) {
    // Always gives at least one segment: "" gives [""] and "apps/x/ios_params.js" gives ["apps",
    // "x", "ios_params.js"]. When no '/' is left, slash - start exceeds the rest and substr takes
    // all of it.
    std::vector<std::string> segments;
    size_t start = 0;
    while (true) {
        const size_t slash = path.find('/', start);
        segments.push_back(percentDecode(path.substr(start, slash - start)));
        if (slash == std::string_view::npos) {
            return segments;
        }
        start = slash + 1;
    }
}

std::string queryValue(std::string_view query, std::string_view name) {
    while (!query.empty()) {
        const size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        const size_t eq = pair.find('=');
        // Names are compared decoded; the first match wins. A missing name and an empty value both
        // give "", which the tags read treats alike.
        if (percentDecode(pair.substr(0, eq)) == name) {
            return eq == std::string_view::npos ? std::string() : percentDecode(pair.substr(eq + 1));
        }
    }
    return {};
}

Reply jsonReply(int status, const json& body) {
    return Reply::json(status, body.dump());
}

Reply error(int status, std::string message) {
    // Errors take the shape {"errors": ["message"]}.
    return jsonReply(status, json{{"errors", json::array({std::move(message)})}});
}

// The request's JSON object; none when the body is not one, or nests deeper than any the push client sends.
std::optional<json> bodyObject(const std::string& body) {
    json parsed = parseJsonWithin<json>(body);
    if (parsed.is_discarded() || !parsed.is_object()) {
        return std::nullopt;
    }
    return parsed;
}

bool hasAppId(const json& object) {
    auto it = object.find("app_id");
    // An "app_id" that is not a string, or is an empty one, counts as missing.
    return it != object.end() && it->is_string() && !it->get<std::string>().empty();
}

// Fields replace the record's; "tags" merge key by key, and a tag set to "" is deleted.
void merge(json& record, const json& update) {
    // For example, tags {"a":"1","b":"2"} updated with {"tags":{"a":"","c":"3"}} become
    // {"b":"2","c":"3"}. A "tags" that is not an object replaces the record's tags outright, like
    // any other field.
    for (const auto& [key, value] : update.items()) {
        if (key != "tags" || !value.is_object()) {
            record[key] = value;
            continue;
        }
        json& tags = record["tags"];
        // A record whose "tags" was replaced by a non-object earlier starts from an empty object
        // again.
        if (!tags.is_object()) {
            tags = json::object();
        }
        for (const auto& [tag, tagValue] : value.items()) {
            if (tagValue.is_string() && tagValue.get<std::string>().empty()) {
                tags.erase(tag);
            } else {
                tags[tag] = tagValue;
            }
        }
    }
}

// What a JSON value holds in memory, about: a node for each value, each member's key and map node, and the
// texts. A body's bytes would undercount it many times over for one of many small members.
uint64_t jsonHeldBytes(const json& value) {
    constexpr uint64_t kMemberNodeBytes = 64;
    uint64_t bytes = 0;
    // An explicit stack instead of recursion, so a deep record cannot exhaust the call stack. For
    // {"k":"v"}: two json nodes, plus 64 and the capacity of "k" for the member, plus the capacity
    // of "v". Numbers, booleans and null count only their node.
    std::vector<const json*> pending{&value};
    while (!pending.empty()) {
        const json* node = pending.back();
        pending.pop_back();
        bytes += sizeof(json);
        if (node->is_string()) {
            bytes += node->get_ref<const std::string&>().capacity();
        } else if (node->is_structured()) {
            for (auto it = node->begin(); it != node->end(); ++it) {
                if (node->is_object()) {
                    bytes += kMemberNodeBytes + it.key().capacity();
                }
                pending.push_back(&*it);
            }
        }
    }
    return bytes;
}

// Key prefixes in kept_; forget tells the two kinds apart by them, then strips them to get the id.
const std::string kPlayerKey = "player ";
const std::string kNotificationKey = "notification ";

// Predictable ids keep recorded runs comparable; `kind` keeps players' and notifications' apart.
std::string issueId(unsigned kind, uint64_t counter) {
    // For kind 0xa and counter 1 this gives "0000000a-0000-4000-8000-000000000001". The player and
    // notification counters each start at 1, and kind 0xa or 0xb sets the first group.
    char id[64];
    std::snprintf(id, sizeof id, "%08x-0000-4000-8000-%012llx", kind, static_cast<unsigned long long>(counter));
    return id;
}

} // namespace

std::optional<std::string> PushService::player(const std::string& id) const {
    std::lock_guard lock(mutex_);
    auto it = players_.find(id);
    // The record is dumped afresh on each call, so the text reflects every merge so far.
    return it == players_.end() ? std::nullopt : std::optional(it->second->record.dump());
}

std::vector<std::string> PushService::playerIds() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> ids;
    for (const auto& entry : players_) {
        ids.push_back(entry.first);
    }
    return ids;
}

std::vector<std::string> PushService::playerEvents(const std::string& id) const {
    std::lock_guard lock(mutex_);
    auto it = players_.find(id);
    return it == players_.end() ? std::vector<std::string>() : it->second->events;
}

std::optional<std::string> PushService::notification(const std::string& id) const {
    std::lock_guard lock(mutex_);
    auto it = notifications_.find(id);
    return it == notifications_.end() ? std::nullopt : std::optional(it->second);
}

std::vector<std::string> PushService::notificationIds() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> ids;
    for (const auto& entry : notifications_) {
        ids.push_back(entry.first);
    }
    return ids;
}

void PushService::setKeptRecordBytes(std::uint64_t bytes) {
    std::lock_guard lock(mutex_);
    // Lowering the limit can evict at once; the keys kept_ returns are erased here under the same
    // lock.
    forget(kept_.setLimit(bytes));
}

// Takes no lock: the caller holds mutex_. The whole player is counted again on every write, as the
// record, its id, and each event's header and text. The id was just written, so at() finds it.
void PushService::keptPlayer(const std::string& id) {
    const Player& player = *players_.at(id);
    uint64_t bytes = jsonHeldBytes(player.record) + id.capacity();
    for (const std::string& event : player.events) {
        bytes += sizeof event + event.capacity();
    }
    forget(kept_.wrote(kPlayerKey + id, bytes));
}

void PushService::keptNotification(const std::string& id) {
    forget(kept_.wrote(kNotificationKey + id, id.capacity() + notifications_.at(id).capacity()));
}

// A key without the player prefix is read as a notification key.
void PushService::forget(const std::vector<std::string>& keys) {
    for (const std::string& key : keys) {
        if (key.starts_with(kPlayerKey)) {
            players_.erase(key.substr(kPlayerKey.size()));
        } else {
            notifications_.erase(key.substr(kNotificationKey.size()));
        }
    }
}

void PushService::scriptNext(std::string method, std::string pathPrefix, Reply reply) {
    std::lock_guard lock(mutex_);
    scripts_.push_back(Script{std::move(method), std::move(pathPrefix), std::move(reply)});
}

// Scripts are tried oldest first and the first match is used and removed. An empty prefix matches
// any path, and an empty method any method.
std::optional<Reply> PushService::takeScript(const std::string& method, const std::string& path) {
    std::lock_guard lock(mutex_);
    for (auto it = scripts_.begin(); it != scripts_.end(); ++it) {
        if ((it->method.empty() || it->method == method) && path.compare(0, it->pathPrefix.size(), it->pathPrefix) == 0) {
            Reply reply = std::move(it->reply);
            scripts_.erase(it);
            return reply;
        }
    }
    return std::nullopt;
}

Reply PushService::answer(const RecordedRequest& request) {
    // The route matches by prefix, so the path begins with the API prefix and this leaves only
    // what follows it.
    const std::string path = request.path.substr(std::string_view(kPushApiPrefix).size());
    // Scripts are taken before any routing, so even an unknown path or a bad body can get a
    // scripted reply. The lock is released before serve takes it again.
    if (auto scripted = takeScript(request.method, path)) {
        return std::move(*scripted);
    }
    return serve(request.method, segmentsOf(path), request.query, request.body);
}

Reply PushService::serve(const std::string& method, const std::vector<std::string>& segments,
                         const std::string& query, const std::string& body) {
    const size_t n = segments.size();
    // segmentsOf always yields at least one segment, so this index exists.
    const auto& first = segments[0];

    // The app's parameters are fixed and read no store, so this answer takes no lock.
    if (method == "GET" && n == 3 && first == "apps" && !segments[1].empty() && segments[2] == "ios_params.js") {
        return jsonReply(200, json{{"fba", false}, {"require_email_auth", false}, {"uses_provisional_auth", false}});
    }

    if (first == "notifications") {
        std::lock_guard lock(mutex_);
        if (method == "POST" && n == 1) {
            auto object = bodyObject(body);
            if (!object || !hasAppId(*object)) {
                return error(400, "app_id not found");
            }
            const std::string id = issueId(0xb, ++issuedNotifications_);
            notifications_[id] = object->dump();
            size_t recipients = 0;
            for (const auto& entry : players_) {
                // Counts the stored players whose "app_id" equals the notification's; the count is
                // only reported, nothing is sent.
                recipients += entry.second->record.value("app_id", std::string()) == (*object)["app_id"];
            }
            keptNotification(id);
            return jsonReply(200, json{{"id", id}, {"recipients", recipients}});
        }
        if (method == "PUT" && n == 2) {
            auto it = notifications_.find(segments[1]);
            if (it == notifications_.end()) {
                return error(404, "notification not found");
            }
            auto update = bodyObject(body);
            if (!update || !hasAppId(*update)) {
                return error(400, "app_id not found");
            }
            json stored = json::parse(it->second);
            // "opened" comes from this report alone, false when the update lacks it, whatever was
            // stored before.
            stored["opened"] = update->value("opened", false);
            it->second = stored.dump();
            keptNotification(segments[1]);
            return jsonReply(200, json{{"success", true}});
        }
        return error(404, "no such route");
    }

    if (first != "players") {
        return error(404, "no such route");
    }
    std::lock_guard lock(mutex_);
    if (method == "POST" && n == 1) {
        auto object = bodyObject(body);
        if (!object || !hasAppId(*object)) {
            return error(400, "app_id not found");
        }
        const std::string id = issueId(0xa, ++issuedPlayers_);
        auto player = std::make_shared<Player>();
        // The record is built by merge, so "tags" given with "" values are already left out when
        // it is created.
        merge(player->record, *object);
        player->events.push_back("create");
        players_[id] = player;
        keptPlayer(id);
        return jsonReply(200, json{{"success", true}, {"id", id}});
    }
    // "players/" gives an empty second segment and ends here rather than as an unknown player.
    if (n < 2 || segments[1].empty()) {
        return error(404, "no such route");
    }
    auto found = players_.find(segments[1]);
    // Checked before the body, so a request for an unknown or forgotten player gets 404 whatever
    // it carries.
    if (found == players_.end()) {
        return error(404, "player not found");
    }
    // Copied because keptPlayer may forget this player, which frees both the map key and the
    // Player; neither found nor player is used after that call.
    const std::string id = found->first;
    Player& player = *found->second;
    if (method == "GET" && n == 2) {
        if (queryValue(query, "app_id").empty()) {
            return error(400, "app_id not found");
        }
        // A player without tags reads back as an empty object.
        return jsonReply(200, json{{"tags", player.record.value("tags", json::object())}});
    }
    // Every remaining route needs a JSON object body, even one whose action ignores it.
    auto object = bodyObject(body);
    if (!object) {
        return error(400, "the body is not a JSON object");
    }
    if (method == "PUT" && n == 2) {
        merge(player.record, *object);
        player.events.push_back("update");
        keptPlayer(id);
        return jsonReply(200, json{{"success", true}});
    }
    if (method == "POST" && n == 3) {
        const std::string& action = segments[2];
        if (action == "on_session") {
            merge(player.record, *object);
            // A record without "session_count" counts from 1: its first on_session stores 2.
            player.record["session_count"] = player.record.value("session_count", 1) + 1;
        } else if (action == "on_focus") {
            // A missing or non-numeric "active_time" leaves the total as it was, but the event is
            // still recorded.
            if (object->contains("active_time") && (*object)["active_time"].is_number()) {
                player.record["active_time"] =
                    player.record.value("active_time", 0.0) + (*object)["active_time"].get<double>();
            }
        } else if (action == "on_purchase") {
            json& purchases = player.record["purchases"];
            if (!purchases.is_array()) {
                purchases = json::array();
            }
            for (const auto& purchase : object->value("purchases", json::array())) {
                purchases.push_back(purchase);
            }
        } else if (action == "email_logout") {
            player.record.erase("parent_player_id");
            player.record.erase("email");
        } else {
            // An unknown action records no event and keeps the record as it was.
            return error(404, "no such route");
        }
        player.events.push_back(action);
        keptPlayer(id);
        return jsonReply(200, json{{"success", true}, {"id", id}});
    }
    return error(404, "no such route");
}

std::shared_ptr<PushService> installPushRoutes(Server& server) {
    auto service = std::make_shared<PushService>();
    Route route;
    route.host = kPushHost;
    route.path = kPushApiPrefix;
    route.match = PathMatch::Prefix;
    // The handler and the caller share the service, so a test reads the store and adds scripts
    // while the server runs.
    route.handler = [service](const RecordedRequest& request) { return service->answer(request); };
    server.route(std::move(route));
    return service;
}

} // namespace devserver
