// A back end that sheds load: which requests meet a fault, and what the server and its log do with them.

#include "devserver/Faults.hpp"
#include "devserver/Server.hpp"
#include "devserver/tests/CurlClient.hpp"
#include "devserver/tests/HeapInUse.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace devserver {
namespace {

using testing::Call;

// Gives a fault's label, or "-" when no fault is drawn, so that a run of fates can be joined into
// one string and compared whole.
std::string labelOf(const std::optional<Fault>& fault) {
    return fault ? fault->label : "-";
}

// Each text is parsed on its own. A valid text must give back exactly its seed and rate:
// UINT64_MAX is accepted as a seed and one past it is refused. A rate outside zero to one, nan,
// inf or trailing characters is refused too. On refusal the problem must name the flag and quote
// the text that was given.
TEST(FaultsTest, APlanIsASeedAColonAndAShareFromZeroToOne) {
    struct Case {
        std::string text;
        bool valid;
        uint64_t seed;
        double rate;
    };
    const Case cases[] = {
        {"7:0.3", true, 7, 0.3},  {"0:0", true, 0, 0},     {"18446744073709551615:1", true, UINT64_MAX, 1},
        {"", false, 0, 0},        {"7", false, 0, 0},      {"7:", false, 0, 0},
        {":0.3", false, 0, 0},    {"x:0.3", false, 0, 0},  {"-7:0.3", false, 0, 0},
        {"7:1.5", false, 0, 0},   {"7:-0.1", false, 0, 0}, {"7:0.3x", false, 0, 0},
        {"7:nan", false, 0, 0},   {"7:inf", false, 0, 0},  {"18446744073709551616:0.3", false, 0, 0},
    };
    for (const auto& c : cases) {
        std::string problem;
        const auto plan = parseFaultPlan(c.text, problem);
        ASSERT_EQ(plan.has_value(), c.valid) << c.text;
        if (plan) {
            EXPECT_EQ(plan->seed, c.seed) << c.text;
            EXPECT_EQ(plan->rate, c.rate) << c.text;
        } else {
            EXPECT_NE(problem.find("--faults needs"), std::string::npos) << problem;
            EXPECT_NE(problem.find(c.text), std::string::npos) << problem;
        }
    }
}

// All three plans share a rate, and two share a seed. "mixed" sends zero, one or two settings
// requests (i % 3) before each events request, yet its events fates must match "alone" label for
// label. Over the 200 draws, the other seed must differ in at least one.
TEST(FaultsTest, TheNthRequestOfARouteMeetsTheSameFateHoweverOtherRoutesInterleave) {
    Faults alone({11, 0.4});
    Faults mixed({11, 0.4});
    Faults otherSeed({12, 0.4});
    std::string sequence;
    std::string interleaved;
    std::string reseeded;
    for (int i = 0; i < 200; ++i) {
        sequence += labelOf(alone.next("POST events /e")) + "|";
        for (int k = 0; k < i % 3; ++k) {
            mixed.next("GET settings /s");
        }
        interleaved += labelOf(mixed.next("POST events /e")) + "|";
        reseeded += labelOf(otherSeed.next("POST events /e")) + "|";
    }
    EXPECT_EQ(sequence, interleaved);
    EXPECT_NE(sequence, reseeded);
}

TEST(FaultsTest, TheShareFollowsTheRateAndEveryKindOfFaultComes) {
    for (const double rate : {0.0, 0.3, 1.0}) {
        int faulted = 0;
        for (uint64_t n = 0; n < 2000; ++n) {
            // draw takes the plan, the route and the request's index, so indices 0 to 1999 sample
            // the share without keeping any state.
            faulted += Faults::draw({5, rate}, "GET /x", n).has_value();
        }
        // The tolerance is 5% of 2000, which is 100. At rate 0.3, between 500 and 700 of the draws
        // must be faults. At rates 0 and 1 the count must be within 100 of 0 and of 2000.
        EXPECT_NEAR(faulted, 2000 * rate, 2000 * 0.05) << rate;
    }
    std::set<std::string> labels;
    // At rate 1 every draw must be a fault, and 4000 draws are expected to come upon every label
    // listed below.
    for (uint64_t n = 0; n < 4000; ++n) {
        const auto fault = Faults::draw({5, 1}, "GET /x", n);
        ASSERT_TRUE(fault);
        labels.insert(fault->label);
        // Each kind of fault is checked by its own rule. A slow fault carries a positive delay. A
        // drop replies with Kind::Drop. Any other label starts with the three digits of its
        // reply's status.
        if (fault->slow) {
            EXPECT_GT(fault->reply.delay.count(), 0) << fault->label;
        } else if (fault->label != "drop") {
            EXPECT_EQ(fault->label.substr(0, 3), std::to_string(fault->reply.status));
        } else {
            EXPECT_EQ(fault->reply.kind, Reply::Kind::Drop);
        }
    }
    // Every label here must have turned up at least once among the 4000 draws. Each is taken
    // literally and compared as a whole string.
    for (const char* expected :
         {"503", "429", "503 Retry-After: 3", "429 Retry-After: Wed, 21 Oct 2015 07:28:00 GMT", "503 Retry-After: -5",
          "429 Retry-After: 4294967296", "503 Retry-After: 9223372036854775807", "429 Retry-After: 1e300", "drop",
          "slow 500 ms", "slow 3000 ms"}) {
        EXPECT_TRUE(labels.contains(expected)) << expected;
    }
}

TEST(FaultsTest, EndedFaultsShedNothing) {
    // With seed 3 at rate 1 the first request is shed. After end(), next gives no fault even at
    // that rate.
    Faults faults({3, 1});
    EXPECT_TRUE(faults.next("GET /x"));
    faults.end();
    EXPECT_TRUE(faults.ended());
    EXPECT_FALSE(faults.next("GET /x"));
}

// However many routes the requests name (each host without a route is a route of its own, and a client names
// the host), the faults remember only so many, and the routes they remember meet the fates the seed gives
// them. Measured as the heap the process holds in use. Before, every name stayed for the server's life.
TEST(FaultsTest, ARunOfNewRouteNamesIsNotRememberedForGood) {
    const FaultPlan plan{5, 0.5};
    Faults faults(plan);
    std::vector<std::string> fates;
    std::vector<std::string> expected;
    // The fates the seed gives this route's requests 0 to 19, worked out without state, are what
    // next must return for its first twenty calls.
    for (uint64_t n = 0; n < 20; ++n) {
        expected.push_back(labelOf(Faults::draw(plan, "GET portal.example.test /", n)));
    }
    for (int i = 0; i < 10; ++i) {
        fates.push_back(labelOf(faults.next("GET portal.example.test /")));
    }
    const std::string host(1000, 'h');
    // Taken after the route's first ten requests, so whatever it holds is already counted before
    // the flood of names begins.
    const uint64_t settled = test::heapInUse();
    for (int i = 0; i < 50000; ++i) {
        (void)faults.next("no route " + host + std::to_string(i));
    }
    const int64_t grew = static_cast<int64_t>(test::heapInUse()) - static_cast<int64_t>(settled);
    // The 50,000 names of over 1,000 bytes each come to about 50 MB in all. The heap may grow by
    // less than 16 MiB (16 << 20), so most of them cannot still be held.
    EXPECT_LT(grew, 16 << 20) << "bytes the heap grew by while 50,000 routes of 1,000 bytes were named";
    // Requests ten to nineteen of the remembered route must still meet the seed's fates for
    // indices 10 to 19, so its count lived through the flood of new names.
    for (int i = 10; i < 20; ++i) {
        fates.push_back(labelOf(faults.next("GET portal.example.test /")));
    }
    EXPECT_EQ(fates, expected);
}

// Each test gets its own temporary directory, which holds the server's JSON-lines log, and a
// server that TearDown stops before deleting that directory.
class ShedServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        std::string pattern = (std::filesystem::temp_directory_path() / "devserver-faults-XXXXXX").string();
        // mkdtemp fills in the XXXXXX in place, so the pattern must be a writable string, and dir_
        // is set only once it has succeeded.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        server_.stop();
        std::filesystem::remove_all(dir_);
    }

    // One parsed object for each line of log.jsonl, in file order. A line that is not JSON makes
    // parse throw, which fails the test.
    std::vector<nlohmann::json> logLines() const {
        std::ifstream in(dir_ / "log.jsonl");
        std::vector<nlohmann::json> lines;
        for (std::string text; std::getline(in, text);) {
            lines.push_back(nlohmann::json::parse(text));
        }
        return lines;
    }

    std::filesystem::path dir_;
    Server server_;
};

