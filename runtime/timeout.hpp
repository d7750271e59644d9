// Racing awaitables and bounding them in time.
//
//   auto first = co_await race(rx.receive(), stop.notified());   // std::variant<A, B>
//   if (first.index() == 0) handle(std::get<0>(first));
//   auto reply = co_await with_timeout(answer.receive(), timings.consent);
//   if (!reply) { /* timed out; the receive was cancelled */ }
//
// race() runs every branch as its own task on the caller's executor. The first branch to finish
// wins; the others are cancelled at that very moment (synchronously, before any other handler
// runs) and race() returns only after all of them have finished, so no branch outlives the
// objects its caller lent it. The winner's exception, if it threw, is rethrown. Cancelling the
// caller cancels every branch.
//
// Nothing is lost as long as the branches take their item only after their last wait and only
// when not cancelled — which is how this toolkit's receive, send, notified and sleep_for are
// built: a receive that loses leaves its item in the channel. A branch that produces a value
// after it was cancelled loses that value. (Asio's `||` operator does not give this guarantee:
// a branch that finished without suspending is reported one post later and can lose to a branch
// that finished after it, so do not use it with channel receives.)
#pragma once

#include "runtime/clock.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <cstddef>
#include <exception>
#include <functional>
#include <expected>
#include <memory>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

namespace qv::runtime {

// Waits `duration` on the caller's executor: true when the time passed, false when the wait was
// cancelled first. Never throws.
inline boost::asio::awaitable<bool> sleep_for(Clock::duration duration) {
    auto state = co_await boost::asio::this_coro::cancellation_state;
    if (state.cancelled() != boost::asio::cancellation_type::none) co_return false;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
    auto [error] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return !error;
}

namespace detail {

template <typename T>
using race_value_t = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <typename... Ts>
struct RaceState {
    static constexpr std::size_t count = sizeof...(Ts);

    std::optional<std::size_t> winner;
    std::tuple<std::optional<race_value_t<Ts>>...> values;
    std::array<std::exception_ptr, count> errors{};
    std::array<boost::asio::cancellation_signal, count> signals;
    std::array<bool, count> running{};
    std::size_t unfinished_tasks = 0;
    // The race's own coroutine, resumed on its executor once every branch has finished.
    std::move_only_function<void()> on_all_finished;
    boost::asio::any_io_executor resume_on;

    // Runs on the branch's own stack right after its awaitable returned, so no other handler
    // can slip in between a branch taking its item and the others being cancelled.
    void settle(std::size_t index) {
        running[index] = false;
        if (winner) return;
        winner = index;
        cancel_running();
    }

    void cancel_running() {
        for (std::size_t other = 0; other < count; ++other) {
            if (running[other]) signals[other].emit(boost::asio::cancellation_type::all);
        }
    }

    void task_finished() {
        if (--unfinished_tasks != 0 || !on_all_finished) return;
        boost::asio::post(resume_on, std::exchange(on_all_finished, nullptr));
    }
};

template <std::size_t Index, typename State, typename T>
boost::asio::awaitable<void> run_branch(std::shared_ptr<State> state,
                                        boost::asio::awaitable<T> operation) {
    std::exception_ptr error;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(operation);
            std::get<Index>(state->values).emplace();
        } else {
            std::get<Index>(state->values).emplace(co_await std::move(operation));
        }
    } catch (...) {
        error = std::current_exception();
    }
    // The task ends with a post when it never suspended; a cancelled task must not throw there.
    co_await boost::asio::this_coro::throw_if_cancelled(false);
    state->errors[Index] = error;
    state->settle(Index);
}

template <typename State, typename T, std::size_t Index>
void spawn_branch(const boost::asio::any_io_executor& executor, const std::shared_ptr<State>& state,
                  boost::asio::awaitable<T>& operation) {
    // Once a branch has won, the rest are not started at all: an unstarted receive takes nothing.
    if (state->winner) return;
    state->running[Index] = true;
    ++state->unfinished_tasks;
    boost::asio::co_spawn(
        executor, run_branch<Index>(state, std::move(operation)),
        boost::asio::bind_cancellation_slot(state->signals[Index].slot(),
                                            [state](std::exception_ptr) { state->task_finished(); }));
}

