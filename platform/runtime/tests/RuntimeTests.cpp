// Classes by name, method tables, protocols, messaging errors and the test controls of the runtime.

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/foundation/Error.hpp"
#include "platform/runtime/Contract.hpp"
#include "platform/runtime/LoadHooks.hpp"
#include "platform/runtime/Messaging.hpp"
#include "platform/runtime/Runtime.hpp"
#include "platform/runtime/SimRuntime.hpp"

namespace plat::rt {
namespace {

// Whether text is prefix, a lower-case hexadecimal address ("0x..."), then suffix.
bool matchesAddressPattern(const std::string& text, const std::string& prefix, const std::string& suffix) {
    if (!text.starts_with(prefix + "0x") || !text.ends_with(suffix) ||
        text.size() <= prefix.size() + 2 + suffix.size()) {
        return false;
    }
    // The digits are what lies between prefix plus "0x" and suffix: for prefix "<Widget: " (9
    // characters), suffix ">" and text "<Widget: 0x1f>" (14), they start at 11 and run 14 - 9 - 2
    // - 1 = 2 characters, giving "1f". The size check above has already refused a text with no
    // digits there.
    const std::string hex = text.substr(prefix.size() + 2, text.size() - prefix.size() - 2 - suffix.size());
    // Only lower-case digits pass, so "0x1F" does not match.
    return hex.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Collects the names that classList gives from first onwards, so classes listed before it (the
// root among them) do not enter the expectation; a class that is never listed gives an empty
// vector.
std::vector<std::string> namesAfter(Class* first) {
    std::vector<std::string> out;
    bool seen = false;
    for (Class* c : classList()) {
        // Once first has been met the flag stays set, so every later class is taken.
        seen = seen || c == first;
        if (seen) {
            out.push_back(c->name());
        }
    }
    return out;
}

// A pair is listed when it is registered, not when it is allocated, and a class the test removes
// and brings back goes to the end of the list.
TEST(RuntimeClasses, ClassListKeepsRegistrationOrderAcrossPairsAndPresenceChanges) {
    Class* a = registerClass("A");
    Class* b = registerClass("B", a);
    Class* pair = allocateClassPair(b, "B_Sub");
    Class* c = registerClass("C");
    EXPECT_EQ(namesAfter(a), (std::vector<std::string>{"A", "B", "C"}))
        << "an allocated pair is not listed yet";
    // B_Sub was allocated before C was registered, yet it follows C: it joins the list only now.
    registerClassPair(pair);
    EXPECT_EQ(namesAfter(a), (std::vector<std::string>{"A", "B", "C", "B_Sub"}));

    EXPECT_TRUE(sim::Runtime::unregisterClass("B"));
    EXPECT_EQ(getClass("B"), nullptr);
    EXPECT_EQ(namesAfter(a), (std::vector<std::string>{"A", "C", "B_Sub"}));
    // After removal, even the same name with the same superclass is refused by the ordinary
    // registerClass.
    EXPECT_EQ(registerClass("B", a), nullptr) << "a class removed by the test stays absent";
    // Only the test control restores the name, and it returns the very Class object of before,
    // which is listed last.
    EXPECT_EQ(sim::Runtime::registerClass("B"), b) << "the same class comes back";
    EXPECT_EQ(namesAfter(a), (std::vector<std::string>{"A", "C", "B_Sub", "B"}));
    EXPECT_FALSE(sim::Runtime::unregisterClass("NoSuchClass"));
    // C was registered without a superclass argument, so it descends from the root, which heads
    // the list.
    EXPECT_EQ(c->superclass(), rootClass());
    EXPECT_EQ(rootClass()->name(), "NSObject");
    EXPECT_EQ(classList().front(), rootClass());
}

// Instance variables are declared while a class is built and hold one value per instance; a subclass made
// from it (as the app-delegate proxy makes one) still reads them.
TEST(RuntimeClasses, InstanceVariablesAreDeclaredWhileAClassIsBuilt) {
    Class* base = registerClass("IvarBase");
    // A class registered whole takes no instance variables, before or after objects of it exist.
    EXPECT_FALSE(addIvar(base, "late", "@")) << "a registered class cannot grow";
    Class* cls = allocateClassPair(base, "IvarHolder");
    const size_t before = cls->instanceSize();
    EXPECT_TRUE(addIvar(cls, "window", "@"));
    EXPECT_TRUE(addIvar(cls, "count", "q"));
    EXPECT_FALSE(addIvar(cls, "window", "@")) << "one name once";
    EXPECT_FALSE(addIvar(cls, "", "@"));
    EXPECT_FALSE(addIvar(metaclass(cls), "meta", "@"));
    // Each instance variable adds one pointer-sized slot whatever its type string says, so "q"
    // costs the same as "@".
    EXPECT_EQ(cls->instanceSize(), before + 2 * sizeof(void*));
    registerClassPair(cls);
    // Once the pair is registered the class is closed to new instance variables.
    EXPECT_FALSE(addIvar(cls, "later", "@"));

    const auto ivars = copyIvarList(cls);
    ASSERT_EQ(ivars.size(), 2u);
    EXPECT_EQ(ivars[0]->name(), "window");
    EXPECT_EQ(ivars[0]->types(), "@");
    EXPECT_EQ(ivars[1]->name(), "count");
    // The list holds the class's own variables only, and base declares none.
    EXPECT_TRUE(copyIvarList(base).empty());

    auto first = createInstance(cls);
    auto second = createInstance(cls);
    auto window = createInstance(base);
    EXPECT_TRUE(object_getIvar(*first, ivars[0]).isNull()) << "null until set";
    EXPECT_TRUE(object_setIvar(*first, ivars[0], Value(window)));
    EXPECT_TRUE(object_setIvar(*first, ivars[1], Value(3)));
    EXPECT_EQ(object_getIvar(*first, ivars[0]).ifObject(), window.get());
    EXPECT_EQ(object_getIvar(*first, ivars[1]).integerValue(), 3);
    EXPECT_TRUE(object_getIvar(*second, ivars[0]).isNull()) << "each instance holds its own";
    // window is an instance of base, whose chain does not declare the variable, so the set is
    // refused and the read gives null.
    EXPECT_FALSE(object_setIvar(*window, ivars[0], Value(1))) << "not an ivar of the object's class";
    EXPECT_TRUE(object_getIvar(*window, ivars[0]).isNull());

    Class* sub = allocateClassPair(cls, "IvarHolder-sub");
    registerClassPair(sub);
    // The subclass inherits the variables, so the value stored under the old class is still read
    // through the new one.
    object_setClass(*first, sub);
    EXPECT_EQ(instanceVariable(sub, "window"), ivars[0]);
    EXPECT_EQ(instanceVariable(sub, "missing"), nullptr);
    EXPECT_EQ(object_getIvar(*first, ivars[0]).ifObject(), window.get());
}

TEST(RuntimeClasses, RegisteringANameTwice) {
    Class* a = registerClass("A");
    Class* b = registerClass("B", a);
    EXPECT_EQ(registerClass("B", a), b) << "same superclass: the existing class";
    // With no superclass argument the root is meant, which differs from a, so the name is refused.
    EXPECT_EQ(registerClass("B"), nullptr) << "another superclass: refused";
    // A name already registered cannot be allocated as a pair either, nor can an empty one.
    EXPECT_EQ(allocateClassPair(a, "B"), nullptr);
    EXPECT_EQ(allocateClassPair(a, ""), nullptr);
    // The test control registers a class by name alone and getClass then finds it.
    Class* present = sim::Runtime::registerClass("CoronaAppDelegate");
    ASSERT_NE(present, nullptr);
    EXPECT_EQ(getClass("CoronaAppDelegate"), present);
    // A superclass named but not present makes the registration fail.
    EXPECT_EQ(sim::Runtime::registerClass("X", "NoSuchSuper"), nullptr);
}

TEST(RuntimeClasses, ProtocolsOwnAndInherited) {
    Class* base = registerClass("Base", rootClass(), {"UIApplicationDelegate"});
    Class* sub = registerClass("Sub", base);
    EXPECT_TRUE(declaresProtocol(base, "UIApplicationDelegate"));
    EXPECT_FALSE(declaresProtocol(sub, "UIApplicationDelegate"));
    EXPECT_TRUE(conformsTo(sub, "UIApplicationDelegate"));
    EXPECT_FALSE(conformsTo(sub, "UNUserNotificationCenterDelegate"));
    EXPECT_TRUE(addProtocol(sub, "UNUserNotificationCenterDelegate"));
    // Declaring a protocol the class already declares returns false and changes nothing.
    EXPECT_FALSE(addProtocol(sub, "UNUserNotificationCenterDelegate"));
    EXPECT_TRUE(declaresProtocol(sub, "UNUserNotificationCenterDelegate"));
    EXPECT_FALSE(conformsTo(nullptr, "UIApplicationDelegate"));
}

TEST(RuntimeMethods, AddReplaceAndExchange) {
    Class* base = registerClass("Base");
    Class* sub = registerClass("Sub", base);
    auto obj = createInstance(sub);
    const Sel greet("greet");
    ASSERT_TRUE(addMethod(
        base, greet, [](Object&) { return std::string("base"); }, "@16@0:8"));
    // The class already has greet, so the second body is refused and base's first body still
    // answers.
    EXPECT_FALSE(addMethod(base, greet, [](Object&) { return std::string("again"); })) << "the class has it";
    EXPECT_EQ(msgSend<std::string>(obj, greet), "base");

    // An inherited method does not count as the class's own, so sub may add one over it.
    EXPECT_TRUE(addMethod(sub, greet, [](Object&) { return std::string("sub"); })) << "inherited: overridden";
    EXPECT_EQ(msgSend<std::string>(obj, greet), "sub");
    EXPECT_EQ(instanceMethod(sub, greet)->owner(), sub);
    // The type string given at addMethod is kept on base's own method.
    EXPECT_EQ(ownMethod(base, greet)->types(), "@16@0:8");

    Imp old = replaceMethod(sub, greet, [](Object&) { return std::string("replaced"); });
    // The returned Imp is the previous body and can still be called directly.
    EXPECT_EQ(old.call<std::string>(*obj), "sub");
    EXPECT_EQ(msgSend<std::string>(obj, greet), "replaced");
    // A selector the class lacks is added, and a null Imp tells the caller there was nothing to
    // replace.
    EXPECT_TRUE(replaceMethod(sub, "added", [](Object&) { return 7; }).isNull()) << "missing: added";
    EXPECT_EQ(msgSend<int>(obj, "added"), 7);

    Method* m1 = ownMethod(sub, greet);
    Method* m2 = ownMethod(sub, "added");
    addMethod(sub, "other", [](Object&) { return std::string("other"); });
    // greet now runs the body that "other" had and "other" runs "replaced".
    exchangeImplementations(m1, ownMethod(sub, "other"));
    EXPECT_EQ(msgSend<std::string>(obj, greet), "other");
    EXPECT_EQ(msgSend<std::string>(obj, "other"), "replaced");
    // A null Method leaves m2's implementation as it was.
    exchangeImplementations(m2, nullptr); // ignored, as with a nil Method
    EXPECT_EQ(msgSend<int>(obj, "added"), 7);

    Imp a = methodImplementation(sub, greet);
    // After the exchange, the lookup and the own method hand out the same body; base's greet is a
    // different one.
    EXPECT_TRUE(a == ownMethod(sub, greet)->implementation()) << "implementations compare by identity";
    EXPECT_FALSE(a == methodImplementation(base, greet));
    EXPECT_TRUE(methodImplementation(sub, "missing").isNull());
    EXPECT_FALSE(addMethod(nullptr, greet, nullptr));
}

TEST(RuntimeMessaging, UnknownSelectorRaisesThePlatformException) {
    Class* cls = registerClass("Widget");
    auto obj = createInstance(cls);
    try {
        // Widget has no frobnicate:, so the send raises the platform exception; its reason ends in
        // the instance's address, hence the empty suffix.
        msgSend(obj, "frobnicate:", 1);
        FAIL() << "expected an exception";
    } catch (const Exception& e) {
        EXPECT_EQ(e.name(), "NSInvalidArgumentException");
        EXPECT_TRUE(matchesAddressPattern(
            e.reason(), "-[Widget frobnicate:]: unrecognized selector sent to instance ", ""))
            << e.reason();
    }
}

TEST(RuntimeMessaging, SignatureMismatchesAreLogicErrors) {
    Class* cls = registerClass("Widget");
    auto obj = createInstance(cls);
    // The installed body takes a std::string and an int64_t and returns bool; each case below
    // breaks one part of that.
    addMethod(cls, "setTitle:count:", [](Object&, std::string, int64_t) { return true; });

    struct Case {
        const char* what;
        std::function<void()> call;
    };
    const std::vector<Case> cases = {
        {"return type", [&] { msgSend<int>(obj, "setTitle:count:", "t", int64_t{1}); }},
        {"argument type", [&] { msgSend<bool>(obj, "setTitle:count:", "t", 1.5); }},
        {"argument count", [&] { msgSend<bool>(obj, "setTitle:count:", "t"); }},
        {"object for text", [&] { msgSend<bool>(obj, "setTitle:count:", obj, int64_t{1}); }},
    };
    for (const auto& c : cases) {
        try {
            c.call();
            ADD_FAILURE() << c.what << ": no exception";
        } catch (const std::logic_error& e) {
            // Every report must contain the fragment "bool (std::", which the installed body's
            // signature (a bool result with a std::string first parameter) accounts for.
            EXPECT_NE(std::string(e.what()).find("bool (std::"), std::string::npos)
                << c.what << ": " << e.what();
        }
    }
    // Text may be passed as a literal or a std::string, integers in any width.
    EXPECT_TRUE(msgSend<bool>(obj, "setTitle:count:", "literal", 2));
    // A short argument is taken where the body expects int64_t.
    EXPECT_TRUE(msgSend<bool>(obj, "setTitle:count:", "literal", short{2}));
    EXPECT_TRUE(msgSend<bool>(obj, "setTitle:count:", std::string("s"), int64_t{2}));
}

// Constructors come from Object, so make and registerClass<Gadget> can build it from a Class*;
// taps counts the tap messages.
class Gadget : public Object {
public:
    using Object::Object;
    int taps = 0;
};

TEST(RuntimeMessaging, TypedReceiversAndObjectArguments) {
    Class* gadgetClass = registerClass<Gadget>("Gadget");
    Class* widgetClass = registerClass("Widget");
    // This body takes Gadget&, so the receiver must really be a Gadget C++ object, not only of the
    // Gadget class.
    addMethod(gadgetClass, "tap", [](Gadget& self) { return ++self.taps; });
    addMethod(gadgetClass, "adopt:", [](Object&, ObjectPtr child) { return child != nullptr; });
    auto gadget = make<Gadget>(gadgetClass);
    EXPECT_EQ(msgSend<int>(gadget, "tap"), 1);
    // A subclass pointer travels as ObjectPtr.
    EXPECT_TRUE(msgSend<bool>(gadget, "adopt:", gadget));

    // The Gadget implementation moved onto a class whose instances are plain objects.
    auto widget = createInstance(widgetClass);
    // The widget is a plain Object; giving it the Gadget class does not make it a Gadget, so the
    // tap body cannot take it and the send is a logic error.
    object_setClass(*widget, gadgetClass);
    EXPECT_THROW(msgSend<int>(widget, "tap"), std::logic_error);
    EXPECT_THROW(make<Gadget>(nullptr), std::logic_error);
}

TEST(RuntimeMessaging, MessagesToNullAndMarkers) {
    ObjectPtr none;
    // A message to a null object runs nothing and answers the default of the expected type: 0, an
    // empty string, or nothing.
    EXPECT_EQ(msgSend<int>(none, "anything"), 0);
    EXPECT_EQ(msgSend<std::string>(none, "anything", 1, "x"), "");
    EXPECT_NO_THROW(msgSend(none, "anything"));
    EXPECT_FALSE(respondsTo(none, "anything"));

    Class* cls = registerClass("Widget");
    // A null Imp installs a marker, a method with no body.
    addMethod(cls, "marker", nullptr);
    // A method without body answers like a missing one, to respondsTo and to messages alike.
    EXPECT_FALSE(respondsTo(createInstance(cls), "marker"));
    // The marker is treated like an unknown selector, so the platform exception is raised, not a
    // logic error.
    EXPECT_THROW(msgSend(createInstance(cls), "marker"), Exception);
    // Calling an empty Imp directly is a porting fault.
    EXPECT_THROW(Imp().call(*createInstance(cls)), std::logic_error);
}

TEST(RuntimeMessaging, SendLogRecordsOnlyChosenSelectors) {
    Class* cls = registerClass("Widget");
    addMethod(cls, "viewDidAppear:", [](Object&, bool) {});
    addMethod(cls, "other", [](Object&) {});
    auto obj = createInstance(cls);
    // Sent before recordSends was called, so it is not in the log.
    msgSend(obj, "viewDidAppear:", true);
    sim::Runtime::recordSends("viewDidAppear:");
    msgSend(obj, "viewDidAppear:", false);
    // This selector was not chosen, so only the viewDidAppear: sent after recordSends is logged.
    msgSend(obj, "other");
    auto log = sim::Runtime::sendLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].className, "Widget");
    EXPECT_EQ(log[0].selector, "viewDidAppear:");
    sim::Runtime::clearSendLog();
    EXPECT_TRUE(sim::Runtime::sendLog().empty());
}

struct KitInterface {
    virtual ~KitInterface() = default;
    virtual std::string kitName() const = 0;
};
struct Kit : KitInterface {
    std::string kitName() const override { return "kit"; }
};

TEST(RuntimeProviders, ClassHandsOutTypedInterfaces) {
    Class* cls = registerClass("DAVKit");
    EXPECT_EQ(cls->providerAs<KitInterface>(), nullptr);
    // The provider is stored under the interface type given here, and the lookup below finds it
    // again through getClass.
    cls->setProvider<KitInterface>(std::make_shared<Kit>());
    auto kit = getClass("DAVKit")->providerAs<KitInterface>();
    ASSERT_NE(kit, nullptr);
    EXPECT_EQ(kit->kitName(), "kit");
    // Asking for the concrete type finds nothing, because the key is the type it was set with.
    EXPECT_EQ(cls->providerAs<Kit>(), nullptr) << "looked up by the interface type it was set with";
}

TEST(RuntimeLoadHooks, RunOnceInListOrder) {
    // Static, so the hook lambdas can reach it without captures; cleared so that only this run's
    // entries are compared.
    static std::vector<std::string> ran;
    ran.clear();
    const LoadHook hooks[] = {
        {"First", [] { ran.push_back("first"); }},
        {"Second", [] { ran.push_back("second"); }},
        {"Empty", nullptr},
    };
    // The expectation holds only if no hooks have run before in this process.
    EXPECT_FALSE(loadHooksHaveRun());
    EXPECT_TRUE(runLoadHooks(hooks));
    // A second run does nothing and returns false, so each hook runs once.
    EXPECT_FALSE(runLoadHooks(hooks));
    EXPECT_TRUE(loadHooksHaveRun());
    // The entry with a null function is skipped: two hooks ran, in list order.
    EXPECT_EQ(ran, (std::vector<std::string>{"first", "second"}));
}

TEST(RuntimeValueHooks, DescribeObjectsThroughTheRuntime) {
    Class* cls = registerClass("Widget");
    auto obj = createInstance(cls);
    EXPECT_EQ(Value(obj).className(), "Widget");
    // With no description method the text is "<Widget: 0x...>", with the instance's address.
    EXPECT_TRUE(matchesAddressPattern(Value(obj).description(), "<Widget: ", ">"))
        << Value(obj).description();
    // A description method added at run time is used from then on, by Value and by describe alike.
    addMethod(cls, "description", [](Object&) { return std::string("a widget"); });
    EXPECT_EQ(Value(obj).description(), "a widget");
    EXPECT_EQ(describe(*obj), "a widget");
}

} // namespace
} // namespace plat::rt

