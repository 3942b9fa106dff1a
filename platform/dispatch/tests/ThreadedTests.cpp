// Behaviour particular to the threaded backend: real worker threads, their start hook, and mutual
// exclusion on serial queues under load from many threads.

#include "platform/dispatch/Backend.hpp"
#include "platform/dispatch/Clock.hpp"
#include "platform/dispatch/DispatchGroup.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/dispatch/DispatchSemaphore.hpp"
#include "platform/dispatch/EventCount.hpp"
#include "platform/dispatch/HandOffBurst.hpp"
#include "platform/dispatch/LongItemWatch.hpp"
#include "platform/dispatch/MainLoop.hpp"
#include "platform/dispatch/OperationQueue.hpp"
#include "platform/dispatch/Spin.hpp"
#include "platform/dispatch/Thread.hpp"
#include "platform/dispatch/ThreadedPool.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace plat;

thread_local bool hookRan = false;

TEST(ThreadedBackend, StartHookRunsOnEveryWorkerBeforeItsWork) {
    setThreadStartHook([] { hookRan = true; });
    auto q = DispatchQueue::makeSerial("hooked");
    std::atomic<int> sawHook{-1};
    std::atomic<bool> differentThread{false};
    auto testThread = std::this_thread::get_id();
    q->async([&] {
        differentThread = std::this_thread::get_id() != testThread;
        sawHook = hookRan ? 1 : 0;
    });
    ASSERT_TRUE(MainLoop::runUntil([&] { return sawHook.load() != -1; }, 5));
    EXPECT_EQ(sawHook.load(), 1);
    EXPECT_TRUE(differentThread);
    std::atomic<bool> spawned{false};
    auto t = spawnThread("io", [&] { spawned = hookRan; });
    t.join();
    EXPECT_TRUE(spawned);
}

TEST(ThreadedBackend, SerialQueueExcludesConcurrentProducersAndSyncCallers) {
    auto q = DispatchQueue::makeSerial("contended");
    long counter = 0; // guarded by q only
    constexpr int kThreads = 4, kEach = 500;
    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; ++t) {
        producers.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) {
                if (i % 50 == 0) {
                    q->sync([&] { ++counter; });
                } else {
                    q->async([&] { ++counter; });
                }
            }
        });
    }
    for (auto& p : producers) {
        p.join();
    }
    long seen = q->sync([&] { return counter; });
    EXPECT_EQ(seen, kThreads * kEach);
}

TEST(ThreadedBackend, SyncBlocksRunExclusivelyAndAfterTheCallersEarlierWork) {
    // Sync callers on plain threads, async submitters and the queue's own worker all touch the same
    // unguarded state; any overlap shows as inFlight > 1 (and as a race under the thread sanitizer).
    auto q = DispatchQueue::makeSerial("contended-sync");
    constexpr int kThreads = 4, kRounds = 300;
    int inFlight = 0;
    int overlaps = 0;
    std::vector<int> applied(kThreads, 0); // per submitter: async blocks that ran
    int syncBehind = 0;                    // sync blocks that ran before the caller's own earlier async
    auto enter = [&] {
        if (++inFlight > 1) {
            ++overlaps;
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 1; i <= kRounds; ++i) {
                q->async([&, t] {
                    enter();
                    ++applied[t];
                    --inFlight;
                });
                if (i % 3 == 0) {
                    q->sync([&, t, i] {
                        enter();
                        if (applied[t] != i) {
                            ++syncBehind;
                        }
                        --inFlight;
                    });
                }
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    q->sync([&] {
        EXPECT_EQ(overlaps, 0);
        EXPECT_EQ(syncBehind, 0);
        EXPECT_EQ(applied, std::vector<int>(kThreads, kRounds));
    });
}

TEST(ThreadedBackend, SyncWaitsForTheBlockTheWorkerIsRunning) {
    // Nothing is queued while the worker runs its last block, yet the queue is not idle.
    auto q = DispatchQueue::makeSerial("running");
    DispatchSemaphore started(0), release(0), syncDone(0);
    std::vector<std::string> log; // guarded by q
    q->async([&] {
        started.signal();
        release.wait();
        log.push_back("running block");
    });
    ASSERT_TRUE(started.wait(5));
    std::thread caller([&] {
        q->sync([&] { log.push_back("sync block"); });
        syncDone.signal();
    });
    EXPECT_FALSE(syncDone.wait(0.05));
    release.signal();
    EXPECT_TRUE(syncDone.wait(5));
    caller.join();
    EXPECT_EQ(q->sync([&] { return log; }), (std::vector<std::string>{"running block", "sync block"}));
}

TEST(ThreadedBackend, SyncOntoAnIdleQueueStaysOnThePlainThreadThatCalls) {
    auto q = DispatchQueue::makeSerial("idle-sync");
    std::atomic<bool> warmed{false};
    q->async([&] { warmed = true; }); // the worker exists and is idle
    ASSERT_TRUE(MainLoop::runUntil([&] { return warmed.load(); }, 5));
    std::thread::id inside;
    bool onQueue = false, mainThread = true;
    std::string labelAfter = "unset";
    std::thread caller([&] {
        q->sync([&] {
            inside = std::this_thread::get_id();
            onQueue = q->isCurrent();
            mainThread = Thread::isMainThread();
        });
        labelAfter = DispatchQueue::currentLabel();
    });
    auto callerId = caller.get_id();
    caller.join();
    EXPECT_EQ(inside, callerId);
    EXPECT_TRUE(onQueue);
    EXPECT_FALSE(mainThread);
    EXPECT_EQ(labelAfter, "");
}

TEST(ThreadedBackend, GlobalQueueWorkRunsConcurrently) {
    // Two items that each wait for the other can only finish if the pool runs them side by side.
    std::atomic<int> arrived{0};
    DispatchGroup group;
    for (int i = 0; i < 2; ++i) {
        group.async(DispatchQueue::global(), [&] {
            ++arrived;
            while (arrived.load() < 2) {
                std::this_thread::yield();
            }
        });
    }
    EXPECT_TRUE(group.wait(10));
}

TEST(ThreadedBackend, BurstWakesAsManyPoolWorkersAsItHasItems) {
    // Each item waits until all have started, so one wake-up too few leaves them stuck: a burst posted at
    // once while the pool sleeps must wake one worker per item, not count a pending wake-up twice.
    const int n = static_cast<int>(std::max(2u, usableProcessors())); // the pool's workers
    for (int round = 0; round < 3; ++round) {
        std::atomic<int> arrived{0};
        DispatchGroup group;
        for (int i = 0; i < n; ++i) {
            group.async(DispatchQueue::global(), [&] {
                ++arrived;
                auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                while (arrived.load() < n && std::chrono::steady_clock::now() < giveUp) {
                    std::this_thread::yield();
                }
            });
        }
        ASSERT_TRUE(group.wait(15));
        EXPECT_EQ(arrived.load(), n) << "round " << round;
    }
}

TEST(ThreadedBackend, PoolRunsEveryItemFromConcurrentProducersAcrossIdleSpells) {
    // Producers race workers that are falling asleep, waking and finishing; a lost wake-up strands items.
    constexpr int kProducers = 4, kWaves = 20, kEach = 25;
    std::atomic<int> ran{0};
    for (int wave = 0; wave < kWaves; ++wave) {
        DispatchGroup group;
        std::vector<std::thread> producers;
        for (int p = 0; p < kProducers; ++p) {
            producers.emplace_back([&] {
                for (int i = 0; i < kEach; ++i) {
                    group.async(DispatchQueue::global(), [&] { ++ran; });
                }
            });
        }
        for (auto& t : producers) {
            t.join();
        }
        ASSERT_TRUE(group.wait(10)) << "wave " << wave;
    }
    EXPECT_EQ(ran.load(), kProducers * kWaves * kEach);
}

// Blocks that wait (a batch of requests waiting minutes on its group) must not take the pool from everyone
// else: while every worker is blocked in a wait, one more block still runs, here the one that lets them go.
TEST(ThreadedBackend, APoolFullOfWaitingBlocksStillRunsOneMore) {
    const int n = static_cast<int>(std::max(2u, usableProcessors())); // the pool's workers
    for (const bool viaGroup : {false, true}) {
        SCOPED_TRACE(viaGroup ? "waiting on a group" : "waiting on a semaphore");
        DispatchSemaphore release(0);
        DispatchGroup held;
        held.enter();
        std::atomic<int> waiting{0}, released{0};
        DispatchGroup all;
        for (int i = 0; i < n; ++i) {
            all.async(DispatchQueue::global(), [&] {
                ++waiting;
                if (viaGroup ? held.wait(20) : release.wait(20)) {
                    ++released;
                }
            });
        }
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (waiting.load() < n && std::chrono::steady_clock::now() < giveUp) {
            std::this_thread::yield();
        }
        ASSERT_EQ(waiting.load(), n);
        all.async(DispatchQueue::global(), [&] {
            held.leave();
            for (int i = 0; i < n; ++i) {
                release.signal();
            }
        });
        ASSERT_TRUE(all.wait(30));
        EXPECT_EQ(released.load(), n) << "the waits timed out: the last block ran only once one had given up";
    }
}

int poolThreads() {
    int count = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        count += name == "global-pool";
    }
    return count;
}

// Each pool worker's state letter, from /proc.
std::vector<char> poolWorkerStates() {
    std::vector<char> states;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name != "global-pool")
            continue;
        std::ifstream status(task.path() / "status");
        char state = '?';
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("State:", 0) == 0 && line.size() > 7) {
                state = line[line.find_first_not_of(" \t", 6)];
                break;
            }
        }
        states.push_back(state);
    }
    return states;
}

