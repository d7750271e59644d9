// fs_search, fs_glob and fs_list through the tool executor on real folders, and their text
// helpers.
#include "core/tools/find.hpp"
#include "core/tools/find_text.hpp"
#include "core/tools/glob.hpp"
#include "core/tools/grep.hpp"
#include "tests/tools/tool_test_support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

namespace fs = std::filesystem;
using nlohmann::json;
using qv::test::error_of;
using qv::test::TempFolder;
using qv::test::ToolRunner;
using qv::test::write_file;

namespace {

// One character in three bytes (U+2026 in UTF-8). Byte lengths therefore grow by 3 where character
// counts grow by 1.
const std::string ellipsis = "\xE2\x80\xA6";

// Sets the time to the nanosecond, because the glob tests order files that differ only there. A
// failed ASSERT leaves just this helper: the calling test carries on, already marked as failed.
void set_mtime(const fs::path& path, std::int64_t seconds, long nanoseconds) {
    // The system call takes the access time first and the modification time second; both get the
    // same value.
    const timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Numbers start at 1, so the text of a line names its own line number: lines(3) is
// "line1\nline2\nline3\n". Tests lean on this to tell from a record's text which line it came
// from.
std::string lines(int count, const std::string& word = "line") {
    std::string text;
    for (int i = 1; i <= count; ++i) text += word + std::to_string(i) + "\n";
    return text;
}

// White space at the end goes before the length is measured: 300 x's plus blanks fit and get no
// ellipsis, while 400 x's plus blanks are cut and do. White space at the start is kept and takes
// up part of the 300.
TEST(ShortenLine, cuts_after_300_characters_and_drops_trailing_white_space) {
    const std::string e_acute = "\xC3\xA9";
    // Two-byte characters straddle the limit: 299 + 2 makes 301 characters but 303 bytes. A cut
    // after 300 bytes would split the first of them, so the expected text keeps it whole and drops
    // only the second.
    std::string multi_byte_at_cut(299, 'a');
    multi_byte_at_cut += e_acute + e_acute;
    struct Case {
        std::string line;
        std::string shown;
    };
    const std::vector<Case> cases = {
        {std::string(300, 'x'), std::string(300, 'x')},
        {std::string(301, 'x'), std::string(300, 'x') + ellipsis},
        {std::string(300, 'x') + "   \t", std::string(300, 'x')},
        {std::string(400, 'x') + "  ", std::string(300, 'x') + ellipsis},
        {"  lead stays \xE2\x80\x83", "  lead stays"}, // U+2003 is white space
        {multi_byte_at_cut, std::string(299, 'a') + e_acute + ellipsis},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(qv::tools::shorten_line(c.line), c.shown) << c.line.size();
}

TEST(RelativePathText, strips_the_base_by_components_and_makes_valid_text) {
    EXPECT_EQ(qv::tools::relative_path_text("/r/proj", "/r/proj/src/a.rs"), "src/a.rs");
    // A slash at the end of the base, a doubled slash and a "." component make no difference to
    // the comparison.
    EXPECT_EQ(qv::tools::relative_path_text("/r/proj/", "/r/proj//src/./a.rs"), "src/a.rs");
    // "/r/project" starts with the letters of "/r/proj" but is another component, so the path is
    // not below the base and comes back whole.
    EXPECT_EQ(qv::tools::relative_path_text("/r/proj", "/r/project/a.rs"), "/r/project/a.rs");
    EXPECT_EQ(qv::tools::relative_path_text("/r/proj", "/r/proj"), "");
    // The result must be valid UTF-8 with "/" as its separator: the stray byte turns into U+FFFD,
    // and the backslash becomes a slash although it is an ordinary name character on this
    // platform.
    EXPECT_EQ(qv::tools::relative_path_text("/r", "/r/bad\xFFname\\x"), "bad\xEF\xBF\xBDname/x");
}

TEST(BuildGlob, matches_path_texts_as_the_tools_use_them) {
    struct Case {
        std::string glob;
        std::string path;
        bool matches;
    };
    const std::vector<Case> cases = {
        {"*.rs", "src/main.rs", true},
        {"*.rs", "main.rs", true},
        {"src/*.rs", "src/main.rs", true},
        {"src/*.rs", "src/bin/x.rs", false},
        {"./*.md", "docs/a.md", true},
        {"././src/*.rs", "src/a.rs", true},
        {"  *.md  ", "a.md", true},
        {"src/**/*.rs", "src/a.rs", true},
        {"src/**/*.rs", "src/x/y/a.rs", true},
        {"src/**", "src/x/y/a.rs", true},
        {"a?c", "abc", true},
        {"a?c", "a/c", false},
        {"src/a?c", "src/a/c", false},
        {"[ab].txt", "b.txt", true},
        {"[!ab].txt", "b.txt", false},
        {"[a-c]x", "x/bx", true},
        {"*.{rs,md}", "a/b.md", true},
        {"*.{rs,md}", "a/b.py", false},
        {"\\*.txt", "*.txt", true},
        {"\\*.txt", "a.txt", false},
        {"d\xC3\xA9j?.txt", "d\xC3\xA9j\xC3\xA0.txt", true},
        {"src/*", "src/a/b", false},
    };
    for (const auto& c : cases) {
        auto matcher = qv::tools::build_glob(c.glob);
        // Must stop the test on failure, since the next line reaches into the matcher, which
        // exists only when the glob compiled.
        ASSERT_TRUE(matcher) << c.glob << ": " << matcher.error().message();
        EXPECT_EQ(matcher->matches(c.path), c.matches) << c.glob << " on " << c.path;
    }
}

TEST(BuildGlob, a_glob_that_does_not_compile_names_the_prepared_text) {
    EXPECT_EQ(qv::tools::build_glob("[ab").error().message(),
              "bad glob **/[ab: unclosed character class; missing ']'");
    EXPECT_EQ(qv::tools::build_glob("src/{a,b").error().message(),
              "bad glob src/{a,b: unclosed alternate group; missing '}'");
    EXPECT_EQ(qv::tools::build_glob("./x\\").error().message(), "bad glob **/x\\: dangling '\\'");
}

class FindTools : public ::testing::Test {
  protected:
    // Must stay above the runner: members are built in order of declaration, and the runner's
    // initialiser reads this path.
    TempFolder folder;
    ToolRunner runner{.folder = folder.path()};

    // Folds a failed call into {"error": text}, so tests compare success and failure alike with
    // one JSON equality. Such an equality also proves which keys are absent, for example that
    // "truncated" is not there.
    json call(const std::string& tool, json arguments) {
        auto outcome = runner.call(tool, std::move(arguments));
        if (!outcome) return json{{"error", outcome.error().message()}};
        return *outcome;
    }
};

TEST_F(FindTools, search_context_windows_merge_and_never_repeat_a_line) {
    write_file(folder / "a.txt", lines(20));
    // Matches on lines 10 and 12 with context 2: lines 8 to 14, each once.
    json records = json::array();
    for (int line = 8; line <= 14; ++line) {
        json record = {{"line", line}, {"path", "a.txt"}, {"text", "line" + std::to_string(line)}};
        if (line != 10 && line != 12) record["ctx"] = true;
        records.push_back(record);
    }
    EXPECT_EQ(call("fs_search", {{"pattern", "^line1[02]$"}, {"context", 2}}),
              (json{{"files_scanned", 1}, {"matches", records}}));
    // Windows that only touch (lines 3 and 6, context 1: 2-4 and 5-7) stay apart but whole;
    // a context over 10 counts as 10; a window stops at the file's ends.
    auto touching = call("fs_search", {{"pattern", "^line[36]$"}, {"context", 1}});
    std::vector<int> shown;
    for (const auto& record : touching["matches"]) shown.push_back(record["line"]);
    EXPECT_EQ(shown, (std::vector<int>{2, 3, 4, 5, 6, 7}));
    auto wide = call("fs_search", {{"pattern", "^line1$"}, {"context", 50}});
    EXPECT_EQ(wide["matches"].size(), 11u);
}

TEST_F(FindTools, search_caps_each_mode_and_counts_the_file_where_it_stopped) {
    for (int i = 0; i < 3; ++i) write_file(folder / ("f" + std::to_string(i) + ".txt"), lines(4, "hit"));
    struct Case {
        json arguments;
        json expected;
    };
    // The cap is found to be exceeded only by one item too many, so the file holding that item
    // counts as scanned but is not listed. With "max" 2, f2 is read before the search stops: 3
    // scanned, 2 listed. With "max" 3 everything fits and "truncated" is absent. A "max" of 0
    // counts as 1, and the total of 4 includes the 2 lines of f1, which is not listed. In the
    // records case f0 gives 4, f1 gives 1, and f2 is never opened. A text "true" for ignore_case
    // does not switch it on.
    const std::vector<Case> cases = {
        {{{"pattern", "hit"}, {"mode", "files"}, {"max", 2}},
         {{"files", {"f0.txt", "f1.txt"}}, {"files_scanned", 3}, {"truncated", true}}},
        {{{"pattern", "hit"}, {"mode", "files"}, {"max", 3}},
         {{"files", {"f0.txt", "f1.txt", "f2.txt"}}, {"files_scanned", 3}}},
        {{{"pattern", "hit[12]"}, {"mode", "count"}, {"max", 0}},
         {{"counts", {{{"count", 2}, {"path", "f0.txt"}}}}, {"files_scanned", 2}, {"total", 4}, {"truncated", true}}},
        {{{"pattern", "hit4"}, {"mode", "count"}},
         {{"counts", {{{"count", 1}, {"path", "f0.txt"}}, {{"count", 1}, {"path", "f1.txt"}}, {{"count", 1}, {"path", "f2.txt"}}}},
          {"files_scanned", 3}, {"total", 3}}},
        {{{"pattern", "hit"}, {"max", 5}},
         {{"files_scanned", 2},
          {"matches", {{{"line", 1}, {"path", "f0.txt"}, {"text", "hit1"}}, {{"line", 2}, {"path", "f0.txt"}, {"text", "hit2"}},
                       {{"line", 3}, {"path", "f0.txt"}, {"text", "hit3"}}, {{"line", 4}, {"path", "f0.txt"}, {"text", "hit4"}},
                       {{"line", 1}, {"path", "f1.txt"}, {"text", "hit1"}}}},
          {"truncated", true}}},
        {{{"pattern", "HIT1"}, {"ignore_case", true}, {"mode", "files"}},
         {{"files", {"f0.txt", "f1.txt", "f2.txt"}}, {"files_scanned", 3}}},
        {{{"pattern", "HIT1"}, {"ignore_case", "true"}, {"mode", "files"}}, {{"files", json::array()}, {"files_scanned", 3}}},
    };
    // Has to run before many.txt is written: that file is full of hits and would change the
    // results of these searches over the whole folder.
    for (const auto& c : cases) EXPECT_EQ(call("fs_search", c.arguments), c.expected) << c.arguments;
    // Other modes default to 500 items, "content" to 100 records; 5000 counts as 1000.
    write_file(folder / "many.txt", lines(1200, "hit"));
    // The file has 1200 matching lines, more than the highest cap, so each size below is the cap
    // itself. Naming the file keeps f0 to f2 out of the numbers.
    EXPECT_EQ(call("fs_search", {{"pattern", "hit"}, {"path", "many.txt"}})["matches"].size(), 100u);
    // An unknown mode is no error: it answers with "matches" as well, but under the larger
    // default.
    EXPECT_EQ(call("fs_search", {{"pattern", "hit"}, {"path", "many.txt"}, {"mode", "lines"}})["matches"].size(), 500u);
    EXPECT_EQ(call("fs_search", {{"pattern", "hit"}, {"path", "many.txt"}, {"max", 5000}})["matches"].size(), 1000u);
}

// Of all these files just crlf.txt, bad.txt and src/lit.txt are searched, which is why the
// whole-folder calls below expect 3 files scanned. A file passed over is not counted, whatever it
// holds.
TEST_F(FindTools, search_reads_text_files_by_the_rules_and_passes_over_the_rest) {
    write_file(folder / "crlf.txt", "one\r\ntwo \r\n");
    write_file(folder / "bad.txt", "caf\xFF here\n");
    // The length is needed: without it the string would end before the zero byte, and that byte is
    // what makes the search pass over this file.
    write_file(folder / "zero.txt", std::string("hit\0", 4));
    // 4 + 1,048,576 bytes, just past 1 MiB. The hit stands at the very start, so the file is
    // missed for its size and not for where the match lies.
    write_file(folder / "big.txt", "hit\n" + std::string(1'048'576, 'x'));
    write_file(folder / ".hidden.txt", "hit\n");
    write_file(folder / "node_modules/m.txt", "hit\n");
    write_file(folder / "ignored/i.txt", "hit\n");
    write_file(folder / ".gitignore", "ignored/\n");
    write_file(folder / "src/lit.txt", "a.b(c) hit\naxb(c)\n");
    // Nothing ever writes to this pipe, so a plain open for reading would wait for ever. The walk
    // has to tell it from a regular file before opening it.
    ASSERT_EQ(::mkfifo((folder / "fifo.txt").c_str(), 0600), 0);
    // Followed, this link would report the hit in src/lit.txt a second time under another name.
    fs::create_symlink(folder / "src/lit.txt", folder / "link.txt");

    // "one\r" could not match this pattern, so the carriage return is gone before matching. The
    // blank after "two" is absent from the text shown, as in ShortenLine.
    EXPECT_EQ(call("fs_search", {{"pattern", "^[ot][nw][eo] ?$"}}),
              (json{{"files_scanned", 3}, {"matches", {{{"line", 1}, {"path", "crlf.txt"}, {"text", "one"}},
                                                      {{"line", 2}, {"path", "crlf.txt"}, {"text", "two"}}}}}));
    EXPECT_EQ(call("fs_search", {{"pattern", "\\r"}})["matches"], json::array());
    // Invalid bytes are replaced before matching, not just for display, so a pattern can find the
    // replacement character.
    EXPECT_EQ(call("fs_search", {{"pattern", "caf\xEF\xBF\xBD"}}),
              (json{{"files_scanned", 3}, {"matches", {{{"line", 1}, {"path", "bad.txt"}, {"text", "caf\xEF\xBF\xBD here"}}}}}));
    // Proves that the pattern is taken as plain text: as an expression, the parentheses would form
    // a group and ask for "bc" without them, which neither line of the file has.
    EXPECT_EQ(call("fs_search", {{"pattern", "a.b(c)"}, {"literal", true}, {"mode", "files"}}),
              (json{{"files", {"src/lit.txt"}}, {"files_scanned", 3}}));
    EXPECT_EQ(call("fs_search", {{"pattern", "hit"}, {"mode", "files"}}),
              (json{{"files", {"src/lit.txt"}}, {"files_scanned", 3}}));
    // A file named as the path is searched whatever its size and name; the glob still applies.
    EXPECT_EQ(call("fs_search", {{"pattern", "hit"}, {"path", "big.txt"}, {"mode", "files"}}),
              (json{{"files", {"big.txt"}}, {"files_scanned", 1}}));
    EXPECT_EQ(call("fs_search", {{"pattern", "hit"}, {"path", ".hidden.txt"}, {"mode", "count"}}),
              (json{{"counts", {{{"count", 1}, {"path", ".hidden.txt"}}}}, {"files_scanned", 1}, {"total", 1}}));
    EXPECT_EQ(call("fs_search", {{"pattern", "hit"}, {"path", "big.txt"}, {"glob", "*.md"}}),
              (json{{"files_scanned", 0}, {"matches", json::array()}}));
    // Paths stay relative to the root when the search starts below it; a glob with "/" is
    // anchored at the root.
    EXPECT_EQ(call("fs_search", {{"pattern", "hit"}, {"path", "src"}, {"glob", "src/*.txt"}, {"mode", "files"}}),
              (json{{"files", {"src/lit.txt"}}, {"files_scanned", 1}}));
    // A blank glob filters nothing, the same as none at all.
    EXPECT_EQ(call("fs_search", {{"pattern", "hit"}, {"glob", "  "}, {"mode", "files"}})["files"], json{"src/lit.txt"});
    // A search in a missing folder is an empty result, whereas fs_list reports it as an error.
    EXPECT_EQ(call("fs_search", {{"pattern", "hit"}, {"path", "missing"}}), (json{{"files_scanned", 0}, {"matches", json::array()}}));
}

TEST_F(FindTools, search_failures_have_their_texts) {
    write_file(folder / "a.txt", "x\n");
    struct Case {
        json arguments;
        std::string error;
    };
    // A pattern of the wrong type counts as missing, while an empty one has a text of its own. A
    // faulty glob is refused even though the pattern is good, and ".." may not lead out of the
    // root.
    const std::vector<Case> cases = {
        {{{"path", "a.txt"}}, "missing arg: pattern"},
        {{{"pattern", 7}}, "missing arg: pattern"},
        {{{"pattern", ""}}, "pattern must not be empty"},
        {{{"pattern", "(a"}}, "bad regex: missing ): (a"},
        {{{"pattern", "x"}, {"glob", "[x"}}, "bad glob **/[x: unclosed character class; missing ']'"},
        {{{"pattern", "x"}, {"path", "../elsewhere"}},
         "path escapes device root: ../elsewhere: this employee may only reach the project folder (the administrator sets this)"},
    };
    for (const auto& c : cases) EXPECT_EQ(call("fs_search", c.arguments), (json{{"error", c.error}})) << c.arguments;
    // A pattern that would grow past the limit is refused rather than run.
    std::string alternatives;
    // The bar is left out before the first alternative, since an empty alternative would match
    // every line. The largest product, 59,999 * 7919 = 475,132,081, fits an int; from i = 271,182
    // on it would overflow.
    for (int i = 0; i < 60'000; ++i) alternatives += (i ? "|" : "") + std::to_string(i * 7919) + "[a-z]{3}";
    auto huge = call("fs_search", {{"pattern", alternatives}});
    ASSERT_TRUE(huge.contains("error")) << huge.dump().substr(0, 200);
    EXPECT_TRUE(huge["error"].get<std::string>().starts_with("bad regex: ")) << huge["error"];
    // Nested repetition either fails to compile or runs in linear time.
    write_file(folder / "long.txt", std::string(100'000, 'a') + "!\n");
    // No "b" follows the 100,000 a's, so a matcher that backtracks would try an exponential number
    // of ways to split them. The second file scanned is a.txt.
    auto nested = call("fs_search", {{"pattern", "(a*)*b"}});
    EXPECT_EQ(nested, (json{{"files_scanned", 2}, {"matches", json::array()}}));
}

TEST_F(FindTools, the_whole_file_scan_finds_the_same_lines_as_line_by_line_matching) {
    // Six lines, with an empty one, one of blanks only and a last one without a newline: the
    // places where a scan over the whole text could lose or add a line. "\s", "[^x]" and "\n" can
    // all match a newline there, yet "a\nb" must not join "alpha" to "beta".
    write_file(folder / "a.txt", "alpha\nbeta\n\ngamma delta\n  \nend");
    // "(?:)" sends an expression down the line by line path; both must agree.
    for (std::string pattern : {"^$", "a$", "^\\s*$", "a\\s+d", "[^x]$", "^", "e", "\\bd", "^g.*a$", "a\\nb"}) {
        auto whole = call("fs_search", {{"pattern", pattern}, {"mode", "count"}});
        auto alone = call("fs_search", {{"pattern", "(?:)" + pattern}, {"mode", "count"}});
        EXPECT_EQ(whole, alone) << pattern;
    }
    // "\A" and "\z" mean the ends of a line here, not of the file: "beta" is the second of six
    // lines and still matches.
    EXPECT_EQ(call("fs_search", {{"pattern", "\\Abeta\\z"}, {"mode", "count"}})["total"], 1);
}

TEST_F(FindTools, glob_lists_newest_first_with_ties_by_path_and_caps) {
    write_file(folder / "b.md", "");
    write_file(folder / "a.md", "");
    write_file(folder / "docs/c.md", "");
    write_file(folder / "docs/old.md", "");
    write_file(folder / "docs/x.txt", "");
    write_file(folder / ".hidden/h.md", "");
    write_file(folder / "target/t.md", "");
    // Times are set after all the writing, because a write would put the present time back. b.md
    // and a.md tie exactly, and docs/c.md is newer by 2 nanoseconds only.
    set_mtime(folder / "b.md", 2000, 5);
    set_mtime(folder / "a.md", 2000, 5);
    set_mtime(folder / "docs/c.md", 2000, 7);
    set_mtime(folder / "docs/old.md", 10, 0);
    EXPECT_EQ(call("fs_glob", {{"pattern", "./*.md"}}), (json{{"files", {"docs/c.md", "a.md", "b.md", "docs/old.md"}}}));
    // A "max" of 0 counts as 1. The total still covers all 4 matches, so the cut comes after
    // everything has been found and sorted; otherwise the newest might be missed.
    EXPECT_EQ(call("fs_glob", {{"pattern", "*.md"}, {"max", 0}}),
              (json{{"files", {"docs/c.md"}}, {"total", 4}, {"truncated", true}}));
    EXPECT_EQ(call("fs_glob", {{"pattern", "*.md"}, {"path", "docs"}}), (json{{"files", {"docs/c.md", "docs/old.md"}}}));
    // A pattern alone cannot reach into a hidden folder; the walk has to start there, as in the
    // next call. Its results are still named from the root.
    EXPECT_EQ(call("fs_glob", {{"pattern", ".hidden/*.md"}}), (json{{"files", json::array()}}));
    EXPECT_EQ(call("fs_glob", {{"pattern", "*.md"}, {"path", ".hidden"}}), (json{{"files", {".hidden/h.md"}}}));
    // x.txt comes first because its time was never set: it keeps the moment of its creation.
    EXPECT_EQ(call("fs_glob", {{"pattern", "docs/*"}}), (json{{"files", {"docs/x.txt", "docs/c.md", "docs/old.md"}}}));
    EXPECT_EQ(call("fs_glob", {{"pattern", "{"}}), (json{{"error", "bad glob **/{: unclosed alternate group; missing '}'"}}));

    // Seconds, nanoseconds, path. "y" wins by one nanosecond, "b" precedes "z" on equal times, and
    // "0" precedes "a" by byte value.
    std::vector<qv::tools::GlobEntry> entries = {{0, 0, "a"}, {5, 1, "z"}, {5, 1, "b"}, {5, 2, "y"}, {0, 0, "0"}};
    qv::tools::sort_newest_first(entries);
    std::vector<std::string> order;
    for (const auto& entry : entries) order.push_back(entry.path);
    EXPECT_EQ(order, (std::vector<std::string>{"y", "b", "z", "0", "a"}));
}

TEST_F(FindTools, list_shows_one_level_whole_or_a_filtered_tree_to_a_depth) {
    write_file(folder / "a.txt", "");
    write_file(folder / ".git/config", "");
    write_file(folder / ".env", "");
    write_file(folder / "node_modules/pkg/index.js", "");
    write_file(folder / "ignored.log", "");
    write_file(folder / ".gitignore", "*.log\n");
    write_file(folder / "d1/d2/d3/d4/d5/d6/d7/deep.txt", "");
    fs::create_directory_symlink(folder / "d1", folder / "link");
    // Without a depth nothing is filtered: hidden and ignored names appear too. The link to a
    // folder has no slash, as it is not treated as one.
    EXPECT_EQ(call("fs_list", {{"path", "."}}),
              (json{{"entries", {".env", ".git/", ".gitignore", "a.txt", "d1/", "ignored.log", "link", "node_modules/"}}}));
    // With a depth, .git and the ignored file go but .env stays. node_modules is named without its
    // content, although pkg would be within depth 2, and the link is not entered.
    EXPECT_EQ(call("fs_list", {{"path", "."}, {"depth", 2}}),
              (json{{"entries", {".env", ".gitignore", "a.txt", "d1/", "d1/d2/", "link", "node_modules/"}}}));
    auto deep = call("fs_list", {{"path", "d1"}, {"depth", 9}});
    // A depth of 9 counts as 6: d7 is the sixth level, and deep.txt on the seventh is left out.
    // Paths start at the listed folder here, not at the root as in a search.
    EXPECT_EQ(deep, (json{{"entries", {"d2/", "d2/d3/", "d2/d3/d4/", "d2/d3/d4/d5/", "d2/d3/d4/d5/d6/", "d2/d3/d4/d5/d6/d7/"}}}));
    // With a depth, a plain file is an empty tree; without one, the next call reports the system's
    // error.
    EXPECT_EQ(call("fs_list", {{"path", "a.txt"}, {"depth", 3}}), (json{{"entries", json::array()}}));
    EXPECT_EQ(call("fs_list", {{"path", "a.txt"}}), (json{{"error", "Not a directory (os error 20)"}}));
    EXPECT_EQ(call("fs_list", {{"path", "missing"}}), (json{{"error", "No such file or directory (os error 2)"}}));

    // Adding 1000 gives every number four digits, so order by text is order by number and entry
    // 499 must be f1499.
    for (int i = 0; i < 600; ++i) write_file(folder / "many" / ("f" + std::to_string(1000 + i)), "");
    auto one = call("fs_list", {{"path", "many"}});
    EXPECT_EQ(one["entries"].size(), 500u);
    EXPECT_EQ(one["total"], 600);
    EXPECT_EQ(one["truncated"], true);
    auto tree = call("fs_list", {{"path", "many"}, {"depth", 2}});
    EXPECT_EQ(tree["entries"].size(), 500u);
    EXPECT_EQ(tree["entries"][499], "f1499");
    EXPECT_EQ(tree["total"], 600);
}

TEST_F(FindTools, walks_pass_over_what_they_cannot_read_and_show_odd_names) {
    write_file(folder / "ok/a.txt", "hit\n");
    write_file(folder / "odd/new\nline.txt", "hit\n");
    write_file(folder / "odd/bad\xFF.txt", "hit\n");
    // The link points at itself, so resolving it fails with an error; the walk must go on past it.
    fs::create_directory_symlink(folder / "loop", folder / "loop");
    const json found = {{"files", {"odd/bad\xEF\xBF\xBD.txt", "odd/new\nline.txt", "ok/a.txt"}}, {"files_scanned", 3}};
    EXPECT_EQ(call("fs_search", {{"pattern", "hit"}, {"mode", "files"}}), found);

    write_file(folder / "locked/b.txt", "hit\n");
    ::chmod((folder / "locked").c_str(), 0);
    // A process with root rights reads the file in spite of mode 0, and then nothing here is
    // unreadable. The mode is put back before the skip leaves the test.
    if (::access((folder / "locked/b.txt").c_str(), R_OK) == 0) {
        ::chmod((folder / "locked").c_str(), 0700);
        GTEST_SKIP() << "running with rights over every folder";
    }
    // The answer is held until the mode is back, since the content of a folder without rights
    // cannot be deleted. The locked folder causes neither an error nor a change in the count.
    auto without_locked = call("fs_search", {{"pattern", "hit"}, {"mode", "files"}});
    ::chmod((folder / "locked").c_str(), 0700);
    EXPECT_EQ(without_locked, found);
}

} // namespace
