// The log-collection client against devserver over HTTPS, on virtual time: the files events go to, one
// POST per file and what it carries (checked with protoc --decode_raw as well), what each reply does to the
// file and the retry budget, and the account names that must stay inside the log folder.

#include "core/DAVDiagnostics.hpp"
#include "core/DAVErrorObject.hpp"
#include "core/DAVZarezuveLogger.hpp"
#include "core/DVUGzip.hpp"
#include "core/tests/CoreLogTestEvents.hpp"
#include "devserver/LogRoutes.hpp"
#include "devserver/Server.hpp"
#include "platform/dispatch/Backend.hpp"
#include "platform/foundation/AppHome.hpp"
#include "platform/foundation/Console.hpp"
#include "platform/foundation/DamagedFile.hpp"
#include "platform/foundation/Faults.hpp"
#include "platform/foundation/FileManager.hpp"
#include "platform/foundation/SystemLog.hpp"
#include "platform/foundation/UUID.hpp"
#include "platform/net/SimNetwork.hpp"
#include "platform/runtime/Runtime.hpp"
#include "testing/TempAppHome.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using devserver::Reply;


// Every file below a folder, full paths.
std::vector<std::string> zarezuveFilesBelow(const std::string& folder) {
    // Walks the tree depth first. A missing or unreadable folder yields an empty list. Order
    // follows contentsOfDirectory, which is why later tests sort before comparing.
    std::vector<std::string> out;
    auto& fm = plat::FileManager::defaultManager();
    auto names = fm.contentsOfDirectory(folder);
    if (!names) {
        return out;
    }
    for (const auto& name : *names) {
        const std::string path = folder + "/" + name;
        bool isDirectory = false;
        if (fm.fileExists(path, &isDirectory) && isDirectory) {
            auto inner = zarezuveFilesBelow(path);
            out.insert(out.end(), inner.begin(), inner.end());
        } else {
            out.push_back(path);
        }
    }
    return out;
}

// protoc's own reading of the bytes, without a schema.
std::string zarezuveDecodeRaw(const plat::Data& bytes) {
    // Writes the bytes to a temporary file for protoc to read. An empty result means the write
    // failed.
    const std::string path = plat::AppHome::tmp() + "/raw.bin";
    if (!plat::writeData(path, bytes, {})) {
        return "";
    }
    std::string out;
    // 2>&1 merges protoc's errors into the output, so a parse failure or a missing protoc shows up
    // in the failing expectation's message.
    if (FILE* pipe = ::popen(("protoc --decode_raw < '" + path + "' 2>&1").c_str(), "r")) {
        char buffer[4096];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
            out.append(buffer, n);
        }
        ::pclose(pipe);
    }
    return out;
}

class ZarezuveLoggerTest : public ::testing::Test {
protected:
    // Starts the HTTPS devserver, trusts its CA, resolves logs.example.test to it, and waits for
    // the reachability checker to report connected.
    void SetUp() override {
        ASSERT_TRUE(server.start()) << server.error();
        const std::string ca = plat::AppHome::tmp() + "/zarezuve-ca.pem";
        ASSERT_TRUE(server.writeCa(ca));
        plat::sim::Network::setCAFile(ca);
        plat::sim::Network::setResolve(server.resolveEntry("logs.example.test"));
        plat::sim::Network::setReachability(2);
        // The checker is created while reachability is already 2, so it has not yet seen a change.
        network = DVUNetwork::initWithReachabilityHost("logs.example.test");
        ASSERT_TRUE(network);
        // The checker reports changes only.
        plat::sim::Network::setReachability(0);
        plat::Virtual::runUntilIdle();
        plat::sim::Network::setReachability(2);
        // Returns false if not connected within 20 seconds of virtual time.
        ASSERT_TRUE(plat::Virtual::runUntil([&] { return network->isNetworkConnected(); }, 20));
        DAVZarezuveLogger::Setup setup;
        setup.network = network;
        logger = DAVZarezuveLogger::make(setup);
        // Default reply: every POST to /log succeeds unless a test routes it differently.
        server.route("POST", "/log", Reply::text(200, "ok"));
    }

    std::string logFolder() const { return plat::AppHome::caches() + "/DAVZarezuveLogger"; }

    void settle() { plat::Virtual::runUntilIdle(); }

    // Flushes and waits until the posts it makes are answered (or it stops).
    int flush() {
        // shared_ptr so the completion can still count safely if it runs after flush returns.
        auto calls = std::make_shared<int>(0);
        const std::size_t before = server.requests().size();
        logger->flushWithCompletionHandler([calls] { ++*calls; });
        // First waits for the completion or a new request. Then, at 553, waits for the completion
        // or for the upload to end.
        plat::Virtual::runUntil([&] { return *calls > 0 || server.requests().size() > before; }, 20);
        plat::Virtual::runUntil([&] { return *calls > 0 || !network->hasUploadInProgress(); }, 20);
        settle();
        // Returns 0 when the completion never ran (a retryable failure or no budget left) and 1
        // when it ran. A 400 and a skipped unreadable file also give 1, as the tests show.
        return *calls;
    }

