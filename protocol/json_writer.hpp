// The JSON writers. All wire text of the program comes from here (never from nlohmann's
// dump()), so that escapes, integers and floats always take the one form the server expects:
// compact, strings escaped only where JSON requires it (non-ASCII, "/" and 0x7F raw, other
// control characters as \u00xx with lower-case hex), floats in the shortest form that reads
// back to the same value and still reads as a float ("1.0", "0.5", "1e20").
//
// Two orders exist. Messages are written field by field in declaration order by the field
// tables (protocol/field_table.hpp), which use the pieces below; free-form JSON values are
// written in value order, object keys ascending by bytes at every depth.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace qv::protocol::json {

// Appends `text` as a JSON string, quotation marks included.
void write_string(std::string& out, std::string_view text);

void write_unsigned(std::string& out, std::uint64_t number);
void write_signed(std::string& out, std::int64_t number);

// Appends a float in its JSON form. A value that is not finite cannot be JSON and is written
// as null.
void write_float(std::string& out, double number);
std::string float_text(double number);

// Appends a free-form value, keys in ascending byte order at every depth.
void write_value(std::string& out, const nlohmann::json& value);
std::string value_text(const nlohmann::json& value);

// The shortest decimal digits that read back to `number` (finite) and the decimal exponent
// of the first digit: |number| = d1.d2d3... * 10^exponent.
struct ShortestDigits {
    std::string digits;
    int exponent = 0;
    bool negative = false;
};
ShortestDigits shortest_digits(double number);

} // namespace qv::protocol::json
