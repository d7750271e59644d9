// Project hooks: settings read as the project writes them, matchers, how calls look to
// hooks, their answers, and real hooks run with /bin/sh (payload on standard input, time
// limits that reach the whole group, log lines).
#include "core/tools/hooks.hpp"
#include "core/tools/tool_executor.hpp"
#include "protocol/json_writer.hpp"
#include "tests/tools/proc_scan.hpp"
#include "tests/tools/tool_test_support.hpp"

#include <gtest/gtest.h>

using nlohmann::json;
using qv::test::TempFolder;
namespace tools = qv::tools;

namespace {

// The anchors must enclose the whole alternation: "^Write|Edit$" would let "Writer" through.
// Blanks around the matcher are dropped, and an empty one or "*" fits every tool. "(" does not
// compile, so it is compared as plain text and fits only a tool of that very name.
TEST(HookMatcher, is_an_anchored_expression_or_plain_text) {
    const std::tuple<std::string, std::string, bool> cases[] = {
        {"Write|Edit", "Write", true}, {"Write|Edit", "Edit", true},
        {"Write|Edit", "Writer", false}, {"Bash", "Bash", true},
        {"exec", "Bash", false},         {"", "Anything", true},
        {"*", "Anything", true},         {"  Bash ", "Bash", true},
        {"(", "(", true},                {"(", "x", false},
        {"mcp__.*", "mcp__files__read", true}, {"B.sh", "Bash", true},
    };
    for (const auto& [matcher, tool, matches] : cases)
        EXPECT_EQ(tools::hook_matcher_matches(matcher, tool), matches) << matcher << " " << tool;
}

// Timeouts are held between 1 and 600 seconds: 0 becomes 1 and 100000 becomes 600. One that is
// absent, negative, fractional or a text falls back to 60. A "type" that is a text other than
// "command" drops the hook, but a type of 5 is ignored and "c" stays. Blank or non-text commands
// are dropped, while " f " keeps its blanks. Groups without a matcher apply to every tool, and
// file order is kept.
TEST(HooksInSettings, takes_command_hooks_with_their_timeouts) {
    const std::string settings = R"({"hooks": {"PreToolUse": [
        {"matcher": "Bash", "hooks": [
            {"type": "command", "command": "a", "timeout": 0},
            {"command": "b", "timeout": 100000},
            {"type": "prompt", "command": "skipped"},
            {"type": 5, "command": "c", "timeout": 2.5},
            {"command": "d", "timeout": -1},
            {"command": "e", "timeout": "30"},
            {"command": "   "},
            {"command": 7},
            {"command": " f ", "timeout": 30}]},
        {"matcher": "Write", "hooks": [{"command": "never"}]},
        {"hooks": [{"command": "g"}]},
        {"matcher": "Bash", "hooks": "not a list"}],
      "PostToolUse": [{"hooks": [{"command": "post"}]}]}})";
    EXPECT_EQ(tools::hooks_in_settings(settings, "PreToolUse", "Bash"),
              (std::vector<tools::HookCommand>{{"a", 1}, {"b", 600}, {"c", 60}, {"d", 60},
                                               {"e", 60}, {" f ", 30}, {"g", 60}}));
    EXPECT_EQ(tools::hooks_in_settings(settings, "PostToolUse", "Bash"),
              (std::vector<tools::HookCommand>{{"post", 60}}));
    // Wrong shapes at any level, from text that is no JSON down to a number in place of a hook,
    // give an empty list instead of an error.
    for (std::string bad : {"not json", "[]", R"({"hooks": []})", R"({"hooks": {"PreToolUse": {}}})",
                            R"({"hooks": {"PreToolUse": [5, {"matcher": 3, "hooks": [1]}]}})", ""})
        EXPECT_TRUE(tools::hooks_in_settings(bad, "PreToolUse", "Bash").empty()) << bad;
}

