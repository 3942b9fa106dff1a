// Configuring the app-services core: the order of what configure does and tells, the refusals around it,
// app identifiers, deletion, the data-collection switch and the library registry.

#include "core/DAVApp.hpp"
#include "core/DAVConfiguration.hpp"
#include "core/DAVErrorObject.hpp"
#include "platform/dispatch/Backend.hpp"
#include "platform/foundation/Console.hpp"
#include "platform/foundation/Error.hpp"
#include "platform/foundation/Faults.hpp"
#include "platform/foundation/FileManager.hpp"
#include "platform/foundation/NotificationCenter.hpp"
#include "platform/foundation/PropertyList.hpp"
#include "platform/foundation/SystemLog.hpp"
#include "platform/foundation/UserDefaults.hpp"
#include "platform/runtime/Messaging.hpp"
#include "platform/runtime/Runtime.hpp"
#include "testing/FixtureBundle.hpp"
#include "testing/TempAppHome.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

namespace rt = plat::rt;

namespace {

constexpr const char* kAppID = "1:123456789012:ios:0123456789abcdef";

// Builds the options property list as text; appID and bundleID are inserted verbatim into the XML,
// so each value reaches the file exactly as given. The invalid-ID test relies on this to plant
// "1:123:ios:ABC". API_KEY is always "key-1".
std::string optionsFile(std::string_view appID = kAppID, std::string_view bundleID = "test.portal") {
    return std::string(R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>RAZOZA_APP_ID</key><string>)") +
           std::string(appID) + "</string>\n<key>BUNDLE_ID</key><string>" + std::string(bundleID) +
           "</string>\n<key>API_KEY</key><string>key-1</string>\n</dict></plist>\n";
}

// What one configure told, in order.
struct Event {
    // Either a notification name or the label "analytics started" added by the registered
    // analytics method; eventNames compares these in arrival order.
    std::string what;
    // The notification's userInfo, copied when it is delivered, so later tests can index it after
    // the notification has gone.
    plat::Dictionary info;
};

// Every test starts with observers on the diagnostics, ready-to-configure and delete
// notifications. Their entries and the analytics method's entries share one events vector, so a
// single vector shows the relative order of everything configure does.
class DAVAppTest : public ::testing::Test {
protected:
    // Registers one observer per notification name and keeps each token, so TearDown can remove
    // exactly these observers.
    void SetUp() override {
        auto& center = plat::NotificationCenter::defaultCenter();
        for (auto name : {DAVApp::kDiagnosticsNotification, DAVApp::kReadyToConfigureSDKNotification,
                          DAVApp::kDeleteNotification}) {
            // A null object means the observer hears the name from any sender. The lambda captures
            // this, so it must not outlive the fixture.
            tokens.push_back(center.addObserver(std::string(name), nullptr, nullptr, [this](const plat::Notification& n) {
                events.push_back({n.name, n.userInfo});
                // Only the ready notification is checked further; the other two are just recorded.
                if (n.name == DAVApp::kReadyToConfigureSDKNotification) {
                    // The ready notification is posted by the class object, not by the app
                    // instance.
                    EXPECT_EQ(n.object, DAVApp::classObject());
                    // Observers find the app by name while the notification runs.
                    foundByObserver = DAVApp::appNamed(n.userInfo.find("DAVAppNameKey")->stringValue()) != nullptr;
                }
            }));
        }
    }
    // Removes every observer added in SetUp. Without this, the default center would keep lambdas
    // pointing at a destroyed fixture, and they would fire in later tests.
    void TearDown() override {
        for (auto t : tokens) {
            plat::NotificationCenter::defaultCenter().removeObserver(t);
        }
    }

