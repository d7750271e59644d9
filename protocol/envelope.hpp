// The envelope shared by client and server messages: a JSON object whose member "t" holds
// the variant's tag (anywhere among the members), or an array whose first element is the
// tag. Reading the envelope picks the variant and sets the other members or elements aside
// for the variant's field table; `read_message` and `write_message` then run the tables of
// whichever alternative of a std::variant the tag names.
#pragma once

#include "protocol/field_table.hpp"

#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qv::protocol {

// The tags of a message type in catalogue order (the order the unknown-variant text lists).
struct Catalogue {
    std::string_view enum_name;  // "ClientMsg"
    std::span<const std::string_view> tags;
};

enum class MessageForm { object, array };

struct Envelope {
    std::string_view tag;
    MessageForm form = MessageForm::object;
    std::vector<MemberRef> members;  // object form: every member but "t", in input order
    std::vector<ValueRef> elements;  // array form: every element after the tag
    std::size_t end = 0;             // offset just past the message's object or array
};

// Steps 1 to 3 of reading a message: the value must be an object or an array with a known
// tag. Errors carry the offset where the reader stopped.
[[nodiscard]] ReadResult<Envelope> read_envelope(const ValueRef& message, const Catalogue& catalogue);

// The fields of the variant `V` from an envelope that named it.
template <HasSchema V>
ReadResult<V> read_variant(const Envelope& envelope, std::string_view enum_name) {
    if constexpr (field_count<V> == 0) {
        // A unit variant ignores the members of its object but refuses extra elements.
        if (envelope.form == MessageForm::array && !envelope.elements.empty()) {
            return std::unexpected(too_long(envelope.elements.size(), 0, envelope.end));
        }
        return V{};
    } else {
        if (envelope.form == MessageForm::object) return read_struct_members<V>(envelope.members, envelope.end);
        const std::string what = "struct variant " + std::string(enum_name) + "::" + std::string(Schema<V>::name);
        return read_struct_elements<V>(envelope.elements, envelope.end, what);
    }
}

// Reads the alternative of `Variant` whose schema has the envelope's tag. Every catalogue
// has a variant for each of its tags (checked where the message types are defined).
template <typename Variant>
ReadResult<Variant> read_message(const Envelope& envelope, const Catalogue& catalogue) {
    const std::string_view enum_name = catalogue.enum_name;
    std::optional<ReadResult<Variant>> result;
    auto try_alternative = [&]<typename V>(std::type_identity<V>) {
        if (result || Schema<V>::tag != envelope.tag) return;
        auto variant = read_variant<V>(envelope, enum_name);
        if (variant) result.emplace(Variant(std::move(*variant)));
        else result.emplace(std::unexpected(std::move(variant.error())));
    };
    [&]<std::size_t... Index>(std::index_sequence<Index...>) {
        (try_alternative(std::type_identity<std::variant_alternative_t<Index, Variant>>{}), ...);
    }(std::make_index_sequence<std::variant_size_v<Variant>>{});
    if (result) return std::move(*result);
    return std::unexpected(unknown_variant(envelope.tag, catalogue.tags, envelope.end));
}

// "{" "t":tag, then the kept fields in declaration order "}".
template <typename Variant>
void write_message(std::string& out, const Variant& message) {
    std::visit(
        [&](const auto& variant) {
            using V = std::remove_cvref_t<decltype(variant)>;
            out += "{\"t\":";
            json::write_string(out, Schema<V>::tag);
            bool separate = true;
            write_struct_fields(out, variant, separate);
            out.push_back('}');
        },
        message);
}

template <typename Variant>
std::string_view message_tag(const Variant& message) {
    return std::visit([](const auto& variant) { return Schema<std::remove_cvref_t<decltype(variant)>>::tag; }, message);
}

} // namespace qv::protocol
