// File, conversation and backup requests of the front end. Only the variants without
// fields are here so far.
#pragma once

#include "protocol/field_table.hpp"

#include <tuple>

namespace qv::protocol::client {

struct LocalBackup {
    friend bool operator==(const LocalBackup&, const LocalBackup&) = default;
};

} // namespace qv::protocol::client

namespace qv::protocol {

template <>
struct Schema<client::LocalBackup> {
    static constexpr std::string_view name = "LocalBackup";
    static constexpr std::string_view tag = "local_backup";
    static constexpr auto fields = std::tuple<>{};
};

} // namespace qv::protocol
