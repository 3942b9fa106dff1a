#include "platform/net/CurlTransport.hpp"
#include "platform/net/CurlTransportHop.hpp"

#include "platform/dispatch/Spin.hpp"
#include "platform/dispatch/Thread.hpp"
#include "platform/foundation/SpareEntries.hpp"
#include "platform/foundation/String.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <pthread.h>
#include <sys/eventfd.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <utility>

namespace plat {

using namespace curl_transport_support;

namespace {

// Delegate work on the loop's thread (a delegate callback) that runs longer than this while transfers are in
// flight, or new work waits for the loop, loses the loop to the standby thread.
constexpr std::chrono::milliseconds kDelegateWorkHandOverAfter{2};
// While it watches, the standby thread checks the leader's delegate work this often; after this many checks
// that found nothing new it parks until asked again.
constexpr std::chrono::milliseconds kStandbyTick{2};
constexpr int kStandbyQuietTicks = 25;

// The loop whose leader the calling thread is, outside delegate work that released it (see
// CurlTransport::Core::runDelegateWork).
thread_local const void* loopLedByThread = nullptr;

int64_t steadyNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void globalInitOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        // A peer closing its socket must surface as a send error, not end the process.
        std::signal(SIGPIPE, SIG_IGN);
        curl_global_init(CURL_GLOBAL_DEFAULT);
    });
}

WireFailure failureFor(CURLcode code) {
    switch (code) {
    case CURLE_OK:
        return WireFailure::none;
    case CURLE_UNSUPPORTED_PROTOCOL:
        return WireFailure::unsupportedScheme;
    case CURLE_URL_MALFORMAT:
        return WireFailure::badURL;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        return WireFailure::cannotFindHost;
    case CURLE_COULDNT_CONNECT:
        return WireFailure::cannotConnect;
    case CURLE_OPERATION_TIMEDOUT:
        return WireFailure::timedOut;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
        return WireFailure::connectionLost;
    case CURLE_GOT_NOTHING:
    case CURLE_WEIRD_SERVER_REPLY:
        return WireFailure::badServerResponse;
    case CURLE_BAD_CONTENT_ENCODING:
        return WireFailure::badContentEncoding;
    case CURLE_SSL_CONNECT_ERROR:
        return WireFailure::sslConnect;
    case CURLE_PEER_FAILED_VERIFICATION:
        return WireFailure::serverCertificateUntrusted;
    case CURLE_READ_ERROR:
        return WireFailure::sendFailed;
    case CURLE_ABORTED_BY_CALLBACK:
        return WireFailure::cancelled;
    default:
        return WireFailure::other;
    }
}

// The origin a hop's connection is counted against: scheme, host and port as the URL gives them (user
// information left out), and the proxy it goes through, written into `key`. An unparsable URL is its own
// origin; libcurl turns it down.
void originOf(const WireRequest& request, std::string& key) {
    const std::string_view url = request.url;
    key.clear();
    const auto schemeEnd = url.find("://");
    if (schemeEnd == std::string_view::npos) {
        key = url;
    } else {
        std::string_view authority = url.substr(schemeEnd + 3);
        authority = authority.substr(0, String::findAnyOf(authority, "/?#"));
        if (const auto at = authority.rfind('@'); at != std::string_view::npos)
            authority.remove_prefix(at + 1);
        key.append(url.substr(0, schemeEnd + 3)).append(authority);
        for (char& c : key)
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
    }
    if (request.proxy)
        key.append(" via ").append(*request.proxy);
}

} // namespace

