// Multipart uploads of the session manager on the scripted network: memory or file by size and session kind,
// the temporary body file's lifetime, and how every failure reaches the encoding completion.

#include "http_client/SessionManager.hpp"

#include "testing/Bytes.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "http_client/ZVError.hpp"
#include "platform/dispatch/Backend.hpp"
#include "platform/foundation/Console.hpp"
#include "platform/foundation/Faults.hpp"
#include "platform/foundation/FileManager.hpp"
#include "platform/net/ScriptedTransport.hpp"
#include "platform/net/SimNetwork.hpp"
#include "testing/TempAppHome.hpp"

namespace Zavorida {
namespace {

using plat::Virtual;
using EncodingResult = SessionManager::MultipartFormDataEncodingResult;

using plat::test::text;

// Fixture shared by every test here. Members are built in declaration order, so home exists before
// SetUp runs, and each test gets a fresh ephemeral-session manager over a scripted network.
class MultipartUploadTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The transport comes from a static accessor, so requests recorded by earlier tests are
        // cleared here; that way requests() counts only this test's sends.
        script = &plat::sim::Network::useScripted();
        script->clearRequests();
        // Only this POST route is scripted, and it answers 200 with the body "stored", which the
        // success checks compare against.
        script->route("POST", "https://api.example.test/form", plat::ScriptedReply::text(200, "stored"));
        manager = SessionManager::make(plat::URLSessionConfiguration::ephemeral());
    }

    // Folder where file-backed bodies are written. Tests compare each stream file's parent to it
    // and require it to be empty afterwards, which shows the temporary files were removed.
    std::filesystem::path multipartFolder() const {
        return std::filesystem::path(plat::FileManager::defaultManager().temporaryDirectory()) /
               "org.zavorida.manager/multipart.form.data";
    }

    // Runs one upload to the end: the encoding result and, when a request was made, its string response.
    struct Outcome {
        // Empty when the completion never ran.
        std::optional<EncodingResult> result;
        // Captured inside the completion, so it records the queue the completion actually ran on.
        bool reportedOnMain = false;
        // Set only when encoding succeeded and the request produced a string response.
        std::optional<DataResponse<std::string>> response;
    };
    // Passes no headers (std::nullopt) and then drains virtual time, so encoding, completion,
    // request and response handler have all run before returning. The lambdas capture out by
    // reference; that holds only because runUntilIdle finishes all queued work before out is
    // returned.
    Outcome upload(SessionManager& on, SessionManager::MultipartFormBuilder form, std::uint64_t threshold,
                   URLConvertible url = "https://api.example.test/form") {
        Outcome out;
        on.makeMultipartUploadToURL(
            std::move(form), threshold, url, HTTPMethod::post, std::nullopt, [&](const EncodingResult& r) {
                out.result = r;
                out.reportedOnMain = plat::DispatchQueue::main()->isCurrent();
                if (const auto* success = r.successValue()) {
                    // The handler is attached inside the completion, before the loop resumes, so
                    // the response arrives within the same runUntilIdle.
                    success->request->addStringResponseHandler(
                        nullptr, std::nullopt, [&](const DataResponse<std::string>& d) { out.response = d; });
                }
            });
        Virtual::runUntilIdle();
        return out;
    }

    plat::test::TempAppHome home;
    plat::ScriptedTransport* script = nullptr;
    std::shared_ptr<SessionManager> manager;
};

// A queued encoding does not keep a manager alive that its owner let go of; it then builds and sends nothing.
TEST_F(MultipartUploadTest, AQueuedEncodingHoldsItsManagerWeakly) {
    // Taken before reset so that, with no strong owner left, expiry shows whether queued work
    // holds a strong reference.
    std::weak_ptr<SessionManager> weak = manager;
    bool built = false;
    bool reported = false;
    manager->makeMultipartUploadToURL([&](MultipartFormData&) { built = true; }, 0, "https://api.example.test/form",
                                      HTTPMethod::post, std::nullopt, [&](const EncodingResult&) { reported = true; });
    // The encoding has only been queued at this point (built stays false), so dropping the last
    // owner here leaves the queued work to find no manager.
    manager.reset();
    EXPECT_TRUE(weak.expired()) << "the queued encoding keeps the manager alive";
    Virtual::runUntilIdle();
    EXPECT_FALSE(built);
    EXPECT_FALSE(reported);
    EXPECT_TRUE(script->requests().empty());
}