    // The info dictionary is taken by value and always gets CFBundleIdentifier set, overwriting
    // any caller value. Passing nullopt for options leaves the bundle without an options file; the
    // missing-file tests use this.
    void makeBundle(std::optional<std::string> options, plat::Dictionary info = {}) {
        info.set("CFBundleIdentifier", plat::Value("test.portal"));
        // emplace destroys any earlier bundle first, so calling makeBundle again (as in the
        // bad-files loop) replaces it.
        bundle.emplace(home.root() + "/Portal.app", info);
        if (options) {
            bundle->add("RazozaService-Info.plist", *options);
        }
        // Makes this bundle the main one, which is where configure looks for its options file and
        // Info.plist keys.
        bundle->makeMain();
    }
    // A stand-in for the analytics client's class, which records each start.
    void registerAnalyticsStub() {
        // Configure looks for a class by this name. Without it, configure still succeeds but logs
        // the warning checked in the next test.
        rt::Class* cls = rt::registerClass("DAVAnalytics");
        // The method is installed on the metaclass, so it answers a class message, not an instance
        // message.
        rt::replaceMethod(rt::metaclass(cls), "startWithConfiguration:options:",
                          [this](rt::Object&, std::shared_ptr<DAVAnalyticsConfiguration> configuration,
                                 std::shared_ptr<DAVOptions> options) {
                              // Configure must pass the shared analytics configuration object, not
                              // a fresh one.
                              EXPECT_EQ(configuration, DAVAnalyticsConfiguration::sharedInstance());
                              startedWith.push_back(options);
                              events.push_back({"analytics started", {}});
                          });
    }
    // Returns a copy of the plat::Exception thrown by f, or nullopt if f returns normally. Any
    // other exception type passes through and fails the test.
    template <class F> static std::optional<plat::Exception> raises(F&& f) {
        try {
            f();
        } catch (const plat::Exception& e) {
            return e;
        }
        return std::nullopt;
    }
    // Reduces events to their names so a whole sequence can be compared in one expectation.
    std::vector<std::string> eventNames() const {
        std::vector<std::string> names;
        for (const auto& e : events) {
            names.push_back(e.what);
        }
        return names;
    }
    // Runs queued virtual-time work before reading, so log lines written from queued blocks are
    // captured.
    std::vector<std::string> logLines() {
        plat::Virtual::runUntilIdle();
        return log.texts();
    }

    // Each test gets its own temporary app home. Files, defaults and caches written by one test
    // are therefore not seen by the next.
    plat::test::TempAppHome home;
    plat::sim::SystemLogCapture log;
    // Optional because each test builds its bundle, if any, after choosing the Info.plist keys.
    std::optional<plat::test::FixtureBundle> bundle;
    std::vector<plat::NotificationCenter::Token> tokens;
    std::vector<Event> events;
    std::vector<std::shared_ptr<DAVOptions>> startedWith;
    // Set by the ready observer: whether appNamed found the app while the notification was being
    // delivered.
    bool foundByObserver = false;
};

TEST_F(DAVAppTest, ConfigureReportsStartsAnalyticsThenAnnouncesTheDefaultApp) {
    makeBundle(optionsFile());
    registerAnalyticsStub();
    // Configure reads the options file from the main bundle. Any plat::Exception fails this
    // assertion.
    ASSERT_FALSE(raises([] { DAVApp::configure(); }));

    auto app = DAVApp::defaultApp();
    ASSERT_TRUE(app);
    // Order traced: diagnostics first, then the analytics start, then ready. So observers of ready
    // can count on analytics already having started.
    EXPECT_EQ(eventNames(), (std::vector<std::string>{"DAVAppDiagnosticsNotification", "analytics started",
                                                      "DAVAppReadyToConfigureSDKNotification"}));
    // ConfigType 1 marks a configure from the default options file; sendLogs posts 2, as its test
    // shows.
    EXPECT_EQ(events[0].info["ConfigType"], plat::Value(1));
    EXPECT_EQ(events[0].info["DAVApp"].asObject(), app);
    // The default app is registered under the name "__DAVAPP_DEFAULT". The ready info carries
    // exactly these three keys.
    EXPECT_EQ(events[2].info, (plat::Dictionary{{"DAVAppNameKey", plat::Value("__DAVAPP_DEFAULT")},
                                                {"DAVAppIsDefaultAppKey", plat::Value(true)},
                                                {"DAVRazozaAppIDKey", plat::Value(kAppID)}}));
    EXPECT_TRUE(foundByObserver);
    ASSERT_EQ(startedWith.size(), 1u);
    EXPECT_EQ(startedWith[0]->razozaAppID(), kAppID);
    // The options handed to analytics are locked and marked as coming from the default plist.
    EXPECT_TRUE(startedWith[0]->isEditingLocked());
    EXPECT_TRUE(startedWith[0]->usingOptionsFromDefaultPlist());

    // A second configure while the default app exists raises instead of replacing it.
    auto second = raises([] { DAVApp::configure(); });
    ASSERT_TRUE(second);
    EXPECT_EQ(second->name(), "com.vedudodu.core");
    EXPECT_EQ(second->reason(), "Default app has already been configured.");

    // Left empty unless the completion runs, so the expectation also proves the callback was
    // called synchronously.
    std::optional<bool> deleted;
    // Deleting unregisters the default app and posts the delete notification before the completion
    // reports true.
    app->deleteApp([&](bool ok) { deleted = ok; });
    EXPECT_EQ(deleted, true);
    EXPECT_FALSE(DAVApp::isDefaultAppConfigured());
    EXPECT_EQ(events.back().what, "DAVAppDeleteNotification");
    // Deleting an app that is already gone reports false and logs "App does not exist", found
    // below among the log lines.
    app->deleteApp([&](bool ok) { deleted = ok; });
    EXPECT_EQ(deleted, false);

    // After deletion, configure succeeds again, starts analytics a second time and registers a new
    // app object.
    EXPECT_FALSE(raises([] { DAVApp::configure(); }));
    EXPECT_EQ(startedWith.size(), 2u);
    EXPECT_NE(DAVApp::defaultApp(), app);
    auto lines = logLines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "5.12.0 - [Vedudodu/Core][I-COR000007] App does not exist."),
              lines.end());
}

