// Account, settings and service requests of the front end. Only the variants without
// fields are here so far.
#pragma once

#include "protocol/field_table.hpp"

#include <tuple>

namespace qv::protocol::client {

struct MobilePair {
    friend bool operator==(const MobilePair&, const MobilePair&) = default;
};

struct TransferStart {
    friend bool operator==(const TransferStart&, const TransferStart&) = default;
};

struct ShopGet {
    friend bool operator==(const ShopGet&, const ShopGet&) = default;
};

struct SettingsGet {
    friend bool operator==(const SettingsGet&, const SettingsGet&) = default;
};

struct InstructionsGet {
    friend bool operator==(const InstructionsGet&, const InstructionsGet&) = default;
};

struct AccountGet {
    friend bool operator==(const AccountGet&, const AccountGet&) = default;
};

struct AccountLogin {
    friend bool operator==(const AccountLogin&, const AccountLogin&) = default;
};

struct AccountLogout {
    friend bool operator==(const AccountLogout&, const AccountLogout&) = default;
};

struct AccountTokenLogin {
    friend bool operator==(const AccountTokenLogin&, const AccountTokenLogin&) = default;
};

struct CloudGet {
    friend bool operator==(const CloudGet&, const CloudGet&) = default;
};

struct SubGet {
    friend bool operator==(const SubGet&, const SubGet&) = default;
};

struct TicketList {
    friend bool operator==(const TicketList&, const TicketList&) = default;
};

struct AccountAsk {
    friend bool operator==(const AccountAsk&, const AccountAsk&) = default;
};

} // namespace qv::protocol::client

namespace qv::protocol {

template <>
struct Schema<client::MobilePair> {
    static constexpr std::string_view name = "MobilePair";
    static constexpr std::string_view tag = "mobile_pair";
    static constexpr auto fields = std::tuple<>{};
};

template <>
struct Schema<client::TransferStart> {
    static constexpr std::string_view name = "TransferStart";
    static constexpr std::string_view tag = "transfer_start";
    static constexpr auto fields = std::tuple<>{};
};

template <>
struct Schema<client::ShopGet> {
    static constexpr std::string_view name = "ShopGet";
    static constexpr std::string_view tag = "shop_get";
    static constexpr auto fields = std::tuple<>{};
};

template <>
struct Schema<client::SettingsGet> {
    static constexpr std::string_view name = "SettingsGet";
    static constexpr std::string_view tag = "settings_get";
    static constexpr auto fields = std::tuple<>{};
};

template <>
struct Schema<client::InstructionsGet> {
    static constexpr std::string_view name = "InstructionsGet";
    static constexpr std::string_view tag = "instructions_get";
    static constexpr auto fields = std::tuple<>{};
};

template <>
struct Schema<client::AccountGet> {
    static constexpr std::string_view name = "AccountGet";
    static constexpr std::string_view tag = "account_get";
    static constexpr auto fields = std::tuple<>{};
};

template <>
struct Schema<client::AccountLogin> {
    static constexpr std::string_view name = "AccountLogin";
    static constexpr std::string_view tag = "account_login";
    static constexpr auto fields = std::tuple<>{};
};

template <>
struct Schema<client::AccountLogout> {
    static constexpr std::string_view name = "AccountLogout";
    static constexpr std::string_view tag = "account_logout";
    static constexpr auto fields = std::tuple<>{};
};

template <>
struct Schema<client::AccountTokenLogin> {
    static constexpr std::string_view name = "AccountTokenLogin";
    static constexpr std::string_view tag = "account_token_login";
    static constexpr auto fields = std::tuple<>{};
};

template <>
struct Schema<client::CloudGet> {
    static constexpr std::string_view name = "CloudGet";
    static constexpr std::string_view tag = "cloud_get";
    static constexpr auto fields = std::tuple<>{};
};

template <>
struct Schema<client::SubGet> {
    static constexpr std::string_view name = "SubGet";
    static constexpr std::string_view tag = "sub_get";
    static constexpr auto fields = std::tuple<>{};
};

template <>
struct Schema<client::TicketList> {
    static constexpr std::string_view name = "TicketList";
    static constexpr std::string_view tag = "ticket_list";
    static constexpr auto fields = std::tuple<>{};
};

template <>
struct Schema<client::AccountAsk> {
    static constexpr std::string_view name = "AccountAsk";
    static constexpr std::string_view tag = "account_ask";
    static constexpr auto fields = std::tuple<>{};
};

} // namespace qv::protocol
