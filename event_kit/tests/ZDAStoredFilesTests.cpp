// What an earlier execution left is read as input: a damaged log keeps its sound lines, a damaged compressed
// log or package is set aside (or its sound lines kept), a pipe, a link to a device, a folder or an oversized
// file in a file's place is never read, and each is named in one line. Across a start, whatever was damaged,
// every upload decodes and each event arrives once.

#include "event_kit/ZDADidivarController.hpp"
#include "event_kit/ZDALogFileOperations.hpp"
#include "event_kit/ZDAMetadata.hpp"
#include "event_kit/ZDAStoredFiles.hpp"
#include "event_kit/tests/ZDAKitTestSupport.hpp"

#include "devserver/tests/GzipTestSupport.hpp"

#include "platform/foundation/DamagedFile.hpp"
#include "platform/foundation/Faults.hpp"
#include "platform/foundation/Json.hpp"
#include "platform/foundation/String.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <limits>
#include <map>

namespace {

using plat::Dictionary;
using plat::Value;

// Builds one stored log line: the time, the record name, the payload's length in bytes and the
// payload, separated by tabs and ended by a newline. For example, storedLine("metadata",
// "{\"session_id\":\"S\"}") gives "1000\tmetadata\t18\t{\"session_id\":\"S\"}\n", because that
// JSON is 18 bytes. The time can be any text, which lets a case store a time that is no number.
std::string storedLine(const std::string& name, const std::string& json, const std::string& time = "1000") {
    return time + "\t" + name + "\t" + std::to_string(json.size()) + "\t" + json + "\n";
}

// A sound custom event line whose eventId is `id`, so each event can be told apart and counted
// after it has been screened or uploaded.
std::string storedEvent(const std::string& id) {
    return storedLine("custom",
                      "{\"eventId\":\"" + id + "\",\"custom_type\":\"buy\",\"custom_attributes\":{}}");
}

// The metadata line that leads a sound log. The cases put it first, because a metadata line
// anywhere after the first line counts as a damaged line.
const std::string kMetadataLine = storedLine("metadata", "{\"session_id\":\"S\"}");

// What can stand in a file's place; `make` puts it at the path.
struct StoredPlace {
    // Label for the case, printed with each failed expectation.
    const char* what;
    // Creates the item at the given path. An ASSERT inside this void lambda only returns from the
    // lambda, so the calling case goes on and meets the failure in its own checks.
    std::function<void(const std::string&)> make;
    // Text that the one line naming the path must contain. For the oversized file it is only the
    // part of the message that does not depend on the byte count.
    const char* reason;
};

// Four items that are not a readable regular file. Several tests append these to their own cases
// so the same checks cover each kind.
const StoredPlace kPlaces[] = {
    {"a pipe", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
     "is a pipe, socket or device, not a file"},
    {"a link to /dev/zero", [](const std::string& p) { ASSERT_EQ(::symlink("/dev/zero", p.c_str()), 0); },
     "is a symbolic link, not a file"},
    {"a folder",
     [](const std::string& p) { ASSERT_TRUE(plat::FileManager::defaultManager().createDirectory(p, true)); },
     "is a folder, not a file"},
    {"a file past the bound",
     [](const std::string& p) {
         // A one-byte regular file comes first, so that truncate has something to lengthen.
         ASSERT_TRUE(plat::writeData(p, plat::Data{'1'}));
         // truncate lengthens the file with zero bytes to exactly one byte past kMaxPackageBytes.
         // This crosses the bound without writing that many bytes.
         ASSERT_EQ(::truncate(p.c_str(), static_cast<off_t>(ZDAStoredFiles::kMaxPackageBytes + 1)), 0);
     },
     "bytes, more than the"},
};

// Each test works in an events folder under a temporary app home. Console output is captured so a
// test can count the lines the kit writes about one path.
class ZDAStoredFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The folder is created anew for each test, since home_ is a fresh temporary root.
        dir_ = home_.root() + "/events";
        ASSERT_TRUE(plat::FileManager::defaultManager().createDirectory(dir_, true));
    }
    // Writes the bytes as they are, including NUL and non-UTF-8 bytes, and returns the file URL.
    // It uses EXPECT, so a failed write is reported while the case still runs its checks.
    plat::URL put(const std::string& name, const std::string& contents) {
        const std::string path = dir_ + "/" + name;
        EXPECT_TRUE(plat::writeData(
            path, std::span(reinterpret_cast<const uint8_t*>(contents.data()), contents.size())));
        return plat::URL::file(path);
    }
    std::string read(const std::string& name) const { return zda_test::kitReadFile(dir_ + "/" + name); }
    // True for any kind of item, including a pipe, a link or a folder, because it only asks that
    // the kind is not missing.
    bool exists(const std::string& name) const {
        return plat::stateFileKind(dir_ + "/" + name) != plat::StateFileKind::missing;
    }
    // The kit's lines on standard error (not its debug console) that name `path`.
    std::vector<std::string> linesNaming(const std::string& path) const {
        std::vector<std::string> lines;
        const std::string err = console_.err();
        std::size_t start = 0;
        while (start < err.size()) {
            std::size_t end = err.find('\n', start);
            // A last line with no newline still counts; its end is the end of the text.
            if (end == std::string::npos) {
                end = err.size();
            }
            const std::string line = err.substr(start, end - start);
            // rfind with position 0 only matches at the start, so this tests for the prefix.
            if (line.rfind("Zuvidir: ", 0) == 0 && line.find(path) != std::string::npos) {
                lines.push_back(line);
            }
            // Steps past the newline. When the line ran to the end of the text, start passes
            // err.size() and the loop stops.
            start = end + 1;
        }
        return lines;
    }
    // Removes every file the support lists in the folder, so the next case starts with an empty
    // folder. A failed removal returns from clear at once.
    void clear() {
        for (const auto& name : zda_test::kitFileNames(dir_)) {
            ASSERT_TRUE(plat::FileManager::defaultManager().removeItem(dir_ + "/" + name));
        }
    }
    // Every record decodes as the events service reads it.
    static void expectDecodes(const std::string& log, const std::string& what) {
        // The log is split as the events service splits it. Each record must be complete, must
        // carry a length that matches its payload, and its payload must parse as JSON.
        for (const auto& record : devserver::EventService::splitLog(log)) {
            EXPECT_TRUE(record.complete && record.lengthMatches) << what << ": " << record.name;
            EXPECT_TRUE(plat::JSONSerialization::jsonObject(record.json).ok()) << what << ": " << record.json;
        }
    }

    // Holds the temporary root. The tests build dir_ and the crash metadata path from it.
    plat::test::TempAppHome home_;
    // Captures the kit's standard error; linesNaming reads from it.
    plat::sim::ConsoleCapture console_;
    std::string dir_;
};

