// The GBK and windows-1252 codecs of the WHATWG Encoding Standard, strict both ways: a
// decode that meets a malformed sequence and an encode that meets a character the encoding
// cannot express give nothing, never a substitute.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qv::tools {

// GBK decoding is the GB18030 decoder: single bytes, 80 as U+20AC, two-byte pairs and the
// four-byte forms. Gives UTF-8 text.
[[nodiscard]] std::optional<std::string> gbk_decode(std::string_view bytes);

// GBK encoding: ASCII as itself, U+20AC as 80, everything else through the two-byte table
// only. `text` is UTF-8.
[[nodiscard]] std::optional<std::string> gbk_encode(std::string_view text);

// windows-1252 maps every byte to a character, so decoding cannot fail.
[[nodiscard]] std::string windows1252_decode(std::string_view bytes);
[[nodiscard]] std::optional<std::string> windows1252_encode(std::string_view text);

} // namespace qv::tools
