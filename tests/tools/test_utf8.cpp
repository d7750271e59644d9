// Every form of the UTF-8 check that this processor runs, against a plain character-by-character
// reading with code_point_at: for every sequence of one or two bytes and the longer ones of
// every lead with the bytes at the edges of the ranges that matter, each placed across the
// edges of the checks' blocks of 16, 32 and 64 bytes, and for random mixed text.
#include "core/tools/utf8.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <random>

namespace {

bool valid_one_by_one(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        auto next = qv::tools::code_point_at(text, at);
        if (!next.valid) return false;
        at += next.length;
    }
    return true;
}

const std::vector<qv::tools::detail::Utf8Check>& checks() {
    static const auto forms = qv::tools::detail::utf8_checks_of_this_processor();
    return forms;
}

void expect_same_verdict(const std::string& sequence) {
    for (std::size_t before : {0, 15, 31, 63}) {
        for (std::size_t after : {0, 70}) {
            const std::string text = std::string(before, 'a') + sequence + std::string(after, 'z');
            const bool valid = valid_one_by_one(text);
            const std::string where = "bytes of the sequence: " + testing::PrintToString(sequence) + ", " +
                                      std::to_string(before) + " before, " + std::to_string(after) + " after";
            ASSERT_EQ(qv::tools::is_valid_utf8(text), valid) << where;
            for (const auto& form : checks()) ASSERT_EQ(form.check(text), valid) << form.name << "; " << where;
        }
    }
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
        ASSERT_EQ(qv::tools::is_valid_utf8(text), valid) << testing::PrintToString(text);
        for (const auto& form : checks()) ASSERT_EQ(form.check(text), valid) << form.name << ": " << testing::PrintToString(text);
    }
}

} // namespace
