// The device's method handler and request pump without a connection: what each method
// answers, how a "tools/call" reads its name, arguments, access, time limit and folder, and
// that dropped requests never hand anything over.
#include "core/session/request_handler.hpp"
#include "core/session/request_pump.hpp"
#include "runtime/timeout.hpp"
#include "core/tools/device_switches.hpp"
#include "core/tools/hooks.hpp"
#include "core/tools/project_folders.hpp"
#include "protocol/json_writer.hpp"
#include "tests/runtime/run_task.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using nlohmann::json;
using qv::session::RequestContext;

namespace {

// A folder of the test's own, removed at the end.
struct TempFolder {
    std::filesystem::path path_;
    TempFolder() {
        // mkdtemp replaces the six X characters in place, so the pattern has to be a writable
        // string and not a literal.
        std::string pattern = (std::filesystem::temp_directory_path() / "qv-handler-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempFolder() {
        // The overload with an error code does not throw; an exception leaving a destructor would
        // end the test program.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }
};

// What the test tools saw of the last call.
struct SeenCall {
    // Stays empty until a test tool runs, so tests take an empty name as proof that no tool was
    // called.
    std::string name;
    std::filesystem::path root;
    json arguments;
    qv::tools::ToolCallOptions options;
};

// Builds a context whose tools only record their call. The name picks the behaviour: "slow" waits
// for arguments["ms"] milliseconds, "broken" fails, and other names succeed. The context keeps the
// pointer, so seen must outlive it and the calls made through it.
RequestContext recording_context(const std::filesystem::path& root, SeenCall* seen) {
    RequestContext context;
    context.session.root = root;
    context.tools.catalog = [] { return json::array({{{"description", "d"}, {"name", "probe"}}}); };
    // The parameters are taken by value because the coroutine's frame keeps values across a
    // suspension, while references could dangle.
    context.tools.call = [seen](std::string name, qv::tools::ToolContext call, json arguments,
                                qv::tools::ToolCallOptions options)
        -> boost::asio::awaitable<qv::tools::ToolOutcome> {
        *seen = SeenCall{name, call.root, arguments, options};
        // value() throws unless the arguments are a JSON object, so a "slow" request has to bring
        // one.
        if (name == "slow") {
            (void)co_await qv::runtime::sleep_for(std::chrono::milliseconds(arguments.value("ms", 0)));
        }
        // The error has an outer and an inner text, so a test can check which of them gets out.
        if (name == "broken") co_return qv::fail(qv::Error("reading the file", "permission denied"));
        co_return json{{"ok", true}};
    };
    return context;
}

// ASSERT cannot be used in a function that returns a value, so a bad text is reported and a
// default request goes on in its place.
qv::protocol::RpcRequest request(const std::string& text) {
    auto parsed = qv::protocol::rpc_request_from_json(text);
    EXPECT_TRUE(parsed) << text;
    return parsed.value_or(qv::protocol::RpcRequest{});
}

std::string answer_text(const qv::protocol::RpcResponse& response) {
    std::string text;
    qv::protocol::rpc_response_to_json(response, text);
    return text;
}

// Runs a single request without a connection: answer() parses the JSON, runs request_handler to
// its end on io and returns the response as text. The calls of one test share seen, which keeps
// the last tool call until another one overwrites it.
class RequestHandler : public ::testing::Test {
protected:
    TempFolder folder;
    std::filesystem::path root;
    boost::asio::io_context io;
    SeenCall seen;

    void SetUp() override {
        // Links are resolved first, so expected paths still match if the temporary folder is
        // reached through a link.
        root = std::filesystem::canonical(folder.path());
        std::filesystem::create_directories(root / "project" / "sub");
        // Only "project" is allowed. "project/sub" exists but is not listed, which a later test
        // relies on.
        qv::tools::set_allowed_folders({(root / "project").string()});
    }
    // These settings belong to the whole process and would leak into the next test. The hooks
    // switch is not reset here; tests that turn it on turn it off themselves.
    void TearDown() override {
        qv::tools::set_allowed_folders({});
        qv::tools::set_write_switch(false);
    }

    std::string answer(const std::string& text) {
        auto parsed = request(text);
        const auto id = parsed.id;
        // The temporary context lives until the end of this statement, and run_task returns only
        // with the outcome, so the handler can use it throughout.
        auto outcome = qv::test::run_task(io, qv::session::request_handler(recording_context(root, &seen), parsed));
        return answer_text(qv::session::response_for(id, std::move(outcome)));
    }
};

TEST_F(RequestHandler, initialize_and_tools_list_answer_the_device_and_the_catalogue) {
    std::string root_text;
    // The path goes through the JSON writer, so the expected text stays right if it has characters
    // that need escaping.
    qv::protocol::json::write_string(root_text, root.string());
    EXPECT_EQ(answer(R"({"id":1,"method":"initialize","params":{"x":1}})"),
              R"({"id":1,"result":{"name":"qavo-device","os":"linux","root":)" + root_text + R"(,"version":1}})");
    EXPECT_EQ(answer(R"({"id":2,"method":"tools/list"})"),
              R"({"id":2,"result":{"tools":[{"description":"d","name":"probe"}]}})");
}

TEST_F(RequestHandler, any_other_method_is_unknown_with_code_minus_one) {
    // The method must match exactly: "Initialize" differs in case, "mcp/lists" has one letter too
    // many and "cancel " a trailing space.
    for (const std::string method : {"Initialize", "connections", "", "mcp/lists", "cancel "}) {
        json text = {{"id", 4}, {"method", method}};
        EXPECT_EQ(answer(text.dump()), R"({"id":4,"error":{"code":-1,"message":"unknown method: )" + method + R"("}})");
    }
}

TEST_F(RequestHandler, tools_call_needs_a_text_name_and_passes_null_without_arguments) {
    // The cases are no params at all, params that are an array, a name that is a number, and an
    // object without a name.
    for (const std::string params : {"", R"(,"params":[1])", R"(,"params":{"name":5})", R"(,"params":{})"}) {
        EXPECT_EQ(answer(R"({"id":3,"method":"tools/call")" + params + "}"),
                  R"({"id":3,"error":{"code":-1,"message":"tools/call: missing name"}})") << params;
    }
    EXPECT_EQ(answer(R"({"id":5,"method":"tools/call","params":{"name":"probe"}})"), R"({"id":5,"result":{"ok":true}})");
    EXPECT_EQ(seen.name, "probe");
    // Missing arguments reach the tool as JSON null, not as an empty object.
    EXPECT_TRUE(seen.arguments.is_null());
    EXPECT_EQ(seen.root, root);
    // Only the outer text of a failure reaches the server.
    EXPECT_EQ(answer(R"({"id":6,"method":"tools/call","params":{"name":"broken","arguments":{"a":1}}})"),
              R"({"id":6,"error":{"code":-1,"message":"reading the file"}})");
    EXPECT_EQ(seen.arguments, (json{{"a", 1}}));
}

// The type of the JSON number decides, not its value: 3e1 equals 30 but is a floating-point
// number, so it is dropped like 30.5. Zero is passed on as 0, distinct from no limit given, and
// the largest 64-bit value arrives whole.
TEST_F(RequestHandler, timeout_is_passed_only_as_a_whole_non_negative_number) {
    const std::pair<std::string, std::optional<std::uint64_t>> cases[] = {
        {"30", 30}, {"0", 0}, {"30.5", std::nullopt}, {"-1", std::nullopt},
        {"\"30\"", std::nullopt}, {"3e1", std::nullopt}, {"null", std::nullopt},
        {"18446744073709551615", 18446744073709551615ull},
    };
    for (const auto& [given, want] : cases) {
        (void)answer(R"({"id":1,"method":"tools/call","params":{"name":"probe","timeout":)" + given + "}}");
        EXPECT_EQ(seen.options.timeout, want) << given;
    }
}

TEST_F(RequestHandler, access_level_is_exact_and_the_write_switch_turns_full_into_read) {
    // The handler turns the text into a level: "full" is 2, "read" is 1 and the other values tried
    // are 0. The number 2 gives 0, so a level cannot be sent directly.
    const std::pair<std::string, std::uint8_t> cases[] = {
        {"\"full\"", 2}, {"\"read\"", 1}, {"\"FULL\"", 0}, {"\"write\"", 0}, {"2", 0}, {"null", 0},
    };
    for (const auto& [given, want] : cases) {
        (void)answer(R"({"id":1,"method":"tools/call","params":{"name":"probe","access":)" + given + "}}");
        EXPECT_EQ(seen.options.access, want) << given;
    }
    // The switch caps the level: 2 becomes 1, and a call that asked for "read" stays at 1.
    qv::tools::set_write_switch(true);
    (void)answer(R"({"id":1,"method":"tools/call","params":{"name":"probe","access":"full"}})");
    EXPECT_EQ(seen.options.access, 1);
    (void)answer(R"({"id":1,"method":"tools/call","params":{"name":"probe","access":"read"}})");
    EXPECT_EQ(seen.options.access, 1);
}

TEST_F(RequestHandler, a_root_must_be_a_project_folder_and_becomes_the_work_folder) {
    // The request adds a slash to this path, yet the tool must see the folder without it.
    const std::string project = (root / "project").string();
    (void)answer(R"({"id":1,"method":"tools/call","params":{"name":"probe","root":")" + project + "/\"}}");
    EXPECT_EQ(seen.root, root / "project");

    // An empty or non-text root counts as not given, so the call runs in the session's root.
    for (const std::string given : {R"("")", "7"}) {
        (void)answer(R"({"id":1,"method":"tools/call","params":{"name":"probe","root":)" + given + "}}");
        EXPECT_EQ(seen.root, root) << given;
    }

    // The calls above have filled seen; it is emptied so that the check for a skipped tool means
    // something.
    seen = {};
    const std::string sub = project + "/sub";
    // A folder inside a project is refused unless it is listed itself. The last raw string needs
    // the delimiter x because the message contains a closing parenthesis followed by a quote.
    EXPECT_EQ(answer(R"({"id":2,"method":"tools/call","params":{"name":"probe","root":")" + sub + "\"}}"),
              R"({"id":2,"error":{"code":-1,"message":"the folder )" + sub +
                  R"x( is not one of this computer's project folders (add it in the app)"}})x");
    EXPECT_EQ(seen.name, "");  // the tool never ran
    // This folder is not listed either, yet the answer says that it does not exist, so existence
    // is checked first.
    const std::string missing = project + "/missing";
    EXPECT_EQ(answer(R"({"id":3,"method":"tools/call","params":{"name":"probe","root":")" + missing + "\"}}"),
              R"({"id":3,"error":{"code":-1,"message":"the folder )" + missing + R"( does not exist on this computer"}})");
}

