#pragma once
// Internal to CurlTransport: one hop on a libcurl easy handle (its options, callbacks and metrics), and the
// handles and lists kept from one hop to the next.

#include "platform/net/CurlTransport.hpp"

#include <curl/curl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace plat {

namespace curl_transport_support {

// A request's time-out in seconds within what libcurl's millisecond options and the clock's nanoseconds hold
// (2e6 s, about 23 days); NaN and negative values give 0.
inline double boundedTimeout(double seconds) {
    return seconds > 0 ? std::min(seconds, 2.0e6) : 0;
}

// How long a hop waits for a trust answer when its request has no idle time-out.
inline constexpr double kLongestTrustWait = 60;

} // namespace curl_transport_support

// Whether a kept list was built from what a hop wants: equal sources, or shared ones of equal content.
template <typename Source> bool sameSource(const Source& a, const Source& b) {
    return a == b;
}
template <typename T> bool sameSource(const std::shared_ptr<const T>& a, const std::shared_ptr<const T>& b) {
    return a == b || (a && b && *a == *b);
}

// A list libcurl reads during a transfer (header lines, connect-to entries), kept with its handle for the
// next hop: a hop that needs the same list as the last one sends it again instead of building it anew.
template <typename Source> class KeptList {
public:
    KeptList() = default;
    KeptList(KeptList&& other) noexcept
        : list_(std::exchange(other.list_, nullptr)), source_(std::move(other.source_)) {}
    KeptList& operator=(KeptList&& other) noexcept {
        if (this != &other) {
            curl_slist_free_all(list_);
            list_ = std::exchange(other.list_, nullptr);
            source_ = std::move(other.source_);
        }
        return *this;
    }
    ~KeptList() { curl_slist_free_all(list_); }

    // The list for `wanted`: the one held when it was built from the same, else a new one from `build`.
    template <typename Build> curl_slist* holding(const Source& wanted, Build build) {
        if (list_ && sameSource(source_, wanted))
            return list_;
        curl_slist_free_all(list_);
        list_ = build();
        source_ = wanted;
        return list_;
    }

private:
    curl_slist* list_ = nullptr;
    Source source_;
};

// One origin's connections: how many of its hops are in the multi handle, and those waiting, in order.
struct OriginSlots {
    std::size_t active = 0;
    std::deque<HopId> waiting;
};

// The texts a kept handle still holds as its last hop set them. libcurl copies each text it is given, so a
// hop that sets the same one again (the same endpoint, the session's one Accept-Encoding) leaves it.
struct KeptTexts {
    std::string url;
    std::shared_ptr<const std::string> acceptEncoding;
};

// An easy handle waiting for its next hop. `configured`: it still holds the options every hop sets alike,
// and nothing else of the last one but what each hop sets again (see Hop::~Hop).
struct IdleHandle {
    CURL* easy = nullptr;
    bool configured = false;
    bool carriedBody = false; // its last hop sent a body from memory: that method and body are still set
    KeptList<std::shared_ptr<const WireHeaders>> headers;
    KeptList<std::vector<std::string>> connectTo;
    std::optional<KeptTexts> texts; // none: not known to be set (a new or reset handle)
    // Empty; the room of its last hop's response head, for the next hop's (see Hop::fieldText).
    WireHeaders responseFieldRoom;
    std::vector<std::string> spareFieldTexts;
};

struct CurlTransport::Hop {
    HopId id = 0;
    CURL* easy = nullptr;
    std::vector<IdleHandle>* idleHandles = nullptr; // where the handle goes back for the next hop
    // The loop's clock, read at the start of its turn and before libcurl runs (see Core::turnClock).
    std::chrono::steady_clock::time_point* turnClock = nullptr;
    bool finishedCleanly = false; // only a handle that ran to its end is reused
    KeptList<std::shared_ptr<const WireHeaders>> headerList;
    KeptList<std::vector<std::string>> connectToList;
    WireRequest request;
    std::shared_ptr<WireObserver> observer;
    // The hop's slot among its origin's connections, or its entry in the line for one (see Core::enqueue).
    OriginSlots* origin = nullptr;
    bool holdsSlot = false;
    bool waitingForSlot = false;
    std::chrono::steady_clock::time_point queuedAt;

    // Response head being collected; reset at every status line (interim and authentication responses).
    WireResponseHead head;
    // Texts of fields of heads gone by, emptied, their storage kept for the fields of the next heads: a
    // header line then costs no allocation once the handle has seen a response like it.
    std::vector<std::string> spareFieldTexts;
    bool headDelivered = false;
    int unauthorizedSeen = 0;
    int proxyChallengesSeen = 0;
    bool tlsSeen = false;                           // a handshake ran on this hop's connection
    std::optional<WireResponseHead> connectRefusal; // the proxy's 407 to CONNECT
    bool holdBody = false;                          // the observer asked to see nothing until resume()
    bool suspended = false;
    bool stopped = false;
    bool added = false;
    int64_t bodyBytes = 0;
    int64_t lastSent = -1;
    bool overCap = false;
    bool aborted = false;
    bool readFailed = false;
    bool idleTimedOut = false;
    // Guards a request that is not safe to repeat against libcurl's unasked resend (see onBeforeSend).
    int sendAttempts = 0;
    bool answerSinceSend = false;
    bool resendRefused = false;
    bool resent = false; // libcurl sent the request again on a new connection
    // Server trust (CurlTransportTrust.cpp). A handshake asks the observer about the server's chain. An
    // answer that is not there when the observer returns is waited for only while the loop has nothing else
    // to do (waitInHandshake); otherwise the handshake is given up, the hop leaves the multi handle until the
    // answer comes (waitingForTrust, Core::awaitTrust), then connects again, and the new handshake takes the
    // answer given for the same chain.
    struct TrustQuestion {
        std::mutex mutex;
        std::optional<ServerTrustVerdict> verdict; // mutex
        bool awaited = false;                      // mutex: the handshake went on without the answer
        bool wakesLoop = false;                    // mutex: the handshake waits for it (waitInHandshake)
    };
    // The answer about one chain. A server may show another chain on its next connection (two backends
    // while a certificate is rotated in): each chain is asked about once, and its answer serves every
    // handshake that shows it again.
    struct TrustAnswer {
        std::vector<std::vector<uint8_t>> chain;
        ServerTrustVerdict verdict;
    };
    std::optional<ServerTrustVerdict> trustVerdict; // what the last handshake went by
    std::vector<TrustAnswer> trustAnswers;          // in the order asked
    std::vector<std::vector<uint8_t>> trustChain;   // what the question in flight is about
    std::shared_ptr<TrustQuestion> trustQuestion;   // asked, not answered during its handshake
    bool waitingForTrust = false;
    int trustQuestions = 0; // chains asked about