// Each case writes its log as L.log and screens it. The log must then hold exactly the `kept`
// lines, every remaining record must decode, and a log that lost any lines must be named in
// exactly one line giving the dropped count.
TEST_F(ZDAStoredFilesTest, ALogKeepsItsSoundLinesAndNamesHowManyWereDropped) {
    const std::string a = storedEvent("A"), b = storedEvent("B");
    // The byte 0xff never occurs in UTF-8, so the payload is well-formed JSON syntax but not UTF-8
    // text.
    const std::string notUtf8 = "{\"eventId\":\"\xff\"}";
    struct Case {
        const char* what;
        std::string log;
        std::string kept; // the log afterwards
        int dropped;
    };
    // A few of the counts worked through: b.substr(0, 9) leaves "1000\tcust", an unfinished line
    // that counts as one dropped line. 2 << 20 is 2097152 'x' bytes with no newline, which is also
    // one line. The "lies" case declares 99 bytes for a 2-byte payload. The damaged metadata line
    // declares 3 bytes for "{}", so only `a` stays.
    const Case cases[] = {
        {"sound", kMetadataLine + a + b, kMetadataLine + a + b, 0},
        {"cut inside the last line", kMetadataLine + a + b.substr(0, 9), kMetadataLine + a, 1},
        {"random bytes for a line", kMetadataLine + "\x13\xf7\x01garbage\x9c\n" + b, kMetadataLine + b, 1},
        {"a payload that is no JSON", kMetadataLine + storedLine("custom", "{\"eventId\":") + b,
         kMetadataLine + b, 1},
        {"JSON of another type", kMetadataLine + storedLine("custom", "[\"A\"]") + b, kMetadataLine + b, 1},
        {"a record name the kit never writes", kMetadataLine + storedLine("novel", "{}") + b,
         kMetadataLine + b, 1},
        {"a length field that lies", kMetadataLine + "1000\tcustom\t99\t{}\n" + b, kMetadataLine + b, 1},
        {"a time that is no number", kMetadataLine + storedLine("custom", "{}", "-5") + b, kMetadataLine + b,
         1},
        {"a payload that is no UTF-8", kMetadataLine + storedLine("custom", notUtf8) + b, kMetadataLine + b,
         1},
        {"a metadata line after the first", a + kMetadataLine + b, a + b, 1},
        {"a damaged metadata line", "1000\tmetadata\t3\t{}\n" + a, a, 1},
        {"2 MB appended", kMetadataLine + a + std::string(2 << 20, 'x'), kMetadataLine + a, 1},
    };
    for (const auto& c : cases) {
        // Every case reuses L.log; put replaces whatever the previous case left there.
        const plat::URL log = put("L.log", c.log);
        // True means the log still holds a sound event and goes on to the next stage.
        EXPECT_TRUE(ZDAStoredFiles::screenLog(log)) << c.what;
        EXPECT_EQ(read("L.log"), c.kept) << c.what;
        expectDecodes(read("L.log"), c.what);
        const auto lines = linesNaming(log.path());
        // A sound log leaves no line at all. A damaged one leaves exactly one, with the captured
        // error dumped to help when the count is wrong.
        if (c.dropped == 0) {
            EXPECT_TRUE(lines.empty()) << c.what;
        } else {
            ASSERT_EQ(lines.size(), 1u) << c.what << "\n" << console_.err();
            EXPECT_NE(lines[0].find("held " + std::to_string(c.dropped) + " damaged lines"),
                      std::string::npos)
                << lines[0];
        }
        // Both the files and the captured console are cleared, so each case counts only its own
        // lines.
        clear();
        plat::sim::Console::clearCaptured();
    }
}

