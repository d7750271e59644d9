#include "core/mcp/tool_call.hpp"

#include "core/mcp/lifecycle.hpp"
#include "core/mcp/registry.hpp"
#include "core/mcp/server.hpp"

namespace qv::mcp {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

asio::awaitable<std::shared_ptr<McpServer>> running_server(const std::string& name) {
    auto& manager = mcp_manager();
    // Every call passes here, and the lock is nearly always free: taken at once, no wait is set up.
    bool locked = manager.mutex.try_lock();
    if (!locked) locked = co_await manager.mutex.lock();
    if (!locked) co_return nullptr;
    runtime::AsyncMutex::Guard guard(manager.mutex);
    auto found = manager.servers.find(name);
    co_return found == manager.servers.end() ? nullptr : found->second;
}

} // namespace

asio::awaitable<Result<json>> mcp_call_tool(std::string name, std::optional<std::string> tool, json arguments) {
    auto split = name.find("__");
    if (split == std::string::npos) co_return fail("not an MCP tool: " + name);
    const std::string server_name = name.substr(0, split);
    const std::string rest = name.substr(split + 2);

    auto config = mcp_configured_server(server_name);
    if (!config) co_return fail("no MCP server named " + server_name + " on this computer");

    auto server = co_await running_server(server_name);
    if (server && server->stdio && !co_await mcp_is_alive(server)) server.reset();
    if (!server) {
        co_await mcp_connect(*config);
        server = co_await running_server(server_name);
        if (!server) {
            auto& status = mcp_status_lock();
            std::lock_guard lock(status.mutex);
            auto found = status.entries.find(server_name);
            if (found != status.entries.end() && found->second.error) co_return fail(*found->second.error);
            co_return fail(server_name + " is not running");
        }
    }
    json params = json::object();
    params["arguments"] = std::move(arguments);
    params["name"] = tool ? *tool : rest;
    co_return co_await mcp_rpc_call(std::move(server), "tools/call", std::move(params));
}

} // namespace qv::mcp
