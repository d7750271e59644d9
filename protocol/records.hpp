// The six records that travel inside messages: an image attached to a chat message, the
// usage figures and limit windows of the "usage" message, and the session list, search hits
// and history entries of the chat messages. Each is a plain struct with one field table;
// the message readers read them through that table (Codec<T>), and so do the readers below,
// which take an already parsed JSON value. One implementation serves both paths.
#pragma once

#include "base/error.hpp"
#include "protocol/field_table.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qv::protocol {

// One usage limit of the account ("five_hour", "seven_day", ...).
struct QuotaWindow {
    std::string name;
    double utilization = 0;     // share of the window used, in percent
    std::int64_t resets_at = 0;  // Unix seconds; 0 when the service gives no time

    friend bool operator==(const QuotaWindow&, const QuotaWindow&) = default;
};

// An image sent with a chat message.
struct Attachment {
    std::string media_type;  // "image/png"
    std::string data;        // base64

    friend bool operator==(const Attachment&, const Attachment&) = default;
};

// One hit of a search over the chat sessions; read only.
struct ChatHit {
    std::string session;
    std::string snippet;
    std::int64_t at = 0;

    friend bool operator==(const ChatHit&, const ChatHit&) = default;
};

// One chat session in the server's list.
struct ChatSessionInfo {
    std::string id;
    std::string title;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
    bool running = false;
    std::optional<std::string> device;      // the computer the session works on
    std::optional<std::string> project;     // the shared project it belongs to
    std::optional<std::string> project_id;
    std::optional<std::string> folder;      // its folder on that computer
    bool archived = false;
    bool on_computer = false;

    friend bool operator==(const ChatSessionInfo&, const ChatSessionInfo&) = default;
};

// One entry of a chat session's history.
struct ChatRecord {
    std::int64_t id = 0;  // number within the session; older pages are asked for by it
    std::int64_t at = 0;
    std::string kind;     // as the kind of a chat event
    std::string text;

    friend bool operator==(const ChatRecord&, const ChatRecord&) = default;
};

// The account's usage over one span (24 h, 7 d, 30 d).
struct UsageSummary {
    std::int64_t requests = 0;
    std::int64_t input = 0;
    std::int64_t cache_write = 0;
    std::int64_t cache_read = 0;
    std::int64_t output = 0;
    std::int64_t compactions = 0;
    double cost_usd = 0;

    friend bool operator==(const UsageSummary&, const UsageSummary&) = default;
};

template <>
struct Schema<QuotaWindow> {
    using T = QuotaWindow;
    static constexpr std::string_view name = "QuotaWindow";
    static constexpr auto fields = std::tuple{
        field("name", &T::name, Write::always, Read::required),
        field("utilization", &T::utilization, Write::always, Read::required),
        field("resets_at", &T::resets_at, Write::always, Read::required),
    };
};

template <>
struct Schema<Attachment> {
    using T = Attachment;
    static constexpr std::string_view name = "Attachment";
    static constexpr auto fields = std::tuple{
        field("media_type", &T::media_type, Write::always, Read::required),
        field("data", &T::data, Write::always, Read::required),
    };
};

template <>
struct Schema<ChatHit> {
    using T = ChatHit;
    static constexpr std::string_view name = "ChatHit";
    static constexpr auto fields = std::tuple{
        field("session", &T::session, Write::never, Read::required),
        field("snippet", &T::snippet, Write::never, Read::required),
        field("at", &T::at, Write::never, Read::required),
    };
};

template <>
struct Schema<ChatSessionInfo> {
    using T = ChatSessionInfo;
    static constexpr std::string_view name = "ChatSessionInfo";
    static constexpr auto fields = std::tuple{
        field("id", &T::id, Write::always, Read::required),
        field("title", &T::title, Write::always, Read::required),
        field("created_at", &T::created_at, Write::always, Read::required),
        field("updated_at", &T::updated_at, Write::always, Read::required),
        field("running", &T::running, Write::always, Read::required),
        field("device", &T::device, Write::unless_absent, Read::absent_or_null),
        field("project", &T::project, Write::unless_absent, Read::absent_or_null),
        field("project_id", &T::project_id, Write::unless_absent, Read::absent_or_null),
        field("folder", &T::folder, Write::unless_absent, Read::absent_or_null),
        field("archived", &T::archived, Write::unless_false, Read::absent_default),
        field("on_computer", &T::on_computer, Write::unless_false, Read::absent_default),
    };
};

