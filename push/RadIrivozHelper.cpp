/*
 * Shared helpers for the push client: notification payload handling, launch URLs, validation and
 * reading stored values. One mutex-guarded HelperState holds the most recent APNs message, the
 * app's two notification blocks, the last received and opened ids, the lazily made web view and
 * the runtime delegate instance. lastMessageReceived stores a message, and the handle methods
 * later parse it, skip repeats by notification id and call the app's blocks outside the lock.
 * Launch URLs may go through a confirmation from RadIrivozDialogController before opening in the
 * web view or in the system. The stored-value readers check each value and take damaged ones out
 * of the store.
 */
#include "push/RadIrivozHelper.hpp"

#include "deployment/Deployment.hpp"
#include "platform/device/DeviceProfile.hpp"
#include "platform/dispatch/Clock.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/foundation/Base64.hpp"
#include "platform/foundation/Bundle.hpp"
#include "platform/foundation/DamagedFile.hpp"
#include "platform/foundation/Digest.hpp"
#include "platform/foundation/NeverDestroyed.hpp"
#include "platform/foundation/Random.hpp"
#include "platform/foundation/String.hpp"
#include "platform/net/URL.hpp"
#include "platform/runtime/Runtime.hpp"
#include "platform/uikit/UIApplication.hpp"
#include "platform/usernotifications/UNUserNotificationCenter.hpp"
#include "push/RadIrivoz.hpp"
#include "push/RadIrivozDialogController.hpp"
#include "push/RadIrivozKeys.hpp"
#include "push/RadIrivozReachability.hpp"
#include "push/RadIrivozTrackVedudoduAnalytics.hpp"
#include "push/RadIrivozWebView.hpp"

#include <algorithm>
#include <limits>
#include <memory>
#include <mutex>
#include <regex>

namespace {

struct HelperState {
    std::mutex mutex;
    // The message the handle methods parse; resetLocals clears it together with lastOpenedId.
    std::optional<plat::Dictionary> lastMessage;
    RIHandleNotificationReceivedBlock received;
    RIHandleNotificationActionBlock action;
    // resetLocals never clears this, so after a reset the last received id is still treated as a
    // repeat.
    std::string lastReceivedId;
    std::optional<std::string> lastOpenedId;
    std::shared_ptr<RadIrivozWebView> webView;
    plat::rt::ObjectPtr sharedInstance;
};

HelperState& helperState() {
    static plat::NeverDestroyed<HelperState> s;
    return *s;
}

} // namespace

bool RadIrivozHelper::isRadIrivozPayload(const plat::Dictionary& userInfo) {
    const plat::Value info(userInfo);
    // A payload belongs to this service when it carries an "i" under "custom" or under "os_data".
    return info["custom"].contains("i") || info["os_data"].contains("i");
}

bool RadIrivozHelper::isRemoteSilentNotification(const plat::Dictionary& userInfo) {
    const plat::Value info(userInfo);
    const plat::Value& aps = info["aps"];
    // Any badge, "m", "o" or "s" key, a non-empty title, a sound, an alert or buttons makes the
    // notification visible. It is silent only when none of these is present.
    if (info.contains("badge") || aps.contains("badge") || info.contains("m") || info.contains("o") ||
        info.contains("s")) {
        return false;
    }
    if (info["title"].size() > 0) {
        return false;
    }
    return !(info.contains("sound") || aps.contains("sound") || aps.contains("alert") ||
             info["os_data"].contains("buttons"));
}

void RadIrivozHelper::lastMessageReceived(std::optional<plat::Dictionary> message) {
    std::lock_guard lock(helperState().mutex);
    helperState().lastMessage = std::move(message);
}

void RadIrivozHelper::notificationBlocks(RIHandleNotificationReceivedBlock received,
                                         RIHandleNotificationActionBlock action) {
    std::lock_guard lock(helperState().mutex);
    helperState().received = std::move(received);
    helperState().action = std::move(action);
}

void RadIrivozHelper::handleNotificationReceived(RIInFocusDisplayType displayType) {
    RIHandleNotificationReceivedBlock block;
    std::optional<plat::Dictionary> message;
    {
        std::lock_guard lock(helperState().mutex);
        // Copied under the lock so the block and message can be used after it is released.
        block = helperState().received;
        message = helperState().lastMessage;
    }
    if (!block || !message || !isRadIrivozPayload(*message)) {
        return;
    }
    auto payload = RINotificationPayload::parseWithApns(message);
    auto notification = std::make_shared<const RINotification>(payload, displayType);
    {
        std::lock_guard lock(helperState().mutex);
        // An absent id never counts as a repeat.
        if (payload->notificationID()) {
            // A repeat of the last received id is skipped before the app's block sees it.
            if (*payload->notificationID() == helperState().lastReceivedId) {
                return;
            }
            helperState().lastReceivedId = *payload->notificationID();
        }
    }
    // The block runs without the lock: the app may call back into the client from it.
    block(notification);
}

