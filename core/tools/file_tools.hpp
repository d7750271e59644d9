// The four file tools: fs_read (a page of lines of a text file), fs_write (a whole text file),
// fs_edit (exact snippets replaced) and read_bytes (a file's bytes in base64). Text files keep
// the encoding they were found in; the assistant always sees and sends UTF-8.
#pragma once

#include "core/tools/rooted_open.hpp"
#include "core/tools/tool_call_options.hpp"
#include "core/tools/tool_context.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qv::tools {

// A page of fs_read holds lines until its text would reach this many bytes.
inline constexpr std::size_t page_budget_bytes = 65'536;
inline constexpr std::uint64_t default_page_lines = 400;
// read_bytes sends this much of a file that is not a picture...
inline constexpr std::size_t preview_bytes = 3'072;
// ...and a picture whole up to this size.
inline constexpr std::uint64_t picture_limit_bytes = 4'194'304;

// {"end_line", "next_offset"?, "start_line", "text", "total_lines", "truncated"?} for the
// lines from `offset` (1-based, at least 1), at most `limit` (at least 1) of them.
[[nodiscard]] nlohmann::json read_line_page(std::string_view text, std::uint64_t offset,
                                            std::uint64_t limit);

// The page of read_line_page for a file of plain UTF-8 (no byte order mark), checked, counted
// and paged while it is read in pieces of `piece_bytes`, so that no more than a piece and the
// page are held. Nothing when the file is not plain UTF-8: it needs the whole decoding. Errors
// are those of reading the file.
[[nodiscard]] Result<std::optional<nlohmann::json>>
read_utf8_page(const ToolPath& path, std::uint64_t offset, std::uint64_t limit,
               std::size_t piece_bytes = 128 * 1024);

// The media type by the extension of the path as the assistant sent it.
[[nodiscard]] std::string mime_for_extension(std::string_view path);

// The tools, as the executor calls them.
[[nodiscard]] boost::asio::awaitable<ToolOutcome>
fs_read(ToolContext context, nlohmann::json arguments, ToolCallOptions options);
[[nodiscard]] boost::asio::awaitable<ToolOutcome>
fs_write(ToolContext context, nlohmann::json arguments, ToolCallOptions options);
[[nodiscard]] boost::asio::awaitable<ToolOutcome>
fs_edit(ToolContext context, nlohmann::json arguments, ToolCallOptions options);
[[nodiscard]] boost::asio::awaitable<ToolOutcome>
read_bytes(ToolContext context, nlohmann::json arguments, ToolCallOptions options);

} // namespace qv::tools
