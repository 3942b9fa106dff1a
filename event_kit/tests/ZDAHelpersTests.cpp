// The kit's helpers: lifecycle sampling by installation hash, the repeating timer in virtual time, process
// activities with background tasks, the debug logger and the host application's Info.plist checks.

#include "event_kit/ZDAActivity.hpp"
#include "event_kit/ZDAApplication.hpp"
#include "event_kit/ZDAEventFilter.hpp"
#include "event_kit/ZDALogger.hpp"
#include "event_kit/ZDATimer.hpp"

#include "platform/dispatch/Backend.hpp"
#include "platform/foundation/Console.hpp"
#include "platform/foundation/ProcessInfo.hpp"
#include "platform/foundation/String.hpp"
#include "platform/uikit/SimApp.hpp"
#include "platform/uikit/UIDevice.hpp"
#include "testing/FixtureBundle.hpp"
#include "testing/TempAppHome.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using plat::Value;

// An installation ID whose hash is `target`: "install-" and seven printable ASCII units, worked out rather than
// searched for. The hash is a polynomial in 31 over the units, so with seven units from ' ' (0x20) upwards the
// rest `target - hash(prefix) * 31^7 - hash of seven spaces` (mod 2^32) is written in base 31, which seven
// digits hold whole (31^7 > 2^32); each digit is added to its space.
std::string installationIDWithHash(int32_t target) {
    // The hash of prefix plus units equals hash(prefix) * 31^7 + hash(units), all mod 2^32. So
    // fixing the prefix leaves seven units to be solved for.
    const std::string prefix = "install-";
    constexpr int kUnits = 7;
    uint32_t power = 1; // 31^7 mod 2^32
    uint32_t spaces = 0;
    // Each round multiplies `power` by 31 once, ending at 31^7 mod 2^32. `spaces` is built the way
    // the hash is, so it ends as the hash of seven ' ' units.
    for (int i = 0; i < kUnits; ++i) {
        power *= 31u;
        spaces = spaces * 31u + 0x20u;
    }
    // Cast to unsigned so every product and difference below wraps mod 2^32 instead of overflowing
    // a signed int.
    const uint32_t prefixHash = static_cast<uint32_t>(ZDAEventFilter::javaHashCodeForString(prefix));
    // All three operands are uint32_t, so the difference wraps in 32 bits before widening. `rest`
    // therefore lies in [0, 2^32) and fits seven base-31 digits.
    uint64_t rest = static_cast<uint32_t>(target) - prefixHash * power - spaces;
    std::string units(kUnits, ' ');
    // Digits are filled from the last unit backwards, least significant first. Each unit is 0x20
    // plus a digit of at most 30, so at most 0x3E. That keeps every unit one printable ASCII byte
    // and one UTF-16 unit.
    for (int i = kUnits - 1; i >= 0; --i) {
        units[static_cast<size_t>(i)] = static_cast<char>(0x20 + rest % 31);
        rest /= 31;
    }
    return prefix + units;
}

// "abc" works out as 97 * 961 + 98 * 31 + 99 = 93217 + 3038 + 99 = 96354. The empty string hashes
// to 0.
TEST(ZDASampling, JavaHashOverUTF16Units) {
    EXPECT_EQ(ZDAEventFilter::javaHashCodeForString("abc"), 96354);
    EXPECT_EQ(ZDAEventFilter::javaHashCodeForString(""), 0);
    // U+1F600 is the two units D83D DE00: 0xD83D * 31 + 0xDE00.
    EXPECT_EQ(ZDAEventFilter::javaHashCodeForString("\xF0\x9F\x98\x80"), 0xD83D * 31 + 0xDE00);
    // Long strings wrap in 32 bits instead of overflowing.
    EXPECT_EQ(ZDAEventFilter::javaHashCodeForString("polygenelubricants"), INT32_MIN);
    // This round trip covers both signs and INT32_MIN, whose unsigned form is 2^31. It checks the
    // helper that the sampling cases below rely on.
    for (int32_t target : {30, 31, -30, -31, INT32_MIN}) {
        EXPECT_EQ(ZDAEventFilter::javaHashCodeForString(installationIDWithHash(target)), target);
    }
}

