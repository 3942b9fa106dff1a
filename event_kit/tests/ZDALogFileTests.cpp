// The file stages of a rotated log: compression that gunzips back to the log, a failed compression that
// keeps its log for the next start, and the start-up clean-up that sorts, drops and trims what it finds.

#include "event_kit/ZDAFileUtils.hpp"
#include "event_kit/ZDALogFileOperations.hpp"
#include "event_kit/ZDALogger.hpp"

#include "platform/foundation/Console.hpp"
#include "platform/foundation/Faults.hpp"
#include "platform/foundation/FileManager.hpp"
#include "platform/foundation/Json.hpp"
#include "platform/foundation/Random.hpp"
#include "testing/TempAppHome.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cerrno>
#include <optional>

#include <string>
#include <vector>

namespace {

// Each test works in an events directory under the temporary home's Library/Caches, made fresh in
// SetUp.
class ZDALogFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = home_.home() + "/Library/Caches/events";
        ASSERT_TRUE(plat::FileManager::defaultManager().createDirectory(dir_, true));
    }
    // `put` writes `contents`, one "x" by default, and returns the file URL. EXPECT rather than
    // ASSERT reports a failed write and lets the test go on.
    plat::URL put(const std::string& name, const std::string& contents = "x") {
        const std::string path = dir_ + "/" + name;
        EXPECT_TRUE(plat::FileManager::defaultManager().createFile(
            path, std::span(reinterpret_cast<const uint8_t*>(contents.data()), contents.size())));
        return plat::URL::file(path);
    }
    bool exists(const std::string& name) const { return plat::FileManager::defaultManager().fileExists(dir_ + "/" + name); }
    // The listing includes directories, as the D.log case below shows.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& url : ZDAFileUtils::allFilesInDirectory(plat::URL::file(dir_, true))) {
            out.push_back(url.lastPathComponent());
        }
        return out;
    }

    plat::test::TempAppHome home_;
    std::string dir_;
};

// The whole gzip stream is read in 4096-byte chunks. nullopt comes back when the file cannot be
// opened, a read fails, or zlib reports an error state at the end, as a stream cut short leaves.
std::optional<std::string> gunzipFile(const std::string& path) {
    gzFile gz = gzopen(path.c_str(), "r");
    if (!gz) {
        return std::nullopt;
    }
    std::string out;
    char buffer[4096];
    int n = 0;
    while ((n = gzread(gz, buffer, sizeof buffer)) > 0) {
        out.append(buffer, static_cast<std::size_t>(n));
    }
    int err = Z_OK;
    gzerror(gz, &err);
    gzclose(gz);
    // `n` is negative only on a read error. `err` catches a stream that stops early without a read
    // error.
    if (n < 0 || err != Z_OK) {
        return std::nullopt;
    }
    return out;
}

// A gzip writer that takes only part of the log, as a full disk would.
class ZDAShortCompressLogOperation : public ZDACompressLogOperation {
public:
    using ZDACompressLogOperation::ZDACompressLogOperation;

protected:
    // Only the first half of each buffer reaches the real writer. The compression operation is
    // then left to notice that the stream is short.
    int64_t writeCompressed(void* gz, const uint8_t* bytes, uint64_t length) override {
        return ZDACompressLogOperation::writeCompressed(gz, bytes, length / 2);
    }
};

TEST_F(ZDALogFileTest, CompressedLogGunzipsBackToItsBytes) {
    // The seed makes the 200000 random bytes the same every run. The noise hardly compresses and
    // is far longer than one 4096-byte read.
    plat::Random::seed(1);
    std::string large(200000, '\0');
    for (char& c : large) {
        c = static_cast<char>(plat::Random::uniform(256));
    }
    // The contents are empty, one record line, and five bytes holding é, a tab, a NUL and a
    // newline, with the length given so the NUL is kept. The large noise comes last.
    for (const std::string& contents :
         {std::string(), std::string("1500\tcustom\t2\t{}\n"), std::string("\xc3\xa9\t\0\n", 5), large}) {
        const plat::URL log = put("A.log", contents);
        // The compressed name swaps the extension, so A.log becomes A.gz.
        const plat::URL gz = ZDACompressLogOperation::compressedURLForUncompressedURL(log);
        EXPECT_EQ(gz.lastPathComponent(), "A.gz");
        ZDACompressLogOperation op(log, gz);
        op.start();
        EXPECT_TRUE(op.success()) << contents.size();
        const auto plain = gunzipFile(gz.path());
        ASSERT_TRUE(plain) << "a valid gzip stream for " << contents.size() << " bytes";
        EXPECT_EQ(*plain, contents);
        EXPECT_TRUE(exists("A.log")) << "the operation itself keeps the log";
        // The .gz is removed each round. An existing compressed file is kept as it is, so leaving
        // it would make later rounds check the first round's bytes.
        ASSERT_TRUE(plat::FileManager::defaultManager().removeItem(gz.path()));
    }
}

