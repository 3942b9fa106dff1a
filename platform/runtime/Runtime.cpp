/*
 * Implements the object runtime over the single Registry: making and registering classes, method
 * tables, protocols, run-time class pairs with instance variables, and message lookup. Every read
 * of a table takes the registry's shared lock and every change takes it exclusively; the *Locked
 * helpers expect their caller to already hold it. makeClassLocked makes a class together with its
 * metaclass, registerLocked makes it visible by name, and unregisterLocked hides it again while
 * remembering it in `removed`. A message is resolved by walking superclasses from the receiver's
 * isa, and a missing or null body raises NSInvalidArgumentException.
 */
#include "platform/runtime/Runtime.hpp"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "platform/foundation/Error.hpp"
#include "platform/runtime/Messaging.hpp"
#include "platform/runtime/Registry.hpp"

namespace plat::rt {

// Key is complete only in this file, and the Class constructor requires one, so only code here can
// make a Class.
struct Class::Key {};

namespace {

std::string addressText(const void* p) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%p", p);
    return buf;
}

// A class that is not a metaclass describes as its bare name, such as "NSObject". Any other
// object, metaclasses included, describes as "<ClassName: address>".
std::string defaultDescription(const Object& obj) {
    // A class describes itself by its name, as class objects do on the platform.
    if (auto* cls = dynamic_cast<const Class*>(&obj); cls && !cls->isMetaclass()) {
        return cls->name();
    }
    return "<" + className(obj) + ": " + addressText(&obj) + ">";
}

std::string valueClassName(const Object& obj) {
    return className(obj);
}

} // namespace

// ---- registry ------------------------------------------------------------------------------------

Registry& Registry::shared() {
    static NeverDestroyed<Registry> instance;
    return *instance;
}

// Builds NSObject as the root class and gives it the one built-in method, description, with the
// default text. The function-static initialization in shared() runs this only once, so no registry
// lock is taken here.
Registry::Registry() {
    root = makeClassLocked("NSObject", nullptr, sizeof(Object));
    methods(root).emplace(Sel("description"),
                          std::make_unique<Method>(root, Sel("description"),
                                                   Imp([](Object& self) { return defaultDescription(self); }),
                                                   "@16@0:8"));
    registerLocked(root);
    // Values describe the objects they hold through the runtime, so a description added at run time shows.
    Value::setObjectHooks(ObjectHooks{&valueClassName, &describe});
}

Class* Registry::makeClassLocked(std::string_view name, Class* superclass, size_t instanceSize) {
    const bool newRoot = superclass == nullptr;
    // A new root has no root metaclass yet; its metaclass becomes its own isa just below.
    Class* rootMeta = newRoot ? nullptr : superclass->metaclass();
    // Climbs metaclass superclasses until the next one is not a metaclass, which stops at the root
    // metaclass. Example: for B : A : NSObject, the walk goes from A's metaclass to NSObject's
    // metaclass, whose superclass is the NSObject class, so it stops there and that metaclass
    // becomes the isa of B's metaclass.
    while (rootMeta && rootMeta->superclass() && rootMeta->superclass()->isMetaclass()) {
        rootMeta = rootMeta->superclass();
    }
    // The metaclass's superclass is the superclass's metaclass, and its instance size is that of a
    // Class.
    auto meta =
        std::make_shared<Class>(Class::Key{}, std::string(name), newRoot ? nullptr : superclass->metaclass(),
                                rootMeta, true, sizeof(Class));
    if (newRoot) {
        // The root metaclass is its own class.
        ObjectAccess::isa(*meta).store(meta.get(), std::memory_order_release);
    }
    // A size of 0 inherits the superclass's instance size, or sizeof(Object) for a root.
    if (instanceSize == 0) {
        instanceSize = newRoot ? sizeof(Object) : superclass->instanceSize();
    }
    auto cls =
        std::make_shared<Class>(Class::Key{}, std::string(name), superclass, meta.get(), false, instanceSize);
    if (newRoot) {
        // Class methods of a root class fall back to its instance methods, as on the platform.
        meta->super_ = cls.get();
    }
    // Both stay in `owned` for the whole process, so every Class* and Method* handed out stays
    // valid.
    owned.push_back(meta);
    owned.push_back(cls);
    return cls.get();
}

