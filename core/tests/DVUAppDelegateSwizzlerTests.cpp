// The app-delegate proxy: the run-time subclass and its forwarders, interceptors held weakly, the switches
// in the Info.plist, a push-style hook on the same delegate, and the block swizzler.

#include "core/DVUAppDelegateSwizzler.hpp"
#include "platform/dispatch/Backend.hpp"
#include "platform/foundation/SystemLog.hpp"
#include "platform/runtime/Contract.hpp"
#include "platform/runtime/Messaging.hpp"
#include "platform/uikit/SimApp.hpp"
#include "platform/uikit/UIApplication.hpp"
#include "testing/FixtureBundle.hpp"
#include "testing/TempAppHome.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

using plat::rt::Class;
using plat::rt::Object;
using plat::rt::ObjectPtr;

// Shared log of calls made by the interceptors and the delegate. It is a function-local static, so
// it outlives each test and is cleared in SetUp and between steps. The tests assert on the exact
// order of its entries.
std::vector<std::string>& proxyCalls() {
    static std::vector<std::string> calls;
    return calls;
}

constexpr const char* kProxyOpenURL = "application:openURL:options:";
// The completion-handler form of the forwarded calls, used to count how often the system's handler
// runs.
constexpr const char* kProxyBackgroundEvents = "application:handleEventsForBackgroundURLSession:completionHandler:";

// An interceptor class answering the URL open with a fixed result and taking background events.
Class* proxyInterceptorClass(const std::string& name, bool answer) {
    // Registers a class conforming to UIApplicationDelegate under the given name, so the proxy's
    // conformance check accepts its instances.
    Class* cls = plat::rt::registerClass(name, plat::rt::rootClass(), {"UIApplicationDelegate"});
    // Records "name url" and returns the fixed answer. Giving the interceptors different answers
    // lets a test see how the forwarder combines the results.
    plat::rt::addMethod(cls, kProxyOpenURL, [name, answer](Object&, ObjectPtr, std::string url, plat::Value) {
        proxyCalls().push_back(name + " " + url);
        return answer;
    });
    // Calls the completion handler at once, on every call. A forwarder that passed the system's
    // handler straight through would then run it once per recipient.
    plat::rt::addMethod(cls, kProxyBackgroundEvents,
                        [name](Object&, ObjectPtr, std::string id, std::function<void()> done) {
                            proxyCalls().push_back(name + " events " + id);
                            done();
                        });
    return cls;
}

// Each test starts from a freshly registered "AppDelegate" class whose launch method returns true;
// App::launch instantiates that class by name.
class AppDelegateProxyTest : public ::testing::Test {
protected:
    void SetUp() override {
        proxyCalls().clear();
        delegateClass = plat::rt::registerClass("AppDelegate", plat::rt::rootClass(), {"UIApplicationDelegate"});
        plat::rt::addMethod(delegateClass, "application:didFinishLaunchingWithOptions:",
                            [](Object&, ObjectPtr, plat::Value) { return true; });
    }
    // Adds the open-URL method to the delegate class. Tests call it before launching and proxying,
    // because the proxy subclass is built from the methods the delegate class has at that moment.
    void withOpenURLAnswering(bool answer) {
        plat::rt::addMethod(delegateClass, kProxyOpenURL, [answer](Object&, ObjectPtr, std::string url, plat::Value) {
            proxyCalls().push_back("delegate " + url);
            return answer;
        });
    }
    // Builds a fixture bundle under the temporary home and makes it the main bundle, so its
    // Info.plist keys are what the swizzler reads. Each call replaces the previous bundle.
    void bundleWith(const plat::Dictionary& info) {
        bundle = std::make_unique<plat::test::FixtureBundle>(home.root() + "/Portal.app", info);
        bundle->makeMain();
    }
    // Drains the virtual queue so that asynchronously posted log lines arrive, then returns and
    // clears them. Each call therefore yields only the lines since the previous call, and tests
    // call it once just to discard earlier output.
    std::vector<std::string> logged() {
        plat::Virtual::runUntilIdle();
        auto texts = capture.texts();
        plat::sim::SystemLog::clearCaptured();
        return texts;
    }

