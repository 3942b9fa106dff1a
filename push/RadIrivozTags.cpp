// Tags on the player record (merged, sent 5 s after the last write, to the push and the e-mail player),
// tag reads, and notifications created through the push service.

#include "push/RadIrivoz.hpp"
#include "push/RadIrivozHelper.hpp"
#include "push/RadIrivozRequests.hpp"
#include "push/RadIrivozState.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/foundation/DateFormatter.hpp"
#include "platform/foundation/Json.hpp"
#include "platform/foundation/TimeZone.hpp"

namespace {

// Each write restarts this wait, so a burst of writes becomes one request sent this many seconds
// after the last write, not the first.
constexpr double kTagSendDelay = 5.0;

void tagLog(ONE_S_LOG_LEVEL level, const std::string& message) {
    RadIrivoz::radirivoz_Log(level, message);
}

// Each public entry point returns at once when this is true. The name passed tells the form with
// callbacks apart from the one without.
bool tagsGated(const char* name) {
    return RadIrivoz::shouldLogMissingPrivacyConsentErrorWithMethodName(std::string(name));
}

// The text parsed as JSON; none after the two warnings of `what`.
std::optional<plat::Value> parseTagJson(std::string_view json, const char* what) {
    // The first warning gives the parser's reason and the second the raw text, so the faulty input
    // can be found in the log.
    auto parsed = plat::JSONSerialization::jsonObject(json);
    if (!parsed.ok()) {
        tagLog(ONE_S_LOG_LEVEL::ONE_S_LL_WARN, std::string(what) + " JSON Parse Error: " + parsed.error().description());
        tagLog(ONE_S_LOG_LEVEL::ONE_S_LL_WARN, std::string(what) + " JSON Parse Error, JSON: " + std::string(json));
        return std::nullopt;
    }
    return *parsed;
}

// Runs under the state lock, so two writers cannot both keep a timer: the older timer is cancelled
// before the new one is stored. Only the scheduling happens here; the send itself runs later on
// the main queue, outside the lock.
void scheduleTagSend() {
    withRadIrivozClassState([](RadIrivozClassState& s) {
        s.tagSend.cancel();
        s.tagSend = plat::DispatchQueue::main()->asyncAfter(kTagSendDelay, [] { RadIrivoz::sendTagsToServer(); });
    });
}

} // namespace

// A tag with no value adds nothing to the merged set, but its blocks still wait for the next send.
// If nothing else is pending then, that send answers them with success and no reply.
void RadIrivoz::sendTag(const std::string& key, const std::optional<plat::Value>& value, RIResultSuccessBlock success,
                        RIFailureBlock failure) {
    if (tagsGated(success || failure ? "sendTag:value:onSuccess:onFailure:" : "sendTag:value:")) {
        return;
    }
    plat::Dictionary tags;
    if (value) {
        tags.set(key, *value);
    }
    sendTags(plat::Value(std::move(tags)), std::move(success), std::move(failure));
}

void RadIrivoz::sendTags(const plat::Value& tags, RIResultSuccessBlock success, RIFailureBlock failure) {
    if (tagsGated(success || failure ? "sendTags:onSuccess:onFailure:" : "sendTags:")) {
        return;
    }
    // Only a dictionary that is valid JSON is accepted. Arrays, scalars or values JSON cannot hold
    // are refused with one warning, and no block is called.
    const plat::Dictionary* dictionary = tags.ifDictionary();
    if (!dictionary || !plat::JSONSerialization::isValidJSONObject(tags)) {
        tagLog(ONE_S_LOG_LEVEL::ONE_S_LL_WARN,
               "sendTags JSON Invalid: The following key/value pairs you attempted to send as tags are not valid JSON: " +
                   tags.description());
        return;
    }
    // Values may be scalars or arrays but not objects. One nested object rejects the whole write
    // before anything is merged, so a bad write never leaves some of its keys pending.
    for (const auto& [key, value] : *dictionary) {
        if (value.isDictionary()) {
            tagLog(ONE_S_LOG_LEVEL::ONE_S_LL_WARN, "sendTags Tags JSON must not contain nested objects");
            return;
        }
    }
    // Merging is by key, and later writes win: {a:1} followed by {a:2,b:3} leaves {a:2,b:3} to
    // send. Blocks are queued in call order, and all of them are answered by the one send that
    // carries them.
    withRadIrivozClassState([&](RadIrivozClassState& s) {
        if (!s.pendingTags) {
            s.pendingTags = plat::Dictionary{};
        }
        for (const auto& [key, value] : *dictionary) {
            s.pendingTags->set(key, value);
        }
        if (success || failure) {
            s.pendingTagCallbacks.push_back(RIPendingCallbacks{std::move(success), std::move(failure)});
        }
    });
    // Without a player id the writes wait in the state until replayPendingTagWork arms the send.
    if (currentSubscriptionState()->userId()) {
        scheduleTagSend();
    }
}

