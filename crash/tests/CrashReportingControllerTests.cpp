// The crash reporting controller at start-up and with the reports of earlier runs: what start returns and
// prints, what it does to the report store, how each earlier report travels (delegate, prompt, upload or
// removal), the Mach exception mask, and the internal keys of the current report.

#include "crash/VZRCrashReportingController.hpp"

#include "crash/capture/VZRContext.hpp"
#include "crash/capture/VZRUserLogging.hpp"
#include "crash/capture/VZRUtilities.hpp"

#include "crash/VZRPackageReportOperation.hpp"
#include "crash/tests/ReportServiceFixture.hpp"

#include "kit_host/Zuvadu.hpp"

#include "devserver/CrashReportRoutes.hpp"
#include "devserver/Server.hpp"
#include "platform/device/Boot.hpp"
#include "platform/device/SimDevice.hpp"
#include "platform/dispatch/Backend.hpp"
#include "platform/dispatch/Clock.hpp"
#include "platform/foundation/Console.hpp"
#include "platform/foundation/Faults.hpp"
#include "platform/foundation/FileManager.hpp"
#include "platform/foundation/NotificationCenter.hpp"
#include "platform/foundation/ProcessInfo.hpp"
#include "platform/net/SimNetwork.hpp"
#include "platform/runtime/Messaging.hpp"
#include "platform/runtime/Runtime.hpp"
#include "platform/uikit/SimApp.hpp"
#include "platform/uikit/UIApplication.hpp"
#include "platform/uikit/UIAlert.hpp"
#include "platform/uikit/UIKitTypes.hpp"
#include "testing/FixtureBundle.hpp"
#include "testing/TempAppHome.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <signal.h>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The kit host's answers as a test sets them, and a record of what the controller told it.
class ControllerTestDelegate : public VZRCrashReportingControllerDelegate {
public:
    std::mutex mutex;
    std::vector<std::string> calls;
    bool mustInform = false;
    std::set<int> deliveredSignals;
    std::optional<plat::Dictionary> settingsDictionary;
    // None: the completion is called with YES at once; else kept for the test to call.
    std::optional<bool> answer = true;
    std::vector<std::function<void(bool)>> completions;
    int settingsAsked = 0;

    bool shouldInstallCrashCallback() override { return false; }
    void detectedCrash() override {}
    bool background = true;
    bool reportingControllerCanUseBackgroundSessions(VZRCrashReportingController&) override {
        return background;
    }
    bool reportingControllerMustInformDelegateOfReports(VZRCrashReportingController&) override { return mustInform; }
    void reportingControllerDidDetectReportForLastExecution(VZRCrashReportingController&,
                                                            const std::shared_ptr<VZRInternalReport>& report,
                                                            std::function<void(bool)> completion) override {
        record("report " + report->identifier());
        if (answer)
            completion(*answer);
        else {
            std::lock_guard lock(mutex);
            completions.push_back(std::move(completion));
        }
    }
    void reportingControllerInternalDidDetectReportForLastExecution(
        VZRCrashReportingController&, const std::shared_ptr<VZRInternalReport>& report) override {
        record("internal " + report->identifier());
    }
    bool reportingControllerEnsureDeliveryOfUnixSignal(VZRCrashReportingController&, int signal) override {
        return deliveredSignals.count(signal) > 0;
    }
    std::optional<std::string> APIKeyForCrashReportingController(VZRCrashReportingController&) override {
        return "0123456789abcdef0123456789abcdef01234567";
    }
    std::string installID = "install-1";
    std::string installIDForCrashReportingController(VZRCrashReportingController&) override {
        std::lock_guard lock(mutex);
        return installID;
    }
    // While set, what waits for the install ID is kept for the test to run.
    bool holdUntilInstallID = false;
    std::vector<std::function<void()>> heldUntilInstallID;
    void reportingControllerWhenInstallIDKnown(VZRCrashReportingController&,
                                               std::function<void()> work) override {
        if (!holdUntilInstallID) {
            work();
            return;
        }
        std::lock_guard lock(mutex);
        heldUntilInstallID.push_back(std::move(work));
    }
    bool isFirstInstallForCrashReportingController(VZRCrashReportingController&) override { return false; }
    VZRSettings settingsForCrashReportingController(VZRCrashReportingController&) override {
        std::lock_guard lock(mutex);
        ++settingsAsked;
        return VZRSettings(settingsDictionary);
    }
    void record(std::string call) {
        std::lock_guard lock(mutex);
        calls.push_back(std::move(call));
    }
    std::vector<std::string> recorded() {
        std::lock_guard lock(mutex);
        return calls;
    }
};

plat::Dictionary controllerFeatures(plat::Dictionary features) {
    return plat::Dictionary{{"features", plat::Value(std::move(features))}};
}

void controllerWriteFile(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << text;
}

