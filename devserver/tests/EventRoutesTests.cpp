// The events service's reading of an upload: the multipart framing, the gunzipped log split into records,
// and the mark on a record whose length field lies about its payload.

#include "devserver/EventRoutes.hpp"

#include "devserver/tests/GzipTestSupport.hpp"

#include <gtest/gtest.h>

namespace {

using devserver::EventService;


TEST(EventRoutesTest, AnUploadIsReadIntoItsRecords) {
    const std::string log = "1500\tmetadata\t2\t{}\n"
                            "1500\tcustom\t13\t{\"eventId\":1}\n"
                            "1600\tapp_launched\t99\t{\"\xc3\xa9\":1}\n";
    const std::string body = "MIME-Version: 1.0\r\n--B\r\n"
                             "Content-Disposition: form-data; name=\"L.gz\"; filename=\"L.gz\"\r\n"
                             "Content-Type: application/vnd.vuzidorazav.ios.events\r\n"
                             "Content-Transfer-Encoding: binary\r\n\r\n" +
                             devserver::test::gzipForTest(log) + "\r\n--B--\r\n";
    devserver::RecordedRequest request;
    request.headers = {{"content-type", "multipart/form-data; boundary=B"}, {"x-a", "1"}};
    request.body = body;
    const auto upload = EventService::decode(request);
    ASSERT_TRUE(upload.decoded);
    EXPECT_EQ(upload.partName, "L.gz");
    EXPECT_EQ(upload.partFilename, "L.gz");
    EXPECT_EQ(upload.partContentType, "application/vnd.vuzidorazav.ios.events");
    EXPECT_EQ(upload.log, log);
    ASSERT_EQ(upload.records.size(), 3u);
    struct Expected {
        const char* time;
        const char* name;
        bool lengthMatches;
    };
    const Expected expected[] = {{"1500", "metadata", true}, {"1500", "custom", true}, {"1600", "app_launched", false}};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(upload.records[i].time, expected[i].time);
        EXPECT_EQ(upload.records[i].name, expected[i].name);
        EXPECT_EQ(upload.records[i].lengthMatches, expected[i].lengthMatches) << i;
    }
    EXPECT_EQ(upload.records[1].json, "{\"eventId\":1}");
}

// A damaged log (cut, random bytes, foreign lines) is split as far as it goes: every line becomes a record,
// marked when it is not four fields or its length field lies, and reading it never throws.
TEST(EventRoutesTest, DamagedLinesBecomeMarkedRecords) {
    struct Case {
        const char* what;
        std::string line;
        std::vector<std::string> fields; // time, name, length, payload
        bool complete;
        bool lengthMatches;
    };
    const Case cases[] = {
        {"sound", "1500\tcustom\t2\t{}", {"1500", "custom", "2", "{}"}, true, true},
        {"no tab", "random\x01\xff bytes", {"random\x01\xff bytes", "", "", ""}, false, false},
        {"one tab", "1500\tcus", {"1500", "cus", "", ""}, false, false},
        {"two tabs", "1500\tcustom\t2", {"1500", "custom", "2", ""}, false, false},
        {"three tabs, empty payload", "1500\tcustom\t0\t", {"1500", "custom", "0", ""}, true, true},
        {"tabs only", "\t\t\t", {"", "", "", ""}, true, false},
        {"tab in payload", "1\tx\t3\ta\tb", {"1", "x", "3", "a\tb"}, true, true},
        {"length lies", "1\tx\t9\t{}", {"1", "x", "9", "{}"}, true, false},
        {"empty line", "", {"", "", "", ""}, false, false},
    };
    for (const auto& c : cases) {
        const auto records = EventService::splitLog(c.line + "\n");
        ASSERT_EQ(records.size(), 1u) << c.what;
        const auto& r = records[0];
        EXPECT_EQ((std::vector<std::string>{r.time, r.name, r.length, r.json}), c.fields) << c.what;
        EXPECT_EQ(r.complete, c.complete) << c.what;
        EXPECT_EQ(r.lengthMatches, c.lengthMatches) << c.what;
    }
    // A log cut inside its last line, and one made of random bytes, are split without throwing.
    EXPECT_EQ(EventService::splitLog("1\tmetadata\t2\t{}\n1\tcus").size(), 2u);
    std::string noise;
    for (int i = 0; i < 4096; ++i) {
        noise.push_back(static_cast<char>((i * 7919 + 13) % 256));
    }
    EXPECT_NO_THROW(EventService::splitLog(noise));
}

