// Keeps the status table and the table of running servers in step with what the servers
// really do: one start and the record of its outcome, starts on demand, the liveness check,
// and the retry watch that notices ended processes and starts failed servers again.
#pragma once

#include "core/mcp/registry.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <vector>

namespace qv::mcp {

struct McpServer;

// Runs one start and records its outcome (nothing when the definition is no longer
// configured). A start abandoned part-way (its caller was cancelled) records a failure that
// is due for a retry at once, so the server never stays "connecting".
boost::asio::awaitable<void> mcp_server_lifecycle(ServerConfig config);

// mcp_add_server, and when it says so, the lifecycle, awaited.
boost::asio::awaitable<void> mcp_connect(ServerConfig config);

// An HTTP server is always alive; a child is alive while its process runs and its output has
// not ended.
boost::asio::awaitable<bool> mcp_is_alive(std::shared_ptr<McpServer> server);

// One pass of the retry watch at monotonic time `now`: ended servers leave the running table
// and become "failed" ("{} stopped"), then every failed server that is due is started in a
// task of its own. Answers the names it found ended.
boost::asio::awaitable<std::vector<std::string>> mcp_watch_pass(runtime::Clock::time_point now);

// Starts the watch task (a pass after every watch period) on the running runtime.
void start_mcp_restart_watch();

// The text a start abandoned by its caller leaves as the entry's error.
[[nodiscard]] std::string abandoned_start_text(const std::string& name);

} // namespace qv::mcp
