// Screen views: the appearance hooks, the key window's stack of tracked controllers, the choice of the screen
// on top, instance numbers, manual screen names, and the "_vs" event with the previous screen.

#include "measurement/engine/DMSScreenViewReporter.hpp"

#include "core/DVUAppDelegateSwizzler.hpp"
#include "core/DVULogger.hpp"
#include "measurement/engine/DMSAdExposureReporter.hpp"
#include "measurement/engine/DMSAnalytics.hpp"
#include "measurement/engine/DMSMeasurement.hpp"
#include "measurement/engine/DMSMonitor.hpp"
#include "measurement/engine/DMSRemoteConfig.hpp"
#include "measurement/engine/DMSSessionReporter.hpp"
#include "measurement/storage/DMSAEU.hpp"
#include "measurement/storage/DMSDataTypeValidator.hpp"
#include "platform/foundation/Bundle.hpp"
#include "platform/foundation/NeverDestroyed.hpp"
#include "platform/foundation/NotificationCenter.hpp"
#include "platform/foundation/Format.hpp"
#include "platform/runtime/Runtime.hpp"
#include "platform/uikit/UIApplication.hpp"
#include "platform/uikit/UIKitTypes.hpp"
#include "platform/uikit/UINavigationController.hpp"
#include "platform/uikit/UIPageViewController.hpp"
#include "platform/uikit/UITabBarController.hpp"
#include "platform/uikit/UIWindow.hpp"

#include <algorithm>

namespace rt = plat::rt;

namespace {

constexpr const char* kScreenLogService = "<VivEduzavedovo>";
// Screen class names longer than this many Unicode characters are cut by screenCutToCharacters in
// setCurrentViewController before they are validated.
constexpr size_t kScreenClassNameLimit = 100;

DMSMonitor& screenMonitor() {
    return DMSMeasurement::monitor();
}

// Returns null when there is no shared application or no key window, and callers then treat the
// call as having nothing to track.
std::shared_ptr<plat::UIWindow> screenKeyWindow() {
    auto application = DMSAEU::sharedApplication();
    return application ? application->keyWindow() : nullptr;
}

// The controller must already be owned by a shared_ptr, as shared_from_this requires; the cast
// turns the runtime object back into the controller type.
std::shared_ptr<plat::UIViewController> screenControllerPointer(plat::UIViewController& controller) {
    return std::dynamic_pointer_cast<plat::UIViewController>(controller.shared_from_this());
}

// A controller counts as on screen only when its view is loaded and attached to some window.
// isViewLoaded is tested first, so view() is only reached for loaded views.
bool screenHasWindow(plat::UIViewController& controller) {
    return controller.isViewLoaded() && controller.view()->window() != nullptr;
}

// The first `limit` Unicode characters; never splits one.
std::string screenCutToCharacters(const std::string& text, size_t limit) {
    // Counts lead bytes: a byte not of the form 10xxxxxx starts a UTF-8 character. For "hé!" with
    // limit 2, 'h' and the lead byte of 'é' bring count to 2 and the continuation byte is skipped.
    // At '!' count equals the limit, so "hé" is returned.
    size_t count = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (count == limit) {
                return text.substr(0, i);
            }
            ++count;
        }
    }
    // Text with no more characters than the limit comes back whole.
    return text;
}

// Screen names and screen classes go through the same validator. When a pointer is given, failure
// receives the validator's error code.
bool screenValidValue(const std::string& text, int64_t* failure = nullptr) {
    return DMSDataTypeValidator::isValidScreenParameterValue(DMSObject(plat::Value(text)), failure);
}

// Only the addresses of these two bytes matter: they are the keys for the associated objects on
// controllers and on windows.
char screenKeyStorage;
char stackKeyStorage;

// known says whether enabled has already been read from the bundle. Both are atomics, so two
// threads racing the lazy read can at worst read the same bundle value twice.
struct ScreenReportingSwitch {
    std::atomic<bool> known{false};
    std::atomic<bool> enabled{true};
};

ScreenReportingSwitch& screenReportingSwitch() {
    static plat::NeverDestroyed<ScreenReportingSwitch> value;
    return *value;
}

bool screenReadReportingSwitch() {
    auto bundle = plat::Bundle::main();
    // The second key is read only when the first is absent from the Info dictionary, so the first
    // key wins.
    auto value = bundle->objectForInfoDictionaryKey(DMSScreenViewReporter::kScreenReportingEnabledKey);
    if (!value) {
        value = bundle->objectForInfoDictionaryKey(DMSScreenViewReporter::kAutomaticScreenReportingEnabledKey);
    }
    // Reporting is off only when the value found is a number whose boolean is false. A missing
    // key, a string or a true number leaves it on.
    return !(value && value->isNumber() && !value->boolValue());
}

} // namespace

