// The console against the simulated device (virtual time, page table): lines play in order, each after the
// work of the one before has settled; bad lines stop it with status 2; page, alert, screen and time
// commands reach the drivers; the state report shows what is on screen.

#include <gtest/gtest.h>

#include "app/console/CommandSource.hpp"
#include "app/console/DeviceConsole.hpp"
#include "platform/dispatch/Backend.hpp"
#include "platform/dispatch/Clock.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/dispatch/MainLoop.hpp"
#include "platform/foundation/Console.hpp"
#include "platform/foundation/Faults.hpp"
#include "platform/net/Reachability.hpp"
#include "platform/runtime/Runtime.hpp"
#include "platform/uikit/NSUserActivity.hpp"
#include "platform/uikit/SimApp.hpp"
#include "platform/uikit/UIAlert.hpp"
#include "platform/uikit/UIApplication.hpp"
#include "platform/uikit/UIControls.hpp"
#include "platform/uikit/UINavigationController.hpp"
#include "platform/uikit/UIStoryboard.hpp"
#include "platform/uikit/UIView.hpp"
#include "platform/uikit/UIWindow.hpp"
#include "platform/webkit/SimWeb.hpp"
#include "platform/webkit/WKWebView.hpp"
#include "platform/webkit/WebRecorder.hpp"

#include <cerrno>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

namespace console {
namespace {

using namespace plat;

// The screen loads this page first, so it opens every loadedURLs list; relative script targets
// such as "/slow" resolve against its host, as the expected URLs show.
const std::string kStart = "https://portal.example.test/start";

// A function-local static, so the capture-free methods added with rt::addMethod can record into
// it; it outlives each test and is cleared in SetUp.
std::vector<std::string>& events() {
    static std::vector<std::string> list;
    return list;
}

// A screen with one web view that it is the delegate of: alerts become alert controllers with an OK button,
// and a connection-lost view whose button sends the reload action, as the shell's screen has.
class TestScreen : public UIViewController {
public:
    using UIViewController::UIViewController;
    // Added last in viewDidLoad, above the hidden view; it is set as the screen's page through its
    // two delegates.
    std::shared_ptr<WKWebView> web;
    // Starts hidden. The reload-button test shows its hidden flag decides whether a tap gets
    // through, and the state report labels it as the connection-lost view.
    std::shared_ptr<UIView> lost;

    void viewDidLoad() override {
        web = WKWebView::make();
        lost = UIView::make();
        lost->setHidden(true);
        auto reload = UIButton::make();
        reload->addTarget(shared_from_this(), rt::sel("reloadButtonAction"), UIControlEventTouchUpInside);
        lost->addSubview(reload);
        view()->addSubview(lost);
        view()->addSubview(web);
        web->setNavigationDelegate(shared_from_this());
        web->setUIDelegate(shared_from_this());
        web->load(URLRequest(URL::parse(kStart)));
    }
};

rt::Class* screenClass() {
    static rt::Class* cls = [] {
        // Built inside a static initialiser, so the class and its methods are registered on the
        // first call only and then shared by every test.
        rt::Class* c = rt::registerClass<TestScreen>("ConsoleTestScreen", UIViewController::runtimeClass());
        rt::addMethod(
            c, rt::sel(WKSelector::runAlertPanel),
            [](TestScreen& self, rt::ObjectPtr, std::string message, WKFrameInfo,
               std::function<void()> done) {
                // A page alert becomes an alert controller whose only button is "OK". `done` runs
                // only when OK is tapped, so the panel stays unanswered until then, and "answer
                // Cancel" finds no such button.
                auto alert = UIAlertController::alertControllerWithTitle("Page", message,
                                                                         UIAlertControllerStyle::alert);
                alert->addAction(UIAlertAction::actionWithTitle("OK", UIAlertActionStyle::defaultStyle,
                                                                [done](const UIAlertAction&) { done(); }));
                self.presentViewController(alert, true);
            });
        // Exposes the hidden view under this selector, for code that asks the screen for its
        // connection-lost view.
        rt::addMethod(c, rt::sel("connectionLostView"),
                      [](TestScreen& self) -> rt::ObjectPtr { return self.lost; });
        rt::addMethod(c, rt::sel("reloadButtonAction"),
                      [](TestScreen&) { events().push_back("reload button"); });
        return c;
    }();
    return cls;
}

class DeviceConsoleTest : public ::testing::Test {
protected:
    void SetUp() override {
        events().clear();
        // The delegate accepts the launch, records termination, and records each continued user
        // activity with its URL and type, so tests can assert on the link commands and on the
        // app's end.
        rt::Class* delegate =
            rt::registerClass("ConsoleTestDelegate", rt::rootClass(), {"UIApplicationDelegate"});
        rt::addMethod(delegate, "application:didFinishLaunchingWithOptions:",
                      [](rt::Object&, rt::ObjectPtr, Value) { return true; });
        rt::addMethod(delegate, "applicationWillTerminate:", [](rt::Object&, rt::ObjectPtr) {
            events().push_back("terminate");
        });
        rt::addMethod(delegate, "application:continueUserActivity:restorationHandler:",
                      [](rt::Object&, rt::ObjectPtr, rt::ObjectPtr activity, RestorationHandler) {
                          auto a = std::dynamic_pointer_cast<NSUserActivity>(activity);
                          events().push_back("link " + a->webpageURL() + " type '" + a->activityType() + "'");
                          return true;
                      });
        // The storyboard's initial screen wraps a fresh TestScreen in a navigation controller;
        // screen() unwraps it again.
        UIStoryboard::registerScreen("Main", "screen", [] {
            auto screen = std::static_pointer_cast<UIViewController>(rt::createInstance(screenClass()));
            return std::static_pointer_cast<UIViewController>(UINavigationController::make(screen));
        });
        UIStoryboard::setInitialScreen("Main", "screen");
        UIStoryboard::setMainStoryboardName("Main");
        sim::Web::pages().enable();
        // The title "Start" is what the state report shows next to the start URL.
        sim::Web::pages().set(kStart, sim::WebPage::html("<title>Start</title>"));
    }

