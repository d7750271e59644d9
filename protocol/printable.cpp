/*
 * Turns strings, floating-point numbers and JSON trees into one-line readable text. Each writer
 * appends to the caller's buffer and keeps what it already holds, so calls can be chained to build
 * a longer line. The tree writer calls itself for nested values and hands strings and object keys
 * to the string writer, while numbers go to the json writer and not to the floating-point one
 * here. The string writer decodes one code point at a time and looks it up in a sorted table to
 * choose between copying and escaping.
 */
#include "protocol/printable.hpp"

#include "base/utf8.hpp"
#include "protocol/json_writer.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <cstdio>

namespace qv::protocol::printable {

namespace {

// Both ends are inclusive, so a single character has first equal to last.
struct Range {
    std::uint32_t first;
    std::uint32_t last;
};

// Characters printed as \u{..}: those without a visible form of their own. Combining marks
// would attach to the quotation mark or the previous escape, format characters and
// bidirectional controls would reorder or hide text, separators would break the line.
constexpr Range hidden_ranges[] = {
    {0x0000, 0x001F}, {0x007F, 0x009F}, {0x00A0, 0x00A0}, {0x00AD, 0x00AD},
    {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x05BF, 0x05BF},
    {0x05C1, 0x05C2}, {0x05C4, 0x05C5}, {0x05C7, 0x05C7}, {0x0600, 0x0605},
    {0x0610, 0x061A}, {0x061C, 0x061C}, {0x064B, 0x065F}, {0x0670, 0x0670},
    {0x06D6, 0x06DD}, {0x06DF, 0x06E4}, {0x06E7, 0x06E8}, {0x06EA, 0x06ED},
    {0x070F, 0x070F}, {0x0711, 0x0711}, {0x0730, 0x074A}, {0x07A6, 0x07B0},
    {0x07EB, 0x07F3}, {0x0816, 0x082D}, {0x0859, 0x085B}, {0x08D3, 0x0902},
    {0x093A, 0x093A}, {0x093C, 0x093C}, {0x0941, 0x0948}, {0x094D, 0x094D},
    {0x0951, 0x0957}, {0x0962, 0x0963}, {0x1680, 0x1680}, {0x180B, 0x180F},
    {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF}, {0x2000, 0x200F}, {0x2028, 0x202F},
    {0x205F, 0x206F}, {0x20D0, 0x20FF}, {0x3000, 0x3000}, {0x302A, 0x302F},
    {0x3099, 0x309A}, {0xD800, 0xDFFF}, {0xE000, 0xF8FF}, {0xFDD0, 0xFDEF},
    {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F}, {0xFEFF, 0xFEFF}, {0xFFF9, 0xFFFB},
    {0xFFFE, 0xFFFF}, {0xE0000, 0xE0FFF}, {0xF0000, 0x10FFFF},
};

// Relies on the table staying sorted and free of overlaps: the first range that begins above the
// code ends the search. U+00E9 passes the entry for U+00AD and stops at the one starting at
// U+0300.
bool is_hidden(std::uint32_t code) {
    // The mask drops the lowest bit and all bits above the sixteenth, so U+1FFFE and U+1FFFF both
    // give FFFE.
    if ((code & 0xFFFE) == 0xFFFE) return true;  // the noncharacters of every plane
    for (const Range& range : hidden_ranges) {
        if (code < range.first) return false;
        if (code <= range.last) return true;
    }
    return false;
}

// The highest code point, 10ffff, makes ten characters, which fit the buffer together with the
// terminating zero.
void write_code_escape(std::string& out, std::uint32_t code) {
    char buffer[16];
    const int length = std::snprintf(buffer, sizeof buffer, "\\u{%x}", code);
    out.append(buffer, static_cast<std::size_t>(length));
}

} // namespace

void write_string(std::string& out, std::string_view text) {
    out.push_back('"');
    std::size_t i = 0;
    while (i < text.size()) {
        // A byte that starts no valid sequence reads as U+FFFD and takes one byte.
        const std::size_t start = i;
        const base::CodePointAt next = base::code_point_at(text, i);
        const std::uint32_t code = next.code_point;
        // Must advance before the switch, whose cases jump straight to the next round; otherwise
        // an escaped character would be read again without end.
        i += next.length;
        // Tab, carriage return, line feed and zero are in the hidden table too, so their short
        // escapes have to be chosen before that lookup.
        switch (code) {
        case '"': out += "\\\""; continue;
        case '\\': out += "\\\\"; continue;
        case '\t': out += "\\t"; continue;
        case '\r': out += "\\r"; continue;
        case '\n': out += "\\n"; continue;
        case 0: out += "\\0"; continue;
        default: break;
        }
        if (is_hidden(code)) {
            write_code_escape(out, code);
        } else if (code == 0xFFFD && !(i - start == 3 && text.substr(start, 3) == "\xEF\xBF\xBD")) {
            write_code_escape(out, code);  // a byte that is not UTF-8
        } else {
            out.append(text.data() + start, i - start);
        }
    }
    out.push_back('"');
}

void write_float(std::string& out, double number) {
    if (std::isnan(number)) {
        out += "NaN";
        return;
    }
    if (std::isinf(number)) {
        out += number < 0 ? "-inf" : "inf";
        return;
    }
    // Minus zero compares equal to zero, so the sign bit decides. Zero must leave here, or the
    // test for magnitudes below 1e-4 would send it to the exponent form.
    if (number == 0) {
        out += std::signbit(number) ? "-0.0" : "0.0";
        return;
    }
    // The exponent belongs to a point placed after the first digit: 12.5 is digits 125 with
    // exponent 1.
    const json::ShortestDigits shortest = json::shortest_digits(number);
    const std::string& digits = shortest.digits;
    const int exponent = shortest.exponent;
    if (shortest.negative) out.push_back('-');
    const double magnitude = std::fabs(number);
    // Digits 15 with exponent -5 give 1.5e-5; a single digit gets no point, as in 1e16.
    if (magnitude >= 1e16 || magnitude < 1e-4) {
        out.push_back(digits[0]);
        if (digits.size() > 1) {
            out.push_back('.');
            out.append(digits, 1);
        }
        out.push_back('e');
        out += std::to_string(exponent);
        return;
    }
    // 0.00015 has digits 15 and exponent -4, so three zeros go between the point and the digits.
    if (exponent < 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-exponent - 1), '0');
        out += digits;
        return;
    }
    // 1500 has digits 15 and exponent 3, hence four integer digits: two zeros are added and it
    // prints as 1500.0. 12.5 has two integer digits and is split after them.
    const auto integer_digits = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= integer_digits) {
        out += digits;
        out.append(integer_digits - digits.size(), '0');
        out += ".0";
    } else {
        out.append(digits, 0, integer_digits);
        out.push_back('.');
        out.append(digits, integer_digits);
    }
}

