// Record files: the writer's exact bytes, its buffering and retrying write, escaping of plain strings, and
// the reader's line-by-line recovery.

#include "crash/capture/tests/CrashContextFixture.hpp"

#include "crash/capture/VZRFile.hpp"

#include "platform/foundation/DamagedFile.hpp"

#include "platform/foundation/Faults.hpp"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace {

using crashtest::CrashContextTest;
using crashtest::readFile;

class RecordFileTest : public ::testing::Test {
protected:
    // The path is rebuilt for each test because each test's TempAppHome has its own root; tests
    // that need more files derive them from this path (".plain") or from home.root().
    void SetUp() override { file = home.root() + "/test.vzrrecord"; }
    // Passing nullptr restores the normal write function. TearDown runs even after a failed
    // assertion, so an injected countingWrite, oneByteWrite or failingWrite cannot carry over into
    // a later test.
    void TearDown() override { VZRFileSetWriteFunctionForTesting(nullptr); }

    // The bytes that `write` leaves in a fresh file through an unbuffered writer.
    std::string written(const std::function<void(VZRFile*)>& write) {
        ::unlink(file.c_str());
        VZRFile f;
        // False selects the unbuffered writer. The unlink before it lets a case loop call
        // written() repeatedly and read back only that call's bytes.
        EXPECT_TRUE(VZRFileInitWithPath(&f, file.c_str(), false));
        write(&f);
        // The close result is checked too, so a writer that fails to close fails the calling test
        // even when the bytes match.
        EXPECT_TRUE(VZRFileClose(&f));
        return readFile(file);
    }

    // Owns the temporary directory for the fixture's lifetime; every file these tests create lives
    // under its root.
    plat::test::TempAppHome home;
    std::string file;
};

// Hex fields write each byte as two lowercase digits, so the quote byte needs no escaping: "a\"b"
// is 0x61 0x22 0x62, which gives "612262". A null pointer with length zero gives JSON null rather
// than an empty string.
TEST_F(RecordFileTest, SectionWithHexAndNullValues) {
    const std::string out = written([](VZRFile* f) {
        VZRFileBeginSection(f, "kv");
        VZRFileBeginObject(f);
        VZRFileWriteHexField(f, "key", "a\"b", 3);
        VZRFileWriteHexField(f, "value", nullptr, 0);
        VZRFileEndObject(f);
        VZRFileEndSection(f);
    });
    // A section is a one-key object on its own line ending in "\n". The comma between the two
    // fields comes from the writer, not from the caller.
    EXPECT_EQ(out, "{\"kv\":{\"key\":\"612262\",\"value\":null}}\n");
}

