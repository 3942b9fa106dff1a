#include "push/RadIrivozNotificationServiceExtensionHandler.hpp"

#include "push/RINotificationPayload.hpp"
#include "push/RadIrivozHelper.hpp"
#include "push/RadIrivozTrackVedudoduAnalytics.hpp"
#include "platform/dispatch/Clock.hpp"
#include "platform/foundation/Bundle.hpp"
#include "platform/foundation/DamagedFile.hpp"
#include "platform/foundation/String.hpp"
#include "platform/foundation/UserDefaults.hpp"
#include "platform/usernotifications/UNNotification.hpp"
#include "platform/usernotifications/UNNotificationContent.hpp"

#include <algorithm>
#include <limits>
#include <optional>

namespace {

constexpr const char* kBadgeCountKey = "radirivozBadgeCount";
constexpr int64_t kMaxBadge = std::numeric_limits<int32_t>::max();

// What both entry points start from: the content to change (a copy of the request's when none was given)
// and the parsed payload. None when there is no request or content.
struct ExtensionWork {
    std::shared_ptr<plat::UNMutableNotificationContent> content;
    std::shared_ptr<const RINotificationPayload> payload;
};

std::optional<ExtensionWork> extensionWork(const std::shared_ptr<plat::UNNotificationRequest>& request,
                                           std::shared_ptr<plat::UNMutableNotificationContent> content) {
    if (!request) {
        return std::nullopt;
    }
    if (!content && request->content()) {
        content = request->content()->mutableCopy();
    }
    if (!content) {
        return std::nullopt;
    }
    const plat::Dictionary* info = request->content() ? request->content()->userInfo().ifDictionary() : nullptr;
    return ExtensionWork{std::move(content), RINotificationPayload::parseWithApns(info ? *info : plat::Dictionary{})};
}

// The count stored in the group: a whole number within 0..kMaxBadge is one this client wrote. Anything else
// (text, a fraction, a negative or larger number) is damage: it counts as 0, with the fault for one line.
int64_t storedBadge(const std::optional<plat::Value>& stored, std::optional<std::string>& fault) {
    if (!stored) {
        return 0;
    }
    if (!stored->isInteger()) {
        fault = "no whole number";
        return 0;
    }
    if (stored->kind() == plat::Value::Kind::UInt && stored->asUInt64() > static_cast<uint64_t>(kMaxBadge)) {
        fault = std::to_string(stored->asUInt64()) + " is outside 0.." + std::to_string(kMaxBadge);
        return 0;
    }
    fault = plat::storedIntegerFault(stored->asInt64(), 0, kMaxBadge);
    return fault ? 0 : stored->asInt64();
}

// Changes the stored count: fn gets the stored count and answers the new one. The app and its extension
// change it at nearly the same time, from two processes; the group's preferences make each change whole. None
// while the group's file cannot be read: the count in it is unknown, and nothing is made from it or written
// over it.
template <class Change> std::optional<int64_t> changeStoredBadge(Change fn) {
    plat::UserDefaults group(RadIrivozExtensionBadgeHandler::appGroupName());
    // A damaged count is said before the new one replaces it, and at once: the extension's process may end as
    // soon as the push is answered, taking a line still waiting on another queue with it.
    const std::optional<plat::Value> seen = group.object(kBadgeCountKey);
    std::optional<std::string> seenFault;
    storedBadge(seen, seenFault);
    if (seenFault) {
        RadIrivozHelper::sayDamagedStoredValue(group, kBadgeCountKey, "badge count", *seenFault, false);
    }
    std::optional<int64_t> value;
    std::optional<std::string> fault;
    bool unsaid = false;
    group.update(kBadgeCountKey, [&](std::optional<plat::Value> stored) {
        fault.reset();
        // Stored as it is read back: a count below 0 (an app may set -1 to hide the badge) shows none.
        value = std::clamp<int64_t>(fn(storedBadge(stored, fault)), 0, kMaxBadge);
        unsaid = fault && !(seenFault && stored && RadIrivozHelper::sameStoredValue(*stored, *seen));
        return plat::Value(*value);
    });
    if (unsaid) {
        // Another process stored it between the look and the change.
        RadIrivozHelper::sayDamagedStoredValue(group, kBadgeCountKey, "badge count", *fault, false);
    }
    return value;
}

} // namespace