// A log with no sound event, or an item that is not a regular file, is not read. screenLog answers
// false, and the path is set aside under its name with ".damaged" appended, with exactly one line
// giving the reason.
TEST_F(ZDAStoredFilesTest, WhatHoldsNoSoundEventOrIsNoFileIsSetAsideWithOneLine) {
    struct Case {
        const char* what;
        std::function<void(const std::string&)> make;
        const char* reason;
    };
    // These three lambdas ignore the path and write L.log through put. The kPlaces entries added
    // below create their item at the path they are given.
    std::vector<Case> cases = {
        {"empty", [&](const std::string&) { put("L.log", ""); }, "is empty"},
        {"only damaged lines", [&](const std::string&) { put("L.log", "junk\n\xff\xfe\n"); },
         "holds no sound event line (2 damaged lines)"},
        {"only a metadata line", [&](const std::string&) { put("L.log", kMetadataLine); },
         "holds no sound event"},
    };
    // The pipe, link, folder and oversized file are checked at the log's path with the same
    // expectations.
    for (const auto& place : kPlaces) {
        cases.push_back({place.what, place.make, place.reason});
    }
    for (const auto& c : cases) {
        const std::string path = dir_ + "/L.log";
        c.make(path);
        EXPECT_FALSE(ZDAStoredFiles::screenLog(plat::URL::file(path))) << c.what;
        // The original name must be gone and the ".damaged" name present, for every kind of item
        // including a folder.
        EXPECT_FALSE(exists("L.log")) << c.what;
        EXPECT_TRUE(exists("L.log.damaged")) << c.what;
        const auto lines = linesNaming(path);
        ASSERT_EQ(lines.size(), 1u) << c.what << "\n" << console_.err();
        EXPECT_NE(lines[0].find(c.reason), std::string::npos) << lines[0];
        clear();
        plat::sim::Console::clearCaptured();
    }
}

// The compression and the package stages read whole only a regular file within the bound.
TEST_F(ZDAStoredFilesTest, TheCompressionReadsOnlyARegularLogWithinTheBound) {
    // Each item that is not a regular file is placed at the source path, and the compression must
    // fail without writing L.gz. A pipe is made with no writer, so a plain blocking open of it
    // would not return, and the test would never reach its checks.
    for (const auto& place : kPlaces) {
        if (std::string(place.what) == "a folder") {
            continue; // reported as a missing log, and kept (the compression's own rule)
        }
        const std::string path = dir_ + "/L.log";
        place.make(path);
        // The checks right after start() expect the operation to have run to its end.
        ZDACompressLogOperation op(plat::URL::file(path), plat::URL::file(dir_ + "/L.gz"));
        op.start();
        EXPECT_FALSE(op.success()) << place.what;
        // No partial compressed output may be left when the source is refused.
        EXPECT_FALSE(exists("L.gz")) << place.what;
        ASSERT_EQ(linesNaming(path).size(), 1u) << place.what << "\n" << console_.err();
        clear();
        plat::sim::Console::clearCaptured();
    }
    // Nor does the clean-up's look into a package wait on a pipe or read a device.
    for (const auto& place : kPlaces) {
        place.make(dir_ + "/P.multipartmime");
        EXPECT_EQ(ZDAPackageLogOperation::packagedFileNameAtURL(plat::URL::file(dir_ + "/P.multipartmime")),
                  std::nullopt)
            << place.what;
        clear();
    }
}

// The package stage hands its compressed log to the multipart writer, which would follow a link (to a device,
// to a file elsewhere) and wait on a pipe: only a regular file is packaged, anything else is set aside.
TEST_F(ZDAStoredFilesTest, ThePackageStageTakesOnlyARegularCompressedLog) {
    // A sound compressed log placed beside the link's target. This shows the link is refused
    // because of what it is, not because of what it points to.
    put("elsewhere.gz", devserver::test::gzipForTest(kMetadataLine + storedEvent("A")));
    const std::pair<const char*, std::string> targets[] = {
        {"a link to a file elsewhere", dir_ + "/elsewhere.gz"}, {"a link to /dev/null", "/dev/null"}};
    for (const auto& [what, target] : targets) {
        SCOPED_TRACE(what);
        const std::string path = dir_ + "/L.gz";
        // The link itself is the source path, so the operation sees a symbolic link even where its
        // target is a sound regular file.
        ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
        ZDAPackageLogOperation op(plat::URL::file(path), plat::URL::file(dir_ + "/B.multipartmime"), "B");
        op.start();
        EXPECT_FALSE(op.success());
        EXPECT_FALSE(exists("B.multipartmime"));
        // The link is set aside, and no package is written.
        EXPECT_TRUE(exists("L.gz.damaged"));
        const auto lines = linesNaming(path);
        ASSERT_EQ(lines.size(), 1u) << console_.err();
        EXPECT_NE(lines[0].find("is a symbolic link, not a file"), std::string::npos) << lines[0];
        // Only the set-aside link is removed, so the next pass meets no earlier ".damaged" item
        // and can create L.gz again.
        ASSERT_TRUE(plat::FileManager::defaultManager().removeItem(dir_ + "/L.gz.damaged"));
        plat::sim::Console::clearCaptured();
    }
}