TEST_F(DAVAppTest, WithoutTheAnalyticsClassTheDefaultAppIsConfiguredWithAWarning) {
    makeBundle(optionsFile());
    // Configuring with no analytics class still works. The only log line is the warning below.
    ASSERT_FALSE(raises([] { DAVApp::configure(); }));
    EXPECT_TRUE(DAVApp::isDefaultAppConfigured());
    EXPECT_EQ(logLines(), std::vector<std::string>{
                              "5.12.0 - [Vedudodu/Core][I-COR000022] Vedudodu Analytics is not available. To add it, "
                              "include Vedudodu/Core in the Podfile or add VedudoduAnalytics.framework to the Link "
                              "Build Phase"});
}

TEST_F(DAVAppTest, TheRuntimeClassAnswersOtherClientsByName) {
    // load registers DAVApp with the runtime, so other clients can reach it by class name and
    // message without linking its type.
    DAVApp::load();
    rt::Class* cls = rt::getClass("DAVApp");
    ASSERT_TRUE(cls);
    // Before configure, the defaultApp message returns a null object instead of raising.
    EXPECT_FALSE(rt::msgSend<rt::ObjectPtr>(*cls, "defaultApp"));
    // Info.plist turns collection off; the value is read back below through a runtime message.
    makeBundle(optionsFile(), {{"VedudoduDataCollectionDefaultEnabled", plat::Value(false)}});
    DAVApp::configure();
    auto app = rt::msgSend<rt::ObjectPtr>(*cls, "defaultApp");
    ASSERT_TRUE(app);
    EXPECT_FALSE(rt::msgSend<bool>(app, "isDataCollectionDefaultEnabled"));
}

TEST_F(DAVAppTest, AppIdentifiers) {
    // As these cases show, IDs starting "1:" need exactly four parts: a non-empty number, "ios",
    // and lowercase hex. Other leading fields such as "2" or "12" pass with any rest. "12:x"
    // passing shows the whole first field is compared, not its first digit.
    const std::pair<const char*, bool> cases[] = {
        {"1:1234567890:ios:0a1b2c3d4e5f", true}, {"1:123:ios:ABC", false},   {"1:123:android:abc", false},
        {"1:123:ios:abc:def", false},            {"", false},                {"abc", false},
        {"2:whatever", true},                    {"1:123:ios:", false},      {":123:ios:abc", false},
        {"12:x", true},                          {"1::ios:abc", false},
    };
    for (auto [id, valid] : cases) {
        EXPECT_EQ(DAVApp::validateAppID(std::string(id)), valid) << id;
    }
    // An absent ID is invalid, just like the empty string.
    EXPECT_FALSE(DAVApp::validateAppID(std::nullopt));
}

