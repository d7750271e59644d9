/*
 * Checks how a snippet is searched for and replaced in a text, and how the edits are read from a
 * tool's JSON arguments. read_edit_list turns the arguments into edits, apply_edit_list runs them
 * in order, each on the text the previous one left, and edit_snippet does a single replacement and
 * counts it. When a snippet is not found, not_found_hint compares lines with their whitespace
 * removed and adds advice or excerpts to the error. The expected error texts are compared whole,
 * so a change of wording in the tools must be repeated here.
 */
#include "core/tools/snippet_edit.hpp"
#include "core/tools/tool_arguments.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

using nlohmann::json;
using qv::tools::ReplaceMode;
using qv::tools::SnippetEdit;
using qv::tools::apply_edit_list;
using qv::tools::edit_snippet;

namespace {

// Follows "old_text was not found" when no line of the snippet is long enough to look for. The
// next two constants are the other outcomes: a long enough line that is not in the file, and one
// that is, with excerpts.
const std::string copy_exactly =
    "; read the file again and copy the snippet exactly, including whitespace";
const std::string not_found_anywhere =
    copy_exactly + " (its first line is not in the file either: it may have changed since it was read)";
const std::string places_heading =
    "; the file's text where it most likely is (copy from here, whitespace as shown):";

// For cases that must succeed. On failure it reports the error and returns an empty string, so the
// test goes on and the caller's comparison usually fails as well.
std::string replaced_text(std::string_view text, std::string_view old_text, std::string_view new_text,
                          ReplaceMode mode = ReplaceMode::exactly_one) {
    auto edited = edit_snippet(text, old_text, new_text, mode);
    // The streamed part is evaluated only when the check fails, so error() is not called on a
    // result that holds a value.
    EXPECT_TRUE(edited.has_value()) << edited.error().text();
    return edited ? edited->text : std::string();
}

// The snippet is first looked for as it is. Only if that fails, and the file has CRLF line ends,
// are both snippets converted: "a\nb\n" is then sought as "a\r\nb\r\n".
TEST(SnippetEdit, crlf_files_keep_their_line_ends) {
    // Typed with "\n": found in the CRLF file, and the replacement gets "\r\n" too.
    EXPECT_EQ(replaced_text("a\r\nb\r\nc\r\n", "a\nb\n", "x\ny\nz\n"), "x\r\ny\r\nz\r\nc\r\n");
    // Found as it is: nothing is converted, not even the bare "\n" of the replacement.
    EXPECT_EQ(replaced_text("one\r\ntwo\r\n", "two", "2\n2"), "one\r\n2\n2\r\n");
    // A lone "\r" in the snippet stays as it is.
    EXPECT_EQ(replaced_text("a\rb\r\nc", "a\rb\nc", "d\re\nf"), "d\re\r\nf");
    // An LF file is never converted to match a CRLF snippet.
    auto lf = edit_snippet("a\nb\n", "a\r\nb", "c", ReplaceMode::exactly_one);
    ASSERT_FALSE(lf.has_value());
    // Neither "a" nor "b" reaches four characters, so the hint has no line to search for and gives
    // only the general advice.
    EXPECT_EQ(lf.error().text(), "old_text was not found" + copy_exactly);
}

TEST(SnippetEdit, mixed_line_ends_match_only_byte_for_byte) {
    // The first line ends in CRLF, the others in LF. The typed snippet fails as it is at the first
    // line end, and converted to CRLF it fails at the second, so neither attempt finds it.
    const std::string file = "first line here\r\nsecond line here\nthird line here\n";
    auto typed = edit_snippet(file, "first line here\nsecond line here\nthird", "x",
                              ReplaceMode::exactly_one);
    ASSERT_FALSE(typed.has_value());
    EXPECT_EQ(typed.error().text(), "old_text was not found" + places_heading +
                                        "\nline 1:\nfirst line here\nsecond line here\nthird line here\n");
    EXPECT_EQ(replaced_text(file, "here\r\nsecond line here\nthird", "X"), "first line X line here\n");
}

TEST(SnippetEdit, occurrences_do_not_overlap) {
    // The search goes on behind a match: "aa" is found at 0, and from 2 on only one "a" is left.
    // Counting overlaps would give two matches and a refusal.
    auto once = edit_snippet("aaa", "aa", "b", ReplaceMode::exactly_one);
    ASSERT_TRUE(once.has_value());
    EXPECT_EQ(once->text, "ba");
    EXPECT_EQ(once->replaced, 1u);

    auto every = edit_snippet("aaaa", "aa", "b", ReplaceMode::every_occurrence);
    ASSERT_TRUE(every.has_value());
    EXPECT_EQ(every->text, "bb");
    EXPECT_EQ(every->replaced, 2u);

    auto ambiguous = edit_snippet("aaaa", "aa", "b", ReplaceMode::exactly_one);
    ASSERT_FALSE(ambiguous.has_value());
    EXPECT_EQ(ambiguous.error().text(),
              "old_text occurs 2 times; include more surrounding lines to make it unique, or set replace_all");
}

TEST(SnippetEdit, replace_all_counts_what_it_replaced) {
    // Replacing every occurrence is content with a single one, but none at all is still an error
    // and not a success with count 0.
    auto single = edit_snippet("x = 1;", "1", "2", ReplaceMode::every_occurrence);
    ASSERT_TRUE(single.has_value());
    EXPECT_EQ(single->replaced, 1u);
    auto missing = edit_snippet("x = 1;", "2", "3", ReplaceMode::every_occurrence);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().text(), "old_text was not found" + copy_exactly);
    // An empty replacement is allowed and deletes the snippet; only an empty old_text is refused.
    auto deleted = edit_snippet("keep this, drop this", ", drop this", "", ReplaceMode::exactly_one);
    ASSERT_TRUE(deleted.has_value());
    EXPECT_EQ(deleted->text, "keep this");
    EXPECT_EQ(deleted->replaced, 1u);
}

