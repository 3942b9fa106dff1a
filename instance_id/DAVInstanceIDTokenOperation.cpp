/*
 * Carries out one token request to the register endpoint as a queue operation: the base class
 * builds the authorized request and query items, sends it through one process-wide URL session or
 * a test block, and ends the operation exactly once. The fetch subclass adds sender, APNs and
 * app-ID items and parses a token or an error from the key=value reply. It retries registration
 * errors with growing delays counted across all fetches. The delete subclass sends delete items
 * and succeeds on a reply starting with "deleted=" or "token=". Completion handlers run once, from
 * finishWithResult, before the operation marks itself finished.
 */
#include "instance_id/DAVInstanceIDTokenOperation.hpp"

#include "instance_id/DAVInstanceIDErrors.hpp"
#include "instance_id/DAVInstanceIDLogger.hpp"
#include "instance_id/DAVInstanceIDUtilities.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/foundation/NeverDestroyed.hpp"
#include "platform/foundation/NotificationCenter.hpp"
#include "platform/foundation/String.hpp"
#include "platform/net/URL.hpp"

#include <algorithm>

namespace {

constexpr std::int64_t kTokenOperationMissingCheckinCode = 6;
// This is a resource timeout, covering the whole transfer rather than each idle gap.
constexpr double kTokenOperationTimeoutSeconds = 60;

} // namespace

DAVInstanceIDTokenOperation::DAVInstanceIDTokenOperation(
    DAVInstanceIDTokenAction action, std::optional<std::string> authorizedEntity,
    std::optional<std::string> scope, plat::Dictionary options,
    std::shared_ptr<const DAVInstanceIDCheckinPreferences> checkinPreferences,
    std::shared_ptr<const DAVInstanceIDKeyPair> keyPair)
    : action_(action), authorizedEntity_(std::move(authorizedEntity)), scope_(std::move(scope)),
      options_(std::move(options)), checkinPreferences_(std::move(checkinPreferences)),
      keyPair_(std::move(keyPair)) {}

// Handlers are cleared under the lock, so one appended concurrently is not torn down mid-push.
DAVInstanceIDTokenOperation::~DAVInstanceIDTokenOperation() {
    std::lock_guard lock(mutex_);
    completionHandlers_.clear();
}

std::shared_ptr<plat::URLSession> DAVInstanceIDTokenOperation::sharedURLSession() {
    // Built on first use and never destroyed, so every operation in the process shares one session
    // and its configuration.
    static plat::NeverDestroyed<std::shared_ptr<plat::URLSession>> session([] {
        auto configuration = plat::URLSessionConfiguration::defaultConfiguration();
        configuration.timeoutIntervalForResource = kTokenOperationTimeoutSeconds;
        auto made = plat::URLSession::make(configuration);
        made->setSessionDescription(kDAVInstanceIDTokensSessionDescription);
        return made;
    }());
    return session.get();
}

std::string
DAVInstanceIDTokenOperation::HTTPAuthHeaderFromCheckin(const DAVInstanceIDCheckinPreferences& checkin) {
    // A missing device ID or secret becomes empty: device "123", secret "abc" gives "AidLogin
    // 123:abc", and neither present gives "AidLogin :".
    return "AidLogin " + checkin.deviceID().value_or("") + ":" + checkin.secretToken().value_or("");
}

plat::URLRequest DAVInstanceIDTokenOperation::requestWithAuthHeader(const std::string& authHeader) {
    plat::URLRequest request(plat::URL::parse(DAVInstanceIDRegisterURL()));
    request.setValue(authHeader, "Authorization");
    request.setValue(DAVInstanceIDAppIdentifier(), "app");
    request.setHTTPMethod("POST");
    return request;
}

// Device and X-scope items appear only when given, and X-cliv only when a client version is known,
// prefixed "fiid-".
std::vector<DAVInstanceIDURLQueryItem>
DAVInstanceIDTokenOperation::standardQueryItemsWithDeviceID(const std::optional<std::string>& deviceID,
                                                            const std::optional<std::string>& scope) {
    std::vector<DAVInstanceIDURLQueryItem> items;
    items.push_back({"X-osv", DAVInstanceIDSystemVersion()});
    if (deviceID) {
        items.push_back({"device", *deviceID});
    }
    if (scope) {
        items.push_back({"X-scope", *scope});
    }
    items.push_back({"plat", "2"});
    items.push_back({"app", DAVInstanceIDAppIdentifier()});
    items.push_back({"app_ver", DAVInstanceIDAppVersion()});
    if (const auto version = DAVInstanceIDMessagingClientVersion()) {
        items.push_back({"X-cliv", "fiid-" + *version});
    }
    return items;
}