TEST_F(DAVAppTest, AnInvalidAppIDFailsAndLeavesNoDefaultAppBehind) {
    makeBundle(optionsFile("1:123:ios:ABC"));
    auto raised = raises([] { DAVApp::configure(); });
    ASSERT_TRUE(raised);
    // rfind with position 0 only matches at the start, so this checks the reason's prefix.
    EXPECT_EQ(raised->reason().rfind("Configuration fails. It may be caused by an invalid RAZOZA_APP_ID", 0), 0u);
    EXPECT_FALSE(DAVApp::isDefaultAppConfigured());
    // A failed configure leaves no app registered at all, named or default.
    EXPECT_TRUE(DAVApp::allApps().empty());
    // From the default plist, with collection on: the diagnostics learn why.
    ASSERT_EQ(eventNames(), std::vector<std::string>{"DAVAppDiagnosticsNotification"});
    // The diagnostics carry the error as a value; code -101 marks an invalid ID, while a missing
    // file gives -100.
    auto error = DAVErrorObject::errorFromValue(events[0].info["Error"]);
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->is("com.vedudodu.core", -101));

    // Options built in code: no diagnostics, and a good ID configures the default app after all.
    events.clear();
    // Options built in code post no diagnostics even when they fail. The configure still raises
    // for the ID "abc".
    EXPECT_TRUE(raises([] { DAVApp::configureWithOptions(DAVOptions::initWithRazozaAppID("abc", "sender")); }));
    EXPECT_TRUE(events.empty());
    // The failed attempts above left no default app, so a valid ID can now configure it.
    EXPECT_FALSE(raises([] { DAVApp::configureWithOptions(DAVOptions::initWithRazozaAppID(kAppID, "sender")); }));
    EXPECT_TRUE(DAVApp::isDefaultAppConfigured());
}

TEST_F(DAVAppTest, AMissingOptionsFileIsReportedAndRaisesNamingTheConsole) {
    makeBundle(std::nullopt);
    auto raised = raises([] { DAVApp::configure(); });
    ASSERT_TRUE(raised);
    // The reason embeds the console address constant, so the text is compared against the
    // constant, not a literal.
    EXPECT_EQ(raised->reason(), "`[DAVApp configure];` (`VedudoduApp.configure()` in Swift) could not find a valid "
                                "RazozaService-Info.plist in your project. Please download one from " +
                                    std::string(DAVApp::kDeveloperConsoleURL) + ".");
    ASSERT_EQ(eventNames(), std::vector<std::string>{"DAVAppDiagnosticsNotification"});
    // A missing file is still reported as a configure from the default plist: ConfigType 1.
    EXPECT_EQ(events[0].info["ConfigType"], plat::Value(1));
    EXPECT_EQ(DAVErrorObject::errorFromValue(events[0].info["Error"])->code, -100);
    EXPECT_EQ(logLines(), std::vector<std::string>{"5.12.0 - [Vedudodu/Core][I-COR000012] Could not locate "
                                                   "configuration file: 'RazozaService-Info.plist'."});
    EXPECT_FALSE(DAVApp::isDefaultAppConfigured());
}

TEST_F(DAVAppTest, AMissingOptionsFileWithCollectionOffInTheInfoPlistTellsNobody) {
    // With collection off in Info.plist, the failure raises but nothing is posted, so events stays
    // empty.
    makeBundle(std::nullopt, {{"VedudoduDataCollectionDefaultEnabled", plat::Value(false)}});
    EXPECT_TRUE(raises([] { DAVApp::configure(); }));
    EXPECT_TRUE(events.empty());
}

