// The table machinery on its own, with records made up for the test that use every type
// word and every read and write rule.
#include "protocol/field_table.hpp"
#include "protocol/json_reader.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qv::protocol {

namespace {

// The nested record for lists. With name and weight required and at defaulted, the shortest array
// that reads is two elements long, such as ["i",1].
struct Item {
    std::string name;
    double weight = 0;
    std::int64_t at = 0;

    // Lets the tests compare whole records; the defaulted comparison of Sample needs it for its
    // vector of items.
    friend bool operator==(const Item&, const Item&) = default;
};

// Holds each supported kind of field once or more. The initial values matter: a member absent from
// the input must leave its field as it is in a fresh Sample.
struct Sample {
    std::string label;
    bool flag = false;
    std::uint16_t small = 0;
    std::uint32_t medium = 0;
    std::uint64_t large = 0;
    std::int64_t signed_number = 0;
    double ratio = 0;
    // A default-constructed value is JSON null, so an absent member and an explicit null give the
    // same result.
    nlohmann::json data;
    std::vector<Item> items;
    // Unlike comment, which is a plain string and refuses null, this optional takes null as
    // absent.
    std::optional<std::string> note;
    std::string comment;
    // Can be read but is never written, so it does not survive a round trip.
    std::optional<std::string> secret;

    friend bool operator==(const Sample&, const Sample&) = default;
};

} // namespace

// Stands outside the unnamed namespace because a specialisation has to be declared in a namespace
// that encloses the primary template.
template <>
struct Schema<Item> {
    // Appears in errors, as in "expected struct Item", and opens the printed form.
    static constexpr std::string_view name = "Item";
    // The order of this tuple is part of the format: it sets the order of written keys, the
    // positions in the array form and which missing field is named first.
    static constexpr auto fields = std::tuple{
        field("name", &Item::name, Write::always, Read::required),
        field("weight", &Item::weight, Write::always, Read::required),
        field("at", &Item::at, Write::always, Read::absent_default),
    };
};

// Only label at position 0 and small at position 2 are required, with the defaulted flag between
// them. That gap lets the tests tell a position from an element count in the short-array error.
template <>
struct Schema<Sample> {
    static constexpr std::string_view name = "Sample";
    // The write rule and the read rule are separate choices per field. With absent_default a null
    // is still checked against the type and refused, except in data, where null is a value; with
    // absent_or_null it means absent. Between them the entries use all the write rules tried
    // below.
    static constexpr auto fields = std::tuple{
        field("label", &Sample::label, Write::always, Read::required),
        field("flag", &Sample::flag, Write::unless_false, Read::absent_default),
        field("small", &Sample::small, Write::always, Read::required),
        field("medium", &Sample::medium, Write::always, Read::absent_default),
        field("large", &Sample::large, Write::always, Read::absent_default),
        field("signed_number", &Sample::signed_number, Write::always, Read::absent_default),
        field("ratio", &Sample::ratio, Write::always, Read::absent_default),
        field("data", &Sample::data, Write::always, Read::absent_default),
        field("items", &Sample::items, Write::unless_empty, Read::absent_default),
        field("note", &Sample::note, Write::unless_absent, Read::absent_or_null),
        field("comment", &Sample::comment, Write::unless_empty, Read::absent_default),
        field("secret", &Sample::secret, Write::never, Read::absent_or_null, Print::masked),
    };
};

namespace {

// Reads from the parsed text, so that members keep their order and duplicates.
ReadResult<Sample> read_sample(std::string_view text) {
    auto document = json::parse_value(text);
    // A parse failure is passed on as a read error, so error_of shows its text like any other
    // refusal.
    if (!document) return std::unexpected(ReadError{document.error().text, 0});
    return Codec<Sample>::read(ValueRef(*document, 0));
}

std::string error_of(std::string_view text) {
    auto sample = read_sample(text);
    return sample ? "no error" : sample.error().text;
}

} // namespace

