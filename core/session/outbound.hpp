// The process-wide way in for client messages that the front end and the shell compose: while
// a session is logged in, send_client_msg queues a message for that session's control plane;
// otherwise it fails with "not connected to the server".
#pragma once

#include "runtime/channel.hpp"
#include "base/error.hpp"
#include "protocol/client_msg.hpp"

#include <cstdint>
#include <string_view>

namespace qv::session {

inline constexpr std::string_view not_connected = "not connected to the server";

// Queues `message` for the logged-in session, without waiting.
[[nodiscard]] Result<void> send_client_msg(protocol::ClientMsg message);

// The session's end of the outbound channel. Opening replaces any earlier one; it is closed
// (and send_client_msg fails again) when this object goes, unless a newer session has opened
// its own since.
class OutboundChannel {
public:
    OutboundChannel();
    ~OutboundChannel();
    OutboundChannel(const OutboundChannel&) = delete;
    OutboundChannel& operator=(const OutboundChannel&) = delete;

    const runtime::Receiver<protocol::ClientMsg>& receiver() const { return receiver_; }

private:
    runtime::Receiver<protocol::ClientMsg> receiver_;
    std::uint64_t generation_ = 0;
};

} // namespace qv::session
