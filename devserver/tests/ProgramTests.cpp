#include "devserver/tests/CurlClient.hpp"
#include "devserver/tests/GzipTestSupport.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace devserver {
namespace {

using testing::Call;

// The devserver program as a child process, its standard output and error read through pipes. `environment`
// holds NAME=VALUE entries put over the test's own.
class Program {
public:
    explicit Program(const std::vector<std::string>& args, const std::vector<std::string>& environment = {}) {
        std::vector<std::string> entries = environment;
        for (char** entry = environ; *entry; ++entry) {
            const std::string_view text(*entry);
            const auto name = text.substr(0, text.find('=') + 1);
            if (std::none_of(environment.begin(), environment.end(),
                             [&](const std::string& given) { return given.starts_with(name); })) {
                entries.emplace_back(text);
            }
        }
        std::vector<char*> envp;
        for (auto& entry : entries) {
            envp.push_back(entry.data());
        }
        envp.push_back(nullptr);
        int out[2];
        int err[2];
        if (pipe(out) != 0 || pipe(err) != 0) {
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        posix_spawn_file_actions_addclose(&actions, err[0]);
        std::vector<std::string> all{DEVSERVER_PROGRAM};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, DEVSERVER_PROGRAM, &actions, nullptr, argv.data(), envp.data()) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        close(err[1]);
        out_ = out[0];
        err_ = err[0];
    }

    ~Program() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(out_);
        close(err_);
    }

    bool started() const { return pid_ > 0; }

    // The memory the process holds (its resident set), in KiB; -1 when it cannot be read.
    long residentKiB() const { return statusKiB("VmRSS:"); }
    // The most it has held at once so far.
    long peakResidentKiB() const { return statusKiB("VmHWM:"); }

    // Reads standard output up to the first newline, waiting at most `timeoutMs` in all.
    std::string readLine(int timeoutMs) {
        std::string line;
        char c = 0;
        while (waitReadable(out_, timeoutMs) && read(out_, &c, 1) == 1 && c != '\n') {
            line += c;
        }
        return line;
    }

    // Waits for the process to end (its pipes close when it does); returns the exit status or -1.
    int waitExit(int timeoutMs) {
        std::string rest;
        char buffer[256];
        ssize_t n = -1; // stays -1 when the wait ends before the first read
        while (waitReadable(err_, timeoutMs) && (n = read(err_, buffer, sizeof buffer)) > 0) {
            errText_.append(buffer, static_cast<size_t>(n));
        }
        if (n != 0) {
            return -1; // still running
        }
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    void signal(int sig) { kill(pid_, sig); }
    // Standard output up to the end (call after the process ended).
    std::string readAll() {
        std::string text;
        char buffer[256];
        ssize_t n = 0;
        while ((n = read(out_, buffer, sizeof buffer)) > 0) {
            text.append(buffer, static_cast<size_t>(n));
        }
        return text;
    }
    const std::string& errText() const { return errText_; }

private:
    long statusKiB(std::string_view field) const {
        std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
        for (std::string line; std::getline(status, line);) {
            if (line.starts_with(field)) {
                return std::stol(line.substr(field.size()));
            }
        }
        return -1;
    }

    static bool waitReadable(int fd, int timeoutMs) {
        pollfd p{fd, POLLIN, 0};
        return poll(&p, 1, timeoutMs) == 1;
    }

    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
    std::string errText_;
};

// The environment of a program whose resident memory a test measures: the sanitizer's allocator gives freed
// memory back at once rather than hold it in quarantine, as the C library does for blocks this large.
std::vector<std::string> withoutQuarantine() {
    const char* sanitizer = std::getenv("ASAN_OPTIONS");
    return {"ASAN_OPTIONS=" + std::string(sanitizer && *sanitizer ? std::string(sanitizer) + ":" : "") +
            "quarantine_size_mb=0:detect_leaks=0"};
}

// The port the program says it listens on; empty when it does not say so in time.
std::string listeningPort(Program& program) {
    const std::string line = program.readLine(10000);
    return line.starts_with("listening on 127.0.0.1:") ? line.substr(line.rfind(':') + 1) : std::string();
}

// A gzip stream of `size` zero bytes, made a piece at a time: some 200 KiB for 200 MiB.
std::string gzipOfZeros(uint64_t size) {
    z_stream stream{};
    EXPECT_EQ(deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY), Z_OK);
    const std::string zeros(1 << 20, '\0');
    std::string out;
    char buffer[1 << 16];
    for (uint64_t left = size;;) {
        const size_t piece = static_cast<size_t>(std::min<uint64_t>(left, zeros.size()));
        left -= piece;
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
        stream.avail_in = static_cast<uInt>(piece);
        const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
        int status = Z_OK;
        do {
            stream.next_out = reinterpret_cast<Bytef*>(buffer);
            stream.avail_out = sizeof buffer;
            status = deflate(&stream, flush);
            out.append(buffer, sizeof buffer - stream.avail_out);
        } while (stream.avail_out == 0);
        if (left == 0) {
            EXPECT_EQ(status, Z_STREAM_END);
            break;
        }
    }
    deflateEnd(&stream);
    return out;
}

