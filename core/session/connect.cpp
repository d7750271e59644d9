#include "core/session/connect.hpp"

#include "core/session/pinned_cert.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <vector>

namespace qv::session {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
               return lower(a) == lower(b);
           });
}

} // namespace

bool is_loopback_host(std::string_view host) {
    if (host.size() == 9 && starts_with_ignoring_case(host, "localhost")) return true;
    boost::system::error_code error;
    auto address = asio::ip::make_address(std::string(host), error);
    if (error) return false;
    // make_address accepts "::1%lo" style scopes; a scope changes nothing about loopback.
    return address.is_loopback();
}

Result<ServerAddress> parse_server_address(std::string_view url) {
    ServerAddress address;
    std::string_view rest;
    if (url.starts_with("wss://")) {
        address.tls = true;
        rest = url.substr(6);
    } else if (starts_with_ignoring_case(url, "ws://")) {
        rest = url.substr(5);
    } else {
        return fail("unsupported server address: use a wss:// address with the server's cert "
                    "fingerprint (QAVO_CERT_SHA256, or the app's setting)");
    }
    const auto authority_end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, authority_end);
    std::string_view tail = authority_end == std::string_view::npos ? "" : rest.substr(authority_end);
    if (authority.find('@') != std::string_view::npos) {
        return fail("the server address must not carry a user name or password");
    }
    std::string_view host;
    std::string_view port;
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return fail("bad IPv6 address in the server address");
        host = authority.substr(1, close - 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (!after.starts_with(':')) return fail("bad port in the server address");
            port = after.substr(1);
        }
    } else {
        const auto colon = authority.find(':');
        host = authority.substr(0, colon);
        if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    }
    if (host.empty()) return fail("the server address has no host");
    if (authority.find(':') != std::string_view::npos && !authority.starts_with('[') &&
        authority.find(':') != authority.rfind(':')) {
        return fail("bad port in the server address");
    }
    if (!port.empty() || authority.ends_with(':')) {
        unsigned value = 0;
        auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
        if (port.empty() || error != std::errc{} || end != port.data() + port.size() ||
            value == 0 || value > 65535) {
            return fail("bad port in the server address");
        }
    }
    address.host = std::string(host);
    address.port = port.empty() ? (address.tls ? "443" : "80") : std::string(port);
    address.host_header = std::string(authority);
    if (const auto fragment = tail.find('#'); fragment != std::string_view::npos) {
        tail = tail.substr(0, fragment);
    }
    address.target = tail.empty() ? "/" : (tail.starts_with('?') ? "/" + std::string(tail)
                                                                  : std::string(tail));
    if (!address.tls && !is_loopback_host(address.host)) return fail(std::string(plain_address_refused));
    return address;
}

