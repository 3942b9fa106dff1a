// Bulk transfers through URLSession against a loopback devserver: uploads from memory, files and streams,
// downloads to files with progress, suspend and resume, and resuming a cancelled download.

#include "platform/foundation/Stream.hpp"
#include "platform/net/URLError.hpp"
#include "platform/net/tests/SessionTestSupport.hpp"

#include <nlohmann/json.hpp>
#include <openssl/sha.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace plat::test {
namespace {

using devserver::RecordedRequest;
using devserver::Reply;

// One upload and one download go at full size (100 MB). The other transfers are big enough to take many
// writes and progress callbacks; at 100 MB each would take 2-4 s more under the sanitizers.
constexpr uint64_t kUploadSize = 100ull * 1024 * 1024;
constexpr uint64_t kDownloadSize = 100ull * 1024 * 1024;
// Used by the suspend test below, where the transfer must still be running for some time after the
// task resumes.
constexpr uint64_t kBulkSize = 24ull * 1024 * 1024;

// Hashes the bytes with SHA-256 and spells the 32-byte digest as 64 lowercase hex digits, high
// nibble first (a byte 0xa3 gives "a3"). Tests build the string the /upload route answers with
// from this value.
std::string sha256Hex(const Data& data) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(data.data(), data.size(), digest);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned char c : digest) {
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}

// Byte i is (i * 7 + i / 4096) cut to 8 bits. For example, i = 4097 gives 28679 + 1 = 28680, which
// is 8 mod 256. The i >> 12 term shifts the sequence every 4096 bytes, so the data does not simply
// repeat every 256 bytes.
Data pattern(std::size_t size) {
    Data d(size);
    for (std::size_t i = 0; i < size; ++i)
        d[i] = static_cast<uint8_t>(i * 7 + (i >> 12));
    return d;
}

// A size mismatch is caught before any byte is read. After that, each byte is compared with
// devserver::generatedByte at its own offset, and the first difference returns false.
bool isGenerated(const std::string& contents, uint64_t size) {
    if (contents.size() != size)
        return false;
    for (uint64_t i = 0; i < size; ++i)
        if (contents[i] != devserver::generatedByte(i))
            return false;
    return true;
}

// Each test gets a started devserver with an /upload route. That route answers with the size and
// SHA-256 of whatever body it received. Other routes are added by the tests themselves.
class SessionTransferTest : public SessionFixture {
protected:
    void SetUp() override {
        startServer();
        devserver::Route upload;
        upload.method = "";
        upload.path = "/upload";
        // The handler reads r.bodySize and r.bodySha256, which this capture mode records. Its
        // reply text looks like "300000 " followed by the 64 hex digits that sha256Hex gives for
        // the same bytes.
        upload.capture = devserver::BodyCapture::Hash;
        upload.handler = [](const RecordedRequest& r) {
            return Reply::text(200, std::to_string(r.bodySize) + " " + r.bodySha256);
        };
        server.route(upload);
    }

    // Starts the download, cancels it once `atLeast` bytes were written and returns the resume data it gave.
    std::optional<Data> cancelOnceWritten(const std::shared_ptr<URLSessionDownloadTask>& task,
                                          const RecordingDelegate& delegate, int64_t atLeast) {
        // Callers pass a task that has not run yet; the download starts here.
        task->resume();
        if (!waitFor([&] { return delegate.written >= atLeast; })) {
            // Returning nullopt makes the caller's ASSERT_TRUE on the result stop that test or
            // case.
            ADD_FAILURE() << "only " << delegate.written << " bytes written";
            return std::nullopt;
        }
        std::optional<Data> resumeData;
        bool answered = false;
        task->cancelByProducingResumeData([&](std::optional<Data> data) {
            resumeData = std::move(data);
            answered = true;
        });
        // Waits for both the resume-data callback and the delegate's completion. Callers can then
        // read completionError and the delegate's state as soon as this returns.
        if (!waitFor([&] { return answered && delegate.completed; }))
            ADD_FAILURE() << "the cancelled download did not end";
        return resumeData;
    }
};