    std::shared_ptr<DLCPBLogRequest> postedRequest(std::size_t index) {
        auto requests = server.requests();
        if (index >= requests.size()) {
            return nullptr;
        }
        const std::string& body = requests[index].body;
        // Posted bodies are gzipped. A body that fails to inflate gives nullptr, as does an index
        // past the requests received.
        auto plain = dvu_dataByInflatingGzippedData(std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
        return plain ? DLCPBLogRequest::initWithBuffer(*plain) : nullptr;
    }

    plat::test::TempAppHome home;
    devserver::Server server;
    std::shared_ptr<DVUNetwork> network;
    std::shared_ptr<DAVZarezuveLogger> logger;
};

TEST_F(ZarezuveLoggerTest, AnEventBecomesOneRecordAndAFlushPostsTheFileOnce) {
    logger->logEvent(coreLogGoldenEvent(), 137, "greenhouse");
    settle();
    auto files = zarezuveFilesBelow(logFolder());
    ASSERT_EQ(files.size(), 1u);
    // Files land under folder/account/source/; the name is the file's time, as the refused-files
    // test sorts by it.
    EXPECT_EQ(files[0].rfind(logFolder() + "/greenhouse/137/", 0), 0u);
    auto bytes = plat::readData(files[0]);
    ASSERT_TRUE(bytes);
    // One record is a one-byte varint length followed by the event: 0x19 = 25, and 1 + 25 = 26
    // bytes.
    ASSERT_EQ(bytes->size(), 26u);
    EXPECT_EQ((*bytes)[0], 0x19);
    struct stat info {};
    ASSERT_EQ(::stat(files[0].c_str(), &info), 0);
    // Only the owner may read or write the log file.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    EXPECT_EQ(flush(), 1);
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].host, "logs.example.test");
    EXPECT_EQ(requests[0].path, "/log");
    auto posted = postedRequest(0);
    ASSERT_TRUE(posted);
    EXPECT_EQ(NANOGetInt32(posted, DLCPBLogRequest::kLogSource), 137);
    auto blobs = NANOGetArray(posted, DLCPBLogRequest::kSerializedLogEvents);
    ASSERT_EQ(blobs->size(), 1u);
    // The blob is the whole file, length prefix included, not just the event bytes.
    EXPECT_EQ((*blobs)[0].asData(), *bytes);

    const std::string raw = zarezuveDecodeRaw(*posted->protoBuffer());
    // By these expectations, protoc sees field 1 holding a subfield 1 of 3, field 2 as the log
    // source 137, and a bytes field 5.
    EXPECT_NE(raw.find("1 {\n  1: 3\n"), std::string::npos) << raw;
    EXPECT_NE(raw.find("\n2: 137\n"), std::string::npos) << raw;
    EXPECT_NE(raw.find("\n5: \""), std::string::npos) << raw;
    // A successful post deletes the file.
    EXPECT_TRUE(zarezuveFilesBelow(logFolder()).empty());

    // An event's own times are kept; missing ones come from the clock.
    auto bare = DLCPBLogEvent::init();
    logger->logEvent(bare, 137, "greenhouse");
    // The clock stands still in virtual time, so the time logEvent fills in equals the current
    // reading.
    EXPECT_EQ(NANOGetInt64(bare, DLCPBLogEvent::kEventTimeMs), DAVZarezuveCurrentTimeMillis());
    EXPECT_TRUE(NANOHasField(bare, DLCPBLogEvent::kEventUptimeMs));
}

TEST_F(ZarezuveLoggerTest, FailedPostsKeepTheFileRetryLaterAndStopAfterSix) {
    plat::sim::SystemLogCapture log;
    server.route("POST", "/log", Reply::text(500, "no"));
    logger->logEvent(coreLogGoldenEvent(), 137, "greenhouse");
    // A 500 gives no completion and keeps the file. The budget drops from 6 to 5.
    EXPECT_EQ(flush(), 0);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(zarezuveFilesBelow(logFolder()).size(), 1u);
    EXPECT_EQ(logger->uploadRetriesRemaining(), 5);
    bool lined = false;
    for (const auto& line : log.texts()) {
        lined |= line.find("[Vedudodu/Core][I-COR000020] Error posting to Zarezuve: (null), with Status Code: 500") !=
                 std::string::npos;
    }
    EXPECT_TRUE(lined);

    // The scheduled send tries again 900 s later.
    plat::Virtual::advanceBy(899);
    settle();
    EXPECT_EQ(server.requests().size(), 1u);
    plat::Virtual::advanceBy(1);
    ASSERT_TRUE(plat::Virtual::runUntil([&] { return server.requests().size() == 2; }, 20));
    plat::Virtual::runUntil([&] { return !network->hasUploadInProgress(); }, 20);
    settle();
    // Four more failed posts: 1 + 1 + 4 = 6 posts in all, and the budget is 0.
    for (int i = 0; i < 4; ++i) {
        flush();
    }
    EXPECT_EQ(logger->uploadRetriesRemaining(), 0);
    const std::size_t posts = server.requests().size();
    EXPECT_EQ(posts, 6u);
    server.route("POST", "/log", Reply::text(200, "ok"));
    // With the budget spent, even a server that would accept gets no post, and the file stays.
    EXPECT_EQ(flush(), 0);
    EXPECT_EQ(server.requests().size(), posts);
    EXPECT_EQ(zarezuveFilesBelow(logFolder()).size(), 1u);
}

