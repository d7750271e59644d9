// Turns the server's chat, history, settings and account messages into "chat:" lines for the
// front end: one compact JSON object each, keys in byte order, with "t" naming the kind.
// Search hits become a line too ({"hits":[…],"q":…,"t":"chat_search_hits"}): the page's search
// listens for exactly that and would otherwise never show a result.
#pragma once

#include "protocol/server_msg.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace qv::session {

// The "chat:" line of a message of a kind the translator takes, else nothing.
[[nodiscard]] std::optional<std::string> chat_line(const protocol::ServerMsg& message);

// The same from a frame's payload; nothing when it does not read as a server message.
[[nodiscard]] std::optional<std::string> chat_event_json(std::string_view payload);

} // namespace qv::session
