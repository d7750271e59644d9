// The chat requests of the front end: send, redo, answer, stop, restate a draft, list,
// archive, rename, delete and search conversations, and fetch a conversation's history or
// full record. The server answers with chat events, session lists, search hits, history
// pages and transcript parts.
#pragma once

#include "protocol/field_table.hpp"
#include "protocol/records.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace qv::protocol::client {

// A message to a conversation, or the first message of a new one (session absent).
struct ChatSend {
    std::optional<std::string> session;
    std::string text;
    std::optional<std::string> model;   // absent: the server chooses
    std::optional<std::string> effort;  // absent: the default
    // A plain vector, since no images and an empty list mean the same: an empty list is left out
    // of the JSON, and a missing member reads back as empty.
    std::vector<Attachment> images;
    std::optional<std::string> folder;  // the project folder it works in from now on
    // Three states: absent, false and true. The write rule looks at presence, not at the value, so
    // an explicit false is still sent as "plan":false, while absent sends nothing.
    std::optional<bool> plan;           // plan mode
    std::optional<std::string> place;   // "computer" or "cloud", for a new conversation
    std::optional<bool> ask;            // cloud conversations ask before changing things

    // Compares member by member, and an absent optional differs from one that holds a value: plan
    // absent is not equal to plan false.
    friend bool operator==(const ChatSend&, const ChatSend&) = default;
};

// Redo a message in a new conversation forked from `session` up to `at`.
struct ChatRewind {
    // Not optional, unlike in ChatSend: there must be a conversation to fork from.
    std::string session;
    std::optional<std::string> at;  // absent: the redone message was the first
    std::string text;
    std::optional<std::string> model;
    std::optional<std::string> effort;
    std::vector<Attachment> images;
    // Folder, place and ask have no counterpart here, so a redo cannot carry them.
    std::optional<bool> plan;

    friend bool operator==(const ChatRewind&, const ChatRewind&) = default;
};

// The user's answer to a question, plan or approval request; null is a valid answer.
struct ChatAnswer {
    std::string session;
    std::string id;
    // Starts out as JSON null. Null is written like other values, so an answer of null and a
    // message without the member stay different things.
    nlohmann::json answer;

    // The JSON member compares by value, and numbers compare across integer and floating types, so
    // answers 1 and 1.0 are equal.
    friend bool operator==(const ChatAnswer&, const ChatAnswer&) = default;
};

// Names only the conversation; there is no field to pick out a single message or step within it.
struct ChatStop {
    std::string session;

    friend bool operator==(const ChatStop&, const ChatStop&) = default;
};

// Have a draft restated.
struct ChatRefine {
    // Absent when the draft belongs to no conversation yet.
    std::optional<std::string> session;
    std::string text;

    friend bool operator==(const ChatRefine&, const ChatRefine&) = default;
};

// Carries no data, so two of these are always equal and the tag alone makes the request:
// {"t":"chat_list"}.
struct ChatList {
    friend bool operator==(const ChatList&, const ChatList&) = default;
};

// Archiving and bringing back share this message. It states the wanted state rather than a toggle,
// so a repeated message asks for the same result.
struct ChatArchive {
    std::string session;
    bool archived = false;  // false brings it back

    friend bool operator==(const ChatArchive&, const ChatArchive&) = default;
};

// An empty title is still written, as "title":"", because the write rule does not look at the
// content.
struct ChatRename {
    std::string session;
    std::string title;

    friend bool operator==(const ChatRename&, const ChatRename&) = default;
};

// Names one conversation. Deleting them all is a separate message, ChatDeleteAll, not a special
// value of session.
struct ChatDelete {
    std::string session;

    friend bool operator==(const ChatDelete&, const ChatDelete&) = default;
};

struct ChatSearch {
    std::string q;

    friend bool operator==(const ChatSearch&, const ChatSearch&) = default;
};

// Has no field to narrow or confirm the deletion: sending the tag is the whole request.
struct ChatDeleteAll {
    friend bool operator==(const ChatDeleteAll&, const ChatDeleteAll&) = default;
};

// One page of history: the one before record `before`, or the newest when absent.
struct ChatHistory {
    std::string session;
    // Optional so that 0 stays a record number and does not mean "newest". For example, 120 asks
    // for the page before record 120, and 0 is sent as "before":0.
    std::optional<std::int64_t> before;

    friend bool operator==(const ChatHistory&, const ChatHistory&) = default;
};

// Has the same shape as ChatTranscript; only the type, and through it the tag, tells the two
// requests apart.
struct ChatExport {
    std::string session;

    friend bool operator==(const ChatExport&, const ChatExport&) = default;
};

struct ChatTranscript {
    std::string session;

    friend bool operator==(const ChatTranscript&, const ChatTranscript&) = default;
};

} // namespace qv::protocol::client

