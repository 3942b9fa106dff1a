// Packaging a report directory into one multipart file of gzip parts in the "prepared" stage.

#include "crash/VZRFileManager.hpp"
#include "crash/VZRPackageReportOperation.hpp"
#include "crash/VZRReport.hpp"

#include "crash/capture/VZRFile.hpp"
#include "crash/capture/tests/CrashContextFixture.hpp"

#include "platform/foundation/Console.hpp"
#include "platform/foundation/Faults.hpp"
#include "platform/foundation/FileManager.hpp"
#include "platform/foundation/Stream.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

void packageWriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

std::string packageGunzip(const std::string& path) {
    gzFile file = ::gzopen(path.c_str(), "r");
    if (!file)
        return "<unreadable>";
    std::string out;
    char buffer[4096];
    int n = 0;
    while ((n = ::gzread(file, buffer, sizeof buffer)) > 0)
        out.append(buffer, static_cast<size_t>(n));
    ::gzclose(file);
    return out;
}

std::string packageValuePart(const std::string& boundary, const std::string& field, const std::string& value) {
    return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + field +
           "\"\r\nContent-Type: text/plain\r\n\r\n" + value + "\r\n";
}

std::string packageFilePart(const std::string& boundary, const std::string& field, const std::string& type,
                            const std::string& bytes) {
    return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + field + "\"; filename=\"" + field +
           ".gz\"\r\nContent-Type: " + type + "\r\nContent-Transfer-Encoding: binary\r\n\r\n" + bytes + "\r\n";
}

// The content type and bytes of the file part named `field` in a body with boundary B; none without one.
std::optional<std::pair<std::string, std::string>> packageFilePartOf(const std::string& body,
                                                                     const std::string& field) {
    const std::string start = "--B\r\nContent-Disposition: form-data; name=\"" + field + "\"; filename=\"" +
                              field + ".gz\"\r\nContent-Type: ";
    const size_t at = body.find(start);
    if (at == std::string::npos)
        return std::nullopt;
    const size_t typeEnd = body.find("\r\n", at + start.size());
    const size_t bytesAt = body.find("\r\n\r\n", at) + 4;
    const size_t end = body.find("\r\n--B", bytesAt);
    return std::pair(body.substr(at + start.size(), typeEnd - at - start.size()),
                     body.substr(bytesAt, end - bytesAt));
}

class PackageTest : public crashtest::CrashContextTest {
protected:
    void SetUp() override {
        CrashContextTest::SetUp();
        ASSERT_TRUE(initialize());
        files = std::make_shared<VZRFileManager>();
        ASSERT_TRUE(files->prepareForNewLaunch());
        reportDir = files->processingPath() + "/ID";
        ASSERT_TRUE(files->createDirectoryAtPath(reportDir));
        packageWriteFile(reportDir + "/signal.vzrrecord", "S\n");
        packageWriteFile(reportDir + "/empty.vzrrecord", "");
        packageWriteFile(reportDir + "/old.gz", "not a part");
    }

    void writeAPIKey(const char* key) {
        VZRFile f;
        ASSERT_TRUE(VZRFileInitWithPath(&f, (reportDir + "/metadata.vzrrecord").c_str(), false));
        VZRFileBeginSection(&f, "identity");
        VZRFileBeginObject(&f);
        VZRFileWriteStringField(&f, "api_key", key);
        VZRFileEndObject(&f);
        VZRFileEndSection(&f);
        VZRFileClose(&f);
    }

    std::shared_ptr<VZRPackageReportOperation> makeOperation() {
        auto operation = VZRPackageReportOperation::initWithReport(
            VZRInternalReport::initWithPathExecutionIdentifier(reportDir, "ID"), files);
        operation->boundaryGenerator = [] { return std::string("B"); };
        return operation;
    }

    std::vector<std::string> listing() { return files->contentsOfDirectory(reportDir); }

    std::shared_ptr<VZRFileManager> files;
    std::string reportDir;
};