TEST_F(SessionTransferTest, UploadsFromMemoryAndFromAFileReportProgressAndArriveWhole) {
    // At 100 MB, the expected reply string begins "104857600 ".
    const Data payload = pattern(kUploadSize);
    const std::string expected = std::to_string(payload.size()) + " " + sha256Hex(payload);
    const std::string file = AppHome::tmp() + "/upload.bin";
    {
        std::ofstream out(file, std::ios::binary);
        out.write(reinterpret_cast<const char*>(payload.data()),
                  static_cast<std::streamsize>(payload.size()));
    }
    // The same payload goes once from memory and once from the file. Each round then checks the
    // same reply, counts and event order.
    for (bool fromFile : {false, true}) {
        // A new delegate and session each round keep the recorded events and byte counts from
        // adding up across rounds.
        auto delegate = std::make_shared<RecordingDelegate>();
        delegate->implement({URLSessionSelector::didSendBodyData, URLSessionSelector::didReceiveData,
                             URLSessionSelector::didCompleteWithError,
                             URLSessionSelector::didReceiveResponse});
        auto s = session(delegate);
        URLRequest request(url("/upload"));
        request.setHTTPMethod("PUT");
        auto task = fromFile ? s->uploadTask(request, URL::file(file)) : s->uploadTask(request, payload);
        task->resume();
        ASSERT_TRUE(waitFor([&] { return delegate->completed; })) << fromFile;
        ASSERT_FALSE(delegate->completionError) << delegate->completionError->description();
        EXPECT_EQ(delegate->bodyText(), expected) << fromFile;
        // The bytes the delegate saw as sent must add up to the whole body, and the task must know
        // that size in advance.
        EXPECT_EQ(delegate->sent, static_cast<int64_t>(payload.size()));
        EXPECT_EQ(task->countOfBytesExpectedToSend(), static_cast<int64_t>(payload.size()));
        // The body is sent before the 200 response is heard, and the reply data comes before
        // completion.
        EXPECT_EQ(delegate->events, (std::vector<std::string>{"sent", "response:200", "data", "complete"}));
    }
    // The server keeps requests from both rounds; index 1 is the file upload of the second round.
    EXPECT_EQ(server.requests().at(1).method, "PUT");
}

