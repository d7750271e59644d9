// The owner's consent settings that decide whether a tool call waits for the person at the
// computer: which tools ask (the mode), whether every such call is declined at once (the deny
// switch), where the questions go (the sending end of the consent channel) and how long a
// question waits for its answer. One policy is shared by the shell, which sets it, and the
// device session, whose consent gate reads it for every tool call.
#pragma once

#include "runtime/channel.hpp"
#include "runtime/clock.hpp"
#include "runtime/oneshot.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace qv::session {

// Which tool calls ask the owner first.
enum class ConsentMode : std::uint8_t {
    nothing_asks = 0,
    exec_asks = 1,
    exec_and_write_ask = 2,
};

// One question to the owner: the tool, a one-line summary of the call, and the slot that takes
// the answer (true: allowed). Dropping the slot unanswered counts as a refusal.
struct ConsentRequest {
    std::string tool;
    std::string summary;
    runtime::OneShotSender<bool> reply;
};

using ConsentSender = runtime::UnboundedSender<ConsentRequest>;
using ConsentReceiver = runtime::Receiver<ConsentRequest>;

// How long a question waits for the owner before the call is declined.
inline constexpr std::chrono::seconds default_consent_wait{120};

class ConsentPolicy {
public:
    explicit ConsentPolicy(ConsentMode mode = ConsentMode::nothing_asks,
                           runtime::Clock::duration wait = default_consent_wait)
        : wait_(wait), mode_(static_cast<std::uint8_t>(mode)) {}

    ConsentPolicy(const ConsentPolicy&) = delete;
    ConsentPolicy& operator=(const ConsentPolicy&) = delete;

    runtime::Clock::duration wait() const { return wait_; }

    ConsentMode mode() const { return static_cast<ConsentMode>(mode_.load()); }
    void set_mode(ConsentMode mode) { (void)mode_.exchange(static_cast<std::uint8_t>(mode)); }

    bool deny() const { return deny_.load(); }
    void set_deny(bool on) { (void)deny_.exchange(on); }

    // Puts `sender` in the slot; a sending end kept there before is released (when it was the
    // channel's last one, the channel closes and its receiver sees the end).
    void replace_channel(std::optional<ConsentSender> sender);

    // A copy of the sending end, taken under the slot's lock, or nothing while the slot is empty.
    [[nodiscard]] std::optional<ConsentSender> channel() const;

    // Whether a call of `tool` asks the owner under the current mode.
    [[nodiscard]] bool asks_for(std::string_view tool) const;

private:
    const runtime::Clock::duration wait_;
    std::atomic<std::uint8_t> mode_;
    std::atomic<bool> deny_{false};
    mutable std::mutex channel_mutex_;
    std::optional<ConsentSender> channel_;
};

using ConsentPolicyPtr = std::shared_ptr<ConsentPolicy>;

// The mode a word names: trimmed and lower-cased in ASCII; "", "off" and "skip" give nothing
// asks; "exec" and "ask-exec" give exec asks; "all" and "ask-all" give exec and fs_write ask.
// Any other word gives nothing.
[[nodiscard]] std::optional<ConsentMode> parse_consent_mode(std::string_view word);

} // namespace qv::session