// A whole compressed log goes on unchanged as L.gz with no line. A damaged one that still inflates
// to sound lines goes on as L.log holding just those lines, with L.gz removed and one line
// written. One that inflates to no sound line is set aside.
TEST_F(ZDAStoredFilesTest, ACompressedLogGoesOnWholeOrAsTheLogOfItsSoundLines) {
    const std::string sound = kMetadataLine + storedEvent("A") + storedEvent("B");
    const std::string gz = devserver::test::gzipForTest(sound);
    struct Case {
        const char* what;
        std::string bytes;
        const char* next; // the file that goes on; none: set aside
        std::string kept; // the log it goes on as
    };
    std::string flipped = gz;
    // A gzip stream ends with a 4-byte CRC-32 followed by a 4-byte length, so size - 6 falls
    // inside the CRC. The XOR changes that byte, so the checksum no longer matches data that still
    // inflates whole.
    flipped[flipped.size() - 6] ^= 0x5a; // the trailer's checksum
    // Cutting 4 bytes removes the trailer's length field but keeps every inflated byte, so all of
    // `sound` is kept. Appending "more" after a whole stream also sends it on as a log, not as the
    // compressed file.
    const Case cases[] = {
        {"whole", gz, "L.gz", ""},
        {"cut in its trailer", gz.substr(0, gz.size() - 4), "L.log", sound},
        {"a checksum that does not match", flipped, "L.log", sound},
        {"whole, with a damaged line",
         devserver::test::gzipForTest(kMetadataLine + "junk\n" + storedEvent("B")), "L.log",
         kMetadataLine + storedEvent("B")},
        {"random bytes", std::string("\x1f\x8b\x08\x00 random bytes that inflate to nothing"), nullptr, ""},
        {"trailing bytes", gz + "more", "L.log", sound},
    };
    for (const auto& c : cases) {
        const plat::URL url = put("L.gz", c.bytes);
        const auto next = ZDAStoredFiles::screenCompressedLog(url);
        // With no next file, the compressed log is set aside.
        if (!c.next) {
            EXPECT_FALSE(next) << c.what;
            EXPECT_TRUE(exists("L.gz.damaged")) << c.what;
        } else {
            ASSERT_TRUE(next) << c.what;
            EXPECT_EQ(next->lastPathComponent(), c.next) << c.what;
        }
        // When it goes on as a log, the log holds only the kept lines, and the compressed original
        // is gone.
        if (c.next && std::string(c.next) == "L.log") {
            EXPECT_EQ(read("L.log"), c.kept) << c.what;
            EXPECT_FALSE(exists("L.gz")) << c.what;
        }
        // Exactly one line, unless the file went on unchanged as L.gz. A null `next` becomes "",
        // which also expects one line.
        EXPECT_EQ(linesNaming(url.path()).size(), std::string(c.next ? c.next : "") == "L.gz" ? 0u : 1u)
            << c.what << "\n"
            << console_.err();
        clear();
        plat::sim::Console::clearCaptured();
    }
}

