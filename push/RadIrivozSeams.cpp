/*
 * Sends each hand-off to a replacement function when one is installed, and otherwise to the
 * default helper, service extension handler or analytics tracker. The five replacements share one
 * process-wide table guarded by one mutex. Each setter writes its slot under the lock. Each entry
 * point reads a copy of its slot through seam and calls that copy outside the lock. An empty slot
 * means the default runs.
 */
#include "push/RadIrivozSeams.hpp"

#include "push/RadIrivozHelper.hpp"
#include "push/RadIrivozNotificationServiceExtensionHandler.hpp"
#include "push/RadIrivozTrackVedudoduAnalytics.hpp"
#include "platform/foundation/NeverDestroyed.hpp"

#include <mutex>

namespace {

// One mutex guards all five slots, so a read never sees a slot half-assigned by a setter on
// another thread.
struct SeamTable {
    std::mutex mutex;
    RadIrivozSeams::AddNotificationRequest addRequest;
    RadIrivozSeams::PrepareLocalNotification prepareLocal;
    RadIrivozSeams::ExtensionEntry didReceive;
    RadIrivozSeams::ExtensionEntry willExpire;
    RadIrivozSeams::OpenEventTracker openTracker;
};

SeamTable& seamTable() {
    static plat::NeverDestroyed<SeamTable> table;
    return *table;
}

// A copy taken under the lock: the function runs without it, so it may install another.
template <class F> F seam(F SeamTable::*member) {
    std::lock_guard lock(seamTable().mutex);
    return seamTable().*member;
}

} // namespace

void RadIrivozSeams::addNotificationRequest(std::shared_ptr<const RINotificationPayload> payload,
                                            FetchHandler handler) {
    // An installed function receives the payload and handler even when the payload is null. The
    // null checks below guard only the default path.
    if (auto fn = seam(&SeamTable::addRequest)) {
        fn(std::move(payload), std::move(handler));
        return;
    }
    // A null payload schedules nothing on the default path, so the handler has to be answered here
    // instead.
    if (payload) {
        RadIrivozHelper::addNotificationRequest(std::move(payload), std::move(handler));
    } else if (handler) {
        // The system holds the app to calling the handler, scheduled or not.
        handler(plat::UIBackgroundFetchResult::noData);
    }
}

std::optional<plat::UILocalNotification>
RadIrivozSeams::prepareUILocalNotification(std::shared_ptr<const RINotificationPayload> payload) {
    // The replacement decides on a null payload. The default returns nullopt rather than
    // dereferencing it.
    if (auto fn = seam(&SeamTable::prepareLocal)) {
        return fn(std::move(payload));
    }
    if (!payload) {
        return std::nullopt;
    }
    // The helper takes the payload by reference, so the shared pointer is dereferenced only after
    // the null check above.
    return RadIrivozHelper::prepareUILocalNotification(*payload);
}

std::shared_ptr<plat::UNMutableNotificationContent> RadIrivozSeams::didReceiveNotificationExtensionRequest(
    const std::shared_ptr<plat::UNNotificationRequest>& request,
    const std::shared_ptr<plat::UNMutableNotificationContent>& content) {
    // Both extension entry points forward the request and content unchanged to whichever function
    // is chosen, and return its result as the content to deliver.
    if (auto fn = seam(&SeamTable::didReceive)) {
        return fn(request, content);
    }
    return RadIrivozNotificationServiceExtensionHandler::didReceiveNotificationExtensionRequest(request, content);
}

std::shared_ptr<plat::UNMutableNotificationContent> RadIrivozSeams::serviceExtensionTimeWillExpireRequest(
    const std::shared_ptr<plat::UNNotificationRequest>& request,
    const std::shared_ptr<plat::UNMutableNotificationContent>& content) {
    if (auto fn = seam(&SeamTable::willExpire)) {
        return fn(request, content);
    }
    return RadIrivozNotificationServiceExtensionHandler::serviceExtensionTimeWillExpireRequest(request, content);
}

void RadIrivozSeams::trackOpenEvent(const RINotificationOpenedResult& result) {
    // The copied function runs without the lock, so a tracker that installs another tracker does
    // not deadlock.
    if (auto fn = seam(&SeamTable::openTracker)) {
        fn(result);
        return;
    }
    RadIrivozTrackVedudoduAnalytics::trackOpenEvent(result);
}

void RadIrivozSeams::setAddNotificationRequest(AddNotificationRequest fn) {
    std::lock_guard lock(seamTable().mutex);
    seamTable().addRequest = std::move(fn);
}

void RadIrivozSeams::setPrepareUILocalNotification(PrepareLocalNotification fn) {
    std::lock_guard lock(seamTable().mutex);
    seamTable().prepareLocal = std::move(fn);
}

// Both entries are replaced under one lock, so two concurrent setters cannot leave one install's
// didReceive beside another's willExpire.
void RadIrivozSeams::setExtensionEntries(ExtensionEntry didReceive, ExtensionEntry willExpire) {
    std::lock_guard lock(seamTable().mutex);
    seamTable().didReceive = std::move(didReceive);
    seamTable().willExpire = std::move(willExpire);
}

void RadIrivozSeams::setOpenEventTracker(OpenEventTracker fn) {
    std::lock_guard lock(seamTable().mutex);
    seamTable().openTracker = std::move(fn);
}
