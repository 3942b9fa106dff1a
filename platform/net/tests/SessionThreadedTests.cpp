// URLSession on real threads with the delegate queue the session makes itself: delegate work runs on the I/O
// thread while the queue is idle and the work stays short, on the queue's own threads otherwise. Either way
// the delegate must see its callbacks as operations of that queue, one at a time and in order, and may call
// back into the session from them. Run under ThreadSanitizer as well.

#include "devserver/Server.hpp"
#include "platform/dispatch/DispatchSemaphore.hpp"
#include "platform/dispatch/MainLoop.hpp"
#include "platform/dispatch/OperationQueue.hpp"
#include "platform/foundation/Faults.hpp"
#include "platform/net/SimNetwork.hpp"
#include "platform/net/URLError.hpp"
#include "platform/net/URLSession.hpp"
#include "testing/TempAppHome.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <set>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace plat::test {
namespace {

using devserver::RecordedRequest;
using devserver::Reply;

// Records, per task, the callbacks it hears; checks that each runs on the delegate queue and that no two
// overlap.
class SerialCheckingDelegate : public URLSessionDelegate {
public:
    std::shared_ptr<OperationQueue> expectedQueue;

    bool respondsTo(std::string_view selector) const override {
        namespace sel = URLSessionSelector;
        return selector == sel::didReceiveResponse || selector == sel::didReceiveData ||
               selector == sel::didFinishCollectingMetrics || selector == sel::didCompleteWithError;
    }
    void didReceiveResponse(URLSession&, const TaskPtr& task, const HTTPURLResponse&,
                            ResponseCompletion done) override {
        note(task, "response");
        done(URLSessionResponseDisposition::allow);
    }
    void didReceiveData(URLSession&, const TaskPtr& task, const Data&) override { note(task, "data"); }
    void didFinishCollectingMetrics(URLSession&, const TaskPtr& task, const URLSessionTaskMetrics&) override {
        note(task, "metrics");
    }
    void didCompleteWithError(URLSession&, const TaskPtr& task, const std::optional<Error>& error) override {
        note(task, error ? "failed" : "complete");
        completed.fetch_add(1);
    }

    std::map<uint64_t, std::vector<std::string>> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

    std::atomic<int> completed{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> offQueue{0};

private:
    void note(const TaskPtr& task, const char* what) {
        if (inside_.fetch_add(1) != 0)
            overlaps.fetch_add(1);
        if (OperationQueue::current() != expectedQueue)
            offQueue.fetch_add(1);
        {
            std::lock_guard lock(mutex_);
            auto& list = events_[task->taskIdentifier()];
            // Data may come in any number of pieces; one entry stands for them all.
            if (list.empty() || list.back() != what)
                list.emplace_back(what);
        }
        inside_.fetch_sub(1);
    }

    mutable std::mutex mutex_;
    std::map<uint64_t, std::vector<std::string>> events_;
    std::atomic<int> inside_{0};
};

// Holds the thread it is called on in didReceiveData, as the task's path says: "/slow" for longer than the
// session lets delegate work hold its I/O thread, "/held" until the test lets it go.
class HoldingDelegate : public URLSessionDelegate {
public:
    bool respondsTo(std::string_view selector) const override {
        namespace sel = URLSessionSelector;
        return selector == sel::didReceiveData || selector == sel::didCompleteWithError;
    }
    void didReceiveData(URLSession&, const TaskPtr& task, const Data&) override {
        const std::string path = task->originalRequest()->url()->path();
        if (path == "/slow") {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        } else if (path == "/held" && !heldOnce.exchange(true)) {
            held.signal();
            release.wait(30);
        }
    }
    void didCompleteWithError(URLSession&, const TaskPtr&, const std::optional<Error>&) override {
        completed.fetch_add(1);
    }

    DispatchSemaphore held{0};
    DispatchSemaphore release{0};
    std::atomic<bool> heldOnce{false};
    std::atomic<int> completed{0};
};

// What a data task's completion handler was given, for the test to wait for and look at.
struct DataOutcome {
    std::atomic<bool> done{false};
    std::optional<Error> error;
    std::string body;

    URLSession::DataCompletion handler() {
        return [this](std::optional<Data> data, auto, std::optional<Error> e) {
            error = std::move(e);
            if (data)
                body.assign(data->begin(), data->end());
            done = true;
        };
    }
};

// Keeps each server-trust challenge's completion for the test to answer later, from any thread.
class LaterTrustDelegate : public URLSessionDelegate {
public:
    bool respondsTo(std::string_view selector) const override {
        return selector == URLSessionSelector::didReceiveChallenge;
    }
    void didReceiveChallenge(URLSession&, const URLAuthenticationChallenge& challenge,
                             ChallengeCompletion done) override {
        std::lock_guard lock(mutex);
        ++challenges;
        trust = challenge.protectionSpace.serverTrust;
        pending = std::move(done);
        asked.signal();
    }
    std::mutex mutex;
    int challenges = 0;
    std::shared_ptr<SecTrust> trust;
    ChallengeCompletion pending;
    DispatchSemaphore asked{0};
};

// A loopback TCP forwarder that sends each connection it accepts to the next of its target ports in turn (a
// server's addresses behind one name), and counts the connections that ended, from either side.
class AlternatingForwarder {
public:
    explicit AlternatingForwarder(std::vector<int> targets) : targets_(std::move(targets)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener_ >= 0 && ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::listen(listener_, 16) == 0 &&
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
            ::pipe2(stop_, O_CLOEXEC) == 0) {
            port_ = ntohs(address.sin_port);
            acceptor_ = std::thread([this] { acceptAll(); });
        }
    }
    ~AlternatingForwarder() {
        if (acceptor_.joinable()) {
            const char byte = 0;
            (void)!::write(stop_[1], &byte, 1); // never read: every thread's poll sees it from now on
            acceptor_.join();
        }
        for (auto& relay : relays_)
            relay.join();
        for (const int fd : {listener_, stop_[0], stop_[1]})
            if (fd >= 0)
                ::close(fd);
    }
    AlternatingForwarder(const AlternatingForwarder&) = delete;
    AlternatingForwarder& operator=(const AlternatingForwarder&) = delete;

    int port() const { return port_; }
    bool waitForEnded(int count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return ended_ >= count; });
    }