    std::chrono::steady_clock::time_point startedAt; // from the loop's clock when the hop starts
    std::chrono::steady_clock::time_point trustAskedAt;
    Core* core = nullptr;
    // Progress seen last and when, for the idle time-out: a request times out after idleTimeout seconds
    // without a byte moving, however much came before (libcurl's low-speed check averages over a window).
    curl_off_t lastDown = 0;
    curl_off_t lastUp = 0;
    std::chrono::steady_clock::time_point lastActivity; // from the loop's clock when the hop starts

    // A plain GET: no body, no credentials, no proxy. What such a hop leaves in its handle beyond the
    // options every hop sets alike is set again, to a definite value, by the next hop's configure().
    bool isPlain() const {
        return request.method == "GET" && !request.body && !request.credential && !request.proxy &&
               !request.proxyCredential;
    }
    // The same with a body from memory instead (a JSON POST): it leaves its method and body in the
    // handle, which the next hop's configure() clears first (see clearBody).
    bool carriesOnlyABodyFromMemory() const {
        return request.body && request.body->bytes && !request.credential && !request.proxy &&
               !request.proxyCredential;
    }

    ~Hop();

    static size_t onHeaderLine(char* data, size_t size, size_t count, void* user);
    // Empties the head's fields, keeping their texts' storage in spareFieldTexts.
    void recycleHeadFields();
    // `text` in a spare text's storage when there is one.
    std::string fieldText(std::string_view text);

    // Returns false to abort the transfer.
    bool endOfHead();

    static size_t onWrite(char* data, size_t size, size_t count, void* user);

    static size_t onRead(char* buffer, size_t size, size_t count, void* user);

    // Runs once the connection for an attempt is ready (new, or taken from the pool after libcurl found it
    // still open), just before the request goes out. libcurl makes a second attempt on its own when a
    // connection taken from the pool closes before any answer, and sends the request again; the server may
    // have acted on the first copy, so for a request that is not safe to repeat that attempt is refused and
    // the caller hears that the connection was lost. An attempt after an answer (an authentication
    // challenge) is the exchange going on, not a resend.
    static int onBeforeSend(void* user, char*, char*, int, int);

    static int onSeek(void* user, curl_off_t offset, int origin);

    static int onProgress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow);

    // Server trust (CurlTransportTrust.cpp).
    static CURLcode onSSLContext(CURL*, void* sslctx, void* user);

    // Runs inside the TLS handshake on the I/O thread: no byte goes to a server nobody has accepted.
    static int onVerify(X509_STORE_CTX* store, void* user);

    std::string hostForTrust() const;

    int portForTrust() const;

    // The answer given about `chain`, if it was asked about.
    std::optional<ServerTrustVerdict> answerAbout(const std::vector<std::vector<uint8_t>>& chain) const;

    // A handshake whose trust answer is not there yet waits for it right here, as a pause would, while the
    // loop has nothing else to do: no other hop in the multi handle and no posted work. It goes on without
    // the answer (none) as soon as work is posted, and gives up at the hop's idle time-out (a minute
    // without one). A hop alone on its session thus never connects twice for its answer.
    std::optional<ServerTrustVerdict> waitInHandshake(TrustQuestion& question);

    // The answer the hop waits for out of the multi handle, once it has come: kept for the chain it is
    // about, and the hop no longer waits for it. None while it has not come.
    std::optional<ServerTrustVerdict> takeTrustAnswer();

    // Readies the hop to connect again after an accepted answer; `now` is the loop's clock. The time it
    // waited counts against the whole request's limit.
    void readyToConnectAgain(std::chrono::steady_clock::time_point now);

    // What the trust path asks of the loop (CurlTransport.cpp): whether it has work besides this handshake,
    // the descriptor that wakes it, waking it, and passing it an answer that came on another thread: a
    // wake-up for a handshake that waits for it, else posted work (Core::trustAnswered).
    bool loopHasWorkBesides() const;
    int loopWakeFd() const;
    void wakeLoop() const;
    std::weak_ptr<Core> loop() const;
    static void passTrustAnswer(const std::weak_ptr<Core>& loop, HopId id, bool handshakeWaits);

    // The options every hop sets alike: once per handle, and again after a reset.
    void setCommonOptions();

    // Leaves a kept handle whose last hop sent a body from memory as one that carried a plain GET: no body,
    // the method GET, the connection age limit of a request safe to repeat. A body left set would go out
    // with the next request whatever its method.
    void clearBody();

    void configure();

    WireMetrics metrics() const;
    std::string remoteAddress() const;
};

} // namespace plat
