// The HTTP client used from many threads at once on the threaded backend, against a real loopback back end:
// the shared manager's first use, retries decided on foreign threads, and multipart uploads encoding side by
// side. Run under ThreadSanitizer as well.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "http_client/tests/DevserverFixture.hpp"
#include "platform/dispatch/DispatchSemaphore.hpp"
#include "platform/dispatch/Thread.hpp"
#include "platform/foundation/NotificationCenter.hpp"
#include "testing/FixedReplyServer.hpp"
#include "testing/InParallel.hpp"

namespace Zavorida {
namespace {

using devserver::RecordedRequest;
using devserver::Reply;
using test::waitFor;

using ConcurrencyTest = test::DevserverTest;

using plat::test::inParallel;

TEST_F(ConcurrencyTest, TheSharedManagerIsMadeOnceWhenManyThreadsUseItFirstAtTheSameTime) {
    portal.route("POST", "/api/echo", [](const RecordedRequest& r) { return Reply::text(200, r.body); });
    constexpr int threads = 8;
    std::mutex mutex;
    std::set<const SessionManager*> managers;
    std::vector<std::string> bodies;
    inParallel(threads, [&](int i) {
        const std::string body = "thread-" + std::to_string(i);
        const auto request =
            i % 2 ? requestWithDefaultSession("https://portal.example.test/api/echo", HTTPMethod::post,
                                              plat::Dictionary{{"n", i}}, URLEncoding())
                  : uploadDataWithDefaultSession(plat::Data(body.begin(), body.end()),
                                                 "https://portal.example.test/api/echo");
        request->addStringResponseHandler(nullptr, std::nullopt, [&](const DataResponse<std::string>& r) {
            std::lock_guard lock(mutex);
            bodies.push_back(r.result().isSuccess() ? *r.result().value()
                                                    : r.result().error()->description());
        });
        std::lock_guard lock(mutex);
        managers.insert(&SessionManager::shared());
    });
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard lock(mutex);
        return bodies.size() == threads;
    }));

    EXPECT_EQ(managers.size(), 1u);
    std::set<std::string> received(bodies.begin(), bodies.end());
    for (int i = 0; i < threads; ++i) {
        EXPECT_EQ(received.count(i % 2 ? "n=" + std::to_string(i) : "thread-" + std::to_string(i)), 1u) << i;
    }
    ASSERT_EQ(portal.requestCount(), static_cast<size_t>(threads));
    const auto userAgent = SessionManager::standardHeaders().at("User-Agent");
    for (const auto& sent : portal.requests()) {
        EXPECT_EQ(sent.header("user-agent"), userAgent);
    }
}

// Retries each request once, answering from a thread of its own.
struct ForeignThreadRetrier : RequestRetrier {
    void shouldRetry(SessionManager&, const std::shared_ptr<Request>& request, const AnyError&,
                     Completion completion) override {
        asked.fetch_add(1);
        const bool retry = request->retryCount() == 0;
        std::lock_guard lock(mutex);
        threads.emplace_back([completion, retry] { completion(retry, 0.01); });
    }
    ~ForeignThreadRetrier() override {
        std::lock_guard lock(mutex);
        for (auto& thread : threads) {
            // The last reference may be dropped on one of these threads.
            if (thread.get_id() == std::this_thread::get_id()) {
                thread.detach();
            } else {
                thread.join();
            }
        }
    }
    std::atomic<int> asked{0};
    std::mutex mutex;
    std::vector<std::thread> threads;
};

// Throws the first time it sees a URL whose "id" is even, so half the requests fail before their first task.
struct FailsFirstForEvenIds : RequestAdapter {
    plat::URLRequest adapt(plat::URLRequest request) override {
        const auto url = request.url()->absoluteString();
        const bool even = (url.back() - '0') % 2 == 0;
        std::lock_guard lock(mutex);
        if (even && seen.insert(url).second) {
            throw plat::Error("adapter", 1);
        }
        return request;
    }
    std::mutex mutex;
    std::set<std::string> seen;
};