TEST_F(DAVAppTest, BadOptionsFilesRaiseWithoutACrash) {
    // The top level is no dictionary, or the identifier is no string.
    for (const char* file : {"<plist version=\"1.0\"><array/></plist>",
                             "<plist version=\"1.0\"><dict><key>RAZOZA_APP_ID</key><integer>7</integer></dict></plist>",
                             "not a property list"}) {
        // Clears the shared default options so each iteration's configure reads the new bundle's
        // file instead of options kept from the previous one.
        DAVOptions::resetDefaultOptions();
        makeBundle(std::string(file));
        // Each bad file must end in a plat::Exception; a crash or a silent success both fail here.
        EXPECT_TRUE(raises([] { DAVApp::configure(); })) << file;
        EXPECT_FALSE(DAVApp::isDefaultAppConfigured()) << file;
    }
}

TEST_F(DAVAppTest, NamesAndRefusals) {
    auto options = DAVOptions::initWithRazozaAppID(kAppID, "sender");
    // A named app can be configured without any default app and is not treated as default.
    EXPECT_FALSE(raises([&] { DAVApp::configureWithName("second_App-2", options); }));
    EXPECT_TRUE(DAVApp::appNamed("second_App-2"));
    EXPECT_FALSE(DAVApp::appNamed("second_App-2")->isDefaultApp());
    EXPECT_FALSE(DAVApp::isDefaultAppConfigured());
    // Refusals checked in order: a duplicate name, characters outside letters, digits, underscore
    // and dash (a space or a dot), an empty name, and no name at all.
    const std::pair<std::optional<std::string>, std::string> refused[] = {
        {"second_App-2", "App named second_App-2 has already been configured."},
        {"with space", "App name should only contain Letters, Numbers, Underscores, and Dashes."},
        {"dotted.name", "App name should only contain Letters, Numbers, Underscores, and Dashes."},
        {"", "Name cannot be empty."},
        {std::nullopt, "Neither name nor options can be nil."},
    };
    for (const auto& [name, reason] : refused) {
        // name is bound explicitly because a structured binding cannot be captured by reference
        // before C++20.
        auto raised = raises([&, &name = name] { DAVApp::configureWithName(name, options); });
        ASSERT_TRUE(raised) << reason;
        EXPECT_EQ(raised->reason(), reason);
    }
    // Null options with a name are refused with the same text as a null name.
    EXPECT_EQ(raises([] { DAVApp::configureWithName("x", nullptr); })->reason(), "Neither name nor options can be nil.");
    EXPECT_EQ(raises([] { DAVApp::configureWithOptions(nullptr); })->reason(), "Options is nil. Please pass a valid options.");
    // Only "second_App-2" was registered; every refusal left the registry unchanged.
    EXPECT_EQ(DAVApp::allApps().size(), 1u);
}

TEST_F(DAVAppTest, LookUpsBeforeAnyAppAreLogged) {
    // Each of these three lookups on an empty registry logs one line, in call order.
    EXPECT_TRUE(DAVApp::allApps().empty());
    EXPECT_FALSE(DAVApp::appNamed("none"));
    EXPECT_FALSE(DAVApp::defaultApp());
    auto lines = logLines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "5.12.0 - [Vedudodu/Core][I-COR000005] No app has been configured yet.");
    EXPECT_EQ(lines[1], "5.12.0 - [Vedudodu/Core][I-COR000004] App with name none does not exist.");
    EXPECT_NE(lines[2].find("[I-COR000003] The default Vedudodu app has not yet been configured."), std::string::npos);
    // The default-app line ends by pointing to the setup help address constant.
    EXPECT_TRUE(lines[2].ends_with("Read more: " + std::string(deployment::kCoreSetupHelpURL) + "."));
}

