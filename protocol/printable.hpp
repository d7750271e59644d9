// The printable form: the one-line text a message or value takes inside log lines and error
// texts ("expected a challenge, got Welcome { proto: 2, ... }"). It is meant for people, so
// strings show their control and invisible characters escaped and never break the line.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>

namespace qv::protocol::printable {

// A string between quotation marks: \" \\ \t \r \n \0 and \u{hex} for characters without a
// visible form (controls, combining marks, format characters, separators, private use).
void write_string(std::string& out, std::string_view text);

// The shortest form that reads back, with at least one digit after the point ("3.0"), in
// exponent form when the magnitude is at least 1e16 or below 1e-4 ("1e16", "1.5e-5"), and
// NaN, inf, -inf for the special values.
void write_float(std::string& out, double number);

// Null, Bool(true), Number(1.5), String("a"), Array [..], Object {"k": ..}.
void write_value(std::string& out, const nlohmann::json& value);

// Used in place of a secret's value: the same for every value and holding nothing of it.
inline constexpr std::string_view secret_mask = "<hidden>";

} // namespace qv::protocol::printable
