// The one base64: the standard test vectors both ways, every variant's encoding, and a table of
// the spellings that strict decoding refuses (those a stored key seed, a pairing code, a public
// key or a signature might arrive in).
#include "base/base64.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace qv::base {
namespace {

// Converts char by char; where char is signed, \xfb is -5 and becomes 251, the same byte again.
std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

TEST(Base64, encodes_the_standard_test_vectors) {
    // The last pair reaches the two symbols in which the alphabets differ: 0xfb 0xff splits into
    // the six-bit values 62, 63 and 60, written "+/8", and one "=" fills the group.
    const std::pair<std::string_view, std::string_view> vectors[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
        {"\xfb\xff", "+/8="},
    };
    for (const auto& [plain, encoded] : vectors) {
        // Called with bytes and then with text, both times without naming a variant, so the
        // defaults must be the standard alphabet with padding.
        EXPECT_EQ(encode_base64(bytes_of(plain)), encoded);
        EXPECT_EQ(encode_base64(plain), encoded);
        const auto decoded = decode_base64(encoded, Base64Alphabet::standard, Base64Padding::required);
        // For the empty text this must hold too: it decodes to a value with no bytes, not to an
        // error.
        ASSERT_TRUE(decoded.has_value()) << encoded;
        EXPECT_EQ(*decoded, bytes_of(plain));
    }
}

TEST(Base64, encodes_and_reads_back_every_variant) {
    struct Case {
        std::string_view plain;
        Base64Alphabet alphabet;
        Base64Padding padding;
        std::string_view encoded;
    };
    const auto standard = Base64Alphabet::standard;
    const auto url = Base64Alphabet::url;
    const auto padded = Base64Padding::required;
    const auto unpadded = Base64Padding::refused;
    // Three bytes make four symbols with nothing left over, so the last two rows can fill a group
    // with one value: 0xfb 0xef 0xbe is 62 four times, and 0xff 0xff 0xff is 63 four times.
    const Case cases[] = {
        {"\xfb\xff", url, unpadded, "-_8"},      {"\xfb\xff", url, padded, "-_8="},
        {"\xfb\xff", standard, unpadded, "+/8"}, {"f", url, unpadded, "Zg"},
        {"foo", url, unpadded, "Zm9v"},          {"", url, unpadded, ""},
        {"\xfb\xef\xbe", url, unpadded, "----"},  {"\xff\xff\xff", standard, padded, "////"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encode_base64(c.plain, c.alphabet, c.padding), c.encoded) << c.encoded;
        const auto decoded = decode_base64(c.encoded, c.alphabet, c.padding);
        ASSERT_TRUE(decoded.has_value()) << c.encoded;
        EXPECT_EQ(*decoded, bytes_of(c.plain));
    }
    // Every byte value at every place of a group, through every variant.
    std::string all;
    // 770 bytes. 7 shares no factor with 256, so every run of 256 steps yields each value once,
    // and as 256 leaves 1 when divided by 3, a value moves on one place in the group with each
    // run: 0 comes at i = 0, 256 and 512, which are places 0, 1 and 2.
    for (int i = 0; i < 256 * 3 + 2; ++i) all += static_cast<char>(i * 7 % 256);
    for (const auto alphabet : {standard, url}) {
        for (const auto padding : {padded, unpadded}) {
            // 770, 769 and 768 bytes end in a group of two bytes, of one byte, and in a full
            // group, which covers each padding length.
            for (std::size_t size : {all.size(), all.size() - 1, all.size() - 2}) {
                const std::string_view plain(all.data(), size);
                const auto decoded = decode_base64(encode_base64(plain, alphabet, padding), alphabet, padding);
                ASSERT_TRUE(decoded.has_value());
                EXPECT_EQ(*decoded, bytes_of(plain));
            }
        }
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
    // Some rows look well formed but carry stray bits. "f" is "Zg==", where g is 32 (100000) and
    // its low four bits are unused; h is 33 (100001), so "Zh==" would be a second spelling of the
    // same byte. In "Zm9=" the 9 is 61 (111101), whose low two bits should be zero.
    const Case refused[] = {
        {"abc", standard, padded},   {"Zg", standard, padded},    {"Zg=", standard, padded},
        {"Zh==", standard, padded},  {"Zm9=", standard, padded},  {"Z===", standard, padded},
        {"====", standard, padded},  {"Zg==Zg==", standard, padded}, {"Zm 9v", standard, padded},
        {"-_8=", standard, padded},  {"+/8", url, unpadded},       {"Zg==", url, unpadded},
        {"Z", url, unpadded},        {"Zh", url, unpadded},
        // Spellings a public key or a signature might arrive in: each is refused whole.
        {"Zm9v\n", standard, padded},   {"Zm9v\nZm9v", standard, padded}, {" Zm9v", standard, padded},
        {"Zm9v====Zm9v", standard, padded}, {"Zm9vYg", standard, padded},  {"Zm9vYg=", standard, padded},
        {"Zm9vYh==", standard, padded}, {"Zm9vYmF=", standard, padded},   {"Zm9vYmE", standard, padded},
        {"Zm9v\r\n", url, unpadded},    {"Zm9v.", url, unpadded},
    };
    for (const auto& c : refused) {
        EXPECT_FALSE(decode_base64(c.text, c.alphabet, c.padding).has_value()) << c.text;
    }
    // The counterpart to the refusals: the same symbols are accepted once the alphabet and the
    // padding fit.
    const auto url_bytes = decode_base64("-_8", url, unpadded);
    ASSERT_TRUE(url_bytes.has_value());
    EXPECT_EQ(*url_bytes, bytes_of("\xfb\xff"));
}

TEST(Base64, names_what_is_wrong) {
    // Offsets count from the start of the whole text, not of the group: in "Zm9vZm*v" the "*" is
    // at 4 + 2 = 6. A misplaced "=" is reported as a padding fault, not as an invalid character.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"abc", "invalid base64 length 3"},
        {"Zg=a", "invalid base64 padding"},
        {"Zm*v", "invalid base64 character at offset 2"},
        {"Zh==", "base64 has trailing bits set"},
        // The same faults after whole good groups, and in the last group of three characters.
        {"Zm9vZm*v", "invalid base64 character at offset 6"},
        {"Zm9vZm9vZh==", "base64 has trailing bits set"},
        {"Zm9vZm9=", "base64 has trailing bits set"},
        {"Zm9vZ-8=", "invalid base64 character at offset 5"},
        {"Zm9v=m9v", "invalid base64 padding"},
    };
    for (const auto& [text, error] : cases) {
        const auto decoded = decode_base64(text);
        ASSERT_FALSE(decoded.has_value()) << text;
        EXPECT_EQ(decoded.error().text(), error);
    }
}

} // namespace
} // namespace qv::base
