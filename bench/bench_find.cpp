// fs_search and fs_glob against ripgrep and fd in the same run, on the same warm trees: a
// generated tree of 10,000 source files (about 200 MB) with .gitignore files and ignored
// folders beside them, and this project's own checkout. Each case is run 7 times; the
// yardsticks run as whole processes with the same ignore rules (`rg --no-config`, hidden
// entries left out; `fdfind --glob`), once single-threaded (-j1) and once as they like.
//
// Our times are of grep_files and glob_files called in the process (no process start, which
// costs the yardsticks about a millisecond). A summary with min and median of every case and
// the ratios of medians is printed when the program ends: below 1 is faster than the
// yardstick.
#include "core/tools/find.hpp"
#include "core/tools/grep.hpp"

#include "bench/bench_support.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using qv::bench::median;
using qv::bench::run_seconds;
using Clock = std::chrono::steady_clock;

constexpr int runs = 7;

// Lines of code-like words; about one file in a hundred holds the needle.
std::string make_source(std::mt19937& random, std::size_t bytes, bool needle) {
    static const char* const words[] = {
        "int", "return", "value", "if", "(x)", "{", "}", "for", "std::string", "=", "+", "const",
        "auto", "result", "self", "def", "fn", "let", "mut", "match", "handler", "request",
        "buffer", "size_t", "nullptr", "->", "::", "while", "static", "void", "template<typename",
    };
    std::string text;
    text.reserve(bytes + 200);
    while (text.size() < bytes) {
        text.append(random() % 4 * 4, ' ');
        const std::size_t words_in_line = 3 + random() % 10;
        for (std::size_t i = 0; i < words_in_line; ++i) {
            text += words[random() % std::size(words)];
            text += ' ';
        }
        text += random() % 3 == 0 ? ";\n" : "\n";
        if (needle && random() % 200 == 0) text += "static int qv_needle_" + std::to_string(random() % 10000) + " = 1;\n";
    }
    return text;
}