TEST_F(PackageTest, CarriesKeyIdentifierAndOneGzipPartPerNonEmptyFile) {
    writeAPIKey("K");
    packageWriteFile(reportDir + "/signal.vzrrecord.gz", "left over from an earlier attempt");
    auto operation = makeOperation();
    operation->start();
    ASSERT_EQ(operation->finalPath(), files->preparedPath() + "/B.multipartmime");

    std::string expected = "MIME-Version: 1.0\r\n" + packageValuePart("B", "api_key", "K") +
                           packageValuePart("B", "report_id", "ID");
    for (const std::string& path : listing()) {
        const std::string name = path.substr(path.rfind('/') + 1);
        if (name == "signal.vzrrecord" || name == "metadata.vzrrecord")
            expected += packageFilePart("B", name, "application/x-gzip", crashtest::readFile(path + ".gz"));
    }
    expected += "--B--\r\n";
    EXPECT_EQ(crashtest::readFile(*operation->finalPath()), expected);
    // The leftover was overwritten by the new compression, never sent as a part of its own.
    EXPECT_EQ(packageGunzip(reportDir + "/signal.vzrrecord.gz"), "S\n");
    EXPECT_EQ(packageGunzip(reportDir + "/metadata.vzrrecord.gz"), crashtest::readFile(reportDir + "/metadata.vzrrecord"));
    EXPECT_NE(sdkLog().find("] Error: unable to read data for compression: empty.vzrrecord\n"), std::string::npos)
        << sdkLog();
}

TEST_F(PackageTest, MissingKeyUnwritableGzipAndCancellation) {
    // Without metadata there is no API key; a directory where the gzip file would go forces the plain part.
    ASSERT_TRUE(files->createDirectoryAtPath(reportDir + "/signal.vzrrecord.gz"));
    auto operation = makeOperation();
    operation->start();
    ASSERT_TRUE(operation->finalPath());
    EXPECT_EQ(crashtest::readFile(*operation->finalPath()),
              "MIME-Version: 1.0\r\n" + packageValuePart("B", "report_id", "ID") +
                  packageFilePart("B", "signal.vzrrecord", "text/plain", "S\n") + "--B--\r\n");
    EXPECT_NE(sdkLog().find("] Error: compression failed for signal.vzrrecord.gz\n"), std::string::npos) << sdkLog();

    // Cancelled while it runs (the boundary is drawn inside): no package is left and nothing is final.
    auto cancelled = makeOperation();
    cancelled->boundaryGenerator = [op = cancelled.get()] {
        op->cancel();
        return std::string("C");
    };
    cancelled->start();
    EXPECT_FALSE(cancelled->finalPath());
    EXPECT_FALSE(crashtest::exists(files->preparedPath() + "/C.multipartmime"));
}

// A disk that fills up (or a package that cannot even be opened) yields no package: nothing final, no partial
// file in "prepared", and the report directory untouched for the next attempt.
TEST_F(PackageTest, APackageThatCannotBeWrittenWholeIsNoPackage) {
    struct Case {
        const char* name;
        std::function<void()> arm;
    };
    const Case cases[] = {
        {"disk full after 200 bytes",
         [] { plat::sim::Faults::failStreamWriteAfter("B.multipartmime", 200, ENOSPC); }},
        {"disk full at once", [] { plat::sim::Faults::failStreamWriteAfter("B.multipartmime", 0, ENOSPC); }},
        {"unopenable", [] { plat::sim::Faults::fail("file.open", "B.multipartmime", EACCES); }},
    };
    writeAPIKey("K");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        plat::sim::Faults::reset();
        c.arm();
        const auto before = listing();
        auto operation = makeOperation();
        operation->start();
        EXPECT_FALSE(operation->finalPath());
        EXPECT_TRUE(std::filesystem::is_empty(files->preparedPath())) << "not even a hidden partial package";
        EXPECT_FALSE(crashtest::exists(reportDir + "/.package"));
        for (const std::string& path : before)
            EXPECT_TRUE(crashtest::exists(path)) << path;
    }
    plat::sim::Faults::reset();
    auto operation = makeOperation();
    operation->start();
    EXPECT_TRUE(operation->finalPath());
}

// What a process that ends at each step of packaging leaves on disk: until the package is whole it lies
// under a hidden name no listing shows; the report notes the package's name before the package is placed.
struct PackageSteps {
    static inline std::vector<std::string> seen;
    static inline std::function<void(const std::string&)> check;
    static void observe(const char* step) {
        seen.push_back(step);
        check(step);
    }
};

