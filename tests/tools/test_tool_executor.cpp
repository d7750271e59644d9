/*
 * Pins down what a caller of the tools sees: the published list, how a name is matched or routed,
 * how unusable arguments and a missing consent gate are answered, and how a hook's note is joined
 * to a result. The executor tests give each run a temporary folder as its root and call tools by
 * name, then compare the complete error text or JSON. Where a call must fail early, the runner's
 * consent log has to stay empty, which shows that no question was put to the owner first.
 */
#include "core/tools/tool_catalog.hpp"
#include "core/tools/tool_executor.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/tools/tool_test_support.hpp"

#include <gtest/gtest.h>

#include <set>

using nlohmann::json;
using qv::test::ConsentLog;
using qv::test::error_of;
using qv::test::TempFolder;
using qv::test::ToolRunner;
using qv::tools::merge_hook_note;
using qv::tools::ToolOutcome;

namespace {

// Compared as a whole, once alone and once with the cool-down suffix added, so any change of
// wording in the browser module has to be made here too.
constexpr std::string_view no_browser_text =
    "no Chrome or Edge was found on this computer; install Google Chrome or Microsoft Edge to "
    "let Claude use a browser";

TEST(ToolCatalog, lists_its_tools_in_catalogue_order_with_name_and_description_only) {
    const json expected = json::parse(R"json([
        {"description": "Run a command in the device root (long output keeps head and tail)", "name": "exec"},
        {"description": "Write a UTF-8 file under the device root", "name": "fs_write"},
        {"description": "Replace exact snippets in a UTF-8 file (one, or a list; once or every occurrence)", "name": "fs_edit"},
        {"description": "Read a page of lines from a UTF-8 file (offset/limit)", "name": "fs_read"},
        {"description": "List a directory under the device root (optionally to a depth)", "name": "fs_list"},
        {"description": "Grep: regex matches in files under a directory (glob filter, context, modes)", "name": "fs_search"},
        {"description": "Find files by glob pattern, newest first", "name": "fs_glob"},
        {"description": "Read a file's bytes as base64 (images whole, others a preview)", "name": "read_bytes"},
        {"description": "Open a web page in QV's browser and read it", "name": "browser_open"},
        {"description": "Read the current page as text with numbered elements", "name": "browser_read"},
        {"description": "Click element [n]", "name": "browser_click"},
        {"description": "Type into element [n] (or pick a drop-down option)", "name": "browser_type"},
        {"description": "A picture of the browser's viewport", "name": "browser_screenshot"},
        {"description": "Close QV's browser", "name": "browser_close"},
        {"description": "A picture of the device's screen", "name": "screen_capture"},
        {"description": "Status and recent output of a background command", "name": "job_output"},
        {"description": "Stop a background command", "name": "job_kill"}
    ])json");
    // JSON arrays compare in order and objects by their full set of keys. Adding, renaming or
    // moving a tool therefore needs the same change in the list above, and an extra key in a row
    // fails as well.
    EXPECT_EQ(qv::tools::tool_catalog(), expected);
}

TEST(ToolCatalog, every_row_has_a_unique_name_and_every_listed_tool_can_be_run) {
    std::set<std::string_view> names;
    // insert returns false in its second member when the name is already in the set. The checks
    // are EXPECT, so one run reports every bad row by name.
    for (const auto& entry : qv::tools::built_in_tools()) {
        EXPECT_TRUE(names.insert(entry.name).second) << entry.name;
        // Rows without a function are browser tools, which go by their prefix.
        if (entry.run == nullptr) EXPECT_TRUE(entry.name.starts_with("browser_")) << entry.name;
    }
}

TEST(ToolExecutor, names_are_matched_exactly_and_anything_else_is_unknown) {
    TempFolder folder;
    ToolRunner runner{.folder = folder.path()};
    // Near misses of real names: other case, a space on either side, one letter short, one
    // character too many, and the empty name. A lookup that trimmed, folded case or matched by
    // prefix would accept one of them.
    for (std::string name :
         {"FS_READ", "fs_read ", " fs_read", "fs_rea", "mcp__files__read", "", "exec_", "bytes"}) {
        // The empty object keeps a wrongly matched tool from doing any work, and the error must
        // repeat the name unchanged, spaces included.
        auto outcome = runner.call(name, json::object());
        EXPECT_EQ(error_of(outcome), "unknown tool: " + name);
    }
}

