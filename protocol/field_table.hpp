// Declarative field tables. Every message variant and every record states its fields once,
// as a table of (key, member, write rule, read rule); the type word of a field is the C++
// type of its member. One generic mechanism then reads the object form and the array form,
// writes the text in declaration order, builds the in-memory value, and prints the one-line
// printable form, with the same error texts everywhere. A new message or record is a struct
// and a table, never a hand-written reader:
//
//     struct Proof { std::string signature; };
//     template <> struct Schema<client::Proof> {
//         static constexpr std::string_view name = "Proof";
//         static constexpr std::string_view tag = "proof";   // message variants only
//         static constexpr auto fields = std::tuple{
//             field("signature", &client::Proof::signature, Write::always, Read::required)};
//     };
//
// Type words and their members: string = std::string, bool = bool, u16/u32/u64/i64 =
// std::uint16_t/std::uint32_t/std::uint64_t/std::int64_t, f64 = double, JSON value =
// nlohmann::json, list of X = std::vector<X>, optional X = std::optional<X>, and a record
// = any struct that has a Schema (read from an object or an array, "struct <Name>").
#pragma once

#include "protocol/json_writer.hpp"
#include "protocol/printable.hpp"
#include "protocol/read_errors.hpp"
#include "protocol/value_ref.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

