#pragma once
// The push client's toolbox: it tells push-service payloads and silent ones apart, rewrites a payload opened
// through an action into the layout the rest of the client reads, delivers notifications to the app's blocks
// (once per message id), decides where a launch URL opens, and offers main-queue, OS-version, random-string,
// e-mail and hashing helpers.

#include "push/RINotification.hpp"
#include "platform/foundation/UserDefaults.hpp"
#include "platform/foundation/Value.hpp"
#include "platform/runtime/Object.hpp"
#include "platform/uikit/UIKitTypes.hpp"
#include "platform/uikit/UILegacyNotifications.hpp"
#include "platform/usernotifications/UNNotificationCategory.hpp"

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class RadIrivozWebView;
class RINotificationPayload;
namespace plat {
class URL;
class UNMutableNotificationContent;
class UNNotificationRequest;
} // namespace plat

// The name of the category that carries a notification's own buttons.
inline constexpr const char* kRadIrivozDynamicCategory = "__dynamic__";

// Text helpers of the media step and the version string.
// The text after the first occurrence of `marker`, or the whole text when it does not occur.
std::string one_substringAfter(std::string_view text, std::string_view marker);
// Two digits without one leading "0" ("05" -> "5", "00" -> "0", "12" -> "12").
std::string one_getVersionForRange(std::string_view twoDigits);
// A six-digit version as three dotted numbers ("020809" -> "2.8.9"); other texts unchanged.
std::string one_getSemanticVersion(std::string_view version);
// The part after the last "." when it is a media extension the notifications can show.
std::optional<std::string> supportedFileExtension(std::string_view name);
// The media extension of an exactly spelled MIME type.
std::optional<std::string> fileExtensionForMimeType(std::string_view mimeType);
// The value of the first query item of exactly that name.
std::optional<std::string> valueFromQueryParameter(const plat::URL& url, std::string_view name);

// A text as a value, or the platform's null when there is none: how the push client's records and requests
// write a missing text.
inline plat::Value stringOrNull(const std::optional<std::string>& text) {
    return text ? plat::Value(*text) : plat::Value();
}

// Stores the text under the key of the user defaults, or removes the key when there is none.
inline void storeTextOrRemove(plat::UserDefaults& defaults, std::string_view key,
                              const std::optional<std::string>& text) {
    if (text) {
        defaults.set(key, plat::Value(*text));
    } else {
        defaults.remove(key);
    }
}

// For a state loaded from the standard user defaults while they could not be read (`madeUnread`, guarded by
// `mutex`), whose stored values then read as none: once they can be read, `read` reads them outside the lock
// and `take` takes them under it, once. What `take` answers (whether the state changed), else false.
template <class Read, class Take>
bool readStoredOnceReadable(std::mutex& mutex, bool& madeUnread, Read read, Take take) {
    {
        std::lock_guard lock(mutex);
        if (!madeUnread) {
            return false;
        }
    }
    if (plat::UserDefaults::standardUserDefaults().isUnreadable()) {
        return false;
    }
    auto stored = read();
    std::lock_guard lock(mutex);
    return std::exchange(madeUnread, false) && take(std::move(stored));
}

class RadIrivozHelper {
public:
    RadIrivozHelper() = delete;

