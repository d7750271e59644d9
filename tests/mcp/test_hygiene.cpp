// Many changes of the configured servers and many killed servers leave no process, no file
// descriptor and no thread behind, as /proc shows.
#include "core/mcp/lifecycle.hpp"
#include "core/mcp/listing.hpp"
#include "core/mcp/server.hpp"
#include "mcp_test_support.hpp"
#include "runtime/timeout.hpp"
#include "tests/tools/proc_scan.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace qv::mcp {
namespace {

using nlohmann::json;
using test::run_on_runtime;

// A small MCP server in sh: every request is answered with {"tools": []}, which serves as the
// answer to "initialize" and to "tools/list" alike. It starts in a moment, so hundreds of starts
// stay quick.
const char* const tiny_server =
    "while IFS= read -r line; do case \"$line\" in *'\"id\":'*) id=${line#*'\"id\":'}; id=${id%%,*}; "
    "printf '{\"jsonrpc\":\"2.0\",\"id\":%s,\"result\":{\"tools\":[]}}\\n' \"$id\";; esac; done";

ServerConfig tiny(const std::string& name, int generation) {
    return ServerConfig{.name = name, .command = tiny_server, .url = {}, .env = {{"GENERATION", std::to_string(generation)}}};
}

std::size_t count_entries(const std::string& folder) {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++count;
    return count;
}

// Our children that have not been reaped yet, zombies included.
std::vector<pid_t> children() {
    std::vector<pid_t> found;
    const pid_t self = ::getpid();
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "stat");
        std::string stat;
        if (!std::getline(in, stat)) continue;
        auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(stat.substr(close + 1));
        char state = 0;
        pid_t parent = 0;
        fields >> state >> parent;
        if (parent == self) found.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return found;
}

std::shared_ptr<McpServer> running(const std::string& name) {
    return run_on_runtime([](std::string name) -> boost::asio::awaitable<std::shared_ptr<McpServer>> {
        auto& manager = mcp_manager();
        (void)co_await manager.mutex.lock();
        runtime::AsyncMutex::Guard guard(manager.mutex);
        auto found = manager.servers.find(name);
        co_return found == manager.servers.end() ? nullptr : found->second;
    }(name));
}

// Waits, a bounded while, until the runtime has reaped every child.
bool children_gone() {
    for (int tries = 0; tries < 4000; ++tries) {
        if (children().empty()) return true;
        run_on_runtime(runtime::sleep_for(std::chrono::milliseconds(5)));
    }
    return false;
}

TEST(McpHygiene, changes_and_killed_servers_leave_nothing_behind) {
    test::use_test_timings();
    mcp_timings().connecting_poll = std::chrono::milliseconds(5);
    // The first use sets up what lives for the program: the runtime's threads, the watch.
    run_on_runtime(set_mcp({tiny("warm", 0)}));
    (void)run_on_runtime(mcp_tool_listing());
    run_on_runtime(set_mcp({}));
    ASSERT_TRUE(children_gone());
    const std::size_t descriptors = count_entries("/proc/self/fd");
    const std::size_t threads = count_entries("/proc/self/task");

    for (int generation = 1; generation <= 200; ++generation) {
        run_on_runtime(set_mcp({tiny("a", generation), tiny("b", generation / 2)}));
        if (generation % 10 == 0) {
            auto listed = run_on_runtime(mcp_tool_listing());
            ASSERT_EQ(mcp_status_json()[0]["state"], "ready") << generation;
        }
    }
    (void)run_on_runtime(mcp_tool_listing());

    for (int kill = 0; kill < 100; ++kill) {
        auto server = running("a");
        ASSERT_NE(server, nullptr) << kill;
        const pid_t group = server->stdio->child->pid();
        ASSERT_EQ(::kill(-group, SIGKILL), 0);
        ASSERT_TRUE(test::wait_until_ended(server)) << kill;
        server.reset();
        EXPECT_EQ(run_on_runtime(mcp_watch_pass(test::manual_clock().now())), std::vector<std::string>{"a"});
        (void)run_on_runtime(mcp_tool_listing());
        ASSERT_EQ(mcp_status_json()[0]["state"], "ready") << kill;
    }

    run_on_runtime(set_mcp({}));
    EXPECT_TRUE(children_gone()) << children().size() << " children left";
    // The readers let go of their pipes once the children are gone.
    for (int tries = 0; tries < 2000 && count_entries("/proc/self/fd") > descriptors; ++tries) {
        run_on_runtime(runtime::sleep_for(std::chrono::milliseconds(5)));
    }
    EXPECT_EQ(count_entries("/proc/self/fd"), descriptors);
    EXPECT_EQ(count_entries("/proc/self/task"), threads);
}

} // namespace
} // namespace qv::mcp