namespace qv::protocol {

// When a field is written.
enum class Write : std::uint8_t {
    always,
    unless_absent,  // an optional: written only when present, never as null
    unless_false,   // a bool: written only when true
    unless_empty,   // a string or a list: written only when it holds something
    never,          // read only
};

// What an absent member (or, in the array form, a missing trailing element) means.
enum class Read : std::uint8_t {
    required,          // absent fails with "missing field"; null only where the type takes it
    absent_or_null,    // an optional: absent and null both read as absent
    absent_default,    // absent takes the type's default (false, 0, empty, null); null is refused
};

// How a field shows in the printable form.
enum class Print : std::uint8_t {
    value,
    masked,  // a secret: only whether it is present shows
};

template <typename Owner, typename T>
struct Field {
    using owner_type = Owner;
    using value_type = T;
    std::string_view name;
    T Owner::*member;
    Write write;
    Read read;
    Print print = Print::value;
};

template <typename Owner, typename T>
constexpr Field<Owner, T> field(std::string_view name, T Owner::*member, Write write, Read read,
                                Print print = Print::value) {
    return Field<Owner, T>{name, member, write, read, print};
}

// Specialised for every message variant and record: `name`, `fields` and, for message
// variants, `tag`.
template <typename T>
struct Schema;

template <typename T>
concept HasSchema = requires { Schema<T>::fields; };

template <typename T>
inline constexpr std::size_t field_count = std::tuple_size_v<std::remove_cvref_t<decltype(Schema<T>::fields)>>;

// Calls `visit(field, index)` for every field of T in declaration order.
template <typename T, typename Visit>
constexpr void for_each_field(Visit&& visit) {
    std::apply(
        [&](const auto&... each) {
            std::size_t index = 0;
            (visit(each, index++), ...);
        },
        Schema<T>::fields);
}

// ---------------------------------------------------------------------------------------
// Type words: how one value of each C++ type is read, written, built and printed.

template <typename T>
struct Codec;

template <>
struct Codec<std::string> {
    static constexpr std::string_view expected = "a string";
    static ReadResult<std::string> read(const ValueRef& value) {
        if (value.kind() != json::Kind::string) return std::unexpected(invalid_type(value, expected));
        return std::string(value.string());
    }
    static void write_text(std::string& out, const std::string& value) { json::write_string(out, value); }
    static nlohmann::json to_value(const std::string& value) { return value; }
    static void print(std::string& out, const std::string& value) { printable::write_string(out, value); }
    static bool is_empty(const std::string& value) { return value.empty(); }
};

template <>
struct Codec<bool> {
    static constexpr std::string_view expected = "a boolean";
    static ReadResult<bool> read(const ValueRef& value) {
        if (value.kind() != json::Kind::boolean) return std::unexpected(invalid_type(value, expected));
        return value.boolean();
    }
    static void write_text(std::string& out, bool value) { out += value ? "true" : "false"; }
    static nlohmann::json to_value(bool value) { return value; }
    static void print(std::string& out, bool value) { out += value ? "true" : "false"; }
};

template <typename Unsigned, const char* Word>
struct UnsignedCodec {
    static constexpr std::string_view expected = Word;
    static ReadResult<Unsigned> read(const ValueRef& value) {
        switch (value.kind()) {
        case json::Kind::unsigned_integer:
            if (value.unsigned_integer() > std::numeric_limits<Unsigned>::max()) {
                return std::unexpected(invalid_integer_value(value, expected));
            }
            return static_cast<Unsigned>(value.unsigned_integer());
        case json::Kind::negative_integer: return std::unexpected(invalid_integer_value(value, expected));
        default: return std::unexpected(invalid_type(value, expected));
        }
    }
    static void write_text(std::string& out, Unsigned value) { json::write_unsigned(out, value); }
    static nlohmann::json to_value(Unsigned value) { return static_cast<std::uint64_t>(value); }
    static void print(std::string& out, Unsigned value) { out += std::to_string(value); }
};

inline constexpr char u16_word[] = "u16";
inline constexpr char u32_word[] = "u32";
inline constexpr char u64_word[] = "u64";
template <> struct Codec<std::uint16_t> : UnsignedCodec<std::uint16_t, u16_word> {};
template <> struct Codec<std::uint32_t> : UnsignedCodec<std::uint32_t, u32_word> {};
template <> struct Codec<std::uint64_t> : UnsignedCodec<std::uint64_t, u64_word> {};

template <>
struct Codec<std::int64_t> {
    static constexpr std::string_view expected = "i64";
    static ReadResult<std::int64_t> read(const ValueRef& value) {
        switch (value.kind()) {
        case json::Kind::unsigned_integer:
            if (value.unsigned_integer() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                return std::unexpected(invalid_integer_value(value, expected));
            }
            return static_cast<std::int64_t>(value.unsigned_integer());
        case json::Kind::negative_integer: return value.negative_integer();
        default: return std::unexpected(invalid_type(value, expected));
        }
    }
    static void write_text(std::string& out, std::int64_t value) { json::write_signed(out, value); }
    static nlohmann::json to_value(std::int64_t value) { return value; }
    static void print(std::string& out, std::int64_t value) { out += std::to_string(value); }
};

template <>
struct Codec<double> {
    static constexpr std::string_view expected = "f64";
    static ReadResult<double> read(const ValueRef& value) {
        switch (value.kind()) {
        case json::Kind::unsigned_integer: return static_cast<double>(value.unsigned_integer());
        case json::Kind::negative_integer: return static_cast<double>(value.negative_integer());
        case json::Kind::floating: return value.floating();
        default: return std::unexpected(invalid_type(value, expected));
        }
    }
    static void write_text(std::string& out, double value) { json::write_float(out, value); }
    static nlohmann::json to_value(double value) { return value; }
    static void print(std::string& out, double value) { printable::write_float(out, value); }
};

// A JSON value takes anything, null included.
template <>
struct Codec<nlohmann::json> {
    static ReadResult<nlohmann::json> read(const ValueRef& value) { return value.to_value(); }
    static void write_text(std::string& out, const nlohmann::json& value) { json::write_value(out, value); }
    static nlohmann::json to_value(const nlohmann::json& value) { return value; }
    static void print(std::string& out, const nlohmann::json& value) { printable::write_value(out, value); }
};

template <typename T>
struct Codec<std::optional<T>> {
    static ReadResult<std::optional<T>> read(const ValueRef& value) {
        if (value.kind() == json::Kind::null) return std::optional<T>();
        auto inner = Codec<T>::read(value);
        if (!inner) return std::unexpected(std::move(inner.error()));
        return std::optional<T>(std::move(*inner));
    }
    static void write_text(std::string& out, const std::optional<T>& value) {
        if (value) Codec<T>::write_text(out, *value);
        else out += "null";
    }
    static nlohmann::json to_value(const std::optional<T>& value) {
        return value ? Codec<T>::to_value(*value) : nlohmann::json();
    }
    static void print(std::string& out, const std::optional<T>& value) {
        if (!value) {
            out += "None";
            return;
        }
        out += "Some(";
        Codec<T>::print(out, *value);
        out += ")";
    }
};

template <typename T>
struct Codec<std::vector<T>> {
    static constexpr std::string_view expected = "a sequence";
    static ReadResult<std::vector<T>> read(const ValueRef& value) {
        if (value.kind() != json::Kind::array) return std::unexpected(invalid_type(value, expected));
        const std::vector<ValueRef> elements = value.elements();
        std::vector<T> out;
        // A huge count reserves no more than 1 MiB, or twice the bytes of the text up to the
        // list's end, up front, so that a long list of small elements costs a bounded multiple
        // of its text before its elements are read; beyond that the list grows as elements
        // read, doubling but never past the count, so a list just over the first reservation
        // does not end up with nearly twice the room it needs.
        const std::size_t reserve_bytes = std::max<std::size_t>(std::size_t{1} << 20, 2 * value.end());
        out.reserve(std::min(elements.size(), std::max<std::size_t>(1, reserve_bytes / sizeof(T))));
        for (const ValueRef& element : elements) {
            // The elements before this one are records now: a document read once frees them.
            element.pass();
            auto item = Codec<T>::read(element);
            if (!item) return std::unexpected(std::move(item.error()));
            if (out.size() == out.capacity()) out.reserve(std::min(elements.size(), 2 * out.capacity()));
            out.push_back(std::move(*item));
        }
        return out;
    }
    static void write_text(std::string& out, const std::vector<T>& value) {
        out.push_back('[');
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (i != 0) out.push_back(',');
            Codec<T>::write_text(out, value[i]);
        }
        out.push_back(']');
    }
    static nlohmann::json to_value(const std::vector<T>& value) {
        nlohmann::json out = nlohmann::json::array();
        for (const T& item : value) out.push_back(Codec<T>::to_value(item));
        return out;
    }
    static void print(std::string& out, const std::vector<T>& value) {
        out.push_back('[');
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (i != 0) out += ", ";
            Codec<T>::print(out, value[i]);
        }
        out.push_back(']');
    }
    static bool is_empty(const std::vector<T>& value) { return value.empty(); }
};