// Waits until every pool worker sleeps (false after 20 s).
bool poolAsleep() {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < giveUp) {
        const auto states = poolWorkerStates();
        if (std::all_of(states.begin(), states.end(), [](char state) { return state == 'S'; }))
            return true;
        std::this_thread::yield();
    }
    return false;
}

// The pool grows for waiting blocks only so far, and the workers it made for them go once the waits end.
TEST(ThreadedBackend, ThePoolGrowsForWaitingBlocksUpToItsLimitAndShrinksBack) {
    constexpr int kLimit = 64;
    const int size = static_cast<int>(std::max(2u, usableProcessors()));
    if (size >= kLimit) {
        GTEST_SKIP() << "the pool's own size reaches the limit";
    }
    const int blocks = kLimit + 6;
    DispatchSemaphore release(0);
    std::atomic<int> inside{0}, most{0}, done{0};
    DispatchGroup all;
    for (int i = 0; i < blocks; ++i) {
        all.async(DispatchQueue::global(), [&] {
            const int now = ++inside;
            int seen = most.load();
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
            (void)release.wait(30);
            --inside;
            ++done;
        });
    }
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (inside.load() < kLimit && std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::yield();
    }
    EXPECT_EQ(inside.load(), kLimit);
    for (int i = 0; i < blocks; ++i) {
        release.signal();
    }
    ASSERT_TRUE(all.wait(30));
    EXPECT_EQ(done.load(), blocks);
    EXPECT_LE(most.load(), kLimit);

    while (poolThreads() > size && std::chrono::steady_clock::now() < giveUp + std::chrono::seconds(10)) {
        std::this_thread::yield();
    }
    EXPECT_EQ(poolThreads(), size);
}

// A wait spins for its answer a little before it sleeps: a time-out shorter than that still ends the wait
// on time, and every signal, given while waiters spin or sleep, is taken exactly once.
TEST(ThreadedBackend, WaitsThatSpinBeforeBlockingKeepTheirTimeOutsAndCounts) {
    DispatchSemaphore sem(0);
    for (const double timeout : {0.0, 20e-6, 500e-6}) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(sem.wait(timeout));
        EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
                  timeout + 0.05)
            << timeout;
    }
    constexpr int kWaiters = 4, kEach = 400;
    std::atomic<int> taken{0};
    std::vector<std::thread> waiters;
    for (int w = 0; w < kWaiters; ++w) {
        waiters.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) {
                if (sem.wait(10))
                    ++taken;
            }
        });
    }
    // Signals close together and, now and then, after a pause that lets the waiters fall asleep.
    for (int i = 0; i < kWaiters * kEach; ++i) {
        sem.signal();
        if (i % 16 == 0)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    for (auto& t : waiters)
        t.join();
    EXPECT_EQ(taken.load(), kWaiters * kEach);
    EXPECT_FALSE(sem.wait(0));
}

// When the answer of a wait is there: at the wait's first check (which is no spin), at a spin's first check,
// or to no check at all.
enum class AnswerThere { atOnce, toASpin, never };

// The history's own tests: as if the thread that gives the answer ran throughout.
constexpr auto kAnswererRuns = [] { return true; };

// One wait of a wait site with `history`, for up to a whole spin; after a sleep, its answer comes `after`
// the wait began. True when the wait spun.
bool waitAtSite(SpinHistory& history, AnswerThere there, std::chrono::microseconds after) {
    int checks = 0;
    const auto begun = std::chrono::steady_clock::now();
    const bool found = spinBeforeSleeping(
        history,
        [&] {
            ++checks;
            return there == AnswerThere::atOnce || (there == AnswerThere::toASpin && checks > 1);
        },
        kSpinBeforeSleeping, kAnswererRuns);
    if (!found) {
        std::this_thread::sleep_until(begun + after);
        history.answered();
    }
    return checks > 1;
}

