// A crash, the relaunch and the upload, across real processes: the app probe crashes in one launch, and the
// next launch on the same app home hands the report to its delegate and sends it to devserver's report
// service over HTTPS, while the event kit sends the crash event of the previous session to the events service.

#include "devserver/CrashReportRoutes.hpp"
#include "devserver/DefaultRoutes.hpp"
#include "devserver/EventRoutes.hpp"
#include "devserver/Server.hpp"

#include "testing/FixtureBundle.hpp"
#include "testing/TempAppHome.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <signal.h>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct RelaunchRun {
    int status = 0; // as waitpid gives it
    std::string output;
    std::string line(const std::string& prefix) const {
        size_t at = output.find(prefix);
        if (at == std::string::npos)
            return {};
        size_t end = output.find('\n', at);
        return output.substr(at + prefix.size(), end == std::string::npos ? std::string::npos : end - at - prefix.size());
    }
};

class CrashRelaunchTest : public ::testing::Test {
protected:
    void SetUp() override {
        devserver::installDefaultRoutes(server);
        reports = devserver::installCrashReportRoutes(server);
        events = devserver::installEventRoutes(server);
        ASSERT_TRUE(server.start()) << server.error();
        ca = home.root() + "/devserver-ca.pem";
        ASSERT_TRUE(server.writeCa(ca));
        for (const auto& host : devserver::servedHosts())
            resolve += (resolve.empty() ? "" : ",") + server.resolveEntry(host);
    }
    void TearDown() override { server.stop(); }

