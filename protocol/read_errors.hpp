// The error texts of every message and record reader, built from one set of templates so
// that a bad message reads the same whichever reader found it. Each error also keeps the
// offset in the text where reading stopped; the readers of JSON text add it as
// "at line L column C" where the protocol asks for a position.
#pragma once

#include "protocol/value_ref.hpp"

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace qv::protocol {

struct ReadError {
    std::string text;
    std::size_t offset = 0;
};

template <typename T>
using ReadResult = std::expected<T, ReadError>;

// How an unexpected value is named: null, boolean `true`, integer `-1`, floating point `1.0`,
// string "a", sequence, map.
std::string found_text(const ValueRef& value);

// "invalid type: <found>, expected <expected>"
ReadError invalid_type(const ValueRef& found, std::string_view expected);
// "invalid value: integer `<n>`, expected <expected>" for an integer out of its type's range.
ReadError invalid_integer_value(const ValueRef& found, std::string_view expected);
// "missing field `<key>`"
ReadError missing_field(std::string_view key, std::size_t offset);
// "duplicate field `<key>`"
ReadError duplicate_field(std::string_view key, std::size_t offset);
// "unknown variant `<tag>`, expected one of `a`, `b`, ..."
ReadError unknown_variant(std::string_view tag, std::span<const std::string_view> tags,
                          std::size_t offset);
// "invalid length <index>, expected <what> with <n> elements": an array form that ends
// before the required field at `index`. `what` is "struct variant ClientMsg::Hello" or
// "struct QuotaWindow".
ReadError too_short(std::size_t index, std::string_view what, std::size_t field_count,
                    std::size_t offset);
// "invalid length <given>, expected <n> elements in sequence": an array form with more
// elements than fields.
ReadError too_long(std::size_t given, std::size_t field_count, std::size_t offset);

} // namespace qv::protocol