private:
    void acceptAll() {
        for (std::size_t next = 0;; ++next) {
            pollfd ready[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (::poll(ready, 2, -1) < 0 && errno == EINTR)
                continue;
            if (ready[1].revents != 0)
                return;
            const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0)
                relays_.emplace_back(
                    [this, client, target = targets_[next % targets_.size()]] { relay(client, target); });
        }
    }
    void relay(int client, int targetPort) {
        const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(targetPort));
        bool open =
            server >= 0 && ::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        char buffer[16 * 1024];
        while (open) {
            pollfd ready[3] = {{client, POLLIN, 0}, {server, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (::poll(ready, 3, -1) < 0) {
                open = errno == EINTR;
                continue;
            }
            if (ready[2].revents != 0)
                break;
            for (int side = 0; side < 2 && open; ++side) {
                if (ready[side].revents == 0)
                    continue;
                const ssize_t n = ::recv(ready[side].fd, buffer, sizeof buffer, 0);
                open = n > 0 &&
                       ::send(ready[1 - side].fd, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) == n;
            }
        }
        ::close(client);
        if (server >= 0)
            ::close(server);
        {
            std::lock_guard lock(mutex_);
            ++ended_;
        }
        changed_.notify_all();
    }

    std::vector<int> targets_;
    int listener_ = -1;
    int stop_[2] = {-1, -1};
    int port_ = 0;
    std::thread acceptor_;
    std::vector<std::thread> relays_; // the acceptor's until it has ended
    std::mutex mutex_;
    std::condition_variable changed_;
    int ended_ = 0; // mutex_
};

class SessionThreadedTest : public ::testing::Test {
protected:
    void SetUp() override {
        devserver::Options options;
        options.tls = false;
        ASSERT_TRUE(server.start(options)) << server.error();
        server.route("GET", "/small", Reply::text(200, "ok"));
        server.route("GET", "/large", Reply::generated(256 * 1024));
    }

    URL url(const std::string& path) const {
        return *URL::parse("http://127.0.0.1:" + std::to_string(server.port()) + path);
    }

    // "portal.example.test" on a TLS server whose certificate nobody trusts unless the delegate does.
    static void startPinnedPortal(devserver::Server& tls) {
        devserver::Options options;
        options.certificateMode = devserver::CertificateMode::SelfSigned;
        ASSERT_TRUE(tls.start(options)) << tls.error();
        tls.route("GET", "/pinned", Reply::text(200, "pinned"));
        sim::Network::setResolve(tls.resolveEntry("portal.example.test"));
    }

    TempAppHome home;
    devserver::Server server;
};

TEST_F(SessionThreadedTest, DelegateCallbacksRunOnTheDelegateQueueOneAtATimeAloneOrSideBySide) {
    auto delegate = std::make_shared<SerialCheckingDelegate>();
    auto session = URLSession::make(URLSessionConfiguration::ephemeral(), delegate);
    delegate->expectedQueue = session->delegateQueue();

    // Alone first, then twenty at once, small and large bodies mixed.
    session->dataTask(URLRequest(url("/small")))->resume();
    ASSERT_TRUE(MainLoop::runUntil([&] { return delegate->completed.load() == 1; }, 20));
    constexpr int together = 20;
    for (int i = 0; i < together; ++i)
        session->dataTask(URLRequest(url(i % 2 ? "/large" : "/small")))->resume();
    ASSERT_TRUE(MainLoop::runUntil([&] { return delegate->completed.load() == together + 1; }, 20));

    EXPECT_EQ(delegate->overlaps.load(), 0);
    EXPECT_EQ(delegate->offQueue.load(), 0);
    const auto events = delegate->events();
    ASSERT_EQ(events.size(), static_cast<std::size_t>(together + 1));
    for (const auto& [task, list] : events)
        EXPECT_EQ(list, (std::vector<std::string>{"response", "data", "metrics", "complete"})) << task;
    session->invalidateAndCancel();
}

// A delegate that held the I/O thread too long has its later work run on the queue's own threads, so that it
// holds up the session's other requests once, not on every callback.
TEST_F(SessionThreadedTest, ADelegateThatHeldTheIOThreadTooLongNoLongerHoldsUpOtherRequests) {
    server.route("GET", "/slow", Reply::text(200, "ok"));
    server.route("GET", "/held", Reply::text(200, "ok"));
    auto delegate = std::make_shared<HoldingDelegate>();
    auto session = URLSession::make(URLSessionConfiguration::ephemeral(), delegate);

    // Alone, the first task's delegate work runs on the idle I/O thread, and holds it past the limit.
    session->dataTask(URLRequest(url("/slow")))->resume();
    ASSERT_TRUE(MainLoop::runUntil([&] { return delegate->completed.load() == 1; }, 20));

    // While the next task's delegate work is held, a request started meanwhile still goes out.
    session->dataTask(URLRequest(url("/held")))->resume();
    ASSERT_TRUE(delegate->held.wait(20));
    session->dataTask(URLRequest(url("/small")))->resume();
    EXPECT_TRUE(server.waitForRequests(3, std::chrono::seconds(3)));
    delegate->release.signal();
    ASSERT_TRUE(MainLoop::runUntil([&] { return delegate->completed.load() == 3; }, 20));
    session->invalidateAndCancel();
}

