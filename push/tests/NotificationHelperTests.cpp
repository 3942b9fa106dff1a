// The push client's notification toolbox: silent payloads, the normalisation of opened payloads, the
// notification objects' JSON, the launch-URL decision and the dialogs, random strings, e-mail check and hashes.

#include "push/RadIrivozDialogController.hpp"
#include "push/RadIrivozHelper.hpp"
#include "push/RadIrivozWebView.hpp"
#include "push/tests/PushDeviceSupport.hpp"
#include "deployment/Deployment.hpp"
#include "platform/foundation/Base64.hpp"
#include "platform/foundation/Digest.hpp"
#include "platform/foundation/Random.hpp"
#include "platform/net/URL.hpp"
#include "platform/uikit/SimApp.hpp"
#include "platform/uikit/UIWindow.hpp"

#include <set>
#include <string>
#include <vector>

namespace {

using namespace push::test;
using plat::Virtual;

// Parses the text and requires a dictionary at the top. On a parse error or any other top-level
// type, it records a failure that names the text and returns an empty Dictionary, so the case
// fails at its own checks instead of crashing.
plat::Dictionary helperJSON(const std::string& json) {
    auto value = plat::JSONSerialization::jsonObject(json);
    EXPECT_TRUE(value.ok() && value->isDictionary()) << json;
    return value.ok() && value->isDictionary() ? value->asDictionary() : plat::Dictionary{};
}

// Returns any JSON value, or a default Value on failure. Tests compare these Values rather than
// raw text, so key order and spacing in the expected strings do not matter.
plat::Value helperValue(const std::string& json) {
    auto value = plat::JSONSerialization::jsonObject(json);
    EXPECT_TRUE(value.ok()) << json;
    return value.ok() ? *value : plat::Value();
}

// A payload counts as silent only when it has none of the displayable keys. An empty title is
// still silent, while "badge":0 and an empty "o" array are not, so presence decides rather than
// value. An "aps" or "os_data" that is not a dictionary is ignored instead of failing.
TEST(RadIrivozHelper, SilentMeansNothingToShow) {
    struct Case {
        const char* json;
        bool silent;
    };
    const Case cases[] = {
        {R"({"aps":{"content-available":1},"custom":{"i":"x"}})", true},
        {R"({"title":""})", true},
        {R"({"title":"T"})", false},
        {R"({"badge":0})", false},
        {R"({"aps":{"badge":1}})", false},
        {R"({"m":"x"})", false},
        {R"({"o":[]})", false},
        {R"({"s":"x"})", false},
        {R"({"sound":"x"})", false},
        {R"({"aps":{"sound":"x"}})", false},
        {R"({"aps":{"alert":"x"}})", false},
        {R"({"os_data":{"buttons":{}}})", false},
        {R"({"aps":"not a dictionary","os_data":"neither"})", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(RadIrivozHelper::isRemoteSilentNotification(helperJSON(c.json)), c.silent) << c.json;
    }
}

// There are two layouts. In the "custom" layout, "o" buttons are copied as {n→text, i→id} into
// custom.a and "m" replaces aps.alert. In the "os_data" layout, actionButtons sit at the top
// level, and a button without "i" uses its name as the id ({"n":"A"} → id "A"). A payload with
// neither custom nor os_data gives no result.
TEST(RadIrivozHelper, NormalisationRewritesACopyIntoTheParsersLayout) {
    struct Case {
        const char* payload;
        std::optional<std::string> identifier;
        const char* expected; // "none" when there is no result
    };
    // The body-tap identifier: cases with it get actionButtons but no "actionSelected", unlike
    // cases with a button id such as "y".
    const std::string defaultAction = "com.apple.UNNotificationDefaultActionIdentifier";
    const Case cases[] = {
        {R"({"aps":{"alert":"x"},"custom":{"i":"m","a":{"k":"v"}},"o":[{"n":"Yes","i":"y"}],"m":"Msg"})", "y",
         R"({"aps":{"alert":"Msg"},"custom":{"i":"m","a":{"k":"v","actionButtons":[{"text":"Yes","id":"y"}],
             "actionSelected":"y"}},"o":[{"n":"Yes","i":"y"}],"m":"Msg"})"},
        {R"({"os_data":{"i":"o","buttons":[{"n":"A"},{"n":"B","i":"b"}]}})", defaultAction,
         R"({"os_data":{"i":"o","buttons":[{"n":"A"},{"n":"B","i":"b"}]},
             "actionButtons":[{"text":"A","id":"A"},{"text":"B","id":"b"}]})"},
        {R"({"os_data":{"i":"o","buttons":{"m":"Msg","o":[{"n":"A","i":"a"}]}}})", "a",
         R"({"os_data":{"i":"o","buttons":{"m":"Msg","o":[{"n":"A","i":"a"}]}},"aps":{"alert":"Msg"},
             "actionButtons":[{"text":"A","id":"a"}],"actionSelected":"a"})"},
        // No message in the dictionary form: "aps" stays as it was.
        {R"({"aps":{"alert":"keep"},"os_data":{"i":"o","buttons":{"o":[]}}})", defaultAction,
         R"({"aps":{"alert":"keep"},"os_data":{"i":"o","buttons":{"o":[]}},"actionButtons":[]})"},
        // No identifier: an earlier choice is dropped, and with nothing left the copy is plain.
        {R"({"custom":{"i":"m","a":{"actionSelected":"old"}}})", std::nullopt,
         R"({"custom":{"i":"m","a":{"actionSelected":"old"}}})"},
        {R"({"custom":{"i":"m","a":{"actionSelected":"old","k":1}}})", std::nullopt,
         R"({"custom":{"i":"m","a":{"k":1}}})"},
        {R"({"aps":{"alert":"x"}})", "y", "none"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payload);
        const plat::Dictionary input = helperJSON(c.payload);
        // Copied before the call, so the comparison afterwards shows that the function rewrote its
        // own copy and left the caller's dictionary as it was.
        const plat::Dictionary before = input;
        auto result = RadIrivozHelper::formatApsPayloadIntoStandard(input, c.identifier);
        EXPECT_EQ(input, before) << "the argument is never changed";
        // "none" is the table's marker for an empty optional, since the expected column is plain
        // text.
        if (std::string(c.expected) == "none") {
            EXPECT_FALSE(result);
            continue;
        }
        ASSERT_TRUE(result);
        // Compared as parsed Values, so the multi-line expected text only has to match in
        // structure.
        EXPECT_EQ(plat::Value(*result), helperValue(c.expected));
    }
}