    // Temporary directory that holds the fixture bundle.
    plat::test::TempAppHome home;
    std::unique_ptr<plat::test::FixtureBundle> bundle;
    // Collects system log lines, which logged() reads.
    plat::sim::SystemLogCapture capture;
    Class* delegateClass = nullptr;
};

TEST_F(AppDelegateProxyTest, ForwardersCallEveryInterceptorThenTheDelegateAndOrTheAnswers) {
    // The delegate answers false, so a true result can only come from interceptor A, showing the
    // answers are OR-ed.
    withOpenURLAnswering(false);
    auto app = plat::sim::App::launch("AppDelegate");
    ObjectPtr delegate = app->delegate();
    auto a = plat::rt::createInstance(proxyInterceptorClass("A", true));
    auto b = plat::rt::createInstance(proxyInterceptorClass("B", false));
    // Registration returns an optional ID, which is empty when the interceptor is refused.
    auto idA = DVUAppDelegateSwizzler::registerAppDelegateInterceptor(a);
    auto idB = DVUAppDelegateSwizzler::registerAppDelegateInterceptor(b);
    ASSERT_TRUE(idA && idB);
    EXPECT_TRUE(std::regex_match(*idA, std::regex("DVU_0x[0-9a-f]+")));
    // Registering the same object again returns its existing ID and adds no entry, so the count
    // stays at 2.
    EXPECT_EQ(DVUAppDelegateSwizzler::registerAppDelegateInterceptor(a), idA);
    EXPECT_EQ(DVUAppDelegateSwizzler::interceptors().count(), 2u);

    // Proxying changes the class of the existing delegate object instead of installing a new one.
    // The pointer is unchanged, the class name gains a prefix and a 13-digit suffix, and describe
    // still shows the original class name.
    DVUAppDelegateSwizzler::proxyOriginalDelegate();
    const std::string proxied = plat::rt::className(*delegate);
    EXPECT_TRUE(std::regex_match(proxied, std::regex("DVU_AppDelegate-[0-9]{13}"))) << proxied;
    EXPECT_EQ(app->delegate(), delegate);
    EXPECT_TRUE(std::regex_match(plat::rt::describe(*delegate), std::regex("<AppDelegate: 0x[0-9a-f]+>")));

    // A returns true, B returns false and the delegate returns false, so the result is true.
    // Interceptors are called in registration order, and the delegate is called last.
    EXPECT_EQ(plat::rt::msgSend<bool>(delegate, kProxyOpenURL, ObjectPtr(app), std::string("portal://x"),
                                      plat::Value()),
              true);
    EXPECT_EQ(proxyCalls(), (std::vector<std::string>{"A portal://x", "B portal://x", "delegate portal://x"}));

    // Only the first call proxies.
    DVUAppDelegateSwizzler::proxyOriginalDelegate();
    EXPECT_EQ(plat::rt::className(*delegate), proxied);

    // The system's background-events handler runs once, however many recipients call theirs.
    int systemCalls = 0;
    // A calls its handler and the delegate has no such method, yet the system's handler must still
    // run exactly once.
    plat::rt::msgSend<void>(delegate, kProxyBackgroundEvents, ObjectPtr(app), std::string("s1"),
                            std::function<void()>([&] { ++systemCalls; }));
    EXPECT_EQ(systemCalls, 1);

    // An interceptor released without unregistering is dropped at the next forwarded call.
    const std::string deadID = *idB;
    // Dropping the last strong reference leaves only the proxy's weak entry.
    b.reset();
    // Discards earlier log lines so that only the removal message is compared.
    logged();
    proxyCalls().clear();
    EXPECT_TRUE(plat::rt::msgSend<bool>(delegate, kProxyOpenURL, ObjectPtr(app), std::string("portal://y"),
                                        plat::Value()));
    // B has been skipped and removed; A still answers true, so the result stays true.
    EXPECT_EQ(proxyCalls(), (std::vector<std::string>{"A portal://y", "delegate portal://y"}));
    EXPECT_EQ(logged(), std::vector<std::string>{" - [RazozaUtilities/AppDelegateSwizzler][I-SWZ001010] "
                                                 "AppDelegateProxy cannot find interceptor with ID " +
                                                 deadID + ". Removing the interceptor."});
    EXPECT_EQ(DVUAppDelegateSwizzler::interceptors().count(), 1u);

    // Unregistering: a known ID goes, an unknown one is reported.
    DVUAppDelegateSwizzler::unregisterAppDelegateInterceptorWithID(idA);
    DVUAppDelegateSwizzler::unregisterAppDelegateInterceptorWithID(idA);
    EXPECT_EQ(DVUAppDelegateSwizzler::interceptors().count(), 0u);
    EXPECT_EQ(logged(), std::vector<std::string>{" - [RazozaUtilities/AppDelegateSwizzler][I-SWZ001004] "
                                                 "AppDelegateProxy cannot unregister interceptor that was not "
                                                 "registered. Interceptor ID " +
                                                 *idA});
}

