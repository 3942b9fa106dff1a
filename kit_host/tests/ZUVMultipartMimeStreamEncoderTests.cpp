// The multipart writer's framing, byte for byte, into memory and into files; parts it refuses; and bodies
// cut short by the stream.

#include "kit_host/ZUVMultipartMimeStreamEncoder.hpp"

#include "platform/foundation/Console.hpp"
#include "platform/foundation/Faults.hpp"
#include "platform/foundation/FileManager.hpp"
#include "testing/TempAppHome.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <regex>

namespace {

using plat::Value;

// The body of one text part "a" = "b" with boundary "B".
constexpr const char* kOnePartBody = "MIME-Version: 1.0\r\n"
                                     "--B\r\n"
                                     "Content-Disposition: form-data; name=\"a\"\r\n"
                                     "Content-Type: text/plain\r\n"
                                     "\r\n"
                                     "b\r\n"
                                     "--B--\r\n";

// Copies the bytes that the encoder's memory stream has collected into a string. It is only
// meaningful for encoders built on OutputStream::toMemory.
std::string memoryText(const ZUVMultipartMimeStreamEncoder& encoder) {
    auto data = encoder.outputStream()->dataWrittenToMemory();
    return std::string(data.begin(), data.end());
}

// Returns a memory-backed encoder with boundary "B" by default. Passing nullopt makes the encoder
// generate its own boundary. An empty boundary, or one with a line break, yields no encoder at
// all.
std::shared_ptr<ZUVMultipartMimeStreamEncoder> memoryEncoder(std::optional<std::string> boundary = "B") {
    return ZUVMultipartMimeStreamEncoder::encoderWithStream(plat::OutputStream::toMemory(), std::move(boundary));
}

// The 104 bytes are made up as 19 (MIME-Version line) + 5 (--B) + 42 (disposition) + 26 (content
// type) + 2 (blank line) + 3 (value) + 7 (closing boundary).
TEST(ZUVMultipartMimeStreamEncoderTest, OneTextPartIsExactlyFramed) {
    auto encoder = memoryEncoder();
    ASSERT_TRUE(encoder);
    // Parts are added inside the encode callback. Once encode returns, the closing boundary has
    // been written and the stream is closed.
    encoder->encode([&] { encoder->addValue(Value("b"), "a"); });
    const std::string expected = kOnePartBody;
    EXPECT_EQ(memoryText(*encoder), expected);
    EXPECT_EQ(expected.size(), 104u);
    // length() counts every byte written, and the Content-Length header value is that same count
    // as decimal text.
    EXPECT_EQ(encoder->length(), 104u);
    EXPECT_EQ(encoder->contentLengthHTTPHeaderValue(), "104");
    EXPECT_EQ(encoder->contentTypeHTTPHeaderValue(), "multipart/form-data; boundary=B");
    EXPECT_EQ(encoder->outputStream()->streamStatus(), plat::StreamStatus::Closed);
}

TEST(ZUVMultipartMimeStreamEncoderTest, FilePartsNumbersAndTheirHeaders) {
    auto encoder = memoryEncoder();
    // These bytes contain NUL, CR and LF, so the comparison proves that file data is written raw,
    // with no escaping or truncation.
    const uint8_t png[] = {0x89, 'P', 'N', 'G', 0x00, '\r', '\n'};
    encoder->encode([&] {
        // When a MIME type is given, the part header carries it plus "Content-Transfer-Encoding:
        // binary". With nullopt, the type falls back to application/octet-stream and there is no
        // transfer-encoding line. Brackets in field names pass through unchanged.
        encoder->addFileData(png, "icon.png", "image/png", "app[icon][data]");
        encoder->addFileData(png, "blob.bin", std::nullopt, "f");
        // An int64 value is written as decimal text in a text/plain part.
        encoder->addValue(Value(int64_t{42}), "n");
    });
    const std::string fileHeader = "--B\r\n"
                                   "Content-Disposition: form-data; name=\"app[icon][data]\"; filename=\"icon.png\"\r\n"
                                   "Content-Type: image/png\r\n"
                                   "Content-Transfer-Encoding: binary\r\n"
                                   "\r\n";
    // Pins the file-part header at 5 + 77 (disposition with filename) + 25 (type) + 35 (transfer
    // encoding) + 2 (blank line) bytes.
    EXPECT_EQ(fileHeader.size(), 144u);
    const std::string pngText(std::begin(png), std::end(png));
    const std::string expected = "MIME-Version: 1.0\r\n" + fileHeader + pngText + "\r\n" +
                                 "--B\r\n"
                                 "Content-Disposition: form-data; name=\"f\"; filename=\"blob.bin\"\r\n"
                                 "Content-Type: application/octet-stream\r\n"
                                 "\r\n" +
                                 pngText + "\r\n" +
                                 "--B\r\n"
                                 "Content-Disposition: form-data; name=\"n\"\r\n"
                                 "Content-Type: text/plain\r\n"
                                 "\r\n"
                                 "42\r\n"
                                 "--B--\r\n";
    EXPECT_EQ(memoryText(*encoder), expected);
    EXPECT_EQ(encoder->length(), expected.size());
}

TEST(ZUVMultipartMimeStreamEncoderTest, InvalidPartsWriteNothingAndSayWhy) {
    struct Case {
        std::string what;
        std::function<void(ZUVMultipartMimeStreamEncoder&)> add;
        std::string line;
    };
    const uint8_t one[] = {1};
    // Each refused part leaves only the preamble and the closing boundary. Names or types that
    // contain a quote or a line break are refused, so they can neither end a quoted parameter nor
    // begin a forged header line.
    const std::vector<Case> cases = {
        {"no value", [](auto& e) { e.addValue(std::nullopt, "a"); },
         "[Zuvadu] name (a) or value ((null)) is invalid"},
        {"null value", [](auto& e) { e.addValue(Value(), "a"); },
         "[Zuvadu] name (a) or value (<null>) is invalid"},
        {"empty field name", [](auto& e) { e.addValue(Value("v"), ""); },
         "[Zuvadu] name () or value (v) is invalid"},
        {"quote in field name", [](auto& e) { e.addValue(Value("v"), "a\"; x=\"y"); },
         "[Zuvadu] name (a\"; x=\"y) or value (v) is invalid"},
        {"line break in field name", [](auto& e) { e.addValue(std::string_view("v"), "a\r\nX-Forged: 1"); },
         "[Zuvadu] name (a\r\nX-Forged: 1) or value (v) is invalid"},
        {"empty data", [](auto& e) { e.addFileData({}, "f.png", "image/png", "icon"); },
         "[Zuvadu] Unable to MIME encode data with zero length (icon)"},
        {"empty file name", [&](auto& e) { e.addFileData(one, "", "image/png", "icon"); },
         "[Zuvadu] name (icon) or fieldname () is invalid"},
        {"empty field name of a file", [&](auto& e) { e.addFileData(one, "f.png", std::nullopt, ""); },
         "[Zuvadu] name () or fieldname (f.png) is invalid"},
        {"line feed in file name", [&](auto& e) { e.addFileData(one, "f\n--B", std::nullopt, "icon"); },
         "[Zuvadu] name (icon) or fieldname (f\n--B) is invalid"},
        {"line break in MIME type",
         [&](auto& e) { e.addFileData(one, "f.png", "image/png\r\nX: y", "icon"); },
         "[Zuvadu] name (icon) or fieldname (f.png) is invalid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        plat::sim::ConsoleCapture console;
        plat::sim::Console::clearCaptured();
        auto encoder = memoryEncoder();
        // Each case uses a fresh encoder, so one refusal cannot leave bytes behind for the next.
        encoder->encode([&] { c.add(*encoder); });
        EXPECT_EQ(memoryText(*encoder), "MIME-Version: 1.0\r\n--B--\r\n");
        // 26 = 19 bytes of MIME-Version line + 7 bytes of "--B--\r\n".
        EXPECT_EQ(encoder->length(), 26u);
        EXPECT_NE(console.nslog().find(c.line + "\n"), std::string::npos) << console.nslog();
    }
}

// A file that cannot be read (gone, or failing now with EIO) is no empty file: nothing is added, the line
// names the file and the failure, and the caller is told, so that a body that is not whole without the part
// is not sent as if it were. A readable file is added and said to be.
TEST(ZUVMultipartMimeStreamEncoderTest, AFileThatCannotBeReadAddsNothingAndSaysSo) {
    plat::test::TempAppHome home;
    const std::string readable = home.root() + "/x.png";
    ASSERT_TRUE(plat::writeData(readable, plat::Data{'p'}).ok());
    const std::string failing = home.root() + "/failing.png";
    ASSERT_TRUE(plat::writeData(failing, plat::Data{'p'}).ok());
    // Every read of this path fails with EIO while the file itself exists. The other path tried in
    // the loop simply does not exist.
    plat::sim::Faults::fail("file.read", failing, EIO, plat::sim::Faults::kAlways);
    for (const std::string& path : {std::string("/nonexistent/x.png"), failing}) {
        SCOPED_TRACE(path);
        plat::sim::ConsoleCapture console;
        plat::sim::Console::clearCaptured();
        auto encoder = memoryEncoder();
        // added starts as true, so a false afterwards can only come from addFile's return value.
        bool added = true;
        encoder->encode([&] { added = encoder->addFile(path, "x.png", "image/png", "icon"); });
        EXPECT_FALSE(added);
        EXPECT_EQ(memoryText(*encoder), "MIME-Version: 1.0\r\n--B--\r\n");
        EXPECT_NE(console.nslog().find("[Zuvadu] Unable to read " + path + " for its part (icon): "),
                  std::string::npos)
            << console.nslog();
        // A read failure must not be reported as zero-length data.
        EXPECT_EQ(console.nslog().find("zero length"), std::string::npos) << console.nslog();
    }
    auto encoder = memoryEncoder();
    bool added = false;
    encoder->encode([&] { added = encoder->addFile(readable, "x.png", "image/png", "icon"); });
    EXPECT_TRUE(added);
    // The one-byte body 'p' sits between the header's blank line and the closing boundary.
    EXPECT_NE(memoryText(*encoder).find("\r\n\r\np\r\n--B--\r\n"), std::string::npos);
}

TEST(ZUVMultipartMimeStreamEncoderTest, GeneratedBoundaryAndRefusedEncoders) {
    auto encoder = memoryEncoder(std::nullopt);
    ASSERT_TRUE(encoder);
    // A generated boundary has the uppercase hex 8-4-4-4-12 form, and two generations must differ.
    EXPECT_TRUE(std::regex_match(encoder->boundary(),
                                 std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")));
    EXPECT_NE(ZUVMultipartMimeStreamEncoder::generateBoundary(), ZUVMultipartMimeStreamEncoder::generateBoundary());
    // A null stream is refused just like a bad boundary.
    EXPECT_FALSE(ZUVMultipartMimeStreamEncoder::encoderWithStream(nullptr, "B"));
    EXPECT_FALSE(memoryEncoder(""));
    EXPECT_FALSE(memoryEncoder("B\r\nX-Forged: 1"));
}

TEST(ZUVMultipartMimeStreamEncoderTest, FileStreamHoldsTheSameBytesAsMemory) {
    plat::test::TempAppHome home;
    const std::string source = home.root() + "/part.bin";
    // The 70000 bytes cycle through varied values (i*31 cut to a char), so any lost, reordered or
    // truncated bytes would show in the comparison.
    std::string payload(70000, '\0');
    for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<char>(i * 31);
    ASSERT_TRUE(plat::writeData(source, plat::Data(payload.begin(), payload.end())).ok());

    const std::string target = home.root() + "/body";
    auto toFile = ZUVMultipartMimeStreamEncoder::encoderWithStream(plat::OutputStream::toFile(target, false), "B");
    auto toMemory = memoryEncoder();
    // Both encoders receive the same two parts, and the file must then hold exactly the bytes the
    // memory stream collected.
    for (auto* encoder : {toFile.get(), toMemory.get()})
        encoder->encode([&] {
            encoder->addValue(std::string_view("x"), "t");
            encoder->addFile(source, "part.bin", std::nullopt, "file");
        });
    auto written = plat::readData(target);
    ASSERT_TRUE(written.ok());
    EXPECT_EQ(std::string(written->begin(), written->end()), memoryText(*toMemory));
    EXPECT_EQ(toFile->length(), written->size());
    // The file's payload must run unbroken right up to the closing boundary.
    EXPECT_NE(memoryText(*toMemory).find(payload + "\r\n--B--\r\n"), std::string::npos);
}

TEST(ZUVMultipartMimeStreamEncoderTest, ACutStreamLeavesLengthAtTheBytesWritten) {
    plat::test::TempAppHome home;
    const std::string full = kOnePartBody;
    // Cut inside the header, at a part boundary and inside the footer, into memory and into a file.
    for (size_t after : {size_t{7}, size_t{19}, size_t{100}}) {
        for (bool file : {false, true}) {
            SCOPED_TRACE(std::to_string(after) + (file ? " file" : " memory"));
            // Resets the fault table so an injection from the previous round does not carry over
            // to this stream.
            plat::sim::Faults::reset();
            const std::string target = home.root() + "/cut-" + std::to_string(after);
            // Memory streams are targeted by the key "memory" and file streams by their path.
            // Writes fail with ENOSPC once the given number of bytes has been accepted.
            plat::sim::Faults::failStreamWriteAfter(file ? target : "memory", after, ENOSPC);
            auto stream = file ? plat::OutputStream::toFile(target, false) : plat::OutputStream::toMemory();
            auto encoder = ZUVMultipartMimeStreamEncoder::encoderWithStream(stream, "B");
            plat::sim::ConsoleCapture console;
            encoder->encode([&] { encoder->addValue(Value("b"), "a"); });
            // length() must equal the bytes the stream actually accepted, not the bytes the
            // encoder tried to write.
            EXPECT_EQ(encoder->length(), after);
            EXPECT_EQ(stream->bytesWritten(), after);
            EXPECT_NE(console.nslog().find("[Zuvadu] Failed to write data to stream\n"), std::string::npos);
            if (file) {
                auto written = plat::readData(target);
                ASSERT_TRUE(written.ok());
                // The file must hold exactly the prefix written before the cut.
                EXPECT_EQ(std::string(written->begin(), written->end()), full.substr(0, after));
            }
        }
    }
    plat::sim::Faults::reset();
    plat::sim::Faults::failStreamWriteAfter("memory", 3, ENOSPC);
    auto encoder = memoryEncoder();
    plat::sim::ConsoleCapture console;
    // The stream is opened by hand here because writeBytes is called outside encode.
    encoder->outputStream()->open();
    // A partial write makes writeBytes return false, while length() still counts the 3 bytes that
    // were accepted.
    EXPECT_FALSE(encoder->writeBytes("abcdef", 6));
    EXPECT_EQ(encoder->length(), 3u);
    EXPECT_NE(console.nslog().find("[Zuvadu] Failed to write bytes to stream\n"), std::string::npos);
}

TEST(ZUVMultipartMimeStreamEncoderTest, PopulateRequestSetsHeadersAndBody) {
    plat::URLRequest request(plat::URL::parse("https://api.example.test/x").value());
    // The helper runs the callback on an encoder with a generated boundary, then sets the
    // request's Content-Type, Content-Length and body from it.
    ZUVMultipartMimeStreamEncoder::populateRequestWithDataFromEncoder(
        request, [](ZUVMultipartMimeStreamEncoder& e) { e.addValue(Value("b"), "a"); });
    const auto type = request.value("Content-Type");
    ASSERT_TRUE(type);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(*type, m, std::regex("multipart/form-data; boundary=([0-9A-F-]{36})")));
    const std::string boundary = m[1];
    const auto body = request.httpBody();
    ASSERT_TRUE(body);
    // Content-Length must match the size of the body that was actually set.
    EXPECT_EQ(request.value("Content-Length"), std::to_string(body->size()));
    EXPECT_EQ(std::string(body->begin(), body->end()),
              "MIME-Version: 1.0\r\n--" + boundary +
                  "\r\nContent-Disposition: form-data; name=\"a\"\r\nContent-Type: text/plain\r\n\r\nb\r\n--" + boundary +
                  "--\r\n");
}

} // namespace