// A package goes on whole, goes on after its trailing bytes are dropped, goes on as the log of its
// sound lines, or is set aside. Each outcome except a whole package is reported in one line naming
// the path.
TEST_F(ZDAStoredFilesTest, APackageGoesOnWithItsWholeEventsOrAsTheLogOfItsSoundLines) {
    // A package as the stages make it.
    put("L.log", kMetadataLine + storedEvent("A"));
    // The real compression and package stages build the package, so the cases change the exact
    // bytes the kit writes, with boundary "B".
    ZDACompressLogOperation compress(plat::URL::file(dir_ + "/L.log"), plat::URL::file(dir_ + "/L.gz"));
    compress.start();
    ZDAPackageLogOperation package(plat::URL::file(dir_ + "/L.gz"),
                                   plat::URL::file(dir_ + "/B.multipartmime"), "B");
    package.start();
    ASSERT_TRUE(package.success());
    const std::string whole = read("B.multipartmime");
    clear();

    struct Case {
        const char* what;
        std::string name;
        std::string bytes;
        const char* next;   // the file that goes on; none: set aside
        std::string reason; // in the one line; empty: no line
    };
    // The closing delimiter for boundary B. The cases expect `whole` to end with it.
    const std::string closing = "\r\n--B--\r\n";
    const std::string beforeClosing = whole.substr(0, whole.size() - closing.size());
    // The 4 bytes just before the closing delimiter are the end of the gzip part. Dropping them
    // leaves a stream that is not whole but still inflates, and the closing delimiter is added
    // back after it.
    const std::string gzipCut = whole.substr(0, whole.size() - closing.size() - 4) + closing;
    // Keeps everything through the first blank line, then puts random bytes where the gzip part
    // would be, followed by the closing delimiter.
    const std::string randomPart =
        whole.substr(0, whole.find("\r\n\r\n") + 4) + "\x13\xf7 random bytes\x01" + closing;
    // "trailing\x01\xff" is 8 + 2 = 10 bytes, which is the count the line must give. A second copy
    // of the package after the first counts as whole.size() trailing bytes. The boundary is taken
    // from the file's name, so the same bytes saved as C.multipartmime do not parse.
    const Case cases[] = {
        {"whole", "B.multipartmime", whole, "B.multipartmime", ""},
        {"cut", "B.multipartmime", whole.substr(0, whole.size() - 20), nullptr,
         "is cut short or is not one events part"},
        {"a name that is not its boundary", "C.multipartmime", whole, nullptr,
         "is cut short or is not one events part"},
        // Whole events before the closing delimiter stay, whatever follows it.
        {"bytes after its closing delimiter", "B.multipartmime", whole + "trailing\x01\xff",
         "B.multipartmime",
         "held 10 bytes after its closing delimiter; dropped them and kept its 1 sound events"},
        {"a second copy after it", "B.multipartmime", whole + whole, "B.multipartmime",
         "held " + std::to_string(whole.size()) + " bytes after its closing delimiter"},
        {"its last line break cut", "B.multipartmime", beforeClosing + "\r\n--B--", "B.multipartmime",
         "held a closing delimiter not ended by its line break"},
        // A part that is no whole gzip stream keeps what it inflates to, as the log of its name.
        {"its gzip trailer cut", "B.multipartmime", gzipCut, "B.log",
         "holds no whole gzip stream; kept its 1 sound events in B.log"},
        {"a part of random bytes", "B.multipartmime", randomPart, nullptr,
         "holds no whole gzip stream, with no sound event line to keep"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const plat::URL url = put(c.name, c.bytes);
        const auto next = ZDAStoredFiles::screenPackage(url);
        // Whether the package goes on must agree with whether the case names a next file.
        ASSERT_EQ(next.has_value(), c.next != nullptr);
        if (next) {
            EXPECT_EQ(next->lastPathComponent(), c.next);
        }
        // A package that goes on is rewritten to exactly the bytes the stages wrote: trailing
        // bytes are dropped, and a closing delimiter missing its line break gets it back.
        if (c.next && std::string(c.next) == "B.multipartmime") {
            EXPECT_EQ(read("B.multipartmime"), whole) << "the package as the kit wrote it";
        } else if (c.next) {
            EXPECT_EQ(read("B.log"), kMetadataLine + storedEvent("A"));
            EXPECT_FALSE(exists("B.multipartmime"));
        }
        const auto lines = linesNaming(url.path());
        // An empty reason means the package must produce no line at all.
        if (!c.reason.empty()) {
            ASSERT_EQ(lines.size(), 1u) << console_.err();
            EXPECT_NE(lines[0].find(c.reason), std::string::npos) << lines[0];
        } else {
            EXPECT_TRUE(lines.empty());
        }
        clear();
        plat::sim::Console::clearCaptured();
    }
    // Any item that is not a regular file at the package path gives none and is set aside.
    for (const auto& place : kPlaces) {
        const std::string path = dir_ + "/B.multipartmime";
        place.make(path);
        EXPECT_FALSE(ZDAStoredFiles::screenPackage(plat::URL::file(path)).has_value()) << place.what;
        EXPECT_TRUE(exists("B.multipartmime.damaged")) << place.what;
        ASSERT_EQ(linesNaming(path).size(), 1u) << place.what;
        clear();
        plat::sim::Console::clearCaptured();
    }
}

// A file that cannot be read now (too many open files, no permission, an I/O error) is no damage: each reader
// answers none this time, says so in one line, and leaves the file as it is, to be read at a later start.
TEST_F(ZDAStoredFilesTest, AFileThatCannotBeReadNowIsKeptAsItIs) {
    const std::string log = kMetadataLine + storedEvent("A");
    const std::string gz = devserver::test::gzipForTest(log);
    put("L.log", log);
    ZDACompressLogOperation compress(plat::URL::file(dir_ + "/L.log"), plat::URL::file(dir_ + "/P.gz"));
    compress.start();
    ZDAPackageLogOperation package(plat::URL::file(dir_ + "/P.gz"),
                                   plat::URL::file(dir_ + "/B.multipartmime"), "B");
    package.start();
    ASSERT_TRUE(package.success());
    const std::string whole = read("B.multipartmime");
    clear();
    const std::string metadata = "{\"session_id\":\"S\"}";
    struct Case {
        const char* what;
        std::string name;
        std::string bytes;
        // True when the reader went on with the file; false when it answered none.
        std::function<bool(const plat::URL&)> read; // whether the reader went on with the file
    };
    const Case cases[] = {
        {"a log", "L.log", log, [](const plat::URL& url) { return ZDAStoredFiles::screenLog(url); }},
        {"a compressed log", "L.gz", gz,
         [](const plat::URL& url) { return ZDAStoredFiles::screenCompressedLog(url).has_value(); }},
        {"a package", "B.multipartmime", whole,
         [](const plat::URL& url) { return ZDAStoredFiles::screenPackage(url).has_value(); }},
        {"a log to compress", "L.log", log,
         [this](const plat::URL& url) {
             // For the compression stage, going on means the compression succeeded.
             ZDACompressLogOperation op(url, plat::URL::file(dir_ + "/L.gz"));
             op.start();
             return op.success();
         }},
        {"the crash metadata", "crash_metadata", metadata,
         [](const plat::URL& url) {
             // The crash metadata counts as read when a dictionary comes back.
             return ZDACrashMetadata::readSerializedDictionaryFromURL(url).has_value();
         }},
    };
    for (const auto& c : cases) {
        for (const char* op : {"file.open", "file.read"}) {
            for (const int error : {EMFILE, EACCES, EIO}) {
                SCOPED_TRACE(std::string(c.what) + ", " + op + " " + std::to_string(error));
                const plat::URL url = put(c.name, c.bytes);
                // The failure is injected for this path and for one operation name, open or read.
                plat::sim::Faults::fail(op, url.path(), error);
                EXPECT_FALSE(c.read(url));
                EXPECT_EQ(read(c.name), c.bytes) << "kept as it is";
                // Only the original file may remain: nothing is set aside and no partial output is
                // left.
                EXPECT_EQ(zda_test::kitFileNames(dir_), std::vector<std::string>{c.name});
                const auto lines = linesNaming(url.path());
                ASSERT_EQ(lines.size(), 1u) << console_.err();
                EXPECT_NE(lines[0].find("cannot be read ("), std::string::npos) << lines[0];
                plat::sim::Console::clearCaptured();
                // The second call must succeed, so the injected failure must not affect it. The
                // file is then cleared before the next error is tried.
                EXPECT_TRUE(c.read(url)) << "read at a later start";
                clear();
                plat::sim::Console::clearCaptured();
            }
        }
    }
}

TEST_F(ZDAStoredFilesTest, TheCrashMetadataIsReadAsFarAsItIsSound) {
    const std::string path = home_.root() + "/crash_metadata";
    // Runs the rotation directly on the metadata path and returns the dictionary it read from the
    // old file.
    auto rotate = [&] {
        ZDARotateCrashMetadataOperation op(plat::URL::file(path), nullptr);
        op.main();
        return op.crashMetadata()->rawMetadataDictionary();
    };
    auto write = [&](const std::string& text) {
        ASSERT_TRUE(
            plat::writeData(path, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())));
    };
    // Entries of the wrong type or range, and foreign ones, are left out; the sound ones stay.
    write("{\"session_id\":\"S\",\"started_at\":-1,\"cores\":\"8\",\"api_key\":\"\\u0001\",\"jailbroken\":"
          "false,"
          "\"platform_code\":1,\"foreign\":1,\"install_id\":[\"I\"]}");
    auto sound = rotate();
    ASSERT_TRUE(sound);
    // Exactly the three sound entries are left.
    EXPECT_EQ(sound->size(), 3u);
    EXPECT_EQ(sound->find("session_id")->stringValue(), "S");
    EXPECT_EQ(sound->find("platform_code")->integerValue(), 1);
    EXPECT_TRUE(sound->find("jailbroken") && sound->find("jailbroken")->isBool());
    auto lines = linesNaming(path);
    ASSERT_EQ(lines.size(), 1u) << console_.err();
    // A single line gives the count of 5 and names each key that was left out.
    EXPECT_NE(lines[0].find("held 5 damaged or foreign entries ("), std::string::npos) << lines[0];
    for (const char* key : {"started_at", "cores", "api_key", "foreign", "install_id"}) {
        EXPECT_NE(lines[0].find(key), std::string::npos) << key;
    }
    plat::sim::Console::clearCaptured();

    // What is no file, too large, or no JSON dictionary gives none, and is set aside with one line.
    struct Case {
        const char* what;
        std::function<void()> make;
        const char* reason;
    };
    // A 1 MiB value pushes the file past its 65536-byte bound. A JSON array is valid JSON but not
    // a dictionary. The 0xff byte leaves the text invalid as JSON.
    std::vector<Case> cases = {
        {"a 1 MiB value", [&] { write("{\"session_id\":\"" + std::string(1 << 20, 'x') + "\"}"); },
         "bytes, more than the 65536"},
        {"JSON of another type", [&] { write("[\"S\"]"); }, "holds JSON that is no dictionary"},
        {"no UTF-8", [&] { write("{\"session_id\":\"\xff\"}"); }, "holds no JSON"},
    };
    for (const auto& place : kPlaces) {
        // The creating lambda is copied into the case, which then calls it with the metadata path.
        cases.push_back({place.what, [&, make = place.make] { make(path); }, place.reason});
    }
    for (const auto& c : cases) {
        c.make();
        EXPECT_FALSE(rotate()) << c.what;
        lines = linesNaming(path);
        ASSERT_EQ(lines.size(), 1u) << c.what << "\n" << console_.err();
        EXPECT_NE(lines[0].find(c.reason), std::string::npos) << lines[0];
        // After any refusal, the path again holds a regular file, which the rotation writes for
        // this execution. It is removed so the next case starts from nothing.
        EXPECT_EQ(plat::stateFileKind(path), plat::StateFileKind::file) << "replaced by this execution's";
        ASSERT_TRUE(plat::FileManager::defaultManager().removeItem(path));
        plat::sim::Console::clearCaptured();
    }
}

