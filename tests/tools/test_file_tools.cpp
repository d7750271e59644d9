/*
 * Runs the file tools by name with JSON arguments and compares the returned JSON or error text,
 * the bytes left on disk and the consent questions that were logged. ToolRunner holds the folder
 * that relative paths start from, the access options and the consent log, and tests change the
 * last two between calls to steer the next one. Paging and media types are also tested directly,
 * without a runner. For writes and edits the order matters: arguments and edits are checked first,
 * then the owner is asked, and only after a yes may the file change.
 */
#include "core/tools/file_tools.hpp"
#include "core/tools/text_encoding.hpp"
#include "tests/tools/tool_test_support.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using nlohmann::json;
using qv::test::ConsentLog;
using qv::test::error_of;
using qv::test::read_file;
using qv::test::TempFolder;
using qv::test::ToolRunner;
using qv::test::write_file;
using qv::tools::read_line_page;

namespace {

// Each line takes length + 1 bytes, since its line break counts too.
std::string repeated_lines(int count, std::size_t length) {
    std::string text;
    for (int i = 0; i < count; ++i)
        text += std::string(length, 'x') + "\n";
    return text;
}

// Whether /usr/bin/python3's base64 decoder turns `encoded` into the bytes of `file`.
bool base64_decodes_to(const std::string& encoded, const std::filesystem::path& file) {
    // The encoded text travels as one command-line argument, so this suits small files only: 5,000
    // bytes become 6,668 characters. It needs no quotes because the base64 alphabet has no
    // character special to the shell. With validate=True a foreign character is an error instead
    // of being skipped.
    const std::string command = "/usr/bin/python3 -c 'import base64,sys; "
                                "sys.exit(0 if base64.b64decode(sys.argv[1], validate=True) == "
                                "open(sys.argv[2], \"rb\").read() else 1)' " +
                                encoded + " '" + file.native() + "'";
    return std::system(command.c_str()) == 0;
}

// The mask drops the file type bits and keeps the permissions with the set-user-ID, set-group-ID
// and sticky bits.
mode_t mode_of(const std::filesystem::path& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0);
    return status.st_mode & 07777;
}

// ---------------------------------------------------------------- pages of lines

TEST(ReadLinePage, pages_by_offset_limit_and_byte_budget) {
    // The expected value is the whole object, so a key that should be absent matters as much as
    // one that is present: next_offset and truncated may appear only when lines remain after the
    // page.
    struct Case {
        std::string name;
        std::string text;
        std::uint64_t offset, limit;
        json expected;
    };
    std::string ten_lines;
    for (int i = 1; i <= 10; ++i)
        ten_lines += "line " + std::to_string(i) + "\n";
    // An empty page ends one line before it starts: offset 20 gives end_line 19, and empty text
    // gives 0. In the budget case each line is 201 bytes with its break; 326 lines make 65,526
    // bytes, and one more would make 65,727, over the budget of 65,536.
    const std::vector<Case> cases = {
        {"offset beyond the end",
         ten_lines,
         20,
         400,
         {{"end_line", 19}, {"start_line", 20}, {"text", ""}, {"total_lines", 10}}},
        {"one line from the middle",
         ten_lines,
         3,
         1,
         {{"end_line", 3},
          {"next_offset", 4},
          {"start_line", 3},
          {"text", "line 3\n"},
          {"total_lines", 10},
          {"truncated", true}}},
        {"last lines exactly",
         ten_lines,
         9,
         2,
         {{"end_line", 10}, {"start_line", 9}, {"text", "line 9\nline 10\n"}, {"total_lines", 10}}},
        {"CR LF lines lose the CR",
         "a\r\nb\n",
         1,
         400,
         {{"end_line", 2}, {"start_line", 1}, {"text", "a\nb\n"}, {"total_lines", 2}}},
        {"a lone CR stays, a last line without break counts",
         "a\rb\nc",
         1,
         400,
         {{"end_line", 2}, {"start_line", 1}, {"text", "a\rb\nc\n"}, {"total_lines", 2}}},
        {"empty text has no lines",
         "",
         1,
         400,
         {{"end_line", 0}, {"start_line", 1}, {"text", ""}, {"total_lines", 0}}},
        {"an empty line is a line",
         "\n\n",
         1,
         400,
         {{"end_line", 2}, {"start_line", 1}, {"text", "\n\n"}, {"total_lines", 2}}},
        {"326 lines of 200 bytes fit the budget",
         repeated_lines(400, 200),
         1,
         400,
         {{"end_line", 326},
          {"next_offset", 327},
          {"start_line", 1},
          {"text", repeated_lines(326, 200)},
          {"total_lines", 400},
          {"truncated", true}}},
    };
    // Compares whole objects; the case name is printed because the loop would otherwise not show
    // which row failed.
    for (const auto& test : cases)
        EXPECT_EQ(read_line_page(test.text, test.offset, test.limit), test.expected) << test.name;
}