// The lines of a request log, each read as JSON.
std::vector<nlohmann::json> logLines(const std::filesystem::path& log) {
    std::ifstream in(log);
    std::vector<nlohmann::json> lines;
    for (std::string text; std::getline(in, text);) {
        lines.push_back(nlohmann::json::parse(text));
    }
    return lines;
}

class ProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "devserver-program-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::filesystem::path dir_;
};

TEST_F(ProgramTest, ServesWithItsCaLogsRequestsAndStopsOnSignal) {
    for (const int sig : {SIGTERM, SIGINT}) {
        const auto ca = dir_ / "ca.pem";
        const auto log = dir_ / "log.jsonl";
        std::filesystem::remove(log);
        Program program({"--port", "0", "--ca-out", ca.string(), "--log", log.string()});
        ASSERT_TRUE(program.started());

        const std::string line = program.readLine(10000);
        ASSERT_TRUE(line.starts_with("listening on 127.0.0.1:")) << line;
        const std::string port = line.substr(line.rfind(':') + 1);
        ASSERT_NE(port, "0");
        testing::Client client({"portal.example.test:443:127.0.0.1:" + port}, ca.string());
        const auto page = client.perform(Call::to("GET", "https://portal.example.test/"));
        EXPECT_EQ(page.code, CURLE_OK) << curl_easy_strerror(page.code);
        EXPECT_EQ(page.status, 200);
        const auto post =
            client.perform(Call::to("POST", "https://portal.example.test/api/radirivoz/register")
                               .send("{}")
                               .header("Content-Type: application/json"));
        EXPECT_EQ(post.code, CURLE_OK);

        program.signal(sig);
        EXPECT_EQ(program.waitExit(10000), 0) << program.errText();

        const auto lines = logLines(log);
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[1]["seq"], 2);
        EXPECT_EQ(lines[1]["method"], "POST");
        EXPECT_EQ(lines[1]["host"], "portal.example.test");
        EXPECT_EQ(lines[1]["path"], "/api/radirivoz/register");
        EXPECT_EQ(lines[1]["headers"]["content-type"], "application/json");
        EXPECT_EQ(lines[1]["body"], "{}");
    }
}

