/*
 * Checks the activity records made from tool calls and the reading of a file's old text ahead of a
 * write. The record tests build a request and an answer with the helpers below, hand them to
 * summarize_tool_call() with a PreviousText and a fixed time, and compare the resulting JSON. Its
 * keys are sorted when dumped, so a new field belongs at its alphabetical place in the expected
 * strings. The PreviousWriteText fixture works on real files and covers the step that produces the
 * PreviousText.
 */
#include "core/tools/activity.hpp"
#include "tests/tools/tool_test_support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

using nlohmann::json;
using qv::protocol::RpcError;
using qv::protocol::RpcRequest;
using qv::protocol::RpcResponse;
using qv::test::TempFolder;
using qv::test::write_file;
using qv::tools::clip_activity_text;
using qv::tools::PreviousText;
using qv::tools::summarize_tool_call;
using qv::tools::summarized_tool;

namespace {

// A fixed moment makes "at" predictable. The final 123 shows that the record keeps milliseconds
// and does not round to seconds.
const auto fixed_time =
    std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'123));

// "root" enters the params only when one is given, so a test can tell a call without a root from
// one with an empty root. The records show both as "".
RpcRequest tool_call(std::uint64_t id, const std::string& tool, json arguments,
                     std::optional<std::string> root = std::nullopt) {
    json params = {{"name", tool}, {"arguments", std::move(arguments)}};
    if (root) params["root"] = *root;
    return RpcRequest{.id = id, .method = "tools/call", .params = std::move(params)};
}

// A response carries either a result or an error, and the other stays empty; failed() is the
// counterpart.
RpcResponse answered(std::uint64_t id, json result) {
    return RpcResponse{.id = id, .result = std::move(result), .error = std::nullopt};
}

// The expected records hold only the message; the code -1 does not appear in them.
RpcResponse failed(std::uint64_t id, std::string message) {
    return RpcResponse{.id = id, .result = std::nullopt, .error = RpcError{-1, std::move(message)}};
}

TEST(SummarizedTool, only_calls_of_summarized_tools_give_a_record) {
    EXPECT_EQ(summarized_tool(tool_call(1, "fs_write", json::object())), "fs_write");
    EXPECT_EQ(summarized_tool(tool_call(1, "fs_edit", json::object())), "fs_edit");
    EXPECT_EQ(summarized_tool(tool_call(1, "exec", json::object())), "exec");
    EXPECT_EQ(summarized_tool(tool_call(1, "job_output", json::object())), "job_output");
    // Names must match exactly, capitals included, so "FS_WRITE" is not taken for "fs_write".
    for (std::string tool : {"fs_read", "fs_glob", "read_bytes", "FS_WRITE", "browser_open"})
        EXPECT_EQ(summarized_tool(tool_call(1, tool, json::object())), std::nullopt) << tool;
    // The right tool name under another method is not enough.
    RpcRequest other{.id = 1, .method = "mcp/call", .params = {{"name", "fs_write"}}};
    EXPECT_EQ(summarized_tool(other), std::nullopt);
    // A name that is not a string gives no record instead of an exception.
    RpcRequest no_name{.id = 1, .method = "tools/call", .params = {{"name", 5}}};
    EXPECT_EQ(summarized_tool(no_name), std::nullopt);
    // summarize_tool_call() applies the same filter itself, so a caller need not ask
    // summarized_tool() first.
    EXPECT_EQ(summarize_tool_call(other, {}, answered(1, json::object()), fixed_time),
              std::nullopt);
}

TEST(SummarizeToolCall, exec_records_carry_the_command_and_what_it_printed) {
    struct Case {
        json arguments;
        json result;
        std::string record;
    };
    // "sandboxed" is in each result but in no expected record. "stdout" and "stderr" are always
    // there, as empty text when the result lacks them, while "code", "job", "truncated" and
    // "timed_out" appear only when they have something to say.
    const Case cases[] = {
        // A foreground command that ended: its code, no job.
        {{{"command", "make"}},
         {{"code", 2}, {"sandboxed", true}, {"stderr", "e"}, {"stdout", "o"}, {"truncated", true}},
         R"({"at":1700000000123,"code":2,"command":"make","id":3,"ok":true,"root":"",)"
         R"("stderr":"e","stdout":"o","tool":"exec","truncated":true})"},
        // In the background: the job, no code; "cmd" and the texts of "args" make the command.
        {{{"cmd", "ls"}, {"args", {"-l", 3, "x"}}, {"background", true}},
         {{"job", 4}, {"pid", 99}, {"sandboxed", false}},
         R"({"at":1700000000123,"command":"ls -l x","id":3,"job":4,"ok":true,"root":"",)"
         R"("stderr":"","stdout":"","tool":"exec"})"},
        // Killed by a signal: a null code is left out.
        {{{"command", "x"}},
         {{"code", nullptr}, {"sandboxed", false}, {"stderr", ""}, {"stdout", ""}},
         R"({"at":1700000000123,"command":"x","id":3,"ok":true,"root":"","stderr":"",)"
         R"("stdout":"","tool":"exec"})"},
        {{{"command", "x"}},
         {{"code", nullptr}, {"error", "killed after 10s"}, {"sandboxed", false}, {"timed_out", true}},
         R"({"at":1700000000123,"command":"x","id":3,"ok":true,"root":"","stderr":"",)"
         R"("stdout":"","timed_out":true,"tool":"exec"})"},
    };
    for (const auto& c : cases) {
        auto record = summarize_tool_call(tool_call(3, "exec", c.arguments), {},
                                          answered(3, c.result), fixed_time);
        ASSERT_TRUE(record);
        // Comparing the whole dump also catches a field that should have been left out.
        EXPECT_EQ(record->dump(), c.record);
    }
}

TEST(SummarizeToolCall, a_job_output_record_carries_the_output_as_stdout) {
    // The command comes from the answer, since the request knows only the job number, and "output"
    // is renamed to "stdout". "running" is kept although false, but a false "truncated" is
    // dropped.
    auto record = summarize_tool_call(
        tool_call(5, "job_output", {{"job", 2}}), {},
        answered(5, {{"code", 0}, {"command", "make"}, {"job", 2}, {"output", "done"},
                     {"running", false}, {"truncated", false}}),
        fixed_time);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->dump(),
              R"({"at":1700000000123,"code":0,"command":"make","id":5,"job":2,"ok":true,)"
              R"("root":"","running":false,"stdout":"done","tool":"job_output"})");
    // Without a result the job's fields are still there as null. This differs from exec records,
    // where a null code is left out. The message is copied as it stands.
    auto failed_record = summarize_tool_call(tool_call(6, "job_output", json::object()), {},
                                             failed(6, "no background job 9"), fixed_time);
    ASSERT_TRUE(failed_record);
    EXPECT_EQ(failed_record->dump(),
              R"({"at":1700000000123,"code":null,"command":null,"error":"no background job 9",)"
              R"("id":6,"job":null,"ok":false,"root":"","running":null,"stdout":"",)"
              R"("tool":"job_output"})");
}