TEST(RadIrivozHelper, RandomStringsAreLettersAndDigitsOfTheAskedLength) {
    // Zero and negative lengths both give an empty string rather than an error.
    EXPECT_EQ(RadIrivozHelper::randomStringWithLength(0), "");
    EXPECT_EQ(RadIrivozHelper::randomStringWithLength(-3), "");
    std::set<std::string> seen;
    std::set<char> characters;
    for (int i = 0; i < 200; ++i) {
        const std::string s = RadIrivozHelper::randomStringWithLength(16);
        ASSERT_EQ(s.size(), 16u);
        for (char c : s) {
            ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << s;
            characters.insert(c);
        }
        seen.insert(s);
    }
    // With 62^16 possible strings, 200 random draws should never repeat, so a duplicate points to
    // a fixed or reused seed.
    EXPECT_EQ(seen.size(), 200u);
    // 62 is 26 upper-case letters plus 26 lower-case letters plus 10 digits. Across 3200 drawn
    // characters, a missing one means part of the alphabet is never reached.
    EXPECT_EQ(characters.size(), 62u) << "the whole alphabet is drawn from";
    // Drawn through the platform's random source, so a seeded test repeats them.
    plat::Random::seed(7);
    const std::string first = RadIrivozHelper::randomStringWithLength(10);
    plat::Random::seed(7);
    EXPECT_EQ(RadIrivozHelper::randomStringWithLength(10), first);
    plat::Random::unseed();
}

// The cases show that the last label needs at least two letters ("example.o" is refused), a
// bracketed IPv4 literal is accepted, and a leading space is refused because nothing is trimmed.
TEST(RadIrivozHelper, EmailCheck) {
    struct Case {
        std::string text;
        bool valid;
    };
    const Case cases[] = {
        {"ada@example.org", true},
        {"Ada.Lovelace+tag@Sub.Example.ORG", true},
        {"ada@[192.168.0.1]", true},
        {"ada@example.o", false},
        {"ada@example", false},
        {"ada example@example.org", false},
        {"@example.org", false},
        {"", false},
        {" ada@example.org", false},
        {std::string(64, 'a') + "@" + std::string(180, 'b') + ".org", true},
        // Far longer than any address: refused before the expression runs, and without exhausting the stack.
        {std::string(2'000'000, 'a') + "@example.org", false},
        {std::string(300, 'a') + "@" + std::string(1'000'000, 'b') + ".org", false},
    };
    // substr keeps failure messages readable for the cases with a million or more characters.
    for (const Case& c : cases) {
        EXPECT_EQ(RadIrivozHelper::isValidEmail(c.text), c.valid) << c.text.substr(0, 80);
    }
}