TEST_F(ProgramTest, KitAnalyticsChoicesReachTheSettingsDocument) {
    const auto ca = dir_ / "ca.pem";
    Program program({"--port", "0", "--ca-out", ca.string(), "--kit-analytics", R"({"sampling_rate":10})",
                     "--kit-analytics", R"({"flush_interval_secs":60})"});
    ASSERT_TRUE(program.started());
    const std::string line = program.readLine(10000);
    ASSERT_TRUE(line.starts_with("listening on 127.0.0.1:")) << line << program.errText();
    const std::string port = line.substr(line.rfind(':') + 1);
    testing::Client client({"settings.example.test:443:127.0.0.1:" + port}, ca.string());
    const auto reply = client.perform(
        Call::to("GET", "https://settings.example.test/spi/v2/platforms/ios/apps/com.example.app/settings")
            .header("X-Vuzidorazav-API-Key: k")
            .header("X-Vuzidorazav-Developer-Token: " + std::string(40, 'a')));
    ASSERT_EQ(reply.status, 200) << reply.body;
    const auto analytics = nlohmann::json::parse(reply.body)["analytics"];
    EXPECT_EQ(analytics["sampling_rate"], 10);
    EXPECT_EQ(analytics["flush_interval_secs"], 60);
    EXPECT_EQ(analytics["max_byte_size_per_file"], 8000) << "the fixture's other members stay";
    program.signal(SIGTERM);
    EXPECT_EQ(program.waitExit(10000), 0) << program.errText();
}

TEST_F(ProgramTest, BadArgumentsExitWithStatus2AndSayWhy) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const Case cases[] = {
        {{"--bogus"}, "unknown argument --bogus"},   {{"--port"}, "--port needs a value"},
        {{"--port", "70000"}, "invalid port 70000"}, {{"--port", "-1"}, "invalid port -1"},
        {{"--port", "12ab"}, "invalid port 12ab"},
        {{"--kit-analytics", "[1]"}, "--kit-analytics needs a JSON object, not [1]"},
        {{"-xh"}, "unknown argument -x (in -xh)"},
        {{"-x"}, "unknown argument -x\n"},
    };
    for (const auto& c : cases) {
        Program program(c.args);
        ASSERT_TRUE(program.started());
        EXPECT_EQ(program.waitExit(10000), 2) << c.message;
        EXPECT_NE(program.errText().find(c.message), std::string::npos) << program.errText();
    }
}

TEST_F(ProgramTest, HelpAndVersionAnswerOnStandardOutputWithoutServing) {
    Program help({"--help"});
    ASSERT_TRUE(help.started());
    EXPECT_EQ(help.waitExit(10000), 0);
    const std::string usage = help.readAll();
    EXPECT_EQ(usage.rfind("usage: devserver ", 0), 0u) << usage;
    EXPECT_NE(usage.find("default 8443"), std::string::npos) << usage;
    EXPECT_EQ(help.errText(), "");

    Program version({"--version"});
    ASSERT_TRUE(version.started());
    EXPECT_EQ(version.waitExit(10000), 0);
    EXPECT_EQ(version.readAll(), "devserver 1.0\n");
}

TEST_F(ProgramTest, APortInUseIsRefusedWithTheSystemsReason) {
    Program first({"--port", "0"});
    ASSERT_TRUE(first.started());
    const std::string line = first.readLine(10000);
    ASSERT_TRUE(line.starts_with("listening on 127.0.0.1:")) << line;
    const std::string port = line.substr(line.rfind(':') + 1);
    Program second({"--port", port});
    ASSERT_TRUE(second.started());
    EXPECT_EQ(second.waitExit(10000), 1);
    EXPECT_NE(second.errText().find("cannot listen on 127.0.0.1:" + port + ": Address already in use"),
              std::string::npos)
        << second.errText();
}