namespace {

std::string error_text(const boost::system::error_code& error) { return error.message(); }

// Name lookup; for a plain address only the loopback results count, so "localhost" mapped
// elsewhere by the resolver cannot take the clear-text login off this computer.
asio::awaitable<Result<std::vector<tcp::endpoint>>> resolve(const ServerAddress& address) {
    tcp::resolver resolver(co_await asio::this_coro::executor);
    auto [error, results] = co_await resolver.async_resolve(
        address.host, address.port, asio::as_tuple(asio::use_awaitable));
    if (error) co_return fail(error_text(error));
    std::vector<tcp::endpoint> endpoints;
    for (const auto& entry : results) {
        if (!address.tls && !entry.endpoint().address().is_loopback()) continue;
        endpoints.push_back(entry.endpoint());
    }
    if (endpoints.empty()) co_return fail(std::string(plain_address_refused));
    co_return endpoints;
}

asio::awaitable<Result<protocol::MuxHandle>> open_plain(ServerAddress address,
                                                        protocol::MuxTimings timings) {
    auto endpoints = co_await resolve(address);
    if (!endpoints) co_return fail(endpoints.error());
    protocol::PlainWebSocket socket(co_await asio::this_coro::executor);
    auto [connect_error, endpoint] = co_await beast::get_lowest_layer(socket).async_connect(
        *endpoints, asio::as_tuple(asio::use_awaitable));
    if (connect_error) co_return fail(error_text(connect_error));
    auto [handshake_error] = co_await socket.async_handshake(address.host_header, address.target,
                                                             asio::as_tuple(asio::use_awaitable));
    if (handshake_error) co_return fail(error_text(handshake_error));
    co_return protocol::start_mux(std::move(socket), timings);
}

asio::awaitable<Result<protocol::MuxHandle>> open_tls(ServerAddress address,
                                                      std::shared_ptr<asio::ssl::context> tls,
                                                      protocol::MuxTimings timings) {
    auto endpoints = co_await resolve(address);
    if (!endpoints) co_return fail(endpoints.error());
    protocol::TlsWebSocket socket(co_await asio::this_coro::executor, *tls);
    auto [connect_error, endpoint] = co_await beast::get_lowest_layer(socket).async_connect(
        *endpoints, asio::as_tuple(asio::use_awaitable));
    if (connect_error) co_return fail(error_text(connect_error));
    SSL* connection = socket.next_layer().native_handle();
    if (should_send_server_name(address.host) &&
        !SSL_set_tlsext_host_name(connection, address.host.c_str())) {
        co_return fail("cannot name the server for TLS");
    }
    auto [tls_error] = co_await socket.next_layer().async_handshake(
        asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
    if (tls_error) co_return fail(tls_handshake_error(connection, error_text(tls_error)));
    auto [handshake_error] = co_await socket.async_handshake(address.host_header, address.target,
                                                             asio::as_tuple(asio::use_awaitable));
    if (handshake_error) co_return fail(error_text(handshake_error));
    co_return protocol::start_mux(std::move(socket), timings);
}

// What the opening task and the waiting caller share. The task may outlive the caller's wait
// (a lookup cannot be cancelled); whatever it opens that late is dropped with this state.
struct Opening {
    explicit Opening(const asio::any_io_executor& executor) : deadline(executor) {}

    std::optional<Result<protocol::MuxHandle>> result;
    asio::cancellation_signal cancel;
    asio::steady_timer deadline;
};

asio::awaitable<void> settle(std::shared_ptr<Opening> opening,
                             asio::awaitable<Result<protocol::MuxHandle>> task) {
    auto result = co_await std::move(task);
    opening->result.emplace(std::move(result));
}

} // namespace

asio::awaitable<Result<protocol::MuxHandle>> open_server_connection(
    ServerAddress address, std::shared_ptr<asio::ssl::context> tls, std::chrono::seconds timeout,
    protocol::MuxTimings timings) {
    auto executor = co_await asio::this_coro::executor;
    auto opening = std::make_shared<Opening>(executor);
    auto task = address.tls ? open_tls(std::move(address), std::move(tls), timings)
                            : open_plain(std::move(address), timings);
    asio::co_spawn(executor, settle(opening, std::move(task)),
                   asio::bind_cancellation_slot(opening->cancel.slot(),
                                                [opening](std::exception_ptr error) {
                                                    if (error && !opening->result) {
                                                        opening->result.emplace(
                                                            fail("connection attempt failed"));
                                                    }
                                                    opening->deadline.cancel();
                                                }));
    opening->deadline.expires_after(timeout);
    // Ends early when the attempt finishes: its completion cancels the deadline.
    (void)co_await opening->deadline.async_wait(asio::as_tuple(asio::use_awaitable));
    if (opening->result) co_return std::move(*opening->result);
    // The time is up (or the session was dropped): stop the attempt where it stands.
    opening->cancel.emit(asio::cancellation_type::all);
    co_return fail("could not reach the server within " + std::to_string(timeout.count()) + " s");
}

} // namespace qv::session
