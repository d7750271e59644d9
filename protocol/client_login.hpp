// The client messages that open and test a connection: "hello" introduces the device,
// "proof" answers the server's challenge, "echo" carries a free text.
#pragma once

#include "protocol/field_table.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace qv::protocol::client {

struct Hello {
    std::uint16_t proto = 0;                 // protocol version; the device session sends 2
    std::string device_id;                   // 64 lower-case hex digits of the public key
    std::string public_key;                  // padded standard base64, 44 characters
    std::optional<std::string> invite;
    std::optional<std::string> name;         // the computer's name
    bool takeover = false;                   // the first hello after the user started the session
    std::optional<std::string> member_name;
    bool zip = false;                        // the device asks for compressed frames

    friend bool operator==(const Hello&, const Hello&) = default;
};

struct Proof {
    std::string signature;  // signature of the challenge's nonce, padded base64

    friend bool operator==(const Proof&, const Proof&) = default;
};

struct Echo {
    std::string text;

    friend bool operator==(const Echo&, const Echo&) = default;
};

} // namespace qv::protocol::client

namespace qv::protocol {

template <>
struct Schema<client::Hello> {
    using T = client::Hello;
    static constexpr std::string_view name = "Hello";
    static constexpr std::string_view tag = "hello";
    static constexpr auto fields = std::tuple{
        field("proto", &T::proto, Write::always, Read::required),
        field("device_id", &T::device_id, Write::always, Read::required),
        field("public_key", &T::public_key, Write::always, Read::required),
        field("invite", &T::invite, Write::unless_absent, Read::absent_or_null),
        field("name", &T::name, Write::unless_absent, Read::absent_or_null),
        field("takeover", &T::takeover, Write::unless_false, Read::absent_default),
        field("member_name", &T::member_name, Write::unless_absent, Read::absent_or_null),
        field("zip", &T::zip, Write::unless_false, Read::absent_default),
    };
};

template <>
struct Schema<client::Proof> {
    using T = client::Proof;
    static constexpr std::string_view name = "Proof";
    static constexpr std::string_view tag = "proof";
    static constexpr auto fields = std::tuple{
        field("signature", &T::signature, Write::always, Read::required),
    };
};

template <>
struct Schema<client::Echo> {
    using T = client::Echo;
    static constexpr std::string_view name = "Echo";
    static constexpr std::string_view tag = "echo";
    static constexpr auto fields = std::tuple{
        field("text", &T::text, Write::always, Read::required),
    };
};

} // namespace qv::protocol
