#include "core/session/login.hpp"

#include "base/utf8.hpp"
#include "runtime/blocking.hpp"
#include "core/session/connect.hpp"
#include "core/session/key_store.hpp"
#include "core/session/outbound.hpp"
#include "core/session/pairing.hpp"
#include "core/session/pinned_cert.hpp"
#include "core/session/run_control.hpp"
#include "core/session/serving_loop.hpp"
#include "protocol/client_msg.hpp"
#include "protocol/json_writer.hpp"

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/this_coro.hpp>

#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>

namespace qv::session {

namespace asio = boost::asio;

namespace {

// One slot shared between whoever sets the name and the session that sends it; the name is touched
// only with the mutex held.
struct PendingMemberName {
    std::mutex mutex;
    std::optional<std::string> name;
};

// Allocated once and never freed, so no destructor runs at exit while another thread may still use
// the mutex. The language makes the first initialisation thread-safe.
PendingMemberName& pending_member_name() {
    static PendingMemberName* instance = new PendingMemberName();
    return *instance;
}

std::string client_json(const protocol::ClientMsg& message) {
    std::string text;
    protocol::client_msg_to_json(message, text);
    return text;
}

asio::awaitable<Result<void>> send_control(const protocol::MuxHandle& mux,
                                           const protocol::ClientMsg& message) {
    co_return co_await protocol::mux_write(mux, protocol::control_plane, client_json(message));
}

// Waits for the next control-plane payload. A closed plane and a payload that does not parse both
// come back as failures, so callers need only one check before they look at the message kind.
asio::awaitable<Result<protocol::ServerMsg>> receive_control(const protocol::MuxHandle& mux) {
    auto payload = co_await mux.plane0.receive();
    if (!payload) co_return fail(std::string(protocol::plane_closed));
    co_return protocol::server_msg_from_json(*payload);
}

} // namespace

void set_member_name(std::string_view name) {
    auto& pending = pending_member_name();
    // Stays empty for invalid UTF-8 or a blank name, and storing it then clears a name set
    // earlier. The text is prepared before the lock is taken, so the mutex covers only the
    // assignment.
    std::optional<std::string> value;
    if (base::is_valid_utf8(name)) {
        auto trimmed = base::trim_white_space(name);
        if (!trimmed.empty()) value = std::string(base::first_characters(trimmed, max_member_name_chars));
    }
    std::lock_guard lock(pending.mutex);
    pending.name = std::move(value);
}

// Reads and empties the slot under one lock, so two sessions cannot both send the same pending
// name; a second call gets nothing until a new name is set.
std::optional<std::string> take_member_name() {
    auto& pending = pending_member_name();
    std::lock_guard lock(pending.mutex);
    return std::exchange(pending.name, std::nullopt);
}

// The name is optional: a missing, unreadable, non-UTF-8 or blank file gives nothing, and the
// hello goes out without a name rather than the login failing.
std::optional<std::string> read_device_name(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::nullopt;
    std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (file.bad() || !base::is_valid_utf8(content)) return std::nullopt;
    auto trimmed = base::trim_white_space(content);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

// Text that parses as a pairing code contributes only its field c; any other invitation is sent
// unchanged, even an empty one.
std::optional<std::string> hello_invite(const std::optional<std::string>& invitation) {
    if (!invitation) return std::nullopt;
    if (auto code = parse_pairing_code(*invitation)) return code->c;
    return invitation;
}

// The device id and the public key both come from the same key, so they always agree. Setting zip
// only tells the server that this side can compress; the welcome decides whether it is used.
protocol::client::Hello make_hello(const protocol::DeviceKey& key,
                                   std::optional<std::string> invite,
                                   std::optional<std::string> name, bool takeover,
                                   std::optional<std::string> member_name) {
    protocol::client::Hello hello;
    hello.proto = protocol_version;
    hello.device_id = protocol::key_fingerprint_hex(key);
    hello.public_key = protocol::public_key_base64(key);
    hello.invite = std::move(invite);
    hello.name = std::move(name);
    hello.takeover = takeover;
    hello.member_name = std::move(member_name);
    hello.zip = true;
    return hello;
}

// Accepts only a challenge as the first reply. A server error keeps its own message, and any other
// kind is printed into the failure text so the log shows what arrived.
Result<std::string> take_challenge(const protocol::ServerMsg& reply) {
    if (auto* challenge = std::get_if<protocol::server::Challenge>(&reply)) return challenge->nonce;
    if (auto* error = std::get_if<protocol::server::Error>(&reply)) {
        return fail("server refused login: " + error->message);
    }
    return fail("expected a challenge, got " + protocol::server_msg_printable(reply));
}

// The same three-way check for the second reply; its different wording tells a refusal before the
// proof from one after it.
Result<protocol::server::Welcome> take_welcome(const protocol::ServerMsg& reply) {
    if (auto* welcome = std::get_if<protocol::server::Welcome>(&reply)) return *welcome;
    if (auto* error = std::get_if<protocol::server::Error>(&reply)) {
        return fail("server rejected the device: " + error->message);
    }
    return fail("unexpected reply after proof: " + protocol::server_msg_printable(reply));
}

// Builds the lines in the order they are to appear. The member line is added only when the welcome
// names a member, for example member:{"name":"x"}.
std::vector<std::string> welcome_lines(const protocol::server::Welcome& welcome,
                                       std::string_view root) {
    std::vector<std::string> lines;
    lines.push_back("control: logged in to " + welcome.server + " (proto " +
                    std::to_string(welcome.proto) + "); session " + welcome.session_id);
    if (welcome.member) {
        std::string line = "member:{\"name\":";
        // Goes through the JSON writer because the name may contain quotes or backslashes that
        // would break a line joined by hand.
        protocol::json::write_string(line, *welcome.member);
        line += '}';
        lines.push_back(std::move(line));
    }
    lines.push_back("status:online");
    lines.push_back("device: serving tools under " + std::string(root));
    return lines;
}

asio::awaitable<SessionOutcome> device_session(SessionSettings settings, StatusSink sink,
                                               protocol::MuxTimings timings) {
    // The key is this session's own copy; it zeroes its secret when the session ends.
    auto key = co_await runtime::run_blocking([] { return load_device_key(); });
    // Without a key there is no identity to log in with, so the attempt ends before any connection
    // is made.
    if (!key) co_return fail(key.error());

    std::shared_ptr<asio::ssl::context> tls;
    // Matches the exact lower-case scheme, the same rule the address parser follows. For other
    // addresses tls stays null, as open_server_connection requires. A missing or unusable pin
    // stops the attempt here, before anything is sent.
    if (settings.url.starts_with("wss://")) {
        auto pin = cert_pin_setting();
        if (!pin) {
            co_return fail("wss:// needs the server's cert fingerprint (QAVO_CERT_SHA256, or the "
                           "app's setting)");
        }
        auto config = pinned_tls_config(*pin);
        if (!config) co_return fail(config.error());
        tls = std::move(*config);
    }
    auto address = parse_server_address(settings.url);
    if (!address) co_return fail(address.error());

    const auto timeout = std::chrono::seconds(connect_timeout_seconds());
    auto opened = co_await open_server_connection(std::move(*address), tls, timeout, timings);
    if (!opened) co_return fail(opened.error());
    protocol::MuxHandle mux = std::move(*opened);

    auto invite = hello_invite(settings.invitation);
    auto member_name = take_member_name();
    // Taken only now, just before the hello goes out: an attempt that never got this far
    // leaves the takeover to the next one.
    auto hello = make_hello(*key, std::move(invite), read_device_name(), take_takeover_flag(),
                            std::move(member_name));
    if (auto sent = co_await send_control(mux, hello); !sent) co_return fail(sent.error());

    auto first = co_await receive_control(mux);
    if (!first) co_return fail(first.error());
    auto nonce = take_challenge(*first);
    if (!nonce) co_return fail(nonce.error());
    // Signs the server's nonce with the key whose public half went out in the hello, so the server
    // can check possession of the key while the secret stays on this computer.
    protocol::client::Proof proof{protocol::sign_base64(*key, *nonce)};
    if (auto sent = co_await send_control(mux, proof); !sent) co_return fail(sent.error());

    auto second = co_await receive_control(mux);
    if (!second) co_return fail(second.error());
    auto welcome = take_welcome(*second);
    if (!welcome) co_return fail(welcome.error());

    // Has to wait for the welcome, which carries the server's answer to the zip offer in the
    // hello.
    protocol::set_compress(mux, welcome->zip ? protocol::Compression::on
                                             : protocol::Compression::off);
    // The opening lines travel with the settings, leaving it to the serving loop to report them
    // through the sink. The fields moved here belong to this session's own copy of the settings.
    ServingSettings serving;
    serving.opening_lines = welcome_lines(*welcome, settings.root);
    serving.root = settings.root;
    serving.consent = std::move(settings.consent);
    serving.tools = std::move(settings.tools);
    serving.release_key = std::move(settings.release_key);
    co_return co_await serve_session(std::move(mux), std::move(serving), std::move(sink));
}

asio::awaitable<void> supervisor_loop(SessionSettings settings, RunControlPtr run,
                                      StatusSink sink, SupervisorTimings timings,
                                      protocol::MuxTimings mux_timings) {
    // Called once per attempt, so it passes a copy of the captured settings each time;
    // device_session moves parts out of its copy, and the next attempt must still find them all.
    // The copy lives in the coroutine's frame and does not depend on this lambda.
    SessionFactory session = [settings, mux_timings](StatusSink session_sink) {
        return device_session(settings, std::move(session_sink), mux_timings);
    };
    co_await supervise(std::move(run), std::move(sink), std::move(session), timings);
}

} // namespace qv::session
