#pragma once
// The production WireTransport: one libcurl multi handle driven by one I/O thread, fed through a command
// queue whose eventfd interrupts the loop's poll. All hop events and posted work run on that thread. Delegate
// work that runs long on it, while transfers are in flight or new work waits, hands the loop to a standby
// thread (a leader/follower hand-off): the two then swap roles, and "the I/O thread" is whichever leads.

#include "platform/net/WireTransport.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace plat {

class CurlTransport final : public WireTransport {
public:
    // `label` names the I/O thread; `maxConnectionsPerHost` 0 leaves libcurl's default.
    explicit CurlTransport(std::string label, long maxConnectionsPerHost = 0);
    ~CurlTransport() override;
    CurlTransport(const CurlTransport&) = delete;
    CurlTransport& operator=(const CurlTransport&) = delete;

    void post(std::function<void()> fn) override;
    void postOrElse(std::function<void()> fn, const std::function<void()>& otherwise) override;
    HopId start(WireRequest request, std::shared_ptr<WireObserver> observer) override;
    void stop(HopId hop) override;
    void pause(HopId hop) override;
    void resume(HopId hop) override;
    void shutdown() override;
    bool isTransportThread() const override { return isIOThread(); }
    bool atEndOfTurn(std::shared_ptr<const std::function<void()>> fn) override;
    void runDelegateWork(void (*work)(void*), void* context) override;

    // True on the thread that runs the loop now, outside delegate work it handed the loop over for.
    bool isIOThread() const;

    struct Hop;  // one easy handle and its callbacks' state
    struct Core; // what the I/O thread uses; it outlives this object when released on that thread

private:
    bool startLeaderLocked();

    std::shared_ptr<Core> core_;
    // The first leader, made with the transport, or at the first transfer begun once a thread can be had;
    // the standby thread is made when first needed (see Core).
    std::mutex threadMutex_;
    std::thread thread_;           // threadMutex_
    bool shutDown_ = false;        // threadMutex_
    std::atomic<bool> led_{false}; // a leader was made: it leads or stands by until shutdown
};

} // namespace plat