// A log recorded while the kit host could not read the install ID names none in its metadata line: it is
// compressed under the ID known now, its metadata line's payload and length rewritten and every other byte
// as recorded. A log that names its ID, or has no metadata line, is compressed as it is. An earlier
// execution's log is not given an ID this execution made (it is removed unsent, with one line), and without
// an ID to give, the log stays as it is, uncompressed.
TEST_F(ZDALogFileTest, ALogRecordedWithoutTheInstallIDIsCompressedUnderTheOneKnownNow) {
    const std::string known = "0F2C3A4B-5D6E-4F70-8192-A3B4C5D6E7F8";
    // A metadata line is "1500", "metadata", the JSON's byte count and the JSON, tab-separated and
    // ending in a newline. The filled case must keep that count true after the rewrite.
    const auto metadataLine = [](const std::string& json) {
        return "1500\tmetadata\t" + std::to_string(json.size()) + "\t" + json + "\n";
    };
    // 17 is the byte count of {"eventId":"E-1"} and 2 that of {}.
    const std::string events = "1500\tcustom\t2\t{}\n2500\tapp_launched\t17\t{\"eventId\":\"E-1\"}\n";
    // heldOwn names session "S", the session every Fill below gives, while heldEarlier names "T".
    // The third Fill field marks the known ID as newly made. Together they pick between filling
    // and removing an earlier log.
    const std::string heldOwn = R"({"session_id":"S","install_id":"","api_key":"K","started_at":1})";
    const std::string heldEarlier = R"({"session_id":"T","install_id":""})";
    using Fill = ZDACompressLogOperation::InstallIDFill;
    enum Outcome { filled, asIs, removed, kept };
    const struct {
        const char* name;
        std::string log;
        std::optional<Fill> fill;
        Outcome outcome;
    } cases[] = {
        {"this execution's", metadataLine(heldOwn) + events, Fill{known, "S", false}, filled},
        {"this execution's, its ID new", metadataLine(heldOwn) + events, Fill{known, "S", true}, filled},
        {"an earlier execution's", metadataLine(heldEarlier) + events, Fill{known, "S", false}, filled},
        {"an earlier execution's, this ID new", metadataLine(heldEarlier) + events, Fill{known, "S", true},
         removed},
        {"no ID known", metadataLine(heldOwn) + events, std::nullopt, kept},
        {"names its ID", metadataLine(R"({"session_id":"T","install_id":"X-1"})") + events,
         Fill{known, "S", true}, asIs},
        {"no install_id (crash metadata of none)", metadataLine("{}") + events, Fill{known, "S", true}, asIs},
        {"no metadata line", events, Fill{known, "S", true}, asIs},
        {"a metadata line cut short", "1500\tmetadata\t9\t{\"install_", Fill{known, "S", false}, asIs},
    };
    // Each case gets a fresh console capture. SCOPED_TRACE names the case in any failure.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        plat::sim::ConsoleCapture console;
        plat::sim::Console::clearCaptured();
        const plat::URL log = put("A.log", c.log);
        const plat::URL gz = ZDACompressLogOperation::compressedURLForUncompressedURL(log);
        ZDACompressLogOperation op(log, gz, c.fill);
        op.start();
        // Neither outcome makes a .gz. The log stays only for `kept`, and the removal line appears
        // only for `removed`. The log is then cleared so the next case starts empty.
        if (c.outcome == removed || c.outcome == kept) {
            EXPECT_FALSE(op.success());
            EXPECT_FALSE(exists("A.gz"));
            EXPECT_EQ(exists("A.log"), c.outcome == kept);
            EXPECT_EQ(console.err().find("Zuvidir: " + log.path() +
                                         " was recorded while the install ID could not be read, and "
                                         "this install's ID is a new one; removed it unsent\n") !=
                          std::string::npos,
                      c.outcome == removed)
                << console.err();
            (void)plat::FileManager::defaultManager().removeItem(log.path());
            continue;
        }
        ASSERT_TRUE(op.success());
        const auto plain = gunzipFile(gz.path());
        ASSERT_TRUE(plain);
        if (c.outcome == asIs) {
            EXPECT_EQ(*plain, c.log);
        } else {
            // In a filled log, only the first line may change. Everything after its newline must
            // equal the event lines byte for byte.
            const size_t end = plain->find('\n');
            EXPECT_EQ(plain->substr(end + 1), events) << "every other line as recorded";
            const std::string line = plain->substr(0, end);
            ASSERT_EQ(line.rfind("1500\tmetadata\t", 0), 0u) << line;
            // 14 is the length of "1500\tmetadata\t" (4 + 1 + 8 + 1). The next tab ends the
            // byte-count field, and that count must equal the rewritten payload's size.
            const size_t payloadAt = line.find('\t', 14);
            const std::string payload = line.substr(payloadAt + 1);
            EXPECT_EQ(line.substr(14, payloadAt - 14), std::to_string(payload.size()));
            // The expected payload is the recorded JSON, from the first '{' to the first newline,
            // with install_id set to the known ID. The comparison is between parsed objects, so
            // key order and spacing do not count.
            auto expected = plat::JSONSerialization::jsonObject(
                c.log.substr(c.log.find('{'), c.log.find('\n') - c.log.find('{')));
            ASSERT_TRUE(expected.ok());
            expected->asDictionary().set("install_id", plat::Value(known));
            const auto got = plat::JSONSerialization::jsonObject(payload);
            ASSERT_TRUE(got.ok()) << payload;
            EXPECT_EQ(*got, *expected) << payload;
        }
        ASSERT_TRUE(plat::FileManager::defaultManager().removeItem(gz.path()));
        ASSERT_TRUE(plat::FileManager::defaultManager().removeItem(log.path()));
    }
}

