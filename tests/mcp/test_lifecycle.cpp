// The registry, the lifecycle, the retry watch, the listing and the device's tool call, with
// scripted servers started through set_mcp. The watch's passes are run by hand on a clock the
// test moves.
#include "core/mcp/lifecycle.hpp"
#include "core/mcp/listing.hpp"
#include "core/mcp/server.hpp"
#include "core/mcp/tool_call.hpp"
#include "mcp_test_support.hpp"
#include "protocol/json_writer.hpp"
#include "runtime/timeout.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <unistd.h>

namespace qv::mcp {
namespace {

using nlohmann::json;
using test::run_on_runtime;

ServerConfig script(const std::string& name, const std::string& options = "",
                    std::map<std::string, std::string> env = {}) {
    return ServerConfig{.name = name, .command = test::script_server(options), .url = {}, .env = std::move(env)};
}

// Copies the entry under the lock, so the result stays as it was while the runtime goes on. An
// unknown name gives a default entry; has_status tells the two apart.
McpServerStatus status_of(const std::string& name) {
    auto& status = mcp_status_lock();
    std::lock_guard lock(status.mutex);
    auto found = status.entries.find(name);
    return found == status.entries.end() ? McpServerStatus{} : found->second;
}

bool has_status(const std::string& name) {
    auto& status = mcp_status_lock();
    std::lock_guard lock(status.mutex);
    return status.entries.contains(name);
}

// Returns while the servers may still be connecting, so the tests call listing() before they look
// at the outcome.
void set(std::vector<ServerConfig> servers) { run_on_runtime(set_mcp(std::move(servers))); }

// The listing waits while a server is connecting, so after it every start has ended.
json listing() { return run_on_runtime(mcp_tool_listing()); }

// Without an original name the tool is taken from the part after "__". It need not be in the
// listing: the tests call pid, which the servers do not list.
Result<json> call_tool(const std::string& name, json arguments = json::object()) {
    return run_on_runtime(mcp_call_tool(name, std::nullopt, std::move(arguments)));
}

std::size_t running_count() {
    // The table is read under the manager's mutex, which is awaited on the runtime; Guard takes
    // over the lock already held and releases it.
    return run_on_runtime([]() -> boost::asio::awaitable<std::size_t> {
        auto& manager = mcp_manager();
        (void)co_await manager.mutex.lock();
        runtime::AsyncMutex::Guard guard(manager.mutex);
        co_return manager.servers.size();
    }());
}

// The registry and the statuses are shared by the whole program, so a test has to leave them empty
// for the next one; TearDown does that and checks that no server or status stays.
class McpLifecycle : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { test::use_test_timings(); }
    void TearDown() override {
        set({});
        EXPECT_EQ(running_count(), 0u);
        EXPECT_EQ(mcp_status_json(), json::array());
    }
};

// Entries with a blank name or command are dropped without a status. The dot of read.file is
// missing from the listed name, so "original" keeps the name the server knows.
TEST_F(McpLifecycle, set_mcp_starts_servers_and_the_status_and_listing_show_them) {
    set({script("files"), ServerConfig{.name = "  ", .command = "x", .url = {}, .env = {}},
         ServerConfig{.name = "blank", .command = "   ", .url = {}, .env = {}}});
    auto listed = listing();
    EXPECT_EQ(listed, json::parse(R"({"errors": [], "tools": [
        {"name": "files__echo", "description": "[files on the user's computer] Echoes",
         "inputSchema": {"type": "object"}, "original": "echo"},
        {"name": "files__readfile", "description": "[files on the user's computer] ",
         "inputSchema": {"type": "object"}, "original": "read.file"}]})"));
    auto status = mcp_status_json();
    ASSERT_EQ(status.size(), 1u);
    EXPECT_EQ(protocol::json::value_text(status[0]),
              R"({"error":null,"name":"files","since":)" + std::to_string(status[0]["since"].get<std::uint64_t>()) +
                  R"(,"state":"ready","tools":["echo","read.file"]})");
    EXPECT_GT(status[0]["since"].get<std::uint64_t>(), 0u);
}

TEST_F(McpLifecycle, the_same_list_again_restarts_nothing_and_a_changed_one_restarts_its_server) {
    set({script("a"), script("b")});
    (void)listing();
    // A process id shows which process answers: the same number means the server was left running,
    // another one that it was started anew.
    auto a_pid = call_tool("a__pid");
    auto b_pid = call_tool("b__pid");
    ASSERT_TRUE(a_pid && b_pid);
    set({script("a"), script("b")});
    (void)listing();
    EXPECT_EQ(call_tool("a__pid").value(), *a_pid);
    EXPECT_EQ(call_tool("b__pid").value(), *b_pid);

    set({script("a"), script("b", "", {{"K", "1"}})});
    (void)listing();
    EXPECT_EQ(call_tool("a__pid").value(), *a_pid);
    auto new_b = call_tool("b__pid");
    ASSERT_TRUE(new_b);
    EXPECT_NE(*new_b, *b_pid);
    EXPECT_EQ(status_of("b").state, McpState::ready);
}