TEST_F(ZarezuveLoggerTest, APermanentRefusalSetsTheFileAsideAndTheNextOneStillGoes) {
    server.route("POST", "/log", Reply::text(400, "bad"));
    logger->logEvent(coreLogGoldenEvent(), 137, "greenhouse");
    // A 400 counts as handled: the completion runs and the file moves to the rejected folder.
    EXPECT_EQ(flush(), 1);
    EXPECT_TRUE(zarezuveFilesBelow(logFolder()).empty());
    EXPECT_EQ(zarezuveFilesBelow(DAVZarezuveLogger::rejectedDirectory()).size(), 1u);
    // A permanent refusal does not use up a retry.
    EXPECT_EQ(logger->uploadRetriesRemaining(), 6);

    server.route("POST", "/log", Reply::text(200, "ok"));
    logger->logEvent(coreLogGoldenEvent(), 137, "greenhouse");
    EXPECT_EQ(flush(), 1);
    EXPECT_EQ(server.requests().size(), 2u);
    EXPECT_TRUE(zarezuveFilesBelow(logFolder()).empty());
}

// Refused files do not pile up: the newest ones stay to be looked at, the rest go with one line naming them.
TEST_F(ZarezuveLoggerTest, RefusedFilesKeepOnlyTheNewestFew) {
    server.route("POST", "/log", Reply::text(400, "bad"));
    const std::string rejected = DAVZarezuveLogger::rejectedDirectory();
    auto& fm = plat::FileManager::defaultManager();
    // One left by an earlier version under a name that carries no time goes first.
    ASSERT_TRUE(fm.createDirectory(rejected, true, {}));
    ASSERT_TRUE(plat::writeData(rejected + "/stray", plat::Data{1}));
    logger->setMaxRequestNumBytes(1); // a file per event, each a millisecond newer than the one before
    const std::size_t kept = DAVZarezuveLogger::kMaxRejectedFiles;
    // kept + 2 events give kept + 2 files. With the stray file, kept + 3 refused files compete for
    // kept places.
    for (std::size_t i = 0; i < kept + 2; ++i) {
        logger->logEvent(coreLogGoldenEvent(), 137, "greenhouse");
    }
    settle();
    auto logged = zarezuveFilesBelow(logFolder());
    ASSERT_EQ(logged.size(), kept + 2);
    std::vector<std::string> times;
    for (const auto& path : logged) {
        // File names are times, so sorting them orders the files oldest first.
        times.push_back(path.substr(path.rfind('/') + 1));
    }
    std::sort(times.begin(), times.end());
    plat::sim::SystemLogCapture log;
    // A single flush posts every file and completes once.
    EXPECT_EQ(flush(), 1);
    EXPECT_EQ(server.requests().size(), kept + 2);
    auto names = fm.contentsOfDirectory(rejected);
    ASSERT_TRUE(names);
    std::vector<std::string> expected;
    // Refused files are renamed account-source-time. The two oldest, times[0] and times[1], are
    // dropped.
    for (std::size_t i = 2; i < times.size(); ++i) {
        expected.push_back("greenhouse-137-" + times[i]);
    }
    std::sort(names->begin(), names->end());
    EXPECT_EQ(*names, expected);
    std::string dropped;
    for (const auto& text : log.texts()) {
        // Every dropped file is named in the log under this identifier.
        if (text.find("[I-COR000018]") != std::string::npos) {
            dropped += text + "\n";
        }
    }
    EXPECT_NE(dropped.find("stray"), std::string::npos) << dropped;
    EXPECT_NE(dropped.find("greenhouse-137-" + times[0]), std::string::npos) << dropped;
    EXPECT_NE(dropped.find("greenhouse-137-" + times[1]), std::string::npos) << dropped;
}

TEST_F(ZarezuveLoggerTest, FilesOfOneMillisecondAndUnreadableFilesLoseNoOtherEvent) {
    // Every event closes its file: with the clock standing still, all three files share a millisecond.
    logger->setMaxRequestNumBytes(1);
    for (int i = 0; i < 3; ++i) {
        logger->logEvent(coreLogGoldenEvent(), 137, "greenhouse");
    }
    settle();
    auto files = zarezuveFilesBelow(logFolder());
    ASSERT_EQ(files.size(), 3u);
    for (const auto& file : files) {
        // Each file holds one whole 26-byte record, so no event overwrote another in the shared
        // millisecond.
        EXPECT_EQ(plat::readData(file)->size(), 26u) << file;
    }
    // Something in the folder that cannot be read as a file is dropped without a post.
    ASSERT_TRUE(plat::FileManager::defaultManager().createDirectory(logFolder() + "/greenhouse/137/1", true, {}));
    EXPECT_EQ(flush(), 1);
    // Only the three real files are posted.
    EXPECT_EQ(server.requests().size(), 3u);
    EXPECT_TRUE(zarezuveFilesBelow(logFolder()).empty());
}

