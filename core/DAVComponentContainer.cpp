/*
 * Keeps a process-wide list of registrant classes and gives each app a container that maps
 * protocol names to creation blocks, taken from each registrant's componentsToRegister answer. A
 * container copies the list when it is built, so a class registered later reaches only containers
 * built after it. Instances are made on request through instanceForProtocol, or at construction
 * for eager components. Those whose block sets the cacheable flag are kept and handed out again
 * until removeAllCachedInstances, which sends the app-will-be-deleted message to lifecycle
 * maintainers. Each container's mutex guards its maps, but creation blocks always run with it
 * released.
 */
#include "core/DAVComponentContainer.hpp"

#include "core/DAVApp.hpp"
#include "core/DAVLogger.hpp"
#include "platform/foundation/Error.hpp"
#include "platform/foundation/NeverDestroyed.hpp"
#include "platform/runtime/Messaging.hpp"
#include "platform/runtime/Runtime.hpp"

#include <algorithm>

namespace rt = plat::rt;

namespace {


// The shared registrant list and the lock that guards it, built on first use.
struct Registrants {
    std::mutex mutex;
    DAVComponentContainer::RegistrantSet set;
};

Registrants& registrants() {
    static plat::NeverDestroyed<Registrants> r;
    return *r;
}

// Returns a copy taken under the lock, so a container calls its registrants without holding the
// registry lock.
DAVComponentContainer::RegistrantSet registrantSnapshot() {
    auto& r = registrants();
    std::lock_guard lock(r.mutex);
    return r.set;
}

} // namespace

std::shared_ptr<DAVDependency> DAVDependency::dependencyWithProtocol(std::string protocol, bool isRequired) {
    return std::make_shared<DAVDependency>(std::move(protocol), isRequired);
}

std::shared_ptr<DAVComponent> DAVComponent::componentWithProtocol(
    std::string protocol, long instantiationTiming, std::vector<std::shared_ptr<DAVDependency>> dependencies,
    DAVComponentCreationBlock creationBlock) {
    return std::make_shared<DAVComponent>(std::move(protocol), instantiationTiming, std::move(dependencies),
                                          std::move(creationBlock));
}

std::shared_ptr<DAVComponent> DAVComponent::componentWithProtocol(std::string protocol,
                                                                  DAVComponentCreationBlock creationBlock) {
    return componentWithProtocol(std::move(protocol), DAVComponentInstantiationTimingLazy, {},
                                 std::move(creationBlock));
}

DAVComponent::DAVComponent(std::string protocol, long instantiationTiming,
                           std::vector<std::shared_ptr<DAVDependency>> dependencies,
                           DAVComponentCreationBlock creationBlock)
    : protocol_(std::move(protocol)), instantiationTiming_(instantiationTiming),
      dependencies_(std::move(dependencies)), creationBlock_(std::move(creationBlock)) {}

void DAVComponentContainer::registerAsComponentRegistrant(rt::Class* cls) {
    auto& r = registrants();
    std::lock_guard lock(r.mutex);
    registerAsComponentRegistrant(cls, &r.set);
}

// A null set only logs a warning. A class that is null, does not conform, or lacks
// componentsToRegister raises instead. A repeated class is ignored, so the set keeps
// first-registration order, and that order decides which registrant wins a protocol clash.
void DAVComponentContainer::registerAsComponentRegistrant(rt::Class* cls, RegistrantSet* set) {
    if (!set) {
        DAVLoggerWriteWarning(kDAVLoggerCore, "I-COR000025", "Attempted to store registered components in an empty set.");
        return;
    }
    if (!cls || !rt::conformsTo(cls, kDAVComponentRegistrantProtocol) ||
        !kDAVComponentsToRegister.implementedBy(cls)) {
        plat::Exception::raise(plat::NSInvalidArgumentException,
                               plat::format("Class %@ attempted to register components, but it does not conform to "
                                            "`DAVComponentRegistrant` or provide a `componentsToRegister:` method.",
                                            cls ? cls->name() : std::string("(null)")));
    }
    if (std::find(set->begin(), set->end(), cls) == set->end()) {
        set->push_back(cls);
    }
}

DAVComponentContainer::DAVComponentContainer(const std::shared_ptr<DAVApp>& app)
    : DAVComponentContainer(app, registrantSnapshot()) {}

DAVComponentContainer::DAVComponentContainer(const std::shared_ptr<DAVApp>& app, const RegistrantSet& registrants)
    : app_(app) {
    // Components that are eager only in the default app are made here only when the app is present
    // and is the default app.
    populateComponentsFromRegisteredClasses(registrants, app && app->isDefaultApp());
}