std::vector<DAVInstanceIDURLQueryItem>
DAVInstanceIDTokenOperation::queryItemsWithKeyPair(const DAVInstanceIDKeyPair& keyPair) const {
    // If no app identity can be derived from the key pair, appid is sent empty.
    return {{"appid", DAVInstanceIDKeyPair::appIdentityWithKeyPair(keyPair).value_or("")}};
}

void DAVInstanceIDTokenOperation::addCompletionHandler(CompletionHandler handler) {
    std::lock_guard lock(mutex_);
    completionHandlers_.push_back(std::move(handler));
}

void DAVInstanceIDTokenOperation::setTestBlock(TestBlock block) {
    std::lock_guard lock(mutex_);
    testBlock_ = std::move(block);
}

// The value change is bracketed by will/did notifications so observers of isExecuting see it.
void DAVInstanceIDTokenOperation::setExecuting(bool executing) {
    willChangeValueForKey("isExecuting");
    executing_.store(executing);
    didChangeValueForKey("isExecuting");
}

void DAVInstanceIDTokenOperation::setFinished(bool finished) {
    willChangeValueForKey("isFinished");
    finished_.store(finished);
    didChangeValueForKey("isFinished");
}

void DAVInstanceIDTokenOperation::start() {
    // An operation cancelled before it started ends with no token and no error.
    if (isCancelled()) {
        finishWithResult(DAVInstanceIDTokenOperationCancelled, std::nullopt, std::nullopt);
        return;
    }
    // Executing is set before the request goes out. Credentials that are absent or lack check-in
    // info fail the operation without a request.
    if (checkinPreferences_ && checkinPreferences_->hasCheckinInfo()) {
        setExecuting(true);
        performTokenOperation();
        return;
    }
    finishWithResult(DAVInstanceIDTokenOperationFailed, std::nullopt,
                     errorWithDAVInstanceIDErrorCode(kTokenOperationMissingCheckinCode));
}

void DAVInstanceIDTokenOperation::cancel() {
    plat::Operation::cancel();
    // The task is copied under the lock and cancelled outside it, so a completion that takes the
    // lock cannot deadlock against it.
    std::shared_ptr<plat::URLSessionDataTask> task;
    {
        std::lock_guard lock(mutex_);
        task = dataTask_;
    }
    if (task) {
        task->cancel();
    }
    finishWithResult(DAVInstanceIDTokenOperationCancelled, std::nullopt, std::nullopt);
}

void DAVInstanceIDTokenOperation::finishWithResult(DAVInstanceIDTokenOperationResult result,
                                                   std::optional<std::string> token,
                                                   std::optional<plat::Error> error) {
    std::vector<CompletionHandler> handlers;
    {
        // A reply and a cancel may race to end the operation: the first one wins, the other does nothing.
        std::lock_guard lock(mutex_);
        // finishing_ is set under the lock, before handlers run, so a second caller returns even
        // while finished_ is still false.
        if (finishing_ || finished_.load()) {
            return;
        }
        finishing_ = true;
        dataTask_.reset();
        // Swapping empties the list under the lock, so each handler runs at most once, and outside
        // the lock.
        handlers.swap(completionHandlers_);
    }
    result_.store(result);
    for (auto& handler : handlers) {
        if (handler) {
            handler(result, token, error);
        }
    }
    // Handlers have already run when the operation reports finished, so the queue moves on only
    // after callers are told.
    setExecuting(false);
    setFinished(true);
}

// The base class ignores replies, and each subclass supplies its own handling.
void DAVInstanceIDTokenOperation::handleResponseWithData(std::optional<plat::Data>,
                                                         std::shared_ptr<const plat::HTTPURLResponse>,
                                                         std::optional<plat::Error>) {}

