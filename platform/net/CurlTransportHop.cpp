// One hop on a libcurl easy handle: the options a request sets, the callbacks that turn what libcurl reads
// and writes into the hop's ordered events, and the metrics.

#include "platform/net/CurlTransportHop.hpp"

#include "platform/foundation/String.hpp"

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace plat {

using namespace curl_transport_support;

namespace {

// Handles kept for later hops, so that a burst of transfers set up once is not made again by the next
// burst: making an easy handle and setting its common options was about a tenth of the I/O thread's time
// with 200 transfers in flight. A kept handle holds its receive buffer (about 16 KiB).
constexpr std::size_t kIdleHandles = 256;
// Fields a response head has room for before it grows: most carry fewer.
constexpr std::size_t kResponseFieldsRoom = 8;
// The longest field text whose storage a hop keeps for the next one's fields.
constexpr std::size_t kLongestSpareFieldText = 256;
// What a string holds without storage of its own.
const std::size_t kInlineText = std::string().capacity();
// Seconds a connection may have sat idle in the pool and still carry a request that is not safe to repeat;
// many servers close an idle connection after five.
constexpr long kLongestIdleForUnsafeRequests = 2;
// libcurl's own limit on a kept connection's idle age (CURLOPT_MAXAGE_CONN), restored on a kept handle.
constexpr long kCurlDefaultMaxAgeConn = 118;

// Methods a client may repeat without the server doing anything twice that it would mind.
bool isSafeToResend(std::string_view method) {
    return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE";
}

std::string_view trim(std::string_view s) {
    std::size_t b = 0;
    std::size_t e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t'))
        ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n'))
        --e;
    return s.substr(b, e - b);
}

// The three-digit status code after the version, 0 when there is none.
long statusCodeOf(std::string_view rest) {
    long code = 0;
    for (std::size_t i = 0; i < rest.size() && i < 3 && rest[i] >= '0' && rest[i] <= '9'; ++i)
        code = code * 10 + (rest[i] - '0');
    return code;
}

} // namespace

CurlTransport::Hop::~Hop() {
    // A handle that carried a plain GET, or one with a body from memory, keeps its options for the next
    // hop, which sets only those that differ per request (clearing that body first); any other is
    // reset, keeping nothing of this hop. The reset cannot be left
    // out after libcurl sent a request again on a new connection: it counts those resends per handle,
    // not per transfer, and only a reset clears the count, so a handle that skipped it would refuse to
    // resend a safe request after five such retries in its life.
    if (easy && finishedCleanly && idleHandles && idleHandles->size() < kIdleHandles) {
        const bool carriedBody = carriesOnlyABodyFromMemory();
        const bool keepOptions = (isPlain() || carriedBody) && !resent;
        if (!keepOptions)
            curl_easy_reset(easy);
        std::optional<KeptTexts> texts;
        if (keepOptions)
            texts = KeptTexts{std::move(request.url), std::move(request.acceptEncoding)};
        recycleHeadFields();
        idleHandles->push_back(IdleHandle{easy, keepOptions, keepOptions && carriedBody,
                                          std::move(headerList), std::move(connectToList), std::move(texts),
                                          std::move(head.headers), std::move(spareFieldTexts)});
    } else if (easy) {
        curl_easy_cleanup(easy);
    }
}

size_t CurlTransport::Hop::onHeaderLine(char* data, size_t size, size_t count, void* user) {
    auto* hop = static_cast<Hop*>(user);
    const size_t length = size * count;
    if (hop->stopped)
        return 0;
    const std::string_view line(data, length);
    WireResponseHead& head = hop->head;
    if (line.starts_with("HTTP/")) {
        hop->answerSinceSend = true;
        // A new head (after an interim or challenged response): the fields' storage is kept, and so is the
        // storage a hop before this one on the same handle left (see IdleHandle).
        hop->recycleHeadFields();
        if (head.headers.capacity() == 0)
            head.headers.reserve(kResponseFieldsRoom);
        head.statusCode = 0;
        hop->headDelivered = false;
        const auto sp = line.find(' ');
        head.httpVersion.assign(trim(line.substr(0, sp)));
        if (sp != std::string_view::npos)
            head.statusCode = statusCodeOf(line.substr(sp + 1));
        return length;
    }
    const std::string_view text = trim(line);
    if (text.empty())
        return hop->endOfHead() ? length : 0;
    if ((line[0] == ' ' || line[0] == '\t') && !head.headers.empty()) {
        head.headers.back().second.append(" ").append(text);
        return length;
    }
    const auto colon = text.find(':');
    if (colon == std::string_view::npos)
        return length; // not a field; ignore rather than fail the response
    head.headers.emplace_back(hop->fieldText(trim(text.substr(0, colon))),
                              hop->fieldText(trim(text.substr(colon + 1))));
    return length;
}

void CurlTransport::Hop::recycleHeadFields() {
    if (spareFieldTexts.capacity() == 0)
        spareFieldTexts.reserve(2 * kResponseFieldsRoom);
    for (auto& [name, value] : head.headers) {
        for (std::string* text : {&name, &value}) {
            // Short texts live inside the string and need no storage; a rare long one keeps none for every
            // later response.
            if (text->capacity() > kInlineText && text->capacity() <= kLongestSpareFieldText &&
                spareFieldTexts.size() < 2 * kResponseFieldsRoom)
                spareFieldTexts.push_back(std::move(*text));
        }
    }
    head.headers.clear();
}

std::string CurlTransport::Hop::fieldText(std::string_view text) {
    if (text.size() <= kInlineText || spareFieldTexts.empty())
        return std::string(text);
    std::string kept = std::move(spareFieldTexts.back());
    spareFieldTexts.pop_back();
    kept.assign(text);
    return kept;
}

bool CurlTransport::Hop::endOfHead() {
    if (request.proxy && !tlsSeen) {
        long connectCode = 0;
        curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &connectCode);
        if (connectCode != 0) {
            // The proxy's answer to CONNECT, before any handshake through the tunnel: not the response.
            // A refusal is kept for finish(), as libcurl then gives up or asks again with credentials.
            connectRefusal.reset();
            if (head.statusCode == 407)
                connectRefusal = head;
            return true;
        }
    }
    if (head.statusCode < 200 && head.statusCode != 0)
        return true; // interim response; the real one follows
    if (head.statusCode == 401 && request.credential && request.digest && unauthorizedSeen++ == 0)
        return true; // libcurl answers the Digest challenge itself and asks again
    if (head.statusCode == 407 && request.proxyCredential && request.proxyDigest &&
        proxyChallengesSeen++ == 0)
        return true; // the same for a proxy's Digest challenge
    headDelivered = true;
    if (request.maxResponseBytes >= 0) {
        for (const auto& [name, value] : head.headers) {
            if (String::equalsIgnoringASCIICase(name, "Content-Length") &&
                std::strtoll(value.c_str(), nullptr, 10) > request.maxResponseBytes) {
                overCap = true;
                return false;
            }
        }
    }
    switch (observer->onHead(head)) {
    case WireAction::proceed:
        return true;
    case WireAction::pause:
        holdBody = true;
        return true;
    case WireAction::abort:
        aborted = true;
        return false;
    }
    return true;
}