// How the loop passes between the transport's two threads
// -------------------------------------------------------
// One libcurl multi handle, driven by one thread at a time: the leader. Everything marked "I/O thread only"
// below belongs to whichever thread leads now; the other thread is the standby. Both run threadMain: lead the
// loop until losing it, then stand by until taking it. The standby thread is made the first time it is
// asked to watch (requestWatch).
//
// 1. A turn (lead): take the posted commands (post; an eventfd wakes the poll), run them, curl_multi_perform,
//    collect finished transfers, expire hops waiting too long, then the end of the turn (runEndOfTurn), then
//    wait: another turn at once after finished transfers (libcurl may hand a freed connection to a waiting
//    transfer without arming a timer), a spin for work when nothing is in flight (spinForWork), else
//    curl_multi_poll for at most a second.
// 2. Delegate work (a session's deliveries) runs on the leader only at the end of a turn, through
//    runDelegateWork, which releases the loop first: loopLedByThread is cleared and `handOff` goes from
//    (sequence | kLoopRunning) to (sequence | kDelegateWork), with the time it began. Never inside libcurl's
//    callbacks or a command: libcurl or the turn is in the middle of something there, and nothing could take
//    the loop while the work ran. The session keeps the events of a turn for its end (atEndOfTurn), and
//    hands the one question asked inside libcurl, a server-trust challenge, to its delegate queue's own
//    threads (URLSession::deliverAwaited).
// 3. Watching: when transfers are in flight or commands wait as the work begins, or a command is posted
//    while it runs (post), the standby is asked to watch (requestWatch). Watching (standBy), it wakes every
//    kStandbyTick; once the work has run past kDelegateWorkHandOverAfter it takes the loop by a
//    compare-and-swap of `handOff` to (sequence + 4 | kLoopRunning), and leads from then on (lead). After
//    kStandbyQuietTicks ticks that saw no new work it parks until asked again.
// 4. The end of the work: the old leader's compare-and-swap from its own (sequence | kDelegateWork) back to
//    running succeeds when nobody took the loop: it leads on, having paid a few atomic operations. When it
//    fails, the standby leads: the old leader posts to the new one what its turn end had still to run, wakes
//    it (its own turn ended before the extra turn that finished transfers call for), and stands by in turn.
//    Work that began while it still led may thus end on a thread that no longer does (isIOThread is then
//    false there), and each piece of work belongs to one sequence number, so a late compare-and-swap can
//    never take back a loop that moved on.
// 5. Why two threads are enough: delegate work runs here only at the end of a turn and only while the
//    session's serial delegate queue is idle, so at most one of the threads runs it at a time, and the other
//    can take the loop from it. Nothing else holds a thread of the transport for long: no delegate work runs
//    inside libcurl (step 2), the HTTP client's response handlers run on their own queues' threads, and the
//    one wait inside libcurl, a handshake's for a trust answer that did not come at once, lasts only while
//    the loop has nothing else to do: posted work ends it (CurlTransportTrust.cpp, Core::awaitTrust).
//    Anything that held the leader where the loop cannot be handed over would stop every transfer of the
//    session for as long as it ran.
// 6. Shutdown stops both: the leader leaves its loop at `quit`, the standby at `stopping`; from one of its
//    own threads the transport is only detached, and the last of them releases the shared core.

// Origins whose entries are kept while idle.
constexpr std::size_t kKeptOrigins = 64;
// Entries of the hop table kept for later hops.
constexpr std::size_t kSpareHopEntries = 64;

struct CurlTransport::Core : std::enable_shared_from_this<CurlTransport::Core> {
    std::string label;
    CURLM* multi = nullptr;
    // Wakes the loop from its poll: an eventfd the poll watches besides libcurl's own sockets. libcurl's
    // own wake-up is a byte through a socket pair, which cost a send on the posting thread and a receive
    // on the I/O thread, each several times an eventfd's write or read.
    int wakeFd = -1;
    std::mutex mutex;
    // Vectors, swapped with the loop's batch: both keep their storage, so a turn of the loop allocates
    // nothing (a deque allocates even when it stays empty).
    std::vector<std::function<void()>> commands;
    bool quit = false;
    // With nothing in flight the loop spins for new work a while before it blocks in its poll (see
    // spinForWork); meanwhile post() leaves out its wake-up (the eventfd write) and raises `posted`, which
    // the spinning loop polls without the lock.
    bool spinningForWork = false;
    std::atomic<bool> posted{false};
    SpinHistory idleSpinHistory; // I/O thread only: the idle wait site's spin back-off
    using TurnEnd = std::shared_ptr<const std::function<void()>>;
    std::vector<TurnEnd> endOfTurn;             // I/O thread only: run before the loop next waits
    std::vector<TurnEnd> endOfTurnDue;          // I/O thread only: scratch, keeps its room
    using Hops = std::map<HopId, std::unique_ptr<Hop>>;
    Hops hops; // I/O thread only
    // Entries of hops gone, kept for the next hops: an entry costs an allocation of its own for every hop.
    SpareEntries<Hops, kSpareHopEntries> spareHopEntries; // I/O thread only

