// The DevTools command/reply bookkeeping without any socket: the text of a numbered command,
// telling replies from everything else the browser sends, turning a reply into its result or
// its error, and the table of commands that wait for their replies. The connection
// (cdp_connection.hpp) is a thin driver around these.
#pragma once

#include "base/error.hpp"
#include "runtime/oneshot.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace qv::browser {

// One command as compact JSON text: {"id", "method", "params"} and "sessionId" only for a
// command addressed to the attached page.
[[nodiscard]] std::string command_text(std::uint64_t id, std::string_view method,
                                       const nlohmann::json& params,
                                       const std::optional<std::string>& session_id);

struct Reply {
    std::uint64_t id = 0;
    nlohmann::json message; // the whole parsed message
};

// The reply a text message carries: a JSON value whose "id" is a non-negative integer.
// Anything else (text that is not JSON, events, ids that are negative, fractional or not
// numbers) is nothing: the browser's other chatter is dropped.
[[nodiscard]] std::optional<Reply> reply_in(std::string_view text);

// What a reply means for its command: the error's "message" (else "browser error") when the
// reply has "error" at all, otherwise its "result" (null when absent).
[[nodiscard]] Result<nlohmann::json> reply_outcome(const nlohmann::json& reply);

inline constexpr std::string_view browser_closed_text = "the browser was closed";
inline constexpr std::string_view no_answer_text = "the browser did not answer in time";

// The commands that wait for replies, by id, shared by the command side and the reader. An
// entry is in place before its command leaves, so a reply never arrives before its waiter.
class PendingReplies {
public:
    using Slot = runtime::OneShotReceiver<nlohmann::json>;

    // Registers `id` (an older entry with the same id is dropped) and answers its slot.
    [[nodiscard]] Slot expect(std::uint64_t id);

    // Forgets `id`, e.g. after its command timed out; a late reply is then dropped.
    void forget(std::uint64_t id);

    // Hands a text message to the command it answers; false when it answers nothing that
    // still waits.
    bool deliver(std::string_view text);

    // The connection ended: every slot closes, so every waiting command fails at once, and
    // later expectations close at once too.
    void close_all();

    [[nodiscard]] std::size_t waiting() const;

private:
    mutable std::mutex mutex_;
    std::map<std::uint64_t, runtime::OneShotSender<nlohmann::json>> slots_;
    bool closed_ = false;
};

} // namespace qv::browser
