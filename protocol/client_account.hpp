// Account, settings and service requests of the front end: the assistant's settings and
// instructions, the account's sign-in, the cloud workspace and its plugins, limit resets,
// plans and orders, the subscription and its invoices, support tickets, problem reports,
// phone pairing and moving to a new computer. Every field is written in every case (a
// default included), except an empty q of "plugins_get".
#pragma once

#include "protocol/field_table.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <tuple>

namespace qv::protocol::client {

// Carries no data: the type selects the schema, and the schema's tag says which request it is. The
// other empty structs below work the same way, so two of them are told apart by type alone and
// must not be merged into one.
struct MobilePair {
    // With no members to compare, the defaulted operator yields true for every pair of values. A
    // member added later joins the comparison by itself, but it also needs its own entry in the
    // matching Schema's field table further down.
    friend bool operator==(const MobilePair&, const MobilePair&) = default;
};

struct TransferStart {
    friend bool operator==(const TransferStart&, const TransferStart&) = default;
};

struct ShopGet {
    friend bool operator==(const ShopGet&, const ShopGet&) = default;
};

// Reads where SettingsSet changes; the two are separate types with separate tags, so asking for
// the settings cannot carry a change by accident.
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

// Easily confused with AccountToken below: this one has no fields and its tag is
// "account_token_login", while AccountToken holds the token itself and goes by "account_token".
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

// The settings to change, one key per change; null as a value takes a setting back to
// its default.
struct SettingsSet {
    // A default-constructed nlohmann::json is null, not an empty object. Assigning through a
    // string key, as in values["a"] = 1, turns that null into an object with one entry, which is
    // the shape of one key per change.
    nlohmann::json values;

    // Compares the JSON by content, at every depth. The order in which keys were inserted does not
    // matter, and nlohmann::json treats the numbers 1 and 1.0 as equal.
    friend bool operator==(const SettingsSet&, const SettingsSet&) = default;
};

// The whole new text of the user's instructions; the empty text is valid.
struct InstructionsSet {
    std::string text;

    friend bool operator==(const InstructionsSet&, const InstructionsSet&) = default;
};

// Finishes a sign-in inside the cloud workspace with the code the sign-in page showed.
struct AccountCode {
    std::string code;

    friend bool operator==(const AccountCode&, const AccountCode&) = default;
};

// Signs in with a long-lived token of the user's own assistant account: a secret, so it
// never shows in the printable form.
struct AccountToken {
    // A plain string in memory: the masking comes from the Print::masked mark in
    // Schema<client::AccountToken>, not from this member. Code that prints the member directly,
    // without going through the schema, gets the real token.
    std::string token;

    friend bool operator==(const AccountToken&, const AccountToken&) = default;
};

// The workspace's plugins; q searches the directory and is left out when empty.
struct PluginsGet {
    std::string q;

    friend bool operator==(const PluginsGet&, const PluginsGet&) = default;
};

// Has the same shape as PluginRemove, a single id, yet means the opposite. Keeping two types lets
// the compiler reject one where the other is expected.
struct PluginInstall {
    std::string id;

    friend bool operator==(const PluginInstall&, const PluginInstall&) = default;
};

struct PluginRemove {
    std::string id;

    friend bool operator==(const PluginRemove&, const PluginRemove&) = default;
};

// The free limit resets of the user's subscription.
struct LimitResets {
    // False both for a fresh object and for a message that leaves the key out, so true has to be
    // asked for explicitly.
    bool fresh = false;

    friend bool operator==(const LimitResets&, const LimitResets&) = default;
};

struct LimitResetUse {
    // Names the one reset to use. Its table entry is marked required, so a message without it is
    // not taken as an empty id.
    std::string grant_id;

    friend bool operator==(const LimitResetUse&, const LimitResetUse&) = default;
};

struct ShopOrder {
    std::string plan;
    // Optional on reading, unlike plan: a message with only a plan gives an empty note here.
    std::string note;

    friend bool operator==(const ShopOrder&, const ShopOrder&) = default;
};

// A payment page for a renewal, or for an upgrade when up.
struct SubRenew {
    std::string lang;
    // Starts as false, so a request that says nothing about it is a renewal and never turns into
    // an upgrade by omission.
    bool up = false;

    friend bool operator==(const SubRenew&, const SubRenew&) = default;
};

struct InvoiceOpen {
    // Text rather than an integer, so leading zeros, letters and dashes in an invoice number
    // survive unchanged.
    std::string number;

