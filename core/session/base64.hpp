// Strict base64 for the texts this program stores and receives in its own formats (stored
// key seeds, pairing codes): one canonical spelling per byte string, so a text that is not
// exactly what an encoder would write is refused instead of being read loosely.
#pragma once

#include "base/error.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv::session {

enum class Base64Alphabet {
    standard, // A-Z a-z 0-9 + /
    url,      // A-Z a-z 0-9 - _
};

enum class Base64Padding {
    required, // length a multiple of 4, "=" or "==" completing the last group
    refused,  // no "=" at all
};

// Decodes `text` exactly: only the alphabet's characters, padding as asked, and the unused
// low bits of the last character zero. The error names what is wrong.
[[nodiscard]] Result<std::vector<std::uint8_t>> decode_base64(std::string_view text,
                                                              Base64Alphabet alphabet,
                                                              Base64Padding padding);

// Standard alphabet with "=" padding.
[[nodiscard]] std::string encode_base64(std::span<const std::uint8_t> bytes);

} // namespace qv::session
