#include "core/session/base64.hpp"

#include <array>

namespace qv::session {
namespace {

constexpr std::string_view standard_characters =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int sextet_value(char c, Base64Alphabet alphabet) {
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 26;
    }
    if (c >= '0' && c <= '9') {
        return c - '0' + 52;
    }
    const char plus = alphabet == Base64Alphabet::standard ? '+' : '-';
    const char slash = alphabet == Base64Alphabet::standard ? '/' : '_';
    if (c == plus) {
        return 62;
    }
    if (c == slash) {
        return 63;
    }
    return -1;
}

} // namespace

Result<std::vector<std::uint8_t>> decode_base64(std::string_view text, Base64Alphabet alphabet,
                                                Base64Padding padding) {
    std::string_view data = text;
    if (padding == Base64Padding::required) {
        if (text.size() % 4 != 0) {
            return fail("invalid base64 length " + std::to_string(text.size()));
        }
        std::size_t pad = 0;
        while (pad < 2 && pad < data.size() && data[data.size() - 1 - pad] == '=') {
            ++pad;
        }
        data.remove_suffix(pad);
    }
    if (data.size() % 4 == 1) {
        return fail("invalid base64 length " + std::to_string(text.size()));
    }

    std::vector<std::uint8_t> bytes;
    bytes.reserve(data.size() / 4 * 3 + 2);
    std::uint32_t bits = 0;
    int bit_count = 0;
    for (std::size_t i = 0; i < data.size(); ++i) {
        const int value = sextet_value(data[i], alphabet);
        if (value < 0) {
            return fail(data[i] == '=' ? "invalid base64 padding"
                                       : "invalid base64 character at offset " +
                                             std::to_string(i));
        }
        bits = (bits << 6) | static_cast<std::uint32_t>(value);
        bit_count += 6;
        if (bit_count >= 8) {
            bit_count -= 8;
            bytes.push_back(static_cast<std::uint8_t>(bits >> bit_count));
            bits &= (1u << bit_count) - 1;
        }
    }
    // What is left over did not fill a byte; a canonical encoder writes it as zeros.
    if (bits != 0) {
        return fail("base64 has trailing bits set");
    }
    return bytes;
}

std::string encode_base64(std::span<const std::uint8_t> bytes) {
    std::string text;
    text.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t group = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
        for (int shift = 18; shift >= 0; shift -= 6) {
            text += standard_characters[(group >> shift) & 0x3F];
        }
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        std::uint32_t group = bytes[i] << 16;
        if (rest == 2) {
            group |= bytes[i + 1] << 8;
        }
        text += standard_characters[(group >> 18) & 0x3F];
        text += standard_characters[(group >> 12) & 0x3F];
        text += rest == 2 ? standard_characters[(group >> 6) & 0x3F] : '=';
        text += '=';
    }
    return text;
}

} // namespace qv::session
