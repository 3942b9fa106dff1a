// The HTTP client's hot paths against their natural baselines in the same run:
// - URLEncoding of 10,000 parameters and percentEscape of 10 MB against curl_easy_escape on the same text;
// - MultipartFormData.encodeToData of 100 MB against building the same bytes in memory by hand;
// - writeEncodedDataToFile of a 1 GB file part against fread/fwrite with 64 KiB buffers.
// Run each benchmark in a process of its own (`bench/run-paired` does), so that neither side meets a heap
// the other warmed.
// ZAVORIDA_BENCH_FILE_MB overrides the size of the file benchmark (default 1024).

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "http_client/MultipartFormData.hpp"
#include "http_client/ParameterEncoding.hpp"

namespace {

namespace fs = std::filesystem;
using Zavorida::MultipartFormData;
using Zavorida::ParameterDictionary;
using Zavorida::URLEncoding;

constexpr std::size_t kChunk = 64 * 1024;

// Text with the mix a query sees: letters, digits, spaces, reserved characters and some UTF-8.
std::string mixedText(std::size_t size) {
    // The pattern mixes letters, digits, spaces, reserved characters and the multi-byte characters
    // ü and €, so every encoder meets both characters it keeps and characters it escapes.
    static const std::string pattern = "name=Ann Smith&city=Zürich/€?q=a+b;c:d#e[0]@x!y$z'(1)*2,3 value-._~ ";
    std::string text;
    // The extra pattern length covers the last append, which can pass size by up to one pattern,
    // so the loop never reallocates.
    text.reserve(size + pattern.size());
    while (text.size() < size) {
        text += pattern;
    }
    // Truncating to exactly size can split a multi-byte character, which the loop below repairs.
    text.resize(size);
    // Keep the cut inside ASCII so the text stays valid UTF-8.
    while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0x80)) {
        text.pop_back();
    }
    // The result can be a few bytes shorter than size when the cut fell inside ü or €; the byte
    // counters use the returned text's size, so they stay exact.
    return text;
}

// The same 10,000 pairs are held twice: in the library's dictionary for URLEncoding, and as a
// vector the curl baseline walks. The keys are zero-padded, so the vector is in ascending key
// order.
struct Parameters {
    ParameterDictionary dictionary;
    std::vector<std::pair<std::string, std::string>> sorted;
};

// The static is built once, on the first call, which each benchmark makes before its timed loop,
// so building the parameters is never measured.
const Parameters& tenThousandParameters() {
    static const Parameters parameters = [] {
        Parameters p;
        for (int i = 0; i < 10000; ++i) {
            char key[32];
            // Five-digit zero padding makes string order match numeric order, e.g. i = 42 gives
            // key00042, which sorts before key00100.
            std::snprintf(key, sizeof key, "key%05d", i);
            // Each value carries a space, '&', '=', '/' and '€', so every pair needs escaping.
            std::string value = "value " + std::to_string(i) + " & more=text/€";
            p.dictionary.set(key, value);
            p.sorted.emplace_back(key, value);
        }
        return p;
    }();
    return parameters;
}

// The escaped text is copied into a std::string and libcurl's buffer is released with curl_free.
// That copy is part of the baseline's measured cost.
std::string curlEscape(CURL* curl, const std::string& text) {
    char* escaped = curl_easy_escape(curl, text.data(), static_cast<int>(text.size()));
    std::string result(escaped);
    curl_free(escaped);
    return result;
}

void BM_URLEncoding_QueryOf10000Parameters(benchmark::State& state) {
    const auto& parameters = tenThousandParameters();
    URLEncoding encoding;
    for (auto _ : state) {
        benchmark::DoNotOptimize(encoding.makeQueryString(parameters.dictionary));
    }
}
BENCHMARK(BM_URLEncoding_QueryOf10000Parameters)->Unit(benchmark::kMillisecond);

