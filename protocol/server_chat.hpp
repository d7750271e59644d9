// The server's usage report and its chat messages: events of the conversations and of the
// account's other services, the list of conversations, search hits, history pages and parts
// of a conversation's full record. The records they carry are read by the record tables,
// so a record that fails fails the whole message. Read only; never written.
#pragma once

#include "protocol/field_table.hpp"
#include "protocol/records.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace qv::protocol::server {

// The account's usage figures. The "usage:" status line copies every field.
struct Usage {
    UsageSummary today;
    UsageSummary week;
    UsageSummary month;
    std::optional<double> budget_usd;       // the 24-hour budget
    std::optional<std::string> locked;      // present while the service is locked: why
    std::vector<QuotaWindow> quota;
    std::optional<std::int64_t> quota_at;   // when the quota figures were taken
    std::optional<std::int64_t> expires_at;  // until when the account is valid
    std::optional<std::string> label;       // the account's number as the user sees it
    bool cloud = false;                     // the account has the cloud workspace
    std::uint32_t move_min = 0;             // idle minutes before a conversation moves here; 0: never
    std::string me;                         // the owner's identifier on the server

    friend bool operator==(const Usage&, const Usage&) = default;
};

// Something that happened in a conversation (session empty: about the account).
struct ChatEvent {
    std::string session;
    std::string kind;
    std::string text;

    friend bool operator==(const ChatEvent&, const ChatEvent&) = default;
};

struct ChatSessions {
    std::vector<ChatSessionInfo> sessions;

    friend bool operator==(const ChatSessions&, const ChatSessions&) = default;
};

struct ChatSearchHits {
    std::string q;  // the search text these hits answer
    std::vector<ChatHit> hits;

    friend bool operator==(const ChatSearchHits&, const ChatSearchHits&) = default;
};

// One page of a conversation's history, oldest first.
struct ChatHistory {
    std::string session;
    std::vector<ChatRecord> events;
    bool more = false;                   // older entries exist before this page
    std::optional<std::int64_t> before;  // set on a page of older entries

    friend bool operator==(const ChatHistory&, const ChatHistory&) = default;
};

// One part of the server's full record of a conversation, as JSON Lines text.
struct ChatTranscript {
    std::string session;
    std::string text;
    bool done = false;  // the last part

    friend bool operator==(const ChatTranscript&, const ChatTranscript&) = default;
};

} // namespace qv::protocol::server

namespace qv::protocol {

template <>
struct Schema<server::Usage> {
    using T = server::Usage;
    static constexpr std::string_view name = "Usage";
    static constexpr std::string_view tag = "usage";
    static constexpr auto fields = std::tuple{
        field("today", &T::today, Write::never, Read::required),
        field("week", &T::week, Write::never, Read::required),
        field("month", &T::month, Write::never, Read::required),
        field("budget_usd", &T::budget_usd, Write::never, Read::absent_or_null),
        field("locked", &T::locked, Write::never, Read::absent_or_null),
        field("quota", &T::quota, Write::never, Read::absent_default),
        field("quota_at", &T::quota_at, Write::never, Read::absent_or_null),
        field("expires_at", &T::expires_at, Write::never, Read::absent_or_null),
        field("label", &T::label, Write::never, Read::absent_or_null),
        field("cloud", &T::cloud, Write::never, Read::absent_default),
        field("move_min", &T::move_min, Write::never, Read::absent_default),
        field("me", &T::me, Write::never, Read::absent_default),
    };
};

template <>
struct Schema<server::ChatEvent> {
    using T = server::ChatEvent;
    static constexpr std::string_view name = "ChatEvent";
    static constexpr std::string_view tag = "chat_event";
    static constexpr auto fields = std::tuple{
        field("session", &T::session, Write::never, Read::required),
        field("kind", &T::kind, Write::never, Read::required),
        field("text", &T::text, Write::never, Read::required),
    };
};

template <>
struct Schema<server::ChatSessions> {
    using T = server::ChatSessions;
    static constexpr std::string_view name = "ChatSessions";
    static constexpr std::string_view tag = "chat_sessions";
    static constexpr auto fields = std::tuple{
        field("sessions", &T::sessions, Write::never, Read::required),
    };
};

template <>
struct Schema<server::ChatSearchHits> {
    using T = server::ChatSearchHits;
    static constexpr std::string_view name = "ChatSearchHits";
    static constexpr std::string_view tag = "chat_search_hits";
    static constexpr auto fields = std::tuple{
        field("q", &T::q, Write::never, Read::required),
        field("hits", &T::hits, Write::never, Read::required),
    };
};

template <>
struct Schema<server::ChatHistory> {
    using T = server::ChatHistory;
    static constexpr std::string_view name = "ChatHistory";
    static constexpr std::string_view tag = "chat_history";
    static constexpr auto fields = std::tuple{
        field("session", &T::session, Write::never, Read::required),
        field("events", &T::events, Write::never, Read::required),
        field("more", &T::more, Write::never, Read::absent_default),
        field("before", &T::before, Write::never, Read::absent_or_null),
    };
};

template <>
struct Schema<server::ChatTranscript> {
    using T = server::ChatTranscript;
    static constexpr std::string_view name = "ChatTranscript";
    static constexpr std::string_view tag = "chat_transcript";
    static constexpr auto fields = std::tuple{
        field("session", &T::session, Write::never, Read::required),
        field("text", &T::text, Write::never, Read::required),
        field("done", &T::done, Write::never, Read::required),
    };
};

} // namespace qv::protocol