// A compressed file already at the target keeps "old bytes" untouched, and the operation still
// reports success.
TEST_F(ZDALogFileTest, AnExistingCompressedFileIsKeptAsItIs) {
    const plat::URL log = put("A.log", "new");
    const plat::URL gz = put("A.gz", "old bytes");
    ZDACompressLogOperation op(log, gz);
    op.start();
    EXPECT_TRUE(op.success());
    EXPECT_EQ(plat::FileManager::defaultManager().contentsAtPath(gz.path()).value(),
              plat::Data({'o', 'l', 'd', ' ', 'b', 'y', 't', 'e', 's'}));
}

// M.log does not exist and D.log is a directory. Both fail with the same "nonexistent" line, which
// is printed only in debug mode. Afterwards only the D.log directory is there.
TEST_F(ZDALogFileTest, MissingInputsAreReportedAndNothingIsMade) {
    plat::sim::ConsoleCapture console;
    ZDALogger::sharedLogger().setDebugMode(true);
    ASSERT_TRUE(plat::FileManager::defaultManager().createDirectory(dir_ + "/D.log", false));
    for (const char* name : {"M.log", "D.log"}) {
        const plat::URL log = plat::URL::file(dir_ + "/" + name);
        ZDACompressLogOperation op(log, ZDACompressLogOperation::compressedURLForUncompressedURL(log));
        op.start();
        EXPECT_FALSE(op.success()) << name;
        EXPECT_NE(console.nslog().find("[Zuvidir] Error: attempting to compress nonexistent file: " +
                                       log.absoluteString()),
                  std::string::npos)
            << console.nslog();
    }
    EXPECT_EQ(names(), std::vector<std::string>{"D.log"});
}