template <>
struct Schema<ChatRecord> {
    using T = ChatRecord;
    static constexpr std::string_view name = "ChatRecord";
    static constexpr auto fields = std::tuple{
        field("id", &T::id, Write::always, Read::absent_default),
        field("at", &T::at, Write::always, Read::required),
        field("kind", &T::kind, Write::always, Read::required),
        field("text", &T::text, Write::always, Read::required),
    };
};

template <>
struct Schema<UsageSummary> {
    using T = UsageSummary;
    static constexpr std::string_view name = "UsageSummary";
    static constexpr auto fields = std::tuple{
        field("requests", &T::requests, Write::always, Read::required),
        field("input", &T::input, Write::always, Read::required),
        field("cache_write", &T::cache_write, Write::always, Read::required),
        field("cache_read", &T::cache_read, Write::always, Read::required),
        field("output", &T::output, Write::always, Read::required),
        field("compactions", &T::compactions, Write::always, Read::required),
        field("cost_usd", &T::cost_usd, Write::always, Read::required),
    };
};

// ---------------------------------------------------------------------------------------
// Readers of one record from a parsed JSON value: an object by its keys, an array by
// position. Each is a named function object so that it can also be handed to
// record_list_from_value, which reads the list by the same table.

template <HasSchema R>
struct RecordReader {
    using record_type = R;
    [[nodiscard]] Result<R> operator()(const nlohmann::json& value) const {
        auto record = Codec<R>::read(ValueRef(value));
        if (!record) return fail(std::move(record.error().text));
        return std::move(*record);
    }
};

inline constexpr RecordReader<QuotaWindow> quota_window_from_value{};
inline constexpr RecordReader<Attachment> attachment_from_value{};
inline constexpr RecordReader<ChatHit> chat_hit_from_value{};
inline constexpr RecordReader<ChatSessionInfo> chat_session_info_from_value{};
inline constexpr RecordReader<ChatRecord> chat_record_from_value{};
inline constexpr RecordReader<UsageSummary> usage_summary_from_value{};

// A list of records from a JSON array, in array order; anything else, null included, fails
// expecting "a sequence", and the first element that fails is the list's error. Room is
// reserved for at most 1 MiB of records up front.
template <HasSchema R>
[[nodiscard]] Result<std::vector<R>> record_list_from_value(const nlohmann::json& value, RecordReader<R>) {
    auto list = Codec<std::vector<R>>::read(ValueRef(value));
    if (!list) return fail(std::move(list.error().text));
    return std::move(*list);
}

// ---------------------------------------------------------------------------------------
// Writers. The values are objects, so their text lists the keys in byte order; none fails.

nlohmann::json usage_summary_to_value(const UsageSummary& summary);
nlohmann::json quota_window_to_value(const QuotaWindow& window);
nlohmann::json chat_session_info_to_value(const ChatSessionInfo& session);
nlohmann::json chat_record_to_value(const ChatRecord& record);

// A list becomes an array of the records' values, in list order.
template <HasSchema R>
nlohmann::json record_list_to_value(const std::vector<R>& records) {
    return Codec<std::vector<R>>::to_value(records);
}

// {"media_type":…,"data":…} appended to a client message's text.
void attachment_to_json(const Attachment& attachment, std::string& out);

// "QuotaWindow { name: \"five_hour\", utilization: 41.0, resets_at: 0 }" and the like.
std::string record_printable(const QuotaWindow& record);
std::string record_printable(const ChatHit& record);
std::string record_printable(const ChatSessionInfo& record);
std::string record_printable(const ChatRecord& record);
std::string record_printable(const UsageSummary& record);

} // namespace qv::protocol
