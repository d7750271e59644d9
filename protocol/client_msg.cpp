/*
 * Turns a ClientMsg into JSON text and back. Reading takes two steps, first the envelope and then
 * the variant's fields, and stops at the first failure with only its text passed on. Compile-time
 * checks keep tags and variants in step.
 */
#include "protocol/client_msg.hpp"

#include "protocol/envelope.hpp"

#include <nlohmann/json.hpp>

namespace qv::protocol {

namespace {

constexpr Catalogue catalogue{"ClientMsg", client_msg_tags};

// Every tag of the catalogue has its variant, at the same place, so every tag reads.
template <std::size_t... Index>
constexpr bool variants_follow_the_catalogue(std::index_sequence<Index...>) {
    return ((Schema<std::variant_alternative_t<Index, ClientMsg>>::tag == client_msg_tags[Index]) && ...);
}
// Needed beside the next check, which walks the variants only and would miss surplus tags at the
// end.
static_assert(std::variant_size_v<ClientMsg> == client_msg_tags.size());
static_assert(variants_follow_the_catalogue(std::make_index_sequence<std::variant_size_v<ClientMsg>>{}));

} // namespace

void client_msg_to_json(const ClientMsg& message, std::string& out) { write_message(out, message); }

Result<ClientMsg> client_msg_from_json(const nlohmann::json& value) {
    const ValueRef root(value);
    auto envelope = read_envelope(root, catalogue);
    if (!envelope) return fail(std::move(envelope.error().text));
    auto message = read_message<ClientMsg>(*envelope, catalogue);
    if (!message) return fail(std::move(message.error().text));
    // Moves the message out, so its strings are not copied.
    return std::move(*message);
}

std::string_view client_msg_tag(const ClientMsg& message) { return message_tag(message); }

} // namespace qv::protocol
