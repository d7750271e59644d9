// bytes_get and bytes_put moving a 256 MiB file of random bytes part by part through the tool
// path (the executor, the pool, reading or writing, SHA-256 and base64; no network), beside the
// floor of the same work done by the system's own programs in the same run:
// `dd if=FILE bs=1M | sha256sum` as one whole run.
//
// Each pass moves the whole file; five passes each. The parts bytes_put receives are made
// before their call is timed (the cloud encodes them, not the device). bytes_put syncs every
// part to disk, as it must. At exit a summary gives the minimum and median pass in MB/s
// (10^6 bytes) and each tool's median as a share of the floor's median.
#include "core/tools/tool_executor.hpp"
#include "core/tools/transfer.hpp"

#include "base/base64.hpp"
#include "bench/bench_support.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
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
using Clock = std::chrono::steady_clock;

constexpr std::size_t transfer_file_bytes = 256ull << 20;
constexpr int pass_count = 5;

struct TransferFile {
    fs::path folder;
    fs::path path;

    TransferFile() {
        std::string pattern = (fs::temp_directory_path() / "qv-bench-transfer-XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        folder = fs::canonical(pattern);
        path = folder / "random.bin";
        std::mt19937_64 random(7);
        std::vector<std::uint64_t> block((1 << 20) / 8);
        std::ofstream out(path, std::ios::binary);
        for (std::size_t written = 0; written < transfer_file_bytes; written += 1 << 20) {
            for (auto& word : block) word = random();
            out.write(reinterpret_cast<const char*>(block.data()), 1 << 20);
        }
    }
    ~TransferFile() {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
};

TransferFile& transfer_file() {
    static TransferFile file;
    return file;
}

// The seconds of every pass, by name, printed as a summary at exit.
struct Summary {
    std::mutex mutex;
    std::map<std::string, std::vector<double>> passes;

    ~Summary() {
        if (passes.empty()) return;
        const double mb = static_cast<double>(transfer_file_bytes) / 1e6;
        const auto floor = passes.find("floor: dd bs=1M | sha256sum");
        std::printf("\ntransfer summary (%.0f MB file, %d passes each)\n", mb, pass_count);
        std::printf("%-32s %10s %12s %12s %10s\n", "", "min ms", "median ms", "median MB/s", "x_floor");
        for (auto& [name, runs] : passes) {
            const double best = *std::min_element(runs.begin(), runs.end());
            const double middle = qv::bench::median(runs);
            const double share = floor != this->passes.end() ? qv::bench::median(floor->second) / middle : 0;
            std::printf("%-32s %10.1f %12.1f %12.0f %10.2f\n", name.c_str(), best * 1e3,
                        middle * 1e3, mb / middle, share);
        }
    }
};

Summary& summary() {
    static Summary instance;
    return instance;
}

void record(const std::string& name, double seconds) {
    std::lock_guard lock(summary().mutex);
    summary().passes[name].push_back(seconds);
}

qv::tools::ToolOutcome call_tool(const std::string& name, nlohmann::json arguments) {
    boost::asio::io_context io;
    std::optional<qv::tools::ToolOutcome> outcome;
    qv::tools::ToolContext context{
        .root = transfer_file().folder,
        .consent = [](std::string, std::string) -> boost::asio::awaitable<qv::Result<void>> {
            co_return qv::Result<void>{};
        }};
    boost::asio::co_spawn(io, qv::tools::tool_executor(name, std::move(context), std::move(arguments), {}),
                          [&](std::exception_ptr failure, qv::tools::ToolOutcome result) {
                              if (failure) std::rethrow_exception(failure);
                              outcome.emplace(std::move(result));
                          });
    io.run();
    if (!outcome) throw std::runtime_error(name + " did not finish");
    return std::move(*outcome);
}

void floor_dd_sha256sum(benchmark::State& state) {
    const std::string command = "dd if=" + transfer_file().path.string() + " bs=1M status=none | sha256sum";
    for (auto _ : state) {
        const double seconds = qv::bench::run_seconds({"sh", "-c", command});
        state.SetIterationTime(seconds);
        record("floor: dd bs=1M | sha256sum", seconds);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * transfer_file_bytes));
}
BENCHMARK(floor_dd_sha256sum)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(pass_count);

// Every part from offset 0 until "last", as the cloud fetches a file.
void bytes_get_whole_file(benchmark::State& state) {
    for (auto _ : state) {
        const auto start = Clock::now();
        std::uint64_t offset = 0;
        for (;;) {
            auto part = call_tool("bytes_get", {{"path", "random.bin"}, {"offset", offset}});
            if (!part) {
                state.SkipWithError(part.error().message().c_str());
                return;
            }
            offset += qv::tools::transfer_part_bytes;
            if ((*part)["last"].get<bool>()) break;
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(seconds);
        record("bytes_get (tool path)", seconds);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * transfer_file_bytes));
}
BENCHMARK(bytes_get_whole_file)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(pass_count);

// Every part in order to a new file, the last one renaming it into place.
void bytes_put_whole_file(benchmark::State& state) {
    std::ifstream source(transfer_file().path, std::ios::binary);
    std::string part(qv::tools::transfer_part_bytes, '\0');
    for (auto _ : state) {
        source.clear();
        source.seekg(0);
        double seconds = 0;
        for (std::uint64_t offset = 0; offset < transfer_file_bytes; offset += part.size()) {
            source.read(part.data(), static_cast<std::streamsize>(part.size()));
            const bool last = offset + part.size() >= transfer_file_bytes;
            nlohmann::json arguments = {{"path", "copy.bin"},
                                        {"offset", offset},
                                        {"data", qv::base::encode_base64(part)},
                                        {"sum", qv::tools::sha256_hex(part)},
                                        {"last", last},
                                        {"size", transfer_file_bytes}};
            const auto start = Clock::now();
            auto answer = call_tool("bytes_put", std::move(arguments));
            seconds += std::chrono::duration<double>(Clock::now() - start).count();
            if (!answer) {
                state.SkipWithError(answer.error().message().c_str());
                return;
            }
        }
        state.SetIterationTime(seconds);
        record("bytes_put (tool path)", seconds);
        std::error_code ignored;
        fs::remove(transfer_file().folder / "copy.bin", ignored);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * transfer_file_bytes));
}
BENCHMARK(bytes_put_whole_file)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(pass_count);

} // namespace