// A log file that cannot be opened or read now (too many open files, an I/O error) holds events all the same:
// it stays, the files after it still go, and a later send posts it.
TEST_F(ZarezuveLoggerTest, ALogFileThatCannotBeReadNowIsKeptForALaterSend) {
    // Each pair is an operation that fails once, with the errno it returns: too many open files
    // for open, an I/O error for read.
    for (const auto& [op, error] : {std::pair{"file.open", EMFILE}, std::pair{"file.read", EIO}}) {
        SCOPED_TRACE(op);
        logger->logEvent(coreLogGoldenEvent(), 137, "greenhouse");
        settle();
        const auto files = zarezuveFilesBelow(logFolder());
        ASSERT_EQ(files.size(), 1u);
        const std::size_t before = server.requests().size();
        plat::sim::ConsoleCapture console;
        plat::sim::Console::clearCaptured();
        // A count of 1 means only the next matching operation fails.
        plat::sim::Faults::fail(op, files[0], error, 1);
        // The flush still completes although nothing was posted, and the file list is unchanged.
        EXPECT_EQ(flush(), 1);
        EXPECT_EQ(server.requests().size(), before);
        EXPECT_EQ(zarezuveFilesBelow(logFolder()), files);
        EXPECT_NE(console.err().find(files[0] + " cannot be read (" + std::strerror(error) +
                                     "); kept for a later send"),
                  std::string::npos)
            << console.err();

        // The failure has been used up, so this send posts the kept file and deletes it.
        EXPECT_EQ(flush(), 1);
        EXPECT_EQ(server.requests().size(), before + 1);
        EXPECT_TRUE(zarezuveFilesBelow(logFolder()).empty());
    }
}

// A log file that stays unreadable is tried again at every send, and said once: the line names it at the
// first failed try, not at each one after.
TEST_F(ZarezuveLoggerTest, ALogFileThatStaysUnreadableIsSaidOnce) {
    logger->logEvent(coreLogGoldenEvent(), 137, "greenhouse");
    settle();
    const auto files = zarezuveFilesBelow(logFolder());
    ASSERT_EQ(files.size(), 1u);
    plat::sim::ConsoleCapture console;
    plat::sim::Console::clearCaptured();
    const std::size_t before = server.requests().size();
    // The open fails three times: three sends post nothing, but all complete.
    plat::sim::Faults::fail("file.open", files[0], EACCES, 3);
    for (int send = 0; send < 3; ++send) {
        EXPECT_EQ(flush(), 1);
    }
    EXPECT_EQ(server.requests().size(), before);
    // The console holds exactly one line across the three failed sends.
    EXPECT_EQ(console.err(), "[Vedudodu/Core]: " + files[0] + " cannot be read (" + std::strerror(EACCES) +
                                 "); kept for a later send\n");
    // The fourth open succeeds, so the file is posted and removed.
    EXPECT_EQ(flush(), 1);
    EXPECT_EQ(server.requests().size(), before + 1);
    EXPECT_TRUE(zarezuveFilesBelow(logFolder()).empty());
}

TEST_F(ZarezuveLoggerTest, AccountNamesStayInsideTheLogFolderAndComeBackFromTheScan) {
    // Names that would climb or nest paths are percent-encoded into single folder names: %2E,
    // %2E%2E, a%2Fb.
    for (const char* account : {".", "..", "a/b"}) {
        logger->logEvent(coreLogGoldenEvent(), 7, account);
    }
    settle();
    auto names = plat::FileManager::defaultManager().contentsOfDirectory(logFolder());
    ASSERT_TRUE(names);
    std::sort(names->begin(), names->end());
    EXPECT_EQ(*names, (std::vector<std::string>{"%2E", "%2E%2E", "a%2Fb"}));

    // Both steps run in order on the logger's own queue: writers are closed, then the pending
    // requests are rebuilt from disk.
    logger->queue()->sync([&] {
        logger->flushWriters();
        logger->updatePendingRequests();
    });
    std::vector<std::string> accounts;
    // Draining the pending requests gives back the original account names, decoded from the folder
    // names.
    while (auto request = logger->nextPendingRequest()) {
        accounts.push_back(request->account);
        EXPECT_EQ(request->logSource, 7);
    }
    std::sort(accounts.begin(), accounts.end());
    EXPECT_EQ(accounts, (std::vector<std::string>{".", "..", "a/b"}));
}

