// Channels between tasks: a bounded channel whose `send` waits while it is full, an unbounded
// channel whose `send` never waits, and (runtime/oneshot.hpp) a one-shot slot.
//
//   auto [tx, rx] = make_channel<Message>(16);
//   co_await tx.send(message);               // in a coroutine; waits while 16 are buffered
//   tx.try_send(std::move(message));         // from any thread, never waits
//   while (auto item = co_await rx.receive()) handle(*item);
//
// Senders are copyable handles sharing one count; when the last one is gone (destroyed or
// close()d) the receiver gets the buffered items and then ChannelError::closed. The receiver
// is move-only; when it is gone or close()d every send fails at once with ChannelError::closed.
// Every call is thread-safe. The coroutines that await must run on a single-threaded executor
// (the runtime's io_context); a wake from another thread is posted to the waiter's executor.
//
// With g++ 12 do not build the item inside the co_await (`co_await tx.send(Message{...})`):
// name it first and move it in (see runtime/runtime.hpp).
//
// Cancellation never loses an item: a receive that is cancelled — through its cancellation slot
// or by losing race()/with_timeout() — has taken nothing, and the item stays in the channel for
// the next receive. A cancelled send has put nothing in; its item is dropped with the coroutine.
#pragma once

#include "runtime/channel_error.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/wait_queue.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <deque>
#include <expected>
#include <limits>
#include <memory>
#include <mutex>
#include <utility>

namespace qv::runtime {

namespace detail {

inline constexpr std::size_t unbounded_capacity = std::numeric_limits<std::size_t>::max();

template <typename T>
struct ChannelState {
    explicit ChannelState(std::size_t capacity_) : capacity(capacity_ == 0 ? 1 : capacity_) {}

    std::mutex mutex;
    std::deque<T> buffer;
    const std::size_t capacity;
    std::size_t senders = 0;
    bool receiver_open = true;
    WaitQueue receive_waiters;
    WaitQueue send_waiters;

    // The conditions below are read under `mutex`.
    bool drained_and_closed() const {
        return buffer.empty() && (senders == 0 || !receiver_open);
    }
    bool receive_ready() const { return !buffer.empty() || drained_and_closed(); }
    bool send_ready() const { return buffer.size() < capacity || !receiver_open; }

    // Moves from `item` only when it was accepted. With `run_receiver_here`, a receive waiting
    // on the caller's own executor runs on before this returns (see complete_here).
    template <typename U>
    std::expected<void, ChannelError> try_push(U&& item, bool run_receiver_here = false) {
        WaiterPtr receiver;
        {
            std::lock_guard lock(mutex);
            if (!receiver_open) return std::unexpected(ChannelError::closed);
            if (buffer.size() >= capacity) return std::unexpected(ChannelError::full);
            buffer.push_back(std::forward<U>(item));
            receiver = receive_waiters.pop();
        }
        wake(receiver, run_receiver_here);
        return {};
    }

    std::expected<T, ChannelError> try_take() {
        WaiterPtr sender;
        std::expected<T, ChannelError> result = std::unexpected(ChannelError::empty);
        {
            std::lock_guard lock(mutex);
            if (buffer.empty()) {
                if (drained_and_closed()) result = std::unexpected(ChannelError::closed);
                return result;
            }
            result = std::move(buffer.front());
            buffer.pop_front();
            sender = send_waiters.pop();
        }
        wake(sender);
        return result;
    }

    void add_sender() {
        std::lock_guard lock(mutex);
        ++senders;
    }

    void remove_sender() {
        std::vector<WaiterPtr> receivers;
        {
            std::lock_guard lock(mutex);
            if (--senders == 0) receivers = receive_waiters.take_all();
        }
        wake_all(receivers);
    }

    void close_receiver() {
        std::vector<WaiterPtr> senders_waiting;
        std::vector<WaiterPtr> receivers;
        {
            std::lock_guard lock(mutex);
            receiver_open = false;
            senders_waiting = send_waiters.take_all();
            // A receive parked on an empty channel would otherwise wait for senders that can
            // no longer send.
            if (buffer.empty()) receivers = receive_waiters.take_all();
        }
        wake_all(senders_waiting);
        wake_all(receivers);
    }