// Registering a name clears it from pendingPairs and from removed, so a removed class can become
// visible again. emplace keeps an existing entry, so callers check byName first.
void Registry::registerLocked(Class* cls) {
    byName.emplace(cls->name(), cls);
    pendingPairs.erase(cls->name());
    removed.erase(cls->name());
    list.push_back(cls);
    cls->registered_ = true;
}

// The class stays in `owned`, so pointers already held keep working. Its entry in `removed` makes
// registerClass refuse the name.
void Registry::unregisterLocked(Class* cls) {
    byName.erase(cls->name());
    list.erase(std::remove(list.begin(), list.end(), cls), list.end());
    removed.emplace(cls->name(), cls);
    cls->registered_ = false;
}

Method* Registry::ownMethodLocked(Class* cls, Sel sel) {
    if (!cls) {
        return nullptr;
    }
    auto it = cls->methods_.find(sel);
    return it == cls->methods_.end() ? nullptr : it->second.get();
}

// A class's own entry hides an inherited one. On a metaclass the walk ends at the root class, so
// class methods fall back to the root's instance methods.
Method* Registry::findMethodLocked(Class* cls, Sel sel) {
    for (Class* c = cls; c; c = c->superclass()) {
        if (Method* m = ownMethodLocked(c, sel)) {
            return m;
        }
    }
    return nullptr;
}

void Registry::recordSend(const Object& receiver, Sel sel) {
    std::lock_guard lock(logMutex);
    if (recordedSelectors.count(sel)) {
        sendLog.push_back(sim::SentMessage{className(receiver), sel.str()});
    }
}

// ---- Class and Method ------------------------------------------------------------------------------

Class::Class(const Key&, std::string name, Class* superclass, Class* metaclass, bool isMeta,
             size_t instanceSize)
    : Object(metaclass, UncheckedTag{}), name_(std::move(name)), super_(superclass), isMeta_(isMeta),
      instanceSize_(instanceSize) {}

bool Class::isRegistered() const noexcept {
    std::shared_lock lock(Registry::shared().mutex);
    return registered_;
}

Imp Method::implementation() const {
    std::shared_lock lock(Registry::shared().mutex);
    return imp_;
}

// The swap is done under the exclusive lock, so a concurrent lookup gets either the old body or
// the new one.
Imp Method::setImplementation(Imp imp) {
    std::unique_lock lock(Registry::shared().mutex);
    std::swap(imp_, imp);
    return imp;
}

std::string Method::types() const {
    std::shared_lock lock(Registry::shared().mutex);
    return types_;
}

// ---- classes -------------------------------------------------------------------------------------

Class* rootClass() {
    return Registry::shared().root;
}

// If the name exists with the same superclass, the existing class is returned, its factory is set
// only if it has none, and protocols are merged without duplicates. Example: registering Foo with
// {A} and then again with {A, B} leaves A, B. A different superclass, a pending pair or a removed
// name gives null.
Class* detail::registerClass(std::string_view name, Class* superclass, std::vector<std::string> protocols,
                             size_t instanceSize, Class::Factory factory) {
    auto& reg = Registry::shared();
    std::unique_lock lock(reg.mutex);
    Class* cls = nullptr;
    if (auto it = reg.byName.find(name); it != reg.byName.end()) {
        cls = it->second;
        if (cls->superclass() != superclass) {
            return nullptr;
        }
    } else if (reg.pendingPairs.count(name) || reg.removed.count(name)) {
        // A pair being built owns the name; a class removed by a test stays absent.
        return nullptr;
    } else {
        cls = reg.makeClassLocked(name, superclass, instanceSize);
        reg.registerLocked(cls);
    }
    // The first factory given wins; later ones are ignored.
    if (factory && !Registry::factory(cls)) {
        Registry::factory(cls) = std::move(factory);
    }
    auto& own = Registry::protocols(cls);
    for (auto& p : protocols) {
        if (std::find(own.begin(), own.end(), p) == own.end()) {
            own.push_back(std::move(p));
        }
    }
    return cls;
}

