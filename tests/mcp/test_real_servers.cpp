// Real MCP servers from npm (tests/mcp/servers): server-everything over stdio and as a
// Streamable HTTP endpoint on loopback, and server-filesystem over stdio, each started once
// per test case through set_mcp and then used for several checks.
#include "core/mcp/lifecycle.hpp"
#include "core/mcp/listing.hpp"
#include "core/mcp/server.hpp"
#include "core/mcp/tool_call.hpp"
#include "mcp_test_support.hpp"
#include "runtime/process.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <span>

namespace qv::mcp {
namespace {

using nlohmann::json;
using test::run_on_runtime;

void set(std::vector<ServerConfig> servers) { run_on_runtime(set_mcp(std::move(servers))); }
json listing() { return run_on_runtime(mcp_tool_listing()); }

// An error here means the call itself failed; a tool that reports its own failure can still come
// back as a value, so callers check both.
Result<json> call_tool(const std::string& name, json arguments) {
    return run_on_runtime(mcp_call_tool(name, std::nullopt, std::move(arguments)));
}

// Gives an empty string when there is no content array or no text item, so a missing answer shows
// up as a failed comparison, not as an exception.
std::string first_text(const json& result) {
    if (!result.is_object() || !result.contains("content")) return {};
    for (const auto& item : result["content"]) {
        if (item.value("type", "") == "text") return item.value("text", "");
    }
    return {};
}

// The pointer refers into the caller's listing, so that listing must be a named value that
// outlives it; passing the result of listing() directly would leave the pointer dangling. The item
// must carry a name, because a const lookup of an absent key is not checked.
const json* listed(const json& listing, const std::string& name) {
    for (const auto& item : listing["tools"]) {
        if (item["name"] == name) return &item;
    }
    return nullptr;
}

std::shared_ptr<McpServer> running(const std::string& name) {
    // The name is a parameter of the coroutine, not a capture: parameters are kept in the
    // coroutine's own frame, while captures stay in the lambda object.
    return run_on_runtime([](std::string name) -> boost::asio::awaitable<std::shared_ptr<McpServer>> {
        auto& manager = mcp_manager();
        (void)co_await manager.mutex.lock();
        runtime::AsyncMutex::Guard guard(manager.mutex);
        auto found = manager.servers.find(name);
        // The shared pointer is copied while the guard is still in scope, so the caller co-owns
        // the server and can use it after the manager is unlocked. An unknown name gives null.
        co_return found == manager.servers.end() ? nullptr : found->second;
    }(name));
}

// Returns a copy made under the mutex, so callers can inspect it without holding the lock. A name
// with no entry makes at() throw.
McpServerStatus status_of(const std::string& name) {
    auto& status = mcp_status_lock();
    std::lock_guard lock(status.mutex);
    return status.entries.at(name);
}

class RealMcpServers : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { test::use_test_timings(); }
    void SetUp() override { QV_REQUIRE_NPM_SERVERS(); }
    // Runs even when an ASSERT has left the test early, so the servers of a failed test are not
    // carried into the next one.
    void TearDown() override { set({}); }
};

TEST_F(RealMcpServers, everything_over_stdio_lists_calls_fails_and_comes_back_after_a_kill) {
    set({ServerConfig{.name = "everything", .command = "node '" + test::everything_script() + "' stdio", .url = {}, .env = {}}});
    auto tools = listing();
    // The state is checked before any tool is looked up, so a server that failed to start reports
    // its own error here and not just a missing tool.
    ASSERT_EQ(status_of("everything").state, McpState::ready) << status_of("everything").error.value_or("");
    // A tool is listed as the server's name, two underscores and the tool's own name; the
    // "original" field keeps the last part alone, here "echo".
    const json* echo = listed(tools, "everything__echo");
    ASSERT_NE(echo, nullptr) << tools.dump();
    EXPECT_EQ((*echo)["description"], "[everything on the user's computer] Echoes back the input string");
    EXPECT_EQ((*echo)["original"], "echo");
    EXPECT_EQ((*echo)["inputSchema"]["properties"]["message"]["type"], "string");
    ASSERT_NE(listed(tools, "everything__get-sum"), nullptr);

    auto echoed = call_tool("everything__echo", json{{"message", "hello"}});
    ASSERT_TRUE(echoed) << echoed.error().message();
    EXPECT_EQ(first_text(*echoed), "Echo: hello");

    auto sum = call_tool("everything__get-sum", json{{"a", 2}, {"b", 3}});
    ASSERT_TRUE(sum) << sum.error().message();
    // Only the digit is looked for, since 2 + 3 = 5 must appear but the wording around it belongs
    // to the server.
    EXPECT_NE(first_text(*sum).find('5'), std::string::npos) << sum->dump();

    // A long operation sends notifications before its answer; only the answer counts.
    auto long_run = call_tool("everything__trigger-long-running-operation", json{{"duration", 1}, {"steps", 3}});
    ASSERT_TRUE(long_run) << long_run.error().message();
    EXPECT_NE(first_text(*long_run).find("completed"), std::string::npos) << long_run->dump();

    // A tool's own failure is a result the server marks; a call the server refuses is an error
    // named after the server.
    auto bad_arguments = call_tool("everything__echo", json::object());
    if (bad_arguments) {
        EXPECT_EQ((*bad_arguments)["isError"], true) << bad_arguments->dump();
    } else {
        EXPECT_TRUE(bad_arguments.error().message().starts_with("everything: ")) << bad_arguments.error().message();
    }
    // The prefix names a running server but the tool does not exist, so this exercises the refusal
    // beyond the choice of server.
    auto unknown = call_tool("everything__no-such-tool", json::object());
    if (unknown) {
        EXPECT_EQ((*unknown)["isError"], true) << unknown->dump();
    } else {
        EXPECT_TRUE(unknown.error().message().starts_with("everything: ")) << unknown.error().message();
    }

    // Killed from outside: the watch's pass marks it and starts it again.
    auto server = running("everything");
    ASSERT_NE(server, nullptr);
    const pid_t group = server->stdio->child->pid();
    // A negative pid signals the whole process group, so processes the command started within it
    // die too. This relies on the child leading its own group, which makes its pid the group's
    // number.
    ASSERT_EQ(::kill(-group, SIGKILL), 0);
    // A call on the dead server has to come back as an error, not wait for an answer that cannot
    // arrive.
    auto after_kill = run_on_runtime(mcp_rpc_call(server, "tools/list", json::object()));
    EXPECT_FALSE(after_kill);
    // The end must have been noticed before the watch pass runs, or the pass could still take the
    // server for a living one.
    ASSERT_TRUE(test::wait_until_ended(server));
    // Gives up the test's share of the killed server before the pass replaces it.
    server.reset();
    // The pass is run by hand with the manual clock's time, and the names it returns must be
    // exactly the one server that was killed.
    EXPECT_EQ(run_on_runtime(mcp_watch_pass(test::manual_clock().now())), std::vector<std::string>{"everything"});
    (void)listing();
    EXPECT_EQ(status_of("everything").state, McpState::ready);
    // A ready state alone would not show that the new process answers, so one more call goes
    // through it.
    auto again = call_tool("everything__echo", json{{"message", "back"}});
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(first_text(*again), "Echo: back");
}

TEST_F(RealMcpServers, filesystem_over_stdio_reads_a_file) {
    // The process id in the name keeps test runs going on at the same time out of each other's
    // folder.
    const auto folder = std::filesystem::temp_directory_path() / ("qv-mcp-fs-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the server can read it.
    std::ofstream(folder / "hello.txt") << "hello from the file\n";
    set({ServerConfig{.name = "files", .command = "node '" + test::filesystem_script() + "' '" + folder.string() + "'",
                      .url = {}, .env = {}}});
    auto tools = listing();
    ASSERT_EQ(status_of("files").state, McpState::ready) << status_of("files").error.value_or("");
    ASSERT_NE(listed(tools, "files__read_text_file"), nullptr) << tools.dump();
    auto read = call_tool("files__read_text_file", json{{"path", (folder / "hello.txt").string()}});
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(first_text(*read), "hello from the file\n");
    // This path lies outside the one folder given on the server's command line. Either form of
    // refusal is accepted: an error, or a result marked with isError.
    auto outside = call_tool("files__read_text_file", json{{"path", "/etc/hostname"}});
    if (outside) {
        EXPECT_EQ((*outside)["isError"], true) << outside->dump();
    }
    std::filesystem::remove_all(folder);
}

// Binds to port 0, which the zeroed address holds, so the system picks an unused port; getsockname
// then reads back the choice, and closing the socket frees it for the server.
std::uint16_t free_port() {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(listener);
    // The port is stored in network byte order: 8080 is 0x1F90, which a little-endian machine
    // would read as 0x901F without this conversion.
    return ntohs(address.sin_port);
}

// Starts server-everything's Streamable HTTP endpoint and waits for the line that says it
// listens.
boost::asio::awaitable<std::shared_ptr<runtime::Process>> start_http_everything(std::uint16_t port) {
    runtime::SpawnOptions options;
    options.argv = {"node", test::everything_script(), "streamableHttp"};
    // The current environment is the base and PORT is added to it, so node still finds the
    // variables it would normally inherit.
    options.environment = runtime::current_environment();
    options.environment.push_back("PORT=" + std::to_string(port));
    options.path_search = runtime::PathSearch::on;
    // Nobody reads standard output, so it is discarded; left as an unread pipe it could fill up
    // and block the server. The line waited for comes on standard error.
    options.stdout_mode = runtime::Stdio::null_device;
    auto process = runtime::Process::spawn(co_await boost::asio::this_coro::executor, options);
    if (!process) {
        ADD_FAILURE() << process.error().message();
        co_return nullptr;
    }
    auto errors = process->take_stderr();
    std::string seen;
    std::array<char, 4096> buffer{};
    // The text is gathered across reads because the phrase may be split, for example "listening
    // on" in one read and " port" in the next.
    while (seen.find("listening on port") == std::string::npos) {
        auto read = co_await errors->read_some(std::span<char>(buffer));
        // A failed read or zero bytes means the stream is finished, so the awaited line can no
        // longer come.
        if (!read || *read == 0) {
            ADD_FAILURE() << "the HTTP server ended: " << seen;
            co_return nullptr;
        }
        seen.append(buffer.data(), *read);
    }
    co_return std::make_shared<runtime::Process>(std::move(*process));
}

TEST_F(RealMcpServers, everything_over_loopback_http_keeps_its_session) {
    const auto port = free_port();
    auto process = run_on_runtime(start_http_everything(port));
    ASSERT_NE(process, nullptr);
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/mcp";
    set({ServerConfig{.name = "web", .command = {}, .url = url, .env = {}}});
    auto tools = listing();
    ASSERT_EQ(status_of("web").state, McpState::ready) << status_of("web").error.value_or("");
    ASSERT_NE(listed(tools, "web__echo"), nullptr);
    auto echoed = call_tool("web__echo", json{{"message", "over http"}});
    ASSERT_TRUE(echoed) << echoed.error().message();
    EXPECT_EQ(first_text(*echoed), "Echo: over http");
    auto server = running("web");
    ASSERT_NE(server, nullptr);
    {
        // The session id is read under its own mutex, and the inner block releases it before the
        // next call goes through the same server.
        std::lock_guard lock(server->http->session_mutex);
        EXPECT_TRUE(server->http->session_id.has_value());
    }
    auto long_run = call_tool("web__trigger-long-running-operation", json{{"duration", 1}, {"steps", 2}});
    ASSERT_TRUE(long_run) << long_run.error().message();
    EXPECT_NE(first_text(*long_run).find("completed"), std::string::npos) << long_run->dump();
    // An HTTP server is never found dead by the watch.
    EXPECT_TRUE(run_on_runtime(mcp_is_alive(server)));
    // The client side is dropped and the server list emptied first, while the endpoint is still
    // running; only then is its process killed.
    server.reset();
    set({});
    // This process was started by the test and not through set_mcp, so the test must end it.
    // Waiting after the kill collects the exit status and leaves no zombie.
    run_on_runtime([](std::shared_ptr<runtime::Process> process) -> boost::asio::awaitable<void> {
        (void)process->kill_group();
        (void)co_await process->wait();
    }(std::move(process)));
}

} // namespace
} // namespace qv::mcp