    // A fresh app (bundle and home) per case.
    std::string makeApp(const std::string& name) {
        const std::string dir = home.root() + "/" + name;
        plat::test::FixtureBundle bundle(
            dir + "/App.app",
            plat::Dictionary{{"CFBundleIdentifier", plat::Value("com.example.relaunch")},
                             {"Zuvadu", plat::Value(plat::Dictionary{
                                            {"APIKey", plat::Value("0123456789abcdef0123456789abcdef01234567")}})}});
        return dir;
    }
    std::string reportRoot(const std::string& app) const {
        return app + "/home/Library/Caches/com.vuzidorazav.data/com.example.relaunch/v3";
    }
    // `killAt`: the step of packaging at which the probe kills itself, if any.
    FILE* launch(const std::string& app, const std::string& command, const std::string& killAt = {},
                 int waitSeconds = 30) {
        const std::string kill = killAt.empty() ? std::string() : "CRASH_APP_PROBE_KILL_AT='" + killAt + "' ";
        const std::string eio =
            unreadableNow.empty() ? std::string() : "CRASH_APP_PROBE_EIO='" + unreadableNow + "' ";
        const std::string line = kill + eio + "CRASH_APP_PROBE_WAIT=" + std::to_string(waitSeconds) +
                                 " PORTAL_APP_RESOLVE='" + resolve + "' PORTAL_APP_CA_FILE='" + ca +
                                 "' exec " + CRASH_APP_PROBE + " " + app + " " + command + " 2>" + app + "/" +
                                 command + ".err";
        return ::popen(line.c_str(), "r");
    }
    static RelaunchRun finish(FILE* pipe) {
        RelaunchRun run;
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
            run.output.append(buffer, n);
        run.status = ::pclose(pipe);
        return run;
    }
    RelaunchRun crash(const std::string& app, const std::string& command) { return finish(launch(app, command)); }
    // The next launch, kept up until `done` holds (or `waitSeconds` passed).
    RelaunchRun relaunchUntil(const std::string& app, const std::function<bool()>& done,
                              int waitSeconds = 30) {
        FILE* pipe = launch(app, "upload", {}, waitSeconds);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(waitSeconds);
        while (!done() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::ofstream(app + "/stop").flush();
        RelaunchRun run = finish(pipe);
        fs::remove(app + "/stop");
        return run;
    }
    // The "time" of the crash record's section, read from the report launch 1 left behind.
    static std::optional<long long> recordTime(const std::string& path, const std::string& section) {
        std::ifstream in(path);
        std::string line;
        while (std::getline(in, line)) {
            auto json = nlohmann::json::parse(line, nullptr, false);
            if (json.is_object() && json.contains(section) && json[section].contains("time"))
                return json[section]["time"].get<long long>();
        }
        return std::nullopt;
    }
    static std::vector<std::string> partNames(const devserver::CrashReportService::Report& report) {
        std::vector<std::string> names;
        for (const auto& part : report.parts)
            names.push_back(part.fieldName);
        return names;
    }
    static bool has(const std::vector<std::string>& names, const std::string& name) {
        return std::find(names.begin(), names.end(), name) != names.end();
    }

    // A crash, and a launch whose upload of its report the service refuses for an hour, so that the package
    // stays in "prepared". Answers the crashed launch's execution identifier.
    std::string crashWithRefusedUpload(const std::string& app) {
        const RelaunchRun first = crash(app, "segv");
        EXPECT_TRUE(WIFSIGNALED(first.status)) << first.status;
        devserver::Reply unavailable;
        unavailable.status = 503;
        unavailable.headers = {{"Retry-After", "3600"}};
        reports->scriptNext(unavailable);
        relaunchUntil(app, [&] { return !reports->reports().empty(); });
        return first.line("execution ");
    }

    // What an earlier launch's file may have become by the next one.
    enum class Damage { fifo, folder, linkToZero, cut, randomBytes, grown, huge };
    static constexpr Damage kDamages[] = {Damage::fifo,   Damage::cut,  Damage::randomBytes, Damage::grown,
                                          Damage::folder, Damage::huge, Damage::linkToZero};
    static const char* damageName(Damage d) {
        switch (d) {
        case Damage::fifo:
            return "fifo";
        case Damage::folder:
            return "folder";
        case Damage::linkToZero:
            return "link-to-zero";
        case Damage::cut:
            return "cut";
        case Damage::randomBytes:
            return "random-bytes";
        case Damage::grown:
            return "grown";
        case Damage::huge:
            return "huge";
        }
        return "?";
    }
    // Whether the reader is to refuse the damaged file as a whole (and a line to name it) rather than read it
    // as far as it is sound.
    static bool refusedWhole(Damage d) {
        return d == Damage::fifo || d == Damage::folder || d == Damage::linkToZero || d == Damage::huge;
    }
    // `huge` makes a sparse file of `hugeBytes`.
    static void damage(const std::string& path, Damage d, uint64_t hugeBytes) {
        std::string bytes;
        {
            std::ifstream in(path, std::ios::binary);
            bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        switch (d) {
        case Damage::fifo:
        case Damage::folder:
        case Damage::linkToZero:
            fs::remove(path);
            if (d == Damage::fifo)
                ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
            else if (d == Damage::folder)
                std::ofstream((fs::create_directory(path), path + "/filler")) << "x";
            else
                fs::create_symlink("/dev/zero", path);
            return;
        case Damage::cut:
            bytes.resize(bytes.size() / 2);
            break;
        case Damage::randomBytes:
            for (size_t i = bytes.size() / 2; i < bytes.size() / 2 + 16 && i < bytes.size(); ++i)
                bytes[i] = static_cast<char>(0xA5 ^ (i * 37));
            break;
        case Damage::grown:
            bytes.append(2 << 20, 'x');
            break;
        case Damage::huge:
            std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
            fs::resize_file(path, hugeBytes);
            return;
        }
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    }
    static std::string readText(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // A copy of the report folder `saved` in "active" under its own identifier, as another launch's report.
    void copyReport(const std::string& app, const std::string& saved, const std::string& execution,
                    const std::string& id) {
        const std::string to = reportRoot(app) + "/active/" + id;
        fs::copy(saved, to, fs::copy_options::recursive);
        std::string metadata = readText(saved + "/metadata.vzrrecord");
        const std::string sessionField = "\"session_id\":\"" + execution + "\"";
        ASSERT_NE(metadata.find(sessionField), std::string::npos) << metadata;
        metadata.replace(metadata.find(sessionField), sessionField.size(), "\"session_id\":\"" + id + "\"");
        std::ofstream(to + "/metadata.vzrrecord", std::ios::trunc) << metadata;
    }

    // Files whose every read fails with EIO in the launches started while it is set (a glob; empty: none).
    std::string unreadableNow;

    plat::test::TempAppHome home;
    devserver::Server server;
    std::shared_ptr<devserver::CrashReportService> reports;
    std::shared_ptr<devserver::EventService> events;
    std::string ca;
    std::string resolve;
};

TEST_F(CrashRelaunchTest, EachFaultIsReportedAtTheNextLaunch) {
    struct Case {
        const char* command;
        int signal;
        const char* extraPart;
    };
    const Case cases[] = {
        {"segv", SIGSEGV, nullptr}, {"abort", SIGABRT, nullptr},           {"bus", SIGBUS, nullptr},
        {"fpe", SIGFPE, nullptr},   {"ill", SIGILL, nullptr},              {"cxx", SIGABRT, "exception.vzrrecord"},
        {"overflow", SIGSEGV, nullptr},
    };
    size_t seen = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        const std::string app = makeApp(c.command);
        const RelaunchRun first = crash(app, c.command);
        ASSERT_TRUE(WIFSIGNALED(first.status)) << first.status << " " << first.output;
        EXPECT_EQ(WTERMSIG(first.status), c.signal);
        const std::string execution = first.line("execution ");
        ASSERT_FALSE(execution.empty());
        const auto crashedAt = recordTime(reportRoot(app) + "/active/" + execution + "/signal.vzrrecord", "signal");
        ASSERT_TRUE(crashedAt);

        const std::string prepared = reportRoot(app) + "/prepared";
        const RelaunchRun second = relaunchUntil(app, [&] {
            return reports->reports().size() > seen && fs::exists(prepared) && fs::is_empty(prepared);
        });
        ASSERT_EQ(reports->reports().size(), seen + 1) << second.output;
        const auto report = reports->reports()[seen++];
        EXPECT_EQ(report.status, 200);
        EXPECT_EQ(report.reportId, execution);
        const auto names = partNames(report);
        EXPECT_TRUE(has(names, "signal.vzrrecord"));
        EXPECT_TRUE(has(names, "signal.vzrrecord.symbolicated"));
        if (c.extraPart) {
            EXPECT_TRUE(has(names, c.extraPart));
        }
        EXPECT_EQ(second.line("report " + execution + " crashed "), std::to_string(*crashedAt));
        EXPECT_TRUE(fs::is_empty(reportRoot(app) + "/prepared"));
    }
}

// The crash reaches the event kit right after it starts, while the launch event's write is still queued: the
// crash event must still go in a log of its own, headed by the crashed session's metadata.
TEST_F(CrashRelaunchTest, ThePreviousSessionsCrashReachesTheEventsServiceInAnUploadOfItsOwn) {
    const std::string app = makeApp("events");
    const RelaunchRun first = crash(app, "segv");
    ASSERT_TRUE(WIFSIGNALED(first.status));
    const std::string execution = first.line("execution ");
    const auto crashedAt = recordTime(reportRoot(app) + "/active/" + execution + "/signal.vzrrecord", "signal");
    ASSERT_TRUE(crashedAt);
    auto find = [&](const std::string& name) -> std::optional<devserver::ReceivedEventUpload> {
        for (const auto& upload : events->received())
            for (const auto& record : upload.records)
                if (record.name == name)
                    return upload;
        return std::nullopt;
    };
    relaunchUntil(app, [&] { return find("app_crashed") && find("app_launched"); });
    const auto crashed = find("app_crashed");
    ASSERT_TRUE(crashed);
    ASSERT_EQ(crashed->records.size(), 2u) << crashed->log;
    EXPECT_EQ(crashed->records[0].name, "metadata");
    EXPECT_EQ(nlohmann::json::parse(crashed->records[0].json).value("session_id", ""), execution);
    EXPECT_EQ(crashed->records[1].time, std::to_string(*crashedAt * 1000));
    const auto payload = nlohmann::json::parse(crashed->records[1].json);
    EXPECT_EQ(payload.value("crash_state", ""), "unknown");
    EXPECT_TRUE(payload.contains("eventId"));
    const auto launched = find("app_launched");
    ASSERT_TRUE(launched);
    for (const auto& record : launched->records)
        EXPECT_NE(record.name, "app_crashed");
}

// The launch that finds a legacy layout removes it and then crashes: its own report survives the removal and
// is sent at the next launch.
TEST_F(CrashRelaunchTest, ACrashInTheLaunchThatRemovesALegacyLayoutIsReportedAtTheNextLaunch) {
    const std::string app = makeApp("legacy");
    const std::string root = fs::path(reportRoot(app)).parent_path();
    fs::create_directories(root + "/sendable");
    std::ofstream(root + "/sendable/old-report") << "x";
    const RelaunchRun first = crash(app, "segv");
    ASSERT_TRUE(WIFSIGNALED(first.status)) << first.status << " " << first.output;
    const std::string execution = first.line("execution ");
    ASSERT_FALSE(execution.empty());
    EXPECT_FALSE(fs::exists(root + "/sendable"));
    const std::string prepared = reportRoot(app) + "/prepared";
    const RelaunchRun second = relaunchUntil(app, [&] {
        return !reports->reports().empty() && fs::exists(prepared) && fs::is_empty(prepared);
    });
    ASSERT_EQ(reports->reports().size(), 1u) << second.output;
    EXPECT_EQ(reports->reports()[0].reportId, execution);
    EXPECT_TRUE(has(partNames(reports->reports()[0]), "signal.vzrrecord"));
}

// Launches killed one after the other, each at another step of packaging a report of its own (the package
// opened, cut after its first part, written, noted in the report, placed; the report's directory hidden,
// removed), each leaving the earlier ones' leftovers untouched: the launch after them sends every report
// exactly once, whole, and leaves no package, partial package or report directory behind.
TEST_F(CrashRelaunchTest, AKillAtAnyStepOfPackagingStillSendsEachReportExactlyOnceAndWhole) {
    const std::string app = makeApp("killed");
    const RelaunchRun first = crash(app, "segv");
    ASSERT_TRUE(WIFSIGNALED(first.status)) << first.status << " " << first.output;
    const std::string execution = first.line("execution ");
    ASSERT_FALSE(execution.empty());
    const std::string active = reportRoot(app) + "/active/";
    const std::string saved = home.root() + "/killed-report";
    fs::rename(active + execution, saved);
    std::ifstream metadataIn(saved + "/metadata.vzrrecord");
    const std::string metadata((std::istreambuf_iterator<char>(metadataIn)), std::istreambuf_iterator<char>());
    const std::string sessionField = "\"session_id\":\"" + execution + "\"";
    ASSERT_NE(metadata.find(sessionField), std::string::npos) << metadata;

    std::vector<std::string> ids;
    for (const char* step : {"opened", "part", "written", "noted", "placed", "hidden", "removed"}) {
        SCOPED_TRACE(step);
        // A report of its own for this launch: the crash's record under another identifier.
        const std::string id = execution + "-" + step;
        fs::copy(saved, active + id, fs::copy_options::recursive);
        std::string own = metadata;
        own.replace(own.find(sessionField), sessionField.size(), "\"session_id\":\"" + id + "\"");
        std::ofstream(active + id + "/metadata.vzrrecord", std::ios::trunc) << own;
        ids.push_back(id);
        const RelaunchRun killed = finish(launch(app, "upload", step));
        ASSERT_TRUE(WIFSIGNALED(killed.status) && WTERMSIG(killed.status) == SIGKILL)
            << killed.status << " " << killed.output;
        EXPECT_NE(killed.output.find("moment " + std::string(step) + "\n"), std::string::npos) << killed.output;
        EXPECT_TRUE(reports->reports().empty());
    }

    const std::string processing = reportRoot(app) + "/processing";
    const std::string prepared = reportRoot(app) + "/prepared";
    const RelaunchRun last = relaunchUntil(app, [&] {
        return reports->reports().size() >= ids.size() && fs::is_empty(processing) && fs::is_empty(prepared);
    });
    std::multiset<std::string> sent;
    for (const auto& report : reports->reports()) {
        sent.insert(report.reportId.value_or("?"));
        SCOPED_TRACE(report.reportId.value_or("?"));
        EXPECT_EQ(report.status, 200) << report.problem;
        const auto names = partNames(report);
        for (const char* part : {"signal.vzrrecord", "signal.vzrrecord.symbolicated", "metadata.vzrrecord",
                                 "binary_images.vzrrecord"})
            EXPECT_TRUE(has(names, part)) << part;
    }
    EXPECT_EQ(sent, std::multiset<std::string>(ids.begin(), ids.end())) << last.output;
    EXPECT_TRUE(fs::is_empty(processing));
    EXPECT_TRUE(fs::is_empty(prepared));
}

// A crashed run's record that cannot be read now (EIO) in the launch that packages its report: the gzip copy
// the packaging writes beside it, or the record itself. The gzip copy is not read again: the part is made of
// the bytes compressed, so the report goes whole at once (before, the part went missing without a word, the
// package was sent without the record and the report folder removed, so no later launch sent it). A record
// that cannot be read holds its report back whole for a later launch. Either way the report reaches the
// service once, with its record.
TEST_F(CrashRelaunchTest, ARecordThatCannotBeReadNowAsItIsPackagedStillReachesTheServiceOnceWithIt) {
    const struct {
        const char* name;
        const char* unreadable;
        bool heldBack;
    } cases[] = {
        {"gzip-copy", "*/signal.vzrrecord.gz", false},
        {"record", "*/signal.vzrrecord", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string app = makeApp(std::string("unreadable-") + c.name);
        const RelaunchRun first = crash(app, "segv");
        ASSERT_TRUE(WIFSIGNALED(first.status)) << first.status << " " << first.output;
        const std::string execution = first.line("execution ");
        ASSERT_FALSE(execution.empty());
        const std::string processing = reportRoot(app) + "/processing";
        const std::string prepared = reportRoot(app) + "/prepared";
        const auto sentOf = [&] {
            std::vector<devserver::CrashReportService::Report> sent;
            for (const auto& report : reports->reports())
                if (report.reportId == execution)
                    sent.push_back(report);
            return sent;
        };

        unreadableNow = c.unreadable;
        const RelaunchRun faulted = relaunchUntil(app, [&] {
            return c.heldBack ? fs::exists(processing + "/" + execution + "/.held-back")
                              : !sentOf().empty() && fs::is_empty(processing) && fs::is_empty(prepared);
        });
        unreadableNow.clear();
        if (c.heldBack) {
            EXPECT_TRUE(sentOf().empty()) << faulted.output;
            EXPECT_TRUE(fs::exists(processing + "/" + execution + "/signal.vzrrecord"));
        }
        const RelaunchRun next = relaunchUntil(
            app, [&] { return !sentOf().empty() && fs::is_empty(processing) && fs::is_empty(prepared); });
        const auto sent = sentOf();
        ASSERT_EQ(sent.size(), 1u) << faulted.output << next.output;
        EXPECT_EQ(sent[0].status, 200) << sent[0].problem;
        const auto* record = sent[0].part("signal.vzrrecord");
        ASSERT_TRUE(record) << "the package went without the record";
        EXPECT_NE(record->bytes.find("\"name\":\"SIGSEGV\""), std::string::npos);
        EXPECT_TRUE(sent[0].part("metadata.vzrrecord"));
    }
}

TEST_F(CrashRelaunchTest, APackageRefusedByTheServiceIsSentAtTheLaunchAfter) {
    const std::string app = makeApp("refused");
    const std::string execution = crashWithRefusedUpload(app);
    ASSERT_EQ(reports->reports().size(), 1u);
    EXPECT_EQ(reports->reports()[0].reportId, execution);
    // Kept for a later launch.
    EXPECT_EQ(std::distance(fs::directory_iterator(reportRoot(app) + "/prepared"), fs::directory_iterator()), 1);
    const std::string prepared = reportRoot(app) + "/prepared";
    relaunchUntil(app, [&] { return reports->reports().size() > 1 && fs::is_empty(prepared); });
    ASSERT_EQ(reports->reports().size(), 2u);
    EXPECT_EQ(reports->reports()[1].status, 200);
    EXPECT_EQ(reports->reports()[1].reportId, execution);
    EXPECT_TRUE(fs::is_empty(reportRoot(app) + "/prepared"));
}

// Reports of earlier launches, each with one record file damaged in one way, beside a sound one: the launch
// neither hangs on a FIFO nor reads a link to /dev/zero, removes what is no record file (with a line naming
// it), reads the rest as far as it is sound, and sends every report exactly once, the sound one whole.
TEST_F(CrashRelaunchTest, EachReportWithADamagedRecordIsStillSentOnceAndTheSoundOneWhole) {
    const std::string app = makeApp("damaged-records");
    const RelaunchRun first = crash(app, "cxx");
    ASSERT_TRUE(WIFSIGNALED(first.status)) << first.status << " " << first.output;
    const std::string execution = first.line("execution ");
    ASSERT_FALSE(execution.empty());
    const std::string active = reportRoot(app) + "/active/";
    const std::string saved = home.root() + "/damaged-records-report";
    fs::rename(active + execution, saved);
    for (const char* name : {"exception.vzrrecord", "signal.vzrrecord", "metadata.vzrrecord", "sdk.log"})
        ASSERT_TRUE(fs::is_regular_file(saved + "/" + name)) << name;

    struct Damaged {
        std::string id, file;
        Damage damage;
    };
    std::vector<Damaged> damaged;
    for (const char* file : {"exception.vzrrecord", "signal.vzrrecord", "metadata.vzrrecord", "sdk.log"}) {
        for (const Damage d : kDamages) {
            const std::string id = execution + "-" + std::to_string(damaged.size());
            copyReport(app, saved, execution, id);
            const uint64_t huge = std::string(file) == "metadata.vzrrecord" ? (2u << 20) : (65u << 20);
            damage(active + id + "/" + file, d, huge);
            damaged.push_back({id, file, d});
        }
    }
    const std::string sound = execution + "-sound";
    copyReport(app, saved, execution, sound);

    const std::string processing = reportRoot(app) + "/processing";
    const std::string prepared = reportRoot(app) + "/prepared";
    // Each of some thirty reports is symbolicated, packaged and sent in turn: more than a usual launch's
    // time.
    const RelaunchRun run = relaunchUntil(
        app,
        [&] {
            return reports->reports().size() >= damaged.size() + 1 && fs::is_empty(processing) &&
                   fs::is_empty(prepared);
        },
        120);
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.status;
    EXPECT_NE(run.output.find("stopped\n"), std::string::npos) << run.output;
    const std::string log = readText(app + "/upload.err");
    std::map<std::string, int> sent;
    for (const auto& report : reports->reports()) {
        sent[report.reportId.value_or("?")]++;
        EXPECT_EQ(report.status, 200) << report.reportId.value_or("?") << " " << report.problem;
        if (report.reportId != sound)
            continue;
        for (const char* part : {"exception.vzrrecord", "signal.vzrrecord", "signal.vzrrecord.symbolicated",
                                 "metadata.vzrrecord", "binary_images.vzrrecord", "sdk.log"})
            EXPECT_TRUE(has(partNames(report), part)) << part;
    }
    EXPECT_EQ(sent[sound], 1);
    for (const Damaged& d : damaged) {
        SCOPED_TRACE(d.file + " " + damageName(d.damage));
        EXPECT_EQ(sent[d.id], 1);
        const std::string path = active + d.id + "/" + d.file;
        const std::string line = "[Vuzidorazav:Crash] Removed the damaged report file " + path + ": ";
        // Metadata is four short lines: 2 MB more is no metadata this reporter wrote.
        const bool refused =
            refusedWhole(d.damage) || (d.damage == Damage::grown && d.file == "metadata.vzrrecord");
        EXPECT_EQ(log.find(line) != std::string::npos, refused) << log;
    }
    EXPECT_EQ(sent.size(), damaged.size() + 1);
}

// A launch marker that an earlier launch left as something else: the launch neither waits on a FIFO nor
// keeps a folder that would make every later launch count as failed; it removes it with a line and starts.
TEST_F(CrashRelaunchTest, ADamagedLaunchMarkerIsReplacedAndTheLaunchGoesOn) {
    for (const Damage d : {Damage::fifo, Damage::folder, Damage::linkToZero, Damage::randomBytes}) {
        SCOPED_TRACE(damageName(d));
        const std::string app = makeApp(std::string("marker-") + damageName(d));
        const std::string marker = reportRoot(app) + "/launchmarker";
        fs::create_directories(reportRoot(app));
        std::ofstream(marker) << "";
        damage(marker, d, 0);
        const RelaunchRun run = relaunchUntil(app, [&] { return !fs::exists(fs::symlink_status(marker)); });
        EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.status;
        EXPECT_NE(run.output.find("stopped\n"), std::string::npos) << run.output;
        EXPECT_FALSE(fs::exists(fs::symlink_status(marker))) << "removed on the main queue's first pass";
        const std::string log = readText(app + "/upload.err");
        const std::string line = "[Vuzidorazav:Crash] Removed the damaged launch marker " + marker + ": ";
        EXPECT_EQ(log.find(line) != std::string::npos, refusedWhole(d)) << log;
    }
}

// Packages an earlier launch left in "prepared", each damaged in one way, beside the sound one: only the
// sound one is sent (once); each damaged one is removed with a line and never reaches the service.
TEST_F(CrashRelaunchTest, OnlyTheSoundPackageLeftInPreparedIsSentAndEachDamagedOneIsRemoved) {
    const std::string app = makeApp("damaged-packages");
    const std::string execution = crashWithRefusedUpload(app);
    ASSERT_EQ(reports->reports().size(), 1u);
    const std::string prepared = reportRoot(app) + "/prepared";
    std::vector<fs::path> kept(fs::directory_iterator(prepared), fs::directory_iterator{});
    ASSERT_EQ(kept.size(), 1u);
    const std::string boundary = kept[0].stem().string();
    const std::string package = readText(kept[0].string());

    std::vector<std::pair<std::string, Damage>> damaged;
    for (const Damage d : kDamages) {
        const std::string name = "damaged-" + std::string(damageName(d)) + "-package";
        std::string copy = package;
        for (size_t at = copy.find(boundary); at != std::string::npos;
             at = copy.find(boundary, at + name.size()))
            copy.replace(at, boundary.size(), name);
        const std::string path = prepared + "/" + name + ".multipartmime";
        std::ofstream(path, std::ios::binary) << copy;
        damage(path, d, 129u << 20);
        damaged.emplace_back(path, d);
    }
    const RelaunchRun run =
        relaunchUntil(app, [&] { return reports->reports().size() > 1 && fs::is_empty(prepared); });
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.status;
    ASSERT_EQ(reports->reports().size(), 2u) << run.output;
    EXPECT_EQ(reports->reports()[1].status, 200) << reports->reports()[1].problem;
    EXPECT_EQ(reports->reports()[1].reportId, execution);
    EXPECT_TRUE(fs::is_empty(prepared));
    const std::string log = readText(app + "/upload.err");
    for (const auto& [path, d] : damaged) {
        SCOPED_TRACE(damageName(d));
        EXPECT_NE(log.find("[Vuzidorazav:Crash] Removed the damaged package " + path + ": "),
                  std::string::npos)
            << log;
    }
}

} // namespace
