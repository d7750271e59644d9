// exec of `true` through the whole tool path (the request handler's "tools/call", the hooks
// step with the switch off, the executor, consent, the sandbox decision, the child with its
// pipes and exit wait, the answer), side by side with `/bin/sh -c true` spawned directly with
// posix_spawn and waitpid in the same run. Commands run unsandboxed (full access, network on),
// as the yardstick does. "x_direct" is the tool path's time per call over the direct one's.
//
// Then the memory a foreground command costs while it writes 1 GB to its standard output:
// the program's peak resident size (VmHWM, reset before each run) above its size before the
// command, in KiB.
#include "core/session/request_handler.hpp"
#include "protocol/rpc.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>

extern char** environ;

namespace {

using nlohmann::json;

qv::session::RequestContext tool_context() {
    qv::session::RequestContext context;
    context.session.root = std::filesystem::temp_directory_path();
    context.session.consent = [](std::string, std::string) -> boost::asio::awaitable<qv::Result<void>> {
        co_return qv::Result<void>{};
    };
    context.tools = qv::session::built_in_tool_set();
    return context;
}

qv::tools::ToolOutcome call(boost::asio::io_context& io, const qv::session::RequestContext& context,
                            const json& params) {
    std::optional<qv::tools::ToolOutcome> outcome;
    qv::protocol::RpcRequest request{.id = 1, .method = "tools/call", .params = params};
    boost::asio::co_spawn(io, qv::session::request_handler(context, std::move(request)),
                          [&](std::exception_ptr error, qv::tools::ToolOutcome result) {
                              if (error) std::rethrow_exception(error);
                              outcome = std::move(result);
                          });
    io.restart();
    io.run();
    return std::move(*outcome);
}

double direct_seconds_per_call = 0;

void sh_true_direct(benchmark::State& state) {
    char sh[] = "/bin/sh", dash_c[] = "-c", command[] = "true";
    char* argv[] = {sh, dash_c, command, nullptr};
    const auto started = std::chrono::steady_clock::now();
    for (auto _ : state) {
        pid_t child = 0;
        if (posix_spawn(&child, "/bin/sh", nullptr, nullptr, argv, environ) != 0)
            throw std::runtime_error("posix_spawn failed");
        int status = 0;
        waitpid(child, &status, 0);
    }
    direct_seconds_per_call =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() /
        static_cast<double>(state.iterations());
    // By the wall clock: most of a call's time is spent waiting for the child.
    state.counters["calls_per_s"] = 1.0 / direct_seconds_per_call;
}

void exec_true_tool_path(benchmark::State& state) {
    boost::asio::io_context io;
    const auto context = tool_context();
    const json params = {{"name", "exec"}, {"arguments", {{"command", "true"}}}, {"access", "full"}};
    const auto started = std::chrono::steady_clock::now();
    for (auto _ : state) {
        auto outcome = call(io, context, params);
        if (!outcome || (*outcome)["code"] != 0) state.SkipWithError("exec of true failed");
    }
    const double per_call =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() /
        static_cast<double>(state.iterations());
    state.counters["calls_per_s"] = 1.0 / per_call;
    if (direct_seconds_per_call > 0) state.counters["x_direct"] = per_call / direct_seconds_per_call;
}

long status_kib(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(in, line))
        if (line.starts_with(prefix)) return std::stol(line.substr(prefix.size()));
    return -1;
}

void exec_writing_1_gb_memory(benchmark::State& state) {
    boost::asio::io_context io;
    const auto context = tool_context();
    const json params = {{"name", "exec"},
                         {"arguments", {{"command", "head -c 1000000000 /dev/zero"}}},
                         {"access", "full"},
                         {"timeout", 3600}};
    for (auto _ : state) {
        state.PauseTiming();
        std::ofstream("/proc/self/clear_refs") << "5"; // resets VmHWM to the current size
        const long idle = status_kib("VmRSS");
        state.ResumeTiming();
        auto outcome = call(io, context, params);
        state.PauseTiming();
        if (!outcome || (*outcome)["truncated"] != true) state.SkipWithError("the command failed");
        state.counters["peak_above_idle_KiB"] = static_cast<double>(status_kib("VmHWM") - idle);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 1'000'000'000);
}

// The sandbox is off for these runs whatever the environment says: the yardstick runs no
// sandbox either.
const bool sandbox_off = [] { return ::setenv("QAVO_SANDBOX", "off", 1) == 0; }();

} // namespace

BENCHMARK(sh_true_direct)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(exec_true_tool_path)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(exec_writing_1_gb_memory)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)->UseRealTime();
