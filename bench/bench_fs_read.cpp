// fs_read of a 100 MB UTF-8 file, page by page as the cloud pages through it with
// offset/limit, and decode_text_file of the same bytes in memory, side by side with two
// yardsticks run as whole processes in the same run: `cat FILE > /dev/null` (reading the file)
// and `iconv -f utf-8 -t utf-8 FILE > /dev/null` (reading and checking it as UTF-8). The file is
// written just before, so every reader finds it in the page cache.
//
// Every fs_read page reads and decodes the whole file, so a page's throughput is the file's
// size over the page's time. "x_cat" and "x_iconv" are the time of one page (or one decode)
// over the median time of one whole cat or iconv run: below 1 is faster than the yardstick.
// A summary with the same figures in MB/s (10^6 bytes) is printed when the program ends.
#include "core/tools/file_tools.hpp"
#include "core/tools/text_encoding.hpp"

#include "bench/bench_support.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using qv::bench::run_seconds;
using Clock = std::chrono::steady_clock;

constexpr std::size_t file_bytes = 100'000'000;

// Lines of 20 to 140 bytes of words, mostly ASCII with accented letters, dashes, Cyrillic,
// CJK and emoji among them (one word in ten), as source code and prose in many languages.
std::string make_text() {
    static const char* const ascii_words[] = {
        "the", "device", "reads", "files", "page", "by", "page", "while", "offset", "limit",
        "return", "value;", "if", "(x)", "{", "}", "for", "int", "std::string", "=", "+",
    };
    static const char* const other_words[] = {
        "caf\xC3\xA9", "na\xC3\xAFve", "\xC3\xBC" "ber", "\xE2\x80\x94", "\xE4\xB8\xAD\xE6\x96\x87",
        "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", "\xF0\x9F\x98\x80", "\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82",
    };
    std::mt19937 random(42);
    std::string text;
    text.reserve(file_bytes + 256);
    while (text.size() < file_bytes) {
        const std::size_t target = 20 + random() % 121;
        const std::size_t start = text.size();
        while (text.size() - start < target) {
            text += random() % 10 == 0 ? other_words[random() % std::size(other_words)]
                                       : ascii_words[random() % std::size(ascii_words)];
            text += ' ';
        }
        text += '\n';
    }
    return text;
}

struct TestFile {
    fs::path folder;
    fs::path path;
    std::string bytes;
    std::uint64_t lines = 0;