Class* registerClass(std::string_view name, Class* superclass, std::vector<std::string> protocols) {
    return detail::registerClass(name, superclass, std::move(protocols), 0, nullptr);
}

Class* getClass(std::string_view name) {
    auto& reg = Registry::shared();
    std::shared_lock lock(reg.mutex);
    auto it = reg.byName.find(name);
    return it == reg.byName.end() ? nullptr : it->second;
}

std::vector<Class*> classList() {
    auto& reg = Registry::shared();
    std::shared_lock lock(reg.mutex);
    return reg.list;
}

Class* metaclass(Class* cls) {
    return cls ? cls->metaclass() : nullptr;
}

// A class counts as a subclass of itself. A null ancestor is never matched.
bool isSubclassOf(Class* cls, Class* ancestor) {
    if (!ancestor) {
        return false;
    }
    for (Class* c = cls; c; c = c->superclass()) {
        if (c == ancestor) {
            return true;
        }
    }
    return false;
}

// ---- methods -------------------------------------------------------------------------------------

Method* instanceMethod(Class* cls, Sel sel) {
    std::shared_lock lock(Registry::shared().mutex);
    return Registry::findMethodLocked(cls, sel);
}

// Class methods are instance methods of the metaclass, so the same superclass walk finds them.
Method* classMethod(Class* cls, Sel sel) {
    return instanceMethod(metaclass(cls), sel);
}

// Looks only in the class's own table, not its superclasses.
Method* ownMethod(Class* cls, Sel sel) {
    std::shared_lock lock(Registry::shared().mutex);
    return Registry::ownMethodLocked(cls, sel);
}

// The Imp is returned by value, read under the shared lock, so a later swap in the table does not
// change what the caller holds.
Imp methodImplementation(Class* cls, Sel sel) {
    std::shared_lock lock(Registry::shared().mutex);
    Method* m = Registry::findMethodLocked(cls, sel);
    return m ? Registry::imp(m) : Imp();
}

// Refuses only when the class itself already has the selector. An inherited method does not block
// adding an override.
bool addMethod(Class* cls, Sel sel, Imp imp, std::string_view types) {
    if (!cls || sel.isNull()) {
        return false;
    }
    std::unique_lock lock(Registry::shared().mutex);
    auto& table = Registry::methods(cls);
    if (table.count(sel)) {
        return false;
    }
    table.emplace(sel, std::make_unique<Method>(cls, sel, std::move(imp), std::string(types)));
    return true;
}

// If the class itself has the selector, the body is swapped in place and the previous one
// returned; `types` is then ignored. Otherwise a new entry is added, which may override an
// inherited method, and a null Imp is returned.
Imp replaceMethod(Class* cls, Sel sel, Imp imp, std::string_view types) {
    if (!cls || sel.isNull()) {
        return Imp();
    }
    std::unique_lock lock(Registry::shared().mutex);
    if (Method* m = Registry::ownMethodLocked(cls, sel)) {
        std::swap(Registry::imp(m), imp);
        return imp;
    }
    Registry::methods(cls).emplace(sel,
                                   std::make_unique<Method>(cls, sel, std::move(imp), std::string(types)));
    return Imp();
}

// Only the bodies move; owners, selectors and types stay, so each Method* keeps its meaning.
void exchangeImplementations(Method* a, Method* b) {
    if (!a || !b) {
        return;
    }
    std::unique_lock lock(Registry::shared().mutex);
    std::swap(Registry::imp(a), Registry::imp(b));
}

// ---- protocols -----------------------------------------------------------------------------------

bool addProtocol(Class* cls, std::string_view protocol) {
    if (!cls) {
        return false;
    }
    std::unique_lock lock(Registry::shared().mutex);
    auto& own = Registry::protocols(cls);
    if (std::find(own.begin(), own.end(), protocol) != own.end()) {
        return false;
    }
    own.emplace_back(protocol);
    return true;
}