// ---------------------------------------------------------------------------------------
// The table-driven struct machinery, shared by message variants and records.

namespace detail {

template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};

template <typename T>
concept HasEmptiness = requires(const T& value) { Codec<T>::is_empty(value); };

// Reads a member that is present (null included) by the field's type word.
template <typename Owner, typename T>
std::optional<ReadError> read_present(const Field<Owner, T>& field, Owner& target, const ValueRef& value) {
    auto result = Codec<T>::read(value);
    if (!result) return std::move(result.error());
    target.*field.member = std::move(*result);
    return std::nullopt;
}

// Gives an absent field its absent reading; false when the field is required.
template <typename Owner, typename T>
bool read_absent(const Field<Owner, T>& field, Owner& target) {
    if (field.read == Read::required) return false;
    target.*field.member = T{};
    return true;
}

template <typename Owner, typename T>
bool is_kept(const Field<Owner, T>& field, const T& value) {
    switch (field.write) {
    case Write::always: return true;
    case Write::never: return false;
    case Write::unless_absent:
        if constexpr (is_optional<T>::value) return value.has_value();
        return true;
    case Write::unless_false:
        if constexpr (std::is_same_v<T, bool>) return value;
        return true;
    case Write::unless_empty:
        if constexpr (HasEmptiness<T>) return !Codec<T>::is_empty(value);
        return true;
    }
    return true;
}

template <typename Owner, typename T>
void print_field(std::string& out, const Field<Owner, T>& field, const T& value) {
    if (field.print == Print::masked) {
        if constexpr (is_optional<T>::value) {
            if (!value) {
                out += "None";
                return;
            }
            out += "Some(";
            out += printable::secret_mask;
            out += ")";
        } else {
            out += printable::secret_mask;
        }
        return;
    }
    Codec<T>::print(out, value);
}

} // namespace detail