TEST_F(RecordFileTest, NestingCommasAndNumbers) {
    struct Case {
        const char* name;
        std::function<void(VZRFile*)> write;
        std::string expected;
    };
    // Each case builds a whole record through written(). The loop compares the exact bytes and
    // then checks that the first line is valid JSON.
    const Case cases[] = {
        {"numbers",
         [](VZRFile* f) {
             VZRFileBeginSection(f, "n");
             VZRFileBeginObject(f);
             VZRFileWriteUnsignedField(f, "zero", 0);
             // UINT64_MAX and INT64_MIN are the extremes of the number formatting; the expected
             // text holds all 20 and 19 digits.
             VZRFileWriteUnsignedField(f, "max", UINT64_MAX);
             VZRFileWriteSignedField(f, "neg", -42);
             VZRFileWriteSignedField(f, "min", INT64_MIN);
             VZRFileWriteSignedField(f, "pos", 7);
             VZRFileWriteBoolField(f, "yes", true);
             VZRFileWriteBoolField(f, "no", false);
             VZRFileEndObject(f);
             VZRFileEndSection(f);
         },
         "{\"n\":{\"zero\":0,\"max\":18446744073709551615,\"neg\":-42,\"min\":-9223372036854775808,\"pos\":7,"
         "\"yes\":true,\"no\":false}}\n"},
        {"nested arrays and objects",
         [](VZRFile* f) {
             VZRFileBeginSection(f, "threads");
             VZRFileBeginArray(f);
             for (int i = 0; i < 2; ++i) {
                 VZRFileBeginObject(f);
                 // WriteKey writes only the key and its colon and leaves the value to the
                 // BeginArray that follows. The writer still places the comma before "crashed".
                 VZRFileWriteKey(f, "stacktrace");
                 VZRFileBeginArray(f);
                 // Array elements take no key. With i = 1 the array reads [11,21].
                 VZRFileAppendUnsigned(f, 10 + i);
                 VZRFileAppendUnsigned(f, 20 + i);
                 VZRFileEndArray(f);
                 VZRFileWriteBoolField(f, "crashed", i == 1);
                 VZRFileEndObject(f);
             }
             VZRFileEndArray(f);
             VZRFileEndSection(f);
             // A second section starts a new line, so this case yields two lines of output.
             VZRFileBeginSection(f, "names");
             VZRFileBeginArray(f);
             VZRFileAppendString(f, "main");
             // A null string in an array becomes null, the same rule as for hex fields. AppendHex
             // of the bytes 0x01 and 0xff gives "01ff".
             VZRFileAppendString(f, nullptr);
             VZRFileAppendHex(f, "\x01\xff", 2);
             VZRFileEndArray(f);
             VZRFileEndSection(f);
         },
         "{\"threads\":[{\"stacktrace\":[10,20],\"crashed\":false},{\"stacktrace\":[11,21],\"crashed\":true}]}\n"
         "{\"names\":[\"main\",null,\"01ff\"]}\n"},
        {"empty text is written, empty NSString fields are not",
         [](VZRFile* f) {
             VZRFileBeginSection(f, "s");
             VZRFileBeginObject(f);
             // The expected output shows an NSString field with empty text dropped entirely, key
             // included. WriteStringField still writes "empty":"", and a zero-length hex field
             // with a non-null pointer writes "" rather than null.
             VZRFileWriteNSStringField(f, "skipped", "");
             VZRFileWriteStringField(f, "empty", "");
             VZRFileWriteNSStringField(f, "kept", "v");
             VZRFileWriteHexField(f, "nohex", "", 0);
             VZRFileEndObject(f);
             VZRFileEndSection(f);
         },
         "{\"s\":{\"empty\":\"\",\"kept\":\"v\",\"nohex\":\"\"}}\n"},
    };
    for (const Case& c : cases) {
        const std::string out = written(c.write);
        EXPECT_EQ(out, c.expected) << c.name;
        // Only the first line is checked because the nested case writes two sections; accept
        // validates without throwing.
        EXPECT_TRUE(nlohmann::json::accept(out.substr(0, out.find('\n')))) << c.name;
    }
}

// The 100 bytes give 200 hex digits. The expected string is built digit by digit here,
// independently of the writer, so any chunking inside the writer must leave the digits whole and
// in order.
TEST_F(RecordFileTest, HexStringsLongerThanOneChunkAreWrittenWhole) {
    std::string bytes(100, '\0');
    std::string hex;
    for (int i = 0; i < 100; ++i) {
        // i * 7 wraps when cast to char: i = 40 gives 280, which is stored as 0x18. The & 0xff
        // below reproduces that byte for the expected digits.
        bytes[i] = static_cast<char>(i * 7);
        const char* digits = "0123456789abcdef";
        // The high nibble comes first, then the low nibble: for i = 3, 21 is 0x15, which gives
        // "15".
        hex += digits[(i * 7 & 0xff) >> 4];
        hex += digits[i * 7 & 0x0f];
    }
    const std::string out = written([&](VZRFile* f) {
        VZRFileBeginSection(f, "h");
        VZRFileBeginObject(f);
        VZRFileWriteHexField(f, "v", bytes.data(), bytes.size());
        VZRFileEndObject(f);
        VZRFileEndSection(f);
    });
    EXPECT_EQ(out, "{\"h\":{\"v\":\"" + hex + "\"}}\n");
    // DecodeHexString gives nullopt when the decoded bytes are not UTF-8. Here i = 19 yields 0x85,
    // a continuation byte that follows 0x7e, so the sequence cannot be valid.
    EXPECT_FALSE(VZRFileDecodeHexString(hex)) << "the bytes are not UTF-8";
}