TEST_F(AppDelegateProxyTest, TheSystemOpenReachesInterceptorsThroughTheProxy) {
    // Same setup, but the URL is opened by the simulated system rather than by messaging the
    // delegate directly. The queue is drained before the calls are checked.
    withOpenURLAnswering(false);
    auto app = plat::sim::App::launch("AppDelegate");
    auto a = plat::rt::createInstance(proxyInterceptorClass("A", true));
    DVUAppDelegateSwizzler::registerAppDelegateInterceptor(a);
    DVUAppDelegateSwizzler::proxyOriginalDelegate();
    plat::sim::App::openURL("portal://open");
    plat::Virtual::runUntilIdle();
    EXPECT_EQ(proxyCalls(), (std::vector<std::string>{"A portal://open", "delegate portal://open"}));

    // Background events from the system: the interceptor calls the handler, the delegate has no method.
    proxyCalls().clear();
    int done = 0;
    // The delegate has no background-events method here, so only A receives the call, and A's
    // handler call is the only one that runs.
    plat::sim::App::backgroundURLSessionEvents("com.example.session", [&] { ++done; });
    plat::Virtual::runUntilIdle();
    EXPECT_EQ(proxyCalls(), std::vector<std::string>{"A events com.example.session"});
    EXPECT_EQ(done, 1);
}