TEST(SnippetEdit, empty_or_unchanged_snippets_are_refused) {
    // An empty snippet would match at every position, so it is refused before any search.
    auto empty = edit_snippet("text", "", "x", ReplaceMode::exactly_one);
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error().text(), "old_text must not be empty; use fs_write to create a file");
    // Equal before any line-end conversion, even if the text does not hold them.
    auto same = edit_snippet("a\r\nb", "a\nb", "a\nb", ReplaceMode::exactly_one);
    ASSERT_FALSE(same.has_value());
    EXPECT_EQ(same.error().text(), "old_text and new_text are the same; nothing to change");
}

TEST(SnippetEdit, a_list_is_all_or_nothing_and_numbers_its_failure) {
    const std::vector<SnippetEdit> edits = {
        {"alpha", "beta", ReplaceMode::exactly_one},
        {"", "gamma", ReplaceMode::exactly_one},
    };
    // The first edit would work on its own, yet the caller gets only the error and no half-edited
    // text. Edits are numbered from 1.
    auto failed = apply_edit_list("alpha", edits);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().text(),
              "edit 2: old_text must not be empty; use fs_write to create a file");

    // A single edit's failure carries no number.
    auto alone = apply_edit_list("alpha", {{"omega", "x", ReplaceMode::exactly_one}});
    ASSERT_FALSE(alone.has_value());
    // "omega" has five characters, enough to be searched for, and it is not in the text, hence the
    // longer advice.
    EXPECT_EQ(alone.error().text(), "old_text was not found" + not_found_anywhere);

    // Later edits see what earlier ones wrote; counts add up.
    auto chained = apply_edit_list("a a b", {{"a", "c", ReplaceMode::every_occurrence},
                                             {"c b", "done", ReplaceMode::exactly_one}});
    ASSERT_TRUE(chained.has_value());
    // The first edit turns "a a b" into "c c b" with two replacements. The second then finds "c b"
    // at offset 2, text that was not there at the start, and adds one more.
    EXPECT_EQ(chained->text, "c done");
    EXPECT_EQ(chained->replaced, 3u);

    // An empty list is a success that changes nothing.
    auto nothing = apply_edit_list("same", {});
    ASSERT_TRUE(nothing.has_value());
    EXPECT_EQ(nothing->text, "same");
    EXPECT_EQ(nothing->replaced, 0u);
}