TEST(SummarizeToolCall, an_fs_write_record_holds_the_old_and_new_text) {
    // The new text comes from the request and the old text from the PreviousText; the "written"
    // count of the answer is not used.
    auto request = tool_call(7, "fs_write", {{"path", "a.txt"}, {"text", "new"}}, "/projects/x");
    auto record = summarize_tool_call(request, PreviousText{.text = "old", .unavailable = false},
                                      answered(7, {{"written", 3}}), fixed_time);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->dump(),
              R"({"at":1700000000123,"id":7,"new":"new","ok":true,"old":"old","path":"a.txt",)"
              R"("root":"/projects/x","tool":"fs_write"})");
}

TEST(SummarizeToolCall, fs_write_marks_what_it_could_not_show_whole) {
    // The limit is 100 * 1024 = 102'400 bytes, and a text of exactly that size still counts as
    // whole.
    const std::string limit_text(102'400, 't');
    struct Case {
        std::string name;
        std::string text;
        PreviousText previous;
        json old_text;
        bool cut;
    };
    // A null old text has two meanings that "cut" helps to separate: with no previous text and no
    // "cut" there was no file, while an unavailable previous text sets "cut". An overlong new text
    // sets it as well, even when the file is new.
    const std::vector<Case> cases = {
        {"new file", "x", {}, nullptr, false},
        {"text of exactly the limit over a missing file", limit_text, {}, nullptr, false},
        {"text one byte over the limit", limit_text + "t", {}, nullptr, true},
        {"previous text unavailable",
         "x",
         {.text = std::nullopt, .unavailable = true},
         nullptr,
         true},
        {"previous text over the limit",
         "x",
         {.text = limit_text + "o", .unavailable = false},
         limit_text + "\n\u2026",
         true},
    };
    for (const auto& test : cases) {
        auto record =
            summarize_tool_call(tool_call(1, "fs_write", {{"path", "p"}, {"text", test.text}}),
                                test.previous, answered(1, {{"written", 1}}), fixed_time);
        ASSERT_TRUE(record) << test.name;
        EXPECT_EQ((*record)["old"], test.old_text) << test.name;
        // "cut" is either true or absent, never false, so its mere presence is tested.
        EXPECT_EQ(record->contains("cut"), test.cut) << test.name;
        if (test.cut) EXPECT_EQ((*record)["cut"], true) << test.name;
    }
}

TEST(SummarizeToolCall, an_fs_edit_record_holds_the_snippets_and_the_count) {
    // The snippets and "all" come from the arguments, while "replaced" comes from the answer.
    auto record = summarize_tool_call(
        tool_call(3, "fs_edit",
                  {{"path", "n.txt"}, {"old_text", "a"}, {"new_text", "b"}, {"replace_all", true}}),
        {}, answered(3, {{"replaced", 4}}), fixed_time);
    EXPECT_EQ(
        record->dump(),
        R"({"all":true,"at":1700000000123,"id":3,"new":"b","ok":true,"old":"a","path":"n.txt",)"
        R"("replaced":4,"root":"","tool":"fs_edit"})");

    // A list of edits has no top-level snippets; "replace_all" false gives no "all".
    record = summarize_tool_call(
        tool_call(4, "fs_edit",
                  {{"path", "n.txt"},
                   {"replace_all", false},
                   {"edits", json::array({{{"old_text", "a"}, {"new_text", "b"}}})}}),
        {}, answered(4, {{"replaced", 1}}), fixed_time);
    // The texts inside "edits" are not lifted to the top level, so both snippets are empty
    // although the list has one edit.
    EXPECT_EQ((*record)["old"], "");
    EXPECT_EQ((*record)["new"], "");
    EXPECT_FALSE(record->contains("all"));

    // Long snippets are clipped and marked.
    record = summarize_tool_call(
        tool_call(5, "fs_edit",
                  {{"path", "n.txt"}, {"old_text", std::string(102'401, 'o')}, {"new_text", "b"}}),
        {}, answered(5, {{"replaced", 1}}), fixed_time);
    EXPECT_EQ((*record)["cut"], true);
    // The marker comes on top of the limit: 102'400 bytes of text, a line end and a three-byte
    // ellipsis make 102'404.
    EXPECT_EQ((*record)["old"], std::string(102'400, 'o') + "\n\u2026");
}

TEST(SummarizeToolCall, a_failed_call_still_gives_a_record_with_its_error) {
    // The arguments are an array here instead of an object. Reading the path and the snippets from
    // it must fall back to empty text and not throw, because a malformed call is still recorded.
    auto record = summarize_tool_call(tool_call(9, "fs_edit", json::array({1})), {},
                                      failed(9, "missing arg: path"), fixed_time);
    EXPECT_EQ(
        record->dump(),
        R"({"at":1700000000123,"error":"missing arg: path","id":9,"new":"","ok":false,"old":"",)"
        R"("path":"","replaced":null,"root":"","tool":"fs_edit"})");

    // A clock set before 1970 gives 0.
    auto early = std::chrono::system_clock::time_point(std::chrono::milliseconds(-5));
    record = summarize_tool_call(tool_call(9, "fs_write", json::object(), ""), {},
                                 failed(9, std::string(200'000, 'e')), early);
    EXPECT_EQ((*record)["at"], 0);
    // Error messages obey the same limit and get the same marker as file texts.
    EXPECT_EQ((*record)["error"], std::string(102'400, 'e') + "\n\u2026");
    EXPECT_EQ((*record)["root"], "");
}

TEST(ClipActivityText, cuts_on_a_character_boundary) {
    EXPECT_EQ(clip_activity_text(""), "");
    // The limit is inclusive: a text of exactly 102'400 bytes comes back without a marker.
    EXPECT_EQ(clip_activity_text(std::string(102'400, 'a')), std::string(102'400, 'a'));
    // "é" would straddle the limit: the clipped text ends before it.
    const std::string straddling = std::string(102'399, 'a') + "\xC3\xA9";
    // The two bytes of the character lie at offsets 102'399 and 102'400, so a plain cut at the
    // limit would keep only half of it. Backing up to its start leaves 102'399 bytes.
    EXPECT_EQ(clip_activity_text(straddling), std::string(102'399, 'a') + "\n\u2026");
    // A four-byte character ending exactly at the limit stays.
    const std::string ending = std::string(102'396, 'a') + "\xF0\x9F\x98\x80" + "b";
    // 102'396 + 4 = 102'400, so the character just fits, and the "b" after it is what forces the
    // cut. Backing up without checking for a complete character would lose it.
    EXPECT_EQ(clip_activity_text(ending),
              std::string(102'396, 'a') + "\xF0\x9F\x98\x80" + "\n\u2026");
}

// Each test gets a fixture of its own and so a fresh folder, with "root" below it as the device
// root. Files placed beside "root" are outside the project.
class PreviousWriteText : public ::testing::Test {
  protected:
    // Builds a call without a root of its own and runs the reading to its end, so tests get a
    // plain value. The text "x" only completes the request, as nothing is written.
    PreviousText previous(const std::string& path,
                          std::uint8_t access = qv::tools::access_project_folder_only,
                          const std::string& tool = "fs_write") {
        auto request = tool_call(1, tool, {{"path", path}, {"text", "x"}});
        return qv::test::run_to_end(qv::tools::previous_write_text(
            request, base / "root",
            qv::tools::ToolCallOptions{.timeout = std::nullopt, .access = access}));
    }

    TempFolder base;
};

TEST_F(PreviousWriteText, takes_the_decoded_text_of_small_regular_files_only) {
    write_file(base / "root/utf8.txt", "hello\n");
    // The length is given because the text contains a zero byte; without it the string would end
    // before that byte. FF FE marks little-endian UTF-16, so the four bytes decode to the single
    // letter "h".
    write_file(base / "root/utf16.txt", std::string("\xFF\xFE"
                                                    "h\0",
                                                    4));
    // 524'288 bytes, or 512 * 1024, are still taken in full, while the 600'000 of the next file
    // are too many.
    write_file(base / "root/exact.txt", std::string(524'288, 'x'));
    write_file(base / "root/large.txt", std::string(600'000, 'x'));
    // At 300'001 bytes this file is smaller than the one accepted above, so its content and not
    // its size is the reason for refusing it.
    write_file(base / "root/binary.bin", std::string(300'000, '\0') + "\xFF");
    std::filesystem::create_directory(base / "root/folder");
    // Nobody writes to this pipe, so opening it for reading in the ordinary way would block the
    // test.
    ASSERT_EQ(::mkfifo((base / "root/pipe").c_str(), 0600), 0);

    struct Case {
        std::string path;
        std::optional<std::string> text;
        bool unavailable;
    };
    // There are three outcomes: a text, no text because something is there that cannot be shown,
    // and no text because nothing is there. Only the middle one sets "unavailable", which later
    // becomes "cut" in the record.
    const std::vector<Case> cases = {
        {"utf8.txt", "hello\n", false},
        {"utf16.txt", "h", false},
        {"exact.txt", std::string(524'288, 'x'), false},
        {"large.txt", std::nullopt, true},
        {"binary.bin", std::nullopt, true},
        {"folder", std::nullopt, true},
        {"pipe", std::nullopt, true}, // never opened, so it cannot hang
        {"missing.txt", std::nullopt, false},
    };
    for (const auto& test : cases) {
        auto taken = previous(test.path);
        EXPECT_EQ(taken.text, test.text) << test.path;
        EXPECT_EQ(taken.unavailable, test.unavailable) << test.path;
    }
    // Other tools never read anything.
    EXPECT_EQ(previous("utf8.txt", 0, "fs_edit").text, std::nullopt);
}

TEST_F(PreviousWriteText, follows_the_device_root_rule_of_the_call) {
    write_file(base / "outside.txt", "secret\n");
    std::filesystem::create_directories(base / "root");
    // The target is resolved from the link's own folder, so "../outside.txt" leads out of "root"
    // to the file written above.
    std::filesystem::create_symlink("../outside.txt", base / "root/link.txt");
    // Three ways to leave the root: a relative path upwards, a link inside the root, and an
    // absolute path.
    for (const std::string& path :
         std::vector<std::string>{"../outside.txt", "link.txt", (base / "outside.txt").native()}) {
        auto refused = previous(path);
        EXPECT_EQ(refused.text, std::nullopt) << path;
        // A path refused by the access rule looks like a missing file and is not marked
        // unavailable.
        EXPECT_FALSE(refused.unavailable) << path;
        // Read access lets no write out either.
        EXPECT_EQ(previous(path, qv::tools::access_read).text, std::nullopt) << path;
        // With full access the same paths do give the text, which proves that the files can be
        // read and that the refusals above come from the access rule alone.
        EXPECT_EQ(previous(path, qv::tools::access_full).text, "secret\n") << path;
    }
}

} // namespace
