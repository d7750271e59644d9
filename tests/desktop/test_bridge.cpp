#include "desktop/bridge.hpp"
#include "desktop/bridge_discovery.hpp"
#include "desktop/bridge_protocol.hpp"
#include "desktop/bridge_token.hpp"
#include "desktop/dispatcher.hpp"
#include "desktop/event_emitter.hpp"

#include "runtime/runtime.hpp"
#include "protocol/json_reader.hpp"
#include "tests/desktop/shell_test_support.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qv::desktop {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

class TempFolder {
public:
    TempFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "qv-bridge-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempFolder() { std::filesystem::remove_all(path_); }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The scripts the bridge handed to the window, and whether a window "main" exists.
struct FakeWindow {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> scripts;
    bool open = true;

    MainWindowEvaluator evaluator() {
        return [this](std::string script) {
            std::lock_guard lock(mutex);
            if (!open) return false;
            scripts.push_back(std::move(script));
            changed.notify_all();
            return true;
        };
    }
    std::string wait_for_script(std::size_t index) {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, 30s, [&] { return scripts.size() > index; });
        return scripts.size() > index ? scripts[index] : std::string();
    }
};

// A blocking WebSocket client on its own io_context, as another front end would connect.
class Client {
public:
    explicit Client(std::uint16_t port, const char* origin = nullptr) : socket_(io_) {
        connect(port, origin);
    }
    // Takes its descriptors now and connects later (connect()): for when the process is about
    // to run out of them.
    struct Later {};
    explicit Client(Later) : socket_(io_) { beast::get_lowest_layer(socket_).socket().open(tcp::v4()); }

    void connect(std::uint16_t port, const char* origin = nullptr) {
        beast::get_lowest_layer(socket_).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        if (origin) {
            socket_.set_option(websocket::stream_base::decorator(
                [origin](websocket::request_type& request) { request.set("Origin", origin); }));
        }
        socket_.handshake("127.0.0.1", "/", error_);
    }
    beast::error_code handshake_error() const { return error_; }
    // A small fixed receive buffer, so that the kernel does not hold much of what this client
    // does not read. Before connect().
    void shrink_receive_buffer() {
        beast::get_lowest_layer(socket_).socket().set_option(asio::socket_base::receive_buffer_size(64 * 1024));
    }
    // Bytes written straight to the connection, past the WebSocket layer.
    void send_raw(const std::string& bytes) {
        asio::write(beast::get_lowest_layer(socket_).socket(), asio::buffer(bytes));
    }
    void send_text(const std::string& text) { socket_.text(true); socket_.write(asio::buffer(text)); }
    void send_binary(const std::string& bytes) {
        socket_.binary(true);
        socket_.write(asio::buffer(bytes));
    }
    // The next text, or empty with `error` set.
    std::string read(beast::error_code& error) {
        beast::flat_buffer buffer;
        socket_.read(buffer, error);
        return error ? std::string() : beast::buffers_to_string(buffer.data());
    }
    std::string read() {
        beast::error_code error;
        auto text = read(error);
        EXPECT_FALSE(error) << error.message();
        return text;
    }
    websocket::close_reason reason() const { return socket_.reason(); }
    void hello() {
        send_text(R"({"t":"hello","token":")" + current_bridge_token() + "\"}");
        auto reply = read();
        ASSERT_NE(reply.find("\"t\":\"hello\""), std::string::npos) << reply;
    }

private:
    asio::io_context io_;
    websocket::stream<beast::tcp_stream> socket_;
    beast::error_code error_;
};

class Bridge : public ::testing::Test {
protected:
    void SetUp() override {
        reset_event_emission_for_tests();
        BridgeOptions options;
        options.evaluate_in_main_window = window.evaluator();
        options.data_folder = folder.path() / "data";
        options.first_message_limit = 3s;
        auto started = start_bridge_listener(runtime, std::move(options));
        ASSERT_TRUE(started) << started.error().message();
        port = *started;
    }
    void TearDown() override {
        reset_event_emission_for_tests();
        reset_bridge_replies_for_tests();
    }

    TempFolder folder;
    FakeWindow window;
    runtime::Runtime runtime;
    std::uint16_t port = 0;
};

