// The bridge connection's messages without any socket: checking the hello, reading a peer's
// message, and writing the hello reply, the reply and the page call of an invoke.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv::desktop {

// Whether the first text of a connection is a hello carrying `token`: a JSON object whose "t"
// is "hello" and whose "token" is a string equal to `token`. An empty `token` accepts nothing.
[[nodiscard]] bool is_valid_hello(std::string_view text, std::string_view token);

// A request of a registered peer. Missing keys are null; the values are the peer's, unchanged.
struct BridgeInvoke {
    nlohmann::json id;
    nlohmann::json cmd;
    nlohmann::json args;
};

// The invoke in `text`; none for anything else (not JSON, not an object, "t" not "invoke"),
// which the connection ignores.
[[nodiscard]] std::optional<BridgeInvoke> read_invoke(std::string_view text);

// The request id a reply can carry when the window is missing: the peer's id when it is a
// non-negative integer, else 0.
std::uint64_t reply_id_of(const nlohmann::json& id);

// The script evaluated in the window for an invoke:
// window.__bridgeInvoke && window.__bridgeInvoke(JSON.parse("<call object text>"))
// The call object {"args","client","cmd","id"} is written by the JSON writer and then quoted as
// a JSON string, so no text of the peer can ever become code; U+2028 and U+2029 are escaped too.
std::string invoke_call_script(std::uint64_t client_id, const BridgeInvoke& invoke);

// Turns JSON text into a script literal: the JSON text with U+2028 and U+2029 escaped.
std::string json_as_script_literal(std::string json_text);

// {"state":[…],"t":"hello","version":"…"}
std::string hello_reply_text(const nlohmann::json& state_records, std::string_view version);

// {"id":…,"ok":…,"t":"reply","value":…}
std::string reply_text(std::uint64_t request_id, bool ok, const nlohmann::json& value);

} // namespace qv::desktop
