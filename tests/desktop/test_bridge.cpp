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
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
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
        beast::get_lowest_layer(socket_).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        if (origin) {
            socket_.set_option(websocket::stream_base::decorator(
                [origin](websocket::request_type& request) { request.set("Origin", origin); }));
        }
        socket_.handshake("127.0.0.1", "/", error_);
    }
    beast::error_code handshake_error() const { return error_; }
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
