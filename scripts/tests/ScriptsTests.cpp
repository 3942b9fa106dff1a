// The scripts as a newcomer runs them: each in a copy of the project folder, with stand-ins for the package
// tools and the build (so nothing is installed or compiled), and the built programs where a demo needs them.

#include <gtest/gtest.h>

#include <regex>

#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeFile(const fs::path& path, const std::string& text, bool executable = false) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    if (executable) {
        fs::permissions(path, fs::perms::owner_all, fs::perm_options::add);
    }
}

class Scripts : public ::testing::Test {
protected:
    void SetUp() override {
        std::string base = (fs::temp_directory_path() / "portal-scripts-XXXXXX").string();
        ASSERT_NE(::mkdtemp(base.data()), nullptr);
        root_ = base;
        for (const char* script : {"setup", "run", "test"}) {
            fs::create_directories(root_ / "scripts");
            fs::copy_file(fs::path(PORTAL_SOURCE_ROOT) / "scripts" / script, root_ / "scripts" / script);
        }
        // Stand-ins on PATH: every package is present, and a build that only reports its steps.
        stub("dpkg-query", "echo 'install ok installed'");
        stub("sudo", "exec \"$@\"");
        stub("cmake", "echo \"$*\" >> \"$STUB_LOG\"\n"
                      "case \" $* \" in *' --build '*) echo '[1/2] Building CXX object app/main.cpp.o';"
                      " echo '[2/2] Linking CXX executable app/portal-app';; esac");
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    void stub(const std::string& name, const std::string& body) {
        writeFile(root_ / "bin" / name, "#!/usr/bin/env bash\n" + body + "\n", true);
    }

    // Runs a command line in the copy of the project, with the stand-ins first on PATH.
    Outcome run(const std::string& command, const std::string& env = "") {
        const int raw = std::system(shellLine(command, env).c_str());
        Outcome o;
        o.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        o.out = readFile(root_ / "out");
        o.err = readFile(root_ / "err");
        return o;
    }

    // The shell line of run(): the command in the copy of the project, the stand-ins first on PATH, its output
    // to the files "out" and "err".
    std::string shellLine(const std::string& command, const std::string& env) const {
        return "cd '" + root_.string() + "' && exec env PATH='" + (root_ / "bin").string() + ":" +
               std::getenv("PATH") + "' STUB_LOG='" + (root_ / "stub.log").string() + "' " + env + " " + command +
               " >'" + (root_ / "out").string() + "' 2>'" + (root_ / "err").string() + "' </dev/null";
    }

    // Starts the command as run() does, but as a process group of its own (as a command typed at a terminal
    // is), and answers its process id, which is also its group's.
    pid_t start(const std::string& command, const std::string& env) const {
        const std::string line = shellLine(command, env);
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::setpgid(0, 0);
            ::execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::setpgid(pid, pid);
        return pid;
    }

    // What scripts/run needs besides itself: the demo bundle and script, and the built programs where the
    // Release build would put them.
    void provideBuiltPrograms() {
        fs::create_directories(root_ / "app");
        fs::create_directory_symlink(fs::path(PORTAL_SOURCE_ROOT) / "app" / "DemoBundle",
                                     root_ / "app" / "DemoBundle");
        fs::create_directories(root_ / "build/release/app");
        fs::create_directories(root_ / "build/release/devserver");
        fs::create_directories(root_ / "build/release/deployment/include/deployment");
        fs::create_symlink(PORTAL_APP_PROGRAM, root_ / "build/release/app/portal-app");
        fs::create_symlink(DEVSERVER_PROGRAM, root_ / "build/release/devserver/devserver");
        fs::copy_file(PORTAL_DEPLOYMENT_HEADER,
                      root_ / "build/release/deployment/include/deployment/Deployment.hpp");
    }

    // signal.sh SIGNAL TARGET: runs `scripts/run quit.txt` until "$STUB_LOG.started" appears (and the run's
    // standard error, the file "err" of run(), shows `shown`), then sends SIGNAL to the run's process group
    // ("group", as a terminal's Ctrl-C does: job control makes the run a group of its own, as a command typed
    // at a terminal is) or to its own process alone ("run"), and ends with the run's status. The run's files
    // go in tmp/.
    void writeSignalScript(const std::string& shown = "") {
        writeFile(root_ / "quit.txt", "quit\n");
        const std::string ready =
            "[ -e \"$STUB_LOG.started\" ]" + (shown.empty() ? "" : " && grep -qF -- '" + shown + "' err");
        std::string script = "set -m\nbash scripts/run quit.txt &\nrun=$!\n";
        script += "for _ in $(seq 1 1200); do " + ready + " && break; sleep 0.05; done\n";
        script += "if [ \"$2\" = group ]; then kill -\"$1\" -- -\"$run\"; else kill -\"$1\" \"$run\"; fi\n"
                  "wait \"$run\"\n";
        writeFile(root_ / "signal.sh", script);
        fs::create_directories(root_ / "tmp");
    }

    fs::path root_;
};

// The summary's rows of the two clients that send only on a command (the HTTP client library on `submit`, the
// crash reporter on `crash`) for a script that ran neither: not blamed for sending nothing.
void expectNotAskedByTheScript(const std::string& out) {
    const size_t summary = out.find("== summary");
    ASSERT_NE(summary, std::string::npos) << out;
    EXPECT_TRUE(
        std::regex_search(out, std::regex("crash reporter +nothing +- +-\n +did its job: not asked by "
                                          "this script \\(no crash\\)")))
        << out.substr(summary);
    EXPECT_TRUE(std::regex_search(out, std::regex("HTTP client library +nothing +- +-\n +did its job: not "
                                                  "asked by this script \\(no submit\\)")))
        << out.substr(summary);
}

// A client's row of the summary, its lines joined with single spaces, without the client's name.
std::string summaryRow(const std::string& out, const std::string& client) {
    const size_t summary = out.find("== summary");
    const size_t at = out.find("\n  " + client + "  ", summary);
    if (summary == std::string::npos || at == std::string::npos) {
        return "(no row for " + client + ")";
    }
    std::istringstream lines(out.substr(at + 3 + client.size()));
    std::string row;
    for (std::string line; std::getline(lines, line) && (row.empty() || line.rfind("   ", 0) == 0);) {
        std::istringstream words(line);
        for (std::string word; words >> word;) {
            row += (row.empty() ? "" : " ") + word;
        }
    }
    return row;
}

TEST_F(Scripts, SetupWaitsForThePackageLockAndThenInstalls) {
    stub("dpkg-query", "exit 1"); // nothing installed yet
    // The lock is held for the first two tries, then free.
    stub("apt-get",
         "n=$(cat \"$STUB_LOG.n\" 2>/dev/null || echo 0); echo $((n + 1)) > \"$STUB_LOG.n\"\n"
         "echo \"$*\" >> \"$STUB_LOG\"\n"
         "if [ \"$n\" -lt 2 ]; then echo 'E: Could not get lock /var/lib/dpkg/lock-frontend. It is held "
         "by process 4242 (apt-get)' >&2; exit 100; fi");
    auto o = run("bash scripts/setup", "PORTAL_SETUP_LOCK_WAIT=3");
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.err.find("holds the package lock; waiting for it (up to 3 s)"), std::string::npos) << o.err;
    const std::string calls = readFile(root_ / "stub.log");
    EXPECT_NE(calls.find("update"), std::string::npos) << calls;
    EXPECT_NE(calls.find("install -y -qq --no-install-recommends g++"), std::string::npos) << calls;