// Collects what the pump hands over.
struct Collected {
    std::vector<qv::session::FinishedRequest> finished;
};

// Starts two slow requests and a quick one, drops the slow ones, then pushes another to show that
// the pump still works. Only the quick one and the late one may reach the sink.
TEST_F(RequestHandler, the_pump_runs_requests_together_and_a_drop_hands_nothing_over) {
    Collected collected;
    auto task = [&]() -> boost::asio::awaitable<void> {
        // Declared before the pump, so it is destroyed after it.
        qv::session::FinishedSink sink = [&collected](qv::session::FinishedRequest finished) -> boost::asio::awaitable<void> {
            collected.finished.push_back(std::move(finished));
            co_return;
        };
        qv::session::RequestPump pump(co_await boost::asio::this_coro::executor, sink);
        auto context = recording_context(root, &seen);
        // A minute is far longer than this test is meant to take, so the slow requests are still
        // waiting when they are dropped.
        pump.push(request(R"({"id":7,"method":"tools/call","params":{"name":"slow","arguments":{"ms":60000}}})"), context);
        pump.push(request(R"({"id":3,"method":"tools/call","params":{"name":"slow","arguments":{"ms":60000}}})"), context);
        pump.push(request(R"({"id":9,"method":"initialize"})"), context);
        // The quick one finishes while the slow ones wait.
        for (int turn = 0; turn < 1000 && collected.finished.empty(); ++turn) {
            (void)co_await qv::runtime::sleep_for(1ms);
        }
        // Lets the quick one's task wind down.
        (void)co_await qv::runtime::sleep_for(20ms);
        // The quick request has left the count and the two slow ones remain.
        EXPECT_EQ(pump.running(), 2u);
        const auto before = pump.generation();
        // The effect is immediate: the count falls to zero and the generation rises by one before
        // anything else is awaited.
        pump.drop_all();
        EXPECT_EQ(pump.generation(), before + 1);
        EXPECT_EQ(pump.running(), 0u);
        pump.push(request(R"({"id":10,"method":"tools/call","params":{"name":"slow","arguments":{"ms":5}}})"), context);
        // Polls in short steps and stops at the second result; the turn limit keeps a lost answer
        // from hanging the test.
        for (int turn = 0; turn < 5000 && collected.finished.size() < 2; ++turn) {
            (void)co_await qv::runtime::sleep_for(1ms);
        }
        (void)co_await qv::runtime::sleep_for(20ms);
    };
    qv::test::run_task(io, task());
    ASSERT_EQ(collected.finished.size(), 2u);
    EXPECT_EQ(collected.finished[0].response.id, 9u);
    // Each result carries the generation its request was pushed in: 0 for request 9, before the
    // drop, and 1 for request 10, after it. A receiver can thus recognise results from before a
    // drop.
    EXPECT_EQ(collected.finished[0].generation, 0u);
    EXPECT_EQ(collected.finished[1].response.id, 10u);
    EXPECT_EQ(collected.finished[1].generation, 1u);
    EXPECT_EQ(answer_text(collected.finished[1].response), R"({"id":10,"result":{"ok":true}})");
    EXPECT_EQ(collected.finished[1].request.method, "tools/call");
}

} // namespace

