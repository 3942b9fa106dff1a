#include "platform/dispatch/HandOffBurst.hpp"

#include "platform/dispatch/ThreadedBackend.hpp"

namespace plat::detail {

BurstHold& burstHold() {
    thread_local BurstHold hold;
    return hold;
}

// The burst's items are in their queues already: only the wake-ups waited for the end.
void ThreadedExecutor::flushBurst() {
    BurstHold& hold = burstHold();
    if (hold.mainWakeOwed) {
        hold.mainWakeOwed = false;
        main_.wakeIfAsleep();
    }
    if (hold.poolWakeOwed) {
        hold.poolWakeOwed = false;
        pool_.wakeForHeld();
    }
}

void flushHandOffBurst() {
    const BurstHold& hold = burstHold();
    if (hold.mainWakeOwed || hold.poolWakeOwed) // never so under the virtual backend
        threadedInstance().flushBurst();
}

} // namespace plat::detail