TEST_F(RecordFileTest, PlainStringsSurviveQuotesBackslashesAndControlBytes) {
    const std::vector<std::string> values = {
        "a\"b",          "back\\slash",  "line\nbreak",       std::string("\x01 start", 7),
        "short",         "tab\tand\r",   "ends with quote\"", "a longer value without anything special",
        "caf\xc3\xa9 ok", "\xe2\x82\xac", "",
    };
    for (const std::string& value : values) {
        const std::string out = written([&](VZRFile* f) {
            VZRFileBeginSection(f, "s");
            VZRFileBeginObject(f);
            VZRFileWriteStringField(f, "v", value.c_str());
            // Using the same text as a key checks that keys go through the same escaping as
            // values, including the empty key.
            VZRFileWriteStringField(f, value.c_str(), "as key");
            VZRFileEndObject(f);
            VZRFileEndSection(f);
        });
        ASSERT_EQ(out.back(), '\n');
        // A raw newline inside a string would split the record for the line-by-line reader, so the
        // terminator must be the only newline.
        ASSERT_EQ(out.find('\n'), out.size() - 1) << "the value broke its line";
        const auto parsed = nlohmann::json::parse(out);
        EXPECT_EQ(parsed["s"]["v"], value);
        EXPECT_EQ(parsed["s"][value], "as key");
    }
}

TEST_F(RecordFileTest, BytesThatAreNotUtf8BecomeTheirCodePointsOnALineThatParses) {
    const std::string out = written([](VZRFile* f) {
        VZRFileBeginSection(f, "s");
        VZRFileBeginObject(f);
        VZRFileWriteStringField(f, "lone", "x\xc3");
        // The cut sequence 0xe2 0x82 and the bytes 0xff 0xfe each become one code point apiece:
        // 0xe2 reads back as c3 a2, and 0x82 as c2 82.
        VZRFileWriteStringField(f, "cut", "\xe2\x82 and \xff\xfe");
        // An encoded surrogate half is not taken as UTF-8, so each of its three bytes is escaped
        // on its own.
        VZRFileWriteStringField(f, "surrogate", "\xed\xa0\x80");
        VZRFileEndObject(f);
        VZRFileEndSection(f);
    });
    // The raw escape text is checked as well as the parsed value, which pins the lowercase
    // four-digit form.
    EXPECT_NE(out.find("\"x\\u00c3\""), std::string::npos) << out;
    const auto parsed = nlohmann::json::parse(out);
    EXPECT_EQ(parsed["s"]["lone"], "x\xc3\x83"); // U+00C3
    EXPECT_EQ(parsed["s"]["cut"], "\xc3\xa2\xc2\x82 and \xc3\xbf\xc3\xbe");
    EXPECT_EQ(parsed["s"]["surrogate"], "\xc3\xad\xc2\xa0\xc2\x80");
}

// A global, because the injected writers are plain function pointers with no context. Each test
// clears it before counting.
std::vector<size_t> writeCalls;

// Records the requested length, then performs the real write in full.
ssize_t countingWrite(int fd, const void* bytes, size_t length) {
    writeCalls.push_back(length);
    return ::write(fd, bytes, length);
}

// Ignores the requested length and writes exactly one byte, so n bytes cost n calls.
ssize_t oneByteWrite(int fd, const void* bytes, size_t) {
    writeCalls.push_back(1);
    return ::write(fd, bytes, 1);
}