namespace qv::protocol {

// With only text set to "hi" this gives {"t":"chat_send","text":"hi"}: the absent optionals and
// the empty image list drop out, while text is written even when empty.
template <>
struct Schema<client::ChatSend> {
    using T = client::ChatSend;
    static constexpr std::string_view name = "ChatSend";
    // Must equal the entry of client_msg_tags at this type's place in ClientMsg, here index 3; a
    // mismatch stops the build in client_msg.cpp.
    static constexpr std::string_view tag = "chat_send";
    // The order of the rows is the order of the members in the JSON text. A member added to the
    // struct needs a row here too, or it would be compared but not sent.
    static constexpr auto fields = std::tuple{
        field("session", &T::session, Write::unless_absent, Read::absent_or_null),
        field("text", &T::text, Write::always, Read::required),
        field("model", &T::model, Write::unless_absent, Read::absent_or_null),
        field("effort", &T::effort, Write::unless_absent, Read::absent_or_null),
        field("images", &T::images, Write::unless_empty, Read::absent_default),
        field("folder", &T::folder, Write::unless_absent, Read::absent_or_null),
        field("plan", &T::plan, Write::unless_absent, Read::absent_or_null),
        field("place", &T::place, Write::unless_absent, Read::absent_or_null),
        field("ask", &T::ask, Write::unless_absent, Read::absent_or_null),
    };
};

// Redoing the first message of conversation "s1" leaves out at:
// {"t":"chat_rewind","session":"s1","text":"hi"}. A message without session is refused, where
// ChatSend accepts it.
template <>
struct Schema<client::ChatRewind> {
    using T = client::ChatRewind;
    static constexpr std::string_view name = "ChatRewind";
    static constexpr std::string_view tag = "chat_rewind";
    static constexpr auto fields = std::tuple{
        field("session", &T::session, Write::always, Read::required),
        field("at", &T::at, Write::unless_absent, Read::absent_or_null),
        field("text", &T::text, Write::always, Read::required),
        field("model", &T::model, Write::unless_absent, Read::absent_or_null),
        field("effort", &T::effort, Write::unless_absent, Read::absent_or_null),
        field("images", &T::images, Write::unless_empty, Read::absent_default),
        field("plan", &T::plan, Write::unless_absent, Read::absent_or_null),
    };
};

// All three are written and required, so a null answer travels as "answer":null and is not dropped
// like an absent optional.
template <>
struct Schema<client::ChatAnswer> {
    using T = client::ChatAnswer;
    static constexpr std::string_view name = "ChatAnswer";
    static constexpr std::string_view tag = "chat_answer";
    static constexpr auto fields = std::tuple{
        field("session", &T::session, Write::always, Read::required),
        field("id", &T::id, Write::always, Read::required),
        field("answer", &T::answer, Write::always, Read::required),
    };
};

template <>
struct Schema<client::ChatStop> {
    using T = client::ChatStop;
    static constexpr std::string_view name = "ChatStop";
    static constexpr std::string_view tag = "chat_stop";
    static constexpr auto fields = std::tuple{
        field("session", &T::session, Write::always, Read::required),
    };
};

// Session may be missing or null on reading; both give an absent optional. Text must be there.
template <>
struct Schema<client::ChatRefine> {
    using T = client::ChatRefine;
    static constexpr std::string_view name = "ChatRefine";
    static constexpr std::string_view tag = "chat_refine";
    static constexpr auto fields = std::tuple{
        field("session", &T::session, Write::unless_absent, Read::absent_or_null),
        field("text", &T::text, Write::always, Read::required),
    };
};

// No alias T here, as there are no member pointers to name.
template <>
struct Schema<client::ChatList> {
    static constexpr std::string_view name = "ChatList";
    static constexpr std::string_view tag = "chat_list";
    static constexpr auto fields = std::tuple<>{};
};

// The flag is written even when false. A rule that dropped false would turn "bring it back" into a
// message without archived, which the required read rule refuses.
template <>
struct Schema<client::ChatArchive> {
    using T = client::ChatArchive;
    static constexpr std::string_view name = "ChatArchive";
    static constexpr std::string_view tag = "chat_archive";
    static constexpr auto fields = std::tuple{
        field("session", &T::session, Write::always, Read::required),
        field("archived", &T::archived, Write::always, Read::required),
    };
};

template <>
struct Schema<client::ChatRename> {
    using T = client::ChatRename;
    static constexpr std::string_view name = "ChatRename";
    static constexpr std::string_view tag = "chat_rename";
    static constexpr auto fields = std::tuple{
        field("session", &T::session, Write::always, Read::required),
        field("title", &T::title, Write::always, Read::required),
    };
};

template <>
struct Schema<client::ChatDelete> {
    using T = client::ChatDelete;
    static constexpr std::string_view name = "ChatDelete";
    static constexpr std::string_view tag = "chat_delete";
    static constexpr auto fields = std::tuple{
        field("session", &T::session, Write::always, Read::required),
    };
};

template <>
struct Schema<client::ChatSearch> {
    using T = client::ChatSearch;
    static constexpr std::string_view name = "ChatSearch";
    static constexpr std::string_view tag = "chat_search";
    static constexpr auto fields = std::tuple{
        field("q", &T::q, Write::always, Read::required),
    };
};

template <>
struct Schema<client::ChatDeleteAll> {
    static constexpr std::string_view name = "ChatDeleteAll";
    static constexpr std::string_view tag = "chat_delete_all";
    static constexpr auto fields = std::tuple<>{};
};

// Without before the message is just the tag and the session, which asks for the newest page; null
// reads the same as a missing member.
template <>
struct Schema<client::ChatHistory> {
    using T = client::ChatHistory;
    static constexpr std::string_view name = "ChatHistory";
    static constexpr std::string_view tag = "chat_history";
    static constexpr auto fields = std::tuple{
        field("session", &T::session, Write::always, Read::required),
        field("before", &T::before, Write::unless_absent, Read::absent_or_null),
    };
};

template <>
struct Schema<client::ChatExport> {
    using T = client::ChatExport;
    static constexpr std::string_view name = "ChatExport";
    static constexpr std::string_view tag = "chat_export";
    static constexpr auto fields = std::tuple{
        field("session", &T::session, Write::always, Read::required),
    };
};

template <>
struct Schema<client::ChatTranscript> {
    using T = client::ChatTranscript;
    static constexpr std::string_view name = "ChatTranscript";
    static constexpr std::string_view tag = "chat_transcript";
    static constexpr auto fields = std::tuple{
        field("session", &T::session, Write::always, Read::required),
    };
};

} // namespace qv::protocol
