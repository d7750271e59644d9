// The JSON-RPC exchange and the start of a child-process server, against a scripted server
// that shows the faults real servers rarely do.
#include "core/mcp/lifecycle.hpp"
#include "core/mcp/server.hpp"
#include "mcp_test_support.hpp"
#include "runtime/timeout.hpp"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <csignal>
#include <unistd.h>

namespace qv::mcp {
namespace {

using nlohmann::json;
using test::run_on_runtime;

// The table fixes the order in which an answer is judged: an "error" key wins even when it is null
// or a "result" stands beside it. The text is the error's "message" if that is a string, otherwise
// the whole error value dumped compactly. An answer with neither key, or one that is not an
// object, counts as success with a null result.
TEST(McpExchange, error_answers_become_the_server_name_and_a_text) {
    struct Case {
        std::string answer;
        // Empty when the answer must succeed; only then is the result field compared.
        std::optional<std::string> failure;
        json result;
    };
    const Case cases[] = {
        {R"({"id":1,"error":{"code":1,"message":"it broke"}})", "s: it broke", nullptr},
        {R"({"id":1,"error":{"code":7,"data":[1]}})", R"(s: {"code":7,"data":[1]})", nullptr},
        {R"({"id":1,"error":{"message":5}})", R"(s: {"message":5})", nullptr},
        {R"({"id":1,"error":null,"result":1})", "s: null", nullptr},
        {R"({"id":1})", std::nullopt, nullptr},
        {R"({"id":1,"result":{"b":1}})", std::nullopt, json{{"b", 1}}},
        {R"([1,2])", std::nullopt, nullptr},
    };
    for (const auto& c : cases) {
        auto result = answer_result("s", json::parse(c.answer));
        if (c.failure) {
            ASSERT_FALSE(result) << c.answer;
            EXPECT_EQ(result.error().message(), *c.failure);
        } else {
            ASSERT_TRUE(result) << c.answer;
            EXPECT_EQ(*result, c.result) << c.answer;
        }
    }
}

// The texts are compared byte for byte, so added white space or another key order fails the test.
// A null "arguments" has to stay in the text as null, not be dropped.
TEST(McpExchange, requests_and_notifications_are_compact_with_sorted_keys) {
    EXPECT_EQ(request_text(2, "tools/list", json::object()),
              R"({"id":2,"jsonrpc":"2.0","method":"tools/list","params":{}})");
    EXPECT_EQ(request_text(3, "tools/call", json{{"name", "x"}, {"arguments", nullptr}}),
              R"({"id":3,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":null,"name":"x"}})");
    EXPECT_EQ(notification_text("notifications/initialized"),
              R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
}

// Only id 1 waits. The lines before the real answer each miss it in one way: no JSON, the id as a
// string, a request carrying the same id, a negative id, a fraction, and another number.
TEST(McpExchange, output_lines_reach_only_the_request_they_answer) {
    PendingReplies pending;
    auto [slot, answer] = runtime::make_oneshot<json>();
    pending.slots.emplace(1, std::move(slot));
    for (const char* line : {"not json", R"({"id":"1","result":0})", R"({"id":1,"method":"x"})",
                             R"({"id":-1,"result":0})", R"({"id":1.5,"result":0})", R"({"id":2,"result":0})"}) {
        deliver_output_line(pending, line);
    }
    // The error must be empty: it shows that no value has arrived while the sender still waits in
    // its slot.
    EXPECT_EQ(answer.try_receive().error(), runtime::ChannelError::empty);
    // The byte FF can't occur in UTF-8. The line is still delivered, with that byte replaced by
    // U+FFFD, which is EF BF BD in UTF-8.
    deliver_output_line(pending, "{\"id\":1,\"result\":\"\xff\"}");
    auto delivered = answer.try_receive();
    ASSERT_TRUE(delivered);
    EXPECT_EQ((*delivered)["result"], "\xEF\xBF\xBD");
    // Delivery takes the slot out, so a second answer with the same id would find nobody waiting.
    EXPECT_TRUE(pending.slots.empty());
}

// Runs calls against a real child process. Each start gives a fresh server with its own request
// numbers, and the helpers block the test until the coroutine has finished.
class McpScriptServer : public ::testing::Test {
  protected:
    // The timings are shared by the whole program, so a test that shortens one must put it back.
    static void SetUpTestSuite() { test::use_test_timings(); }

