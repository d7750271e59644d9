// Base64, one implementation with its variants as parameters: the alphabet (standard or
// URL-safe) and the padding. Decoding is strict, for the texts this program stores and receives
// in its own formats (stored key seeds, pairing codes, public keys and signatures): one
// canonical spelling per byte string, so a text that is not exactly what an encoder would write
// is refused instead of being read loosely, and one text has one meaning.
#pragma once

#include "base/error.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv::base {

enum class Base64Alphabet {
    standard, // A-Z a-z 0-9 + /
    url,      // A-Z a-z 0-9 - _
};

enum class Base64Padding {
    required, // length a multiple of 4, "=" or "==" completing the last group
    refused,  // no "=" at all
};

// Decodes `text` exactly: only the alphabet's characters (no white space, no line breaks),
// padding as asked, and the unused low bits of the last character zero. The error names what
// is wrong.
[[nodiscard]] Result<std::vector<std::uint8_t>> decode_base64(
    std::string_view text, Base64Alphabet alphabet = Base64Alphabet::standard,
    Base64Padding padding = Base64Padding::required);

// One line, no line breaks; "=" completes the last group when padding is required.
[[nodiscard]] std::string encode_base64(std::span<const std::uint8_t> bytes,
                                        Base64Alphabet alphabet = Base64Alphabet::standard,
                                        Base64Padding padding = Base64Padding::required);
[[nodiscard]] std::string encode_base64(std::string_view bytes,
                                        Base64Alphabet alphabet = Base64Alphabet::standard,
                                        Base64Padding padding = Base64Padding::required);

} // namespace qv::base