    TestFile() {
        std::string pattern = (fs::temp_directory_path() / "qv-bench-XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        folder = fs::canonical(pattern);
        path = folder / "big.txt";
        bytes = make_text();
        lines = static_cast<std::uint64_t>(std::count(bytes.begin(), bytes.end(), '\n'));
        std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    ~TestFile() {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
};

TestFile& test_file() {
    static TestFile file;
    return file;
}

std::vector<std::string> yardstick_command(const std::string& name) {
    const std::string file = test_file().path.string();
    if (name == "cat") return {"cat", file};
    return {"iconv", "-f", "utf-8", "-t", "utf-8", file};
}

// The median of seven whole runs (after one that warms up), measured once per program.
double yardstick_seconds(const std::string& name) {
    static std::mutex mutex;
    static std::map<std::string, double> measured;
    std::lock_guard lock(mutex);
    if (auto found = measured.find(name); found != measured.end()) return found->second;
    const auto argv = yardstick_command(name);
    (void)run_seconds(argv);
    std::vector<double> runs;
    for (int i = 0; i < 7; ++i) runs.push_back(run_seconds(argv));
    return measured[name] = qv::bench::median(std::move(runs));
}

// The figures of every benchmark, printed once more as a short table at exit.
struct Summary {
    std::mutex mutex;
    std::map<std::string, double> seconds_per_pass;
    ~Summary() {
        if (seconds_per_pass.empty()) return;
        const double cat = yardstick_seconds("cat");
        const double iconv = yardstick_seconds("iconv");
        const auto& bytes = test_file().bytes;
        const auto other = std::count_if(bytes.begin(), bytes.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
        std::printf("\nfs_read summary (%.0f MB file, %llu lines, %.1f%% of the bytes not ASCII; whole-run medians: "
                    "cat %.1f ms, iconv %.1f ms)\n",
                    bytes.size() / 1e6, static_cast<unsigned long long>(test_file().lines),
                    100.0 * static_cast<double>(other) / static_cast<double>(bytes.size()), cat * 1e3, iconv * 1e3);
        std::printf("%-28s %10s %10s %8s %8s\n", "", "ms/pass", "MB/s", "x_cat", "x_iconv");
        for (const auto& [name, seconds] : seconds_per_pass) {
            std::printf("%-28s %10.1f %10.0f %8.2f %8.2f\n", name.c_str(), seconds * 1e3,
                        test_file().bytes.size() / 1e6 / seconds, seconds / cat, seconds / iconv);
        }
    }
};

Summary& summary() {
    static Summary instance;
    return instance;
}

void report(benchmark::State& state, const std::string& name, double seconds_total) {
    const double per_pass = seconds_total / static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * test_file().bytes.size()));
    state.counters["x_cat"] = per_pass / yardstick_seconds("cat");
    state.counters["x_iconv"] = per_pass / yardstick_seconds("iconv");
    std::lock_guard lock(summary().mutex);
    summary().seconds_per_pass[name] = per_pass;
}

// One fs_read call run to its end on an io_context of its own (its file work runs on the pool).
nlohmann::json read_page(std::uint64_t offset) {
    boost::asio::io_context io;
    std::optional<qv::tools::ToolOutcome> outcome;
    qv::tools::ToolContext context{.root = test_file().folder, .consent = {}};
    nlohmann::json arguments = {{"path", "big.txt"}, {"offset", offset}};
    boost::asio::co_spawn(io, qv::tools::fs_read(std::move(context), std::move(arguments), {}),
                          [&](std::exception_ptr failure, qv::tools::ToolOutcome result) {
                              if (failure) std::rethrow_exception(failure);
                              outcome.emplace(std::move(result));
                          });
    io.run();
    if (!outcome || !*outcome) throw std::runtime_error("fs_read failed");
    return std::move(**outcome);
}

// Consecutive pages from the first line on, each at the previous page's next_offset.
void fs_read_paging_from_the_start(benchmark::State& state) {
    (void)test_file(); // made before the clock starts
    std::uint64_t offset = 1;
    const auto start = Clock::now();
    for (auto _ : state) {
        auto page = read_page(offset);
        offset = page.contains("next_offset") ? page["next_offset"].get<std::uint64_t>() : 1;
        benchmark::DoNotOptimize(page);
    }
    report(state, "fs_read pages from line 1", std::chrono::duration<double>(Clock::now() - start).count());
    state.counters["last_offset"] = static_cast<double>(offset);
}
BENCHMARK(fs_read_paging_from_the_start)->Unit(benchmark::kMillisecond)->UseRealTime();

// One page at a point of the file given in percent of its lines: the lines before it are
// skipped on every call.
void fs_read_page_at(benchmark::State& state) {
    const std::uint64_t offset =
        std::max<std::uint64_t>(1, test_file().lines * static_cast<std::uint64_t>(state.range(0)) / 100 - 10);
    const auto start = Clock::now();
    for (auto _ : state) {
        auto page = read_page(offset);
        benchmark::DoNotOptimize(page);
    }
    report(state, "fs_read page at " + std::to_string(state.range(0)) + "%",
           std::chrono::duration<double>(Clock::now() - start).count());
}
BENCHMARK(fs_read_page_at)->Arg(50)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();

// The decoding alone, of bytes already in memory, as a file read whole is decoded: checked
// and taken over as the text without a copy. Each pass gets a fresh copy, made untimed.
void decode_text_file_in_memory(benchmark::State& state) {
    const std::string& bytes = test_file().bytes;
    double seconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::string input = bytes;
        state.ResumeTiming();
        const auto start = Clock::now();
        auto decoded = qv::tools::decode_text_file(std::move(input));
        seconds += std::chrono::duration<double>(Clock::now() - start).count();
        if (!decoded || decoded->encoding != qv::tools::TextEncoding::Utf8) state.SkipWithError("not UTF-8");
        benchmark::DoNotOptimize(decoded);
        state.PauseTiming();
        decoded = qv::fail("freed untimed");
        state.ResumeTiming();
    }
    report(state, "decode_text_file", seconds);
}
BENCHMARK(decode_text_file_in_memory)->Unit(benchmark::kMillisecond)->UseRealTime();

// The yardsticks themselves, timed as whole runs.
void yardstick(benchmark::State& state, const std::string& name) {
    const auto argv = yardstick_command(name);
    for (auto _ : state) state.SetIterationTime(run_seconds(argv));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * test_file().bytes.size()));
}
BENCHMARK_CAPTURE(yardstick, cat_whole_run, std::string("cat"))->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK_CAPTURE(yardstick, iconv_whole_run, std::string("iconv"))->Unit(benchmark::kMillisecond)->UseManualTime();

} // namespace