TEST(LoadHookSettings, reads_both_files_in_order_and_skips_what_it_cannot_read) {
    TempFolder folder;
    const std::string one = R"({"hooks": {"PreToolUse": [{"hooks": [{"command": "first"}]}]}})";
    const std::string two = R"({"hooks": {"PreToolUse": [{"hooks": [{"command": "second"}]}]}})";
    qv::test::write_file(folder / ".claude/settings.json", one);
    qv::test::write_file(folder / ".claude/settings.local.json", two);
    EXPECT_EQ(tools::load_hook_settings(folder.path(), "PreToolUse", "Bash"),
              (std::vector<tools::HookCommand>{{"first", 60}, {"second", 60}}));
    // An invalid byte costs the whole file its hooks, but the other file's hooks must still load.
    qv::test::write_file(folder / ".claude/settings.json", "{\"hooks\": \xFF}");
    EXPECT_EQ(tools::load_hook_settings(folder.path(), "PreToolUse", "Bash"),
              (std::vector<tools::HookCommand>{{"second", 60}}));
}

TEST(HookToolView, shows_built_in_tools_under_their_hook_names) {
    const std::filesystem::path folder = "/w";
    struct Case {
        std::string tool;
        json arguments;
        std::string name;
        json input;
    };
    // Hooks see the names and fields that project settings are written for. Arguments are joined
    // with blanks and the number 3 is left out, giving "ls -l x". Relative paths are joined to the
    // work folder while absolute ones stay; a missing or non-text path joins as an empty one,
    // hence the slash in "/w/". Absent fields appear as null, and a replace_all that is not a
    // boolean becomes false. Tools without a hook name pass through unchanged, null arguments
    // included.
    const Case cases[] = {
        {"exec", {{"cmd", "ls"}, {"args", {"-l", 3, "x"}}}, "Bash",
         {{"command", "ls -l x"}, {"run_in_background", false}}},
        {"exec", {{"command", "make"}, {"background", true}}, "Bash",
         {{"command", "make"}, {"run_in_background", true}}},
        {"fs_write", {{"path", "a.txt"}, {"text", "hi"}}, "Write",
         {{"content", "hi"}, {"file_path", "/w/a.txt"}}},
        {"fs_read", {{"path", "/etc/x"}, {"offset", 3}}, "Read",
         {{"file_path", "/etc/x"}, {"limit", nullptr}, {"offset", 3}}},
        {"fs_edit", {{"path", "a"}, {"edits", json::array()}, {"replace_all", "yes"}}, "Edit",
         {{"file_path", "/w/a"}, {"new_string", nullptr}, {"old_string", nullptr},
          {"replace_all", false}}},
        {"fs_list", json::object(), "LS", {{"path", "/w/"}}},
        {"fs_search", {{"pattern", "x"}, {"path", 5}}, "Grep", {{"path", "/w/"}, {"pattern", "x"}}},
        {"job_output", {{"job", 1}}, "job_output", {{"job", 1}}},
        {"mcp__files__read", nullptr, "mcp__files__read", nullptr},
    };
    for (const auto& c : cases) {
        auto view = tools::hook_tool_view(c.tool, c.arguments, folder);
        EXPECT_EQ(view.tool_name, c.name);
        EXPECT_EQ(view.tool_input, c.input) << c.tool;
    }
}