// Lets a server reply go when the test says so, or after 20 s.
class ReplyGate {
public:
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        opened_.notify_all();
    }
    void waitOpen() {
        std::unique_lock lock(mutex_);
        opened_.wait_for(lock, std::chrono::seconds(20), [this] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = false;
};

// A delegate callback that runs long on the I/O thread, on a session whose delegate never was slow before,
// holds up none of the session's transfers: one under way (its reply let go while the callback runs) and one
// started meanwhile both receive their whole bodies. Their own callbacks wait their turn on the serial
// delegate queue, as the platform orders them.
TEST_F(SessionThreadedTest, ADelegateCallbackThatRunsLongHoldsUpNoTransferOfTheSession) {
    server.route("GET", "/held", Reply::text(200, "ok"));
    ReplyGate gate;
    constexpr uint64_t kBody = 64 * 1024;
    server.route("GET", "/gated", [&](const RecordedRequest&) {
        gate.waitOpen();
        return Reply::generated(kBody);
    });
    auto delegate = std::make_shared<HoldingDelegate>();
    auto session = URLSession::make(URLSessionConfiguration::ephemeral(), delegate);

    auto underWay = session->dataTask(URLRequest(url("/gated")));
    underWay->resume();
    ASSERT_TRUE(server.waitForRequests(1, std::chrono::seconds(20)));
    session->dataTask(URLRequest(url("/held")))->resume();
    ASSERT_TRUE(delegate->held.wait(20));

    auto startedMeanwhile = session->dataTask(URLRequest(url("/large")));
    startedMeanwhile->resume();
    gate.open();
    // Their delegate events wait behind the held callback, so the tasks' byte counts tell how far they got.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool received = false;
    while (!(received = underWay->countOfBytesReceived() == static_cast<int64_t>(kBody) &&
                        startedMeanwhile->countOfBytesReceived() == 256 * 1024) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    delegate->release.signal();
    EXPECT_TRUE(received) << "received " << underWay->countOfBytesReceived() << " and "
                          << startedMeanwhile->countOfBytesReceived() << " bytes while the callback ran";
    ASSERT_TRUE(MainLoop::runUntil([&] { return delegate->completed.load() == 3; }, 20));
    session->invalidateAndCancel();
}

// A callback alone on an idle delegate queue runs on the session's I/O thread, as an operation of that queue,
// and is marked as delegate work there; the thread that made the session is not.
class MarkingDelegate : public URLSessionDelegate {
public:
    bool respondsTo(std::string_view selector) const override {
        return selector == URLSessionSelector::didCompleteWithError;
    }
    void didCompleteWithError(URLSession& session, const TaskPtr&, const std::optional<Error>&) override {
        onIOThread = URLSession::isDeliveringOnIOThread();
        onDelegateQueue = OperationQueue::current() == session.delegateQueue();
        done.signal();
    }

    std::atomic<bool> onIOThread{false};
    std::atomic<bool> onDelegateQueue{false};
    DispatchSemaphore done{0};
};

TEST_F(SessionThreadedTest, ACallbackAloneOnAnIdleDelegateQueueRunsOnTheIOThreadAsWorkOfThatQueue) {
    auto delegate = std::make_shared<MarkingDelegate>();
    auto session = URLSession::make(URLSessionConfiguration::ephemeral(), delegate);
    session->dataTask(URLRequest(url("/small")))->resume();
    ASSERT_TRUE(delegate->done.wait(20));
    EXPECT_TRUE(delegate->onIOThread.load());
    EXPECT_TRUE(delegate->onDelegateQueue.load());
    EXPECT_FALSE(URLSession::isDeliveringOnIOThread());
    session->invalidateAndCancel();
}

// One slow callback (a process's first delivery makes the pool's threads and warms what handlers use) leaves
// the next callbacks on the I/O thread; a second slow one soon after sends them to the queue's threads. In a
// slow build other deliveries may take long enough to count as slow too: a slow callback right after one of
// them pauses, as it should, so the first claim is tried again once the session delivers on its I/O thread
// again. Without the rule every slow callback pauses for two seconds, and no try succeeds.
TEST_F(SessionThreadedTest, OnlyARepeatedSlowCallbackSendsDelegateWorkOffTheIOThread) {
    struct SlowWhenAskedDelegate : URLSessionDelegate {
        bool respondsTo(std::string_view selector) const override {
            return selector == URLSessionSelector::didCompleteWithError;
        }
        void didCompleteWithError(URLSession&, const TaskPtr&, const std::optional<Error>&) override {
            onIOThread = URLSession::isDeliveringOnIOThread();
            if (slow.load())
                std::this_thread::sleep_for(std::chrono::milliseconds(20)); // well past the 1 ms that is slow
            done.signal();
        }
        std::atomic<bool> slow{false};
        std::atomic<bool> onIOThread{false};
        DispatchSemaphore done{0};
    };
    auto delegate = std::make_shared<SlowWhenAskedDelegate>();
    auto session = URLSession::make(URLSessionConfiguration::ephemeral(), delegate);
    auto get = [&](bool slow) {
        delegate->slow = slow;
        session->dataTask(URLRequest(url("/small")))->resume();
        EXPECT_TRUE(delegate->done.wait(20));
        return delegate->onIOThread.load();
    };
    // Until the session delivers on its I/O thread (a pause lasts at most 5 s).
    auto onIOThreadAgain = [&] {
        const auto giveUpAt = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (!get(false))
            if (std::chrono::steady_clock::now() > giveUpAt)
                return false;
        return true;
    };
    bool keptOnIOThread = false;
    for (int attempt = 0; attempt < 10 && !keptOnIOThread; ++attempt) {
        ASSERT_TRUE(onIOThreadAgain());
        keptOnIOThread = get(true) && get(false);
    }
    EXPECT_TRUE(keptOnIOThread) << "a single slow callback sent the next one off the I/O thread";
    ASSERT_TRUE(onIOThreadAgain());
    get(true);
    get(true);
    EXPECT_FALSE(get(false)) << "a second slow callback soon after left delegate work on the I/O thread";
    session->invalidateAndCancel();
}

// With nothing in flight the I/O loop spins for new work a while before it blocks in its poll; a request
// posted just as the spin ends must still wake it (the eventfd), not wait out the poll's one-second time-out.
TEST_F(SessionThreadedTest, RequestsPostedAsTheIdleLoopStopsSpinningNeverWaitForItsPollTimeOut) {
    auto session = URLSession::make(URLSessionConfiguration::ephemeral());
    double slowest = 0;
    for (int i = 0; i < 200; ++i) {
        // Each starts a different while after the last one finished: 0 to 198 microseconds, around the end
        // of the loop's spin (at most 100 microseconds).
        const auto startAt = std::chrono::steady_clock::now() + std::chrono::microseconds((i * 37) % 199);
        while (std::chrono::steady_clock::now() < startAt) {
        }
        DispatchSemaphore done(0);
        const auto start = std::chrono::steady_clock::now();
        session->dataTask(URLRequest(url("/small")), [done](auto, auto, auto) { done.signal(); })->resume();
        ASSERT_TRUE(done.wait(10)) << i;
        slowest = std::max(slowest,
                           std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    EXPECT_LT(slowest, 0.5);
    session->invalidateAndCancel();
}

// A session whose transfers get no thread (the process is out of threads or memory for a stack) fails each
// request it cannot carry with an error, delivered as any other, and the app goes on: once a thread can be
// had again, the same session carries the next request. Neither the I/O thread nor its standby missing
// ends the process.
TEST_F(SessionThreadedTest, ARequestWithoutAThreadToCarryItFailsAndTheSessionRecovers) {
    struct Case {
        const char* name;
        bool sessionMadeWithoutThread; // else: the session had its thread; its standby cannot be made
    };
    for (const Case c : {Case{"no I/O thread", true}, Case{"no standby thread", false}}) {
        SCOPED_TRACE(c.name);
        sim::Faults::reset();
        if (c.sessionMadeWithoutThread)
            sim::Faults::fail("thread.spawn", "plat.urlsession", EAGAIN, sim::Faults::kAlways);
        auto session = URLSession::make(URLSessionConfiguration::ephemeral());
        if (!c.sessionMadeWithoutThread)
            sim::Faults::fail("thread.spawn", "plat.urlsession", EAGAIN, sim::Faults::kAlways);
        struct Outcome {
            std::atomic<bool> done{false};
            std::optional<Error> error;
            std::string body;
        };
        auto fetch = [&](const std::string& path, const std::function<void()>& inCompletion = nullptr) {
            auto outcome = std::make_shared<Outcome>();
            session
                ->dataTask(
                    URLRequest(url(path)),
                    [outcome, inCompletion](std::optional<Data> data, auto, std::optional<Error> error) {
                        if (inCompletion)
                            inCompletion();
                        outcome->error = error;
                        if (data)
                            outcome->body.assign(data->begin(), data->end());
                        outcome->done = true;
                    })
                ->resume();
            EXPECT_TRUE(MainLoop::runUntil([&] { return outcome->done.load(); }, 20));
            return outcome;
        };
        if (c.sessionMadeWithoutThread) {
            const auto failed = fetch("/small");
            ASSERT_TRUE(failed->error.has_value());
            EXPECT_EQ(failed->error->domain, NSURLErrorDomain);
            EXPECT_EQ(failed->error->code, NSURLErrorUnknown);
        } else {
            // A completion on the I/O thread that starts another request asks for the standby (work posted
            // while delegate work runs), which cannot be made: the completion keeps the loop until it ends.
            std::shared_ptr<Outcome> second = std::make_shared<Outcome>();
            std::atomic<bool> onIOThread{false};
            const auto first = fetch("/small", [&] {
                onIOThread = URLSession::isDeliveringOnIOThread();
                session
                    ->dataTask(URLRequest(url("/small")),
                               [second](std::optional<Data> data, auto, std::optional<Error> error) {
                                   second->error = error;
                                   if (data)
                                       second->body.assign(data->begin(), data->end());
                                   second->done = true;
                               })
                    ->resume();
                const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(5);
                while (std::chrono::steady_clock::now() < until) {
                }
            });
            ASSERT_TRUE(MainLoop::runUntil([&] { return second->done.load(); }, 20));
            EXPECT_FALSE(first->error.has_value());
            EXPECT_FALSE(second->error.has_value());
            EXPECT_EQ(second->body, "ok");
            if (!onIOThread.load()) {
                std::printf("the completion ran on the delegate queue's threads: no standby was asked for\n");
            } else {
                EXPECT_GE(sim::Faults::firedCount("thread.spawn"), 1);
            }
        }
        if (c.sessionMadeWithoutThread) {
            EXPECT_GE(sim::Faults::firedCount("thread.spawn"), 1);
        }
        sim::Faults::reset();
        const auto recovered = fetch("/small");
        EXPECT_FALSE(recovered->error.has_value()) << recovered->error->description();
        EXPECT_EQ(recovered->body, "ok");
        session->invalidateAndCancel();
    }
}

TEST_F(SessionThreadedTest, ACompletionHandlerMayStartCancelAndInvalidateOnItsOwnSession) {
    auto session = URLSession::make(URLSessionConfiguration::ephemeral());
    // Held open by the server until the test ends, so that only the cancel can end it.
    server.route("GET", "/stalled", Reply::stalled(100, "partial"));
    std::mutex mutex;
    std::vector<std::string> log;
    auto add = [&](std::string line) {
        std::lock_guard lock(mutex);
        log.push_back(std::move(line));
    };
    DispatchSemaphore done(0);

    auto stalled = session->dataTask(URLRequest(url("/stalled")), [&](auto, auto, auto error) {
        add(error ? "stalled ended " + std::to_string(error->code) : "stalled ended");
    });
    stalled->resume();
    session
        ->dataTask(URLRequest(url("/small")),
                   [&](auto data, auto, auto) {
                       add("first " + std::string(data->begin(), data->end()));
                       // From inside a completion: cancel another task, start a new one and, from its
                       // completion, let the session go.
                       stalled->cancel();
                       session
                           ->dataTask(URLRequest(url("/small")),
                                      [&](auto second, auto, auto) {
                                          add("second " + std::string(second->begin(), second->end()));
                                          session->finishTasksAndInvalidate();
                                          done.signal();
                                      })
                           ->resume();
                   })
        ->resume();

    ASSERT_TRUE(done.wait(20));
    ASSERT_TRUE(MainLoop::runUntil(
        [&] {
            std::lock_guard lock(mutex);
            return log.size() == 3;
        },
        20));
    std::lock_guard lock(mutex);
    EXPECT_EQ(log[0], "first ok");
    // The cancelled task and the second request finish in either order.
    std::sort(log.begin() + 1, log.end());
    EXPECT_EQ(log[1], "second ok");
    EXPECT_EQ(log[2], "stalled ended -999");
    EXPECT_TRUE(session->isInvalidated());
}

// Past the per-host connection limit, requests wait in the session, in the order they were resumed, and
// go out one by one as earlier ones finish: the server never has more of them at once than the limit.
TEST_F(SessionThreadedTest, RequestsPastTheConnectionLimitGoOutInOrderAsConnectionsComeFree) {
    std::mutex mutex;
    std::condition_variable changed;
    int inside = 0;
    int mostInside = 0;
    int released = 0;
    std::vector<std::string> arrivals;
    server.route("GET", "/held", [&](const RecordedRequest& request) {
        std::unique_lock lock(mutex);
        arrivals.push_back(request.query);
        mostInside = std::max(mostInside, ++inside);
        changed.notify_all();
        changed.wait_for(lock, std::chrono::seconds(10), [&] { return released > 0; });
        --released;
        --inside;
        return Reply::text(200, "ok");
    });
    auto configuration = URLSessionConfiguration::ephemeral();
    configuration.httpMaximumConnectionsPerHost = 2;
    auto session = URLSession::make(configuration);
    constexpr int count = 6;
    std::atomic<int> succeeded{0};
    DispatchSemaphore finished(0);
    for (int i = 0; i < count; ++i) {
        session
            ->dataTask(URLRequest(url("/held?" + std::to_string(i))),
                       [&](auto data, auto, auto error) {
                           if (!error && data && std::string(data->begin(), data->end()) == "ok")
                               succeeded.fetch_add(1);
                           finished.signal();
                       })
            ->resume();
    }
    // Let one request through at a time, each only once the next one could have arrived.
    for (int i = 0; i < count; ++i) {
        {
            std::unique_lock lock(mutex);
            ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10),
                                         [&] { return inside == std::min(2, count - i); }))
                << "round " << i << ": " << inside << " inside";
            ++released;
            changed.notify_all();
        }
        ASSERT_TRUE(finished.wait(10)) << "round " << i;
    }
    EXPECT_EQ(succeeded.load(), count);
    std::lock_guard lock(mutex);
    EXPECT_EQ(mostInside, 2);
    ASSERT_EQ(arrivals.size(), static_cast<std::size_t>(count));
    EXPECT_EQ(std::set<std::string>(arrivals.begin(), arrivals.begin() + 2),
              (std::set<std::string>{"0", "1"}));
    EXPECT_EQ(std::vector<std::string>(arrivals.begin() + 2, arrivals.end()),
              (std::vector<std::string>{"2", "3", "4", "5"}));
    session->invalidateAndCancel();
}

// A request waiting for a connection is still bound by its time-out, and one cancelled while it waits ends
// at once; neither keeps a connection from the requests after it.
TEST_F(SessionThreadedTest, ARequestWaitingForAConnectionTimesOutOrIsCancelledAndLeavesTheLine) {
    server.route("GET", "/stalled", Reply::stalled(100, "partial"));
    auto configuration = URLSessionConfiguration::ephemeral();
    configuration.httpMaximumConnectionsPerHost = 1;
    auto session = URLSession::make(configuration);
    std::mutex mutex;
    std::map<std::string, int64_t> outcomes; // 0 for success, else the error's code
    DispatchSemaphore finished(0);
    auto record = [&](std::string name) {
        return [&, name](auto data, auto, auto error) {
            std::lock_guard lock(mutex);
            outcomes[name] = error ? error->code : (data ? 0 : 1);
            finished.signal();
        };
    };
    auto holder = session->dataTask(URLRequest(url("/stalled")), record("holder"));
    holder->resume();
    URLRequest impatient(url("/small"));
    impatient.setTimeoutInterval(0.5);
    const auto began = std::chrono::steady_clock::now();
    session->dataTask(impatient, record("impatient"))->resume();
    auto cancelled = session->dataTask(URLRequest(url("/small")), record("cancelled"));
    cancelled->resume();
    cancelled->cancel();
    ASSERT_TRUE(finished.wait(10));
    ASSERT_TRUE(finished.wait(10));
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(outcomes["cancelled"], -999);
        EXPECT_EQ(outcomes["impatient"], -1001);
    }
    EXPECT_GE(waited, 0.5);
    EXPECT_LT(waited, 3.0);
    // The stalled request still holds the only connection; once it is cancelled the next one goes out.
    session->dataTask(URLRequest(url("/small")), record("after"))->resume();
    holder->cancel();
    ASSERT_TRUE(finished.wait(10));
    ASSERT_TRUE(finished.wait(10));
    std::lock_guard lock(mutex);
    EXPECT_EQ(outcomes["holder"], -999);
    EXPECT_EQ(outcomes["after"], 0);
    session->invalidateAndCancel();
}