    // At most this many hops of one origin are in the multi handle at once (0: no limit); the rest wait
    // here, in order, and go in as others leave. libcurl enforces the same limit on its own, but a transfer
    // it holds back is tried again on every turn of the loop (a connection set up and given up each time):
    // with 200 requests to one host that was most of libcurl's work per request.
    std::size_t maxPerOrigin = 0;
    // Entries stay while the session lives (an app talks to a handful of hosts), so that a request alone
    // finds its origin's without allocating; past kKeptOrigins, idle ones go.
    std::unordered_map<std::string, OriginSlots> slots;  // I/O thread only
    std::string originKey;                               // I/O thread only: scratch, keeps its room
    std::size_t waitingHops = 0;                         // I/O thread only
    std::size_t trustWaits = 0;                          // I/O thread only: hops waiting for a trust answer
    std::chrono::steady_clock::time_point nextWaitCheck; // I/O thread only
    std::vector<IdleHandle> idleHandles;                 // I/O thread only
    // I/O thread only. Read when a turn starts and again before libcurl runs: the progress callback, which
    // libcurl calls for every transfer several times a turn, measures idle time by it instead of reading
    // the clock each time. A turn lasts microseconds to milliseconds; idle time-outs are seconds.
    std::chrono::steady_clock::time_point turnClock = std::chrono::steady_clock::now();
    HopId nextHop = 1;      // I/O thread only
    bool inPerform = false; // I/O thread only: curl's callbacks may be running
    bool atTurnEnd = false; // I/O thread only: the end of the turn runs; delegate work may hand the loop over

    // The hand-off (see "How the loop passes between the transport's two threads"): a sequence number times
    // four plus kLoopRunning or kDelegateWork, and when the current delegate work began.
    static constexpr uint64_t kLoopRunning = 0;
    static constexpr uint64_t kDelegateWork = 1;
    static constexpr uint64_t kStateMask = 3;
    std::atomic<uint64_t> handOff{kLoopRunning};
    std::atomic<int64_t> delegateWorkSince{0}; // steady-clock nanoseconds
    // Parks the standby thread; it watches (ticks) only while asked and while there is delegate work to
    // watch. `watching` is read without the lock, so that delegate work in a busy period asks for nothing.
    std::mutex standbyMutex;
    std::condition_variable standbyWake;
    bool watchWanted = false; // standbyMutex
    bool stopping = false;    // standbyMutex
    std::thread standby;      // standbyMutex: made when first asked to watch
    std::atomic<bool> watching{false};

    ~Core() {
        for (auto& [id, hop] : hops)
            if (hop->added)
                curl_multi_remove_handle(multi, hop->easy);
        hops.clear();
        for (const IdleHandle& idle : idleHandles)
            curl_easy_cleanup(idle.easy);
        curl_multi_cleanup(multi);
        if (wakeFd >= 0)
            ::close(wakeFd);
    }

    void wake() const {
        if (wakeFd < 0) {
            curl_multi_wakeup(multi); // no eventfd could be made: libcurl's own wake-up serves
            return;
        }
        const uint64_t one = 1;
        (void)!::write(wakeFd, &one, sizeof one);
    }

    void add(Hop& hop) {
        curl_multi_add_handle(multi, hop.easy);
        hop.added = true;
        // Suspended while it waited to go in: it stays so, sending nothing, until resume().
        if (hop.suspended)
            curl_easy_pause(hop.easy, CURLPAUSE_ALL);
    }

    // Adds a hop now, or at the loop's next safe point when libcurl's callbacks are running (libcurl
    // refuses handles added from inside them).
    void addWhenSafe(Hop& hop) {
        if (!inPerform) {
            add(hop);
            return;
        }
        post([this, id = hop.id] {
            auto it = hops.find(id);
            if (it == hops.end() || it->second->stopped || it->second->added)
                return;
            add(*it->second);
        });
    }

    // Puts a new hop in line for a connection of its origin; it goes into the multi handle as soon as one
    // is free, which may be at once.
    void enqueue(Hop& hop) {
        if (maxPerOrigin == 0) {
            addWhenSafe(hop);
            return;
        }
        originOf(hop.request, originKey);
        auto found = slots.find(originKey);
        if (found == slots.end()) {
            if (slots.size() >= kKeptOrigins)
                std::erase_if(slots, [](const auto& entry) {
                    return entry.second.active == 0 && entry.second.waiting.empty();
                });
            found = slots.emplace(originKey, OriginSlots{}).first;
        }
        hop.origin = &found->second;
        hop.waitingForSlot = true;
        hop.queuedAt = turnClock;
        ++waitingHops;
        hop.origin->waiting.push_back(hop.id);
        admit(*hop.origin);
    }