// Each case pairs a form length with a threshold. 9 bytes under threshold 10 stays in memory; 10
// under 10 goes to a file, so only lengths strictly below the threshold stay in memory; an empty
// form with threshold 0 still goes to a file.
TEST_F(MultipartUploadTest, ShortFormsGoFromMemoryAndTheRestFromAFileThatIsGoneAfterTheUpload) {
    struct Case {
        std::size_t length;
        std::uint64_t threshold;
        bool fromDisk;
    };
    for (const auto& c :
         {Case{9, 10, false}, Case{10, 10, true}, Case{0, 0, true}, Case{3, 10'000'000, false}}) {
        SCOPED_TRACE(std::to_string(c.length) + " bytes, threshold " + std::to_string(c.threshold));
        // Cleared per case so the single-request assertion sees only this case's send.
        script->clearRequests();
        std::string boundary;
        const auto out = upload(
            *manager,
            [&](MultipartFormData& form) {
                // Captured from the builder so the Content-Type header and the body framing can be
                // checked against it.
                boundary = form.boundary();
                // Length 0 appends no part, which gives the empty-form case.
                if (c.length) {
                    form.appendData(plat::Data(c.length, 'x'), "field");
                }
            },
            c.threshold);
        ASSERT_TRUE(out.result && out.result->isSuccess());
        EXPECT_TRUE(out.reportedOnMain);
        const auto& success = *out.result->successValue();
        EXPECT_EQ(success.streamingFromDisk, c.fromDisk);
        EXPECT_EQ(success.streamFileURL.has_value(), c.fromDisk);
        // The file sits in the multipart folder and is already deleted by the time the response
        // has arrived.
        if (success.streamFileURL) {
            EXPECT_EQ(std::filesystem::path(success.streamFileURL->path()).parent_path(), multipartFolder());
            EXPECT_FALSE(std::filesystem::exists(success.streamFileURL->path()));
        }
        ASSERT_TRUE(out.response);
        EXPECT_EQ(*out.response->result().value(), "stored");

        const auto requests = script->requests();
        ASSERT_EQ(requests.size(), 1u);
        const auto& sent = requests[0];
        std::string contentType;
        // Header names are matched exactly, and a later duplicate would overwrite an earlier one.
        for (const auto& [name, value] : sent.headers) {
            if (name == "Content-Type") {
                contentType = value;
            }
        }
        EXPECT_EQ(contentType, "multipart/form-data; boundary=" + boundary);
        const auto body = text(sent.body);
        // An empty form has no framing to check; continue skips ahead but the folder check after
        // the loop still applies.
        if (c.length == 0) {
            EXPECT_TRUE(body.empty()) << "a form without parts has no body";
            continue;
        }
        // rfind from position 0 is a starts-with test: the body must open with the first boundary
        // line.
        EXPECT_EQ(body.rfind("--" + boundary + "\r\n", 0), 0u) << body;
        // The last part's data must be followed directly by the closing delimiter.
        EXPECT_NE(body.find(std::string(c.length, 'x') + "\r\n--" + boundary + "--\r\n"), std::string::npos)
            << body;
    }
    // This is_empty overload throws if the folder is missing, so this also requires the disk cases
    // to have created it.
    EXPECT_TRUE(std::filesystem::is_empty(multipartFolder()));
}

// One byte is below multipartMemoryThreshold, yet the background session still reports streaming
// from disk.
TEST_F(MultipartUploadTest, ABackgroundSessionAlwaysUploadsFromAFile) {
    auto background = SessionManager::make(plat::URLSessionConfiguration::background("org.example.bg"));
    const auto out = upload(
        *background, [](MultipartFormData& form) { form.appendData({'a'}, "a"); },
        SessionManager::multipartMemoryThreshold);
    ASSERT_TRUE(out.result && out.result->isSuccess());
    EXPECT_TRUE(out.result->successValue()->streamingFromDisk);
    ASSERT_TRUE(out.response);
    EXPECT_TRUE(out.response->result().isSuccess());
    EXPECT_TRUE(std::filesystem::is_empty(multipartFolder()));
}

