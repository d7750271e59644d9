/*
 * Checks the base64 codec both ways: bytes are encoded and compared with fixed text, and that text
 * is decoded back under an explicit alphabet and padding rule. A second table holds spellings that
 * the decoder has to turn down, so one byte sequence has one accepted text per alphabet and
 * padding rule.
 */
#include "core/session/base64.hpp"

#include <gtest/gtest.h>

namespace qv::session {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

TEST(Base64, encodes_the_standard_test_vectors) {
    // The last row is there for the two symbols that differ between alphabets: 0xFB 0xFF splits
    // into the six-bit groups 62, 63 and 60, which are +, / and 8.
    const std::pair<std::string_view, std::string_view> vectors[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
        {"\xfb\xff", "+/8="},
    };
    for (const auto& [plain, encoded] : vectors) {
        EXPECT_EQ(encode_base64(bytes_of(plain)), encoded);
        const auto decoded = decode_base64(encoded, Base64Alphabet::standard, Base64Padding::required);
        ASSERT_TRUE(decoded.has_value()) << encoded;
        EXPECT_EQ(*decoded, bytes_of(plain));
    }
}

TEST(Base64, refuses_every_non_canonical_spelling) {
    struct Case {
        std::string_view text;
        Base64Alphabet alphabet;
        Base64Padding padding;
    };
    const auto standard = Base64Alphabet::standard;
    const auto url = Base64Alphabet::url;
    const auto padded = Base64Padding::required;
    const auto unpadded = Base64Padding::refused;
    // "Zh==" and "Zm9=" have the right length but leave non-zero bits after the last whole byte: h
    // is 33 (100001), where canonical "Zg==" has g, 32 (100000).
    const Case refused[] = {
        {"abc", standard, padded},   {"Zg", standard, padded},    {"Zg=", standard, padded},
        {"Zh==", standard, padded},  {"Zm9=", standard, padded},  {"Z===", standard, padded},
        {"====", standard, padded},  {"Zg==Zg==", standard, padded}, {"Zm 9v", standard, padded},
        {"-_8=", standard, padded},  {"+/8", url, unpadded},       {"Zg==", url, unpadded},
        {"Z", url, unpadded},        {"Zh", url, unpadded},
    };
    for (const auto& c : refused) {
        EXPECT_FALSE(decode_base64(c.text, c.alphabet, c.padding).has_value()) << c.text;
    }
    const auto url_bytes = decode_base64("-_8", url, unpadded);
    ASSERT_TRUE(url_bytes.has_value());
    EXPECT_EQ(*url_bytes, bytes_of("\xfb\xff"));
}

} // namespace
} // namespace qv::session
