// The Streamable HTTP transport of MCP (revision 2025-06-18) to loopback endpoints: each
// JSON-RPC message is one HTTP/1.1 POST on a connection of its own, answered with a JSON body
// or with an event stream that carries the answer among other messages.
//
// The response is bounded: its status line and headers together (header_limit), its body
// (body_limit, which also refuses a larger Content-Length or chunk at once). Beyond a bound the
// exchange fails with a text; nothing is held beyond it.
#pragma once

#include "base/error.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv::mcp {

struct McpEndpoint;

inline constexpr std::size_t http_header_limit = 64 * 1024;
inline constexpr std::size_t http_body_limit = 16 * 1024 * 1024;
inline constexpr std::size_t http_read_piece = 8192;

// True for http://127.0.0.1, http://localhost and http://[::1], each followed by the end, ":"
// or "/".
[[nodiscard]] bool is_local_mcp_url(std::string_view url);

struct UrlParts {
    std::string host;    // as written, port included
    std::string path;    // "/" and what follows the host
    std::string address; // host:port, port 80 when none is written
};
[[nodiscard]] UrlParts url_parts(std::string_view url);

// The whole request: head and body.
[[nodiscard]] std::string http_request_text(const UrlParts& parts,
                                            const std::optional<std::string>& session_id,
                                            std::string_view body);

// The first "data:" line of an event stream that answers `id` (without an id: the first one
// without an unsigned "id"); messages with a "method" never answer.
[[nodiscard]] std::optional<nlohmann::json> sse_find_answer(std::string_view text,
                                                            std::optional<std::uint64_t> id);

// What the head of a response says.
struct ResponseHead {
    std::uint16_t status = 0;
    std::string status_line; // trimmed
    bool event_stream = false;
    std::optional<std::string> session_id; // the last "mcp-session-id" header
};
// Reads a response head (the status line and the header lines, up to the empty line).
[[nodiscard]] ResponseHead read_response_head(std::string_view head);

// One message to the endpoint: the answer, null for a notification (once the head is read),
// or an error text.
[[nodiscard]] boost::asio::awaitable<Result<nlohmann::json>>
mcp_http_transport(std::optional<std::uint64_t> id, McpEndpoint& endpoint, nlohmann::json message);

} // namespace qv::mcp