TEST_F(SessionTransferTest, UploadOfAMissingFileFails) {
    auto s = session();
    // The result lives behind a shared_ptr that the completion handler writes through.
    auto out = std::make_shared<std::optional<Error>>();
    bool done = false;
    s->uploadTask(URLRequest(url("/upload")), URL::file(AppHome::tmp() + "/missing.bin"),
                  [&](auto, auto, auto error) {
                      *out = error;
                      done = true;
                  })
        ->resume();
    ASSERT_TRUE(waitFor([&] { return done; }));
    ASSERT_TRUE(*out);
    // The error must name the missing file rather than a network failure.
    EXPECT_EQ((*out)->code, NSURLErrorFileDoesNotExist);
    // No request reached the server, so the file is checked before any connection is made.
    EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(SessionTransferTest, DownloadWritesAPrivateFileWithProgressAndKeepsItWhileTheTaskLives) {
    server.route("GET", "/file", Reply::generated(kDownloadSize));
    auto delegate = std::make_shared<RecordingDelegate>();
    delegate->implement({URLSessionSelector::didWriteData, URLSessionSelector::didFinishDownloadingToURL,
                         URLSessionSelector::didCompleteWithError, URLSessionSelector::didReceiveResponse});
    auto s = session(delegate);
    auto task = s->downloadTask(URLRequest(url("/file")));
    task->resume();
    ASSERT_TRUE(waitFor([&] { return delegate->completed; }));
    ASSERT_FALSE(delegate->completionError) << delegate->completionError->description();
    // Download tasks do not hear of the response: they get written data, then the file.
    EXPECT_EQ(delegate->events, (std::vector<std::string>{"write", "downloaded", "complete"}));
    EXPECT_EQ(delegate->written, static_cast<int64_t>(kDownloadSize));
    // The expected length comes from the response, so it must equal the generated body size.
    EXPECT_EQ(task->countOfBytesExpectedToReceive(), static_cast<int64_t>(kDownloadSize));
    EXPECT_TRUE(isGenerated(delegate->downloadedContents, kDownloadSize));

    const std::string path = delegate->downloadedTo->path();
    // rfind with position 0 only matches at the start, so this is a starts-with test: the file
    // lies under the app's temporary folder.
    EXPECT_EQ(path.rfind(AppHome::tmp(), 0), 0u) << path;
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // Only the owner's read and write bits may be set; group and others get nothing.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Dropping the only reference to the task and letting the run loop go idle must delete the
    // downloaded file. The file lives exactly as long as its task.
    task.reset();
    Virtual::runUntilIdle();
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(SessionTransferTest, DownloadWithACompletionHandlerHandsOverTheFile) {
    server.route("GET", "/small", Reply::text(200, "small file"));
    auto s = session();
    std::optional<URL> location;
    std::string contents;
    bool done = false;
    auto task = s->downloadTask(URLRequest(url("/small")), [&](auto url, auto response, auto error) {
        EXPECT_FALSE(error);
        EXPECT_EQ(response->statusCode(), 200);
        location = url;
        // The file is read inside the handler, where its location has just been handed over.
        std::ifstream in(url->path());
        contents.assign(std::istreambuf_iterator<char>(in), {});
        done = true;
    });
    task->resume();
    ASSERT_TRUE(waitFor([&] { return done; }));
    EXPECT_EQ(contents, "small file");
    EXPECT_TRUE(std::filesystem::exists(location->path())); // still there for the HTTP client to move
}

TEST_F(SessionTransferTest, DownloadOverItsCapFailsAsItArrivesAndLeavesNoFile) {
    // A validator would let the failure carry resume data and keep the partial file for it.
    server.route("GET", "/big", Reply::generated(300000).withHeader("ETag", "\"v1\""));
    server.route("GET", "/big-chunked", Reply::generated(300000, true).withHeader("ETag", "\"v1\""));
    struct Outcome {
        bool done = false;
        std::optional<URL> location;
        std::optional<Error> error;
        // -1 means no file was handed over, so its size was never read.
        int64_t size = -1;
    };
    auto download = [&](const std::shared_ptr<URLSession>& s, const char* path) {
        // The outcome is shared with the handler by shared_ptr. If the wait times out and the
        // handler runs later, it still writes into a live object.
        auto out = std::make_shared<Outcome>();
        auto task = s->downloadTask(URLRequest(url(path)), [out](auto location, auto, auto error) {
            out->location = location;
            out->error = error;
            if (location)
                out->size = static_cast<int64_t>(std::filesystem::file_size(location->path()));
            out->done = true;
        });
        task->resume();
        EXPECT_TRUE(waitFor([&] { return out->done; })) << path;
        return *out;
    };
    auto capped = URLSessionConfiguration::ephemeral();
    // With a 100000-byte cap, each 300000-byte download must fail with DataLengthExceedsMaximum.
    // This holds whether the length is known up front or not.
    capped.maximumDownloadBytes = 100000;
    auto s = session(nullptr, capped);
    for (const char* path : {"/big", "/big-chunked"}) {
        const Outcome out = download(s, path);
        ASSERT_TRUE(out.error) << path;
        EXPECT_EQ(out.error->code, NSURLErrorDataLengthExceedsMaximum) << path;
        // Even with an ETag present, the over-cap failure carries no resume data.
        EXPECT_FALSE(out.error->userInfoValue(NSURLSessionDownloadTaskResumeData)) << path;
        EXPECT_FALSE(out.location) << path;
    }
    const std::string folder = s->downloadFolder();
    // The partial file is removed after the handler runs, so the check waits for the folder to
    // empty instead of looking once.
    EXPECT_TRUE(waitFor([&] { return std::filesystem::is_empty(folder); }))
        << "the partial file goes with its task";

    // The cap is the download's own: a session whose data tasks keep less still downloads the whole file.
    auto uncapped = URLSessionConfiguration::ephemeral();
    // Each round below makes a fresh session with this configuration, and each must deliver all
    // 300000 bytes.
    uncapped.maximumResponseBodyBytes = 100000;
    for (const char* path : {"/big", "/big-chunked"}) {
        const Outcome out = download(session(nullptr, uncapped), path);
        EXPECT_FALSE(out.error) << path;
        EXPECT_EQ(out.size, 300000) << path;
    }
}

TEST_F(SessionTransferTest, DownloadAfterTheTemporaryFolderWasClearedGetsANewFolder) {
    server.route("GET", "/small", Reply::text(200, "small file"));
    auto s = session();
    // Round 0 fills the session's download folder and then deletes it. Round 1 shows the session
    // makes the folder again instead of failing on the missing path.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        std::optional<Error> failure;
        std::string contents;
        bool done = false;
        auto task = s->downloadTask(URLRequest(url("/small")), [&](auto location, auto, auto error) {
            failure = error;
            if (location) {
                std::ifstream in(location->path());
                contents.assign(std::istreambuf_iterator<char>(in), {});
            }
            done = true;
        });
        task->resume();
        ASSERT_TRUE(waitFor([&] { return done; }));
        EXPECT_FALSE(failure) << failure->description();
        EXPECT_EQ(contents, "small file");
        std::filesystem::remove_all(s->downloadFolder()); // as when the system clears the temporary folder
    }
}

TEST_F(SessionTransferTest, StreamedBodyIsAskedForAgainAfterA307) {
    // A 307 keeps the method and body, so the POST body must be sent a second time to /upload.
    server.route("POST", "/moved", Reply::redirect(307, "/upload"));
    auto delegate = std::make_shared<RecordingDelegate>();
    delegate->implement({URLSessionSelector::needNewBodyStream, URLSessionSelector::didReceiveData,
                         URLSessionSelector::didCompleteWithError,
                         URLSessionSelector::willPerformHTTPRedirection});
    const Data payload = pattern(300000);
    int streams = 0;
    // Each call hands out a fresh stream over the same payload. A stream read once cannot serve
    // the resend.
    delegate->onNeedStream = [&] {
        ++streams;
        return InputStream::withData(payload);
    };
    auto s = session(delegate);
    URLRequest request(url("/moved"));
    request.setHTTPMethod("POST");
    s->uploadTaskWithStreamedRequest(request)->resume();
    ASSERT_TRUE(waitFor([&] { return delegate->completed; }));
    ASSERT_FALSE(delegate->completionError) << delegate->completionError->description();
    // One stream is asked for the first send and one for the send after the redirect.
    EXPECT_EQ(streams, 2);
    EXPECT_EQ(delegate->events, (std::vector<std::string>{"needNewBodyStream", "redirect:307",
                                                          "needNewBodyStream", "data", "complete"}));
    EXPECT_EQ(delegate->bodyText(), std::to_string(payload.size()) + " " + sha256Hex(payload));
    // The first request, to /moved, carried the streamed body with chunked transfer encoding.
    EXPECT_EQ(server.requests().at(0).header("transfer-encoding"), "chunked");
}

// The first send reads the file the task opened when it started; the resend must read it whole again, not
// carry on from where the first one stopped.
TEST_F(SessionTransferTest, FileBodyIsSentWholeAgainAfterA307) {
    server.route("POST", "/moved", Reply::redirect(307, "/upload"));
    const Data payload = pattern(300000);
    const std::string file = AppHome::tmp() + "/redirected.bin";
    {
        std::ofstream out(file, std::ios::binary);
        out.write(reinterpret_cast<const char*>(payload.data()),
                  static_cast<std::streamsize>(payload.size()));
    }
    auto s = session();
    URLRequest request(url("/moved"));
    request.setHTTPMethod("POST");
    std::optional<Data> body;
    std::optional<Error> error;
    bool done = false;
    s->uploadTask(request, URL::file(file), [&](auto data, auto, auto e) {
         body = std::move(data);
         error = e;
         done = true;
     })->resume();
    ASSERT_TRUE(waitFor([&] { return done; }));
    ASSERT_FALSE(error) << error->description();
    // The upload route's size and hash show the second request carried the whole file.
    EXPECT_EQ(std::string(body->begin(), body->end()),
              std::to_string(payload.size()) + " " + sha256Hex(payload));
    // One request went to /moved and one to /upload after the redirect.
    ASSERT_EQ(server.requestCount(), 2u);
    // The first send also read the file to its end, so the resend had to start from the beginning.
    EXPECT_EQ(server.requests().at(0).bodySize, payload.size());
}

TEST_F(SessionTransferTest, AConsumedOrMissingBodyStreamFailsTheResend) {
    server.route("POST", "/moved", Reply::redirect(307, "/upload"));
    // The request's own stream serves the first send; without needNewBodyStream there is nothing to resend.
    auto s = session();
    URLRequest request(url("/moved"));
    request.setHTTPMethod("POST");
    // The request carries its own stream and the session has no delegate, so nothing can supply a
    // second stream after the 307.
    request.setHTTPBodyStream(InputStream::withData(pattern(1000)));
    auto out = load(s, request);
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->code, NSURLErrorRequestBodyStreamExhausted);

    // A stream that was already read from cannot be sent at all.
    auto used = InputStream::withData(pattern(10));
    // Opening the stream and reading one byte leaves it partly consumed before the session ever
    // sees it.
    used->open();
    uint8_t byte;
    ASSERT_EQ(used->read(&byte, 1), 1);
    URLRequest direct(url("/upload"));
    direct.setHTTPMethod("POST");
    direct.setHTTPBodyStream(used);
    out = load(s, direct);
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->code, NSURLErrorRequestBodyStreamExhausted);
    // Only the first /moved request reached the server; the request with the used stream was
    // refused before it was sent.
    EXPECT_EQ(server.requestCount(), 1u);
}