// ---- the screen and the stack ------------------------------------------------------------------------------

DMSScreen::DMSScreen(rt::Class* cls) : rt::Object(cls) {}

// The class is registered on the first call, and the static returns it on every later call.
rt::Class* DMSScreen::runtimeClass() {
    static rt::Class* const cls = rt::registerClass<DMSScreen>("DMSScreen");
    return cls;
}

// The fields are filled in after construction. In this file only setScreenName calls
// setManuallySet on a screen.
std::shared_ptr<DMSScreen> DMSScreen::initWithName(std::optional<std::string> name, std::string className,
                                                   int64_t instanceID) {
    auto screen = std::make_shared<DMSScreen>(runtimeClass());
    screen->name_ = std::move(name);
    screen->className_ = std::move(className);
    screen->instanceID_ = instanceID;
    return screen;
}

// Copies the name, class and instance ID into a new object through initWithName, so the
// manually-set flag is not carried over.
std::shared_ptr<DMSScreen> DMSScreen::copy() const {
    return initWithName(name_, className_, instanceID_);
}

rt::Class* DMSScreenStack::runtimeClass() {
    // Uses the runtime's existing class of that name when there is one, and registers this type
    // under the name only otherwise.
    static rt::Class* const cls = [] {
        rt::Class* existing = rt::getClass("NSPointerArray");
        return existing ? existing : rt::registerClass<DMSScreenStack>("NSPointerArray");
    }();
    return cls;
}

std::shared_ptr<DMSScreenStack> DMSScreenStack::make() {
    return std::make_shared<DMSScreenStack>(runtimeClass());
}

const void* DMSViewControllerScreenKey() {
    return &screenKeyStorage;
}

const void* DMSWindowScreenStackKey() {
    return &stackKeyStorage;
}

namespace {

// Reads an associated object of one class; anything else under the key is reported, cleared and read as none.
template <class T>
std::shared_ptr<T> screenAssociated(rt::Object& owner, const void* key, int64_t foreignCode) {
    auto stored = rt::getAssociated(owner, key);
    if (!stored) {
        return nullptr;
    }
    rt::ObjectPtr object = rt::getAssociatedObject(owner, key);
    if (auto typed = std::dynamic_pointer_cast<T>(object)) {
        return typed;
    }
    // The logged name comes from the runtime object when there is one, and otherwise from the kind
    // of the stored value. The log thus names what was found in place of the expected type.
    const std::string className = object            ? rt::className(*object)
                                  : stored->isString() ? std::string("NSString")
                                  : stored->isNumber() ? std::string("NSNumber")
                                                       : std::string("NSObject");
    screenMonitor().logWithLevel(4, foreignCode, "Found unknown associated object", className);
    rt::removeAssociated(owner, key);
    return nullptr;
}

} // namespace

// Reads the screen stored on a controller. A value of another type under the key is logged with
// code 36000, removed, and read as none.
std::shared_ptr<DMSScreen> DMSViewControllerScreen(plat::UIViewController& controller) {
    return screenAssociated<DMSScreen>(controller, DMSViewControllerScreenKey(), 36000);
}

void DMSSetViewControllerScreen(plat::UIViewController& controller, const std::shared_ptr<DMSScreen>& screen) {
    // With the retain policy the controller keeps its screen alive while it stays associated. This
    // is what lets a controller that appears again keep its instance ID.
    rt::setAssociated(controller, DMSViewControllerScreenKey(), rt::ObjectPtr(screen), rt::AssociationPolicy::Retain);
}

std::shared_ptr<DMSScreenStack> DMSWindowScreenStack(plat::UIWindow& window) {
    // A value of another type on the window is logged with code 38000, removed, and read as none.
    return screenAssociated<DMSScreenStack>(window, DMSWindowScreenStackKey(), 38000);
}

void DMSSetWindowScreenStack(plat::UIWindow& window, const std::shared_ptr<DMSScreenStack>& stack) {
    rt::setAssociated(window, DMSWindowScreenStackKey(), rt::ObjectPtr(stack), rt::AssociationPolicy::Retain);
}

// ---- free functions ----------------------------------------------------------------------------------------

bool DMSIsScreenReportingEnabled() {
    // The Info dictionary is read on the first call and the answer is cached. load clears known,
    // so its own call reads the dictionary afresh.
    auto& value = screenReportingSwitch();
    if (!value.known.load()) {
        value.enabled = screenReadReportingSwitch();
        value.known = true;
    }
    return value.enabled.load();
}