TEST_F(PackageTest, APackageIsOnlyVisibleOnceWholeAndTheReportNotesItFirst) {
    writeAPIKey("K");
    const std::string partial = files->preparedPath() + "/.B.multipartmime";
    const std::string placed = files->preparedPath() + "/B.multipartmime";
    PackageSteps::seen.clear();
    PackageSteps::check = [&](const std::string& step) {
        SCOPED_TRACE(step);
        const bool noted = step == "noted" || step == "placed";
        EXPECT_EQ(files->preparedPathContents(), noted && step == "placed" ? std::vector<std::string>{placed}
                                                                           : std::vector<std::string>{});
        EXPECT_EQ(crashtest::exists(partial), step != "placed") << "written under its hidden name";
        EXPECT_EQ(crashtest::exists(reportDir + "/.package"), noted);
    };
    VZRPackageReportOperation::momentObserver = &PackageSteps::observe;
    auto operation = makeOperation();
    operation->start();
    VZRPackageReportOperation::momentObserver = nullptr;
    EXPECT_EQ(PackageSteps::seen,
              (std::vector<std::string>{"opened", "part", "part", "written", "noted", "placed"}));
    ASSERT_EQ(operation->finalPath(), placed);
    EXPECT_EQ(crashtest::readFile(reportDir + "/.package"), "B.multipartmime");
    const auto earlier = VZRPackageReportOperation::packageOfReportAtPath(reportDir, files->preparedPath());
    ASSERT_TRUE(earlier);
    EXPECT_EQ(earlier->packagePath, placed);
    EXPECT_EQ(earlier->partialPath, partial);
    // A note cut short, or naming anything but a package, names none.
    for (const char* note : {"", "B.multipart", "../B.multipartmime", ".B.multipartmime", "B"}) {
        SCOPED_TRACE(note);
        packageWriteFile(reportDir + "/.package", note);
        EXPECT_FALSE(VZRPackageReportOperation::packageOfReportAtPath(reportDir, files->preparedPath()));
    }
}

// Bytes damaged inside a package left by an earlier launch, each in another place that keeps the multipart
// frame readable: in a file part's content type (its gzip body would go unchecked), in its name, in a value
// part's text, in a gzip body. Each is damage; the package as written, and its plain-text fallback, are whole.
TEST_F(PackageTest, DamagedBytesInsideAPartsHeadersOrTextMakeThePackageDamaged) {
    writeAPIKey("0123456789abcdef");
    auto operation = makeOperation();
    operation->start();
    ASSERT_TRUE(operation->finalPath());
    const std::string sound = crashtest::readFile(*operation->finalPath());
    ASSERT_FALSE(VZRPackageReportOperation::damageOfPackageAtPath(*operation->finalPath()));
    const auto damaged = [&](const std::string& from, const std::string& to) {
        std::string bytes = sound;
        const size_t at = bytes.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        if (at != std::string::npos)
            bytes.replace(at, from.size(), to);
        return bytes;
    };
    struct Case {
        const char* what;
        std::string bytes;
        std::optional<std::string> fault;
    };
    const std::string gzip = crashtest::readFile(reportDir + "/signal.vzrrecord.gz");
    std::string brokenGzip = gzip;
    brokenGzip[gzip.size() / 2] = static_cast<char>(brokenGzip[gzip.size() / 2] ^ 0xA5);
    const std::vector<Case> cases{
        {"sound", sound, std::nullopt},
        {"content type", damaged("application/x-gzip", "applicat\xa5\xa5n/x-gzip"),
         "has a part whose headers the packager never writes"},
        {"file name", damaged("filename=\"signal.vzrrecord.gz\"", "filename=\"sig\xa5" "al.vzrrecord.gz\""),
         "has a part whose headers the packager never writes"},
        {"field name", damaged("name=\"signal.vzrrecord\"", "name=\"sig\x01" "al.vzrrecord\""),
         "has a part whose field name is damaged"},
        {"value text", damaged("0123456789abcdef", "0123\xa5\xa5\xa5\xa5\xa5" "abcdef"),
         "has a value part the packager never writes"},
        {"gzip body", damaged(gzip, brokenGzip), "has a compressed part that does not inflate whole"},
        {"plain text fallback",
         "MIME-Version: 1.0\r\n" + packageValuePart("B", "report_id", "ID") +
             packageFilePart("B", "signal.vzrrecord", "text/plain", "S\n") + "--B--\r\n",
         std::nullopt},
    };
    const std::string dir = home.root() + "/damaged";
    std::filesystem::create_directories(dir);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        packageWriteFile(dir + "/B.multipartmime", c.bytes);
        EXPECT_EQ(VZRPackageReportOperation::damageOfPackageAtPath(dir + "/B.multipartmime"), c.fault);
    }
}

