/*
 * Each reader looks its key up through one helper, which gives a null pointer for an absent key,
 * and checks the JSON type before it takes the value out, so a wrong type leads to an error or a
 * fallback rather than an exception from the library.
 */
#include "core/tools/tool_arguments.hpp"

#include <nlohmann/json.hpp>

namespace qv::tools {
namespace {

// The pointer leads into `arguments` and is good only while that value lives unchanged.
const nlohmann::json* find_argument(const nlohmann::json& arguments, std::string_view key) {
    if (!arguments.is_object()) return nullptr;
    auto found = arguments.find(key);
    return found == arguments.end() ? nullptr : &*found;
}

} // namespace

Result<std::string> arg_str(const nlohmann::json& arguments, std::string_view key) {
    const auto* value = find_argument(arguments, key);
    if (value == nullptr || !value->is_string()) return fail("missing arg: " + std::string(key));
    return value->get<std::string>();
}

std::optional<std::uint64_t> arg_u64(const nlohmann::json& arguments, std::string_view key) {
    const auto* value = find_argument(arguments, key);
    if (value == nullptr) return std::nullopt;
    // Tested first so that values above the signed 64-bit maximum are taken whole; the signed
    // branch below could not hold them.
    if (value->is_number_unsigned()) return value->get<std::uint64_t>();
    // A value built in the program rather than read from text may hold a signed integer.
    if (value->is_number_integer() && value->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(value->get<std::int64_t>());
    return std::nullopt;
}

bool arg_bool(const nlohmann::json& arguments, std::string_view key) {
    const auto* value = find_argument(arguments, key);
    return value != nullptr && value->is_boolean() && value->get<bool>();
}

std::optional<std::string> arg_optional_str(const nlohmann::json& arguments, std::string_view key) {
    const auto* value = find_argument(arguments, key);
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

} // namespace qv::tools