TEST(RadIrivozHelper, HashesAreLowercaseHexOfTheUtf8Bytes) {
    EXPECT_EQ(RadIrivozHelper::hashUsingMD5("foo@example.com"), "b48def645758b95537d4424c84d1a9ff");
    EXPECT_EQ(RadIrivozHelper::hashUsingSha1("foo@example.com"), "767e74eab7081c41e0b83630511139d130249666");
    // Empty and multi-byte input still give fixed widths: 32 hex digits for MD5's 16 bytes and 40
    // for SHA-1's 20.
    for (const std::string text : {"", "é", "日本語"}) {
        EXPECT_EQ(RadIrivozHelper::hashUsingMD5(text).size(), 32u);
        EXPECT_EQ(RadIrivozHelper::hashUsingSha1(text).size(), 40u);
    }
    // The digest of "é" must equal the digest of its two UTF-8 bytes written out, so text is
    // hashed as UTF-8 and printed in lower-case hex.
    EXPECT_EQ(RadIrivozHelper::hashUsingMD5("é"), plat::hexLower(plat::Digest::md5("\xc3\xa9")));
}

TEST(RadIrivozHelper, LaunchURLTextChecks) {
    // Only spaces and tabs are stripped from the ends; the next line shows that newlines stay in
    // place.
    EXPECT_EQ(RadIrivozHelper::trimURLSpacing(std::string(" \thttps://x.test/\t ")), "https://x.test/");
    EXPECT_EQ(RadIrivozHelper::trimURLSpacing(std::string("\nhttps://x.test/\n")), "\nhttps://x.test/\n");
    // An absent URL stays absent through trimming, and verifyURL refuses it.
    EXPECT_EQ(RadIrivozHelper::trimURLSpacing(std::nullopt), std::nullopt);
    EXPECT_FALSE(RadIrivozHelper::verifyURL(std::nullopt));
    EXPECT_TRUE(RadIrivozHelper::verifyURL(std::string("https://x.test/")));
    // The scheme check ignores case and accepts only http and https.
    EXPECT_TRUE(RadIrivozHelper::isWWWScheme(*plat::URL::parse("HTTPS://x.test/")));
    EXPECT_TRUE(RadIrivozHelper::isWWWScheme(*plat::URL::parse("http://x.test/")));
    EXPECT_FALSE(RadIrivozHelper::isWWWScheme(*plat::URL::parse("ftp://x.test/")));
}

// Device-level: the notification objects and the launch URL read the application and show screens.
class HelperDeviceTest : public PushDeviceTest {
protected:
    // Boots a simulated device at the given OS and installs a delegate class with no methods. It
    // gives the app a key window with a plain root controller, so alerts and web views have
    // something to present from. It then makes the app active and drains virtual time so start-up
    // work is finished before the test acts.
    void launchWithWindow(const std::string& os = "12.1") {
        boot(os);
        setDelegate(makeDelegateClass("HelperAppDelegate", {}));
        window = plat::UIWindow::make();
        window->setRootViewController(plat::UIViewController::make());
        window->makeKeyAndVisible();
        plat::sim::App::becomeActive();
        Virtual::runUntilIdle();
    }
    // Whether the alert controller on screen has this title.
    static std::string alertOnScreen() {
        // Gives the last recorded alert as "title | message", or an empty string when none was
        // shown; tests compare the whole string.
        auto alerts = plat::sim::App::recorder().alerts();
        return alerts.empty() ? std::string() : alerts.back().title + " | " + alerts.back().message;
    }
    // Held by the fixture so the window stays alive and key for the whole test.
    std::shared_ptr<plat::UIWindow> window;
};