    // A hop leaves the multi handle, if it was in, and its origin's connections or the line for one.
    void detach(Hop& hop) {
        if (hop.added) {
            curl_multi_remove_handle(multi, hop.easy);
            hop.added = false;
        }
        if (hop.waitingForTrust) {
            hop.waitingForTrust = false;
            --trustWaits;
        }
        releaseSlot(hop);
    }

    // A hop whose handshake went on without the trust answer it asked for: libcurl gave the handshake up,
    // and the hop waits out of the multi handle, keeping its place among its origin's connections, until the
    // answer comes (trustAnswered). It may have come meanwhile.
    void awaitTrust(Hop& hop) {
        if (hop.added) {
            curl_multi_remove_handle(multi, hop.easy);
            hop.added = false;
        }
        hop.waitingForTrust = true;
        hop.trustAskedAt = turnClock;
        ++trustWaits;
        trustAnswered(hop.id);
    }

    // Whether the loop has work besides `hop`'s handshake: another hop in the multi handle, posted work, or
    // its end. A handshake waits in place for its trust answer only while it has none (Hop::waitInHandshake).
    bool hasWorkBesides(const Hop& hop) {
        for (const auto& [id, other] : hops)
            if (other.get() != &hop && other->added)
                return true;
        std::lock_guard lock(mutex);
        return !commands.empty() || quit;
    }

    // The answer to a hop's trust question, once it waits for it: a refusal ends the hop; an acceptance
    // connects again, and the new handshake takes the answer (Hop::onVerify).
    void trustAnswered(HopId id) {
        auto it = hops.find(id);
        if (it == hops.end())
            return;
        Hop& hop = *it->second;
        if (!hop.waitingForTrust || hop.stopped)
            return;
        const auto verdict = hop.takeTrustAnswer();
        if (!verdict)
            return;
        --trustWaits;
        if (!verdict->accept) {
            releaseSlot(hop);
            hop.stopped = true;
            finish(hop, CURLE_PEER_FAILED_VERIFICATION);
            spareHopEntries.erase(hops, it);
            return;
        }
        hop.readyToConnectAgain(turnClock);
        addWhenSafe(hop);
    }

    void releaseSlot(Hop& hop) {
        if (hop.waitingForSlot) {
            hop.waitingForSlot = false; // its entry in the line is skipped when it comes up
            --waitingHops;
        }
        if (!hop.holdsSlot)
            return;
        hop.holdsSlot = false;
        --hop.origin->active;
        admit(*hop.origin);
    }

    // Lets hops in line take the origin's free connections, first come first.
    void admit(OriginSlots& origin) {
        while (origin.active < maxPerOrigin && !origin.waiting.empty()) {
            const HopId id = origin.waiting.front();
            origin.waiting.pop_front();
            auto it = hops.find(id);
            if (it == hops.end() || !it->second->waitingForSlot)
                continue; // stopped or timed out while in line
            Hop& next = *it->second;
            next.waitingForSlot = false;
            --waitingHops;
            if (next.stopped)
                continue; // its removal is on its way
            next.holdsSlot = true;
            ++origin.active;
            // The time it waited counts against the whole request's limit.
            const double waited = std::chrono::duration<double>(turnClock - next.queuedAt).count();
            if (next.request.resourceTimeout > 0 && waited > 0.001) {
                const double left = std::max(0.001, next.request.resourceTimeout - waited);
                curl_easy_setopt(next.easy, CURLOPT_TIMEOUT_MS,
                                 static_cast<long>(boundedTimeout(left) * 1000));
            }
            addWhenSafe(next);
        }
    }

    // A hop that waited for a connection longer than its time-out fails as one that timed out on the wire
    // would. Checked about once a second, as the loop wakes at least that often.
    // So does a hop that waited for a trust answer longer than its idle time-out (a minute without one), or
    // past its whole request's limit.
    void expireWaitingHops() {
        if (waitingHops == 0 && trustWaits == 0)
            return;
        const auto now = turnClock;
        if (now < nextWaitCheck)
            return;
        nextWaitCheck = now + std::chrono::milliseconds(250);
        std::vector<HopId> expired;
        for (const auto& [id, hop] : hops) {
            if (hop->stopped)
                continue;
            const double idle = hop->request.idleTimeout > 0 ? boundedTimeout(hop->request.idleTimeout) : 0;
            const double whole = hop->request.resourceTimeout;
            if (hop->waitingForSlot) {
                const double limit = idle > 0 && whole > 0 ? std::min(idle, whole) : std::max(idle, whole);
                if (limit > 0 && now - hop->queuedAt >= std::chrono::duration<double>(limit))
                    expired.push_back(id);
            } else if (hop->waitingForTrust) {
                if (now - hop->trustAskedAt >=
                        std::chrono::duration<double>(idle > 0 ? idle : kLongestTrustWait) ||
                    (whole > 0 && now - hop->startedAt >= std::chrono::duration<double>(whole)))
                    expired.push_back(id);
            }
        }
        for (const HopId id : expired) {
            auto it = hops.find(id);
            if (it == hops.end() || it->second->stopped)
                continue;
            Hop& hop = *it->second;
            if (hop.waitingForTrust)
                hop.trustVerdict = ServerTrustVerdict{false, WireFailure::timedOut};
            detach(hop);
            hop.stopped = true;
            finish(hop, CURLE_OPERATION_TIMEDOUT);
            spareHopEntries.erase(hops, id);
        }
    }