TEST_F(RecordFileTest, BufferedWriterFlushesOneByteShortOfItsSizeAndTheRestAtClose) {
    VZRFileSetWriteFunctionForTesting(&countingWrite);
    writeCalls.clear();
    VZRFile f;
    ASSERT_TRUE(VZRFileInitWithPath(&f, file.c_str(), true));
    // The expected calls show a flush each time the buffer holds kVZRFileBufferSize - 1 bytes.
    constexpr size_t piece = kVZRFileBufferSize - 1;
    // 2 * piece + 502 bytes give two full flushes and leave 502 bytes in the buffer until close.
    const std::string payload(2 * piece + 502, 'x');
    VZRFileWriteBytes(&f, payload.data(), payload.size());
    EXPECT_EQ(writeCalls, (std::vector<size_t>{piece, piece}));
    EXPECT_EQ(f.bufferCount, 502u);
    uint64_t total = 0;
    // Close flushes the 502-byte tail as a third write, reports the total written and sets fd to
    // -1.
    ASSERT_TRUE(VZRFileCloseWithOffset(&f, &total));
    EXPECT_EQ(writeCalls, (std::vector<size_t>{piece, piece, 502}));
    EXPECT_EQ(total, payload.size());
    EXPECT_EQ(readFile(file), payload);
    EXPECT_EQ(f.fd, -1);
}

// Hex digits go straight into the buffer; a field longer than the buffer must come out whole and in order,
// whatever the buffer held before it.
TEST_F(RecordFileTest, BufferedHexFieldsLongerThanTheBufferMatchTheUnbufferedBytes) {
    // The data is 777 bytes longer than the buffer, so its hex digits, twice that many, far exceed
    // it.
    std::string bytes(kVZRFileBufferSize + 777, '\0');
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(i * 37 + 11);
    // Builds the same record with either writer, so any difference in output comes from buffering
    // alone.
    auto write = [&](const std::string& path, bool buffered, size_t prefix) {
        VZRFile f;
        EXPECT_TRUE(VZRFileInitWithPath(&f, path.c_str(), buffered));
        const std::string filler(prefix, 'p');
        VZRFileBeginSection(&f, "log");
        VZRFileWriteStringField(&f, "pad", filler.c_str());
        VZRFileWriteHexField(&f, "msg", bytes.data(), bytes.size());
        VZRFileEndSection(&f);
        EXPECT_TRUE(VZRFileClose(&f));
        return readFile(path);
    };
    // The filler sets how full the buffer is when the hex field arrives: empty, almost empty, or
    // near full. The last two prefixes differ by one byte, which moves where the digits start
    // relative to a full buffer.
    for (size_t prefix : {size_t{0}, size_t{1}, kVZRFileBufferSize - 30, kVZRFileBufferSize - 29}) {
        SCOPED_TRACE(prefix);
        // The unbuffered output is the reference.
        const std::string plain = write(file + ".plain", false, prefix);
        EXPECT_EQ(write(file, true, prefix), plain);
        ::unlink(file.c_str());
        ::unlink((file + ".plain").c_str());
    }
}