// A wait site whose spins find nothing stops spinning, but for a spin now and then: spinning would cost it
// the whole spin every time, in processor time other threads could use. Once those spins find their answers
// again, it spins before every sleep again.
TEST(ThreadedBackend, ASiteWhoseSpinsFailBacksOffAndComesBack) {
    if (usableProcessors() < 2) {
        GTEST_SKIP() << "held to one processor, nothing ever spins";
    }
    SpinHistory history;
    // The first check of a wait is no spin (its answer may be there already); a spin checks again. When
    // `answerComes`, the answer is there at the spin's first check.
    auto spinsOver = [&](int sleeps, bool answerComes) {
        int spins = 0;
        for (int i = 0; i < sleeps; ++i) {
            int checks = 0;
            spinBeforeSleeping(
                history, [&] { return ++checks > 1 && answerComes; }, std::chrono::microseconds(5),
                kAnswererRuns);
            spins += checks > 1 ? 1 : 0;
        }
        return spins;
    };
    EXPECT_LE(spinsOver(64, false), 4);
    spinsOver(300, true);
    EXPECT_EQ(spinsOver(32, true), 32);
}

// A wait site that stopped spinning still learns from its waits: a wake-up that came within a spin's time
// makes it spin again at once, while answers that come later leave it sleeping without a spin. (Two wait
// sites that answer each other's waits would otherwise stay slow for good after one slow answer: neither
// spins, so each one's answers come late to the other.)
TEST(ThreadedBackend, ASiteThatBackedOffSpinsAgainOnceAWakeUpCameWithinASpin) {
    if (usableProcessors() < 2) {
        GTEST_SKIP() << "held to one processor, nothing ever spins";
    }
    using namespace std::chrono_literals;
    auto wait = [](SpinHistory& history, bool there, std::chrono::microseconds after) {
        return waitAtSite(history, there ? AnswerThere::toASpin : AnswerThere::never, after);
    };
    SpinHistory history;
    EXPECT_TRUE(wait(history, false, 1ms)); // the spin finds nothing: the wait site stops spinning
    int spins = 0;
    for (int i = 0; i < 20; ++i) {
        spins += wait(history, false, 1ms) ? 1 : 0; // answers a spin would have missed
    }
    EXPECT_EQ(spins, 0);
    // An answer there at once. A wait descheduled for longer than a spin does not count (on a loaded machine
    // that happens often enough to matter): tried again with a wait site of its own that has just stopped
    // spinning, so that no attempt comes near the 32 waits after which a wait site spins anyway.
    bool spunAgain = false;
    for (int attempt = 0; attempt < 20 && !spunAgain; ++attempt) {
        SpinHistory site;
        wait(site, false, 0us); // the spin finds nothing: it stops spinning
        wait(site, false, 0us); // no spin; the answer came within a spin's time
        spunAgain = wait(site, true, 0us);
    }
    EXPECT_TRUE(spunAgain);
}

// An answer already there when a wait begins is no spin that paid: a loop that finds work waiting after every
// other item, and whose spins for the rest find nothing (a main loop taking a burst of completions from
// another thread that hands them over only now and then), stops spinning. Counting the answers already
// there kept such a loop spinning before every one of its long waits, its processor taken from the threads
// it waited for.
TEST(ThreadedBackend, AnswersAlreadyThereDoNotKeepASiteSpinningWhoseSpinsFail) {
    if (usableProcessors() < 2) {
        GTEST_SKIP() << "held to one processor, nothing ever spins";
    }
    using namespace std::chrono_literals;
    SpinHistory history;
    int spins = 0;
    for (int i = 0; i < 64; ++i) {
        EXPECT_FALSE(waitAtSite(history, AnswerThere::atOnce, 0us)); // found without a spin
        spins += waitAtSite(history, AnswerThere::never, 300us) ? 1 : 0;
    }
    EXPECT_LE(spins, 4);
}

// The calling thread's sleeps so far (its voluntary context switches).
long sleepsOfThisThread() {
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_nvcsw;
}

// The main loop spins for work only within a spin's time of handing work to another thread, whose answer
// tends to come that soon. Work another thread sends on its own account finds the loop asleep, however
// closely one item follows another: spinning for it would take a processor from the threads that make it.
TEST(ThreadedBackend, TheMainLoopSpinsOnlyForTheAnswerToWhatItHandedOver) {
    if (usableProcessors() < 2) {
        GTEST_SKIP() << "held to one processor, nothing ever spins";
    }
    using namespace std::chrono_literals;
    static constexpr int kItems = 200;

    // Items from a thread of its own, each sent 50 µs after the last one ran: well within a spin.
    std::atomic<int> ran{0};
    std::thread sender([&] {
        for (int i = 0; i < kItems; ++i) {
            while (ran.load() < i)
                std::this_thread::yield();
            const auto at = std::chrono::steady_clock::now() + 50us;
            while (std::chrono::steady_clock::now() < at) {
            }
            DispatchQueue::main()->async([&ran, i] {
                ran = i + 1;
                if (i + 1 == kItems)
                    MainLoop::stop();
            });
        }
    });
    const long sleepsBefore = sleepsOfThisThread();
    MainLoop::run();
    const long sleptForUnasked = sleepsOfThisThread() - sleepsBefore;
    sender.join();
    EXPECT_GE(sleptForUnasked, kItems / 2) << "the loop spun for work nobody had been asked for";

    // Answers: each item hands a request to a thread that runs work (as a session's I/O thread, polling
    // for commands), which sends the answer back to the main queue at once. Counted are the answers that
    // were on the main queue well within a spin of the request: on a busy machine, or in a slow build, the
    // answering thread often gets them there only after the spin has run out, and a loop that sleeps then
    // is the spin working as it should.
    auto nanosNow = [] {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    };
    constexpr int kAnswers = 2000;
    std::vector<std::int64_t> askedAt(kAnswers + 1), queuedAt(kAnswers + 1); // by answer
    std::vector<char> slept(kAnswers + 1);
    std::atomic<int> asked{0};
    std::atomic<bool> done{false};
    int answered = 0;
    long sleepsAtRequest = 0;
    auto ask = [&] {
        sleepsAtRequest = sleepsOfThisThread();
        noteHandOff();
        askedAt[static_cast<std::size_t>(answered + 1)] = nanosNow();
        ++asked;
    };
    std::thread answerer([&] {
        const RunningWork running;
        for (int next = 1; next <= kAnswers && !done.load();) {
            if (asked.load() < next) {
                std::this_thread::yield();
                continue;
            }
            const auto at = static_cast<std::size_t>(next++);
            DispatchQueue::main()->async([&, at] {
                slept[at] = sleepsOfThisThread() != sleepsAtRequest;
                if (++answered == kAnswers)
                    MainLoop::stop();
                else
                    ask();
            });
            queuedAt[at] = nanosNow();
        }
    });
    DispatchQueue::main()->async(ask);
    MainLoop::run();
    done = true;
    answerer.join();
    int counted = 0, sleptForCounted = 0;
    for (std::size_t i = 1; i <= kAnswers; ++i) {
        if (queuedAt[i] - askedAt[i] < std::chrono::nanoseconds(kSpinBeforeSleeping).count() / 3) {
            ++counted;
            sleptForCounted += slept[i];
        }
    }
    if (counted < 50) {
        GTEST_SKIP() << "the machine is too busy: only " << counted << " answers came within a spin";
    }
    EXPECT_LT(sleptForCounted, counted / 2) << "the loop slept for answers a spin would have found";
}