// Object form: the members in the order the input holds them. A key that names a field is
// read by the field's type (a second one is a duplicate); other keys are skipped whatever
// they hold; then every field not seen takes its absent reading. `end` is where a missing
// field is reported.
template <HasSchema T>
ReadResult<T> read_struct_members(std::span<const MemberRef> members, std::size_t end) {
    T target{};
    std::array<bool, field_count<T>> seen{};
    for (const MemberRef& member : members) {
        std::optional<ReadError> error;
        bool matched = false;
        for_each_field<T>([&](const auto& field, std::size_t index) {
            if (matched || field.name != member.key) return;
            matched = true;
            if (seen[index]) {
                error = duplicate_field(field.name, member.key_end);
                return;
            }
            seen[index] = true;
            error = detail::read_present(field, target, member.value);
        });
        if (error) return std::unexpected(std::move(*error));
    }
    std::optional<ReadError> error;
    for_each_field<T>([&](const auto& field, std::size_t index) {
        if (error || seen[index]) return;
        if (!detail::read_absent(field, target)) error = missing_field(field.name, end);
    });
    if (error) return std::unexpected(std::move(*error));
    return target;
}

// Array form: the elements are the fields in declaration order. Missing trailing elements
// take their absent readings; the first required one missing fails with its position.
// `what` names the struct in the too-short text ("struct QuotaWindow").
template <HasSchema T>
ReadResult<T> read_struct_elements(std::span<const ValueRef> elements, std::size_t end, std::string_view what) {
    T target{};
    std::optional<ReadError> error;
    for_each_field<T>([&](const auto& field, std::size_t index) {
        if (error) return;
        if (index < elements.size()) {
            error = detail::read_present(field, target, elements[index]);
        } else if (!detail::read_absent(field, target)) {
            error = too_short(index, what, field_count<T>, end);
        }
    });
    if (error) return std::unexpected(std::move(*error));
    if (elements.size() > field_count<T>) return std::unexpected(too_long(elements.size(), field_count<T>, end));
    return target;
}

// Appends "," key ":" value for each field that its write rule keeps. `separate` says
// whether a comma is needed before the first one, and is updated.
template <HasSchema T>
void write_struct_fields(std::string& out, const T& value, bool& separate) {
    for_each_field<T>([&](const auto& field, std::size_t) {
        const auto& member = value.*field.member;
        if (!detail::is_kept(field, member)) return;
        if (separate) out.push_back(',');
        separate = true;
        json::write_string(out, field.name);
        out.push_back(':');
        Codec<std::remove_cvref_t<decltype(member)>>::write_text(out, member);
    });
}

// "Name { a: 1, b: None }", every field printed; a struct without fields prints its name.
template <HasSchema T>
void print_struct(std::string& out, const T& value) {
    out += Schema<T>::name;
    if constexpr (field_count<T> == 0) return;
    out += " { ";
    for_each_field<T>([&](const auto& field, std::size_t index) {
        if (index != 0) out += ", ";
        out += field.name;
        out += ": ";
        detail::print_field(out, field, value.*field.member);
    });
    out += " }";
}

template <HasSchema T>
std::string printable_form(const T& value) {
    std::string out;
    print_struct(out, value);
    return out;
}

// A record is a struct with a schema that travels inside messages.
template <HasSchema T>
struct Codec<T> {
    static std::string expected() { return "struct " + std::string(Schema<T>::name); }

    static ReadResult<T> read(const ValueRef& value) {
        switch (value.kind()) {
        case json::Kind::object: {
            const std::vector<MemberRef> members = value.members();
            return read_struct_members<T>(members, value.end());
        }
        case json::Kind::array: {
            const std::vector<ValueRef> elements = value.elements();
            return read_struct_elements<T>(elements, value.end(), expected());
        }
        default: return std::unexpected(invalid_type(value, expected()));
        }
    }
    // "{" the kept fields in declaration order "}".
    static void write_text(std::string& out, const T& value) {
        out.push_back('{');
        bool separate = false;
        write_struct_fields(out, value, separate);
        out.push_back('}');
    }
    // An object of the kept fields (keys end up in byte order, as every value's do).
    static nlohmann::json to_value(const T& value) {
        nlohmann::json out = nlohmann::json::object();
        for_each_field<T>([&](const auto& field, std::size_t) {
            const auto& member = value.*field.member;
            if (!detail::is_kept(field, member)) return;
            out[std::string(field.name)] = Codec<std::remove_cvref_t<decltype(member)>>::to_value(member);
        });
        return out;
    }
    static void print(std::string& out, const T& value) { print_struct(out, value); }
};

} // namespace qv::protocol
