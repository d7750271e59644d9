#include "core/session/supervisor.hpp"

#include "runtime/timeout.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <memory>

#include <algorithm>
#include <exception>
#include <utility>
#include <variant>

namespace qv::session {

SupervisorMachine::SupervisorMachine(RunControl& run, SupervisorTimings timings)
    : run_(run), timings_(timings) {}

SupervisorMachine::Action SupervisorMachine::next() {
    using Kind = Action::Kind;
    if (phase_ == Phase::waiting) {
        // Each step looks at the signals before it sleeps; after the last sleep the wait is
        // simply over.
        const bool cut_short =
            steps_left_ == 0 || run_.stop_requested() || run_.is_paused() || run_.take_network_back();
        if (!cut_short) {
            --steps_left_;
            return Action{Kind::sleep, std::nullopt, timings_.step};
        }
        phase_ = Phase::deciding;
    }
    if (phase_ == Phase::finished) return Action{Kind::finish, std::nullopt, {}};
    if (run_.stop_requested()) {
        phase_ = Phase::finished;
        return Action{Kind::finish, "status:stopped", {}};
    }
    if (run_.is_paused()) return Action{Kind::sleep, "status:paused", timings_.paused_repeat};
    // A network-back signal that came before this attempt has done its work.
    (void)run_.take_network_back();
    phase_ = Phase::in_session;
    return Action{Kind::run_session, "status:connecting", {}};
}

std::string SupervisorMachine::session_ended(const SessionOutcome& outcome) {
    phase_ = Phase::waiting;
    if (outcome) {
        backoff_ = first_backoff_seconds;
        steps_left_ = steps_per_second * first_backoff_seconds;
        return "status:offline|session ended (served " + std::to_string(*outcome) +
               "); reconnecting";
    }
    // The delay doubles for the next failure however this wait ends, even cut short.
    steps_left_ = steps_per_second * std::max<std::uint64_t>(backoff_, 1);
    backoff_ = std::min(backoff_ * 2, max_backoff_seconds);
    return "status:error|" + outcome.error().message();
}

void SupervisorMachine::session_interrupted() { phase_ = Phase::deciding; }

namespace {

// A session that throws (a cancelled Asio operation, say) is a failed session, not the end of
// the supervisor.
boost::asio::awaitable<SessionOutcome> contained(boost::asio::awaitable<SessionOutcome> session) {
    try {
        co_return co_await std::move(session);
    } catch (const std::exception& error) {
        co_return fail(error.what());
    }
}

// What the watcher and the session's completion share.
struct RaceState {
    explicit RaceState(const boost::asio::any_io_executor& executor) : wake(executor) {}

    std::optional<SessionOutcome> outcome;
    bool session_done = false;
    std::shared_ptr<std::atomic<bool>> sink_alive = std::make_shared<std::atomic<bool>>(true);
    boost::asio::cancellation_signal cancel_session;
    boost::asio::steady_timer wake; // the watcher's step; cut short when the session ends
};

} // namespace

boost::asio::awaitable<std::optional<SessionOutcome>> race_session_with_stop(
    const SessionFactory& make_session, StatusSink sink, RunControlPtr run,
    std::chrono::milliseconds step) {
    auto executor = co_await boost::asio::this_coro::executor;
    auto state = std::make_shared<RaceState>(executor);
    StatusSink guarded = [alive = state->sink_alive, sink = std::move(sink)](std::string line) {
        if (alive->load()) sink(std::move(line));
    };
    boost::asio::co_spawn(
        executor, contained(make_session(std::move(guarded))),
        boost::asio::bind_cancellation_slot(
            state->cancel_session.slot(),
            [state](std::exception_ptr error, SessionOutcome outcome) {
                state->outcome = error ? SessionOutcome(fail("session ended unexpectedly"))
                                       : std::move(outcome);
                state->session_done = true;
                state->wake.cancel();
            }));

    for (;;) {
        if (state->session_done) co_return std::move(state->outcome);
        if (run->stop_requested() || run->is_paused()) break;
        state->wake.expires_after(step);
        auto [error] = co_await state->wake.async_wait(
            boost::asio::as_tuple(boost::asio::use_awaitable));
        if (error && !state->session_done) {
            // The wait was cancelled from outside: the supervisor itself is being dropped.
            break;
        }
    }
    // The watcher won: drop the session. It may still be unwinding; nothing it says counts.
    state->sink_alive->store(false);
    state->cancel_session.emit(boost::asio::cancellation_type::all);
    co_return std::nullopt;
}

boost::asio::awaitable<void> supervise(RunControlPtr run, StatusSink sink, SessionFactory session,
                                       SupervisorTimings timings) {
    set_takeover_flag();
    SupervisorMachine machine(*run, timings);
    for (;;) {
        auto action = machine.next();
        if (action.line) sink(std::move(*action.line));
        switch (action.kind) {
        case SupervisorMachine::Action::Kind::finish:
            co_return;
        case SupervisorMachine::Action::Kind::sleep: {
            // A cancelled sleep ends the run: the runtime is going away.
            const bool slept = co_await runtime::sleep_for(action.duration);
            if (!slept) co_return;
            break;
        }
        case SupervisorMachine::Action::Kind::run_session: {
            auto outcome = co_await race_session_with_stop(session, sink, run, timings.step);
            if (outcome) {
                sink(machine.session_ended(*outcome));
            } else {
                machine.session_interrupted();
            }
            break;
        }
        }
    }
}

} // namespace qv::session