    // The most bytes of a player id: the push service's are far shorter.
    static constexpr std::size_t kMaxPlayerIdBytes = 128;
    // Why a player id (the push service's answer, or a stored one) cannot name a player: "no text", "empty",
    // longer than kMaxPlayerIdBytes, or a byte that is no printable ASCII. None when it can.
    static std::optional<std::string> playerIdFault(const plat::Value& id);
    // An identifier stored under the key (a player id, a device token, an e-mail auth hash): text of 1 to
    // maxBytes printable ASCII bytes. Anything else (an empty text, megabytes of it, a number or another type)
    // is no value this client stored; it reads as none, set aside with one line naming the key and the file:
    // "RadIrivoz set aside a damaged stored <what> (<key> in <file>): <fault>".
    static std::optional<std::string> storedIdentifier(plat::UserDefaults& defaults, std::string_view key,
                                                       std::string_view what, std::size_t maxBytes);
    static std::optional<std::string> storedPlayerId(plat::UserDefaults& defaults, std::string_view key);
    // A time stored under the key from this device's clock (seconds since 1970): a number after 1970.
    // Anything else reads as none, set aside with the same line. A time ahead of the clock now is no damage
    // (the clock may have been set back since it was written): the caller decides what it means.
    static std::optional<double> storedTime(plat::UserDefaults& defaults, std::string_view key,
                                            std::string_view what);
    // When the line about a damaged stored value is written: at once, so that a process that ends right after
    // still says it; or posted to another queue, for a value read under the client's state lock, which the
    // logger takes too.
    enum class DamageLine { now, posted };
    // For a stored value that is none of what this client stores: the key is removed while it still holds
    // `damaged` (so the next launch neither reads nor reports it again), and one line says so ("an empty" or
    // "a damaged" one).
    static void reportDamagedStoredValue(plat::UserDefaults& defaults, std::string_view key,
                                         std::string_view what, const plat::Value& damaged,
                                         const std::string& fault, bool empty,
                                         DamageLine when = DamageLine::now);
    // Whether a value read now is the one read before: equal, or of one kind and description (NaN, which is
    // equal to nothing, itself included).
    static bool sameStoredValue(const plat::Value& a, const plat::Value& b);
    // The line alone, at once, for a damaged value its caller replaces itself.
    static void sayDamagedStoredValue(const plat::UserDefaults& defaults, std::string_view key,
                                      std::string_view what, const std::string& fault, bool empty);
    // The bounds of the other stored identifiers: a device token in hex, an e-mail auth hash, an e-mail
    // address (64 bytes of local part, "@" and 255 of domain).
    static constexpr std::size_t kMaxDeviceTokenBytes = 512;
    static constexpr std::size_t kMaxEmailAuthHashBytes = 512;
    static constexpr std::size_t kMaxEmailAddressBytes = 320;

    // Whether the user info carries the push service's message id ("custom" or "os_data" -> "i").
    static bool isRadIrivozPayload(const plat::Dictionary& userInfo);
    // True when nothing in the user info is to be shown (no badge, alert, sound, title or buttons).
    static bool isRemoteSilentNotification(const plat::Dictionary& userInfo);

    // Stores the message the next delivery is built from; none clears it.
    static void lastMessageReceived(std::optional<plat::Dictionary> message);
    // Replaces both blocks.
    static void notificationBlocks(RIHandleNotificationReceivedBlock received,
                                   RIHandleNotificationActionBlock action);

    // The received block with the last message, once per message id, on the caller's thread.
    static void handleNotificationReceived(RIInFocusDisplayType displayType);
    // The action block with the last message and the action, once per message id (the last one opened).
    static void handleNotificationAction(RIOpenedActionType actionType, std::optional<std::string> actionID,
                                         RIInFocusDisplayType displayType);

    // Forgets the last message and the last opened id.
    static void resetLocals();

    // A payload opened through an action, in the layout the parser reads: buttons as {"text", "id"} under
    // "actionButtons", a chosen action as "actionSelected", the silent message as the "aps" alert. None for a
    // payload of neither layout; the argument is never changed.
    static std::optional<plat::Dictionary>
    formatApsPayloadIntoStandard(const plat::Dictionary& payload, const std::optional<std::string>& identifier);

    // Opens a launch URL in the in-app web view or through the system, after asking when the app wants that.
    static void displayWebView(const plat::URL& url);
    static bool verifyURL(const std::optional<std::string>& text);
    static bool isWWWScheme(const plat::URL& url);
    // Without leading and trailing spaces and tabs (line breaks stay).
    static std::optional<std::string> trimURLSpacing(const std::optional<std::string>& text);
    // The in-app web view, once one was made.
    static std::shared_ptr<RadIrivozWebView> webVC();