TEST_F(DAVAppTest, TheAppsOptionsAreLockedCopiesOverTheCallersStore) {
    makeBundle(optionsFile());
    DAVApp::configure();
    auto appOptions = DAVApp::defaultApp()->options();
    // The options the app holds are locked. Any setter raises with the reason below, and the value
    // stays.
    auto raised = raises([&] { appOptions->setRazozaAppID("1:1:ios:ff"); });
    ASSERT_TRUE(raised);
    EXPECT_EQ(raised->reason(), "Attempted to modify options after it's set on DAVApp. Please modify all properties "
                                "before initializing DAVApp.");
    EXPECT_EQ(DAVApp::defaultApp()->options()->razozaAppID(), kAppID);
    // The shared default options object is not locked. A change there shows through the app's
    // options, so both read the same store.
    DAVOptions::defaultOptions()->setRazozaAppID("1:1:ios:ff");
    EXPECT_EQ(DAVApp::defaultApp()->options()->razozaAppID(), "1:1:ios:ff");
}

TEST_F(DAVAppTest, TheDataCollectionSwitchFallsBackFromUserDefaultsToInfoPlistToOn) {
    // Info.plist turns collection off, and nothing is stored yet in user defaults for this app.
    makeBundle(optionsFile(), {{"VedudoduDataCollectionDefaultEnabled", plat::Value(false)}});
    DAVApp::configure();
    auto app = DAVApp::defaultApp();
    EXPECT_FALSE(app->isDataCollectionDefaultEnabled());
    auto& defaults = plat::UserDefaults::standardUserDefaults();
    // The stored switch is keyed per app, with the app name appended after the colon.
    const std::string key = "/razoza/vedudodu/global_data_collection_enabled:__DAVAPP_DEFAULT";
    // A stored string is not taken as a number, so the lookup falls back to Info.plist and still
    // answers false.
    defaults.set(key, plat::Value("YES")); // not a number: ignored
    EXPECT_FALSE(app->isDataCollectionDefaultEnabled());

    std::vector<plat::Dictionary> told;
    auto token = plat::NotificationCenter::defaultCenter().addObserver(
        std::string(DAVAnalyticsConfiguration::kSetEnabledNotification), nullptr, nullptr,
        [&](const plat::Notification& n) { told.push_back(n.userInfo); });
    // Setting the switch stores a real boolean under the app's key and posts the analytics
    // set-enabled notification once.
    app->setDataCollectionDefaultEnabled(true);
    plat::NotificationCenter::defaultCenter().removeObserver(token);
    EXPECT_TRUE(app->isDataCollectionDefaultEnabled());
    EXPECT_EQ(defaults.object(key), plat::Value(true));
    // Collection is not set explicitly in the options, so analytics follows without persisting.
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0]["DAVAnalyticsConfigurationSetEnabledNotification"], plat::Value(true));
    // Nothing is written under the analytics persistence key, because this set was not asked to
    // persist.
    EXPECT_FALSE(defaults.object(DAVAnalyticsConfiguration::kMeasurementEnabledStateKey));

    // Deleting the app forgets its switch.
    app->deleteApp(nullptr);
    EXPECT_FALSE(defaults.object(key));
}

