/*
 * Checks a JSON reader, a JSON writer and a printer that shows values on one line for people to
 * read. Text goes either straight to an nlohmann value or to a document of nodes, viewed through
 * ValueRef, that keeps what such a value loses: member order, repeated keys and offsets. The
 * writer tests often read their own output back, so they depend on the reader as well. In places
 * nlohmann's own parser supplies the expected value.
 */
#include "protocol/json_reader.hpp"
#include "protocol/json_writer.hpp"
#include "protocol/printable.hpp"
#include "protocol/value_ref.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <bit>
#include <cmath>
#include <limits>
#include <string>

namespace json = qv::protocol::json;
namespace printable = qv::protocol::printable;

namespace {

// Accepted input yields "no error", which matches no expected message, so a text that should have
// failed shows up clearly in the comparison.
std::string read_error(std::string_view text) {
    auto value = json::read_text(text);
    if (value) return "no error";
    return value.error().text();
}

// A depth of 3 gives "[[[]]]".
std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

} // namespace

TEST(JsonReader, reports_each_syntax_error_with_its_position) {
    struct Case {
        std::string input;
        std::string error;
    };
    // Columns count bytes from 1, and a line break starts a new line. In "[1,]" the error names
    // the bracket at column 4. Input that ends too early reports the last byte read, hence column
    // 0 for empty text. In the case with ed a0 80, the second byte already shows an encoded
    // surrogate, so the error is at column 3, not at the end of the sequence.
    const Case cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"[", "EOF while parsing a list at line 1 column 1"},
        {"[1", "EOF while parsing a list at line 1 column 2"},
        {"[1,", "EOF while parsing a value at line 1 column 3"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"{", "EOF while parsing an object at line 1 column 1"},
        {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"{a:2}", "expected `\"` at line 1 column 2"},
        {"tru", "EOF while parsing a value at line 1 column 3"},
        {"trux", "expected ident at line 1 column 4"},
        {"nul1", "expected ident at line 1 column 4"},
        {"x", "expected value at line 1 column 1"},
        {"[1,x]", "expected value at line 1 column 4"},
        {"\"abc", "EOF while parsing a string at line 1 column 4"},
        {"\"\\x\"", "invalid escape at line 1 column 3"},
        {"\"\\u12x4\"", "invalid escape at line 1 column 6"},
        {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
        {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
        {"\"\\ud800x\"", "unexpected end of hex escape at line 1 column 8"},
        {"\"\\ud800\\x\"", "unexpected end of hex escape at line 1 column 9"},
        {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
        {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
        {"\"\xc3(\"", "invalid unicode code point at line 1 column 3"},
        {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 3"},
        {"-", "EOF while parsing a value at line 1 column 1"},
        {"-a", "invalid number at line 1 column 2"},
        {"01", "invalid number at line 1 column 2"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"1.e", "invalid number at line 1 column 3"},
        {"1e", "EOF while parsing a value at line 1 column 2"},
        {"1e+x", "invalid number at line 1 column 4"},
        {"1e400", "number out of range at line 1 column 5"},
        {"-1e400", "number out of range at line 1 column 6"},
        {"[1]x", "trailing characters at line 1 column 4"},
        {"[1] \n x", "trailing characters at line 2 column 2"},
        {"{\n\"a\":\n x}", "expected value at line 3 column 2"},
    };
    for (const Case& c : cases) EXPECT_EQ(read_error(c.input), c.error) << c.input;
}

TEST(JsonReader, keeps_members_in_text_order_with_duplicates_and_end_offsets) {
    const std::string text = R"({"b":1,"a":[true,null],"b":"x"})";
    auto document = json::parse_value(text);
    ASSERT_TRUE(document);
    // Index 0 is the root node.
    const qv::protocol::ValueRef root(*document, 0);
    const auto members = root.members();
    ASSERT_EQ(members.size(), 3u);
    EXPECT_EQ(members[0].key, "b");
    EXPECT_EQ(members[1].key, "a");
    EXPECT_EQ(members[2].key, "b");
    // Ends point one past the last byte. The first key with its quotes fills bytes 1 to 3, so it
    // ends at 4; the array fills bytes 11 to 21 and ends at 22.
    EXPECT_EQ(members[0].key_end, 4u);
    EXPECT_EQ(members[1].value.end(), 22u);
    EXPECT_EQ(members[2].value.string(), "x");
    EXPECT_EQ(root.end(), text.size());
    // As an in-memory value a repeated key keeps its later value.
    EXPECT_EQ(root.to_value(), nlohmann::json::parse(R"({"a":[true,null],"b":"x"})"));
}

TEST(JsonReader, decodes_escapes_and_surrogate_pairs) {
    auto value = json::read_text(R"("a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00z")");
    ASSERT_TRUE(value) << value.error().text();
    // The pair d83d de00 joins to 0x10000 + (0x3d << 10) + 0x200 = 0x1f600, which is f0 9f 98 80
    // in UTF-8. Two separately encoded halves would not be valid UTF-8.
    EXPECT_EQ(value->get<std::string>(), "a\"\\/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80z");
    // Raw UTF-8 passes through unchanged, including in long runs.
    const std::string raw = "\"" + std::string(100, 'x') + "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"";
    auto long_value = json::read_text(raw);
    ASSERT_TRUE(long_value);
    EXPECT_EQ(long_value->get<std::string>(), raw.substr(1, raw.size() - 2));
}

TEST(JsonReader, keeps_the_three_number_kinds_apart) {
    using json::Kind;
    struct Case {
        std::string input;
        Kind kind;
    };
    // Integers keep full 64-bit precision up to 2^64 - 1 and down to -2^63; one step beyond either
    // end they become floats instead of errors. "-0" is a float because an integer cannot hold its
    // sign. An exponent that is too small gives zero, whereas 1e400 is refused as out of range.
    const Case cases[] = {
        {"0", Kind::unsigned_integer},
        {"18446744073709551615", Kind::unsigned_integer},
        {"18446744073709551616", Kind::floating},
        {"-1", Kind::negative_integer},
        {"-9223372036854775808", Kind::negative_integer},
        {"-9223372036854775809", Kind::floating},
        {"-0", Kind::floating},
        {"1.0", Kind::floating},
        {"1e2", Kind::floating},
        {"1E-400", Kind::floating},
    };
    for (const Case& c : cases) {
        auto document = json::parse_value(c.input);
        ASSERT_TRUE(document) << c.input;
        EXPECT_EQ(qv::protocol::ValueRef(*document, 0).kind(), c.kind) << c.input;
    }
    auto big = json::read_text("18446744073709551615");
    EXPECT_EQ(big->get<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());
    auto lowest = json::read_text("-9223372036854775808");
    EXPECT_EQ(lowest->get<std::int64_t>(), std::numeric_limits<std::int64_t>::min());
    auto beyond = json::read_text("18446744073709551616");
    EXPECT_EQ(beyond->get<double>(), 18446744073709551616.0);
    auto negative_zero = json::read_text("-0");
    EXPECT_TRUE(negative_zero->is_number_float());
    EXPECT_TRUE(std::signbit(negative_zero->get<double>()));
    auto tiny = json::read_text("1e-400");
    EXPECT_EQ(tiny->get<double>(), 0.0);
    auto precise = json::read_text("0.1");
    EXPECT_EQ(precise->get<double>(), 0.1);
    auto max = json::read_text("1.7976931348623157e308");
    EXPECT_EQ(max->get<double>(), std::numeric_limits<double>::max());
}

// read_text frees the document's nodes as it turns them into the value: containers whose
// subtrees span many blocks of nodes, nested and side by side, must come out whole (under the
// sanitizers a node read after it was freed fails the test).
TEST(JsonReader, reads_documents_of_many_node_blocks_into_the_same_value) {
    std::string text = "{\"list\":[";
    for (int i = 0; i < 6000; ++i) text += (i ? "," : "") + std::to_string(i);
    text += "],\"nested\":[";
    for (int i = 0; i < 900; ++i) {
        text += i ? "," : "";
        // The first entry has 0 and the later ones negative numbers, so both integer kinds occur.
        // Arrays and objects alternate inside each entry, which mixes short subtrees with deeper
        // ones.
        text += "{\"id\":" + std::to_string(i) + ",\"name\":\"n\\u00e9" + std::to_string(i) +
                "\",\"deep\":[[" + std::to_string(-i) + ",true,null],{\"x\":[1,2,3]}]}";
    }
    text += "],\"last\":\"end\"}";
    auto value = json::read_text(text);
    ASSERT_TRUE(value.has_value()) << value.error().text();
    // A node lost, repeated or attached to the wrong parent makes the two values differ.
    EXPECT_EQ(*value, nlohmann::json::parse(text));
}

// Arrays and objects both count as levels. The error is raised at the opening bracket that goes
// too deep, so its column equals the level, 128. The same column for 100000 brackets shows that
// reading stops there.
TEST(JsonReader, reads_127_levels_and_refuses_the_128th) {
    EXPECT_TRUE(json::read_text(nested_arrays(127)));
    EXPECT_EQ(read_error(nested_arrays(128)), "recursion limit exceeded at line 1 column 128");
    std::string nested;
    for (int i = 0; i < 127; ++i) nested += "{\"a\":";
    nested += "1" + std::string(127, '}');
    EXPECT_TRUE(json::read_text(nested));
    // Far deeper input fails the same way instead of exhausting the stack.
    EXPECT_EQ(read_error(nested_arrays(100000)), "recursion limit exceeded at line 1 column 128");
}

TEST(JsonWriter, escapes_only_what_json_requires) {
    std::string out;
    // The literal is split after \x1f because a hex escape takes in every hex digit that follows,
    // and the d is one. The bytes 0x7f, '/' and the two-byte letter pass through unescaped.
    json::write_string(out, "q\"b\\n\nt\tc\x1f" "d\x7f/\xc3\xa9\x01\b\f\r");
    EXPECT_EQ(out, "\"q\\\"b\\\\n\\nt\\tc\\u001fd\x7f/\xc3\xa9\\u0001\\b\\f\\r\"");
    out.clear();
    // The length has to be given, since a string made from the bare literal would stop at the zero
    // byte and be empty.
    json::write_string(out, std::string("\0", 1));
    EXPECT_EQ(out, "\"\\u0000\"");
}

TEST(JsonWriter, writes_floats_in_the_shortest_form_that_stays_a_float) {
    struct Case {
        double number;
        std::string text;
    };
    // Whole numbers get ".0", because a bare "1" would read back as an integer. Exponents start at
    // 1e16 for large numbers, while small ones still have plain digits at 0.00001 and an exponent
    // at 1e-7.
    const Case cases[] = {
        {1.0, "1.0"},          {0.5, "0.5"},       {1e20, "1e20"},         {-2.5, "-2.5"},
        {0.0, "0.0"},          {-0.0, "-0.0"},     {100.0, "100.0"},       {1e15, "1000000000000000.0"},
        {1e16, "1e16"},        {1.5e-5, "0.000015"}, {1e-5, "0.00001"},    {1e-7, "1e-7"},
        {1.25e-7, "1.25e-7"},  {0.1, "0.1"},       {123.456, "123.456"},   {1.7976931348623157e308, "1.7976931348623157e308"},
        {5e-324, "5e-324"},    {18446744073709551616.0, "1.8446744073709552e19"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(json::float_text(c.number), c.text) << c.text;
        // Every form reads back to the same value and as a float.
        auto back = json::read_text(c.text);
        ASSERT_TRUE(back) << c.text;
        EXPECT_TRUE(back->is_number_float()) << c.text;
        // Negative zero equals zero in this comparison, so its sign is checked only by the text
        // above and not here.
        EXPECT_EQ(back->get<double>(), c.number) << c.text;
    }
    // JSON has no infinity. The null written instead does not read back as a float, which is why
    // this case stays out of the loop.
    EXPECT_EQ(json::float_text(std::numeric_limits<double>::infinity()), "null");
}

TEST(JsonWriter, writes_values_with_keys_in_byte_order_at_every_depth) {
    auto value = json::read_text(R"({"b":1,"a":2.0,"\u00e9":[{"z":null,"y":-3}],"B":"s","":true})");
    ASSERT_TRUE(value);
    // Keys sort by their bytes: the empty key first, then B (0x42), a (0x61), b, and last the
    // accented letter, which starts with 0xc3. An escaped key is written back as plain UTF-8.
    EXPECT_EQ(json::value_text(*value), R"({"":true,"B":"s","a":2.0,"b":1,"é":[{"y":-3,"z":null}]})");
    // Non-negative integers held as signed still write as plain integers.
    EXPECT_EQ(json::value_text(nlohmann::json(std::int64_t{5})), "5");
    EXPECT_EQ(json::value_text(nlohmann::json::array()), "[]");
    EXPECT_EQ(json::value_text(nlohmann::json::object()), "{}");
}

TEST(JsonWriter, text_written_reads_back_to_the_same_value) {
    const std::string texts[] = {
        R"([1,-1,1.5,1e300,-0.0,"x\u0000y",{"a":{"b":[[],{}]}},true,false,null])",
        R"({"k":18446744073709551615,"m":-9223372036854775808,"f":2.2250738585072014e-308})",
    };
    for (const std::string& text : texts) {
        auto value = json::read_text(text);
        ASSERT_TRUE(value);
        const std::string written = json::value_text(*value);
        auto again = json::read_text(written);
        ASSERT_TRUE(again) << written;
        // The second writing is compared with the first, not with the source text, whose members
        // may stand in another order. Comparing texts also catches a lost minus sign on zero or a
        // float that turned into an integer, which equality of values would let through.
        EXPECT_EQ(json::value_text(*again), written);
    }
}

TEST(Printable, prints_strings_escaped_on_one_line) {
    struct Case {
        std::string input;
        std::string printed;
    };
    const Case cases[] = {
        {"abc", "\"abc\""},
        {"a\nb\"c\\d\te\rf", "\"a\\nb\\\"c\\\\d\\te\\rf\""},
        {std::string("\0", 1), "\"\\0\""},
        {"\x01\x7f", "\"\\u{1}\\u{7f}\""},
        {"\xc3\xa9\xe2\x82\xac", "\"\xc3\xa9\xe2\x82\xac\""},
        {"e\xcc\x81", "\"e\\u{301}\""},
        {"a\xe2\x80\xae" "b", "\"a\\u{202e}b\""},
        {"'/", "\"'/\""},
    };
    for (const Case& c : cases) {
        std::string out;
        printable::write_string(out, c.input);
        EXPECT_EQ(out, c.printed);
    }
}

TEST(Printable, prints_floats_with_a_point_and_exponents_outside_1e_minus4_to_1e16) {
    struct Case {
        double number;
        std::string printed;
    };
    // The limits differ from the JSON writer's: 1.5e-5 keeps its exponent here but is written
    // there as 0.000015. Values that are not finite get names here instead of null.
    const Case cases[] = {
        {3.0, "3.0"},        {0.25, "0.25"},      {41.0, "41.0"},      {1e16, "1e16"},
        {1.5e-5, "1.5e-5"},  {0.0001, "0.0001"},  {1e15, "1000000000000000.0"},
        {-2.5e20, "-2.5e20"}, {0.0, "0.0"},       {-0.0, "-0.0"},      {123.456, "123.456"},
        {std::nan(""), "NaN"}, {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
    };
    for (const Case& c : cases) {
        std::string out;
        printable::write_float(out, c.number);
        EXPECT_EQ(out, c.printed);
    }
}

TEST(Printable, prints_json_values_by_kind) {
    auto value = json::read_text(R"({"b":[null,true,"x\n",1.5,-2],"a":1,"c":{}})");
    ASSERT_TRUE(value);
    std::string out;
    printable::write_value(out, *value);
    // Members come out sorted, so "a" precedes "b" although the input has them the other way
    // round. Number covers integers and floats alike. The line break in the string is escaped
    // again, which keeps the result on one line.
    EXPECT_EQ(out, R"(Object {"a": Number(1), "b": Array [Null, Bool(true), String("x\n"), Number(1.5), Number(-2)], "c": Object {}})");
}

TEST(JsonWriter, any_string_written_reads_back_unchanged) {
    // Escapes and multi-byte characters at every offset against the reader's 8-byte steps.
    const std::string pieces[] = {"a", "\"", "\\", "\n", std::string("\0", 1), "\x1f", "\x7f", "/",
                                  "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "0123456789abcdef"};
    std::uint32_t state = 12345;
    // The product wraps modulo 2^32, which is well defined for unsigned numbers. With a fixed
    // start, every run tests the same strings.
    auto next = [&] { return state = state * 1664525u + 1013904223u; };
    for (int round = 0; round < 2000; ++round) {
        std::string text;
        // The count runs from 0 to 39, so the empty string is covered as well.
        const std::size_t count = next() % 40;
        // The lowest bits of this generator repeat in short cycles, the very lowest simply
        // alternating, so they are shifted out before a piece is chosen.
        for (std::size_t i = 0; i < count; ++i) text += pieces[(next() >> 8) % std::size(pieces)];
        std::string written;
        json::write_string(written, text);
        auto back = json::read_text(written);
        // The text after << is evaluated only when the assertion fails, so error() is not called
        // on a successful result.
        ASSERT_TRUE(back) << written << ": " << back.error().text();
        ASSERT_EQ(back->get<std::string>(), text) << written;
    }
}
