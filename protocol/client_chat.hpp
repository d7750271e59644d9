// The chat requests of the front end. Only the variants without fields are here so far.
#pragma once

#include "protocol/field_table.hpp"

#include <tuple>

namespace qv::protocol::client {

struct ChatList {
    friend bool operator==(const ChatList&, const ChatList&) = default;
};

struct ChatDeleteAll {
    friend bool operator==(const ChatDeleteAll&, const ChatDeleteAll&) = default;
};

} // namespace qv::protocol::client

namespace qv::protocol {

template <>
struct Schema<client::ChatList> {
    static constexpr std::string_view name = "ChatList";
    static constexpr std::string_view tag = "chat_list";
    static constexpr auto fields = std::tuple<>{};
};

template <>
struct Schema<client::ChatDeleteAll> {
    static constexpr std::string_view name = "ChatDeleteAll";
    static constexpr std::string_view tag = "chat_delete_all";
    static constexpr auto fields = std::tuple<>{};
};

} // namespace qv::protocol