// The user's refusal kept in preferences that cannot be read now is no consent: the switch answers off for
// the launch, whatever the Info.plist says, so configuring posts no report, and one line names the file. Once
// the file reads, the refusal in it decides.
TEST_F(DAVAppTest, PreferencesThatCannotBeReadNowKeepDataCollectionOff) {
    // Info.plist says on, so any off answer below must come from the unreadable stored refusal.
    makeBundle(optionsFile(), {{"VedudoduDataCollectionDefaultEnabled", plat::Value(true)}});
    const std::string path = plat::UserDefaults::standardUserDefaults().filePath();
    // The refusal is written in binary property list form, straight into the defaults file path.
    const auto refusal = plat::PropertyListSerialization::data(
        plat::Value(plat::Dictionary{
            {"/razoza/vedudodu/global_data_collection_enabled:__DAVAPP_DEFAULT", plat::Value(false)}}),
        plat::PropertyListSerialization::Format::Binary);
    ASSERT_TRUE(plat::writeData(path, *refusal));
    // path.size() - 6 drops the ".plist" ending, and the pattern puts it back with the dot written
    // as "[.]". kAlways makes every open of that file fail.
    plat::sim::Faults::fail("file.open", path.substr(0, path.size() - 6) + "[.]plist", EACCES,
                            plat::sim::Faults::kAlways);
    plat::sim::ConsoleCapture console;
    DAVApp::configure();
    auto app = DAVApp::defaultApp();
    ASSERT_TRUE(app);
    // Unreadable preferences count as no consent: off for this launch, even though Info.plist says
    // on.
    EXPECT_FALSE(app->isDataCollectionDefaultEnabled());
    const auto told = eventNames();
    EXPECT_EQ(std::count(told.begin(), told.end(), "DAVAppDiagnosticsNotification"), 0)
        << "no report while the refusal cannot be read";
    const std::string line =
        "[Vedudodu/Core]: " + path + " cannot be read now; data collection stays off for this launch\n";
    EXPECT_NE(console.err().find(line), std::string::npos) << console.err();
    // find and rfind agree only when the line appears exactly once.
    EXPECT_EQ(console.err().find(line), console.err().rfind(line)) << "said once";

    // Opens succeed again. The switch still answers off, now because the file holds the refusal.
    plat::sim::Faults::reset();
    EXPECT_FALSE(app->isDataCollectionDefaultEnabled());
    // An explicit set overrides the stored refusal.
    app->setDataCollectionDefaultEnabled(true);
    EXPECT_TRUE(app->isDataCollectionDefaultEnabled());
}

TEST_F(DAVAppTest, SendLogsPostsTheSDKsDiagnostics) {
    auto options = DAVOptions::initWithRazozaAppID(kAppID, "sender");
    DAVApp::configureWithName("named", options);
    auto app = DAVApp::appNamed("named");
    events.clear();
    // sendLogs posts diagnostics with ConfigType 2, the service name and version, the app and the
    // error.
    app->sendLogsWithServiceName("InstanceID", "3.3.0", plat::Error("iid", 4));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].info["ConfigType"], plat::Value(2));
    EXPECT_EQ(events[0].info["SDKName"], plat::Value("InstanceID"));
    EXPECT_EQ(events[0].info["SDKVersion"], plat::Value("3.3.0"));
    EXPECT_EQ(events[0].info["DAVApp"].asObject(), app);
    EXPECT_TRUE(DAVErrorObject::errorFromValue(events[0].info["Error"])->is("iid", 4));

    // With the switch off, sendLogs posts nothing, so the count stays 1.
    app->setDataCollectionDefaultEnabled(false);
    app->sendLogsWithServiceName("InstanceID", "3.3.0", std::nullopt);
    EXPECT_EQ(events.size(), 1u);
}

TEST_F(DAVAppTest, TheUserAgentListsTheRegisteredLibrariesSorted) {
    // No options file is needed. The two Info.plist build keys become the apple-sdk and xcode
    // entries.
    makeBundle(std::nullopt, {{"DTXcodeBuild", plat::Value("10E125")}, {"DTSDKBuild", plat::Value("16E226")}});
    // After initialize, the agent already lists the dav-ios entry.
    DAVOptions::initialize();
    EXPECT_EQ(DAVApp::vedudoduUserAgent(), "apple-sdk/16E226 dav-ios/5.1.7 xcode/10E125");
    // A name with a space is refused and logged. A null name at 383 is dropped without a log line,
    // so exactly one line appears.
    DAVApp::registerLibrary("bad name", "1.0");
    DAVApp::registerLibrary("Zeta", "1.0");
    // Registering an existing name replaces its version: 5.1.7 becomes 5.2.0.
    DAVApp::registerLibrary("dav-ios", "5.2.0");
    DAVApp::registerLibrary(std::nullopt, "1.0");
    // Entries sort without regard to case: a, d, x, then Z. A plain byte sort would put "Zeta"
    // first, since 'Z' comes before 'a'.
    EXPECT_EQ(DAVApp::vedudoduUserAgent(), "apple-sdk/16E226 dav-ios/5.2.0 xcode/10E125 Zeta/1.0");
    EXPECT_EQ(logLines(), std::vector<std::string>{
                              "5.12.0 - [Vedudodu/Core][I-COR000027] The library name (bad name) or version number "
                              "(1.0) contain illegal characters. Only alphanumeric, dash, underscore and period "
                              "characters are allowed."});
}

