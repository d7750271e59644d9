// Keeps the device connected for as long as the user wants: runs one session at a time,
// reports every attempt and outcome as a "status:" line, waits with a back-off between
// attempts and obeys stop, pause and network-back from the run's RunControl.
//
// The decisions live in SupervisorMachine, a plain state machine that says what to do next
// (report a line, sleep, run a session, finish) and is told how each session ended; the
// coroutine `supervise` only carries them out. Every wait is a number of short steps, so a
// signal takes effect within one step; a paused run repeats "status:paused" every 300 ms.
#pragma once

#include "runtime/clock.hpp"
#include "base/error.hpp"
#include "core/session/run_control.hpp"
#include "core/session/status_sink.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace qv::session {

struct SupervisorTimings {
    // One step of every wait; four steps make the back-off's second.
    std::chrono::milliseconds step{250};
    // How often a paused run says so again.
    std::chrono::milliseconds paused_repeat{300};
};

// Back-off between failed attempts, in seconds: 1, 2, 4, 8, then 10 for good.
inline constexpr std::uint64_t first_backoff_seconds = 1;
inline constexpr std::uint64_t max_backoff_seconds = 10;
inline constexpr std::uint64_t steps_per_second = 4;

// How one session ended: normally with the number of requests it served, or with a failure
// whose message the status line carries.
using SessionOutcome = Result<std::uint64_t>;

class SupervisorMachine {
public:
    struct Action {
        enum class Kind { run_session, sleep, finish };
        Kind kind = Kind::finish;
        std::optional<std::string> line; // to report before acting
        runtime::Clock::duration duration{}; // for Kind::sleep
    };

    explicit SupervisorMachine(RunControl& run, SupervisorTimings timings = {});

    // What to do now. After Kind::run_session, report the outcome with session_ended or
    // session_interrupted before asking again; after Kind::finish there is nothing more.
    [[nodiscard]] Action next();

    // The session ended by itself; gives the line to report. The wait that follows is
    // handed out by next() step by step.
    [[nodiscard]] std::string session_ended(const SessionOutcome& outcome);

    // The session was dropped because stop or pause came first: no line, no wait.
    void session_interrupted();

    // The back-off the next failure will wait, in seconds.
    std::uint64_t backoff_seconds() const { return backoff_; }

private:
    enum class Phase { deciding, in_session, waiting, finished };

    RunControl& run_;
    SupervisorTimings timings_;
    Phase phase_ = Phase::deciding;
    std::uint64_t backoff_ = first_backoff_seconds;
    std::uint64_t steps_left_ = 0;
};

// One session attempt, made afresh for each attempt, reporting through the sink it is given.
using SessionFactory = std::function<boost::asio::awaitable<SessionOutcome>(StatusSink)>;

// Runs one session from `make_session` against a watcher that looks at stop and pause every
// step; whichever ends first wins. When the watcher wins the session is dropped on the spot:
// it is cancelled, which closes its connection, and its sink goes dead at once, so nothing it
// might still say reaches `sink`. Nothing when the watcher won.
[[nodiscard]] boost::asio::awaitable<std::optional<SessionOutcome>> race_session_with_stop(
    const SessionFactory& make_session, StatusSink sink, RunControlPtr run,
    std::chrono::milliseconds step);

// The supervisor's task: sets the takeover flag, then runs sessions until stop, ending with
// "status:stopped". It never fails.
boost::asio::awaitable<void> supervise(RunControlPtr run, StatusSink sink, SessionFactory session,
                                       SupervisorTimings timings = {});

} // namespace qv::session
