#include "protocol/server_msg.hpp"

#include "protocol/envelope.hpp"
#include "protocol/json_reader.hpp"

namespace qv::protocol {

namespace {

constexpr Catalogue catalogue{"ServerMsg", server_msg_tags};

template <std::size_t... Index>
constexpr bool tags_are_catalogued(std::index_sequence<Index...>) {
    auto known = [](std::string_view tag) {
        for (const std::string_view each : server_msg_tags) {
            if (each == tag) return true;
        }
        return false;
    };
    return (known(Schema<std::variant_alternative_t<Index, ServerMsg>>::tag) && ...);
}
static_assert(tags_are_catalogued(std::make_index_sequence<std::variant_size_v<ServerMsg>>{}));

} // namespace

Result<ServerMsg> server_msg_from_json(std::string_view payload) {
    auto document = json::parse_value(payload);
    if (!document) return fail(json::with_position(document.error().text, payload, document.error().offset));
    auto envelope = read_envelope(ValueRef(*document, 0), catalogue);
    if (!envelope) return fail(json::with_position(envelope.error().text, payload, envelope.error().offset));
    auto message = read_message<ServerMsg>(*envelope, catalogue.enum_name);
    if (!message) return fail(std::move(message.error().text));
    if (auto trailing = json::check_trailing(payload, document->value_end()); !trailing) {
        return fail(json::with_position(trailing.error().text, payload, trailing.error().offset));
    }
    return std::move(*message);
}

std::string server_msg_printable(const ServerMsg& message) {
    return std::visit([](const auto& variant) { return printable_form(variant); }, message);
}

std::string_view server_msg_tag(const ServerMsg& message) { return message_tag(message); }

} // namespace qv::protocol