// Requests one after another on one session, so that each takes the easy handle the one before left:
// each still sends its own header fields, whether they match the last request's or not.
TEST_F(SessionThreadedTest, EachRequestSendsItsOwnHeaderFieldsOnAReusedHandle) {
    auto session = URLSession::make(URLSessionConfiguration::ephemeral());
    const std::vector<std::vector<std::pair<std::string, std::string>>> sets = {
        {{"X-Kind", "first"}, {"X-Extra", "1"}},
        {{"X-Kind", "first"}, {"X-Extra", "1"}},
        {{"X-Kind", "second"}},
        {},
        {{"X-Kind", "first"}, {"X-Extra", "2"}},
    };
    for (const auto& fields : sets) {
        URLRequest request(url("/small"));
        for (const auto& [name, value] : fields)
            request.setValue(value, name);
        DispatchSemaphore done(0);
        session->dataTask(request, [&](auto, auto, auto) { done.signal(); })->resume();
        ASSERT_TRUE(done.wait(10));
    }
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), sets.size());
    for (std::size_t i = 0; i < sets.size(); ++i) {
        std::map<std::string, std::string> expected{{"x-kind", ""}, {"x-extra", ""}};
        for (const auto& [name, value] : sets[i])
            expected[name == "X-Kind" ? "x-kind" : "x-extra"] = value;
        EXPECT_EQ(requests[i].header("x-kind"), expected["x-kind"]) << "request " << i;
        EXPECT_EQ(requests[i].header("x-extra"), expected["x-extra"]) << "request " << i;
    }
    session->invalidateAndCancel();
}