void DAVInstanceIDTokenOperation::sendRequestWithQueryItems(
    plat::URLRequest request, const std::vector<DAVInstanceIDURLQueryItem>& items, long logCode,
    const char* logFormat) {
    const std::string form = DAVInstanceIDFormEncode(items);
    request.setHTTPBody(plat::Data(form.begin(), form.end()));
    DAVInstanceIDLoggerDebug(logCode, logFormat, DAVInstanceIDRegisterURL(), form);

    std::weak_ptr<DAVInstanceIDTokenOperation> weak =
        std::static_pointer_cast<DAVInstanceIDTokenOperation>(shared_from_this());
    // The callback holds the operation weakly, so a reply arriving after the operation is gone is
    // dropped.
    plat::URLSession::DataCompletion handler = [weak](std::optional<plat::Data> data,
                                                      std::shared_ptr<const plat::HTTPURLResponse> response,
                                                      std::optional<plat::Error> error) {
        if (auto self = weak.lock()) {
            self->handleResponseWithData(std::move(data), std::move(response), std::move(error));
        }
    };
    TestBlock testBlock;
    {
        std::lock_guard lock(mutex_);
        testBlock = testBlock_;
    }
    // A test block stands in for the network and receives the request and callback, so no data
    // task is stored and cancel has none to stop.
    if (testBlock) {
        testBlock(request, std::move(handler));
        return;
    }
    auto task = sharedURLSession()->dataTask(request, std::move(handler));
    {
        std::lock_guard lock(mutex_);
        // The task is stored before resume so cancel can reach it once the request is in flight.
        dataTask_ = task;
    }
    task->resume();
}

std::string DAVInstanceIDTokenOperation::replyText(const std::optional<plat::Data>& data) {
    if (!data) {
        return {};
    }
    std::string text(data->begin(), data->end());
    // A reply that is not valid UTF-8 becomes empty, which callers treat like no reply.
    return plat::String::isValidUTF8(text) ? text : std::string();
}

// Fetch.

namespace {

// One counter for the whole process, shared by every fetch operation.
struct TokenFetchRetryState {
    std::mutex mutex;
    int count = 0;
};

TokenFetchRetryState& tokenFetchRetryState() {
    static plat::NeverDestroyed<TokenFetchRetryState> state;
    return state.get();
}

constexpr int kTokenFetchMaxRegistrationRetries = 10;

} // namespace

DAVInstanceIDTokenFetchOperation::DAVInstanceIDTokenFetchOperation(
    std::string authorizedEntity, std::string scope, plat::Dictionary options,
    std::shared_ptr<const DAVInstanceIDCheckinPreferences> checkinPreferences,
    std::shared_ptr<const DAVInstanceIDKeyPair> keyPair)
    : DAVInstanceIDTokenOperation(DAVInstanceIDTokenActionFetch, std::move(authorizedEntity),
                                  std::move(scope), std::move(options), std::move(checkinPreferences),
                                  std::move(keyPair)) {}

int DAVInstanceIDTokenFetchOperation::registrationErrorRetryCount() {
    auto& state = tokenFetchRetryState();
    std::lock_guard lock(state.mutex);
    return state.count;
}

void DAVInstanceIDTokenFetchOperation::performTokenOperation() {
    // start calls this only with check-in info present, and a retry reruns it on the same
    // operation with the same credentials.
    const auto& checkin = *checkinPreferences();
    plat::URLRequest request = requestWithAuthHeader(HTTPAuthHeaderFromCheckin(checkin));
    request.setValue(checkin.versionInfo().value_or(""), "info");

    auto items = standardQueryItemsWithDeviceID(checkin.deviceID(), scope());
    // The entity goes out twice, as sender and as X-subtype, and is empty if none was set.
    const std::string entity = authorizedEntity().value_or("");
    items.push_back({"sender", entity});
    items.push_back({"X-subtype", entity});
    if (keyPair()) {
        const auto keyPairItems = queryItemsWithKeyPair(*keyPair());
        items.insert(items.end(), keyPairItems.begin(), keyPairItems.end());
    }
    const auto* apnsToken = options().find("apns_token");
    const auto* sandbox = options().find("apns_sandbox");
    // The APNs item is sent only when the token is data and the sandbox flag is a number, and
    // neither is sent alone.
    if (apnsToken && apnsToken->isData() && sandbox && sandbox->isNumber()) {
        items.push_back(
            {"apns_token", *DAVInstanceIDAPNSTokenString(apnsToken->asData(), sandbox->boolValue())});
    }
    if (const auto* appID = options().find("rmp_app_id"); appID && appID->isString()) {
        items.push_back({"rmp_app_id", appID->asString()});
    }
    sendRequestWithQueryItems(std::move(request), items, 20000, "Register request to %@ content: %@");
}