// Runs through the type words and shows which wording belongs to which mistake. An error inside a
// list element is reported in the same words, without naming the list.
TEST(FieldTable, refuses_each_wrong_value_with_the_error_template) {
    struct Case {
        std::string member;
        std::string error;
    };
    // An integer that fits 64 bits but not the field is an invalid value; anything with a fraction
    // or exponent is an invalid type, so 1e2 is reported as 100.0. Integers beyond 64 bits fall
    // under the second rule too, because they are read as doubles: 18446744073709551616 becomes
    // 1.8446744073709552e19.
    const Case cases[] = {
        {R"("label":5)", "invalid type: integer `5`, expected a string"},
        {R"("label":null)", "invalid type: null, expected a string"},
        {R"("flag":null)", "invalid type: null, expected a boolean"},
        {R"("flag":1)", "invalid type: integer `1`, expected a boolean"},
        {R"("small":70000)", "invalid value: integer `70000`, expected u16"},
        {R"("small":-1)", "invalid value: integer `-1`, expected u16"},
        {R"("small":2.0)", "invalid type: floating point `2.0`, expected u16"},
        {R"("small":"2")", "invalid type: string \"2\", expected u16"},
        {R"("medium":4294967296)", "invalid value: integer `4294967296`, expected u32"},
        {R"("large":18446744073709551616)", "invalid type: floating point `1.8446744073709552e19`, expected u64"},
        {R"("large":-1)", "invalid value: integer `-1`, expected u64"},
        {R"("signed_number":9223372036854775808)", "invalid value: integer `9223372036854775808`, expected i64"},
        {R"("signed_number":-9223372036854775809)", "invalid type: floating point `-9.223372036854776e18`, expected i64"},
        {R"("signed_number":1e2)", "invalid type: floating point `100.0`, expected i64"},
        {R"("signed_number":null)", "invalid type: null, expected i64"},
        {R"("ratio":true)", "invalid type: boolean `true`, expected f64"},
        {R"("ratio":[])", "invalid type: sequence, expected f64"},
        {R"("ratio":{})", "invalid type: map, expected f64"},
        {R"("items":null)", "invalid type: null, expected a sequence"},
        {R"("items":{})", "invalid type: map, expected a sequence"},
        {R"("items":[5])", "invalid type: integer `5`, expected struct Item"},
        {R"("items":[{"name":"a","weight":1},{"name":"b"}])", "missing field `weight`"},
        {R"("items":[["a"]])", "invalid length 1, expected struct Item with 3 elements"},
        {R"("items":[["a",1,2,3]])", "invalid length 4, expected 3 elements in sequence"},
        {R"("items":[{"name":"a","name":"b","weight":1}])", "duplicate field `name`"},
        {R"("note":1)", "invalid type: integer `1`, expected a string"},
        {R"("comment":null)", "invalid type: null, expected a string"},
        {R"("label":"x")", "duplicate field `label`"},
    };
    for (const Case& c : cases) {
        // The tested member stands before a valid label and small, so a wrong value is met first
        // and nothing required is missing. For label and small the later copy would be a
        // duplicate, but the earlier error wins. The last case uses this: its own label is good,
        // so the second one is what gets refused.
        EXPECT_EQ(error_of("{" + c.member + R"(,"label":"l","small":1})"), c.error) << c.member;
    }
}

// The order comes from the schema and not from the input: with both required fields missing, label
// is reported before small. A value that is neither object nor array is refused by the record
// name.
TEST(FieldTable, names_the_first_missing_required_field_in_declaration_order) {
    EXPECT_EQ(error_of("{}"), "missing field `label`");
    EXPECT_EQ(error_of(R"({"label":"x"})"), "missing field `small`");
    EXPECT_EQ(error_of(R"({"small":1})"), "missing field `label`");
    EXPECT_EQ(error_of("null"), "invalid type: null, expected struct Sample");
    EXPECT_EQ(error_of(R"("s")"), "invalid type: string \"s\", expected struct Sample");
}

// The same codec reads a nlohmann value and a parsed document, both through ValueRef, and the two
// have to agree on results and on error texts. The weight given as the integer 1 also shows that
// f64 accepts whole numbers.
TEST(FieldTable, reads_in_memory_values_like_text) {
    auto value = json::read_text(R"({"small":3,"label":"x","items":[["i",1]]})");
    ASSERT_TRUE(value);
    auto from_value = Codec<Sample>::read(ValueRef(*value));
    auto from_text = read_sample(R"({"small":3,"label":"x","items":[["i",1]]})");
    ASSERT_TRUE(from_value);
    ASSERT_TRUE(from_text);
    EXPECT_EQ(*from_value, *from_text);
    auto wrong = json::read_text(R"({"small":-3,"label":"x"})");
    EXPECT_EQ(Codec<Sample>::read(ValueRef(*wrong)).error().text, "invalid value: integer `-3`, expected u16");
}

TEST(FieldTable, gives_absent_members_their_readings_and_skips_unknown_keys) {
    // The unknown member has nested content, so the reader must skip a whole subtree and still
    // find label behind it.
    auto sample = read_sample(R"({"small":3,"unknown":{"deep":[1]},"label":"x","note":null,"data":null})");
    ASSERT_TRUE(sample) << sample.error().text;
    // Only the two given fields are set, so the comparison checks all the others against their
    // initial values.
    Sample expected;
    expected.label = "x";
    expected.small = 3;
    EXPECT_EQ(*sample, expected);
    EXPECT_TRUE(sample->data.is_null());
    EXPECT_FALSE(sample->note.has_value());
}

