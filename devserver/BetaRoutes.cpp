/*
 * Answers the beta-update route and keeps a log of what it was asked, with one mutex guarding the
 * update, the scripted replies and the request log. installBetaRoutes hands every matching GET to
 * answer, which logs the request first and then picks a reply. Tests steer the replies through
 * setUpdate and scriptNext, and read the log back with requests().
 */
#include "devserver/BetaRoutes.hpp"

#include "devserver/Server.hpp"

#include <nlohmann/json.hpp>

#include <string_view>

namespace devserver {

void BetaService::setUpdate(std::optional<Update> update) {
    std::lock_guard lock(mutex_);
    update_ = std::move(update);
}

void BetaService::scriptNext(Reply reply) {
    std::lock_guard lock(mutex_);
    scripted_.push_back(std::move(reply));
}

std::vector<RecordedRequest> BetaService::requests() const {
    std::lock_guard lock(mutex_);
    std::vector<RecordedRequest> out;
    for (const auto& [request, held] : requests_)
        out.push_back(request);
    return out;
}

Reply BetaService::answer(const RecordedRequest& request) {
    std::lock_guard lock(mutex_);
    // Without its body: a check carries none, and one sent all the same would be kept for good.
    RecordedRequest kept = request.withoutBody();
    const std::uint64_t held = heldRecordBytes(kept);
    requests_.emplace_back(std::move(kept), held);
    requestBytes_ += held;
    // Keeps at least the newest record, so one request larger than the budget is still kept whole.
    while (requestBytes_ > kKeptBetaRequestBytes && requests_.size() > 1) {
        requestBytes_ -= requests_.front().second;
        requests_.pop_front();
    }
    // The request was logged before this check, so requests to other paths under the prefix show
    // up in requests() too.
    if (!std::string_view(request.path).ends_with("/beta_update_check"))
        return Reply::json(404, R"({"error":"no such beta endpoint"})");
    // Scripted replies win over the update and are used once each, oldest first.
    if (!scripted_.empty()) {
        Reply reply = std::move(scripted_.front());
        scripted_.pop_front();
        return reply;
    }
    if (!update_)
        return Reply::json(404, "{}");
    nlohmann::json body{{"url", update_->url}};
    if (update_->versionString)
        body["version_string"] = *update_->versionString;
    return Reply::json(200, body.dump());
}

std::shared_ptr<BetaService> installBetaRoutes(Server& server) {
    auto service = std::make_shared<BetaService>();
    Route route;
    route.method = "GET";
    route.host = kBetaHost;
    route.path = kBetaPathPrefix;
    route.match = PathMatch::Prefix;
    route.handler = [service](const RecordedRequest& request) { return service->answer(request); };
    server.route(std::move(route));
    return service;
}

} // namespace devserver