    void post(std::function<void()> fn) {
        noteHandOff();
        bool wasEmpty = false;
        {
            std::lock_guard lock(mutex);
            if (quit)
                return;
            wasEmpty = commands.empty();
            commands.push_back(std::move(fn));
            if (spinningForWork) {
                posted.store(true, std::memory_order_release);
                return; // the loop spins for it: no wake-up
            }
        }
        // A queue that already held work has a wake-up on its way and is taken whole: a burst of tasks
        // costs one wake-up, not one each.
        if (wasEmpty)
            wake();
        // The leader runs delegate work: should that run long, the standby takes the loop for this (step 3).
        if ((handOff.load(std::memory_order_seq_cst) & kStateMask) == kDelegateWork)
            requestWatch();
    }

    // Steps 2 to 4 of the hand-off, on the leader's side.
    void runDelegateWork(void (*work)(void*), void* context) {
        if (loopLedByThread != this || !atTurnEnd || inPerform) {
            // The loop cannot be handed over here (step 2); the session sends no delegate work here.
            work(context);
            return;
        }
        const bool inFlight = !hops.empty(); // read while this thread still leads
        const uint64_t sequence = handOff.load(std::memory_order_relaxed) & ~kStateMask;
        delegateWorkSince.store(steadyNanos(), std::memory_order_relaxed);
        handOff.store(sequence | kDelegateWork, std::memory_order_seq_cst);
        loopLedByThread = nullptr;
        bool waiting = inFlight;
        if (!waiting) {
            // A command posted before the store above was not seen by its poster as waiting on delegate
            // work; one posted after it was (see post).
            std::lock_guard lock(mutex);
            waiting = !commands.empty();
        }
        if (waiting)
            requestWatch();
        work(context);
        uint64_t expected = sequence | kDelegateWork;
        if (handOff.compare_exchange_strong(expected, (sequence + 4) | kLoopRunning,
                                            std::memory_order_acq_rel))
            loopLedByThread = this;
        // Otherwise the standby thread leads now; the end of the turn sees it (runEndOfTurn).
    }

    // Step 3 of the hand-off: has the standby watch. Costs nothing while it watches already.
    void requestWatch() {
        if (watching.load(std::memory_order_seq_cst))
            return;
        std::lock_guard lock(standbyMutex);
        if (stopping)
            return;
        watchWanted = true;
        if (!standby.joinable()) {
            // Without a thread to be had, the delegate work keeps the loop until it ends, as it would on a
            // transport of one thread; the next work that asks tries again.
            try {
                standby = spawnThread(label, [core = shared_from_this()] { core->threadMain(false); });
            } catch (const std::system_error&) {
                watchWanted = false;
            }
            return;
        }
        standbyWake.notify_one();
    }

    // Step 3 of the hand-off, on the standby. True when it took the loop, false when the transport ends.
    bool standBy() {
        std::unique_lock lock(standbyMutex);
        uint64_t seen = kStateMask; // equal to no handOff value with a sequence number
        int quiet = 0;
        for (;;) {
            if (stopping) {
                watching.store(false);
                return false;
            }
            if (!watchWanted) {
                watching.store(false, std::memory_order_seq_cst);
                // Delegate work that began just before `watching` fell saw it still set and asked for
                // nothing: it is watched all the same.
                if ((handOff.load(std::memory_order_seq_cst) & kStateMask) != kDelegateWork) {
                    standbyWake.wait(lock);
                    continue;
                }
                watchWanted = true;
            }
            watching.store(true, std::memory_order_seq_cst);
            standbyWake.wait_for(lock, kStandbyTick);
            if (stopping)
                continue;
            uint64_t now = handOff.load(std::memory_order_acquire);
            const int64_t since = delegateWorkSince.load(std::memory_order_relaxed);
            if ((now & kStateMask) == kDelegateWork &&
                steadyNanos() - since >= std::chrono::nanoseconds(kDelegateWorkHandOverAfter).count() &&
                handOff.compare_exchange_strong(now, ((now & ~kStateMask) + 4) | kLoopRunning,
                                                std::memory_order_acq_rel)) {
                watchWanted = false;
                watching.store(false);
                return true;
            }
            if (now != seen) {
                seen = now;
                quiet = 0;
            } else if (++quiet >= kStandbyQuietTicks && (now & kStateMask) != kDelegateWork) {
                watchWanted = false;
            }
        }
    }

