// The per-thread store of element bindings: the encode or decode in progress on a thread keeps the bindings
// its callbacks point to until it ends.

#include "core/NANOMessageInternal.hpp"

namespace nano_internal {

namespace {

thread_local NanoBindingStore* tNanoBindings = nullptr;

} // namespace

NanoBindingStore* nanoThreadBindings() {
    return tNanoBindings;
}

NanoBindingScope::NanoBindingScope() : previous_(tNanoBindings) {
    if (!previous_) {
        tNanoBindings = &store_;
    }
}

NanoBindingScope::~NanoBindingScope() {
    if (!previous_) {
        tNanoBindings = nullptr;
    }
}

} // namespace nano_internal
