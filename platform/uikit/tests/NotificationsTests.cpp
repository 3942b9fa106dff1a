// Handlers handed to the app are checked to be called exactly once; notification delivery and actions of OS 9
// and earlier; legacy settings registration with the user's answer, local notifications; background URL
// session events reaching both the app delegate and the session.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/dispatch/Backend.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/net/URLSession.hpp"
#include "platform/runtime/Runtime.hpp"
#include "platform/uikit/CompletionCheck.hpp"
#include "platform/uikit/SimApp.hpp"
#include "platform/uikit/UIApplication.hpp"

namespace plat {
namespace {

// Log for the notification tests; a function-local static, cleared by the fixture's SetUp.
std::vector<std::string>& notificationEvents() {
    static std::vector<std::string> list;
    return list;
}

class UIKitNotifications : public ::testing::Test {
protected:
    void SetUp() override {
        notificationEvents().clear();
        sim::App::recorder().reset();
        // The delegate starts with no methods; each test adds only the ones it exercises.
        delegateClass = rt::registerClass("NotifyDelegate", rt::rootClass(), {"UIApplicationDelegate"});
    }
    rt::Class* delegateClass = nullptr;
};

// Substring search over the reported problems. Needles are anchored on the handler name: "once"
// alone would match the text "called more than once" for twice, so the check for once uses "of
// once " instead.
bool hasProblem(const std::string& needle) {
    for (const auto& p : sim::CompletionHandlers::problems()) {
        if (p.find(needle) != std::string::npos) {
            return true;
        }
    }
    return false;
}

TEST(UIKitCompletionCheck, EachMisuseIsReportedAndTheHandlerRunsOnlyOnce) {
    int runs = 0;
    auto once = sim::CompletionHandlers::wrap("once", std::function<void(int)>([&](int) { ++runs; }));
    auto twice = sim::CompletionHandlers::wrap("twice", std::function<void(int)>([&](int) { ++runs; }));
    // Wraps an empty function; the test only needs its name tracked, and later calls it after a
    // reset.
    auto pending = sim::CompletionHandlers::wrap("pending", std::function<void()>());
    { auto dropped = sim::CompletionHandlers::wrap("dropped", std::function<void()>()); }
    once(1);
    twice(1);
    // The second call to twice is ignored, so runs counts once and twice once each: 2.
    twice(2);
    EXPECT_EQ(runs, 2);

    EXPECT_FALSE(hasProblem("of once "));
    EXPECT_TRUE(hasProblem("of twice was called more than once"));
    EXPECT_TRUE(hasProblem("of dropped was released without being called"));
    // Still alive and never called, so it is reported as never called rather than released.
    EXPECT_TRUE(hasProblem("of pending was never called"));
    // One record per wrapped handler, used or not: four.
    EXPECT_EQ(sim::CompletionHandlers::records().size(), 4u);

    // After a reset the old handler still works but is no longer reported.
    sim::CompletionHandlers::reset();
    // After the reset, calling pending twice produces no report at all.
    pending();
    pending();
    EXPECT_TRUE(sim::CompletionHandlers::problems().empty());
}

TEST(UIKitCompletionCheckDeathTest, AHandlerNeverCalledFailsTheTestProgramAtExit) {
    // The exit check needs the virtual backend, so the test asserts it first.
    ASSERT_TRUE(Backend::isVirtual());
    // A static handler kept alive and never called; the test expects even std::exit(0) to end with
    // code 1 and the misuse message.
    EXPECT_EXIT(
        {
            static auto kept = sim::CompletionHandlers::wrap("kept", std::function<void()>());
            std::exit(0);
        },
        ::testing::ExitedWithCode(1), "completion handler misuse: completion handler of kept was");
}

TEST_F(UIKitNotifications, FetchCompletionIsRecordedOnceAndAPlainDelegateIsTheFallback) {
    rt::addMethod(delegateClass, "application:didReceiveRemoteNotification:fetchCompletionHandler:",
                  [](rt::Object&, rt::ObjectPtr, Value userInfo, FetchCompletionHandler done) {
                      notificationEvents().push_back("fetch " + userInfo["id"].stringValue());
                      // Completion is deferred to the main queue, and the second call is the
                      // misuse being checked.
                      DispatchQueue::main()->async([done] {
                          done(UIBackgroundFetchResult::newData);
                          done(UIBackgroundFetchResult::failed); // misuse: ignored, reported
                      });
                  });
    sim::App::launch("NotifyDelegate");
    std::vector<UIBackgroundFetchResult> seen;
    // True because the delegate handles the notification; the caller's handler has seen nothing
    // until the queue runs.
    EXPECT_TRUE(sim::App::receiveRemoteNotification(Value(Dictionary{{"id", Value("7")}}),
                                                    [&](UIBackgroundFetchResult r) { seen.push_back(r); }));
    EXPECT_TRUE(seen.empty());
    Virtual::runUntilIdle();
    // Only the first result reaches the caller and the recorder; the second call is reported
    // instead.
    EXPECT_EQ(seen, (std::vector<UIBackgroundFetchResult>{UIBackgroundFetchResult::newData}));
    EXPECT_EQ(sim::App::recorder().fetchResults(), seen);
    EXPECT_TRUE(hasProblem("fetchCompletionHandler: was called more than once"));
    // Cleared so that the fallback part of the test starts with no problems recorded.
    sim::CompletionHandlers::reset();

    rt::Class* plain = rt::registerClass("PlainDelegate", rt::rootClass(), {});
    rt::addMethod(plain, "application:didReceiveRemoteNotification:", [](rt::Object&, rt::ObjectPtr, Value) {
        notificationEvents().push_back("plain");
    });
    auto app = UIApplication::sharedApplication();
    app->setDelegate(rt::createInstance(plain));
    // A delegate with only the form without a completion handler still receives it and true is
    // returned; one with neither form yields false.
    EXPECT_TRUE(sim::App::receiveRemoteNotification(Value(Dictionary{})));
    app->setDelegate(rt::createInstance(rt::registerClass("SilentDelegate", rt::rootClass(), {})));
    EXPECT_FALSE(sim::App::receiveRemoteNotification(Value(Dictionary{})));
    EXPECT_EQ(notificationEvents(), (std::vector<std::string>{"fetch 7", "plain"}));
    // The fallback paths hand out no handler to misuse, and the test expects no problems from
    // them.
    EXPECT_TRUE(sim::CompletionHandlers::problems().empty());
}

TEST_F(UIKitNotifications, ActionsPreferTheResponseInfoFormAndTheirHandlersAreChecked) {
    rt::addMethod(delegateClass,
                  "application:handleActionWithIdentifier:forRemoteNotification:completionHandler:",
                  [](rt::Object&, rt::ObjectPtr, std::string id, Value, std::function<void()> done) {
                      notificationEvents().push_back("remote " + id);
                      done();
                  });
    rt::addMethod(
        delegateClass,
        "application:handleActionWithIdentifier:forRemoteNotification:withResponseInfo:completionHandler:",
        [](rt::Object&, rt::ObjectPtr, std::string id, Value userInfo, Value info,
           std::function<void()> done) {
            // The empty response info passed by the test is expected to reach the delegate as a
            // dictionary.
            notificationEvents().push_back("remote+info " + id + " " + userInfo["k"].stringValue() + " " +
                               (info.isDictionary() ? "dict" : "other"));
            done();
        });
    rt::addMethod(
        delegateClass, "application:handleActionWithIdentifier:forLocalNotification:completionHandler:",
        [](rt::Object&, rt::ObjectPtr, std::string id, UILocalNotification n, std::function<void()>) {
            // Takes the handler and drops it, which is the misuse checked below.
            notificationEvents().push_back("local " + id + " " + n.alertBody); // never completes
        });
    sim::App::launch("NotifyDelegate");
    int done = 0;
    EXPECT_TRUE(sim::App::handleActionForRemoteNotification("reply", Value(Dictionary{{"k", Value("v")}}), {},
                                                            [&] { ++done; }));
    UILocalNotification note;
    note.alertBody = "hello";
    EXPECT_TRUE(sim::App::handleActionForLocalNotification("open", note, {}, [&] { ++done; }));
    EXPECT_EQ(notificationEvents(), (std::vector<std::string>{"remote+info reply v dict", "local open hello"}));
    // Only the remote action completed, so the counter reaches 1.
    EXPECT_EQ(done, 1);
    // The local handler was dropped uncalled by the app.
    EXPECT_TRUE(hasProblem("forLocalNotification:completionHandler: was released without being called"));
    sim::CompletionHandlers::reset();
}

TEST_F(UIKitNotifications, SettingsAreAnsweredLaterWithWhatTheUserAllowed) {
    std::vector<uint64_t> answered;
    rt::addMethod(delegateClass, "application:didRegisterUserNotificationSettings:",
                  [&answered](rt::Object&, rt::ObjectPtr, UIUserNotificationSettings s) {
                      answered.push_back(s.types);
                      notificationEvents().push_back("category " +
                                         (s.categories.empty() ? "" : s.categories[0].identifier));
                  });
    auto app = sim::App::launch("NotifyDelegate");
    // Before any registration the current settings grant no types.
    EXPECT_EQ(app->currentUserNotificationSettings().types, UIUserNotificationTypeNone);

    UIMutableUserNotificationCategory category{"reply", {}};
    category.setActions({{"ok", "OK", UIUserNotificationActivationMode::foreground, false, false}},
                        UIUserNotificationActionContext::defaultContext);
    const uint64_t all =
        UIUserNotificationTypeBadge | UIUserNotificationTypeSound | UIUserNotificationTypeAlert;
    // No prompt installed: everything asked for is allowed.
    app->registerUserNotificationSettings(UIUserNotificationSettings::settingsForTypes(all, {category}));
    EXPECT_TRUE(answered.empty()) << "the answer comes later, on the main queue";
    Virtual::runUntilIdle();

    // The user allows alerts and badges only; a type not asked for is never granted.
    sim::App::setLegacyNotificationPrompt([](uint64_t) {
        return UIUserNotificationTypeAlert | UIUserNotificationTypeBadge |
               UIRemoteNotificationTypeNewsstandContentAvailability;
    });
    app->registerUserNotificationSettings(UIUserNotificationSettings::settingsForTypes(
        UIUserNotificationTypeAlert | UIUserNotificationTypeSound, {category}));
    Virtual::runUntilIdle();
    sim::App::setLegacyNotificationPrompt([](uint64_t) { return UIUserNotificationTypeNone; });
    // Registered without categories, so the delegate logs "category " with an empty identifier.
    app->registerUserNotificationSettings(UIUserNotificationSettings::settingsForTypes(all, {}));
    Virtual::runUntilIdle();

    EXPECT_EQ(answered,
              (std::vector<uint64_t>{all, UIUserNotificationTypeAlert, UIUserNotificationTypeNone}));
    EXPECT_EQ(notificationEvents(), (std::vector<std::string>{"category reply", "category reply", "category "}));
    // The current settings follow the last answer, which granted none.
    EXPECT_EQ(app->currentUserNotificationSettings().types, UIUserNotificationTypeNone);
    auto records = sim::App::recorder().settingsRegistrations();
    ASSERT_EQ(records.size(), 3u);
    // The record keeps both the request and the grant, including the category with its action for
    // the default context.
    EXPECT_EQ(records[1].requestedTypes, UIUserNotificationTypeAlert | UIUserNotificationTypeSound);
    EXPECT_EQ(records[1].granted.types, UIUserNotificationTypeAlert);
    EXPECT_EQ(records[1]
                  .granted.categories.at(0)
                  .actionsForContext(UIUserNotificationActionContext::defaultContext)
                  .at(0)
                  .identifier,
              "ok");
}

// While the device cannot say what the user allowed, the settings say so, and a registration shows no prompt
// and waits; once the answer is known the registration that waited gets the prompt's answer.
TEST_F(UIKitNotifications, WhileTheTypesAreNotKnownNothingIsAskedAndRegistrationsWaitForThem) {
    std::vector<uint64_t> answered;
    rt::addMethod(delegateClass, "application:didRegisterUserNotificationSettings:",
                  [&answered](rt::Object&, rt::ObjectPtr, UIUserNotificationSettings s) {
                      answered.push_back(s.types);
                  });
    // Set before launch, so the app starts without knowing which types are allowed.
    sim::App::setRegisteredNotificationTypesNotKnown();
    int prompts = 0;
    sim::App::setLegacyNotificationPrompt([&prompts](uint64_t) {
        ++prompts;
        return UIUserNotificationTypeAlert;
    });
    auto app = sim::App::launch("NotifyDelegate");
    EXPECT_FALSE(app->currentUserNotificationSettings().typesKnown);
    EXPECT_EQ(app->currentUserNotificationSettings().types, UIUserNotificationTypeNone);
    const uint64_t all =
        UIUserNotificationTypeBadge | UIUserNotificationTypeSound | UIUserNotificationTypeAlert;
    // While the types are unknown, the registration shows no prompt, sends no answer and records
    // nothing.
    app->registerUserNotificationSettings(UIUserNotificationSettings::settingsForTypes(all, {}));
    Virtual::runUntilIdle();
    EXPECT_EQ(prompts, 0);
    EXPECT_TRUE(answered.empty());
    EXPECT_TRUE(sim::App::recorder().settingsRegistrations().empty());

    // Knowing the types releases the waiting registration; after the queue runs, the prompt is
    // asked once and its alert answer is delivered.
    sim::App::setRegisteredNotificationTypes(UIUserNotificationTypeAlert);
    EXPECT_TRUE(app->currentUserNotificationSettings().typesKnown);
    Virtual::runUntilIdle();
    EXPECT_EQ(prompts, 1);
    EXPECT_EQ(answered, std::vector<uint64_t>{UIUserNotificationTypeAlert});
    EXPECT_TRUE(app->currentUserNotificationSettings().typesKnown);
}

TEST_F(UIKitNotifications, TheOSProfileCanTakeSettingsRegistrationAway) {
    auto app = sim::App::launch("NotifyDelegate");
    rt::Class* cls = UIApplication::runtimeClass();
    EXPECT_TRUE(rt::instancesRespondTo(cls, "registerUserNotificationSettings:"));
    EXPECT_TRUE(rt::instancesRespondTo(cls, "currentUserNotificationSettings"));
    // Replacing the implementation with an empty one makes the call throw, as on an OS without
    // this method.
    rt::replaceMethod(cls, rt::sel("registerUserNotificationSettings:"), rt::Imp());
    EXPECT_THROW(app->registerUserNotificationSettings({}), Exception);
}

TEST_F(UIKitNotifications, LocalNotificationsAreRecordedAndCancelled) {
    rt::addMethod(delegateClass, "application:didReceiveLocalNotification:",
                  [](rt::Object&, rt::ObjectPtr, UILocalNotification n) {
                      notificationEvents().push_back("received " + n.alertBody);
                  });
    auto app = sim::App::launch("NotifyDelegate");
    UILocalNotification first;
    first.alertBody = "one";
    first.userInfo = Value(Dictionary{{"id", Value(1)}});
    UILocalNotification second;
    second.alertBody = "two";
    // Explicitly empty; the first notification, left unset, is recorded with the default sound
    // name.
    second.soundName = "";
    app->scheduleLocalNotification(first);
    app->scheduleLocalNotification(second);
    EXPECT_EQ(app->scheduledLocalNotifications().size(), 2u);
    // Cancelling clears the scheduled list, while the recorder keeps both notifications and counts
    // one cancel.
    app->cancelAllLocalNotifications();
    EXPECT_TRUE(app->scheduledLocalNotifications().empty());

    auto scheduled = sim::App::recorder().localNotificationsScheduled();
    ASSERT_EQ(scheduled.size(), 2u);
    EXPECT_EQ(scheduled[0].soundName, UILocalNotificationDefaultSoundName);
    EXPECT_EQ(scheduled[0].userInfo["id"].integerValue(), 1);
    EXPECT_EQ(scheduled[1].alertBody, "two");
    EXPECT_EQ(sim::App::recorder().localNotificationCancels(), 1);
    // Delivers the notification to the delegate; true because the delegate has a method for it.
    EXPECT_TRUE(sim::App::receiveLocalNotification(first));
    EXPECT_EQ(notificationEvents(), (std::vector<std::string>{"received one"}));
}

class BackgroundDelegate : public URLSessionDelegate {
public:
    // Answers yes only for the background-events selector, the one method this delegate
    // implements.
    bool respondsTo(std::string_view selector) const override {
        return selector == URLSessionSelector::didFinishEventsForBackgroundURLSession;
    }
    void didFinishEventsForBackgroundURLSession(URLSession& session) override {
        // The configuration identifier is optional; value_or keeps the log line valid without one.
        notificationEvents().push_back("session done " + session.configuration().identifier().value_or(""));
    }
};

TEST_F(UIKitNotifications, BackgroundSessionEventsReachTheAppThenTheSession) {
    std::function<void()> stored;
    rt::addMethod(delegateClass, "application:handleEventsForBackgroundURLSession:completionHandler:",
                  [&stored](rt::Object&, rt::ObjectPtr, std::string id, std::function<void()> done) {
                      notificationEvents().push_back("app " + id);
                      // The app re-creates its session here, as it would on a relaunch.
                      URLSession::make(URLSessionConfiguration::background(id),
                                       std::make_shared<BackgroundDelegate>());
                      stored = std::move(done);
                  });
    sim::App::launch("NotifyDelegate");
    bool completed = false;
    // The app delegate is expected to run first, then the session it re-created.
    sim::App::backgroundURLSessionEvents("com.example.upload", [&] { completed = true; });
    Virtual::runUntilIdle();
    EXPECT_EQ(notificationEvents(),
              (std::vector<std::string>{"app com.example.upload", "session done com.example.upload"}));
    EXPECT_FALSE(completed);
    // The handler is still alive and uncalled, so it is reported as never called.
    EXPECT_TRUE(hasProblem("handleEventsForBackgroundURLSession:completionHandler: was never called"));
    // Calling it completes the caller's handler and clears the report.
    stored();
    EXPECT_TRUE(completed);
    EXPECT_TRUE(sim::CompletionHandlers::problems().empty());
    // Invalidates the session the delegate made, found by its identifier, and drains the queue so
    // that work finishes within this test.
    URLSession::forBackgroundIdentifier("com.example.upload")->invalidateAndCancel();
    Virtual::runUntilIdle();
}

} // namespace
} // namespace plat
