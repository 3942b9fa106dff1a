/*
 * Installs push-client implementations behind a delegate's selectors at run time. injectMethod
 * adds an implementation to one class or exchanges it there. injectIntoOverridingClass chooses
 * that class using overridesSelector. classConformingInHierarchy and delegateClassChain find the
 * classes worth considering.
 */
#include "push/RadIrivozSelectorHelpers.hpp"

namespace rt = plat::rt;

bool injectMethod(rt::Class* sourceClass, rt::Sel newSel, rt::Class* targetClass, rt::Sel hookedSel) {
    rt::Method* source = rt::instanceMethod(sourceClass, newSel);
    const rt::Imp imp = source ? source->implementation() : rt::Imp();
    const std::string types = source ? source->types() : std::string();
    rt::Method* existing = rt::instanceMethod(targetClass, hookedSel);
    // Neither the target nor an ancestor has the hooked selector, so newSel is never added and NO
    // tells the caller there is no original to forward to.
    if (!existing) {
        rt::addMethod(targetClass, hookedSel, imp, types);
        return false;
    }
    if (existing->owner() != targetClass) {
        // Exchanging the ancestor's entry would hook every other subclass of it too.
        rt::addMethod(targetClass, hookedSel, existing->implementation(), existing->types());
    }
    // After the exchange, hookedSel runs the source implementation and newSel runs the target's
    // former one, whether its own or the copy made above.
    rt::addMethod(targetClass, newSel, imp, types);
    rt::Method* hooked = rt::ownMethod(targetClass, hookedSel);
    rt::Method* added = rt::ownMethod(targetClass, newSel);
    // Both are looked up as the target's own methods, so the exchange cannot reach an ancestor's
    // entry.
    if (hooked && added && hooked != added) {
        rt::exchangeImplementations(hooked, added);
    }
    return true;
}

void injectIntoOverridingClass(rt::Sel newSel, rt::Sel hookedSel, const std::vector<rt::Class*>& candidates,
                               rt::Class* sourceClass, rt::Class* delegateClass) {
    // Candidates are tried in order, and the return after the first injection means each call
    // hooks at most one class.
    for (rt::Class* candidate : candidates) {
        if (overridesSelector(candidate, hookedSel)) {
            injectMethod(sourceClass, newSel, candidate, hookedSel);
            return;
        }
    }
    injectMethod(sourceClass, newSel, delegateClass, hookedSel);
}

bool overridesSelector(rt::Class* cls, rt::Sel selector) {
    if (!cls) {
        return false;
    }
    // A class that only inherits the method resolves to the same implementation as its superclass,
    // so it does not count as overriding.
    return !(rt::methodImplementation(cls, selector) == rt::methodImplementation(cls->superclass(), selector));
}

rt::Class* classConformingInHierarchy(rt::Class* cls, std::string_view protocol) {
    if (!cls) {
        return nullptr;
    }
    if (rt::declaresProtocol(cls, protocol)) {
        return cls;
    }
    rt::Class* super = cls->superclass();
    if (!super) {
        return nullptr;
    }
    // For example, with C below B below Root and no class declaring the protocol, the call for C
    // recurses to B, whose superclass Root is the root, so B is returned.
    if (!super->superclass() && !rt::conformsTo(super, protocol)) {
        // No class up the chain declares it: the class just below the root.
        return cls;
    }
    return classConformingInHierarchy(super, protocol);
}

std::vector<rt::Class*> delegateClassChain(rt::Class* objectClass, rt::Class* delegateClass) {
    std::vector<rt::Class*> chain;
    // When the object's class is the delegate class itself, the chain holds just that one class.
    for (rt::Class* cls = objectClass; cls; cls = cls->superclass()) {
        chain.push_back(cls);
        if (cls == delegateClass) {
            return chain;
        }
    }
    // The delegate class is not an ancestor of the object's class: only it may be hooked.
    return {delegateClass};
}