TEST(BridgeToken, is_64_lower_case_hex_digits_and_new_every_time) {
    std::string previous;
    for (int i = 0; i < 200; ++i) {
        auto token = make_bridge_token(0, 4);
        ASSERT_EQ(token.size(), 64u);
        EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
        EXPECT_NE(token, previous);
        previous = token;
    }
    EXPECT_EQ(make_bridge_token(3, 3), "");
    EXPECT_EQ(random_hex_u64(0).size(), 16u);
}

TEST(BridgeToken, siphash_13_matches_the_reference_output) {
    // Reference values from Rust's SipHasher13 with the key bytes 00..0f: the empty message,
    // and the eight little-endian bytes of 5.
    std::uint64_t k0 = 0x0706050403020100ULL;
    std::uint64_t k1 = 0x0f0e0d0c0b0a0908ULL;
    EXPECT_EQ(siphash13(k0, k1, ""), 0xabac0158050fc4dcULL);
    EXPECT_EQ(siphash13(k0, k1, std::string("\x05\0\0\0\0\0\0\0", 8)), 0x4ed88d0383a95d2dULL);
}

TEST(BridgeToken, comparison_needs_equal_length_and_bytes) {
    EXPECT_TRUE(tokens_match("abc", "abc"));
    EXPECT_FALSE(tokens_match("abd", "abc"));
    EXPECT_FALSE(tokens_match("ab", "abc"));
    EXPECT_FALSE(is_valid_hello(R"({"t":"hello","token":""})", ""));
    EXPECT_TRUE(is_valid_hello(R"({"t":"hello","token":"abc","x":1})", "abc"));
    for (const char* refused : {R"({"t":"hello","token":"abd"})", R"({"t":"hello"})",
                                R"({"t":"hello","token":1})", R"({"t":"Hello","token":"abc"})",
                                R"(["hello","abc"])", "not json"})
        EXPECT_FALSE(is_valid_hello(refused, "abc")) << refused;
}

TEST(BridgeDiscovery, the_file_is_compact_ordered_and_private_even_over_an_old_file) {
    TempFolder folder;
    auto path = folder.path() / "bridge.json";
    { std::ofstream(path) << "old"; }
    ::chmod(path.c_str(), 0644);
    auto text = discovery_text(1234, 40000, std::string(64, 'a'), "0.1.38");
    EXPECT_EQ(text, "{\"pid\":1234,\"port\":40000,\"token\":\"" + std::string(64, 'a') +
                        "\",\"version\":\"0.1.38\"}");
    auto written = write_discovery_file(folder.path(), text);
    ASSERT_TRUE(written) << written.error().message();
    EXPECT_EQ(read_file(path), text);
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()),
                            std::filesystem::directory_iterator()), 1);
}

TEST(BridgeProtocol, an_invoke_becomes_a_quoted_page_call) {
    auto invoke = read_invoke(R"({"t":"invoke","id":7,"cmd":"is_running","args":{}})");
    ASSERT_TRUE(invoke);
    EXPECT_EQ(invoke_call_script(3, *invoke),
              R"(window.__bridgeInvoke && window.__bridgeInvoke(JSON.parse("{\"args\":{},\"client\":3,\"cmd\":\"is_running\",\"id\":7}")))");
    auto missing = read_invoke(R"({"t":"invoke"})");
    ASSERT_TRUE(missing);
    EXPECT_EQ(invoke_call_script(1, *missing),
              R"(window.__bridgeInvoke && window.__bridgeInvoke(JSON.parse("{\"args\":null,\"client\":1,\"cmd\":null,\"id\":null}")))");
    for (const char* ignored : {R"({"t":"hello"})", "[]", "oops", R"({"id":1})"})
        EXPECT_FALSE(read_invoke(ignored)) << ignored;
}

TEST(BridgeProtocol, peer_text_stays_inside_the_string_literal) {
    auto invoke = read_invoke("{\"t\":\"invoke\",\"id\":1,\"cmd\":\"\\\"));alert(1)//\xE2\x80\xA8\xE2\x80\xA9\",\"args\":{}}");
    ASSERT_TRUE(invoke);
    auto script = invoke_call_script(1, *invoke);
    std::string prefix = "window.__bridgeInvoke && window.__bridgeInvoke(JSON.parse(\"";
    ASSERT_TRUE(script.starts_with(prefix));
    ASSERT_TRUE(script.ends_with("\"))"));
    std::string literal = script.substr(prefix.size(), script.size() - prefix.size() - 3);
    // Inside the literal every quote is escaped, and the line separators are escapes.
    for (std::size_t i = 0; i < literal.size(); ++i) {
        if (literal[i] == '\\') { ++i; continue; }
        EXPECT_NE(literal[i], '"') << literal;
    }
    EXPECT_EQ(literal.find("\xE2\x80\xA8"), std::string::npos);
    EXPECT_NE(literal.find("\\u2028\\u2029"), std::string::npos);
}

