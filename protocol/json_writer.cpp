/*
 * Appends JSON text to a string the caller owns, so nested values and neighbouring pieces build up
 * in one buffer without temporary strings for each part. A recursive walk over an in-memory value
 * picks a writer by the value's type, and keys go through the same string writer as string values.
 * Floats take two steps: first the shortest digits and a decimal exponent are extracted, then the
 * position of the decimal point decides between plain and exponent notation. No state is kept
 * between calls.
 */
#include "protocol/json_writer.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <charconv>
#include <cmath>

namespace qv::protocol::json {

namespace {

constexpr char hex_digits[] = "0123456789abcdef";

// 0 for bytes written as they are, otherwise the letter of the short escape, or 'u'.
constexpr auto escape_table = [] {
    std::array<char, 256> table{};
    // Must run before the assignments below, which replace 'u' with a short letter for five of
    // these control characters. Entries not set here stay 0, so bytes from 0x80 up pass through
    // unchanged.
    for (int c = 0; c < 0x20; ++c) table[c] = 'u';
    table['\b'] = 'b';
    table['\t'] = 't';
    table['\n'] = 'n';
    table['\f'] = 'f';
    table['\r'] = 'r';
    table['"'] = '"';
    table['\\'] = '\\';
    return table;
}();

// std::to_string adds no plus sign and no zero padding, so the results look like "e20" or "e-7".
void write_digits_exponent(std::string& out, int exponent) {
    out.push_back('e');
    out += std::to_string(exponent);
}

} // namespace

void write_string(std::string& out, std::string_view text) {
    out.reserve(out.size() + text.size() + 2);
    out.push_back('"');
    std::size_t run_start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The cast matters where char is signed: a byte from 0x80 up would otherwise become a
        // negative index.
        const char escape = escape_table[static_cast<unsigned char>(text[i])];
        if (escape == 0) continue;
        // Copies the unescaped bytes gathered since the last escape in one go; run_start then
        // moves past the escaped byte.
        out.append(text.data() + run_start, i - run_start);
        out.push_back('\\');
        if (escape == 'u') {
            const auto c = static_cast<unsigned char>(text[i]);
            out += "u00";
            out.push_back(hex_digits[c >> 4]);
            out.push_back(hex_digits[c & 0xF]);
        } else {
            out.push_back(escape);
        }
        run_start = i + 1;
    }
    out.append(text.data() + run_start, text.size() - run_start);
    out.push_back('"');
}

void write_unsigned(std::string& out, std::uint64_t number) {
    // The longest 64-bit integer takes 20 characters, sign included, so the conversion cannot run
    // out of room.
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, number);
    out.append(buffer, result.ptr);
}

void write_signed(std::string& out, std::int64_t number) {
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, number);
    out.append(buffer, result.ptr);
}

// Needs a finite number: the text for infinity or NaN has no exponent part to find. Zero gives the
// digit "0" with exponent 0.
ShortestDigits shortest_digits(double number) {
    ShortestDigits result;
    // signbit also sees the sign of negative zero, which a comparison with 0 would miss.
    result.negative = std::signbit(number);
    // The scientific form of to_chars without a precision is the shortest that round-trips:
    // "d.ddde±XX".
    char buffer[64];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, std::fabs(number),
                                   std::chars_format::scientific).ptr;
    const std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
    const std::size_t e = text.find('e');
    for (std::size_t i = 0; i < e; ++i) {
        if (text[i] != '.') result.digits.push_back(text[i]);
    }
    // from_chars rejects a leading plus, so that is skipped, while a minus is left for it to read.
    std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(),
                    result.exponent);
    return result;
}

void write_float(std::string& out, double number) {
    if (!std::isfinite(number)) {
        out += "null";
        return;
    }
    const ShortestDigits shortest = shortest_digits(number);
    const std::string& digits = shortest.digits;
    const int length = static_cast<int>(digits.size());
    // Decimal exponents of the last digit (k) and one past the first digit (kk), so that
    // 10^(kk-1) <= |number| < 10^kk.
    const int kk = shortest.exponent + 1;
    // For 12.34 the digits are "1234" and the exponent is 1, so kk is 2 and k is -2.
    const int k = kk - length;
    if (shortest.negative) out.push_back('-');
    // A k of zero or more means a whole number. 1e15 has kk 16 and is written out in full; 1e16
    // has kk 17 and falls through to the exponent form.
    if (k >= 0 && kk <= 16) {
        // 1234e7 -> 12340000000.0
        out += digits;
        out.append(static_cast<std::size_t>(k), '0');
        out += ".0";
    } else if (kk > 0 && kk <= 16) {
        // 1234e-2 -> 12.34
        out.append(digits, 0, static_cast<std::size_t>(kk));
        out.push_back('.');
        out.append(digits, static_cast<std::size_t>(kk));
    } else if (kk > -5 && kk <= 0) {
        // 1234e-6 -> 0.001234
        out += "0.";
        // At most four zeros are added: 0.00001 has kk -4 and stays plain, while 0.000001 has kk
        // -5 and becomes 1e-6.
        out.append(static_cast<std::size_t>(-kk), '0');
        out += digits;
    } else if (length == 1) {
        // 1e30
        out += digits;
        write_digits_exponent(out, kk - 1);
    } else {
        // 1234e30 -> 1.234e33
        out.push_back(digits[0]);
        out.push_back('.');
        out.append(digits, 1);
        write_digits_exponent(out, kk - 1);
    }
}

std::string float_text(double number) {
    std::string out;
    write_float(out, number);
    return out;
}

// Calls itself for each element and member, so stack use grows with the nesting depth of the
// value.
void write_value(std::string& out, const nlohmann::json& value) {
    using Type = nlohmann::json::value_t;
    switch (value.type()) {
    case Type::null:
    case Type::discarded: out += "null"; return;
    case Type::boolean: out += value.get<bool>() ? "true" : "false"; return;
    case Type::number_unsigned: write_unsigned(out, value.get<std::uint64_t>()); return;
    case Type::number_integer: write_signed(out, value.get<std::int64_t>()); return;
    case Type::number_float: write_float(out, value.get<double>()); return;
    case Type::string: write_string(out, value.get_ref<const std::string&>()); return;
    // JSON has no byte-string type, so the bytes become an array of numbers: 1 and 255 give
    // [1,255].
    case Type::binary: {
        out.push_back('[');
        bool first = true;
        for (const std::uint8_t byte : value.get_binary()) {
            if (!first) out.push_back(',');
            first = false;
            write_unsigned(out, byte);
        }
        out.push_back(']');
        return;
    }
    case Type::array: {
        out.push_back('[');
        bool first = true;
        for (const auto& element : value.get_ref<const nlohmann::json::array_t&>()) {
            if (!first) out.push_back(',');
            first = false;
            write_value(out, element);
        }
        out.push_back(']');
        return;
    }
    case Type::object: {
        // The in-memory object is a std::map ordered by std::string's comparison, which
        // compares as unsigned bytes: iteration order is the byte order the wire needs.
        out.push_back('{');
        bool first = true;
        for (const auto& [key, member] : value.get_ref<const nlohmann::json::object_t&>()) {
            if (!first) out.push_back(',');
            first = false;
            write_string(out, key);
            out.push_back(':');
            write_value(out, member);
        }
        out.push_back('}');
        return;
    }
    }
}

std::string value_text(const nlohmann::json& value) {
    std::string out;
    write_value(out, value);
    return out;
}

} // namespace qv::protocol::json
