/*
 * Sends one JSON message to an MCP server as an HTTP POST on a connection of its own and gives
 * back the matching answer. mcp_http_transport runs the exchange: it splits the URL, connects,
 * writes the request, then collects bytes until the head is complete and reads status, content
 * type and session id from it. The same bytes then go to Beast's parser, and the answer comes from
 * a JSON body or from a data line of an event stream. The session id lives in the endpoint behind
 * its mutex and links one exchange to the next.
 */
#include "core/mcp/http_transport.hpp"

#include "base/utf8.hpp"
#include "core/mcp/server.hpp"
#include "protocol/json_reader.hpp"
#include "protocol/json_writer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>

namespace qv::mcp {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using nlohmann::json;

namespace {

std::string_view trim_ascii(std::string_view text) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// A message with a method is a request or notification from the server, even if its id equals
// ours, so it is no answer. With id 7, {"id":7,"result":{}} matches and {"id":"7"} does not;
// without an id, a message that has no unsigned id matches.
bool answers(const json& message, std::optional<std::uint64_t> id) {
    if (!message.is_object() || message.contains("method")) return false;
    auto found = message.find("id");
    const bool has_id = found != message.end() && found->is_number_unsigned();
    if (!id) return !has_id;
    return has_id && found->get<std::uint64_t>() == *id;
}

std::optional<json> answer_in_line(std::string_view line, std::optional<std::uint64_t> id) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Other event stream fields, comments and blank lines are passed over. 5 is the length of
    // "data:", and the space after it is optional because the rest is trimmed.
    if (!line.starts_with("data:")) return std::nullopt;
    auto parsed = protocol::json::read_text(trim_ascii(line.substr(5)));
    if (!parsed || !answers(*parsed, id)) return std::nullopt;
    return std::move(*parsed);
}

// Looks through the complete lines of a growing event stream once each.
class SseScanner {
  public:
    explicit SseScanner(std::optional<std::uint64_t> id) : id_(id) {}

    // Takes up where the last call stopped, so the body must be the same text, at most longer. A
    // last line without its newline is left for a later call: after "data: {" nothing is consumed,
    // and once the rest arrives the line is read whole.
    std::optional<json> scan(std::string_view body) {
        for (;;) {
            auto newline = body.find('\n', scanned_);
            if (newline == std::string_view::npos) return std::nullopt;
            auto line = body.substr(scanned_, newline - scanned_);
            scanned_ = newline + 1;
            if (auto found = answer_in_line(line, id_)) return found;
        }
    }

  private:
    std::optional<std::uint64_t> id_;
    std::size_t scanned_ = 0;
};

std::string connect_context(const McpEndpoint& endpoint) { return "connecting to " + endpoint.url; }

asio::awaitable<Result<tcp::socket>> connect(const McpEndpoint& endpoint, const UrlParts& parts) {
    auto executor = co_await asio::this_coro::executor;
    // The last colon separates the port, so an IPv6 address keeps its own; url_parts has made sure
    // that there is one. The resolver wants such an address without its brackets: "[::1]:80"
    // becomes "::1" and "80".
    auto colon = parts.address.rfind(':');
    std::string host = parts.address.substr(0, colon);
    std::string port = parts.address.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    tcp::resolver resolver(executor);
    auto [resolve_error, results] =
        co_await resolver.async_resolve(host, port, asio::as_tuple(asio::use_awaitable));
    if (resolve_error) co_return fail(Error(connect_context(endpoint), resolve_error.message()));
    if (results.empty()) co_return fail(Error(connect_context(endpoint), "could not resolve to any address"));
    boost::system::error_code last_error;
    for (const auto& entry : results) {
        // A fresh socket for each address, as a name may resolve to several and one may refuse. If
        // none accepts, the last error is reported; the list is not empty here, so one is set.
        tcp::socket socket(executor);
        auto [error] = co_await socket.async_connect(entry.endpoint(), asio::as_tuple(asio::use_awaitable));
        if (!error) co_return socket;
        last_error = error;
    }
    co_return fail(Error(connect_context(endpoint), last_error.message()));
}

} // namespace

bool is_local_mcp_url(std::string_view url) {
    for (std::string_view prefix : {"http://127.0.0.1", "http://localhost", "http://[::1]"}) {
        if (!url.starts_with(prefix)) continue;
        // The host must end here, at a port, a path or the end of the text; a longer name that
        // begins with localhost is refused.
        auto rest = url.substr(prefix.size());
        if (rest.empty() || rest.front() == ':' || rest.front() == '/') return true;
    }
    return false;
}

