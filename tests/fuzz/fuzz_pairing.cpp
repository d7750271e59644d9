// Codes a user pastes or downloads: pairing codes, and installer codes found in a file name,
// which are always two groups of four upper-case letters or digits.
#include "core/session/pairing.hpp"
#include "tests/fuzz/fuzz_check.hpp"

#include <cctype>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace session = qv::session;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)session::parse_pairing_code(text);
    if (auto code = session::installer_code_from_name(text)) {
        QV_FUZZ_REQUIRE(code->size() == 9 && (*code)[4] == '-');
        for (std::size_t i = 0; i < code->size(); ++i) {
            if (i == 4) continue;
            const auto c = static_cast<unsigned char>((*code)[i]);
            QV_FUZZ_REQUIRE(std::isdigit(c) || std::isupper(c));
        }
    }
    return 0;
}
