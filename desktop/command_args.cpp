/*
 * Takes single arguments out of a command's JSON object and converts them to C++ values or to a
 * refusal text. Most kinds go through one of two helpers, for required and for optional keys,
 * which look the key up and pass the value to the protocol's codec for the wanted type. The kind
 * that accepts any JSON value skips the codec. Every refusal is worded by the same function, so it
 * names both the key and the command.
 */
#include "desktop/command_args.hpp"

#include "protocol/field_table.hpp"
#include "protocol/value_ref.hpp"

namespace qv::desktop {

namespace {

// This is only the reason part. For key `on` of `set_hooks`, the full refusal reads: invalid args
// `on` for command `set_hooks`: command set_hooks missing required key on.
std::string missing_key(std::string_view command, std::string_view key) {
    return "command " + std::string(command) + " missing required key " + std::string(key);
}

// Reads a present value with the protocol's codec for T, turning its error into a refusal.
template <typename T>
ArgumentResult<T> read_with_codec(const nlohmann::json& value, std::string_view command,
                                  std::string_view key) {
    auto read = protocol::Codec<T>::read(protocol::ValueRef(value));
    if (!read) return std::unexpected(refusal_text(key, command, read.error().text));
    return std::move(*read);
}

// Arguments that are not an object count as having no keys, so a required key is then reported as
// missing.
template <typename T>
ArgumentResult<T> take_required(const nlohmann::json& arguments, std::string_view command,
                                std::string_view key) {
    const nlohmann::json* value = find_argument(arguments, key);
    if (value == nullptr) return std::unexpected(refusal_text(key, command, missing_key(command, key)));
    // A null is read like any other value, so its refusal names what was found.
    return read_with_codec<T>(*value, command, key);
}

template <typename T>
ArgumentResult<std::optional<T>> take_optional(const nlohmann::json& arguments,
                                               std::string_view command, std::string_view key) {
    const nlohmann::json* value = find_argument(arguments, key);
    // Null must be caught before the codec, which reads a T and knows nothing of the optional
    // around it.
    if (value == nullptr || value->is_null()) return std::optional<T>();
    auto read = read_with_codec<T>(*value, command, key);
    // The text already names key and command, so it is passed on as it is; wrapping it again would
    // repeat them.
    if (!read) return std::unexpected(std::move(read.error()));
    return std::optional<T>(std::move(*read));
}

} // namespace

std::string refusal_text(std::string_view key, std::string_view command, std::string_view reason) {
    std::string text = "invalid args `";
    text += key;
    text += "` for command `";
    text += command;
    text += "`: ";
    text += reason;
    return text;
}

// The pointer refers into `arguments` and holds only while that object lives unchanged. A null
// pointer means the key is absent, while a present null gives a pointer to a null value.
const nlohmann::json* find_argument(const nlohmann::json& arguments, std::string_view key) {
    if (!arguments.is_object()) return nullptr;
    auto found = arguments.find(key);
    if (found == arguments.end()) return nullptr;
    return &*found;
}

namespace args {

ArgumentResult<std::string> Text::take(const nlohmann::json& arguments, std::string_view command) const {
    return take_required<std::string>(arguments, command, key);
}

ArgumentResult<std::optional<std::string>> OptionalText::take(const nlohmann::json& arguments,
                                                              std::string_view command) const {
    return take_optional<std::string>(arguments, command, key);
}

ArgumentResult<bool> Flag::take(const nlohmann::json& arguments, std::string_view command) const {
    return take_required<bool>(arguments, command, key);
}

ArgumentResult<std::uint64_t> Count::take(const nlohmann::json& arguments, std::string_view command) const {
    return take_required<std::uint64_t>(arguments, command, key);
}

ArgumentResult<std::optional<std::uint64_t>> OptionalCount::take(const nlohmann::json& arguments,
                                                                 std::string_view command) const {
    return take_optional<std::uint64_t>(arguments, command, key);
}

// The codec for 32 bits is chosen here, so the narrower range is enforced while reading and no
// later cast can cut a number short.
ArgumentResult<std::optional<std::uint32_t>> OptionalLine::take(const nlohmann::json& arguments,
                                                                std::string_view command) const {
    return take_optional<std::uint32_t>(arguments, command, key);
}

ArgumentResult<nlohmann::json> Value::take(const nlohmann::json& arguments, std::string_view command) const {
    const nlohmann::json* value = find_argument(arguments, key);
    if (value == nullptr) return std::unexpected(refusal_text(key, command, missing_key(command, key)));
    // Copied without a codec, so a null outcome handed to `bridge_reply` is passed on as a value
    // instead of being refused.
    return *value;
}

// The codec reads the array as one value, so the caller gets the whole list or one refusal, not a
// partial list.
ArgumentResult<std::vector<std::string>> TextList::take(const nlohmann::json& arguments,
                                                        std::string_view command) const {
    return take_required<std::vector<std::string>>(arguments, command, key);
}

} // namespace args

} // namespace qv::desktop