    // A lock that stays held ends the wait with a message that says so, and apt's own words.
    stub("apt-get",
         "echo 'E: Could not get lock /var/lib/dpkg/lock-frontend. It is held by process 4242' >&2; "
         "exit 100");
    const auto began = std::chrono::steady_clock::now();
    o = run("bash scripts/setup", "PORTAL_SETUP_LOCK_WAIT=1");
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find("still holds the package lock after 1 s"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("held by process 4242"), std::string::npos) << o.err;
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(20));

    // Any other failure is shown at once.
    stub("apt-get", "echo 'E: Unable to locate package g++' >&2; exit 100");
    o = run("bash scripts/setup", "PORTAL_SETUP_LOCK_WAIT=1");
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find("setup: apt-get update failed:\nE: Unable to locate package g++"), std::string::npos)
        << o.err;
}

TEST_F(Scripts, TestHelpNeedsNoBuildAndTheJobsSettingReachesTheBuild) {
    auto o = run("bash scripts/test --help");
    EXPECT_EQ(o.status, 0);
    EXPECT_NE(o.out.find("PORTAL_JOBS"), std::string::npos) << o.out;
    EXPECT_FALSE(fs::exists(root_ / "stub.log")) << "nothing was built";

    stub("ctest", "echo \"ctest $*\" >> \"$STUB_LOG\"");
    o = run("bash scripts/test -R Nothing", "PORTAL_JOBS=3 HOME='" + (root_ / "user").string() + "'");
    EXPECT_EQ(o.status, 0) << o.err;
    const std::string calls = readFile(root_ / "stub.log");
    EXPECT_NE(calls.find("--build build/asan -j 3"), std::string::npos) << calls;
    EXPECT_NE(calls.find("ctest --test-dir build/asan --output-on-failure -j 3 -R Nothing"),
              std::string::npos)
        << calls;
}

TEST_F(Scripts, TestFailsWhenTheRunChangedTheDefaultAppHome) {
    const fs::path home = root_ / "user/.local/share/portal-app/home";
    fs::create_directories(home / "tmp");
    // A test that leaves a folder behind in the user's own app home.
    stub("ctest", "mkdir -p '" + (home / "tmp/URLSession-1-0").string() + "'");
    auto o = run("bash scripts/test", "HOME='" + (root_ / "user").string() + "' XDG_DATA_HOME=");
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find("the run changed the default app home " + home.string()), std::string::npos)
        << o.err;
    EXPECT_NE(o.err.find("tmp/URLSession-1-0"), std::string::npos) << o.err;

    stub("ctest", "true");
    o = run("bash scripts/test", "HOME='" + (root_ / "user").string() + "' XDG_DATA_HOME=");
    EXPECT_EQ(o.status, 0) << o.err;
}

TEST_F(Scripts, RunShowsPortalAppsMessageTheTraceAndTheBuildsSteps) {
    provideBuiltPrograms();
    writeFile(root_ / "comments.txt", "# nothing to do\n\n   # really nothing\n");

    auto o = run("bash scripts/run missing.txt");
    EXPECT_EQ(o.status, 2) << o.err;
    EXPECT_NE(
        o.err.find("[1/2] Building CXX object app/main.cpp.o\n[2/2] Linking CXX executable app/portal-app\n"),
        std::string::npos)
        << "a line per build step when the output is no terminal:\n"
        << o.err;
    EXPECT_NE(o.err.find("portal-app: cannot read the script missing.txt: The file \u201cmissing.txt\u201d "
                         "couldn\u2019t be opened because there is no such file."),
              std::string::npos)
        << o.err;

    o = run("bash scripts/run comments.txt");
    EXPECT_EQ(o.status, 0) << o.err << o.out;
    EXPECT_NE(o.out.find("  (no commands)"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("\"URL: https://portal.example.test/login?ignore_ntlm=1/\""), std::string::npos)
        << o.out;
    EXPECT_NE(o.out.find("GET https://portal.example.test/login?ignore_ntlm=1/"), std::string::npos) << o.out;
    // With the debug argument the kit host reaches the local back end: settings, the app's registration, and
    // the settings again.
    const std::string settings = "GET https://settings.example.test/spi/v2/platforms/ios/apps/test.example.portal/settings";
    EXPECT_TRUE(std::regex_search(o.out, std::regex("the kit host sent, in order:\n +[0-9]+ " + settings +
                                                    "\n +[0-9]+ POST https://api\\.example\\.test/spi/v1/platforms/ios/"
                                                    "apps\n +[0-9]+ " + settings + "\n")))
        << o.out;
    EXPECT_NE(o.out.find("== portal-app exit status: 0"), std::string::npos) << o.out;
}

TEST_F(Scripts, SetupAnswersHelpWithoutInstallingAndInstallsNoUnusedPackage) {
    stub("dpkg-query", "exit 1"); // nothing installed yet
    stub("apt-get", "echo \"$*\" >> \"$STUB_LOG\"");
    auto o = run("bash scripts/setup --help");
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.out.find("Installs every Debian package"), std::string::npos) << o.out;
    EXPECT_FALSE(fs::exists(root_ / "stub.log")) << "nothing was installed";

    o = run("bash scripts/setup --everything");
    EXPECT_EQ(o.status, 2);
    EXPECT_NE(o.err.find("setup: unknown argument --everything"), std::string::npos) << o.err;

    o = run("bash scripts/setup");
    EXPECT_EQ(o.status, 0) << o.err;
    const std::string calls = readFile(root_ / "stub.log");
    EXPECT_NE(calls.find("install -y"), std::string::npos) << calls;
    EXPECT_EQ(calls.find("nodejs"), std::string::npos) << "nothing runs JavaScript outside the simulated engine";
}