// Each stored entry of the crash metadata is read against what the kit writes there, not only its type: a
// value that keeps its type but is impossible (a start before 1970 or past the latest the file holds, no or
// 2^32 processors, an identifier of another alphabet or length) is left out and named in the one line, and
// the rest still make the crash log's metadata. A start ahead of the clock, or an empty text, is no damage.
TEST_F(ZDAStoredFilesTest, ImpossibleValuesOfTheRightTypeInTheCrashMetadataAreLeftOut) {
    const std::string path = home_.root() + "/crash_metadata";
    // Sets the simulated wall clock to 1700000000 seconds. The "ahead of the clock" cases are
    // measured from this value.
    plat::Virtual::setWall(1.7e9);
    // This lambda returns a value, so it uses EXPECT; ASSERT only works in functions that return
    // void.
    const auto rotate = [&](const Dictionary& stored) {
        auto json = plat::JSONSerialization::string(Value(stored));
        EXPECT_TRUE(json);
        EXPECT_TRUE(
            plat::writeData(path, std::span(reinterpret_cast<const uint8_t*>(json->data()), json->size())));
        ZDARotateCrashMetadataOperation op(plat::URL::file(path), nullptr);
        op.main();
        return op.crashMetadata()->rawMetadataDictionary();
    };
    // One entry for each checked key, in the form the kit writes it.
    const Dictionary sound{{"session_id", Value("0123456789abcdef0123456789abcdef")},
                           {"install_id", Value("1B4E28BA-2FA1-11D2-883F-0016D3CCA427")},
                           {"started_at", Value(int64_t(1699990000))},
                           {"cores", Value(int64_t(6))},
                           {"platform_code", Value(int64_t(1))},
                           {"model", Value("SimPhone1,1")}};
    // Sound entries come back equal and unchanged, with no line written.
    ASSERT_EQ(rotate(sound), sound) << "what the kit writes is read back whole";
    EXPECT_TRUE(linesNaming(path).empty()) << console_.err();

    struct Case {
        const char* what;
        const char* key;
        Value value;
    };
    const int64_t kMin = std::numeric_limits<int64_t>::min();
    const int64_t kMax = std::numeric_limits<int64_t>::max();
    // The greatest accepted start time, which is used for the exact boundary and for the value one
    // past it.
    const int64_t kLatest = static_cast<int64_t>(ZDACrashMetadata::kLatestStartTime);
    // Each case changes one entry of the sound dictionary. All of them sit on or inside the
    // accepted ranges: a start of 0, starts years or two days ahead of the clock, exactly kLatest,
    // and empty text.
    const Case kept[] = {
        {"a start at 1970", "started_at", Value(int64_t(0))},
        {"a start at 2^31, years ahead of the clock", "started_at", Value(int64_t(1) << 31)},
        {"a start at 2^32", "started_at", Value(int64_t(1) << 32)},
        {"a start after 2100", "started_at", Value(int64_t(4102444801))},
        {"a start two days ahead of the clock", "started_at", Value(int64_t(1700000000 + 2 * 86400))},
        {"the latest start", "started_at", Value(kLatest)},
        {"an empty session", "session_id", Value("")},
        {"an empty model", "model", Value("")},
    };
    for (const auto& c : kept) {
        SCOPED_TRACE(c.what);
        plat::sim::Console::clearCaptured();
        Dictionary stored = sound;
        stored.set(c.key, c.value);
        EXPECT_EQ(rotate(stored), stored);
        EXPECT_TRUE(linesNaming(path).empty()) << console_.err();
    }
    // Each case keeps the right JSON type but holds a value outside the accepted range or
    // alphabet. Examples are kLatest + 1, both ends of int64, uint64 max, a fractional start, zero
    // or 2^32 cores, and a 129-byte session.
    const Case cases[] = {
        {"a start before 1970", "started_at", Value(int64_t(-1))},
        {"a start past the latest", "started_at", Value(kLatest + 1)},
        {"a start at 2^63 - 1", "started_at", Value(kMax)},
        {"a start at -2^63", "started_at", Value(kMin)},
        {"a start at 2^64 - 1", "started_at", Value(std::numeric_limits<uint64_t>::max())},
        {"a start as a fraction", "started_at", Value(1699990000.5)},
        {"no processors", "cores", Value(int64_t(0))},
        {"-1 processors", "cores", Value(int64_t(-1))},
        {"2^31 processors", "cores", Value(int64_t(1) << 31)},
        {"2^32 processors", "cores", Value(int64_t(1) << 32)},
        {"-2^63 processors", "cores", Value(kMin)},
        {"platform code 0", "platform_code", Value(int64_t(0))},
        {"platform code 2^32", "platform_code", Value(int64_t(1) << 32)},
        {"a session of another alphabet", "session_id", Value("0123 4567")},
        {"a session with a control byte inside", "session_id",
         Value(std::string("0123\x01"
                           "4567"))},
        {"a session of 129 bytes", "session_id", Value(std::string(129, 'a'))},
        {"an install ID with a line break", "install_id", Value("1B4E28BA\n2FA1")},
        {"a model of 5000 bytes", "model", Value(std::string(5000, 'm'))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        plat::sim::Console::clearCaptured();
        Dictionary damaged = sound;
        damaged.set(c.key, c.value);
        const auto read = rotate(damaged);
        ASSERT_TRUE(read) << "the crash log keeps the sound entries";
        // The result must equal the sound dictionary with just this key removed; every other entry
        // still comes through.
        Dictionary expected = sound;
        expected.erase(c.key);
        EXPECT_EQ(*read, expected);
        const auto lines = linesNaming(path);
        ASSERT_EQ(lines.size(), 1u) << console_.err();
        // The one line must give a count of 1 and name the key, followed by a colon.
        EXPECT_NE(lines[0].find(std::string("held 1 damaged or foreign entries (") + c.key + ": "),
                  std::string::npos)
            << lines[0];
        // The line stays valid UTF-8 even when the value it reports held a control byte or a line
        // break.
        EXPECT_TRUE(plat::String::isValidUTF8(lines[0])) << lines[0];
    }

    // Random bytes inside a value leave no JSON text: the file is set aside, and the next start begins anew.
    std::string json = *plat::JSONSerialization::string(Value(sound));
    // Two bytes inside the model's value are replaced, which leaves the whole file invalid as JSON
    // text.
    json[json.find("SimPhone") + 3] = '\xff';
    json[json.find("SimPhone") + 4] = '\x01';
    ASSERT_TRUE(plat::writeData(path, std::span(reinterpret_cast<const uint8_t*>(json.data()), json.size())));
    plat::sim::Console::clearCaptured();
    ZDARotateCrashMetadataOperation op(plat::URL::file(path), nullptr);
    op.main();
    // With no JSON, no earlier metadata comes back at all.
    EXPECT_FALSE(op.crashMetadata()->rawMetadataDictionary());
    ASSERT_EQ(linesNaming(path).size(), 1u) << console_.err();
    EXPECT_NE(linesNaming(path)[0].find("holds no JSON"), std::string::npos);
}

// A file of the chain is named by an identifier the kit makes (a UUID, a boundary), and that name goes into
// the upload's headers: one named otherwise is set aside with one line, at every stage.
TEST_F(ZDAStoredFilesTest, AFileNamedByNoIdentifierTheKitMakesIsSetAside) {
    // A name holding CR LF would carry a header line into the upload's headers, so it is refused.
    EXPECT_TRUE(ZDAStoredFiles::storedNameFault(plat::URL::file(dir_ + "/a\r\nX-Injected: 1.multipartmime")));
    // A space, a quote, 71 characters, and a non-ASCII letter are each refused. The 70-character
    // name in soundNames is accepted.
    const std::string names[] = {"a b", "x\"y", std::string(71, 'a'), "caf\xc3\xa9"};
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(ZDAStoredFiles::storedNameFault(plat::URL::file(dir_ + "/" + name + ".log")));
        for (const char* extension : {".log", ".gz", ".multipartmime"}) {
            const plat::URL url = put(name + extension, kMetadataLine + storedEvent("A"));
            // Picks the screen that matches the extension. Each one must refuse the file before
            // looking at its sound contents.
            const bool kept = std::string(extension) == ".log" ? ZDAStoredFiles::screenLog(url)
                              : std::string(extension) == ".gz"
                                  ? ZDAStoredFiles::screenCompressedLog(url).has_value()
                                  : ZDAStoredFiles::screenPackage(url).has_value();
            EXPECT_FALSE(kept) << extension;
            // The file is gone from its name.
            EXPECT_FALSE(exists(name + extension)) << extension;
            const auto lines = linesNaming(url.path());
            ASSERT_EQ(lines.size(), 1u) << extension << "\n" << console_.err();
            EXPECT_NE(lines[0].find("is named by no identifier the kit gives a file"), std::string::npos)
                << lines[0];
            clear();
            plat::sim::Console::clearCaptured();
        }
    }
    // A UUID, a single letter, and 70 characters are all accepted for a compressed log.
    const std::string soundNames[] = {"1B4E28BA-2FA1-11D2-883F-0016D3CCA427", "L", std::string(70, 'a')};
    for (const auto& name : soundNames) {
        EXPECT_FALSE(ZDAStoredFiles::storedNameFault(plat::URL::file(dir_ + "/" + name + ".gz"))) << name;
    }
}

