// Whole text files on disk, for the tools that change them: read and decoded, or written back
// as bytes, with the system calls and the decoding on the pool for blocking work.
//
//   auto file = co_await text_file_read(path);            // DecodedText or the error text
//   ... change file->text ...
//   co_await text_file_write(path, encode_as_read(text, file->encoding));
#pragma once

#include "base/error.hpp"
#include "core/tools/rooted_open.hpp"
#include "core/tools/text_encoding.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <string>
#include <string_view>

namespace qv::tools {

// What a read or write reports when its job on the pool could not finish at all.
inline constexpr std::string_view background_task_failed_text = "background task failed";

// Reads a regular file whole (see read_whole_regular_file) and decodes it, both on the pool,
// so that the calling task only receives the text. Errors carry the
// system's text without the path, or the decoding's "not a text file (…)".
[[nodiscard]] boost::asio::awaitable<Result<DecodedText>>
text_file_read(ToolPath path);

// Gives the file exactly `bytes` (see replace_file_contents): a failed write leaves the old
// content whole. Missing parent folders are an error.
[[nodiscard]] boost::asio::awaitable<Result<void>> text_file_write(ToolPath path,
                                                                   std::string bytes);

} // namespace qv::tools
