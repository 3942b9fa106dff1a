// Notifications on the simulated device, from the platform's delivery to the app's blocks: the notification
// centre's hooks, the facade's duplicate checks and opened report, the launch URL, badge clearing, the in-app
// alert below OS 10, local actions, background pushes and the hashed e-mail.

#include "push/RadIrivozAlertView.hpp"
#include "push/RadIrivozHelper.hpp"
#include "push/RadIrivozUNUserNotificationCenter.hpp"
#include "push/RadIrivozWebView.hpp"
#include "push/tests/PushDeviceSupport.hpp"
#include "platform/uikit/CompletionCheck.hpp"
#include "platform/uikit/SimApp.hpp"
#include "platform/uikit/UIControls.hpp"
#include "platform/uikit/UINavigationController.hpp"
#include "platform/uikit/UIWindow.hpp"
#include "platform/usernotifications/UNConstants.hpp"
#include "platform/usernotifications/UNNotification.hpp"
#include "platform/webkit/UIWebView.hpp"

#include <memory>
#include <string>
#include <vector>

namespace {

using namespace push::test;
using plat::Virtual;
namespace rt = plat::rt;

// A payload that is not a JSON object fails the current test, which shows the text, and yields an
// empty dictionary so the test can reach its own checks.
plat::Dictionary jsonDictionary(const std::string& json) {
    auto value = plat::JSONSerialization::jsonObject(json);
    EXPECT_TRUE(value.ok() && value->isDictionary()) << json;
    return value.ok() && value->isDictionary() ? value->asDictionary() : plat::Dictionary{};
}

// What the app's two blocks saw.
struct Deliveries {
    // Filled by the two blocks registered in launch. Tests that loop over cases reset it with
    // `seen = {}` so each case counts only its own deliveries.
    std::vector<std::shared_ptr<const RINotification>> received;
    std::vector<std::shared_ptr<const RINotificationOpenedResult>> opened;
};

class NotificationDeviceTest : public PushDeviceTest {
protected:
    // The app runs in front on the OS version, configured, with a key window and the player "player-1".
    void launch(const std::string& os, plat::Dictionary info = {}, bool withPlayer = true) {
        boot(os, std::move(info));
        setDelegate(makeDelegateClass("NotificationsAppDelegate", {}));
        // A visible key window with a root controller exists before activation; the web-view tests
        // check presentation against the controller tree this gives.
        window = plat::UIWindow::make();
        window->setRootViewController(plat::UIViewController::make());
        window->makeKeyAndVisible();
        plat::sim::App::becomeActive();
        ASSERT_TRUE(RadIrivoz::initAppId(std::string(radirivoz_test::kAppId), defaults(), {}));
        if (withPlayer) {
            RadIrivoz::currentSubscriptionState()->setUserId(std::string("player-1"));
        }
        // Both blocks capture this and only record what they get, so each test checks counts and
        // contents itself.
        RadIrivozHelper::notificationBlocks(
            [this](std::shared_ptr<const RINotification> n) { seen.received.push_back(n); },
            [this](std::shared_ptr<const RINotificationOpenedResult> r) { seen.opened.push_back(r); });
        // Routes for open reports, player updates and the launch page. The page's title is read
        // back as the web view's title.
        net->route("PUT", apiURL("notifications/"), plat::ScriptedReply::text(200, "{}"));
        net->route("PUT", apiURL("players/"), plat::ScriptedReply::text(200, "{}"));
        net->route("GET", "https://u.example.test/", plat::ScriptedReply::text(200, "<title>Launch page</title>", "text/html"));
        Virtual::runUntilIdle();
    }

