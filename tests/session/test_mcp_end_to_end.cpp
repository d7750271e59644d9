// The device's MCP methods end to end: `qv-device --shell` is given server-everything (npm)
// with `set_mcp`, and the independent fake service asks for "mcp/list", calls echo with
// "mcp/call", cancels a long call, and calls again.
#include "tests/session/end_to_end_support.hpp"
#include "tests/tools/proc_scan.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <unistd.h>

using namespace qv::session::testing;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

const fs::path everything_script =
    QV_SOURCE_DIR "/tests/mcp/servers/node_modules/@modelcontextprotocol/server-everything/dist/index.js";

TEST(McpEndToEnd, the_service_lists_and_calls_a_real_server_s_tools_and_cancels_a_long_call) {
    ASSERT_TRUE(fs::exists(everything_script)) << "run `cd tests/mcp/servers && npm ci` first (make test does)";
    TempFolder folder;
    const fs::path root = fs::canonical(folder.path()) / "root";
    fs::create_directories(root);
    auto shell = start_device(folder.path(), {"--shell"});
    std::uint64_t next_command = 1;
    auto command = [&](const std::string& name, json arguments) {
        return shell_command(*shell, next_command, name, std::move(arguments));
    };

    const json echo_call = {{"name", "everything__echo"}, {"arguments", {{"message", "e2e"}}}};
    const json steps = json::array({
        request_step(1, "mcp/list", nullptr), wait_frames(1),
        request_step(2, "mcp/call", echo_call), wait_frames(2),
        request_step(3, "mcp/call", {{"name", "everything__trigger-long-running-operation"},
                                     {"arguments", {{"duration", 600}, {"steps", 600}}}}),
        request_step(4, "cancel", nullptr), wait_frames(3),
        request_step(5, "mcp/call", {{"name", "everything"}, {"tool", "echo"}, {"arguments", {{"message", "again"}}}}),
        wait_frames(4),
        request_step(6, "mcp/call", {{"name", "everything__echo"}, {"tool", "echo"}, {"arguments", {{"message", "tool"}}}}),
        wait_frames(5),
    });
    ServiceOptions options;
    options.script = {{"after_login", steps}};
    FakeService service(folder.path(), options);

    const json ok = {{"ok", true}, {"value", nullptr}};
    // The server ignores further arguments; this one tells its process apart from others'.
    const std::string marker = "qv-e2e-" + std::to_string(::getpid());
    ASSERT_EQ(command("set_mcp", {{"servers", json::array({{{"name", "everything"},
                                                            {"command", "node '" + everything_script.string() +
                                                                            "' stdio " + marker}}})}}),
              ok);
    // Each listing waits up to 3 s for a starting server; a loaded machine may need more.
    auto listed = command("test_mcp", json::object());
    for (int more = 0; more < 20 && listed["value"]["tools"].empty(); ++more) listed = command("test_mcp", json::object());
    ASSERT_EQ(listed["ok"], true);
    ASSERT_FALSE(listed["value"]["tools"].empty()) << listed.dump();
    ASSERT_EQ(command("start", start_arguments(service, root)), ok);
    ASSERT_TRUE(service.wait_record([](const json& entry) { return answered(entry, 6); }, std::chrono::seconds(120)));

    auto answers = answer_bodies(service);
    bool echo_listed = false;
    for (const auto& tool : answers[1]["result"]["tools"]) {
        if (tool["name"] == "everything__echo") {
            echo_listed = true;
            EXPECT_EQ(tool["description"], "[everything on the user's computer] Echoes back the input string");
        }
    }
    EXPECT_TRUE(echo_listed) << answers[1].dump();
    EXPECT_EQ(answers[1]["result"]["errors"], json::array());
    EXPECT_EQ(answers[2]["result"]["content"][0]["text"], "Echo: e2e") << answers[2].dump();
    EXPECT_EQ(answers[3], (json{{"id", 3}, {"error", {{"code", -2}, {"message", "stopped by the user"}}}}));
    // A name without "__" is no MCP tool, whatever "tool" says.
    EXPECT_EQ(answers[5], (json{{"id", 5}, {"error", {{"code", -1}, {"message", "not an MCP tool: everything"}}}}));
    EXPECT_EQ(answers[6]["result"]["content"][0]["text"], "Echo: tool") << answers[6].dump();

    auto status = command("mcp_status", json::object());
    EXPECT_EQ(status["value"][0]["state"], "ready");
    // The program's end takes its running servers with it.
    EXPECT_FALSE(qv::test::processes_with_argument(marker).empty());
    shell->signal(SIGTERM);
    EXPECT_EQ(shell->wait_exit(), 0);
    EXPECT_TRUE(qv::test::no_process_with_argument(marker)) << "an MCP server outlived the program";
}

} // namespace
