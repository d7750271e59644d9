// Frames: the content of one binary WebSocket message on the service connection. One header
// byte (the plane in its low 7 bits, bit 7 set when the payload is raw deflate) followed by
// the payload. The WebSocket message carries length and order, so there is nothing else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv::protocol {

// Whether the connection may compress the frames it sends; off until the server agrees.
enum class Compression : bool { off = false, on = true };

struct Frame {
    std::uint8_t plane = 0;
    std::string payload;

    friend bool operator==(const Frame&, const Frame&) = default;
};

// The largest payload a compressed frame may inflate to. A peer refuses anything bigger, so
// the encoder never compresses a payload above it either.
inline constexpr std::size_t max_inflated_payload = std::size_t{64} * 1024 * 1024;

// Payloads shorter than this are never worth compressing.
inline constexpr std::size_t min_compressed_payload = 1024;

// Compression is kept only when it makes the payload at least this much shorter.
inline constexpr std::size_t min_compression_saving = 17;

inline constexpr std::uint8_t compressed_flag = 0x80;
inline constexpr std::uint8_t plane_mask = 0x7F;

// The binary message for one payload. Compresses (raw deflate, level 1) only when `compress`
// is on, the payload is 1024 bytes or more (and no more than max_inflated_payload), and the
// result is at least 17 bytes shorter; otherwise the payload goes out as it is. Never fails.
// Plane numbers above 127 are masked to 7 bits so they cannot pose as the compressed flag.
[[nodiscard]] std::string encode_frame(std::uint8_t plane, std::string_view payload,
                                       Compression compress);

// The compressed frame for `payload`, or nothing when the frame goes out uncompressed (the
// byte `plane & 0x7F` followed by the payload unchanged). encode_frame is this plus the
// uncompressed case; the multiplexer sends that case without copying the payload.
[[nodiscard]] std::optional<std::string> compressed_frame(std::uint8_t plane,
                                                          std::string_view payload,
                                                          Compression compress);

// The plane and payload of one binary message, or nothing when it is not a valid frame: an
// empty message, a compressed payload that does not inflate to a finished stream, or one that
// inflates to more than max_inflated_payload bytes.
[[nodiscard]] std::optional<Frame> decode_frame(std::string_view message);

} // namespace qv::protocol
