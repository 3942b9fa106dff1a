/*
 * Reports whether the network looks reachable and tells scheduled Reachability objects when that
 * changes. systemReachabilityFlags derives the flags from the interface list and the kernel's
 * default routes. ReachabilityHub is one process-wide object holding either flags simulated by
 * tests or, on the threaded backend, a netlink watcher thread. The watcher recomputes the flags on
 * each kernel message and notifies only on a change. Objects join the hub's list through
 * scheduleOnMainLoop as weak_ptr, and each change reaches them through notify, run on the main
 * queue or the virtual backend.
 */
#include "platform/net/Reachability.hpp"

#include "platform/dispatch/Backend.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/dispatch/Thread.hpp"
#include "platform/foundation/NeverDestroyed.hpp"
#include "platform/net/SimNetwork.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

namespace plat {

namespace {

// rfind(prefix, 0) == 0 is a prefix test: interfaces named "wwan…" or "ppp…" count as cellular.
bool isWWANName(std::string_view name) {
    return name.rfind("wwan", 0) == 0 || name.rfind("ppp", 0) == 0;
}

// A default route exists when /proc/net/route has an up route to destination 00000000 on an
// interface other than lo, or /proc/net/ipv6_route has an all-zero destination with prefix length
// 00. The IPv6 interface is the last column, found by reading every field.
bool hasDefaultRoute() {
    {
        std::ifstream route("/proc/net/route");
        std::string line;
        std::getline(route, line); // header
        while (std::getline(route, line)) {
            std::istringstream in(line);
            std::string iface, destination, gateway;
            unsigned flags = 0;
            in >> iface >> destination >> gateway >> std::hex >> flags;
            if (destination == "00000000" && (flags & RTF_UP) && iface != "lo")
                return true;
        }
    }
    std::ifstream route6("/proc/net/ipv6_route");
    std::string line;
    while (std::getline(route6, line)) {
        std::istringstream in(line);
        std::string destination, prefix;
        in >> destination >> prefix;
        std::string field, iface;
        while (in >> field)
            iface = field;
        if (destination == std::string(32, '0') && prefix == "00" && iface != "lo")
            return true;
    }
    return false;
}

// What every reachability object shares: the simulated flags (once a test set them), the objects that
// are scheduled, and the rtnetlink watcher of the threaded backend.
class ReachabilityHub {
public:
    static ReachabilityHub& shared() {
        static NeverDestroyed<ReachabilityHub> instance;
        return instance.get();
    }

    std::optional<uint32_t> currentFlags() {
        std::lock_guard lock(mutex_);
        if (simulated_)
            return *simulated_;
        return systemReachabilityFlags();
    }

    // True only while a simulation holds the value 0; no simulation, or a simulation of unknown
    // flags, gives false.
    bool simulatedDown() {
        std::lock_guard lock(mutex_);
        return simulated_ && *simulated_ && **simulated_ == 0;
    }

    // Any call turns the simulation on, even one with no flags: the system flags are then no
    // longer read and the watcher ignores kernel messages. Only a value is broadcast. The list is
    // copied under the lock and notified outside it, so notification never runs with mutex_ held.
    void simulate(std::optional<uint32_t> flags) {
        std::vector<std::weak_ptr<Reachability>> targets;
        {
            std::lock_guard lock(mutex_);
            simulated_ = flags;
            targets = scheduled_;
        }
        if (flags)
            notifyAll(targets, *flags);
    }

    // The watcher starts at most once, and only when nothing is simulated and the backend uses
    // real threads. lastSystemFlags_ is seeded first, so the first kernel message notifies only if
    // the flags really changed.
    void schedule(const std::shared_ptr<Reachability>& r) {
        std::lock_guard lock(mutex_);
        scheduled_.push_back(r);
        // Real interface changes only matter with real threads; virtual-time tests drive the simulation.
        if (!watcherStarted_ && !simulated_ && !Backend::isVirtual()) {
            lastSystemFlags_ = systemReachabilityFlags();
            // Without a thread to be had, changes go unreported until a later schedule starts the watch.
            try {
                // Detached thread capturing this; the hub is never destroyed, so the pointer stays
                // valid for the thread's whole life.
                spawnThread("plat.reachability", [this] { watch(); }).detach();
                watcherStarted_ = true;
            } catch (const std::system_error&) {
            }
        }
    }

    // Also prunes every entry whose object no longer exists.
    void unschedule(const Reachability* r) {
        std::lock_guard lock(mutex_);
        std::erase_if(scheduled_, [r](const std::weak_ptr<Reachability>& w) {
            auto s = w.lock();
            return !s || s.get() == r;
        });
    }

private:
    template <class> friend class plat::NeverDestroyed;
    ReachabilityHub() = default;

    // Objects already destroyed are skipped. The posted lambda holds a shared_ptr, so the object
    // lives until delivery, and callbacks run on the main queue or the virtual backend rather than
    // on the watcher thread.
    static void notifyAll(const std::vector<std::weak_ptr<Reachability>>& targets, uint32_t flags) {
        for (const auto& w : targets) {
            auto r = w.lock();
            if (!r)
                continue;
            auto deliver = [r, flags] { r->notify(flags); };
            if (Backend::isVirtual())
                Virtual::post(deliver);
            else
                DispatchQueue::main()->async(deliver);
        }
    }

