// The tools of every ready local MCP server in the form the cloud assistant and the front end
// take: each under "{server}__{tool}", described as running on the user's computer.
#pragma once

#include "core/mcp/registry.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qv::mcp {

struct McpServer;

// {"description", "inputSchema", "name", "original"} for one tool of a server; nothing when
// the tool has no text "name".
[[nodiscard]] std::optional<nlohmann::json> listing_item(const std::string& server,
                                                         const nlohmann::json& tool);

// The server's current tools (one "tools/list" within the listing's limit), or nothing.
boost::asio::awaitable<std::optional<std::vector<nlohmann::json>>>
mcp_list_tools(std::shared_ptr<McpServer> server);

// Waits a little for servers still connecting, refreshes every running server's tools and
// answers {"errors": [], "tools": [...]}.
boost::asio::awaitable<nlohmann::json> mcp_tool_listing();

} // namespace qv::mcp