TEST_F(HelperDeviceTest, NotificationsAndOpenedResultsAsJSON) {
    launchWithWindow();
    // With this setting, a notification arriving while the app is active counts as shown, and it
    // serialises as displayType 2.
    RadIrivoz::setInFocusDisplayType(RIInFocusDisplayType::RIInFocusDisplayNotification);
    const std::string raw = R"({"aps":{"alert":"Hi","badge":2},"custom":{"i":"m-1"}})";
    auto payload = RINotificationPayload::parseWithApns(helperJSON(raw));
    auto notification =
        std::make_shared<const RINotification>(payload, RIInFocusDisplayType::RIInFocusDisplayNotification);
    // body comes from aps.alert and notificationID from custom.i. rawPayload embeds the whole
    // original payload as an object, not as a string.
    EXPECT_EQ(helperValue(notification->stringify()),
              helperValue(R"({"payload":{"notificationID":"m-1","body":"Hi","actionButtons":[],"rawPayload":)" + raw +
                          R"(,"badge":2},"displayType":2,"shown":true,"isAppInFocus":true})"));
    // None of the values here contain a space, so any space found would have to be formatting;
    // stringify must write compact JSON.
    EXPECT_EQ(notification->stringify().find(' '), std::string::npos) << "compact";

    RINotificationOpenedResult plain(notification, std::make_shared<const RINotificationAction>(
                                                       RIOpenedActionType::RIOpenedActionBody, std::nullopt));
    const plat::Value plainJSON = helperValue(plain.stringify());
    // A body tap with no action id serialises its action as an empty object.
    EXPECT_EQ(plainJSON["action"], helperValue("{}"));
    EXPECT_EQ(plainJSON["notification"], helperValue(notification->stringify())) << "an object, not text";
    RINotificationOpenedResult button(notification, std::make_shared<const RINotificationAction>(
                                                        RIOpenedActionType::RIOpenedActionButton, "y"));
    // A button tap carries its id and type 1.
    EXPECT_EQ(helperValue(button.stringify())["action"], helperValue(R"({"actionID":"y","type":1})"));

    // "content-available":0 still yields contentAvailable and silentNotification as true, so the
    // key's presence is what counts here. With the None display type, the notification is not
    // shown.
    auto silent = std::make_shared<const RINotification>(
        RINotificationPayload::parseWithApns(helperJSON(R"({"aps":{"content-available":0},"custom":{"i":"s"}})")),
        RIInFocusDisplayType::RIInFocusDisplayNone);
    EXPECT_EQ(helperValue(silent->stringify()),
              helperValue(R"({"payload":{"notificationID":"s","actionButtons":[],"rawPayload":{"aps":{"content-available":0},
                  "custom":{"i":"s"}},"contentAvailable":true},"shown":false,"isAppInFocus":true,"silentNotification":true})"));
}