void BM_Baseline_CurlEscapeOf10000Parameters(benchmark::State& state) {
    const auto& parameters = tenThousandParameters();
    // The handle is created once, outside the timed loop, and freed after it, so handle setup is
    // not measured.
    CURL* curl = curl_easy_init();
    for (auto _ : state) {
        std::string query;
        // Key and value are escaped separately and joined as key=value pairs, with '&' only
        // between pairs, giving the shape of a query string.
        for (const auto& [key, value] : parameters.sorted) {
            if (!query.empty()) {
                query += '&';
            }
            query += curlEscape(curl, key);
            query += '=';
            query += curlEscape(curl, value);
        }
        benchmark::DoNotOptimize(query);
    }
    curl_easy_cleanup(curl);
}
BENCHMARK(BM_Baseline_CurlEscapeOf10000Parameters)->Unit(benchmark::kMillisecond);

const std::string& tenMegabytes() {
    static const std::string text = mixedText(10 * 1024 * 1024);
    return text;
}

void BM_PercentEscape_10MB(benchmark::State& state) {
    const std::string& text = tenMegabytes();
    for (auto _ : state) {
        benchmark::DoNotOptimize(URLEncoding::percentEscape(text));
    }
    // The byte counter uses input bytes, not escaped output, so MB/s compares directly with the
    // curl baseline below.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_PercentEscape_10MB)->Unit(benchmark::kMillisecond);

void BM_Baseline_CurlEscape_10MB(benchmark::State& state) {
    const std::string& text = tenMegabytes();
    CURL* curl = curl_easy_init();
    for (auto _ : state) {
        benchmark::DoNotOptimize(curlEscape(curl, text));
    }
    curl_easy_cleanup(curl);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Baseline_CurlEscape_10MB)->Unit(benchmark::kMillisecond);

// Multipart

class TempDir {
public:
    TempDir() {
        // mkdtemp rewrites the trailing XXXXXX in place, which is why it gets a mutable
        // std::string through data().
        std::string pattern = (fs::temp_directory_path() / "zavorida-bench-XXXXXX").string();
        // path_ is set only when mkdtemp succeeds.
        if (::mkdtemp(pattern.data())) {
            path_ = pattern;
        }
    }
    ~TempDir() {
        // The error_code overload keeps the destructor from throwing when removal fails.
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// ru_maxrss is the peak resident size, not the current one. It only grows, so subtracting two
// readings gives the growth of the peak.
long maxRSSKilobytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

constexpr std::size_t kMemoryBody = 100u * 1024 * 1024;

// Builds a one-part form with the same arguments the benchmark uses. The in-memory baseline calls
// it once, untimed, to obtain reference bytes.
plat::Data encodedForm(const plat::Data& payload) {
    MultipartFormData form;
    form.appendDataWithFileName(payload, "file", "payload.bin", "application/octet-stream");
    return form.encodeToData();
}

void BM_Multipart_EncodeToData_100MB(benchmark::State& state) {
    // The payload is allocated once, before the loop, and shared by all rounds.
    const plat::Data payload(kMemoryBody, 'x');
    for (auto _ : state) {
        // Building the form and appending the part are paused, so only encodeToData is timed.
        state.PauseTiming();
        MultipartFormData form;
        form.appendDataWithFileName(payload, "file", "payload.bin", "application/octet-stream");
        state.ResumeTiming();
        const plat::Data body = form.encodeToData();
        // The encoded body must be larger than the payload because the part's head and closing
        // boundary are added. Any other size aborts the run.
        if (body.size() <= kMemoryBody) {
            std::abort();
        }
        benchmark::DoNotOptimize(body.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMemoryBody));
}
BENCHMARK(BM_Multipart_EncodeToData_100MB)->Unit(benchmark::kMillisecond)->Iterations(3);

// The same bytes built in memory by hand: the part's head, the payload and the closing boundary copied
// into one buffer of the right size.
void BM_Baseline_InMemory_100MB(benchmark::State& state) {
    const plat::Data payload(kMemoryBody, 'x');
    const plat::Data reference = encodedForm(payload);
    // Finds the payload's start by searching for its first 64 bytes. The payload is all 'x', so
    // this finds the first run of 64 'x' and assumes the head has none. The head is everything
    // before that point, and the tail is everything past the payload's length.
    const auto at = std::search(reference.begin(), reference.end(), payload.begin(), payload.begin() + 64);
    const plat::Data head(reference.begin(), at);
    const plat::Data tail(at + static_cast<std::ptrdiff_t>(payload.size()), reference.end());
    for (auto _ : state) {
        plat::Data body;
        body.reserve(head.size() + payload.size() + tail.size());
        body.insert(body.end(), head.begin(), head.end());
        body.insert(body.end(), payload.begin(), payload.end());
        body.insert(body.end(), tail.begin(), tail.end());
        // The hand-built body must have exactly the reference's size, or the run aborts.
        if (body.size() != reference.size()) {
            std::abort();
        }
        benchmark::DoNotOptimize(body.data());
    }
    // Counts payload bytes only, as the multipart benchmark does, so the two MB/s figures compare
    // directly.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMemoryBody));
}
BENCHMARK(BM_Baseline_InMemory_100MB)->Unit(benchmark::kMillisecond)->Iterations(3);

std::size_t fileBenchBytes() {
    const char* env = std::getenv("ZAVORIDA_BENCH_FILE_MB");
    // The value is read in MiB, and an unset variable gives 1024. For example, "16" gives 16 ×
    // 1024 × 1024 = 16777216 bytes. atol turns a non-numeric value into 0.
    return static_cast<std::size_t>(env ? std::atol(env) : 1024) * 1024 * 1024;
}

// The file part of the file benchmarks, written once and removed at exit.
struct SourceFile {
    // Members are initialized in declaration order: dir, then size, then path. The TempDir
    // therefore exists before path reads dir.path(), and reordering the fields would break this.
    SourceFile() : size(fileBenchBytes()), path(dir.path() / "source.bin") {
        FILE* out = std::fopen(path.c_str(), "wb");
        std::vector<char> block(kChunk, 'y');
        // Writes whole kChunk blocks and trims the last one. For example, a size of 100000 gives
        // 65536 bytes and then 34464.
        for (std::size_t at = 0; at < size; at += kChunk) {
            std::fwrite(block.data(), 1, std::min(kChunk, size - at), out);
        }
        std::fclose(out);
    }
    TempDir dir;
    std::size_t size;
    fs::path path;
};

const SourceFile& sourceFile() {
    // Created once per process, on first use. The TempDir member removes the file and its folder
    // at exit.
    static const SourceFile source;
    return source;
}

void BM_Multipart_WriteEncodedDataToFile(benchmark::State& state) {
    const SourceFile& source = sourceFile();
    // The reading is taken after the source file exists, so creating it is not counted in the
    // growth.
    const long rssBefore = maxRSSKilobytes();
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Each round writes to a new name (form0, form1, …) inside the same temporary folder.
        const fs::path target = source.dir.path() / ("form" + std::to_string(round++));
        MultipartFormData form;
        form.appendFile(plat::URL::file(source.path.string()), "file");
        state.ResumeTiming();
        form.writeEncodedDataToFile(plat::URL::file(target.string()));
        state.PauseTiming();
        fs::remove(target);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * source.size));
    // Peak RSS growth in MiB over all rounds. For example, 512000 KB of growth reports 500.
    state.counters["maxRSSGrowthMB"] = static_cast<double>(maxRSSKilobytes() - rssBefore) / 1024.0;
}
BENCHMARK(BM_Multipart_WriteEncodedDataToFile)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_Baseline_FreadFwrite64K_File(benchmark::State& state) {
    const SourceFile& source = sourceFile();
    std::vector<char> buffer(kChunk);
    int round = 0;
    for (auto _ : state) {
        const fs::path target = source.dir.path() / ("copy" + std::to_string(round++));
        FILE* in = std::fopen(source.path.c_str(), "rb");
        FILE* out = std::fopen(target.c_str(), "wb");
        // setvbuf must be called before any I/O on the stream. It gives the output the same 64 KiB
        // buffer size as the read buffer.
        std::setvbuf(out, nullptr, _IOFBF, kChunk);
        std::size_t n;
        // Copies until fread returns 0, at end of file.
        while ((n = std::fread(buffer.data(), 1, buffer.size(), in)) > 0) {
            std::fwrite(buffer.data(), 1, n, out);
        }
        std::fclose(in);
        std::fclose(out);
        // Opening, copying and closing are timed; only removing the copy is paused.
        state.PauseTiming();
        fs::remove(target);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * source.size));
}
BENCHMARK(BM_Baseline_FreadFwrite64K_File)->Unit(benchmark::kMillisecond)->Iterations(2);

} // namespace

// BENCHMARK_MAIN supplies main, which runs every registered benchmark unless a filter is given.
BENCHMARK_MAIN();