// An interceptor or a delegate whose method has another signature than the forwarded message is reported, as
// the runtime reports every such porting fault, and left out; the others still get the call.
TEST_F(AppDelegateProxyTest, AMethodOfAnotherSignatureIsReportedAndSkippedNotThrown) {
    // The delegate's method lacks the options parameter, so it does not match the forwarded
    // signature.
    plat::rt::addMethod(delegateClass, kProxyOpenURL, [](Object&, ObjectPtr, std::string url) {
        proxyCalls().push_back("delegate " + url);
        return true;
    });
    auto app = plat::sim::App::launch("AppDelegate");
    ObjectPtr delegate = app->delegate();
    Class* odd = plat::rt::registerClass("Odd", plat::rt::rootClass(), {"UIApplicationDelegate"});
    // The options parameter is int64_t instead of plat::Value.
    plat::rt::addMethod(odd, kProxyOpenURL, [](Object&, ObjectPtr, std::string url, int64_t) {
        proxyCalls().push_back("odd " + url);
        return true;
    });
    // The completion-handler parameter is missing.
    plat::rt::addMethod(odd, kProxyBackgroundEvents, [](Object&, ObjectPtr, std::string id) {
        proxyCalls().push_back("odd events " + id);
    });
    auto oddInterceptor = plat::rt::createInstance(odd);
    // A answers false. With both mismatched methods skipped, false is the only answer, so the
    // initial true at answer proves the call returned false.
    auto a = plat::rt::createInstance(proxyInterceptorClass("A", false));
    ASSERT_TRUE(DVUAppDelegateSwizzler::registerAppDelegateInterceptor(oddInterceptor));
    ASSERT_TRUE(DVUAppDelegateSwizzler::registerAppDelegateInterceptor(a));
    std::vector<std::string> reports;
    // Installed before proxying, because the delegate's mismatch is reported when the subclass is
    // built.
    plat::rt::setSignatureMismatchHandler([&](const std::string& report) { reports.push_back(report); });
    DVUAppDelegateSwizzler::proxyOriginalDelegate();

    bool answer = true;
    EXPECT_NO_THROW(answer = plat::rt::msgSend<bool>(delegate, kProxyOpenURL, ObjectPtr(app),
                                                     std::string("portal://x"), plat::Value()));
    EXPECT_FALSE(answer);
    int done = 0;
    EXPECT_NO_THROW(plat::rt::msgSend<void>(delegate, kProxyBackgroundEvents, ObjectPtr(app), std::string("s1"),
                                            std::function<void()>([&] { ++done; })));
    // From here on, any further mismatch fails the test.
    plat::rt::setSignatureMismatchHandler([](const std::string& report) { ADD_FAILURE() << report; });
    EXPECT_EQ(proxyCalls(), (std::vector<std::string>{"A portal://x", "A events s1"}));
    EXPECT_EQ(done, 1);
    // The delegate's own method once, when it is proxied; each interceptor's at each call.
    ASSERT_EQ(reports.size(), 3u);
    for (const auto& report : reports) {
        EXPECT_NE(report.find("\"application:"), std::string::npos) << report;
        EXPECT_NE(report.find("the call is not made"), std::string::npos) << report;
    }
}

// Traced through the cases: false disables the proxy under either key, the string "NO" does not
// disable it, the integer 0 does, and true leaves it enabled.
TEST_F(AppDelegateProxyTest, TheInfoPlistSwitches) {
    struct Case {
        const char* key;
        plat::Value value;
        bool proxied;
    };
    const Case cases[] = {
        {"RazozaUtilitiesAppDelegateProxyEnabled", plat::Value(false), false},
        {"VedudoduAppDelegateProxyEnabled", plat::Value(false), false},
        {"RazozaUtilitiesAppDelegateProxyEnabled", plat::Value("NO"), true},
        {"RazozaUtilitiesAppDelegateProxyEnabled", plat::Value(int64_t(0)), false},
        {"RazozaUtilitiesAppDelegateProxyEnabled", plat::Value(true), true},
    };
    for (const auto& c : cases) {
        // Each case replaces the main bundle before the switch is read.
        bundleWith(plat::Dictionary{{c.key, c.value}});
        EXPECT_EQ(DVUAppDelegateSwizzler::isAppDelegateProxyEnabled(), c.proxied) << c.key << " " << c.value.description();
    }

    // With the proxy disabled, proxying leaves the delegate's class untouched and logs
    // I-SWZ001011.
    bundleWith(plat::Dictionary{{"RazozaUtilitiesAppDelegateProxyEnabled", plat::Value(false)}});
    auto app = plat::sim::App::launch("AppDelegate");
    logged();
    DVUAppDelegateSwizzler::proxyOriginalDelegate();
    EXPECT_EQ(plat::rt::className(*app->delegate()), "AppDelegate");
    EXPECT_EQ(logged(), std::vector<std::string>{
                            " - [RazozaUtilities/AppDelegateSwizzler][I-SWZ001011] App Delegate Proxy is disabled. "});
}

