/*
 * Holds the state that several threads of the shell share: open consent questions by number, and
 * the handle of the current run. Each method takes one mutex for a short step, and senders or
 * handles that are pushed out are let go after unlocking.
 */
#include "desktop/app_state.hpp"

#include <utility>

namespace qv::desktop {

void PendingConsents::insert(std::uint64_t id, runtime::OneShotSender<bool> reply) {
    // Declared before the lock, so the old sender is destroyed after the mutex is released.
    std::optional<runtime::OneShotSender<bool>> replaced;
    std::lock_guard lock(mutex_);
    auto [entry, inserted] = replies_.try_emplace(id, std::move(reply));
    if (!inserted) {
        // try_emplace leaves its argument unmoved when the key exists, so reply is still whole
        // here.
        replaced.emplace(std::exchange(entry->second, std::move(reply)));
    }
}

void PendingConsents::answer(std::uint64_t id, bool allow) {
    std::lock_guard lock(mutex_);
    auto entry = replies_.find(id);
    if (entry == replies_.end()) return;
    // Handing the answer over never waits; a tool call that gave up has closed its slot and
    // the answer is simply dropped.
    (void)entry->second.send(allow);
    replies_.erase(entry);
}

void PendingConsents::forget(std::uint64_t id) {
    // Outlives the lock, as in insert.
    std::optional<runtime::OneShotSender<bool>> dropped;
    std::lock_guard lock(mutex_);
    auto entry = replies_.find(id);
    if (entry == replies_.end()) return;
    dropped.emplace(std::move(entry->second));
    replies_.erase(entry);
}

bool PendingConsents::contains(std::uint64_t id) const {
    std::lock_guard lock(mutex_);
    return replies_.contains(id);
}

std::size_t PendingConsents::size() const {
    std::lock_guard lock(mutex_);
    return replies_.size();
}

AppState::AppState() : AppState(std::make_shared<session::ConsentPolicy>()) {}

AppState::AppState(session::ConsentPolicyPtr consent)
    : consent_(std::move(consent)), pending_consents_(std::make_shared<PendingConsents>()) {}

session::RunControlPtr AppState::current_run() const {
    std::lock_guard lock(run_mutex_);
    return run_;
}

// The old handle goes to the caller, so a last reference is not dropped under the lock.
session::RunControlPtr AppState::replace_run(session::RunControlPtr run) {
    std::lock_guard lock(run_mutex_);
    return std::exchange(run_, std::move(run));
}

} // namespace qv::desktop