size_t CurlTransport::Hop::onWrite(char* data, size_t size, size_t count, void* user) {
    auto* hop = static_cast<Hop*>(user);
    const size_t length = size * count;
    if (hop->stopped)
        return 0;
    if (!hop->headDelivered)
        return length; // body of an interim or retried authentication response
    if (hop->holdBody || hop->suspended)
        return CURL_WRITEFUNC_PAUSE;
    hop->bodyBytes += static_cast<int64_t>(length);
    if (hop->request.maxResponseBytes >= 0 && hop->bodyBytes > hop->request.maxResponseBytes) {
        hop->overCap = true;
        return 0;
    }
    if (hop->observer->onBody(reinterpret_cast<const uint8_t*>(data), length) == WireAction::abort) {
        hop->aborted = true;
        return 0;
    }
    return length;
}

size_t CurlTransport::Hop::onRead(char* buffer, size_t size, size_t count, void* user) {
    auto* hop = static_cast<Hop*>(user);
    if (hop->stopped || !hop->request.body || !hop->request.body->read)
        return CURL_READFUNC_ABORT;
    const long n = hop->request.body->read(reinterpret_cast<uint8_t*>(buffer), size * count);
    if (n < 0) {
        hop->readFailed = true;
        return CURL_READFUNC_ABORT;
    }
    return static_cast<size_t>(n);
}

int CurlTransport::Hop::onBeforeSend(void* user, char*, char*, int, int) {
    auto* hop = static_cast<Hop*>(user);
    if (hop->sendAttempts++ > 0 && !hop->answerSinceSend) {
        hop->resent = true;
        if (!isSafeToResend(hop->request.method)) {
            hop->resendRefused = true;
            return CURL_PREREQFUNC_ABORT;
        }
    }
    hop->answerSinceSend = false;
    return CURL_PREREQFUNC_OK;
}

