// The shell's one state record, shared by every front-end command, the consent forwarder, the
// status-line router and the window events. Each field has its own lock or is one atomic
// value; no lock is held while another is taken.
#pragma once

#include "runtime/oneshot.hpp"
#include "core/session/consent_policy.hpp"
#include "core/session/run_control.hpp"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace qv::desktop {

// The consent questions shown to the owner and not answered yet, by number.
class PendingConsents {
public:
    // Keeps `reply` under `id`; an entry already there would be dropped (none exists, numbers
    // are never reused).
    void insert(std::uint64_t id, runtime::OneShotSender<bool> reply);

    // Removes question `id` and hands `allow` to the tool call that waits for it. Nothing for an
    // unknown or already answered id; a tool call that stopped waiting drops the answer.
    void answer(std::uint64_t id, bool allow);

    // Removes question `id` without answering it (its tool call gave up waiting).
    void forget(std::uint64_t id);

    [[nodiscard]] bool contains(std::uint64_t id) const;
    [[nodiscard]] std::size_t size() const;

private:
    mutable std::mutex mutex_;
    std::map<std::uint64_t, runtime::OneShotSender<bool>> replies_;
};

class AppState {
public:
    AppState();
    explicit AppState(session::ConsentPolicyPtr consent);
    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;

    const session::ConsentPolicyPtr& consent() const { return consent_; }
    PendingConsents& pending_consents() { return *pending_consents_; }
    const std::shared_ptr<PendingConsents>& pending_consents_handle() const {
        return pending_consents_;
    }

    // The running session's RunControl, if any (a copy of the handle, taken under the lock).
    [[nodiscard]] session::RunControlPtr current_run() const;
    // Puts `run` in (nothing to empty it) and gives back the handle that was there.
    session::RunControlPtr replace_run(session::RunControlPtr run);

    // Read by the window when the main window is asked to close: on hides instead of closing.
    bool keep_running() const { return keep_running_.load(); }
    void set_keep_running(bool on) { (void)keep_running_.exchange(on); }

private:
    session::ConsentPolicyPtr consent_;
    std::shared_ptr<PendingConsents> pending_consents_;
    mutable std::mutex run_mutex_;
    session::RunControlPtr run_;
    std::atomic<bool> keep_running_{false};
};

} // namespace qv::desktop