    Deliveries seen;
    std::shared_ptr<plat::UIWindow> window;
};

// "i" is the message id in the report path "notifications/m-1", "u" the launch URL opened in the
// web view, and "a" the additional data handed to the opened block.
const char* const kTapPayload =
    R"({"aps":{"alert":"Open me"},"custom":{"i":"m-1","u":"https://u.example.test/","a":{"targetUrl":"https://portal.example.test/x"}}})";

TEST_F(NotificationDeviceTest, ATapIsReportedOnceOpensTheLaunchURLAndReachesTheOpenedBlockOnce) {
    launch("12.1");
    RadIrivoz::setInFocusDisplayType(RIInFocusDisplayType::RIInFocusDisplayNotification);
    ASSERT_TRUE(plat::sim::Device::tapPush(plat::Value(jsonDictionary(kTapPayload))));
    Virtual::runUntilIdle();

    ASSERT_EQ(seen.opened.size(), 1u);
    const auto& result = *seen.opened.front();
    EXPECT_EQ(result.action()->type(), RIOpenedActionType::RIOpenedActionBody);
    EXPECT_FALSE(result.action()->actionID());
    EXPECT_EQ((*result.notification()->payload()->additionalData()->find("targetUrl")).stringValue(),
              "https://portal.example.test/x");
    EXPECT_EQ(result.notification()->displayType(), RIInFocusDisplayType::RIInFocusDisplayNotification);
    // Exactly one open report is sent, holding only the player, the app id and opened true. The
    // message id is also kept in defaults under RV_LAST_MESSAGE_OPENED_.
    const auto reports = sent("PUT", "notifications/m-1");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(body(reports.front()),
              (plat::Dictionary{{"player_id", plat::Value("player-1")},
                                {"app_id", plat::Value(radirivoz_test::kAppId)},
                                {"opened", plat::Value(true)}}));
    EXPECT_EQ(defaults().string("RV_LAST_MESSAGE_OPENED_"), "m-1");

    // The launch URL: 0.5 s, then the 0.25 s of the opening step.
    Virtual::advanceBy(0.74);
    EXPECT_FALSE(RadIrivozHelper::webVC());
    Virtual::advanceBy(0.02);
    Virtual::runUntilIdle();
    auto web = RadIrivozHelper::webVC();
    ASSERT_TRUE(web);
    ASSERT_TRUE(web->webView());
    EXPECT_EQ(web->webView()->url()->absoluteString(), "https://u.example.test/");
    auto navigation = RadIrivozWebView::presentedNavigationController();
    ASSERT_TRUE(navigation && navigation->presentingViewController());
    EXPECT_EQ(web->title(), "Launch page");
    // A web launch URL is shown in the app's own web view and never handed to the system URL
    // opener.
    EXPECT_TRUE(plat::sim::App::recorder().openedURLs().empty());

    // The same tap again, then again once the in-memory state is gone as after a restart: no second report.
    ASSERT_TRUE(plat::sim::Device::tapPush(plat::Value(jsonDictionary(kTapPayload))));
    Virtual::advanceBy(1);
    EXPECT_EQ(seen.opened.size(), 1u);
    // Once the in-memory state is cleared, the value kept in defaults under
    // RV_LAST_MESSAGE_OPENED_ is what remains from the first tap.
    RadIrivozHelper::resetLocals();
    RadIrivoz::setLastnonActiveMessageId(std::nullopt);
    ASSERT_TRUE(plat::sim::Device::tapPush(plat::Value(jsonDictionary(kTapPayload))));
    Virtual::advanceBy(1);
    EXPECT_EQ(sent("PUT", "notifications/m-1").size(), 1u);
    // Across all three taps the simulator records no completion-handler problems.
    EXPECT_TRUE(plat::sim::CompletionHandlers::problems().empty());
}

TEST_F(NotificationDeviceTest, TheDoneButtonDismissesTheWebViewAndTheNextURLPresentsItAgain) {
    launch("12.1");
    RadIrivozHelper::displayWebView(*plat::URL::parse("https://u.example.test/"));
    // 0.3 s covers the 0.25 s opening step before the controller is presented.
    Virtual::advanceBy(0.3);
    auto web = RadIrivozHelper::webVC();
    ASSERT_TRUE(web);
    auto navigation = RadIrivozWebView::presentedNavigationController();
    ASSERT_TRUE(navigation->presentingViewController());

    // Shown again while on screen: the page reloads in place, nothing more is presented.
    RadIrivozHelper::displayWebView(*plat::URL::parse("https://u.example.test/again"));
    // The same controller is kept and only its URL changes.
    Virtual::advanceBy(0.3);
    EXPECT_EQ(RadIrivozHelper::webVC(), web);
    EXPECT_EQ(web->webView()->url()->absoluteString(), "https://u.example.test/again");

    // The left bar item is the done button. After the dismiss, the right bar item shows the busy
    // indicator again, ready for the next load.
    ASSERT_TRUE(plat::sim::App::tapBarButtonItem(web->navigationItem().leftBarButtonItem));
    Virtual::runUntilIdle();
    EXPECT_FALSE(navigation->presentingViewController());
    EXPECT_EQ(web->navigationItem().rightBarButtonItem->customView(), std::static_pointer_cast<plat::UIView>(web->uiBusy()));

    // The kept controller is presented again and loads the new URL.
    RadIrivozHelper::displayWebView(*plat::URL::parse("https://u.example.test/"));
    Virtual::advanceBy(0.3);
    EXPECT_TRUE(navigation->presentingViewController());
    EXPECT_EQ(web->webView()->url()->absoluteString(), "https://u.example.test/");
}

TEST_F(NotificationDeviceTest, ADismissCallsTheHandlerOnceAndTellsTheFacadeNothing) {
    launch("12.1");
    auto notification = plat::sim::Notifications::makeRemoteNotification(plat::Value(jsonDictionary(kTapPayload)));
    plat::sim::Notifications::deliverToList(notification);
    // The dismiss response reaches no block and sends no report, but its handler is still
    // completed exactly once.
    ASSERT_TRUE(plat::sim::Notifications::respond(notification, "com.apple.UNNotificationDismissActionIdentifier"));
    Virtual::advanceBy(1);
    EXPECT_TRUE(seen.opened.empty());
    EXPECT_TRUE(sent("PUT", "notifications/m-1").empty());
    const auto responses = plat::sim::Notifications::responses();
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_TRUE(responses.front().completed);
    EXPECT_TRUE(plat::sim::CompletionHandlers::problems().empty());
}

TEST_F(NotificationDeviceTest, WillPresentChoosesTheOptionsFromTheInFocusDisplayType) {
    launch("12.1");
    struct Case {
        RIInFocusDisplayType type;
        const char* json;
        uint64_t options;
        bool received;
        bool opened;
    };
    // The cases run in order on one process, with the display type set before each push. The last
    // payload has no "custom", so it is not the push client's and gets no block call.
    const Case cases[] = {
        {RIInFocusDisplayType::RIInFocusDisplayNone, R"({"aps":{"alert":"Hi"},"custom":{"i":"n-0"}})", 0, true,
         false},
        // The in-app alert shows and hands the notification to the received block itself.
        {RIInFocusDisplayType::RIInFocusDisplayInAppAlert, R"({"aps":{"alert":"Hi"},"custom":{"i":"n-1"}})", 3,
         true, false},
        {RIInFocusDisplayType::RIInFocusDisplayNotification, R"({"aps":{"alert":"Hi"},"custom":{"i":"n-2"}})", 7,
         true, false},
        // Another sender's notification: shown fully, the facade never hears of it.
        {RIInFocusDisplayType::RIInFocusDisplayNone, R"({"aps":{"alert":"Hi"},"other":{"i":"f"}})", 7, false,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        seen = {};
        RadIrivoz::setInFocusDisplayType(c.type);
        plat::sim::Device::receivePush(plat::Value(jsonDictionary(c.json)));
        Virtual::runUntilIdle();
        // presentations().back() is the presentation for the push just received in this case.
        ASSERT_FALSE(plat::sim::Notifications::presentations().empty());
        EXPECT_EQ(plat::sim::Notifications::presentations().back().options, c.options);
        EXPECT_EQ(seen.received.size(), c.received ? 1u : 0u);
        EXPECT_EQ(seen.opened.size(), c.opened ? 1u : 0u);
    }
    // Display type none with a body counts as opened at once; the open is reported (no opened block while
    // active with nothing shown).
    EXPECT_EQ(sent("PUT", "notifications/n-0").size(), 1u);
    // A notification shown as a banner while active is not reported on presentation; only a tap on
    // it would report it.
    EXPECT_TRUE(sent("PUT", "notifications/n-2").empty());
    EXPECT_TRUE(plat::sim::CompletionHandlers::problems().empty());
}

TEST_F(NotificationDeviceTest, AnAppCentreDelegateKeepsItsOwnMethodsAndTheHandlerRunsOnce) {
    launch("12.1");
    RadIrivoz::setInFocusDisplayType(RIInFocusDisplayType::RIInFocusDisplayNotification);
    // The delegate class is registered at runtime with both centre methods, which record their
    // calls and finish their handlers themselves.
    rt::Class* cls = rt::registerClass("AppCentreDelegate", rt::rootClass(), {"UNUserNotificationCenterDelegate"});
    std::vector<std::string> calls;
    rt::addMethod(cls, plat::kWillPresentNotificationSelector,
                  [&calls](rt::Object&, rt::ObjectPtr, rt::ObjectPtr, plat::UNPresentationHandler done) {
                      calls.push_back("present");
                      done(1); // the app's own choice comes first and counts
                  });
    rt::addMethod(cls, plat::kDidReceiveNotificationResponseSelector,
                  [&calls](rt::Object&, rt::ObjectPtr, rt::ObjectPtr, std::function<void()> done) {
                      calls.push_back("response");
                      done();
                  });
    auto first = rt::createInstance(cls);
    auto second = rt::createInstance(cls);
    auto center = plat::UNUserNotificationCenter::currentNotificationCenter();
    center->setDelegate(first);
    // Setting the same object twice must leave each method wrapped once; calls expects exactly one
    // "present" and one "response".
    center->setDelegate(first);
    // A second object of the hooked class: its class must keep the hooks, not get them swapped back.
    center->setDelegate(second);

    plat::sim::Device::receivePush(plat::Value(jsonDictionary(R"({"aps":{"alert":"Hi"},"custom":{"i":"d-1"}})")));
    Virtual::runUntilIdle();
    ASSERT_TRUE(plat::sim::Device::tapPush(plat::Value(jsonDictionary(R"({"aps":{"alert":"Hi"},"custom":{"i":"d-2"}})"))));
    Virtual::runUntilIdle();

    EXPECT_EQ(calls, (std::vector<std::string>{"present", "response"}));
    EXPECT_EQ(seen.received.size(), 1u);
    EXPECT_EQ(seen.opened.size(), 1u);
    // The app's option of 1 wins over the options the Notification display type would give.
    EXPECT_EQ(plat::sim::Notifications::presentations().back().options, 1u);
    EXPECT_TRUE(plat::sim::CompletionHandlers::problems().empty()) << plat::sim::CompletionHandlers::problems().front();
}

TEST_F(NotificationDeviceTest, AuthorizationRequestsKeepThePermissionAndTheSettingsCache) {
    launch("12.1");
    auto center = plat::UNUserNotificationCenter::currentNotificationCenter();

    // Options 64 alone leave the permission state neither prompted nor answered.
    center->requestAuthorizationWithOptions(64, nullptr);
    Virtual::runUntilIdle();
    EXPECT_FALSE(RadIrivoz::currentPermissionState()->hasPrompted()) << "provisional alone asks nobody";
    EXPECT_FALSE(RadIrivoz::currentPermissionState()->answeredPrompt());

    // No request in progress: a settings read goes to the centre, and what it brings fills the cache.
    int reads = 0;
    // Each read bumps reads from its completion, so reads shows whether the answer came at once or
    // after runUntilIdle.
    auto readSettings = [&] {
        center->getNotificationSettingsWithCompletionHandler([&](plat::UNNotificationSettings) { ++reads; });
    };
    size_t centreReads = plat::sim::Notifications::settingsRequestCount();
    readSettings();
    Virtual::runUntilIdle();
    EXPECT_EQ(plat::sim::Notifications::settingsRequestCount(), centreReads + 1) << "no request in progress";
    ASSERT_EQ(reads, 1);
    // During the next request reads answer from the cache, at once, and the centre is not asked.
    centreReads = plat::sim::Notifications::settingsRequestCount();
    // Pending mode holds the next authorization request open until answerPending, which lets the
    // test read settings during it.
    plat::sim::Notifications::setPendingMode(true);
    center->requestAuthorizationWithOptions(7, nullptr);
    Virtual::runUntilIdle();
    EXPECT_TRUE(RadIrivoz::currentPermissionState()->hasPrompted());
    readSettings();
    EXPECT_EQ(reads, 2) << "answered from the cache on the caller's thread, while the request is in progress";
    EXPECT_EQ(plat::sim::Notifications::settingsRequestCount(), centreReads);
    // Declining marks the prompt answered but not accepted, and ends the request.
    ASSERT_TRUE(plat::sim::Notifications::answerPending(false));
    Virtual::runUntilIdle();
    EXPECT_TRUE(RadIrivoz::currentPermissionState()->answeredPrompt());
    EXPECT_FALSE(RadIrivoz::currentPermissionState()->accepted());
    // Answered: reads go to the centre again.
    centreReads = plat::sim::Notifications::settingsRequestCount();
    readSettings();
    Virtual::runUntilIdle();
    EXPECT_EQ(reads, 3);
    EXPECT_EQ(plat::sim::Notifications::settingsRequestCount(), centreReads + 1) << "the request is over";
}

TEST_F(NotificationDeviceTest, ATextReplyReachesTheLegacyActionMethodWithTheTypedText) {
    launch("12.1");
    RadIrivoz::setInFocusDisplayType(RIInFocusDisplayType::RIInFocusDisplayNotification);
    std::vector<std::string> actions;
    // The legacy action method is added to the app delegate's class at runtime. It records the
    // action id together with the typed text from the response info and completes its handler.
    rt::addMethod(rt::object_getClass(*delegate),
                  "application:handleActionWithIdentifier:forRemoteNotification:withResponseInfo:completionHandler:",
                  [&](rt::Object&, rt::ObjectPtr, std::string action, plat::Value, plat::Value info,
                      std::function<void()> done) {
                      actions.push_back(action + ":" + info[plat::UIUserNotificationActionResponseTypedTextKey].stringValue());
                      done();
                  });
    // The tap carries the action id "reply" and a typed text, as a text-input action would.
    ASSERT_TRUE(plat::sim::Device::tapPush(plat::Value(jsonDictionary(R"({"aps":{"alert":"Hi"},"custom":{"i":"t-1"}})")),
                                           "reply", std::string("on my way")));
    Virtual::runUntilIdle();
    EXPECT_EQ(actions, std::vector<std::string>{"reply:on my way"});
    ASSERT_EQ(seen.opened.size(), 1u);
    // Besides the legacy method, the opened block gets a button action with the same id.
    EXPECT_EQ(seen.opened.front()->action()->actionID(), "reply");
    EXPECT_EQ(seen.opened.front()->action()->type(), RIOpenedActionType::RIOpenedActionButton);
    EXPECT_TRUE(plat::sim::Notifications::responses().back().completed);
}

TEST_F(NotificationDeviceTest, BelowOS10TheInAppAlertOpensWithTheChosenButton) {
    launch("9.3");
    RadIrivoz::setInFocusDisplayType(RIInFocusDisplayType::RIInFocusDisplayNotification); // becomes the alert
    const std::string payload =
        R"({"aps":{"alert":{"title":"T","body":"B"}},"custom":{"i":"a-1"},"buttons":[{"n":"One","i":"1"},{"n":"Two","i":"2"}]})";
    plat::sim::Device::receivePush(plat::Value(jsonDictionary(payload)));
    Virtual::runUntilIdle();
    const auto alerts = plat::sim::App::recorder().alerts();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts.back().actions, (std::vector<std::string>{"Close", "One", "Two"}));
    EXPECT_EQ(seen.received.size(), 1u);
    EXPECT_EQ(seen.received.front()->displayType(), RIInFocusDisplayType::RIInFocusDisplayInAppAlert);

    // Index 2 counts "Close" as 0, so it picks "Two", and the opened action id is "2".
    ASSERT_TRUE(plat::sim::App::tapAlertButton(2));
    Virtual::runUntilIdle();
    ASSERT_EQ(seen.opened.size(), 1u);
    EXPECT_EQ(seen.opened.front()->action()->actionID(), "2");
    EXPECT_EQ(seen.opened.front()->action()->type(), RIOpenedActionType::RIOpenedActionButton);
    // No alert delegate is left alive once its button has been handled.
    EXPECT_EQ(RadIrivozAlertViewDelegate::liveDelegateCount(), 0u);

    plat::sim::Device::receivePush(plat::Value(jsonDictionary(R"({"aps":{"alert":"B"},"custom":{"i":"a-2"}})")));
    Virtual::runUntilIdle();
    // "Close" opens the message as a body tap, with no action id.
    ASSERT_TRUE(plat::sim::App::tapAlertAction("Close"));
    Virtual::runUntilIdle();
    ASSERT_EQ(seen.opened.size(), 2u);
    EXPECT_EQ(seen.opened.back()->action()->type(), RIOpenedActionType::RIOpenedActionBody);
    EXPECT_FALSE(seen.opened.back()->action()->actionID());
}

TEST_F(NotificationDeviceTest, EachAlertOpensItsOwnMessageAndRecordsTheButtonWhereItsLayoutReadsIt) {
    launch("9.3");
    struct Case {
        const char* json;
        int64_t index;
        const char* id;
        const char* action; // empty: a plain open
    };
    // Index 0 is "Close" in each alert, so index 2 of case one is "b". In case four the button
    // without "n" is skipped, which makes index 2 the third button, "c". Index 5 in case five is
    // past the one button and records no action id.
    const Case cases[] = {
        {R"({"aps":{"alert":"x"},"custom":{"i":"c-1"},"buttons":[{"n":"A","i":"a"},{"n":"B","i":"b"}]})", 2, "c-1",
         "b"},
        // The silent form keeps its buttons under "o"; the choice goes into "custom" -> "a".
        {R"({"m":"x","custom":{"i":"c-2","a":{"k":1}},"o":[{"n":"A","i":"a"}]})", 1, "c-2", "a"},
        // os_data with top-level "actionbuttons": the choice goes to the top level, not into a made-up "custom".
        {R"({"aps":{"alert":"x"},"os_data":{"i":"c-3"},"actionbuttons":[{"n":"A","i":"a"}]})", 1, "c-3", "a"},
        // A button without a text is not shown, so the second button shown is the payload's third.
        {R"({"aps":{"alert":"x"},"custom":{"i":"c-4"},"buttons":[{"n":"A","i":"a"},{"i":"hidden"},{"n":"C","i":"c"}]})",
         2, "c-4", "c"},
        // An index past the buttons records nothing.
        {R"({"aps":{"alert":"x"},"custom":{"i":"c-5"},"buttons":[{"n":"A","i":"a"}]})", 5, "c-5", ""},
    };
    // All alerts first, then the answers in reverse: each delegate keeps its own message.
    std::vector<std::shared_ptr<RadIrivozAlertViewDelegate>> delegates;
    // Every delegate is made before any is answered, so shared state between them would show up as
    // a wrong message id.
    for (const Case& c : cases) {
        delegates.push_back(RadIrivozAlertViewDelegate::initWithMessageDict(jsonDictionary(c.json)));
    }
    // i-- > 0 tests before it decrements, so the loop runs from the last index down to 0 with no
    // unsigned wrap.
    for (size_t i = std::size(cases); i-- > 0;) {
        SCOPED_TRACE(cases[i].json);
        seen = {};
        delegates[i]->alertViewClickedButtonAtIndex(cases[i].index);
        ASSERT_EQ(seen.opened.size(), 1u);
        const auto& result = *seen.opened.front();
        EXPECT_EQ(result.notification()->payload()->notificationID(), cases[i].id);
        EXPECT_EQ(result.action()->actionID().value_or(""), cases[i].action);
    }
    // The os_data case gets no "custom" added. The silent case keeps its own "a" data next to the
    // recorded choice.
    EXPECT_FALSE(delegates[2]->messageDict().contains("custom"));
    EXPECT_EQ(plat::Value(delegates[1]->messageDict())["custom"]["a"]["k"], plat::Value(1));
}

TEST_F(NotificationDeviceTest, BelowOS10ALocalActionWhileNotActiveOpensTheLaunchURLOnce) {
    launch("9.3");
    plat::sim::App::resignActive();
    plat::sim::App::enterBackground();
    plat::UILocalNotification local;
    local.userInfo = plat::Value(jsonDictionary(
        R"({"custom":{"i":"l-1","u":"ftp://files.example.test/x"},"m":"Msg","o":[{"n":"Yes","i":"y"}]})"));
    // The app is in the background when the "y" action arrives for a local notification carrying
    // an ftp launch URL.
    ASSERT_TRUE(plat::sim::App::handleActionForLocalNotification("y", local));
    Virtual::advanceBy(2);
    // Within 2 s the ftp URL goes to the system opener once. The opened block gets "y", and one
    // open report is sent.
    EXPECT_EQ(plat::sim::App::recorder().openedURLs().size(), 1u) << "a non-web launch URL goes to the system, once";
    ASSERT_EQ(seen.opened.size(), 1u);
    EXPECT_EQ(seen.opened.front()->action()->actionID(), "y");
    EXPECT_EQ(sent("PUT", "notifications/l-1").size(), 1u);
}

TEST_F(NotificationDeviceTest, BackgroundPushesWithButtonsGoToLocalNotificationsAndOthersToTheBlocks) {
    launch("12.1");
    plat::sim::Notifications::setAuthorizationStatus(plat::UNAuthorizationStatus::authorized, 7);
    // The notification requests the push client handed to the notification centre, by notification id.
    auto scheduled = [] {
        std::vector<std::string> ids;
        for (const auto& request : plat::sim::Notifications::addedRequests()) {
            const plat::Value& info = request->content()->userInfo();
            const plat::Value& id = info["os_data"].contains("i") ? info["os_data"]["i"] : info["custom"]["i"];
            ids.push_back(id.isString() ? id.asString() : "?");
        }
        return ids;
    };
    auto application = plat::UIApplication::sharedApplication();
    int calls = 0;
    auto handler = [&calls](plat::UIBackgroundFetchResult result) {
        EXPECT_EQ(result, plat::UIBackgroundFetchResult::newData);
        ++calls;
    };
    // A silent push whose os_data carries buttons is scheduled as a local notification with id
    // s-1. The call returns true and the client itself calls the handler with newData once.
    EXPECT_TRUE(RadIrivoz::remoteSilentNotification(
        application, jsonDictionary(R"({"aps":{"content-available":1},"os_data":{"i":"s-1","buttons":{"m":"x","o":[]}}})"),
        handler));
    Virtual::runUntilIdle();
    EXPECT_EQ(scheduled(), std::vector<std::string>{"s-1"});
    EXPECT_EQ(calls, 1);

    // Nothing to show, in front: the received block only.
    EXPECT_FALSE(RadIrivoz::remoteSilentNotification(
        application, jsonDictionary(R"({"aps":{"content-available":1},"custom":{"i":"s-2"}})"), handler));
    EXPECT_EQ(seen.received.size(), 1u);
    EXPECT_TRUE(seen.opened.empty());
    EXPECT_EQ(calls, 1) << "the caller calls the handler when the answer is NO";
}

TEST_F(NotificationDeviceTest, BadgeClearingFollowsThePermissionAndTheAppsSetting) {
    launch("12.1");
    plat::sim::Notifications::setAuthorizationStatus(plat::UNAuthorizationStatus::authorized, 7);
    auto application = plat::UIApplication::sharedApplication();
    application->setApplicationIconBadgeNumber(4);
    // clearBadgeCount returns true only when a badge was showing and was cleared to 0; with the
    // badge already at 0 it returns false.
    EXPECT_TRUE(RadIrivoz::clearBadgeCount(true));
    EXPECT_EQ(application->applicationIconBadgeNumber(), 0);
    EXPECT_FALSE(RadIrivoz::clearBadgeCount(true)) << "no badge showing";
}

TEST_F(NotificationDeviceTest, WithBadgeClearingOffTheBadgeStays) {
    // With the Info.plist key RadIrivoz_disable_badge_clearing true, clearing is refused and the
    // badge stays at 4.
    launch("12.1", plat::Dictionary{{"RadIrivoz_disable_badge_clearing", plat::Value(true)}});
    plat::sim::Notifications::setAuthorizationStatus(plat::UNAuthorizationStatus::authorized, 7);
    auto application = plat::UIApplication::sharedApplication();
    application->setApplicationIconBadgeNumber(4);
    EXPECT_FALSE(RadIrivoz::clearBadgeCount(true));
    EXPECT_EQ(application->applicationIconBadgeNumber(), 4);
}

TEST_F(NotificationDeviceTest, TheHashedEmailSendsOnlyDigestsAndWaitsForAPlayer) {
    launch("12.1");
    RadIrivoz::syncHashedEmail(std::string("  Foo@Example.COM "));
    Virtual::runUntilIdle();
    const auto updates = sent("PUT", "players/player-1");
    ASSERT_EQ(updates.size(), 1u);
    const plat::Dictionary update = body(updates.front());
    EXPECT_EQ(update.find("em_m")->stringValue(), "b48def645758b95537d4424c84d1a9ff");
    EXPECT_EQ(update.find("em_s")->stringValue(), "767e74eab7081c41e0b83630511139d130249666");
    const std::string text(updates.front().body.begin(), updates.front().body.end());
    // Searching for "xample" finds the address in either case.
    EXPECT_EQ(text.find("xample"), std::string::npos) << "the address itself never goes out";

    // The invalid and the missing address are each logged, and neither sends a PUT.
    RadIrivoz::syncHashedEmail(std::string("not an address"));
    RadIrivoz::syncHashedEmail(std::nullopt);
    Virtual::runUntilIdle();
    EXPECT_EQ(sent("PUT", "players/player-1").size(), 1u);
    EXPECT_NE(console.nslog().find("The provided email is invalid"), std::string::npos);
    EXPECT_NE(console.nslog().find("The provided email is nil"), std::string::npos);
}

TEST_F(NotificationDeviceTest, AHashedEmailGivenBeforeThePlayerExistsGoesOutOnceItIsRegistered) {
    // No user id exists yet, so the address is held rather than sent.
    launch("12.1", {}, false);
    net->route("POST", apiURL("players"), plat::ScriptedReply::text(200, R"({"id":"player-9"})"));
    RadIrivoz::syncHashedEmail(std::string(" foo@example.com"));
    Virtual::runUntilIdle();
    EXPECT_TRUE(sent("PUT", "players/").empty());
    // Registration creates player-9. Within 60 s the held digest goes out to it, and only one of
    // its updates carries "em_m".
    RadIrivoz::registerUser();
    Virtual::advanceBy(60);
    const auto updates = sent("PUT", "players/player-9");
    ASSERT_FALSE(updates.empty());
    size_t hashed = 0;
    for (const auto& update : updates) {
        const plat::Dictionary fields = body(update);
        if (const plat::Value* md5 = fields.find("em_m")) {
            ++hashed;
            EXPECT_EQ(md5->stringValue(), "b48def645758b95537d4424c84d1a9ff");
        }
    }
    EXPECT_EQ(hashed, 1u);
}

TEST_F(NotificationDeviceTest, WithoutPrivacyConsentAPushClientNotificationIsTreatedAsForeign) {
    launch("12.1");
    // With consent required and not given, the push client's own notification is handled like a
    // foreign one: it is presented with 7, reaches neither block, sends no report, and the tap's
    // response is still completed.
    RadIrivoz::setRequiresUserPrivacyConsent(true);
    RadIrivoz::setInFocusDisplayType(RIInFocusDisplayType::RIInFocusDisplayNone);
    plat::sim::Device::receivePush(plat::Value(jsonDictionary(R"({"aps":{"alert":"Hi"},"custom":{"i":"p-1"}})")));
    Virtual::runUntilIdle();
    ASSERT_TRUE(plat::sim::Device::tapPush(plat::Value(jsonDictionary(R"({"aps":{"alert":"Hi"},"custom":{"i":"p-2"}})"))));
    Virtual::advanceBy(1);
    EXPECT_EQ(plat::sim::Notifications::presentations().back().options, 7u);
    EXPECT_TRUE(seen.received.empty());
    EXPECT_TRUE(seen.opened.empty());
    EXPECT_TRUE(sent("PUT", "notifications/").empty());
    EXPECT_TRUE(plat::sim::Notifications::responses().back().completed);
}

} // namespace