bool declaresProtocol(Class* cls, std::string_view protocol) {
    if (!cls) {
        return false;
    }
    std::shared_lock lock(Registry::shared().mutex);
    const auto& own = Registry::protocols(cls);
    return std::find(own.begin(), own.end(), protocol) != own.end();
}

// Unlike declaresProtocol, this also counts protocols declared by any superclass.
bool conformsTo(Class* cls, std::string_view protocol) {
    std::shared_lock lock(Registry::shared().mutex);
    for (Class* c = cls; c; c = c->superclass()) {
        const auto& own = Registry::protocols(c);
        if (std::find(own.begin(), own.end(), protocol) != own.end()) {
            return true;
        }
    }
    return false;
}

// ---- run-time subclasses -------------------------------------------------------------------------

Class* allocateClassPair(Class* superclass, std::string_view name, size_t extraBytes) {
    // Reserves the name in pendingPairs until registerClassPair. A name in `removed` is not
    // refused here. Example: a superclass size of 40 with extraBytes 8 gives 48, before any ivars
    // are added.
    auto& reg = Registry::shared();
    std::unique_lock lock(reg.mutex);
    if (name.empty() || reg.byName.count(name) || reg.pendingPairs.count(name)) {
        return nullptr;
    }
    const size_t base = superclass ? superclass->instanceSize() : sizeof(Object);
    reg.pendingPairs.emplace(name);
    return reg.makeClassLocked(name, superclass, base + extraBytes);
}

// Metaclasses, already registered classes and names taken meanwhile are ignored, so a second call
// does nothing.
void registerClassPair(Class* cls) {
    if (!cls || cls->isMetaclass()) {
        return;
    }
    auto& reg = Registry::shared();
    std::unique_lock lock(reg.mutex);
    if (Registry::registered(cls) || reg.byName.count(cls->name())) {
        return;
    }
    reg.registerLocked(cls);
}

// ---- instance variables --------------------------------------------------------------------------

bool addIvar(Class* cls, std::string_view name, std::string_view types) {
    // Ivars can be added only to a pair that is allocated but not yet registered. The same name
    // twice in one class is refused, while a superclass may use the same name. Each ivar adds
    // pointer size to the instance size.
    if (!cls || cls->isMetaclass() || name.empty()) {
        return false;
    }
    auto& reg = Registry::shared();
    std::unique_lock lock(reg.mutex);
    if (Registry::registered(cls) || !reg.pendingPairs.count(cls->name())) {
        return false;
    }
    auto& ivars = Registry::ivars(cls);
    for (const auto& ivar : ivars) {
        if (ivar->name() == name) {
            return false;
        }
    }
    ivars.push_back(std::make_unique<Ivar>(cls, std::string(name), std::string(types)));
    Registry::instanceSize(cls) += sizeof(void*);
    return true;
}

// Only the class's own ivars, in declaration order.
std::vector<Ivar*> copyIvarList(Class* cls) {
    std::vector<Ivar*> out;
    if (!cls) {
        return out;
    }
    std::shared_lock lock(Registry::shared().mutex);
    for (const auto& ivar : Registry::ivars(cls)) {
        out.push_back(ivar.get());
    }
    return out;
}

// Searches the class first and then its superclasses, so a subclass's ivar hides a superclass ivar
// of the same name.
Ivar* instanceVariable(Class* cls, std::string_view name) {
    std::shared_lock lock(Registry::shared().mutex);
    for (Class* c = cls; c; c = c->superclass()) {
        for (const auto& ivar : Registry::ivars(c)) {
            if (ivar->name() == name) {
                return ivar.get();
            }
        }
    }
    return nullptr;
}

namespace {

// The object must be of the declaring class or a subclass. Otherwise a read gives the null Value
// and a write returns false.
bool declaresIvar(const Object& obj, const Ivar* ivar) {
    return ivar && isSubclassOf(obj.isa(), ivar->owner());
}

} // namespace

