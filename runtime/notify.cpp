#include "runtime/notify.hpp"

namespace qv::runtime {

namespace {

// Tells a woken waiter which call woke it: only a notify_one() wake is handed on when the
// waiter turns out to be cancelled.
constexpr int woken_by_notify_one = 1;
constexpr int woken_by_notify_waiters = 2;

} // namespace

Notify::Notify() : state_(std::make_shared<State>()) {}

void Notify::notify_one() { notify_one(*state_); }

void Notify::notify_one_here() { notify_one(*state_, true); }

void Notify::notify_one(State& state, bool run_here) {
    detail::WaiterPtr waiter;
    {
        std::lock_guard lock(state.mutex);
        waiter = state.waiters.pop();
        if (waiter) {
            waiter->wake_reason = woken_by_notify_one;
        } else {
            state.permit = true;
        }
    }
    detail::wake(waiter, run_here);
}

void Notify::notify_waiters() {
    std::vector<detail::WaiterPtr> waiters;
    {
        std::lock_guard lock(state_->mutex);
        waiters = state_->waiters.take_all();
        for (auto& waiter : waiters) waiter->wake_reason = woken_by_notify_waiters;
    }
    detail::wake_all(waiters);
}

boost::asio::awaitable<Notified> Notify::notified() const { return wait(state_); }

boost::asio::awaitable<Notified> Notify::wait(std::shared_ptr<State> state) {
    if (detail::cancellation_requested(co_await boost::asio::this_coro::cancellation_state)) co_return Notified::cancelled;
    auto waiter = std::make_shared<detail::Waiter>();
    // The permit is taken inside the registration, under the same lock as the queue, so a
    // notify_one() between a check and the registration cannot slip through.
    auto take_permit = [raw = state.get()] {
        if (!raw->permit) return false;
        raw->permit = false;
        return true;
    };
    auto [result] =
        co_await detail::wait_on(state, state->mutex, state->waiters, waiter, take_permit);
    if (result) co_return Notified::cancelled;
    if (detail::cancellation_requested(co_await boost::asio::this_coro::cancellation_state)) {
        // A permit taken at registration counts like a notify_one() wake.
        if (waiter->wake_reason != woken_by_notify_waiters) notify_one(*state);
        co_return Notified::cancelled;
    }
    co_return Notified::woken;
}

} // namespace qv::runtime