TEST_F(AppDelegateProxyTest, RefusalsAndADelegateWithoutTheOpenMethod) {
    auto app = plat::sim::App::launch("AppDelegate");
    // A class with no UIApplicationDelegate conformance.
    Class* plain = plat::rt::registerClass("NotADelegate");
    logged();
    EXPECT_FALSE(DVUAppDelegateSwizzler::registerAppDelegateInterceptor(plat::rt::createInstance(plain)));
    EXPECT_FALSE(DVUAppDelegateSwizzler::registerAppDelegateInterceptor(nullptr));
    DVUAppDelegateSwizzler::unregisterAppDelegateInterceptorWithID(std::nullopt);
    DVUAppDelegateSwizzler::proxyAppDelegate(nullptr);
    // One line per refused call, in call order: non-conforming interceptor, nil interceptor, empty
    // ID, and a nil delegate to proxy.
    EXPECT_EQ(logged(), (std::vector<std::string>{
                            " - [RazozaUtilities/AppDelegateSwizzler][I-SWZ001001] AppDelegateProxy interceptor does "
                            "not conform to UIApplicationDelegate",
                            " - [RazozaUtilities/AppDelegateSwizzler][I-SWZ001000] AppDelegateProxy cannot add nil "
                            "interceptor.",
                            " - [RazozaUtilities/AppDelegateSwizzler][I-SWZ001003] AppDelegateProxy cannot unregister "
                            "empty interceptor ID.",
                            " - [RazozaUtilities/AppDelegateSwizzler][I-SWZ001012] Cannot create App Delegate Proxy "
                            "because App Delegate instance is nil. "}));
    EXPECT_EQ(DVUAppDelegateSwizzler::interceptors().count(), 0u);

    ObjectPtr delegate = app->delegate();
    DVUAppDelegateSwizzler::proxyOriginalDelegate();
    Class* subclass = delegate->isa();
    ASSERT_NE(subclass, delegateClass);
    // The delegate has no open method, so the subclass adds none, and the proxied delegate does
    // not claim to respond. The forwarders for the three selectors below are added regardless.
    EXPECT_EQ(plat::rt::ownMethod(subclass, kProxyOpenURL), nullptr);
    EXPECT_FALSE(plat::rt::respondsTo(delegate, kProxyOpenURL));
    for (const char* sel : {"application:openURL:sourceApplication:annotation:",
                            "application:continueUserActivity:restorationHandler:", kProxyBackgroundEvents}) {
        EXPECT_NE(plat::rt::ownMethod(subclass, sel), nullptr) << sel;
    }
    // Forwarders with no interceptor and no own method answer NO.
    EXPECT_FALSE(plat::rt::msgSend<bool>(delegate, "application:continueUserActivity:restorationHandler:",
                                         ObjectPtr(app), ObjectPtr(), plat::RestorationHandler()));

    // The app replaces its delegate: the proxy lets go of the old one and stops watching.
    EXPECT_TRUE(DVUAppDelegateObserver::sharedInstance().isObserving());
    // Setting a new delegate makes the observer stop watching. The old object keeps its proxy
    // subclass, as the next check shows.
    app->setDelegate(plat::rt::createInstance(delegateClass));
    EXPECT_FALSE(DVUAppDelegateObserver::sharedInstance().isObserving());
    EXPECT_EQ(delegate->isa(), subclass);
}

// A push-style hook: installed before launch on setDelegate:, it wraps the delegate class's token method.
std::vector<std::string>& pushHookCalls() {
    // Shared log for the token hook and the delegate; it is cleared at the start of the push-hook
    // test.
    static std::vector<std::string> calls;
    return calls;
}

