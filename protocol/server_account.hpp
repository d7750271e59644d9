// The states the server keeps for the user: the assistant's settings and instructions, the
// account's sign-in and subscription, the cloud workspace and its plugins. The device does
// not look into the JSON values; they pass to the front end unchanged (objects with their
// keys in byte order). Read only; never written.
#pragma once

#include "protocol/field_table.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <tuple>

namespace qv::protocol::server {

struct Settings {
    nlohmann::json values;  // setting name -> value; null as a whole is a value too

    friend bool operator==(const Settings&, const Settings&) = default;
};

struct Instructions {
    std::string text;  // the user's instructions file; may be empty

    friend bool operator==(const Instructions&, const Instructions&) = default;
};

struct Account {
    nlohmann::json state;

    friend bool operator==(const Account&, const Account&) = default;
};

// The cloud workspace ("cloud" on the wire).
struct Rozaz {
    nlohmann::json state;

    friend bool operator==(const Rozaz&, const Rozaz&) = default;
};

struct Plugins {
    nlohmann::json state;

    friend bool operator==(const Plugins&, const Plugins&) = default;
};

} // namespace qv::protocol::server

namespace qv::protocol {

template <>
struct Schema<server::Settings> {
    using T = server::Settings;
    static constexpr std::string_view name = "Settings";
    static constexpr std::string_view tag = "settings";
    static constexpr auto fields = std::tuple{
        field("values", &T::values, Write::never, Read::required),
    };
};

template <>
struct Schema<server::Instructions> {
    using T = server::Instructions;
    static constexpr std::string_view name = "Instructions";
    static constexpr std::string_view tag = "instructions";
    static constexpr auto fields = std::tuple{
        field("text", &T::text, Write::never, Read::required),
    };
};

template <>
struct Schema<server::Account> {
    using T = server::Account;
    static constexpr std::string_view name = "Account";
    static constexpr std::string_view tag = "account";
    static constexpr auto fields = std::tuple{
        field("state", &T::state, Write::never, Read::required),
    };
};

template <>
struct Schema<server::Rozaz> {
    using T = server::Rozaz;
    static constexpr std::string_view name = "Rozaz";
    static constexpr std::string_view tag = "cloud";
    static constexpr auto fields = std::tuple{
        field("state", &T::state, Write::never, Read::required),
    };
};

template <>
struct Schema<server::Plugins> {
    using T = server::Plugins;
    static constexpr std::string_view name = "Plugins";
    static constexpr std::string_view tag = "plugins";
    static constexpr auto fields = std::tuple{
        field("state", &T::state, Write::never, Read::required),
    };
};

} // namespace qv::protocol