// The table pins the rule for lifecycle events. An ID is kept when its hash is a multiple of the
// factor: 30 and -30 for 10, 31 for 31. Hashes 31 and -31 are dropped at 10. A factor of 1, 0 or a
// negative one keeps every ID.
TEST(ZDASampling, AnInstallationKeepsAllOrNoneOfItsLifecycleEvents) {
    const ZDAEventFilter filter;
    const ZDALifecycleEvent launched("app_launched");
    struct Case {
        int32_t hash;
        int64_t factor;
        bool discarded;
    } cases[] = {
        {30, 10, false}, {31, 10, true}, {-30, 10, false}, {-31, 10, true}, {31, 1, false}, {31, 0, false},
        {31, -5, false}, {31, 31, false},
    };
    for (const auto& c : cases) {
        const std::string id = installationIDWithHash(c.hash);
        EXPECT_EQ(filter.shouldDiscardEvent(&launched, std::nullopt, id, c.factor), c.discarded)
            << "hash " << c.hash << " factor " << c.factor;
    }
    const std::string dropped = installationIDWithHash(31);
    // The second argument being set keeps even an ID that factor 10 drops.
    EXPECT_FALSE(filter.shouldDiscardEvent(&launched, std::string("beta"), dropped, 10)) << "beta testers keep all";
    EXPECT_FALSE(filter.shouldDiscardEvent(&launched, std::nullopt, std::nullopt, 10)) << "no ID keeps all";
    // A null event is discarded even with factor 1 and no installation ID.
    EXPECT_TRUE(filter.shouldDiscardEvent(nullptr, std::nullopt, std::nullopt, 1));

    // These three events, an app_installed lifecycle event, a custom event and a predefined search
    // event, are not sampled. They survive an ID that drops app_launched at factor 10, while the
    // crash event does not.
    const ZDALifecycleEvent installed("app_installed");
    const ZDACustomEvent custom("x", std::nullopt);
    auto predefined = ZDAPredefinedEvent::searchEventWithQuery("q", std::nullopt);
    const ZDACrashEvent crash(plat::Date(1), 1);
    for (const ZDAEvent* kept : {static_cast<const ZDAEvent*>(&installed), static_cast<const ZDAEvent*>(&custom),
                                 static_cast<const ZDAEvent*>(predefined.get())}) {
        EXPECT_FALSE(filter.shouldDiscardEvent(kept, std::nullopt, dropped, 10)) << kept->name();
    }
    EXPECT_TRUE(filter.shouldDiscardEvent(&crash, std::nullopt, dropped, 10)) << "crashes are sampled too";
    // These are the eight lifecycle names for which sampling is enabled.
    for (const char* name : {"app_launched", "app_terminated", "app_crashed", "app_memory_warning",
                             "app_entered_background", "app_entered_foreground", "app_became_inactive",
                             "app_became_active"}) {
        EXPECT_TRUE(filter.samplingEnabledForEventType(name)) << name;
    }
}

// The timer runs in virtual time. Each `advanceBy` moves the clock, and `runUntilIdle` drains what
// came due.
TEST(ZDATimerTest, FiresEveryIntervalOnTheOperationQueue) {
    auto queue = plat::OperationQueue::create("zda.timer.test");
    int fired = 0;
    auto timer = ZDATimer::make(60, queue, "flush", [&] { ++fired; });
    // The tolerance is expected to be 6 for this 60-second interval.
    EXPECT_EQ(timer->tolerance(), 6);
    EXPECT_EQ(timer->timerIdentifier(), "flush");
    // 59.5 seconds stops just short of the first deadline. The extra 0.5 reaches exactly 60, one
    // interval after creation.
    plat::Virtual::advanceBy(59.5);
    plat::Virtual::runUntilIdle();
    EXPECT_EQ(fired, 0);
    plat::Virtual::advanceBy(0.5);
    plat::Virtual::runUntilIdle();
    EXPECT_EQ(fired, 1) << "first fire one interval after creation";
    plat::Virtual::advanceBy(60);
    plat::Virtual::runUntilIdle();
    EXPECT_EQ(fired, 2);

    // Destroying the timer must cancel its scheduled fire. Otherwise 600 more seconds would fire
    // it ten times and leave a pending timer behind.
    timer.reset();
    plat::Virtual::advanceBy(600);
    plat::Virtual::runUntilIdle();
    EXPECT_EQ(fired, 2) << "a destroyed timer runs nothing";
    EXPECT_TRUE(plat::Virtual::pendingTimers().empty());
}

