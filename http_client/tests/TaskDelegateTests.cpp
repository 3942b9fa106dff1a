/*
 * Tests the per-task delegates (TaskDelegate, DataTaskDelegate, UploadTaskDelegate,
 * DownloadTaskDelegate) by calling their session callbacks by hand, against a scripted network
 * rather than a live transport. Each test builds a delegate over a task from the fixture's
 * ephemeral session. It then calls didReceiveData, didCompleteWithError, didReceiveChallenge and
 * the like directly. Finally it checks what the delegate kept and answered: its suspended queue,
 * buffered data, progress, error, challenge dispositions, redirect and cache answers, and where
 * finished downloads land. Tasks come in two kinds: answered ones run to a response with a
 * Content-Length of 10, and idle ones that were never resumed and so have no response.
 */
#include "http_client/TaskDelegate.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

#include "http_client/ServerTrustPolicy.hpp"
#include "platform/dispatch/Backend.hpp"
#include "platform/foundation/FileManager.hpp"
#include "platform/net/ScriptedTransport.hpp"
#include "platform/net/SimNetwork.hpp"
#include "platform/net/URLSession.hpp"

namespace Zavorida {
namespace {

using Disposition = plat::URLSessionAuthChallengeDisposition;
using plat::Virtual;

// Only the /sized path gets a scripted route; idle tasks point at /idle, which has none, and are
// never resumed.
class TaskDelegateTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Keeps a pointer to the scripted transport the simulated network now uses, so routes can
        // be added to it.
        script = &plat::sim::Network::useScripted();
        // The Content-Length header gives the response an expectedContentLength of 10, which the
        // progress totals below are compared against.
        script->route("GET", "https://api.example.test/sized",
                      plat::ScriptedReply::text(200, "0123456789").withHeader("Content-Length", "10"));
        session = plat::URLSession::make(plat::URLSessionConfiguration::ephemeral());
    }
    // Cancels whatever tasks a test left behind and invalidates the session after every test.
    void TearDown() override { session->invalidateAndCancel(); }

    // A task that has been answered, so that it has a response.
    std::shared_ptr<plat::URLSessionTask> answeredTask() {
        auto task = session->dataTask(*plat::URL::parse("https://api.example.test/sized"));
        task->resume();
        // Drives the scripted reply to the end, so the task carries its response before any
        // delegate is built over it.
        Virtual::runUntilIdle();
        EXPECT_TRUE(task->response());
        return task;
    }
    // Never resumed, so task->response() stays empty; this is what the "no response" branches
    // below rely on.
    std::shared_ptr<plat::URLSessionTask> idleTask() {
        return session->dataTask(*plat::URL::parse("https://api.example.test/idle"));
    }

    plat::ScriptedTransport* script = nullptr;
    std::shared_ptr<plat::URLSession> session;
};

TEST_F(TaskDelegateTest, QueueStaysSuspendedUntilCompletionAndKeepsTheFirstError) {
    auto task = idleTask();
    TaskDelegate delegate(task);
    std::vector<int> ran;
    // Added while the delegate's queue is still suspended, so the runUntilIdle below must leave it
    // unrun.
    delegate.queue()->addOperationWithBlock([&] { ran.push_back(1); });
    Virtual::runUntilIdle();
    EXPECT_TRUE(ran.empty());
    // The queue is serial and runs at utility quality of service.
    EXPECT_EQ(delegate.queue()->maxConcurrentOperationCount(), 1);
    EXPECT_EQ(delegate.queue()->qualityOfService(), plat::QoS::utility);

    // An error set before completion must survive: the completion's own error (-1001) is not
    // allowed to replace it.
    delegate.setError(AnyError(plat::Error("creation", 1)));
    // Default completion handling resumes the queue, so the block queued earlier runs on the next
    // runUntilIdle.
    delegate.didCompleteWithError(*session, task, plat::Error("NSURLErrorDomain", -1001));
    Virtual::runUntilIdle();
    EXPECT_EQ(ran, std::vector<int>{1});
    EXPECT_EQ(delegate.error()->platformError()->domain, "creation");
    // Once released the queue runs new operations at once.
    delegate.queue()->addOperationWithBlock([&] { ran.push_back(2); });
    Virtual::runUntilIdle();
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
}

