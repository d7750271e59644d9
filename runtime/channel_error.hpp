// Why a channel operation gave nothing back.
#pragma once

#include <string_view>

namespace qv::runtime {

enum class ChannelError {
    closed,    // receive: every sender is gone and the buffer is drained; send: the receiver is gone or closed
    full,      // try_send: no room right now
    empty,     // try_receive: nothing buffered right now, but senders remain
    cancelled, // the wait was cancelled; nothing was taken out of or put into the channel
    dropped,   // one-shot: the sender went away without sending
};

constexpr std::string_view to_string(ChannelError error) {
    switch (error) {
    case ChannelError::closed: return "channel closed";
    case ChannelError::full: return "channel full";
    case ChannelError::empty: return "channel empty";
    case ChannelError::cancelled: return "cancelled";
    case ChannelError::dropped: return "sender dropped without sending";
    }
    return "channel error";
}

} // namespace qv::runtime