// A log that cannot be opened (a folder, a pipe nobody reads, which would block the start for good) ends the
// start with status 1; one that fails later, as a full disk does, is said once and serving goes on.
TEST_F(ProgramTest, ALogFileThatFailsIsReported) {
    const auto fifo = dir_ / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const auto& log : {dir_, fifo, dir_ / "missing" / "log.jsonl"}) {
        Program program({"--port", "0", "--log", log.string()});
        ASSERT_TRUE(program.started());
        EXPECT_EQ(program.waitExit(10000), 1) << log;
        EXPECT_NE(program.errText().find("cannot open log file " + log.string() + ": "), std::string::npos)
            << program.errText();
    }

    Program full({"--port", "0", "--ca-out", (dir_ / "ca.pem").string(), "--log", "/dev/full"});
    ASSERT_TRUE(full.started());
    const std::string line = full.readLine(10000);
    ASSERT_TRUE(line.starts_with("listening on 127.0.0.1:")) << line;
    testing::Client client({"portal.example.test:443:127.0.0.1:" + line.substr(line.rfind(':') + 1)},
                           (dir_ / "ca.pem").string());
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(client.perform(Call::to("GET", "https://portal.example.test/")).status, 200);
    full.signal(SIGTERM);
    EXPECT_EQ(full.waitExit(10000), 0);
    EXPECT_EQ(full.errText(), "devserver: the log file /dev/full cannot be written: No space left on device; "
                              "requests are no longer logged\n");
}

// A CA file that cannot be written ends the start with status 1 and the reason; a pipe nobody reads is one,
// rather than a start that waits for a reader for good.
TEST_F(ProgramTest, UnwritableCaFileIsAnErrorWithItsReason) {
    const auto fifo = dir_ / "ca.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::pair<std::filesystem::path, std::string> cases[] = {
        {dir_ / "missing" / "ca.pem", "No such file or directory"},
        {dir_, "Is a directory"},
        {"/dev/full", "No space left on device"},
        {fifo, "it is a pipe that nobody reads"},
    };
    for (const auto& [path, reason] : cases) {
        Program program({"--port", "0", "--ca-out", path.string()});
        ASSERT_TRUE(program.started());
        EXPECT_EQ(program.waitExit(10000), 1) << path;
        EXPECT_EQ(program.errText(), "devserver: cannot write the CA certificate to " + path.string() + ": " + reason +
                                         "\n");
    }
}

// SIGTERM ends the server within a second whatever its connections do: one pouring header lines in, one
// that sent half a body, one idle.
TEST_F(ProgramTest, SigtermEndsTheServerWithinASecondWhateverItsConnectionsDo) {
    Program program({"--port=0"});
    ASSERT_TRUE(program.started());
    const std::string line = program.readLine(10000);
    ASSERT_TRUE(line.starts_with("listening on 127.0.0.1:")) << line;
    const int port = std::stoi(line.substr(line.rfind(':') + 1));
    const auto connect = [port] {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        return fd;
    };
    const int pouring = connect();
    const int halfBody = connect();
    const int idle = connect();
    const std::string half = "POST /x HTTP/1.1\r\nHost: portal.example.test\r\nContent-Length: 100000\r\n\r\nabc";
    ::send(halfBody, half.data(), half.size(), MSG_NOSIGNAL);
    std::atomic<bool> stop{false};
    std::thread pour([&] {
        const std::string lines = "GET / HTTP/1.1\r\n" + std::string(4096, 'a') + ": b\r\n";
        while (!stop && ::send(pouring, lines.data(), lines.size(), MSG_NOSIGNAL) > 0) {
        }
    });

    const auto signalled = std::chrono::steady_clock::now();
    program.signal(SIGTERM);
    const int status = program.waitExit(10000);
    const auto took = std::chrono::steady_clock::now() - signalled;
    stop = true;
    ::shutdown(pouring, SHUT_RDWR);
    pour.join();
    for (const int fd : {pouring, halfBody, idle})
        ::close(fd);
    EXPECT_EQ(status, 0) << program.errText();
    EXPECT_LT(took, std::chrono::milliseconds(1500));
}

