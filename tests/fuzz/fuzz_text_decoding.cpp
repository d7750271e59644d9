// Decoding a file's bytes as text: what decodes is valid UTF-8, and text read from a file with
// a byte order mark (or as plain UTF-8) reads back the same after it is written in the
// encoding it was found in. GBK and windows-1252 have no mark, so the bytes written back may
// be recognised as another encoding; there only the UTF-8 promise is checked.
#include "base/utf8.hpp"
#include "core/tools/text_encoding.hpp"
#include "tests/fuzz/fuzz_check.hpp"

#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace tools = qv::tools;
    auto decoded = tools::decode_text_file(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!decoded) return 0;
    QV_FUZZ_REQUIRE(qv::base::is_valid_utf8(decoded->text));
    const std::string written = tools::encode_as_read(decoded->text, decoded->encoding);
    auto again = tools::decode_text_file(std::string_view(written));
    QV_FUZZ_REQUIRE(again.has_value());
    QV_FUZZ_REQUIRE(qv::base::is_valid_utf8(again->text));
    if (decoded->encoding != tools::TextEncoding::Gbk &&
        decoded->encoding != tools::TextEncoding::Windows1252) {
        QV_FUZZ_REQUIRE(again->text == decoded->text);
    }
    return 0;
}