TEST_F(TaskDelegateTest, CompletionOverrideReplacesTheDefaultAndKeepsTheQueueSuspended) {
    auto task = idleTask();
    TaskDelegate delegate(task);
    bool ran = false;
    int overrideCalls = 0;
    delegate.queue()->addOperationWithBlock([&] { ran = true; });
    // With an override installed, the default completion path is skipped entirely: the queue is
    // never resumed and no error is recorded, as the checks below show.
    delegate.setTaskDidCompleteWithError([&](plat::URLSession&, const auto&, const auto& error) {
        ++overrideCalls;
        EXPECT_EQ(error->code, -1);
    });
    delegate.didCompleteWithError(*session, task, plat::Error("NSURLErrorDomain", -1));
    Virtual::runUntilIdle();
    EXPECT_EQ(overrideCalls, 1);
    EXPECT_FALSE(ran);
    EXPECT_FALSE(delegate.error());
}

TEST_F(TaskDelegateTest, ReceivedDataIsBufferedOrStreamedAndCounted) {
    auto task = answeredTask();
    DataTaskDelegate buffered(task);
    std::vector<std::int64_t> reported;
    // Reports are posted to the main queue, so none appear until runUntilIdle runs that queue.
    buffered.setProgressHandler(
        ProgressHandler{[&](const ProgressPtr& p) { reported.push_back(p->completedUnitCount()); },
                        plat::DispatchQueue::main()});
    buffered.didReceiveData(*session, task, {'a', 'b'});
    // initialResponseTime is stamped on the first chunk only; the second chunk must leave it
    // unchanged.
    const auto first = buffered.initialResponseTime();
    ASSERT_TRUE(first);
    buffered.didReceiveData(*session, task, {'c'});
    EXPECT_EQ(buffered.initialResponseTime(), first);
    EXPECT_EQ(buffered.data(), (plat::Data{'a', 'b', 'c'}));
    // The total is taken from the response's expected length, which is 10 here, even though only 3
    // bytes arrive.
    EXPECT_EQ(buffered.progress()->totalUnitCount(), task->response()->expectedContentLength());
    EXPECT_EQ(buffered.progress()->completedUnitCount(), 3);
    EXPECT_TRUE(reported.empty()) << "progress is reported asynchronously";
    Virtual::runUntilIdle();
    // There is one report per didReceiveData call. Each report reads the shared progress object
    // when it runs, so both see the final count of 3 rather than 2 and then 3.
    EXPECT_EQ(reported, (std::vector<std::int64_t>{3, 3}));

    auto unanswered = idleTask();
    DataTaskDelegate streamed(unanswered);
    plat::Data chunks;
    // With a data stream set, chunks go to the stream and bypass the buffer. data() stays absent,
    // but totalBytesReceived still counts the bytes.
    streamed.setDataStream([&](const plat::Data& d) { chunks.insert(chunks.end(), d.begin(), d.end()); });
    streamed.didReceiveData(*session, unanswered, {'x', 'y'});
    EXPECT_FALSE(streamed.data());
    EXPECT_EQ(chunks, (plat::Data{'x', 'y'}));
    EXPECT_EQ(streamed.totalBytesReceived(), 2);
    // With no response there is no known length, so the total becomes -1 once data arrives.
    EXPECT_EQ(streamed.progress()->totalUnitCount(), -1);

    DataTaskDelegate overridden(task);
    // The override replaces the default handling. Only initialResponseTime is still recorded;
    // there is no counting and no buffering.
    overridden.setDataTaskDidReceiveData([](plat::URLSession&, const auto&, const plat::Data&) {});
    overridden.didReceiveData(*session, task, {'z'});
    EXPECT_TRUE(overridden.initialResponseTime());
    EXPECT_EQ(overridden.totalBytesReceived(), 0);
    // Unlike the streamed delegate, this one has an empty buffer rather than none at all.
    EXPECT_EQ(overridden.data(), plat::Data{});
}

