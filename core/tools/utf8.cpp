/*
 * Decodes, checks and encodes UTF-8 without keeping state. Validation skips runs of ASCII in
 * blocks and hands every other character to the decoder, so the strict rules live in one place;
 * the encoder is the decoder's inverse for valid code points.
 */
#include "core/tools/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace qv::tools {

CodePointAt code_point_at(std::string_view text, std::size_t offset) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    const unsigned char lead = bytes[offset];
    const CodePointAt invalid{U'\uFFFD', 1, false};
    if (lead < 0x80) return {lead, 1, true};
    std::size_t length;
    char32_t code_point;
    // The second byte's range is narrowed for the leads where overlong forms, surrogates or
    // code points above U+10FFFF would otherwise pass.
    unsigned char second_low = 0x80, second_high = 0xBF;
    // C0 and C1 could only start overlong forms, and 80 to BF are continuation bytes, so these
    // leads end in the invalid branch.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code_point = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code_point = lead & 0x0F;
        if (lead == 0xE0) second_low = 0xA0;
        if (lead == 0xED) second_high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code_point = lead & 0x07;
        if (lead == 0xF0) second_low = 0x90;
        if (lead == 0xF4) second_high = 0x8F;
    } else {
        return invalid;
    }
    // A sequence cut off by the end of the text is invalid; this test also keeps the loop below
    // inside the buffer.
    if (size - offset < length) return invalid;
    for (std::size_t i = 1; i < length; ++i) {
        const unsigned char next = bytes[offset + i];
        const unsigned char low = i == 1 ? second_low : 0x80;
        const unsigned char high = i == 1 ? second_high : 0xBF;
        if (next < low || next > high) return invalid;
        // Each continuation byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
        code_point = (code_point << 6) | (next & 0x3F);
    }
    return {code_point, length, true};
}

bool is_valid_utf8(std::string_view text) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    std::size_t offset = 0;
    while (offset < size) {
        // Text is mostly ASCII: skip eight such bytes at a time.
        while (size - offset >= 8) {
            std::uint64_t block;
            // Copied because the offset need not be aligned for a 64-bit read.
            std::memcpy(&block, bytes + offset, 8);
            // The mask tests every byte's top bit, so byte order does not matter. On a hit the
            // offset stays at the block's start, and the steps below advance one character before
            // blocks are tried again.
            if (block & 0x8080808080808080ull) break;
            offset += 8;
        }
        if (offset >= size) break;
        if (bytes[offset] < 0x80) {
            ++offset;
            continue;
        }
        auto next = code_point_at(text, offset);
        if (!next.valid) return false;
        offset += next.length;
    }
    return true;
}

// Expects a valid code point, since surrogates and values above U+10FFFF are not rejected here.
// U+20AC takes the three-byte branch and appends E2 82 AC.
void append_utf8(std::string& out, char32_t code_point) {
    if (code_point < 0x80) {
        out += static_cast<char>(code_point);
    } else if (code_point < 0x800) {
        out += static_cast<char>(0xC0 | (code_point >> 6));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else if (code_point < 0x10000) {
        out += static_cast<char>(0xE0 | (code_point >> 12));
        out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code_point >> 18));
        out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    }
}

} // namespace qv::tools