TEST(BridgeProtocol, reply_ids_and_texts) {
    EXPECT_EQ(reply_id_of(nlohmann::json(5)), 5u);
    EXPECT_EQ(reply_id_of(nlohmann::json(-5)), 0u);
    EXPECT_EQ(reply_id_of(nlohmann::json(1.5)), 0u);
    EXPECT_EQ(reply_id_of(nlohmann::json("5")), 0u);
    EXPECT_EQ(reply_text(9, false, "no"), R"({"id":9,"ok":false,"t":"reply","value":"no"})");
    EXPECT_EQ(hello_reply_text(nlohmann::json::array(), "0.1.38"),
              R"({"state":[],"t":"hello","version":"0.1.38"})");
}

TEST_F(Bridge, the_discovery_file_names_the_port_a_client_reaches) {
    auto text = read_file(folder.path() / "data" / "bridge.json");
    auto value = protocol::json::read_text(text);
    ASSERT_TRUE(value) << text;
    EXPECT_EQ((*value)["port"], port);
    EXPECT_EQ((*value)["pid"], ::getpid());
    EXPECT_EQ((*value)["token"], current_bridge_token());
    Client client(port);
    ASSERT_FALSE(client.handshake_error());
    client.hello();
}

TEST_F(Bridge, a_wrong_or_old_token_gets_a_close_frame_without_status) {
    std::string token = current_bridge_token();
    std::string wrong = token;
    wrong[10] = wrong[10] == 'a' ? 'b' : 'a';
    for (const auto& presented : {wrong, make_bridge_token(0, 4), std::string()}) {
        Client client(port);
        client.send_text(R"({"t":"hello","token":")" + presented + "\"}");
        beast::error_code error;
        client.read(error);
        EXPECT_EQ(error, websocket::error::closed);
        EXPECT_EQ(client.reason().code, websocket::close_code::none);
    }
}

TEST_F(Bridge, a_binary_first_frame_closes_the_connection_without_a_close_frame) {
    Client client(port);
    client.send_binary(R"({"t":"hello"})");
    beast::error_code error;
    client.read(error);
    EXPECT_TRUE(error);
    EXPECT_NE(error, websocket::error::closed);
}

TEST_F(Bridge, a_handshake_with_an_origin_is_refused) {
    Client client(port, "http://example.com");
    EXPECT_TRUE(client.handshake_error());
}

TEST(BridgeLimits, no_hello_within_the_limit_closes_the_connection) {
    runtime::Runtime runtime;
    BridgeOptions options;
    options.first_message_limit = 200ms;
    auto port = start_bridge_listener(runtime, std::move(options));
    ASSERT_TRUE(port);
    Client client(*port);
    ASSERT_FALSE(client.handshake_error());
    beast::error_code error;
    client.read(error);  // nothing sent; the server gives up and closes
    EXPECT_TRUE(error);
}

TEST(BridgeExit, a_client_still_connected_at_exit_is_let_go_while_the_runtime_exists) {
    reset_event_emission_for_tests();
    TempFolder folder;
    FakeWindow window;
    std::optional<Client> client;
    {
        runtime::Runtime runtime;
        BridgeOptions options;
        options.evaluate_in_main_window = window.evaluator();
        options.data_folder = folder.path() / "data";
        auto port = start_bridge_listener(runtime, std::move(options));
        ASSERT_TRUE(port) << port.error().message();
        client.emplace(*port);
        client->hello();
        ASSERT_EQ(bridge_client_count(), 1u);
        // The program's end: the runtime stops first, then the clients go.
        runtime.stop();
        release_bridge_clients();
        EXPECT_EQ(bridge_client_count(), 0u);
    }
    // Nothing is left to release after the runtime; these only undo the state for later tests.
    reset_event_emission_for_tests();
    reset_bridge_replies_for_tests();
}