// A process that ended between the two writes of a record left its length without its event. The file goes
// with its whole records only, said in one line: the service would otherwise read the torn record and what
// follows it as records. An empty file (a writer that never wrote) is not posted at all.
TEST_F(ZarezuveLoggerTest, OnlyWholeRecordsAreSentAndAnEmptyFileIsNotPosted) {
    logger->logEvent(coreLogGoldenEvent(), 137, "greenhouse");
    settle();
    // Closes the writer so the record is fully on disk before the file is read and extended.
    logger->queue()->sync([&] { logger->flushWriters(); });
    auto files = zarezuveFilesBelow(logFolder());
    ASSERT_EQ(files.size(), 1u);
    const plat::Data whole = *plat::readData(files[0]);
    // An intact file is all whole records: the length check returns the full size.
    ASSERT_EQ(DAVZarezuveWholeRecordsLength(whole), whole.size());
    plat::Data torn = whole;
    torn.insert(torn.end(), {0x19, 0x0a, 0x02, 0x08}); // a length of 25 and 3 bytes of its event
    ASSERT_TRUE(plat::writeData(files[0], torn));
    auto& fm = plat::FileManager::defaultManager();
    // An empty file under source 138 is not posted and not reported.
    ASSERT_TRUE(fm.createDirectory(logFolder() + "/greenhouse/138", true, {}));
    ASSERT_TRUE(plat::writeData(logFolder() + "/greenhouse/138/1000", plat::Data{}));
    // Only a length, cut short itself: nothing whole to send.
    ASSERT_TRUE(fm.createDirectory(logFolder() + "/greenhouse/139", true, {}));
    // 0x99 has its high bit set, so the varint expects another byte that never comes: nothing
    // whole.
    ASSERT_TRUE(plat::writeData(logFolder() + "/greenhouse/139/1000", plat::Data{0x99}));

    plat::sim::ConsoleCapture console;
    // Only source 137 posts. 139 has no whole record, and 138 is empty.
    EXPECT_EQ(flush(), 1);
    ASSERT_EQ(server.requests().size(), 1u);
    auto posted = postedRequest(0);
    ASSERT_TRUE(posted);
    EXPECT_EQ(NANOGetInt32(posted, DLCPBLogRequest::kLogSource), 137);
    auto blobs = NANOGetArray(posted, DLCPBLogRequest::kSerializedLogEvents);
    ASSERT_EQ(blobs->size(), 1u);
    // The posted blob is the original 26 bytes; the torn tail is cut off.
    EXPECT_EQ((*blobs)[0].asData(), whole);
    EXPECT_TRUE(zarezuveFilesBelow(logFolder()).empty());
    const std::string err = console.err();
    EXPECT_NE(err.find("[Vedudodu/Core]: " + files[0] + " ends in a record cut short; its last 4 bytes are "
                                                        "dropped, the whole records before them are sent"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("[Vedudodu/Core]: " + logFolder() + "/greenhouse/139/1000 ends in a record cut short; its "
                                                           "last 1 bytes are dropped\n"),
              std::string::npos)
        << err;
    // The empty file under 138 must not appear in any console line.
    EXPECT_EQ(err.find("138/1000"), std::string::npos) << "an empty file is no damage";
}

// A file where the log folder (or an account's or a source's folder) belongs would have every event discarded
// and no report sent again: it is set aside with one line, the folder made and the report sent.
TEST_F(ZarezuveLoggerTest, AFileWhereALogFolderBelongsIsSetAsideAndReportsGoOn) {
    // The blocking file sits first where the log folder belongs, then where the account/source
    // folder belongs.
    for (const std::string& blocked : {logFolder(), logFolder() + "/greenhouse/137"}) {
        SCOPED_TRACE(blocked);
        auto& fm = plat::FileManager::defaultManager();
        (void)fm.removeItem(logFolder());
        if (blocked != logFolder()) {
            // The second case needs the account folder to exist, so only the source level is
            // blocked.
            ASSERT_TRUE(fm.createDirectory(logFolder() + "/greenhouse", true, {}));
        }
        ASSERT_TRUE(plat::writeData(blocked, plat::Data{'x'}));
        plat::sim::ConsoleCapture console;
        const std::size_t before = server.requests().size();
        logger->logEvent(coreLogGoldenEvent(), 137, "greenhouse");
        settle();
        // After the file is set aside and the folder made, the event lands as one file.
        EXPECT_EQ(zarezuveFilesBelow(logFolder() + "/greenhouse/137").size(), 1u);
        EXPECT_NE(console.err().find("[Vedudodu/Core]: " + blocked + " is a file, not a folder; set aside as " +
                                     blocked + ".damaged, making the folder"),
                  std::string::npos)
            << console.err();
        EXPECT_EQ(flush(), 1);
        EXPECT_EQ(server.requests().size(), before + 1);
        (void)fm.removeItem(blocked + ".damaged");
    }
}

TEST_F(ZarezuveLoggerTest, AShortWriteLeavesNoTornRecord) {
    const std::string path = plat::AppHome::tmp() + "/short/1";
    DAVZarezuveWriter writer(path);
    ASSERT_GE(writer.fd(), 0);
    // The first record is written in full: 26 bytes.
    ASSERT_TRUE(writer.writeLogEvent(*coreLogGoldenEvent()));
    // Past 30 bytes the kernel refuses to grow the file: the second record is cut short.
    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // Ignoring SIGXFSZ makes writes past the limit fail with an error instead of ending the
    // process.
    auto previous = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limited = old;
    // 30 bytes leaves room for only 4 of the second record's 26.
    limited.rlim_cur = 30;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    const bool second = writer.writeLogEvent(*coreLogGoldenEvent());
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, previous);
    EXPECT_FALSE(second);
    // The writer's count stays at the first record: the failed write adds nothing.
    EXPECT_EQ(writer.numBytes(), 26u);
    writer.close();
    // The file holds exactly the first record, with no partial bytes of the second.
    EXPECT_EQ(plat::readData(path)->size(), 26u);
}