    static Result<StartedServer> start(const std::string& options, std::map<std::string, std::string> env = {}) {
        // The name given here is the prefix of the error texts the tests expect, such as "script:
        // it broke".
        ServerConfig config{.name = "script", .command = test::script_server(options), .url = {}, .env = std::move(env)};
        return run_on_runtime(mcp_server_start(config));
    }

    static Result<json> call(const std::shared_ptr<McpServer>& server, const std::string& tool,
                             json arguments = json::object()) {
        return run_on_runtime(mcp_rpc_call(server, "tools/call", json{{"name", tool}, {"arguments", arguments}}));
    }
};

TEST_F(McpScriptServer, starts_with_the_handshake_and_numbers_requests_from_one) {
    auto started = start("");
    ASSERT_TRUE(started) << started.error().message();
    ASSERT_EQ(started->tools.size(), 3u);
    EXPECT_EQ(started->tools[0]["name"], "echo");
    // The tool returns the input lines the server has read, this call's own among them. That makes
    // four lines but only ids 1 to 3, because the notification carries no id.
    auto lines = call(started->server, "lines");
    ASSERT_TRUE(lines) << lines.error().message();
    ASSERT_EQ(lines->size(), 4u);
    EXPECT_EQ((*lines)[0], R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},)"
                           R"("clientInfo":{"name":"qavo-device","version":"1"},"protocolVersion":"2025-06-18"}})");
    EXPECT_EQ((*lines)[1], R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    EXPECT_EQ((*lines)[2], R"({"id":2,"jsonrpc":"2.0","method":"tools/list","params":{}})");
    EXPECT_EQ((*lines)[3], R"({"id":3,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{},"name":"lines"}})");
}

TEST_F(McpScriptServer, tool_answers_and_errors_come_back_as_the_exchange_says) {
    auto started = start("");
    ASSERT_TRUE(started) << started.error().message();
    auto server = started->server;
    auto echoed = call(server, "echo", json{{"message", "hi"}});
    ASSERT_TRUE(echoed);
    EXPECT_EQ((*echoed)["content"][0]["text"], "hi");
    EXPECT_EQ(call(server, "error_message").error().message(), "script: it broke");
    EXPECT_EQ(call(server, "error_object").error().message(), R"(script: {"code":7})");
    EXPECT_EQ(call(server, "error_null").error().message(), "script: null");
    auto empty = call(server, "no_result");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->is_null());

    // Not JSON, bytes that are not UTF-8, a 17 MiB line, a string id, a request from the
    // server with the same id and an answer nobody waits for: the call still gets its answer.
    auto noisy = call(server, "noise", json{{"k", 1}});
    ASSERT_TRUE(noisy) << noisy.error().message();
    EXPECT_EQ((*noisy)["noise"], "survived");

    // A flood of error output is kept to its last 8 lines.
    auto flooded = call(server, "flood");
    ASSERT_TRUE(flooded);
    {
        // The lock is held over both the size check and the loop, since the reader of the error
        // output may still be adding and dropping lines.
        std::lock_guard lock(server->stdio->stderr_tail->mutex);
        // The error output is read beside the answers, so it may still be on its way.
        EXPECT_LE(server->stdio->stderr_tail->lines.size(), 8u);
        for (const auto& line : server->stdio->stderr_tail->lines) EXPECT_TRUE(line.starts_with("flood ")) << line;
    }

    // Two calls at once get their own answers though the second is answered first.
    auto both = run_on_runtime([](std::shared_ptr<McpServer> server)
                                   -> boost::asio::awaitable<std::pair<Result<json>, Result<json>>> {
        // Carries the held call's result from the detached coroutine back to this one.
        auto [held_tx, held_rx] = runtime::make_oneshot<Result<json>>();
        // The server and the sender are parameters, not captures, so they live in the coroutine's
        // own frame for as long as the detached call runs.
        auto hold = [](std::shared_ptr<McpServer> server,
                       runtime::OneShotSender<Result<json>> tx) -> boost::asio::awaitable<void> {
            auto params = json{{"name", "hold"}};
            (void)tx.send(co_await mcp_rpc_call(server, "tools/call", params));
        };
        // Spawning doesn't wait for the request to be written, so the release can't simply be sent
        // next; the loop below first makes sure that the hold has arrived.
        boost::asio::co_spawn(co_await boost::asio::this_coro::executor, hold(server, std::move(held_tx)),
                              boost::asio::detached);
        // The server reads its input in order: once it has listed the hold, it holds it.
        for (;;) {
            auto params = json{{"name", "lines"}};
            auto lines = co_await mcp_rpc_call(server, "tools/call", params);
            // A failed call ends the loop too, so a dead server can't keep it spinning; the checks
            // after the block then report the failure.
            if (!lines || lines->dump().find("hold") != std::string::npos) break;
        }
        auto release = json{{"name", "release"}};
        // The release must come before the wait for the held answer: the other way round, the held
        // call would wait for a release that was never sent.
        auto released = co_await mcp_rpc_call(server, "tools/call", release);
        auto held = co_await held_rx.receive();
        co_return std::pair<Result<json>, Result<json>>{held ? std::move(*held) : fail("no answer"),
                                                        std::move(released)};
    }(server));
    ASSERT_TRUE(both.first) << both.first.error().message();
    EXPECT_EQ(*both.first, "held");
    ASSERT_TRUE(both.second);
    EXPECT_EQ(*both.second, "released");
}

