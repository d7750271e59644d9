// Opening the WebSocket to the service: the address rules, the pinned TLS for wss://, and one
// time limit over the whole opening (name lookup, TCP, TLS and the WebSocket handshake). The
// open socket goes straight to the plane multiplexer.
#pragma once

#include "base/error.hpp"
#include "protocol/mux.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace boost::asio::ssl {
class context;
}

namespace qv::session {

struct ServerAddress {
    bool tls = false;         // wss://
    std::string host;         // without brackets for an IPv6 literal
    std::string port;         // as written, or 80 / 443
    std::string host_header;  // the Host header: host as written plus ":port" when given
    std::string target;       // path and query, "/" at least
};

// The only secure scheme is "wss://" in exactly these lower-case bytes; anything else is
// treated as a plain address. A plain ws:// address is accepted only for a server on this
// computer (127.0.0.0/8, ::1, "localhost"): anywhere else it would carry the login and every
// tool call in the clear.
[[nodiscard]] Result<ServerAddress> parse_server_address(std::string_view url);

// "localhost" in any case, an IPv4 address in 127.0.0.0/8 or the IPv6 address ::1.
[[nodiscard]] bool is_loopback_host(std::string_view host);

inline constexpr std::string_view plain_address_refused =
    "ws:// is only allowed for a server on this computer; use a wss:// address with the "
    "server's cert fingerprint (QAVO_CERT_SHA256, or the app's setting)";

// Opens the connection and starts the multiplexer on it. `tls` is the pinned client context
// and must be given exactly for a wss:// address. Fails with "could not reach the server
// within {} s" when `timeout` passes first, otherwise with the connector's own text (a
// refused certificate reads "server certificate fingerprint does not match pin").
[[nodiscard]] boost::asio::awaitable<Result<protocol::MuxHandle>> open_server_connection(
    ServerAddress address, std::shared_ptr<boost::asio::ssl::context> tls,
    std::chrono::seconds timeout, protocol::MuxTimings timings);

} // namespace qv::session
