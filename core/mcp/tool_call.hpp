// The call of one tool of a local MCP server on the service's behalf: the server is found by
// its configured name, started (and waited for) when it is not running, and asked with
// "tools/call".
#pragma once

#include "base/error.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace qv::mcp {

// `name` is "{server}__{rest}"; the tool asked for is `tool` when given, else the rest. The
// answer is the server's "result", or the failure's text ("not an MCP tool: {}", "no MCP
// server named {} on this computer", "{} is not running", or the server's own).
[[nodiscard]] boost::asio::awaitable<Result<nlohmann::json>>
mcp_call_tool(std::string name, std::optional<std::string> tool, nlohmann::json arguments);

} // namespace qv::mcp