TEST(EventRoutesTest, BodiesThatAreNotOneGzipPartAreKeptUndecoded) {
    struct Case {
        const char* what;
        std::string contentType;
        std::string body;
    };
    const Case cases[] = {
        {"no multipart type", "application/json", "{}"},
        {"other boundary", "multipart/form-data; boundary=C", "--B\r\nA: b\r\n\r\nx\r\n--B--\r\n"},
        {"unterminated part", "multipart/form-data; boundary=B", "--B\r\nA: b\r\n\r\nx"},
        {"part not gzip", "multipart/form-data; boundary=\"B\"", "--B\r\nA: b\r\n\r\nplain\r\n--B--\r\n"},
    };
    for (const auto& c : cases) {
        devserver::RecordedRequest request;
        request.headers = {{"content-type", c.contentType}};
        request.body = c.body;
        EXPECT_FALSE(EventService::decode(request).decoded) << c.what;
    }
}

namespace {

devserver::RecordedRequest eventUpload(const std::string& log) {
    devserver::RecordedRequest request;
    request.headers = {{"content-type", "multipart/form-data; boundary=B"}};
    request.body = "--B\r\nContent-Disposition: form-data; name=\"L.gz\"; filename=\"L.gz\"\r\n\r\n" +
                   devserver::test::gzipForTest(log) + "\r\n--B--\r\n";
    return request;
}

} // namespace

// A part that inflates past the largest log the kit writes (a few kilobytes of gzip can hold gigabytes) is
// refused with a client error as soon as it passes the bound, and nothing of it is kept; one at the bound is
// taken. A refusal does not use up what was scripted for the next post.
TEST(EventRoutesTest, APartThatInflatesPastTheBoundIsRefusedWith413) {
    EventService service;
    service.scriptNext(devserver::Reply::text(503, "busy"));
    const auto refused = service.answer(eventUpload(std::string(devserver::kMaxEventLogBytes + 1, 'a')));
    EXPECT_EQ(refused.status, 413);
    EXPECT_NE(refused.body.find("inflates to more than 16777216 bytes"), std::string::npos) << refused.body;
    ASSERT_EQ(service.received().size(), 1u);
    EXPECT_TRUE(service.received()[0].tooLarge);
    EXPECT_FALSE(service.received()[0].decoded);
    EXPECT_TRUE(service.received()[0].log.empty());

    EXPECT_EQ(service.answer(eventUpload(std::string(devserver::kMaxEventLogBytes, 'a'))).status, 503)
        << "the script is still there for the next post";
    const auto atTheBound = service.received().back();
    EXPECT_TRUE(atTheBound.decoded);
    EXPECT_FALSE(atTheBound.tooLarge);
    EXPECT_EQ(atTheBound.log.size(), devserver::kMaxEventLogBytes);
}

// The service keeps the uploads' logs and records for the tests within a bound: past it the oldest uploads
// let go of theirs and of their headers, and keep their part names. Before, a released upload kept its
// headers for the server's life.
TEST(EventRoutesTest, KeptLogsStayWithinTheirBound) {
    EventService service;
    constexpr std::uint64_t kBound = 1 << 20;
    service.setKeptLogBytes(kBound);
    std::string log;
    while (log.size() < 40 << 10) {
        log += "1500\tcustom\t13\t{\"eventId\":1}\n";
    }
    constexpr int kUploads = 12;
    for (int i = 0; i < kUploads; ++i) {
        EXPECT_EQ(service.answer(eventUpload(log)).status, 200);
    }
    const auto received = service.received();
    ASSERT_EQ(received.size(), static_cast<std::size_t>(kUploads)) << "every upload stays recorded";
    std::uint64_t kept = 0;
    for (const auto& upload : received) {
        EXPECT_TRUE(upload.decoded);
        EXPECT_EQ(upload.partName, "L.gz");
        EXPECT_EQ(upload.headers.size(), upload.released ? 0u : 1u);
        EXPECT_EQ(upload.released, upload.log.empty() && upload.records.empty());
        kept += upload.log.size();
    }
    EXPECT_LE(kept, kBound);
    EXPECT_TRUE(received.front().released);
    EXPECT_FALSE(received.back().released);
    EXPECT_TRUE(received.back().log == log);
}

} // namespace