UrlParts url_parts(std::string_view url) {
    std::string_view rest = url.starts_with("http://") ? url.substr(7) : url;
    UrlParts parts;
    auto slash = rest.find('/');
    parts.host = std::string(rest.substr(0, slash));
    parts.path = slash == std::string_view::npos ? "/" : "/" + std::string(rest.substr(slash + 1));
    // An IPv6 host without a port has colons too but ends with its bracket: "[::1]" gets ":80",
    // while "localhost:8080" stays as it is. The added port goes into address alone, so the Host
    // header repeats what the URL gave.
    const bool has_port = parts.host.find(':') != std::string::npos && !parts.host.ends_with("]");
    parts.address = has_port ? parts.host : parts.host + ":80";
    return parts;
}

std::string http_request_text(const UrlParts& parts, const std::optional<std::string>& session_id,
                              std::string_view body) {
    std::string request = "POST " + parts.path + " HTTP/1.1\r\n";
    request += "Host: " + parts.host + "\r\n";
    request += "Content-Type: application/json\r\n";
    request += "Accept: application/json, text/event-stream\r\n";
    request += "MCP-Protocol-Version: " + std::string(protocol_version) + "\r\n";
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    // The connection is not reused, so the end of the stream can mark the end of a body sent
    // without a length.
    request += "Connection: close\r\n";
    if (session_id) request += "Mcp-Session-Id: " + *session_id + "\r\n";
    request += "\r\n";
    request += body;
    return request;
}

// Unlike SseScanner it also looks at a last line that no newline ends, so it suits a finished body
// and catches an answer the scanner left alone.
std::optional<json> sse_find_answer(std::string_view text, std::optional<std::uint64_t> id) {
    std::size_t start = 0;
    while (start <= text.size()) {
        auto newline = text.find('\n', start);
        auto line = text.substr(start, newline == std::string_view::npos ? std::string_view::npos
                                                                          : newline - start);
        if (auto found = answer_in_line(line, id)) return found;
        if (newline == std::string_view::npos) break;
        start = newline + 1;
    }
    return std::nullopt;
}

ResponseHead read_response_head(std::string_view head) {
    ResponseHead out;
    auto first_end = head.find('\n');
    std::string_view status_line = head.substr(0, first_end);
    out.status_line = std::string(trim_ascii(status_line));
    {
        // The status is the second word of the status line.
        std::string_view words = status_line;
        auto skip_blanks = [&words] {
            while (!words.empty() && std::isspace(static_cast<unsigned char>(words.front()))) words.remove_prefix(1);
        };
        skip_blanks();
        while (!words.empty() && !std::isspace(static_cast<unsigned char>(words.front()))) words.remove_prefix(1);
        skip_blanks();
        auto end = std::find_if(words.begin(), words.end(),
                                [](char c) { return std::isspace(static_cast<unsigned char>(c)); });
        std::string_view word(words.data(), static_cast<std::size_t>(end - words.begin()));
        std::uint16_t status = 0;
        auto [ptr, error] = std::from_chars(word.data(), word.data() + word.size(), status);
        // The word must be a number to its last character and fit 16 bits: "200" gives 200, while
        // "2x0", "70000" or a missing word gives 0, which mcp_http_transport refuses as outside
        // 200 to 299.
        out.status = error == std::errc() && ptr == word.data() + word.size() ? status : 0;
    }
    if (first_end == std::string_view::npos) return out;
    std::string_view rest = head.substr(first_end + 1);
    while (!rest.empty()) {
        auto end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (line == "\r") break;
        auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        auto name = lower(trim_ascii(line.substr(0, colon)));
        auto value = trim_ascii(line.substr(colon + 1));
        if (name == "content-type") out.event_stream = value.find("text/event-stream") != std::string_view::npos;
        if (name == "mcp-session-id") out.session_id = std::string(value);
    }
    return out;
}

