#pragma once
// Internal to the task engine's files: what more than one of them uses to read responses and answer the
// delegate.

#include "platform/foundation/String.hpp"
#include "platform/net/URL.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace plat::task_engine_support {

// The device's own addresses stay reachable without any interface.
inline bool isLoopbackHost(std::string host) {
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    host = String::lowercasedASCII(host);
    return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

// The scheme and realm of the first Basic or Digest challenge in a WWW-Authenticate value.
struct AuthOffer {
    bool digest = false;
    std::optional<std::string> realm;
};

inline std::optional<AuthOffer> parseAuthOffer(const std::string& value) {
    const std::string l = String::lowercasedASCII(value);
    std::size_t at = std::string::npos;
    AuthOffer offer;
    const std::size_t digestAt = l.find("digest");
    const std::size_t basicAt = l.find("basic");
    if (digestAt != std::string::npos && (basicAt == std::string::npos || digestAt < basicAt)) {
        offer.digest = true;
        at = digestAt;
    } else if (basicAt != std::string::npos) {
        at = basicAt;
    } else {
        return std::nullopt;
    }
    const std::size_t realmAt = l.find("realm=", at);
    if (realmAt != std::string::npos) {
        std::size_t b = realmAt + 6;
        if (b < value.size() && value[b] == '"') {
            const std::size_t e = value.find('"', b + 1);
            offer.realm = value.substr(b + 1, e == std::string::npos ? std::string::npos : e - b - 1);
        } else {
            const std::size_t e = value.find_first_of(", ", b);
            offer.realm = value.substr(b, e == std::string::npos ? std::string::npos : e - b);
        }
    }
    return offer;
}

inline int defaultPort(const URL& url) {
    if (auto p = url.port())
        return *p;
    return String::lowercasedASCII(url.scheme().value_or("")) == "https" ? 443 : 80;
}

// Calls through at most once, so a delegate that answers twice cannot replay a decision.
template <class... Args, class F> std::function<void(Args...)> once(F fn) {
    auto slot = std::make_shared<std::function<void(Args...)>>(std::move(fn));
    auto mutex = std::make_shared<std::mutex>();
    return [slot, mutex](Args... args) {
        std::function<void(Args...)> f;
        {
            std::lock_guard lock(*mutex);
            f = std::move(*slot);
            *slot = nullptr;
        }
        if (f)
            f(std::forward<Args>(args)...);
    };
}

} // namespace plat::task_engine_support
