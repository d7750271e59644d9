// A one-shot slot: one value from one sender to one receiver, e.g. the answer to one request.
//
//   auto [reply, answer] = make_oneshot<Result<Json>>();
//   pending.emplace(id, std::move(reply));   // whoever answers calls reply.send(...)
//   auto result = co_await answer.receive();  // ChannelError::dropped if nobody ever will
//
// Dropping the sender without sending wakes the waiting receiver at once with
// ChannelError::dropped, so a forgotten request never hangs its asker. Both ends are move-only
// and thread-safe; a cancelled receive leaves the value in the slot.
#pragma once

#include "runtime/channel_error.hpp"
#include "runtime/wait_queue.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace qv::runtime {

namespace detail {

template <typename T>
struct OneShotState {
    std::mutex mutex;
    std::optional<T> value;
    bool sender_alive = true;
    bool receiver_alive = true;
    bool delivered = false;
    WaitQueue waiters;

    bool ready() const { return value.has_value() || !sender_alive; }

    std::expected<T, ChannelError> try_take() {
        std::lock_guard lock(mutex);
        if (value) {
            T taken = std::move(*value);
            value.reset();
            delivered = true;
            return taken;
        }
        if (delivered) return std::unexpected(ChannelError::closed);
        if (!sender_alive) return std::unexpected(ChannelError::dropped);
        return std::unexpected(ChannelError::empty);
    }
};

} // namespace detail

template <typename T>
class OneShotReceiver;

template <typename T>
class OneShotSender {
public:
    OneShotSender() = default;
    OneShotSender(OneShotSender&&) noexcept = default;
    OneShotSender& operator=(OneShotSender&& other) noexcept {
        if (this != &other) {
            abandon();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    OneShotSender(const OneShotSender&) = delete;
    OneShotSender& operator=(const OneShotSender&) = delete;
    ~OneShotSender() { abandon(); }

    // Delivers the value and uses up this sender. ChannelError::closed when the receiver is
    // gone (or the sender was already used); the value is dropped then.
    [[nodiscard]] std::expected<void, ChannelError> send(T value) { return deliver(std::move(value), false); }

    // As send(), but a receiver that waits on the executor running this thread resumes inside
    // this call, not in a later turn of its loop: it runs before send_now returns, so the
    // caller must hold no lock and keep nothing the receiver could change.
    [[nodiscard]] std::expected<void, ChannelError> send_now(T value) { return deliver(std::move(value), true); }

    // True once the receiver is gone: nobody waits for the answer any more.
    bool is_closed() const {
        if (!state_) return true;
        std::lock_guard lock(state_->mutex);
        return !state_->receiver_alive;
    }

private:
    template <typename U>
    friend std::pair<OneShotSender<U>, OneShotReceiver<U>> make_oneshot();

    explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> state)
        : state_(std::move(state)) {}

    std::expected<void, ChannelError> deliver(T value, bool resume_here) {
        auto state = std::move(state_);
        if (!state) return std::unexpected(ChannelError::closed);
        std::vector<detail::WaiterPtr> waiters;
        {
            std::lock_guard lock(state->mutex);
            state->sender_alive = false;
            if (!state->receiver_alive) return std::unexpected(ChannelError::closed);
            state->value.emplace(std::move(value));
            waiters = state->waiters.take_all();
        }
        for (const auto& waiter : waiters) detail::complete(waiter, {}, resume_here);
        return {};
    }

    void abandon() {
        auto state = std::move(state_);
        if (!state) return;
        std::vector<detail::WaiterPtr> waiters;
        {
            std::lock_guard lock(state->mutex);
            state->sender_alive = false;
            waiters = state->waiters.take_all();
        }
        detail::wake_all(waiters);
    }

    std::shared_ptr<detail::OneShotState<T>> state_;
};

template <typename T>
class OneShotReceiver {
public:
    OneShotReceiver() = default;
    OneShotReceiver(OneShotReceiver&&) noexcept = default;
    OneShotReceiver& operator=(OneShotReceiver&& other) noexcept {
        if (this != &other) {
            detach();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    OneShotReceiver(const OneShotReceiver&) = delete;
    OneShotReceiver& operator=(const OneShotReceiver&) = delete;
    ~OneShotReceiver() { detach(); }

    // The value; ChannelError::dropped when the sender went away without sending;
    // ChannelError::closed when the value was already received; ChannelError::cancelled when
    // the wait was cancelled (the value, if any, stays for the next receive).
    boost::asio::awaitable<std::expected<T, ChannelError>> receive() const {
        return receive_from(state_);
    }

    // Never waits: the value, ChannelError::empty, ::dropped or ::closed.
    [[nodiscard]] std::expected<T, ChannelError> try_receive() const {
        if (!state_) return std::unexpected(ChannelError::closed);
        return state_->try_take();
    }

private:
    template <typename U>
    friend std::pair<OneShotSender<U>, OneShotReceiver<U>> make_oneshot();

    explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> state)
        : state_(std::move(state)) {}

    static boost::asio::awaitable<std::expected<T, ChannelError>>
    receive_from(std::shared_ptr<detail::OneShotState<T>> state) {
        if (!state) co_return std::unexpected(ChannelError::closed);
        for (bool woken = false;; woken = true) {
            if (detail::cancellation_requested(co_await boost::asio::this_coro::cancellation_state)) {
                // Several receives may wait on one slot (e.g. raced against each other); one
                // that gives up after its wake must not leave the others asleep.
                if (woken) {
                    std::vector<detail::WaiterPtr> others;
                    {
                        std::lock_guard lock(state->mutex);
                        others = state->waiters.take_all();
                    }
                    detail::wake_all(others);
                }
                co_return std::unexpected(ChannelError::cancelled);
            }
            auto taken = state->try_take();
            if (taken || taken.error() != ChannelError::empty) co_return taken;
            auto ready = [raw = state.get()] { return raw->ready(); };
            auto [result] = co_await detail::wait_on(state, state->mutex, state->waiters,
                                                     std::make_shared<detail::Waiter>(), ready);
            if (result) co_return std::unexpected(ChannelError::cancelled);
        }
    }

    void detach() {
        auto state = std::move(state_);
        if (!state) return;
        std::optional<T> dropped;
        {
            std::lock_guard lock(state->mutex);
            state->receiver_alive = false;
            dropped.swap(state->value);
        }
    }

    std::shared_ptr<detail::OneShotState<T>> state_;
};

template <typename T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot() {
    auto state = std::make_shared<detail::OneShotState<T>>();
    return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

} // namespace qv::runtime