void RadIrivoz::sendTagsWithJsonString(std::string_view json) {
    if (tagsGated("sendTagsWithJsonString:")) {
        return;
    }
    if (auto tags = parseTagJson(json, "sendTags")) {
        sendTags(*tags);
    }
}

// Sends everything pending as one batch: a request for the push player, plus one for the e-mail
// player when its conditions hold. Every block taken with these tags gets the same outcome.
void RadIrivoz::sendTagsToServer() {
    if (shouldLogMissingPrivacyConsentErrorWithMethodName(std::nullopt)) {
        return;
    }
    std::vector<RIPendingCallbacks> callbacks;
    // Tags and blocks are taken together and the state is emptied, so writes that arrive during
    // the send start a new batch with their own blocks.
    auto tags = takePendingTags(callbacks);
    if (!tags) {
        // Only writes that wrote nothing (a tag without a value) were waiting: there is nothing to send, and
        // nothing that could fail.
        for (const auto& entry : callbacks) {
            if (entry.successBlock) {
                entry.successBlock(std::nullopt);
            }
        }
        return;
    }
    std::map<std::string, RadIrivozRequestPtr> requests;
    const plat::Value tagValue(*tags);
    requests["push"] = RIRequestSendTagsToServer::withUserId(currentSubscriptionState()->userId(), app_id(), tagValue,
                                                             RadIrivozHelper::getNetType(), std::nullopt);
    auto email = currentEmailSubscriptionState();
    // The e-mail player gets the same tags only if it has an id and either needs no auth or
    // already has its auth code. Otherwise only the push player is updated.
    if (auto emailUserId = email->emailUserId(); emailUserId && (!email->requiresEmailAuth() || email->emailAuthCode())) {
        requests["email"] = RIRequestSendTagsToServer::withUserId(emailUserId, app_id(), tagValue,
                                                                  RadIrivozHelper::getNetType(), email->emailAuthCode());
    }
    RadIrivozClient::sharedClient().executeSimultaneousRequests(
        requests,
        [callbacks](const plat::Dictionary& results) {
            // The push reply is preferred. The e-mail reply stands in only when the batch has no
            // push result.
            const plat::Value* reply = results.find("push");
            if (!reply) {
                reply = results.find("email");
            }
            for (const auto& entry : callbacks) {
                if (entry.successBlock) {
                    entry.successBlock(reply ? std::optional<plat::Value>(*reply) : std::nullopt);
                }
            }
        },
        [callbacks](const std::map<std::string, plat::Error>& errors) {
            // Failure blocks receive the push error first, otherwise the e-mail one. When the map
            // holds neither, no failure block is called from here.
            auto it = errors.find("push");
            if (it == errors.end()) {
                it = errors.find("email");
            }
            if (it == errors.end()) {
                return;
            }
            for (const auto& entry : callbacks) {
                if (entry.failureBlock) {
                    entry.failureBlock(it->second);
                }
            }
        });
}

// Both exchanges happen in one locked step, so no write can land between taking the tags and
// taking their blocks.
std::optional<plat::Dictionary> RadIrivoz::takePendingTags(std::vector<RIPendingCallbacks>& callbacks) {
    return withRadIrivozClassState([&](RadIrivozClassState& s) {
        callbacks = std::exchange(s.pendingTagCallbacks, {});
        auto tags = std::exchange(s.pendingTags, std::nullopt);
        // An empty set is no write: the service would be sent an empty "tags" for nothing.
        return tags && !tags->empty() ? tags : std::nullopt;
    });
}