// _si is set first and is always present. _sc and _sn follow only when the class name is non-empty
// and valid. A screen with class "Home", no name and ID 7 gives {_si: 7, _sc: "Home"}.
plat::Dictionary DMSScreenParametersForScreen(const DMSScreen& screen) {
    plat::Dictionary parameters;
    parameters.set("_si", plat::Value(screen.instanceID()));
    if (screen.className().empty()) {
        screenMonitor().logWithLevel(4, 31014, "Screen class name is empty");
        return parameters;
    }
    int64_t failure = 0;
    if (!screenValidValue(screen.className(), &failure)) {
        screenMonitor().logWithLevel(4, 31015, "Screen class name is invalid. Error code", failure);
        return parameters;
    }
    parameters.set("_sc", plat::Value(screen.className()));
    // An invalid name is dropped without a log while the class is kept.
    if (screen.name() && screenValidValue(*screen.name())) {
        parameters.set("_sn", plat::Value(*screen.name()));
    }
    return parameters;
}

plat::Dictionary DMSPreviousScreenParameters(const DMSScreen& screen) {
    plat::Dictionary parameters;
    // Unlike the current-screen parameters, nothing at all is returned for a bad class, so the
    // previous screen's ID is never sent without its class.
    if (screen.className().empty() || !screenValidValue(screen.className())) {
        return parameters;
    }
    parameters.set("_pc", plat::Value(screen.className()));
    parameters.set("_pi", plat::Value(screen.instanceID()));
    if (screen.name() && screenValidValue(*screen.name())) {
        parameters.set("_pn", plat::Value(*screen.name()));
    }
    return parameters;
}

// "MyApp.HomeViewController" gives "HomeViewController". A name with no dot, or one ending in a
// dot such as "MyApp.", is returned unchanged.
std::string DMSClassNameWithoutModule(const std::string& className) {
    const size_t dot = className.rfind('.');
    if (dot == std::string::npos || dot + 1 == className.size()) {
        return className;
    }
    return className.substr(dot + 1);
}

// Classes from outside the main bundle are skipped when their own name or their direct
// superclass's name, with any module prefix stripped, begins with "_". Every tracked controller
// must also have a loaded view inside the current key window.
bool DMSShouldTrackViewController(plat::UIViewController& controller) {
    rt::Class* cls = controller.isa();
    const auto bundle = plat::Bundle::forClass(cls->name());
    if (bundle->bundlePath() != plat::Bundle::main()->bundlePath()) {
        const bool privateName = DMSClassNameWithoutModule(cls->name()).starts_with("_");
        const bool privateSuper =
            cls->superclass() && DMSClassNameWithoutModule(cls->superclass()->name()).starts_with("_");
        if (privateName || privateSuper) {
            return false;
        }
    }
    auto window = screenKeyWindow();
    return window && controller.isViewLoaded() && controller.view()->isDescendantOfView(*window);
}

// Creates and attaches the key window's stack on first use, so later calls on the same window get
// the same stack. Returns null only when there is no key window.
std::shared_ptr<DMSScreenStack> DMSKeyWindowScreenStack() {
    auto window = screenKeyWindow();
    if (!window) {
        return nullptr;
    }
    auto stack = DMSWindowScreenStack(*window);
    if (!stack) {
        stack = DMSScreenStack::make();
        DMSSetWindowScreenStack(*window, stack);
    }
    return stack;
}

// Compares addresses through lock(), so entries whose controllers are gone never match. Returns
// the position of the first match counted from the bottom.
std::optional<size_t> DMSPointerArrayIndexOf(const plat::UIViewController& controller, const DMSScreenStack& stack) {
    for (size_t i = 0; i < stack.entries.size(); ++i) {
        if (stack.entries[i].lock().get() == &controller) {
            return i;
        }
    }
    return std::nullopt;
}

// Drops entries whose controllers have been released and keeps the rest in their order.
void DMSCompactPointerArray(DMSScreenStack& stack) {
    std::erase_if(stack.entries, [](const auto& entry) { return entry.expired(); });
}

