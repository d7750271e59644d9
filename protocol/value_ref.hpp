// A read-only view of one JSON value, wherever it lives: a node of a document parsed from
// text (members in text order with duplicates, end offsets for positions) or an in-memory
// nlohmann value (members in ascending key order, no positions). The message and record
// readers work on this view only, so the same tables read JSON text and JSON values alike.
#pragma once

#include "protocol/json_reader.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace qv::protocol {

struct MemberRef;

class ValueRef {
public:
    ValueRef(const json::Document& document, std::size_t index) : document_(&document), index_(index) {}
    explicit ValueRef(const nlohmann::json& value) : value_(&value) {}

    // A non-negative integer is always `unsigned_integer`, whichever way it is held.
    json::Kind kind() const;
    bool boolean() const;
    std::uint64_t unsigned_integer() const;
    std::int64_t negative_integer() const;
    double floating() const;
    std::string_view string() const;

    // Offset in the text just past this value; 0 for an in-memory value.
    std::size_t end() const;

    // Number of elements or members of a container: a size hint only (it saturates for
    // containers of more than 2^28 - 1 children).
    std::size_t size() const;
    std::vector<ValueRef> elements() const;
    std::vector<MemberRef> members() const;

    // A copy as an in-memory value (a later duplicate key wins).
    nlohmann::json to_value() const;

    // The reader is done with everything before this value (see json::Document::pass).
    void pass() const {
        if (document_ != nullptr) document_->pass(index_);
    }

private:
    const json::Document* document_ = nullptr;
    std::size_t index_ = 0;
    const nlohmann::json* value_ = nullptr;
};

struct MemberRef {
    std::string_view key;
    std::size_t key_end = 0;  // offset just past the key in the text; 0 for in-memory values
    ValueRef value;
};

} // namespace qv::protocol
