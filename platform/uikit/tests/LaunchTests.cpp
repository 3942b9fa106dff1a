// Launch through UIApplicationMain and the lifecycle: delegate by class name, load hooks first, the order of
// delegate calls and notifications, the delegate set through the runtime with cached respond-to answers.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/dispatch/Backend.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/foundation/Error.hpp"
#include "platform/foundation/NotificationCenter.hpp"
#include "platform/runtime/Runtime.hpp"
#include "platform/uikit/SimApp.hpp"
#include "platform/uikit/UIApplication.hpp"
#include "platform/uikit/UIApplicationMain.hpp"
#include "platform/uikit/UIStoryboard.hpp"
#include "platform/uikit/UIWindow.hpp"

namespace plat {
namespace {

// Shared log that the delegate methods, observers, screens and hooks below append to. As a
// function-local static it is reachable from lambdas without captures, and it outlives each test,
// which is why SetUp clears it first.
std::vector<std::string>& launchEvents() {
    static std::vector<std::string> list;
    return list;
}

// A view controller that logs its load and appearance, so their place among the delegate calls and
// notifications can be checked.
class Screen : public UIViewController {
public:
    using UIViewController::UIViewController;
    void viewDidLoad() override { launchEvents().push_back("viewDidLoad"); }
    void viewDidAppear(bool) override { launchEvents().push_back("viewDidAppear"); }
};

class UIKitLaunch : public ::testing::Test {
protected:
    // Clears the log and the recorder so that each test compares only what it caused itself, then
    // builds the delegate class, the observers and the storyboard that launch needs.
    void SetUp() override {
        launchEvents().clear();
        sim::App::recorder().reset();
        // The delegate is registered under a class name because UIApplicationMain and
        // sim::App::launch are given only that name; MissingDelegateClassRaises shows what an
        // unknown name does.
        delegateClass = rt::registerClass("AppDelegate", rt::rootClass(), {"UIApplicationDelegate"});
        // Each lifecycle method logs its own selector. The suffix " (wrong app)" is added only
        // when the argument is not the shared application, so an expected list of bare names also
        // checks the argument.
        for (const char* sel :
             {"applicationDidBecomeActive:", "applicationWillResignActive:", "applicationDidEnterBackground:",
              "applicationWillEnterForeground:", "applicationWillTerminate:"}) {
            // The selector text is copied into the capture as a std::string, so the lambda owns
            // its name rather than pointing at the loop variable.
            rt::addMethod(delegateClass, sel, [name = std::string(sel)](rt::Object&, rt::ObjectPtr app) {
                launchEvents().push_back(name + (app == UIApplication::sharedApplication() ? "" : " (wrong app)"));
            });
        }
        // Logs the "url" entry of the launch options, which is how the first test sees that
        // setLaunchOptions reached the delegate; returning true accepts the launch.
        rt::addMethod(delegateClass, "application:didFinishLaunchingWithOptions:",
                      [](rt::Object&, rt::ObjectPtr, Value options) {
                          launchEvents().push_back("didFinishLaunching " + options["url"].stringValue());
                          return true;
                      });
        // All six lifecycle notifications are observed and logged as "notification " plus the
        // name, so the tests can check where each falls relative to the matching delegate call.
        for (const char* name :
             {UIApplicationDidFinishLaunchingNotification, UIApplicationDidBecomeActiveNotification,
              UIApplicationWillResignActiveNotification, UIApplicationDidEnterBackgroundNotification,
              UIApplicationWillEnterForegroundNotification, UIApplicationWillTerminateNotification}) {
            NotificationCenter::defaultCenter().addObserver(
                std::string(name), nullptr, nullptr,
                [](const Notification& n) { launchEvents().push_back("notification " + n.name); });
        }
        // LoginScreen is a runtime class backed by Screen, so rt::className on the installed root
        // controller reports "LoginScreen".
        screenClass = rt::registerClass<Screen>("LoginScreen", UIViewController::runtimeClass());
        // The factory captures `this` to reach screenClass, so it is only valid while the fixture
        // lives; each call makes a fresh instance through the runtime.
        UIStoryboard::registerScreen("Main", "login", [this] {
            return std::static_pointer_cast<UIViewController>(rt::createInstance(screenClass));
        });
        // An initial screen plus a main storyboard name is what lets launch install a root
        // controller without any code in the delegate.
        UIStoryboard::setInitialScreen("Main", "login");
        UIStoryboard::setMainStoryboardName("Main");
    }
    rt::Class* delegateClass = nullptr;
    rt::Class* screenClass = nullptr;
};

TEST_F(UIKitLaunch, UIApplicationMainRunsHooksLaunchesShowsTheFirstScreenAndRunsTheLoop) {
    // The hook must run before anything else; the expected list puts "load hook" ahead of
    // didFinishLaunching.
    static const rt::LoadHook hooks[] = {{"First", [] { launchEvents().push_back("load hook"); }}};
    sim::App::setLaunchOptions(Value(Dictionary{{"url", Value("portal://x")}}));
    // Queued before UIApplicationMain, so it runs only once the main loop is running; calling
    // terminate from there is what lets UIApplicationMain return, and the test expects it to
    // return 0.
    DispatchQueue::main()->async([] {
        launchEvents().push_back("main loop");
        sim::App::terminate();
    });

    EXPECT_EQ(UIApplicationMain(0, nullptr, nullptr, "AppDelegate", hooks), 0);

    // Expected order: load hooks, the launch delegate call and its notification, the first screen
    // loading and appearing, becoming active, then the main loop, and termination last.
    EXPECT_EQ(launchEvents(), (std::vector<std::string>{
                            "load hook",
                            "didFinishLaunching portal://x",
                            "notification UIApplicationDidFinishLaunchingNotification",
                            "viewDidLoad",
                            "viewDidAppear",
                            "applicationDidBecomeActive:",
                            "notification UIApplicationDidBecomeActiveNotification",
                            "main loop",
                            "applicationWillTerminate:",
                            "notification UIApplicationWillTerminateNotification",
                        }));
    // The shared application still holds the key window after UIApplicationMain returns, so the
    // installed root and delegate can be inspected; the recorder saw exactly one window root.
    auto app = UIApplication::sharedApplication();
    ASSERT_NE(app->keyWindow(), nullptr);
    EXPECT_EQ(rt::className(*app->keyWindow()->rootViewController()), "LoginScreen");
    EXPECT_NE(app->keyWindow()->rootViewController()->storyboard(), nullptr);
    EXPECT_EQ(rt::className(*app->delegate()), "AppDelegate");
    EXPECT_EQ(sim::App::recorder().windowRoots(), (std::vector<std::string>{"LoginScreen"}));
}

TEST_F(UIKitLaunch, MissingDelegateClassRaises) {
    // FAIL is reached only if launch returns instead of throwing; the exception is checked by name
    // and by a substring of its reason.
    try {
        sim::App::launch("NoSuchDelegate");
        FAIL() << "expected an exception";
    } catch (const Exception& e) {
        EXPECT_EQ(e.name(), NSInternalInconsistencyException);
        EXPECT_NE(e.reason().find("No class named NoSuchDelegate is loaded."), std::string::npos);
    }
}

TEST_F(UIKitLaunch, LifecycleTransitionsInDeviceOrder) {
    auto app = sim::App::launch("AppDelegate");
    EXPECT_EQ(app->applicationState(), UIApplicationState::active);
    // Launch events are cleared so that only the transitions below are compared.
    launchEvents().clear();

    sim::App::enterBackground();
    EXPECT_EQ(app->applicationState(), UIApplicationState::background);
    // A second enterBackground while already in the background adds nothing to the log, which the
    // expected list confirms by holding each transition once.
    sim::App::enterBackground(); // already there: nothing
    sim::App::enterForeground();
    EXPECT_EQ(app->applicationState(), UIApplicationState::active);
    // Going to the background resigns active before entering the background; coming back enters
    // the foreground before becoming active, each delegate call before its notification.
    EXPECT_EQ(launchEvents(), (std::vector<std::string>{
                            "applicationWillResignActive:",
                            "notification UIApplicationWillResignActiveNotification",
                            "applicationDidEnterBackground:",
                            "notification UIApplicationDidEnterBackgroundNotification",
                            "applicationWillEnterForeground:",
                            "notification UIApplicationWillEnterForegroundNotification",
                            "applicationDidBecomeActive:",
                            "notification UIApplicationDidBecomeActiveNotification",
                        }));
}

TEST_F(UIKitLaunch, DelegateIsSetThroughTheRuntimeAndItsAnswersAreCachedThen) {
    // A hook exchanged onto setDelegate: before launch sees the delegate, as a library's load hook would.
    rt::Class* appClass = UIApplication::runtimeClass();
    std::vector<std::string> seen;
    // After the exchange, sending setDelegate: runs this lambda, and sending hookSetDelegate:
    // inside it runs the original setter, so the delegate is still stored; the result is that
    // `seen` records every delegate set through the runtime selector.
    rt::addMethod(appClass, "hookSetDelegate:", [&seen](rt::Object& self, rt::ObjectPtr d) {
        seen.push_back(d ? rt::className(*d) : "nil");
        rt::msgSend(self, "hookSetDelegate:", d);
    });
    rt::exchangeImplementations(rt::instanceMethod(appClass, "setDelegate:"),
                                rt::instanceMethod(appClass, "hookSetDelegate:"));
    auto app = sim::App::launch("AppDelegate");
    // Exactly one entry: launch set the delegate once, through the runtime, with the AppDelegate
    // instance.
    EXPECT_EQ(seen, (std::vector<std::string>{"AppDelegate"}));

    // A method added after the delegate was set is not called until the delegate is set again.
    rt::addMethod(delegateClass, "applicationDidReceiveMemoryWarning:", [](rt::Object&, rt::ObjectPtr) {
        launchEvents().push_back("memory warning");
    });
    launchEvents().clear();
    sim::App::memoryWarning();
    // The warning is sent after the method was added, but the answers gathered when the delegate
    // was set do not include it, so the test expects it not to be logged last.
    EXPECT_TRUE(launchEvents().empty() || launchEvents().back() != "memory warning");
    rt::ObjectPtr delegate = app->delegate();
    std::vector<std::pair<Value, Value>> changes;
    // Observing "delegate" reports each set; with nil then the same delegate, the new values
    // arrive as null then the delegate.
    app->observe("delegate", [&](const Value& o, const Value& n) { changes.emplace_back(o, n); });
    app->setDelegate(nullptr);
    app->setDelegate(delegate);
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_TRUE(changes[0].second.isNull());
    EXPECT_EQ(changes[1].second, Value(delegate));
    launchEvents().clear();
    // Setting the delegate again refreshed the cached answers, so the warning now reaches the new
    // method first.
    sim::App::memoryWarning();
    ASSERT_FALSE(launchEvents().empty());
    EXPECT_EQ(launchEvents().front(), "memory warning");
}

// Answers synchronously with a fixed two-byte token; the test still expects the delegate to get it
// only after runUntilIdle.
class FakeRegistrar : public RemoteNotificationRegistrar {
public:
    void registerForRemoteNotifications(std::function<void(Result<Data>)> done) override {
        done(Data{0xab, 0xcd});
    }
};

TEST_F(UIKitLaunch, BadgeRemoteRegistrationOpenURLAndBackgroundTasks) {
    std::vector<int64_t> badges;
    rt::Class* appClass = UIApplication::runtimeClass();
    // The original implementation is taken before replacement and called from the replacement, so
    // the setter still stores the value and the recorder still sees it while the test logs each
    // call.
    rt::Imp original = rt::methodImplementation(appClass, "setApplicationIconBadgeNumber:");
    rt::replaceMethod(appClass,
                      "setApplicationIconBadgeNumber:", [&badges, original](rt::Object& self, int64_t n) {
                          badges.push_back(n);
                          original.call(self, n);
                      });
    Data token;
    rt::addMethod(delegateClass, "application:didRegisterForRemoteNotificationsWithDeviceToken:",
                  [&token](rt::Object&, rt::ObjectPtr, Data t) { token = std::move(t); });
    rt::addMethod(delegateClass,
                  "application:openURL:options:", [](rt::Object&, rt::ObjectPtr, std::string url, Value) {
                      launchEvents().push_back("open " + url);
                      return true;
                  });
    auto app = sim::App::launch("AppDelegate");

    app->setApplicationIconBadgeNumber(3);
    EXPECT_EQ(badges, (std::vector<int64_t>{3}));
    EXPECT_EQ(app->applicationIconBadgeNumber(), 3);
    EXPECT_EQ(sim::App::recorder().badgeHistory(), (std::vector<int64_t>{3}));

    sim::App::setRemoteNotificationRegistrar(std::make_shared<FakeRegistrar>());
    app->registerForRemoteNotifications();
    EXPECT_TRUE(token.empty()) << "the answer comes later, on the main queue";
    Virtual::runUntilIdle();
    EXPECT_EQ(token, (Data{0xab, 0xcd}));
    EXPECT_TRUE(app->isRegisteredForRemoteNotifications());

    EXPECT_TRUE(app->canOpenURL("https://www.example.test"));
    // Turns off the tel scheme only; other schemes, such as https above, still answer true.
    sim::App::setCanOpenURL("tel", false);
    EXPECT_FALSE(app->canOpenURL("tel:123"));
    bool completed = false;
    // The completion runs only once the main queue is drained.
    app->openURL("https://www.example.test/a", {}, [&](bool ok) { completed = ok; });
    Virtual::runUntilIdle();
    EXPECT_TRUE(completed);
    // Delivers an incoming URL to the delegate's options form; the recorder's opened list holds
    // only the URL the app itself opened, so it has one entry.
    sim::App::openURL("portal://open?x=1");
    EXPECT_EQ(launchEvents().back(), "open portal://open?x=1");
    ASSERT_EQ(sim::App::recorder().openedURLs().size(), 1u);
    EXPECT_EQ(sim::App::recorder().openedURLs()[0].url, "https://www.example.test/a");

    int expired = 0;
    // Identifiers start at 1 because SetUp reset the recorder.
    auto first = app->beginBackgroundTaskWithName("upload", [&] { ++expired; });
    auto second = app->beginBackgroundTaskWithExpirationHandler([&] { ++expired; });
    EXPECT_EQ(first, 1u);
    EXPECT_EQ(second, 2u);
    app->endBackgroundTask(first);
    app->endBackgroundTask(first); // a [device] warning, nothing else
    // Expiring twice with one live task: the ended first task never expires, and the second
    // expires only once, so `expired` ends at 1.
    sim::App::expireBackgroundTasks();
    sim::App::expireBackgroundTasks();
    Virtual::runUntilIdle();
    EXPECT_EQ(expired, 1) << "only the live task expires, once";
    auto tasks = sim::App::recorder().backgroundTasks();
    ASSERT_EQ(tasks.size(), 2u);
    EXPECT_TRUE(tasks[0].ended);
    EXPECT_FALSE(tasks[0].expired);
    EXPECT_TRUE(tasks[1].expired);
}

// Background tasks come and go with every upload: the record keeps the running ones and a bounded history of
// ended ones, and identifiers keep counting up.
TEST_F(UIKitLaunch, OnlyRunningBackgroundTasksAndABoundedHistoryAreKept) {
    sim::App::launch("AppDelegate");
    auto app = UIApplication::sharedApplication();
    int expired = 0;
    const auto longRunning = app->beginBackgroundTaskWithName("long", [&] { ++expired; });
    // 3000 begin and end pairs, far beyond the kept history, to show that the record stays
    // bounded.
    for (int i = 0; i < 3000; ++i) {
        app->endBackgroundTask(app->beginBackgroundTaskWithName("event", {}));
    }
    const auto open = app->beginBackgroundTaskWithName("open", [&] { ++expired; });
    // With longRunning 1, the events take 2 to 3001, so open is 3002, that is longRunning + 3001.
    EXPECT_EQ(open, longRunning + 3001) << "identifiers are never reused";
    constexpr auto kHistory = sim::UIRecorder::kEndedTaskHistory;
    auto tasks = sim::App::recorder().backgroundTasks();
    // The kept ended history plus the two running tasks, ordered by when each began; long is first
    // since it began first.
    ASSERT_EQ(tasks.size(), kHistory + 2);
    EXPECT_EQ(tasks.front().id, longRunning);
    EXPECT_EQ(tasks.front().name, "long");
    EXPECT_FALSE(tasks.front().ended);
    // With kHistory 256 and open 3002, the kept ended events are 2746 to 3001, so tasks[1] is open
    // - 256.
    EXPECT_EQ(tasks[1].id, open - kHistory) << "the latest ended ones, in the order they began";
    EXPECT_TRUE(tasks[1].ended);
    EXPECT_EQ(tasks.back().id, open);

    sim::App::expireBackgroundTasks();
    Virtual::runUntilIdle();
    EXPECT_EQ(expired, 2) << "the running tasks still expire";
    // Ending long moves it into the ended history with its expired flag kept, and the oldest ended
    // event drops out, so the size is kHistory ended plus open still running.
    app->endBackgroundTask(longRunning);
    app->endBackgroundTask(longRunning); // a [device] warning, nothing else
    tasks = sim::App::recorder().backgroundTasks();
    ASSERT_EQ(tasks.size(), kHistory + 1);
    EXPECT_EQ(tasks.front().id, longRunning);
    EXPECT_TRUE(tasks.front().ended && tasks.front().expired);
    EXPECT_EQ(tasks.back().id, open);
    EXPECT_TRUE(tasks.back().expired && !tasks.back().ended);
}

TEST_F(UIKitLaunch, UniversalLinksAndTheLegacyOpenURLFallback) {
    // A universal link arrives as a user activity; the handler is called with an empty list and
    // true is returned.
    rt::addMethod(delegateClass, "application:continueUserActivity:restorationHandler:",
                  [](rt::Object&, rt::ObjectPtr, rt::ObjectPtr activity, RestorationHandler handler) {
                      launchEvents().push_back("continue " + activity->valueForKey("activityType").stringValue() +
                                         " " + activity->valueForKey("webpageURL").stringValue());
                      handler({});
                      return true;
                  });
    rt::addMethod(delegateClass, "application:openURL:sourceApplication:annotation:",
                  [](rt::Object&, rt::ObjectPtr, std::string url, std::string source, Value) {
                      launchEvents().push_back("legacy open " + url + " from " + source);
                      return true;
                  });
    sim::App::launch("AppDelegate");
    launchEvents().clear();
    EXPECT_TRUE(sim::App::openUniversalLink("https://portal.example.test/news"));
    // The delegate here has only the sourceApplication form of openURL, so the test expects the
    // URL and the source application to arrive through it.
    sim::App::openURL("portal://x", "com.example.mail");
    EXPECT_EQ(launchEvents(), (std::vector<std::string>{
                            "continue NSUserActivityTypeBrowsingWeb https://portal.example.test/news",
                            "legacy open portal://x from com.example.mail",
                        }));
}

} // namespace
} // namespace plat