TEST_F(SessionThreadedTest, ASessionLetGoFromItsOwnCompletionEndsCleanly) {
    // Nobody but the session's own bookkeeping holds it: the last reference may go on its I/O thread.
    std::atomic<bool> invalidated{false};
    struct InvalidationDelegate : URLSessionDelegate {
        explicit InvalidationDelegate(std::atomic<bool>& flag) : flag(flag) {}
        bool respondsTo(std::string_view selector) const override {
            return selector == URLSessionSelector::didBecomeInvalidWithError;
        }
        void didBecomeInvalidWithError(URLSession&, const std::optional<Error>&) override { flag = true; }
        std::atomic<bool>& flag;
    };
    std::weak_ptr<URLSession> weak;
    std::atomic<bool> answered{false};
    {
        auto session = URLSession::make(URLSessionConfiguration::ephemeral(),
                                        std::make_shared<InvalidationDelegate>(invalidated));
        weak = session;
        session
            ->dataTask(URLRequest(url("/small")),
                       [&answered, weak](auto data, auto, auto) {
                           answered = data.has_value();
                           if (auto s = weak.lock())
                               s->finishTasksAndInvalidate();
                       })
            ->resume();
    }
    ASSERT_TRUE(MainLoop::runUntil([&] { return invalidated.load() && weak.expired(); }, 20));
    EXPECT_TRUE(answered);
}

