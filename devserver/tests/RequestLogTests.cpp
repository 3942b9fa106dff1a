#include "devserver/RequestLog.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace devserver {
namespace {

TEST(RequestLogTest, Utf8CheckRejectsEverythingAJsonReaderWouldNot) {
    struct Case {
        std::string text;
        bool valid;
    };
    const Case cases[] = {
        {"", true},
        {"plain ascii", true},
        {"\xc3\xa9t\xc3\xa9", true},     // é
        {"\xe2\x82\xac", true},          // €
        {"\xf0\x9f\x98\x80", true},      // U+1F600
        {"\xf4\x8f\xbf\xbf", true},      // U+10FFFF
        {std::string("a\0b", 3), true},  // NUL is a character like any other
        {"\xff", false},                 // never valid
        {"\x80", false},                 // lone continuation byte
        {"\xc3", false},                 // truncated sequence
        {"\xe2\x82", false},             // truncated sequence
        {"\xc0\xaf", false},             // overlong '/'
        {"\xe0\x80\xaf", false},         // overlong '/'
        {"\xed\xa0\x80", false},         // UTF-16 surrogate
        {"\xf4\x90\x80\x80", false},     // above U+10FFFF
        {"\xf8\x88\x80\x80\x80", false}, // five-byte form
        {"ok\xc3(", false},              // continuation byte missing
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isValidUtf8(c.text), c.valid) << "case " << base64Encode(c.text);
    }
}

TEST(RequestLogTest, Base64MatchesTheStandardVectors) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},        {"f", "Zg=="},          {"fo", "Zm8="},
        {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}, {"\xff\xfe", "//4="}};
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(base64Encode(in), out);
    }
}

TEST(RequestLogTest, LineStaysValidJsonWhateverTheHeadersHold) {
    RecordedRequest r;
    r.seq = 3;
    r.method = "GET";
    r.host = "api.example.test";
    r.path = "/p";
    r.headers = {{"accept", "a/b"}, {"accept", "c/d"}, {"x-bytes", "\xff\xfe"}};

    const std::string line = logLine(r);

    // A stray byte in a header must not throw on a server thread; it is replaced.
    const auto parsed = nlohmann::json::parse(line);
    EXPECT_EQ(parsed["headers"]["accept"], "a/b, c/d");
    EXPECT_EQ(parsed["headers"]["x-bytes"], "\xef\xbf\xbd\xef\xbf\xbd");
    EXPECT_EQ(parsed["body"], "");
    EXPECT_EQ(line.find('\n'), std::string::npos);
}

// A recorded body larger than the log's bound is logged as its size and digest; one within it whole.
TEST(RequestLogTest, BodiesPastTheLimitAreLoggedAsSizeAndDigest) {
    RecordedRequest r;
    r.method = "POST";
    r.body = std::string(4097, 'x');
    const auto large = nlohmann::json::parse(logLine(r, 200, 4096));
    EXPECT_FALSE(large.contains("body"));
    EXPECT_EQ(large["body_size"], 4097);
    EXPECT_EQ(large["body_sha256"], sha256Hex(r.body));
    EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    r.body.pop_back();
    EXPECT_EQ(nlohmann::json::parse(logLine(r, 200, 4096))["body"], r.body);
    r.body = std::string(5000, '\xff');
    const auto binary = nlohmann::json::parse(logLine(r, 200, 4096));
    EXPECT_FALSE(binary.contains("body_base64"));
    EXPECT_EQ(binary["body_size"], 5000);
}

// Many header lines, repeated or all different, take time in proportion to their number: 200000 of each
// kind would take minutes if each were looked up or joined anew.
TEST(RequestLogTest, ManyHeadersAreLoggedInLinearTime) {
    RecordedRequest repeated;
    RecordedRequest distinct;
    for (int i = 0; i < 200000; ++i) {
        repeated.headers.emplace_back("x-same", "v");
        distinct.headers.emplace_back("x-" + std::to_string(i), "v");
    }
    const auto begin = std::chrono::steady_clock::now();
    const std::string sameLine = logLine(repeated);
    const std::string differentLine = logLine(distinct);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(10));
    EXPECT_EQ(nlohmann::json::parse(sameLine)["headers"]["x-same"].get<std::string>().size(), 200000u * 3 - 2);
    EXPECT_EQ(nlohmann::json::parse(differentLine)["headers"].size(), 200000u);
    EXPECT_LT(differentLine.find("\"x-2\""), differentLine.find("\"x-10\"")) << "in the order sent";
}

// A disk that fills while a line is written takes part of it: the log is put back to the line's start, so
// that it holds whole lines only, and the failure is said once, after which nothing more is logged.
TEST(RequestLogTest, ALineTheDiskTakesOnlyPartOfIsTakenBack) {
    std::string folder = (std::filesystem::temp_directory_path() / "request-log-XXXXXX").string();
    ASSERT_NE(::mkdtemp(folder.data()), nullptr);
    const std::string path = folder + "/requests.jsonl";
    RequestLog log;
    std::string error;
    ASSERT_TRUE(log.open(path, error)) << error;
    RecordedRequest request;
    request.method = "POST";
    request.body = std::string(1000, 'a');
    log.append(request, 200);
    const auto whole = std::filesystem::file_size(path);

    // The limit on the size of the files this process writes stands in for the disk: the next line gets half
    // of its bytes in, and then no more.
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    rlimit limited = before;
    limited.rlim_cur = static_cast<rlim_t>(whole + 500);
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    ::testing::internal::CaptureStderr();
    log.append(request, 200);
    log.append(request, 201);
    const std::string said = ::testing::internal::GetCapturedStderr();
    ::setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, previousHandler);

    std::ifstream in(path, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.size(), whole) << "the part of the second line is taken back";
    EXPECT_TRUE(text == logLine(request, 200) + "\n") << "the first line, whole";
    EXPECT_EQ(said, "devserver: the log file " + path + " cannot be written: " + std::strerror(EFBIG) +
                        "; requests are no longer logged\n");
    std::filesystem::remove_all(folder);
}

} // namespace
} // namespace devserver