TEST_F(ConcurrencyTest, RequestsFromManyThreadsThatFailOnceAreAllRetriedAndDelivered) {
    // Odd ids: the first answer is cut short, the second is whole. (A connection closed without any answer
    // would be retried by the transport itself, out of the retrier's sight.)
    auto seen = std::make_shared<std::pair<std::mutex, std::set<std::string>>>();
    portal.route("GET", "/api/flaky", [seen](const RecordedRequest& r) {
        const bool odd = (r.query.back() - '0') % 2 == 1;
        std::lock_guard lock(seen->first);
        if (odd && seen->second.insert(r.query).second) {
            auto cut = Reply::stalled(100, "partial");
            cut.stallFor = std::chrono::milliseconds(0);
            return cut;
        }
        return Reply::text(200, r.query);
    });
    auto manager = makeManager();
    manager->setAdapter(std::make_shared<FailsFirstForEvenIds>());
    auto retrier = std::make_shared<ForeignThreadRetrier>();
    manager->setRetrier(retrier);

    constexpr int threads = 4;
    constexpr int perThread = 4;
    std::mutex mutex;
    std::vector<std::pair<std::string, std::uint64_t>> results;
    inParallel(threads, [&](int t) {
        for (int i = 0; i < perThread; ++i) {
            const auto id = std::to_string(t * perThread + i);
            auto request = manager->makeDataRequestToURL("https://portal.example.test/api/flaky?id=" + id);
            request->addStringResponseHandler(plat::DispatchQueue::global(plat::QoS::utility), std::nullopt,
                                              [&, request](const DataResponse<std::string>& r) {
                                                  std::lock_guard lock(mutex);
                                                  results.emplace_back(
                                                      r.result().isSuccess() ? *r.result().value() : "failed",
                                                      request->retryCount());
                                              });
        }
    });
    constexpr size_t total = threads * perThread;
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard lock(mutex);
        return results.size() == total;
    }));

    std::set<std::string> answered;
    for (const auto& [body, retries] : results) {
        answered.insert(body);
        EXPECT_EQ(retries, 1u) << body;
    }
    EXPECT_EQ(answered.size(), total);
    EXPECT_EQ(answered.count("failed"), 0u);
    EXPECT_EQ(retrier->asked.load(), static_cast<int>(total));
    EXPECT_EQ(portal.requestCount(), total / 2 + 2 * (total / 2)) << "even ids once, odd ids twice";
    EXPECT_TRUE(waitFor([&] { return manager->delegate()->requestCount() == 0; }));
}

TEST_F(ConcurrencyTest, HandlersOfARequestRunInTheOrderAddedAndReachTheirOwnQueues) {
    portal.route("GET", "/api/status", Reply::json(200, "{\"ok\":true}"));
    auto manager = makeManager();
    std::mutex mutex;
    std::vector<std::string> onMain;
    std::vector<std::string> elsewhere;
    auto arrived = [&](const std::string& what) {
        std::lock_guard lock(mutex);
        (plat::Thread::isMainThread() ? onMain : elsewhere).push_back(what);
    };
    auto count = [&] {
        std::lock_guard lock(mutex);
        return onMain.size() + elsewhere.size();
    };

    // One request alone on its session, so that its delegate work takes the shortest road.
    auto request = manager->makeDataRequestToURL("https://portal.example.test/api/status");
    request
        ->addResponseHandler(nullptr,
                             [&](const DefaultDataResponse& r) { arrived(r.error() ? "failed" : "raw"); })
        ->addStringResponseHandler(plat::DispatchQueue::global(plat::QoS::utility), std::nullopt,
                                   [&](const DataResponse<std::string>& r) {
                                       arrived(r.result().isSuccess() ? *r.result().value() : "failed");
                                   })
        ->addJSONResponseHandler(nullptr, 0, [&](const DataResponse<plat::Value>& r) {
            arrived(r.result().isSuccess() ? "json" : "failed");
        });
    ASSERT_TRUE(waitFor([&] { return count() == 3; }));
    // Added after the request finished: runs all the same.
    request->addDataResponseHandler(nullptr, [&](const DataResponse<plat::Data>& r) {
        arrived(r.result().isSuccess() ? "data" : "failed");
    });
    ASSERT_TRUE(waitFor([&] { return count() == 4; }));

    std::lock_guard lock(mutex);
    EXPECT_EQ(onMain, (std::vector<std::string>{"raw", "json", "data"}));
    EXPECT_EQ(elsewhere, (std::vector<std::string>{"{\"ok\":true}"}));
}