// A pool worker that runs out of work spins for more before it sleeps: a chain of work (a response handler,
// then one round trip later the next request's) is taken by the worker still spinning, without a futex
// wake-up for each link.
TEST(ThreadedBackend, APoolWorkerTakesWorkThatComesWithinASpinWithoutSleeping) {
    if (usableProcessors() < 2) {
        GTEST_SKIP() << "held to one processor, nothing ever spins";
    }
    // The first links let workers left over from earlier work leave the pool (each leaves when it runs out
    // of work while the pool has more than its size); those after are counted.
    static constexpr int kWarmUp = 200, kMostLinks = 20000, kCounted = 100;
    // A thread of the test's own sends each link as soon as the one before has run, as a session's I/O
    // thread whose work the pool spins for. Each link notes whether the worker that runs it slept since it
    // ran its last link. Counted are the links sent while a worker was seen spinning: on a busy machine the
    // sender often gets no processor until a spin has run out, and a spin that ends so is the spin working
    // as it should.
    std::atomic<int> ran{0};
    int caughtAwake = 0, counted = 0, links = 0;
    std::thread sender([&] {
        const RunningWork sending;
        for (; links < kMostLinks && counted < kCounted; ++links) {
            const int i = links;
            while (ran.load() < i)
                std::this_thread::yield();
            bool spinning = false;
            for (int look = 0; look < 64 && !spinning; ++look) {
                spinning = detail::spinCensus().spinning.load() > 0;
                if (!spinning)
                    std::this_thread::yield();
            }
            const bool counts = i >= kWarmUp && spinning;
            counted += counts ? 1 : 0;
            DispatchQueue::global()->async([&, i, counts] {
                thread_local long sleepsAfterLastLink = -1;
                if (sleepsOfThisThread() == sleepsAfterLastLink && counts)
                    ++caughtAwake;
                sleepsAfterLastLink = sleepsOfThisThread();
                ran = i + 1;
            });
        }
    });
    sender.join();
    while (ran.load() < links)
        std::this_thread::yield();
    EXPECT_GT(counted, 0) << "no worker ever spun for the next link";
    if (counted > 0 && counted < kCounted / 5) {
        GTEST_SKIP() << "the machine is too busy: only " << counted << " links came while a worker spun";
    }
    EXPECT_GT(caughtAwake, counted / 2) << "the pool slept between links a spin would have caught";
}

// A spin is bounded by facts, not only by its time: it goes on while another thread runs work (one that could
// give the answer) and while a processor is free for it. Cut short, it has cost next to nothing; a spin that
// ran its whole time while nobody ran work would have burnt a processor for an answer that could not come.
TEST(ThreadedBackend, ASpinGoesOnOnlyWhileAnotherThreadRunsWorkAndAProcessorIsFree) {
    if (usableProcessors() < 2) {
        GTEST_SKIP() << "held to one processor, nothing ever spins";
    }
    constexpr auto kLong = std::chrono::seconds(20); // no spin here may end by its time
    std::atomic<bool> answer{false}, polled{false};
    auto ready = [&] {
        polled = true;
        return answer.load();
    };

    EXPECT_EQ(spinUntilReady(ready, kLong), SpinOutcome::cutShort) << "nobody runs work";

    struct Case {
        const char* name;
        bool answers; // the running thread answers, or stops running work without an answer
        SpinOutcome expected;
    };
    for (const Case& c : {Case{"answered while it runs", true, SpinOutcome::found},
                          Case{"it stops running without an answer", false, SpinOutcome::cutShort}}) {
        SCOPED_TRACE(c.name);
        answer = false;
        polled = false;
        std::atomic<bool> running{false}, stop{false};
        std::thread worker([&] {
            {
                const RunningWork work;
                running = true;
                while (!polled.load())
                    std::this_thread::yield();
                if (c.answers)
                    answer = true;
            }
            while (!stop.load())
                std::this_thread::yield(); // alive, but running no work
        });
        while (!running.load())
            std::this_thread::yield();
        EXPECT_EQ(spinUntilReady(ready, kLong), c.expected);
        stop = true;
        worker.join();
    }

    // Every processor taken by a thread that runs work: a spinner would only take one from them.
    const int processors = static_cast<int>(usableProcessors());
    std::atomic<int> running{0};
    std::atomic<bool> release{false};
    std::vector<std::thread> busy;
    for (int i = 0; i < processors; ++i) {
        busy.emplace_back([&] {
            const RunningWork work;
            ++running;
            while (!release.load())
                std::this_thread::yield();
        });
    }
    while (running.load() < processors)
        std::this_thread::yield();
    answer = false;
    EXPECT_EQ(spinUntilReady(ready, kLong, kAnswererRuns), SpinOutcome::cutShort);
    release = true;
    for (auto& t : busy)
        t.join();
}