TEST_F(RecordFileTest, RetryingWriteTakesShortWritesButGivesUpAfterFiftyCalls) {
    VZRFileSetWriteFunctionForTesting(&oneByteWrite);
    VZRFile f;
    ASSERT_TRUE(VZRFileInitWithPath(&f, file.c_str(), false));
    writeCalls.clear();
    const std::string fits(50, 'a');
    VZRFileWriteBytes(&f, fits.data(), fits.size());
    // Fifty one-byte calls complete the 50 bytes, so they all count in totalBytes.
    EXPECT_EQ(writeCalls.size(), 50u);
    EXPECT_EQ(f.totalBytes, 50u);

    writeCalls.clear();
    const std::string tooLong(51, 'b');
    VZRFileWriteBytes(&f, tooLong.data(), tooLong.size());
    // Fifty calls write 50 of the 51 bytes and then stop. Those 50 'b' bytes do reach the file,
    // but totalBytes stays 50 because the write did not complete.
    EXPECT_EQ(writeCalls.size(), 50u);
    EXPECT_EQ(f.totalBytes, 50u) << "an incomplete write does not count";

    // Later writes still go out.
    VZRFileWriteBytes(&f, "c", 1);
    uint64_t total = 0;
    ASSERT_TRUE(VZRFileCloseWithOffset(&f, &total));
    // Only the later "c" is added: 50 + 1 = 51, although the file holds 101 bytes.
    EXPECT_EQ(total, 51u);
    EXPECT_EQ(readFile(file), fits + std::string(50, 'b') + "c");
}

// Fails every call with EIO, so no byte is ever written.
ssize_t failingWrite(int, const void*, size_t) {
    errno = EIO;
    return -1;
}

TEST_F(RecordFileTest, FailedWritesAreNotCounted) {
    VZRFileSetWriteFunctionForTesting(&failingWrite);
    VZRFile f;
    ASSERT_TRUE(VZRFileInitWithPath(&f, file.c_str(), false));
    VZRFileBeginSection(&f, "x");
    // The total starts at 1, so the check below proves that close overwrote it with 0.
    uint64_t total = 1;
    // Close reports success even though every write failed; only the total reveals it.
    EXPECT_TRUE(VZRFileCloseWithOffset(&f, &total));
    EXPECT_EQ(total, 0u);
}

TEST_F(RecordFileTest, AppendStartsTheTotalAtTheFileSizeTruncateAtZero) {
    ASSERT_TRUE(plat::writeData(file, plat::Data{'{', '}', '\n'}));
    VZRFile f;
    // Append mode without truncation starts totalBytes at the existing size of 3, so the 2 bytes
    // after it give 5.
    ASSERT_TRUE(VZRFileInitWithPathMode(&f, file.c_str(), true, false));
    EXPECT_EQ(f.totalBytes, 3u);
    VZRFileWriteBytes(&f, "ab", 2);
    uint64_t total = 0;
    ASSERT_TRUE(VZRFileCloseWithOffset(&f, &total));
    EXPECT_EQ(total, 5u);
    EXPECT_EQ(readFile(file), "{}\nab");

    // Truncation empties the file, so the count restarts at 0.
    ASSERT_TRUE(VZRFileInitWithPathMode(&f, file.c_str(), false, true));
    EXPECT_EQ(f.totalBytes, 0u);
    VZRFileWriteBytes(&f, "z", 1);
    ASSERT_TRUE(VZRFileCloseWithOffset(&f, &total));
    EXPECT_EQ(total, 1u);
    EXPECT_EQ(readFile(file), "z");
}

TEST_F(CrashContextTest, OpenFailuresAreLoggedAndLeaveTheWriterClosed) {
    ASSERT_TRUE(initialize());
    VZRFile f;
    // The parent directory does not exist, so the open fails and the log carries the system's
    // error text.
    EXPECT_FALSE(VZRFileInitWithPath(&f, (directory + "/missing/x.vzrrecord").c_str(), false));
    EXPECT_FALSE(VZRFileIsOpen(&f));
    EXPECT_FALSE(VZRFileInitWithPath(&f, nullptr, false));
    // A null writer is refused and logs "file is null".
    EXPECT_FALSE(VZRFileInitWithPath(nullptr, path("x").c_str(), false));
    VZRFileBeginSection(&f, "ignored"); // a closed writer writes nothing and does not fault
    const std::string log = sdkLog();
    EXPECT_NE(log.find("] Error: Unable to open file No such file or directory\n"), std::string::npos) << log;
    const std::string invalid = "] Error: file descriptor invalid\n";
    // Different first and last positions prove that the line occurs at least twice.
    EXPECT_NE(log.find(invalid), log.rfind(invalid)) << "once for each failed open";
    EXPECT_NE(log.find("WARN  [VZRFileInitWithPathMode:"), std::string::npos);
    EXPECT_NE(log.find("] Error: file is null\n"), std::string::npos);
}