int CurlTransport::Hop::onSeek(void* user, curl_off_t offset, int origin) {
    auto* hop = static_cast<Hop*>(user);
    if (offset == 0 && origin == SEEK_SET && hop->request.body && hop->request.body->rewind &&
        hop->request.body->rewind())
        return CURL_SEEKFUNC_OK;
    return CURL_SEEKFUNC_CANTSEEK;
}

int CurlTransport::Hop::onProgress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
    auto* hop = static_cast<Hop*>(user);
    if (hop->stopped)
        return 1;
    const auto now = hop->turnClock ? *hop->turnClock : std::chrono::steady_clock::now();
    if (dlnow != hop->lastDown || ulnow != hop->lastUp || hop->holdBody || hop->suspended) {
        hop->lastDown = dlnow;
        hop->lastUp = ulnow;
        hop->lastActivity = now;
    } else if (hop->request.idleTimeout > 0 &&
               now - hop->lastActivity > std::chrono::duration<double>(hop->request.idleTimeout)) {
        hop->idleTimedOut = true;
        return 1;
    }
    if (hop->request.body && ulnow != hop->lastSent && ulnow > 0) {
        hop->lastSent = ulnow;
        hop->observer->onBodySent(ulnow, hop->request.body->size);
    }
    return 0;
}

void CurlTransport::Hop::setCommonOptions() {
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    // Every request may go down a kept-alive connection: libcurl takes one from its pool only after
    // checking, right then, that the peer has not closed it. A close that comes after that check, while
    // the request is on its way, makes libcurl send again, which onBeforeSend refuses for a request not
    // safe to repeat. Such a request also passes over a connection that has sat idle for a while: its
    // server may be closing it just then (CURLOPT_MAXAGE_CONN in configure()).
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &Hop::onBeforeSend);
    // Only the session's configuration names a proxy: the build machine's proxy variables do not count
    // (and, with the no-proxy list given, are not even read for every request).
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");

    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Hop::onHeaderLine);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Hop::onWrite);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Hop::onProgress);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);

    // Trust is decided by the session's challenge path on every handshake, never by libcurl alone; a
    // resumed TLS session would skip that evaluation, hence no session-ID cache.
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    // The verify callback replaces OpenSSL's chain check, so libcurl's own CA bundle would be parsed for
    // nothing (tens of milliseconds per session on the first handshake); SecTrust keeps the anchors.
    curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &Hop::onSSLContext);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
}

void CurlTransport::Hop::clearBody() {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, nullptr);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, nullptr);
    curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, kCurlDefaultMaxAgeConn);
}

