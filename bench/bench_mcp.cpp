// "mcp/call" round trips to a local stdio MCP server (server-everything's echo, installed in
// tests/mcp/servers by `make test`) through the whole device path (the request handler, the
// hooks step with the switch off, the look-up of the running server, the JSON-RPC exchange,
// the reader of the server's output), side by side with the same server driven directly by a
// minimal line client in the same run, in turns. "x_direct" is the device path's time per call
// over the direct one's (median of the rounds' ratios; "x_direct_min" their least).
#include "bench/bench_support.hpp"
#include "core/mcp/listing.hpp"
#include "core/mcp/registry.hpp"
#include "core/session/request_handler.hpp"
#include "protocol/json_reader.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace {

using nlohmann::json;

const std::string everything_script =
    QV_SOURCE_DIR "/tests/mcp/servers/node_modules/@modelcontextprotocol/server-everything/dist/index.js";

// The yardstick: the server as a child with two pipes; each call is one line written and the
// lines read until the one that carries its id. Like any real client it reads each line as
// JSON to find the id (with the program's own JSON reader), not by looking for its text.
class LineClient {
  public:
    LineClient() {
        int input[2], output[2];
        if (::pipe(input) != 0 || ::pipe(output) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input[0], 0);
        posix_spawn_file_actions_adddup2(&actions, output[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addclose(&actions, input[1]);
        posix_spawn_file_actions_addclose(&actions, output[0]);
        std::string node = "node", script = everything_script, mode = "stdio";
        char* argv[] = {node.data(), script.data(), mode.data(), nullptr};
        if (posix_spawnp(&pid_, "node", &actions, nullptr, argv, environ) != 0) {
            throw std::runtime_error("cannot start node");
        }
        posix_spawn_file_actions_destroy(&actions);
        ::close(input[0]);
        ::close(output[1]);
        in_ = input[1];
        out_ = output[0];
        request(R"({"id":0,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},)"
                R"("clientInfo":{"name":"bench","version":"1"},"protocolVersion":"2025-06-18"}})",
                0);
        write_line(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    }
    ~LineClient() {
        ::close(in_);
        ::close(out_);
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }

    json request(const std::string& line, std::uint64_t id) {
        write_line(line);
        for (;;) {
            auto newline = buffer_.find('\n');
            while (newline == std::string::npos) {
                char chunk[65536];
                auto count = ::read(out_, chunk, sizeof chunk);
                if (count <= 0) throw std::runtime_error("the server ended");
                buffer_.append(chunk, static_cast<std::size_t>(count));
                newline = buffer_.find('\n');
            }
            auto answer = qv::protocol::json::read_text(std::string_view(buffer_).substr(0, newline));
            buffer_.erase(0, newline + 1);
            if (!answer || !answer->is_object()) continue;
            auto found = answer->find("id");
            if (found != answer->end() && found->is_number_unsigned() && found->get<std::uint64_t>() == id) {
                return std::move(*answer);
            }
        }
    }

  private:
    void write_line(std::string line) {
        line.push_back('\n');
        std::string_view rest = line;
        while (!rest.empty()) {
            auto written = ::write(in_, rest.data(), rest.size());
            if (written <= 0) throw std::runtime_error("write failed");
            rest.remove_prefix(static_cast<std::size_t>(written));
        }
    }

    pid_t pid_ = 0;
    int in_ = -1;
    int out_ = -1;
    std::string buffer_;
};

// Runs a task on the benchmark's own loop until it ends; the servers' readers keep the loop
// busy forever, so it is run one handler at a time.
template <typename T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
    std::optional<T> value;
    boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr error, T result) {
        if (error) std::rethrow_exception(error);
        value = std::move(result);
    });
    while (!value) io.run_one();
    return std::move(*value);
}