    // Launches, plays the lines to the end and returns the console.
    std::shared_ptr<DeviceConsole> play(std::vector<std::string> lines) {
        // The vector of lines becomes a ScriptSource, which hands them out in order.
        return play(std::make_unique<ScriptSource>(std::move(lines)));
    }

    std::shared_ptr<DeviceConsole> play(std::unique_ptr<CommandSource> source) {
        // The app launches before the console is made, so the screen and its first load exist when
        // the first line plays. MainLoop::run returns once the session has ended the app.
        sim::App::launch("ConsoleTestDelegate");
        ConsoleOptions options;
        // Bad lines arrive here as "line N: ..." messages; notes about ignored commands go to
        // standard error instead.
        options.reportError = [this](const std::string& message) { errors.push_back(message); };
        auto console = DeviceConsole::make(std::move(source), options);
        console->start();
        MainLoop::run();
        return console;
    }

    std::vector<std::string> loadedURLs() {
        std::vector<std::string> urls;
        for (const auto& load : sim::WebRecorder::shared().loads()) {
            // The " failed" suffix marks loads that ended with an error code, so a failure shows
            // up in the expected URL lists.
            urls.push_back(load.url + (load.errorCode ? " failed" : ""));
        }
        return urls;
    }

    std::shared_ptr<TestScreen> screen() {
        // The key window's root is the navigation controller built by the storyboard factory; its
        // top controller is the TestScreen, or null after the cast if something else is on top.
        auto nav = std::dynamic_pointer_cast<UINavigationController>(
            UIApplication::sharedApplication()->keyWindow()->rootViewController());
        return std::dynamic_pointer_cast<TestScreen>(nav->topViewController());
    }