// Work handed over in a burst (a session's turn of deliveries letting its requests' handlers run) wakes one
// pool worker, which runs all of it: a worker per item cost a futex wake-up and a thread switch per item.
// A wait inside the burst for work it handed over hands that work over first.
TEST(ThreadedBackend, ABurstHandedToThePoolWakesOneWorkerForAllOfIt) {
    {
        HandOffBurst burst;
        DispatchSemaphore ran(0);
        DispatchQueue::global()->async([&] { ran.signal(); });
        EXPECT_TRUE(ran.wait(20)) << "the work held in the burst never reached the pool";
    }
    if (usableProcessors() < 4) {
        GTEST_SKIP() << "a pool of few workers looks much the same either way";
    }
    // Items that run long do get help: after the first, the rest are not left to one worker in turn.
    {
        std::mutex m;
        std::vector<std::thread::id> threads;
        DispatchGroup group;
        {
            HandOffBurst burst;
            for (int i = 0; i < 6; ++i) {
                group.async(DispatchQueue::global(), [&] {
                    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(5);
                    while (std::chrono::steady_clock::now() < until) {
                    }
                    std::lock_guard lock(m);
                    if (std::find(threads.begin(), threads.end(), std::this_thread::get_id()) ==
                        threads.end())
                        threads.push_back(std::this_thread::get_id());
                });
            }
        }
        ASSERT_TRUE(group.wait(20));
        EXPECT_GE(threads.size(), 2u) << "a burst of long items ran on one worker, one after the other";
    }
    // Each round starts with every worker asleep and counts the workers that ran its items. (Their sleeps
    // would count too much: under a sanitizer a worker also sleeps on the runtime's own locks.)
    constexpr int kRounds = 21, kItems = 32;
    std::vector<std::size_t> workersPerRound;
    int slowRounds = 0;
    for (int round = 0; round < kRounds; ++round) {
        ASSERT_TRUE(poolAsleep()) << "round " << round;
        DispatchGroup group;
        std::atomic<int> ran{0};
        std::vector<std::atomic<std::chrono::steady_clock::rep>> tookAt(kItems);
        std::vector<std::thread::id> ranOn(kItems);
        std::chrono::steady_clock::time_point handedOver;
        const auto burstBegan = std::chrono::steady_clock::now();
        {
            HandOffBurst burst;
            for (int i = 0; i < kItems; ++i)
                group.async(DispatchQueue::global(), [&] {
                    const auto k = static_cast<std::size_t>(ran++);
                    tookAt[k] = std::chrono::steady_clock::now().time_since_epoch().count();
                    ranOn[k] = std::this_thread::get_id();
                });
            handedOver = std::chrono::steady_clock::now();
        }
        ASSERT_TRUE(group.wait(20)) << "round " << round;
        ASSERT_TRUE(poolAsleep()) << "round " << round;
        // The pool calls for help when no worker took an item for the long-item mark while items waited. A
        // round with such a gap (a worker slow to wake, or preempted inside an item, on a loaded machine) got
        // help by design: it shows nothing about a burst of short items.
        std::vector<std::chrono::steady_clock::rep> takes;
        for (const auto& at : tookAt)
            takes.push_back(at.load());
        std::sort(takes.begin(), takes.end());
        auto previous = handedOver.time_since_epoch().count();
        std::chrono::steady_clock::duration longestGap{0};
        for (const auto at : takes) {
            longestGap = std::max(longestGap, std::chrono::steady_clock::duration(at - previous));
            previous = std::max(previous, at);
        }
        // So did a round whose burst itself lasted the mark (a sanitizer's slow hand-overs): its wake-up was
        // given by the watch while it went on, and the rest of it came as any other work.
        if (longestGap >= detail::ThreadedPool::kLongPoolItem ||
            handedOver - burstBegan >= detail::ThreadedPool::kLongPoolItem) {
            ++slowRounds;
            continue;
        }
        std::sort(ranOn.begin(), ranOn.end());
        workersPerRound.push_back(
            static_cast<std::size_t>(std::unique(ranOn.begin(), ranOn.end()) - ranOn.begin()));
    }
    // A worker woken per item would have several run a round's items. One is all a burst of short items
    // needs, its worker running them all before the long-item mark.
    if (workersPerRound.size() < 5) {
        GTEST_SKIP() << "in " << slowRounds << " of " << kRounds << " rounds no worker took an item for the "
                     << "long-item mark: this machine is too busy now to tell a burst of short items";
    }
    std::sort(workersPerRound.begin(), workersPerRound.end());
    EXPECT_LE(workersPerRound[workersPerRound.size() / 2], 1u)
        << "a burst of short items woke more than one worker";
}

// What a thread in a burst posts to the main queue wakes the loop once at the burst's end, or once a
// long-item mark after a wake-up was first owed should the burst last longer: a loop woken for every result
// of a burst of deliveries slept and woke as often. A sync onto the main queue from inside the burst still
// runs at once.
TEST(ThreadedBackend, ABurstWakesTheMainLoopOnceAMarkAtMostForWhatItPostsThere) {
    constexpr int kRounds = 9, kItems = 16;
    std::vector<long> overPerRound; // each round's sleeps over what the burst's length allows
    for (int round = 0; round < kRounds; ++round) {
        int arrived = 0;
        std::atomic<bool> synced{false};
        std::chrono::steady_clock::duration lasted{};
        std::thread sender([&] {
            const auto began = std::chrono::steady_clock::now();
            {
                HandOffBurst burst;
                for (int i = 0; i < kItems; ++i) {
                    // A delivery's worth of work, longer than the main loop takes to wake, a quarter mark.
                    const auto until = std::chrono::steady_clock::now() + detail::kLongItemMark / 4;
                    while (std::chrono::steady_clock::now() < until) {
                    }
                    if (i == 0)
                        DispatchQueue::main()->sync([&] { synced = true; });
                    DispatchQueue::main()->async([&] {
                        if (++arrived == kItems)
                            MainLoop::stop();
                    });
                }
            }
            lasted = std::chrono::steady_clock::now() - began;
        });
        const long before = sleepsOfThisThread();
        MainLoop::run();
        const long sleeps = sleepsOfThisThread() - before;
        sender.join();
        EXPECT_TRUE(synced.load());
        EXPECT_EQ(arrived, kItems);
        // The sync's, one a mark the burst lasted, the end's, and one for a wake-up that came as the loop had
        // just gone to sleep.
        const long allowed = 3 + static_cast<long>(lasted / detail::kLongItemMark);
        overPerRound.push_back(sleeps - allowed);
    }
    std::sort(overPerRound.begin(), overPerRound.end());
    EXPECT_LE(overPerRound[kRounds / 2], 0) << "the main loop was woken for item after item";
}

// Waits, with no help from the dispatch layer (a pool worker in such a wait still counts as running), until
// `done` holds or 20 s have passed, the way the case says.
enum class PlainWait { working, future, conditionVariable };

struct PlainEvent {
    std::promise<void> promise;
    std::future<void> future = promise.get_future();
    std::mutex m;
    std::condition_variable cv;
    std::atomic<bool> happened{false};
    std::atomic<bool> setReturned{false};

    // A waiter may see the event and leave its scope while set() still notifies: the event lives until then.
    ~PlainEvent() {
        while (happened.load() && !setReturned.load(std::memory_order_acquire)) {
        }
    }
    void set() {
        {
            std::lock_guard lock(m);
            happened = true;
        }
        cv.notify_all();
        promise.set_value();
        setReturned.store(true, std::memory_order_release);
    }
    bool waitFor(PlainWait how) {
        constexpr auto kLimit = std::chrono::seconds(20);
        switch (how) {
        case PlainWait::working: {
            const auto until = std::chrono::steady_clock::now() + kLimit;
            while (!happened.load() && std::chrono::steady_clock::now() < until) {
            }
            return happened.load();
        }
        case PlainWait::future:
            return future.wait_for(kLimit) == std::future_status::ready;
        case PlainWait::conditionVariable: {
            std::unique_lock lock(m);
            return cv.wait_for(lock, kLimit, [&] { return happened.load(); });
        }
        }
        return false;
    }
};

// Waits until the thread `tid` of this process sleeps (false after 20 s).
bool threadAsleep(pid_t tid) {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < giveUp) {
        std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("State:", 0) == 0 && line.find('S') != std::string::npos)
                return true;
        }
        std::this_thread::yield();
    }
    return false;
}