// Follows one server through seven failed starts. The delay is 30 s after the first and has grown
// to 600 s after the sixth.
TEST_F(McpLifecycle, failed_starts_are_retried_by_the_watch_with_growing_delays) {
    set({script("bad", "--error-init")});
    (void)listing();
    auto entry = status_of("bad");
    EXPECT_EQ(entry.state, McpState::failed);
    EXPECT_EQ(entry.error, "bad: no thanks");
    EXPECT_EQ(entry.attempts, 1u);
    ASSERT_TRUE(entry.retry_at);
    EXPECT_EQ(*entry.retry_at, test::manual_clock().now() + std::chrono::seconds(30));
    EXPECT_EQ(mcp_status_json()[0]["error"], "bad: no thanks");

    // Not yet due: nothing starts.
    test::manual_clock().advance(std::chrono::seconds(29));
    EXPECT_TRUE(run_on_runtime(mcp_watch_pass(test::manual_clock().now())).empty());
    EXPECT_EQ(status_of("bad").state, McpState::failed);
    EXPECT_EQ(status_of("bad").attempts, 1u);

    for (std::uint32_t attempts = 2; attempts <= 6; ++attempts) {
        // The first step takes the clock from 29 s to 59 s, past the retry time of 30 s. From the
        // third attempt on it lands exactly on retry_at, so an entry counts as due at that very
        // moment.
        test::manual_clock().advance(std::chrono::seconds(mcp_retry_delay(attempts - 1)));
        (void)run_on_runtime(mcp_watch_pass(test::manual_clock().now()));
        (void)listing();
        entry = status_of("bad");
        EXPECT_EQ(entry.attempts, attempts);
        EXPECT_EQ(*entry.retry_at, test::manual_clock().now() + std::chrono::seconds(mcp_retry_delay(attempts)));
    }
    EXPECT_EQ(*status_of("bad").retry_at, test::manual_clock().now() + std::chrono::seconds(600));

    // set_mcp with the same list starts a failed server again at once, its count kept.
    set({script("bad", "--error-init")});
    (void)listing();
    EXPECT_EQ(status_of("bad").attempts, 7u);
}

TEST_F(McpLifecycle, an_ended_process_is_noticed_and_started_again_in_the_same_pass) {
    set({script("w")});
    (void)listing();
    auto w_pid = call_tool("w__pid");
    ASSERT_TRUE(w_pid);
    // The negative number signals the server's whole process group, so processes it started in
    // that group end too.
    ASSERT_EQ(::kill(-::getpgid(w_pid->get<pid_t>()), SIGKILL), 0);
    auto server = run_on_runtime([]() -> boost::asio::awaitable<std::shared_ptr<McpServer>> {
        auto& manager = mcp_manager();
        (void)co_await manager.mutex.lock();
        runtime::AsyncMutex::Guard guard(manager.mutex);
        // Indexing would insert an empty entry for an unknown name; "w" is known to be there. The
        // shared pointer keeps the record alive for the wait below.
        co_return manager.servers["w"];
    }());
    // Without the wait the pass could run before the end of the process has been seen, and find
    // nothing to do.
    ASSERT_TRUE(test::wait_until_ended(std::move(server)));
    auto names = run_on_runtime(mcp_watch_pass(test::manual_clock().now()));
    EXPECT_EQ(names, std::vector<std::string>{"w"});
    auto marked = status_of("w");
    EXPECT_TRUE(marked.state == McpState::failed || marked.state == McpState::connecting);
    (void)listing();
    EXPECT_EQ(status_of("w").state, McpState::ready);
    // A start that succeeds sets the count of failed attempts back to 0.
    EXPECT_EQ(status_of("w").attempts, 0u);
    auto restarted = call_tool("w__pid");
    ASSERT_TRUE(restarted);
    EXPECT_NE(*restarted, *w_pid);
}