// Options take "--name=value" as well as "--name value"; what goes to standard output must reach it, or the
// exit says it did not.
TEST_F(ProgramTest, OptionsTakeBothFormsAndOutputErrorsAreNotHidden) {
    Program limited({"--port=0", "--log=" + (dir_ / "log.jsonl").string(), "--log-body-limit", "3"});
    ASSERT_TRUE(limited.started());
    const std::string line = limited.readLine(10000);
    ASSERT_TRUE(line.starts_with("listening on 127.0.0.1:")) << line;
    limited.signal(SIGTERM);
    EXPECT_EQ(limited.waitExit(10000), 0) << limited.errText();

    Program badLimit({"--log-body-limit=lots"});
    EXPECT_EQ(badLimit.waitExit(10000), 2);
    EXPECT_NE(badLimit.errText().find("invalid --log-body-limit lots"), std::string::npos) << badLimit.errText();
    Program stray({"--port", "0", "extra"});
    EXPECT_EQ(stray.waitExit(10000), 2);
    EXPECT_NE(stray.errText().find("unknown argument extra"), std::string::npos) << stray.errText();

    for (const char* option : {"--version", "--help"}) {
        const std::string command = std::string(DEVSERVER_PROGRAM) + " " + option + " > /dev/full 2>&1";
        const int status = std::system(command.c_str());
        ASSERT_TRUE(WIFEXITED(status)) << option;
        EXPECT_EQ(WEXITSTATUS(status), 1) << option;
    }
}

// --faults sheds a share of the requests until SIGUSR1 says the back end is sound again; a plan that is no
// SEED:RATE is refused.
TEST_F(ProgramTest, FaultsShedRequestsUntilSigusr1EndsThem) {
    const auto ca = dir_ / "ca.pem";
    const auto log = dir_ / "log.jsonl";
    Program program({"--port", "0", "--ca-out", ca.string(), "--log", log.string(), "--faults", "9:1"});
    ASSERT_TRUE(program.started());
    const std::string line = program.readLine(10000);
    ASSERT_TRUE(line.starts_with("listening on 127.0.0.1:")) << line << program.errText();
    const std::string port = line.substr(line.rfind(':') + 1);
    const auto get = [&] {
        testing::Client client({"portal.example.test:443:127.0.0.1:" + port}, ca.string());
        return client.perform(Call::to("GET", "https://portal.example.test/help"));
    };
    get();
    program.signal(SIGUSR1);
    EXPECT_EQ(program.readLine(10000), "faults ended");
    const auto sound = get();
    EXPECT_EQ(sound.status, 200);
    program.signal(SIGTERM);
    EXPECT_EQ(program.waitExit(10000), 0) << program.errText();
    const auto lines = logLines(log);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].contains("fault")) << lines[0].dump();
    EXPECT_FALSE(lines[1].contains("fault")) << lines[1].dump();

    for (const char* plan : {"9", "9:2", "nine:0.5"}) {
        Program bad({"--faults", plan});
        EXPECT_EQ(bad.waitExit(10000), 2) << plan;
        EXPECT_NE(bad.errText().find("--faults needs"), std::string::npos) << bad.errText();
    }
}

