/*
 * Registers the event kit's runtime class once, with its class-method bodies, and owns the single
 * shared instance and its controller. Each public logging call becomes one event handed to that
 * controller. Starting happens once per process through startWithBetaToken, which sets up logging
 * and creates the controller. initializeIfNeeded defers to the crash reporter's kit when that kit
 * is present and declares ZUVKit. The controller pointer is the only shared state, read and
 * written under mutex_, so a logging call sees either no controller and drops its event, or the
 * started one.
 */
#include "event_kit/Zuvidir.hpp"

#include "event_kit/ZDALogger.hpp"

#include "contracts/ByName.hpp"
#include "kit_host/Zuvadu.hpp"

#include "platform/runtime/Messaging.hpp"
#include "platform/runtime/Runtime.hpp"

namespace rt = plat::rt;

rt::Class* Zuvidir::runtimeClass() {
    // The function-local static makes registration run once, thread-safely, on the first call;
    // every later call returns the same class.
    static rt::Class* const cls = [] {
        rt::Class* c = rt::registerClass<Zuvidir>("Zuvidir", rt::rootClass(), {"ZUVKit"});
        // The methods go on the metaclass so they answer as class methods; each body ignores the
        // receiver object and forwards to the static function.
        rt::Class* meta = rt::metaclass(c);
        byname::kit::bundleIdentifier.implement(meta, [](rt::Object&) -> std::string { return kBundleIdentifier; });
        byname::kit::kitDisplayVersion.implement(meta, [](rt::Object&) -> std::string { return kDisplayVersion; });
        // kitBuildVersion has no named contract here, so it is installed directly by its selector
        // string.
        rt::replaceMethod(meta, "kitBuildVersion", [](rt::Object&) -> std::string { return kBuildVersion; });
        byname::kit::sharedInstance.implement(meta, [](rt::Object&) -> rt::ObjectPtr { return sharedInstance(); });
        byname::kit::initializeIfNeeded.implement(meta, [](rt::Object&) { initializeIfNeeded(); });
        // The token comes in as an optional, so a missing token still reaches startWithBetaToken
        // and starts the kit.
        byname::event_kit::startWithBetaToken.implement(meta, [](rt::Object&, std::optional<std::string> token) {
            startWithBetaTokenClass(std::move(token));
        });
        byname::event_kit::logCustomEvent.implement(
            meta, [](rt::Object&, std::optional<std::string> name, std::optional<plat::Dictionary> attributes) {
                logCustomEventWithName(std::move(name), std::move(attributes));
            });
        byname::event_kit::logPreviousSessionCrashedOnDate.implement(
            meta, [](rt::Object&, std::optional<plat::Date> date) { logPreviousSessionCrashedOnDate(date); });
        return c;
    }();
    return cls;
}

std::shared_ptr<Zuvidir> Zuvidir::sharedInstance() {
    // Made once, on the first call, from the registered class and never replaced, so the
    // controller set on it stays for the process.
    static const std::shared_ptr<Zuvidir> instance = rt::make<Zuvidir>(runtimeClass());
    return instance;
}

void Zuvidir::startWithBetaToken(std::optional<std::string> betaToken) {
    // call_once ignores every later call whatever its token, so the first token wins; a call made
    // while the first is still running waits for it to finish.
    std::call_once(startOnce_, [&] {
        // The kit records from the start of the launch, also while the kit host cannot read the install ID:
        // the controller keeps what carries the ID on disk and sends it once the ID is known.
        configureLogging();
        ZDALogger::sharedLogger().log("Initialized");
        // The controller is stored last, under the mutex, after logging is set up.
        setDidivarController(ZDADidivarController::initWithBetaToken(std::move(betaToken)));
    });
}

void Zuvidir::configureLogging() {
    ZDALogger::sharedLogger().setDebugMode(Zuvadu::sharedSDK().debug());
}