// A report folder that cannot be listed now (too many open files, an I/O error) gives no package: one made
// without its listing would carry none of the report's files, and the report would go as sent.
TEST_F(PackageTest, AFolderThatCannotBeListedNowGivesNoPackage) {
    writeAPIKey("K");
    const auto before = listing();
    for (const int error : {EMFILE, EIO}) {
        SCOPED_TRACE(error);
        plat::sim::Faults::fail("file.open", "*/processing/ID", error);
        auto operation = makeOperation();
        operation->start();
        EXPECT_FALSE(operation->finalPath());
        EXPECT_TRUE(std::filesystem::is_empty(files->preparedPath())) << "not even a hidden partial package";
        EXPECT_EQ(listing(), before) << "the report as it was";
    }
    EXPECT_NE(sdkLog().find("] Error: not packaging the report now, as its folder cannot be listed ("),
              std::string::npos)
        << sdkLog();
    auto operation = makeOperation();
    operation->start();
    EXPECT_TRUE(operation->finalPath());
}

// A report file that cannot be read now holds its report back, so that it is not sent without it. One that
// can never be read would hold it back for good: after a few attempts the report goes without that file, with
// the "unable to read data" line.
TEST_F(PackageTest, AFileThatCannotBeReadHoldsTheReportBackOnlyAFewTimes) {
    writeAPIKey("K");
    plat::sim::Faults::fail("file.read", "/ID/signal.vzrrecord", EIO, plat::sim::Faults::kAlways);
    for (int attempt = 1; attempt <= VZRPackageReportOperation::kMaxAttemptsHeldBack; ++attempt) {
        SCOPED_TRACE(attempt);
        auto operation = makeOperation();
        operation->start();
        EXPECT_FALSE(operation->finalPath());
        EXPECT_TRUE(std::filesystem::is_empty(files->preparedPath()));
        EXPECT_EQ(VZRPackageReportOperation::attemptsHeldBack(reportDir), attempt);
    }
    EXPECT_NE(
        sdkLog().find("] Error: not packaging the report now, as its signal.vzrrecord cannot be read ("),
        std::string::npos)
        << sdkLog();
    auto operation = makeOperation();
    operation->start();
    ASSERT_TRUE(operation->finalPath());
    const std::string package = crashtest::readFile(*operation->finalPath());
    EXPECT_EQ(package.find("name=\"signal.vzrrecord\""), std::string::npos) << "sent without it";
    EXPECT_NE(package.find("name=\"metadata.vzrrecord\""), std::string::npos) << "and with the rest";
    EXPECT_NE(package.find(packageValuePart("B", "report_id", "ID")), std::string::npos);
    EXPECT_NE(sdkLog().find("] Error: unable to read data for compression: signal.vzrrecord\n"),
              std::string::npos)
        << sdkLog();
    EXPECT_EQ(package.find(VZRPackageReportOperation::kHeldBackNoteName), std::string::npos);
}

// The count of attempts held back is read back as input: what its writer never stores is removed with one
// line and counts as none; what cannot be read now is kept, and the report waits without counting.
TEST_F(PackageTest, TheCountOfAttemptsHeldBackIsReadAsInput) {
    const std::string note = reportDir + "/" + VZRPackageReportOperation::kHeldBackNoteName;
    const int most = VZRPackageReportOperation::kMaxAttemptsHeldBack;
    // What the writer stores, read back as written.
    for (int attempts = 1; attempts <= most; ++attempts) {
        VZRPackageReportOperation::noteAttemptHeldBack(reportDir, attempts);
        EXPECT_EQ(VZRPackageReportOperation::attemptsHeldBack(reportDir), attempts);
    }
    struct Case {
        const char* what;
        std::function<void()> place;
    };
    const Case damaged[] = {
        {"empty", [&] { packageWriteFile(note, ""); }},
        {"0", [&] { packageWriteFile(note, "0"); }},
        {"one past the most", [&] { packageWriteFile(note, std::to_string(most + 1)); }},
        {"negative", [&] { packageWriteFile(note, "-1"); }},
        {"2^31", [&] { packageWriteFile(note, "2147483648"); }},
        {"text", [&] { packageWriteFile(note, "two"); }},
        {"a newline after it", [&] { packageWriteFile(note, "1\n"); }},
        {"1 MiB", [&] { packageWriteFile(note, std::string(1 << 20, '1')); }},
        {"a folder", [&] { std::filesystem::create_directories(note); }},
    };
    plat::sim::ConsoleCapture console;
    for (const Case& c : damaged) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(note);
        c.place();
        plat::sim::Console::clearCaptured();
        EXPECT_EQ(VZRPackageReportOperation::attemptsHeldBack(reportDir), 0);
        EXPECT_FALSE(crashtest::exists(note));
        EXPECT_NE(
            console.nslog().find("[Vuzidorazav:Crash] Removed the damaged report file " + note + ": it "),
            std::string::npos)
            << console.nslog();
    }
    // Unreadable now: kept as it is, and the report is held back without a count.
    VZRPackageReportOperation::noteAttemptHeldBack(reportDir, most);
    plat::sim::Faults::fail("file.open", "*/ID/" + std::string(VZRPackageReportOperation::kHeldBackNoteName),
                            EACCES, plat::sim::Faults::kAlways);
    EXPECT_EQ(VZRPackageReportOperation::attemptsHeldBack(reportDir), std::nullopt);
    plat::sim::Faults::fail("file.read", "/ID/signal.vzrrecord", EIO, plat::sim::Faults::kAlways);
    auto operation = makeOperation();
    operation->start();
    EXPECT_FALSE(operation->finalPath()) << "how often it waited is not known now";
    plat::sim::Faults::reset();
    EXPECT_EQ(crashtest::readFile(note), std::to_string(most));
}