void write(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Made once and kept, so later runs find it warm; a marker says it is complete.
const fs::path& generated_tree() {
    static const fs::path root = [] {
        const fs::path folder = fs::temp_directory_path() / "qv-bench-find-tree";
        if (fs::exists(folder / ".complete")) return folder;
        fs::remove_all(folder);
        std::mt19937 random(7);
        static const char* const extensions[] = {".c", ".h", ".cpp", ".py", ".rs", ".go", ".js"};
        write(folder / ".gitignore", "*.o\n/generated/\n");
        fs::create_directories(folder / ".git"); // a repository, so every tool reads .gitignore
        for (int top = 0; top < 100; ++top) {
            const fs::path dir = folder / ("mod" + std::to_string(top));
            write(dir / ".gitignore", "tmp_*\n");
            for (int sub = 0; sub < 5; ++sub) {
                for (int file = 0; file < 20; ++file) {
                    const std::string name = "src_" + std::to_string(file) + extensions[random() % 7];
                    const std::size_t size = 5'000 + random() % 30'000;
                    write(dir / ("part" + std::to_string(sub)) / name, make_source(random, size, random() % 100 == 0));
                }
                write(dir / ("part" + std::to_string(sub)) / "tmp_scratch.c", make_source(random, 20'000, true));
                write(dir / ("part" + std::to_string(sub)) / "obj.o", make_source(random, 20'000, true));
            }
        }
        for (int file = 0; file < 200; ++file)
            write(folder / "generated" / ("gen_" + std::to_string(file) + ".c"), make_source(random, 20'000, true));
        write(folder / ".complete", "");
        return folder;
    }();
    return root;
}

const fs::path& checkout() {
    static const fs::path root = fs::canonical(QV_SOURCE_DIR);
    return root;
}

struct Case {
    std::string name;
    const fs::path& (*tree)();
    enum class Tool { search, glob } tool;
    std::string pattern;
    bool literal = false;
    std::string mode;
};

const std::vector<Case>& cases() {
    static const std::vector<Case> all = {
        {"tree/literal/files", generated_tree, Case::Tool::search, "qv_needle_4711", true, "files"},
        {"tree/literal/content", generated_tree, Case::Tool::search, "qv_needle_4711", true, "content"},
        {"tree/regex/files", generated_tree, Case::Tool::search, "qv_needle_[0-9]+7 = [0-9]", false, "files"},
        {"tree/regex/content", generated_tree, Case::Tool::search, "qv_needle_[0-9]+7 = [0-9]", false, "content"},
        {"tree/glob", generated_tree, Case::Tool::glob, "*.rs"},
        {"checkout/literal/files", checkout, Case::Tool::search, "resolve_in_device_root", true, "files"},
        {"checkout/literal/content", checkout, Case::Tool::search, "resolve_in_device_root", true, "content"},
        {"checkout/regex/files", checkout, Case::Tool::search, "co_return fail\\(\"[a-z]+ ", false, "files"},
        {"checkout/regex/content", checkout, Case::Tool::search, "co_return fail\\(\"[a-z]+ ", false, "content"},
        {"checkout/glob", checkout, Case::Tool::glob, "*.cpp"},
    };
    return all;
}

std::vector<std::string> yardstick(const Case& c, bool single_thread) {
    const std::string root = c.tree().string();
    std::vector<std::string> argv;
    if (c.tool == Case::Tool::glob) {
        argv = {"fdfind", "--glob", c.pattern, root};
    } else {
        argv = {"rg", "--no-config"};
        if (c.literal) argv.push_back("-F");
        argv.push_back(c.mode == "files" ? "-l" : "-n");
        argv.push_back(c.pattern);
        argv.push_back(root);
    }
    if (single_thread) argv.insert(argv.begin() + 1, "-j1");
    return argv;
}

double run_ours(const Case& c) {
    const std::string root = c.tree().string();
    const auto start = Clock::now();
    if (c.tool == Case::Tool::glob) {
        auto result = qv::tools::glob_files(root, root, c.pattern, 1000);
        if (!result) throw std::runtime_error(result.error().message());
        benchmark::DoNotOptimize(result);
    } else {
        qv::tools::GrepOptions options{.pattern = c.pattern, .literal = c.literal, .mode = c.mode, .max = 1000};
        auto result = qv::tools::grep_files(root, root, options);
        if (!result) throw std::runtime_error(result.error().message());
        if (result->contains("truncated")) throw std::runtime_error(c.name + " was cut at the cap");
        benchmark::DoNotOptimize(result);
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Seconds of every run, by case and by runner.
std::map<std::string, std::map<std::string, std::vector<double>>>& samples() {
    static std::map<std::string, std::map<std::string, std::vector<double>>> all;
    return all;
}

struct Summary {
    // The samples are made first, so that they are still there when the summary is printed.
    Summary() { samples(); }
    ~Summary() {
        if (samples().empty()) return;
        std::printf("\n%-26s %-7s %9s %9s %9s %9s %9s %9s %8s %8s\n", "case", "", "qv min", "qv med", "-j1 min",
                    "-j1 med", "par min", "par med", "x -j1", "x par");
        for (const auto& [name, by_runner] : samples()) {
            const auto& ours = by_runner.at("qv");
            const auto& single = by_runner.at("j1");
            const auto& parallel = by_runner.at("par");
            auto ms = [](double s) { return s * 1000; };
            std::printf("%-26s %-7s %8.1fms %8.1fms %8.1fms %8.1fms %8.1fms %8.1fms %8.2f %8.2f\n", name.c_str(),
                        name.ends_with("glob") ? "fd" : "rg", ms(*std::min_element(ours.begin(), ours.end())),
                        ms(median(ours)), ms(*std::min_element(single.begin(), single.end())), ms(median(single)),
                        ms(*std::min_element(parallel.begin(), parallel.end())), ms(median(parallel)),
                        median(ours) / median(single), median(ours) / median(parallel));
        }
    }
} summary;

void find_case(benchmark::State& state, std::size_t index, int runner) {
    const Case& c = cases()[index];
    for (auto _ : state) {
        // rg answers 1 when nothing matched, which is no failure here.
        const double seconds = runner == 0 ? run_ours(c) : run_seconds(yardstick(c, runner == 1), 1);
        state.SetIterationTime(seconds);
        samples()[c.name][runner == 0 ? "qv" : runner == 1 ? "j1" : "par"].push_back(seconds);
    }
}

const bool registered = [] {
    for (std::size_t i = 0; i < cases().size(); ++i) {
        for (int runner = 0; runner < 3; ++runner) {
            const std::string name = "find/" + cases()[i].name + (runner == 0 ? "/qv" : runner == 1 ? "/j1" : "/par");
            benchmark::RegisterBenchmark(name.c_str(), find_case, i, runner)
                ->UseManualTime()
                ->Iterations(1)
                ->Repetitions(runs)
                ->ReportAggregatesOnly(true)
                ->Unit(benchmark::kMillisecond);
        }
    }
    return true;
}();

} // namespace