// The configuration carried by the one event of a posted file.
std::shared_ptr<DAVPBICoreConfiguration> zarezuveReportOf(const std::shared_ptr<DLCPBLogRequest>& request) {
    // Returns nullptr unless the request carries exactly one blob.
    auto blobs = request ? NANOGetArray(request, DLCPBLogRequest::kSerializedLogEvents) : std::nullopt;
    if (!blobs || blobs->size() != 1) {
        return nullptr;
    }
    const plat::Data& file = (*blobs)[0].asData();
    // One record: the varint length, then the event.
    std::size_t length = 0;
    std::size_t at = 0;
    // Reads a little-endian base-128 varint, 7 bits per byte, stopping at a byte without 0x80. For
    // example 0x19 gives 25 with at = 1. shift < 35 caps it at five bytes.
    for (int shift = 0; at < file.size() && shift < 35; shift += 7) {
        const uint8_t b = file[at++];
        length |= std::size_t(b & 0x7f) << shift;
        if (!(b & 0x80)) {
            break;
        }
    }
    // The single record must fill the blob exactly; any other layout gives nullptr.
    if (at + length != file.size()) {
        return nullptr;
    }
    auto event = DLCPBLogEvent::initWithBuffer(plat::Data(file.begin() + static_cast<std::ptrdiff_t>(at), file.end()));
    if (!event) {
        return nullptr;
    }
    // The report travels as bytes in the event's source-extension slot. A missing slot or missing
    // bytes give nullptr.
    const auto* payload = std::get_if<NANOStringRecord>(&event->messageInfo()->slots[DLCPBLogEvent::kSourceExtension]);
    if (!payload || !payload->bytes) {
        return nullptr;
    }
    return DAVPBICoreConfiguration::initWithBuffer(
        plat::Data(payload->bytes.get(), payload->bytes.get() + payload->length));
}

TEST_F(ZarezuveLoggerTest, EachDiagnosticsNotificationBecomesOneReportUploadedUnderSource137) {
    // Registering the analytics class is enough for it to appear in the report's installed list.
    plat::rt::registerClass("DAVAnalytics");
    DAVDiagnostics::setZarezuveLogger(logger);
    // With the program first and libc under /usr, only /app/Kit.so counts: the linked count is 1.
    DAVDiagnostics::setLoadedImageNamesProvider([] {
        return std::vector<std::string>{"/app/Portal", "/usr/lib/x86_64-linux-gnu/libc.so.6", "/app/Kit.so"};
    });
    // load subscribes diagnostics to the notification. Each post then logs and uploads on its own,
    // without a flush.
    DAVDiagnostics::load();
    auto& center = plat::NotificationCenter::defaultCenter();
    center.post("DAVAppDiagnosticsNotification");
    ASSERT_TRUE(plat::Virtual::runUntil([&] { return server.requests().size() == 1; }, 20));
    auto posted = postedRequest(0);
    ASSERT_TRUE(posted);
    EXPECT_EQ(NANOGetInt32(posted, DLCPBLogRequest::kLogSource), 137);
    auto report = zarezuveReportOf(posted);
    ASSERT_TRUE(report);
    using C = DAVPBICoreConfiguration;
    EXPECT_EQ(NANOGetInt32(report, C::kFixedCode16), 2);
    EXPECT_FALSE(NANOGetBool(report, C::kFixedFlag29));
    EXPECT_TRUE(NANOHasField(report, C::kFixedFlag29));
    EXPECT_EQ(NANOGetInt32(report, C::kFixedCode30), 1);
    EXPECT_EQ(NANOGetString(report, C::kToolchainBuild), "-");
    EXPECT_EQ(NANOGetArray(report, C::kSdkServiceInstalled), (plat::Array{plat::Value(18)}));
    EXPECT_TRUE(NANOGetBool(report, C::kAppDelegateProxyEnabled));
    EXPECT_EQ(NANOGetInt32(report, C::kLinkedFrameworkCount), 1);
    EXPECT_EQ(NANOGetInt32(report, C::kAppCount), 0);
    // A post without userInfo leaves both the configuration type and the service type unset.
    EXPECT_FALSE(NANOHasField(report, C::kConfigurationType));
    EXPECT_FALSE(NANOHasField(report, C::kServiceType));
    const std::string installFile = plat::AppHome::applicationSupport() + "/Razoza/DAVApp/VEDUDODU_UNIQUE_INSTALL";
    auto install = plat::readData(installFile);
    ASSERT_TRUE(install);
    const std::string identifier(install->begin(), install->end());
    // 36 characters: the text length of a UUID.
    EXPECT_EQ(identifier.size(), 36u);
    EXPECT_EQ(NANOGetString(report, C::kInstallString), identifier);
    // Waits for the first upload to end, so the second post starts a separate request.
    plat::Virtual::runUntil([&] { return !network->hasUploadInProgress(); }, 20);
    settle();

    center.post("DAVAppDiagnosticsNotification", nullptr,
                plat::Dictionary{{"ConfigType", plat::Value(3)},
                                 {"SDKName", plat::Value("Foo")},
                                 {"SDKVersion", plat::Value("1.2")},
                                 {"Error", DAVErrorObject::valueWithError(plat::Error("com.example", -7))}});
    ASSERT_TRUE(plat::Virtual::runUntil([&] { return server.requests().size() == 2; }, 20));
    report = zarezuveReportOf(postedRequest(1));
    ASSERT_TRUE(report);
    // With ConfigType 3 and an SDK name, the service type and version are set, and the
    // configuration type still is not.
    EXPECT_FALSE(NANOHasField(report, C::kConfigurationType));
    EXPECT_TRUE(NANOHasField(report, C::kServiceType));
    EXPECT_EQ(NANOGetInt32(report, C::kServiceType), 0);
    EXPECT_EQ(NANOGetString(report, C::kServiceVersion), "1.2");
    auto error = NANOGetMessage<DAVPBErrorInfo>(report, C::kErrorInfo);
    ASSERT_TRUE(error);
    EXPECT_TRUE(NANOGetBool(error, DAVPBErrorInfo::kErrorPresent));
    EXPECT_EQ(NANOGetInt32(error, DAVPBErrorInfo::kErrorCode), -7);
    // Both reports carry the same install identifier, read from the file.
    EXPECT_EQ(NANOGetString(report, C::kInstallString), identifier);
    plat::Virtual::runUntil([&] { return !network->hasUploadInProgress(); }, 20);
    settle();
    // Resets the static hooks, so later tests do not post through this logger.
    DAVDiagnostics::setZarezuveLogger(nullptr);
    DAVDiagnostics::setLoadedImageNamesProvider(nullptr);
}


