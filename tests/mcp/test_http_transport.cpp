/*
 * Checks the HTTP side of the MCP client, first the plain functions that take URLs apart, build a
 * request and read a response, then whole exchanges over real loopback sockets. For these,
 * ScriptedHttpPeer runs a thread that answers one connection per script, in order, so the n-th
 * send_message meets the n-th script. The endpoint goes by reference through the calls of a test
 * and carries the session id from one exchange to the next. A new case therefore needs its script
 * and its call at the same position.
 */
#include "core/mcp/http_transport.hpp"
#include "core/mcp/server.hpp"
#include "mcp_test_support.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

namespace qv::mcp {
namespace {

using nlohmann::json;

TEST(McpHttp, only_loopback_http_urls_are_local) {
    const std::pair<std::string, bool> cases[] = {
        {"http://127.0.0.1:8080/mcp", true},  {"http://localhost", true},
        {"http://[::1]:9000/", true},         {"https://localhost/mcp", false},
        {"http://LOCALHOST/", false},         {"http://localhost.example.com/", false},
        {"http://127.0.0.12/mcp", false},     {"http://10.0.0.1/mcp", false},
        {"", false},
    };
    for (const auto& [url, local] : cases) EXPECT_EQ(is_local_mcp_url(url), local) << url;
}

TEST(McpHttp, takes_host_path_and_address_from_the_url) {
    struct Case {
        std::string url, host, path, address;
    };
    const Case cases[] = {
        {"http://localhost:8931/mcp", "localhost:8931", "/mcp", "localhost:8931"},
        {"http://127.0.0.1:3000", "127.0.0.1:3000", "/", "127.0.0.1:3000"},
        {"http://[::1]/mcp", "[::1]", "/mcp", "[::1]:80"},
        {"http://localhost/mcp", "localhost", "/mcp", "localhost:80"},
        {"http://[::1]:9/a/b?c", "[::1]:9", "/a/b?c", "[::1]:9"},
    };
    for (const auto& c : cases) {
        auto parts = url_parts(c.url);
        EXPECT_EQ(parts.host, c.host) << c.url;
        EXPECT_EQ(parts.path, c.path) << c.url;
        EXPECT_EQ(parts.address, c.address) << c.url;
    }
}

TEST(McpHttp, builds_the_request_head_and_body) {
    EXPECT_EQ(http_request_text(url_parts("http://localhost/mcp"), std::nullopt, "{}"),
              "POST /mcp HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
              "Accept: application/json, text/event-stream\r\nMCP-Protocol-Version: 2025-06-18\r\n"
              "Content-Length: 2\r\nConnection: close\r\n\r\n{}");
    EXPECT_NE(http_request_text(url_parts("http://localhost/mcp"), "s-1", "{}")
                  .find("Connection: close\r\nMcp-Session-Id: s-1\r\n\r\n{}"),
              std::string::npos);
}

TEST(McpHttp, finds_the_answer_among_the_other_messages_of_an_event_stream) {
    const std::string stream = "event: message\r\n"
                               "data: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\"}\r\n"
                               ": a comment\n"
                               "data: {\"id\":3,\"method\":\"sampling/createMessage\"}\n"
                               "data: not json\n"
                               " data: {\"id\":3,\"result\":\"indented\"}\n"
                               "data: {\"id\":2,\"result\":\"other\"}\n"
                               "data:{\"id\":3,\"result\":\"yes\"}";
    // Three lines carry id 3. The first has a method and so is a request of the server, the second
    // is indented and so no data line, and the last is taken although it lacks the space after the
    // colon and a line end.
    auto found = sse_find_answer(stream, 3);
    ASSERT_TRUE(found);
    EXPECT_EQ((*found)["result"], "yes");
    EXPECT_FALSE(sse_find_answer(stream, 4));
    // An answer split over two "data:" lines of one event is not put together.
    EXPECT_FALSE(sse_find_answer("data: {\"id\":1,\n data: \"result\":1}\n\n", 1));
    // Without a number: the first message without an unsigned id and without a method.
    auto unnumbered = sse_find_answer("data: {\"id\":1}\ndata: {\"id\":\"x\",\"ok\":1}\n", std::nullopt);
    ASSERT_TRUE(unnumbered);
    EXPECT_EQ((*unnumbered)["ok"], 1);
}

// The blank line made by a lone \n does not end the head, so the session header behind it is still
// read. Header names match without regard to case, and the spaces around abc are cut off.
TEST(McpHttp, reads_the_status_and_the_headers_that_matter) {
    auto head = read_response_head("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream; charset=utf-8\r\n"
                                   "no colon here\r\n\nMCP-SESSION-ID:  abc \r\n\r\n");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.status_line, "HTTP/1.1 200 OK");
    EXPECT_TRUE(head.event_stream);
    EXPECT_EQ(head.session_id, "abc");
    EXPECT_EQ(read_response_head("HTTP/1.1 abc\r\n\r\n").status, 0);
    EXPECT_EQ(read_response_head("").status, 0);
    EXPECT_FALSE(read_response_head("HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\n"
                                    "Content-Type: application/json\r\n\r\n")
                     .event_stream);
}

// A loopback peer that answers each connection with the next scripted response. A response
// is a function given the request's bytes and the socket; it writes what it likes.
class ScriptedHttpPeer {
  public:
    using Script = std::function<void(const std::string& request, int socket)>;