std::vector<std::string> controllerNames(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class CrashReportingControllerTest : public ::testing::Test {
public: // the case tables arrange through the fixture
    void SetUp() override {
        plat::sim::Process::setArguments({"portal-app", "-DAVDebugEnabled"});
        plat::DeviceConfig config;
        config.appHome = home.home();
        config.bundlePath = bundle.path();
        config.debuggerAttached = debugger;
        ASSERT_TRUE(plat::boot(config).ok());
        if (!plat::rt::getClass("ControllerTestAppDelegate"))
            plat::rt::registerClass("ControllerTestAppDelegate");
        app = plat::sim::App::launch("ControllerTestAppDelegate");
        ASSERT_TRUE(app);
        plat::Virtual::runUntilIdle();
        files = std::make_shared<VZRFileManager>();
        delegate = std::make_shared<ControllerTestDelegate>();
        executionId = Zuvadu::sharedSDK().executionIdentifier();
    }

    std::shared_ptr<VZRCrashReportingController> makeController() {
        controller = VZRCrashReportingController::initWithFileManager(files, delegate);
        return controller;
    }
    bool start() {
        makeController();
        return controller->startWithProfilingMark(VZRProfilingStart(), std::nullopt);
    }
    // An earlier run's report: a crash record, so it needs submitting (metadata alone does not).
    std::string earlierReport(const std::string& id, bool crash = true) {
        const std::string dir = files->activePath() + "/" + id;
        controllerWriteFile(dir + "/metadata.vzrrecord",
                            "{\"identity\":{\"session_id\":\"" + id + "\",\"started_at\":1700000000}}\n");
        if (crash)
            controllerWriteFile(dir + "/signal.vzrrecord",
                                "{\"signal\":{\"number\":11,\"code\":1,\"address\":0,\"time\":1700000100}}\n");
        return dir;
    }
    void drain() {
        for (int i = 0; i < 5; ++i) {
            plat::Virtual::runUntilIdle();
            controller->operationQueue()->waitUntilAllOperationsAreFinished();
        }
        plat::Virtual::runUntilIdle();
    }
    bool exists(const std::string& path) const { return fs::exists(path); }
    bool submitted(const std::string& id) {
        // Submitted reports leave "active" for a package in "prepared" (whose upload fails here: no server).
        return !exists(files->activePath() + "/" + id) && !controllerNames(files->preparedPath()).empty();
    }

    bool debugger = true; // no handlers in the test process
    plat::test::TempAppHome home;
    plat::test::FixtureBundle bundle{home.root() + "/App.app",
                                     plat::Dictionary{{"CFBundleIdentifier", plat::Value("com.example.portal")}}};
    std::shared_ptr<VZRFileManager> files;
    std::shared_ptr<ControllerTestDelegate> delegate;
    std::shared_ptr<VZRCrashReportingController> controller;
    std::shared_ptr<plat::UIApplication> app;
    std::string executionId;
    plat::sim::ConsoleCapture console;
};

TEST_F(CrashReportingControllerTest, StartUpOutcomes) {
    // Each case on a fresh store; the first succeeds, the others stop where the condition says.
    struct Case {
        const char* name;
        std::function<void(CrashReportingControllerTest&)> arrange;
        bool started;
        std::vector<std::string> lines;
        bool currentReport;
    };
    const std::vector<Case> cases = {
        {"healthy", [](auto&) {}, true, {}, true},
        {"reporting off",
         [](auto& t) {
             t.delegate->settingsDictionary = controllerFeatures({{"collect_reports", plat::Value(false)}});
         },
         false,
         {"[Vuzidorazav:Crash] Reporting is disabled"},
         false},
        {"store cannot be made",
         [](auto&) { plat::sim::Faults::fail("file.mkdir", "v3/active", EACCES); },
         false,
         {},
         false},
        {"current report cannot be made",
         [](auto& t) { plat::sim::Faults::fail("file.mkdir", "/active/" + t.executionId, EACCES); },
         false,
         {"[Vuzidorazav:Crash] Unable to setup a new report",
          "[Vuzidorazav:Crash] Unable to start crash reporter"},
         false},
        // A file in the current report's place is set aside (the report store's own test has its line).
        {"a file in the current report's place",
         [](auto& t) {
             ASSERT_TRUE(t.files->prepareForNewLaunch());
             controllerWriteFile(t.files->activePath() + "/" + t.executionId, "in the way");
         },
         true,
         {},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(files->rootPath());
        plat::sim::Faults::reset();
        delegate->settingsDictionary.reset();
        const std::string leftover = files->processingPath() + "/old/signal.vzrrecord";
        c.arrange(*this);
        const size_t before = console.nslog().size();
        EXPECT_EQ(start(), c.started);
        drain();
        const std::string printed = console.nslog().substr(before);
        for (const auto& line : c.lines)
            EXPECT_NE(printed.find(line), std::string::npos) << printed;
        EXPECT_EQ(fs::is_directory(files->activePath() + "/" + executionId), c.currentReport);
        if (c.started) {
            EXPECT_EQ(controllerNames(files->structurePath()),
                      (std::vector<std::string>{"active", "prepared", "processing"}));
            EXPECT_TRUE(exists(files->activePath() + "/" + executionId + "/metadata.vzrrecord"));
        }
        controller.reset();
    }
}

TEST_F(CrashReportingControllerTest, ReportingOffEmptiesEveryStage) {
    ASSERT_TRUE(files->prepareForNewLaunch());
    earlierReport("old");
    controllerWriteFile(files->preparedPath() + "/p.multipartmime", "x");
    delegate->settingsDictionary = controllerFeatures({{"collect_reports", plat::Value(false)}});
    EXPECT_FALSE(start());
    EXPECT_TRUE(controllerNames(files->activePath()).empty());
    EXPECT_TRUE(controllerNames(files->preparedPath()).empty());
}

TEST_F(CrashReportingControllerTest, AnEmptyBundleIdentifierRefusesToStart) {
    plat::test::FixtureBundle bare{home.root() + "/Bare.app", plat::Dictionary{}};
    bare.makeMain();
    EXPECT_FALSE(start());
    EXPECT_NE(console.nslog().find("[Vuzidorazav] An application must have a valid bundle idenifier in its Info.plist"),
              std::string::npos);
}

TEST_F(CrashReportingControllerTest, LaunchMarkerMarksALaunchThatEndedBeforeTheMainQueueRan) {
    ASSERT_TRUE(start());
    EXPECT_TRUE(controller->launchMarkerExists());
    plat::Virtual::runUntilIdle();
    EXPECT_FALSE(controller->launchMarkerExists());
    // A marker left behind makes the next start see a failed launch (and say so in debug mode).
    ASSERT_TRUE(controller->createLaunchMarker());
    EXPECT_TRUE(controller->checkForAndCreateLaunchMarker());
    EXPECT_NE(console.nslog().find("[Vuzidorazav:Crash] Last launch failed"), std::string::npos);
}

TEST_F(CrashReportingControllerTest, MachExceptionMaskLeavesOutTheSignalsTheDelegateWants) {
    makeController();
    const std::vector<std::pair<std::set<int>, uint32_t>> cases = {
        {{}, 0},
        {{SIGSEGV}, 0x2},
        {{SIGABRT, SIGSYS}, 0x400},
        {{SIGILL, SIGTRAP, SIGFPE, SIGBUS}, 0x4 | 0x40 | 0x8 | 0x2},
        {{SIGINT}, 0},
    };
    for (const auto& [signals, mask] : cases) {
        delegate->deliveredSignals = signals;
        EXPECT_EQ(controller->machExceptionMask(), mask);
    }
}

TEST_F(CrashReportingControllerTest, ReportsOfEarlierRuns) {
    struct Case {
        const char* name;
        std::function<void(CrashReportingControllerTest&)> arrange;
        bool crash;
        std::vector<std::string> calls;
        bool removed;   // the directory is gone without an upload
        bool submitted; // the report was packaged for upload
    };
    const std::vector<Case> cases = {
        {"metadata only", [](auto&) {}, false, {}, true, false},
        {"delegate submits", [](auto&) {}, true, {"internal A", "report A"}, false, true},
        {"delegate declines", [](auto& t) { t.delegate->answer = false; }, true, {"internal A", "report A"}, true, false},
        {"failed launch, urgent",
         [](auto& t) {
             ASSERT_TRUE(t.files->prepareForNewLaunch());
             controllerWriteFile(t.files->structurePath() + "/launchmarker", "");
         },
         true, {"internal A"}, false, true},
        {"failed launch, delegate must be told",
         [](auto& t) {
             ASSERT_TRUE(t.files->prepareForNewLaunch());
             controllerWriteFile(t.files->structurePath() + "/launchmarker", "");
             t.delegate->mustInform = true;
         },
         true, {"internal A", "report A"}, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(files->rootPath());
        delegate = std::make_shared<ControllerTestDelegate>();
        c.arrange(*this);
        const std::string dir = earlierReport("A", c.crash);
        EXPECT_TRUE(start());
        drain();
        EXPECT_EQ(delegate->recorded(), c.calls);
        EXPECT_EQ(!exists(dir) && controllerNames(files->preparedPath()).empty(), c.removed);
        EXPECT_EQ(submitted("A"), c.submitted);
        controller.reset();
    }
}

// While the kit host cannot read the install ID, this run records from its start (its folder, its metadata
// naming no install ID, the context set up), and the reports of earlier runs, urgent or not, wait where they
// are: none goes to the delegate, the event kit or the upload. Once the ID is known they are handled as at
// any start, and the report is packaged under it.
TEST_F(CrashReportingControllerTest, EarlierReportsWaitForTheInstallIDWhileThisRunRecords) {
    ASSERT_TRUE(files->prepareForNewLaunch());
    controllerWriteFile(files->structurePath() + "/launchmarker", "");
    const std::string earlier = earlierReport("A");
    // As a run records it while the kit host cannot read the install ID.
    controllerWriteFile(
        earlier + "/metadata.vzrrecord",
        "{\"identity\":{\"session_id\":\"A\",\"install_id\":null,\"started_at\":1700000000}}\n");
    delegate->installID = "";
    delegate->holdUntilInstallID = true;
    ASSERT_TRUE(start());
    drain();
    EXPECT_TRUE(VZRContextIsInitialized());
    const std::string own = files->activePath() + "/" + executionId;
    std::ifstream metadata(own + "/metadata.vzrrecord");
    std::string identity;
    std::getline(metadata, identity);
    EXPECT_NE(identity.find("\"install_id\":null"), std::string::npos) << identity;
    EXPECT_TRUE(delegate->recorded().empty());
    EXPECT_TRUE(exists(earlier + "/signal.vzrrecord"));
    EXPECT_TRUE(controllerNames(files->preparedPath()).empty());
    EXPECT_TRUE(controllerNames(files->processingPath()).empty());
    ASSERT_EQ(delegate->heldUntilInstallID.size(), 1u);

    delegate->installID = "0F2C3A4B-5D6E-4F70-8192-A3B4C5D6E7F8";
    delegate->heldUntilInstallID[0]();
    drain();
    EXPECT_EQ(delegate->recorded(), std::vector<std::string>{"internal A"});
    EXPECT_TRUE(submitted("A"));
    const auto packages = controllerNames(files->preparedPath());
    ASSERT_EQ(packages.size(), 1u);
    std::ifstream in(files->preparedPath() + "/" + packages[0], std::ios::binary);
    const std::string package((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string header = "name=\"metadata.vzrrecord\"; filename=\"metadata.vzrrecord.gz\"";
    const size_t at = package.find("\r\n\r\n", package.find(header));
    ASSERT_NE(at, std::string::npos) << package;
    const std::string gzip = package.substr(at + 4, package.find("\r\n--", at) - at - 4);
    std::string inflated(4096, '\0');
    z_stream stream{};
    ASSERT_EQ(::inflateInit2(&stream, 15 + 16), Z_OK);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gzip.data()));
    stream.avail_in = static_cast<uInt>(gzip.size());
    stream.next_out = reinterpret_cast<Bytef*>(inflated.data());
    stream.avail_out = static_cast<uInt>(inflated.size());
    EXPECT_EQ(::inflate(&stream, Z_FINISH), Z_STREAM_END);
    inflated.resize(inflated.size() - stream.avail_out);
    ::inflateEnd(&stream);
    EXPECT_NE(inflated.find("\"install_id\":\"0F2C3A4B-5D6E-4F70-8192-A3B4C5D6E7F8\""), std::string::npos)
        << inflated;
}

TEST_F(CrashReportingControllerTest, AnUrgentReportIsPackagedBeforeStartReturns) {
    ASSERT_TRUE(files->prepareForNewLaunch());
    controllerWriteFile(files->structurePath() + "/launchmarker", "");
    earlierReport("A");
    ASSERT_TRUE(start());
    // Nothing run on any queue yet.
    EXPECT_FALSE(exists(files->activePath() + "/A"));
    EXPECT_EQ(controllerNames(files->preparedPath()).size(), 1u);
}

TEST_F(CrashReportingControllerTest, ACompletionCalledLateOrTwiceIsActedOnOnce) {
    delegate->answer.reset();
    earlierReport("A");
    ASSERT_TRUE(start());
    drain();
    // Never called: the report waits in "active" for a later launch.
    EXPECT_TRUE(exists(files->activePath() + "/A"));
    ASSERT_EQ(delegate->completions.size(), 1u);
    delegate->completions[0](false);
    delegate->completions[0](true);
    drain();
    EXPECT_FALSE(exists(files->activePath() + "/A"));
    EXPECT_TRUE(controllerNames(files->preparedPath()).empty());
}

class CrashReportingPromptTest : public CrashReportingControllerTest {
protected:
    void SetUp() override {
        CrashReportingControllerTest::SetUp();
        delegate->settingsDictionary = plat::Dictionary{
            {"features", plat::Value(plat::Dictionary{{"prompt_enabled", plat::Value(true)}})},
            {"prompt", plat::Value(plat::Dictionary{{"title", plat::Value("T")}, {"message", plat::Value("M")}})}};
    }
    std::shared_ptr<plat::UIAlertView> alert() {
        return std::dynamic_pointer_cast<plat::UIAlertView>(controller->crashReportSubmissionAlert());
    }
};

TEST_F(CrashReportingPromptTest, TheUserDecidesThroughTheAlert) {
    earlierReport("A");
    earlierReport("B");
    ASSERT_TRUE(start());
    drain();
    // The prompt turns urgent handling off, so the delegate is asked, then the user.
    EXPECT_EQ(delegate->recorded(), (std::vector<std::string>{"internal A", "report A", "internal B", "report B"}));
    auto first = alert();
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->isVisible());
    EXPECT_EQ(first->title(), "T");
    EXPECT_EQ(first->message(), "M");
    ASSERT_EQ(first->numberOfButtons(), 3);
    EXPECT_EQ(first->buttonTitleAtIndex(0), "Don't Send");
    EXPECT_EQ(first->buttonTitleAtIndex(1), "Send");
    EXPECT_EQ(first->buttonTitleAtIndex(2), "Always Send");
    // "Don't Send" on the first alert removes its report only.
    ASSERT_TRUE(plat::sim::App::tapAlertButton(0));
    drain();
    const int remaining = exists(files->activePath() + "/A") + exists(files->activePath() + "/B");
    EXPECT_EQ(remaining, 1);
    EXPECT_TRUE(controllerNames(files->preparedPath()).empty());
    // "Always Send" on the second submits it and stands for the rest of the process.
    auto second = alert();
    ASSERT_TRUE(second);
    ASSERT_NE(second, first);
    ASSERT_TRUE(plat::sim::App::tapAlertButton(2));
    drain();
    EXPECT_EQ(controller->promptChoice(), VZRCrashReportingController::kPromptAlwaysSend);
    EXPECT_EQ(controllerNames(files->preparedPath()).size(), 1u);
    // A later report of this launch is submitted without a prompt.
    const std::string later = earlierReport("C");
    controller->processExistingActiveReportPath(later, false);
    drain();
    EXPECT_FALSE(exists(later));
    EXPECT_EQ(controllerNames(files->preparedPath()).size(), 2u);
}

TEST_F(CrashReportingControllerTest, StateChangesBecomeInternalKeys) {
    ASSERT_TRUE(start());
    drain();
    const VZRKVStoreDescriptor* store = VZRUserLoggingInternalStore();
    ASSERT_NE(store, nullptr);
    auto keys = VZRUserLoggingGetCompactedKVEntries(store, true);
    ASSERT_TRUE(keys.find(kVZRInBackgroundKey));
    EXPECT_EQ(keys.find(kVZRInBackgroundKey)->description(), "0");
    EXPECT_EQ(keys.find(kVZRDeviceOrientationKey)->description(), "1");
    EXPECT_EQ(keys.find(kVZRUIOrientationKey)->description(), "1");
    for (const char* key : {kVZRKitStartTimeKey, kVZRFirstRunLoopTimeKey}) {
        ASSERT_TRUE(keys.find(key)) << key;
        const std::string text = keys.find(key)->description();
        size_t used = 0;
        (void)std::stod(text, &used);
        EXPECT_EQ(used, text.size()) << key << " " << text;
    }
    plat::sim::App::enterBackground();
    drain();
    EXPECT_EQ(VZRUserLoggingGetCompactedKVEntries(store, true).find(kVZRInBackgroundKey)->description(), "1");
    plat::sim::App::enterForeground();
    drain();
    EXPECT_EQ(VZRUserLoggingGetCompactedKVEntries(store, true).find(kVZRInBackgroundKey)->description(), "0");
    plat::sim::App::rotate(plat::UIInterfaceOrientation::landscapeLeft);
    drain();
    keys = VZRUserLoggingGetCompactedKVEntries(store, true);
    EXPECT_EQ(keys.find(kVZRUIOrientationKey)->description(),
              std::to_string(static_cast<int64_t>(plat::UIInterfaceOrientation::landscapeLeft)));
}

TEST_F(CrashReportingControllerTest, TheSettingsNotificationIsHandledOnce) {
    ASSERT_TRUE(start());
    const int asked = delegate->settingsAsked;
    auto& center = plat::NotificationCenter::defaultCenter();
    center.post("ZUVSettingsAvailableNotification");
    center.post("ZUVSettingsAvailableNotification");
    // Fresh settings once, not the cached ones, and never again.
    EXPECT_EQ(delegate->settingsAsked, asked + 1);
}

// The analytics client as the controller finds it by name: keeps the listeners it is given.
std::vector<std::function<void(plat::rt::ObjectPtr)>>& controllerAnalyticsListeners() {
    static std::vector<std::function<void(plat::rt::ObjectPtr)>> listeners;
    return listeners;
}

class ControllerAnalyticsValue : public plat::rt::Object {
public:
    explicit ControllerAnalyticsValue(plat::rt::Class* cls) : plat::rt::Object(cls) {}
    int64_t type = 0;
    plat::Value value;
};

class ControllerAnalyticsEvent : public plat::rt::Object {
public:
    explicit ControllerAnalyticsEvent(plat::rt::Class* cls) : plat::rt::Object(cls) {}
    plat::Dictionary parameters;
};

TEST_F(CrashReportingControllerTest, AnalyticsEventsBecomeLogLinesThroughOneListener) {
    namespace rt = plat::rt;
    rt::Class* meta = rt::metaclass(rt::registerClass("DAVAnalytics"));
    rt::replaceMethod(meta, "logInternalEventWithOrigin:name:parameters:",
                      [](rt::Object&, std::string, std::string, plat::Dictionary) {});
    rt::replaceMethod(meta, "addLogEventListener:", [](rt::Object&, std::function<void(rt::ObjectPtr)> listener) {
        controllerAnalyticsListeners().push_back(std::move(listener));
        return rt::ObjectPtr();
    });
    rt::Class* valueClass = rt::registerClass<ControllerAnalyticsValue>("ControllerAnalyticsValue");
    rt::addMethod(valueClass, "valueType", [](ControllerAnalyticsValue& v) { return v.type; });
    rt::addMethod(valueClass, "doubleValue", [](ControllerAnalyticsValue& v) { return v.value.doubleValue(); });
    rt::addMethod(valueClass, "int64Value", [](ControllerAnalyticsValue& v) { return v.value.longLongValue(); });
    rt::addMethod(valueClass, "stringValue", [](ControllerAnalyticsValue& v) { return v.value.stringValue(); });
    rt::Class* eventClass = rt::registerClass<ControllerAnalyticsEvent>("ControllerAnalyticsEvent");
    rt::addMethod(eventClass, "name", [](ControllerAnalyticsEvent&) { return plat::Value("screen_view"); });
    rt::addMethod(eventClass, "parameters", [](ControllerAnalyticsEvent& e) { return e.parameters; });
    auto value = [&](int64_t type, plat::Value v) {
        auto object = rt::make<ControllerAnalyticsValue>(valueClass);
        object->type = type;
        object->value = std::move(v);
        return plat::Value(rt::ObjectPtr(object));
    };

    delegate->settingsDictionary = controllerFeatures({{"vedudodu_vuzidorazav_enabled", plat::Value(true)}});
    ASSERT_TRUE(start());
    plat::NotificationCenter::defaultCenter().post("ZUVSettingsAvailableNotification");
    // Start-up and the settings both ask; one listener.
    ASSERT_EQ(controllerAnalyticsListeners().size(), 1u);
    EXPECT_TRUE(controller->registeredAnalyticsEventListener());

    drain(); // the context's set-up ends on the global queue
    auto event = rt::make<ControllerAnalyticsEvent>(eventClass);
    event->parameters = plat::Dictionary{{"d", value(0, plat::Value(1.5))},
                                         {"i", value(1, plat::Value(int64_t{7}))},
                                         {"s", value(2, plat::Value("x"))}};
    controllerAnalyticsListeners()[0](event);
    drain();
    std::ifstream in(files->activePath() + "/" + executionId + "/log_a.vzrrecord");
    std::stringstream text;
    text << in.rdbuf();
    auto hex = [](const std::string& plain) {
        static const char* digits = "0123456789abcdef";
        std::string out;
        for (const unsigned char c : plain) {
            out += digits[c >> 4];
            out += digits[c & 15];
        }
        return out;
    };
    for (const char* piece : {"$A$:{", "\"name\":\"screen_view\"", "\"d\":1.5", "\"i\":7", "\"s\":\"x\""})
        EXPECT_NE(text.str().find(hex(piece)), std::string::npos) << piece;
}

// A package nobody takes up in this launch is not on its way, and a program may quit at once: with
// submission switched off, with a request that cannot be made, after an urgent synchronous send that failed.
TEST_F(CrashReportingControllerTest, APackageNobodyTakesUpIsNotInFlight) {
    struct Case {
        const char* what;
        const char* variable; // set for the launch
        const char* value;
        bool urgent; // the last launch failed, and the send is synchronous
    };
    const Case cases[] = {
        {"submission switched off", "VuzidorazavSubmitReports", "NO", false},
        {"a request that cannot be made", "VuzidorazavReportsEndpoint", "http://[", false},
        {"an urgent send that failed", nullptr, nullptr, true},
    };
    // Nothing listens there: a send fails at once.
    plat::sim::Network::setResolve(std::string(devserver::kCrashReportsHost) + ":443:127.0.0.1:1");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(files->prepareForNewLaunch());
        earlierReport("A");
        if (c.variable)
            ::setenv(c.variable, c.value, 1);
        delegate->background = !c.urgent;
        if (c.urgent)
            controllerWriteFile(files->structurePath() + "/launchmarker", "");
        plat::sim::Console::clearCaptured();
        ASSERT_TRUE(start());
        drain();
        if (c.variable)
            ::unsetenv(c.variable);
        EXPECT_EQ(controllerNames(files->preparedPath()).size(), 1u)
            << "packaged, and kept" << console.nslog();
        EXPECT_FALSE(controller->reportsInFlight());
        EXPECT_FALSE(VZRCrashReportingController::hasReportsInFlight());
        controller.reset();
        fs::remove_all(files->rootPath());
    }
}

std::string controllerPackage(const std::string& boundary, const std::string& reportId) {
    return "MIME-Version: 1.0\r\n--" + boundary +
           "\r\nContent-Disposition: form-data; name=\"report_id\"\r\n"
           "Content-Type: text/plain\r\n\r\n" +
           reportId + "\r\n--" + boundary + "--\r\n";
}

// Against devserver's report service over HTTPS.
class CrashReportingUploadTest : public CrashReportingControllerTest {
protected:
    void SetUp() override {
        CrashReportingControllerTest::SetUp();
        reports = devserver::installCrashReportRoutes(server);
        ASSERT_TRUE(server.start()) << server.error();
        const std::string ca = home.root() + "/devserver-ca.pem";
        ASSERT_TRUE(server.writeCa(ca));
        plat::sim::Network::setCAFile(ca);
        plat::sim::Network::setResolve(server.resolveEntry(devserver::kCrashReportsHost));
    }
    void TearDown() override { server.stop(); }
    // A report of an earlier launch in "processing" whose note names its package `boundary`, and that package
    // with `reportId`: placed, or still under its hidden name (the launch ended before it was placed).
    void notedReport(const std::string& name, const std::string& boundary, const std::string& reportId,
                     bool placed) {
        const std::string dir = files->processingPath() + "/" + name;
        controllerWriteFile(files->preparedPath() + "/" + (placed ? "" : ".") + boundary + ".multipartmime",
                            controllerPackage(boundary, reportId));
        controllerWriteFile(dir + "/metadata.vzrrecord",
                            "{\"identity\":{\"session_id\":\"" + name + "\"}}\n");
        controllerWriteFile(dir + "/signal.vzrrecord", "{\"signal\":{\"number\":11,\"time\":1}}\n");
        controllerWriteFile(dir + "/.package", boundary + ".multipartmime");
    }
    // A launch that can send nothing of the report in `kept` (a folder in "processing"), and says so.
    void startKeepingTheReport(const std::string& kept) {
        controller.reset();
        plat::sim::Console::clearCaptured();
        ASSERT_TRUE(start());
        drain();
        EXPECT_NE(console.nslog().find("[Vuzidorazav:Crash:Reports] Unable to package report"),
                  std::string::npos)
            << console.nslog();
        EXPECT_TRUE(exists(kept + "/signal.vzrrecord")) << "kept whole";
        EXPECT_EQ(controllerNames(files->preparedPath()), std::vector<std::string>{});
        EXPECT_EQ(reports->reports().size(), sentBefore) << "nothing sent";
    }
    size_t sentBefore = 0;
    // The next launch: every report left goes, and both stages end empty.
    void relaunchUntilBothStagesAreEmpty(size_t reportsWanted) {
        controller.reset();
        fs::remove_all(files->activePath());
        ASSERT_TRUE(start());
        ASSERT_TRUE(waitForReports(reportsWanted)) << console.nslog();
        ASSERT_TRUE(plat::Virtual::runUntil(
            [&] {
                return controllerNames(files->preparedPath()).empty() &&
                       controllerNames(files->processingPath()).empty();
            },
            10.0))
            << console.nslog();
        drain();
    }
    // Lets real I/O in and moves virtual time to the next timer when nothing arrives.
    bool waitForReports(size_t wanted) {
        for (int step = 0; step < 40; ++step) {
            if (plat::Virtual::runUntil([&] { return reports->reports().size() >= wanted; }, 1.0))
                return true;
            auto pending = plat::Virtual::pendingTimers();
            if (!pending.empty())
                plat::Virtual::advanceTo(pending.front().deadline);
        }
        return reports->reports().size() >= wanted;
    }
    devserver::Server server;
    std::shared_ptr<devserver::CrashReportService> reports;
};

// What earlier launches left in "prepared" and "processing": only entries named as packages are uploaded; a
// packaged report whose directory outlived its package (the package still under its hidden name) is placed
// and sent once, never packaged again; hidden leftovers of attempts cut short are swept.
TEST_F(CrashReportingUploadTest, OnlyPackagesAreUploadedAndWhatAnAttemptCutShortLeftIsFinishedOrSwept) {
    ASSERT_TRUE(files->prepareForNewLaunch());
    const std::string prepared = files->preparedPath();
    const std::string processing = files->processingPath();
    controllerWriteFile(prepared + "/P1.multipartmime", controllerPackage("P1", "placed"));
    controllerWriteFile(prepared + "/stray.txt", controllerPackage("stray", "stray"));
    controllerWriteFile(prepared + "/notes", controllerPackage("notes", "notes"));
    controllerWriteFile(prepared + "/.P2.multipartmime", controllerPackage("P2", "cut-short"));
    controllerWriteFile(processing + "/.half-removed/signal.vzrrecord", "{}\n");
    // Packaged, its note written, the package not yet renamed into place when the launch ended.
    controllerWriteFile(prepared + "/.P3.multipartmime", controllerPackage("P3", "noted"));
    controllerWriteFile(processing + "/N/metadata.vzrrecord", "{\"identity\":{\"session_id\":\"N\"}}\n");
    controllerWriteFile(processing + "/N/signal.vzrrecord", "{\"signal\":{\"number\":11,\"time\":1}}\n");
    controllerWriteFile(processing + "/N/.package", "P3.multipartmime");
    // Packaged and placed; the launch ended before the directory was removed.
    controllerWriteFile(prepared + "/P4.multipartmime", controllerPackage("P4", "placed-noted"));
    controllerWriteFile(processing + "/M/signal.vzrrecord", "{\"signal\":{\"number\":11,\"time\":1}}\n");
    controllerWriteFile(processing + "/M/.package", "P4.multipartmime");
    ASSERT_TRUE(start());
    ASSERT_TRUE(waitForReports(3));
    ASSERT_TRUE(plat::Virtual::runUntil(
        [&] { return controllerNames(prepared) == std::vector<std::string>{"notes", "stray.txt"}; }, 10.0))
        << console.nslog();
    drain();
    std::multiset<std::string> sent;
    for (const auto& report : reports->reports())
        sent.insert(report.reportId.value_or("?"));
    EXPECT_EQ(sent, (std::multiset<std::string>{"noted", "placed", "placed-noted"}));
    EXPECT_EQ(controllerNames(processing), std::vector<std::string>{});
    EXPECT_NE(console.nslog().find("[Vuzidorazav:Crash] Ignoring an entry not named as a package: " + prepared +
                                   "/stray.txt"),
              std::string::npos);
}

// A launch ended between a report's package note and the placing of its package; the next launch has
// packaging switched off, so it cannot finish that report: the complete package stays under its hidden name
// beside the noted report (a leftover no report notes still goes), and the launch after it, with packaging
// on, places and sends it once. When "processing" cannot be listed at the sweep, the notes there cannot be
// known: the hidden entries of "prepared" all stay for a later launch.
TEST_F(CrashReportingUploadTest, APackagedReportStaysWhilePackagingIsOffAndIsSentOnceItIsOn) {
    for (const bool listable : {true, false}) {
        SCOPED_TRACE(listable ? "processing listed" : "processing cannot be listed at the sweep");
        fs::remove_all(files->rootPath());
        ASSERT_TRUE(files->prepareForNewLaunch());
        const std::string prepared = files->preparedPath();
        const std::string processing = files->processingPath();
        notedReport("N", "P3", "noted", false);
        controllerWriteFile(prepared + "/.P9.multipartmime", controllerPackage("P9", "cut-short"));
        const size_t before = reports->reports().size();

        ::setenv("VuzidorazavPackageReports", "NO", 1);
        plat::sim::Console::clearCaptured();
        ASSERT_TRUE(start());
        // What the launch listed at its start it has; its work on the queue comes after.
        if (!listable)
            plat::sim::Faults::fail("file.open", "*/v3/processing", EMFILE, plat::sim::Faults::kAlways);
        drain();
        plat::sim::Faults::reset();
        ::unsetenv("VuzidorazavPackageReports");
        EXPECT_NE(console.nslog().find("[Vuzidorazav:Crash:Reports] Report packaging disabled"),
                  std::string::npos);
        EXPECT_TRUE(exists(prepared + "/.P3.multipartmime"));
        EXPECT_TRUE(exists(processing + "/N/.package"));
        EXPECT_EQ(exists(prepared + "/.P9.multipartmime"), !listable);
        EXPECT_EQ(reports->reports().size(), before);

        // The next launch, with packaging on.
        relaunchUntilBothStagesAreEmpty(before + 1);
        ASSERT_EQ(reports->reports().size(), before + 1);
        EXPECT_EQ(reports->reports().back().reportId, "noted");
        controller.reset();
    }
}

// A launch ended between a report's package note and the placing of its package, and the next launch cannot
// place it (a read-only "prepared"): the report and its hidden package stay, and a later launch sends it
// once.
TEST_F(CrashReportingUploadTest, ANotedPackageThatCannotBePlacedKeepsItsReport) {
    ASSERT_TRUE(files->prepareForNewLaunch());
    const std::string prepared = files->preparedPath();
    const std::string processing = files->processingPath();
    notedReport("N", "P3", "noted", false);

    plat::sim::Faults::fail("file.rename", "/P3.multipartmime", EROFS, plat::sim::Faults::kAlways);
    ASSERT_TRUE(start());
    drain();
    EXPECT_NE(console.nslog().find("Unable to place the package of report with id 'N'"), std::string::npos)
        << console.nslog();
    EXPECT_TRUE(exists(processing + "/N/.package"));
    EXPECT_TRUE(exists(prepared + "/.P3.multipartmime")) << "the sweep leaves a package its report notes";
    EXPECT_TRUE(reports->reports().empty());

    plat::sim::Faults::reset();
    relaunchUntilBothStagesAreEmpty(1);
    ASSERT_EQ(reports->reports().size(), 1u);
    EXPECT_EQ(reports->reports()[0].reportId, "noted");
}

// What cannot be read now is no damage. A report file that cannot be read keeps the report from being
// packaged without it; a package left in "prepared", a package a report notes, or a report's note that cannot
// be read stays as it is. A later launch, which can read them, sends each report once and whole.
TEST_F(CrashReportingUploadTest, WhatCannotBeReadNowStaysForALaterLaunch) {
    ASSERT_TRUE(files->prepareForNewLaunch());
    const std::string prepared = files->preparedPath();
    const std::string processing = files->processingPath();
    earlierReport("A");
    controllerWriteFile(prepared + "/P1.multipartmime", controllerPackage("P1", "placed"));
    // Packaged and noted, not yet placed; and packaged, noted and placed.
    notedReport("N", "P3", "noted", false);
    notedReport("M", "P4", "placed-noted", true);

    for (const char* subject :
         {"/A/signal.vzrrecord", "/P1.multipartmime", "P3.multipartmime", "/M/.package"})
        plat::sim::Faults::fail("file.read", subject, EIO, plat::sim::Faults::kAlways);
    ASSERT_TRUE(start());
    // The package of M is whole and placed: it goes now, and its report waits for its note to be read.
    ASSERT_TRUE(waitForReports(1)) << console.nslog();
    drain();
    ASSERT_EQ(reports->reports().size(), 1u) << console.nslog();
    EXPECT_EQ(reports->reports()[0].reportId, "placed-noted");
    for (const std::string& kept :
         {processing + "/A/signal.vzrrecord", prepared + "/P1.multipartmime", prepared + "/.P3.multipartmime",
          processing + "/N/.package", processing + "/M/.package"})
        EXPECT_TRUE(exists(kept)) << kept;

    plat::sim::Faults::reset();
    relaunchUntilBothStagesAreEmpty(4);
    std::multiset<std::string> sent;
    for (const auto& report : reports->reports()) {
        sent.insert(report.reportId.value_or("?"));
        if (report.reportId == "A") {
            EXPECT_TRUE(report.part("signal.vzrrecord")) << "sent whole";
        }
    }
    EXPECT_EQ(sent, (std::multiset<std::string>{"A", "noted", "placed", "placed-noted"}));
}

// A report whose packaging fails stays in "processing" for a later launch, and is tried once in this one:
// the sweep of reports left in "processing" takes only those that were there when the launch began.
TEST_F(CrashReportingUploadTest, AReportWhosePackagingFailsIsTriedOncePerLaunch) {
    ASSERT_TRUE(files->prepareForNewLaunch());
    earlierReport("A");
    plat::sim::Faults::failStreamWriteAfter("multipartmime", 0, ENOSPC, plat::sim::Faults::kAlways);
    ASSERT_TRUE(start());
    drain();
    const std::string log = console.nslog();
    const std::string failed = "[Vuzidorazav:Crash:Reports] Unable to package report";
    ASSERT_NE(log.find(failed), std::string::npos) << log;
    EXPECT_EQ(log.find(failed, log.find(failed) + 1), std::string::npos) << log;
    EXPECT_TRUE(exists(files->processingPath() + "/A"));
    EXPECT_EQ(controllerNames(files->preparedPath()), std::vector<std::string>{});
    EXPECT_TRUE(reports->reports().empty());
}

// An earlier launch's report whose numbers are damaged (negative or huge addresses, sizes and times) leaves
// this launch running, and is sent with what could be read.
TEST_F(CrashReportingUploadTest, AReportWithDamagedNumbersIsStillSent) {
    ASSERT_TRUE(files->prepareForNewLaunch());
    const std::string dir = files->activePath() + "/D";
    controllerWriteFile(dir + "/metadata.vzrrecord", "{\"identity\":{\"session_id\":\"D\",\"started_at\":-5}}\n");
    controllerWriteFile(dir + "/signal.vzrrecord",
                        "{\"signal\":{\"number\":11,\"time\":18446744073709551615}}\n"
                        "{\"threads\":[{\"stacktrace\":[-1,4096,-9223372036854775808]}]}\n");
    controllerWriteFile(dir + "/binary_images.vzrrecord",
                        "{\"load\":{\"path\":\"/a.so\",\"uuid\":\"00\",\"base\":-4096,\"size\":8192}}\n"
                        "{\"load\":{\"path\":\"/b.so\",\"uuid\":\"00\",\"base\":0,\"size\":-1}}\n"
                        "{\"load\":{\"path\":\"/c.so\",\"uuid\":\"00\",\"base\":0,\"size\":8192}}\n");
    ASSERT_TRUE(start());
    ASSERT_TRUE(waitForReports(1));
    EXPECT_EQ(reports->reports()[0].reportId, "D");
    EXPECT_TRUE(reports->reports()[0].part("signal.vzrrecord.symbolicated"));
}

// Every way a report of an earlier launch is sent keeps one rule: it is in flight from the ask until its
// outcome is handled (the package removed), so that a program about to quit waits for it; a report that this
// launch does not send is not in flight.
TEST_F(CrashReportingUploadTest, EveryWayAReportIsSentIsInFlightFromTheAskToItsOutcome) {
    struct Case {
        const char* name;
        bool urgent; // the last launch failed
        bool background;
        bool prepared; // a package an earlier launch left in "prepared", not a report in "active"
        bool submission = true;
    };
    const Case cases[] = {
        {"urgent, background session", true, true, false},
        {"urgent, synchronous", true, false, false},
        {"not urgent, background session", false, true, false},
        {"not urgent, foreground session", false, false, false},
        {"left prepared, background session", false, true, true},
        {"left prepared, foreground session", false, false, true},
        {"urgent, submission switched off", true, true, false, false},
        {"left prepared, submission switched off", false, true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(files->rootPath());
        ASSERT_TRUE(files->prepareForNewLaunch());
        if (c.prepared)
            controllerWriteFile(files->preparedPath() + "/P.multipartmime", controllerPackage("P", "A"));
        else
            earlierReport("A");
        if (c.urgent)
            controllerWriteFile(files->structurePath() + "/launchmarker", "");
        if (!c.submission)
            ::setenv("VuzidorazavSubmitReports", "NO", 1);
        delegate->background = c.background;
        const size_t before = reports->reports().size();
        // A synchronous send ends before start returns: the service answers it at once.
        const bool synchronous = c.urgent && !c.background;
        {
            std::optional<crashtest::HeldReportAnswers> held;
            if (!synchronous)
                held.emplace(server, reports);
            ASSERT_TRUE(start());
            if (c.submission && !synchronous) {
                ASSERT_TRUE(waitForReports(before + 1)) << console.nslog();
                // Whatever else the launch queued is done: the upload alone is left.
                ASSERT_TRUE(plat::Virtual::runUntil(
                    [&] { return controller->operationQueue()->operationCount() == 0; }, 10.0));
                EXPECT_TRUE(controller->reportsInFlight()) << "sent, its answer not yet in";
                EXPECT_TRUE(VZRCrashReportingController::hasReportsInFlight());
            }
        }
        if (c.submission) {
            ASSERT_TRUE(plat::Virtual::runUntil(
                [&] {
                    return controllerNames(files->preparedPath()).empty() && !controller->reportsInFlight();
                },
                10.0))
                << console.nslog();
            ASSERT_EQ(reports->reports().size(), before + 1);
            EXPECT_EQ(reports->reports().back().reportId, "A");
        } else {
            drain();
            ::unsetenv("VuzidorazavSubmitReports");
            EXPECT_FALSE(controller->reportsInFlight());
            EXPECT_EQ(reports->reports().size(), before);
            EXPECT_EQ(controllerNames(files->preparedPath()).size(), 1u) << "kept for a later launch";
        }
        controller.reset();
    }
}

// A report folder that cannot be listed now (too many open files, an I/O error) is neither packaged nor sent:
// the launch keeps it whole, and a later launch that can list it sends it once, with its records.
TEST_F(CrashReportingUploadTest, AReportFolderThatCannotBeListedNowStaysForALaterLaunch) {
    for (const int error : {EMFILE, EIO}) {
        SCOPED_TRACE(error);
        fs::remove_all(files->rootPath());
        ASSERT_TRUE(files->prepareForNewLaunch());
        earlierReport("A");
        const size_t before = sentBefore = reports->reports().size();
        plat::sim::Faults::fail("file.open", "*/processing/A", error, plat::sim::Faults::kAlways);
        ASSERT_NO_FATAL_FAILURE(startKeepingTheReport(files->processingPath() + "/A"));

        plat::sim::Faults::reset();
        relaunchUntilBothStagesAreEmpty(before + 1);
        ASSERT_EQ(reports->reports().size(), before + 1) << "sent once";
        EXPECT_EQ(reports->reports().back().reportId, "A");
        EXPECT_TRUE(reports->reports().back().part("signal.vzrrecord"));
        EXPECT_TRUE(reports->reports().back().part("metadata.vzrrecord"));
        controller.reset();
    }
}

// A report file that can never be read (an I/O error at every read) holds its report back in a few launches
// only; then the report goes once, without that file and with the rest.
TEST_F(CrashReportingUploadTest, AReportFileThatCanNeverBeReadHoldsItsReportBackAFewLaunchesOnly) {
    ASSERT_TRUE(files->prepareForNewLaunch());
    const std::string dir = earlierReport("A");
    controllerWriteFile(dir + "/log_a.vzrrecord", "{\"log\":{}}\n");
    plat::sim::Faults::fail("file.read", "/A/log_a.vzrrecord", EIO, plat::sim::Faults::kAlways);
    for (int launch = 1; launch <= VZRPackageReportOperation::kMaxAttemptsHeldBack; ++launch) {
        SCOPED_TRACE(launch);
        fs::remove_all(files->activePath() + "/" + executionId);
        ASSERT_NO_FATAL_FAILURE(startKeepingTheReport(files->processingPath() + "/A"));
        EXPECT_TRUE(exists(files->processingPath() + "/A/log_a.vzrrecord"));
    }
    relaunchUntilBothStagesAreEmpty(1);
    ASSERT_EQ(reports->reports().size(), 1u) << "sent once";
    const auto report = reports->reports()[0];
    EXPECT_EQ(report.reportId, "A");
    EXPECT_TRUE(report.part("signal.vzrrecord"));
    EXPECT_FALSE(report.part("log_a.vzrrecord"));
}

TEST_F(CrashReportingUploadTest, AFailedUploadIsRetriedAfterTenMinutes) {
    ASSERT_TRUE(files->prepareForNewLaunch());
    earlierReport("A");
    reports->scriptNext(devserver::Reply::json(404, "{}"));
    ASSERT_TRUE(start());
    EXPECT_TRUE(VZRCrashReportingController::hasReportsInFlight()) << "its upload is on its way";
    ASSERT_TRUE(waitForReports(1));
    // The failure reaches the controller, which waits ten minutes of (virtual) time before the next try.
    ASSERT_TRUE(plat::Virtual::runUntil(
        [&] { return console.nslog().find("report submission failed") != std::string::npos; }, 10.0));
    ASSERT_TRUE(plat::Virtual::runUntil([&] { return !controller->reportsInFlight(); }, 10.0))
        << "nothing is on its way while the retry waits";
    plat::Virtual::advanceBy(kVZRUploadRetryDelay - 1);
    plat::Virtual::runUntil([] { return false; }, 0.3);
    EXPECT_EQ(reports->reports().size(), 1u);
    plat::Virtual::advanceBy(2);
    ASSERT_TRUE(plat::Virtual::runUntil([&] { return reports->reports().size() >= 2; }, 10.0)) << console.nslog();
    EXPECT_EQ(reports->reports()[1].reportId, "A");
    ASSERT_TRUE(plat::Virtual::runUntil([&] { return controllerNames(files->preparedPath()).empty(); }, 5.0));
    EXPECT_NE(console.nslog().find("[Vuzidorazav:Crash] report submission failed with error"), std::string::npos);
    EXPECT_NE(console.nslog().find("[Vuzidorazav:Crash] re-attempting report submission"), std::string::npos);
}

} // namespace
