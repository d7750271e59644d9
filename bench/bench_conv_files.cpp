// A 100 MiB conversation through the dispatcher, as the page moves it: conv_write in 1 MiB
// parts (base64 in, as the page sends them), conv_end (sync, rename, digest), conv_digest, and
// conv_read back in 1 MiB parts (base64 out). Beside it, in the same run, the floor of the same
// work done by the system's own tools on the same bytes: `cat FILE > COPY` followed by
// `sha256sum COPY`. "x_floor" is the time of the round over the floor's time: the goal is at
// most 2 (at least half the floor's throughput).
#include "desktop/dispatcher.hpp"

#include "base/base64.hpp"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr std::size_t part_size = 1'048'576;
constexpr std::size_t parts = 100;
const std::string id = "0b1e2a10-1b2c-4d5e-8f90-a1b2c3d4e5f6";

struct Setup {
    std::filesystem::path folder;
    std::vector<std::string> encoded; // the parts as the page sends them
    std::filesystem::path raw;        // the same bytes in one file, for the floor

    Setup() {
        std::string pattern = (std::filesystem::temp_directory_path() / "qv-bench-conv-XXXXXX").native();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        folder = pattern;
        ::setenv("XDG_DATA_HOME", folder.c_str(), 1);
        std::mt19937_64 random(7);
        raw = folder / "raw.bin";
        std::ofstream out(raw, std::ios::binary);
        for (std::size_t i = 0; i < parts; ++i) {
            std::string bytes(part_size, '\0');
            for (std::size_t j = 0; j < part_size; j += 8) {
                const std::uint64_t word = random();
                std::memcpy(bytes.data() + j, &word, 8);
            }
            out << bytes;
            encoded.push_back(qv::base::encode_base64(bytes));
        }
    }
    ~Setup() {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
};

Setup& setup() {
    static Setup instance;
    return instance;
}

nlohmann::json call(const char* command, nlohmann::json arguments) {
    nlohmann::json value;
    bool ok = false;
    qv::desktop::dispatch(qv::desktop::CommandContext{}, command, std::move(arguments),
                          qv::desktop::Reply([&](qv::desktop::Answer answer) {
                              ok = answer.ok;
                              value = std::move(answer.value);
                          }));
    if (!ok) throw std::runtime_error(std::string(command) + ": " + value.dump());
    return value;
}

void BM_conversation_round(benchmark::State& state) {
    auto& s = setup();
    const nlohmann::json conv{{"account", "bench"}, {"id", id}};
    for (auto _ : state) {
        call("conv_begin", conv);
        for (const auto& part : s.encoded) {
            auto arguments = conv;
            arguments["data"] = part;
            call("conv_write", std::move(arguments));
        }
        auto end_arguments = conv;
        end_arguments["ok"] = true;
        call("conv_end", end_arguments);
        benchmark::DoNotOptimize(call("conv_digest", conv));
        for (std::size_t offset = 0;; offset += part_size) {
            auto arguments = conv;
            arguments["offset"] = offset;
            arguments["len"] = part_size;
            auto piece = call("conv_read", std::move(arguments));
            if (piece.get_ref<const std::string&>().empty()) break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * parts * part_size));
}
BENCHMARK(BM_conversation_round)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

void BM_floor_cat_and_sha256sum(benchmark::State& state) {
    auto& s = setup();
    const std::string command = "cat '" + s.raw.native() + "' > '" + (s.folder / "copy.bin").native() +
                                "' && sha256sum '" + (s.folder / "copy.bin").native() + "' > /dev/null";
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) throw std::runtime_error("the floor failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * parts * part_size));
}
BENCHMARK(BM_floor_cat_and_sha256sum)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

} // namespace