TEST_F(ConcurrencyTest, MultipartUploadsEncodedSideBySideEachGetTheirOwnFileAndLeaveNoneBehind) {
    portal.route("POST", "/api/forms",
                 [](const RecordedRequest& r) { return Reply::text(200, std::to_string(r.body.size())); });
    auto manager = makeManager();
    constexpr int uploads = 12;
    std::mutex mutex;
    std::set<std::string> files;
    int completed = 0;
    int failures = 0;
    inParallel(uploads, [&](int i) {
        manager->makeMultipartUploadToURL(
            [i](MultipartFormData& form) {
                const std::string text(1000 + i, static_cast<char>('a' + i));
                form.appendData(plat::Data(text.begin(), text.end()), "part");
            },
            0, "https://portal.example.test/api/forms", HTTPMethod::post, std::nullopt,
            [&](const SessionManager::MultipartFormDataEncodingResult& result) {
                const auto* success = result.successValue();
                if (!success) {
                    std::lock_guard lock(mutex);
                    ++failures;
                    ++completed;
                    return;
                }
                {
                    std::lock_guard lock(mutex);
                    files.insert(success->streamFileURL->path());
                }
                success->request->addResponseHandler(nullptr, [&](const DefaultDataResponse& r) {
                    std::lock_guard lock(mutex);
                    failures += r.error() ? 1 : 0;
                    ++completed;
                });
            });
    });
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard lock(mutex);
        return completed == uploads;
    }));
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(files.size(), static_cast<size_t>(uploads));
    EXPECT_TRUE(waitFor([&] {
        return std::none_of(files.begin(), files.end(),
                            [](const std::string& path) { return std::filesystem::exists(path); });
    }));
    EXPECT_EQ(portal.requestCount(), static_cast<size_t>(uploads));
}