// Position decides the field, so the twelve elements must follow the schema order, from "l" for
// label to null for secret.
TEST(FieldTable, reads_the_array_form_by_position) {
    auto full = read_sample(R"(["l",true,1,2,3,-4,0.5,{"k":[1]},[["i",2]],"n","c",null])");
    ASSERT_TRUE(full) << full.error().text;
    // The inner array leaves off at, which becomes 0, and the integer 2 is stored as 2.0.
    EXPECT_EQ(full->items, (std::vector<Item>{Item{"i", 2.0, 0}}));
    EXPECT_EQ(full->signed_number, -4);
    EXPECT_EQ(full->note, "n");
    // Trailing fields that are not required may be left off.
    auto short_form = read_sample(R"(["l",false,7])");
    ASSERT_TRUE(short_form);
    EXPECT_EQ(short_form->small, 7);
    // The number is the position of the first required field missing, past the defaulted flag.
    EXPECT_EQ(error_of(R"(["l"])"), "invalid length 2, expected struct Sample with 12 elements");
    // Here the first missing required field is label at position 0.
    EXPECT_EQ(error_of(R"([])"), "invalid length 0, expected struct Sample with 12 elements");
    // The first twelve elements are all acceptable, including null for data, note and secret, so
    // the thirteenth is the only thing wrong.
    EXPECT_EQ(error_of(R"(["l",false,7,0,0,0,0,null,[],null,"",null,1])"),
              "invalid length 13, expected 12 elements in sequence");
    // An element error comes before the length check.
    EXPECT_EQ(error_of(R"(["l",1,7,0,0,0,0,null,[],null,"",null,1])"),
              "invalid type: integer `1`, expected a boolean");
}

// Checks the text writer and the value writer against the same rules, first with nearly everything
// at its default and then with everything filled in.
TEST(FieldTable, writes_text_and_values_by_the_write_rules) {
    Sample sample;
    sample.label = "l";
    sample.small = 1;
    // Set to a real value so that its absence from the output proves the never rule and not an
    // empty optional.
    sample.secret = "hidden";
    std::string text;
    Codec<Sample>::write_text(text, sample);
    // Zeros and the null data stay because they are always written; the false flag, the empty
    // items and comment and the absent note are gone. The zero ratio keeps its fraction as 0.0, so
    // it reads back as a float.
    EXPECT_EQ(text, R"({"label":"l","small":1,"medium":0,"large":0,"signed_number":0,"ratio":0.0,"data":null})");
    sample.flag = true;
    sample.items = {Item{"a", 1.5, -2}};
    sample.note = "n";
    sample.comment = "c";
    text.clear();
    Codec<Sample>::write_text(text, sample);
    EXPECT_EQ(text, R"({"label":"l","flag":true,"small":1,"medium":0,"large":0,"signed_number":0,"ratio":0.0,)"
                    R"("data":null,"items":[{"name":"a","weight":1.5,"at":-2}],"note":"n","comment":"c"})");
    // Holds the same members as the text, but a nlohmann object sorts its keys, so comment comes
    // first and small last.
    const nlohmann::json value = Codec<Sample>::to_value(sample);
    EXPECT_EQ(json::value_text(value),
              R"({"comment":"c","data":null,"flag":true,"items":[{"at":-2,"name":"a","weight":1.5}],)"
              R"("label":"l","large":0,"medium":0,"note":"n","ratio":0.0,"signed_number":0,"small":1})");
    // What was written reads back to the same record (the never-written secret aside).
    auto back = read_sample(text);
    ASSERT_TRUE(back);
    // Needed for the comparison, since the record read back cannot contain the secret.
    sample.secret.reset();
    EXPECT_EQ(*back, sample);
}

// Printing ignores the write rules: the false flag, the absent note and the empty comment all
// show. The masked secret still appears inside Some, so one can see that it was set but not its
// value.
TEST(FieldTable, prints_every_field_and_masks_secrets) {
    Sample sample;
    sample.label = "a\"b";
    // A whole number, to show that a double is printed with its fraction, as 41.0.
    sample.ratio = 41;
    sample.items = {Item{"i", 0.25, 3}};
    sample.secret = "s3cr3t";
    const std::string printed = printable_form(sample);
    EXPECT_EQ(printed,
              R"(Sample { label: "a\"b", flag: false, small: 0, medium: 0, large: 0, signed_number: 0, )"
              R"(ratio: 41.0, data: Null, items: [Item { name: "i", weight: 0.25, at: 3 }], note: None, )"
              R"(comment: "", secret: Some(<hidden>) })");
    // Looks for the raw secret itself, so it keeps its force if the expected text above is ever
    // changed.
    EXPECT_EQ(printed.find("s3cr3t"), std::string::npos);
}

} // namespace qv::protocol