namespace {

// Only these three container kinds make screenShownController descend another level.
bool screenIsContainer(const std::shared_ptr<plat::UIViewController>& controller) {
    return std::dynamic_pointer_cast<plat::UINavigationController>(controller) ||
           std::dynamic_pointer_cast<plat::UIPageViewController>(controller) ||
           std::dynamic_pointer_cast<plat::UITabBarController>(controller);
}

// The controller a container (or a presenting controller) shows, descending through nested containers.
std::shared_ptr<plat::UIViewController> screenShownController(std::shared_ptr<plat::UIViewController> start) {
    // g is the controller being looked into and m is the one it shows. A navigation controller
    // gives its visible controller, tabs the selected one, and pages the first page. Any other
    // controller gives what it presents, or itself while it is being presented. If no case applies
    // on the first pass, m stays null.
    std::shared_ptr<plat::UIViewController> g = std::move(start);
    std::shared_ptr<plat::UIViewController> m;
    for (;;) {
        if (auto navigation = std::dynamic_pointer_cast<plat::UINavigationController>(g)) {
            m = navigation->visibleViewController();
        } else if (auto tabs = std::dynamic_pointer_cast<plat::UITabBarController>(g)) {
            m = tabs->selectedViewController();
        } else if (auto pages = std::dynamic_pointer_cast<plat::UIPageViewController>(g)) {
            auto shown = pages->viewControllers();
            m = shown.empty() ? nullptr : shown.front();
        } else if (auto presented = g->presentedViewController()) {
            m = presented;
        } else if (g->isBeingPresented()) {
            m = g;
        }
        // The walk descends only into a different container; a plain controller, or a container
        // showing itself, ends it. Tabs inside a navigation controller: the navigation's visible
        // controller is the tabs, so g becomes the tabs and their selected controller is returned.
        if (m && m != g && screenIsContainer(m)) {
            g = m;
            continue;
        }
        return m;
    }
}

} // namespace

std::shared_ptr<plat::UIViewController> DMSTopViewController(DMSScreenStack& stack) {
    // Strong references are taken once, so no controller is released while the passes below look
    // at it.
    std::vector<std::shared_ptr<plat::UIViewController>> controllers;
    for (const auto& entry : stack.entries) {
        if (auto controller = entry.lock()) {
            controllers.push_back(std::move(controller));
        }
    }
    // First pass, newest entry first: a manually named screen on a controller that is still in a
    // window wins over anything pushed after it.
    for (auto it = controllers.rbegin(); it != controllers.rend(); ++it) {
        auto screen = (*it)->isViewLoaded() ? DMSViewControllerScreen(**it) : nullptr;
        if (screen && screen->isManuallySet() && screenHasWindow(**it)) {
            return *it;
        }
    }
    // Second pass, newest first: the first controller in a window that already has a screen is
    // returned. Otherwise the controller it shows is looked for.
    for (auto it = controllers.rbegin(); it != controllers.rend(); ++it) {
        const auto& c = *it;
        if (!screenHasWindow(*c)) {
            continue;
        }
        if (DMSViewControllerScreen(*c)) {
            return c;
        }
        std::shared_ptr<plat::UIViewController> start = c;
        // When the parent has two or more children and at least one other child is not in a
        // window, the controller is treated as one of several pages or tabs. The parent then
        // becomes the start, and it is returned at once if it already has a screen.
        if (auto parent = c->parentViewController(); parent && parent->childViewControllers().size() >= 2) {
            const auto& children = parent->childViewControllers();
            const bool hiddenSibling = std::any_of(children.begin(), children.end(), [&](const auto& child) {
                return child != c && !screenHasWindow(*child);
            });
            if (hiddenSibling) {
                start = parent;
                if (DMSViewControllerScreen(*parent)) {
                    return parent;
                }
            }
        }
        auto shown = screenShownController(start);
        // The shown controller is accepted only if it is in a window too; otherwise the next older
        // entry is tried.
        if (shown && screenHasWindow(*shown)) {
            return shown;
        }
    }
    // Fallback when no entry qualifies: the bottom live entry is returned even if it is not in a
    // window.
    DMSCompactPointerArray(stack);
    if (!stack.entries.empty()) {
        return stack.entries.front().lock();
    }
    screenMonitor().logWithLevel(5, 31011, "Root view controller not found");
    return nullptr;
}

// ---- the reporter ------------------------------------------------------------------------------------------

DMSScreenViewReporter& DMSScreenViewReporter::sharedInstance() {
    static plat::NeverDestroyed<DMSScreenViewReporter> reporter;
    return *reporter;
}

// Instance IDs start at a random 64-bit value and rise by one for each new screen. The three
// notification callbacks capture this pointer and drive the app-state handlers below.
DMSScreenViewReporter::DMSScreenViewReporter()
    : queue_(plat::DispatchQueue::makeSerial(kQueueLabel)), currentScreenInstanceID_(DMSNumericUtil::randomInt64()) {
    auto& center = plat::NotificationCenter::defaultCenter();
    center.addObserver(this, plat::UIWindowDidResignKeyNotification, nullptr,
                       [this](const plat::Notification&) { handleWindowDidResign(); });
    center.addObserver(this, plat::UIApplicationDidBecomeActiveNotification, nullptr,
                       [this](const plat::Notification&) { handleApplicationDidBecomeActive(); });
    center.addObserver(this, plat::UIApplicationWillResignActiveNotification, nullptr,
                       [this](const plat::Notification&) { handleApplicationWillResignActive(); });
}