plat::Dictionary DAVInstanceIDTokenFetchOperation::parseFetchTokenResponse(const std::string& response) {
    plat::Dictionary parsed;
    // Each line of the form key=value becomes an entry, for example "token=abc" gives token →
    // "abc". A line without '=' is skipped.
    for (auto line : plat::String::componentsSeparatedBy(response, "\n")) {
        // A server may end its lines with CRLF: the CR belongs to the line end, not to the value.
        if (line.ends_with('\r')) {
            line.pop_back();
        }
        const auto parts = plat::String::componentsSeparatedBy(line, "=");
        if (parts.size() >= 2) {
            parsed.set(parts[0], plat::Value(parts[1]));
        }
    }
    return parsed;
}

void DAVInstanceIDTokenFetchOperation::handleResponseWithData(std::optional<plat::Data> data,
                                                              std::shared_ptr<const plat::HTTPURLResponse>,
                                                              std::optional<plat::Error> error) {
    if (error) {
        DAVInstanceIDLoggerDebug(20001, "Token fetch HTTP error. Error Code: %zd", error->code);
        finishWithResult(DAVInstanceIDTokenOperationFailed, std::nullopt, std::move(error));
        return;
    }
    const std::string text = replyText(data);
    if (text.empty()) {
        finishWithResult(DAVInstanceIDTokenOperationFailed, std::nullopt,
                         errorWithDAVInstanceIDErrorCode(kDAVInstanceIDErrorCodeUnknown));
        return;
    }
    const plat::Dictionary parsed = parseFetchTokenResponse(text);
    const auto* token = parsed.find("token");
    // An empty token value counts as no token and falls through to the error check.
    if (token && !token->asString().empty()) {
        // The token goes to the caller as the back end gave it, whatever its bytes or length: whether the
        // store can keep it is the token manager's question, not a reason to fail the fetch.
        finishWithResult(DAVInstanceIDTokenOperationSucceeded, token->asString(), std::nullopt);
        return;
    }
    const auto* serverError = parsed.find("Error");
    if (serverError && !serverError->asString().empty()) {
        // The error value is split on ':' and matched word by word, so "PHONE_REGISTRATION_ERROR"
        // matches only as a whole word.
        const auto parts = plat::String::componentsSeparatedBy(serverError->asString(), ":");
        const auto has = [&parts](const char* word) {
            return std::find(parts.begin(), parts.end(), word) != parts.end();
        };
        if (has("PHONE_REGISTRATION_ERROR")) {
            int count = 0;
            {
                auto& state = tokenFetchRetryState();
                std::lock_guard lock(state.mutex);
                count = state.count;
            }
            // The delay doubles with the shared count: 0 gives 1 s, 3 gives 8 s, 9 gives 512 s.
            // From 10 onward no retry is scheduled, and the generic failure below ends the fetch.
            if (count < kTokenFetchMaxRegistrationRetries) {
                std::weak_ptr<DAVInstanceIDTokenFetchOperation> weak =
                    std::static_pointer_cast<DAVInstanceIDTokenFetchOperation>(shared_from_this());
                plat::DispatchQueue::main()->asyncAfter(
                    static_cast<double>(std::int64_t{1} << count), [weak] {
                        auto self = weak.lock();
                        // An operation cancelled or ended during the wait must not send another request.
                        if (!self || self->isCancelled() || self->isFinished()) {
                            return;
                        }
                        {
                            auto& state = tokenFetchRetryState();
                            std::lock_guard lock(state.mutex);
                            // The count grows only when a retry is actually sent, not when one is
                            // scheduled.
                            ++state.count;
                        }
                        self->performTokenOperation();
                    });
                return;
            }
        } else if (has("RST")) {
            // The notification is posted on the main queue, while the operation fails right away
            // with the invalid-identity error.
            plat::DispatchQueue::main()->async([] {
                plat::NotificationCenter::defaultCenter().post(kDAVInstanceIDIdentityInvalidatedNotification);
            });
            DAVInstanceIDLoggerDebug(2001, "Identity is invalid. Server request identity reset.");
            finishWithResult(DAVInstanceIDTokenOperationFailed, std::nullopt,
                             errorWithDAVInstanceIDErrorCode(kDAVInstanceIDErrorCodeInvalidIdentity));
            return;
        }
    }
    // Reached by replies with neither a token nor a recognized error, and by registration errors
    // once retries are used up.
    DAVInstanceIDLoggerDebug(20002, "Invalid fetch response, expected 'token' or 'Error' key");
    finishWithResult(DAVInstanceIDTokenOperationFailed, std::nullopt,
                     errorWithDAVInstanceIDErrorCode(kDAVInstanceIDErrorCodeUnknown));
}