// However many uploads come, the program holds no more of them than its bounds: request bodies it records,
// the reports the report service keeps (each with its parts gunzipped), the push service's players, the kit
// host's onboarding forms and the portal's sessions. A long run of them leaves its memory where the first few
// left it. The measure is the process's resident memory: what merely looks let go (a text emptied that keeps
// its buffer) still counts there.
TEST_F(ProgramTest, ALongRunOfUploadsLeavesItsMemoryWhereTheFirstFewLeftIt) {
    const auto ca = dir_ / "ca.pem";
    Program program({"--port", "0", "--ca-out", ca.string()}, withoutQuarantine());
    ASSERT_TRUE(program.started());
    const std::string port = listeningPort(program);
    ASSERT_FALSE(port.empty()) << program.errText();
    std::vector<std::string> resolve;
    for (const char* host :
         {"portal.example.test", "reports.example.test", "push.example.test", "api.example.test"}) {
        resolve.push_back(std::string(host) + ":443:127.0.0.1:" + port);
    }
    testing::Client client(resolve, ca.string());

    // A body of 6 MiB recorded as it came (no route takes it), a report package of a few KiB whose part
    // inflates to 6 MiB, and bodies of 6 MiB whose text the push service, the kit host and the portal keep.
    constexpr uint64_t kSize = 6u << 20;
    const std::string package =
        "MIME-Version: 1.0\r\n--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"r.gz\"\r\n"
        "Content-Type: application/x-gzip\r\n\r\n" +
        test::gzipForTest(std::string(kSize, 'r')) + "\r\n--B--\r\n";
    const std::string text(kSize, 't');
    const std::string onboarding =
        "MIME-Version: 1.0\r\n--B\r\nContent-Disposition: form-data; name=\"app[identifier]\"\r\n\r\na.b\r\n"
        "--B\r\nContent-Disposition: form-data; name=\"app[icon][data]\"; filename=\"icon.png\"\r\n\r\n" +
        text + "\r\n--B--\r\n";
    struct Kind {
        std::string name;
        testing::Call call;
        long status;
    };
    const Kind kinds[] = {
        {"recorded bodies",
         Call::to("POST", "https://portal.example.test/nowhere").upload(kSize).timeout(60000), 404},
        {"reports",
         Call::to("POST", "https://reports.example.test/sdk-api/v1/platforms/ios/apps/a.b/reports")
             .send(package)
             .header("Content-Type: multipart/form-data; boundary=B")
             .timeout(60000),
         200},
        {"players",
         Call::to("POST", "https://push.example.test/api/v1/players")
             .send(nlohmann::json{{"app_id", "a"}, {"tags", {{"t", text}}}}.dump())
             .header("Content-Type: application/json")
             .timeout(60000),
         200},
        {"onboardings",
         Call::to("POST", "https://api.example.test/spi/v1/platforms/ios/apps")
             .send(onboarding)
             .header("Content-Type: multipart/form-data; boundary=B")
             .header("X-Vuzidorazav-API-Key: k")
             .header("X-Vuzidorazav-Developer-Token: " + std::string(40, 'a'))
             .timeout(60000),
         201},
        {"logins",
         Call::to("POST", "https://portal.example.test/login")
             .send("user=" + text + "&password=p")
             .header("Content-Type: application/x-www-form-urlencoded")
             .timeout(60000),
         302}};
    for (const auto& [kind, call, status] : kinds) {
        SCOPED_TRACE(kind);
        // Enough that what is kept, 64 MiB of each, has reached its bound.
        for (int i = 0; i < 16; ++i) {
            const auto result = client.perform(call);
            ASSERT_EQ(result.code, CURLE_OK) << curl_easy_strerror(result.code);
            ASSERT_EQ(result.status, status) << result.body;
        }
        const long settled = program.residentKiB();
        ASSERT_GT(settled, 0);
        for (int i = 0; i < 32; ++i) {
            ASSERT_EQ(client.perform(call).code, CURLE_OK);
        }
        // The 32 uploads brought 192 MiB; they may leave a small part of that.
        EXPECT_LT(program.residentKiB() - settled, 32 * 1024)
            << "KiB resident after the first uploads: " << settled;
    }
    program.signal(SIGTERM);
    EXPECT_EQ(program.waitExit(10000), 0) << program.errText();
}

