// The frame decoder: any binary message from the service. A frame that decodes encodes back
// (compressed or not) to a message that decodes to the same frame.
#include "protocol/frame.hpp"
#include "tests/fuzz/fuzz_check.hpp"

#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace protocol = qv::protocol;
    auto frame = protocol::decode_frame(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!frame) return 0;
    QV_FUZZ_REQUIRE(frame->plane <= protocol::plane_mask);
    QV_FUZZ_REQUIRE(frame->payload.size() <= protocol::max_inflated_payload);
    for (auto compress : {protocol::Compression::off, protocol::Compression::on}) {
        auto again = protocol::decode_frame(protocol::encode_frame(frame->plane, frame->payload, compress));
        QV_FUZZ_REQUIRE(again && *again == *frame);
    }
    return 0;
}