    // A waiter that was woken and then cancelled hands its wake to the next one, so that a
    // waiting sender (or a second receive) is not left asleep beside room or an item.
    void pass_on(WaitQueue& queue, bool (ChannelState::*ready)() const) {
        WaiterPtr next;
        {
            std::lock_guard lock(mutex);
            if ((this->*ready)()) next = queue.pop();
        }
        wake(next);
    }
};

template <typename T>
boost::asio::awaitable<std::expected<T, ChannelError>>
receive_from(std::shared_ptr<ChannelState<T>> state) {
    if (!state) co_return std::unexpected(ChannelError::closed);
    for (bool woken = false;; woken = true) {
        if (cancellation_requested(co_await boost::asio::this_coro::cancellation_state)) {
            if (woken) state->pass_on(state->receive_waiters, &ChannelState<T>::receive_ready);
            co_return std::unexpected(ChannelError::cancelled);
        }
        auto taken = state->try_take();
        if (taken || taken.error() == ChannelError::closed) co_return taken;
        // Built outside the co_await: g++ 12 destroys lambda temporaries of a co_await twice.
        auto ready = [raw = state.get()] { return raw->receive_ready(); };
        auto [result] = co_await wait_on(state, state->mutex, state->receive_waiters,
                                         std::make_shared<Waiter>(), ready);
        if (result) co_return std::unexpected(ChannelError::cancelled);
    }
}

// Owns one count in the channel's number of senders.
template <typename T>
class SenderLink {
public:
    SenderLink() = default;
    explicit SenderLink(std::shared_ptr<ChannelState<T>> state) : state_(std::move(state)) {
        if (state_) state_->add_sender();
    }
    SenderLink(const SenderLink& other) : SenderLink(other.state_) {}
    SenderLink(SenderLink&& other) noexcept : state_(std::move(other.state_)) {}
    SenderLink& operator=(const SenderLink& other) {
        if (this != &other) *this = SenderLink(other);
        return *this;
    }
    SenderLink& operator=(SenderLink&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~SenderLink() { release(); }

    void release() {
        if (auto state = std::move(state_)) state->remove_sender();
    }

    const std::shared_ptr<ChannelState<T>>& state() const { return state_; }

private:
    std::shared_ptr<ChannelState<T>> state_;
};

} // namespace detail

template <typename T>
class Sender;
template <typename T>
class UnboundedSender;

template <typename T>
class Receiver {
public:
    Receiver() = default;
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            reset();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { reset(); }

    // The next item; ChannelError::closed once every sender is gone (or this receiver was
    // closed) and the buffer is drained; ChannelError::cancelled when the wait was cancelled.
    boost::asio::awaitable<std::expected<T, ChannelError>> receive() const {
        return detail::receive_from(state_);
    }

    // Never waits: the next item, ChannelError::empty, or ChannelError::closed.
    [[nodiscard]] std::expected<T, ChannelError> try_receive() const {
        if (!state_) return std::unexpected(ChannelError::closed);
        return state_->try_take();
    }

    // Refuses further sends (they fail with ChannelError::closed) but keeps what is buffered
    // for receive().
    void close() const {
        if (state_) state_->close_receiver();
    }

private:
    template <typename U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);
    template <typename U>
    friend std::pair<UnboundedSender<U>, Receiver<U>> make_unbounded_channel();

    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