TEST_F(SessionThreadedTest, AServerTrustChallengeReachesTheDelegateWhileTheHandshakeWaitsForIt) {
    // A handshake takes the delegate's answer when it comes at once: the challenge must reach the delegate
    // queue at once, not with the rest of the loop's turn, alone and with other transfers about.
    devserver::Server tls;
    ASSERT_NO_FATAL_FAILURE(startPinnedPortal(tls));

    struct PinningDelegate : URLSessionDelegate {
        bool respondsTo(std::string_view selector) const override {
            return selector == URLSessionSelector::didReceiveChallenge;
        }
        void didReceiveChallenge(URLSession&, const URLAuthenticationChallenge& challenge,
                                 ChallengeCompletion done) override {
            challenges.fetch_add(1);
            done(URLSessionAuthChallengeDisposition::useCredential,
                 URLCredential(challenge.protectionSpace.serverTrust));
        }
        std::atomic<int> challenges{0};
    };
    auto delegate = std::make_shared<PinningDelegate>();
    auto session = URLSession::make(URLSessionConfiguration::ephemeral(), delegate);
    URLRequest request(*URL::parse("https://portal.example.test/pinned"));
    request.setTimeoutInterval(10); // a handshake left waiting would end as timed out

    std::mutex mutex;
    std::vector<std::string> outcomes;
    auto fetch = [&] {
        session
            ->dataTask(request,
                       [&](auto data, auto, auto error) {
                           std::lock_guard lock(mutex);
                           outcomes.push_back(error ? error->localizedDescription()
                                                    : std::string(data->begin(), data->end()));
                       })
            ->resume();
    };
    auto finished = [&](std::size_t n) {
        return MainLoop::runUntil(
            [&] {
                std::lock_guard lock(mutex);
                return outcomes.size() == n;
            },
            20);
    };
    fetch();
    ASSERT_TRUE(finished(1));
    for (int i = 0; i < 6; ++i)
        fetch();
    ASSERT_TRUE(finished(7));
    session->invalidateAndCancel();
    sim::Network::setResolve(std::nullopt);

    EXPECT_EQ(outcomes, std::vector<std::string>(7, "pinned"));
    EXPECT_GE(delegate->challenges.load(), 1);
}

// A server-trust challenge the delegate answers later, from another thread: the handshake does not wait for
// it. The task waits, out of the loop, and then ends as the answer says: accepted (its connection made again,
// the challenge asked once), cancelled (-999), default handling of a certificate nobody trusts (-1202), or
// never answered (-1001 once its idle time-out passed). Another transfer of the session goes on meanwhile.
TEST_F(SessionThreadedTest, AServerTrustAnswerThatComesLaterEndsTheTaskAsItSaysWithoutHoldingTheLoop) {
    devserver::Server tls;
    ASSERT_NO_FATAL_FAILURE(startPinnedPortal(tls));

    struct Case {
        const char* name;
        std::optional<URLSessionAuthChallengeDisposition> answer; // none: never answered
        std::optional<int64_t> error;
    };
    const Case cases[] = {
        {"accepted", URLSessionAuthChallengeDisposition::useCredential, std::nullopt},
        {"cancelled", URLSessionAuthChallengeDisposition::cancelAuthenticationChallenge, NSURLErrorCancelled},
        {"default handling", URLSessionAuthChallengeDisposition::performDefaultHandling,
         NSURLErrorServerCertificateUntrusted},
        {"never answered", std::nullopt, NSURLErrorTimedOut},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto delegate = std::make_shared<LaterTrustDelegate>();
        auto session = URLSession::make(URLSessionConfiguration::ephemeral(), delegate);
        URLRequest request(*URL::parse("https://portal.example.test/pinned"));
        request.setTimeoutInterval(1);
        DataOutcome outcome;
        session->dataTask(request, outcome.handler())->resume();
        ASSERT_TRUE(delegate->asked.wait(20));
        // Meanwhile the session's loop carries other transfers.
        std::atomic<bool> otherDone{false};
        session->dataTask(URLRequest(url("/small")), [&](auto, auto, auto) { otherDone = true; })->resume();
        ASSERT_TRUE(MainLoop::runUntil([&] { return otherDone.load(); }, 20));
        EXPECT_FALSE(outcome.done.load());
        if (c.answer) {
            std::thread([&] {
                std::lock_guard lock(delegate->mutex);
                std::optional<URLCredential> credential;
                if (*c.answer == URLSessionAuthChallengeDisposition::useCredential)
                    credential = URLCredential(delegate->trust);
                delegate->pending(*c.answer, credential);
            }).join();
        }
        ASSERT_TRUE(MainLoop::runUntil([&] { return outcome.done.load(); }, 20));
        if (c.error) {
            ASSERT_TRUE(outcome.error);
            EXPECT_EQ(outcome.error->code, *c.error);
        } else {
            EXPECT_FALSE(outcome.error) << outcome.error->description();
            EXPECT_EQ(outcome.body, "pinned");
        }
        std::lock_guard lock(delegate->mutex);
        EXPECT_EQ(delegate->challenges, 1);
        session->invalidateAndCancel();
    }
    sim::Network::setResolve(std::nullopt);
}