TEST(ReadHookDecision, follows_exit_codes_and_json_answers) {
    struct Case {
        bool normal;
        int code;
        std::string out, err;
        // The reason for blocking; no value means that the call goes on.
        std::optional<std::string> block;
    };
    // Only a normal exit can block. Code 2 takes the trimmed error output, or the standard output
    // if that is blank. Code 0 is judged by a JSON answer, and plain text there means nothing. Any
    // other code is a failed hook and lets the call go on. For "continue": false an empty
    // stopReason gives way to "reason", and the text "false" is not the boolean. "ask" does not
    // block.
    const Case cases[] = {
        {true, 2, "from stdout", "", "from stdout"},
        {true, 2, "out", "  err \n", "err"},
        {true, 1, "", "bad", std::nullopt},
        {false, 2, "", "x", std::nullopt},
        {true, 0, "", "", std::nullopt},
        {true, 0, "not json", "", std::nullopt},
        {true, 0, R"({"decision": "block"})", "", "blocked by a hook"},
        {true, 0, R"({"decision": "block", "reason": "no"})", "", "no"},
        {true, 0, R"({"continue": false, "stopReason": "stop", "reason": "r"})", "", "stop"},
        {true, 0, R"({"continue": false, "stopReason": "", "reason": "r"})", "", "r"},
        {true, 0, R"({"hookSpecificOutput": {"permissionDecision": "deny",
                     "permissionDecisionReason": "why"}})", "", "why"},
        {true, 0, R"({"decision": "approve", "reason": "fine"})", "", std::nullopt},
        {true, 0, R"({"hookSpecificOutput": {"permissionDecision": "ask"}})", "", std::nullopt},
        {true, 0, R"({"continue": true})", "", std::nullopt},
        {true, 0, R"({"continue": "false"})", "", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tools::read_hook_decision(c.normal, c.code, c.out, c.err), c.block)
            << c.code << " " << c.out;
}