TEST_F(SessionTransferTest, SuspendedTaskWaitsAndResumesWhereItStopped) {
    // The answer comes a moment after the request, so the task is suspended before any byte arrives.
    server.route("GET", "/file", Reply::generated(kBulkSize).after(std::chrono::milliseconds(200)));
    auto delegate = std::make_shared<RecordingDelegate>();
    delegate->implement({URLSessionSelector::didWriteData, URLSessionSelector::didFinishDownloadingToURL,
                         URLSessionSelector::didCompleteWithError});
    auto s = session(delegate);
    auto task = s->downloadTask(URLRequest(url("/file")));
    task->suspend(); // before it ever ran: nothing happens
    EXPECT_EQ(task->state(), URLSessionTaskState::suspended);
    // The predicate is never true, so this just runs the loop for its whole time limit. No request
    // may go out while the task is suspended.
    Virtual::runUntil([] { return false; }, 0.1);
    EXPECT_EQ(server.requestCount(), 0u);

    task->resume();
    // The server has seen the request, and its answer is held back for 200 ms, so suspending now
    // comes before any body byte.
    ASSERT_TRUE(server.waitForRequests(1, std::chrono::seconds(10)));
    task->suspend();
    EXPECT_EQ(task->state(), URLSessionTaskState::suspended);
    // 0.6 s is well past the 200 ms delay, yet nothing may be written while the task stays
    // suspended.
    Virtual::runUntil([] { return false; }, 0.6);
    EXPECT_EQ(delegate->written, 0);
    EXPECT_FALSE(delegate->completed);

    task->resume();
    ASSERT_TRUE(waitFor([&] { return delegate->completed; }));
    ASSERT_FALSE(delegate->completionError);
    // All 24 MB arrive intact after the resume, so the transfer carried on rather than losing or
    // repeating data.
    EXPECT_TRUE(isGenerated(delegate->downloadedContents, kBulkSize));
}