TEST(PackageNameTest, OnlyABoundaryWithThePackageExtensionNamesAPackage) {
    struct Case {
        const char* path;
        bool package;
    };
    for (const Case& c : {Case{"/p/0F3A-77B1.multipartmime", true}, Case{"/p/B.multipartmime", true},
                          Case{"/p/stray.txt", false}, Case{"/p/notes", false}, Case{"/p/.B.multipartmime", false},
                          Case{"/p/.multipartmime", false}, Case{"/p/a b.multipartmime", false},
                          Case{"/p/B.multipartmime.gz", false}, Case{"/p/B\r\n.multipartmime", false}}) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(VZRPackageReportOperation::isPackagePath(c.path), c.package);
    }
    EXPECT_TRUE(VZRPackageReportOperation::isPackagePath("/p/" + std::string(70, 'b') + ".multipartmime"));
    EXPECT_FALSE(VZRPackageReportOperation::isPackagePath("/p/" + std::string(71, 'b') + ".multipartmime"));
}

TEST_F(PackageTest, CompressionFailsForEmptyDataAndAnUnopenableDestination) {
    auto operation = makeOperation();
    EXPECT_FALSE(operation->compressData({}, reportDir + "/nothing.gz"));
    EXPECT_FALSE(operation->compressData({'x'}, reportDir + "/missing/dir/x.gz"));
    EXPECT_NE(sdkLog().find("] Error: unable to open file for compression "), std::string::npos) << sdkLog();
    const plat::Data big(3 << 20, 'z');
    const auto compressed = operation->compressData(big, reportDir + "/big.gz");
    ASSERT_TRUE(compressed);
    EXPECT_EQ(crashtest::readFile(reportDir + "/big.gz"), std::string(compressed->begin(), compressed->end()))
        << "the part's bytes are the file's";
    EXPECT_EQ(packageGunzip(reportDir + "/big.gz"), std::string(big.begin(), big.end()));
}

// A part is made of the bytes the packaging read once. Before, it was read again from the gzip copy written
// beside the file (or, when compression failed, from the file itself), and a second read that failed now left
// the part out without a word to the packaging: the package went without the record, and the report
// directory, its only other copy, was removed as sent.
TEST_F(PackageTest, APartCarriesTheBytesReadOnceWhicheverCopyCannotBeReadAgain) {
    const struct {
        const char* name;
        bool compressionFails;
        std::string unreadable;
        std::string type;
    } cases[] = {
        {"the gzip copy", false, reportDir + "/signal.vzrrecord.gz", "application/x-gzip"},
        {"the file itself, after compression failed", true, reportDir + "/signal.vzrrecord", "text/plain"},
    };
    const plat::Data record{'S', '\n'};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        plat::sim::Faults::reset();
        std::filesystem::remove_all(reportDir + "/signal.vzrrecord.gz");
        if (c.compressionFails) {
            ASSERT_TRUE(files->createDirectoryAtPath(reportDir + "/signal.vzrrecord.gz"));
        }
        plat::sim::Faults::fail("file.read", c.unreadable, EIO, plat::sim::Faults::kAlways);
        auto stream = plat::OutputStream::toMemory();
        ZUVMultipartMimeStreamEncoder encoder(stream, "B");
        encoder.encode([&] { makeOperation()->encode(encoder, record, reportDir + "/signal.vzrrecord"); });
        const plat::Data written = stream->dataWrittenToMemory();
        const auto part = packageFilePartOf(std::string(written.begin(), written.end()), "signal.vzrrecord");
        ASSERT_TRUE(part) << std::string(written.begin(), written.end());
        EXPECT_EQ(part->first, c.type);
        if (c.compressionFails) {
            EXPECT_EQ(part->second, "S\n");
        } else {
            packageWriteFile(home.root() + "/part.gz", part->second);
            EXPECT_EQ(packageGunzip(home.root() + "/part.gz"), "S\n");
        }
    }
}

