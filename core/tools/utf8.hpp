// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qv::tools {

[[nodiscard]] bool is_valid_utf8(std::string_view bytes);

namespace detail {
// The check one sequence at a time, which is_valid_utf8 uses where the processor lacks the
// byte shuffles of its faster form. Exposed so that both forms are tested on any machine.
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

} // namespace qv::tools
