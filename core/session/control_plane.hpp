// What the serving loop makes of one control-plane frame: usage becomes a "usage:" line, the
// chat translator's kinds "chat:" lines, an error a "server: …" log line, an endpoint an
// "endpoint:" line, a policy first switches the commands' network access and then becomes a
// "policy:" line, a release notice is verified and becomes an "update:" line (or the log line
// saying why it was ignored). Everything else, and every frame that does not read, gives
// nothing; a control-plane frame never ends the session.
#pragma once

#include "protocol/server_chat.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace qv::session {

// The line for one frame's payload, or nothing. `release_key` checks release notices.
[[nodiscard]] std::optional<std::string> control_frame_line(std::string_view payload,
                                                            std::string_view release_key);

// "usage:{…}": fourteen keys in byte order; absent values are null.
[[nodiscard]] std::string usage_line(const protocol::server::Usage& usage);

} // namespace qv::session
