// The texts that fs_search, fs_glob and fs_list show: paths relative to a folder as valid
// UTF-8 with "/" separators, and lines cut to a readable length.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qv::tools {

// A line of fs_search's answer holds at most this many characters before its "…".
inline constexpr std::size_t shown_line_characters = 300;

// `path` without the leading components of `base` when it lies under it (by components),
// otherwise whole; as text with U+FFFD for invalid UTF-8 and "/" for every backslash.
[[nodiscard]] std::string relative_path_text(std::string_view base, std::string_view path);

// The same text for a path already split off below its base: the lossy text with "/" for "\".
[[nodiscard]] std::string path_text(std::string_view bytes);

// Trailing White_Space removed; a rest of more than 300 characters becomes its first 300 and
// "…". Leading blanks stay.
[[nodiscard]] std::string shorten_line(std::string_view line);

} // namespace qv::tools