    // Each of the transport's two threads runs this (see the hand-off).
    void threadMain(bool leading) {
        pthread_setname_np(pthread_self(), label.substr(0, 15).c_str());
        for (;;) {
            if (!leading && !standBy())
                return;
            leading = true;
            loopLedByThread = this;
            if (!lead()) {
                loopLedByThread = nullptr;
                return;
            }
            leading = false;
        }
    }

    // Only for a hop nobody stopped.
    void finish(Hop& hop, CURLcode code) {
        if (code != CURLE_OK && hop.connectRefusal && !hop.headDelivered) {
            // The proxy wants credentials before it opens the tunnel: its 407 is this hop's response.
            hop.headDelivered = true;
            code = hop.observer->onHead(*hop.connectRefusal) == WireAction::abort ? CURLE_ABORTED_BY_CALLBACK
                                                                                  : CURLE_OK;
        }
        WireResult result;
        result.transportCode = code;
        result.failure = failureFor(code);
        result.message = curl_easy_strerror(code);
        if (code == CURLE_COULDNT_CONNECT) {
            long osErrno = 0;
            curl_easy_getinfo(hop.easy, CURLINFO_OS_ERRNO, &osErrno);
            if (osErrno == ENETUNREACH || osErrno == ENETDOWN)
                result.failure = WireFailure::notConnected;
        }
        if (hop.trustVerdict && !hop.trustVerdict->accept)
            result.failure = hop.trustVerdict->failure;
        else if (hop.overCap)
            result.failure = WireFailure::tooLarge;
        else if (hop.resendRefused) {
            result.failure = WireFailure::connectionLost;
            result.message = "the connection closed before an answer; the request is not sent again";
        } else if (hop.aborted)
            result.failure = WireFailure::cancelled;
        else if (hop.readFailed)
            result.failure = WireFailure::sendFailed;
        else if (hop.idleTimedOut)
            result.failure = WireFailure::timedOut;
        if (hop.request.wantsMetrics)
            result.metrics = hop.metrics();
        else
            result.metrics.remoteAddress = hop.remoteAddress();
        auto observer = hop.observer;
        observer->onDone(result);
    }

    // With nothing in flight, the loop spins for new work a while before it blocks in its poll (adaptive
    // spin-then-block, platform/dispatch/Spin.hpp): a task resumed soon after the last one finished (a
    // caller sending requests one after another) then starts without a futex or eventfd wake-up, which on
    // virtual processors takes longer than a request to a nearby server. True when there is work (or the
    // loop is to end).
    bool spinForWork() {
        {
            std::lock_guard lock(mutex);
            if (!commands.empty() || quit)
                return true;
            spinningForWork = true;
            posted.store(false, std::memory_order_relaxed);
        }
        spinBeforeSleeping(idleSpinHistory, [this] { return posted.load(std::memory_order_acquire); });
        // Whatever was posted before the spin ended found spinningForWork set and sent no wake-up: taken
        // here.
        std::lock_guard lock(mutex);
        spinningForWork = false;
        return !commands.empty() || quit;
    }

    // What ran at the end of a turn may ask for the end of this one again (a delivery made from a delivery):
    // taken round by round until none is left. True when delegate work run here lost the loop (step 4 of the
    // hand-off).
    bool runEndOfTurn() {
        atTurnEnd = true;
        while (!endOfTurn.empty()) {
            std::vector<TurnEnd> due = std::move(endOfTurnDue); // its room, kept from turn to turn
            due.swap(endOfTurn);
            for (std::size_t i = 0; i < due.size(); ++i) {
                (*due[i])();
                if (loopLedByThread == this)
                    continue;
                std::vector<TurnEnd> rest(due.begin() + static_cast<std::ptrdiff_t>(i) + 1, due.end());
                if (!rest.empty())
                    post([this, rest = std::move(rest)] {
                        endOfTurn.insert(endOfTurn.end(), rest.begin(), rest.end());
                    });
                wake(); // the extra turn this one may have called for (step 4)
                return true;
            }
            due.clear();
            endOfTurnDue = std::move(due);
        }
        atTurnEnd = false;
        return false;
    }

