// The shell's MCP commands through the dispatcher, with the scripted MCP server.
#include "core/mcp/registry.hpp"
#include "desktop/app_state.hpp"
#include "desktop/dispatcher.hpp"
#include "runtime/runtime.hpp"
#include "shell_test_support.hpp"
#include "tests/support/scoped_env.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace {

using nlohmann::json;
using qv::desktop::CommandContext;

// Builds a server definition that runs the scripted peer. The options are appended to the command
// text itself, as in "--error-init", which makes the peer refuse the handshake.
json script(const std::string& name, const std::string& options = "") {
    return json{{"name", name},
                {"command", "/usr/bin/python3 " QV_SOURCE_DIR "/tests/peers/mcp_script_server.py " + options}};
}

class McpCommands : public ::testing::Test {
  protected:
    // The timings are changed through a reference and not put back, so they also hold for later
    // tests in the same process. A watch period of 24 hours outlasts a test, so nothing timed by
    // it comes due in between.
    void SetUp() override {
        auto& timings = qv::mcp::mcp_timings();
        timings.watch_period = std::chrono::hours(24);
        timings.handshake = std::chrono::seconds(20);
        timings.connecting_wait = std::chrono::seconds(30); // ends early once nothing connects
    }
    // Starts still under way end first (the listing waits for them), so none is left
    // suspended when the runtime goes.
    void TearDown() override {
        (void)call("test_mcp", json::object());
        (void)call("set_mcp", {{"servers", json::array()}});
    }

    // Dispatches one command and blocks until its first answer. The 60 seconds are longer than the
    // 30 allowed for connecting, so a listing that waits its full time still answers. Without an
    // answer the test is marked as failed and a refusal is returned, so callers can go on reading
    // the result.
    qv::desktop::Answer call(const std::string& command, json arguments) {
        qv::test::Answers answers;
        qv::desktop::dispatch(context, command, std::move(arguments), answers.reply());
        auto answer = answers.wait(0, std::chrono::seconds(60));
        EXPECT_TRUE(answer) << command;
        return answer.value_or(qv::desktop::Answer{false, "no answer"});
    }

    // Declared before the context, so it is destroyed after it.
    qv::runtime::Runtime runtime;
    CommandContext context{std::make_shared<qv::desktop::AppState>(), nullptr};
};

TEST_F(McpCommands, set_mcp_refuses_a_list_with_one_bad_definition_and_changes_nothing) {
    auto stored = call("set_mcp", {{"servers", json::array({script("a")})}});
    ASSERT_TRUE(stored.ok) << stored.value.dump();
    EXPECT_EQ(stored.value, nullptr);
    // The first list begins with a good definition, "b", before the bad one. Storing entries while
    // checking them would leave "b" behind, which the status check at the end would reveal.
    const std::pair<json, std::string> refusals[] = {
        {json{{"servers", json::array({script("b"), json{{"command", "x"}}})}},
         "invalid args `servers` for command `set_mcp`: missing field `name`"},
        {json{{"servers", json::array({json::array()})}},
         "invalid args `servers` for command `set_mcp`: invalid length 0, expected struct ServerConfig with 4 elements"},
        {json{{"servers", "a"}}, "invalid args `servers` for command `set_mcp`: invalid type: string \"a\", expected a sequence"},
        {json::object(), "invalid args `servers` for command `set_mcp`: command set_mcp missing required key servers"},
    };
    for (const auto& [arguments, text] : refusals) {
        auto refused = call("set_mcp", arguments);
        EXPECT_FALSE(refused.ok);
        EXPECT_EQ(refused.value, text);
    }
    auto status = call("mcp_status", json::object());
    ASSERT_EQ(status.value.size(), 1u);
    EXPECT_EQ(status.value[0]["name"], "a");
}