TEST_F(TaskDelegateTest, ProgressHoldsWhatWasReceivedWheneverItIsFirstAskedFor) {
    auto task = answeredTask();
    DataTaskDelegate early(task);
    DataTaskDelegate late(task);
    // early asks for its progress before any data arrives; late asks only afterwards.
    const auto watched = early.progress();
    for (auto* delegate : {&early, &late}) {
        delegate->didReceiveData(*session, task, {'a', 'b'});
        delegate->didReceiveData(*session, task, {'c'});
    }
    // The object handed out first is updated in place rather than being replaced.
    EXPECT_EQ(early.progress(), watched) << "the object asked for first is the one kept up to date";
    const auto asked = late.progress();
    EXPECT_EQ(late.progress(), asked);
    for (const auto& progress : {watched, asked}) {
        EXPECT_EQ(progress->completedUnitCount(), 3);
        EXPECT_EQ(progress->totalUnitCount(), task->response()->expectedContentLength());
    }

    // setTask drops the old progress object. A fresh task with no data yet reports a total of 0,
    // not the -1 that data on an unanswered task produces.
    late.setTask(idleTask());
    EXPECT_NE(late.progress(), asked);
    EXPECT_EQ(late.progress()->completedUnitCount(), 0);
    EXPECT_EQ(late.progress()->totalUnitCount(), 0);
    EXPECT_EQ(asked->completedUnitCount(), 3) << "the last task's progress stays as it ended";
}

TEST_F(TaskDelegateTest, ANewTaskResetsThePerTaskState) {
    auto task = answeredTask();
    UploadTaskDelegate delegate(task);
    delegate.setCredential(plat::URLCredential("u", "p", plat::URLCredentialPersistence::none));
    delegate.didReceiveData(*session, task, {'a'});
    // Sending 4 bytes of 8 expected gives an upload progress of 4/8, kept apart from the download
    // progress.
    delegate.didSendBodyData(*session, task, 4, 4, 8);
    delegate.setError(AnyError(plat::Error("x", 1)));
    const auto oldProgress = delegate.progress();
    const auto oldUpload = delegate.uploadProgress();
    EXPECT_EQ(oldUpload->completedUnitCount(), 4);
    EXPECT_EQ(oldUpload->totalUnitCount(), 8);

    auto next = idleTask();
    // setTask clears the error, initialResponseTime, buffer, byte count and both progress objects,
    // but keeps the credential.
    delegate.setTask(next);
    EXPECT_EQ(delegate.task(), next);
    EXPECT_FALSE(delegate.error());
    EXPECT_FALSE(delegate.initialResponseTime());
    EXPECT_EQ(delegate.data(), plat::Data{});
    EXPECT_EQ(delegate.totalBytesReceived(), 0);
    EXPECT_NE(delegate.progress(), oldProgress);
    EXPECT_NE(delegate.uploadProgress(), oldUpload);
    EXPECT_TRUE(delegate.credential()) << "the credential outlives a retry";
}

// setTaskMetrics and setMetrics write the same std::any slot, so whichever was called last wins.
// An empty std::any clears it.
TEST_F(TaskDelegateTest, TheMetricsSlotGivesBackWhatWasStoredLast) {
    TaskDelegate delegate(idleTask());
    EXPECT_FALSE(delegate.metrics().has_value());
    const auto metrics = std::make_shared<const plat::URLSessionTaskMetrics>();
    using Metrics = std::shared_ptr<const plat::URLSessionTaskMetrics>;
    delegate.setTaskMetrics(metrics);
    EXPECT_EQ(std::any_cast<Metrics>(delegate.metrics()), metrics);
    delegate.setMetrics(std::string("another object"));
    EXPECT_EQ(std::any_cast<std::string>(delegate.metrics()), "another object");
    delegate.setTaskMetrics(metrics);
    EXPECT_EQ(std::any_cast<Metrics>(delegate.metrics()), metrics);
    delegate.setMetrics(std::any());
    EXPECT_FALSE(delegate.metrics().has_value());
}