// Lowers this process's open-file limit and puts it back. ctest runs every test in a process of
// its own, but the whole test program may also run in one.
class DescriptorLimit {
public:
    explicit DescriptorLimit(rlim_t soft) {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit lowered = saved_;
        lowered.rlim_cur = soft;
        applied_ = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    }
    ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
    bool applied() const { return applied_; }

private:
    rlimit saved_{};
    bool applied_ = false;
};

// A local process that opens `count` TCP connections to the bridge, sends nothing, and holds
// them until released. It runs in a child process, whose descriptors are its own.
class Flood {
public:
    Flood(std::uint16_t port, int count) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int ready[2];
        int hold[2];
        if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(hold, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            // Only system calls from here on: the parent has other threads.
            ::close(ready[0]);
            ::close(hold[1]);
            rlimit limit{};
            ::getrlimit(RLIMIT_NOFILE, &limit);
            limit.rlim_cur = limit.rlim_max;
            ::setrlimit(RLIMIT_NOFILE, &limit);
            int opened = 0;
            for (; opened < count; ++opened) {
                int fd = ::socket(AF_INET, SOCK_STREAM, 0);
                if (fd < 0 ||
                    ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
                    break;
            }
            (void)!::write(ready[1], &opened, sizeof opened);
            char byte;
            (void)!::read(hold[0], &byte, 1);  // ends when the parent closes its end
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(hold[0]);
        release_ = hold[1];
        if (::read(ready[0], &opened_, sizeof opened_) != sizeof opened_) opened_ = -1;
        ::close(ready[0]);
    }
    ~Flood() { release(); }
    int opened() const { return opened_; }
    // The child closes every connection as it exits.
    void release() {
        if (release_ >= 0) ::close(std::exchange(release_, -1));
        if (pid_ > 0) ::waitpid(std::exchange(pid_, -1), nullptr, 0);
    }

private:
    pid_t pid_ = -1;
    int release_ = -1;
    int opened_ = -1;
};

TEST(BridgeLoad, a_flood_of_connections_under_a_low_descriptor_limit_leaves_the_bridge_serving) {
    struct Case {
        std::size_t pending_limit;
        std::chrono::milliseconds first_message_limit;
        // With the default limit the flood fills the places before the hello, and a later
        // connection is closed at once; the served client connects once the flood has gone.
        // With no such limit the flood exhausts the process's descriptors, accepting fails
        // until the flood's connections time out, and the served client connects behind the
        // whole flood while it still holds its connections.
        bool capped;
    };
    for (const Case c : {Case{BridgeOptions{}.pending_limit, 120s, true}, Case{100000, 500ms, false}}) {
        SCOPED_TRACE(c.pending_limit);
        reset_event_emission_for_tests();
        DescriptorLimit limit(256);
        ASSERT_TRUE(limit.applied());
        {
            runtime::Runtime runtime;
            BridgeOptions options;
            options.pending_limit = c.pending_limit;
            options.first_message_limit = c.first_message_limit;
            auto port = start_bridge_listener(runtime, std::move(options));
            ASSERT_TRUE(port) << port.error().message();
            if (!c.capped) {
                // The sanitizers' type checks open a pipe when they meet a type first, which
                // fails while descriptors are exhausted: let them meet the timeout's error
                // category now, with descriptors to spare.
                Client silent(*port);
                beast::error_code error;
                silent.read(error);
                ASSERT_TRUE(error);
            }
            std::optional<Client> served;
            served.emplace(Client::Later{});

            Flood flood(*port, 1200);
            ASSERT_EQ(flood.opened(), 1200);
            if (c.capped) {
                served->connect(*port);
                EXPECT_TRUE(served->handshake_error());
                // The places free as the bridge sees the flood's connections end; until then
                // a new connection is still closed at once, so the client tries again.
                flood.release();
                for (int attempt = 0; attempt < 10000 && served->handshake_error(); ++attempt)
                    served.emplace(*port);
            } else {
                served->connect(*port);
                flood.release();
            }
            ASSERT_FALSE(served->handshake_error()) << served->handshake_error().message();
            served->hello();
            emit_event("qavo-status", std::string_view("online"));
            EXPECT_EQ(served->read(), R"({"name":"qavo-status","payload":"online","t":"event"})");
            // The program's end: the runtime stops first, then the clients go.
            runtime.stop();
            release_bridge_clients();
        }
        reset_event_emission_for_tests();
        reset_bridge_replies_for_tests();
    }
}

TEST(BridgeLoad, a_client_that_stops_reading_is_dropped) {
    reset_event_emission_for_tests();
    {
        runtime::Runtime runtime;
        BridgeOptions options;
        options.queue_limit = 1024 * 1024;
        auto port = start_bridge_listener(runtime, std::move(options));
        ASSERT_TRUE(port) << port.error().message();
        Client reader(*port);
        reader.hello();
        Client idle(Client::Later{});
        idle.shrink_receive_buffer();
        idle.connect(*port);
        idle.hello();
        ASSERT_EQ(bridge_client_count(), 2u);

        // Far more than the queue limit and the sockets' buffers (at most 4 MiB sent, 64 KiB
        // received) can hold together. The reading client keeps up, event by event.
        const std::string payload(64 * 1024, 'x');
        constexpr int events = 256;
        int read_by_reader = 0;
        for (int i = 0; i < events; ++i) {
            emit_event("qavo-log", payload);
            beast::error_code error;
            if (reader.read(error).size() > payload.size() && !error) ++read_by_reader;
        }
        EXPECT_EQ(read_by_reader, events);

        // The idle client finds what its sockets held, then the end of its connection.
        int read_by_idle = 0;
        beast::error_code error;
        while (!error) {
            if (!idle.read(error).empty()) ++read_by_idle;
        }
        EXPECT_LT(read_by_idle, events);
        EXPECT_EQ(bridge_client_count(), 1u);
        emit_event("qavo-status", std::string_view("online"));
        EXPECT_EQ(reader.read(), R"({"name":"qavo-status","payload":"online","t":"event"})");
        runtime.stop();
        release_bridge_clients();
    }
    reset_event_emission_for_tests();
    reset_bridge_replies_for_tests();
}

// A masked client frame header announcing a text message of `size` bytes.
std::string text_frame_header(std::uint64_t size) {
    std::string header = "\x81\xFF";
    for (int shift = 56; shift >= 0; shift -= 8) header += static_cast<char>((size >> shift) & 0xFF);
    return header + std::string(4, '\0');  // a zero mask leaves the payload as it is
}

TEST_F(Bridge, a_large_first_message_is_refused_from_its_header) {
    // Only the header of a 1 MiB message is sent: the refusal cannot have waited for the rest.
    // (With payload bytes left unread the server's close would reset the connection, and the
    // close frame could be lost.)
    Client client(port);
    ASSERT_FALSE(client.handshake_error());
    client.send_raw(text_frame_header(1024 * 1024));
    beast::error_code error;
    client.read(error);
    EXPECT_EQ(error, websocket::error::closed) << error.message();
    EXPECT_EQ(client.reason().code, websocket::close_code::too_big);

    // A hello padded past the first-message limit is refused too: no hello reply, and when the
    // close frame arrives before the reset, it says why. After a hello, larger messages pass.
    Client padded(port);
    padded.send_text(R"({"t":"hello","pad":")" + std::string(5000, 'p') + R"(","token":")" +
                     current_bridge_token() + "\"}");
    EXPECT_EQ(padded.read(error), "");
    EXPECT_TRUE(error);
    if (error == websocket::error::closed) {
        EXPECT_EQ(padded.reason().code, websocket::close_code::too_big);
    }

