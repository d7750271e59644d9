// The device session end to end: qv-device (the session exactly as the shell starts it)
// against the independent fake service in Python.
#include "core/session/connect.hpp"
#include "core/session/login.hpp"
#include "tests/session/service_peer.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <fstream>

using namespace qv::session::testing;
using nlohmann::json;

namespace {

bool is_status(const std::string& line) { return line.starts_with("status:"); }

// Stops the device the way a user's Ctrl-C does and checks that it says so and exits cleanly.
void stop_device(Child& device) {
    device.signal(SIGTERM);
    EXPECT_EQ(device.wait_exit(), 0);
    // Read after the exit, when the device can print nothing more, so the last line here really is
    // its last.
    auto lines = device.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "status:stopped");
}

// The device prints its root with links resolved, while the fixture passes it the unresolved path.
// Only the folder is resolved and "/root" is added afterwards, because canonical() fails for a
// path that does not exist.
std::string canonical_root(const TempFolder& folder) {
    return std::filesystem::canonical(folder.path()).string() + "/root";
}

// Builds the fake service's script for a login that succeeds: fields to put in the welcome, and
// steps to run once the device is logged in. Both are empty by default.
json accepting(json welcome = json::object(), json after = json::array()) {
    return json{{"welcome", welcome}, {"after_login", after}};
}

// Gives each test its own folder, used by the fake service and the device alike. As a fixture
// member it outlives the service and the device, which are locals of the test body.
class DeviceSession : public ::testing::Test {
protected:
    TempFolder folder;

    std::unique_ptr<Child> device(const std::string& url, std::vector<std::string> more = {},
                                  std::vector<std::string> environment = {}) {
        std::vector<std::string> arguments = {"--url", url, "--root",
                                              (folder.path() / "root").string()};
        // Extra arguments come after the address and the root. The environment entries go to the
        // child alone and do not change the test process.
        arguments.insert(arguments.end(), more.begin(), more.end());
        return start_device(folder.path(), arguments, environment);
    }
};

TEST_F(DeviceSession, reports_the_login_lines_in_order_after_welcome) {
    FakeService service(folder.path(), {.script = accepting({{"member", "Ann Lee"}, {"server", "hub-3"}})});
    auto device = this->device("ws://127.0.0.1:" + std::to_string(service.port()));
    auto at = device->wait_for(starts("device: serving tools under "));
    ASSERT_TRUE(at);
    auto lines = device->lines();
    // wait_for() gives the index of the matching line. Everything up to and including it is
    // compared, so an index of 4 means five lines, and output that follows cannot disturb the
    // test.
    std::vector<std::string> got(lines.begin(), lines.begin() + static_cast<long>(*at) + 1);
    EXPECT_EQ(got, (std::vector<std::string>{
                       "status:connecting",
                       "control: logged in to hub-3 (proto 2); session s0",
                       "member:{\"name\":\"Ann Lee\"}",
                       "status:online",
                       "device: serving tools under " + canonical_root(folder),
                   }));
    stop_device(*device);
}

// Reads the first two frames of connection 0, which must be the hello and then the proof. Optional
// fields have to be left out when there is nothing to say, not sent as null or empty.
TEST_F(DeviceSession, sends_no_member_line_without_a_member_and_a_hello_of_its_own_key) {
    FakeService service(folder.path(), {.script = accepting()});
    auto device = this->device("ws://127.0.0.1:" + std::to_string(service.port()));
    ASSERT_TRUE(device->wait_for(equals("status:online")));
    for (auto& line : device->lines()) EXPECT_FALSE(line.starts_with("member:")) << line;

    auto frames = service.frames(0);
    ASSERT_GE(frames.size(), 2u);
    const json& hello = frames[0]["json"];
    EXPECT_EQ(hello["t"], "hello");
    EXPECT_EQ(hello["proto"], 2);
    EXPECT_EQ(hello["zip"], true);
    EXPECT_EQ(hello["takeover"], true);
    EXPECT_FALSE(hello.contains("invite"));
    EXPECT_FALSE(hello.contains("member_name"));
    EXPECT_EQ(hello["device_id"].get<std::string>().size(), 64u);
    EXPECT_EQ(frames[1]["json"]["t"], "proof");
    // A proof frame being sent is not enough: this entry carries the service's own verdict on it.
    EXPECT_TRUE(service.wait_record([](const json& entry) {
        return entry.value("event", "") == "proof" && entry.value("ok", false);
    }));
    stop_device(*device);
}

