/*
 * Builds the error values that message readers return: each function fills a fixed sentence with
 * the details it is given and pairs it with an offset. Errors about an unexpected value take the
 * offset from the end of that value, the others take it from the caller. No state is kept between
 * calls.
 */
#include "protocol/read_errors.hpp"

#include "protocol/json_writer.hpp"
#include "protocol/printable.hpp"

namespace qv::protocol {

using json::Kind;

namespace {

// The value must already be known to be an integer: any kind other than negative_integer is read
// as unsigned.
std::string integer_text(const ValueRef& value) {
    return value.kind() == Kind::negative_integer ? std::to_string(value.negative_integer())
                                                  : std::to_string(value.unsigned_integer());
}

std::string elements_word(std::size_t count) {
    return std::to_string(count) + (count == 1 ? " element" : " elements");
}

} // namespace

// Scalars show their value, while arrays and objects are named by kind alone, so the text does not
// grow with their contents.
std::string found_text(const ValueRef& value) {
    switch (value.kind()) {
    case Kind::null: return "null";
    case Kind::boolean: return value.boolean() ? "boolean `true`" : "boolean `false`";
    case Kind::unsigned_integer:
    case Kind::negative_integer: return "integer `" + integer_text(value) + "`";
    case Kind::floating: return "floating point `" + json::float_text(value.floating()) + "`";
    case Kind::string: {
        std::string out = "string ";
        // Escaping keeps a line break inside the input from splitting the error text.
        printable::write_string(out, value.string());
        return out;
    }
    case Kind::array: return "sequence";
    case Kind::object: return "map";
    }
    // Every case above returns, so only a kind that none of them names gets here.
    return "null";
}

ReadError invalid_type(const ValueRef& found, std::string_view expected) {
    return ReadError{"invalid type: " + found_text(found) + ", expected " + std::string(expected),
                     found.end()};
}

// Call this only for an integer value, since the number is read without checking the kind.
ReadError invalid_integer_value(const ValueRef& found, std::string_view expected) {
    return ReadError{"invalid value: integer `" + integer_text(found) + "`, expected " +
                         std::string(expected),
                     found.end()};
}

ReadError missing_field(std::string_view key, std::size_t offset) {
    return ReadError{"missing field `" + std::string(key) + "`", offset};
}

ReadError duplicate_field(std::string_view key, std::size_t offset) {
    return ReadError{"duplicate field `" + std::string(key) + "`", offset};
}

ReadError unknown_variant(std::string_view tag, std::span<const std::string_view> tags,
                          std::size_t offset) {
    std::string text = "unknown variant `" + std::string(tag) + "`, expected ";
    // An empty list reads "expected no variants"; a single tag still gets "one of" before it.
    if (tags.empty()) {
        text += "no variants";
    } else {
        text += "one of ";
        bool first = true;
        for (const std::string_view known : tags) {
            if (!first) text += ", ";
            first = false;
            text += '`';
            text += known;
            text += '`';
        }
    }
    return ReadError{std::move(text), offset};
}

// The index counts from zero, so it equals the number of elements before the missing one: index 1
// of 3 fields gives "invalid length 1, expected struct QuotaWindow with 3 elements".
ReadError too_short(std::size_t index, std::string_view what, std::size_t field_count,
                    std::size_t offset) {
    return ReadError{"invalid length " + std::to_string(index) + ", expected " + std::string(what) +
                         " with " + elements_word(field_count),
                     offset};
}

// Three elements for one field give "invalid length 3, expected 1 element in sequence".
ReadError too_long(std::size_t given, std::size_t field_count, std::size_t offset) {
    return ReadError{"invalid length " + std::to_string(given) + ", expected " +
                         elements_word(field_count) + " in sequence",
                     offset};
}

} // namespace qv::protocol