void RadIrivozHelper::handleNotificationAction(RIOpenedActionType actionType,
                                               std::optional<std::string> actionID,
                                               RIInFocusDisplayType displayType) {
    std::optional<plat::Dictionary> message;
    {
        std::lock_guard lock(helperState().mutex);
        message = helperState().lastMessage;
    }
    if (!message || !isRadIrivozPayload(*message)) {
        return;
    }
    auto action = std::make_shared<const RINotificationAction>(actionType, std::move(actionID));
    auto payload = RINotificationPayload::parseWithApns(message);
    auto notification = std::make_shared<const RINotification>(payload, displayType);
    auto result = std::make_shared<const RINotificationOpenedResult>(notification, action);
    RIHandleNotificationActionBlock block;
    {
        std::lock_guard lock(helperState().mutex);
        if (payload->notificationID()) {
            // Repeat opens are skipped before the open event is tracked, so each id is tracked and
            // delivered once in a row.
            if (helperState().lastOpenedId == payload->notificationID()) {
                return;
            }
            helperState().lastOpenedId = payload->notificationID();
        }
        block = helperState().action;
    }
    // The open is tracked even when the app set no action block.
    RadIrivozTrackVedudoduAnalytics::trackOpenEvent(*result);
    if (block) {
        block(result);
    }
}

void RadIrivozHelper::resetLocals() {
    std::lock_guard lock(helperState().mutex);
    helperState().lastMessage.reset();
    helperState().lastOpenedId.reset();
}

plat::Value RadIrivozHelper::getNetType() {
    auto reachability = RadIrivozReachability::reachabilityForInternetConnection();
    const bool wifi =
        reachability && reachability->currentReachabilityStatus() == RINetworkStatus::ReachableViaWiFi;
    // 0 for Wi-Fi and 1 otherwise, including when no reachability object is available.
    return plat::Value(wifi ? 0 : 1);
}

std::string RadIrivozHelper::hashUsingMD5(std::string_view text) {
    // Lower-case hex of the digest: 32 characters for MD5 and 40 for SHA-1.
    return plat::hexLower(plat::Digest::md5(text));
}

std::string RadIrivozHelper::hashUsingSha1(std::string_view text) {
    return plat::hexLower(plat::Digest::sha1(text));
}

// ---- normalisation ----

namespace {

// The service's button entries as {"text", "id"}; an entry without a text cannot be shown and is skipped, and
// an entry that is no dictionary is no entry.
plat::Array standardButtons(const plat::Array& entries) {
    plat::Array buttons;
    for (const plat::Value& entry : entries) {
        const plat::Value* name = entry.find("n");
        if (!name) {
            continue;
        }
        const plat::Value* id = entry.find("i");
        // The id falls back to the text: for example, {"n":"Yes"} becomes
        // {"text":"Yes","id":"Yes"}.
        buttons.push_back(plat::Value(plat::Dictionary{{"text", *name}, {"id", id ? *id : *name}}));
    }
    return buttons;
}

} // namespace