void CurlTransport::Hop::configure() {
    bool configured = false;
    bool carriedBody = false;
    std::optional<KeptTexts> texts;
    if (idleHandles && !idleHandles->empty()) {
        IdleHandle& idle = idleHandles->back();
        easy = idle.easy;
        configured = idle.configured;
        carriedBody = idle.carriedBody;
        headerList = std::move(idle.headers);
        connectToList = std::move(idle.connectTo);
        if (configured)
            texts = std::move(idle.texts);
        head.headers = std::move(idle.responseFieldRoom);
        spareFieldTexts = std::move(idle.spareFieldTexts);
        idleHandles->pop_back();
    } else {
        easy = curl_easy_init();
    }
    if (!configured)
        setCommonOptions();
    else if (carriedBody)
        clearBody();
    curl_easy_setopt(easy, CURLOPT_PRIVATE, this);
    if (!texts || texts->url != request.url)
        curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, this);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, this);
    if (!isSafeToResend(request.method))
        curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, kLongestIdleForUnsafeRequests);
    // Trust is evaluated only in a handshake: a load that brings its own judge of the server gets a
    // handshake of its own, and its connection goes to no one else.
    curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, request.ownConnection ? 1L : 0L);
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, request.ownConnection ? 1L : 0L);
    if (request.proxy) {
        curl_easy_setopt(easy, CURLOPT_PROXY, request.proxy->c_str());
        curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
    }

    const double idleSeconds = boundedTimeout(request.idleTimeout);
    const long idle = std::max(1L, static_cast<long>(idleSeconds + 0.999));
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, idle);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max(1.0, idleSeconds * 1000)));
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(boundedTimeout(request.resourceTimeout) * 1000));

    curl_easy_setopt(easy, CURLOPT_CONNECT_TO, connectToList.holding(request.connectTo, [&] {
        curl_slist* list = nullptr;
        for (const auto& c : request.connectTo)
            list = curl_slist_append(list, c.c_str());
        return list;
    }));

    if (!texts || !sameSource(texts->acceptEncoding, request.acceptEncoding))
        curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING,
                         request.acceptEncoding ? request.acceptEncoding->c_str() : nullptr);

    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headerList.holding(request.headers, [&] {
        static const WireHeaders none;
        curl_slist* list = nullptr;
        for (const auto& [name, value] : request.headers ? *request.headers : none) {
            const std::string line = value.empty() ? name + ";" : name + ": " + value;
            list = curl_slist_append(list, line.c_str());
        }
        return curl_slist_append(list, "Expect:");
    }));

    const std::string& method = request.method;
    if (request.body && request.body->bytes) {
        // Bytes in memory go out with the head: a body pulled through the read callback would follow
        // it in a second write, and the server would wake twice.
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.body->bytes->size()));
        curl_easy_setopt(
            easy, CURLOPT_POSTFIELDS,
            request.body->bytes->empty() ? "" : reinterpret_cast<const char*>(request.body->bytes->data()));
        if (method != "POST")
            curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (request.body) {
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size));
        curl_easy_setopt(easy, CURLOPT_READFUNCTION, &Hop::onRead);
        curl_easy_setopt(easy, CURLOPT_READDATA, this);
        curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, &Hop::onSeek);
        curl_easy_setopt(easy, CURLOPT_SEEKDATA, this);
        if (method != "POST")
            curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (method == "HEAD") {
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (method == "GET") {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else {
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    // Name and password go separately: a colon in a user name would otherwise move bytes between them.
    if (request.credential) {
        curl_easy_setopt(easy, CURLOPT_USERNAME, request.credential->first.c_str());
        curl_easy_setopt(easy, CURLOPT_PASSWORD, request.credential->second.c_str());
        curl_easy_setopt(easy, CURLOPT_HTTPAUTH, request.digest ? CURLAUTH_DIGEST : CURLAUTH_BASIC);
    }
    if (request.proxy && request.proxyCredential) {
        curl_easy_setopt(easy, CURLOPT_PROXYUSERNAME, request.proxyCredential->first.c_str());
        curl_easy_setopt(easy, CURLOPT_PROXYPASSWORD, request.proxyCredential->second.c_str());
        curl_easy_setopt(easy, CURLOPT_PROXYAUTH, request.proxyDigest ? CURLAUTH_DIGEST : CURLAUTH_BASIC);
    }
}

WireMetrics CurlTransport::Hop::metrics() const {
    WireMetrics m;
    curl_off_t t = 0;
    if (curl_easy_getinfo(easy, CURLINFO_NAMELOOKUP_TIME_T, &t) == CURLE_OK)
        m.nameLookupMicros = t;
    if (curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &t) == CURLE_OK)
        m.connectMicros = t;
    if (curl_easy_getinfo(easy, CURLINFO_APPCONNECT_TIME_T, &t) == CURLE_OK)
        m.tlsMicros = t;
    if (curl_easy_getinfo(easy, CURLINFO_STARTTRANSFER_TIME_T, &t) == CURLE_OK)
        m.startTransferMicros = t;
    if (curl_easy_getinfo(easy, CURLINFO_TOTAL_TIME_T, &t) == CURLE_OK)
        m.totalMicros = t;
    long version = 0;
    curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &version);
    switch (version) {
    case CURL_HTTP_VERSION_1_0:
        m.httpVersion = "http/1.0";
        break;
    case CURL_HTTP_VERSION_1_1:
        m.httpVersion = "http/1.1";
        break;
    case CURL_HTTP_VERSION_2_0:
        m.httpVersion = "h2";
        break;
    case CURL_HTTP_VERSION_3:
        m.httpVersion = "h3";
        break;
    default:
        break;
    }
    long connects = 0;
    curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &connects);
    m.reusedConnection = connects == 0;
    m.remoteAddress = remoteAddress();
    curl_easy_getinfo(easy, CURLINFO_PRIMARY_PORT, &m.remotePort);
    return m;
}

std::string CurlTransport::Hop::remoteAddress() const {
    char* ip = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip)
        return ip;
    return {};
}

} // namespace plat