    Client registered(port);
    registered.hello();
    const std::string name(64 * 1024, 'n');
    registered.send_text(R"({"t":"invoke","id":1,"cmd":")" + name + R"(","args":{}})");
    EXPECT_NE(window.wait_for_script(0).find(name), std::string::npos);
}

TEST_F(Bridge, invokes_reach_the_window_and_replies_reach_only_their_client) {
    Client first(port);
    first.hello();
    Client second(port);
    second.hello();
    first.send_text(R"({"t":"invoke","id":7,"cmd":"is_running","args":{}})");
    auto script = window.wait_for_script(0);
    auto client_at = script.find("\\\"client\\\":");
    ASSERT_NE(client_at, std::string::npos) << script;
    std::uint64_t first_id = std::stoull(script.substr(client_at + 11));

    bridge_send_reply(first_id, 7, true, false);
    emit_event("qavo-status", std::string_view("online"));
    EXPECT_EQ(first.read(), R"({"id":7,"ok":true,"t":"reply","value":false})");
    EXPECT_EQ(first.read(), R"({"name":"qavo-status","payload":"online","t":"event"})");
    EXPECT_EQ(second.read(), R"({"name":"qavo-status","payload":"online","t":"event"})");

    // A later client learns the cached state at once.
    Client third(port);
    third.send_text(R"({"t":"hello","token":")" + current_bridge_token() + "\"}");
    EXPECT_EQ(third.read(),
              R"({"state":[{"name":"qavo-status","payload":"online"}],"t":"hello","version":"0.1.38"})");
}