TEST(ClipHookText, trims_and_cuts_on_a_character_boundary) {
    EXPECT_EQ(tools::clip_hook_text("  a b \n"), "a b");
    // The limit is 4000 bytes, not characters. The two-byte character fills bytes 4000 and 4001,
    // so the cut moves back to 3999 instead of splitting it. Exactly 4000 bytes stay whole.
    const std::string long_text = std::string(3'999, 'x') + "\xC3\xA9" + "yyy";
    EXPECT_EQ(tools::clip_hook_text(long_text), std::string(3'999, 'x') + "\u2026");
    EXPECT_EQ(tools::clip_hook_text(std::string(4'000, 'x')), std::string(4'000, 'x'));
}

TEST(HookLogText, quotes_commands_and_names_exit_statuses) {
    // The zero byte is added as a separate string, since inside the literal it would end the text
    // early. Control characters without a short escape are written as their hexadecimal code in
    // braces.
    EXPECT_EQ(tools::quoted_command("say \"hi\"\t\\\n\r\x01\x7f" + std::string(1, '\0')),
              R"("say \"hi\"\t\\\n\r\u{1}\u{7f}\0")");
    EXPECT_EQ(tools::exit_status_text({.code = 1, .signal = std::nullopt}), "exit status: 1");
    EXPECT_EQ(tools::exit_status_text({.code = std::nullopt, .signal = 9}), "signal: 9 (SIGKILL)");
    EXPECT_EQ(tools::exit_status_text({.code = std::nullopt, .signal = 6, .core_dumped = true}),
              "signal: 6 (SIGABRT) (core dumped)");
}

// The exact text matters, because another test compares what a hook receives with it byte for
// byte. Keys are sorted, so "cwd" comes first although the folder is the last argument.
TEST(HookPayload, is_compact_with_sorted_keys) {
    auto payload = tools::hook_payload("PreToolUse", "Bash", {{"command", "ls"}}, "/w");
    EXPECT_EQ(qv::protocol::json::value_text(payload),
              R"({"cwd":"/w","hook_event_name":"PreToolUse","session_id":"",)"
              R"("tool_input":{"command":"ls"},"tool_name":"Bash","transcript_path":""})");
}

// Real hooks in a work folder of their own; log lines are kept.
class RunningHooks : public ::testing::Test {
protected:
    TempFolder folder;
    std::vector<std::string> log;

    // The switch lives outside the fixture and would outlast it, so TearDown puts it back to off.
    // That also happens after a failed assertion.
    void SetUp() override { tools::set_hooks_switch(true); }
    void TearDown() override { tools::set_hooks_switch(false); }

    // The function holds a pointer to this fixture and must not be called after the test is over.
    // The helpers here run each hook to its end first, so no call comes late.
    tools::HookLog logger() {
        return [this](const std::string& line) { log.push_back(line); };
    }

    // Runs one command directly, past the settings files and matchers, and waits for its end. The
    // result is the blocking text, if there is one; trouble that does not block shows only in the
    // log.
    std::optional<std::string> run(const std::string& command, std::uint64_t timeout = 60,
                                   json payload = json{{"tool_input", json::object()}}) {
        return qv::test::run_to_end(
            tools::hook_run({command, timeout}, folder.path(), std::move(payload), logger()));
    }

    // Takes just the value of "hooks" and replaces the whole file, so a second call would discard
    // the hooks of the first.
    void settings(const std::string& hooks) {
        qv::test::write_file(folder / ".claude/settings.json", R"({"hooks": )" + hooks + "}");
    }
};

TEST_F(RunningHooks, a_hook_gets_the_payload_and_its_environment) {
    json payload = tools::hook_payload("PreToolUse", "Write",
                                       {{"content", "x"}, {"file_path", "/w/a.txt"}},
                                       folder.path());
    // The relative names land in the project folder because the hook starts there. "cat" returns
    // only once its input is closed, so the call also proves that the payload's pipe gets closed.
    auto block = run("cat > got; echo \"$CLAUDE_PROJECT_DIR|$CLAUDE_FILE|$(pwd)\" > env", 60,
                     payload);
    EXPECT_EQ(block, std::nullopt);
    // Equality means that not even a newline follows the payload.
    EXPECT_EQ(qv::test::read_file(folder / "got"), qv::protocol::json::value_text(payload));
    const std::string dir = folder.path().native();
    // The second value comes from file_path in the tool input, the other two from the project
    // folder.
    EXPECT_EQ(qv::test::read_file(folder / "env"), dir + "|/w/a.txt|" + dir + "\n");
    EXPECT_TRUE(log.empty());
}

TEST_F(RunningHooks, exit_codes_decide_and_failures_are_logged) {
    // A block is an answer and not a failure, so it leaves no log line. An exit code of 1 is the
    // reverse: logged with its error output, but the call goes on.
    EXPECT_EQ(run("echo only-stdout; exit 2"), "only-stdout");
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(run("echo oops >&2; exit 1"), std::nullopt);
    EXPECT_EQ(log, (std::vector<std::string>{"hook: \"echo oops >&2; exit 1\" failed (exit status: 1): oops\n"}));
    log.clear();
    // "$$" is the shell's own process number, so the hook dies by a signal and has no exit code.
    // The log line ends in ": " because there was no error output.
    EXPECT_EQ(run("kill -9 $$"), std::nullopt);
    EXPECT_EQ(log, (std::vector<std::string>{"hook: \"kill -9 $$\" failed (signal: 9 (SIGKILL)): \n"}));
}

TEST_F(RunningHooks, a_hook_that_runs_out_of_time_is_stopped_with_its_group) {
    // The shell notes its process number and then waits for a child in the background. Stopping
    // only the shell would leave that sleep running for 1000 seconds.
    auto block = run("echo $$ > leader; sleep 1000 & wait", 1);
    EXPECT_EQ(block, std::nullopt);
    EXPECT_EQ(log, (std::vector<std::string>{
                       "hook: \"echo $$ > leader; sleep 1000 & wait\" took over 1 s and was stopped\n"}));
    // The shell's process number serves as the group number below, which holds only because a hook
    // leads a group of its own.
    const pid_t leader = std::stoi(qv::test::read_file(folder / "leader"));
    EXPECT_TRUE(qv::test::group_ends(leader));
}

TEST_F(RunningHooks, a_hook_that_never_reads_cannot_hold_the_call_past_its_timeout) {
    // Far more than a pipe holds: the write itself would wait for ever.
    json payload{{"tool_input", {{"content", std::string(4 << 20, 'x')}}}};
    // "exec" puts sleep in the shell's place, and it never reads its input. The one second
    // therefore has to cover the writing of the 4 MiB as well as the wait for the exit.
    auto block = run("exec sleep 1000", 1, std::move(payload));
    EXPECT_EQ(block, std::nullopt);
    // Stops the test if the log is empty, as the next line would then read past its end.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0], "hook: \"exec sleep 1000\" took over 1 s and was stopped\n");
}

TEST_F(RunningHooks, pre_tool_hooks_stop_at_the_first_block) {
    // The matcher says "Bash" while the tool is "exec": matching uses the hook name. The first
    // hook leaves a file and then blocks, so the second file would betray a hook run after the
    // block.
    settings(R"({"PreToolUse": [{"matcher": "Bash", "hooks": [
        {"command": "touch first; echo no >&2; exit 2"}, {"command": "touch second"}]}]})");
    auto outcome = qv::test::run_to_end(
        tools::pre_tool_hooks(folder.path(), "exec", {{"command", "ls"}}, logger()));
    // Must stop the test on success, because there is no error to read then.
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message(), "a PreToolUse hook of this project stopped this call: no");
    EXPECT_TRUE(std::filesystem::exists(folder / "first"));
    EXPECT_FALSE(std::filesystem::exists(folder / "second"));
    // Another tool is not matched.
    auto other = qv::test::run_to_end(
        tools::pre_tool_hooks(folder.path(), "fs_read", {{"path", "x"}}, logger()));
    EXPECT_TRUE(other);
}