    // Runs for the life of the process; it sends nothing and only reads what the kernel announces.
    void watch() {
        // Subscribes to link, address and route changes for IPv4 and IPv6. A message only triggers
        // a recompute; its contents are never read. EINTR retries, and any other receive error
        // ends the loop and closes the socket, after which no change is reported.
        const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
        if (fd < 0)
            return;
        sockaddr_nl addr{};
        addr.nl_family = AF_NETLINK;
        addr.nl_groups =
            RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd);
            return;
        }
        char buffer[8192];
        for (;;) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                break;
            std::vector<std::weak_ptr<Reachability>> targets;
            std::optional<uint32_t> now;
            {
                std::lock_guard lock(mutex_);
                // continue leaves the block, so the lock_guard is released; while a simulation is
                // set, real changes are ignored.
                if (simulated_)
                    continue;
                now = systemReachabilityFlags();
                if (now == lastSystemFlags_)
                    continue;
                lastSystemFlags_ = now;
                targets = scheduled_;
            }
            if (now)
                notifyAll(targets, *now);
        }
        ::close(fd);
    }

    std::mutex mutex_;
    // The outer optional records whether a test set a simulation; the inner one holds the
    // simulated flags, which may themselves be unknown.
    std::optional<std::optional<uint32_t>> simulated_;
    std::vector<std::weak_ptr<Reachability>> scheduled_;
    bool watcherStarted_ = false;
    std::optional<uint32_t> lastSystemFlags_;
};

} // namespace

// Returns none when getifaddrs fails. Returns 0 when no non-loopback interface that is up and
// running has an IPv4 or IPv6 address, or when no default route exists. Otherwise the result is
// reachable, plus WWAN only if every such interface is cellular: eth0 and wwan0 together give
// reachable without WWAN.
std::optional<uint32_t> systemReachabilityFlags() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return std::nullopt;
    bool anyUp = false;
    bool allWWAN = true;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || (i->ifa_flags & IFF_LOOPBACK) || !(i->ifa_flags & IFF_UP) ||
            !(i->ifa_flags & IFF_RUNNING))
            continue;
        const int family = i->ifa_addr->sa_family;
        if (family != AF_INET && family != AF_INET6)
            continue;
        anyUp = true;
        if (!isWWANName(i->ifa_name))
            allWWAN = false;
    }
    ::freeifaddrs(list);
    if (!anyUp || !hasDefaultRoute())
        return 0u;
    return kReachabilityFlagsReachable | (allWWAN ? kReachabilityFlagsIsWWAN : 0u);
}

bool simulatedNetworkIsDown() {
    return ReachabilityHub::shared().simulatedDown();
}

// Unknown flags count as up; only known flags equal to 0 mean down.
bool networkIsDown() {
    const auto flags = ReachabilityHub::shared().currentFlags();
    return flags && *flags == 0;
}

Reachability::Reachability(Private, bool loopbackAddress, std::string host)
    : loopbackAddress_(loopbackAddress), host_(std::move(host)) {}

Reachability::~Reachability() = default;

std::shared_ptr<Reachability> Reachability::withAddress(const sockaddr& address) {
    bool loopback = false;
    if (address.sa_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(address);
        loopback = (ntohl(in.sin_addr.s_addr) >> 24) == 127;
    } else if (address.sa_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
        loopback = IN6_IS_ADDR_LOOPBACK(&in6.sin6_addr);
    } else {
        return nullptr;
    }
    return std::make_shared<Reachability>(Private{}, loopback, std::string());
}

std::shared_ptr<Reachability> Reachability::withName(std::string_view host) {
    if (host.empty())
        return nullptr;
    return std::make_shared<Reachability>(Private{}, false, std::string(host));
}

// Loopback objects always report the same reachable, local and direct flags; all others share the
// hub's flags.
std::optional<uint32_t> Reachability::flags() const {
    if (loopbackAddress_)
        return kReachabilityFlagsReachable | kReachabilityFlagsIsLocalAddress | kReachabilityFlagsIsDirect;
    return ReachabilityHub::shared().currentFlags();
}

bool Reachability::setCallback(Callback callback) {
    std::lock_guard lock(mutex_);
    callback_ = std::move(callback);
    return true;
}

// The scheduled_ flag makes a second call return false instead of registering twice.
// shared_from_this needs shared_ptr ownership, which the withAddress and withName factories give.
bool Reachability::scheduleOnMainLoop() {
    {
        std::lock_guard lock(mutex_);
        if (scheduled_)
            return false;
        scheduled_ = true;
    }
    ReachabilityHub::shared().schedule(shared_from_this());
    return true;
}

// Returns false when not scheduled, leaving the hub untouched.
bool Reachability::unschedule() {
    {
        std::lock_guard lock(mutex_);
        if (!scheduled_)
            return false;
        scheduled_ = false;
    }
    ReachabilityHub::shared().unschedule(this);
    return true;
}

// The callback is copied under the lock and run after it is released, so the callback itself may
// call setCallback or unschedule. Loopback objects report their own fixed flags rather than the
// broadcast value.
void Reachability::notify(uint32_t flags) {
    Callback callback;
    {
        std::lock_guard lock(mutex_);
        if (!scheduled_)
            return; // unscheduled after the change was queued
        callback = callback_;
    }
    if (callback)
        callback(loopbackAddress_ ? *this->flags() : flags);
}

namespace sim {

// Test entry point that hands the flags to the hub's simulation.
void Network::setReachability(std::optional<uint32_t> flags) {
    ReachabilityHub::shared().simulate(flags);
}

} // namespace sim

} // namespace plat