// Runs the race to the end, leaving in `state` the winner and what every finished branch
// produced.
template <typename... Ts>
boost::asio::awaitable<void> race_all(std::shared_ptr<RaceState<Ts...>> state,
                                      boost::asio::awaitable<Ts>... operations) {
    using State = RaceState<Ts...>;
    auto executor = co_await boost::asio::this_coro::executor;
    auto operation_tuple = std::forward_as_tuple(operations...);
    [&]<std::size_t... Index>(std::index_sequence<Index...>) {
        (spawn_branch<State, Ts, Index>(executor, state, std::get<Index>(operation_tuple)), ...);
    }(std::index_sequence_for<Ts...>{});

    auto own_state = co_await boost::asio::this_coro::cancellation_state;
    if (own_state.cancelled() != boost::asio::cancellation_type::none) state->cancel_running();

    // Waiting for the branches to finish must happen even when this coroutine is cancelled.
    const bool throw_if_cancelled = co_await boost::asio::this_coro::throw_if_cancelled();
    co_await boost::asio::this_coro::throw_if_cancelled(false);
    // Named, not written inside the co_await: g++ 12 destroys a capturing lambda temporary of
    // a co_await expression twice.
    auto wait_for_branches = [state](auto handler) {
            if (state->unfinished_tasks == 0) {
                auto handler_executor = boost::asio::get_associated_executor(handler);
                boost::asio::post(handler_executor, std::move(handler));
                return;
            }
            auto slot = boost::asio::get_associated_cancellation_slot(handler);
            if (slot.is_connected()) {
                slot.assign([state](boost::asio::cancellation_type type) {
                    if (type != boost::asio::cancellation_type::none) state->cancel_running();
                });
            }
            state->resume_on = boost::asio::get_associated_executor(handler);
            state->on_all_finished = [handler = std::move(handler)]() mutable {
                std::move(handler)();
            };
        };
    co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
        std::move(wait_for_branches), boost::asio::use_awaitable);
    co_await boost::asio::this_coro::throw_if_cancelled(throw_if_cancelled);
}

template <typename Variant, std::size_t Index, typename State>
Variant take_winner(State& state) {
    if (state.errors[Index]) std::rethrow_exception(state.errors[Index]);
    return Variant(std::in_place_index<Index>, std::move(*std::get<Index>(state.values)));
}

template <typename... Ts>
boost::asio::awaitable<std::variant<race_value_t<Ts>...>>
race_any(boost::asio::awaitable<Ts>... operations) {
    using Variant = std::variant<race_value_t<Ts>...>;
    using State = RaceState<Ts...>;
    auto state = std::make_shared<State>();
    co_await race_all(state, std::move(operations)...);
    // The first branch is always started, so a winner exists once every branch has finished.
    const std::size_t winner = *state->winner;
    using Taker = Variant (*)(State&);
    static constexpr auto takers = []<std::size_t... Index>(std::index_sequence<Index...>) {
        return std::array<Taker, sizeof...(Ts)>{&take_winner<Variant, Index, State>...};
    }(std::index_sequence_for<Ts...>{});
    co_return takers[winner](*state);
}

} // namespace detail

// The first of two awaitables to finish; the other is cancelled and awaited. A void branch
// yields std::monostate. Use variant::index() to tell equal types apart.
template <typename A, typename B>
boost::asio::awaitable<std::variant<detail::race_value_t<A>, detail::race_value_t<B>>>
race(boost::asio::awaitable<A> first, boost::asio::awaitable<B> second) {
    return detail::race_any(std::move(first), std::move(second));
}

template <typename A, typename B, typename C>
boost::asio::awaitable<
    std::variant<detail::race_value_t<A>, detail::race_value_t<B>, detail::race_value_t<C>>>
race(boost::asio::awaitable<A> first, boost::asio::awaitable<B> second,
     boost::asio::awaitable<C> third) {
    return detail::race_any(std::move(first), std::move(second), std::move(third));
}

struct TimedOut {
    friend bool operator==(TimedOut, TimedOut) = default;
};

// The result of `operation`, or TimedOut when `duration` passed first (the operation is then
// cancelled and awaited before this returns). When the caller itself is cancelled the operation
// is cancelled too and its own result is returned.
template <typename T>
boost::asio::awaitable<std::expected<T, TimedOut>> with_timeout(boost::asio::awaitable<T> operation,
                                                                Clock::duration duration) {
    auto state = std::make_shared<detail::RaceState<T, bool>>();
    co_await detail::race_all(state, std::move(operation), sleep_for(duration));
    const bool timer_fired = state->winner == 1 && std::get<1>(state->values).value_or(false);
    if (timer_fired) co_return std::unexpected(TimedOut{});
    if (state->errors[0]) std::rethrow_exception(state->errors[0]);
    if constexpr (std::is_void_v<T>) {
        co_return std::expected<T, TimedOut>{};
    } else {
        co_return std::move(*std::get<0>(state->values));
    }
}

} // namespace qv::runtime
