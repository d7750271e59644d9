/*
 * Passes each record to the codec built from its field table, so the JSON value, the appended text
 * and the printable line of a record follow one list of fields. No state is kept between calls.
 */
#include "protocol/records.hpp"

namespace qv::protocol {

nlohmann::json usage_summary_to_value(const UsageSummary& summary) { return Codec<UsageSummary>::to_value(summary); }

nlohmann::json quota_window_to_value(const QuotaWindow& window) { return Codec<QuotaWindow>::to_value(window); }

// An unset optional and a false archived or on_computer give no key, so a plain session has five.
nlohmann::json chat_session_info_to_value(const ChatSessionInfo& session) {
    return Codec<ChatSessionInfo>::to_value(session);
}

nlohmann::json chat_record_to_value(const ChatRecord& record) { return Codec<ChatRecord>::to_value(record); }

void attachment_to_json(const Attachment& attachment, std::string& out) {
    Codec<Attachment>::write_text(out, attachment);
}

std::string record_printable(const QuotaWindow& record) { return printable_form(record); }
// Write::never on the hit's fields concerns JSON, not this form.
std::string record_printable(const ChatHit& record) { return printable_form(record); }
std::string record_printable(const ChatSessionInfo& record) { return printable_form(record); }
std::string record_printable(const ChatRecord& record) { return printable_form(record); }
std::string record_printable(const UsageSummary& record) { return printable_form(record); }

} // namespace qv::protocol
