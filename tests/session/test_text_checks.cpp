#include "core/session/text_checks.hpp"

#include <gtest/gtest.h>

namespace qv::session {
namespace {

TEST(TextChecks, trims_unicode_white_space_but_never_broken_bytes) {
    EXPECT_EQ(trim_white_space(" \t\r\n abc \n"), "abc");
    EXPECT_EQ(trim_white_space("\xc2\xa0" "abc" "\xe3\x80\x80"), "abc"); // U+00A0, U+3000
    EXPECT_EQ(trim_white_space("\xe2\x80\xa8x y\xe2\x80\x89"), "x y");    // U+2028, U+2009
    EXPECT_EQ(trim_white_space("\xe2\x80\x8b" "a"), "\xe2\x80\x8b" "a"); // U+200B is not space
    EXPECT_EQ(trim_white_space(" \xff "), "\xff");
    EXPECT_EQ(trim_white_space(" \xa0"), "\xa0"); // a lone continuation byte stays
    EXPECT_EQ(trim_white_space(" \n "), "");
}

TEST(TextChecks, accepts_only_well_formed_utf8) {
    EXPECT_TRUE(is_valid_utf8(""));
    EXPECT_TRUE(is_valid_utf8("plain \xc3\xa9 \xf0\x9f\x98\x80"));
    EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));         // overlong
    EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));     // surrogate
    EXPECT_FALSE(is_valid_utf8("\xf4\x90\x80\x80")); // above U+10FFFF
    EXPECT_FALSE(is_valid_utf8("\xe2\x82"));         // cut short
}

} // namespace
} // namespace qv::session