TEST_F(TaskDelegateTest, ChallengesFollowTrustPolicyThenStoredCredentials) {
    auto task = idleTask();
    TaskDelegate delegate(task);
    std::optional<std::pair<Disposition, std::optional<plat::URLCredential>>> answer;
    const auto capture = [&](Disposition d, std::optional<plat::URLCredential> c) { answer.emplace(d, c); };

    plat::URLAuthenticationChallenge basic;
    basic.protectionSpace.host = "api.example.test";
    basic.protectionSpace.authenticationMethod = plat::NSURLAuthenticationMethodHTTPBasic;
    // With no stored credential, a Basic challenge falls back to the session's default handling.
    delegate.didReceiveChallenge(*session, task, basic, capture);
    EXPECT_EQ(answer->first, Disposition::performDefaultHandling);

    const plat::URLCredential stored("user", "secret", plat::URLCredentialPersistence::forSession);
    delegate.setCredential(stored);
    // A stored credential answers a fresh challenge directly.
    delegate.didReceiveChallenge(*session, task, basic, capture);
    EXPECT_EQ(answer->first, Disposition::useCredential);
    EXPECT_EQ(answer->second, stored);
    // After one failure the stored credential is not offered again: the protection space is
    // rejected with no credential.
    basic.previousFailureCount = 1;
    delegate.didReceiveChallenge(*session, task, basic, capture);
    EXPECT_EQ(answer->first, Disposition::rejectProtectionSpace);
    EXPECT_FALSE(answer->second);

    // Server trust: no manager, then a manager that rejects, then one that accepts.
    auto trust = plat::SecTrust::create({}, {}).trust;
    plat::URLAuthenticationChallenge serverTrust;
    serverTrust.protectionSpace.host = "api.example.test";
    serverTrust.protectionSpace.authenticationMethod = plat::NSURLAuthenticationMethodServerTrust;
    serverTrust.protectionSpace.serverTrust = trust;
    // No ServerTrustPolicyManager is attached to the session yet, so server trust is left to
    // default handling.
    delegate.didReceiveChallenge(*session, task, serverTrust, capture);
    EXPECT_EQ(answer->first, Disposition::performDefaultHandling);
    // attach replaces any manager already on the session; the second attach below takes over from
    // this one. The custom evaluation returns false, which cancels the challenge.
    ServerTrustPolicyManager::attach(
        session, std::make_shared<ServerTrustPolicyManager>(std::map<std::string, ServerTrustPolicy>{
                     {"api.example.test",
                      ServerTrustPolicy::customEvaluation([](const auto&, const auto&) { return false; })}}));
    delegate.didReceiveChallenge(*session, task, serverTrust, capture);
    EXPECT_EQ(answer->first, Disposition::cancelAuthenticationChallenge);
    ServerTrustPolicyManager::attach(
        session, std::make_shared<ServerTrustPolicyManager>(std::map<std::string, ServerTrustPolicy>{
                     {"api.example.test", ServerTrustPolicy::disableEvaluation()}}));
    // With evaluation disabled, the challenge is accepted with a credential built from the
    // challenge's own server trust.
    delegate.didReceiveChallenge(*session, task, serverTrust, capture);
    EXPECT_EQ(answer->first, Disposition::useCredential);
    ASSERT_TRUE(answer->second);
    EXPECT_EQ(answer->second->serverTrust(), trust);
    // A host missing from the policy map has no policy, so it goes back to default handling.
    serverTrust.protectionSpace.host = "other.example.test";
    delegate.didReceiveChallenge(*session, task, serverTrust, capture);
    EXPECT_EQ(answer->first, Disposition::performDefaultHandling);
}