void DMSScreenViewReporter::load() {
    static std::atomic<bool> loaded{false};
    (void)sharedInstance();
    (void)DMSAdExposureReporter::sharedInstance();
    // exchange lets only the first call go further; unsupported OS versions also stop here.
    if (loaded.exchange(true) || !DMSAEU::isOSSupported()) {
        return;
    }
    // Forces the Info dictionary to be read now instead of using an answer cached earlier.
    screenReportingSwitch().known = false;
    if (!DMSIsScreenReportingEnabled()) {
        DVULoggerWriteInfo(kScreenLogService, true, DMSASLLogger::messageCodeText(36001),
                           "Analytics screen reporting is disabled. UIViewController transitions will not be logged.");
        return;
    }
    if (rt::getClass("DEVIDozurido")) {
        DVULoggerWriteWarning(kScreenLogService, false, DMSASLLogger::messageCodeText(36005),
                              "Detected an older version of Razoza Analytics for Vedudodu framework. Please upgrade "
                              "to the latest version of Razoza Analytics for Vedudodu.");
        return;
    }
    rt::Class* controllerClass = plat::UIViewController::runtimeClass();
    // Both original implementations are fetched before either hook is installed, so a missing one
    // leaves the controller class untouched.
    rt::Imp appear = DVUSwizzler::currentImplementationForClass(controllerClass, "viewDidAppear:", false);
    rt::Imp disappear = DVUSwizzler::currentImplementationForClass(controllerClass, "viewDidDisappear:", false);
    if (!appear) {
        DVULoggerWriteWarning(kScreenLogService, false, DMSASLLogger::messageCodeText(36003),
                              "Failed to get old implementation of -[UIViewController viewDidAppear:]. "
                              "UIViewController transitions will not be logged.");
        return;
    }
    if (!disappear) {
        DVULoggerWriteWarning(kScreenLogService, false, DMSASLLogger::messageCodeText(36004),
                              "Failed to get old implementation of -[UIViewController viewDidDisappear:]. "
                              "UIViewController transitions will not be logged.");
        return;
    }
    // Each hook runs the original implementation first. The shared reporter then sees the
    // controller after the controller's own appearance or disappearance work.
    DVUSwizzler::swizzleClass(controllerClass, "viewDidAppear:", false, [appear](rt::Object& self, bool animated) {
        appear.call<void>(self, animated);
        if (auto* controller = dynamic_cast<plat::UIViewController*>(&self)) {
            sharedInstance().viewControllerDidAppear(*controller);
        }
    });
    DVUSwizzler::swizzleClass(controllerClass, "viewDidDisappear:", false,
                              [disappear](rt::Object& self, bool animated) {
                                  disappear.call<void>(self, animated);
                                  if (auto* controller = dynamic_cast<plat::UIViewController*>(&self)) {
                                      sharedInstance().viewControllerDidDisappear(*controller);
                                  }
                              });
    // This hint is written only when a class of that name exists in the runtime.
    if (rt::getClass("DAVAnalytics")) {
        DVULoggerWriteInfo(kScreenLogService, true, DMSASLLogger::messageCodeText(36002),
                           "Analytics screen reporting is enabled. Call +[DAVAnalytics "
                           "setScreenName:setScreenClass:] to set the screen name or override the default screen "
                           "class name. To disable screen reporting, set the flag %@ to NO (boolean) in the "
                           "Info.plist",
                           std::string(kScreenReportingEnabledKey));
    }
}

// tracked holds a value for an appearance, telling whether the controller was tracked, and nullopt
// for a disappearance. Nothing is sent unless the remote config allows it and a delegate is still
// alive.
void DMSScreenViewReporter::notifyDelegate(plat::UIViewController& controller, std::optional<bool> tracked) {
    if (!DMSMeasurement::remoteConfig().isScreenViewReporterDelegateEnabled()) {
        return;
    }
    auto delegate = vedudoduPerfDelegate();
    if (!delegate) {
        return;
    }
    if (tracked) {
        delegate->viewControllerDidAppear(controller, *tracked);
    } else {
        delegate->viewControllerDidDisappear(controller);
    }
}

// The chosen controller is reported only if it passes the same tracking rules as an appearing one.
void DMSScreenViewReporter::trackTopOfStack(DMSScreenStack& stack) {
    auto top = DMSTopViewController(stack);
    if (top && DMSShouldTrackViewController(*top)) {
        setCurrentViewController(top);
    }
}

