// ServerMsg: one message from the server on the control plane, read from the payload bytes
// of one frame, and its one-line printable form for log and error texts.
#pragma once

#include "base/error.hpp"
#include "protocol/server_account.hpp"
#include "protocol/server_chat.hpp"
#include "protocol/server_node.hpp"
#include "protocol/server_session.hpp"

#include <array>
#include <string>
#include <string_view>
#include <variant>

namespace qv::protocol {

// Every tag of ServerMsg in catalogue order; the unknown-variant text lists them in this order.
inline constexpr std::array<std::string_view, 20> server_msg_tags = {
    "challenge", "welcome", "echo", "error", "usage", "release", "chat_event", "chat_sessions",
    "chat_search_hits", "settings", "instructions", "node_welcome", "node_request", "account",
    "cloud", "plugins", "chat_history", "chat_transcript", "policy", "endpoint",
};

// Every variant, in catalogue order.
using ServerMsg = std::variant<
    server::Challenge, server::Welcome, server::Echo, server::Error, server::Usage, server::Release,
    server::ChatEvent, server::ChatSessions, server::ChatSearchHits, server::Settings,
    server::Instructions, server::NodeWelcome, server::NodeRequest, server::Account, server::Rozaz,
    server::Plugins, server::ChatHistory, server::ChatTranscript, server::Policy, server::Endpoint>;

// Reads one message from a frame's payload: the text is parsed whole (syntax errors first),
// then the envelope, then the variant's fields, then what follows the message. Syntax and
// envelope errors end with " at line L column C"; field errors carry no position.
[[nodiscard]] Result<ServerMsg> server_msg_from_json(std::string_view payload);

// "Welcome { proto: 2, server: \"s\", session_id: \"x\", member: None, zip: false }".
std::string server_msg_printable(const ServerMsg& message);

std::string_view server_msg_tag(const ServerMsg& message);

} // namespace qv::protocol
