/*
 * Splits a message into its tag and the remaining members or elements, leaving field types
 * unchecked. Both forms share one tag check, and the first problem in input order ends the read;
 * read_variant later matches the remainder against the variant's fields.
 */
#include "protocol/envelope.hpp"

#include <algorithm>

namespace qv::protocol {

namespace {

// The tag's value must be a string naming a variant of the catalogue.
std::optional<ReadError> check_tag(const ValueRef& tag, const Catalogue& catalogue) {
    if (tag.kind() != json::Kind::string) return invalid_type(tag, "variant identifier");
    if (std::find(catalogue.tags.begin(), catalogue.tags.end(), tag.string()) == catalogue.tags.end()) {
        return unknown_variant(tag.string(), catalogue.tags, tag.end());
    }
    return std::nullopt;
}

} // namespace

ReadResult<Envelope> read_envelope(const ValueRef& message, const Catalogue& catalogue) {
    Envelope envelope;
    envelope.end = message.end();
    switch (message.kind()) {
    case json::Kind::object: {
        envelope.form = MessageForm::object;
        std::optional<ValueRef> tag;
        for (MemberRef& member : message.members()) {
            if (member.key != "t") {
                // Repeated keys other than "t" pass through here; read_struct_members rejects
                // those that name a field.
                envelope.members.push_back(member);
                continue;
            }
            // Tested before check_tag, so in {"t":"proof","t":5} the second "t" reports a
            // duplicate, not a wrong type.
            if (tag) return std::unexpected(duplicate_field("t", member.key_end));
            if (auto error = check_tag(member.value, catalogue)) return std::unexpected(std::move(*error));
            tag = member.value;
        }
        if (!tag) return std::unexpected(missing_field("t", message.end()));
        envelope.tag = tag->string();
        return envelope;
    }
    case json::Kind::array: {
        envelope.form = MessageForm::array;
        std::vector<ValueRef> elements = message.elements();
        // Must precede front() and begin() + 1, which are undefined on an empty vector.
        if (elements.empty()) return std::unexpected(missing_field("t", message.end()));
        if (auto error = check_tag(elements.front(), catalogue)) return std::unexpected(std::move(*error));
        envelope.tag = elements.front().string();
        // Dropping the tag aligns elements with the field table: ["proof","abc"] leaves "abc" at
        // index 0, the first field.
        envelope.elements.assign(elements.begin() + 1, elements.end());
        return envelope;
    }
    default:
        return std::unexpected(invalid_type(message, "internally tagged enum " + std::string(catalogue.enum_name)));
    }
}

} // namespace qv::protocol
