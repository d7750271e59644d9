// The server's side of the node vocabulary. This program reads both messages like every
// other server message and acts on neither.
#pragma once

#include "protocol/field_table.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace qv::protocol::server {

// Only node_id must be present; the other three stay unset when their key is missing or null.
struct NodeWelcome {
    std::string node_id;
    std::optional<std::string> secret;  // never shown in the printable form
    std::optional<std::string> public_url;
    // Optional, so a number that was not sent stays distinct from 0.
    std::optional<std::int64_t> no;

    // Compares secret as well, so two welcomes that print alike can still differ.
    friend bool operator==(const NodeWelcome&, const NodeWelcome&) = default;
};

// All four fields are required: a request without content must still carry body, as an empty
// string.
struct NodeRequest {
    std::uint64_t id = 0;
    std::string method;
    std::string path;
    std::string body;

    friend bool operator==(const NodeRequest&, const NodeRequest&) = default;
};

} // namespace qv::protocol::server

namespace qv::protocol {

// Masking changes the printable form alone; the struct holds secret as read, so log the message
// through server_msg_printable, not field by field.
template <>
struct Schema<server::NodeWelcome> {
    using T = server::NodeWelcome;
    static constexpr std::string_view name = "NodeWelcome";
    // Must equal entry 11 of server_msg_tags, the place of NodeWelcome in ServerMsg, or
    // server_msg.cpp does not compile.
    static constexpr std::string_view tag = "node_welcome";
    static constexpr auto fields = std::tuple{
        field("node_id", &T::node_id, Write::never, Read::required),
        field("secret", &T::secret, Write::never, Read::absent_or_null, Print::masked),
        field("public_url", &T::public_url, Write::never, Read::absent_or_null),
        field("no", &T::no, Write::never, Read::absent_or_null),
    };
};

template <>
struct Schema<server::NodeRequest> {
    using T = server::NodeRequest;
    static constexpr std::string_view name = "NodeRequest";
    // Tied in the same way to entry 12.
    static constexpr std::string_view tag = "node_request";
    static constexpr auto fields = std::tuple{
        field("id", &T::id, Write::never, Read::required),
        field("method", &T::method, Write::never, Read::required),
        field("path", &T::path, Write::never, Read::required),
        field("body", &T::body, Write::never, Read::required),
    };
};

} // namespace qv::protocol