// The device path and the line client take turns, a round of calls each (the first of a round
// alternates), so that a drift of the machine or of either server's node hits both alike; each
// round gives one ratio, and the counters are the min and median of those ratios with each
// side's median time per call.
void mcp_echo_side_by_side(benchmark::State& state) {
    if (!std::filesystem::exists(everything_script)) {
        state.SkipWithError("server-everything is not installed (cd tests/mcp/servers && npm ci)");
        return;
    }
    LineClient client;
    std::uint64_t next_id = 1;
    auto line_call = [&] {
        const std::uint64_t id = next_id++;
        auto answer = client.request(R"({"id":)" + std::to_string(id) +
                                         R"(,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"message":"hi"},"name":"echo"}})",
                                     id);
        benchmark::DoNotOptimize(answer);
    };

    boost::asio::io_context io;
    qv::mcp::ServerConfig config{.name = "everything", .command = "exec node '" + everything_script + "' stdio",
                                 .url = {}, .env = {}};
    auto start = [](qv::mcp::ServerConfig config) -> boost::asio::awaitable<bool> {
        std::vector<qv::mcp::ServerConfig> servers{std::move(config)};
        co_await qv::mcp::set_mcp(std::move(servers));
        (void)co_await qv::mcp::mcp_tool_listing();
        co_return true;
    };
    run(io, start(config));
    // The listing waits only a moment for a starting server; on a busy machine the start can
    // take longer, and the calls are to be timed against a ready server, not its start.
    auto server_state = [] {
        auto& status = qv::mcp::mcp_status_lock();
        std::lock_guard lock(status.mutex);
        auto found = status.entries.find("everything");
        return found == status.entries.end() ? qv::mcp::McpState::connecting : found->second.state;
    };
    while (server_state() == qv::mcp::McpState::connecting) io.run_one();
    if (server_state() != qv::mcp::McpState::ready) {
        auto& status = qv::mcp::mcp_status_lock();
        std::lock_guard lock(status.mutex);
        const auto& error = status.entries["everything"].error;
        const std::string text = "server-everything did not start: " + error.value_or("");
        state.SkipWithError(text.c_str());
        return;
    }
    qv::session::RequestContext context;
    context.session.root = std::filesystem::temp_directory_path();
    const json params = {{"name", "everything__echo"}, {"arguments", {{"message", "hi"}}}};
    bool failed = false;
    auto device_call = [&] {
        qv::protocol::RpcRequest request{.id = 1, .method = "mcp/call", .params = params};
        auto outcome = run(io, qv::session::request_handler(context, std::move(request)));
        if (!outcome && !failed) {
            failed = true;
            state.SkipWithError(outcome.error().message().c_str());
        }
    };
    // Seconds per call of `calls` calls of one side.
    auto timed = [](auto& call, int calls) {
        const auto began = std::chrono::steady_clock::now();
        for (int i = 0; i < calls; ++i) call();
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count() / calls;
    };

    // Long enough rounds that both servers run at their steady pace: in rounds of 200 calls
    // (about 40 ms) the server that sat idle through the other side's round wakes slowly,
    // which doubles the time of a call on both sides, hides the device path's own share and
    // spreads the rounds' ratios from 0.4 to 1.4.
    constexpr int round_calls = 1000;
    // Both servers' code paths compiled by node before anything counts.
    timed(line_call, round_calls);
    timed(device_call, round_calls);
    std::vector<double> line_times, device_times, ratios;
    for (auto _ : state) {
        double line = 0, device = 0;
        if (ratios.size() % 2 == 0) {
            line = timed(line_call, round_calls);
            device = timed(device_call, round_calls);
        } else {
            device = timed(device_call, round_calls);
            line = timed(line_call, round_calls);
        }
        line_times.push_back(line);
        device_times.push_back(device);
        ratios.push_back(device / line);
    }
    if (!ratios.empty()) {
        state.counters["line_client_us"] = qv::bench::median(line_times) * 1e6;
        state.counters["device_us"] = qv::bench::median(device_times) * 1e6;
        state.counters["x_direct"] = qv::bench::median(ratios);
        state.counters["x_direct_min"] = *std::min_element(ratios.begin(), ratios.end());
    }
    auto stop = []() -> boost::asio::awaitable<bool> {
        std::vector<qv::mcp::ServerConfig> none;
        co_await qv::mcp::set_mcp(std::move(none));
        co_return true;
    };
    run(io, stop());
    // Lets the killed server be reaped.
    for (int i = 0; i < 100 && io.poll_one() > 0; ++i) {
    }
}

} // namespace

// Eleven rounds of 1,000 calls a side: one benchmark run gives eleven paired ratios.
BENCHMARK(mcp_echo_side_by_side)->Unit(benchmark::kMillisecond)->Iterations(11)->UseRealTime();