// Across a start: damaged leftovers of an earlier execution never reach the events service as they are, every
// upload decodes, and each event arrives once (a 500 for an undecodable package would have it sent twelve
// times).
TEST_F(ZDAStoredFilesTest, AfterDamagedLeftoversEveryUploadDecodesAndEachEventArrivesOnce) {
    // A booted kit uploads leftovers from an earlier execution to the local events server. Every
    // upload must decode, each event id must arrive exactly once, and each damaged leftover must
    // be named in one line.
    zda_test::bootKitDevice(home_, true);
    zda_test::KitEventServer server(home_);
    ASSERT_TRUE(server.started) << server.server.error();
    const std::string root = home_.root() + "/kit";
    const std::string events = root + "/events";
    ASSERT_TRUE(plat::FileManager::defaultManager().createDirectory(events, true));
    auto putIn = [&](const std::string& name, const std::string& bytes) {
        ASSERT_TRUE(plat::writeData(events + "/" + name,
                                    std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())));
    };
    // L1 and L2 are sound. They are separated by one damaged line, and the log ends with an
    // unfinished line.
    putIn("11111111-1111-1111-1111-111111111111.log",
          kMetadataLine + storedEvent("L1") + "\x01\xff random\n" + storedEvent("L2") + "1000\tcus");
    const std::string gz = devserver::test::gzipForTest(kMetadataLine + storedEvent("G1"));
    // A compressed log missing its last 4 bytes, which still inflates to G1.
    putIn("22222222-2222-2222-2222-222222222222.gz", gz.substr(0, gz.size() - 4));
    // A log with no sound event.
    putIn("33333333-3333-3333-3333-333333333333.log", "only noise\n");
    // A package with no body and no closing delimiter.
    putIn("B0.multipartmime", "MIME-Version: 1.0\r\n--B0\r\nContent-Disposition: form-data; name=\"x.gz\"");
    // A pipe in place of a log. Reading it would wait for a writer.
    ASSERT_EQ(::mkfifo((events + "/44444444-4444-4444-4444-444444444444.log").c_str(), 0600), 0);

    auto controller = ZDADidivarController::initWithBetaToken(std::nullopt, root);
    // The settings give the analytics endpoint the uploads are sent to.
    controller->initializeSettingsIfNeededWithVizezeSettings(Dictionary{
        {"analytics", Value(Dictionary{{"url", Value("https://events.example.test/spi/v2/events")}})}});
    // Runs the kit until no compressed log is left in the folder and the server has seen at least
    // two uploads. On a time-out it prints the count and the remaining files.
    ASSERT_TRUE(zda_test::runKitUntil([&] {
        return zda_test::kitFilesWithExtension(events, "gz").empty() && server.uploads() >= 2;
    })) << server.uploads()
        << " uploads, files: " << ::testing::PrintToString(zda_test::kitFileNames(events));
    // Counts each eventId across every record the server received.
    std::map<std::string, int> ids;
    for (const auto& upload : server.service->received()) {
        ASSERT_TRUE(upload.decoded);
        expectDecodes(upload.log, upload.partFilename);
        for (const auto& record : upload.records) {
            auto payload = plat::JSONSerialization::jsonObject(record.json);
            // Only dictionary payloads that carry an eventId are counted, so metadata lines are
            // left out.
            if (const Value* id =
                    payload && payload->isDictionary() ? payload->asDictionary().find("eventId") : nullptr) {
                ++ids[id->stringValue()];
            }
        }
    }
    // The three sound events each arrive exactly once. The next loop also requires exactly one
    // arrival for any other id that came through.
    for (const char* id : {"L1", "L2", "G1"}) {
        EXPECT_EQ(ids[id], 1) << id;
    }
    for (const auto& [id, count] : ids) {
        EXPECT_EQ(count, 1) << id;
    }
    // Each of the five leftovers, sound or not, is named in exactly one line.
    for (const char* name :
         {"33333333-3333-3333-3333-333333333333.log", "B0.multipartmime",
          "44444444-4444-4444-4444-444444444444.log", "11111111-1111-1111-1111-111111111111.log",
          "22222222-2222-2222-2222-222222222222.gz"}) {
        EXPECT_EQ(linesNaming(events + "/" + name).size(), 1u) << name << "\n" << console_.err();
    }
}

} // namespace