    // Port 0, from the zeroed address, lets the kernel choose a free port, which getsockname reads
    // back for url(). The socket listens before the thread starts, so a client can connect as soon
    // as the constructor is done.
    explicit ScriptedHttpPeer(std::vector<Script> scripts) : scripts_(std::move(scripts)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        ::listen(listener_, 8);
        thread_ = std::thread([this] { serve(); });
    }
    // The thread may be blocked in accept4, and shutting the listener down wakes it so that join
    // can return. The descriptor is closed after the join, as its number could otherwise be reused
    // while the thread still uses it.
    ~ScriptedHttpPeer() {
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }

    std::string url(const std::string& path = "/mcp") const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    // A request is stored before its script runs, so a caller that has received the last response
    // finds them all. No lock guards the list: read it once the last exchange is over.
    const std::vector<std::string>& requests() const { return requests_; }

  private:
    void serve() {
        for (auto& script : scripts_) {
            int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) return;
            std::string request;
            char buffer[4096];
            // The request is read to its end before the script answers, because closing a socket
            // with unread bytes can reset the connection and cost the client the response.
            for (;;) {
                auto head_end = request.find("\r\n\r\n");
                if (head_end != std::string::npos) {
                    auto length_at = request.find("Content-Length: ");
                    std::size_t length = std::stoul(request.substr(length_at + 16));
                    if (request.size() >= head_end + 4 + length) break;
                }
                auto count = ::read(connection, buffer, sizeof buffer);
                if (count <= 0) break;
                request.append(buffer, static_cast<std::size_t>(count));
            }
            requests_.push_back(request);
            script(request, connection);
            ::close(connection);
        }
    }

    std::vector<Script> scripts_;
    std::vector<std::string> requests_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

// send may take fewer bytes than given, hence the loop. MSG_NOSIGNAL turns a write to a closed
// connection into an error return instead of a SIGPIPE that would end the test program.
void send_all(int socket, std::string_view bytes) {
    while (!bytes.empty()) {
        auto sent = ::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
}

ScriptedHttpPeer::Script respond(std::string bytes) {
    return [bytes](const std::string&, int socket) { send_all(socket, bytes); };
}

// Writes until the client goes away.
ScriptedHttpPeer::Script respond_forever(std::string head, std::string piece) {
    return [head, piece](const std::string&, int socket) {
        send_all(socket, head);
        // Ends when sending fails. A client that stopped reading but kept its socket open would
        // hold the peer's thread here, and with it the next script and the destructor's join.
        for (;;) {
            if (::send(socket, piece.data(), piece.size(), MSG_NOSIGNAL) <= 0) return;
        }
    };
}

// Frames data for chunked transfer: the size in hexadecimal, the data, a line end. The 30 bytes of
// the "sse" answer below go out after 1e.
std::string chunk(std::string_view data) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return size + std::string(data) + "\r\n";
}

Result<json> send_message(McpEndpoint& endpoint, std::optional<std::uint64_t> id, json message = json::object()) {
    return test::run_on_runtime(mcp_http_transport(id, endpoint, std::move(message)));
}

TEST(McpHttp, answers_of_every_form_reach_the_request) {
    const std::string sse_head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n";
    ScriptedHttpPeer peer({
        // A JSON body whose id is not the request's is still the answer.
        respond("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 24\r\n"
                "Mcp-Session-Id: first\r\n\r\n {\"id\":99,\"result\":\"j\"} "),
        // An event stream, chunked, with a chunk extension; the answer comes after a
        // progress notification and a request of the server with the same id.
        respond(sse_head + "Transfer-Encoding: chunked\r\n\r\n"
                           "1a;name=value\r\ndata: {\"method\":\"n/ppp\"}\n\n\r\n" +
                chunk("data: {\"id\":2,\"method\":\"s/m\",\"params\":{}}\n") +
                chunk("data: {\"id\":2,\"result\":\"sse\"}\n") + "0\r\n\r\n"),
        // Left open after the answer: the answer is taken without waiting for the end.
        respond_forever(sse_head + "\r\ndata: {\"id\":3,\"result\":\"open\"}\n\n", ": keep-alive\n"),
        // No answer in the stream.
        respond(sse_head + "Connection: close\r\n\r\ndata: {\"id\":9,\"result\":1}\n"),
        respond("HTTP/1.1 404 Not Found\r\nMcp-Session-Id: second\r\nContent-Length: 0\r\n\r\n"),
        respond(""),
        respond("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nnot j"),
        respond("HTTP/1.1 202 Accepted\r\nContent-Length: 0\r\n\r\n"),
    });
    McpEndpoint endpoint;
    endpoint.url = peer.url();

    auto json_body = send_message(endpoint, 1);
    ASSERT_TRUE(json_body) << json_body.error().message();
    EXPECT_EQ((*json_body)["result"], "j");
    EXPECT_EQ(endpoint.session_id, "first");

    auto chunked = send_message(endpoint, 2);
    ASSERT_TRUE(chunked) << chunked.error().message();
    EXPECT_EQ((*chunked)["result"], "sse");

    // The client has to hang up after the answer, or the peer would stay in this script and the
    // next call would wait.
    auto open = send_message(endpoint, 3);
    ASSERT_TRUE(open) << open.error().message();
    EXPECT_EQ((*open)["result"], "open");

    auto none = send_message(endpoint, 4);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), endpoint.url + " sent no answer");

    auto missing = send_message(endpoint, 5);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), endpoint.url + " answered HTTP/1.1 404 Not Found");
    EXPECT_EQ(endpoint.session_id, "second"); // an error response sets it too

    auto closed = send_message(endpoint, 6);
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().message(), endpoint.url + " answered ");

    auto not_json = send_message(endpoint, 7);
    ASSERT_FALSE(not_json);
    EXPECT_NE(not_json.error().message().find("line 1 column"), std::string::npos) << not_json.error().message();

    // Without an id no answer is due: the empty 202 body is a success with a null value, not a
    // parse error.
    auto notified = send_message(endpoint, std::nullopt);
    ASSERT_TRUE(notified) << notified.error().message();
    EXPECT_TRUE(notified->is_null());

    const auto& requests = peer.requests();
    ASSERT_EQ(requests.size(), 8u);
    EXPECT_EQ(requests[0].find("Mcp-Session-Id"), std::string::npos);
    EXPECT_NE(requests[1].find("\r\nMcp-Session-Id: first\r\n"), std::string::npos);
    // The session id of the 404 is sent here, because the responses in between had no such header
    // and left it as it was.
    EXPECT_NE(requests[7].find("\r\nMcp-Session-Id: second\r\n"), std::string::npos);
    EXPECT_TRUE(requests[0].starts_with("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:"));
}