TEST_F(McpLifecycle, a_dead_server_is_started_again_by_the_device_s_call) {
    set({script("d")});
    (void)listing();
    auto pid = call_tool("d__pid");
    ASSERT_TRUE(pid);
    auto server = run_on_runtime([]() -> boost::asio::awaitable<std::shared_ptr<McpServer>> {
        auto& manager = mcp_manager();
        (void)co_await manager.mutex.lock();
        runtime::AsyncMutex::Guard guard(manager.mutex);
        co_return manager.servers["d"];
    }());
    ASSERT_EQ(::kill(-::getpgid(pid->get<pid_t>()), SIGKILL), 0);
    ASSERT_TRUE(test::wait_until_ended(std::move(server)));
    // The record is still in the table (no watch pass ran); the call sees its end and starts
    // the server again itself.
    auto again = call_tool("d__pid");
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_NE(*again, *pid);
    EXPECT_EQ(status_of("d").state, McpState::ready);
}

TEST_F(McpLifecycle, the_device_s_call_says_why_a_tool_cannot_be_reached) {
    auto& timings = mcp_timings();
    const auto handshake = timings.handshake;
    // One second makes the silent server fail soon. The limits are shared by the program, so the
    // old value is put back once the listing has waited for that failure.
    timings.handshake = std::chrono::seconds(1);
    set({script("s"), script("slow", "--silent-init"), script("bad", "--error-init")});
    EXPECT_EQ(call_tool("files").error().message(), "not an MCP tool: files");
    // The name is split at the first "__": server a, tool b__t.
    EXPECT_EQ(call_tool("a__b__t").error().message(), "no MCP server named a on this computer");
    // A server still connecting is not started twice.
    EXPECT_EQ(call_tool("slow__echo").error().message(), "slow is not running");
    (void)listing();
    timings.handshake = handshake;
    EXPECT_EQ(status_of("slow").error, "slow did not start in 1 s");
    // A failed server is started again by the call, which reports the new failure.
    EXPECT_EQ(call_tool("bad__echo").error().message(), "bad: no thanks");
    EXPECT_EQ(status_of("bad").attempts, 2u);
    // Given an original name, the call uses it for the tool and takes just the server from
    // s__whatever.
    auto echoed = run_on_runtime(mcp_call_tool("s__whatever", "echo", json{{"message", "m"}}));
    ASSERT_TRUE(echoed);
    EXPECT_EQ((*echoed)["content"][0]["text"], "m");
}

TEST_F(McpLifecycle, a_start_abandoned_by_its_caller_does_not_stay_connecting) {
    auto& timings = mcp_timings();
    const auto handshake = timings.handshake;
    timings.handshake = std::chrono::seconds(1);
    set({script("slow", "--silent-init")});
    (void)listing(); // the first start fails after the handshake limit
    timings.handshake = handshake;
    const auto before = status_of("slow");
    ASSERT_EQ(before.state, McpState::failed);
    // The timeout of 300 ms cancels the start during the handshake, before the silent server can
    // fail in the usual way. The entry must still leave the connecting state, or the next listing
    // would wait for a start that nobody runs.
    auto abandoned = run_on_runtime(
        runtime::with_timeout(mcp_connect(script("slow", "--silent-init")), std::chrono::milliseconds(300)));
    EXPECT_FALSE(abandoned);
    auto entry = status_of("slow");
    EXPECT_EQ(entry.state, McpState::failed);
    EXPECT_EQ(entry.error, abandoned_start_text("slow"));
    // Due at once, without the growing delay of a start that failed.
    EXPECT_EQ(entry.retry_at, test::manual_clock().now());
    EXPECT_EQ(running_count(), 0u);
}

// The start is run by hand for a server that is not configured, as if it had been removed
// meanwhile; its result must be thrown away.
TEST_F(McpLifecycle, a_start_that_ends_after_its_server_was_removed_leaves_no_trace) {
    set({});
    run_on_runtime(mcp_server_lifecycle(script("gone")));
    EXPECT_FALSE(has_status("gone"));
    EXPECT_EQ(running_count(), 0u);
}

// Both names become ab. The status has a row per configured server, but the two rows show one
// entry, and one process runs.
TEST_F(McpLifecycle, equal_names_after_sanitising_share_one_entry) {
    set({script("a b"), script("ab", "--tools-not-array")});
    (void)listing();
    auto status = mcp_status_json();
    ASSERT_EQ(status.size(), 2u);
    EXPECT_EQ(status[0]["name"], "ab");
    EXPECT_EQ(status[1]["name"], "ab");
    EXPECT_EQ(status[0], status[1]);
    EXPECT_EQ(running_count(), 1u);
}

TEST_F(McpLifecycle, a_listing_with_nothing_configured_answers_at_once) {
    set({});
    EXPECT_EQ(listing(), json::parse(R"({"errors": [], "tools": []})"));
}

} // namespace
} // namespace qv::mcp