    // Step 1 of the hand-off. True when the thread lost the loop to the standby (runEndOfTurn), false when
    // the transport ends.
    bool lead() {
        // The leader runs work (commands, transfers, deliveries) but while it waits in its poll: threads
        // waiting for what it hands over spin for it only meanwhile (platform/dispatch/Spin.hpp).
        const RunningWork leading;
        atTurnEnd = false;
        std::vector<std::function<void()>> batch;
        for (;;) {
            {
                std::lock_guard lock(mutex);
                if (quit)
                    break;
                batch.swap(commands);
            }
            turnClock = std::chrono::steady_clock::now();
            for (auto& fn : batch)
                fn();
            batch.clear();

            int running = 0;
            turnClock = std::chrono::steady_clock::now();
            inPerform = true;
            curl_multi_perform(multi, &running);
            inPerform = false;
            int left = 0;
            bool anyFinished = false;
            while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
                if (msg->msg != CURLMSG_DONE)
                    continue;
                Hop* hop = nullptr;
                curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &hop);
                const CURLcode code = msg->data.result;
                if (!hop)
                    continue;
                if (hop->trustQuestion && !hop->stopped) {
                    awaitTrust(*hop);
                    continue;
                }
                detach(*hop);
                anyFinished = true;
                const HopId id = hop->id;
                hop->finishedCleanly = code == CURLE_OK;
                if (!hop->stopped) {
                    hop->stopped = true;
                    finish(*hop, code);
                }
                spareHopEntries.erase(hops, id);
            }
            expireWaitingHops();
            if (runEndOfTurn())
                return true;
            // A finished transfer frees its connection, and libcurl hands it to a transfer that was waiting
            // for one (more requests to a host than its connection limit). It does not always arm a timer
            // for that transfer: waiting here, the request would go out only when the poll next timed out,
            // a second later. Another turn starts it now.
            if (anyFinished)
                continue;
            if (hops.empty() && spinForWork())
                continue;
            curl_waitfd wakeUp{wakeFd, CURL_WAIT_POLLIN, 0};
            {
                const NotRunningWork polling;
                curl_multi_poll(multi, wakeFd >= 0 ? &wakeUp : nullptr, wakeFd >= 0 ? 1 : 0, 1000, nullptr);
            }
            if (wakeUp.revents != 0) {
                uint64_t drained = 0;
                (void)!::read(wakeFd, &drained, sizeof drained);
                idleSpinHistory.answered(); // woken by posted work: a spin might have caught it
            }
        }
        std::vector<std::function<void()>> dropped;
        {
            std::lock_guard lock(mutex);
            dropped.swap(commands);
        }
        return false;
    }
};

// What the trust path (CurlTransportTrust.cpp) asks of the loop.

bool CurlTransport::Hop::loopHasWorkBesides() const {
    return core->hasWorkBesides(*this);
}

int CurlTransport::Hop::loopWakeFd() const {
    return core->wakeFd;
}

void CurlTransport::Hop::wakeLoop() const {
    core->wake();
}

std::weak_ptr<CurlTransport::Core> CurlTransport::Hop::loop() const {
    return core->weak_from_this();
}

void CurlTransport::Hop::passTrustAnswer(const std::weak_ptr<Core>& loop, HopId id, bool handshakeWaits) {
    auto core = loop.lock();
    if (core && handshakeWaits)
        core->wake();
    else if (core)
        core->post([loop = core.get(), id] { loop->trustAnswered(id); });
}

CurlTransport::CurlTransport(std::string label, long maxConnectionsPerHost)
    : core_(std::make_shared<Core>()) {
    globalInitOnce();
    core_->label = std::move(label);
    core_->multi = curl_multi_init();
    core_->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (maxConnectionsPerHost > 0) {
        core_->maxPerOrigin = static_cast<std::size_t>(maxConnectionsPerHost);
        curl_multi_setopt(core_->multi, CURLMOPT_MAX_HOST_CONNECTIONS, maxConnectionsPerHost);
    }
    std::lock_guard lock(threadMutex_);
    startLeaderLocked();
}