TEST(ToolExecutor, every_browser_prefixed_name_goes_to_the_browser_module_whole) {
    TempFolder folder;
    ToolRunner runner{.folder = folder.path()};
    // A computer without any browser: the first call looks for one, the next ones are held
    // off by the cool-down after that failed start; browser_close needs no browser at all.
    qv::test::ScopedEnv chosen("QAVO_BROWSER", std::nullopt);
    // The search path and home both point at the empty temporary folder, so a browser installed on
    // the machine running the test is not found through them.
    qv::test::ScopedEnv path("PATH", folder.path().string());
    qv::test::ScopedEnv home("HOME", folder.path().string());
    // This call has to come before the loop, because its failed start begins the cool-down whose
    // suffix the loop expects.
    EXPECT_EQ(error_of(runner.call("browser_open", json{{"url", "https://example.org"}})), no_browser_text);
    // Neither name is in the catalogue, yet the answer is the browser error and not "unknown
    // tool", because the prefix alone decides the route.
    for (std::string name : {"browser_", "browser_nope"}) {
        auto outcome = runner.call(name, json{{"url", "https://example.org"}});
        EXPECT_EQ(error_of(outcome), std::string(no_browser_text) + " (not trying again for a moment)") << name;
    }
    EXPECT_EQ(runner.call("browser_close", json::object()), ToolOutcome(json{{"text", "browser closed"}}));
    // "Browser_open" does not begin with the prefix, so it is no browser tool.
    EXPECT_EQ(error_of(runner.call("Browser_open", json::object())), "unknown tool: Browser_open");
    EXPECT_TRUE(runner.consent->questions.empty());
}

TEST(ToolExecutor, arguments_that_are_no_object_miss_every_required_text) {
    TempFolder folder;
    ToolRunner runner{.folder = folder.path()};
    // An array, null, a string and a number. The array even contains the word "path", which must
    // not count as a key.
    for (const json& arguments : {json::array({"path", "a.txt"}), json(), json("a.txt"), json(7)}) {
        // fs_write and fs_edit take more than a path, but the missing path is what gets reported.
        for (std::string tool : {"fs_read", "fs_write", "fs_edit", "read_bytes", "fs_list"})
            EXPECT_EQ(error_of(runner.call(tool, arguments)), "missing arg: path") << tool;
        for (std::string tool : {"fs_search", "fs_glob"})
            EXPECT_EQ(error_of(runner.call(tool, arguments)), "missing arg: pattern") << tool;
    }
    // fs_write is among the tools called, so this also shows that its arguments are checked before
    // consent is sought.
    EXPECT_TRUE(runner.consent->questions.empty());
}

TEST(MergeHookNote, joins_the_note_to_failures_objects_and_other_results) {
    struct Case {
        ToolOutcome outcome;
        std::optional<std::string> note;
        ToolOutcome expected;
    };
    // Without a note the outcome passes unchanged. A note is appended to a failure after a line
    // break and "[hook] ", and set as the key "hook" in an object, replacing an older value. Any
    // other result is wrapped: [1] with note "T" becomes {"hook": "T", "result": [1]}. An empty
    // note still counts as a note, as the last row shows.
    const std::vector<Case> cases = {
        {json{{"written", 3}}, std::nullopt, json{{"written", 3}}},
        {qv::fail("boom"), std::nullopt, qv::fail("boom")},
        {qv::fail("boom"), "lint failed", qv::fail("boom\n[hook] lint failed")},
        {json{{"written", 3}}, "T", json{{"hook", "T"}, {"written", 3}}},
        {json{{"hook", "old"}, {"x", 1}}, "new", json{{"hook", "new"}, {"x", 1}}},
        {json::array({1}), "T", json{{"hook", "T"}, {"result", json::array({1})}}},
        {json(), "T", json{{"hook", "T"}, {"result", nullptr}}},
        {json("text"), "", json{{"hook", ""}, {"result", "text"}}},
    };
    for (const auto& test : cases) {
        auto merged = merge_hook_note(test.note, test.outcome);
        // ASSERT, because the branches below read the value or the error of both sides, which is
        // only valid when both are of the same kind.
        ASSERT_EQ(merged.has_value(), test.expected.has_value());
        if (merged)
            EXPECT_EQ(*merged, *test.expected);
        else
            EXPECT_EQ(merged.error().message(), test.expected.error().message());
    }
}

TEST(MergeHookNote, keeps_only_the_outermost_words_of_a_failure) {
    // The error has two layers, and the inner "EIO" must not appear in the merged text.
    auto merged = merge_hook_note("T", qv::fail(qv::Error("reading the screen picture", "EIO")));
    EXPECT_EQ(merged.error().message(), "reading the screen picture\n[hook] T");
}

TEST(ConsentGate, without_a_gate_every_question_is_declined) {
    TempFolder folder;
    // Calls the executor directly instead of through ToolRunner, since the context needs a null
    // consent gate.
    qv::tools::ToolContext context{.root = folder.path(), .consent = nullptr};
    auto outcome = qv::test::run_to_end(
        qv::tools::tool_executor("fs_write", context, json{{"path", "a.txt"}, {"text", "x"}}, {}));
    EXPECT_EQ(error_of(outcome),
              "the device owner declined this fs_write call; do not retry it \u2014 continue "
              "another way or say what you need and why");
    // A refusal text alone would not prove that the write was held back.
    EXPECT_FALSE(std::filesystem::exists(folder / "a.txt"));
}

} // namespace