TEST_F(DeviceSession, compresses_large_frames_only_when_the_welcome_says_zip) {
    const std::string large = "{\"t\":\"echo\",\"text\":\"" + std::string(4000, 'z') + "\"}";
    const std::string small = "{\"t\":\"echo\",\"text\":\"small\"}";
    for (bool zip : {false, true}) {
        // Frames 0 and 1 are the hello and the proof, so the two lines written below arrive as
        // frames 2 and 3. The script step waits for these two before it is finished.
        SCOPED_TRACE(zip);
        FakeService service(folder.path(),
                            {.script = accepting({{"zip", zip}}, json::parse(R"([{"wait_frames": 2}])"))});
        auto device = this->device("ws://127.0.0.1:" + std::to_string(service.port()));
        ASSERT_TRUE(device->wait_for(equals("status:online")));
        device->write_line(large);
        device->write_line(small);
        // The small message is sent last, so once frame 3 is recorded the large one is in the
        // record too.
        ASSERT_TRUE(service.wait_record([](const json& entry) { return entry.value("frame", -1) == 3; }));
        auto frames = service.frames(0);
        ASSERT_EQ(frames.size(), 4u);
        EXPECT_EQ(frames[2]["json"]["text"].get<std::string>().size(), 4000u);
        // The large frame follows the welcome's zip setting, whereas the small one stays
        // uncompressed in both rounds. Its text must still be 4000 characters long on the other
        // side, whether or not it travelled compressed.
        EXPECT_EQ(frames[2]["compressed"], zip);
        EXPECT_EQ(frames[3]["json"]["text"], "small");
        EXPECT_EQ(frames[3]["compressed"], false);
        // Nothing before the welcome is ever compressed.
        EXPECT_EQ(frames[0]["compressed"], false);
        stop_device(*device);
    }
}

TEST_F(DeviceSession, sends_only_the_code_of_a_pairing_invitation_and_other_text_unchanged) {
    // {"u":"wss://hub.example:8443","p":"ab","c":"JOIN-42"} in unpadded base64url.
    const std::string pairing =
        "qavo1.eyJ1Ijoid3NzOi8vaHViLmV4YW1wbGU6ODQ0MyIsInAiOiJhYiIsImMiOiJKT0lOLTQyIn0";
    // The first row is decoded and reduced to its code. The second is not a pairing invitation and
    // only loses the blanks around it. The third has the prefix but cannot be read as one, so it
    // is sent as typed and judged by the server.
    const std::pair<std::string, std::string> cases[] = {
        {pairing, "JOIN-42"},
        {"  plain-invite-7  ", "plain-invite-7"},
        {"qavo1.not-a-code", "qavo1.not-a-code"},
    };
    for (const auto& [given, sent] : cases) {
        SCOPED_TRACE(given);
        FakeService service(folder.path(), {.script = accepting()});
        auto device = this->device("ws://127.0.0.1:" + std::to_string(service.port()),
                                   {"--invite", given});
        ASSERT_TRUE(device->wait_for(equals("status:online")));
        EXPECT_EQ(service.frames(0).at(0)["json"]["invite"], sent);
        stop_device(*device);
    }
}

TEST_F(DeviceSession, reports_each_login_failure_in_its_own_words) {
    // Each row breaks the login at another point: a refusal of the hello, a refusal of the proof,
    // a wrong message in either place, no reply at all, and a challenge without its nonce. For a
    // wrong message the error prints the whole message, including fields the service never sent,
    // with member as None and zip as false.
    const std::pair<json, std::string> cases[] = {
        {{{"login", "refuse_hello"}, {"refuse_message", "invite is required to register"}},
         "status:error|server refused login: invite is required to register"},
        {{{"login", "refuse_proof"}, {"refuse_message", "unknown device"}},
         "status:error|server rejected the device: unknown device"},
        {{{"first_reply", {{"t", "welcome"}, {"proto", 2}, {"server", "s"}, {"session_id", "x"}}}},
         "status:error|expected a challenge, got Welcome { proto: 2, server: \"s\", session_id: "
         "\"x\", member: None, zip: false }"},
        {{{"second_reply", {{"t", "echo"}, {"text", "hi"}}}},
         "status:error|unexpected reply after proof: Echo { text: \"hi\" }"},
        {{{"login", "silent"}}, "status:error|plane closed before a frame arrived"},
        {{{"first_reply", {{"t", "challenge"}}}},
         "status:error|missing field `nonce`"},
    };
    for (const auto& [script, want] : cases) {
        SCOPED_TRACE(want);
        FakeService service(folder.path(), {.script = script});
        // The short limits are there for the silent row, where only the silence limit ends the
        // wait. The other rows get them too but fail on what the service replies.
        auto device = this->device("ws://127.0.0.1:" + std::to_string(service.port()),
                                   {"--silence-ms", "1500", "--ping-ms", "500"});
        // Only the first error is compared, because the device goes on trying and may report the
        // same failure again before it is stopped.
        auto error = device->wait_for(starts("status:error|"));
        ASSERT_TRUE(error);
        EXPECT_EQ(device->lines()[*error], want);
        stop_device(*device);
    }
}