TEST_F(TaskDelegateTest, RedirectionAndResponseOverrides) {
    auto task = answeredTask();
    DataTaskDelegate delegate(task);
    const auto proposed = plat::URLRequest(*plat::URL::parse("https://api.example.test/next"));
    std::optional<std::optional<plat::URLRequest>> followed;
    // With no override, the proposed redirect request is passed on unchanged.
    delegate.willPerformHTTPRedirection(*session, task, *task->response(), proposed,
                                        [&](std::optional<plat::URLRequest> r) { followed = r; });
    ASSERT_TRUE(followed && *followed);
    EXPECT_EQ((*followed)->url()->absoluteString(), "https://api.example.test/next");
    // The override returns no request, so the completion receives an empty optional, meaning the
    // redirect is not followed.
    delegate.setTaskWillPerformHTTPRedirection(
        [](auto&, const auto&, const auto&, const auto&) { return std::optional<plat::URLRequest>(); });
    delegate.willPerformHTTPRedirection(*session, task, *task->response(), proposed,
                                        [&](std::optional<plat::URLRequest> r) { followed = r; });
    EXPECT_FALSE(*followed);

    std::optional<plat::URLSessionResponseDisposition> disposition;
    // Receiving a response allows the task to go on and records the response's
    // expectedContentLength on the delegate.
    delegate.didReceiveResponse(*session, task, *task->response(), [&](auto d) { disposition = d; });
    EXPECT_EQ(disposition, plat::URLSessionResponseDisposition::allow);
    EXPECT_EQ(delegate.expectedContentLength(), task->response()->expectedContentLength());
}

TEST_F(TaskDelegateTest, WillCacheResponseAnswersWithTheOverrideOrTheProposal) {
    auto task = answeredTask();
    DataTaskDelegate delegate(task);
    const plat::CachedURLResponse proposed{
        task->response(), {'b'}, std::nullopt, plat::URLCacheStoragePolicy::allowed};
    std::vector<std::optional<plat::CachedURLResponse>> answers;
    const auto record = [&](std::optional<plat::CachedURLResponse> answer) { answers.push_back(answer); };
    // With no override, the proposed cached response is handed back as it is.
    delegate.willCacheResponse(*session, task, proposed, record);
    // The override keeps the offered response but narrows its storage policy to memory only.
    delegate.setDataTaskWillCacheResponse([](auto&, const auto&, const plat::CachedURLResponse& offered) {
        auto memoryOnly = offered;
        memoryOnly.storagePolicy = plat::URLCacheStoragePolicy::allowedInMemoryOnly;
        return std::optional<plat::CachedURLResponse>(memoryOnly);
    });
    delegate.willCacheResponse(*session, task, proposed, record);
    delegate.setDataTaskWillCacheResponse(
        [](auto&, const auto&, const auto&) { return std::optional<plat::CachedURLResponse>(); });
    delegate.willCacheResponse(*session, task, proposed, record);
    ASSERT_EQ(answers.size(), 3u);
    ASSERT_TRUE(answers[0] && answers[1]);
    EXPECT_EQ(answers[0]->storagePolicy, plat::URLCacheStoragePolicy::allowed);
    EXPECT_EQ(answers[0]->data, plat::Data{'b'});
    EXPECT_EQ(answers[1]->storagePolicy, plat::URLCacheStoragePolicy::allowedInMemoryOnly);
    EXPECT_FALSE(answers[2]) << "none means: do not cache";
}