// Delete.

DAVInstanceIDTokenDeleteOperation::DAVInstanceIDTokenDeleteOperation(
    std::optional<std::string> authorizedEntity, std::optional<std::string> scope,
    std::shared_ptr<const DAVInstanceIDCheckinPreferences> checkinPreferences,
    std::shared_ptr<const DAVInstanceIDKeyPair> keyPair, DAVInstanceIDTokenAction action)
    : DAVInstanceIDTokenOperation(action, std::move(authorizedEntity), std::move(scope), plat::Dictionary{},
                                  std::move(checkinPreferences), std::move(keyPair)) {}

void DAVInstanceIDTokenDeleteOperation::performTokenOperation() {
    const auto& checkin = *checkinPreferences();
    plat::URLRequest request = requestWithAuthHeader(HTTPAuthHeaderFromCheckin(checkin));
    // Delete operations carry no options, so no APNs or app-ID items are sent.
    auto items = standardQueryItemsWithDeviceID(checkin.deviceID(), scope());
    items.push_back({"delete", "true"});
    // Only delete-all adds the iid-operation item, while a single delete relies on the sender and
    // scope items.
    if (action() == DAVInstanceIDTokenActionDeleteAll) {
        items.push_back({"iid-operation", "delete"});
    }
    // A delete built with no entity sends no sender item.
    if (authorizedEntity()) {
        items.push_back({"sender", *authorizedEntity()});
    }
    if (keyPair()) {
        const auto keyPairItems = queryItemsWithKeyPair(*keyPair());
        items.insert(items.end(), keyPairItems.begin(), keyPairItems.end());
    }
    sendRequestWithQueryItems(std::move(request), items, 21000, "Unregister request to %@ content: %@");
}

void DAVInstanceIDTokenDeleteOperation::handleResponseWithData(
    std::optional<plat::Data> data, std::shared_ptr<const plat::HTTPURLResponse> response,
    std::optional<plat::Error> error) {
    if (error) {
        DAVInstanceIDLoggerDebug(21001, "Device unregister HTTP fetch error. Error code: %ld", error->code);
        finishWithResult(DAVInstanceIDTokenOperationFailed, std::nullopt, std::move(error));
        return;
    }
    const std::string text = replyText(data);
    // rfind at position 0 tests whether the reply starts with the prefix, so "deleted=1" succeeds
    // and "xdeleted=" does not.
    if (text.rfind("deleted=", 0) == 0 || text.rfind("token=", 0) == 0) {
        finishWithResult(DAVInstanceIDTokenOperationSucceeded, std::nullopt, std::nullopt);
        return;
    }
    // Unrecognized text is logged with the response URL and status, while an empty reply fails
    // silently with the same unknown error.
    if (!text.empty()) {
        DAVInstanceIDLoggerDebug(21002, "Invalid unregister response %@",
                                 response ? response->url().absoluteString() + " " +
                                                std::to_string(response->statusCode())
                                          : std::string("(null)"));
    }
    finishWithResult(DAVInstanceIDTokenOperationFailed, std::nullopt,
                     errorWithDAVInstanceIDErrorCode(kDAVInstanceIDErrorCodeUnknown));
}
