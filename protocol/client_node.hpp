// The remote shell request and the node vocabulary of the client messages. Nothing in this
// program composes the node messages; they are part of the message set, so the writer and
// the reader know them.
#pragma once

#include "protocol/field_table.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace qv::protocol::client {

// Runs one command line in the user's cloud workspace.
struct ShellRun {
    std::string id;       // chosen by the sender; the answer carries it back
    std::string command;  // the command line as typed, without the leading "!"

    friend bool operator==(const ShellRun&, const ShellRun&) = default;
};

struct NodeHello {
    std::optional<std::string> node_id;
    std::optional<std::string> secret;
    std::optional<std::string> join_token;
    std::string version;

    friend bool operator==(const NodeHello&, const NodeHello&) = default;
};

struct NodeResponse {
    std::uint64_t id = 0;
    std::uint16_t status = 0;
    std::string body;

    friend bool operator==(const NodeResponse&, const NodeResponse&) = default;
};

struct NodeStats {
    nlohmann::json stats;  // any JSON, null included

    friend bool operator==(const NodeStats&, const NodeStats&) = default;
};

} // namespace qv::protocol::client

namespace qv::protocol {

template <>
struct Schema<client::ShellRun> {
    using T = client::ShellRun;
    static constexpr std::string_view name = "ShellRun";
    static constexpr std::string_view tag = "shell_run";
    static constexpr auto fields = std::tuple{
        field("id", &T::id, Write::always, Read::required),
        field("command", &T::command, Write::always, Read::required),
    };
};

template <>
struct Schema<client::NodeHello> {
    using T = client::NodeHello;
    static constexpr std::string_view name = "NodeHello";
    static constexpr std::string_view tag = "node_hello";
    static constexpr auto fields = std::tuple{
        field("node_id", &T::node_id, Write::unless_absent, Read::absent_or_null),
        field("secret", &T::secret, Write::unless_absent, Read::absent_or_null, Print::masked),
        field("join_token", &T::join_token, Write::unless_absent, Read::absent_or_null, Print::masked),
        field("version", &T::version, Write::always, Read::required),
    };
};

template <>
struct Schema<client::NodeResponse> {
    using T = client::NodeResponse;
    static constexpr std::string_view name = "NodeResponse";
    static constexpr std::string_view tag = "node_response";
    static constexpr auto fields = std::tuple{
        field("id", &T::id, Write::always, Read::required),
        field("status", &T::status, Write::always, Read::required),
        field("body", &T::body, Write::always, Read::required),
    };
};

template <>
struct Schema<client::NodeStats> {
    using T = client::NodeStats;
    static constexpr std::string_view name = "NodeStats";
    static constexpr std::string_view tag = "node_stats";
    static constexpr auto fields = std::tuple{
        field("stats", &T::stats, Write::always, Read::required),
    };
};

} // namespace qv::protocol
