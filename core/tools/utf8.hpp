// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qv::tools {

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

} // namespace qv::tools
