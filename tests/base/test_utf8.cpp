// The one UTF-8 module: a table of texts read by every form of the check, the lossy reading and
// the character counts; the text rules (white space, trimming); and every form of the check that
// this processor runs against a plain character-by-character reading with code_point_at, for
// every sequence of one or two bytes and the longer ones of every lead with the bytes at the
// edges of the ranges that matter, each placed across the edges of the checks' blocks of 16, 32
// and 64 bytes, and for random mixed text.
#include "base/utf8.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <random>

namespace {

bool valid_one_by_one(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        auto next = qv::base::code_point_at(text, at);
        if (!next.valid) return false;
        at += next.length;
    }
    return true;
}

const std::vector<qv::base::detail::Utf8Check>& checks() {
    static const auto forms = qv::base::detail::utf8_checks_of_this_processor();
    return forms;
}

void expect_same_verdict(const std::string& sequence) {
    for (std::size_t before : {0, 15, 31, 63}) {
        for (std::size_t after : {0, 70}) {
            const std::string text = std::string(before, 'a') + sequence + std::string(after, 'z');
            const bool valid = valid_one_by_one(text);
            const std::string where = "bytes of the sequence: " + testing::PrintToString(sequence) + ", " +
                                      std::to_string(before) + " before, " + std::to_string(after) + " after";
            ASSERT_EQ(qv::base::is_valid_utf8(text), valid) << where;
            for (const auto& form : checks()) ASSERT_EQ(form.check(text), valid) << form.name << "; " << where;
        }
    }
}

// U+FFFD, as the lossy reading writes it for each byte that starts no valid sequence.
#define U_FFFD "\xEF\xBF\xBD"

TEST(Utf8, reads_a_table_of_texts_strictly_and_replaces_each_bad_byte_alone) {
    struct Case {
        std::string bytes;
        bool valid;
        std::string lossy;       // to_valid_utf8
        std::size_t characters;  // count_characters
    };
    const Case cases[] = {
        {"", true, "", 0},
        {"plain \xc3\xa9 \xf0\x9f\x98\x80", true, "plain \xc3\xa9 \xf0\x9f\x98\x80", 9},
        {"plain ascii text that is longer than eight bytes", true,
         "plain ascii text that is longer than eight bytes", 48},
        {"\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF", 1}, // U+10FFFF, the last
        {"\xED\x9F\xBF", true, "\xED\x9F\xBF", 1},         // U+D7FF, just below the surrogates
        {"\xEF\xBF\xBD", true, "\xEF\xBF\xBD", 1},         // U+FFFD itself is kept
        {std::string("a\0b", 3), true, std::string("a\0b", 3), 3},
        {"\xc0\xaf", false, U_FFFD U_FFFD, 2}, // overlong
        {"\xC0\xAF", false, U_FFFD U_FFFD, 2},
        {"\xE0\x80\xAF", false, U_FFFD U_FFFD U_FFFD, 3},
        {"\xF0\x80\x80\xAF", false, U_FFFD U_FFFD U_FFFD U_FFFD, 4},
        {"\xed\xa0\x80", false, U_FFFD U_FFFD U_FFFD, 3}, // surrogate
        {"\xf4\x90\x80\x80", false, U_FFFD U_FFFD U_FFFD U_FFFD, 4}, // above U+10FFFF
        {"\xF5\x80\x80\x80", false, U_FFFD U_FFFD U_FFFD U_FFFD, 4},
        {"\xe2\x82", false, U_FFFD U_FFFD, 2}, // cut short
        {"\xe2\x82" "A", false, U_FFFD U_FFFD "A", 3}, // cut by a character
        {"\x80", false, U_FFFD, 1},
        {"ok\xE4\xBD", false, "ok" U_FFFD U_FFFD, 4},
        {"abcdefgh\xFF", false, "abcdefgh" U_FFFD, 9},
        {"\xff\xfe\xc3\xa9", false, U_FFFD U_FFFD "\xc3\xa9", 3},
    };
    for (const Case& c : cases) {
        const std::string name = testing::PrintToString(c.bytes);
        EXPECT_EQ(qv::base::is_valid_utf8(c.bytes), c.valid) << name;
        for (const auto& form : checks()) EXPECT_EQ(form.check(c.bytes), c.valid) << form.name << ": " << name;
        EXPECT_EQ(qv::base::to_valid_utf8(c.bytes), c.lossy) << name;
        EXPECT_EQ(qv::base::count_characters(c.bytes), c.characters) << name;
    }
}