// A request shed with a status or a dropped connection never reaches its route; a slow one does, late. The log
// names every fault, and once the faults end every request is answered by its route.
TEST_F(ShedServerTest, AShedRequestIsLoggedWithItsFaultAndASlowOneStillReachesItsRoute) {
    Options options;
    options.tls = false;
    options.logFile = (dir_ / "log.jsonl").string();
    ASSERT_TRUE(server_.start(options)) << server_.error();
    std::atomic<int> handled{0};
    server_.route("GET", "/x", [&](const RecordedRequest&) {
        ++handled;
        return Reply::text(200, "done");
    });
    // At seed 23 and rate 0.6, the trailing comment below relies on the first eight requests
    // meeting every kind of fate.
    auto faults = std::make_shared<Faults>(FaultPlan{23, 0.6});
    server_.setFaults(faults);
    struct Seen {
        testing::Result result;
        std::chrono::steady_clock::duration took;
    };
    std::vector<Seen> seen;
    const auto send = [&] {
        // A client of its own each time: after a dropped connection curl would send the request again.
        testing::Client client({}, "");
        // The time is measured around the whole exchange, so a slow fault's delay shows up in
        // took.
        const auto began = std::chrono::steady_clock::now();
        auto result = client.perform(Call::to("GET", "http://127.0.0.1:" + std::to_string(server_.port()) + "/x"));
        seen.push_back({result, std::chrono::steady_clock::now() - began});
    };
    for (int i = 0; i < 8; ++i) {
        send();
    }
    // The two requests after end() must be logged without a fault and answered by the route.
    faults->end();
    for (int i = 0; i < 2; ++i) {
        send();
    }
    // The server is stopped before the log is read, and each send finishes before the next begins.
    // So the log's lines can be paired one by one with seen, in order.
    server_.stop();

    const auto lines = logLines();
    ASSERT_EQ(lines.size(), seen.size());
    int shed = 0;
    int routed = 0;
    std::set<std::string> kinds;
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string fault = lines[i].value("fault", "");
        const auto& result = seen[i].result;
        SCOPED_TRACE(lines[i].dump());
        // Keeps the first four characters: empty for a routed request, "drop", "slow", or a status
        // with its space. For example, "503 Retry-After: 3" gives "503 ".
        kinds.insert(fault.substr(0, 4));
        if (i >= 8) {
            EXPECT_EQ(fault, "") << "the faults ended";
        }
        if (fault.empty() || fault.starts_with("slow ")) {
            ++routed;
            EXPECT_EQ(result.status, 200);
            EXPECT_EQ(result.body, "done");
            EXPECT_EQ(lines[i]["status"], 200);
            if (!fault.empty()) {
                // For "slow 500 ms", substr(5) is "500 ms" and stoi reads 500, so the request must
                // have taken at least 500 ms.
                const auto ms = std::stoi(fault.substr(5));
                EXPECT_GE(seen[i].took, std::chrono::milliseconds(ms));
            }
        } else if (fault == "drop") {
            ++shed;
            // A dropped connection gives curl an error rather than a status, and the log records
            // no status for it.
            EXPECT_NE(result.code, CURLE_OK);
            EXPECT_TRUE(lines[i]["status"].is_null());
        } else {
            ++shed;
            const int status = std::stoi(fault.substr(0, 3));
            EXPECT_EQ(result.status, status);
            EXPECT_EQ(lines[i]["status"], status);
            // A label such as "503 Retry-After: 3" must reach the client as the header text
            // "Retry-After: 3". A label without Retry-After must send no such header.
            const auto retryAfter = fault.find("Retry-After: ");
            if (retryAfter != std::string::npos) {
                EXPECT_NE(result.headers.find(fault.substr(retryAfter)), std::string::npos) << result.headers;
            } else {
                EXPECT_EQ(result.headers.find("Retry-After"), std::string::npos) << result.headers;
            }
        }
        EXPECT_GT(lines[i]["time"].get<double>(), 0);
    }
    // The seed was chosen so that the eight requests meet every kind of fate.
    EXPECT_EQ(kinds, (std::set<std::string>{"", "drop", "slow", "503 "}));
    EXPECT_GT(shed, 0);
    // The route counts its own calls. Matching the routed count shows that shed requests never
    // reached it and that each slow one reached it once.
    EXPECT_EQ(handled.load(), routed);
}

} // namespace
} // namespace devserver
