// Files moved between the cloud and this computer in parts of at most 1 MiB, each part in
// base64 with its SHA-256 inside one tool call. The server calls these two tools by name; they
// are not listed in the catalogue.
//
//   bytes_get {"path", "offset"}  -> {"at", "data", "last", "offset", "size", "sum"}
//   bytes_put {"path", "offset", "data", "sum", "size", "last"}
//                                 -> {"next"} or, for the last part, {"path", "written"}
//
// A file that arrives in parts is written to a hidden staging file ".{name}.qvpart" beside its
// target and renamed over the target when the last part has arrived, so the target never holds
// half a file. The staging file's existence and length are the whole state of a transfer:
// nothing is kept in memory between calls, and a transfer cut anywhere resumes from the "next"
// the device answers.
#pragma once

#include "core/tools/tool_call_options.hpp"
#include "core/tools/tool_context.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace qv::tools {

// Raw bytes of one part, both ways.
inline constexpr std::size_t transfer_part_bytes = 1'048'576;

// The refusal of a later part whose staging file is gone (never started, or already renamed).
inline constexpr std::string_view staging_open_error_text =
    "this file is not being written; send it again from the start";

// "." + the file name (invalid UTF-8 as U+FFFD) + ".qvpart".
[[nodiscard]] std::string staging_name(std::string_view file_name);

// The SHA-256 of `bytes` as 64 lower-case hexadecimal digits.
[[nodiscard]] std::string sha256_hex(std::string_view bytes);

[[nodiscard]] boost::asio::awaitable<ToolOutcome>
bytes_get(ToolContext context, nlohmann::json arguments, ToolCallOptions options);
[[nodiscard]] boost::asio::awaitable<ToolOutcome>
bytes_put(ToolContext context, nlohmann::json arguments, ToolCallOptions options);

} // namespace qv::tools