// A transport whose thread cannot be started carries no transfer: it is made all the same, and each
// transfer begun (postOrElse) tries again, failing the request while no thread can be had.
bool CurlTransport::startLeaderLocked() {
    if (led_.load())
        return true;
    try {
        thread_ = spawnThread(core_->label, [core = core_] { core->threadMain(true); });
    } catch (const std::system_error&) {
        return false;
    }
    led_.store(true);
    return true;
}

void CurlTransport::postOrElse(std::function<void()> fn, const std::function<void()>& otherwise) {
    if (!led_.load()) {
        std::lock_guard lock(threadMutex_);
        // After a shutdown the work is dropped as post() drops it.
        if (!shutDown_ && !startLeaderLocked()) {
            // Under the lock: no leader starts meanwhile, and one made later sees what `otherwise` did.
            otherwise();
            return;
        }
    }
    core_->post(std::move(fn));
}

CurlTransport::~CurlTransport() {
    shutdown();
}

bool CurlTransport::isIOThread() const {
    return loopLedByThread == core_.get();
}

void CurlTransport::runDelegateWork(void (*work)(void*), void* context) {
    core_->runDelegateWork(work, context);
}

bool CurlTransport::atEndOfTurn(std::shared_ptr<const std::function<void()>> fn) {
    if (!isIOThread())
        return false;
    core_->endOfTurn.push_back(std::move(fn));
    return true;
}

void CurlTransport::post(std::function<void()> fn) {
    core_->post(std::move(fn));
}

HopId CurlTransport::start(WireRequest request, std::shared_ptr<WireObserver> observer) {
    auto hop = std::make_unique<Hop>();
    hop->id = core_->nextHop++;
    hop->request = std::move(request);
    hop->observer = std::move(observer);
    hop->idleHandles = &core_->idleHandles;
    hop->turnClock = &core_->turnClock;
    hop->lastActivity = core_->turnClock;
    hop->startedAt = core_->turnClock;
    hop->core = core_.get();
    hop->configure();
    const HopId id = hop->id;
    Hop& added = *core_->spareHopEntries.insert(core_->hops, id, std::move(hop))->second;
    // Posted work runs between transfers, where adding at once saves a turn of the loop.
    core_->enqueue(added);
    return id;
}

void CurlTransport::stop(HopId id) {
    auto it = core_->hops.find(id);
    if (it == core_->hops.end() || it->second->stopped)
        return;
    it->second->stopped = true;
    core_->post([core = core_.get(), id] {
        auto found = core->hops.find(id);
        if (found == core->hops.end())
            return;
        core->detach(*found->second);
        core->spareHopEntries.erase(core->hops, found);
    });
}

void CurlTransport::pause(HopId id) {
    auto it = core_->hops.find(id);
    if (it == core_->hops.end() || it->second->stopped)
        return;
    it->second->suspended = true;
    if (it->second->added)
        curl_easy_pause(it->second->easy, CURLPAUSE_ALL);
}

void CurlTransport::resume(HopId id) {
    auto it = core_->hops.find(id);
    if (it == core_->hops.end() || it->second->stopped)
        return;
    it->second->suspended = false;
    it->second->holdBody = false;
    if (!it->second->added)
        return; // still waiting for a connection: nothing was paused
    // May deliver the held body at once, re-entering the observer as a transfer callback would.
    const bool wasInPerform = core_->inPerform;
    core_->inPerform = true;
    curl_easy_pause(it->second->easy, CURLPAUSE_CONT);
    core_->inPerform = wasInPerform;
}

void CurlTransport::shutdown() {
    {
        std::lock_guard lock(core_->mutex);
        core_->quit = true;
    }
    std::thread leader;
    {
        std::lock_guard lock(threadMutex_);
        shutDown_ = true;
        leader = std::move(thread_);
    }
    std::thread standby;
    {
        std::lock_guard lock(core_->standbyMutex);
        core_->stopping = true;
        standby = std::move(core_->standby);
    }
    core_->standbyWake.notify_all();
    core_->wake();
    const auto self = std::this_thread::get_id();
    const bool fromOwnThread =
        (leader.joinable() && self == leader.get_id()) || (standby.joinable() && self == standby.get_id());
    for (std::thread* thread : {&leader, &standby}) {
        if (!thread->joinable())
            continue;
        // Released on one of its own threads (its last task let go of the session): the threads finish on
        // their own and the shared core goes with them.
        if (fromOwnThread)
            thread->detach();
        else
            thread->join();
    }
}

} // namespace plat
