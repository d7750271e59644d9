// The three read-only tools that look around the call's root without running a command:
// fs_search (grep.hpp), fs_glob (files by glob, newest first) and fs_list (a folder, or a
// tree to a depth). The walks, reads and matching run on the pool for blocking work.
#pragma once

#include "base/error.hpp"
#include "core/tools/tool_call_options.hpp"
#include "core/tools/tool_context.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::tools {

inline constexpr std::uint64_t list_entry_cap = 500;
inline constexpr std::uint64_t max_list_depth = 6;

// One file fs_glob found: its modification time (both 0 when it cannot be read) and its path
// text.
struct GlobEntry {
    std::int64_t seconds = 0;
    std::uint32_t nanoseconds = 0;
    std::string path;
};

// Newer first (seconds, then nanoseconds); equal times by path text, byte by byte. Stable.
void sort_newest_first(std::vector<GlobEntry>& entries);

// {"files", "total"?, "truncated"?}, or "bad glob {glob}: {why}". Path texts are relative to
// `root`; the cap is `max` (default 500) kept within 1 to 1000.
[[nodiscard]] Result<nlohmann::json> glob_files(const std::string& root, const std::string& path,
                                                std::string_view pattern,
                                                std::optional<std::uint64_t> max);

// The listing walk from `path` to `depth` (at most 6): {"entries", "total"?, "truncated"?},
// entries relative to `path` with "/" after folders, at most `cap` of them, every entry
// counted.
[[nodiscard]] nlohmann::json list_tree(const std::string& path, std::uint64_t depth,
                                       std::uint64_t cap);

// One folder's entries unfiltered, "/" after folders, sorted, at most 500; or the system's
// error text when the folder cannot be read.
[[nodiscard]] Result<nlohmann::json> list_folder(const std::string& path);

[[nodiscard]] boost::asio::awaitable<ToolOutcome>
fs_list(ToolContext context, nlohmann::json arguments, ToolCallOptions options);
[[nodiscard]] boost::asio::awaitable<ToolOutcome>
fs_search(ToolContext context, nlohmann::json arguments, ToolCallOptions options);
[[nodiscard]] boost::asio::awaitable<ToolOutcome>
fs_glob(ToolContext context, nlohmann::json arguments, ToolCallOptions options);

} // namespace qv::tools