TEST_F(SessionTransferTest, CancelledDownloadResumesFromItsResumeData) {
    // 4194304 bytes in all.
    constexpr uint64_t size = 4 * 1024 * 1024;
    // The route owns its copy of the payload: the server thread that streamed the first answer may still hold
    // it when the test ends, and nothing the thread sanitizer sees orders that thread before this one.
    auto payload = std::make_shared<std::string>(size, '\0');
    for (uint64_t i = 0; i < size; ++i)
        (*payload)[i] = devserver::generatedByte(i);
    // The test thread compares against this reference, while the route reads its own copy through
    // the captured shared_ptr.
    const std::string& full = *payload;
    server.route("GET", "/resumable", [payload, size](const RecordedRequest& r) {
        const std::string& full = *payload;
        const std::string range = r.header("range");
        // Only a Range request whose If-Range matches the ETag gets a partial answer. For
        // "bytes=100000-", substr(6) is "100000-", and stoull stops at the '-', giving 100000.
        if (range.rfind("bytes=", 0) == 0 && r.header("if-range") == "\"v1\"") {
            const uint64_t from = std::stoull(range.substr(6));
            // The Content-Range for that example is "bytes 100000-4194303/4194304", which
            // continues the partial file exactly.
            return Reply::text(206, full.substr(from), "application/octet-stream")
                .withHeader("ETag", "\"v1\"")
                .withHeader("Content-Range", "bytes " + std::to_string(from) + "-" +
                                                 std::to_string(size - 1) + "/" + std::to_string(size));
        }
        // Slow first answer, so the cancel lands mid-transfer.
        return Reply::stalled(size, full.substr(0, 100000)).withHeader("ETag", "\"v1\"");
    });
    auto delegate = std::make_shared<RecordingDelegate>();
    delegate->implement({URLSessionSelector::didWriteData, URLSessionSelector::didFinishDownloadingToURL,
                         URLSessionSelector::didCompleteWithError, URLSessionSelector::didResumeAtOffset});
    auto s = session(delegate);
    // The cancel comes once the 100000 bytes from the first answer are written.
    const auto resumeData =
        cancelOnceWritten(s->downloadTask(URLRequest(url("/resumable"))), *delegate, 100000);
    ASSERT_TRUE(resumeData);
    // The cancelled task ends through the delegate with NSURLErrorCancelled, even though it
    // produced resume data.
    EXPECT_EQ(delegate->completionError->code, NSURLErrorCancelled);

    // Clearing the completion flag and events lets the wait and checks below see only the resumed
    // task.
    delegate->completed = false;
    delegate->events.clear();
    s->downloadTaskWithResumeData(*resumeData)->resume();
    ASSERT_TRUE(waitFor([&] { return delegate->completed; }));
    ASSERT_FALSE(delegate->completionError) << delegate->completionError->description();
    EXPECT_EQ(delegate->events.front(), "write");
    EXPECT_EQ(delegate->downloadedContents.size(), full.size());
    const auto second = server.requests().at(1);
    // The resume asks for everything from the end of the 100000-byte partial file on.
    EXPECT_EQ(second.header("range"), "bytes=" + std::to_string(100000) + "-");
    EXPECT_EQ(second.header("if-range"), "\"v1\"");
    // The partial file and the 206 body join to form exactly the original resource.
    EXPECT_TRUE(delegate->downloadedContents == full);
}