// Work a thread in a burst hands over reaches its queue while the burst goes on: the thread runs user code
// (a delegate callback, a data-stream closure) that may post an item and then work, or wait for that item
// with a wait the dispatch layer does not see. The item runs, whether the main loop sleeps in run() or waits
// in runUntil(), or the pool's workers all sleep; the first item of the burst, and one posted once the
// queue's thread went back to sleep after the first.
TEST(ThreadedBackend, WorkHandedOverInABurstRunsWhileTheBurstGoesOn) {
    enum class Target { mainLoopRun, mainLoopRunUntil, pool };
    const pid_t mainThread = static_cast<pid_t>(gettid());
    for (const Target target : {Target::mainLoopRun, Target::mainLoopRunUntil, Target::pool}) {
        for (const PlainWait how : {PlainWait::working, PlainWait::future, PlainWait::conditionVariable}) {
            SCOPED_TRACE(std::string(target == Target::mainLoopRun        ? "main loop in run()"
                                     : target == Target::mainLoopRunUntil ? "main loop in runUntil()"
                                                                          : "pool") +
                         (how == PlainWait::working  ? ", working"
                          : how == PlainWait::future ? ", future"
                                                     : ", condition variable"));
            if (target == Target::pool) {
                DispatchSemaphore warm(0);
                DispatchQueue::global()->async([&] { warm.signal(); });
                ASSERT_TRUE(warm.wait(20));
                ASSERT_TRUE(poolAsleep());
            }
            PlainEvent firstRan, secondRan;
            std::atomic<bool> sawFirst{false}, sawSecond{false}, finished{false};
            std::thread burstThread([&] {
                {
                    HandOffBurst burst;
                    const auto queue =
                        target == Target::pool ? DispatchQueue::global() : DispatchQueue::main();
                    queue->async([&] { firstRan.set(); });
                    sawFirst = firstRan.waitFor(how);
                    if (target == Target::pool ? poolAsleep() : threadAsleep(mainThread)) {
                        queue->async([&] { secondRan.set(); });
                        sawSecond = secondRan.waitFor(how);
                    }
                }
                finished = true;
                // Wakes the loop to see it.
                DispatchQueue::main()->async([target] {
                    if (target == Target::mainLoopRun)
                        MainLoop::stop();
                });
            });
            if (target == Target::mainLoopRun)
                MainLoop::run();
            else
                MainLoop::runUntil([&] { return finished.load(); }, 120);
            burstThread.join();
            EXPECT_TRUE(sawFirst.load()) << "the burst's first item waited for the burst's end";
            EXPECT_TRUE(sawSecond.load())
                << "an item posted once the queue slept again waited for the burst's end";
        }
    }
}

// Items a burst hands to the pool at once (one worker woken for all) each run without waiting for another
// that runs long: what waits behind the long one gets help a long-item mark after it began. The long items
// here wait for the last of the burst to have run, without the dispatch layer's waits, which would make room
// in the pool by themselves.
TEST(ThreadedBackend, NoItemOfABurstWaitsForAnUnrelatedOneThatRunsLong) {
    struct Case {
        const char* name;
        PlainWait wait;
        int longItems; // before the one they wait for
    };
    for (const Case& c :
         {Case{"the first works until the second ran", PlainWait::working, 1},
          Case{"the first waits on a future for the second", PlainWait::future, 1},
          Case{"two wait on a condition variable for the third", PlainWait::conditionVariable, 2}}) {
        SCOPED_TRACE(c.name);
        if (c.longItems + 1 > static_cast<int>(std::max(2u, usableProcessors()))) {
            std::printf("skipped: the pool has fewer workers than the case has items\n");
            continue;
        }
        // The burst finds every worker asleep, as a session's turn does between requests: a pool just made
        // has all its workers awake, and each would take an item of its own.
        DispatchSemaphore warm(0);
        DispatchQueue::global()->async([&] { warm.signal(); });
        ASSERT_TRUE(warm.wait(20));
        ASSERT_TRUE(poolAsleep());
        PlainEvent lastRan;
        std::atomic<int> sawIt{0};
        DispatchGroup group;
        {
            HandOffBurst burst;
            for (int i = 0; i < c.longItems; ++i)
                group.async(DispatchQueue::global(), [&] { sawIt += lastRan.waitFor(c.wait) ? 1 : 0; });
            group.async(DispatchQueue::global(), [&] { lastRan.set(); });
        }
        ASSERT_TRUE(group.wait(60));
        EXPECT_EQ(sawIt.load(), c.longItems) << "the last item ran only once the long ones had given up";
    }
}

// A pool item's main-queue items reach the main loop while the item goes on, here an item taken with more of
// the pool's work queued behind it: whether it keeps working or waits, with any kind of wait, for its own
// main-queue item, that item runs.
TEST(ThreadedBackend, APoolItemsMainQueueItemsReachTheLoopWhileItGoesOn) {
    for (const PlainWait how : {PlainWait::working, PlainWait::future, PlainWait::conditionVariable}) {
        SCOPED_TRACE(how == PlainWait::working  ? "working"
                     : how == PlainWait::future ? "future"
                                                : "condition variable");
        PlainEvent mainItemRan;
        std::atomic<bool> sawIt{false};
        std::atomic<int> finished{0};
        {
            HandOffBurst burst; // queued together: the worker that takes the first has the second waiting
            DispatchQueue::global()->async([&] {
                DispatchQueue::main()->async([&] { mainItemRan.set(); });
                sawIt = mainItemRan.waitFor(how);
                ++finished;
            });
            DispatchQueue::global()->async([&] { ++finished; });
        }
        ASSERT_TRUE(MainLoop::runUntil([&] { return finished.load() == 2; }, 60));
        EXPECT_TRUE(sawIt.load()) << "the main-queue item waited for the pool item that posted it";
    }
}

// The main queue runs its items in the order they were posted, across threads: an item one thread posts
// before it lets another thread post runs first, whether the first is a pool item with more work queued
// behind it or a thread in a burst.
TEST(ThreadedBackend, MainQueueItemsRunInTheOrderPostedAcrossThreads) {
    for (const bool fromPoolItem : {true, false}) {
        SCOPED_TRACE(fromPoolItem ? "posted by a pool item with more queued" : "posted inside a burst");
        std::vector<int> order; // main queue only
        std::atomic<int> finished{0};
        auto postBoth = [&] {
            DispatchQueue::main()->async([&] { order.push_back(1); });
            std::thread([&] { DispatchQueue::main()->async([&] { order.push_back(2); }); }).join();
        };
        if (fromPoolItem) {
            HandOffBurst burst;
            DispatchQueue::global()->async([&] {
                postBoth();
                ++finished;
            });
            DispatchQueue::global()->async([&] { ++finished; });
        } else {
            std::thread([&] {
                HandOffBurst burst;
                postBoth();
            }).join();
            finished = 2;
        }
        ASSERT_TRUE(MainLoop::runUntil([&] { return finished.load() == 2 && order.size() == 2; }, 60));
        EXPECT_EQ(order, (std::vector<int>{1, 2}));
    }
}

