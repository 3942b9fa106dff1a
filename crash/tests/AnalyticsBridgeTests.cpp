// The crash event to the analytics and the conversion of its events, with stand-in analytics classes.

#include "crash/VZRDCRAnalytics.hpp"

#include "crash/capture/tests/CrashContextFixture.hpp"

#include "platform/foundation/Console.hpp"
#include "platform/foundation/ProcessInfo.hpp"
#include "platform/runtime/Messaging.hpp"
#include "platform/runtime/Runtime.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include <string>
#include <vector>

namespace {

namespace rt = plat::rt;

// What the analytics class method received for one event.
struct SentAnalyticsEvent {
    std::string origin;
    std::string name;
    plat::Dictionary parameters;
};

// Function-local static, so the list is shared by every test in the process.
std::vector<SentAnalyticsEvent>& sentAnalyticsEvents() {
    static std::vector<SentAnalyticsEvent> sent;
    return sent;
}

std::vector<std::function<void(rt::ObjectPtr)>>& analyticsListeners() {
    static std::vector<std::function<void(rt::ObjectPtr)>> listeners;
    return listeners;
}

// The analytics client's class as the crash reporter finds it; `withListener` false leaves out the listener
// message, which makes the class unusable.
void registerFakeAnalytics(bool withListener = true) {
    // Installs the methods on the metaclass, so they answer messages sent to the class itself; the
    // event method keeps each call in sentAnalyticsEvents.
    rt::Class* meta = rt::metaclass(rt::registerClass("DAVAnalytics"));
    rt::replaceMethod(meta, "logInternalEventWithOrigin:name:parameters:",
                      [](rt::Object&, std::string origin, std::string name, plat::Dictionary parameters) {
                          sentAnalyticsEvents().push_back({std::move(origin), std::move(name), std::move(parameters)});
                      });
    // The listener method stores each listener and returns an empty object.
    if (withListener)
        rt::replaceMethod(meta, "addLogEventListener:", [](rt::Object&, std::function<void(rt::ObjectPtr)> l) {
            analyticsListeners().push_back(std::move(l));
            return rt::ObjectPtr();
        });
}

// A value object whose type tag selects which of its fields the accessor methods of TestDMSValue
// expose.
class FakeAnalyticsValue : public rt::Object {
public:
    explicit FakeAnalyticsValue(rt::Class* cls) : rt::Object(cls) {}
    int64_t type = 0;
    double d = 0;
    int64_t i = 0;
    std::string s;
};

class FakeAnalyticsEvent : public rt::Object {
public:
    explicit FakeAnalyticsEvent(rt::Class* cls) : rt::Object(cls) {}
    plat::Value name;
    plat::Dictionary parameters;
};

rt::Class* fakeValueClass() {
    // Registered once, on first use, with one accessor per field.
    static rt::Class* const cls = [] {
        rt::Class* c = rt::registerClass<FakeAnalyticsValue>("TestDMSValue");
        rt::addMethod(c, "valueType", [](FakeAnalyticsValue& v) { return v.type; });
        rt::addMethod(c, "doubleValue", [](FakeAnalyticsValue& v) { return v.d; });
        rt::addMethod(c, "int64Value", [](FakeAnalyticsValue& v) { return v.i; });
        rt::addMethod(c, "stringValue", [](FakeAnalyticsValue& v) { return v.s; });
        return c;
    }();
    return cls;
}

plat::Value fakeValue(int64_t type, double d, int64_t i, std::string s) {
    auto v = rt::make<FakeAnalyticsValue>(fakeValueClass());
    v->type = type;
    v->d = d;
    v->i = i;
    v->s = std::move(s);
    return plat::Value(rt::ObjectPtr(v));
}

// The name is a plat::Value so a test can build an event with no name.
rt::ObjectPtr fakeEvent(plat::Value name, plat::Dictionary parameters) {
    static rt::Class* const cls = [] {
        rt::Class* c = rt::registerClass<FakeAnalyticsEvent>("TestDMSEvent");
        rt::addMethod(c, "name", [](FakeAnalyticsEvent& e) { return e.name; });
        rt::addMethod(c, "parameters", [](FakeAnalyticsEvent& e) { return e.parameters; });
        return c;
    }();
    auto e = rt::make<FakeAnalyticsEvent>(cls);
    e->name = std::move(name);
    e->parameters = std::move(parameters);
    return e;
}

class AnalyticsBridgeTest : public crashtest::CrashContextTest {
protected:
    void SetUp() override {
        CrashContextTest::SetUp();
        // The arguments are set before initialize so the context sees them.
        plat::sim::Process::setArguments({"portal", "-DAVDebugEnabled"});
        ASSERT_TRUE(initialize());
    }
    // Captures console output for the whole test, from before SetUp runs.
    plat::sim::ConsoleCapture console;
};

TEST_F(AnalyticsBridgeTest, TheCrashEventCarriesTheTimeRoundedToTheMillisecond) {
    registerFakeAnalytics();
    // With the flag false, nothing is sent.
    VZRDCRAnalytics::logCrashWithTimeStamp(2.0007, false); // not Vedudodu mode, no flag
    EXPECT_TRUE(sentAnalyticsEvents().empty());
    VZRDCRAnalytics::logCrashWithTimeStamp(2.0007, true);
    ASSERT_EQ(sentAnalyticsEvents().size(), 1u);
    const SentAnalyticsEvent& e = sentAnalyticsEvents()[0];
    EXPECT_EQ(e.origin, "vzx");
    EXPECT_EQ(e.name, "_ae");
    // 2.0007 s becomes 2000.7 ms, rounded to 2001; "_r" and "fatal" are both 1.
    EXPECT_EQ(e.parameters, (plat::Dictionary{{"timestamp", plat::Value(int64_t{2001})},
                                              {"_r", plat::Value(int64_t{1})},
                                              {"fatal", plat::Value(int64_t{1})}}));
    EXPECT_NE(console.nslog().find("[Vuzidorazav:Crash:Reports:Event] Sending event."), std::string::npos);

    // The listener is passed on to the class's addLogEventListener and the registration is written
    // to the console.
    VZRDCRAnalytics::registerAnalyticsEventListener([](rt::ObjectPtr) {});
    EXPECT_EQ(analyticsListeners().size(), 1u);
    EXPECT_NE(console.nslog().find("[Vuzidorazav:Crash:Reports:Event] Registered Vedudodu Analytics event listener"),
              std::string::npos);
}

// The crash time comes from an earlier launch's record: a damaged one gives no time, or the latest time
// milliseconds hold, never an overflowed conversion.
TEST_F(AnalyticsBridgeTest, ACrashTimeOutOfRangeGivesABoundedTimestamp) {
    struct Case {
        double seconds;
        int64_t milliseconds;
    };
    // 1700000000.25 s is exactly 1700000000250 ms; -1 gives 0; 2^64 s and about 2^63/1000 s both
    // exceed int64 milliseconds and give INT64_MAX; NaN and infinity give 0.
    for (const Case& c : {Case{1700000000.25, 1700000000250}, Case{-1, 0}, Case{18446744073709551615.0, INT64_MAX},
                          Case{9223372036854775.807, INT64_MAX}, Case{std::numeric_limits<double>::quiet_NaN(), 0},
                          Case{std::numeric_limits<double>::infinity(), 0}}) {
        SCOPED_TRACE(c.seconds);
        const plat::Dictionary params = VZRDCRAnalytics::buildLogParamsFromCrash(c.seconds);
        ASSERT_TRUE(params.find("timestamp"));
        EXPECT_EQ(params.find("timestamp")->asInt64(), c.milliseconds);
    }
}

TEST_F(AnalyticsBridgeTest, WithoutAUsableAnalyticsClassNothingIsSentAndNothingFails) {
    // Without the listener method the class is unusable, so even a crash call with the flag set
    // sends nothing and no listener is registered.
    registerFakeAnalytics(false);
    VZRDCRAnalytics::logCrashWithTimeStamp(5, true);
    VZRDCRAnalytics::registerAnalyticsEventListener([](rt::ObjectPtr) {});
    EXPECT_TRUE(sentAnalyticsEvents().empty());
    EXPECT_EQ(console.nslog().find("Registered"), std::string::npos);
}

TEST_F(AnalyticsBridgeTest, EventsConvertEveryKnownValueTypeAndDropTheRest) {
    // Type 0 carries a double, 1 an int64 and 2 a string; type 7 is unknown, and "plain" is not a
    // value object at all.
    const auto event = fakeEvent(plat::Value("purchase"), plat::Dictionary{{"price", fakeValue(0, 9.5, 0, "")},
                                                                          {"count", fakeValue(1, 0, -3, "")},
                                                                          {"odd", fakeValue(7, 0, 0, "")},
                                                                          {"item", fakeValue(2, 0, 0, "book")},
                                                                          {"plain", plat::Value("not an object")}});
    const auto converted = VZRDAVAEventToDictionary(event);
    ASSERT_TRUE(converted);
    EXPECT_EQ(converted->find("name")->asString(), "purchase");
    // Only the three known types survive; "odd" is dropped with a warning in sdk.log, and "plain"
    // is dropped as well.
    EXPECT_EQ(converted->find("parameters")->asDictionary(),
              (plat::Dictionary{{"price", plat::Value(9.5)},
                                {"count", plat::Value(int64_t{-3})},
                                {"item", plat::Value("book")}}));
    EXPECT_NE(sdkLog().find("WARN  [VZRDAVValueToAllowableType:"), std::string::npos);
    EXPECT_NE(sdkLog().find("] Unexpected DAVAValue type\n"), std::string::npos);

    // An event without a name gives no dictionary and a log message.
    EXPECT_FALSE(VZRDAVAEventToDictionary(fakeEvent(plat::Value(), {})));
    EXPECT_NE(sdkLog().find("] Event name is nil\n"), std::string::npos);
    // An event with no parameters still converts, to an empty parameter dictionary.
    EXPECT_EQ(VZRDAVAEventToDictionary(fakeEvent(plat::Value("e"), {}))->find("parameters")->asDictionary().size(),
              0u);
}

} // namespace