// A resumed download takes a 206 only when its Content-Range continues the partial file: first byte at the
// file's end, a sound range and total. Any other partial answer would make a file that is not the resource
// (the partial file with the whole resource after it, say); the download starts over instead, asking for the
// whole resource, and ends with exactly its bytes.
TEST_F(SessionTransferTest, ResumedDownloadStartsOverWhenThe206DoesNotContinueItsFile) {
    // 60000 bytes are written before the cancel, so a fitting answer would be "bytes
    // 60000-99999/100000" with a body starting at 60000.
    constexpr uint64_t size = 100000;
    constexpr uint64_t first = 60000;
    auto payload = std::make_shared<std::string>(size, '\0');
    for (uint64_t i = 0; i < size; ++i)
        (*payload)[i] = devserver::generatedByte(i);
    struct Case {
        const char* name;
        std::optional<std::string> contentRange;
        uint64_t from; // where the partial answer's body starts
    };
    // total is "/100000" and last is "99999". Every case below breaks one part of a Content-Range
    // that would continue the file.
    const std::string total = "/" + std::to_string(size);
    const std::string last = std::to_string(size - 1);
    // For example, "bytes 70000-99999/100000" would leave bytes 60000 to 69999 missing, and "bytes
    // 0-..." would append the whole resource after the partial file.
    const std::vector<Case> cases = {
        {"the whole resource", "bytes 0-" + last + total, 0},
        {"a range after the file's end", "bytes 70000-" + last + total, 70000},
        {"a range within the file", "bytes 50000-" + last + total, 50000},
        {"no Content-Range", std::nullopt, first},
        {"another unit", "items 60000-" + last + total, first},
        {"a range that ends before it starts", "bytes 60000-59999" + total, first},
        {"a total within the range", "bytes 60000-" + last + "/" + last, first},
        {"no total after the slash", "bytes 60000-" + last + "/", first},
        {"text after the total", "bytes 60000-" + last + total + " more", first},
        {"an unsatisfied range", "bytes */" + std::to_string(size), first},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clearing the log makes each case's requests start at index 0: the first download, the
        // ranged resume, and the restart.
        server.clearRequests();
        // Atomic because the route's handler runs on the server thread while the test thread owns
        // the counter.
        auto plain = std::make_shared<std::atomic<int>>(0); // requests without a range
        server.route("GET", "/changing", [payload, c, plain](const RecordedRequest& r) {
            // Any ranged request gets this case's unfitting 206, so the only way to end with the
            // right bytes is to start over.
            if (!r.header("range").empty()) {
                Reply reply = Reply::text(206, payload->substr(c.from), "application/octet-stream");
                if (c.contentRange)
                    reply.withHeader("Content-Range", *c.contentRange);
                return reply.withHeader("ETag", "\"v1\"");
            }
            // The first plain request stalls after 60000 bytes so the cancel can land. Any later
            // plain request, which is the restart, gets the whole resource with a 200.
            if (plain->fetch_add(1) == 0)
                return Reply::stalled(size, payload->substr(0, first)).withHeader("ETag", "\"v1\"");
            return Reply::text(200, *payload, "application/octet-stream").withHeader("ETag", "\"v1\"");
        });
        auto delegate = std::make_shared<RecordingDelegate>();
        delegate->implement({URLSessionSelector::didWriteData, URLSessionSelector::didFinishDownloadingToURL,
                             URLSessionSelector::didCompleteWithError,
                             URLSessionSelector::didResumeAtOffset});
        auto s = session(delegate);
        const auto resumeData =
            cancelOnceWritten(s->downloadTask(URLRequest(url("/changing"))), *delegate, first);
        ASSERT_TRUE(resumeData);

        delegate->completed = false;
        delegate->completionError.reset();
        delegate->events.clear();
        s->downloadTaskWithResumeData(*resumeData)->resume();
        ASSERT_TRUE(waitFor([&] { return delegate->completed; }));
        ASSERT_FALSE(delegate->completionError) << delegate->completionError->description();
        // The size is checked first so a mismatch shows plainly before the byte comparison.
        EXPECT_EQ(delegate->downloadedContents.size(), size);
        EXPECT_TRUE(delegate->downloadedContents == *payload);
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 3u);
        EXPECT_FALSE(requests[1].header("range").empty());
        // The restart sends neither Range nor If-Range, so it asks for the whole resource.
        EXPECT_EQ(requests[2].header("range"), "");
        EXPECT_EQ(requests[2].header("if-range"), "");
        // Only the new download's file is left in the session's folder: the partial one went.
        std::size_t files = 0;
        for (const auto& entry : std::filesystem::directory_iterator(s->downloadFolder()))
            files += entry.is_regular_file() ? 1 : 0;
        EXPECT_LE(files, 1u);
        // Ends this case's session and its tasks before the next case routes /changing again.
        s->invalidateAndCancel();
    }
}

