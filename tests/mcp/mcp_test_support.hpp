// What the MCP tests share: the one runtime of the test program, the commands that start the
// scripted server and the real servers from npm, a clock the tests move by hand, and short
// durations so a test never waits for the real 30 or 600 seconds.
#pragma once

#include "core/mcp/lifecycle.hpp"
#include "core/mcp/registry.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timeout.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>

namespace qv::test {

inline runtime::Runtime& mcp_runtime() {
    static runtime::Runtime* instance = new runtime::Runtime;
    return *instance;
}

template <typename T>
T run_on_runtime(boost::asio::awaitable<T> task) {
    return mcp_runtime().block_on(std::move(task));
}

inline std::string script_server(const std::string& options = "") {
    std::string command = "/usr/bin/python3 " QV_SOURCE_DIR "/tests/peers/mcp_script_server.py";
    if (!options.empty()) command += " " + options;
    return command;
}

inline std::filesystem::path npm_servers() { return QV_SOURCE_DIR "/tests/mcp/servers/node_modules"; }

inline std::string everything_script() {
    return (npm_servers() / "@modelcontextprotocol/server-everything/dist/index.js").string();
}

inline std::string filesystem_script() {
    return (npm_servers() / "@modelcontextprotocol/server-filesystem/dist/index.js").string();
}

// The real servers are installed by `make test` (npm ci in tests/mcp/servers).
inline bool npm_servers_installed() {
    return std::filesystem::exists(everything_script()) && std::filesystem::exists(filesystem_script());
}

#define QV_REQUIRE_NPM_SERVERS()                                                                  \
    do {                                                                                          \
        if (!::qv::test::npm_servers_installed())                                                 \
            GTEST_FAIL() << "run `cd tests/mcp/servers && npm ci` first (make test does)";        \
    } while (false)

// A monotonic clock that moves only when told.
class ManualClock {
  public:
    ManualClock() : now_(runtime::Clock::now()) {}
    runtime::Clock::time_point now() const {
        std::lock_guard lock(mutex_);
        return now_;
    }
    void advance(std::chrono::seconds by) {
        std::lock_guard lock(mutex_);
        now_ += by;
    }

  private:
    mutable std::mutex mutex_;
    runtime::Clock::time_point now_;
};

inline ManualClock& manual_clock() {
    static ManualClock* clock = new ManualClock;
    return *clock;
}

// Short limits for every test of the program; the watch never runs by itself, tests run its
// passes by hand.
inline void use_test_timings() {
    auto& timings = mcp::mcp_timings();
    timings.handshake = std::chrono::seconds(20);
    timings.answer = std::chrono::seconds(20);
    timings.stderr_settle = std::chrono::milliseconds(200);
    timings.connecting_wait = std::chrono::seconds(30); // ends early once nothing connects
    timings.watch_period = std::chrono::hours(24);
    mcp::set_mcp_clock([] { return manual_clock().now(); });
}

// Waits (a bounded while) until a killed server is seen as ended: its output has closed or its
// process has been reaped. True when it was.
inline bool wait_until_ended(std::shared_ptr<mcp::McpServer> server) {
    return run_on_runtime([](std::shared_ptr<mcp::McpServer> server) -> boost::asio::awaitable<bool> {
        for (int tries = 0; tries < 10000; ++tries) {
            if (!co_await mcp::mcp_is_alive(server)) co_return true;
            (void)co_await runtime::sleep_for(std::chrono::milliseconds(2));
        }
        co_return false;
    }(std::move(server)));
}

} // namespace qv::test
