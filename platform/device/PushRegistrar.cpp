/*
 * Implements the registrar's three ways of answering a request: a queued scripted answer first,
 * then the automatic token, and otherwise the request waits in a queue until deliverToken or
 * failRegistration answers it. One mutex guards the mode, the queues, the count and the cached
 * token. Each callback runs after the lock is released, so an answer that registers again does not
 * block on the non-recursive mutex. The automatic token defaults to the device token, which is
 * read from the device folder or made from random bytes and kept there; while the kept file cannot
 * be read, requests wait rather than get a new token.
 */
#include "platform/device/PushRegistrar.hpp"

#include "platform/device/DeviceState.hpp"

#include "platform/foundation/AppHome.hpp"
#include "platform/foundation/Console.hpp"
#include "platform/foundation/FileManager.hpp"
#include "platform/foundation/Random.hpp"

#include <utility>
#include <vector>

namespace plat {

namespace {
// The token's length, and the most bytes read of the kept file; a kept file of any other size is
// set aside and replaced.
constexpr std::size_t kTokenLength = 32;
}

void PushRegistrar::registerForRemoteNotifications(Answer done) {
    std::unique_lock lock(mutex_);
    // Counted before any branch, so requestCount includes requests answered by a script and
    // requests still waiting.
    ++requests_;
    if (!scripted_.empty()) {
        Result<Data> r = std::move(scripted_.front());
        scripted_.pop_front();
        lock.unlock();
        done(std::move(r));
        return;
    }
    // In held mode a request waits even when the device token could be read.
    if (!automatic_) {
        waiting_.push_back(std::move(done));
        return;
    }
    // Copied under the lock, so an autoRegister on another thread cannot change the token this
    // request is answered with.
    std::optional<Data> token = autoToken_;
    lock.unlock();
    answerAutomatically(std::move(done), token);
}

// Runs without the lock held, because tokenNow takes mutex_ itself.
void PushRegistrar::answerAutomatically(Answer done, const std::optional<Data>& automatic) {
    if (automatic) {
        done(*automatic);
        return;
    }
    auto token = tokenNow();
    // No answer means the kept token cannot be read now. The request goes back into the queue, to
    // be answered by deliverToken, failRegistration or the next autoRegister.
    if (!token) {
        std::lock_guard lock(mutex_);
        waiting_.push_back(std::move(done));
        return;
    }
    done(std::move(*token));
}

void PushRegistrar::autoRegister(std::optional<Data> token) {
    std::deque<Answer> waiting;
    {
        std::lock_guard lock(mutex_);
        automatic_ = true;
        autoToken_ = std::move(token);
        // The queue is taken out under the lock and answered outside it; a request that arrives
        // meanwhile sees automatic_ already set.
        waiting.swap(waiting_);
    }
    for (auto& done : waiting) {
        std::optional<Data> t;
        {
            std::lock_guard lock(mutex_);
            // Read again for each request, so a callback that calls autoRegister changes the token
            // for the requests after it.
            t = autoToken_;
        }
        answerAutomatically(std::move(done), t);
    }
}

void PushRegistrar::hold() {
    std::lock_guard lock(mutex_);
    automatic_ = false;
}

void PushRegistrar::deliverToken(Data token) {
    answer(Result<Data>(std::move(token)));
}

void PushRegistrar::failRegistration(Error error) {
    answer(Result<Data>(std::move(error)));
}

// Answers are given in order on both sides. Two deliverToken calls with nothing waiting give the
// next two requests those tokens, oldest first.
void PushRegistrar::answer(Result<Data> scripted) {
    std::unique_lock lock(mutex_);
    if (waiting_.empty()) {
        scripted_.push_back(std::move(scripted));
        return;
    }
    Answer done = std::move(waiting_.front());
    waiting_.pop_front();
    lock.unlock();
    done(std::move(scripted));
}

Result<Data> PushRegistrar::deviceToken() {
    if (auto token = tokenNow())
        return std::move(*token);
    return Error(NSCocoaErrorDomain, NSFileReadUnknownError,
                 Dictionary{{NSLocalizedDescriptionKey,
                             Value("the device token " + tokenPath() + " cannot be read now")}});
}

// Tries the cached token, then the kept file, then fresh random bytes; an unreadable file stops it
// before anything new is made.
std::optional<Result<Data>> PushRegistrar::tokenNow() {
    std::lock_guard lock(mutex_);
    if (deviceToken_)
        return Result<Data>(*deviceToken_);
    const std::string path = tokenPath();
    constexpr std::string_view kWhat = "device token";
    StateFileRead read = StateFileRead::missing;
    auto stored = detail::readDeviceFile(kWhat, path, kTokenLength, &read);
    if (read == StateFileRead::unreadable)
        return std::nullopt;
    if (stored) {
        if (stored->size() == kTokenLength) {
            deviceToken_ = std::move(*stored);
            return Result<Data>(*deviceToken_);
        }
        detail::setAsideDeviceFile(kWhat, path,
                                   "holds " + std::to_string(stored->size()) + " bytes, not a token");
    }
    auto fresh = Random::bytes(kTokenLength);
    // A random failure is returned and not cached, so a later call tries again.
    if (!fresh)
        return Result<Data>(fresh.error());
    // The token still holds for this launch when it cannot be kept; only the next one will see another.
    (void)detail::keepDeviceFile(kWhat, path, *fresh);
    deviceToken_ = std::move(*fresh);
    return Result<Data>(*deviceToken_);
}

void PushRegistrar::forgetDeviceToken() {
    std::lock_guard lock(mutex_);
    deviceToken_.reset();
}

std::size_t PushRegistrar::requestCount() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::size_t PushRegistrar::waitingCount() const {
    std::lock_guard lock(mutex_);
    return waiting_.size();
}

Error PushRegistrar::failure(RegistrationFailure preset) {
    switch (preset) {
    case RegistrationFailure::missingEntitlement:
        return failure(NSCocoaErrorDomain, 3000,
                       "no valid 'aps-environment' entitlement string found for application");
    case RegistrationFailure::unsupported:
        return failure(NSCocoaErrorDomain, 3010, "remote notifications are not supported in the simulator");
    }
    return failure(NSCocoaErrorDomain, 3010, "remote notifications are not supported in the simulator");
}

Error PushRegistrar::failure(std::string domain, int64_t code, std::string description) {
    return Error(std::move(domain), code,
                 Dictionary{{NSLocalizedDescriptionKey, Value(std::move(description))}});
}

std::string PushRegistrar::tokenPath() {
    return AppHome::deviceFolder() + "/PushRegistrar/deviceToken";
}

} // namespace plat