// Hand-offs between real threads in every state a waiter can be in (spinning, falling asleep, asleep, woken
// and not yet running): items from a producer to the pool, one at a time and waited for, in bursts, and
// spaced out, and from the pool to the main loop. A lost wake-up leaves an item unrun and the loop asleep
// (the watchdog ends the test then).
TEST(ThreadedBackend, HandOffsToThePoolAndTheMainLoopLoseNoWakeUp) {
    constexpr int kRounds = 3000;
    std::atomic<int> sent{0}, arrived{0};
    std::atomic<bool> producing{true};
    DispatchSemaphore reached(0); // an item reached the main loop
    auto toMain = [&] {
        DispatchQueue::main()->async([&] {
            ++arrived;
            reached.signal();
            if (!producing.load() && arrived.load() == sent.load())
                MainLoop::stop();
        });
    };
    std::thread producer([&] {
        const RunningWork producing_; // as a session's I/O thread: the pool's workers spin for it
        int outstanding = 0;
        for (int round = 0; round < kRounds; ++round) {
            switch (round % 3) {
            case 0: // one item, waited for: the worker and the loop have just gone idle for the next
                ++sent;
                DispatchQueue::global()->async(toMain);
                ASSERT_TRUE(reached.wait(30)) << "round " << round;
                break;
            case 1: { // a burst
                const int n = 2 + round % 7;
                {
                    HandOffBurst burst;
                    for (int i = 0; i < n; ++i) {
                        ++sent;
                        DispatchQueue::global()->async(toMain);
                    }
                }
                outstanding += n;
                break;
            }
            default: { // one item, then a pause of up to a few wake-ups' cost before the next
                ++sent;
                DispatchQueue::global()->async(toMain);
                ++outstanding;
                const auto until =
                    std::chrono::steady_clock::now() + std::chrono::microseconds(round % 5 * 25);
                while (std::chrono::steady_clock::now() < until) {
                }
                break;
            }
            }
            for (; outstanding > 0; --outstanding)
                ASSERT_TRUE(reached.wait(30)) << "round " << round;
        }
        producing = false;
        ++sent; // the last item, once nothing more comes, stops the loop
        DispatchQueue::global()->async(toMain);
    });
    std::mutex m;
    std::condition_variable cv;
    bool finished = false, stuck = false;
    std::thread watchdog([&] {
        std::unique_lock lock(m);
        if (!cv.wait_for(lock, std::chrono::seconds(120), [&] { return finished; })) {
            stuck = true;
            MainLoop::stop();
        }
    });
    MainLoop::run();
    {
        std::lock_guard lock(m);
        finished = true;
    }
    cv.notify_all();
    watchdog.join();
    producer.join();
    EXPECT_FALSE(stuck) << "an item was never run: arrived " << arrived.load() << " of " << sent.load();
    EXPECT_EQ(arrived.load(), sent.load());
}

// The event count the pool's workers and the main loop park on, on its own: several producers hand items
// one at a time to several consumers that park whenever none is there (every item a sleep and a wake, or a
// race between the two), and a ping-pong between two threads makes each turn a park. A lost wake-up
// leaves a consumer asleep with items queued: the waits on the outcome end the test then.
TEST(ThreadedBackend, AnEventCountLosesNoWakeUpBetweenManyProducersAndSleepers) {
    constexpr int kProducers = 4, kConsumers = 3, kEach = 5000;
    EventCount items;
    std::mutex m;
    int queued = 0, taken = 0; // guarded by m
    std::atomic<bool> over{false};
    DispatchSemaphore allTaken(0);
    std::vector<std::thread> threads;
    for (int c = 0; c < kConsumers; ++c)
        threads.emplace_back([&] {
            std::unique_lock lock(m);
            for (;;) {
                while (queued == 0 && !over.load()) {
                    const EventCount::Key key = items.prepareWait();
                    lock.unlock();
                    items.wait(key);
                    lock.lock();
                }
                if (queued == 0)
                    return;
                --queued;
                if (++taken == kProducers * kEach)
                    allTaken.signal();
            }
        });
    for (int p = 0; p < kProducers; ++p)
        threads.emplace_back([&] {
            for (int i = 0; i < kEach && !over.load(); ++i) {
                {
                    std::lock_guard lock(m);
                    ++queued;
                }
                items.notifyOne();
                if (i % 64 == 0) // now and then, until the consumers emptied the queue: they park again
                    for (bool empty = false; !empty && !over.load(); std::this_thread::yield()) {
                        std::lock_guard lock(m);
                        empty = queued == 0;
                    }
            }
        });
    const bool done = allTaken.wait(120);
    {
        std::lock_guard lock(m);
        EXPECT_TRUE(done) << "taken " << taken << ", left queued " << queued;
        over = true;
    }
    items.notifyAll();
    for (auto& t : threads)
        t.join();

    // Two threads taking turns: each parks until the other's turn has ended. A watchdog ends the game when
    // a turn is lost (both parked for good).
    constexpr int kTurns = 20000;
    EventCount turned;
    std::atomic<int> turn{0};
    std::atomic<bool> stuck{false};
    auto play = [&](int side) {
        for (int i = side; i < kTurns && !stuck.load(); i += 2) {
            for (;;) {
                const EventCount::Key key = turned.prepareWait();
                if (turn.load() == i || stuck.load()) {
                    turned.cancelWait();
                    break;
                }
                turned.wait(key);
            }
            turn.store(i + 1);
            turned.notifyAll();
        }
    };
    DispatchSemaphore played(0);
    std::thread other([&] {
        play(1);
        played.signal();
    });
    std::thread watchdog([&] {
        if (!played.wait(120)) {
            stuck = true;
            turned.notifyAll();
        }
    });
    play(0);
    other.join();
    watchdog.join();
    EXPECT_FALSE(stuck.load()) << "a turn was lost after " << turn.load();

    // A notify between the announcement and the wait is not lost: the wait returns at once. A wait that no
    // notify ends returns false at its deadline.
    const EventCount::Key key = turned.prepareWait();
    turned.notifyOne();
    EXPECT_TRUE(turned.waitUntil(key, std::chrono::steady_clock::now() + std::chrono::hours(1)));
    EXPECT_FALSE(turned.waitUntil(turned.prepareWait(), std::chrono::steady_clock::now()));
}

