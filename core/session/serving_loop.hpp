// The second half of a device session: after the login it serves until the connection ends.
// Five sources feed one event queue — the front end's outbound client messages, control-plane
// frames, device-plane requests, finished requests and the network-back signal — and the loop
// takes the events in the order they came, so a busy source never starves another and an
// item already taken from its source is never lost.
//
// "cancel" answers every request in flight in ascending id order with -2 "stopped by the
// user" and drops them; any other request runs concurrently in the request pump and is
// answered when it finishes, followed by its "activity:" line. The session ends normally
// (with the number of requests it answered) when a plane or the outbound channel closes, and
// fails when a frame cannot be sent or a device-plane frame is not a request.
#pragma once

#include "core/session/consent_policy.hpp"
#include "core/session/request_handler.hpp"
#include "core/session/status_sink.hpp"
#include "core/session/supervisor.hpp"
#include "protocol/mux.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <string>
#include <vector>

namespace qv::session {

struct ServingSettings {
    std::filesystem::path root;  // the device root
    ConsentPolicyPtr consent;    // the program's one policy; null: nobody can be asked
    ToolSet tools;
    std::string release_key;     // base64; empty: notices are ignored
    // The lines that announce the session ("status:online" among them). They are reported
    // only once the outbound channel is open, so a front end that sends as soon as it sees
    // "online" is never told it is not connected.
    std::vector<std::string> opening_lines;
};

// Serves on `mux` until the connection ends. Opens the outbound channel first.
[[nodiscard]] boost::asio::awaitable<SessionOutcome> serve_session(protocol::MuxHandle mux,
                                                                   ServingSettings settings,
                                                                   StatusSink sink);

} // namespace qv::session
