// The text side of fs_edit: exact snippets replaced in decoded text, the edits read from a
// tool call's arguments, and the messages that tell the assistant why an edit failed, with a
// hint that shows where in the file the snippet most likely is. No file access, no state.
#pragma once

#include "base/error.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qv::tools {

enum class ReplaceMode { exactly_one, every_occurrence };

struct SnippetEdit {
    std::string old_text; // must not be empty
    std::string new_text; // may be empty: the snippet is deleted
    ReplaceMode mode = ReplaceMode::exactly_one;
};

struct EditedText {
    std::string text;
    std::uint64_t replaced = 0;
};

// The edits of an fs_edit call: the non-empty array "edits", else the top-level "old_text",
// "new_text" and "replace_all" as a list of one. Argument errors carry no edit number.
[[nodiscard]] Result<std::vector<SnippetEdit>> read_edit_list(const nlohmann::json& arguments);

// One edit on `text` (which is not changed).
[[nodiscard]] Result<EditedText> edit_snippet(std::string_view text, std::string_view old_text,
                                              std::string_view new_text, ReplaceMode mode);

// The edits in order, each on the text the earlier ones left; all or nothing. With two or
// more edits a failure reads "edit {n}: {reason}".
[[nodiscard]] Result<EditedText> apply_edit_list(std::string_view text,
                                                 const std::vector<SnippetEdit>& edits);

// Every "\r\n" to "\n", then every "\n" to "\r\n"; a lone "\r" stays.
[[nodiscard]] std::string to_crlf(std::string_view text);

// The line without any Unicode White_Space character.
[[nodiscard]] std::string whitespace_free(std::string_view line);

// The suffix of "old_text was not found{}": where `snippet` most likely is in `file`.
[[nodiscard]] std::string not_found_hint(std::string_view file, std::string_view snippet);

} // namespace qv::tools