// An argument portal-app does not take ends the run at once with portal-app's message: no trace, no crash demo.
TEST_F(Scripts, RunEndsAtOnceOnAnArgumentPortalAppDoesNotTake) {
    provideBuiltPrograms();
    auto o = run("bash scripts/run --bogus");
    EXPECT_EQ(o.status, 2) << o.err;
    EXPECT_NE(o.err.find("portal-app: unknown argument --bogus\n"), std::string::npos) << o.err;
    EXPECT_EQ(o.err.find("on purpose"), std::string::npos) << o.err;
    EXPECT_EQ(o.err.find("usage: portal-app"), std::string::npos) << "the message, not the whole usage:\n" << o.err;
    EXPECT_EQ(o.out, "");
}

// A first launch that portal-app refuses played nothing: the run ends at once with portal-app's message and
// status, with no crash announced or made, no trace, and no summary that would judge a home nobody played on.
TEST_F(Scripts, RunEndsWithPortalAppsMessageWhenItRefusesTheFirstLaunch) {
    provideBuiltPrograms();
    writeFile(root_ / "a-file", "not a folder\n");
    writeFile(root_ / "quit.txt", "quit\n");
    // Another run's portal-app holds this home: the lock it takes, taken here by the test.
    fs::create_directories(root_ / "busy");
    const int busy = ::open((root_ / "busy").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(busy, 0);
    ASSERT_EQ(::flock(busy, LOCK_EX | LOCK_NB), 0);
    struct Case {
        std::string args;
        std::string message;
    };
    const Case cases[] = {
        {"--home a-file", "portal-app: the app home " + (root_ / "a-file").string()},
        {"quit.txt --home a-file", "portal-app: the app home " + (root_ / "a-file").string()},
        {"quit.txt --home busy",
         "portal-app: the app home " + (root_ / "busy").string() + " is in use by process"},
        {"missing.txt", "portal-app: cannot read the script missing.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        auto o = run("bash scripts/run " + c.args);
        EXPECT_EQ(o.status, 2) << o.err;
        EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
        EXPECT_EQ(o.err.find("on purpose"), std::string::npos) << o.err;
        EXPECT_EQ(o.out, "") << "nothing played, so nothing to show or judge";
    }
    ::close(busy);
}

// The summary fits 100 columns when the output is no terminal, wrapping its long cells, and no more than 1000
// columns for a COLUMNS past any terminal; a client whose only trigger the user's script never ran is not
// blamed for sending nothing.
TEST_F(Scripts, RunFitsItsSummaryAndSaysWhatTheScriptNeverAsked) {
    provideBuiltPrograms();
    writeFile(root_ / "comments.txt", "# nothing to do\n");
    Outcome o;
    for (const auto& [columns, width] :
         {std::pair<std::string, size_t>{"", 100}, {"99999999999999999999", 1000}}) {
        SCOPED_TRACE("COLUMNS=" + columns);
        o = run("bash scripts/run comments.txt", "COLUMNS='" + columns + "'");
        ASSERT_EQ(o.status, 0) << o.err << o.out;
        EXPECT_EQ(o.err.find("Traceback"), std::string::npos) << o.err;
        const size_t summary = o.out.find("== summary");
        ASSERT_NE(summary, std::string::npos) << o.out;
        std::istringstream lines(o.out.substr(summary));
        size_t rows = 0;
        for (std::string line; std::getline(lines, line);) {
            EXPECT_LE(line.size(), width) << line;
            ++rows;
        }
        EXPECT_GT(rows, 10u) << o.out.substr(summary);
        // (Whether the measurement client's first upload leaves before an empty script's quit depends on
        // timing, so only the clients that send on a command alone are checked.)
        expectNotAskedByTheScript(o.out);
    }
    // The user's Release build keeps compiler warnings as warnings; CI and the tests' builds make them errors.
    EXPECT_NE(readFile(root_ / "stub.log").find("-DCMAKE_BUILD_TYPE=Release -DPORTAL_TESTS=OFF -DPORTAL_WERROR=OFF"),
              std::string::npos);
}

// The warning switch from the scripts to the compiler: the builds scripts/test configures (CI's and the
// tests') compile every source with -Werror, the user's Release build that scripts/run configures none. Each
// configure line the scripts give is run through the real cmake, on this source tree, into a scratch build
// folder.
TEST_F(Scripts, OnlyTheTestBuildsTreatWarningsAsErrors) {
    provideBuiltPrograms();
    stub("ctest", "true");
    // Each configure's arguments, one a line, in a file of its own.
    stub("cmake", "[ \"$1\" = -S ] || exit 0\n"
                  "n=$(ls \"$STUB_LOG\".configure.* 2>/dev/null | wc -l)\n"
                  "printf '%s\\n' \"$@\" > \"$STUB_LOG.configure.$n\"");
    auto o = run("bash scripts/test", "HOME='" + (root_ / "user").string() + "' XDG_DATA_HOME=");
    ASSERT_EQ(o.status, 0) << o.err;
    o = run("bash scripts/run --bogus");
    ASSERT_EQ(o.status, 2) << o.err;

    // In the order the scripts ran them: a test build comes first, so it starts from the option's default.
    std::vector<std::vector<std::string>> configures;
    for (int n = 0; fs::exists(root_ / ("stub.log.configure." + std::to_string(n))); ++n) {
        std::istringstream lines(readFile(root_ / ("stub.log.configure." + std::to_string(n))));
        configures.emplace_back();
        for (std::string line; std::getline(lines, line);) {
            configures.back().push_back(line);
        }
    }
    const fs::path scratch = root_ / "configured";
    std::set<std::string> seen;
    for (auto args : configures) {
        std::string folder;
        for (size_t i = 0; i + 1 < args.size(); ++i) {
            if (args[i] == "-S") {
                args[i + 1] = PORTAL_SOURCE_ROOT;
            } else if (args[i] == "-B") {
                folder = args[i + 1];
                args[i + 1] = scratch.string();
            }
        }
        ASSERT_FALSE(folder.empty());
        seen.insert(folder);
        std::string command = "'" PORTAL_CMAKE_PROGRAM "'";
        for (const auto& arg : args) {
            command += " '" + arg + "'";
        }
        const int status = std::system((command + " >'" + (root_ / "cmake.out").string() + "' 2>&1").c_str());
        ASSERT_EQ(status, 0) << command << "\n" << readFile(root_ / "cmake.out");

        size_t compiles = 0;
        size_t withWerror = 0;
        std::istringstream database(readFile(scratch / "compile_commands.json"));
        static const std::regex kWerror("[\" ]-Werror[\" ]");
        for (std::string line; std::getline(database, line);) {
            if (line.find("\"command\":") != std::string::npos) {
                ++compiles;
                withWerror += std::regex_search(line, kWerror) ? 1 : 0;
            }
        }
        ASSERT_GT(compiles, 20u) << folder;
        EXPECT_EQ(withWerror, folder == "build/release" ? 0 : compiles) << folder << ": " << command;
    }
    EXPECT_TRUE(seen.contains("build/asan")) << "scripts/test configured no sanitizer build";
    EXPECT_TRUE(seen.contains("build/release")) << "scripts/run configured no Release build";
}

// Ctrl-C or SIGTERM while the app runs: what the run started is stopped and its files removed, nothing is
// said after that, and the exit status is the signal's (130, 143).
TEST_F(Scripts, RunEndsWithTheSignalsStatusAndNothingAfterItsCleanUp) {
    provideBuiltPrograms();
    fs::remove(root_ / "build/release/app/portal-app");
    writeFile(root_ / "build/release/app/portal-app", "#!/usr/bin/env bash\ntouch \"$STUB_LOG.started\"\nexec sleep 60\n",
              true);
    writeSignalScript();
    for (const auto& [signal, status] : {std::pair<std::string, int>{"INT", 130}, {"TERM", 143}}) {
        fs::remove(root_ / "stub.log.started");
        const auto began = std::chrono::steady_clock::now();
        auto o = run("bash signal.sh " + signal + " run", "TMPDIR='" + (root_ / "tmp").string() + "'");
        EXPECT_EQ(o.status, status) << signal << "\n" << o.err;
        EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(30)) << "the app was stopped";
        EXPECT_EQ(o.err.find("touch"), std::string::npos) << o.err;
        const std::string lastStep = "Linking CXX executable app/portal-app\n";
        ASSERT_NE(o.err.find(lastStep), std::string::npos) << o.err;
        EXPECT_EQ(o.err.substr(o.err.rfind(lastStep) + lastStep.size()), "") << "nothing said after the clean-up";
        EXPECT_EQ(o.out, "") << signal;
        EXPECT_TRUE(fs::is_empty(root_ / "tmp")) << signal << ": the run's files are removed";
    }
}

// Ctrl-C or SIGTERM while the trace prints, even while Python is still starting up to print a part of it: the
// run ends at once with the signal's status, with no traceback and its files removed. The Python of the trace
// stops in its start-up here (a sitecustomize module that says so and sleeps), where a Ctrl-C would otherwise
// become a KeyboardInterrupt.
TEST_F(Scripts, RunEndsAtASignalWhileTheTracePrintsWithoutATraceback) {
    provideBuiltPrograms();
    writeFile(root_ / "python/sitecustomize.py",
              "import os, time\nopen(os.environ['STUB_LOG'] + '.started', 'w').close()\ntime.sleep(60)\n");
    writeSignalScript();
    struct Case {
        std::string signal;
        std::string target;
        int status;
    };
    for (const auto& c : {Case{"INT", "group", 130}, Case{"TERM", "run", 143}}) {
        const std::string what = c.signal + " to the " + c.target;
        fs::remove(root_ / "stub.log.started");
        const auto began = std::chrono::steady_clock::now();
        auto o =
            run("bash signal.sh " + c.signal + " " + c.target,
                "TMPDIR='" + (root_ / "tmp").string() + "' PYTHONPATH='" + (root_ / "python").string() + "'");
        EXPECT_EQ(o.status, c.status) << what << "\n" << o.err;
        EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(40))
            << what << ": not stopped";
        EXPECT_TRUE(fs::exists(root_ / "stub.log.started")) << what << ": the trace's Python never started";
        EXPECT_EQ(o.err.find("Traceback"), std::string::npos) << what << "\n" << o.err;
        EXPECT_EQ(o.err.find("KeyboardInterrupt"), std::string::npos) << what << "\n" << o.err;
        EXPECT_NE(o.out.find("== what the portal received"), std::string::npos) << what << "\n" << o.out;
        EXPECT_EQ(o.out.find("== summary"), std::string::npos) << what << ": the trace went on\n" << o.out;
        EXPECT_TRUE(fs::is_empty(root_ / "tmp")) << what << ": the run's files are removed";
    }
}

