// Events uploads against devserver over HTTPS: the request as the server sees it, what a finished, failed
// and retried upload leaves behind, the uploader's own errors, one task per unique name, the session's
// power-dependent settings, and pinning when the kit host is not in debug mode.

#include "event_kit/ZDADidivarController.hpp"
#include "event_kit/ZDAUploader.hpp"
#include "event_kit/tests/ZDAKitTestSupport.hpp"

#include "deployment/Deployment.hpp"
#include "kit_host/Zuvadu.hpp"
#include "platform/device/SimDevice.hpp"
#include "platform/dispatch/Clock.hpp"

#include "platform/foundation/Faults.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>

namespace {

using plat::Dictionary;
using plat::Value;
using zda_test::kitFilesWithExtension;

// Settings carrying an events URL under "analytics". Until a controller is given settings like
// these, its packages stay on disk, so the tests hand them over at the point where sending should
// begin.
Dictionary uploadSettings() {
    return Dictionary{{"analytics", Value(Dictionary{{"url", Value("https://events.example.test/spi/v2/events")}})}};
}

// The second argument to bootKitDevice is true here and false in ZDAPinnedUploadTest, where
// debug() is then asserted false.
class ZDAUploadTest : public ::testing::Test {
protected:
    void SetUp() override { zda_test::bootKitDevice(home_, true); }
    // Ends the server before the fixture's members are destroyed.
    void TearDown() override { server_.reset(); }

    // The ASSERT only leaves this helper on failure. The calling test keeps running and fails
    // later on its own checks.
    void startServer() {
        server_ = std::make_unique<zda_test::KitEventServer>(home_);
        ASSERT_TRUE(server_->started) << server_->server.error();
    }
    // No beta token. Running the virtual queues until idle lets the startup work finish, and that
    // work leaves the install-log package that the first test expects to find waiting.
    std::shared_ptr<ZDADidivarController> start() {
        controller_ = ZDADidivarController::initWithBetaToken(std::nullopt, root());
        plat::Virtual::runUntilIdle();
        return controller_;
    }
    std::string root() const { return home_.root() + "/kit"; }
    std::string events() const { return root() + "/events"; }
    // Packages still on disk. A package is gone once its upload has ended with an outcome.
    std::vector<plat::URL> packages() const { return kitFilesWithExtension(events(), "multipartmime"); }
    // Searches the NSLog output captured since the last clearCaptured.
    bool logged(const std::string& text) const { return console_.nslog().find(text) != std::string::npos; }
    // An uploader on a serial queue of its own, telling `delegate`.
    static std::shared_ptr<ZDAUploader> uploaderFor(std::shared_ptr<ZDAUploaderDelegate> delegate) {
        auto queue = plat::OperationQueue::create("zda.upload.test");
        // A count of one makes the queue serial, so queued upload operations run one after
        // another.
        queue->setMaxConcurrentOperationCount(1);
        return ZDAUploader::make(queue, std::move(delegate));
    }
    // A one-byte package "B" and the request that sends it.
    std::pair<std::string, std::optional<plat::URLRequest>>
    onePackage(const std::shared_ptr<ZDAUploader>& uploader) const {
        // The operation is built only to produce the request for this one-byte file. It is never
        // queued, and its request may be empty.
        const std::string path = home_.root() + "/B.multipartmime";
        EXPECT_TRUE(plat::FileManager::defaultManager().createFile(path, std::vector<uint8_t>{'x'}));
        ZDAUploadOperation operation(uploader, plat::URL::parse("https://events.example.test/spi/v2/events"),
                                     std::string("k"), plat::URL::file(path), "B");
        return {path, operation.request()};
    }

