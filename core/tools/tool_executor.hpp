// Runs one tool call by its name, and joins the project's PostToolUse hook text to a call's
// outcome. The device session calls these for every "tools/call":
//
//   ToolOutcome outcome = co_await tool_executor(name, context, arguments, options);
//   outcome = merge_hook_note(post_tool_use_note, std::move(outcome));
//
// The executor keeps nothing between calls. The caller may drop a call at any await point
// (cancellation through the coroutine's cancellation slot): the tool stops where it waits.
#pragma once

#include "core/tools/tool_call_options.hpp"
#include "core/tools/tool_context.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace qv::tools {

// Exact names go to their built-in tool; any other name that begins with "browser_" goes,
// whole, to the browser module (which gets neither the folder, the access level nor the
// consent gate); anything else fails with "unknown tool: {name}".
[[nodiscard]] boost::asio::awaitable<ToolOutcome> tool_executor(std::string name,
                                                                ToolContext context,
                                                                nlohmann::json arguments,
                                                                ToolCallOptions options);

// No note: the outcome as it is. A failure E becomes "E\n[hook] note"; an object result gets
// "hook": note (replacing one it had); any other result V becomes {"hook": note, "result": V}.
[[nodiscard]] ToolOutcome merge_hook_note(std::optional<std::string> note, ToolOutcome outcome);

} // namespace qv::tools