class RecordReaderTest : public RecordFileTest {
protected:
    // A failing ASSERT here returns only from put, not from the test that called it.
    void put(std::string_view text) { ASSERT_TRUE(plat::writeData(file, plat::Data(text.begin(), text.end()))); }
};

TEST_F(RecordReaderTest, ACutLastLineCostsOnlyThatLine) {
    // The second line has neither closing braces nor a newline; only the first line survives.
    put("{\"a\":{\"L\":1}}\n{\"b\":{\"L\":");
    const auto sections = VZRFileReadSections(file.c_str(), false);
    ASSERT_TRUE(sections);
    ASSERT_EQ(sections->size(), 1u);
    // Each section keeps the whole line's object, so lookups go through the section name first.
    EXPECT_EQ((*sections)[0].find("a")->find("L")->integerValue(), 1);
}

TEST_F(RecordReaderTest, LinesThatAreNotUtf8OrNotJsonAreSkippedAlone) {
    // The lines are, in order: a valid record, a string holding a lone 0xc3 byte, text that is not
    // JSON, an empty line, a valid record, a top-level array and a bare string. Only the two valid
    // records and the array are kept.
    put("{\"a\":{}}\n{\"b\":{\"v\":\"\xc3\"}}\nnot json\n\n{\"c\":{}}\n[1]\n\"fragment\"\n");
    const auto sections = VZRFileReadSections(file.c_str(), true);
    ASSERT_TRUE(sections);
    ASSERT_EQ(sections->size(), 3u);
    EXPECT_TRUE((*sections)[0].contains("a"));
    EXPECT_TRUE((*sections)[1].contains("c"));
    EXPECT_TRUE((*sections)[2].isArray());
    // Deletion was asked for, yet the file stays because the file itself was readable.
    EXPECT_TRUE(crashtest::exists(file)) << "a readable file is never deleted";
}

// A read that fails now (too many open files, an I/O error) is no damage: the file stays, whatever the caller
// asked, and the caller is told. What can never be read as a record file (one past the bound, a link, a pipe)
// gives none as well, and is deleted when asked.
TEST_F(RecordReaderTest, AFileThatCannotBeReadNowStaysAndDamageGoesWhenAsked) {
    put("{\"a\":{}}\n");
    bool failedNow = false;
    // Every combination is covered: both delete choices, two operations and three errno values,
    // with one failing read each.
    for (const bool deleteOnFailure : {false, true}) {
        for (const char* op : {"file.open", "file.read"}) {
            for (const int error : {EMFILE, EACCES, EIO}) {
                SCOPED_TRACE(std::string(op) + " " + std::to_string(error) +
                             (deleteOnFailure ? ", delete" : ""));
                // Makes the named operation on this path fail with the given errno.
                plat::sim::Faults::fail(op, file, error);
                EXPECT_FALSE(VZRFileReadSections(file.c_str(), deleteOnFailure, {}, kVZRFileMaxRecordBytes,
                                                 &failedNow));
                // A failure now sets failedNow, and the file is kept even when deleteOnFailure is
                // true.
                EXPECT_TRUE(failedNow);
                EXPECT_TRUE(crashtest::exists(file));
            }
        }
    }
    // Without an injected failure the same file reads, and failedNow is cleared.
    ASSERT_TRUE(VZRFileReadSections(file.c_str(), true, {}, kVZRFileMaxRecordBytes, &failedNow));
    EXPECT_FALSE(failedNow);
    // A bound of 3 against the 9-byte file is damage, not a passing failure, so failedNow stays
    // false and nothing is deleted without being asked.
    EXPECT_FALSE(VZRFileReadSections(file.c_str(), false, {}, 3, &failedNow)) << "past the bound";
    EXPECT_FALSE(failedNow);
    EXPECT_TRUE(crashtest::exists(file));
    // The same oversized read with deletion asked removes the file.
    EXPECT_FALSE(VZRFileReadSections(file.c_str(), true, {}, 3, &failedNow));
    EXPECT_EQ(plat::stateFileKind(file), plat::StateFileKind::missing);
    for (const bool pipe : {false, true}) {
        // A FIFO and a link to /dev/zero are both refused without reading and removed from the
        // path.
        ASSERT_EQ(pipe ? ::mkfifo(file.c_str(), 0600) : ::symlink("/dev/zero", file.c_str()), 0);
        EXPECT_FALSE(VZRFileReadSections(file.c_str(), true, {}, kVZRFileMaxRecordBytes, &failedNow)) << pipe;
        EXPECT_FALSE(failedNow);
        EXPECT_EQ(plat::stateFileKind(file), plat::StateFileKind::missing) << pipe;
    }
    EXPECT_FALSE(VZRFileReadSections(file.c_str(), false, {}, kVZRFileMaxRecordBytes, &failedNow))
        << "missing";
    EXPECT_FALSE(failedNow);
    // A null path gives no sections.
    EXPECT_FALSE(VZRFileReadSections(nullptr, false));
}