// The same through the whole packaging, with every gzip copy unreadable now: the package is placed with each
// record in it.
TEST_F(PackageTest, APackageHoldsEveryRecordWhenTheGzipCopiesCannotBeReadBack) {
    writeAPIKey("K");
    plat::sim::Faults::fail("file.read", "*.gz", EIO, plat::sim::Faults::kAlways);
    auto operation = makeOperation();
    operation->start();
    ASSERT_TRUE(operation->finalPath());
    const std::string body = crashtest::readFile(*operation->finalPath());
    for (const char* name : {"signal.vzrrecord", "metadata.vzrrecord"}) {
        SCOPED_TRACE(name);
        const auto part = packageFilePartOf(body, name);
        ASSERT_TRUE(part) << body;
        packageWriteFile(home.root() + "/part.gz", part->second);
        EXPECT_EQ(packageGunzip(home.root() + "/part.gz"), crashtest::readFile(reportDir + "/" + name));
    }
    EXPECT_FALSE(VZRPackageReportOperation::damageOfPackageAtPath(*operation->finalPath()));
}

// A report recorded while the kit host could not read the install ID says none in its metadata: it is
// packaged under the install ID the packaging is given, every other byte as recorded; the record on disk
// stays as it was. A report that names its install ID keeps it.
TEST_F(PackageTest, AReportRecordedWithoutItsInstallIDIsPackagedUnderTheOneKnownNow) {
    const std::string given = "0F2C3A4B-5D6E-4F70-8192-A3B4C5D6E7F8";
    const struct {
        const char* name;
        const char* stored; // none: null
        std::string sent;
    } cases[] = {
        {"none", nullptr, "\"install_id\":\"" + given + "\""},
        {"its own", "11111111-2222-4333-8444-555555555555",
         "\"install_id\":\"11111111-2222-4333-8444-555555555555\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(files->preparedPath());
        std::filesystem::create_directories(files->preparedPath());
        std::filesystem::remove(reportDir + "/metadata.vzrrecord");
        VZRFile f;
        ASSERT_TRUE(VZRFileInitWithPath(&f, (reportDir + "/metadata.vzrrecord").c_str(), false));
        VZRFileBeginSection(&f, "identity");
        VZRFileBeginObject(&f);
        VZRFileWriteStringField(&f, "api_key", "K");
        VZRFileWriteStringField(&f, "session_id", "ID");
        VZRFileWriteStringField(&f, "install_id", c.stored);
        VZRFileEndObject(&f);
        VZRFileEndSection(&f);
        VZRFileBeginSection(&f, "host");
        VZRFileBeginObject(&f);
        VZRFileWriteStringField(&f, "install_id", nullptr);
        VZRFileEndObject(&f);
        VZRFileEndSection(&f);
        VZRFileClose(&f);
        const std::string recorded = crashtest::readFile(reportDir + "/metadata.vzrrecord");
        auto operation = makeOperation();
        operation->setInstallID(given);
        operation->start();
        ASSERT_TRUE(operation->finalPath());
        const auto part =
            packageFilePartOf(crashtest::readFile(*operation->finalPath()), "metadata.vzrrecord");
        ASSERT_TRUE(part);
        packageWriteFile(home.root() + "/part.gz", part->second);
        std::string expected = recorded;
        const std::string none = "\"install_id\":null";
        if (!c.stored)
            expected.replace(expected.find(none), none.size(), c.sent);
        EXPECT_EQ(packageGunzip(home.root() + "/part.gz"), expected);
        EXPECT_NE(expected.find(c.sent), std::string::npos);
        EXPECT_EQ(crashtest::readFile(reportDir + "/metadata.vzrrecord"), recorded);
    }
}

} // namespace