namespace {

TEST_F(RequestHandler, hooks_run_around_a_call_in_its_folder_and_a_stop_skips_the_tool) {
    const auto project = root / "project";
    std::filesystem::create_directories(project / ".claude");
    // The temporary stream is closed at the end of the statement, so the settings are on disk
    // before the first call. The first hook searches its standard input for "stop" and exits with
    // 2 to block the call; the second leaves a file behind and exits with 2 to send a note.
    std::ofstream(project / ".claude/settings.json") << R"({"hooks": {
        "PreToolUse": [{"matcher": "probe", "hooks": [{"command": "grep -q stop && { echo halt >&2; exit 2; }; exit 0"}]}],
        "PostToolUse": [{"matcher": "probe|broken", "hooks": [{"command": "touch post-ran; echo note >&2; exit 2"}]}]}})";
    qv::tools::set_hooks_switch(true);
    // Closes the params object as well, so each request below adds just one more brace.
    const std::string in_project = R"(,"root":")" + project.string() + R"("})";
    EXPECT_EQ(answer(R"({"id":1,"method":"tools/call","params":{"name":"probe","arguments":{"x":"stop"})" + in_project + "}"),
              R"({"id":1,"error":{"code":-1,"message":"a PreToolUse hook of this project stopped this call: halt"}})");
    EXPECT_TRUE(seen.name.empty()) << "the tool ran";
    // A stopped call runs no PostToolUse hook either.
    EXPECT_FALSE(std::filesystem::exists(project / "post-ran"));
    // After a success the note is added to the result under "hook"; after a failure it follows the
    // error message on a new line.
    EXPECT_EQ(answer(R"({"id":2,"method":"tools/call","params":{"name":"probe","arguments":{"x":"go"})" + in_project + "}"),
              R"({"id":2,"result":{"hook":"note","ok":true}})");
    // "broken" matches only the PostToolUse matcher, so no earlier hook runs for it.
    EXPECT_EQ(answer(R"({"id":3,"method":"tools/call","params":{"name":"broken")" + in_project + "}"),
              R"({"id":3,"error":{"code":-1,"message":"reading the file\n[hook] note"}})");
    // The device root has no settings: nothing runs there.
    EXPECT_EQ(answer(R"({"id":4,"method":"tools/call","params":{"name":"probe","arguments":{"x":"stop"}}})"),
              R"({"id":4,"result":{"ok":true}})");
    // TearDown does not reset this switch, so it must be turned off here.
    qv::tools::set_hooks_switch(false);
}

} // namespace

