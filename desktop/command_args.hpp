// The argument kinds of the front-end commands and how each is taken out of a call's JSON
// object. A refused argument gives the reason that the rejection text carries; the readers
// of the protocol library supply the type texts ("invalid type: integer `1`, expected a
// boolean"), so a bad argument reads the same as a bad message field.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::desktop {

// Why an argument was refused, already in the form "invalid args `{}` for command `{}`: {}".
using ArgumentRefusal = std::string;

template <typename T>
using ArgumentResult = std::expected<T, ArgumentRefusal>;

[[nodiscard]] std::string refusal_text(std::string_view key, std::string_view command,
                                       std::string_view reason);

// The value under `key`, or nothing when `arguments` is not an object or has no such key.
[[nodiscard]] const nlohmann::json* find_argument(const nlohmann::json& arguments,
                                                  std::string_view key);

namespace args {

// Each kind names its key and what it reads into; take() reads it from the arguments object.
struct Text {
    std::string_view key;
    using value_type = std::string;
    ArgumentResult<value_type> take(const nlohmann::json& arguments, std::string_view command) const;
};

// An absent key and null both mean none.
struct OptionalText {
    std::string_view key;
    using value_type = std::optional<std::string>;
    ArgumentResult<value_type> take(const nlohmann::json& arguments, std::string_view command) const;
};

// true or false only.
struct Flag {
    std::string_view key;
    using value_type = bool;
    ArgumentResult<value_type> take(const nlohmann::json& arguments, std::string_view command) const;
};

// An integer 0 .. 2^64 - 1; fractions (1.0, 1e3), negatives and larger numbers are refused.
struct Count {
    std::string_view key;
    using value_type = std::uint64_t;
    ArgumentResult<value_type> take(const nlohmann::json& arguments, std::string_view command) const;
};

struct OptionalCount {
    std::string_view key;
    using value_type = std::optional<std::uint64_t>;
    ArgumentResult<value_type> take(const nlohmann::json& arguments, std::string_view command) const;
};

// An integer 0 .. 2^32 - 1, or none.
struct OptionalLine {
    std::string_view key;
    using value_type = std::optional<std::uint32_t>;
    ArgumentResult<value_type> take(const nlohmann::json& arguments, std::string_view command) const;
};

// Any JSON value; null is a value, only an absent key is refused.
struct Value {
    std::string_view key;
    using value_type = nlohmann::json;
    ArgumentResult<value_type> take(const nlohmann::json& arguments, std::string_view command) const;
};

// An array whose elements are all strings.
struct TextList {
    std::string_view key;
    using value_type = std::vector<std::string>;
    ArgumentResult<value_type> take(const nlohmann::json& arguments, std::string_view command) const;
};

} // namespace args

} // namespace qv::desktop