std::shared_ptr<ZDADidivarController> Zuvidir::didivarController() const {
    // Returns a copy of the shared pointer, so the caller keeps the controller alive after the
    // lock is released.
    std::lock_guard lock(mutex_);
    return didivarController_;
}

void Zuvidir::setDidivarController(std::shared_ptr<ZDADidivarController> controller) {
    std::lock_guard lock(mutex_);
    didivarController_ = std::move(controller);
}

void Zuvidir::initializeIfNeeded() {
    // When the crash reporter's class exists and declares ZUVKit, this kit is never started
    // directly here, even if that class does not implement initializeIfNeeded.
    rt::Class* crashKit = rt::getClass(byname::kit::kCrashReporterClass);
    if (crashKit && rt::conformsTo(crashKit, "ZUVKit")) {
        // The crash reporter starts this kit with its beta token.
        if (byname::kit::initializeIfNeeded.implementedBy(crashKit)) {
            byname::kit::initializeIfNeeded.send(crashKit);
        }
        return;
    }
    // Without the crash reporter, the kit starts itself with no beta token.
    sharedInstance()->startWithBetaToken(std::nullopt);
}

void Zuvidir::printMethodUnavailableWithSelector(std::string_view selector) {
    ZDALogger::sharedLogger().log("%@ is not supported when using Vuzidorazav through Vedudodu.", std::string(selector));
}

// The kit host's mode is read on every call, so a change of mode applies from the next logging
// call on.
bool Zuvidir::refusedInVedudoduMode(std::string_view selector) {
    if (!Zuvadu::sharedSDK().vedudoduMode()) {
        return false;
    }
    printMethodUnavailableWithSelector(selector);
    return true;
}

void Zuvidir::hand(ZDAEventPtr event) {
    // The controller copy is taken under the lock and used outside it, so logEvent does not run
    // while mutex_ is held.
    if (auto controller = sharedInstance()->didivarController()) {
        controller->logEvent(std::move(event));
    }
}

void Zuvidir::logPreviousSessionCrashedOnDate(std::optional<plat::Date> date) {
    // A missing date records nothing; the crash event carries the date and 0 and goes to
    // logCrashEvent, not logEvent, with no Vedudodu check.
    if (!date) {
        return;
    }
    if (auto controller = sharedInstance()->didivarController()) {
        controller->logCrashEvent(std::make_shared<const ZDACrashEvent>(*date, 0));
    }
}

bool Zuvidir::hasWorkInFlight() {
    // Asked by code that may run where the kit was never registered: registering it here would let the crash
    // reporter find and start it.
    if (!rt::getClass("Zuvidir")) {
        return false;
    }
    auto controller = sharedInstance()->didivarController();
    // False also when the class is registered but the kit was never started.
    return controller && controller->hasWorkInFlight();
}

void Zuvidir::logSignUpWithMethod(Text method, Number success, Attributes customAttributes) {
    // The selector string serves only to name the method in the console line when the call is
    // refused; the event is built only when it is not refused.
    if (!refusedInVedudoduMode("logSignUpWithMethod:success:customAttributes:")) {
        hand(ZDAPredefinedEvent::signUpEventWithMethod(std::move(method), std::move(success), std::move(customAttributes)));
    }
}

void Zuvidir::logLoginWithMethod(Text method, Number success, Attributes customAttributes) {
    if (!refusedInVedudoduMode("logLoginWithMethod:success:customAttributes:")) {
        hand(ZDAPredefinedEvent::loginEventWithMethod(std::move(method), std::move(success), std::move(customAttributes)));
    }
}

void Zuvidir::logShareWithMethod(Text method, Text contentName, Text contentType, Text contentId,
                                 Attributes customAttributes) {
    if (!refusedInVedudoduMode("logShareWithMethod:contentName:contentType:contentId:customAttributes:")) {
        hand(ZDAPredefinedEvent::shareEventWithMethod(std::move(method), std::move(contentName), std::move(contentType),
                                                      std::move(contentId), std::move(customAttributes)));
    }
}