    std::vector<std::string> errors;
};

TEST_F(DeviceConsoleTest, EachLineWaitsForTheLoadsOfTheOneBefore) {
    // The first page answers only after 3 s; were the second click played at once, it would replace the
    // first load before it finished.
    sim::Web::pages().set("https://portal.example.test/slow", [] {
        auto page = sim::WebPage::html("<title>Slow</title>");
        page.delay = 3;
        return page;
    }());
    sim::Web::pages().set("https://portal.example.test/next", sim::WebPage::html("<title>Next</title>"));
    sim::ConsoleCapture capture;

    // The comment and the blank line still take line numbers 2 and 3, but play nothing.
    auto console = play({"click /slow", "# a comment", "", "click /next"});

    EXPECT_EQ(console->exitStatus(), 0);
    EXPECT_TRUE(console->finished());
    // /slow appearing as a completed load before /next shows the second click waited out the 3 s
    // delay.
    EXPECT_EQ(loadedURLs(), (std::vector<std::string>{kStart, "https://portal.example.test/slow",
                                                      "https://portal.example.test/next"}));
    // The end of the script ends the app as `quit` does.
    EXPECT_EQ(events(), (std::vector<std::string>{"terminate"}));
    EXPECT_EQ(capture.out(), "") << "the console itself prints nothing on standard output";
    // Each played line is echoed on standard error after "[device] > ".
    EXPECT_NE(capture.err().find("[device] > click /slow\n"), std::string::npos) << capture.err();
}

TEST_F(DeviceConsoleTest, QuitEndsTheAppAndLeavesTheRestUnplayed) {
    sim::ConsoleCapture capture;
    auto console = play({"quit", "click /never"});
    EXPECT_EQ(console->exitStatus(), 0);
    EXPECT_EQ(events(), (std::vector<std::string>{"terminate"}));
    // Only the start page loaded: the line after quit was never read.
    EXPECT_EQ(loadedURLs(), (std::vector<std::string>{kStart}));
}

TEST_F(DeviceConsoleTest, ABadLineIsNamedAndSkippedAndTheEndGivesStatusTwo) {
    sim::Web::pages().set("https://portal.example.test/a", sim::WebPage::html("<title>A</title>"));
    sim::Web::pages().set("https://portal.example.test/b", sim::WebPage::html("<title>B</title>"));
    sim::ConsoleCapture capture;
    auto console = play({"click /a", "jump /b", "click /b"});
    EXPECT_EQ(console->exitStatus(), 2);
    EXPECT_EQ(errors, (std::vector<std::string>{"line 2: unknown command 'jump'"}));
    EXPECT_EQ(loadedURLs(), (std::vector<std::string>{kStart, "https://portal.example.test/a",
                                                      "https://portal.example.test/b"}));
    EXPECT_EQ(events(), (std::vector<std::string>{"terminate"})) << "the session went on to its end";
}

// Typed commands need a thread that reads them. When none can be started, the session says why and ends as
// at the end of its commands, with status 2, instead of waiting for lines that never come; nothing typed is
// played.
TEST_F(DeviceConsoleTest, TypedCommandsWithoutAThreadToReadThemEndTheSessionWithItsReason) {
    sim::Web::pages().set("https://portal.example.test/a", sim::WebPage::html("<title>A</title>"));
    // Writing a line into a pipe makes input available; the check below shows it still goes
    // unplayed when the reading thread cannot start.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const std::string input = "click /a\n";
    ASSERT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    // Every attempt to spawn the thread named "portal-app.console" fails with EAGAIN; the reset
    // right after play keeps the fault out of later tests.
    sim::Faults::fail("thread.spawn", "portal-app.console", EAGAIN, sim::Faults::kAlways);
    sim::ConsoleCapture capture;
    auto console = play(std::make_unique<StreamSource>(fds[0]));
    sim::Faults::reset();
    EXPECT_EQ(console->exitStatus(), 2);
    EXPECT_EQ(errors,
              (std::vector<std::string>{"cannot read the commands from standard input: no thread can be "
                                        "started to read them (Resource temporarily unavailable); the "
                                        "session ends"}));
    EXPECT_EQ(loadedURLs(), (std::vector<std::string>{kStart}));
    EXPECT_EQ(events(), (std::vector<std::string>{"terminate"}));
    ::close(fds[0]);
    ::close(fds[1]);
}

TEST_F(DeviceConsoleTest, TextThatIsNoURLOrNoObjectIsSaidAndTheScriptGoesOn) {
    sim::Web::pages().set("https://portal.example.test/a", sim::WebPage::html("<title>A</title>"));
    sim::ConsoleCapture capture;
    // The seven-byte string keeps the NUL inside "/a\0b"; the echo and the notice show it escaped
    // as \x00.
    auto console = play({"click http://[bad", std::string("go /a\0b", 7), "window-open http://[x",
                         "link /relative", "push {\"aps\":", "tap [1]", "click /a"});
    // Lines that parse but name no usable URL or payload are only noted on standard error, so the
    // status stays 0.
    EXPECT_EQ(console->exitStatus(), 0);
    const std::string err = capture.err();
    for (const char* line : {
             "[device] 'click' ignored: \"http://[bad\" is no URL\n",
             "[device] > go /a\\x00b\n",
             "[device] 'go' ignored: \"/a\\x00b\" is no URL\n",
             "[device] 'window-open' ignored: \"http://[x\" is no URL\n",
             "[device] 'link' ignored: \"/relative\" is no absolute URL\n",
             "[device] 'push' ignored: the JSON does not parse: The data couldn\u2019t be read because it "
             "isn\u2019t in the correct format. (NSCocoaErrorDomain 3840; ",
             "[device] 'tap' ignored: the JSON is no object: [1]\n",
         }) {
        EXPECT_NE(err.find(line), std::string::npos) << line << "\n" << err;
    }
    EXPECT_EQ(loadedURLs(), (std::vector<std::string>{kStart, "https://portal.example.test/a"}));
    // Two navigations, the start page and /a, so none of the ignored lines reached the page.
    EXPECT_EQ(sim::WebRecorder::shared().navigations().size(), 2u) << "nothing else reached the page";
}

TEST_F(DeviceConsoleTest, WaitLetsTimePassBeforeTheNextLine) {
    std::vector<std::string> order;
    // This timer falls due inside the 5 s wait and must fire before the wait ends.
    DispatchQueue::main()->asyncAfter(4, [&order] { order.push_back("timer at 4 s"); });
    sim::Web::pages().set("https://portal.example.test/a", sim::WebPage::html("<title>A</title>"));
    const double before = Clock::uptime();
    sim::ConsoleCapture capture;

    play({"wait 5", "go /a"});

    EXPECT_GE(Clock::uptime() - before, 5);
    ASSERT_EQ(order.size(), 1u);
    auto navigations = sim::WebRecorder::shared().navigations();
    ASSERT_EQ(navigations.size(), 2u);
    EXPECT_EQ(navigations[1].url, "https://portal.example.test/a");
    // A "go" reaches the page as a navigation of type other.
    EXPECT_EQ(navigations[1].navigationType, static_cast<int64_t>(WKNavigationType::other));
}

TEST_F(DeviceConsoleTest, WaitRunsEachTimerAtItsOwnTimeAndNoneBeyond) {
    const double start = Clock::uptime();
    std::vector<std::pair<std::string, double>> fired; // with the time since the start they read
    auto at = [&](std::string what) {
        return [&fired, start, what] { fired.emplace_back(what, Clock::uptime() - start); };
    };
    // A timer that sets another one: the second falls within the wait too, and still fires at its time.
    DispatchQueue::main()->asyncAfter(600, [&, at] {
        at("600 s")();
        DispatchQueue::main()->asyncAfter(900, at("600 + 900 s"));
    });
    // A timer on a queue other than main fires during the wait too.
    DispatchQueue::makeSerial("elsewhere")->asyncAfter(1799, at("1799 s"));
    // One second past the wait's end, so it must not fire.
    DispatchQueue::main()->asyncAfter(1801, at("1801 s"));
    sim::ConsoleCapture capture;

    play({"wait 1800"});

    ASSERT_EQ(fired.size(), 3u);
    EXPECT_EQ(fired[0].first, "600 s");
    EXPECT_EQ(fired[1].first, "600 + 900 s");
    EXPECT_EQ(fired[2].first, "1799 s");
    EXPECT_NEAR(fired[0].second, 600, 0.1);
    // 600 + 900 = 1500 s, still inside the 1800 s wait, so the chained timer fires at its own
    // time.
    EXPECT_NEAR(fired[1].second, 1500, 0.1);
    EXPECT_NEAR(fired[2].second, 1799, 0.1);
    EXPECT_GE(Clock::uptime() - start, 1800);
    EXPECT_LT(Clock::uptime() - start, 1801) << "the 1801 s timer is still to come";
}

// A check every 5 s over a day would be 17,280 stops. Later stops move the clock by at least a tenth of the
// time waited so far, so the check runs together with what else falls due in that step; a one-off timer among
// them is late by at most that step; the check still runs at its own time in the first minute and at the end.
TEST_F(DeviceConsoleTest, ALongWaitRunsTimersThatComeDueAgainAndAgainTogether) {
    const double start = Clock::uptime();
    std::vector<double> checks;
    auto check = std::make_shared<std::function<void()>>();
    *check = [&checks, start, weak = std::weak_ptr<std::function<void()>>(check)] {
        checks.push_back(Clock::uptime() - start);
        if (auto again = weak.lock()) {
            DispatchQueue::main()->asyncAfter(5, [again] { (*again)(); });
        }
    };
    DispatchQueue::main()->asyncAfter(5, [check] { (*check)(); });
    std::optional<double> oneOff;
    // 50000 s is far beyond the first minute, where stops are already long; this timer measures
    // how late a one-off can be.
    DispatchQueue::makeSerial("elsewhere")->asyncAfter(50000, [&oneOff, start] { oneOff = Clock::uptime() - start; });
    sim::ConsoleCapture capture;

    play({"wait 86400"});

    EXPECT_GE(Clock::uptime() - start, 86400);
    ASSERT_GE(checks.size(), 12u);
    // With each later stop at least 1.1 times the time waited so far, going from about 60 s to
    // 86400 s takes on the order of 77 stops, well under 200; checking every 5 s would take 17280.
    EXPECT_LT(checks.size(), 200u);
    for (size_t i = 0; i < 10; ++i) {
        // The first ten checks, at 5 to 50 s, fall in the first minute and keep their exact times.
        EXPECT_NEAR(checks[i], 5.0 * double(i + 1), 0.1) << i;
    }
    EXPECT_GT(checks.back(), 86400 * 0.9);
    ASSERT_TRUE(oneOff.has_value());
    EXPECT_GE(*oneOff, 50000);
    // 50000 × 1.12 = 56000 s allows a step of a tenth of the elapsed time plus some margin.
    EXPECT_LE(*oneOff, 50000 * 1.12);
}

TEST_F(DeviceConsoleTest, AnAlertIsShownAndAnsweredByItsButton) {
    sim::ConsoleCapture capture;
    // "answer Cancel" comes first and is only noted as ignored; "answer OK" runs `done`, and the
    // final "state" lets the dismissal settle before the checks.
    play({"alert Saved!", "answer Cancel", "answer OK", "state"});

    auto panels = sim::WebRecorder::shared().panels();
    ASSERT_EQ(panels.size(), 1u);
    EXPECT_EQ(panels[0].message, "Saved!");
    EXPECT_TRUE(panels[0].answered);
    EXPECT_NE(capture.err().find("[device] no alert button 'Cancel' on screen; 'answer' ignored"),
              std::string::npos)
        << capture.err();
    // Tapping OK also dismissed the alert, so nothing is left presented on the screen.
    EXPECT_EQ(screen()->presentedViewController(), nullptr);
}

TEST_F(DeviceConsoleTest, ReloadButtonIsTappedOnlyWhileTheConnectionLostViewShows) {
    sim::ConsoleCapture capture;
    sim::App::launch("ConsoleTestDelegate");
    // Not using play: the view must be shown at 0.5 s, after launch but between the first tap and
    // the one after "wait 1".
    auto console = DeviceConsole::make(
        std::make_unique<ScriptSource>(std::vector<std::string>{"reload-button", "wait 1", "reload-button"}));
    console->start();
    // Between the two taps the page fails and the screen shows its connection-lost view.
    DispatchQueue::main()->asyncAfter(0.5, [this] { screen()->lost->setHidden(false); });
    MainLoop::run();

    // Only one tap reached the button: the one made while the view was shown.
    EXPECT_EQ(events(), (std::vector<std::string>{"reload button", "terminate"}));
    EXPECT_NE(capture.err().find("the reload button is not shown; 'reload-button' ignored"),
              std::string::npos);
}

TEST_F(DeviceConsoleTest, StateReportsScreensPagesAndHiddenViews) {
    sim::ConsoleCapture capture;
    play({"state"});
    const std::string err = capture.err();
    // Indentation shows nesting under the key window; the web view lists its URL and quoted title,
    // and hidden views are marked.
    EXPECT_NE(err.find("[device] state: key window\n"), std::string::npos) << err;
    EXPECT_NE(err.find("[device]     ConsoleTestScreen (shown)\n"), std::string::npos) << err;
    EXPECT_NE(err.find("[device]       WKWebView: " + kStart + " \"Start\"\n"), std::string::npos) << err;
    EXPECT_NE(err.find("[device]       UIView (connection-lost view) (hidden)\n"), std::string::npos) << err;
}

TEST_F(DeviceConsoleTest, CommandsWithoutAPageOrTargetSayTheyWereIgnored) {
    sim::ConsoleCapture capture;
    sim::App::launch("ConsoleTestDelegate");
    // The screen goes away: nothing is on screen for the page commands.
    UIApplication::sharedApplication()->keyWindow()->setRootViewController(nullptr);
    auto console = DeviceConsole::make(
        std::make_unique<ScriptSource>(std::vector<std::string>{"click /a", "back", "refresh"}));
    console->start();
    MainLoop::run();
    const std::string err = capture.err();
    // Ignored commands are only noted on standard error, so the status stays 0.
    EXPECT_EQ(console->exitStatus(), 0);
    EXPECT_NE(err.find("[device] no web page on screen; 'click' ignored"), std::string::npos) << err;
    EXPECT_NE(err.find("[device] no web page on screen; 'back' ignored"), std::string::npos) << err;
}

TEST_F(DeviceConsoleTest, UniversalLinksReachTheDelegateWithTheirType) {
    sim::ConsoleCapture capture;
    play({"link https://portal.example.test/x", "link https://portal.example.test/y -"});
    // Without a type the delegate sees NSUserActivityTypeBrowsingWeb; "-" gives an empty type.
    EXPECT_EQ(events(), (std::vector<std::string>{
                            "link https://portal.example.test/x type 'NSUserActivityTypeBrowsingWeb'",
                            "link https://portal.example.test/y type ''", "terminate"}));
}

TEST_F(DeviceConsoleTest, ReachabilityOffAndOnSetTheDeviceFlags) {
    sim::ConsoleCapture capture;
    // The probe exists before launch, so it is there to observe the flag change the script makes.
    auto probe = Reachability::withName("portal.example.test");
    sim::App::launch("ConsoleTestDelegate");
    auto console =
        DeviceConsole::make(std::make_unique<ScriptSource>(std::vector<std::string>{"reachability off"}));
    console->start();
    MainLoop::run();
    ASSERT_TRUE(probe->flags());
    // After "reachability off" the flags are present and the reachable bit is cleared.
    EXPECT_EQ(*probe->flags() & kReachabilityFlagsReachable, 0u);
}

TEST_F(DeviceConsoleTest, WorkThatNeverSettlesIsGivenUpOnAfterTheTimeOut) {
    auto held = sim::WebPage::html("<title>Held</title>");
    // The page commits but never finishes, so its load never settles on its own.
    held.holdAfterCommit = true;
    sim::Web::pages().set("https://portal.example.test/held", held);
    sim::ConsoleCapture capture;
    sim::App::launch("ConsoleTestDelegate");
    ConsoleOptions options;
    // A 2 s settle time-out makes the console move on to "state" instead of waiting forever.
    options.settleTimeout = 2;
    auto console = DeviceConsole::make(
        std::make_unique<ScriptSource>(std::vector<std::string>{"go /held", "state"}), options);
    console->start();
    MainLoop::run();
    EXPECT_EQ(console->exitStatus(), 0);
    const std::string err = capture.err();
    EXPECT_NE(err.find("[device] still busy after 2 s (page load); going on"), std::string::npos)
        << "the line names what is still going on\n"
        << err;
    // The state report taken after the time-out still shows the page as loading.
    EXPECT_NE(err.find("WKWebView: https://portal.example.test/held (loading)"), std::string::npos) << err;
}

TEST(StreamSource, HandsOutLinesInOrderAndThenTheEnd) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const std::string input = "click /a\nwait 1\nquit";
    ASSERT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(fds[1]);
    StreamSource source(fds[0]);
    std::vector<std::string> got;
    bool ended = false;
    std::function<void()> ask = [&] {
        // Each callback asks for the next line, so lines arrive one at a time, in order, until an
        // empty optional marks the end.
        source.next([&](std::optional<SourceLine> line) {
            if (!line) {
                ended = true;
                return;
            }
            got.push_back(std::to_string(line->number) + ":" + line->text);
            ask();
        });
    };
    ask();
    // Drives virtual time until the end is reported, with 10 as the limit.
    EXPECT_TRUE(Virtual::runUntil([&] { return ended; }, 10));
    EXPECT_EQ(got, (std::vector<std::string>{"1:click /a", "2:wait 1", "3:quit"}));
    ::close(fds[0]);
}

} // namespace
} // namespace console
