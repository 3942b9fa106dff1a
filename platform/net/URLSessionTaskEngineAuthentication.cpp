// The task engine's HTTP authentication (401 and 407): the protection space, the challenge to the
// delegate, and the hop rerun with its answer.

#include "platform/net/URLSessionTaskEngine.hpp"
#include "platform/net/URLSessionTaskEngineSupport.hpp"

#include "platform/dispatch/Clock.hpp"
#include "platform/foundation/ProcessInfo.hpp"
#include "platform/foundation/Stream.hpp"
#include "platform/foundation/String.hpp"
#include "platform/net/ConnectTo.hpp"
#include "platform/net/Reachability.hpp"
#include "platform/net/URLCredentialStorage.hpp"
#include "platform/net/URLError.hpp"
#include "platform/net/URLSessionSupport.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace plat {

using namespace task_engine_support;

// Builds the protection space that a 401 or 407 challenges, asks the delegate for an answer (or
// uses default handling), and reruns the hop with the chosen credential. handleAuthentication
// fills the challenge from hopResponse_ and the current hop's proxy_. The delegate's answer is
// posted back to the transport context before authenticationAnswered runs. The server and the
// proxy each keep their own AuthState: its failure count limits the stored default credential to
// one try, and sendHop puts its credential and digest flag on the next wire request. When no
// credential results, the challenge response itself becomes the final response.
URLProtectionSpace URLSessionTaskEngine::challengedSpace(bool proxy) const {
    const char* field = proxy ? "Proxy-Authenticate" : "WWW-Authenticate";
    const auto offer =
        hopResponse_ ? parseAuthOffer(hopResponse_->value(field).value_or("")) : std::optional<AuthOffer>();
    URLProtectionSpace space;
    // A proxy challenge names the proxy's host and port, not the URL's. A 407 with no proxy_
    // recorded falls back to the server's space.
    if (proxy && proxy_) {
        space.host = proxy_->host;
        space.port = proxy_->port;
        space.proxyType = proxy_->tunnel ? NSURLProtectionSpaceHTTPSProxy : NSURLProtectionSpaceHTTPProxy;
    } else {
        const URL& url = *current_.url();
        space.host = url.host().value_or("");
        space.port = defaultPort(url);
        space.protocol = String::lowercasedASCII(url.scheme().value_or("http"));
    }
    // With no parsable offer, the realm is empty and the method is Basic.
    space.realm = offer ? offer->realm : std::nullopt;
    space.authenticationMethod =
        offer && offer->digest ? NSURLAuthenticationMethodHTTPDigest : NSURLAuthenticationMethodHTTPBasic;
    return space;
}

void URLSessionTaskEngine::handleAuthentication(bool proxy) {
    auto s = session_.lock();
    auto task = task_.lock();
    if (!s || !task)
        return;
    AuthState& state = proxy ? proxyAuth_ : serverAuth_;
    URLAuthenticationChallenge challenge;
    challenge.protectionSpace = challengedSpace(proxy);
    challenge.previousFailureCount = state.failures;
    challenge.failureResponse = hopResponse_;
    if (const auto& storage = s->configuration().urlCredentialStorage)
        challenge.proposedCredential = storage->defaultCredential(challenge.protectionSpace);
    // This is set before any answer arrives, so sendHop picks Digest or Basic for the rerun from
    // the challenged space.
    state.digest = challenge.protectionSpace.authenticationMethod == NSURLAuthenticationMethodHTTPDigest;

    auto self = shared_from_this();
    auto space = challenge.protectionSpace;
    auto answer = once<URLSessionAuthChallengeDisposition, std::optional<URLCredential>>(
        [self, s, space, proxy](URLSessionAuthChallengeDisposition disposition,
                                std::optional<URLCredential> credential) {
            // Engine state is only touched on the transport context, so the answer is posted there
            // first. A credential kept for the session or permanently is stored under the
            // challenged space before the rerun.
            s->transport().post([self, s, space, proxy, disposition, credential] {
                if (disposition == URLSessionAuthChallengeDisposition::useCredential && credential &&
                    credential->user() && credential->password() && s->configuration().urlCredentialStorage &&
                    (credential->persistence() == URLCredentialPersistence::forSession ||
                     credential->persistence() == URLCredentialPersistence::permanent))
                    s->configuration().urlCredentialStorage->setCredential(*credential, space);
                self->authenticationAnswered(proxy, disposition, credential);
            });
        });
    // Without the delegate method, default handling runs at once, still on the transport context.
    if (!s->delegateResponds(URLSessionSelector::taskDidReceiveChallenge)) {
        authenticationAnswered(proxy, URLSessionAuthChallengeDisposition::performDefaultHandling,
                               std::nullopt);
        return;
    }
    s->deliver([s, task, challenge, answer] {
        if (auto d = s->delegate())
            d->taskDidReceiveChallenge(*s, task, challenge, answer);
        else
            answer(URLSessionAuthChallengeDisposition::performDefaultHandling, std::nullopt);
    });
}

void URLSessionTaskEngine::authenticationAnswered(bool proxy, URLSessionAuthChallengeDisposition disposition,
                                                  std::optional<URLCredential> credential) {
    // A cancel or failure that ended the task first turns a late answer into a no-op.
    if (finished_)
        return;
    AuthState& state = proxy ? proxyAuth_ : serverAuth_;
    std::optional<URLCredential> use;
    switch (disposition) {
    case URLSessionAuthChallengeDisposition::useCredential:
        // A credential lacking either a user or a password counts as no credential, so the
        // challenge response is delivered as final.
        if (credential && credential->user() && credential->password())
            use = credential;
        break;
    case URLSessionAuthChallengeDisposition::cancelAuthenticationChallenge:
        fail(NSURLErrorCancelled);
        return;
    case URLSessionAuthChallengeDisposition::performDefaultHandling:
    case URLSessionAuthChallengeDisposition::rejectProtectionSpace:
        // The stored default is tried once; after that the refusal is the answer.
        if (state.failures == 0) {
            auto s = session_.lock();
            if (s && s->configuration().urlCredentialStorage && hopResponse_)
                use = s->configuration().urlCredentialStorage->defaultCredential(challengedSpace(proxy));
        }
        break;
    }
    if (!use) {
        // Deliver the 401 or 407 and its body as the final response.
        deliverHopAsFinal();
        return;
    }
    // The failure count rises with every rerun. A second 401 for the same space therefore reports
    // previousFailureCount 1 and no longer gets the stored default.
    state.credential = use;
    ++state.failures;
    // Recording which proxy the credential belongs to lets sendHop leave it off when a redirect
    // moves the task to a different proxy.
    if (proxy)
        proxyAuthFor_ = proxy_;
    resendHop();
}

} // namespace plat