// Each test gets a fresh app home. `tasks()` reads the background tasks the simulated app has
// recorded so far.
class ZDAActivityTest : public ::testing::Test {
protected:
    plat::test::TempAppHome home_;

    static std::vector<plat::sim::BackgroundTaskRecord> tasks() {
        return plat::sim::App::recorder().backgroundTasks();
    }
};

// The cases show only bits 0x4000 and 0x8000 ask for a background task. The low byte 0x00FF alone
// asks for none. A process activity is begun in every case.
TEST_F(ZDAActivityTest, BackgroundTasksOnlyForTheTerminationOptions) {
    plat::test::FixtureBundle(home_.root() + "/App.app", plat::Dictionary{{"CFBundleIdentifier", Value("a.b")}}).makeMain();
    struct Case {
        uint64_t options;
        bool task;
    } cases[] = {{0, false}, {0x00FF, false}, {0x4000, true}, {0x8000, true}, {0xC0FF, true}};
    for (const auto& c : cases) {
        const size_t before = tasks().size();
        auto activity = ZDAActivity::beginActivity("upload", c.options);
        EXPECT_TRUE(activity->processInfoToken().has_value());
        EXPECT_EQ(activity->backgroundTaskIdentifier() != plat::UIBackgroundTaskInvalid, c.task) << c.options;
        // The count is compared with the count before this case, because the recorder keeps tasks
        // from earlier cases.
        ASSERT_EQ(tasks().size(), before + (c.task ? 1 : 0));
        if (c.task) {
            EXPECT_EQ(tasks().back().name, "upload");
        }
        activity->end();
        activity->end(); // harmless
        EXPECT_FALSE(activity->processInfoToken().has_value());
        EXPECT_EQ(activity->backgroundTaskIdentifier(), plat::UIBackgroundTaskInvalid);
        if (c.task) {
            EXPECT_TRUE(tasks().back().ended);
        }
    }
    // One process activity was begun per case, five in all. Every one is ended and carries the
    // activity name as its reason.
    const auto activities = plat::sim::Process::activities();
    ASSERT_EQ(activities.size(), 5u);
    for (const auto& a : activities) {
        EXPECT_TRUE(a.ended);
        EXPECT_EQ(a.reason, "upload");
    }
}

// The activity asks for a task with 0x8000 and passes an expiration handler.
TEST_F(ZDAActivityTest, ExpirationCallsTheHandlerThenEndsTheTask) {
    plat::test::FixtureBundle(home_.root() + "/App.app", plat::Dictionary{}).makeMain();
    bool handled = false;
    auto activity = ZDAActivity::beginActivity("events", 0x8000, [&] {
        handled = true;
        EXPECT_FALSE(tasks().back().ended) << "the handler runs before the task ends";
    });
    // Expiring the tasks and then draining the queues lets any work queued by the expiration run
    // before the checks.
    plat::sim::App::expireBackgroundTasks();
    plat::Virtual::runUntilIdle();
    EXPECT_TRUE(handled);
    EXPECT_TRUE(tasks().back().expired);
    EXPECT_TRUE(tasks().back().ended);
    EXPECT_EQ(activity->backgroundTaskIdentifier(), plat::UIBackgroundTaskInvalid);
    // Expiration ends only the background task. The process activity stays until the activity
    // itself is ended or destroyed.
    EXPECT_TRUE(activity->processInfoToken().has_value()) << "the process activity lasts until the end";
    // The console is captured before the activity is destroyed, so an attempt to end the
    // already-ended task a second time would show on stderr.
    plat::sim::ConsoleCapture console;
    activity.reset();
    EXPECT_EQ(console.err().find("Can't end BackgroundTask"), std::string::npos) << "not ended a second time";
    EXPECT_TRUE(plat::sim::Process::activities().back().ended) << "destroying an activity ends it";
}

