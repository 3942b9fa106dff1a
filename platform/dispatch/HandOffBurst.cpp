#include "platform/dispatch/HandOffBurst.hpp"

#include "platform/dispatch/ThreadedBackend.hpp"

namespace plat::detail {

BurstHold& burstHold() {
    thread_local BurstHold hold;
    return hold;
}

// The burst's main-queue items are in the main queue already: only the loop's wake-up waited for the end.
void ThreadedExecutor::flushBurst() {
    BurstHold& hold = burstHold();
    if (hold.mainWakeOwed) {
        hold.mainWakeOwed = false;
        main_.wakeIfAsleep();
    }
    if (!hold.poolItems.empty())
        pool_.addBurst(hold.poolItems);
}

void flushHandOffBurst() {
    const BurstHold& hold = burstHold();
    if (hold.mainWakeOwed || !hold.poolItems.empty()) // never so under the virtual backend
        threadedInstance().flushBurst();
}

} // namespace plat::detail