std::optional<plat::Dictionary>
RadIrivozHelper::formatApsPayloadIntoStandard(const plat::Dictionary& payload,
                                              const std::optional<std::string>& identifier) {
    const plat::Value info(payload);
    plat::Dictionary result = payload;
    plat::Dictionary custom;
    plat::Dictionary additional;
    std::optional<plat::Array> buttons;
    bool buttonsInDictionary = false;
    // There are two layouts. "os_data" holds buttons either as an array or as a dictionary with an
    // "o" array and an "m" message. "custom" holds "a" extras, with buttons in a top-level "o". A
    // payload with neither layout has no standard form.
    const bool osDataLayout = payload.contains("os_data");
    if (osDataLayout) {
        const plat::Value& listed = info["os_data"]["buttons"];
        if (listed.isArray()) {
            buttons = listed.asArray();
        } else if (listed["o"].isArray()) {
            buttons = listed["o"].asArray();
            buttonsInDictionary = true;
        }
    } else if (payload.contains("custom")) {
        if (const plat::Dictionary* d = info["custom"].ifDictionary()) {
            custom = *d;
        }
        if (const plat::Dictionary* a = info["custom"]["a"].ifDictionary()) {
            additional = *a;
        }
        if (info["o"].isArray()) {
            buttons = info["o"].asArray();
        }
    } else {
        return std::nullopt;
    }
    if (buttons) {
        additional.set("actionButtons", plat::Value(standardButtons(*buttons)));
    }
    // The default action identifier leaves any existing actionSelected alone. Another identifier
    // sets it, and an absent one erases it.
    if (identifier != std::optional<std::string>(plat::UNNotificationDefaultActionIdentifier)) {
        if (identifier) {
            additional.set("actionSelected", plat::Value(*identifier));
        } else {
            additional.erase("actionSelected");
        }
    }
    // With nothing to add, the payload comes back unchanged.
    if (additional.empty()) {
        return result;
    }
    if (osDataLayout) {
        // In the os_data layout the extras go to the top level of the result.
        for (const auto& [key, value] : additional) {
            result.set(key, value);
        }
        // Without a message the dictionary form has no alert to make; "aps" stays as it was.
        if (const plat::Value* message = info["os_data"]["buttons"].find("m"); buttonsInDictionary && message) {
            result.set("aps", plat::Value(plat::Dictionary{{"alert", *message}}));
        }
    } else {
        // In the custom layout the extras go under custom.a, and "m" replaces the whole "aps"
        // entry. For example, {"custom":{"i":"x"},"o":[{"n":"Ok"}],"m":"Hi"} with identifier "b"
        // gives custom.a = {actionButtons:[{text:Ok,id:Ok}], actionSelected:b} and aps =
        // {alert:Hi}.
        custom.set("a", plat::Value(std::move(additional)));
        result.set("custom", plat::Value(std::move(custom)));
        if (const plat::Value* message = payload.find("m")) {
            result.set("aps", plat::Value(plat::Dictionary{{"alert", *message}}));
        }
    }
    return result;
}

// ---- launch URLs ----

namespace {

std::string localized(std::string_view key) {
    return plat::Bundle::main()->localizedString(key, "", "");
}

void openLaunchURL(const plat::URL& url, bool inApp) {
    // Opened 0.25 s later on the main queue.
    plat::DispatchQueue::main()->asyncAfter(0.25, [url, inApp] {
        if (inApp && RadIrivozHelper::isWWWScheme(url)) {
            std::shared_ptr<RadIrivozWebView> webView;
            {
                std::lock_guard lock(helperState().mutex);
                // One web view is made on first use and reused for every later in-app link.
                if (!helperState().webView) {
                    helperState().webView = RadIrivozWebView::make();
                }
                webView = helperState().webView;
            }
            webView->setUrl(url);
            webView->showInApp();
            return;
        }
        // Links that are not http(s), or that are not meant for the app, go to the system. Nothing
        // opens if there is no application object.
        if (auto application = plat::UIApplication::sharedApplication()) {
            application->openURL(url.absoluteString(), {}, nullptr);
        }
    });
}

} // namespace

void RadIrivozHelper::displayWebView(const plat::URL& url) {
    auto& defaults = plat::UserDefaults::standardUserDefaults();
    const auto stored = defaults.object(RadIrivozKeys::inAppLaunchURL);
    // The default is on; it is kept only where no choice is stored, not over one that cannot be read now.
    if (!stored && !defaults.isUnreadable()) {
        defaults.set(RadIrivozKeys::inAppLaunchURL, plat::Value(true));
        defaults.synchronize();
    }
    // Store links are for the store app, whatever the app chose for its own links.
    const bool inApp = (!stored || stored->boolValue()) &&
                       url.absoluteString().find(deployment::kAppStoreHost) == std::string::npos;
    if (!RadIrivoz::shouldPromptToShowURL()) {
        openLaunchURL(url, inApp);
        return;
    }
    const std::string format = localized("Would you like to open %@://%@");
    std::string message = format;
    for (const std::string& part : {url.scheme().value_or("(null)"), url.host().value_or("(null)")}) {
        if (auto at = message.find("%@"); at != std::string::npos) {
            message.replace(at, 2, part);
        }
    }
    RadIrivozDialogController::sharedInstance()->presentDialogWithTitle(
        localized("Open Website?"), message, localized("Open"), localized("Cancel"), [url, inApp](bool agreed) {
            // Cancel opens nothing.
            if (agreed) {
                openLaunchURL(url, inApp);
            }
        });
}

bool RadIrivozHelper::verifyURL(const std::optional<std::string>& text) {
    return text && plat::URL::parse(*text).has_value();
}

