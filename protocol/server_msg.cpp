/*
 * Reads a server message in two steps: the envelope is checked against the tag catalogue, then the
 * variant's fields are read from it. Printing and tag lookup work on the finished variant.
 */
#include "protocol/server_msg.hpp"

#include "protocol/envelope.hpp"
#include "protocol/json_reader.hpp"

namespace qv::protocol {

namespace {

constexpr Catalogue catalogue{"ServerMsg", server_msg_tags};

// Every tag of the catalogue has its variant, at the same place, so every tag reads.
template <std::size_t... Index>
constexpr bool variants_follow_the_catalogue(std::index_sequence<Index...>) {
    // Compares by position: index 14 pairs server::Rozaz with "cloud", so the type's name does not
    // matter, only its tag.
    return ((Schema<std::variant_alternative_t<Index, ServerMsg>>::tag == server_msg_tags[Index]) && ...);
}
// Needed beside the next check, which walks the variant's indices and would miss a surplus tag at
// the end.
static_assert(std::variant_size_v<ServerMsg> == server_msg_tags.size());
static_assert(variants_follow_the_catalogue(std::make_index_sequence<std::variant_size_v<ServerMsg>>{}));

} // namespace

Result<ServerMsg> server_msg_from_json(std::string_view payload) {
    auto document = json::parse_value(payload);
    if (!document) return fail(json::with_position(document.error().text, payload, document.error().offset));
    // Read front to back and dropped once the message is read.
    document->mark_read_once();
    auto envelope = read_envelope(ValueRef(*document, 0), catalogue);
    if (!envelope) return fail(json::with_position(envelope.error().text, payload, envelope.error().offset));
    auto message = read_message<ServerMsg>(*envelope, catalogue);
    // Unlike the other failures, this one is passed on without a position.
    if (!message) return fail(std::move(message.error().text));
    if (auto trailing = json::check_trailing(payload, document->value_end()); !trailing) {
        return fail(json::with_position(trailing.error().text, payload, trailing.error().offset));
    }
    return std::move(*message);
}

std::string server_msg_printable(const ServerMsg& message) {
    // The lambda is instantiated for each alternative, so a new message type must be printable
    // too.
    return std::visit([](const auto& variant) { return printable_form(variant); }, message);
}

std::string_view server_msg_tag(const ServerMsg& message) { return message_tag(message); }

} // namespace qv::protocol