TEST_F(Bridge, the_page_answers_a_client_through_the_bridge_reply_command) {
    Client client(port);
    client.hello();
    client.send_text(R"({"t":"invoke","id":4,"cmd":"__version"})");
    auto script = window.wait_for_script(0);
    auto client_at = script.find("\\\"client\\\":");
    ASSERT_NE(client_at, std::string::npos) << script;
    const std::uint64_t id = std::stoull(script.substr(client_at + 11));
    const CommandContext context;

    struct Case {
        nlohmann::json arguments;
        std::string refusal;  // empty: accepted
    };
    const std::vector<Case> cases = {
        {{{"client", id}, {"id", 4}, {"ok", true}},
         "invalid args `value` for command `bridge_reply`: command bridge_reply missing required key value"},
        {{{"client", id}, {"id", -1}, {"ok", true}, {"value", 1}},
         "invalid args `id` for command `bridge_reply`: invalid value: integer `-1`, expected u64"},
        {{{"client", id}, {"id", 1.5}, {"ok", true}, {"value", 1}},
         "invalid args `id` for command `bridge_reply`: invalid type: floating point `1.5`, expected u64"},
        {{{"client", id}, {"id", 4}, {"ok", "yes"}, {"value", 1}},
         "invalid args `ok` for command `bridge_reply`: invalid type: string \"yes\", expected a boolean"},
        // A client that is not connected: answered with nothing all the same.
        {{{"client", id + 1000}, {"id", 5}, {"ok", true}, {"value", "lost"}}, ""},
        {{{"client", id}, {"id", 4}, {"ok", true}, {"value", nullptr}}, ""},
        {{{"client", id}, {"id", 9007199254740992ULL}, {"ok", false}, {"value", "Command x not found"}}, ""},
    };
    for (const auto& c : cases) {
        auto answer = test::call_now(context, "bridge_reply", c.arguments);
        ASSERT_TRUE(answer) << c.arguments.dump();
        if (c.refusal.empty()) {
            EXPECT_TRUE(answer->ok) << c.arguments.dump();
            EXPECT_TRUE(answer->value.is_null());
        } else {
            EXPECT_FALSE(answer->ok);
            EXPECT_EQ(answer->value, c.refusal);
        }
    }
    // Only the accepted replies for this client arrive, in order; the refused ones sent nothing.
    EXPECT_EQ(client.read(), R"({"id":4,"ok":true,"t":"reply","value":null})");
    EXPECT_EQ(client.read(),
              R"({"id":9007199254740992,"ok":false,"t":"reply","value":"Command x not found"})");
}

TEST_F(Bridge, without_the_window_every_invoke_is_answered_at_once) {
    {
        std::lock_guard lock(window.mutex);
        window.open = false;
    }
    Client client(port);
    client.hello();
    client.send_text(R"({"t":"invoke","id":12,"cmd":"is_running"})");
    client.send_text(R"({"t":"invoke","id":-3,"cmd":"is_running"})");
    client.send_text("not json");
    client.send_binary("\x01\x02");
    client.send_text(R"({"t":"invoke","cmd":"x"})");
    EXPECT_EQ(client.read(), R"({"id":12,"ok":false,"t":"reply","value":"the QV window is not open"})");
    EXPECT_EQ(client.read(), R"({"id":0,"ok":false,"t":"reply","value":"the QV window is not open"})");
    EXPECT_EQ(client.read(), R"({"id":0,"ok":false,"t":"reply","value":"the QV window is not open"})");
}

} // namespace
} // namespace qv::desktop