void DMSScreenViewReporter::viewControllerDidAppear(plat::UIViewController& controller) {
    auto stack = DMSKeyWindowScreenStack();
    if (!stack) {
        // Without a key window, the appearance is only passed to the delegate.
        notifyDelegate(controller, DMSShouldTrackViewController(controller));
        return;
    }
    auto window = screenKeyWindow();
    // When the window's root appears while the stack's bottom is another controller, a new empty
    // stack is attached to the window. The old entries are discarded.
    if (window && window->rootViewController().get() == &controller && !stack->entries.empty() &&
        stack->entries.front().lock().get() != &controller) {
        stack = DMSScreenStack::make();
        DMSSetWindowScreenStack(*window, stack);
    }
    // Removing the entry and pushing it again moves a controller that appears again to the top
    // instead of listing it twice.
    if (auto index = DMSPointerArrayIndexOf(controller, *stack)) {
        stack->entries.erase(stack->entries.begin() + static_cast<std::ptrdiff_t>(*index));
    }
    const bool tracked = DMSShouldTrackViewController(controller);
    // An untracked controller is still removed above, so it leaves the stack when it appears again
    // untracked.
    if (tracked) {
        stack->entries.push_back(screenControllerPointer(controller));
    }
    DMSCompactPointerArray(*stack);
    trackTopOfStack(*stack);
    notifyDelegate(controller, tracked);
}

void DMSScreenViewReporter::viewControllerDidDisappear(plat::UIViewController& controller) {
    if (auto stack = DMSKeyWindowScreenStack()) {
        // The bottom entry stays: it is the window's root, shown again when everything above it goes.
        if (auto index = DMSPointerArrayIndexOf(controller, *stack); index && *index != 0) {
            stack->entries.erase(stack->entries.begin() + static_cast<std::ptrdiff_t>(*index));
        }
        DMSCompactPointerArray(*stack);
        // Re-evaluates the top, so the controller underneath is reported again when the one that
        // disappeared was on top.
        trackTopOfStack(*stack);
    }
    notifyDelegate(controller, std::nullopt);
}

void DMSScreenViewReporter::setCurrentViewController(const std::shared_ptr<plat::UIViewController>& controller) {
    auto& log = screenMonitor();
    if (!controller) {
        log.logWithLevel(4, 31005, "Received nil view controller");
        return;
    }
    // Runs synchronously on the serial queue; currentScreen_, currentViewController_ and the
    // instance counter change there too in setScreenName.
    queue_->sync([&] {
        const std::string original = DMSClassNameWithoutModule(controller->isa()->name());
        // The same controller reported twice is only logged and produces no event.
        if (currentViewController_.lock() == controller) {
            auto screen = DMSViewControllerScreen(*controller);
            log.logWithLevel(7, 31006, "View controller already tracked. Class, ID", original,
                             screen ? screen->instanceID() : int64_t{0});
            return;
        }
        // A 120-character class name becomes its first 100 characters, and the cut is logged
        // before validation.
        std::string name = screenCutToCharacters(original, kScreenClassNameLimit);
        if (name != original) {
            log.logWithLevel(7, 31007,
                             "Trimmed name of default screen class. Original screen class, trimmed screen class",
                             original, name);
        }
        if (!screenValidValue(name)) {
            log.logWithLevel(4, 31008, "Received invalid default screen class", name);
            return;
        }
        // A controller that had a screen before keeps it, with its old instance ID. Only a first
        // appearance takes a new ID from the counter.
        auto screen = DMSViewControllerScreen(*controller);
        if (!screen) {
            screen = DMSScreen::initWithName(std::nullopt, name, currentScreenInstanceID_++);
            DMSSetViewControllerScreen(*controller, screen);
        }
        currentViewController_ = controller;
        // Switching to a controller that carries the current screen updates currentViewController_
        // but fires nothing.
        if (screen == currentScreen_) {
            return;
        }
        log.logWithLevel(7, 31010, "Tracking view controller. Class, ID", screen->className(), screen->instanceID());
        // A copy of the outgoing screen is taken before currentScreen_ is replaced.
        std::shared_ptr<DMSScreen> previous = currentScreen_ ? currentScreen_->copy() : nullptr;
        currentScreen_ = screen;
        // The session and exposure reporters are told first, then the _vs event is logged.
        postScreenDidChangeNotificationWithPreviousScreen(previous, screen);
        logViewScreenEventWithPreviousScreen(previous, screen);
    });
}

