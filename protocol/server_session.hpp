// The server messages of the login and of session control: "challenge" and "welcome" answer
// the device's "hello" and "proof"; "error" refuses a login or reports a problem; "release"
// announces a signed new version; "policy" grants or withdraws network access for commands;
// "endpoint" names the server's address for later connections; "echo" carries a text.
// The program only reads and prints server messages, so no field is ever written.
#pragma once

#include "protocol/field_table.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace qv::protocol::server {

struct Challenge {
    std::string nonce;  // signed, as its UTF-8 bytes, by the device key

    friend bool operator==(const Challenge&, const Challenge&) = default;
};

struct Welcome {
    std::uint16_t proto = 0;
    std::string server;
    std::string session_id;
    std::optional<std::string> member;  // the member name this device is signed in under
    bool zip = false;                   // the device may compress the frames it sends

    friend bool operator==(const Welcome&, const Welcome&) = default;
};

struct Echo {
    std::string text;

    friend bool operator==(const Echo&, const Echo&) = default;
};

struct Error {
    std::string message;

    friend bool operator==(const Error&, const Error&) = default;
};

struct Release {
    std::string manifest;   // the manifest's JSON text; the signature covers exactly these bytes
    std::string signature;  // base64 Ed25519 signature made with the release key

    friend bool operator==(const Release&, const Release&) = default;
};

struct Policy {
    bool network = false;  // whether the commands the device runs may reach the network

    friend bool operator==(const Policy&, const Policy&) = default;
};

struct Endpoint {
    std::string url;
    std::optional<std::string> pin;  // SHA-256 of the server certificate, not checked here

    friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

} // namespace qv::protocol::server

namespace qv::protocol {

template <>
struct Schema<server::Challenge> {
    using T = server::Challenge;
    static constexpr std::string_view name = "Challenge";
    static constexpr std::string_view tag = "challenge";
    static constexpr auto fields = std::tuple{
        field("nonce", &T::nonce, Write::never, Read::required),
    };
};

template <>
struct Schema<server::Welcome> {
    using T = server::Welcome;
    static constexpr std::string_view name = "Welcome";
    static constexpr std::string_view tag = "welcome";
    static constexpr auto fields = std::tuple{
        field("proto", &T::proto, Write::never, Read::required),
        field("server", &T::server, Write::never, Read::required),
        field("session_id", &T::session_id, Write::never, Read::required),
        field("member", &T::member, Write::never, Read::absent_or_null),
        field("zip", &T::zip, Write::never, Read::absent_default),
    };
};

template <>
struct Schema<server::Echo> {
    using T = server::Echo;
    static constexpr std::string_view name = "Echo";
    static constexpr std::string_view tag = "echo";
    static constexpr auto fields = std::tuple{
        field("text", &T::text, Write::never, Read::required),
    };
};

template <>
struct Schema<server::Error> {
    using T = server::Error;
    static constexpr std::string_view name = "Error";
    static constexpr std::string_view tag = "error";
    static constexpr auto fields = std::tuple{
        field("message", &T::message, Write::never, Read::required),
    };
};

template <>
struct Schema<server::Release> {
    using T = server::Release;
    static constexpr std::string_view name = "Release";
    static constexpr std::string_view tag = "release";
    static constexpr auto fields = std::tuple{
        field("manifest", &T::manifest, Write::never, Read::required),
        field("signature", &T::signature, Write::never, Read::required),
    };
};

template <>
struct Schema<server::Policy> {
    using T = server::Policy;
    static constexpr std::string_view name = "Policy";
    static constexpr std::string_view tag = "policy";
    static constexpr auto fields = std::tuple{
        field("network", &T::network, Write::never, Read::required),
    };
};

template <>
struct Schema<server::Endpoint> {
    using T = server::Endpoint;
    static constexpr std::string_view name = "Endpoint";
    static constexpr std::string_view tag = "endpoint";
    static constexpr auto fields = std::tuple{
        field("url", &T::url, Write::never, Read::required),
        field("pin", &T::pin, Write::never, Read::absent_or_null),
    };
};

} // namespace qv::protocol