bool RadIrivozHelper::isWWWScheme(const plat::URL& url) {
    // A URL without a scheme compares as "" and is not a web link.
    const std::string scheme = url.scheme().value_or("");
    return plat::String::equalsIgnoringASCIICase(scheme, "http") ||
           plat::String::equalsIgnoringASCIICase(scheme, "https");
}

std::optional<std::string> RadIrivozHelper::trimURLSpacing(const std::optional<std::string>& text) {
    if (!text) {
        return std::nullopt;
    }
    // Only spaces and tabs are trimmed; other whitespace stays.
    return std::string(plat::String::trimmingSpacesAndTabs(*text));
}

std::shared_ptr<RadIrivozWebView> RadIrivozHelper::webVC() {
    std::lock_guard lock(helperState().mutex);
    // Null until the first in-app link has been opened.
    return helperState().webView;
}

// ---- device, strings and hashes ----

bool RadIrivozHelper::isIOSVersionGreaterOrEqual(float version) {
    return plat::DeviceProfile::floatVersion() >= version;
}

bool RadIrivozHelper::canGetNotificationTypes() {
    return isIOSVersionGreaterOrEqual(8.0f);
}

std::optional<std::string> RadIrivozHelper::getAppName() {
    // Only a string CFBundleName is returned; any other kind gives none.
    auto name = plat::Bundle::main()->objectForInfoDictionaryKey("CFBundleName");
    if (name && name->isString()) {
        return name->asString();
    }
    return std::nullopt;
}

std::string RadIrivozHelper::randomStringWithLength(int32_t length) {
    static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string out;
    for (int32_t i = 0; i < length; ++i) {
        // Each character is drawn uniformly from the 62 letters and digits. A length of zero or
        // less gives "".
        out += kAlphabet[plat::Random::uniform(static_cast<uint32_t>(kAlphabet.size()))];
    }
    return out;
}

bool RadIrivozHelper::isValidEmail(std::string_view text) {
    // No address is longer than 254 characters; the check stops before the regular expression, whose
    // backtracking recurses per character and would exhaust the stack on a very long text.
    static constexpr size_t kLongestAddress = 254;
    if (text.empty() || text.size() > kLongestAddress) {
        return false;
    }
    static const std::regex pattern(
        R"(^[a-zA-Z0-9.!#$%&'*+/=?^_`{|}~-]+@((\[[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3}\])|(([a-zA-Z\-0-9]+\.)+[a-zA-Z]{2,}))$)",
        std::regex::ECMAScript | std::regex::icase);
    return std::regex_search(text.begin(), text.end(), pattern);
}

// ---- the shared instance and the main queue ----

plat::rt::ObjectPtr RadIrivozHelper::sharedInstance() {
    std::lock_guard lock(helperState().mutex);
    // The "RadIrivoz" runtime class is registered and instantiated once, under the helper lock,
    // and the same instance is returned afterwards.
    if (!helperState().sharedInstance) {
        plat::rt::Class* cls = plat::rt::registerClass("RadIrivoz", plat::rt::rootClass(),
                                                       {"UNUserNotificationCenterDelegate"});
        helperState().sharedInstance = plat::rt::createInstance(cls);
    }
    return helperState().sharedInstance;
}

void RadIrivozHelper::registerAsUNNotificationCenterDelegate() {
    auto center = plat::UNUserNotificationCenter::currentNotificationCenter();
    // A delegate the app has already set is never replaced.
    if (center && !center->delegate()) {
        center->setDelegate(sharedInstance());
    }
}

void RadIrivozHelper::dispatch_async_on_main_queue(std::function<void()> block) {
    plat::DispatchQueue::main()->async(std::move(block));
}

void RadIrivozHelper::runOnMainThread(const std::function<void()>& block) {
    auto main = plat::DispatchQueue::main();
    // On the main queue the block runs inline, because a synchronous dispatch to the queue it runs
    // on would never return. Elsewhere the caller waits, so capturing the block by reference is
    // enough.
    if (main->isCurrent()) {
        block();
    } else {
        main->sync([&block] { block(); });
    }
}

void RadIrivozHelper::performSelector(std::function<void()> action, double delay) {
    // The delay starts only once the main queue runs the outer block, not at the call.
    plat::DispatchQueue::main()->async([action = std::move(action), delay]() mutable {
        plat::DispatchQueue::main()->asyncAfter(delay, std::move(action));
    });
}