// A response serializer that runs long holds up no other request of its manager, whatever the slow request
// is (a data task, a download, an upload) and whether the other request is under way already (its reply let
// go while the serializer runs) or started meanwhile: the other one completes, handler and all, while the
// slow serializer still runs. The serializer waits for that, up to 2 s.
TEST_F(ConcurrencyTest, ASlowSerializerHoldsUpNoOtherRequestOfItsManager) {
    enum class Kind { data, download, upload };
    struct Case {
        const char* name;
        Kind kind;
        bool otherUnderWay;
    };
    const Case cases[] = {
        {"data, other under way", Kind::data, true},
        {"data, other started meanwhile", Kind::data, false},
        {"download, other under way", Kind::download, true},
        {"download, other started meanwhile", Kind::download, false},
        {"upload, other under way", Kind::upload, true},
        {"upload, other started meanwhile", Kind::upload, false},
    };
    portal.route("GET", "/api/slow", Reply::json(200, "{\"n\":1}"));
    portal.route("POST", "/api/slow", Reply::json(200, "{\"n\":1}"));
    std::mutex gateMutex;
    std::condition_variable gateOpened;
    int opened = 0; // cases whose gate is open
    int gated = 0;  // the case whose other request waits at the gate
    portal.route("GET", "/api/other", [&](const RecordedRequest&) {
        std::unique_lock lock(gateMutex);
        const int mine = gated;
        gateOpened.wait_for(lock, std::chrono::seconds(20), [&] { return opened >= mine; });
        return Reply::json(200, "{\"n\":2}");
    });

    for (int index = 0; index < static_cast<int>(std::size(cases)); ++index) {
        const Case& c = cases[index];
        SCOPED_TRACE(c.name);
        auto manager = makeManager();
        {
            std::lock_guard lock(gateMutex);
            gated = index + 1;
        }
        plat::DispatchSemaphore serializerRunning(0);
        plat::DispatchSemaphore otherDone(0);
        plat::DispatchSemaphore slowDone(0);
        std::atomic<bool> otherDoneWhileSerializing{false};
        std::atomic<bool> slowSucceeded{false};
        const auto handlers = plat::DispatchQueue::global(plat::QoS::utility);
        auto startOther = [&] {
            manager->makeDataRequestToURL("https://portal.example.test/api/other")
                ->addDataResponseHandler(handlers, [&](const DataResponse<plat::Data>& r) {
                    if (r.result().isSuccess()) {
                        otherDone.signal();
                    }
                });
        };
        auto slowly = [&] {
            serializerRunning.signal();
            otherDoneWhileSerializing = otherDone.wait(2);
            return Result<int>::success(1);
        };
        auto done = [&](bool ok) {
            slowSucceeded = ok;
            slowDone.signal();
        };

        if (c.otherUnderWay) {
            startOther();
            ASSERT_TRUE(portal.waitForRequests(static_cast<size_t>(2 * index + 1), std::chrono::seconds(20)));
        }
        const std::string slowURL = "https://portal.example.test/api/slow";
        switch (c.kind) {
        case Kind::data:
            manager->makeDataRequestToURL(slowURL)->addSerializedResponseHandler(
                handlers, DataResponseSerializer<int>([&](auto&&...) { return slowly(); }),
                [&](const DataResponse<int>& r) { done(r.result().isSuccess()); });
            break;
        case Kind::download:
            manager->makeDownloadRequestToURL(slowURL)->addSerializedResponseHandler(
                handlers, DownloadResponseSerializer<int>([&](auto&&...) { return slowly(); }),
                [&](const DownloadResponse<int>& r) { done(r.result().isSuccess()); });
            break;
        case Kind::upload:
            manager->makeDataUploadRequestToURL(plat::Data(1000, 'u'), slowURL)
                ->addSerializedResponseHandler(
                    handlers, DataResponseSerializer<int>([&](auto&&...) { return slowly(); }),
                    [&](const DataResponse<int>& r) { done(r.result().isSuccess()); });
            break;
        }
        ASSERT_TRUE(serializerRunning.wait(20));
        if (!c.otherUnderWay) {
            startOther();
        }
        {
            std::lock_guard lock(gateMutex);
            opened = index + 1;
        }
        gateOpened.notify_all();
        ASSERT_TRUE(slowDone.wait(20));
        EXPECT_TRUE(otherDoneWhileSerializing.load());
        EXPECT_TRUE(slowSucceeded.load());
    }
}