TEST(Utf8, reads_one_character_and_writes_each_length_back) {
    const auto e_acute = qv::base::code_point_at("x\xc3\xa9", 1);
    EXPECT_EQ(e_acute.code_point, U'\u00E9');
    EXPECT_EQ(e_acute.length, 2u);
    EXPECT_TRUE(e_acute.valid);
    const auto cut = qv::base::code_point_at("\xe2\x82" "A", 0);
    EXPECT_EQ(cut.code_point, U'\uFFFD');
    EXPECT_EQ(cut.length, 1u);
    EXPECT_FALSE(cut.valid);
    for (const char32_t code_point : {0x00u, 0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xD7FFu, 0xE000u, 0xFFFFu,
                                      0x10000u, 0x10FFFFu}) {
        std::string text;
        qv::base::append_utf8(text, code_point);
        const auto read = qv::base::code_point_at(text, 0);
        EXPECT_TRUE(read.valid) << std::hex << static_cast<unsigned>(code_point);
        EXPECT_EQ(read.code_point, code_point);
        EXPECT_EQ(read.length, text.size());
    }
}

TEST(Utf8, first_characters_cuts_between_characters) {
    EXPECT_EQ(qv::base::first_characters("\xc3\xa9\xc3\xa9\xc3\xa9 Ana", 2), "\xc3\xa9\xc3\xa9");
    EXPECT_EQ(qv::base::first_characters("ab", 5), "ab");
    EXPECT_EQ(qv::base::first_characters("ab", 0), "");
    EXPECT_EQ(qv::base::first_characters("\xff" "a", 1), "\xff");
}

TEST(TextChecks, trims_unicode_white_space_but_never_broken_bytes) {
    using qv::base::trim_white_space;
    EXPECT_EQ(trim_white_space(" \t\r\n abc \n"), "abc");
    EXPECT_EQ(trim_white_space("\xc2\xa0" "abc" "\xe3\x80\x80"), "abc"); // U+00A0, U+3000
    EXPECT_EQ(trim_white_space("\xe2\x80\xa8x y\xe2\x80\x89"), "x y");    // U+2028, U+2009
    EXPECT_EQ(trim_white_space("\xe2\x80\x8b" "a"), "\xe2\x80\x8b" "a"); // U+200B is not space
    EXPECT_EQ(trim_white_space(" \xff "), "\xff");
    EXPECT_EQ(trim_white_space(" \xa0"), "\xa0"); // a lone continuation byte stays
    EXPECT_EQ(trim_white_space(" \n "), "");
    EXPECT_EQ(trim_white_space("a\xc2\x85\xe1\x9a\x80"), "a"); // U+0085, U+1680
}

TEST(TextChecks, white_space_is_the_unicode_property) {
    for (const char32_t c : {0x09u, 0x0Du, 0x20u, 0x85u, 0xA0u, 0x1680u, 0x2000u, 0x200Au, 0x2028u,
                             0x2029u, 0x202Fu, 0x205Fu, 0x3000u})
        EXPECT_TRUE(qv::base::is_white_space(c)) << std::hex << static_cast<unsigned>(c);
    for (const char32_t c : {0x08u, 0x0Eu, 0x1Fu, 0x41u, 0x84u, 0x200Bu, 0x2027u, 0x202Au, 0xFEFFu})
        EXPECT_FALSE(qv::base::is_white_space(c)) << std::hex << static_cast<unsigned>(c);
}

TEST(Utf8Check, agrees_with_a_character_by_character_reading) {
    const int edges[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xE0, 0xFF};
    for (int first = 0x80; first < 0x100; ++first) {
        expect_same_verdict(std::string(1, static_cast<char>(first)));
        for (int second = 0; second < 0x100; ++second) {
            const std::string two = {static_cast<char>(first), static_cast<char>(second)};
            expect_same_verdict(two);
            if (first < 0xE0 || std::find(std::begin(edges), std::end(edges), second) == std::end(edges)) continue;
            for (int third : edges) {
                expect_same_verdict(two + static_cast<char>(third));
                if (first < 0xF0) continue;
                for (int fourth : {0x41, 0x80, 0xBF, 0xC0}) {
                    expect_same_verdict(two + static_cast<char>(third) + static_cast<char>(fourth));
                }
            }
        }
    }
    // Mixed text of random characters and random bytes.
    std::mt19937 random(7);
    for (int round = 0; round < 5000; ++round) {
        std::string text;
        const std::size_t length = random() % 200;
        for (std::size_t i = 0; i < length; ++i) {
            const unsigned pick = random() % 8;
            if (pick < 5) text += static_cast<char>('a' + random() % 26);
            else if (pick == 5) text += std::string("\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80").substr(random() % 9); // may start mid-character
            else text += static_cast<char>(random() % 256);
        }
        const bool valid = valid_one_by_one(text);
        ASSERT_EQ(qv::base::is_valid_utf8(text), valid) << testing::PrintToString(text);
        for (const auto& form : checks()) ASSERT_EQ(form.check(text), valid) << form.name << ": " << testing::PrintToString(text);
    }
}

} // namespace