// Resumes tag work that waited for a player id: a waiting read is sent again, and if writes are
// pending the delayed send is armed. Both facts are read under one lock. The calls run after it is
// released, because getTags and scheduleTagSend lock the same non-recursive mutex.
void RadIrivoz::replayPendingTagWork() {
    auto [waitingRead, tagsWait] = withRadIrivozClassState([](RadIrivozClassState& s) {
        return std::pair(std::exchange(s.pendingGetTags, std::nullopt), s.pendingTags.has_value());
    });
    if (waitingRead) {
        getTags(waitingRead->successBlock, waitingRead->failureBlock);
    }
    if (tagsWait) {
        scheduleTagSend();
    }
}

// Success receives the reply's "tags" member. It receives nothing when the reply is absent, is not
// an object, or has no "tags".
void RadIrivoz::getTags(RIResultSuccessBlock success, RIFailureBlock failure) {
    if (tagsGated(failure ? "getTags:onFailure:" : "getTags:")) {
        return;
    }
    auto userId = currentSubscriptionState()->userId();
    // Only one read can wait for a player id. A second read made before then replaces the first,
    // and the first read's blocks are never called.
    if (!userId) {
        withRadIrivozClassState([&](RadIrivozClassState& s) {
            s.pendingGetTags = RIPendingCallbacks{std::move(success), std::move(failure)};
        });
        return;
    }
    RadIrivozClient::sharedClient().executeRequest(
        RIRequestGetTags::withUserId(userId, app_id()),
        [success](const std::optional<plat::Value>& reply) {
            if (!success) {
                return;
            }
            const plat::Value* tags = reply ? reply->ifDictionary() ? reply->asDictionary().find("tags") : nullptr
                                            : nullptr;
            success(tags ? std::optional<plat::Value>(*tags) : std::nullopt);
        },
        [failure](const plat::Error& error) {
            if (failure) {
                failure(error);
            }
        });
}

void RadIrivoz::deleteTag(const std::string& key, RIResultSuccessBlock success, RIFailureBlock failure) {
    if (tagsGated(success || failure ? "deleteTag:onSuccess:onFailure:" : "deleteTag:")) {
        return;
    }
    // Consent is checked again by sendTags, which every deletion ends in.
    deleteTags({key}, std::move(success), std::move(failure));
}

void RadIrivoz::deleteTags(const std::vector<std::string>& keys, RIResultSuccessBlock success,
                           RIFailureBlock failure) {
    if (!(success || failure) && tagsGated("deleteTags:")) {
        return;
    }
    // Deletions go through the same merge-and-delay path as writes. A delete and a later set of
    // the same key within the delay collapse to whichever came last.
    plat::Dictionary deletions;
    for (const std::string& key : keys) {
        // Always sent: a value only waiting locally may replace one the server already has, so dropping the
        // local one alone would leave the server's old value in place.
        deletions.set(key, plat::Value(""));
    }
    sendTags(plat::Value(std::move(deletions)), std::move(success), std::move(failure));
}

void RadIrivoz::deleteTagsWithJsonString(std::string_view json) {
    if (tagsGated("deleteTagsWithJsonString:")) {
        return;
    }
    auto parsed = parseTagJson(json, "deleteTags");
    if (!parsed) {
        return;
    }
    std::vector<std::string> keys;
    // Accepts a JSON array of key strings, skipping other entries: ["a",1,"b"] deletes a and b. It
    // also accepts an object, whose keys are deleted and whose values are ignored. Any other JSON
    // deletes nothing.
    if (const plat::Array* list = parsed->ifArray()) {
        for (const plat::Value& key : *list) {
            if (const std::string* text = key.ifString()) {
                keys.push_back(*text);
            }
        }
    } else if (const plat::Dictionary* object = parsed->ifDictionary()) {
        for (const auto& [key, value] : *object) {
            keys.push_back(key);
        }
    }
    deleteTags(keys);
}