TEST(ReadLinePage, a_first_line_over_the_budget_is_cut_without_a_line_break) {
    const std::string text = std::string(70'000, 'a') + "\nsecond\n";
    auto page = read_line_page(text, 1, 400);
    EXPECT_EQ(page["text"], std::string(65'536, 'a'));
    EXPECT_EQ(page["end_line"], 1);
    EXPECT_EQ(page["next_offset"], 2);
    EXPECT_EQ(page["truncated"], true);

    // The cut never splits a character: 65,535 ASCII bytes and then "é" keep only the ASCII.
    const std::string accented = std::string(65'535, 'a') + "\xC3\xA9" + "tail";
    EXPECT_EQ(read_line_page(accented, 1, 400)["text"], std::string(65'535, 'a'));

    // A later line that would bring the page to the budget starts the next page instead.
    auto next = read_line_page("short\n" + std::string(70'000, 'b') + "\n", 1, 400);
    EXPECT_EQ(next["text"], "short\n");
    EXPECT_EQ(next["next_offset"], 2);
}

TEST(ReadLinePage, a_line_of_exactly_the_budget_is_shown_whole) {
    // With its break this page is 65,537 bytes long. The break of a first line that just fits
    // therefore must not count as going over, or the line would be marked as cut.
    auto page = read_line_page(std::string(65'536, 'a') + "\n", 1, 400);
    EXPECT_EQ(page["text"], std::string(65'536, 'a') + "\n");
    EXPECT_FALSE(page.contains("truncated"));
}

// ---------------------------------------------------------------- fs_read

TEST(FsRead, reads_pages_with_defaults_for_absent_or_mistyped_numbers) {
    TempFolder folder;
    std::string text;
    for (int i = 1; i <= 10; ++i)
        text += std::to_string(i) + "\n";
    write_file(folder / "ten.txt", text);
    ToolRunner runner{.folder = folder.path()};

    // An offset past the end is a normal, empty page and no error; total_lines tells the caller
    // where the text stops.
    auto page = runner.call("fs_read", {{"path", "ten.txt"}, {"offset", 20}});
    ASSERT_TRUE(page) << error_of(page);
    EXPECT_EQ(*page,
              json({{"end_line", 19}, {"start_line", 20}, {"text", ""}, {"total_lines", 10}}));

    // 0 counts as 1 for both; "limit": 0 therefore reads one line.
    page = runner.call("fs_read", {{"path", "ten.txt"}, {"offset", 0}, {"limit", 0}});
    EXPECT_EQ(*page, json({{"end_line", 1},
                           {"next_offset", 2},
                           {"start_line", 1},
                           {"text", "1\n"},
                           {"total_lines", 10},
                           {"truncated", true}}));

    // A text, a fraction and a negative number count as absent: the default offset 1.
    for (const json& offset : {json("5"), json(5.0), json(-3)}) {
        // The limit stays valid in each round, so only the offset is under test. json(5.0) is
        // stored as a float and is not taken as 5, even though its value is whole.
        page = runner.call("fs_read", {{"path", "ten.txt"}, {"offset", offset}, {"limit", 2}});
        EXPECT_EQ((*page)["start_line"], 1) << offset.dump();
    }
}

TEST(FsRead, decodes_the_file_and_reports_what_is_not_text) {
    TempFolder folder;
    // The length is passed because the text contains zero bytes, at which a string built from the
    // bare literal would end: 2 bytes for the mark and 2 for each of three characters.
    write_file(folder / "utf16.txt", std::string("\xFF\xFE"
                                                 "h\0i\0\n\0",
                                                 8));
    write_file(folder / "binary.bin", std::string("\x89PNG\x00\x01\xFF", 7));
    ToolRunner runner{.folder = folder.path()};

    // The page is UTF-8 whatever the file's encoding, and the byte order mark is not part of the
    // text.
    EXPECT_EQ((*runner.call("fs_read", {{"path", "utf16.txt"}}))["text"], "hi\n");
    EXPECT_EQ(error_of(runner.call("fs_read", {{"path", "binary.bin"}})),
              "not a text file (not UTF-8, GBK or Windows-1252); use read_bytes for binary files");
    EXPECT_EQ(error_of(runner.call("fs_read", {{"path", "missing.txt"}})),
              "No such file or directory (os error 2)");
    // The path "." names the runner's folder itself, so it passes the check of the path and fails
    // only when read as a file.
    EXPECT_EQ(error_of(runner.call("fs_read", {{"path", "."}})), "Is a directory (os error 21)");
}

TEST(FsRead, a_fifo_and_a_device_are_refused_at_once_and_a_proc_file_is_read_to_its_end) {
    TempFolder folder;
    // A FIFO with no writer: a plain open for reading would wait forever.
    ASSERT_EQ(::mkfifo((folder / "pipe").c_str(), 0600), 0);
    // Full access lets the absolute paths below through, so a refusal here is about the kind of
    // file and not about where it lies.
    ToolRunner runner{.folder = folder.path(), .options = {.access = qv::tools::access_full}};
    EXPECT_EQ(error_of(runner.call("fs_read", {{"path", "pipe"}})), "not a regular file");
    EXPECT_EQ(error_of(runner.call("read_bytes", {{"path", "pipe"}})), "not a regular file");
    // /dev/zero never ends: reading it whole would fill the memory.
    EXPECT_EQ(error_of(runner.call("fs_read", {{"path", "/dev/zero"}})), "not a regular file");
    EXPECT_EQ(error_of(runner.call("read_bytes", {{"path", "/dev/zero"}})), "not a regular file");

    // /proc files report a size of 0 but hold text.
    auto status = runner.call("fs_read", {{"path", "/proc/self/status"}});
    ASSERT_TRUE(status) << error_of(status);
    // A reader that trusted the reported size would return an empty page and still succeed, so the
    // test looks for text that has to be there.
    EXPECT_NE((*status)["text"].get<std::string>().find("Pid:"), std::string::npos);
}

TEST(FsRead, paths_outside_the_folder_follow_the_access_level) {
    TempFolder base;
    write_file(base / "outside.txt", "secret\n");
    write_file(base / "root/inside.txt", "fine\n");
    // The runner's folder lies one level below the temporary folder, so "../outside.txt" leaves
    // the runner's folder but still names a file this test owns.
    ToolRunner runner{.folder = base / "root"};
    EXPECT_TRUE(runner.call("fs_read", {{"path", "inside.txt"}}));
    auto refused = runner.call("fs_read", {{"path", "../outside.txt"}});
    ASSERT_FALSE(refused);
    // The same runner is used on purpose: the level is taken from the options at each call, so the
    // path refused a moment ago can now be read.
    runner.options.access = qv::tools::access_read;
    EXPECT_EQ((*runner.call("fs_read", {{"path", "../outside.txt"}}))["text"], "secret\n");
    // Read access never lets a write out.
    EXPECT_FALSE(runner.call("fs_write", {{"path", "../outside.txt"}, {"text", "x"}}));
    EXPECT_EQ(read_file(base / "outside.txt"), "secret\n");
    // The refused write is not in the log either: the access level is checked before the owner is
    // asked, so a yes could not override it.
    EXPECT_TRUE(runner.consent->questions.empty());
}

// ---------------------------------------------------------------- fs_write

TEST(FsWrite, creates_missing_folders_and_counts_the_utf8_bytes_received) {
    TempFolder folder;
    ToolRunner runner{.folder = folder.path()};
    auto written = runner.call("fs_write", {{"path", "new/deep/é.txt"}, {"text", "é"}});
    ASSERT_TRUE(written) << error_of(written);
    // The count is in bytes, not characters: "é" is one character but two bytes in UTF-8.
    EXPECT_EQ(*written, json({{"written", 2}}));
    EXPECT_EQ(read_file(folder / "new/deep/é.txt"), "\xC3\xA9");
    ASSERT_EQ(runner.consent->questions.size(), 1u);
    EXPECT_EQ(runner.consent->questions[0].first, "fs_write");
    // The owner sees the path as the caller wrote it, together with the same byte count that the
    // result reports.
    EXPECT_EQ(runner.consent->questions[0].second, "write new/deep/é.txt (2 bytes)");
}

TEST(FsWrite, keeps_the_encoding_the_file_was_found_in) {
    TempFolder folder;
    ToolRunner runner{.folder = folder.path()};
    struct Case {
        std::string name, before, text, after;
        std::uint64_t written;
    };
    // In the UTF-16 row "é!" is 3 bytes as sent and 6 on disk with the mark. That row's old
    // content is split into two literals because the "a" would otherwise be read as a further
    // digit of the escape \xFE.
    const std::vector<Case> cases = {
        // UTF-16 with its mark: "written" still counts the UTF-8 bytes sent.
        {"utf16.txt",
         std::string("\xFF\xFE"
                     "a\0",
                     4),
         "é!", std::string("\xFF\xFE\xE9\0!\0", 6), 3},
        {"bom.txt", "\xEF\xBB\xBFold", "new", "\xEF\xBB\xBFnew", 3},
        // Two GBK pairs: the file stays GBK.
        {"gbk.txt", "\xC4\xE3\xBA\xC3", "\xE4\xBD\xA0", "\xC4\xE3", 3},
        // An emoji has no GBK form: the file turns into UTF-8 with a mark.
        {"emoji.txt", "\xC4\xE3\xBA\xC3", "\xF0\x9F\x98\x80", "\xEF\xBB\xBF\xF0\x9F\x98\x80", 4},
        // What is not text is overwritten as UTF-8.
        {"binary.bin", std::string("\x00\x01\xFF", 3), "text", "text", 4},
    };
    for (const auto& test : cases) {
        write_file(folder / test.name, test.before);
        auto written = runner.call("fs_write", {{"path", test.name}, {"text", test.text}});
        ASSERT_TRUE(written) << test.name << ": " << error_of(written);
        // The count describes the text received, not the file: bom.txt reports 3 although 6 bytes
        // are on disk, the mark included.
        EXPECT_EQ((*written)["written"], test.written) << test.name;
        EXPECT_EQ(read_file(folder / test.name), test.after) << test.name;
    }
}

TEST(FsWrite, keeps_the_mode_the_hard_links_and_the_symbolic_link_of_a_file) {
    TempFolder folder;
    ToolRunner runner{.folder = folder.path()};

    write_file(folder / "private.txt", "old");
    // 0600 is narrower than the usual mode of a new file, so a replacement that did not carry the
    // mode over would open the file to others and fail here.
    ASSERT_EQ(::chmod((folder / "private.txt").c_str(), 0600), 0);
    ASSERT_TRUE(runner.call("fs_write", {{"path", "private.txt"}, {"text", "new"}}));
    EXPECT_EQ(mode_of(folder / "private.txt"), 0600u);
    EXPECT_EQ(read_file(folder / "private.txt"), "new");

    write_file(folder / "script.sh", "#!/bin/sh\n");
    // Here the execute bits are at stake: a script that lost them could no longer be started by
    // its path.
    ASSERT_EQ(::chmod((folder / "script.sh").c_str(), 0751), 0);
    ASSERT_TRUE(runner.call("fs_write", {{"path", "script.sh"}, {"text", "#!/bin/sh\necho\n"}}));
    EXPECT_EQ(mode_of(folder / "script.sh"), 0751u);

    // Another name of the same file sees the new content.
    write_file(folder / "linked.txt", "old");
    std::filesystem::create_hard_link(folder / "linked.txt", folder / "other-name.txt");
    ASSERT_TRUE(runner.call("fs_write", {{"path", "linked.txt"}, {"text", "shared"}}));
    // Renaming a new file over linked.txt would leave "old" under this name, so a file with
    // several names has to be written in place.
    EXPECT_EQ(read_file(folder / "other-name.txt"), "shared");

    // A symbolic link stays a link; the file it names gets the text.
    write_file(folder / "target.txt", "old");
    // The target is relative, so it is resolved from the folder that holds the link and not from
    // the working directory of the test process.
    std::filesystem::create_symlink("target.txt", folder / "link.txt");
    ASSERT_TRUE(runner.call("fs_write", {{"path", "link.txt"}, {"text", "through"}}));
    // Replacing the path without following it would put a regular file where the link was and
    // leave target.txt unchanged.
    EXPECT_TRUE(std::filesystem::is_symlink(folder / "link.txt"));
    EXPECT_EQ(read_file(folder / "target.txt"), "through");

    // A dangling link inside the folder creates the file it names.
    std::filesystem::create_symlink("created.txt", folder / "dangling.txt");
    ASSERT_TRUE(runner.call("fs_write", {{"path", "dangling.txt"}, {"text", "made"}}));
    EXPECT_TRUE(std::filesystem::is_symlink(folder / "dangling.txt"));
    EXPECT_EQ(read_file(folder / "created.txt"), "made");

    // No temporary file is left behind.
    for (const auto& entry : std::filesystem::directory_iterator(folder.path()))
        EXPECT_EQ(entry.path().filename().native().find(".qvtmp"), std::string::npos)
            << entry.path();
}

TEST(FsWrite, a_declined_write_and_a_path_that_is_no_file_change_nothing) {
    TempFolder folder;
    write_file(folder / "notes.txt", "keep");
    ToolRunner runner{.folder = folder.path()};
    runner.consent->answer = ConsentLog::Answer::decline;
    // The expected text comes from the same function the tools' refusal is compared with in the
    // edit test, so its wording can change in one place.
    EXPECT_EQ(error_of(runner.call("fs_write", {{"path", "notes.txt"}, {"text", "lost"}})),
              qv::tools::consent_refusal_text("fs_write"));
    EXPECT_EQ(read_file(folder / "notes.txt"), "keep");

    // Consent is given again so that the failures below come from the path or the arguments and
    // not from the owner.
    runner.consent->answer = ConsentLog::Answer::allow;
    std::filesystem::create_directory(folder / "folder");
    EXPECT_EQ(error_of(runner.call("fs_write", {{"path", "folder"}, {"text", "x"}})),
              "Is a directory (os error 21)");
    // A file where a folder is needed.
    EXPECT_EQ(error_of(runner.call("fs_write", {{"path", "notes.txt/inner.txt"}, {"text", "x"}})),
              "Not a directory (os error 20)");
    // Missing text is found after the path, before anyone is asked.
    const auto asked = runner.consent->questions.size();
    EXPECT_EQ(error_of(runner.call("fs_write", {{"path", "notes.txt"}})), "missing arg: text");
    EXPECT_EQ(runner.consent->questions.size(), asked);
}

TEST(FsWrite, a_call_dropped_while_the_owner_answers_changes_nothing) {
    TempFolder folder;
    write_file(folder / "notes.txt", "alpha\n");
    // Both tools share one argument object: fs_write needs "text", fs_edit needs "old_text" and
    // "new_text", and the fields meant for the other tool do no harm.
    for (std::string tool : {"fs_write", "fs_edit"}) {
        // A new context and signal for each tool: an io_context that has run out of work stays
        // stopped until it is restarted, and the signal must start without an old handler.
        boost::asio::io_context io;
        boost::asio::cancellation_signal signal;
        // The owner says yes just as the request is cancelled.
        auto gate = [&signal](std::string,
                              std::string) -> boost::asio::awaitable<qv::Result<void>> {
            // The signal fires while the tool is waiting for this answer, so the yes arrives at a
            // call that is already cancelled. A tool that looked only at the answer would go on
            // and write. Terminal is the kind of cancellation a spawned coroutine accepts by
            // default.
            signal.emit(boost::asio::cancellation_type::terminal);
            co_return qv::Result<void>{};
        };
        qv::tools::ToolContext context{.root = folder.path(), .consent = gate};
        json arguments = {
            {"path", "notes.txt"}, {"text", "beta\n"}, {"old_text", "alpha"}, {"new_text", "beta"}};
        // Without this flag the test would pass if the completion handler never ran, since the
        // check of the outcome sits inside it.
        bool finished = false;
        // Asio's own spawn machinery would throw from io.run() after a cancelled task that
        // returns normally; a runner that turns that off stands in for the request pump.
        auto call = [](std::string tool, qv::tools::ToolContext context,
                       json arguments) -> boost::asio::awaitable<qv::tools::ToolOutcome> {
            co_await boost::asio::this_coro::throw_if_cancelled(false);
            co_return co_await qv::tools::tool_executor(tool, context, arguments, {});
        };
        // The slot is bound to the completion handler because co_spawn takes the coroutine's
        // cancellation slot from there; unbound, the emit would reach nothing.
        boost::asio::co_spawn(
            io, call(tool, context, arguments),
            boost::asio::bind_cancellation_slot(
                signal.slot(), [&](std::exception_ptr, qv::tools::ToolOutcome outcome) {
                    finished = true;
                    EXPECT_FALSE(outcome) << tool;
                }));
        io.run();
        EXPECT_TRUE(finished) << tool;
        // An unchanged file is also what the second round relies on: fs_edit has to find "alpha"
        // there, or it would fail before reaching the gate.
        EXPECT_EQ(read_file(folder / "notes.txt"), "alpha\n") << tool;
    }
}

TEST(FsWrite, a_fifo_is_refused_without_waiting_for_a_reader) {
    TempFolder folder;
    ASSERT_EQ(::mkfifo((folder / "pipe").c_str(), 0600), 0);
    ToolRunner runner{.folder = folder.path()};
    auto outcome = runner.call("fs_write", {{"path", "pipe"}, {"text", "x"}});
    // This is ENXIO, which the system returns when a FIFO without a reader is opened for writing
    // in non-blocking mode. A blocking open would hang the test instead.
    EXPECT_EQ(error_of(outcome), "No such device or address (os error 6)");

    // With a reader on the other end the FIFO still is no file to replace.
    int reader = ::open((folder / "pipe").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    EXPECT_EQ(error_of(runner.call("fs_write", {{"path", "pipe"}, {"text", "x"}})),
              "not a regular file");
    ::close(reader);
}

// ---------------------------------------------------------------- fs_edit

TEST(FsEdit, asks_after_the_edits_apply_and_keeps_the_encoding_and_line_ends) {
    TempFolder folder;
    // Two lines "a" with CR LF ends in UTF-16: 2 bytes for the mark and 12 for six characters.
    write_file(folder / "notes.txt", std::string("\xFF\xFE"
                                                 "a\0\r\0\n\0a\0\r\0\n\0",
                                                 14));
    ToolRunner runner{.folder = folder.path()};
    // The old text has a bare LF and still matches lines that end in CR LF, so callers can send
    // back what fs_read showed them. The new text's LF becomes CR LF again on disk.
    auto edited = runner.call(
        "fs_edit",
        {{"path", "notes.txt"}, {"old_text", "a\n"}, {"new_text", "b\n"}, {"replace_all", true}});
    ASSERT_TRUE(edited) << error_of(edited);
    EXPECT_EQ(*edited, json({{"replaced", 2}}));
    EXPECT_EQ(read_file(folder / "notes.txt"), std::string("\xFF\xFE"
                                                           "b\0\r\0\n\0b\0\r\0\n\0",
                                                           14));
    // Two replacements lead to one question, asked once the number of replacements is known.
    ASSERT_EQ(runner.consent->questions.size(), 1u);
    // An edit asks under the name fs_write, so one kind of consent covers both tools; the refusal
    // text for a declined edit carries that name as well.
    EXPECT_EQ(runner.consent->questions[0].first, "fs_write");
    EXPECT_EQ(runner.consent->questions[0].second, "edit notes.txt (2 replaced)");
}

TEST(FsEdit, failures_before_the_question_never_reach_the_owner) {
    TempFolder folder;
    write_file(folder / "notes.txt", "alpha beta\n");
    write_file(folder / "binary.bin", std::string("\x00\xFF", 2));
    ToolRunner runner{.folder = folder.path()};
    EXPECT_EQ(error_of(runner.call("fs_edit", {{"path", "notes.txt"}, {"new_text", "x"}})),
              "missing arg: old_text");
    auto not_found =
        runner.call("fs_edit", {{"path", "notes.txt"}, {"old_text", "gamma"}, {"new_text", "x"}});
    // Only the start of the message is fixed, so the words after it may change without breaking
    // the test.
    EXPECT_TRUE(error_of(not_found).starts_with("old_text was not found")) << error_of(not_found);
    EXPECT_EQ(error_of(runner.call("fs_edit",
                                   {{"path", "binary.bin"}, {"old_text", "a"}, {"new_text", "b"}})),
              "not a text file (not UTF-8, GBK or Windows-1252); use read_bytes for binary files");
    EXPECT_EQ(error_of(runner.call("fs_edit",
                                   {{"path", "gone.txt"}, {"old_text", "a"}, {"new_text", "b"}})),
              "No such file or directory (os error 2)");
    // A list is all or nothing: the second edit fails, the file keeps the first one's text.
    auto listed = runner.call(
        "fs_edit", {{"path", "notes.txt"},
                    {"edits", json::array({{{"old_text", "alpha"}, {"new_text", "A"}},
                                           {{"old_text", "zeta"}, {"new_text", "Z"}}})}});
    // Edits are counted from 1 in the message. The first edit would have matched "alpha", so the
    // unchanged file shows that nothing is written until the whole list has applied.
    EXPECT_TRUE(error_of(listed).starts_with("edit 2: ")) << error_of(listed);
    EXPECT_EQ(read_file(folder / "notes.txt"), "alpha beta\n");
    // None of the failures above may add a question, because the owner should not be asked about a
    // change that cannot be made.
    EXPECT_TRUE(runner.consent->questions.empty());

    runner.consent->answer = ConsentLog::Answer::decline;
    // The same kind of edit that fits the file now does reach the owner, and a no leaves the file
    // as it was.
    EXPECT_EQ(error_of(runner.call(
                  "fs_edit", {{"path", "notes.txt"}, {"old_text", "alpha"}, {"new_text", "A"}})),
              qv::tools::consent_refusal_text("fs_write"));
    EXPECT_EQ(read_file(folder / "notes.txt"), "alpha beta\n");
}

// ---------------------------------------------------------------- read_bytes

TEST(MimeForExtension, goes_by_the_last_extension_in_any_letter_case) {
    // A name without a dot counts as an extension itself, so "png" is a picture. Only the last
    // extension decides, so "archive.png.gz" is not one, and a dot in a folder name gives the file
    // no type.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a.png", "image/png"},
        {"PHOTO.JPG", "image/jpeg"},
        {"x.jpeg", "image/jpeg"},
        {"x.GiF", "image/gif"},
        {"x.webp", "image/webp"},
        {"x.json", "application/json"},
        {"README.md", "text/plain"},
        {"x.TXT", "text/plain"},
        {"png", "image/png"},
        {"archive.png.gz", "application/octet-stream"},
        {"dot.", "application/octet-stream"},
        {"", "application/octet-stream"},
        {"dir.png/file", "application/octet-stream"},
    };
    for (const auto& [path, expected] : cases)
        EXPECT_EQ(qv::tools::mime_for_extension(path), expected) << path;
}

TEST(ReadBytes, sends_pictures_whole_up_to_the_limit_and_a_preview_of_the_rest) {
    TempFolder folder;
    // Multiplying by 7 steps through all 256 byte values before repeating, so the encoder meets
    // zero bytes, high bytes and each of the 64 base64 characters.
    std::string photo(5'000, '\0');
    for (std::size_t i = 0; i < photo.size(); ++i)
        photo[i] = static_cast<char>(i * 7);
    write_file(folder / "PHOTO.JPG", photo);
    write_file(folder / "scan.png", std::string(5'000'000, 'p'));
    write_file(folder / "data.bin", std::string(10'240, 'd'));
    // The content is plain text on purpose: the media type below comes from the name, not from the
    // bytes.
    write_file(folder / "png", "abc");
    write_file(folder / "empty.txt", "");
    ToolRunner runner{.folder = folder.path()};

    auto whole = runner.call("read_bytes", {{"path", "PHOTO.JPG"}});
    ASSERT_TRUE(whole) << error_of(whole);
    EXPECT_EQ((*whole)["media_type"], "image/jpeg");
    // 5,000 bytes is more than the 3,072 of a preview, so this shows that a picture is not cut at
    // the preview size.
    EXPECT_EQ((*whole)["len"], 5000);
    EXPECT_FALSE(whole->contains("truncated"));
    // Python's own decoder gives back the file's bytes.
    EXPECT_TRUE(base64_decodes_to((*whole)["base64"], folder / "PHOTO.JPG"));

    // A picture over the limit is an error and not a preview, unlike the other files, because the
    // first part of an image is of little use alone.
    EXPECT_EQ(error_of(runner.call("read_bytes", {{"path", "scan.png"}})),
              "image is 5000000 bytes; the limit is 4194304");

    // 3,072 is a multiple of 3, so the preview's base64 has no padding. "len" stays the size of
    // the whole file, 10,240, which tells the caller how much is left out.
    auto preview = runner.call("read_bytes", {{"path", "data.bin"}});
    std::string preview_base64;
    for (int i = 0; i < 1024; ++i)
        preview_base64 += "ZGRk"; // "ddd" 1024 times: 3,072 bytes
    EXPECT_EQ(*preview, json({{"base64", preview_base64},
                              {"len", 10240},
                              {"media_type", "application/octet-stream"},
                              {"truncated", true}}));

    // Small files carry no "truncated" key at all, rather than one set to false.
    EXPECT_EQ(*runner.call("read_bytes", {{"path", "png"}}),
              json({{"base64", "YWJj"}, {"len", 3}, {"media_type", "image/png"}}));
    // An empty file is a success with an empty text and a length of 0, not an error.
    EXPECT_EQ(*runner.call("read_bytes", {{"path", "empty.txt"}}),
              json({{"base64", ""}, {"len", 0}, {"media_type", "text/plain"}}));
}

} // namespace
