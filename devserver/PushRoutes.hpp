#pragma once
// The push service's REST interface on push.example.test under "/api/v1/": the app's remote parameters,
// players (create, session, update with tag merging, tags read-back, focus time, purchases, e-mail
// logout) and notifications (post, opened report), over an in-memory store that tests read back. Any
// answer can be scripted for the next matching request (status, body, delay, dropped connection). The store
// is kept within a bound, so that a long run of posts does not make the server grow: past it the players and
// notifications written longest ago are forgotten, and a request that names one is answered 404.

#include "devserver/Route.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace devserver {

class Server;

inline constexpr const char* kPushHost = "push.example.test";
inline constexpr const char* kPushApiPrefix = "/api/v1/";
// How many bytes of players and notifications the service keeps, all together, by default.
inline constexpr std::uint64_t kKeptPushRecordBytes = 64u << 20;

// The push service's store and script. Shared by the handlers of one install, which the server may run on
// several threads at once.
class PushService {
public:
    // The player's record as JSON text (its fields, "tags" merged over time); none for an unknown id.
    std::optional<std::string> player(const std::string& id) const;
    std::vector<std::string> playerIds() const;
    // What happened to a player, oldest first: "create", "on_session", "update", "on_focus",
    // "on_purchase", "email_logout".
    std::vector<std::string> playerEvents(const std::string& id) const;
    // The posted notification as JSON text, with "opened" once a report came; none for an unknown id.
    std::optional<std::string> notification(const std::string& id) const;
    std::vector<std::string> notificationIds() const;

    // The players and notifications are kept up to `bytes` in all, as they hold them in memory; past it those
    // written longest ago are forgotten, so a long run of posts holds no more than this.
    void setKeptRecordBytes(std::uint64_t bytes);

    // The next request whose method (empty: any) and path below "/api/v1/" (a prefix, e.g. "players/")
    // match gets `reply` instead of the service's answer; scripts are used once, oldest first.
    void scriptNext(std::string method, std::string pathPrefix, Reply reply);
    // The service's answer, or a script's.
    Reply answer(const RecordedRequest& request);

private:
    struct Player;
    struct Script {
        std::string method;
        std::string pathPrefix;
        Reply reply;
    };
    std::optional<Reply> takeScript(const std::string& method, const std::string& path);
    Reply serve(const std::string& method, const std::vector<std::string>& segments, const std::string& query,
                const std::string& body);
    // Counts what the player or notification just written holds, and forgets those written longest ago past
    // the bound. The caller holds mutex_ and uses no reference into the store afterwards.
    void keptPlayer(const std::string& id);
    void keptNotification(const std::string& id);
    void forget(const std::vector<std::string>& keys);

    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<Player>> players_;
    std::map<std::string, std::string> notifications_; // id -> JSON text
    std::deque<Script> scripts_;
    KeptEntries<std::string> kept_{kKeptPushRecordBytes}; // "player <id>", "notification <id>"
    uint64_t issuedPlayers_ = 0;
    uint64_t issuedNotifications_ = 0;
};

// Installs the routes; the returned service is the store and script of this install.
std::shared_ptr<PushService> installPushRoutes(Server& server);

} // namespace devserver