// Arguments are validated before the queue is entered. Either one may be nullopt, and a missing
// class falls back to the target's class name without its module.
void DMSScreenViewReporter::setScreenName(const std::optional<std::string>& screenName,
                                          const std::optional<std::string>& screenClass) {
    auto& log = screenMonitor();
    if (!DMSIsScreenReportingEnabled()) {
        log.logWithLevel(3, 31000, "Ignoring call to setScreenName:screenClass:. Screen reporting is disabled.");
        return;
    }
    if (screenName && !screenValidValue(*screenName)) {
        log.logWithLevel(4, 31001, "Received invalid screen name", *screenName);
        return;
    }
    if (screenClass && !screenValidValue(*screenClass)) {
        log.logWithLevel(4, 31002, "Received invalid screen class", *screenClass);
        return;
    }
    queue_->sync([&] {
        auto stack = DMSKeyWindowScreenStack();
        if (stack) {
            DMSCompactPointerArray(*stack);
        }
        std::shared_ptr<plat::UIViewController> target =
            stack && !stack->entries.empty() ? stack->entries.back().lock() : nullptr;
        if (!target) {
            log.logWithLevel(4, 31003, "setScreenName:screenClass: must be called after a view controller has appeared");
            return;
        }
        const std::string className = screenClass ? *screenClass : DMSClassNameWithoutModule(target->isa()->name());
        // When both the optional name (nullopt equals nullopt) and the class match the current
        // screen, the call does nothing.
        if (currentScreen_ && screenName == currentScreen_->name() && className == currentScreen_->className()) {
            log.logWithLevel(7, 31004, "Ignoring duplicate screen name and screen class",
                             screenName ? plat::Value(*screenName) : plat::Value(), className);
            return;
        }
        // Each accepted call takes a new instance ID and marks the screen as manual, which the
        // first pass of DMSTopViewController prefers.
        auto screen = DMSScreen::initWithName(screenName, className, currentScreenInstanceID_++);
        screen->setManuallySet(true);
        // Replaces any screen the target had, so a later appearance of the target reuses this
        // manual screen.
        DMSSetViewControllerScreen(*target, screen);
        currentViewController_ = target;
        log.logWithLevel(7, 31009, "Set screen name and screen class",
                         screenName ? plat::Value(*screenName) : plat::Value(), className);
        std::shared_ptr<DMSScreen> previous = currentScreen_;
        currentScreen_ = screen;
        postScreenDidChangeNotificationWithPreviousScreen(previous, screen);
        logViewScreenEventWithPreviousScreen(previous, screen);
    });
}

void DMSScreenViewReporter::postScreenDidChangeNotificationWithPreviousScreen(const std::shared_ptr<DMSScreen>& previous,
                                                                              const std::shared_ptr<DMSScreen>& screen) {
    // Nothing is passed on while the app is inactive. The session reporter is told only when there
    // was a previous screen. The exposure reporter is told in every case, with previous possibly
    // null.
    if (!isAppActive()) {
        return;
    }
    if (previous && DMSMeasurement::hasSharedInstance()) {
        if (auto sessions = DMSMeasurement::sharedInstance()->sessionReporter()) {
            sessions->handleScreenDidChangeFromScreen(previous.get(), screen.get());
        }
    }
    DMSAdExposureReporter::sharedInstance().handleScreenDidChangeFromScreen(previous, screen);
}

void DMSScreenViewReporter::logViewScreenEventWithPreviousScreen(const std::shared_ptr<DMSScreen>& previous,
                                                                 const std::shared_ptr<DMSScreen>& screen) {
    if (!screen || !DMSIsScreenReportingEnabled()) {
        return;
    }
    auto& log = screenMonitor();
    if (!isAppActive()) {
        log.logWithLevel(7, 31013, "Screen view event not logged. App is not active.");
        return;
    }
    // The current screen's _si, _sc and _sn, plus the previous screen's _pc, _pi and _pn when
    // there is one, are merged into one event.
    plat::Dictionary parameters = DMSScreenParametersForScreen(*screen);
    if (previous) {
        for (const auto& [key, value] : DMSPreviousScreenParameters(*previous)) {
            parameters.set(key, value);
        }
    }
    if (!parameters.find("_si") && !parameters.find("_sc") && !parameters.find("_sn")) {
        log.logWithLevel(1, 31012, "Screen view event not logged. Screen parameters were empty");
        return;
    }
    // previousScreen_ records the last screen actually logged, and the early returns above leave
    // it unchanged. handleApplicationDidBecomeActive relies on this to log a screen that changed
    // while the app was inactive.
    previousScreen_ = screen;
    DMSAnalytics::logInternalEventWithOrigin("auto", "_vs", parameters);
}