TEST_F(McpScriptServer, a_server_that_ends_fails_its_waiting_call_at_once) {
    auto started = start("");
    ASSERT_TRUE(started);
    auto server = started->server;
    EXPECT_TRUE(run_on_runtime(mcp_is_alive(server)));
    auto ended = call(server, "exit");
    ASSERT_FALSE(ended);
    // This text, not the one about an answer missing in time, shows that the end of the process
    // failed the call and not its limit.
    EXPECT_EQ(ended.error().message(), "script stopped");
    EXPECT_FALSE(run_on_runtime(mcp_is_alive(server)));
    // Later calls fail at once too.
    EXPECT_EQ(call(server, "echo").error().message(), "script stopped");
}

TEST_F(McpScriptServer, a_call_without_an_answer_ends_at_its_limit) {
    auto started = start("");
    ASSERT_TRUE(started);
    auto& timings = mcp_timings();
    const auto answer = timings.answer;
    timings.answer = std::chrono::milliseconds(300);
    auto silent = call(started->server, "never");
    // Put back before the assertion, because a failing ASSERT leaves the test at once and later
    // tests would keep the 300 ms limit.
    timings.answer = answer;
    ASSERT_FALSE(silent);
    EXPECT_EQ(silent.error().message(), "script did not answer tools/call in time");
    // The server goes on answering later requests.
    EXPECT_TRUE(call(started->server, "echo", json{{"message", "again"}}));
}

