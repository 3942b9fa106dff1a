// The server-trust path of CurlTransport: a handshake's question about the server's chain, the answers a hop
// keeps per chain, the wait for an answer inside the handshake, and what a hop that waited out of the multi
// handle does once its answer comes. The loop's side is in CurlTransport.cpp (Core::awaitTrust,
// Core::trustAnswered, Core::expireWaitingHops).

#include "platform/net/CurlTransportHop.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <poll.h>
#include <unistd.h>

#include <cstdlib>

namespace plat {

using namespace curl_transport_support;

namespace {

// How many different chains one hop asks about. A server seen during a certificate rotation shows two, the
// old one and the new one, from one connection to the next; one that shows a new chain on every connection
// is not asked about for ever, and is refused.
constexpr int kMostTrustQuestions = 4;

// The server's chain as the handshake received it, DER, leaf first.
std::vector<std::vector<uint8_t>> chainOf(X509_STORE_CTX* store) {
    std::vector<std::vector<uint8_t>> chain;
    auto add = [&](X509* cert) {
        const int len = i2d_X509(cert, nullptr);
        if (len <= 0)
            return;
        std::vector<uint8_t> der(static_cast<std::size_t>(len));
        unsigned char* out = der.data();
        i2d_X509(cert, &out);
        chain.push_back(std::move(der));
    };
    STACK_OF(X509)* untrusted = X509_STORE_CTX_get0_untrusted(store);
    X509* leaf = X509_STORE_CTX_get0_cert(store);
    if (untrusted && sk_X509_num(untrusted) > 0) {
        for (int i = 0; i < sk_X509_num(untrusted); ++i)
            add(sk_X509_value(untrusted, i));
    } else if (leaf) {
        add(leaf);
    }
    return chain;
}

} // namespace

CURLcode CurlTransport::Hop::onSSLContext(CURL*, void* sslctx, void* user) {
    SSL_CTX_set_cert_verify_callback(static_cast<SSL_CTX*>(sslctx), &Hop::onVerify, user);
    return CURLE_OK;
}

std::string CurlTransport::Hop::hostForTrust() const {
    CURLU* u = curl_url();
    std::string host;
    if (curl_url_set(u, CURLUPART_URL, request.url.c_str(), 0) == CURLUE_OK) {
        char* h = nullptr;
        if (curl_url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK && h) {
            host = h;
            curl_free(h);
        }
    }
    curl_url_cleanup(u);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    return host;
}

int CurlTransport::Hop::portForTrust() const {
    CURLU* u = curl_url();
    int port = 443;
    if (curl_url_set(u, CURLUPART_URL, request.url.c_str(), 0) == CURLUE_OK) {
        char* p = nullptr;
        if (curl_url_get(u, CURLUPART_PORT, &p, CURLU_DEFAULT_PORT) == CURLUE_OK && p) {
            port = std::atoi(p);
            curl_free(p);
        }
    }
    curl_url_cleanup(u);
    return port;
}

std::optional<ServerTrustVerdict>
CurlTransport::Hop::answerAbout(const std::vector<std::vector<uint8_t>>& chain) const {
    for (const TrustAnswer& known : trustAnswers)
        if (known.chain == chain)
            return known.verdict;
    return std::nullopt;
}

int CurlTransport::Hop::onVerify(X509_STORE_CTX* store, void* user) {
    auto* hop = static_cast<Hop*>(user);
    hop->tlsSeen = true;
    ServerTrustQuery query;
    query.host = hop->hostForTrust();
    query.port = hop->portForTrust();
    query.chain = chainOf(store);

    std::optional<ServerTrustVerdict> verdict = hop->answerAbout(query.chain);
    if (!verdict && hop->trustQuestions >= kMostTrustQuestions) {
        verdict = ServerTrustVerdict{false, WireFailure::serverCertificateUntrusted};
    } else if (!verdict) {
        // The observer hands the question to the session's delegate queue, and the answer comes on another
        // thread. The handshake waits for it only while the loop has nothing else to do; an answer that
        // comes after the handshake went on reaches the loop as posted work.
        ++hop->trustQuestions;
        hop->trustVerdict.reset();
        auto question = std::make_shared<TrustQuestion>();
        hop->observer->onServerTrust(query,
                                     [question, loop = hop->loop(), id = hop->id](ServerTrustVerdict answer) {
                                         bool handshakeWaits = false;
                                         {
                                             std::lock_guard lock(question->mutex);
                                             if (question->verdict)
                                                 return;
                                             question->verdict = answer;
                                             handshakeWaits = question->wakesLoop;
                                             if (!question->awaited && !handshakeWaits)
                                                 return; // the handshake takes it
                                         }
                                         passTrustAnswer(loop, id, handshakeWaits);
                                     });
        verdict = hop->waitInHandshake(*question);
        std::lock_guard lock(question->mutex);
        if (!verdict)
            verdict = question->verdict; // it came just as the wait ended
        if (verdict) {
            hop->trustAnswers.push_back(Hop::TrustAnswer{std::move(query.chain), *verdict});
        } else {
            question->awaited = true;
            question->wakesLoop = false;
            hop->trustQuestion = std::move(question);
            hop->trustChain = std::move(query.chain);
        }
    }
    // The handshake may have waited here for its answer: the turn goes on from now.
    hop->lastActivity = std::chrono::steady_clock::now();
    if (hop->turnClock)
        *hop->turnClock = hop->lastActivity;
    if (verdict)
        hop->trustVerdict = verdict;
    if (!verdict || !verdict->accept) {
        // Refused, or not answered yet: the handshake ends here; an answer still to come starts another.
        X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
        return 0;
    }
    return 1;
}

std::optional<ServerTrustVerdict> CurlTransport::Hop::waitInHandshake(TrustQuestion& question) {
    auto answered = [&]() -> std::optional<ServerTrustVerdict> {
        std::lock_guard lock(question.mutex);
        question.wakesLoop = true;
        return question.verdict;
    };
    if (auto verdict = answered())
        return verdict;
    const int wakeFd = loopWakeFd();
    if (wakeFd < 0)
        return std::nullopt;
    const double idle = request.idleTimeout > 0 ? boundedTimeout(request.idleTimeout) : 0;
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(idle > 0 ? idle : kLongestTrustWait));
    bool drained = false;
    std::optional<ServerTrustVerdict> verdict;
    for (;;) {
        if (loopHasWorkBesides())
            break;
        if ((verdict = answered()))
            break;
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) {
            verdict = ServerTrustVerdict{false, WireFailure::timedOut};
            break;
        }
        pollfd ready{wakeFd, POLLIN, 0};
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1;
        if (::poll(&ready, 1, static_cast<int>(std::min<int64_t>(ms, 1000))) > 0) {
            uint64_t count = 0;
            drained = ::read(wakeFd, &count, sizeof count) > 0 || drained;
        }
    }
    if (drained)
        wakeLoop(); // what woke the wait may be posted work, which the loop's own poll must still see
    return verdict;
}

std::optional<ServerTrustVerdict> CurlTransport::Hop::takeTrustAnswer() {
    if (!trustQuestion)
        return std::nullopt;
    std::optional<ServerTrustVerdict> verdict;
    {
        std::lock_guard lock(trustQuestion->mutex);
        verdict = trustQuestion->verdict;
    }
    if (!verdict)
        return std::nullopt;
    waitingForTrust = false;
    trustQuestion.reset();
    trustVerdict = verdict;
    trustAnswers.push_back(TrustAnswer{std::move(trustChain), *verdict});
    return verdict;
}

void CurlTransport::Hop::readyToConnectAgain(std::chrono::steady_clock::time_point now) {
    if (request.resourceTimeout > 0) {
        const double spent = std::chrono::duration<double>(now - startedAt).count();
        const double left = std::max(0.001, request.resourceTimeout - spent);
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(boundedTimeout(left) * 1000));
    }
    tlsSeen = false;
    connectRefusal.reset();
    lastDown = 0;
    lastUp = 0;
    lastActivity = now;
}

} // namespace plat