    // The system version read as a float (10.3.1 reads as 10.3) against the argument.
    static bool isIOSVersionGreaterOrEqual(float version);
    static bool canGetNotificationTypes();
    static std::optional<std::string> getAppName();
    // Letters and digits drawn uniformly from the platform's secure random source; empty for 0 or less.
    static std::string randomStringWithLength(int32_t length);
    static bool isValidEmail(std::string_view text);

    // The push client's own object, the notification centre's delegate when the app sets none.
    static plat::rt::ObjectPtr sharedInstance();
    static void registerAsUNNotificationCenterDelegate();

    static void dispatch_async_on_main_queue(std::function<void()> block);
    // At once on the main thread, else synchronously on the main queue.
    static void runOnMainThread(const std::function<void()>& block);
    // From the main queue, `delay` seconds later.
    static void performSelector(std::function<void()> action, double delay);

    // The player field "net_type": 0 on Wi-Fi, 1 otherwise (unreachable included).
    static plat::Value getNetType();
    // Lower-case hexadecimal digests of the text's UTF-8 bytes.
    static std::string hashUsingMD5(std::string_view text);
    static std::string hashUsingSha1(std::string_view text);

    // ---- local notifications, action buttons and media ----
    // Below OS 10: the local notification for a payload, its "__dynamic__" category registered.
    static plat::UILocalNotification prepareUILocalNotification(const RINotificationPayload& payload);
    static plat::UILocalNotification createUILocalNotification(const RINotificationPayload& payload);
    // True while a request of addNotificationRequest is being prepared (its media downloading).
    static bool hasNotificationRequestsInPreparation();
    // OS 10 and later: builds the request off the main thread (media downloads included), adds it to the
    // centre, then calls the handler (when given) with "new data".
    static void addNotificationRequest(std::shared_ptr<const RINotificationPayload> payload,
                                       std::function<void(plat::UIBackgroundFetchResult)> handler);
    static std::shared_ptr<plat::UNNotificationRequest> prepareUNNotificationRequest(const RINotificationPayload& payload);
    static void addActionButtons(const RINotificationPayload& payload, plat::UNMutableNotificationContent& content);
    // The centre's registered categories; none when the centre does not answer in time, and then its answer
    // goes to lateAnswer (when given) once it comes.
    static std::optional<std::vector<plat::UNNotificationCategory>> existingCategories(
        std::function<void(std::vector<plat::UNNotificationCategory>)> lateAnswer = nullptr);
    // How long all the media downloads of one notification may take together: longer than any sensible
    // notification image takes, shorter than the time the device gives a service extension.
    static constexpr double kMediaDownloadWait = 25.0;
    // Downloads run side by side and end by one deadline: kMediaDownloadWait from now, or the given uptime
    // (plat::Clock::uptime()); media not there by then is left out.
    static void addAttachments(const RINotificationPayload& payload, plat::UNMutableNotificationContent& content);
    static void addAttachments(const RINotificationPayload& payload, plat::UNMutableNotificationContent& content,
                               double deadline);
    // The name of the downloaded file in the caches directory, listed under "CACHED_MEDIA"; none on any
    // failure, and then no file is left behind.
    static std::optional<std::string> downloadMediaAndSaveInBundle(const std::string& urlString);
    // Cached media stays: a notification still showing may point at it.
    static void clearCachedMedia();
    // One background task per request, so overlapping requests do not end each other's.
    static plat::UIBackgroundTaskIdentifier beginBackgroundMediaTask();
    static void endBackgroundMediaTask(plat::UIBackgroundTaskIdentifier identifier);
    // The caches directory the media goes to.
    static std::string cachesDirectory();
};