// Every event begins and ends an activity: its cost must not grow with the number of events logged before.
TEST_F(ZDAActivityTest, AnActivityCostsTheSameHoweverManyCameBefore) {
    // Each round begins and ends 2000 activities. The fastest of five rounds is taken to damp
    // scheduling noise.
    constexpr int kPairs = 2000;
    const auto fastestRound = [] {
        auto best = std::chrono::steady_clock::duration::max();
        for (int round = 0; round < 5; ++round) {
            const auto start = std::chrono::steady_clock::now();
            for (int i = 0; i < kPairs; ++i)
                ZDAActivity::beginActivity("ze.dereduv.RecordEvent", 0xC000)->end();
            best = std::min(best, std::chrono::steady_clock::now() - start);
        }
        return best;
    };
    const auto fresh = fastestRound();
    // 60000 activities between the two measurements build up whatever history the activity
    // bookkeeping keeps.
    for (int i = 0; i < 60000; ++i)
        ZDAActivity::beginActivity("ze.dereduv.RecordEvent", 0xC000)->end();
    const auto later = fastestRound();
    // Linear bookkeeping makes the later rounds some twenty times slower; the bound leaves room for a busy machine.
    EXPECT_LT(later, fresh * 4) << std::chrono::duration<double, std::milli>(fresh).count() << " ms fresh, "
                                << std::chrono::duration<double, std::milli>(later).count() << " ms later";
}

// An Info.plist whose NSExtension entry names a point identifier makes the host an extension, with
// no shared application object. So no background task can be begun there.
TEST_F(ZDAActivityTest, NoTaskInAnExtensionOrWithoutMultitasking) {
    plat::test::FixtureBundle(home_.root() + "/Ext.appex",
                              plat::Dictionary{{"NSExtension", Value(plat::Dictionary{{"NSExtensionPointIdentifier",
                                                                                       Value("com.x.widget")}})}})
        .makeMain();
    EXPECT_TRUE(ZDAApplication::hostApplication().isExtension());
    EXPECT_EQ(ZDAApplication::hostApplication().appSharedInstance(), nullptr);
    auto inExtension = ZDAActivity::beginActivity("x", 0xC000);
    EXPECT_EQ(inExtension->backgroundTaskIdentifier(), plat::UIBackgroundTaskInvalid);

    plat::test::FixtureBundle(home_.root() + "/App.app", plat::Dictionary{}).makeMain();
    // This override makes the device report no multitasking, with everything else left as it is.
    struct NoMultitasking : plat::DeviceFacts {
        bool multitaskingSupported() const override { return false; }
    };
    plat::sim::setDeviceFacts(std::make_shared<NoMultitasking>());
    auto single = ZDAActivity::beginActivity("x", 0xC000);
    EXPECT_EQ(single->backgroundTaskIdentifier(), plat::UIBackgroundTaskInvalid);
    // The default device facts are restored so later tests see a multitasking device.
    plat::sim::setDeviceFacts(nullptr);
    // Neither case recorded a task.
    EXPECT_TRUE(tasks().empty());
}

// The operation begins its activity when made, with 0x4000 asking for a task. Its dependency on
// `work` makes it run after the block, even though it is queued first.
TEST_F(ZDAActivityTest, TheOperationEndsItsActivityWhenItRuns) {
    plat::test::FixtureBundle(home_.root() + "/App.app", plat::Dictionary{}).makeMain();
    auto queue = plat::OperationQueue::create("zda.activity.test");
    auto operation = ZDAActivityOperation::operationByStartingActivityName("write", 0x4000);
    bool workDone = false;
    auto work = plat::BlockOperation::create([&] { workDone = true; });
    operation->addDependency(work);
    EXPECT_TRUE(operation->activity()->processInfoToken().has_value()) << "begun when made";
    queue->addOperation(operation);
    queue->addOperation(work);
    plat::Virtual::runUntilIdle();
    EXPECT_TRUE(workDone);
    // Running the operation ended the process activity and the background task.
    EXPECT_FALSE(operation->activity()->processInfoToken().has_value());
    EXPECT_TRUE(tasks().back().ended);

    bool ran = false;
    // `performActivity` runs the block at once with a begun activity, and ends that activity when
    // the block returns.
    ZDAActivity::performActivity("block", 0, [&](ZDAActivity& a) {
        ran = true;
        EXPECT_TRUE(a.processInfoToken().has_value());
    });
    EXPECT_TRUE(ran);
    EXPECT_TRUE(plat::sim::Process::activities().back().ended);
}

