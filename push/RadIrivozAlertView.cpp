/*
 * Shows a push notification that arrives in the foreground as an alert, and turns a tap on that
 * alert into an open of the notification. showInAppAlert parses the payload to get the title, the
 * body and the texts of the action buttons, then makes a delegate that holds the raw message and
 * shows the alert. Each delegate sits in a process-wide list, guarded by a mutex, until its alert
 * is answered. On a tap, the delegate maps the index back onto the parsed buttons, writes the
 * chosen id into its message and passes the message to the open path.
 */
#include "push/RadIrivozAlertView.hpp"

#include "push/RINotificationPayload.hpp"
#include "push/RadIrivoz.hpp"
#include "push/RadIrivozHelper.hpp"
#include "platform/foundation/Bundle.hpp"
#include "platform/foundation/NeverDestroyed.hpp"
#include "platform/runtime/Runtime.hpp"
#include "platform/uikit/UIAlert.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

namespace rt = plat::rt;

namespace {

// Holds a reference to each delegate whose alert is still on screen, so the delegate lives at
// least until its tap.
struct LiveAlertDelegates {
    std::mutex mutex;
    std::vector<std::shared_ptr<RadIrivozAlertViewDelegate>> delegates;
};

LiveAlertDelegates& liveAlertDelegates() {
    // The list is never destroyed, so it can be used from any thread right up to process exit.
    static plat::NeverDestroyed<LiveAlertDelegates> live;
    return *live;
}

std::string buttonText(const plat::Value& button) {
    const plat::Value& text = button["text"];
    // A text that is not a string, such as a number, is turned into its string form rather than
    // dropped.
    return text.isString() ? text.asString() : text.stringValue();
}

} // namespace

void RadIrivozAlertView::showInAppAlert(const plat::Dictionary& userInfo) {
    auto payload = RINotificationPayload::parseWithApns(userInfo);
    // The delegate is made and listed before the alert exists, because the alert is built with it.
    auto delegate = RadIrivozAlertViewDelegate::initWithMessageDict(userInfo);
    std::vector<std::string> buttons;
    if (payload->actionButtons()) {
        for (const plat::Value& button : *payload->actionButtons()) {
            buttons.push_back(buttonText(button));
        }
    }
    // "Close" is given as the cancel button, so it takes index 0 and the action buttons follow
    // from 1 in payload order. A missing title or body is shown as empty.
    auto alert = plat::UIAlertView::make(payload->title().value_or(""), payload->body().value_or(""), delegate,
                                         plat::Bundle::main()->localizedString("Close", "", ""),
                                         std::move(buttons));
    alert->show();
    RadIrivozHelper::handleNotificationReceived(RIInFocusDisplayType::RIInFocusDisplayInAppAlert);
}

rt::Class* RadIrivozAlertViewDelegate::runtimeClass() {
    // The class is registered on the first call only. A function-local static is initialised by a
    // single thread.
    static rt::Class* const cls = [] {
        rt::Class* c = rt::registerClass<RadIrivozAlertViewDelegate>("RadIrivozAlertViewDelegate");
        // The runtime entry drops the alert-view argument and passes the tapped index to the
        // member method.
        rt::addMethod(c, "alertView:clickedButtonAtIndex:",
                      [](RadIrivozAlertViewDelegate& self, rt::ObjectPtr, int64_t index) {
                          self.alertViewClickedButtonAtIndex(index);
                      });
        return c;
    }();
    return cls;
}

std::shared_ptr<RadIrivozAlertViewDelegate> RadIrivozAlertViewDelegate::initWithMessageDict(
    const plat::Dictionary& userInfo) {
    // The delegate is built on the runtime class so the alert can send it
    // alertView:clickedButtonAtIndex:.
    auto delegate = std::make_shared<RadIrivozAlertViewDelegate>(runtimeClass());
    delegate->message_ = userInfo;
    std::lock_guard lock(liveAlertDelegates().mutex);
    liveAlertDelegates().delegates.push_back(delegate);
    return delegate;
}

void RadIrivozAlertViewDelegate::alertViewClickedButtonAtIndex(int64_t index) {
    // Keeps this delegate alive to the end of the call, whatever the open path does.
    auto self = std::static_pointer_cast<RadIrivozAlertViewDelegate>(shared_from_this());
    RIOpenedActionType actionType = RIOpenedActionType::RIOpenedActionBody;
    // Example: index 0 opens the notification as a body tap. Index 2 gives k = 1, the second
    // parsed action button.
    if (index != 0) {
        actionType = RIOpenedActionType::RIOpenedActionButton;
        // The alert's buttons are the parsed payload's buttons (entries without a text dropped), so the index
        // is mapped onto those, not onto the raw lists of the message.
        auto payload = RINotificationPayload::parseWithApns(message_);
        const int64_t k = index - 1;
        const plat::Value* id = nullptr;
        // An index past the parsed buttons, or a payload with no buttons, leaves id null. The open
        // still happens as a button tap, but no action is recorded.
        if (payload->actionButtons() && k >= 0 && static_cast<size_t>(k) < payload->actionButtons()->size()) {
            id = (*payload->actionButtons())[static_cast<size_t>(k)].find("id");
        }
        if (id) {
            const plat::Value message(message_);
            if (message["os_data"].isDictionary() || message_.contains("buttons")) {
                // Both layouts read a top-level "actionSelected" as the chosen action.
                message_.set("actionSelected", *id);
            } else {
                // Otherwise the id goes under custom.a, and whatever custom and custom.a already
                // held is kept. Either one, if missing, starts empty.
                plat::Dictionary custom;
                if (const plat::Dictionary* d = message["custom"].ifDictionary()) {
                    custom = *d;
                }
                plat::Dictionary additional;
                if (const plat::Dictionary* a = message["custom"]["a"].ifDictionary()) {
                    additional = *a;
                }
                additional.set("actionSelected", *id);
                custom.set("a", plat::Value(std::move(additional)));
                message_.set("custom", plat::Value(std::move(custom)));
            }
        }
    }
    // The list lock is taken only after the open path has returned, so that path never waits on
    // the list.
    RadIrivoz::handleNotificationOpened(message_, true, actionType, RIInFocusDisplayType::RIInFocusDisplayInAppAlert);
    std::lock_guard lock(liveAlertDelegates().mutex);
    std::erase(liveAlertDelegates().delegates, self);
}

size_t RadIrivozAlertViewDelegate::liveDelegateCount() {
    std::lock_guard lock(liveAlertDelegates().mutex);
    return liveAlertDelegates().delegates.size();
}
