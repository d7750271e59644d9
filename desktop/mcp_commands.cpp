// The shell's commands for the local MCP servers: `set_mcp` stores the definitions and starts
// what changed, `mcp_status` and `test_mcp` report, `import_mcp` reads another assistant's
// definitions without storing them, and `mcp_reconnect` starts one server anew.
#include "core/mcp/import.hpp"
#include "core/mcp/lifecycle.hpp"
#include "core/mcp/listing.hpp"
#include "core/mcp/registry.hpp"
#include "core/mcp/server.hpp"
#include "desktop/command_table.hpp"

namespace qv::desktop {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// "servers": a list of server definitions, each read by the definition's own reader; one that
// does not read refuses the whole call.
struct ServerList {
    std::string_view key;
    using value_type = std::vector<mcp::ServerConfig>;
    // Gives the handler its typed argument or a refusal text. A missing key and definitions that
    // cannot be read are refused separately; for set_mcp without its list, the reason passed on is
    // "command set_mcp missing required key servers".
    ArgumentResult<value_type> take(const json& arguments, std::string_view command) const {
        const json* value = find_argument(arguments, key);
        if (value == nullptr) {
            return std::unexpected(refusal_text(key, command, "command " + std::string(command) +
                                                                  " missing required key " + std::string(key)));
        }
        auto read = mcp::read_server_configs(*value);
        if (!read) return std::unexpected(refusal_text(key, command, read.error().message()));
        return std::move(*read);
    }
};

// Starts one server anew from the definition held in the status: it takes the old server out of
// the manager, resets the status entry, then connects. A name that the status does not know
// changes nothing and is answered with the current status, not an error.
asio::awaitable<CommandResult> reconnect(std::string name) {
    std::optional<mcp::ServerConfig> config;
    for (auto& configured : mcp::mcp_status_snapshot()) {
        if (configured.name == name) {
            config = std::move(configured);
            break;
        }
    }
    if (!config) co_return mcp::mcp_status_json();
    // Declared outside the locked block so that the old server is still held when the manager's
    // mutex is let go.
    std::shared_ptr<mcp::McpServer> removed;
    {
        auto& manager = mcp::mcp_manager();
        // When the lock is not obtained, the removal is skipped and the remaining steps still run.
        if (co_await manager.mutex.lock()) {
            runtime::AsyncMutex::Guard guard(manager.mutex);
            auto found = manager.servers.find(name);
            if (found != manager.servers.end()) {
                removed = std::move(found->second);
                manager.servers.erase(found);
            }
        }
    }
    // Gives up this reference after the locked block and before the new connection. If it was the
    // last one, the server's destructor runs here, without the manager's mutex held.
    removed.reset();
    {
        // This is a blocking mutex, so its block closes before the await below; held across a
        // suspension, it could stall other threads or be unlocked on a different one.
        auto& status = mcp::mcp_status_lock();
        std::lock_guard lock(status.mutex);
        auto found = status.entries.find(name);
        if (found != status.entries.end()) {
            // Clears what the old server left in the entry before the new attempt begins. A server
            // without an entry gets none here.
            found->second.state = mcp::McpState::failed;
            found->second.attempts = 0;
        }
    }
    co_await mcp::mcp_connect(*config);
    // The answer is the status of the servers read after the attempt, so the page learns the
    // outcome from there.
    co_return mcp::mcp_status_json();
}

} // namespace

// Commands that have to await something are async rows; the import and the status report compute
// their answer directly and are sync rows.
std::vector<CommandRow> mcp_command_rows() {
    std::vector<CommandRow> rows;
    rows.push_back(async_command("set_mcp", std::tuple{ServerList{"servers"}},
                                 [](const CommandContext&, std::vector<mcp::ServerConfig> servers)
                                     -> asio::awaitable<CommandResult> {
                                     // The list is moved into the operation, and the page gets its
                                     // null only once that has finished.
                                     co_await mcp::set_mcp(std::move(servers));
                                     co_return nullptr;
                                 }));
    rows.push_back(async_command("test_mcp", std::tuple{},
                                 [](const CommandContext&) -> asio::awaitable<CommandResult> {
                                     co_return co_await mcp::mcp_tool_listing();
                                 }));
    rows.push_back(sync_command("import_mcp", std::tuple{},
                                [](const CommandContext&) -> CommandResult { return mcp::import_mcp_servers(); }));
    rows.push_back(sync_command("mcp_status", std::tuple{},
                                [](const CommandContext&) -> CommandResult { return mcp::mcp_status_json(); }));
    rows.push_back(async_command("mcp_reconnect", std::tuple{args::Text{"name"}},
                                 [](const CommandContext&, std::string name) -> asio::awaitable<CommandResult> {
                                     co_return co_await reconnect(std::move(name));
                                 }));
    return rows;
}

} // namespace qv::desktop