// The shared logger starts with debug mode off. While it is off, neither form writes to the NSLog
// stream.
TEST(ZDALoggerTest, PrintsOnlyInDebugMode) {
    plat::sim::ConsoleCapture console;
    ZDALogger& logger = ZDALogger::sharedLogger();
    EXPECT_FALSE(logger.debugMode());
    logger.log("hidden %d", 1);
    logger.logWithLabel("WriteOperation", "hidden");
    EXPECT_EQ(console.nslog(), "");
    logger.setDebugMode(true);
    // Both formats are expanded, %d from an int and %@ from a Value.
    logger.log("shown %d", 2);
    logger.logWithLabel("WriteOperation", "also %@", Value("this"));
    const std::string out = console.nslog();
    // Each line starts with something before "] ", so the search begins at the tag. That tag is
    // "[Zuvidir]" or "[Zuvidir:label]" when a label is given.
    EXPECT_NE(out.find("] [Zuvidir] shown 2\n"), std::string::npos) << out;
    EXPECT_NE(out.find("] [Zuvidir:WriteOperation] also this\n"), std::string::npos) << out;
}

TEST(ZDAApplicationTest, InfoPlistValuesAndExtensionChecks) {
    // The values come straight from the Info.plist keys. A host with no dictionary at all, as in
    // the nullopt case, has no bundle identifier.
    const ZDAApplication app(plat::Dictionary{{"CFBundleIdentifier", Value("com.example.portal")},
                                              {"CFBundleVersion", Value("42")},
                                              {"CFBundleShortVersionString", Value("1.2")}});
    EXPECT_EQ(app.bundleIdentifier(), "com.example.portal");
    EXPECT_EQ(app.bundleVersion(), "42");
    EXPECT_EQ(app.shortVersionString(), "1.2");
    EXPECT_FALSE(app.isExtension());
    EXPECT_FALSE(ZDAApplication(std::nullopt).bundleIdentifier());

    // Only a dictionary whose NSExtensionPointIdentifier is a string makes an extension. A
    // non-dictionary entry is reported with its value. A missing or non-string point identifier is
    // reported as mal-formed.
    struct Case {
        Value extension;
        bool isExtension;
        const char* line;
    } cases[] = {
        {Value(plat::Dictionary{{"NSExtensionPointIdentifier", Value("com.x")}}), true, nullptr},
        {Value("oops"), false, "Error: NSExtension Info.plist entry is mal-formed oops\n"},
        {Value(plat::Dictionary{}), false, "Error: NSExtensionPointIdentifier Info.plist entry is mal-formed\n"},
        {Value(plat::Dictionary{{"NSExtensionPointIdentifier", Value(int64_t(3))}}), false,
         "Error: NSExtensionPointIdentifier Info.plist entry is mal-formed\n"},
    };
    for (const auto& c : cases) {
        plat::sim::ConsoleCapture console;
        // The captured console is cleared so each case sees only its own lines.
        plat::sim::Console::clearCaptured();
        const ZDAApplication ext(plat::Dictionary{{"NSExtension", c.extension}});
        EXPECT_EQ(ext.isExtension(), c.isExtension);
        if (c.line) {
            EXPECT_NE(console.nslog().find(c.line), std::string::npos) << console.nslog();
        } else {
            EXPECT_EQ(console.nslog(), "");
        }
    }
}

} // namespace