TEST_F(McpCommands, test_mcp_lists_and_mcp_status_reports_the_servers) {
    ASSERT_TRUE(call("set_mcp", {{"servers", json::array({script("my server!"), script("bad", "--error-init")})}}).ok);
    auto listed = call("test_mcp", json::object());
    ASSERT_TRUE(listed.ok);
    ASSERT_EQ(listed.value["tools"].size(), 2u);
    // The prefix is the server's name without its blank and "!", joined to the tool's name by two
    // underscores.
    EXPECT_EQ(listed.value["tools"][0]["name"], "myserver__echo");
    // The failed server is not reported here. Its failure shows up in mcp_status, which is asked
    // after the listing because the listing waits for the starts to finish.
    EXPECT_EQ(listed.value["errors"], json::array());
    auto status = call("mcp_status", json::object());
    ASSERT_TRUE(status.ok);
    ASSERT_EQ(status.value.size(), 2u);
    EXPECT_EQ(status.value[0]["state"], "ready");
    EXPECT_EQ(status.value[1]["state"], "failed");
    EXPECT_EQ(status.value[1]["error"], "bad: no thanks");
}

TEST_F(McpCommands, mcp_reconnect_starts_a_server_anew_with_a_fresh_count) {
    // Storing the list and then listing makes one failed start of "bad". Doing both twice builds
    // up a count that the reconnect below has to clear.
    ASSERT_TRUE(call("set_mcp", {{"servers", json::array({script("bad", "--error-init"), script("ok")})}}).ok);
    (void)call("test_mcp", json::object());
    // A second failure in a row.
    ASSERT_TRUE(call("set_mcp", {{"servers", json::array({script("bad", "--error-init"), script("ok")})}}).ok);
    (void)call("test_mcp", json::object());

    // Names are compared with their case, so "OK" matches no server. That is not an error: the
    // answer is the plain status list.
    auto unknown = call("mcp_reconnect", {{"name", "OK"}});
    ASSERT_TRUE(unknown.ok);
    EXPECT_EQ(unknown.value, call("mcp_status", json::object()).value);

    auto reconnected = call("mcp_reconnect", {{"name", "ok"}});
    ASSERT_TRUE(reconnected.ok);
    // The entries keep the order of set_mcp, so "ok" is at index 1. It is already ready, which
    // means the command answers after the new start has finished.
    EXPECT_EQ(reconnected.value[1]["state"], "ready");
    EXPECT_EQ(reconnected.value[1]["tools"], json::array({"echo", "read.file"}));

    auto failed_again = call("mcp_reconnect", {{"name", "bad"}});
    ASSERT_TRUE(failed_again.ok);
    EXPECT_EQ(failed_again.value[0]["state"], "failed");
    // The count starts again: the next retry comes after the first step.
    auto& status = qv::mcp::mcp_status_lock();
    // The table is read directly, under its mutex. The lock is held to the end of the test,
    // including the last call, which is refused for its missing name.
    std::lock_guard lock(status.mutex);
    // The reconnect failed once more, so a fresh count stands at 1. A count carried over from the
    // failures above would be higher.
    EXPECT_EQ(status.entries.at("bad").attempts, 1u);

    auto refused = call("mcp_reconnect", json::object());
    EXPECT_FALSE(refused.ok);
}

TEST_F(McpCommands, import_mcp_reads_the_home_folder_and_stores_nothing) {
    // The process id keeps test processes that run at the same time out of each other's folder.
    const auto home = std::filesystem::temp_directory_path() / ("qv-mcp-home-" + std::to_string(::getpid()));
    std::filesystem::create_directories(home);
    std::ofstream(home / ".claude.json") << R"({"mcpServers": {"x": {"command": "npx", "args": ["-y", "s"]}}})";
    qv::test::ScopedEnv env("HOME", home.string());
    auto imported = call("import_mcp", json::object());
    ASSERT_TRUE(imported.ok);
    // The command and its arguments are joined with blanks into one text, "npx -y s". The path is
    // pasted into the JSON unescaped, so it must not contain quotes or backslashes.
    EXPECT_EQ(imported.value, json::parse(R"({"found": [")" + (home / ".claude.json").string() +
                                          R"("], "servers": [{"name": "x", "command": "npx -y s"}], "skipped": []})"));
    // Importing only reports what it found, so the list of servers is still empty until set_mcp is
    // called.
    EXPECT_EQ(call("mcp_status", json::object()).value, json::array());
    std::filesystem::remove_all(home);
}

} // namespace