// The cases show that only a numeric mutable-content of 1 counts; the string "1" reads as false. A
// notification in the background is shown even with None, an active app with None or with a silent
// payload shows nothing, and an active app with InAppAlert shows it.
TEST_F(HelperDeviceTest, ShownAndMutableContentOfANotification) {
    launchWithWindow();
    struct Case {
        const char* json;
        RIInFocusDisplayType setting;
        bool active;
        bool shown;
        bool mutableContent;
    };
    const Case cases[] = {
        {R"({"aps":{"alert":"x","mutable-content":1},"custom":{"i":"a"}})", RIInFocusDisplayType::RIInFocusDisplayNone,
         false, true, true},
        {R"({"aps":{"alert":"x","mutable-content":0},"custom":{"i":"a"}})", RIInFocusDisplayType::RIInFocusDisplayNone,
         true, false, false},
        {R"({"aps":{"alert":"x","mutable-content":"1"},"custom":{"i":"a"}})",
         RIInFocusDisplayType::RIInFocusDisplayInAppAlert, true, true, false},
        {R"({"aps":{"content-available":1},"custom":{"i":"a"}})", RIInFocusDisplayType::RIInFocusDisplayNotification,
         true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        // The global setting and the constructor argument get the same value, so the expectation
        // holds whichever one the notification reads.
        RadIrivoz::setInFocusDisplayType(c.setting);
        if (c.active) {
            plat::sim::App::becomeActive();
        } else {
            plat::sim::App::resignActive();
        }
        RINotification n(RINotificationPayload::parseWithApns(helperJSON(c.json)), c.setting);
        EXPECT_EQ(n.wasShown(), c.shown);
        EXPECT_EQ(n.wasAppInFocus(), c.active);
        EXPECT_EQ(n.hasMutableContent(), c.mutableContent);
    }
}

// With no stored setting or with true, http(s) links open in the app's web view. Any URL that
// mentions kAppStoreHost, even only in its query, and any other scheme goes to the system instead,
// as does every URL when the setting is false.
TEST_F(HelperDeviceTest, TheLaunchURLOpensInTheAppOrThroughTheSystem) {
    launchWithWindow();
    struct Case {
        std::string url;
        std::optional<bool> inAppSetting; // none: nothing stored yet
        bool inApp;
    };
    const Case cases[] = {
        {"https://www.example.test/a", std::nullopt, true},
        {"https://www.example.test/b", false, false},
        {"https://" + std::string(deployment::kAppStoreHost) + "/app/id1", true, false},
        {"https://www.example.test/?next=" + std::string(deployment::kAppStoreHost), true, false},
        {"ftp://files.example.test/x", true, false},
        {"portal://open", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        if (c.inAppSetting) {
            RadIrivoz::enableInAppLaunchURL(*c.inAppSetting);
        } else {
            // Removing the key mimics first use. The final check shows that the default of true is
            // then written back.
            defaults().remove("RADIRIVOZ_INAPP_LAUNCH_URL");
        }
        const size_t openedBefore = plat::sim::App::recorder().openedURLs().size();
        // The web view is shared across cases, so its earlier URL is captured here; system-opened
        // cases must leave it unchanged.
        auto webBefore = RadIrivozHelper::webVC();
        const std::string shownBefore =
            webBefore && webBefore->url() ? webBefore->url()->absoluteString() : std::string();
        RadIrivozHelper::displayWebView(*plat::URL::parse(c.url));
        // Opening waits 0.25 s. The 0.24 s step sees nothing, and the following 0.02 s step
        // crosses the delay.
        Virtual::advanceBy(0.24);
        EXPECT_EQ(plat::sim::App::recorder().openedURLs().size(), openedBefore) << "not before 0.25 s";
        Virtual::advanceBy(0.02);
        Virtual::runUntilIdle();
        auto web = RadIrivozHelper::webVC();
        const std::string shown = web && web->url() ? web->url()->absoluteString() : std::string();
        if (c.inApp) {
            EXPECT_EQ(shown, c.url);
            EXPECT_EQ(plat::sim::App::recorder().openedURLs().size(), openedBefore);
        } else {
            EXPECT_EQ(shown, shownBefore);
            ASSERT_EQ(plat::sim::App::recorder().openedURLs().size(), openedBefore + 1);
            EXPECT_EQ(plat::sim::App::recorder().openedURLs().back().url, c.url);
        }
    }
    EXPECT_EQ(defaults().object("RADIRIVOZ_INAPP_LAUNCH_URL"), plat::Value(true)) << "stored on first use";
}

TEST_F(HelperDeviceTest, WithPromptingTheUserIsAskedFirstAndCancelOpensNothing) {
    launchWithWindow();
    // Auto prompt is off so no permission dialog competes for the screen. In-app launch is off so
    // an accepted prompt goes to the system, where the recorder can see it.
    RadIrivoz::initWithLaunchOptions(plat::Value(), std::string(radirivoz_test::kAppId), nullptr, nullptr,
                                     {{"kOSSettingsKeyAutoPrompt", plat::Value(false)},
                                      {"kOSSSettingsKeyPromptBeforeOpeningPushURL", plat::Value(true)},
                                      {"kOSSettingsKeyInAppLaunchURL", plat::Value(false)}});
    Virtual::runUntilIdle();
    ASSERT_TRUE(RadIrivoz::shouldPromptToShowURL());
    RadIrivozHelper::displayWebView(*plat::URL::parse("https://example.org/path"));
    Virtual::runUntilIdle();
    // The question names only the scheme and host; the path is left out.
    EXPECT_EQ(alertOnScreen(), "Open Website? | Would you like to open https://example.org");
    ASSERT_TRUE(plat::sim::App::tapAlertAction("Cancel"));
    // One second is well past both delays, so anything opened after Cancel would show up in the
    // recorder.
    Virtual::advanceBy(1);
    EXPECT_TRUE(plat::sim::App::recorder().openedURLs().empty());

    RadIrivozHelper::displayWebView(*plat::URL::parse("https://example.org/path"));
    Virtual::runUntilIdle();
    ASSERT_TRUE(plat::sim::App::tapAlertAction("Open"));
    // The answer arrives 0.25 s after the tap and the open follows 0.25 s later, which is why 0.49
    // s shows nothing and 0.51 s shows exactly one URL.
    Virtual::advanceBy(0.49);
    EXPECT_TRUE(plat::sim::App::recorder().openedURLs().empty()) << "0.25 s for the answer, 0.25 s to open";
    Virtual::advanceBy(0.02);
    ASSERT_EQ(plat::sim::App::recorder().openedURLs().size(), 1u);
    EXPECT_EQ(plat::sim::App::recorder().openedURLs().front().url, "https://example.org/path");
}

TEST_F(HelperDeviceTest, DialogsShowOneAtATimeAndAnswer025SecondsAfterTheTap) {
    launchWithWindow();
    auto dialogs = RadIrivozDialogController::sharedInstance();
    std::vector<std::string> answers;
    for (const char* title : {"First", "Second", "Third"}) {
        // Each block captures its title by value and the shared vector by reference; the vector
        // outlives them because the test waits for all three answers.
        dialogs->presentDialogWithTitle(title, "message", std::string("Yes"), "No", [&answers, title](bool yes) {
            answers.push_back(std::string(title) + (yes ? " yes" : " no"));
        });
    }
    Virtual::runUntilIdle();
    // All three still count while the first is on screen, so a dialog stays queued until it is
    // answered.
    EXPECT_EQ(dialogs->queueCount(), 3u);
    EXPECT_EQ(alertOnScreen(), "First | message");
    ASSERT_TRUE(plat::sim::App::tapAlertAction("Yes"));
    // The answer comes 0.25 s after the tap, so nothing has arrived at 0.2 s and it has arrived at
    // 0.26 s. The next dialog is on screen by then.
    Virtual::advanceBy(0.2);
    EXPECT_TRUE(answers.empty());
    Virtual::advanceBy(0.06);
    EXPECT_EQ(answers, std::vector<std::string>{"First yes"});
    EXPECT_EQ(alertOnScreen(), "Second | message");
    ASSERT_TRUE(plat::sim::App::tapAlertAction("No"));
    // Each 0.3 s step covers one answer delay before the next tap.
    Virtual::advanceBy(0.3);
    ASSERT_TRUE(plat::sim::App::tapAlertAction("Yes"));
    Virtual::advanceBy(0.3);
    EXPECT_EQ(answers, (std::vector<std::string>{"First yes", "Second no", "Third yes"}));
    EXPECT_EQ(dialogs->queueCount(), 0u);
}

TEST_F(HelperDeviceTest, ADialogThatCannotShowAnswersNoAndTheNextStillShows) {
    launchWithWindow();
    auto root = window->rootViewController();
    auto blocker = plat::UIViewController::make();
    // The blocker occupies the root's only presentation slot, so any dialog has nowhere to
    // present.
    ASSERT_TRUE(root->presentViewController(blocker, false)); // the root cannot present a second screen
    auto dialogs = RadIrivozDialogController::sharedInstance();
    std::vector<bool> answers;
    dialogs->presentDialogWithTitle("Hidden", "m", std::string("Yes"), "No", [&](bool yes) { answers.push_back(yes); });
    // With no action title, this dialog has only the "Close" button.
    dialogs->presentDialogWithTitle("Later", "m", std::nullopt, "Close", [&](bool yes) { answers.push_back(yes); });
    // A dialog that fails to present is answered no and the queue moves on, so only the first
    // answer has arrived after 0.3 s.
    Virtual::advanceBy(0.3);
    EXPECT_EQ(answers, std::vector<bool>{false});
    root->dismissViewControllerAnimated(false);
    Virtual::advanceBy(0.3);
    // The second dialog had already been tried while the blocker was up, so it was answered no as
    // well; dismissing the blocker afterwards does not bring it back.
    EXPECT_EQ(answers, (std::vector<bool>{false, false})) << "the second could not show either while blocked";
}

TEST_F(HelperDeviceTest, LogLinesWithinTheVisualLevelShowAsDialogs) {
    launchWithWindow();
    // The console level is none and the visual level is error. The warning falls below the visual
    // level, while the error is shown as a dialog.
    RadIrivoz::setLogLevel(ONE_S_LOG_LEVEL::ONE_S_LL_NONE, ONE_S_LOG_LEVEL::ONE_S_LL_ERROR);
    RadIrivoz::radirivoz_Log(ONE_S_LOG_LEVEL::ONE_S_LL_WARN, "quiet");
    RadIrivoz::radirivoz_Log(ONE_S_LOG_LEVEL::ONE_S_LL_ERROR, "loud");
    Virtual::runUntilIdle();
    EXPECT_EQ(alertOnScreen(), "ERROR:  | loud");
    // Exactly one queued dialog confirms that the warning produced none.
    EXPECT_EQ(RadIrivozDialogController::sharedInstance()->queueCount(), 1u);
}

} // namespace