// Recursion follows the nesting of the value, so stack use grows with its depth. Empty containers
// print as Array [] and Object {}.
void write_value(std::string& out, const nlohmann::json& value) {
    using Type = nlohmann::json::value_t;
    switch (value.type()) {
    case Type::null:
    case Type::discarded: out += "Null"; return;
    case Type::boolean: out += value.get<bool>() ? "Bool(true)" : "Bool(false)"; return;
    case Type::number_unsigned:
    case Type::number_integer:
    case Type::number_float:
        out += "Number(";
        // The json:: qualifier matters: without it this function would call itself on the same
        // number.
        json::write_value(out, value);
        out.push_back(')');
        return;
    case Type::string:
        out += "String(";
        write_string(out, value.get_ref<const std::string&>());
        out.push_back(')');
        return;
    case Type::binary: {
        // Bytes are rebuilt as an array of numbers so that the array case prints them, each
        // wrapped in Number(..).
        nlohmann::json bytes = nlohmann::json::array();
        for (const std::uint8_t byte : value.get_binary()) bytes.push_back(byte);
        write_value(out, bytes);
        return;
    }
    case Type::array: {
        out += "Array [";
        bool first = true;
        for (const auto& element : value.get_ref<const nlohmann::json::array_t&>()) {
            if (!first) out += ", ";
            first = false;
            write_value(out, element);
        }
        out.push_back(']');
        return;
    }
    case Type::object: {
        out += "Object {";
        bool first = true;
        // The default nlohmann object is a sorted map, so members appear in key order.
        for (const auto& [key, member] : value.get_ref<const nlohmann::json::object_t&>()) {
            if (!first) out += ", ";
            first = false;
            write_string(out, key);
            out += ": ";
            write_value(out, member);
        }
        out.push_back('}');
        return;
    }
    }
}

} // namespace qv::protocol::printable
