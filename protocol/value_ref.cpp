/*
 * Answers questions about one JSON value by branching on document_: when it is set, the answer
 * comes from the node at index_, otherwise from value_. Callers ask kind() first and then the
 * matching accessor, since the payload readers return the node's bits without looking at its kind.
 * elements() and members() hand out further views that borrow from the same source, so that source
 * must outlive them.
 */
#include "protocol/value_ref.hpp"

#include <nlohmann/json.hpp>

#include <bit>

namespace qv::protocol {

using json::Kind;

Kind ValueRef::kind() const {
    if (document_ != nullptr) return document_->node(index_).kind();
    using Type = nlohmann::json::value_t;
    switch (value_->type()) {
    case Type::null: return Kind::null;
    case Type::boolean: return Kind::boolean;
    case Type::number_unsigned: return Kind::unsigned_integer;
    case Type::number_integer:
        // nlohmann may hold a non-negative number as signed: a value built from the int 5 is
        // number_integer, yet reports unsigned_integer here.
        return value_->get<std::int64_t>() < 0 ? Kind::negative_integer : Kind::unsigned_integer;
    case Type::number_float: return Kind::floating;
    case Type::string: return Kind::string;
    case Type::array: return Kind::array;
    case Type::object: return Kind::object;
    // Neither comes from JSON; a binary value has no JSON kind to match a field with.
    case Type::binary:
    case Type::discarded: return Kind::null;
    }
    return Kind::null;
}

bool ValueRef::boolean() const {
    return document_ != nullptr ? document_->node(index_).boolean() : value_->get<bool>();
}

std::uint64_t ValueRef::unsigned_integer() const {
    if (document_ != nullptr) return document_->node(index_).payload;
    if (value_->is_number_unsigned()) return value_->get<std::uint64_t>();
    // Lossless for what kind() calls unsigned; a negative would wrap, -1 becoming 2^64 - 1.
    return static_cast<std::uint64_t>(value_->get<std::int64_t>());
}

std::int64_t ValueRef::negative_integer() const {
    if (document_ != nullptr) return static_cast<std::int64_t>(document_->node(index_).payload);
    return value_->get<std::int64_t>();
}

double ValueRef::floating() const {
    if (document_ != nullptr) return std::bit_cast<double>(document_->node(index_).payload);
    return value_->get<double>();
}

std::string_view ValueRef::string() const {
    if (document_ != nullptr) return document_->string(index_);
    return value_->get_ref<const std::string&>();
}

std::size_t ValueRef::end() const { return document_ != nullptr ? document_->node(index_).end : 0; }

std::size_t ValueRef::size() const {
    if (document_ != nullptr) return document_->node(index_).count();
    // nlohmann's size() gives 1 for a number or string, hence the container check.
    return value_->is_array() || value_->is_object() ? value_->size() : 0;
}

std::vector<ValueRef> ValueRef::elements() const {
    std::vector<ValueRef> out;
    // Without this check an object's key nodes would be listed as elements.
    if (kind() != Kind::array) return out;
    out.reserve(size());
    if (document_ != nullptr) {
        const std::size_t last = document_->next_sibling(index_);
        // Stepping by next_sibling skips nested nodes: for [1,[2,3],4] at index 0, child is 1, 2,
        // 5 and last is 6.
        for (std::size_t child = index_ + 1; child < last; child = document_->next_sibling(child)) {
            out.emplace_back(*document_, child);
        }
    } else {
        for (const auto& element : *value_) out.emplace_back(element);
    }
    return out;
}

std::vector<MemberRef> ValueRef::members() const {
    std::vector<MemberRef> out;
    if (kind() != Kind::object) return out;
    out.reserve(size());
    if (document_ != nullptr) {
        const std::size_t last = document_->next_sibling(index_);
        std::size_t child = index_ + 1;
        while (child < last) {
            // A key fills one node and its value follows: in {"a":[1],"b":2} at 0, keys sit at 1
            // and 4, values at 2 and 5.
            const std::size_t value = child + 1;
            out.push_back(MemberRef{document_->string(child), document_->node(child).end,
                                    ValueRef(*document_, value)});
            child = document_->next_sibling(value);
        }
    } else {
        for (const auto& [key, member] : value_->get_ref<const nlohmann::json::object_t&>()) {
            out.push_back(MemberRef{key, 0, ValueRef(member)});
        }
    }
    return out;
}

nlohmann::json ValueRef::to_value() const {
    if (document_ != nullptr) return json::to_value(*document_, index_);
    return *value_;
}

} // namespace qv::protocol
