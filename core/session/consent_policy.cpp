/*
 * Implements the parts of the consent policy that go beyond a single atomic access: the channel
 * slot, guarded by its mutex, and the mapping from words to modes and from modes to tool names.
 */
#include "core/session/consent_policy.hpp"

#include "base/utf8.hpp"

#include <utility>

namespace qv::session {

void ConsentPolicy::replace_channel(std::optional<ConsentSender> sender) {
    std::optional<ConsentSender> previous;
    {
        std::lock_guard lock(channel_mutex_);
        // Only the swap happens under the lock; releasing the old sending end can close its
        // channel, and that work should not hold up callers of channel().
        previous = std::exchange(channel_, std::move(sender));
    }
    // `previous` is released here, outside the lock.
}

std::optional<ConsentSender> ConsentPolicy::channel() const {
    std::lock_guard lock(channel_mutex_);
    return channel_;
}

bool ConsentPolicy::asks_for(std::string_view tool) const {
    switch (mode()) {
    case ConsentMode::nothing_asks:
        return false;
    case ConsentMode::exec_asks:
        return tool == "exec";
    case ConsentMode::exec_and_write_ask:
        return tool == "exec" || tool == "fs_write";
    }
    // Reached only if the stored byte matches no enumerator; such a mode asks for nothing.
    return false;
}

// For example, " Ask-All " becomes "ask-all" and gives exec_and_write_ask, while "write" gives
// nothing, leaving the caller to choose what an unknown word means.
std::optional<ConsentMode> parse_consent_mode(std::string_view word) {
    std::string lower(base::trim_white_space(word));
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (lower.empty() || lower == "off" || lower == "skip") return ConsentMode::nothing_asks;
    if (lower == "exec" || lower == "ask-exec") return ConsentMode::exec_asks;
    if (lower == "all" || lower == "ask-all") return ConsentMode::exec_and_write_ask;
    return std::nullopt;
}

} // namespace qv::session
