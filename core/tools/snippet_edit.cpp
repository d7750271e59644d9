/*
 * Turns pairs of old and new text into an edited copy of a text, or into an error that helps the
 * caller try again. The pairs are read from the JSON arguments first, then applied in turn, each
 * to the result of the one before; the first failure drops everything done so far. A single edit
 * counts its matches before it builds any output. When there are none, lines are compared with
 * their whitespace removed, and the lines found that way are quoted in the error.
 */
#include "core/tools/snippet_edit.hpp"

#include "base/utf8.hpp"
#include "core/tools/tool_arguments.hpp"

#include <nlohmann/json.hpp>

namespace qv::tools {
namespace {

// A hint place shows at most this many lines, and at most this many places are shown.
constexpr std::size_t max_hint_lines = 8;
constexpr std::size_t max_hint_places = 3;
// A snippet line must keep more than this many characters without whitespace to be worth
// searching for; a lone brace or blank line would match everywhere.
constexpr std::size_t min_key_line_characters = 4;

constexpr std::string_view copy_exactly =
    "; read the file again and copy the snippet exactly, including whitespace";

// Lines split at "\n"; a "\r" right before the "\n" is no part of the line; a final "\n"
// starts no further line; an empty text has none.
std::vector<std::string_view> split_lines(std::string_view text) {
    // The pieces are views into `text`, so the caller's buffer has to outlive them.
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        std::string_view line = text.substr(start, end - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

// Non-overlapping occurrences from left to right.
std::vector<std::size_t> find_occurrences(std::string_view text, std::string_view needle) {
    // The needle must not be empty, or the search would restart at the same place forever;
    // edit_snippet refuses that case beforehand. Going on after the whole match makes "aa" in
    // "aaaa" count at 0 and 2, not at 1.
    std::vector<std::size_t> positions;
    for (std::size_t at = text.find(needle); at != std::string_view::npos;
         at = text.find(needle, at + needle.size()))
        positions.push_back(at);
    return positions;
}

Result<SnippetEdit> read_one_edit(const nlohmann::json& arguments) {
    auto old_text = arg_str(arguments, "old_text");
    if (!old_text) return fail(old_text.error());
    auto new_text = arg_str(arguments, "new_text");
    if (!new_text) return fail(new_text.error());
    return SnippetEdit{std::move(*old_text), std::move(*new_text),
                       arg_bool(arguments, "replace_all") ? ReplaceMode::every_occurrence
                                                          : ReplaceMode::exactly_one};
}

} // namespace

Result<std::vector<SnippetEdit>> read_edit_list(const nlohmann::json& arguments) {
    std::vector<SnippetEdit> edits;
    const nlohmann::json* list = nullptr;
    if (arguments.is_object()) {
        auto found = arguments.find("edits");
        if (found != arguments.end() && found->is_array() && !found->empty()) list = &*found;
    }
    if (list == nullptr) {
        auto edit = read_one_edit(arguments);
        if (!edit) return fail(edit.error());
        edits.push_back(std::move(*edit));
        return edits;
    }
    // An element that is not an object fails with "missing arg: old_text", and one bad element
    // refuses the whole list.
    for (const auto& element : *list) {
        auto edit = read_one_edit(element);
        if (!edit) return fail(edit.error());
        edits.push_back(std::move(*edit));
    }
    return edits;
}

std::string to_crlf(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Dropping the "\r" of an existing pair keeps it from doubling when the next step adds
        // one: "a\r\nb\n" becomes "a\r\nb\r\n", and a second pass would change nothing.
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        if (text[i] == '\n') out += '\r';
        out += text[i];
    }
    return out;
}

std::string whitespace_free(std::string_view line) {
    std::string out;
    out.reserve(line.size());
    for (std::size_t i = 0; i < line.size();) {
        // Bytes that are not valid UTF-8 are kept, so they still count when two lines are
        // compared.
        auto next = base::code_point_at(line, i);
        if (!next.valid || !base::is_white_space(next.code_point))
            out.append(line.substr(i, next.length));
        i += next.length;
    }
    return out;
}

std::string not_found_hint(std::string_view file, std::string_view snippet) {
    const auto snippet_lines = split_lines(snippet);
    std::string key;
    // The key is the first line with at least four characters left: for "{\n  return 0;\n}" the
    // brace is skipped and the key is "return0;".
    for (auto line : snippet_lines) {
        key = whitespace_free(line);
        if (base::count_characters(key) >= min_key_line_characters) break;
        // Without this a short last line would remain as the key and could match all over the
        // file.
        key.clear();
    }
    if (key.empty()) return std::string(copy_exactly);

    const auto file_lines = split_lines(file);
    std::vector<std::size_t> places;
    // The whole stripped line has to equal the key, so a line that merely contains it is no match,
    // while a difference in indentation does not matter.
    for (std::size_t i = 0; i < file_lines.size() && places.size() < max_hint_places; ++i)
        if (whitespace_free(file_lines[i]) == key) places.push_back(i);
    if (places.empty())
        return std::string(copy_exactly) +
               " (its first line is not in the file either: it may have changed since it was read)";

    std::string hint = "; the file's text where it most likely is (copy from here, whitespace as shown):";
    // A snippet of 20 lines shows 8 lines a place and one of 3 lines shows 3, or fewer where the
    // file ends first.
    const std::size_t shown = std::min(snippet_lines.size(), max_hint_lines);
    for (std::size_t place : places) {
        hint += "\nline " + std::to_string(place + 1) + ":\n";
        for (std::size_t i = place; i < file_lines.size() && i < place + shown; ++i) {
            hint += file_lines[i];
            hint += '\n';
        }
    }
    return hint;
}

Result<EditedText> edit_snippet(std::string_view text, std::string_view old_text,
                                std::string_view new_text, ReplaceMode mode) {
    if (old_text.empty()) return fail("old_text must not be empty; use fs_write to create a file");
    if (old_text == new_text) return fail("old_text and new_text are the same; nothing to change");

    // A snippet typed with "\n" still finds a CRLF file, and its replacement keeps the file's
    // line ends; a snippet found as it is is never converted.
    std::string converted_old;
    // These two strings own the converted text that the views below may point to, so they have to
    // live until the output is built.
    std::string converted_new;
    std::string_view search = old_text;
    std::string_view replacement = new_text;
    if (text.find(old_text) == std::string_view::npos && text.find("\r\n") != std::string_view::npos) {
        converted_old = to_crlf(old_text);
        converted_new = to_crlf(new_text);
        search = converted_old;
        replacement = converted_new;
    }

    const auto occurrences = find_occurrences(text, search);
    if (occurrences.empty()) return fail("old_text was not found" + not_found_hint(text, search));
    if (occurrences.size() > 1 && mode == ReplaceMode::exactly_one)
        return fail("old_text occurs " + std::to_string(occurrences.size()) +
                    " times; include more surrounding lines to make it unique, or set replace_all");

    EditedText edited;
    edited.text.reserve(text.size() + occurrences.size() * replacement.size());
    std::size_t copied = 0;
    // Each round copies the untouched text since the last match, then the replacement. Replacing
    // "b" by "X" in "abcabc" finds 1 and 4, copies "a" and "ca" in the loop and the final "c"
    // after it, and gives "aXcaXc".
    for (std::size_t at : occurrences) {
        edited.text.append(text.substr(copied, at - copied));
        edited.text.append(replacement);
        copied = at + search.size();
    }
    edited.text.append(text.substr(copied));
    edited.replaced = occurrences.size();
    return edited;
}

Result<EditedText> apply_edit_list(std::string_view text, const std::vector<SnippetEdit>& edits) {
    // An empty list gives the text back unchanged with a count of 0.
    EditedText result{std::string(text), 0};
    for (std::size_t i = 0; i < edits.size(); ++i) {
        const auto& edit = edits[i];
        auto edited = edit_snippet(result.text, edit.old_text, edit.new_text, edit.mode);
        if (!edited) {
            if (edits.size() == 1) return fail(edited.error());
            return fail("edit " + std::to_string(i + 1) + ": " + edited.error().text());
        }
        result.text = std::move(edited->text);
        result.replaced += edited->replaced;
    }
    return result;
}

} // namespace qv::tools