// Ctrl-C (to the run's process group, as a terminal sends it) or SIGTERM (to the run alone, or to its group)
// as the trace's parts begin, on the real programs: the run ends with the signal's status, saying nothing more,
// no program of it is left, and its folder is gone. The trace's first step starts commands of the run's own
// shell, which hold the run's traps until they start their program: a Ctrl-C that reached one of them left the
// run's folder and devserver behind, or the run went on to its end; so that step is tried again and again.
struct TraceSignal {
    std::string part;
    int signal;
    bool group;
    int tries;
    const char* name;
};
void PrintTo(const TraceSignal& c, std::ostream* os) {
    *os << c.name;
}

// Each case runs the whole demo up to its part, in a test of its own: together they outlast one test's time
// on a busy machine.
class RunAtASignal : public Scripts, public ::testing::WithParamInterface<TraceSignal> {};

TEST_P(RunAtASignal, StopsWhatItStartedAndRemovesItsFolder) {
    provideBuiltPrograms();
    writeFile(root_ / "quit.txt", "quit\n");
    const fs::path tmp = root_ / "tmp";
    fs::create_directories(tmp);
    using Clock = std::chrono::steady_clock;
    const TraceSignal& c = GetParam();
    {
        for (int attempt = 0; attempt < c.tries; ++attempt) {
            const std::string what = std::string(c.signal == SIGINT ? "INT" : "TERM") + " to the " +
                                     (c.group ? "group" : "run") + " at \"" + c.part + "\", try " +
                                     std::to_string(attempt + 1);
            SCOPED_TRACE(what);
            fs::remove(root_ / "out");
            const pid_t run = start("bash scripts/run quit.txt", "TMPDIR='" + tmp.string() + "'");
            ASSERT_GT(run, 0);
            // The signal goes as soon as the part's heading is out.
            int raw = 0;
            bool ended = false;
            for (const auto deadline = Clock::now() + std::chrono::minutes(3);
                 readFile(root_ / "out").find(c.part) == std::string::npos;) {
                ended = ::waitpid(run, &raw, WNOHANG) == run;
                if (ended || Clock::now() > deadline) {
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            ASSERT_FALSE(ended) << "the run ended before its trace showed " << c.part << "\n"
                                << readFile(root_ / "err");
            const std::string said = readFile(root_ / "err");
            ::kill(c.group ? -run : run, c.signal);
            for (const auto deadline = Clock::now() + std::chrono::minutes(1);
                 !ended && Clock::now() < deadline;
                 std::this_thread::sleep_for(std::chrono::milliseconds(1))) {
                ended = ::waitpid(run, &raw, WNOHANG) == run;
            }
            // Whatever it started has ended with it: its process group is empty.
            bool left = true;
            for (const auto deadline = Clock::now() + std::chrono::seconds(30);
                 left && Clock::now() < deadline;
                 std::this_thread::sleep_for(std::chrono::milliseconds(1))) {
                left = ::kill(-run, 0) == 0;
            }
            if (left || !ended) {
                ::kill(-run, SIGKILL);
                ::waitpid(run, &raw, 0);
            }
            EXPECT_TRUE(ended) << "the run did not end";
            EXPECT_FALSE(left) << "a program of the run outlived it";
            EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 128 + c.signal)
                << (WIFEXITED(raw) ? "status " + std::to_string(WEXITSTATUS(raw))
                                   : "killed by signal " + std::to_string(WTERMSIG(raw)))
                << "\n" << readFile(root_ / "err") << readFile(root_ / "out");
            EXPECT_EQ(readFile(root_ / "err"), said) << "something was said after the signal";
            std::vector<std::string> files;
            for (const auto& entry : fs::directory_iterator(tmp)) {
                files.push_back(entry.path().filename().string());
            }
            EXPECT_TRUE(files.empty()) << "the run's folder is left: " << files.front();
            for (const auto& name : files) {
                fs::remove_all(tmp / name);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    AnywhereInTheTrace, RunAtASignal,
    ::testing::Values(
        TraceSignal{"== the script", SIGINT, true, 3, "IntToTheGroupAtTheScript"},
        TraceSignal{"== the script", SIGTERM, true, 1, "TermToTheGroupAtTheScript"},
        TraceSignal{"== the script", SIGTERM, false, 1, "TermToTheRunAtTheScript"},
        TraceSignal{"== what the shell printed", SIGINT, true, 1, "IntToTheGroupAtTheShellsLines"},
        TraceSignal{"== what the device showed", SIGTERM, false, 1, "TermToTheRunAtTheDevicesLines"},
        TraceSignal{"== what the portal received", SIGINT, true, 1, "IntToTheGroupAtThePortalsRequests"},
        TraceSignal{"== what the events service received", SIGTERM, true, 1,
                    "TermToTheGroupAtTheEventsRequests"},
        TraceSignal{"== summary", SIGINT, true, 1, "IntToTheGroupAtTheSummary"}),
    [](const ::testing::TestParamInfo<TraceSignal>& info) { return std::string(info.param.name); });

// Ctrl-C or SIGTERM while the build runs: the run ends at once with the signal's status and nothing more (no
// "the build failed", no build log), and the build stops with it, whether the signal reached the whole run as a
// terminal's Ctrl-C does or the run alone. The build tool stops as ninja does: a message and status 2.
TEST_F(Scripts, RunEndsAtASignalDuringTheBuildWithItsStatusAndNothingMore) {
    provideBuiltPrograms();
    stub("cmake", "case \" $* \" in *' --build '*) ;; *) exit 0;; esac\n"
                  "echo '[1/2] Building CXX object app/main.cpp.o'\n"
                  "sleep 60 &\n"
                  "trap 'kill $!; echo \"ninja: build stopped: interrupted by user.\"; exit 2' INT TERM\n"
                  "touch \"$STUB_LOG.started\"\n"
                  "wait");
    // The signal comes once the build's step has reached the run's standard error, through its progress
    // filter.
    writeSignalScript("[1/2] Building CXX object app/main.cpp.o");
    struct Case {
        std::string signal;
        std::string target;
        int status;
    };
    for (const auto& c : {Case{"INT", "group", 130}, Case{"TERM", "run", 143}, Case{"TERM", "group", 143},
                          Case{"INT", "run", 130}}) {
        const std::string what = c.signal + " to the " + c.target;
        fs::remove(root_ / "stub.log.started");
        const auto began = std::chrono::steady_clock::now();
        auto o = run("bash signal.sh " + c.signal + " " + c.target, "TMPDIR='" + (root_ / "tmp").string() + "'");
        EXPECT_EQ(o.status, c.status) << what << "\n" << o.err;
        EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(30)) << what << ": not stopped";
        const std::string lastStep = "Building CXX object app/main.cpp.o\n";
        ASSERT_NE(o.err.find(lastStep), std::string::npos) << o.err;
        EXPECT_EQ(o.err.substr(o.err.rfind(lastStep) + lastStep.size()), "") << what << ": nothing said after";
        EXPECT_EQ(o.out, "") << what;
        EXPECT_TRUE(fs::is_empty(root_ / "tmp")) << what << ": the build log is removed";
    }
}

// Given --home DIR, the demo plays on DIR, and the summary reads DIR: the instance-ID client's key pair is
// found there. A relative DIR is taken from where the command was typed, as the script is. A second run on
// the same home finds the identity the first made, and says it kept it rather than made it.
TEST_F(Scripts, RunWithAHomeSummarisesTheHomeTheAppUsed) {
    provideBuiltPrograms();
    writeFile(root_ / "comments.txt", "# nothing to do\n");
    fs::create_directories(root_ / "typed-here");
    for (const std::string identity : {"made the app's identity", "kept the app's identity"}) {
        auto o = run("bash -c 'cd typed-here && exec bash ../scripts/run ../comments.txt --home my-home'");
        ASSERT_EQ(o.status, 0) << o.err << o.out;
        EXPECT_TRUE(fs::is_directory(root_ / "typed-here/my-home/Library")) << o.out;
        EXPECT_FALSE(fs::exists(root_ / "my-home"));
        EXPECT_NE(summaryRow(o.out, "instance-ID client").find("did its job: yes: " + identity),
                  std::string::npos)
            << summaryRow(o.out, "instance-ID client");
    }
}

// The push client is judged by what it did, not by what this run's devserver knows: a notification of the
// script's own push, opened, is one no push service sent; and on a home an earlier run played on, the client
// goes on with the player that run's devserver made, which this run's devserver has never heard of. Its 404s
// for them are said apart, and the client did its job.
TEST_F(Scripts, RunJudgesThePushClientByWhatItDidNotByWhatThisRunsDevserverKnows) {
    provideBuiltPrograms();
    writeFile(root_ / "push.txt", "background\n"
                                  "push {\"aps\":{\"alert\":\"Menu\",\"badge\":2},\"custom\":{\"i\":\"menu\"}}\n"
                                  "foreground\n"
                                  "tap {\"aps\":{\"alert\":\"Hi\"},\"custom\":{\"i\":\"hi\"}}\n"
                                  "quit\n");
    for (const std::string run : {"first", "second"}) {
        SCOPED_TRACE(run + " run on the home");
        auto o = this->run("bash scripts/run push.txt --home home");
        ASSERT_EQ(o.status, 0) << o.err << o.out;
        const std::string row = summaryRow(o.out, "push client");
        EXPECT_NE(row.find("did its job: yes: its parameters, the player and its updates"), std::string::npos)
            << row;
        if (run == "first") {
            // The open may not be out yet when the launch quits: where it is, it is said apart.
            EXPECT_TRUE(row.find("404") == std::string::npos ||
                        row.find("devserver did not know the notification hi, the script's own push, which no "
                                 "push service sent (404 x1)") != std::string::npos)
                << row;
        } else {
            EXPECT_TRUE(std::regex_search(row, std::regex("devserver did not know the player [0-9a-f-]+, which an "
                                                          "earlier run's devserver made and the app home keeps "
                                                          "\\(404 x[0-9]+\\)")))
                << row;
        }
    }
}

// A script given with portal-app's --script, typed from another folder, is the one every launch would play:
// the run plays it as it plays SCRIPT, once, and shows and judges it, with no crash announced or made and no
// client blamed that only a command it never ran would start.
TEST_F(Scripts, RunPlaysShowsAndJudgesTheScriptGivenWithTheScriptOption) {
    provideBuiltPrograms();
    writeFile(root_ / "typed-here/comments.txt", "# nothing to do\n");
    for (const std::string option : {"--script comments.txt", "--sc=comments.txt"}) {
        SCOPED_TRACE(option);
        auto o = run("bash -c 'cd typed-here && exec bash ../scripts/run " + option + "'");
        ASSERT_EQ(o.status, 0) << o.err << o.out;
        EXPECT_NE(o.out.find("== the script (" + (root_ / "typed-here/comments.txt").string() +
                             ")\n  (no commands)\n"),
                  std::string::npos)
            << o.out;
        EXPECT_EQ(o.err.find("on purpose"), std::string::npos) << o.err;
        EXPECT_EQ(o.out.find("== the crash"), std::string::npos) << o.out;
        expectNotAskedByTheScript(o.out);
    }
}

// A script that can be read only once (a pipe, as "<(...)" gives it, named as SCRIPT or with --script) is
// read once, and played, shown and judged as a file is; a line portal-app refuses in it is named by the
// pipe's name.
TEST_F(Scripts, RunReadsAScriptFromAPipeOnce) {
    provideBuiltPrograms();
    for (const std::string given :
         {"<(printf '# piped\\nstate\\nquit\\n')", "--script <(printf 'state\\nquit\\n')"}) {
        SCOPED_TRACE(given);
        auto o = run("bash -c \"bash scripts/run " + given + "\"");
        ASSERT_EQ(o.status, 0) << o.err << o.out;
        EXPECT_TRUE(
            std::regex_search(o.out, std::regex("== the script \\(/dev/fd/[0-9]+\\)\n  state\n  quit\n")))
            << o.out;
        EXPECT_NE(o.out.find("[device] > state"), std::string::npos) << o.out;
        EXPECT_EQ(o.err.find("there is no script"), std::string::npos) << o.err;
        expectNotAskedByTheScript(o.out);
    }
    auto o = run("bash -c \"bash scripts/run <(printf 'quit\\nfly away\\n')\"");
    EXPECT_EQ(o.status, 2) << o.err;
    EXPECT_TRUE(std::regex_search(o.err, std::regex("portal-app: /dev/fd/[0-9]+:2: "))) << o.err;
    EXPECT_EQ(o.out, "");
}

// A short script of one's own gives the measurement client neither the quiet time its first upload waits for
// nor a trip to the background: the summary says what the script did not give it rather than call it broken.
// Out of debug mode that time is 15 s, which such a launch does not last; on a machine so slow that it does,
// the upload goes, and the row says the client did its job.
TEST_F(Scripts, RunSaysWhatAShortScriptDidNotGiveTheMeasurementClient) {
    provideBuiltPrograms();
    writeFile(root_ / "help.txt", "click https://portal.example.test/help\nquit\n");
    auto o = run("bash scripts/run help.txt -- -DAVDebugDisabled");
    ASSERT_EQ(o.status, 0) << o.err << o.out;
    const std::string row = summaryRow(o.out, "measurement client");
    EXPECT_TRUE(
        row == "nothing - - did its job: not asked by this script (no background, and no wait of 15 s, the "
               "longest its first upload waits after the app's latest event)" ||
        row.find("did its job: yes: ") != std::string::npos)
        << row;
}

// A TMPDIR on a full disk: the run says so, naming the folder, and fails, with no traceback. The small disk
// is a file system of a private mount namespace.
TEST_F(Scripts, RunSaysThatTheDiskOfItsTemporaryFolderIsFull) {
    if (std::system("unshare -Urm true >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "no private mount namespace here to make a small disk in";
    }
    provideBuiltPrograms();
    writeFile(root_ / "quit.txt", "quit\n");
    const fs::path small = root_ / "small";
    fs::create_directories(small);
    writeFile(root_ / "full.sh", "mount -t tmpfs -o size=1m tmpfs \"$1\" || exit 99\n"
                                 "cat /dev/zero > \"$1/filler\" 2>/dev/null\n"
                                 "TMPDIR=\"$1\" bash scripts/run quit.txt\n");
    auto o = run("unshare -Urm bash full.sh '" + small.string() + "'");
    EXPECT_EQ(o.status, 1) << o.err << o.out;
    EXPECT_NE(o.err.find("run: the disk that holds " + small.string() + " is full"), std::string::npos)
        << o.err;
    EXPECT_EQ(o.err.find("Traceback"), std::string::npos) << o.err;
    EXPECT_EQ(o.err.find("the build failed"), std::string::npos) << o.err;
}

// A count setting that is no whole number, or one past what the tools it goes to can count (PORTAL_JOBS to
// the build and ctest, the package lock's wait to the shell's arithmetic), is named before anything is set
// up, built or installed, rather than failing later with a message that never names it.
TEST_F(Scripts, ACountSettingThatIsNoCountIsRefusedUpFront) {
    stub("dpkg-query", "exit 1"); // nothing installed yet: setup would install
    stub("apt-get", "echo \"$*\" >> \"$STUB_LOG\"");
    const std::string jobs = "must be a whole number from 1 to 1024 (the build's ";
    const struct {
        std::string script;
        std::string setting;
        std::string message;
        std::vector<std::string> values;
    } cases[] = {
        {"run",
         "PORTAL_JOBS",
         "run: PORTAL_JOBS " + jobs + "parallel jobs)",
         {"many", "0", "-2", "1.5", " 3", "1025", "99999999999999999999"}},
        {"test",
         "PORTAL_JOBS",
         "test: PORTAL_JOBS " + jobs + "and the tests' parallel jobs)",
         {"many", "0", "-2", "1.5", " 3", "1025", "99999999999999999999"}},
        {"setup",
         "PORTAL_SETUP_LOCK_WAIT",
         "setup: PORTAL_SETUP_LOCK_WAIT must be a whole number of seconds from 0 to 86400 (how long to wait "
         "for "
         "another installation's package lock)",
         {"long", "-2", "1.5", " 3", "010", "86401", "99999999999999999999"}},
    };
    for (const auto& c : cases) {
        for (const auto& value : c.values) {
            SCOPED_TRACE(c.script + " with " + c.setting + "=\"" + value + "\"");
            auto o = run("bash scripts/" + c.script,
                         c.setting + "='" + value + "' HOME='" + (root_ / "user").string() + "'");
            EXPECT_EQ(o.status, 2) << o.err;
            EXPECT_EQ(o.err, c.message + ", not \"" + value + "\"\n");
            EXPECT_FALSE(fs::exists(root_ / "stub.log")) << "nothing was built or installed";
            fs::remove(root_ / "stub.log");
        }
    }
    // The largest of each is taken.
    auto o = run("bash scripts/run --bogus", "PORTAL_JOBS=1024");
    EXPECT_NE(readFile(root_ / "stub.log").find("--build build/release -j 1024"), std::string::npos) << o.err;
    o = run("bash scripts/setup", "PORTAL_SETUP_LOCK_WAIT=86400");
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_NE(readFile(root_ / "stub.log").find("install -y"), std::string::npos) << o.err;
}

// A death test's process runs the test program again and dies without cleaning up after itself: whatever the
// test main made for it would stay behind in TMPDIR, on every run of the tests.
TEST(ScriptsDeathTest, ADeathTestsProcessLeavesNothingInTheTemporaryFolder) {
    // The death test's process runs this test again up to the death: it finds the folder this one made.
    std::string folder =
        std::getenv("SCRIPTS_DEATH_TEST_TMPDIR") ? std::getenv("SCRIPTS_DEATH_TEST_TMPDIR") : "";
    if (folder.empty()) {
        folder = (fs::temp_directory_path() / "portal-death-test-XXXXXX").string();
        ASSERT_NE(::mkdtemp(folder.data()), nullptr);
        ::setenv("SCRIPTS_DEATH_TEST_TMPDIR", folder.c_str(), 1);
    }
    const char* tmp = std::getenv("TMPDIR");
    const std::string previous = tmp ? tmp : "";
    ::setenv("TMPDIR", folder.c_str(), 1);
    EXPECT_DEATH(std::abort(), "");
    if (tmp) {
        ::setenv("TMPDIR", previous.c_str(), 1);
    } else {
        ::unsetenv("TMPDIR");
    }
    ::unsetenv("SCRIPTS_DEATH_TEST_TMPDIR");
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(folder)) {
        left.push_back(entry.path().filename().string());
    }
    EXPECT_TRUE(left.empty()) << left.front();
    fs::remove_all(folder);
}

// A user's script that crashes the app: its report goes at the app's next launch, which such a run does not
// make, so the summary says that rather than that the crash reporter sent nothing.
TEST_F(Scripts, RunSaysACrashOfTheUsersScriptIsReportedAtTheNextLaunch) {
    provideBuiltPrograms();
    writeFile(root_ / "crash.txt", "crash segv\n");
    auto o = run("bash scripts/run crash.txt");
    EXPECT_GT(o.status, 128) << o.err << o.out;
    const size_t summary = o.out.find("== summary");
    ASSERT_NE(summary, std::string::npos) << o.out;
    EXPECT_TRUE(std::regex_search(o.out, std::regex("crash reporter +nothing +- +-\n +did its job: not yet: a crash "
                                                    "is reported at the app's next launch, which\\s+this run does "
                                                    "not\\s+make")))
        << o.out.substr(summary);
}

// At 80 columns (COLUMNS, as a terminal of that width gives it) every line of the summary fits, and a request's
// path that does not fit its cell is broken before a '/', never inside a word.
TEST_F(Scripts, RunBreaksTheSummarysPathsBetweenTheirPartsAt80Columns) {
    provideBuiltPrograms();
    writeFile(root_ / "comments.txt", "# nothing to do\n");
    auto o = run("bash scripts/run comments.txt", "COLUMNS=80");
    ASSERT_EQ(o.status, 0) << o.err << o.out;
    const size_t summary = o.out.find("== summary");
    ASSERT_NE(summary, std::string::npos) << o.out;
    std::istringstream lines(o.out.substr(summary));
    std::vector<std::string> table;
    for (std::string line; std::getline(lines, line);) {
        EXPECT_LE(line.size(), 80u) << line;
        if (line.rfind("== portal-app exit status", 0) != 0 && !line.empty()) {
            table.push_back(line);
        }
    }
    ASSERT_GT(table.size(), 2u);
    // The "sent" column: from its title to the "to" column's title.
    const size_t from = table[1].find("sent");
    const size_t to = table[1].find("  to ");
    ASSERT_NE(from, std::string::npos) << table[1];
    ASSERT_NE(to, std::string::npos) << table[1];
    // Each row's cell, its lines joined as they were broken: with a space between words, without one before a
    // '/' (but for the one that starts a path, after its method). Every item is then a count, a method and a
    // whole path.
    std::vector<std::string> cells;
    bool ofTheJob = false; // the lines of "did its job", under the cell
    for (size_t i = 2; i < table.size(); ++i) {
        const std::string& line = table[i];
        const bool startsRow = line.size() > 2 && line[2] != ' ';
        ofTheJob = !startsRow && (ofTheJob || line.find("did its job:") != std::string::npos);
        if (ofTheJob) {
            continue;
        }
        std::string part = line.size() > from ? line.substr(from, to + 1 - from) : "";
        part.erase(part.find_last_not_of(' ') + 1);
        if (startsRow) {
            cells.push_back(part);
        } else if (!cells.empty() && !part.empty()) {
            cells.back() += (part[0] == '/' ? "" : " ") + part;
        }
    }
    static const std::regex kItem("[0-9]+ (GET|POST|PUT|PATCH|DELETE) /[^ ,]*");
    static const std::regex kMethodAndPath("(GET|POST|PUT|PATCH|DELETE)/");
    size_t items = 0;
    for (auto cell : cells) {
        cell = std::regex_replace(cell, kMethodAndPath, "$1 /");
        if (cell == "nothing" || cell.rfind("nothing ", 0) == 0) {
            continue;
        }
        std::istringstream list(cell);
        for (std::string item; std::getline(list, item, ',');) {
            item.erase(0, item.find_first_not_of(' '));
            EXPECT_TRUE(std::regex_match(item, kItem)) << "\"" << item << "\" in\n" << o.out.substr(summary);
            ++items;
        }
    }
    EXPECT_GT(items, 3u) << o.out.substr(summary);
}

// The option that is wrong is the one named, before anything is built or run.
TEST_F(Scripts, SoakNamesTheOptionThatIsWrong) {
    const std::string soak = std::string(PORTAL_SOURCE_ROOT) + "/scripts/soak";
    const std::string program = (root_ / "program").string();
    {
        std::ofstream(program) << "#!/bin/sh\n";
        fs::permissions(program, fs::perms::owner_all);
    }
    const std::string missing = (root_ / "missing").string();
    const struct {
        std::string options;
        std::string err;
    } cases[] = {
        {"--jobs 17", "soak: --jobs takes 1 to 16 seeds side by side, not 17; --help says more\n"},
        {"--app " + program,
         "soak: give --app, --devserver and --decoder together, or none of them (the soak then builds them); "
         "--help says more\n"},
        {"--app " + program + " --devserver " + missing + " --decoder " + program,
         "soak: --devserver " + missing + ": no program there that can be run; --help says more\n"},
        {"--app " + root_.string() + " --devserver " + program + " --decoder " + program,
         "soak: --app " + root_.string() + ": no program there that can be run; --help says more\n"},
    };
    for (const auto& c : cases) {
        auto o = run("python3 '" + soak + "' --seed 1 " + c.options);
        EXPECT_EQ(o.status, 2) << c.options << "\n" << o.err;
        EXPECT_EQ(o.err, c.err) << c.options;
    }
    EXPECT_FALSE(fs::exists(root_ / "stub.log")) << "nothing was built";
}

// bench/run-paired as its users meet it: --help prints what the head of the file explains, and what the tool
// cannot use (a CPU list that is none, a count that is none, a pair it does not have, a build folder without
// the benchmark programs) stops it with a message and status 2, before anything is measured.
TEST_F(Scripts, RunPairedExplainsItselfAndStopsOnWhatItCannotUse) {
    const std::string tool = std::string(PORTAL_SOURCE_ROOT) + "/bench/run-paired";
    const std::string source = readFile(tool);
    const auto headStart = source.find("\"\"\"") + 3;
    const std::string head = source.substr(headStart, source.find("\"\"\"", headStart) - headStart);
    ASSERT_GT(head.size(), 1000u);
    const auto help = run("python3 '" + tool + "' --help");
    EXPECT_EQ(help.status, 0) << help.err;
    EXPECT_NE(help.out.find(head), std::string::npos) << help.out;

    const fs::path noBuild = root_ / "build-without-benchmarks";
    fs::create_directories(noBuild / "bench");
    // The pair program, but not the cache line's helper.
    const fs::path noHelper = root_ / "build-without-helper";
    writeFile(noHelper / "bench/net/bench_net", "#!/bin/sh\nexit 1\n", true);
    // Two CPUs this process may use: the cache line's round trip is measured between them.
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    std::vector<int> usable;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &allowed))
            usable.push_back(cpu);
    if (usable.size() < 2)
        GTEST_SKIP() << "one CPU: the tool measures no cache line between CPUs";
    const std::string two = " --cpus " + std::to_string(usable[0]) + "," + std::to_string(usable[1]);
    const struct {
        std::string options;
        std::string says;
    } cases[] = {
        {"--cpus abc", "run-paired: error: argument --cpus: 'abc' is no CPU list"},
        {"--cpus 7-2", "run-paired: error: argument --cpus: '7-2': the range 7-2 runs backwards"},
        {"--cpus 1٣", "run-paired: error: argument --cpus: '1٣' is no CPU list"},
        // Refused from its ends, never expanded: in memory, the whole range would take gigabytes.
        {"--cpus 0-100000000",
         "run-paired: error: argument --cpus: '0-100000000': this process may not run on "
         "CPU " +
             std::to_string(usable.back() + 1) + "-100000000"},
        {"--cpus 5-" + std::string(5000, '9'), "this process may not run on CPU 5-99999"},
        {"--runs many", "run-paired: error: argument --runs: 'many' is no number of rounds"},
        {"--runs " + std::string(5000, '1'), "run-paired: error: argument --runs: '1111"},
        {"--only get-small,no-such-pair", "run-paired: error: --only: no pair named no-such-pair"},
        {"--build '" + noBuild.string() + "'",
         "run-paired: " + noBuild.string() + " holds no bench_foundation_json"},
        {"--build '" + noBuild.string() + "' --only get-small --instructions" + two,
         "run-paired: " + noBuild.string() +
             " holds no bench_net, bench_cache_line_trip: build them there with\n"},
        {"--build '" + noHelper.string() + "' --only get-small" + two,
         "run-paired: " + noHelper.string() +
             " holds no bench_cache_line_trip: build them there with\n"
             "  cmake -S . -B " +
             noHelper.string() +
             " -G Ninja -DCMAKE_BUILD_TYPE=Release -DPORTAL_BENCH=ON -DPORTAL_TESTS=OFF\n"
             "  cmake --build " +
             noHelper.string() + " --target bench_cache_line_trip\n"},
    };
    for (const auto& c : cases) {
        // Bounded, so that a tool that builds what it was given in memory fails here instead of swapping.
        const auto o = run("bash -c 'ulimit -v 4000000; exec timeout 60 python3 \"$0\" \"$@\"' '" + tool +
                           "' " + c.options);
        EXPECT_EQ(o.status, 2) << c.options << "\n" << o.err;
        EXPECT_NE(o.err.find(c.says), std::string::npos) << c.options << "\n" << o.err;
        EXPECT_EQ(o.err.find("Traceback"), std::string::npos) << c.options << "\n" << o.err;
        EXPECT_EQ(o.out, "") << c.options << ": measured before it stopped";
    }
}

} // namespace