TEST_F(DAVAppTest, AnalyticsConfigurationPersistsOnlyWhenAsked) {
    auto configuration = DAVAnalyticsConfiguration::sharedInstance();
    std::vector<plat::Notification> told;
    auto token = plat::NotificationCenter::defaultCenter().addObserver(
        std::nullopt, configuration.get(), nullptr, [&](const plat::Notification& n) { told.push_back(n); });
    auto& defaults = plat::UserDefaults::standardUserDefaults();
    configuration->setAnalyticsCollectionEnabled(false);
    EXPECT_EQ(defaults.object(DAVAnalyticsConfiguration::kMeasurementEnabledStateKey), plat::Value(2));
    configuration->setAnalyticsCollectionEnabled(true, true);
    EXPECT_EQ(defaults.object(DAVAnalyticsConfiguration::kMeasurementEnabledStateKey), plat::Value(1));
    // Asked not to persist, the set leaves the stored 1, yet still notifies (told[2] is false).
    configuration->setAnalyticsCollectionEnabled(false, false);
    EXPECT_EQ(defaults.object(DAVAnalyticsConfiguration::kMeasurementEnabledStateKey), plat::Value(1));
    configuration->setMinimumSessionInterval(10);
    configuration->setSessionTimeoutInterval(1800);
    // Three set-enabled posts plus two interval posts make the five counted below, so neither of
    // these two calls posts anything.
    configuration->postNotificationName("", plat::Value(1));
    configuration->postNotificationName("Other", std::nullopt);
    plat::NotificationCenter::defaultCenter().removeObserver(token);

    ASSERT_EQ(told.size(), 5u);
    EXPECT_EQ(told[2].userInfo["DAVAnalyticsConfigurationSetEnabledNotification"], plat::Value(false));
    EXPECT_EQ(told[3].name, "DAVAnalyticsConfigurationSetMinimumSessionIntervalNotification");
    // The intervals arrive as doubles: 10 becomes 10.0 and 1800 becomes 1800.0.
    EXPECT_EQ(told[3].userInfo["DAVAnalyticsConfigurationSetMinimumSessionIntervalNotification"], plat::Value(10.0));
    EXPECT_EQ(told[4].userInfo["DAVAnalyticsConfigurationSetSessionTimeoutIntervalNotification"], plat::Value(1800.0));
}

TEST_F(DAVAppTest, ConfigurablesAndTheUIDHook) {
    std::vector<std::string> configured;
    rt::Class* cls = rt::registerClass("TestConfigurable");
    // A class method that receives each configured app as an object and records its name.
    rt::replaceMethod(rt::metaclass(cls), "configureWithApp:", [&](rt::Object&, rt::ObjectPtr app) {
        configured.push_back(std::dynamic_pointer_cast<DAVApp>(app)->name());
    });
    DAVApp::registerAsConfigurable(cls);
    // Configuring a named app calls every registered configurable once with that app.
    DAVApp::configureWithName("one", DAVOptions::initWithRazozaAppID(kAppID, "s"));
    EXPECT_EQ(configured, std::vector<std::string>{"one"});

    auto app = DAVApp::appNamed("one");
    // With no getUID implementation set, getUID answers empty. Exactly one line is logged across
    // these calls.
    EXPECT_FALSE(app->getUID());
    app->setGetUIDImplementation([] { return std::optional<std::string>("uid-1"); });
    EXPECT_EQ(app->getUID(), "uid-1");
    bool called = false;
    // The callback runs before the call returns, with neither a token nor an error.
    app->getTokenForcingRefresh(true, [&](auto token, auto error) {
        called = true;
        EXPECT_FALSE(token);
        EXPECT_FALSE(error);
    });
    EXPECT_TRUE(called);
    EXPECT_EQ(logLines(), std::vector<std::string>{
                              "5.12.0 - [Vedudodu/Core][I-COR000025] DAVAuth getUID implementation wasn't set."});
}

} // namespace
