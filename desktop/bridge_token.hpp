// The bridge's token: 64 lower-case hexadecimal digits made at every start, kept in memory and in
// the discovery file, and compared in constant time so a local peer cannot learn it byte by byte
// from how long a refusal takes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qv::desktop {

// One token piece: the 8 little-endian bytes of `index` hashed with SipHash-1-3 under the calling
// thread's key pair, as 16 lower-case hexadecimal digits. Each thread draws its key pair once
// from the operating system's random source; every take then adds one to its first key, so two
// takes never use the same keys.
std::string random_hex_u64(std::uint64_t index);

// The pieces for first, first + 1, … end - 1, concatenated; empty when first is not below end.
std::string make_bridge_token(std::uint64_t first, std::uint64_t end);

// SipHash-1-3 of `data` under (k0, k1).
std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view data);

// The process-wide current token (empty until the listener made one).
void store_bridge_token(std::string token);
[[nodiscard]] std::string current_bridge_token();

// Equal length and bytes, in time that depends only on the lengths.
[[nodiscard]] bool tokens_match(std::string_view presented, std::string_view expected);

} // namespace qv::desktop
