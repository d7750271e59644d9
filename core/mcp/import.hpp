// Reads the MCP server definitions that another assistant's desktop application and
// command-line tool keep in the home folder. Nothing in the registry changes: the front end
// merges what it wants into its own list and stores that with set_mcp.
#pragma once

#include "core/mcp/registry.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qv::mcp {

// One word for a POSIX shell command line: unchanged when it is made only of safe characters,
// else in single quotes.
[[nodiscard]] std::string shell_quote(std::string_view word);

struct ScopeServers {
    std::vector<ServerConfig> servers;
    std::vector<std::string> skipped;
};
// The definitions a scope's "mcpServers" object yields, and the names it could not use.
[[nodiscard]] ScopeServers read_mcp_servers_object(const nlohmann::json& scope);

// {"found", "servers", "skipped"} from the two files under `home`.
[[nodiscard]] nlohmann::json import_mcp_servers_from(const std::filesystem::path& home);
// The same under HOME (empty, and so the current folder, when HOME is unset or not text).
[[nodiscard]] nlohmann::json import_mcp_servers();

} // namespace qv::mcp