void Zuvidir::logInviteWithMethod(Text method, Attributes customAttributes) {
    if (!refusedInVedudoduMode("logInviteWithMethod:customAttributes:")) {
        hand(ZDAPredefinedEvent::inviteEventWithMethod(std::move(method), std::move(customAttributes)));
    }
}

void Zuvidir::logPurchaseWithPrice(Price price, Text currency, Number success, Text itemName, Text itemType,
                                   Text itemId, Attributes customAttributes) {
    if (!refusedInVedudoduMode("logPurchaseWithPrice:currency:success:itemName:itemType:itemId:customAttributes:")) {
        hand(ZDAPredefinedEvent::purchaseEventWithPrice(std::move(price), std::move(currency), std::move(success),
                                                        std::move(itemName), std::move(itemType), std::move(itemId),
                                                        std::move(customAttributes)));
    }
}

void Zuvidir::logLevelStart(Text levelName, Attributes customAttributes) {
    if (!refusedInVedudoduMode("logLevelStart:customAttributes:")) {
        hand(ZDAPredefinedEvent::levelStartEventWithLevelName(std::move(levelName), std::move(customAttributes)));
    }
}

void Zuvidir::logLevelEnd(Text levelName, Number score, Number success, Attributes customAttributes) {
    if (!refusedInVedudoduMode("logLevelEnd:score:success:customAttributes:")) {
        hand(ZDAPredefinedEvent::levelEndEventWithLevelName(std::move(levelName), std::move(score), std::move(success),
                                                            std::move(customAttributes)));
    }
}

void Zuvidir::logAddToCartWithPrice(Price price, Text currency, Text itemName, Text itemType, Text itemId,
                                    Attributes customAttributes) {
    if (!refusedInVedudoduMode("logAddToCartWithPrice:currency:itemName:itemType:itemId:customAttributes:")) {
        hand(ZDAPredefinedEvent::addToCartEventWithPrice(std::move(price), std::move(currency), std::move(itemName),
                                                         std::move(itemType), std::move(itemId),
                                                         std::move(customAttributes)));
    }
}

void Zuvidir::logStartCheckoutWithPrice(Price price, Text currency, Number itemCount, Attributes customAttributes) {
    if (!refusedInVedudoduMode("logStartCheckoutWithPrice:currency:itemCount:customAttributes:")) {
        hand(ZDAPredefinedEvent::startCheckoutEventWithPrice(std::move(price), std::move(currency), std::move(itemCount),
                                                             std::move(customAttributes)));
    }
}

void Zuvidir::logRating(Number rating, Text contentName, Text contentType, Text contentId, Attributes customAttributes) {
    if (!refusedInVedudoduMode("logRating:contentName:contentType:contentId:customAttributes:")) {
        hand(ZDAPredefinedEvent::ratingEventWithRating(std::move(rating), std::move(contentName), std::move(contentType),
                                                       std::move(contentId), std::move(customAttributes)));
    }
}

void Zuvidir::logContentViewWithName(Text contentName, Text contentType, Text contentId, Attributes customAttributes) {
    if (!refusedInVedudoduMode("logContentViewWithName:contentType:contentId:customAttributes:")) {
        hand(ZDAPredefinedEvent::contentViewEventWithName(std::move(contentName), std::move(contentType),
                                                          std::move(contentId), std::move(customAttributes)));
    }
}

void Zuvidir::logSearchWithQuery(Text query, Attributes customAttributes) {
    if (!refusedInVedudoduMode("logSearchWithQuery:customAttributes:")) {
        hand(ZDAPredefinedEvent::searchEventWithQuery(std::move(query), std::move(customAttributes)));
    }
}

// A custom event skips the predefined factories and is built directly from the optional name and
// attributes, with no check of either here.
void Zuvidir::logCustomEventWithName(Text eventName, Attributes customAttributes) {
    if (!refusedInVedudoduMode("logCustomEventWithName:customAttributes:")) {
        hand(std::make_shared<const ZDACustomEvent>(std::move(eventName), std::move(customAttributes)));
    }
}