std::shared_ptr<plat::UNMutableNotificationContent>
RadIrivozNotificationServiceExtensionHandler::didReceiveNotificationExtensionRequest(
    const std::shared_ptr<plat::UNNotificationRequest>& request,
    std::shared_ptr<plat::UNMutableNotificationContent> content) {
    // The device's time for the push runs from its arrival: the media wait is counted from here, not from
    // after the badge and the buttons, so the answer is ready before the device says time is up.
    const double mediaDeadline = plat::Clock::uptime() + RadIrivozHelper::kMediaDownloadWait;
    auto work = extensionWork(request, content);
    if (!work) {
        return content;
    }
    RadIrivozExtensionBadgeHandler::handleBadgeCountWithNotificationRequest(*request, *work->payload, *work->content);
    RadIrivozTrackVedudoduAnalytics::trackReceivedEvent(*work->payload);
    addActionButtonsToExtentionRequest(*request, *work->payload, *work->content);
    RadIrivozHelper::addAttachments(*work->payload, *work->content, mediaDeadline);
    return work->content;
}

std::shared_ptr<plat::UNMutableNotificationContent>
RadIrivozNotificationServiceExtensionHandler::serviceExtensionTimeWillExpireRequest(
    const std::shared_ptr<plat::UNNotificationRequest>& request,
    std::shared_ptr<plat::UNMutableNotificationContent> content) {
    auto work = extensionWork(request, content);
    if (!work) {
        return content;
    }
    addActionButtonsToExtentionRequest(*request, *work->payload, *work->content);
    return work->content;
}

void RadIrivozNotificationServiceExtensionHandler::addActionButtonsToExtentionRequest(
    const plat::UNNotificationRequest& request, const RINotificationPayload& payload,
    plat::UNMutableNotificationContent& content) {
    if (request.content() && !request.content()->categoryIdentifier().empty()) {
        return;
    }
    RadIrivozHelper::addActionButtons(payload, content);
}

void RadIrivozExtensionBadgeHandler::handleBadgeCountWithNotificationRequest(const plat::UNNotificationRequest&,
                                                                             const RINotificationPayload& payload,
                                                                             plat::UNMutableNotificationContent& content) {
    if (const int64_t increment = payload.badgeIncrement(); increment != 0) {
        // Summed wide and clamped: a count never goes below 0 or past what the icon can hold.
        const auto badge = changeStoredBadge([increment](int64_t from) {
            const int64_t by = std::clamp<int64_t>(increment, -kMaxBadge, kMaxBadge);
            return std::clamp<int64_t>(from + by, 0, kMaxBadge);
        });
        // Without the count the increment has nothing to add to: the push's own badge, if any, stands.
        if (badge) {
            content.setBadge(*badge);
        }
        return;
    }
    if (payload.badge() != 0) {
        updateCachedBadgeValue(static_cast<int64_t>(std::min<uint64_t>(payload.badge(), kMaxBadge)));
    }
}

int64_t RadIrivozExtensionBadgeHandler::currentCachedBadgeValue() {
    plat::UserDefaults group(appGroupName());
    std::optional<std::string> fault;
    const auto stored = group.object(kBadgeCountKey);
    const int64_t badge = storedBadge(stored, fault);
    if (fault && stored) {
        RadIrivozHelper::reportDamagedStoredValue(group, kBadgeCountKey, "badge count", *stored, *fault,
                                                  false);
    }
    return badge;
}

void RadIrivozExtensionBadgeHandler::updateCachedBadgeValue(int64_t value) {
    changeStoredBadge([value](int64_t) { return value; });
}

std::string RadIrivozExtensionBadgeHandler::appGroupName() {
    auto bundle = plat::Bundle::main();
    if (bundle) {
        if (auto configured = bundle->objectForInfoDictionaryKey("RadIrivoz_app_groups_key")) {
            if (const std::string* name = configured->ifString()) {
                return plat::String::trimming(*name, plat::CharacterSet::whitespaceAndNewlines());
            }
        }
    }
    return plat::String::trimming("group." + primaryBundleIdentifier() + ".radirivoz",
                          plat::CharacterSet::whitespaceAndNewlines());
}

std::string RadIrivozExtensionBadgeHandler::primaryBundleIdentifier() {
    auto bundle = plat::Bundle::main();
    if (!bundle) {
        return {};
    }
    std::string path = bundle->bundlePath();
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    if (plat::String::hasSuffix(path, ".appex")) {
        // <App>.app/PlugIns/<Extension>.appex: the app is two levels up.
        std::string app = path;
        for (int level = 0; level < 2; ++level) {
            const size_t slash = app.rfind('/');
            app = slash == std::string::npos ? std::string() : app.substr(0, slash);
        }
        return plat::Bundle(app).bundleIdentifier().value_or("");
    }
    return bundle->bundleIdentifier().value_or("");
}