namespace plat::rt {
namespace {

// A message declared once is installed and sent with one signature; a body found under its selector with
// another signature is reported, naming both, and counts as absent instead of passing for "no such method".
TEST(MessageContract, AMatchingBodyIsSentAndAMismatchedOneIsReportedAndAnsweredAbsent) {
    const Message<std::optional<std::string>(std::optional<Error>*)> ask{"identityWithError:"};
    Class* good = registerClass("ContractGood");
    // implement installs the body with the exact signature the Message declares.
    ask.implement(good, [](Object&, std::optional<Error>* error) -> std::optional<std::string> {
        // Callers may pass no error pointer, so the body writes through it only when it is given.
        if (error) {
            *error = std::nullopt;
        }
        return std::string("id-1");
    });
    Class* bad = registerClass("ContractBad");
    // The slip a hand-written lookup makes: a plain error pointer where the declaration has an optional one.
    replaceMethod(bad, "identityWithError:", [](Object&, Error*) -> std::optional<std::string> { return "id-2"; });

    std::vector<std::string> reports;
    // Each signature mismatch is passed to this handler instead of being raised.
    setSignatureMismatchHandler([&](const std::string& report) { reports.push_back(report); });
    auto goodObject = createInstance(good);
    auto badObject = createInstance(bad);
    EXPECT_TRUE(ask.implementedBy(goodObject));
    std::optional<Error> error;
    EXPECT_EQ(ask.send(goodObject, &error), std::optional<std::string>("id-1"));
    EXPECT_TRUE(reports.empty());

    EXPECT_FALSE(ask.implementedBy(badObject));
    EXPECT_FALSE(ask.instancesImplement(bad));
    // implementedBy and instancesImplement each met the mismatched body once, giving two reports.
    ASSERT_EQ(reports.size(), 2u);
    // A report quotes the selector and names both the found and the declared parameter types.
    EXPECT_NE(reports[0].find("\"identityWithError:\""), std::string::npos) << reports[0];
    EXPECT_NE(reports[0].find("plat::Error*"), std::string::npos) << reports[0];
    EXPECT_NE(reports[0].find("std::optional<plat::Error>*"), std::string::npos) << reports[0];

    // Absent and null stay quiet: only a body of the wrong shape is a fault.
    EXPECT_FALSE(ask.implementedBy(ObjectPtr()));
    EXPECT_FALSE(ask.implementedBy(static_cast<Class*>(nullptr)));
    EXPECT_FALSE(ask.implementedBy(createInstance(registerClass("ContractNone"))));
    EXPECT_EQ(ask.send(ObjectPtr(), &error), std::nullopt);
    EXPECT_EQ(reports.size(), 2u);
    // The handler captures the local vector by reference; clearing it keeps later sends from
    // writing into a vector that no longer exists.
    setSignatureMismatchHandler(nullptr);
}

} // namespace
} // namespace plat::rt