// The install identifier the report carries is a UUID whatever the file holds: anything else in its place is
// set aside with one line and a fresh identifier is written back, once.
TEST(DiagnosticsInstallStringTest, AFileThatHoldsNoUUIDGetsAFreshOneWrittenBack) {
    plat::test::TempAppHome home;
    const std::string folder = plat::AppHome::applicationSupport() + "/Razoza/DAVApp";
    const std::string path = folder + "/VEDUDODU_UNIQUE_INSTALL";
    auto& fm = plat::FileManager::defaultManager();
    const std::string kept = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
    // content is written as the file; keeps says whether it survives; reason is the expected
    // line's middle part.
    const struct {
        const char* what;
        std::string content; // written as the file; "/" makes a folder instead
        bool keeps;
        const char* reason = "holds no install identifier";
    } cases[] = {
        {"a UUID as an earlier launch wrote it", kept, true},
        {"bytes that are no text", std::string("\xff\xfe\x00\x01", 4) + std::string(32, '\x80'), false},
        {"a large file", std::string(2 << 20, 'A'), false, "is 2097152 bytes, more than the 36 it can hold"},
        {"a UUID and a line break", kept + "\n", false, "is 37 bytes, more than the 36 it can hold"},
        {"a UUID cut short", kept.substr(0, 35), false},
        {"empty", "", false},
        {"a folder", "/", false, "is a folder, not a file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Removes the file and its set-aside copy left by the previous case.
        for (const auto& leftover : {path, path + ".damaged"}) {
            (void)fm.removeItem(leftover);
        }
        ASSERT_TRUE(fm.createDirectory(folder, true, {}));
        // The marker "/" makes a folder with an inner folder in place of the file.
        if (c.content == "/") {
            ASSERT_TRUE(fm.createDirectory(path + "/inner", true, {}));
        } else {
            ASSERT_TRUE(plat::writeData(path, plat::Data(c.content.begin(), c.content.end())));
        }
        plat::sim::ConsoleCapture console;
        plat::sim::Console::clearCaptured();
        const auto install = DAVDiagnostics::installString();
        ASSERT_TRUE(install);
        // Whatever the file held, the answer parses as a UUID.
        ASSERT_TRUE(plat::UUID::parse(*install));
        auto onDisk = plat::readData(path);
        ASSERT_TRUE(onDisk);
        // The file now holds exactly the identifier returned.
        EXPECT_EQ(std::string(onDisk->begin(), onDisk->end()), *install);
        // A second call gives the same identifier and writes nothing new.
        EXPECT_EQ(DAVDiagnostics::installString(), install) << "the next report sends the same";
        if (c.keeps) {
            EXPECT_EQ(*install, kept);
            EXPECT_EQ(console.err(), "");
            continue;
        }
        EXPECT_TRUE(fm.fileExists(path + ".damaged"));
        const std::string err = console.err();
        // The line must start with the path and reason; rfind at 0 checks the prefix.
        EXPECT_EQ(err.rfind("[Vedudodu/Core]: " + path + " " + c.reason + "; set aside as ", 0), 0u) << err;
        // Exactly one newline: the case is said once.
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
    }
}

// A file that cannot be opened or read now still holds this install's identifier: the report goes without
// one this time, and the file stays, as it was, for the next.
TEST(DiagnosticsInstallStringTest, AFileThatCannotBeReadNowKeepsItsIdentifier) {
    plat::test::TempAppHome home;
    const std::string folder = plat::AppHome::applicationSupport() + "/Razoza/DAVApp";
    const std::string path = folder + "/VEDUDODU_UNIQUE_INSTALL";
    const std::string kept = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
    ASSERT_TRUE(plat::FileManager::defaultManager().createDirectory(folder, true, {}));
    ASSERT_TRUE(plat::writeData(path, plat::Data(kept.begin(), kept.end())));
    for (const auto& [op, error] : {std::pair{"file.open", EMFILE}, std::pair{"file.read", EIO}}) {
        SCOPED_TRACE(op);
        plat::sim::ConsoleCapture console;
        // One failing operation: the report gets no identifier this time.
        plat::sim::Faults::fail(op, path, error, 1);
        EXPECT_EQ(DAVDiagnostics::installString(), std::nullopt);
        // A transient failure must not move the file aside.
        EXPECT_FALSE(plat::wasSetAside(path));
        auto onDisk = plat::readData(path);
        ASSERT_TRUE(onDisk);
        EXPECT_EQ(std::string(onDisk->begin(), onDisk->end()), kept);
        // Once the read succeeds, the kept identifier comes back unchanged.
        EXPECT_EQ(DAVDiagnostics::installString(), kept);
    }
}

// A file where the install identifier's folder, or one above it, belongs would leave every report without
// an install identifier for good: it is set aside with one line, the folder made and the identifier kept.
TEST(DiagnosticsInstallStringTest, AFileWhereItsFolderBelongsIsSetAsideAndTheIdentifierKept) {
    plat::test::TempAppHome home;
    auto& fm = plat::FileManager::defaultManager();
    // Blocks the identifier's own folder first, then the folder above it.
    for (const char* blocked : {"/Razoza/DAVApp", "/Razoza"}) {
        SCOPED_TRACE(blocked);
        const std::string in = plat::AppHome::applicationSupport() + blocked;
        (void)fm.removeItem(plat::AppHome::applicationSupport() + "/Razoza");
        ASSERT_TRUE(fm.createDirectory(plat::AppHome::applicationSupport(), true, {}));
        if (std::string(blocked) == "/Razoza/DAVApp") {
            ASSERT_TRUE(fm.createDirectory(plat::AppHome::applicationSupport() + "/Razoza", true, {}));
        }
        ASSERT_TRUE(plat::writeData(in, plat::Data{'x'}));
        plat::sim::ConsoleCapture console;
        const auto install = DAVDiagnostics::installString();
        ASSERT_TRUE(install);
        // The identifier written into the new folder is returned again on the next call.
        EXPECT_EQ(DAVDiagnostics::installString(), install) << "kept for the next report";
        EXPECT_TRUE(fm.fileExists(in + ".damaged"));
        EXPECT_NE(console.err().find("[Vedudodu/Core]: " + in + " is a file, not a folder; set aside as " + in +
                                     ".damaged, making the folder"),
                  std::string::npos)
            << console.err();
        (void)fm.removeItem(in + ".damaged");
    }
}

// Only the app's own libraries count: the distribution's (under /lib, /lib64, /usr), the vDSO and the
// program itself do not.
TEST(DiagnosticsLinkedFrameworksTest, OnlyTheAppsOwnLibrariesCount) {
    // First case: the program, the vDSO, /lib, /lib64 and /usr libraries all give 0. Second: two
    // of four count, since the program and /lib/libz do not. No images give 0.
    const struct {
        std::vector<std::string> images;
        int32_t count;
    } cases[] = {
        {{"/opt/portal/portal-app", "linux-vdso.so.1", "/lib/x86_64-linux-gnu/libc.so.6",
          "/lib64/ld-linux-x86-64.so.2", "/usr/lib/x86_64-linux-gnu/libasan.so.8", "/lib/x86_64-linux-gnu/libpng16.so.16"},
         0},
        {{"/opt/portal/portal-app", "/opt/portal/lib/libkit.so", "/home/u/lib/libcore.so", "/lib/libz.so.1"}, 2},
        {{}, 0},
    };
    for (const auto& c : cases) {
        DAVDiagnostics::setLoadedImageNamesProvider([&] { return c.images; });
        auto config = DAVPBICoreConfiguration::init();
        DAVDiagnostics::populateLogProtoWithNumberOfLinkedFrameworks(config);
        EXPECT_EQ(NANOGetInt32(config, DAVPBICoreConfiguration::kLinkedFrameworkCount), c.count)
            << (c.images.empty() ? "none" : c.images[1]);
    }
    // Clears the provider so later tests use the default.
    DAVDiagnostics::setLoadedImageNamesProvider(nullptr);
}

// devserver's log service reads what the client posts with nanopb alone, a rolled-over file past the
// client's own 1 MiB field limit included, and its scripted refusals keep the file for later.
TEST_F(ZarezuveLoggerTest, TheLogServiceReadsARolledOverFile) {
    // Removes the fixed 200 reply, so the log service's own routes answer /log.
    server.clearRoutes();
    auto service = devserver::installLogRoutes(server);
    logger->setInstallIdentifier(std::string("install-1"));
    for (int i = 0; i < 2; ++i) {
        auto event = coreLogGoldenEvent();
        // Two payloads of 600 KiB go into one file: 1228800 bytes, more than 1048576.
        NANOSetBytes(event, DLCPBLogEvent::kSourceExtension, plat::Value(plat::Data(600 * 1024, 0x5a)));
        logger->logEvent(event, 137, "greenhouse");
    }
    settle();
    // A scripted 503 is retryable: the first flush gives no completion, and the second posts again
    // and completes.
    service->scriptNext(Reply::text(503, "busy"));
    EXPECT_EQ(flush(), 0);
    EXPECT_EQ(flush(), 1);
    auto received = service->received();
    // The service saw both attempts; the second is decoded in full.
    ASSERT_EQ(received.size(), 2u);
    const auto& last = received[1];
    ASSERT_TRUE(last.decoded);
    EXPECT_EQ(last.logSource, 137);
    EXPECT_EQ(last.clientType, 3u);
    EXPECT_EQ(last.installIdentifier, "install-1");
    ASSERT_EQ(last.serializedLogEvents.size(), 1u);
    // The single blob is larger than 1 MiB, so the service read it without the client's field
    // limit.
    EXPECT_GT(last.serializedLogEvents[0].size(), 1048576u);
    EXPECT_TRUE(zarezuveFilesBelow(logFolder()).empty());
}

} // namespace