std::optional<std::string> RadIrivozHelper::playerIdFault(const plat::Value& id) {
    if (!id.isString()) {
        // A value that is not text cannot be a player id; text is checked for size and printable
        // bytes.
        return std::string("no text");
    }
    return plat::storedIdentifierFault(id.asString(), kMaxPlayerIdBytes, plat::IdentifierBytes::printableOrSpace);
}

namespace {

std::string damagedStoredValueLine(const plat::UserDefaults& defaults, std::string_view key,
                                   std::string_view what, const std::string& fault, bool empty) {
    // For example, the result reads "RadIrivoz set aside a damaged stored player id (key in path):
    // fault".
    return "RadIrivoz set aside " + std::string(empty ? "an empty" : "a damaged") + " stored " +
           std::string(what) + " (" + std::string(key) + " in " + defaults.filePath() + "): " + fault;
}

} // namespace

bool RadIrivozHelper::sameStoredValue(const plat::Value& a, const plat::Value& b) {
    // Same kind and either equal or with equal descriptions, so a value read again still matches
    // the one reported.
    return a.kind() == b.kind() && (a == b || a.description() == b.description());
}

void RadIrivozHelper::sayDamagedStoredValue(const plat::UserDefaults& defaults, std::string_view key,
                                            std::string_view what, const std::string& fault, bool empty) {
    RadIrivoz::radirivoz_Log(ONE_S_LOG_LEVEL::ONE_S_LL_WARN,
                             damagedStoredValueLine(defaults, key, what, fault, empty));
}

void RadIrivozHelper::reportDamagedStoredValue(plat::UserDefaults& defaults, std::string_view key,
                                               std::string_view what, const plat::Value& damaged,
                                               const std::string& fault, bool empty, DamageLine when) {
    // Out of the store, or every launch would read it and say so again. Only while it is still the value
    // read: another writer may have stored a sound one meanwhile.
    (void)defaults.update(key, [&damaged](std::optional<plat::Value> current) -> std::optional<plat::Value> {
        if (current && sameStoredValue(*current, damaged)) {
            return std::nullopt;
        }
        return current;
    });
    if (when == DamageLine::now) {
        sayDamagedStoredValue(defaults, key, what, fault, empty);
        return;
    }
    // The line is built now and only the logging is posted to a global queue, away from the
    // caller's lock.
    plat::DispatchQueue::global()->async([line = damagedStoredValueLine(defaults, key, what, fault, empty)] {
        RadIrivoz::radirivoz_Log(ONE_S_LOG_LEVEL::ONE_S_LL_WARN, line);
    });
}

std::optional<double> RadIrivozHelper::storedTime(plat::UserDefaults& defaults, std::string_view key,
                                                  std::string_view what) {
    auto stored = defaults.object(key);
    if (!stored) {
        return std::nullopt;
    }
    // Written from this device's clock: one in 1970, or text in its place, was not. One ahead of the clock
    // now was, before the clock was set back: the caller reads it as it must (it holds nothing back by
    // itself).
    const std::optional<std::string> fault =
        stored->isNumber() && !stored->isBool()
            ? plat::storedTimeFault(stored->doubleValue(), std::numeric_limits<double>::infinity())
            : std::optional<std::string>("no number");
    if (fault) {
        reportDamagedStoredValue(defaults, key, what, *stored, *fault, false);
        return std::nullopt;
    }
    return stored->doubleValue();
}

std::optional<std::string> RadIrivozHelper::storedIdentifier(plat::UserDefaults& defaults,
                                                             std::string_view key, std::string_view what,
                                                             std::size_t maxBytes) {
    auto stored = defaults.object(key);
    if (!stored) {
        return std::nullopt;
    }
    // Each of these goes into the requests about the player: an empty one, megabytes of text, bytes that are
    // no printable ASCII or a number where text belongs (which nothing this client stores) would have each
    // request refused, or sent about another player, for good.
    const std::optional<std::string> fault =
        stored->isString() ? plat::storedIdentifierFault(stored->asString(), maxBytes,
                                                        plat::IdentifierBytes::printableOrSpace)
                           : std::optional<std::string>("no text");
    if (!fault) {
        return stored->asString();
    }
    // Read while the client's state is being made, under its lock.
    reportDamagedStoredValue(defaults, key, what, *stored, *fault,
                             stored->isString() && stored->asString().empty(), DamageLine::posted);
    return std::nullopt;
}

std::optional<std::string> RadIrivozHelper::storedPlayerId(plat::UserDefaults& defaults,
                                                           std::string_view key) {
    // Player ids are limited to kMaxPlayerIdBytes.
    return storedIdentifier(defaults, key, "player id", kMaxPlayerIdBytes);
}