// A session-level trust override that takes its time for one host holds up no transfer to another host.
// Each round the override blocks for a new host (a new connection, so a handshake) until the test lets it go;
// meanwhile a GET to the portal, on the connection the earlier ones left open, must reach the server and
// receive its whole answer. Before each round the session shows it delivers on its I/O thread again (a slow
// delivery sends its work to the queue's threads for a while), so the override would run there if allowed.
TEST_F(SessionThreadedTest, ASlowTrustOverrideForOneHostHoldsUpNoTransferToAnother) {
    devserver::Server tls;
    ASSERT_NO_FATAL_FAILURE(startPinnedPortal(tls));
    constexpr int kRounds = 3;
    auto slowHost = [](int round) { return "slow" + std::to_string(round) + ".example.test"; };
    std::string resolve = tls.resolveEntry("portal.example.test");
    for (int round = 0; round < kRounds; ++round)
        resolve += "," + tls.resolveEntry(slowHost(round));
    sim::Network::setResolve(resolve);

    struct SlowForSomeDelegate : URLSessionDelegate {
        bool respondsTo(std::string_view selector) const override {
            return selector == URLSessionSelector::didReceiveChallenge;
        }
        void didReceiveChallenge(URLSession&, const URLAuthenticationChallenge& challenge,
                                 ChallengeCompletion done) override {
            if (challenge.protectionSpace.host.starts_with("slow")) {
                asked.signal();
                release.wait(60);
            }
            done(URLSessionAuthChallengeDisposition::useCredential,
                 URLCredential(challenge.protectionSpace.serverTrust));
        }
        DispatchSemaphore asked{0};
        DispatchSemaphore release{0};
    };
    auto delegate = std::make_shared<SlowForSomeDelegate>();
    auto session = URLSession::make(URLSessionConfiguration::ephemeral(), delegate);
    auto get = [&](const std::string& host, std::atomic<int>& succeeded,
                   std::atomic<bool>* onIOThread = nullptr) {
        auto task = session->dataTask(URLRequest(*URL::parse("https://" + host + "/pinned")),
                                      [&succeeded, onIOThread](auto data, auto, auto error) {
                                          if (onIOThread)
                                              *onIOThread = URLSession::isDeliveringOnIOThread();
                                          succeeded += !error && data && data->size() == 6 ? 1 : 0;
                                      });
        task->resume();
        return task;
    };
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::atomic<int> probes{0};
        std::atomic<bool> onIOThread{false};
        // A pause lasts at most 5 s.
        const auto probeUntil = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        for (int probe = 1; !onIOThread.load() && std::chrono::steady_clock::now() < probeUntil; ++probe) {
            get("portal.example.test", probes, &onIOThread);
            ASSERT_TRUE(MainLoop::runUntil([&] { return probes.load() == probe; }, 20));
        }
        ASSERT_TRUE(onIOThread.load());

        std::atomic<int> succeeded{0};

        get(slowHost(round), succeeded);
        ASSERT_TRUE(delegate->asked.wait(20));
        const std::size_t seen = tls.requestCount();
        const auto kept = get("portal.example.test", succeeded);
        // Waited for at most 20 s: the override holds its thread until the test lets it go.
        const auto giveUpAt = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        bool completed = false;
        while (!(completed = tls.requestCount() > seen && kept->state() == URLSessionTaskState::completed) &&
               std::chrono::steady_clock::now() < giveUpAt)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const bool reached = tls.requestCount() > seen;
        delegate->release.signal();
        EXPECT_TRUE(completed) << "the GET on the open connection "
                               << (reached ? "reached the server but did not complete"
                                           : "did not reach the server")
                               << " while the override held";
        ASSERT_TRUE(MainLoop::runUntil([&] { return succeeded.load() == 2; }, 20));
        const auto requests = tls.requests();
        ASSERT_FALSE(requests.empty());
        const auto last = std::find_if(requests.rbegin(), requests.rend(), [](const RecordedRequest& r) {
            return r.host == "portal.example.test";
        });
        ASSERT_NE(last, requests.rend());
        EXPECT_GT(last->onConnection, 1u) << "the GET to the portal went over a new connection";
    }
    session->invalidateAndCancel();
    sim::Network::setResolve(std::nullopt);
}

// A server whose chain changes from one connection to the next (two addresses behind its name while a
// certificate is rotated in) is asked about once per chain. Each challenge is answered, with acceptance, only
// once its handshake went on without the answer (the connection it came on has ended; another transfer keeps
// the loop busy meanwhile), so every answer costs a new connection, and the connections alternate between the
// two chains. The third connection shows the first chain again: its answer stands, and the task succeeds.
TEST_F(SessionThreadedTest, AServerWhoseChainChangesBetweenConnectionsIsAskedAboutEachChainOnce) {
    devserver::Server first;
    devserver::Server second;
    for (devserver::Server* tls : {&first, &second}) {
        devserver::Options options;
        options.certificateMode =
            devserver::CertificateMode::SelfSigned; // each with a key and chain of its own
        ASSERT_TRUE(tls->start(options)) << tls->error();
        tls->route("GET", "/pinned", Reply::text(200, "pinned"));
    }
    AlternatingForwarder forwarder({first.port(), second.port()});
    ASSERT_NE(forwarder.port(), 0);
    sim::Network::setResolve("portal.example.test:443:127.0.0.1:" + std::to_string(forwarder.port()));
    auto gate = std::make_shared<ReplyGate>();
    server.route("GET", "/gated", [gate](const RecordedRequest&) {
        gate->waitOpen();
        return Reply::text(200, "ok");
    });

    auto delegate = std::make_shared<LaterTrustDelegate>();
    auto session = URLSession::make(URLSessionConfiguration::ephemeral(), delegate);
    std::atomic<bool> busyDone{false};
    session->dataTask(URLRequest(url("/gated")), [&](auto, auto, auto) { busyDone = true; })->resume();
    ASSERT_TRUE(server.waitForRequests(1, std::chrono::seconds(20)));

    URLRequest request(*URL::parse("https://portal.example.test/pinned"));
    request.setTimeoutInterval(20);
    DataOutcome outcome;
    session->dataTask(request, outcome.handler())->resume();
    int answered = 0;
    auto challenges = [&] {
        std::lock_guard lock(delegate->mutex);
        return delegate->challenges;
    };
    while (!outcome.done.load() && answered < 6) {
        ASSERT_TRUE(MainLoop::runUntil([&] { return outcome.done.load() || challenges() > answered; }, 20));
        if (outcome.done.load())
            break;
        ASSERT_TRUE(forwarder.waitForEnded(++answered)) << "the handshake waited for answer " << answered;
        std::lock_guard lock(delegate->mutex);
        delegate->pending(URLSessionAuthChallengeDisposition::useCredential, URLCredential(delegate->trust));
    }
    ASSERT_TRUE(MainLoop::runUntil([&] { return outcome.done.load(); }, 20));
    EXPECT_FALSE(outcome.error) << outcome.error->description();
    EXPECT_EQ(outcome.body, "pinned");
    EXPECT_EQ(challenges(), 2);
    gate->open();
    ASSERT_TRUE(MainLoop::runUntil([&] { return busyDone.load(); }, 20));
    session->invalidateAndCancel();
    sim::Network::setResolve(std::nullopt);
}