TEST_F(RunningHooks, post_tool_hooks_all_run_and_their_texts_join) {
    // The first hook exits with 2 as well, yet the second still runs: the tool has already done
    // its work, so there is nothing left to stop. The first one also saves its payload for the
    // checks below.
    settings(R"({"PostToolUse": [{"hooks": [
        {"command": "cat > seen; echo A >&2; exit 2"}, {"command": "echo B >&2; exit 2"}]}]})");
    auto note = qv::test::run_to_end(tools::post_tool_hooks(
        folder.path(), "job_kill", {{"job", 1}}, tools::ToolOutcome(json(5)), logger()));
    EXPECT_EQ(note, "A\nB");
    EXPECT_EQ(json::parse(qv::test::read_file(folder / "seen"))["tool_response"], 5);
    // A result that is not an object has no room for a note and is wrapped under "result". An
    // object just gains the "hook" key beside its own.
    EXPECT_EQ(*tools::merge_hook_note(note, tools::ToolOutcome(json(5))),
              (json{{"hook", "A\nB"}, {"result", 5}}));
    EXPECT_EQ(*tools::merge_hook_note(note, tools::ToolOutcome(json{{"job", 1}})),
              (json{{"hook", "A\nB"}, {"job", 1}}));

    auto failed = qv::test::run_to_end(tools::post_tool_hooks(
        folder.path(), "job_kill", {{"job", 1}}, tools::ToolOutcome(qv::fail("no background job 1")),
        logger()));
    // The second run overwrote "seen", so this reads the new payload. A failed tool reaches its
    // hooks as an object holding the error text.
    EXPECT_EQ(json::parse(qv::test::read_file(folder / "seen"))["tool_response"],
              (json{{"error", "no background job 1"}}));
}

TEST_F(RunningHooks, with_the_switch_off_no_hook_runs) {
    // Undoes SetUp for this test. Both hooks would leave a file and block, so a hook that ran in
    // spite of the switch would show in the outcome and on disk.
    tools::set_hooks_switch(false);
    settings(R"({"PreToolUse": [{"hooks": [{"command": "touch ran; exit 2"}]}],
                 "PostToolUse": [{"hooks": [{"command": "touch ran; exit 2"}]}]})");
    EXPECT_TRUE(qv::test::run_to_end(tools::pre_tool_hooks(folder.path(), "exec", {}, logger())));
    EXPECT_EQ(qv::test::run_to_end(tools::post_tool_hooks(folder.path(), "exec", {},
                                                          tools::ToolOutcome(json::object()),
                                                          logger())),
              std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(folder / "ran"));
}

} // namespace