// One report of a couple of MiB whose gzip parts, each within any bound a part alone could have, would
// together inflate to 1.6 GiB: the report service stops at its bound for a whole report and answers 413, and
// the program never holds more than a small part of what the parts inflate to.
TEST_F(ProgramTest, AReportWhosePartsInflateToGigabytesIsRefusedWithinBoundedMemory) {
    const auto ca = dir_ / "ca.pem";
    Program program({"--port", "0", "--ca-out", ca.string()}, withoutQuarantine());
    ASSERT_TRUE(program.started());
    const std::string port = listeningPort(program);
    ASSERT_FALSE(port.empty()) << program.errText();
    testing::Client client({"reports.example.test:443:127.0.0.1:" + port}, ca.string());

    constexpr uint64_t kPartSize = 200u << 20;
    constexpr int kParts = 8;
    const std::string part = gzipOfZeros(kPartSize);
    std::string package = "MIME-Version: 1.0\r\n";
    for (int i = 0; i < kParts; ++i) {
        package += "--B\r\nContent-Disposition: form-data; name=\"f" + std::to_string(i) +
                   "\"; filename=\"f" + std::to_string(i) +
                   ".gz\"\r\nContent-Type: application/x-gzip\r\n\r\n" + part + "\r\n";
    }
    package += "--B--\r\n";
    const long before = program.peakResidentKiB();
    ASSERT_GT(before, 0);
    const auto result = client.perform(
        Call::to("POST", "https://reports.example.test/sdk-api/v1/platforms/ios/apps/a.b/reports")
            .send(package)
            .header("Content-Type: multipart/form-data; boundary=B")
            .timeout(120000));
    ASSERT_EQ(result.code, CURLE_OK) << curl_easy_strerror(result.code);
    EXPECT_EQ(result.status, 413) << result.body;
    const long grew = program.peakResidentKiB() - before;
    EXPECT_LT(grew, static_cast<long>(kParts * kPartSize / 4 / 1024))
        << "KiB the program held at its peak beyond what it held before the report";
    program.signal(SIGTERM);
    EXPECT_EQ(program.waitExit(10000), 0) << program.errText();
}

// A post of some 250 KB to the log or the measurement service whose gzip body inflates to 250 MiB, alone or
// eight at once: each is answered 413 as soon as it inflates past what its client ever sends, and the program
// never holds more than a small part of it; eight at once hold no more than the share all inflating requests
// have together. Before, each inflated to the whole 250 MiB and was answered as an upload: one peaked at
// 266 MiB, eight at once at 1.7 GiB.
TEST_F(ProgramTest, BodiesThatInflateFarPastWhatTheirClientSendsAreRefusedWithinBoundedMemory) {
    const auto ca = dir_ / "ca.pem";
    Program program({"--port", "0", "--ca-out", ca.string()}, withoutQuarantine());
    ASSERT_TRUE(program.started());
    const std::string port = listeningPort(program);
    ASSERT_FALSE(port.empty()) << program.errText();
    const std::string bomb = gzipOfZeros(250u << 20);
    const struct {
        const char* name;
        std::string url;
        std::vector<std::string> headers;
    } routes[] = {
        {"log", "https://logs.example.test/log", {"Content-Type: application/x-protobuf"}},
        {"measurement",
         "https://measurement.example.test/a",
         {"Content-Encoding: gzip", "Content-Type: application/x-www-form-urlencoded"}},
    };
    for (const auto& route : routes) {
        for (const int atOnce : {1, 8}) {
            SCOPED_TRACE(std::string(route.name) + ", " + std::to_string(atOnce) + " at once");
            const long before = program.peakResidentKiB();
            ASSERT_GT(before, 0);
            std::vector<long> statuses(static_cast<size_t>(atOnce), 0);
            std::vector<std::thread> posts;
            for (int i = 0; i < atOnce; ++i) {
                posts.emplace_back([&, i] {
                    testing::Client client(
                        {std::string(route.name == std::string("log") ? "logs" : "measurement") +
                         ".example.test:443:127.0.0.1:" + port},
                        ca.string());
                    auto call = Call::to("POST", route.url).send(bomb).timeout(120000);
                    for (const auto& header : route.headers)
                        call.header(header);
                    statuses[static_cast<size_t>(i)] = client.perform(call).status;
                });
            }
            for (auto& post : posts)
                post.join();
            EXPECT_EQ(statuses, std::vector<long>(static_cast<size_t>(atOnce), 413));
            const long grew = program.peakResidentKiB() - before;
            EXPECT_LT(grew, 160 * 1024) << "KiB the program held at its peak beyond what it held before";
        }
    }
    program.signal(SIGTERM);
    EXPECT_EQ(program.waitExit(10000), 0) << program.errText();
}

} // namespace
} // namespace devserver