TEST_F(ZDALogFileTest, AFailedCompressionKeepsTheLogForTheNextStart) {
    plat::sim::ConsoleCapture console;
    ZDALogger::sharedLogger().setDebugMode(true);
    const plat::URL log = put("A.log", std::string(5000, 'e'));
    ZDAShortCompressLogOperation op(log, ZDACompressLogOperation::compressedURLForUncompressedURL(log));
    op.start();
    EXPECT_FALSE(op.success());
    EXPECT_NE(console.nslog().find("Failed to compress file at " + log.absoluteString()), std::string::npos);
    EXPECT_EQ(names(), std::vector<std::string>{"A.log"}) << "no short stream left to be packaged in its place";

    std::set<plat::URL> logs;
    ZDACleanupFilesOperation cleanup(plat::URL::file(dir_, true), 100);
    // The success block receives three sets in this order: logs to compress, compressed logs to
    // package, and packages to send.
    cleanup.setSuccessBlock([&](const auto& l, const auto&, const auto&) { logs = l; });
    cleanup.start();
    EXPECT_EQ(logs, std::set<plat::URL>{log}) << "the next start hands the log back to the chain";
}

// A package is a MIME-Version line, the part opened with the boundary, its headers naming the
// compressed file, the raw gzip bytes, and the closing boundary. It is named after the boundary,
// here B.
TEST_F(ZDALogFileTest, APackageIsTheOnePartOfItsCompressedLog) {
    const plat::URL log = put("L.log", "1500\tcustom\t2\t{}\n");
    const plat::URL gz = ZDACompressLogOperation::compressedURLForUncompressedURL(log);
    ZDACompressLogOperation compress(log, gz);
    compress.start();
    ASSERT_TRUE(compress.success());
    const plat::URL package = ZDAPackageLogOperation::multipartURLForCompressedURL(gz, "B");
    EXPECT_EQ(package.lastPathComponent(), "B.multipartmime");
    ZDAPackageLogOperation op(gz, package, "B");
    op.start();
    EXPECT_TRUE(op.success());
    auto gzBytes = plat::FileManager::defaultManager().contentsAtPath(gz.path()).value();
    const std::string expected = "MIME-Version: 1.0\r\n--B\r\n"
                                 "Content-Disposition: form-data; name=\"L.gz\"; filename=\"L.gz\"\r\n"
                                 "Content-Type: application/vnd.vuzidorazav.ios.events\r\n"
                                 "Content-Transfer-Encoding: binary\r\n\r\n" +
                                 std::string(gzBytes.begin(), gzBytes.end()) + "\r\n--B--\r\n";
    auto written = plat::FileManager::defaultManager().contentsAtPath(package.path()).value();
    EXPECT_EQ(std::string(written.begin(), written.end()), expected);
    EXPECT_TRUE(exists("L.gz")) << "the operation itself keeps its input";
}

// Both cases reuse E.gz. The first has no file, the second an empty one. Only the missing file
// prints an error line; the empty one fails quietly, and `line` is null so the check is skipped.
TEST_F(ZDALogFileTest, APackageIsMadeOnlyFromAWholeCompressedLog) {
    plat::sim::ConsoleCapture console;
    ZDALogger::sharedLogger().setDebugMode(true);
    struct Case {
        const char* what;
        std::optional<std::string> gz; // none: no file
        const char* line;
    };
    const Case cases[] = {
        {"missing", std::nullopt, "[Zuvidir] Error: attempting to package nonexistent file: "},
        {"empty", std::string(), nullptr},
    };
    for (const auto& c : cases) {
        const plat::URL gz = plat::URL::file(dir_ + "/E.gz");
        if (c.gz) {
            put("E.gz", *c.gz);
        }
        ZDAPackageLogOperation op(gz, ZDAPackageLogOperation::multipartURLForCompressedURL(gz, "P"), "P");
        op.start();
        EXPECT_FALSE(op.success()) << c.what;
        EXPECT_FALSE(exists("P.multipartmime")) << c.what;
        if (c.line) {
            EXPECT_NE(console.nslog().find(c.line + gz.absoluteString()), std::string::npos) << c.what;
        }
    }
}