TEST(SnippetEdit, hint_line_numbers_count_the_intermediate_text) {
    // The exclamation mark is no whitespace, so the line differs from "function body" even with
    // blanks removed, and no place can be shown.
    auto failed = apply_edit_list("top\nfunction body\n",
                                  {{"top\n", "inserted\nlines\n", ReplaceMode::exactly_one},
                                   {"function  body!", "x", ReplaceMode::exactly_one}});
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().text(),
              "edit 2: old_text was not found" + not_found_anywhere);
    auto found = apply_edit_list("top\nfunction body\n",
                                 {{"top\n", "inserted\nlines\n", ReplaceMode::exactly_one},
                                  {"function  body", "x", ReplaceMode::exactly_one}});
    ASSERT_FALSE(found.has_value());
    EXPECT_EQ(found.error().text(),
              "edit 2: old_text was not found" + places_heading + "\nline 3:\nfunction body\n");
}

TEST(SnippetEdit, short_snippet_lines_give_the_copy_exactly_hint) {
    // With whitespace removed the lines have 1, 0 and 3 characters, all below the four needed for
    // a line to be worth searching.
    EXPECT_EQ(qv::tools::not_found_hint("anything\n", "  }\n\n\t abc \n"), copy_exactly);
    EXPECT_EQ(qv::tools::not_found_hint("anything\n", ""), copy_exactly);
    // Four characters count, whitespace removed, even when they are not ASCII.
    EXPECT_EQ(qv::tools::not_found_hint("x\n", "\xC3\xA9\xC3\xA9 \xC3\xA9\xC3\xA9"), not_found_anywhere);
}

TEST(SnippetEdit, hint_shows_up_to_three_places_of_up_to_eight_lines) {
    std::string file;
    for (int i = 1; i <= 40; ++i)
        file += (i % 8 == 1 ? "  call(x);" : "line " + std::to_string(i)) + "\n";
    file += "call( x );"; // the last line, without a line end
    // "{" is too short to be a key line, so the search uses the second line. The snippet has 12
    // lines in all, more than the eight an excerpt may hold.
    std::string snippet = "{\n";
    snippet += "call(x);\n"; // the key line is the snippet's second line
    for (int i = 0; i < 10; ++i) snippet += "more " + std::to_string(i) + "\n";

    std::string expected = places_heading;
    // Each excerpt starts at the matching line itself, not one line higher where the snippet would
    // begin, and runs for eight lines. The matches on 25, 33 and 41 are dropped.
    for (int start : {1, 9, 17}) {
        expected += "\nline " + std::to_string(start) + ":\n";
        for (int i = start; i < start + 8; ++i)
            expected += (i % 8 == 1 ? "  call(x);" : "line " + std::to_string(i)) + "\n";
    }
    EXPECT_EQ(qv::tools::not_found_hint(file, snippet), expected);

    // A place on the file's last line shows that line alone.
    EXPECT_EQ(qv::tools::not_found_hint("a\nb\n  call ( x ) ;", snippet),
              places_heading + "\nline 3:\n  call ( x ) ;\n");
}

TEST(SnippetEdit, whitespace_is_the_unicode_white_space_property) {
    using qv::tools::whitespace_free;
    // Blanks inside the line go as well as those at its ends, so "if ( x )" and "if(x)" compare as
    // equal.
    EXPECT_EQ(whitespace_free(" \t if ( x ) \r\f\v"), "if(x)");
    // No-break space, em space, ideographic space, line separator, next line.
    EXPECT_EQ(whitespace_free("a\xC2\xA0" "b\xE2\x80\x83" "c\xE3\x80\x80" "d\xE2\x80\xA8" "e\xC2\x85" "f"),
              "abcdef");
    // Zero width space is not White_Space.
    EXPECT_EQ(whitespace_free("a\xE2\x80\x8B" "b"), "a\xE2\x80\x8B" "b");
    // Only a "\n" without a "\r" before it is changed. An existing "\r\n" does not become
    // "\r\r\n", and the lone "\r" stays.
    EXPECT_EQ(qv::tools::to_crlf("a\r\nb\nc\rd"), "a\r\nb\r\nc\rd");
}