// The two named options are distinct flags that together give a rawValue of 3; an empty set is 0.
TEST(DownloadOptionsTest, ActAsASetOfBits) {
    const DownloadOptions create = DownloadOptions::createIntermediateDirectories();
    const DownloadOptions remove = DownloadOptions::removeExistingFile();
    const DownloadOptions both{create, remove};
    EXPECT_EQ(both.rawValue, 3u);
    EXPECT_EQ(DownloadOptions{}.rawValue, 0u);
    EXPECT_TRUE((DownloadOptions{}).isEmpty());
    EXPECT_EQ((DownloadOptions{create}), create);

    // {create, remove} minus the elements they share with {create} leaves {remove}. Because create
    // and remove are disjoint, their symmetric difference is their union.
    EXPECT_EQ(both.symmetricDifference(create), remove);
    EXPECT_EQ(create ^ remove, both);
    EXPECT_EQ(both.subtracting(create), remove);
    // Subtracting a superset leaves the empty set.
    EXPECT_EQ(create - both, DownloadOptions{});
    EXPECT_TRUE(create.isSubset(both));
    EXPECT_FALSE(both.isSubset(create));
    EXPECT_TRUE(both.isSuperset(remove));
    EXPECT_FALSE(remove.isSuperset(both));
    // The empty set is a subset of every set.
    EXPECT_TRUE(DownloadOptions{}.isSubset(create));
    EXPECT_TRUE(create.isDisjoint(remove));
    EXPECT_FALSE(both.isDisjoint(remove));

    DownloadOptions options;
    // insert returns whether the element was new, paired with the member now in the set.
    const auto first = options.insert(create);
    EXPECT_TRUE(first.first);
    EXPECT_EQ(first.second, create);
    const auto again = options.insert(create);
    EXPECT_FALSE(again.first) << "already a member";
    EXPECT_EQ(again.second, create);
    options.insert(remove);
    EXPECT_EQ(options, both);

    // remove returns the part of its argument that was actually in the set: the whole of create
    // here, nothing (nullopt) once it is gone, and only remove when both are passed.
    EXPECT_EQ(options.remove(create), create);
    EXPECT_EQ(options, remove);
    EXPECT_EQ(options.remove(create), std::nullopt) << "not a member";
    EXPECT_EQ(options.remove(both), remove) << "the part that was in the set";
    EXPECT_TRUE(options.isEmpty());
}

// Adds a per-process temporary folder, created before each test and removed after it; the pid in
// the name keeps concurrent test processes apart.
class DownloadTaskDelegateTest : public TaskDelegateTest {
protected:
    void SetUp() override {
        TaskDelegateTest::SetUp();
        std::filesystem::create_directories(folder);
    }
    // The folder is removed before the base teardown invalidates the session.
    void TearDown() override {
        std::filesystem::remove_all(folder);
        TaskDelegateTest::TearDown();
    }
    // Writes the contents under the folder and returns a file URL for them; a failed write fails
    // the current test.
    plat::URL file(const std::string& name, std::string_view contents) {
        const auto path = (folder / name).string();
        EXPECT_TRUE(plat::writeData(path, plat::Data(contents.begin(), contents.end())));
        return plat::URL::file(path);
    }
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("zavorida-taskdelegate-" + std::to_string(::getpid()));
};

