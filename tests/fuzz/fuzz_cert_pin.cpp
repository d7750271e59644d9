// A certificate pin as the user pastes it: one that reads is its digest's 64 hexadecimal
// digits (either case), with only white space around them.
#include "core/session/pinned_cert.hpp"
#include "tests/fuzz/fuzz_check.hpp"

#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto digest = qv::session::parse_cert_pin(text);
    if (!digest) return 0;
    std::string hex;
    for (auto byte : *digest) {
        constexpr char digits[] = "0123456789abcdef";
        hex += digits[byte >> 4];
        hex += digits[byte & 15];
    }
    std::string lowered;
    for (char c : text) lowered += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    QV_FUZZ_REQUIRE(lowered.find(hex) != std::string::npos);
    return 0;
}