// A file where the upload folder (or the manager's folder above it) belongs in the home's tmp, which nothing
// empties: the upload sets it aside with one line, makes the folder and sends the form. Before, every upload
// from a file failed, in every later launch too.
TEST_F(MultipartUploadTest, AFileWhereTheUploadFolderBelongsIsSetAsideAndTheFormIsSent) {
    // Two cases: a regular file blocks the upload folder itself, or blocks the manager folder
    // above it.
    for (const auto& folder : {multipartFolder(), multipartFolder().parent_path()}) {
        SCOPED_TRACE(folder.string());
        script->clearRequests();
        // Start from no manager folder so only the blocking file created below is in the way.
        std::filesystem::remove_all(multipartFolder().parent_path());
        std::filesystem::create_directories(folder.parent_path());
        // Writes a file where the folder should be; its text is later read back from the .damaged
        // copy.
        std::ofstream(folder) << "in the way";
        plat::sim::ConsoleCapture capture;
        // Drops output captured earlier so err() must equal exactly the one expected line.
        plat::sim::Console::clearCaptured();
        const auto out = upload(
            *manager, [](MultipartFormData& form) { form.appendData(plat::Data(16, 'x'), "field"); }, 0);
        ASSERT_TRUE(out.result && out.result->isSuccess());
        EXPECT_TRUE(out.result->successValue()->streamingFromDisk);
        ASSERT_TRUE(out.response);
        EXPECT_EQ(*out.response->result().value(), "stored");
        ASSERT_EQ(script->requests().size(), 1u);
        EXPECT_NE(text(script->requests()[0].body).find(std::string(16, 'x')), std::string::npos);
        EXPECT_EQ(capture.err(), "[Zavorida]: " + folder.string() +
                                     " is a file, not a folder; set aside as " + folder.string() +
                                     ".damaged, making the folder\n");
        // The set-aside file keeps its content, so it was moved rather than truncated.
        std::ifstream aside(folder.string() + ".damaged");
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(aside), {}), "in the way");
        EXPECT_TRUE(std::filesystem::is_empty(multipartFolder()));
        // In the parent case, the .damaged file lies beside the manager folder, outside what
        // remove_all above deletes, so it is removed explicitly.
        std::filesystem::remove(folder.string() + ".damaged");
    }
}

// An unconvertible URL fails before the builder is called, and the completion still runs on the
// main queue.
TEST_F(MultipartUploadTest, FailuresReachTheCompletionOnTheMainQueueAndLeaveNoFile) {
    bool built = false;
    auto out = upload(
        *manager, [&](MultipartFormData&) { built = true; }, 0, "not a url");
    ASSERT_TRUE(out.result && !out.result->isSuccess());
    EXPECT_TRUE(out.reportedOnMain);
    EXPECT_TRUE(out.result->failureValue()->as<ZVError>()->isInvalidURL());
    EXPECT_FALSE(built) << "the form is not built for a request that cannot be made";

    // A part whose file is missing fails the encoding, in memory and through a file alike.
    const auto missing = plat::URL::file(home.root() + "/missing.txt");
    // 1,000,000 keeps the form in memory and 0 forces a file, so both encoding paths are checked
    // against the missing file.
    for (const std::uint64_t threshold : {std::uint64_t{1'000'000}, std::uint64_t{0}}) {
        out = upload(
            *manager, [&](MultipartFormData& form) { form.appendFile(missing, "file"); }, threshold);
        ASSERT_TRUE(out.result && !out.result->isSuccess());
        EXPECT_TRUE(out.result->failureValue()->as<ZVError>()->isMultipartEncodingFailure());
    }
    // A failed encoding through a file leaves no partial file behind.
    EXPECT_TRUE(std::filesystem::is_empty(multipartFolder()));

    // A folder that cannot be made: the encoding fails with the platform's error and nothing is sent.
    std::filesystem::remove_all(multipartFolder().parent_path());
    // Every mkdir matching "org.zavorida.manager" fails with EACCES until reset.
    plat::sim::Faults::fail("file.mkdir", "org.zavorida.manager", EACCES, plat::sim::Faults::kAlways);
    out = upload(
        *manager, [](MultipartFormData& form) { form.appendData({'a'}, "a"); }, 0);
    // Reset before the assertions: a failing ASSERT returns early, and the fault would otherwise
    // stay armed for later tests.
    plat::sim::Faults::reset();
    ASSERT_TRUE(out.result && !out.result->isSuccess());
    EXPECT_TRUE(out.result->failureValue()->platformError());
    EXPECT_TRUE(script->requests().empty());
}

// The adapter throws, yet encoding still succeeds. The request has no task, and its response
// carries the adapter's error domain.
TEST_F(MultipartUploadTest, AnAdapterFailureIsASuccessfulEncodingOfAFailedUploadWhoseFileIsStillRemoved) {
    struct Refuses : RequestAdapter {
        plat::URLRequest adapt(plat::URLRequest) override { throw plat::Error("adapter", 7); }
    };
    manager->setAdapter(std::make_shared<Refuses>());
    const auto out = upload(
        *manager,
        [](MultipartFormData& form) {
            form.appendData({'a', 'b'}, "a");
        },
        1);
    ASSERT_TRUE(out.result && out.result->isSuccess());
    const auto& success = *out.result->successValue();
    EXPECT_TRUE(success.streamingFromDisk);
    EXPECT_FALSE(success.request->task());
    ASSERT_TRUE(out.response);
    EXPECT_EQ(out.response->result().error()->platformError()->domain, "adapter");
    EXPECT_FALSE(std::filesystem::exists(success.streamFileURL->path()));
    EXPECT_TRUE(script->requests().empty());
}

} // namespace
} // namespace Zavorida