TEST(SnippetEdit, the_edit_list_is_read_from_edits_or_the_top_level) {
    // Only the JSON value true selects every occurrence. The string "true" counts as not set,
    // which leaves the stricter mode that demands a single match. The empty new_text is a valid
    // value and not a missing one.
    auto list = qv::tools::read_edit_list(json::parse(R"({"edits": [
        {"old_text": "a", "new_text": "b", "replace_all": true},
        {"old_text": "c", "new_text": "", "replace_all": "true"}]})"));
    ASSERT_TRUE(list.has_value());
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0].mode, ReplaceMode::every_occurrence);
    EXPECT_EQ((*list)[1].new_text, "");
    EXPECT_EQ((*list)[1].mode, ReplaceMode::exactly_one);

    // An empty "edits" list is treated as absent and the top-level fields are read instead. The
    // number 1 does not count as true either.
    auto fallback = qv::tools::read_edit_list(
        json::parse(R"({"edits": [], "old_text": "x", "new_text": "y", "replace_all": 1})"));
    ASSERT_TRUE(fallback.has_value());
    ASSERT_EQ(fallback->size(), 1u);
    EXPECT_EQ((*fallback)[0].old_text, "x");
    EXPECT_EQ((*fallback)[0].mode, ReplaceMode::exactly_one);

    // A value of the wrong type is reported like a missing one, and one bad entry fails the whole
    // list. In the second case "edits" is no list, so the top level is read: old_text is there,
    // and new_text is the first to be missing.
    const std::vector<std::pair<const char*, const char*>> failures = {
        {R"({"edits": []})", "missing arg: old_text"},
        {R"({"edits": "not a list", "old_text": "x"})", "missing arg: new_text"},
        {R"({"edits": [{"old_text": "a", "new_text": "b"}, {"old_text": 5, "new_text": "b"}]})",
         "missing arg: old_text"},
        {R"({"edits": [{"old_text": "a", "new_text": null}]})", "missing arg: new_text"},
        {R"(["old_text", "new_text"])", "missing arg: old_text"},
    };
    for (const auto& [arguments, error] : failures) {
        auto read = qv::tools::read_edit_list(json::parse(arguments));
        ASSERT_FALSE(read.has_value()) << arguments;
        EXPECT_EQ(read.error().text(), error);
    }
}

TEST(ToolArguments, numbers_and_booleans_fall_back_instead_of_failing) {
    const json arguments = json::parse(
        R"({"n": 10, "neg": -3, "frac": 10.0, "text": "10", "yes": true, "no": false, "s": ""})");
    // The parser stores 10 as an unsigned number, while the 7 below comes from a C++ int and is
    // stored as signed. Both must be accepted.
    EXPECT_EQ(qv::tools::arg_u64(arguments, "n"), 10u);
    EXPECT_EQ(qv::tools::arg_u64(json{{"n", 7}}, "n"), 7u);
    // Negative numbers, fractions written as 10.0 and digits in a string are treated like a
    // missing argument, not rounded or converted.
    for (const char* absent : {"neg", "frac", "text", "missing"})
        EXPECT_FALSE(qv::tools::arg_u64(arguments, absent).has_value()) << absent;
    EXPECT_TRUE(qv::tools::arg_bool(arguments, "yes"));
    EXPECT_FALSE(qv::tools::arg_bool(arguments, "no"));
    EXPECT_FALSE(qv::tools::arg_bool(arguments, "n"));
    EXPECT_EQ(qv::tools::arg_str(arguments, "s").value(), "");
    EXPECT_EQ(qv::tools::arg_str(arguments, "n").error().text(), "missing arg: n");
    EXPECT_EQ(qv::tools::arg_optional_str(arguments, "text"), "10");
    // Arguments that are an array have no named fields; the lookup must answer with nothing and
    // not throw.
    EXPECT_FALSE(qv::tools::arg_optional_str(json::array({1}), "text").has_value());
}

} // namespace
