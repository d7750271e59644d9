/*
 * Fails a tool call unless the consent policy lets it through or the owner answers yes. The policy
 * is consulted first (mode, then deny switch, then channel), and only a call that passes those
 * checks becomes a question. That question carries the escaped summary and the sending end of a
 * one-shot slot, while the coroutine keeps the receiving end and waits on it for the policy's
 * time.
 */
#include "core/session/consent_gate.hpp"

#include "base/utf8.hpp"
#include "runtime/timeout.hpp"

#include <cstdint>
#include <cstdio>
#include <utility>

namespace qv::session {

namespace asio = boost::asio;

namespace {

// Tab, line feed and carriage return count here too, being below 0x20; the caller then picks their
// short forms.
bool needs_escape(char32_t c) {
    if (c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F)) return true;
    switch (c) {
    case 0x061C:                                      // Arabic letter mark
    case 0x200E: case 0x200F:                         // left-to-right and right-to-left marks
    case 0x2028: case 0x2029:                         // line and paragraph separators
        return true;
    default:
        // The first range holds the bidirectional embeddings and overrides, the second the
        // isolates; either could make text display in another order than it is stored.
        return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
    }
}

void append_code(std::string& out, const char* form, unsigned value) {
    char buffer[16];
    const int length = std::snprintf(buffer, sizeof buffer, form, value);
    out.append(buffer, static_cast<std::size_t>(length));
}

} // namespace

std::string escape_summary_for_owner(std::string_view summary) {
    std::string out;
    out.reserve(summary.size());
    std::size_t at = 0;
    while (at < summary.size()) {
        const auto [c, length, valid] = base::code_point_at(summary, at);
        if (!valid) {
            // The cast to unsigned char keeps a byte such as 0xFF from widening as a negative
            // number, so it prints as "\x{FF}". Only this one byte is consumed, and decoding
            // resumes at the next.
            append_code(out, "\\x{%02X}", static_cast<unsigned char>(summary[at]));
            ++at;
            continue;
        }
        if (!needs_escape(c)) {
            out.append(summary.substr(at, length));
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\r') {
            out += "\\r";
        } else {
            append_code(out, "\\u{%04X}", static_cast<unsigned>(c));
        }
        at += length;
    }
    return out;
}

asio::awaitable<Result<void>> consent_gate(ConsentPolicyPtr policy, std::string tool,
                                           std::string summary) {
    if (!policy) co_return fail(tools::consent_refusal_text(tool));
    if (!policy->asks_for(tool)) co_return Result<void>{};
    // Checked after the mode, so the deny switch declines only tools that would ask; the others
    // have already gone through.
    if (policy->deny()) co_return fail(tools::consent_refusal_text(tool));
    auto channel = policy->channel();
    if (!channel) co_return fail(tools::consent_refusal_text(tool));

    auto [reply, answer] = runtime::make_oneshot<bool>();
    ConsentRequest question;
    question.tool = tool;
    question.summary = escape_summary_for_owner(summary);
    question.reply = std::move(reply);
    if (!channel->send(std::move(question))) co_return fail(tools::consent_refusal_text(tool));
    // The copy of the sending end is not needed while waiting.
    channel.reset();

    // The three tests below peel one layer each: the time limit's result, the slot's result, and
    // last the owner's own true or false.
    auto waited = co_await runtime::with_timeout(answer.receive(), policy->wait());
    // Timed out, dropped unanswered, or cancelled with the call: all count as no. The
    // receiving end goes with this frame, so a late answer lands nowhere.
    if (!waited || !*waited || !**waited) co_return fail(tools::consent_refusal_text(tool));
    co_return Result<void>{};
}

tools::ConsentGate make_consent_gate(ConsentPolicyPtr policy) {
    // Each call hands the coroutine its own shared pointer, so the policy outlives the wait even
    // if the gate is destroyed meanwhile.
    return [policy = std::move(policy)](std::string tool, std::string summary) {
        return consent_gate(policy, std::move(tool), std::move(summary));
    };
}

} // namespace qv::session