plat::Dictionary DMSScreenViewReporter::screenParameters() {
    plat::Dictionary parameters;
    // A call from inside the queue returns an empty dictionary instead of making a nested sync
    // call on the same serial queue.
    if (!DMSIsScreenReportingEnabled() || !isAppActive() || queue_->isCurrent()) {
        return parameters;
    }
    queue_->sync([&] {
        // The result stays empty when there is no current screen, allowScreenParameters_ is false,
        // or the class name is empty.
        if (!currentScreen_ || !allowScreenParameters_ || currentScreen_->className().empty()) {
            return;
        }
        parameters.set("_sc", plat::Value(currentScreen_->className()));
        parameters.set("_si", plat::Value(currentScreen_->instanceID()));
        // An empty name is left out; a name is sent only when it has characters.
        if (currentScreen_->name() && !currentScreen_->name()->empty()) {
            parameters.set("_sn", plat::Value(*currentScreen_->name()));
        }
    });
    return parameters;
}

void DMSScreenViewReporter::getScreenName(std::optional<std::string>* screenName,
                                          std::optional<std::string>* screenClass) {
    // Either pointer may be null. Each non-null one receives the current screen's value, or
    // nullopt when there is no current screen.
    if (!screenName && !screenClass) {
        return;
    }
    queue_->sync([&] {
        if (screenName) {
            *screenName = currentScreen_ ? currentScreen_->name() : std::nullopt;
        }
        if (screenClass) {
            *screenClass = currentScreen_ ? std::optional<std::string>(currentScreen_->className()) : std::nullopt;
        }
    });
}

void DMSScreenViewReporter::setVedudoduPerfDelegate(const std::shared_ptr<DMSScreenViewReporterDelegate>& delegate) {
    std::lock_guard lock(delegateMutex_);
    // A live delegate cannot be replaced by a different non-null one. Passing null clears it,
    // setting the same delegate again is accepted, and a delegate that has been released can be
    // replaced.
    if (delegate && hasDelegate_ && !delegate_.expired() && delegate_.lock() != delegate) {
        screenMonitor().logWithLevel(4, 31016, "Tried to override screen reporter delegate");
        return;
    }
    delegate_ = delegate;
    // hasDelegate_ is true only after a non-null delegate was last accepted.
    hasDelegate_ = delegate != nullptr;
}

std::shared_ptr<DMSScreenViewReporterDelegate> DMSScreenViewReporter::vedudoduPerfDelegate() const {
    std::lock_guard lock(delegateMutex_);
    // Only a weak reference is kept, so this returns null once the delegate has been released.
    return delegate_.lock();
}

// ---- the application ---------------------------------------------------------------------------------------

void DMSScreenViewReporter::handleWindowDidResign() {
    // Re-evaluates the top of the current key window's stack; a missing or empty stack does
    // nothing.
    auto stack = DMSKeyWindowScreenStack();
    if (stack && !stack->entries.empty()) {
        trackTopOfStack(*stack);
    }
}

void DMSScreenViewReporter::handleApplicationDidBecomeActive() {
    // appActive_ is set first, so the queued event below passes the isAppActive check.
    appActive_ = true;
    if (DMSMeasurement::hasSharedInstance()) {
        if (auto sessions = DMSMeasurement::sharedInstance()->sessionReporter()) {
            sessions->handleAppDidBecomeActive();
        }
    }
    DMSAdExposureReporter::sharedInstance().handleAppDidBecomeActive();
    // Runs asynchronously, so the notification's thread does not wait. The screen is logged only
    // if it differs from the last one logged.
    queue_->async([this] {
        if (previousScreen_ != currentScreen_) {
            logViewScreenEventWithPreviousScreen(previousScreen_, currentScreen_);
        }
    });
}

void DMSScreenViewReporter::handleApplicationWillResignActive() {
    std::shared_ptr<DMSScreen> screen;
    // The screen is read while appActive_ is still true, and clearing the flag only at the end
    // keeps that check valid. Null is passed on when reporting is off, the app is already
    // inactive, or screen parameters are not allowed.
    if (DMSIsScreenReportingEnabled() && isAppActive()) {
        queue_->sync([&] {
            if (allowScreenParameters_) {
                screen = currentScreen_;
            }
        });
    }
    if (DMSMeasurement::hasSharedInstance()) {
        if (auto sessions = DMSMeasurement::sharedInstance()->sessionReporter()) {
            sessions->handleAppWillResignActiveWithScreen(screen.get());
        }
    }
    DMSAdExposureReporter::sharedInstance().handleAppWillResignActiveWithScreen(screen);
    appActive_ = false;
}

bool DMSIsAppActive() {
    return DMSScreenViewReporter::sharedInstance().isAppActive();
}
