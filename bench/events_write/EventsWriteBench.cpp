// Recording one custom event of five attributes in an event log: the kit's write operation (attribute rules,
// line format, open, append, close) against nlohmann's dump of the same payload written to a descriptor kept
// open (goal: at most 5x). main prints the ratio after the runs.

#include "event_kit/ZDAEvent.hpp"
#include "event_kit/ZDAMetadata.hpp"
#include "event_kit/ZDAWriteEventOperation.hpp"
#include "platform/dispatch/Backend.hpp"
#include "platform/foundation/AppHome.hpp"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

namespace {

// main sets this to the temporary folder before any benchmark runs, and both benchmarks write
// their logs under it.
std::string& benchFolder() {
    static std::string folder;
    return folder;
}

// Nanoseconds per event for each side, keyed "ours" or "baseline". recordEvents fills it and main
// reads it after the runs to print the ratio.
std::map<std::string, double>& nsPerEvent() {
    static std::map<std::string, double> m;
    return m;
}

// Wall time from `start` to now, divided by the iteration count. For example, 0.002 s over 1000
// iterations gives 2000 ns per event.
void recordEvents(benchmark::State& state, const char* name, std::chrono::steady_clock::time_point start) {
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetItemsProcessed(state.iterations());
    nsPerEvent()[name] = seconds * 1e9 / static_cast<double>(state.iterations());
}

plat::Dictionary fiveAttributes() {
    return plat::Dictionary{{"screen", plat::Value("checkout")},
                            {"items", plat::Value(int64_t(3))},
                            {"total", plat::Value(59.9)},
                            {"coupon", plat::Value("SPRING")},
                            {"first_time", plat::Value(true)}};
}

void BM_ZDAWriteEventOperation(benchmark::State& state) {
    const plat::URL log = plat::URL::file(benchFolder() + "/ours.log");
    // The log starts empty for each run, so it does not grow from earlier runs.
    std::filesystem::remove(log.path());
    const ZDAMetadata metadata(ZDAMetadata::Fields{});
    const plat::Dictionary attributes = fiveAttributes();
    const auto start = std::chrono::steady_clock::now();
    // Each iteration builds a new event and operation, so every event pays for the attribute
    // rules, the line format, and an open, append and close of the log.
    for (auto _ : state) {
        auto event = std::make_shared<ZDACustomEvent>("purchase_done", attributes);
        ZDAWriteEventOperation op(event, metadata, log);
        op.main();
        benchmark::DoNotOptimize(op.success());
    }
    recordEvents(state, "ours", start);
}
BENCHMARK(BM_ZDAWriteEventOperation)->UseRealTime();

void BM_NlohmannDumpAndWrite(benchmark::State& state) {
    const std::string path = benchFolder() + "/baseline.log";
    // O_TRUNC empties any earlier baseline log. The descriptor stays open across all iterations,
    // unlike the kit's operation, which reopens the log per event.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        state.SkipWithError("cannot open the baseline log");
        return;
    }
    const nlohmann::json attributes = {
        {"screen", "checkout"}, {"items", 3}, {"total", 59.9}, {"coupon", "SPRING"}, {"first_time", true}};
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        // The event id is fixed, so only the dump and the write are timed, not the making of an
        // id.
        nlohmann::json payload = {{"eventId", "1B4E28BA-2FA1-11D2-883F-0016D3CCA427"},
                                  {"custom_type", "purchase_done"},
                                  {"custom_attributes", attributes}};
        const std::string json = payload.dump();
        // Same line shape as the kit's: timestamp, type and JSON byte length separated by tabs,
        // then the JSON.
        const std::string line = "1500\tcustom\t" + std::to_string(json.size()) + "\t" + json + "\n";
        benchmark::DoNotOptimize(::write(fd, line.data(), line.size()));
    }
    recordEvents(state, "baseline", start);
    ::close(fd);
}
BENCHMARK(BM_NlohmannDumpAndWrite)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    plat::Backend::select(plat::BackendKind::threaded);
    char folder[] = "/tmp/events-write-bench-XXXXXX";
    if (!::mkdtemp(folder)) {
        return 1;
    }
    benchFolder() = folder;
    // Runs before any benchmark, so the kit's paths resolve under the temporary folder. The result
    // of createFolders is ignored.
    plat::AppHome::configure(std::string(folder) + "/home");
    (void)plat::AppHome::createFolders();

    benchmark::Initialize(&argc, argv);
    // An unknown flag ends the process with 1 before any run.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    auto& m = nsPerEvent();
    // Printed only when both sides ran; a filter that picks one benchmark prints nothing. For
    // example, 4000 ns over 1000 ns prints 4.00x.
    if (m.count("ours") && m.count("baseline")) {
        std::printf("event write: %.0f ns, nlohmann dump + write: %.0f ns, ratio %.2fx (goal <= 5x)\n", m["ours"],
                    m["baseline"], m["ours"] / m["baseline"]);
    }
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing; main still returns 0.
    std::filesystem::remove_all(folder, ec);
    return 0;
}