// A package exists under its own name only once it is whole: one that cannot be moved into place leaves
// neither itself nor its partial file, and the compressed log stays to be packaged again.
TEST_F(ZDALogFileTest, APackageThatCannotBeMovedIntoPlaceLeavesNothingBehind) {
    // The package is first written under its name plus ".partial". The injected EIO fails the
    // rename to P.multipartmime, and the fired count of 1 shows the rename was tried once.
    // Afterwards G.gz is the only file left.
    const plat::URL gz = put("G.gz", "compressed bytes");
    const plat::URL package = ZDAPackageLogOperation::multipartURLForCompressedURL(gz, "P");
    EXPECT_EQ(ZDAPackageLogOperation::partialURLForPackageURL(package).lastPathComponent(), "P.multipartmime.partial");
    plat::sim::Faults::fail("file.rename", "P.multipartmime", EIO);
    ZDAPackageLogOperation op(gz, package, "P");
    op.start();
    EXPECT_EQ(plat::sim::Faults::firedCount("file.rename"), 1);
    EXPECT_FALSE(op.success());
    EXPECT_EQ(names(), std::vector<std::string>{"G.gz"});
}

// What a process that ended while packaging leaves: a partial package is removed, and a compressed log whose
// package is whole goes, so its events are sent once, with that package.
TEST_F(ZDALogFileTest, CleanupDropsPartialPackagesAndCompressedLogsAlreadyPackaged) {
    // The whole package P names its part L.gz, as `packagedFileNameAtURL` reads back. Cleanup must
    // therefore drop L.gz. The unpackaged M.gz stays, and the truncated Q partial goes.
    put("L.gz", "compressed bytes");
    ZDAPackageLogOperation packaging(plat::URL::file(dir_ + "/L.gz"), plat::URL::file(dir_ + "/P.multipartmime"), "P");
    packaging.start();
    ASSERT_TRUE(packaging.success());
    EXPECT_EQ(ZDAPackageLogOperation::packagedFileNameAtURL(plat::URL::file(dir_ + "/P.multipartmime")), "L.gz");
    const plat::URL m = put("M.gz", "other bytes");
    put("Q.multipartmime.partial", "MIME-Version: 1.0\r\n--Q\r\nContent-Disposition: form-data; name=\"M.gz\"; fil");
    bool called = false;
    ZDACleanupFilesOperation cleanup(plat::URL::file(dir_, true), 100);
    cleanup.setSuccessBlock([&](const auto& logs, const auto& compressed, const auto& packages) {
        called = true;
        EXPECT_TRUE(logs.empty());
        EXPECT_EQ(compressed, std::set<plat::URL>{m});
        EXPECT_EQ(packages, std::set<plat::URL>{plat::URL::file(dir_ + "/P.multipartmime")});
    });
    cleanup.start();
    EXPECT_TRUE(called);
    EXPECT_EQ(names(), (std::vector<std::string>{"M.gz", "P.multipartmime"}));
}

// The log is removed by the compression's completion block, which runs on another queue: a process that ends
// after the package took its name can leave the log behind, with or without its compressed file. Compressing
// that log again would send its events in a second package.
TEST_F(ZDALogFileTest, CleanupDropsALogWhoseEventsAreAlreadyPackaged) {
    // Both rounds leave L.log next to package P of L.gz, the first also with L.gz. In both, L.log
    // must go and the unrelated N.log stays. Each round ends by emptying the directory.
    for (const bool compressedLeft : {true, false}) {
        SCOPED_TRACE(compressedLeft ? "compressed log left" : "compressed log removed");
        put("L.log", "one line\n");
        put("L.gz", "compressed bytes");
        ZDAPackageLogOperation packaging(plat::URL::file(dir_ + "/L.gz"), plat::URL::file(dir_ + "/P.multipartmime"),
                                         "P");
        packaging.start();
        ASSERT_TRUE(packaging.success());
        if (!compressedLeft) {
            ASSERT_TRUE(plat::FileManager::defaultManager().removeItem(dir_ + "/L.gz"));
        }
        const plat::URL other = put("N.log", "another line\n");
        bool called = false;
        ZDACleanupFilesOperation cleanup(plat::URL::file(dir_, true), 100);
        cleanup.setSuccessBlock([&](const auto& logs, const auto& compressed, const auto& packages) {
            called = true;
            EXPECT_EQ(logs, std::set<plat::URL>{other});
            EXPECT_TRUE(compressed.empty());
            EXPECT_EQ(packages, std::set<plat::URL>{plat::URL::file(dir_ + "/P.multipartmime")});
        });
        cleanup.start();
        EXPECT_TRUE(called);
        EXPECT_EQ(names(), (std::vector<std::string>{"N.log", "P.multipartmime"}));
        for (const auto& name : names()) {
            ASSERT_TRUE(plat::FileManager::defaultManager().removeItem(dir_ + "/" + name));
        }
    }
}

