/*
 * Checks how a file's bytes are turned into UTF-8 text and written back in the encoding they came
 * in. decode_text_file picks an encoding by fixed rules and returns it with the text;
 * encode_as_read needs both to rebuild the bytes, and turns to UTF-8 with a mark when a legacy
 * encoding lacks a character. The GBK and Windows-1252 codecs are also called directly, since the
 * choice of encoding would keep some inputs from reaching them. Tables of single cases come first,
 * then walks over whole byte ranges, random input and characters placed around block boundaries.
 */
#include "base/utf8.hpp"
#include "core/tools/legacy_encodings.hpp"
#include "core/tools/text_encoding.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using qv::tools::DecodedText;
using qv::tools::TextEncoding;
using qv::tools::decode_text_file;
using qv::tools::encode_as_read;

namespace {

// Takes ints so that values from 0x80 up can be listed without a narrowing error where char is
// signed.
std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out += static_cast<char>(v);
    return out;
}

std::string repeat(const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

const std::string not_text =
    "not a text file (not UTF-8, GBK or Windows-1252); use read_bytes for binary files";

// `text` is the expected result in UTF-8, whatever encoding the input has.
struct DecodeCase {
    const char* name;
    std::string input;
    TextEncoding encoding;
    std::string text;
};

// A byte-order mark decides first, then valid UTF-8, and only after that is GBK weighed against
// Windows-1252. Because UTF-8 comes before the legacy encodings, NUL and control bytes are
// accepted there.
TEST(TextEncoding, decoding_picks_the_first_rule_that_applies) {
    const std::string ni_hao_utf8 = "\xE4\xBD\xA0"; // U+4F60, GBK C4 E3
    // The legacy choice rests on the ratio of GBK pairs to stray bytes: ten pairs and one stray
    // byte are GBK, nine and one are Windows-1252. A byte that GBK refuses, such as FF, rules it
    // out whatever the ratio. Only the first mark is removed; a second one stays in the text as
    // U+FEFF, or it would be lost on writing.
    const std::vector<DecodeCase> cases = {
        {"empty input", "", TextEncoding::Utf8, ""},
        {"UTF-8 mark alone", bytes({0xEF, 0xBB, 0xBF}), TextEncoding::Utf8Bom, ""},
        {"UTF-8 mark and text", "\xEF\xBB\xBFh\xC3\xA9", TextEncoding::Utf8Bom, "h\xC3\xA9"},
        {"second UTF-8 mark stays", "\xEF\xBB\xBF\xEF\xBB\xBF" "a", TextEncoding::Utf8Bom,
         "\xEF\xBB\xBF" "a"},
        {"UTF-16 LE mark alone", bytes({0xFF, 0xFE}), TextEncoding::Utf16Le, ""},
        {"UTF-16 BE mark alone", bytes({0xFE, 0xFF}), TextEncoding::Utf16Be, ""},
        {"UTF-16 LE pair", bytes({0xFF, 0xFE, 0x3D, 0xD8, 0x00, 0xDE}), TextEncoding::Utf16Le,
         "\xF0\x9F\x98\x80"},
        {"UTF-16 BE text with NUL", bytes({0xFE, 0xFF, 0x00, 0x41, 0x00, 0x00, 0x4F, 0x60}),
         TextEncoding::Utf16Be, std::string("A\0", 2) + ni_hao_utf8},
        {"second UTF-16 mark stays", bytes({0xFF, 0xFE, 0xFF, 0xFE}), TextEncoding::Utf16Le,
         "\xEF\xBB\xBF"},
        {"UTF-8 with NUL and controls", std::string("a\0b\x01", 4), TextEncoding::Utf8,
         std::string("a\0b\x01", 4)},
        {"UTF-16 without a mark reads as UTF-8", std::string("h\0i\0", 4), TextEncoding::Utf8,
         std::string("h\0i\0", 4)},
        {"one stray byte", bytes({0x68, 0xC3}), TextEncoding::Windows1252, "h\xC3\x83"},
        {"lone FF", bytes({0xFF}), TextEncoding::Windows1252, "\xC3\xBF"},
        {"one GBK pair", bytes({0xC4, 0xE3}), TextEncoding::Gbk, ni_hao_utf8},
        {"cut-off UTF-8 mark is a GBK pair", bytes({0xEF, 0xBB}), TextEncoding::Gbk, "\xE9\x94\x98"},
        {"ten pairs and one stray byte", repeat(bytes({0xC4, 0xE3}), 10) + bytes({0x80}),
         TextEncoding::Gbk, repeat(ni_hao_utf8, 10) + "\xE2\x82\xAC"},
        {"nine pairs and one stray byte", repeat(bytes({0xC4, 0xE3}), 9) + bytes({0x80}),
         TextEncoding::Windows1252,
         repeat("\xC3\x84\xC3\xA3", 9) + "\xE2\x82\xAC"},
        {"ten pairs and FF, which GBK refuses", repeat(bytes({0xC4, 0xE3}), 10) + bytes({0xFF}),
         TextEncoding::Windows1252, repeat("\xC3\x84\xC3\xA3", 10) + "\xC3\xBF"},
        {"form feed passes the control test", bytes({0x0C, 0x68, 0xC3}), TextEncoding::Windows1252,
         "\x0Ch\xC3\x83"},
        {"7F passes the control test", bytes({0x7F, 0xE9}), TextEncoding::Windows1252,
         "\x7F\xC3\xA9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A view leaves the case's input untouched. Handing over a string goes another way, which
        // plain_utf8_reuses_the_buffer_it_was_given checks.
        auto decoded = decode_text_file(std::string_view(c.input));
        ASSERT_TRUE(decoded.has_value()) << decoded.error().text();
        EXPECT_EQ(decoded->encoding, c.encoding);
        EXPECT_EQ(decoded->text, c.text);
    }
}

TEST(TextEncoding, decoding_refuses_with_exactly_one_of_four_texts) {
    // A mark binds the decoder: a broken rest is an error and is not tried as GBK or Windows-1252.
    // C0 80 is an overlong form of NUL and so no UTF-8. In the last three cases the bytes 01, 00
    // and 1B mark the input as binary. C4 E3 alone would be a GBK pair, but the 1B behind it is
    // enough to refuse.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {bytes({0xEF, 0xBB, 0xBF, 0xFF}), "not a text file (invalid UTF-8)"},
        {bytes({0xEF, 0xBB, 0xBF, 0xC0, 0x80}), "not a text file (invalid UTF-8)"},
        {bytes({0xFF, 0xFE, 0x41, 0x00, 0x42}), "not a text file (odd-length UTF-16)"},
        {bytes({0xFE, 0xFF, 0x00}), "not a text file (odd-length UTF-16)"},
        {bytes({0xFF, 0xFE, 0x3D, 0xD8, 0x3D, 0xD8}), "not a text file (invalid UTF-16)"},
        {bytes({0xFF, 0xFE, 0x00, 0xDE, 0x3D, 0xD8}), "not a text file (invalid UTF-16)"},
        {bytes({0xFE, 0xFF, 0xD8, 0x3D}), "not a text file (invalid UTF-16)"},
        {bytes({0x68, 0x01, 0xE9}), not_text},
        {bytes({0x00, 0xE9}), not_text},
        {bytes({0xC4, 0xE3, 0x1B}), not_text},
    };
    for (const auto& [input, error] : cases) {
        auto decoded = decode_text_file(std::string_view(input));
        ASSERT_FALSE(decoded.has_value()) << error;
        EXPECT_EQ(decoded.error().text(), error);
        // The variant that returns no error text must refuse the same inputs.
        EXPECT_FALSE(qv::tools::try_decode_text(input).has_value());
    }
}

TEST(TextEncoding, an_unchanged_file_is_written_back_byte_for_byte) {
    // Marks are dropped on decoding and put back on encoding, so a file that is only a mark must
    // not come back empty. Line ends of all three kinds are kept as they are.
    const std::vector<std::string> files = {
        "",
        bytes({0xEF, 0xBB, 0xBF}),
        bytes({0xFF, 0xFE}),
        bytes({0xFE, 0xFF}),
        bytes({0xFF, 0xFE, 0x3D, 0xD8, 0x00, 0xDE}),
        bytes({0xFE, 0xFF, 0xD8, 0x3D, 0xDE, 0x00, 0x00, 0x0A}),
        "\xEF\xBB\xBF\xEF\xBB\xBFline\r\nnext\n",
        "plain\r\nCRLF\rand CR\n",
        repeat(bytes({0xC4, 0xE3}), 10) + "\r\n",
        bytes({0x80, 0xC4, 0xE3}), // GBK's single-byte euro sign
    };
    for (const auto& file : files) {
        auto decoded = decode_text_file(std::string_view(file));
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(encode_as_read(decoded->text, decoded->encoding), file);
    }
}

TEST(TextEncoding, all_256_windows_1252_bytes_round_trip) {
    std::string all;
    for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
    // The C0 controls would make the input binary; test them apart from it.
    std::string high = all.substr(0x80);
    // Tab, line feed, form feed and carriage return are the control bytes added here, because they
    // do not count as a sign of binary data.
    high += "\t\n\x0C\r";
    for (int b = 0x20; b < 0x80; ++b) high += static_cast<char>(b);
    // Read as GBK, 80 stands alone, 81 to FE form 63 pairs and the FF that follows is refused. The
    // pairs alone would have favoured GBK, so it is the FF that makes this Windows-1252.
    auto decoded = decode_text_file(std::string_view(high));
    ASSERT_TRUE(decoded.has_value());
    ASSERT_EQ(decoded->encoding, TextEncoding::Windows1252);
    EXPECT_EQ(encode_as_read(decoded->text, TextEncoding::Windows1252), high);

    // Every byte, controls included, through the codec itself; 81 8D 8F 90 9D are C1 controls.
    std::string text = qv::tools::windows1252_decode(all);
    // The codec itself makes no judgement about binary data, so here all 256 bytes can go through,
    // NUL included.
    EXPECT_EQ(qv::tools::windows1252_encode(text), all);
    EXPECT_EQ(qv::tools::windows1252_decode(bytes({0x80, 0x81, 0x8D, 0x9F})),
              "\xE2\x82\xAC\xC2\x81\xC2\x8D\xC5\xB8");
    // U+0080 has no windows-1252 byte: 80 is the euro sign.
    EXPECT_FALSE(qv::tools::windows1252_encode("\xC2\x80").has_value());
}

TEST(TextEncoding, gbk_reads_the_euro_byte_pairs_and_four_byte_forms) {
    using qv::tools::gbk_decode;
    // GBK has two spellings of the euro sign, the single byte 80 and the pair A2 E3; both decode
    // to U+20AC.
    EXPECT_EQ(gbk_decode(bytes({0x80})), "\xE2\x82\xAC");
    EXPECT_EQ(gbk_decode(bytes({0xC4, 0xE3, 0xBA, 0xC3})), "\xE4\xBD\xA0\xE5\xA5\xBD");
    EXPECT_EQ(gbk_decode(bytes({0x81, 0x40})), "\xE4\xB8\x82");           // first pair, U+4E02
    EXPECT_EQ(gbk_decode(bytes({0xA1, 0xA1})), "\xE3\x80\x80");           // U+3000
    EXPECT_EQ(gbk_decode(bytes({0xA2, 0xE3})), "\xE2\x82\xAC");           // the euro as a pair
    EXPECT_EQ(gbk_decode(bytes({0x81, 0x30, 0x81, 0x30})), "\xC2\x80");   // U+0080
    EXPECT_EQ(gbk_decode(bytes({0x81, 0x35, 0xF4, 0x37})), "\xEE\x9F\x87"); // U+E7C7
    EXPECT_EQ(gbk_decode(bytes({0x84, 0x31, 0xA4, 0x39})), "\xEF\xBF\xBF"); // U+FFFF
    // Four-byte forms count like an odometer with 10, 126 and 10 steps in the last three bytes. 90
    // 30 81 30 has the index 15 * 12600 = 189000 and stands for U+10000. 94 39 FC 36 has the index
    // 251976, which is 62976 or F600 further on, giving U+1F600.
    EXPECT_EQ(gbk_decode(bytes({0x90, 0x30, 0x81, 0x30})), "\xF0\x90\x80\x80"); // U+10000
    EXPECT_EQ(gbk_decode(bytes({0x94, 0x39, 0xFC, 0x36})), "\xF0\x9F\x98\x80"); // U+1F600
    EXPECT_EQ(gbk_decode(bytes({0xE3, 0x32, 0x9A, 0x35})), "\xF4\x8F\xBF\xBF"); // U+10FFFF
    // The bad forms are a byte that is no lead, sequences cut off after one, two or three bytes,
    // 7F and FF in the place of a trail byte, a wrong third byte, and four-byte forms outside the
    // assigned ranges. 84 31 A5 30 comes right after U+FFFF, and E3 32 9A 36 right after U+10FFFF.
    for (std::string bad : {bytes({0xFF}), bytes({0xC4}), bytes({0x81, 0x7F}), bytes({0x81, 0xFF}),
                            bytes({0x81, 0x30}), bytes({0x81, 0x30, 0x81}),
                            bytes({0x81, 0x30, 0x7F, 0x30}), bytes({0x84, 0x31, 0xA5, 0x30}),
                            bytes({0xE3, 0x32, 0x9A, 0x36}), bytes({0xFE, 0x39, 0xFE, 0x39})})
        EXPECT_FALSE(gbk_decode(bad).has_value());
}

// The encoder knows less than the decoder: it writes no four-byte forms, so text decoded from them
// cannot be written back as GBK.
TEST(TextEncoding, gbk_writes_ascii_the_euro_byte_and_pairs_only) {
    using qv::tools::gbk_encode;
    EXPECT_EQ(gbk_encode("a\xE4\xBD\xA0"), bytes({'a', 0xC4, 0xE3}));
    // Of the two spellings the decoder accepts, the encoder picks the single byte.
    EXPECT_EQ(gbk_encode("\xE2\x82\xAC"), bytes({0x80}));
    EXPECT_EQ(gbk_encode("\xE3\x80\x80"), bytes({0xA1, 0xA1}));
    EXPECT_EQ(gbk_encode("\xE4\xB8\x82"), bytes({0x81, 0x40}));
    EXPECT_FALSE(gbk_encode("\xC2\x80").has_value());          // only a four-byte form
    EXPECT_FALSE(gbk_encode("\xF0\x9F\x98\x80").has_value());  // beyond the BMP
    EXPECT_FALSE(gbk_encode("\xEE\x97\xA5").has_value());      // U+E5E5
}

TEST(TextEncoding, text_the_encoding_cannot_hold_falls_back_to_utf8_with_a_mark) {
    const std::string emoji_text = "\xE4\xBD\xA0 \xF0\x9F\x98\x80\n";
    // One character without a GBK form moves the whole text to UTF-8, including the first
    // character, which has a pair. Nothing is replaced by a question mark, and the added mark lets
    // the next read recognise the new encoding at once.
    EXPECT_EQ(encode_as_read(emoji_text, TextEncoding::Gbk), "\xEF\xBB\xBF" + emoji_text);
    const std::string chinese_text = "caf\xC3\xA9 \xE4\xBD\xA0";
    EXPECT_EQ(encode_as_read(chinese_text, TextEncoding::Windows1252), "\xEF\xBB\xBF" + chinese_text);
    // The e with an acute accent has the single byte E9, so here the encoding is kept and no mark
    // is added.
    EXPECT_EQ(encode_as_read("caf\xC3\xA9", TextEncoding::Windows1252), "caf\xE9");

    // A four-byte GBK form decodes but has no GBK encoding: unchanged text comes back as UTF-8.
    // (81 and 81 count as two stray bytes, so twenty pairs keep the ratio.)
    const std::string four_byte = repeat(bytes({0xC4, 0xE3}), 20) + bytes({0x81, 0x30, 0x81, 0x30});
    auto decoded = decode_text_file(std::string_view(four_byte));
    ASSERT_TRUE(decoded.has_value());
    ASSERT_EQ(decoded->encoding, TextEncoding::Gbk);
    EXPECT_EQ(encode_as_read(decoded->text, TextEncoding::Gbk), "\xEF\xBB\xBF" + decoded->text);
}

TEST(TextEncoding, utf16_writes_the_mark_and_surrogate_pairs_in_byte_order) {
    const std::string text = "A\xF0\x9F\x98\x80";
    // U+1F600 less 10000 is F600. Its upper ten bits are 3D and its lower ten 200, which gives the
    // units D83D and DE00. In little-endian order D83D is written 3D D8.
    EXPECT_EQ(encode_as_read(text, TextEncoding::Utf16Le),
              bytes({0xFF, 0xFE, 0x41, 0x00, 0x3D, 0xD8, 0x00, 0xDE}));
    EXPECT_EQ(encode_as_read(text, TextEncoding::Utf16Be),
              bytes({0xFE, 0xFF, 0x00, 0x41, 0xD8, 0x3D, 0xDE, 0x00}));
    // The two UTF-8 kinds differ only in the mark, which is why the decoder has to report them as
    // separate encodings.
    EXPECT_EQ(encode_as_read(text, TextEncoding::Utf8Bom), "\xEF\xBB\xBF" + text);
    EXPECT_EQ(encode_as_read(text, TextEncoding::Utf8), text);
}

// Walks through 126 lead bytes with 190 trail bytes each, 23940 pairs. All must decode, and apart
// from one character all must encode to something that decodes to the same text.
TEST(TextEncoding, every_gbk_pair_encodes_back_to_a_pair_of_the_same_character) {
    int differing = 0;
    for (int lead = 0x81; lead <= 0xFE; ++lead) {
        for (int trail = 0x40; trail <= 0xFE; ++trail) {
            // 7F is no trail byte, so these pairs do not exist.
            if (trail == 0x7F) continue;
            const std::string pair = bytes({lead, trail});
            auto text = qv::tools::gbk_decode(pair);
            ASSERT_TRUE(text.has_value()) << lead << " " << trail;
            auto encoded = qv::tools::gbk_encode(*text);
            if (!encoded) {
                // Only the private-use character the encoder leaves out may fail.
                EXPECT_EQ(*text, "\xEE\x97\xA5");
                continue;
            }
            // Getting other bytes back is allowed only if they mean the same character: A2 E3 is
            // the euro sign and returns as 80.
            if (*encoded != pair) {
                // A character the table names twice goes back to its first pair (or to 80).
                ++differing;
                EXPECT_EQ(qv::tools::gbk_decode(*encoded), text);
            }
        }
    }
    // Keeps the exception small. An encoder that often chose another pair of equal meaning would
    // pass the check inside the loop but not this one.
    EXPECT_LT(differing, 10);
}

// A small deterministic generator, so that a failure names its input again on every run.
struct Lcg {
    // The whole state of the generator, so the same seed gives the same inputs in the same order.
    std::uint64_t state;
    unsigned next() {
        // Unsigned arithmetic wraps at 64 bits, which serves as the modulus of the generator.
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        // The low bits of such a generator repeat after short periods, so the upper 31 are used.
        return static_cast<unsigned>(state >> 33);
    }
};

TEST(TextEncoding, random_bytes_agree_with_the_byte_by_byte_validator_and_round_trip) {
    Lcg random{42};
    for (int round = 0; round < 3000; ++round) {
        std::string input;
        // Lengths run from 0 to 39, which includes empty input and inputs shorter than one
        // eight-byte block.
        const unsigned length = random.next() % 40;
        for (unsigned i = 0; i < length; ++i) {
            // Kinds 0 and 1 give a letter and the other two any byte, so about half the bytes are
            // certain to be ASCII letters.
            const unsigned kind = random.next() % 4;
            // Mostly ASCII letters, so that the eight-byte fast path is taken too.
            input += static_cast<char>(kind < 2 ? 'a' + random.next() % 26 : random.next() % 256);
        }
        bool valid = true;
        // Steps from one code point to the next by its length and stops at the first bad one. This
        // slow walk is the reference that the faster is_valid_utf8 must agree with.
        for (std::size_t i = 0; i < input.size() && valid;) {
            auto next = qv::base::code_point_at(input, i);
            valid = next.valid;
            i += next.length;
        }
        ASSERT_EQ(qv::base::is_valid_utf8(input), valid) << ::testing::PrintToString(input);
        auto decoded = decode_text_file(std::string_view(input));
        // GBK is left out because its round trip need not be exact: a four-byte form comes back as
        // UTF-8, and a character with two spellings as the preferred one. Input that is refused as
        // binary is no failure here and is passed over.
        if (decoded && (decoded->encoding == TextEncoding::Windows1252 ||
                        decoded->encoding == TextEncoding::Utf8 ||
                        decoded->encoding == TextEncoding::Utf8Bom ||
                        decoded->encoding == TextEncoding::Utf16Le ||
                        decoded->encoding == TextEncoding::Utf16Be))
            EXPECT_EQ(encode_as_read(decoded->text, decoded->encoding), input)
                << ::testing::PrintToString(input);
    }
}

TEST(TextEncoding, plain_utf8_reuses_the_buffer_it_was_given) {
    // 65536 characters are far too many for a string's inline storage, so the text lies on the
    // heap and its address can survive a move.
    std::string buffer(1 << 16, 'x');
    const char* storage = buffer.data();
    auto decoded = decode_text_file(std::move(buffer));
    ASSERT_TRUE(decoded.has_value());
    // The same address shows that the text was not copied. The old pointer is only compared, never
    // read through.
    EXPECT_EQ(decoded->text.data(), storage);
}

// The decoders and encoders copy runs of ASCII in blocks and fill their output in place: every
// kind of character, and every way a sequence can be broken, is tried after ASCII runs of 0 to
// 40 characters and before one of 0 or 17, so that it falls before, on and across each block
// boundary. The expected text is built here one character at a time.
TEST(TextEncoding, block_copies_decode_and_encode_every_character_and_break_at_every_position) {
    // The letters run through the alphabet instead of repeating one, so a block copied to the
    // wrong place or twice would change the text.
    auto ascii = [](std::size_t length) {
        std::string run;
        for (std::size_t i = 0; i < length; ++i) run += static_cast<char>('a' + i % 26);
        return run;
    };
    // Widens ASCII text to UTF-16 by putting a zero byte after each character for little-endian
    // and before it for big-endian.
    auto units = [](const std::string& text, bool low_first) {
        std::string out;
        for (char c : text) out += low_first ? std::string{c, '\0'} : std::string{'\0', c};
        return out;
    };
    // Splits one 16-bit unit into its two bytes. Surrogates are passed in one at a time, so broken
    // pairs can be built as well.
    auto unit = [](int value, bool low_first) {
        return low_first ? bytes({value & 0xFF, value >> 8}) : bytes({value >> 8, value & 0xFF});
    };
    struct Utf16Case {
        std::vector<int> units;
        std::optional<std::string> text; // nothing: "invalid UTF-16"
    };
    // The valid entries lie at the edges where the UTF-8 length changes, at 007F/0080, 07FF/0800
    // and FFFF/10000, and on both sides of the surrogate range. FEFF behind the mark is ordinary
    // text and must not be taken for a second mark.
    const std::vector<Utf16Case> utf16_cases = {
        {{0x0000}, std::string(1, '\0')},
        {{0x007F}, "\x7F"},
        {{0x0080}, "\xC2\x80"},
        {{0x07FF}, "\xDF\xBF"},
        {{0x0800}, "\xE0\xA0\x80"},
        {{0x4F60}, "\xE4\xBD\xA0"},
        {{0xD7FF}, "\xED\x9F\xBF"},
        {{0xE000}, "\xEE\x80\x80"},
        {{0xFEFF}, "\xEF\xBB\xBF"},
        {{0xFFFF}, "\xEF\xBF\xBF"},
        {{0xD800, 0xDC00}, "\xF0\x90\x80\x80"},
        {{0xD83D, 0xDE00}, "\xF0\x9F\x98\x80"},
        {{0xDBFF, 0xDFFF}, "\xF4\x8F\xBF\xBF"},
        {{0xD83D, 0x0041}, std::nullopt},          // a high surrogate before a letter
        {{0xD83D, 0xD83D}, std::nullopt},          // two high surrogates
        {{0xDE00}, std::nullopt},                  // a low surrogate first
        {{0xDE00, 0xD83D}, std::nullopt},          // a pair in the wrong order
    };
    for (const bool low_first : {true, false}) {
        const std::string mark = low_first ? bytes({0xFF, 0xFE}) : bytes({0xFE, 0xFF});
        const TextEncoding encoding = low_first ? TextEncoding::Utf16Le : TextEncoding::Utf16Be;
        for (std::size_t before = 0; before <= 40; ++before) {
            // With 0 the item ends the input, where reading ahead would pass the end. With 17
            // there is enough ASCII behind it for block copying to start again.
            for (const std::size_t after : {0, 17}) {
                for (const auto& item : utf16_cases) {
                    std::string input = mark + units(ascii(before), low_first);
                    for (int value : item.units) input += unit(value, low_first);
                    input += units(ascii(after), low_first);
                    SCOPED_TRACE(::testing::PrintToString(input));
                    auto decoded = decode_text_file(std::string_view(input));
                    if (!item.text) {
                        ASSERT_FALSE(decoded.has_value());
                        EXPECT_EQ(decoded.error().message(), "not a text file (invalid UTF-16)");
                        // A refused input has no text to compare, so the checks below do not apply
                        // to it.
                        continue;
                    }
                    ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
                    EXPECT_EQ(decoded->encoding, encoding);
                    EXPECT_EQ(decoded->text, ascii(before) + *item.text + ascii(after));
                    // The output has a mark again, so it must equal the input including its first
                    // two bytes.
                    EXPECT_EQ(encode_as_read(decoded->text, encoding), input);
                }
                // A high surrogate as the last unit, and one byte too many.
                const std::string start = mark + units(ascii(before), low_first);
                // The input has an even number of bytes, so the complaint must be about the
                // missing low surrogate and not about the length.
                auto cut = decode_text_file(std::string_view(start + unit(0xD83D, low_first)));
                ASSERT_FALSE(cut.has_value());
                EXPECT_EQ(cut.error().message(), "not a text file (invalid UTF-16)");
                // One byte beyond whole units: an odd length is reported as such, although all the
                // units before it are good.
                auto odd = decode_text_file(std::string_view(start + units(ascii(after), low_first) + "x"));
                ASSERT_FALSE(odd.has_value());
                EXPECT_EQ(odd.error().message(), "not a text file (odd-length UTF-16)");
            }
        }
    }

    struct LegacyCase {
        std::string bytes;
        std::optional<std::string> text; // nothing: the decoder refuses
    };
    // A lead byte alone is not in this table, because the 'a' (61) that may follow it would
    // complete a valid pair; it is tried separately as the last byte. A newline behind C4 is
    // refused and not taken as the second half of a pair.
    const std::vector<LegacyCase> gbk_cases = {
        {bytes({0xC4, 0xE3}), "\xE4\xBD\xA0"},
        {bytes({0x80}), "\xE2\x82\xAC"},
        {bytes({0x81, 0x40}), "\xE4\xB8\x82"},
        {bytes({0x81, 0x30, 0x81, 0x30}), "\xC2\x80"},
        {bytes({0x84, 0x31, 0xA4, 0x39}), "\xEF\xBF\xBF"},
        {bytes({0x90, 0x30, 0x81, 0x30}), "\xF0\x90\x80\x80"},
        {bytes({0xE3, 0x32, 0x9A, 0x35}), "\xF4\x8F\xBF\xBF"},
        {bytes({0xFF}), std::nullopt},
        {bytes({0xC4, 0x7F}), std::nullopt},
        {bytes({0xC4, 0x0A}), std::nullopt},
        {bytes({0x81, 0x30, 0x81}), std::nullopt},
        {bytes({0x81, 0x30, 0x7F, 0x30}), std::nullopt},
        {bytes({0x84, 0x31, 0xA5, 0x30}), std::nullopt}, // past the last four-byte form of the BMP
    };
    // Calls the codecs directly: in decode_text_file a single pair beside other bytes would also
    // be subject to the choice between the encodings.
    for (std::size_t before = 0; before <= 40; ++before) {
        for (const std::size_t after : {0, 17}) {
            for (const auto& item : gbk_cases) {
                const std::string input = ascii(before) + item.bytes + ascii(after);
                SCOPED_TRACE(::testing::PrintToString(input));
                auto text = qv::tools::gbk_decode(input);
                if (!item.text) {
                    EXPECT_FALSE(text.has_value());
                    continue;
                }
                ASSERT_TRUE(text.has_value());
                EXPECT_EQ(*text, ascii(before) + *item.text + ascii(after));
            }
            // A lead byte as the very last byte.
            EXPECT_FALSE(qv::tools::gbk_decode(ascii(before) + bytes({0xC4})).has_value());
            for (int byte = 0x80; byte <= 0xFF; ++byte) {
                const std::string input = ascii(before) + bytes({byte}) + ascii(after);
                auto text = qv::tools::windows1252_decode(input);
                std::string want = ascii(before);
                // 80, 85 and 9F have characters of their own here, and the remaining bytes are
                // taken as the code point of the same number, which is right from A0 up and for 81
                // and 9D.
                qv::base::append_utf8(want, byte == 0x80   ? U'\u20AC'
                                            : byte == 0x9F ? U'\u0178'
                                            : byte == 0x85 ? U'\u2026'
                                                           : static_cast<char32_t>(byte));
                want += ascii(after);
                // Other bytes between 82 and 9E also stand for characters with different numbers,
                // for which `want` would be wrong. They are left out of this comparison and
                // covered by the round trip below.
                if (byte == 0x80 || byte == 0x9F || byte == 0x85 || byte == 0x81 || byte == 0x9D || byte >= 0xA0)
                    EXPECT_EQ(text, want) << byte;
                EXPECT_EQ(qv::tools::windows1252_encode(text), input) << byte;
            }
        }
    }

    // Encoding: a character each encoder has, one it lacks, and a byte that is no UTF-8.
    for (std::size_t before = 0; before <= 40; ++before) {
        // Runs the encoders over the same positions. Each gets characters it can write, then valid
        // UTF-8 it has no bytes for, then a byte sequence that is no UTF-8; the last two must both
        // give nothing.
        for (const std::size_t after : {0, 17}) {
            const std::string head = ascii(before);
            const std::string tail = ascii(after);
            EXPECT_EQ(qv::tools::gbk_encode(head + "\xE4\xBD\xA0\xE2\x82\xAC" + tail),
                      head + bytes({0xC4, 0xE3, 0x80}) + tail);
            EXPECT_FALSE(qv::tools::gbk_encode(head + "\xF0\x9F\x98\x80" + tail).has_value());
            EXPECT_FALSE(qv::tools::gbk_encode(head + "\xFF" + tail).has_value());
            EXPECT_EQ(qv::tools::windows1252_encode(head + "\xE2\x82\xAC\xC3\xBF" + tail),
                      head + bytes({0x80, 0xFF}) + tail);
            // C2 80 is well-formed UTF-8 for U+0080, which has no byte in Windows-1252. The C3 on
            // the next line is a broken sequence, whether the input ends there or a letter
            // follows.
            EXPECT_FALSE(qv::tools::windows1252_encode(head + "\xC2\x80" + tail).has_value());
            EXPECT_FALSE(qv::tools::windows1252_encode(head + "\xC3" + tail).has_value());
            // A byte that is no UTF-8 becomes U+FFFD in UTF-16, whatever surrounds it.
            EXPECT_EQ(encode_as_read(head + "\xFF" + tail, TextEncoding::Utf16Le),
                      bytes({0xFF, 0xFE}) + units(head, true) + bytes({0xFD, 0xFF}) + units(tail, true));
            EXPECT_EQ(encode_as_read(head + "\xFF" + tail, TextEncoding::Utf16Be),
                      bytes({0xFE, 0xFF}) + units(head, false) + bytes({0xFF, 0xFD}) + units(tail, false));
        }
    }
}

TEST(TextEncoding, ascii_prefix_length_stops_at_the_first_byte_from_80_up) {
    // Sizes grow by 7, so that lengths with every remainder of 8 occur, and up to 147 bytes leave
    // room for several blocks before the one that stops the count.
    for (std::size_t size = 0; size <= 150; size += 7) {
        for (std::size_t at = 0; at <= size; ++at) {
            std::string input(size, 'x');
            // The stopping byte runs from 80 to FF as the position moves. When `at` equals the
            // size no such byte is placed, and the whole length must be returned.
            if (at < size) input[at] = static_cast<char>(0x80 + at % 128);
            EXPECT_EQ(qv::base::ascii_prefix_length(input), at) << size << " " << at;
        }
    }
}

} // namespace