// A declared ivar that was never set reads as the null Value.
Value object_getIvar(const Object& obj, const Ivar* ivar) {
    if (!declaresIvar(obj, ivar)) {
        return Value();
    }
    std::lock_guard lock(ObjectAccess::mutex(obj));
    const auto& values = ObjectAccess::ivarValues(obj);
    auto it = values.find(ivar);
    return it == values.end() ? Value() : it->second;
}

bool object_setIvar(Object& obj, const Ivar* ivar, Value value) {
    if (!declaresIvar(obj, ivar)) {
        return false;
    }
    std::lock_guard lock(ObjectAccess::mutex(obj));
    ObjectAccess::ivarValues(obj)[ivar] = std::move(value);
    return true;
}

// ---- objects -------------------------------------------------------------------------------------

Class* object_getClass(const Object& obj) {
    return obj.isa();
}

// A null class leaves the object unchanged and returns null. Otherwise the previous class is
// returned.
Class* object_setClass(Object& obj, Class* cls) {
    if (!cls) {
        return nullptr;
    }
    return ObjectAccess::isa(obj).exchange(cls, std::memory_order_acq_rel);
}

std::string className(const Object& obj) {
    return obj.isa()->name();
}

bool isKindOf(const Object& obj, Class* cls) {
    return isSubclassOf(obj.isa(), cls);
}

// A method with a null body counts as not answering, the same test implementationForMessage
// applies before throwing.
bool respondsTo(const Object& obj, Sel sel) {
    return !methodImplementation(obj.isa(), sel).isNull();
}

bool respondsTo(const ObjectPtr& obj, Sel sel) {
    return obj && respondsTo(*obj, sel);
}

bool instancesRespondTo(Class* cls, Sel sel) {
    return !methodImplementation(cls, sel).isNull();
}

// Uses the nearest factory up the superclass chain, called with the requested class, so a subclass
// without its own factory is still made as itself. With no factory at all, a plain Object is made.
ObjectPtr createInstance(Class* cls) {
    if (!cls) {
        return nullptr;
    }
    Class::Factory factory;
    {
        std::shared_lock lock(Registry::shared().mutex);
        for (Class* c = cls; c && !factory; c = c->superclass()) {
            factory = Registry::factory(c);
        }
    }
    return factory ? factory(cls) : std::make_shared<Object>(cls);
}

// The description body is run only when it returns std::string and takes no arguments. Any other
// signature falls back to the default text instead of throwing.
std::string describe(const Object& obj) {
    static const Sel description("description");
    Imp imp = methodImplementation(obj.isa(), description);
    if (imp.hasSignature<std::string>()) {
        // Implementations take a mutable receiver; describing does not change it.
        return imp.call<std::string>(const_cast<Object&>(obj));
    }
    return defaultDescription(obj);
}

// ---- messaging -----------------------------------------------------------------------------------

Imp detail::implementationForMessage(const Object& receiver, Sel sel) {
    auto& reg = Registry::shared();
    // isa is read once, so the lookup and the error text use the same class even if
    // object_setClass runs meanwhile.
    Class* cls = receiver.isa();
    Imp imp;
    {
        std::shared_lock lock(reg.mutex);
        if (Method* m = Registry::findMethodLocked(cls, sel)) {
            imp = Registry::imp(m);
        }
    }
    // The send is recorded before the null check, so a send that then throws is still logged.
    if (reg.recording.load(std::memory_order_acquire)) {
        reg.recordSend(receiver, sel);
    }
    if (imp.isNull()) {
        // A method without a body (a marker, or one the device profile hides) answers as a missing one: the
        // same check respondsTo makes.
        const bool toClass = cls->isMetaclass();
        // Example: "-[Foo bar]: unrecognized selector sent to instance <address>". A metaclass
        // receiver gives "+[Foo bar]" and "sent to class".
        throw Exception(NSInvalidArgumentException, std::string(toClass ? "+[" : "-[") + cls->name() + " " +
                                                        sel.str() + "]: unrecognized selector sent to " +
                                                        (toClass ? "class " : "instance ") +
                                                        addressText(&receiver));
    }
    return imp;
}

} // namespace plat::rt
