// The plane demultiplexer as the connection's reader runs it: a binary message is decoded as
// a frame, sorted by its plane, and read by that plane's reader (server messages on the
// control plane, requests on the device plane); frames of other planes are dropped.
#include "protocol/frame.hpp"
#include "protocol/mux.hpp"
#include "protocol/rpc.hpp"
#include "protocol/server_msg.hpp"

#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace protocol = qv::protocol;
    auto frame = protocol::decode_frame(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!frame) return 0;
    if (frame->plane == protocol::control_plane) {
        (void)protocol::server_msg_from_json(frame->payload);
    } else if (frame->plane == protocol::device_plane) {
        (void)protocol::rpc_request_from_json(frame->payload);
    }
    return 0;
}