// When a log and its compressed file both exist, as with a.log and a.gz, the compressed file is
// removed and the log is handed back. Files without a stage extension and the sub.d directory are
// removed too.
TEST_F(ZDALogFileTest, CleanupSortsTheStagesAndRemovesTheRest) {
    const plat::URL a = put("a.log");
    put("a.gz");
    const plat::URL b = put("b.gz");
    const plat::URL c = put("c.multipartmime");
    put("x.tmp");
    put("noextension");
    ASSERT_TRUE(plat::FileManager::defaultManager().createDirectory(dir_ + "/sub.d", false));
    bool called = false;
    ZDACleanupFilesOperation cleanup(plat::URL::file(dir_, true), 100);
    cleanup.setSuccessBlock([&](const auto& logs, const auto& compressed, const auto& packages) {
        called = true;
        EXPECT_EQ(logs, std::set<plat::URL>{a});
        EXPECT_EQ(compressed, std::set<plat::URL>{b});
        EXPECT_EQ(packages, std::set<plat::URL>{c});
    });
    cleanup.start();
    EXPECT_TRUE(called);
    EXPECT_EQ(names(), (std::vector<std::string>{"a.log", "b.gz", "c.multipartmime"}));
}

TEST_F(ZDALogFileTest, PackagesAreTrimmedOldestFirst) {
    // Three packages, then a hundred made strictly later (the file system's clock is coarse, so wait for it
    // to tick past the third by watching the creation date of a probe file).
    std::vector<plat::URL> oldest;
    for (int i = 0; i < 3; ++i) {
        oldest.push_back(put("old" + std::to_string(i) + ".multipartmime"));
    }
    // distantFuture is only a fallback; the file was just written, so its date should be readable.
    const plat::Date third = ZDAFileUtils::fileCreatedDateAtURL(oldest.back(), plat::Date::distantFuture());
    // A fresh probe is made until its creation date is strictly after the third package's. The
    // fallback `third` keeps the loop going while no date can be read, and the bound stops an
    // endless spin. The last probe stays on disk.
    for (int i = 0; ZDAFileUtils::fileCreatedDateAtURL(put("probe.tmp"), third) <= third; ++i) {
        ASSERT_TRUE(plat::FileManager::defaultManager().removeItem(dir_ + "/probe.tmp"));
        ASSERT_LT(i, 10000000);
    }
    std::vector<plat::URL> all = oldest;
    for (int i = 0; i < 100; ++i) {
        all.push_back(put("new" + std::to_string(i) + ".multipartmime"));
    }
    // With 103 packages and a maximum of 100, the three oldest are deleted from disk and left out
    // of the result. The hundred later ones tie among themselves but all come after `third`.
    const auto kept = ZDACleanupFilesOperation::URLsByRemovingOldFiles(all, 100);
    EXPECT_EQ(kept.size(), 100u);
    for (const auto& url : oldest) {
        EXPECT_FALSE(exists(url.lastPathComponent())) << url.lastPathComponent();
        EXPECT_EQ(std::count(kept.begin(), kept.end(), url), 0);
    }
    EXPECT_EQ(ZDACleanupFilesOperation::URLsByRemovingOldFiles(kept, 100), kept) << "at the maximum nothing goes";

    // A maximum of 0 or below keeps no package. Cleanup also removes the leftover probe.tmp, so
    // the directory ends empty.
    for (int64_t maximum : {0, -5}) {
        const plat::URL p = put("p.multipartmime");
        bool called = false;
        ZDACleanupFilesOperation cleanup(plat::URL::file(dir_, true), maximum);
        cleanup.setSuccessBlock([&](const auto&, const auto&, const auto& packages) {
            called = true;
            EXPECT_TRUE(packages.empty()) << maximum;
        });
        cleanup.start();
        EXPECT_TRUE(called);
        EXPECT_TRUE(names().empty()) << maximum;
    }
}

} // namespace