TEST_F(DeviceSession, a_session_that_ends_after_login_reconnects_without_taking_over_again) {
    // The script lists one entry per connection: the first is closed with code 1000 right after
    // login, the second is left open.
    json script = {{"sessions", json::array({accepting(json::object(), json::parse(R"([{"close": 1000}])")),
                                             accepting()})}};
    FakeService service(folder.path(), {.script = script});
    auto device = this->device("ws://127.0.0.1:" + std::to_string(service.port()));
    auto offline = device->wait_for(equals("status:offline|session ended (served 0); reconnecting"));
    ASSERT_TRUE(offline);
    // The search starts at the offline line. From the beginning it would find the first login's
    // "status:online" and prove nothing about the second.
    ASSERT_TRUE(device->wait_for(equals("status:online"), *offline));
    EXPECT_EQ(service.frames(0).at(0)["json"]["takeover"], true);
    // The key has to be absent from the second hello, not present with the value false.
    EXPECT_FALSE(service.frames(1).at(0)["json"].contains("takeover"));
    stop_device(*device);
}

// Finds a port by binding to port 0, left by the zeroed address, and asking the system which one
// it chose. The socket is closed again before returning, so nothing is listening on the port and a
// connection to it is refused until a caller starts a service there.
std::uint16_t free_port() {
    int socket_fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(socket_fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(socket_fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(socket_fd);
    return ntohs(address.sin_port);
}

TEST_F(DeviceSession, takes_over_in_the_first_hello_actually_sent_even_after_failed_attempts) {
    // The port is chosen before any service exists, so that the device can fail against it first
    // and the service can later be started on the same number.
    const auto port = free_port();
    auto device = this->device("ws://127.0.0.1:" + std::to_string(port), {"--step-ms", "20"});
    // Nobody listens yet: attempts fail before any hello.
    auto refused = device->wait_for(starts("status:error|"));
    ASSERT_TRUE(refused);
    // Looking from the line after the first error demands a second one, which shows that at least
    // two attempts have failed before the service starts.
    ASSERT_TRUE(device->wait_for(starts("status:error|"), *refused + 1));
    FakeService service(folder.path(),
                        {.script = {{"sessions", json::array({accepting(json::object(), json::parse(R"([{"close": 1000}])")),
                                                              accepting()})}},
                         .port = port});
    ASSERT_TRUE(device->wait_for(equals("status:offline|session ended (served 0); reconnecting")));
    // Waits for frame 0 of connection 1, the hello after the reconnect. The offline line appears
    // before that hello is sent, so reading frames(1) straight away could find it empty.
    ASSERT_TRUE(service.wait_record([](const json& entry) {
        return entry.value("conn", -1) == 1 && entry.value("frame", -1) == 0;
    }));
    // Failed attempts must not use up the takeover. It belongs to the first hello that really goes
    // out and is dropped only after that.
    EXPECT_EQ(service.frames(0).at(0)["json"]["takeover"], true);
    EXPECT_FALSE(service.frames(1).at(0)["json"].contains("takeover"));
    stop_device(*device);
}

TEST_F(DeviceSession, refuses_plain_ws_to_another_computer_and_wss_without_a_pin) {
    const std::pair<std::string, std::string> cases[] = {
        {"ws://192.0.2.10:8080/device",
         std::string("status:error|") + std::string(qv::session::plain_address_refused)},
        {"wss://127.0.0.1:9/",
         "status:error|wss:// needs the server's cert fingerprint (QAVO_CERT_SHA256, or the app's "
         "setting)"},
    };
    for (const auto& [url, want] : cases) {
        auto device = this->device(url);
        auto error = device->wait_for(starts("status:error|"));
        ASSERT_TRUE(error);
        EXPECT_EQ(device->lines()[*error], want);
        stop_device(*device);
    }
    // Upper-case WSS:// is not the secure scheme: it is refused, never sent in the clear.
    auto device = this->device("WSS://127.0.0.1:9/");
    auto error = device->wait_for(starts("status:error|"));
    ASSERT_TRUE(error);
    EXPECT_NE(device->lines()[*error].find("wss://"), std::string::npos);
    stop_device(*device);
}

TEST_F(DeviceSession, wss_with_the_matching_pin_logs_in_even_with_an_expired_certificate) {
    // The pin is the fingerprint of this very certificate. It alone decides, so the expiry date
    // plays no part when the two match.
    const auto pin = make_certificate(folder.path() / "cert", /*expired=*/true);
    FakeService service(folder.path(), {.script = accepting(),
                                         .cert = folder.path() / "cert/cert.pem",
                                         .key = folder.path() / "cert/key.pem"});
    // The pin arrives in capitals with blanks around it, as a user may paste it.
    std::string pasted = " " + pin + "\n";
    // toupper() is undefined for negative values other than EOF, hence the step through unsigned
    // char. The device has to trim the pin and ignore its case for the login to succeed.
    for (auto& c : pasted) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto device = this->device("wss://127.0.0.1:" + std::to_string(service.port()),
                               {"--pin", pasted});
    ASSERT_TRUE(device->wait_for(equals("status:online")));
    stop_device(*device);
}

TEST_F(DeviceSession, wss_refuses_another_certificate_before_any_application_byte) {
    (void)make_certificate(folder.path() / "cert", /*expired=*/false);
    // The service presents the first certificate while the device is told to expect this one. The
    // pin is passed in the environment this time, so that way of setting it is covered as well.
    const auto other_pin = make_certificate(folder.path() / "other", /*expired=*/false);
    FakeService service(folder.path(), {.script = accepting(),
                                        .cert = folder.path() / "cert/cert.pem",
                                        .key = folder.path() / "cert/key.pem"});
    auto device = this->device("wss://127.0.0.1:" + std::to_string(service.port()),
                               {}, {"QAVO_CERT_SHA256=" + other_pin});
    auto error = device->wait_for(starts("status:error|"));
    ASSERT_TRUE(error);
    EXPECT_EQ(device->lines()[*error],
              "status:error|server certificate fingerprint does not match pin");
    stop_device(*device);
    // Checked after the device has exited, so nothing can still be on its way. An empty record
    // means that no hello was received: the mismatch ended the connection during the handshake.
    EXPECT_TRUE(service.record().empty());
}

TEST_F(DeviceSession, gives_up_on_a_handshake_that_never_finishes_after_the_connect_timeout) {
    (void)make_certificate(folder.path() / "cert", false);
    // The stalled service never completes the handshake, so the device gets no certificate to
    // compare. The pin of 64 letters a only has to be well formed for the device to begin
    // connecting.
    FakeService service(folder.path(), {.stall = true});
    // 1 s is held to the 5 s minimum.
    auto device = this->device("wss://127.0.0.1:" + std::to_string(service.port()),
                               {"--wait", "1", "--pin", std::string(64, 'a')});
    auto error = device->wait_for(starts("status:error|"));
    ASSERT_TRUE(error);
    // The message names the limit actually used, 5 s, and not the 1 s that was asked for.
    EXPECT_EQ(device->lines()[*error], "status:error|could not reach the server within 5 s");
    stop_device(*device);
}

TEST_F(DeviceSession, front_end_messages_fail_clearly_when_unreadable_or_not_connected) {
    // Nothing listens on this port, so the device never gets a session. The error line shows that
    // it is up and has tried before the first message is written.
    auto device = this->device("ws://127.0.0.1:" + std::to_string(free_port()));
    ASSERT_TRUE(device->wait_for(starts("status:error|")));
    device->write_line("{\"t\":\"echo\",\"text\":\"hi\"}");
    ASSERT_TRUE(device->wait_for(equals("not connected to the server")));
    // An unknown message is reported as unreadable even with no connection, so it is parsed before
    // the connection is looked at.
    device->write_line("{\"t\":\"no_such_message\"}");
    ASSERT_TRUE(device->wait_for(starts("bad request: ")));
    device->write_line("{\"t\":");
    // The inner call finds the first "bad request" again, and the search begins one line after it.
    // The broken JSON must therefore produce a line of its own.
    auto second = device->wait_for(starts("bad request: "),
                                   *device->wait_for(starts("bad request: ")) + 1);
    EXPECT_TRUE(second);
    stop_device(*device);
}

// ---- the plain parts, without a peer ----

TEST(ServerAddress, reads_the_scheme_host_port_and_target) {
    // The query stays in the target but the fragment is cut off, as it is not sent to a server.
    // The host header keeps the port, since 8443 is not the default for wss.
    auto secure = qv::session::parse_server_address("wss://hub.example:8443/device?x=1#frag");
    ASSERT_TRUE(secure);
    EXPECT_TRUE(secure->tls);
    EXPECT_EQ(secure->host, "hub.example");
    EXPECT_EQ(secure->port, "8443");
    EXPECT_EQ(secure->host_header, "hub.example:8443");
    EXPECT_EQ(secure->target, "/device?x=1");

    // The brackets only mark off an IPv6 address and are not part of the host. A missing port
    // becomes 80 for ws, and a missing path becomes "/".
    auto plain = qv::session::parse_server_address("ws://[::1]");
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->tls);
    EXPECT_EQ(plain->host, "::1");
    EXPECT_EQ(plain->port, "80");
    EXPECT_EQ(plain->target, "/");
}

TEST(ServerAddress, allows_plain_ws_only_to_this_computer) {
    const std::pair<const char*, bool> cases[] = {
        {"ws://127.0.0.1:9000", true},  {"ws://127.8.9.10/", true},  {"ws://localhost:1", true},
        {"ws://LocalHost:1", true},     {"ws://[::1]:80/", true},    {"ws://10.0.0.1/", false},
        {"ws://128.0.0.1/", false},     {"ws://example.com/", false}, {"ws://[::2]/", false},
        {"ws://localhost.example/", false}, {"ws://user@127.0.0.1/", false},
        {"ws://127.0.0.1:0/", false},   {"ws://127.0.0.1:65536/", false}, {"ws:///x", false},
        {"http://127.0.0.1/", false},   {"WSS://127.0.0.1/", false},
    };
    for (auto [url, accepted] : cases) {
        EXPECT_EQ(qv::session::parse_server_address(url).has_value(), accepted) << url;
    }
}

// The name is kept between calls to set_member_name() and take_member_name(), and taking it
// empties the slot. Each part of this test ends with a take, so no name is left for a later test.
TEST(Login, member_name_goes_into_exactly_one_hello_trimmed_to_40_characters) {
    qv::session::set_member_name("  " + std::string(45, 'x') + "\n");
    // Blanks are trimmed before the cut, so the 45 letters lose five and the leading blanks use up
    // none of the 40.
    EXPECT_EQ(qv::session::take_member_name(), std::string(40, 'x'));
    EXPECT_EQ(qv::session::take_member_name(), std::nullopt);
    qv::session::set_member_name("Zoë");
    // A blank name replaces the one set just before it. If it were merely ignored, the next take
    // would return "Zoë".
    qv::session::set_member_name(" \t ");
    EXPECT_EQ(qv::session::take_member_name(), std::nullopt);
    // Characters, not bytes: 41 two-byte letters keep 40 of them.
    std::string accented;
    for (int i = 0; i < 41; ++i) accented += "é";
    qv::session::set_member_name(accented);
    // 40 letters of two bytes each make 80 bytes. A cut at 40 bytes would have kept only 20 of
    // them.
    EXPECT_EQ(qv::session::take_member_name()->size(), 80u);
}

TEST(Login, device_name_is_the_trimmed_host_name_file_or_absent) {
    TempFolder folder;
    // The last row is not valid UTF-8 and counts as no name at all, instead of being repaired or
    // passed on. A file holding only blanks is treated like an empty one.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"  studio-pc\n", "studio-pc"}, {"\n \t\n", std::nullopt}, {"", std::nullopt},
        {std::string("bad\xff"), std::nullopt},
    };
    for (const auto& [content, want] : cases) {
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before it is read below. Truncating removes what the previous row left.
        std::ofstream(folder.path() / "hostname", std::ios::binary | std::ios::trunc) << content;
        EXPECT_EQ(qv::session::read_device_name(folder.path() / "hostname"), want);
    }
    EXPECT_EQ(qv::session::read_device_name(folder.path() / "missing"), std::nullopt);
}

TEST(Login, member_line_is_compact_json_with_escapes) {
    qv::protocol::server::Welcome welcome;
    welcome.proto = 7;
    welcome.server = "hub";
    welcome.session_id = "abc";
    welcome.member = "A \"B\"";
    // The order matters to whoever reads the lines: the member comes before "status:online".
    // Quotes in the name are escaped, so the part after "member:" stays valid JSON.
    EXPECT_EQ(qv::session::welcome_lines(welcome, "/r"),
              (std::vector<std::string>{"control: logged in to hub (proto 7); session abc",
                                        "member:{\"name\":\"A \\\"B\\\"\"}", "status:online",
                                        "device: serving tools under /r"}));
    // An empty name is still a name and gives a member line. The line is left out only when the
    // welcome has no member at all.
    welcome.member = "";
    EXPECT_EQ(qv::session::welcome_lines(welcome, "/r")[1], "member:{\"name\":\"\"}");
}

} // namespace