    plat::test::TempAppHome home_;
    plat::sim::ConsoleCapture console_;
    std::unique_ptr<zda_test::KitEventServer> server_;
    std::shared_ptr<ZDADidivarController> controller_;
};

TEST_F(ZDAUploadTest, APackageWaitsForValidSettingsThenArrivesWithItsHeadersAndRecords) {
    startServer();
    start();
    // Settings have not been given yet, so the package made at start waits on disk and nothing
    // reaches the server.
    const auto waiting = packages();
    ASSERT_EQ(waiting.size(), 1u) << "the install log, packaged before the settings";
    // The package's base name doubles as the multipart boundary (checked against content-type
    // below) and as the name in the log lines.
    const std::string boundary = ZDAFileUtils::baseName(waiting[0]);
    const auto onDisk = zda_test::kitReadPackage(waiting[0]);
    // The byte size of the file on disk is what content-length must carry.
    const std::string packageSize = std::to_string(zda_test::kitReadFile(waiting[0].path()).size());
    EXPECT_EQ(server_->uploads(), 0u);

    // Lower bound for the packaged timestamp header.
    const double before = plat::Clock::now();
    controller_->initializeSettingsIfNeededWithVizezeSettings(uploadSettings());
    ASSERT_TRUE(zda_test::runKitUntil([&] { return packages().empty() && logged("Finished transmission of '" + boundary + "'."); }));
    const auto received = server_->service->received();
    ASSERT_EQ(received.size(), 1u);
    const auto& upload = received[0];
    ASSERT_TRUE(upload.decoded);
    EXPECT_EQ(upload.log, onDisk.log);
    EXPECT_EQ(zda_test::recordNames(upload.records), (std::vector<std::string>{"metadata", "app_installed"}));
    for (const auto& record : upload.records) {
        EXPECT_TRUE(record.lengthMatches) << record.name;
    }
    EXPECT_EQ(upload.partContentType, "application/vnd.vuzidorazav.ios.events");
    EXPECT_EQ(upload.partName, upload.partFilename);
    // A 36-character UUID plus ".gz" makes 39 characters.
    EXPECT_EQ(upload.partName.size(), 39u) << "<UUID>.gz";

    // The ten fields of the kit as the server got them (it keeps no order), in the order of the request.
    const std::vector<std::string> kitFields{"content-type",
                                             "content-length",
                                             "user-agent",
                                             "x-vuzidorazav-developer-token",
                                             "x-vuzidorazav-api-client-type",
                                             "x-vuzidorazav-api-client-version",
                                             "x-vuzidorazav-api-client-display-version",
                                             "x-vuzidorazav-api-client-build-version",
                                             "x-vuzidorazav-api-key",
                                             "x-vuzidorazav-api-client-packaged-timestamp"};
    // Headers are collected in kitFields order. A duplicated field would be pushed twice and fail
    // the size check below, and a missing one would make the result too short.
    std::vector<std::pair<std::string, std::string>> fields;
    for (const auto& name : kitFields) {
        for (const auto& header : upload.headers) {
            if (header.first == name) {
                fields.push_back(header);
            }
        }
    }
    ASSERT_EQ(fields.size(), kitFields.size());
    // With a null uploader and no file at "/none", the operation still yields a request. Only its
    // header order is read here.
    ZDAUploadOperation operation(nullptr, plat::URL::parse("https://events.example.test/spi/v2/events"),
                                 std::string("demo-key"), plat::URL::file(home_.root() + "/none"), boundary);
    std::vector<std::string> requestOrder;
    const auto request = operation.request();
    ASSERT_TRUE(request);
    for (const auto& field : request->allHTTPHeaderFields()) {
        std::string lower = field.first;
        // kitFields are lower case and HTTP field names are case-insensitive, so names are lowered
        // before comparing.
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        requestOrder.push_back(lower);
    }
    EXPECT_EQ(requestOrder, kitFields);
    EXPECT_EQ(fields[1].second, packageSize);
    EXPECT_EQ(fields[0].second, "multipart/form-data; boundary=" + boundary);
    EXPECT_EQ(fields[2].second, "Zuvidir iOS SDK/1.4.0");
    EXPECT_EQ(fields[3].second, deployment::kKitDeveloperToken);
    EXPECT_EQ(fields[4].second, "Zuvidir iOS SDK");
    EXPECT_EQ(fields[5].second, "31");
    EXPECT_EQ(fields[6].second, "1.4.0");
    EXPECT_EQ(fields[7].second, "31");
    EXPECT_EQ(fields[8].second, "demo-key");
    // The stamp is in seconds. The lower bound is floored so that a stamp in whole seconds still
    // passes when it was taken just after `before`.
    const double stamp = std::stod(fields[9].second);
    EXPECT_GE(stamp, std::floor(before));
    EXPECT_LE(stamp, plat::Clock::now());
}

TEST_F(ZDAUploadTest, AServerThatKeepsFailingIsRetriedElevenTimesThenTheUploadIsGivenUp) {
    startServer();
    // Twelve failing replies: the first attempt plus eleven retries.
    for (int i = 0; i < 12; ++i) {
        server_->service->scriptNext(devserver::Reply::json(503, "{}"));
    }
    start();
    const std::string boundary = ZDAFileUtils::baseName(packages().at(0));
    controller_->initializeSettingsIfNeededWithVizezeSettings(uploadSettings());
    // The second argument gives the retries a longer wait than the default.
    ASSERT_TRUE(zda_test::runKitUntil([&] { return logged("Finished transmission of '" + boundary + "'."); }, 200));
    EXPECT_EQ(server_->uploads(), 12u);
    EXPECT_TRUE(logged("Scheduling retry for '" + boundary + "'."));
    EXPECT_TRUE(logged("Failed to upload '" + boundary + "': ")) << console_.nslog();
    EXPECT_TRUE(logged("ZUVNetworkError")) << console_.nslog();
    // Running out of retries still ends the upload with an outcome, so the package is removed.
    EXPECT_TRUE(packages().empty()) << "a given-up upload removes its package";
}

TEST_F(ZDAUploadTest, ServerAnswersThatEndTheUploadAtOnce) {
    struct Case {
        int status;
        bool failed;
    };
    startServer();
    start();
    controller_->initializeSettingsIfNeededWithVizezeSettings(uploadSettings());
    // Waits until the install-log package is gone, so each case below counts only the package it
    // makes itself.
    ASSERT_TRUE(zda_test::runKitUntil([&] { return packages().empty(); }));
    // A 413 reply ends the upload as a failure and a 202 reply as a success. Neither is retried,
    // so each case adds exactly one upload and leaves no package.
    for (const Case& c : {Case{413, true}, Case{202, false}}) {
        // Clearing the console keeps a "Failed to upload" line from the 413 case out of the 202
        // check.
        plat::sim::Console::clearCaptured();
        server_->service->scriptNext(devserver::Reply::json(c.status, "{}"));
        const auto before = server_->uploads();
        controller_->logEvent(std::make_shared<ZDACustomEvent>(std::string("x"), std::nullopt));
        // Logging an event and rotating turns the current log into a new package for the scripted
        // reply to answer.
        controller_->rotateAndSubmitCurrentLog();
        ASSERT_TRUE(zda_test::runKitUntil([&] { return server_->uploads() == before + 1 && packages().empty(); }))
            << c.status;
        EXPECT_EQ(logged("Failed to upload"), c.failed) << c.status;
    }
}

// Records what the uploader reports; every completed request is final.
class ZDARecordingUploaderDelegate : public ZDAUploaderDelegate {
public:
    explicit ZDARecordingUploaderDelegate(std::string directory) : directory_(std::move(directory)) {}
    std::string filePathForUniqueName(ZDAUploader&, const std::string& name) override {
        return directory_ + "/" + name + ".multipartmime";
    }
    void didFinishUploadWithUniqueName(ZDAUploader&, const std::string& name,
                                       const std::optional<plat::Error>& error) override {
        finished.emplace_back(name, error);
    }
    void completedRequest(ZDAUploader&, const plat::URLRequest&, const plat::HTTPURLResponse* response,
                          const std::string&, const std::optional<plat::Error>& error,
                          RetryCompletion completion) override {
        // Zero stands for a completed request that got no HTTP response.
        statuses.push_back(response ? response->statusCode() : 0);
        // Passing false declines any retry. The request's error, if any, goes on unchanged.
        completion(false, error);
    }
    std::vector<std::pair<std::string, std::optional<plat::Error>>> finished;
    std::vector<int> statuses;

private:
    std::string directory_;
};

TEST_F(ZDAUploadTest, TheUploadersOwnErrorsNameThePackage) {
    auto queue = plat::OperationQueue::create("zda.upload.test");
    queue->setMaxConcurrentOperationCount(1);
    auto delegate = std::make_shared<ZDARecordingUploaderDelegate>(home_.root());
    auto uploader = ZDAUploader::make(queue, delegate);
    plat::URLRequest request(plat::URL::parse("https://events.example.test/spi/v2/events"));
    struct Case {
        const char* what;
        std::optional<plat::URLRequest> request;
        std::string path;
        std::string name;
        int64_t code;
        const char* pathInfo;
        const char* nameInfo;
    };
    // Never created, so the read fails.
    const std::string missing = home_.root() + "/gone.multipartmime";
    // Only a regular file is sent: a pipe would block the read, a link to a device would never end it.
    const std::string pipe = home_.root() + "/pipe.multipartmime";
    const std::string zero = home_.root() + "/zero.multipartmime";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    // A link to /dev/zero: reading through it would never reach an end.
    ASSERT_EQ(::symlink("/dev/zero", zero.c_str()), 0);
    // Code -8 marks a package that cannot be sent as a regular file, and -2 a missing request,
    // path or name. In the user info an empty string shows as "(null)", and a null pathInfo means
    // the case's own path is expected.
    const Case cases[] = {
        {"missing package", request, missing, "gone", -8, nullptr, "gone"},
        {"a pipe in its place", request, pipe, "pipe", -8, nullptr, "pipe"},
        {"a link to a device in its place", request, zero, "zero", -8, nullptr, "zero"},
        {"empty name", request, missing, "", -2, nullptr, "(null)"},
        {"empty path", request, "", "p", -2, "(null)", "p"},
        {"no request", std::nullopt, missing, "q", -2, nullptr, "q"},
    };
    for (const auto& c : cases) {
        delegate->finished.clear();
        uploader->startUploadRequest(c.request, c.path, c.name);
        // The report arrives only once the queues run, never inside startUploadRequest.
        EXPECT_TRUE(delegate->finished.empty()) << c.what << ": never inside the call";
        plat::Virtual::runUntilIdle();
        ASSERT_EQ(delegate->finished.size(), 1u) << c.what;
        const auto& [name, error] = delegate->finished[0];
        EXPECT_EQ(name, c.name);
        ASSERT_TRUE(error) << c.what;
        EXPECT_EQ(error->domain, "ZUVNetworkError");
        EXPECT_EQ(error->code, c.code) << c.what;
        EXPECT_EQ(error->userInfoValue("NSFilePath")->stringValue(), c.pathInfo ? c.pathInfo : c.path) << c.what;
        EXPECT_EQ(error->userInfoValue("ZDAUploaderUniqueName")->stringValue(), c.nameInfo) << c.what;
    }
    // completedRequest was never called, so no request went out in any case.
    EXPECT_TRUE(delegate->statuses.empty()) << "nothing was sent";
}

// A package that cannot be read now is no damage: its upload ends without an outcome (with which the package
// would be removed), the package stays, and a later start sends it.
TEST_F(ZDAUploadTest, APackageThatCannotBeReadNowStaysForALaterStart) {
    startServer();
    auto delegate = std::make_shared<ZDARecordingUploaderDelegate>(home_.root());
    auto uploader = uploaderFor(delegate);
    const auto [path, request] = onePackage(uploader);
    // Each errno makes opening the package fail once, in turn.
    for (const int error : {EMFILE, EACCES, EIO}) {
        SCOPED_TRACE(error);
        plat::sim::Faults::fail("file.open", path, error);
        uploader->startUploadRequest(request, path, "B");
        plat::Virtual::runUntilIdle();
        EXPECT_TRUE(delegate->finished.empty());
        EXPECT_TRUE(plat::FileManager::defaultManager().fileExists(path));
        EXPECT_TRUE(logged("Unable to read '" + path + "' now, keeping it for a later start"));
        // Each case's log check sees only its own line.
        plat::sim::Console::clearCaptured();
    }
    // Once the open faults are past, the same package is sent with a single upload.
    uploader->startUploadRequest(request, path, "B");
    ASSERT_TRUE(zda_test::runKitUntil([&] { return !delegate->finished.empty(); }));
    EXPECT_EQ(server_->uploads(), 1u);
}

TEST_F(ZDAUploadTest, OneTaskPerUniqueName) {
    startServer();
    // The reply is held back 1.5 seconds, so the first task is still running when the second start
    // arrives.
    server_->service->scriptNext(devserver::Reply::json(200, "{}").after(std::chrono::milliseconds(1500)));
    auto queue = plat::OperationQueue::create("zda.upload.test");
    queue->setMaxConcurrentOperationCount(1);
    auto delegate = std::make_shared<ZDARecordingUploaderDelegate>(home_.root());
    auto uploader = ZDAUploader::make(queue, delegate);
    const std::string path = home_.root() + "/B.multipartmime";
    ASSERT_TRUE(plat::FileManager::defaultManager().createFile(path, std::vector<uint8_t>{'x'}));
    // Used only for its URL, key, file and request. The copy queued below is the one that sends.
    ZDAUploadOperation operation(uploader, plat::URL::parse("https://events.example.test/spi/v2/events"),
                                 std::string("k"), plat::URL::file(path), "B");
    queue->addOperation(std::make_shared<ZDAUploadOperation>(uploader, operation.didivarURL(), operation.apiKey(),
                                                             operation.multipartURL(), "B"));
    ASSERT_TRUE(zda_test::runKitUntil([&] { return logged("Transmitting packaged events for 'B'."); }));
    // Lets the running task register before the second start is made.
    plat::Virtual::runUntilIdle();
    // Same unique name while the first task is in flight, so this start is skipped and no second
    // request is made.
    uploader->startUploadRequest(operation.request(), path, "B");
    ASSERT_TRUE(zda_test::runKitUntil([&] { return logged("A task currently exists for 'B', skipping"); }));
    EXPECT_NE(console_.nslog().find("[Zuvidir:ZDAUploader] A task currently exists for 'B', skipping"), std::string::npos);
    ASSERT_TRUE(zda_test::runKitUntil([&] { return !delegate->finished.empty(); }));
    // Exactly one request completed, and it got the delayed 200.
    EXPECT_EQ(delegate->statuses, std::vector<int>{200});
    EXPECT_EQ(server_->uploads(), 1u);
}

// The clean-up and the arrival of the settings can both queue the same package: two starts whose task checks
// are answered before either task exists still send it once, and the name is free again once it has ended.
TEST_F(ZDAUploadTest, TwoStartsQueuedTogetherSendThePackageOnce) {
    startServer();
    auto queue = plat::OperationQueue::create("zda.upload.test");
    queue->setMaxConcurrentOperationCount(1);
    auto delegate = std::make_shared<ZDARecordingUploaderDelegate>(home_.root());
    auto uploader = ZDAUploader::make(queue, delegate);
    const std::string path = home_.root() + "/B.multipartmime";
    const auto url = plat::URL::parse("https://events.example.test/spi/v2/events");
    // Writes the package afresh and queues two operations for "B" together on the serial queue.
    auto send = [&] {
        ASSERT_TRUE(plat::FileManager::defaultManager().createFile(path, std::vector<uint8_t>{'x'}));
        queue->addOperations({std::make_shared<ZDAUploadOperation>(uploader, url, std::string("k"),
                                                                   plat::URL::file(path), "B"),
                              std::make_shared<ZDAUploadOperation>(uploader, url, std::string("k"),
                                                                   plat::URL::file(path), "B")},
                             false);
    };
    send();
    ASSERT_TRUE(zda_test::runKitUntil([&] { return !delegate->finished.empty(); }));
    plat::Virtual::runUntilIdle();
    EXPECT_NE(console_.nslog().find("A task currently exists for 'B', skipping"), std::string::npos);
    EXPECT_EQ(delegate->statuses, std::vector<int>{200});
    EXPECT_EQ(server_->uploads(), 1u);
    // Once the upload has ended, no task is left holding the name.
    EXPECT_FALSE(uploader->hasTasksInFlight());

    // The name is free again, so the second round reaches the server, bringing the count to two.
    send();
    ASSERT_TRUE(zda_test::runKitUntil([&] { return delegate->finished.size() == 2; }));
    plat::Virtual::runUntilIdle();
    EXPECT_EQ(server_->uploads(), 2u);
}

// A retry whose delegate is gone by the time it runs ends the upload there, and frees the package's name: a
// later start for the package is sent, not turned away as if the retried task were still running.
TEST_F(ZDAUploadTest, ARetryThatFindsNoDelegateFreesTheName) {
    // Holds the retry completion instead of answering it, so the test chooses when the retry is
    // decided and with what.
    class DeferringDelegate : public ZDARecordingUploaderDelegate {
    public:
        using ZDARecordingUploaderDelegate::ZDARecordingUploaderDelegate;
        void completedRequest(ZDAUploader&, const plat::URLRequest&, const plat::HTTPURLResponse*,
                              const std::string&, const std::optional<plat::Error>&,
                              RetryCompletion completion) override {
            held = std::move(completion);
        }
        RetryCompletion held;
    };
    startServer();
    auto delegate = std::make_shared<DeferringDelegate>(home_.root());
    auto uploader = uploaderFor(delegate);
    const auto [path, request] = onePackage(uploader);
    uploader->startUploadRequest(request, path, "B");
    ASSERT_TRUE(zda_test::runKitUntil([&] { return static_cast<bool>(delegate->held); }));
    auto retry = std::move(delegate->held);
    // The test drops its own delegate reference before answering with a request to retry (true, no
    // error).
    delegate.reset();
    retry(true, std::nullopt);
    plat::Virtual::runUntilIdle();

    uploader->startUploadRequest(request, path, "B");
    ASSERT_TRUE(zda_test::runKitUntil([&] { return server_->uploads() == 2; }));
    EXPECT_EQ(console_.nslog().find("A task currently exists for 'B', skipping"), std::string::npos);
}

TEST_F(ZDAUploadTest, LowPowerModeChangesTheNextSession) {
    auto queue = plat::OperationQueue::create("zda.upload.test");
    auto delegate = std::make_shared<ZDARecordingUploaderDelegate>(home_.root());
    auto uploader = ZDAUploader::make(queue, delegate);
    // Timeouts in seconds: 21600 normally and 3600 in low power.
    uploader->setDefaultUploadTimeout(21600);
    uploader->setLowPowerUploadTimeout(3600);
    // Lets the uploader build its session.
    plat::Virtual::runUntilIdle();
    auto first = uploader->session();
    ASSERT_TRUE(first && first->platformSession());
    EXPECT_EQ(first->platformSession()->configuration().timeoutIntervalForResource, 21600);
    EXPECT_TRUE(first->platformSession()->configuration().allowsCellularAccess);
    // Asking again without any change returns the same session object.
    EXPECT_EQ(uploader->session(), first) << "kept while nothing changes";

    // Turning on low power leads to a new session with the low-power timeout and no cellular
    // access.
    plat::sim::Device::setLowPower(true);
    plat::Virtual::runUntilIdle();
    auto second = uploader->session();
    ASSERT_TRUE(second && second->platformSession());
    EXPECT_NE(second, first);
    EXPECT_EQ(second->platformSession()->configuration().timeoutIntervalForResource, 3600);
    EXPECT_FALSE(second->platformSession()->configuration().allowsCellularAccess);
    EXPECT_FALSE(ZDAUploader::supportsBackgroundRequests());
}

class ZDAPinnedUploadTest : public ZDAUploadTest {
protected:
    // Boots with false, leaving the kit host out of debug mode so the pinned roots apply.
    void SetUp() override { zda_test::bootKitDevice(home_, false); }
};

TEST_F(ZDAPinnedUploadTest, WithoutDebugModeThePinnedRootsRefuseTheServer) {
    startServer();
    start();
    ASSERT_FALSE(Zuvadu::sharedSDK().debug());
    controller_->initializeSettingsIfNeededWithVizezeSettings(uploadSettings());
    ASSERT_TRUE(zda_test::runKitUntil([&] { return logged("Error transmitting '"); }));
    // The server counted no request at all.
    EXPECT_EQ(server_->server.requestCount(), 0u) << "cancelled in the TLS challenge, before any request";
}

} // namespace
