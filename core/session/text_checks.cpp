/*
 * Decodes UTF-8 strictly, one sequence at a time, and builds two text rules on that decoder. The
 * validity check walks forward over the whole text; the trimmer takes sequences off the front,
 * then off the back. Both stop at the first bytes that do not decode. The trimmed result is a view
 * into the caller's bytes, so those must outlive it.
 */
#include "core/session/text_checks.hpp"

#include <cstdint>
#include <optional>

namespace qv::session {
namespace {

struct Decoded {
    char32_t code_point;
    std::size_t length;
};

// Decodes the well-formed UTF-8 sequence at the start of `bytes`, or nothing.
std::optional<Decoded> decode_first(std::string_view bytes) {
    if (bytes.empty()) {
        return std::nullopt;
    }
    const auto lead = static_cast<unsigned char>(bytes[0]);
    if (lead < 0x80) {
        return Decoded{lead, 1};
    }
    std::size_t length = 0;
    char32_t code_point = 0;
    // The smallest code point that needs this length. C0 80 would decode to 0, below 0x80, and is
    // refused as overlong.
    char32_t minimum = 0;
    if ((lead & 0xE0) == 0xC0) {
        length = 2, code_point = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, code_point = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, code_point = lead & 0x07, minimum = 0x10000;
    } else {
        return std::nullopt;
    }
    if (bytes.size() < length) {
        return std::nullopt;
    }
    for (std::size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(bytes[i]);
        if ((next & 0xC0) != 0x80) {
            return std::nullopt;
        }
        // Each continuation byte adds six bits: C2 A0 starts as 0x02 and becomes (0x02 << 6) |
        // 0x20 = 0xA0, the no-break space.
        code_point = (code_point << 6) | (next & 0x3F);
    }
    if (code_point < minimum || code_point > 0x10FFFF ||
        (code_point >= 0xD800 && code_point <= 0xDFFF)) {
        return std::nullopt;
    }
    return Decoded{code_point, length};
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

} // namespace

std::string_view trim_white_space(std::string_view text) {
    while (true) {
        const auto first = decode_first(text);
        if (!first || !is_white_space(first->code_point)) {
            break;
        }
        text.remove_prefix(first->length);
    }
    while (!text.empty()) {
        // A UTF-8 sequence is at most four bytes: find where the last one starts.
        std::size_t start = text.size() - 1;
        while (start > 0 && text.size() - start < 4 &&
               (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
            --start;
        }
        const auto last = decode_first(text.substr(start));
        // The sequence must end exactly where the text ends. With a space followed by a stray
        // 0x80, start lands on the space, which decodes with length 1 of 2 bytes, so nothing is
        // removed.
        if (!last || start + last->length != text.size() || !is_white_space(last->code_point)) {
            break;
        }
        text.remove_suffix(last->length);
    }
    return text;
}

bool is_valid_utf8(std::string_view bytes) {
    while (!bytes.empty()) {
        const auto first = decode_first(bytes);
        if (!first) {
            return false;
        }
        bytes.remove_prefix(first->length);
    }
    return true;
}

} // namespace qv::session
