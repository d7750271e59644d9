// Activity records: what a finished tool call changed or printed, as one compact JSON object
// for the activity feed of the front end ("activity:{record}"). Only some tools are
// summarized; every other request gives no record.
//
//   PreviousText before = co_await previous_write_text(request, folder, options);  // before
//   ... the call runs and is answered with `response` ...
//   if (auto record = summarize_tool_call(request, before, response)) report(*record);
#pragma once

#include "core/tools/tool_call_options.hpp"
#include "protocol/rpc.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qv::tools {

// Texts in a record are clipped to this many bytes.
inline constexpr std::size_t activity_text_limit = 102'400;
// The text an fs_write overwrites is read only from files up to this size.
inline constexpr std::uint64_t previous_text_limit = 524'288;

struct PreviousText {
    std::optional<std::string> text; // the file's current text
    bool unavailable = false;        // the file exists but its text could not be taken
};

// The tool name when the request is a "tools/call" of a summarized tool.
[[nodiscard]] std::optional<std::string> summarized_tool(const protocol::RpcRequest& request);

// The record of a finished call, made at `made_at` (wall clock), or nothing when the call's
// tool is not summarized.
[[nodiscard]] std::optional<nlohmann::json> summarize_tool_call(
    const protocol::RpcRequest& request, const PreviousText& previous,
    const protocol::RpcResponse& response,
    std::chrono::system_clock::time_point made_at = std::chrono::system_clock::now());

// The text an fs_write request is about to overwrite, taken before the call runs. `folder` and
// `options` are those the call itself will get (its checked project folder or the device
// root, and its effective access level): the file is found by the same device-root rule, so
// the record never shows a file the call could not reach. Only regular files of at most
// previous_text_limit bytes are read, on the pool for blocking work.
[[nodiscard]] boost::asio::awaitable<PreviousText> previous_write_text(protocol::RpcRequest request,
                                                                       std::filesystem::path folder,
                                                                       ToolCallOptions options);

// The text whole up to activity_text_limit bytes; a longer one cut on a character boundary,
// followed by "\n…".
[[nodiscard]] nlohmann::json clip_activity_text(std::string_view text);

} // namespace qv::tools