// Top-level dates in the body become strings before sending. Both answers are passed to the main
// queue, logged there, and then handed to the caller's blocks.
void RadIrivoz::postNotification(const plat::Dictionary& notification, RIResultSuccessBlock success,
                                 RIFailureBlock failure) {
    if (tagsGated(success || failure ? "postNotification:onSuccess:onFailure:" : "postNotification:")) {
        return;
    }
    plat::Dictionary body = notification;
    convertDatesToISO8061Strings(body);
    RadIrivozClient::sharedClient().executeRequest(
        RIRequestPostNotification::withAppId(app_id(), std::move(body)),
        [success](const std::optional<plat::Value>& reply) {
            // The token from RadIrivozClient::beginWork is captured into the block, so it lives as
            // long as the queued block does.
            plat::DispatchQueue::main()->async([success, reply, answering = RadIrivozClient::beginWork()] {
                // A reply that cannot be written as JSON is logged as "(null)". Fragments are
                // allowed, so a bare string or number reply is printed too.
                auto text = plat::JSONSerialization::string(reply.value_or(plat::Value()),
                                                            plat::JSONSerialization::WritingFragmentsAllowed);
                tagLog(ONE_S_LOG_LEVEL::ONE_S_LL_DEBUG,
                       "HTTP create notification success " + (text.ok() ? *text : std::string("(null)")));
                if (success) {
                    success(reply);
                }
            });
        },
        [failure](const plat::Error& error) {
            plat::DispatchQueue::main()->async([failure, error, answering = RadIrivozClient::beginWork()] {
                tagLog(ONE_S_LOG_LEVEL::ONE_S_LL_ERROR, "Create notification failed");
                tagLog(ONE_S_LOG_LEVEL::ONE_S_LL_INFO, error.description());
                if (failure) {
                    failure(error);
                }
            });
        });
}

void RadIrivoz::postNotificationWithJsonString(std::string_view json, RIResultSuccessBlock success,
                                               RIFailureBlock failure) {
    if (tagsGated("postNotificationWithJsonString:onSuccess:onFailure:")) {
        return;
    }
    auto parsed = parseTagJson(json, "postNotification");
    if (!parsed) {
        return;
    }
    // Valid JSON that is not an object, such as an array, is refused with the same two warnings
    // parseTagJson gives.
    const plat::Dictionary* object = parsed->ifDictionary();
    if (!object) {
        tagLog(ONE_S_LOG_LEVEL::ONE_S_LL_WARN, "postNotification JSON Parse Error: not a JSON object");
        tagLog(ONE_S_LOG_LEVEL::ONE_S_LL_WARN, "postNotification JSON Parse Error, JSON: " + std::string(json));
        return;
    }
    postNotification(*object, std::move(success), std::move(failure));
}

// Only top-level date values are converted; dates nested in arrays or dictionaries are left as
// they are. The en_US_POSIX locale keeps digits and calendar fixed whatever the user's settings.
// The pattern ends with the local offset, such as +02:00.
void RadIrivoz::convertDatesToISO8061Strings(plat::Dictionary& dictionary) {
    const plat::DateFormatter formatter("yyyy-MM-dd'T'HH:mm:ssZZZZZ", "en_US_POSIX", plat::TimeZone::local());
    for (auto& [key, value] : dictionary) {
        if (auto date = value.ifDate()) {
            value = plat::Value(formatter.string(*date));
        }
    }
}

// Returns the service's reply stored under "returned" in the error, written as JSON text. When
// there is no such entry, or it cannot be written, a fixed JSON error object is returned instead.
std::string RadIrivoz::parseNSErrorAsJsonString(const plat::Error& error) {
    const plat::Value* returned = error.userInfo.find("returned");
    if (!returned) {
        return R"({"error": "HTTP no response error"})";
    }
    auto text = plat::JSONSerialization::string(*returned, plat::JSONSerialization::WritingFragmentsAllowed);
    if (!text.ok()) {
        tagLog(ONE_S_LOG_LEVEL::ONE_S_LL_ERROR, text.error().description());
        return R"({"error": "Unknown error parsing error response."})";
    }
    return *text;
}