// Takes the creation blocks as given: no registrant is asked for components and nothing is made
// eagerly.
DAVComponentContainer::DAVComponentContainer(const std::shared_ptr<DAVApp>& app,
                                             std::map<std::string, DAVComponentCreationBlock> components)
    : app_(app), components_(components.begin(), components.end()) {}

void DAVComponentContainer::populateComponentsFromRegisteredClasses(const RegistrantSet& registrants,
                                                                    bool isDefaultApp) {
    for (rt::Class* cls : registrants) {
        auto components = kDAVComponentsToRegister.send(cls);
        for (const auto& component : components) {
            if (!component) {
                continue;
            }
            const std::string& protocol = component->protocol();
            {
                std::lock_guard lock(mutex_);
                // The first registrant to claim a protocol keeps it; a later claim is logged as
                // I-COR000029 and skipped, so it is never instantiated, even if it is eager.
                if (components_.contains(protocol)) {
                    DAVLoggerWriteError(kDAVLoggerCore, "I-COR000029",
                                        "Attempted to register protocol %@, but it already has an implementation.",
                                        protocol);
                    continue;
                }
                components_.emplace(protocol, component->creationBlock());
            }
            const long timing = component->instantiationTiming();
            // With AlwaysEager the instance is made in every app, and with EagerInDefaultApp only
            // in the default app; any other timing waits for the first request. The result is
            // dropped here and survives only if the block marks it cacheable.
            if (timing == DAVComponentInstantiationTimingAlwaysEager ||
                (timing == DAVComponentInstantiationTimingEagerInDefaultApp && isDefaultApp)) {
                (void)instantiateInstanceForProtocol(protocol, component->creationBlock());
            }
        }
    }
}

rt::ObjectPtr DAVComponentContainer::instantiateInstanceForProtocol(const std::string& protocol,
                                                                    const DAVComponentCreationBlock& block) {
    // A missing block, or a block that returns null, yields null and caches nothing.
    if (!block) {
        return nullptr;
    }
    bool isCacheable = false;
    rt::ObjectPtr instance = block(*this, &isCacheable);
    if (!instance) {
        return nullptr;
    }
    // A mismatch is only logged; the instance is still returned and may still be cached.
    if (!rt::conformsTo(rt::object_getClass(*instance), protocol)) {
        DAVLoggerWriteError(kDAVLoggerCore, "I-COR000030",
                            "An instance conforming to %@ was requested, but the instance provided does not "
                            "conform to the protocol",
                            protocol);
    }
    if (isCacheable) {
        std::lock_guard lock(mutex_);
        // Two threads may have made one at once; the first kept instance is the one everybody gets.
        return cachedInstances_.emplace(protocol, instance).first->second;
    }
    return instance;
}

rt::ObjectPtr DAVComponentContainer::instanceForProtocol(std::string_view protocol) {
    DAVComponentCreationBlock block;
    {
        std::lock_guard lock(mutex_);
        // A cached instance is returned without running the block. Otherwise the block is copied
        // out so that it runs after the lock is released.
        if (auto it = cachedInstances_.find(protocol); it != cachedInstances_.end()) {
            return it->second;
        }
        auto it = components_.find(protocol);
        if (it == components_.end()) {
            return nullptr;
        }
        block = it->second;
    }
    return instantiateInstanceForProtocol(std::string(protocol), block);
}

void DAVComponentContainer::removeAllCachedInstances() {
    // The swap empties the cache under the lock, and the maintainers are told outside it. The
    // registered blocks stay, so a later request builds a fresh instance.
    std::map<std::string, rt::ObjectPtr, std::less<>> kept;
    {
        std::lock_guard lock(mutex_);
        kept.swap(cachedInstances_);
    }
    // The app may already be gone, in which case the maintainers receive a null app.
    rt::ObjectPtr app = app_.lock();
    for (const auto& [protocol, instance] : kept) {
        if (rt::conformsTo(rt::object_getClass(*instance), kDAVComponentLifecycleMaintainerProtocol) &&
            kDAVAppWillBeDeleted.implementedBy(instance)) {
            kDAVAppWillBeDeleted.send(instance, app);
        }
    }
}

// Lists only protocols with a registered block; whether an instance is cached plays no part.
std::vector<std::string> DAVComponentContainer::registeredProtocols() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> names;
    for (const auto& [name, block] : components_) {
        names.push_back(name);
    }
    return names;
}
