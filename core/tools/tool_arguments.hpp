// Readers that take one argument out of a tool call's arguments. The arguments are normally
// a JSON object; a missing key, and every key of arguments that are not an object, count as
// absent. Only required text can fail; numbers and booleans fall back to the tool's default.
#pragma once

#include "base/error.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv::tools {

// A required text: "missing arg: {key}" unless the value is a JSON string (empty is fine).
[[nodiscard]] Result<std::string> arg_str(const nlohmann::json& arguments, std::string_view key);

// An integer of zero or more; a fraction, an exponent form, a negative number or a text
// such as "5" counts as absent.
[[nodiscard]] std::optional<std::uint64_t> arg_u64(const nlohmann::json& arguments,
                                                   std::string_view key);

// True only for the JSON literal true.
[[nodiscard]] bool arg_bool(const nlohmann::json& arguments, std::string_view key);

// An optional text: the value when it is a JSON string, otherwise nothing.
[[nodiscard]] std::optional<std::string> arg_optional_str(const nlohmann::json& arguments,
                                                          std::string_view key);

} // namespace qv::tools
