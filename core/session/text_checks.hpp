// Small text rules shared by the session's readers of user-supplied texts (pins, pairing
// codes, stored key seeds, environment values).
#pragma once

#include <string_view>

namespace qv::session {

// Removes Unicode white space (the White_Space property: tab to carriage return, space,
// U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000) from
// both ends of a UTF-8 text. Bytes that are not valid UTF-8 are never removed.
[[nodiscard]] std::string_view trim_white_space(std::string_view text);

// True when the bytes are well-formed UTF-8 (no overlong forms, no surrogates, nothing
// above U+10FFFF).
[[nodiscard]] bool is_valid_utf8(std::string_view bytes);

} // namespace qv::session