// Work an idle queue runs on the thread that offers it is the queue's running operation for everyone else:
// a wait for the queue's operations waits for it, and an operation added meanwhile runs after it, not beside.
TEST(ThreadedBackend, WorkRunOnAnIdleQueueIsWaitedForAndKeepsASerialQueueSerial) {
    auto queue = OperationQueue::create("com.test.inline.threads");
    queue->setMaxConcurrentOperationCount(1);
    std::atomic<bool> started{false};
    std::atomic<bool> release{false};
    std::atomic<bool> inlineDone{false};
    std::atomic<bool> overlapped{false};
    std::atomic<bool> addedRan{false};
    std::thread offerer([&] {
        std::function<void()> work = [&] {
            started = true;
            while (!release.load())
                std::this_thread::yield();
            inlineDone = true;
        };
        EXPECT_TRUE(queue->runIfIdle(work));
    });
    while (!started.load())
        std::this_thread::yield();
    std::atomic<bool> waited{false};
    std::thread waiter([&] {
        queue->waitUntilAllOperationsAreFinished();
        waited = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(waited.load()) << "the wait returned while the work ran";
    EXPECT_EQ(queue->operationCount(), 1u);
    queue->addOperationWithBlock([&] {
        overlapped = !inlineDone.load();
        addedRan = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(addedRan.load()) << "a serial queue ran an operation beside the work";
    EXPECT_EQ(queue->operationCount(), 2u);
    release = true;
    offerer.join();
    waiter.join();
    EXPECT_TRUE(addedRan.load());
    EXPECT_FALSE(overlapped.load());
    EXPECT_EQ(queue->operationCount(), 0u);
}

// Which threads may not start: spawnThread fails for a label that starts with this (EAGAIN, as when the
// process is out of threads or of memory for a stack). Empty: every thread starts.
std::mutex refusedMutex;
std::string refusedLabels; // refusedMutex
std::atomic<int> refusals{0};

int refuseSpawn(std::string_view label) {
    std::lock_guard lock(refusedMutex);
    if (refusedLabels.empty() || label.substr(0, refusedLabels.size()) != refusedLabels)
        return 0;
    ++refusals;
    return EAGAIN;
}

void refuseThreads(std::string prefix) {
    setThreadSpawnCheck(&refuseSpawn);
    std::lock_guard lock(refusedMutex);
    refusedLabels = std::move(prefix);
}

// A queue whose thread cannot be started keeps its work and the process goes on: the pool with none of its
// workers, or fewer, a serial queue, the timer thread. Each runs its work once a thread can be had, at the
// next hand-off to it; a sync onto a serial queue without a thread runs the queue's earlier work first, on
// the caller's thread.
TEST(ThreadedBackend, WorkForAThreadThatCannotStartWaitsForOneAndNothingEnds) {
    // The pool with no worker at all.
    refuseThreads("global-pool");
    std::atomic<int> ran{0};
    DispatchQueue::global()->async([&] { ++ran; });
    EXPECT_GE(refusals.load(), 1);
    EXPECT_EQ(ran.load(), 0);
    refuseThreads("");
    DispatchQueue::global()->async([&] { ++ran; });
    ASSERT_TRUE(MainLoop::runUntil([&] { return ran.load() == 2; }, 20)) << "the first item was dropped";

    // A serial queue: its work waits, and a sync runs it before its own block.
    refuseThreads("no-thread");
    auto q = DispatchQueue::makeSerial("no-thread");
    std::vector<int> order; // q only
    q->async([&] { order.push_back(1); });
    q->async([&] { order.push_back(2); });
    q->sync([&] { order.push_back(3); });
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    q->async([&] { order.push_back(4); });
    refuseThreads("");
    q->async([&] { order.push_back(5); });
    EXPECT_EQ(q->sync([&] { return order; }), (std::vector<int>{1, 2, 3, 4, 5}));

    // The timer thread.
    refuseThreads("timer");
    std::atomic<int> fired{0};
    DispatchQueue::global()->asyncAfter(0.001, [&] { ++fired; });
    refuseThreads("");
    DispatchQueue::global()->asyncAfter(0.001, [&] { ++fired; });
    ASSERT_TRUE(MainLoop::runUntil([&] { return fired.load() == 2; }, 20)) << "the first timer was dropped";

    // The pool's watch of the long-item mark: a burst's wake-up then comes at once.
    refuseThreads("pool-watch");
    {
        std::atomic<bool> itemRan{false};
        std::thread burstThread([&] {
            HandOffBurst burst;
            DispatchQueue::global()->async([&] { itemRan = true; });
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (!itemRan.load() && std::chrono::steady_clock::now() < until) {
            }
        });
        burstThread.join();
        EXPECT_TRUE(itemRan.load());
    }
    refuseThreads("");
}

TEST(ThreadedBackend, WallDeadlineFires) {
    auto q = DispatchQueue::makeSerial("wall");
    std::atomic<bool> fired{false};
    q->asyncAt(Clock::now() + 0.02, [&] { fired = true; });
    EXPECT_TRUE(MainLoop::runUntil([&] { return fired.load(); }, 5));
}

TEST(ThreadedBackend, SkippingTheClockFiresWhatFallsDueInOrderAndNothingLater) {
    const auto realStart = std::chrono::steady_clock::now();
    const double uptime0 = Clock::uptime();
    const double wall0 = Clock::now();
    const std::int64_t mono0 = Clock::monotonicNanos();
    auto q = DispatchQueue::makeSerial("skipped");
    std::mutex m;
    std::vector<std::pair<std::string, double>> fired; // what fired, with the uptime it read
    auto record = [&](std::string what) {
        return [&, what] {
            std::lock_guard lock(m);
            fired.emplace_back(what, Clock::uptime());
        };
    };
    auto count = [&] {
        std::lock_guard lock(m);
        return fired.size();
    };
    DispatchQueue::main()->asyncAfter(5, record("cancelled")).cancel();
    (void)q->asyncAfter(1799, record("1799 s"));
    (void)q->asyncAt(wall0 + 900, record("wall +900 s"));
    (void)DispatchQueue::main()->asyncAfter(1801, record("1801 s"));

    auto next = ClockSkip::nextDeadline();
    ASSERT_TRUE(next);
    EXPECT_NEAR(*next, uptime0 + 900, 0.5) << "the cancelled timer no longer counts";

    ClockSkip::skipBy(1800);
    ASSERT_TRUE(MainLoop::runUntil([&] { return count() >= 2; }, 5));
    MainLoop::runUntil([] { return false; }, 0.05); // a later fire would show by now
    {
        std::lock_guard lock(m);
        ASSERT_EQ(fired.size(), 2u);
        EXPECT_EQ(fired[0].first, "wall +900 s");
        EXPECT_EQ(fired[1].first, "1799 s");
    }
    EXPECT_GE(Clock::uptime() - uptime0, 1800);
    EXPECT_GE(Clock::now() - wall0, 1800);
    EXPECT_GE(Clock::monotonicNanos() - mono0, std::int64_t{1800} * 1000000000);
    EXPECT_GE(ClockSkip::skipped(), 1800 - 0.5);

    // Skipped to a timer's deadline, the timer reads its own due time.
    next = ClockSkip::nextDeadline();
    ASSERT_TRUE(next);
    EXPECT_NEAR(*next, uptime0 + 1801, 0.5);
    ClockSkip::skipTo(*next);
    ASSERT_TRUE(MainLoop::runUntil([&] { return count() == 3; }, 5));
    {
        std::lock_guard lock(m);
        EXPECT_EQ(fired[2].first, "1801 s");
        EXPECT_NEAR(fired[2].second, *next, 0.25);
    }
    EXPECT_FALSE(ClockSkip::nextDeadline());
    ClockSkip::skipTo(Clock::uptime() - 100);
    EXPECT_GE(Clock::uptime(), *next) << "the clock never goes back";
    EXPECT_LT(std::chrono::steady_clock::now() - realStart, std::chrono::seconds(1));
}

} // namespace
