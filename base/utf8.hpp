// UTF-8, read strictly: no overlong forms, no surrogates, nothing above U+10FFFF. The one home
// of the check, the character-by-character reading and the small text rules built on them.
//
// Wherever a byte starts no valid sequence, the readers here take that one byte alone (and
// U+FFFD stands for it): a broken sequence of three bytes is three replacements, not one. Every
// caller relies on this, from the printable form of log lines to file paths shown as JSON.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qv::base {

[[nodiscard]] bool is_valid_utf8(std::string_view bytes);

namespace detail {
// The forms of the check that this processor can run, fastest first; is_valid_utf8 uses the
// first. Listed so that the tests check every form on any machine.
struct Utf8Check {
    std::string_view name;
    bool (*check)(std::string_view bytes);
};
[[nodiscard]] std::vector<Utf8Check> utf8_checks_of_this_processor();
[[nodiscard]] bool is_valid_utf8_one_by_one(std::string_view bytes);
} // namespace detail

struct CodePointAt {
    char32_t code_point; // U+FFFD when `valid` is false
    std::size_t length;  // bytes taken; 1 for a byte that starts no valid sequence
    bool valid;
};

// The character that starts at `offset` (which must be inside `text`).
[[nodiscard]] CodePointAt code_point_at(std::string_view text, std::size_t offset);

void append_utf8(std::string& out, char32_t code_point);

// Writes the UTF-8 form of `code_point` (at most U+10FFFF) at `out` and gives the end of what it
// wrote, at most four bytes on. For decoders that size their output once and fill it in place.
inline char* write_utf8(char* out, char32_t code_point) {
    if (code_point < 0x80) {
        *out++ = static_cast<char>(code_point);
    } else if (code_point < 0x800) {
        *out++ = static_cast<char>(0xC0 | (code_point >> 6));
        *out++ = static_cast<char>(0x80 | (code_point & 0x3F));
    } else if (code_point < 0x10000) {
        *out++ = static_cast<char>(0xE0 | (code_point >> 12));
        *out++ = static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (code_point & 0x3F));
    } else {
        *out++ = static_cast<char>(0xF0 | (code_point >> 18));
        *out++ = static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
        *out++ = static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (code_point & 0x3F));
    }
    return out;
}

// The number of bytes at the start of `bytes` that are ASCII (below 80), sixteen at a time: the
// decoders copy such runs whole.
[[nodiscard]] std::size_t ascii_prefix_length(std::string_view bytes);

// The bytes as valid UTF-8: valid sequences are kept as they are, and each byte that starts no
// valid sequence becomes U+FFFD (EF BF BD).
[[nodiscard]] std::string to_valid_utf8(std::string_view bytes);

// The number of characters, a byte that starts no valid sequence counting as one.
[[nodiscard]] std::size_t count_characters(std::string_view text);

// The beginning of `text` that holds its first `count` characters (all of it when it has
// fewer), a byte that starts no valid sequence counting as one.
[[nodiscard]] std::string_view first_characters(std::string_view text, std::size_t count);

// Unicode White_Space: tab to carriage return, space, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
[[nodiscard]] bool is_white_space(char32_t c);

// Removes Unicode white space from both ends of a UTF-8 text, as a trim of text typed by a
// person should see it. Bytes that are not valid UTF-8 are never removed.
[[nodiscard]] std::string_view trim_white_space(std::string_view text);

} // namespace qv::base
