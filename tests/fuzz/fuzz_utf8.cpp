// UTF-8 reading: every form of the check this processor runs agrees with the one-by-one form;
// what to_valid_utf8 gives is valid (and unchanged for valid input); reading character by
// character covers the text and counts as count_characters does; trimming keeps a middle part.
#include "base/utf8.hpp"
#include "tests/fuzz/fuzz_check.hpp"

#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qv::base;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const bool valid = detail::is_valid_utf8_one_by_one(text);
    for (const auto& form : detail::utf8_checks_of_this_processor())
        QV_FUZZ_REQUIRE(form.check(text) == valid);
    QV_FUZZ_REQUIRE(is_valid_utf8(text) == valid);

    const std::string repaired = to_valid_utf8(text);
    QV_FUZZ_REQUIRE(is_valid_utf8(repaired));
    if (valid) QV_FUZZ_REQUIRE(repaired == text);

    std::size_t characters = 0;
    bool all_valid = true;
    for (std::size_t offset = 0; offset < text.size(); ++characters) {
        auto at = code_point_at(text, offset);
        QV_FUZZ_REQUIRE(at.length >= 1 && offset + at.length <= text.size());
        if (!at.valid) QV_FUZZ_REQUIRE(at.length == 1 && at.code_point == U'\uFFFD');
        all_valid = all_valid && at.valid;
        offset += at.length;
    }
    QV_FUZZ_REQUIRE(all_valid == valid);
    QV_FUZZ_REQUIRE(count_characters(text) == characters);
    QV_FUZZ_REQUIRE(first_characters(text, characters) == text);

    const auto trimmed = trim_white_space(text);
    QV_FUZZ_REQUIRE(trimmed.empty() || (trimmed.data() >= text.data() &&
                                        trimmed.data() + trimmed.size() <= text.data() + text.size()));
    return 0;
}