TEST_F(RecordReaderTest, TheMapKeepsItsAnswersAndDropsNone) {
    put("{\"a\":{\"n\":1}}\n{\"b\":{\"n\":2}}\n{\"a\":{\"n\":3}}\n");
    // The map turns each line into a value. Lines that map to nullopt are left out, and mapped
    // values keep file order, so "b" disappears and 1 and 3 remain.
    const auto sections = VZRFileReadSections(file.c_str(), false, [](const plat::Value& v) -> std::optional<plat::Value> {
        if (const plat::Value* a = v.find("a"))
            return *a->find("n");
        return std::nullopt;
    });
    ASSERT_TRUE(sections);
    ASSERT_EQ(sections->size(), 2u);
    EXPECT_EQ((*sections)[0].integerValue(), 1);
    EXPECT_EQ((*sections)[1].integerValue(), 3);
}

TEST_F(RecordReaderTest, WhatTheWriterWritesTheReaderReadsBack) {
    VZRFile f;
    ASSERT_TRUE(VZRFileInitWithPath(&f, file.c_str(), true));
    // The name holds a quote, a newline and a control byte, so the round trip passes through
    // string escaping and hex.
    const std::string name = "queue \"main\"\n\x01";
    for (int i = 0; i < 300; ++i) {
        VZRFileBeginSection(&f, "log");
        VZRFileBeginObject(&f);
        VZRFileWriteUnsignedField(&f, "time", static_cast<uint64_t>(i));
        VZRFileWriteStringField(&f, "name", name.c_str());
        VZRFileWriteHexField(&f, "msg", name.data(), name.size());
        VZRFileEndObject(&f);
        VZRFileEndSection(&f);
    }
    ASSERT_TRUE(VZRFileClose(&f));
    const auto sections = VZRFileReadSections(file.c_str(), false);
    ASSERT_TRUE(sections);
    ASSERT_EQ(sections->size(), 300u);
    const plat::Value& last = *(*sections)[299].find("log");
    EXPECT_EQ(last.find("time")->integerValue(), 299);
    EXPECT_EQ(last.find("name")->stringValue(), name);
    // Decoding the hex gives back the exact bytes because the name is valid UTF-8.
    EXPECT_EQ(VZRFileDecodeHexString(last.find("msg")->stringValue()), name);
}

