// One device session, from the first byte to the end: load the key, open the connection
// (pinned TLS for wss://), start the multiplexer, and log in with hello, the server's
// challenge, the signed proof and the server's welcome; then report the device online.
//
// The login's decisions are plain functions (what the hello says, how each reply is taken,
// which lines follow the welcome); device_session is the coroutine that drives them.
#pragma once

#include "base/error.hpp"
#include "core/session/consent_policy.hpp"
#include "core/session/request_handler.hpp"
#include "core/session/status_sink.hpp"
#include "core/session/supervisor.hpp"
#include "core/session/update_notice.hpp"
#include "protocol/client_login.hpp"
#include "protocol/identity.hpp"
#include "protocol/mux.hpp"
#include "protocol/server_msg.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::session {

// What the supervisor hands every session of its run.
struct SessionSettings {
    std::string url;                       // exactly as the `start` command received it
    std::optional<std::string> invitation; // already trimmed; absent when blank
    std::string root;                      // the device root, for the log and the tools
    ConsentPolicyPtr consent;              // the program's one policy; null: nobody is asked
    ToolSet tools = built_in_tool_set();
    // The key release notices are checked with: this build's own unless a test driver
    // gives another.
    std::string release_key = std::string(built_in_release_key());
};

inline constexpr std::uint16_t protocol_version = 2;
inline constexpr std::size_t max_member_name_chars = 40;

// The pending member name for the next hello (the shell's `set_member_name`): trimmed, cut to
// its first 40 characters; a blank name clears it.
void set_member_name(std::string_view name);
// Takes the pending member name: the next hello carries it, later ones do not.
[[nodiscard]] std::optional<std::string> take_member_name();

// The computer's name for the hello: the trimmed content of `path` when it is readable UTF-8
// text with something left after trimming.
[[nodiscard]] std::optional<std::string> read_device_name(
    const std::filesystem::path& path = "/etc/hostname");

// The hello's invite: a pairing code's "c" value, any other invitation unchanged.
[[nodiscard]] std::optional<std::string> hello_invite(const std::optional<std::string>& invitation);

[[nodiscard]] protocol::client::Hello make_hello(const protocol::DeviceKey& key,
                                                 std::optional<std::string> invite,
                                                 std::optional<std::string> name, bool takeover,
                                                 std::optional<std::string> member_name);

// The first reply to the hello: the challenge's nonce, or the failure that ends the session.
[[nodiscard]] Result<std::string> take_challenge(const protocol::ServerMsg& reply);
// The reply to the proof: the welcome, or the failure that ends the session.
[[nodiscard]] Result<protocol::server::Welcome> take_welcome(const protocol::ServerMsg& reply);

// The lines reported after a welcome, in order: the log line, "member:" when the welcome
// names a member, "status:online", and the line naming the device root.
[[nodiscard]] std::vector<std::string> welcome_lines(const protocol::server::Welcome& welcome,
                                                     std::string_view root);

// One session. Ends normally with the number of requests it served when the connection goes
// away, or with the failure whose message the supervisor reports.
[[nodiscard]] boost::asio::awaitable<SessionOutcome> device_session(
    SessionSettings settings, StatusSink sink, protocol::MuxTimings timings = {});

// The supervisor's task for one run of the device session (what the shell's `start` spawns).
boost::asio::awaitable<void> supervisor_loop(SessionSettings settings, RunControlPtr run,
                                             StatusSink sink, SupervisorTimings timings = {},
                                             protocol::MuxTimings mux_timings = {});

} // namespace qv::session
