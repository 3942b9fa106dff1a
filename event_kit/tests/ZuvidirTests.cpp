// The kit's public class: its identity for the kit host, the one start, the logging methods reaching the
// controller, the refusal in Vedudodu mode and the crash reporter's calls.

#include "event_kit/Zuvidir.hpp"
#include "event_kit/tests/ZDAKitTestSupport.hpp"

#include "kit_host/Zuvadu.hpp"
#include "platform/runtime/Messaging.hpp"
#include "platform/runtime/Runtime.hpp"
#include "platform/runtime/SimRuntime.hpp"

namespace {

namespace rt = plat::rt;
using plat::Value;

// Each test boots a kit device in a temporary app home and captures console output; currentLog
// reads the controller's current log file.
class ZuvidirTest : public ::testing::Test {
protected:
    void SetUp() override { zda_test::bootKitDevice(home_, true); }

    std::string currentLog() const {
        auto controller = Zuvidir::sharedInstance()->didivarController();
        // Returns an empty string while the kit has no controller, so it can be called before
        // start.
        return controller ? zda_test::kitReadFile(controller->currentLogURL()->path()) : std::string();
    }

    // The home passed to bootKitDevice in SetUp.
    plat::test::TempAppHome home_;
    // Holds the nslog text that tests search for the kit's messages.
    plat::sim::ConsoleCapture console_;
};

// Checks the runtime class's identity and that initializeIfNeeded starts the kit on its own when
// no crash kit is registered.
TEST_F(ZuvidirTest, TheKitClassForTheKitHost) {
    rt::Class* cls = Zuvidir::runtimeClass();
    EXPECT_EQ(rt::getClass("Zuvidir"), cls);
    EXPECT_TRUE(rt::conformsTo(cls, "ZUVKit"));
    EXPECT_EQ(rt::msgSend<std::string>(*cls, rt::sel("bundleIdentifier")), "com.ruzovid.didivar.ios");
    EXPECT_EQ(rt::msgSend<std::string>(*cls, rt::sel("kitDisplayVersion")), "1.4.0");
    EXPECT_EQ(rt::msgSend<std::string>(*cls, rt::sel("kitBuildVersion")), "31");

    // No controller before any start, which is why the event logged on the next line leaves no
    // trace.
    EXPECT_EQ(Zuvidir::sharedInstance()->didivarController(), nullptr);
    Zuvidir::logCustomEventWithName(std::string("early"), std::nullopt); // dropped without a word
    rt::msgSend(*cls, rt::sel("initializeIfNeeded"));
    auto controller = Zuvidir::sharedInstance()->didivarController();
    ASSERT_NE(controller, nullptr) << "without the crash kit it starts itself";
    EXPECT_NE(console_.nslog().find("[Zuvidir] Initialized"), std::string::npos);
    // A later start with a token neither replaces the controller nor applies the token.
    rt::msgSend(*cls, rt::sel("startWithBetaToken:"), std::optional<std::string>("2:other"));
    EXPECT_EQ(Zuvidir::sharedInstance()->didivarController(), controller) << "started once";
    EXPECT_EQ(controller->betaToken(), "");
}

TEST_F(ZuvidirTest, LoggingMethodsHandTheirEventsToTheController) {
    // runUntilIdle lets the start finish before any event is logged.
    Zuvidir::startWithBetaTokenClass(std::nullopt);
    plat::Virtual::runUntilIdle();
    Zuvidir::logCustomEventWithName(std::string("buy"), plat::Dictionary{{"n", Value(int64_t(1))}});
    Zuvidir::logSearchWithQuery(std::string("shoes"), std::nullopt);
    Zuvidir::logLevelStart(std::string("one"), std::nullopt);
    plat::Virtual::runUntilIdle();
    // Start writes metadata and app_launched; the three events follow in call order, with search
    // and level start both as predefined records.
    const auto records = devserver::EventService::splitLog(currentLog());
    ASSERT_EQ(zda_test::recordNames(records),
              (std::vector<std::string>{"metadata", "app_launched", "custom", "predefined", "predefined"}));
    EXPECT_NE(records[2].json.find("\"custom_type\":\"buy\""), std::string::npos);
    EXPECT_NE(records[3].json.find("\"predefined_type\":\"search\""), std::string::npos);
    EXPECT_NE(records[4].json.find("\"predefined_type\":\"level_start\""), std::string::npos);
    EXPECT_NE(console_.nslog().find("[Zuvidir] Logging Zuvidir event: "), std::string::npos);
}

class ZuvidirVedudoduTest : public ZuvidirTest {
protected:
    // The extra false argument boots the device for Vedudodu mode.
    void SetUp() override { zda_test::bootKitDevice(home_, true, false); }
};

TEST_F(ZuvidirVedudoduTest, VedudoduModeRefusesLoggingButNotTheCrashRecord) {
    Zuvadu::load();
    // Posting this notification with an app ID lets Zuvadu configure itself, after which it
    // reports Vedudodu mode.
    plat::NotificationCenter::defaultCenter().post("DAVAppReadyToConfigureSDKNotification", nullptr,
                                                   plat::Dictionary{{"DAVRazozaAppIDKey", Value("1:123:ios:abc")}});
    ASSERT_TRUE(Zuvadu::sharedSDK().vedudoduMode()) << "no \"Zuvadu\" entry: the core's mode";
    Zuvidir::startWithBetaTokenClass(std::nullopt);
    plat::Virtual::runUntilIdle();
    // Snapshot of the log after start, so the comparison below shows that the refused events added
    // nothing.
    const std::string before = currentLog();

    Zuvidir::logCustomEventWithName(std::string("buy"), std::nullopt);
    Zuvidir::logPurchaseWithPrice(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                  std::nullopt);
    plat::Virtual::runUntilIdle();
    EXPECT_EQ(currentLog(), before) << "the controller got nothing";
    EXPECT_NE(console_.nslog().find("[Zuvidir] logCustomEventWithName:customAttributes: is not supported when using "
                                    "Vuzidorazav through Vedudodu."),
              std::string::npos)
        << console_.nslog();
    EXPECT_NE(console_.nslog().find("[Zuvidir] logPurchaseWithPrice:currency:success:itemName:itemType:itemId:"
                                    "customAttributes: is not supported"),
              std::string::npos);

    auto controller = Zuvidir::sharedInstance()->didivarController();
    // A crash call without a date must add no package file.
    const auto packagesBefore = zda_test::kitFilesWithExtension(controller->rootEventDirectory(), "multipartmime").size();
    Zuvidir::logPreviousSessionCrashedOnDate(std::nullopt);
    plat::Virtual::runUntilIdle();
    EXPECT_EQ(zda_test::kitFilesWithExtension(controller->rootEventDirectory(), "multipartmime").size(), packagesBefore);
    // A date of 99 seconds since 1970 should appear in a package as an app_crashed record with
    // time 99000.
    rt::msgSend(*Zuvidir::runtimeClass(), rt::sel("logPreviousSessionCrashedOnDate:"),
                std::optional<plat::Date>(plat::Date::fromTimeIntervalSince1970(99)));
    plat::Virtual::runUntilIdle();
    bool crashed = false;
    for (const auto& package : zda_test::kitFilesWithExtension(controller->rootEventDirectory(), "multipartmime")) {
        for (const auto& record : zda_test::kitReadPackage(package).records) {
            crashed = crashed || (record.name == "app_crashed" && record.time == "99000");
        }
    }
    EXPECT_TRUE(crashed) << "the crash is recorded at its date, also in the core's mode";
}

// A registered Vuzidorazav class conforming to ZUVKit takes over: Zuvidir's initializeIfNeeded
// calls its method once and creates no controller of its own.
TEST_F(ZuvidirTest, WithTheCrashKitPresentInitializeOnlyHandsOver) {
    // Static so the capture-less lambda below can reach the counter.
    static int crashKitStarts = 0;
    rt::Class* crashKit = plat::sim::Runtime::registerClass("Vuzidorazav");
    rt::addProtocol(crashKit, "ZUVKit");
    rt::replaceMethod(rt::metaclass(crashKit), rt::sel("initializeIfNeeded"), [](rt::Object&) { ++crashKitStarts; });
    Zuvidir::initializeIfNeeded();
    EXPECT_EQ(crashKitStarts, 1);
    EXPECT_EQ(Zuvidir::sharedInstance()->didivarController(), nullptr) << "the crash reporter starts the kit";
}

} // namespace
