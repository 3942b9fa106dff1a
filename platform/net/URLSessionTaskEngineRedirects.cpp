// The task engine's redirects: asking the delegate, following (or delivering the redirect as final), and
// sending a hop again.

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

namespace {

// The check runs before each redirect is followed, so 16 redirects are followed and the 17th fails
// the task.
constexpr int kMaxRedirects = 16;

bool sameOrigin(const URL& a, const URL& b) {
    return String::lowercasedASCII(a.scheme().value_or("")) ==
               String::lowercasedASCII(b.scheme().value_or("")) &&
           String::lowercasedASCII(a.host().value_or("")) == String::lowercasedASCII(b.host().value_or("")) &&
           defaultPort(a) == defaultPort(b);
}

} // namespace

void URLSessionTaskEngine::handleRedirect() {
    auto s = session_.lock();
    auto task = task_.lock();
    if (!s || !task)
        return;
    const auto location = hopResponse_->value("Location");
    std::optional<URL> target;
    if (location) {
        // A relative Location such as "/next" takes its scheme and host from the request that got
        // the 3xx.
        if (auto ref = URL::parse(*location))
            target = ref->resolved(*current_.url());
    }
    const std::string scheme = target ? String::lowercasedASCII(target->scheme().value_or("")) : "";
    // A missing or unparsable Location, or one naming another scheme such as ftp, leaves the 3xx
    // to be delivered as the final response.
    if (!target || (scheme != "http" && scheme != "https")) {
        redirectAnswered(std::nullopt); // nowhere to go: the 3xx is the answer
        return;
    }
    if (++redirects_ > kMaxRedirects) {
        fail(NSURLErrorHTTPTooManyRedirects);
        return;
    }
    metrics_.redirectCount = redirects_;

    URLRequest next = current_;
    next.setURL(target);
    const long status = headStatus_;
    const std::string method = current_.httpMethod();
    bool dropBody = false;
    // 303 turns any method but GET or HEAD into GET, while 301 and 302 only turn POST into GET.
    // For example, a PUT answered by 302 keeps its method here.
    if (status == 303 && method != "GET" && method != "HEAD") {
        next.setHTTPMethod("GET");
        dropBody = true;
    } else if ((status == 301 || status == 302) && method == "POST") {
        next.setHTTPMethod("GET");
        dropBody = true;
    }
    if (!sameOrigin(*current_.url(), *target)) {
        // Credentials set for one server are not handed to another that a redirect names.
        for (const char* name : {"Authorization", "Proxy-Authorization", "Cookie"})
            next.setValue(std::nullopt, name);
    }
    // Content-Type and Content-Length go with the body, so the GET does not announce a body it no
    // longer has.
    if (dropBody) {
        next.setHTTPBody(std::nullopt);
        next.setHTTPBodyStream(nullptr);
        next.setValue(std::nullopt, "Content-Type");
        next.setValue(std::nullopt, "Content-Length");
    }

    if (!s->delegateResponds(URLSessionSelector::willPerformHTTPRedirection)) {
        redirectAnswered(std::move(next));
        return;
    }
    auto self = shared_from_this();
    // The answer runs at most once and is posted to the transport, so redirectAnswered runs there
    // and not on the delegate queue.
    auto answer = once<std::optional<URLRequest>>([self, s](std::optional<URLRequest> request) {
        s->transport().post([self, request] { self->redirectAnswered(request); });
    });
    auto response = hopResponse_;
    s->deliver([s, task, response, next, answer] {
        if (auto d = s->delegate())
            d->willPerformHTTPRedirection(*s, task, *response, next, answer);
        else
            answer(next);
    });
}

void URLSessionTaskEngine::redirectAnswered(std::optional<URLRequest> request) {
    auto task = task_.lock();
    if (finished_ || !task)
        return;
    // An answer of nullopt, or a request without a URL, counts as a refusal.
    if (!request || !request->url()) {
        // Refused: the redirect response itself, with its body, is what the task gets.
        deliverHopAsFinal();
        return;
    }
    // A host that stays the same keeps its server credential; any other host loses it. Both
    // failure counts restart, so the new request gets fresh authentication attempts.
    const bool sameHost = request->url()->host() == current_.url()->host();
    // Only a 307 or 308 whose method is unchanged resends the original body through resendHop.
    // Every other case clears the upload setup and sends with the new request's body stream.
    const bool keepsBody =
        request->httpMethod() == current_.httpMethod() && (headStatus_ == 307 || headStatus_ == 308);
    current_ = std::move(*request);
    {
        std::lock_guard lock(task->mutex_);
        task->currentRequest_ = current_;
    }
    if (!sameHost)
        serverAuth_.credential.reset();
    serverAuth_.failures = 0;
    proxyAuth_.failures = 0;
    if (!keepsBody) {
        setup_.uploadData.reset();
        setup_.uploadFile.reset();
        setup_.streamedUpload = false;
        bodyStream_ = current_.httpBodyStream();
        sendHop();
        return;
    }
    resendHop();
}

// A hop that is not followed (a refused redirect, an unanswered challenge): its response and held
// body become what the task gets.
void URLSessionTaskEngine::deliverHopAsFinal() {
    role_ = Role::final;
    // A paused response keeps an empty pendingDone_, so responseAnswered delivers held_ and
    // finishes once the delegate allows it.
    if (deliverResponse(hopResponse_) == WireAction::pause) {
        pendingDone_ = WireResult{};
        return;
    }
    if (finished_)
        return;
    Data held;
    // The swap empties held_ before delivery. deliverBody can fail the task, which the check after
    // it catches.
    held.swap(held_);
    deliverBody(held.data(), held.size());
    if (!finished_)
        finishSuccess();
}

void URLSessionTaskEngine::resendHop() {
    // Bodies read from a stream are prepared again before sending. Data and file bodies are sent
    // directly.
    if (setup_.streamedUpload || bodyStream_) {
        prepareBodyThenSend();
        return;
    }
    sendHop();
}

} // namespace plat