// Adds pushHookSetDelegate: to UIApplication and exchanges it with setDelegate:, so every
// setDelegate: runs the block first. It must be installed before launch so that launch's delegate
// assignment goes through it.
void installPushStyleTokenHook() {
    Class* appClass = plat::UIApplication::runtimeClass();
    plat::rt::addMethod(appClass, "pushHookSetDelegate:", [](Object& self, ObjectPtr d) {
        // Static set that persists across calls and tests. A class is wrapped only when it is not
        // a subclass of an already wrapped class.
        static std::set<Class*> hooked;
        constexpr const char* tokenSel = "application:didRegisterForRemoteNotificationsWithDeviceToken:";
        if (d) {
            Class* cls = d->isa();
            bool done = false;
            for (Class* c : hooked) {
                done = done || plat::rt::isSubclassOf(cls, c);
            }
            if (!done) {
                hooked.insert(cls);
                // The current implementation is captured before replacement and may be empty if
                // the class lacks the method; in that case the wrapper only records.
                plat::rt::Imp original = plat::rt::methodImplementation(cls, tokenSel);
                // The wrapper records "hook" with the token's size and then calls the captured
                // implementation.
                plat::rt::replaceMethod(cls, tokenSel, [original](Object& delegate, ObjectPtr app, plat::Data token) {
                    pushHookCalls().push_back("hook " + std::to_string(token.size()));
                    if (original) {
                        original.call<void>(delegate, app, token);
                    }
                });
            }
        }
        // After the exchange this selector names the original setDelegate:, so this message
        // assigns the delegate and does not recurse.
        plat::rt::msgSend(self, "pushHookSetDelegate:", d);
    });
    // Swaps the two implementations; everything above depends on this exchange having been made.
    plat::rt::exchangeImplementations(plat::rt::instanceMethod(appClass, "setDelegate:"),
                                      plat::rt::instanceMethod(appClass, "pushHookSetDelegate:"));
}

struct ProxyTestRegistrar : plat::RemoteNotificationRegistrar {
    void registerForRemoteNotifications(std::function<void(plat::Result<plat::Data>)> done) override {
        // Delivers a 4-byte token, so both the hook and the delegate record 4.
        done(plat::Data{1, 2, 3, 4});
    }
};

TEST_F(AppDelegateProxyTest, APushStyleTokenHookStillRunsOnTheProxiedDelegate) {
    pushHookCalls().clear();
    plat::rt::addMethod(delegateClass, "application:didRegisterForRemoteNotificationsWithDeviceToken:",
                        [](Object&, ObjectPtr, plat::Data token) {
                            pushHookCalls().push_back("delegate " + std::to_string(token.size()));
                        });
    withOpenURLAnswering(true);
    // Hook and registrar are installed before launch so that launch's setDelegate: passes through
    // the hook.
    installPushStyleTokenHook();
    plat::sim::App::setRemoteNotificationRegistrar(std::make_shared<ProxyTestRegistrar>());
    auto app = plat::sim::App::launch("AppDelegate");
    DVUAppDelegateSwizzler::proxyOriginalDelegate();
    ASSERT_NE(app->delegate()->isa(), delegateClass);

    app->registerForRemoteNotifications();
    plat::Virtual::runUntilIdle();
    // The hook runs before the delegate's own method even after proxying, so the proxy leaves the
    // wrapped class method reachable.
    EXPECT_EQ(pushHookCalls(), (std::vector<std::string>{"hook 4", "delegate 4"}));
    // The delegate answers true and no interceptor is registered, so the forwarder returns the
    // delegate's own answer.
    EXPECT_TRUE(plat::rt::msgSend<bool>(app->delegate(), kProxyOpenURL, ObjectPtr(app), std::string("u"),
                                        plat::Value()));
}

