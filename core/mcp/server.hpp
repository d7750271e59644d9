// One started local MCP server and the JSON-RPC exchange with it.
//
// A server is either a child process spoken to in JSON-RPC lines on its standard streams, or a
// loopback Streamable HTTP endpoint (core/mcp/http_transport.hpp). The shared McpServer lives
// as long as anyone holds it (the table of running servers, a call in flight); when the last
// holder lets go, a child is killed with its whole process group. The two reader tasks of a
// child hold only the reply table and the error-output tail, never the record, so they never
// keep a child alive; they end when its pipes close.
//
// Everything here runs on the runtime thread.
#pragma once

#include "base/error.hpp"
#include "core/mcp/registry.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/clock.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/pipe.hpp"
#include "runtime/process.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace qv::mcp {

inline constexpr std::string_view protocol_version = "2025-06-18";
inline constexpr std::size_t stderr_lines_kept = 8;
inline constexpr std::size_t stderr_line_characters = 300;
// A line of a server's standard output longer than this is dropped unread, so a server that
// never ends its line cannot fill the memory.
inline constexpr std::size_t max_output_line = 16 * 1024 * 1024;

// Replies awaited from a child, by request number. Once the child's output has ended the
// table is closed: every waiting slot was dropped, and later requests fail at once.
struct PendingReplies {
    std::mutex mutex;
    std::map<std::uint64_t, runtime::OneShotSender<nlohmann::json>> slots;
    bool closed = false;
    // The answer limit of every waiting request, kept by one timer set for the earliest of
    // them rather than a timer of each request's own: every call would otherwise set and
    // cancel one. `late` holds the requests whose slots were dropped because time was up.
    std::multimap<runtime::Clock::time_point, std::uint64_t> deadlines;
    std::set<std::uint64_t> late;
    std::optional<boost::asio::steady_timer> limit;
    std::optional<runtime::Clock::time_point> limit_at;
};

struct StderrTail {
    std::mutex mutex;
    std::deque<std::string> lines;
};

struct StdioTransport {
    StdioTransport() = default;
    StdioTransport(const StdioTransport&) = delete;
    StdioTransport& operator=(const StdioTransport&) = delete;
    // Kills the child's group (through the Process) and forgets it.
    ~StdioTransport();

    std::shared_ptr<PendingReplies> pending = std::make_shared<PendingReplies>();
    std::shared_ptr<StderrTail> stderr_tail = std::make_shared<StderrTail>();
    runtime::AsyncMutex stdin_mutex;
    runtime::PipeWriter stdin_pipe;
    runtime::AsyncMutex child_mutex;
    std::optional<runtime::Process> child;
};

struct McpEndpoint {
    std::string url;
    std::mutex session_mutex; // held only to copy or replace the session id
    std::optional<std::string> session_id;
};

struct McpServer {
    ServerConfig config;
    std::unique_ptr<StdioTransport> stdio; // exactly one of these two is set
    std::unique_ptr<McpEndpoint> http;
    std::atomic<std::uint64_t> next_id{1};
};

// The request object {"id", "jsonrpc", "method", "params"} and the notification
// {"jsonrpc", "method"}, each as its one line of compact JSON (no line end).
[[nodiscard]] std::string request_text(std::uint64_t id, std::string_view method,
                                       const nlohmann::json& params);
[[nodiscard]] std::string notification_text(std::string_view method);

// The answer's "result" (null when it has none), or "{server}: {message}" for an "error".
// Taken by value: the result is moved out of it, not copied.
[[nodiscard]] Result<nlohmann::json> answer_result(const std::string& server, nlohmann::json answer);

// Sends one numbered request and waits for its answer (within mcp_timings().answer).
[[nodiscard]] boost::asio::awaitable<Result<nlohmann::json>>
mcp_rpc_call(std::shared_ptr<McpServer> server, std::string method, nlohmann::json params);

// Sends one notification.
[[nodiscard]] boost::asio::awaitable<Result<void>> mcp_notify(std::shared_ptr<McpServer> server,
                                                             std::string method);

// One line of a child's output handed to the requests that wait: an object with an unsigned
// "id" and no "method" fills that request's slot; anything else is dropped. A request that
// waits on this thread's executor goes on before this returns.
void deliver_output_line(PendingReplies& pending, std::string_view line);

// Starts the server, performs "initialize", "notifications/initialized" and "tools/list", and
// answers the shared record with the server's tools.
struct StartedServer {
    std::shared_ptr<McpServer> server;
    std::vector<nlohmann::json> tools;
};
[[nodiscard]] boost::asio::awaitable<Result<StartedServer>> mcp_server_start(ServerConfig config);

// The environment a server process gets: the program's own, PATH set to augmented_path(),
// then the definition's entries.
[[nodiscard]] std::vector<std::string> server_environment(const ServerConfig& config);

} // namespace qv::mcp
