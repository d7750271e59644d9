// Base64 in every variant: decoding is strict, so a text that decodes is exactly what the
// encoder writes for its bytes; and any bytes encode to a text that decodes back to them.
#include "base/base64.hpp"
#include "tests/fuzz/fuzz_check.hpp"

#include <cstdint>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qv::base;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    for (auto alphabet : {Base64Alphabet::standard, Base64Alphabet::url}) {
        for (auto padding : {Base64Padding::required, Base64Padding::refused}) {
            if (auto bytes = decode_base64(text, alphabet, padding)) {
                QV_FUZZ_REQUIRE(encode_base64(*bytes, alphabet, padding) == text);
            }
            auto back = decode_base64(encode_base64(text, alphabet, padding), alphabet, padding);
            QV_FUZZ_REQUIRE(back && std::vector<std::uint8_t>(data, data + size) == *back);
        }
    }
    return 0;
}
