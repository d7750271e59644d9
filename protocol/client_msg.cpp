#include "protocol/client_msg.hpp"

#include "protocol/envelope.hpp"

#include <nlohmann/json.hpp>

namespace qv::protocol {

namespace {

constexpr Catalogue catalogue{"ClientMsg", client_msg_tags};

// Every alternative's tag must be in the catalogue, once.
template <std::size_t... Index>
constexpr bool tags_are_catalogued(std::index_sequence<Index...>) {
    auto known = [](std::string_view tag) {
        for (const std::string_view each : client_msg_tags) {
            if (each == tag) return true;
        }
        return false;
    };
    return (known(Schema<std::variant_alternative_t<Index, ClientMsg>>::tag) && ...);
}
static_assert(tags_are_catalogued(std::make_index_sequence<std::variant_size_v<ClientMsg>>{}));

} // namespace

void client_msg_to_json(const ClientMsg& message, std::string& out) { write_message(out, message); }

Result<ClientMsg> client_msg_from_json(const nlohmann::json& value) {
    const ValueRef root(value);
    auto envelope = read_envelope(root, catalogue);
    if (!envelope) return fail(std::move(envelope.error().text));
    auto message = read_message<ClientMsg>(*envelope, catalogue.enum_name);
    if (!message) return fail(std::move(message.error().text));
    return std::move(*message);
}

std::string_view client_msg_tag(const ClientMsg& message) { return message_tag(message); }

} // namespace qv::protocol