namespace {

TEST_F(RequestHandler, mcp_calls_pass_the_device_root_s_hooks_under_their_mcp_name) {
    std::filesystem::create_directories(root / ".claude");
    // The first hook appends its input to a log in the folder it runs in. The echo ends the entry
    // with a line break, so each payload can be read back as a line.
    std::ofstream(root / ".claude/settings.json") << R"({"hooks": {
        "PreToolUse": [{"matcher": "mcp__.*", "hooks": [{"command": "cat >> pre.log; echo >> pre.log"}]},
                       {"matcher": "mcp__blocked__.*", "hooks": [{"command": "echo no MCP here >&2; exit 2"}]}],
        "PostToolUse": [{"matcher": "mcp__files__", "hooks": [{"command": "echo seen >&2; exit 2"}]}]}})";
    qv::tools::set_hooks_switch(true);
    // Without "__" the name is no MCP tool, but the hooks run all the same, and the note is added
    // to the error.
    EXPECT_EQ(answer(R"({"id":1,"method":"mcp/call","params":{"name":"files","arguments":{"a":1}}})"),
              R"({"id":1,"error":{"code":-1,"message":"not an MCP tool: files\n[hook] seen"}})");
    EXPECT_EQ(answer(R"({"id":2,"method":"mcp/call","params":{"name":"blocked__x","tool":"t"}})"),
              R"({"id":2,"error":{"code":-1,"message":"a PreToolUse hook of this project stopped this call: no MCP here"}})");
    // The server's name ends at the first "__", so "a__b__t" looks for a server named a.
    EXPECT_EQ(answer(R"({"id":3,"method":"mcp/call","params":{"name":"a__b__t"}})"),
              R"({"id":3,"error":{"code":-1,"message":"no MCP server named a on this computer"}})");
    qv::tools::set_hooks_switch(false);
    // With the hooks off, this call and the next add nothing to the log.
    EXPECT_EQ(answer(R"({"id":4,"method":"mcp/call","params":{"name":5}})"),
              R"({"id":4,"error":{"code":-1,"message":"mcp/call: missing name"}})");
    EXPECT_EQ(answer(R"({"id":5,"method":"mcp/list"})"), R"({"id":5,"result":{"errors":[],"tools":[]}})");
    EXPECT_TRUE(seen.name.empty()) << "a built-in tool ran";

    std::ifstream log(root / "pre.log");
    std::vector<json> payloads;
    for (std::string line; std::getline(log, line);) {
        // Blank lines are skipped because a payload may already end with a line break before the
        // echo adds another.
        if (!line.empty()) payloads.push_back(json::parse(line));
    }
    // One entry for each call made with the hooks on. The blocked call is among them, since its
    // logging hook ran too.
    ASSERT_EQ(payloads.size(), 3u);
    // The hook name is "mcp__", the request's name, "__" and the separate tool. Without a tool it
    // ends in "__": "files" gives mcp__files__, while "blocked__x" with tool "t" gives
    // mcp__blocked__x__t.
    EXPECT_EQ(payloads[0]["tool_name"], "mcp__files__");
    EXPECT_EQ(payloads[0]["tool_input"], (json{{"a", 1}}));
    EXPECT_EQ(payloads[1]["tool_name"], "mcp__blocked__x__t");
    EXPECT_EQ(payloads[2]["tool_name"], "mcp__a__b__t__");
    // Missing arguments appear in the payload as null, as they do for built-in tools.
    EXPECT_EQ(payloads[2]["tool_input"], nullptr);
}

} // namespace