asio::awaitable<Result<json>> mcp_http_transport(std::optional<std::uint64_t> id, McpEndpoint& endpoint,
                                                 json message) {
    const UrlParts parts = url_parts(endpoint.url);
    auto connected = co_await connect(endpoint, parts);
    if (!connected) co_return fail(connected.error());
    tcp::socket& socket = *connected;

    std::optional<std::string> session_id;
    {
        // Copied in a short scope, so the lock is not held while the coroutine waits.
        std::lock_guard lock(endpoint.session_mutex);
        session_id = endpoint.session_id;
    }
    // Kept in a named variable because the buffer below points into it until the write is done.
    const std::string request = http_request_text(parts, session_id, protocol::json::value_text(message));
    auto [write_error, written] =
        co_await asio::async_write(socket, asio::buffer(request), asio::as_tuple(asio::use_awaitable));
    if (write_error) co_return fail(write_error.message());

    // The head: bytes up to the empty line, or to the end of the stream.
    std::string received;
    std::array<char, http_read_piece> piece{};
    bool ended = false;
    std::size_t head_end = std::string::npos;
    for (;;) {
        head_end = received.find("\r\n\r\n");
        if (head_end != std::string::npos) {
            head_end += 4;
            break;
        }
        if (received.starts_with("\r\n")) {
            head_end = 2;
            break;
        }
        if (received.size() > http_header_limit) {
            co_return fail(endpoint.url + " sent a response head longer than " +
                           std::to_string(http_header_limit) + " bytes");
        }
        auto [read_error, count] =
            co_await socket.async_read_some(asio::buffer(piece), asio::as_tuple(asio::use_awaitable));
        if (read_error == asio::error::eof) {
            ended = true;
            head_end = received.size();
            break;
        }
        if (read_error) co_return fail(read_error.message());
        received.append(piece.data(), count);
    }
    std::string_view head_text(received.data(), head_end);
    if (!base::is_valid_utf8(head_text)) co_return fail("stream did not contain valid UTF-8");
    const ResponseHead head = read_response_head(head_text);
    // Stored before the status is looked at, so an error answer or the response to a notification
    // can also set it; a head without it leaves the earlier one.
    if (head.session_id) {
        std::lock_guard lock(endpoint.session_mutex);
        endpoint.session_id = head.session_id;
    }
    // A message without an id expects no answer: the body is not read, and the status is not
    // looked at.
    if (!id) co_return json(nullptr);
    if (head.status < 200 || head.status > 299) {
        co_return fail(endpoint.url + " answered " + head.status_line);
    }

    // The body, through Beast's parser, which decodes chunks and keeps to the limits.
    http::response_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(http_header_limit));
    parser.body_limit(http_body_limit);
    parser.eager(true);
    SseScanner scanner(id);
    // The parser needs the head as well, so it starts from the first byte. head owns its strings,
    // which is why received may be moved away.
    std::string unparsed = std::move(received);
    auto describe = [&endpoint](const boost::system::error_code& error) -> std::string {
        if (error == http::error::body_limit) {
            return endpoint.url + " sent a body longer than " + std::to_string(http_body_limit) + " bytes";
        }
        if (error == http::error::header_limit) {
            return endpoint.url + " sent a response head longer than " + std::to_string(http_header_limit) +
                   " bytes";
        }
        return error.message();
    };
    for (;;) {
        while (!unparsed.empty() && !parser.is_done()) {
            boost::system::error_code error;
            // put reports how many bytes it took; the rest stay for the next read. Stopping at
            // zero keeps the loop from spinning on input the parser cannot use yet.
            auto used = parser.put(asio::buffer(unparsed), error);
            unparsed.erase(0, used);
            if (error == http::error::need_more) break;
            if (error) co_return fail(describe(error));
            if (used == 0) break;
        }
        if (head.event_stream && parser.is_header_done()) {
            // A server may keep the stream open after its answer, so waiting for the end could
            // hang; hence the look after each read.
            if (auto found = scanner.scan(parser.get().body())) co_return std::move(*found);
        }
        if (parser.is_done()) break;
        if (ended) {
            boost::system::error_code error;
            // Tells the parser that nothing follows: a body without a length is then complete,
            // while one cut short of its announced length is an error.
            parser.put_eof(error);
            if (error) co_return fail(describe(error));
            break;
        }
        auto [read_error, count] =
            co_await socket.async_read_some(asio::buffer(piece), asio::as_tuple(asio::use_awaitable));
        if (read_error == asio::error::eof) {
            ended = true;
            continue;
        }
        if (read_error) co_return fail(read_error.message());
        unparsed.append(piece.data(), count);
    }
    const std::string body = base::to_valid_utf8(parser.get().body());
    if (head.event_stream) {
        if (auto found = sse_find_answer(body, id)) co_return std::move(*found);
        co_return fail(endpoint.url + " sent no answer");
    }
    auto value = protocol::json::read_text(trim_ascii(body));
    if (!value) co_return fail(value.error());
    co_return std::move(*value);
}

} // namespace qv::mcp