// Peers that send without end must be cut off by the client: a body at 16777216 bytes (16 MiB), a
// head at 65536, which takes about 2979 of the 22-byte filler lines. A declared size over the
// limit, 10 GiB or the chunk size ffffffffff, gives the same text as a body that really grows past
// it.
TEST(McpHttp, responses_beyond_the_bounds_fail_with_a_text) {
    ScriptedHttpPeer peer({
        respond_forever("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n", ": tick\n"),
        respond_forever("HTTP/1.1 200 OK\r\nContent-Length: 10737418240\r\n\r\n", "xxxxxxxx"),
        respond_forever("HTTP/1.1 200 OK\r\n", "X-Filler: 0123456789\r\n"),
        respond_forever("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nffffffffff\r\n", "y"),
        respond("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"id\":1}"),
    });
    McpEndpoint endpoint;
    endpoint.url = peer.url();
    const std::string body_limit = endpoint.url + " sent a body longer than 16777216 bytes";
    auto endless = send_message(endpoint, 1);
    ASSERT_FALSE(endless);
    EXPECT_EQ(endless.error().message(), body_limit);
    auto huge = send_message(endpoint, 2);
    ASSERT_FALSE(huge);
    EXPECT_EQ(huge.error().message(), body_limit);
    auto headers = send_message(endpoint, 3);
    ASSERT_FALSE(headers);
    EXPECT_EQ(headers.error().message(), endpoint.url + " sent a response head longer than 65536 bytes");
    auto chunk = send_message(endpoint, 4);
    ASSERT_FALSE(chunk);
    EXPECT_EQ(chunk.error().message(), body_limit);
    // 8 of the promised 100 bytes arrive. They are complete JSON, yet the early end is a failure.
    auto short_body = send_message(endpoint, 5);
    ASSERT_FALSE(short_body);
    EXPECT_FALSE(short_body.error().message().empty());
}

TEST(McpHttp, a_refused_connection_names_the_url) {
    std::string url;
    {
        // With no scripts the thread ends at once, and leaving the block closes the listener, so
        // the port is known but nobody listens on it.
        ScriptedHttpPeer peer({});
        url = peer.url();
    }
    McpEndpoint endpoint;
    endpoint.url = url;
    auto refused = send_message(endpoint, 1);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().context(), "connecting to " + url);
    EXPECT_EQ(refused.error().text(), "Connection refused");
}

} // namespace
} // namespace qv::mcp
