// The devserver-decode program as the soak and a user run it: a request log on standard input, one line per
// upload on standard output, and the conventions of the other programs (--help, --version, status 2 with a
// line naming what is wrong).

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern char** environ;

namespace devserver {
namespace {

struct Decoded {
    int status = -1; // -1: ended by a signal
    std::string out;
    std::string err;
};

class DecodeProgram : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "devserver-decode-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    static std::string read(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // Runs the program on `log` as its standard input; standard output goes to `out` when given.
    Decoded decode(const std::vector<std::string>& args, const std::string& log, const std::string& out = {}) {
        const auto in = dir_ / "log.jsonl";
        std::ofstream(in, std::ios::binary | std::ios::trunc) << log;
        const std::string outFile = out.empty() ? (dir_ / "out").string() : out;
        const std::string errFile = (dir_ / "err").string();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::vector<std::string> all{DEVSERVER_DECODE_PROGRAM};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        pid_t pid = -1;
        Decoded decoded;
        if (posix_spawn(&pid, DEVSERVER_DECODE_PROGRAM, &actions, nullptr, argv.data(), environ) != 0) {
            posix_spawn_file_actions_destroy(&actions);
            ADD_FAILURE() << "cannot start " << DEVSERVER_DECODE_PROGRAM;
            return decoded;
        }
        posix_spawn_file_actions_destroy(&actions);
        int status = 0;
        waitpid(pid, &status, 0);
        decoded.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        decoded.out = out.empty() ? read(outFile) : "";
        decoded.err = read(errFile);
        return decoded;
    }

    std::filesystem::path dir_;
};

TEST_F(DecodeProgram, AnswersHelpAndVersionAndRefusesWhatItDoesNotTake) {
    auto help = decode({"--help"}, "");
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("usage: devserver-decode < LOG\n", 0), 0u) << help.out;
    EXPECT_EQ(help.err, "");

    auto version = decode({"--version"}, "");
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "devserver-decode 1.0\n");

    // A log named as an argument would have it wait for standard input; from a terminal, for good.
    for (const std::string argument : {"requests.log", "--bogus"}) {
        auto refused = decode({argument}, "");
        EXPECT_EQ(refused.status, 2) << argument;
        EXPECT_EQ(refused.err.rfind("devserver-decode: unknown argument " + argument +
                                        " (the log is read from standard input)\nusage: devserver-decode",
                                    0),
                  0u)
            << refused.err;
        EXPECT_EQ(refused.out, "");
    }

    auto full = decode({"--version"}, "", "/dev/full");
    EXPECT_EQ(full.status, 1);
    EXPECT_EQ(full.err, "devserver-decode: cannot write to standard output: No space left on device\n");
}

// A line whose members have the wrong types is no record devserver wrote: named by its line and seq, with
// status 2, after the uploads before it were decoded; never an abort.
TEST_F(DecodeProgram, ARecordWithFieldsOfTheWrongTypeIsNamedWithStatus2) {
    const std::string good =
        R"({"seq":1,"method":"POST","host":"measurement.example.test","path":"/a","query":"","status":204,)"
        R"("headers":{"content-type":"application/x-protobuf"},"body":"not a batch"})";
    const std::string upload = R"("method":"POST","host":"events.example.test","path":"/spi/v1/analytics","query":"")";
    struct Case {
        std::string line;
        std::string problem;
    };
    const Case cases[] = {
        {R"({"seq":"2",)" + upload + "}", "line 2: \"seq\" is a string, not a sequence number"},
        {R"({"seq":-2,)" + upload + "}", "line 2: \"seq\" is no whole number of 0 or more, not a sequence number"},
        {R"({"seq":2.5,)" + upload + "}", "line 2: \"seq\" is no whole number of 0 or more, not a sequence number"},
        {R"({"seq":2,"method":5,"host":"events.example.test"})", "line 2 (seq 2): \"method\" is a number, not a string"},
        {R"({"seq":2,"method":"POST","host":null})", "line 2 (seq 2): \"host\" is null, not a string"},
        {R"({"seq":2,)" + upload + R"(,"headers":[]})", "line 2 (seq 2): \"headers\" is an array, not an object"},
        {R"({"seq":2,)" + upload + R"(,"headers":{"content-type":7}})",
         "line 2 (seq 2): the header \"content-type\" is a number, not a string"},
        {R"({"seq":2,)" + upload + R"(,"body":{"a":1}})", "line 2 (seq 2): \"body\" is an object, not a string"},
        {R"({"seq":2,)" + upload + R"(,"body_base64":true})", "line 2 (seq 2): \"body_base64\" is a boolean, not a string"},
        {R"({"seq":2,)" + upload + R"(,"body_base64":"no base64!"})", "line 2 (seq 2): \"body_base64\" is no base64"},
    };
    for (const auto& c : cases) {
        auto decoded = decode({}, good + "\n" + c.line + "\n" + good + "\n");
        EXPECT_EQ(decoded.status, 2) << c.line << "\n" << decoded.err;
        EXPECT_EQ(decoded.err, "devserver-decode: " + c.problem + "\n") << c.line;
        EXPECT_NE(decoded.out.find(R"("kind":"measurement","ok":false)"), std::string::npos) << decoded.out;
        EXPECT_EQ(std::count(decoded.out.begin(), decoded.out.end(), '\n'), 1) << "nothing after the record";
    }

    // A log that is whole decodes to the end.
    auto whole = decode({}, good + "\n" + good + "\n");
    EXPECT_EQ(whole.status, 0) << whole.err;
    EXPECT_EQ(std::count(whole.out.begin(), whole.out.end(), '\n'), 2) << whole.out;
}

// A log whose disk filled as devserver wrote its last line ends in the part of a line that was written: the
// lines before it are decoded, the cut one is skipped with a note. Cut anywhere else, a line is still
// refused, and a last line that is whole but for its newline is read.
TEST_F(DecodeProgram, ALastLineCutShortIsSkippedWithANote) {
    const std::string good =
        R"({"seq":1,"method":"POST","host":"measurement.example.test","path":"/a","query":"","status":204,)"
        R"("headers":{"content-type":"application/x-protobuf"},"body":"not a batch"})";
    const std::string cut = good.substr(0, good.size() / 2);

    auto decoded = decode({}, good + "\n" + good + "\n" + cut);
    EXPECT_EQ(decoded.status, 0) << decoded.err;
    EXPECT_EQ(std::count(decoded.out.begin(), decoded.out.end(), '\n'), 2) << decoded.out;
    EXPECT_EQ(decoded.err,
              "devserver-decode: the last line, line 3, is cut short (no newline at its end); it is "
              "skipped\n");

    auto inside = decode({}, good + "\n" + cut + "\n" + good + "\n");
    EXPECT_EQ(inside.status, 2);
    EXPECT_EQ(inside.err.rfind("devserver-decode: line 2 is no JSON object: ", 0), 0u) << inside.err;

    auto unterminated = decode({}, good + "\n" + good);
    EXPECT_EQ(unterminated.status, 0) << unterminated.err;
    EXPECT_EQ(unterminated.err, "");
    EXPECT_EQ(std::count(unterminated.out.begin(), unterminated.out.end(), '\n'), 2) << unterminated.out;
}

} // namespace
} // namespace devserver