TEST_F(DownloadTaskDelegateTest, FinishedFilesMoveToTheirDestination) {
    auto task = answeredTask();
    // The target lies under a/b, which exists only when a case creates it.
    const auto target = plat::URL::file((folder / "a/b/file.txt").string());
    struct Case {
        const char* name;
        DownloadOptions options;
        bool existing;
        bool moved;
    };
    // Without createIntermediateDirectories the missing parent makes the move fail. With only that
    // option, an existing file blocks the move because it is not removed first. With both options,
    // the old file is replaced.
    const Case cases[] = {
        {"missing parent without the option", {}, false, false},
        {"both options over an existing file",
         DownloadOptions::createIntermediateDirectories() | DownloadOptions::removeExistingFile(), true,
         true},
        {"existing file kept without the option", DownloadOptions::createIntermediateDirectories(), true,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the previous case's directories so each case starts from its own stated state.
        std::filesystem::remove_all(folder / "a");
        if (c.existing) {
            std::filesystem::create_directories(folder / "a/b");
            file("a/b/file.txt", "old");
        }
        const auto temporary = file("download.tmp", "new");
        DownloadTaskDelegate delegate(task);
        // The destination closure receives the temporary URL and the task's response; both are
        // checked inside it.
        delegate.setDestination([&](const plat::URL& from, const plat::HTTPURLResponse& response) {
            EXPECT_EQ(from, temporary);
            EXPECT_EQ(response.statusCode(), 200);
            return DownloadDestinationResult{target, c.options};
        });
        delegate.didFinishDownloadingToURL(*session, task, temporary);
        // Both URLs are recorded even when the move fails. An error is set only when the move
        // fails.
        EXPECT_EQ(delegate.temporaryURL(), temporary);
        EXPECT_EQ(delegate.destinationURL(), target);
        EXPECT_EQ(delegate.error().has_value(), !c.moved);
        const auto content = plat::readData(target.path());
        if (c.moved) {
            EXPECT_EQ(content.value(), (plat::Data{'n', 'e', 'w'}));
        }
    }
    // Combining the options with | gives the same bits as brace construction.
    EXPECT_EQ(
        (DownloadOptions::createIntermediateDirectories() | DownloadOptions::removeExistingFile()).rawValue,
        3u);

    // Without a destination, or without a response, the file stays where the session left it.
    const auto temporary = file("left.tmp", "x");
    DownloadTaskDelegate noDestination(task);
    noDestination.didFinishDownloadingToURL(*session, task, temporary);
    EXPECT_EQ(noDestination.temporaryURL(), temporary);
    // With no destination closure, only the temporary URL is recorded.
    EXPECT_FALSE(noDestination.destinationURL());
    auto unanswered = idleTask();
    DownloadTaskDelegate noResponse(unanswered);
    // The closure needs an HTTP response, so with an unanswered task it cannot be used. No
    // destination is recorded and the temporary file is left where it is.
    noResponse.setDestination([&](const auto&, const auto&) {
        return DownloadDestinationResult{target, {}};
    });
    noResponse.didFinishDownloadingToURL(*session, unanswered, temporary);
    EXPECT_FALSE(noResponse.destinationURL());
    EXPECT_TRUE(std::filesystem::exists(temporary.path()));
}

TEST_F(DownloadTaskDelegateTest, ResumeDataAndProgress) {
    auto task = idleTask();
    DownloadTaskDelegate delegate(task);
    // Writing 5 of 20 expected bytes stamps initialResponseTime and sets the progress to 5/20.
    delegate.didWriteData(*session, task, 5, 5, 20);
    EXPECT_TRUE(delegate.initialResponseTime());
    EXPECT_EQ(delegate.progress()->completedUnitCount(), 5);
    EXPECT_EQ(delegate.progress()->totalUnitCount(), 20);
    // Resuming at offset 7 of 30 overwrites both counts rather than adding to them.
    delegate.didResumeAtOffset(*session, task, 7, 30);
    EXPECT_EQ(delegate.progress()->completedUnitCount(), 7);
    EXPECT_EQ(delegate.progress()->totalUnitCount(), 30);

    plat::Dictionary info;
    // The resume data travels in the error's user info under the platform's resume-data key.
    info.set(plat::NSURLSessionDownloadTaskResumeData, plat::Value(plat::Data{1, 2, 3}));
    // Completion takes the resume data out of the error. It is exposed both as resumeData() and as
    // data(), and the error itself is kept.
    delegate.didCompleteWithError(*session, task, plat::Error("NSURLErrorDomain", -999, info));
    EXPECT_EQ(delegate.resumeData(), (plat::Data{1, 2, 3}));
    EXPECT_EQ(delegate.data(), (plat::Data{1, 2, 3}));
    EXPECT_EQ(delegate.error()->platformError()->code, -999);
}

} // namespace
} // namespace Zavorida
