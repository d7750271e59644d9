// The process-wide record of the user's local MCP servers: the definitions the front end last
// stored, one status entry per server name, and the table of servers that are running and can
// take requests. Also the small text operations the MCP code and its neighbours share.
//
// Three tables, one instance each for the life of the process:
//   configured  the normalised definitions `set_mcp` last stored, in order (plain lock);
//   status      server name to McpServerStatus (plain lock, never held across a wait);
//   manager     server name to the running McpServer (an AsyncMutex, runtime thread only).
// Where two locks are held at once the order is status, then configured.
#pragma once

#include "base/error.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/clock.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::mcp {

struct McpServer;

// One configured server.
struct ServerConfig {
    std::string name;
    std::optional<std::string> command; // a shell command line ("sh" "-c" runs it)
    std::optional<std::string> url;     // a loopback Streamable HTTP endpoint
    std::map<std::string, std::string> env;

    friend bool operator==(const ServerConfig&, const ServerConfig&) = default;
};

// Reads one definition from its JSON form: an object {"name", "command", "url", "env"} or an
// array of one to four elements in that order. Errors are the reader texts ("missing field
// `name`", "invalid type: integer `1`, expected struct ServerConfig" ...).
[[nodiscard]] Result<ServerConfig> read_server_config(const nlohmann::json& value);
// A list of definitions; the first one that does not read refuses the whole list.
[[nodiscard]] Result<std::vector<ServerConfig>> read_server_configs(const nlohmann::json& value);
// {"name"} always, "command" and "url" when present, "env" when not empty.
[[nodiscard]] nlohmann::json server_config_json(const ServerConfig& config);

// ASCII letters, digits, "_" and "-" only, at most 24 of them.
[[nodiscard]] std::string sanitize_mcp_name(std::string_view name);
// The PATH every server process gets: the inherited one (without empty parts and ".") with
// the usual places of user-installed programs appended.
[[nodiscard]] std::string augmented_path();
[[nodiscard]] std::string augmented_path_from(std::string_view inherited, std::string_view home);
// Removes one "\n" and a "\r" right before it.
[[nodiscard]] std::string trim_line_ending(std::string_view text);

// Seconds before a failed server is started again after its n-th failure in a row: 30, 60,
// 120, 240, 480, then 600.
[[nodiscard]] std::uint64_t mcp_retry_delay(std::uint32_t attempts);
// Wall-clock seconds since 1970 (0 before it).
[[nodiscard]] std::uint64_t unix_seconds_now();

// The monotonic clock of retry times. Tests replace it with a clock of their own.
using McpClock = std::function<runtime::Clock::time_point()>;
void set_mcp_clock(McpClock clock);
[[nodiscard]] runtime::Clock::time_point mcp_now();

// The durations of the MCP code, named in one place so tests can shorten them.
struct McpTimings {
    std::chrono::milliseconds handshake{30'000};     // the whole "initialize" request
    std::chrono::milliseconds stderr_settle{200};    // after a failed "initialize" of a child
    std::chrono::milliseconds answer{600'000};       // any request's answer
    std::chrono::milliseconds write{30'000};         // the input lock and one line's write
    std::chrono::milliseconds notification{10'000};  // a notification's whole exchange
    std::chrono::milliseconds connecting_wait{3'000}; // the listing's wait for starting servers
    std::chrono::milliseconds connecting_poll{100};
    std::chrono::milliseconds list_tools{2'000};     // one server's tools/list in a listing
    std::chrono::milliseconds watch_period{10'000};  // the retry watch's pause before a pass
};
[[nodiscard]] McpTimings& mcp_timings();

enum class McpState { connecting, ready, failed };
[[nodiscard]] std::string_view state_text(McpState state);

struct McpServerStatus {
    ServerConfig config;
    std::vector<nlohmann::json> tools;
    std::optional<std::string> error;
    std::optional<runtime::Clock::time_point> retry_at;
    McpState state = McpState::connecting;
    std::uint64_t since = 0;
    std::uint32_t attempts = 0;
};

struct StatusTable {
    std::mutex mutex;
    std::map<std::string, McpServerStatus> entries;
};
[[nodiscard]] StatusTable& mcp_status_lock();

struct ServerTable {
    runtime::AsyncMutex mutex;
    std::map<std::string, std::shared_ptr<McpServer>> servers;
};
[[nodiscard]] ServerTable& mcp_manager();

// A copy of the configured definitions.
[[nodiscard]] std::vector<ServerConfig> mcp_status_snapshot();
// A copy of the first configured definition with this name; nothing when none has it.
[[nodiscard]] std::optional<ServerConfig> mcp_configured_server(std::string_view name);
[[nodiscard]] bool mcp_is_configured(const ServerConfig& config);

// Puts a fresh "connecting" entry for the definition; false (and nothing changed) when the
// same definition is already connecting. True means the caller starts it now.
[[nodiscard]] bool mcp_add_server(const ServerConfig& config);

// The definitions of "failed" entries whose retry time has come. The caller holds the status
// table's lock and passes its entries.
[[nodiscard]] std::vector<ServerConfig>
failed_mcp_servers(const std::map<std::string, McpServerStatus>& entries,
                   runtime::Clock::time_point now);

// [{"error", "name", "since", "state", "tools"}, ...] in configured order.
[[nodiscard]] nlohmann::json mcp_status_json();

// Normalises a definition as `set_mcp` stores it; nothing when it is dropped.
[[nodiscard]] std::optional<ServerConfig> normalise_server_config(ServerConfig config);

// Stores the definitions and brings the running servers in line with them; the starts run as
// tasks of their own on the caller's executor.
boost::asio::awaitable<void> set_mcp(std::vector<ServerConfig> servers);

// The first call starts the retry watch; later calls do nothing.
void mark_mcp_configured();

} // namespace qv::mcp