#ifdef PORTAL_NET_DOWNLOAD_HELPER
// A launch of the download helper on an app home: running once it printed the folder it downloads into.
class DownloadLaunch {
public:
    DownloadLaunch(const std::string& home, const std::string& url) {
        int fds[2];
        if (::pipe(fds) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        std::string program = PORTAL_NET_DOWNLOAD_HELPER;
        std::string homeArg = "--home", homeText = home, urlArg = "--url", urlText = url;
        char* args[] = {program.data(), homeArg.data(), homeText.data(),
                        urlArg.data(),  urlText.data(), nullptr};
        if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, args, environ) != 0)
            pid_ = 0;
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        output_ = ::fdopen(fds[0], "r");
        char line[1024];
        if (pid_ > 0 && output_ && std::fgets(line, sizeof line, output_)) {
            std::string text(line);
            if (!text.empty() && text.back() == '\n')
                text.pop_back();
            if (text.starts_with("folder="))
                folder_ = text.substr(7);
        }
    }
    ~DownloadLaunch() {
        kill();
        if (output_)
            std::fclose(output_);
    }
    DownloadLaunch(const DownloadLaunch&) = delete;
    DownloadLaunch& operator=(const DownloadLaunch&) = delete;

    // Kills it (as the system kills an app) and waits until it is gone.
    void kill() {
        if (pid_ <= 0)
            return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = 0;
    }
    const std::string& folder() const { return folder_; }

private:
    pid_t pid_ = 0;
    FILE* output_ = nullptr;
    std::string folder_;
};

// The temporary and partial files of a killed launch's downloads do not stay for ever: the next launch's
// first session removes the download folders of processes that no longer run, and nothing else: not the
// folder of a launch still running on the same home, nor anything named otherwise.
TEST_F(SessionThreadedTest, ANewLaunchRemovesTheDownloadFoldersOfKilledLaunchesOnly) {
    namespace fs = std::filesystem;
    // Half a body, then nothing: each launch's download stays under way, its partial file in its folder.
    server.route("GET", "/partial", Reply::stalled(1024 * 1024, std::string(64 * 1024, 'p')));
    const std::string tmp = AppHome::tmp();
    const std::string home = AppHome::path();

    DownloadLaunch killed(home, url("/partial").absoluteString());
    ASSERT_FALSE(killed.folder().empty());
    ASSERT_TRUE(fs::is_directory(killed.folder()));
    ASSERT_FALSE(fs::is_empty(killed.folder()));
    killed.kill();
    DownloadLaunch running(home, url("/partial").absoluteString());
    ASSERT_FALSE(running.folder().empty());
    ASSERT_NE(running.folder(), killed.folder());

    // What this process's first session must leave alone.
    const std::vector<std::string> kept = {"URLSession-x1-0",
                                           "URLSession-0",
                                           "URLSession--1",
                                           "URLSession-1-",
                                           "URLSession-99999999999999999999-0",
                                           "Other-1-0"};
    for (const auto& name : kept)
        fs::create_directory(tmp + "/" + name);
    // Named as the killed launch's, but a link (to the running launch's folder) and a file.
    const std::string killedName = fs::path(killed.folder()).filename().string();
    const std::string killedPrefix = killedName.substr(0, killedName.rfind('-') + 1);
    fs::create_directory_symlink(running.folder(), tmp + "/" + killedPrefix + "98");
    { std::ofstream(tmp + "/" + killedPrefix + "99") << "not a folder"; }
    fs::create_directory(tmp + "/" + killedPrefix + "97"); // another folder of the killed launch

    auto session = URLSession::make(URLSessionConfiguration::ephemeral());
    EXPECT_FALSE(fs::exists(killed.folder()));
    EXPECT_TRUE(fs::is_directory(running.folder()));
    EXPECT_FALSE(fs::is_empty(running.folder()));
    for (const auto& name : kept)
        EXPECT_TRUE(fs::is_directory(tmp + "/" + name)) << name;
    EXPECT_TRUE(fs::is_symlink(tmp + "/" + killedPrefix + "98"));
    EXPECT_TRUE(fs::is_regular_file(tmp + "/" + killedPrefix + "99"));
    EXPECT_FALSE(fs::exists(tmp + "/" + killedPrefix + "97"));

    // Its own downloads go on in a folder of its own.
    std::atomic<bool> done{false};
    std::optional<URL> location;
    session
        ->downloadTask(URLRequest(url("/small")),
                       [&](std::optional<URL> file, auto, auto) {
                           location = std::move(file);
                           done = true;
                       })
        ->resume();
    ASSERT_TRUE(MainLoop::runUntil([&] { return done.load(); }, 20));
    ASSERT_TRUE(location);
    EXPECT_TRUE(location->path().starts_with(session->downloadFolder()));
    session->invalidateAndCancel();
}
#endif

// A file or a link in the home's tmp under the name a session's download folder would take (kept there by the
// sweep of ended launches, which takes only folders) is passed over: the download goes to a folder of the
// next number, and what stood there stays as it was. Before, every download of the session failed with
// NSURLErrorCannotCreateFile.
TEST_F(SessionThreadedTest, ADownloadPassesOverAFileOrALinkWhereItsFolderWouldBe) {
    namespace fs = std::filesystem;
    const std::string tmp = AppHome::tmp();
    const std::string prefix = tmp + "/URLSession-" + std::to_string(::getpid()) + "-";
    fs::create_directory(tmp + "/elsewhere");
    // The process's first numbers, whichever of them its first session takes.
    for (int n = 0; n < 32; ++n) {
        if (n % 2 == 0) {
            std::ofstream(prefix + std::to_string(n)) << "in the way";
        } else {
            fs::create_directory_symlink(tmp + "/elsewhere", prefix + std::to_string(n));
        }
    }
    auto session = URLSession::make(URLSessionConfiguration::ephemeral());
    std::atomic<bool> done{false};
    std::optional<URL> location;
    std::optional<Error> failure;
    session
        ->downloadTask(URLRequest(url("/small")),
                       [&](std::optional<URL> file, auto, std::optional<Error> error) {
                           location = std::move(file);
                           failure = std::move(error);
                           done = true;
                       })
        ->resume();
    ASSERT_TRUE(MainLoop::runUntil([&] { return done.load(); }, 20));
    ASSERT_FALSE(failure) << failure->description();
    ASSERT_TRUE(location);
    const std::string folder = session->downloadFolder();
    EXPECT_TRUE(location->path().starts_with(folder + "/")) << location->path();
    EXPECT_FALSE(fs::is_symlink(folder));
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_TRUE(fs::is_empty(tmp + "/elsewhere"));
    for (int n = 0; n < 32; ++n) {
        const std::string name = prefix + std::to_string(n);
        if (n % 2 == 0) {
            EXPECT_TRUE(fs::is_regular_file(name)) << name;
        } else {
            EXPECT_TRUE(fs::is_symlink(name)) << name;
        }
    }
    session->invalidateAndCancel();
}

} // namespace
} // namespace plat::test