// Lets threads wait, up to a limit, for something to have happened.
class Event {
public:
    // Notifies under the lock: a waiter that sees the event set may end its life at once.
    void set() {
        std::lock_guard lock(mutex_);
        set_ = true;
        changed_.notify_all();
    }
    bool waitFor(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [this] { return set_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool set_ = false;
};

// Holds the requests that arrive at a route until `size` of them have come, then lets them all go (the first
// `size`, then the next `size`, and so on), each on a connection of its own; for up to 20 s.
class Gathering {
public:
    explicit Gathering(int size) : size_(size) {}
    // A handler's last touch is its unlock, and a test's end is known to it only through the server's
    // sockets: the lock orders that unlock before the members go.
    ~Gathering() { std::lock_guard lock(mutex_); }
    void arriveAndWait() {
        std::unique_lock lock(mutex_);
        const int groupEnd = (arrived_++ / size_ + 1) * size_;
        changed_.notify_all();
        changed_.wait_for(lock, std::chrono::seconds(20), [&] { return arrived_ >= groupEnd; });
    }

private:
    const int size_;
    std::mutex mutex_;
    std::condition_variable changed_;
    int arrived_ = 0;
};

// Posts an item to `queue` and waits for it to run, for up to 20 s, with a wait the dispatch layer does not
// see (a future, or a condition variable): true when it ran.
bool postAndWaitPlainly(const plat::DispatchQueuePtr& queue, bool onAFuture) {
    if (onAFuture) {
        auto ran = std::make_shared<std::promise<void>>();
        auto future = ran->get_future();
        queue->async([ran] { ran->set_value(); });
        return future.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    }
    auto ran = std::make_shared<Event>(); // outlives a give-up
    queue->async([ran] { ran->set(); });
    return ran->waitFor(std::chrono::seconds(20));
}

// The user code that the session's deliveries call (a data-stream closure, the overrides of a task delegate
// and of the session delegate, a Task.didComplete observer) may post an item to the main queue or a global
// queue and then wait for it with a plain wait: the item runs while the code waits, not once the delivery's
// turn has ended.
TEST_F(ConcurrencyTest, UserCodeADeliveryCallsGetsTheItemItPostedAndWaitsFor) {
    portal.route("GET", "/api/item", Reply::json(200, "{\"n\":1}"));
    enum class Hook { dataStream, taskDelegateOverride, sessionDelegateOverride, didCompleteObserver };
    const struct {
        const char* name;
        Hook hook;
    } hooks[] = {{"data-stream closure", Hook::dataStream},
                 {"task delegate's received-data override", Hook::taskDelegateOverride},
                 {"session delegate's completion override", Hook::sessionDelegateOverride},
                 {"Task.didComplete observer", Hook::didCompleteObserver}};
    auto manager = makeManager();
    manager->setStartRequestsImmediately(false);
    for (const auto& h : hooks) {
        for (const bool toMain : {true, false}) {
            for (const bool onAFuture : {true, false}) {
                SCOPED_TRACE(std::string(h.name) + (toMain ? ", main queue" : ", global queue") +
                             (onAFuture ? ", future" : ", condition variable"));
                std::atomic<int> outcome{-1}; // 1: the item ran while the code waited; 0: it did not
                auto postAndWait = [&, toMain, onAFuture] {
                    int none = -1;
                    if (outcome.load() != -1)
                        return; // once a request, for the first chunk
                    const bool ran = postAndWaitPlainly(
                        toMain ? plat::DispatchQueue::main() : plat::DispatchQueue::global(), onAFuture);
                    outcome.compare_exchange_strong(none, ran ? 1 : 0);
                };
                const auto request = manager->makeDataRequestToURL("https://portal.example.test/api/item");
                plat::NotificationCenter::Token observer;
                switch (h.hook) {
                case Hook::dataStream:
                    request->setDataStream([&](const plat::Data&) { postAndWait(); });
                    break;
                case Hook::taskDelegateOverride:
                    std::dynamic_pointer_cast<DataTaskDelegate>(request->delegate())
                        ->setDataTaskDidReceiveData([&](auto&, auto&, auto&) { postAndWait(); });
                    break;
                case Hook::sessionDelegateOverride:
                    manager->delegate()->setTaskDidComplete([&](auto&, auto&, auto&) { postAndWait(); });
                    break;
                case Hook::didCompleteObserver:
                    observer = plat::NotificationCenter::defaultCenter().addObserver(
                        std::string(Notification::Name::Task::didComplete), nullptr, nullptr,
                        [&](const plat::Notification&) { postAndWait(); });
                    break;
                }
                request->resume();
                EXPECT_TRUE(plat::MainLoop::runUntil([&] { return outcome.load() != -1; }, 60));
                EXPECT_EQ(outcome.load(), 1) << "the item waited for the delivery's turn to end";
                plat::NotificationCenter::defaultCenter().removeObserver(observer);
                manager->delegate()->setTaskDidComplete(nullptr);
                // The request's own end, so that nothing of it runs into the next case.
                ASSERT_TRUE(plat::MainLoop::runUntil(
                    [&] {
                        return !request->task() ||
                               request->task()->state() == plat::URLSessionTaskState::completed;
                    },
                    60));
            }
        }
    }
}

// Two response serializers that run long at the same time hold up no other request of their manager. The
// session keeps three connections open; /a and /b each have a serializer that waits up to 4 s for the
// handler of /c, started once both run. /c must complete at once, while both still wait: serializers run
// by the threads of the session's transport (it has two) would leave none to carry /c. The rounds go on
// until one whose /a and /b completions the session delivered on its transport's threads, where such
// serializers would have stayed; a session that found its delegate slow delivers elsewhere for a while.
TEST_F(ConcurrencyTest, TwoSlowSerializersAtOnceHoldUpNoOtherRequestOfTheirManager) {
    Gathering threeArrived(3);
    portal.route("GET", "/api/open", [&](const RecordedRequest&) {
        // Held until all three arrived, so that each has a connection of its own, kept for what follows.
        threeArrived.arriveAndWait();
        return Reply::json(200, "{}");
    });
    for (const char* path : {"/api/a", "/api/b", "/api/c"}) {
        portal.route("GET", path, Reply::json(200, "{\"n\":1}"));
    }
    auto manager = makeManager();
    std::mutex deliveredMutex;
    std::map<std::string, bool> deliveredOnTransport; // by path, in the current round
    manager->delegate()->setTaskDidComplete(
        [&](auto&, const std::shared_ptr<plat::URLSessionTask>& task, auto&) {
            std::lock_guard lock(deliveredMutex);
            deliveredOnTransport[task->originalRequest()->url()->path()] =
                plat::URLSession::isDeliveringOnIOThread();
        });
    const auto handlers = plat::DispatchQueue::global(plat::QoS::utility);
    std::atomic<int> opened{0};
    for (int i = 0; i < 3; ++i) {
        manager->makeDataRequestToURL("https://portal.example.test/api/open")
            ->addDataResponseHandler(handlers, [&](const DataResponse<plat::Data>& r) {
                opened += r.result().isSuccess() ? 1 : 0;
            });
    }
    ASSERT_TRUE(waitFor([&] { return opened.load() == 3; }));

    struct Slow {
        plat::DispatchSemaphore running{0};
        std::atomic<bool> sawC{false};
        plat::DispatchSemaphore done{0};
    };
    const auto giveUpAt = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    int rounds = 0;
    bool onTransport = false;
    while (!onTransport && std::chrono::steady_clock::now() < giveUpAt) {
        SCOPED_TRACE("round " + std::to_string(++rounds));
        {
            std::lock_guard lock(deliveredMutex);
            deliveredOnTransport.clear();
        }
        Event cHandled;
        // The serializers wait as the platform's waits do, so the pool of the handlers' queue counts them as
        // blocked and runs /c's handler on another worker: on a machine of two processors the pool has two.
        plat::DispatchSemaphore cHandledForSerializers{0};
        Slow a, b;
        auto startSlow = [&](const char* path, Slow& slow) {
            manager->makeDataRequestToURL(std::string("https://portal.example.test") + path)
                ->addSerializedResponseHandler(handlers, DataResponseSerializer<int>([&](auto&&...) {
                                                   slow.running.signal();
                                                   slow.sawC = cHandledForSerializers.wait(4);
                                                   return Result<int>::success(1);
                                               }),
                                               [&](const DataResponse<int>&) { slow.done.signal(); });
        };
        startSlow("/api/a", a);
        ASSERT_TRUE(a.running.wait(20));
        startSlow("/api/b", b);
        ASSERT_TRUE(b.running.wait(20));
        const auto cStarted = std::chrono::steady_clock::now();
        std::atomic<double> cTook{-1};
        manager->makeDataRequestToURL("https://portal.example.test/api/c")
            ->addDataResponseHandler(handlers, [&](const DataResponse<plat::Data>& r) {
                if (r.result().isSuccess()) {
                    cTook =
                        std::chrono::duration<double>(std::chrono::steady_clock::now() - cStarted).count();
                }
                cHandledForSerializers.signal(); // one for each of the two serializers
                cHandledForSerializers.signal();
                cHandled.set();
            });
        ASSERT_TRUE(a.done.wait(20));
        ASSERT_TRUE(b.done.wait(20));
        ASSERT_TRUE(cHandled.waitFor(std::chrono::seconds(20)));
        EXPECT_TRUE(a.sawC.load() && b.sawC.load()) << "/c took " << cTook.load() << " s";
        EXPECT_GE(cTook.load(), 0.0);
        std::lock_guard lock(deliveredMutex);
        onTransport = deliveredOnTransport["/api/a"] && deliveredOnTransport["/api/b"];
    }
    for (const auto& request : portal.requests()) {
        if (request.path != "/api/open") {
            EXPECT_GT(request.onConnection, 1u) << request.path << " went over a new connection";
        }
    }
}

// Two requests of one session answered in the same moment complete in the same turn of its transport, and the
// operations of their response handlers reach the pool together. A serializer that works long holds up no
// other request's completion: the other request's default handler delivers on the main queue while the
// serializer still works. The serializer works until it sees that delivery, for up to 20 s, with a plain
// wait (one of the dispatch layer's would make room in the pool by itself); the slow request is sent first
// in half the rounds and second in the others.
TEST_F(ConcurrencyTest, ACompletionDoesNotWaitForAnotherRequestsSlowSerializer) {
    Gathering bothArrived(2);
    portal.route("GET", "/api/together", [&](const RecordedRequest&) {
        bothArrived.arriveAndWait(); // the round's two requests are answered at once
        return Reply::json(200, "{\"n\":1}");
    });
    auto manager = makeManager();
    // Whether the two completions share a turn of the transport depends on the server's timing: the rounds
    // give it the chance many times.
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Event fastDelivered;
        std::atomic<bool> serializerSawIt{false};
        std::atomic<bool> onMain{true};
        int completions = 0; // main queue only
        auto slow = [&] {
            manager->makeDataRequestToURL("https://portal.example.test/api/together?slow")
                ->addSerializedResponseHandler(nullptr, DataResponseSerializer<int>([&](auto&&...) {
                                                   serializerSawIt =
                                                       fastDelivered.waitFor(std::chrono::seconds(20));
                                                   return Result<int>::success(1);
                                               }),
                                               [&](const DataResponse<int>&) {
                                                   onMain = onMain && plat::Thread::isMainThread();
                                                   ++completions;
                                               });
        };
        auto fast = [&] {
            manager->makeDataRequestToURL("https://portal.example.test/api/together?fast")
                ->addResponseHandler(nullptr, [&](const DefaultDataResponse& r) {
                    EXPECT_FALSE(r.error().has_value());
                    onMain = onMain && plat::Thread::isMainThread();
                    ++completions;
                    fastDelivered.set();
                });
        };
        if (round % 2 == 0) {
            slow();
            fast();
        } else {
            fast();
            slow();
        }
        ASSERT_TRUE(plat::MainLoop::runUntil([&] { return completions == 2; }, 60));
        EXPECT_TRUE(serializerSawIt.load()) << "the default handler's completion waited for the serializer";
        EXPECT_TRUE(onMain.load());
    }
}

// A delegate callback that runs long while a new TLS connection opens holds up no transfer of the session.
// A 200 MB download is under way on a connection of its own when a data stream closure of another request
// blocks, on the session's delegate queue, until the test lets it go; a third request then needs a new
// connection (the other two are busy), whose server-trust challenge has to wait for that queue. The handshake
// must not hold the session's transfers meanwhile: the download receives all its bytes while the closure
// still blocks, and the third request completes once it returns.
TEST_F(ConcurrencyTest, ALongDelegateCallbackWhileANewConnectionOpensHoldsUpNoTransfer) {
    constexpr int64_t kLarge = 200ll * 1024 * 1024;
    portal.route("GET", "/api/large", Reply::generated(static_cast<uint64_t>(kLarge)));
    // Its connection stays busy: the third request cannot have it.
    portal.route("GET", "/api/stream", Reply::stalled(1024 * 1024, std::string(64 * 1024, 's')));
    portal.route("GET", "/api/third", Reply::json(200, "{\"n\":3}"));
    auto manager = makeManager();
    const auto handlers = plat::DispatchQueue::global(plat::QoS::utility);

    const auto download = manager->makeDownloadRequestToURL("https://portal.example.test/api/large");
    const auto task = download->task();
    ASSERT_TRUE(task);
    const auto deadline = [](int seconds) {
        return std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    };
    auto until = [](std::chrono::steady_clock::time_point by, const std::function<bool()>& done) {
        while (!done() && std::chrono::steady_clock::now() < by) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return done();
    };
    ASSERT_TRUE(until(deadline(20), [&] { return task->countOfBytesReceived() > 0; }));

    plat::DispatchSemaphore held(0);
    Event release;
    std::atomic<bool> heldOnce{false};
    manager->makeDataRequestToURL("https://portal.example.test/api/stream")
        ->setDataStream([&](const plat::Data&) {
            if (!heldOnce.exchange(true)) {
                held.signal();
                release.waitFor(std::chrono::seconds(60));
            }
        });
    ASSERT_TRUE(held.wait(20));
    std::atomic<bool> thirdSucceeded{false};
    plat::DispatchSemaphore thirdDone(0);
    manager->makeDataRequestToURL("https://portal.example.test/api/third")
        ->addDataResponseHandler(handlers, [&](const DataResponse<plat::Data>& r) {
            thirdSucceeded = r.result().isSuccess();
            thirdDone.signal();
        });
    const int64_t atThird = task->countOfBytesReceived();
    const bool received = until(deadline(60), [&] { return task->countOfBytesReceived() == kLarge; });
    const int64_t whileHeld = task->countOfBytesReceived();
    release.set();
    EXPECT_LT(atThird, kLarge) << "the download ended before the third request started";
    EXPECT_TRUE(received) << "received " << whileHeld - atThird << " bytes of " << kLarge - atThird
                          << " while the closure blocked";
    ASSERT_TRUE(thirdDone.wait(20));
    EXPECT_TRUE(thirdSucceeded.load());
}

// Two hundred POSTs at once through the shared manager, against a server that answers as fast as the
// client can take it: the session holds at most four connections to the host, so most requests wait for
// one, and connections come free several in the same turn of the I/O thread while new requests are still
// being added. A request left waiting there went out only when the I/O thread's idle poll timed out, a
// second later; about one round in a hundred met that, so the test runs many rounds and checks for a round
// a second slower than the usual one. The first round is not one of them: it opens the connections and
// runs the session's first deliveries, whose one-time costs (0.3-0.45 s of the first delivery alone under
// ThreadSanitizer, which hands the loop to the standby meanwhile) made it the one slow round.
TEST_F(ConcurrencyTest, RequestsBeyondTheConnectionLimitNeverWaitForThePollTimeOut) {
    plat::test::FixedReplyServer fixed;
    ASSERT_TRUE(fixed.startOnThread(R"({"success":true})", "application/json"));
    const std::string target = "http://127.0.0.1:" + std::to_string(fixed.port()) + "/api/register";
    constexpr int rounds = 40;
    constexpr int together = 200;
    std::vector<double> seconds;
    for (int round = -1; round < rounds; ++round) {
        int left = together;
        int succeeded = 0;
        const auto began = std::chrono::steady_clock::now();
        for (int i = 0; i < together; ++i) {
            requestWithDefaultSession(target, HTTPMethod::post, plat::Dictionary{{"n", i}}, JSONEncoding())
                ->addJSONResponseHandler(nullptr, 0, [&](const DataResponse<plat::Value>& r) {
                    succeeded += r.result().isSuccess() ? 1 : 0;
                    if (--left == 0) {
                        plat::MainLoop::stop();
                    }
                });
        }
        plat::MainLoop::run();
        if (round >= 0) {
            seconds.push_back(
                std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
        }
        ASSERT_EQ(succeeded, together) << "round " << round;
    }
    std::sort(seconds.begin(), seconds.end());
    const double median = seconds[seconds.size() / 2];
    EXPECT_LT(seconds.back(), median + 0.75)
        << "a round took " << seconds.back() << " s, the median one " << median << " s";
}

} // namespace
} // namespace Zavorida
