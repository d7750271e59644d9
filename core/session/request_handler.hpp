// The device's answer to one plane-1 request: "initialize", "tools/list" and "tools/call"
// (the project-folder check, the project's hooks around the call, the tool with the owner's
// consent inside it), "mcp/list" and "mcp/call" (a tool of a local MCP server between the
// same hooks, under the hook name "mcp__{name}__{tool}"); any other method fails with
// "unknown method: {}".
//
// The tools come through a ToolSet, so the built-in catalogue plugs in here and tests can
// use a small set of their own.
#pragma once

#include "base/error.hpp"
#include "core/tools/tool_call_options.hpp"
#include "core/tools/tool_context.hpp"
#include "protocol/rpc.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace qv::session {

// The tools a session offers: the "tools/list" catalogue and the call of one tool by name.
struct ToolSet {
    std::function<nlohmann::json()> catalog;
    std::function<boost::asio::awaitable<tools::ToolOutcome>(
        std::string name, tools::ToolContext context, nlohmann::json arguments,
        tools::ToolCallOptions options)>
        call;
};

// The built-in tools: tools::tool_catalog() and tools::tool_executor().
[[nodiscard]] ToolSet built_in_tool_set();

// What every request of a session works with: the session's ToolContext (the device root and
// the consent gate) and its tools.
struct RequestContext {
    tools::ToolContext session;
    ToolSet tools;
};

// "full" gives full access, "read" read access, anything else (or nothing) neither.
[[nodiscard]] std::uint8_t parse_access_level(const nlohmann::json* access);
// While the write switch is on, full access acts as read access.
[[nodiscard]] std::uint8_t effective_access(std::uint8_t level);

// A "tools/call" as it will run: its tool, arguments, work folder and options.
struct ToolCallPlan {
    std::string name;
    nlohmann::json arguments;  // null when the request gave none
    std::filesystem::path folder;
    tools::ToolCallOptions options;
};

// Reads a "tools/call"'s params: "tools/call: missing name" without a text name; a "root"
// that is not a project folder fails with check_project_folder's text.
[[nodiscard]] Result<ToolCallPlan> plan_tool_call(const nlohmann::json& params,
                                                  const std::filesystem::path& device_root);

// Runs a planned call: the project's hooks before, the tool, the hooks after.
[[nodiscard]] boost::asio::awaitable<tools::ToolOutcome> run_tool_call(RequestContext context,
                                                                       ToolCallPlan plan);

// The whole handler for one request (not "cancel", which the serving loop handles).
[[nodiscard]] boost::asio::awaitable<tools::ToolOutcome> request_handler(RequestContext context,
                                                                         protocol::RpcRequest request);

// The answer to a request: {id, result} or {id, error {-1, the reported text}}.
[[nodiscard]] protocol::RpcResponse response_for(std::uint64_t id, tools::ToolOutcome outcome);

inline constexpr std::int64_t failed_code = -1;
inline constexpr std::int64_t stopped_code = -2;
inline constexpr std::string_view stopped_text = "stopped by the user";

} // namespace qv::session