// Reads the file as raw bytes; a file that cannot be opened yields an empty string.
std::string fileContents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

constexpr uint64_t kWholeSize = 300000;
// The cancelled download leaves a partial file of this size; the resume data is then edited to
// point elsewhere.
constexpr uint64_t kFirstPart = 100000;

// Resume data comes back from the app's storage: whatever it names, only the partial file the session
// wrote, still as long as the data says, is continued; anything else starts over and no other file changes.
TEST_F(SessionTransferTest, ResumeDataThatNoLongerFitsItsFileStartsOverAndTouchesNoOtherFile) {
    namespace fs = std::filesystem;
    auto payload = std::make_shared<std::string>(kWholeSize, '\0');
    for (uint64_t i = 0; i < kWholeSize; ++i)
        (*payload)[i] = devserver::generatedByte(i);
    // Each request gets the first 100000 bytes of a 300000-byte resource and then stalls, so the
    // cancel lands after exactly that many.
    server.route("GET", "/stalls", [payload](const RecordedRequest&) {
        return Reply::stalled(kWholeSize, payload->substr(0, kFirstPart)).withHeader("ETag", "\"v1\"");
    });
    // This route honours any Range without checking If-Range, so every restart below is the
    // session's own choice.
    server.route("GET", "/whole", [payload](const RecordedRequest& r) {
        const std::string range = r.header("range");
        if (range.rfind("bytes=", 0) == 0) {
            // The min keeps substr in range: "bytes=400000-" becomes 300000 and yields an empty
            // body instead of substr throwing.
            const uint64_t from = std::min<uint64_t>(std::stoull(range.substr(6)), kWholeSize);
            return Reply::text(206, payload->substr(from), "application/octet-stream")
                .withHeader("ETag", "\"v1\"")
                .withHeader("Content-Range", "bytes " + std::to_string(from) + "-" +
                                                 std::to_string(kWholeSize - 1) + "/" +
                                                 std::to_string(kWholeSize));
        }
        return Reply::text(200, *payload, "application/octet-stream").withHeader("ETag", "\"v1\"");
    });

    struct Files {
        std::string partial; // the file the cancelled task left
        std::string other;   // a file the process may write, which must stay as it is
    };
    struct Case {
        const char* name;
        // Where the other file lies, given the session's download folder.
        std::function<std::string(const std::string& folder)> otherAt;
        // Edits the parsed resume data, or the files on disk, to make the resume data no longer
        // fit its partial file.
        std::function<void(nlohmann::json&, const Files&)> change;
        // When set, the untouched resume data is used once successfully before the case's change
        // is applied.
        bool resumeOnceFirst = false;
    };
    const std::vector<Case> cases = {
        {"a file outside the session's folder",
         [](const std::string& folder) { return fs::path(folder).parent_path() / "precious.doc"; },
         [](nlohmann::json& j, const Files& f) { j["path"] = f.other; }},
        {"a path that climbs out of the folder",
         [](const std::string& folder) { return fs::path(folder).parent_path() / "precious.doc"; },
         [](nlohmann::json& j, const Files& f) {
             // Names precious.doc next to the download folder by way of "..", rather than
             // directly.
             j["path"] = fs::path(f.partial).parent_path().string() + "/../precious.doc";
         }},
        {"a file in the folder that the session did not write",
         [](const std::string& folder) { return folder + "/URLSessionDownload_planted.tmp"; },
         [](nlohmann::json& j, const Files& f) { j["path"] = f.other; }},
        {"a symbolic link put in place of the partial file",
         [](const std::string& folder) { return fs::path(folder).parent_path() / "precious.doc"; },
         [](nlohmann::json&, const Files& f) {
             fs::remove(f.partial);
             // The partial file's own name now points at the other file, so writing through it
             // would change that file.
             fs::create_symlink(f.other, f.partial);
         }},
        {"a link to the other file put in place of the partial file",
         [](const std::string& folder) { return fs::path(folder).parent_path() / "precious.doc"; },
         [](nlohmann::json&, const Files& f) {
             fs::remove(f.partial);
             // A hard link shares the other file's contents under the partial file's name, so
             // appending would change precious.doc.
             fs::create_hard_link(f.other, f.partial);
         }},
        {"a partial file cut short",
         [](const std::string& folder) { return fs::path(folder).parent_path() / "precious.doc"; },
         [](nlohmann::json&, const Files& f) { fs::resize_file(f.partial, kFirstPart / 2); }},
        {"a partial file that grew",
         [](const std::string& folder) { return fs::path(folder).parent_path() / "precious.doc"; },
         [](nlohmann::json&, const Files& f) { fs::resize_file(f.partial, kFirstPart + 7); }},
        {"a resume point past the file's end",
         [](const std::string& folder) { return fs::path(folder).parent_path() / "precious.doc"; },
         [](nlohmann::json& j, const Files&) { j["bytes"] = kFirstPart + 5000; }},
        {"a negative resume point",
         [](const std::string& folder) { return fs::path(folder).parent_path() / "precious.doc"; },
         [](nlohmann::json& j, const Files&) { j["bytes"] = -1; }},
        {"resume data used a second time",
         [](const std::string& folder) { return fs::path(folder).parent_path() / "precious.doc"; },
         [](nlohmann::json&, const Files&) {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto delegate = std::make_shared<RecordingDelegate>();
        delegate->implement({URLSessionSelector::didWriteData, URLSessionSelector::didFinishDownloadingToURL,
                             URLSessionSelector::didCompleteWithError});
        auto s = session(delegate);
        const auto resumeData = cancelOnceWritten(s->downloadTask(URLRequest(url("/stalls"))), *delegate,
                                                  static_cast<int64_t>(kFirstPart));
        ASSERT_TRUE(resumeData);
        // The resume data is JSON; this test edits its url, path and bytes fields.
        auto j = nlohmann::json::parse(resumeData->begin(), resumeData->end());
        // Pointing the resume at /whole gives ranged or full answers rather than another stall.
        j["url"] = url("/whole").absoluteString();
        // The partial file's path is read from the resume data itself.
        Files files{j["path"].get<std::string>(), {}};
        ASSERT_EQ(fs::file_size(files.partial), kFirstPart);
        files.other = c.otherAt(fs::path(files.partial).parent_path().string());
        // "PRECIOUS" plus 99992 'p' is exactly 100000 bytes, the same length as the partial file.
        // A length check alone cannot tell the two apart.
        const std::string precious = "PRECIOUS" + std::string(kFirstPart - 8, 'p');
        std::ofstream(files.other, std::ios::binary) << precious;

        // Each use serialises the edited JSON, clears the delegate's completion state and
        // contents, starts a task from it, and waits for it to end.
        const auto resumeWith = [&](const nlohmann::json& data) {
            const std::string text = data.dump();
            delegate->completed = false;
            delegate->completionError.reset();
            delegate->downloadedContents.clear();
            s->downloadTaskWithResumeData(Data(text.begin(), text.end()))->resume();
            return waitFor([&] { return delegate->completed; });
        };
        if (c.resumeOnceFirst) {
            ASSERT_TRUE(resumeWith(j));
            ASSERT_FALSE(delegate->completionError) << delegate->completionError->description();
            EXPECT_TRUE(delegate->downloadedContents == *payload) << delegate->downloadedContents.size();
        }
        c.change(j, files);
        ASSERT_TRUE(resumeWith(j));
        ASSERT_FALSE(delegate->completionError) << delegate->completionError->description();
        // The last request has no Range, so the download started over instead of continuing any
        // file.
        EXPECT_EQ(server.requests().back().header("range"), "");
        EXPECT_EQ(delegate->downloadedContents.size(), payload->size());
        EXPECT_TRUE(delegate->downloadedContents == *payload);
        // The other file still holds its exact bytes, whatever the resume data or the links on
        // disk pointed at.
        EXPECT_TRUE(fileContents(files.other) == precious) << fileContents(files.other).substr(0, 40);
        // Most cases put the other file at the same path, so it is removed before the next case
        // writes it again.
        fs::remove(files.other);
    }
}

} // namespace
} // namespace plat::test