    // Dropping the receiver drops what is buffered; senders learn at once that nobody listens.
    void reset() {
        auto state = std::move(state_);
        if (!state) return;
        state->close_receiver();
        std::deque<T> dropped;
        {
            std::lock_guard lock(state->mutex);
            dropped.swap(state->buffer);
        }
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
class Sender {
public:
    Sender() = default;

    // Waits while the channel is full. ChannelError::closed at once when the receiver is gone;
    // ChannelError::cancelled when the wait was cancelled (the item was not sent).
    boost::asio::awaitable<std::expected<void, ChannelError>> send(T item) const {
        return send_from(*this, std::move(item));
    }

    // Never waits; safe from any thread. On failure (ChannelError::full or ::closed) `item`
    // is left as it was.
    [[nodiscard]] std::expected<void, ChannelError> try_send(T&& item) const {
        if (!link_.state()) return std::unexpected(ChannelError::closed);
        return link_.state()->try_push(std::move(item));
    }
    [[nodiscard]] std::expected<void, ChannelError> try_send(const T& item) const {
        if (!link_.state()) return std::unexpected(ChannelError::closed);
        return link_.state()->try_push(item);
    }

    // Like try_send, but a receive waiting on the caller's own executor runs on — until it
    // next waits — before this returns, a turn of the event loop sooner than after try_send.
    // The receiver may do anything meanwhile (even drop what owns this sender): for a producer
    // that hands over an item as the last thing it does before it looks at its state again.
    [[nodiscard]] std::expected<void, ChannelError> try_send_and_run_receiver(T&& item) const {
        if (!link_.state()) return std::unexpected(ChannelError::closed);
        return link_.state()->try_push(std::move(item), true);
    }

    // True once the receiver is gone or closed.
    bool is_closed() const { return closed(link_.state()); }

    // Gives up this handle; the receiver ends once every handle is gone.
    void close() { link_.release(); }

private:
    template <typename U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);

    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : link_(std::move(state)) {}

    static bool closed(const std::shared_ptr<detail::ChannelState<T>>& state) {
        if (!state) return true;
        std::lock_guard lock(state->mutex);
        return !state->receiver_open;
    }

    // Holds its own sender handle so a pending send keeps the channel open for the receiver.
    static boost::asio::awaitable<std::expected<void, ChannelError>> send_from(Sender self,
                                                                                 T item) {
        auto state = self.link_.state();
        if (!state) co_return std::unexpected(ChannelError::closed);
        using State = detail::ChannelState<T>;
        for (bool woken = false;; woken = true) {
            if (detail::cancellation_requested(co_await boost::asio::this_coro::cancellation_state)) {
                if (woken) state->pass_on(state->send_waiters, &State::send_ready);
                co_return std::unexpected(ChannelError::cancelled);
            }
            auto pushed = state->try_push(std::move(item));
            if (pushed || pushed.error() == ChannelError::closed) co_return pushed;
            auto ready = [raw = state.get()] { return raw->send_ready(); };
            auto [result] = co_await detail::wait_on(state, state->mutex, state->send_waiters,
                                                     std::make_shared<detail::Waiter>(), ready);
            if (result) co_return std::unexpected(ChannelError::cancelled);
        }
    }

    detail::SenderLink<T> link_;
};

template <typename T>
class UnboundedSender {
public:
    UnboundedSender() = default;

    // Never waits; safe from any thread. Fails only with ChannelError::closed (receiver gone),
    // leaving `item` as it was.
    [[nodiscard]] std::expected<void, ChannelError> send(T&& item) const {
        if (!link_.state()) return std::unexpected(ChannelError::closed);
        return link_.state()->try_push(std::move(item));
    }
    [[nodiscard]] std::expected<void, ChannelError> send(const T& item) const {
        if (!link_.state()) return std::unexpected(ChannelError::closed);
        return link_.state()->try_push(item);
    }

    bool is_closed() const {
        const auto& state = link_.state();
        if (!state) return true;
        std::lock_guard lock(state->mutex);
        return !state->receiver_open;
    }

    void close() { link_.release(); }

private:
    template <typename U>
    friend std::pair<UnboundedSender<U>, Receiver<U>> make_unbounded_channel();

    explicit UnboundedSender(std::shared_ptr<detail::ChannelState<T>> state)
        : link_(std::move(state)) {}

    detail::SenderLink<T> link_;
};

// A channel that buffers up to `capacity` items (at least one).
template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
    auto state = std::make_shared<detail::ChannelState<T>>(capacity);
    return {Sender<T>(state), Receiver<T>(state)};
}

template <typename T>
std::pair<UnboundedSender<T>, Receiver<T>> make_unbounded_channel() {
    auto state = std::make_shared<detail::ChannelState<T>>(detail::unbounded_capacity);
    return {UnboundedSender<T>(state), Receiver<T>(state)};
}

} // namespace qv::runtime