TEST(SwizzlerTest, BlocksReplaceAndAddMethodsAndTheCurrentImplementationIsCallable) {
    Class* cls = plat::rt::registerClass("SwizzleTarget");
    plat::rt::addMethod(cls, "value", [](Object&) -> int64_t { return 1; });
    // Added to the metaclass, so it is a class method; it is reached below with isClassMethod set
    // to true.
    plat::rt::addMethod(plat::rt::metaclass(cls), "shared", [](Object&) -> int64_t { return 10; });

    // The implementation is captured before swizzling so the new block can call it: 1 + 100 gives
    // 101.
    auto before = DVUSwizzler::currentImplementationForClass(cls, "value", false);
    ASSERT_TRUE(before);
    DVUSwizzler::swizzleClass(cls, "value", false, [before](Object& self) -> int64_t {
        return before.call<int64_t>(self) + 100;
    });
    auto object = plat::rt::createInstance(cls);
    EXPECT_EQ(plat::rt::msgSend<int64_t>(object, "value"), 101);

    auto classBefore = DVUSwizzler::currentImplementationForClass(cls, "shared", true);
    ASSERT_TRUE(classBefore);
    DVUSwizzler::swizzleClass(cls, "shared", true, [](Object&) -> int64_t { return 20; });
    EXPECT_EQ(plat::rt::msgSend<int64_t>(*cls, "shared"), 20);

    // A missing method is added.
    EXPECT_FALSE(DVUSwizzler::selectorExistsInClass("added", cls, false));
    // Swizzling a selector the class lacks adds it as a new method.
    DVUSwizzler::swizzleClass(cls, "added", false, [](Object&) -> int64_t { return 7; });
    EXPECT_TRUE(DVUSwizzler::selectorExistsInClass("added", cls, false));
    EXPECT_EQ(plat::rt::msgSend<int64_t>(object, "added"), 7);

    // Each of these yields an empty result: a null class, a missing selector, and, as shown, the
    // original implementation of a selector that was swizzled with a block.
    EXPECT_FALSE(DVUSwizzler::currentImplementationForClass(nullptr, "value", false));
    EXPECT_FALSE(DVUSwizzler::currentImplementationForClass(cls, "nothing", false));
    EXPECT_FALSE(DVUSwizzler::originalImplementationForClass(cls, "value", false));
}

// Only the object-typed instance variables of the object's own class, in declaration order; nil ones and the
// superclass's are left out.
TEST(SwizzlerTest, IvarObjectsAreTheObjectValuesTheOwnClassDeclares) {
    // The superclass declares one object ivar, which must not appear in the result.
    Class* base = plat::rt::allocateClassPair(plat::rt::rootClass(), "IvarBaseDelegate");
    ASSERT_TRUE(plat::rt::addIvar(base, "inherited", "@"));
    plat::rt::registerClassPair(base);
    Class* cls = plat::rt::allocateClassPair(base, "IvarDelegate");
    for (const char* name : {"window", "count", "unset", "controller"}) {
        // "count" gets a non-object type ("q"); the other three ivars are object-typed.
        ASSERT_TRUE(plat::rt::addIvar(cls, name, std::string(name) == "count" ? "q" : "@\"UIViewController\""));
    }
    plat::rt::registerClassPair(cls);

    auto object = plat::rt::createInstance(cls);
    auto window = plat::rt::createInstance(plat::rt::rootClass());
    auto controller = plat::rt::createInstance(plat::rt::rootClass());
    auto set = [&](const char* name, plat::Value value) {
        ASSERT_TRUE(plat::rt::object_setIvar(*object, plat::rt::instanceVariable(cls, name), std::move(value)));
    };
    set("controller", plat::Value(controller));
    set("count", plat::Value(5));
    set("window", plat::Value(window));
    set("inherited", plat::Value(window));

    // Only window and controller remain, in declaration order. The non-object count, the unset nil
    // ivar and the inherited ivar are all left out.
    const plat::Array values = DVUSwizzler::ivarObjectsForObject(object);
    ASSERT_EQ(values.size(), 2u);
    EXPECT_EQ(values[0].ifObject(), window.get());
    EXPECT_EQ(values[1].ifObject(), controller.get());
    // A null object and an instance of the root class, which declares no ivars, both give an empty
    // array.
    EXPECT_TRUE(DVUSwizzler::ivarObjectsForObject(nullptr).empty());
    EXPECT_TRUE(DVUSwizzler::ivarObjectsForObject(window).empty());
}

} // namespace
