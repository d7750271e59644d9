// fs_search's work: the regular expression matched line by line in the files of the search
// walk, with a file filter, context lines and three forms of answer.
//
//   GrepOptions options{.pattern = "TODO", .mode = "files"};
//   auto answer = grep_files(root, root / "src", options); // {"files": [...], "files_scanned": n}
//
// Runs on the pool for blocking work; the answer is exactly that of reading the files one by
// one in walk order, even where the reading and matching of files overlap.
#pragma once

#include "base/error.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace qv::tools {

// Files larger than this are passed over (the start itself never), and the compiled
// expression may be no larger.
inline constexpr std::uint64_t search_file_limit = 1'048'576;
inline constexpr std::uint64_t regex_program_limit = 1'048'576;
inline constexpr std::uint64_t max_context_lines = 10;

struct GrepOptions {
    std::string pattern;
    bool literal = false;
    bool ignore_case = false;
    std::optional<std::string> glob;
    std::uint64_t context = 0; // lines before and after each match, at most 10
    std::string mode = "content";
    std::optional<std::uint64_t> max;
};

// {"files"|"counts"+"total"|"matches", "files_scanned", "truncated"?}; or "pattern must not be
// empty", "bad regex: {why}", "bad glob {glob}: {why}". Path texts are relative to `root`.
[[nodiscard]] Result<nlohmann::json> grep_files(const std::string& root, const std::string& path,
                                                const GrepOptions& options);
// The same from a start already open as `start_fd` (see walk_tree); `path` names it.
[[nodiscard]] Result<nlohmann::json> grep_files(const std::string& root, int start_fd,
                                                const std::string& path, const GrepOptions& options);

} // namespace qv::tools
