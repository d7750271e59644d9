// Text files in the encodings they are found in: decoding a file's bytes into UTF-8 text,
// remembering which of six encodings they were in, and turning edited text back into bytes
// of that encoding. What decoding refuses is binary content, for read_bytes.
#pragma once

#include "base/error.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv::tools {

enum class TextEncoding : std::uint8_t {
    Utf8,        // no byte order mark
    Utf8Bom,     // EF BB BF
    Utf16Le,     // FF FE
    Utf16Be,     // FE FF
    Gbk,         // WHATWG GBK (decoded by the GB18030 decoder)
    Windows1252, // WHATWG windows-1252
};

struct DecodedText {
    std::string text; // UTF-8, without the byte order mark that was stripped
    TextEncoding encoding;
};

// The first rule that applies decides: a UTF-8 mark, a UTF-16 mark, plain UTF-8, the control
// byte test, GBK when its pairs outnumber stray bytes ten to one, windows-1252.
[[nodiscard]] Result<DecodedText> decode_text_file(std::string_view bytes);
// The same, reusing the buffer as the text when it is plain UTF-8 (the common, large case).
[[nodiscard]] Result<DecodedText> decode_text_file(std::string&& bytes);

// decode_text_file without the reason: a file that is not text simply has no text.
[[nodiscard]] std::optional<DecodedText> try_decode_text(std::string bytes);

// The text as bytes of `encoding`, mark included. Text that GBK or windows-1252 cannot
// express comes out whole as UTF-8 with a mark instead: nothing is lost or substituted.
[[nodiscard]] std::string encode_as_read(std::string_view text, TextEncoding encoding);

} // namespace qv::tools