// What an earlier launch may leave where a record belongs. The reader neither waits for a FIFO's writer, nor
// follows a link (to /dev/zero it would read until memory ran out), nor takes more than a record can hold;
// the writer neither writes through a link nor waits for a FIFO's reader. Each is refused with what it is.
TEST_F(RecordReaderTest, WhatIsNoRecordFileIsRefusedWithoutWaitingOrReadingOn) {
    // A real record gives the "link to a record" case readable content, and the final check proves
    // the link's target was not changed.
    put("{\"a\":{}}\n");
    struct Case {
        const char* name;
        std::function<void(const std::string&)> make;
        const char* reason;
        bool writable; // a writer may append to it
    };
    const Case cases[] = {
        {"FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }, "is a pipe, socket or device, not a file",
         false},
        {"folder", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0755), 0); },
         "is a folder, not a file", false},
        {"link to /dev/zero", [](const std::string& p) { ASSERT_EQ(::symlink("/dev/zero", p.c_str()), 0); },
         "is a symbolic link, not a file", false},
        {"link to a record", [&](const std::string& p) { ASSERT_EQ(::symlink(file.c_str(), p.c_str()), 0); },
         "is a symbolic link, not a file", false},
        {"larger than any record",
         [](const std::string& p) {
             const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT, 0644);
             ASSERT_GE(fd, 0);
             ASSERT_EQ(::write(fd, "{\"a\":{}}\n", 9), 9);
             // The expected reason shows the limit as 67108864 bytes, so the file is one byte
             // over.
             ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kVZRFileMaxRecordBytes + 1)), 0); // sparse
             ::close(fd);
         },
         "is 67108865 bytes, more than the 67108864 it can hold", true},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own path, so earlier cases' leftovers cannot interfere.
        const std::string path = home.root() + "/damaged-" + std::to_string(index++) + ".vzrrecord";
        c.make(path);
        // stateFileFault gives the reason a path cannot be a record file, or nullopt.
        // readRegularFile reports the same reason through why.
        EXPECT_EQ(plat::stateFileFault(path, kVZRFileMaxRecordBytes), std::optional<std::string>(c.reason));
        std::string why;
        EXPECT_FALSE(plat::readRegularFile(path, kVZRFileMaxRecordBytes, &why));
        EXPECT_EQ(why, c.reason);
        EXPECT_FALSE(VZRFileReadSections(path.c_str(), false));
        for (const bool append : {true, false}) {
            // The oversized regular file is skipped: a writer may still append to it.
            if (c.writable)
                continue;
            VZRFile writer;
            EXPECT_FALSE(VZRFileInitWithPathMode(&writer, path.c_str(), append, false)) << append;
            EXPECT_FALSE(VZRFileIsOpen(&writer));
        }
    }
    EXPECT_EQ(plat::stateFileFault(file, kVZRFileMaxRecordBytes), std::nullopt);
    // The same file under a smaller bound counts as oversize, while a missing path is no fault.
    EXPECT_EQ(plat::stateFileFault(file, 3), std::optional<std::string>("is 9 bytes, more than the 3 it can hold"));
    EXPECT_EQ(plat::stateFileFault(home.root() + "/missing", 3), std::nullopt);
    EXPECT_EQ(readFile(file), "{\"a\":{}}\n") << "the link's target is untouched";
}

// Pairs are decoded case-insensitively until an odd tail or a non-hex pair. "616" gives "a",
// "61zz62" gives "a", and "6z61" stops at once. Decoded bytes that are not UTF-8 give nullopt.
TEST(HexDecoding, PairsUpToTheFirstNonHexPair) {
    const struct {
        const char* text;
        std::optional<std::string> expected;
    } cases[] = {
        {"616263", "abc"}, {"", ""},       {"4A4b", "JK"},   {"616", "a"},     {"6", ""},
        {"61zz62", "a"},   {"6z61", ""},   {"zz", ""},       {"c3a9", "\xc3\xa9"},
        {"c3", std::nullopt}, {"ff61", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(VZRFileDecodeHexString(c.text), c.expected) << c.text;
}

} // namespace