    friend bool operator==(const InvoiceOpen&, const InvoiceOpen&) = default;
};

struct TicketGet {
    // The initialiser keeps a default-constructed request from holding an indeterminate value. As
    // the key is required on reading, a 0 here comes from the sender or from an object nobody
    // filled in, not from a missing key.
    std::int64_t ticket = 0;

    friend bool operator==(const TicketGet&, const TicketGet&) = default;
};

struct TicketNew {
    std::string subject;
    std::string text;

    friend bool operator==(const TicketNew&, const TicketNew&) = default;
};

struct TicketReply {
    std::int64_t ticket = 0;
    std::string text;

    friend bool operator==(const TicketReply&, const TicketReply&) = default;
};

struct TicketClose {
    std::int64_t ticket = 0;

    friend bool operator==(const TicketClose&, const TicketClose&) = default;
};

// A problem report; log, version and os are always sent, empty when unknown.
struct Report {
    // The only field of the report that a reader insists on; the other three fall back to the
    // empty string when their key is absent.
    std::string text;
    std::string log;
    std::string version;
    std::string os;

    friend bool operator==(const Report&, const Report&) = default;
};

} // namespace qv::protocol::client

namespace qv::protocol {

// A specialisation has to be declared in a namespace that encloses the primary template, so the
// client namespace is closed above and qv::protocol opened again. Each one must also be visible
// before code first uses Schema for its type.
template <>
struct Schema<client::MobilePair> {
    static constexpr std::string_view name = "MobilePair";
    // The snake_case form of the type's name, and different for every request in this file.
    // Changing it changes the message format, so both ends of the connection have to agree on it,
    // whereas the C++ type can be renamed freely.
    static constexpr std::string_view tag = "mobile_pair";
    // An empty tuple rather than a missing member, so generic code can walk the field table of
    // every request in the same way and simply finds nothing to do here.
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

template <>
struct Schema<client::SettingsSet> {
    using T = client::SettingsSet;
    static constexpr std::string_view name = "SettingsSet";
    static constexpr std::string_view tag = "settings_set";
    // Each entry ties a JSON key to a pointer to member, plus the rules for writing and reading
    // it. The tuple's type is deduced from its entries, so adding a field means adding one line
    // here and one member in the struct.
    static constexpr auto fields = std::tuple{
        field("values", &T::values, Write::always, Read::required),
    };
};

template <>
struct Schema<client::InstructionsSet> {
    using T = client::InstructionsSet;
    static constexpr std::string_view name = "InstructionsSet";
    static constexpr std::string_view tag = "instructions_set";
    // Required although the empty text is valid: an empty string clears the instructions on
    // purpose, while a missing key must not be mistaken for that.
    static constexpr auto fields = std::tuple{
        field("text", &T::text, Write::always, Read::required),
    };
};

template <>
struct Schema<client::AccountCode> {
    using T = client::AccountCode;
    static constexpr std::string_view name = "AccountCode";
    static constexpr std::string_view tag = "account_code";
    static constexpr auto fields = std::tuple{
        field("code", &T::code, Write::always, Read::required),
    };
};

template <>
struct Schema<client::AccountToken> {
    using T = client::AccountToken;
    static constexpr std::string_view name = "AccountToken";
    static constexpr std::string_view tag = "account_token";
    // Print::masked affects the printable form only. Write::always still puts the real token into
    // the message, as the sign-in needs it.
    static constexpr auto fields = std::tuple{
        field("token", &T::token, Write::always, Read::required, Print::masked),
    };
};

template <>
struct Schema<client::PluginsGet> {
    using T = client::PluginsGet;
    static constexpr std::string_view name = "PluginsGet";
    static constexpr std::string_view tag = "plugins_get";
    // The two rules depend on each other. An empty q is written without its key, and reading a
    // message without the key gives an empty q again, so the value survives the round trip. With
    // Read::required, a plain listing without a search could not be read back.
    static constexpr auto fields = std::tuple{
        field("q", &T::q, Write::unless_empty, Read::absent_default),
    };
};

template <>
struct Schema<client::PluginInstall> {
    using T = client::PluginInstall;
    static constexpr std::string_view name = "PluginInstall";
    static constexpr std::string_view tag = "plugin_install";
    static constexpr auto fields = std::tuple{
        field("id", &T::id, Write::always, Read::required),
    };
};

template <>
struct Schema<client::PluginRemove> {
    using T = client::PluginRemove;
    static constexpr std::string_view name = "PluginRemove";
    static constexpr std::string_view tag = "plugin_remove";
    // The same table as for PluginInstall; on the wire only the tag separates installing from
    // removing.
    static constexpr auto fields = std::tuple{
        field("id", &T::id, Write::always, Read::required),
    };
};

template <>
struct Schema<client::LimitResets> {
    using T = client::LimitResets;
    static constexpr std::string_view name = "LimitResets";
    static constexpr std::string_view tag = "limit_resets";
    // Written even when false, yet optional on reading, so a sender that omits the key is read as
    // fresh = false.
    static constexpr auto fields = std::tuple{
        field("fresh", &T::fresh, Write::always, Read::absent_default),
    };
};

template <>
struct Schema<client::LimitResetUse> {
    using T = client::LimitResetUse;
    static constexpr std::string_view name = "LimitResetUse";
    static constexpr std::string_view tag = "limit_reset_use";
    static constexpr auto fields = std::tuple{
        field("grant_id", &T::grant_id, Write::always, Read::required),
    };
};

template <>
struct Schema<client::ShopOrder> {
    using T = client::ShopOrder;
    static constexpr std::string_view name = "ShopOrder";
    static constexpr std::string_view tag = "shop_order";
    static constexpr auto fields = std::tuple{
        field("plan", &T::plan, Write::always, Read::required),
        field("note", &T::note, Write::always, Read::absent_default),
    };
};

template <>
struct Schema<client::SubRenew> {
    using T = client::SubRenew;
    static constexpr std::string_view name = "SubRenew";
    static constexpr std::string_view tag = "sub_renew";
    // Both keys may be missing: such a message reads as an empty lang and up = false, which is a
    // plain renewal.
    static constexpr auto fields = std::tuple{
        field("lang", &T::lang, Write::always, Read::absent_default),
        field("up", &T::up, Write::always, Read::absent_default),
    };
};

template <>
struct Schema<client::InvoiceOpen> {
    using T = client::InvoiceOpen;
    static constexpr std::string_view name = "InvoiceOpen";
    static constexpr std::string_view tag = "invoice_open";
    static constexpr auto fields = std::tuple{
        field("number", &T::number, Write::always, Read::required),
    };
};

template <>
struct Schema<client::TicketGet> {
    using T = client::TicketGet;
    static constexpr std::string_view name = "TicketGet";
    static constexpr std::string_view tag = "ticket_get";
    static constexpr auto fields = std::tuple{
        field("ticket", &T::ticket, Write::always, Read::required),
    };
};

template <>
struct Schema<client::TicketNew> {
    using T = client::TicketNew;
    static constexpr std::string_view name = "TicketNew";
    static constexpr std::string_view tag = "ticket_new";
    static constexpr auto fields = std::tuple{
        field("subject", &T::subject, Write::always, Read::required),
        field("text", &T::text, Write::always, Read::required),
    };
};

template <>
struct Schema<client::TicketReply> {
    using T = client::TicketReply;
    static constexpr std::string_view name = "TicketReply";
    static constexpr std::string_view tag = "ticket_reply";
    // Both keys are required, so a reply cannot lose its ticket number and silently go to ticket
    // 0.
    static constexpr auto fields = std::tuple{
        field("ticket", &T::ticket, Write::always, Read::required),
        field("text", &T::text, Write::always, Read::required),
    };
};

template <>
struct Schema<client::TicketClose> {
    using T = client::TicketClose;
    static constexpr std::string_view name = "TicketClose";
    static constexpr std::string_view tag = "ticket_close";
    static constexpr auto fields = std::tuple{
        field("ticket", &T::ticket, Write::always, Read::required),
    };
};

template <>
struct Schema<client::Report> {
    using T = client::Report;
    static constexpr std::string_view name = "Report";
    static constexpr std::string_view tag = "report";
    // An unknown log is written as an empty string, and a message lacking the key reads back as
    // the same empty string, so the two forms compare equal after reading.
    static constexpr auto fields = std::tuple{
        field("text", &T::text, Write::always, Read::required),
        field("log", &T::log, Write::always, Read::absent_default),
        field("version", &T::version, Write::always, Read::absent_default),
        field("os", &T::os, Write::always, Read::absent_default),
    };
};

} // namespace qv::protocol