TEST_F(McpScriptServer, failed_starts_say_why_with_the_last_error_output) {
    auto& timings = mcp_timings();
    const auto handshake = timings.handshake;
    timings.handshake = std::chrono::seconds(1);
    auto silent = start("--silent-init --stderr-lines 12");
    timings.handshake = handshake;
    ASSERT_FALSE(silent);
    const std::string text = silent.error().message();
    // The "1 s" is the handshake limit set above. Of 12 error lines the last 8 are kept, so the
    // first one shown is 12 - 8 + 1 = 5.
    ASSERT_TRUE(text.starts_with("script did not start in 1 s\nerror line 5 ")) << text.substr(0, 200);
    // Eight lines of 300 characters each (the 400 "é" cut), the oldest first.
    std::size_t lines = 0;
    // Each error line is preceded by a line break and none follows the last, so the breaks count
    // the lines.
    for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1)) ++lines;
    EXPECT_EQ(lines, 8u);
    EXPECT_TRUE(text.ends_with("error line 12 " + std::string([] {
                                   std::string e;
                                   for (int i = 0; i < 300 - 14; ++i) e += "\xC3\xA9";
                                   return e;
                               }())));

    auto refused = start("--error-init");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "script: no thanks");

    ServerConfig missing{.name = "gone", .command = "qv-no-such-program-anywhere", .url = {}, .env = {}};
    auto not_found = run_on_runtime(mcp_server_start(missing));
    ASSERT_FALSE(not_found);
    // The command goes through a shell, so a missing program is reported by the shell's error
    // output. The leading line break places that report after the message's first line.
    EXPECT_NE(not_found.error().message().find("\nsh: 1: qv-no-such-program-anywhere: not found"), std::string::npos)
        << not_found.error().message();

    auto odd_tools = start("--tools-not-array");
    ASSERT_TRUE(odd_tools);
    // A tool list of the wrong type doesn't fail the start; it reads as no tools.
    EXPECT_TRUE(odd_tools->tools.empty());

    // A remote address and a definition with neither command nor address get the same refusal.
    for (auto url : {std::optional<std::string>("http://example.com/mcp"), std::optional<std::string>()}) {
        ServerConfig remote{.name = "r", .command = {}, .url = url, .env = {}};
        auto refused_url = run_on_runtime(mcp_server_start(remote));
        ASSERT_FALSE(refused_url);
        EXPECT_EQ(refused_url.error().message(),
                  "only local MCP endpoints (http://127.0.0.1…, http://localhost…) are supported");
    }
}

TEST_F(McpScriptServer, the_environment_is_inherited_with_path_and_the_definition_s_entries) {
    auto run = [](std::map<std::string, std::string> env) {
        // The shell prints both variables to its error output and ends without a handshake. The
        // start therefore fails, and its message ends with the printed line.
        ServerConfig config{.name = "env", .command = "echo \"$QV_MCP_V:$PATH\" >&2", .url = {}, .env = std::move(env)};
        auto started = run_on_runtime(mcp_server_start(config));
        EXPECT_FALSE(started);
        return started ? std::string() : started.error().message();
    };
    // The definition's PATH replaces the default one completely; nothing is added before or after
    // "/x".
    EXPECT_TRUE(run({{"PATH", "/x"}, {"QV_MCP_V", "v"}}).ends_with("\nv:/x"));
    EXPECT_TRUE(run({}).ends_with(":" + augmented_path()));
}

TEST_F(McpScriptServer, the_last_holder_letting_go_kills_the_child_and_its_group) {
    auto started = start("");
    ASSERT_TRUE(started);
    auto pid = call(started->server, "pid");
    ASSERT_TRUE(pid);
    const pid_t child = pid->get<pid_t>();
    const pid_t group = ::getpgid(child);
    // A failed getpgid gives -1, and negating 0 or -1 below would ask about something other than
    // this group. The group is read now because it can't be looked up once the child is gone.
    ASSERT_GT(group, 0);
    // The readers hold no reference to the record.
    EXPECT_EQ(started->server.use_count(), 1);
    // Moving the record into the coroutine makes its parameter the only holder, so the reset there
    // lets go of the last reference.
    run_on_runtime([](StartedServer started) -> boost::asio::awaitable<void> {
        started.server.reset();
        co_return;
    }(std::move(*started)));
    // Killed, then reaped by the runtime: the group has no live member left.
    for (int tries = 0; tries < 2000 && ::kill(-group, 0) == 0; ++tries) {
        // Signal 0 delivers nothing and only asks whether the group exists. A killed process still
        // counts until it is reaped, hence the polling, bounded at about 2000 × 5 ms = 10 s.
        run_on_runtime(runtime::sleep_for(std::chrono::milliseconds(5)));
    }
    EXPECT_NE(::kill(-group, 0), 0);
}

} // namespace
} // namespace qv::mcp
